// The operation pipeline.  See connectorops.h.
#include "engine/connectorops.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/periodic.h"
#include "base/profiling.h"
#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/csm.h"
#include "engine/dlrreceipt.h"
#include "engine/throttle.h"
#include "store/qemark.h"

namespace {

using Hold = mutex_hold;

// ---- pending-operation records ----------------------------------------------------
//
// A session's writer makes and frees one record per operation it writes;
// freed records are kept per thread for the next one, so the hot path
// does not go to the heap for its 4 KiB buffers.  Under the sanitizers
// every record comes from the heap, so a use after free is still caught.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpCacheSize = 0;
#else
constexpr int kOpCacheSize = 32;
#endif

// Records are mostly made on one thread and freed on another (a session's
// reader makes the answers its writer frees, the writer makes the records
// of written operations its reader frees): a thread whose cache is full
// hands half of it to a depot, and one without any takes half a cache
// from there, so records travel in batches under one lock.
template <typename T>
class Recycler {
public:
    // A kept record (its bytes as the last user left them), else null.
    static T *take() {
        if constexpr (kOpCacheSize == 0) {
            return nullptr;
        } else {
            Cache &cache = cache_;
            if (cache.n == 0) refill(cache);
            return cache.n > 0 ? cache.items[--cache.n] : nullptr;
        }
    }
    // Keeps a record; false when the caller is to free it.
    static bool keep(T *item) {
        if constexpr (kOpCacheSize == 0) {
            return false;
        } else {
            Cache &cache = cache_;
            if (cache.n >= kOpCacheSize && !spill(cache)) return false;
            cache.items[cache.n++] = item;
            return true;
        }
    }

private:
    static constexpr int kBatch = std::max(kOpCacheSize / 2, 1);
    static constexpr size_t kDepotMax = 1024;
    struct Cache {
        std::array<T *, std::max(kOpCacheSize, 1)> items{};
        int n = 0;
        ~Cache() {
            for (int i = 0; i < n; i++) oqa_free(items[i]);
            n = 0;
        }
    };
    struct Depot {
        std::mutex lock;
        std::vector<T *> items;  // under lock
    };
    static thread_local Cache cache_;
    // Never destroyed: a session thread may still free a record while the
    // process exits.
    static Depot &depot() {
        static Depot *d = new Depot;
        return *d;
    }
    static void refill(Cache &cache) {
        Depot &d = depot();
        std::lock_guard<std::mutex> g(d.lock);
        while (cache.n < kBatch && !d.items.empty()) {
            cache.items[cache.n++] = d.items.back();
            d.items.pop_back();
        }
    }
    static bool spill(Cache &cache) {
        Depot &d = depot();
        std::lock_guard<std::mutex> g(d.lock);
        if (d.items.size() + kBatch > kDepotMax) return false;
        if (d.items.capacity() < kDepotMax) d.items.reserve(kDepotMax);
        for (int i = 0; i < kBatch; i++) d.items.push_back(cache.items[--cache.n]);
        return true;
    }
};

template <typename T>
thread_local typename Recycler<T>::Cache Recycler<T>::cache_;

// A writing thread's second list of replies (connector_send_replies).
struct SpareReplies {
    pbuf_t list{};
    bool busy = false;
    bool ready() {
        return list.ptr != nullptr || pbuf_init(&list, 10, 0, PBUF_FREE_NONE) == 0;
    }
    ~SpareReplies() { pbuf_destroy(&list); }
};

void op_reset(oppending_t *op) {
    op->flags = 0;
    op->trn = 0;
    op->operation = 0;
    op->qepdu = nullptr;
    op->answers = -1;
    op->answers_cc = nullptr;
    vbuf_initbuf(&op->vbuf, op->vbufdata, OPPENDING_INLINE);
}

// ---- small helpers --------------------------------------------------------------------

QE *op_message(const oppending_t *op) { return op->qepdu != nullptr ? op->qepdu->qe : nullptr; }
QE *sent_message(const opsent_t *op) { return op->qepdu != nullptr ? op->qepdu->qe : nullptr; }

// Takes every outstanding operation of the message off the list, in their
// order, not freed.  The caller holds opssent_lock.
void take_ops_of_locked(connectorchild_t *cc, QE *qe, std::vector<opsent_t *> *taken) {
    const size_t before = taken->size();
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (op != nullptr && sent_message(op) == qe) {
            pbuf_takeat(cc->opssent, i);
            taken->push_back(op);
        }
    }
    if (taken->size() != before) pbuf_compress(cc->opssent);
}

void clear_trn(connectorchild_t *cc, int trn) {
    connector_t *c = cc->connector;
    if (c != nullptr && c->func_clear_trn != nullptr) c->func_clear_trn(cc, trn);
}

void raise_read_fatal(connectorchild_t *cc) {
    csm_t *csm;
    {
        Hold h(cc->threadlock);
        csm = cc->csm;
    }
    if (csm != nullptr) csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
}

// Removes the operation (by identity) from opssent; 1 when it was there.
// The caller holds opssent_lock.
bool opssent_remove_locked(connectorchild_t *cc, opsent_t *op) {
    pbuf_t *list = cc->opssent;
    const int n = pbuf_size(list);
    for (int i = 0; i < n; i++) {
        if (pbuf_getat(list, i) != op) continue;
        memmove(&list->ptr[i], &list->ptr[i + 1], sizeof(void *) * static_cast<size_t>(n - i - 1));
        list->ptr[--list->used] = nullptr;
        return true;
    }
    return false;
}

// Waits until a response that is being applied to the message (it holds
// the send lock) is done.  Once the message's operations were taken back
// no further response can start on it, so afterwards only the caller
// touches it.  Nothing to wait for when the caller holds the lock itself.
void wait_for_responses(QE *qe) {
    if (qe == nullptr || qe_lock_held(qe)) return;
    qe_lock(qe);
    qe_lock_release(qe);
}

// A message whose operation could not be written (a connection problem):
// back to its connector's queue without counting an attempt.
void putback_unwritten(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    cc_takeback_qe(cc, qe);
    retryornotbusy(qe, cc);
}

