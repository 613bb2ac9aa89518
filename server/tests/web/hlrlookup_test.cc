// HLR look-ups over real HTTP: an incoming HTTP connector run by the
// connector engine on 127.0.0.1 and curl as the client.  The routing is a
// stand-in that records the look-up message and answers it from another
// thread through hlrlookup_reply, as the delivery-report path does: a
// table of answers and the replies they give in XML and JSON, refused
// logins, a look-up nobody answers, and outside values that must stay
// inside their element or string.
#include <gtest/gtest.h>
#include <json.h>
#include <libxml/parser.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "engine/lineproto.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "web/hlrlookup.h"
#include "web/httpout.h"
#include "web/httpserver.h"
#include "web/httpwait.h"

namespace {

using namespace linetest;

// The variable exists for its initializer, which registers the environment during static
// initialization, before a test can run.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// What the network answers for an MSISDN: STATUS, REASONTEXT, MCC, MNC,
// MSC ("" for none); no entry: no answer at all.
struct Net {
    // Guards the other members, which the test thread and the threads that route messages both
    // use.
    std::mutex m;
    std::map<std::string, std::vector<std::string>> answers;
    // One entry per routed message, recorded before its answer is searched for, so look-ups
    // without an answer are counted too.
    std::vector<std::map<int, std::string>> looked_up;
    std::vector<std::thread> threads;
    // Not reset between tests, so an identifier is never used twice in one run of the program.
    int next = 0;
};

Net &net() {
    static Net n;
    return n;
}

// Records the message, frees it, and hands back an identifier such as 771 for the first look-up.
// It returns 0 even when the number has no answer, so the caller goes on to wait and runs into its
// timeout.
int stand_in_route(connectorchild_t *, QE *qe, qeid_t *id) {
    std::lock_guard<std::mutex> g(net().m);
    std::map<int, std::string> seen;
    for (int key : {ZRP_KEY_MSGTYPE, ZRP_KEY_DLR, ZRP_KEY_VP, ZRP_KEY_DESTADDR, ZRP_KEY_USERNAME, ZRP_KEY_ROUTE}) {
        const char *s = qe_option_get(qe, key);
        // An absent option is stored as an empty string, since a std::string cannot be built from
        // a null pointer. Absent and empty therefore look the same to the tests.
        seen[key] = s != nullptr ? s : "";
    }
    net().looked_up.push_back(seen);
    const std::string dest = seen[ZRP_KEY_DESTADDR];
    qe_free0(qe);
    const std::string ident = "77" + std::to_string(++net().next);
    snprintf(id->s, sizeof id->s, "%s", ident.c_str());
    auto it = net().answers.find(dest);
    if (it == net().answers.end()) return 0;
    // The thread works on its own copies of the answer and the identifier: the locals here are
    // gone when this function returns, and the map may be changed by then. It may also reply
    // before this function has returned, which is why id is filled in first.
    const std::vector<std::string> a = it->second;
    net().threads.emplace_back([ident, a] {
        // An answer for another look-up first: it wakes nobody.
        QE *other = qe_create_at(1000);
        qe_option_add(other, ZRP_KEY_MESSAGEIDIN, "no-such-id");
        qe_option_add(other, ZRP_KEY_STATUS, "1");
        hlrlookup_reply(nullptr, other);
        QE *r = qe_create_at(1000);
        qe_option_add(r, ZRP_KEY_MESSAGEIDIN, ident.c_str());
        // Same order as the strings of an answer, so an answer may hold at most five. A shorter
        // one leaves the rest unset: {"3", "61"} sets only STATUS and REASONTEXT.
        const int keys[] = {ZRP_KEY_STATUS, ZRP_KEY_REASONTEXT, ZRP_KEY_MCC, ZRP_KEY_MNC, ZRP_KEY_MSC};
        for (size_t i = 0; i < a.size(); i++)
            if (!a[i].empty()) qe_option_replace(r, keys[i], a[i].c_str());
        hlrlookup_reply(nullptr, r);
    });
    return 0;
}

// Collects what the command prints up to its end. If the pipe cannot be opened the result is
// empty, which lookup turns into status 0.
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

class HlrLookupConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        periodic_init();
        accessuser_install();
        access_install();
        httpserver_install();
        hlrlookup_install();
        zavtest::engine_seams().connector_handle_received = stand_in_route;
        // Two seconds instead of the 30 that TearDown sets, to keep the unanswered look-up short.
        hlrlookup_set_wait(2);
        std::lock_guard<std::mutex> g(net().m);
        net().answers.clear();
        net().looked_up.clear();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> g(net().m);
            // Joining with the mutex held works only because the answering threads never take it;
            // a lock added to them would deadlock here. The join comes before stop_all, so no
            // reply arrives while the connector is being stopped, and a std::thread destroyed
            // unjoined would end the program.
            for (auto &t : net().threads) t.join();
            net().threads.clear();
        }
        stop_all();
        httpwait_shutdown();
        *httpserver_handlers() = httpserver_handlers_t{};
        zavtest::fill_empty_hook_slots();
        hlrlookup_set_wait(30);
        Sessions::TearDown();
        periodic_clear();
    }
    // Call this first in a test; lookup needs the port chosen here. A failed ASSERT inside leaves
    // only this function, and the test itself carries on.
    void serve() {
        port_ = zavtest::closed_port("127.0.0.1");
        session_connector("web", 1, 2, port_, nullptr, [&](connector_t *c) {
            c->protocol = PROTOCOL_HTTP;
            c->idletimeout = 30;
            EXPECT_EQ(http_func_setup(c), 0);
            const std::string file = dir_.file("web.users");
            // The temporary stream is closed at the end of the statement, so the line is on disk
            // before accessuser_load reads it.
            std::ofstream(file) << "alice Al-plain-pw\n";
            EXPECT_EQ(accessuser_load(c, file.c_str()), 0);
        });
        connector_start_threads();
        // Connects until the listener accepts, then closes without sending a request, so the first
        // curl does not meet a refused connection.
        ASSERT_TRUE(eventually([&] {
            const int fd = connect_local(port_);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
    }
    void answer(const std::string &msisdn, const std::vector<std::string> &a) {
        std::lock_guard<std::mutex> g(net().m);
        net().answers[msisdn] = a;
    }
    // Status, Content-Type and body of a look-up.
    struct Reply {
        int status = 0;
        std::string type, body;
    };
    // The query stands inside single quotes in a shell command, so it must hold no single quote
    // and must already be percent-encoded. curl adds a newline, the status and the content type
    // after the body, so the last newline is where the body ends, even if the body has newlines of
    // its own. The 20 seconds allowed to curl are well above the look-up wait.
    Reply lookup(const std::string &query, const std::string &ext = "") {
        const std::string out = run("curl -s -m 20 -o - -w '\\n%{http_code} %{content_type}' 'http://127.0.0.1:" +
                                    port_ + "/hlrlookup" + ext + "?" + query + "'");
        Reply r;
        const size_t nl = out.rfind('\n');
        if (nl == std::string::npos) return r;
        r.body = out.substr(0, nl);
        r.status = atoi(out.c_str() + nl + 1);
        const size_t sp = out.find(' ', nl);
        if (sp != std::string::npos) r.type = out.substr(sp + 1);
        return r;
    }

    zavtest::TmpDir dir_;
    std::string port_;
};

const std::string kLogin = "USERNAME=alice&PASSWORD=Al-plain-pw";

// The same XML text is expected for .json requests that fail; there only the Content-Type follows
// the extension.
std::string error_body(int code, const std::string &text) {
    return "<lookupResponse>\n <error>\n  <errorcode>" + std::to_string(code) + "</errorcode>\n  <errtext>" + text +
           "</errtext>\n </error>\n</lookupResponse>\n";
}

// Empty answers leave their element out: 4671 has no MNC and so no mnc element, 4672 has no MSC
// and so no location. With STATUS 3 the REASONTEXT picks the error: 61 is barred, 1 is absent, 9
// is an invalid number. Failed look-ups still have HTTP status 200.
TEST_F(HlrLookupConcurrency, AnswersAndTheRepliesTheyGive) {
    serve();
    answer("4671", {"1", "", "240", "", "46700000"});
    answer("4672", {"1", "", "240", "08", ""});
    answer("4673", {"3", "61"});
    answer("4674", {"3", "1"});
    answer("4675", {"3", "9"});
    answer("4676", {"5"});
    answer("4677", {"6"});
    answer("4678", {"2"});
    struct Case {
        std::string msisdn, ext;
        std::string body;
    } cases[] = {
        {"4671", "",
         "<lookupResponse>\n <subscriber>\n  <msisdn>4671</msisdn>\n </subscriber>\n <hlr>\n  <mcc>240</mcc>\n </hlr>\n"
         " <location>\n  <msc>46700000</msc>\n </location>\n</lookupResponse>\n"},
        {"4672", ".json",
         "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4672\"\n\t\t},\n\t\t\"hlr\": {\n\t\t\t"
         "\"mcc\": \"240\",\n\t\t\t\"mnc\": \"08\"\n\t\t}\n\t}\n}"},
        {"4673", "", error_body(8, "Call barred")},
        {"4674", ".json", error_body(5, "Absent subscriber")},
        {"4675", "", error_body(6, "Invalid MSISDN")},
        {"4676", "", error_body(7, "Lookup timed out")},
        {"4677", "", error_body(8, "Call barred")},
        {"4678", "", error_body(3, "Lookup failed")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.msisdn + k.ext);
        Reply r = lookup(kLogin + "&MSISDN=" + k.msisdn, k.ext);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.body);
        EXPECT_NE(r.type.find(k.ext == ".json" ? "json" : "xml"), std::string::npos) << r.type;
    }
    std::lock_guard<std::mutex> g(net().m);
    // Stops the test before the index below if nothing was recorded, and shows that each request
    // was routed exactly once.
    ASSERT_EQ(net().looked_up.size(), 8u);
    auto &first = net().looked_up[0];
    EXPECT_EQ(first[ZRP_KEY_MSGTYPE], "21");
    EXPECT_EQ(first[ZRP_KEY_DLR], "1");
    EXPECT_EQ(first[ZRP_KEY_DESTADDR], "4671");
    EXPECT_EQ(first[ZRP_KEY_USERNAME], "alice");
    EXPECT_EQ(first[ZRP_KEY_ROUTE], "");
}

TEST_F(HlrLookupConcurrency, RefusedBeforeAnythingIsLookedUp) {
    serve();
    // 4671 has an answer ready, so a request that slipped past the checks would get a successful
    // reply instead of the expected error. The empty looked_up at the end shows that routing was
    // never reached.
    answer("4671", {"1", "", "240"});
    struct Case {
        std::string query, ext;
        int status;
        std::string body;
    } cases[] = {
        {"USERNAME=alice&PASSWORD=wrong&MSISDN=4671", ".json", 401, error_body(2, "Invalid user credentials")},
        {"MSISDN=4671", "", 401, error_body(2, "Invalid user credentials")},
        {kLogin, "", 200, error_body(1, "Unknown subscriber")},
        {kLogin + "&MSISDN=", ".xml", 200, error_body(1, "Unknown subscriber")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.query + k.ext);
        Reply r = lookup(k.query, k.ext);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.body);
    }
    std::lock_guard<std::mutex> g(net().m);
    EXPECT_TRUE(net().looked_up.empty());
}

