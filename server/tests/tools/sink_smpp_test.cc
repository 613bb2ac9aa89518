// zavsink's SMPP side: the codec on exact-size buffers, and the dialogue
// driven by a small SMPP client over loopback.
#include "tools/sink_smpp.h"

#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/logdir.h"
#include "support/tmpdir.h"
#include "tools/sink_client.h"

namespace {

using sinktest::Client;
using sinktest::Pdu;
using sinktest::Server;
using sinktest::smpp_pdu;
using sinktest::submit_body;

constexpr uint32_t kEnquireLink = 0x15;
constexpr uint32_t kGenericNack = 0x80000000;

// ---- Codec ---------------------------------------------------------------------------

std::string header(uint32_t len, uint32_t id = 4, uint32_t seq = 7) {
    std::string s;
    sinktest::put32(&s, len);
    sinktest::put32(&s, id);
    sinktest::put32(&s, 0);
    sinktest::put32(&s, seq);
    return s;
}

TEST(SinkSmppCodec, HeaderLengthsOutsideTheLimitsAreRefused) {
    const std::pair<uint32_t, int> cases[] = {
        {0, -1}, {8, -1}, {15, -1}, {16, 0}, {17, 0}, {SINK_SMPP_MAXLEN, 0},
        {SINK_SMPP_MAXLEN + 1, -1}, {0xFFFFFFF0u, -1}, {0x65786974u /* "exit" */, -1},
    };
    for (const auto &c : cases) {
        std::string h = header(c.first);
        sink_smpp_header_t out;
        ASSERT_EQ(c.second, sink_smpp_parse_header((const unsigned char *)h.data(), &out)) << c.first;
        if (c.second == 0) {
            EXPECT_EQ(c.first - 16, out.datalen);
            EXPECT_EQ(4u, out.command_id);
            EXPECT_EQ(7u, out.trn);
        }
    }
}

std::string data_sm_body(const std::string &service, const std::string &src, const std::string &dst,
                         int registered) {
    std::string b = service + '\0' + std::string("\x01\x01", 2) + src + '\0' +
                    std::string("\x01\x01", 2) + dst + '\0';
    b += '\x00';             // esm_class
    b += (char)registered;
    b += '\x00';             // data_coding
    return b;
}

TEST(SinkSmppCodec, ReadsTheFieldsOfEachMessageCommand) {
    const struct {
        uint32_t id;
        std::string body;
        int rc;
        const char *service, *src, *dst;
        int registered;
    } cases[] = {
        {SINK_SMPP_SUBMIT_SM, submit_body("hlr", "4711", "4930123", 1), 0, "hlr", "4711", "4930123", 1},
        {SINK_SMPP_DELIVER_SM, submit_body("", "1", "2", 0), 0, "", "1", "2", 0},
        {SINK_SMPP_DATA_SM, data_sm_body("WAP", "a", "b", 17), 0, "WAP", "a", "b", 17},
        {SINK_SMPP_SUBMIT_SM, "", -1, "", "", "", 0},
        {SINK_SMPP_SUBMIT_SM, std::string("CMT"), -1, "", "", "", 0}, // no NUL inside the body
        {kEnquireLink, submit_body("", "1", "2", 1), -1, "", "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // An exact-size heap copy, so a read past the end is seen.
        std::vector<unsigned char> b(c.body.begin(), c.body.end());
        sink_smpp_message_t m;
        ASSERT_EQ(c.rc, sink_smpp_parse_message(c.id, b.data(), (int)b.size(), &m));
        if (c.rc != 0) continue;
        EXPECT_EQ(c.service, m.service_type);
        EXPECT_EQ(c.src, m.source);
        EXPECT_EQ(c.dst, m.destination);
        EXPECT_EQ(c.registered, m.registered_delivery);
    }
}

TEST(SinkSmppCodec, EveryCutOfAMessageBodyIsRefusedWithoutReadingPastIt) {
    const std::pair<uint32_t, std::string> whole[] = {
        {SINK_SMPP_SUBMIT_SM, submit_body("CMT", "4711", "4930123", 1)},
        {SINK_SMPP_DATA_SM, data_sm_body("CMT", "4711", "4930123", 1)},
    };
    for (const auto &w : whole) {
        // submit_sm: up to registered_delivery; data_sm: up to it too.
        size_t needed = w.first == SINK_SMPP_DATA_SM ? w.second.size() - 1 : w.second.size() - 9;
        for (size_t n = 0; n < needed; n++) {
            std::vector<unsigned char> b(w.second.begin(), w.second.begin() + (long)n);
            sink_smpp_message_t m;
            EXPECT_EQ(-1, sink_smpp_parse_message(w.first, b.data(), (int)b.size(), &m)) << n;
        }
        std::vector<unsigned char> b(w.second.begin(), w.second.begin() + (long)needed);
        sink_smpp_message_t m;
        EXPECT_EQ(0, sink_smpp_parse_message(w.first, b.data(), (int)b.size(), &m));
        EXPECT_EQ(1, m.registered_delivery);
    }
}

// query_sm and replace_sm carry the id first, cancel_sm after its service
// type; a body cut before the id's end is refused without reading past it.
TEST(SinkSmppCodec, RequestIdOfQueryCancelAndReplace) {
    const struct {
        uint32_t id;
        std::string body;
        int rc;
        const char *message_id;
    } cases[] = {
        {SINK_SMPP_QUERY_SM, std::string("1ABC\0\x01\x01" "4711\0", 11), 0, "1ABC"},
        {SINK_SMPP_REPLACE_SM, std::string("77\0\x01\x01" "4711\0\0\0\x01\0\x02hi", 16), 0, "77"},
        {SINK_SMPP_CANCEL_SM, std::string("CMT\0" "99\0\x01\x01" "4711\0", 13), 0, "99"},
        {SINK_SMPP_CANCEL_SM, std::string("\0\0", 2), 0, ""},
        {SINK_SMPP_QUERY_SM, std::string("1ABC", 4), -1, ""},       // no NUL inside the body
        {SINK_SMPP_CANCEL_SM, std::string("CMT\0" "99", 6), -1, ""},  // cut inside the id
        {SINK_SMPP_CANCEL_SM, std::string("CMT\0", 4), -1, ""},
        {SINK_SMPP_QUERY_SM, "", -1, ""},
        {SINK_SMPP_SUBMIT_SM, std::string("1\0", 2), -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<unsigned char> b(c.body.begin(), c.body.end());
        std::string id = "unchanged";
        ASSERT_EQ(c.rc, sink_smpp_parse_request_id(c.id, b.data(), (int)b.size(), &id));
        EXPECT_EQ(c.rc == 0 ? std::string(c.message_id) : "unchanged", id);
    }
    const std::string resp = sink_smpp_query_resp("1ABC", 2);
    EXPECT_EQ(std::string("1ABC\0\0\x02\0", 8), resp);
}

// The --record line: text from short_message or, when present, from the
// message_payload TLV; a body cut anywhere after registered_delivery still
// parses, with the text left out rather than read past the end; control
// bytes of the addresses are escaped, and an empty address is "-".
TEST(SinkSmppCodec, RecordLineCarriesTheTextOfEveryForm) {
    std::string udh_submit = submit_body("", "4711", "4930123", 1);
    udh_submit[udh_submit.size() - 15] = 0x40;  // esm_class
    std::string ucs2 = submit_body("", "1", "2", 1);
    ucs2.resize(ucs2.size() - 5 - 3);
    ucs2 += std::string("\x08\x00\x04\x00h\x00i", 7);  // data_coding 8, two characters
    std::string payload = data_sm_body("", "a", "b", 1);
    payload += std::string("\x04\x24\x00\x03xyz", 7);
    const struct {
        uint32_t id;
        std::string body;
        std::string line;
    } cases[] = {
        {SINK_SMPP_SUBMIT_SM, submit_body("", "4711", "4930123", 1), "ID 4711 4930123 0 0 68656C6C6F\n"},
        {SINK_SMPP_SUBMIT_SM, udh_submit, "ID 4711 4930123 0 64 68656C6C6F\n"},
        {SINK_SMPP_SUBMIT_SM, ucs2, "ID 1 2 8 0 00680069\n"},
        {SINK_SMPP_DATA_SM, payload, "ID A B 0 0 78797A\n"},
        // A line feed in an address cannot start a record of its own.
        {SINK_SMPP_SUBMIT_SM, submit_body("", "47\n11", "49\r\n2", 1), "ID 47\\X0A11 49\\X0D\\X0A2 0 0 68656C6C6F\n"},
        // An empty address is "-": the fields stay one blank apart.
        {SINK_SMPP_SUBMIT_SM, submit_body("", "", "4930123", 1), "ID - 4930123 0 0 68656C6C6F\n"},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> b(c.body.begin(), c.body.end());
        sink_smpp_message_t m;
        ASSERT_EQ(0, sink_smpp_parse_message(c.id, b.data(), (int)b.size(), &m)) << c.line;
        std::string line = sink_smpp_record_line("ID", m);
        for (auto &ch : line) ch = (char)toupper((unsigned char)ch);
        EXPECT_EQ(c.line, line);
        for (size_t n = 0; n < c.body.size(); n++) {
            std::vector<unsigned char> cut(c.body.begin(), c.body.begin() + (long)n);
            sink_smpp_message_t mc;
            if (sink_smpp_parse_message(c.id, cut.data(), (int)cut.size(), &mc) == 0) {
                EXPECT_TRUE(mc.text.empty() || m.text.find(mc.text) == 0) << n;
            }
        }
    }
}

TEST(SinkSmppCodec, ReportsAndRepliesSwapTheAddresses) {
    sink_smpp_message_t m{"hlr", "4711", "4930123", 1, 0, 0, ""};
    struct tm tm {};
    tm.tm_year = 125;
    tm.tm_mon = 11;
    tm.tm_mday = 24;
    tm.tm_hour = 18;
    tm.tm_min = 5;
    const std::string receipt = sink_smpp_receipt("1ABC", &tm);
    EXPECT_EQ("id:1ABC sub:001 dlvrd:001 submit date:2512241805 done date:2512241805 stat:DELIVRD "
              "err:000 text:",
              receipt);

    const std::string report = sink_smpp_report(m, 9, receipt, 5, 0, 123);
    EXPECT_EQ(header((uint32_t)report.size(), SINK_SMPP_DATA_SM, 9), report.substr(0, 16));
    sinktest::DataSm d = sinktest::parse_data_sm(report.substr(16));
    EXPECT_EQ("hlr", d.service);
    EXPECT_EQ("4930123", d.src);
    EXPECT_EQ("4711", d.dst);
    EXPECT_EQ(0x1C, d.esm_class);
    EXPECT_EQ(receipt, d.tlv(SINK_SMPP_TAG_MESSAGE_PAYLOAD));
    EXPECT_EQ("10501", d.tlv(SINK_SMPP_TAG_HLR_NETWORK));
    EXPECT_EQ("00123", d.tlv(SINK_SMPP_TAG_HLR_SUBSCRIBER));

    m.service_type = "CMT";
    d = sinktest::parse_data_sm(sink_smpp_report(m, 1, receipt, 5, 0, 123).substr(16));
    EXPECT_EQ(1u, d.tlvs.size()) << "network parameters only for the service type hlr";

    const std::string sat = sink_smpp_satreply(m, 10);
    EXPECT_EQ(header((uint32_t)sat.size(), SINK_SMPP_DATA_SM, 10), sat.substr(0, 16));
    d = sinktest::parse_data_sm(sat.substr(16));
    EXPECT_EQ("", d.service);
    EXPECT_EQ("4930123", d.src);
    EXPECT_EQ("4711", d.dst);
    EXPECT_EQ(0, d.esm_class);
    EXPECT_EQ("SAT reply", d.tlv(SINK_SMPP_TAG_MESSAGE_PAYLOAD));
}

// ---- Dialogue ------------------------------------------------------------------------

// '#' a digit, '@' an upper-case hex digit.
bool like(const std::string &s, const std::string &pattern) { return zavtest::LogDir::like(s, pattern); }
const std::string kMessageId = "1" + std::string(32, '@');

// Binds as a transmitter and checks the response.
void bind(Client *c) {
    ASSERT_TRUE(c->send(smpp_pdu(SINK_SMPP_BIND_TRANSMITTER, 1, std::string("sys\0pw\0\0\x34\0\0\0", 11))));
    Pdu p;
    ASSERT_TRUE(sinktest::read_pdu(c, &p));
    EXPECT_EQ(0x80000002u, p.id);
    EXPECT_EQ(0u, p.status);
    EXPECT_EQ(1u, p.seq);
    EXPECT_EQ("", p.body);
}

// The message id of a submit_sm_resp.
std::string expect_submit_resp(Client *c, uint32_t seq) {
    Pdu p;
    EXPECT_TRUE(sinktest::read_pdu(c, &p));
    EXPECT_EQ(SINK_SMPP_SUBMIT_SM | SINK_SMPP_RESPONSE, p.id);
    EXPECT_EQ(seq, p.seq);
    EXPECT_FALSE(p.body.empty());
    if (p.body.empty()) return "";
    EXPECT_EQ('\0', p.body.back());
    std::string id = p.body.substr(0, p.body.size() - 1);
    EXPECT_TRUE(like(id, kMessageId)) << id;
    return id;
}

TEST(SinkSmppConcurrency, AnswersABoundSessionAndEndsItOnUnbind) {
    Server server({"--protocol", "smpp"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    // Before the bind, a message gets a bare response.
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 5, submit_body("", "1", "2", 1))));
    Pdu p;
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(0x80000004u, p.id);
    EXPECT_EQ(5u, p.seq);
    EXPECT_EQ("", p.body);
    bind(&c);
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 2, submit_body("", "1", "2", 1))));
    const std::string first = expect_submit_resp(&c, 2);
    // deliver_sm and data_sm count as messages too; each gets its own id.
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_DELIVER_SM, 3, submit_body("", "1", "2", 0))));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(0x80000005u, p.id);
    EXPECT_TRUE(like(p.body.substr(0, p.body.size() - 1), kMessageId));
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_DATA_SM, 4, data_sm_body("", "1", "2", 0))));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(0x80000103u, p.id);
    EXPECT_EQ(4u, p.seq);
    ASSERT_FALSE(p.body.empty());
    EXPECT_TRUE(like(p.body.substr(0, p.body.size() - 1), kMessageId));
    EXPECT_NE(first + '\0', p.body);
    // Responses from the peer get no answer; other requests a bare one.
    ASSERT_TRUE(c.send(smpp_pdu(0x80000005, 77) + smpp_pdu(kGenericNack, 78) + smpp_pdu(kEnquireLink, 6)));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(0x80000015u, p.id);
    EXPECT_EQ(6u, p.seq);
    EXPECT_EQ("", p.body);
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_UNBIND, 7)));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(0x80000006u, p.id);
    EXPECT_EQ(7u, p.seq);
    EXPECT_TRUE(c.closed_within(5000));
}

