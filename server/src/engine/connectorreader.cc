// Reader threads.  See connectorreader.h.
#include "engine/connectorreader.h"

#include <sys/socket.h>

#include <chrono>

#include "base/profiling.h"
#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorresponse.h"
#include "engine/connectorserver.h"
#include "engine/proxy.h"

namespace {

using Hold = mutex_hold;

// Waits, at most 100 ms, for the writer to write the replies still
// pending (connector_send_replies raises the child's wake-up counter once
// the last one of a session that ends after its replies is out): such a
// session frees its instance as soon as its last answer is written.
void wait_for_replies(connectorchild_t *cc) {
    const int seen = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
    {
        Hold h(cc->pending_replies_lock);
        if (pbuf_size(cc->pending_replies) == 0 && cc->replies_inflight == 0) return;
    }
    wakeword_wait(&cc->wakeups, &cc->wakesleepers, seen, 100);
}

// The child the calling thread reads for, if it is a reader.
thread_local connectorchild_t *t_reader_of = nullptr;

int reader_state(connectorchild_t *cc) { return cc_getreaderstate(cc); }

// The reader noticed that the peer closed: the writer ends the session, and
// the message the child was sending is failed for another attempt.
void connection_lost(connectorchild_t *cc) {
    cc_setflags(cc, CCF_ABORT);
    cc_setidle(cc);
    QE *qe;
    {
        Hold q(cc->queuelock);
        qe = cc->qe;
        cc->qe = nullptr;
    }
    connector_update_and_fail(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, -2);
}

// Wakes a reader that is blocked in a system call on the connection (how:
// SHUT_RD leaves the peer unaware, SHUT_RDWR ends the connection).
void shut_down_socket(connectorchild_t *cc, int how = SHUT_RDWR) {
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    if (fb == nullptr) return;
    if (fb->fd >= 0) shutdown(fb->fd, how);
    fd_fb_release(cc->FD, fb);
}

}  // namespace

extern "C" {

int cc_is_reader_thread(connectorchild_t *cc) {
    return cc != nullptr && t_reader_of == cc ? 1 : 0;
}

int cc_reader_running(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold r(cc->readerlock);
    return cc->readerthread != nullptr || thread_state_running(reader_state(cc)) ? 1 : 0;
}

int connector_read_step(connectorthread_t *ct, void *op, const deadline_t *deadline,
                        const connector_readstep_t *step) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr || step == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    const int rc = step->read(cc, op, deadline);
    if (step->fn != nullptr) CCLOG(cc, step->level, "%s: %s %s returned %d\n", step->fn, cc->nameno, step->what, rc);
    if (rc != 0) return rc;
    const bool profiled = profiling_enabled != 0;
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    vbuf_t note;
    vbuf_init0(&note);
    const int prc = step->process(ct, op, profiled ? &note : nullptr);
    if (profiled && prc == 0) {
        vbuf_t text;
        vbuf_init0(&text);
        step->describe(cc, op, &note, &text);
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
    }
    profiling_release(&prof);
    vbuf_freeptr(&note);
    return prc == -2 ? -2 : 0;
}

void connector_start_reader(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    if ((ct->cc_flags & CCF_ABORT) != 0 || ct->reader_state != OQATHREADSTATE_DEAD ||
        !connector_state_bound_or_connected(ct->state))
        return;
    Hold r(cc->readerlock);
    {
        // A reader started while a refresh holds the child would escape the
        // pause: it starts at the writer's next pass instead.
        Hold h(cc->threadlock);
        if (cc->readerthreadstate != OQATHREADSTATE_DEAD ||
            (cc->flags & (CCF_ABORT | CCF_REFRESH_LOCKED)) != 0)
            return;
        cc->readerthreadstate = OQATHREADSTATE_IDLE;
    }
    __atomic_add_fetch(&cc->readerno, 1, __ATOMIC_SEQ_CST);
    CCLOG(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x -> 0x%02x\n", "cc_setreaderstate", cc->nameno,
          static_cast<unsigned>(OQATHREADSTATE_DEAD), static_cast<unsigned>(OQATHREADSTATE_IDLE));
    if (oqathread_create(connector_reader, cc) != 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Could not create reader thread\n", "connector_start_reader",
              cc->nameno);
        Hold h(cc->threadlock);
        cc->readerthreadstate = OQATHREADSTATE_DEAD;
        return;
    }
    ct->reader_state = OQATHREADSTATE_IDLE;
}

