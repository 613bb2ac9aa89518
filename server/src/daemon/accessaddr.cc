/*
 * Turns the text of an access list into an IP allow list. accessaddr_parse cuts the text into
 * entries with entries_of and hands them in order to add_entry, which splits off the bit count and
 * leaves the address itself to ipaccess_add. The first bad entry ends the run and frees the list
 * built so far, so the caller gets a complete list or null.
 */
#include "daemon/accessaddr.h"

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "daemon/ipaccess.h"

namespace {

const char *const kFn = "accessaddr_parse";

// Blank-separated words; the last one is split on commas too.  Empty
// pieces are kept: they make the text invalid.
std::vector<std::string> entries_of(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t blank = text.find(' ', start);
        if (blank == std::string_view::npos) break;
        words.emplace_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    std::string_view last = text.substr(start);
    start = 0;
    for (;;) {
        size_t comma = last.find(',', start);
        if (comma == std::string_view::npos) break;
        words.emplace_back(last.substr(start, comma - start));
        start = comma + 1;
    }
    words.emplace_back(last.substr(start));
    return words;
}

// Adds one entry; false when it is bad (logged).
bool add_entry(pbuf_t *list, const std::string &entry) {
    std::string host = entry;
    // Minus one stands for the whole address, for an entry without a slash.
    int bits = -1;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
        host = entry.substr(0, slash);
        const char *digits = entry.c_str() + slash + 1;
        char *end = nullptr;
        errno = 0;
        long v = strtol(digits, &end, 10);
        if (*digits == '\0' || *end != '\0' || errno == ERANGE || v < 0 || v > 0x7FFFFFFF) {
            xlog(XLOG_DEBUG, "%s: invalid number of bits in %s\n", kFn, entry.c_str());
            return false;
        }
        bits = static_cast<int>(v);
    }
    xlog(XLOG_DEBUG, "%s: addr=%s bits=%d\n", kFn, host.c_str(), bits);
    if (host.empty() || ipaccess_add(list, host.c_str(), bits) != 0) {
        xlog(XLOG_ERROR, "%s: Invalid format=%s.\n", kFn, entry.c_str());
        return false;
    }
    return true;
}

}  // namespace

extern "C" pbuf_t *accessaddr_parse(const char *text) {
    if (text == nullptr) return nullptr;
    pbuf_t *list = ipaccess_list_create();
    if (list == nullptr) return nullptr;
    for (const std::string &entry : entries_of(text)) {
        if (!add_entry(list, entry)) {
            pbuf_free(list);
            return nullptr;
        }
    }
    return list;
}
