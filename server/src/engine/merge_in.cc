/*
 * Holds back the parts of concatenated messages until a set is complete, joins them into one
 * message and routes it; a set that expires incomplete is released as single messages.
 * merge_in_add stores and charges a part, merge_add_part files it in its connector's entry, and
 * merge_connector collects finished entries under merge_in_lock and routes them after releasing
 * it. A worker thread repeats merge_connector for the connectors, which is how expired sets are
 * noticed without new traffic. Each part's record in the merge store lives as long as its slot, so
 * merge_in_open can file waiting parts again after a restart. The calls go merge_in_init,
 * merge_in_shutdown, merge_in_cleanup.
 */
#include "engine/merge_in.h"

#include <string.h>
#include <uuid/uuid.h>

#include <string>

#include "base/list.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/xtime.h"
#include "engine/connectordlr.h"
#include "engine/connectorintake.h"
#include "engine/connectorqueue.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorresponse.h"
#include "engine/connectorroute.h"
#include "engine/dlrreceipt.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "model/dlrinfo.h"
#include "store/chargejournal.h"
#include "store/dlr.h"
#include "store/ldb.h"
#include "store/qe_db.h"

namespace {

constexpr int kMergeStatusRejected = 6;
constexpr int kEventReceive = 5;
// Result code for a message when routing finds no target and gives no error of its own.
constexpr int kNoRoute = 20;

// Null while the store is not open. merge_store then fails, so merge_in_add takes no parts, and
// freeing a slot deletes no record.
leveldb_t *g_db = nullptr;
// Guards g_state, which the worker, merge_in_init and merge_in_shutdown share.
mutex_t *g_state_lock = nullptr;
thread_state_t g_state = OQATHREADSTATE_DEAD;
// The worker sleeps on this list between rounds; thread_stopone gets it together with the state.
list_t *g_wait = nullptr;
connector_pausegate_t *g_gate = nullptr;

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

void free_qe(void *qe) { qe_free0(static_cast<QE *>(qe)); }

// The header's concatenation values, or false without a header.
bool concat_of(const QE *qe, int *ref, int *max, int *seq) {
    // Without a header the outputs stay untouched, so callers set their own defaults first:
    // connector_build_mergekey relies on its -1 values.
    if (qe == nullptr || qe->udh == nullptr) return false;
    *ref = qe->udh->concatref;
    *max = qe->udh->concatmax;
    *seq = qe->udh->concatseq;
    return true;
}

// A part the merge can hold: a maximum above 1 and a sequence within it.
bool mergeable(const QE *qe) {
    // Sequences count from 1: with a maximum of 3, parts 1 to 3 pass, while 0 and 4 do not.
    // merge_add_part relies on this when it uses the sequence minus 1 as an index.
    int ref = 0, max = 0, seq = 0;
    return concat_of(qe, &ref, &max, &seq) && max > 1 && seq > 0 && seq <= max;
}

// What a rejection report needs, copied out of the message beforehand, because queueing or
// terminating the message gives it away. route_output frees ids.
struct routed_t {
    std::string source, dest;
    pbuf_t *ids = nullptr;
    dlrvalue_t wants_dlr = 0;
};

// Rejection reports to the submitters of every part of a message that could
// not be routed.
void send_rejections(connectorchild_t *cc, const routed_t &r, int rc) {
    // Each part was submitted and answered on its own, so each gets its own receipt, with the
    // part's id as both part id and keyword. These find the records that merge_check_parts made
    // with dlr_add.
    for (int i = 0; i < pbuf_size(r.ids); i++) {
        const char *partid = static_cast<const char *>(pbuf_getat(r.ids, i));
        if (partid == nullptr) continue;
        dlrinfo_t *info = dlrinfo_create();
        if (info == nullptr) return;
        info->status = static_cast<zrp_status_t>(kMergeStatusRejected);
        vbuf_appendint(&info->err, rc);
        vbuf_append(&info->part_id, partid);
        vbuf_append(&info->keyword, partid);
        // Takes info, so it is not freed here.
        dlr_extract_and_send(cc, r.source.c_str(), r.dest.c_str(), info, nullptr);
    }
}

// Routes every message of the output list (joined or released) and queues
// it on its target; one that cannot be routed is terminated as rejected.
void route_output(connectorchild_t *cc, pbuf_t *output) {
    static const char *const kFn = "merge_connector";
    for (int i = 0; i < pbuf_size(output); i++) {
        // Taking the message out of the list moves ownership here; the list's destructor no longer
        // sees it.
        QE *qe = static_cast<QE *>(pbuf_takeat(output, i));
        if (qe == nullptr) continue;
        routed_t r;
        r.source = nonnull(qe_option_get(qe, ZRP_KEY_SOURCEADDR));
        r.dest = nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR));
        r.ids = pbuf_create(4, 0, oqa_free);
        r.wants_dlr = qe->wants_dlr;
        // A joined message carries one PART_ID option for each of its parts, added by
        // merge_check_parts.
        qe_foreach_keyed_option(qe, ZRP_KEY_PART_ID, merge_save_part_id, r.ids);
        // Copied for the log line below, where qe may already be gone; that line prints the
        // pointer's value only and does not follow it.
        std::string id = qe_id_s(qe);
        int error = 0;
        connector_t *target = connector_xroute2(cc, qe, 1, &error);
        int rc;
        if (target == nullptr) {
            rc = error != 0 ? error : kNoRoute;
            connector_terminateqe(cc, qe, kEventReceive, 0, kMergeStatusRejected, rc);
        } else {
            // Takes the message whatever the result.
            rc = connector_addqe_and_log(cc, target, qe, ROUTE_QFLAGS_MESSAGE, nullptr);
        }
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s inserted merged message at %p which got rc %d and id `%s'\n",
              kFn, cc_nameno(cc), static_cast<void *>(qe), rc, id.c_str());
        // Needed for both failures, no route and a target that refused the message. Without a wish
        // for reports in any part there is no pending record to answer.
        if (rc != 0 && r.wants_dlr > 0) send_rejections(cc, r, rc);
        pbuf_free(r.ids);
    }
}

int merge_worker(void *, oqathread_t *) {
    static const char *const kFn = "merge_worker";
    xlog(XLOG_FAC_GENERAL | XLOG_DEBUG, "%s: started\n", kFn);
    {
        mutex_hold h(g_state_lock);
        g_state = OQATHREADSTATE_CONNECTED;
    }
    for (;;) {
        // The gate is checked between rounds, when the worker holds neither a connector nor a
        // lock, so a reload can change connectors there.
        connector_pausegate_check(g_gate);
        time_t now = xgetsecs2(kFn);
        {
            mutex_hold h(g_state_lock);
            // Stop is a bit within the state and is looked at once a round, so a round already
            // begun is finished first.
            if ((static_cast<int>(g_state) & OQATHREAD_STOP) != 0) break;
        }
        // The array only grows while threads run (reloads add connectors at
        // a pause); connectors retired by a reload are skipped.
        for (int i = 0; i < pbuf_size(connectors); i++) {
            connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
            if (c == nullptr || (connector_getflags(c, 1) & CF1_REMOVED) != 0) continue;
            merge_connector(c, now);
        }
        list_timedwait(g_wait, 1000);
    }
    mutex_hold h(g_state_lock);
    // Replaces the whole state, stop bit included; merge_in_shutdown reads DEAD as nothing left to
    // stop.
    g_state = OQATHREADSTATE_DEAD;
    return 0;
}

}  // namespace

// ---- entries and slots ----------------------------------------------------------

merge_in_info_t *merge_in_info_create(int concatmax, time_t expires) {
    // The parts array owns its slots through merge_in_qe_and_id_free, so freeing an entry also
    // deletes the stored records of its parts. The key starts empty and is filled by the caller.
    auto *e = static_cast<merge_in_info_t *>(oqa_calloc(1, sizeof(merge_in_info_t)));
    if (e == nullptr) return nullptr;
    e->expires = expires;
    e->concatmax = concatmax;
    vbuf_init0(&e->key);
    e->parts = pbuf_create(concatmax > 0 ? concatmax : 1, 0, merge_in_qe_and_id_free);
    if (e->parts == nullptr) {
        oqa_free(e);
        return nullptr;
    }
    return e;
}

// Has the form of a list destructor, for the finished list in merge_connector. Messages still in
// the slots are freed along with their records, so they must have been detached if they are to go
// on.
void merge_in_info_free(void *entry) {
    auto *e = static_cast<merge_in_info_t *>(entry);
    if (e == nullptr) return;
    pbuf_free(e->parts);
    vbuf_freeptr(&e->key);
    oqa_free(e);
}

merge_in_qe_and_id_t *merge_in_qe_and_id_create(QE *qe) {
    auto *s = static_cast<merge_in_qe_and_id_t *>(oqa_calloc(1, sizeof(merge_in_qe_and_id_t)));
    if (s == nullptr) return nullptr;
    s->qe = qe;
    // The id is kept beside the message because merge_check_parts detaches the message, while the
    // stored record must still be found and deleted later.
    snprintf(s->id, sizeof s->id, "%s", qe_id_s(qe));
    return s;
}

// Two fields steer what goes. With qe set to null, only the stored record is deleted, as the
// message has a new owner. With an empty id the record is kept for the next start and only the
// memory is freed.
void merge_in_qe_and_id_free(void *slot) {
    auto *s = static_cast<merge_in_qe_and_id_t *>(slot);
    if (s == nullptr) return;
    if (g_db != nullptr && s->id[0] != '\0' && ldb_update_record2(g_db, s->id, -1, nullptr) != 0)
        xlog(XLOG_FAC_GENERAL | XLOG_ERROR, "%s: can't delete stored part `%s'\n", "merge_in_qe_and_id_free", s->id);
    qe_free0(s->qe);
    oqa_free(s);
}