void log_window(connectorchild_t *cc, const char *fn, const char *what, int a, int b) {
    CCLOG(cc, XLOG_DEBUG2, what, fn, cc->nameno, a, b);
}

// The first operation with the number, removed.  The caller holds
// opssent_lock.
opsent_t *extract_locked(connectorchild_t *cc, int trn) {
    pbuf_t *list = cc->opssent;
    const int n = pbuf_size(list);
    for (int i = 0; i < n; i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(list, i));
        if (op == nullptr || op->trn != trn) continue;
        memmove(&list->ptr[i], &list->ptr[i + 1], sizeof(void *) * static_cast<size_t>(n - i - 1));
        list->ptr[--list->used] = nullptr;
        return op;
    }
    return nullptr;
}

void release_response(void *r) { opresponse_free(static_cast<opresponse_t *>(r)); }

// A copy of the response that owns its texts, for the lock's holder.
opresponse_t *park_copy(const opresponse_t *r) {
    auto *copy = static_cast<opresponse_t *>(oqa_calloc(1, sizeof(opresponse_t)));
    if (copy == nullptr) return nullptr;
    *copy = *r;
    copy->reference = r->reference != nullptr ? xstrdup(r->reference) : nullptr;
    copy->errtext = r->errtext != nullptr ? xstrdup(r->errtext) : nullptr;
    return copy;
}

// An answer taken off opssent is in flight until it is applied.  The
// caller holds opssent_lock.
void settling_add_locked(connectorchild_t *cc, uint64_t seq) {
    if (seq == 0) return;
    if (cc->nsettling == cc->settling_size) {
        const int size = cc->settling_size > 0 ? 2 * cc->settling_size : 16;
        auto *grown = static_cast<uint64_t *>(oqa_realloc(cc->settling, sizeof(uint64_t) * static_cast<size_t>(size)));
        // Without room the answer simply does not count as in flight: a
        // receipt waiting for it is matched a little early, as before.
        if (grown == nullptr) return;
        cc->settling = grown;
        cc->settling_size = size;
    }
    cc->settling[cc->nsettling++] = seq;
}

void settling_remove_locked(connectorchild_t *cc, uint64_t seq) {
    if (seq == 0) return;
    // Most answers are applied in the order they were taken: look from the
    // end.
    for (int i = cc->nsettling - 1; i >= 0; i--) {
        if (cc->settling[i] != seq) continue;
        cc->settling[i] = cc->settling[--cc->nsettling];
        return;
    }
}

// Drops the responses parked for the message (its operations go with
// them).  The caller holds opssent_lock.
void drop_parked_locked(connectorchild_t *cc, QE *qe) {
    if (cc->deferred_responses == nullptr) return;
    for (int i = 0; i < pbuf_size(cc->deferred_responses); i++) {
        auto *r = static_cast<opresponse_t *>(pbuf_getat(cc->deferred_responses, i));
        if (r != nullptr && r->qe == qe && r->op != nullptr) settling_remove_locked(cc, r->op->seq);
    }
    pbuf_removebyfunc2(
        cc->deferred_responses,
        [](void *r, const void *m) { return static_cast<opresponse_t *>(r)->qe == m ? 1 : 0; }, qe,
        release_response, 1);
}

