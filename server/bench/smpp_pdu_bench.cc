// SMPP PDUs on the send and receive paths: a submit_sm of a 160-character
// part of a concatenated message and a deliver_sm carrying a delivery
// receipt, each encoded from a filled record and decoded into a fresh one
// (the reader's record over its stack buffer), and the PDU log text of the
// submit_sm.
#include <benchmark/benchmark.h>

#include <string>

#include "drivers/smpp_pdu.h"

namespace {

// Replaces the contents of v. The bytes have to be copied, because a std::string made from a
// literal argument is gone once the call returns.
void set(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// Fills an initialised record as part 1 of 2 of a long message, from an alphanumeric sender (type
// of number 5) to an international number (type of number 1).
void fill_submit(smpp_op_t *op) {
    op->header = {0, SMPP_SUBMIT_SM, 0, 4711};
    set(&op->service_type, "");
    op->sourceaddrton = 5;
    op->sourceaddrnpi = 0;
    set(&op->sourceaddr, "Shop");
    op->destaddrton = 1;
    op->destaddrnpi = 1;
    set(&op->destaddr, "491701234567");
    op->esm_class = 0;
    op->protocol_id = 0;
    op->priority_flag = 0;
    set(&op->validity_period, "000001000000000R");
    op->registered_delivery = 1;
    op->replace_if_present = 0;
    op->data_coding = 0;
    std::string text;
    // Cycles through a to z: the last index, 152, gives 152 % 26 = 22, the letter w. A 7-bit part
    // of a concatenated message has room for 153 characters.
    for (int i = 0; i < 153; ++i) text.push_back(static_cast<char>('a' + i % 26));
    set(&op->shortmessage, text);
    // The part numbering travels in the sar_ parameters and not in a header inside the text, which
    // is why esm_class stays 0 above.
    op->sar_msg_ref_num = 42;
    op->sar_total_segments = 2;
    op->sar_segment_seqnum = 1;
}

// The receipt runs opposite to the submission, so the two addresses and their number types trade
// places compared with fill_submit().
void fill_deliver(smpp_op_t *op) {
    op->header = {0, SMPP_DELIVER_SM, 0, 815};
    set(&op->service_type, "");
    op->sourceaddrton = 1;
    op->sourceaddrnpi = 1;
    set(&op->sourceaddr, "491701234567");
    op->destaddrton = 5;
    op->destaddrnpi = 0;
    set(&op->destaddr, "Shop");
    // This bit pattern marks the short message as a delivery receipt instead of ordinary text.
    op->esm_class = 0x04;
    op->protocol_id = 0;
    op->priority_flag = 0;
    op->registered_delivery = 0;
    op->data_coding = 0;
    set(&op->shortmessage,
        "id:1F3A9C0B22 sub:001 dlvrd:001 submit date:2412251200 done date:2412251201 stat:DELIVRD "
        "err:000 text:abcdefghijklmnopqrst");
    // State 2 is "delivered" and agrees with stat:DELIVRD in the text. The id is repeated as well,
    // so the decoder meets the receipt both as text and as separate parameters.
    op->message_state2 = 2;
    set(&op->receipted_message_id, "1F3A9C0B22");
}

// Gives decode() its input. The result is a string of its own, so the record and output buffer can
// be released before returning.
std::string encoded(void (*fill)(smpp_op_t *)) {
    char buf[SMPP_READ_BUFSIZE];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    fill(&op);
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(&op, &out, 34);
    std::string s(vbuf_tostring(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    smpp_op_clear(&op);
    return s;
}

// The record is filled once before the loop, so the timed part is only the reset of the output and
// the encoding.
void encode(benchmark::State &state, void (*fill)(smpp_op_t *)) {
    char buf[SMPP_READ_BUFSIZE];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    fill(&op);
    char outbuf[SMPP_READ_BUFSIZE];
    vbuf_t out;
    vbuf_initbuf(&out, outbuf, sizeof outbuf);
    for (auto _ : state) {
        // Emptying the output on each pass leaves exactly one PDU in it after the loop, and the
        // byte count below relies on that length.
        vbuf_init(&out);
        benchmark::DoNotOptimize(smpp_op_encode(&op, &out, 34));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vbuf_length(&out));
    vbuf_freeptr(&out);
    smpp_op_clear(&op);
}

// The PDU is encoded once, outside the timing, and the same bytes are decoded on each pass.
void decode(benchmark::State &state, void (*fill)(smpp_op_t *)) {
    const std::string bytes = encoded(fill);
    for (auto _ : state) {
        char buf[SMPP_READ_BUFSIZE];
        smpp_op_t op;
        // Setting up and clearing the record belong to the measured time, as each pass starts from
        // a fresh one. The buffer is declared before the record that uses it and lives until after
        // the clear.
        smpp_op_init(&op, buf, sizeof buf);
        benchmark::DoNotOptimize(smpp_decode(&op, bytes.data(), static_cast<int>(bytes.size()), 34));
        smpp_op_clear(&op);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_SmppSubmitEncode(benchmark::State &state) { encode(state, fill_submit); }
BENCHMARK(BM_SmppSubmitEncode);

void BM_SmppSubmitDecode(benchmark::State &state) { decode(state, fill_submit); }
BENCHMARK(BM_SmppSubmitDecode);

void BM_SmppDeliverEncode(benchmark::State &state) { encode(state, fill_deliver); }
BENCHMARK(BM_SmppDeliverEncode);

void BM_SmppDeliverDecode(benchmark::State &state) { decode(state, fill_deliver); }
BENCHMARK(BM_SmppDeliverDecode);

// Formats the same filled record on each pass; the three texts are emptied first so that none
// carries over output from the pass before.
void BM_SmppSubmitPduLogText(benchmark::State &state) {
    char buf[SMPP_READ_BUFSIZE];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    fill_submit(&op);
    char cmdbuf[64], statusbuf[64], databuf[2048];
    vbuf_t command, status, data;
    vbuf_initbuf(&command, cmdbuf, sizeof cmdbuf);
    vbuf_initbuf(&status, statusbuf, sizeof statusbuf);
    vbuf_initbuf(&data, databuf, sizeof databuf);
    for (auto _ : state) {
        vbuf_init(&command);
        vbuf_init(&status);
        vbuf_init(&data);
        smpp_pdudump_format(&op.header, &op, 0, &command, &status, &data);
        benchmark::DoNotOptimize(data.len);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vbuf_freeptr(&command);
    vbuf_freeptr(&status);
    vbuf_freeptr(&data);
    smpp_op_clear(&op);
}
BENCHMARK(BM_SmppSubmitPduLogText);

}  // namespace
