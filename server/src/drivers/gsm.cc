#include "drivers/gsm.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "base/log.h"
#include "base/profiling.h"
#include "base/xtime.h"
#include "drivers/modem.h"
#include "engine/connectorconnect.h"
#include "engine/connectordlr.h"
#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/connectorsend.h"
#include "engine/connectorsession.h"
#include "engine/dlrreceipt.h"
#include "engine/throttle.h"
#include "model/tpdu.h"

namespace {

// Time limits, in tenths of a second.
constexpr int kInitTenths = 20;
constexpr int kPromptTenths = 10;
constexpr int kReferenceTenths = 60;
constexpr int kOkTenths = 50;
constexpr int kTrailTenths = 5;
constexpr int kDeleteTenths = 20;
constexpr int kLineTenths = 50;

// Set by gsm_send when the line's stream ended before the modem took the
// message's first part (its prompt never came): the message was never
// given to the network, so the serving loop puts it back for the line's
// return instead of failing it.  Only the connector's own thread sends
// on its line.
thread_local bool t_line_lost = false;

// Gives up a line whose stream ended, so that the next pass opens it
// again (a device that is back) rather than writing into the dead one.
void drop_line(connectorchild_t *cc) {
    if (cc->connector->conntype == CONNECTOR_CONNTYPE_MODEM)
        modem_disconnect(cc, 0);
    else
        connector_disconnect(cc);
}

// Intake results that will not change on a later poll: the entry is
// deleted from the device although the gateway did not take it.
bool refused_for_good(int rc) {
    return rc == INTAKE_RC_EMPTY || rc == INTAKE_RC_BAD_HEADER || rc == INTAKE_RC_EXPIRED;
}

int message_of(FaxData *fd) {
    mutex_guard l(&fd->lock);
    return fd->message;
}

std::string msgtxt_of(FaxData *fd) {
    mutex_guard l(&fd->lock);
    return fd->msgtxt;
}

// One PDU log line: the child's name-and-instance text, then the rest.
void pdulog(connectorchild_t *cc, const std::string &rest) {
    connector_t *c = cc->connector;
    xlog_cb3(nullptr, cc, c->name, connectorchild_rp(cc), XLOG_FAC_PDU | XLOG_INFO, "%s %s\n", cc->nameno,
             rest.c_str());
}

// Whether the child has a usable line or connection.
bool connected(connectorchild_t *cc) {
    BUFF *fb = fd_fb_get(cc->FD);
    const bool have = fb != nullptr && fb->fd >= 0;
    fd_fb_release(cc->FD, fb);
    return have && !cc_socket_closed(cc);
}

bool starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Sends a command and reads one result with the given limit.
int command(connectorchild_t *cc, const char *text, int tenths) {
    BUFF *fb = fd_fb_get(cc->FD);
    const int wrc = gsm_send_logged(cc, fb, text);
    fd_fb_release(cc->FD, fb);
    if (wrc != 0) return -1;
    deadline_t d;
    modem_deadline(tenths, &d);
    return gsm_read_logged(cc, &d);
}

int read_result(connectorchild_t *cc, int tenths) {
    deadline_t d;
    modem_deadline(tenths, &d);
    return gsm_read_logged(cc, &d);
}

// Whether the last line read ends a command's answer.
bool final_result(connectorchild_t *cc) {
    const int code = message_of(cc->FD);
    if (code == 0 || code == 4) return true;
    const std::string text = msgtxt_of(cc->FD);
    return starts(text.c_str(), "+CMS ERROR") || starts(text.c_str(), "+CME ERROR");
}

// The service-centre address field in hex.
std::string sca_field(connector_t *c) {
    if ((connector_getflags(c, 0) & CF0_GSMNOSCA) != 0) return "";
    const char *digits = connector_option_get(c, ZRP_KEY_SCAADDR);
    if (digits == nullptr || digits[0] == '\0') return "00";
    std::string d;
    for (const char *p = digits; *p != '\0'; p++)
        if (*p >= '0' && *p <= '9') d.push_back(*p);
    if (d.empty()) return "00";
    const int ton = atoi(connector_option_getnonnull(c, ZRP_KEY_SCAADDRTON));
    const int npi = atoi(connector_option_getnonnull(c, ZRP_KEY_SCAADDRNPI));
    char head[8];
    snprintf(head, sizeof head, "%02X%02X", static_cast<unsigned>((d.size() + 3) / 2) & 0xFF,
             static_cast<unsigned>(0x80 + (ton & 7) * 16 + (npi & 15)) & 0xFF);
    std::string out = head;
    for (size_t i = 0; i < d.size(); i += 2) {
        out.push_back(i + 1 < d.size() ? d[i + 1] : 'F');
        out.push_back(d[i]);
    }
    return out;
}

// The SMS-SUBMIT of one part, in hex; empty when it cannot be written.
std::string encode_part(qepdu_t *pdu) {
    vbuf_t v;
    vbuf_init0(&v);
    const int n = gsm_encode_qepdu(&v, nullptr, pdu);
    std::string out = n > 0 ? std::string(vbuf_tostring(&v), vbuf_length(&v)) : std::string();
    vbuf_freeptr(&v);
    // A part that wants a report asks the centre for a status report.
    if (!out.empty() && pdu->dlr > 0) {
        const int first = static_cast<int>(strtol(out.substr(0, 2).c_str(), nullptr, 16)) | 0x20;
        char b[3];
        snprintf(b, sizeof b, "%02X", first);
        out.replace(0, 2, b);
    }
    return out;
}

// A report's part goes to the sender of the message it reports on.
void turn_addresses(qepdu_t *pdu) {
    const std::string to(vbuf_tostring(&pdu->sourceaddr), vbuf_length(&pdu->sourceaddr));
    const std::string from(vbuf_tostring(&pdu->destaddr), vbuf_length(&pdu->destaddr));
    vbuf_init(&pdu->destaddr);
    vbuf_append2(&pdu->destaddr, to.data(), static_cast<int>(to.size()));
    vbuf_init(&pdu->sourceaddr);
    vbuf_append2(&pdu->sourceaddr, from.data(), static_cast<int>(from.size()));
}

int hexval(char c) { return hex_digit_value(static_cast<unsigned char>(c)); }

// The first octet of the TPDU in hex (after the service-centre address
// when sca), or -1.
int first_octet(const char *hex, int hexlen, bool sca) {
    int at = 0;
    if (sca) {
        if (hexlen < 2 || hexval(hex[0]) < 0 || hexval(hex[1]) < 0) return -1;
        at = 2 + 2 * (hexval(hex[0]) * 16 + hexval(hex[1]));
    }
    if (at + 2 > hexlen || hexval(hex[at]) < 0 || hexval(hex[at + 1]) < 0) return -1;
    return hexval(hex[at]) * 16 + hexval(hex[at + 1]);
}

// A received TPDU's message, with the child's reception attributes.
QE *received_entry(connectorchild_t *cc, QE *parsed) {
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return nullptr;
    static const int kKeys[] = {ZRP_KEY_SOURCEADDR, ZRP_KEY_SOURCEADDRTON, ZRP_KEY_SOURCEADDRNPI,
                                ZRP_KEY_DESTADDR,   ZRP_KEY_DESTADDRTON,   ZRP_KEY_DESTADDRNPI,
                                ZRP_KEY_MESSAGE,    ZRP_KEY_CHARCODE,      ZRP_KEY_MSGCLASS,
                                ZRP_KEY_ORIGINAL_DCS, ZRP_KEY_DLR};
    for (int key : kKeys) {
        int len = 0;
        const char *v = qe_option_get2(parsed, key, &len);
        if (v != nullptr) qe_option_replace2(qe, key, v, len);
    }
    if (parsed->udh != nullptr) {
        udh_free(qe->udh);
        qe->udh = parsed->udh;
        parsed->udh = nullptr;
    }
    return qe;
}

// What became of one stored entry.
enum class Handed { taken, keep, drop };

Handed hand_over(connectorchild_t *cc, const char *hex, int hexlen) {
    static const char *const kFn = "gsm_poll";
    connector_t *c = cc->connector;
    const bool sca = (connector_getflags(c, 2) & CF2_GSMNOSCA_IN) == 0;
    const int fo = first_octet(hex, hexlen, sca);
    if (fo >= 0 && (fo & 0x03) == 2) {
        gsm_status_report_t report;
        if (!gsm_parse_status_report(hex, hexlen, sca, &report)) {
            CCLOG(cc, XLOG_ERROR, "%s: %s undecodable status report dropped\n", kFn, cc->nameno);
            return Handed::drop;
        }
        dlrinfo_t *info = dlrinfo_create();
        if (info == nullptr) return Handed::keep;
        info->status = gsm_report_status(report.status);
        vbuf_appendint(&info->err, report.status);
        vbuf_appendint(&info->keyword, report.reference);
        CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s status report %d for %d to %s\n", kFn, cc->nameno,
              report.status, report.reference, LogSafe(report.recipient.c_str()).c_str());
        // The receipt comes from the original recipient.
        // Takes info.
        const int rc = dlr_extract_and_send(cc, report.recipient.c_str(), "", info, nullptr);
        return rc < 0 ? Handed::keep : Handed::taken;
    }
    QE *parsed = gsm_unpack_tpdu2(cc->nameno, hex, hexlen, sca ? GSM_TPDU_SCA : 0);
    if (parsed == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s undecodable message dropped\n", kFn, cc->nameno);
        return Handed::drop;
    }
    QE *qe = received_entry(cc, parsed);
    qe_free0(parsed);
    if (qe == nullptr) return Handed::keep;
    // The connector's receive filters judge the message before the gate, as
    // on every other intake.  Their refusal is final, except a busy answer
    // (a plugin that did not answer in time), which the next poll asks again.
    const int prc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr);
    if (prc != 0) {
        qe_free0(qe);
        if (prc == INTAKE_RC_FULL) {
            CCLOG(cc, XLOG_WARNING, "%s: %s received message not taken by a plugin (%d), kept for the next poll\n",
                  kFn, cc->nameno, prc);
            return Handed::keep;
        }
        CCLOG(cc, XLOG_INFO, "%s: %s received message refused by a plugin with %d, deleted\n", kFn, cc->nameno,
              prc);
        return Handed::drop;
    }
    const int rc = connector_handle_received(cc, qe, nullptr);
    if (rc == 0) return Handed::taken;
    if (refused_for_good(rc)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s received message refused with %d, deleted\n", kFn, cc->nameno, rc);
        return Handed::drop;
    }
    CCLOG(cc, XLOG_WARNING, "%s: %s received message not taken (%d), kept for the next poll\n", kFn, cc->nameno, rc);
    return Handed::keep;
}

