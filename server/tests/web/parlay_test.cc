// Parlay X notifications over real HTTP: an incoming HTTP connector run by
// the connector engine on 127.0.0.1, and curl as the network gateway.  What
// a notification hands on is caught by stand-ins of the reception and of
// the receipt matching: a table of documents and replies, callers without
// a valid login refused before anything is read, a receipt reaching the
// matching with its own correlator, address and status only, and hostile
// documents (external entities, entity expansion, deep nesting) refused
// without any fetch.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>

#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "engine/lineproto.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "web/httpout.h"
#include "web/httpserver.h"
#include "web/httpwait.h"
#include "web/parlay.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

struct Handed {
    std::string kind;  // "message" or "receipt"
    std::string a, b, c;
};

struct Record {
    std::mutex m;
    std::vector<Handed> all;
    int refuse = 0;  // what the reception answers
};

Record &record() {
    static Record r;
    return r;
}

// The text and its character code go into one field as "text/code", so a single comparison covers
// both: "hej då" with code 32 is recorded as "hej då/32". A nonzero refuse makes the server answer
// 404, as the end of DocumentsAndReplies checks.
int stand_in_message(connectorchild_t *, message_t *m, qeid_t *) {
    std::lock_guard<std::mutex> g(record().m);
    record().all.push_back({"message", vbuf_tostring(&m->sourceaddr), vbuf_tostring(&m->destaddr),
                            vbuf_tostring(&m->message) + std::string("/") + std::to_string(m->charcode)});
    return record().refuse;
}

// Owns info and must free it. The strings are copied into the record first, because keyword and
// status are gone after dlrinfo_free; the inner block lets go of the lock before that.
int stand_in_receipt(connectorchild_t *, const char *, const char *dest, dlrinfo_t *info, qeid_t *) {
    {
        std::lock_guard<std::mutex> g(record().m);
        record().all.push_back({"receipt", vbuf_tostring(&info->keyword), dest, std::to_string(info->status)});
    }
    dlrinfo_free(info);
    return 1;
}

// Returns a copy made under the lock, so the caller can walk it without holding m.
std::vector<Handed> handed() {
    std::lock_guard<std::mutex> g(record().m);
    return record().all;
}

std::string envelope(const std::string &body, const std::string &prologue = "") {
    // The XML declaration is exactly 21 characters long. The hostile documents rely on that:
    // insert(21, ...) puts a DOCTYPE right behind it and before the root element, the only place
    // where XML allows one. Changing this string means changing those offsets.
    return "<?xml version=\"1.0\"?>" + prologue +
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">"
           "<soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>";
}

// The arguments are pasted in without escaping, on purpose for the tests: a correlator of "&e;"
// arrives as an entity reference, not as text.
std::string receipt(const std::string &correlator, const std::string &address, const std::string &status) {
    return envelope("<ns1:notifySmsDeliveryReceipt><ns1:correlator>" + correlator +
                    "</ns1:correlator><ns1:deliveryStatus><address>" + address + "</address><deliveryStatus>" +
                    status + "</deliveryStatus></ns1:deliveryStatus></ns1:notifySmsDeliveryReceipt>");
}

const std::string kReception =
    envelope("<ns1:notifySmsReception><ns1:correlator>77</ns1:correlator><ns1:message><message>hej d\xc3\xa5</message>"
             "<senderAddress>tel:46701234567</senderAddress><smsServiceActivationNumber>tel:4670</"
             "smsServiceActivationNumber></ns1:message></ns1:notifySmsReception>");

