// The binary MMS encapsulation on the MM1 path: a 30 KB m-send-req (SMIL,
// a text and a JPEG-sized image) decoded into a queue entry and its body
// split into parts, and the same entry encoded back into a PDU.
#include <benchmark/benchmark.h>

#include <string>

#include "web/mms.h"
#include "web/wap.h"

namespace {

// Writes the PDU front to back: the header fields, the content type as the last of them, the
// number of parts, then the parts themselves. A decoder reads the body from where the content type
// ends, so this order has to stay.
std::string send_req(size_t image_bytes) {
    std::string image;
    for (size_t i = 0; i < image_bytes; i++) image.push_back(static_cast<char>(i * 131));
    const std::string smil = "<smil><body><par><img src=\"i.jpg\"/><text src=\"t.txt\"/></par></body></smil>";
    const std::string text = "Greetings from the beach, the weather is fine!";
    vbuf_t v;
    vbuf_init0(&v);
    mms_init(&v, MMS_M_SEND_REQ, nullptr, 0, nullptr, 0);
    mms_encode_tag(&v, MMS_FN_FROM, "+4917012345/TYPE=PLMN", -1);
    mms_encode_tag(&v, MMS_FN_TO, "+4917054321/TYPE=PLMN", -1);
    mms_encode_tag(&v, MMS_FN_SUBJECT, "Holiday", -1);
    // Numeric fields pass null for the text and the value last; text fields pass -1 there. 86400
    // is 24 * 60 * 60, one day in seconds.
    mms_encode_tag(&v, MMS_FN_EXPIRY, nullptr, 86400);
    mms_encode_tag(&v, MMS_FN_DELIVERY_REPORT, nullptr, 1);
    mms_append_contenttype(&v, "application/vnd.wap.multipart.related", "application/smil", "s.smil");
    // The part count comes before the parts and must equal the number of mms_append_part calls
    // below.
    wap_encode_uintvar_integer(&v, 3);
    mms_append_part(&v, smil.data(), static_cast<int>(smil.size()), "s.smil", "application/smil");
    mms_append_part(&v, text.data(), static_cast<int>(text.size()), "t.txt", "text/plain");
    mms_append_part(&v, image.data(), static_cast<int>(image.size()), "i.jpg", "image/jpeg");
    // Copied by length, since the image holds zero bytes (its first byte is one).
    std::string out(v.ptr, v.len);
    vbuf_freeptr(&v);
    return out;
}

// 30720 - 400 = 30320 image bytes; the 400 leave room for the headers, the SMIL and the text.
constexpr size_t kImage = 30 * 1024 - 400;

void BM_MmsDecodeSendReq(benchmark::State &state) {
    zrp_init_options();
    const std::string pdu = send_req(kImage);
    for (auto _ : state) {
        // A fresh entry on each pass, because the decoder fills it.
        QE *qe = qe_create();
        int status = 0;
        qe->mms = mms_decode(qe, pdu.data(), static_cast<int>(pdu.size()), &status, nullptr);
        // Splits the body that mms_decode has just stored, so it must come second.
        mms_parse_binarybody(qe->mms);
        benchmark::DoNotOptimize(qe->mms);
        // The decoded message hangs on the entry and has no release of its own here.
        qe_free0(qe);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pdu.size()));
}
BENCHMARK(BM_MmsDecodeSendReq);

void BM_MmsEncodeSendReq(benchmark::State &state) {
    zrp_init_options();
    const std::string pdu = send_req(kImage);
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_ID, "4711");
    int status = 0;
    // Decoded once, outside the timing. The body is not split into parts here, unlike in the
    // decode run.
    qe->mms = mms_decode(qe, pdu.data(), static_cast<int>(pdu.size()), &status, nullptr);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "+4917012345");
    vbuf_append(&dst, "+4917054321");
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        // Starts the output over on each pass, so that it ends up holding one PDU and not a chain
        // of them.
        vbuf_init(&out);
        mms_encode(&out, nullptr, qe, nullptr, &src, &dst);
        benchmark::DoNotOptimize(out.ptr);
    }
    state.SetItemsProcessed(state.iterations());
    // The length of the last PDU stands for every pass, so out may only be freed after this.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.len));
    vbuf_freeptr(&out);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_free0(qe);
}
BENCHMARK(BM_MmsEncodeSendReq);

}  // namespace
