// query_sm, cancel_sm and replace_sm through the running gateway, with real
// processes: SMPP clients written with Net::SMPP (tests/data/smpp_ops.pl,
// an implementation independent of ours) bound to zavd as two users; zavd
// routes to two zavsink message centres, one that sends receipts and one
// that does not.  Messages scheduled for later wait in zavd's queue
// (USEDELTIME), so they can be queried, replaced and cancelled before they
// are sent; a message already at the quiet centre is cancelled there, and
// zavd queries the centre for it.  zavd is killed (SIGKILL) in between and
// started again on the same spool: a cancelled message does not come back,
// a replaced one goes out with its new text, a pending receipt still
// reaches its client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hexstr.h"
#include "support/smppops.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Record = zavtest::SmppOpsRecord;
using Client = zavtest::SmppOps;

std::string field(const Record &r, const std::string &key) { return zavtest::smppops_field(r, key); }

// A later delivery time, relative, in SMPP's form.
std::string in_seconds(int s) {
    char buf[20];
    snprintf(buf, sizeof buf, "0000000000%02d000R", s);
    return buf;
}

std::string submit(const std::string &dest, const std::string &text, const std::string &schedule = "") {
    return "submit\tsource=4670100\tdest=" + dest + "\tsm=" + zavtest::hexstr(text) + "\tregistered_delivery=1" +
           (schedule.empty() ? "" : "\tschedule=" + schedule);
}

// The lines of a zavsink record file that start with the word.
std::vector<std::string> sink_lines(const std::string &file, const std::string &word) {
    std::vector<std::string> out;
    std::istringstream in(zavtest::TmpDir::read(file));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(word + " ", 0) == 0) out.push_back(line.substr(word.size() + 1));
    return out;
}

