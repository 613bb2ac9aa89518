// Record codec hot paths: every queued message is packed when it is saved
// and unpacked at start-up; every pending delivery report likewise.
#include <benchmark/benchmark.h>

#include <string>

#include "model/qe.h"
#include "model/zrpoption.h"
#include "store/storage.h"

namespace {

// A typical queue entry: addresses, a 160-character text, report wish,
// user, connector, times and a few holder options.
QE *typical_qe() {
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, ZRP_KEY_ID, "1000000000000042");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "46700000001");
    qe_option_addint(qe, ZRP_KEY_SOURCEADDRTON, 1);
    qe_option_addint(qe, ZRP_KEY_SOURCEADDRNPI, 1);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46700000002");
    qe_option_addint(qe, ZRP_KEY_DESTADDRTON, 1);
    qe_option_addint(qe, ZRP_KEY_DESTADDRNPI, 1);
    qe_option_add(qe, ZRP_KEY_MESSAGE, std::string(160, 'm').c_str());
    qe_option_addint(qe, ZRP_KEY_DLR, 1);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qe_option_add(qe, ZRP_KEY_CONNECTOR, "smpp-in");
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, 1700000000);
    qe_option_addint(qe, ZRP_KEY_VP, 86400);
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "CMT");
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "abc-1");
    qe_option_addint64(qe, ZRP_KEY_ORIGID, 5000000000LL);
    return qe;
}

struct Setup {
    Setup() { zrp_init_options(); }
};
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vbuf_length(&v));
    vbuf_freeptr(&v);
    qe_free0(qe);
}
BENCHMARK(BM_PackQueueEntry);

void BM_UnpackQueueEntry(benchmark::State &state) {
    QE *qe = typical_qe();
    vbuf_t v;
    vbuf_init0(&v);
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
        for (char *s : {back.sourceaddr, back.destaddr, back.keyword, back.keywordin, back.connectorname})
            oqa_free(s);
        typed_address_free(back.sourceaddrin);
        typed_address_free(back.destaddrin);
        zrp_oh_destroy(&back.options);
    }
    vbuf_freeptr(&v);
    typed_address_free(d.sourceaddrin);
    typed_address_free(d.destaddrin);
    zrp_oh_destroy(&d.options);
}
BENCHMARK(BM_PackUnpackDlr);

}  // namespace
