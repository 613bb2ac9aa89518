// Condition lists and filter lists.
#include "daemon/filterlist.h"

// Picks a result text for a message: a list's file holds "RESULT<tab>conditions" rows, and the
// first row whose conditions all hold supplies the text. Registering a list by name does not touch
// its file; the first match loads it under the list's write lock, and later matches share the read
// lock. A refresh only clears the loaded bit, so the next match rereads the file. One mutex guards
// the registry, while each list's own lock guards its rows. The code unit width must be defined
// before pcre2.h is included, as it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <ctype.h>
#include <stdio.h>
#include <errno.h>
#include <pcre2.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/xtime.h"
#include "model/qe.h"

// One registered filter list.  `loaded` is read and written under `lock`.
struct filterlist_t {
    int flags = 0;                                 // bit 0: loaded
    std::vector<conditional_result_t *> condlist;  // in file order
    // Set before the list enters the registry and not changed afterwards, so the registry search
    // and filterlist_name read it without the list's lock.
    std::string filename;
    std::shared_mutex lock;
};

namespace {

constexpr int kLoaded = 0x1;
// Keys 5120 to 65535, both ends included, are looked for inside the message's SMPPOPTION values
// instead of as options of their own.
constexpr int kCustomSmppFirst = 0x1400;
constexpr int kCustomSmppLast = 0xFFFF;
constexpr size_t kMaxPath = 4095;

std::mutex g_registry_lock;
std::vector<filterlist_t *> *g_filterlists = nullptr;  // every list named since start

// Release function of the lists conditions_parse makes, also called directly on a half-built
// condition. Members not yet set are null there, because the condition is allocated zeroed.
void condition_free(void *p) {
    auto *c = static_cast<condition_t *>(p);
    if (c == nullptr) return;
    zrp_option_free(c->value);
    pcre2_code_free(static_cast<pcre2_code *>(c->re));
    oqa_free(c);
}

void result_free(conditional_result_t *r) {
    if (r == nullptr) return;
    conditions_free(r->conditions);
    oqa_free(r->result);
    oqa_free(r);
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

// The key of a key text: an option keyword spelled out, or a whole number
// in decimal, hex ("0x") or octal (leading "0").  -1 when neither.
int key_of(const std::string &text) {
    // A keyword is tried before a number, and the look-up's answer counts only when its spelling
    // equals the whole text.
    const zrp_kwh_t *kwh = zrp_getkwh(text.c_str());
    if (kwh != nullptr && kwh->keyword != nullptr && text == kwh->keyword) return kwh->key;
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the radix from the prefix: "0x1401" gives 5121 and "010" gives 8, while "08"
    // stops at the 8 and is refused.
    long v = strtol(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0 || v > 0x7fffffffL) return -1;
    return static_cast<int>(v);
}

// Adds one parsed condition; false when its expression does not compile.
bool add_condition(pbuf_t *list, int key, int op, const std::string &value, const char *fn) {
    auto *c = static_cast<condition_t *>(oqa_calloc(1, sizeof(condition_t)));
    if (c == nullptr) return false;
    c->op = op;
    c->key = key;
    c->value = zrp_option_create_string(key, value.data(), static_cast<int>(value.size()));
    // The pattern is compiled once, at parse time, so a bad one fails the whole condition list
    // instead of surfacing during a match.
    if (op == COND_REGEXP) {
        int errcode = 0;
        PCRE2_SIZE erroffset = 0;
        c->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, &errcode, &erroffset,
                              nullptr);
        if (c->re == nullptr) {
            PCRE2_UCHAR msg[256];
            if (pcre2_get_error_message(errcode, msg, sizeof msg) < 0) strcpy(reinterpret_cast<char *>(msg), "?");
            xlog(XLOG_ERROR, "%s: regexp `%s' error at %ld: `%s'\n", fn, value.c_str(),
                 static_cast<long>(erroffset), reinterpret_cast<const char *>(msg));
            condition_free(c);
            return false;
        }
    }
    // Once appended, the condition belongs to the list. Until then it must be freed here, since
    // freeing the list would not reach it.
    if (c->value == nullptr || pbuf_append(list, c) != 0) {
        condition_free(c);
        return false;
    }
    return true;
}

// Text comparison of the message side with the condition's value.
int compare_text(const condition_t *c, std::string_view msg, const char *fn) {
    const char *cv = zrp_option_get(c->value);
    // An empty value makes the BEGINS and ENDS tests hold for any message text.
    std::string_view value(cv != nullptr ? cv : "");
    int rc = 0;
    switch (c->op) {
        case COND_EQ: rc = msg == value; break;
        // The order is by bytes, so the text "10" is less than "9"; numeric order comes from
        // compare_int.
        case COND_LT: rc = msg < value; break;
        case COND_GT: rc = msg > value; break;
        case COND_BEGINS: rc = msg.size() >= value.size() && msg.substr(0, value.size()) == value; break;
        case COND_ENDS: rc = msg.size() >= value.size() && msg.substr(msg.size() - value.size()) == value; break;
        case COND_TRUE: rc = 1; break;
        case COND_REGEXP: {
            auto *re = static_cast<pcre2_code *>(c->re);
            if (re == nullptr) break;
            // Match data is made per call because threads holding the read lock share the compiled
            // pattern, and PCRE2 match data must not be used by two matches at once.
            pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
            if (md == nullptr) break;
            // The pattern may match anywhere in the text unless it anchors itself. Negative
            // returns cover both "no match" and match errors, so either counts as not holding.
            rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(msg.data()), msg.size(), 0, 0, md, nullptr) >= 0;
            pcre2_match_data_free(md);
            break;
        }
        default: break;
    }
    xlog(XLOG_DEBUG2, "%s: key %d op %d `%.*s' against `%s': %d\n", fn, c->key, c->op,
         static_cast<int>(msg.size()), msg.data(), cv != nullptr ? cv : "", rc);
    return rc;
}

