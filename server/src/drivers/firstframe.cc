#include "drivers/firstframe.h"

#include <stdint.h>

#include <string.h>

#include <algorithm>
#include <string>

#include "drivers/cimd2_pdu.h"
#include "drivers/cimd2_session.h"
#include "drivers/ois_pdu.h"
#include "drivers/ois_session.h"
#include "drivers/smpp_pdu.h"
#include "drivers/smpp_session.h"
#include "drivers/smpp_status.h"
#include "drivers/ucp_pdu.h"
#include "drivers/ucp_session.h"
#include "engine/connectorlog.h"
#include "engine/connectorwait.h"

namespace {

int most(const connector_t *) { return FIRSTFRAME_MOST; }

// A frame that announces its length: whole once that many bytes are here;
// one shorter than its header once the header is (the instance refuses
// it); refused when it announces more than a log-in can be.
int by_length(int n, uint32_t len, uint32_t least) {
    if (len > FIRSTFRAME_MOST) return -1;
    return static_cast<uint32_t>(n) >= std::max(len, least) ? 1 : 0;
}


// ---- answers before the log-in ------------------------------------------------------

// The PDU log lines of what the room reads and answers, as a session's
// (drivers' *_pdudump) but with no instance to name.
std::string text_of(const vbuf_t *v) { return std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v))); }

struct Texts {
    vbuf_owner a, b, c;
};

// A request read for the log: its fields when they can be read (decode
// gives 0), else its header alone.  op is initialised over buf; the caller
// clears it.
template <typename Op, typename Header, typename Decode>
void read_for_log(Op *op, char *buf, int size, void (*init)(Op *, char *, int), void (*clear)(Op *),
                  const Header &h, Decode decode) {
    init(op, buf, size);
    if (decode(op) == 0) return;
    clear(op);
    init(op, buf, size);
    op->header = h;
}

void log_smpp(const connector_t *c, const smpp_op_t *op, int incoming) {
    Texts t;
    smpp_pdudump_format(&op->header, op, 0, &t.a, &t.b, &t.c);
    connector_logpdu_room(c, incoming, ("op:" + text_of(&t.a) + " " + text_of(&t.b) + " " + text_of(&t.c)).c_str());
}

void log_ucp(const connector_t *c, const ucp_op_t *op, int incoming) {
    Texts t;
    ucp_pdudump_format(op, &t.a, &t.b, &t.c);
    connector_logpdu_room(c, incoming, ("op:" + text_of(&t.a) + " " + text_of(&t.b) + " " + text_of(&t.c)).c_str());
}

void log_cimd2(const connector_t *c, const cimd2_op_t *op, int incoming) {
    Texts t;
    cimd2_pdudump_format(op, &t.a, &t.b, &t.c);
    const std::string items = text_of(&t.c);
    connector_logpdu_room(c, incoming, ("op:" + text_of(&t.a) + " " + text_of(&t.b) + (items.empty() ? "" : " ") + items).c_str());
}

void log_ois(const connector_t *c, const ois_op_t *op, int incoming) {
    Texts t;
    ois_pdudump_format(op, &t.a, &t.c);
    connector_logpdu_room(c, incoming,
                          ("op:" + text_of(&t.a) + " trn:" + std::to_string(op->header.trn) + " " + text_of(&t.c)).c_str());
}

// The length of the first frame of bytes that ends at end (after a start
// byte at 0 when start is given), or 0 when it is not there.
int framed_length(const char *bytes, int n, char end) {
    const void *at = n > 1 ? memchr(bytes + 1, end, static_cast<size_t>(n - 1)) : nullptr;
    return at != nullptr ? static_cast<int>(static_cast<const char *>(at) - bytes) + 1 : 0;
}

// The generic_nack 2 of a PDU whose command_length cannot be taken, as
// the session writes it, with its log lines; the connection ends.
int smpp_unreadable(const connector_t *c, const smpp_header_t &h, vbuf_t *reply) {
    smpp_header_t nack;
    smpp_unreadable_answer(&h, SMPP_STATUS_INVCMDLEN, &nack);
    vbuf_owner empty;
    smpp_build_record(reply, &nack, &empty);
    char buf[SMPP_RESP_BUFSIZE];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    op.header = h;
    log_smpp(c, &op, 1);
    op.header = nack;
    log_smpp(c, &op, 0);
    smpp_op_clear(&op);
    return -1;
}