// The next non-empty line, as it is (a PDU in hex begins with a digit, so
// it cannot be read as a result line).
bool read_pdu_line(connectorchild_t *cc, const deadline_t *deadline, std::string *out) {
    std::vector<char> buf(GSM_LINE_MAX);
    for (;;) {
        BUFF *fb = fd_fb_get(cc->FD);
        if (fb == nullptr) return false;
        const int n = nread_linet(fb, buf.data(), GSM_LINE_MAX - 1, deadline);
        fd_fb_release(cc->FD, fb);
        if (n < 0) return false;
        if (n > 0) {
            out->assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
    }
}

// A status report the device did not store: handed over at once (a
// report that cannot be used is logged by the hand-over).
void report_now(connectorchild_t *cc, const std::string &pdu) {
    size_t n = pdu.size();
    while (n > 0 && (pdu[n - 1] == '\r' || pdu[n - 1] == ' ')) n--;
    hand_over(cc, pdu.data(), static_cast<int>(n));
}

}  // namespace

bool gsm_parse_status_report(const char *hex, int hexlen, bool sca, gsm_status_report_t *out) {
    if (hex == nullptr || hexlen < 0 || hexlen % 2 != 0 || out == nullptr) return false;
    int at = 0;
    auto octet = [&](int *v) {
        if (at + 2 > hexlen) return false;
        const int h = hexval(hex[at]), l = hexval(hex[at + 1]);
        if (h < 0 || l < 0) return false;
        *v = h * 16 + l;
        at += 2;
        return true;
    };
    int v = 0;
    if (sca) {
        if (!octet(&v) || at + 2 * v > hexlen) return false;
        at += 2 * v;
    }
    int fo = 0, mr = 0, digits = 0, type = 0;
    if (!octet(&fo) || (fo & 0x03) != 2 || !octet(&mr) || !octet(&digits) || !octet(&type)) return false;
    const int octets = (digits + 1) / 2;
    if (at + 2 * octets > hexlen) return false;
    std::string ra;
    for (int i = 0; i < octets; i++) {
        const char lo = hex[at + 2 * i + 1], hi = hex[at + 2 * i];
        if (hexval(lo) < 0 || hexval(hi) < 0) return false;
        ra.push_back(lo);
        if (static_cast<int>(ra.size()) < digits) ra.push_back(hi);
    }
    at += 2 * octets;
    // TP-SCTS and TP-DT, then TP-ST.
    if (at + 28 > hexlen) return false;
    at += 28;
    int st = 0;
    if (!octet(&st)) return false;
    for (char &ch : ra)
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
    out->reference = mr;
    out->recipient = ra;
    out->status = st;
    return true;
}

