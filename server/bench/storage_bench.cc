// Record codec hot paths: every queued message is packed when it is saved
// and unpacked at start-up; every pending delivery report likewise.
#include <benchmark/benchmark.h>

#include "model/qe.h"
#include "model/zrpoption.h"
#include "store/storage.h"

#include "../tests/support/model_typical.h"
#include "../tests/support/store_dlr.h"

namespace {

// Times the storage codec in both directions on a fixed queue entry, and as a full round trip on a
// fixed delivery report. The queue entry benchmarks share one builder with a constant time and id,
// so their input is the same on every run; each of them frees the entry it received. Buffers are
// set up before the loop and reused across passes.
QE *typical_qe() {
    QE *qe = qe_create_at(1700000000);
    zavtest::model_typical_qe(qe, 1000000000000042LL);
    return qe;
}

struct Setup {
    Setup() { zrp_init_options(); }
};
// Constructed during static initialisation, so zrp_init_options has run before main starts the
// first benchmark.
const Setup setup;

void BM_PackQueueEntry(benchmark::State &state) {
    QE *qe = typical_qe();
    vbuf_t v;
    vbuf_init3(&v, 1024, 1024);
    for (auto _ : state) {
        vbuf_init(&v);
        storage_pack_qe_record(&v, "smpp-out", qe);
        benchmark::DoNotOptimize(v.ptr);
    }
    // v still holds the record of the last pass, so its length times the iteration count is the
    // total; read it before the buffer is freed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vbuf_length(&v));
    vbuf_freeptr(&v);
    qe_free0(qe);
}
BENCHMARK(BM_PackQueueEntry);

void BM_UnpackQueueEntry(benchmark::State &state) {
    QE *qe = typical_qe();
    vbuf_t v;
    vbuf_init0(&v);
    // Packed once outside the loop, so the timing covers decoding plus creating and freeing the
    // target entry.
    storage_pack_qe_record(&v, "smpp-out", qe);
    vbuf_t name;
    vbuf_init0(&name);
    for (auto _ : state) {
        QE *back = qe_create_at(1700000000);
        if (storage_unpack_qe_record(v.ptr, vbuf_length(&v), &name, back) != 0) state.SkipWithError("decode");
        qe_free0(back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vbuf_length(&v));
    vbuf_freeptr(&name);
    vbuf_freeptr(&v);
    qe_free0(qe);
}
BENCHMARK(BM_UnpackQueueEntry);

void BM_PackUnpackDlr(benchmark::State &state) {
    dlr_t d{};
    d.sourceaddrin = typed_address_create();
    d.destaddrin = typed_address_create();
    zrp_oh_init(&d.options, 4);
    typed_address_set(d.sourceaddrin, "46700000001", 1, 1);
    typed_address_set(d.destaddrin, "46700000002", 1, 1);
    char src[] = "46700000001", dst[] = "46700000002", kw[] = "0A1B2C3D", kin[] = "1000000000000042",
         conn[] = "smpp-in";
    // These fields borrow the stack arrays, so the cleanup at the end releases just the typed
    // addresses and the options.
    d.sourceaddr = src;
    d.destaddr = dst;
    d.keyword = kw;
    d.keywordin = kin;
    d.connectorname = conn;
    d.created = 1700000000;
    d.expires = 1700262800;
    vbuf_t v;
    vbuf_init3(&v, 512, 512);
    for (auto _ : state) {
        vbuf_init(&v);
        storage_pack_dlr(&v, &d);
        dlr_t back{};
        if (storage_unpack_dlr(&back, v.ptr, vbuf_length(&v)) != 0) state.SkipWithError("decode");
        zavtest::store_dlr_clear(&back);
    }
    vbuf_freeptr(&v);
    typed_address_free(d.sourceaddrin);
    typed_address_free(d.destaddrin);
    zrp_oh_destroy(&d.options);
}
BENCHMARK(BM_PackUnpackDlr);

}  // namespace
