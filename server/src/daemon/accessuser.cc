/*
 * Keeps the user records of a connector, read from a users file in one pass or fetched from a
 * database one by one, and checks passwords and digests against them. A holder maps names and
 * addresses to records. The session count of a record decides when it may be freed: a reload moves
 * records in use to a dead list, and accessuser_release frees them with their last session. The
 * holder lock guards the maps and is taken before a user's lock, which guards the changeable
 * fields. accessuser_install hooks the functions into the engine.
 */
#include "daemon/accessuser.h"

#include <crypt.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/charset.h"
#include "base/config_reader.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "daemon/filterlist.h"
#include "daemon/ipaccess.h"
#include "daemon/routelist.h"
#include "engine/connectorconv.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "engine/throttle.h"
#include "model/matcher.h"
#include "store/dlr.h"
#include "store/sat.h"

// User records by name. The map holds plain pointers, so erasing an entry frees no record;
// retire_all, accessuser_release and accessuserholder_free do that themselves.
struct accessuser_map_t {
    std::unordered_map<std::string, accessuser_t *> m;
};

// A null value marks an address claimed by two users.
struct accessuser_ipmap_t {
    // The key is the address text followed by two bytes of port, high byte first, with port 0 for
    // an entry that names no port. add_authip and accessuserholder_authip both build it and must
    // agree on the form.
    std::unordered_map<std::string, accessuser_t *> m;
};