int merge_in_match_key(const merge_in_info_t *entry, const char *key) {
    return entry != nullptr && key != nullptr && strcmp(vbuf_tostring(&entry->key), key) == 0 ? 1 : 0;
}

void merge_save_part_id(zrp_option_t *option, void *list) {
    if (option == nullptr || option->key != ZRP_KEY_PART_ID) return;
    const char *text = zrp_option_get(option);
    xlog(XLOG_FAC_GENERAL | XLOG_DEBUG2, "%s: part %s\n", "merge_save_part_id", nonnull(text));
    // The list gets a copy of its own, which its oqa_free destructor releases, since the option
    // ends with its message.
    pbuf_append(static_cast<pbuf_t *>(list), xstrdup(nonnull(text)));
}

// Parts belong together when source, destination, reference and maximum agree: parts 1 and 2 of a
// three-part message from A to B with reference 7 both get "A/B/7/3". The sequence stays out, as
// it differs within a set. Having the maximum in the key also means every part of an entry fits
// its array.
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key) {
    int ref = -1, max = -1, seq = -1;
    concat_of(qe, &ref, &max, &seq);
    vbuf_init(key);
    vbuf_append(key, nonnull(qe_option_get(qe, ZRP_KEY_SOURCEADDR)));
    vbuf_append(key, "/");
    vbuf_append(key, nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR)));
    vbuf_append(key, "/");
    vbuf_appendint(key, ref);
    vbuf_append(key, "/");
    vbuf_appendint(key, max);
    // The key holds the sender's addresses.
    if (CCLOG_ON(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2))
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s qe %s gets key `%s'\n", "connector_build_mergekey",
              cc_nameno(cc), qe_id_s(qe)[0] != '\0' ? qe_id_s(qe) : nonnull(qe_option_get(qe, ZRP_KEY_PART_ID)),
              LogSafe(vbuf_tostring(key), vbuf_length(key)).c_str());
}

void connector_copyfrompart(zrp_option_t *option, void *target) {
    // The joined message keeps the id it was created with instead of taking over the first part's.
    if (option == nullptr || option->key == ZRP_KEY_ID) return;
    zrp_option_t *copy = zrp_option_dup(option);
    if (copy != nullptr) qe_option_replace0(static_cast<QE *>(target), copy);
}

// ---- storing and taking parts -------------------------------------------------------

int merge_store(connector_t *c, QE *qe, vbuf_t *buffer) {
    // Called back by qe_db_pack_and_store with the packed message. The record's key is the message
    // id, so storing the same message again replaces its record.
    if (g_db == nullptr) return -1;
    int rc = ldb_update_record2(g_db, qe_id_s(qe), -1, buffer);
    if (CLOG_ON(c, XLOG_FAC_CONNECTOR | XLOG_DEBUG2))
        CLOG(c, XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s store message `%s' idin `%s' smscid `%s'\n", "merge_store",
             c != nullptr ? c->name : "", qe_id_s(qe), LogSafe(nonnull(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN))).c_str(),
             LogSafe(nonnull(qe_option_get(qe, ZRP_KEY_SMSCID))).c_str());
    return rc;
}

// Returns 1 when the part was taken: id then holds the MESSAGEIDIN value for the caller, and qe
// belongs to the merge. With 0 the caller keeps qe and passes it through the normal intake; a part
// refused by the store or for credit gets its option and wants_dlr put back first.
int merge_in_add(connectorthread_t *ct, QE *qe, char *id) {
    static const char *const kFn = "merge_in_add";
    if (ct == nullptr || ct->cc == nullptr || id == nullptr || !mergeable(qe)) return 0;
    if ((ct->connector_flags[2] & CF2_MERGE_IN) == 0) return 0;
    // The id is needed before anything else, since it is the key of the stored record.
    if (qe_db_getid(qe) != 0) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    uuid_t u;
    uuid_generate(u);
    char text[MERGE_IN_ID_SIZE];
    uuid_unparse_lower(u, text);
    CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s qe `%s' gets idin `%s'\n", kFn, cc_nameno(cc), qe_id_s(qe),
          text);
    qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, text);
    // Remembered because the normal intake must see the original value if the part is not taken
    // after all.
    const dlrvalue_t before = qe->wants_dlr;
    // Decided before packing, so that the stored copy carries the decision across a restart.
    qe->wants_dlr = connector_should_create_dlr(cc, qe);
    char inline_space[1024];
    vbuf_t buffer;
    vbuf_initbuf(&buffer, inline_space, sizeof inline_space);
    // Only a stored part is taken: one the store refused goes through the
    // normal intake instead of being answered and lost on a restart.
    if (qe_db_pack_and_store(c, qe, &buffer, merge_store) != 0) {
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_WARNING, "%s: %s can't store part qe `%s', not merging it\n", kFn,
              cc_nameno(cc), qe_id_s(qe));
        qe_option_delete(qe, ZRP_KEY_MESSAGEIDIN);
        qe->wants_dlr = before;
        vbuf_freeptr(&buffer);
        return 0;
    }
    // Charged only once the part is stored, so a part the store refuses is not charged here and
    // again by the normal intake.
    const int charged = connector_credit_hooks()->access_charge(cc, qe, nullptr);
    // The part is in the merge store already.
    chargejournal_settle(qe_id_s(qe));
    if (charged != 0) {
        // No credit for the part: it is not merged but goes through the
        // normal intake, which refuses it the same way.
        ldb_update_record2(g_db, qe_id_s(qe), -1, nullptr);
        qe_option_delete(qe, ZRP_KEY_MESSAGEIDIN);
        qe->wants_dlr = before;
        vbuf_freeptr(&buffer);
        return 0;
    }
    // Keep what the charge noted on the part with its stored copy.
    qe_db_pack_and_store(c, qe, &buffer, merge_store);
    vbuf_freeptr(&buffer);
    // Done before filing the part: merge_add_part may join and route the message at once, after
    // which qe must not be touched.
    memcpy(id, text, MERGE_IN_ID_SIZE);
    merge_add_part(cc, qe, ct->now.tv_sec);
    return 1;
}

