// Messages per second through the operation pipeline of one bound outgoing
// session over a loopback connection, for send windows of 1, 10 and 100.
// The session's own writer and reader threads run; the writer hands each
// message's PDU to the pipeline (ct_add_pending), the peer answers every
// line at once, the reader matches each answer to its operation
// (connector_handle_response), and the message ends through the outcome
// and termination.  The queue is a budget of fresh messages; everything
// the pipeline calls outside the engine (route log, report store,
// statistics) is present but unconfigured, as on a server without those
// features.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../tests/support/engine_seams.h"
#include "../tests/support/scratch_log.h"
#include "base/avl_kelvo.h"
#include "base/io.h"
#include "base/ll.h"
#include "base/tcp.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorops.h"
#include "engine/connectorresponse.h"
#include "engine/connectorserver.h"

namespace {

const int kWindows[] = {1, 10, 100};

// One connector with its peer.
struct Line {
    connector_t *c = nullptr;
    int listener = -1;
    std::thread peer;
    std::atomic<long> budget{0};
    std::atomic<long> next_id{1};
};

// Messages ended (one connector runs at a time), and the count the
// benchmark waits for: only reaching it wakes the waiting thread.
std::atomic<long> g_done{0};
std::atomic<long> g_target{0};

std::map<const connector_t *, Line *> &lines() {
    static std::map<const connector_t *, Line *> m;
    return m;
}

Line *line_of(const connectorchild_t *cc) { return lines().at(cc->connector); }

QE *take(connectorthread_t *ct, int flags, domaininfo_t **) {
    Line *l = line_of(ct->cc);
    if ((flags & 0x80) == 0 && l->budget.load(std::memory_order_relaxed) > 0) {
        l->budget.fetch_sub(1, std::memory_order_relaxed);
        QE *qe = qe_create();
        qe_option_addint(qe, ZRP_KEY_ID, static_cast<int>(l->next_id.fetch_add(1, std::memory_order_relaxed)));
        qe_option_add(qe, ZRP_KEY_MESSAGE, "hello");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670000001");
        qe_option_add(qe, ZRP_KEY_DESTADDR, "4670000002");
        return qe;
    }
    if ((flags & 0x1) != 0) ct_waitfornext(ct);
    return nullptr;
}

// The send slot: one PDU written as "MSG <trn> <id>", awaiting "RESP <trn>".
int send_pdu(connectorthread_t *ct, qepdu_t *pdu) {
    oppending_t *op = oppending_create();
    if (op == nullptr) return -1;
    op->trn = cc_trninc(ct->cc);
    op->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
    op->operation = 1;
    op->qepdu = pdu;
    char text[96];
    const int n = snprintf(text, sizeof text, "MSG %d %s\n", op->trn, qe_id_s(pdu->qe));
    vbuf_append2(&op->vbuf, text, n);
    return ct_add_pending(ct, op);
}

// The conversion for sending, reduced to one PDU per message.
int send_message(connectorthread_t *ct, QE *qe, int *event, vbuf_t *) {
    qepdu_t *pdu = qepdu_create();
    pdu->seqno = 1;
    pdu->qe = qe;
    qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 1);
    qe->npdusacked = qe->npdusnaked = 0;
    qe_lock(qe);
    int rc = ct->cc->connector->func_send(ct, pdu);
    if (rc != 0) {
        qepdu_free(pdu);
        rc = 13;
    }
    qe_unlock(qe, ct);
    if (rc != 0 && event != nullptr) *event = CONNECTOR_EVENT_SEND;
    return rc;
}

int read_response(connectorthread_t *ct, const deadline_t *deadline) {
    char buf[128];
    const int rc = fd_read_line(ct->cc->FD, buf, sizeof buf - 1, deadline);
    if (rc < 0) return rc;
    buf[rc] = '\0';
    int trn = 0;
    if (sscanf(buf, "RESP %d", &trn) == 1) connector_handle_response(ct, trn, 1, 0, "ref", 0, nullptr, 0);
    return 0;
}

