// Message intake and the gate.  See connectorintake.h.
#include "engine/connectorintake.h"

#include <limits.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/lock.h"
#include "base/log.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connectoraddr.h"
#include "engine/connectoradmin.h"
#include "engine/connectordlr.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorresponse.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/connectortext.h"
#include "engine/flood.h"
#include "engine/proxy.h"
#include "engine/qstats.h"
#include "engine/queue.h"
#include "engine/throttle.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/chargejournal.h"
#include "store/dlr.h"
#include "store/qe_db.h"
#include "store/tcdriver.h"

namespace {

using Hold = mutex_hold;


const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

// A proxy session (either side of a pairing) is served on behalf of its
// partner: validity is the partner's business.
bool is_proxy_session(connectorchild_t *cc) {
    // The state is read under threadlock and the answer is a snapshot: the pairing can change as
    // soon as the lock is released.
    if (cc == nullptr) return false;
    Hold h(cc->threadlock);
    return cc->proxy_state != PROXY_FREE;
}

dlrvalue_t wanted_report(connectorchild_t *cc, QE *qe) {
    return static_cast<dlrvalue_t>(connector_should_create_dlr(cc, qe));
}

// Clears both forms of the id, so a caller that gets a refusal does not find an id left from an
// earlier message.
void reset_id(qeid_t *id) {
    if (id == nullptr) return;
    id->i = 0;
    memset(id->s, 0, sizeof id->s);
}

// Options of a decoded message copied into the entry: the concatenation
// values and ports replace the entry's; every other live option that is
// not a system keyword is copied.
void copy_options(QE *qe, const zrp_oh_t *oh) {
    for (int i = 0; i < oh->noptions; i++) {
        const zrp_option_t *o = oh->options[i];
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0) continue;
        switch (o->key) {
        case ZRP_KEY_SOURCEPORT:
        case ZRP_KEY_DESTPORT:
        case ZRP_KEY_CONCATSMSREF:
        case ZRP_KEY_CONCATSMSSEQ:
        case ZRP_KEY_CONCATSMSMAX:
            // Replaced and not added, so that the entry does not end up with two values for one
            // port or concatenation field.
            qe_option_replaceint(qe, o->key, zrp_option_getint(o, -1));
            continue;
        default:
            break;
        }
        // System keywords are left out, so a decoded message cannot set the gateway's internal
        // options through its option list.
        if (zrp_issystemkwh(zrp_getkwhfromkey(o->key))) continue;
        if (zrp_option_t *copy = zrp_option_dup(o); copy != nullptr) qe_option_add0(qe, copy);
    }
}

// Adapts qepdu_free to the untyped element callback of the pbuf that qe_unpack creates for split
// messages.
void free_pdu(void *p) { qepdu_free(static_cast<qepdu_t *>(p)); }

// Options never copied into a decoded message: they travel in its fields.
bool sent_in_fields(int key) {
    switch (key) {
    case ZRP_KEY_SOURCEADDR:
    case ZRP_KEY_SOURCEADDRTON:
    case ZRP_KEY_SOURCEADDRNPI:
    case ZRP_KEY_DESTADDR:
    case ZRP_KEY_DESTADDRTON:
    case ZRP_KEY_DESTADDRNPI:
    case ZRP_KEY_VP:
    case ZRP_KEY_DLR:
    case ZRP_KEY_DELTIME:
    case ZRP_KEY_CHARCODE:
    case ZRP_KEY_ROUTE:
    case ZRP_KEY_PROTOCOLID:
    case ZRP_KEY_KEYWORD:
        return true;
    default:
        return false;
    }
}

// Separates an absent option from one set to 0: absent gives -1, while a stored 0 stays 0.
int opt_or_unset(const QE *qe, int key) {
    return qe_option_get(qe, key) != nullptr ? qe_option_getint(qe, key, -1) : -1;
}

}  // namespace

extern "C" {


udh_t *connector_createudh(connector_t *) { return udh_create(UDH_FLAG_FORCE_CONCAT); }

void connector_get_qe_username(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    // Removed before any early return, so a name already on the message does not survive when the
    // connector is not incoming or the session has no user.
    qe_option_delete(qe, ZRP_KEY_USERNAME);
    if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_INCOMING) return;
    std::string name;
    {
        // The name is copied under userlock and used after its release, which keeps the option and
        // log calls outside the lock.
        Hold h(cc->userlock);
        if (cc->username != nullptr) name = cc->username;
    }
    if (name.empty()) return;
    qe_option_add(qe, ZRP_KEY_USERNAME, name.c_str());
    if (CCLOG_ON(cc, XLOG_DEBUG))
        CCLOG(cc, XLOG_DEBUG, "%s: %s return `%s'\n", "connector_get_qe_username", cc->nameno,
              LogSafe(name.c_str()).c_str());
}

