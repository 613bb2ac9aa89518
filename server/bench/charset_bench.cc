// Character-set conversions on the message path: UTF-8 text from HTTP and
// ZRP clients to GSM for SMSC connectors, GSM to UCS-2 for merging and
// delivery reports, and the shrink of merged UCS-2 text back to GSM or
// ISO-8859-1.
//
// The UTF-8 conversions run side by side with glibc's iconv doing the same
// job (UCS-2BE; for GSM, which iconv lacks, the single-byte table of
// ISO-8859-15), outputs checked equal first.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <string>

#include "base/charset.h"
#include "ratio.h"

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

// 160 ASCII characters that mean the same in GSM and ISO-8859-15 (no @, $,
// _ or extension characters), so the two outputs can be compared byte for
// byte.
std::string ascii_text() {
    std::string s;
    while (s.size() < 160) {
        s += "Your code is 4711. Reply STOP to end, HELP for help! ";
    }
    s.resize(160);
    return s;
}

// The two texts by benchmark argument.
std::string text_of(int64_t which) {
    return which == 0 ? ascii_text() : utf8_text();
}

std::string to(int from, int code, const std::string& in) {
    vbuf_t v;
    vbuf_init0(&v);
    xstrcharset2(in.data(), static_cast<int>(in.size()), from, code, &v);
    std::string r(vbuf_tostring(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    return r;
}

template <typename Convert>
std::string run_once(const std::string& in, Convert convert) {
    vbuf_t v;
    vbuf_init0(&v);
    convert(in.data(), static_cast<int>(in.size()), &v);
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

// ---- iconv, the reference ----------------------------------------------------

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts all of in into out (sized by the caller); the output length,
    // or -1 on an unconvertible or invalid input.
    long convert(const std::string& in, char* out, size_t room) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* ip = const_cast<char*>(in.data());
        size_t il = in.size();
        char* op = out;
        size_t ol = room;
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return -1;
        return static_cast<long>(op - out);
    }

private:
    iconv_t cd_;
};

void bench_iconv(benchmark::State& state, const char* target, const std::string& in) {
    Iconv cd(target, "UTF-8");
    if (!cd.ok()) {
        state.SkipWithError("iconv cannot convert to the target");
        return;
    }
    std::string out(4 * in.size() + 16, '\0');
    for (auto _ : state) {
        long n = cd.convert(in, out.data(), out.size());
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

std::string iconv_once(const char* target, const std::string& in) {
    Iconv cd(target, "UTF-8");
    std::string out(4 * in.size() + 16, '\0');
    long n = cd.ok() ? cd.convert(in, out.data(), out.size()) : -1;
    return n < 0 ? std::string("<iconv failed>") : out.substr(0, static_cast<size_t>(n));
}

// Back to UTF-8, to compare a GSM result with an ISO-8859-15 one.
std::string latin9_to_utf8(const std::string& in) {
    Iconv cd("UTF-8", "ISO-8859-15");
    std::string out(4 * in.size() + 16, '\0');
    long n = cd.ok() ? cd.convert(in, out.data(), out.size()) : -1;
    return n < 0 ? std::string("<iconv failed>") : out.substr(0, static_cast<size_t>(n));
}

// ---- UTF-8 -> UCS-2 ----------------------------------------------------------

// Argument: 0 the ASCII text, 1 the mixed text.
void BM_Utf8ToUcs2(benchmark::State& state) {
    const std::string in = text_of(state.range(0));
    if (!zavbench::same_output(state, run_once(in, conv_utf8_to_ucs2), iconv_once("UCS-2BE", in))) return;
    bench_conversion(state, in, conv_utf8_to_ucs2);
}
BENCHMARK(BM_Utf8ToUcs2)->Arg(0)->Arg(1);

void BM_IconvUtf8ToUcs2(benchmark::State& state) {
    bench_iconv(state, "UCS-2BE", text_of(state.range(0)));
}
BENCHMARK(BM_IconvUtf8ToUcs2)->Arg(0)->Arg(1);
const bool kUcs2Pair = zavbench::pair("BM_Utf8ToUcs2", "BM_IconvUtf8ToUcs2", 0.7);

// ---- UTF-8 -> GSM ------------------------------------------------------------

int utf8_to_gsm(const void* in, int len, vbuf_t* v) {
    return conv_utf8_to_gsm(in, len, v, ' ');
}

void BM_Utf8ToGsm(benchmark::State& state) {
    const std::string in = text_of(state.range(0));
    // Both results read back as the input text.
    std::string gsm = run_once(in, utf8_to_gsm);
    if (!zavbench::same_output(state, to(CHARCODE_GSM7, CHARCODE_UTF8, gsm),
                               latin9_to_utf8(iconv_once("ISO-8859-15", in)))) {
        return;
    }
    bench_conversion(state, in, utf8_to_gsm);
}
BENCHMARK(BM_Utf8ToGsm)->Arg(0)->Arg(1);

void BM_IconvUtf8ToLatin9(benchmark::State& state) {
    bench_iconv(state, "ISO-8859-15", text_of(state.range(0)));
}
BENCHMARK(BM_IconvUtf8ToLatin9)->Arg(0)->Arg(1);
const bool kGsmPair = zavbench::pair("BM_Utf8ToGsm", "BM_IconvUtf8ToLatin9", 0.7);

// ---- others ------------------------------------------------------------------

void BM_GsmToUcs2(benchmark::State& state) {
    bench_conversion(state, to(CHARCODE_UTF8, CHARCODE_GSM7, utf8_text()), conv_gsm_to_ucs2);
}
BENCHMARK(BM_GsmToUcs2);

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

ZAVBENCH_MAIN()