zrp_status_t gsm_report_status(int tp_st) {
    if (tp_st >= 0x00 && tp_st <= 0x1F) return ZRP_STATUS_DELIVERED;
    if (tp_st >= 0x20 && tp_st <= 0x3F) return ZRP_STATUS_INPROCESS;
    return ZRP_STATUS_FAILED;
}

extern "C" {

int gsm_should_be_ignored(const char *line) {
    if (line == nullptr) return 0;
    return strcmp(line, "CONNECTED") == 0 || strcmp(line, "RING") == 0 || starts(line, "+CMTI:") ||
           line[0] == '^';
}

int gsm_send_logged(connectorchild_t *cc, BUFF *fb, const char *text) {
    if (cc == nullptr || fb == nullptr || text == nullptr) return -1;
    if ((connector_logpdu(cc) & 0x1) != 0) pdulog(cc, std::string("Write: `") + LogSafe(text).c_str() + "'");
    send_line(fb, text);
    return 0;
}

int gsm_read_logged(connectorchild_t *cc, const deadline_t *deadline) {
    if (cc == nullptr || cc->FD == nullptr) return -1;
    const bool log = (connector_logpdu(cc) & 0x1) != 0;
    for (;;) {
        const int rc = mread_message(cc->FD, deadline);
        if (rc != 0) return rc;
        const std::string text = msgtxt_of(cc->FD);
        if (log) pdulog(cc, std::string("Read: `") + LogSafe(text.c_str()).c_str() + "' (status " +
                            std::to_string(message_of(cc->FD)) + ")");
        if (starts(text.c_str(), "+CDS:")) {
            // A status report the device passes on at once: its PDU line
            // follows, and neither is the awaited result.
            std::string pdu;
            if (!read_pdu_line(cc, deadline, &pdu)) return -1;
            if (log) pdulog(cc, std::string("Read: `") + LogSafe(pdu.c_str()).c_str() + "'");
            report_now(cc, pdu);
            continue;
        }
        if (!gsm_should_be_ignored(text.c_str())) return 0;
    }
}

int gsm_read_logged_line(connectorchild_t *cc, char *line, int size) {
    if (cc == nullptr || line == nullptr || size < 1) return -1;
    const bool log = (connector_logpdu(cc) & 0x1) != 0;
    int total = 0;
    for (;;) {
        BUFF *fb = fd_fb_get(cc->FD);
        if (fb == nullptr) return -1;
        deadline_t d;
        modem_deadline(kLineTenths, &d);
        const int n = nread_linet(fb, line, size - 1, &d);
        fd_fb_release(cc->FD, fb);
        if (n < 0) return -1;
        line[n] = '\0';
        // A line longer than the buffer: the rest of it is dropped.
        if (n == size - 1) {
            char rest[256];
            for (;;) {
                fb = fd_fb_get(cc->FD);
                if (fb == nullptr) break;
                const int r = nread_linet(fb, rest, sizeof rest - 1, &d);
                fd_fb_release(cc->FD, fb);
                if (r < static_cast<int>(sizeof rest) - 1) break;
            }
        }
        total += n + 1;
        if (starts(line, "+CDS:")) {
            char pdu[GSM_LINE_MAX];
            fb = fd_fb_get(cc->FD);
            if (fb == nullptr) return -1;
            const int m = nread_linet(fb, pdu, sizeof pdu - 1, &d);
            fd_fb_release(cc->FD, fb);
            if (m < 0) return -1;
            pdu[m] = '\0';
            report_now(cc, pdu);
            continue;
        }
        if (line[0] == '\0' || gsm_should_be_ignored(line)) continue;
        if (log) pdulog(cc, std::string("Read: `") + LogSafe(line).c_str() + "'");
        return total;
    }
}

int gsm_init(connectorthread_t *ct) {
    static const char *const kFn = "gsm_init";
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (!connected(cc)) {
        if (c->conntype == CONNECTOR_CONNTYPE_MODEM) {
            // A line that hung up is still ours: give it up before the
            // lock is asked for again.
            modem_disconnect(cc, 0);
            if (modem_open(cc) != 0) {
                std::string line;
                {
                    mutex_guard l(&cc->FD->lock);
                    line = cc->FD->line != nullptr ? cc->FD->line : "";
                }
                CCLOG(cc, XLOG_ERROR, "%s: %s Could not open tty %s\n", kFn, cc->nameno, line.c_str());
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
                return -1;
            }
        } else if (connector_connect_ct(ct) != 0) {
            // The connection layer has reported the failure with its code.
            CCLOG(cc, XLOG_ERROR, "%s: %s Could not connect\n", kFn, cc->nameno);
            return -1;
        }
        if (!ct_is_terminating(ct)) cc_setstate(cc, OQATHREADSTATE_BOUND);
    }
    bool ok = false;
    for (int tries = 0; tries < 4 && !ok; tries++) {
        command(cc, "ATE0", kInitTenths);
        if (message_of(cc->FD) == 0) {
            ok = true;
            break;
        }
        read_result(cc, kInitTenths);
        ok = message_of(cc->FD) == 0;
    }
    if (!ok) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 2);
        return -1;
    }
    const char *store = c->gsmstore != nullptr ? c->gsmstore : "";
    const char *cpms = strcmp(store, "ME") == 0   ? "AT+CPMS=\"ME\",\"ME\""
                       : strcmp(store, "SM") == 0 ? "AT+CPMS=\"SM\",\"SM\",\"SM\""
                                                  : nullptr;
    if (cpms != nullptr) {
        // The answer is not judged, but it is read up to its final line
        // (the "+CPMS:" information line comes first): a result left
        // unread would answer the next command in its place.
        int rc = command(cc, cpms, kInitTenths);
        for (int reads = 1; rc == 0 && !final_result(cc) && reads < 3; reads++) rc = read_result(cc, kInitTenths);
    }
    command(cc, "AT+CMGF=0", kInitTenths);
    if (message_of(cc->FD) != 0) read_result(cc, kInitTenths);
    if (message_of(cc->FD) != 0) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 3);
        return -1;
    }
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, 1, 0, nullptr);
    return 0;
}