// Builds an entry stamped with one clock reading, used both for its creation time and for the
// STARTSECS and STARTMSECS options, so these agree. Connector settings go in first as defaults;
// message_t fields and options applied later by connector_message_to_qe can replace them. Returns
// null when no entry can be made.
QE *connector_createqe(connectorchild_t *cc) {
    static const char *const kFn = "connector_createqe";
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    QE *qe = qe_create_at2(secs, static_cast<int>(usecs));
    if (qe == nullptr) return nullptr;
    // Without a child or connector there is nothing to take defaults from: the bare entry is
    // returned before the options, the header and qe_db_getid.
    if (cc == nullptr || cc->connector == nullptr) {
        xlog(XLOG_DEBUG2, "%s: qe created at %p by %s at %ld.%06ld\n", kFn, static_cast<void *>(qe), "unknown",
             static_cast<long>(secs), usecs);
        return qe;
    }
    connector_t *c = cc->connector;
    std::string ip, port;
    {
        Hold h(cc->userlock);
        if (cc->remoteip != nullptr) ip = cc->remoteip;
    }
    if (cc->remoteport != nullptr) port = cc->remoteport;
    if (!ip.empty()) qe_option_replace(qe, ZRP_KEY_REMOTEIP, ip.c_str());
    if (!port.empty()) qe_option_replace(qe, ZRP_KEY_REMOTEPORT, port.c_str());
    connector_get_qe_username(cc, qe);
    if (connector_option_get(c, ZRP_KEY_VP) != nullptr)
        qe_option_replaceint(qe, ZRP_KEY_VP, connector_option_getint(c, ZRP_KEY_VP, 0));
    if (c->name != nullptr) qe_option_replace(qe, ZRP_KEY_CONNECTOR, c->name);
    qe_option_replaceint(qe, ZRP_KEY_QPRIORITY, c->qpriority);
    if (const char *origin = connector_option_get(c, ZRP_KEY_ORIGIN); origin != nullptr)
        qe_option_replace(qe, ZRP_KEY_ORIGIN, origin);
    qe_option_replaceint(qe, ZRP_KEY_STARTSECS, static_cast<int>(secs));
    // Microseconds are cut to milliseconds, not rounded: 123999 becomes 123.
    qe_option_replaceint(qe, ZRP_KEY_STARTMSECS, static_cast<int>(usecs / 1000));
    // The header that came with the entry is freed before its pointer is overwritten; otherwise it
    // would leak.
    udh_free(qe->udh);
    qe->udh = connector_createudh(c);
    qe->udh_state = ZRP_STATE_NEW;
    qe_db_getid(qe);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' created with holduntil %ld.%06ld\n", kFn, cc->nameno, qe->id_s,
          static_cast<long>(qe->holduntil.tv_sec), static_cast<long>(qe->holduntil.tv_usec));
    return qe;
}

// ---- answers owed ----------------------------------------------------------------------

}  // extern "C"