int cc_oppending_for_pdu(void *element, const void *arg) {
    auto *op = static_cast<oppending_t *>(element);
    const auto *what = static_cast<const clear_same_qe_t *>(arg);
    if (op == nullptr || op_message(op) != what->qe) return 0;
    connectorchild_t *cc = what->cc;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s remove oppending for trn %d with qepdu at %p for qe `%s'\n",
          "cc_oppending_for_pdu", cc->nameno, op->trn, static_cast<void *>(op->qepdu),
          qe_id_s(what->qe));
    qepdu_free(op->qepdu);
    op->qepdu = nullptr;
    oppending_free(op);
    return 1;
}

}  // namespace

extern "C" {

// ---- records ------------------------------------------------------------------

int cc_trninc(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    connector_t *c = cc->connector;
    const int protocol = c != nullptr ? c->protocol : PROTOCOL_NONE;
    const int subprotocol = c != nullptr ? c->subprotocol : 0;
    Hold h(cc->trnlock);
    const int trn = cc->trn;
    int next;
    if (protocol == PROTOCOL_CIMD2) {
        if (subprotocol == 4) {
            next = trn <= INT_MAX - 2 ? trn + 2 : 0;
        } else {
            next = ((trn % 256) + 256 + 2) % 256;
        }
    } else if (protocol == PROTOCOL_SMPP) {
        next = trn < INT_MAX ? trn + 1 : 1;
        if (next < 1) next = 1;
    } else {
        next = trn < INT_MAX ? trn + 1 : 0;
    }
    cc->trn = next;
    return trn;
}

oppending_t *oppending_create(void) {
    oppending_t *op = Recycler<oppending_t>::take();
    if (op == nullptr) {
        op = static_cast<oppending_t *>(oqa_malloc(sizeof(oppending_t)));
        if (op == nullptr) return nullptr;
    }
    op_reset(op);
    return op;
}

void oppending_free(oppending_t *op) {
    if (op == nullptr) return;
    // Every operation ends here, written or not: an answer that is out (or
    // will never be) lets the reports on its message go.
    if (op->answers >= 0) connector_answer_given(op->answers_cc, op->answers);
    op->answers = -1;
    vbuf_freeptr(&op->vbuf);
    if (!Recycler<oppending_t>::keep(op)) oqa_free(op);
}

void oppending_discard(oppending_t *op) {
    if (op == nullptr) return;
    qepdu_free(op->qepdu);
    op->qepdu = nullptr;
    oppending_free(op);
}

opsent_t *opsent_create(void) {
    opsent_t *op = Recycler<opsent_t>::take();
    if (op != nullptr)
        *op = opsent_t{};
    else
        op = static_cast<opsent_t *>(oqa_calloc(1, sizeof(opsent_t)));
    if (op != nullptr) profiling_init(&op->profdata);
    return op;
}

void opsent_release(opsent_t *op) {
    if (op != nullptr && !Recycler<opsent_t>::keep(op)) oqa_free(op);
}

qepdu_t *qepdu_recycled(void) { return Recycler<qepdu_t>::take(); }

void qepdu_recycle(qepdu_t *pdu) {
    if (pdu != nullptr && !Recycler<qepdu_t>::keep(pdu)) oqa_free(pdu);
}

// ---- handing in and writing -------------------------------------------------

int ct_add_pending(connectorthread_t *ct, oppending_t *op) {
    if (op == nullptr) return -1;
    if (ct == nullptr || ct->cc == nullptr) {
        oppending_free(op);
        return -1;
    }
    connectorchild_t *cc = ct->cc;
    const bool writer = (ct->flags & 0x2) != 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s pdu %s a reply, ct is reader? %s writer? %s\n", "ct_add_pending",
          cc->nameno, (op->flags & OPPENDING_RESPONSE) != 0 ? "wants" : "does not want",
          (ct->flags & 0x1) != 0 ? "yes" : "no", writer ? "yes" : "no");
    if (writer) {
        connector_send_replies(ct);
        return connector_send_pending(ct, op, 1);
    }
    cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
    return 0;
}

namespace {

// Direct writers of one child take turns (see ct_push_encoded).
std::array<std::mutex, 64> g_write_turns;

int write_direct(connectorchild_t *cc, const vbuf_t *bytes) {
    if (cc == nullptr || cc->FD == nullptr) return -2;
    std::mutex &turn = g_write_turns[(reinterpret_cast<uintptr_t>(cc) >> 6) % g_write_turns.size()];
    std::lock_guard<std::mutex> l(turn);
    return fd_write(cc->FD, vbuf_tostring(bytes), vbuf_length(bytes));
}

// A pending operation over a copy of the bytes with the id of an owed
// answer (-1: none), which the operation carries until it leaves the
// pipeline.
int pipeline_add_answer(connectorthread_t *ct, int flags, int trn, unsigned long operation, qepdu_t *qepdu,
                        const vbuf_t *bytes, int64_t answers) {
    oppending_t *op = oppending_create();
    if (op == nullptr) {
        if (answers >= 0) connector_answer_given(ct->cc, answers);
        return -2;
    }
    op->flags = flags;
    op->trn = trn;
    op->operation = operation;
    op->qepdu = qepdu;
    op->answers = answers;
    op->answers_cc = ct->cc;
    if (vbuf_append2(&op->vbuf, vbuf_tostring(bytes), vbuf_length(bytes)) < 0) {
        op->qepdu = nullptr;
        oppending_free(op);
        return -2;
    }
    return ct_add_pending(ct, op);
}

}  // namespace

int ct_push_encoded(connectorthread_t *ct, int flags, int trn, unsigned long operation, qepdu_t *qepdu,
                    const vbuf_t *bytes, int64_t answers) {
    if (ct == nullptr || ct->cc == nullptr || bytes == nullptr) {
        if (answers >= 0) connector_answer_given(ct != nullptr ? ct->cc : nullptr, answers);
        return -2;
    }
    connectorchild_t *cc = ct->cc;
    if (ct->state != OQATHREADSTATE_NULL) return pipeline_add_answer(ct, flags, trn, operation, qepdu, bytes, answers);
    const int rc = write_direct(cc, bytes);
    if (rc == 0) qepdu_free(qepdu);
    if (answers >= 0) connector_answer_given(cc, answers);
    return rc;
}

namespace {

// An operation with no room left on its list (no memory for one more
// slot): it cannot wait.  Its message (if any) is left to the expiry of
// its other operations or to the end of the session.
void drop_unqueued(connectorchild_t *cc, oppending_t *op, const char *fn) {
    CCLOG(cc, XLOG_ERROR, "%s: %s no room for operation trn %d, dropped\n", fn, cc->nameno, op->trn);
    qepdu_free(op->qepdu);
    op->qepdu = nullptr;
    oppending_free(op);
}

// The replies this thread holds back (cc_hold_replies).
struct HeldReplies {
    connectorchild_t *cc = nullptr;
    int depth = 0;
    std::vector<oppending_t *> ops;
};
thread_local HeldReplies t_held;

bool write_held_replies(connectorchild_t *cc, const std::vector<oppending_t *> &ops);

}  // namespace

void cc_hold_replies(connectorchild_t *cc) {
    if (cc == nullptr) return;
    if (t_held.depth++ == 0) t_held.cc = cc;
}

void cc_release_replies(connectorchild_t *cc, void (*failed)(oppending_t *op)) {
    if (cc == nullptr || t_held.depth == 0 || t_held.cc != cc || --t_held.depth > 0) return;
    t_held.cc = nullptr;
    if (t_held.ops.empty()) return;
    if (failed != nullptr)
        for (oppending_t *op : t_held.ops) failed(op);
    if (write_held_replies(cc, t_held.ops)) {
        t_held.ops.clear();
        return;
    }
    size_t queued = 0;
    {
        Hold h(cc->pending_replies_lock);
        for (; queued < t_held.ops.size(); queued++)
            if (pbuf_append(cc->pending_replies, t_held.ops[queued]) != 0) break;
    }
    for (size_t i = queued; i < t_held.ops.size(); i++) drop_unqueued(cc, t_held.ops[i], "cc_release_replies");
    t_held.ops.clear();
    cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
}

void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event) {
    if (op == nullptr) return;
    if (cc == nullptr) {
        oppending_free(op);
        return;
    }
    const bool message = (op->flags & OPPENDING_RESPONSE) != 0;
    if (!message && t_held.cc == cc) {
        t_held.ops.push_back(op);
        return;
    }
    int rc;
    {
        Hold h(message ? cc->pending_messages_lock : cc->pending_replies_lock);
        rc = pbuf_append(message ? cc->pending_messages : cc->pending_replies, op);
    }
    if (rc != 0) drop_unqueued(cc, op, "cc_add_pending");
    cc_wakeup(cc, event);
}

int connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow) {
    static const char *const kFn = "connector_send_pending";
    if (op == nullptr) return -1;
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) {
        oppending_free(op);
        return -1;
    }
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (cc->csm != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s ct->state 0x%02x\n", kFn, cc->nameno, static_cast<unsigned>(ct->state));
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s ct->state 0x%02x reader_state 0x%02x\n", kFn, cc->nameno,
              static_cast<unsigned>(ct->state), static_cast<unsigned>(ct->reader_state));
    }
    if (!connector_state_bound_or_connected(ct->state)) {
        ct->write_failed = CT_WRITE_GONE;
        oppending_free(op);
        return -1;
    }
    const int flags = op->flags;
    if (checkwindow && (flags & (OPPENDING_RESPONSE | OPPENDING_LOGOUT)) == OPPENDING_RESPONSE) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", kFn, cc->nameno,
              static_cast<void *>(cc->opssent_lock));
        int sent;
        {
            Hold h(cc->opssent_lock);
            sent = pbuf_size(cc->opssent);
        }
        log_window(cc, kFn, "%s: %s opssent size: %d, window size %d\n", sent, ct->opsmaxoutstanding);
        int waiting = 0;
        if (sent < ct->opsmaxoutstanding) {
            {
                Hold h(cc->pending_messages_lock);
                waiting = pbuf_size(cc->pending_messages);
            }
            CCLOG(cc, XLOG_DEBUG2, "%s: %s pending messages: %d\n", kFn, cc->nameno, waiting);
        }
        if (sent >= ct->opsmaxoutstanding || waiting > 0) {
            // Parked behind the ones already waiting, so messages keep
            // their order; the session loop writes them as the window opens.
            cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
            ct->pending_messages = waiting + 1;
            return 0;
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n", kFn,
          cc->nameno, vbuf_length(&op->vbuf), op->operation, op->trn, static_cast<unsigned>(flags));
    // The message may be finished by its response before this returns.
    char id[sizeof(static_cast<QE *>(nullptr)->id_s)] = "";
    if ((flags & OPPENDING_MESSAGE) != 0 && op_message(op) != nullptr)
        snprintf(id, sizeof id, "%s", qe_id_s(op_message(op)));
    if ((flags & OPPENDING_ACTIVITY) != 0) cc_setlastop(cc, ct->now.tv_sec);
    opsent_t *sent = nullptr;
    if ((flags & OPPENDING_RESPONSE) != 0) {
        if ((flags & OPPENDING_MESSAGE) != 0) throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
        sent = opsent_create();
        if (sent == nullptr) {
            CCLOG(cc, XLOG_ERROR, "%s: %s no memory for operation trn %d\n", kFn, cc->nameno, op->trn);
            oppending_free(op);
            return -1;
        }
        sent->trn = op->trn;
        sent->created = ct->now.tv_sec;
        sent->expires = ct->now.tv_sec + c->opsentexpires;
        sent->operation = op->operation;
        sent->qepdu = op->qepdu;
        if ((flags & OPPENDING_LOGIN) != 0) sent->flags |= OPSENT_LOGIN;
        if ((flags & OPPENDING_LOGOUT) != 0) sent->flags |= OPSENT_LOGOUT;
        ct->opssent = cc_opssent_append(cc, sent);
    }
    int rc = fd_write_vbuf(cc->FD, &op->vbuf);
    if (rc != 0) {
        const int err = errno;
        CCLOG(cc, XLOG_DEBUG, "%s: %s sending qe `%s' failed, ret %d, errno %d\n", kFn, cc->nameno, id, rc,
              err);
        if (sent != nullptr) {
            bool withdrawn;
            {
                Hold h(cc->opssent_lock);
                withdrawn = opssent_remove_locked(cc, sent);
                ct->opssent = pbuf_size(cc->opssent);
            }
            if (!withdrawn) {
                // Answered already, so the peer got it: the response owns
                // the PDU now and the write counts as done.
                oppending_free(op);
                return 0;
            }
            sent->qepdu = nullptr;
            opsent_free(sent);
        }
        if (err == EPIPE || err == EBADF) rc = -2;
        ct->write_failed = rc == -2 || err == ECONNRESET || err == ENOTCONN ? CT_WRITE_GONE : CT_WRITE_CUT;
        oppending_free(op);
        return rc;
    }
    if ((flags & OPPENDING_RESPONSE) == 0 && op->qepdu != nullptr) {
        // Released only once written: after a failed write the PDU and its
        // message are still the caller's, intact.
        if ((flags & OPPENDING_PROXY) != 0) {
            QE *qe = op_message(op);
            connector_clearcurrent(cc, qe);
            if (qe != nullptr) qe->op_after_unlock = QE_OP_FREE;
        }
        qepdu_free(op->qepdu);
        op->qepdu = nullptr;
    }
    if ((flags & OPPENDING_MESSAGE) != 0 && c->msgdelay > 0) xpause(c->msgdelay);
    oppending_free(op);
    return 0;
}

