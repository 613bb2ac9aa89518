/*
 * Turns configuration text into the engine's structures. Where one text holds several entries, a
 * pointer or index walks it once from left to right, with blanks and commas as separators. Prefix
 * replacements go through a character state machine that moves finished entries into the caller's
 * list, while addresses are cut out by shape and then judged by ipaccess_add. Strictness differs:
 * an incomplete replacement is skipped and an unknown pool keeps an empty slot, but one bad
 * address or regular expression rejects the whole result.
 */
#include "daemon/connectorparse.h"

// Must come before pcre2.h: it maps the generic PCRE2 names to the 8-bit functions, which fit char
// strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "daemon/ipaccess.h"
#include "store/sat.h"

namespace {

const char *value_at(const pbuf_t *values, int i) {
    return vbuf_notnull(static_cast<const vbuf_t *>(pbuf_getat(values, i)));
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Matches the element destructor signature of pbuf_create, so the array can release the strings
// made by xstrndup.
void free_string(void *p) { oqa_free(p); }

// Takes over r in either case: the list owns it after a successful insert, otherwise it is
// destroyed here. The caller must not touch r afterwards.
void add_replacement(list_t *list, replace_t *r) {
    xlog(XLOG_DEBUG, "%s: Add `%s' -> `%s'\n", "connector_parsereplaceentry", vbuf_notnull(&r->oldstr),
         vbuf_notnull(&r->newstr));
    if (list_insertx(list, r) != 0) replace_destroy(r);
}

}  // namespace

extern "C" {

sublist_t *connector_parseregexplist(const pbuf_t *values) {
    sublist_t *list = nullptr;
    for (int i = 0; i < pbuf_size(values); i++) {
        const auto *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
        sublist_append(&list, vbuf_notnull(v), vbuf_length(v));
    }
    return list;
}

// The values 49 and 43.* become (49)|(43.*). Anchoring ties a match to the start of the text but
// not to its end, so 49 also matches 4917. An empty value becomes (), which matches any text.
connector_pattern_t *connector_compile_regexplist(connector_t *c, const pbuf_t *values) {
    if (pbuf_size(values) == 0) return nullptr;
    std::string pattern;
    for (int i = 0; i < pbuf_size(values); i++) {
        CLOG(c, XLOG_DEBUG, "%s: %s valid destaddr `%s'\n", "connector_compile_regexplist", connector_name(c),
             value_at(values, i));
        // After the first value the pattern holds at least "()", so this puts the bar between
        // values even when the first one is empty.
        if (!pattern.empty()) pattern += '|';
        pattern += '(';
        pattern += value_at(values, i);
        pattern += ')';
    }
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_ANCHORED,
                                     &err, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR text[1024];
        pcre2_get_error_message(err, text, sizeof text);
        CLOG(c, XLOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n",
             "connector_compile_regexplist", connector_name(c), pattern.c_str(), reinterpret_cast<char *>(text),
             static_cast<long>(offset));
        // The values share one pattern, so a single faulty one leaves the connector without any of
        // them.
        return nullptr;
    }
    return code;
}

replace_t *replace_create(void) {
    auto *r = static_cast<replace_t *>(oqa_calloc(1, sizeof(replace_t)));
    if (r == nullptr) return nullptr;
    vbuf_init0(&r->oldstr);
    vbuf_init0(&r->newstr);
    return r;
}

// For example "+49/0, 00/+" gives +49 -> 0 and 00 -> +. Unescaped blanks vanish even inside a
// part, so "1 2/3" reads as 12 -> 3; a backslash keeps the next character literally, whether
// blank, comma, slash or backslash.
void connector_parsereplaceentry(const char *value, list_t *list) {
    if (value == nullptr || list == nullptr) return;
    // States: 0 between entries, 1 old part, 11 escape in the old part,
    // 2 new part, 12 escape in the new part.
    int state = 0;
    replace_t *r = nullptr;
    // Discards an entry that never reached its slash. Resetting r matters because the check after
    // the loop treats a non-null r as still pending.
    auto drop = [&r]() {
        xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", "connector_parsereplaceentry", vbuf_notnull(&r->oldstr));
        replace_destroy(r);
        r = nullptr;
    };
    for (const char *p = value; *p != '\0'; p++) {
        char ch = *p;
        switch (state) {
        case 0:
            // Skipping commas here keeps doubled or trailing ones from producing empty entries.
            if (is_blank(ch) || ch == ',') break;
            r = replace_create();
            if (r == nullptr) return;
            if (ch == '\\') {
                state = 11;
            } else if (ch == '/') {
                // A leading slash leaves the old part empty: "/49" reads as an empty prefix
                // replaced by 49.
                state = 2;
            } else {
                vbuf_appendbyte(&r->oldstr, ch);
                state = 1;
            }
            break;
        case 1:
            if (is_blank(ch)) break;
            if (ch == '\\') {
                state = 11;
            } else if (ch == '/') {
                state = 2;
            } else if (ch == ',') {
                drop();
                state = 0;
            } else {
                vbuf_appendbyte(&r->oldstr, ch);
            }
            break;
        case 11:
            vbuf_appendbyte(&r->oldstr, ch);
            state = 1;
            break;
        case 2:
            if (is_blank(ch)) break;
            if (ch == '\\') {
                state = 12;
            } else if (ch == ',' || ch == '/') {
                // A second slash ends the entry just as a comma does, so "a/b/c/d" gives a -> b
                // and c -> d.
                add_replacement(list, r);
                r = nullptr;
                state = 0;
            } else {
                vbuf_appendbyte(&r->newstr, ch);
            }
            break;
        case 12:
            vbuf_appendbyte(&r->newstr, ch);
            state = 2;
            break;
        default:
            break;
        }
    }
    // The text ended between entries, for instance after a trailing comma.
    if (r == nullptr) return;
    // The last entry needs no comma. An empty new part is accepted, so "49/" replaces 49 by
    // nothing; a lone backslash at the end of the new part adds nothing.
    if (state == 2 || state == 12) {
        add_replacement(list, r);
    } else {
        drop();
    }
}

list_t *connector_parsereplacelist(const pbuf_t *values) {
    if (pbuf_size(values) == 0) return nullptr;
    // With replace_destroy as its destructor, the list frees its entries when it is destroyed.
    list_t *list = list_create2(LISTTYPE_LL, nullptr, replace_destroy, "connector_parsereplacelist");
    if (list == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(values); i++) connector_parsereplaceentry(value_at(values, i), list);
    if (list_size(list) == 0) {
        list_destroy(list);
        return nullptr;
    }
    return list;
}

pbuf_t *connector_parsedomains(const char *text) {
    if (text == nullptr) return nullptr;
    pbuf_t *list = nullptr;
    const char *p = text;
    while (*p != '\0') {
        while (*p != '\0' && (is_blank(*p) || *p == ',')) p++;
        const char *start = p;
        while (*p != '\0' && !is_blank(*p) && *p != ',') p++;
        // Reached only when trailing separators ran up to the end of the text; the loop then
        // stops.
        if (p == start) continue;
        int len = static_cast<int>(p - start);
        xlog(XLOG_DEBUG, "%s: Add local domain %.*s\n", "connector_parsedomains", len, start);
        // Created at the first name, so a text of nothing but separators gives null.
        if (list == nullptr) list = pbuf_create(4, 0, free_string);
        if (list == nullptr) return nullptr;
        pbuf_append(list, xstrndup(start, static_cast<size_t>(len)));
    }
    return list;
}

pbuf_t *connector_parseips(const char *text) {
    xlog(XLOG_DEBUG2, "%s: parsing local ips `%s'\n", "connector_parseips", text != nullptr ? text : "");
    pbuf_t *list = ipaccess_list_create();
    if (list == nullptr || text == nullptr) return list;
    // Covers the characters of IPv4 and IPv6 notation without checking their arrangement;
    // ipaccess_add decides that.
    auto addr_char = [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '.' ||
               ch == ':';
    };
    const char *p = text;
    while (*p != '\0') {
        if (is_blank(*p) || *p == ',') {
            p++;
            continue;
        }
        const char *start = p;
        while (addr_char(*p)) p++;
        std::string address(start, static_cast<size_t>(p - start));
        std::string width;
        bool bad = address.empty();
        if (!bad && *p == '/') {
            p++;
            const char *wstart = p;
            while (addr_char(*p)) p++;
            width.assign(wstart, static_cast<size_t>(p - wstart));
            // The width is read as a decimal number: anything else in it is
            // as bad as a stray character.
            bad = width.empty() || width.find_first_not_of("0123456789") != std::string::npos ||
                  width.size() > 4;
        }
        if (!bad && *p != '\0' && !is_blank(*p) && *p != ',') bad = true;
        if (bad) {
            xlog(XLOG_ERROR, "%s: Parse error at pos %d in `%s'\n", "connector_parseips", static_cast<int>(p - text),
                 text);
            // Entries already added go too, so the caller never gets a partial list.
            pbuf_free(list);
            return nullptr;
        }
        // -1 means that no width was given. The check above allows at most four digits, so atoi
        // cannot overflow.
        int w = width.empty() ? -1 : atoi(width.c_str());
        if (ipaccess_add(list, address.c_str(), w) != 0) {
            xlog(XLOG_ERROR, "%s: Can't parse address %s\n", "connector_parseips", address.c_str());
            pbuf_free(list);
            return nullptr;
        }
    }
    return list;
}

pbuf_t *connector_findsatpools(connector_t *c, const pbuf_t *names) {
    if (names == nullptr) return nullptr;
    int n = pbuf_size(names);
    pbuf_t *pools = pbuf_create(n > 0 ? n : 1, 0, PBUF_FREE_NONE);
    if (pools == nullptr) return nullptr;
    for (int i = 0; i < n; i++) {
        const char *name = value_at(names, i);
        satpool_t *pool = satpool_find(name);
        if (pool == nullptr)
            CLOG(c, XLOG_INFO, "%s: %s can't find SAT pool %s\n", "connector_findsatpools", connector_name(c), name);
        // A null is appended as well, which keeps slot i of the result matched to name i.
        pbuf_append(pools, pool);
    }
    return pools;
}

// "a b,c/LB" gives the entries a, b and c with the LB flag; "a b" gives two entries marked
// ORDERED, and a lone "a" gets no flag. The text is split at the first slash.
proxyconfig_t *proxy_parse(const char *text) {
    if (text == nullptr || *text == '\0') {
        xlog(XLOG_DEBUG2, "%s: empty string, returning NULL\n", "proxy_parse");
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: parse `%s'\n", "proxy_parse", text);
    proxyconfig_t *pc = proxyconfig_create();
    if (pc == nullptr) return nullptr;
    const char *slash = strchr(text, '/');
    std::string list = slash != nullptr ? std::string(text, static_cast<size_t>(slash - text)) : std::string(text);
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < list.size()) {
        while (pos < list.size() && (is_blank(list[pos]) || list[pos] == ',')) pos++;
        size_t start = pos;
        while (pos < list.size() && !is_blank(list[pos]) && list[pos] != ',') pos++;
        if (pos > start) names.emplace_back(list.substr(start, pos - start));
    }
    for (size_t i = 0; i < names.size(); i++) {
        xlog(XLOG_DEBUG2, i + 1 == names.size() ? "%s: add final entry for %s\n" : "%s: add entry for %s\n",
             "proxy_parse", names[i].c_str());
        auto *e = static_cast<proxyentry_t *>(oqa_calloc(1, sizeof(proxyentry_t)));
        if (e == nullptr) break;
        e->name = xstrdup(names[i].c_str());
        pbuf_append(pc->entries, e);
    }
    if (slash != nullptr) {
        // The comparison is exact, including case and trailing blanks; any other suffix sets no
        // flag.
        if (strcmp(slash + 1, "LB") == 0) pc->flags |= PROXYCONFIG_LB;
        else if (strcmp(slash + 1, "MULTI") == 0) pc->flags |= PROXYCONFIG_MULTI;
    }
    // Only LB prevents ORDERED, so "a,b/MULTI" carries both MULTI and ORDERED.
    if (pbuf_size(pc->entries) > 1 && (pc->flags & PROXYCONFIG_LB) == 0) pc->flags |= PROXYCONFIG_ORDERED;
    return pc;
}

int connector_parse_charcode(connector_t *c, const char *key, const char *text) {
    int code = charcode_parse(text);
    // Zero is a valid code, so callers must test for a negative value, not for zero.
    if (code >= 0) return code;
    if (c != nullptr)
        CLOG(c, XLOG_WARNING, "%s: %s has unknown value for %s: `%s'\n", "connector_parse_charcode",
             connector_name(c), key, text != nullptr ? text : "");
    else
        xlog(XLOG_WARNING, "%s: unknown value for %s: `%s'\n", "connector_parse_charcode", key,
             text != nullptr ? text : "");
    return code;
}

}  // extern "C"