namespace {

// Ids whose answer is owed, striped so that intake threads marking and
// clearing their own ids rarely meet on one lock.
struct Owed {
    bool waited;                                  // a walk passed a report over
    std::chrono::steady_clock::time_point since;  // marked owed
};
// The lock guards both the map and the spare nodes of its stripe. An id belongs to exactly one
// stripe, so no operation here needs two of these locks.
struct OwedStripe {
    std::mutex lock;
    std::unordered_map<int64_t, Owed> ids;
    // Entries of answered ids, kept for the next marks: every accepted
    // message is marked and cleared once.
    std::vector<std::unordered_map<int64_t, Owed>::node_type> spare;
};
// Upper bound of spare nodes per stripe, so a burst of owed answers does not pin its memory for
// good: with 16 stripes at most 1024 nodes are kept.
constexpr size_t kOwedSpare = 64;
// An answer is written within milliseconds of its mark; one still owed
// after this long sits in the pipeline of a session that is gone, and its
// reports wait no longer.
constexpr auto kOwedAtMost = std::chrono::seconds(10);
constexpr int kOwedStripes = 16;
OwedStripe g_owed[kOwedStripes];
// Ids owed in all stripes: a walk looks no further while it is 0.
std::atomic<int> g_owed_count{0};

OwedStripe &owed_stripe(int64_t id) {
    // The cast to unsigned keeps the index in range for a negative id: -1 becomes 2^64 - 1, and
    // modulo 16 that is stripe 15, where a signed remainder would be -1.
    return g_owed[static_cast<uint64_t>(id) % kOwedStripes];
}

// Marks id (the stripe's lock held); whether it was not marked yet.
bool mark_owed(OwedStripe &s, int64_t id) {
    const Owed owed{false, std::chrono::steady_clock::now()};
    // With no spare node the map allocates one. For an id already marked, emplace changes nothing,
    // so the first mark's time and waited flag stay.
    if (s.spare.empty()) return s.ids.emplace(id, owed).second;
    auto node = std::move(s.spare.back());
    s.spare.pop_back();
    node.key() = id;
    node.mapped() = owed;
    auto r = s.ids.insert(std::move(node));
    // A duplicate id leaves the node unused in the insert result. It goes back to the spares, and
    // the existing entry keeps its time and waited flag, as in the emplace case.
    if (!r.inserted) s.spare.push_back(std::move(r.node));
    return r.inserted;
}

// Clears a mark (the stripe's lock held).
void clear_owed(OwedStripe &s, std::unordered_map<int64_t, Owed>::iterator it) {
    // extract unlinks the entry without freeing it and invalidates the iterator, so callers must
    // read what they need from it beforehand. When the spares are full, the node is freed at the
    // end of this function.
    auto node = s.ids.extract(it);
    if (s.spare.size() < kOwedSpare) s.spare.push_back(std::move(node));
}

}  // namespace

extern "C" {

// Marks the message's id until connector_answer_given clears it, so that a report on the message
// can be held back until the client knows the id. An entry without an id is ignored.
void connector_answer_owed(const QE *qe) {
    if (qe == nullptr || qe->id_s[0] == '\0') return;
    OwedStripe &s = owed_stripe(qe->id_private);
    std::lock_guard<std::mutex> g(s.lock);
    // Only a new mark raises the counter. Counting a repeated one would leave it above 0 after the
    // single clear, and the lock-free shortcut of the readers would no longer apply.
    if (mark_owed(s, qe->id_private))
        g_owed_count.fetch_add(1, std::memory_order_seq_cst);
}

void connector_answer_given(connectorchild_t *cc, int64_t id) {
    bool waited = false;
    {
        OwedStripe &s = owed_stripe(id);
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.ids.find(id);
        // An id that was not marked, or whose mark had expired, is simply ignored; the counter
        // must not drop a second time for it.
        if (it == s.ids.end()) return;
        // Copied out first, because clear_owed invalidates the iterator. The wake-up then happens
        // after the stripe's lock is released.
        waited = it->second.waited;
        clear_owed(s, it);
        g_owed_count.fetch_sub(1, std::memory_order_seq_cst);
    }
    // The report may sit in the queue of any session of the client's
    // connector, and such a session saw nothing else to send: wake them.
    if (waited && cc != nullptr && cc->connector != nullptr) connector_wakeup(cc->connector, CSM_EVENT_ENTRY_IN_QUEUE);
}

// A pure query: unlike connector_report_awaits_answer it neither expires an old mark nor records
// that someone waited.
int connector_answer_isowed(int64_t id) {
    if (g_owed_count.load(std::memory_order_seq_cst) == 0) return 0;
    OwedStripe &s = owed_stripe(id);
    std::lock_guard<std::mutex> g(s.lock);
    return s.ids.count(id) != 0 ? 1 : 0;
}

// Tells a queue walk whether to pass over a report because the answer to its original message is
// still owed. Anything that is not a report, or has no usable original id, returns 0 and may go
// out. A return of 1 also records the wait, which makes connector_answer_given wake the
// connector's sessions.
int connector_report_awaits_answer(QE *qe) {
    if (qe == nullptr || g_owed_count.load(std::memory_order_seq_cst) == 0) return 0;
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) != ZRP_MSGTYPE_DLR) return 0;
    const char *orig = qe_option_get(qe, ZRP_KEY_ORIGID);
    if (orig == nullptr || *orig == '\0') return 0;
    char *end = nullptr;
    const long long id = strtoll(orig, &end, 10);
    // The whole text must be a decimal number: "123" is looked up, while "123x" or a text without
    // digits counts as not owed.
    if (end == orig || *end != '\0') return 0;
    OwedStripe &s = owed_stripe(id);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.ids.find(id);
    if (it == s.ids.end()) return 0;
    // An expired mark is removed here, by the first report that meets it. Marked at 0 s, it still
    // holds a report back at 9 s; at 11 s it is cleared and the report may go.
    if (std::chrono::steady_clock::now() - it->second.since > kOwedAtMost) {
        clear_owed(s, it);
        g_owed_count.fetch_sub(1, std::memory_order_seq_cst);
        return 0;
    }
    // Set under the same lock that connector_answer_given takes to clear the mark. Either this
    // walk finds the mark and the answer wakes the sessions, or the mark is gone and the report
    // goes now, so no report is left waiting without a wake-up.
    it->second.waited = true;
    return 1;
}