// A query is answered DELIVERED with its id, a cancel and a replace are
// accepted, each recorded; nothing of it before the bind, and a request
// whose id cannot be read gets 0x0C.
TEST(SinkSmppConcurrency, QueryCancelAndReplaceAreAnsweredAndRecorded) {
    zavtest::TmpDir dir;
    const std::string record = dir.file("record");
    Server server({"--protocol", "smpp", "--record", record.c_str()});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    const std::string query = smpp_pdu(SINK_SMPP_QUERY_SM, 2, std::string("1ABC\0\x01\x01" "4711\0", 11));
    ASSERT_TRUE(c.send(query));
    Pdu p;
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(SINK_SMPP_QUERY_SM | SINK_SMPP_RESPONSE, p.id);
    EXPECT_EQ("", p.body) << "not bound yet";
    bind(&c);
    ASSERT_TRUE(c.send(query));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(SINK_SMPP_QUERY_SM | SINK_SMPP_RESPONSE, p.id);
    EXPECT_EQ(0u, p.status);
    EXPECT_EQ(2u, p.seq);
    EXPECT_EQ(std::string("1ABC\0\0\x02\0", 8), p.body);
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_CANCEL_SM, 3, std::string("\0" "99\0\x01\x01" "4711\0\x01\x01" "46\0", 16))));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(SINK_SMPP_CANCEL_SM | SINK_SMPP_RESPONSE, p.id);
    EXPECT_EQ(0u, p.status);
    EXPECT_EQ("", p.body);
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_REPLACE_SM, 4, std::string("77\0\x01\x01" "4711\0\0\0\x01\0\x02hi", 16))));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(SINK_SMPP_REPLACE_SM | SINK_SMPP_RESPONSE, p.id);
    EXPECT_EQ(0u, p.status);
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_QUERY_SM, 5, std::string("1ABC", 4))));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(0x0Cu, p.status);
    EXPECT_EQ("", p.body);
    EXPECT_EQ("query 1ABC\ncancel 99\nreplace 77\n", zavtest::TmpDir::read(record));
}

