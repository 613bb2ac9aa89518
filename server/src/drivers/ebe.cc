// The EBE connector's serve loop and retry policy.  See ebe.h.
#include "drivers/ebe.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/profiling.h"
#include "base/xtime.h"
#include "drivers/ebehelper.h"
#include "engine/connectoraddr.h"
#include "engine/connectorconnect.h"
#include "engine/connectorlog.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorresponse.h"
#include "engine/connectorsession.h"
#include "engine/queue.h"
#include "engine/throttle.h"

namespace {

constexpr int kAcked = 0x1000000;       // the attempt was acknowledged
constexpr int kRetry = 0x1;             // retry flags: retry the message
constexpr int kConnFail = 0x4;          // ... and count a connection failure
// Reported when the worker answers RUN with no usable process number. ebe_update_retries clears
// the retry flags for status 1, and a program that itself exits with 1 is treated the same way.
constexpr int kStatusNotStarted = 1;
constexpr int kStatusNoWait = 2;
// Stands for any death by signal, including the SIGKILL sent after a timeout. A program that exits
// with 127 of its own accord gets the same retry flags.
constexpr int kStatusCrashed = 127;
constexpr int kHoldSecs = 5;

// Limits in seconds, shared by every instance: for the program to end, for its status to arrive
// after a kill, and for its output length and body together.
int g_run_secs = 30;
int g_kill_secs = 15;
int g_output_secs = 20;

// What one instance keeps across messages.
struct Instance {
    // Null means there is no worker; ready_worker then opens a connection for the next message.
    // After a failure conn, worker and path are reset together.
    BUFF *conn = nullptr;
    pid_t worker = 0;
    // The program path last sent to the current worker. It is cleared whenever the worker is
    // dropped, because a new worker has not been told any path.
    std::string path;
    vbuf_t text;
    vbuf_t output;
    vbuf_t src;
    vbuf_t dst;
    Instance() {
        vbuf_init3(&text, 1024, 256);
        vbuf_init0(&output);
        vbuf_init0(&src);
        vbuf_init0(&dst);
    }
    // Frees the buffers only. The connection and the worker are ended by ebe_serve before the
    // instance goes out of scope.
    ~Instance() {
        vbuf_freeptr(&text);
        vbuf_freeptr(&output);
        vbuf_freeptr(&src);
        vbuf_freeptr(&dst);
    }
    // A copy would share the buffers' memory, and both destructors would free it.
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
};

// The attempt's outcome goes to the engine.
void outcome(connectorthread_t *ct, QE *qe, int status, const char *text, bool acked) {
    connector_after_send(ct, qe, 0, status, text, acked ? kAcked : 0);
}

// A failure to reach the helper or a worker, with the message in hand.
void connection_failure(connectorthread_t *ct, QE *qe, int err) {
    // An errno of 0 or below says nothing about the cause, so EIO is passed instead.
    connector_connect_error(ct->cc, qe, CONNECTOR_EVENT_CONNECT, 0, err > 0 ? err : EIO);
}

QE *take_message(connectorthread_t *ct) { return ct_getqeorwait(ct, QMATCH_WAIT, nullptr); }

// A worker of our own, holding the program's path; false after a failure
// that was reported with the message.
bool ready_worker(connectorthread_t *ct, Instance &in, QE *qe) {
    static const char *const kFn = "ebe_serve";
    connectorchild_t *cc = ct->cc;
    // The connection is opened only with a message in hand and then kept for later messages, so
    // one worker serves many program runs.
    if (in.conn == nullptr) {
        const int fd = ebehelper_connect();
        if (fd < 0) {
            connection_failure(ct, qe, errno);
            return false;
        }
        in.conn = fb_create(fd);
        if (in.conn == nullptr) {
            // No BUFF took over the descriptor, so it has to be closed here.
            close(fd);
            connection_failure(ct, qe, ENOMEM);
            return false;
        }
        const int rc = ebehelper_writebyte(in.conn, EBEHELPER_CMD_FORK);
        const int pid = rc < 0 ? -1 : ebehelper_readint(in.conn);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s wrote cmd FORK, got pid %d\n", kFn, cc->nameno, pid);
        if (pid <= 0) {
            // No worker number has been stored yet, so only the connection is dropped.
            ebe_killhelper(&in.conn, nullptr);
            connection_failure(ct, qe, EPIPE);
            return false;
        }
        in.worker = pid;
        in.path.clear();
    }
    const char *address = cc->connector->address != nullptr ? cc->connector->address : "";
    // The address is read again for each message, so a changed one reaches the existing worker
    // through CMD_PATH. It is cut at EBEHELPER_MAX_PATH, and the cut form is what gets compared.
    const std::string program(address, strnlen(address, EBEHELPER_MAX_PATH));
    if (program == in.path) return true;
    CCLOG(cc, XLOG_DEBUG, "%s: %s switch cmd to %s\n", kFn, cc->nameno, program.c_str());
    in.path = program;
    int rc = ebehelper_writebyte(in.conn, EBEHELPER_CMD_PATH);
    if (rc == 0) rc = ebehelper_writebuf(in.conn, program.data(), static_cast<int>(program.size()));
    const int ack = rc < 0 ? -1 : ebehelper_readint(in.conn);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s path %s handled by pid %d\n", kFn, cc->nameno, program.c_str(), ack);
    // The worker confirms a path with its own process number. Any other value, including the -1 of
    // a failed write, means the stream can't be relied on, so the worker is dropped.
    if (ack != in.worker) {
        ebe_killhelper(&in.conn, &in.worker);
        in.path.clear();
        connection_failure(ct, qe, EPIPE);
        return false;
    }
    return true;
}

// Runs the program for one message and ends the message.
void run_message(connectorthread_t *ct, Instance &in, QE *qe, profiling_t *prof) {
    static const char *const kFn = "ebe_serve";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    cc_setstate(cc, OQATHREADSTATE_BOUND);
    throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    if (connector_plugin_before_send2(cc, qe) != 0) return;
    const int arc = connector_getaddresses(cc, qe, &in.src, &in.dst);
    // The address lookup's nonzero result becomes the status of the attempt, and the worker is not
    // contacted.
    if (arc != 0) {
        outcome(ct, qe, arc, nullptr, false);
        return;
    }
    // One program run carries the whole message, so it counts as a single PDU. Once RUN has been
    // sent, the result sets either npdusacked or npdusnaked to 1.
    qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 1);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    qe_print(ct, qe, &in.text, &in.src, &in.dst);
    ebe_pdudump(cc, &in.text);

