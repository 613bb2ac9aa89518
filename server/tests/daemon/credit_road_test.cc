// Credits through the real zavd: a prepaid user of the database (credits,
// DEFAULT_CHARGE per PDU) submits messages over "/bin/send" of an incoming
// HTTP connector or over an SMPP session; zavsink behind an outgoing SMPP
// connector is the centre and splits nothing itself, so every PDU it
// records is one the gateway sent and charged.
//
// Shown: each message is reserved for all its parts, at what each part
// costs, when it is accepted, so the balance never goes below zero, also
// when a PDU costs more than one credit, and no message is refused while
// the balance still pays it when a PDU costs less; a message the balance
// does not cover is refused with 402 and the result "16 Out of credits" in
// the body (over SMPP with its no-credit status), whether the log-in
// already sees the balance gone or only the reservation finds it too
// small; what was accepted reaches the centre whole, and sending it
// changes the balance no further.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mysql_server.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;

const char kRefused[] = "-1\n16\nOut of credits\r\n";

// The README's reconciliation query: what the route log says user was
// charged, a row without a charge counted at the default one.
std::string readme_query(const std::string &user, const std::string &default_charge) {
    return "SELECT SUM(npdus * COALESCE(charge, " + default_charge + ")) FROM routelog WHERE username = '" + user +
           "' AND COALESCE(msgtype, 1) NOT IN (5, 13, 14, 15, 16, 17, 19, 20, 21)";
}

class CreditRoad : public zavtest::ScratchDatabaseTest {
protected:
    void SetUp() override {
        ScratchDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        create_users_database();
    }

    // zavd with that DEFAULT_CHARGE (and the general settings of extra).
    void start(const std::string &charge, const std::string &extra = "") {
        zavd_.write_file("routing.txt", "web out\nsmpp out\n");
        zavd_.write_config("DBPROFILE=main\nDEFAULT_CHARGE=" + charge + "\nLOGLEVEL=DEBUG\n" + extra + "ROUTING=" +
                           dir_.file("routing.txt") + "\n" + zavtest::mysql_profile_section(srv_, "main", dbname(), 2) +
                           "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nUSERDB=main\nADDRESS=127.0.0.1:" +
                           std::to_string(web_port_) +
                           "\n>\nCONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nWINDOWSIZE=10\n"
                           "USERDB=main\nADDRESS=127.0.0.1:" +
                           std::to_string(smpp_port_) +
                           "\n>\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nWINDOWSIZE=10\n"
                           "USERNAME=zav\nPASSWORD=zavpw\nADDRESS=127.0.0.1:" +
                           std::to_string(sink_.port()) + "\n>\n");
        ASSERT_TRUE(zavd_.start()) << zavd_.output() << zavd_.log();
    }

    std::string credits(const std::string &name) {
        return sql().scalar("SELECT creditssend FROM zavuser WHERE username='" + name + "'");
    }
    // creditssend + creditssenddec / 10^9, with nine decimals.
    std::string balance(const std::string &name) {
        return sql().scalar("SELECT CAST(creditssend + creditssenddec / 1000000000 AS DECIMAL(20,9)) FROM zavuser "
                            "WHERE username='" + name + "'");
    }

    zavtest::StatusReply send(const std::string &user, const std::string &dest, const std::string &text) {
        return zavtest::curl_status({"http://127.0.0.1:" + std::to_string(web_port_) + "/bin/send?USERNAME=" + user +
                                     "&PASSWORD=pw-" + user + "&DESTADDR=" + dest +
                                     "&MESSAGE=" + zavtest::urlencode(text)});
    }

    // The texts the centre took, by destination, the parts joined in order
    // without their concatenation headers (05 00 03 ref max seq).
    std::map<std::string, std::string> taken() const {
        std::map<std::string, std::string> out;
        for (const auto &m : zavtest::sink_messages(record_))
            out[m.destination] += m.text.rfind(std::string("\x05\x00\x03", 3), 0) == 0 ? m.text.substr(6) : m.text;
        return out;
    }
    size_t pdus_taken() const { return zavtest::sink_messages(record_).size(); }

    // The text of message i: longer than one PDU, short enough for two.
    static std::string two_parts(int i) {
        std::string t = "message " + std::to_string(i) + " ";
        while (t.size() < 200) t += static_cast<char>('a' + t.size() % 26);
        return t;
    }

