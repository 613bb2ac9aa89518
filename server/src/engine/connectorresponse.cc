// Responses, outcomes, retry decisions and termination.  See
// connectorresponse.h.
#include "engine/connectorresponse.h"

#include <string.h>
#include <time.h>

#include <string>

#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectordlr.h"
#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/connectorops.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreroute.h"
#include "engine/connectorretry.h"
#include "engine/connectorsend.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "engine/qehold.h"
#include "engine/qstats.h"
#include "engine/routelog.h"
#include "model/dns.h"
#include "store/dlr.h"
#include "store/kwstore.h"
#include "store/qemark.h"

namespace {

using Hold = mutex_hold;

const connector_hooks_t &hooks() { return *connector_hooks(); }

const char *nz(const char *s) { return s != nullptr ? s : ""; }
// Gives null for a null child, which lets the outcome functions below end a message that has no
// child; they test the connector for null before they read its fields.
connector_t *connector_of(const connectorchild_t *cc) { return cc != nullptr ? cc->connector : nullptr; }

void log_qe(connectorchild_t *cc, int event, QE *qe, int ok, int code, const char *text) {
    connector_log_qe2(cc, event, qe, ok ? 0x1 : 0, code, text);
}

void log_qepdu(connectorchild_t *cc, qepdu_t *pdu, int ok, int code, const char *text) {
    connector_log_qepdu2(cc, pdu, ok ? 0x1 : 0, code, text);
}

// Records the status for the message under the connector's name, or with a null name when there is
// no connector. The two CF2 flags are reduced to plain 0 or 1 arguments.
void routelog_status(connector_t *c, QE *qe, int status) {
    const int f2 = connector_getflags(c, 2);
    routelog_update(qe, status, c != nullptr ? c->name : nullptr, (f2 & CF2_ENABLE_MESSAGEBODY) != 0 ? 1 : 0,
                    (f2 & CF2_ENABLE_MESSAGEOPTION) != 0 ? 1 : 0);
}

// Sets ENDSECS and ENDMSECS to now; the second.
time_t end_time(QE *qe) {
    time_t secs = 0;
    long msecs = 0;
    xgettime(&secs, &msecs);
    qe_option_replacetime(qe, ZRP_KEY_ENDSECS, secs);
    qe_option_replaceint(qe, ZRP_KEY_ENDMSECS, static_cast<int>(msecs));
    return secs;
}

// Declared ahead because the two functions call each other: apply releases the send lock through
// this one, which in turn runs apply for each response that was parked meanwhile.
void release_and_apply_parked(connectorthread_t *ct, connectorchild_t *cc, QE *qe);

// One response with the message's send lock held (r.op owned, r.qe set);
// releases the lock.
void apply(connectorthread_t *ct, connectorchild_t *cc, opresponse_t &r) {
    static const char *const kFn = "connector_handle_response";
    // The operation now belongs to this call. Clearing r.op keeps the caller's record, which may
    // be an entry of a parked list, from pointing at an operation that is freed below.
    opsent_t *op = r.op;
    r.op = nullptr;
    // Copied out because the operation is freed long before cc_answer_settled needs the number at
    // the end. The PDU is detached from the operation for the same reason and lives until the last
    // lines of this function.
    const uint64_t seq = op->seq;
    QE *qe = r.qe;
    qepdu_t *pdu = op->qepdu;
    op->qepdu = nullptr;
    connector_t *c = cc->connector;
    const int f1 = ct != nullptr ? ct->connector_flags[1] : connector_getflags(c, 1);
    if (op->created != 0) ct_update_windowsize(ct, op);
    int npdus = qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, 0);
    if (CCLOG_ON(cc, XLOG_DEBUG))
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s trn %d op %d status %d smscid %s => qe at %p with id `%s' acked %d naked %d total %d\n", kFn,
              cc->nameno, op->trn, static_cast<int>(r.operation), r.status, LogSafe(nz(r.reference)).c_str(),
              static_cast<void *>(qe), qe_id_s(qe), qe->npdusacked, qe->npdusnaked, npdus);
    opsent_free(op);
    // An answer of either kind, acknowledgement or refusal, sets the child's count back to zero.
    __atomic_store_n(&cc->nexpired, 0, __ATOMIC_RELAXED);
    // A message that never said how many PDUs it has is one PDU.
    if (npdus <= 0) npdus = 1;
    if (r.status == 0) {
        qe->npdusacked++;
        // The first PDU alone names the whole message: in a message of three PDUs the references
        // of the second and third are not stored, whatever order the answers come in.
        if (pdu->seqno == 1) {
            const char *ref = r.reference != nullptr && *r.reference != '\0' ? r.reference : nullptr;
            // With no reference in the answer, the message's own id stands in, but not on a
            // connector with CF1_DLR_SUPPORT. There the message simply gets no SMSCID from this
            // answer, and neither dlr_update nor kwstore_add runs.
            if (ref == nullptr && (f1 & CF1_DLR_SUPPORT) == 0 && *qe_id_s(qe) != '\0') ref = qe_id_s(qe);
            if (ref != nullptr) {
                qe_option_replace(qe, ZRP_KEY_SMSCID, ref);
                const char *smscid = qe_option_get(qe, ZRP_KEY_SMSCID);
                if (pdu->dlr > 0) dlr_update(cc, qe, smscid);
                if ((f1 & CF1_SAVE_SMSCIDS) != 0 &&
                    qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_NORMAL)
                    kwstore_add(nullptr, qe, vbuf_tostring(&pdu->sourceaddr), vbuf_tostring(&pdu->destaddr),
                                smscid);
            }
        }
        // A message of one PDU gets no line of its own here; the outcome functions log it as a
        // whole.
        if (npdus > 1) log_qepdu(cc, pdu, 1, 0, nullptr);
    } else {
        qe->npdusnaked++;
        if (npdus > 1) log_qepdu(cc, pdu, 0, r.status, r.errtext);
        // Each refusal overwrites the one before, so when several PDUs are refused the status of
        // the last refusal is what the retry decision finds.
        qe_option_replaceint(qe, ZRP_KEY_REASON, r.status);
        if (r.errtext != nullptr) qe_option_replace(qe, ZRP_KEY_REASONTEXT, r.errtext);
        routelog_status(c, qe, ZRP_STATUS_FAILED);
    }
    // Both results are taken while the send lock is still held, and after its release the message
    // may be touched only if complete is true. Take two PDUs with the second answer parked: this
    // call counts 1 of 2, then the release applies the parked answer, which reaches 2 and may end
    // and free the message. When complete is true here, no PDU is left whose answer could do that.
    const bool complete = qe->npdusacked + qe->npdusnaked == npdus;
    const bool refused = qe->npdusnaked != 0;
    // An attempt whose last answer acknowledges a PDU after another was
    // refused has failed for that refusal: the retry decision looks up the
    // refusal's status, not the last answer's 0.
    int status = r.status;
    // Holds a copy of the stored text, declared out here so that it outlives the block. The retry
    // decision writes errtext back into ZRP_KEY_REASONTEXT, and without the copy it would be
    // passing in the very value it replaces.
    std::string refusal_text;
    const char *errtext = r.errtext;
    if (complete && refused && status == 0) {
        // Example: two PDUs, the first refused with status 8, the second acknowledged with 0. The
        // last answer's 0 is replaced by the stored 8, and 8 is what the retry scheme is searched
        // for.
        status = qe_option_getint(qe, ZRP_KEY_REASON, 0);
        const char *t = qe_option_get(qe, ZRP_KEY_REASONTEXT);
        refusal_text = t != nullptr ? t : "";
        errtext = t != nullptr ? refusal_text.c_str() : nullptr;
    }
    release_and_apply_parked(ct, cc, qe);
    cc_wakeup_for_answer(cc, r.outstanding);
    if (complete) {
        // A callback takes the place of the normal outcome: connector_after_send is not called for
        // such a message, and dlr_post_response wins when both are set. The callbacks get
        // respstatus, not the status worked out above.
        if (qe->dlr_post_response != nullptr) {
            qe->dlr_post_response(cc, qe, r.respstatus);
        } else if (qe->post_response != nullptr) {
            qe->post_response(cc, qe, r.respstatus);
        }
        // One refusal fails the whole message: with two PDUs acknowledged and one refused the
        // flags are 0, which connector_zrp_status_after_send turns into FAILED.
        connector_after_send(ct, qe, static_cast<int>(r.operation), status, errtext, refused ? 0 : AFTERSEND_ACKED);
    }
    qepdu_free(pdu);
    // Receipts that came before this answer can be matched now.
    cc_answer_settled(cc, seq);
    dlr_retry_unmatched(cc);
}

// Releases the send lock; responses that came while it was held are
// applied now, in the order they came.
void release_and_apply_parked(connectorthread_t *ct, connectorchild_t *cc, QE *qe) {
    pbuf_t *parked = cc_send_lock_release(cc, qe);
    if (parked == nullptr) return;
    const int n = pbuf_size(parked);
    for (int i = 0; i < n; i++) {
        auto *r = static_cast<opresponse_t *>(pbuf_getat(parked, i));
        if (r == nullptr || r->op == nullptr) continue;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s response for trn %d applied after the send lock\n", "qe_unlock",
              cc->nameno, r->op->trn);
        // These steps bring a parked response to the state in which connector_handle_response
        // calls apply: operation completed, send lock held. apply gives the lock back each time,
        // so it has to be taken again for every entry.
        opsent_complete(cc, r->op);
        qe_lock(r->qe);
        apply(ct, cc, *r);
    }
    pbuf_free(parked);
    // Reported once the whole batch is applied, with the size of the list, skipped entries
    // included.
    cc_parked_applied(cc, n);
}

// Puts a message back after a connection problem, by the retry flags of
// that problem (retryornotbusy).
void putback_after_connection_problem(QE *qe, connectorchild_t *cc, int retryflags) {
    if (qe == nullptr) return;
    connector_t *c = connector_of(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter qe `%s' at %p with flags %d connector->flags %d retryflags 0x%02x\n",
          "retryornotbusy", cc_nameno(cc), qe_id_s(qe), static_cast<void *>(qe), qe->flags, connector_getflags(c, 0),
          static_cast<unsigned>(retryflags));
    // Passes 1 to connector_putback, as the retry decision does for a failed attempt, in three
    // cases: an MX connector whose flags pause the domain, a proxy-routed message, or a message
    // with a url. Otherwise it passes 0.
    const bool retry = ((connector_getflags(c, 0) & CF0_MX) != 0 && (retryflags & RETRYF_PAUSE_DOMAIN) != 0) ||
                       (qe->flags & QE_FLAG_PROXY_ROUTED) != 0 || qe->url != nullptr;
    connector_putback(cc, qe, retry ? 1 : 0);
}