namespace {

// Whether an operation goes out as it is, with nothing to note once
// written: a reply without a PDU, which may share a write with others.
bool plain_reply(const oppending_t *op) {
    return op != nullptr && (op->flags & (OPPENDING_RESPONSE | OPPENDING_MESSAGE | OPPENDING_PROXY)) == 0 &&
           op->qepdu == nullptr;
}

// Replies of one round a thread writes itself at most (write_held_replies).
constexpr size_t kFewReplies = 4;

// Bytes of replies written together at most.
constexpr int kGroupBytes = 32 * 1024;

// Writes the plain replies ops[0..count) with one system call, the caller
// holding the connection's writes.  0, or -1 not written, -2 the
// connection is gone.
int write_replies(connectorchild_t *cc, oppending_t *const *ops, int count, time_t now) {
    thread_local std::string joined;
    joined.clear();
    bool activity = false;
    for (int i = 0; i < count; i++) {
        const oppending_t *op = ops[i];
        CCLOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n",
              "connector_send_pending", cc->nameno, vbuf_length(&op->vbuf), op->operation, op->trn,
              static_cast<unsigned>(op->flags));
        joined.append(vbuf_tostring(&op->vbuf), static_cast<size_t>(vbuf_length(&op->vbuf)));
        activity |= (op->flags & OPPENDING_ACTIVITY) != 0;
    }
    if (activity) cc_setlastop(cc, now);
    int rc = fd_write(cc->FD, joined.data(), static_cast<int>(joined.size()));
    if (rc != 0) {
        const int err = errno;
        CCLOG(cc, XLOG_DEBUG, "%s: %s writing %d replies failed, ret %d, errno %d\n", "connector_send_pending",
              cc->nameno, count, rc, err);
        if (err == EPIPE || err == EBADF) rc = -2;
        if (rc > 0) rc = -1;
    }
    return rc;
}

