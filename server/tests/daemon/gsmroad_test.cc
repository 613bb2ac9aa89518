// The GSM modem connector in a real zavd, its modem the tests' own
// simulator on a pseudo-terminal (drivers/modemsim.h): an SMPP client's
// message leaves through the modem after the line has been idle longer
// than the default IDLETIMEOUT, and its receipt comes back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "drivers/modemsim.h"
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
    zavd.write_file("smppusers.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "smppin gsm\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(smpp_port) + "\n"
                      "USERS=" + dir.file("smppusers.txt") + "\n>\n"
                      "CONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nPDULOG=1\n"
                      "POLLRECEIVE=1\nMODEM=" + modem.path().substr(5) + "\n>\n");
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

}  // namespace
