#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>

#include "support/file_env.h"
#include "support/tmpdir.h"
#include "tools/lfa.h"
#include "tools/pdutool_run.h"

namespace {

// Round trips are read from local time stamps: fix the zone so that the
// hours in the expectations are the hours written.
class UtcZone : public ::testing::Environment {
public:
    void SetUp() override {
        const char *tz = getenv("TZ");
        saved_ = tz != nullptr ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};
const auto *const kZone = zavtest::add_file_environment(new UtcZone);

// The time stamp of second s (and microsecond us) after 2026-03-02 00:00.
std::string stamp(int64_t s, int us = 0, int day = 2) {
    char buf[64];
    const int64_t d = s / 86400, r = s % 86400;
    snprintf(buf, sizeof buf, "2026-03-%02d %02d:%02d:%02d.%06d", static_cast<int>(day + d), static_cast<int>(r / 3600),
             static_cast<int>(r / 60 % 60), static_cast<int>(r % 60), us);
    return buf;
}

std::string pdu(const std::string &time, const std::string &rw, const std::string &op, const std::string &rest,
                int instance = 0) {
    return time + " INFO     (smsc," + std::to_string(instance) + ") " + rw + " op:1 (" + op + ") " + rest;
}

// A written request and the reply read after us microseconds.
void pair(std::vector<std::string> *v, int64_t s, int trn, int64_t us, const std::string &extra = "") {
    v->push_back(pdu(stamp(s), "Write", "SUBMIT_SM", "status:0 trn:" + std::to_string(trn) + extra));
    const int64_t end = s * 1000000 + us;
    v->push_back(pdu(stamp(end / 1000000, static_cast<int>(end % 1000000)), "Read", "SUBMIT_SM_RESP",
                     "status:0 trn:" + std::to_string(trn)));
}

pdutool::Result run_on(const std::vector<std::string> &lines, std::vector<std::string> args = {}) {
    zavtest::TmpDir dir;
    const std::string file = dir.file("pdu.smsc");
    std::ofstream f(file);
    for (const auto &l : lines) f << l << "\n";
    f.close();
    args.insert(args.begin(), "zavlfa");
    args.push_back(file);
    return pdutool::run(zavlfa_main, dir.path(), args);
}

std::vector<std::string> grep(const pdutool::Result &r, const std::string &what) {
    std::vector<std::string> v;
    for (const auto &l : r.lines())
        if (l.find(what) != std::string::npos) v.push_back(l);
    return v;
}

TEST(LfaHistogram, ValuesToBucketsAndLimits) {
    const std::pair<int64_t, int> cases[] = {{-5, 0},   {0, 0},     {1, 1},       {2, 2},        {3, 3},
                                             {4, 4},    {5, 5},     {1000, 20},   {INT32_MAX, 62},
                                             {3000000000LL, 63}, {INT64_MAX, 63}};
    for (auto [v, i] : cases) EXPECT_EQ(buckets_value_to_index(v), i) << v;
    const std::pair<double, int64_t> limits[] = {{-1, 0}, {2.5, 3}, {4, 4}, {5, 6}, {20, 1024}, {63, 3037000500LL}};
    for (auto [i, v] : limits) EXPECT_EQ(buckets_index_to_value(i), v) << i;
    buckets_t b;
    buckets_init(&b);
    buckets_add(&b, 0);
    EXPECT_EQ(b.avg.n, 0) << "a zero round trip is not recorded";
    buckets_add(&b, 3000000000LL);
    EXPECT_EQ(b.buckets[63], 1);
    EXPECT_GT(b.avg.mean, 0);
}

TEST(LfaAverage, MergedHalvesEqualTheWhole) {
    average_t whole, a, b;
    average_init(&whole);
    average_init(&a);
    average_init(&b);
    for (int i = 1; i <= 200; i++) {
        average_add(&whole, i);
        average_add(i <= 100 ? &a : &b, i);
    }
    average_combine(&a, &b);
    EXPECT_EQ(a.n, whole.n);
    EXPECT_NEAR(a.mean, whole.mean, 1e-9 * whole.mean);
    EXPECT_NEAR(a.s, whole.s, 1e-9 * whole.s);
    // Empty sides.
    average_t empty;
    average_init(&empty);
    average_t copy = whole;
    average_combine(&copy, &empty);
    EXPECT_EQ(copy.s, whole.s);
    average_combine(&empty, &whole);
    EXPECT_EQ(empty.mean, whole.mean);
}

TEST(LfaPairing, RequestsAndRepliesByTransactionNumber) {
    std::vector<std::string> v;
    // A reply without its request, and one without a number: nothing.
    v.push_back(pdu(stamp(10), "Read", "SUBMIT_SM_RESP", "status:0 trn:99"));
    v.push_back(pdu(stamp(10), "Read", "SUBMIT_SM_RESP", "status:0"));
    // Two requests with one number: measured from the second.
    v.push_back(pdu(stamp(20), "Write", "SUBMIT_SM", "trn:7"));
    v.push_back(pdu(stamp(21), "Write", "SUBMIT_SM", "trn:7"));
    v.push_back(pdu(stamp(21, 500), "Read", "SUBMIT_SM_RESP", "trn:7"));
    // Keep-alives are not measured.
    v.push_back(pdu(stamp(22), "Write", "ENQUIRE_LINK", "trn:8"));
    v.push_back(pdu(stamp(23), "Read", "ENQUIRE_LINK_RESP", "trn:8"));
    // A bind's answer drops every request still waiting.
    v.push_back(pdu(stamp(30), "Write", "SUBMIT_SM", "trn:9"));
    v.push_back(pdu(stamp(31), "Read", "BIND_TRANSCEIVER", "trn:1"));
    v.push_back(pdu(stamp(31, 100), "Write", "BIND_TRANSCEIVER_RESP", "trn:1"));
    v.push_back(pdu(stamp(32), "Read", "SUBMIT_SM_RESP", "trn:9"));
    // Read requests answered by the gateway are the incoming direction.
    v.push_back(pdu(stamp(40), "Read", "DELIVER_SM", "trn:3"));
    v.push_back(pdu(stamp(40, 250), "Write", "DELIVER_SM_RESP", "trn:3"));
    const auto r = run_on(v);
    const auto pairs = grep(r, "session_update_pdu: at ");
    ASSERT_EQ(pairs.size(), 3u) << r.out;
    EXPECT_NE(pairs[0].find("trn 7 x_n 500 "), std::string::npos) << pairs[0];
    EXPECT_NE(pairs[1].find("trn 1 x_n 100 "), std::string::npos) << pairs[1];
    EXPECT_NE(pairs[2].find("trn 3 x_n 250 "), std::string::npos) << pairs[2];
    EXPECT_EQ(grep(r, "Total outgoing roundtrips on connector smsc: 1,").size(), 1u) << r.out;
    EXPECT_EQ(grep(r, "Total incoming roundtrips on connector smsc: 2,").size(), 1u) << r.out;
}

TEST(LfaPairing, ZeroNegativeAndVeryLongRoundTrips) {
    std::vector<std::string> v;
    // A reply logged before its request: counted apart, never in a mean.
    v.push_back(pdu("2026-03-02 10:00:05.000100", "Write", "SUBMIT_SM", "trn:1"));
    v.push_back(pdu("2026-03-02 10:00:05.000000", "Read", "SUBMIT_SM_RESP", "trn:1"));
    // Exactly zero: no histogram entry.
    v.push_back(pdu(stamp(36010), "Write", "SUBMIT_SM", "trn:2"));
    v.push_back(pdu(stamp(36010), "Read", "SUBMIT_SM_RESP", "trn:2"));
    // 3000 s does not fit 32 bits of microseconds.
    pair(&v, 36020, 3, 3000000000LL);
    for (int i = 0; i < 20; i++) pair(&v, 40000 + i, 10 + i, 1000);
    const auto r = run_on(v);
    EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
    EXPECT_EQ(grep(r, "trn 1 x_n").size(), 0u);
    EXPECT_EQ(grep(r, "trn 2 x_n 0 ").size(), 1u);
    EXPECT_EQ(grep(r, "trn 3 x_n 3000000000 ").size(), 1u) << r.out;
    EXPECT_EQ(grep(r, "zav_report: 1 replies logged before their requests were left out").size(), 1u);
    // 21 counted: the 3000 s one (bucket 63) and the 20 of 1 ms.
    EXPECT_EQ(grep(r, "Total outgoing roundtrips on connector smsc: 21,").size(), 1u) << r.out;
    EXPECT_EQ(grep(r, "3037000500        1").size(), 2u) << "bucket 63 in the hour table and the total";
}

TEST(LfaReport, LatencyWindowBracketsTheHoursRoundTrips) {
    std::vector<std::string> v;
    for (int i = 0; i < 300; i++) pair(&v, 36000 + i * 10, i + 1, 1000);
    const auto r = run_on(v);
    const auto w = grep(r, "Latency window between");
    ASSERT_EQ(w.size(), 1u) << r.out;
    long long lo = 0, hi = 0;
    int hour = -1;
    ASSERT_EQ(sscanf(w[0].c_str(), "Latency window between %lld and %lld at hour %d", &lo, &hi, &hour), 3);
    EXPECT_LT(lo, 1000);
    EXPECT_GT(hi, 1000);
    EXPECT_EQ(hour, 10);
}

// One hour of the day on three days: normal on the first two, then the
// same hour with five times the latency.
std::vector<std::string> slow_third_day() {
    std::vector<std::string> v;
    int trn = 0;
    for (int day = 0; day < 3; day++)
        for (int i = 0; i < 150; i++)
            pair(&v, day * 86400 + 36000 + i * 20, ++trn, (day == 2 ? 5000 : 1000) + (i % 7) * 30);
    return v;
}

TEST(LfaSlowHour, FlaggedAgainstTheSameHourOnEarlierDays) {
    // A session hands its hour tables to its connector at each day change,
    // so its third day is held against the second alone.
    const auto r = run_on(slow_third_day());
    const auto flagged = grep(r, "statistics_flush_bucket: Criteria");
    ASSERT_EQ(flagged.size(), 1u) << r.out;
    EXPECT_NE(flagged[0].find("Criteria 2, once per 150: hour 10 entries 150 with outgoing traffic"), std::string::npos)
        << flagged[0];
    // A tolerance of 10: five times slower is within it.
    EXPECT_EQ(grep(run_on(slow_third_day(), {"-t", "10"}), "Criteria").size(), 0u);
    // Under 100 samples in the hour: never flagged.
    auto few = slow_third_day();
    few.resize(few.size() - 2 * 60);
    EXPECT_EQ(grep(run_on(few), "Criteria").size(), 0u);
}

TEST(LfaSlowPeriod, ASlowMinuteIsReportedAndItsEnd) {
    // 20 round trips a second for 18 minutes; minute 14 ten times slower.
    std::vector<std::string> v;
    int trn = 0;
    for (int64_t us = 0; us < 18LL * 60 * 1000000; us += 50000) {
        const int64_t minute = us / 60000000;
        const int64_t s = 36000 + us / 1000000;
        v.push_back(pdu(stamp(s, static_cast<int>(us % 1000000)), "Write", "SUBMIT_SM", "trn:" + std::to_string(++trn)));
        // Spread like real traffic, so the medians of the levels differ.
        const int64_t rt = (minute == 14 ? 10 : 1) * (1000 + (trn * 7919LL) % 401 - 200);
        const int64_t end = s * 1000000 + us % 1000000 + rt;
        v.push_back(pdu(stamp(end / 1000000, static_cast<int>(end % 1000000)), "Read", "SUBMIT_SM_RESP",
                        "trn:" + std::to_string(trn)));
    }
    const auto r = run_on(v);
    const auto slow = grep(r, "session_update_pdu: slow outgoing at ");
    ASSERT_EQ(slow.size(), 1u) << grep(r, "medians:").back();
    EXPECT_NE(slow[0].find("at 2026-03-02_10:14:"), std::string::npos) << slow[0];
    const auto ok = grep(r, "session_update_pdu: slow no more - ok at 2026-03-02_10:1");
    ASSERT_EQ(ok.size(), 1u) << ::testing::PrintToString(grep(r, "slow"));
    EXPECT_GT(ok[0], std::string("session_update_pdu: slow no more - ok at 2026-03-02_10:15:00"));
}

TEST(LfaSplitAndFilter, SplitByOperationAndKeepOneFieldValue) {
    std::vector<std::string> v;
    v.push_back(pdu(stamp(100), "Write", "SUBMIT_SM", "trn:1 ESMCLASS:64"));
    v.push_back(pdu(stamp(100, 300), "Read", "SUBMIT_SM_RESP", "trn:1"));
    v.push_back(pdu(stamp(101), "Write", "SUBMIT_SM", "trn:2 ESMCLASS:0"));
    v.push_back(pdu(stamp(101, 300), "Read", "SUBMIT_SM_RESP", "trn:2"));
    v.push_back(pdu(stamp(102), "Write", "DATA_SM", "trn:3"));
    v.push_back(pdu(stamp(102, 300), "Read", "DATA_SM_RESP", "trn:3"));
    const auto split = run_on(v, {"-s", "op"});
    EXPECT_EQ(grep(split, "zavlfa: will split on key `op'").size(), 1u);
    EXPECT_EQ(grep(split, "lfa_connector_report").size(), 1u);
    // One entry per operation name in the daily summary and in the
    // connector's totals.
    EXPECT_EQ(grep(split, "keyed_list_report_latency: key value `DATA_SM'").size(), 1u) << split.out;
    EXPECT_EQ(grep(split, "keyed_list_report_latency: key value `SUBMIT_SM'").size(), 2u);
    EXPECT_EQ(grep(split, "keyed_list_flush_and_report_throughput: key value `").size(), 2u);
    EXPECT_EQ(grep(split, "Total outgoing roundtrips on connector smsc: 2,").size(), 1u);
    const auto kept = run_on(v, {"-k", "ESMCLASS=64"});
    EXPECT_EQ(grep(kept, "will only examine entries where key `ESMCLASS' is `64'").size(), 1u);
    // ESMCLASS:0 left out; the one without the field counts.
    EXPECT_EQ(grep(kept, "x_n").size(), 2u) << kept.out;
    EXPECT_EQ(grep(kept, "trn 2 x_n").size(), 0u);
    // The key op keeps one operation, as -s op splits by it.
    const auto ops = run_on(v, {"-k", "op=DATA_SM"});
    EXPECT_EQ(grep(ops, "x_n").size(), 1u) << ops.out;
    EXPECT_EQ(grep(ops, "trn 3 x_n").size(), 1u) << ops.out;
}

TEST(LfaCommandLine, OptionsAndTheirMessages) {
    std::vector<std::string> v;
    pair(&v, 100, 1, 500);
    const auto plain = run_on(v);
    const auto e = run_on(v, {"-e", "x"});
    EXPECT_EQ(e.err, "zavlfa: unknown option key `e'\n");
    EXPECT_EQ(run_on(v, {"-z"}).err, "zavlfa: unknown option key `?'\n");
    EXPECT_EQ(grep(e, "x_n"), grep(plain, "x_n"));
    EXPECT_EQ(grep(run_on(v, {"-k", "novalue"}), "zavlfa: the -k parameter must be 'key=value'").size(), 1u);
    EXPECT_EQ(grep(run_on(v, {"-t", "2.5"}), "zavlfa: will use tolerance 2.50").size(), 1u);
    // --help: the usage and what each option does, nothing analysed.
    zavtest::TmpDir dir;
    const auto help = pdutool::run(zavlfa_main, dir.path(), {"zavlfa", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: zavlfa [-c connector]... [-k key=value] [-s key] [-t tolerance] [--logdir dir] "
                             "[file...]\n",
                             0),
              0u)
        << help.out;
    EXPECT_NE(help.out.find("or op for the operation name (-k op=SUBMIT_SM)"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("process_file"), std::string::npos);
    // -h is the same help, not an unknown option followed by a scan.
    const auto h = pdutool::run(zavlfa_main, dir.path(), {"zavlfa", "-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.out, help.out);
}

// The log directory: one that cannot be read is an error, with -c as with
// the scan; --logdir names another than $ZAVDIR/log.
TEST(LfaCommandLine, TheLogDirectory) {
    zavtest::TmpDir dir;
    const std::string missing = dir.path() + "/nowhere/log";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"zavlfa"}, {"zavlfa", "-c", "smsc"}}) {
        const auto r = pdutool::run(zavlfa_main, dir.path() + "/nowhere", args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(grep(r, "zavlfa:scan: can not open directory `" + missing + "'").size(), 1u) << r.out;
    }
    mkdir((dir.path() + "/logs").c_str(), 0755);
    std::vector<std::string> v;
    pair(&v, 100, 1, 500);
    std::ofstream f(dir.path() + "/logs/pdu.smsc");
    for (const auto &l : v) f << l << "\n";
    f.close();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"zavlfa", "--logdir", dir.path() + "/logs"},
          {"zavlfa", "--logdir", dir.path() + "/logs", "-c", "smsc"}}) {
        const auto r = pdutool::run(zavlfa_main, dir.path() + "/nowhere", args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(grep(r, "trn 1 x_n 500 ").size(), 1u) << r.out;
    }
    // A connector without a log file there is said and fails the run; the
    // others are still analysed.
    const auto none = pdutool::run(zavlfa_main, dir.path(),
                                   {"zavlfa", "--logdir", dir.path() + "/logs", "-c", "nosuch", "-c", "smsc"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "zavlfa: connector `nosuch' has no log file (" + dir.path() + "/logs/pdu.nosuch)\n");
    EXPECT_EQ(grep(none, "trn 1 x_n 500 ").size(), 1u) << none.out;
}

TEST(LfaFiles, ConnectorFilesAreTheBaseAndItsNumberedFilesOlderFirst) {
    zavtest::TmpDir dir;
    mkdir((dir.path() + "/log").c_str(), 0755);
    std::vector<std::string> older, newer;
    pair(&older, 100, 1, 500);
    pair(&newer, 200, 2, 700);
    auto put = [&](const std::string &name, const std::vector<std::string> &lines, int age) {
        const std::string path = dir.path() + "/log/" + name;
        std::ofstream f(path);
        for (const auto &l : lines) f << l << "\n";
        f.close();
        struct timespec t[2] = {{1700000000 + age, 0}, {1700000000 + age, 0}};
        utimensat(AT_FDCWD, path.c_str(), t, 0);
    };
    put("pdu.smsc", newer, 10);
    put("pdu.smsc.1", older, 0);
    put("pdu.smsc.3", older, 0);  // after the gap at 2: never read
    const auto r = pdutool::run(zavlfa_main, dir.path(), {"zavlfa", "-c", "smsc"});
    // One set, read oldest first: file 1, then the base.
    EXPECT_EQ(grep(r, "process_file: "), std::vector<std::string>{"process_file: " + dir.path() + "/log/pdu.smsc"});
    const auto pairs = grep(r, "x_n");
    ASSERT_EQ(pairs.size(), 2u) << r.out;
    EXPECT_NE(pairs[0].find("trn 1 x_n 500 "), std::string::npos);
    EXPECT_NE(pairs[1].find("trn 2 x_n 700 "), std::string::npos);
    // Without -c or files: every connector's set in the directory.
    put("pdu.other", newer, 5);
    const auto scan = pdutool::run(zavlfa_main, dir.path(), {"zavlfa"});
    EXPECT_EQ(grep(scan, "process_file: ").size(), 2u) << scan.out;
    EXPECT_EQ(grep(scan, "zav_close_sessions: closing sessions on 1 connectors").size(), 1u) << scan.out;
}

}  // namespace
