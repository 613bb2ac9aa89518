#include "clients/send.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/charset.h"
#include "base/hex.h"
#include "base/io.h"
#include "base/list.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/ssl.h"
#include "base/url.h"
#include "base/xtime.h"
#include "base/vbuf.h"
#include "clients/client.h"
#include "drivers/cimd2_pdu.h"
#include "drivers/smpp_pdu.h"
#include "drivers/ucp_pdu.h"
#include "model/matcher.h"
#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "web/http.h"

namespace {

constexpr int kMaxMessage = 65536;
constexpr int kMaxRecipient = 255;
constexpr int kResponseSecs = 5;
constexpr int kHttpSecs = 25;

enum { OP_SUBMIT = 1, OP_QUERY = 8 };

// The result of a --waitdlr that ended without the message's own receipt
// (exit status 103): a delivery check that did not see a delivery.
constexpr int kNoReceipt = -3;

// Program state.
zrp_oh_t *smsoh = nullptr;
std::string recipient;
std::string message;
int hexencoded = 0;
std::string batchfile;
std::string fromfile;
std::string uri;
int waitdlr = 0;
int operation = OP_SUBMIT;
int xargs = 2;
int foundmessage = 0;
int founddestaddr = 0;
int debug = 0;

void usage_help() {
    version_info();
    printf("Syntax:\nzavsend [options] recipient \"message\"\n");
    printf("Submits the message to the recipient over ZRP (or the protocol given) and prints\n"
           "the id the server gave it; exits 0 only when everything asked was done.\n"
           "The server and the account come from client.cfg in $ZAVDIR (default /etc/zav);\n"
           "--host, --port and --username win over it.\n");
    printf("Options:\n"
           "--help                    Display this help information\n"
           "--host <host>             Server hostname/IP\n"
           "--port <port>             Server port\n"
           "--username <username>     Username for authentication\n"
           "--password                Ask for the password (or set " CLIENT_PASSWORD_ENV
           ", or PASSWORD in client.cfg)\n"
           "--hex                     Message is hex encoded\n"
           "--quiet | -q              Do not output message id\n"
           "--batch | -b <filename>   Batch send\n"
           "                          (lines \"recipient text\"; SMPP, UCP and CIMD2 print each\n"
           "                          message's id, ZRP only the batch's result)\n"
           "--option | -o <key=value> Message option\n"
           "--protocol <protocol>     Use a different protocol than ZRP\n"
           "--file <filename>         Read the message body from a file (every byte of it, a final\n"
           "                          line end included: printf '%%s' text > file writes none)\n"
           "--query                   Query the state of a message (SMPP): zavsend --protocol SMPP\n"
           "                          --query <message id>, the id the only argument\n"
           "--waitdlr <seconds>       Wait for the delivery report (SMPP, UCP, CIMD2); when the\n"
           "                          message's own does not come in time, exit 103\n"
           "--url <url>               URL the MM1 or EAIF post goes to (its host and port,\n"
           "                          unless --host or --port are given); https:// over TLS,\n"
           "                          the server checked against the system's trust store\n"
           "--debug                   Print debug info\n");
}

bool is(const char *arg, const char *name) { return client_is_option(arg, name) != 0; }

// Hex digits to bytes; false for an odd count or a non-digit.
bool unhex(const std::string &hex, std::string *out) {
    if (!valid_hexmessage(hex.c_str())) return false;
    out->assign(hex.size() / 2, '\0');
    hex_decode2(hex.c_str(), out->data(), static_cast<int>(hex.size()));
    return true;
}

std::string tohex(const std::string &bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    hex_encode2(out.data(), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(bytes.size() * 2);
    return out;
}

// One -o key=value.  -1 for a usage error.
int add_option(const char *arg) {
    const char *eq = strchr(arg, '=');
    if (eq == nullptr) {
        printf("Missing '=' in -o parameter\n");
        return -1;
    }
    const std::string keytext(arg, static_cast<size_t>(eq - arg));
    std::string value(eq + 1);
    const int key = zrp_option_key_get(keytext.c_str());
    if (key <= 0) {
        printf("Invalid message option %s.\n", keytext.c_str());
        return 0;
    }
    if (key == ZRP_KEY_MESSAGE) {
        foundmessage = 1;
        if (value.size() > kMaxMessage) value.resize(kMaxMessage);
        message = value;
    } else if (key == ZRP_KEY_DESTADDR) {
        founddestaddr = 1;
    } else if (key == ZRP_KEY_SMSCOP && atoi(value.c_str()) == ZRP_SMSCOP_QUERY) {
        xargs = 0;
    }
    if (key == ZRP_KEY_UDH || (key == ZRP_KEY_MESSAGE && hexencoded)) {
        std::string bytes;
        if (!unhex(value, &bytes)) {
            printf("Not a valid hex value for %s.\n", keytext.c_str());
            return -1;
        }
        zrp_option_replace2(smsoh, key, bytes.data(), static_cast<int>(bytes.size()));
        return 0;
    }
    zrp_option_add2(smsoh, key, value.data(), static_cast<int>(value.size()));
    return 0;
}

int set_protocol(const char *name) {
    static const struct {
        const char *name;
        int number;
    } kProtocols[] = {{"CIMD2", CLIENT_PROTOCOL_CIMD2}, {"SMPP", CLIENT_PROTOCOL_SMPP}, {"UCP", CLIENT_PROTOCOL_UCP},
                      {"OIS", CLIENT_PROTOCOL_OIS},     {"ZRP", CLIENT_PROTOCOL_ZRP},   {"MM1", CLIENT_PROTOCOL_MM1},
                      {"EAIF", CLIENT_PROTOCOL_EAIF}};
    for (const auto &p : kProtocols)
        if (strcmp(name, p.name) == 0) {
            client_protocol = p.number;
            return 0;
        }
    if (client_protocol != 0) return 0;
    printf("Invalid protocol.\n");
    return -1;
}

// ---- results --------------------------------------------------------------------------

void print_result(int r) {
    // Said on standard error where the wait ended.
    if (r == kNoReceipt) return;
    char buf[96];
    // The texts of the result table are ZRP's codes; a centre's own status
    // (SMPP command_status, UCP or CIMD2 error code) is named as such, since
    // SMPP's 11 is a bad destination, not a bad message.
    const char *proto = client_protocol == CLIENT_PROTOCOL_SMPP    ? "SMPP"
                        : client_protocol == CLIENT_PROTOCOL_UCP   ? "UCP"
                        : client_protocol == CLIENT_PROTOCOL_CIMD2 ? "CIMD2"
                                                                   : nullptr;
    if (r > 0 && proto != nullptr) {
        printf("Refused by the server, %s status %d.\n", proto, r);
        fflush(stdout);
        return;
    }
    const char *text = send_result_text(r, buf, sizeof buf);
    if (*text != '\0') {
        fputs(text, stdout);
        fflush(stdout);
    }
}

// Keeps the first failure of several.
void first_failure(int *r, int rc) {
    if (*r == 0 && rc != 0) *r = rc;
}

// ---- ZRP ------------------------------------------------------------------------------

int zrp_send(int op, zrp_oh_t *oh) {
    BUFF *fb = fd_fb_get(client_fd);
    const int rc = fb != nullptr ? zrp_send_operation(fb, op, oh) : -1;
    fd_fb_release(client_fd, fb);
    return rc;
}

// Reads one reply into oh; its RETCODE, or -1 without one.
int zrp_reply(zrp_oh_t *oh) {
    BUFF *fb = fd_fb_get(client_fd);
    const int op = fb != nullptr ? zrp_read_operation(fb, oh) : -1;
    fd_fb_release(client_fd, fb);
    if (op < 0) return -1;
    return zrp_oh_getint(oh, ZRP_KEY_RETCODE, -1);
}

int zrp_message() {
    if (const int key = zrp_oh_unwritable(smsoh); key != 0) {
        printf("Option %d holds a line break, which a ZRP frame cannot carry: message not sent.\n", key);
        fflush(stdout);
        return 11;
    }
    if (zrp_send(ZRP_OP_SENDMESSAGE, smsoh) != 0) return -1;
    zrp_oh_clear(smsoh);
    const int r = zrp_reply(smsoh);
    const char *id = zrp_oh_get(smsoh, ZRP_KEY_ID);
    if (id != nullptr && !quiet) {
        printf("%s\n", id);
        fflush(stdout);
    }
    return r;
}

// ---- SMPP, UCP, CIMD2: the text ----------------------------------------------------------

// The alphabets a message leaves in.
enum class Alphabet { kGsm, kUcs2, kBinary };

struct Coded {
    Alphabet alphabet = Alphabet::kGsm;
    // kGsm: one default-alphabet code a byte, an extension character as the
    // escape and its code; kUcs2: big-endian units, surrogate pairs above
    // U+FFFF; kBinary: the bytes as given.
    std::string bytes;
};

// The code the message text is written in: CHARCODE (a name or a number)
// when given, else ISO-8859-1, as zavd reads a ZRP or HTTP submission.
int text_code(const zrp_oh_t *oh) {
    const char *v = zrp_oh_get(oh, ZRP_KEY_CHARCODE);
    const int code = v != nullptr ? charcode_parse(v) : -1;
    return code > 0 ? code : CHARCODE_LATIN1;
}

bool valid_utf8(const std::string &text) {
    conv_t c;
    conv_init(&c, text.data(), static_cast<int>(text.size()));
    while (get_utf8(&c) >= 0) {
    }
    return c.pos >= c.len;
}

// The text as SMPP, UCP and CIMD2 carry what the user typed: the GSM
// default alphabet when every character has a place there, else UCS-2;
// text named binary (8BIT), GSM or UCS-2 goes as it is given.  -1 after a
// message when the text is not what its code says: nothing is sent rather
// than a text cut or changed.
int code_text(const std::string &text, const zrp_oh_t *oh, Coded *out) {
    const int code = text_code(oh);
    out->bytes.clear();
    switch (code) {
    case CHARCODE_8BIT:
        out->alphabet = Alphabet::kBinary;
        out->bytes = text;
        return 0;
    case CHARCODE_GSM7:
        out->alphabet = Alphabet::kGsm;
        out->bytes = text;
        return 0;
    case CHARCODE_UCS2:
        if (text.size() % 2 != 0) {
            printf("The message is not UCS-2 text (an odd number of bytes): not sent.\n");
            return -1;
        }
        out->alphabet = Alphabet::kUcs2;
        out->bytes = text;
        return 0;
    default:
        break;
    }
    const int from = code == CHARCODE_UTF8 ? CHARCODE_UTF8 : CHARCODE_LATIN1;
    if (from == CHARCODE_UTF8 && !valid_utf8(text)) {
        printf("The message is not valid UTF-8 text: not sent.\n");
        return -1;
    }
    out->alphabet = Alphabet::kGsm;
    if (text.empty()) return 0;
    vbuf_t ucs2;
    vbuf_init0(&ucs2);
    xstrcharset2(text.data(), static_cast<int>(text.size()), from, CHARCODE_UCS2, &ucs2);
    char *gsm = nullptr;
    int gsmlen = 0, gsmcode = 0;
    if (xstrshrink(vbuf_tostring(&ucs2), vbuf_length(&ucs2), &gsm, &gsmlen, CHARCODE_GSM7, &gsmcode) == 0) {
        out->bytes.assign(gsm, static_cast<size_t>(gsmlen));
    } else {
        out->alphabet = Alphabet::kUcs2;
        out->bytes.assign(vbuf_tostring(&ucs2), static_cast<size_t>(vbuf_length(&ucs2)));
    }
    free(gsm);
    vbuf_freeptr(&ucs2);
    return 0;
}

// ---- SMPP, UCP, CIMD2: the session --------------------------------------------------------
//
// While the tool waits for the answer to its request, or for the report on
// its message, the centre may send other things first: above all the
// reports that waited for the account while no session was bound, which a
// centre hands over right after the log-in.  The tool takes only the PDU
// it waits for (by operation and sequence or transaction number, a report
// by the message's id) and passes over the rest.  A report it passes over
// is acknowledged, as the protocol requires: it has been received, and an
// unanswered one is offered again to every later session.  A message for
// the account is left unanswered, so that the centre keeps it for a
// session that takes messages.

std::string opt(const zrp_oh_t *oh, int key) {
    const char *v = zrp_oh_get(oh, key);
    return v != nullptr ? v : "";
}

std::string text_of(const vbuf_t *v) { return std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v))); }

