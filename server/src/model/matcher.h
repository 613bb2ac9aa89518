// Regular-expression matcher on PCRE2 (8-bit) with the groups of the last
// match.
//
// One matcher holds one compiled expression.  matcher_match matches a whole
// text anchored at its start and keeps a copy of every group that matched a
// non-empty text, for the caller to pick up by number.  It serves the
// configuration reader and the line-oriented list files (access lists,
// routing files, users files, mapping files ...), for which it carries twelve
// named line patterns (regexp_matcher_pattern_t).
//
// Thread-safety: a matcher keeps the results of its last match, so one
// matcher serves one thread at a time; its owner serialises use.  Results
// stay valid until the next match on the same matcher.
//
// Failure: an expression that does not compile is reported at ERROR with
// PCRE2's message and offset, and matcher_init_regexp returns -1; the
// matcher then answers every match with -1 and stores nothing.
#pragma once

#include "base/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct regexp_matcher_t {
    void *regexp;    // the compiled pcre2_code_8, null until compiled
    pbuf_t results;  // vbuf_t* by group number (vbuf_destroy); null = not stored
} regexp_matcher_t;

typedef enum regexp_matcher_pattern_t {
    REGEXP_MATCHER_ACLENTRY = 0,
    REGEXP_MATCHER_HOST_PORT = 1,
    REGEXP_MATCHER_MAPPING_ENTRY = 2,
    REGEXP_MATCHER_ROUTE_PREFIX = 3,
    REGEXP_MATCHER_ROUTE_LIST = 4,
    REGEXP_MATCHER_USERLIST = 5,
    REGEXP_MATCHER_WORD_WORD = 6,
    REGEXP_MATCHER_WORD_REST = 7,
    REGEXP_MATCHER_KEY_EQ_VALUE = 8,
    REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9,
    REGEXP_MATCHER_LIST_HEAD = 10,
    REGEXP_MATCHER_VALUE_SEMI_REST = 11
} regexp_matcher_pattern_t;

#define REGEXP_MATCHER_NPATTERNS 12

// Compiles a NUL-terminated expression (no options) into an uninitialised
// or destroyed matcher.  0, or -1 for a null argument or a compile error
// (the matcher is then still safe to match and to destroy).  Release with
// matcher_destroy in every case.
int matcher_init_regexp(regexp_matcher_t *matcher, const char *regexp);
// A named pattern; -1 for a number outside 0..11.
int matcher_init(regexp_matcher_t *matcher, int pattern);
// Matches the whole subject anchored at its start.  PCRE2's result: highest
// group that took part + 1 on a match, -1 for no match (and for a null
// argument or a matcher without an expression), 0 when more than 30 groups
// took part.  Other negative PCRE2 errors are passed through.
int matcher_match(regexp_matcher_t *matcher, const char *subject);
// Text of group index of the last match; "" when not stored; null for a
// null matcher.  Owned by the matcher.
const char *matcher_result(const regexp_matcher_t *matcher, int index);
// HOST_PORT pattern: group 2 (the host between brackets) when not empty,
// else group 3 ("" when neither).
const char *matcher_result_host(const regexp_matcher_t *matcher);
// HOST_PORT pattern: group 5, or null when empty.
const char *matcher_result_port(const regexp_matcher_t *matcher);
// Frees the expression and the results; the matcher may be initialised
// again afterwards.  Safe on a matcher whose compile failed.
void matcher_destroy(regexp_matcher_t *matcher);

#ifdef __cplusplus
}
#endif