int smpp_answer(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    if (n < SMPP_HEADER_SIZE) return 0;
    smpp_header_t h;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes), &h);
    // A command_length below the header, or above what the room takes (a
    // log-in is far shorter): answered as the session answers one it
    // cannot read, and the end.
    const int64_t len = int64_t{h.datalen} + SMPP_HEADER_SIZE;
    if (len < SMPP_HEADER_SIZE || len > FIRSTFRAME_MOST) return smpp_unreadable(c, h, reply);
    if (len > n) return -1;
    char buf[SMPP_RESP_BUFSIZE];
    smpp_op_t resp;
    smpp_op_init(&resp, buf, sizeof buf);
    const int decision = smpp_unbound_answer(&h, &resp.header);
    if (decision == SMPP_UNBOUND_LOGIN) {
        smpp_op_clear(&resp);
        return 0;
    }
    {
        char reqbuf[SMPP_RESP_BUFSIZE];
        smpp_op_t req;
        read_for_log(&req, reqbuf, sizeof reqbuf, smpp_op_init, smpp_op_clear, h, [&](smpp_op_t *op) {
            return smpp_decode(op, bytes, static_cast<int>(len), c != nullptr ? c->interfaceversion : 34);
        });
        log_smpp(c, &req, 1);
        smpp_op_clear(&req);
    }
    if (decision == SMPP_UNBOUND_SILENT) {
        smpp_op_clear(&resp);
        return static_cast<int>(len);
    }
    if (smpp_op_encode(&resp, reply, c != nullptr ? c->interfaceversion : 34) < 0) {
        vbuf_init(&resp.data);
        resp.header.command_status = SMPP_STATUS_SYSERR;
        smpp_build_record(reply, &resp.header, &resp.data);
    }
    log_smpp(c, &resp, 0);
    smpp_op_clear(&resp);
    return decision == SMPP_UNBOUND_END ? -1 : static_cast<int>(len);
}