// Takes over the entry: each refusal before routing frees it, and once a routing call has been
// made it is not touched again here. The checks run from session state through report store, flood
// control and validity to the charge, so that a refused message has no credit reserved. Returns 0
// with *id filled, or a reason code with *id cleared.
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id) {
    static const char *const kFn = "connector_handle_received";
    if (qe == nullptr) return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, cc_nameno(cc, "(null)"));
    reset_id(id);
    if ((cc_getproxyflags(cc) & (0x80 | 0x100)) != 0) {
        qe_free(qe);
        return INTAKE_RC_PROXY_GONE;
    }
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    switch (msgtype) {
    case ZRP_MSGTYPE_DLR:
    case ZRP_MSGTYPE_QUERY:
    case ZRP_MSGTYPE_DELETE:
    case ZRP_MSGTYPE_DELETE_RESP:
    case ZRP_MSGTYPE_LOGIN:
        // These types get no report of their own, so the request is dropped from the message as
        // well. A MODIFY below keeps its DLR option and only has wants_dlr cleared.
        qe_option_delete(qe, ZRP_KEY_DLR);
        qe->wants_dlr = 0;
        break;
    case ZRP_MSGTYPE_MODIFY:
        qe->wants_dlr = 0;
        break;
    default:
        qe->wants_dlr = wanted_report(cc, qe);
        // Checked only when a report is wanted: with a full store, messages that need no record
        // still pass.
        if (qe->wants_dlr != 0 && !dlr_allow_new()) {
            CCLOG(cc, XLOG_WARNING, "%s: %s report store full, message refused\n", kFn, cc_nameno(cc, "(null)"));
            qe_free(qe);
            return INTAKE_RC_FULL;
        }
        break;
    }
    // The parsing below then has a header to work on, also for entries that were not made by
    // connector_createqe.
    if (qe->udh == nullptr) {
        qe->udh = udh_create(0);
        qe->udh_state = ZRP_STATE_NEW;
    }
    connector_parse_message(cc, qe);
    connector_autowap(cc, qe);
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c != nullptr) {
        const time_t now = xgetsecs2(kFn);
        // Comes ahead of the counters, so a message refused by flood control does not show up in
        // the session's or the connector's statistics.
        if (int rc = flood_isok(cc, qe, now); rc != 0) {
            qe_free(qe);
            return rc;
        }
        if (cc->qstats != nullptr) qstats_inc(cc->qstats, now);
        if (c->qstats != nullptr) qstats_inc(c->qstats, now);
        // A configured port above 0 overrides the one the message brought; 0 or less leaves the
        // message's own port alone.
        if (c->destport_in > 0) qe_option_replaceint(qe, ZRP_KEY_DESTPORT, c->destport_in);
        if (c->sourceport_in > 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEPORT, c->sourceport_in);
    }
    // Refuses only a validity that is present and used up: a value of 0 or -5 is refused, a
    // missing option passes. A non-zero CONF_NOEXPIRE and proxy sessions skip the test.
    if (dynconf3_get_long_value(nullptr, CONF_NOEXPIRE, 0) == 0 && !is_proxy_session(cc) &&
        qe_option_get(qe, ZRP_KEY_VP) != nullptr && qe_option_getint(qe, ZRP_KEY_VP, 0) <= 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s validity of message already over, refused\n", kFn, cc_nameno(cc, "(null)"));
        qe_free(qe);
        return INTAKE_RC_EXPIRED;
    }
    // The charge is reserved before the message is handed over (once its
    // target is known, when it is routed here): from then on it belongs to
    // the queues, and a quick centre may have sent and freed it before
    // this thread looks at it again.  A refusal gives the reservation back.
    // The reservation is the credit check that counts: the balance may have
    // gone since the check before intake, to another session of the user.
    // An HLR look-up reserves one look-up of the user.
    // The id goes out only once the routing sink has saved and queued the
    // message: a failed save is answered as a failure.
    const int qflags = msgtype == ZRP_MSGTYPE_DLR ? ROUTE_QFLAGS_DLR : ROUTE_QFLAGS_MESSAGE;
    // Routing fills a local id, which is copied out only on success, so the caller's id stays
    // cleared after a failure.
    qeid_t got{};
    int rc;
    if (c != nullptr && c->unrouted != nullptr) {
        // A routing thread routes it after the answer: priced with what is
        // known now; the send reserves what its target adds.
        if (int crc = connector_credit_hooks()->access_charge(cc, qe, nullptr); crc != 0) {
            qe_free(qe);
            return crc;
        }
        std::string reserved;
        // The reservation and the message id are copied before routing, since the entry may
        // already be freed when the refund and the journal need them.
        if (const char *r = qe_option_get(qe, ZRP_KEY_CHARGE_RESERVED); r != nullptr) reserved = r;
        const std::string msgid = qe->id_s;
        rc = connector_doroute(cc, qe, qflags, &got);
        if (rc != 0 && !reserved.empty()) connector_credit_hooks()->access_refund(cc, msgtype, reserved.c_str());
        // Handed over (and answered) or given back.
        chargejournal_settle(msgid.c_str());
    } else {
        // Priced once routed: the target's CHARGES may set what it costs.
        rc = connector_doroute_charged(cc, qe, qflags, &got);
    }
    if (rc != 0) return rc;
    if (id != nullptr) *id = got;
    return 0;
}

