// The remote message store: "/qe/store", "/qe/next", "/qe/remove" and
// "/qe/queuesize".
#include "store/service_qe.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <json.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "base/jsonbound.h"
#include "base/log.h"
#include "model/udh.h"
#include "store/persist.h"

namespace {

std::atomic<service_t *> qe_service{nullptr};

// A removal the store has not accepted yet.
struct PendingRemoval {
    std::string id;
    std::string connector;
    std::string body;
};

std::mutex pending_lock;
std::vector<PendingRemoval> pending;

const char *nz(const char *s) { return s != nullptr ? s : ""; }

// JSON layout of the bodies: one blank after "{", ":" and ",", one before "}".
void member(vbuf_t *body, bool first, const char *name, const char *value, int len) {
    vbuf_append(body, first ? "{ \"" : ", \"");
    vbuf_append_json(body, name, static_cast<int>(strlen(name)));
    vbuf_append(body, "\": \"");
    vbuf_append_json(body, value, len);
    vbuf_appendbyte(body, '"');
}

void member(vbuf_t *body, bool first, const char *name, const char *value) {
    member(body, first, name, nz(value), static_cast<int>(strlen(nz(value))));
}

struct SaveWalk {
    vbuf_t *body;
};

void save_option(zrp_option_t *o, void *arg) {
    auto *w = static_cast<SaveWalk *>(arg);
    char name[ZRP_KWNAME_SIZE];
    const char *kw = zrp_getkeyword(o->key);
    if (kw == nullptr) {
        snprintf(name, sizeof name, "%d", o->key);
        kw = name;
    }
    int len = 0;
    const char *text = zrp_option_get2(o, &len);
    member(w->body, false, kw, text != nullptr ? text : "", text != nullptr ? len : 0);
}

void child_name(connectorchild_t *cc, vbuf_t *out) {
    if (cc != nullptr) service_get_engine()->child_name(cc, out);
}

connector_t *child_connector(connectorchild_t *cc) {
    return cc != nullptr ? service_get_engine()->child_connector(cc) : nullptr;
}

int64_t leading_int64(const char *text, int64_t def) {
    if (text == nullptr) return def;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return def;
    return v;
}

// The string member's value as the bytes it stands for.
std::string bytes_of(const json_value *v) {
    vbuf_owner out;
    persist_codepoints_to_bytes(v->u.string.ptr, static_cast<int>(v->u.string.length), &out);
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    return s;
}

// ---- reading a "/qe/next" reply ----------------------------------------------------
//
// The store hands back what a save gave it, so a member is taken only in a
// form a save writes: numbers as decimal text (or JSON integers) within the
// range of the field, a header that reads back as itself.  Anything else is
// refused and the entry keeps what it had (a fresh entry's default), rather
// than being taken as something the next save writes differently.

// A decimal integer as a save writes it (an optional "-", digits, nothing
// else), or a JSON integer, within [lo, hi].
bool member_number(const json_value *v, int64_t lo, int64_t hi, int64_t *out) {
    int64_t n = 0;
    if (v->type == json_integer) {
        n = v->u.integer;
    } else if (v->type == json_string) {
        const char *first = v->u.string.ptr;
        const char *last = first + v->u.string.length;
        auto [end, ec] = std::from_chars(first, last, n);
        if (ec != std::errc() || end != last || first == last) return false;
    } else {
        return false;
    }
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
}

// The entry's header as the next save writes it and the next "next" reads
// it: a header put together from the reply's port and concatenation
// members (or a header member) can hold values its bytes cannot carry (a
// part number 0, a part beyond the count), and would change or vanish on
// the store's next round.  It is replaced by what its bytes read back as,
// or dropped when they do not read at all.
void keep_readable_udh(QE *qe) {
    static const char fn[] = "qe_service_next";
    if (qe->udh == nullptr) return;
    vbuf_t once, twice;
    vbuf_init0(&once);
    vbuf_init0(&twice);
    udh_generate(qe->udh, &once);
    udh_t *again = vbuf_length(&once) > 0 ? udh_parse(nullptr, vbuf_tostring(&once), nullptr, vbuf_length(&once))
                                          : nullptr;
    if (again != nullptr) udh_generate(again, &twice);
    udh_free(again);
    const bool same = vbuf_length(&once) == vbuf_length(&twice) &&
                      memcmp(vbuf_notnull(&once), vbuf_notnull(&twice), static_cast<size_t>(vbuf_length(&once))) == 0;
    if (vbuf_length(&once) > 0 && !same) {
        xlog(XLOG_WARNING, "%s: header of qe `%s' does not read back as given, %s\n", fn, qe_id_s(qe),
             vbuf_length(&twice) > 0 ? "kept as it reads back" : "dropped");
        qe_option_replace2(qe, ZRP_KEY_UDH, vbuf_notnull(&once), vbuf_length(&once));
    }
    vbuf_freeptr(&once);
    vbuf_freeptr(&twice);
}

// Takes one member of a reply into the entry: null, or why it was refused.
const char *take_member(QE *qe, const char *name, const json_value *v) {
    static const char fn[] = "qe_service_next";
    int64_t n = 0;
    if (strcmp(name, "retry_offset") == 0) {
        if (!member_number(v, INT32_MIN, INT32_MAX, &n)) return "not a 32-bit decimal number";
        qe->retry_offset = static_cast<int32_t>(n);
        return nullptr;
    }
    if (strcmp(name, "hold_until") == 0) {
        if (!member_number(v, INT64_MIN, INT64_MAX, &n)) return "not a decimal number";
        qe->holduntil.tv_sec = static_cast<time_t>(n);
        qe->holduntil.tv_usec = 0;
        return nullptr;
    }
    int key = zrp_getkey(name);
    if (key <= 0) {
        xlog(XLOG_DEBUG2, "%s: attribute `%s' not recognized, ignored\n", fn, name);
        return nullptr;
    }
    if (v->type != json_string && v->type != json_integer) return nullptr;
    if (key == ZRP_KEY_ID) {
        // Ids are numbers, and the save writes them in decimal.
        if (!member_number(v, 0, INT64_MAX, &n)) return "not a message id";
        std::string id = std::to_string(n);
        if (v->type == json_string && id != std::string_view(v->u.string.ptr, v->u.string.length))
            return "not a message id";
        qe_db_set_id(qe, id.data(), static_cast<int>(id.size()));
        return nullptr;
    }
    if (key == ZRP_KEY_UDH) {
        if (v->type != json_string) return "not header bytes";
        std::string bytes = bytes_of(v);
        qe_option_replace2(qe, key, bytes.data(), static_cast<int>(bytes.size()));
        return nullptr;
    }
    if (qe_option_gettype(qe, key) == ZRP_TYPE_INT) {
        // The entry holds these as numbers: text would be dropped, and a
        // number beyond the field would wrap.
        if (key == ZRP_KEY_ENDSECS) {
            if (!member_number(v, 0, INT64_MAX, &n)) return "not a decimal time";
            qe_option_replacetime(qe, key, static_cast<time_t>(n));
            return nullptr;
        }
        if (!member_number(v, INT32_MIN, INT32_MAX, &n)) return "not a 32-bit decimal number";
        qe_option_replaceint(qe, key, static_cast<int>(n));
        return nullptr;
    }
    if (v->type == json_integer && v->u.integer >= INT32_MIN && v->u.integer <= INT32_MAX) {
        qe_option_replaceint(qe, key, static_cast<int>(v->u.integer));
        return nullptr;
    }
    if (v->type == json_integer) {
        // Kept as its decimal text rather than cut to 32 bits.
        std::string text = std::to_string(static_cast<long long>(v->u.integer));
        qe_option_replace2(qe, key, text.data(), static_cast<int>(text.size()));
        return nullptr;
    }
    std::string bytes = bytes_of(v);
    qe_option_replace2(qe, key, bytes.data(), static_cast<int>(bytes.size()));
    return nullptr;
}

// Tries the connector's pending removals again (only its own: another
// connector's failures must not pause this one's fetch); true when none of
// them is left.
bool retry_pending(service_t *service, const std::string &connector) {
    std::vector<PendingRemoval> todo;
    {
        std::lock_guard<std::mutex> g(pending_lock);
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->connector == connector) {
                todo.push_back(std::move(*it));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    bool clear = true;
    for (PendingRemoval &p : todo) {
        vbuf_owner resp;
        int rc = clear ? service_perform(service, nullptr, "/qe/remove", nullptr, p.body.c_str(), &resp) : -1;
        vbuf_freeptr(&resp);
        if (rc == 0) {
            xlog(XLOG_INFO, "%s: removal of qe `%s' on connector `%s' done on retry\n", "qe_service_next",
                 p.id.c_str(), p.connector.c_str());
            continue;
        }
        clear = false;
        std::lock_guard<std::mutex> g(pending_lock);
        pending.push_back(std::move(p));
    }
    return clear;
}

bool removal_pending(const char *id) {
    std::lock_guard<std::mutex> g(pending_lock);
    for (const PendingRemoval &p : pending) {
        if (p.id == id) return true;
    }
    return false;
}

}  // namespace

extern "C" {

void qe_db_use_service(service_t *service) {
    if (service == nullptr) return;
    qe_service.store(service);
    qe_db_setbackend(BACKEND_SERVICE);
}

service_t *qe_service_get(void) { return qe_service.load(); }

void qe_service_build_save_body(vbuf_t *body, const char *connector, QE *qe) {
    vbuf_init(body);
    vbuf_append(body, "{ \"qe\": ");
    std::string offset = std::to_string(qe != nullptr ? qe->retry_offset : 0);
    std::string hold = std::to_string(qe != nullptr ? static_cast<long long>(qe->holduntil.tv_sec) : 0LL);
    member(body, true, "retry_offset", offset.c_str());
    member(body, false, "hold_until", hold.c_str());
    if (qe != nullptr) {
        SaveWalk w{body};
        qe_foreach_option(qe, save_option, &w);
    }
    vbuf_append(body, " }");
    member(body, false, "connector", connector);
    vbuf_append(body, " }");
}

int qe_service_save(connector_t *c, QE *qe, vbuf_t *buffer) {
    service_t *service = qe_service.load();
    if (qe == nullptr) return QE_SERVICE_SAVE_FAILED;
    vbuf_owner local;
    vbuf_t *body = buffer != nullptr ? buffer : &local;
    const char *name = nz(qe_db_connector_name(c));
    qe_service_build_save_body(body, name, qe);
    qe_db_connector_log(c, XLOG_DEBUG2, "%s: connector `%s' gets qe with %d bytes of data: %s\n", __func__, name,
                        vbuf_length(body), vbuf_notnull(body));
    int rc = service_perform(service, nullptr, "/qe/store", nullptr, vbuf_notnull(body), nullptr);
    return rc == 0 ? 0 : QE_SERVICE_SAVE_FAILED;
}

QE *qe_service_parse_entry(const char *reply, int len) {
    static const char fn[] = "qe_service_next";
    if (reply == nullptr || len <= 0) return nullptr;
    json_value *doc = jsonbound_parse(reply, static_cast<size_t>(len), nullptr);
    if (doc == nullptr) return nullptr;
    QE *qe = nullptr;
    if (doc->type == json_object) {
        for (unsigned int i = 0; i < doc->u.object.length; ++i) {
            const json_object_entry &m = doc->u.object.values[i];
            const json_value *v = m.value;
            if (qe == nullptr) {
                qe = qe_create();
                if (qe == nullptr) break;
            }
            const char *refused = take_member(qe, m.name, v);
            if (refused != nullptr) {
                xlog(XLOG_WARNING, "%s: value of attribute `%s' refused (%s), ignored\n", fn, m.name, refused);
            }
        }
    }
    if (qe != nullptr) keep_readable_udh(qe);
    json_value_free(doc);
    return qe;
}

QE *qe_service_next(qe_match_t *match) {
    static const char fn[] = "qe_service_next";
    service_t *service = qe_service.load();
    const service_engine_t *e = service_get_engine();
    connectorchild_t *cc = match != nullptr ? e->match_child(match) : nullptr;
    vbuf_owner user;
    if (match != nullptr) e->match_username(match, &user);
    vbuf_owner ccname;
    child_name(cc, &ccname);
    connector_t *c = child_connector(cc);
    std::string connector = nz(qe_db_connector_name(c));
    qe_db_connector_log(c, XLOG_DEBUG2, "%s: %s enter (user `%s')\n", fn, vbuf_notnull(&ccname), vbuf_notnull(&user));
    QE *qe = nullptr;
    if (!retry_pending(service, connector)) {
        qe_db_connector_log(c, XLOG_WARNING, "%s: %s a removal for connector `%s' is still pending, no qe fetched\n",
                            fn, vbuf_notnull(&ccname), connector.c_str());
    } else {
        vbuf_owner body;
        member(&body, true, "connector", connector.c_str());
        if (vbuf_length(&user) > 0) member(&body, false, "username", vbuf_tostring(&user), vbuf_length(&user));
        vbuf_append(&body, " }");
        vbuf_owner resp;
        if (service_perform(service, cc, "/qe/next", nullptr, vbuf_tostring(&body), &resp) == 0) {
            qe = qe_service_parse_entry(vbuf_tostring(&resp), vbuf_length(&resp));
        }
        if (qe != nullptr && removal_pending(qe_id_s(qe))) {
            // Already final here: the store handed it out before our removal
            // reached it.
            xlog(XLOG_WARNING, "%s: qe `%s' is pending removal, not sent again\n", fn, qe_id_s(qe));
            qe_free0(qe);
            qe = nullptr;
        }
        if (qe != nullptr) {
            qe->flags |= QE_FLAG_FROM_SERVICE;
            oqa_free(qe->fetched_for);
            qe->fetched_for = xstrdup(connector.c_str());
        }
    }
    return qe;
}

int qe_service_remove(QE *qe) {
    if (qe == nullptr) return 0;
    service_t *service = qe_service.load();
    const char *id = qe_id_s(qe);
    const char *connector = nz(qe->fetched_for);
    int username_len = 0;
    const char *impersonated = qe_option_get2(qe, ZRP_KEY_XUSERNAME, &username_len);
    const char *username = impersonated != nullptr ? impersonated : "";
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s', fetched on connector `%s' for user `%s'\n", __func__, id, connector,
         username);
    vbuf_owner body;
    member(&body, true, "qeid", id);
    member(&body, false, "connector", connector);
    if (username_len > 0) {
        member(&body, false, "username", username, username_len);
    }
    vbuf_append(&body, " }");
    vbuf_owner resp;
    int rc = service_perform(service, nullptr, "/qe/remove", nullptr, vbuf_tostring(&body), &resp);
    vbuf_freeptr(&resp);
    if (rc != 0) {
        xlog(XLOG_WARNING, "%s: removal of qe `%s' on connector `%s' failed (%d), retried before the next fetch\n",
             __func__, id, connector, rc);
        std::lock_guard<std::mutex> g(pending_lock);
        pending.push_back(PendingRemoval{id, connector, std::string(vbuf_tostring(&body))});
    }
    return rc == 0 ? 0 : -1;
}

