// Routing files and route targets.
#include "daemon/routelist.h"

// Must stand before pcre2.h is included: it makes the plain pcre2_ names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <ctype.h>
#include <pcre2.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/config_reader.h"
#include "base/log.h"
#include "base/url.h"
#include "base/xstr.h"
#include "daemon/cmr.h"
#include "daemon/connectorgroup.h"
#include "daemon/filterlist.h"
#include "engine/connector.h"
#include "engine/connectorroute.h"
#include "model/confkeys.h"
#include "model/matcher.h"
#include "model/qe.h"
#include "store/kwsession.h"
#include "store/storage.h"

namespace {

constexpr size_t kMaxOptionName = 255;

enum PrefixMode { kRegexp, kWildcard, kExact, kBegins };

// Copied by value inside vectors, so it has no destructor: freeing re here would free the pattern
// once per copy. The entry that holds the prefix frees it.
struct routeprefix_t {
    int option = ZRP_KEY_DESTADDR;  // DESTADDR or SOURCEADDR
    std::string prefix;
    pcre2_code *re = nullptr;
    int usewildcardmatch = 0;
    PrefixMode mode = kBegins;
};

// The has_ flags tell an option that is absent from one given with an empty value. "KEYWORD=*:"
// has an empty keyword and passes any message that carries a KEYWORD option, while an entry
// without the option makes no keyword test.
struct routefilter_t {
    int kwsessionlifetime = 0;
    int flags = 0;  // bit 0: weak keyword
    std::string kw;
    std::string kwdestaddr;
    bool has_kw = false;
    std::string destnetwork;
    bool has_destnetwork = false;
    pbuf_t *conditions = nullptr;
    bool bad_conditions = false;  // a "?" line whose list did not parse: never matches
};

// One line of a routing file. It owns its patterns, conditions and a reference to its target;
// copying is forbidden because a copy would release them twice, so lists hold pointers to entries.
struct routelistentry_t {
    std::string in;
    pcre2_code *in_re = nullptr;
    // Alternatives: one fitting prefix is enough. A "%", ">" or "<" line gives one, an "@" line as
    // many as its file yields.
    std::vector<routeprefix_t> prefixes;
    routefilter_t filter;
    routetarget_t *target = nullptr;

    routelistentry_t() = default;
    routelistentry_t(const routelistentry_t &) = delete;
    routelistentry_t &operator=(const routelistentry_t &) = delete;
    ~routelistentry_t() {
        pcre2_code_free(in_re);
        for (routeprefix_t &p : prefixes) pcre2_code_free(p.re);
        conditions_free(filter.conditions);
        routetarget_free(target);
    }
};

using Entries = std::vector<routelistentry_t *>;

void free_entries(Entries *e) {
    if (e == nullptr) return;
    for (routelistentry_t *rle : *e) delete rle;
    delete e;
}

}  // namespace

// One routing file.  `entries` is published complete (release) and read
// by routing without locks (acquire); it is replaced only under
// routelist_lock, and freed only by a refresh (threads paused) or shutdown.
struct routelist_t {
    std::atomic<Entries *> entries{nullptr};
    std::string filename;
    // Set when a parse starts, also for a file that turns out unreadable; empty_locked resets it.
    bool loaded = false;  // under routelist_lock
};

namespace {

// Guards the map, the lists' loaded flags and g_unknown_names. It is not recursive, so the
// functions ending in _locked expect it held and must not call the public functions that take it.
std::mutex g_routelist_lock;
// Keyed by file name. Lists leave the map only at shutdown, so a routelist_t pointer handed out
// stays valid across refreshes, even though its entries are replaced.
std::map<std::string, routelist_t *> *g_routelists = nullptr;
// Names of the files parsed since the last refresh that reach no connector
// or group, one line each (routelist_unknown_names).  Under routelist_lock.
std::vector<std::string> g_unknown_names;

void note_unknown(const char *file, int row, const char *what, const std::string &name) {
    g_unknown_names.push_back(std::string("routing file `") + file + "' row " + std::to_string(row) + ": " + what +
                              " `" + name + "' does not exist");
}
std::atomic<routelist_t *> g_global{nullptr};

// On failure *out is null, *msg holds PCRE2's text and *erroffset the place in the pattern, which
// the callers log.
bool compile(const std::string &text, pcre2_code **out, PCRE2_SIZE *erroffset, std::string *msg) {
    int errcode = 0;
    *out = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, &errcode, erroffset, nullptr);
    if (*out != nullptr) return true;
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(errcode, buf, sizeof buf) < 0) strcpy(reinterpret_cast<char *>(buf), "?");
    *msg = reinterpret_cast<const char *>(buf);
    return false;
}

// The match data is made anew for each call, so several threads can use the same compiled pattern
// at once. Errors of the matcher count as no match, just like a real mismatch.
bool re_matches(const pcre2_code *re, const char *text) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    if (md == nullptr) return false;
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

