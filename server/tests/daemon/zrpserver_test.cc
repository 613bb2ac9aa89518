// The ZRP server through real processes: zavd with an incoming ZRP
// connector (users file: two ordinary users and an administrator) routed
// to an outgoing SMPP connector towards zavsink (receipts on), spoken to
// over 127.0.0.1 with the message model's own client calls
// (support/zrpclient.h).  Shown here: log-on right and wrong, every
// operation refused before log-on and without its permission, one message
// and a batch of 1,000 reaching the sink with their receipts pulled back by
// the client, queries of one's own and of another user's message, what a
// client may and may not set on a message, hostile frames, the PDU log
// without passwords; and, against a real MariaDB, phone books with their
// owner rights and entries used as destinations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/zrpserver.h"
#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/peerkit.h"
#include "support/mysql_server.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"
#include "support/suitegateway.h"

namespace {

using zavtest::all_logs;

using zavtest::ZrpClient;
using zavtest::ZrpFrame;
using zavtest::ZrpOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int R = ZRP_RESPONSE;

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit = 60s) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= end) return cond();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// zavsink and zavd with the ZRP connector "zrpin" routed to "smppout".
class Gateway {
public:
    explicit Gateway(const std::string &extra_general = "", const std::string &extra_in = "")
        : zrp_port_(zavtest::free_tcp_port()),
          sink_port_(zavtest::free_tcp_port()),
          record_(dir_.file("sink.record")),
          sink_(sink_port_, {"--threads", "4", "--dlr", "--record", record_}),
          zavd_(dir_.path()) {
        zavd_.write_file("users.txt",
                         "alice secret1\n"
                         "bob secret2\n"
                         "root rootpw ADMIN\n"
                         "carol carolpw\n"
                         "guest guestpw GUEST\n");
        zavd_.write_file("routing.txt", "zrpin smppout\n");
        zavd_.write_config("ROUTING=" + dir_.file("routing.txt") + "\nSERVERNAME=zav-test\n" + extra_general +
                           "CONNECTOR zrpin <\n"
                           "PROTOCOL=ZRP\n"
                           "TYPE=INCOMING\n"
                           "INSTANCES=8\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(zrp_port_) + "\n"
                           "USERS=" + dir_.file("users.txt") + "\n"
                           "PDULOG=1\n"
                           "LOGLEVEL=4\n" + extra_in +
                           ">\n"
                           "CONNECTOR smppout <\n"
                           "PROTOCOL=SMPP\n"
                           "TYPE=OUTGOING\n"
                           "INSTANCES=1\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(sink_port_) + "\n"
                           "USERNAME=zav\n"
                           "PASSWORD=zavpw\n"
                           "WINDOWSIZE=50\n"
                           ">\n");
    }
    bool start() { return (sink_.running() || sink_.start()) && zavd_.start(); }
    int port() const { return zrp_port_; }
    zavtest::ZavdProcess &zavd() { return zavd_; }

    // Texts the sink took, by destination.
    std::multimap<std::string, std::string> taken() const {
        std::multimap<std::string, std::string> out;
        std::istringstream lines(zavtest::TmpDir::read(record_));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("report ", 0) == 0 || line.rfind("ack ", 0) == 0) continue;
            std::istringstream f(line);
            std::string id, source, dest, hex;
            int dc = 0, esm = 0;
            if (f >> id >> source >> dest >> dc >> esm) {
                f >> hex;
                out.emplace(dest, unhex(hex));
            }
        }
        return out;
    }
    size_t taken_count() const { return taken().size(); }
    std::string error_lines() const {
        std::istringstream lines(zavd_.log());
        std::string line, out;
        while (std::getline(lines, line))
            if ((line.find("| ERROR ") != std::string::npos || line.find("| CRITICAL ") != std::string::npos) &&
                line.find("zavd will") == std::string::npos && line.find("zavd started") == std::string::npos)
                out += line + "\n";
        return out;
    }

private:
    zavtest::TmpDir dir_;
    int zrp_port_, sink_port_;
    std::string record_;
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
};

// A logged-on client; fails the test when it cannot log on.
std::unique_ptr<ZrpClient> logon(int port, const std::string &user, const std::string &password) {
    auto c = std::make_unique<ZrpClient>();
    EXPECT_TRUE(c->connect(port));
    EXPECT_EQ(c->logon(user, password), 0) << user;
    return c;
}