int gsm_send(connectorthread_t *ct, qepdu_t *pdu) {
    static const char *const kFn = "gsm_send";
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr) return ZRP_RC_SEND_FAILED;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (pdu->qe == nullptr) {
        qepdu_free(pdu);
        return 0;
    }
    if (qe_option_getint(pdu->qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_DLR) {
        // A report goes to a handset as an ordinary message: its receipt
        // text is all the reader gets, so one without a text is not sent.
        if (vbuf_length(&pdu->msg) == 0 && udh_length(pdu->udh) <= 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s report %s has no receipt text to deliver, not sent\n", kFn, cc->nameno,
                  qe_id_s(pdu->qe));
            return INTAKE_RC_EMPTY;
        }
        if (connector_dlr_reversed(cc, pdu->qe)) turn_addresses(pdu);
    }
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return ZRP_RC_SEND_FAILED;
    const std::string tpdu = encode_part(pdu);
    if (tpdu.empty()) {
        fd_fb_release(cc->FD, fb);
        return ZRP_RC_SEND_FAILED;
    }
    const std::string hex = sca_field(c) + tpdu;
    char cmd[32];
    snprintf(cmd, sizeof cmd, "AT+CMGS=%d", static_cast<int>(tpdu.size() / 2));
    gsm_send_logged(cc, fb, cmd);
    // The prompt ends in no line end: the read runs into its limit.
    if (read_result(cc, kPromptTenths) == -2) {
        // The stream ended (the device went away): no modem took the part,
        // and nothing is written into the dead line.
        fd_fb_release(cc->FD, fb);
        CCLOG(cc, XLOG_WARNING, "%s: %s line lost before part %d of qe %s reached the modem\n", kFn, cc->nameno,
              pdu->seqno, qe_id_s(pdu->qe));
        if (pdu->seqno <= 1) t_line_lost = true;
        return ZRP_RC_SEND_FAILED;
    }
    if (message_of(cc->FD) == 4) {
        fd_fb_release(cc->FD, fb);
        return ZRP_RC_SEND_FAILED;
    }
    if ((connector_logpdu(cc) & 0x1) != 0)
        pdulog(cc, "Write: `" + hex + "' (destaddr `" + LogSafe(vbuf_tostring(&pdu->destaddr)).c_str() + "')");
    const std::string out = hex + '\x1a';
    fd_fb_release(cc->FD, fb);
    if (fd_write(cc->FD, out.data(), static_cast<int>(out.size())) != 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s bad response\n", kFn, cc->nameno);
        return ZRP_RC_SEND_FAILED;
    }
    if (read_result(cc, kReferenceTenths) != 0 || message_of(cc->FD) == 4) {
        CCLOG(cc, XLOG_ERROR, "%s: %s bad response\n", kFn, cc->nameno);
        return ZRP_RC_SEND_FAILED;
    }
    const std::string reference = msgtxt_of(cc->FD);
    if (starts(reference.c_str(), "+CMS ERROR: ")) {
        CCLOG(cc, XLOG_ERROR, "%s: %s modem error: `%s'\n", kFn, cc->nameno, LogSafe(reference.c_str()).c_str());
        return ZRP_RC_SEND_FAILED;
    }
    if (read_result(cc, kOkTenths) != 0 || message_of(cc->FD) == 4) return ZRP_RC_SEND_FAILED;
    read_result(cc, kTrailTenths);
    // The device's reference of the first part is what its status report
    // names.
    if (pdu->seqno <= 1 && starts(reference.c_str(), "+CMGS:")) {
        const int mr = atoi(reference.c_str() + 6);
        qe_option_replaceint(pdu->qe, ZRP_KEY_SMSCID, mr);
    }
    qepdu_free(pdu);
    return 0;
}

