// Character-set conversions on the message path: UTF-8 text from HTTP and
// ZRP clients to GSM for SMSC connectors, GSM to UCS-2 for merging and
// delivery reports, and the shrink of merged UCS-2 text back to GSM or
// ISO-8859-1.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/charset.h"

namespace {

// 160 characters of typical text with a few extension characters and
// accented letters.
std::string utf8_text() {
    std::string s;
    while (s.size() < 160) {
        s += "Hej! Ditt saldo \xC3\xA4r 12,50 \xE2\x82\xAC [konto 7] ";
    }
    return s;
}

std::string to(int from, int code, const std::string& in) {
    vbuf_t v;
    vbuf_init0(&v);
    xstrcharset2(in.data(), static_cast<int>(in.size()), from, code, &v);
    std::string r(vbuf_tostring(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    return r;
}

// One conversion of the same input every iteration, into a reused buffer;
// bytes processed are the input's.
template <typename Convert>
void bench_conversion(benchmark::State& state, const std::string& in, Convert convert) {
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        convert(in.data(), static_cast<int>(in.size()), &v);
        benchmark::DoNotOptimize(v.ptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
    vbuf_freeptr(&v);
}

void BM_Utf8ToGsm(benchmark::State& state) {
    bench_conversion(state, utf8_text(), [](const void* in, int len, vbuf_t* v) {
        conv_utf8_to_gsm(in, len, v, ' ');
    });
}
BENCHMARK(BM_Utf8ToGsm);

void BM_GsmToUcs2(benchmark::State& state) {
    bench_conversion(state, to(CHARCODE_UTF8, CHARCODE_GSM7, utf8_text()), conv_gsm_to_ucs2);
}
BENCHMARK(BM_GsmToUcs2);

void BM_Utf8ToUcs2(benchmark::State& state) {
    bench_conversion(state, utf8_text(), conv_utf8_to_ucs2);
}
BENCHMARK(BM_Utf8ToUcs2);

// Argument: the wanted code (1 GSM, 3 ISO-8859-1 which fails on the euro).
void BM_Ucs2Shrink(benchmark::State& state) {
    const std::string in = to(CHARCODE_UTF8, CHARCODE_UCS2, utf8_text());
    const int wanted = static_cast<int>(state.range(0));
    for (auto _ : state) {
        char* out = nullptr;
        int outlen = 0;
        int code = 0;
        xstrshrink(in.data(), static_cast<int>(in.size()), &out, &outlen, wanted, &code);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Ucs2Shrink)->Arg(1)->Arg(3);

}  // namespace
