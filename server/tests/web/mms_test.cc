// The MMS record and the binary MMS encapsulation: PDUs written out by hand
// octet by octet decoded field by field for every message type; the
// decoder's rules (order of fields, types that may carry a field, message
// class auto, From tokens, relative and absolute times, content type
// parameters); every cut of a PDU and every length that claims more than
// is there refused from exactly sized buffers; the writers of single
// fields, parts and content types; queue entries encoded and decoded
// again; the record rebuilt from a stored entry; addresses and the PDU-log
// form.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connector.h"
#include "support/engine_env.h"
#include "support/fakeclock.h"
#include "web/mms.h"
#include "web/mms_support.h"
#include "web/wap.h"

using namespace std::string_literals;

namespace {

// Registered during static initialization, before gtest runs a test, because the expected PDUs
// carry the frozen time: a Date of kNow is 69 3F F8 40. With a running clock the default dates and
// the relative times below would differ on each run.
const auto *const kEnv = zavtest::add_file_environment(new mmstest::Environment);
// Connectors need the list backends.
const auto *const kEngineEnv = zavtest::add_engine_environment();

using mmstest::kNow;
using mmstest::Mms;
using mmstest::Qe;

// The id matters to the encoder: an entry without a stored Transaction-ID field has its id written
// there, so "4711" shows up as 98 34 37 31 31 00. Tests that look at a generated transaction or
// message id therefore choose their own id.
Qe new_qe(const char *id = "4711") {
    Qe q(qe_create());
    qe_option_add(q.get(), ZRP_KEY_ID, id);
    return q;
}

// Takes int, not char, so that octets from 0x80 up can stand in a braced list without a narrowing
// error; the cast keeps the low eight bits. NUL octets are stored like others, which a plain C
// string literal could not carry to the end.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int c : list) s.push_back(static_cast<char>(c));
    return s;
}

// Copies by length, so embedded NULs survive. A null buffer and an empty one give the same result;
// a test that cares about the difference has to look at the pointer itself, as the round trip does
// for messages without a body.
std::string vstr(const vbuf_t *v) { return v != nullptr ? std::string(v->ptr, v->len) : std::string(); }

// The loop variable is unsigned char on purpose: as a signed char an octet such as 0x8C would be
// negative and the shift would index before the digit table. 0x8C gives "8C", and octets are
// separated by one space with none at either end.
std::string hex(const std::string &s) {
    static const char *d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Decoded from a heap copy of exactly the PDU's size, so that any read
// past its end is caught.
struct Decoded {
    // Null when the PDU was refused. The tests declare the queue entry before this object, so the
    // record is destroyed first and the entry after it.
    Mms mms;
    // Starts at a value that none of the tests expects, so a decoder that returned without setting
    // a status would be noticed.
    int status = -1;
    std::string text;
};

// The copy is freed on return, so whatever the tests later read from the record or the entry must
// not point into the PDU; a borrowed pointer would show up as a use after free. An empty PDU still
// gets a one-octet allocation but is passed with size 0.
Decoded decode(QE *qe, const std::string &pdu) {
    std::unique_ptr<char[]> exact(new char[pdu.size() > 0 ? pdu.size() : 1]);
    memcpy(exact.get(), pdu.data(), pdu.size());
    vbuf_t t;
    vbuf_init0(&t);
    Decoded d;
    d.mms.reset(mms_decode(qe, exact.get(), static_cast<int>(pdu.size()), &d.status, &t));
    d.text = vstr(&t);
    vbuf_freeptr(&t);
    return d;
}

// For the address lists of a record (to, cc, bcc), whose elements are NUL-terminated strings. The
// cast is unchecked, so it must not be used on a body's parts, which hold mimepart_t, and a null
// element would be undefined behaviour in the string constructor.
std::vector<std::string> list(const pbuf_t *p) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(p); i++) out.emplace_back(static_cast<const char *>(pbuf_getat(p, i)));
    return out;
}

// An option that is not there reads as "(unset)", while one that is there but empty reads as "".
// The length comes from the option and not from a NUL, since a stored message body is binary.
std::string opt(QE *qe, int key) {
    int len = 0;
    const char *s = qe_option_get2(qe, key, &len);
    return s != nullptr ? std::string(s, static_cast<size_t>(len)) : "(unset)";
}

// Gives the raw header fields in the order they stand in the entry, so the expectations check
// order as well as content. An option marked as deleted can still sit in the array and has to be
// skipped here.
std::vector<std::string> headers(QE *qe) {
    std::vector<std::string> out;
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        if (o->key == ZRP_KEY_HEADER && !zrp_option_isdeleted(o)) out.push_back(hex(vstr(&o->vbuf)));
    }
    return out;
}

// Lets EXPECT_EQ compare contents and not pointers, and makes a null printable; building a
// std::string from a null pointer would be undefined.
std::string s0(const char *s) { return s != nullptr ? s : "(null)"; }

// ---- PDUs written out by hand --------------------------------------------

// An m-send-req carrying every field its type may carry; the body is two
// parts: a SMIL text and a text/plain with charset.
std::string send_req() {
    // Each part is preceded by two uintvar lengths, header then data. Both fit in seven bits here
    // and take one octet each: 25 and 7 for the SMIL part, 10 and 2 for the text. The leading 2 is
    // the number of parts.
    std::string smil = "<smil/>";
    std::string body;
    body += bytes({0x02});
    // part 1: type as text (17 octets) + Content-Location "s.smil" (8) = 25
    body += bytes({25, static_cast<int>(smil.size())});
    body += "application/smil"s + '\0' + "\x8E"s + "s.smil" + '\0';
    body += smil;
    // part 2: general form: length 3, text/plain, charset UTF-8 (106 as
    // short integer) = 4 octets; Content-ID "<t>" = 6 octets
    body += bytes({10, 2, 0x03, 0x83, 0x81, 0xEA, 0xC0, '"', '<', 't', '>', 0});
    body += "Hi";
    // Length octets count what follows them and must be adjusted with the text. From is 0x0F = 1
    // token + 13 characters + NUL; the UTF-8 To is 0x0A = charset + 8 + NUL; Subject is 9 = 3 for
    // the charset 03E8 + 5 + NUL; Content-Type is 0x0E = 1 + 5 + 8. Content-Type has to stay last,
    // because what follows it is taken as the body, and the test of cuts relies on its length of
    // 16 octets with code and length.
    std::string pdu = bytes({0x8C, 0x80,                                     // m-send-req
                             0x98, 'T', 'X', '1', 0,                         // Transaction-ID
                             0x8D, 0x92,                                     // version 1.2
                             0x85, 0x04, 0x69, 0x3F, 0xF8, 0x40,             // Date 1765800000
                             0x89, 0x0F, 0x80, '4', '9', '1', '/', 'T', 'Y', 'P', 'E', '=', 'P', 'L', 'M', 'N', 0,  // From
                             0x97, '4', '9', '2', 0,                         // To, plain text
                             0x97, 0x0A, 0xEA, 'b', '@', 'e', 'x', '.', 'o', 'r', 'g', 0,  // To, UTF-8
                             0x82, 0x03, 0x7F, 0x84, 0x00,                   // Cc: quote, latin-1, empty
                             0x81, 'x', '@', 'y', 0,                         // Bcc
                             0x96, 0x09, 0x02, 0x03, 0xE8, 'H', 'a', 'l', 'l', 'o', 0,  // Subject, MIBenum 1000
                             0x8A, 0x81,                                     // class advertisement
                             0x8F, 0x82,                                     // priority high
                             0x86, 0x80,                                     // delivery report yes
                             0x90, 0x80,                                     // read reply yes
                             0x94, 0x80,                                     // sender visibility hide
                             0x88, 0x04, 0x81, 0x02, 0x0E, 0x10,             // Expiry relative 3600
                             0x87, 0x06, 0x80, 0x04, 0x69, 0x40, 0x06, 0x50, // Delivery-Time absolute now+3600
                             0x84, 0x0E, 0xB3,                               // Content-Type related
                             0x8A, '<', 's', '>', 0,                         //   start "<s>"
                             0x89, 'a', 'p', 'p', '/', 's', 'm', 0});        //   type "app/sm"
    return pdu + body;
}