void gsm_poll(connectorthread_t *ct, void *) {
    static const char *const kFn = "gsm_poll";
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, cc->nameno);
    if (gsm_init(ct) != 0) return;
    BUFF *fb = fd_fb_get(cc->FD);
    const int wrc = gsm_send_logged(cc, fb, "AT+CMGL=4");
    fd_fb_release(cc->FD, fb);
    if (wrc != 0) return;
    struct Entry {
        int index;
        int stat;
        std::string pdu;
    };
    std::vector<Entry> kept;
    std::vector<char> line(GSM_LINE_MAX);
    for (;;) {
        if (gsm_read_logged_line(cc, line.data(), GSM_LINE_MAX) < 0) break;
        const char *l = line.data();
        if (starts(l, "OK")) break;
        if (starts(l, "ERROR") || starts(l, "+CMS ERROR")) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Could not poll for messages, failed\n", kFn, cc->nameno);
            break;
        }
        if (!starts(l, "+CMGL:")) continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", kFn, cc->nameno, LogSafe(l).c_str());
        const char *p = l + 7;
        const char *c1 = strchr(p, ',');
        const char *c2 = c1 != nullptr ? strchr(c1 + 1, ',') : nullptr;
        if (c2 == nullptr) continue;
        const int index = atoi(p), stat = atoi(c1 + 1);
        if (gsm_read_logged_line(cc, line.data(), GSM_LINE_MAX) < 0) continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s index=%d, stat=%d\n", kFn, cc->nameno, index, stat);
        if (kept.size() >= GSM_POLL_MAX) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Max messages per session exceeded, %d!\n", kFn, cc->nameno, GSM_POLL_MAX);
            continue;
        }
        kept.push_back({index, stat, line.data()});
    }
    for (const Entry &e : kept) {
        Handed h = Handed::drop;
        if (e.stat != 2 && e.stat != 3) h = hand_over(cc, e.pdu.data(), static_cast<int>(e.pdu.size()));
        if (h == Handed::keep) continue;
        char cmd[32];
        snprintf(cmd, sizeof cmd, "AT+CMGD=%d", e.index);
        command(cc, cmd, kDeleteTenths);
    }
}