// Ends a round of messages whose charges are still pending in the journal. The refunds must come
// before chargejournal_settle_all, because they are driven by the pending entries; on success the
// charges stand and are only settled.
void connector_round_saved(connectorchild_t *cc, int saved) {
    if (!saved) {
        // Refused: what their messages were charged goes back.
        for (const chargejournal_entry_t &e : chargejournal_pending())
            connector_credit_hooks()->access_refund(cc, ZRP_MSGTYPE_NORMAL, e.amount.c_str());
    }
    chargejournal_settle_all();
}

// Turns a decoded message into a queue entry without routing it. The caller owns the returned
// entry; on null, *result holds the reason and nothing is left to free. Credit and queue space are
// tested before the entry is created, so a refused session costs little work.
QE *connector_message_to_qe(connectorchild_t *cc, message_t *m, qeid_t *id, int *result) {
    static const char *const kFn = "connector_message_to_qe";
    int dummy = 0;
    // Pointing at a local lets the code below store a reason without testing for null each time.
    if (result == nullptr) result = &dummy;
    *result = 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter message at %p\n", kFn, cc_nameno(cc, "(null)"), static_cast<void *>(m));
    reset_id(id);
    if (m == nullptr) {
        *result = INTAKE_RC_BAD_HEADER;
        return nullptr;
    }
    if (cc != nullptr) throttle_control_cc(cc);
    if (cc != nullptr) {
        if (int rc = connector_credit_hooks()->access_checkcredit_for_pdus(cc, 1, nullptr); rc != 0) {
            *result = rc;
            return nullptr;
        }
    }
    if (cc != nullptr && connectors_totalqueuesizeexceeded(cc->connector, nullptr)) {
        *result = INTAKE_RC_FULL;
        return nullptr;
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        *result = INTAKE_RC_FULL;
        return nullptr;
    }
    int forced = 0;
    if (int rc = connector_setaddresses(cc, qe, vbuf_tostring(&m->sourceaddr), vbuf_tostring(&m->destaddr),
                                        &forced);
        rc != 0) {
        qe_free(qe);
        *result = rc;
        return nullptr;
    }
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c != nullptr) {
        // When the source address was forced, the type and numbering plan the client sent describe
        // a different address, so -1 is passed in their place. The destination keeps the client's
        // values.
        connector_setaddrton(c, qe, 0, 0, forced ? -1 : m->sourceaddr_ton);
        connector_setaddrnpi(c, qe, 0, 0, forced ? -1 : m->sourceaddr_npi);
        connector_setaddrton(c, qe, 1, 0, m->destaddr_ton);
        connector_setaddrnpi(c, qe, 1, 0, m->destaddr_npi);
    }
    if (vbuf_length(&m->udh) > 0) {
        int xlen = 0;
        qe_update_udh(qe, vbuf_tostring(&m->udh), &xlen, static_cast<int>(vbuf_length(&m->udh)),
                      c != nullptr && (connector_getflags(c, 0) & CF0_CDMA) != 0);
        // A missing header after the update means the bytes could not be used, and the message is
        // refused instead of losing its header unnoticed.
        if (qe->udh == nullptr) {
            qe_free(qe);
            *result = INTAKE_RC_BAD_HEADER;
            return nullptr;
        }
    }
    // A non-zero dcs takes precedence and m->charcode is then ignored; charcode counts only when
    // dcs is 0. Both come before the text conversion, so the coding is already in the entry when
    // connector_formatmessage_in runs.
    if (m->dcs != 0) {
        qe_parsedcs(qe, m->dcs);
    } else if (m->charcode != 0) {
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, m->charcode);
    }
    const int len = connector_formatmessage_in(cc, qe, vbuf_tostring(&m->message),
                                               static_cast<int>(vbuf_length(&m->message)));
    if (c != nullptr && (connector_getflags(c, 0) & CF0_REJECT_EMPTY) != 0 && len <= 0) {
        qe_free(qe);
        *result = INTAKE_RC_EMPTY;
        return nullptr;
    }
    // The decoded message marks a missing validity with INT_MIN, which is translated to the marker
    // that connector_checkvp is given for "unset".
    connector_checkvp(cc, qe, m->vp == INT_MIN ? CONNECTOR_VP_UNSET : m->vp);
    // A 0 writes no option, which leaves the request unset, so that connector_should_create_dlr2
    // can still apply DEFAULT_DLR_IN.
    if (m->dlr != 0) qe_option_replaceint(qe, ZRP_KEY_DLR, m->dlr);
    copy_options(qe, &m->oh);
    return qe;
}