// Writes the plain replies at list[first..end) that follow each other from
// first, two or more, with one system call; each is taken off the list and
// freed.  The number written (0: fewer than two, nothing done), or -1 not
// connected, -2 the connection is gone, another negative write error.
int send_reply_group(connectorthread_t *ct, pbuf_t *list, int first, int end) {
    int last = first, bytes = 0;
    while (last < end) {
        auto *op = static_cast<oppending_t *>(pbuf_getat(list, last));
        if (!plain_reply(op) || (last > first && bytes + vbuf_length(&op->vbuf) > kGroupBytes)) break;
        bytes += vbuf_length(&op->vbuf);
        last++;
    }
    const int count = last - first;
    if (count < 2) return 0;
    if (!connector_state_bound_or_connected(ct->state)) return 0;
    thread_local std::vector<oppending_t *> group;
    group.clear();
    for (int i = first; i < last; i++) group.push_back(static_cast<oppending_t *>(pbuf_getat(list, i)));
    const int rc = write_replies(ct->cc, group.data(), count, ct->now.tv_sec);
    for (int i = first; i < last; i++) oppending_free(static_cast<oppending_t *>(pbuf_takeat(list, i)));
    return rc == 0 ? count : rc;
}

// A write that found the connection gone ends the session; within a
// message's send the session cannot be closed under the message: the
// abort makes its remaining writes fail, and the loop ends the session
// when the send has returned.
void close_after_failed_write(connectorchild_t *cc) {
    if (qe_lock_current() != nullptr) {
        cc_setflags(cc, CCF_ABORT);
    } else {
        connector_gentleclose(cc);
    }
}

// The held replies written by the releasing thread itself, while the
// session's writer sleeps with nothing to do and lends it its turn: they
// go out at once, without waking the writer to write them.  False, nothing
// done, when they are for the writer: the session is not simply bound, a
// reply is no plain one, or replies are queued before them (their order
// is kept).
bool write_held_replies(connectorchild_t *cc, const std::vector<oppending_t *> &ops) {
    // A round with more replies than this is a busy session's: its writer
    // writes them, and the round's thread goes back to its own work.
    if (ops.size() > kFewReplies) return false;
    int bytes = 0;
    for (const oppending_t *op : ops) {
        if (!plain_reply(op)) return false;
        bytes += vbuf_length(&op->vbuf);
    }
    if (bytes > kGroupBytes || cc_getstate(cc) != OQATHREADSTATE_BOUND ||
        (cc_getflags(cc) & (CCF_ABORT | CCF_CLOSE_AFTER_REPLIES)) != 0 ||
        __atomic_load_n(&cc->unbindreceived, __ATOMIC_RELAXED) != 0)
        return false;
    {
        Hold h(cc->threadlock);
        if (cc->csm != nullptr) return false;
    }
    {
        Hold h(cc->pending_replies_lock);
        if (pbuf_size(cc->pending_replies) != 0 || cc->replies_inflight != 0) return false;
        if (!sleepturn_borrow(&cc->writeturn)) return false;
    }
    const int rc = write_replies(cc, ops.data(), static_cast<int>(ops.size()), xgetsecs2("cc_release_replies"));
    sleepturn_return(&cc->writeturn);
    for (oppending_t *op : ops) oppending_free(op);
    if (rc == -2) {
        raise_read_fatal(cc);
        close_after_failed_write(cc);
    }
    return true;
}

}  // namespace

int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_after, int *activity,
                            int max) {
    if (ct == nullptr || ct->cc == nullptr || list == nullptr) return pbuf_size(list);
    connectorchild_t *cc = ct->cc;
    const int n = pbuf_size(list);
    const int limit = max < 0 ? n : std::max(max, 1);
    int written = 0;
    for (int i = 0; i < n && written < limit; i++) {
        auto *op = static_cast<oppending_t *>(pbuf_getat(list, i));
        if (op == nullptr) continue;
        if (const int grouped = send_reply_group(ct, list, i, std::min(n, i + limit - written)); grouped != 0) {
            if (grouped < 0) {
                if (grouped == -2) {
                    if (close_after != nullptr) *close_after = 1;
                    raise_read_fatal(cc);
                }
                break;
            }
            written += grouped;
            if (activity != nullptr) *activity = 1;
            i += grouped - 1;
            continue;
        }
        pbuf_takeat(list, i);
        qepdu_t *pdu = op->qepdu;
        const int flags = op->flags;
        const int rc = connector_send_pending(ct, op, 0);
        if (rc == 0) {
            written++;
            if (activity != nullptr) *activity = 1;
            continue;
        }
        if (pdu != nullptr) {
            // The operation is gone; its PDU came back.  A message that
            // lost a PDU this way is put back whole, once.
            QE *qe = (flags & OPPENDING_PROXY) == 0 ? pdu->qe : nullptr;
            qepdu_free(pdu);
            putback_unwritten(cc, qe);
        }
        if (rc == -2) {
            if (close_after != nullptr) *close_after = 1;
            raise_read_fatal(cc);
        }
        break;
    }
    pbuf_compress(list);
    return pbuf_size(list);
}

