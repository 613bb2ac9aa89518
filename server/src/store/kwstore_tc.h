// The keyword store's Tokyo Cabinet backend: the current hash file
// "kwstore-1" and older files "kwstore-2" and up in the spool directory.
// New entries are appended to the current file; an update searches the
// current file first, then the older ones.  At most every 5 seconds an
// update checks the current file's size; above KWSTORE_ROTATE_SIZE the
// files are rotated: each older file moves one number up, or is deleted
// when its last change lies KWSTORE_EXPIRES in the past or its number
// reaches the rotation count, and a new current file is opened.  Each file
// may have a companion ("<file>.idx.sourcedest.lex") that moves with it.
//
// Callers: the operation table (kwstore_db.h); the LevelDB backend opens
// the Tokyo Cabinet side too.
//
// Thread-safety: the main lock guards the current file (appends,
// processing, closing and reopening), the older-files lock the walk over
// the older files; rotation takes the main lock, then the older-files lock.
//
// Failure: a current file that cannot be opened even without extra mapped
// memory ends the process (CRITICAL, exit code 1).  An older file that
// cannot be opened is logged and skipped.
#pragma once

#include "store/kwstore_db.h"

#ifdef __cplusplus
extern "C" {
#endif

int kwstore_tc_init(void);
void kwstore_tc_shutdown(void);
// KWSTORE_ROTATE_SIZE: size with a unit, optionally ":" and the count of
// files; a value that does not parse gives 512 MiB and 5; one value sets
// the size only; a count of 0 or less counts as 1.
void kwstore_tc_refresh(const dynconf3_t *conf);
int kwstore_tc_add(const kwentry_t *entry, const char *source, const char *dest, const char *kw, int use_source);
pbuf_t *kwstore_tc_get(const char *source, const char *dest, const char *kw, int use_source);
void kwstore_tc_remove(const char *source, const char *dest, const char *kw, int use_source);
void kwstore_tc_drop(const char *source, const char *dest, const char *kw, int use_source);
pbuf_t *kwstore_tc_get_entries(void *db, const vbuf_t *key);
int kwstore_tc_update_record(void *db, const vbuf_t *key, const vbuf_t *record);
// Processes the record under key in the current file, then (no match) in
// the older files in order.  1 when a match was found.
int kwstore_process_all(int cmd, const vbuf_t *key, const char *kw, const kwentry_t *newentry, pbuf_t **found);
// The rotation check; runs at most every 5 seconds.
void kwstore_check_rotate(time_t now);
// Renames or deletes the files of the series (the current one included).
void kwstore_rotate_files(void);
// Rotation size in bytes and count in force.
int64_t kwstore_tc_rotate_size(void);
int kwstore_tc_rotate_count(void);
// Store name "kwstore-<n>" into name.
void kwstore_tc_name(vbuf_t *name, int n);

#ifdef __cplusplus
}
#endif
