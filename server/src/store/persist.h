// The stores' plain-text forms and the legacy spool tree.
//
// Line and element helpers: the per-entry files older installations kept
// under the spool directory ("key: value" lines, read once at start-up and
// deleted), and the elements of the XML export of every store ("zav.xml",
// persist_xml.h).  These are pure functions over their arguments, safe
// from any thread.
//
// The spool walk (persist_load) reads every legacy file under the spool
// directory once at start-up and hands it to the store that owns its kind:
// queue entries to the engine's queue-file loader, delivery reports to the
// report store (dlr_load), address-translation entries to their pool
// (satentry_load), keyword sessions to theirs (kwsession_load).  Each
// loader stores what it read before it deletes the file; files kept aside
// as ".bad" are not walked again.  The daily cleanup (persist_cleanup)
// removes files and empty directories left behind in the tree.  The walk
// never follows symbolic links and never enters "leveldb".
//
// Callers: the stores' loaders and exports, the server's start-up (the
// walk, after the stores are open) and main loop (the cleanup).
//
// Thread-safety: the walk and the cleanup run on the main thread only.
//
// Failure: a parser returns 0 and leaves its target unchanged when the line
// does not carry the key; writers never fail (an allocation failure leaves
// the buffer short, as vbuf does); a directory that cannot be read is
// skipped (DEBUG2).
#pragma once

#include <stdint.h>
#include <time.h>

#include <stdio.h>
#include <sys/stat.h>

#include "base/vbuf.h"
#include "model/zrpoption.h"
#include "store/dirinfo.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct satpool_t satpool_t;

// ---- legacy "key: value" lines --------------------------------------------------

// 1 when the line starts with key, ":" and a space; value then holds the
// rest of the line (replacing its content).  Else 0.
int persist_parsestring(const char *line, const char *key, vbuf_t *value);
// 1 when the line starts with key and ":" and, two characters after the
// key, a number in C notation (decimal, 0x hexadecimal, leading-zero
// octal); the number is stored.  Else 0, target unchanged.  A number out
// of the target's range counts as no number.
int persist_parseint(const char *line, const char *key, int *value);
int persist_parseint64(const char *line, const char *key, int64_t *value);
int persist_parsetime(const char *line, const char *key, time_t *value);

// ---- legacy "key: value" lines, written ------------------------------------------

// One line "key: value\n".  The string form writes nothing for a null
// value or a length of 0 and takes the whole NUL-terminated value for a
// negative length; the buffer form nothing for an empty buffer; the number
// forms always write, in decimal.
void persist_appendstring(vbuf_t *vbuf, const char *key, const char *value, int len);
void persist_appendvbuf(vbuf_t *vbuf, const char *key, const vbuf_t *value);
void persist_appendint(vbuf_t *vbuf, const char *key, int value);
void persist_appendtime(vbuf_t *vbuf, const char *key, time_t value);

// ---- XML export elements ------------------------------------------------------------
// Each appends one line " <name>value</name>\n"; nothing for a zero number
// or an empty (or null) text.

void persist_appendxml_int(vbuf_t *vbuf, const char *name, int value);
// 64-bit, so times after 2038 survive the round trip.
void persist_appendxml_time(vbuf_t *vbuf, const char *name, time_t value);
// Escaped character data.  A text holding bytes below 32 or above 127 is
// written in hex (as persist_appendxml_vbuf_hex): character references for
// such bytes are not well-formed XML, or come back as other bytes.
void persist_appendxml_string(vbuf_t *vbuf, const char *name, const char *value);
void persist_appendxml_vbuf(vbuf_t *vbuf, const char *name, const vbuf_t *value);
// The bytes in upper-case hex; the opening tag carries encoding='hex'.
void persist_appendxml_vbuf_hex(vbuf_t *vbuf, const char *name, const vbuf_t *value);
// One option as a "set" block: " <set>\n", its key as a number element
// "key", " <value encoding='hex'>", the option's text in hex, "</value>\n",
// " </set>\n".
void persist_appendxml_option(vbuf_t *vbuf, const zrp_option_t *option);

// The same lines written straight to a file: " <tag>%lld</tag>\n",
// " <tag>%d</tag>\n", " <tag>%ld</tag>\n" and, for a string, the escaped
// text (or hex, as persist_appendxml_string).  Nothing for 0 or an empty
// text.
void persist_export_int64(FILE *fp, const char *tag, int64_t value);
void persist_export_int(FILE *fp, const char *tag, int value);
void persist_export_time(FILE *fp, const char *tag, time_t value);
void persist_export_string(FILE *fp, const char *tag, const char *value);

// ---- texts read back ---------------------------------------------------------------

// Appends UTF-8 text (as an XML parser or a JSON parser hands it out) as
// the bytes the writer meant: one byte per character when every character
// is at most U+00FF (writers that emit one character per byte, as
// character references or JSON escapes), else the text unchanged.
void persist_codepoints_to_bytes(const char *text, int len, vbuf_t *out);

// ---- the spool walk ---------------------------------------------------------------------

typedef enum persist_file_t {
    PI_NONE = -1,
    PI_QE = 0,
    PI_DLR = 1,
    PI_SAT = 2,
    PI_KWSESSION = 3,
    PI_LEVELDB = 4
} persist_file_t;

typedef struct persistinfo_t persistinfo_t;
// The walk's hooks.  pre returns a value handed to entry and post for the
// same directory; file gets the full path and the bare name.
typedef void *(*persist_prefunc_t)(persistinfo_t *pi, const char *path);
typedef void (*persist_entryfunc_t)(persistinfo_t *pi, void *dirarg);
typedef void (*persist_filefunc_t)(persistinfo_t *pi, const char *path, const char *name);
typedef void (*persist_postfunc_t)(persistinfo_t *pi, const char *path, void *dirarg);

// The state of one walk.
struct persistinfo_t {
    persist_file_t filetype;
    int level;           // depth below the directory that gave the type
    int nentries;        // queue entries loaded
    time_t now;
    time_t stalefileage; // seconds
    satpool_t *satpool;  // pool of the directory being walked
    dirinfo_t *dirinfo;  // node of the directory being walked, or null
    struct stat stbuf;   // the entry examined last
    persist_prefunc_t prefunc;
    persist_entryfunc_t entryfunc;
    persist_filefunc_t filefunc;
    persist_postfunc_t postfunc;
    char name[4096];     // the start path
};

// What the walk needs of the connector engine: the loader of legacy queue
// files (queues_loadfile: directory, file name, node; the number of
// entries queued) and, for the XML import, the placing of an entry read
// back (queues_insert: takes the entry; 1 queued, 0 orphaned).
typedef struct persist_engine_t {
    int (*queues_loadfile)(const char *dirname, const char *filename, dirinfo_t *dirinfo);
    int (*queues_insert)(QE *qe);
} persist_engine_t;

// Copies the hooks; null removes them.
void persist_set_engine(const persist_engine_t *engine);
const persist_engine_t *persist_get_engine(void);

// The spool directory the walk starts from: the stores' spool directory
// when set, else "spool" in the base directory (replacing buf's content).
void persist_spooldir(vbuf_t *buf);
// Walks path depth first with pi's hooks (see the header).
void persist_recurse(persistinfo_t *pi, const char *path);
// Loads every legacy file under the spool directory.  The number of queue
// entries loaded.
int persist_load(void);
// The daily cleanup (PERSISTFILES on, at most once a day; the first call
// runs).
void persist_cleanup(void);
// Forgets when the cleanup last ran.
void persist_cleanup_reset(void);

#ifdef __cplusplus
}
#endif