int connector_handle_message(connectorchild_t *cc, message_t *m, qeid_t *id) {
    int rc = 0;
    QE *qe = connector_message_to_qe(cc, m, id, &rc);
    if (qe == nullptr) return rc;
    // A name given in the message itself replaces the session's user name that connector_createqe
    // stored.
    if (vbuf_length(&m->username) > 0) qe_option_replace(qe, ZRP_KEY_USERNAME, vbuf_tostring(&m->username));
    // The hook sees the finished entry before any intake check or charge. A non-zero result
    // refuses the message and becomes the caller's answer.
    if (int prc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr); prc != 0) {
        qe_free(qe);
        return prc;
    }
    return connector_handle_received(cc, qe, id);
}

// Fills a protocol-neutral message from a queue entry for the drivers to encode. Returns 0, or 2
// with the reason in *status. The entry is not freed on failure, and m may then be partly filled;
// m->qe is set only at the end, so it links the two on success alone.
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *m, int *status) {
    static const char *const kFn = "qe_unpack";
    int dummy = 0;
    if (status == nullptr) status = &dummy;
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    if (qe == nullptr || m == nullptr || cc == nullptr || cc->connector == nullptr) {
        *status = 5;
        return 2;
    }
    connector_t *c = cc->connector;
    // The addresses come first, because the report decision and the type and numbering plan
    // look-ups below work on the formatted texts.
    if (int rc = connector_getaddresses(cc, qe, &m->sourceaddr, &m->destaddr); rc != 0) {
        *status = rc;
        return 2;
    }
    m->messagetype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    // MMS bodies are built by the MMS drivers themselves; here an MMS is
    // handed on with its stored text.
    if ((connector_getflags(c, 1) & CF1_SPLIT) != 0 && m->messagetype != ZRP_MSGTYPE_MMS) {
        // The list is created on first use and kept for a later unpack into the same message; it
        // frees its parts through free_pdu.
        if (m->pdus == nullptr) m->pdus = pbuf_create(4, 4, free_pdu);
        if (int rc = connector_split(cc, m->pdus, qe, nullptr); rc != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s error splitting message %s on the way out\n", kFn, cc->nameno,
                  qe_id_s(qe));
            *status = rc;
            return 2;
        }
        // The parts carry the text in this branch; the message itself takes only the character
        // code and report value of the first part, or 0 for both when there is none.
        auto *first = static_cast<qepdu_t *>(pbuf_size(m->pdus) > 0 ? pbuf_getat(m->pdus, 0) : nullptr);
        m->charcode = first != nullptr ? first->charcode : 0;
        m->dlr = first != nullptr ? first->dlr : 0;
    } else {
        const int code = connector_getcharcode(c, qe);
        vbuf_init(&m->message);
        connector_formatmessage_out(cc, qe, code, &m->charcode, &m->message);
        m->len = static_cast<int>(vbuf_length(&m->message));
        // Must follow connector_getaddresses, as the formatted addresses are handed on to the
        // report store, and should run once per send because it marks the pending record.
        m->dlr = connector_dlrvalue(cc, qe, &m->sourceaddr, &m->destaddr);
        m->udhlen = udh_generate(qe->udh, &m->udh);
        if ((connector_getflags(c, 0) & CF0_REJECT_EMPTY) != 0 && m->len == 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s rejecting empty message %s on the way out\n", kFn, cc->nameno,
                  qe_id_s(qe));
            *status = INTAKE_RC_EMPTY;
            return 2;
        }
    }
    m->sourceaddr_ton = connector_getaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, &m->sourceaddr);
    m->sourceaddr_npi = connector_getaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, &m->sourceaddr);
    m->destaddr_ton = connector_getaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, &m->destaddr);
    m->destaddr_npi = connector_getaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, &m->destaddr);
    // The message may hold an id from an earlier use, which is freed before the pointer is
    // replaced.
    oqa_free(m->id);
    m->id = xstrdup(qe_id_s(qe));
    // An unset validity leaves m->vp as the caller initialised it.
    if (const int vp = connector_get_vp(c, qe); vp != CONNECTOR_VP_UNSET) m->vp = vp;
    if (const char *in = qe_option_get(qe, ZRP_KEY_MESSAGEIDIN); in != nullptr) vbuf_append(&m->messageid_in, in);
    m->status = qe_option_getint(qe, ZRP_KEY_STATUS, 0);
    m->dcs = qe_calculate_dcs(ct, qe, m->charcode);
    // Only the two low bits count, so the class is 0 to 3: a stored 5 becomes 1. A missing option
    // gives -1, which stays distinct from class 0.
    m->msgclass = qe_option_get(qe, ZRP_KEY_MSGCLASS) != nullptr ? (qe_option_getint(qe, ZRP_KEY_MSGCLASS, 0) & 3)
                                                                 : -1;
    if ((connector_getflags(c, 0) & CF0_USEDELTIME) == 0)
        m->deltime = qe_option_gettime(qe, ZRP_KEY_DELTIME, 0);
    m->protocolid = connector_getprotocolid(c, qe, 0);
    int kwlen = 0;
    // The keyword is appended by its explicit length, not as a terminated text, and the returned
    // buffer belongs to this function, which frees it after the copy.
    if (char *kw = connector_getkeyword(c, qe, &kwlen); kw != nullptr) {
        vbuf_append2(&m->keyword, kw, kwlen);
        oqa_free(kw);
    }
    // These fields are filled only for connectors that carry them as optional parameters; -1 tells
    // the driver that a value is absent.
    if ((connector_getflags(c, 0) & CF0_UDHVIAOPTIONAL) != 0) {
        m->sourceport = opt_or_unset(qe, ZRP_KEY_SOURCEPORT);
        m->destport = opt_or_unset(qe, ZRP_KEY_DESTPORT);
        m->concatsmsref = opt_or_unset(qe, ZRP_KEY_CONCATSMSREF);
        m->concatsmsseq = opt_or_unset(qe, ZRP_KEY_CONCATSMSSEQ);
        m->concatsmsmax = opt_or_unset(qe, ZRP_KEY_CONCATSMSMAX);
    }
    const bool custom = (connector_getflags(c, 1) & CF1_ALLOW_CUSTOM_OPTIONS_OUT) != 0;
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        if (o == nullptr || o->key <= 0 || zrp_option_isdeleted(o) || sent_in_fields(o->key)) continue;
        // These two option kinds leave the gateway only over connectors that allow them; on others
        // they are dropped without failing the message.
        if ((o->key == ZRP_KEY_SMPPOPTION || o->key == ZRP_KEY_CUSTOM_OPTION) && !custom) continue;
        if (zrp_issystemkwh(zrp_getkwhfromkey(o->key))) continue;
        // A copy is added, so the message's option list does not share storage with the entry's.
        if (zrp_option_t *copy = zrp_option_dup(o); copy != nullptr) zrp_oh_add0(&m->oh, copy);
    }
    m->qe = qe;
    *status = 0;
    return 0;
}