// The child's retry values; the caller holds its retrylock.
cc_retryvalues_t current_values(const connectorchild_t *cc) {
    // Returned by value, so that callers can go on working with one consistent set after they let
    // go of the lock, even if another failure changes the child's values.
    return {cc->retryflags, cc->holddelay,  cc->retrytime, cc->maxfailedconnects, cc->maxfailedsleep,
            cc->lastlevel,  static_cast<int>(cc->lastcommand), cc->lasterror};
}

// The retry values of one failure into the child (the scheme's line, else
// the defaults and the protocol's rule); the caller holds its retrylock.
void set_retry_values(connectorchild_t *cc, int level, int command, int status) {
    static const char *const kFn = "connector_update_retries";
    connector_t *c = cc->connector;
    // Cleared first because not every path below sets the flags. At level 1, with no matching
    // scheme line and no func_update_retries, they stay 0; RETRYF_RETRY is then missing and
    // connector_retry_or_terminate fails the message for good.
    cc->retryflags = 0;
    cc->holddelay.tv_sec = 0;
    cc->holddelay.tv_usec = 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d cmd/status %d/%d with proxy state %d\n", kFn, cc->nameno, level,
          command, status, cc_getproxystate(cc));
    cc->lastlevel = level;
    cc->lastcommand = static_cast<zrp_operation_t>(command);
    cc->lasterror = status;
    // Level 0 starts from flags that allow a retry. An MX connector pauses the domain, while
    // others treat it as a connection failure. A matching scheme line still replaces these flags.
    if (level == 0) {
        cc->retryflags = (connector_getflags(c, 0) & CF0_MX) != 0 ? RETRYF_RETRY | RETRYF_PAUSE_DOMAIN
                                                                  : RETRYF_RETRY | RETRYF_CONNFAIL;
        cc->holddelay.tv_sec = c->retrytime;
    }
    // The first choice is the connector's retry scheme. Its line replaces all the values, flags
    // included, and nothing set above is merged in; the protocol's own rule is then not asked.
    const retryinfo_t *line = connector_retryscheme_find(c->retryscheme, level, command, status);
    if (line != nullptr) {
        cc->retrytime = line->retrytime;
        cc->maxfailedconnects = line->connects;
        cc->maxfailedsleep = line->maxsleep;
        cc->holddelay = line->holddelay;
        cc->retryflags = line->flags;
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s Using retry values for command %d..%d on level %d, error %d..%d holddelay=%ld.%06ld flags=%d\n",
              kFn, cc->nameno, line->command_low, line->command_high, line->level, line->error_low,
              line->error_high, static_cast<long>(line->holddelay.tv_sec), static_cast<long>(line->holddelay.tv_usec),
              line->flags);
        return;
    }
    cc->retrytime = c->retrytime;
    cc->maxfailedconnects = c->maxfailedconnects;
    cc->maxfailedsleep = c->maxfailedsleep;
    cc->holddelay.tv_sec = c->retrytime;
    cc->holddelay.tv_usec = 0;
    if (c->func_update_retries != nullptr) {
        // Runs with the child's retrylock held and after the defaults are in place, so whatever it
        // changes in the child is what current_values copies out next.
        c->func_update_retries(cc, level, command, status);
    } else {
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s Using default retry values for command %d (0x%x) on level %d, error %d (0x%x) "
              "retryflags=%d\n",
              kFn, cc->nameno, command, static_cast<unsigned>(command), level, status,
              static_cast<unsigned>(status), cc->retryflags);
    }
}

}  // namespace