// The same with a vbuf_t for the id, which is initialised in either case and stays empty when the
// part was not taken.
int merge_in_add_vbuf(connectorthread_t *ct, QE *qe, vbuf_t *id) {
    char text[MERGE_IN_ID_SIZE] = "";
    const int taken = merge_in_add(ct, qe, text);
    if (id != nullptr) {
        vbuf_init(id);
        if (taken == 1) vbuf_append(id, text);
    }
    return taken;
}

// Takes qe whatever happens: it is filed, routed as a message of its own, or freed. It is used for
// new parts and for those read back at start-up.
void merge_add_part(connectorchild_t *cc, QE *qe, time_t now) {
    static const char *const kFn = "merge_add_part";
    if (qe == nullptr) return;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    merge_in_qe_and_id_t *slot = merge_in_qe_and_id_create(qe);
    if (c == nullptr || slot == nullptr || !mergeable(qe)) {
        // Not something to file (a stored record that lost its header):
        // it goes on as a message of its own.
        pbuf_t *output = pbuf_create(1, 0, free_qe);
        // The output list owns the message now; leaving it in the slot as well would free it
        // twice. The slot is freed after routing, which deletes the stored record.
        if (slot != nullptr) slot->qe = nullptr;
        pbuf_append(output, qe);
        if (cc != nullptr) route_output(cc, output);
        pbuf_free(output);
        merge_in_qe_and_id_free(slot);
        return;
    }
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    {
        // Searching, creating and filing happen under one hold of the lock; otherwise two sessions
        // bringing parts of the same message could each create an entry, and neither would become
        // complete.
        mutex_hold h(c->merge_in_lock);
        merge_in_info_t *entry = nullptr;
        for (int i = 0; i < pbuf_size(c->merge_in_entries) && entry == nullptr; i++) {
            auto *e = static_cast<merge_in_info_t *>(pbuf_getat(c->merge_in_entries, i));
            if (merge_in_match_key(e, vbuf_tostring(&key)) != 0) entry = e;
        }
        if (entry == nullptr) {
            if (CCLOG_ON(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2))
                CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s create new entry for key `%s'\n", kFn,
                      cc_nameno(cc), LogSafe(vbuf_tostring(&key), vbuf_length(&key)).c_str());
            // The first part to arrive sets the deadline, and later parts do not extend it. A set
            // read back at start-up gets the full time again.
            entry = merge_in_info_create(qe->udh->concatmax, now + merge_in_expires());
            if (entry != nullptr) {
                vbuf_appendbuf(&entry->key, &key);
                if (pbuf_append(c->merge_in_entries, entry) != 0) {
                    merge_in_info_free(entry);
                    entry = nullptr;
                }
            }
        }
        // A repeated part replaces the earlier one, whose record goes.
        if (entry != nullptr && pbuf_putat(entry->parts, qe->udh->concatseq - 1, slot) == 0) slot = nullptr;
    }
    vbuf_freeptr(&key);
    if (slot != nullptr) {
        // Out of memory: the stored part is kept for the next start rather
        // than dropped.
        slot->id[0] = '\0';
        merge_in_qe_and_id_free(slot);
    }
    // Tried at once, so the last part completes its message without waiting for the worker. The
    // lock is released before this because merge_connector takes it itself.
    merge_connector(c, now);
}

// ---- joining -----------------------------------------------------------------------

int merge_check_parts(connectorchild_t *cc, merge_in_info_t *entry, time_t now, pbuf_t *output) {
    // Returns 1 when the entry is finished and its messages are in output, 0 when it has to stay.
    // The caller holds merge_in_lock.
    static const char *const kFn = "merge_check_parts";
    for (int i = 0; i < entry->concatmax; i++) {
        if (pbuf_getat(entry->parts, i) != nullptr) continue;
        // The first gap decides. An entry with expires 1300 still waits at 1300 and is given up at
        // 1301; the parts present then go out singly, in sequence order.
        if (entry->expires >= now) return 0;
        for (int j = 0; j < pbuf_size(entry->parts); j++) {
            auto *s = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(entry->parts, j));
            if (s == nullptr || s->qe == nullptr) continue;
            pbuf_append(output, s->qe);
            // The slot stays behind without its message, so that freeing the entry later deletes
            // just the stored record.
            s->qe = nullptr;
        }
        return 1;
    }
    auto *first = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(entry->parts, 0));
    QE *merged = connector_createqe(cc);
    // Nothing has been detached yet, so the entry stays whole and is tried again in the next
    // round.
    if (merged == nullptr) return 0;
    // Addresses and other options come from the first part. The deletions below remove what
    // belongs to that part alone, and must precede the loop, which adds the PART_ID options of the
    // joined message.
    qe_foreach_option(first->qe, connector_copyfrompart, merged);
    qe_option_delete(merged, ZRP_KEY_MESSAGEIDIN);
    qe_option_delete(merged, ZRP_KEY_ORIGINAL_UDH);
    qe_option_delete(merged, ZRP_KEY_PART_ID);
    merged->wants_dlr = 0;
    // The joined message owns its parts from here on and frees them when it ends.
    merged->merged_parts = pbuf_create(entry->concatmax, 0, free_qe);
    vbuf_t text;
    char inline_text[4096];
    vbuf_initbuf(&text, inline_text, sizeof inline_text);
    for (int i = 0; i < entry->concatmax; i++) {
        auto *s = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(entry->parts, i));
        QE *part = s->qe;
        s->qe = nullptr;
        pbuf_append(merged->merged_parts, part);
        part->flags |= QE_FLAG_MERGED_PART;
        int len = 0;
        const char *m = qe_get_message(part, &len, nullptr);
        // Appended by length, so a zero byte inside the text does not cut it short.
        if (m != nullptr) vbuf_append2(&text, m, len);
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s qe `%s' gets qe `%s' as part %d\n", kFn, cc_nameno(cc),
              qe_id_s(merged), s->id, i);
        qe_option_add2(merged, ZRP_KEY_PART_ID, s->id, static_cast<int>(strlen(s->id)));
        if (part->wants_dlr > 0) {
            // The joined message asks for the union of the reports its parts ask for, while each
            // such part gets a pending record of its own.
            merged->wants_dlr |= part->wants_dlr;
            dlr_add(cc, part, part->wants_dlr);
        }
    }
    // Replaces the text copied from the first part, which held only the beginning.
    qe_option_replace2(merged, ZRP_KEY_MESSAGE, vbuf_tostring(&text), vbuf_length(&text));
    vbuf_freeptr(&text);
    // With the maximum at -1, mergeable() no longer takes the joined message for a part.
    if (merged->udh != nullptr) merged->udh->concatref = merged->udh->concatmax = merged->udh->concatseq = -1;
    pbuf_append(output, merged);
    return 1;
}

