// Offline reading of zavd's PDU logs, shared by zavpdu and zavlfa.
//
// A connector's PDU log is "pdu." + its name in the log directory; the log
// facility rotates it into name.1, name.2, ...  A file set reads the
// rotated files oldest first (name.9 ... name.1, then name), passing over
// missing numbers, so the lines come in time order.  Lines are matched
// against one grammar (pdulog_match) whose groups name the parts of a line;
// the key:value pairs of a Read/Write line's rest are walked with
// pdu_parse_params.
//
// Thread-safety: none needed (the tools are single-threaded); the compiled
// patterns are process-wide and built on first use.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/xstr.h"

// One log file set.
typedef struct logfile_t {
    int suffix;  // next rotation number to try; -1 for a single file
    FILE *fp;    // the file now open, or null
    vbuf_t name; // file name without rotation number
} logfile_t;

// A set read from rotation number max_suffix down to the base file.
logfile_t *logfile_create(const vbuf_t *name, int max_suffix);
logfile_t *logfile_create_charp(const char *name, int max_suffix);
// A single file, no rotation numbers.
logfile_t *logfile_create_single(const char *name);
void logfile_free(logfile_t *lf);
// The next line of the set, line end removed, into line (one buffer reused
// line after line, any length); negative at the end of the set.
int logfile_readline(logfile_t *lf, std::string *line);
// Oldest first by the modification time of the set's name; 0 when either
// cannot be examined.
int logfile_compare_mtime(const logfile_t *a, const logfile_t *b);
// Sorts sets oldest first (stable, so sets that cannot be told apart keep
// their order).
void logfile_sort(std::vector<logfile_t *> &sets);

// The kinds of line, as the match result tells them.
enum {
    PDULOG_NONE = 0,          // no event line (result below 4)
    PDULOG_CONNECTED = 6,     // "Connected to"
    PDULOG_INCOMING = 9,      // "Incoming connection from"
    PDULOG_DISCONNECTED = 10, // "Disconnected from"
    // 11 to 13: "Read"/"Write" without a rest; 14 with one.
    PDULOG_READWRITE_REST = 14,
};

// The groups of one matched line (views into the line; empty when the
// group did not take part, with the flag telling them apart).
struct pdulog_line_t {
    int result = 0;  // one more than the highest group that took part; <= 0 no match
    std::string_view group[14];
    bool present[14] = {};
};

// Matches text against the line grammar.  Returns the match result (as
// above; 0 or negative when the line does not match; a pattern that does
// not compile gives -1000 and *error the message).
int pdulog_match(const char *text, size_t len, pdulog_line_t *out, std::string *error = nullptr);

// Walks the key:value pairs of a line's rest, calling fn(key, value) for
// each; fn returns false to stop.  Returns the number of pairs seen.
template <typename Fn>
int pdu_parse_params(std::string_view rest, Fn &&fn);

// Implementation detail of pdu_parse_params: the next pair at or after
// *pos; false when none is left.
bool pdulog_next_pair(std::string_view rest, size_t *pos, std::string_view *key, std::string_view *value);

template <typename Fn>
int pdu_parse_params(std::string_view rest, Fn &&fn) {
    size_t pos = 0;
    int n = 0;
    std::string_view key, value;
    while (pdulog_next_pair(rest, &pos, &key, &value)) {
        n++;
        if (!fn(key, value)) break;
    }
    return n;
}

// The tools' default log directory: $ZAVDIR (default "/etc/zav") + "/log".
// (zavd writes to $ZAVLOGDIR when that is set, scripts/dev.sh run to
// ./run/log: the tools' --logdir names such a directory.)
std::string pdulog_directory();

// Adds a set (with rotation numbers from max_suffix) for every connector
// with PDU log files in dir ("pdu." + name, or its numbered files: right
// after a rotation the base file does not exist yet), or for the one
// connector `only` when it is not empty.  Connector names holding a "."
// are never taken.  A directory that cannot be opened prints
// "<program>:scan: can not open directory `dir'" on out, adds nothing and
// gives -1.  Returns the number added.
int pdulog_scan(const std::string &dir, const char *program, FILE *out, int max_suffix, const std::string &only,
                std::vector<logfile_t *> *sets);
// The names in dir, sorted (false when it cannot be opened).
bool pdulog_list_directory(const std::string &dir, std::vector<std::string> *names);
// Lists dir as pdulog_list_directory does; when it cannot be opened prints
// "<program>:scan: can not open directory `dir'" on out and gives false.
bool pdulog_open_directory(const std::string &dir, const char *program, FILE *out, std::vector<std::string> *names);