int write_frame(const vbuf_t *v) {
    return fd_write(client_fd, vbuf_tostring(v), vbuf_length(v)) == 0 ? 0 : -1;
}

void print_id(const std::string &id) {
    if (quiet || id.empty()) return;
    printf("%s\n", id.c_str());
    fflush(stdout);
}

// The end of a --waitdlr without the message's own receipt (got: -1 none
// in time, -2 the connection closed first), named by the id printed for
// it: kNoReceipt.
int no_receipt(const std::string &id, int got) {
    const std::string which = id.empty() ? "the message" : "message " + id;
    fflush(stdout);
    if (got == -2)
        fprintf(stderr, "zavsend: the connection closed before the receipt of %s came\n", which.c_str());
    else
        fprintf(stderr, "zavsend: no receipt of %s came within %d seconds\n", which.c_str(), waitdlr);
    return kNoReceipt;
}

// SMPP: a deliver_sm whose esm_class says it is a receipt or an
// acknowledgement.
bool smpp_is_report(const smpp_op_t &op) {
    return op.header.command_id == SMPP_DELIVER_SM && op.esm_class >= 0 && (op.esm_class & 0x3C) != 0;
}

void smpp_answer_request(const smpp_op_t &op) {
    const uint32_t id = op.header.command_id;
    if (id != SMPP_ENQUIRE_LINK && !smpp_is_report(op)) return;
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    resp.header.command_id = id | SMPP_RESP;
    resp.header.trn = op.header.trn;
    client_smpp_write(&resp);
    smpp_op_clear(&resp);
}

