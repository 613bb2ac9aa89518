#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"
#include "tools/pduextract.h"
#include "tools/pdulog.h"
#include "tools/pdutool_run.h"

namespace {

// A log line as zavd writes it (time, level, instance, event).
std::string line(const std::string &time, int instance, const std::string &event, const std::string &conn = "smsc") {
    return "2026-03-02 " + time + " INFO     (" + conn + "," + std::to_string(instance) + ") " + event;
}

class PduLogDir {
public:
    PduLogDir() { mkdir(log().c_str(), 0755); }
    std::string base() const { return dir_.path(); }
    std::string log() const { return dir_.path() + "/log"; }
    // Writes lines to log/name with its modification time seconds after
    // a fixed epoch (the tools order sets by it).
    void write(const std::string &name, const std::vector<std::string> &lines, int age = 0) const {
        std::ofstream f(log() + "/" + name);
        for (const auto &l : lines) f << l << "\n";
        f.close();
        struct timespec t[2] = {{1700000000 + age, 0}, {1700000000 + age, 0}};
        utimensat(AT_FDCWD, (log() + "/" + name).c_str(), t, 0);
    }

private:
    zavtest::TmpDir dir_;
};

std::vector<std::string> read_set(logfile_t *lf) {
    std::vector<std::string> out;
    std::string l;
    while (logfile_readline(lf, &l) >= 0) out.push_back(l);
    return out;
}

// Which files a set reads, and in what order: oldest rotation first,
// gaps passed over, a missing base file ending the set.
TEST(PduLogFileSet, ReadsRotatedFilesOldestFirst) {
    struct Case {
        const char *what;
        std::vector<std::string> present;  // suffixes; "" the base file
        int max_suffix;
        bool single;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"gaps are passed over", {"", "2", "9"}, 9, false, {"9", "2", ""}},
        {"-n 0 reads only the base file", {"", "1", "2"}, 0, false, {""}},
        {"numbers above the limit are never read", {"", "3", "5"}, 4, false, {"3", ""}},
        {"no rotated files", {""}, 9, false, {""}},
        {"a missing base file ends the set after the rotated ones", {"1", "2"}, 9, false, {"2", "1"}},
        {"a single file is just that file", {"", "1"}, 9, true, {""}},
        {"nothing there", {}, 9, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PduLogDir d;
        for (const auto &s : c.present) d.write(s.empty() ? "pdu.smsc" : "pdu.smsc." + s, {"file " + s, "end " + s});
        const std::string name = d.log() + "/pdu.smsc";
        logfile_t *lf = c.single ? logfile_create_single(name.c_str()) : logfile_create_charp(name.c_str(), c.max_suffix);
        ASSERT_NE(lf, nullptr);
        std::vector<std::string> want;
        for (const auto &s : c.expected) {
            want.push_back("file " + s);
            want.push_back("end " + s);
        }
        EXPECT_EQ(read_set(lf), want);
        EXPECT_LT(logfile_readline(lf, nullptr), 0);
        std::string l;
        EXPECT_LT(logfile_readline(lf, &l), 0) << "a finished set stays finished";
        logfile_free(lf);
    }
}

TEST(PduLogFileSet, LongLinesAndCarriageReturnsAndNoFinalNewline) {
    PduLogDir d;
    const std::string big(200000, 'x');
    {
        std::ofstream f(d.log() + "/pdu.big");
        f << big << "\r\nshort\nlast-without-newline";
    }
    logfile_t *lf = logfile_create_single((d.log() + "/pdu.big").c_str());
    EXPECT_EQ(read_set(lf), (std::vector<std::string>{big, "short", "last-without-newline"}));
    logfile_free(lf);
}

// The grammar's groups and the kinds of line told apart by the result.
TEST(PduLogGrammar, KindsOfLineAndTheirGroups) {
    struct Case {
        std::string text;
        int result;
        int group;  // a group that must be present
        std::string value;
    };
    const Case cases[] = {
        {line("10:00:00.000001", 3, "Connected to 10.0.0.1:2775, handled by thread 1"), 6, 4, "10.0.0.1"},
        {line("10:00:00.000001", 3, "Incoming connection from 10.0.0.2:4000 accepted"), 9, 7, "4000"},
        {line("10:00:00.000001", 3, "Disconnected from 10.0.0.2"), 10, 9, "10.0.0.2"},
        {line("10:00:00.000001", 3, "Read op:0x00000004 (SUBMIT_SM) status:0 trn:5"), 14, 12, "SUBMIT_SM"},
        {line("10:00:00.000001", 3, "Write op: 51 (SUBMIT_RESP)"), 13, 11, "51"},
        {line("10:00:00.000001", 3, "Read"), 11, 10, "Read"},
        {line("10:00:00.000001", 1234567, "Write op:1 (X) a:b"), 14, 3, "1234567"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        pdulog_line_t m;
        EXPECT_EQ(pdulog_match(c.text.data(), c.text.size(), &m), c.result);
        EXPECT_TRUE(m.present[c.group]);
        EXPECT_EQ(m.group[c.group], c.value);
    }
    // No year (LOGYEAR off), no instance, a failed connection: no event line.
    for (const std::string &bad : {std::string("Mar  2 10:00:00.000001 INFO (smsc,0) Read op:1 (X) a:b"),
                                  line("10:00:00.000001", 0, "Connection to 1.2.3.4:5 failed with errno 111"),
                                  std::string("2026-03-02 10:00:00.000001 INFO (smsc) Read op:1 (X) a:b"), std::string()}) {
        pdulog_line_t m;
        EXPECT_LT(pdulog_match(bad.data(), bad.size(), &m), 4) << bad;
    }
}

TEST(PduLogGrammar, PairsAreReadOneAfterAnother) {
    std::vector<std::pair<std::string, std::string>> got;
    const int n = pdu_parse_params("trn:5 status:0  SYSTEMID:alice PASSWORD:* odd x:y:z", [&](auto k, auto v) {
        got.emplace_back(std::string(k), std::string(v));
        return true;
    });
    EXPECT_EQ(n, 5);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"trn", "5"}, {"status", "0"}, {"SYSTEMID", "alice"}, {"PASSWORD", "*"}, {"x", "y:z"}}));
}