extern "C" {

// Finds the operation for the transaction number and applies the answer to its message.
// cc_response_take decides the path: 0 means no such operation, 2 means the response was parked
// because the message's send lock is taken, and otherwise r holds the operation and, if it has a
// message, that message with its lock held.
void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status, const char *reference,
                               int respstatus, const char *errtext, int may_be_gone) {
    static const char *const kFn = "connector_handle_response";
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    if (CCLOG_ON(cc, XLOG_DEBUG2))
        CCLOG(cc, XLOG_DEBUG2, "%s: %s enter trn %d op %d status %d smscid %s errbuf `%s' proxy state %d\n", kFn,
              cc->nameno, trn, operation, status, LogSafe(nz(reference)).c_str(), LogSafe(nz(errtext)).c_str(),
              cc_getproxystate(cc));
    connector_t *c = cc->connector;
    // Done before the lookup, so the protocol forgets the number even when no operation is found
    // for it.
    if (c != nullptr && c->func_clear_trn != nullptr) c->func_clear_trn(cc, trn);
    opresponse_t r = {nullptr, nullptr, static_cast<unsigned long>(operation), status, respstatus, reference, errtext,
                      0};
    const int taken = cc_response_take(cc, trn, &r);
    if (taken == 0) {
        // may_be_gone silences the warning and nothing else; the child is woken up either way.
        if (!may_be_gone)
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s Could not find operation with trn %d, invalid trn or response received too late\n", kFn,
                  cc->nameno, trn);
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return;
    }
    // r must not be used from here on. Whoever holds the send lock applies the response on
    // releasing it, in release_and_apply_parked.
    if (taken == 2) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s trn %d waits for the message's send lock\n", kFn, cc->nameno, trn);
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return;
    }
    opsent_complete(cc, r.op);
    // An operation without a message has no counters and no outcome, so it is only settled and
    // freed. The settling comes first because it reads the sequence number from the operation.
    if (r.qe == nullptr) {
        cc_answer_settled(cc, r.op->seq);
        opsent_free(r.op);
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        dlr_retry_unmatched(cc);
        return;
    }
    apply(ct, cc, r);
}