ZrpOptions sms(const std::string &dest, const std::string &text, const ZrpOptions &more = {}) {
    ZrpOptions o = {{ZRP_KEY_SOURCEADDR, "12345"}, {ZRP_KEY_DESTADDR, dest}, {ZRP_KEY_MESSAGE, text}};
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

// Pulls pushed messages with REQUESTMESSAGE until `want` arrived or the
// time is up; answers each with RETCODE 0.
std::vector<ZrpFrame> pull(ZrpClient &c, size_t want, std::chrono::milliseconds limit = 60s) {
    std::vector<ZrpFrame> got;
    const auto end = Clock::now() + limit;
    while (got.size() < want && Clock::now() < end) {
        ZrpFrame r = c.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
        if (r.op != ZRP_OP_REQUESTMESSAGE + R) {
            ADD_FAILURE() << "REQUESTMESSAGE answered with " << r.op;
            break;
        }
        const int queued = atoi(r.get(ZRP_KEY_QUEUESIZE, "0").c_str());
        // The pushed message follows the answer when one was taken.  A
        // count above 0 does not say one was: reports held back for
        // DLR_DELAY are counted too, and then nothing follows.
        ZrpFrame m = c.read(queued > 0 ? 10 : 5);
        if (m.op == ZRP_OP_SENDMESSAGE) {
            got.push_back(m);
            c.send(ZRP_OP_SENDMESSAGE + R, {{ZRP_KEY_RETCODE, "0"}});
        } else if (queued == 0) {
            std::this_thread::sleep_for(100ms);
        }
    }
    return got;
}

// ---- one gateway for the suite ---------------------------------------------------------

class ZrpServerRoad : public zavtest::SuiteGateway<Gateway> {
protected:
    static void TearDownTestSuite() {
        if (gw_ != nullptr) {
            EXPECT_EQ(gw_->error_lines(), "");
        }
        SuiteGateway::TearDownTestSuite();
    }
    int port() const { return gw_->port(); }
};

TEST_F(ZrpServerRoad, LogonRightAndWrong) {
    ZrpClient a;
    ASSERT_TRUE(a.connect(port()));
    ASSERT_EQ(a.logon("alice", "secret1"), 0);
    const ZrpFrame &r = a.last();
    EXPECT_EQ(r.options.front().first, ZRP_KEY_RETCODE);
    EXPECT_EQ(r.get(ZRP_KEY_SYSTEMTYPE).rfind("ZAV", 0), 0u) << r.get(ZRP_KEY_SYSTEMTYPE);
    EXPECT_EQ(r.get(ZRP_KEY_CHARCODE), "UTF-8");
    EXPECT_EQ(r.get(ZRP_KEY_NAME), "zav-test");
    EXPECT_EQ(r.get(ZRP_KEY_REMOTEIP), "127.0.0.1");
    EXPECT_EQ(r.get(ZRP_KEY_USERRESPONSECODE), "39");
    EXPECT_FALSE(r.has(ZRP_KEY_ISADMIN));
    // The session stays and serves: a log-off answers 0 and ends it.
    EXPECT_EQ(a.request(ZRP_OP_LOGOFF).rc(), 0);
    EXPECT_TRUE(a.closed_by_peer());

    auto root = logon(port(), "root", "rootpw");
    EXPECT_EQ(root->last().get(ZRP_KEY_ISADMIN), "1");
    EXPECT_EQ(root->last().get(ZRP_KEY_USERRESPONSECODE), std::to_string(0xBFFFF));

    struct Case {
        const char *user, *password;
        int rc;
    } refused[] = {
        {"carol", "wrong", 3}, {"carol", "", 10}, {"nobody", "secret1", 3}, {"", "", 10}, {"carol'--", "x", 3},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        ZrpClient z;
        ASSERT_TRUE(z.connect(port()));
        EXPECT_EQ(z.logon(c.user, c.password), c.rc);
        EXPECT_EQ(z.last().options.size(), 1u);
        EXPECT_TRUE(z.closed_by_peer());
    }
}

// A client that ends its session by closing the connection (as zavsend,
// zavstat and zavclient do) is no fault: the server notes the end, and
// neither warns of an unreadable operation nor reports the closed stream
// at INFO.
TEST_F(ZrpServerRoad, AClientThatClosesItsSessionLeavesNoWarning) {
    // What other tests of the suite left in the logs (hostile frames are
    // unreadable) is counted first.
    auto count = [](const std::string &what, const std::string &level = "") {
        std::istringstream lines(zavtest::all_logs(gw_->zavd()));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find(what) != std::string::npos && line.find(level) != std::string::npos) n++;
        return n;
    };
    const size_t closed = count("Disconnected from 127.0.0.1"), unreadable = count("unreadable operation"),
                 at_info = count("fb_is_closed", "INFO ");
    for (int i = 0; i < 3; i++) {
        auto c = logon(port(), "alice", "secret1");
        EXPECT_EQ(c->request(ZRP_OP_GETCONNECTORINFO).op, ZRP_OP_GETCONNECTORINFO + R);
        c->close();
    }
    EXPECT_TRUE(zavtest::wait_for([&] { return count("Disconnected from 127.0.0.1") >= closed + 3; }))
        << zavtest::all_logs(gw_->zavd());
    EXPECT_EQ(count("unreadable operation"), unreadable) << zavtest::all_logs(gw_->zavd());
    EXPECT_EQ(count("fb_is_closed", "INFO "), at_info) << zavtest::all_logs(gw_->zavd());
}

// Nothing is served before a successful LOGON: no submission, no listing,
// no look at other users' messages or sessions.
TEST_F(ZrpServerRoad, EveryOperationRefusedBeforeLogon) {
    const size_t before = gw_->taken_count();
    struct Case {
        int op;
        ZrpOptions options;
        int rc;
    } cases[] = {
        {ZRP_OP_SENDMESSAGE, sms("4670000001", "not logged on"), 10},
        {ZRP_OP_LOGOFF, {}, 6},
        {ZRP_OP_BEGINBATCH, {}, 10},
        {ZRP_OP_GETCONNECTORINFO, {}, 10},
        {ZRP_OP_REFRESH, {}, 10},
        {ZRP_OP_GETCONNECTORQUEUE, {{ZRP_KEY_CONNECTOR, "smppout"}}, 10},
        {ZRP_OP_GETORPHANS, {}, 10},
        {ZRP_OP_QUERYMESSAGE, {{ZRP_KEY_ID, "1"}}, 10},
        {ZRP_OP_DELETEMESSAGE, {}, 10},
        {ZRP_OP_KEEPALIVE, {}, 10},
        {ZRP_OP_GETROUTELOG, {}, 10},
        {ZRP_OP_PBCREATE, {{ZRP_KEY_PBTYPE, "0"}, {ZRP_KEY_PBNAME, "x"}}, 10},
        {ZRP_OP_PBDELETE, {{ZRP_KEY_PBID, "1"}}, 10},
        {ZRP_OP_PBADD, {}, 10},
        {ZRP_OP_PBUPDATE, {}, 10},
        {ZRP_OP_PBREMOVE, {}, 10},
        {ZRP_OP_PBLIST, {}, 10},
        {ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}}, 10},
        {ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_STATUS, "1"}}, 10},
        {ZRP_OP_DBREQUEST, {{ZRP_KEY_DBNAME, "x"}, {ZRP_KEY_DBSQL, "SELECT 1"}}, 10},
        {ZRP_OP_GETFIRSTMESSAGE, {}, 10},
        {ZRP_OP_CONFIRMMESSAGE, {{ZRP_KEY_ID, "1"}}, 10},
        {ZRP_OP_GETDBINFO, {}, 10},
        {ZRP_OP_RELOAD, {}, 10},
        {ZRP_OP_MOVEMESSAGE, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_OUTCONNECTOR, "zrpin"}}, 10},
        {ZRP_OP_FORCECLOSE, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_MODE, "1"}}, 10},
        {ZRP_OP_RESCHEDULEMESSAGE, {{ZRP_KEY_ID, "1"}}, 10},
        {ZRP_OP_GETPLUGININFO, {}, 10},
        {ZRP_OP_GETGROUPINFO, {}, 10},
        {ZRP_OP_GETTWINSITEINFO, {}, 10},
        {99, {}, 10},
    };
    ZrpClient z;
    ASSERT_TRUE(z.connect(port()));
    for (const Case &c : cases) {
        SCOPED_TRACE(zrp_opname(c.op));
        ZrpFrame r = z.request(c.op, c.options);
        EXPECT_EQ(r.op, c.op + R);
        EXPECT_EQ(r.rc(), c.rc);
        EXPECT_EQ(r.options.size(), 1u);
    }
    // A batch without log-on: the items are read as operations of their
    // own and refused; nothing is queued.
    ASSERT_EQ(z.request(ZRP_OP_BEGINBATCH).rc(), 10);
    ASSERT_TRUE(z.send(ZRP_OP_SENDMESSAGE, sms("4670000002", "batch item")));
    ASSERT_TRUE(z.send(ZRP_OP_ENDBATCH, {}));
    EXPECT_EQ(z.read().rc(), 10);
    EXPECT_EQ(z.read().rc(), 10);
    // The held connector would show 0x10 in its state.
    auto root = logon(port(), "root", "rootpw");
    ZrpFrame info = root->request(ZRP_OP_GETCONNECTORINFO, {{ZRP_KEY_CONNECTOR, "smppout"}});
    EXPECT_EQ(atoi(info.get(ZRP_KEY_STATE).c_str()) & 0x10, 0);
    // Nothing of the refused ones reached the centre: a message sent now is
    // the only one taken since.
    auto alice = logon(port(), "alice", "secret1");
    ASSERT_EQ(alice->request(ZRP_OP_SENDMESSAGE, sms("4670000009", "after the refusals")).rc(), 0);
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count("4670000009") == 1; })) << gw_->error_lines();
    EXPECT_EQ(gw_->taken_count(), before + 1);
    EXPECT_EQ(gw_->taken().count("4670000001"), 0u);
    EXPECT_EQ(gw_->taken().count("4670000002"), 0u);
}