// Checks both places a field can end up: the record, and the options of the queue entry.
// Addresses, for example, are read from the record, the subject from the entry, and the priority
// from both.
TEST(MmsDecode, SendReqReadFieldByField) {
    Qe qe = new_qe();
    std::string pdu = send_req();
    Decoded d = decode(qe.get(), pdu);
    ASSERT_NE(d.mms, nullptr) << d.text;
    EXPECT_EQ(d.status, 128);
    mms_t *m = d.mms.get();
    EXPECT_EQ(m->messagetype, 128);
    EXPECT_EQ(s0(m->transactionid), "TX1");
    EXPECT_EQ(m->mmsversion, 0x92);
    EXPECT_EQ(m->date, kNow);
    EXPECT_EQ(s0(m->from), "491/TYPE=PLMN");
    EXPECT_EQ(list(m->to), (std::vector<std::string>{"492", "b@ex.org"}));
    // The value is a quote octet, a charset and an empty text. It yields one empty address and not
    // an empty list, and neither the quote nor the charset leaks into the text.
    EXPECT_EQ(list(m->cc), (std::vector<std::string>{""}));
    EXPECT_EQ(list(m->bcc), (std::vector<std::string>{"x@y"}));
    EXPECT_EQ(m->messageclass, 129);
    EXPECT_EQ(m->priority, 130);
    EXPECT_EQ(m->dlr, 1);
    EXPECT_EQ(m->readreply, 1);
    EXPECT_EQ(m->sendervisibility, 128);
    EXPECT_EQ(s0(m->body->content_type), "application/vnd.wap.multipart.related");
    EXPECT_EQ(s0(m->body->related_start), "<s>");
    EXPECT_EQ(s0(m->body->related_type), "app/sm");
    EXPECT_EQ(opt(qe.get(), ZRP_KEY_MSGTYPE), "7");
    EXPECT_EQ(opt(qe.get(), ZRP_KEY_MSGSUBTYPE), "128");
    EXPECT_EQ(opt(qe.get(), ZRP_KEY_SUBJECT), "Hallo");
    // The two sides number priorities differently: the octet 130 stays in the record as it is, and
    // the entry gets the engine's constant.
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_PRIORITY, -1), ZRP_PRIORITY_HIGH);
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_DLR, -1), 1);
    // A relative expiry stays a span in seconds, while the delivery time is stored as a point in
    // time: 69 40 06 50 is 1765803600, one hour after kNow.
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), 3600);
    EXPECT_EQ(qe_option_gettime(qe.get(), ZRP_KEY_DELTIME, -1), kNow + 3600);
    EXPECT_EQ(qe_option_gettime(qe.get(), ZRP_KEY_SENDERTS, -1), kNow);
    // Raw fields in PDU order, then the class and read reply set by the
    // setters.
    EXPECT_EQ(headers(qe.get()), (std::vector<std::string>{
                                     "98 54 58 31 00", "8A 81", "94 80", "87 06 80 04 69 40 06 50",
                                     "84 0E B3 8A 3C 73 3E 00 89 61 70 70 2F 73 6D 00", "90 80"}));
    // The body is every octet after the Content-Type field.
    const size_t body_at = pdu.find("\x02\x19");
    ASSERT_NE(body_at, std::string::npos);
    // Searching for 02 19 finds the part count 2 followed by the first header length 25, the start
    // of the body. The record and the entry must both hold the same octets from there to the end.
    EXPECT_EQ(vstr(m->body->body), pdu.substr(body_at));
    EXPECT_EQ(opt(qe.get(), ZRP_KEY_MESSAGE), pdu.substr(body_at));

    // Decoding leaves the body as raw octets; splitting it into parts is this separate step, which
    // returns 0 on success and fills parts.
    ASSERT_EQ(mms_parse_binarybody(m), 0);
    ASSERT_EQ(pbuf_size(m->body->parts), 2);
    auto *p1 = static_cast<mimepart_t *>(pbuf_getat(m->body->parts, 0));
    auto *p2 = static_cast<mimepart_t *>(pbuf_getat(m->body->parts, 1));
    EXPECT_EQ(s0(p1->content_type), "application/smil");
    EXPECT_EQ(s0(p1->name), "s.smil");
    EXPECT_EQ(vstr(p1->body), "<smil/>");
    EXPECT_EQ(s0(p2->content_type), "text/plain");
    // The charset is not the MIBenum from the PDU: 0xEA is the short integer 106, and the part
    // reports it as 32.
    EXPECT_EQ(p2->charset, 32);
    // With no Content-Location the Content-ID serves as the name, angle brackets included; the
    // leading quote octet is removed. The first part took its name from its Content-Location.
    EXPECT_EQ(s0(p2->name), "<t>");
    EXPECT_EQ(vstr(p2->body), "Hi");
    // Parsing the same body again must leave two parts and not append them a second time.
    ASSERT_EQ(mms_parse_binarybody(m), 0);
    EXPECT_EQ(pbuf_size(m->body->parts), 2);
}

// The other message types, each with the fields of its kind.
TEST(MmsDecode, OtherTypesReadFieldByField) {
    {  // m-send-conf
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), bytes({0x8C, 0x81, 0x98, 'T', 0, 0x8D, 0x90, 0x92, 0x80, 0x93, 'O', 'k', 0,
                                            0x8B, 'm', 'i', 'd', 0}));
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(d.mms->respstatus, 128);
        EXPECT_EQ(s0(d.mms->resptext), "Ok");
        EXPECT_EQ(s0(d.mms->messageid), "mid");
        EXPECT_EQ(headers(qe.get()), (std::vector<std::string>{"98 54 00", "93 4F 6B 00"}));
        EXPECT_EQ(opt(qe.get(), ZRP_KEY_SENDERTS), "(unset)");
        // -1 is what mms_create sets. The m-retrieve-conf below also carries no report field but
        // ends at 0, so the value for an absent field depends on the message type.
        EXPECT_EQ(d.mms->dlr, -1);
    }
    {  // m-notification-ind
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), bytes({0x8C, 0x82, 0x98, 'N', 0, 0x8D, 0x90, 0x89, 0x01, 0x81, 0x8A, 0x80,
                                            0x8E, 0x02, 0x75, 0x30, 0x88, 0x03, 0x81, 0x01, 0x3C, 0x96, 'S', 0,
                                            0x83, 'h', 't', 't', 'p', ':', '/', '/', 'm', '/', 'x', 0}));
        ASSERT_NE(d.mms, nullptr) << d.text;
        // The From field holds the insert-address token 0x81, which means the sender is to be
        // filled in by someone else, so no address is recorded.
        EXPECT_EQ(d.mms->from, nullptr);
        EXPECT_EQ(d.mms->messageclass, 128);
        EXPECT_EQ(d.mms->messagesize, 30000);
        EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), 60);
        EXPECT_EQ(opt(qe.get(), ZRP_KEY_SUBJECT), "S");
        EXPECT_EQ(s0(d.mms->contentlocation), "http://m/x");
        EXPECT_EQ(opt(qe.get(), ZRP_KEY_MESSAGE), "(unset)");
        EXPECT_EQ(headers(qe.get()), (std::vector<std::string>{"98 4E 00", "8A 80", "8E 02 75 30",
                                                               "83 68 74 74 70 3A 2F 2F 6D 2F 78 00"}));
    }
    {  // m-notifyresp-ind
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), bytes({0x8C, 0x83, 0x98, 'N', 0, 0x8D, 0x90, 0x95, 0x81, 0x91, 0x80}));
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(d.mms->status, 0x81);
        EXPECT_EQ(d.mms->reportallowed, 1);
        EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_STATUS, -1), ZRP_STATUS_DELIVERED);
    }
    {  // m-retrieve-conf without Transaction-ID
        Qe qe = new_qe();
        // An m-retrieve-conf may come without a Transaction-ID, unlike types 128 and 129, which
        // are refused without one. The body is the single octet 00 after 84 A3, so the expectation
        // has to be built with an explicit length.
        Decoded d = decode(qe.get(), bytes({0x8C, 0x84, 0x8D, 0x90, 0x8B, 'm', 0, 0x85, 0x01, 0x10, 0x89, 0x04,
                                            0x80, 'a', '@', 0, 0x97, 'b', 0, 0x84, 0xA3, 0x00}));
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(d.mms->transactionid, nullptr);
        EXPECT_EQ(d.mms->date, 16);
        EXPECT_EQ(s0(d.mms->from), "a@");
        EXPECT_EQ(s0(d.mms->body->content_type), "application/vnd.wap.multipart.mixed");
        EXPECT_EQ(vstr(d.mms->body->body), std::string(1, '\0'));
        EXPECT_EQ(qe_option_gettime(qe.get(), ZRP_KEY_SENDERTS, -1), 16);
        EXPECT_EQ(d.mms->dlr, 0);
    }
    {  // m-acknowledge-ind
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), bytes({0x8C, 0x85, 0x98, 'A', 0, 0x8D, 0x90, 0x91, 0x81}));
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(d.mms->reportallowed, 0);
    }
    {  // m-delivery-ind without Transaction-ID, every status octet
        // -1 marks an octet with no counterpart in the engine: 0x85 is kept in the record but no
        // status is set on the entry. The other five pairs are the reverse of what mms_encode_tag
        // writes for tag 21 further down.
        const struct {
            int octet, zrp;
        } cases[] = {{0x80, 5}, {0x81, 1}, {0x82, 6}, {0x83, 8}, {0x84, 3}, {0x85, -1}};
        for (const auto &c : cases) {
            Qe qe = new_qe();
            Decoded d = decode(qe.get(), bytes({0x8C, 0x86, 0x8D, 0x90, 0x8B, 'm', 0, 0x97, 'b', 0, 0x85, 0x01,
                                                0x20, 0x95, c.octet}));
            ASSERT_NE(d.mms, nullptr) << d.text;
            EXPECT_EQ(d.mms->status, c.octet);
            EXPECT_EQ(list(d.mms->to), (std::vector<std::string>{"b"}));
            if (c.zrp > 0) EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_STATUS, -1), c.zrp) << c.octet;
            else EXPECT_EQ(opt(qe.get(), ZRP_KEY_STATUS), "(unset)") << c.octet;
        }
    }
}