int login(connectorthread_t *ct, QE *) {
    cc_setstate(ct->cc, OQATHREADSTATE_BOUND);
    return 0;
}

// The peer answers every complete line it has read with one write.
void answer(int listener) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string in, out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t at = 0, nl;
        out.clear();
        while ((nl = in.find('\n', at)) != std::string::npos) {
            int trn = 0;
            if (sscanf(in.c_str() + at, "MSG %d", &trn) == 1) out += "RESP " + std::to_string(trn) + " 0\n";
            at = nl + 1;
        }
        in.erase(0, at);
        size_t w = 0;
        while (w < out.size()) {
            const ssize_t m = write(fd, out.data() + w, out.size() - w);
            if (m <= 0) break;
            w += static_cast<size_t>(m);
        }
    }
    close(fd);
}

int listen_any(std::string *port) {
    vbuf_t host, p;
    vbuf_init0(&host);
    vbuf_init0(&p);
    vbuf_append(&host, "127.0.0.1");
    vbuf_append(&p, "0");
    fdinfo_t fi{};
    tcp_make_listener(&host, &p, &fi);
    const int fd = fi.fds[0];
    fdinfo_clear(&fi);
    vbuf_freeptr(&host);
    vbuf_freeptr(&p);
    struct sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = std::to_string(ntohs(a.sin_port));
    return fd;
}

struct Setup {
    zavtest::ScratchLog log;
    std::map<int, std::unique_ptr<Line>> by_window;

    Setup() {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        oqathread_init();
        connector_init();
        zavtest::EngineSeams &h = zavtest::engine_seams();
        h.ct_getqeorwait = take;
        h.connector_send = send_message;
        h.qe_free = [](QE *qe) {
            qe_free0(qe);
            if (g_done.fetch_add(1, std::memory_order_acq_rel) + 1 == g_target.load(std::memory_order_acquire))
                g_done.notify_all();
        };
        for (int w : kWindows) {
            auto l = std::make_unique<Line>();
            std::string port;
            l->listener = listen_any(&port);
            l->peer = std::thread(answer, l->listener);
            connector_t *c = connector_create(("bench" + std::to_string(w)).c_str());
            c->type = 2;
            c->conntype = 1;
            c->instances = c->persistent_instances = 1;
            c->protocol = PROTOCOL_UCP;
            c->first_trn = 1;
            c->opsentexpires = 60;
            c->opsmaxoutstanding = c->opsmaxpending = w;
            c->full_url = url_create(("http://127.0.0.1:" + port).c_str());
            c->func_login = login;
            c->func_readoperation = read_response;
            c->func_send = send_pdu;
            connector_setflags(c, 0, CF0_STATIC);
            connector_add(c);
            l->c = c;
            lines()[c] = l.get();
            by_window[w] = std::move(l);
        }
        connector_start_threads();
        for (auto &[w, l] : by_window) {
            connectorchild_t *cc = connector_getchild(l->c, 0);
            while (cc_getstate(cc) != OQATHREADSTATE_BOUND) xpause(10);
        }
    }
};

void BM_PipelineMessages(benchmark::State &state) {
    static Setup *setup = new Setup;
    Line *l = setup->by_window.at(static_cast<int>(state.range(0))).get();
    const long batch = 20000;
    connectorchild_t *cc = connector_getchild(l->c, 0);
    for (auto _ : state) {
        const long target = g_done.load(std::memory_order_acquire) + batch;
        g_target.store(target, std::memory_order_release);
        l->budget.store(batch, std::memory_order_relaxed);
        cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
        for (long done = g_done.load(std::memory_order_acquire); done < target;
             done = g_done.load(std::memory_order_acquire))
            g_done.wait(done, std::memory_order_acquire);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PipelineMessages)
    ->ArgName("window")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