// Reads PDUs into op (initialised by the caller, who clears it whatever
// the result) until take accepts one: 0; -1 none in time or one that could
// not be read; -2 the connection is closed.
template <typename Take>
int smpp_await(smpp_op_t *op, const deadline_t *until, Take take) {
    for (;;) {
        const int r = client_smpp_read(op, until);
        if (r != 0) return r;
        if ((op->header.command_id & SMPP_RESP) == 0) smpp_answer_request(*op);
        if (take(*op)) return 0;
        smpp_op_clear(op);
        smpp_op_init(op, nullptr, 0);
    }
}

// The answer to request seq: its command_status; -1 for a generic_nack or
// when none came.
int smpp_answer(uint32_t resp_id, int seq, smpp_op_t *resp) {
    deadline_t until;
    deadline_init(kResponseSecs * 10, &until);
    const int r = smpp_await(resp, &until, [&](const smpp_op_t &op) {
        return op.header.trn == seq && (op.header.command_id == resp_id || op.header.command_id == SMPP_GENERIC_NACK);
    });
    if (r != 0) return -1;
    return resp->header.command_id == resp_id ? static_cast<int>(resp->header.command_status) : -1;
}

// A receipt's message id: receipted_message_id, else the "id:" of the
// receipt text.
std::string smpp_report_id(const smpp_op_t &op) {
    if (vbuf_length(&op.receipted_message_id) > 0) return vbuf_tostring(&op.receipted_message_id);
    int len = 0;
    const char *text = smpp_op_message(&op, &len);
    const std::string t(text != nullptr ? text : "", static_cast<size_t>(len > 0 ? len : 0));
    const size_t at = t.find("id:");
    if (at == std::string::npos) return "";
    return t.substr(at + 3, t.find(' ', at) == std::string::npos ? std::string::npos : t.find(' ', at) - at - 3);
}

