// Buffer hot paths: every protocol encoder appends short strings, numbers
// and hex into a vbuf_t, and XML/JSON writers escape whole texts.
//
// The appends and the growth run side by side with std::string doing the
// same work (the reference the ratio lines at the end compare against).
#include <benchmark/benchmark.h>

#include <string>

#include "base/vbuf.h"
#include "ratio.h"

namespace {

std::string str(const vbuf_t* v) {
    return std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v)));
}

constexpr int kPieces = 16;

void vbuf_short_pieces(vbuf_t* v) {
    vbuf_init(v);
    for (int i = 0; i < kPieces; i++) {
        vbuf_append(v, "field/");
    }
}

void string_short_pieces(std::string* s) {
    s->clear();
    for (int i = 0; i < kPieces; i++) {
        s->append("field/");
    }
}

// 16 short C-string appends into a reused buffer.
void BM_AppendShortPieces(benchmark::State& state) {
    vbuf_t v;
    vbuf_init0(&v);
    std::string s;
    vbuf_short_pieces(&v);
    string_short_pieces(&s);
    if (zavbench::same_output(state, str(&v), s)) {
        for (auto _ : state) {
            vbuf_short_pieces(&v);
            benchmark::DoNotOptimize(v.ptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPieces);
    vbuf_freeptr(&v);
}
BENCHMARK(BM_AppendShortPieces);

void BM_StringAppendShortPieces(benchmark::State& state) {
    std::string s;
    for (auto _ : state) {
        string_short_pieces(&s);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * kPieces);
}
BENCHMARK(BM_StringAppendShortPieces);
const bool kShortPair = zavbench::pair("BM_AppendShortPieces", "BM_StringAppendShortPieces", 0.7);

// A fresh buffer growing from inline storage to the heap in 16-byte steps.
void vbuf_grow(vbuf_t* v, const std::string& piece, int64_t total) {
    vbuf_init0(v);
    for (int64_t i = 0; i < total / 16; i++) {
        vbuf_append2(v, piece.data(), 16);
    }
}

void BM_GrowFromInline(benchmark::State& state) {
    const std::string piece(16, 'g');
    {
        vbuf_t v;
        vbuf_grow(&v, piece, state.range(0));
        bool same = zavbench::same_output(state, str(&v), std::string(state.range(0), 'g'));
        vbuf_freeptr(&v);
        if (!same) return;
    }
    for (auto _ : state) {
        vbuf_t v;
        vbuf_grow(&v, piece, state.range(0));
        benchmark::DoNotOptimize(v.ptr);
        vbuf_freeptr(&v);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GrowFromInline)->Arg(256)->Arg(4096);

void BM_StringGrowFromEmpty(benchmark::State& state) {
    const std::string piece(16, 'g');
    for (auto _ : state) {
        std::string s;
        for (int64_t i = 0; i < state.range(0) / 16; i++) {
            s.append(piece.data(), 16);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringGrowFromEmpty)->Arg(256)->Arg(4096);
const bool kGrowPair = zavbench::pair("BM_GrowFromInline", "BM_StringGrowFromEmpty", 0.7);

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

// One whole-text writer over the same text every iteration, into a reused
// buffer; bytes processed are the text's.
void bench_text_writer(benchmark::State& state, const std::string& text,
                       int (*write)(vbuf_t*, const void*, int)) {
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        write(&v, text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(v.ptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    vbuf_freeptr(&v);
}

// `unit` repeated until the text holds at least len bytes.
std::string text_of(const char* unit, size_t len) {
    std::string text;
    while (text.size() < len) {
        text += unit;
    }
    return text;
}

void BM_AppendHex(benchmark::State& state) {
    std::string data(140, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>(i * 37);
    }
    bench_text_writer(state, data, vbuf_appendhex2);
}
BENCHMARK(BM_AppendHex);

void BM_AppendCdata(benchmark::State& state) {
    bench_text_writer(state, text_of("Caf\xE9 <b>&amp; \"quoted\" text\n", 160), vbuf_appendcdata2);
}
BENCHMARK(BM_AppendCdata);

void BM_AppendJson(benchmark::State& state) {
    bench_text_writer(state, text_of("path/to \"x\"\t\xE9 ", 160), vbuf_append_json);
}
BENCHMARK(BM_AppendJson);

}  // namespace

ZAVBENCH_MAIN()
