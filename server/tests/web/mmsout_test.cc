/*
 * Checks how an MMS leaves the gateway: reading a peer's reply codes, turning text or mail into a
 * binary multipart body, and the HTTP request that carries it. The reply and conversion tests call
 * the decoders and converters directly, and body_parts parses the produced body back with the MMS
 * reader so that the encoder is tested against a real decoder. The sending tests build a
 * Connector, let send_one run mms_dosend over a socket pair with the answer already queued, and
 * then compare the return code, status, close flag, peer id and raw request. Two global
 * environments, registered before the tests run, supply the clock, the option table and the
 * engine.
 */
#include "web/mmsout.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/url.h"
#include "base/xstr.h"
#include "engine/connector.h"
#include "engine/connectorconnect.h"
#include "engine/connectorops.h"
#include "support/engine_env.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "support/fakeclock.h"
#include "support/file_env.h"
#include "web/mime.h"
#include "web/mms.h"

namespace {

// The base SetUp runs before zrp_init_options, so the fake clock is in place when the options are
// set up. The tests build entries from option keys and therefore depend on this environment.
class MmsOutEnvironment : public zavtest::FakeClockEnvironment {
public:
    MmsOutEnvironment() : FakeClockEnvironment(1765800000) {}
    void SetUp() override {
        FakeClockEnvironment::SetUp();
        zrp_init_options();
    }
};
const auto *const kEnv = zavtest::add_file_environment(new MmsOutEnvironment);

struct QeDeleter {
    void operator()(QE *q) const { qe_free0(q); }
};
using Qe = std::unique_ptr<QE, QeDeleter>;
struct MmsDeleter {
    void operator()(mms_t *m) const { mms_destroy(m); }
};
using Mms = std::unique_ptr<mms_t, MmsDeleter>;

// Builds an entry that the returned pointer owns. The message is added with its explicit length,
// so a body may hold NUL bytes; the id goes in as a C string.
Qe new_qe(const char *id, const std::string &message) {
    Qe q(qe_create());
    qe_option_add(q.get(), ZRP_KEY_ID, id);
    qe_option_add2(q.get(), ZRP_KEY_MESSAGE, message.data(), static_cast<int>(message.size()));
    return q;
}

// Copies by length and not up to a NUL, since MMS values are binary. A vbuf that was never filled
// has a null ptr and gives an empty string.
std::string vstr(const vbuf_t &v) { return std::string(v.ptr != nullptr ? v.ptr : "", v.len); }

// Owns an output vbuf for the decoders. The tables declare a fresh one per case, so an id left by
// one reply cannot satisfy the next comparison.
struct Vbuf {
    vbuf_t v;
    Vbuf() { vbuf_init0(&v); }
    ~Vbuf() { vbuf_freeptr(&v); }
    std::string str() const { return vstr(v); }
};

// Collects the entry's header options in the order the walk meets them; the tests index into that
// order. Values are taken with their length because encoded headers contain NUL bytes.
std::vector<std::string> headers(QE *qe) {
    std::vector<std::string> out;
    // The callback captures nothing, which lets it convert to a plain function pointer; the vector
    // travels through the void argument instead.
    qe_foreach_keyed_option(
        qe, ZRP_KEY_HEADER,
        [](zrp_option_t *o, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->emplace_back(o->vbuf.ptr, o->vbuf.len);
        },
        &out);
    return out;
}

struct Part {
    std::string name, type, body;
};

// The parts of the entry's binary body as the MMS reader sees them.
std::vector<Part> body_parts(QE *qe) {
    std::vector<Part> out;
    Mms m(mms_create());
    int len = 0;
    const char *msg = qe_get_message(qe, &len, nullptr);
    vbuf_setvbuf(&m->body->body, msg, len);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
    // void function. After a failed parse the loop still runs over the parts that were found.
    EXPECT_EQ(mms_parse_binarybody(m.get()), 0);
    for (int i = 0; i < pbuf_size(m->body->parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(m->body->parts, i));
        // A part without a name is listed under its id, and under an empty string if it has
        // neither, so no null pointer reaches std::string.
        out.push_back({p->name != nullptr ? p->name : (p->id != nullptr ? p->id : ""),
                       p->content_type != nullptr ? p->content_type : "",
                       p->body != nullptr ? vstr(*p->body) : ""});
    }
    return out;
}

// The head leaves env:Body open and kEnvTail closes it, so a case supplies just the body's
// content.
const std::string kEnvHead =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<env:Header><mm7:TransactionID xmlns:mm7=\"urn:x\">T1</mm7:TransactionID></env:Header><env:Body>";
const std::string kEnvTail = "</env:Body></env:Envelope>";
// Leaves the pap element open; the cases that use it write the closing tag themselves.
const std::string kPapHead =
    "<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_1.0.dtd\"><pap>";

// One function judges codes of several protocols, kept apart by range and sign: 200, 202 and 204
// are HTTP, 1000 and 1001 come from reply documents, and MM1 response statuses are stored negated.
// Hence -128 is accepted while 128 is not, and 201 or 206 fail although they are 2xx.
TEST(MmsOutOutcome, AcceptedCodes) {
    for (int code : {200, 202, 204, 1000, 1001, -128}) EXPECT_TRUE(mms_outcome_accepted(code)) << code;
    for (int code : {0, 201, 206, 302, 500, 1002, 2000, 2007, -129, -130, -1, 128})
        EXPECT_FALSE(mms_outcome_accepted(code)) << code;
}

// The return code tells whether a reply could be understood, the status what it said. A StatusCode
// of 4004 therefore gives rc 0 with status 4004, and it is mms_outcome_accepted that has to judge
// it. An unreadable document gives rc -1.
TEST(MmsOutReply, Mm7Replies) {
    struct Case {
        std::string doc;
        int rc, status;
        const char *id, *text;
    } cases[] = {
        {kEnvHead + "<SubmitRsp><Status><StatusCode>1000</StatusCode><StatusText>fine</StatusText></Status>"
                    "<MessageID>M-17</MessageID></SubmitRsp>" + kEnvTail,
         0, 1000, "M-17", "fine"},
        {kEnvHead + "<SubmitRsp><Status><StatusCode>4004</StatusCode></Status></SubmitRsp>" + kEnvTail, 0, 4004, "",
         ""},
        // The relay's answer to HTTP 500: a client fault.
        {kEnvHead + "<env:Fault><faultcode>env:Client</faultcode><faultstring>bad</faultstring></env:Fault>" +
             kEnvTail,
         0, 2000, "", ""},
        // Not an MM7 reply at all, or nothing readable: never accepted.
        {"<?xml version=\"1.0\"?><html><body>Service unavailable</body></html>", -1, 2007, "", ""},
        {"Service unavailable", -1, 2007, "", ""},
        {"", -1, 2007, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        Vbuf id, text;
        // Starts at 0, so the 2007 expected for unreadable input shows that the decoder sets a
        // status on failure too.
        int status = 0;
        EXPECT_EQ(mms_decodesoapreply(c.doc.data(), static_cast<int>(c.doc.size()), &status, &id.v, &text.v), c.rc);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(id.str(), c.id);
        EXPECT_EQ(text.str(), c.text);
    }
}

// Same contract as for MM7: rc 0 means a result code was found, even a refusing one such as 2002.
// When none is found the decoder returns -1 with status 2000, which is not an accepted code.
TEST(MmsOutReply, PapReplies) {
    struct Case {
        std::string doc;
        int rc, status;
        const char *id;
    } cases[] = {
        {kPapHead + "<push-response push-id=\"4711\"><response-result code=\"1001\" desc=\"ok\"/></push-response></pap>",
         0, 1001, "4711"},
        // Without a push-id the message-id is the peer's id.
        {kPapHead + "<badmessage-response code=\"1000\" message-id=\"X9\"/></pap>", 0, 1000, "X9"},
        // A refusal: the code fails the push and no id is kept.
        {kPapHead + "<push-response push-id=\"4711\"><response-result code=\"2002\"/></push-response></pap>", 0, 2002,
         ""},
        // A push-response without a result says nothing about the push.
        {kPapHead + "<push-response push-id=\"4711\"/></pap>", -1, 2000, ""},
        // A 2xx page that is no PAP response is not an acceptance.
        {"<?xml version=\"1.0\"?><html/>", -1, 2000, ""},
        {"<pap><push-response", -1, 2000, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        Vbuf id;
        int status = 0;
        EXPECT_EQ(mms_decodepapreply(c.doc.data(), static_cast<int>(c.doc.size()), &status, &id.v), c.rc);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(id.str(), c.id);
    }
}

// The conversion sets the message type to MMS and adds two headers: the content type and a
// transaction id made from the entry's id.
TEST(MmsOutConvert, TextBecomesOneTextPart) {
    Qe q = new_qe("4711", "Hello MMS");
    ASSERT_EQ(mms_convertfrom_normal(q.get()), 1);
    EXPECT_EQ(qe_option_getint(q.get(), ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_MMS);
    const std::vector<std::string> h = headers(q.get());
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], std::string("\x84\xA3", 2));
    // The literal is split because a hex escape takes every hex digit that follows, and the 4 of
    // 4711 is one. The length is 6: one header byte, four digits and the terminating NUL, which
    // the explicit size keeps.
    EXPECT_EQ(h[1], std::string("\x98" "4711\0", 6));
    int len = 0;
    const char *msg = qe_get_message(q.get(), &len, nullptr);
    ASSERT_GT(len, 0);
    // The binary body starts with its part count, which fits in one byte for the small counts used
    // here.
    EXPECT_EQ(msg[0], 1);  // one part
    const std::vector<Part> parts = body_parts(q.get());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].type, "text/plain");
    EXPECT_NE(parts[0].name.find("text.txt"), std::string::npos) << parts[0].name;
    EXPECT_EQ(parts[0].body, "Hello MMS");
}

