/*
 * Answers administrative requests by appending a document to the request's statustext.
 * http_exec_admin, which httpadmin_install places in the HTTP server's handler table, checks the
 * login, sets a provisional 200 and a content type, and dispatches on the first path element; the
 * chosen handler then replaces the status if it refuses. Permissions beyond the login are checked
 * inside the handlers. Lists and the configuration dump are written by loops or engine callbacks
 * that end each element with a comma, and chop_comma removes the last one before the closing
 * bracket, so it must run before anything else is appended.
 */
#include "web/httpadmin.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectoradmin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorserver.h"
#include "engine/qehold.h"
#include "engine/qstats.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/sat.h"
#include "web/httpsend.h"
#include "web/httpserver.h"

namespace {

// Filled through the pointer httpadmin_hooks returns. The reload path calls zavd_refresh directly,
// so it has to be set before requests are served.
httpadmin_hooks_t g_hooks;

// Lets a null C string pass as empty, because std::string, std::string_view and strcmp need a real
// pointer.
const char *nn(const char *s) { return s != nullptr ? s : ""; }

// Writes only the escaped content; the callers write the quotes around it.
void json_text(vbuf_t *v, std::string_view s) { vbuf_append_json(v, s.data(), static_cast<int>(s.size())); }

// "YYYY-MM-DD hh:mm:ss" in local time.
void append_localtime(vbuf_t *v, time_t t) {
    // localtime_r fills this caller-owned struct, so sessions on different threads do not share
    // the static buffer of localtime.
    struct tm tm {};
    localtime_r(&t, &tm);
    vbuf_appendtm(v, &tm, ' ');
}

// Looks at the last byte only. A list "[ {}," becomes "[ {}", while an empty list still ends in
// "[" and stays as it is, so callers need not know whether an element was written.
void chop_comma(vbuf_t *v) {
    const int n = vbuf_length(v);
    if (n > 0 && vbuf_tostring(v)[n - 1] == ',') vbuf_truncateat(v, vbuf_tostring(v) + n - 1);
}

// The name is copied into a std::string because the buffer it was fetched into is released before
// the return.
std::string user_of(connectorchild_t *cc) {
    vbuf_t name;
    vbuf_init0(&name);
    connector_get_username(cc, &name);
    std::string out = nn(vbuf_tostring(&name));
    vbuf_freeptr(&name);
    return out;
}

// ---- config ----------------------------------------------------------------------------

const char *const kLevels[7] = {"FATAL", "CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};
// Indexed by the section kind. Kind 0 is the general part, which the text form writes without a
// header, so its entry is empty.
const char *const kKindsText[8] = {"", "CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE"};
// Keeps the order of kKindsText: a new section kind needs an entry at the same index in both
// tables.
const char *const kKindsJson[8] = {"general",  "connectors", "connectorgroups", "databases",
                                   "domains", "plugins",    "satpools",        "services"};

// The value as the dump shows it (without the "=").
std::string value_text(const conf_value_t *value, conf_type_t type, const char *key) {
    vbuf_t v;
    vbuf_init0(&v);
    // Stays empty for a value without a string form; the boolean, charcode, log level and default
    // cases read long_value instead.
    std::string text = value->string_value != nullptr ? nn(vbuf_tostring(value->string_value)) : "";
    switch (type) {
    case CONF_TYPE_ADDRESS:
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_FLOAT:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
        // A float keeps the spelling it was configured with; only one without a string is
        // formatted, and %g then turns 0.50 into "0.5".
        if (type == CONF_TYPE_FLOAT && value->string_value == nullptr) {
            char buf[64];
            snprintf(buf, sizeof buf, "%g", value->float_value);
            text = buf;
        }
        http_admin_append_without_userinfo(&v, text.c_str());
        break;
    case CONF_TYPE_BOOLEAN: vbuf_append(&v, value->long_value != 0 ? "1" : "0"); break;
    case CONF_TYPE_CHARCODE: vbuf_append(&v, charset_name(static_cast<int>(value->long_value))); break;
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_FILE_NAME: {
        // Names below zavdir are shown relative to it: with "/opt/zav" as base, "/opt/zav/etc/a"
        // becomes "etc/a". The slash test below makes this work whether or not the base ends in a
        // slash. An empty base leaves the name whole.
        std::string base = nn(zavdir);
        if (!base.empty() && text.compare(0, base.size(), base) == 0) {
            text.erase(0, base.size());
            if (!text.empty() && text[0] == '/') text.erase(0, 1);
        }
        vbuf_append(&v, text.c_str());
        break;
    }
    case CONF_TYPE_LOGLEVEL:
        // The range test keeps the index inside kLevels: 3 gives "WARNING", while -1 or 7 gives an
        // empty text.
        vbuf_append(&v, value->long_value >= 0 && value->long_value < 7 ? kLevels[value->long_value] : "");
        break;
    default: vbuf_appendint(&v, value->long_value); break;
    }
    std::string out = nn(vbuf_tostring(&v));
    vbuf_freeptr(&v);
    (void)key;
    return out;
}

// Travels through two levels of callbacks: dump_section receives it as t->arg and passes it on to
// dump_value as info->arg.
struct ConfigDump {
    http_exec_admin_config_t state;
    // Points to the statustext of the request and is not owned here.
    vbuf_t *out;
    int kind = 0;
};

// Writes one key. The order of the tests matters: values from the environment are dealt with
// first, then secret keys are replaced, and only what remains is turned into text by value_text.
void dump_value(conf_value_t *value, conf_value_info_t *info) {
    auto *d = static_cast<ConfigDump *>(info->arg);
    if (info->entry == nullptr || value == nullptr) return;
    const char *key = nn(vbuf_tostring(&info->entry->name));
    const int wanted = d->state.wanted_response_type;
    vbuf_t *v = d->out;
    // Both environment branches return before the value is read, so only the key can reach the
    // reply.
    if ((value->flags & CONF_VALUE_FROM_ENV) != 0 && wanted == HTTP_CONTENTTYPE_JSON) {
        // A comment line would make the document unreadable as JSON.
        vbuf_append(v, "\n   \"");
        json_text(v, key);
        vbuf_append(v, "\": \"# ");
        json_text(v, key);
        vbuf_append(v, " set from the environment, value is hidden.\",");
        return;
    }
    if ((value->flags & CONF_VALUE_FROM_ENV) != 0) {
        vbuf_append(v, "\n# ");
        vbuf_append(v, key);
        vbuf_append(v, " set from the environment, value is hidden.");
        return;
    }
    if (wanted == HTTP_CONTENTTYPE_XML) {
        vbuf_append(v, "\n");
        return;
    }
    // The key's name decides, and value_text is not even called for a secret. An empty secret
    // shows as "***" too, so the dump does not tell whether one is set.
    const bool secret = http_admin_secret_key(key) != 0;
    const std::string text = secret ? "***" : value_text(value, info->entry->type, key);
    // JSON values are written as strings whatever their type, so a number 5 appears as "5". The
    // trailing comma is left for dump_section to remove.
    if (wanted == HTTP_CONTENTTYPE_JSON) {
        vbuf_append(v, "\n   \"");
        json_text(v, key);
        vbuf_append(v, "\": \"");
        json_text(v, text);
        vbuf_append(v, "\",");
        return;
    }
    vbuf_append(v, "\n");
    vbuf_append(v, key);
    // In the text form a true boolean is the bare key and a false one is "KEY=0". A boolean under
    // a secret name falls through and is written as "KEY=***".
    if (info->entry->type == CONF_TYPE_BOOLEAN && !secret) {
        if (value->long_value == 0) vbuf_append(v, "=0");
        return;
    }
    // An empty value leaves the key alone on its line, without "=".
    if (text.empty()) return;
    vbuf_append(v, "=");
    // Lines of the text form must stay lines: a value cannot start another.
    for (char ch : text) vbuf_appendbyte(v, ch == '\n' || ch == '\r' ? ' ' : ch);
}

// Writes one section and its values. The JSON form relies on the general section coming first and
// on sections of one kind arriving together: prev_type remembers only the last kind, so mixed
// kinds would open the same group twice.
void dump_section(const char *name, conf_section_t *section, void *arg) {
    auto *t = static_cast<dynconf3_foreach_section_type_t *>(arg);
    auto *d = static_cast<ConfigDump *>(t->arg);
    const int kind = static_cast<int>(t->section_no);
    vbuf_t *v = d->out;
    const int wanted = d->state.wanted_response_type;
    if (wanted == HTTP_CONTENTTYPE_JSON) {
        if (kind == 0) {
            vbuf_append(v, "\n \"general\": {");
        } else if (kind != d->state.prev_type) {
            // Only a named group is still open at this point, as the general part closes its own
            // brace and -1 means that nothing was written. Going from connectors (1) to databases
            // (3) drops the comma after the last connector, closes its group and then opens
            // "databases".
            if (d->state.prev_type > 0) {
                chop_comma(v);
                vbuf_append(v, "\n },");
            }
            vbuf_append(v, "\n \"");
            vbuf_append(v, kKindsJson[kind]);
            vbuf_append(v, "\": {");
        }
        // Named sections get one more level than the general part, whose values sit directly in
        // "general".
        if (kind != 0) {
            vbuf_append(v, "\n  \"");
            json_text(v, nn(name));
            vbuf_append(v, "\": {");
        }
    } else if (kind != 0 && wanted != HTTP_CONTENTTYPE_XML) {
        vbuf_append(v, "\n\n");
        vbuf_append(v, kKindsText[kind]);
        vbuf_append(v, " ");
        vbuf_append(v, nn(name));
        vbuf_append(v, " <");
    }
    // Set after the comparison above and read once more by http_exec_admin_config, which learns
    // from it whether a group is left open.
    d->state.prev_type = kind;
    dynconf3_section_foreach_value(section, dump_value, d);
    if (wanted == HTTP_CONTENTTYPE_JSON) {
        // Removes the comma behind the last value. The new comma after the brace goes away at the
        // next change of group or at the end of the dump.
        chop_comma(v);
        vbuf_append(v, kind == 0 ? "\n }," : "\n  },");
    } else if (kind != 0 && wanted != HTTP_CONTENTTYPE_XML) {
        vbuf_append(v, "\n>");
    }
}

// ---- queue --------------------------------------------------------------------------------

void append_qe(QE *qe, void *arg) {
    // The same buffer that http_exec_admin_queue is filling, so entries land directly inside its
    // open array.
    auto *v = static_cast<vbuf_t *>(arg);
    vbuf_append(v, " { \"id\": \"");
    json_text(v, nn(qe_id_s(qe)));
    vbuf_append(v, "\", \"msgtype\": ");
    vbuf_appendint(v, qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1));
    // -1 stands for a missing start time, and the field is then left out; 0 would still be
    // written.
    const int start = qe_option_getint(qe, ZRP_KEY_STARTSECS, -1);
    if (start >= 0) {
        vbuf_append(v, ", \"starttime\": \"");
        append_localtime(v, static_cast<time_t>(start));
        vbuf_append(v, "\"");
    }
    static const struct {
        int key;
        const char *name;
    } kShown[] = {{ZRP_KEY_USERNAME, "username"},
                  {ZRP_KEY_XUSERNAME, "xusername"},
                  {ZRP_KEY_SOURCEADDR, "sourceaddr"},
                  {ZRP_KEY_DESTADDR, "destaddr"}};
    // An option the entry lacks is left out, whereas one that is present but empty is written as
    // "".
    for (const auto &k : kShown) {
        const char *val = qe_option_get(qe, k.key);
        if (val == nullptr) continue;
        vbuf_append(v, ", \"");
        vbuf_append(v, k.name);
        vbuf_append(v, "\": \"");
        json_text(v, val);
        vbuf_append(v, "\"");
    }
    std::string note;
    if (qehold_note(qe, &note)) {
        vbuf_append(v, ", \"held\": \"");
        json_text(v, note);
        vbuf_append(v, "\"");
    }
    vbuf_append(v, " },");
}

// Called by sat_for_all_pools for the open list in http_exec_admin_satpools, which removes the
// last comma.
void append_pool(satpool_t *pool, void *arg) {
    auto *v = static_cast<vbuf_t *>(arg);
    vbuf_append(v, " { \"name\": \"");
    json_text(v, nn(pool->name));
    vbuf_append(v, "\" },");
}

// Splits "/a/b/c" into its elements.
std::vector<std::string> elements(const char *rest) {
    std::vector<std::string> out;
    std::string_view s = nn(rest);
    // A path that is empty or does not start with "/" yields no elements, which the callers answer
    // with 404.
    if (s.empty() || s[0] != '/') return out;
    s.remove_prefix(1);
    for (;;) {
        const size_t at = s.find('/');
        // On the last element "at" is npos, and substr takes the whole rest. A trailing slash
        // gives an empty last element: "/a/b/" becomes "a", "b" and "", so callers also test for
        // empty parts.
        out.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return out;
}

}  // namespace

extern "C" {

httpadmin_hooks_t *httpadmin_hooks(void) { return &g_hooks; }

// Matches parts of the name regardless of case, so "DbPassword2" counts as secret. This leans
// towards masking: any key that merely contains one of the words is hidden too.
int http_admin_secret_key(const char *name) {
    if (name == nullptr) return 0;
    // AUTHCODE authenticates the gateway at a message centre; MASQUERADE is
    // the key addresses are masqueraded with.
    static const char *const kParts[] = {"PASSWORD", "SECRET", "PASSPHRASE", "TOKEN",
                                         "APIKEY",   "API_KEY", "AUTHCODE",  "MASQUERADE"};
    std::string upper(name);
    // The cast is needed because toupper is undefined for negative char values.
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const char *p : kParts)
        if (upper.find(p) != std::string::npos) return 1;
    return 0;
}

void http_admin_append_without_userinfo(vbuf_t *v, const char *text) {
    std::string_view s = nn(text);
    while (!s.empty()) {
        const size_t scheme = s.find("://");
        if (scheme == std::string_view::npos) break;
        const size_t start = scheme + 3;
        const size_t end = s.find_first_of("/?# \t", start);
        const std::string_view authority = s.substr(start, end == std::string_view::npos ? end : end - start);
        // The last "@" counts: "u:p@q@host" becomes "***@host", while splitting at the first one
        // would show "q".
        const size_t at = authority.rfind('@');
        vbuf_append2(v, s.data(), static_cast<int>(start));
        if (at != std::string_view::npos) {
            vbuf_append(v, "***");
            vbuf_append2(v, authority.data() + at, static_cast<int>(authority.size() - at));
        } else {
            vbuf_append2(v, authority.data(), static_cast<int>(authority.size()));
        }
        // At least the three characters of "://" are consumed, so the loop always ends.
        s.remove_prefix(start + authority.size());
    }
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// The login is checked before the path is looked at, so a caller without one gets the same 401 for
// existing and unknown paths.
void http_exec_admin(http_request_t *r, const char *path, int wanted) {
    connectorchild_t *cc = r->cc;
    const int rc = http_authorize(cc, r, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) {
        r->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        http_request_set_response(r, nullptr, rc, "Login failed", nullptr, nullptr);
        // Set after http_request_set_response, so 401 stands whatever status that call stores.
        r->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    const std::vector<std::string> parts = elements(path);
    if (parts.empty() || parts[0].empty()) {
        r->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    const std::string &op = parts[0];
    // Removes the leading slash and the operation but keeps the next slash, which elements needs:
    // "/queue/C" leaves "/C" and "/info" leaves an empty string.
    const std::string rest = std::string(nn(path)).substr(1 + op.size());
    // Provisional: handlers change it only when they refuse or find nothing.
    r->status = HTTP_STATUS_200_OK;
    r->response_contenttype =
        wanted == HTTP_WANTED_NONE ? HTTP_CONTENTTYPE_NONE : static_cast<http_contenttype_t>(wanted);
    if (op == "info") {
        http_exec_admin_info(r, rest.c_str());
    } else if (op == "config") {
        http_exec_admin_config(r, wanted);
    } else if (op == "connectors") {
        http_exec_admin_connectors(r);
    } else if (op == "queue") {
        http_exec_admin_queue(r, rest.c_str());
    } else if (op == "connector") {
        http_exec_admin_connector(r, rest.c_str());
    } else if (op == "satpools") {
        http_exec_admin_satpools(r);
    } else {
        r->status = HTTP_STATUS_404_NOTFOUND;
    }
}

void http_exec_admin_info(http_request_t *r, const char *rest) {
    vbuf_t *v = &r->statustext;
    if (strcmp(nn(rest), "/reload") == 0) {
        // Only the reload needs this permission; the plain information is open to any logged-in
        // caller.
        if (!connector_havepermission(r->cc, AU_PERM_REFRESH)) {
            r->status = HTTP_STATUS_401_UNAUTHORIZED;
            return;
        }
        // Brackets the reload with a log capture. What was captured is freed unread, since the
        // reply carries only the return code.
        log_capture();
        const int rc = g_hooks.zavd_refresh(0, r->cc);
        pbuf_free(log_get_captured());
        // A failed reload still answers HTTP 200, so the client has to look at this number.
        vbuf_append(v, "{ \"status\": ");
        vbuf_appendint(v, rc);
        vbuf_append(v, " }");
        return;
    }
    char version[VERSION_BUFSIZE];
    vbuf_append(v, "{ \"info\": { \"version\": \"");
    json_text(v, version_get(version, ZAV_RELEASE));
    vbuf_append(v, "\"");
    const time_t at = dynconf3_activated_at();
    if (at > 0) {
        vbuf_append(v, ", \"activated_at\": \"");
        append_localtime(v, at);
        vbuf_append(v, "\"");
    }
    vbuf_append(v, " } }");
}

void http_exec_admin_config(http_request_t *r, int wanted) {
    // The dump names every connector, account and database of the server:
    // it is for those who may reload it.
    if (!connector_havepermission(r->cc, AU_PERM_REFRESH)) {
        r->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    r->status = HTTP_STATUS_200_OK;
    r->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    ConfigDump d;
    d.state.req = r;
    // No group counts as open yet, so dump_section closes nothing before the first one.
    d.state.prev_type = -1;
    d.state.wanted_response_type = wanted == HTTP_WANTED_NONE ? HTTP_CONTENTTYPE_TEXT : wanted;
    d.out = &r->statustext;
    const bool json = d.state.wanted_response_type == HTTP_CONTENTTYPE_JSON;
    if (json) vbuf_append(d.out, "{ \"config\": {");
    dynconf3_foreach_section_type(dump_section, &d);
    if (json) {
        // The last section left a comma behind. A named group is still open, because its brace is
        // otherwise written by the group that follows; the general part has already closed itself.
        // The two final braces end "config" and the document.
        chop_comma(d.out);
        if (d.state.prev_type > 0) vbuf_append(d.out, "\n }");
        vbuf_append(d.out, "\n} }\n");
    }
}

void http_exec_admin_connectors(http_request_t *r) {
    r->status = HTTP_STATUS_200_OK;
    r->response_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_t *v = &r->statustext;
    // One time for the whole reply, so queue sizes and averages of all connectors refer to the
    // same moment.
    const time_t now = xgetsecs2("http_exec_admin_connectors");
    std::vector<connector_t *> list;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        // Removed connectors can still be in the array and are recognised only by this flag.
        if (c != nullptr && (connector_getflags(c, 1) & CF1_REMOVED) == 0) list.push_back(c);
    }
    // connector_order_by_name takes pointers to the array elements, in the manner of a qsort
    // comparison, hence the addresses of the two parameters.
    std::sort(list.begin(), list.end(),
              [](connector_t *a, connector_t *b) { return connector_order_by_name(&a, &b) < 0; });
    vbuf_append(v, "{ \"list\": [");
    for (connector_t *c : list) {
        int inuse = 0, peak = 0;
        connector_instances_inuse(c, &inuse, &peak);
        vbuf_append(v, " { \"name\": \"");
        json_text(v, nn(c->name));
        vbuf_append(v, "\", \"type\": \"");
        vbuf_append(v, c->type == CONNECTOR_TYPE_INCOMING ? "INCOMING" : "OUTGOING");
        vbuf_append(v, "\", \"protocol\": \"");
        json_text(v, nn(connector_getprotocolstr(c->protocol)));
        vbuf_append(v, "\", \"instances\": ");
        vbuf_appendint(v, c->instances);
        vbuf_append(v, ", \"inuse\": ");
        vbuf_appendint(v, inuse);
        // "used" carries the peak, while the current number is "inuse".
        vbuf_append(v, ", \"used\": ");
        vbuf_appendint(v, peak);
        vbuf_append(v, ", \"state\": ");
        vbuf_appendint(v, connector_getstate(c));
        vbuf_append(v, ", \"queuesize\": ");
        vbuf_appendint(v, connector_queuesize(c, now, 1));
        // Counted in the queue size too.
        if (const int held = qehold_count(c); held > 0) {
            vbuf_append(v, ", \"held\": ");
            vbuf_appendint(v, held);
        }
        // A negative limit is left out, but a limit of 0 is written.
        if (c->maxqueuesize >= 0) {
            vbuf_append(v, ", \"max_queuesize\": ");
            vbuf_appendint(v, c->maxqueuesize);
        }
        if (c->maxqueuesize_soft >= 0) {
            vbuf_append(v, ", \"max_queuesize_soft\": ");
            vbuf_appendint(v, c->maxqueuesize_soft);
        }
        static const int kMinutes[3] = {1, 5, 15};
        // Produces qstats1, qstats5 and qstats15 as strings with two decimals. A connector without
        // statistics shows "0.00", so the fields are always present.
        for (int m : kMinutes) {
            char buf[64];
            snprintf(buf, sizeof buf, ", \"qstats%d\": \"%.2f\"", m,
                     c->qstats != nullptr ? qstats_calc_average(c->qstats, m, now) : 0.0);
            vbuf_append(v, buf);
        }
        vbuf_append(v, ", \"children\": [");
        if (c->childlock != nullptr) {
            // Held for the whole walk over the children. The thread lock and the user lock are
            // taken inside it, one after the other and never together; code that nests them the
            // other way round could deadlock.
            mutex_hold h(c->childlock);
            for (int i = 0; i < pbuf_size(c->children); i++) {
                auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
                if (cc == nullptr) continue;
                int state = 0, bind = 0;
                {
                    // State and bind type are copied under one lock, so they belong to the same
                    // moment.
                    mutex_hold t(cc->threadlock);
                    state = static_cast<int>(cc->threadstate);
                    bind = cc->bindtype;
                }
                if (state == OQATHREADSTATE_IDLE) continue;
                std::string ip, user;
                {
                    // The strings are copied, not just their pointers, because they are used after
                    // the lock is released.
                    mutex_hold u(cc->userlock);
                    ip = nn(cc->remoteip);
                    user = nn(cc->username);
                }
                vbuf_append(v, " { \"instance\": ");
                vbuf_appendint(v, cc->instance);
                vbuf_append(v, ", \"state\": ");
                vbuf_appendint(v, state);
                vbuf_append(v, ", \"mode\": \"");
                vbuf_append(v, bind == 1 ? "TX" : bind == 2 ? "RX" : bind == 3 ? "TRX" : "");
                vbuf_append(v, "\"");
                // The user name is shown only together with an address.
                if (!ip.empty()) {
                    vbuf_append(v, ", \"remoteip\": \"");
                    json_text(v, ip);
                    vbuf_append(v, "\", \"username\": \"");
                    json_text(v, user);
                    vbuf_append(v, "\"");
                }
                vbuf_append(v, " },");
            }
        }
        chop_comma(v);
        vbuf_append(v, " ] },");
    }
    chop_comma(v);
    vbuf_append(v, " ] }");
}

void http_exec_admin_queue(http_request_t *r, const char *rest) {
    const std::vector<std::string> parts = elements(rest);
    // Exactly one element is accepted, so "/C/x" is answered with 404 like an unknown connector.
    connector_t *c = parts.size() == 1 ? connector_getbyname(parts[0].c_str()) : nullptr;
    if (c == nullptr || r->ct == nullptr) {
        r->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    vbuf_t *v = &r->statustext;
    vbuf_append(v, "{ \"state\": ");
    vbuf_appendint(v, connector_getstate(c));
    vbuf_append(v, ", \"queue\": [");
    // Everyone's entries for a user who may see them all, else the user's own.
    const std::string user = connector_havepermission(r->cc, AU_PERM_SEE_ALL) ? std::string() : user_of(r->cc);
    // The array must be open before this call, since append_qe writes straight into it. The count
    // is known only afterwards, so "queuesize" follows the list.
    const int count = connectorqueue_collect(r->ct, parts[0].c_str(), user.c_str(), 10, append_qe, v);
    chop_comma(v);
    vbuf_append(v, " ], \"queuesize\": ");
    vbuf_appendint(v, count);
    vbuf_append(v, " }");
}

void http_exec_admin_connector(http_request_t *r, const char *rest) {
    const std::vector<std::string> parts = elements(rest);
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
        r->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    connector_t *c = connector_getbyname(parts[0].c_str());
    connector_t *target = nullptr;
    if (parts.size() >= 3 && !parts[2].empty()) {
        target = connector_getbyname(parts[2].c_str());
        // A named but unknown target fails the whole request, even for operations that make no use
        // of a target.
        if (target == nullptr) c = nullptr;
    }
    if (c == nullptr) {
        r->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    const std::string &op = parts[1];
    struct Op {
        const char *name;
        int permission;
    };
    // Ties each operation to its permission, so one check below covers them all. A new operation
    // needs a row here and a branch in the chain that follows.
    static const Op kOps[] = {{"hold", AU_PERM_HOLD},          {"unhold", AU_PERM_HOLD},          {"release", AU_PERM_FORCECLOSE},
                              {"forceclose", AU_PERM_FORCECLOSE}, {"bounce", AU_PERM_FORCECLOSE}, {"clear", AU_PERM_DELETE_ANY},
                              {"moveall", AU_PERM_MOVE}};
    const Op *found = nullptr;
    for (const Op &o : kOps)
        if (op == o.name) found = &o;
    vbuf_t *v = &r->statustext;
    // The status is left at 200 here; the error is told in the body.
    if (found == nullptr) {
        vbuf_append(v, "{ \"error\": \"Unknown operation ");
        json_text(v, op);
        vbuf_append(v, "\" }");
        return;
    }
    if (!connector_havepermission(r->cc, found->permission)) {
        r->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    if (op == "hold") {
        connector_hold(r->cc, c, 1);
    } else if (op == "unhold") {
        connector_hold(r->cc, c, 0);
    } else if (op == "release") {
        // Release, forceclose and bounce differ only in the second argument: 0, 1 and 2.
        connector_force_close(c, 0, -1, nullptr);
    } else if (op == "forceclose") {
        connector_force_close(c, 1, -1, nullptr);
    } else if (op == "bounce") {
        connector_force_close(c, 2, -1, nullptr);
    } else if (op == "clear") {
        connector_deletemessages(c, nullptr, 1);
    } else if (op == "moveall") {
        // Moving is the one operation that cannot do without a target.
        if (target == nullptr) {
            r->status = HTTP_STATUS_404_NOTFOUND;
            return;
        }
        connector_movemessages(r->cc, c, target, nullptr);
    }
    vbuf_append(v, "{}");
}

void http_exec_admin_satpools(http_request_t *r) {
    vbuf_t *v = &r->statustext;
    vbuf_append(v, "{ \"list\": [");
    sat_for_all_pools(append_pool, v);
    chop_comma(v);
    vbuf_append(v, " ] }");
}

void httpadmin_install(void) { httpserver_handlers()->exec_admin = http_exec_admin; }

}  // extern "C"
