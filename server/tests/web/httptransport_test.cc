// The HTTP transport of driver libraries: a DLL connector whose driver has
// no transport of its own sends its requests through the gateway's HTTP
// client to a web service of the test's own, over real sockets.  What the
// driver puts in its argument block shapes the request (method, target,
// body, headers, version); the connector adds credentials, the session's
// cookies and the close; the response's status decides the exchange unless
// the connector ignores it.
#include "web/http.h"
#include "web/httptransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/url.h"
#include "base/xstr.h"
#include "drivers/dll.h"
#include "drivers/dllconnector.h"
#include "drivers/ucp_session.h"
#include "engine/connectorqueue.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "store/dlr_db.h"
#include "store/dlr_match.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"
#include "support/webservice.h"

namespace {

// Drives a real driver library against a local web service and checks both ends of each exchange:
// the request the service recorded, and the outcome and PDU log entries the engine seams receive.
// Entries go from enqueue into queue_, take hands them to dll_serve one by one, and after_send and
// logpdu turn what comes back into ends_ and pdus_. Replies come from answer_, which script swaps,
// so replies, knobs and connector flags have to be set before serve runs. The second fixture puts
// the engine's own hooks back, polls instead of sending, and looks at the receipt store and the
// inbound connector's queue.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

std::string lib(const std::string &name) { return std::string(ZAV_DRIVER_LIBDIR) + "/" + name + ".so"; }

// Two upper-case digits per byte, so "to" gives "746F". The loop variable is unsigned because a
// byte above 7F would otherwise index the table with a negative number.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// One message's end as the engine was told.
struct End {
    // Rebuilt by after_send from the destination address, so it equals the id that was given to
    // enqueue.
    std::string id;
    bool acked = false;
    // 0 in the acked cases here, the HTTP status when the transport failed the exchange, or the
    // driver's own code, such as 45 from "ERR 45".
    int status = 0;
    std::string receipt;
};

// One PDU log entry.
struct Pdu {
    // 0 for the request the connector wrote, 1 for the response it read.
    int incoming;
    int status;
    std::string method;
    std::string text;
};

class HttpTransportDll : public ::testing::Test {
protected:
    // The hooks are plain function pointers and cannot capture the fixture, so they reach it
    // through this pointer. It is set from SetUp to the end of TearDown.
    static HttpTransportDll *self;

    void SetUp() override {
        self = this;
        // Saved before the table is cleared below. TearDown puts it back, and the receipts fixture
        // runs on it.
        engine_hooks_ = *connector_hooks();
        *dll_hooks() = dll_hooks_t{};
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        // Filled a second time because the table cleared just above has empty slots again.
        zavtest::fill_empty_hook_slots();
        dll_install();
        httptransport_install();
        // The fixture's own seams are set after engine_seams_reset, which would otherwise discard
        // them.
        zavtest::engine_seams().ct_getqeorwait = &HttpTransportDll::take;
        zavtest::engine_seams().connector_after_send = &HttpTransportDll::after_send;
        zavtest::engine_seams().connector_logpdu = [](connectorchild_t *) { return 2; };
        zavtest::engine_seams().connector_logpdu_db = &HttpTransportDll::logpdu;
        // The handler looks up answer_ for each request, so script can change the reply while the
        // service runs. The lock is held during the call and is not recursive, so an answer must
        // not call script itself.
        svc_ = std::make_unique<zavtest::WebService>([](const zavtest::WebRequest &r, int n) {
            std::lock_guard<std::mutex> g(self->answer_lock_);
            return self->answer_(r, n);
        });
        ASSERT_TRUE(svc_->ok());
        answer_ = [](const zavtest::WebRequest &, int) { return zavtest::WebAnswer{zavtest::web_reply(200, "OK r1")}; };
        c_ = connector_create("dllhttp");
        c_->type = 2;
        c_->protocol = PROTOCOL_DLL;
        c_->instances = 1;
        c_->force_dcs = -1;
        c_->force_dcs_text = -1;
        c_->dcs_for_ia5 = 1;
        c_->dcs_for_latin1 = 3;
        c_->supported_output_encodings = 0x1ff;
        c_->default_charcode_text_out = CHARCODE_UTF8;
        // Needs both the service, whose port goes into the URL, and the connector that holds it.
        set_url("/api/");
        dll_func_setup(c_);
        connector_add(c_);
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
        ct_ = connectorthread_create(cc_);
        // Success is 1 here, unlike the 0 of connector_children_init. The library has to be open
        // before knobs, statuses or logins, which look up symbols in its handle.
        ASSERT_EQ(connector_openlibrary(c_, lib("driver_http").c_str(), "0"), 1);
        knobs("send");
    }
    void TearDown() override {
        connectorthread_free(ct_);
        // Only entries that take never handed out are still here; after_send frees the others.
        for (QE *qe : queue_) qe_free0(qe);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        // Stopped explicitly while self and answer_ still exist, as the handler uses both. Left to
        // the destructor, the service would outlive answer_, which is declared later and so
        // destroyed first.
        svc_.reset();
        *connector_hooks() = engine_hooks_;
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        *dll_hooks() = dll_hooks_t{};
        zavtest::fill_empty_hook_slots();
        self = nullptr;
    }

