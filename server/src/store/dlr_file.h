// Older delivery-report files and the XML export of pending reports.
//
// Earlier versions kept pending reports in one text file, "dlrs.dat" in the
// base directory, and later in one spool file per report under the spool
// tree (dirinfo.h).  Such files are read once at start-up: every report in
// them becomes a pending report of the store (dlr.h), is written to the
// current backend and only then is the file deleted.  A file that could not
// be read to its end (a malformed record, a read error, a record cut off)
// or whose reports could not all be written is kept, renamed with ".bad"
// appended, so no report is lost unread; the spool walk skips such files.
//
// "dlrs.dat": records of lines starting with "!" (id, created, expires,
// destaddr, keyword, keywordin, connectorname, route, xusername, flags;
// further "!" lines skipped), each ended by a line that does not start
// with "!".
// Per-report files: "name: value" lines (status, flags, created, expires,
// expired, submitted, done, sourceaddr, destaddr, destaddrin, keyword,
// keywordin, connector, route, username, dlraddress, dlrpid; "state" and
// unknown names ignored); the id is the file name without a leading
// "dlr-", up to its first ".".
//
// Callers: dlr_init (dlrs_load), the spool walk (dlr_load), dlr_import, the
// --exportxml run (dlr_export).
//
// Thread-safety: start-up and offline runs only (the main thread).
#pragma once

#include <stdio.h>

#include "base/vbuf.h"
#include "store/dirinfo.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// The older file in the base directory.
#define DLRS_DAT "dlrs.dat"
// Appended to a file kept because it was not wholly imported.
#define DLR_BAD_SUFFIX ".bad"

// One queued per-report file.  path is owned; dirinfo is borrowed.
typedef struct dlr_fileinfo_t {
    char *path;
    dirinfo_t *dirinfo;
} dlr_fileinfo_t;

// Imports "dlrs.dat" (see the header).  The number of reports stored, or
// -1 when the file was kept.
int dlrs_load(void);
// Puts the path of "dlrs.dat" into buf (replacing its content).
void dlr_getfilename(vbuf_t *buf);
// A per-report file found by the spool walk: queued for dlr_import, or
// imported at once when dlr_import has already run.
void dlr_load(const char *path, dirinfo_t *dirinfo);
// Imports the queued files (read-only: they are loaded but neither written
// nor deleted).  The number of files still queued afterwards is 0.
void dlr_import_files(int readonly);
// Files waiting in the queue.
int dlr_load_pending(void);
// Forgets that dlr_import ran (the store was shut down).
void dlr_file_reset(void);

// A report read from an older file or the XML import into the store and
// its backend; takes the record.  0 when stored, or when the store holds
// that id already (the held record stays, this one is freed); -1 when it
// has no id (freed) or its write failed (it stays in memory, marked to be
// written again).
int dlr_import_record(dlr_t *dlr);

// One per-report file as a new record (id from the name, fields from its
// lines; filename and dirinfo remembered), or null when the file cannot be
// opened or read to its end.  The caller frees it.
dlr_t *dlr_do_load(const dlr_fileinfo_t *fi);
// "name: value" lines; 0 when the line matched (the value is then stored),
// else 1.
int dlr_parseint(const char *line, const char *name, int *value);
int dlr_parsetime(const char *line, const char *name, time_t *value);
int dlr_parsestring(const char *line, const char *name, char **value);
int dlr_parsestring_vbuf(const char *line, const char *name, vbuf_t *value);
dlr_fileinfo_t *dlr_fileinfo_create(const char *path, dirinfo_t *dirinfo);
void dlr_fileinfo_free(void *fi);

// Every pending report as one "dlr" element of the export.
void dlr_export(FILE *fp);
// One record as a "dlr" element: the stored record's every field.
void dlr_export_one(const dlr_t *dlr, FILE *fp);
// The same, appended to a buffer.
void dlr_appendxml(vbuf_t *out, const dlr_t *dlr);

#ifdef __cplusplus
}
#endif