// Two sessions on one instance, the first bound as bob, the second as
// alice, with lines the grammar has no case for in between.
std::vector<std::string> two_sessions() {
    return {
        line("10:00:00.000000", 0, "Incoming connection from 10.0.0.1:1000 accepted, handled by thread 1"),
        line("10:00:00.100000", 0, "Read op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:1 PASSWORD:* SYSTEMID:bob"),
        line("10:00:00.200000", 0, "Write op:0x80000009 (BIND_TRANSCEIVER_RESP) status:0 trn:1"),
        line("10:00:00.300000", 0, "Read op:0x00000004 (SUBMIT_SM) status:0 trn:2 SHORTMESSAGE:626F62"),
        line("10:00:00.350000", 0, "Read"),
        line("10:00:00.400000", 0, "Disconnected from 10.0.0.1"),
        line("10:00:00.450000", 0, "Connection to 10.9.9.9:2775 failed with errno 111"),
        line("10:00:01.000000", 0, "Incoming connection from 10.0.0.2:2000 accepted, handled by thread 2"),
        line("10:00:01.100000", 0, "Read op:0x00000009 (BIND_TRANSMITTER) status:0 trn:1 SYSTEMID:alice SYSTEMID:bob"),
        line("10:00:01.200000", 0, "Write op:0x80000009 (BIND_TRANSMITTER_RESP) status:0 trn:1"),
        line("10:00:01.300000", 0, "Read op:0x00000004 (SUBMIT_SM) status:0 trn:2 SHORTMESSAGE:616C696365"),
        line("10:00:01.310000", 0, "Write op:0x80000004"),
        line("10:00:01.400000", 0, "Disconnected from 10.0.0.2"),
        line("10:00:01.500000", 5000, "Incoming connection from 10.0.0.3:3000 accepted"),
        line("10:00:01.600000", 5000, "Read op:0x00000009 (BIND_RECEIVER) status:0 trn:1 SYSTEMID:alice"),
        line("10:00:01.700000", 5000, "Write op:0x00000005 (DELIVER_SM) status:0 trn:7"),
    };
}

TEST(ZavpduSelection, ClientSessionsFromTheirConnectionToTheirEnd) {
    PduLogDir d;
    const auto all = two_sessions();
    d.write("pdu.smsc", all);
    const auto r = pdutool::run(zavpdu_main, d.base(), {"zavpdu", "-c", "alice", "smsc"});
    // The first SYSTEMID decides; bob's session prints nothing, not even
    // its disconnection; instance 5000 is followed like any other.
    EXPECT_EQ(r.lines(), (std::vector<std::string>{all[7], all[8], all[9], all[10], all[12], all[13], all[14], all[15]}));
    // The unparsable connection failure is reported, not a reason to stop.
    EXPECT_NE(r.err.find("1 lines passed over"), std::string::npos) << r.err;
}