TEST_F(ZrpServerRoad, OperationsRefusedWithoutPermission) {
    struct Case {
        int op;
        ZrpOptions options;
        int admin_rc;  // what the administrator gets for the same request
    } cases[] = {
        {ZRP_OP_REFRESH, {}, -2},  // not run for the administrator: it closes sessions
        {ZRP_OP_RELOAD, {}, 0},
        {ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_STATUS, "0"}}, 0},
        {ZRP_OP_DBREQUEST, {{ZRP_KEY_DBNAME, "nosuchdb"}, {ZRP_KEY_DBSQL, "SELECT 1"}}, 5},
        {ZRP_OP_FORCECLOSE, {{ZRP_KEY_CONNECTOR, "nosuch"}, {ZRP_KEY_MODE, "1"}}, 5},
        {ZRP_OP_MOVEMESSAGE, {{ZRP_KEY_CONNECTOR, "nosuch"}, {ZRP_KEY_OUTCONNECTOR, "zrpin"}}, 5},
    };
    auto alice = logon(port(), "alice", "secret1");
    auto guest = logon(port(), "guest", "guestpw");
    auto root = logon(port(), "root", "rootpw");
    for (const Case &c : cases) {
        SCOPED_TRACE(zrp_opname(c.op));
        for (ZrpClient *z : {alice.get(), guest.get()}) {
            ZrpFrame r = z->request(c.op, c.options);
            EXPECT_EQ(r.op, c.op + R);
            EXPECT_EQ(r.rc(), 10);
            EXPECT_EQ(r.options.size(), 1u);
        }
        if (c.admin_rc != -2) {
            EXPECT_EQ(root->request(c.op, c.options).rc(), c.admin_rc);
        }
    }
    // A hold asked by a user without bit 256 changed nothing; the
    // administrator's hold shows in the state and is released again.
    EXPECT_EQ(alice->request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_STATUS, "1"}}).rc(), 10);
    auto state = [&] {
        return atoi(root->request(ZRP_OP_GETCONNECTORINFO, {{ZRP_KEY_CONNECTOR, "smppout"}}).get(ZRP_KEY_STATE).c_str());
    };
    EXPECT_EQ(state() & 0x10, 0);
    ZrpFrame held = root->request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_STATUS, "1"}});
    EXPECT_EQ(held.rc(), 0);
    EXPECT_EQ(held.get(ZRP_KEY_STATUS), "1");
    EXPECT_NE(state() & 0x10, 0);
    EXPECT_EQ(root->request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}}).rc(), 0);
    EXPECT_EQ(state() & 0x10, 0);
    // The administrator's own checks: a missing or unknown connector.
    EXPECT_EQ(root->request(ZRP_OP_CONNECTORHOLD, {}).rc(), 2);
    EXPECT_EQ(root->request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "nosuch"}}).rc(), 5);
    EXPECT_EQ(root->request(ZRP_OP_DBREQUEST, {{ZRP_KEY_DBNAME, "x"}}).rc(), 5);
    ZrpFrame moved = root->request(ZRP_OP_MOVEMESSAGE, {{ZRP_KEY_CONNECTOR, "nosuch"}, {ZRP_KEY_OUTCONNECTOR, "zrpin"}});
    EXPECT_FALSE(moved.has(ZRP_KEY_QUEUESIZE));
}

TEST_F(ZrpServerRoad, ConnectorInformationAndSimpleAnswers) {
    auto alice = logon(port(), "alice", "secret1");
    EXPECT_EQ(alice->request(ZRP_OP_GETCONNECTORINFO, {{ZRP_KEY_CONNECTOR, "nosuch"}}).rc(), 5);
    ZrpFrame all = alice->request(ZRP_OP_GETCONNECTORINFO);
    EXPECT_FALSE(all.has(ZRP_KEY_RETCODE));
    EXPECT_EQ(all.all(ZRP_KEY_CONNECTOR), (std::vector<std::string>{"smppout", "zrpin"}));
    EXPECT_EQ(all.all(ZRP_KEY_PROTOCOL), (std::vector<std::string>{"SMPP", "ZRP"}));
    EXPECT_EQ(all.all(ZRP_KEY_TYPE), (std::vector<std::string>{"2", "1"}));
    // alice's own session is listed with her name and address.
    const auto users = all.all(ZRP_KEY_USERNAME);
    EXPECT_NE(std::find(users.begin(), users.end(), "alice"), users.end());
    EXPECT_EQ(all.all(ZRP_KEY_QSTATS1).size(), all.all(ZRP_KEY_INSTANCE).size() + 2);

    ZrpFrame ka = alice->request(ZRP_OP_KEEPALIVE);
    EXPECT_EQ(ka.op, ZRP_OP_KEEPALIVE + R);
    EXPECT_EQ(ka.rc(), 6);
    EXPECT_EQ(alice->request(ZRP_OP_ENDBATCH).rc(), 6);
    EXPECT_EQ(alice->request(ZRP_OP_GETROUTELOG).rc(), 6);
    EXPECT_EQ(alice->request(ZRP_OP_GETTWINSITEINFO).rc(), 0);
    EXPECT_EQ(alice->request(ZRP_OP_CONFIRMMESSAGE, {{ZRP_KEY_ID, "1"}}).rc(), 6);
    EXPECT_EQ(alice->request(ZRP_OP_QUERYMESSAGE).rc(), 7);
    EXPECT_EQ(alice->request(ZRP_OP_GETDBINFO, {{ZRP_KEY_DBNAME, "nosuch"}}).rc(), 5);
    ZrpFrame groups = alice->request(ZRP_OP_GETGROUPINFO);
    EXPECT_EQ(groups.op, ZRP_OP_GETGROUPINFO + R);
    EXPECT_FALSE(groups.has(ZRP_KEY_RETCODE));
}