// "/" regular expression (anchored at the start), a wildcard pattern, "="
// exact, else a case-blind prefix.
routeprefix_t make_prefix(int option, const std::string &text) {
    static const char *const fn = "routelist_prefix";
    routeprefix_t p;
    p.option = option;
    p.prefix = text;
    if (!text.empty() && text[0] == '/') {
        std::string expr;
        // Adds the anchor unless the text brings its own: "/49" and "/^49" both compile as "^49".
        if (text.size() < 2 || text[1] != '^') expr = '^';
        expr.append(text, 1, std::string::npos);
        PCRE2_SIZE off = 0;
        std::string msg;
        if (compile(expr, &p.re, &off, &msg)) {
            p.mode = kRegexp;
            return p;
        }
        xlog(XLOG_ERROR, "%s: Parse error of routing regexp %s at %ld: %s\n", fn, expr.c_str(),
             static_cast<long>(off), msg.c_str());
    }
    // Also reached by a regular expression that did not compile; it goes on as a wildcard or plain
    // prefix with its slash kept. Wildcard characters are looked for before "=", so "=49*" is a
    // wildcard pattern and "=4911" is the exact address 4911.
    if (text.find_first_of("*?[]") != std::string::npos) {
        p.mode = kWildcard;
        p.usewildcardmatch = 1;
    } else if (!text.empty() && text[0] == '=') {
        p.mode = kExact;
        p.prefix = text.substr(1);
    } else {
        p.mode = kBegins;
    }
    return p;
}

// A missing address matches nothing, not even an empty prefix. kExact compares case and length,
// whereas kBegins compares just the first prefix.size() characters: "49" fits "4912345", but "=49"
// does not.
bool prefix_matches(const routeprefix_t &p, const char *address) {
    if (address == nullptr) return false;
    switch (p.mode) {
        case kRegexp: return re_matches(p.re, address);
        case kWildcard: return xstr_wildcardmatch(p.prefix.c_str(), address) != 0;
        case kExact: return p.prefix == address;
        case kBegins: return strncasecmp(address, p.prefix.c_str(), p.prefix.size()) == 0;
    }
    return false;
}

// "@" prefix files: "[%><] prefix" per line; a line that does not match
// stops the file, keeping what was read.
void read_prefix_file(const std::string &name, std::vector<routeprefix_t> *out) {
    struct Arg {
        std::vector<routeprefix_t> *out;
        regexp_matcher_t m{};
    } arg{out};
    matcher_init(&arg.m, REGEXP_MATCHER_ROUTE_PREFIX);
    // The callback has no captures, so the output vector and the matcher travel through the void
    // pointer.
    config_read(name.c_str(), &arg, [](void *a, vbuf_t *line) -> int {
        auto *arg = static_cast<Arg *>(a);
        if (matcher_match(&arg->m, vbuf_tostring(line)) < 0) return 1;
        std::string kind = matcher_result(&arg->m, 1);
        std::string prefix = matcher_result(&arg->m, 2);
        // An empty prefix would be a kBegins match for any address, so such a line is skipped.
        if (prefix.empty()) return 0;
        // Just "<" selects the source address; "%", ">" or no sign at all means the destination.
        arg->out->push_back(make_prefix(kind == "<" ? ZRP_KEY_SOURCEADDR : ZRP_KEY_DESTADDR, prefix));
        return 0;
    });
    matcher_destroy(&arg.m);
}

