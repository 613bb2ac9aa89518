// Queue merging, expiry, requeueing and re-routing.  See connectorreroute.h.
#include "engine/connectorreroute.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectorops.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreader.h"
#include "engine/connectorresponse.h"
#include "engine/connectorroute.h"
#include "engine/connectortext.h"
#include "engine/merge_in.h"
#include "engine/orphans.h"
#include "engine/queue.h"
#include "engine/routelog.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/qe_db.h"
#include "store/storetypes.h"

namespace {

using Hold = mutex_hold;

// Stands for "nothing in this queue expires": connector_checkexpire starts each scan with it, and
// a connector left at this value is skipped until expire_at is lowered.
constexpr time_t kNeverExpires = 0x7fffffff;
// A whole queue is moved away at most once in this many seconds (plus one).
constexpr time_t kRerouteGap = 4;

connector_t *connector_of(connectorchild_t *cc) { return cc != nullptr ? cc->connector : nullptr; }

struct timeval now_tv() {
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    struct timeval tv;
    tv.tv_sec = secs;
    tv.tv_usec = static_cast<suseconds_t>(usecs);
    return tv;
}

// Seconds a set of parts waits after its latest part arrived; 10 is passed as the default for the
// configuration value.
int merge_expires() { return static_cast<int>(dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10)); }

// Frees a message with its store record; a joined message takes its parts
// with it.
void discard(connectorchild_t *cc, QE *qe) {
    // The parts are detached first and taken out of the list one by one, so neither freeing the
    // list nor freeing the joined message reaches them a second time. Each message leaves the
    // merge table before it is freed, since a slot there would otherwise keep a dangling pointer.
    if (qe == nullptr) return;
    pbuf_t *parts = qe->parts;
    qe->parts = nullptr;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *part = static_cast<QE *>(pbuf_takeat(parts, i));
        if (part == nullptr) continue;
        connector_queue_delete(cc, part);
        qe_free(part);
    }
    pbuf_free(parts);
    connector_queue_delete(cc, qe);
    qe_free(qe);
}

// Ends a message for good as FAILED, with its report.
void fail(connectorchild_t *cc, QE *qe, int errcode, const char *text) {
    qe->post_response = nullptr;
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, ZRP_STATUS_FAILED, errcode, text);
}

void route_log(QE *qe, int status, connector_t *c) {
    // Body and options go into the route log only when the connector's second flag word asks for
    // them.
    const int f2 = connector_getflags(c, 2);
    routelog_update(qe, status, connector_name_or_empty(c), (f2 & CF2_ENABLE_MESSAGEBODY) != 0 ? 1 : 0,
                    (f2 & CF2_ENABLE_MESSAGEOPTION) != 0 ? 1 : 0);
}

// Hands an entry that found no connector to the orphan queue, which takes
// it (saved first) or ends it when the queue is off.
void to_orphans(QE *qe) { orphan_add(qe, 1); }

// A message bound to an instance (a session) of one connector that moves
// to another: the binding means nothing there (no child, or an unrelated
// one, has that instance), and kept it would leave the message on a list
// no child takes from.
void unbind_for(QE *qe, connector_t *from, connector_t *to) {
    if (qe->instance >= 0 && from != to) qe_option_delete(qe, ZRP_KEY_INSTANCE);
}

// Compares pointers, not contents. A message written as several PDUs turns up once per PDU during
// a flush, and listing it once is what keeps it from being freed or retried several times.
void append_once(pbuf_t *list, void *item) {
    if (pbuf_find(list, pbuf_cmp_pointer, item) == nullptr) pbuf_append(list, item);
}

}  // namespace

// Puts a message back without counting an attempt. A plain message gives the result of
// connector_addqe; a joined one is split, its parts are queued one by one and the empty wrapper is
// freed. A part that cannot be added turns the result into -1, but the remaining parts are still
// tried, so -1 does not mean that nothing was queued.
extern "C" int connector_requeue(connector_t *c, QE *qe) {
    if (qe == nullptr) return 0;
    if (pbuf_size(qe->parts) == 0) return connector_addqe(c, qe);
    pbuf_t *parts = qe->parts;
    qe->parts = nullptr;
    int rc = 0;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *part = static_cast<QE *>(pbuf_takeat(parts, i));
        if (part != nullptr && connector_addqe(c, part) != 0) rc = -1;
    }
    pbuf_free(parts);
    qe_free0(qe);
    return rc;
}

namespace {

// ---- merging ------------------------------------------------------------------

int concat_max(const QE *qe) { return qe->udh != nullptr ? qe->udh->concatmax : -1; }
// The -1 for a message without a header fails the range test in connector_shouldmerge, as real
// part numbers start at 1.
int concat_seq(const QE *qe) { return qe->udh != nullptr ? qe->udh->concatseq : -1; }

}  // namespace

extern "C" void qe_mergeinfo_release(void *value) {
    auto *info = static_cast<qe_mergeinfo_t *>(value);
    if (info == nullptr) return;
    // Parts still held when the connector goes: their stored records stay
    // for the next start.
    for (int i = 0; i < info->nparts; i++) qe_free0(info->parts[i]);
    qe_mergeinfo_free(info);
}

