// The GSM modem connector in a real zavd, its modem the tests' own
// simulator on a pseudo-terminal (drivers/modemsim.h): an SMPP client's
// message leaves through the modem after the line has been idle longer
// than the default IDLETIMEOUT, and its receipt comes back; the messages
// the modem holds pass the connector's receive filters before they are
// routed to the message centre (zavsink).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include <string>
#include <vector>

#include "drivers/modemsim.h"
#include "model/qe.h"
#include "model/tpdu.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using zavtest::error_lines;
using zavtest::wait_for;

// The fields of an SMS-SUBMIT in hex behind the service-centre address
// field: its data coding scheme and user data length, -1 each when the
// text is too short.
struct Submit {
    int dcs = -1, udl = -1;
};

Submit submit_of(const std::string &hex) {
    Submit s;
    auto octet = [&](size_t at) { return at + 2 <= hex.size() ? std::stoi(hex.substr(at, 2), nullptr, 16) : -1; };
    const int sca = octet(0);
    if (sca < 0) return s;
    size_t at = 2 + 2 * static_cast<size_t>(sca);
    at += 4;  // first octet, message reference
    const int digits = octet(at);
    if (digits < 0) return s;
    at += 2 + 2 + 2 * static_cast<size_t>((digits + 1) / 2);  // length, type, digits
    at += 2;  // protocol identifier
    s.dcs = octet(at);
    const int first = octet(2 + 2 * static_cast<size_t>(sca));
    // A validity period of one octet when the first octet says so.
    at += 2 + (first >= 0 && (first & 0x18) == 0x10 ? 2 : 0);
    s.udl = octet(at);
    return s;
}

// The section of the GSM connector "gsm" on a device (MODEM names it below
// /dev) with extra lines.
std::string gsm_device_section(const std::string &device, const std::string &extra) {
    return "CONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nPDULOG=1\n" + extra + "MODEM=" +
           device + "\n>\n";
}

// The same on the simulator's line, polling every second.
std::string gsm_section(const modemsim::Modem &modem, const std::string &extra = "") {
    return gsm_device_section(modem.path().substr(5), "POLLRECEIVE=1\n" + extra);
}