TEST(ZavpduSelection, WithoutClientEveryLineWithFieldsAndEveryDisconnection) {
    PduLogDir d;
    const auto all = two_sessions();
    d.write("pdu.smsc", all);
    const auto r = pdutool::run(zavpdu_main, d.base(), {"zavpdu", "smsc"});
    EXPECT_EQ(r.lines(), (std::vector<std::string>{all[1], all[2], all[3], all[5], all[8], all[9], all[10], all[12],
                                                   all[14], all[15]}));
}

TEST(ZavpduSelection, SessionsSpanFileSetsAndRotations) {
    PduLogDir d;
    const auto all = two_sessions();
    // alice's session starts in rotation file 1 and ends in the base file.
    d.write("pdu.smsc.1", std::vector<std::string>(all.begin(), all.begin() + 9), 0);
    d.write("pdu.smsc", std::vector<std::string>(all.begin() + 9, all.end()), 10);
    const auto r = pdutool::run(zavpdu_main, d.base(), {"zavpdu", "--client", "alice", "smsc"});
    EXPECT_EQ(r.lines(), (std::vector<std::string>{all[7], all[8], all[9], all[10], all[12], all[13], all[14], all[15]}));
    // The same through -f, where the name is the set's base.
    const auto f = pdutool::run(zavpdu_main, d.base(), {"zavpdu", "-c", "alice", "-f", d.log() + "/pdu.smsc"});
    EXPECT_EQ(f.out, r.out);
    // -n 0: only the base file, where alice's bind is not.
    const auto n0 = pdutool::run(zavpdu_main, d.base(), {"zavpdu", "-c", "alice", "-n", "0", "smsc"});
    EXPECT_EQ(n0.lines(), (std::vector<std::string>{all[13], all[14], all[15]}));
}

TEST(ZavpduCommandLine, UsageAndDirectoryErrors) {
    PduLogDir d;
    const std::string kUsage =
        "usage: zavpdu [-c/--client username] [-n/--suffix max_suffix_no] { -f/--file pdu.file OR connector_name }\n";
    EXPECT_EQ(pdutool::run(zavpdu_main, d.base(), {"zavpdu"}).err, kUsage);
    const std::string kLogdir = "       --logdir dir: the directory of the PDU logs (default $ZAVDIR/log)\n";
    EXPECT_EQ(pdutool::run(zavpdu_main, d.base(), {"zavpdu", "-h"}).err, kUsage + kLogdir);
    EXPECT_EQ(pdutool::run(zavpdu_main, d.base(), {"zavpdu", "--help"}).err, kUsage + kLogdir);
    // --after and --before take a value and change nothing.
    d.write("pdu.smsc", two_sessions());
    EXPECT_EQ(pdutool::run(zavpdu_main, d.base(), {"zavpdu", "--after", "x", "--before", "y", "smsc"}).out,
              pdutool::run(zavpdu_main, d.base(), {"zavpdu", "smsc"}).out);
    // A connector name with a further "." never names a file.
    d.write("pdu.smsc.x", two_sessions());
    EXPECT_EQ(pdutool::run(zavpdu_main, d.base(), {"zavpdu", "smsc.x"}).out, "");
    // A log directory that cannot be read is an error.
    const auto missing = pdutool::run(zavpdu_main, d.base() + "/nowhere", {"zavpdu", "smsc"});
    EXPECT_EQ(missing.out, "zavpdu:scan: can not open directory `" + d.base() + "/nowhere/log'\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(pdutool::run(zavpdu_main, d.base(), {"zavpdu", "smsc"}).status, 0);
    // A connector without a log file is said, and fails.
    const auto none = pdutool::run(zavpdu_main, d.base(), {"zavpdu", "-c", "alice", "nosuch"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "zavpdu: connector `nosuch' has no log file (" + d.log() + "/pdu.nosuch)\n");
    // --logdir names the directory (a server's ZAVLOGDIR, ./run/log under
    // scripts/dev.sh run) in place of $ZAVDIR/log.
    const auto elsewhere = pdutool::run(zavpdu_main, d.base() + "/nowhere", {"zavpdu", "--logdir", d.log(), "smsc"});
    EXPECT_EQ(elsewhere.status, 0);
    EXPECT_EQ(elsewhere.out, pdutool::run(zavpdu_main, d.base(), {"zavpdu", "smsc"}).out);
    EXPECT_NE(elsewhere.out, "");
}

}  // namespace
