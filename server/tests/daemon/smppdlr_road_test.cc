// One message's whole road through the running gateway, with real sockets
// and real processes: an SMPP client binds to an incoming SMPP connector of
// zavd and submits; zavd routes the message (global routing file) to an
// outgoing SMPP connector bound to a message centre; the centre records the
// submit_sm it got, answers with a message id and sends a delivery receipt;
// the receipt goes back to the client as a deliver_sm receipt that carries
// the id the client was given, in the incoming connector's receipt layout.
//
// The client and the message centre are Perl scripts on Net::SMPP, an SMPP
// implementation independent of ours (tests/data/smpp_client.pl and
// tests/data/smpp_mc.pl); they write what they saw to record files, one
// line per event of tab-separated key=value pairs.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <gtest/gtest.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hexstr.h"
#include "support/perlpeer.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using zavtest::PerlPeer;
using Record = zavtest::PeerRecord;

std::vector<Record> read_records(const std::string &path) { return zavtest::read_peer_records(path); }

std::vector<Record> of_kind(const std::vector<Record> &all, const std::string &kind) {
    return zavtest::peer_records_of_kind(all, kind);
}

std::string field(const Record &r, const std::string &key) { return zavtest::peer_field(r, key); }

// Whole-subject match of a PCRE2 pattern; group 1 to *group when there is one.
bool match(const char *pattern, const std::string &subject, std::string *group = nullptr) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &off,
                                   nullptr);
    if (re == nullptr) return false;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    if (rc > 1 && group != nullptr) {
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        *group = subject.substr(ov[2], ov[3] - ov[2]);
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return rc > 0;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return s;
}

// A message centre: smpp_mc.pl listening on a port of its own.
struct Centre {
    Centre(const zavtest::TmpDir &dir, const std::string &name, std::vector<std::string> args, int port = 0)
        : record(dir.file(name + ".rec")), ready(dir.file(name + ".ready")) {
        args.insert(args.end(), {"--ready", ready, "--record", record});
        if (port > 0) args.insert(args.end(), {"--port", std::to_string(port)});
        proc = std::make_unique<PerlPeer>("smpp_mc.pl", args, dir.file(name + ".out"));
    }
    // Starts it and reads its port; 0 when it did not come up.
    int start() {
        if (!proc->start()) return 0;
        for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            const std::string p = zavtest::TmpDir::read(ready);
            if (!p.empty()) return port = std::stoi(p);
        }
        return 0;
    }
    std::vector<Record> records() const { return read_records(record); }
    std::string record;
    std::string ready;
    int port = 0;
    std::unique_ptr<PerlPeer> proc;
};

// One submit_sm of the client, written as a line of its input file.
struct Submit {
    std::string dest;
    int dcs = 0;
    int esm_class = 0;
    std::string sm;       // short_message bytes
    std::string payload;  // message_payload bytes
};

std::string submits_file(const std::vector<Submit> &subs) {
    std::string out;
    for (const Submit &s : subs) {
        out += "dest=" + s.dest + "\tdata_coding=" + std::to_string(s.dcs) +
               "\tesm_class=" + std::to_string(s.esm_class) + "\tregistered_delivery=1";
        if (!s.sm.empty()) out += "\tsm=" + zavtest::hexstr(s.sm);
        if (!s.payload.empty()) out += "\tpayload=" + zavtest::hexstr(s.payload);
        out += "\n";
    }
    return out;
}

std::string section(const std::string &name, const std::string &keys) {
    return "CONNECTOR " + name + " <\n" + keys + ">\n";
}

// The test's clients send no enquire_link while they wait for receipts: a
// loaded machine must not make their sessions idle out.
std::string incoming(int port, const std::string &extra) {
    return "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=10\nLONGMESSAGE=8\nIDLETIMEOUT=300\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERS=users\n" + extra;
}

std::string outgoing(int port, const std::string &extra) {
    return "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nLONGMESSAGE=8\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nUSERNAME=zav\nPASSWORD=centre\n" + extra;
}