TEST_F(HlrLookupConcurrency, ALookUpNobodyAnswersTimesOut) {
    serve();
    // Started before the request and read from a clock that cannot be set back, so the elapsed
    // time can only be longer than the wait. The upper bound is curl's own limit.
    const auto start = std::chrono::steady_clock::now();
    Reply r = lookup(kLogin + "&MSISDN=4679");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, error_body(7, "Lookup timed out"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(HlrLookupConcurrency, OutsideValuesStayInsideTheirElement) {
    serve();
    // The table is keyed by the decoded number, so the answer is found only if 1%3C2 has become
    // 1<2 before routing.
    answer("1<2", {"1", "", "2&4\"0", "", "<msc/>"});
    Reply r = lookup(kLogin + "&MSISDN=1%3C2");
    ASSERT_EQ(r.status, 200);
    // Returns null for text that is not well-formed, which a bare < or & from the answer would
    // cause.
    xmlDoc *doc = xmlReadMemory(r.body.data(), static_cast<int>(r.body.size()), nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << r.body;
    // Joins the text of all elements with the escapes resolved. <msc/> is found in it only if it
    // was written as text; as a real element it would add no characters.
    xmlChar *all = xmlNodeGetContent(xmlDocGetRootElement(doc));
    const std::string text = reinterpret_cast<const char *>(all);
    xmlFree(all);
    xmlFreeDoc(doc);
    EXPECT_NE(text.find("1<2"), std::string::npos);
    EXPECT_NE(text.find("2&4\"0"), std::string::npos);
    EXPECT_NE(text.find("<msc/>"), std::string::npos);

    Reply j = lookup(kLogin + "&MSISDN=1%3C2", ".json");
    // A quote left bare in 2&4"0 would end its string early, and the parse would give null.
    json_value *v = json_parse(j.body.c_str(), j.body.size());
    ASSERT_NE(v, nullptr) << j.body;
    json_value_free(v);
}

}  // namespace