int smpp_send(const Coded &msg, const zrp_oh_t *oh) {
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_SUBMIT_SM;
    op.header.trn = ++client_smpp_seq;
    const int seq = op.header.trn;
    vbuf_append(&op.service_type, opt(oh, ZRP_KEY_SERVICETYPE).c_str());
    vbuf_append(&op.sourceaddr, opt(oh, ZRP_KEY_SOURCEADDR).c_str());
    op.sourceaddrton = zrp_oh_getint(oh, ZRP_KEY_SOURCEADDRTON, 0);
    op.sourceaddrnpi = zrp_oh_getint(oh, ZRP_KEY_SOURCEADDRNPI, 0);
    vbuf_append(&op.destaddr, opt(oh, ZRP_KEY_DESTADDR).c_str());
    op.destaddrton = zrp_oh_getint(oh, ZRP_KEY_DESTADDRTON, 0);
    op.destaddrnpi = zrp_oh_getint(oh, ZRP_KEY_DESTADDRNPI, 0);
    op.protocol_id = zrp_oh_getint(oh, ZRP_KEY_PROTOCOLID, 0);
    op.registered_delivery = zrp_oh_getint(oh, ZRP_KEY_DLR, 0) != 0 ? 1 : 0;
    op.data_coding = msg.alphabet == Alphabet::kGsm ? 0 : msg.alphabet == Alphabet::kUcs2 ? 8 : 4;
    int udhlen = 0;
    const char *udh = zrp_oh_get2(oh, ZRP_KEY_UDH, &udhlen);
    op.esm_class = udhlen > 0 ? 0x40 : 0;
    std::string body = udhlen > 0 ? std::string(udh, static_cast<size_t>(udhlen)) + msg.bytes : msg.bytes;
    // A text longer than short_message can hold travels in message_payload.
    if (body.size() <= 254)
        vbuf_append2(&op.shortmessage, body.data(), static_cast<int>(body.size()));
    else
        vbuf_append2(&op.message_payload, body.data(), static_cast<int>(body.size()));
    int r = client_smpp_write(&op);
    smpp_op_clear(&op);
    if (r != 0) return -1;
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    r = smpp_answer(SMPP_SUBMIT_SM | SMPP_RESP, seq, &resp);
    const std::string id = vbuf_tostring(&resp.messageid);
    smpp_op_clear(&resp);
    if (r != 0) return r;
    print_id(id);
    if (waitdlr > 0) {
        deadline_t until;
        deadline_init(waitdlr * 10, &until);
        smpp_op_t dlr;
        smpp_op_init(&dlr, nullptr, 0);
        // A receipt names its message by the id; a centre that gave none
        // leaves only the recipient, the receipt's source address.
        const std::string dest = opt(oh, ZRP_KEY_DESTADDR);
        const int got = smpp_await(&dlr, &until, [&](const smpp_op_t &op) {
            return smpp_is_report(op) && (id.empty() ? text_of(&op.sourceaddr) == dest : smpp_report_id(op) == id);
        });
        if (got == 0) {
            printf("Command %x%s\n", dlr.header.command_id, (dlr.esm_class & 0x04) != 0 ? " (DLR)" : "");
            printf("State %d\n", dlr.message_state2 > 0 ? dlr.message_state2 : 0);
            fflush(stdout);
        }
        smpp_op_clear(&dlr);
        if (got != 0) return no_receipt(id, got);
    }
    return 0;
}

// The records of UCP and CIMD2, which travel in STX..ETX frames: how one
// is read from a frame, answered when the centre asked something, and made
// ready for the next.
struct UcpRecord {
    using Op = ucp_op_t;
    static bool decode(ucp_op_t *op, const vbuf_t *frame) {
        return ucp_decode(op, vbuf_tostring(frame), vbuf_length(frame)) == 0;
    }
    // A notification (53) is acknowledged.
    static void answer(const ucp_op_t &op) {
        if (op.header.o_r != 'O' || op.header.operation != UCP_OP_NOTIFICATION) return;
        ucp_op_t ack;
        ucp_op_init(&ack, nullptr, 0);
        ack.header.trn = op.header.trn;
        ack.header.operation = op.header.operation;
        ack.a_or_n = 'A';
        vbuf_t out;
        vbuf_init0(&out);
        if (ucp_op_encode(&ack, &out, 1) > 0) write_frame(&out);
        vbuf_freeptr(&out);
        ucp_op_clear(&ack);
    }
    static void renew(ucp_op_t *op) {
        ucp_op_clear(op);
        ucp_op_init(op, nullptr, 0);
    }
};

struct Cimd2Record {
    using Op = cimd2_op_t;
    static bool decode(cimd2_op_t *op, const vbuf_t *frame) {
        return cimd2_decode(op, vbuf_tostring(frame), vbuf_length(frame), 0) == 0;
    }
    // A status report (23) is answered.
    static void answer(const cimd2_op_t &op) {
        if (op.header.operation != CIMD2_OP_DELIVER_STATUS_REPORT) return;
        cimd2_op_t resp;
        cimd2_op_init(&resp, nullptr, 0);
        resp.header.trn = op.header.trn;
        resp.header.operation = CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE;
        vbuf_t out;
        vbuf_init0(&out);
        if (cimd2_encode_pdu(&resp, &out, 0) > 0) write_frame(&out);
        vbuf_freeptr(&out);
        cimd2_op_clear(&resp);
    }
    static void renew(cimd2_op_t *op) {
        cimd2_op_clear(op);
        cimd2_op_init(op, nullptr, 0);
    }
};

// Reads records into op (initialised by the caller, who clears it whatever
// the result) until take accepts one: 0; -1 none in time; -2 the
// connection is closed.  A record that cannot be read is passed over.
template <typename Record, typename Take>
int frame_await(typename Record::Op *op, const deadline_t *until, Take take) {
    vbuf_t frame;
    vbuf_init0(&frame);
    int r;
    for (;;) {
        r = client_read_frame(&frame, until);
        if (r <= 0) {
            r = r == 0 ? -1 : r;
            break;
        }
        if (Record::decode(op, &frame)) {
            Record::answer(*op);
            if (take(*op)) {
                r = 0;
                break;
            }
        }
        Record::renew(op);
    }
    vbuf_freeptr(&frame);
    return r;
}

