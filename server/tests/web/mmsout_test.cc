#include "web/mmsout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/xstr.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "support/fakeclock.h"
#include "support/file_env.h"
#include "web/mime.h"
#include "web/mms.h"

namespace {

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

Qe new_qe(const char *id, const std::string &message) {
    Qe q(qe_create());
    qe_option_add(q.get(), ZRP_KEY_ID, id);
    qe_option_add2(q.get(), ZRP_KEY_MESSAGE, message.data(), static_cast<int>(message.size()));
    return q;
}

std::string vstr(const vbuf_t &v) { return std::string(v.ptr != nullptr ? v.ptr : "", v.len); }

struct Vbuf {
    vbuf_t v;
    Vbuf() { vbuf_init0(&v); }
    ~Vbuf() { vbuf_freeptr(&v); }
    std::string str() const { return vstr(v); }
};

std::vector<std::string> headers(QE *qe) {
    std::vector<std::string> out;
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
    EXPECT_EQ(mms_parse_binarybody(m.get()), 0);
    for (int i = 0; i < pbuf_size(m->body->parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(m->body->parts, i));
        out.push_back({p->name != nullptr ? p->name : (p->id != nullptr ? p->id : ""),
                       p->content_type != nullptr ? p->content_type : "",
                       p->body != nullptr ? vstr(*p->body) : ""});
    }
    return out;
}

const std::string kEnvHead =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<env:Header><mm7:TransactionID xmlns:mm7=\"urn:x\">T1</mm7:TransactionID></env:Header><env:Body>";
const std::string kEnvTail = "</env:Body></env:Envelope>";
const std::string kPapHead =
    "<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_1.0.dtd\"><pap>";

TEST(MmsOutOutcome, AcceptedCodes) {
    for (int code : {200, 202, 204, 1000, 1001, -128}) EXPECT_TRUE(mms_outcome_accepted(code)) << code;
    for (int code : {0, 201, 206, 302, 500, 1002, 2000, 2007, -129, -130, -1, 128})
        EXPECT_FALSE(mms_outcome_accepted(code)) << code;
}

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
        int status = 0;
        EXPECT_EQ(mms_decodesoapreply(c.doc.data(), static_cast<int>(c.doc.size()), &status, &id.v, &text.v), c.rc);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(id.str(), c.id);
        EXPECT_EQ(text.str(), c.text);
    }
}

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

TEST(MmsOutConvert, TextBecomesOneTextPart) {
    Qe q = new_qe("4711", "Hello MMS");
    ASSERT_EQ(mms_convertfrom_normal(q.get()), 1);
    EXPECT_EQ(qe_option_getint(q.get(), ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_MMS);
    const std::vector<std::string> h = headers(q.get());
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], std::string("\x84\xA3", 2));
    EXPECT_EQ(h[1], std::string("\x98" "4711\0", 6));
    int len = 0;
    const char *msg = qe_get_message(q.get(), &len, nullptr);
    ASSERT_GT(len, 0);
    EXPECT_EQ(msg[0], 1);  // one part
    const std::vector<Part> parts = body_parts(q.get());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].type, "text/plain");
    EXPECT_NE(parts[0].name.find("text.txt"), std::string::npos) << parts[0].name;
    EXPECT_EQ(parts[0].body, "Hello MMS");
}

mimepart_t *leaf(const char *type, const char *name, const std::string &body) {
    mimepart_t *p = mimepart_create(type, nullptr, name);
    if (!body.empty()) vbuf_setvbuf(&p->body, body.data(), static_cast<int>(body.size()));
    return p;
}

mimepart_t *multi(const char *type, std::initializer_list<mimepart_t *> subs) {
    mimepart_t *p = mimepart_create(type, nullptr, nullptr);
    p->parts = pbuf_create(4, 8, mimemail_freepart);
    for (mimepart_t *s : subs) pbuf_append(p->parts, s);
    return p;
}

struct PartList {
    pbuf_t *parts = pbuf_create(4, 8, mimemail_freepart);
    ~PartList() { pbuf_free(parts); }
};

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