// zavd's configuration of an SMPP client (alice) whose messages go to the
// GSM connector of gsm: the users and routing files into zavd's base.
std::string smpp_to_gsm(zavtest::ZavdProcess &zavd, const zavtest::TmpDir &dir, int smpp_port,
                        const std::string &gsm) {
    zavd.write_file("smppusers.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "smppin gsm\n");
    return "ROUTING=" + dir.file("routing.txt") + "\n"
           "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
           "ADDRESS=127.0.0.1:" + std::to_string(smpp_port) + "\n"
           "USERS=" + dir.file("smppusers.txt") + "\n>\n" + gsm;
}

// The modem line stays open while idle: the message sent after more than
// IDLETIMEOUT (10 s by default) of polls goes out at once, as GSM text
// (an ASCII text fits the GSM alphabet), and is reported delivered.
TEST(GsmRoad, AMessageAfterAnIdleLineLeavesAsGsmTextAndIsReported) {
    modemsim::Modem modem;
    ASSERT_TRUE(modem.ok());
    // MODEM names the device below /dev.
    ASSERT_EQ(modem.path().rfind("/dev/", 0), 0u) << modem.path();
    zavtest::TmpDir dir;
    const int smpp_port = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_config(smpp_to_gsm(zavd, dir, smpp_port, gsm_section(modem)));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // Polls a second apart: sixteen of them span more than the idle
    // time-out since the line was opened.
    ASSERT_TRUE(modem.wait_command("AT+CMGL=4", 16, 120000)) << zavd.log("pdu.gsm") << error_lines(zavd);

    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << error_lines(zavd);
    zavtest::SmppMessage m;
    m.destination = "46701234567";
    m.text = "Hello GSM world";
    ASSERT_EQ(client.submit(m).size(), 1u);
    ASSERT_TRUE(client.wait_answered(30000));
    ASSERT_EQ(client.submits()[0].status, 0u);
    ASSERT_TRUE(modem.wait_command("AT+CMGS=", 1, 30000)) << zavd.log("pdu.gsm") << zavd.log("connector.gsm");
    ASSERT_TRUE(client.wait_receipts(1, 30000)) << zavd.log("connector.gsm");
    EXPECT_EQ(client.receipts()[0].stat, "DELIVRD") << client.receipts()[0].text;
    ASSERT_EQ(modem.pdus().size(), 1u);
    const Submit s = submit_of(modem.pdus()[0]);
    EXPECT_EQ(s.dcs, 0) << modem.pdus()[0];
    EXPECT_EQ(s.udl, static_cast<int>(m.text.size())) << modem.pdus()[0];
    // The line was opened and prepared once, and never closed meanwhile.
    EXPECT_EQ(modem.count("AT&F"), 1u);
    EXPECT_EQ(zavd.log("connector.gsm").find("DISCONNECT"), std::string::npos) << zavd.log("connector.gsm");

    client.unbind();
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

// The modem goes away (its side of the line closes: the driver's next read
// meets the end of the stream) and a message follows at once: the first
// read of its exchange is that end, the modem never took the message, so
// it waits in its queue rather than failing for good; the modem that comes
// back on the same device (a new line behind the same name) sends it, and
// the client's receipt says delivered.
TEST(GsmRoad, AMessageSentJustAfterTheModemWentAwayWaitsForItsReturn) {
    auto first = std::make_unique<modemsim::Modem>();
    ASSERT_TRUE(first->ok());
    zavtest::TmpDir dir;
    // The device's name: a link to the line of the modem of the moment.
    // Its file name is also the lock file's, so it is this test's own.
    const std::string device = dir.file("gsm" + std::to_string(getpid()) + "-line");
    auto point_at = [&](const modemsim::Modem &m) {
        const std::string next = device + ".new";
        unlink(next.c_str());
        return symlink(m.path().c_str(), next.c_str()) == 0 && rename(next.c_str(), device.c_str()) == 0;
    };
    ASSERT_TRUE(point_at(*first));
    const int smpp_port = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    // No polls: nothing reads the line between the modem's end and the
    // message.
    zavd.write_config(smpp_to_gsm(zavd, dir, smpp_port, gsm_device_section(".." + device, "")));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_TRUE(first->wait_command("AT+CMGF=0", 1, 60000)) << zavd.log("pdu.gsm") << error_lines(zavd);

    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << error_lines(zavd);
    first->hangup();
    zavtest::SmppMessage m;
    m.destination = "46701234568";
    m.text = "After the modem came back";
    ASSERT_EQ(client.submit(m).size(), 1u);
    ASSERT_TRUE(client.wait_answered(30000));
    ASSERT_EQ(client.submits()[0].status, 0u);
    // The message met the end of the line: its exchange began on it.
    ASSERT_TRUE(wait_for([&] { return zavd.log("pdu.gsm").find("Write: `AT+CMGS=") != std::string::npos; },
                         std::chrono::seconds(30)))
        << zavd.log("pdu.gsm") << zavd.log();

    modemsim::Modem second;
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(point_at(second));
    ASSERT_TRUE(second.wait_command("AT+CMGS=", 1, 60000)) << zavd.log("pdu.gsm") << zavd.log();
    ASSERT_TRUE(client.wait_receipts(1, 30000)) << zavd.log("connector.gsm");
    EXPECT_EQ(client.receipts()[0].stat, "DELIVRD") << client.receipts()[0].text;
    ASSERT_EQ(second.pdus().size(), 1u);
    QE *sms = gsm_unpack_tpdu2("test", second.pdus()[0].c_str(), static_cast<int>(second.pdus()[0].size()),
                               GSM_TPDU_SCA);
    ASSERT_NE(sms, nullptr) << second.pdus()[0];
    int len = 0;
    const char *text = qe_get_message(sms, &len, nullptr);
    EXPECT_EQ(std::string(text != nullptr ? text : "", static_cast<size_t>(len)), m.text);
    EXPECT_STREQ(qe_option_get(sms, ZRP_KEY_DESTADDR), "46701234568");
    qe_free0(sms);

    client.unbind();
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    first.reset();
}

// An SMS-DELIVER from the international number (digits) with the text
// (lower-case letters, digits and blanks, which GSM 7-bit codes as ASCII
// does), behind an empty service-centre field, as a modem lists it.
std::string deliver(const std::string &from, const std::string &text) {
    char head[8];
    snprintf(head, sizeof head, "%02X91", static_cast<unsigned>(from.size()));
    std::string oa = head;
    for (size_t i = 0; i < from.size(); i += 2) {
        oa.push_back(i + 1 < from.size() ? from[i + 1] : 'F');
        oa.push_back(from[i]);
    }
    std::vector<char> ud(2 * text.size() + 2);
    gsm_encode(text.data(), ud.data(), static_cast<int>(text.size()), 0);
    char udl[3];
    snprintf(udl, sizeof udl, "%02X", static_cast<unsigned>(text.size()));
    return "00" "04" + oa + "00" "00" "32105021000000" + udl + ud.data();
}

// A receive filter that bars senders whose number starts with 999.
const char kBarSenders[] = R"PL(
use strict;
sub before_receive {
    my ($req, $resp) = @_;
    return 6 if $req->{qe}{SOURCEADDR} =~ /^999/;
    return 0;
}
1;
)PL";

// The modem's messages pass the connector's receive filter as every other
// intake's do: the barred sender's message is refused and deleted from
// the device, the other one reaches the centre, behind it in the same
// poll and on the same session.
TEST(GsmRoad, TheModemsMessagesPassTheReceiveFilterBeforeTheyAreRouted) {
    modemsim::Modem modem;
    ASSERT_TRUE(modem.ok());
    ASSERT_EQ(modem.path().rfind("/dev/", 0), 0u) << modem.path();
    modem.store({{1, 0, deliver("99912345", "barred sender")}, {2, 0, deliver("46701234567", "hello centre")}});
    zavtest::TmpDir dir;
    const std::string record = dir.file("sink.record");
    const int sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {"--protocol", "smpp", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("bar.pl", kBarSenders);
    zavd.write_file("routing.txt", "gsm smppout\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "PLUGIN bar <\nLIBRARY=" + dir.file("bar.pl") + "\n>\n" + gsm_section(modem, "PLUGIN=bar\n") +
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                      std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nFORCE_DESTADDR=4790\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    ASSERT_TRUE(wait_for([&] { return !zavtest::sink_messages(record).empty(); }, std::chrono::seconds(120)))
        << zavd.log("pdu.gsm") << zavd.log("connector.gsm") << error_lines(zavd);
    const auto got = zavtest::sink_messages(record);
    ASSERT_EQ(got.size(), 1u) << zavtest::TmpDir::read(record);
    EXPECT_EQ(got[0].source, "46701234567");
    EXPECT_EQ(got[0].text, "hello centre");
    // Both are gone from the device: the refusal is final.
    ASSERT_TRUE(modem.wait_command("AT+CMGD=2", 1, 30000)) << zavd.log("pdu.gsm");
    EXPECT_EQ(modem.count("AT+CMGD=1"), 1u) << zavd.log("pdu.gsm");
    EXPECT_TRUE(modem.stored().empty());

    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

// Delivery reports routed to the modem (ROUTEDLR): a GSM message has no
// report form, so a report leaves as an ordinary SMS carrying the centre's
// receipt text whole, sent to the sender of the message it reports on; a
// report the gateway made itself, which has no text, is not sent at all
// and the log says why.
TEST(GsmRoad, AReportLeavesAsTheReceiptTextToTheSenderOrNotAtAll) {
    modemsim::Modem modem;
    ASSERT_TRUE(modem.ok());
    ASSERT_EQ(modem.path().rfind("/dev/", 0), 0u) << modem.path();
    zavtest::TmpDir dir;
    const int smpp_port = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    // 4791... go to a centre that sends receipts, 4792... through a
    // connector without report support, where the gateway reports itself.
    zavd.write_config(zavtest::report_roads(zavd, smpp_port, sink_port, "gsm") + gsm_section(modem));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << error_lines(zavd);
    ASSERT_TRUE(zavtest::smpp_submit_each(client, "4790001", {"4792000001", "4791000001"})) << zavd.log();

    ASSERT_TRUE(wait_for([&] { return !modem.pdus().empty(); }, std::chrono::seconds(60)))
        << zavd.log("pdu.gsm") << zavd.log("connector.gsm") << error_lines(zavd);
    const std::string skipped = "has no receipt text to deliver, not sent";
    ASSERT_TRUE(wait_for([&] { return zavd.log().find(skipped) != std::string::npos; }, std::chrono::seconds(60)))
        << zavd.log("connector.gsm") << zavd.log();
    ASSERT_EQ(modem.pdus().size(), 1u) << zavd.log("pdu.gsm");
    const std::string hex = modem.pdus()[0];
    QE *sms = gsm_unpack_tpdu2("test", hex.c_str(), static_cast<int>(hex.size()), GSM_TPDU_SCA);
    ASSERT_NE(sms, nullptr) << hex;
    const char *to = qe_option_get(sms, ZRP_KEY_DESTADDR);
    int len = 0;
    const char *text = qe_get_message(sms, &len, nullptr);
    const std::string receipt(text != nullptr ? text : "", static_cast<size_t>(len));
    EXPECT_STREQ(to, "4790001");
    EXPECT_EQ(receipt.rfind("id:", 0), 0u) << receipt;
    EXPECT_NE(receipt.find(" stat:DELIVRD"), std::string::npos) << receipt;
    EXPECT_NE(receipt.find(" err:000"), std::string::npos) << receipt;
    qe_free0(sms);

    client.unbind();
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

}  // namespace