int connector_send_replies(connectorthread_t *ct) {
    static const char *const kFn = "connector_send_replies";
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    // The list is swapped with the thread's spare one, whose slots the
    // reader fills next, so that a round of replies costs no allocation;
    // a nested round (a write that hands in more) copies instead.
    thread_local SpareReplies spare;
    const bool swap = !spare.busy && spare.ready();
    pbuf_t own{};
    pbuf_t &batch = swap ? spare.list : own;
    int taken;
    {
        Hold h(cc->pending_replies_lock);
        taken = pbuf_size(cc->pending_replies);
        ct->pending_replies = taken + cc->replies_inflight;
        if (taken == 0) return 0;
        // Taken off the list and written without its lock: the reader
        // queues its next replies meanwhile, however long a write blocks.
        // Only this thread writes, so their order is kept.
        if (swap) {
            std::swap(batch, *cc->pending_replies);
            spare.busy = true;
        } else {
            if (pbuf_init(&batch, taken, 0, PBUF_FREE_NONE) != 0) return 0;
            for (int i = 0; i < taken; i++) pbuf_append(&batch, pbuf_getat(cc->pending_replies, i));
            pbuf_clear(cc->pending_replies);
        }
        cc->replies_inflight += taken;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_replies %d\n", kFn, cc->nameno, taken);
    int close_after = 0, activity = 0;
    const int left = connector_send_pendings(ct, &batch, &close_after, &activity, -1);
    {
        Hold h(cc->pending_replies_lock);
        cc->replies_inflight -= taken;
        for (int i = left - 1; i >= 0; i--) pbuf_insert(cc->pending_replies, pbuf_getat(&batch, i));
        ct->pending_replies = pbuf_size(cc->pending_replies) + cc->replies_inflight;
    }
    if (swap) {
        pbuf_clear(&batch);
        spare.busy = false;
    } else {
        pbuf_destroy(&batch);
    }
    // The reader of a session that ends after its replies waits for the
    // last one (ct_handle_unbind, CCF_CLOSE_AFTER_REPLIES).
    if (ct->pending_replies == 0 && ((cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES) != 0 ||
                                     __atomic_load_n(&cc->unbindreceived, __ATOMIC_RELAXED) != 0))
        wakeword_raise(&cc->wakeups, &cc->wakesleepers);
    if (close_after) close_after_failed_write(cc);
    return activity;
}

// ---- outstanding operations ----------------------------------------------------

int cc_opssent_append(connectorchild_t *cc, opsent_t *op) {
    if (cc == nullptr || op == nullptr) return 0;
    if (__atomic_load_n(&profiling_enabled, __ATOMIC_RELAXED)) profiling_start(&op->profdata);
    Hold h(cc->opssent_lock);
    // Numbered under the list's lock, so each child's list stays in the
    // order of the numbers.
    if (cc->connector != nullptr) op->seq = __atomic_add_fetch(&cc->connector->opseq, 1, __ATOMIC_SEQ_CST);
    pbuf_append(cc->opssent, op);
    return pbuf_size(cc->opssent);
}

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int completed) {
    if (cc == nullptr) return nullptr;
    opsent_t *found = nullptr;
    {
        Hold h(cc->opssent_lock);
        found = extract_locked(cc, trn);
    }
    if (found != nullptr && completed) opsent_complete(cc, found);
    return found;
}

void opsent_complete(connectorchild_t *cc, opsent_t *op) {
    if (cc == nullptr || op == nullptr) return;
    if (op->profdata.start.tv_sec != 0 && __atomic_load_n(&profiling_enabled, __ATOMIC_RELAXED)) {
        QE *qe = sent_message(op);
        char line[512];
        snprintf(line, sizeof line, "roundtrip on operation %lu with trn %d%s%s on %s", op->operation,
                 op->trn, qe != nullptr ? " for message " : "", qe != nullptr ? qe_id_s(qe) : "",
                 cc->nameno);
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, line);
        profiling_complete(&op->profdata, &text);
        vbuf_freeptr(&text);
    }
    profiling_release(&op->profdata);
}

// ---- responses ------------------------------------------------------------------------

int cc_response_take(connectorchild_t *cc, int trn, opresponse_t *r) {
    if (cc == nullptr || r == nullptr) return 0;
    Hold h(cc->opssent_lock);
    opsent_t *op = extract_locked(cc, trn);
    if (op == nullptr) return 0;
    r->outstanding = pbuf_size(cc->opssent);
    settling_add_locked(cc, op->seq);
    r->op = op;
    r->qe = sent_message(op);
    if (r->qe == nullptr || qe_trylock(r->qe)) return 1;
    opresponse_t *copy = park_copy(r);
    if (copy != nullptr && cc->deferred_responses == nullptr)
        cc->deferred_responses = pbuf_create(4, 0, release_response);
    if (copy == nullptr || pbuf_append(cc->deferred_responses, copy) != 0) {
        // No memory to park it: the response is lost like a late one,
        // and the operation's message is left to its expiry.
        CCLOG(cc, XLOG_ERROR, "%s: %s response for trn %d dropped\n", "cc_response_take", cc->nameno, trn);
        if (copy != nullptr) {
            copy->op = nullptr;
            opresponse_free(copy);
        }
        settling_remove_locked(cc, op->seq);
        opsent_free(op);
    }
    r->op = nullptr;
    r->qe = nullptr;
    return 2;
}

pbuf_t *cc_send_lock_release(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return nullptr;
    if (cc == nullptr) {
        qe_lock_release(qe);
        return nullptr;
    }
    pbuf_t *mine = nullptr;
    Hold h(cc->opssent_lock);
    pbuf_t *parked = cc->deferred_responses;
    for (int i = 0; i < pbuf_size(parked); i++) {
        auto *r = static_cast<opresponse_t *>(pbuf_getat(parked, i));
        if (r == nullptr || r->qe != qe) continue;
        if (mine == nullptr) mine = pbuf_create(pbuf_size(parked), 0, release_response);
        if (mine == nullptr || pbuf_append(mine, r) != 0) break;
        pbuf_takeat(parked, i);
    }
    if (mine != nullptr) {
        pbuf_compress(parked);
        cc->parked_applying += pbuf_size(mine);
    }
    // Released under opssent_lock: a reader that finds the lock held parks
    // its response under the same lock, so none slips between the two.
    qe_lock_release(qe);
    return mine;
}

void cc_parked_applied(connectorchild_t *cc, int n) {
    if (cc == nullptr || n <= 0) return;
    Hold h(cc->opssent_lock);
    cc->parked_applying -= n;
}

