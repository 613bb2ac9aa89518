// WAP push on the engine's automatic conversion path: a whole SI push
// composed from its record, and the uintvar reader over a run of values
// as the MMS decoder walks them.
#include <benchmark/benchmark.h>

#include <vector>

#include "ratio.h"
#include "web/wap.h"

namespace {

void BM_WapComposeSi(benchmark::State &state) {
    wapdata_t *w = wapdata_create2(32);
    w->pushtype = WAP_PUSHTYPE_SI;
    w->id = 4711;
    vbuf_append(&w->href, "http://www.example.com/offers/today?id=12345");
    w->si_desc = xstrdup("Your offer of the day is ready");
    w->si_created = xstrdup("2026-12-15T04:20:00Z");
    for (auto _ : state) {
        vbuf_t v;
        vbuf_init0(&v);
        wap_composepush(&v, w);
        benchmark::DoNotOptimize(v.ptr);
        vbuf_freeptr(&v);
    }
    wapdata_free(w);
}
BENCHMARK(BM_WapComposeSi);

void BM_WapDecodeVarint(benchmark::State &state) {
    vbuf_t v;
    vbuf_init0(&v);
    for (uint32_t i = 0; i < 1000; i++) wap_encode_uintvar_integer(&v, i * 2654435761u);
    const auto *begin = reinterpret_cast<const unsigned char *>(v.ptr);
    const unsigned char *end = begin + v.len;
    for (auto _ : state) {
        const unsigned char *p = begin;
        int64_t sum = 0;
        while (p < end) sum += wap_decode_varint(&p, end);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    vbuf_freeptr(&v);
}
BENCHMARK(BM_WapDecodeVarint);

}  // namespace

ZAVBENCH_MAIN()