namespace {

// Counts the occupied slots. Zero means the set holds no message, which is the condition for
// dropping it from the table outside a successful join.
int filled(const qe_mergeinfo_t *info) {
    int n = 0;
    for (int i = 0; i < info->nparts; i++)
        if (info->parts[i] != nullptr) n++;
    return n;
}

// Charcode handling and body of a joined message.
void merge_body(connectorchild_t *cc, QE *joined, QE **parts, int nparts) {
    static const char *const kFn = "connector_merge";
    connector_t *c = connector_of(cc);
    // The scan below settles the charset. A part with code 0 or 2 ends it and leaves that code in
    // forced; another explicit code is remembered in suggested, the last one seen winning, and
    // asks for conversion. Parts without the option say nothing, and when no part has it the
    // bodies are appended byte for byte and no charcode is set here.
    int forced = -1;
    int suggested = -1;
    bool convert = false;
    for (int i = 0; i < nparts; i++) {
        if (qe_option_get(parts[i], ZRP_KEY_CHARCODE) == nullptr) continue;
        const int code = qe_option_getint(parts[i], ZRP_KEY_CHARCODE, -1);
        if (code == 0 || code == 2) {
            forced = code;
            break;
        }
        suggested = code;
        convert = true;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s forced charcode %d do_convert %s\n", kFn, cc_nameno(cc), forced,
          convert ? "yes" : "no");
    // Holds UCS2 while convert is set and the parts' raw bytes otherwise; the branches further
    // down depend on which of the two it is.
    vbuf_t body;
    vbuf_init0(&body);
    for (int i = 0; i < nparts; i++) {
        int len = 0;
        const char *m = qe_get_message(parts[i], &len, nullptr);
        if (m == nullptr || len <= 0) continue;
        if (convert) {
            // While converting, a part without a charcode of its own is read as
            // default_charcode_text, so parts with different codes still end up in one common
            // charset.
            const int from = qe_option_getint(parts[i], ZRP_KEY_CHARCODE, default_charcode_text);
            xstrcharset2(m, len, from, CHARCODE_UCS2, &body);
        } else {
            vbuf_append2(&body, m, len);
        }
    }
    // suggested is set only together with convert, so the body is already UCS2 here. Clearing
    // convert skips the way back to a smaller charset and stores the body as it stands, labelled
    // UCS2.
    if (suggested == CHARCODE_UCS2 && (connector_getflags(c, 1) & CF1_DISABLE_UCS2_DOWNGRADE) != 0) {
        convert = false;
        forced = CHARCODE_UCS2;
    }
    if (convert) {
        // Later lines override earlier ones: the global default, then the connector's outgoing
        // default when it is 0 or more, then a code the parts themselves carried, unless that was
        // UCS2.
        int desired = default_charcode_text;
        if (c != nullptr && c->default_charcode_text_out >= 0) desired = c->default_charcode_text_out;
        if (suggested >= 0 && suggested != CHARCODE_UCS2) desired = suggested;
        char *out = nullptr;
        int outlen = 0;
        int outcode = desired;
        // The code stored is outcode, the one reported for the result, and not the desired one,
        // because the two may differ. When shrinking fails, the UCS2 body is kept, so no text is
        // lost.
        if (xstrshrink(vbuf_tostring(&body), vbuf_length(&body), &out, &outlen, desired, &outcode) == 0) {
            qe_option_replaceint(joined, ZRP_KEY_CHARCODE, outcode);
            qe_option_replace2(joined, ZRP_KEY_MESSAGE, out, outlen);
            oqa_free(out);
        } else {
            qe_option_replaceint(joined, ZRP_KEY_CHARCODE, CHARCODE_UCS2);
            qe_option_replace2(joined, ZRP_KEY_MESSAGE, vbuf_tostring(&body), vbuf_length(&body));
        }
    } else {
        if (forced >= 0) qe_option_replaceint(joined, ZRP_KEY_CHARCODE, forced);
        qe_option_replace2(joined, ZRP_KEY_MESSAGE, vbuf_tostring(&body), vbuf_length(&body));
    }
    vbuf_freeptr(&body);
}

// Copies one option of the first part to the joined message. The id is left out because the joined
// message gets its own, the body because merge_body writes it, and the three concat options
// because with them the joined message would look like a part again.
void copy_option(zrp_option_t *option, void *target) {
    if (option == nullptr) return;
    switch (option->key) {
    case ZRP_KEY_ID:
    case ZRP_KEY_MESSAGE:
    case ZRP_KEY_CONCATSMSREF:
    case ZRP_KEY_CONCATSMSSEQ:
    case ZRP_KEY_CONCATSMSMAX:
        return;
    default:
        connector_copyfrompart(option, target);
    }
}

// The joined message of a complete set (the caller holds mergelock and
// removes the set afterwards); null when memory runs out.
QE *join(connectorchild_t *cc, qe_mergeinfo_t *info, const struct timeval *now) {
    static const char *const kFn = "connector_merge";
    // The total is for the log line only. The code below relies on a full set: it reads each slot
    // without testing for null.
    int total = 0;
    for (int i = 0; i < info->nparts; i++) total += qe_option_getint(info->parts[i], ZRP_KEY_MESSAGELEN, 0);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Found all %d parts for qe %s, total length %d\n", kFn, cc_nameno(cc),
          info->nparts, qe_id_s(info->parts[0]), total);
    QE *joined = qe_create_at_timeval(now);
    if (joined == nullptr) return nullptr;
    // The list frees its entries with qe_free0, so parts still attached when the joined message
    // goes lose their memory but not their stored records.
    joined->parts = pbuf_create(info->nparts, 0, [](void *qe) { qe_free0(static_cast<QE *>(qe)); });
    if (joined->parts == nullptr) {
        qe_free0(joined);
        return nullptr;
    }
    // Options come from part 1 alone; what the other parts carried stays on them and is available
    // again if the message is split.
    qe_foreach_option(info->parts[0], copy_option, joined);
    // Up to here nothing has been taken from the set, so a failure only has to free the new
    // message, and the caller still finds all the parts in their slots.
    if (qe_db_getid(joined) != 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s no id for the joined message of qe %s\n", kFn, cc_nameno(cc),
              qe_id_s(info->parts[0]));
        pbuf_free(joined->parts);
        joined->parts = nullptr;
        qe_free0(joined);
        return nullptr;
    }
    joined->profdata = info->profdata;
    merge_body(cc, joined, info->parts, info->nparts);
    // Ownership moves only after merge_body has read the parts. Clearing the slots matters,
    // because the caller removes the set next and qe_mergeinfo_release frees whatever a slot still
    // holds.
    for (int i = 0; i < info->nparts; i++) {
        pbuf_append(joined->parts, info->parts[i]);
        info->parts[i] = nullptr;
    }
    return joined;
}

