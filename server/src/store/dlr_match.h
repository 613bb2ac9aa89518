// Receipt matching: which pending delivery report (dlr.h) a receipt from a
// message centre belongs to.
//
// A receipt carries the centre's reference of the message and usually its
// addresses.  Records are listed by reference without leading zeros, so
// "0012", "012" and "12" find the same records, and a reference of zeros
// only finds nothing.  Among the idle records under one reference the first
// matches when the receiving connector sets no DLRMINMATCHLENGTH;
// otherwise an equal destination wins at once, and else the record whose
// destination shares the longest ending with the receipt's, at least
// DLRMINMATCHLENGTH characters (ties go to the record met first).  With
// DLRIGNOREKEYWORD the reference is not used: every listed record is
// compared by both addresses.
//
// The search runs under the store's lock of the reference
// (dlr_lock_reference: the reference index and the records listed under
// the reference, every record when the reference is not used): the
// backend's extraction slot (dlr_db_set_extract) is dlr_extract_in_kwmap,
// and dlr_findbykeyword takes the lock, asks the slot and hands the record
// out busy (released with dlr_release or dlr_keepifneeded).  A record with the
// reference that is busy elsewhere (dlr_isnode sets args->pinned) is waited
// for, up to 5 seconds, rather than passed over.
//
// Thread-safety: the candidate tests read records only under that lock.
#pragma once

#include <stdint.h>

#include "model/dlrinfo.h"
#include "store/dlr.h"
#include "store/dlr_db.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dlrfindarg_t {
    const char *keyword;       // the reference without leading zeros, or null
    const char *destaddr;      // the receipt's addresses (null or empty: none)
    const char *sourceaddr;
    int64_t keywordint;        // the reference as a number, 0 when it is none
    dlr_t *perfect;            // record matched exactly
    dlr_t *best;               // record with the longest address ending so far
    int minmatchlengthdest;    // current minimum ending lengths
    int minmatchlengthsource;
    int (*func)(dlr_t *dlr, dlrfindarg_t *args);  // the candidate test
    dlrinfo_t *info;           // the receipt (may be null)
    connectorchild_t *cc;      // the receiving child (may be null)
    int pinned;                // a record with the reference was in use elsewhere
};

// Fills the search: reference (may be null or empty), the receipt's
// addresses, the connector's DLRMINMATCHLENGTH and DLRIGNOREKEYWORD.
// -1 when the reference is made of zeros only (it matches nothing).
int dlr_findarg_init(dlrfindarg_t *args, const char *reference, const char *sourceaddr,
                     const char *destaddr, int minmatchlength, int ignorekeyword);
// Number of equal trailing characters (at most the shorter length); 0 for
// a null text.
int dlr_matchend(const char *a, const char *b);
// Candidate tests: 1 for an exact match (args->perfect is set by the
// caller); a better partial match becomes args->best.
int dlr_isnode(dlr_t *dlr, dlrfindarg_t *args);
int dlr_isnode_nokeyword(dlr_t *dlr, dlrfindarg_t *args);
// The extraction step of both backends; the lock of the reference (or
// dlr_lock) held by the caller.  The
// record chosen, or null.  An exact match under a reference is taken out
// of its reference's list.
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *args, const char *reference, int len);
// The search under the lock of the reference: the record, busy, or null.  Sleeps while
// the only records with the reference are busy elsewhere.
dlr_t *dlr_findbykeyword(dlrfindarg_t *args);
// Installs dlr_extract_in_kwmap as the backends' extraction slot.
void dlr_match_install(void);

#ifdef __cplusplus
}
#endif