// The keyword of a KEYWORD option: "\\" is one backslash, "\hh" a byte.
bool unescape_keyword(const std::string &in, std::string *out) {
    // Escapes are needed because parse_line splits options at commas and white space: "\2C" stands
    // for a comma and "\20" for a space, so "a\20b" becomes "a b". The double backslash is tested
    // first, which makes "\\41" the text "\41" and not a backslash followed by "A". Any other use
    // of a backslash gives false.
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '\\') {
            *out += '\\';
            ++i;
            continue;
        }
        if (i + 2 < in.size() && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            *out += static_cast<char>(strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// Applies one option to the entry; false drops the line (logged).
bool apply_option(routelistentry_t *rle, const std::string &opt, const char *file, int row) {
    static const char *const fn = "routelist_parse";
    // LB is the one option without a value, so it is handled before the search for "=".
    if (opt == "LB") {
        rle->target->lb = 1;
        // rle_getnext starts at indexlastout + 1, so -1 makes the first message begin with
        // connector 0.
        rle->target->indexlastout = -1;
        return true;
    }
    size_t eq = opt.find('=');
    if (eq == std::string::npos) {
        xlog(XLOG_ERROR, "%s: Syntax error in options, '=' missing, file=%s, row %d\n", fn, file, row);
        return false;
    }
    // Split at the first "=", so the value may contain more of them, as the query part of a URL
    // does.
    std::string name = opt.substr(0, eq), value = opt.substr(eq + 1);
    // An overlong name becomes "?", which is no known option; it ends in the unknown-option error
    // below without filling the log.
    if (name.size() > kMaxOptionName) name = "?";
    if (name == "KEYWORD" || name == "WEAKKEYWORD") {
        // The value is an address pattern, a colon and the keyword: "12345:STOP" sets kwdestaddr
        // to "12345" and kw to "STOP". The first colon divides them, so the keyword may contain
        // colons but the pattern may not. Escapes are undone in the keyword part alone.
        size_t colon = value.find(':');
        if (colon == std::string::npos) {
            xlog(XLOG_ERROR, "%s: Syntax error %s\n", fn, opt.c_str());
            return false;
        }
        std::string kw;
        if (!unescape_keyword(value.substr(colon + 1), &kw)) {
            xlog(XLOG_ERROR, "%s: Syntax error, stray \\ in: %s\n", fn, opt.c_str());
            return false;
        }
        rle->filter.kwdestaddr = value.substr(0, colon);
        rle->filter.kw = kw;
        rle->filter.has_kw = true;
        if (name == "WEAKKEYWORD") rle->filter.flags |= 1;
        return true;
    }
    if (name == "DESTNETWORK") {
        rle->filter.destnetwork = value;
        rle->filter.has_destnetwork = true;
        return true;
    }
    if (name == "USERNAME") {
        oqa_free(rle->target->username);
        rle->target->username = xstrdup(value.c_str());
        return true;
    }
    if (name == "KEYWORDSESSION") {
        // Text that is no number also gives 0 and is ignored with the warning, while the line
        // stays in use. A negative value is stored but starts no session, because routelist_route
        // asks for a lifetime above 0.
        int n = atoi(value.c_str());
        if (n == 0)
            xlog(XLOG_WARNING, "%s: Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n", fn, file,
                 row);
        else
            rle->filter.kwsessionlifetime = n;
        return true;
    }
    if (name == "URL") {
        url_t *u = url_create(value.c_str());
        if (u == nullptr) {
            // The address may carry a password: log it masked.
            vbuf_t masked{};
            vbuf_init(&masked);
            url_append_masked_text(&masked, value.data(), static_cast<int>(value.size()));
            xlog(XLOG_ERROR, "%s: Address %s invalid url, file %s, row %d.\n", fn, vbuf_tostring(&masked), file, row);
            vbuf_freeptr(&masked);
            return false;
        }
        url_free(rle->target->url);
        rle->target->url = u;
        return true;
    }
    if (name == "PLUGINARG") {
        oqa_free(rle->target->pluginarg);
        rle->target->pluginarg = xstrdup(value.c_str());
        return true;
    }
    if (name.rfind("SET:", 0) == 0) {
        std::string key = name.substr(4);
        const zrp_kwh_t *kwh = zrp_getkwh(key.c_str());
        // The name must be spelled exactly as in the keyword table, even if zrp_getkwh finds an
        // entry for another spelling.
        if (kwh == nullptr || kwh->keyword == nullptr || key != kwh->keyword) {
            xlog(XLOG_ERROR, "%s: Can't set unknown option %s, file=%s, row=%d\n", fn, key.c_str(), file, row);
            return false;
        }
        if (kwh->key == ZRP_KEY_ID) {
            xlog(XLOG_ERROR, "%s: Not allowed to set option %s, file=%s, row=%d\n", fn, key.c_str(), file, row);
            return false;
        }
        zrp_option_t *o = zrp_option_create_string(kwh->key, value.data(), static_cast<int>(value.size()));
        // Once appended, the option belongs to the target; if the append fails it is still ours
        // and is freed here.
        if (o == nullptr || pbuf_append(rle->target->options, o) != 0) {
            zrp_option_free(o);
            return false;
        }
        return true;
    }
    xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", fn, name.c_str(), file, row);
    return false;
}

struct ParseState {
    routelist_t *list;
    Entries *entries;
    regexp_matcher_t line{};
};

// Handles one line of a routing file, with routelist_lock held by parse_locked. The matcher yields
// four parts: a kind sign, the text to match, the outgoing names and the options. It returns 0 in
// all cases, so a bad line is logged or skipped and reading goes on with the next one.
int parse_line(void *arg, vbuf_t *vline, int row) {
    static const char *const fn = "routelist_parse";
    auto *st = static_cast<ParseState *>(arg);
    const char *file = st->list->filename.c_str();
    const char *text = vbuf_tostring(vline);
    if (matcher_match(&st->line, text) < 0) {
        xlog(XLOG_ERROR, "%s: Invalid format in file `%s' row %d: %s\n", fn, file, row, text);
        return 0;
    }
    std::string kind = matcher_result(&st->line, 1);
    std::string first = matcher_result(&st->line, 2);
    std::string outs = matcher_result(&st->line, 3);
    std::string options = matcher_result(&st->line, 4);
    if (first.empty()) return 0;
    auto *rle = new routelistentry_t();
    rle->target = routetarget_create();
    // Deleting the entry also frees the target, patterns and conditions collected so far, so any
    // step below may give up with drop().
    auto drop = [&]() {
        delete rle;
        return 0;
    };
    if (rle->target == nullptr) return drop();
    if (kind.empty()) {
        rle->in = first;
        // A name with one of these characters, a plain dot included, is taken as a regular
        // expression and not checked against the defined connectors.
        if (first.find_first_of("*.?[") != std::string::npos) {
            PCRE2_SIZE off = 0;
            std::string msg;
            // The group makes the anchor cover each alternative: "a.*|b.*" becomes "^(?:a.*|b.*)".
            // The end is left open, so "a.c" also fits a connector named "abcd".
            if (!compile("^(?:" + first + ")", &rle->in_re, &off, &msg)) {
                xlog(XLOG_ERROR, "%s: Parse error of routing regexp %s in routing file `%s' at %ld: %s\n", fn,
                     first.c_str(), file, static_cast<long>(off), msg.c_str());
                return drop();
            }
        } else if (connector_getbyname(first.c_str()) == nullptr) {
            xlog(XLOG_ERROR, "%s: Routing file `%s' has incoming connector `%s', which is not defined\n", fn, file,
                 first.c_str());
            note_unknown(file, row, "incoming connector", first);
            return drop();
        }
    } else if (kind == "%" || kind == ">") {
        rle->prefixes.push_back(make_prefix(ZRP_KEY_DESTADDR, first));
    } else if (kind == "<") {
        rle->prefixes.push_back(make_prefix(ZRP_KEY_SOURCEADDR, first));
    } else if (kind == "?") {
        rle->filter.conditions = conditions_parse(first.c_str());
        if (rle->filter.conditions == nullptr) {
            xlog(XLOG_ERROR, "%s: can't parse condition line: %s\n", fn, first.c_str());
            rle->filter.bad_conditions = true;
        }
    } else if (kind == "@") {
        read_prefix_file(first, &rle->prefixes);
    }
    // Outgoing connectors: a comma list.
    size_t pos = 0;
    // Empty names are passed over: "a,,b" gives a and b. When no comma is left, the rest of the
    // string is the last name.
    while (pos <= outs.size()) {
        size_t comma = outs.find(',', pos);
        std::string name = outs.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // rle_addout also refuses a name that exists but cannot be mixed with what the target
        // holds. The two lookups keep such names out of the unknown list.
        if (!name.empty() && rle_addout(rle->target, name.c_str(), file) != 0 &&
            connector_getbyname(name.c_str()) == nullptr && connectorgroup_get(name.c_str()) == nullptr)
            note_unknown(file, row, "connector", name);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // Options: runs of characters other than commas and white space.
    size_t i = 0;
    while (i < options.size()) {
        while (i < options.size() && (options[i] == ',' || isspace(static_cast<unsigned char>(options[i])))) ++i;
        size_t start = i;
        while (i < options.size() && options[i] != ',' && !isspace(static_cast<unsigned char>(options[i]))) ++i;
        // One bad option drops the whole line, including the options that were already applied.
        if (i > start && !apply_option(rle, options.substr(start, i - start), file, row)) return drop();
    }
    // Entries keep the order of the file, which decides the match. A line with no usable outgoing
    // name is added too: it can still match and end the search, and the message then gets no
    // connector.
    st->entries->push_back(rle);
    return 0;
}

// Parses the list's file into a new array and publishes it.  Under
// routelist_lock.  1 when the file could be read.
int parse_locked(routelist_t *list) {
    if (list->loaded) return 1;
    // Set before reading, so an unreadable file is not tried again at each load, but only after a
    // refresh has emptied the list.
    list->loaded = true;
    ParseState st{list, new Entries()};
    matcher_init(&st.line, REGEXP_MATCHER_ROUTE_LIST);
    int rc = config_read_with_row(list->filename.c_str(), &st, parse_line);
    matcher_destroy(&st.line);
    if (rc == -1)
        xlog(XLOG_ERROR, "%s: Could not load config file '%s'\n", "routelist_loadit", list->filename.c_str());
    // Published complete; an unreadable file gives an empty list.
    Entries *old = list->entries.exchange(st.entries, std::memory_order_acq_rel);
    free_entries(old);
    return rc == -1 ? 0 : 1;
}

// Keeps the list object and its name, which others may point to, and makes the next load read the
// file again. The entries are freed at once, so no thread may be routing through them.
void empty_locked(routelist_t *list) {
    xlog(XLOG_DEBUG, "%s: emptying routing list `%s'\n", "routelist_refresh", list->filename.c_str());
    free_entries(list->entries.exchange(nullptr, std::memory_order_acq_rel));
    list->loaded = false;
}

// Gives the same list for the same file name, so users who name one file share its entries. A new
// list has no entries until it is parsed.
routelist_t *register_locked(const char *filename) {
    if (g_routelists == nullptr) g_routelists = new std::map<std::string, routelist_t *>();
    auto it = g_routelists->find(filename);
    if (it != g_routelists->end()) return it->second;
    auto *list = new routelist_t();
    list->filename = filename;
    (*g_routelists)[filename] = list;
    return list;
}

bool removed_or_closed(connector_t *c) {
    return (connector_getflags(c, 1) & (CF1_REMOVED | CF1_FORCED_CLOSED)) != 0;
}

// The keyword test of an entry for the message.
bool keyword_passes(const routefilter_t &f, const char *keyword, const char *destaddr) {
    if (!f.has_kw) return true;
    // "KEYWORD=:STOP" names no destination address and so never passes.
    if (f.kwdestaddr.empty()) return false;
    if (f.kw != "*") {
        // The keyword need only begin with kw, in any case: "STOP" passes "stop all". With kw "*"
        // even a message without a keyword passes.
        if (keyword == nullptr || strncasecmp(keyword, f.kw.c_str(), f.kw.size()) != 0) return false;
    }
    if (f.kwdestaddr == "*") return true;
    return destaddr != nullptr && xstr_wildcardmatch(f.kwdestaddr.c_str(), destaddr) != 0;
}

// State of one search through a list. Each slot stands for one way of matching; since
// routelist_route stops at the first matching entry, at most one slot gets set. The session and
// its target are references that routelist_route gives back at its end.
struct rle_matcharg_t {
    bool kwsession_checked = false;
    const char *sourceaddr = nullptr, *destaddr = nullptr, *inconnector = nullptr, *keyword = nullptr,
               *destnetwork = nullptr;
    kwsession_t *kwsession = nullptr;
    routetarget_t *kwsession_target = nullptr;  // counted reference
    QE *qe = nullptr;
    routelistentry_t *kwrle = nullptr, *starrle = nullptr, *kwrle_weak = nullptr, *connrle = nullptr,
                     *prefixrle = nullptr;
};

// Keyword and session logic shared by the prefix and the connector test:
// true when the entry matches (its slot is set).
bool keyword_match(routelistentry_t *rle, rle_matcharg_t *m, routelistentry_t **plain_slot) {
    const routefilter_t &f = rle->filter;
    if (!f.has_kw) {
        *plain_slot = rle;
        return true;
    }
    if (!m->kwsession_checked) {
        // Set even when nothing is found, so the sessions are searched at most once per message,
        // and only if a fitting entry has a keyword option.
        m->kwsession_checked = true;
        if (m->sourceaddr != nullptr && m->destaddr != nullptr)
            m->kwsession = kwsession_find2(m->sourceaddr, m->destaddr, &m->kwsession_target);
    }
    // While a session is open between the two addresses, "*" entries step aside. Otherwise the
    // catch-all would end the search before a real keyword further down could be tried.
    if (m->kwsession != nullptr && f.kw == "*") return false;
    if (!keyword_passes(f, m->keyword, m->destaddr)) return false;
    // "*" is tested before the weak bit, so a WEAKKEYWORD option with "*" ranks as a catch-all.
    if (f.kw == "*")
        m->starrle = rle;
    else if ((f.flags & 1) != 0)
        m->kwrle_weak = rle;
    else
        m->kwrle = rle;
    return true;
}

// Tests one entry and sets its slot in m on a match. The incoming connector and the destination
// network can only rule an entry out here; the match itself must come from a condition, a prefix
// or, last, the connector name.
bool entry_matches(routelistentry_t *rle, rle_matcharg_t *m) {
    const routefilter_t &f = rle->filter;
    if (f.bad_conditions) return false;
    bool names_in = !rle->in.empty();
    if (names_in && m->inconnector != nullptr) {
        bool ok = rle->in_re != nullptr ? re_matches(rle->in_re, m->inconnector) : rle->in == m->inconnector;
        if (!ok) return false;
    }
    if (f.has_destnetwork && (m->destnetwork == nullptr || f.destnetwork != m->destnetwork)) return false;
    // A condition match takes the prefix slot directly, without the keyword test, and therefore
    // also ranks above an open session.
    if (f.conditions != nullptr && conditions_match(f.conditions, m->qe) != 0) {
        m->prefixrle = rle;
        return true;
    }
    // A message without a destination address skips the prefixes, those for the source address
    // included.
    if (m->destaddr != nullptr) {
        for (const routeprefix_t &p : rle->prefixes) {
            const char *addr = p.option == ZRP_KEY_SOURCEADDR ? m->sourceaddr : m->destaddr;
            if (prefix_matches(p, addr)) {
                // The keyword test depends on the entry and the message, not on the prefix, so
                // after a failure the entry's other prefixes would fail as well and are not tried.
                if (keyword_match(rle, m, &m->prefixrle)) return true;
                break;  // failed keyword test: on to the connector test
            }
        }
    }
    // An entry naming an incoming connector was not ruled out above when the message has no
    // connector; the second half of this test makes it fail here.
    if (names_in && m->inconnector != nullptr) return keyword_match(rle, m, &m->connrle);
    return false;
}

}  // namespace

int routelist_init(int open_kwsessions) {
    {
        std::lock_guard<std::mutex> hold(g_routelist_lock);
        if (g_routelists == nullptr) g_routelists = new std::map<std::string, routelist_t *>();
    }
    // The lock is already released at this point. Without open_kwsessions the keyword sessions are
    // left alone and the result is 0.
    return open_kwsessions ? kwsessions_init() : 0;
}

// Frees the lists themselves, so routelist_t pointers held elsewhere become invalid. Routing reads
// entries without the lock, hence routing must have ended before this call.
void routelist_shutdown(void) {
    std::lock_guard<std::mutex> hold(g_routelist_lock);
    g_global.store(nullptr);
    g_unknown_names.clear();
    if (g_routelists == nullptr) return;
    for (auto &[name, list] : *g_routelists) {
        free_entries(list->entries.exchange(nullptr));
        delete list;
    }
    delete g_routelists;
    g_routelists = nullptr;
}

// Just registers the file; routelist_loadall or routelist_loadit parses it later. The old list
// stays in the map, emptied. If filename is the old list's own name, the same pointer comes back
// and its file is read anew.
routelist_t *routelist_load(routelist_t *old, const char *filename) {
    std::lock_guard<std::mutex> hold(g_routelist_lock);
    if (old != nullptr) empty_locked(old);
    if (filename == nullptr || *filename == '\0') return nullptr;
    return register_locked(filename);
}

int routelist_loadall(void) {
    std::lock_guard<std::mutex> hold(g_routelist_lock);
    int ok = 1;
    if (g_routelists == nullptr) return ok;
    // Goes on after a failure, so one unreadable file does not keep the others from loading. The
    // result covers only files parsed in this call.
    for (auto &[name, list] : *g_routelists)
        if (!list->loaded && parse_locked(list) == 0) ok = 0;
    return ok;
}

int routelist_loadit(routelist_t *list) {
    if (list == nullptr) return 0;
    std::lock_guard<std::mutex> hold(g_routelist_lock);
    return parse_locked(list);
}

routelist_t *routelist_load_now(const char *filename) {
    routelist_t *list = routelist_load(nullptr, filename);
    if (list != nullptr) routelist_loadit(list);
    return list;
}

// Empties the known lists, takes the global file name from conf and parses everything again. Lists
// no longer named by anyone stay registered and are read again too.
int routelist_refresh(dynconf3_t *conf) {
    {
        std::lock_guard<std::mutex> hold(g_routelist_lock);
        // Cleared before parsing, which collects the names afresh; otherwise names since corrected
        // would still be reported.
        g_unknown_names.clear();
        if (g_routelists != nullptr)
            for (auto &[name, list] : *g_routelists) empty_locked(list);
        vbuf_t *file = nullptr;
        dynconf3_get_string_value(conf, CONF_ROUTING, &file);
        const char *name = file != nullptr ? vbuf_tostring(file) : nullptr;
        // register_locked copies the name, so file may be destroyed right after. The global list
        // is either new or just emptied, and routelist_loadall therefore parses it.
        g_global.store(name != nullptr && *name != '\0' ? register_locked(name) : nullptr);
        vbuf_destroy(file);
    }
    // Called after the block has released the lock, because routelist_loadall takes the same lock
    // and would otherwise wait for itself.
    return routelist_loadall();
}

int routelist_unknown_names(vbuf_t *out) {
    std::lock_guard<std::mutex> hold(g_routelist_lock);
    for (const std::string &line : g_unknown_names) {
        vbuf_append(out, line.c_str());
        vbuf_append(out, "\n");
    }
    return static_cast<int>(g_unknown_names.size());
}

const char *routelist_filename(const routelist_t *list) {
    return list != nullptr ? list->filename.c_str() : nullptr;
}

routelist_t *routelist_global(void) { return g_global.load(); }

// 0 stands for a null list, one not yet parsed and one without entries alike.
int routelist_size(const routelist_t *list) {
    if (list == nullptr) return 0;
    Entries *e = list->entries.load(std::memory_order_acquire);
    return e != nullptr ? static_cast<int>(e->size()) : 0;
}

// Adds one outgoing name to a target, which holds either single connectors or one group, never
// both. The first name accepted decides: after a connector a group is refused, after a group
// anything else. A connector is looked up first, so it wins over a group of the same name. Returns
// non-zero when nothing was added.
int rle_addout(routetarget_t *target, const char *name, const char *filename) {
    static const char *const fn = "rle_addout";
    if (target == nullptr || name == nullptr) return -1;
    const char *file = filename != nullptr ? filename : "";
    if (connector_t *c = connector_getbyname(name); c != nullptr) {
        if (target->group != nullptr) {
            xlog(XLOG_WARNING, "%s: route target in file `%s' already contains a group, can't add individual "
                 "connector `%s'\n", fn, file, name);
            return -1;
        }
        return pbuf_append(target->outs, c);
    }
    if (connectorgroup_t *g = connectorgroup_get(name); g != nullptr) {
        if (target->group != nullptr) {
            xlog(XLOG_WARNING, "%s: route target in file `%s' already contains a group, can't add additional "
                 "group `%s'\n", fn, file, name);
            return -1;
        }
        if (pbuf_size(target->outs) > 0) {
            xlog(XLOG_WARNING, "%s: route target in file `%s' already contains individual connectors, can't add "
                 "connector group `%s'\n", fn, file, name);
            return -1;
        }
        target->group = g;
        return 0;
    }
    xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n", fn, name, file);
    return -1;
}

// Picks the connector for one message. A group chooses by its own rules; otherwise the outs are
// tried in turn, from the first one or, with LB, from the one after the last used. If each is
// unusable and at least one was full, the result is null with *error set to busy.
connector_t *rle_getnext(routetarget_t *target, QE *qe, int *error) {
    if (target == nullptr) return nullptr;
    if (target->group != nullptr) return connectorgroup_get_next_target(target->group, qe, error);
    const int n = pbuf_size(target->outs);
    if (n == 0) return nullptr;
    // Guards indexlastout, which threads routing through the same target share.
    mutex_lock(target->lock);
    // Drops what an earlier routing of this message may have left, so the list describes this
    // choice alone.
    if (qe != nullptr && qe->preferredroute != nullptr) pbuf_clear(qe->preferredroute);
    int start = target->lb ? target->indexlastout + 1 : 0;
    // Wraps around: with three connectors and 2 used last, the start would be 3 and becomes 0.
    if (start < 0 || start >= n) start = 0;
    time_t now = 0;
    bool full = false;
    connector_t *chosen = nullptr;
    int index = start;
    for (int step = 0; step < n; ++step) {
        index = (start + step) % n;
        auto *c = static_cast<connector_t *>(pbuf_getat(target->outs, index));
        if (c == nullptr || removed_or_closed(c)) continue;
        int state = connector_getstate(c) & 0xf;
        if (state == 3 || state == 4) continue;
        if (connector_maxqueuesize_reached(c, &now)) {
            // A full queue is just remembered, because a later connector may still have room.
            full = true;
            continue;
        }
        chosen = c;
        break;
    }
    if (chosen != nullptr) {
        target->indexlastout = index;
        // Without LB the order of the outs is a ranking, so the better-placed connectors that were
        // passed over are noted. With outs A, B, C and A unusable, B is chosen and preferredroute
        // holds A. The list does not own the connectors.
        if (!target->lb && qe != nullptr && index > 0) {
            if (qe->preferredroute == nullptr) qe->preferredroute = pbuf_create(4, 4, PBUF_FREE_NONE);
            for (int j = 0; j < index && qe->preferredroute != nullptr; ++j)
                pbuf_append(qe->preferredroute, pbuf_getat(target->outs, j));
        }
    } else {
        // After a full round index is the place before start, so this stores start itself. With n
        // = 3 and start = 1 the places 1, 2, 0 were tried, 1 is stored, and the next LB round
        // begins at 2.
        target->indexlastout = (index + 1) % n;
    }
    mutex_unlock(target->lock);
    if (chosen != nullptr) return chosen;
    if (full) {
        if (error != nullptr) *error = ZRP_RC_BUSY;
        return nullptr;
    }
    // Nothing is usable and nothing was full: the first connector is returned even when it is
    // forced closed or in state 3 or 4. Only a removed one gives null.
    auto *first = static_cast<connector_t *>(pbuf_getat(target->outs, 0));
    return first != nullptr && (connector_getflags(first, 1) & CF1_REMOVED) == 0 ? first : nullptr;
}

// Puts the target's settings on the message. The target is shared by the messages routed through
// it and is left unchanged.
void routelist_apply_target(connectorchild_t *cc, QE *qe, const routetarget_t *target) {
    if (qe == nullptr || target == nullptr) return;
    if (target->username != nullptr && *target->username != '\0')
        qe_option_replace(qe, ZRP_KEY_XUSERNAME, target->username);
    if (target->url != nullptr) {
        url_free(qe->url);
        // A copy, since the message frees its URL on its own while the target keeps using its one.
        qe->url = url_dup(target->url);
        if (cc != nullptr) {
            vbuf_t masked{};
            vbuf_init(&masked);
            url_append_masked(&masked, target->url);
            CCLOG(cc, XLOG_DEBUG, "%s: %s Message using URL %s\n", "routelist_apply_target", cc->nameno,
                  vbuf_tostring(&masked));
            vbuf_freeptr(&masked);
        }
    }
    if (target->pluginarg != nullptr) qe_option_replace(qe, ZRP_KEY_PLUGINARG, target->pluginarg);
    // Deletes the keys in a loop of their own before adding the values. In a single loop, a second
    // SET of the same key would remove the value the first had just added.
    for (int i = 0; i < pbuf_size(target->options); ++i) {
        auto *o = static_cast<const zrp_option_t *>(pbuf_getat(target->options, i));
        if (o != nullptr) qe_option_delete(qe, o->key);
    }
    for (int i = 0; i < pbuf_size(target->options); ++i) {
        auto *o = static_cast<const zrp_option_t *>(pbuf_getat(target->options, i));
        if (o != nullptr) qe_option_add2(qe, o->key, vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf));
    }
}

// Routes one message: collects its options, finds the first matching entry, weighs it against an
// open keyword session, and asks rle_getnext for a connector of the winning target. Null means no
// match or no usable connector; *error is written only further down, when the target is picked
// from.
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *error) {
    static const char *const fn = "routelist_route";
    // Loaded once, so the whole search works on the same array without taking routelist_lock.
    Entries *entries = list != nullptr ? list->entries.load(std::memory_order_acquire) : nullptr;
    rle_matcharg_t m;
    m.qe = qe;
    m.sourceaddr = qe_option_get(qe, ZRP_KEY_SOURCEADDR);
    m.destaddr = qe_option_get(qe, ZRP_KEY_DESTADDR);
    m.inconnector = qe_option_get(qe, ZRP_KEY_CONNECTOR);
    m.keyword = qe_option_get(qe, ZRP_KEY_KEYWORD);
    m.destnetwork = qe_option_get(qe, ZRP_KEY_DESTNETWORK);
    const char *ccname = cc_nameno(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s in=%s n=%d\n", fn, ccname, m.inconnector != nullptr ? m.inconnector : "",
          entries != nullptr ? static_cast<int>(entries->size()) : 0);
    if (entries == nullptr || entries->empty()) return nullptr;
    for (routelistentry_t *rle : *entries)
        if (entry_matches(rle, &m)) break;

    routelistentry_t *decided = nullptr;
    routetarget_t *target = nullptr;
    bool by_session = false;
    const char *how = "no match";
    // At most one slot is set, so the order matters mainly for the session. It gives way to a
    // plain prefix, condition or strong keyword match, but wins over a weak keyword or a bare
    // connector match, and also applies when no entry matched.
    if (m.prefixrle != nullptr) {
        decided = m.prefixrle, how = "matching prefix";
    } else if (m.kwrle != nullptr) {
        decided = m.kwrle, how = "matching keyword";
    } else if (m.kwsession != nullptr && m.kwsession_target != nullptr) {
        by_session = true, how = "matching session";
    } else if (m.kwrle_weak != nullptr) {
        decided = m.kwrle_weak, how = "matching weak keyword";
    } else if (m.starrle != nullptr) {
        decided = m.starrle, how = "match '*'";
    } else if (m.connrle != nullptr) {
        decided = m.connrle, how = "matching connector";
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s %s\n", fn, ccname, how);
    target = by_session ? m.kwsession_target : decided != nullptr ? decided->target : nullptr;

    // Only a real keyword, strong or weak, opens a session; a "*" entry does not, even with a
    // lifetime. This happens before a connector is picked, so the session exists even if none is
    // available now.
    if (decided != nullptr && (decided == m.kwrle || decided == m.kwrle_weak) &&
        decided->filter.kwsessionlifetime > 0 && m.sourceaddr != nullptr && m.destaddr != nullptr)
        kwsession_add(m.sourceaddr, m.destaddr, decided->target, decided->filter.kwsessionlifetime);

    connector_t *out = target != nullptr ? rle_getnext(target, qe, error) : nullptr;
    if (out != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s routing to %s\n", fn, ccname, connector_name(out));
        // Applied only once a connector is found, so a message that cannot be routed keeps its
        // user name, URL and options.
        routelist_apply_target(cc, qe, target);
        cmr_add_target(qe, cc != nullptr ? cc->connector : nullptr, out, target);
    }
    if (m.kwsession != nullptr) {
        // Only a session that decided the route is updated; one that was merely found is just
        // released.
        if (by_session) kwsession_update(m.kwsession);
        kwsession_release(m.kwsession);
    }
    // Must come last: when the session decided, target is this very reference and was in use until
    // cmr_add_target returned.
    routetarget_free(m.kwsession_target);
    return out;
}

namespace {

const char *group_name(const connectorgroup_t *g) { return g != nullptr ? g->name : nullptr; }
// Registers a file without parsing it, so the user of this hook has to call the routelist_loadall
// hook before the list has entries.
routelist_t *user_list(const char *filename) { return routelist_load(nullptr, filename); }
void loadall(void) { routelist_loadall(); }

}  // namespace

// Hands this code to its users as function pointers: the store gets the name lookups and
// rle_addout for its route targets, and the connector routing gets the hooks for finding and
// loading lists. user_list and loadall exist to fit the hooks' signatures.
void routelist_install(void) {
    storage_routing_t r{};
    r.connector_name = connector_name;
    r.group_name = group_name;
    r.addout = rle_addout;
    storage_set_routing(&r);
    connectorroute_hooks_t *h = connectorroute_hooks();
    h->get_routing_target = connector_get_routing_target;
    h->routelist_route = routelist_route;
    h->routelist_load = user_list;
    h->routelist_loadall = loadall;
    h->globalroutelist = routelist_global;
    h->cmr_route = cmr_route;
    h->cmr_add = cmr_add;
}