    zavtest::TmpDir dir_;
    int web_port_ = zavtest::free_tcp_port();
    int smpp_port_ = zavtest::free_tcp_port();
    std::string record_ = dir_.file("sink.record");
    zavtest::SinkProcess sink_{zavtest::free_tcp_port(), {"--record", record_}};
    zavtest::ZavdProcess zavd_{dir_.path()};
};

// Ten credits pay for five two-part messages; the sixth and seventh are
// refused by the log-in's check, which sees nothing left.  The centre comes
// up only after the last answer: nothing is sent before, so no charge after
// sending can make up for a reservation that took too little.
TEST_F(CreditRoad, TenCreditsPayForFiveTwoPartMessagesAndTheRestIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start("1"));
    add_credits_user("paula", "pw-paula", 10);
    std::map<std::string, std::string> sent;
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE("message " + std::to_string(i));
        const std::string dest = "4670100000" + std::to_string(i);
        const zavtest::StatusReply r = send("paula", dest, two_parts(i));
        if (i < 5) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_NE(r.body.find("\n0\nOK\r\n"), std::string::npos) << r.body;
            sent[dest] = two_parts(i);
        } else {
            EXPECT_EQ(r.status, 402) << r.body;
            EXPECT_EQ(r.body, kRefused);
        }
    }
    EXPECT_EQ(credits("paula"), "0");
    ASSERT_TRUE(sink_.start()) << sink_.output();
    ASSERT_TRUE(zavtest::wait_for([&] { return pdus_taken() >= 10; }, 90s)) << pdus_taken() << zavd_.log();
    EXPECT_EQ(zavd_.stop(), 0) << zavd_.stop_output();
    EXPECT_EQ(taken(), sent);
    EXPECT_EQ(pdus_taken(), 10u);
    EXPECT_EQ(credits("paula"), "0");
}

// Three credits: the first two-part message leaves one, enough for the
// log-in's check but not for the next two-part message, which only the
// reservation at the intake refuses; a one-part message still takes the
// last credit.
TEST_F(CreditRoad, TheReservationRefusesALongMessageTheLastCreditDoesNotCover) {
    ASSERT_NO_FATAL_FAILURE(start("1"));
    add_credits_user("quinn", "pw-quinn", 3);
    ASSERT_TRUE(sink_.start()) << sink_.output();
    const zavtest::StatusReply first = send("quinn", "46702000001", two_parts(1));
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(credits("quinn"), "1");
    const zavtest::StatusReply second = send("quinn", "46702000002", two_parts(2));
    EXPECT_EQ(second.status, 402) << second.body;
    EXPECT_EQ(second.body, kRefused);
    EXPECT_EQ(credits("quinn"), "1");
    const zavtest::StatusReply third = send("quinn", "46702000003", "short");
    EXPECT_EQ(third.status, 200) << third.body;
    ASSERT_TRUE(zavtest::wait_for([&] { return pdus_taken() >= 3; }, 90s)) << pdus_taken() << zavd_.log();
    EXPECT_EQ(zavd_.stop(), 0) << zavd_.stop_output();
    const std::map<std::string, std::string> expected = {{"46702000001", two_parts(1)},
                                                         {"46702000003", "short"}};
    EXPECT_EQ(taken(), expected);
    EXPECT_EQ(credits("quinn"), "0");
}