// One message through the SMPP connector to the sink, its receipt pulled
// back, and the message queried by its owner and by another user.
TEST_F(ZrpServerRoad, OneMessageWithReceipt) {
    auto alice = logon(port(), "alice", "secret1");
    const std::string text = "Hello from ZRP \xC3\xA4";
    ZrpFrame r = alice->request(ZRP_OP_SENDMESSAGE, sms("4671111111", text, {{ZRP_KEY_DLR, "1"}}));
    ASSERT_EQ(r.op, ZRP_OP_SENDMESSAGE + R);
    ASSERT_EQ(r.rc(), 0);
    const std::string id = r.get(ZRP_KEY_ID);
    ASSERT_FALSE(id.empty());
    ASSERT_NE(id, "0");
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count("4671111111") == 1; }));
    std::vector<ZrpFrame> got = pull(*alice, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rc(), 0);
    EXPECT_EQ(got[0].get(ZRP_KEY_MSGTYPE), "5");
    EXPECT_EQ(got[0].get(ZRP_KEY_ORIGID), id);
    // bob has nothing waiting and may not look at alice's message.
    auto bob = logon(port(), "bob", "secret2");
    EXPECT_TRUE(pull(*bob, 1, 1s).empty());
    ZrpFrame theirs = bob->request(ZRP_OP_QUERYMESSAGE, {{ZRP_KEY_ID, id}});
    EXPECT_EQ(theirs.rc(), 10);
    EXPECT_EQ(theirs.options.size(), 1u);
    ZrpFrame mine = alice->request(ZRP_OP_QUERYMESSAGE, {{ZRP_KEY_ID, id}});
    EXPECT_EQ(mine.rc(), 0);
    EXPECT_EQ(mine.get(ZRP_KEY_ID), id);
    auto root = logon(port(), "root", "rootpw");
    EXPECT_EQ(root->request(ZRP_OP_QUERYMESSAGE, {{ZRP_KEY_ID, id}}).rc(), 0);
    EXPECT_EQ(root->request(ZRP_OP_QUERYMESSAGE, {{ZRP_KEY_ID, "999999999"}}).rc(), 7);
}

// A report is held back for DLR_DELAY after its receipt was matched, and
// QUEUESIZE counts every message queued for the user, held ones included:
// a client can hear of a report before it may take it.  What it hears of is
// pushed by the first request after the hold passes, not seconds later.  A
// user's own DLR_DELAY replaces the global one.
struct HeldPull {
    int held_answers = 0;  // answers counting the report with nothing pushed
    ZrpFrame pushed;
    std::chrono::milliseconds after_first{0};  // from the first such answer to the push
};

HeldPull pull_held(ZrpClient &c) {
    HeldPull out;
    std::optional<Clock::time_point> announced;
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
        ZrpFrame a = c.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
        if (a.op != ZRP_OP_REQUESTMESSAGE + R) {
            ADD_FAILURE() << "REQUESTMESSAGE answered with " << a.op;
            break;
        }
        const int queued = atoi(a.get(ZRP_KEY_QUEUESIZE, "0").c_str());
        ZrpFrame m = c.read(announced ? 10 : 3);
        if (m.op == ZRP_OP_SENDMESSAGE) {
            out.pushed = m;
            c.send(ZRP_OP_SENDMESSAGE + R, {{ZRP_KEY_RETCODE, "0"}});
            if (announced)
                out.after_first = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *announced);
            break;
        }
        if (m.op != -1) {
            ADD_FAILURE() << "unexpected operation " << m.op;
            break;
        }
        if (queued > 0) {
            ++out.held_answers;
            if (!announced) announced = Clock::now();
        }
    }
    return out;
}

TEST(ZrpServerHeldReport, CountedWhileHeldPushedOnceTheHoldPasses) {
    Gateway gw("DLR_DELAY=2\n");
    gw.zavd().write_file("users.txt", "alice secret1\nbob secret2 DLR_DELAY=0\n");
    ASSERT_TRUE(gw.start()) << gw.zavd().output() << gw.zavd().log();
    auto alice = logon(gw.port(), "alice", "secret1");
    auto bob = logon(gw.port(), "bob", "secret2");
    ZrpFrame r = alice->request(ZRP_OP_SENDMESSAGE, sms("4675555555", "held", {{ZRP_KEY_DLR, "1"}}));
    ASSERT_EQ(r.rc(), 0);
    const std::string held_id = r.get(ZRP_KEY_ID);
    r = bob->request(ZRP_OP_SENDMESSAGE, sms("4675555556", "not held", {{ZRP_KEY_DLR, "1"}}));
    ASSERT_EQ(r.rc(), 0);
    const std::string prompt_id = r.get(ZRP_KEY_ID);

    // bob's report is not held: it is pushed by the request that first
    // counts it (a second such answer could only come from a receipt queued
    // between taking and counting).
    HeldPull prompt = pull_held(*bob);
    ASSERT_EQ(prompt.pushed.op, ZRP_OP_SENDMESSAGE);
    EXPECT_EQ(prompt.pushed.get(ZRP_KEY_ORIGID), prompt_id);
    EXPECT_LE(prompt.held_answers, 1);
    // alice's, queued about when bob's was, is still held.
    HeldPull held = pull_held(*alice);
    ASSERT_EQ(held.pushed.op, ZRP_OP_SENDMESSAGE);
    EXPECT_EQ(held.pushed.get(ZRP_KEY_ORIGID), held_id);
    EXPECT_GE(held.held_answers, 1);
    std::printf("DLR_DELAY 2: announced %d times, pushed %lld ms after the first\n", held.held_answers,
                static_cast<long long>(held.after_first.count()));
    // Within the hold and one request's round: a wait of the server's own
    // would show here.
    EXPECT_LT(held.after_first, 4500ms);
    EXPECT_EQ(gw.error_lines(), "");
    EXPECT_EQ(gw.zavd().stop(), 0);
}

