// zavsink's SMPP codec and dialogue.
#include "tools/sink_smpp.h"

#include <stdio.h>
#include <string.h>

#include <uuid/uuid.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/log.h"
#include "base/ssl.h"

namespace {

// Status for a query, cancel or replace whose message id cannot be read.
constexpr uint32_t kInvalidMessageId = 0x0C;
// The message_state given in query responses when the querystate option is 0.
constexpr int kStateDelivered = 2;

// Big-endian, as SMPP sends its integers. The casts come before the shifts because a byte of 0x80
// or more, as in every response's command id, would overflow a signed int when shifted by 24.
uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

void put32(std::string *out, uint32_t v) {
    const char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    out->append(b, 4);
}

void put16(std::string *out, uint16_t v) {
    out->push_back((char)(v >> 8));
    out->push_back((char)v);
}

void put_cstring(std::string *out, const std::string &s) {
    out->append(s);
    out->push_back('\0');
}

// Writes tag, length and value. The length field has 16 bits, so a value must stay below 65536
// bytes or the receiver would lose its place in the body.
void put_tlv(std::string *out, uint16_t tag, const std::string &value) {
    put16(out, tag);
    put16(out, (uint16_t)value.size());
    out->append(value);
}

// Reads the body a field at a time without ever looking past its end.
struct BodyReader {
    const unsigned char *p;
    int len;
    int pos = 0;
    // Once false it stays false, and later reads give empty strings or zeros without moving `pos`.
    // A parser can therefore read a run of fields and test this once at the end.
    bool ok = true;

    std::string cstring() {
        if (!ok || pos >= len) {
            ok = false;
            return {};
        }
        // The search stops at the end of the body, so a string without its NUL counts as a failure
        // and not as a shorter string.
        const void *nul = memchr(p + pos, '\0', (size_t)(len - pos));
        if (nul == nullptr) {
            ok = false;
            return {};
        }
        int end = (int)(static_cast<const unsigned char *>(nul) - p);
        std::string s(reinterpret_cast<const char *>(p + pos), (size_t)(end - pos));
        pos = end + 1;
        return s;
    }
    int octet() {
        if (!ok || pos >= len) {
            ok = false;
            return 0;
        }
        return p[pos++];
    }
    void skip_octets(int n) {
        for (int i = 0; i < n; i++) octet();
    }
};

// The addresses of a report and of an address-swapped reply.
void put_swapped(std::string *body, const std::string &service_type, const sink_smpp_message_t &m,
                 int esm_class) {
    put_cstring(body, service_type);
    body->push_back(0); // source TON
    body->push_back(0); // source NPI
    // The message's destination becomes the source here, and its source the destination below: a
    // message from 100 to 200 produces one from 200 to 100.
    put_cstring(body, m.destination);
    body->push_back(0); // destination TON
    body->push_back(0); // destination NPI
    put_cstring(body, m.source);
    body->push_back((char)esm_class);
    body->push_back(0); // registered_delivery
    body->push_back(0); // data_coding
}

// The status is 0 here; the dialogue builds its one error response with sink_smpp_append_pdu
// directly.
std::string pdu(uint32_t command_id, uint32_t seq, const std::string &body) {
    std::string out;
    sink_smpp_append_pdu(&out, command_id, 0, seq, body);
    return out;
}

void push_pdu(sink_t *s, msgtype_t type, uint32_t command_id, uint32_t seq, const std::string &body) {
    std::string out = pdu(command_id, seq, body);
    sink_writer_push(s, type, out.data(), (int)out.size());
}

}  // namespace

int sink_smpp_parse_header(const unsigned char *p, sink_smpp_header_t *h) {
    uint32_t len = get32(p);
    // The lower bound keeps the subtraction below from wrapping round. The upper one lets the
    // dialogue read any accepted body into a buffer of SINK_SMPP_MAXLEN bytes.
    if (len < SINK_SMPP_HEADERLEN || len > SINK_SMPP_MAXLEN) return -1;
    h->datalen = len - SINK_SMPP_HEADERLEN;
    h->command_id = get32(p + 4);
    h->command_status = get32(p + 8);
    h->trn = get32(p + 12);
    return 0;
}

