// Ordered lists of sed-like substitutions on PCRE2.
//
// A connector rewrites addresses, keywords and message texts with commands
// such as "s/^0/49/", "s,a,b,g" or "s:x:y:i": "s", a separator ("/", "," or
// ":"), the expression, the separator, the replacement and optionally the
// separator and flags ("g" every match, "i" ignore case; other flag
// characters are ignored).  The replacement uses PCRE2's replacement syntax
// ($1, ${name}, $$ for a dollar sign).  A list runs its substitutions in the
// order they were added, each on the previous one's output.
//
// Callers: the connector engine (address, text and keyword rewriting), the
// configuration code that builds the lists from the connector settings.
//
// Thread-safety: a built subst_t/sublist_t is read-only; subst_exec and
// sublist_exec may run on it from several threads at once (each call uses
// its own match data).  Building and freeing belong to the owner.
//
// Failure: a command that does not parse is dropped (DEBUG2); one whose
// expression does not compile is kept without code and fails every time it
// runs, which sublist_exec skips.  Nothing is thrown.
#pragma once

#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct subst_t {
    void *code;          // compiled pcre2_code_8; null when it did not compile
    uint32_t options;    // PCRE2 substitution options (PCRE2_SUBSTITUTE_GLOBAL or 0)
    vbuf_t cmd;          // the command as given
    vbuf_t replacement;  // the replacement text
} subst_t;

typedef struct sublist_t {
    pbuf_t *subs;  // subst_t*, in the order added; freed with the list
} sublist_t;

// Parses cmd (len < 0: up to its NUL) and appends it to *list, creating the
// list (room for 4) on first use.  A command that does not parse is
// dropped.  Returns 0 when appended, -1 when dropped.
int sublist_append(sublist_t **list, const char *cmd, int len);
// Runs every substitution in order on a working copy of subject; out ends
// holding the final text (the subject itself when none ran).  Returns how
// many ran.  A null list returns 0 and leaves out alone.
int sublist_exec(const sublist_t *list, const char *subject, vbuf_t *out);
// The same on len bytes of subject, which may hold NUL bytes (GSM text
// writes "@" as 0, UCS-2 text has them in every other byte); out keeps
// them too.
int sublist_exec2(const sublist_t *list, const char *subject, int len, vbuf_t *out);
// Number of substitutions in the list (0 for null).
int sublist_size(const sublist_t *list);
void sublist_free(sublist_t *list);

// Null when the command does not parse.  The caller frees the result.
subst_t *subst_create(const char *cmd, int len);
// Empties out and writes the input with the substitution made (a copy of
// the input when nothing matched).  0 when it ran, -1 when it could not
// (no compiled expression, a PCRE2 error); out is then empty.
int subst_exec(const subst_t *s, const char *input, vbuf_t *out);
// The same on len bytes of input (NUL bytes included); -1 for len < 0.
int subst_exec2(const subst_t *s, const char *input, int len, vbuf_t *out);
void subst_free(subst_t *s);
// pbuf free policy for lists of subst_t.
void subst_free_element(void *s);

#ifdef __cplusplus
}
#endif