// Returns what the command wrote to standard output; the exit status is ignored. If the shell
// cannot be started the result is empty, which post() turns into status 0, so the caller's status
// check fails.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class ParlayConcurrency : public Sessions {
protected:
    // The base fixture comes first, then the install calls, then the two seams. The record is a
    // static that outlives each test, so it is emptied here, or a test would see what the previous
    // one handed on.
    void SetUp() override {
        Sessions::SetUp();
        periodic_init();
        accessuser_install();
        access_install();
        httpserver_install();
        parlay_install();
        zavtest::engine_seams().connector_handle_message = stand_in_message;
        zavtest::engine_seams().dlr_extract_and_send = stand_in_receipt;
        std::lock_guard<std::mutex> g(record().m);
        record().all.clear();
        record().refuse = 0;
    }
    // Everything that can still call a handler is stopped before the handler table is overwritten
    // with an empty one. The base TearDown comes after this fixture's own steps on the server.
    void TearDown() override {
        stop_all();
        httpwait_shutdown();
        *httpserver_handlers() = httpserver_handlers_t{};
        zavtest::fill_empty_hook_slots();
        Sessions::TearDown();
        periodic_clear();
    }
    void serve() {
        port_ = zavtest::closed_port("127.0.0.1");
        session_connector("web", 1, 2, port_, nullptr, [&](connector_t *c) {
            c->protocol = PROTOCOL_HTTP;
            c->idletimeout = 30;
            EXPECT_EQ(http_func_setup(c), 0);
            const std::string file = dir_.file("web.users");
            // The temporary stream is closed at the end of this statement, so the line is on disk
            // before accessuser_load opens the file. A named stream would still hold it in its
            // buffer.
            std::ofstream(file) << "gateway Gw-plain-pw\n";
            EXPECT_EQ(accessuser_load(c, file.c_str()), 0);
        });
        connector_start_threads();
        // Connects until it succeeds, as the threads may not be listening yet when
        // connector_start_threads returns. Each probe connection is closed at once and sends
        // nothing.
        ASSERT_TRUE(eventually([&] {
            const int fd = connect_local(port_);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
    }
    // Posts a document with curl: the status, then the body.
    std::pair<int, std::string> post(const std::string &doc, const std::string &login = "gateway:Gw-plain-pw",
                                     const std::string &target = "/parlayx") {
        const std::string file = dir_.file("doc.xml");
        std::ofstream(file, std::ios::binary) << doc;
        // The -w option adds a newline and the status after the body, and --data-binary sends the
        // file's bytes unchanged. An empty login leaves out -u, so the request carries no
        // credentials. The login stands in single quotes for the shell and must not contain one.
        const std::string out = run("curl -s -m 10 -o - -w '\\n%{http_code}' -H 'Content-Type: text/xml' " +
                                    (login.empty() ? std::string() : "-u '" + login + "' ") + "--data-binary @" + file +
                                    " http://127.0.0.1:" + port_ + target);
        // Searches from the end because the body may hold newlines itself: "<a>\n</a>\n200" gives
        // 200 and "<a>\n</a>". When curl gets no answer it writes 000, which reads as 0.
        const size_t nl = out.rfind('\n');
        if (nl == std::string::npos) return {0, out};
        return {atoi(out.c_str() + nl + 1), out.substr(0, nl)};
    }

    zavtest::TmpDir dir_;
    std::string port_;
};

TEST_F(ParlayConcurrency, DocumentsAndReplies) {
    serve();
    vbuf_t v;
    vbuf_init0(&v);
    parlay_append_reply(&v);
    const std::string reply = vbuf_tostring(&v);
    vbuf_freeptr(&v);
    // The expected body comes from the same function the server uses, so comparing the two would
    // not notice a change in it. The fixed length catches one that alters the size.
    EXPECT_EQ(reply.size(), 353u);
    struct Case {
        std::string doc;
        int status;
        bool replied;
        // Empty means nothing may be handed on. The receipt rows also fix the mapping of the
        // status words: DeliveredToTerminal gives 1, DeliveryImpossible 3 and DeliveryUncertain
        // 11. A "tel:" prefix is dropped, and an address without one passes as it is.
        std::vector<std::string> handed;  // kind a b c
    } cases[] = {
        {kReception, 200, true, {"message", "46701234567", "4670", "hej d\xc3\xa5/32"}},
        {receipt("1001", "tel:46709999999", "DeliveredToTerminal"), 200, true, {"receipt", "1001", "46709999999", "1"}},
        {receipt("1002", "46709999999", "DeliveryImpossible"), 200, true, {"receipt", "1002", "46709999999", "3"}},
        {receipt("1003", "tel:4671", "DeliveryUncertain"), 200, true, {"receipt", "1003", "4671", "11"}},
        // Unprefixed names read the same.
        {"<Envelope><Body><notifySmsDeliveryReceipt><correlator>9</correlator><deliveryStatus><address>tel:1</address>"
         "<deliveryStatus>DeliveredToTerminal</deliveryStatus></deliveryStatus></notifySmsDeliveryReceipt></Body>"
         "</Envelope>",
         200, true, {"receipt", "9", "1", "1"}},
        {envelope("<ns1:somethingElse/>"), 404, false, {}},
        {"<notAnEnvelope/>", 404, false, {}},
        {"this is not XML", 404, false, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.doc);
        {
            std::lock_guard<std::mutex> g(record().m);
            record().all.clear();
        }
        auto [status, body] = post(k.doc);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(body, k.replied ? reply : "");
        auto h = handed();
        if (k.handed.empty()) {
            EXPECT_TRUE(h.empty());
        } else {
            ASSERT_EQ(h.size(), 1u);
            EXPECT_EQ((std::vector<std::string>{h[0].kind, h[0].a, h[0].b, h[0].c}), k.handed);
        }
    }
    // A message the reception refuses is not taken.
    {
        std::lock_guard<std::mutex> g(record().m);
        record().refuse = 5;
    }
    EXPECT_EQ(post(kReception).first, 404);
}

TEST_F(ParlayConcurrency, NothingIsReadWithoutAValidLogin) {
    serve();
    const std::string forged = receipt("1001", "tel:46709999999", "DeliveredToTerminal");
    // No login, a wrong password for a known user, and an unknown user with a valid password must
    // all look the same from outside: 401 and an empty body.
    for (const std::string login : {"", "gateway:wrong", "nobody:Gw-plain-pw"}) {
        SCOPED_TRACE(login);
        auto [status, body] = post(forged, login);
        EXPECT_EQ(status, 401);
        EXPECT_EQ(body, "");
        EXPECT_EQ(post(kReception, login).first, 401);
    }
    EXPECT_TRUE(handed().empty());
    // The same document passes with the right login, which shows that the login, not the content,
    // caused the refusals above.
    EXPECT_EQ(post(forged).first, 200);
    EXPECT_EQ(handed().size(), 1u);
}

TEST_F(ParlayConcurrency, HostileDocumentsAreRefusedWithoutAFetch) {
    serve();
    // A listener that must never be contacted.
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port; getsockname then reads it back for the URL in the
    // documents.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen);
    ::listen(lfd, 4);
    const std::string spy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

    // Each entity ten of the one before: 10^11 copies of "ha" if expanded.
    std::string laughs = "<!DOCTYPE e [<!ENTITY l0 \"ha\">";
    for (int i = 1; i < 12; i++) {
        std::string ten;
        // Level 1 is "&l0;" ten times, level 2 "&l1;" ten times, and so on to l11. Each level
        // costs only 40 or 50 characters of references, so the document stays small while its
        // expansion grows tenfold per level.
        for (int j = 0; j < 10; j++) ten += "&l" + std::to_string(i - 1) + ";";
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + ten + "\">";
    }
    laughs += "]>";
    std::string deep;
    for (int i = 0; i < 5000; i++) deep += "<a>";
    const std::string cases[] = {
        receipt("&e;", "tel:1", "DeliveredToTerminal").insert(21, "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"),
        receipt("&e;", "tel:1", "DeliveredToTerminal").insert(21, "<!DOCTYPE x [<!ENTITY e SYSTEM \"" + spy + "\">]>"),
        receipt("1", "tel:1", "DeliveredToTerminal").insert(21, "<!DOCTYPE x SYSTEM \"" + spy + "\">"),
        receipt("&l11;", "tel:1", "DeliveredToTerminal").insert(21, laughs),
        envelope(deep),
    };
    for (const std::string &doc : cases) {
        // Only the start of the document goes into a failure message, since some run to thousands
        // of characters.
        SCOPED_TRACE(doc.substr(0, 120));
        const auto start = std::chrono::steady_clock::now();
        auto [status, body] = post(doc);
        // A sanity bound: an expansion or a fetch would take far longer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // A document without entity declarations (the SYSTEM id alone) is
        // read; none of the others is.
        if (doc.find("<!ENTITY") != std::string::npos || doc.find("<a><a>") != std::string::npos) {
            EXPECT_EQ(status, 404);
        }
    }
    // Field a of a receipt is its correlator. Only the document with the literal correlator "1"
    // may get this far; file contents or expanded text would show up here instead.
    for (const auto &h : handed()) {
        EXPECT_EQ(h.a.find("ha"), std::string::npos);
        EXPECT_EQ(h.a, "1");
    }
    // A finished connection makes a listening socket readable even if nobody accepts it, so a poll
    // with no wait is enough to see whether the server connected.
    pollfd p{lfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the document made the server connect";
    ::close(lfd);
}

}  // namespace