    // The driver's target text is appended to this URL: path "/api/" with target "send" asks for
    // "/api/send".
    void set_url(const std::string &path) {
        url_free(c_->full_url);
        c_->full_url = url_create(svc_->url(path).c_str());
    }
    void script(std::function<zavtest::WebAnswer(const zavtest::WebRequest &, int)> f) {
        std::lock_guard<std::mutex> g(answer_lock_);
        answer_ = std::move(f);
    }
    // Every request gets the same reply.
    void reply(int status, const std::string &body, const std::string &headers = "") {
        // Captures by value, since the lambda outlives the arguments it was built from.
        script([=](const zavtest::WebRequest &, int) {
            return zavtest::WebAnswer{zavtest::web_reply(status, body, headers)};
        });
    }
    // Calls a function exported by the loaded driver. The compiler cannot check the cast, so this
    // argument list must match the driver's. With the defaults there are no extra headers, the
    // version is HTTP/1.1, no Content-Type is sent and the driver does not log in.
    void knobs(const char *target, const char *headers = "", int protocol = 0, int contenttype = -1,
               int timeout = 0, int login = 0) {
        reinterpret_cast<void (*)(const char *, const char *, int, int, int, int)>(
            dll_symbol(c_->dllhandle, "driver_knobs"))(target, headers, protocol, contenttype, timeout, login);
    }
    // The statuses the driver itself was shown, as text. It stays empty when the transport failed
    // the exchange before the driver saw a response.
    std::string statuses() {
        return reinterpret_cast<const char *(*)()>(dll_symbol(c_->dllhandle, "driver_statuses"))();
    }
    int logins() { return reinterpret_cast<int (*)()>(dll_symbol(c_->dllhandle, "driver_login_count"))(); }
    // The id is one letter followed by digits, and the digits end the destination address: "m1" is
    // sent to "46711". This is how after_send knows the message again.
    void enqueue(const std::string &id, const std::string &text = "hello") {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        qe_option_add(qe, ZRP_KEY_DESTADDR, ("4671" + id.substr(1)).c_str());
        qe_option_add(qe, ZRP_KEY_MESSAGE, text.c_str());
        queue_.push_back(qe);
    }
    void serve() {
        // The previous run ended with take setting this flag. Tests that serve several times on
        // the same child need it cleared first.
        cc_clearflags(cc_, CCF_TERMINATE);
        EXPECT_EQ(dll_serve(ct_), 0);
    }