// Two hex digits.
std::string hex2(int v) {
    char b[3];
    snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

int ucp_send(const Coded &msg, const zrp_oh_t *oh) {
    ucp_op_t op;
    ucp_op_init(&op, nullptr, 0);
    op.header.trn = client_next_trn();
    op.header.o_r = 'O';
    op.header.operation = UCP_OP_SUBMIT;
    const std::string dest = opt(oh, ZRP_KEY_DESTADDR);
    vbuf_append(&op.field_adc, dest.c_str());
    vbuf_append(&op.field_oadc, opt(oh, ZRP_KEY_SOURCEADDR).c_str());
    if (zrp_oh_getint(oh, ZRP_KEY_DLR, 0) != 0) {
        op.field_nrq = 1;
        op.field_nt = 3;
    }
    // Extra services: the user data header (type 01), and the data coding
    // (type 02) for UCS-2, which MT 4 alone would make binary.
    std::string xser;
    int udhlen = 0;
    const char *udh = zrp_oh_get2(oh, ZRP_KEY_UDH, &udhlen);
    if (udhlen > 0) xser += "01" + hex2(udhlen) + tohex(std::string(udh, static_cast<size_t>(udhlen)));
    if (msg.alphabet == Alphabet::kUcs2) xser += "020108";
    vbuf_append(&op.field_xser, xser.c_str());
    if (msg.alphabet == Alphabet::kGsm) {
        op.field_mt = 3;
    } else {
        op.field_mt = 4;
        op.field_nb = static_cast<int>(msg.bytes.size()) * 8;
    }
    vbuf_append(&op.field_msg, tohex(msg.bytes).c_str());
    vbuf_t out;
    vbuf_init0(&out);
    int r = ucp_op_encode(&op, &out, 0) < 0 ? -1 : write_frame(&out);
    vbuf_freeptr(&out);
    const int trn = op.header.trn;
    ucp_op_clear(&op);
    if (r != 0) return -1;
    deadline_t until;
    deadline_init(kResponseSecs * 10, &until);
    ucp_op_t resp;
    ucp_op_init(&resp, nullptr, 0);
    r = frame_await<UcpRecord>(&resp, &until, [&](const ucp_op_t &o) {
        return o.header.o_r == 'R' && o.header.operation == UCP_OP_SUBMIT && o.header.trn == trn;
    });
    if (r == 0) r = resp.a_or_n == 'A' ? 0 : resp.field_ec > 0 ? resp.field_ec : -1;
    // The centre's id of the message: the time stamp of the ACK, unique
    // for its destination.
    const std::string scts = text_of(&resp.field_scts);
    const std::string adc = vbuf_length(&resp.field_adc) > 0 ? text_of(&resp.field_adc) : dest;
    ucp_op_clear(&resp);
    if (r != 0) return r;
    print_id(scts);
    if (waitdlr > 0) {
        // A notification names the message by its time stamp and its
        // recipient (OAdC).
        deadline_init(waitdlr * 10, &until);
        ucp_op_t dlr;
        ucp_op_init(&dlr, nullptr, 0);
        const int got = frame_await<UcpRecord>(&dlr, &until, [&](const ucp_op_t &o) {
            return o.header.o_r == 'O' && o.header.operation == UCP_OP_NOTIFICATION &&
                   text_of(&o.field_scts) == scts && text_of(&o.field_oadc) == adc;
        });
        if (got == 0) {
            printf("Command %d (err %d)\n", UCP_OP_NOTIFICATION, atoi(text_of(&dlr.field_rsn).c_str()));
            printf("State %d\n", dlr.field_dst > 0 ? dlr.field_dst : 0);
            fflush(stdout);
        }
        ucp_op_clear(&dlr);
        if (got != 0) return no_receipt(scts, got);
    }
    return 0;
}

int cimd2_send(const Coded &msg, const zrp_oh_t *oh) {
    cimd2_op_t op;
    cimd2_op_init(&op, nullptr, 0);
    op.header.trn = client_next_trn();
    op.header.operation = CIMD2_OP_SUBMIT_MESSAGE;
    const std::string dest = opt(oh, ZRP_KEY_DESTADDR);
    vbuf_append(&op.field_destaddr, dest.c_str());
    vbuf_append(&op.field_origaddr, opt(oh, ZRP_KEY_SOURCEADDR).c_str());
    // Delivered and failed messages are reported.
    if (zrp_oh_getint(oh, ZRP_KEY_DLR, 0) != 0) op.field_status_report_req = 12;
    int udhlen = 0;
    const char *udh = zrp_oh_get2(oh, ZRP_KEY_UDH, &udhlen);
    if (udhlen > 0) vbuf_append(&op.field_udh, tohex(std::string(udh, static_cast<size_t>(udhlen))).c_str());
    switch (msg.alphabet) {
    case Alphabet::kGsm:
        // The CIMD2 character set, which no code of the alphabet turns into
        // a framing byte.
        cimd2_gsm_to_text(msg.bytes.data(), static_cast<int>(msg.bytes.size()), &op.field_userdata);
        break;
    case Alphabet::kUcs2:
        vbuf_append(&op.field_userdata_binary, tohex(msg.bytes).c_str());
        op.field_dcs = 8;
        break;
    case Alphabet::kBinary:
        vbuf_append(&op.field_userdata_binary, tohex(msg.bytes).c_str());
        op.field_dcs = 4;
        break;
    }
    vbuf_t out;
    vbuf_init0(&out);
    int r = cimd2_encode_pdu(&op, &out, 0) < 0 ? -1 : write_frame(&out);
    vbuf_freeptr(&out);
    const int trn = op.header.trn;
    cimd2_op_clear(&op);
    if (r != 0) return -1;
    deadline_t until;
    deadline_init(kResponseSecs * 10, &until);
    cimd2_op_t resp;
    cimd2_op_init(&resp, nullptr, 0);
    // The answer: any response under the packet's number (a centre may
    // refuse with a general error response).
    r = frame_await<Cimd2Record>(&resp, &until,
                    [&](const cimd2_op_t &o) { return o.header.operation >= CIMD2_OP_LOGIN_RESP && o.header.trn == trn; });
    if (r == 0) {
        if (resp.field_errorcode > 0)
            r = resp.field_errorcode;
        else if (resp.header.operation != CIMD2_OP_SUBMIT_MESSAGE_RESP)
            r = -1;
    }
    // A message is named by its destination and the centre's time stamp.
    const std::string scts = text_of(&resp.field_scts);
    const std::string to = vbuf_length(&resp.field_destaddr) > 0 ? text_of(&resp.field_destaddr) : dest;
    cimd2_op_clear(&resp);
    if (r != 0) return r;
    print_id(scts);
    if (waitdlr > 0) {
        deadline_init(waitdlr * 10, &until);
        cimd2_op_t dlr;
        cimd2_op_init(&dlr, nullptr, 0);
        const int got = frame_await<Cimd2Record>(&dlr, &until, [&](const cimd2_op_t &o) {
            return o.header.operation == CIMD2_OP_DELIVER_STATUS_REPORT && text_of(&o.field_destaddr) == to &&
                   (scts.empty() || text_of(&o.field_scts) == scts);
        });
        if (got == 0) {
            printf("Command %d (err %d)\n", static_cast<int>(dlr.header.operation),
                   dlr.field_errorcode > 0 ? dlr.field_errorcode : 0);
            printf("State %d\n", dlr.field_statuscode > 0 ? dlr.field_statuscode : 0);
            fflush(stdout);
        }
        cimd2_op_clear(&dlr);
        if (got != 0) return no_receipt(scts, got);
    }
    return 0;
}

int do_send(const std::string &text, zrp_oh_t *oh) {
    zrp_option_replaceint(oh, ZRP_KEY_SMSCOP, ZRP_SMSCOP_SEND);
    Coded msg;
    if (code_text(text, oh, &msg) != 0) return -1;
    switch (client_protocol) {
    case CLIENT_PROTOCOL_SMPP:
        return smpp_send(msg, oh);
    case CLIENT_PROTOCOL_UCP:
        return ucp_send(msg, oh);
    case CLIENT_PROTOCOL_CIMD2:
        return cimd2_send(msg, oh);
    default:
        return -1;
    }
}

// ---- MM1, EAIF --------------------------------------------------------------------------

bool http_protocol() { return client_protocol == CLIENT_PROTOCOL_MM1 || client_protocol == CLIENT_PROTOCOL_EAIF; }

// The Host header of a post to the URL: its host, and its port unless that
// is the scheme's own.
std::string url_host_header(const url_t *url) {
    std::string host = vbuf_notnull(&url->host);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string port = vbuf_notnull(&url->port);
    if (!port.empty() && port != (url->ssl ? "443" : "80")) host += ":" + port;
    return host;
}

// A post goes where its URL says: the URL's host and port take the place
// of client.cfg's, unless --host or --port were given on the command line.
void connect_to_url() {
    if (!http_protocol() || uri.empty()) return;
    url_t *url = url_create(uri.c_str());
    if (url == nullptr) return;
    if (!client_host_given && vbuf_length(&url->host) > 0) {
        free(client_host);
        client_host = strdup(vbuf_tostring(&url->host));
    }
    if (!client_port_given && vbuf_length(&url->port) > 0) {
        vbuf_init(&client_port);
        vbuf_appendbuf(&client_port, &url->port);
    }
    url_free(url);
}

// The TLS context of an https post; it outlives the session's stream,
// which holds the TLS session until client_exit.
sslinfo_t *post_tls = nullptr;

// An https URL is spoken to over TLS, the server's certificate checked
// against the system's trust store and the URL's host: a body meant for
// TLS never goes out in the clear.  -1 after a message.
int start_tls(const url_t *url) {
    post_tls = ssl_init(nullptr, nullptr, nullptr, 0);
    if (post_tls != nullptr &&
        fd_ssl_new(client_fd, post_tls, 1, vbuf_tostring(&url->host), nullptr, nullptr, nullptr) == 1)
        return 0;
    printf("TLS with %s failed (no TLS there, or a certificate not trusted for that name): nothing posted.\n",
           vbuf_notnull(&url->host));
    return -1;
}

int http_post(const std::string &body) {
    if (uri.empty()) {
        printf("MM1 and EAIF need --url.\n");
        return -1;
    }
    url_t *url = url_create(uri.c_str());
    if (url == nullptr) {
        xlog(XLOG_ERROR, "%s: Illegal URI format\n", "sms_send");
        printf("Illegal URL %s.\n", uri.c_str());
        return -1;
    }
    if (url->ssl && start_tls(url) != 0) {
        url_free(url);
        return -1;
    }
    http_request_t *req = http_request_create();
    req->nmethod = 2;
    req->protocol = 11;
    req->request_contenttype = HTTP_CONTENTTYPE_NONE;
    vbuf_append(&req->host, url_host_header(url).c_str());
    vbuf_appendbuf(&req->url, &url->path);
    vbuf_append(&req->request_headers, "Content-Type: application/vnd.wap.mms-message\r\n");
    vbuf_append2(&req->data, body.data(), static_cast<int>(body.size()));
    int r = -1;
    if (http_send_request(req, client_fd, 1, nullptr) == 0) {
        deadline_t deadline;
        deadline_init(kHttpSecs * 10, &deadline);
        http_response_t *resp = http_read_reqresponse(nullptr, client_fd, &deadline, nullptr);
        const int status = resp != nullptr ? resp->status : -1;
        xlog(XLOG_INFO, "%s: Got response status %d\n", "sms_send", status);
        if (status >= 200 && status <= 299) {
            r = 0;
        } else if (status > 0) {
            printf("The server answered the post with HTTP status %d.\n", status);
        } else {
            printf("No HTTP response from the server.\n");
        }
        http_response_destroy(resp);
    }
    http_request_free(req);
    url_free(url);
    return r;
}

// ---- the operations ----------------------------------------------------------------------

// The whole file into *out; -1 after a message.
int loadfile(const std::string &name, std::string *out) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        printf("Couldn't open `%s': %s\n", name.c_str(), strerror(errno));
        return -1;
    }
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Couldn't open `%s'\n", name.c_str());
        return -1;
    }
    out->assign(static_cast<size_t>(st.st_size), '\0');
    const ssize_t got = out->empty() ? 0 : read(fd, out->data(), out->size());
    close(fd);
    if (got != static_cast<ssize_t>(out->size())) {
        printf("Couldn't load all data from `%s' (got %d, wanted %d)\n", name.c_str(), static_cast<int>(got),
               static_cast<int>(out->size()));
        return -1;
    }
    return 0;
}