// The decoder's rules, one PDU each.
TEST(MmsDecode, Rules) {
    // A complete Transaction-ID field. Adding it to a type 128 header is what turns a refusal into
    // an accepted message.
    const std::string T = bytes({0x98, 'T', 0});
    const struct {
        const char *what;
        std::string pdu;
        int status;
        const char *text;
    } cases[] = {
        {"one octet", bytes({0x8C}), 131, "Message too short"},
        {"empty", "", 131, "Message too short"},
        {"no message type", bytes({0x98, 'T', 0}), 131, "Missing initial Message-Type header"},
        {"type code without high bit", bytes({0x0C, 0x80}) + T, 128, ""},
        {"send-req without transaction", bytes({0x8C, 0x80, 0x8D, 0x90}), 131,
         "Header Transaction-ID: missing for message type 128"},
        {"send-conf without transaction", bytes({0x8C, 0x81}), 131,
         "Header Transaction-ID: missing for message type 129"},
        {"message type again", bytes({0x8C, 0x80}) + T + bytes({0x8C, 0x80}), 131,
         "Header Message-Type: must be the first field in the message"},
        {"unknown From token", bytes({0x8C, 0x80}) + T + bytes({0x89, 0x01, 0x82}), 129, ""},
        {"unknown codes skipped", bytes({0x8C, 0x80, 0x80, 0xFF, 0x00}) + T, 128, ""},
    };
    // Status 128 must come with a record and the others without one. The skipped codes are proved
    // by the Transaction-ID behind 80 FF 00: had decoding stopped there, the message would have
    // been refused for lacking it. An unknown From token is set apart from malformed input by
    // status 129 and an empty text.
    for (const auto &c : cases) {
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), c.pdu);
        EXPECT_EQ(d.status, c.status) << c.what;
        EXPECT_EQ(d.mms != nullptr, c.status == 128) << c.what;
        EXPECT_EQ(d.text, c.text) << c.what;
    }
}

TEST(MmsDecode, FieldEffects) {
    // The shortest header an m-send-req is accepted with: message type and Transaction-ID. No
    // version is needed. Each case appends the fields it is about.
    const std::string H = bytes({0x8C, 0x80, 0x98, 'T', 0});
    {  // class auto drops the delivery report and read reply
        Qe qe = new_qe();
        // The class stands before both requests here, so clearing the two flags at the moment the
        // class is read would not be enough; the rule has to hold for requests that come later as
        // well.
        Decoded d = decode(qe.get(), H + bytes({0x8A, 0x83, 0x86, 0x80, 0x90, 0x80}));
        ASSERT_NE(d.mms, nullptr);
        EXPECT_EQ(d.mms->dlr, 0);
        EXPECT_EQ(d.mms->readreply, 0);
        EXPECT_EQ(opt(qe.get(), ZRP_KEY_DLR), "(unset)");
    }
    {  // the first From counts; insert-address sets nothing
        Qe qe = new_qe();
        // Even an insert-address token uses up the one From that counts: the address "ab" behind
        // it is ignored and from stays null. In the second PDU the first of two addresses wins.
        Decoded d = decode(qe.get(), H + bytes({0x89, 0x01, 0x81, 0x89, 0x04, 0x80, 'a', 'b', 0}));
        ASSERT_NE(d.mms, nullptr);
        EXPECT_EQ(d.mms->from, nullptr);
        Decoded e = decode(qe.get(), H + bytes({0x89, 0x04, 0x80, 'a', 'b', 0, 0x89, 0x04, 0x80, 'c', 'd', 0}));
        ASSERT_NE(e.mms, nullptr);
        EXPECT_EQ(s0(e.mms->from), "ab");
    }
    {  // a field the type may not carry is passed over with its value
        Qe qe = new_qe();
        // The refused response text contains 8C 8C on purpose. If its value were not stepped over,
        // 8C would be read as a second Message-Type and the PDU refused. The priority at the end
        // shows that decoding goes on at the right octet.
        Decoded d = decode(qe.get(), H + bytes({0x92, 0x80, 0x93, 0x8C, 0x8C, 0, 0x8B, 'm', 0, 0x8F, 0x80}));
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(d.mms->respstatus, -1);
        EXPECT_EQ(d.mms->resptext, nullptr);
        EXPECT_EQ(d.mms->messageid, nullptr);
        EXPECT_EQ(d.mms->priority, 128);
        EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_PRIORITY, -1), ZRP_PRIORITY_LOW);
    }
    // Times: relative as Short-integer and as Long-integer, absolute ahead,
    // absolute below zero.
    const struct {
        std::string value;
        int vp;
    } times[] = {
        {bytes({0x02, 0x81, 0xBC}), 60},
        {bytes({0x03, 0x81, 0x01, 0x3C}), 60},
        {bytes({0x06, 0x80, 0x04, 0x69, 0x40, 0x06, 0x50}), 3600},
        {bytes({0x03, 0x80, 0x01, 0x00}), static_cast<int>(-kNow)},
    };
    // An absolute expiry is turned into a span by subtracting the clock: 1765803600 - 1765800000 =
    // 3600. Time 0 gives -1765800000, which still fits a 32-bit int and is stored unclamped. 0xBC
    // is the short form of 60, with the high bit as its marker. The default 0 equals none of the
    // expected values, so an option that was not set fails the comparison.
    for (const auto &t : times) {
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), H + "\x88"s + t.value);
        ASSERT_NE(d.mms, nullptr) << hex(t.value);
        EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, 0), t.vp) << hex(t.value);
    }
    {  // an unknown time token leaves the value alone
        // 42 is a value the input could not produce. The return value counts the octets used, so
        // the length octet plus its two octets make 3 and the caller can go on behind the unknown
        // token.
        time_t v = 42;
        const std::string t = bytes({0x02, 0x82, 0x00});
        EXPECT_EQ(mms_decode_time(reinterpret_cast<const unsigned char *>(t.data()),
                                  reinterpret_cast<const unsigned char *>(t.data()) + t.size(), &v),
                  3);
        EXPECT_EQ(v, 42);
    }
    // Content types: a charset before a name, a number past the table, a
    // textual type with parameters skipped, a charset as Long-integer.
    const struct {
        std::string ct;
        const char *type;
        const char *name;
        int charset;
    } types[] = {
        {bytes({0x09, 0x83, 0x81, 0xEA, 0x85, 'a', '.', 't', 0, 0x8A}), "text/plain", "a.t", 32},
        {bytes({0x06, 0x9E, 0x81, 0x02, 0x03, 0xE8, 0x80}), "image/jpeg", "(null)", 4},
        {bytes({0x04, 0x83, 0x81, 0x01, 0x04}), "text/plain", "(null)", 3},
        {bytes({0x04, 0x83, 0x81, 0x91, 0x00}), "text/plain", "(null)", 0},
        {bytes({0xB8}), "(null)", "(null)", 0},
        {bytes({0x07, 't', '/', 'x', 0, 0x85, 'n', 0}), "t/x", "(null)", 0},
        {bytes({'t', '/', 'y', 0}), "t/y", "(null)", 0},
    };
    // "BODY" follows directly, so a content type that used one octet too many or too few would
    // damage the body comparison. A parameter code with nothing behind it, such as the final 8A,
    // is tolerated, an unknown charset becomes 0, and a number without an entry in the table
    // leaves content_type null without refusing the message.
    for (const auto &t : types) {
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), H + "\x84"s + t.ct + "BODY");
        ASSERT_NE(d.mms, nullptr) << hex(t.ct);
        EXPECT_EQ(s0(d.mms->body->content_type), t.type) << hex(t.ct);
        EXPECT_EQ(s0(d.mms->body->name), t.name) << hex(t.ct);
        EXPECT_EQ(d.mms->body->charset, t.charset) << hex(t.ct);
        EXPECT_EQ(vstr(d.mms->body->body), "BODY") << hex(t.ct);
    }
}