// State of one walk over the merge table. Once found is set, the remaining sets are passed over,
// so a walk releases at most one part.
struct ExpiredWalk {
    connectorchild_t *cc;
    time_t now;
    QE *found;
};

void find_expired(void *value, void *arg) {
    auto *info = static_cast<qe_mergeinfo_t *>(value);
    auto *w = static_cast<ExpiredWalk *>(arg);
    if (info == nullptr || w->found != nullptr) return;
    // The deadline second itself still counts as waiting: a set with expires 110 is left alone at
    // 110 and gives up its parts from 111 on.
    if (info->expires >= w->now) {
        CCLOG(w->cc, XLOG_DEBUG2, "%s: %s entry at %p expires in %ld seconds\n", "connector_merge_expired",
              cc_nameno(w->cc), value, static_cast<long>(info->expires - w->now));
        return;
    }
    // A set whose parts have all gone has nothing to give; it must not
    // keep the parts of other expired sets waiting.
    for (int i = 0; i < info->nparts; i++) {
        QE *qe = info->parts[i];
        if (qe == nullptr) continue;
        info->parts[i] = nullptr;
        CCLOG(w->cc, XLOG_DEBUG2, "%s: %s entry at %p releases qe `%s'\n", "connector_merge_expired", cc_nameno(w->cc),
              value, qe_id_s(qe));
        // The part leaves the set for good and will be sent on its own, so its merging mark goes
        // too. The other parts stay in their slots, and each later call of connector_merge_expired
        // takes the next one.
        qe_setmerging(qe, 0);
        w->found = qe;
        return;
    }
}

// Matches sets that ran out of time and hold no part. One that still has parts must stay, as they
// are handed out one per call.
int empty_and_expired(void *value, void *arg, void **) {
    auto *info = static_cast<qe_mergeinfo_t *>(value);
    return info != nullptr && info->expires < *static_cast<const time_t *>(arg) && filled(info) == 0 ? 1 : 0;
}

// ---- expiry --------------------------------------------------------------------

int take_expired(void *item, void *arg) {
    // Selects a message whose expiry time has passed and, for those that stay, keeps the earliest
    // time in info->next. With now at 1000, a message due at 999 is taken, while one due at 1000
    // stays and sets next to 1000. A time of 0 or less means no expiry and does not influence
    // next.
    auto *qe = static_cast<QE *>(item);
    auto *info = static_cast<expire_info_t *>(arg);
    const time_t at = qe_expire_at(qe);
    if (at <= 0) return 0;
    if (at < info->now) return 1;
    if (at < info->next) info->next = at;
    return 0;
}

// Runs once for each list of a connector. All lists add to the same result and the same next time,
// so next is meaningful only after the last list.
void extract_expired(list_t *list, void *arg) {
    auto *info = static_cast<expire_info_t *>(arg);
    pbuf_t *taken = list_extractall(list, take_expired, info);
    if (taken == nullptr) return;
    pbuf_appendall(&info->result, taken);
    pbuf_free(taken);
}

// ---- re-routing ----------------------------------------------------------------------

void extract_all(list_t *list, void *arg) {
    auto *to = static_cast<pbuf_t *>(arg);
    // Empties the list without regard to hold times or bindings, as the whole queue is moving.
    xlog(XLOG_DEBUG2, "%s: enter list at %p, size %d\n", "connector_reroute_queue", static_cast<void *>(list),
         list_size(list));
    pbuf_t *taken = list_extractall(
        list, [](void *, void *) { return 1; }, nullptr);
    if (taken == nullptr) return;
    pbuf_appendall(to, taken);
    pbuf_free(taken);
}

// ---- dissolving a child's operations --------------------------------------------------

int oktosend_func(void *item, void *arg) { return qe_oktosend(static_cast<QE *>(item), static_cast<qe_match_t *>(arg)); }

// The next message the child could take, whatever its hold-until time and
// whether or not the child may send now: a session on hold, forced closed
// or leaving its proxy pairing still has its messages discarded.
QE *take_any(connectorchild_t *cc) {
    qe_match_t m;
    // QMATCH_IGNORE_HOLD lets messages with a future hold-until time match as well. The search
    // goes through the child's list, then the second list if there is one, then the store, so null
    // means that none of the three has a match.
    qe_match_init(cc, &m, nullptr, QMATCH_IGNORE_HOLD);
    list_t *second = nullptr;
    list_t *list = connector_getqueue(cc, nullptr, 0, &second, nullptr);
    auto *qe = static_cast<QE *>(list_extractbyfunc(list, oktosend_func, &m));
    if (qe == nullptr && second != nullptr) qe = static_cast<QE *>(list_extractbyfunc(second, oktosend_func, &m));
    if (qe == nullptr) qe = qe_db_next(&m);
    qe_match_clear(&m);
    return qe;
}

struct FlushArg {
    cc_delete_pending_t *dp;
    bool proxy;       // the child is in a proxy state
    pbuf_t *dropped;  // messages of a proxy session, freed afterwards
};

int kill_pending(void *element, const void *arg) {
    auto *op = static_cast<oppending_t *>(element);
    const auto *a = static_cast<const FlushArg *>(arg);
    connectorchild_t *cc = a->dp->cc;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s kill oppending for operation %ld trn %d qepdu at %p\n", "connector_ccops_flush",
          cc->nameno, static_cast<long>(op->operation), op->trn, static_cast<void *>(op->qepdu));
    // The message pointer is fetched before the PDU is freed below. One message may have several
    // pending PDUs, hence the look into both lists before it is added to one.
    QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
    if (qe != nullptr) {
        if (a->proxy || (qe->flags & QE_FLAG_PROXY_ROUTED) != 0) {
            append_once(a->dropped, qe);
        } else if (pbuf_find(a->dp->failed, pbuf_cmp_pointer, qe) == nullptr &&
                   pbuf_find(a->dp->busyones, pbuf_cmp_pointer, qe) == nullptr) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s restore qe %s npdus %d acked %d nacked %d\n", "connector_ccops_flush",
                  cc->nameno, qe_id_s(qe), qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, 0), qe->npdusacked,
                  qe->npdusnaked);
            // A message with a refused part goes to failed, where the retry counts as an attempt.
            // One without goes to busyones and is requeued with its attempts unchanged, unless the
            // flush later finds another of its parts written and unanswered.
            pbuf_append(qe->npdusnaked > 0 ? a->dp->failed : a->dp->busyones, qe);
        }
    }
    qepdu_free(op->qepdu);
    op->qepdu = nullptr;
    oppending_free(op);
    return 1;
}

}  // namespace