// Runs in the worker and in sessions that just filed a part. An entry is taken out under the lock,
// so one caller alone finishes it.
void merge_connector(connector_t *c, time_t now) {
    if (c == nullptr || c->merge_in_lock == nullptr) return;
    connectorchild_t *cc = connector_getdummychild(c);
    if (cc == nullptr) return;
    pbuf_t *output = pbuf_create(4, 0, free_qe);
    pbuf_t *finished = pbuf_create(4, 0, merge_in_info_free);
    if (output == nullptr || finished == nullptr) {
        pbuf_free(output);
        pbuf_free(finished);
        return;
    }
    {
        mutex_hold h(c->merge_in_lock);
        for (int i = 0; i < pbuf_size(c->merge_in_entries); i++) {
            auto *e = static_cast<merge_in_info_t *>(pbuf_getat(c->merge_in_entries, i));
            if (e == nullptr || merge_check_parts(cc, e, now, output) == 0) continue;
            // A taken entry leaves a gap, so the indexes hold during the loop; pbuf_compress
            // closes the gaps afterwards.
            pbuf_append(finished, pbuf_takeat(c->merge_in_entries, i));
        }
        pbuf_compress(c->merge_in_entries);
    }
    // Outside the lock, so sessions can file further parts on this connector while messages are
    // being routed.
    route_output(cc, output);
    // The stored records go only now that routing has the messages.
    pbuf_free(finished);
    pbuf_free(output);
}

