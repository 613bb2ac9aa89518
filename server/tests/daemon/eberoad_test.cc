// The EBE connector in a real zavd, its program a shell script written by
// the test that keeps what it reads on its standard input: delivery
// reports routed to the connector (ROUTEDLR) reach the program in the
// gateway's text form, which names a report by its type and status, with
// the centre's receipt text whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/zrpoption.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using zavtest::error_lines;
using zavtest::wait_for;

// One text form: option number -> value.
using TextForm = std::map<int, std::string>;

// The text forms the program kept, one file per run.
std::vector<TextForm> runs(const zavtest::TmpDir &dir) {
    std::vector<TextForm> out;
    const std::string names = zavtest::TmpDir::read(dir.file("runs.list"));
    std::istringstream files(names);
    for (std::string file; std::getline(files, file);) {
        TextForm form;
        std::istringstream lines(zavtest::TmpDir::read(file));
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) form[atoi(line.substr(0, tab).c_str())] = line.substr(tab + 1);
        }
        out.push_back(form);
    }
    return out;
}

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A report the centre's receipt completes and one the gateway makes itself
// (through a connector without report support, so without a text) both
// reach the program: the text form carries the report's type and status,
// and the receipt text whole where there is one.
TEST(EbeRoad, AReportReachesTheProgramWithItsTypeStatusAndWholeReceiptText) {
    zavtest::TmpDir dir;
    const int smpp_port = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    // The run's file is complete before its name is listed.
    zavd.write_file("report.sh", "#!/bin/sh\n"
                                 "cat > '" + dir.file("run") + ".'$$\n"
                                 "echo '" + dir.file("run") + ".'$$ >> '" + dir.file("runs.list") + "'\n"
                                 "exit 0\n");
    ASSERT_EQ(chmod(dir.file("report.sh").c_str(), 0755), 0);
    zavd.write_config(zavtest::report_roads(zavd, smpp_port, sink_port, "ebe") +
                      "CONNECTOR ebe <\nPROTOCOL=EBE\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" +
                      dir.file("report.sh") + "\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << error_lines(zavd);
    ASSERT_TRUE(zavtest::smpp_submit_each(client, "4790001", {"4791000001", "4792000001"})) << zavd.log();

    ASSERT_TRUE(wait_for([&] { return runs(dir).size() >= 2; }, std::chrono::seconds(60)))
        << zavd.log("connector.ebe") << zavd.log() << error_lines(zavd);
    std::map<std::string, TextForm> by_dest;
    for (const TextForm &f : runs(dir)) by_dest[f.count(ZRP_KEY_DESTADDR) ? f.at(ZRP_KEY_DESTADDR) : ""] = f;
    ASSERT_EQ(by_dest.size(), 2u);
    for (const char *dest : {"4791000001", "4792000001"}) {
        SCOPED_TRACE(dest);
        ASSERT_EQ(by_dest.count(dest), 1u);
        const TextForm &f = by_dest[dest];
        EXPECT_EQ(f.count(ZRP_KEY_MSGTYPE) ? f.at(ZRP_KEY_MSGTYPE) : "", "5");
        EXPECT_EQ(f.count(ZRP_KEY_STATUS) ? f.at(ZRP_KEY_STATUS) : "", "1");
    }
    const TextForm &receipt = by_dest["4791000001"];
    ASSERT_EQ(receipt.count(ZRP_KEY_MESSAGE), 1u);
    const std::string text = unhex(receipt.at(ZRP_KEY_MESSAGE));
    EXPECT_EQ(text.rfind("id:", 0), 0u) << text;
    EXPECT_NE(text.find(" stat:DELIVRD err:000"), std::string::npos) << text;
    const TextForm &own = by_dest["4792000001"];
    EXPECT_EQ(own.count(ZRP_KEY_MESSAGE) ? own.at(ZRP_KEY_MESSAGE) : "", "");

    client.unbind();
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

}  // namespace