extern "C" {

// ---- merging ----------------------------------------------------------------

int connector_shouldmerge(connectorchild_t *cc, QE *qe) {
    // The tests on the message come first and the connector's flag last. A part numbered 1 to max
    // of at least 2 qualifies: 3 of 3 does, 0 of 3 and 4 of 3 do not. connector_merge and
    // connector_unmerge use the part number minus 1 as slot index, so 0 must not get through.
    static const char *const kFn = "connector_shouldmerge";
    if (qe == nullptr) return 0;
    if (qe->udh == nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s has no udh, leaving\n", kFn, cc_nameno(cc), qe_id_s(qe));
        return 0;
    }
    const int max = concat_max(qe);
    if (max <= 1) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s doesn't have multiple parts, leaving\n", kFn, cc_nameno(cc), qe_id_s(qe));
        return 0;
    }
    const int seq = concat_seq(qe);
    if (seq < 1 || seq > max) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s has invalid concat info, leaving\n", kFn, cc_nameno(cc), qe_id_s(qe));
        return 0;
    }
    return (connector_getflags(connector_of(cc), 1) & CF1_MERGE) != 0 ? 1 : 0;
}

// Creates an empty set with every slot null, or gives null for a count below 1 or when memory runs
// out. expires starts at now; connector_merge moves it forward as soon as it stores the part.
qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now) {
    if (nparts < 1) return nullptr;
    auto *info = static_cast<qe_mergeinfo_t *>(oqa_calloc(1, sizeof(qe_mergeinfo_t)));
    if (info == nullptr) return nullptr;
    info->parts = static_cast<QE **>(oqa_calloc(static_cast<size_t>(nparts), sizeof(QE *)));
    if (info->parts == nullptr) {
        oqa_free(info);
        return nullptr;
    }
    info->nparts = nparts;
    info->expires = now;
    profiling_init(&info->profdata);
    return info;
}

// Frees the set and its slot array but not the messages in the slots. Those must have been moved
// out or released before, as qe_mergeinfo_release does.
void qe_mergeinfo_free(qe_mergeinfo_t *info) {
    if (info == nullptr) return;
    profiling_release(&info->profdata);
    oqa_free(info->parts);
    oqa_free(info);
}

QE *connector_merge(connectorchild_t *cc, QE *qe, const struct timeval *now) {
    static const char *const kFn = "connector_merge";
    if (qe == nullptr || !connector_shouldmerge(cc, qe)) return qe;
    connector_t *c = cc->connector;
    // One time value serves the whole call, so the set's deadline and the creation time of the
    // joined message agree.
    const struct timeval t = now != nullptr ? *now : now_tv();
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter qe %s\n", kFn, cc_nameno(cc), qe_id_s(qe));
    // Marked before it enters the table, because once the lock is released another thread may
    // already release the part through connector_merge_expired.
    qe_setmerging(qe, 1);
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    // What the merge table decided: hold (null), send another part as it is
    // (earlier >= 0: the slot it came from), or the joined message.
    QE *result = nullptr;
    int earlier = -1;
    int missing = 0;
    bool joined = false;
    {
        // The lock covers the lookup, the store into the slot, the completeness test and the join.
        // Two threads bringing the last two parts therefore cannot both see a full set, or both
        // miss it.
        Hold h(c->mergelock);
        auto *info = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, &key));
        if (info == nullptr) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s creating new part list for qe %s\n", kFn, cc_nameno(cc), qe_id_s(qe));
            // The slot count comes from whichever part arrives first. Failing to create the set or
            // to store it in the table is not an error: the part is then returned and sent by
            // itself.
            info = qe_mergeinfo_create(concat_max(qe), t.tv_sec);
            if (info != nullptr) info->profdata = qe->profdata;
            if (info != nullptr && tree_setvalue(c->parts, &key, info) != 0) {
                qe_mergeinfo_free(info);
                info = nullptr;
            }
        }
        const int slot = concat_seq(qe) - 1;
        if (info == nullptr) {
            // Without a set the part goes out on its own.
            result = qe;
        } else {
            // Every arriving part renews the deadline of the whole set. With the default of 10, a
            // part at 100 sets it to 110, and the next one at 108 moves it to 118.
            info->expires = t.tv_sec + merge_expires();
            // Whatever sat in the slot comes out as result. A repeated part number thus keeps the
            // newer copy in the set and sends the older one unmerged, so the set never loses a
            // message.
            result = info->parts[slot];
            info->parts[slot] = qe;
            if (result != nullptr) {
                earlier = slot;
            } else {
                // missing is the number, counted from 1, of the first empty slot; it stays 0 when
                // the set is complete, which starts the join.
                for (int i = 0; i < info->nparts && missing == 0; i++)
                    if (info->parts[i] == nullptr) missing = i + 1;
                if (missing == 0) {
                    result = join(cc, info, &t);
                    if (result != nullptr) {
                        joined = true;
                        // join has emptied the slots, so removing the set frees no part. It
                        // happens under the same lock, so a later message with the same key starts
                        // a new set.
                        tree_remove(c->parts, &key, nullptr);
                    } else {
                        // Not joined: the parts go out one by one instead.
                        result = info->parts[slot];
                        info->parts[slot] = nullptr;
                        // A deadline one second in the past, together with the cleared
                        // expire_merge_after, lets connector_merge_expired hand out the remaining
                        // parts at once instead of after the usual wait.
                        info->expires = t.tv_sec - 1;
                        c->expire_merge_after = 0;
                    }
                }
            }
        }
    }
    if (!joined) {
        vbuf_freeptr(&key);
        // The part now belongs to the set and another thread may already have taken or freed it,
        // so qe must not be touched from here on. Null tells the caller that there is nothing to
        // send yet.
        if (missing > 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s still hasn't got part %d\n", kFn, cc_nameno(cc), missing);
            return nullptr;
        }
        if (earlier >= 0)
            CCLOG(cc, XLOG_DEBUG2, "%s: %s part %d has already been seen, sending qe %s as is\n", kFn, cc_nameno(cc),
                  earlier, qe_id_s(result));
        qe_setmerging(result, 0);
        return result;
    }
    vbuf_freeptr(&key);
    // With concatmax at -1, connector_shouldmerge says no to the joined message, so it is not
    // taken for a part when it passes through merging or connector_queue_delete again.
    if (result->udh != nullptr) result->udh->concatref = result->udh->concatmax = result->udh->concatseq = -1;
    int udhlen = 0;
    qe_option_get2(result, ZRP_KEY_UDH, &udhlen);
    CCLOG(cc, XLOG_DEBUG, "%s: %s QE `%s' has merged body from %d parts, total length %d, udh length %d\n", kFn,
          cc_nameno(cc), qe_id_s(result), pbuf_size(result->parts), qe_option_getint(result, ZRP_KEY_MESSAGELEN, 0),
          udhlen);
    return result;
}