// Ten credits at DEFAULT_CHARGE 2 pay for five one-part texts and at 0.5
// for twenty, on one SMPP session whether it waits for each answer
// (window 1) or has ten outstanding; the texts after them are refused with
// the no-credit status.  At 2, two two-part texts over "/bin/send" take
// eight credits, the third is refused, and a one-part text takes the last
// two.  The centre comes up only after the last answer, so the balance is
// what the reservations left: 0, never below, and sending everything
// accepted changes it no further.
TEST_F(CreditRoad, ADefaultChargeAboveOrBelowOneCreditIsReservedWhole) {
    struct Case {
        const char *charge;
        int texts;
        int covered;
    } cases[] = {{"2", 15, 5}, {"0.5", 25, 20}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string("DEFAULT_CHARGE ") + k.charge);
        ASSERT_NO_FATAL_FAILURE(start(k.charge));
        size_t expected_pdus = 0;
        for (int window : {1, 10}) {
            SCOPED_TRACE("window " + std::to_string(window));
            const std::string user = std::string("w") + std::to_string(window) + "c" + (k.charge[0] == '2' ? "2" : "h");
            add_credits_user(user, "pw-" + user, 10);
            zavtest::SmppClient client;
            ASSERT_TRUE(client.connect(smpp_port_));
            ASSERT_EQ(client.bind(user, "pw-" + user), 0u) << zavd_.log();
            client.set_window(window);
            for (int i = 0; i < k.texts; i++) {
                zavtest::SmppMessage m;
                m.destination = "4671" + std::to_string(window) + std::to_string(1000 + i);
                m.text = "text " + std::to_string(i);
                m.registered_delivery = 0;
                ASSERT_EQ(client.submit(m, m.destination).size(), 1u);
            }
            ASSERT_TRUE(client.wait_answered(60000)) << client.end_reason();
            int accepted = 0;
            for (const zavtest::SmppSubmit &s : client.submits()) {
                if (s.status == 0)
                    accepted++;
                else
                    EXPECT_EQ(s.status, 0x08u) << s.tag;
            }
            EXPECT_EQ(accepted, k.covered);
            EXPECT_EQ(balance(user), "0.000000000");
            expected_pdus += static_cast<size_t>(accepted);
            EXPECT_TRUE(client.unbind());
        }
        if (k.charge[0] == '2') {
            add_credits_user("longer", "pw-longer", 10);
            for (int i = 0; i < 3; i++) {
                const zavtest::StatusReply r = send("longer", "4672000000" + std::to_string(i), two_parts(i));
                EXPECT_EQ(r.status, i < 2 ? 200 : 402) << i << r.body;
            }
            EXPECT_EQ(balance("longer"), "2.000000000");
            const zavtest::StatusReply last = send("longer", "46720000009", "short");
            EXPECT_EQ(last.status, 200) << last.body;
            EXPECT_EQ(balance("longer"), "0.000000000");
            expected_pdus += 5;
        }
        ASSERT_TRUE(sink_.start()) << sink_.output();
        ASSERT_TRUE(zavtest::wait_for([&] { return pdus_taken() >= expected_pdus; }, 90s))
            << pdus_taken() << zavd_.log();
        EXPECT_EQ(zavd_.stop(), 0) << zavd_.stop_output();
        sink_.stop();
        EXPECT_EQ(pdus_taken(), expected_pdus);
        for (const char *user : {"w1c2", "w10c2", "w1ch", "w10ch", "longer"}) {
            if (!sql().scalar(std::string("SELECT 1 FROM zavuser WHERE username='") + user + "'").empty()) {
                EXPECT_EQ(balance(user), "0.000000000") << user;
            }
        }
        std::remove(record_.c_str());
    }
}

// The reconciliation of a user's credits with the route log, as the README
// gives it, after a connection cut while the route log's row of an
// accepted message was being written: the database's own kill of the
// connection, while a trigger holds that one insert.  The row is looked
// for on a new connection and written again, so the query counts every
// accepted message once, and counts no receipt (message type 5), of which
// the route log holds one per message here: the ten credits less what it
// gives are the balance.
TEST_F(CreditRoad, TheReconciliationCountsEveryAcceptedMessageOnceAfterALostConnection) {
    create(zavtest::routelog_tables());
    create({"CREATE TABLE slowonce (n INT) ENGINE=MyISAM", "INSERT INTO slowonce VALUES (1)",
            "CREATE TRIGGER routelog_slowonce BEFORE INSERT ON routelog FOR EACH ROW BEGIN "
            "IF NEW.destaddr = '46709999999' AND (SELECT n FROM slowonce) > 0 THEN "
            "UPDATE slowonce SET n = n - 1; DO SLEEP(120); END IF; END"});
    ASSERT_NO_FATAL_FAILURE(start("1", "ROUTELOGDB=1\n"));
    add_credits_user("rhea", "pw-rhea", 10);
    zavtest::SinkProcess dlrsink(sink_.port(), {"--dlr", "--record", record_});
    ASSERT_TRUE(dlrsink.start()) << dlrsink.output();
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port_));
    ASSERT_EQ(client.bind("rhea", "pw-rhea"), 0u) << zavd_.log();
    client.set_window(5);
    for (const char *dest : {"46701000001", "46701000002", "46709999999"}) {
        zavtest::SmppMessage m;
        m.destination = dest;
        m.text = std::string("to ") + dest;
        ASSERT_EQ(client.submit(m, dest).size(), 1u);
    }
    // The insert the trigger holds: its connection is cut.
    std::string held;
    ASSERT_TRUE(zavtest::wait_for([&] {
        // The one statement of the database that runs for seconds.
        held = sql().scalar("SELECT id FROM information_schema.processlist WHERE db = DATABASE() AND "
                            "command = 'Query' AND time >= 1 AND id <> CONNECTION_ID()");
        return !held.empty();
    }, 60s)) << zavd_.log();
    ASSERT_TRUE(sql().exec("KILL CONNECTION " + held)) << sql().error();
    ASSERT_TRUE(client.wait_answered(60000)) << client.end_reason();
    for (const zavtest::SmppSubmit &s : client.submits()) EXPECT_EQ(s.status, 0u) << s.tag;
    ASSERT_TRUE(client.wait_receipts(3, 90000)) << client.receipt_count() << zavd_.log();
    EXPECT_TRUE(client.unbind());
    const std::string window = " AND starttime BETWEEN NOW() - INTERVAL 1 HOUR AND NOW() + INTERVAL 1 HOUR";
    ASSERT_TRUE(zavtest::wait_for([&] {
        return sql().scalar("SELECT COUNT(*) FROM routelog WHERE msgtype = 5") == "3";
    }, 60s)) << sql().scalar("SELECT COUNT(*) FROM routelog");
    EXPECT_EQ(zavd_.stop(), 0) << zavd_.stop_output();
    dlrsink.stop();
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM routelog WHERE destaddr = '46709999999' AND "
                           "COALESCE(msgtype, 1) <> 5"),
              "1");
    // The README's query.
    EXPECT_EQ(sql().scalar(readme_query("rhea", "1") + window),
              "3.0000");
    EXPECT_EQ(credits("rhea"), "7");
}