// Reads the fields in wire order, so no step can be moved. Those up to registered_delivery must be
// present or the result is -1; a body that ends after them still gives 0, and the text is then not
// set from it.
int sink_smpp_parse_message(uint32_t command_id, const unsigned char *body, int len,
                            sink_smpp_message_t *m) {
    if (command_id != SINK_SMPP_SUBMIT_SM && command_id != SINK_SMPP_DELIVER_SM &&
        command_id != SINK_SMPP_DATA_SM)
        return -1;
    BodyReader r{body, len};
    m->service_type = r.cstring();
    r.skip_octets(2); // source TON, NPI
    m->source = r.cstring();
    r.skip_octets(2); // destination TON, NPI
    m->destination = r.cstring();
    m->esm_class = r.octet();
    // data_sm has none of these three fields, nor the replace flag, default message id and short
    // message further down; its data_coding follows registered_delivery directly.
    if (command_id != SINK_SMPP_DATA_SM) {
        r.skip_octets(2); // protocol_id, priority_flag
        r.cstring();      // schedule_delivery_time
        r.cstring();      // validity_period
    }
    m->registered_delivery = r.octet();
    if (!r.ok) return -1;
    if (command_id != SINK_SMPP_DATA_SM) {
        r.octet(); // replace_if_present
        m->data_coding = r.octet();
        r.octet(); // sm_default_msg_id
        const int n = r.octet();
        if (r.ok && r.pos + n <= len) {
            m->text.assign(reinterpret_cast<const char *>(body + r.pos), (size_t)n);
            r.pos += n;
        }
    } else {
        m->data_coding = r.octet();
    }
    // The optional parameters, for a message_payload.
    while (r.ok && r.pos + 4 <= len) {
        const int tag = body[r.pos] << 8 | body[r.pos + 1];
        const int n = body[r.pos + 2] << 8 | body[r.pos + 3];
        // A parameter that claims more bytes than are left ends the scan; what was found before it
        // is kept.
        if (r.pos + 4 + n > len) break;
        if (tag == SINK_SMPP_TAG_MESSAGE_PAYLOAD)
            m->text.assign(reinterpret_cast<const char *>(body + r.pos + 4), (size_t)n);
        // Steps over the 4 bytes of tag and length plus the value: one with a 10-byte value at
        // offset 30 puts the next at 44. A message_payload replaces text taken from the short
        // message.
        r.pos += 4 + n;
    }
    return 0;
}

// Only cancel_sm has a service type in front of the id. `*id` is written on success alone, and an
// empty but terminated id is accepted.
int sink_smpp_parse_request_id(uint32_t command_id, const unsigned char *body, int len, std::string *id) {
    if (command_id != SINK_SMPP_QUERY_SM && command_id != SINK_SMPP_REPLACE_SM && command_id != SINK_SMPP_CANCEL_SM)
        return -1;
    BodyReader r{body, len};
    if (command_id == SINK_SMPP_CANCEL_SM) r.cstring(); // service_type
    std::string s = r.cstring();
    if (!r.ok) return -1;
    *id = std::move(s);
    return 0;
}

std::string sink_smpp_query_resp(const std::string &id, int message_state) {
    std::string body;
    put_cstring(&body, id);
    put_cstring(&body, ""); // final_date
    body.push_back((char)message_state);
    body.push_back(0); // error_code
    return body;
}

std::string sink_smpp_record_line(const char *id, const sink_smpp_message_t &m) {
    return sink_record_line(id, m.source, m.destination, m.data_coding, m.esm_class, m.text);
}

void sink_smpp_append_pdu(std::string *out, uint32_t command_id, uint32_t status, uint32_t seq,
                          const std::string &body) {
    // The length field counts the header too: an empty body gives 16, a body of 9 bytes gives 25.
    put32(out, (uint32_t)(SINK_SMPP_HEADERLEN + body.size()));
    put32(out, command_id);
    put32(out, status);
    put32(out, seq);
    out->append(body);
}

