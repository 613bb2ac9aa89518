// The use-counted loader of shared objects: driver libraries, plugin
// libraries and URL-handler libraries are opened through it with immediate
// binding and global symbols.
//
// A second open of a library that is loaded and unchanged on disk returns
// the same handle and counts one more use; dll_close drops one use and the
// library is closed with its last use, so a library shared by several
// users stays loaded until the last of them lets go.
//
// A library whose file was replaced on disk while the old one is still in
// use (a call running in it) is loaded afresh beside the old one: the
// dynamic loader would otherwise hand back the old code for the same path.
// The fresh copy is read from a private copy of the new file, which is
// removed when that copy's last use is dropped.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The library at path, or null (logged at ERROR with the loader's text).
void *dll_open(const char *path);
// One more use of a handle that dll_open returned (for a call that must
// keep the code loaded while it runs); null does nothing.
void dll_use(void *handle);
// Drops one use; the last use closes the library.  Null does nothing.
void dll_close(void *handle);
// The symbol's address in the library, or null.
void *dll_symbol(void *handle, const char *name);
// Why the last dll_open on this thread failed ("" when none did).
const char *dll_lasterror(void);
// Uses counted on a handle (0 for one that is not open); for tests.
int dll_uses(void *handle);

#ifdef __cplusplus
}
#endif