// The same cut again and again: the row of the text to 46701000001 is cut
// on its first two writes and written on the third; the row of the text to
// 46701000002 is cut on every write, and once the node gives up it says
// that the row may be missing, so the operator knows the query is short by
// that text.
TEST_F(CreditRoad, ARouteLogRowCutAgainIsWrittenOrNamedMissing) {
    create(zavtest::routelog_tables());
    create({"CREATE TABLE cuts (dest VARCHAR(32) PRIMARY KEY, n INT) ENGINE=MyISAM",
            "INSERT INTO cuts VALUES ('46701000001', 2), ('46701000002', 1000)",
            "CREATE TRIGGER routelog_cuts BEFORE INSERT ON routelog FOR EACH ROW BEGIN "
            "IF COALESCE((SELECT n FROM cuts WHERE dest = NEW.destaddr), 0) > 0 THEN "
            "UPDATE cuts SET n = n - 1 WHERE dest = NEW.destaddr; DO SLEEP(120); END IF; END"});
    ASSERT_NO_FATAL_FAILURE(start("1", "ROUTELOGDB=1\n"));
    add_credits_user("sven", "pw-sven", 10);
    ASSERT_TRUE(sink_.start()) << sink_.output();
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port_));
    ASSERT_EQ(client.bind("sven", "pw-sven"), 0u) << zavd_.log();
    client.set_window(2);
    for (const char *dest : {"46701000001", "46701000002"}) {
        zavtest::SmppMessage m;
        m.destination = dest;
        m.text = std::string("to ") + dest;
        m.registered_delivery = 0;
        ASSERT_EQ(client.submit(m, dest).size(), 1u);
    }
    const std::string missing = "the route log's row of message `";
    int cuts = 0;
    // Every insert the trigger holds is cut, until the node gives the
    // second row up.
    ASSERT_TRUE(zavtest::wait_for([&] {
        const std::string held = sql().scalar(
            "SELECT id FROM information_schema.processlist WHERE db = DATABASE() AND command = 'Query' AND "
            "time >= 1 AND id <> CONNECTION_ID()");
        if (!held.empty() && sql().exec("KILL CONNECTION " + held)) cuts++;
        return zavd_.log().find("' may be missing") != std::string::npos;
    }, 120s)) << cuts << zavd_.log();
    ASSERT_TRUE(client.wait_answered(60000)) << client.end_reason();
    for (const zavtest::SmppSubmit &s : client.submits()) EXPECT_EQ(s.status, 0u) << s.tag;
    ASSERT_TRUE(zavtest::wait_for([&] { return pdus_taken() >= 2; }, 60s)) << zavd_.log();
    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(zavd_.stop(), 0) << zavd_.stop_output();
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM routelog WHERE destaddr = '46701000001'"), "1");
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM routelog WHERE destaddr = '46701000002'"), "0");
    const std::string log = zavd_.log();
    size_t warnings = 0;
    for (size_t at = log.find(missing); at != std::string::npos; at = log.find(missing, at + 1)) {
        const size_t nl = log.find('\n', at);
        if (log.substr(at, nl - at).find("' may be missing") != std::string::npos) warnings++;
    }
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_EQ(sql().scalar(readme_query("sven", "1")),
              "1.0000");
    EXPECT_EQ(credits("sven"), "8");
}