    // Hands the front entry over to the caller. An empty queue raises the terminate flag, which is
    // what lets dll_serve return.
    static QE *take(connectorthread_t *ct, int, domaininfo_t **) {
        if (self->queue_.empty()) {
            cc_setflags(ct->cc, CCF_TERMINATE);
            return nullptr;
        }
        QE *qe = self->queue_.front();
        self->queue_.pop_front();
        return qe;
    }
    // take, the clock moved on by 20 s before the second entry.
    static QE *take_later(connectorthread_t *ct, int, domaininfo_t **) {
        // With three entries queued the calls see sizes 3, 2, 1 and 0, so the clock moves once,
        // just before the second message.
        if (self->queue_.size() == 2) zavtest::fakeclock_advance(20);
        return take(ct, 0, nullptr);
    }
    static void after_send(connectorthread_t *, QE *qe, int, int status, const char *, int flags) {
        End e;
        const char *d = qe_option_get(qe, ZRP_KEY_DESTADDR);
        // Drops the "4671" prefix, so "46711" becomes "m1". The four blanks stand in for an absent
        // address because substr(4) throws on a shorter string.
        e.id = "m" + std::string(d != nullptr ? d : "    ").substr(4);
        e.acked = (flags & 0x1000000) != 0;
        e.status = status;
        const char *r = qe_option_get(qe, ZRP_KEY_SCTS);
        if (r != nullptr) e.receipt = r;
        self->ends_.push_back(e);
        // The entry ends here, so whatever a test wants to see must have been copied into e before
        // this.
        qe_free0(qe);
    }
    static void logpdu(connectorchild_t *, int incoming, int, int status, const char *method, const char *text) {
        // Null texts become empty strings, since a std::string cannot be built from a null
        // pointer.
        self->pdus_.push_back(Pdu{incoming, status, method != nullptr ? method : "", text != nullptr ? text : ""});
    }