// Builds a delete request for a message known from its report record. A ton or npi of 0 or more
// asks for the source address to be included; with ton -1 and npi 1 the source goes in, but only
// its numbering plan is set. The caller owns the result, which is null without a record or entry.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton, int npi) {
    static const char *const kFn = "connector_build_forward_delete_qe";
    if (info == nullptr) return nullptr;
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return nullptr;
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DELETE);
    qe_option_replace(qe, ZRP_KEY_MESSAGEID, nonnull(info->keyword));
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&dest, nonnull(info->destaddr));
    const bool with_source = ton >= 0 || npi >= 0;
    if (with_source) {
        vbuf_append(&source, nonnull(info->sourceaddr));
        CCLOG(cc, XLOG_DEBUG, "%s: %s forwarding delete request for `%s' -> `%s', keyword `%s'\n", kFn,
              cc_nameno(cc, "(null)"), vbuf_tostring(&source), vbuf_tostring(&dest), nonnull(info->keyword));
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s forwarding delete request for `%s', id `%s', keyword `%s'\n", kFn,
              cc_nameno(cc, "(null)"), vbuf_tostring(&dest), nonnull(info->id), nonnull(info->keyword));
    }
    // Called before the options below, so the caller's explicit type and numbering plan are the
    // last values written for the source.
    connector_setformattedaddresses(cc, qe, with_source ? &source : nullptr, &dest);
    if (with_source) {
        if (ton >= 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, ton);
        if (npi >= 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRNPI, npi);
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return qe;
}

