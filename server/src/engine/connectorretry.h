// Retry schemes: what a connector does after a failure, line by line from
// the files its RETRYSCHEME keys name.
//
// A line names a level (0 connection, 1 message), a range of commands (on
// level 1 the protocol operation of the message, or 11 for a refusal by
// the before_send plugins; on level 0 the connector event), a range of
// errors (the peer's or plugin's status; the connection layer's failure
// status), and what follows: the retry time, the connection-failure count
// and sleep, the hold time and the retry flags.  The first line that
// matches a failure decides it (engine/connectorresponse:
// connector_update_retries).
//
// File format, one line per rule, fields separated by blanks or tabs:
//   command  error  retrytime  [connects  [maxsleep  [holddelay  [flags]]]]
// The command takes an optional prefix "C" (level 0) or "M" (level 1; the
// default).  Command and error are "*" (anything) or a range "low-high" or
// a single number; numbers take the C prefixes 0x and 0.  holddelay is in
// seconds with an optional fraction; a negative one counts as 0.  Missing
// trailing fields are 0.  A line with fewer than three fields is refused:
// the reading of that file stops there (the lines before it stay), and the
// other files still load.  "#" starts a comment (the line reader of the
// configuration files).
//
// Callers: the connector loader (loadlist when a connector is created or
// updated; the list lives in connector_t.retryscheme and is destroyed with
// the connector); the failure handling that looks lines up.
//
// Thread-safety: a list is read-only once loaded; a reload replaces it
// while the connector threads are paused.
#pragma once

#include <sys/time.h>

#include "base/list.h"
#include "base/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Retry flags (a child's retryflags and a line's flags).
#define RETRYF_RETRY 0x1          // retry the message (otherwise it fails)
#define RETRYF_PAUSE_DOMAIN 0x2   // pause the mail domain (per-domain connectors)
#define RETRYF_CONNFAIL 0x4       // count as a connection failure
#define RETRYF_ANY_ERROR 0x4000   // the line matches any error ("*")
#define RETRYF_ANY_COMMAND 0x8000 // the line matches any command ("*")

// One retry-scheme line.
typedef struct retryinfo_t {
    int level;  // 0 connection, 1 message
    int command_low;
    int command_high;
    int error_low;
    int error_high;
    int retrytime;
    int connects;
    int maxsleep;
    int maxconnects;  // not used (0)
    int flags;
    struct timeval holddelay;
} retryinfo_t;

// One list (linked list, file order) of all lines of the named files (an
// array of file names, each an absolute path or one under the base
// directory).  Null when no name is given or memory runs out.
list_t *connector_retryscheme_loadlist(const pbuf_t *files);
// Appends the lines of one file; the line reader's status (0 all read, -1
// not opened, else the status of the first refused line).
int connector_retryscheme_load(const char *file, list_t *list);
// Parses one line and appends it: 0, or -1 when refused.
int connector_retryscheme_load_line(list_t *list, const char *line);
void connector_retryscheme_destroy(list_t *list);
// 1 when the line matches the key's level, command and error.
int connector_match_retryinfo(const retryinfo_t *line, const retryinfo_t *key);
// The first line of the list matching the failure, or null.  The line
// stays the list's.
const retryinfo_t *connector_retryscheme_find(list_t *list, int level, int command, int error);

#ifdef __cplusplus
}
#endif