// Ends a hold of the send lock and then carries out what was put off while it was held. With a
// thread's child, the release also applies the responses that were parked; without one, the lock
// is just released.
void qe_unlock(QE *qe, connectorthread_t *ct) {
    if (qe == nullptr) return;
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    // Read and reset while the lock is still held. After the release, a parked response may
    // complete and free the message, so its fields can no longer be read unless an action was
    // pending.
    const qe_op_after_unlock_t action = qe->op_after_unlock;
    qe->op_after_unlock = QE_OP_NONE;
    // A message with a deferred operation has no operation awaiting a
    // response, so no response was parked for it: either the message
    // completes here, or its responses do.
    if (cc != nullptr) {
        release_and_apply_parked(ct, cc, qe);
    } else {
        qe_lock_release(qe);
    }
    // Drops the message with no outcome: no log line, no report and no retry. It is taken out of
    // the merge table before it is freed, so no slot keeps pointing at it.
    if (action == QE_OP_FREE) {
        connector_queue_delete(cc, qe);
        qe_free(qe);
    } else if (action == QE_OP_AFTER_SEND) {
        // With status 0 and AFTERSEND_ACKED the message takes the success path, ending RELAYED or
        // DELIVERED according to the connector's flags.
        connector_after_send(ct, qe, 0, 0, nullptr, AFTERSEND_ACKED);
    }
}