// With an empty body, vbuf_setvbuf is not called at all, which gives the encoder a part without
// content. Type and name may be null.
mimepart_t *leaf(const char *type, const char *name, const std::string &body) {
    mimepart_t *p = mimepart_create(type, nullptr, name);
    if (!body.empty()) vbuf_setvbuf(&p->body, body.data(), static_cast<int>(body.size()));
    return p;
}

// Builds a nested multipart. The leaves are handed to the new part's list, which is created with
// mimemail_freepart for its elements, so the caller must not free them.
mimepart_t *multi(const char *type, std::initializer_list<mimepart_t *> subs) {
    mimepart_t *p = mimepart_create(type, nullptr, nullptr);
    p->parts = pbuf_create(4, 8, mimemail_freepart);
    for (mimepart_t *s : subs) pbuf_append(p->parts, s);
    return p;
}

// Owns the top-level parts and frees them after the test body, so mms_encodebody must leave the
// list it is given intact.
struct PartList {
    pbuf_t *parts = pbuf_create(4, 8, mimemail_freepart);
    ~PartList() { pbuf_free(parts); }
};

// Six entries go in and five parts come out. The alternative is reduced to its plain text, and the
// empty part is dropped. A generic or missing type is replaced by one derived from the name's
// extension regardless of case, as logo.GIF and voice.AMR show, while data.bin keeps its generic
// type.
TEST(MmsOutEncodeBody, PartsNamedTypedAndFiltered) {
    PartList l;
    pbuf_append(l.parts, leaf("application/octet-stream", "logo.GIF", "GIF89a"));
    pbuf_append(l.parts, multi("multipart/alternative", {leaf("text/plain", nullptr, "plain text"),
                                                         leaf("text/html", nullptr, "<p>html</p>")}));
    pbuf_append(l.parts, leaf("text/plain", "empty.txt", ""));
    pbuf_append(l.parts, leaf(nullptr, "voice.AMR", "#!AMR"));
    pbuf_append(l.parts, leaf("application/octet-stream", "data.bin", "\x01\x02"));
    pbuf_append(l.parts, leaf("image/png", nullptr, "PNGDATA"));
    Qe q = new_qe("1", "ignored");
    mms_encodebody(l.parts, q.get());
    const std::vector<std::string> h = headers(q.get());
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0], std::string("\x84\xA3", 2));
    int len = 0;
    const char *msg = qe_get_message(q.get(), &len, nullptr);
    ASSERT_GT(len, 0);
    EXPECT_EQ(msg[0], 5);
    const std::vector<Part> parts = body_parts(q.get());
    ASSERT_EQ(parts.size(), 5u);
    // Invented names are numbered by a count of unnamed parts, not by position: the PNG is the
    // fifth part but gets 00000002, because the plain text took 00000001. The extension follows
    // the content type.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"logo.GIF", "image/gif"},
        {"part-00000001.txt", "text/plain"},
        {"voice.AMR", "audio/amr"},
        {"data.bin", "application/octet-stream"},
        {"part-00000002.png", "image/png"},
    };
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_NE(parts[i].name.find(want[i].first), std::string::npos) << i << " " << parts[i].name;
        EXPECT_EQ(parts[i].type, want[i].second) << i;
    }
    EXPECT_EQ(parts[1].body, "plain text");
}