void connector_unmerge(connectorchild_t *cc, QE *qe) {
    static const char *const kFn = "connector_unmerge";
    // Messages that are no parts leave here without taking the lock, which matters because
    // connector_queue_delete calls this for ordinary messages too.
    if (qe == nullptr || cc == nullptr || cc->connector == nullptr || !connector_shouldmerge(cc, qe)) return;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter qe %s\n", kFn, cc_nameno(cc), qe_id_s(qe));
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    {
        Hold h(c->mergelock);
        auto *info = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, &key));
        const int slot = concat_seq(qe) - 1;
        // The slot is cleared only when it holds this very message. A newer copy with the same
        // part number may have replaced it, and that one must stay.
        if (info != nullptr && slot < info->nparts && info->parts[slot] == qe) {
            info->parts[slot] = nullptr;
            if (filled(info) == 0) tree_remove(c->parts, &key, nullptr);
        }
    }
    vbuf_freeptr(&key);
}

// Takes the message out of the connector's merge table and nothing else: the queue lists, the
// stored record and the message itself remain the caller's concern.
void connector_queue_delete(connectorchild_t *cc, QE *qe) { connector_unmerge(cc, qe); }

// Gives one part of a set that waited too long, now the caller's to send, or null. A set of
// several parts needs as many calls, so the caller asks again until it gets null.
QE *connector_merge_expired(connectorchild_t *cc, const struct timeval *now) {
    static const char *const kFn = "connector_merge_expired";
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    connector_t *c = cc->connector;
    const time_t secs = now != nullptr ? now->tv_sec : now_tv().tv_sec;
    ExpiredWalk w{cc, secs, nullptr};
    {
        Hold h(c->mergelock);
        // After a search without result the table is not walked again within the same second:
        // nothing found at 500 means the next walk is at 501 at the earliest. While parts are
        // being found the limit is not moved, so they come out without delay.
        if (secs < c->expire_merge_after) return nullptr;
        tree_foreach(c->parts, find_expired, &w);
        if (w.found == nullptr) {
            c->expire_merge_after = secs + 1;
            // Sets emptied by their expiry are kept only while a late part
            // could still re-arm them.
            tree_removebyfunc(c->parts, empty_and_expired, &w.now);
        }
    }
    if (w.found != nullptr) CCLOG(cc, XLOG_DEBUG2, "%s: %s found qe `%s'\n", kFn, cc_nameno(cc), qe_id_s(w.found));
    return w.found;
}

// ---- expiry -----------------------------------------------------------------

void connector_checkexpire(void) {
    static const char *const kFn = "connector_checkexpire";
    xlog(XLOG_DEBUG2, "%s: enter\n", kFn);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    // Each connector keeps the earliest expiry time of its queue in expire_at, so the lists are
    // walked only when that time has come. Expired messages are first collected from all lists and
    // ended afterwards, outside the walk.
    const time_t now = now_tv().tv_sec;
    int total = 0;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CF1_REMOVED) != 0) continue;
        {
            Hold h(c->expire_at_lock);
            if (c->expire_at <= 0x7ffffffe)
                CLOG(c, XLOG_DEBUG2, "%s: %s now is %ld next expire at %ld\n", kFn, connector_name_or_empty(c), static_cast<long>(now),
                     static_cast<long>(c->expire_at));
            if (now < c->expire_at) continue;
        }
        expire_info_t info;
        info.now = now;
        info.next = kNeverExpires;
        info.connector = c;
        // The list only borrows the messages; connector_terminateqe ends each of them, so the list
        // must not free them.
        pbuf_init(&info.result, 10, 0, PBUF_FREE_NONE);
        connector_foreach_queue(c, extract_expired, &info);
        {
            Hold h(c->expire_at_lock);
            CLOG(c, XLOG_DEBUG2, "%s: %s next expire changed from %ld to %ld\n", kFn, connector_name_or_empty(c),
                 static_cast<long>(c->expire_at), static_cast<long>(info.next));
            c->expire_at = info.next;
        }
        const int n = pbuf_size(&info.result);
        if (n > 0) {
            CLOG(c, XLOG_DEBUG, "%s: %s found %d expired messages\n", kFn, connector_name_or_empty(c), n);
            // Expiry happens outside any session, so the connector's dummy child stands in for the
            // child that the termination expects.
            connectorchild_t *dummy = connector_getdummychild(c);
            for (int k = 0; k < n; k++) {
                auto *qe = static_cast<QE *>(pbuf_getat(&info.result, k));
                if (qe == nullptr) continue;
                CLOG(c, XLOG_DEBUG2, "%s: %s id %s\n", kFn, connector_name_or_empty(c), qe_id_s(qe));
                connector_terminateqe(dummy, qe, CONNECTOR_EVENT_EXPIRE, 0, ZRP_STATUS_EXPIRED, 0);
            }
            total += n;
        }
        pbuf_destroy(&info.result);
    }
    // Done once per run and not per connector, for messages in the store.
    qe_db_expire();
    if (profiling_enabled && total > 0) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "expiring ");
        vbuf_appendint(&text, total);
        vbuf_append(&text, total == 1 ? " message" : " messages");
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
    }
    profiling_release(&prof);
    xlog(XLOG_DEBUG2, "%s: done\n", kFn);
}

