// Fuzz harness for the binary MMS decoder: any bytes as a PDU, from an
// exactly sized heap copy, decoded for a queue entry; a decoded PDU's body
// is then split into parts, and the entry is encoded again and decoded a
// second time.  A PDU is either refused with 129 or 131 and a null record,
// or accepted with 128; the body is the tail of the PDU; the parts' data
// lie inside the body; the re-encoded entry always decodes, to the same
// message type, with a transaction (the only one when the PDU had one).
// fuzz-runs: 20000
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "web/mms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zrp_init_options();
    char *exact = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (size > 0) memcpy(exact, data, size);
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_ID, "17");
    vbuf_t text;
    vbuf_init0(&text);
    int status = 0;
    mms_t *m = mms_decode(qe, exact, static_cast<int>(size), &status, &text);
    fuzz::check((m != nullptr) == (status == 128));
    fuzz::check(m != nullptr || status == 129 || status == 131);
    if (m != nullptr) {
        const vbuf_t *body = m->body->body;
        if (body != nullptr) {
            fuzz::check(body->len <= size && memcmp(body->ptr, exact + size - body->len, body->len) == 0);
            mms_parse_binarybody(m);
            uint64_t total = 0;
            for (int i = 0; i < pbuf_size(m->body->parts); i++)
                total += static_cast<const mimepart_t *>(pbuf_getat(m->body->parts, i))->body->len;
            fuzz::check(total <= body->len);
        }
        const int type = m->messagetype;
        const std::string transaction = m->transactionid != nullptr ? m->transactionid : "17";
        int ntransactions = 0;
        for (int i = 0; i < qe->oh.noptions; i++) {
            const zrp_option_t *o = qe->oh.options[i];
            if (o->key == ZRP_KEY_HEADER && o->vbuf.len > 0 && (o->vbuf.ptr[0] & 0x7F) == MMS_FN_TRANSACTION_ID)
                ntransactions++;
        }
        qe->mms = m;
        vbuf_t pdu;
        vbuf_init0(&pdu);
        mms_encode(&pdu, nullptr, qe, nullptr, nullptr, nullptr);
        QE *again = qe_create();
        int status2 = 0;
        mms_t *m2 = mms_decode(again, pdu.ptr, static_cast<int>(pdu.len), &status2, nullptr);
        fuzz::check(m2 != nullptr);
        if (m2 != nullptr) {
            fuzz::check(m2->messagetype == ((type & 0x7F) | 0x80));
            fuzz::check(m2->transactionid != nullptr);
            if (ntransactions <= 1) fuzz::check(transaction == m2->transactionid);
        }
        mms_destroy(m2);
        qe_free0(again);
        vbuf_freeptr(&pdu);
    }
    qe_free0(qe);
    vbuf_freeptr(&text);
    free(exact);
    return 0;
}