// The lines of a log that give a charge back, each followed by every line
// of its message: what a failed count is read from.
std::string given_back_story(const std::string &log) {
    const std::string given = "but not stored when the server ended", message = "message ";
    std::string out;
    for (size_t at = log.find(given); at != std::string::npos; at = log.find(given, at + 1)) {
        const size_t start = log.rfind('\n', at) + 1, end = log.find('\n', at);
        const std::string line = log.substr(start, end - start);
        out += line + "\n";
        const size_t m = line.find(message);
        if (m == std::string::npos) continue;
        const std::string id = line.substr(m + message.size(), line.find(' ', m + message.size()) - m - message.size());
        for (size_t i = log.find(id); i != std::string::npos; i = log.find(id, i + 1)) {
            const size_t s = log.rfind('\n', i) + 1, e = log.find('\n', i);
            out += "    " + log.substr(s, e - s) + "\n";
            i = e;
        }
    }
    return out;
}

// kill -9 while two SMPP sessions (window 10) submit texts of a prepaid
// user at DEFAULT_CHARGE 2: five times, each once this start has answered
// twenty texts, and a last start sends what is left.  Every text the
// gateway answered reaches the centre; every text charged is one the
// centre took (once stored, a text is sent even when its answer never
// left), and every other charge, of a text never stored nor answered, is
// given back at the next start, its route-log row REJECTED with charge 0:
// the credits taken are what the README's query counts, two a text.
TEST_F(CreditRoad, ChargesOfTextsNeverStoredAreGivenBackAfterAKill) {
    create(zavtest::routelog_tables());
    ASSERT_TRUE(sink_.start()) << sink_.output();
    add_credits_user("kurt", "pw-kurt", 100000);
    std::set<std::string> acknowledged;
    int next = 0;
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(start("2", "ROUTELOGDB=1\n"));
        } else {
            ASSERT_TRUE(zavd_.start()) << zavd_.output() << zavd_.log();
        }
        std::vector<std::unique_ptr<zavtest::SmppClient>> clients;
        for (int c = 0; c < 2; c++) {
            auto client = std::make_unique<zavtest::SmppClient>();
            ASSERT_TRUE(client->connect(smpp_port_));
            ASSERT_EQ(client->bind("kurt", "pw-kurt"), 0u) << zavd_.log();
            client->set_window(10);
            clients.push_back(std::move(client));
        }
        std::atomic<bool> more{true};
        std::vector<std::thread> load;
        std::mutex next_lock;
        for (auto &client : clients)
            load.emplace_back([&, c = client.get()] {
                while (more) {
                    zavtest::SmppMessage m;
                    {
                        std::lock_guard<std::mutex> g(next_lock);
                        m.destination = "46750" + std::to_string(100000 + next++);
                    }
                    m.text = "kill " + m.destination + " @$_{}~";
                    m.registered_delivery = 0;
                    if (c->submit(m, m.destination).empty()) break;
                }
            });
        auto answered = [&] {
            size_t n = 0;
            for (auto &client : clients)
                for (const zavtest::SmppSubmit &sub : client->submits()) n += sub.answered && sub.status == 0;
            return n;
        };
        EXPECT_TRUE(zavtest::wait_for([&] { return answered() >= 20; }, 60s)) << zavd_.log();
        zavd_.kill9();
        more = false;
        for (auto &t : load) t.join();
        for (auto &client : clients)
            for (const zavtest::SmppSubmit &sub : client->submits())
                if (sub.answered && sub.status == 0) acknowledged.insert(sub.tag);
    }
    ASSERT_TRUE(zavd_.start()) << zavd_.output() << zavd_.log();
    ASSERT_TRUE(zavtest::wait_for([&] {
        return sql().scalar("SELECT COUNT(*) FROM routelog WHERE status = 8") == "0";
    }, 120s)) << sql().scalar("SELECT GROUP_CONCAT(msgid, ' ', destaddr) FROM routelog WHERE status = 8");
    EXPECT_EQ(zavd_.stop(), 0) << zavd_.stop_output();
    std::set<std::string> took;
    for (const auto &m : zavtest::sink_messages(record_)) took.insert(m.destination);
    for (const std::string &dest : acknowledged) EXPECT_EQ(took.count(dest), 1u) << dest;
    const int taken = 100000 - std::stoi(credits("kurt"));
    EXPECT_EQ(taken, 2 * static_cast<int>(took.size()))
        << acknowledged.size() << " answered; given back:\n" << given_back_story(zavd_.log());
    EXPECT_EQ(sql().scalar(readme_query("kurt", "2")),
              std::to_string(taken) + ".0000");
    // Each charge given back is said once, and its row (when the kill
    // came after it was written) shows it.
    const std::string log = zavd_.log(), given = "but not stored when the server ended";
    size_t n = 0;
    for (size_t at = log.find(given); at != std::string::npos; at = log.find(given, at + 1)) n++;
    EXPECT_LE(std::stoul(sql().scalar("SELECT COUNT(*) FROM routelog WHERE status = 6 AND charge = 0 AND "
                                      "reasontext LIKE 'not stored: %'")),
              n);
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM routelog WHERE status = 6 AND (charge <> 0 OR reasontext NOT LIKE "
                           "'not stored: %')"),
              "0");
    std::cout << "kills: 5, answered " << acknowledged.size() << ", taken by the centre " << took.size()
              << ", charges given back " << n << "\n";
}

