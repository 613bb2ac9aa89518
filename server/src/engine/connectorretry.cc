// Retry schemes.  See connectorretry.h.
#include "engine/connectorretry.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/config_reader.h"
#include "base/log.h"
#include "base/vbuf.h"

namespace {

// Longer command or error fields are cut to this many characters before they are parsed, not
// rejected.
constexpr size_t kMaxRangeField = 1023;
// Fields past the seventh are dropped without an error, so trailing text on a line does no harm.
constexpr int kMaxFields = 7;

// Text that doesn't start with a number gives 0, and trailing characters are ignored. With base 0
// the C prefixes apply: "0x10" is 16 and "010" is 8.
long number(const std::string &text, int base) {
    errno = 0;
    return strtol(text.c_str(), nullptr, base);
}

// "*" (exactly) or a range "low-high" or one number.  true for "*".
bool parse_range(std::string text, int *low, int *high) {
    if (text.size() > kMaxRangeField) text.resize(kMaxRangeField);
    // The caller must turn true into an "any" flag: the 0..0 stored here would otherwise match
    // only the value 0.
    if (text == "*") {
        *low = *high = 0;
        return true;
    }
    // The search starts at the second character so that a leading minus stays part of the low
    // bound: "-5--1" splits at index 2 into -5 and -1.
    const size_t dash = text.find('-', 1);
    if (dash == std::string::npos) {
        *low = *high = static_cast<int>(number(text, 0));
    } else {
        *low = static_cast<int>(number(text.substr(0, dash), 0));
        *high = static_cast<int>(number(text.substr(dash + 1), 0));
    }
    return false;
}

// Unparsable, zero, negative, non-finite or over 1e9 input yields a zero delay. The upper limit is
// checked before the value is cast to time_t.
struct timeval parse_seconds(const std::string &text) {
    struct timeval tv = {0, 0};
    char *end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || !(v > 0) || !std::isfinite(v) || v > 1e9) return tv;
    double whole = 0;
    const double frac = modf(v, &whole);
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = static_cast<suseconds_t>(lround(frac * 1e6));
    // Rounding can reach a full second: 1.9999999 gives 1 s and 1000000 us, which is carried over
    // to 2 s and 0 us.
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec++;
        tv.tv_usec -= 1000000;
    }
    return tv;
}

std::vector<std::string> fields_of(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size() && static_cast<int>(out.size()) < kMaxFields) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Trailing blanks end here, so they don't produce an empty last field.
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
        out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

int load_one_line(void *list, vbuf_t *line) {
    return connector_retryscheme_load_line(static_cast<list_t *>(list), vbuf_tostring(line)) == 0 ? 0 : -1;
}

int matches(void *item, void *key) {
    return connector_match_retryinfo(static_cast<const retryinfo_t *>(item),
                                     static_cast<const retryinfo_t *>(key));
}

}  // namespace

extern "C" {

// Entries of all the files share one list. A file that fails to load doesn't stop the others, so
// the result may be non-null yet hold no entries.
list_t *connector_retryscheme_loadlist(const pbuf_t *files) {
    if (pbuf_size(files) == 0) return nullptr;
    list_t *list = list_create2(LISTTYPE_LL, nullptr, nullptr, "connector_retryscheme_loadlist");
    if (list == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(files); i++) {
        const auto *name = static_cast<const char *>(pbuf_getat(files, i));
        if (name != nullptr && *name != '\0') connector_retryscheme_load(name, list);
    }
    return list;
}

int connector_retryscheme_load(const char *file, list_t *list) {
    if (file == nullptr || list == nullptr) return -1;
    const int status = config_read(file, list, load_one_line);
    xlog(XLOG_DEBUG, "%s: loading `%s' ended with status %d\n", "connector_retryscheme_load", file, status);
    return status;
}

// Needs at least command, error and retrytime; a shorter line returns -1 and adds nothing. For
// example, "C5-9 * 60 3" becomes level 0, commands 5 to 9, any error, retrytime 60, connects 3,
// with the rest left at 0 by the zeroed allocation.
int connector_retryscheme_load_line(list_t *list, const char *text) {
    if (list == nullptr || text == nullptr) return -1;
    const std::vector<std::string> f = fields_of(text);
    if (f.size() < 3) return -1;
    auto *r = static_cast<retryinfo_t *>(oqa_calloc(1, sizeof(retryinfo_t)));
    if (r == nullptr) return -1;
    std::string command = f[0];
    r->level = 1;
    // The level letter is case-sensitive and must be removed before the range is parsed. "M" means
    // the same as no letter, level 1.
    if (!command.empty() && (command[0] == 'C' || command[0] == 'M')) {
        r->level = command[0] == 'C' ? 0 : 1;
        command.erase(0, 1);
    }
    if (parse_range(command, &r->command_low, &r->command_high)) r->flags |= RETRYF_ANY_COMMAND;
    if (parse_range(f[1], &r->error_low, &r->error_high)) r->flags |= RETRYF_ANY_ERROR;
    r->retrytime = static_cast<int>(number(f[2], 10));
    if (f.size() > 3) r->connects = static_cast<int>(number(f[3], 10));
    if (f.size() > 4) r->maxsleep = static_cast<int>(number(f[4], 10));
    if (f.size() > 5) r->holddelay = parse_seconds(f[5]);
    // Added with OR, because the wildcard bits set above must survive.
    if (f.size() > 6) r->flags |= static_cast<int>(number(f[6], 10));
    xlog(XLOG_DEBUG,
         "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, maxsleep=%d, "
         "holddelay=%ld.%06ld, flags=%d\n",
         "connector_retryscheme_load_line", static_cast<int>(f.size()), r->level, r->command_low,
         r->command_high, r->error_low, r->error_high, r->retrytime, r->connects, r->maxsleep,
         static_cast<long>(r->holddelay.tv_sec), static_cast<long>(r->holddelay.tv_usec), r->flags);
    // The list didn't take the entry, so it is still owned here.
    if (list_insertx(list, r) != 0) {
        oqa_free(r);
        return -1;
    }
    return 0;
}

void connector_retryscheme_destroy(list_t *list) { list_destroy(list); }

// Bounds are inclusive, and only the key's low values are compared, so a key stands for one
// command and one error. A line whose range is reversed, such as 9-5, matches nothing.
int connector_match_retryinfo(const retryinfo_t *line, const retryinfo_t *key) {
    if (line == nullptr || key == nullptr || line->level != key->level) return 0;
    if ((line->flags & RETRYF_ANY_COMMAND) == 0 &&
        (key->command_low < line->command_low || key->command_low > line->command_high))
        return 0;
    if ((line->flags & RETRYF_ANY_ERROR) == 0 &&
        (key->error_low < line->error_low || key->error_low > line->error_high))
        return 0;
    return 1;
}

const retryinfo_t *connector_retryscheme_find(list_t *list, int level, int command, int error) {
    if (list == nullptr) return nullptr;
    // The key can live on the stack, as it is needed only during the search. Low and high are set
    // alike to describe a single value.
    retryinfo_t key{};
    key.level = level;
    key.command_low = key.command_high = command;
    key.error_low = key.error_high = error;
    return static_cast<const retryinfo_t *>(list_search(list, matches, &key));
}

}  // extern "C"
