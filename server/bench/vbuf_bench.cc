// Buffer hot paths: every protocol encoder appends short strings, numbers
// and hex into a vbuf_t, and XML/JSON writers escape whole texts.
#include <benchmark/benchmark.h>

#include <string>

#include "base/vbuf.h"

namespace {

void BM_AppendShortPieces(benchmark::State& state) {
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        for (int i = 0; i < 16; i++) {
            vbuf_append(&v, "field/");
        }
        benchmark::DoNotOptimize(v.ptr);
    }
    vbuf_freeptr(&v);
}
BENCHMARK(BM_AppendShortPieces);

// A fresh buffer growing from inline storage to the heap in small steps.
void BM_GrowFromInline(benchmark::State& state) {
    const std::string piece(16, 'g');
    for (auto _ : state) {
        vbuf_t v;
        vbuf_init0(&v);
        for (int i = 0; i < state.range(0) / 16; i++) {
            vbuf_append2(&v, piece.data(), 16);
        }
        benchmark::DoNotOptimize(v.ptr);
        vbuf_freeptr(&v);
    }
}
BENCHMARK(BM_GrowFromInline)->Arg(256)->Arg(4096);

// Width 2/3 values come from the digit tables; the others are formatted.
void BM_AppendInt0(benchmark::State& state) {
    vbuf_t v;
    vbuf_init0(&v);
    const int width = static_cast<int>(state.range(0));
    int64_t n = 0;
    for (auto _ : state) {
        vbuf_init(&v);
        for (int i = 0; i < 8; i++) {
            vbuf_appendint0(&v, (n++ % (width == 3 ? 1000 : 100000000)), width);
        }
        benchmark::DoNotOptimize(v.ptr);
    }
    vbuf_freeptr(&v);
}
BENCHMARK(BM_AppendInt0)->Arg(3)->Arg(-1)->Arg(12);

void BM_AppendHex(benchmark::State& state) {
    std::string data(140, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>(i * 37);
    }
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        vbuf_appendhex2(&v, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(v.ptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    vbuf_freeptr(&v);
}
BENCHMARK(BM_AppendHex);

void BM_AppendCdata(benchmark::State& state) {
    std::string text;
    while (text.size() < 160) {
        text += "Caf\xE9 <b>&amp; \"quoted\" text\n";
    }
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        vbuf_appendcdata2(&v, text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(v.ptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    vbuf_freeptr(&v);
}
BENCHMARK(BM_AppendCdata);

void BM_AppendJson(benchmark::State& state) {
    std::string text;
    while (text.size() < 160) {
        text += "path/to \"x\"\t\xE9 ";
    }
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        vbuf_append_json(&v, text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(v.ptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    vbuf_freeptr(&v);
}
BENCHMARK(BM_AppendJson);

}  // namespace