// A price known only once a message is routed (its target's CHARGES) or
// about to be sent (a before_send plugin's CHARGE): 3 a part, where
// DEFAULT_CHARGE is 1 (one node) or 2 (two nodes).  A prepaid user with 10
// credits sends 15 one-part texts over SMPP, window 1 and 10, on one node
// or spread over two; the centre answers each text with a receipt.  The
// balance never goes below 0 (a trigger records any row that does); a
// text the balance does not cover is refused when it is submitted (the
// no-credit status) or, when only the send finds its price, ends with the
// receipt REJECTD and error 16 and is neither sent nor charged; the centre
// takes a text at most once, and each it took costs 3; the README's query
// gives what was taken.
class PriceRoad : public zavtest::ScratchDatabaseTest {
protected:
    void SetUp() override {
        ScratchDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        create_users_database();
        create(zavtest::routelog_tables());
        create({"CREATE TABLE lows (username VARCHAR(64), creditssend INT) ENGINE=MyISAM",
                "CREATE TRIGGER zavuser_lows AFTER UPDATE ON zavuser FOR EACH ROW BEGIN "
                "IF NEW.creditssend < 0 THEN INSERT INTO lows VALUES (NEW.username, NEW.creditssend); END IF; END"});
    }

    struct Node {
        zavtest::TmpDir dir;
        int port = zavtest::free_tcp_port();
        zavtest::ZavdProcess zavd{dir.path()};
    };

    // n nodes on the database, DEFAULT_CHARGE charge, the outgoing
    // connector priced by `out` (its extra keys) and `general`.
    void start(int n, const std::string &charge, const std::string &general, const std::string &out,
               const std::string &in = "") {
        nodes_.clear();
        // Fresh spools count message ids from 1 again.
        ASSERT_TRUE(sql().exec("DELETE FROM routelog"));
        for (int i = 1; i <= n; i++) {
            auto node = std::make_unique<Node>();
            node->zavd.write_file("routing.txt", "smpp out\n");
            node->zavd.write_file("charges.txt", "3\tDESTADDR^467\n");
            node->zavd.write_config(
                "NODEID=" + std::to_string(i) + "\nDBPROFILE=main\nROUTELOGDB=1\nDEFAULT_CHARGE=" + charge + "\n" +
                general + "ROUTING=" + node->dir.file("routing.txt") + "\n" +
                zavtest::mysql_profile_section(srv_, "main", dbname(), 4) +
                "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nWINDOWSIZE=10\nUSERDB=main\n" + in +
                "ADDRESS=127.0.0.1:" + std::to_string(node->port) + "\n>\n"
                "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nWINDOWSIZE=10\nUSERNAME=zav\n"
                "PASSWORD=zavpw\nADDRESS=127.0.0.1:" + std::to_string(sink_.port()) + "\n" + out +
                (out.find("CHARGES=") != std::string::npos ? node->dir.file("charges.txt") + "\n" : "") + ">\n");
            ASSERT_TRUE(node->zavd.start()) << node->zavd.output() << node->zavd.log();
            nodes_.push_back(std::move(node));
        }
    }