    connector_hooks_t engine_hooks_{};
    std::unique_ptr<zavtest::WebService> svc_;
    // Guards answer_ between script and the service's handler.
    std::mutex answer_lock_;
    std::function<zavtest::WebAnswer(const zavtest::WebRequest &, int)> answer_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::deque<QE *> queue_;
    std::vector<End> ends_;
    std::vector<Pdu> pdus_;
};
HttpTransportDll *HttpTransportDll::self = nullptr;

TEST_F(HttpTransportDll, OperationChoosesMethodTargetAndBody) {
    struct Case {
        const char *name;
        // 0 and 1 go out as GET with the data in the query, 2 and 3 as POST with the data as body.
        // 3 sends the form type even where the driver asked for text/plain.
        int smscop;
        const char *path;    // of the connector's URL
        const char *target;  // the driver's URL text
        // What the driver asks for; with -1 a plain POST carries no Content-Type.
        int contenttype;
        const char *line;
        const char *body;
        const char *type;
    };
    const Case cases[] = {
        {"GET adds the question mark", 0, "/api/", "send", -1, "GET /api/send?to=46711&text=hello HTTP/1.1", "", ""},
        {"GET keeps the URL's own query", 1, "/api/send?key=k&", "", -1,
         "GET /api/send?key=k&to=46711&text=hello HTTP/1.1", "", ""},
        {"POST with the data as body", 2, "/api/", "send", HTTP_CONTENTTYPE_TEXT, "POST /api/send HTTP/1.1",
         "to=46711&text=hello", "text/plain"},
        {"POST without a type", 2, "/api/", "send", -1, "POST /api/send HTTP/1.1", "to=46711&text=hello", ""},
        {"form POST", 3, "/api/", "send", HTTP_CONTENTTYPE_TEXT, "POST /api/send HTTP/1.1", "to=46711&text=hello",
         "application/x-www-form-urlencoded"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set_url(k.path);
        c_->smscop = static_cast<zrp_operation_t>(k.smscop);
        knobs(k.target, "", 0, k.contenttype);
        ends_.clear();
        pdus_.clear();
        // The service keeps its requests across the cases, so each case checks that exactly one
        // was added.
        const size_t before = svc_->requests().size();
        enqueue("m1");
        serve();
        ASSERT_EQ(ends_.size(), 1u);
        EXPECT_TRUE(ends_[0].acked);
        EXPECT_EQ(ends_[0].receipt, "r1");
        const auto reqs = svc_->requests();
        ASSERT_EQ(reqs.size(), before + 1);
        const zavtest::WebRequest &r = reqs.back();
        EXPECT_EQ(r.line, k.line);
        EXPECT_EQ(r.body, k.body);
        // An absent header reads as an empty string, which is what the GET cases and the untyped
        // POST expect.
        EXPECT_EQ(r.header("Content-Type"), k.type);
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(svc_->port()));
        EXPECT_EQ(r.count("Authorization"), 0);
        EXPECT_EQ(r.count("Connection"), 0);
        EXPECT_EQ(statuses(), "200");
        // The exchange in the PDU log: the request as written (bodies of
        // driver connectors in hexadecimal), the response as read.
        ASSERT_EQ(pdus_.size(), 2u);
        EXPECT_EQ(pdus_[0].incoming, 0);
        EXPECT_EQ(pdus_[0].method, k.smscop >= 2 ? "POST" : "GET");
        // The part between the first and the last space: "POST /api/send HTTP/1.1" gives
        // "/api/send".
        const std::string target = r.line.substr(r.line.find(' ') + 1, r.line.rfind(' ') - r.line.find(' ') - 1);
        // A GET has no DATA part, as its data is already in the target. For a POST the hexadecimal
        // text begins "746F3D", the bytes of "to=".
        EXPECT_EQ(pdus_[0].text, "PATH:" + target + (k.body[0] != '\0' ? " DATA:" + hex(k.body) : ""));
        EXPECT_EQ(pdus_[1].incoming, 1);
        EXPECT_EQ(pdus_[1].status, 200);
        EXPECT_EQ(pdus_[1].text, "DATA:OK r1");
    }
}

TEST_F(HttpTransportDll, DriverHeadersAndVersion) {
    struct Case {
        const char *headers;
        // 10 asks for HTTP/1.0 and 11 for HTTP/1.1; 0 leaves the choice to the connector, which
        // also uses 1.1.
        int protocol;
        const char *version;
    };
    const Case cases[] = {
        // The trailing line ends are the driver's; one CR LF ends its block.
        {"X-A: 1\r\nX-B: two\r\n\r\n", 10, "HTTP/1.0"},
        {"X-A: 1\nX-B: two", 11, "HTTP/1.1"},
        {"X-A: 1\r\nX-B: two", 0, "HTTP/1.1"},
    };
    c_->smscop = static_cast<zrp_operation_t>(2);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.headers);
        knobs("send", k.headers, k.protocol);
        ends_.clear();
        enqueue("m1");
        serve();
        ASSERT_EQ(ends_.size(), 1u);
        EXPECT_TRUE(ends_[0].acked);
        const zavtest::WebRequest r = svc_->requests().back();
        EXPECT_EQ(r.line, std::string("POST /api/send ") + k.version);
        EXPECT_EQ(r.header("X-A"), "1");
        EXPECT_EQ(r.header("X-B"), "two");
        // A leftover blank line would end the headers early and shift the body, so an exact body
        // match shows that the block was trimmed.
        EXPECT_EQ(r.body, "to=46711&text=hello") << "the header block ended where it should";
    }
}

TEST_F(HttpTransportDll, BasicCredentialsOnlyWithXauth) {
    zrp_oh_add0(&c_->oh_default, zrp_option_create_string(ZRP_KEY_USERNAME, "svc", 3));
    zrp_oh_add0(&c_->oh_default, zrp_option_create_string(ZRP_KEY_PASSWORD, "pw", 2));
    // The credentials are set in both rounds; only xauth differs, so the header must depend on it.
    for (bool xauth : {false, true}) {
        SCOPED_TRACE(xauth);
        oqa_free(c_->xauth);
        // A heap copy, because the string is later released with oqa_free, which a literal would
        // not survive.
        c_->xauth = xauth ? xstrdup("basic") : nullptr;
        enqueue("m1");
        serve();
        const zavtest::WebRequest r = svc_->requests().back();
        // The base64 text of "svc:pw", user name and password joined by a colon.
        EXPECT_EQ(r.header("Authorization"), xauth ? "Basic c3ZjOnB3" : "");
    }
}