// ---- requeueing ---------------------------------------------------------------

int64_t connector_get_retry_offset(connector_t *c) {
    // Each call gives the connector's next higher number, so messages put back later get larger
    // offsets. Without a connector the result is 0.
    if (c == nullptr) return 0;
    Hold h(c->retry_offset_lock);
    return ++c->retry_offset;
}

// Gives a message back after a failed attempt: it is held for the retry delay and queued again,
// possibly on a failover connector, or ended as FAILED when no further attempt is allowed. The
// message belongs to its new queue or is gone afterwards, so the caller must not use it again.
void connector_retryqe(connectorchild_t *cc, QE *qe) {
    static const char *const kFn = "connector_retryqe";
    if (qe == nullptr) return;
    connector_t *c = connector_of(cc);
    cc_retryvalues_t v;
    cc_getretryvalues(cc, &v);
    const struct timeval hold = v.holddelay;
    CCLOG(cc, XLOG_DEBUG, "%s: %s retry message `%s' at %p with %d parts attempt %d of %d, delay %ld.%06ld\n", kFn,
          cc_nameno(cc), qe_id_s(qe), static_cast<void *>(qe), pbuf_size(qe->parts), qe->tries + 1,
          c != nullptr ? c->qemaxtries : 0, static_cast<long>(hold.tv_sec), static_cast<long>(hold.tv_usec));
    if (pbuf_size(qe->parts) > 0) {
        // A joined message is split again: each part on its own.
        pbuf_t *parts = qe->parts;
        qe->parts = nullptr;
        for (int i = 0; i < pbuf_size(parts); i++) connector_retryqe(cc, static_cast<QE *>(pbuf_takeat(parts, i)));
        pbuf_free(parts);
        // The wrapper is freed next, so the child must not keep it as its current message. The
        // parts live on, each with its own count of attempts.
        connector_clearcurrent(cc, qe);
        qe_free0(qe);
        return;
    }
    if (c == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s no connector takes qe `%s' back\n", kFn, cc_nameno(cc), qe_id_s(qe));
        fail(cc, qe, qe_option_getint(qe, ZRP_KEY_REASON, 0), "maxtries reached");
        return;
    }
    // With qemaxtries 3, a message with tries 0 or 1 is queued again and one with tries 2 fails,
    // as its third attempt is over; 0 or less sets no limit. Message mode 2, login messages and
    // proxy-routed messages fail after their first attempt whatever the limit.
    if ((c->qemaxtries > 0 && qe->tries + 1 >= c->qemaxtries) || qe_option_getint(qe, ZRP_KEY_MESSAGEMODE, -1) == 2 ||
        qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_LOGIN ||
        (qe->flags & QE_FLAG_PROXY_ROUTED) != 0) {
        fail(cc, qe, qe_option_getint(qe, ZRP_KEY_REASON, 0), "maxtries reached");
        return;
    }
    // Leaves the merge table of the present connector while the message still belongs to it; the
    // target may be another connector with a table of its own.
    connector_queue_delete(cc, qe);
    qe->tries++;
    connector_plugin_result(cc, PLUGIN_HOOK_AFTER_SEND, qe, ZRP_STATUS_EXPIRED, nullptr);
    struct timeval until = now_tv();
    until.tv_sec += hold.tv_sec;
    until.tv_usec += hold.tv_usec;
    // Both fractions are below one second, so a single carry is enough: 0.7 s plus a delay of 1.5
    // s gives 2.2 s, not 1 s and 1200000 microseconds.
    if (until.tv_usec >= 1000000) {
        until.tv_sec++;
        until.tv_usec -= 1000000;
    }
    qe->holduntil = until;
    connector_t *target = c;
    // An unknown failover name leaves the message with its own connector. A known one is followed
    // through its redirect, and the failover connector itself is used when that leads nowhere.
    if (c->failover != nullptr && c->failover[0] != '\0') {
        connector_t *f = connector_getbyname(c->failover);
        if (f != nullptr) {
            connector_t *r = connector_follow_redirect(cc, f, qe);
            target = r != nullptr ? r : f;
            CCLOG(cc, XLOG_DEBUG, "%s: %s moving failed message to %s\n", kFn, cc_nameno(cc), connector_name_or_empty(target));
        }
    }
    // The flag is read from the target chosen so far, so after a failover it is the failover
    // connector's setting that decides. If routing finds nothing, the target stays.
    if ((connector_getflags(target, 1) & CF1_REROUTE_ON_FAIL) != 0) {
        int error = 0;
        connector_t *routed = connector_xroute2(cc, qe, 1, &error);
        if (routed != nullptr) target = routed;
    }
    unbind_for(qe, c, target);
    // Taken from the target and not from c, since the number orders the message among the retries
    // of the queue it is about to join.
    qe->retry_offset = connector_get_retry_offset(target);
    route_log(qe, ZRP_STATUS_QUEUED, target);
    // Comes last because another thread may take the message as soon as it is queued.
    connector_add_to_user(target, qe, persistfiles, 0);
}

void connector_ccops_flush(connectorchild_t *cc) {
    static const char *const kFn = "connector_ccops_flush";
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    // A reader still running could apply a response to a message while it
    // is dissolved here (and end it, or retry it a second time).  The
    // reader ends first; a reader that does not end in time has its socket
    // shut down and reads nothing more.
    if (!cc_is_reader_thread(cc) && cc_reader_running(cc)) cc_closereader(cc);
    // In a proxy state above PROXY_FREE every message found goes to dropped, so failed and
    // busyones stay empty and nothing is retried or requeued.
    const int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter proxy state %d\n", kFn, cc->nameno, pstate);
    cc_delete_pending_t dp{cc, pbuf_create(10, 0, PBUF_FREE_NONE), pbuf_create(10, 0, PBUF_FREE_NONE)};
    pbuf_t *dropped = pbuf_create(10, 0, PBUF_FREE_NONE);
    FlushArg arg{&dp, pstate > PROXY_FREE, dropped};
    cc_foreach_pending(cc, kill_pending, &arg);
    // A message being dissolved may also be the child's current one. Forgetting it here keeps it
    // from being handed back a second time by a later connector_clearcurrent or
    // connector_failcurrent.
    for (int i = 0; i < pbuf_size(dp.busyones); i++)
        connector_clearcurrent(cc, static_cast<QE *>(pbuf_getat(dp.busyones, i)));
    for (int i = 0; i < pbuf_size(dp.failed); i++)
        connector_clearcurrent(cc, static_cast<QE *>(pbuf_getat(dp.failed, i)));
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", kFn, cc->nameno,
          static_cast<void *>(cc->opssent_lock));
    // The operations are moved to a local list under the lock and worked on after it is released,
    // so freeing them and calling the protocol's func_clear_trn happen without opssent_lock held.
    std::vector<opsent_t *> sent;
    {
        Hold h(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto *op = static_cast<opsent_t *>(pbuf_takeat(cc->opssent, i));
            if (op != nullptr) sent.push_back(op);
        }
        pbuf_clear(cc->opssent);
    }
    for (opsent_t *op : sent) {
        QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
        if (qe != nullptr) {
            if (arg.proxy || (qe->flags & QE_FLAG_PROXY_ROUTED) != 0) {
                append_once(dropped, qe);
            } else {
                // Written and not answered: the peer may have it, so it is an
                // attempt, whether or not another part was still unwritten.
                cc_setholddelay(cc, c->retrytime);
                // An unanswered part outweighs an unwritten one. Of a message with part 1 sent and
                // part 2 pending, kill_pending chose busyones; here it moves to failed, so it is
                // in exactly one list and is handed back once.
                pbuf_remove2(dp.busyones, qe, PBUF_FREE_NONE);
                append_once(dp.failed, qe);
            }
            qepdu_free(op->qepdu);
            op->qepdu = nullptr;
        }
        if (c->func_clear_trn != nullptr) c->func_clear_trn(cc, op->trn);
        opsent_free(op);
    }
    // Responses parked for these messages go with their operations, and a
    // response being applied right now is waited for.
    for (int i = 0; i < pbuf_size(dp.failed); i++) cc_takeback_qe(cc, static_cast<QE *>(pbuf_getat(dp.failed, i)));
    for (int i = 0; i < pbuf_size(dp.busyones); i++)
        cc_takeback_qe(cc, static_cast<QE *>(pbuf_getat(dp.busyones, i)));
    for (int i = 0; i < pbuf_size(dropped); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(dropped, i));
        cc_takeback_qe(cc, qe);
        connector_clearcurrent(cc, qe);
        discard(cc, qe);
    }
    for (int i = 0; i < pbuf_size(dp.failed); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(dp.failed, i));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s retry qe %s at %p\n", kFn, cc->nameno, qe_id_s(qe), static_cast<void *>(qe));
        connector_retryqe(cc, qe);
    }
    // These go back without an added attempt or retry delay, as nothing of them was left
    // unanswered or refused.
    for (int i = 0; i < pbuf_size(dp.busyones); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(dp.busyones, i));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s mark qe %s at %p as not busy\n", kFn, cc->nameno, qe_id_s(qe),
              static_cast<void *>(qe));
        connector_requeue(c, qe);
    }
    pbuf_free(dp.busyones);
    pbuf_free(dp.failed);
    pbuf_free(dropped);
    // The operations are gone by now; this also discards what was still queued for the proxy
    // session.
    if (pstate > PROXY_FREE) connector_clear_queue(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", kFn, cc->nameno);
}

void connector_clear_queue(connectorchild_t *cc) {
    static const char *const kFn = "connector_clear_queue";
    if (cc == nullptr || cc->connector == nullptr) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter queue size %d\n", kFn, cc->nameno, connectorchild_queuesize(cc));
    // Each message taken has left its queue, so the loop ends when neither the lists nor the store
    // has a match. Their stored records go too, so the messages do not return at the next start.
    for (QE *qe; (qe = take_any(cc)) != nullptr;) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s kill qe %s at %p\n", kFn, cc->nameno, qe_id_s(qe), static_cast<void *>(qe));
        connector_clearcurrent(cc, qe);
        discard(cc, qe);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", kFn, cc->nameno);
}

// Works in two ways. With a message given, the child merely forgets it if it is the current one,
// and the caller goes on owning it. With null, whatever is current is taken and handed back
// through retryornotbusy.
void connector_clearcurrent(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr) return;
    QE *current = nullptr;
    {
        // Compare and clear are one step under queuelock, so only one of several threads gets the
        // current message.
        Hold h(cc->queuelock);
        if (cc->qe == nullptr || (qe != nullptr && qe != cc->qe)) return;
        current = cc->qe;
        cc->qe = nullptr;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s clear current qe `%s' at %p\n", "connector_clearcurrent", cc->nameno,
          qe_id_s(current), static_cast<void *>(current));
    if (qe != nullptr) return;
    // The current message was taken to be sent once the session is up and
    // never written: the session's failure is not an attempt of it.
    retryornotbusy(current, cc);
}