// The receipt layouts of DLR_TEXT_FORMAT 0 to 7, the id in group 1.
const char *const kLayouts[8] = {
    R"(^id:(\S+) sub:001 dlvrd:001 submit date:\d{10} done date:\d{10} stat:DELIVRD err:000 text:.*$)",
    R"(^id:(\S+) submit date:\d{10} done date:\d{10} stat:DELIVRD err:000$)",
    R"(^id:(\S+) submit date:\d{10} done date:\d{10} stat:DELIVRD err:000 text:.*$)",
    R"(^id:(\S+) submit date:\d{10} done date:\d{10} stat:DELIVRD$)",
    R"(^id:(\S+) submit date:\d{10} done date:\d{10} stat:DELIVRD text:.*$)",
    R"(^id:(\S+) sub:001 dlvrd:001 done date:\d{10} stat:DELIVRD err:000$)",
    R"(^id:(\S+) sub:001 dlvrd:001 done date:\d{10} stat:DELIVRD err:000 text:.*$)",
    R"(^id:(\S+) submit date:20\d{12} done date:20\d{12} stat:DELIVRD err:000$)",
};

const char kSource[] = "4670100";
const std::string kUser = "client";
const std::string kPassword = "secret";

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// "\x04\x1F" ... : n UCS-2 characters.
std::string ucs2(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += '\x04';
        out += static_cast<char>(0x10 + i % 0x30);
    }
    return out;
}