TEST_F(HttpTransportDll, CookiesKeptForTheSessionExpiredOnesDropped) {
    // A fixed time makes the cookie's age depend only on the jump in take_later.
    zavtest::fakeclock_set(1800000000);
    knobs("send", "", 0, -1, 0, 1);
    c_->smscop = static_cast<zrp_operation_t>(2);
    script([](const zavtest::WebRequest &r, int) {
        // rfind with position 0 is a prefix test. Only the login reply sets cookies; tmp lives 10
        // s and sid has no limit.
        if (r.line.rfind("POST /api/login ", 0) == 0)
            return zavtest::WebAnswer{zavtest::web_reply(
                200, "OK", "Set-Cookie: sid=abc; Path=/\r\nSet-Cookie: tmp=1; Max-Age=10; Path=/\r\n")};
        return zavtest::WebAnswer{zavtest::web_reply(200, "OK r1")};
    });
    enqueue("m1", "one");
    enqueue("m2", "two");
    enqueue("m3", "three");
    // The second message goes out after the short-lived cookie ran out.
    zavtest::engine_seams().ct_getqeorwait = &HttpTransportDll::take_later;
    serve();
    // Reset ahead of the asserts, since a failing ASSERT leaves the test at once and would skip
    // it.
    zavtest::fakeclock_set(0);
    ASSERT_EQ(ends_.size(), 3u);
    for (const End &e : ends_) EXPECT_TRUE(e.acked) << e.id;
    EXPECT_EQ(logins(), 1) << "one login for the session";
    const auto reqs = svc_->requests();
    // One login and three messages.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].line, "POST /api/login HTTP/1.1");
    EXPECT_EQ(reqs[0].body, "user=u1&pass=p1");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].count("Cookie"), 0);
    // Sent before the clock moved, so both cookies are still valid. The connector returns the
    // values in quotes: sid=abc comes back as sid="abc".
    const std::string first = reqs[1].header("Cookie");
    EXPECT_NE(first.find("sid=\"abc\""), std::string::npos) << first;
    EXPECT_NE(first.find("tmp=\"1\""), std::string::npos) << first;
    // These two left 20 s after the login, beyond the 10 s of tmp, so only sid may remain.
    for (size_t i : {2u, 3u}) {
        const std::string later = reqs[i].header("Cookie");
        EXPECT_NE(later.find("sid=\"abc\""), std::string::npos) << later;
        EXPECT_EQ(later.find("tmp="), std::string::npos) << later;
    }
    EXPECT_EQ(svc_->connections(), 1) << "one kept-alive connection";
}

TEST_F(HttpTransportDll, ForceCloseOpensAConnectionPerExchange) {
    c_->flags |= CF0_FORCECLOSE;
    knobs("send", "", 0, -1, 0, 1);
    script([](const zavtest::WebRequest &r, int) {
        // The login expects a bare "OK", while a message's reply also carries its receipt.
        return zavtest::WebAnswer{zavtest::web_reply(200, r.line.find("/login") != std::string::npos ? "OK" : "OK r1")};
    });
    enqueue("m1", "one");
    enqueue("m2", "two");
    serve();
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_TRUE(ends_[0].acked && ends_[1].acked);
    EXPECT_EQ(logins(), 1) << "the session stays logged in across its connections";
    const auto reqs = svc_->requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto &r : reqs) EXPECT_EQ(r.header("Connection"), "close") << r.line;
    // Connections are numbered from 1, so the login and the two messages use 1, 2 and 3.
    EXPECT_EQ(reqs[2].connection, 3);
    EXPECT_EQ(svc_->connections(), 3);
}

TEST_F(HttpTransportDll, ServerClosingTheConnectionIsFollowedByANewOne) {
    script([](const zavtest::WebRequest &, int) {
        // The last field makes the service really close the connection after the reply, in line
        // with the header it sends.
        return zavtest::WebAnswer{zavtest::web_reply(200, "OK r1", "Connection: close\r\n"), true};
    });
    enqueue("m1", "one");
    enqueue("m2", "two");
    serve();
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_TRUE(ends_[0].acked && ends_[1].acked);
    const auto reqs = svc_->requests();
    // Exactly two requests: the closed connection causes neither a lost message nor a repeated
    // one.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].count("Connection"), 0);
    EXPECT_EQ(reqs[1].connection, 2);
}

