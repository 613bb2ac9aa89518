// Serial-device lock files ("LCK.." files), the convention by which
// programs sharing serial lines keep out of each other's way.  The GSM
// modem connector takes the lock of its device before opening it and
// removes it when it disconnects.
//
// A lock file is <lock directory>/LCK..<device name>, where the device
// name is the last component of the device path ("/dev/ttyS0" gives
// "LCK..ttyS0", "/dev/serial/by-id/usb-x" gives "LCK..usb-x").  It holds
// the owner's process id as "%10ld\n" (11 bytes), mode 0644.  The lock
// directory is "/var/lock" unless lockfile_set_dir chose another (tests).
//
// A lock left by a process that no longer exists is stale: is_locked
// removes it and reports the device free.  A lock of a live process, of a
// process of another user, or one whose content cannot be read is
// respected.  create_lock makes the file in one exclusive step
// (O_CREAT|O_EXCL|O_NOFOLLOW), so of two processes racing for one device
// only one wins, and a symbolic link planted under the lock name is never
// followed.
//
// Thread-safety: lockfile_set_dir is called before threads run; the other
// calls use only their arguments and the file system.
//
// Failure: -1 results as listed per call; nothing here logs (the caller,
// the modem connector, reports a refused lock).
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Capacity callers give to get_lock_name.
#define LOCKFILE_NAME_MAX 4096

// Sets the lock directory (null restores "/var/lock").  The text is copied.
void lockfile_set_dir(const char *dir);
// The lock directory in force (never null).
const char *lockfile_get_dir(void);

// 0 and the lock file name in `buf` (LOCKFILE_NAME_MAX bytes) when the
// device exists; -1 with buf empty when it cannot be examined or the name
// does not fit.
int get_lock_name(const char *device, char *buf);
// The process id in the device's lock file; -1 when there is no lock name,
// the file cannot be opened or no number can be read.
long get_lock_pid(const char *device);
// -1 when the device does not exist; 0 when it is free (a stale lock has
// then been removed); 1 when it is locked.
int is_locked(const char *device);
// 0 when this process now holds the lock; -1 otherwise (locked, no such
// device, or the file could not be made; a half-written file is removed).
int create_lock(const char *device);
// Removes the device's lock file (when the device exists).  0 on success,
// -1 otherwise.
int remove_lock(const char *device);

// Skips blanks, tabs, line feeds, carriage returns and "#...#" comments,
// pushes the first other character back and returns it (EOF at the end).
int fskip_space(FILE *fp);
// Skips as fskip_space, reads a run of decimal digits into *value, pushes
// the following character back and returns it; -1 when the digits reach
// the end of the file (*value is then not set).  Without a digit the first
// other character is returned and *value is not set.
int fget_int(FILE *fp, long *value);

#ifdef __cplusplus
}
#endif
