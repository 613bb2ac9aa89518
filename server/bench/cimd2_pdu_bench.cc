// CIMD2 frames on the send and receive paths: a SUBMIT_MESSAGE (a 160-
// character GSM text in the CIMD2 character set, with its addresses,
// validity, status report request and tariff) encoded from a filled record,
// and decoded from its bytes into a fresh one (the reader's record over
// its stack buffer); the text conversion alone both ways; and the PDU log
// text of the operation.
#include <benchmark/benchmark.h>

#include <string>

#include "drivers/cimd2_pdu.h"

namespace {

void set(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// 160 GSM codes: letters, digits, blanks and a few that need "_" forms.
std::string gsm_text() {
    std::string t;
    for (int i = 0; i < 160; ++i) t.push_back(i % 20 == 19 ? '\x00' : i % 7 == 6 ? ' ' : static_cast<char>('a' + i % 26));
    return t;
}

void fill_submit(cimd2_op_t *op) {
    op->header.trn = 42;
    op->header.operation = CIMD2_OP_SUBMIT_MESSAGE;
    set(&op->field_destaddr, "491701234567");
    set(&op->field_origaddr, "4930123456");
    op->field_dcs = 0;
    const std::string gsm = gsm_text();
    vbuf_init(&op->field_userdata);
    cimd2_gsm_to_text(gsm.data(), static_cast<int>(gsm.size()), &op->field_userdata);
    op->field_vprel = 167;
    op->field_status_report_req = 63;
    op->field_tariff_class = 1;
}

std::string encoded() {
    char buf[CIMD2_READ_BUFSIZE];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    fill_submit(&op);
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(&op, &out, 0);
    std::string s(vbuf_tostring(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    cimd2_op_clear(&op);
    return s;
}

void BM_Cimd2SubmitEncode(benchmark::State &state) {
    char buf[CIMD2_READ_BUFSIZE];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    fill_submit(&op);
    char outbuf[CIMD2_READ_BUFSIZE];
    vbuf_t out;
    vbuf_initbuf(&out, outbuf, sizeof outbuf);
    for (auto _ : state) {
        vbuf_init(&out);
        benchmark::DoNotOptimize(cimd2_encode_pdu(&op, &out, 0));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vbuf_length(&out));
    vbuf_freeptr(&out);
    cimd2_op_clear(&op);
}
BENCHMARK(BM_Cimd2SubmitEncode);

void BM_Cimd2SubmitDecode(benchmark::State &state) {
    const std::string bytes = encoded();
    for (auto _ : state) {
        char buf[CIMD2_READ_BUFSIZE];
        cimd2_op_t op;
        cimd2_op_init(&op, buf, sizeof buf);
        benchmark::DoNotOptimize(cimd2_decode(&op, bytes.data(), static_cast<int>(bytes.size()), 0));
        cimd2_op_clear(&op);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Cimd2SubmitDecode);

// The text of a submit made CIMD2 text and read back, as the builder and
// the receiving path do once per message.
void BM_Cimd2TextBothWays(benchmark::State &state) {
    const std::string gsm = gsm_text();
    char b1[512], b2[512];
    vbuf_t text, back;
    vbuf_initbuf(&text, b1, sizeof b1);
    vbuf_initbuf(&back, b2, sizeof b2);
    for (auto _ : state) {
        vbuf_init(&text);
        vbuf_init(&back);
        cimd2_gsm_to_text(gsm.data(), static_cast<int>(gsm.size()), &text);
        benchmark::DoNotOptimize(cimd2_text_to_gsm(vbuf_tostring(&text), vbuf_length(&text), &back));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vbuf_freeptr(&text);
    vbuf_freeptr(&back);
}
BENCHMARK(BM_Cimd2TextBothWays);

void BM_Cimd2SubmitPduLogText(benchmark::State &state) {
    const std::string bytes = encoded();
    char buf[CIMD2_READ_BUFSIZE];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    cimd2_decode(&op, bytes.data(), static_cast<int>(bytes.size()), 0);
    char opbuf[256], trnbuf[256], itembuf[4096];
    vbuf_t optext, trntext, items;
    vbuf_initbuf(&optext, opbuf, sizeof opbuf);
    vbuf_initbuf(&trntext, trnbuf, sizeof trnbuf);
    vbuf_initbuf(&items, itembuf, sizeof itembuf);
    for (auto _ : state) {
        vbuf_init(&optext);
        vbuf_init(&trntext);
        vbuf_init(&items);
        cimd2_pdudump_format(&op, &optext, &trntext, &items);
        benchmark::DoNotOptimize(items.len);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&items);
    cimd2_op_clear(&op);
}
BENCHMARK(BM_Cimd2SubmitPduLogText);

}  // namespace