// Unlike connector_clearcurrent with null, this treats the current message as failed, with error
// 501, and lets connector_retry_or_terminate decide what becomes of it. Without a current message
// nothing happens.
void connector_failcurrent(connectorchild_t *cc) {
    if (cc == nullptr) return;
    QE *current;
    {
        Hold h(cc->queuelock);
        current = cc->qe;
        cc->qe = nullptr;
    }
    if (current == nullptr) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s fail current qe `%s' at %p\n", "connector_failcurrent", cc->nameno,
          qe_id_s(current), static_cast<void *>(current));
    connector_retry_or_terminate(cc, current, 0, CONNECTOR_EVENT_SEND, 0, 501, "Domain Missing");
}

// ---- re-routing ---------------------------------------------------------------

connector_t *connector_failover_target(connector_t *c) {
    if (c == nullptr) return nullptr;
    // The start is the connector itself when it fails over to itself, else the one named in
    // failover_all. One redirect of that start is followed: with failover_all B and B redirected
    // to C the result is C. Null means no fixed target, and connector_reroute_qe then routes each
    // message anew.
    connector_t *start = c;
    if ((connector_getflags(c, 1) & CF1_FAILOVER_ALL_TO_SELF) == 0) {
        if (c->failover_all == nullptr || c->failover_all[0] == '\0') return nullptr;
        start = connector_getbyname(c->failover_all);
        if (start == nullptr) {
            CLOG(c, XLOG_WARNING, "%s: connector %s has invalid failover_all connector `%s'\n",
                 "connector_failover_target", connector_name_or_empty(c), c->failover_all);
            return nullptr;
        }
    }
    if (start->redirect != nullptr && start->redirect[0] != '\0') return connector_getbyname(start->redirect);
    return start;
}

