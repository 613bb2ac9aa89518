// Credits of long messages through the real zavd: a prepaid user of the
// database (credits, one per PDU) submits two-part messages over "/bin/send"
// of an incoming HTTP connector; zavsink behind an outgoing SMPP connector
// is the centre and splits nothing itself, so every PDU it records is one
// the gateway sent and charged.
//
// Shown: each message is reserved for all its parts when it is accepted,
// so the balance never goes below zero; a message the balance does not
// cover is refused with 402 and the result "16 Out of credits" in the body,
// whether the log-in already sees the balance gone or only the
// reservation finds it too small; what was accepted reaches the centre
// whole.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/mysql_server.h"
#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;

const char kRefused[] = "-1\n16\nOut of credits\r\n";

class CreditRoad : public zavtest::ScratchDatabaseTest {
protected:
    void SetUp() override {
        ScratchDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        create_users_database();
        zavd_.write_file("routing.txt", "web out\n");
        zavd_.write_config("DBPROFILE=main\nDEFAULT_CHARGE=1\nLOGLEVEL=DEBUG\nROUTING=" + dir_.file("routing.txt") +
                           "\n" + zavtest::mysql_profile_section(srv_, "main", dbname(), 2) +
                           "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nUSERDB=main\nADDRESS=127.0.0.1:" +
                           std::to_string(web_port_) +
                           "\n>\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nWINDOWSIZE=10\n"
                           "USERNAME=zav\nPASSWORD=zavpw\nADDRESS=127.0.0.1:" +
                           std::to_string(sink_.port()) + "\n>\n");
        ASSERT_TRUE(zavd_.start()) << zavd_.output() << zavd_.log();
    }

    std::string credits(const std::string &name) {
        return sql().scalar("SELECT creditssend FROM zavuser WHERE username='" + name + "'");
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
    std::string record_ = dir_.file("sink.record");
    zavtest::SinkProcess sink_{zavtest::free_tcp_port(), {"--record", record_}};
    zavtest::ZavdProcess zavd_{dir_.path()};
};

// Ten credits pay for five two-part messages; the sixth and seventh are
// refused by the log-in's check, which sees nothing left.  The centre comes
// up only after the last answer: nothing is sent before, so no charge after
// sending can make up for a reservation that took too little.
TEST_F(CreditRoad, TenCreditsPayForFiveTwoPartMessagesAndTheRestIsRefused) {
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

}  // namespace