// The messages a sink took: its id, the destination and the text.
struct Taken {
    std::string id, dest, text;
};
std::vector<Taken> taken(const std::string &file) {
    std::vector<Taken> out;
    std::istringstream in(zavtest::TmpDir::read(file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, source, dest, dcs, esm, hex;
        if (!(f >> id >> source >> dest >> dcs >> esm)) continue;
        if (id == "query" || id == "cancel" || id == "replace" || id == "report" || id == "ack") continue;
        f >> hex;
        out.push_back({id, dest, zavtest::unhex(hex.c_str())});
    }
    return out;
}

bool eventually(const std::function<bool()> &cond, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return cond();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string error_lines(const std::string &log) {
    std::istringstream lines(log);
    std::string line, out;
    while (std::getline(lines, line))
        if ((line.find("| ERROR ") != std::string::npos || line.find("| CRITICAL ") != std::string::npos) &&
            line.find("zavd will") == std::string::npos && line.find("zavd started") == std::string::npos)
            out += line + "\n";
    return out;
}

TEST(SmppQueryRoad, QueryCancelAndReplaceBothWaysAcrossARestart) {
    zavtest::TmpDir dir;
    const std::string base = dir.file("base");
    mkdir(base.c_str(), 0700);
    const std::string loud_rec = dir.file("loud.rec"), quiet_rec = dir.file("quiet.rec");
    const int loud_port = zavtest::free_tcp_port(), quiet_port = zavtest::free_tcp_port();
    zavtest::SinkProcess loud(loud_port, {"--dlr", "--record", loud_rec});
    zavtest::SinkProcess quiet(quiet_port, {"--record", quiet_rec});
    ASSERT_TRUE(loud.start());
    ASSERT_TRUE(quiet.start());
    zavtest::ZavdProcess zavd(base);
    const int in_port = zavtest::free_tcp_port();
    auto out = [](const std::string &name, int port) {
        return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nUSEDELTIME=1\n>\n";
    };
    // The id each client is given is kept with its message, so that the
    // client can replace the message by it.
    zavd.write_config("ROUTING=routing\nLOGLEVEL=DEBUG\n"
                      "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\nIDLETIMEOUT=300\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(in_port) + "\nUSERS=users\nSAVE_SMSCIDS_IN=1\n>\n" +
                      out("loud", loud_port) + out("quiet", quiet_port));
    zavd.write_file("routing", ">4680 quiet\nsmppin loud\n");
    zavd.write_file("users", "alice secret1\nbob secret2\n");
    ASSERT_TRUE(zavd.start()) << zavd.output();

    std::string a_id, b_id, c_id, d_sink_id;
    std::vector<Record> delivered;  // both sessions' deliver_sm
    {
        Client alice(in_port, "alice", "secret1", dir.file("alice.err"));
        Client bob(in_port, "bob", "secret2", dir.file("bob.err"));
        ASSERT_EQ(field(alice.next("bind"), "status"), "0");
        ASSERT_EQ(field(bob.next("bind"), "status"), "0");
        // A and B wait in the queue until later; C goes to the centre that
        // sends receipts, D to the one that does not.
        Record r = alice.call(submit("4670200001", "first text", in_seconds(25)), "submit_resp");
        ASSERT_EQ(field(r, "status"), "0");
        a_id = field(r, "id");
        r = alice.call(submit("4670200002", "never sent", in_seconds(24)), "submit_resp");
        ASSERT_EQ(field(r, "status"), "0");
        b_id = field(r, "id");
        r = alice.call(submit("4670200003", "delivered"), "submit_resp");
        c_id = field(r, "id");
        r = alice.call(submit("4680200004", "at the centre"), "submit_resp");
        const std::string d_id = field(r, "id");
        ASSERT_EQ(field(alice.call("receipts\tn=1", "receipts"), "count"), "1") << "C's receipt";
        ASSERT_TRUE(eventually([&] { return taken(quiet_rec).size() == 1; }, 30s));
        d_sink_id = taken(quiet_rec)[0].id;

        struct Query {
            Client *who;
            std::string id;
            std::string status, state;
        } queries[] = {
            {&alice, a_id, "0", "1"},      // queued: ENROUTE
            {&alice, c_id, "0", "2"},      // DELIVERED, by its receipt
            {&alice, "999999", "0", "7"},  // never given: UNKNOWN
            {&alice, "abc", "12", ""},     // not a number: 0x0C
            {&bob, a_id, "0", "7"},        // alice's: as unknown
        };
        for (const Query &q : queries) {
            r = q.who->call("query\tid=" + q.id + "\tsource=4670100", "query_resp");
            EXPECT_EQ(field(r, "status"), q.status) << q.id;
            if (q.status == "0") {
                EXPECT_EQ(field(r, "state"), q.state) << q.id;
                EXPECT_EQ(field(r, "id"), q.id);
            }
        }
        // Bob can neither cancel nor replace alice's message.
        EXPECT_EQ(field(bob.call("cancel\tid=" + a_id + "\tsource=4670100", "cancel_resp"), "status"), "17");
        EXPECT_EQ(field(bob.call("replace\tid=" + a_id + "\tsource=4670100\tsm=" + zavtest::hexstr("bob's text") +
                                     "\tregistered_delivery=1",
                                 "replace_resp"),
                        "status"),
                  "12");
        // Alice replaces A's text and cancels B (queued here) and D (at the
        // quiet centre: the cancel goes on there); C is delivered already.
        EXPECT_EQ(field(alice.call("replace\tid=" + a_id + "\tsource=4670100\tsm=" + zavtest::hexstr("second text") +
                                       "\tregistered_delivery=1",
                                   "replace_resp"),
                        "status"),
                  "0");
        EXPECT_EQ(field(alice.call("cancel\tid=" + b_id + "\tsource=4670100", "cancel_resp"), "status"), "0");
        r = alice.call("query\tid=" + b_id + "\tsource=4670100", "query_resp");
        EXPECT_EQ(field(r, "state"), "4") << "DELETED";
        EXPECT_EQ(field(alice.call("cancel\tid=" + d_id + "\tsource=4670100", "cancel_resp"), "status"), "0");
        EXPECT_EQ(field(alice.call("cancel\tid=" + c_id + "\tsource=4670100", "cancel_resp"), "status"), "17");
        EXPECT_TRUE(eventually([&] { return sink_lines(quiet_rec, "cancel").size() == 1; }, 30s));
        EXPECT_EQ(sink_lines(quiet_rec, "cancel"), std::vector<std::string>{d_sink_id});
        // B's report (DELETED) follows C's.
        EXPECT_EQ(field(alice.call("receipts\tn=2", "receipts"), "count"), "2");
        delivered = alice.delivered;
    }

    // A crash while A waits (with its new text), then a start with a query
    // for D waiting in the queue file.
    ASSERT_EQ(taken(loud_rec).size(), 1u) << "A was sent before the crash: the machine is too slow for this test";
    zavd.kill9();
    zavd.write_file("queues.dat", "1 990001\n59 smppin\n22 alice\n25 13\n163 " + d_sink_id +
                                      "\n2 4670100\n8 4680200004\n\n");
    ASSERT_TRUE(zavd.start()) << zavd.output();
    Client alice(in_port, "alice", "secret1", dir.file("alice2.err"));
    ASSERT_EQ(field(alice.next("bind"), "status"), "0");
    EXPECT_TRUE(eventually([&] { return sink_lines(quiet_rec, "query").size() == 1; }, 30s));
    EXPECT_EQ(sink_lines(quiet_rec, "query"), std::vector<std::string>{d_sink_id});
    // A goes out with its new text once its time has come; B never.
    // A's receipt is still owed after the crash.  A report whose answer
    // came just before the kill may come again before it: a crash allows
    // a report to come twice, never to be lost.
    auto has_receipt_of = [&](const std::string &id) {
        for (const Record &d : alice.delivered)
            if (zavtest::unhex(field(d, "text").c_str()).find("id:" + id + " ") != std::string::npos) return true;
        return false;
    };
    for (int n = 1; n <= 4 && !has_receipt_of(a_id); n++)
        EXPECT_EQ(field(alice.call("receipts\tn=" + std::to_string(n), "receipts"), "count"), std::to_string(n));
    EXPECT_TRUE(has_receipt_of(a_id));
    delivered.insert(delivered.end(), alice.delivered.begin(), alice.delivered.end());
    std::vector<Taken> loud_taken = taken(loud_rec);
    std::map<std::string, std::string> texts;
    for (const Taken &t : loud_taken) texts[t.dest] = t.text;
    EXPECT_EQ(texts["4670200001"], "second text");
    EXPECT_EQ(texts.count("4670200002"), 0u) << "the cancelled message was resurrected";
    EXPECT_EQ(texts["4670200003"], "delivered");
    EXPECT_EQ(loud_taken.size(), 2u);
    std::map<std::string, std::string> stat;  // id -> stat word of its receipt
    for (const Record &d : delivered) {
        const std::string text = zavtest::unhex(field(d, "text").c_str());
        const size_t id = text.find("id:"), st = text.find("stat:");
        if (id == std::string::npos || st == std::string::npos) continue;
        stat[text.substr(id + 3, text.find(' ', id) - id - 3)] = text.substr(st + 5, 7);
    }
    EXPECT_EQ(stat[a_id], "DELIVRD");
    EXPECT_EQ(stat[b_id], "DELETED");
    EXPECT_EQ(stat[c_id], "DELIVRD");
    EXPECT_EQ(stat.size(), 3u);
    EXPECT_EQ(taken(quiet_rec).size(), 1u);
    alice.call("quit", "none");
    EXPECT_EQ(zavd.stop(), 0);
    EXPECT_EQ(error_lines(zavd.log()), "");
    if (HasFailure()) {
        const std::string log = zavd.log();
        printf("---- zavd output\n%s\n---- general log (tail)\n%s\n", zavd.output().c_str(),
               log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
}

}  // namespace