    // 15 texts of a user with 10 credits over one session per node, that
    // window; judged as the fixture says.
    void fifteen_texts(const std::string &user, int window, const std::string &charge) {
        SCOPED_TRACE(user);
        add_credits_user(user, "pw-" + user, 10);
        std::vector<std::unique_ptr<zavtest::SmppClient>> clients;
        for (auto &node : nodes_) {
            auto client = std::make_unique<zavtest::SmppClient>();
            ASSERT_TRUE(client->connect(node->port));
            ASSERT_EQ(client->bind(user, "pw-" + user), 0u) << node->zavd.log();
            client->set_window(window);
            clients.push_back(std::move(client));
        }
        std::vector<std::thread> load;
        for (size_t c = 0; c < clients.size(); c++)
            load.emplace_back([&, c] {
                for (int i = static_cast<int>(c); i < 15; i += static_cast<int>(clients.size())) {
                    zavtest::SmppMessage m;
                    m.destination = "4673" + std::to_string(window) + user.substr(0, 1) + std::to_string(100 + i);
                    m.text = "priced " + std::to_string(i) + " @$_{}~";
                    clients[c]->submit(m, m.destination);
                }
            });
        for (auto &t : load) t.join();
        std::map<std::string, std::string> accepted;  // message id -> destination
        for (auto &client : clients) {
            ASSERT_TRUE(client->wait_answered(60000)) << client->end_reason();
            for (const zavtest::SmppSubmit &sub : client->submits()) {
                if (sub.status == 0)
                    accepted[sub.message_id] = sub.tag;
                else
                    EXPECT_EQ(sub.status, 0x08u) << sub.tag;
            }
        }
        EXPECT_GE(accepted.size(), 3u);
        // One receipt per accepted text: delivered, or refused for credit.
        std::map<std::string, std::string> stat;  // message id -> stat err
        for (auto &client : clients) {
            size_t mine = 0;
            for (const zavtest::SmppSubmit &sub : client->submits()) mine += sub.status == 0 ? 1 : 0;
            ASSERT_TRUE(client->wait_receipts(mine, 90000)) << client->receipt_count() << nodes_[0]->zavd.log();
            for (const zavtest::SmppReceipt &r : client->receipts()) {
                const size_t err = r.text.find("err:");
                stat[r.id] = r.stat + " " + (err != std::string::npos ? r.text.substr(err + 4, 3) : "");
            }
            EXPECT_TRUE(client->unbind());
        }
        std::multiset<std::string> took;  // destinations the centre took
        for (const auto &m : zavtest::sink_messages(record_)) took.insert(m.destination);
        int delivered = 0;
        for (const auto &[id, dest] : accepted) {
            SCOPED_TRACE(dest);
            if (stat[id] == "DELIVRD 000") {
                delivered++;
                EXPECT_EQ(took.count(dest), 1u);
            } else {
                EXPECT_EQ(stat[id], "REJECTD 016");
                EXPECT_EQ(took.count(dest), 0u);
            }
        }
        EXPECT_EQ(stat.size(), accepted.size());
        const std::string left = sql().scalar("SELECT creditssend FROM zavuser WHERE username='" + user + "'");
        EXPECT_EQ(sql().scalar("SELECT creditssenddec FROM zavuser WHERE username='" + user + "'"), "0");
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(3 * delivered, 10 - std::stoi(left));
        EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM lows WHERE username='" + user + "'"), "0");
        // The README's query, once every row has its final state.
        const std::string query = "SELECT COALESCE(SUM(npdus * COALESCE(charge, " + charge +
                                  ")), 0) FROM routelog WHERE username = '" + user +
                                  "' AND COALESCE(msgtype, 1) NOT IN (5, 13, 14, 15, 16, 17, 19, 20, 21)";
        EXPECT_TRUE(zavtest::wait_for([&] {
            return sql().scalar("SELECT COUNT(*) FROM routelog WHERE username = '" + user +
                                "' AND COALESCE(msgtype, 1) = 1 AND status = 8") == "0";
        }, 30s));
        EXPECT_EQ(sql().scalar(query), std::to_string(10 - std::stoi(left)) + ".0000");
    }

