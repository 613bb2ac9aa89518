// The built zavstat against a real zavd with known connectors, queues and
// groups: its tables read through a pipe and on pseudo-terminals of known
// widths, checked against the server's real state while the centre behind
// one connector goes down and comes back, and its exit status (the replay
// runner's liveness probe: 0 exactly when a server answered).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/clientrun.h"
#include "support/mysql_server.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"
#include "support/suitegateway.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= end) return cond();
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The table line that starts with name and a blank ("" when none).
std::string row_of(const std::string &out, const std::string &name) {
    for (const auto &l : lines_of(out))
        if (l.rfind(name + " ", 0) == 0) return l;
    return "";
}

class Gateway {
public:
    Gateway()
        : sink_port_(zavtest::free_tcp_port()),
          zavd_(dir_.path()),
          zrp_port_(zavtest::free_tcp_port()),
          fast_port_(zavtest::free_tcp_port()) {
        sink_ = std::make_unique<zavtest::SinkProcess>(sink_port_, std::vector<std::string>{"--threads", "2"});
        zavd_.write_file("users.txt", "root rootpw ADMIN\nalice alicepw\n");
        zavd_.write_file("routing.txt", "zrpin parked\nzrpfast smppout\n");
        const int dead_port = zavtest::free_tcp_port();
        std::string cfg = "ROUTING=" + dir_.file("routing.txt") + "\n";
        for (const auto &[name, port] : {std::pair<std::string, int>{"zrpin", zrp_port_}, {"zrpfast", fast_port_}})
            cfg += "CONNECTOR " + name + " <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                   std::to_string(port) + "\nUSERS=" + dir_.file("users.txt") + "\n>\n";
        // parked cannot reach its centre: what is routed there stays queued.
        cfg += "CONNECTOR parked <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(dead_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nMAXQUEUESIZE=500\n>\n";
        cfg += "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(sink_port_) + "\nUSERNAME=zav\nPASSWORD=zavpw\nWINDOWSIZE=20\n>\n";
        cfg += "CONNECTORGROUP grp <\nTYPE=LB\nCONNECTOR=smppout:3\nCONNECTOR=parked\n>\n";
        zavd_.write_config(cfg);
        for (const auto &[user, pw] : {std::pair<std::string, std::string>{"root", "rootpw"}, {"alice", "alicepw"}}) {
            const std::string d = dir_.path() + "/" + user;
            mkdir(d.c_str(), 0700);
            const std::string path = d + "/client.cfg";
            FILE *f = fopen(path.c_str(), "w");
            fprintf(f, "HOST=127.0.0.1\nPORT=%d\nUSERNAME=%s\nPASSWORD=%s\n", zrp_port_, user.c_str(), pw.c_str());
            fclose(f);
            chmod(path.c_str(), 0600);
        }
    }
    bool start() { return sink_->start() && zavd_.start(); }
    zavtest::ZavdProcess &zavd() { return zavd_; }
    zavtest::SinkProcess &sink() { return *sink_; }
    void new_sink() {
        sink_ = std::make_unique<zavtest::SinkProcess>(sink_port_, std::vector<std::string>{"--threads", "2"});
    }
    int zrp_port() const { return zrp_port_; }
    int fast_port() const { return fast_port_; }
    std::string account(const std::string &user) const { return dir_.path() + "/" + user; }
    int queued(const std::string &connector) {
        zavtest::ZrpClient c;
        if (!c.connect(zrp_port_) || c.logon("root", "rootpw") != 0) return -1;
        return std::stoi(
            c.request(ZRP_OP_GETCONNECTORINFO, {{ZRP_KEY_CONNECTOR, connector}}).get(ZRP_KEY_QUEUESIZE, "-1"));
    }
    // Sends n messages over the given incoming connector as root.
    bool send(int port, int n) {
        zavtest::ZrpClient c;
        if (!c.connect(port) || c.logon("root", "rootpw") != 0) return false;
        for (int i = 0; i < n; ++i)
            if (c.request(ZRP_OP_SENDMESSAGE, {{ZRP_KEY_DESTADDR, "4670000" + std::to_string(100 + i)},
                                               {ZRP_KEY_MESSAGE, std::string("m").append(std::to_string(i))}})
                    .rc() != 0)
                return false;
        return true;
    }

private:
    zavtest::TmpDir dir_;
    int sink_port_;
    std::unique_ptr<zavtest::SinkProcess> sink_;
    zavtest::ZavdProcess zavd_;
    int zrp_port_;
    int fast_port_;
};

