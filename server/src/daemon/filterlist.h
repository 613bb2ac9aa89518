// Condition lists and filter lists.
//
// A condition list is a comma-separated set of tests on a message's
// options, all of which must hold: "DESTADDR^4670,MSGTYPE=1".  Each test is
// a key (an option keyword of letters and digits, or a key number in
// decimal, hex or octal), an operator ("=", "<", ">", "^" begins with,
// "$" ends with, "~" regular expression anywhere) and a value running to
// the next "," (trailing blanks included, no escapes).  Routing lines of
// kind "?" use them.  Keys 0x1400-0xFFFF test the custom SMPP options kept
// in SMPPOPTION ("tag:value").
//
// A filter list is a file of lines "RESULT<tab>CONDITIONS"; the first line
// whose conditions all hold gives its result.  Charge lists are filter
// lists.  Lists are registered by file name, shared by everyone naming the
// same file, read at their first match and again after every refresh.  A
// list that fails to read (a line without tab, a bad condition list, no
// file) gives no result until the file is fixed.
//
// A message without the option tested reads as empty text and is compared
// as text with the condition's value: "DESTADDR=123" does not hold for it,
// "DESTADDR=" does.
//
// Thread-safety: condition lists are immutable once parsed and read
// without locks.  Each filter list has a reader/writer lock: matches read,
// loading and refresh write.  The registry has its own lock.
#pragma once

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;
typedef struct filterlist_t filterlist_t;

// Operator codes.
enum {
    COND_EQ = 0,
    COND_LT = 1,
    COND_GT = 2,
    COND_BEGINS = 3,
    COND_ENDS = 4,
    COND_TRUE = 5,  // a condition not yet parsed
    COND_REGEXP = 6,
};

typedef struct condition_t {
    int op;
    int key;               // -1 before parsing
    zrp_option_t *value;   // the comparison value (its text)
    void *re;              // compiled expression for "~", else null
} condition_t;

// One line of a filter list.
typedef struct conditional_result_t {
    pbuf_t *conditions;  // condition_t*, owned
    char *result;
} conditional_result_t;

// The condition list of the text (an empty text gives an empty list that
// always holds), or null when the text does not parse (logged).
pbuf_t *conditions_parse(const char *text);
void conditions_free(pbuf_t *conditions);
// 1 when the list is null or every condition holds, else 0.
int conditions_match(const pbuf_t *conditions, const QE *qe);
// One condition.
int condition_match(const condition_t *condition, const QE *qe);

// The registered list of that file name, or a new registered one (not read
// yet).  Null for a null or empty name.
filterlist_t *filterlist_findbyname(const char *name);
// Reads the list when it is not read, then copies the result text of the
// first line that holds into result.  1, or 0 when no line holds, the list
// cannot be read, or an argument is null.
int filterlist_match(filterlist_t *list, const QE *qe, vbuf_t *result);
// The name the list is known by.
const char *filterlist_name(const filterlist_t *list);
// Every registered list is read again at its next match.
void filterlists_refresh(void);
// Frees every list (at shutdown, no matches running).
void filterlists_cleanup(void);

#ifdef __cplusplus
}
#endif