class SmppRoad : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_.file("base");
        mkdir(base_.c_str(), 0700);
        zavd_ = std::make_unique<zavtest::ZavdProcess>(base_);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::printf("---- zavd output\n%s\n---- general log (tail)\n%s\n", zavd_->output().c_str(),
                        tail(zavd_->log(), 6000).c_str());
        }
    }
    static std::string tail(const std::string &s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

    // Runs the client on an incoming port with these submits; waits for
    // the given number of receipts.  Returns the client's record file.
    // Receipts go to the user's queue, which any session of the user may
    // take: clients running side by side log in as users of their own.
    std::unique_ptr<PerlPeer> client(const std::string &name, int port, const std::vector<Submit> &subs,
                                     int receipts, std::vector<std::string> extra = {},
                                     const std::string &user = kUser) {
        const std::string in = dir_.write(name + ".submits", submits_file(subs));
        std::vector<std::string> args{"--port",   std::to_string(port), "--user",   user,
                                      "--password", kPassword,          "--submits", in,
                                      "--record", dir_.file(name + ".rec"), "--receipts", std::to_string(receipts),
                                      "--timeout", "90"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<PerlPeer>("smpp_client.pl", args, dir_.file(name + ".out"));
        EXPECT_TRUE(p->start());
        return p;
    }
    std::vector<Record> client_records(const std::string &name) const {
        return read_records(dir_.file(name + ".rec"));
    }

    zavtest::TmpDir dir_;
    std::string base_;
    std::unique_ptr<zavtest::ZavdProcess> zavd_;
};

// How the client hands the text over.
enum class How {
    kShort,        // one submit_sm, text in short_message
    kPayload,      // one submit_sm, text in message_payload
    kClientParts,  // the client's own two parts, each with its header
};

struct Row {
    const char *name;
    const char *in;  // incoming connector
    How how;
    int dcs_in;
    std::string text;
    int parts;     // submit_sm at the centre
    int dcs_out;   // their data_coding
    int receipts;  // receipts back to the client
};

TEST_F(SmppRoad, SubmitReachesTheCentreAndItsReceiptTheClient) {
    // Four centres: decimal ids with receipt TLVs; hex ids with text-only
    // receipts (the receipt text gives the id in decimal); hex ids with
    // TLVs that repeat the hex id (the gateway is told to ignore them);
    // decimal ids with text-only receipts.
    Centre dec(dir_, "mc_dec", {"--id", "dec", "--receipt", "tlv", "--first-id", "1000"});
    Centre hex(dir_, "mc_hex", {"--id", "hex", "--receipt", "text", "--first-id", "4000"});
    Centre hextlv(dir_, "mc_hextlv", {"--id", "hex", "--receipt", "tlv", "--first-id", "7000"});
    Centre text(dir_, "mc_text", {"--id", "dec", "--receipt", "text", "--first-id", "9000"});
    for (Centre *c : {&dec, &hex, &hextlv, &text}) ASSERT_GT(c->start(), 0) << c->proc->output();

    // Incoming connectors: one per receipt layout, then three more.
    std::map<std::string, int> ports;
    std::string cfg = "ROUTING=routing\nLOGLEVEL=DEBUG\n";
    std::string routing;
    auto add_in = [&](const std::string &name, const std::string &keys, const std::string &out) {
        ports[name] = zavtest::free_tcp_port();
        cfg += section(name, incoming(ports[name], keys));
        routing += name + " " + out + "\n";
    };
    for (int f = 0; f < 8; ++f) add_in("in_f" + std::to_string(f), "DLR_TEXT_FORMAT=" + std::to_string(f) + "\n", "out_dec");
    add_in("in_hexmc", "", "out_hex");
    add_in("in_hexmctlv", "", "out_hextlv");
    add_in("in_hexid", "HEXID=1\n", "out_text");
    cfg += section("out_dec", outgoing(dec.port, ""));
    cfg += section("out_hex", outgoing(hex.port, "HEXID=1\n"));
    cfg += section("out_hextlv", outgoing(hextlv.port, "HEXID=1\nDLR_IGNORE_RECEIPTED_MESSAGE_ID=1\n"));
    cfg += section("out_text", outgoing(text.port, ""));
    zavd_->write_config(cfg);
    zavd_->write_file("routing", routing);
    std::string users;
    for (int i = 0; i < 20; ++i) users += kUser + std::to_string(i) + " " + kPassword + "\n";
    zavd_->write_file("users", users);
    ASSERT_TRUE(zavd_->start()) << zavd_->output();

    const std::string gsm = "hello world";
    const std::string eight = std::string("\x00\x01\x7f\x80\xff", 5);
    const std::vector<Row> rows = {
        {"GSM", "in_f0", How::kShort, 0, gsm, 1, 1, 1},
        {"UCS-2", "in_f0", How::kShort, 8, ucs2(5), 1, 8, 1},
        {"8-bit", "in_f0", How::kShort, 4, eight, 1, 0xF5, 1},
        {"GSM, 2 parts", "in_f0", How::kPayload, 0, repeat("0123456789", 20), 2, 1, 1},
        {"GSM, 5 parts", "in_f0", How::kPayload, 0, repeat("abcdefghij", 62), 5, 1, 1},
        {"UCS-2, 2 parts", "in_f0", How::kPayload, 8, ucs2(100), 2, 8, 1},
        {"client's own 2 parts", "in_f0", How::kClientParts, 0, repeat("k", 153) + "tail", 2, 1, 2},
        {"layout 1", "in_f1", How::kShort, 0, gsm, 1, 1, 1},
        {"layout 2", "in_f2", How::kShort, 0, gsm, 1, 1, 1},
        {"layout 3", "in_f3", How::kShort, 0, gsm, 1, 1, 1},
        {"layout 4", "in_f4", How::kShort, 0, gsm, 1, 1, 1},
        {"layout 5", "in_f5", How::kShort, 0, gsm, 1, 1, 1},
        {"layout 6", "in_f6", How::kShort, 0, gsm, 1, 1, 1},
        {"layout 7", "in_f7", How::kShort, 0, gsm, 1, 1, 1},
        {"centre's hex ids, text receipts", "in_hexmc", How::kShort, 0, gsm, 1, 1, 1},
        {"centre's hex ids, receipt TLVs ignored", "in_hexmctlv", How::kShort, 0, gsm, 1, 1, 1},
        // Last, alone: by then the gateway's ids are above 9, so hex and
        // decimal differ.
        {"hex ids to the client", "in_hexid", How::kShort, 0, gsm, 1, 1, 1},
    };
    auto dest_of = [](size_t i) { return "467020" + std::to_string(100 + i); };
    auto submits_of = [&](size_t i) {
        const Row &r = rows[i];
        std::vector<Submit> subs;
        if (r.how == How::kShort) subs.push_back({dest_of(i), r.dcs_in, 0, r.text, ""});
        if (r.how == How::kPayload) subs.push_back({dest_of(i), r.dcs_in, 0, "", r.text});
        if (r.how == How::kClientParts) {
            const std::string h1("\x05\x00\x03\x2A\x02\x01", 6), h2("\x05\x00\x03\x2A\x02\x02", 6);
            subs.push_back({dest_of(i), r.dcs_in, 0x40, h1 + r.text.substr(0, 153), ""});
            subs.push_back({dest_of(i), r.dcs_in, 0x40, h2 + r.text.substr(153), ""});
        }
        return subs;
    };

    // All but the last row side by side, then the last.
    std::vector<std::unique_ptr<PerlPeer>> clients(rows.size());
    auto run = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            clients[i] = client("client" + std::to_string(i), ports[rows[i].in], submits_of(i), rows[i].receipts,
                                {}, kUser + std::to_string(i));
        for (size_t i = from; i < to; ++i) {
            SCOPED_TRACE(rows[i].name);
            EXPECT_EQ(clients[i]->wait(120s), 0) << clients[i]->output();
        }
    };
    run(0, rows.size() - 1);
    run(rows.size() - 1, rows.size());

    const std::map<std::string, const Centre *> centre_of = {
        {"in_hexmc", &hex}, {"in_hexmctlv", &hextlv}, {"in_hexid", &text}};
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string dest = dest_of(i);
        const std::vector<Record> crec = client_records("client" + std::to_string(i));

        // The client was answered for each submit_sm, with an id.
        std::vector<std::string> ids;
        for (const Record &r : of_kind(crec, "submit_resp")) {
            EXPECT_EQ(field(r, "status"), "0");
            ids.push_back(field(r, "id"));
            EXPECT_FALSE(ids.back().empty());
        }
        ASSERT_EQ(ids.size(), submits_of(i).size());

        // The centre got the message in the expected parts and fields.
        const Centre *c = centre_of.count(row.in) != 0 ? centre_of.at(row.in) : &dec;
        std::vector<Record> got;
        for (const Record &r : of_kind(c->records(), "submit"))
            if (field(r, "destination_addr") == dest) got.push_back(r);
        ASSERT_EQ(static_cast<int>(got.size()), row.parts);
        std::map<int, std::string> bodies;  // by part number
        int ref = -1;
        for (size_t p = 0; p < got.size(); ++p) {
            const Record &r = got[p];
            SCOPED_TRACE(p);
            EXPECT_EQ(field(r, "source_addr"), kSource);
            EXPECT_EQ(field(r, "source_addr_ton"), "1");
            EXPECT_EQ(field(r, "source_addr_npi"), "1");
            EXPECT_EQ(field(r, "dest_addr_ton"), "1");
            EXPECT_EQ(field(r, "dest_addr_npi"), "1");
            EXPECT_EQ(field(r, "data_coding"), std::to_string(row.dcs_out));
            const std::string sm = zavtest::unhex(field(r, "short_message").c_str());
            if (row.parts == 1) {
                EXPECT_EQ(field(r, "esm_class"), "0");
                EXPECT_EQ(field(r, "registered_delivery"), "1");
                bodies[1] = sm;
                continue;
            }
            // A concatenation header 05 00 03 ref total number.
            EXPECT_EQ(field(r, "esm_class"), "64");
            ASSERT_GE(sm.size(), 6u);
            EXPECT_EQ(sm.substr(0, 3), std::string("\x05\x00\x03", 3));
            EXPECT_EQ(static_cast<unsigned char>(sm[4]), row.parts);
            if (ref < 0) ref = static_cast<unsigned char>(sm[3]);
            EXPECT_EQ(static_cast<unsigned char>(sm[3]), ref);
            const int number = static_cast<unsigned char>(sm[5]);
            // A long message asks for its receipt once, with the first part;
            // parts the client sent as messages of their own ask each.
            const bool wants = row.how == How::kClientParts || number == 1;
            EXPECT_EQ(field(r, "registered_delivery"), wants ? "1" : "0");
            bodies[number] = sm.substr(6);
        }
        std::string joined;
        for (const auto &[n, b] : bodies) joined += b;
        EXPECT_EQ(zavtest::hexstr(joined), zavtest::hexstr(row.text));
        EXPECT_EQ(static_cast<int>(bodies.size()), row.parts);

        // The receipts reached the client with the ids it was given, in its
        // connector's layout, and with the id and state as TLVs.
        const int layout = row.in[3] == 'f' ? row.in[4] - '0' : 0;
        std::vector<std::string> receipted;
        for (const Record &r : of_kind(crec, "deliver")) {
            if ((std::stoi(field(r, "esm_class")) & 0x04) == 0) continue;
            EXPECT_EQ(field(r, "source_addr"), dest);
            EXPECT_EQ(field(r, "destination_addr"), kSource);
            const std::string t = field(r, "text");
            std::string id;
            ASSERT_TRUE(match(kLayouts[layout], t, &id)) << t;
            receipted.push_back(id);
            EXPECT_EQ(upper(field(r, "tlv_001e")), zavtest::hexstr(id + std::string(1, '\0'))) << t;
            EXPECT_EQ(field(r, "tlv_0427"), "02") << t;
        }
        std::sort(ids.begin(), ids.end());
        std::sort(receipted.begin(), receipted.end());
        EXPECT_EQ(receipted, ids);

        // The centre's receipts were answered.
        for (const Record &r : of_kind(c->records(), "deliver_resp")) EXPECT_EQ(field(r, "status"), "0");
    }

    // With HEXID on the incoming connector the client's id is the
    // gateway's id in upper-case hexadecimal: the connector log has it in
    // decimal (option 1).
    const std::vector<Record> hexrec = client_records("client" + std::to_string(rows.size() - 1));
    const std::vector<Record> answers = of_kind(hexrec, "submit_resp");
    ASSERT_EQ(answers.size(), 1u);
    const std::string hexid = field(answers[0], "id");
    const std::string inlog = zavd_->log("connector.in_hexid");
    std::string decimal;
    ASSERT_TRUE(match(R"(RECEIVE OK 001:(\d+) )", inlog, &decimal)) << inlog;
    char want[32];
    std::snprintf(want, sizeof want, "%llX", std::stoull(decimal));
    EXPECT_EQ(hexid, want);
    EXPECT_NE(hexid, decimal);
    EXPECT_EQ(zavd_->stop(), 0);
}

