// The built zavclient as an operator uses it: console sessions fed from a
// script and typed on a pseudo-terminal, against a real zavd with an
// incoming ZRP connector, an outgoing connector that cannot reach its
// centre (messages stay queued there) and one that delivers to zavsink.
// What each command printed is checked against what zavd did, read back
// over a ZRP session of the test's own and from the centre's record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/peerkit.h"
#include "support/clientrun.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"
#include "support/suitegateway.h"

namespace {

using zavtest::wait_for;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every expected text appears in out, in this order.
::testing::AssertionResult shows(const std::string &out, const std::vector<std::string> &texts) {
    size_t at = 0;
    for (const auto &t : texts) {
        const size_t found = out.find(t, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order) `" << t << "' in:\n" << out;
        at = found + t.size();
    }
    return ::testing::AssertionSuccess();
}

class Gateway {
public:
    Gateway()
        : record_(dir_.file("sink.record")),
          sink_port_(zavtest::free_tcp_port()),
          sink_(sink_port_, {"--threads", "2", "--record", record_}),
          zavd_(dir_.path()),
          zrp_port_(zavtest::free_tcp_port()) {
        zavd_.write_file("users.txt", "root rootpw ADMIN\nalice alicepw\n");
        zavd_.write_file("routing.txt", "zrpin parked\n");
        // parked points at a port nothing listens on: what is routed there
        // stays in its queue until the console moves or deletes it.
        const int dead_port = zavtest::free_tcp_port();
        std::string cfg = "ROUTING=" + dir_.file("routing.txt") + "\n";
        cfg += "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
               std::to_string(zrp_port_) + "\nUSERS=" + dir_.file("users.txt") + "\n>\n";
        cfg += "CONNECTOR parked <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(dead_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nMAXQUEUESIZE=500\n>\n";
        cfg += "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(sink_port_) + "\nUSERNAME=zav\nPASSWORD=zavpw\nWINDOWSIZE=20\n>\n";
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
    bool start() { return sink_.start() && zavd_.start(); }
    zavtest::ZavdProcess &zavd() { return zavd_; }
    int zrp_port() const { return zrp_port_; }
    std::string account(const std::string &user) const { return dir_.path() + "/" + user; }

    // Destinations the centre behind smppout took.
    std::vector<std::string> delivered() const {
        std::vector<std::string> out;
        std::istringstream lines(zavtest::TmpDir::read(record_));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("report ", 0) == 0 || line.rfind("ack ", 0) == 0) continue;
            // id, source (may be empty), destination, ...
            const size_t a = line.find(' ');
            const size_t b = line.find(' ', a + 1);
            const size_t c = line.find(' ', b + 1);
            if (a != std::string::npos && b != std::string::npos && c != std::string::npos)
                out.push_back(line.substr(b + 1, c - b - 1));
        }
        return out;
    }

    // The server's own answer about a connector, over a session of the test.
    zavtest::ZrpFrame info(const std::string &connector) {
        zavtest::ZrpClient c;
        if (!c.connect(zrp_port_) || c.logon("root", "rootpw") != 0) return {};
        return c.request(ZRP_OP_GETCONNECTORINFO, {{ZRP_KEY_CONNECTOR, connector}});
    }
    int queued(const std::string &connector) { return std::stoi(info(connector).get(ZRP_KEY_QUEUESIZE, "-1")); }
    bool on_hold(const std::string &connector) {
        return (std::stoi(info(connector).get(ZRP_KEY_STATE, "0")) & 0x10) != 0;
    }

private:
    zavtest::TmpDir dir_;
    std::string record_;
    int sink_port_;
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
    int zrp_port_;
};

class ZavclientRoad : public zavtest::SuiteGateway<Gateway> {
protected:
    static zavtest::ClientRun console(const std::string &user, const std::string &script) {
        return zavtest::run_client("zavclient", gw_->account(user), {}, script);
    }
    // Sends n messages through the console; their ids.
    static std::vector<std::string> send(int n, const std::string &dest) {
        std::string script;
        for (int i = 0; i < n; ++i) script += "send " + dest + " \"message " + std::to_string(i) + "\"\n";
        const auto r = console("root", script);
        std::vector<std::string> ids;
        const std::string tag = "Sent message ok, id=";
        for (size_t at = 0; (at = r.out.find(tag, at)) != std::string::npos;) {
            at += tag.size();
            ids.push_back(r.out.substr(at, r.out.find('\n', at) - at));
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return ids;
    }
};

// Sessions without a request that could fail: the greeting, help texts,
// the contexts and the console's own refusals (which make the exit status
// say that something asked was not done).
TEST_F(ZavclientRoad, ContextsHelpAndTheConsolesOwnRefusals) {
    struct Row {
        const char *what;
        std::string script;
        std::vector<std::string> shown;
        int status;
    } const rows[] = {
        {"greeting, help and quit", "help\nquit\n",
         {"Zavorel client\n", "Type \"help\" for more information\n", "Administrator: YES\n",
          "Contexts: top, connector\n", "General commands: send, query, delete, orphans, reload, refresh, top, reschedule\n",
          "Also: release (a message held after a plugin ended the server), quit\n",
          "Current context commands: connector\n", "Variables:\n", "displayentries 10\n", "Bye...\n"},
         0},
        {"help in the connector context and on topics",
         "connector parked\nhelp\nhelp move\nhelp nothing\ndisplayentries 4\nhelp\n",
         {"Current context commands: queue, deleteall, hold, top, move, forceclose\n",
          "Syntax:\nmove <targetConnector>\nOnly available in connector context.\n",
          "No help available on that topic\n", "displayentries is now 4\n", "displayentries 4\n", "Bye...\n"},
         0},
        {"an empty line and the end of input end nothing early", "\n   \ntop\ninstances\n", {"Not available in this context\n", "Bye...\n"}, 6},
        {"connector commands in the top context",
         "hold 1\nqueue\ndeleteall\nmove smppout\nforceclose 2\n",
         {"Not available in this context\n", "Not available in this context\n", "Not available in this context\n",
          "Not available in this context\n", "Not available in this context\n"},
         6},
        {"connector in the connector context keeps the connector",
         "connector parked\nconnector smppout\ninstances\nhold 7\n",
         {"Not available in this context\n", "Unknown status 7.\n"},
         6},
        {"an unknown connector stays in the top context", "connector nosuch\ninstances\n",
         {"Invalid connector nosuch\n", "Not available in this context\n"}, 6},
        {"usage messages",
         "send 4670000001\ndelete\nquery\ndisplayentries\nreschedule 1\nconnector\nconnector parked\nhold\nmove\nforceclose\n",
         {"send requires two arguments (recipient and message)\n", "delete requires one argument (id)\n",
          "query requires one argument (id)\n", "displayentries requires one argument (number of entries)\n",
          "Usage: reschedule messageid delay [connector]\n", "Connector must be specified.\n",
          "hold requires one argument (1/0/?)\n", "Usage: move <destination connector>\n",
          "Usage: forceclose <mode> (mode: 0 => clear, 1 => set and persist, 2 => bounce) (<instance>)\n"},
         6},
        {"unknown commands are case-sensitive", "HELP\nfoo bar\n", {"Unknown command `HELP'\n", "Unknown command `foo'\n"}, 6},
        {"a line over 263 characters is refused whole, the console goes on",
         "help " + std::string(300, 'x') + "\nhelp query\n",
         {"Line longer than 263 characters\n", "Syntax:\nquery <message id>\n", "Bye...\n"}, 6},
        {"eleven arguments are refused", "help 1 2 3 4 5 6 7 8 9 10 11\n", {"More than 10 arguments\n"}, 6},
        {"no orphans", "orphans\n", {"No entries in queue\n", "Bye...\n"}, 0},
        {"a listing the server does not serve is not an empty queue", "routelog\n", {"Unknown error (6)\n"}, 6},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = console("root", row.script);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_TRUE(shows(r.out, row.shown));
    }
    // An ordinary user is told it is not an administrator.
    const auto r = console("alice", "quit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(shows(r.out, {"Administrator: NO\n", "Bye...\n"}));
}

// Quoting: a quoted group is one text; a closing quote followed by another
// character ends the console; a third unquoted word is ignored.
TEST_F(ZavclientRoad, QuotedArgumentsAndTheSyntaxErrorThatEndsTheConsole) {
    const int before = gw_->queued("parked");
    auto r = console("root", "send 4670000010 \"two words\"x\nsend 4670000011 never\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(shows(r.out, {"Syntax error\n", "Bye...\n"}));
    EXPECT_EQ(r.out.find("Sent message"), std::string::npos) << "nothing after the refused line runs";
    EXPECT_EQ(gw_->queued("parked"), before);

    r = console("root", "send 4670000012 \"two words\"\nsend 4670000013 one two three\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // The user is told which word went.
    EXPECT_TRUE(shows(r.out, {"Only \"one\" was sent: put a message of several words in quotes, send <recipient> "
                              "\"<message>\"\n"}))
        << r.out;
    EXPECT_EQ(r.out.find("Only \"two words\""), std::string::npos) << r.out;
    // The queue listing shows the texts in hexadecimal as they travel.  The
    // first message routed to parked sends its session to connect, holding
    // that message meanwhile: until the attempt fails the listing lacks it.
    const std::string listing = "displayentries 50\nconnector parked\nqueue\n";
    ASSERT_TRUE(wait_for([&] {
        r = console("root", listing);
        return r.out.find("MESSAGE:74776F20776F726473 ") != std::string::npos &&  // "two words"
               r.out.find("MESSAGE:6F6E65 ") != std::string::npos;                  // "one"
    })) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("74776F"), r.out.rfind("74776F"));
    r = console("root", "connector parked\ndeleteall\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(gw_->queued("parked"), 0);
}

// The administration commands against what zavd did: queue listing with a
// limit, query, reschedule, hold (and the question that changes nothing),
// move to a connector that delivers, delete and deleteall.
TEST_F(ZavclientRoad, AdministrationCommandsAgainstWhatZavdDid) {
    const auto ids = send(5, "4670000020");
    ASSERT_EQ(ids.size(), 5u);
    ASSERT_TRUE(wait_for([] { return gw_->queued("parked") == 5; }));

    auto r = console("root", "displayentries 2\nconnector parked\nqueue\nquery " + ids[0] + "\nreschedule " + ids[1] +
                                 " 0 parked\nreschedule 999999999 5\nquery 999999999\ndelete 999999999\n");
    EXPECT_TRUE(shows(r.out, {"Displayed entries: 2 out of 5\n", "ID:", "\nID:", "\n", "Message status: ",
                              "Message rescheduled\n", "Message `999999999' not found\n", "No such message\n",
                              "No such message\n"}));
    EXPECT_EQ(r.status, 6);
    {
        // Exactly two entry lines.
        const size_t from = r.out.find("Displayed entries");
        const size_t to = r.out.find("Message status");
        const std::string listing = r.out.substr(from, to - from);
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;
    }

    // Hold, ask, release: the question changes nothing.
    r = console("root", "connector parked\nhold 1\nhold ?\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(shows(r.out, {"Connector on hold.\n", "Connector on hold.\n"}));
    EXPECT_TRUE(gw_->on_hold("parked"));
    // The question is answered with the state, not with an action.
    r = console("root", "connector parked\nhold 0-and-more\nhold ?\n");
    EXPECT_TRUE(shows(r.out, {"Connector released.\n", "Connector not on hold.\n"})) << r.out;
    EXPECT_EQ(r.out.find("released", r.out.find("released") + 1), std::string::npos) << r.out;
    EXPECT_FALSE(gw_->on_hold("parked"));

    // The id as typed reaches the server in any base the console reads.
    r = console("root", "delete " + ids[4] + "\n");
    EXPECT_TRUE(shows(r.out, {"Message deleted\n"})) << r.out;
    ASSERT_TRUE(wait_for([] { return gw_->queued("parked") == 4; }));
    char hexid[32];
    snprintf(hexid, sizeof hexid, "0x%llx", std::stoull(ids[3]));
    r = console("root", std::string("delete ") + hexid + "\n");
    EXPECT_TRUE(shows(r.out, {"Message deleted\n"})) << r.out;
    ASSERT_TRUE(wait_for([] { return gw_->queued("parked") == 3; }));

    // Move to the connector that delivers: the centre gets the rest.
    r = console("root", "connector parked\nmove smppout\nqueue\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(shows(r.out, {"Moved 3 messages\n", "No entries in queue\n"}));
    EXPECT_TRUE(wait_for([] {
        const auto d = gw_->delivered();
        return std::count(d.begin(), d.end(), "4670000020") == 3;
    })) << gw_->zavd().log();

    // deleteall empties the queue and says how many it deleted; a second
    // one finds none.
    send(3, "4670000021");
    ASSERT_TRUE(wait_for([] { return gw_->queued("parked") == 3; }));
    r = console("root", "connector parked\ndeleteall\ndeleteall\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(shows(r.out, {"Deleted 3 messages\n", "Deleted 0 messages\n"})) << r.out;
    EXPECT_EQ(gw_->queued("parked"), 0);
}

// What an ordinary user may not do is refused and printed as a refusal,
// and zavd did nothing: no hold, no move (not "Moved 0 messages"), no
// forced close, no reload.
TEST_F(ZavclientRoad, RefusalsWithoutThePermission) {
    send(2, "4670000030");
    ASSERT_TRUE(wait_for([] { return gw_->queued("parked") == 2; }));
    const auto r = console("alice", "connector parked\nhold 1\nmove smppout\nforceclose 2\nreload\nrefresh\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(shows(r.out, {"Permission denied\n", "Permission denied\n", "Close returned status 10\n",
                              "Permission denied\n", "Permission denied\n", "Bye...\n"}));
    EXPECT_EQ(r.out.find("Moved"), std::string::npos) << r.out;
    EXPECT_FALSE(gw_->on_hold("parked"));
    EXPECT_EQ(gw_->queued("parked"), 2);

    // The administrator may; a move to a connector that does not exist is
    // refused too, naming it.
    const auto a = console("root", "reload\nconnector parked\nmove nosuch\nforceclose 0\ndeleteall\n");
    EXPECT_TRUE(shows(a.out, {"Server refreshed\n", "Connector `nosuch' not found\n", "Close returned status",
                              "Deleted 2 messages\n"}))
        << a.out;
    EXPECT_EQ(a.status, 6);
    EXPECT_TRUE(wait_for([] { return gw_->queued("parked") == 0; }));
}

// At the keyboard: the prompt names the server and the context, the line
// editor edits, and the history gives back an earlier line.
TEST_F(ZavclientRoad, PromptLineEditingAndHistoryOnATerminal) {
    const std::string top = "127.0.0.1:" + std::to_string(gw_->zrp_port()) + " (top)> ";
    const std::string conn = "127.0.0.1:" + std::to_string(gw_->zrp_port()) + " (connector parked)> ";
    const auto r = zavtest::run_client_tty(
        "zavclient", gw_->account("root"), {}, 100,
        {
            {top, "displayentries 7\r"},
            {"displayentries is now 7", ""},
            // Up arrow brings the line back; backspace and a new digit edit it.
            {top, "\x1b[A\x7f" "3\r"},
            {"displayentries is now 3", ""},
            // Ctrl-A to the start of a mistyped word, ctrl-D deletes under the cursor.
            {top, "xconnector parked\x01\x04\r"},
            {conn, "top\r"},
            {top, "quit\r"},
        });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(shows(r.out, {"Administrator: YES", top, "displayentries is now 7", "displayentries is now 3", conn,
                              "Bye..."}))
        << r.out;
    EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << r.out;
}

// Start-up failures give the shared exit statuses.
TEST_F(ZavclientRoad, StartUpFailures) {
    zavtest::TmpDir empty;
    auto r = zavtest::run_client("zavclient", empty.path(), {"--host", "127.0.0.1", "--port", "1"});
    EXPECT_EQ(r.status, 4);
    r = zavtest::run_client("zavclient", gw_->account("root"), {"--bogus"});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(shows(r.out, {"Invalid option --bogus\n", "Wrong arguments\n"}));
    r = zavtest::run_client("zavclient", gw_->account("root"), {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(shows(r.out, {"Syntax:\nzavclient [options]\n", "--help|-h             Display this help information\n"}));
}

// The help of each client comes before any configuration: it is printed,
// with exit status 0, where no client.cfg exists yet, and says what the
// program does and every option it takes.
TEST(ClientHelp, PrintedWithoutAConfigurationAndNamingEveryOption) {
    zavtest::TmpDir empty;
    struct Case {
        std::string program;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"zavsend", {"Syntax:\nzavsend [options] recipient \"message\"\n", "Submits the message", "client.cfg",
                     "--batch | -b", "--option | -o", "--protocol", "--waitdlr", "--file", "--password"}},
        {"zavclient", {"Syntax:\nzavclient [options]\n", "administration console", "client.cfg", "--password"}},
        {"zavstat", {"Syntax:\nzavstat [options]\n", "Prints the server's connectors", "client.cfg", "--detailed|-x",
                     "--client|-c", "--entry|-e", "--nz", "--wide|-w", "--db", "--plugin", "--groups", "--twinsite"}},
    };
    for (const Case &c : cases) {
        for (const char *help : {"--help", "-help"}) {
            SCOPED_TRACE(c.program + " " + help);
            const zavtest::ClientRun r = zavtest::run_client(c.program, empty.path(), {help});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err.find("could not open"), std::string::npos) << r.err;
            for (const std::string &text : c.says) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        }
    }
    // A wrong command line is said first and alone, with or without a
    // client.cfg.
    for (const char *program : {"zavsend", "zavclient", "zavstat"}) {
        SCOPED_TRACE(program);
        const zavtest::ClientRun r = zavtest::run_client(program, empty.path(), {"--bogus"});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, std::string("Invalid option --bogus\nRun \"") + program +
                             " --help\" for more information on options.\nWrong arguments\n");
        EXPECT_EQ(r.err.find("client.cfg"), std::string::npos) << r.err;
    }
    // Without --help the missing file still ends the program, and is named.
    const zavtest::ClientRun r = zavtest::run_client("zavstat", empty.path(), {});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("could not open file `" + empty.path() + "/client.cfg'"), std::string::npos) << r.err;
}

}  // namespace