// Looks through the queues of the connectors, not just the caller's. Returns 0 when the message
// was found and ended as deleted, -1 when no queue holds it, for example because it has already
// been sent.
int connector_delete_qe(connectorchild_t *cc, const char *id) {
    static const char *const kFn = "connector_delete_qe";
    CCLOG(cc, XLOG_DEBUG2, "%s: %s looking for qe %s\n", kFn, cc_nameno(cc, "(null)"), nonnull(id));
    int status = 0;
    connector_t *c = nullptr;
    QE *qe = connector_queue_extractid_anywhere(id, nullptr, 1, &status, &c, nullptr);
    if (qe == nullptr) return -1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s got qe %p for id %s on connector %s\n", kFn, cc_nameno(cc, "(null)"),
          static_cast<void *>(qe), nonnull(id), c != nullptr && c->name != nullptr ? c->name : "");
    // The message is ended on behalf of the connector whose queue held it, through that
    // connector's dummy child, as the session asking for the deletion may belong to another one.
    connector_terminateqe(connector_getdummychild(c), qe, CONNECTOR_EVENT_DELETE, 0, ZRP_STATUS_DELETED, 0);
    return 0;
}

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc) {
    connectorchild_t *partner = cc != nullptr ? proxy_first_partner(cc) : nullptr;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s first proxy partner of %d is %p %s\n", "connector_getmyproxycc",
          cc_nameno(cc, "(null)"), cc != nullptr ? cc->instance : -1, static_cast<void *>(partner),
          cc_nameno(partner, "none"));
    return partner;
}

// Translates a partner's error code into this session's protocol. Equal protocols pass the code
// through unchanged, SMPP and UCP are mapped by the tables of this session's connector, and any
// other pairing gives def. The text is emptied first and can be filled only when a UCP session
// gets an SMPP code.
int connector_proxied_error(connectorchild_t *cc, int code, int def, vbuf_t *text) {
    if (text != nullptr) vbuf_init(text);
    connectorchild_t *partner = connector_getmyproxycc(cc);
    // cc needs no null test of its own: connector_getmyproxycc returns no partner for a null
    // child, so the first condition already ends that case.
    if (partner == nullptr || cc->connector == nullptr || partner->connector == nullptr) return def;
    const protocol_t mine = cc->connector->protocol;
    const protocol_t theirs = partner->connector->protocol;
    if (mine == theirs) return code;
    if (mine == PROTOCOL_SMPP && theirs == PROTOCOL_UCP)
        return map_get(static_cast<const map_t *>(cc->connector->ucp_to_smpp_map), code, def);
    if (mine == PROTOCOL_UCP && theirs == PROTOCOL_SMPP)
        return map_get_int_string(static_cast<const map_t *>(cc->connector->smpp_to_ucp_ec_map), code, def, text);
    return def;
}

}  // extern "C"