// Without AFTERSEND_ACKED the attempt is FAILED. An acknowledged one is RELAYED when the thread's
// connector flags have CF1_DLR_SUPPORT and DELIVERED otherwise, also when there is no thread.
int connector_zrp_status_after_send(connectorthread_t *ct, int flags) {
    if ((flags & AFTERSEND_ACKED) == 0) return ZRP_STATUS_FAILED;
    const int f1 = ct != nullptr ? ct->connector_flags[1] : 0;
    return (f1 & CF1_DLR_SUPPORT) != 0 ? ZRP_STATUS_RELAYED : ZRP_STATUS_DELIVERED;
}

void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status, const char *errtext,
                          int flags) {
    static const char *const kFn = "connector_after_send";
    if (qe == nullptr) return;
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    connector_t *c = connector_of(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s operation %d status %d flags %d\n", kFn, cc_nameno(cc), qe_id_s(qe),
          operation, status, flags);
    const time_t now = xgetsecs2(kFn);
    const int zstatus = connector_zrp_status_after_send(ct, flags);
    if (zstatus == ZRP_STATUS_DELIVERED && cc != nullptr) dns_mailsent(cc->domaininfo, now);
    int npdus = qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, 0);
    // A missing PDU count is stored as 1, not just assumed, so code that reads the option after
    // this sees the same number as the statistics.
    if (npdus == 0) {
        npdus = 1;
        qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 1);
    }
    connector_plugin_result(cc, PLUGIN_HOOK_AFTER_SEND, qe, zstatus, errtext);
    // Counted before the status is looked at, so these are attempts and not successes. A message
    // of three PDUs that fails once and then goes out on the same connector adds 6.
    if (c != nullptr) qstats_inc2(c->qstats, npdus, now);
    if (cc != nullptr) qstats_inc2(cc->qstats, npdus, now);
    if (!qe_statusok(zstatus)) {
        connector_retry_or_terminate(cc, qe, operation, CONNECTOR_EVENT_SEND, flags, status, errtext);
        return;
    }
    // ZRP_KEY_SCTS is preferred as the reference and also fills in a missing SMSCID, but never
    // overwrites one from the answer. Without it the SMSCID is used, and failing that the
    // message's own id.
    const char *ref = qe_option_get(qe, ZRP_KEY_SCTS);
    if (ref != nullptr) {
        if (qe_option_get(qe, ZRP_KEY_SMSCID) == nullptr) qe_option_add(qe, ZRP_KEY_SMSCID, ref);
    } else {
        ref = qe_option_get(qe, ZRP_KEY_SMSCID);
        if (ref == nullptr) ref = qe_id_s(qe);
    }
    if ((connector_getflags(c, 0) & CF0_NODLR) != 0) dlr_update(cc, qe, ref);
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, flags, zstatus, status, errtext);
}

