// The one reader of the gateway's line-oriented text files: "server.cfg",
// users files, routing and group files, retry schemes, substitution and
// mapping lists, numeric maps.
//
// The reader finds the file (an absolute name as given, any other under the
// base directory `zavdir`), cuts comments ("#" to the end of the line),
// drops trailing white space, skips lines that are then empty and hands
// every other line to the caller's callback.  Row numbers count every line
// of the file from 1, empty and comment lines included.  The first line the
// callback rejects (non-zero result) ends the reading with that result
// after "Parse failed on row ..." on standard error and in the log.
//
// Secrets: the rejected line is reported with the values of secret keys
// (names containing PASSWORD, PASSWD or SECRET) and the passwords of URLs
// ("scheme://user:password@host", also without a scheme as in
// "user:password@host:2775") replaced by "***", the way the URL module
// masks addresses.  A file whose lines carry
// secrets by position rather than by key (a users file: "name password
// ...") is read with CONFIG_READER_SECRET_FIELDS, which reports only the
// first word of a rejected line.
//
// Thread-safety: a reader uses only its arguments and `zavdir`; callbacks
// run in the calling thread.  A config_reader_t may be shared by threads
// as long as nobody changes it.
//
// Failure: a file that cannot be opened gives -1 (or 0 when the reader's
// CONFIG_READER_MISSING_OK flag is set); lines handed over before a rejected
// line stay handed over.
#pragma once

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of config_reader_t.
#define CONFIG_READER_KEEP_HASH 0x1      // "#" is ordinary text
#define CONFIG_READER_MISSING_OK 0x2     // a missing file is not an error
#define CONFIG_READER_SECRET_FIELDS 0x4  // report only the first word of a bad line

// Callbacks get the caller's argument and the trimmed line; 0 goes on, any
// other value stops the reading and becomes its result.  The line buffer
// belongs to the reader and is reused for the next line.
typedef int (*config_readline_t)(void *arg, vbuf_t *line);
typedef int (*config_readline_with_row_t)(void *arg, vbuf_t *line, int row);

typedef struct config_reader {
    int flags;
    config_readline_t linereader;
    config_readline_with_row_t linereader_with_row;  // used when linereader is null
} config_reader_t;

void config_reader_init(config_reader_t *r, config_readline_t fn, int flags);
void config_reader_init_with_row(config_reader_t *r, config_readline_with_row_t fn, int flags);

// 0 when every line was accepted (or the file is missing and
// CONFIG_READER_MISSING_OK is set), -1 when the file cannot be opened, else
// the first non-zero callback result.  A null reader or file name gives 0.
int config_reader_read(const config_reader_t *r, const char *filename, void *arg);

// config_reader_read with flags 0.
int config_read(const char *filename, void *arg, config_readline_t fn);
int config_read_with_row(const char *filename, void *arg, config_readline_with_row_t fn);

// 1 when a key of that name holds a secret (its name contains PASSWORD,
// PASSWD or SECRET, in any case); len below 0 means strlen.  Shared with
// the configuration store so that both mask the same keys.
int config_reader_is_secret_key(const char *name, int len);

// Appends `line` (len bytes, below 0: strlen) to `out` with secret values
// and URL passwords replaced by "***"; with CONFIG_READER_SECRET_FIELDS in
// `flags` only the first word is kept.  Returns the new length of `out`.
int config_reader_mask_line(vbuf_t *out, const char *line, int len, int flags);

#ifdef __cplusplus
}
#endif