int gsm_serve(connectorthread_t *ct) {
    static const char *const kFn = "gsm_serve";
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    profiling_t prof;
    memset(&prof, 0, sizeof prof);
    profiling_init(&prof);
    vbuf_t errtext;
    vbuf_init0(&errtext);
    for (;;) {
        int brk = 0, cont = 0;
        ct_update_for_outgoing(ct, &brk, &cont);
        if (brk != 0) break;
        if (cont != 0) continue;
        // A line that hung up (or a connection the peer closed) is lost
        // state as well: without a poll nothing else would notice it.
        if (cc_getstate(cc) != OQATHREADSTATE_BOUND || !connected(cc)) {
            if (gsm_init(ct) != 0) {
                CCLOG(cc, XLOG_ERROR, "%s: %s Could not init GSM modem\n", kFn, cc->nameno);
                ct_waitfornext(ct);
                continue;
            }
            // The poll looks at the state of this pass's snapshot.
            ct->state = OQATHREADSTATE_BOUND;
        }
        check_pollreceive(ct, 0, nullptr);
        QE *qe = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
        while (qe != nullptr) {
            ct_update_for_outgoing(ct, &brk, &cont);
            if (brk != 0) {
                connector_requeue(c, qe);
                break;
            }
            if (cont != 0) continue;
            // A line lost meanwhile is opened again before the message is
            // given to it; when it cannot be, the message waits in its
            // queue rather than failing for a line it never reached.
            if (!connected(cc) && gsm_init(ct) != 0) {
                CCLOG(cc, XLOG_WARNING, "%s: %s no line for qe %s, put back\n", kFn, cc->nameno, qe_id_s(qe));
                connector_requeue(c, qe);
                break;
            }
            throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
            profiling_start(&prof);
            int event = CONNECTOR_EVENT_SEND;
            vbuf_init(&errtext);
            t_line_lost = false;
            const int rc = connector_send(ct, qe, &event, &errtext);
            if (rc != 0 && t_line_lost) {
                // Not a refusal by the modem: the message waits in its queue
                // for the line, which the next pass opens again.
                CCLOG(cc, XLOG_WARNING, "%s: %s line lost, qe %s put back for its return\n", kFn, cc->nameno,
                      qe_id_s(qe));
                drop_line(cc);
                connector_requeue(c, qe);
                break;
            }
            if (profiling_enabled) {
                vbuf_t ptext;
                vbuf_init0(&ptext);
                vbuf_append(&ptext, "sending message ");
                vbuf_append(&ptext, qe_id_s(qe));
                vbuf_append(&ptext, " on ");
                vbuf_append(&ptext, cc->nameno);
                profiling_complete(&prof, &ptext);
                vbuf_freeptr(&ptext);
            }
            connector_after_send(ct, qe, 1, rc, vbuf_length(&errtext) > 0 ? vbuf_tostring(&errtext) : nullptr,
                                 rc == 0 ? AFTERSEND_ACKED : 0);
            if (rc != 0) break;
            if (c->msgdelay > 0) xpause(c->msgdelay);
            qe = ct_getqeorwait(ct, 0, nullptr);
        }
    }
    vbuf_freeptr(&errtext);
    profiling_release(&prof);
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM) modem_disconnect(cc, 0);
    return 0;
}

void gsm_func_setup(connector_t *c) {
    if (c == nullptr) return;
    c->func_send = gsm_send;
    c->func_pollreceive = gsm_poll;
}

void gsm_install(void) { connector_protocol_hooks()->gsm_serve = gsm_serve; }

}  // extern "C"
