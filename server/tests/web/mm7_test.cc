// MM7 and PAP documents as written: requests, replies and notifications
// checked by an independent XML parser (xmllint) for well-formedness and,
// through DTDs of the elements written, for structure; values holding
// markup characters, quotes, line breaks and non-ASCII text read back
// equal by our own reader; expiry forms; status texts; header fields of
// MIME-packed MMS; RFC 822 dates independent of the server's time zone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/protocol.h"
#include "engine/connector.h"
#include "support/engine_env.h"
#include "support/fakeclock.h"
#include "web/mm7.h"
#include "web/mms.h"
#include "web/mms_support.h"
#include "web/mmsxml.h"

namespace {

// Most tests here make a round trip: an encoder fills a Buf, the XML document is cut out of the
// result with between, xmllint judges it, and Parsed hands it to the reader under test. The reader
// works on a queue entry of its own, or on none, so what it reports comes from the document and
// not from the entry it was written from. The remaining tests feed a single function a table of
// inputs and compare its results. Expected dates and validities assume that the test clock stands
// at 2025-12-15T12:00:00Z.
const auto *const kEnv = zavtest::add_file_environment(new mmstest::Environment);
const auto *const kEngineEnv = zavtest::add_engine_environment();

using mmstest::kNow;
using mmstest::Mms;
using mmstest::Qe;

// Ties a vbuf_t to a scope. Encoders are given the address of v and fill it, and the destructor
// releases the contents even when an ASSERT leaves the test early.
struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    // Copies by length, so a NUL byte inside the data would survive. A buffer that was never
    // written has a null pointer and reads as the empty string.
    std::string str() const { return v.ptr != nullptr ? std::string(v.ptr, v.len) : std::string(); }
};

// The id matters in the MM7 tests because it is written as the TransactionID. Entries used for
// reading get "1", so finding 4711 after parsing proves that it came from the document.
Qe new_qe(const char *id = "4711") {
    Qe q(qe_create());
    qe_option_add(q.get(), ZRP_KEY_ID, id);
    return q;
}

// An MMS of a text part and a SMIL part for qe.
Mms new_mms(QE *qe, bool smil = true) {
    Mms m(mms_create());
    // The MMS only points to the entry, which the caller's Qe still owns. The tests therefore
    // declare the entry before the MMS, so that it is destroyed after it.
    m->qe = qe;
    // 129 is normal priority, for which the SOAP writer emits no Priority element, while 130 is
    // written as "high". The version 0x92 appears as "1.2" in header fields.
    m->priority = 129;
    m->mmsversion = 0x92;
    // Releases the body that came with the new MMS before the pointer is overwritten, as it would
    // leak otherwise.
    mimemail_freepart(m->body);
    m->body = mimepart_create("multipart/mixed", nullptr, nullptr);
    // The list gets mimemail_freepart as its release function, so the parts appended below belong
    // to the list and are not freed here.
    m->body->parts = pbuf_create(4, 0, mimemail_freepart);
    mimepart_t *text = mimepart_create("text/plain", "<t1>", "hello.txt");
    text->body = vbuf_createbuf("hello");
    pbuf_append(m->body->parts, text);
    // The presence of this part decides the container type the MIME writer picks:
    // multipart/related with it, multipart/mixed without it.
    if (smil) {
        mimepart_t *s = mimepart_create("application/smil", "<s1>", "pres.smil");
        s->body = vbuf_createbuf("<smil/>");
        pbuf_append(m->body->parts, s);
    }
    return m;
}

// A connector of the kind with one child, both freed at the end.
class Cc {
public:
    Cc(const char *name, int protocol, int subprotocol) {
        c_ = connector_create(name);
        c_->protocol = static_cast<protocol_t>(protocol);
        c_->subprotocol = subprotocol;
        c_->max_vp = -1;
        cc_ = connectorchild_create(c_, 0);
    }
    ~Cc() {
        // The child goes first because it was created on the connector and refers to it.
        connectorchild_destroy(cc_);
        connector_free(c_);
    }
    // A copy would destroy the same child and connector a second time.
    Cc(const Cc &) = delete;
    Cc &operator=(const Cc &) = delete;
    // Lets a Cc be passed straight to the encoders, or stored in a case table, where a
    // connectorchild_t pointer is wanted. The Cc must outlive such a pointer.
    operator connectorchild_t *() const { return cc_; }
    connectorchild_t *operator->() const { return cc_; }

private:
    connector_t *c_;
    connectorchild_t *cc_;
};

