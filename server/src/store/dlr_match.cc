// Receipt matching.  See dlr_match.h.
#include "store/dlr_match.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "base/log.h"

namespace {

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

bool present(const char *s) { return s != nullptr && *s != '\0'; }

// Returns a pointer into s, not a copy; "000" gives the empty string at its end.
const char *skip_zeros(const char *s) {
    while (*s == '0') s++;
    return s;
}

// The text as a decimal number when it is one in full, within 1 and the
// largest value but one of a 64-bit integer; 0 otherwise.
int64_t as_number(const char *s) {
    if (!present(s)) return 0;
    // The digits are checked first because strtoll alone would accept leading blanks and a sign.
    // "0042" gives 42, while "+42" and "42a" give 0.
    for (const char *p = s; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return 0;
    if (v < 1 || v >= INT64_MAX) return 0;
    return v;
}

// How long a receipt waits for a record in use elsewhere (its users hold
// it for a store write at most).
constexpr int kPinnedWaitMs = 5000;

bool candidate(const dlr_t *dlr) { return dlr != nullptr && dlr->busy == 0 && (dlr->flags & DLRF_FREEIT) == 0; }

// A nonzero result of the match function is a perfect match and ends the walk. Weaker matches are
// noted in args->best by the match function itself, and the walk goes on.
int visit(dlr_t *dlr, void *arg) {
    auto *args = static_cast<dlrfindarg_t *>(arg);
    if (args->func(dlr, args) != 0) {
        args->perfect = dlr;
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" {

// Stores the caller's pointers without copying, so the strings must outlive args. A reference of
// zeros only gives -1; a null or empty one gives 0 with no keyword set.
int dlr_findarg_init(dlrfindarg_t *args, const char *reference, const char *sourceaddr, const char *destaddr,
                     int minmatchlength, int ignorekeyword) {
    memset(args, 0, sizeof *args);
    args->sourceaddr = sourceaddr;
    args->destaddr = destaddr;
    args->func = dlr_isnode;
    // Kept one below the minimum because a candidate must exceed it: a minimum of 6 is stored as
    // 5, and 6 equal characters pass. A minimum of 0 becomes -1, which turns the address check
    // off.
    args->minmatchlengthdest = minmatchlength - 1;
    args->minmatchlengthsource = minmatchlength - 1;
    if (present(reference)) {
        const char *rest = skip_zeros(reference);
        if (*rest == '\0') return -1;
        // Points into reference behind its zeros: "0012AB" is searched as "12AB".
        args->keyword = rest;
        args->keywordint = as_number(reference);
    }
    if (ignorekeyword) {
        args->func = dlr_isnode_nokeyword;
        // Without a keyword dlr_findbykeyword passes length 0, and the extraction walks all listed
        // records instead of one reference.
        args->keyword = nullptr;
        args->keywordint = 0;
    }
    return 0;
}

// Counts equal characters from the end, so that numbers with different prefixes still compare:
// "4912345" and "012345" share "12345", giving 5.
int dlr_matchend(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 0;
    size_t la = strlen(a), lb = strlen(b), n = 0;
    while (n < la && n < lb && a[la - 1 - n] == b[lb - 1 - n]) n++;
    return static_cast<int>(n);
}

// Returns 1 only for a perfect match, which ends the search. A record whose reference fits but
// whose address only partly agrees is left in args->best with 0 returned.
int dlr_isnode(dlr_t *dlr, dlrfindarg_t *args) {
    static const char *const kFn = "dlr_isnode";
    if (dlr == nullptr || args == nullptr) return 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: dlr %s at %p busy %d freeit %d\n", kFn, nonnull(dlr->id),
         static_cast<void *>(dlr), dlr->busy, (dlr->flags & DLRF_FREEIT) != 0);
    if (dlr->id == nullptr || args->keyword == nullptr) return 0;
    if (!candidate(dlr)) {
        // Listed under the reference, but its user may be changing its
        // fields: only noted, for dlr_findbykeyword to wait for it.
        if ((dlr->flags & DLRF_FREEIT) == 0) args->pinned = 1;
        return 0;
    }
    if (dlr->keyword == nullptr) return 0;
    const char *kw = skip_zeros(dlr->keyword);
    if (strcmp(kw, args->keyword) != 0) {
        if (args->keywordint == 0 || as_number(kw) != args->keywordint) return 0;
    }
    // With both address checks off the reference alone decides.
    if (args->minmatchlengthdest < 0 && args->minmatchlengthsource < 0) return 1;
    if (present(dlr->destaddr) && present(args->destaddr)) {
        if (strcmp(dlr->destaddr, args->destaddr) == 0) return 1;
        const int d = dlr_matchend(dlr->destaddr, args->destaddr);
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %d chars matched, minmatch is %d\n", kFn, d,
             args->minmatchlengthdest);
        // The limit rises to the length just reached, so a later record must agree in more
        // characters. With two records sharing 7, the first one stays.
        if (d > args->minmatchlengthdest) {
            args->best = dlr;
            args->minmatchlengthdest = d;
        }
    }
    return 0;
}

// Matches by addresses alone. A record in use is passed over without setting args->pinned, so
// dlr_findbykeyword does not wait for it.
int dlr_isnode_nokeyword(dlr_t *dlr, dlrfindarg_t *args) {
    static const char *const kFn = "dlr_isnode_nokeyword";
    if (dlr == nullptr || args == nullptr || !candidate(dlr) || dlr->id == nullptr) return 0;
    // An address is required only while its check is on.
    if (args->minmatchlengthsource >= 0 && (!present(dlr->sourceaddr) || !present(args->sourceaddr))) return 0;
    if (args->minmatchlengthdest >= 0 && (!present(dlr->destaddr) || !present(args->destaddr))) return 0;
    if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG2))
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: sourceaddr=%s destaddr=%s dlr:id=%s sourceaddr=%s destaddr=%s\n", kFn,
             LogSafe(nonnull(args->sourceaddr)).c_str(), LogSafe(nonnull(args->destaddr)).c_str(), dlr->id,
             LogSafe(nonnull(dlr->sourceaddr)).c_str(), LogSafe(nonnull(dlr->destaddr)).c_str());
    if (present(dlr->sourceaddr) && present(args->sourceaddr) && present(dlr->destaddr) &&
        present(args->destaddr) && strcmp(dlr->sourceaddr, args->sourceaddr) == 0 &&
        strcmp(dlr->destaddr, args->destaddr) == 0)
        return 1;
    const int s = dlr_matchend(dlr->sourceaddr, args->sourceaddr);
    const int d = dlr_matchend(dlr->destaddr, args->destaddr);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: at %d, sourcelen %d destlen %d\n", kFn, __LINE__, s, d);
    // A new best must be no worse on either address and better on one. Against a best of 7 source
    // and 8 destination characters, 7 and 9 replaces it, but 6 and 12 does not.
    if ((s > args->minmatchlengthsource && d >= args->minmatchlengthdest) ||
        (s >= args->minmatchlengthsource && d > args->minmatchlengthdest)) {
        args->best = dlr;
        args->minmatchlengthsource = s;
        args->minmatchlengthdest = d;
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: return at %d\n", kFn, __LINE__);
    }
    return 0;
}

dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *args, const char *reference, int len) {
    static const char *const kFn = "dlr_extract_in_kwmap";
    if (args == nullptr || args->func == nullptr) return nullptr;
    // Cleared on every call, since dlr_findbykeyword repeats the search with the same args.
    args->perfect = nullptr;
    args->best = nullptr;
    dlr_t *found = nullptr;
    if (reference != nullptr && len > 0) {
        if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG2))
            xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: looking in the list for keyword `%s'\n", kFn,
                 LogSafe(reference, len).c_str());
        dlr_kwmap_walk(reference, len, visit, args);
        found = args->perfect != nullptr ? args->perfect : args->best;
        // Taken off the list so that a second receipt with this reference does not find the record
        // again.
        if (found != nullptr) dlr_kwmap_unlist(found);
    } else {
        dlr_kwmap_walkall(visit, args);
        if (args->perfect != nullptr) {
            found = args->perfect;
            xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: found dlr %s\n", kFn, nonnull(found->id));
            dlr_kwmap_unlist(found);
        } else {
            found = args->best;
        }
    }
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: return dlr `%s' at %p\n", kFn, found != nullptr ? nonnull(found->id) : "",
         static_cast<void *>(found));
    return found;
}

dlr_t *dlr_findbykeyword(dlrfindarg_t *args) {
    static const char *const kFn = "dlr_findbykeyword";
    if (args == nullptr) return nullptr;
    if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: sourceaddr=%s destaddr=%s keyword=%s\n", kFn,
             LogSafe(nonnull(args->sourceaddr)).c_str(), LogSafe(nonnull(args->destaddr)).c_str(),
             LogSafe(nonnull(args->keyword)).c_str());
    const int len = args->keyword != nullptr ? static_cast<int>(strlen(args->keyword)) : 0;
    // A record with the reference that another thread holds is waited for,
    // not passed over: the centre answers a submission and reports on it at
    // once, so the receipt is often read while the writer still holds the
    // record it has just given the reference.  Passed over, the receipt
    // would be answered as taken and then dropped as unmatched.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPinnedWaitMs);
    // The match functions raise these limits during a search. Each retry must start from the
    // original values, or a record seen before would no longer exceed them.
    const int mindest = args->minmatchlengthdest, minsource = args->minmatchlengthsource;
    args->pinned = 0;
    dlr_lock_reference(args->keyword, len);
    dlr_t *found = dlr_db_extract(args, args->keyword, len);
    while (found == nullptr && args->pinned != 0 && std::chrono::steady_clock::now() < give_up) {
        // The lock is given up for the 1 ms pause so that the record's user can get on and let go
        // of it.
        dlr_unlock_reference();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        args->pinned = 0;
        args->minmatchlengthdest = mindest;
        args->minmatchlengthsource = minsource;
        dlr_lock_reference(args->keyword, len);
        found = dlr_db_extract(args, args->keyword, len);
    }
    // Still pinned here means that the 5000 ms ran out.
    if (found == nullptr && args->pinned != 0)
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: the record with keyword `%s' stayed in use, receipt unmatched\n", kFn,
             LogSafe(nonnull(args->keyword)).c_str());
    if (found != nullptr) {
        // Raised before the lock is released, so no other search can take the record in between.
        // The count is still held on return and is the caller's to drop.
        ++found->busy;
        if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
            xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: dlr %s at %p keywordin `%s' busy %d freeit %d\n", kFn,
                 nonnull(found->id), static_cast<void *>(found), LogSafe(nonnull(found->keywordin)).c_str(),
                 found->busy, (found->flags & DLRF_FREEIT) != 0);
    }
    dlr_unlock_reference();
    if (found != nullptr)
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: found dlr `%s' at %p with flags 0x%02x\n", kFn, nonnull(found->id),
             static_cast<void *>(found), static_cast<unsigned>(found->flags));
    return found;
}

// dlr_findbykeyword reaches dlr_extract_in_kwmap through dlr_db_extract, not by a direct call, so
// it has to be registered here before receipts are matched.
void dlr_match_install(void) { dlr_db_set_extract(dlr_extract_in_kwmap); }

}  // extern "C"