class ZavstatRoad : public zavtest::SuiteGateway<Gateway> {
protected:
    static void SetUpTestSuite() {
        SuiteGateway::SetUpTestSuite();
        if (HasFatalFailure()) return;
        // Twelve messages wait on parked; three went through smppout.
        ASSERT_TRUE(gw_->send(gw_->zrp_port(), 12));
        ASSERT_TRUE(gw_->send(gw_->fast_port(), 3));
        ASSERT_TRUE(wait_for([] { return gw_->queued("parked") == 12 && gw_->queued("smppout") == 0; }));
    }
    static zavtest::ClientRun stat(const std::vector<std::string> &args, const std::string &user = "root") {
        return zavtest::run_client("zavstat", gw_->account(user), args);
    }
};

// The connector table through a pipe: the name column is the longest name
// and a blank; rows in name order with their position; the queue with its
// limit; the state of a bound connector.
TEST_F(ZavstatRoad, ConnectorTableAgainstTheServersState) {
    // smppout stays bound while it has work.
    ASSERT_TRUE(gw_->send(gw_->fast_port(), 1));
    ASSERT_TRUE(wait_for([] { return row_of(stat({}).out, "smppout").find(" BOUND ") != std::string::npos; }));
    const auto r = stat({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "Administrator: YES");
    EXPECT_EQ(lines[1], "NAME     INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M");
    EXPECT_EQ(lines[2].substr(0, 31), "parked       0 OUT  SMPP     1 ") << lines[2];
    EXPECT_EQ(lines[2].substr(43, 7), "12/500 ") << lines[2];
    EXPECT_EQ(lines[3].substr(0, 50), "smppout      1 OUT  SMPP     1    1 BOUND       0 ") << lines[3];
    EXPECT_EQ(lines[4].substr(0, 25), "zrpfast      2 IN   ZRP  ") << lines[4];
    EXPECT_EQ(lines[5].substr(0, 25), "zrpin        3 IN   ZRP  ") << lines[5];
    // Three averages in columns of seven with two decimals.
    EXPECT_EQ(lines[3].size(), 50u + 8 + 8 + 7) << lines[3];

    // Column set 2 has the instances in use and no position.
    const auto f2 = stat({"--format", "2", "--entry", "smppout"});
    ASSERT_EQ(f2.status, 0);
    EXPECT_EQ(lines_of(f2.out)[1], "NAME     TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M");
    EXPECT_EQ(row_of(f2.out, "smppout").substr(0, 35), "smppout  OUT  SMPP     1     1    1") << f2.out;
    EXPECT_EQ(lines_of(f2.out).size(), 3u) << f2.out;
}

// Instance lines: the sessions bound to the ZRP connector, filtered by
// user; a connector without sessions says so.
TEST_F(ZavstatRoad, InstanceLinesAndTheClientFilter) {
    zavtest::ZrpClient alice;
    ASSERT_TRUE(alice.connect(gw_->zrp_port()));
    ASSERT_EQ(alice.logon("alice", "alicepw"), 0);
    auto r = stat({"-x", "--entry", "zrpin"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(", state: BOUND, IP: 127.0.0.1, username: alice, mps: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", username: root, mps: "), std::string::npos) << r.out;
    // --client alone turns on the instance lines and keeps the rows.
    r = stat({"--client", "alice"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("username: alice"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("username: root"), std::string::npos) << r.out;
    EXPECT_FALSE(row_of(r.out, "parked").empty()) << r.out;
    EXPECT_FALSE(row_of(r.out, "zrpfast").empty()) << r.out;
    // The outgoing connector that cannot connect has no session.
    r = stat({"-x", "--entry", "zrpfast"});
    EXPECT_EQ(lines_of(r.out).back(), "No instances") << r.out;
}

// --nz hides exactly the rows whose averages are all 0.00, and the shown
// rows keep their positions.
TEST_F(ZavstatRoad, InactiveRowsHiddenWithTheirPositionsKept) {
    const auto all = stat({});
    const auto nz = stat({"--nz"});
    ASSERT_EQ(nz.status, 0);
    int hidden = 0, shown = 0;
    for (const char *name : {"parked", "smppout", "zrpfast", "zrpin"}) {
        const std::string row = row_of(all.out, name);
        ASSERT_FALSE(row.empty()) << all.out;
        const bool idle = row.substr(row.size() - 23) == "   0.00    0.00    0.00";
        // The averages move between the two runs; the rest of the row not.
        EXPECT_EQ(row_of(nz.out, name).substr(0, 50), idle ? "" : row.substr(0, 50)) << name << "\n" << nz.out;
        (idle ? hidden : shown)++;
    }
    EXPECT_GT(hidden, 0) << all.out;
    EXPECT_GT(shown, 0) << all.out;
    EXPECT_FALSE(row_of(nz.out, "smppout").empty()) << "smppout delivered three messages\n" << all.out;
}

// The other views, and requests the server refuses: the refusal is
// printed and the exit status says the view was not shown.
TEST_F(ZavstatRoad, OtherViewsAndRefusedRequests) {
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> lines;  // the whole output
        int status;
    } const rows[] = {
        {"groups", {"--groups"}, {"NAME  TYPE      CONNECTOR(s)", "grp   LB        smppout:3, parked:1"}, 0},
        {"plugins (none)", {"-plugin"}, {"NAME  INST QSIZE  AVG 1M  AVG 5M AVG 15M"}, 0},
        {"twinsite", {"--twinsite"}, {"Twinsite is not configured on this node."}, 0},
        {"database profiles (none)", {"--db"}, {"Administrator: YES", "NAME INDEX TYPE       DBNAME   INST STATE"}, 0},
        {"an unknown profile", {"--db", "-e", "nosuch"}, {"Administrator: YES", "Database profile `nosuch' not found"}, 6},
        {"an unknown connector", {"-e", "nosuch"}, {"Administrator: YES", "Connector `nosuch' not found"}, 6},
        {"arguments after the options are ignored", {"--groups", "extra"},
         {"NAME  TYPE      CONNECTOR(s)", "grp   LB        smppout:3, parked:1"}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = stat(row.args);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_EQ(lines_of(r.out), row.lines) << r.out;
    }
    const auto alice = stat({"--entry", "parked"}, "alice");
    EXPECT_EQ(alice.status, 0);
    EXPECT_EQ(lines_of(alice.out)[0], "Administrator: NO");
}

// On a terminal the name column follows its width (columns - 66, between
// 14 and 30) unless --wide asks for the longest name.
TEST_F(ZavstatRoad, NameColumnFollowsTheTerminal) {
    struct Row {
        int cols;
        std::vector<std::string> args;
        int width;
    } const rows[] = {{80, {}, 14}, {120, {}, 30}, {90, {}, 24}, {200, {"-w"}, 8}, {60, {}, 14}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.cols);
        const auto r = zavtest::run_client_tty("zavstat", gw_->account("root"), row.args, row.cols);
        ASSERT_EQ(r.status, 0) << r.out;
        const auto lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[1], std::string("NAME") + std::string(static_cast<size_t>(row.width) - 4, ' ') +
                                " INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M");
    }
}

// Connectors going up and down: a client session of the incoming ZRP
// connector comes and goes, the centre behind smppout goes down, and a
// hold shows as an asterisk after the state.  zavstat's state column is
// the server's own answer at each step.
TEST_F(ZavstatRoad, ConnectorsGoingUpAndDown) {
    auto state = [] {
        const std::string row = row_of(stat({"--entry", "smppout"}).out, "smppout");
        return row.size() > 42 ? row.substr(36, 6) : std::string("?");
    };
    auto server_state = [] {
        zavtest::ZrpClient c;
        if (!c.connect(gw_->zrp_port()) || c.logon("root", "rootpw") != 0) return -1;
        return std::stoi(c.request(ZRP_OP_GETCONNECTORINFO, {{ZRP_KEY_CONNECTOR, "smppout"}}).get(ZRP_KEY_STATE, "-1"));
    };
    auto alice_shown = [] { return stat({"-c", "alice"}).out.find("username: alice") != std::string::npos; };
    EXPECT_FALSE(alice_shown());
    {
        zavtest::ZrpClient alice;
        ASSERT_TRUE(alice.connect(gw_->zrp_port()));
        ASSERT_EQ(alice.logon("alice", "alicepw"), 0);
        EXPECT_TRUE(alice_shown());
        alice.request(ZRP_OP_LOGOFF);
    }
    EXPECT_TRUE(wait_for([&] { return !alice_shown(); }));

    // An outgoing connector left without work goes idle; a message brings
    // it up.
    ASSERT_TRUE(gw_->send(gw_->fast_port(), 1));
    ASSERT_TRUE(wait_for([&] { return state() == "BOUND "; })) << state();
    EXPECT_EQ(server_state(), 8);
    gw_->sink().stop();
    EXPECT_TRUE(wait_for([&] { return state() != "BOUND "; })) << state();
    const int down = server_state();
    EXPECT_NE(down, 8);
    EXPECT_EQ(state(), (std::string(down == 2 ? "IDLE" : down == 3 ? "ERROR" : down == 1 ? "CONN" : "DEAD") + "      ")
                           .substr(0, 6));

    zavtest::ZrpClient root;
    ASSERT_TRUE(root.connect(gw_->zrp_port()));
    ASSERT_EQ(root.logon("root", "rootpw"), 0);
    ASSERT_EQ(root.request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_STATUS, "1"}}).rc(), 0);
    EXPECT_NE(state().find('*'), std::string::npos) << state();
    ASSERT_EQ(root.request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "smppout"}, {ZRP_KEY_STATUS, "0"}}).rc(), 0);
    EXPECT_EQ(state().find('*'), std::string::npos) << state();
    gw_->new_sink();
    EXPECT_TRUE(gw_->sink().start());
}