std::string temp_file(const std::string &content, const char *suffix) {
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/mm7testXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    // mkstemp wants the X characters at the end of its template, so the suffix is added afterwards
    // by renaming. The caller has to delete the file under the returned name.
    std::string p = std::string(path) + suffix;
    rename(path, p.c_str());
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before another process is asked to read it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

// xmllint's verdict: 0 well formed (and valid against dtd when given).
int xmllint(const std::string &doc, const std::string &dtd = "") {
    const std::string f = temp_file(doc, ".xml");
    // With --nonet no DTD is fetched over the network, so a DOCTYPE naming a public address does
    // not make the result depend on a connection.
    std::string cmd = "xmllint --noout --nonet ";
    std::string d;
    if (!dtd.empty()) {
        d = temp_file(dtd, ".dtd");
        cmd += "--dtdvalid " + d + " ";
    }
    // The messages of xmllint are dropped, which is why callers add the document itself to the
    // failed expectation.
    cmd += f + " 2>/dev/null";
    // system returns a wait status that is 0 only if the command ran and exited with 0. A machine
    // without xmllint therefore fails these tests and does not skip them.
    const int rc = system(cmd.c_str());
    unlink(f.c_str());
    if (!d.empty()) unlink(d.c_str());
    return rc;
}

// Returns the text from the first occurrence of from up to and including the next to, or "" if
// either is missing. For "xx<a>1</a>yy" with "<a>" and "</a>", a is 2 and b is 6, so 6 + 4 - 2 = 8
// characters are taken, "<a>1</a>".
std::string between(const std::string &s, const std::string &from, const std::string &to) {
    const size_t a = s.find(from);
    const size_t b = s.find(to, a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) return "";
    return s.substr(a, b + to.size() - a);
}

// The element structure of the SubmitReq we write (SOAP names unprefixed
// by DTD rules, so the prefixes are declared as written).
const char *const kSubmitReqDtd = R"DTD(
<!ELEMENT env:Envelope (env:Header, env:Body)>
<!ATTLIST env:Envelope xmlns:env CDATA #FIXED "http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd CDATA #IMPLIED xmlns:xsi CDATA #IMPLIED>
<!ELEMENT env:Header (ns1:TransactionID | TransactionID)>
<!ELEMENT ns1:TransactionID (#PCDATA)>
<!ATTLIST ns1:TransactionID env:mustUnderstand CDATA #REQUIRED env:encodingStyle CDATA #IMPLIED xsi:type CDATA #IMPLIED xmlns:ns1 CDATA #REQUIRED>
<!ELEMENT TransactionID (#PCDATA)>
<!ATTLIST TransactionID env:mustUnderstand CDATA #REQUIRED env:encodingStyle CDATA #IMPLIED xmlns CDATA #REQUIRED>
<!ELEMENT env:Body (SubmitReq | DeliverReq)>
<!ENTITY % req "(MM7Version, MMSRelayServerID?, SenderIdentification?, Recipients, TimeStamp, EarliestDeliveryTime?, ExpiryDate?, DeliveryReport, ReadReply, Priority?, Subject?, DistributionIndicator, Content)">
<!ELEMENT SubmitReq %req;>
<!ELEMENT DeliverReq %req;>
<!ATTLIST SubmitReq xmlns CDATA #REQUIRED>
<!ATTLIST DeliverReq xmlns CDATA #REQUIRED>
<!ELEMENT SenderIdentification (VASPID?, VASID?, SenderAddress?)>
<!ELEMENT SenderAddress (Number | ShortCode | RFC2822Address)>
<!ELEMENT Recipients (To, Cc?, Bcc?)>
<!ELEMENT To (Number | ShortCode | RFC2822Address)+>
<!ELEMENT Cc EMPTY>
<!ELEMENT Bcc EMPTY>
<!ELEMENT Number (#PCDATA)>
<!ATTLIST Number displayOnly (true|false) #IMPLIED>
<!ELEMENT ShortCode (#PCDATA)>
<!ATTLIST ShortCode displayOnly (true|false) #IMPLIED>
<!ELEMENT RFC2822Address (#PCDATA)>
<!ELEMENT Content EMPTY>
<!ATTLIST Content allowAdaptations (true|false) #IMPLIED href CDATA #REQUIRED>
<!ELEMENT MM7Version (#PCDATA)> <!ELEMENT MMSRelayServerID (#PCDATA)> <!ELEMENT VASPID (#PCDATA)>
<!ELEMENT VASID (#PCDATA)> <!ELEMENT TimeStamp (#PCDATA)> <!ELEMENT EarliestDeliveryTime (#PCDATA)>
<!ELEMENT ExpiryDate (#PCDATA)> <!ELEMENT DeliveryReport (#PCDATA)> <!ELEMENT ReadReply (#PCDATA)>
<!ELEMENT Priority (#PCDATA)> <!ELEMENT Subject (#PCDATA)> <!ELEMENT DistributionIndicator (#PCDATA)>
)DTD";

// Stands in for the DTD named in the DOCTYPE of the documents. A push-message may hold several
// addresses but a resultnotification-message exactly one, so an extra recipient in a push can pass
// validation and has to be caught by counting the parsed recipients.
const char *const kPapDtd = R"DTD(
<!ELEMENT pap (push-message | resultnotification-message | push-response | cancel-response |
               resultnotification-response | statusquery-response | ccq-response | badmessage-response)?>
<!ATTLIST pap product-name CDATA #IMPLIED>
<!ELEMENT push-message (address+, quality-of-service?)>
<!ATTLIST push-message push-id CDATA #REQUIRED deliver-before-timestamp CDATA #IMPLIED
          deliver-after-timestamp CDATA #IMPLIED ppg-notify-requested-to CDATA #IMPLIED>
<!ELEMENT address EMPTY>
<!ATTLIST address address-value CDATA #REQUIRED>
<!ELEMENT quality-of-service EMPTY>
<!ATTLIST quality-of-service priority (high|medium|low) "medium" delivery-method CDATA #IMPLIED>
<!ELEMENT resultnotification-message (address, quality-of-service?)>
<!ATTLIST resultnotification-message push-id CDATA #REQUIRED code CDATA #REQUIRED
          message-state (rejected|pending|undeliverable|expired|aborted|timeout|cancelled|delivered) #REQUIRED>
<!ELEMENT push-response (response-result)>
<!ATTLIST push-response push-id CDATA #REQUIRED>
<!ELEMENT response-result EMPTY>
<!ATTLIST response-result code CDATA #REQUIRED desc CDATA #IMPLIED message-id CDATA #IMPLIED>
<!ELEMENT cancel-response (cancel-result)>
<!ATTLIST cancel-response push-id CDATA #REQUIRED>
<!ELEMENT cancel-result EMPTY>
<!ATTLIST cancel-result code CDATA #REQUIRED desc CDATA #IMPLIED message-id CDATA #IMPLIED>
<!ELEMENT resultnotification-response EMPTY>
<!ATTLIST resultnotification-response push-id CDATA #IMPLIED code CDATA #REQUIRED desc CDATA #IMPLIED message-id CDATA #IMPLIED>
<!ELEMENT statusquery-response EMPTY>
<!ATTLIST statusquery-response code CDATA #REQUIRED desc CDATA #IMPLIED message-id CDATA #IMPLIED>
<!ELEMENT ccq-response EMPTY>
<!ATTLIST ccq-response code CDATA #REQUIRED desc CDATA #IMPLIED message-id CDATA #IMPLIED>
<!ELEMENT badmessage-response EMPTY>
<!ATTLIST badmessage-response code CDATA #REQUIRED desc CDATA #IMPLIED message-id CDATA #IMPLIED>
)DTD";

// MessageID is optional in SubmitRsp and not allowed in DeliverRsp, so a reply to a DeliverReq
// that carried one would fail validation.
const char *const kSubmitRspDtd = R"DTD(
<!ELEMENT env:Envelope (env:Header, env:Body)>
<!ATTLIST env:Envelope xmlns:env CDATA #FIXED "http://schemas.xmlsoap.org/soap/envelope/">
<!ELEMENT env:Header (mm7:TransactionID)>
<!ELEMENT mm7:TransactionID (#PCDATA)>
<!ATTLIST mm7:TransactionID xmlns:mm7 CDATA #REQUIRED env:mustUnderstand CDATA #REQUIRED>
<!ELEMENT env:Body (SubmitRsp | DeliverRsp)>
<!ELEMENT SubmitRsp (MM7Version, Status, MessageID?)>
<!ELEMENT DeliverRsp (MM7Version, Status)>
<!ATTLIST SubmitRsp xmlns CDATA #REQUIRED>
<!ATTLIST DeliverRsp xmlns CDATA #REQUIRED>
<!ELEMENT Status (StatusCode, StatusText)>
<!ELEMENT MM7Version (#PCDATA)> <!ELEMENT StatusCode (#PCDATA)> <!ELEMENT StatusText (#PCDATA)>
<!ELEMENT MessageID (#PCDATA)>
)DTD";

// Runs the reader in its constructor and keeps the outcome for the expectations. The entry passed
// in is borrowed and must live longer than this object; it may be null for replies, which are
// checked through info alone.
struct Parsed {
    parseinfo_t info{};
    Mms mms;
    int rc = 0;
    // The status is preset before parsing. With the default of 1000 a document's own code 1000
    // cannot be told from the preset, so the PAP reply test passes PAP_STATUS_NONE.
    Parsed(const std::string &doc, QE *qe, int papstatus = 1000) {
        info.qe = qe;
        info.papstatus = papstatus;
        rc = mms_parse_xml(doc.data(), static_cast<int>(doc.size()), &info);
        // Takes ownership of the MMS the reader made, if there is one. info.mms keeps pointing to
        // it, and the destructor clears info before mms is released, so parseinfo_clear must leave
        // the MMS itself alone.
        mms.reset(info.mms);
    }
    ~Parsed() { parseinfo_clear(&info); }
};

std::string recipient(const mms_t *m, int i) {
    // Maps a missing entry to "", because building a std::string from a null pointer is undefined.
    // A wrong index then shows up as a failed comparison.
    const char *s = static_cast<const char *>(pbuf_getat(m->to, i));
    return s != nullptr ? s : "";
}

// ---- status texts ---------------------------------------------------------

TEST(Mm7StatusText, TablesAndUnknownCodes) {
    // The two tables treat unknown codes differently: MM7 gives the fixed text "Unknown", also for
    // negative codes, while PAP puts the number into the text, as in "Error 1234, something".
    const struct {
        bool mm7;
        int code;
        const char *text;
    } cases[] = {
        {true, 1000, "Success"},          {true, 2007, "Message Format Corrupt"},
        {true, 3003, "Multiple Addresses Not Supported"}, {true, 4007, "Service Denied"},
        {true, 1001, "Unknown"},          {true, -5, "Unknown"},
        {false, 1001, "Accepted"},        {false, 3004, "Capabilites Matching Not Supported"},
        {false, 5000, "Mobile Client Aborted"}, {false, 1234, "Error 1234, something"},
    };
    size_t longest = 0;
    for (const auto &k : cases) {
        Buf t;
        // The buffer starts with other text to show that the functions replace the contents and do
        // not append to them.
        vbuf_append(&t.v, "old text");
        if (k.mm7) mm7_getstatustext(k.code, &t.v);
        else pap_getstatustext(k.code, &t.v);
        EXPECT_EQ(t.str(), k.text) << k.code;
        // Texts built around a number are left out, since their length depends on the code.
        if (strncmp(k.text, "Error", 5) != 0) longest = std::max(longest, t.str().size());
    }
    // This is the length of "Capabilites Matching Not Supported", the longest fixed text among the
    // cases above. It says nothing about codes that are not listed there.
    EXPECT_EQ(longest, 34u);
}

// ---- MM7 requests ---------------------------------------------------------

struct SoapCase {
    // Only labels failures through SCOPED_TRACE. The other three values go to the encoder as they
    // are, without any escaping by the test.
    const char *name;
    const char *subject;
    const char *source;
    const char *dest;
};

// Values with markup, quotes, line breaks and UTF-8 or Latin-1 text are
// written so that the document stays valid and reads back as the value.
TEST(Mm7SubmitReq, HostileValuesStayTextAndReadBackEqual) {
    Cc cc("mm7out", PROTOCOL_MM7, 0);
    // The VASP ID is not compared after parsing. It is there so that the document has to survive
    // markup in a value taken from the connector too.
    cc->connector->vaspid = xstrdup("vasp&<1>");
    // Unescaped, the "markup" source would close its own elements and open a second Recipients
    // block with the number 999. In "utf8" the literal is split before "e" because the compiler
    // would otherwise read that letter as another digit of the hex escape. The "newline" subject
    // needs its carriage return written as a character reference, since XML parsers turn a literal
    // CR LF into LF.
    const SoapCase cases[] = {
        {"plain", "Hello", "12345678", "4912345"},
        {"markup", "a<b>&c\"d'e", "1</Number></SenderAddress></SenderIdentification><Recipients><To><Number>999",
         "49<1>"},
        {"utf8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9", "user&x@example.org"},
        {"newline", "line1\r\nline2\ttab", "1\n2", "49 1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Qe qe = new_qe();
        Mms m = new_mms(qe.get());
        Buf h, b, src, dst;
        vbuf_append(&src.v, k.source);
        vbuf_append(&dst.v, k.dest);
        mms_encodesoap(cc, &h.v, &b.v, m.get(), k.subject, &src.v, &dst.v);
        // The body is a MIME multipart whose XML part is followed by the message content, so only
        // the envelope can be given to an XML parser.
        const std::string soap = between(b.str(), "<?xml", "</env:Envelope>");
        ASSERT_FALSE(soap.empty()) << b.str();
        // Well-formedness is checked apart from validity, so a failure shows whether the escaping
        // or the structure is wrong.
        EXPECT_EQ(xmllint(soap), 0) << soap;
        EXPECT_EQ(xmllint(soap, kSubmitReqDtd), 0) << soap;

        Qe in = new_qe("1");
        Parsed p(soap, in.get());
        ASSERT_EQ(p.rc, 0);
        // 128 is what the reader reports for a SubmitReq. A DeliverReq gives 135.
        EXPECT_EQ(p.info.messagetype, 128);
        ASSERT_NE(p.mms, nullptr);
        ASSERT_EQ(pbuf_size(p.mms->to), 1);
        const std::string d = k.dest;
        EXPECT_EQ(recipient(p.mms.get(), 0), d.find('@') != std::string::npos ? d : d + "/TYPE=PLMN");
        ASSERT_NE(p.mms->from, nullptr);
        EXPECT_EQ(std::string(p.mms->from), k.source);
        EXPECT_EQ(std::string(qe_option_get(in.get(), ZRP_KEY_SUBJECT)),
                  std::string(k.subject) == "line1\r\nline2\ttab" ? "line1\r\nline2\ttab" : k.subject);
        EXPECT_STREQ(p.mms->transactionid, "4711");
        EXPECT_STREQ(p.info.contentid, "mmsbody");
    }
}

TEST(Mm7SubmitReq, LatinOneBytesAreWrittenAsCharacters) {
    Cc cc("mm7latin", PROTOCOL_MM7, 0);
    Qe qe = new_qe();
    Mms m = new_mms(qe.get());
    Buf h, b, dst;
    vbuf_append(&dst.v, "4912");
    // The byte E9 at the end of the string is no valid UTF-8, so the writer takes it as the
    // Latin-1 character U+00E9. It becomes the reference &#xE9; in the document and comes back as
    // the two UTF-8 bytes C3 A9, so this value is equal in meaning but not in bytes.
    mms_encodesoap(cc, &h.v, &b.v, m.get(), "caf\xE9", nullptr, &dst.v);
    const std::string soap = between(b.str(), "<?xml", "</env:Envelope>");
    EXPECT_NE(soap.find("<Subject>caf&#xE9;</Subject>"), std::string::npos);
    EXPECT_EQ(xmllint(soap), 0);
    Qe in = new_qe("1");
    Parsed p(soap, in.get());
    EXPECT_EQ(std::string(qe_option_get(in.get(), ZRP_KEY_SUBJECT)), "caf\xC3\xA9");
}

TEST(Mm7SubmitReq, MultipartAndHttpHeaders) {
    Cc cc("mm7parts", PROTOCOL_MM7, 0);
    // The writer appends ".1" to the configured boundary, hence "BND.1" in the header expected
    // below.
    cc->connector->mimeboundary = xstrdup("BND");
    Qe qe = new_qe();
    Mms m = new_mms(qe.get());
    Buf h, b, dst;
    vbuf_append(&dst.v, "4912");
    // Subject and source are null and the connector has no sender settings either, which is what
    // the checks for absent elements rely on.
    mms_encodesoap(cc, &h.v, &b.v, m.get(), nullptr, nullptr, &dst.v);
    const std::string hs = h.str(), bs = b.str();
    // The start parameter has to name the Content-ID of the part holding the envelope. The check
    // on the body below looks for the same <mm7-submit>.
    EXPECT_NE(hs.find("Content-Type: multipart/related; boundary=\"BND.1\"; type=\"text/xml\"; start=\"<mm7-submit>\""),
              std::string::npos) << hs;
    EXPECT_NE(hs.find("SOAPAction: \"\"\r\n"), std::string::npos);
    EXPECT_NE(hs.find("Accept: application/soap+xml, application/dime, multipart/related, text/*\r\n"), std::string::npos);
    EXPECT_NE(bs.find("<mm7-submit>"), std::string::npos);
    // The inner multipart refers to its SMIL part by the name "pres.smil" and not by the
    // Content-ID <s1> that new_mms also gives it.
    EXPECT_NE(bs.find("start=\"pres.smil\""), std::string::npos) << bs;
    EXPECT_EQ(bs.find("<Subject>"), std::string::npos);
    EXPECT_EQ(bs.find("<SenderIdentification>"), std::string::npos);  // nothing to identify
    EXPECT_EQ(bs.find("<Priority>"), std::string::npos);               // normal
    // Without an interface version set on the connector, the namespace falls back to this release.
    EXPECT_NE(bs.find("xmlns=\"" MM7_SCHEMA_NS "REL-5-MM7-1-2\""), std::string::npos);
    // The MMS's own parts are untouched.
    EXPECT_EQ(pbuf_size(m->body->parts), 2);
}

TEST(Mm7SubmitReq, ExpiryDurationOrAbsoluteDate) {
    Cc cc("mm7vp", PROTOCOL_MM7, 0);
    // Validities below 20 days are written as a duration and longer ones as a date. 90061 is 86400
    // + 3600 + 60 + 1, so one of each unit; 1727999 is the last second before the limit; 1728000
    // is exactly 20 days, which leads from 15 December to 4 January. Units that are zero are left
    // out, and a validity of 0 writes no element at all.
    const struct {
        int vp;
        const char *expiry;
    } cases[] = {
        {3600, "<ExpiryDate>PT1H</ExpiryDate>"},
        {90061, "<ExpiryDate>P1DT1H1M1S</ExpiryDate>"},
        {86400, "<ExpiryDate>P1D</ExpiryDate>"},
        {1727999, "<ExpiryDate>P19DT23H59M59S</ExpiryDate>"},
        {1728000, "<ExpiryDate>2026-01-04T12:00:00Z</ExpiryDate>"},
        {0, nullptr},
    };
    for (const auto &k : cases) {
        Qe qe = new_qe();
        qe_option_replaceint(qe.get(), ZRP_KEY_VP, k.vp);
        Mms m = new_mms(qe.get());
        Buf h, b, dst;
        vbuf_append(&dst.v, "4912");
        mms_encodesoap(cc, &h.v, &b.v, m.get(), nullptr, nullptr, &dst.v);
        const std::string s = b.str();
        EXPECT_NE(s.find("<TimeStamp>2025-12-15T12:00:00.000Z</TimeStamp>"), std::string::npos);
        if (k.expiry == nullptr) {
            EXPECT_EQ(s.find("<ExpiryDate>"), std::string::npos);
            continue;
        }
        EXPECT_NE(s.find(k.expiry), std::string::npos) << k.vp << "\n" << s;
        // Read back, the validity is what was written.
        Qe in = new_qe("1");
        Parsed p(between(s, "<?xml", "</env:Envelope>"), in.get());
        ASSERT_EQ(p.rc, 0);
        // For the date form the reader has to subtract the current time again. The result is
        // exactly 1728000 only because the clock does not move between writing and reading.
        EXPECT_EQ(qe_option_getint(in.get(), ZRP_KEY_VP, -1), k.vp);
    }
}

TEST(Mm7SubmitReq, ConnectorKindsShapeTheDocument) {
    // This connector yields a DeliverReq with an unprefixed TransactionID, a newer default release
    // and no Cc element. The DTD accepts both this form and the prefixed one of the other
    // connector.
    Cc tm("mm7tmo", PROTOCOL_MM7, 3);
    tm->connector->smscop = static_cast<zrp_operation_t>(2);
    connector_option_add(tm->connector, ZRP_KEY_SENDERADDRESS, "12345");
    Cc mail("mm7mail", PROTOCOL_MM7, 0);
    mail->connector->interfaceversion_str = xstrdup("REL-6-MM7-1-4");
    // No source is passed to the encoder below, so the sender comes from this option. The "@"
    // selects RFC2822Address, while the plain digits of the first connector become a ShortCode.
    connector_option_add(mail->connector, ZRP_KEY_SENDERADDRESS, "vas@example.org");
    Qe qe = new_qe();
    qe_option_add(qe.get(), ZRP_KEY_MMS_RELAY_SERVER_ID, "relay<1>");
    // Both connectors encode this same MMS, one after the other, so the first call must not change
    // it.
    Mms m = new_mms(qe.get());
    m->priority = 130;
    Buf dst;
    vbuf_append(&dst.v, "4912");
    {
        Buf h, b;
        mms_encodesoap(tm, &h.v, &b.v, m.get(), nullptr, nullptr, &dst.v);
        const std::string s = between(b.str(), "<?xml", "</env:Envelope>");
        EXPECT_NE(s.find("<TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xmlns=\"" MM7_SCHEMA_NS
                         "REL-5-MM7-1-3\">4711</TransactionID>"),
                  std::string::npos) << s;
        EXPECT_NE(s.find("<DeliverReq xmlns="), std::string::npos);
        EXPECT_EQ(s.find("<Cc/>"), std::string::npos);
        EXPECT_NE(s.find("<SenderAddress><ShortCode>12345</ShortCode></SenderAddress>"), std::string::npos);
        EXPECT_NE(s.find("<Priority>high</Priority>"), std::string::npos);
        EXPECT_NE(s.find("<MMSRelayServerID>relay&lt;1&gt;</MMSRelayServerID>"), std::string::npos);
        EXPECT_EQ(xmllint(s, kSubmitReqDtd), 0) << s;
        Qe in = new_qe("1");
        Parsed p(s, in.get());
        EXPECT_EQ(p.info.messagetype, 135);
        // The message type is also stored in the queue entry, where it stays available once the
        // parse result is gone.
        EXPECT_EQ(qe_option_getint(in.get(), ZRP_KEY_MSGSUBTYPE, 0), 135);
        EXPECT_EQ(p.mms->priority, 130);
        EXPECT_STREQ(qe_option_get(in.get(), ZRP_KEY_MMS_RELAY_SERVER_ID), "relay<1>");
    }
    {
        Buf h, b;
        mms_encodesoap(mail, &h.v, &b.v, m.get(), nullptr, nullptr, &dst.v);
        const std::string s = between(b.str(), "<?xml", "</env:Envelope>");
        EXPECT_NE(s.find("<ns1:TransactionID"), std::string::npos);
        EXPECT_NE(s.find("REL-6-MM7-1-4"), std::string::npos);
        EXPECT_NE(s.find("<SenderAddress><RFC2822Address>vas@example.org</RFC2822Address></SenderAddress>"),
                  std::string::npos) << s;
        EXPECT_EQ(xmllint(s, kSubmitReqDtd), 0) << s;
    }
}

// ---- MM7 replies ----------------------------------------------------------

TEST(Mm7SubmitRsp, WrittenValidAndReadBack) {
    // The type is that of the request being answered: 128 gives a SubmitRsp and 135 a DeliverRsp.
    // A missing transaction ID is written as "0", and in the last case the message ID must be
    // dropped although it is passed in.
    const struct {
        int type;
        const char *tid, *mid;
        int status;
    } cases[] = {
        {128, "t<1>", "m&\"1\"", 1000},
        {128, nullptr, nullptr, 2007},
        {135, "t2", "never-written", 4003},
    };
    for (const auto &k : cases) {
        Buf b;
        mms_encodesoap_submitresp(nullptr, &b.v, k.type, k.tid, k.mid, k.status, nullptr);
        const std::string s = b.str();
        // Nothing may follow the closing tag of the envelope, not even a line break.
        EXPECT_EQ(s.back(), '>');
        EXPECT_EQ(xmllint(s, kSubmitRspDtd), 0) << s;
        Parsed p(s, nullptr);
        ASSERT_EQ(p.rc, 0) << s;
        // The reader reports 129 for both kinds of reply, so the type alone does not tell which
        // request was answered.
        EXPECT_EQ(p.info.messagetype, 129);
        EXPECT_EQ(p.info.mm7status, k.status);
        EXPECT_STREQ(p.info.transactionid, k.tid != nullptr ? k.tid : "0");
        Buf t;
        mm7_getstatustext(k.status, &t.v);
        // The text in the document has to be the one that the status table gives for the code.
        EXPECT_EQ(std::string(p.info.statustext), t.str());
        if (k.type == 135 || k.mid == nullptr) EXPECT_EQ(p.info.messageid, nullptr);
        else EXPECT_STREQ(p.info.messageid, k.mid);
    }
}

// ---- PAP ------------------------------------------------------------------

TEST(Mm7PapPush, NotifyAddressCannotAddRecipients) {
    Cc cc("ppg", PROTOCOL_PAP, 5);
    cc->connector->force_dlr_out = 1;
    Qe qe = new_qe("812");
    qe_option_replaceint(qe.get(), ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
    // Unescaped, the quote and "/>" would end the tag early and the rest would become an address
    // element for 999. Escaped, the whole string must come back as the notification address, and
    // the push must keep its single recipient.
    qe_option_add(qe.get(), ZRP_KEY_DLRADDRESS, "x\"/><address address-value=\"999");
    qe_option_replaceint(qe.get(), ZRP_KEY_VP, 3600);
    qe_option_replacetime(qe.get(), ZRP_KEY_DELTIME, kNow + 60);
    qe_option_replaceint(qe.get(), ZRP_KEY_PRIORITY, 1);
    // Written as it stands, the line break would end the Subject field and start a Bcc field in
    // the MIME headers.
    qe_option_add(qe.get(), ZRP_KEY_SUBJECT, "evil\r\nBcc: x");
    Mms m = new_mms(qe.get(), false);
    m->messageclass = 129;
    Buf h, b, src, dst;
    vbuf_append(&src.v, "123");
    vbuf_append(&dst.v, "49\"<1");
    mms_encodepap(cc, &h.v, &b.v, m.get(), "B", &src.v, &dst.v);
    const std::string all = b.str();
    const std::string pap = between(all, "<?xml", "</pap>");
    ASSERT_FALSE(pap.empty()) << all;
    // The DOCTYPE names the published DTD: check against ours, offline.
    std::string local = pap;
    // Removes everything from the DOCTYPE up to the root element, the count being the distance
    // between the two positions. The space in "<pap " matches because the element is written with
    // attributes. If there were no DOCTYPE, erase would throw out_of_range and the test would
    // fail.
    local.erase(local.find("<!DOCTYPE"), local.find("<pap ") - local.find("<!DOCTYPE"));
    EXPECT_EQ(xmllint(local, kPapDtd), 0) << pap;
    EXPECT_EQ(xmllint(pap), 0) << pap;
    EXPECT_EQ(all.find("Bcc: x"), std::string::npos);  // header with a line break left out
    EXPECT_NE(all.find("X-MMS-Message-Class: advertisment"), std::string::npos) << all;
    EXPECT_NE(all.find("X-MMS-MMS-Version: 1.2"), std::string::npos);
    EXPECT_NE(all.find("From: 123/TYPE=PLMN"), std::string::npos);
    // The MMS was built without a SMIL part, so its content is the mixed type, whereas the outer
    // entity that joins the PAP document and the content is multipart/related.
    EXPECT_NE(all.find("application/vnd.wap.multipart.mixed"), std::string::npos);
    EXPECT_NE(h.str().find("multipart/related"), std::string::npos);

    Qe in = new_qe("1");
    Parsed p(pap, in.get());
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.messagetype, 144);
    ASSERT_EQ(pbuf_size(p.mms->to), 1);
    EXPECT_EQ(recipient(p.mms.get(), 0), "49\"<1/TYPE=PLMN");
    EXPECT_STREQ(p.info.dlrurl, "x\"/><address address-value=\"999");
    // The push ID is the ID of the entry that was sent, which lets a later result notification be
    // matched to it.
    EXPECT_STREQ(p.mms->pushid, qe_id_s(qe.get()));
    // The document carries points in time, so the reader has to turn the expiry back into seconds
    // from now, while the delivery time stays absolute.
    EXPECT_EQ(qe_option_getint(in.get(), ZRP_KEY_VP, -1), 3600);
    EXPECT_EQ(qe_option_gettime(in.get(), ZRP_KEY_DELTIME, -1), kNow + 60);
    // The entry's priority 1 goes out as a quality of service and returns on the scale of the MMS,
    // where 130 is high.
    EXPECT_EQ(p.mms->priority, 130);
}

TEST(Mm7PapResultNotification, StatusMapsToCodeAndState) {
    // Several statuses share one state, so the way back is lossy: 2, 8 and 10 are all pending and
    // return as 8, and 9, 11 and 12 return as 9. The status is derived from the state and not from
    // the code, as 3 and 6 differ in code (2000 and 2001) but both are rejected and return as 6.
    const struct {
        int status, code;
        const char *state;
        int back;  // status read back
    } cases[] = {
        {1, 1000, "delivered", 1}, {2, 1001, "pending", 8},  {8, 1001, "pending", 8},
        {10, 1001, "pending", 8},  {3, 2000, "rejected", 6}, {4, 2001, "aborted", 7},
        {7, 2001, "aborted", 7},   {5, 2001, "expired", 5},  {6, 2001, "rejected", 6},
        {9, 2000, "undeliverable", 9}, {12, 2001, "undeliverable", 9}, {11, 2001, "undeliverable", 9},
    };
    for (const auto &k : cases) {
        Qe qe = new_qe();
        qe_option_replaceint(qe.get(), ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        qe_option_replaceint(qe.get(), ZRP_KEY_STATUS, k.status);
        // In a notification the push ID is this stored ID of the earlier message and not the ID of
        // the entry itself.
        qe_option_add(qe.get(), ZRP_KEY_MESSAGEIDIN, "push&1");
        qe_option_add(qe.get(), ZRP_KEY_DESTADDR, "49\"1");
        Mms m = new_mms(qe.get());
        Buf h, b;
        // The connector, the boundary and both addresses are null, so the recipient has to come
        // from the entry's destination address.
        mms_encodepap(nullptr, &h.v, &b.v, m.get(), nullptr, nullptr, nullptr);
        // A notification has no content to carry, so it is sent as bare XML without a multipart
        // around it.
        EXPECT_EQ(h.str(), "Content-Type: application/xml\r\n");
        const std::string s = b.str();
        EXPECT_NE(s.find("code=\"" + std::to_string(k.code) + "\" message-state=\"" + k.state + "\""),
                  std::string::npos) << s;
        EXPECT_EQ(s.substr(s.size() - 6), "</pap>");
        std::string local = s;
        local.erase(local.find("<!DOCTYPE"), local.find("<pap ") - local.find("<!DOCTYPE"));
        EXPECT_EQ(xmllint(local, kPapDtd), 0) << s;
        Qe in = new_qe("1");
        Parsed p(s, in.get());
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.info.messagetype, 148);
        EXPECT_EQ(p.info.papstatus, k.code);
        EXPECT_EQ(p.mms->status, k.back);
        EXPECT_STREQ(p.mms->pushid, "push&1");
        EXPECT_EQ(recipient(p.mms.get(), 0), "49\"1/TYPE=PLMN");
        EXPECT_EQ(qe_option_getint(in.get(), ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_DLR);
    }
}

TEST(Mm7PapReply, TypesVersionsAndPushIds) {
    Cc cmg("cmgpap", PROTOCOL_CMGPAP, 0);
    // All rows pass the same push ID and message ID, and the two flags say whether they may appear
    // in the document. Only the second row, a CMGPAP connector with version 2.0 and code 1001,
    // expects the message ID. An unknown type such as 99 falls back to badmessage-response, which
    // reads back as 154.
    const struct {
        connectorchild_t *cc;
        int type, code, major, minor;
        const char *element;
        bool pushid, messageid;
        // A value of -1 means that the result of reading this reply is not checked; its PAP
        // version still is.
        int parsedtype;
    } cases[] = {
        {nullptr, 145, 1001, 1, 0, "<push-response push-id=\"id&lt;1\">\n  <response-result code=\"1001\" desc=\"Accepted\"/>", true, false, 145},
        {cmg, 145, 1001, 2, 0, "<response-result message-id=\"m&amp;1\" code=\"1001\"", true, true, 145},
        {cmg, 145, 2000, 1, 0, "<response-result code=\"2000\" desc=\"Bad Request\"/>", true, false, 145},
        {nullptr, 147, 1000, 1, 0, "<cancel-response push-id=\"id&lt;1\">\n  <cancel-result code=\"1000\"", true, false, -1},
        {nullptr, 149, 1000, 1, 0, "<resultnotification-response push-id=\"id&lt;1\" code=\"1000\" desc=\"Ok\"/>", true, false, 149},
        {nullptr, 151, 1000, 1, 0, "<statusquery-response code=\"1000\"", false, false, -1},
        {nullptr, 153, 1000, 1, 0, "<ccq-response code=\"1000\"", false, false, -1},
        {nullptr, 99, 3001, 1, 0, "<badmessage-response code=\"3001\" desc=\"Not Implemented\"/>", false, false, 154},
    };
    for (const auto &k : cases) {
        Buf b;
        mms_encodepap_reply(k.cc, &b.v, k.type, k.code, k.major, k.minor, "id<1", "m&1");
        const std::string s = b.str();
        SCOPED_TRACE(s);
        EXPECT_NE(s.find(k.element), std::string::npos);
        EXPECT_EQ(s.find("push-id") != std::string::npos, k.pushid);
        EXPECT_EQ(s.find("message-id") != std::string::npos, k.messageid);
        EXPECT_NE(s.find("//DTD PAP " + std::to_string(k.major) + "." + std::to_string(k.minor) + "//EN\""),
                  std::string::npos);
        std::string local = s;
        local.erase(local.find("<!DOCTYPE"), local.find("<pap ") - local.find("<!DOCTYPE"));
        EXPECT_EQ(xmllint(local, kPapDtd), 0);
        EXPECT_EQ(xmllint(s), 0);
        // Starts from PAP_STATUS_NONE so that a code found afterwards must have been read from the
        // document.
        Parsed p(s, nullptr, PAP_STATUS_NONE);
        // The version is given in the DOCTYPE, so the complete document is parsed here and not the
        // local copy without it.
        EXPECT_EQ(p.info.papmajor, k.major);
        EXPECT_EQ(p.info.papminor, k.minor);
        if (k.parsedtype > 0) {
            EXPECT_EQ(p.rc, 0);
            EXPECT_EQ(p.info.messagetype, k.parsedtype);
            EXPECT_EQ(p.info.papstatus, k.code);
        }
        if (k.type == 145) {
            EXPECT_STREQ(p.info.pushid, "id<1");
        }
        if (k.messageid) {
            EXPECT_STREQ(p.info.messageid, "m&1");
        }
    }
}

// ---- MIME entity and header fields ----------------------------------------

TEST(Mm7Mime, SmilMakesRelatedEntity) {
    for (bool smil : {true, false}) {
        Qe qe = new_qe();
        Mms m = new_mms(qe.get(), smil);
        Buf v;
        mms_encodemime(&v.v, m.get(), "Q");
        const std::string s = v.str();
        // Searching backwards from position 0 can only match at the very start, so this tests that
        // the entity begins with its Content-Type field.
        EXPECT_EQ(s.rfind(smil ? "Content-Type: multipart/related; boundary=\"Q.1\"" : "Content-Type: multipart/mixed; boundary=\"Q.1\"", 0), 0u) << s;
        EXPECT_NE(s.find("\r\n\r\n"), std::string::npos);
        // The two trailing hyphens mark the final delimiter, without which a receiver would take
        // the entity as cut off.
        EXPECT_NE(s.find("--Q.1--"), std::string::npos);
        EXPECT_NE(s.find("hello"), std::string::npos);
    }
}

TEST(Mm7DecodeHeader, FieldsApplyToMmsAndEntry) {
    Qe qe = new_qe();
    Mms m(mms_create());
    m->qe = qe.get();
    // The lower-case "from" and the upper-case "HIGH" show that case is ignored for names and
    // values alike. Some fields end up in the MMS and others in the queue entry it points to, and
    // the checks below follow that split.
    const struct {
        const char *name, *value;
    } fields[] = {
        {"from", "+4912/TYPE=PLMN"}, {"Subject", "Hi"}, {"X-MMS-Message-Class", "Advertisement"},
        {"X-MMS-Message-Type", "m-retrieve.conf"}, {"X-MMS-MMS-Version", "1.2"}, {"X-MMS-Priority", "HIGH"},
        {"X-MMS-Read-Reply", "yes"}, {"X-MMS-Transaction-ID", "T9"}, {"X-Wap-Application-Id", "app"},
        {"Content-Type", "text/plain"}, {"X-MMS-Expiry", "Tue, 16 Dec 2025 12:00:00 GMT"},
    };
    for (const auto &f : fields) mms_decodeheader(f.name, f.value, m.get());
    EXPECT_STREQ(m->from, "+4912/TYPE=PLMN");
    EXPECT_STREQ(qe_option_get(qe.get(), ZRP_KEY_SUBJECT), "Hi");
    EXPECT_EQ(m->messageclass, 129);
    EXPECT_EQ(m->messagetype, 132);
    EXPECT_EQ(m->mmsversion, 0x92);
    EXPECT_EQ(m->priority, 130);
    EXPECT_EQ(m->readreply, 1);
    EXPECT_STREQ(m->transactionid, "T9");
    EXPECT_STREQ(qe_option_get(qe.get(), ZRP_KEY_WAPAPPLICATION), "app");
    // The expiry lies exactly one day after the test clock, hence 86400 seconds.
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), 86400);
    mms_decodeheader("X-MMS-Expiry", "Fri, 31 Dec 9999 23:59:59 GMT", m.get());
    // The year 9999 is roughly 250 thousand million seconds away, far more than an int can hold,
    // so the validity is capped and does not wrap around.
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), INT32_MAX);
    // If this date were accepted, the validity would go back to 86400. The unchanged maximum shows
    // that the field had no effect.
    mms_decodeheader("X-MMS-Expiry", "Tue, 16 Dec 2025 12:00:00", m.get());  // no zone: ignored
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), INT32_MAX);
    mms_decodeheader("X-MMS-Message-Type", "m-bogus", m.get());
    // An unknown type does not keep the earlier 132 but is recorded as -1.
    EXPECT_EQ(m->messagetype, -1);
    // In a PAP push the expiry is the PAP document's.
    m->transporttype = 144;
    // Taken over, this date would give 90000 seconds, so the old value proves that it was skipped.
    mms_decodeheader("X-MMS-Expiry", "Tue, 16 Dec 2025 13:00:00 GMT", m.get());
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), INT32_MAX);
}

TEST(Mm7ParseDate, ZoneAppliedWhateverTheServerZone) {
    const char *old = getenv("TZ");
    // The text is copied because the pointer from getenv may become invalid once setenv changes
    // the variable. Afterwards the pointer only serves to tell whether TZ was set.
    const std::string saved = old != nullptr ? old : "";
    // Berlin is one hour ahead of UTC in November and two in July, so a conversion that used local
    // time would be off by 3600 or 7200 seconds in the cases below.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // The first three texts name the same moment in different zones: 09:12:31 at +0100 and
    // 03:12:31 at -0500 are both 08:12:31 UTC. A result of 0 stands for a date that could not be
    // read.
    const struct {
        const char *text;
        time_t want;
    } cases[] = {
        {"Tue, 15 Nov 2022 08:12:31 GMT", 1668499951},
        {"Tue, 15 Nov 2022 09:12:31 +0100", 1668499951},
        {"Tue, 15 Nov 2022 03:12:31 -0500", 1668499951},
        {"Sun, 27 Jul 2025 12:00:00 UT", 1753617600},
        {"Tue, 15 Nov 2022 08:12:31", 0},      // seven fields
        {"Tue, 15 Foo 2022 08:12:31 GMT", 0},  // unknown month
        {"Tue, 15 Nov 2022 08:12:31 XYZ", 0},  // unknown zone
        {"garbage", 0},
    };
    // EXPECT rather than ASSERT keeps the test running after a mismatch, so that the time zone
    // below is restored in any case.
    for (const auto &k : cases) EXPECT_EQ(mm7_parsedate(k.text), k.want) << k.text;
    if (old != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    // The C library has to be told to read TZ again, or later tests in this process would go on
    // with Berlin time.
    tzset();
}

TEST(Mm7Address, TypeSuffixOnlyWhenMissing) {
    // An "@" or an existing type keeps the address as it is. The empty address counts as one
    // without a type and becomes the bare suffix.
    const struct {
        const char *in, *out;
    } cases[] = {{"4912", "4912/TYPE=PLMN"}, {"a@b", "a@b"}, {"1.2.3.4/TYPE=IPV4", "1.2.3.4/TYPE=IPV4"}, {"", "/TYPE=PLMN"}};
    for (const auto &k : cases) {
        Buf v;
        mms_ensureaddrtype(&v.v, k.in);
        EXPECT_EQ(v.str(), k.out);
    }
}

}  // namespace