    const int fd = in.conn->fd;
    // A worker that went away since the last message is noticed here, so
    // the message goes back untouched instead of failing.
    int rc = ebehelper_peer_closed(in.conn) ? -1 : ebehelper_writebyte(in.conn, EBEHELPER_CMD_RUN);
    if (rc < 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s wrote RUN to fd=%d, got rc=%d errno=%d\n", kFn, cc->nameno, fd, rc, errno);
        ebe_killhelper(&in.conn, &in.worker);
        in.path.clear();
        // Nothing of the message was sent, so it returns to the connector without an outcome; the
        // next pass through ready_worker builds a new worker.
        connector_addqe(c, qe);
        return;
    }
    rc = ebehelper_write(in.conn, &in.text);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s wrote cmd RUN, rc=%d\n", kFn, cc->nameno, rc);
    if (rc < 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s wrote RUN data to fd=%d, got rc=%d errno=%d\n", kFn, cc->nameno, fd, rc,
              errno);
        ebe_killhelper(&in.conn, &in.worker);
        in.path.clear();
        connection_failure(ct, qe, errno);
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for childpid on fd=%d\n", kFn, cc->nameno, fd);
    // The worker sends three things in order: the program's process number, its wait status, then
    // its output as a length and a body. Each must be read before the next.
    const int child = ebehelper_readint(in.conn);
    CCLOG(cc, XLOG_DEBUG, "%s: %s wait for process %d\n", kFn, cc->nameno, child);
    if (child <= 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s kill helper process %d, got rc=%d errno=%d\n", kFn, cc->nameno,
              static_cast<int>(in.worker), child, errno);
        ebe_killhelper(&in.conn, &in.worker);
        in.path.clear();
        qe->npdusnaked = 1;
        outcome(ct, qe, kStatusNotStarted, nullptr, false);
        return;
    }
    deadline_t d;
    deadline_init_usecs(g_run_secs, 0, &d);
    int status = ebehelper_readint_until(in.conn, &d);
    // Negative covers an expired deadline as well as a failed read.
    if (status < 0) {
        // The program runs in a process group of its own: what it started
        // goes with it.
        kill(-child, SIGKILL);
        // Reaches the program itself even when no process group with its number exists.
        kill(child, SIGKILL);
        // The worker still reports the status of the killed program, and reading it keeps the
        // stream in step. It needs a new deadline because the run limit may already be used up.
        deadline_init_usecs(g_kill_secs, 0, &d);
        status = ebehelper_readint_until(in.conn, &d);
        if (status < 0) {
            ebe_killhelper(&in.conn, &in.worker);
            in.path.clear();
            qe->npdusnaked = 1;
            outcome(ct, qe, kStatusNoWait, nullptr, false);
            return;
        }
    }
    deadline_init_usecs(g_output_secs, 0, &d);
    const int len = ebehelper_readint_until(in.conn, &d);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s response buf has %d bytes\n", kFn, cc->nameno, len);
    // The length is checked before the body is read, so a negative or oversized value never
    // reaches ebehelper_readbody. Length and body share one deadline.
    int orc = len >= 0 && len <= EBEHELPER_MAX_DATA ? ebehelper_readbody(in.conn, &in.output, len, &d) : -1;
    // The status is already known and still decides the outcome below; only the output and the
    // worker are lost.
    if (orc != 0) {
        // The stream is out of step with the worker: give it up.
        vbuf_init(&in.output);
        ebe_killhelper(&in.conn, &in.worker);
        in.path.clear();
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s returned buf `%.*s'\n", kFn, cc->nameno, vbuf_length(&in.output),
          vbuf_tostring(&in.output));

    // Splits a wait status: 768 gives code 3 and signal 0, while 9 gives code 0 and signal 9.
    const int code = (status >> 8) & 0xff;
    const int sig = status & 0x7f;
    CCLOG(cc, XLOG_DEBUG, "%s: %s child %ld, status=%d, ifexited=%d, exitstatus=%d\n", kFn, cc->nameno,
          static_cast<long>(child), status, sig == 0 ? 1 : 0, code);
    if (profiling_enabled) {
        vbuf_t ptext;
        vbuf_init0(&ptext);
        vbuf_append(&ptext, "sending message ");
        vbuf_append(&ptext, qe_id_s(qe));
        vbuf_append(&ptext, " on ");
        vbuf_append(&ptext, cc->nameno);
        profiling_complete(prof, &ptext);
        vbuf_freeptr(&ptext);
    }
    const bool use_response = (ct->connector_flags[1] & CF1_USE_RESPONSE) != 0;
    const char *response = use_response ? vbuf_tostring(&in.output) : nullptr;
    // The signal must be tested first, since a killed program also shows code 0 and would
    // otherwise count as delivered.
    if (sig != 0) {
        qe->npdusnaked = 1;
        outcome(ct, qe, kStatusCrashed, nullptr, false);
    } else if (code == 0) {
        qe->npdusacked = 1;
        outcome(ct, qe, 0, response, true);
    } else {
        qe->npdusnaked = 1;
        outcome(ct, qe, code, response, false);
    }
}

}  // namespace

extern "C" {

void ebe_install(void) { connector_protocol_hooks()->ebe_serve = ebe_serve; }

void ebe_func_setup(connector_t *c) {
    if (c != nullptr) c->func_update_retries = ebe_update_retries;
}

// A value of zero or less restores the default: 60, 0, -1 gives 60, 15 and 20 seconds. A wait
// already under way keeps its old deadline.
void ebe_set_timeouts(int run_secs, int kill_secs, int output_secs) {
    g_run_secs = run_secs > 0 ? run_secs : 30;
    g_kill_secs = kill_secs > 0 ? kill_secs : 15;
    g_output_secs = output_secs > 0 ? output_secs : 20;
}

// With a nonzero level the status picks the retry flags: 8 gives 0, 127 gives 0x5 and 3 gives 0x1.
// With level 0 and command 0 only the hold delay is set.
void ebe_update_retries(connectorchild_t *cc, int level, int command, int status) {
    if (cc == nullptr) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", "ebe_update_retries", cc->nameno, level,
          command, status);
    if (level != 0) {
        if (status == 1 || status == 8 || status == 9) {
            cc->retryflags = 0;
        } else if (status == kStatusCrashed) {
            cc->retryflags = kRetry | kConnFail;
        } else {
            cc->retryflags = kRetry;
        }
    } else if (command == 0) {
        cc->holddelay.tv_sec = kHoldSecs;
        cc->holddelay.tv_usec = 0;
    }
}

// Either argument may be null to leave that part alone. The caller's variables are reset, so a
// second call does nothing.
void ebe_killhelper(BUFF **fb, pid_t *worker) {
    if (worker != nullptr && *worker > 0) {
        kill(*worker, SIGKILL);
        *worker = 0;
    }
    if (fb == nullptr || *fb == nullptr) return;
    xbclose(*fb);
    fb_destroy(*fb);
    *fb = nullptr;
}

// Expects lines of keyword number, tab, value, and writes each as a space, the keyword's name, a
// colon and the value. Lines without a tab are skipped. Mask bit 0x1 selects the log, 0x2 the
// database.
void ebe_pdudump(connectorchild_t *cc, const vbuf_t *text) {
    if (cc == nullptr || cc->connector == nullptr || text == nullptr) return;
    const int mask = connector_logpdu(cc);
    if ((mask & 0x3) == 0) return;
    connector_t *c = cc->connector;
    vbuf_t command, data;
    vbuf_init0(&command);
    vbuf_init0(&data);
    vbuf_append(&command, "path:");
    vbuf_append(&command, c->address != nullptr ? c->address : "");
    const char *p = vbuf_tostring(text);
    const char *end = p + vbuf_length(text);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) break;  // a last line without line feed is left out
        const char *tab = static_cast<const char *>(memchr(p, '\t', static_cast<size_t>(nl - p)));
        if (tab != nullptr) {
            char kw[ZRP_KWNAME_SIZE];
            vbuf_appendbyte(&data, ' ');
            vbuf_append(&data, zrp_getkeyword2(atoi(std::string(p, tab).c_str()), kw));
            vbuf_appendbyte(&data, ':');
            vbuf_append2(&data, tab + 1, static_cast<int>(nl - tab - 1));
        }
        p = nl + 1;
    }
    if ((mask & 0x1) != 0)
        xlog_cb3(nullptr, cc, c->name, connectorchild_rp(cc), XLOG_FAC_PDU | XLOG_INFO, "%s Write op:%s%s\n",
                 cc->nameno, vbuf_tostring(&command), vbuf_tostring(&data));
    if ((mask & 0x2) != 0) connector_logpdu_db(cc, 0, -1, -1, vbuf_tostring(&command), vbuf_tostring(&data));
    vbuf_freeptr(&command);
    vbuf_freeptr(&data);
}

// Each pass checks for a stop or a configuration change, waits for a message, makes sure a worker
// holds the right path and runs the program. The Instance carries the worker from one message to
// the next, and all exits from the loop go through the cleanup below it.
int ebe_serve(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    Instance in;
    profiling_t prof;
    memset(&prof, 0, sizeof prof);
    profiling_init(&prof);
    for (;;) {
        int brk = 0, cont = 0;
        ct_update_for_outgoing(ct, &brk, &cont);
        if (brk != 0) break;
        if (cont != 0) continue;
        // The instance counts as registered only while it has a message in hand, so it is
        // unregistered and set back from bound to idle before the wait.
        cc_unregister_instance(cc);
        if (cc_getstate(cc) == OQATHREADSTATE_BOUND) cc_setstate(cc, OQATHREADSTATE_IDLE);
        QE *qe = take_message(ct);
        // Without a message the loop starts over, which lets ct_update_for_outgoing end it.
        if (qe == nullptr) continue;
        cc_register_instance(cc);
        profiling_start(&prof);
        // When ready_worker fails it has already reported the message, so nothing more may be done
        // with it here.
        if (ready_worker(ct, in, qe)) run_message(ct, in, qe, &prof);
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
    cc_unregister_instance(cc);
    if (cc_getstate(cc) == OQATHREADSTATE_BOUND) cc_setstate(cc, OQATHREADSTATE_IDLE);
    if (in.conn != nullptr) {
        // The worker is told to stop over the connection before that is closed; passing null below
        // means no SIGKILL is sent.
        ebehelper_stop_one(in.conn);
        ebe_killhelper(&in.conn, nullptr);
    }
    profiling_release(&prof);
    return 0;
}

}  // extern "C"
