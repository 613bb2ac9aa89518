// Septet packing and unpacking of a full 160-character GSM text, and a whole
// SMS-SUBMIT written and parsed back.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "model/qe.h"
#include "model/tpdu.h"

namespace {

// Measures the GSM septet codec alone, into hex and into binary, and then inside a complete PDU.
// The benchmarks share one fixed text: character codes 32 to 121 in order, starting over at index
// 90, so index 159 gives 32 + 69 = 101. The text is built before the loop and stays out of the
// timing.
std::string text160() {
    std::string s;
    for (int i = 0; i < 160; ++i) s.push_back(static_cast<char>(32 + i % 90));
    return s;
}

void BM_SeptetPackHex(benchmark::State &state) {
    std::string text = text160();
    // 160 septets are 1120 bits, or 140 octets; two hex digits for each plus a terminator make 281
    // bytes.
    char out[2 * 140 + 1];
    for (auto _ : state) benchmark::DoNotOptimize(gsm_encode(text.data(), out, 160, 0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_SeptetPackHex);

void BM_SeptetPackBinary(benchmark::State &state) {
    std::string text = text160();
    char out[141];
    for (auto _ : state) benchmark::DoNotOptimize(gsm_encode2(text.data(), out, 160, 1));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_SeptetPackBinary);

void BM_SeptetUnpackHex(benchmark::State &state) {
    std::string text = text160();
    char hex[2 * 140 + 1];
    gsm_encode(text.data(), hex, 160, 0);
    char out[161];
    for (auto _ : state) benchmark::DoNotOptimize(gsm_decode(hex, out, 160, 0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_SeptetUnpackHex);

void BM_SubmitEncodeParse(benchmark::State &state) {
    // A concatenation header of six octets leaves 134 of the 140, or 1072 bits, which is room for
    // 153 septets.
    std::string text = text160().substr(0, 153);
    udh_t *udh = udh_create(0);
    udh->concatref = 42;
    udh->concatmax = 2;
    udh->concatseq = 1;
    vbuf_t pdu, dest;
    vbuf_init3(&pdu, 512, 0);
    vbuf_init0(&dest);
    vbuf_append(&dest, "491701234567");
    for (auto _ : state) {
        vbuf_init(&pdu);
        gsm_encodepdu2(&pdu, 0, &dest, 1, 1, 0, CHARCODE_GSM7, udh, text.data(),
                       static_cast<int>(text.size()));
        // Parsing yields a new entry on each pass, so creating and freeing it is part of the
        // measured time.
        QE *qe = gsm_unpack_tpdu2("bench", vbuf_tostring(&pdu), static_cast<int>(pdu.len), 0);
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
    vbuf_freeptr(&pdu);
    vbuf_freeptr(&dest);
    udh_free(udh);
}
BENCHMARK(BM_SubmitEncodeParse);

}  // namespace