// ---- cuts and lying lengths -------------------------------------------------

TEST(MmsDecode, EveryCutOfAPduIsReadInsideIt) {
    // Tries every length from 0 up to one octet short of the whole PDU, each from its own
    // allocation of exactly that size.
    const std::string pdu = send_req();
    const size_t ct = pdu.find("\x84\x0E");
    ASSERT_NE(ct, std::string::npos);
    // The whole field is 16 octets: the code 84, the length 0E and the 14 octets it counts. This
    // has to change together with the Content-Type in send_req.
    const size_t body_at = ct + 16;
    for (size_t n = 0; n < pdu.size(); n++) {
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), pdu.substr(0, n));
        // A cut between two fields ends the header section there; a cut
        // inside a value is refused.
        EXPECT_TRUE(d.status == 128 || d.status == 131) << n;
        EXPECT_EQ(d.mms != nullptr, d.status == 128) << n;
        // The first seven octets are the message type and the Transaction-ID with its NUL; below
        // that a required field is incomplete. A cut exactly at ct falls between two fields and is
        // accepted without a body, while one inside the Content-Type is refused.
        if (n < 7 || (n > ct && n < body_at)) {
            EXPECT_EQ(d.status, 131) << n;
        }
        // At n == body_at the body is just empty, so the check starts one octet later. The header
        // decoder does not look into the body; the damage shows when the parts are split.
        if (n > body_at) {
            // The body is cut: it decodes, and its parts are refused.
            ASSERT_NE(d.mms, nullptr) << n;
            EXPECT_EQ(mms_parse_binarybody(d.mms.get()), -1) << n;
        }
    }
}