int compare_int(const condition_t *c, long long msg, const char *fn) {
    const char *cv = zrp_option_get(c->value);
    // Base 0 again: "0x10" compares as 16, and a value that does not start with a number compares
    // as 0.
    long long value = strtoll(cv != nullptr ? cv : "", nullptr, 0);
    int rc = 0;
    switch (c->op) {
        case COND_EQ: rc = msg == value; break;
        case COND_LT: rc = msg < value; break;
        case COND_GT: rc = msg > value; break;
        case COND_TRUE: rc = 1; break;
        case COND_BEGINS:
        // Prefix and suffix tests use the decimal digits: 4912 begins with "49" and ends with
        // "12".
        case COND_ENDS: return compare_text(c, std::to_string(msg), fn);
        case COND_REGEXP:
            xlog(XLOG_WARNING, "%s: unsupported value type for regexp matching of key %d\n", fn, c->key);
            return 0;
        default: break;
    }
    xlog(XLOG_DEBUG2, "%s: key %d op %d %lld against %lld: %d\n", fn, c->key, c->op, msg, value, rc);
    return rc;
}

// A custom SMPP option: one SMPPOPTION value "tag:text" with the tag equal
// to the key and the text satisfying the operator.
int match_custom(const condition_t *c, const QE *qe, const char *fn) {
    pbuf_t *values = pbuf_create(4, 4, PBUF_FREE_NONE);
    if (values == nullptr) return 0;
    zrp_option_getpbuf(&qe->oh, ZRP_KEY_SMPPOPTION, values);
    int rc = 0;
    // The first satisfying value ends the loop. For key 5121, both "0x1401:abc" and "5121:abc"
    // compare "abc". Without a value of that tag the condition fails whatever its operator,
    // whereas an absent ordinary option is compared as empty text.
    for (int i = 0; i < pbuf_size(values) && rc == 0; ++i) {
        const char *v = static_cast<const char *>(pbuf_getat(values, i));
        if (v == nullptr) continue;
        char *end = nullptr;
        errno = 0;
        long tag = strtol(v, &end, 0);
        if (errno != 0 || end == v || *end != ':' || tag == 0 || tag != c->key) continue;
        rc = compare_text(c, end + 1, fn);
    }
    pbuf_free(values);
    return rc;
}