// --querystate sets the state every query is answered with.
TEST(SinkSmppConcurrency, QueryStateIsTheOneAskedFor) {
    Server server({"--protocol", "smpp", "--querystate", "1"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    bind(&c);
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_QUERY_SM, 2, std::string("1ABC\0\x01\x01" "4711\0", 11))));
    Pdu p;
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(0u, p.status);
    EXPECT_EQ(std::string("1ABC\0\0\x01\0", 8), p.body);
}

TEST(SinkSmppConcurrency, PipelinedMessagesAreAnsweredInOrder) {
    Server server({"--protocol", "smpp", "--threads", "2"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    bind(&c);
    std::string burst;
    const int n = 2000;
    for (int i = 0; i < n; i++) burst += smpp_pdu(SINK_SMPP_SUBMIT_SM, 100 + (uint32_t)i, submit_body("", "1", "2", 0));
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < n; i++) {
        Pdu p;
        ASSERT_TRUE(sinktest::read_pdu(&c, &p, 10000)) << i;
        ASSERT_EQ(0x80000004u, p.id);
        ASSERT_EQ(100 + (uint32_t)i, p.seq);
    }
}

// A report carries the message's id and swaps its addresses; an
// address-swapped reply follows it.
TEST(SinkSmppConcurrency, ReportsAndAddressSwappedRepliesAsTheOptionsSay) {
    Server server({"--protocol", "smpp", "--dlr", "--satreply"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    bind(&c);
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 2, submit_body("hlr", "4711", "4930123", 1))));
    const std::string id = expect_submit_resp(&c, 2);
    Pdu p;
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(SINK_SMPP_DATA_SM, p.id);
    EXPECT_EQ(1u, p.seq);
    sinktest::DataSm d = sinktest::parse_data_sm(p.body);
    EXPECT_EQ(0x1C, d.esm_class);
    EXPECT_EQ("hlr", d.service);
    EXPECT_EQ("4930123", d.src);
    EXPECT_EQ("4711", d.dst);
    const std::string receipt = d.tlv(SINK_SMPP_TAG_MESSAGE_PAYLOAD);
    EXPECT_TRUE(like(receipt, "id:" + id + " sub:001 dlvrd:001 submit date:########## done date:########## "
                                        "stat:DELIVRD err:000 text:"))
        << receipt;
    const std::string network = d.tlv(SINK_SMPP_TAG_HLR_NETWORK);
    EXPECT_TRUE(like(network, "#####") || like(network, "######")) << network;
    EXPECT_TRUE(like(d.tlv(SINK_SMPP_TAG_HLR_SUBSCRIBER), "#####"));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(SINK_SMPP_DATA_SM, p.id);
    EXPECT_EQ(2u, p.seq);
    d = sinktest::parse_data_sm(p.body);
    EXPECT_EQ(0, d.esm_class);
    EXPECT_EQ("4711", d.dst);
    EXPECT_EQ("SAT reply", d.tlv(SINK_SMPP_TAG_MESSAGE_PAYLOAD));

    // No report asked for: only the address-swapped reply.
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 3, submit_body("", "1", "2", 0))));
    expect_submit_resp(&c, 3);
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(3u, p.seq);
    EXPECT_EQ(0, sinktest::parse_data_sm(p.body).esm_class);
    // A body too short to read the addresses from: the response only.
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 4, std::string("CMT", 3)) + smpp_pdu(kEnquireLink, 5)));
    expect_submit_resp(&c, 4);
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(0x80000015u, p.id);
}

