// The remote message store's bodies: every save of a queued message builds
// one, every fetch parses one.
#include <benchmark/benchmark.h>

#include <string.h>

#include "model/qe.h"
#include "model/zrpoption.h"
#include "store/service_qe.h"

#include "../tests/support/model_typical.h"

namespace {

// Constructing the namespace-scope object below calls zrp_init_options() during static
// initialization, so the options are set up before a benchmark body builds or parses a message.
struct Setup {
    Setup() { zrp_init_options(); }
};
const Setup setup;

// The caller owns the returned message and releases it with qe_free0().
QE *typical_qe() {
    QE *qe = qe_create_at(1700000000);
    zavtest::model_typical_qe(qe, 1000000000000042LL);
    return qe;
}

void BM_SaveBody(benchmark::State &state) {
    QE *qe = typical_qe();
    vbuf_t body;
    vbuf_init3(&body, 2048, 1024);
    for (auto _ : state) {
        qe_service_build_save_body(&body, "smpp-out", qe);
        benchmark::DoNotOptimize(body.ptr);
    }
    // The length left after the last pass is taken as the size of every pass, since the same
    // message is built each time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vbuf_length(&body));
    vbuf_freeptr(&body);
    qe_free0(qe);
}
BENCHMARK(BM_SaveBody);

void BM_ParseNextReply(benchmark::State &state) {
    QE *qe = typical_qe();
    vbuf_t body;
    vbuf_init0(&body);
    qe_service_build_save_body(&body, "smpp-out", qe);
    // The inner object is what "/qe/next" hands back.
    const char *start = strstr(vbuf_tostring(&body), "{ \"retry_offset\"");
    // The end marker starts with the inner object's own closing " }", so adding 2 keeps those two
    // characters and drops the comma. Both markers have to follow the spacing and member order
    // that the builder writes.
    const char *end = strstr(vbuf_tostring(&body), " }, \"connector\"");
    std::string reply(start, static_cast<size_t>(end - start) + 2);
    for (auto _ : state) {
        QE *back = qe_service_parse_entry(reply.data(), static_cast<int>(reply.size()));
        if (back == nullptr) state.SkipWithError("parse");
        qe_free0(back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
    vbuf_freeptr(&body);
    qe_free0(qe);
}
BENCHMARK(BM_ParseNextReply);

}  // namespace