// Reads the list's file; the list's write lock is held.  true when every
// line was read.
bool load_locked(filterlist_t *fl) {
    static const char *const fn = "filterlist_load";
    const std::string &name = fl->filename;
    const char *base = zavdir_get();
    if (name.size() + (name[0] == '/' ? 0 : strlen(base) + 1) > kMaxPath) {
        xlog(XLOG_ERROR, "%s: filename %s/%s too long\n", fn, base, name.c_str());
        return false;
    }
    // The old rows go before the file is opened, so an unreadable file leaves the list empty. This
    // also drops rows left by a load that stopped halfway.
    for (conditional_result_t *r : fl->condlist) result_free(r);
    fl->condlist.clear();
    // Read by hand rather than with the configuration reader: that one
    // trims trailing white space, and "RESULT<tab>" (no conditions, always
    // holds) must keep its tab.
    std::string path = name[0] == '/' ? name : std::string(base) + "/" + name;
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        xlog(XLOG_ERROR, "%s: can't open %s\n", fn, path.c_str());
        return false;
    }
    vbuf_t line{};
    vbuf_init(&line);
    bool ok = true;
    for (int row = 1; ok && vbuf_gets(&line, fp) >= 0; ++row) {
        char *text = vbuf_tostring(&line);
        size_t len = strlen(text);  // a NUL ends the line as a "#" would
        // Values keep their trailing blanks, so the carriage return of a CRLF file would otherwise
        // become part of the last value.
        if (len > 0 && text[len - 1] == '\r') text[--len] = '\0';
        // The cut applies anywhere in the line, so neither a result nor a value can contain "#". A
        // blank before it stays: "A<tab>7=x #n" has the value "x ".
        if (char *hash = strchr(text, '#'); hash != nullptr) *hash = '\0';
        // Only a line with nothing left is skipped; one holding just spaces has no tab and fails
        // the load.
        if (*text == '\0') continue;
        const char *tab = strchr(text, '\t');
        if (tab == nullptr) {
            xlog(XLOG_ERROR, "%s: missing Tab on line %d in %s\n", fn, row, name.c_str());
            ok = false;
            break;
        }
        // Only the first tab separates. A second one would start the condition text, where a key
        // is required, and fail the parse.
        pbuf_t *conds = conditions_parse(tab + 1);
        auto *cr = static_cast<conditional_result_t *>(oqa_calloc(1, sizeof(conditional_result_t)));
        char *result = static_cast<char *>(oqa_malloc(static_cast<size_t>(tab - text) + 1));
        if (conds == nullptr || cr == nullptr || result == nullptr) {
            conditions_free(conds);
            oqa_free(cr);
            oqa_free(result);
            ok = false;
            break;
        }
        memcpy(result, text, static_cast<size_t>(tab - text));
        result[tab - text] = '\0';
        cr->conditions = conds;
        cr->result = result;
        fl->condlist.push_back(cr);
    }
    vbuf_freeptr(&line);
    fclose(fp);
    // The loaded bit stays clear, so the rows read so far are not matched against and the next
    // match tries the file again.
    if (!ok) return false;
    fl->flags |= kLoaded;
    return true;
}

}  // namespace

// Splits comma-separated items into a list the caller releases with conditions_free, or returns
// null on failure. Empty text gives an empty list, which holds for any message. For example,
// "0x1401=a b ,7~^4" yields key 5121 equal to "a b " and key 7 matched against the pattern "^4".
pbuf_t *conditions_parse(const char *text) {
    static const char *const fn = "conditions_parse";
    if (text == nullptr) return nullptr;
    pbuf_t *list = pbuf_create(4, 4, condition_free);
    if (list == nullptr) return nullptr;
    // The message text is itself the format, so it must take the function name, the position and
    // the whole text in that order.
    auto fail = [&](const char *what, size_t pos) -> pbuf_t * {
        xlog(XLOG_ERROR, what, fn, static_cast<int>(pos), text);
        pbuf_free(list);
        return nullptr;
    };
    const size_t n = strlen(text);
    size_t pos = 0;
    while (pos < n) {
        // Key: letters and digits.
        size_t start = pos;
        while (pos < n && isalnum(static_cast<unsigned char>(text[pos]))) ++pos;
        // Blanks are skipped after a comma but not before the first key, so text starting with a
        // blank is refused here.
        if (pos == start) return fail("%s: parse error at pos %d: %s\n", pos);
        std::string keytext(text + start, pos - start);
        int key = key_of(keytext);
        if (key < 0) return fail("%s: unknown key at pos %d: %s\n", start);
        // Operator.
        while (pos < n && is_blank(text[pos])) ++pos;
        if (pos == n) return fail("%s: unknown operator at pos %d: %s\n", pos);
        int op;
        switch (text[pos]) {
            case '=': op = COND_EQ; break;
            case '<': op = COND_LT; break;
            case '>': op = COND_GT; break;
            case '^': op = COND_BEGINS; break;
            case '$': op = COND_ENDS; break;
            case '~': op = COND_REGEXP; break;
            default: return fail("%s: unknown operator at pos %d: %s\n", pos);
        }
        ++pos;
        // Value: to the next "," or the end, trailing blanks kept.
        while (pos < n && is_blank(text[pos])) ++pos;
        if (pos == n) break;  // an operator at the very end adds nothing
        // A comma ends the value even inside a pattern: "7~a{1,2}" gives the pattern "a{1", then
        // key 2 fails on the operator "}". A comma right after the operator gives an empty value.
        const char *comma = strchr(text + pos, ',');
        size_t end = comma != nullptr ? static_cast<size_t>(comma - text) : n;
        if (!add_condition(list, key, op, std::string(text + pos, end - pos), fn)) {
            pbuf_free(list);
            return nullptr;
        }
        pos = end;
        if (pos < n) {
            // A comma promises another item, so "7=a," is refused.
            ++pos;  // the comma
            while (pos < n && is_blank(text[pos])) ++pos;
            if (pos == n) return fail("%s: parse error at pos %d: %s\n", pos);
        }
    }
    return list;
}

void conditions_free(pbuf_t *conditions) { pbuf_free(conditions); }