// --dlrresend: a report answered with another status than 0 comes again at
// once; one left unanswered when its connection ends comes on the next
// connection that binds.  --stats counts what was taken, sent and
// acknowledged.
TEST(SinkSmppConcurrency, ReportsAreSentAgainUntilAcknowledged) {
    zavtest::TmpDir dir;
    const std::string stats = dir.file("stats");
    Server server({"--protocol", "smpp", "--dlr", "--dlrresend", "--stats", stats.c_str()});
    ASSERT_TRUE(server.ok());
    auto answer = [](Client *c, const Pdu &p, uint32_t status) {
        std::string r = smpp_pdu(SINK_SMPP_DATA_SM | SINK_SMPP_RESPONSE, p.seq);
        r[11] = (char)status;
        return c->send(r);
    };
    auto report_id = [](const Pdu &p) {
        const std::string text = sinktest::parse_data_sm(p.body).tlv(SINK_SMPP_TAG_MESSAGE_PAYLOAD);
        return text.substr(3, text.find(' ') - 3);
    };
    std::string first, second;
    {
        Client c(server.port());
        ASSERT_TRUE(c.ok());
        bind(&c);
        ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 2, submit_body("", "4711", "4930123", 1))));
        first = expect_submit_resp(&c, 2);
        Pdu p;
        ASSERT_TRUE(sinktest::read_pdu(&c, &p));
        EXPECT_EQ(report_id(p), first);
        ASSERT_TRUE(answer(&c, p, 0x64));
        ASSERT_TRUE(sinktest::read_pdu(&c, &p));
        EXPECT_EQ(report_id(p), first);
        EXPECT_NE(p.seq, 1u);
        ASSERT_TRUE(answer(&c, p, 0));
        // The next report stays unanswered when the connection ends.  (The
        // response to the next submission is the next PDU: a report sent
        // again for the acknowledged one would come before it.)
        ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 3, submit_body("", "4711", "4930124", 1))));
        second = expect_submit_resp(&c, 3);
        ASSERT_TRUE(sinktest::read_pdu(&c, &p));
        EXPECT_EQ(report_id(p), second);
    }
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    bind(&c);
    // The old connection's end may be seen after this bind: the report
    // comes with the answer to one of the next requests.
    Pdu p;
    for (uint32_t seq = 10; seq < 60; ++seq) {
        ASSERT_TRUE(c.send(smpp_pdu(kEnquireLink, seq)));
        ASSERT_TRUE(sinktest::read_pdu(&c, &p));
        if (p.id == SINK_SMPP_DATA_SM) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(SINK_SMPP_DATA_SM, p.id);
    EXPECT_EQ(report_id(p), second);
    ASSERT_TRUE(answer(&c, p, 0));
    // Answers to the enquire_links may follow, no report, up to the answer
    // to one more sent now.
    ASSERT_TRUE(c.send(smpp_pdu(kEnquireLink, 99)));
    do {
        ASSERT_TRUE(sinktest::read_pdu(&c, &p));
        EXPECT_NE(SINK_SMPP_DATA_SM, p.id);
    } while (p.seq != 99);
    // Two messages taken, four reports sent, two acknowledged.
    std::string last;
    for (int i = 0; i < 50 && last.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::istringstream lines(zavtest::TmpDir::read(stats));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            long long ms;
            unsigned long taken, sent, acked;
            if (f >> ms >> taken >> sent >> acked && taken == 2 && sent == 4 && acked == 2) last = line;
        }
    }
    EXPECT_FALSE(last.empty()) << zavtest::TmpDir::read(stats);
}