int cc_parked_responses(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold h(cc->opssent_lock);
    return pbuf_size(cc->deferred_responses) + cc->parked_applying;
}

void cc_answer_settled(connectorchild_t *cc, uint64_t seq) {
    if (cc == nullptr || seq == 0) return;
    Hold h(cc->opssent_lock);
    settling_remove_locked(cc, seq);
}

uint64_t cc_inflight_floor(connectorchild_t *cc) {
    uint64_t floor = UINT64_MAX;
    if (cc == nullptr) return floor;
    Hold h(cc->opssent_lock);
    // The list is in the order of the numbers, but an operation without
    // one (written before the child had a connector) may lead it.
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (op != nullptr && op->seq != 0) {
            floor = op->seq;
            break;
        }
    }
    for (int i = 0; i < cc->nsettling; i++) floor = std::min(floor, cc->settling[i]);
    return floor;
}

uint64_t connector_inflight_floor(connector_t *c) {
    uint64_t floor = UINT64_MAX;
    if (c == nullptr) return floor;
    Hold h(c->childlock);
    for (int i = 0; i < pbuf_size(c->children); i++)
        floor = std::min(floor, cc_inflight_floor(static_cast<connectorchild_t *>(pbuf_getat(c->children, i))));
    return floor;
}

void opresponse_free(opresponse_t *r) {
    if (r == nullptr) return;
    opsent_free(r->op);
    oqa_free(const_cast<char *>(r->reference));
    oqa_free(const_cast<char *>(r->errtext));
    oqa_free(r);
}

int cc_save_opsent(void *element, const void *arg) {
    auto *op = static_cast<opsent_t *>(element);
    auto *sel = const_cast<opsent_info_t *>(static_cast<const opsent_info_t *>(arg));
    if (op == nullptr || sel == nullptr) return 0;
    if (sel->trn != -1 && op->trn != sel->trn) return 0;
    if (sel->now != 0 && op->expires >= sel->now) return 0;
    pbuf_append(&sel->extracted, op);
    return 1;
}

void opsent_info_init(opsent_info_t *sel) {
    if (sel == nullptr) return;
    sel->trn = -1;
    sel->now = 0;
    pbuf_init(&sel->extracted, 4, 0, PBUF_FREE_NONE);
}

void opsent_info_destroy(opsent_info_t *sel) {
    if (sel != nullptr) pbuf_destroy(&sel->extracted);
}

int connector_ccops_expired(connectorthread_t *ct) {
    static const char *const kFn = "connector_ccops_expired";
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
    if (ct->now.tv_sec == ct->last_expire_check) return 0;
    ct->last_expire_check = ct->now.tv_sec;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    opsent_info_t sel;
    opsent_info_init(&sel);
    sel.now = ct->now.tv_sec;
    std::vector<QE *> messages;
    std::vector<opsent_t *> siblings;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", kFn, cc->nameno,
          static_cast<void *>(cc->opssent_lock));
    {
        Hold h(cc->opssent_lock);
        pbuf_removebyfunc2(cc->opssent, cc_save_opsent, &sel, PBUF_FREE_NONE, 1);
        // The other operations of an expired message go with it now: were
        // they left, a later pass would put the message back a second
        // time, or a late response would count on a message put back.
        for (int i = 0; i < pbuf_size(&sel.extracted); i++) {
            QE *qe = sent_message(static_cast<opsent_t *>(pbuf_getat(&sel.extracted, i)));
            if (qe != nullptr && std::find(messages.begin(), messages.end(), qe) == messages.end())
                messages.push_back(qe);
        }
        for (QE *qe : messages) take_ops_of_locked(cc, qe, &siblings);
        ct->opssent = pbuf_size(cc->opssent);
    }
    const int n = pbuf_size(&sel.extracted);
    for (int i = 0; i < n; i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(&sel.extracted, i));
        if ((op->flags & OPSENT_LOGOUT) == 0) {
            CCLOG(cc, XLOG_DEBUG2,
                  "%s: %s outstanding operation %d expired %ld seconds ago (no response received), will "
                  "disconnect\n",
                  kFn, cc->nameno, op->trn, static_cast<long>(ct->now.tv_sec - op->expires));
            char text[512];
            snprintf(text, sizeof text,
                     "disconnecting %s due to missing response within %d seconds, is OPSENTEXPIRES set "
                     "correctly?",
                     c->name != nullptr ? c->name : "", c->opsentexpires);
            vbuf_t v;
            vbuf_init0(&v);
            vbuf_append(&v, text);
            periodic_entry(cc, XLOG_WARNING, &v);
            vbuf_freeptr(&v);
        }
        clear_trn(cc, op->trn);
        opsent_free(op);
    }
    for (opsent_t *op : siblings) {
        clear_trn(cc, op->trn);
        opsent_free(op);
    }
    opsent_info_destroy(&sel);
    for (QE *qe : messages) {
        cc_remove_qe_from_pending(cc, qe);
        wait_for_responses(qe);
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe `%s' put back after expiry\n", kFn, cc->nameno, qe_id_s(qe));
        connector_putback(cc, qe, 1);
    }
    // Receipts held for answers that expired here, or that waited long
    // enough, are matched again.
    dlr_retry_unmatched(cc);
    return n;
}

// ---- removal with a message --------------------------------------------------------

void cc_foreach_pending(connectorchild_t *cc, pbuf_func_find_t predicate, const void *arg) {
    if (cc == nullptr || predicate == nullptr) return;
    {
        Hold h(cc->pending_messages_lock);
        pbuf_removebyfunc2(cc->pending_messages, predicate, arg, PBUF_FREE_NONE, 1);
    }
    Hold h(cc->pending_replies_lock);
    pbuf_removebyfunc2(cc->pending_replies, predicate, arg, PBUF_FREE_NONE, 1);
}

void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || qe == nullptr) return;
    const clear_same_qe_t what = {cc, qe};
    cc_foreach_pending(cc, cc_oppending_for_pdu, &what);
}

int clear_same_qe(void *element, const void *arg) {
    auto *op = static_cast<opsent_t *>(element);
    const auto *what = static_cast<const clear_same_qe_t *>(arg);
    if (op == nullptr || what == nullptr || sent_message(op) != what->qe) return 0;
    qepdu_free(op->qepdu);
    op->qepdu = nullptr;
    if (what->cc != nullptr) clear_trn(what->cc, op->trn);
    opsent_free(op);
    return 1;
}

void cc_takeback_qe(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || qe == nullptr) return;
    cc_remove_qe_from_pending(cc, qe);
    std::vector<opsent_t *> taken;
    {
        Hold h(cc->opssent_lock);
        take_ops_of_locked(cc, qe, &taken);
        drop_parked_locked(cc, qe);
    }
    for (opsent_t *op : taken) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s take back trn %d of qe `%s'\n", "cc_takeback_qe", cc->nameno, op->trn,
              qe_id_s(qe));
        clear_trn(cc, op->trn);
        opsent_free(op);
    }
    wait_for_responses(qe);
}