void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event, int flags, int status,
                                  const char *errtext) {
    static const char *const kFn = "connector_retry_or_terminate";
    if (qe == nullptr) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s operation %d event %d status %d enter\n", kFn, cc_nameno(cc), operation, event,
          status);
    if ((qe->flags & QE_FLAG_NO_CREDIT) != 0) {
        // Refused for credit before it went out: no later attempt pays
        // for it, and it is no fault of the connection.
        qe_option_replaceint(qe, ZRP_KEY_REASON, status);
        connector_terminateqe2(cc, qe, event, 0, ZRP_STATUS_REJECTED, status,
                               status == ZRP_RC_NO_CREDIT ? "Out of credits" : "Credit not reserved");
        return;
    }
    cc_retryvalues_t v;
    // Level 1 stands for a failed message and not a failed connection, so this call does not
    // extend the connector's holduntil. On an MX connector it can still pause the domain.
    connector_update_retries2(cc, 1, operation, status, &v);
    const int retryflags = v.retryflags;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s operation %d event %d status %d -> flags %02x\n", kFn, cc_nameno(cc), operation,
          event, status, static_cast<unsigned>(retryflags));
    // A status of 0 or less leaves the stored reason as it was, and an empty text likewise keeps
    // the earlier one.
    if (status > 0) qe_option_replaceint(qe, ZRP_KEY_REASON, status);
    if (errtext != nullptr && *errtext != '\0') qe_option_replace(qe, ZRP_KEY_REASONTEXT, errtext);
    // A proxy-routed message ends here even when the scheme allows a retry.
    if ((retryflags & RETRYF_RETRY) == 0 || (qe->flags & QE_FLAG_PROXY_ROUTED) != 0) {
        connector_terminateqe2(cc, qe, event, 0, ZRP_STATUS_FAILED, status, errtext);
    } else {
        log_qe(cc, event, qe, 0, status, errtext);
        connector_putback(cc, qe, 1);
    }
    // The message has been ended or put back by now and must not be touched; what follows concerns
    // the connection alone. A connection failure takes precedence over pausing the domain when
    // both flags are set.
    if (cc == nullptr) return;
    if ((retryflags & RETRYF_CONNFAIL) != 0) {
        connector_handle_failed(cc, event, flags, status);
    } else if ((retryflags & RETRYF_PAUSE_DOMAIN) != 0) {
        dns_pause(cc->domaininfo);
    }
}

// Handles a connection problem: works out the new retry values, puts back the message in hand, if
// there is one, and then fails the connection. The event also serves as the command that the retry
// scheme is searched for.
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags, int status) {
    if (cc == nullptr) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe '%s' level %d event 0x%02x flags %d status %d\n",
          "connector_update_and_fail", cc->nameno, qe != nullptr ? qe_id_s(qe) : "", level,
          static_cast<unsigned>(event), flags, status);
    cc_retryvalues_t v;
    connector_update_retries2(cc, level, event, status, &v);
    // Only a message in hand: with none, the child's current message is
    // left where it is (putting it through the retry decision would fail
    // a message for a connection's fault).
    if (qe != nullptr) {
        // The child must let go of the message before it is put back; afterwards the pointer would
        // refer to a message that the child no longer owns.
        connector_clearcurrent(cc, qe);
        putback_after_connection_problem(qe, cc, v.retryflags);
    }
    connector_handle_failed(cc, event, flags, status);
}

// Uses the retry values left by the child's last failure and works out no new ones.
// connector_update_and_fail is the variant that evaluates a failure first.
void retryornotbusy(QE *qe, connectorchild_t *cc) {
    cc_retryvalues_t v;
    cc_getretryvalues(cc, &v);
    putback_after_connection_problem(qe, cc, v.retryflags);
}

void message_retryornotbusy(message_t *msg, connectorchild_t *cc) {
    if (msg != nullptr) retryornotbusy(msg->qe, cc);
}

// A null child yields all zeros, so its retryflags ask for neither a retry nor a domain pause.
void cc_getretryvalues(connectorchild_t *cc, cc_retryvalues_t *out) {
    if (out == nullptr) return;
    *out = cc_retryvalues_t{};
    if (cc == nullptr) return;
    Hold h(cc->retrylock);
    *out = current_values(cc);
}

// Changes the child's own delay and not the connector's holduntil. It lasts until the next
// connector_update_retries for this child, which sets the delay anew.
void cc_setholddelay(connectorchild_t *cc, int seconds) {
    if (cc == nullptr) return;
    Hold h(cc->retrylock);
    cc->holddelay.tv_sec = seconds;
    cc->holddelay.tv_usec = 0;
}

void connector_update_retries(connectorchild_t *cc, int level, int command, int status) {
    connector_update_retries2(cc, level, command, status, nullptr);
}