// One time serves as both submit and done date, to the minute, and the text field stays empty.
std::string sink_smpp_receipt(const char *id, const struct tm *tm) {
    char date[64];
    snprintf(date, sizeof date, "%02d%02d%02d%02d%02d", tm->tm_year % 100, tm->tm_mon + 1,
             tm->tm_mday, tm->tm_hour, tm->tm_min);
    std::string r = "id:";
    r += id;
    r += " sub:001 dlvrd:001 submit date:";
    r += date;
    r += " done date:";
    r += date;
    r += " stat:DELIVRD err:000 text:";
    return r;
}

std::string sink_smpp_report(const sink_smpp_message_t &m, uint32_t seq, const std::string &receipt,
                             uint64_t r1, uint64_t r2, uint64_t r3) {
    std::string body;
    put_swapped(&body, m.service_type, m, 0x1C);
    put_tlv(&body, SINK_SMPP_TAG_MESSAGE_PAYLOAD, receipt);
    // The service type "hlr" adds two made-up numbers to the report. The remainders bound them: r1
    // = 1234 gives 100 + 334 = 434 and r2 = 5 gives 6, so the first text is "43406"; r3 = 42 gives
    // "00042".
    if (m.service_type == "hlr") {
        char text[32];
        snprintf(text, sizeof text, "%03d%02d", (int)(100 + r1 % 900), (int)(1 + r2 % 999));
        put_tlv(&body, SINK_SMPP_TAG_HLR_NETWORK, text);
        snprintf(text, sizeof text, "%05d", (int)(r3 % 100000));
        put_tlv(&body, SINK_SMPP_TAG_HLR_SUBSCRIBER, text);
    }
    return pdu(SINK_SMPP_DATA_SM, seq, body);
}

std::string sink_smpp_satreply(const sink_smpp_message_t &m, uint32_t seq) {
    std::string body;
    put_swapped(&body, "", m, 0);
    put_tlv(&body, SINK_SMPP_TAG_MESSAGE_PAYLOAD, "SAT reply");
    return pdu(SINK_SMPP_DATA_SM, seq, body);
}

// The result is the thread number from 1 followed by the 32 hex digits of a fresh UUID, 33
// characters for thread 0. A smaller `size` would cut digits off the end, and with them
// uniqueness.
void sink_smpp_make_id(int threadno, char *out, int size) {
    uuid_t u;
    uuid_generate(u);
    char digits[2 * sizeof u + 1];
    hex_encode2(digits, u, (int)sizeof u);
    snprintf(out, (size_t)size, "%d%s", threadno + 1, digits);
}

namespace {

// Reports sent on one connection and not yet answered with 0 (--dlrresend):
// whatever is left when the connection ends waits for the next one.
struct Unanswered {
    sink_t *s;
    // When off, the dialogue adds nothing to the map, so nothing is resent or kept.
    bool on;
    std::map<uint32_t, std::pair<std::string, std::string>> by_seq;  // id, PDU
    // Runs on every way out of the dialogue, so its many returns need no clean-up of their own.
    // `s` must still be alive then, and the map's order hands the reports over by sequence number.
    ~Unanswered() {
        for (auto &[seq, r] : by_seq) sink_resend_keep(s, r.first, r.second);
    }
};

void set_seq(std::string *pdu, uint32_t seq) {
    // The sequence number is the last header field, bytes 12 to 15, high byte first: 258 is stored
    // as 00 00 01 02. The string must already hold a whole header.
    for (int i = 0; i < 4; i++) (*pdu)[12 + i] = (char)(seq >> (24 - 8 * i));
}

}  // namespace

