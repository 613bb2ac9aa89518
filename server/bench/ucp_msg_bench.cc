// UCP message fields on the receive path, once per received message: the
// extended services of a long message's part (coding, concatenation header,
// one element kept for forwarding) read into a queue entry, and an
// alphanumeric originator packed and read back.
#include <benchmark/benchmark.h>

#include <string>

#include "drivers/ucp_msg.h"
#include "model/qe.h"

namespace {

void BM_UcpXserParse(benchmark::State &state) {
    const std::string xser = "020100" "01050003A10301" "0E03AABBCC";
    for (auto _ : state) {
        QE *qe = qe_create();
        int dcs = 0;
        benchmark::DoNotOptimize(ucp_xser_parse(nullptr, qe, xser.data(), static_cast<int>(xser.size()), &dcs));
        qe_free0(qe);
    }
}
BENCHMARK(BM_UcpXserParse);

void BM_UcpAlphanumericRoundTrip(benchmark::State &state) {
    vbuf_t packed, back;
    vbuf_init0(&packed);
    vbuf_init0(&back);
    for (auto _ : state) {
        vbuf_init(&packed);
        ucp_append_alphanumeric(nullptr, &packed, "Company");
        ucp_decode_alphanumeric(vbuf_tostring(&packed), vbuf_length(&packed), &back);
        benchmark::DoNotOptimize(vbuf_length(&back));
    }
    vbuf_freeptr(&packed);
    vbuf_freeptr(&back);
}
BENCHMARK(BM_UcpAlphanumericRoundTrip);

}  // namespace