int ucp_answer(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    const int len = framed_length(bytes, n, UCP_ETX);
    if (len == 0 || bytes[0] != UCP_STX || len < 2 + UCP_HEADER_SIZE) return -1;
    char buf[UCP_KEEPALIVE_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    const bool ok = ucp_parse_header(nullptr, bytes + 1, &op) == 0;
    const ucp_header_t h = op.header;
    ucp_op_clear(&op);
    if (!ok) return -1;
    char respbuf[UCP_KEEPALIVE_BUFSIZE];
    ucp_op_t resp;
    ucp_op_init(&resp, respbuf, sizeof respbuf);
    const int decision = ucp_unbound_answer(&h, &resp);
    if (decision == UCP_UNBOUND_LOGIN) {
        ucp_op_clear(&resp);
        return 0;
    }
    bool readable = false;
    read_for_log(&op, buf, sizeof buf, ucp_op_init, ucp_op_clear, h, [&](ucp_op_t *o) {
        const int rc = ucp_decode(o, bytes, len);
        readable = rc == 0;
        return rc;
    });
    log_ucp(c, &op, 1);
    ucp_op_clear(&op);
    // The session drops a record it cannot read (an operation it has no
    // table for, a LEN that is not the record's): no answer either.
    if (decision == UCP_UNBOUND_SILENT || !readable) {
        ucp_op_clear(&resp);
        return len;
    }
    ucp_op_encode(&resp, reply, 1);
    log_ucp(c, &resp, 0);
    ucp_op_clear(&resp);
    return len;
}

int cimd2_answer(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    const int sub = c != nullptr ? c->subprotocol : 0;
    const int len = framed_length(bytes, n, sub == CIMD2_SUBPROTOCOL_SMSCI ? '\n' : CIMD2_ETX);
    if (len == 0) return -1;
    char buf[CIMD2_RESP_BUFSIZE];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    const bool ok = cimd2_decode(&op, bytes, len, sub) == 0;
    const cimd2_header_t h = op.header;
    const int code = static_cast<int>(h.operation);
    if (ok && code != CIMD2_OP_LOGIN) log_cimd2(c, &op, 1);
    cimd2_op_clear(&op);
    if (!ok) return -1;
    cimd2_op_t resp;
    cimd2_op_init(&resp, buf, sizeof buf);
    const int decision = cimd2_unbound_answer(&h, &resp);
    if (decision == CIMD2_UNBOUND_LOGIN || decision == CIMD2_UNBOUND_SILENT) {
        cimd2_op_clear(&resp);
        return decision == CIMD2_UNBOUND_LOGIN ? 0 : len;
    }
    if (cimd2_encode_pdu(&resp, reply, sub) < 0) {
        const int err = resp.field_errorcode;
        cimd2_op_clear(&resp);
        cimd2_op_init(&resp, buf, sizeof buf);
        resp.header.operation = static_cast<cimd2_op_no_t>(code + 50);
        resp.header.trn = h.trn;
        resp.field_errorcode = err >= 0 ? err : CIMD2_ERR_REFUSED;
        cimd2_encode_pdu(&resp, reply, sub);
    }
    log_cimd2(c, &resp, 0);
    cimd2_op_clear(&resp);
    // A log-out ends the session once it is answered.
    return decision == CIMD2_UNBOUND_END ? -1 : len;
}

int ois_answer(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    if (n < OIS_HEADER_SIZE) return 0;
    char buf[OIS_OP_BUFSIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    ois_parse_header(nullptr, reinterpret_cast<const unsigned char *>(bytes), &op);
    const ois_header_t h = op.header;
    ois_op_clear(&op);
    const int len = OIS_HEADER_SIZE + h.datalen;
    if (len > n) return -1;
    char respbuf[OIS_OP_BUFSIZE];
    ois_op_t resp;
    ois_op_init(&resp, respbuf, sizeof respbuf);
    const int decision = ois_unbound_answer(&h, &resp);
    if (decision == OIS_UNBOUND_LOGIN) {
        ois_op_clear(&resp);
        return 0;
    }
    read_for_log(&op, buf, sizeof buf, ois_op_init, ois_op_clear, h,
                 [&](ois_op_t *o) { return ois_decode(o, bytes, len); });
    log_ois(c, &op, 1);
    ois_op_clear(&op);
    if (decision == OIS_UNBOUND_SILENT) {
        ois_op_clear(&resp);
        return len;
    }
    const int rc = ois_encode_pdu(&resp, reply);
    if (rc >= 0) log_ois(c, &resp, 0);
    ois_op_clear(&resp);
    return rc < 0 ? -1 : len;
}

}  // namespace

extern "C" {

int firstframe_smpp(const connector_t *, const char *bytes, int n) {
    if (bytes == nullptr || n < 4) return 0;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    const uint32_t len = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // A length beyond a log-in is refused once its header is here: the
    // refusal names the PDU's sequence number.
    if (len > FIRSTFRAME_MOST && n < SMPP_HEADER_SIZE) return 0;
    return by_length(n, len, SMPP_HEADER_SIZE);
}

int firstframe_ucp(const connector_t *, const char *bytes, int n) {
    return connectorwait_framed(bytes, n, UCP_STX, UCP_ETX);
}

int firstframe_cimd2(const connector_t *c, const char *bytes, int n) {
    if (c != nullptr && c->subprotocol == CIMD2_SUBPROTOCOL_SMSCI) return connectorwait_framed(bytes, n, SMSCI_START, '\n');
    return connectorwait_framed(bytes, n, CIMD2_STX, CIMD2_ETX);
}

int firstframe_ois(const connector_t *, const char *bytes, int n) {
    if (bytes == nullptr || n < OIS_HEADER_SIZE) return 0;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    const uint32_t datalen = b[8] | (uint32_t{b[9]} << 8);
    return by_length(n, OIS_HEADER_SIZE + datalen, OIS_HEADER_SIZE);
}

int firstframe_answer_smpp(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    return bytes != nullptr && reply != nullptr ? smpp_answer(c, bytes, n, reply) : -1;
}

void firstframe_refuse_smpp(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    if (bytes == nullptr || reply == nullptr || n < SMPP_HEADER_SIZE) return;
    smpp_header_t h;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes), &h);
    smpp_unreadable(c, h, reply);
}

int firstframe_answer_ucp(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    return bytes != nullptr && reply != nullptr ? ucp_answer(c, bytes, n, reply) : -1;
}

int firstframe_answer_cimd2(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    return bytes != nullptr && reply != nullptr ? cimd2_answer(c, bytes, n, reply) : -1;
}

int firstframe_answer_ois(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    return bytes != nullptr && reply != nullptr ? ois_answer(c, bytes, n, reply) : -1;
}

void firstframe_install(void) {
    connectorwait_protocol(PROTOCOL_SMPP, firstframe_smpp, most, nullptr);
    connectorwait_protocol(PROTOCOL_UCP, firstframe_ucp, most, nullptr);
    connectorwait_protocol(PROTOCOL_CIMD2, firstframe_cimd2, most, nullptr);
    connectorwait_protocol(PROTOCOL_OIS, firstframe_ois, most, nullptr);
    connectorwait_answering(PROTOCOL_SMPP, firstframe_answer_smpp, 0);
    connectorwait_answering(PROTOCOL_UCP, firstframe_answer_ucp, 0);
    connectorwait_answering(PROTOCOL_CIMD2, firstframe_answer_cimd2, 0);
    connectorwait_answering(PROTOCOL_OIS, firstframe_answer_ois, 0);
    connectorwait_refusing(PROTOCOL_SMPP, firstframe_refuse_smpp);
}

}  // extern "C"
