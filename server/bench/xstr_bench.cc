// Transfer encodings on the mail and MMS paths: base64 bodies are decoded
// for every received MIME part and encoded for every sent one.
//
// The decoder runs side by side with OpenSSL's EVP_DecodeBlock on the same
// text (without line breaks, which EVP_DecodeBlock does not take), outputs
// checked equal first.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "base/xstr.h"
#include "ratio.h"

namespace {

// Bytes of every value, as a binary MMS part would hold.
std::string payload(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 37 + 11);
    return s;
}

std::string base64_plain(const std::string& data) {
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string zav_decode(const std::string& text) {
    vbuf_t v;
    vbuf_init0(&v);
    xsfrom64(text.c_str(), &v);
    std::string r(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return r;
}

// EVP_DecodeBlock writes three bytes for every group, the padding's zero
// bytes included; the data is what the "=" signs leave.
std::string openssl_decode(const std::string& text, std::string* out) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; i--) pad++;
    return n < 0 ? std::string("<failed>") : out->substr(0, static_cast<size_t>(n) - pad);
}

// Argument: decoded bytes (140: one SMS worth of binary data).
void BM_Base64Decode(benchmark::State& state) {
    const std::string data = payload(static_cast<size_t>(state.range(0)));
    const std::string text = base64_plain(data);
    if (!zavbench::same_output(state, zav_decode(text), data)) return;
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        xsfrom64(text.c_str(), &v);
        benchmark::DoNotOptimize(v.ptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    vbuf_freeptr(&v);
}
BENCHMARK(BM_Base64Decode)->Arg(140)->Arg(4096);

void BM_OpenSslDecodeBlock(benchmark::State& state) {
    const std::string data = payload(static_cast<size_t>(state.range(0)));
    const std::string text = base64_plain(data);
    std::string out(text.size(), '\0');
    if (!zavbench::same_output(state, openssl_decode(text, &out), data)) return;
    for (auto _ : state) {
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OpenSslDecodeBlock)->Arg(140)->Arg(4096);
const bool kDecodePair = zavbench::pair("BM_Base64Decode", "BM_OpenSslDecodeBlock", 0.8);

// The MIME form: "\r\n" after every 72 characters, skipped by the decoder.
void BM_Base64DecodeMime(benchmark::State& state) {
    const std::string data = payload(static_cast<size_t>(state.range(0)));
    vbuf_t text;
    vbuf_init0(&text);
    xsto64(data.data(), static_cast<int>(data.size()), &text);
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        xsfrom64(vbuf_tostring(&text), &v);
        benchmark::DoNotOptimize(v.ptr);
    }
    state.SetBytesProcessed(state.iterations() * vbuf_length(&text));
    vbuf_freeptr(&v);
    vbuf_freeptr(&text);
}
BENCHMARK(BM_Base64DecodeMime)->Arg(4096);

void BM_Base64Encode(benchmark::State& state) {
    const std::string data = payload(static_cast<size_t>(state.range(0)));
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        vbuf_init(&v);
        xsto64(data.data(), static_cast<int>(data.size()), &v);
        benchmark::DoNotOptimize(v.ptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    vbuf_freeptr(&v);
}
BENCHMARK(BM_Base64Encode)->Arg(140)->Arg(4096);

}  // namespace

ZAVBENCH_MAIN()
