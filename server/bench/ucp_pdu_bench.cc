// UCP records on the send and receive paths: an operation 51 (a 160-
// character text as IA5 in hexadecimal, with XSER and OTOA) encoded from a
// filled record, and decoded from its bytes into a fresh one (the
// reader's record over its stack buffer); and the PDU log text of it.
#include <benchmark/benchmark.h>

#include <string>

#include "drivers/ucp_pdu.h"

namespace {

// Times one fixed submit operation through encoding, decoding and log formatting. A single routine
// fills the record; the encode benchmark uses it directly, while the other two start from bytes
// that a helper has encoded once before their loops. Each record is initialised over a character
// buffer owned by its caller, so that buffer has to stay in scope until the record is cleared.
void set(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

void fill_submit(ucp_op_t *op) {
    op->header.trn = 42;
    op->header.operation = UCP_OP_SUBMIT;
    op->header.o_r = 'O';
    set(&op->field_adc, "491701234567");
    set(&op->field_oadc, "4930123456");
    op->field_nrq = 1;
    set(&op->field_nadc, "4930123456");
    op->field_nt = 3;
    set(&op->field_npid, "0539");
    set(&op->field_vp, "3112242359");
    op->field_mt = 3;
    static const char digits[] = "0123456789ABCDEF";
    std::string msg;
    // Each character becomes two hex digits, high nibble first: i = 0 gives 'a', 0x61, written as
    // "61", and i = 26 starts the alphabet again. The message field thus holds 320 digits.
    for (int i = 0; i < 160; ++i) {
        const unsigned char c = static_cast<unsigned char>('a' + i % 26);
        msg.push_back(digits[c >> 4]);
        msg.push_back(digits[c & 15]);
    }
    set(&op->field_msg, msg);
    set(&op->field_otoa, "1139");
    set(&op->field_xser, "020100");
}

std::string encoded() {
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    fill_submit(&op);
    vbuf_t out;
    vbuf_init0(&out);
    ucp_op_encode(&op, &out, 0);
    // The bytes are copied out with their explicit length before the buffer is freed, so the
    // result does not depend on the local record or its storage.
    std::string s(vbuf_tostring(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    ucp_op_clear(&op);
    return s;
}

void BM_UcpSubmitEncode(benchmark::State &state) {
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    fill_submit(&op);
    char outbuf[UCP_READ_BUFSIZE];
    vbuf_t out;
    // Output goes to a stack array of the same size as the record's buffer, set up once and used
    // by every pass.
    vbuf_initbuf(&out, outbuf, sizeof outbuf);
    for (auto _ : state) benchmark::DoNotOptimize(ucp_op_encode(&op, &out, 0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vbuf_length(&out));
    vbuf_freeptr(&out);
    ucp_op_clear(&op);
}
BENCHMARK(BM_UcpSubmitEncode);

void BM_UcpSubmitDecode(benchmark::State &state) {
    const std::string bytes = encoded();
    for (auto _ : state) {
        // Buffer and record are set up anew inside the loop, so nothing from the previous decode
        // carries over and the cost of init and clear is counted.
        char buf[UCP_READ_BUFSIZE];
        ucp_op_t op;
        ucp_op_init(&op, buf, sizeof buf);
        benchmark::DoNotOptimize(ucp_decode(&op, bytes.data(), static_cast<int>(bytes.size())));
        ucp_op_clear(&op);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_UcpSubmitDecode);

void BM_UcpSubmitPduLogText(benchmark::State &state) {
    const std::string bytes = encoded();
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    // Decoded once up front: the loop formats the same record again and again, and parsing stays
    // out of the figure.
    ucp_decode(&op, bytes.data(), static_cast<int>(bytes.size()));
    char opbuf[256], trnbuf[256], fieldbuf[4096];
    vbuf_t optext, trntext, fields;
    vbuf_initbuf(&optext, opbuf, sizeof opbuf);
    vbuf_initbuf(&trntext, trnbuf, sizeof trnbuf);
    vbuf_initbuf(&fields, fieldbuf, sizeof fieldbuf);
    for (auto _ : state) {
        // All three texts are reset before each call, so every pass starts from empty buffers and
        // formats the same amount.
        vbuf_init(&optext);
        vbuf_init(&trntext);
        vbuf_init(&fields);
        ucp_pdudump_format(&op, &optext, &trntext, &fields);
        benchmark::DoNotOptimize(fields.len);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&fields);
    ucp_op_clear(&op);
}
BENCHMARK(BM_UcpSubmitPduLogText);

}  // namespace