TEST(SinkSmppConcurrency, RepeatedReportsFollowEachOtherByTheReportDelay) {
    Server server({"--protocol", "smpp", "--dlr", "--dlrmultiply", "3", "--dlrdelay", "1"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    bind(&c);
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 2, submit_body("", "1", "2", 1))));
    expect_submit_resp(&c, 2);
    std::vector<Pdu> reports(3);
    std::vector<double> at;
    auto start = sinktest::Clock::now();
    for (auto &r : reports) {
        ASSERT_TRUE(sinktest::read_pdu(&c, &r, 10000));
        at.push_back(sinktest::seconds_since(start));
    }
    for (auto &r : reports) {
        EXPECT_EQ(SINK_SMPP_DATA_SM, r.id);
        EXPECT_EQ(reports[0].body, r.body);
        EXPECT_EQ(1u, r.seq) << "copies of one report";
    }
    // Whole seconds: the third is due two full seconds after the first's
    // second, so more than one second after it went out.
    EXPECT_GE(at[2] - at[0], 1.0);
    EXPECT_TRUE(c.silent(1500));
}

TEST(SinkSmppConcurrency, DroppingEveryResponseStillBindsAndReports) {
    Server server({"--protocol", "smpp", "--random_drop_response", "1", "--dlr"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    bind(&c);
    ASSERT_TRUE(c.send(smpp_pdu(kEnquireLink, 2) + smpp_pdu(SINK_SMPP_SUBMIT_SM, 3, submit_body("", "1", "2", 1))));
    Pdu p;
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(SINK_SMPP_DATA_SM, p.id) << "the responses were dropped";
    // And they stay dropped: the report of a message sent now is the next PDU.
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 4, submit_body("", "1", "3", 1))));
    ASSERT_TRUE(sinktest::read_pdu(&c, &p));
    EXPECT_EQ(SINK_SMPP_DATA_SM, p.id);
    EXPECT_EQ("3", sinktest::parse_data_sm(p.body).src);
}