int sms_send() {
    if (!founddestaddr) zrp_option_add(smsoh, ZRP_KEY_DESTADDR, recipient.c_str());
    std::string text = message;
    if (!fromfile.empty() && loadfile(fromfile, &text) != 0) return -1;
    if (hexencoded && !foundmessage) {
        std::string bytes;
        if (!unhex(text, &bytes)) {
            printf("Not a valid hex message.\n");
            return -1;
        }
        text = bytes;
    }
    if (zrp_option_get0(smsoh, ZRP_KEY_MESSAGE) == nullptr)
        zrp_option_add2(smsoh, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    else if (foundmessage) {
        int len = 0;
        const char *m = zrp_oh_get2(smsoh, ZRP_KEY_MESSAGE, &len);
        text.assign(m, static_cast<size_t>(len));
    }
    switch (client_protocol) {
    case CLIENT_PROTOCOL_ZRP:
        return zrp_message();
    case CLIENT_PROTOCOL_MM1:
    case CLIENT_PROTOCOL_EAIF:
        return http_post(text);
    default:
        return do_send(text, smsoh);
    }
}

int query() {
    if (client_protocol != CLIENT_PROTOCOL_SMPP) {
        printf("--query needs --protocol SMPP.\n");
        return -1;
    }
    std::string id = opt(smsoh, ZRP_KEY_MESSAGEIDIN);
    if (id.empty()) id = recipient;
    if (id.empty()) {
        printf("No message id to query.\n");
        return -1;
    }
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_QUERY_SM;
    op.header.trn = ++client_smpp_seq;
    const int seq = op.header.trn;
    vbuf_append(&op.messageid, id.c_str());
    vbuf_append(&op.sourceaddr, opt(smsoh, ZRP_KEY_SOURCEADDR).c_str());
    op.sourceaddrton = zrp_oh_getint(smsoh, ZRP_KEY_SOURCEADDRTON, 0);
    op.sourceaddrnpi = zrp_oh_getint(smsoh, ZRP_KEY_SOURCEADDRNPI, 0);
    int r = client_smpp_write(&op);
    smpp_op_clear(&op);
    if (r != 0) return -1;
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    r = smpp_answer(SMPP_QUERY_SM | SMPP_RESP, seq, &resp);
    if (r == 0) {
        printf("Message %s state %d error %d\n", vbuf_tostring(&resp.messageid),
               resp.message_state > 0 ? resp.message_state : 0, zrp_oh_getint(&resp.oh, SMPP_KEY_ERRORCODE, 0));
        fflush(stdout);
    }
    smpp_op_clear(&resp);
    return r;
}

int batch() {
    FILE *f = fopen(batchfile.c_str(), "re");
    if (f == nullptr) {
        printf("Could not open batch file %s.\n", batchfile.c_str());
        return -1;
    }
    if (http_protocol()) {
        fclose(f);
        printf("Batches are not sent over MM1 or EAIF.\n");
        return -1;
    }
    const bool zrp = client_protocol == CLIENT_PROTOCOL_ZRP;
    int r = 0;
    if (zrp) {
        zrp_oh_t reply;
        zrp_oh_init(&reply, 8);
        const int rc = zrp_send(ZRP_OP_BEGINBATCH, nullptr) != 0 ? -1 : zrp_reply(&reply);
        zrp_oh_destroy(&reply);
        if (rc != 0) {
            fclose(f);
            return rc;
        }
    }
    regexp_matcher_t m;
    matcher_init(&m, REGEXP_MATCHER_WORD_REST);
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        ++lineno;
        std::string line(buf, static_cast<size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (matcher_match(&m, line.c_str()) < 0) {
            fprintf(stderr, "zavsend: parse error on line %d in file `%s'\n", lineno, batchfile.c_str());
            first_failure(&r, -1);
            break;
        }
        const std::string word = matcher_result(&m, 1);
        if (word.empty()) continue;
        std::string text = matcher_result(&m, 2);
        if (hexencoded) {
            std::string bytes;
            if (!unhex(text, &bytes)) {
                fprintf(stderr, "zavsend: not a valid hex message on line %d in file `%s'\n", lineno,
                        batchfile.c_str());
                first_failure(&r, -1);
                break;
            }
            text = bytes;
        }
        zrp_option_replace(smsoh, ZRP_KEY_DESTADDR, word.c_str());
        if (zrp) {
            zrp_option_replace2(smsoh, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
            if (zrp_send(ZRP_OP_SENDMESSAGE, smsoh) != 0) {
                first_failure(&r, -1);
                break;
            }
        } else {
            const int rc = do_send(text, smsoh);
            if (rc != 0 && rc != kNoReceipt && !quiet) {
                printf("Line %d: ", lineno);
                print_result(rc);
            }
            first_failure(&r, rc);
        }
    }
    free(buf);
    matcher_destroy(&m);
    fclose(f);
    if (zrp) {
        // The server answers the whole batch here, with the first refusal.
        zrp_oh_t reply;
        zrp_oh_init(&reply, 8);
        const int rc = zrp_send(ZRP_OP_ENDBATCH, nullptr) != 0 ? -1 : zrp_reply(&reply);
        zrp_oh_destroy(&reply);
        first_failure(&r, rc);
    }
    return r;
}

void reset_state() {
    recipient.clear();
    message.clear();
    batchfile.clear();
    fromfile.clear();
    uri.clear();
    hexencoded = waitdlr = foundmessage = founddestaddr = debug = 0;
    operation = OP_SUBMIT;
    xargs = 2;
    client_protocol = 0;
    client_smpp_seq = 0;
    quiet = 0;
}

}  // namespace

int send_get_options(int argc, char **argv) {
    if (argc <= 1) return -1;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *a = argv[i];
        const int common = client_common_option(argc, argv, &i);
        if (common == 1) continue;
        if (common < 0) return -1;
        if (is(a, "help")) {
            usage_help();
            exit(0);
        } else if (is(a, "debug") || is(a, "debug2")) {
            // The log facility runs only for --debug, its lines on standard
            // output; the options come before the connection, so the whole
            // session is shown.
            if (!debug) {
                logserver_alloc();
                logstdout = 1;
                log_setlevels_cmdline(XLOG_DEBUG2);
            }
            debug = 1;
        } else if (is(a, "quiet") || strcmp(a, "-q") == 0) {
            quiet = 1;
        } else if (is(a, "protocol")) {
            checkarg("--protocol", i, argc);
            if (set_protocol(argv[++i]) != 0) return -1;
        } else if (is(a, "batch") || strcmp(a, "-b") == 0) {
            checkarg("--batch", i, argc);
            batchfile = argv[++i];
            xargs = 0;
        } else if (is(a, "file")) {
            checkarg("--file", i, argc);
            fromfile = argv[++i];
            xargs = 1;
        } else if (is(a, "hex")) {
            hexencoded = 1;
        } else if (is(a, "query")) {
            // The one argument is the id of the message asked about.
            operation = OP_QUERY;
            xargs = 1;
        } else if (is(a, "waitdlr")) {
            checkarg("--waitdlr", i, argc);
            waitdlr = atoi(argv[++i]);
        } else if (is(a, "option") || strcmp(a, "-o") == 0) {
            checkarg("-o", i, argc);
            if (add_option(argv[++i]) != 0) return -1;
        } else if (is(a, "url")) {
            checkarg("--url", i, argc);
            uri = argv[++i];
        } else {
            fail_invalidoption("zavsend", a);
            return -1;
        }
    }
    connect_to_url();
    if (operation == OP_QUERY && client_protocol != CLIENT_PROTOCOL_SMPP) {
        printf("--query needs --protocol SMPP.\n");
        return -1;
    }
    if ((foundmessage || !fromfile.empty()) && founddestaddr) xargs = 0;
    if (argc - i != xargs) return -1;
    if (xargs >= 1) {
        recipient = argv[i];
        if (recipient.size() > kMaxRecipient) {
            printf("Recipient longer than %d characters.\n", kMaxRecipient);
            return -1;
        }
    }
    if (xargs == 2 && operation == OP_SUBMIT) {
        message = argv[i + 1];
        if (message.size() > kMaxMessage) message.resize(kMaxMessage);
        if (hexencoded && batchfile.empty() && !valid_hexmessage(message.c_str())) {
            printf("Not a valid hex message.\n");
            return -1;
        }
    }
    return i;
}