// A batch of 1,000 items answered once, every message at the sink once and
// every receipt back to the client.
TEST_F(ZrpServerRoad, BatchOfOneThousandWithReceipts) {
    auto alice = logon(port(), "alice", "secret1");
    ASSERT_EQ(alice->request(ZRP_OP_BEGINBATCH).rc(), 0);
    std::set<std::string> dests;
    std::string frames;
    for (int i = 0; i < 1000; ++i) {
        const std::string dest = "4672" + std::to_string(1000000 + i);
        dests.insert(dest);
        ZrpOptions o = sms(dest, "batch " + std::to_string(i), {{ZRP_KEY_DLR, "1"}});
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        for (const auto &kv : o) zrp_option_add(&oh, kv.first, kv.second.c_str());
        vbuf_t v;
        vbuf_init0(&v);
        zrp_encode(ZRP_OP_SENDMESSAGE, &oh, &v);
        frames.append(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
        vbuf_freeptr(&v);
        zrp_oh_destroy(&oh);
    }
    ASSERT_TRUE(alice->send_raw(frames));
    ASSERT_TRUE(alice->send(ZRP_OP_ENDBATCH, {}));
    ZrpFrame end = alice->read(600);
    ASSERT_EQ(end.op, ZRP_OP_ENDBATCH + R);
    EXPECT_EQ(end.rc(), 0);
    ASSERT_TRUE(wait_for([&] {
        auto t = gw_->taken();
        size_t n = 0;
        for (const auto &d : dests) n += t.count(d);
        return n >= 1000;
    }, 120s));
    auto t = gw_->taken();
    for (int i = 0; i < 1000; ++i) {
        const std::string dest = "4672" + std::to_string(1000000 + i);
        ASSERT_EQ(t.count(dest), 1u) << dest;
        EXPECT_EQ(t.find(dest)->second, "batch " + std::to_string(i));
    }
    std::vector<ZrpFrame> receipts = pull(*alice, 1000, 180s);
    ASSERT_EQ(receipts.size(), 1000u);
    std::set<std::string> origids;
    for (const ZrpFrame &f : receipts) {
        EXPECT_EQ(f.get(ZRP_KEY_MSGTYPE), "5");
        origids.insert(f.get(ZRP_KEY_ORIGID));
    }
    EXPECT_EQ(origids.size(), 1000u);
    EXPECT_TRUE(pull(*alice, 1, 1s).empty());
}

// What a client may set on a message and what a submission refuses.
TEST_F(ZrpServerRoad, SubmissionChecks) {
    auto alice = logon(port(), "alice", "secret1");
    struct Case {
        const char *name;
        std::string raw_message;  // wire text of MESSAGE ("" for none)
        ZrpOptions more;
        int rc;
    } cases[] = {
        {"message not hex", "4G", {}, 11},
        {"odd hex", "414", {}, 11},
        {"header announced, none there", "4142", {{ZRP_KEY_UDHI, "1"}}, 15},
        {"udh not hex", "4142", {{ZRP_KEY_UDH, "XY"}}, 11},
        {"extra not hex", "4142", {{ZRP_KEY_XSER_EXTRA, "Z"}}, 11},
        {"no destination", "4142", {{ZRP_KEY_DESTADDR, ""}}, 8},
        {"report without injection", "", {{ZRP_KEY_MSGTYPE, "5"}, {ZRP_KEY_ORIGID, "1"}}, 0},
    };
    const size_t before = gw_->taken_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZrpOptions o = {{ZRP_KEY_SOURCEADDR, "12345"}};
        bool dest_given = false;
        for (const auto &kv : c.more) dest_given = dest_given || kv.first == ZRP_KEY_DESTADDR;
        if (!dest_given) o.emplace_back(ZRP_KEY_DESTADDR, "4673333333");
        o.insert(o.end(), c.more.begin(), c.more.end());
        std::string frame = "\x02" "002\n";
        for (const auto &kv : o) {
            char key[8];
            snprintf(key, sizeof key, "%03d:", kv.first);
            frame += key + kv.second + "\n";
        }
        if (!c.raw_message.empty()) frame += "016:" + c.raw_message + "\n";
        frame += "\x03";
        ASSERT_TRUE(alice->send_raw(frame));
        ZrpFrame r = alice->read();
        EXPECT_EQ(r.op, ZRP_OP_SENDMESSAGE + R);
        EXPECT_EQ(r.rc(), c.rc);
        EXPECT_EQ(r.has(ZRP_KEY_ID), c.rc == 0);
    }
    EXPECT_TRUE(wait_for(
        [&] { return all_logs(gw_->zavd()).find("injecting delivery report not allowed") != std::string::npos; }, 10s));
    // XUSERNAME (whose queue a message lands in) needs bit 1024: alice's is
    // dropped, the administrator's kept.  Both route the message back to
    // the ZRP connector, where bob pulls what is addressed to him.  System
    // options from a client (USERNAME, CONNECTOR) never replace the
    // server's.
    const ZrpOptions extra = {{ZRP_KEY_XUSERNAME, "bob"}, {ZRP_KEY_QPRIORITY, "1"}, {ZRP_KEY_USERNAME, "bob"},
                              {ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_ROUTE, "zrpin"}};
    ZrpFrame a = alice->request(ZRP_OP_SENDMESSAGE, sms("4673333334", "alice to bob", extra));
    ASSERT_EQ(a.rc(), 0);
    ZrpFrame qa = alice->request(ZRP_OP_QUERYMESSAGE, {{ZRP_KEY_ID, a.get(ZRP_KEY_ID)}});
    ASSERT_EQ(qa.rc(), 0);
    EXPECT_EQ(qa.get(ZRP_KEY_USERNAME), "alice");
    auto bob = logon(port(), "bob", "secret2");
    EXPECT_EQ(bob->request(ZRP_OP_QUERYMESSAGE, {{ZRP_KEY_ID, a.get(ZRP_KEY_ID)}}).rc(), 10);
    auto root = logon(port(), "root", "rootpw");
    ZrpFrame b = root->request(ZRP_OP_SENDMESSAGE, sms("4673333335", "root to bob", extra));
    ASSERT_EQ(b.rc(), 0);
    // Both come back to the ZRP connector: the administrator's addressed to
    // bob, alice's to no user (the connector's shared list, which any of its
    // sessions may take).
    std::vector<ZrpFrame> back = pull(*bob, 2, 20s);
    ASSERT_EQ(back.size(), 2u);
    std::map<std::string, ZrpFrame> by_text;
    for (const ZrpFrame &f : back) by_text[unhex(f.get(ZRP_KEY_MESSAGE))] = f;
    ASSERT_EQ(by_text.count("root to bob"), 1u);
    ASSERT_EQ(by_text.count("alice to bob"), 1u);
    EXPECT_EQ(by_text["root to bob"].get(ZRP_KEY_XUSERNAME), "bob");
    EXPECT_FALSE(by_text["alice to bob"].has(ZRP_KEY_XUSERNAME));
    EXPECT_EQ(by_text["alice to bob"].get(ZRP_KEY_USERNAME), "alice");
    EXPECT_EQ(by_text["alice to bob"].get(ZRP_KEY_DESTADDR), "4673333334");
    // A header from the front of the text: the sink gets the text behind it.
    ZrpFrame u = alice->request(ZRP_OP_SENDMESSAGE,
                                sms("4673333336", std::string("\x05\x00\x03\x2A\x01\x01", 6) + "part", {{ZRP_KEY_UDHI, "1"}}));
    EXPECT_EQ(u.rc(), 0);
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count("4673333336") == 1; }));
    EXPECT_EQ(gw_->taken().find("4673333336")->second.substr(6), "part");
    EXPECT_EQ(gw_->taken_count(), before + 1);
}