int connector_reader(void *arg, oqathread_t *self) {
    static const char *const kFn = "connector_reader";
    auto *cc = static_cast<connectorchild_t *>(arg);
    connector_t *c = cc->connector;
    connector_thread_enter();
    connector_thread_name(cc, 'r');
    t_reader_of = cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter with readerthread %p\n", kFn, cc->nameno,
          static_cast<void *>(self));
    {
        Hold r(cc->readerlock);
        cc->readerthread = self;
    }
    connectorthread_t *ct = connectorthread_create(cc);
    cc_setreaderstate(cc, OQATHREADSTATE_CONNECTED);
    if (ct != nullptr) ct->flags = 1;
    while (ct != nullptr) {
        ct_update(ct);
        {
            Hold h(cc->threadlock);
            cc->reader_alive_at = ct->now.tv_sec;
        }
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Connector has state 0x%02x and reader state 0x%02x\n", kFn,
              cc->nameno, static_cast<unsigned>(ct->state), static_cast<unsigned>(ct->reader_state));
        if (!connector_state_bound_or_connected(ct->state) || ct_is_terminating_lazy(ct) ||
            ct->reader_state == OQATHREADSTATE_IDLE)
            break;
        if ((ct->cc_flags & CCF_PAUSE_READER) != 0 && ct_checkrefresh(ct, CC_PAUSE_READER)) continue;
        if ((ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
            // An aborted session's writer writes nothing more: its replies
            // are not waited for.
            if (ct->pending_replies == 0 || (ct->cc_flags & CCF_ABORT) != 0) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s bounce afterwards\n", kFn, cc->nameno);
                cc_setidle(cc);
                // The writer may be waiting for work: it closes the
                // session now rather than at its next periodic pass.
                cc_wakeup(cc, CSM_EVENT_NONE);
                break;
            }
            CCLOG(cc, XLOG_DEBUG, "%s: %s bounce soon\n", kFn, cc->nameno);
            wait_for_replies(cc);
            continue;
        }
        if (ct_handle_unbind(ct)) continue;
        deadline_t deadline;
        deadline_init(10, &deadline);
        int rc = -1;
        if (c != nullptr && c->func_readoperation != nullptr) {
            rc = c->func_readoperation(ct, &deadline);
        } else {
            xpause(1000);
        }
        if (rc == 0) {
            connector_readok(cc);
        } else if (rc == -2) {
            connection_lost(cc);
            break;
        }
    }
    connectorthread_free(ct);
    // The pairing is released below, after the reader counts as ended (the
    // other side's teardown may wait for that); until it is released the
    // child does not start its next session.
    proxy_teardown_enter(cc);
    {
        Hold r(cc->readerlock);
        cc->readerthread = nullptr;
    }
    cc_setreaderstate(cc, OQATHREADSTATE_DEAD);
    // The writer (or the instance waiting for this reader to end before it
    // takes the next connection) goes on now rather than at its next
    // periodic pass: a session that has ended frees its instance at once.
    cc_wakeup(cc, CSM_EVENT_NONE);
    int flags = cc_getflags(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s terminating, final states %d/%d flags 0x%02x\n", kFn, cc->nameno,
          cc_getstate(cc), OQATHREADSTATE_DEAD, static_cast<unsigned>(flags));
    proxy_release_child(cc);
    proxy_teardown_leave(cc);
    t_reader_of = nullptr;
    connector_thread_leave();
    return 1;
}

int ct_handle_unbind(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    if (__atomic_load_n(&cc->unbindreceived, __ATOMIC_RELAXED) == 0) return 0;
    ct_update(ct);
    const int pflags = cc_getproxyflags(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s unbind=%d pending replies=%d proxy state %d flags 0x%02x\n",
          "ct_handle_unbind", cc->nameno, __atomic_load_n(&cc->unbindreceived, __ATOMIC_RELAXED),
          ct->pending_replies, ct->proxy_state, static_cast<unsigned>(pflags));
    if (ct->pending_replies > 0) {
        wait_for_replies(cc);
        return 1;
    }
    cc_setreaderstate(cc, OQATHREADSTATE_IDLE);
    cc_setbindtype(cc, BINDTYPE_RX);
    cc_setidle(cc);
    __atomic_store_n(&cc->unbindreceived, 0, __ATOMIC_RELAXED);
    connector_logout(cc);
    return 1;
}

void cc_closereader(connectorchild_t *cc) {
    static const char *const kFn = "cc_closereader";
    if (cc == nullptr) return;
    mutex_lock(cc->readerlock);
    int state = reader_state(cc);
    if (cc->readerthread == nullptr && !thread_state_running(state)) {
        mutex_unlock(cc->readerlock);
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Closing reader thread, readerstate 0x%02x, readerthread %p\n", kFn,
          cc->nameno, static_cast<unsigned>(state), static_cast<void *>(cc->readerthread));
    if (thread_state_running(state)) {
        cc_signalreader(cc);
        // A reader waiting for input would see the abort only when its wait
        // ends: the reading side of its connection is shut, which wakes it.
        shut_down_socket(cc, SHUT_RD);
        // Each look waits for the reader's word as it ends (a tenth of a
        // second at most), up to the polls' time in all.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100L * connector_reader_polls());
        for (;;) {
            const int seen = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
            state = reader_state(cc);
            if (!thread_state_running(state) || std::chrono::steady_clock::now() >= end) break;
            mutex_unlock(cc->readerlock);
            connector_checkrefresh(cc, CC_PAUSE_WRITER);
            wakeword_wait(&cc->wakeups, &cc->wakesleepers, seen, 100);
            mutex_lock(cc->readerlock);
            CCLOG(cc, XLOG_DEBUG, "%s: %s Reader thread is in state %d, with flags 0x%02x.\n", kFn,
                  cc->nameno, reader_state(cc), static_cast<unsigned>(cc_getflags(cc)));
        }
        if (thread_state_running(state)) {
            // Cancelling the reader could leave a stream, TLS or log lock
            // held for good.  Its socket is shut down instead; the reader
            // ends by itself and clears its record, and the child stays out
            // of use until then.
            CCLOG(cc, XLOG_INFO, "%s: %s Closing reader thread failed, ended in state %d flags 0x%02x\n",
                  kFn, cc->nameno, state, static_cast<unsigned>(cc_getflags(cc)));
            mutex_unlock(cc->readerlock);
            shut_down_socket(cc);
            return;
        }
    }
    cc->readerthread = nullptr;
    mutex_unlock(cc->readerlock);
}

}  // extern "C"