const char *send_result_text(int r, char *buf, int size) {
    switch (r) {
    case ZRP_RC_OK: return "";
    case ZRP_RC_INVALID_DEST: return "Invalid destination address\n";
    case ZRP_RC_INVALID_SOURCE: return "Invalid source address\n";
    case ZRP_RC_INVALID_MESSAGE: return "Invalid message\n";
    case ZRP_RC_INVALID_UDH: return "Failed, invalid UDH.\n";
    case ZRP_RC_NO_CREDIT: return "Insufficient credits\n";
    case ZRP_RC_BUSY: return "High load on server, come back later.\n";
    case ZRP_RC_NO_ROUTE: return "No valid route\n";
    default:
        // A code this table has no text for is still the server's refusal
        // (a plugin's own code, say), not an unknown failure: the user sees
        // its number.  Only the tool's own failures are unknown errors.
        if (r > 0)
            snprintf(buf, static_cast<size_t>(size), "Refused by the server, code %d.\n", r);
        else
            snprintf(buf, static_cast<size_t>(size), "Unknown error, %d.\n", r);
        return buf;
    }
}

int send_exit_status(int r) {
    if (r < 0) return r < -155 ? 255 : 100 - r;
    return r > 255 ? 255 : r;
}

int send_main(int argc, char **argv) {
    reset_state();
    list_add_registrar(LISTTYPE_LL, ll_register);
    smsoh = zrp_options_alloc(100);
    client_set_get_options(send_get_options);
    const int index = client_init(argc, argv, nullptr);
    if (index < 0) {
        zrp_options_free(smsoh);
        smsoh = nullptr;
        client_exit(nullptr);
        logserver_free();
        return -index;
    }
    const int r = operation == OP_QUERY ? query() : !batchfile.empty() ? batch() : sms_send();
    print_result(r);
    zrp_options_free(smsoh);
    smsoh = nullptr;
    client_exit(client_fd);
    sslinfo_free(post_tls);
    post_tls = nullptr;
    logserver_free();
    return send_exit_status(r);
}
