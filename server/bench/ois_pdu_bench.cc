// OIS operations on the send and receive paths: a SUBMITSM of 160 GSM
// characters encoded from a filled record and decoded from its bytes into a
// fresh one (the reader's record over its stack buffer); a DELIVERSM of 140
// bytes with the text escaped and packed on the way out, unpacked and
// unescaped on the way in; and the PDU log text of a SUBMITSM.
#include <benchmark/benchmark.h>

#include <string>

#include "drivers/ois_pdu.h"

namespace {

// Replaces the old content rather than adding to it, and takes the length from the string, so zero
// bytes are kept.
void set(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// Sets the fields both operations share, then those of the one asked for. Only a submit gets its
// text here; for a delivery the caller adds it with set_delivery_text.
void fill(ois_op_t *op, int code) {
    op->header.trn = 42;
    op->header.operation = static_cast<unsigned char>(code);
    set(&op->msisdn, "491701234567");
    op->dest_addr_ton = 1;
    op->dest_addr_npi = 1;
    set(&op->orig_addr, "4930123456");
    op->orig_addr_ton = 1;
    op->orig_addr_npi = 1;
    op->dcs = 0;
    op->protocol_id = 0;
    // A delivery ends here, with sm_text and its count still unset.
    if (code == OIS_DELIVERSM) {
        op->smsc_ref_no = 123456;
        op->additional_info = 0;
        set(&op->accept_time, "00000000000000");
        set(&op->invoke_time, "00000000000000");
        return;
    }
    op->dup_msg_behavior = 2;
    op->sme_ref_no = 123456;
    op->priority = 1;
    op->vp_type = 2;
    op->vp_relative = 167;
    op->status_report_request = 0xFF;
    op->submission_options = 0x10;
    op->sub_logical_sme_number = 0;
    std::string text;
    // Repeats the alphabet: i = 26 is an a again and i = 159 a d (159 - 6 * 26 = 3).
    for (int i = 0; i < 160; ++i) text.push_back(static_cast<char>('a' + i % 26));
    set(&op->sm_text, text);
    // Must match the number of characters the loop above writes.
    op->sm_text_size_c = 160;
}

// 140 bytes spread over every escape class.
std::string binary_text() {
    std::string t;
    // 37 is odd, so the 140 bytes all differ; i = 7 gives 259 & 0xFF = 3.
    for (int i = 0; i < 140; ++i) t.push_back(static_cast<char>((i * 37) & 0xFF));
    return t;
}

// The delivery's text as ois_set_message makes it: escaped, then packed.
void set_delivery_text(ois_op_t *op, const std::string &bytes, vbuf_t *escaped) {
    vbuf_init(escaped);
    const int n = ois_encode_message(escaped, bytes.data(), static_cast<int>(bytes.size()));
    vbuf_init(&op->sm_text);
    // n counts septets after escaping, not input bytes. Eight septets pack into seven bytes, so
    // 200 of them take 175.
    ois_pack_septets(&op->sm_text, vbuf_tostring(escaped), n);
    // Capped at 255, the most a one-byte count can hold.
    op->sm_text_size_c = static_cast<int16_t>(n > 255 ? 255 : n);
}

// Gives the decoding runs their input: one PDU of the given operation, built from a filled record
// and returned as a string of its own.
std::string encoded(int code) {
    char buf[OIS_READ_BUFSIZE];
    ois_op_t op;
    // The record works over buf, so buf has to live until ois_op_clear.
    ois_op_init(&op, buf, sizeof buf);
    fill(&op, code);
    vbuf_t escaped;
    // Set up for both operations because it is freed for both; for a submit it stays empty.
    vbuf_init0(&escaped);
    // 100 bytes escape to at most 200 septets, within the one-byte count.
    if (code == OIS_DELIVERSM) set_delivery_text(&op, binary_text().substr(0, 100), &escaped);
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_pdu(&op, &out);
    // Copied by length before the buffer is freed, as a PDU may hold zero bytes.
    std::string s(vbuf_tostring(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    vbuf_freeptr(&escaped);
    ois_op_clear(&op);
    return s;
}

void BM_OisSubmitEncode(benchmark::State &state) {
    char buf[OIS_READ_BUFSIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    // Filled once: the loop encodes the same record again and again, so only the encoder is timed.
    fill(&op, OIS_SUBMITSM);
    char outbuf[OIS_READ_BUFSIZE];
    vbuf_t out;
    vbuf_initbuf(&out, outbuf, sizeof outbuf);
    for (auto _ : state) benchmark::DoNotOptimize(ois_encode_pdu(&op, &out));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vbuf_length(&out));
    vbuf_freeptr(&out);
    ois_op_clear(&op);
}
BENCHMARK(BM_OisSubmitEncode);

void BM_OisSubmitDecode(benchmark::State &state) {
    const std::string bytes = encoded(OIS_SUBMITSM);
    for (auto _ : state) {
        // Buffer and record are new on each pass, so setting up and clearing the record count
        // towards the time, as they would for a reader.
        char buf[OIS_READ_BUFSIZE];
        ois_op_t op;
        ois_op_init(&op, buf, sizeof buf);
        benchmark::DoNotOptimize(ois_decode(&op, bytes.data(), static_cast<int>(bytes.size())));
        ois_op_clear(&op);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OisSubmitDecode);

void BM_OisDeliverEscapePackEncode(benchmark::State &state) {
    // The same 100 bytes as in encoded(). At two septets each they make at most 200, while all 140
    // could make 280 and run into the cap of 255.
    const std::string text = binary_text().substr(0, 100);
    char buf[OIS_READ_BUFSIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    fill(&op, OIS_DELIVERSM);
    char escbuf[OIS_TEXT_BUFSIZE], outbuf[OIS_READ_BUFSIZE];
    vbuf_t escaped, out;
    vbuf_initbuf(&escaped, escbuf, sizeof escbuf);
    vbuf_initbuf(&out, outbuf, sizeof outbuf);
    for (auto _ : state) {
        // Only the text is made anew on each pass. The helper resets both the escaped and the
        // packed buffer, so nothing piles up; the other fields stay as fill left them.
        set_delivery_text(&op, text, &escaped);
        benchmark::DoNotOptimize(ois_encode_pdu(&op, &out));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vbuf_freeptr(&escaped);
    vbuf_freeptr(&out);
    ois_op_clear(&op);
}
BENCHMARK(BM_OisDeliverEscapePackEncode);

void BM_OisDeliverDecodeUnpackUnescape(benchmark::State &state) {
    const std::string bytes = encoded(OIS_DELIVERSM);
    // These two buffers outlive the passes, unlike the record, which is made anew each time.
    char sepbuf[OIS_TEXT_BUFSIZE], textbuf[OIS_TEXT_BUFSIZE];
    vbuf_t septets, text;
    vbuf_initbuf(&septets, sepbuf, sizeof sepbuf);
    vbuf_initbuf(&text, textbuf, sizeof textbuf);
    for (auto _ : state) {
        char buf[OIS_READ_BUFSIZE];
        ois_op_t op;
        ois_op_init(&op, buf, sizeof buf);
        ois_decode(&op, bytes.data(), static_cast<int>(bytes.size()));
        // Both are reset before use, so each pass starts from empty buffers.
        vbuf_init(&septets);
        vbuf_init(&text);
        // The septet count is passed besides the byte length because the length alone is
        // ambiguous: seven bytes can hold seven septets (49 bits) or eight (56 bits).
        ois_unpack_septets(&septets, vbuf_tostring(&op.sm_text), vbuf_length(&op.sm_text), op.sm_text_size_c);
        // Undoes set_delivery_text in reverse: the escapes are made of septets, so they can only
        // be resolved after unpacking.
        benchmark::DoNotOptimize(ois_decode_message(&text, vbuf_tostring(&septets), vbuf_length(&septets)));
        ois_op_clear(&op);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vbuf_freeptr(&septets);
    vbuf_freeptr(&text);
}
BENCHMARK(BM_OisDeliverDecodeUnpackUnescape);

void BM_OisSubmitPduLogText(benchmark::State &state) {
    const std::string bytes = encoded(OIS_SUBMITSM);
    char buf[OIS_READ_BUFSIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    // Decoded once before the loop, so only the formatting is timed; the record then stays in use
    // until the end.
    ois_decode(&op, bytes.data(), static_cast<int>(bytes.size()));
    char opbuf[256], itembuf[4096];
    vbuf_t optext, items;
    vbuf_initbuf(&optext, opbuf, sizeof opbuf);
    vbuf_initbuf(&items, itembuf, sizeof itembuf);
    for (auto _ : state) {
        // Both texts start over on each pass; otherwise the log text could grow from one pass to
        // the next.
        vbuf_init(&optext);
        vbuf_init(&items);
        ois_pdudump_format(&op, &optext, &items);
        benchmark::DoNotOptimize(items.len);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&items);
    ois_op_clear(&op);
}
BENCHMARK(BM_OisSubmitPduLogText);

}  // namespace