// Frames that cannot be trusted end the session; typed options that are
// not numbers are answered with their result code; the server goes on
// serving new sessions.
TEST_F(ZrpServerRoad, HostileFrames) {
    struct Case {
        const char *name;
        std::string bytes;
        bool closes;
        int rc;  // when the session stays: the answer's RETCODE
    } cases[] = {
        {"first byte not STX", "X002\n\x03", true, 0},
        {"operation not digits", "\x02" "0x2\n\x03", true, 0},
        {"line without a key", "\x02" "002\nabc:1\n\x03", true, 0},
        {"key too long", "\x02" "002\n99999999999:1\n\x03", true, 0},
        {"value longer than a line may be", "\x02" "002\n016:" + std::string(ZRP_MAX_LINE + 10, 'A') + "\n\x03", true, 0},
        {"more option lines than a frame may have",
         [] {
             std::string f = "\x02" "008\n";
             for (int i = 0; i < ZRP_MAX_OPTIONS + 1; ++i) f += "111:x\n";
             return f + "\x03";
         }(),
         true, 0},
        {"frame cut by the client", "\x02" "002\n008:46", true, 0},
        {"queue size not a number", "\x02" "026\n086:lots\n\x03", false, 2},
        {"negative queue size", "\x02" "026\n086:-5\n\x03", false, 0},
        {"delay not a number", "\x02" "035\n001:1\n020:x\n\x03", false, 2},
        {"huge queue size", "\x02" "026\n086:99999999999999999999\n\x03", false, 2},
        {"unknown option keys", "\x02" "006\n999:x\n500:y\n\x03", false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto z = logon(port(), "alice", "secret1");
        std::thread writer([&] { z->send_raw(c.bytes); });
        if (c.name == std::string("frame cut by the client")) {
            // The server is left with half a frame and a closed stream.
            writer.join();
            z->close();
            continue;
        }
        if (c.closes) {
            EXPECT_TRUE(z->closed_by_peer(60000));
        } else {
            ZrpFrame r = z->read();
            EXPECT_GT(r.op, R);
            EXPECT_EQ(r.rc(), c.rc);
        }
        writer.join();
    }
    // A batch item longer than the server collects ends the batch with 11
    // and the session.
    auto z = logon(port(), "alice", "secret1");
    ASSERT_EQ(z->request(ZRP_OP_BEGINBATCH).rc(), 0);
    std::thread writer([&] { z->send_raw("\x02" "002\n016:" + std::string(ZRP_MAX_BATCH_ITEM + 10, 'A')); });
    ZrpFrame end = z->read(600);
    EXPECT_EQ(end.op, ZRP_OP_ENDBATCH + R);
    EXPECT_EQ(end.rc(), 11);
    EXPECT_TRUE(z->closed_by_peer(60000));
    writer.join();
    // Still serving.
    auto after = logon(port(), "bob", "secret2");
    EXPECT_EQ(after->request(ZRP_OP_GETTWINSITEINFO).rc(), 0);
}

// The PDU log shows every operation, never a password.
TEST_F(ZrpServerRoad, PduLogWithoutPasswords) {
    ZrpClient z;
    ASSERT_TRUE(z.connect(port()));
    EXPECT_EQ(z.logon("carol", "Marker-pw-8812"), 3);
    auto a = logon(port(), "alice", "secret1");
    EXPECT_EQ(a->request(ZRP_OP_GETTWINSITEINFO).rc(), 0);
    ASSERT_TRUE(wait_for([&] { return gw_->zavd().log("pdu.zrpin").find("op:138 (GETTWINSITEINFO_RESP)") != std::string::npos; }, 10s))
        << gw_->zavd().log("pdu.zrpin") << gw_->zavd().log("zrpin").substr(0, 3000);
    const std::string pdu = gw_->zavd().log("pdu.zrpin");
    EXPECT_NE(pdu.find("Read op:1 (LOGON) USERNAME:alice PASSWORD:***"), std::string::npos) << pdu;
    EXPECT_EQ(all_logs(gw_->zavd()).find("Marker-pw-8812"), std::string::npos);
    EXPECT_EQ(gw_->zavd().log("pdu.zrpin").find("secret1"), std::string::npos);
}

// Pull mode by GETFIRSTMESSAGE and CONFIRMMESSAGE; a message held and never
// confirmed is not lost when the session ends.
TEST_F(ZrpServerRoad, HoldAndConfirm) {
    auto bob = logon(port(), "bob", "secret2");
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(bob->request(ZRP_OP_SENDMESSAGE, sms("467444444" + std::to_string(i), "hold", {{ZRP_KEY_DLR, "1"}})).rc(), 0);
    // Wait for both receipts to be queued for bob.
    ZrpFrame first;
    ASSERT_TRUE(wait_for([&] {
        first = bob->request(ZRP_OP_GETFIRSTMESSAGE);
        return first.has(ZRP_KEY_ID);
    }));
    EXPECT_EQ(first.rc(), 0);
    EXPECT_EQ(first.get(ZRP_KEY_MSGTYPE), "5");
    EXPECT_EQ(bob->request(ZRP_OP_GETFIRSTMESSAGE).rc(), 6);
    EXPECT_EQ(bob->request(ZRP_OP_CONFIRMMESSAGE, {{ZRP_KEY_ID, "not-it"}}).rc(), 7);
    EXPECT_EQ(bob->request(ZRP_OP_CONFIRMMESSAGE, {}).rc(), 7);
    EXPECT_EQ(bob->request(ZRP_OP_CONFIRMMESSAGE, {{ZRP_KEY_ID, first.get(ZRP_KEY_ID)}, {ZRP_KEY_RETCODE, "0"}}).rc(), 0);
    EXPECT_EQ(bob->request(ZRP_OP_CONFIRMMESSAGE, {{ZRP_KEY_ID, first.get(ZRP_KEY_ID)}}).rc(), 6);
    ZrpFrame second;
    ASSERT_TRUE(wait_for([&] {
        second = bob->request(ZRP_OP_GETFIRSTMESSAGE);
        return second.has(ZRP_KEY_ID);
    }));
    EXPECT_NE(second.get(ZRP_KEY_ID), first.get(ZRP_KEY_ID));
    // Gone without confirming: the receipt comes back to the next session.
    bob->close();
    auto again = logon(port(), "bob", "secret2");
    std::vector<ZrpFrame> back = pull(*again, 1, 90s);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].get(ZRP_KEY_ORIGID), second.get(ZRP_KEY_ORIGID));
}