void connector_putback(connectorchild_t *cc, QE *qe, int attempt) {
    if (qe == nullptr) return;
    // Back in its queue: a plugin call it was in is done with.
    qemark_settle(qe_id_s(qe));
    if (attempt) {
        connector_retryqe(cc, qe);
    } else if (cc != nullptr && cc->connector != nullptr) {
        connector_requeue(cc->connector, qe);
    } else {
        CCLOG(cc, XLOG_ERROR, "%s: %s no queue takes qe `%s' back\n", "connector_putback",
              cc_nameno(cc), qe_id_s(qe));
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 0, ZRP_STATUS_FAILED, 0);
    }
}

// ---- send window ---------------------------------------------------------------------

cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags) {
    if (cc == nullptr) return nullptr;
    if ((flags & 0x2) != 0) CCLOG(cc, XLOG_DEBUG2, "%s: %s init\n", "cc_windowsize_init", cc->nameno);
    mutex_lock(cc->threadlock);
    cc_windowsize_t *ws = cc->wsinfo;
    if ((flags & 0x2) != 0) {
        if (ws == nullptr) ws = cc->wsinfo = static_cast<cc_windowsize_t *>(oqa_malloc(sizeof(cc_windowsize_t)));
        if (ws != nullptr) {
            memset(ws, 0, sizeof *ws);
            ws->ws = 1;
            ws->delta = 1;
        }
    } else {
        oqa_free(ws);
        cc->wsinfo = ws = nullptr;
    }
    if ((flags & 0x1) == 0) mutex_unlock(cc->threadlock);
    return ws;
}

void ct_update_windowsize(connectorthread_t *ct, opsent_t *op) {
    static const char *const kFn = "ct_update_windowsize";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return;
    connectorchild_t *cc = ct->cc;
    if ((ct->connector_flags[1] & CF1_ADAPTIVE_WINDOW) == 0) {
        cc_windowsize_t *gone;
        {
            Hold h(cc->threadlock);
            gone = cc->wsinfo;
            cc->wsinfo = nullptr;
        }
        oqa_free(gone);
        return;
    }
    const time_t now = ct->now.tv_sec;
    const int now_ms = static_cast<int>(ct->now.tv_usec / 1000);
    bool closed = false, turned = false, peak = false;
    int ws_before = 0, ws_after = 0, prev = 0, prev_rate = 0, rate = 0, wsmax = 0;
    int usage[100];
    {
        Hold h(cc->threadlock);
        cc_windowsize_t *w = cc->wsinfo;
        if (w == nullptr) {
            w = cc->wsinfo = static_cast<cc_windowsize_t *>(oqa_calloc(1, sizeof(cc_windowsize_t)));
            if (w == nullptr) return;
            w->ws = 1;
            w->delta = 1;
        }
        if (w->start == 0) {
            w->start = now;
            w->start_msecs = now_ms;
            w->nops = 0;
        }
        w->nops++;
        if (now - w->start > 9) {
            // A measuring period ends: its rate decides the next step.
            closed = true;
            const long elapsed = static_cast<long>(now - w->start) * 1000 + now_ms - w->start_msecs;
            const long tenths = elapsed / 100;
            rate = tenths > 0 ? static_cast<int>((w->nops / tenths) * 10) : 0;
            ws_before = w->ws;
            if (w->ws >= 0 && w->ws < 100) w->mps[w->ws] = rate;
            w->start = 0;
            if (w->ws < 2) {
                w->delta = 1;
            } else {
                prev = w->ws - w->delta;
                prev_rate = prev >= 0 && prev < 100 ? w->mps[prev] : 0;
                turned = rate < prev_rate;
                if (turned) w->delta = -w->delta;
            }
            if (w->ws >= 0 && w->ws < 100) w->usage[w->ws]++;
            w->ws += w->delta;
            if (w->ws > 99) {
                w->ws = 99;
                w->delta = 1;
            }
            if (w->ws < 1) w->ws = 1;
            ws_after = w->ws;
            if (w->ws > w->wsmax) {
                w->wsmax = w->ws;
                peak = true;
                wsmax = w->wsmax;
                memcpy(usage, w->usage, sizeof usage);
            }
        }
    }
    if (!closed) return;
    if (ws_before >= 2)
        CCLOG(cc, XLOG_DEBUG, "%s: %s ws %d gave avg %d new ws %d gave avg %d\n", kFn, cc->nameno, prev,
              prev_rate, ws_before, rate);
    (void)turned;
    (void)ws_after;
    if (!peak) return;
    CCLOG(cc, XLOG_INFO, "%s: %s new window size peak of %d\n", kFn, cc->nameno, wsmax);
    for (int i = 1; i < wsmax && i < 100; i++)
        CCLOG(cc, XLOG_DEBUG, "%s: %s used window size %d: %d times\n", kFn, cc->nameno, i, usage[i]);
}

// ---- lists of messages --------------------------------------------------------------

int connector_isnodeqe(void *item, void *qe) { return item == qe ? 1 : 0; }

QE *connector_queue_extractqe(list_t *list, QE *qe) {
    if (list == nullptr || qe == nullptr) return nullptr;
    return static_cast<QE *>(list_extractbyfunc(list, connector_isnodeqe, qe));
}

}  // extern "C"