    void stop() {
        for (auto &node : nodes_) {
            EXPECT_EQ(node->zavd.stop(), 0) << node->zavd.stop_output();
            EXPECT_EQ(zavtest::error_lines(node->zavd), "");
        }
        nodes_.clear();
    }

    zavtest::TmpDir dir_;
    std::string record_ = dir_.file("sink.record");
    zavtest::SinkProcess sink_{zavtest::free_tcp_port(), {"--dlr", "--record", record_}};
    std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(PriceRoad, APriceKnownOnceRoutedOrBeforeSendingNeverTakesTheBalanceBelowZero) {
    ASSERT_TRUE(sink_.start()) << sink_.output();
    const std::string plugin = std::string("PLUGIN charger <\nLIBRARY=") + ZAV_PLUGIN_LIBDIR +
                               "/charger.so\nINSTANCES=2\nCONFIG=before_send 3\n>\n";
    struct Case {
        const char *name;
        int nodes;
        const char *charge;
        std::string general, out;
    } cases[] = {
        {"c", 1, "1", "", "CHARGES="},
        {"p", 1, "1", plugin, "PLUGIN=charger\n"},
        {"d", 2, "2", "", "CHARGES="},
        {"q", 2, "2", plugin, "PLUGIN=charger\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(k.nodes) + " node(s), DEFAULT_CHARGE " + k.charge);
        ASSERT_NO_FATAL_FAILURE(start(k.nodes, k.charge, k.general, k.out));
        for (int window : {1, 10}) fifteen_texts(std::string(k.name) + "w" + std::to_string(window), window, k.charge);
        stop();
    }
}

// A receive plugin that sets a CHARGE that is not an amount ("abc"): the
// text is charged DEFAULT_CHARGE with a WARNING, and its route-log row is
// written with that amount, so the README's query gives what was taken.
TEST_F(PriceRoad, AChargeThatIsNoAmountIsLoggedAsTheAmountCharged) {
    ASSERT_TRUE(sink_.start()) << sink_.output();
    ASSERT_NO_FATAL_FAILURE(start(1, "1",
                                  std::string("PLUGIN charger <\nLIBRARY=") + ZAV_PLUGIN_LIBDIR +
                                      "/charger.so\nCONFIG=before_receive abc\n>\n",
                                  "", "PLUGIN=charger\n"));
    add_credits_user("abel", "pw-abel", 10);
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(nodes_[0]->port));
    ASSERT_EQ(client.bind("abel", "pw-abel"), 0u) << nodes_[0]->zavd.log();
    client.set_window(10);
    for (int i = 0; i < 10; i++) {
        zavtest::SmppMessage m;
        m.destination = "46740" + std::to_string(1000 + i);
        m.text = "abc " + std::to_string(i);
        m.registered_delivery = 0;
        ASSERT_EQ(client.submit(m, m.destination).size(), 1u);
    }
    ASSERT_TRUE(client.wait_answered(60000)) << client.end_reason();
    for (const zavtest::SmppSubmit &sub : client.submits()) EXPECT_EQ(sub.status, 0u) << sub.tag;
    EXPECT_TRUE(client.unbind());
    ASSERT_TRUE(zavtest::wait_for([&] {
        return sql().scalar("SELECT COUNT(*) FROM routelog WHERE username = 'abel' AND status <> 8") == "10";
    }, 60s)) << sql().scalar("SELECT COUNT(*) FROM routelog") << nodes_[0]->zavd.log();
    EXPECT_EQ(nodes_[0]->zavd.stop(), 0) << nodes_[0]->zavd.stop_output();
    EXPECT_EQ(zavtest::error_lines(nodes_[0]->zavd), "");
    // Read once zavd has ended, its log written out whole.
    EXPECT_NE(nodes_[0]->zavd.log().find("CHARGE `abc' of message `"), std::string::npos);
    nodes_.clear();
    EXPECT_EQ(sql().scalar("SELECT creditssend FROM zavuser WHERE username='abel'"), "0");
    EXPECT_EQ(sql().scalar("SELECT GROUP_CONCAT(DISTINCT charge) FROM routelog WHERE username = 'abel'"), "1.0000");
    EXPECT_EQ(sql().scalar(readme_query("abel", "1")),
              "10.0000");
}

}  // namespace