// The client's answer comes only once the message is stored: the gateway
// is killed (SIGKILL) right after the answer, before it could send the
// message on (its message centre is not up yet); started again, it sends
// the message to the centre.
TEST_F(SmppRoad, AnswerToTheClientComesOnlyAfterTheMessageIsStored) {
    const int mcport = zavtest::free_tcp_port();
    const int inport = zavtest::free_tcp_port();
    ASSERT_GT(mcport, 0);
    ASSERT_GT(inport, 0);
    zavd_->write_config("ROUTING=routing\n" + section("in", incoming(inport, "")) +
                        section("out", outgoing(mcport, "")));
    zavd_->write_file("routing", "in out\n");
    zavd_->write_file("users", kUser + " " + kPassword + "\n");
    ASSERT_TRUE(zavd_->start()) << zavd_->output();

    auto c = client("client", inport, {{"4670299", 0, 0, "kept", ""}}, 0, {"--hold"});
    std::string id;
    for (auto end = Clock::now() + 60s; id.empty() && Clock::now() < end; std::this_thread::sleep_for(5ms))
        for (const Record &r : of_kind(client_records("client"), "submit_resp"))
            if (field(r, "status") == "0") id = field(r, "id");
    ASSERT_FALSE(id.empty()) << c->output();
    zavd_->kill9();
    c->stop();

    Centre mc(dir_, "mc", {"--id", "dec"}, mcport);
    ASSERT_EQ(mc.start(), mcport) << mc.proc->output();
    ASSERT_TRUE(zavd_->start()) << zavd_->output();
    std::vector<Record> got;
    for (auto end = Clock::now() + 60s; got.empty() && Clock::now() < end; std::this_thread::sleep_for(50ms))
        got = of_kind(mc.records(), "submit");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(field(got[0], "destination_addr"), "4670299");
    EXPECT_EQ(zavtest::unhex(field(got[0], "short_message").c_str()), "kept");
    EXPECT_EQ(zavd_->stop(), 0);
}

}  // namespace