namespace {

// Counts the calls of accessuser_secret_equal. Logins on several threads add to it, hence the
// atomic; relaxed order is enough because no other data depends on the number.
std::atomic<long> g_compares{0};

// Holds a mutex for one scope, so that early returns release it as well. Guards in the same scope
// unlock in reverse order of their declaration, which keeps nested locks properly nested.
struct Hold {
    explicit Hold(mutex_t *m) : m_(m) { mutex_lock(m_); }
    ~Hold() { mutex_unlock(m_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    mutex_t *m_;
};

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }
bool empty(const char *s) { return s == nullptr || *s == '\0'; }

connector_t *connector_of(connectorchild_t *cc) { return cc != nullptr ? cc->connector : nullptr; }
accessuserholder_t *holder_of(connectorchild_t *cc) {
    connector_t *c = connector_of(cc);
    return c != nullptr ? c->auh : nullptr;
}

void text_free(void *p) { oqa_free(p); }
void list_free(void *p) { pbuf_free(static_cast<pbuf_t *>(p)); }

// Replaces a text field; the old text is kept with the record, since
// other sessions may hold a pointer to it.
void set_text(accessuser_t *au, char *&field, const char *value) {
    // An empty text and a missing one are both stored as null, so a column that becomes empty
    // clears the field.
    if (empty(value)) value = nullptr;
    if (field == nullptr && value == nullptr) return;
    // An unchanged text keeps its pointer. Without this check a database user with open sessions
    // would retire another copy of its texts at every login, and those copies stay until the
    // record is freed.
    if (field != nullptr && value != nullptr && strcmp(field, value) == 0) return;
    if (field != nullptr) {
        if (au->retired_texts == nullptr) au->retired_texts = pbuf_create(2, 0, text_free);
        if (au->retired_texts == nullptr || pbuf_append(au->retired_texts, field) != 0) {
            // Out of memory: leaking is safer than freeing a text in use.
        }
    }
    field = value != nullptr ? xstrdup(value) : nullptr;
}

pbuf_t *split_sources(const char *text) {
    pbuf_t *list = pbuf_create(2, 0, nullptr);
    if (list == nullptr || text == nullptr) return list;
    std::string_view rest(text);
    // Cuts at the bars, trims blanks and tabs and drops pieces with nothing left: "100 | 200||300"
    // gives "100", "200" and "300". A text of blanks and bars alone gives an empty list, which
    // au_validate_source takes as no restriction.
    for (;;) {
        size_t bar = rest.find('|');
        std::string_view piece = rest.substr(0, bar);
        size_t b = piece.find_first_not_of(" \t");
        size_t e = piece.find_last_not_of(" \t");
        if (b != std::string_view::npos) {
            char *s = xstrndup(piece.data() + b, e - b + 1);
            if (s != nullptr && pbuf_append(list, s) != 0) oqa_free(s);
        }
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
    }
    return list;
}

// Replaces the valid-source list, keeping the old one with the record.
void set_sources(accessuser_t *au, pbuf_t *list) {
    // The record takes over the new list. The old one is not freed here because
    // accessuser_valid_sources hands out the bare pointer, which a caller may still be reading
    // after the user's lock is released.
    if (au->valid_source_addresses != nullptr) {
        if (au->retired_lists == nullptr) au->retired_lists = pbuf_create(2, 0, list_free);
        if (au->retired_lists != nullptr) pbuf_append(au->retired_lists, au->valid_source_addresses);
    }
    au->valid_source_addresses = list;
}

bool same_list(const pbuf_t *a, const pbuf_t *b) {
    // The order counts as well: "1|2" and "2|1" differ, because au_validate_source puts the first
    // entry in place of a source that is not allowed.
    if (pbuf_size(a) != pbuf_size(b)) return false;
    for (int i = 0; i < pbuf_size(a); i++)
        if (strcmp(static_cast<const char *>(pbuf_getat(a, i)), static_cast<const char *>(pbuf_getat(b, i))) != 0)
            return false;
    return true;
}

void set_throughput(accessuser_t *au, int in, int out) {
    au->throughput_in = in;
    au->throughput_out = out;
    // The throttle is made when limits are first set and updated in place of a new one afterwards;
    // a record whose limits were never set has none.
    au->throttle = au->throttle == nullptr ? throttle_create(in, out) : throttle_update(au->throttle, in, out);
}

int perms_by_name(const char *name, int def) {
    // Case does not matter here, unlike the permission words of the users file, which apply_item
    // compares exactly. A null or unknown name gives the caller's default.
    if (name == nullptr) return def;
    if (strcasecmp(name, "GUEST") == 0) return AU_PERM_GUEST;
    if (strcasecmp(name, "USER") == 0) return AU_PERM_USER;
    if (strcasecmp(name, "ADMIN") == 0) return AU_PERM_ADMIN;
    if (strcasecmp(name, "INTERNAL") == 0) return AU_PERM_INTERNAL;
    return def;
}

accessuserholder_t *holder_create(connector_t *c) {
    auto *h = static_cast<accessuserholder_t *>(oqa_calloc(1, sizeof(accessuserholder_t)));
    if (h == nullptr) return nullptr;
    h->accessusers = new (std::nothrow) accessuser_map_t;
    h->authip = new (std::nothrow) accessuser_ipmap_t;
    // This list does not free its elements: a retired record belongs to its open sessions until
    // accessuser_release or accessuserholder_free frees it.
    h->deadusers = pbuf_create(4, 0, PBUF_FREE_NONE);
    h->lock = mutex_create_spinlock2("accessuserholder");
    h->connector = c;
    if (h->accessusers == nullptr || h->authip == nullptr || h->deadusers == nullptr || h->lock == nullptr) {
        delete h->accessusers;
        delete h->authip;
        pbuf_free(h->deadusers);
        mutex_destroy(h->lock);
        oqa_free(h);
        return nullptr;
    }
    return h;
}

accessuserholder_t *holder_get(connector_t *c) {
    if (c == nullptr) return nullptr;
    // Made on first use and kept across reloads. accessuserholder_clear empties the holder but
    // leaves the object, because users with open sessions still point to it and need its lock when
    // they are released.
    if (c->auh == nullptr) c->auh = holder_create(c);
    return c->auh;
}

// Retires every current user: freed when unused, kept in deadusers for its
// sessions otherwise.  Holder lock held.
void retire_all(accessuserholder_t *h) {
    for (auto &[name, au] : h->accessusers->m) {
        bool used;
        {
            // The count is read and the flag set under the user's lock, but the record is freed
            // after this scope ends, since accessuser_free destroys that very lock.
            Hold u(au->lock);
            used = au->sessions > 0;
            if (used) au->retired_flag = 1;
        }
        if (used) {
            if (pbuf_append(h->deadusers, au) != 0) {
                // Keep it reachable by nobody rather than free it in use.
            }
        } else {
            accessuser_free(au);
        }
    }
    // Both maps must be emptied together: the address map points to the same records, some of
    // which have just been freed.
    h->accessusers->m.clear();
    h->authip->m.clear();
}

void remove_dead(accessuserholder_t *h, accessuser_t *au) {
    // Takes the pointer off the list without freeing the record; the caller does that next.
    pbuf_remove(h->deadusers, au);
}

// ---- users file ------------------------------------------------------------------------

struct LoadCtx {
    // What one pass over a users file collects. It is private to the loading thread until
    // accessuser_load swaps the maps into the holder, so no holder lock is needed while the file
    // is read.
    connector_t *c;
    accessuser_map_t users;
    accessuser_ipmap_t authip;
    regexp_matcher_t hostport;
};

const char *const kFnLoad = "accessuser_load";

// Parses a decimal integer item value; false when it is not one.
bool parse_int(const char *text, int *out) {
    if (empty(text)) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // The whole text must be a number, so "12x" fails, and 2147483648 is refused rather than cut
    // down to an int. On failure the output is left untouched.
    if (*end != '\0' || errno == ERANGE || v < -0x7FFFFFFFL || v > 0x7FFFFFFFL) return false;
    *out = static_cast<int>(v);
    return true;
}

// One AUTHIP list; false when an entry fails (logged).
bool add_authip(LoadCtx *ctx, accessuser_t *au, const char *list) {
    connector_t *c = ctx->c;
    std::string_view rest(list);
    // Entries are separated by semicolons, as a comma would already end the extra in load_line. An
    // entry that cannot be parsed is logged and skipped, and the loop goes on; a duplicate ends
    // the list with false.
    for (;;) {
        size_t semi = rest.find(';');
        std::string entry(rest.substr(0, semi));
        size_t b = entry.find_first_not_of(" \t");
        entry = b == std::string::npos ? std::string() : entry.substr(b);
        int m = matcher_match(&ctx->hostport, entry.c_str());
        const char *host = m > 0 ? matcher_result_host(&ctx->hostport) : "";
        const char *porttext = m > 0 ? matcher_result_port(&ctx->hostport) : nullptr;
        bool bracketed = m > 0 && !empty(matcher_result(&ctx->hostport, 2));
        int port = 0;
        // The whole entry must be the pattern; a port must be a real port.
        size_t matched = m > 0 ? strlen(matcher_result(&ctx->hostport, 0)) : 0;
        bool ok = m > 0 && matched == entry.size() && !empty(host) && !(bracketed && porttext == nullptr);
        if (ok && porttext != nullptr) ok = parse_int(porttext, &port) && port >= 0 && port <= 65535;
        if (!ok) {
            CLOG(c, XLOG_WARNING, "%s: %s Can't parse IP:host `%s'\n", kFnLoad, connector_name_or_empty(c), entry.c_str());
        } else {
            // Port 2775 is 0x0AD7, so the bytes 0x0A and 0xD7 follow the host. They may be zero
            // bytes, which is why the key is a std::string and must not be handled as a C string.
            std::string key(host);
            key.push_back(static_cast<char>((port >> 8) & 0xFF));
            key.push_back(static_cast<char>(port & 0xFF));
            std::string shown = entry;
            auto it = ctx->authip.m.find(key);
            if (it == ctx->authip.m.end()) {
                ctx->authip.m.emplace(key, au);
            } else {
                CLOG(c, XLOG_ERROR, "%s: %s duplicate AUTHIP value %s for user %s\n", kFnLoad, connector_name_or_empty(c),
                     shown.c_str(), au->user);
                // When the same user repeats an address, the mapping stays as it is. When another
                // user claims it, the entry turns null and logs nobody in, and a third claim finds
                // it already ambiguous.
                if (it->second != au) {
                    CLOG(c, XLOG_ERROR, "%s: %s the first user with IP:port %s is %s\n", kFnLoad, connector_name_or_empty(c),
                         shown.c_str(), it->second != nullptr ? it->second->user : "(ambiguous)");
                    it->second = nullptr;
                }
                return false;
            }
        }
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
    }
    return true;
}

// Splits one extra into name and value as "\s*([^=\s]+)\s*(=\s*(.*\S)\s*)?"
// does (an extra holds no blank); false when it has no name.  Done by hand:
// the items carry passwords, and the matcher traces its subjects.
bool split_item(const std::string &item, std::string *name, std::string *value) {
    // The first equals sign divides the item, so a value may contain further ones:
    // "CRYPT_PASSWORD=$5$ab$x=y" keeps "$5$ab$x=y" as its value. An item without the sign has an
    // empty value.
    size_t eq = item.find('=');
    *name = item.substr(0, eq);
    value->clear();
    if (name->empty()) return false;
    if (eq != std::string::npos) *value = item.substr(eq + 1);
    return true;
}

// Applies one extra of a users-file line; false when it fails (logged).
bool apply_item(LoadCtx *ctx, accessuser_t *au, const std::string &item) {
    connector_t *c = ctx->c;
    std::string name, value;
    if (!split_item(item, &name, &value)) {
        vbuf_owner shown;
        config_reader_mask_line(&shown, item.c_str(), -1, 0);
        CLOG(c, XLOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", kFnLoad, connector_name_or_empty(c),
             vbuf_tostring(&shown), au->user);
        return false;
    }
    // The permission words stand alone and set the whole permission value, so the last one on a
    // line wins. Without one the user keeps AU_PERM_USER from load_line.
    int preset = -1;
    if (name == "GUEST") preset = AU_PERM_GUEST;
    if (name == "USER") preset = AU_PERM_USER;
    if (name == "ADMIN") preset = AU_PERM_ADMIN;
    if (name == "INTERNAL") preset = AU_PERM_INTERNAL;
    if (preset >= 0) {
        au->perms = preset;
        return true;
    }
    // This list and the chain of comparisons further down must be kept in step. A key missing here
    // is refused as unknown before the chain is reached; a key present here alone would be
    // accepted without effect.
    static const char *const kKeys[] = {"MODE", "ROUTE", "ROUTEDLR", "ROUTESAT", "ROUTING", "CLIENTCONFIG",
                                        "THROUGHPUT", "THROUGHPUT_IN", "THROUGHPUT_OUT", "MAXSESSIONS",
                                        "SATPOOL_CREATE", "FORCE_SOURCEADDR_IN", "AUTHIP", "CERT_FINGERPRINT",
                                        "MIN_VP", "MAX_VP", "DLR_DELAY", "CRYPT_PASSWORD", "VALID_SOURCES"};
    bool known = false;
    for (const char *k : kKeys) known = known || name == k;
    if (!known) {
        CLOG(c, XLOG_ERROR, "%s: %s Invalid keyword `%s' for user %s\n", kFnLoad, connector_name_or_empty(c), name.c_str(), au->user);
        return false;
    }
    // The keywords that get this far need a value: both "ROUTE" and "ROUTE=" are refused.
    if (value.empty()) {
        CLOG(c, XLOG_ERROR, "%s: %s missing value for parameter `%s', for user `%s'\n", kFnLoad, connector_name_or_empty(c),
             name.c_str(), au->user);
        return false;
    }
    const char *v = value.c_str();
    int n = 0;
    auto bad_value = [&]() {
        CLOG(c, XLOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", kFnLoad, connector_name_or_empty(c), name.c_str(),
             au->user);
        return false;
    };
    if (name == "MODE") {
        if (value != "RX") {
            CLOG(c, XLOG_ERROR, "%s: %s invalid MODE `%s' for user `%s'\n", kFnLoad, connector_name_or_empty(c), v, au->user);
            return false;
        }
        au->flags |= AU_FLAG_MODE_RX;
    } else if (name == "ROUTE") {
        set_text(au, au->route, v);
    } else if (name == "ROUTEDLR") {
        set_text(au, au->routedlr, v);
    } else if (name == "ROUTESAT") {
        set_text(au, au->routesat, v);
    } else if (name == "ROUTING") {
        au->routelist = routelist_load(nullptr, v);
    } else if (name == "CLIENTCONFIG") {
        set_text(au, au->clientconfig, v);
    } else if (name == "THROUGHPUT" || name == "THROUGHPUT_IN" || name == "THROUGHPUT_OUT") {
        // THROUGHPUT sets both directions and the other two keys one each, in the order of the
        // line: "THROUGHPUT=10,THROUGHPUT_IN=5" ends with 5 in and 10 out. The throttle itself is
        // not made until enter_loaded, when the final numbers are known.
        if (!parse_int(v, &n) || n < 0) return bad_value();
        if (name != "THROUGHPUT_OUT") au->throughput_in = n;
        if (name != "THROUGHPUT_IN") au->throughput_out = n;
    } else if (name == "MAXSESSIONS") {
        // Zero and negative numbers pass and mean no limit, since the login checks compare the
        // session count only when maxsessions is above zero.
        if (!parse_int(v, &n)) return bad_value();
        au->maxsessions = n;
    } else if (name == "SATPOOL_CREATE") {
        au->satpool_create = satpool_find(v);
    } else if (name == "FORCE_SOURCEADDR_IN") {
        set_text(au, au->forcesourceaddr, v);
    } else if (name == "AUTHIP") {
        // The record is entered in the address map before the line is finished, so from here on it
        // must not be freed without also fixing ctx->authip.
        return add_authip(ctx, au, v);
    } else if (name == "CERT_FINGERPRINT") {
        set_text(au, au->cert_fp, v);
    } else if (name == "MIN_VP" || name == "MAX_VP") {
        if (!parse_int(v, &n)) return bad_value();
        (name == "MIN_VP" ? au->min_vp : au->max_vp) = n;
    } else if (name == "DLR_DELAY") {
        if (tv_parse(&au->dlr_delay, v) == 0) return bad_value();
    } else if (name == "CRYPT_PASSWORD") {
        set_text(au, au->crypt_password, v);
    } else if (name == "VALID_SOURCES") {
        set_sources(au, split_sources(v));
    }
    return true;
}

// Enters a user read from the file; a later line of the same name replaces
// an earlier one.
void enter_loaded(LoadCtx *ctx, accessuser_t *au) {
    // A throttle is made only when at least one direction has a limit above zero.
    if (au->throughput_in > 0 || au->throughput_out > 0) set_throughput(au, au->throughput_in, au->throughput_out);
    auto it = ctx->users.m.find(au->user);
    if (it != ctx->users.m.end()) {
        accessuser_t *old = it->second;
        // Addresses claimed by the earlier record move to the later one, as the earlier one is
        // freed right after and would leave dangling pointers. No session can hold it yet, because
        // the loaded users have not been published.
        for (auto &[key, owner] : ctx->authip.m)
            if (owner == old) owner = au;
        it->second = au;
        accessuser_free(old);
        return;
    }
    ctx->users.m.emplace(au->user, au);
}

// Splits a users-file line as "([^\s]+)\s+([^\s]+)\s*(.*)" does: name,
// password and the extras; false when the line does not have that shape.
// By hand, so that no tracing ever sees the password.
bool split_line(const char *text, std::string *name, std::string *password, std::string *extras) {
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; };
    // "bob pw MAXSESSIONS=2,ADMIN" gives the name "bob", the password "pw" and the extras
    // "MAXSESSIONS=2,ADMIN". A line that starts with a blank or has a name alone is refused;
    // missing extras are fine.
    const char *p = text;
    const char *start = p;
    while (*p != '\0' && !space(*p)) p++;
    if (p == start || !space(*p)) return false;
    name->assign(start, p);
    while (space(*p)) p++;
    start = p;
    while (*p != '\0' && !space(*p)) p++;
    if (p == start) return false;
    password->assign(start, p);
    while (space(*p)) p++;
    extras->assign(p);
    return true;
}

int load_line(void *arg, vbuf_t *line) {
    auto *ctx = static_cast<LoadCtx *>(arg);
    std::string name, password, extras;
    if (!split_line(vbuf_tostring(line), &name, &password, &extras)) return -1;
    // A user starts with ordinary permissions, and a password that begins with "md5:" is taken as
    // a digest by accessuser_create.
    accessuser_t *au = accessuser_create(name.c_str(), password.c_str(), AU_PERM_USER);
    if (au == nullptr) return -1;
    bool ok = true;
    size_t i = 0;
    auto sep = [](char ch) { return ch == ',' || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    // Commas and white space both separate extras, and runs of them count as one, so "A=1, B=2"
    // gives two items. The first item that fails stops the loop, leaving the later ones unapplied.
    while (ok) {
        while (i < extras.size() && sep(extras[i])) i++;
        if (i >= extras.size()) break;
        size_t start = i;
        while (i < extras.size() && !sep(extras[i])) i++;
        ok = apply_item(ctx, au, extras.substr(start, i - start));
    }
    // The record is entered even after a failed extra: its AUTHIP entries may already point to it,
    // and entering gives it an owner. It keeps the extras applied before the failure, while the
    // result still reports the line as bad.
    enter_loaded(ctx, au);
    return ok ? 0 : -1;
}

// ---- database --------------------------------------------------------------------------

const char *const kFnDb = "au_load";

const char *cell(dbrow_t row, int nfields, int i) {
    // A column past the end of the row reads like a NULL one, so callers can ask for columns that
    // the query did not select.
    if (row == nullptr || i >= nfields || row[i] == nullptr) return nullptr;
    return vbuf_tostring(row[i]);
}

int cell_int(dbrow_t row, int nfields, int i, int def) {
    const char *s = cell(row, nfields, i);
    return s != nullptr ? atoi(s) : def;
}

// The eleven changeable columns, then valid_sources.
void append_changeable(vbuf_t *sql) {
    // apply_changeable reads these by position from its base: satpoolcreate at base + 0 up to
    // failedlogins at base + 9, and valid_sources at base + 10. A new column needs both places
    // changed, and the fixed column numbers of the callers with them.
    vbuf_append(sql, ",u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr,u.throughput,"
                     "u.maxsessions,u.idletimeout,u.lockeduntil,u.failedlogins");
    // With an older schema a NULL takes the column's place, so the positions after it stay the
    // same.
    vbuf_append(sql, globalprofile_schema >= 46 ? ", u.valid_sources" : ", NULL");
}

void append_expired(vbuf_t *sql) {
    // An account without an expiry date gives NULL, not 0 or 1, and cell_int then turns that into
    // the default 0, which means not expired.
    vbuf_append(sql, globalprofile_schema > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
}

// au_update_reloadable_fields: the changeable columns from `base` on; the
// caller holds the user's lock (or owns the record alone).
void apply_changeable(accessuser_t *au, dbrow_t row, int nf, int base) {
    const char *pool = cell(row, nf, base + 0);
    au->satpool_create = empty(pool) ? nullptr : satpool_find(pool);
    set_text(au, au->route, cell(row, nf, base + 1));
    set_text(au, au->routedlr, cell(row, nf, base + 2));
    set_text(au, au->routesat, cell(row, nf, base + 3));
    set_text(au, au->forcesourceaddr, cell(row, nf, base + 4));
    const char *tp = cell(row, nf, base + 5);
    // The one throughput column sets both directions. The throttle is touched only when the number
    // differs or none exists yet, so a plain reload leaves it alone.
    if (tp != nullptr) {
        int n = atoi(tp);
        if (n != au->throughput_in || n != au->throughput_out || au->throttle == nullptr) set_throughput(au, n, n);
    }
    au->maxsessions = cell_int(row, nf, base + 6, 0);
    au->idletimeout = cell_int(row, nf, base + 7, 0);
    const char *locked = cell(row, nf, base + 8);
    // A full "YYYY-MM-DD HH:MM:SS" has 19 characters and is parsed; a NULL or a bare date of 10
    // characters counts as no lock. A negative parse result is turned into 0 as well, so 0 is the
    // one value for unlocked.
    au->lockeduntil = locked != nullptr && strlen(locked) > 17 ? calc_parsetime(locked, 0) : 0;
    if (au->lockeduntil < 0) au->lockeduntil = 0;
    au->failedlogins = cell_int(row, nf, base + 9, 0);
    const char *sources = cell(row, nf, base + 10);
    if (!empty(sources)) {
        pbuf_t *list = split_sources(sources);
        // An equal list is dropped at once. Replacing the current one each time would add another
        // retired list to the record at every reload.
        if (list == nullptr || same_list(list, au->valid_source_addresses))
            pbuf_free(list);
        else
            set_sources(au, list);
    }
}

// One zavuseraccess row (ipaddress, ipwidth, ipstr from column `base`) into
// the list; a row whose width is no width of its address is dropped.
void add_access_row(pbuf_t *list, dbrow_t row, int nf, int base, connector_t *c, const char *user) {
    const char *ipaddress = cell(row, nf, base);
    const char *ipwidth = cell(row, nf, base + 1);
    const char *ipstr = cell(row, nf, base + 2);
    // Minus one, kept when the width column is NULL or empty, asks for a match on the whole
    // address. The bound of 128 is the length of an IPv6 address; whether the width fits this
    // particular address is left to ipaccess_add.
    long long width = -1;
    if (!empty(ipwidth)) {
        char *end = nullptr;
        errno = 0;
        width = strtoll(ipwidth, &end, 10);
        if (*end != '\0' || errno == ERANGE || width < 0 || width > 128) {
            CLOG(c, XLOG_WARNING, "%s: %s invalid ipwidth `%s' for user `%s', entry dropped\n", kFnDb, connector_name_or_empty(c),
                 ipwidth, user);
            return;
        }
    }
    std::string host;
    if (!empty(ipstr)) {
        host = ipstr;
    } else if (!empty(ipaddress)) {
        unsigned long v = strtoul(ipaddress, nullptr, 0) & 0xFFFFFFFFUL;
        char buf[32];
        snprintf(buf, sizeof buf, "%lu.%lu.%lu.%lu", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
        host = buf;
    } else {
        return;
    }
    if (ipaccess_add(list, host.c_str(), static_cast<int>(width)) != 0)
        CLOG(c, XLOG_WARNING, "%s: %s access entry %s/%lld for user `%s' dropped\n", kFnDb, connector_name_or_empty(c), host.c_str(),
             width, user);
}

bool crypt_format(const char *stored) {
    if (stored == nullptr || stored[0] != '$') return false;
    // Counts the dollar signs after the leading one. "$6$salt$hash" has two and passes; "$6$salt"
    // has one and is refused, because it carries a method and a salt but no hash to compare with.
    int dollars = 0;
    for (const char *p = stored + 1; *p != '\0'; p++)
        if (*p == '$') dollars++;
    return dollars >= 2;
}

// The method and salt of a crypt value (up to its last "$"), for logs.
std::string crypt_setting(const char *stored) {
    std::string s(nonnull(stored));
    // "$6$ab$xyz" gives "$6$ab$": the hash after the last dollar sign is left out.
    size_t last = s.rfind('$');
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

int check_crypt(connectorchild_t *cc, const accessuser_t *au, const char *stored, const char *password) {
    connector_t *c = connector_of(cc);
    if (!crypt_format(stored)) {
        CLOG(c, XLOG_WARNING,
             "%s: %s crypt_password has incorrect format for user `%s', please see 'man 3 crypt' for details.\n",
             "accessuser_checkpassword", connector_name_or_empty(c), nonnull(au->user));
        return 0;
    }
    // struct crypt_data is large, so it goes on the heap rather than on the stack of a connector
    // thread. crypt_r needs it zeroed before the first use, and a block per call lets several
    // logins hash at the same time.
    auto data = std::make_unique<struct crypt_data>();
    memset(data.get(), 0, sizeof(struct crypt_data));
    errno = 0;
    // The stored value serves as the setting: crypt_r reads the method and salt from it and
    // ignores the hash behind them, so the right password reproduces the stored text exactly.
    const char *hashed = crypt_r(password, stored, data.get());
    // Failure shows either as null or as a token that starts with an asterisk, depending on the
    // library. Neither may reach the comparison below.
    if (hashed == nullptr || hashed[0] == '*') {
        // Neither the password nor the stored hash belongs in a log line.
        CLOG(c, XLOG_INFO, "%s: %s key `***' salt `%s' failed with errno %d\n", "accessuser_checkpassword",
             connector_name_or_empty(c), crypt_setting(stored).c_str(), errno);
        return 0;
    }
    return accessuser_secret_equal(hashed, strlen(hashed), stored, strlen(stored));
}

// 1 when the 16-byte digest, as 32 hexadecimal digits, is the text given
// (compared without regard to case, in constant time).
int hex_digest_equal(const unsigned char digest[16], const char *theirs) {
    static const char kHex[] = "0123456789abcdef";
    // Holds the digits without a terminating zero, so its size must be passed along. The byte 0xA7
    // becomes "a" and "7".
    char mine[32];
    for (int i = 0; i < 16; i++) {
        mine[2 * i] = kHex[digest[i] >> 4];
        mine[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    std::string lower(nonnull(theirs));
    for (char &ch : lower)
        if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    // The length is part of the comparison, so a text that is not exactly 32 characters long
    // fails, and so does null, which reads as an empty text here.
    return accessuser_secret_equal(mine, sizeof mine, lower.data(), lower.size());
}

int check_md5(const char *stored, const char *password) {
    MD5_CTX ctx;
    unsigned char digest[16];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(password), static_cast<unsigned>(strlen(password)));
    MD5Final(digest, &ctx);
    return hex_digest_equal(digest, stored);
}

int check_plain(const char *stored, const char *password) {
    return accessuser_secret_equal(stored, strlen(nonnull(stored)), password, strlen(password));
}

// Builds a user from the first row of the user query (au_from_row);
// further rows only feed the IP list.
accessuser_t *user_from_result(accessuserholder_t *auh, connectorchild_t *cc, dbresult_t *r, const char *name,
                               const char *password, bool ipcheck, int *outcome) {
    connector_t *c = auh->connector;
    int nf = r->nfields;
    dbrow_t row = dbresult_fetchrow(r);
    *outcome = AU_LOAD_NOT_FOUND;
    if (row == nullptr) return nullptr;
    const char *username = cell(row, nf, 1);
    // The database may compare names without regard to case or trailing blanks. Holder maps use
    // exact names, so a row for "Bob" must not answer a login as "bob".
    if (username == nullptr || strcmp(username, name) != 0) return nullptr;
    if (cell_int(row, nf, 16, 0) > 0) {
        CLOG(c, XLOG_DEBUG, "%s: %s user `%s' has expired\n", kFnDb, connector_name_or_empty(c), name);
        return nullptr;
    }
    // Created without a password; the column that was checked is stored further down. An unknown
    // or missing user group gives ordinary permissions.
    accessuser_t *au = accessuser_create(name, nullptr, perms_by_name(cell(row, nf, 4), AU_PERM_USER));
    if (au == nullptr) {
        *outcome = AU_LOAD_ERROR;
        return nullptr;
    }
    au->userid = cell_int(row, nf, 0, 0);
    // The query selects a comparison here, which is NULL only when the balance itself is NULL. Any
    // balance, even 0, therefore selects charging by balance, and its absence selects the credit
    // counters.
    if (cell(row, nf, 10) != nullptr) {
        au->flags |= AU_FLAG_CHARGE_BALANCE;
    } else {
        au->flags |= AU_FLAG_CREDITS;
        au->creditssend.i = cell_int(row, nf, 3, 0);
        au->creditssend.d = cell_int(row, nf, 8, 0);
    }
    const char *routing = cell(row, nf, 5);
    if (!empty(routing)) au->routelist = routelist_load_now(routing);
    set_text(au, au->clientconfig, cell(row, nf, 6));
    const char *charges = cell(row, nf, 9);
    if (!empty(charges)) au->charges = filterlist_findbyname(charges);
    const char *mode = cell(row, nf, 11);
    if (mode != nullptr && strcmp(mode, "RX") == 0) au->flags |= AU_FLAG_MODE_RX;
    set_text(au, au->cert_fp, cell(row, nf, 12));
    au->min_vp = cell_int(row, nf, 13, 0);
    au->max_vp = cell_int(row, nf, 14, 0);
    const char *delay = cell(row, nf, 15);
    if (delay != nullptr) tv_parse(&au->dlr_delay, delay);
    set_text(au, au->crypt_password, cell(row, nf, 17));
    apply_changeable(au, row, nf, 18);
    // Only the first row describes the user; the password columns are
    // taken from it before the cursor moves on for the IP list.
    dbrow_t first = row;
    if (ipcheck) {
        au->access = ipaccess_list_create();
        // The loop starts with the row already fetched: user and access entries come joined, so
        // the first row carries the first address too, and fetching before reading would lose it.
        for (; row != nullptr; row = dbresult_fetchrow(r)) add_access_row(au->access, row, nf, 29, c, name);
        au->access_loaded_at = xgetsecs2(kFnDb);
    }
    *outcome = AU_LOAD_FOUND;
    // A load without a password ends here, and the record keeps an empty one.
    // accessuser_checkdigest relies on this when it reports the form as "database".
    if (password == nullptr) return au;
    // The crypt column wins over md5password, which wins over password; the
    // record keeps the text of the column that was checked.
    const char *md5 = cell(first, nf, 7);
    // With a crypt value the stored text is empty, as accessuser_checkpassword then reads
    // crypt_password instead. The MD5 flag must be set before that call, because it decides how
    // the text is compared.
    const char *stored = empty(au->crypt_password) ? (!empty(md5) ? md5 : cell(first, nf, 2)) : "";
    oqa_free(au->password);
    au->password = xstrdup(nonnull(stored));
    if (empty(au->crypt_password) && !empty(md5)) au->flags |= AU_FLAG_MD5;
    // The record is returned even when the password is wrong, so that the login can count the
    // failure on it. Callers must look at the outcome and not just at the pointer.
    if (au->password == nullptr || !accessuser_checkpassword(cc, au, password)) *outcome = AU_LOAD_BAD_PASSWORD;
    return au;
}

// The SQL of the user query into sql, with the name as a quoted value.
void build_user_query(DBH *dbh, vbuf_t *sql, connector_t *c, const char *name, bool ipcheck) {
    // user_from_result reads the columns by number: userid is 0, expired 16, crypt_password 17,
    // the changeable ones run from 18 to 28 and the address columns from 29. Any insertion shifts
    // what follows.
    vbuf_append(sql, "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup");
    vbuf_append(sql, ", u.routing, u.clientconfig");
    vbuf_append(sql, " , u.md5password, u.creditssenddec");
    vbuf_append(sql, ", u.charges, u.charge_balance>0, u.mode");
    vbuf_append(sql, ", u.cert_fingerprint");
    vbuf_append(sql, ", u.min_vp");
    vbuf_append(sql, ", u.max_vp");
    vbuf_append(sql, ", u.dlr_delay");
    append_expired(sql);
    vbuf_append(sql, globalprofile_schema >= 42 ? ", u.crypt_password" : ", NULL");
    append_changeable(sql);
    if (ipcheck) vbuf_append(sql, ", ua.ipaddress, ua.ipwidth, ua.ipstr");
    vbuf_append(sql, " FROM ");
    db_appendtablename(sql, "zavuser");
    vbuf_append(sql, " u");
    if (ipcheck) {
        vbuf_append(sql, ", ");
        db_appendtablename(sql, "zavuseraccess");
        vbuf_append(sql, " ua");
    }
    vbuf_append(sql, " WHERE u.username=");
    db_appendstring(dbh, sql, name);
    if (ipcheck) {
        // This is an inner join: a user without an access entry for this connector or for "*"
        // yields no row at all and is reported as not found. With several entries the user columns
        // repeat in every row.
        vbuf_append(sql, " AND u.userid=ua.userid ");
        vbuf_append(sql, " AND ( ua.connector=");
        db_appendstring(dbh, sql, connector_name_or_empty(c));
        vbuf_append(sql, " OR ua.connector='*' )");
    }
}

dbresult_t *run_query(dbprofile_t *profile, const std::function<void(DBH *, vbuf_t *)> &build) {
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return nullptr;
    // The statement is built after a handle has been fetched because quoting a value with
    // db_appendstring needs that handle.
    vbuf_owner sql;
    build(dbh, &sql);
    dbresult_t *r = dbh_fetch_sql(dbh, vbuf_tostring(&sql), CHARCODE_LATIN1);
    // The handle goes back before the result is read. The caller owns the result and frees it with
    // dbresult_free; null means that no handle or no answer was to be had.
    dbh_release(dbh);
    return r;
}

bool is_db(const accessuserholder_t *h) { return h != nullptr && h->source == AU_SOURCE_DB; }

accessuserholder_t *holder_for(connectorchild_t *cc, accessuser_t *au) {
    // A record's own holder comes first. One that was just loaded and not yet entered has none,
    // and then the holder of the child's connector applies.
    return au != nullptr && au->holder != nullptr ? au->holder : holder_of(cc);
}

// A password or digest that does not match the user's (level 5).
void log_incorrect(connectorchild_t *cc, const accessuser_t *au, const char *what) {
    connector_t *c = connector_of(cc);
    // Names the user and the form of the password that was checked, but not the password offered.
    CLOG(c, XLOG_DEBUG, "%s: %s User %s incorrect %s\n", "accessuser_login2", cc_nameno(cc, connector_name_or_empty(c)),
         au->user, what);
}

void local_time(vbuf_t *v, time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    vbuf_appendtm(v, &tm, ' ');
}

}  // namespace

extern "C" {

// ---- records ----------------------------------------------------------------------------

accessuser_t *accessuser_create(const char *name, const char *password, int perms) {
    // Zeroed memory matters: fields not set below read as unset, and accessuser_free can take
    // apart a record that was only half built.
    auto *au = static_cast<accessuser_t *>(oqa_calloc(1, sizeof(accessuser_t)));
    if (au == nullptr) return nullptr;
    au->lock = mutex_create_spinlock2("accessuser");
    au->user = xstrdup(nonnull(name));
    au->perms = perms;
    // Minus one marks that no delay was configured, since 0 is a valid delay;
    // accessuser_dlr_session tests for it.
    au->dlr_delay.tv_sec = -1;
    const char *pw = nonnull(password);
    // "MD5:" works too. The prefix is cut off and remembered as a flag, so the stored text is the
    // bare hexadecimal digest.
    if (strncasecmp(pw, "md5:", 4) == 0) {
        pw += 4;
        au->flags |= AU_FLAG_MD5;
    }
    au->password = xstrdup(pw);
    if (au->lock == nullptr || au->user == nullptr || au->password == nullptr) {
        accessuser_free(au);
        return nullptr;
    }
    return au;
}

void accessuser_free(accessuser_t *au) {
    if (au == nullptr) return;
    // Frees what the record owns. The route list, charges and SAT pool are not released here, as
    // the record only refers to them. The caller must have taken the record out of the holder's
    // map and let go of its lock.
    for (char *s : {au->user, au->password, au->clientconfig, au->route, au->routedlr, au->routesat,
                    au->forcesourceaddr, au->cert_fp, au->crypt_password})
        oqa_free(s);
    pbuf_free(au->access);
    pbuf_free(au->valid_source_addresses);
    pbuf_free(au->retired_texts);
    pbuf_free(au->retired_lists);
    throttle_destroy(au->throttle);
    mutex_destroy(au->lock);
    oqa_free(au);
}

// ---- holders ------------------------------------------------------------------------------

void accessuserholder_clear(connector_t *c) {
    accessuserholder_t *h = holder_get(c);
    if (h == nullptr) return;
    Hold l(h->lock);
    // Must come before the source changes to none: afterwards no name or address finds a user,
    // while sessions already open keep their retired records.
    retire_all(h);
    oqa_free(h->dbname);
    h->dbname = nullptr;
    h->dbprofile = nullptr;
    oqa_free(h->filename);
    h->filename = nullptr;
    h->source = AU_SOURCE_NONE;
}

void accessuserholder_free(accessuserholder_t *auh) {
    if (auh == nullptr) return;
    // Frees the records without looking at their session counts, so no child may still be bound to
    // one of them.
    for (auto &[name, au] : auh->accessusers->m) accessuser_free(au);
    for (int i = 0; i < pbuf_size(auh->deadusers); i++)
        accessuser_free(static_cast<accessuser_t *>(pbuf_getat(auh->deadusers, i)));
    delete auh->accessusers;
    delete auh->authip;
    pbuf_free(auh->deadusers);
    oqa_free(auh->dbname);
    oqa_free(auh->filename);
    mutex_destroy(auh->lock);
    oqa_free(auh);
}

accessuser_t *accessuserholder_find(accessuserholder_t *auh, const char *name) {
    // Takes no lock: the caller holds the holder lock and must keep it until it has counted a
    // session, or a reload could free the record found.
    if (auh == nullptr || name == nullptr) return nullptr;
    auto it = auh->accessusers->m.find(name);
    return it != auh->accessusers->m.end() ? it->second : nullptr;
}

void accessuserholder_enter(accessuserholder_t *auh, accessuser_t *au) {
    if (auh == nullptr || au == nullptr) return;
    // The temporary flag lets accessuser_release free the record with its last session, so the
    // next use reads the database again. Records from a users file do not get it and stay at zero
    // sessions.
    au->flags |= AU_FLAG_TEMPORARY;
    au->holder = auh;
    auh->accessusers->m[au->user] = au;
}

accessuser_t *accessuserholder_authip(accessuserholder_t *auh, const char *ip, int port) {
    if (auh == nullptr || empty(ip)) return nullptr;
    Hold l(auh->lock);
    // An entry for the exact port beats one for any port, which is stored under port 0. An
    // ambiguous exact entry is null and ends the search there, without trying port 0.
    for (int p : {port, 0}) {
        std::string key(ip);
        key.push_back(static_cast<char>((p >> 8) & 0xFF));
        key.push_back(static_cast<char>(p & 0xFF));
        auto it = auh->authip->m.find(key);
        if (it != auh->authip->m.end()) return it->second;
    }
    return nullptr;
}

int accessuser_load(connector_t *c, const char *filename) {
    accessuserholder_t *h = holder_get(c);
    if (h == nullptr) return -1;
    // No file name means a connector without users: any earlier ones are retired and the load
    // counts as a success.
    if (empty(filename)) {
        accessuserholder_clear(c);
        CLOG(c, XLOG_DEBUG, "%s: %s No file\n", kFnLoad, connector_name_or_empty(c));
        return 0;
    }
    auto ctx = std::make_unique<LoadCtx>();
    ctx->c = c;
    matcher_init(&ctx->hostport, REGEXP_MATCHER_HOST_PORT);
    config_reader_t reader;
    // A rejected line is reported by its first word only: the second is a
    // password.
    config_reader_init(&reader, load_line, CONFIG_READER_SECRET_FIELDS);
    // Reading and parsing happen before the holder lock is taken, so logins on this connector go
    // on with the old users until the swap.
    int rc = config_reader_read(&reader, filename, ctx.get());
    matcher_destroy(&ctx->hostport);
    {
        Hold l(h->lock);
        // The old users must be retired before the swap, which then finds the holder's maps empty
        // and leaves nothing in the loading context. In the other order the new users would be
        // retired.
        retire_all(h);
        oqa_free(h->dbname);
        h->dbname = nullptr;
        h->dbprofile = nullptr;
        oqa_free(h->filename);
        h->filename = xstrdup(filename);
        h->source = AU_SOURCE_FILE;
        // The holder is set before the lock is released, as accessuser_release decides by it
        // whether a record can be freed or just counted down.
        for (auto &[name, au] : ctx->users.m) au->holder = h;
        h->accessusers->m.swap(ctx->users.m);
        h->authip->m.swap(ctx->authip.m);
    }
    CLOG(c, XLOG_DEBUG, "%s: %s %zu users from %s, rc %d\n", kFnLoad, connector_name_or_empty(c), h->accessusers->m.size(), filename,
         rc);
    // A failure is reported although the users that were read are already in place.
    return rc == 0 ? 0 : -1;
}

void connector_set_userdb(connector_t *c, const char *profile_name) {
    // Creates the holder when there is none and retires the users of the previous source. It takes
    // the holder lock itself, so it has to finish before the lock is taken below.
    accessuserholder_clear(c);
    accessuserholder_t *h = c != nullptr ? c->auh : nullptr;
    if (h == nullptr) return;
    Hold l(h->lock);
    h->dbname = profile_name != nullptr ? xstrdup(profile_name) : nullptr;
    // An unknown profile gives null, and the source is still the database: each later load then
    // logs the missing name and fails instead of letting users in.
    h->dbprofile = db_findprofile(profile_name);
    h->source = AU_SOURCE_DB;
}

// ---- look-up by name ---------------------------------------------------------------------

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name) {
    accessuserholder_t *h = holder_of(cc);
    if (h == nullptr || empty(name)) return nullptr;
    std::string remoteip;
    {
        // The address is copied under the child's lock, which is released before the holder lock
        // is taken, so the database query below does not keep the child locked.
        Hold u(cc->userlock);
        remoteip = nonnull(cc->remoteip);
    }
    // Held through the database query, so two threads asking for the same name do not load it
    // twice: the second finds the record that the first entered.
    Hold l(h->lock);
    accessuser_t *au = nullptr;
    auto it = h->accessusers->m.find(name);
    if (it != h->accessusers->m.end()) {
        au = it->second;
    } else if (is_db(h)) {
        int outcome = 0;
        au = accessuser_dbload(h, cc, name, nullptr, remoteip.empty() ? nullptr : remoteip.c_str(), &outcome);
        // Entering a null record does nothing, so a failed load falls through to a null result.
        accessuserholder_enter(h, au);
    }
    // Counted before the holder lock is released, so no reload can free the record in between. The
    // caller gives it back with accessuser_release.
    if (au != nullptr) accessuser_addsession(au);
    return au;
}

int accessuser_getau_info(connectorchild_t *cc, const char *name, accessuser_info_t *info) {
    accessuserholder_t *h = holder_of(cc);
    if (h == nullptr || empty(name) || info == nullptr) return -1;
    // The output is cleared first because a name that no account has still gives 0: callers tell
    // it by the empty name. Minus one is for a missing holder, name or output.
    info->userid = 0;
    info->flags = 0;
    info->charges = nullptr;
    vbuf_init(&info->name);
    Hold l(h->lock);
    auto it = h->accessusers->m.find(name);
    if (it != h->accessusers->m.end()) {
        accessuser_t *au = it->second;
        Hold u(au->lock);
        info->userid = au->userid;
        info->flags = au->flags;
        info->charges = au->charges;
        vbuf_append(&info->name, au->user);
        return 0;
    }
    if (!is_db(h)) return 0;
    // Loads a private copy without password or address check and without entering it, so no
    // session is counted and it is freed right away. The charges pointer stays usable, as
    // accessuser_free does not release what it points to.
    accessuser_t *au = accessuser_dbload(h, cc, name, nullptr, nullptr, nullptr);
    if (au != nullptr) {
        info->userid = au->userid;
        info->flags = au->flags | AU_FLAG_TEMPORARY;
        info->charges = au->charges;
        vbuf_append(&info->name, au->user);
        accessuser_free(au);
    }
    return 0;
}

void accessuser_release(connectorchild_t *cc, accessuser_t *au) {
    if (au == nullptr) return;
    accessuserholder_t *h = holder_for(cc, au);
    // A record without a holder is in no map and on no dead list, so it is only counted down and
    // not freed here.
    if (h == nullptr || au->holder == nullptr) {
        Hold u(au->lock);
        if (au->sessions > 0) au->sessions--;
        return;
    }
    // The holder lock is held across count and removal. Otherwise a login could find the record in
    // the map just after its last session ended and go on with freed memory.
    Hold l(h->lock);
    bool last;
    {
        Hold u(au->lock);
        if (au->sessions > 0) au->sessions--;
        // Noted inside the inner scope, because the user's lock must be released before
        // accessuser_free destroys it.
        last = au->sessions == 0;
    }
    if (!last) return;
    // The map no longer knows a retired record, so it comes off the dead list instead. The flag is
    // set by retire_all under the same holder lock.
    if (au->retired_flag) {
        remove_dead(h, au);
        accessuser_free(au);
    } else if ((au->flags & AU_FLAG_TEMPORARY) != 0) {
        auto it = h->accessusers->m.find(au->user);
        // A later login may have entered another record under this name, for instance when the
        // account was recreated with a new userid. Then the map entry belongs to that record and
        // must stay.
        if (it != h->accessusers->m.end() && it->second == au) h->accessusers->m.erase(it);
        accessuser_free(au);
    }
}

void accessuser_addsession(accessuser_t *au) {
    if (au == nullptr) return;
    Hold u(au->lock);
    // Counts without testing maxsessions; the login checks that limit beforehand.
    au->sessions++;
}

void accessuser_verify(accessuserholder_t *auh) {
    if (auh == nullptr) return;
    Hold l(auh->lock);
    for (auto &[name, au] : auh->accessusers->m) {
        // Needs the connectors to exist already, as it looks up the route names. It only logs: a
        // user with an undefined route is kept.
        const char *routes[3] = {au->route, au->routedlr, au->routesat};
        const char *kinds[3] = {"", " DLR", " SAT replies"};
        for (int i = 0; i < 3; i++)
            if (!empty(routes[i]) && connector_getbyname(routes[i]) == nullptr)
                xlog(XLOG_WARNING, "%s: Route%s to undefined connector %s for user %s\n", "accessuser_verify",
                     kinds[i], routes[i], au->user);
    }
}

// ---- the database ------------------------------------------------------------------------

accessuser_t *accessuser_dbload(accessuserholder_t *auh, connectorchild_t *cc, const char *name,
                                const char *password, const char *remoteip, int *outcome) {
    int dummy;
    if (outcome == nullptr) outcome = &dummy;
    *outcome = AU_LOAD_ERROR;
    if (auh == nullptr || empty(name)) return nullptr;
    connector_t *c = auh->connector;
    if (auh->dbprofile == nullptr) {
        CLOG(c, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", kFnDb, connector_name_or_empty(c), nonnull(auh->dbname));
        return nullptr;
    }
    // Without an address, or from a permitted local one, the access table is left out of the
    // query. The record then has no list of its own, and accessuser_reload_access fetches it when
    // validation needs it.
    bool ipcheck = remoteip != nullptr && !ipaccess_is_permitted_localhost(remoteip);
    dbresult_t *r =
        run_query(auh->dbprofile, [&](DBH *dbh, vbuf_t *sql) { build_user_query(dbh, sql, c, name, ipcheck); });
    // The outcome still says error here, which login code keeps apart from a name that was not
    // found.
    if (r == nullptr) return nullptr;
    // The returned record belongs to the caller, who either enters it in the holder or frees it.
    accessuser_t *au = user_from_result(auh, cc, r, name, password, ipcheck, outcome);
    dbresult_free(r);
    return au;
}

void accessuser_refresh_from(accessuser_t *au, accessuser_t *fresh) {
    if (au == nullptr || fresh == nullptr || au == fresh) return;
    Hold u(au->lock);
    au->satpool_create = fresh->satpool_create;
    set_text(au, au->route, fresh->route);
    set_text(au, au->routedlr, fresh->routedlr);
    set_text(au, au->routesat, fresh->routesat);
    set_text(au, au->forcesourceaddr, fresh->forcesourceaddr);
    // No throttle on the fresh record means that its throughput column was NULL, and the present
    // limits then stay. Equal numbers leave the throttle alone.
    if (fresh->throttle != nullptr &&
        (fresh->throughput_in != au->throughput_in || fresh->throughput_out != au->throughput_out))
        set_throughput(au, fresh->throughput_in, fresh->throughput_out);
    au->maxsessions = fresh->maxsessions;
    au->idletimeout = fresh->idletimeout;
    au->lockeduntil = fresh->lockeduntil;
    au->failedlogins = fresh->failedlogins;
    if (pbuf_size(fresh->valid_source_addresses) > 0 &&
        !same_list(fresh->valid_source_addresses, au->valid_source_addresses)) {
        set_sources(au, fresh->valid_source_addresses);
        // The list has changed owner. Clearing the pointer keeps accessuser_free from freeing it
        // when the caller disposes of the fresh record.
        fresh->valid_source_addresses = nullptr;
    }
    if (fresh->access != nullptr) {
        // The address list is freed at once, unlike the source list, because validation reads it
        // while holding the user's lock. A fresh record loaded without address check brings none
        // and leaves the present list.
        pbuf_free(au->access);
        au->access = fresh->access;
        au->access_loaded_at = fresh->access_loaded_at;
        fresh->access = nullptr;
    }
}

int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *expression) {
    accessuserholder_t *h = holder_for(cc, au);
    // Users from a file have no row to read again, so this counts as a success.
    if (au == nullptr || !is_db(h)) return 0;
    connector_t *c = h->connector;
    if (h->dbprofile == nullptr) {
        CLOG(c, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", "accessuser_reload", connector_name_or_empty(c), nonnull(h->dbname));
        return 10;
    }
    dbresult_t *r = run_query(h->dbprofile, [&](DBH *, vbuf_t *sql) {
        vbuf_append(sql, "SELECT ");
        // The expression is SQL evaluated on the user's row, where u names the table; without one
        // a constant 1 fills the column so that the positions stay fixed. Column 0 is the
        // expression, 1 the expiry and 2 onwards the changeable columns.
        vbuf_append(sql, empty(expression) ? "1" : expression);
        append_expired(sql);
        append_changeable(sql);
        vbuf_append(sql, " FROM ");
        db_appendtablename(sql, "zavuser");
        vbuf_append(sql, " u WHERE u.userid=");
        vbuf_appendint(sql, au->userid);
    });
    if (r == nullptr) return 10;
    int nf = r->nfields;
    dbrow_t row = dbresult_fetchrow(r);
    // A deleted or expired account is refused with 10, access denied, before any field of the
    // record is changed.
    if (row == nullptr || cell_int(row, nf, 1, 0) > 0) {
        dbresult_free(r);
        return 10;
    }
    // Writes to the record without locking it: the caller holds the user's lock, as the validation
    // in access.cc does.
    apply_changeable(au, row, nf, 2);
    CLOG(c, XLOG_DEBUG, "%s: %s fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s\n",
         "accessuser_reload", connector_name_or_empty(c), au->failedlogins, au->idletimeout, au->maxsessions, au->throughput_in,
         nonnull(cell(row, nf, 10)));
    int rc = 0;
    if (!empty(expression)) {
        const char *value = cell(row, nf, 0);
        // An expression such as "u.creditssend>0" gives 1 and passes, or 0 and is refused with 16,
        // no credit. NULL is refused too, as atoi cannot read it.
        if (value == nullptr || atoi(value) == 0) {
            vbuf_owner text;
            vbuf_append(&text, "query `");
            vbuf_append(&text, expression);
            vbuf_append(&text, "' returns `");
            vbuf_append(&text, value != nullptr ? value : "NULL");
            vbuf_append(&text, "' instead of `1' on connector ");
            vbuf_append(&text, connector_name_or_empty(c));
            vbuf_append(&text, " for user ");
            vbuf_append(&text, au->user);
            vbuf_append(&text, ", so the message is rejected");
            periodic_entry(cc, XLOG_FATAL, &text);
            vbuf_freeptr(&text);
            rc = 16;
        }
    }
    dbresult_free(r);
    return rc;
}

void accessuser_reload_access(connectorchild_t *cc, accessuser_t *au) {
    accessuserholder_t *h = holder_for(cc, au);
    if (au == nullptr || au->userid == 0 || !is_db(h) || h->dbprofile == nullptr) return;
    time_t now = xgetsecs2("accessuser_reload_access");
    // One query per second and user is enough. This also skips the query when the login has just
    // loaded the list together with the user.
    if (au->access != nullptr && au->access_loaded_at == now) return;
    connector_t *c = h->connector;
    dbresult_t *r = run_query(h->dbprofile, [&](DBH *dbh, vbuf_t *sql) {
        vbuf_append(sql, "SELECT ipaddress, ipwidth, ipstr FROM ");
        db_appendtablename(sql, "zavuseraccess");
        vbuf_append(sql, " WHERE userid=");
        vbuf_appendint(sql, au->userid);
        vbuf_append(sql, " AND ( connector=");
        db_appendstring(dbh, sql, connector_name_or_empty(c));
        vbuf_append(sql, " OR connector='*' )");
    });
    // When the query fails, the present list stays in force.
    if (r == nullptr) return;
    pbuf_t *list = ipaccess_list_create();
    if (list != nullptr) {
        for (dbrow_t row = dbresult_fetchrow(r); row != nullptr; row = dbresult_fetchrow(r))
            add_access_row(list, row, r->nfields, 0, c, au->user);
        // The new list is complete before it replaces the old one. The caller holds the user's
        // lock, so nobody under that lock sees the list missing.
        pbuf_free(au->access);
        au->access = list;
        au->access_loaded_at = now;
    }
    dbresult_free(r);
}

void accessuser_record_attempt(connectorchild_t *cc, accessuser_t *au, int success, const char *remoteip) {
    accessuserholder_t *h = holder_for(cc, au);
    // Users from a file have no row to update; their count and lock live in memory alone.
    if (au == nullptr || !is_db(h) || au->userid == 0) return;
    if (h->dbprofile == nullptr) {
        CLOG(h->connector, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", "access_validate2",
             connector_name_or_empty(h->connector), nonnull(h->dbname));
        return;
    }
    DBH *dbh = dbh_fetch(h->dbprofile);
    if (dbh == nullptr) return;
    vbuf_owner sql;
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zavuser");
    vbuf_append(&sql, success ? " SET lastlogin='" : " SET lastfailedlogin='");
    local_time(&sql, xgetsecs2("accessuser_record_attempt"));
    vbuf_append(&sql, "', lastipstr=");
    db_appendstring(dbh, &sql, nonnull(remoteip));
    vbuf_append(&sql, ", failedlogins=");
    // Written as it stands now, so callers must adjust count and lock first: a success sets the
    // count to 0 before this call, a failure adds one. The next login reads both back from the
    // row.
    vbuf_appendint(&sql, au->failedlogins);
    // With no lock set the column is left out, so the row keeps what it had. Times are written in
    // the server's local time.
    if (au->lockeduntil != 0) {
        vbuf_append(&sql, ", lockeduntil='");
        local_time(&sql, au->lockeduntil);
        vbuf_append(&sql, "'");
    }
    vbuf_append(&sql, " WHERE userid=");
    vbuf_appendint(&sql, au->userid);
    dbh_run_sql(dbh, vbuf_tostring(&sql));
    dbh_release(dbh);
}

// ---- passwords -----------------------------------------------------------------------------

int accessuser_secret_equal(const void *a, size_t alen, const void *b, size_t blen) {
    g_compares.fetch_add(1, std::memory_order_relaxed);
    // A missing secret matches nothing, not even another missing one.
    if (a == nullptr || b == nullptr) return 0;
    if (alen != blen) {
        // The same work as a compare of the stored length, so that only the
        // length, never the content, shows in the time taken.
        (void)CRYPTO_memcmp(a, a, alen);
        return 0;
    }
    return CRYPTO_memcmp(a, b, alen) == 0 ? 1 : 0;
}

long accessuser_secret_compare_count(void) { return g_compares.load(std::memory_order_relaxed); }

int accessuser_checkpassword(connectorchild_t *cc, accessuser_t *au, const char *password) {
    if (au == nullptr || password == nullptr) return 0;
    const char *what;
    int ok;
    // The strongest form present decides alone: a crypt value is not followed by a try of the
    // other fields when it fails. The MD5 flag comes from the "md5:" prefix or from the database
    // column.
    if (!empty(au->crypt_password)) {
        what = "crypt_password";
        ok = check_crypt(cc, au, au->crypt_password, password);
    } else if ((au->flags & AU_FLAG_MD5) != 0) {
        what = "md5password";
        ok = check_md5(au->password, password);
    } else {
        what = "password";
        ok = check_plain(au->password, password);
    }
    if (!ok) log_incorrect(cc, au, what);
    return ok;
}

int accessuser_digest_equal(const char *challenge, const char *digest, const char *key) {
    if (challenge == nullptr || digest == nullptr || key == nullptr) return 0;
    unsigned char mac[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(challenge), static_cast<int>(strlen(challenge)),
             reinterpret_cast<const unsigned char *>(key), static_cast<int>(strlen(key)), mac);
    // The digest is compared as 32 hexadecimal digits in either case. The key goes into the HMAC
    // as it is, without its terminating zero.
    return hex_digest_equal(mac, digest);
}

int accessuser_checkdigest(connectorchild_t *cc, accessuser_t *au, const char *challenge, const char *digest,
                           const char *secret) {
    if (au == nullptr) return 0;
    // With a connector secret the form of the user's own password does not matter, so the checks
    // below are skipped.
    const char *key = secret;
    if (key == nullptr) {
        // Only a password kept in the clear can key the digest; a database
        // record holds none at all (the query checks it and keeps none).
        const char *form = !empty(au->crypt_password)      ? "crypt"
                           : (au->flags & AU_FLAG_MD5) != 0 ? "md5"
                           : is_db(holder_for(cc, au))      ? "database"
                                                            : nullptr;
        if (form != nullptr) {
            // Whatever the client knows cannot answer: the operator must
            // learn why this user cannot log in this way.
            connector_t *c = connector_of(cc);
            CLOG(c, XLOG_WARNING, "%s: %s user `%s' keeps its password as %s: CRAM-MD5 needs it in the clear\n",
                 "accessuser_login2", cc_nameno(cc, connector_name_or_empty(c)), au->user, form);
            // Kept apart from 0, a wrong digest: the login refuses the user but does not count a
            // failed attempt.
            return -1;
        }
        key = nonnull(au->password);
    }
    const int ok = accessuser_digest_equal(challenge, digest, key);
    if (!ok) log_incorrect(cc, au, "password");
    return ok;
}

// ---- what other modules read ----------------------------------------------------------------

int accessuser_getname(accessuser_t *au, vbuf_t *name) {
    // The result is the session count; the name is appended to the buffer when one is given.
    if (au == nullptr) return 0;
    Hold u(au->lock);
    if (name != nullptr) vbuf_append(name, au->user);
    return au->sessions;
}

int accessuser_idletimeout(accessuser_t *au) {
    if (au == nullptr) return 0;
    Hold u(au->lock);
    return au->idletimeout;
}

int accessuser_isrx(accessuser_t *au) { return au != nullptr && (au->flags & AU_FLAG_MODE_RX) != 0 ? 1 : 0; }

const char *accessuser_forcesourceaddr(accessuser_t *au) {
    if (au == nullptr) return nullptr;
    Hold u(au->lock);
    // The pointer outlives the lock: set_text retires a replaced text instead of freeing it. It is
    // valid as long as the record is, so the caller needs a session on the user.
    return au->forcesourceaddr;
}

const pbuf_t *accessuser_valid_sources(accessuser_t *au) {
    if (au == nullptr) return nullptr;
    Hold u(au->lock);
    // As with the forced source address, a replaced list stays with the record, so the caller may
    // read this one while it holds a session.
    return au->valid_source_addresses;
}

void accessuser_vp_limits(accessuser_t *au, int *min_vp, int *max_vp) {
    // Without a user the outputs keep the caller's values.
    if (au == nullptr) return;
    Hold u(au->lock);
    if (min_vp != nullptr) *min_vp = au->min_vp;
    if (max_vp != nullptr) *max_vp = au->max_vp;
}

int accessuser_getroute(accessuser_t *au, int which, vbuf_t *out) {
    // 0 selects the message route, 1 the report route and 2 the SAT reply route. An unset route
    // gives minus one just as a bad selector does.
    if (au == nullptr || which < 0 || which > 2) return -1;
    Hold u(au->lock);
    const char *r = which == 0 ? au->route : which == 1 ? au->routedlr : au->routesat;
    if (empty(r)) return -1;
    if (out != nullptr) vbuf_append(out, r);
    return 0;
}

satpool_t *accessuser_satpool(connectorchild_t *cc) {
    if (cc == nullptr) return nullptr;
    // The child's lock comes first and keeps cc->au from being rebound while the user's lock is
    // taken.
    Hold c(cc->userlock);
    if (cc->au == nullptr) return nullptr;
    Hold u(cc->au->lock);
    return cc->au->satpool_create;
}

void accessuser_routesat(connectorchild_t *cc, vbuf_t *route) {
    if (cc == nullptr || route == nullptr) return;
    Hold c(cc->userlock);
    if (cc->au == nullptr) return;
    Hold u(cc->au->lock);
    if (!empty(cc->au->routesat)) vbuf_append(route, cc->au->routesat);
}

void accessuser_routes(accessuser_t *au, vbuf_t *route, vbuf_t *routelist, vbuf_t *routesat) {
    if (au == nullptr) return;
    Hold u(au->lock);
    if (route != nullptr && !empty(au->route)) vbuf_append(route, au->route);
    if (routelist != nullptr && au->routelist != nullptr) {
        // Gives the file name of the route list, not its contents; a list without a name adds
        // nothing.
        if (const char *name = routelist_filename(au->routelist); name != nullptr) vbuf_append(routelist, name);
    }
    if (routesat != nullptr && !empty(au->routesat)) vbuf_append(routesat, au->routesat);
}

throttle_t *accessuser_throttle(accessuser_t *au, mutex_t **lock, vbuf_t *name) {
    if (au == nullptr) return nullptr;
    Hold u(au->lock);
    // The lock is handed out released. The caller takes it when using the throttle, since
    // set_throughput changes the throttle under the same lock.
    if (lock != nullptr) *lock = au->lock;
    if (name != nullptr) vbuf_append(name, au->user);
    return au->throttle;
}

int au_validate_source(accessuser_t *au, vbuf_t *source) {
    if (au == nullptr || source == nullptr) return 0;
    Hold u(au->lock);
    const pbuf_t *valid = au->valid_source_addresses;
    int n = pbuf_size(valid);
    // No list means that any source is allowed.
    if (n == 0) return 0;
    for (int i = 0; i < n; i++)
        if (vbuf_strcmp(source, static_cast<const char *>(pbuf_getat(valid, i))) == 0) return 0;
    // With the list "100|200" a source 300 becomes 100 and the result is 1; 200 is left as it is
    // and gives 0.
    vbuf_init(source);
    vbuf_append(source, static_cast<const char *>(pbuf_getat(valid, 0)));
    return 1;
}

// ---- installation ---------------------------------------------------------------------------

void accessuser_dlr_session(connectorchild_t *cc, dlr_session_t *out) {
    if (cc == nullptr || out == nullptr) return;
    // Child before user, as elsewhere. The address is filled in even when no user is bound; route
    // and delay need one.
    Hold c(cc->userlock);
    if (cc->remoteip != nullptr) vbuf_append(&out->remoteip, cc->remoteip);
    accessuser_t *au = cc->au;
    if (au == nullptr) return;
    Hold u(au->lock);
    if (!empty(au->routedlr)) vbuf_append(&out->routedlr, au->routedlr);
    // The delay is -1 when none is configured. has_delay lets an explicit delay of 0 be told from
    // that.
    if (au->dlr_delay.tv_sec >= 0) {
        out->has_delay = 1;
        out->delay = au->dlr_delay;
    }
}

void accessuser_install(void) {
    // The engine reaches user records through these hooks, so they must be in place before
    // connections are accepted.
    connectorqueue_hooks()->accessuser_isrx = accessuser_isrx;
    connector_user_hooks_t *h = connector_user_hooks();
    h->accessuser_release = accessuser_release;
    h->accessuser_getname = accessuser_getname;
    h->accessuserholder_free = accessuserholder_free;
    h->accessuser_idletimeout = accessuser_idletimeout;
    h->accessuser_verify = accessuser_verify;
    connectorconv_hooks_t *cv = connectorconv_hooks();
    cv->accessuser_forcesourceaddr = accessuser_forcesourceaddr;
    cv->accessuser_valid_sources = accessuser_valid_sources;
    cv->accessuser_vp_limits = accessuser_vp_limits;
    // The routing chain puts a bound user's routes on its messages and binds
    // a message's user when queues are re-routed.
    connectorroute_hooks_t *r = connectorroute_hooks();
    r->accessuser_routes = accessuser_routes;
    r->accessuser_getau = accessuser_getau;
    throttle_set_user_hook(accessuser_throttle);
    // The current hooks are copied, changed and set again, so those installed by others stay.
    sat_hooks_t sh = *sat_get_hooks();
    sh.user_pool = accessuser_satpool;
    sh.user_routesat = accessuser_routesat;
    sat_set_hooks(&sh);
    // A report's record takes the submitting user's report route and delay.
    dlr_engine_t de;
    // Same pattern: the session hook alone is replaced in the report engine.
    dlr_get_engine(&de);
    de.session = accessuser_dlr_session;
    dlr_set_engine(&de);
}

}  // extern "C"