TEST_F(HttpTransportDll, StatusOutsideTwoHundredsFailsUnlessIgnored) {
    struct Case {
        int status;
        const char *body;
        bool ignore;
        bool acked;
        // The HTTP status when the transport decides, the driver's code when it is ignored: 404
        // with "ERR 45" ends as 45, not 404.
        int end_status;
    };
    // 200 and 299 are the edges of the accepted range. The 302 counts as a failure and is not
    // followed. The rejected rows carry the same "OK r5" body, so only the status can have failed
    // them.
    const Case cases[] = {
        {200, "OK r5", false, true, 0},
        {299, "OK r5", false, true, 0},
        {500, "OK r5", false, false, 500},
        {404, "OK r5", false, false, 404},
        {302, "OK r5", false, false, 302},
        // The driver reads the body and the status itself.
        {500, "OK r5", true, true, 0},
        {404, "ERR 45", true, false, 45},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.status) + (k.ignore ? " ignored" : ""));
        // Set or cleared for every row, because the rows share one connector.
        if (k.ignore) c_->flags3 |= CF2_DLL_IGNORE_TRANSPORT_STATUS;
        else c_->flags3 &= ~CF2_DLL_IGNORE_TRANSPORT_STATUS;
        knobs("send");
        reply(k.status, k.body);
        ends_.clear();
        enqueue("m1");
        serve();
        ASSERT_EQ(ends_.size(), 1u);
        EXPECT_EQ(ends_[0].acked, k.acked);
        EXPECT_EQ(ends_[0].status, k.end_status);
        EXPECT_EQ(ends_[0].receipt, k.acked ? "r5" : "");
        // Without the ignore flag a failed status never reaches the driver.
        EXPECT_EQ(statuses(), k.ignore || k.acked ? std::to_string(k.status) : "");
    }
}

TEST_F(HttpTransportDll, SilentServerHitsTheReadDeadline) {
    // The last field keeps the service from answering at all, so only the time-out can end the
    // exchange.
    script([](const zavtest::WebRequest &, int) { return zavtest::WebAnswer{"", false, true}; });
    // A time-out of one second, set by the driver.
    knobs("send", "", 0, -1, 1);
    enqueue("m1");
    const auto start = std::chrono::steady_clock::now();
    serve();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_FALSE(ends_[0].acked);
    // A little under the full second, to leave room for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10)) << "the driver's time-out, not the default 25 s";
    EXPECT_EQ(statuses(), "");
}

// ---- receipts the driver reads from its peer ---------------------------------------

