// recode() of one 160-character text per output encoding: what every
// message sent pays to find the cheapest code its connector can carry.
// The texts are UTF-8, as HTTP and ZRP clients submit them; each is chosen
// so that the recoder ends on the named encoding.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "engine/recode.h"

namespace {

// Repeats a phrase until the text holds exactly 160 characters.
std::string text160(const std::string &phrase) {
    std::string s;
    int chars = 0;
    conv_t c;
    conv_init(&c, phrase.data(), static_cast<int>(phrase.size()));
    std::vector<std::string> pieces;
    for (int cp = get_utf8(&c); cp >= 0; cp = get_utf8(&c)) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append_utf8(&v, cp);
        pieces.emplace_back(vbuf_tostring(&v), v.len);
        vbuf_freeptr(&v);
    }
    for (size_t i = 0; chars < 160; i = (i + 1) % pieces.size(), chars++) s += pieces[i];
    return s;
}

// One recode of a 160-character text made of the phrase, into a reused
// buffer; fails when the recoder does not end on the intended code.
void BM_Recode(benchmark::State &state, const std::string &phrase, uint32_t allowed, int want) {
    const std::string text = text160(phrase);
    vbuf_t out;
    vbuf_init3(&out, 1024, 0);
    int code = 0;
    for (auto _ : state) {
        vbuf_init(&out);
        code = recode(text.data(), static_cast<int>(text.size()), CHARCODE_UTF8, &out, allowed);
        benchmark::DoNotOptimize(out.ptr);
    }
    if (code != want) state.SkipWithError("the text did not end on the intended encoding");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    vbuf_freeptr(&out);
}

// An SMPP connector: GSM and UCS-2.
constexpr uint32_t kSmpp = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_GSM_PACKED | ZRP_ENCODING_UTF16;
// Everything the recoder writes.
constexpr uint32_t kAll = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF8 | ZRP_ENCODING_UTF16 |
                          ZRP_ENCODING_LATIN1 | ZRP_ENCODING_UTF8_JSON;

const std::string kGsm = "Hej! Ditt saldo \xC3\xA4r 12,50 \xE2\x82\xAC [konto 7] ";
const std::string kLatin1 = "Caf\xC3\xA9 \xC3\xBA \xC2\xAE 12,50 francs, merci! ";
const std::string kCyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
                              "\xD0\xBC\xD0\xB8\xD1\x80! ";
const std::string kAsciiCjk = "Order 12345 shipped to \xE6\x9D\xB1\xE4\xBA\xAC today. ";

BENCHMARK_CAPTURE(BM_Recode, gsm, kGsm, kSmpp, CHARCODE_GSM7);
BENCHMARK_CAPTURE(BM_Recode, gsm_all_candidates, kGsm, kAll, CHARCODE_GSM7);
BENCHMARK_CAPTURE(BM_Recode, latin1, kLatin1, kSmpp | ZRP_ENCODING_LATIN1, CHARCODE_LATIN1);
BENCHMARK_CAPTURE(BM_Recode, ucs2, kCyrillic, kSmpp, CHARCODE_UCS2);
BENCHMARK_CAPTURE(BM_Recode, utf8, kAsciiCjk, ZRP_ENCODING_UTF8 | ZRP_ENCODING_UTF16, CHARCODE_UTF8);
BENCHMARK_CAPTURE(BM_Recode, json, kCyrillic, ZRP_ENCODING_UTF8_JSON, CHARCODE_UTF8);
BENCHMARK_CAPTURE(BM_Recode, stripped_gsm, kCyrillic, ZRP_ENCODING_GSM_DEFAULT, CHARCODE_GSM7);

}  // namespace