TEST(SinkSmppConcurrency, CommandLengthsOutsideTheLimitsEndTheConnectionCleanly) {
    Server server({"--protocol", "smpp"});
    ASSERT_TRUE(server.ok());
    const uint32_t lengths[] = {8, 15, SINK_SMPP_MAXLEN + 1, 0xFFFFFFF0u};
    for (uint32_t len : lengths) {
        SCOPED_TRACE(len);
        Client c(server.port());
        ASSERT_TRUE(c.ok());
        bind(&c);
        ASSERT_TRUE(c.send(header(len, SINK_SMPP_SUBMIT_SM, 2) + std::string(64, 'x')));
        EXPECT_TRUE(c.closed_within(5000));
    }
    // The largest PDU accepted is answered.
    Client c(server.port());
    bind(&c);
    std::string body = submit_body("", "1", "2", 0);
    body.resize(SINK_SMPP_MAXLEN - 16, 'x');
    ASSERT_TRUE(c.send(smpp_pdu(SINK_SMPP_SUBMIT_SM, 2, body)));
    expect_submit_resp(&c, 2);
}

TEST(SinkSmppConcurrency, ExitHeaderStopsTheProgramOnlyFromLoopback) {
    const std::string exit_header = std::string("exit") + std::string(12, '\0');
    {
        sinktest::Served foreign({"--protocol", "smpp"}, "192.0.2.10");
        ASSERT_TRUE(foreign.ok());
        bind(&foreign.client());
        ASSERT_TRUE(foreign.client().send(exit_header));
        // Read as a header, "exit" is a command length far over the limit.
        EXPECT_TRUE(foreign.client().closed_within(5000));
        EXPECT_FALSE(foreign.exiting());
    }
    Server server({"--protocol", "smpp"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    bind(&c);
    ASSERT_TRUE(c.send(exit_header));
    EXPECT_TRUE(c.closed_within(5000));
    EXPECT_TRUE(server.exiting());
}

}  // namespace