// A report for a message that came in on "in" and went out on the driver's
// connector, with the peer's reference.
class HttpTransportReceipts : public HttpTransportDll {
protected:
    void SetUp() override {
        HttpTransportDll::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it has to be
        // checked here before the connector is used.
        if (HasFatalFailure()) return;
        // The engine's own report road, not the stand-ins of the send tests.
        *connector_hooks() = engine_hooks_;
        // This also removes take, after_send and logpdu, so ends_ and pdus_ stay empty in this
        // fixture and the tests look at the queues and the store instead.
        zavtest::engine_seams_reset();
        persistfiles = 0;
        persistdlrs = 0;
        // The spool directory must be known before the sequence numbers and the receipt store are
        // opened in it.
        ldb_set_spooldir(spool_.path().c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        dlr_db_setbackend(BACKEND_LEVELDB);
        dlrreceipt_install();
        zavtest::engine_charge_nothing();
        ASSERT_EQ(dlr_init(), 0);
        // The connector the message came from; reports are queued here. It needs a child because
        // dlr_add records the message against child 0.
        in_ = connector_create("in");
        in_->type = 1;
        in_->force_dcs = -1;
        connector_add(in_);
        ASSERT_EQ(connector_children_init(in_, 1), 0);
        ASSERT_NE(connector_createchild(in_), nullptr);
        arg_ = dll_encoder_arg_create();
        ASSERT_NE(arg_, nullptr);
        arg_->ct = ct_;
    }
    void TearDown() override {
        // Still null when SetUp stopped early, in which case there is no driver session to end.
        if (arg_ != nullptr) {
            // What the instance thread does on its way out.
            dll_logout(ct_);
            dll_protodriver_free(arg_);
            dll_encoder_arg_free(arg_);
            ucp_trninfo_free(cc_);
        }
        dlr_shutdown();
        dlr_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        dlr_db_setbackend(BACKEND_TC);
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
        persistfiles = 1;
        persistdlrs = 1;
        // Last, because it frees the connector, child and thread that the steps above still use.
        HttpTransportDll::TearDown();
    }
    // Builds the record in two steps, as a real message would: dlr_add files it for the inbound
    // child, then dlr_update ties it to the peer's reference on the driver's child. The entry can
    // be freed afterwards, as the record does not depend on it.
    void pending(const std::string &id, const std::string &reference) {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        dlr_add(connector_getchild(in_, 0), qe, DLRVALUE_FINAL);
        dlr_update(cc_, qe, reference.c_str());
        qe_free0(qe);
    }
    // Whether a record still waits under that reference (left in place).
    bool waiting(const std::string &reference) {
        dlrinfo_t *info = dlrinfo_create();
        dlr_t *d = dlr_extract(cc_, reference.c_str(), info);
        const bool found = d != nullptr;
        // dlr_extract takes the record out, so a look would consume it. Passing a status that is
        // not final puts it back.
        if (d != nullptr) dlr_keepifneeded(d, ZRP_STATUS_INPROCESS);
        dlrinfo_free(info);
        return found;
    }
    // Empties every queue of the connector; the caller then owns the entries and has to free them.
    std::vector<QE *> queued(connector_t *c) {
        std::vector<QE *> out;
        connector_foreach_queue(
            c,
            [](list_t *l, void *a) {
                for (QE *qe; (qe = static_cast<QE *>(list_extractfirst(l))) != nullptr;)
                    static_cast<std::vector<QE *> *>(a)->push_back(qe);
            },
            &out);
        return out;
    }
    zavtest::TmpDir spool_;
    connector_t *in_ = nullptr;
    dll_encoder_arg_t *arg_ = nullptr;
};

TEST_F(HttpTransportReceipts, InjectedReceiptsBecomeReportsOnlyWhereAllowed) {
    dll_protodriver_init(arg_);
    // The refused round comes first and leaves its record waiting, so each round has a reference
    // of its own, r77 and then r78.
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "ALLOW_INJECT_DLR" : "not allowed");
        if (allowed) c_->flags2 |= CF1_ALLOW_INJECT_DLR;
        else c_->flags2 &= ~CF1_ALLOW_INJECT_DLR;
        const std::string ref = allowed ? "r78" : "r77";
        pending(allowed ? "2002" : "2001", ref);
        // With the report, one for a reference nobody waits for.
        reply(200, "DLR " + ref + " 1 46701234567\nDLR nosuch 1 46701234567\n");
        EXPECT_EQ(dll_poll(ct_, arg_), 0);
        EXPECT_EQ(svc_->requests().back().line, "GET /api/poll HTTP/1.1");
        // The poll must use up the receipts even when they are refused. Otherwise those of the
        // first round would still be there once the flag allows them.
        EXPECT_EQ(pbuf_size(arg_->dlrs), 0);
        std::vector<QE *> got = queued(in_);
        if (!allowed) {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(waiting(ref)) << "the record waits for a receipt it may take";
            continue;
        }
        // One report for two receipt lines: the unknown reference produces nothing.
        ASSERT_EQ(got.size(), 1u);
        QE *report = got[0];
        EXPECT_EQ(qe_option_getint(report, ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_DLR);
        EXPECT_EQ(qe_option_getint(report, ZRP_KEY_STATUS, 0), ZRP_STATUS_DELIVERED);
        // The id that pending stored, so the report names the original message and not the peer's
        // reference.
        EXPECT_STREQ(qe_option_get(report, ZRP_KEY_ORIGID), "2002");
        EXPECT_STREQ(qe_option_get(report, ZRP_KEY_DESTADDR), "46701234567");
        qe_free0(report);
        EXPECT_FALSE(waiting(ref)) << "a final status ends the record";
    }
}

}  // namespace