void qe_service_release(QE *qe) {
    if (qe == nullptr) return;
    xlog(XLOG_DEBUG, "%s: enter for qe %s with flags %02x\n", __func__, qe_id_s(qe),
         static_cast<unsigned>(qe->flags));
    qe_free0(qe);
}

int qe_service_queuesize(connector_t *c) {
    service_t *service = qe_service.load();
    const char *name = nz(qe_db_connector_name(c));
    qe_db_connector_log(c, XLOG_DEBUG2, "%s: %s enter\n", __func__, name);
    vbuf_owner args;
    vbuf_append(&args, "?connector=");
    vbuf_appendurldata(&args, name);
    vbuf_owner resp;
    int n = 0;
    if (service_perform(service, nullptr, "/qe/queuesize", vbuf_tostring(&args), nullptr, &resp) == 0) {
        xlog(XLOG_DEBUG2, "%s: parse `%s'\n", __func__, vbuf_notnull(&resp));
        int64_t v = leading_int64(vbuf_notnull(&resp), 0);
        n = v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
    }
    return n;
}

int qe_service_pending_removals(void) {
    std::lock_guard<std::mutex> g(pending_lock);
    return static_cast<int>(pending.size());
}

void qe_service_reset(void) {
    qe_service.store(nullptr);
    std::lock_guard<std::mutex> g(pending_lock);
    pending.clear();
}

}  // extern "C"