// ---- reload and thread ----------------------------------------------------------------

int merge_load_unpacked(QE *qe, const char *connectorname, void *state) {
    // Takes qe in both cases. The connectors must be configured before the store is read, since a
    // part finds its connector by name, and a set that becomes complete here is routed at once.
    auto *st = static_cast<merge_load_info_t *>(state);
    connector_t *c = connector_getbyname(connectorname);
    connectorchild_t *cc = c != nullptr ? connector_getdummychild(c) : nullptr;
    if (cc == nullptr) {
        xlog(XLOG_FAC_GENERAL | XLOG_DEBUG, "%s: can't find connector `%s'\n", "merge_load_unpacked",
             nonnull(connectorname));
        pbuf_append(st->deathrow, qe);
        return 0;
    }
    merge_add_part(cc, qe, st->now);
    return 0;
}

int merge_load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *state) {
    auto *st = static_cast<merge_load_info_t *>(state);
    if (xlog_enabled(XLOG_FAC_GENERAL | XLOG_DEBUG2))
        xlog(XLOG_FAC_GENERAL | XLOG_DEBUG2, "%s: loaded entry `%s'\n", "merge_load_one", LogSafe(key, keylen).c_str());
    // The time taken in merge_in_open is used for every record, so sets read back get the same
    // deadline however long the reading takes.
    return qe_db_add_from_data(key, keylen, value, valuelen, st->now != 0 ? st->now : now, merge_load_unpacked, st, 0);
}