// Updates the child under its retrylock and works on from a copy, so retrylock is released before
// dns_pause is called or reroutelock is taken. The two locks are never held together here.
void connector_update_retries2(connectorchild_t *cc, int level, int command, int status, cc_retryvalues_t *out) {
    static const char *const kFn = "connector_update_retries";
    if (out != nullptr) *out = cc_retryvalues_t{};
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    cc_retryvalues_t v;
    {
        Hold h(cc->retrylock);
        set_retry_values(cc, level, command, status);
        v = current_values(cc);
    }
    if (out != nullptr) *out = v;
    // An MX connector pauses at most the one domain and returns, so a failure there does not hold
    // back messages for other domains.
    if ((connector_getflags(c, 0) & CF0_MX) != 0) {
        if ((v.retryflags & RETRYF_PAUSE_DOMAIN) != 0) dns_pause(cc->domaininfo);
        return;
    }
    const struct timeval hold = v.holddelay;
    // The connector as a whole is held only after a level 0 failure on an outgoing connector with
    // a positive delay.
    if ((hold.tv_sec <= 0 && hold.tv_usec <= 0) || c->type != CONNECTOR_TYPE_OUTGOING || level != 0) return;
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    struct timeval until = {secs + hold.tv_sec, static_cast<suseconds_t>(usecs + hold.tv_usec)};
    // Carries the microseconds over: 10 s 700000 plus a delay of 0 s 500000 gives 10 s 1200000,
    // which becomes 11 s 200000. One carry is enough as long as both parts are below 1000000.
    if (until.tv_usec >= 1000000) {
        until.tv_sec++;
        until.tv_usec -= 1000000;
    }
    bool extended = false;
    {
        Hold h(c->reroutelock);
        // The hold time is shared by the connector's children and only moves forward here. If it
        // stands at 100 and another child's failure works out 95, it stays at 100.
        if (tv_compare(&until, &c->holduntil) > 0) {
            c->holduntil = until;
            extended = true;
        }
    }
    if (extended) {
        char when[64];
        const time_t t = until.tv_sec;
        if (ctime_r(&t, when) == nullptr) snprintf(when, sizeof when, "%ld\n", static_cast<long>(t));
        // The format has no line break of its own because ctime_r ends its text with one; the
        // fallback above adds one to match.
        CCLOG(cc, XLOG_DEBUG, "%s: %s Holding until %s", kFn, cc->nameno, when);
    }
}

// Ends a message for good and takes it: the caller must not use qe afterwards. Entries in
// merged_parts are ended first, then either the message itself or, for a joined message, each of
// its parts.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int flags, int status, int errcode,
                            const char *errtext) {
    static const char *const kFn = "connector_terminateqe2";
    if (qe == nullptr) return;
    qehold_ended(qe);
    const int nmerged = pbuf_size(qe->merged_parts);
    const int nparts = pbuf_size(qe->parts);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter for qe at %p, id %s, %d parts in, %d parts out\n", kFn, cc_nameno(cc),
          static_cast<void *>(qe), qe_id_s(qe), nmerged, nparts);
    for (int i = 0; i < nmerged; i++) {
        auto *part = static_cast<QE *>(pbuf_getat(qe->merged_parts, i));
        if (part == nullptr) continue;
        // Taken out of the list before it is ended, since the call below frees it and the list
        // would otherwise still point at it. AFTERSEND_MERGED makes that call skip the log line
        // and the report.
        pbuf_takeat(qe->merged_parts, i);
        connector_terminateqe2(cc, part, event, flags | AFTERSEND_MERGED, status, errcode, errtext);
    }
    if (nparts == 0) {
        connector_terminateqepart(cc, qe, event, flags, status, errcode, errtext);
        return;
    }
    const bool chargesent = (connector_getflags(connector_of(cc), 2) & CF2_CHARGE_SENT_PDUS) != 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s charge all sent pdus, regardless of status? %s - %d npdus %d nacked\n", kFn,
          cc_nameno(cc), chargesent ? "yes" : "no", qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, 0), qe->npdusnaked);
    // Works out the PDU counts to charge for a joined message. For three parts with two
    // acknowledged and one refused, CF2_CHARGE_SENT_PDUS gives 2 and 1. Without that flag the
    // error code alone decides: 0 and 3 when it is set, 3 and 0 when it is zero.
    int acked, naked;
    if (chargesent) {
        acked = qe->npdusacked;
        naked = qe->npdusnaked;
    } else if (errcode != 0) {
        acked = 0;
        naked = nparts;
    } else {
        acked = nparts;
        naked = 0;
    }
    // The parts leave the message before anything ends: each is ended (and
    // freed) on its own, the message itself without them.
    pbuf_t *parts = qe->parts;
    qe->parts = nullptr;
    bool first = true;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *part = static_cast<QE *>(pbuf_getat(parts, i));
        if (part == nullptr) continue;
        // The first part carries the tally for the whole message, set before
        // connector_terminateqepart hands that part to the credit hook. The other parts keep the
        // counts they came with.
        if (first) {
            qe_option_replaceint(part, ZRP_KEY_PDUSEQMAX, acked + naked);
            part->npdusacked = static_cast<unsigned char>(acked);
            part->npdusnaked = static_cast<unsigned char>(naked);
            first = false;
        }
        connector_terminateqepart(cc, part, event, flags, status, errcode, errtext);
    }
    if (parts != nullptr) {
        // The slots are emptied before the list is freed, because the parts they point at were
        // already freed one by one above.
        for (int i = 0; i < pbuf_size(parts); i++) pbuf_takeat(parts, i);
        pbuf_free(parts);
    }
    // The joined message itself gets no log line, report or charge, as its parts had theirs. It is
    // removed from the child's lists and from its current slot, then freed.
    cc_takeback_qe(cc, qe);
    if (cc != nullptr && cc->connector != nullptr) connector_clearcurrent(cc, qe);
    qe_free(qe);
}

