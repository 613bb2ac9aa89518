// Regular-expression matcher on PCRE2 (8-bit).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "model/matcher.h"

#include <pcre2.h>
#include <string.h>

#include <memory>

#include "base/log.h"
#include "base/vbuf.h"

namespace {

// Room for 30 groups in a match; PCRE2 answers 0 when more took part.
constexpr uint32_t kGroups = 30;

// The named line patterns; the first holds a real tab character.
const char *const kPatterns[REGEXP_MATCHER_NPATTERNS] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "([%><@?])?\\s*([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*(.+\\S)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};

void result_free(void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); }

// Lets the unique_ptr in matcher_match release the match data on every return path.
struct MatchDataFree {
    void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};

}  // namespace

extern "C" {

int matcher_init_regexp(regexp_matcher_t *matcher, const char *regexp) {
    if (matcher == nullptr) return -1;
    // Results exist from here on, so a matcher whose expression fails to
    // compile can still be matched (answering no match) and destroyed.
    matcher->regexp = nullptr;
    pbuf_init(&matcher->results, 10, 0, result_free);
    if (regexp == nullptr) return -1;
    int errcode = 0;
    PCRE2_SIZE erroffset = 0;
    // Options are 0, so matching is case-sensitive and bytewise. The anchoring is not compiled in;
    // matcher_match asks for it on each call.
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regexp), PCRE2_ZERO_TERMINATED,
                                     0, &errcode, &erroffset, nullptr);
    if (code == nullptr) {
        char msg[1024];
        // A negative answer means PCRE2 could not deliver the message, so a fixed text keeps the
        // log line below printable.
        if (pcre2_get_error_message(errcode, reinterpret_cast<PCRE2_UCHAR *>(msg), sizeof msg) < 0) {
            strcpy(msg, "unknown error");
        }
        xlog(XLOG_ERROR, "%s: regexp at %p errorpos %ld: `%s'\n", __func__,
             static_cast<const void *>(regexp), static_cast<long>(erroffset), msg);
        return -1;
    }
    matcher->regexp = code;
    return 0;
}

int matcher_init(regexp_matcher_t *matcher, int pattern) {
    if (pattern < 0 || pattern >= REGEXP_MATCHER_NPATTERNS) return -1;
    return matcher_init_regexp(matcher, kPatterns[pattern]);
}

int matcher_match(regexp_matcher_t *matcher, const char *subject) {
    if (matcher == nullptr || subject == nullptr) return -1;
    // Cleared before the expression is checked, so a failed call leaves no groups of an earlier
    // subject behind.
    pbuf_clear(&matcher->results);
    auto *code = static_cast<pcre2_code *>(matcher->regexp);
    if (code == nullptr) return -1;
    std::unique_ptr<pcre2_match_data, MatchDataFree> md(
        pcre2_match_data_create(kGroups, nullptr));
    if (md == nullptr) return -1;
    // Only the start is pinned; the match may end before the subject does. With the WORD_WORD
    // pattern, "a b c" returns 3 with groups "a" and "b", and the "c" goes unnoticed. A blank line
    // takes the second alternative and returns 1 with no groups.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_ZERO_TERMINATED,
                               0, PCRE2_ANCHORED, md.get(), nullptr);
    xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", __func__, rc, subject);
    // 0 is a match too, but with more groups than the offset vector holds; nothing is stored for
    // it.
    if (rc <= 0) return rc;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.get());
    // Offsets come in pairs, start and end, and pair 0 is the whole match. HOST_PORT on "host:25"
    // returns 6: groups 1 and 3 are "host", 2 is unset, 4 is ":25" and 5 is "25".
    for (int g = 0; g < rc; g++) {
        const PCRE2_SIZE start = ov[2 * g];
        const PCRE2_SIZE end = ov[2 * g + 1];
        // Unset groups and empty matches are not stored; \K can also make an
        // end lie before its start.
        if (start == PCRE2_UNSET || end == PCRE2_UNSET || end <= start) continue;
        vbuf_t *v = vbuf_createbuf2(subject + start, static_cast<int>(end - start));
        // A failed put leaves the copy with us, so it is freed here. The group then reads as ""
        // while the return value still counts it.
        if (v != nullptr && pbuf_putat(&matcher->results, g, v) != 0) vbuf_destroy(v);
    }
    return rc;
}

const char *matcher_result(const regexp_matcher_t *matcher, int index) {
    if (matcher == nullptr) return nullptr;
    auto *v = static_cast<const vbuf_t *>(pbuf_getat(&matcher->results, index));
    return v != nullptr ? vbuf_tostring(v) : "";
}

// The brackets let a host contain colons: "[::1]:25" gives "::1" from group 2, while "host:25"
// leaves group 2 unset and gives "host" from group 3.
const char *matcher_result_host(const regexp_matcher_t *matcher) {
    if (matcher == nullptr) return nullptr;
    const char *host = matcher_result(matcher, 2);
    return *host != '\0' ? host : matcher_result(matcher, 3);
}

const char *matcher_result_port(const regexp_matcher_t *matcher) {
    if (matcher == nullptr) return nullptr;
    // Group 4 includes the colon, group 5 does not. Both "host" and "host:" give null. The port
    // stays text, since the pattern admits letters as well as digits.
    const char *port = matcher_result(matcher, 5);
    return *port != '\0' ? port : nullptr;
}

void matcher_destroy(regexp_matcher_t *matcher) {
    if (matcher == nullptr) return;
    // PCRE2 ignores a null code here, which covers a matcher whose compile failed.
    pcre2_code_free(static_cast<pcre2_code *>(matcher->regexp));
    matcher->regexp = nullptr;
    pbuf_destroy(&matcher->results);
}

}  // extern "C"