// Queue administration over ZRP: with the outgoing connector held, its
// queue is listed, queried, and its messages deleted and rescheduled, each
// user reaching its own messages only; once released, what is left goes
// out and nothing deleted does.
TEST_F(ZrpServerRoad, QueueAdministrationReachesOwnMessages) {
    auto alice = logon(port(), "alice", "secret1");
    auto bob = logon(port(), "bob", "secret2");
    auto root = logon(port(), "root", "rootpw");
    const ZrpOptions out = {{ZRP_KEY_CONNECTOR, "smppout"}};
    ASSERT_EQ(root->request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_STATUS, "1"}}).rc(), 0);
    struct Release {
        ZrpClient *root;
        ~Release() { root->request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}}); }
    } release{root.get()};
    std::vector<std::string> ids;
    for (int i = 1; i <= 3; ++i) {
        ZrpFrame r = alice->request(ZRP_OP_SENDMESSAGE, sms("467555000" + std::to_string(i), "queued"));
        ASSERT_EQ(r.rc(), 0);
        ids.push_back(r.get(ZRP_KEY_ID));
    }
    ZrpFrame b = bob->request(ZRP_OP_SENDMESSAGE, sms("4675550009", "queued"));
    ASSERT_EQ(b.rc(), 0);
    const std::string bobs = b.get(ZRP_KEY_ID);

    auto listed = [&](ZrpClient &c) {
        ZrpFrame r = c.request(ZRP_OP_GETCONNECTORQUEUE, out);
        EXPECT_EQ(r.rc(), 0);
        return atoi(r.get(ZRP_KEY_QUEUESIZE, "-1").c_str());
    };
    EXPECT_EQ(listed(*alice), 3);
    EXPECT_EQ(listed(*bob), 1);
    EXPECT_EQ(listed(*root), 4);

    const struct {
        ZrpClient *who;
        int op;
        std::string id;
        int rc;
    } cases[] = {
        {alice.get(), ZRP_OP_QUERYMESSAGE, bobs, 10},
        {bob.get(), ZRP_OP_QUERYMESSAGE, bobs, 0},
        {bob.get(), ZRP_OP_DELETEMESSAGE, ids[0], 7},
        {alice.get(), ZRP_OP_DELETEMESSAGE, ids[0], 0},
        {alice.get(), ZRP_OP_DELETEMESSAGE, ids[0], 7},
        {bob.get(), ZRP_OP_RESCHEDULEMESSAGE, ids[1], 7},
        {alice.get(), ZRP_OP_RESCHEDULEMESSAGE, ids[1], 0},
        {alice.get(), ZRP_OP_RESCHEDULEMESSAGE, "999999999", 7},
    };
    for (const auto &c : cases) {
        ZrpOptions o = {{ZRP_KEY_ID, c.id}};
        if (c.op == ZRP_OP_RESCHEDULEMESSAGE) o.push_back({ZRP_KEY_DELTIME, "3600"});
        EXPECT_EQ(c.who->request(c.op, o).rc(), c.rc) << zrp_opname(c.op) << " " << c.id;
    }
    EXPECT_EQ(listed(*alice), 2);
    EXPECT_EQ(listed(*root), 3);

    root->request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}});
    ASSERT_TRUE(wait_for([&] {
        auto t = gw_->taken();
        return t.count("4675550003") == 1 && t.count("4675550009") == 1;
    }));
    auto t = gw_->taken();
    EXPECT_EQ(t.count("4675550001"), 0u) << "a deleted message went out";
    EXPECT_EQ(t.count("4675550002"), 0u) << "a message held for an hour went out";
}

// ---- phone books against MariaDB ---------------------------------------------------------

class ZrpServerPhoneBooks : public ::testing::Test {
protected:
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        db_ = std::make_unique<zavtest::ScratchDatabase>(srv_);
        ASSERT_TRUE(db_->ok());
        auto &sql = db_->client();
        ASSERT_TRUE(sql.exec("CREATE TABLE zavsystem (keyname VARCHAR(64), value VARCHAR(64))"));
        ASSERT_TRUE(sql.exec("INSERT INTO zavsystem VALUES ('zavschema', '46')"));
        ASSERT_TRUE(sql.exec("CREATE TABLE pb (pbid INT AUTO_INCREMENT PRIMARY KEY, pbtype INT, pbname VARCHAR(64), "
                             "username VARCHAR(64))"));
        ASSERT_TRUE(sql.exec("CREATE TABLE pbentry (id INT AUTO_INCREMENT PRIMARY KEY, pbid INT, company VARCHAR(64), "
                             "name VARCHAR(64), destaddr CHAR(64))"));
        gw_ = std::make_unique<Gateway>("DBPROFILE=main\n" + zavtest::mysql_profile_section(srv_, "main", db_->name(), 2));
        ASSERT_TRUE(gw_->start()) << gw_->zavd().output() << gw_->zavd().log();
    }
    void TearDown() override {
        if (gw_ != nullptr) {
            EXPECT_EQ(gw_->error_lines(), "");
            EXPECT_EQ(gw_->zavd().stop(), 0);
        }
    }
    std::string rows(const std::string &q) {
        std::string out;
        for (const auto &row : db_->client().query(q)) {
            for (const auto &cell : row) out += (cell ? *cell : "NULL") + "|";
            out += "\n";
        }
        return out;
    }
    zavtest::MysqlServer srv_;
    std::unique_ptr<zavtest::ScratchDatabase> db_;
    std::unique_ptr<Gateway> gw_;
};