TEST(MmsDecode, LyingLengthsRefused) {
    const std::string H = bytes({0x8C, 0x80, 0x98, 'T', 0});
    // Two limits are tested, the end of the PDU and the end of the enclosing value. In 96 01 02 03
    // E8 00 the octets of the charset are in the buffer, but the length 1 covers just the 02, so
    // reading on must fail. The uintvar FF FF FF FF 0F is 2^35 - 113; kept in 32 signed bits it
    // would look like -113 and slip under a plain upper check. The nine-octet integer is complete
    // and refused for its size.
    const struct {
        const char *what;
        std::string pdu;
    } cases[] = {
        {"text without NUL", bytes({0x8C, 0x80, 0x98, 0x41})},
        {"30-octet Long-integer", bytes({0x8C, 0x80, 0x98, 0x41, 0x00, 0x85, 0x1E, 0x01})},
        {"9-octet Long-integer", H + bytes({0x85, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
        {"From uintvar length past the end", bytes({0x8C, 0x80, 0x98, 0x41, 0x00, 0x89, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"From length past the end", H + bytes({0x89, 0x1E, 0x80, 'a', 0})},
        {"From without token", H + bytes({0x89, 0x00})},
        {"encoded string past the end", H + bytes({0x96, 0x05, 0xEA, 'a', 0})},
        {"encoded string charset past its value", H + bytes({0x96, 0x01, 0x02, 0x03, 0xE8, 0})},
        {"time length past the end", H + bytes({0x88, 0x04, 0x81, 0x01})},
        {"time long-integer past its value", H + bytes({0x88, 0x02, 0x80, 0x04, 0x69, 0x40, 0x06, 0x50})},
        {"octet field at the end", H + bytes({0x8F})},
        {"value length run of 0x80", H + bytes({0x96, 0x1F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
        {"content type length past the end", H + bytes({0x84, 0x10, 0xB3})},
        {"content type parameter past its value", H + bytes({0x84, 0x03, 0xB3, 0x81, 0x02, 0x03, 0xE8})},
        {"content type text without NUL", H + bytes({0x84, 't', '/', 'x'})},
        {"refused field past the end", H + bytes({0x93, 'o', 'k'})},
    };
    for (const auto &c : cases) {
        Qe qe = new_qe();
        Decoded d = decode(qe.get(), c.pdu);
        EXPECT_EQ(d.mms, nullptr) << c.what;
        EXPECT_EQ(d.status, 131) << c.what;
        // Each of these refusals must also give a reason in the text buffer, unlike the unknown
        // From token, which leaves it empty.
        EXPECT_FALSE(d.text.empty()) << c.what;
    }
}

// Bodies whose part lengths claim more than there is: the parts before the
// fault are kept and the body is reported corrupt.
TEST(MmsBody, LyingPartLengthsRefused) {
    // The uintvar 8F FF FF FF 7F is 2^32 - 1. Two of them added in 32 bits wrap to 4294967294, or
    // -2 when signed, so comparing the wrapped sum with the octets left could pass. The field
    // parts is the number of whole parts in front of the fault: with the second part cut, the
    // first one with the data "a" stays.
    const struct {
        const char *what;
        std::string body;
        int parts;
    } cases[] = {
        {"header length uintvar past 2^32", bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02}), 0},
        {"count without parts", bytes({0x05}), 0},
        {"no count", "", 0},
        {"count run of 0x80", bytes({0x80, 0x80, 0x80}), 0},
        {"data past the end", bytes({0x01, 0x01, 0x05, 0x83, 'a', 'b'}), 0},
        {"lengths whose sum overflows 32 bits", bytes({0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x83}), 0},
        {"content type longer than the part header", bytes({0x01, 0x01, 0x00, 0x04, 0x83, 0x81, 0xEA}), 0},
        {"second part cut", bytes({0x02, 0x01, 0x01, 0x83, 'a', 0x05, 0x01, 0x83}), 1},
        {"text type past the header", bytes({0x01, 0x02, 0x00, 't', '/', 'x', 0}), 0},
    };
    for (const auto &c : cases) {
        Mms m(mms_create());
        std::unique_ptr<char[]> exact(new char[c.body.size() > 0 ? c.body.size() : 1]);
        memcpy(exact.get(), c.body.data(), c.body.size());
        // Borrowed exact-size storage: the reader sees only these octets.
        m->body->body = vbuf_create(0, 0);
        // The storage remains owned by exact; the buffer just points at it and is marked as
        // borrowed for that reason.
        m->body->body->ptr = exact.get();
        m->body->body->flags = VBUF_FLAG_BORROWED;
        m->body->body->size = static_cast<uint32_t>(c.body.size());
        m->body->body->len = static_cast<uint32_t>(c.body.size());
        EXPECT_EQ(mms_parse_binarybody(m.get()), -1) << c.what;
        EXPECT_EQ(pbuf_size(m->body->parts), c.parts) << c.what;
        // Detached by hand before the record is destroyed. Clearing the pointer keeps the record's
        // destructor from destroying the same buffer again, after exact has already released its
        // octets.
        vbuf_destroy(m->body->body);
        m->body->body = nullptr;
    }
}

// ---- writers -------------------------------------------------------------------

TEST(MmsEncodeTag, EveryTag) {
    const struct {
        // Given without the high bit: tag 3 is written as 83. Tag 30 has no value form here and
        // gives its bare code 9E.
        int tag;
        const char *ptr;
        // With a text this is its length, and -1 means up to the NUL: "12345" with 3 is written as
        // "123". Without a text it is the value itself, in the engine's numbering for priority and
        // status, so priority 1 becomes 82.
        long value;
        std::string want;
    } cases[] = {
        {3, "http://x", -1, "83 68 74 74 70 3A 2F 2F 78 00"},
        {3, "\xE4", -1, "83 22 E4 00"},
        {3, nullptr, 0, "83 00"},
        {5, nullptr, 1765800000, "85 04 69 3F F8 40"},
        {5, nullptr, 0, "85 01 00"},
        {6, nullptr, 1, "86 80"},
        {16, nullptr, 0, "90 81"},
        {7, nullptr, 60, "87 03 81 01 3C"},
        {8, nullptr, 604800, "88 05 81 03 09 3A 80"},
        {8, nullptr, -5, "88 03 81 01 00"},
        {9, "a@b", -1, "89 07 80 05 84 61 40 62 00"},
        {9, "", -1, "89 01 81"},
        {9, nullptr, 0, "89 01 81"},
        {10, nullptr, 0x82, "8A 82"},
        {11, "id", -1, "8B 69 64 00"},
        {13, nullptr, 0, "8D 90"},
        {14, nullptr, 255, "8E 01 FF"},
        {15, nullptr, 1, "8F 82"},
        {15, nullptr, 2, "8F 80"},
        {15, nullptr, 0, "8F 81"},
        {18, nullptr, 0x80, "92 80"},
        {19, "\xC4k", -1, "93 7F C4 6B 00"},
        {21, nullptr, 5, "95 80"},
        {21, nullptr, 6, "95 82"},
        {21, nullptr, 3, "95 84"},
        {21, nullptr, 1, "95 81"},
        {21, nullptr, 8, "95 83"},
        {21, nullptr, 2, ""},
        {22, "Hallo", -1, "96 07 84 48 61 6C 6C 6F 00"},
        {22, "\xE4x", 2, "96 05 84 22 E4 78 00"},
        {23, "12345", 3, "97 05 84 31 32 33 00"},
        {24, "T1", -1, "98 54 31 00"},
        {30, nullptr, 0, "9E"},
    };
    // A text starting with an octet from 0x80 up gets a quote octet in front, so that a reader
    // cannot take it for a code. The quote is 22 or 7F depending on the field. Times are written
    // as relative, 60 as 03 81 01 3C, and a negative one becomes 0. An empty or null From becomes
    // the insert-address token, and a status without a counterpart writes nothing, not even the
    // code.
    for (const auto &c : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        mms_encode_tag(&v, c.tag, c.ptr, c.value);
        EXPECT_EQ(hex(vstr(&v)), c.want) << c.tag << " " << c.value;
        vbuf_freeptr(&v);
    }
}

TEST(MmsEncodeTag, LongTextsTakeAUintvarLength) {
    // The value is 1 charset octet + 200 characters + NUL = 202. A single length octet reaches to
    // 30, so the marker 1F is followed by the uintvar 81 4A, 1 * 128 + 74 = 202. Decoding the
    // field again shows that both directions agree on the long form.
    const std::string subject(200, 's');
    vbuf_t v;
    vbuf_init0(&v);
    mms_encode_tag(&v, MMS_FN_SUBJECT, subject.c_str(), -1);
    const std::string got = vstr(&v);
    EXPECT_EQ(hex(got.substr(0, 5)), "96 1F 81 4A 84");  // 31, uintvar 202, charset
    Qe qe = new_qe();
    Decoded d = decode(qe.get(), bytes({0x8C, 0x80, 0x98, 'T', 0}) + got);
    ASSERT_NE(d.mms, nullptr);
    EXPECT_EQ(opt(qe.get(), ZRP_KEY_SUBJECT), subject);
    vbuf_freeptr(&v);
}

TEST(MmsInit, StartOfAPdu) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "old");
    // mms_init replaces what the buffer holds, so "old" must be gone. Type -1 becomes an
    // m-send-req, and as no transaction is given the digits 0123456789 are put in its place. The
    // Date comes from the clock.
    mms_init(&v, -1, nullptr, 0, nullptr, 0);
    EXPECT_EQ(hex(vstr(&v)), "8C 80 98 30 31 32 33 34 35 36 37 38 39 00 8D 90 85 04 69 3F F8 40");
    mms_init(&v, 132, nullptr, 0, "\x8D\x92", 2);
    EXPECT_EQ(hex(vstr(&v)), "8C 84 8D 92 85 04 69 3F F8 40");
    mms_init(&v, 129, "\x98q\0", 3, nullptr, 0);
    EXPECT_EQ(hex(vstr(&v)), "8C 81 98 71 00 8D 90 85 04 69 3F F8 40");
    vbuf_freeptr(&v);
}

TEST(MmsBody, PartsAndContentTypesWrittenAndReadBack) {
    std::string image;
    // 300 steps of 7 run through all 256 octet values, as 7 and 256 share no factor. The length
    // also exceeds 127, so it needs a two-octet uintvar: 82 2C is 2 * 128 + 44.
    for (int i = 0; i < 300; i++) image.push_back(static_cast<char>(i * 7));
    // Starts with a NUL, so a writer or reader that treated the data as text would lose it.
    std::string binary = "\x00\x01\xFF\x80"s + std::string(200, '\x7F');
    // The cases cover a type in capitals, which comes back in lower case, a part without an id,
    // and one without data. The charset 3 of the text parts is not passed in; it comes from the
    // pair 81 83 that mms_append_part writes behind text/plain.
    const struct {
        const char *type;
        const char *id;
        std::string data;
        const char *want_type;
        const char *want_name;
        int charset;
    } parts[] = {
        {"application/smil", "s.smil", "<smil><body/></smil>", "application/smil", "s.smil", 0},
        {"TEXT/PLAIN", "t.txt", "Gruesse", "text/plain", "t.txt", 3},
        {"image/jpeg", "i.jpg", image, "image/jpeg", "i.jpg", 0},
        {"application/octet-stream", nullptr, binary, "application/octet-stream", "(null)", 0},
        {"text/plain", nullptr, "", "text/plain", "(null)", 3},
    };
    vbuf_t body;
    vbuf_init0(&body);
    // mms_append_part does not write or update the number of parts. The caller has to put it in
    // front and must then append exactly that many.
    wap_encode_uintvar_integer(&body, 5);
    for (const auto &p : parts)
        mms_append_part(&body, p.data.data(), static_cast<int>(p.data.size()), p.id, p.type);
    // The text/plain part's header is exactly the two lengths, the four
    // content type octets and 2L + 7 octets of Content-ID and -Location.
    const std::string b = vstr(&body);
    // The header length 0x15 is 21: four content type octets plus 2 * 5 + 7 for "t.txt". The 07 is
    // the length of "Gruesse". The s suffix is needed because the pattern contains NULs and would
    // otherwise end at the first one.
    EXPECT_NE(b.find("\x15\x07\x03\x83\x81\x83\xC0\"<t.txt>\0\x8Et.txt\0Gruesse"s), std::string::npos);

    vbuf_t pdu;
    vbuf_init0(&pdu);
    mms_init(&pdu, 128, nullptr, 0, nullptr, 0);
    // Must be the last header field before the body is appended. The start "s.smil" is written in
    // angle brackets and so matches the Content-ID that mms_append_part gave the SMIL part.
    mms_append_contenttype(&pdu, "application/vnd.wap.multipart.related", "application/smil", "s.smil");
    vbuf_appendbuf(&pdu, &body);
    Qe qe = new_qe();
    Decoded d = decode(qe.get(), vstr(&pdu));
    ASSERT_NE(d.mms, nullptr) << d.text;
    EXPECT_EQ(s0(d.mms->body->content_type), "application/vnd.wap.multipart.related");
    EXPECT_EQ(s0(d.mms->body->related_type), "application/smil");
    EXPECT_EQ(s0(d.mms->body->related_start), "<s.smil>");
    ASSERT_EQ(mms_parse_binarybody(d.mms.get()), 0);
    ASSERT_EQ(pbuf_size(d.mms->body->parts), 5);
    for (int i = 0; i < 5; i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(d.mms->body->parts, i));
        EXPECT_EQ(s0(p->content_type), parts[i].want_type) << i;
        // These parts carry both a Content-ID and a Content-Location; the name that comes back is
        // the location's, without angle brackets.
        EXPECT_EQ(s0(p->name), parts[i].want_name) << i;
        EXPECT_EQ(p->charset, parts[i].charset) << i;
        EXPECT_EQ(vstr(p->body), parts[i].data) << i;
    }
    // The other content type forms.
    const struct {
        const char *type, *related, *start;
        std::string want;
    } cts[] = {
        {"application/vnd.wap.multipart.mixed", nullptr, nullptr, "84 A3"},
        {"application/vnd.wap.multipart.related", nullptr, nullptr, "84 01 B3"},
        {"application/vnd.wap.multipart.related", "a/b", nullptr, "84 06 B3 89 61 2F 62 00"},
        {"Application/vnd.wap.multipart.mixed", nullptr, nullptr,
         "84 41 70 70 6C 69 63 61 74 69 6F 6E 2F 76 6E 64 2E 77 61 70 2E 6D 75 6C 74 69 70 61 72 74 2E 6D 69 78 "
         "65 64 00"},
        {"x/y", nullptr, nullptr, "84 78 2F 79 00"},
    };
    // Multipart mixed fits in the single octet A3, while related takes the form with a length even
    // without parameters, 01 B3. Unlike the types of parts, the name is matched with its case:
    // "Application/..." is not recognized and is written out as text.
    for (const auto &c : cts) {
        vbuf_t v;
        vbuf_init0(&v);
        mms_append_contenttype(&v, c.type, c.related, c.start);
        EXPECT_EQ(hex(vstr(&v)), c.want) << c.type;
        vbuf_freeptr(&v);
    }
    vbuf_freeptr(&pdu);
    vbuf_freeptr(&body);
}

// ---- encoding queue entries ------------------------------------------------------

std::string encode(QE *qe, const char *src, const char *dst, zrp_option_t **tag = nullptr) {
    vbuf_t v, s, d;
    vbuf_init0(&v);
    vbuf_init0(&s);
    vbuf_init0(&d);
    vbuf_append(&s, src);
    vbuf_append(&d, dst);
    EXPECT_EQ(mms_encode(&v, nullptr, qe, tag, &s, &d), 0);
    std::string out = vstr(&v);
    vbuf_freeptr(&v);
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
    return out;
}

TEST(MmsEncode, DefaultsOfAnEntry) {
    {  // no MSGSUBTYPE: an m-send-req with the id as transaction
        Qe qe = new_qe("4711");
        // Normal priority is the default and is not written: the expected PDU has no 8F field.
        // Empty source and destination likewise leave out From and To.
        qe_option_replaceint(qe.get(), ZRP_KEY_PRIORITY, 0);
        // A pointer that is not null but invalid, so the test can see mms_encode reset it when the
        // entry has no stored Transaction-ID. It must not be dereferenced.
        zrp_option_t *tag = reinterpret_cast<zrp_option_t *>(1);
        EXPECT_EQ(hex(encode(qe.get(), "", "", &tag)), "8C 80 98 34 37 31 31 00 8D 90 85 04 69 3F F8 40");
        EXPECT_EQ(tag, nullptr);
    }
    {  // an m-notification-ind
        Qe qe = new_qe("9");
        qe_option_replaceint(qe.get(), ZRP_KEY_MSGSUBTYPE, 130);
        qe_option_replaceint(qe.get(), ZRP_KEY_PRIORITY, 1);
        // The entry supplies no expiry, size or class, so the encoder adds 604800 seconds, 255 and
        // class 80. The number has no suffix and gets /TYPE=PLMN: 15 characters + charset + NUL =
        // 0x11, and with the token and that length octet 0x13. This type gets no Date.
        EXPECT_EQ(hex(encode(qe.get(), "+4917", "")),
                  "8C 82 98 39 00 8D 90 8F 82 89 13 80 11 84 2B 34 39 31 37 2F 54 59 50 45 3D 50 4C 4D 4E 00 "
                  "88 05 81 03 09 3A 80 8E 01 FF 8A 80");
    }
    {  // stored transaction and version, addresses with and without suffix
        Qe qe = new_qe("1");
        // Stored header fields are raw, with code and terminating NUL, so the length is passed
        // explicitly; the plain string call would drop the NUL.
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x98X\0", 3);
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x8D\x92", 2);
        qe_option_add(qe.get(), ZRP_KEY_EXTRA_DESTADDR, "10.0.0.1/type=ipv4");
        qe_option_replaceint(qe.get(), ZRP_KEY_PRIORITY, 2);
        qe_option_replacetime(qe.get(), ZRP_KEY_SENDERTS, 77);
        zrp_option_t *tag = nullptr;
        const std::string pdu = encode(qe.get(), "a@b.c", "555/TYPE=PLMN", &tag);
        // An address that already has a suffix does not get a second one, and a lower-case suffix
        // is written in capitals. The extra destination becomes a To field of its own. The Date is
        // 77 = 4D from the entry, not the clock.
        EXPECT_EQ(hex(pdu),
                  "8C 80 98 58 00 8D 92 8F 80 85 01 4D 89 09 80 07 84 61 40 62 2E 63 00 "
                  "97 0F 84 35 35 35 2F 54 59 50 45 3D 50 4C 4D 4E 00 "
                  "97 14 84 31 30 2E 30 2E 30 2E 31 2F 54 59 50 45 3D 49 50 56 34 00");
        ASSERT_NE(tag, nullptr);
        // The tag is the option the transaction was taken from, holding the whole raw field and
        // not just its text.
        EXPECT_EQ(vstr(&tag->vbuf), "\x98X\0"s);
    }
}

// Entries built from options, encoded and decoded again: every header the
// encoder writes comes back.
TEST(MmsEncode, RoundTripsOverMessageTypes) {
    std::string body;
    {
        vbuf_t b;
        vbuf_init0(&b);
        wap_encode_uintvar_integer(&b, 2);
        mms_append_part(&b, "<smil/>", 7, "s", "application/smil");
        mms_append_part(&b, "Hallo", 5, "t", "text/plain");
        body = vstr(&b);
        vbuf_freeptr(&b);
    }
    struct Case {
        int type;
        bool message;
    };
    // Every type gets the same options, including fields it may not carry, so the expectations
    // below show what survives for each. The decoder also passes over fields a type may not carry,
    // so an absent value does not tell which of the two sides dropped it.
    for (const Case c : {Case{128, true}, Case{129, false}, Case{130, false}, Case{131, false}, Case{132, true},
                         Case{133, false}, Case{134, false}}) {
        Qe qe = new_qe("123");
        qe_option_replaceint(qe.get(), ZRP_KEY_MSGSUBTYPE, c.type);
        // The literal is split because "e" is a hex digit and would otherwise be read as part of
        // the escape before it. The same goes for "Busy" below.
        qe_option_add(qe.get(), ZRP_KEY_SUBJECT, "Gr\xC3\xBC\xC3\x9F" "e");
        qe_option_replaceint(qe.get(), ZRP_KEY_PRIORITY, 1);
        qe_option_replaceint(qe.get(), ZRP_KEY_VP, 7200);
        qe_option_replacetime(qe.get(), ZRP_KEY_DELTIME, kNow + 600);
        qe_option_replacetime(qe.get(), ZRP_KEY_SENDERTS, kNow - 5);
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x90\x80", 2);
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x94\x81", 2);
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x92\x82", 2);
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x93" "Busy\0", 6);
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x91\x80", 2);
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x83http://c\0", 10);
        qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x84\x02\xB3\x00", 4);
        qe_option_add(qe.get(), ZRP_KEY_EXTRA_DESTADDR, "x@y.z");
        if (c.message) qe_option_replace2(qe.get(), ZRP_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
        const std::string pdu = encode(qe.get(), "4917/TYPE=PLMN", "4918");

        Qe back = new_qe("124");
        Decoded d = decode(back.get(), pdu);
        ASSERT_NE(d.mms, nullptr) << c.type << " " << d.text << " " << hex(pdu);
        mms_t *m = d.mms.get();
        EXPECT_EQ(m->messagetype, c.type);
        EXPECT_EQ(s0(m->transactionid), "123") << c.type;
        EXPECT_EQ(m->mmsversion, 0x90);
        // Types 128 and 132 carry a message; type 134 shares the date and the recipients with them
        // but not the priority or the read reply.
        const bool sendlike = c.type == 128 || c.type == 132;
        const bool dated = sendlike || c.type == 134;
        // 129 is the value a new record starts with, not one that was read. For type 130 the
        // encoder does write 8F 82, as the test of defaults shows, yet the decoded record stays at
        // 129.
        EXPECT_EQ(m->priority, sendlike ? 130 : 129) << c.type;
        EXPECT_EQ(opt(back.get(), ZRP_KEY_SUBJECT),
                  c.type == 128 || c.type == 130 || c.type == 132 ? "Gr\xC3\xBC\xC3\x9F" "e" : "(unset)")
            << c.type;
        EXPECT_EQ(m->date, dated ? kNow - 5 : -1) << c.type;
        EXPECT_EQ(m->readreply, sendlike ? 1 : -1) << c.type;
        EXPECT_EQ(s0(m->from), c.type == 128 || c.type == 130 || c.type == 132 ? "4917/TYPE=PLMN" : "(null)") << c.type;
        EXPECT_EQ(list(m->to), dated ? (std::vector<std::string>{"4918/TYPE=PLMN", "x@y.z"})
                                     : std::vector<std::string>{})
            << c.type;
        // No message id was stored, so the encoder takes the entry's id, the same "123" that also
        // serves as the transaction.
        EXPECT_EQ(s0(m->messageid), c.type == 129 || c.type == 132 || c.type == 134 ? "123" : "(null)") << c.type;
        EXPECT_EQ(m->respstatus, c.type == 129 ? 0x82 : -1) << c.type;
        EXPECT_EQ(s0(m->resptext), c.type == 129 ? "Busy" : "(null)") << c.type;
        EXPECT_EQ(m->reportallowed, c.type == 131 || c.type == 133 ? 1 : 0) << c.type;
        EXPECT_EQ(m->sendervisibility, c.type == 128 ? 0x81 : -1) << c.type;
        EXPECT_EQ(s0(m->contentlocation), c.type == 130 ? "http://c" : "(null)") << c.type;
        if (c.type == 130) {
            EXPECT_EQ(m->messagesize, 255);
            EXPECT_EQ(m->messageclass, 128);
        }
        // 0 stands for an option that was not set; the 7200 seconds come back for types 128 and
        // 130.
        const int vp = qe_option_getint(back.get(), ZRP_KEY_VP, 0);
        EXPECT_EQ(vp, c.type == 128 || c.type == 130 ? 7200 : 0) << c.type;
        EXPECT_EQ(qe_option_gettime(back.get(), ZRP_KEY_DELTIME, -1), c.type == 128 ? kNow + 600 : -1) << c.type;
        if (c.message) {
            EXPECT_EQ(s0(m->body->content_type), "application/vnd.wap.multipart.related");
            EXPECT_EQ(vstr(m->body->body), body);
            ASSERT_EQ(mms_parse_binarybody(m), 0);
            ASSERT_EQ(pbuf_size(m->body->parts), 2);
            EXPECT_EQ(vstr(static_cast<mimepart_t *>(pbuf_getat(m->body->parts, 1))->body), "Hallo");
        } else {
            // The pointer itself is checked, since vstr would not tell an absent body from an
            // empty one.
            EXPECT_EQ(m->body->body, nullptr) << c.type;
        }
    }
}

// A decoded m-send-req in its queue entry, encoded again and decoded: the
// record and the entry's options are the same.
TEST(MmsEncode, DecodedEntryEncodesToTheSameMessage) {
    Qe q1 = new_qe("55");
    Decoded d1 = decode(q1.get(), send_req());
    ASSERT_NE(d1.mms, nullptr);
    // Addresses are arguments of the encoder. The two To entries, the Cc and the Bcc of the first
    // record are not carried over by the queue entry, so the second record ends up with the one
    // recipient passed here.
    const std::string pdu = encode(q1.get(), d1.mms->from, "492");
    Qe q2 = new_qe("56");
    Decoded d2 = decode(q2.get(), pdu);
    ASSERT_NE(d2.mms, nullptr) << d2.text;
    mms_t *a = d1.mms.get(), *b = d2.mms.get();
    // The transaction is "TX1" from the raw field kept in the entry, not the entry's own id 55.
    EXPECT_EQ(s0(b->transactionid), s0(a->transactionid));
    EXPECT_EQ(a->mmsversion, 0x92);
    EXPECT_EQ(b->mmsversion, 0x90);  // the version is not kept with the entry
    EXPECT_EQ(b->date, a->date);
    EXPECT_EQ(b->messageclass, a->messageclass);
    EXPECT_EQ(b->priority, a->priority);
    EXPECT_EQ(b->readreply, a->readreply);
    EXPECT_EQ(b->sendervisibility, a->sendervisibility);
    EXPECT_EQ(s0(b->body->content_type), s0(a->body->content_type));
    EXPECT_EQ(s0(b->body->related_start), s0(a->body->related_start));
    EXPECT_EQ(s0(b->body->related_type), s0(a->body->related_type));
    EXPECT_EQ(vstr(b->body->body), vstr(a->body->body));
    EXPECT_EQ(opt(q2.get(), ZRP_KEY_SUBJECT), opt(q1.get(), ZRP_KEY_SUBJECT));
    EXPECT_EQ(opt(q2.get(), ZRP_KEY_VP), opt(q1.get(), ZRP_KEY_VP));
    EXPECT_EQ(opt(q2.get(), ZRP_KEY_DELTIME), opt(q1.get(), ZRP_KEY_DELTIME));
    EXPECT_EQ(qe_option_getint(q2.get(), ZRP_KEY_PRIORITY, -1), ZRP_PRIORITY_HIGH);
    EXPECT_EQ(a->dlr, 1);
    EXPECT_EQ(s0(b->from), "491/TYPE=PLMN");
    EXPECT_EQ(list(b->to), (std::vector<std::string>{"492/TYPE=PLMN"}));
}

// The connector decides on the delivery report and on who holds a
// delivery time back.
TEST(MmsEncode, ConnectorDecidesReportAndDeliveryTime) {
    connector_t *c = connector_create("mm1out");
    ASSERT_NE(c, nullptr);
    connectorchild_t *cc = connectorchild_create(c, 0);
    ASSERT_NE(cc, nullptr);
    c->force_dlr_out = -1;  // as loaded without FORCE_DLR_OUT
    c->default_dlr_out = -1;
    const struct {
        int flags1, flags0;
        bool report, deltime;
    } cases[] = {
        {0, 0, false, true},
        {CF1_DLR_SUPPORT, 0, true, true},
        {CF1_DLR_SUPPORT, CF0_USEDELTIME, true, false},
    };
    for (const auto &k : cases) {
        // One connector serves all cases, so both flags are cleared first; a flag left over from
        // the case before would decide this one. The second argument selects the flag word, 0 for
        // the CF0 flags and 1 for the CF1 flags.
        connector_clearflags(c, 0, CF0_USEDELTIME);
        connector_clearflags(c, 1, CF1_DLR_SUPPORT);
        connector_setflags(c, 0, k.flags0);
        connector_setflags(c, 1, k.flags1);
        Qe qe = new_qe("8");
        qe_option_replaceint(qe.get(), ZRP_KEY_DLR, 1);
        qe_option_replacetime(qe.get(), ZRP_KEY_DELTIME, kNow + 90);
        vbuf_t v, d;
        vbuf_init0(&v);
        vbuf_init0(&d);
        vbuf_append(&d, "4917");
        // Tag and source are optional here and passed as null; a caller that does not need the
        // transaction option can leave it out.
        EXPECT_EQ(mms_encode(&v, cc, qe.get(), nullptr, nullptr, &d), 0);
        Qe back = new_qe();
        Decoded dec = decode(back.get(), vstr(&v));
        ASSERT_NE(dec.mms, nullptr);
        // The entry asks for a report in every case, but the PDU carries the request only when the
        // connector has CF1_DLR_SUPPORT; otherwise it decodes as 0. With CF0_USEDELTIME the
        // delivery time is left out of the PDU.
        EXPECT_EQ(dec.mms->dlr, k.report ? 1 : 0) << k.flags1 << " " << k.flags0;
        EXPECT_EQ(qe_option_gettime(back.get(), ZRP_KEY_DELTIME, -1), k.deltime ? kNow + 90 : -1)
            << k.flags1 << " " << k.flags0;
        vbuf_freeptr(&v);
        vbuf_freeptr(&d);
    }
    // The child was created from the connector and is destroyed before it.
    connectorchild_destroy(cc);
    connector_free(c);
}

// ---- the record -------------------------------------------------------------------

TEST(MmsRecord, RebuiltFromAStoredEntry) {
    Qe qe = new_qe();
    qe_option_replacetime(qe.get(), ZRP_KEY_SENDERTS, 1000);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x8B" "<m1@x>\0", 8);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x92\x80", 2);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x93\0", 2);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x8A\x82", 2);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x8E\x02\x01\x00", 4);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x90\x80", 2);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x91\x80", 2);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x94\x81", 2);
    // A relative delivery time of 60 seconds. Rebuilding the record resolves it against the clock
    // and sets the entry's option to kNow + 60.
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x87\x03\x81\x01\x3C", 5);
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x85\x1E", 2);  // shorter than its value: ignored
    qe_option_add2(qe.get(), ZRP_KEY_HEADER, "\x92", 1);      // no value: ignored
    // One part: header length 1, data length 5, the type 83 and then "Hallo".
    const std::string body = "\x01\x01\x05\x83Hallo"s;
    qe_option_replace2(qe.get(), ZRP_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
    // The record belongs to the entry, which frees it, so it is held as a plain pointer; wrapping
    // it in Mms would destroy it twice. The parts are already split on return, with no separate
    // parse call.
    mms_t *m = mms_createfromqe(qe.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(qe->mms, m);
    EXPECT_EQ(m->qe, qe.get());
    // Comes from the sender timestamp of the entry. The truncated 85 1E among the headers claims
    // 30 octets it does not have and must not disturb this value.
    EXPECT_EQ(m->date, 1000);
    EXPECT_EQ(s0(m->messageid), "<m1@x>");
    EXPECT_EQ(m->respstatus, 128);
    // The stored response text is present but empty, and it is reported as null, not as an empty
    // string.
    EXPECT_EQ(m->resptext, nullptr);
    EXPECT_EQ(m->messageclass, 0x82);
    EXPECT_EQ(m->messagesize, 256);
    EXPECT_EQ(m->readreply, 1);
    EXPECT_EQ(m->reportallowed, 1);
    EXPECT_EQ(m->sendervisibility, 0x81);
    EXPECT_EQ(qe_option_gettime(qe.get(), ZRP_KEY_DELTIME, -1), kNow + 60);
    ASSERT_EQ(pbuf_size(m->body->parts), 1);
    EXPECT_EQ(vstr(static_cast<mimepart_t *>(pbuf_getat(m->body->parts, 0))->body), "Hallo");
    // A second call keeps the same record.
    EXPECT_EQ(mms_createfromqe(qe.get()), m);
    EXPECT_EQ(pbuf_size(m->body->parts), 1);
    EXPECT_EQ(mms_createfromqe(nullptr), nullptr);
}

// The entry frees its record: under the leak checker a record left behind
// would fail the test program.
TEST(MmsRecord, FreedWithItsEntry) {
    // A plain pointer and not Qe, because the test itself decides when the entry is freed.
    QE *qe = qe_create();
    Decoded d = decode(qe, send_req());
    ASSERT_NE(d.mms, nullptr);
    ASSERT_EQ(mms_parse_binarybody(d.mms.get()), 0);
    // Ownership moves to the entry here. Without the release both the entry and d would destroy
    // the record.
    qe->mms = d.mms.release();
    qe_free0(qe);
    mms_destroy(nullptr);
}

TEST(MmsRecord, Setters) {
    Qe qe = new_qe();
    Mms m(mms_create());
    EXPECT_EQ(m->dlr, -1);
    EXPECT_EQ(m->mmsversion, 0x90);
    EXPECT_EQ(m->priority, 129);
    EXPECT_EQ(m->date, -1);
    // The setter must cope with a record that has no entry attached and then change just the
    // record.
    mms_setpriority(m.get(), 130);  // without an entry: the record only
    EXPECT_EQ(m->priority, 130);
    m->qe = qe.get();
    // The record keeps the octet as given, even the unknown 131, while the entry gets 0 for 129
    // and for 131 alike.
    const struct {
        int octet, prio;
    } prios[] = {{128, 2}, {130, 1}, {129, 0}, {131, 0}};
    for (const auto &p : prios) {
        mms_setpriority(m.get(), p.octet);
        EXPECT_EQ(m->priority, p.octet);
        EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_PRIORITY, -1), p.prio) << p.octet;
    }
    // Both setters also add the raw field to the entry's headers, so the value is still there when
    // the entry is encoded later.
    mms_setreadreply(m.get(), 0x81);
    EXPECT_EQ(m->readreply, 0);
    mms_setmessageclass(m.get(), 0x83);
    EXPECT_EQ(m->messageclass, 0x83);
    EXPECT_EQ(headers(qe.get()), (std::vector<std::string>{"90 81", "8A 83"}));
    // The length limits the name: three characters of "abcdef" are stored, properly terminated,
    // since list reads them as a C string.
    mms_add_name(m->to, "abcdef", 3);
    EXPECT_EQ(list(m->to), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(std::string(mms_getfield(0x97)), "TO");
    EXPECT_EQ(std::string(mms_getfield(0x99)), "UNKNOWN");
    EXPECT_EQ(std::string(mms_getfield(0)), "UNKNOWN");
}

TEST(MmsRecord, DebugPrint) {
    Qe qe = new_qe();
    Decoded d = decode(qe.get(), send_req());
    ASSERT_NE(d.mms, nullptr);
    // An m-send-req carries neither status, so both are set by hand to get their lines printed.
    d.mms->status = 0x82;
    d.mms->respstatus = 0x80;
    testing::internal::CaptureStdout();
    // The second argument is the indentation. It applies to the header lines but not to those for
    // To, Cc and Bcc. The version is printed in decimal, 146 for 0x92, and an empty line ends the
    // output.
    mms_dump(d.mms.get(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  X-Mms-Message-Type: M-Send.req\n"
              "  X-Mms-Transaction-ID: TX1\n"
              "  X-Mms-MMS-Version: 146\n"
              "  From: 491/TYPE=PLMN\n"
              "To: 492\n"
              "To: b@ex.org\n"
              "Cc: \n"
              "Bcc: x@y\n"
              "  X-Mms-Priority: high\n"
              "  X-Mms-Sender-Visibility: 128\n"
              "  X-Mms-Delivery-Report: Yes\n"
              "  X-Mms-Read-Reply: Yes\n"
              "  X-Mms-Response-Status: 0x80\n"
              "  X-Mms-Status: Rejected\n"
              "  X-Mms-Message-Class: advertisment\n"
              "\n");
}

// ---- addresses and the PDU log ------------------------------------------------

TEST(MmsAddress, TypesAndSuffixes) {
    // The length leaves out the suffix: "4917/TYPE=PLMN" gives 4. An explicit suffix outranks an @
    // sign, so "a@b/TYPE=PLMN" has type 1. Type -1 means unknown; the length is then the whole
    // text for "x/TYPE=FOO" but ends at the last slash for "a/b/c". An empty address counts as
    // type 1 with length 0.
    const struct {
        const char *addr;
        int type, len;
    } cases[] = {
        {"4917", 1, 4},           {"a@b", 4, 3},          {"4917/TYPE=PLMN", 1, 4}, {"1.2.3.4/type=ipv4", 2, 7},
        {"::1/Type=IPv6", 3, 3},  {"x/TYPE=FOO", -1, 10}, {"a/b/c", -1, 3},         {"", 1, 0},
        {"a@b/TYPE=PLMN", 1, 3},
    };
    for (const auto &c : cases) {
        int type = 0, len = 0;
        mms_getaddrtype(c.addr, &type, &len);
        EXPECT_EQ(type, c.type) << c.addr;
        EXPECT_EQ(len, c.len) << c.addr;
    }
    Qe qe = new_qe();
    qe_option_replace(qe.get(), ZRP_KEY_SOURCEADDR, "4917/TYPE=PLMN");
    qe_option_replace(qe.get(), ZRP_KEY_DESTADDR, "a/b");
    // Moves the suffix out of the address option into the type option. For "a/b" the part behind
    // the slash is cut off although it names no type, and the type option stays unset.
    mms_fixaddresstypes(nullptr, qe.get());
    EXPECT_EQ(opt(qe.get(), ZRP_KEY_SOURCEADDR), "4917");
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_SOURCEADDRTYPE, 0), 1);
    EXPECT_EQ(opt(qe.get(), ZRP_KEY_DESTADDR), "a");
    EXPECT_EQ(opt(qe.get(), ZRP_KEY_DESTADDRTYPE), "(unset)");

    const struct {
        const char *addr;
        int type;
        const char *want;
    } writes[] = {
        {"4917", 1, "4917/TYPE=PLMN"}, {"1.2.3.4", 2, "1.2.3.4/TYPE=IPV4"}, {"::1", 3, "::1/TYPE=IPV6"},
        {"a@b", 4, "a@b"},             {"a@b", -1, "a@b"},                  {"4917", -1, "4917/TYPE=PLMN"},
    };
    // With type -1 the writer judges by the text: an @ sign means no suffix, otherwise /TYPE=PLMN
    // is added. Reading the fields back shows that the decoder leaves the suffix on the address;
    // splitting it off is up to mms_fixaddresstypes.
    for (const auto &w : writes) {
        vbuf_t v;
        vbuf_init0(&v);
        mms_append_sourceaddr(&v, w.addr, -1, w.type);
        mms_append_destaddr(&v, w.addr, -1, w.type);
        Qe q = new_qe();
        Decoded d = decode(q.get(), bytes({0x8C, 0x80, 0x98, 'T', 0}) + vstr(&v));
        ASSERT_NE(d.mms, nullptr);
        EXPECT_EQ(s0(d.mms->from), w.want);
        EXPECT_EQ(list(d.mms->to), (std::vector<std::string>{w.want}));
        vbuf_freeptr(&v);
    }
}

TEST(MmsPduDump, OptionsInLogForm) {
    Qe qe = new_qe();
    // The class field 8A may not be carried by type 129, so it is dropped on decoding and does not
    // reach the log line.
    Decoded d = decode(qe.get(), bytes({0x8C, 0x81, 0x98, 'T', 0, 0x92, 0x80, 0x93, 'O', 'k', 0, 0x8A, 0x80}));
    ASSERT_NE(d.mms, nullptr);
    qe_option_add(qe.get(), ZRP_KEY_HTTP_HEADERS, "X: y");
    vbuf_t v;
    vbuf_init0(&v);
    mms_pdudump_oh(nullptr, &qe->oh, &v);
    // The subtype is logged as a number, the raw fields and the HTTP headers as hex without
    // spaces: "X: y" becomes 583A2079. The entry's id 4711 is not part of the line, nor is the
    // response status, which is kept in the record and not among the headers.
    EXPECT_EQ(vstr(&v), " MSGSUBTYPE:129 TRANSACTION_ID:985400 RESPONSE_TEXT:934F6B00 HTTP_HEADERS:583A2079");
    vbuf_freeptr(&v);
}

}  // namespace
