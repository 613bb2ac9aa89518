// MM7 on the MMS paths: writing a SubmitRsp and reading an incoming
// SubmitReq (recipients, times, a relative expiry) into a record.
#include <benchmark/benchmark.h>

#include <string>

#include "web/mm7.h"
#include "web/mmsxml.h"

namespace {

// Only the recipient list varies in size; the rest of the envelope is fixed.
std::string submitreq(int recipients) {
    std::string to;
    // Starting at 1000000 keeps seven digits, so each number is distinct and 12 digits long: i =
    // 49 gives 491701000049.
    for (int i = 0; i < recipients; i++) to += "<Number>49170" + std::to_string(1000000 + i) + "</Number>";
    // The time stamp is absolute, while the expiry P1DT1H is a duration of one day and one hour,
    // 25 hours.
    return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<env:Header><mm7:TransactionID xmlns:mm7=\"urn:x\">T1</mm7:TransactionID></env:Header><env:Body>"
           "<SubmitReq xmlns=\"urn:x\"><MM7Version>5.3.0</MM7Version>"
           "<SenderIdentification><SenderAddress><ShortCode>1234</ShortCode></SenderAddress></SenderIdentification>"
           "<Recipients><To>" + to + "</To></Recipients><TimeStamp>2025-12-15T13:00:00+01:00</TimeStamp>"
           "<ExpiryDate>P1DT1H</ExpiryDate><Priority>high</Priority><Subject>Holiday</Subject>"
           "<Content href=\"cid:mmsbody\"/></SubmitReq></env:Body></env:Envelope>";
}

void BM_MmsXmlParseSubmitReq(benchmark::State &state) {
    zrp_init_options();
    const std::string doc = submitreq(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QE *qe = qe_create();
        // Zeroed first, so the entry is the only thing handed in; the parser leaves its record in
        // info.mms.
        parseinfo_t info{};
        info.qe = qe;
        benchmark::DoNotOptimize(mms_parse_xml(doc.data(), static_cast<int>(doc.size()), &info));
        // The record was never attached to the entry, so it is destroyed separately.
        mms_destroy(info.mms);
        parseinfo_clear(&info);
        qe_free0(qe);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
// 50 recipients add 49 elements of 29 characters, 1421 bytes, which shows the cost per recipient.
BENCHMARK(BM_MmsXmlParseSubmitReq)->Arg(1)->Arg(50);

void BM_Mm7WriteSubmitRsp(benchmark::State &state) {
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        // Resets the length but keeps the memory, so later passes write into a buffer that has
        // already grown.
        v.len = 0;
        // The < in T<1> cannot stand as it is in XML text, so the input calls for escaping.
        mms_encodesoap_submitresp(nullptr, &v, 128, "T<1>", "msg-4711", 1000, "5.3.0");
        benchmark::DoNotOptimize(v.ptr);
    }
    vbuf_freeptr(&v);
}
BENCHMARK(BM_Mm7WriteSubmitRsp);

}  // namespace