// Read whenever an entry is created, so a changed setting applies to new sets and leaves waiting
// ones alone.
int merge_in_expires(void) {
    return static_cast<int>(dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, MERGE_EXPIRES_DEFAULT));
}

// Returns -1 when the store cannot be opened. Otherwise each stored part is filed again through
// merge_add_part before this returns.
int merge_in_open(void) {
    static const char *const kFn = "merge_in_open";
    merge_load_info_t st{};
    st.now = xgetsecs2(kFn);
    if (ldb_open_once(&g_db, "merge") != 0) {
        xlog(XLOG_FAC_GENERAL | XLOG_ERROR, "%s: can't open the merge store, parts are not merged\n", kFn);
        return -1;
    }
    // Parts of connectors no longer configured keep their records for a
    // start that knows the connector again; only the memory is freed.
    st.deathrow = pbuf_create(4, 0, free_qe);
    ldb_foreach(g_db, merge_load_one, &st);
    pbuf_free(st.deathrow);
    return 0;
}

// Gives -1 when the store is not open.
int merge_in_stored(void) { return g_db != nullptr ? ldb_foreach(g_db, nullptr, nullptr) : -1; }

int merge_in_init(void) {
    // The result is not passed on: without a store the worker still starts, and merge_in_add
    // leaves every part to the normal intake. Stored parts are read back before the worker exists.
    merge_in_open();
    if (g_state_lock == nullptr) g_state_lock = mutex_create2();
    if (g_wait == nullptr) g_wait = list_create2(LISTTYPE_LL, nullptr, nullptr, "merge");
    if (g_gate == nullptr) g_gate = connector_pausegate_register("merge");
    if (g_state_lock == nullptr || g_wait == nullptr) return -1;
    {
        mutex_hold h(g_state_lock);
        // Set before the thread is created, so a shutdown that comes before the worker's first
        // step does not read DEAD and return without stopping it.
        g_state = OQATHREADSTATE_IDLE;
    }
    if (oqathread_create(merge_worker, nullptr) != 0) {
        mutex_hold h(g_state_lock);
        g_state = OQATHREADSTATE_DEAD;
        return -1;
    }
    return 0;
}

// Does nothing when merge_in_init was not reached or the worker has ended. The state lock is
// released before thread_stopone, which is given the same lock.
void merge_in_shutdown(void) {
    xlog(XLOG_FAC_GENERAL | XLOG_DEBUG, "%s: enter\n", "merge_in_shutdown");
    if (g_state_lock == nullptr) return;
    {
        mutex_hold h(g_state_lock);
        if (g_state == OQATHREADSTATE_DEAD) return;
    }
    thread_stopone(g_state_lock, &g_state, g_wait);
}

// Call it after merge_in_shutdown, because the worker uses the gate, the wait list and the store
// until it ends.
void merge_in_cleanup(void) {
    if (g_gate != nullptr) connector_pausegate_unregister(g_gate);
    g_gate = nullptr;
    if (g_wait != nullptr) list_destroy(g_wait);
    g_wait = nullptr;
    ldb_close(g_db);
    // With the pointer cleared, slots freed from now on delete nothing, so parts still waiting
    // keep their records for the next start.
    g_db = nullptr;
    // The lock stays for a later start in the same process; it is small.
}