// Exit statuses: the liveness probe gives 0 only while a server answers.
TEST_F(ZavstatRoad, ExitStatusesAndTheLivenessProbe) {
    EXPECT_EQ(stat({}).status, 0);
    const int nothing = zavtest::free_tcp_port();
    auto r = stat({"--port", std::to_string(nothing)});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("Is it running and does it have a connector for me?\n"), std::string::npos) << r.out;
    // A bad column set ends before any connection.
    r = stat({"--port", std::to_string(nothing), "-f", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The --format option value must be 1 or 2.\n");
    r = stat({"--entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Option --entry requires an argument.\n");
    r = stat({"-nz"});
    EXPECT_EQ(r.status, 4);
    r = stat({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Syntax:\nzavstat [options]\n"), std::string::npos);
    // A wrong password: the log-on refusal.
    zavtest::TmpDir bad;
    const std::string cfg = bad.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(gw_->zrp_port()) +
                                                        "\nUSERNAME=root\nPASSWORD=wrong\n");
    chmod(cfg.c_str(), 0600);
    r = zavtest::run_client("zavstat", bad.path(), {});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Authentication failed.\n");
}

}  // namespace

namespace {

// The database view against a zavd with a real MariaDB profile of two
// connections.
TEST(ZavstatDatabase, ProfilesWithTheirConnections) {
    zavtest::MysqlServer srv;
    ZAV_REQUIRE_MYSQL(srv);
    zavtest::ScratchDatabase db(srv);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.client().exec("CREATE TABLE zavsystem (keyname VARCHAR(64), value VARCHAR(64))"));
    ASSERT_TRUE(db.client().exec("INSERT INTO zavsystem VALUES ('zavschema', '46')"));
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    zavd.write_file("users.txt", "root rootpw ADMIN\n");
    zavd.write_config("DBPROFILE=main\n" + zavtest::mysql_profile_section(srv, "main", db.name(), 2) +
                      "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n");
    const std::string cfg = dir.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(port) +
                                                        "\nUSERNAME=root\nPASSWORD=rootpw\n");
    chmod(cfg.c_str(), 0600);
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    auto r = zavtest::run_client("zavstat", dir.path(), {"--db", "-x"});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[1], "NAME  INDEX TYPE       DBNAME   INST STATE");
    // The profile's connections are opened as they are needed: at least
    // the first one is.
    const std::string shown_db = (db.name() + "        ").substr(0, 8);
    EXPECT_EQ(lines[2], "main      0 MYSQL      " + shown_db + "    2        ") << r.out;
    EXPECT_EQ(lines[3], "Instance: 0, state: BOUND") << r.out;
    for (size_t i = 4; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("Instance: ", 0), 0u) << r.out;
    r = zavtest::run_client("zavstat", dir.path(), {"--db", "--entry", "main"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.out).size(), 3u) << r.out;
    EXPECT_EQ(zavd.stop(), 0);
}

}  // namespace