TEST_F(ZrpServerPhoneBooks, OwnersGlobalBooksAndDestinations) {
    const int port = gw_->port();
    auto alice = logon(port, "alice", "secret1");
    auto bob = logon(port, "bob", "secret2");
    auto root = logon(port, "root", "rootpw");
    auto create = [](ZrpClient &c, const std::string &type, const std::string &name) {
        return c.request(ZRP_OP_PBCREATE, {{ZRP_KEY_PBTYPE, type}, {ZRP_KEY_PBNAME, name}}).rc();
    };
    EXPECT_EQ(create(*alice, "0", "alice's friends"), 0);
    EXPECT_EQ(create(*alice, "1", "everyone"), 10);
    EXPECT_EQ(create(*root, "1", "company"), 0);
    EXPECT_EQ(create(*bob, "0", "bob's"), 0);
    EXPECT_EQ(alice->request(ZRP_OP_PBCREATE, {{ZRP_KEY_PBNAME, "no type"}}).rc(), 2);
    EXPECT_EQ(create(*alice, "1 OR 1=1", "typed"), 2);
    const std::string mine = db_->client().scalar("SELECT pbid FROM pb WHERE username='alice'");
    const std::string global = db_->client().scalar("SELECT pbid FROM pb WHERE pbtype=1");
    const std::string bobs = db_->client().scalar("SELECT pbid FROM pb WHERE username='bob'");
    ASSERT_FALSE(mine.empty());

    auto add = [](ZrpClient &c, const std::string &book, const std::string &name, const std::string &dest) {
        return c.request(ZRP_OP_PBADD, {{ZRP_KEY_PBID, book}, {ZRP_KEY_COMPANY, "Acme"}, {ZRP_KEY_NAME, name},
                                        {ZRP_KEY_DESTADDR, dest}}).rc();
    };
    EXPECT_EQ(add(*alice, mine, "O'Brien \\ Co", "4675550001"), 0);
    EXPECT_EQ(add(*alice, mine, "Ann", "4675550002"), 0);
    EXPECT_EQ(alice->request(ZRP_OP_PBADD, {{ZRP_KEY_PBID, mine}, {ZRP_KEY_COMPANY, "x"}, {ZRP_KEY_NAME, "y"}}).rc(), 2);
    EXPECT_EQ(add(*bob, mine, "intruder", "4675559999"), 10);
    EXPECT_EQ(add(*alice, global, "not mine to add", "4675559998"), 10);
    EXPECT_EQ(add(*root, global, "Desk", "4675550003"), 0);
    EXPECT_EQ(rows("SELECT name FROM pbentry WHERE pbid=" + mine + " ORDER BY id"), "O'Brien \\ Co|\nAnn|\n");

    // Lists: own books and global ones; entries of own and global books.
    ZrpFrame books = alice->request(ZRP_OP_PBLIST);
    EXPECT_EQ(books.all(ZRP_KEY_RETCODE).size(), 1u);
    EXPECT_EQ(books.rc(), 0);
    EXPECT_EQ(books.all(ZRP_KEY_PBNAME), (std::vector<std::string>{"alice's friends", "company"}));
    EXPECT_EQ(bob->request(ZRP_OP_PBLIST).all(ZRP_KEY_PBNAME), (std::vector<std::string>{"company", "bob's"}));
    EXPECT_EQ(root->request(ZRP_OP_PBLIST).all(ZRP_KEY_PBNAME).size(), 3u);
    ZrpFrame entries = alice->request(ZRP_OP_PBLIST, {{ZRP_KEY_PBID, mine}});
    EXPECT_EQ(entries.rc(), 0);
    EXPECT_EQ(entries.all(ZRP_KEY_NAME), (std::vector<std::string>{"O'Brien \\ Co", "Ann"}));
    EXPECT_EQ(alice->request(ZRP_OP_PBLIST, {{ZRP_KEY_PBID, global}}).all(ZRP_KEY_NAME),
              (std::vector<std::string>{"Desk"}));
    ZrpFrame peek = bob->request(ZRP_OP_PBLIST, {{ZRP_KEY_PBID, mine}});
    EXPECT_EQ(peek.rc(), 10);
    EXPECT_EQ(peek.options.size(), 1u);
    ZrpFrame inject = bob->request(ZRP_OP_PBLIST, {{ZRP_KEY_PBID, "0 UNION SELECT 1,username,password,2 FROM zavuser"}});
    EXPECT_EQ(inject.rc(), 2);
    EXPECT_EQ(inject.options.size(), 1u);

    // Changes to entries by their book's owner only.
    const std::string ann = db_->client().scalar("SELECT id FROM pbentry WHERE name='Ann'");
    const ZrpOptions update = {{ZRP_KEY_PBID, ann}, {ZRP_KEY_COMPANY, "Beta"}, {ZRP_KEY_NAME, "Ann B"},
                               {ZRP_KEY_DESTADDR, "4675550004"}};
    EXPECT_EQ(bob->request(ZRP_OP_PBUPDATE, update).rc(), 10);
    EXPECT_EQ(bob->request(ZRP_OP_PBREMOVE, {{ZRP_KEY_PBID, ann}}).rc(), 10);
    EXPECT_EQ(bob->request(ZRP_OP_PBDELETE, {{ZRP_KEY_PBID, mine}}).rc(), 10);
    EXPECT_EQ(bob->request(ZRP_OP_PBDELETE, {{ZRP_KEY_PBID, "1 OR 1=1"}}).rc(), 2);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pb"), "3|\n");
    EXPECT_EQ(rows("SELECT company, name, destaddr FROM pbentry WHERE id=" + ann), "Acme|Ann|4675550002|\n");
    EXPECT_EQ(alice->request(ZRP_OP_PBUPDATE, update).rc(), 0);
    EXPECT_EQ(rows("SELECT company, name, destaddr FROM pbentry WHERE id=" + ann), "Beta|Ann B|4675550004|\n");

    // The entries as destinations.
    entries = alice->request(ZRP_OP_PBLIST, {{ZRP_KEY_PBID, mine}});
    const auto dests = entries.all(ZRP_KEY_DESTADDR);
    ASSERT_EQ(dests.size(), 2u);
    for (const std::string &d : dests)
        EXPECT_EQ(alice->request(ZRP_OP_SENDMESSAGE, sms(d, "to the book")).rc(), 0);
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count("4675550001") == 1 && gw_->taken().count("4675550004") == 1; }));

    // Removing an entry, then the book with the rest of its entries.
    EXPECT_EQ(alice->request(ZRP_OP_PBREMOVE, {{ZRP_KEY_PBID, ann}}).rc(), 0);
    EXPECT_EQ(alice->request(ZRP_OP_PBDELETE, {{ZRP_KEY_PBID, mine}}).rc(), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pbentry WHERE pbid=" + mine), "0|\n");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pb"), "2|\n");
    EXPECT_EQ(root->request(ZRP_OP_PBDELETE, {{ZRP_KEY_PBID, bobs}}).rc(), 0);

    // Database administration by the administrator.
    ZrpFrame info = root->request(ZRP_OP_GETDBINFO);
    EXPECT_EQ(info.get(ZRP_KEY_NAME), "main");
    EXPECT_EQ(info.get(ZRP_KEY_DBNAME), db_->name());
    ZrpFrame q = root->request(ZRP_OP_DBREQUEST, {{ZRP_KEY_DBNAME, "main"}, {ZRP_KEY_DBSQL, "SELECT pbname FROM pb"}});
    EXPECT_EQ(q.rc(), 0);
    EXPECT_EQ(q.all(ZRP_KEY_DBNAME), (std::vector<std::string>{"pbname"}));
    EXPECT_EQ(q.all(ZRP_KEY_DBDATA), (std::vector<std::string>{zavtest::zrp_hex("company")}));
    EXPECT_EQ(alice->request(ZRP_OP_DBREQUEST, {{ZRP_KEY_DBNAME, "main"}, {ZRP_KEY_DBSQL, "DELETE FROM pb"}}).rc(), 10);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pb"), "1|\n");
}

}  // namespace