void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int flags, int status, int errcode) {
    connector_terminateqe2(cc, qe, event, flags, status, errcode, nullptr);
}

// Records the final state of one message, in a fixed order: route log, event log, report, removal
// from the queues, charging, and last the freeing. Each step still reads the message, so nothing
// may follow qe_free.
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int flags, int status, int errcode,
                               const char *errtext) {
    static const char *const kFn = "connector_terminateqepart";
    if (qe == nullptr) return;
    // Its outcome is recorded: a plugin call it was in is done with.
    qemark_settle(qe_id_s(qe));
    connector_t *c = connector_of(cc);
    const time_t end = end_time(qe);
    const time_t start = qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0);
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s status %d event 0x%04x rc %d after %ld seconds\n", kFn, cc_nameno(cc),
          qe_id_s(qe), status, static_cast<unsigned>(event), errcode,
          static_cast<long>(start > 0 ? end - start : 0));
    routelog_status(c, qe, status);
    // This is a first answer that later checks override. DELETED forces a report, a merged part
    // never gets one, and the message type is checked last: a deleted message of type MODIFY goes
    // to 1 and then back to 0.
    int report = connector_generate_dlr(c, qe, status);
    if ((flags & AFTERSEND_MERGED) == 0) {
        if (qe_statusok(status)) {
            log_qe(cc, event, qe, 1, errcode, errtext);
        } else if (status == ZRP_STATUS_DELETED) {
            log_qe(cc, CONNECTOR_EVENT_DELETE, qe, 1, errcode, errtext);
            report = 1;
        } else if (status == ZRP_STATUS_EXPIRED) {
            log_qe(cc, CONNECTOR_EVENT_EXPIRE, qe, 1, errcode, errtext);
        } else {
            log_qe(cc, event, qe, 0, errcode, errtext);
        }
    } else {
        report = 0;
    }
    const int type = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    if (type == ZRP_MSGTYPE_DELETE || type == ZRP_MSGTYPE_DELETE_RESP || type == ZRP_MSGTYPE_MODIFY ||
        type == ZRP_MSGTYPE_LOGIN)
        report = 0;
    // Sent while the message is still whole and before it leaves the queues, since the report is
    // built from it.
    if (report) dlr_send(cc, qe, status, errcode, errtext);
    // The message has ended and its report (when it owes one) is stored.
    qe->flags |= QE_FLAG_REMOVE_LATER;
    connector_queue_delete(cc, qe);
    // Nothing may stay listed that points at the message once it is freed.
    cc_takeback_qe(cc, qe);
    if (qe->dlr_post_response != nullptr) qe->dlr_post_response(cc, qe, status);
    if (c != nullptr) {
        // A message flagged as a merged part is not charged here. The hook needs both a connector
        // and a live message, hence its place inside this test and ahead of the freeing.
        if ((qe->flags & QE_FLAG_MERGED_PART) == 0) hooks().credit.access_chargemore(cc, qe);
        connector_clearcurrent(cc, qe);
    }
    qe_free(qe);
}

}  // extern "C"
