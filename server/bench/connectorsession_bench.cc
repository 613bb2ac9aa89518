// The writer's session loop of one bound outgoing session over a real
// loopback connection, with the queue and the pipeline stubbed: every pass
// takes one message and writes one short line for it.  Messages per second
// measure what the loop itself (snapshot refresh, the stream's closed check,
// the pause point, the steps of a pass) leaves for the pipeline.  The log
// server is alive at INFO, so every debug line pays its level check only.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "../tests/support/engine_seams.h"
#include "../tests/support/scratch_log.h"
#include "base/avl_kelvo.h"
#include "base/ll.h"
#include "base/tcp.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorserver.h"

namespace {

std::atomic<long> g_budget{0};
std::atomic<long> g_sent{0};
QE *g_message = nullptr;

QE *take(connectorthread_t *ct, int flags, domaininfo_t **) {
    if ((flags & 0x80) == 0 && g_budget.load(std::memory_order_relaxed) > 0) {
        g_budget.fetch_sub(1, std::memory_order_relaxed);
        return g_message;
    }
    if ((flags & 0x1) != 0) ct_waitfornext(ct);
    return nullptr;
}

int send(connectorthread_t *ct, QE *, int *, vbuf_t *) {
    fd_write(ct->cc->FD, "MSG\n", 4);
    g_sent.fetch_add(1, std::memory_order_release);
    return 0;
}

int login(connectorthread_t *ct, QE *) {
    cc_setstate(ct->cc, OQATHREADSTATE_BOUND);
    return 0;
}

int read_nothing(connectorthread_t *, const deadline_t *deadline) {
    struct timeval left;
    if (deadline_remains(deadline, &left) == 0) xpause(static_cast<int>(left.tv_sec * 1000 + left.tv_usec / 1000));
    return -1;
}

struct Setup {
    zavtest::ScratchLog log;  // first in, last out: the log outlives the rest
    int listener = -1;
    std::thread sink;
    connector_t *c = nullptr;

    Setup() {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        oqathread_init();
        connector_init();
        g_message = qe_create();

        vbuf_t host, port;
        vbuf_init0(&host);
        vbuf_init0(&port);
        vbuf_append(&host, "127.0.0.1");
        vbuf_append(&port, "0");
        fdinfo_t fi{};
        tcp_make_listener(&host, &port, &fi);
        listener = fi.fds[0];
        fdinfo_clear(&fi);
        struct sockaddr_in a {};
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        const std::string p = std::to_string(ntohs(a.sin_port));
        vbuf_freeptr(&host);
        vbuf_freeptr(&port);
        sink = std::thread([this] {
            const int fd = accept(listener, nullptr, nullptr);
            char buf[65536];
            while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
            }
            if (fd >= 0) close(fd);
        });

        zavtest::engine_seams().ct_getqeorwait = take;
        zavtest::engine_seams().connector_send = send;
        c = connector_create("bench");
        c->type = 2;
        c->conntype = 1;
        c->instances = c->persistent_instances = 1;
        c->protocol = PROTOCOL_UCP;
        c->opsmaxoutstanding = c->opsmaxpending = 10;
        c->full_url = url_create(("http://127.0.0.1:" + p).c_str());
        c->func_login = login;
        c->func_readoperation = read_nothing;
        connector_setflags(c, 0, CF0_STATIC);
        connector_add(c);
        connector_start_threads();
        connectorchild_t *cc = connector_getchild(c, 0);
        while (cc_getstate(cc) != OQATHREADSTATE_BOUND) xpause(10);
    }
    ~Setup() {
        connector_gentlecloseall(1, nullptr);
        connector_shutdown();
        while (connector_threadcount() > 0) xpause(10);
        sink.join();
        close(listener);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        qe_free0(g_message);
        oqathread_shutdown();
        zrp_options_shutdown();
        list_clear_registrars();
    }
};

void BM_SessionLoopMessages(benchmark::State &state) {
    static Setup *setup = new Setup;
    const long batch = state.range(0);
    connectorchild_t *cc = connector_getchild(setup->c, 0);
    for (auto _ : state) {
        const long target = g_sent.load(std::memory_order_acquire) + batch;
        g_budget.store(batch, std::memory_order_relaxed);
        cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
        while (g_sent.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SessionLoopMessages)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