int connector_reroute_qe(QE *qe, reroute_arg_t *arg) {
    static const char *const kFn = "connector_reroute_qe";
    if (qe == nullptr || arg == nullptr) return 0;
    connector_t *orig = arg->origConnector;
    connector_t *failover = arg->failoverConnector;
    connectorchild_t *cc = connector_getdummychild(orig);
    CLOG(orig, XLOG_DEBUG2, "%s: reroute qe %s at %p with failover connector `%s'\n", kFn, qe_id_s(qe),
         static_cast<void *>(qe), failover != nullptr ? connector_name_or_empty(failover) : "none");
    // The merge table belongs to the connector being left, so a part must be out of it before it
    // moves on.
    connector_queue_delete(cc, qe);
    connector_t *target = failover;
    if (failover != nullptr && failover != orig) {
        // Back to the failing connector as soon as it is usable again.
        if (qe->preferredroute == nullptr) qe->preferredroute = pbuf_create(2, 0, PBUF_FREE_NONE);
        if (qe->preferredroute != nullptr) append_once(qe->preferredroute, orig);
        CLOG(orig, XLOG_DEBUG, "%s: moving message on failed connector %s to %s\n", kFn, connector_name_or_empty(orig),
             connector_name_or_empty(failover));
    } else if (failover == nullptr) {
        // Without a failover target the message is routed afresh from the connector it came from,
        // named in its own options. If that name is unknown or no route is found, target stays
        // null and the message becomes an orphan.
        connector_t *from = connector_getbyname(qe_option_get(qe, ZRP_KEY_CONNECTOR));
        target = from != nullptr ? connector_route2(from, qe, 1) : nullptr;
    }
    if (target == nullptr) {
        // An orphan has no connector, so a binding to one of the old connector's sessions is
        // dropped. The 0 returned means handed to the orphan queue, while 1 means queued on a
        // connector.
        qe_option_delete(qe, ZRP_KEY_INSTANCE);
        to_orphans(qe);
        return 0;
    }
    unbind_for(qe, orig, target);
    connector_add_to_user(target, qe, persistfiles, 0);
    return 1;
}

int connector_reroute_queue(connector_t *c, int orphan_unknown) {
    static const char *const kFn = "connector_reroute_queue";
    if (c == nullptr) return 0;
    CLOG(c, XLOG_DEBUG2, "%s: %s enter\n", kFn, connector_name_or_empty(c));
    const time_t now = now_tv().tv_sec;
    {
        Hold h(c->reroutelock);
        // A last_reroute of 0 means never moved. After a move at 100, calls up to 104 return 0 and
        // the one at 105 works again. The time is stored before the work starts, so a second
        // thread arriving meanwhile leaves as well.
        if (c->last_reroute != 0 && now - c->last_reroute <= kRerouteGap) {
            CLOG(c, XLOG_DEBUG2, "%s: %s leave early, we've recently rerouted\n", kFn, connector_name_or_empty(c));
            return 0;
        }
        c->last_reroute = now;
    }
    reroute_arg_t arg;
    arg.orphan_unknown = orphan_unknown;
    arg.origConnector = c;
    arg.failoverConnector = connector_failover_target(c);
    arg.to_reroute = pbuf_create(10, 0, PBUF_FREE_NONE);
    if (arg.to_reroute == nullptr) return 0;
    // The lists are emptied completely before the first message is placed. The target may be this
    // same connector, and placing messages during the walk could bring them round again.
    connector_foreach_queue(c, extract_all, arg.to_reroute);
    const int n = pbuf_size(arg.to_reroute);
    CLOG(c, XLOG_DEBUG2, "%s: unlock queue at %p, extracting messages to reroute at %p (size %d)\n", kFn,
         static_cast<void *>(c->queuelock), static_cast<void *>(arg.to_reroute), n);
    for (int i = 0; i < n; i++) connector_reroute_qe(static_cast<QE *>(pbuf_getat(arg.to_reroute, i)), &arg);
    // The messages have new owners by now; the emptied list goes to qe_db_reroute within arg for
    // the messages in the store.
    pbuf_clear(arg.to_reroute);
    qe_db_reroute(&arg);
    pbuf_free(arg.to_reroute);
    CLOG(c, XLOG_DEBUG2, "%s: %s leave\n", kFn, connector_name_or_empty(c));
    // Counts the messages taken from the lists in memory, including those that became orphans, but
    // not what qe_db_reroute moved.
    return n;
}

}  // extern "C"