int condition_match(const condition_t *c, const QE *qe) {
    static const char *const fn = "condition_match";
    if (c == nullptr) return 1;
    if (qe == nullptr) return 0;
    if (c->key >= kCustomSmppFirst && c->key <= kCustomSmppLast) return match_custom(c, qe, fn);
    // The type comes from the message, not the condition. With "<5", a present integer is compared
    // as a number, but an absent option is compared as text and holds, since empty text sorts
    // before "5".
    switch (qe_option_gettype(qe, c->key)) {
        case ZRP_TYPE_INT: return compare_int(c, qe_option_getint(qe, c->key, 0), fn);
        case ZRP_TYPE_TIME: return compare_int(c, static_cast<long long>(qe_option_gettime(qe, c->key, 0)), fn);
        case ZRP_TYPE_STRING: {
            int len = 0;
            const char *v = qe_option_get2(qe, c->key, &len);
            if (v == nullptr) return compare_text(c, std::string_view(), fn);
            return compare_text(c, std::string_view(v, static_cast<size_t>(len)), fn);
        }
        case ZRP_TYPE_INT64:
            xlog(XLOG_WARNING, "%s: ignoring key %d with unknown value type\n", fn, c->key);
            return 0;
        case ZRP_TYPE_NONE:
        default:
            // Absent: empty text against the condition's own value.
            return compare_text(c, std::string_view(), fn);
    }
}

// All conditions must hold, and the first failure ends the check. A null or empty list holds.
int conditions_match(const pbuf_t *conditions, const QE *qe) {
    if (conditions == nullptr) return 1;
    for (int i = 0; i < pbuf_size(conditions); ++i) {
        auto *c = static_cast<const condition_t *>(pbuf_getat(conditions, i));
        if (c == nullptr) continue;
        if (condition_match(c, qe) == 0) {
            xlog(XLOG_DEBUG2, "%s: no, comparision with option %d failed\n", "conditions_match", c->key);
            return 0;
        }
    }
    return 1;
}

// Names are compared exactly, and asking again returns the same list. The registry stores
// pointers, so a returned one stays valid as the registry grows, until filterlists_cleanup.
filterlist_t *filterlist_findbyname(const char *name) {
    if (name == nullptr || *name == '\0') return nullptr;
    xlog(XLOG_DEBUG, "%s: Finding/adding filterlist %s\n", "filterlist_findbyname", name);
    std::lock_guard<std::mutex> hold(g_registry_lock);
    if (g_filterlists == nullptr) g_filterlists = new std::vector<filterlist_t *>();
    for (filterlist_t *fl : *g_filterlists)
        if (fl->filename == name) return fl;
    auto *fl = new filterlist_t();
    fl->filename = name;
    g_filterlists->push_back(fl);
    return fl;
}

const char *filterlist_name(const filterlist_t *list) { return list != nullptr ? list->filename.c_str() : nullptr; }

int filterlist_match(filterlist_t *list, const QE *qe, vbuf_t *result) {
    if (list == nullptr || qe == nullptr || result == nullptr) return 0;
    std::shared_lock<std::shared_mutex> rd(list->lock);
    // A shared lock cannot be upgraded, so it is dropped for loading and taken again. A refresh
    // may slip in between, hence the loop instead of a single test.
    while ((list->flags & kLoaded) == 0) {
        rd.unlock();
        {
            std::unique_lock<std::shared_mutex> wr(list->lock);
            // The bit is tested again because another thread may have loaded the list while this
            // one waited for the write lock.
            if ((list->flags & kLoaded) == 0 && !load_locked(list)) return 0;
        }
        rd.lock();
    }
    // File order decides, so specific rows belong before general ones. The read lock is held until
    // the text is copied, as a reload frees the rows; without a match the result buffer is left
    // untouched.
    for (const conditional_result_t *r : list->condlist) {
        if (conditions_match(r->conditions, qe) != 0) {
            vbuf_init(result);  // empties an initialised buffer
            vbuf_append(result, r->result);
            return 1;
        }
    }
    return 0;
}

// Takes the registry lock before each list's lock, and waits for matches running on that list. New
// code must not take them in the opposite order.
void filterlists_refresh(void) {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    if (g_filterlists == nullptr) return;
    for (filterlist_t *fl : *g_filterlists) {
        std::unique_lock<std::shared_mutex> wr(fl->lock);
        fl->flags &= ~kLoaded;
    }
}

// Invalidates every pointer filterlist_findbyname returned. The lists' own locks are not taken, so
// no match may be running or start later on those pointers. A later look-up builds a new registry.
void filterlists_cleanup(void) {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    if (g_filterlists == nullptr) return;
    for (filterlist_t *fl : *g_filterlists) {
        for (conditional_result_t *r : fl->condlist) result_free(r);
        delete fl;
    }
    delete g_filterlists;
    g_filterlists = nullptr;
}