// Handles one PDU per turn on the connection's own thread: responses settle reports sent earlier,
// requests get an answer in the queue. Returning ends the connection, while `continue` waits for
// the next PDU, so each branch must leave the stream at a frame boundary.
int sink_smpp_dialog(sink_t *s) {
    // Connections are numbered for the --record lines of reports and their
    // answers (sequence numbers are per connection).
    static std::atomic<unsigned long> connections{0};
    const unsigned long conn = ++connections;
    const sink_options_t *o = sink_server_options(s->server);
    std::vector<unsigned char> body(SINK_SMPP_MAXLEN);
    bool bound = false;
    // One counter serves both kinds, so an answer's sequence number points to a single PDU on this
    // connection. The first one sent has number 1.
    uint32_t seq = 0; // reports and address-swapped replies
    Unanswered unanswered{s, o->dlrresend != 0, {}};
    // The one path for reports, whether new, refused or left over from another connection. Each
    // passage takes a new sequence number, and the record line is written before the report is
    // queued, so whoever receives it can already find the line.
    auto send_report = [&](const std::string &id, std::string pdu) {
        set_seq(&pdu, ++seq);
        if (o->record[0] != '\0')
            sink_record(s, "report " + id + " " + std::to_string(conn) + ":" + std::to_string(seq) + "\n");
        // Stored under the number just assigned, which the answer will carry. With several copies
        // per report all share that number, so the first answer settles it and later ones find no
        // entry.
        if (unanswered.on) unanswered.by_seq[seq] = {id, pdu};
        sink_count_report(s);
        sink_writer_push(s, MSG_DLR, pdu.data(), (int)pdu.size());
    };
    for (;;) {
        if (sink_exiting(s)) return 0;
        // An idle session stays open until the program stops.
        int w = sink_wait_input(s, 50);
        if (w == 2) return 0;
        if (w == 0) continue;
        unsigned char hdr[SINK_SMPP_HEADERLEN];
        deadline_t d;
        deadline_init(50, &d);
        int rc = xbreadt(s->fb, hdr, SINK_SMPP_HEADERLEN, &d);
        // A time-out, even with part of a header, keeps an idle session open.
        if (rc == -1 || (rc >= 0 && rc < SINK_SMPP_HEADERLEN)) continue;
        if (rc != SINK_SMPP_HEADERLEN) return 0;
        // Tested before the header is parsed, which would take the word for a length of
        // 0x65786974. The peer has to send a full header's worth of bytes for it to be seen, and
        // from any but a loopback peer it is treated as a normal header.
        if (memcmp(hdr, "exit", 4) == 0 && sink_request_exit(s)) return 0;
        sink_smpp_header_t h;
        if (sink_smpp_parse_header(hdr, &h) != 0) return 0;
        // The body is read whatever the command is, since the next header starts right behind it.
        if (sink_read_exact(s, body.data(), (int)h.datalen, 50) != 0) return 0;
        if (h.command_id & SINK_SMPP_RESPONSE) {
            // Reports and address-swapped replies go out as data_sm, so other responses are
            // dropped unread.
            if (h.command_id == (SINK_SMPP_DATA_SM | SINK_SMPP_RESPONSE)) {
                if (o->record[0] != '\0')
                    sink_record(s, "ack " + std::to_string(conn) + ":" + std::to_string(h.trn) + " " +
                                       std::to_string(h.command_status) + "\n");
                if (h.command_status == 0) sink_count_acked(s);
                // Only send_report fills the map, so the answer to an address-swapped reply finds
                // nothing here.
                auto it = unanswered.by_seq.find(h.trn);
                if (it != unanswered.by_seq.end()) {
                    auto report = std::move(it->second);
                    unanswered.by_seq.erase(it);
                    // A refused report goes out again under a new number: if 7 is refused and 11
                    // was the last one used, it returns as 12. There is no limit on the attempts.
                    if (h.command_status != 0) send_report(report.first, std::move(report.second));
                }
            }
            continue;
        }
        // Counted after responses have been sorted out, so that only PDUs that call for an answer
        // are included.
        s->requests.fetch_add(1);
        const uint32_t resp = h.command_id | SINK_SMPP_RESPONSE;
        if (h.command_id == SINK_SMPP_UNBIND) {
            push_pdu(s, MSG_NORMAL, resp, h.trn, "");
            return 0;
        }
        const bool is_bind = h.command_id == SINK_SMPP_BIND_RECEIVER ||
                             h.command_id == SINK_SMPP_BIND_TRANSMITTER ||
                             h.command_id == SINK_SMPP_BIND_TRANSCEIVER;
        const bool is_message = h.command_id == SINK_SMPP_SUBMIT_SM ||
                                h.command_id == SINK_SMPP_DELIVER_SM ||
                                h.command_id == SINK_SMPP_DATA_SM;
        if (!bound && is_bind) {
            sink_now(&s->start);
            // Sent as MSG_NODELAY because a delayed or dropped bind response would keep the peer
            // from starting its session.
            push_pdu(s, MSG_NODELAY, resp, h.trn, "");
            bound = true;
            if (unanswered.on)
                for (auto &[id, pdu] : sink_resend_take(s)) send_report(id, std::move(pdu));
            continue;
        }
        // Reports kept from a connection that ended after this one bound.
        if (bound && unanswered.on && sink_resend_pending(s))
            for (auto &[id, pdu] : sink_resend_take(s)) send_report(id, std::move(pdu));
        if (bound && (h.command_id == SINK_SMPP_QUERY_SM || h.command_id == SINK_SMPP_CANCEL_SM ||
                      h.command_id == SINK_SMPP_REPLACE_SM)) {
            std::string id;
            // No id is looked up anywhere: one that can be read is accepted, whether or not this
            // server gave it out.
            if (sink_smpp_parse_request_id(h.command_id, body.data(), (int)h.datalen, &id) != 0) {
                std::string out;
                sink_smpp_append_pdu(&out, resp, kInvalidMessageId, h.trn, "");
                sink_writer_push(s, MSG_NORMAL, out.data(), (int)out.size());
                continue;
            }
            const bool query = h.command_id == SINK_SMPP_QUERY_SM;
            if (o->record[0] != '\0') {
                const char *what = query ? "query " : h.command_id == SINK_SMPP_CANCEL_SM ? "cancel " : "replace ";
                sink_record(s, what + id + "\n");
            }
            const int state = o->querystate > 0 ? o->querystate : kStateDelivered;
            // Only a query response has a body; cancel and replace are answered by the header
            // alone.
            push_pdu(s, MSG_NORMAL, resp, h.trn, query ? sink_smpp_query_resp(id, state) : "");
            continue;
        }
        // Takes whatever is left: messages before a bind, a second bind, enquire_link and unknown
        // commands. They get status 0 and an empty body, and such a message is neither recorded
        // nor counted as taken.
        if (!bound || !is_message) {
            push_pdu(s, MSG_NORMAL, resp, h.trn, "");
            continue;
        }
        sink_now(&s->stop);
        // Called only to advance the message counter; the id given to the peer comes from
        // sink_smpp_make_id.
        sink_getid(s);
        char id[64];
        sink_smpp_make_id(s->threadno, id, sizeof id);
        sink_smpp_message_t m;
        // Parsing is left out when no option needs the fields. A message that cannot be parsed is
        // still answered with an id and counted, but gets no record line, report or swapped reply.
        const bool parsed = (o->dlr || o->satreply || o->record[0] != '\0') &&
                            sink_smpp_parse_message(h.command_id, body.data(), (int)h.datalen, &m) == 0;
        // Recorded before it is answered: whoever has the answer finds the line.
        if (parsed) sink_record(s, sink_smpp_record_line(id, m));
        // The extra byte is the NUL that ends the id on the wire.
        push_pdu(s, MSG_NORMAL, resp, h.trn, std::string(id, strlen(id) + 1));
        sink_count_taken(s);
        if (!parsed) continue;
        if (o->dlr && m.registered_delivery != 0) {
            struct tm tm;
            sink_localtime(time(nullptr), &tm);
            // Only an "hlr" report carries the random subscriber numbers:
            // each draw costs a system call, and a busy centre sends
            // tens of thousands of reports a second.
            uint64_t r[3] = {};
            if (m.service_type == "hlr")
                for (uint64_t &v : r) v = ssl_random();
            // The 0 only fills the place of the sequence number, which send_report overwrites.
            send_report(id, sink_smpp_report(m, 0, sink_smpp_receipt(id, &tm), r[0], r[1], r[2]));
        }
        if (o->satreply) {
            // Numbered from the shared counter but not stored in the map, so a refused swapped
            // reply is not sent again.
            std::string pdu = sink_smpp_satreply(m, ++seq);
            sink_writer_push(s, MSG_SATREPLY, pdu.data(), (int)pdu.size());
        }
    }
}