// A SMIL part changes the content type from the two-byte form of the other tests to
// multipart.related, whose start parameter names the presentation.
TEST(MmsOutEncodeBody, SmilMakesRelatedWithStart) {
    PartList l;
    pbuf_append(l.parts, leaf("application/smil", "pres.smil", "<smil/>"));
    pbuf_append(l.parts, leaf("image/jpeg", "a.jpg", "JPEG"));
    Qe q = new_qe("2", "ignored");
    mms_encodebody(l.parts, q.get());
    const std::vector<std::string> h = headers(q.get());
    ASSERT_EQ(h.size(), 1u);
    // Content-Type, Value-length (32, past a short length), multipart.related, start "<pres.smil>", type "application/smil".
    const std::string want = std::string("\x84\x1F\x20\xB3\x8A<pres.smil>\0\x89" "application/smil\0", 35);
    EXPECT_EQ(h[0], want);
    const std::vector<Part> parts = body_parts(q.get());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, "application/smil");
    EXPECT_EQ(parts[1].type, "image/jpeg");
}

}  // namespace

namespace {

// Static objects of one source file are initialised from top to bottom, so this registration comes
// after kEnv.
const ::testing::Environment *const kEngineEnv = zavtest::add_engine_environment();

// Reads until end of file, an error or 100 ms without data. The silence is what ends it while the
// sender still holds its end open, so such a call costs at least 100 ms.
std::string drain(int fd) {
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) break;
        char buf[8192];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Content-Length is written even for an empty body, so the client knows where the reply ends
// without the peer closing. Lines passed in extra must each end with CRLF, because the next header
// follows directly.
std::string reply(int status, const std::string &body, const std::string &extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connector with one child, configured with Basic authentication and an account among its
// default options. Tests make a new one for each message, since a send can change the connector
// itself.
struct Connector {
    connector_t *c;
    connectorchild_t *cc;
    explicit Connector(int protocol, const char *address) {
        c = connector_create("mmsout");
        c->protocol = static_cast<protocol_t>(protocol);
        c->type = 2;
        c->xauth = xstrdup("basic");
        c->full_url = url_create(address);
        zrp_oh_add0(&c->oh_default, zrp_option_create_string(ZRP_KEY_USERNAME, "svc", 3));
        zrp_oh_add0(&c->oh_default, zrp_option_create_string(ZRP_KEY_PASSWORD, "MARK", 4));
        // The child is created from a connector that is already filled in, and the destructor
        // releases it before the connector it was made from.
        cc = connectorchild_create(c, 0);
    }
    ~Connector() {
        connectorchild_destroy(cc);
        connector_free(c);
    }
};

struct Sent {
    int rc = 0, status = 0, close = 0;
    std::string request, smscid;
};

// One message through mms_dosend against a peer whose reply is already
// waiting on the other end of a socket pair.
Sent send_one(Connector &k, QE *qe, const std::string &answer, url_t *url = nullptr) {
    Sent s;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // From here the child's stream holds sv[0], which is closed below through cc_close_stream;
    // sv[1] stays with this function.
    EXPECT_EQ(fd_fb_create(k.cc->FD, sv[0]), 0);
    EXPECT_EQ(write(sv[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    s.rc = mms_dosend(k.cc, qe, url, &s.close, &s.status);
    // The request is read before the streams are closed, while both ends are still in this
    // function's hands.
    s.request = drain(sv[1]);
    const char *id = qe_option_get(qe, ZRP_KEY_SMSCID);
    s.smscid = id != nullptr ? id : "";
    cc_close_stream(k.cc, fd_fb_get_for_close(k.cc->FD));
    close(sv[1]);
    return s;
}

Qe text_qe(const char *id) {
    Qe q = new_qe(id, "Hello MMS");
    qe_option_replace(q.get(), ZRP_KEY_SOURCEADDR, "4790000000");
    qe_option_replace(q.get(), ZRP_KEY_DESTADDR, "4791000000");
    return q;
}

// An MM1 send confirmation. Its response status byte is 0x82, that is 130, which mms_dosend
// reports as -130; the message id follows it. The explicit length of 17 keeps the embedded NUL
// bytes.
const std::string kSendConf130 = std::string("\x8C\x81\x98T1\0\x8D\x90\x92\x82\x8B" "MID-9\0", 17);

// Where the status comes from depends on the protocol: EAIF takes the HTTP status, MM7 and PAP the
// code inside the document, and MM1 the negated response status. MM7 still reads the body of a
// 500, as it may carry a fault, but a 404 is reported as it stands. The refused MM1 message keeps
// the peer's id, whereas a refused push does not.
TEST(MmsOutDoSend, RepliesAgainstOutcome) {
    struct Case {
        const char *what;
        int protocol;
        std::string answer;
        int rc, status, close;
        const char *smscid;
        const char *request_has;
    } cases[] = {
        {"mm1 conf 130", PROTOCOL_MM1, reply(200, kSendConf130, "Content-Type: application/vnd.wap.mms-message\r\n"),
         -1, -130, 0, "MID-9", "Content-Type: application/vnd.wap.mms-message\r\n"},
        {"eaif id", PROTOCOL_EAIF, reply(204, "", "X-Nokia-Mmsc-message-id: N-1\r\n"), 0, 204, 0, "N-1",
         "POST /mms HTTP/1.1\r\n"},
        {"eaif refused", PROTOCOL_EAIF, reply(403, ""), -1, 403, 0, "", "Authorization: Basic c3ZjOk1BUks=\r\n"},
        {"mm7 accepted", PROTOCOL_MM7,
         reply(200, kEnvHead + "<SubmitRsp><Status><StatusCode>1000</StatusCode></Status><MessageID>M7</MessageID>"
                               "</SubmitRsp>" + kEnvTail),
         0, 1000, 1, "M7", "POST /mms HTTP/1.0\r\n"},
        {"mm7 client fault", PROTOCOL_MM7,
         reply(500, kEnvHead + "<env:Fault><faultcode>env:Client</faultcode><faultstring>no</faultstring></env:Fault>" +
                        kEnvTail),
         -1, 2000, 1, "", "<SubmitReq"},
        {"mm7 proxy page", PROTOCOL_MM7, reply(200, "<html/>"), -1, 2007, 1, "", "SOAPAction"},
        {"mm7 404 unread", PROTOCOL_MM7, reply(404, "<html/>"), -1, 404, 1, "", "HTTP/1.0"},
        {"pap accepted", PROTOCOL_PAP,
         reply(202, kPapHead + "<push-response push-id=\"4711\"><response-result code=\"1001\"/></push-response></pap>"),
         0, 1001, 0, "4711", "push-message"},
        {"pap refused", PROTOCOL_PAP,
         reply(202, kPapHead + "<push-response push-id=\"4711\"><response-result code=\"2002\"/></push-response></pap>"),
         -1, 2002, 0, "", "push-message"},
        {"pap not pap", PROTOCOL_PAP, reply(202, "<?xml version=\"1.0\"?><html/>"), -1, 2000, 0, "", "push-message"},
        {"cmgpap closes", PROTOCOL_CMGPAP,
         reply(200, kPapHead + "<push-response push-id=\"4711\"><response-result code=\"1000\"/></push-response></pap>"),
         0, 1000, 1, "4711", "POST /mms HTTP/1.0\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A new connector per case keeps the protocol and connection state of one send out of the
        // next.
        Connector con(k.protocol, "http://127.0.0.1:9/mms");
        Qe q = text_qe("4711");
        const Sent s = send_one(con, q.get(), k.answer);
        EXPECT_EQ(s.rc, k.rc);
        EXPECT_EQ(s.status, k.status);
        EXPECT_EQ(s.close, k.close);
        EXPECT_EQ(s.smscid, k.smscid);
        EXPECT_NE(s.request.find(k.request_has), std::string::npos) << s.request;
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(s.request.rfind("POST /mms HTTP/1.", 0), 0u) << s.request;
    }
}

// A 200 without an MMS confirmation but with the EAIF id header counts as accepted, with status
// -128. The change is made in the connector and not just for this send, so it outlives the
// message.
TEST(MmsOutDoSend, Mm1RelayAnsweringWithEaifIdSwitchesTheConnector) {
    Connector con(PROTOCOL_MM1, "http://127.0.0.1:9/mms");
    Qe q = text_qe("1");
    const Sent s = send_one(con, q.get(), reply(200, "", "X-Nokia-Mmsc-message-id: E-77\r\n"));
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.status, -128);
    EXPECT_EQ(s.smscid, "E-77");
    EXPECT_EQ(con.c->protocol, PROTOCOL_EAIF);
}

// A delivery report goes to the URL passed in, and the connector's account must not reach that
// other host. Both checks are needed: Basic authentication encodes the password, so a search for
// the plain text alone would miss it.
TEST(MmsOutDoSend, ReportToItsOwnUrlCarriesNoConnectorAccount) {
    for (int protocol : {PROTOCOL_MM7, PROTOCOL_PAP}) {
        Connector con(protocol, "http://127.0.0.1:9/mms");
        Qe q = text_qe("5");
        qe_option_replaceint(q.get(), ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        url_t *own = url_create("http://127.0.0.1:9999/cb");
        const Sent s = send_one(con, q.get(), reply(200, ""), own);
        url_free(own);
        EXPECT_EQ(s.request.rfind("POST /cb HTTP/1.", 0), 0u) << s.request;
        EXPECT_EQ(s.request.find("MARK"), std::string::npos) << s.request;
        EXPECT_EQ(s.request.find("Authorization"), std::string::npos) << s.request;
        // The connection was opened for the report's own URL and must not be reused for the
        // connector's. PAP otherwise leaves it open, as the accepted push in the reply table
        // shows.
        EXPECT_EQ(s.close, 1);
        if (protocol == PROTOCOL_PAP) {
            EXPECT_NE(s.request.find("resultnotification-message"), std::string::npos) << s.request;
        }
    }
}

// The option value holds an empty line, which would end the header block and let the rest pass as
// a second request. Neither that request line nor the value's own Content-Length may reach the
// peer.
TEST(MmsOutDoSend, ExtraHeadersOfAMessageCannotSplitTheRequest) {
    for (int protocol : {PROTOCOL_MM1, PROTOCOL_MM7, PROTOCOL_PAP}) {
        SCOPED_TRACE(protocol);
        Connector con(protocol, "http://127.0.0.1:9/mms");
        Qe q = text_qe("8");
        qe_option_replace(q.get(), ZRP_KEY_HTTP_HEADERS,
                          "X-A: b\r\nContent-Length: 0\r\n\r\nGET /evil HTTP/1.1");
        const Sent s = send_one(con, q.get(), reply(200, ""));
        EXPECT_EQ(s.request.find("GET /evil"), std::string::npos) << s.request;
        size_t lengths = 0;
        for (size_t at = s.request.find("Content-Length:"); at != std::string::npos;
             at = s.request.find("Content-Length:", at + 1))
            ++lengths;
        // Exactly one is required: two would mean the value added its own, and none that the
        // request lost its length.
        EXPECT_EQ(lengths, 1u) << s.request;
    }
}

// The From line differs from the source addresses the tests set, so their expected values show
// that the entry's options decide the sender.
const std::string kMail =
    "From: someone\r\nSubject: hi\r\nContent-Type: text/plain\r\n\r\nHello by mail\r\n";

// The type options use 1 for PLMN, 2 for IPv4, 3 for IPv6 and 4 for mail. The suffix is matched
// regardless of case and cut off; without one, a bare number becomes 1 and an address with an @
// becomes 4.
TEST(MmsOutConvert, MailAddressesLoseTheirTypeSuffixesToTheTypeOptions) {
    struct Case {
        const char *source, *dest;
        const char *want_source, *want_dest;
        int source_type, dest_type;  // -1: the option stays unset
    } cases[] = {
        {"alice@example.com", "4791000000/TYPE=PLMN", "alice@example.com", "4791000000", 4, 1},
        {"10.0.0.1/TYPE=IPV4", "fe80::1/type=ipv6", "10.0.0.1", "fe80::1", 2, 3},
        {"4790000000", "bob@example.com", "4790000000", "bob@example.com", 1, 4},
        // A type the MMS does not know stays in the address, unset.
        {"4790000000/TYPE=X400", "4791000000/other", "4790000000/TYPE=X400", "4791000000", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        Qe q = new_qe("21", kMail);
        qe_option_replace(q.get(), ZRP_KEY_SOURCEADDR, c.source);
        qe_option_replace(q.get(), ZRP_KEY_DESTADDR, c.dest);
        qe_option_replaceint(q.get(), ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_EMAIL);
        ASSERT_EQ(mms_convertfrom_email(nullptr, q.get()), 1);
        EXPECT_EQ(qe_option_getint(q.get(), ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_MMS);
        EXPECT_STREQ(qe_option_get(q.get(), ZRP_KEY_SOURCEADDR), c.want_source);
        EXPECT_STREQ(qe_option_get(q.get(), ZRP_KEY_DESTADDR), c.want_dest);
        // The default of -1 tells an option that was never set from any of the real types.
        EXPECT_EQ(qe_option_getint(q.get(), ZRP_KEY_SOURCEADDRTYPE, -1), c.source_type);
        EXPECT_EQ(qe_option_getint(q.get(), ZRP_KEY_DESTADDRTYPE, -1), c.dest_type);
        const std::vector<Part> parts = body_parts(q.get());
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_NE(parts[0].body.find("Hello by mail"), std::string::npos);
    }
}

// The entry is still marked as mail here, so mms_dosend does the conversion itself before it
// encodes the request.
TEST(MmsOutDoSend, MailToMm1CarriesTheTypeSuffixesInFromAndTo) {
    Connector con(PROTOCOL_MM1, "http://127.0.0.1:9/mms");
    Qe q = new_qe("22", kMail);
    qe_option_replace(q.get(), ZRP_KEY_SOURCEADDR, "alice@example.com");
    qe_option_replace(q.get(), ZRP_KEY_DESTADDR, "4791000000/TYPE=PLMN");
    qe_option_replaceint(q.get(), ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_EMAIL);
    const Sent s = send_one(con, q.get(), reply(200, kSendConf130, "Content-Type: application/vnd.wap.mms-message\r\n"));
    EXPECT_EQ(s.status, -130);
    // To: the number with its type written again; From: the mail address
    // as it is, an e-mail address carries no suffix.
    EXPECT_NE(s.request.find(std::string("4791000000/TYPE=PLMN\0", 21)), std::string::npos) << s.request;
    EXPECT_NE(s.request.find(std::string("alice@example.com\0", 18)), std::string::npos) << s.request;
    EXPECT_EQ(s.request.find("alice@example.com/TYPE"), std::string::npos) << s.request;
    // Writing the suffix on the wire leaves the entry in its split form, with the bare number and
    // the type in separate options.
    EXPECT_STREQ(qe_option_get(q.get(), ZRP_KEY_DESTADDR), "4791000000");
    EXPECT_EQ(qe_option_getint(q.get(), ZRP_KEY_DESTADDRTYPE, -1), 1);
}

// When the conversion fails, the send ends before anything is written. The status stays 0, which
// sets this apart from a refusal by the peer, even though a 200 is already waiting on the socket.
TEST(MmsOutDoSend, BrokenMailIsNotSent) {
    Connector con(PROTOCOL_MM7, "http://127.0.0.1:9/mms");
    Qe q = text_qe("6");
    qe_option_replaceint(q.get(), ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_EMAIL);
    // Multiparts nested past what a mail may hold.
    std::string mail = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    // Each round opens a part of the previous boundary that is itself a multipart: the first
    // writes --b0 and declares b1, the last declares b39. That makes 40 levels, none of them
    // closed.
    for (int i = 1; i < 40; i++)
        mail += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
                "\r\n\r\n";
    qe_option_replace2(q.get(), ZRP_KEY_MESSAGE, mail.data(), static_cast<int>(mail.size()));
    const Sent s = send_one(con, q.get(), reply(200, ""));
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.status, 0);
    EXPECT_TRUE(s.request.empty()) << s.request;
}

}  // namespace
