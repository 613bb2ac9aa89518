// Every road of the sample configuration (server/etc) through real
// processes, as `scripts/dev.sh run` starts it but on free ports: one zavd
// on the sample files, zavsinks with receipts as its SMPP, UCP and CIMD2
// centres and as its mail server, and a web service of the test's own
// behind its outgoing HTTP connector.  Each incoming protocol sends to each outgoing one (a table:
// a row per pair, routed by the sample routing file's destination
// prefixes) three texts: GSM text with the characters of the alphabet's
// extension table, UCS-2 text, and a GSM text too long for one message.
// Each text must reach its centre or service unchanged (the web service
// and the mail server take it as one request or mail, whether it came in
// parts or not: the sample joins them), and its receipt
// must come back to the submitter where the protocol carries one (every
// protocol here but an HTTP submission and a mail).
//
// Mail changes a text only as mail must: a mail client submits the text
// as the body of a UTF-8 mail, and the SMTP connectors carry it as a
// quoted-printable body with CR LF line ends; Python's email package reads
// the mails the mail server took back into characters.
//
// The UCP, CIMD2 and OIS clients are a second zavd (the "front"), whose
// outgoing connectors log in to the sample's incoming ones as the sample
// user; the test's SMPP client submits to the front, and the receipts
// travel back over those protocols and on to it.  SMPP, ZRP, HTTP and SMTP
// submitters are the test's own clients (curl for HTTP, Python's smtplib
// for mail).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/vbuf.h"
#include "drivers/cimd2_pdu.h"
#include "model/zrpframe.h"
#include "support/peerkit.h"
#include "support/sampleconf.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"
#include "support/webservice.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using namespace std::chrono_literals;
using zavtest::TmpDir;

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// One text in the forms the submitters need: UTF-8 for ZRP and HTTP, the
// octets an SMPP client sends (GSM default alphabet, data_coding 0, or
// UCS-2, 8).
struct Text {
    const char *name;
    std::string utf8;
    std::string octets;
    int data_coding;
};

std::string repeat(const std::string &unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

const std::vector<Text> &texts() {
    static const std::vector<Text> all = {
        // @ £ € { } [ ] ~ ^ | backslash: the extension table and the two
        // characters that are not where ASCII has them.
        {"gsm", "@\xC2\xA3\xE2\x82\xAC{}[]~^|\\ end", unhex("00011B651B281B291B3C1B3E1B3D1B141B401B2F") + " end",
         zavtest::kSmppGsm},
        // "Grüße, 世界 ✓"
        {"ucs2", "Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C \xE2\x9C\x93",
         unhex("00470072" "00FC00DF" "0065002C" "00204E16" "754C0020" "2713"), zavtest::kSmppUcs2},
        // 3 x 70 septets: two parts.
        {"long", repeat("A long text in parts, {with} extras ~ 0123456789 end.", 3) + "!",
         repeat("A long text in parts, " + unhex("1B28") + "with" + unhex("1B29") + " extras " + unhex("1B3D") +
                    " 0123456789 end.",
                3) + "!",
         zavtest::kSmppGsm},
    };
    return all;
}

// What a message must have come out as: the parts a centre took, joined
// (the concatenation header of each part left out), and the data coding
// of the first.
struct Arrived {
    std::string octets;
    int data_coding = -1;
    int parts = 0;
};

std::map<std::string, Arrived> arrived_at_sink(const std::string &record) {
    std::map<std::string, std::vector<zavtest::SinkTaken>> by_dest;
    for (const auto &t : zavtest::sink_taken(record)) by_dest[t.destination].push_back(t);
    std::map<std::string, Arrived> out;
    for (auto &[dest, parts] : by_dest) {
        std::vector<std::pair<int, std::string>> ordered;
        for (const auto &p : parts) {
            std::string text = p.text;
            int seq = 0;
            if ((p.esm_class & 0x40) != 0 && !text.empty()) {
                const size_t udhl = (unsigned char)text[0];
                // The concatenation element's sequence octet is its last.
                if (udhl >= 5 && text.size() > udhl) seq = (unsigned char)text[udhl];
                text = text.substr(udhl + 1);
            }
            ordered.emplace_back(seq, text);
        }
        std::sort(ordered.begin(), ordered.end());
        Arrived a;
        for (const auto &o : ordered) a.octets += o.second;
        a.data_coding = parts.front().data_coding;
        a.parts = (int)parts.size();
        out[dest] = a;
    }
    return out;
}

// CIMD2 carries GSM text in its own character form: the GSM octets of it.
Arrived cimd2_to_gsm(Arrived a) {
    if (a.data_coding != 0) return a;
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_text_to_gsm(a.octets.data(), (int)a.octets.size(), &out);
    a.octets.assign(vbuf_tostring(&out), (size_t)vbuf_length(&out));
    vbuf_freeptr(&out);
    return a;
}

std::string latin1_to_utf8(const std::string &in) {
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x80) {
            out.push_back((char)c);
        } else {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The messages the web service took, by destination: the text in UTF-8
// (CHARCODE 32 as it came, 3 from ISO-8859-1), parts joined in the order
// of their concatenation header.
std::map<std::string, Arrived> arrived_at_web(const std::vector<zavtest::WebRequest> &requests) {
    std::map<std::string, std::vector<std::pair<int, std::string>>> parts;
    std::map<std::string, int> codes;
    for (const auto &r : requests) {
        const auto q = zavtest::query_of(r.body);
        auto get = [&](const char *k) { return q.count(k) != 0 ? q.at(k) : std::string(); };
        const std::string udh = unhex(get("UDH"));
        const int seq = udh.size() >= 6 ? (unsigned char)udh.back() : 0;
        const int code = atoi(get("CHARCODE").c_str());
        parts[get("DESTADDR")].emplace_back(seq, code == 3 ? latin1_to_utf8(get("MESSAGE")) : get("MESSAGE"));
        codes[get("DESTADDR")] = code;
    }
    std::map<std::string, Arrived> out;
    for (auto &[dest, list] : parts) {
        std::sort(list.begin(), list.end());
        Arrived a;
        for (const auto &p : list) a.octets += p.second;
        a.data_coding = codes[dest];
        a.parts = (int)list.size();
        out[dest] = a;
    }
    return out;
}

// What the mail server took, by destination: the texts in UTF-8, parts
// joined in the order of their concatenation header.
std::map<std::string, Arrived> arrived_by_mail(const std::string &record) {
    std::map<std::string, std::vector<std::pair<int, std::string>>> parts;
    for (const zavtest::TakenMail &m : zavtest::mails_taken(record)) parts[m.to].emplace_back(m.seq, m.text);
    std::map<std::string, Arrived> out;
    for (auto &[dest, list] : parts) {
        std::sort(list.begin(), list.end());
        Arrived a;
        for (const auto &q : list) a.octets += q.second;
        a.parts = (int)list.size();
        out[dest] = a;
    }
    return out;
}

// A mail of Python's smtplib: the text as its UTF-8 body.
const char kSendMail[] = R"PY(
import smtplib, sys
from email.message import EmailMessage
port, dest, text = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3]).decode('utf-8')
m = EmailMessage()
m['From'] = 'app@example.org'
m['To'] = dest
m['Subject'] = 'every road'
m.set_content(text, charset='utf-8')
with smtplib.SMTP('127.0.0.1', port, timeout=30) as s:
    print('refused:', s.send_message(m))
)PY";

// A curl GET as the sample user (HTTP Basic credentials, which the
// sample's HTTP connector takes); its body.
std::string curl(const std::string &url) {
    std::string answer;
    if (FILE *p = popen(("curl -sS -u sample:changeme '" + url + "'").c_str(), "r"); p != nullptr) {
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
        pclose(p);
    }
    return answer;
}

class EveryRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ports_ = zavtest::install_sample(gw_, "PDULOG=1\n");
        ASSERT_FALSE(ports_.empty()) << zavtest::kSampleEtc;
        // Each centre and the web service at the port the sample gives it.
        for (int p : {2775, 2776, 2777, 2778, 2779, 2525, 8080, 10000, 10001, 10002, 10003, 10004})
            ASSERT_EQ(ports_.count(p), 1u) << "sample port " << p << " not in server.cfg";
        smpp_sink_ = std::make_unique<zavtest::SinkProcess>(
            ports_[10000], std::vector<std::string>{"--dlr", "--record", gwdir_.file("smpp.record")});
        ucp_sink_ = std::make_unique<zavtest::SinkProcess>(
            ports_[10001], std::vector<std::string>{"--protocol", "ucp", "--dlr", "--record", gwdir_.file("ucp.record")});
        cimd2_sink_ = std::make_unique<zavtest::SinkProcess>(
            ports_[10002], std::vector<std::string>{"--protocol", "cimd2", "--dlr", "--record", gwdir_.file("cimd2.record")});
        smtp_sink_ = std::make_unique<zavtest::SinkProcess>(
            ports_[10004], std::vector<std::string>{"--protocol", "smtp", "--record", gwdir_.file("smtp.record")});
        gw_.write_file("sendmail.py", kSendMail);
        web_ = std::make_unique<zavtest::WebService>(
            [](const zavtest::WebRequest &, int) { return zavtest::WebAnswer{zavtest::web_reply(200, "OK")}; },
            ports_[10003]);
        ASSERT_TRUE(web_->ok());
        for (auto *s : {smpp_sink_.get(), ucp_sink_.get(), cimd2_sink_.get(), smtp_sink_.get()}) ASSERT_TRUE(s->start()) << s->output();
        ASSERT_TRUE(gw_.start()) << gw_.output() << gw_.log();
    }

    void TearDown() override {
        if (gw_.running()) {
            EXPECT_EQ(gw_.stop(), 0) << gw_.stop_output();
        }
        if (front_ != nullptr && front_->running()) {
            EXPECT_EQ(front_->stop(), 0) << front_->stop_output();
        }
        EXPECT_EQ(zavtest::error_lines(gw_), "");
    }

    // The front zavd: an SMPP connector for the test's client, outgoing
    // UCP, CIMD2 and OIS connectors logged in to the sample's incoming
    // ones, routed by the given lines.
    void start_front(const std::string &routing) {
        front_ = std::make_unique<zavtest::ZavdProcess>(frontdir_.path());
        front_port_ = zavtest::free_tcp_port();
        front_->write_file("users.txt", "alice secret1\n");
        front_->write_file("routing.txt", routing);
        auto out = [&](const std::string &name, const std::string &protocol, int port, const std::string &pw) {
            return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol +
                   "\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nWINDOWSIZE=10\nPDULOG=1\nADDRESS=127.0.0.1:" +
                   std::to_string(port) + "\nUSERNAME=sample\nPASSWORD=" + pw + "\n>\n";
        };
        front_->write_config("ROUTING=" + frontdir_.file("routing.txt") +
                             "\nCONNECTOR smpp-in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nWINDOWSIZE=10\n"
                             "ADDRESS=127.0.0.1:" + std::to_string(front_port_) +
                             "\nUSERS=" + frontdir_.file("users.txt") + "\n>\n" +
                             out("ucp-out", "UCP", ports_[2777], "changeme") +
                             out("cimd2-out", "CIMD2", ports_[2778], "changeme") +
                             out("ois-out", "OIS", ports_[2779], "change"));
        ASSERT_TRUE(front_->start()) << front_->output() << front_->log();
    }

    TmpDir gwdir_, frontdir_;
    std::map<int, int> ports_;
    zavtest::ZavdProcess gw_{gwdir_.path()};
    std::unique_ptr<zavtest::ZavdProcess> front_;
    int front_port_ = 0;
    std::unique_ptr<zavtest::SinkProcess> smpp_sink_, ucp_sink_, cimd2_sink_, smtp_sink_;
    std::unique_ptr<zavtest::WebService> web_;
};

TEST_F(EveryRoadTest, EachIncomingProtocolReachesEachCentreWithItsTextsAndReceipts) {
    zavtest::SmppClient smpp, front;
    zavtest::ZrpClient zrp;
    std::map<std::string, std::string> zrp_ids;  // destination -> id
    auto smpp_submit = [](zavtest::SmppClient &client) {
        return [&client](const std::string &dest, const Text &text) {
            zavtest::SmppMessage m;
            m.destination = dest;
            m.text = text.octets;
            m.data_coding = text.data_coding;
            return !client.submit(m, dest).empty();
        };
    };
    // Who submits, one row per incoming protocol: the test's client on the
    // sample's connector, or the front's connector of that protocol
    // (`front`).
    struct In {
        const char *name;
        std::function<bool(const std::string &dest, const Text &text)> submit;
        std::string front;
    };
    const std::vector<In> ins = {
        {"smpp", smpp_submit(smpp), ""},
        {"ucp", smpp_submit(front), "ucp-out"},
        {"cimd2", smpp_submit(front), "cimd2-out"},
        {"ois", smpp_submit(front), "ois-out"},
        {"zrp",
         [&](const std::string &dest, const Text &text) {
             zavtest::ZrpFrame r = zrp.request(ZRP_OP_SENDMESSAGE, {{ZRP_KEY_SOURCEADDR, "4790000000"},
                                                                    {ZRP_KEY_DESTADDR, dest},
                                                                    {ZRP_KEY_CHARCODE, "32"},
                                                                    {ZRP_KEY_MESSAGE, text.utf8},
                                                                    {ZRP_KEY_DLR, "1"}});
             zrp_ids[dest] = r.get(ZRP_KEY_ID);
             return r.rc() == 0;
         },
         ""},
        {"http",
         [&](const std::string &dest, const Text &text) {
             const std::string answer =
                 curl("http://127.0.0.1:" + std::to_string(ports_[8080]) +
                      "/bin/send?SOURCEADDR=4790000000&DESTADDR=" + dest +
                      "&CHARCODE=UTF8&MESSAGE=" + zavtest::urlencode(text.utf8));
             return answer.find("\n0\nOK\r\n") != std::string::npos;
         },
         ""},
        {"smtp",
         [&](const std::string &dest, const Text &text) {
             std::string answer;
             const std::string cmd = "python3 '" + gwdir_.file("sendmail.py") + "' " +
                                     std::to_string(ports_[2525]) + " " + dest + " " + zavtest::hex(text.utf8);
             if (FILE *p = popen(cmd.c_str(), "r"); p != nullptr) {
                 char buf[512];
                 for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
                 pclose(p);
             }
             return answer == "refused: {}\n";
         },
         ""},
    };
    // Where a message goes, one row per outgoing protocol: the sample
    // routing file's prefix, and what arrived there by destination, as
    // octets and data coding (centres) or as UTF-8 characters (`text`).
    struct Out {
        const char *name;
        std::string prefix;
        std::function<std::map<std::string, Arrived>()> arrived;
        bool text;
    };
    const std::vector<Out> outs = {
        // No prefix of its own: the routing file's default.
        {"smpp", "4914", [&] { return arrived_at_sink(gwdir_.file("smpp.record")); }, false},
        {"ucp", "4911", [&] { return arrived_at_sink(gwdir_.file("ucp.record")); }, false},
        {"cimd2", "4912",
         [&] {
             auto got = arrived_at_sink(gwdir_.file("cimd2.record"));
             for (auto &[dest, a] : got) a = cimd2_to_gsm(a);
             return got;
         },
         false},
        {"http", "4913", [&] { return arrived_at_web(web_->requests()); }, true},
        {"smtp", "4916",
         [&] { return arrived_by_mail(gwdir_.file("smtp.record")); }, true},
    };
    // Each message's destination names its road and text:
    // <out prefix><in digit><text digit>00001.
    auto destination = [&](size_t out, size_t in, size_t text) {
        return outs[out].prefix + std::to_string(in + 1) + std::to_string(text + 1) + "00001";
    };
    std::string front_routing;
    for (size_t i = 0; i < ins.size(); ++i)
        if (!ins[i].front.empty())
            for (const Out &o : outs) front_routing += ">" + o.prefix + std::to_string(i + 1) + " " + ins[i].front + "\n";
    start_front(front_routing);

    // An incoming session that says nothing for a minute is closed, and on
    // a loaded machine the roads below can take that long: the clients keep
    // theirs as an ESME does, the ZRP client by asking for nothing.
    smpp.set_keepalive(10000);
    front.set_keepalive(10000);
    ASSERT_TRUE(smpp.connect(ports_[2775]));
    ASSERT_EQ(smpp.bind("sample", "changeme"), 0u) << gw_.log();
    ASSERT_TRUE(front.connect(front_port_));
    ASSERT_EQ(front.bind("alice", "secret1"), 0u) << front_->log();
    smpp.set_window(10);
    front.set_window(10);
    ASSERT_TRUE(zrp.connect(ports_[2776]));
    ASSERT_EQ(zrp.logon("sample", "changeme"), 0) << gw_.log();
    // The ZRP client asks every ten seconds until it pulls its receipts.
    auto last_asked = std::chrono::steady_clock::now();
    auto keep_zrp = [&] {
        if (std::chrono::steady_clock::now() - last_asked < 10s) return;
        last_asked = std::chrono::steady_clock::now();
        EXPECT_EQ(zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "0"}}).op,
                  ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE);
    };
    auto wait_answered = [&](zavtest::SmppClient &c) {
        for (int n = 0; n < 30 && !c.wait_answered(1000); ++n) keep_zrp();
        return c.wait_answered(0);
    };

    // Every text on every road.
    for (size_t i = 0; i < ins.size(); ++i)
        for (size_t o = 0; o < outs.size(); ++o)
            for (size_t t = 0; t < texts().size(); ++t) {
                EXPECT_TRUE(ins[i].submit(destination(o, i, t), texts()[t]))
                    << ins[i].name << " to " << outs[o].name << ", " << texts()[t].name << "\n"
                    << zavtest::error_lines(gw_);
                keep_zrp();
            }
    ASSERT_TRUE(wait_answered(smpp));
    ASSERT_TRUE(wait_answered(front));
    for (const auto *c : {&smpp, &front})
        for (const auto &s : c->submits()) EXPECT_EQ(s.status, 0u) << s.tag;

    // Every text reaches its centre unchanged: the octets and data coding
    // an SMPP client gave (at the centres), the characters (at the web
    // service).
    const size_t per_out = ins.size() * texts().size();
    ASSERT_TRUE(zavtest::wait_for(
        [&] {
            keep_zrp();
            for (const Out &o : outs)
                if (o.arrived().size() < per_out) return false;
            return true;
        },
        60s))
        << zavtest::error_lines(gw_) << zavtest::error_lines(*front_);
    for (size_t o = 0; o < outs.size(); ++o) {
        const auto got = outs[o].arrived();
        for (size_t i = 0; i < ins.size(); ++i) {
            for (size_t t = 0; t < texts().size(); ++t) {
                const Text &text = texts()[t];
                SCOPED_TRACE(std::string(ins[i].name) + " to " + outs[o].name + ", " + text.name);
                const auto it = got.find(destination(o, i, t));
                ASSERT_NE(it, got.end());
                if (outs[o].text) {
                    EXPECT_EQ(it->second.octets, text.utf8);
                } else {
                    EXPECT_EQ(zavtest::hex(it->second.octets), zavtest::hex(text.octets));
                    EXPECT_EQ(it->second.data_coding, text.data_coding);
                }
                // A long text leaves a centre's connector in two parts; the
                // web service and the mail server take every text whole, the
                // sample joining one that came in parts.
                EXPECT_EQ(it->second.parts, !outs[o].text && t == 2 ? 2 : 1);
            }
        }
    }

    // Every receipt comes back to its submitter, delivered: pulled by the
    // ZRP client (first, while its session is fresh), pushed to the SMPP
    // clients, one per part sent.
    std::map<std::string, int> zrp_receipts;  // ORIGID -> STATUS
    for (int n = 0; n < 600 && zrp_receipts.size() < zrp_ids.size(); ++n) {
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
        ASSERT_EQ(r.op, ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE);
        zavtest::ZrpFrame m = zrp.read(atoi(r.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 50 : 2);
        if (m.op != ZRP_OP_SENDMESSAGE) continue;
        EXPECT_TRUE(zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}}));
        zrp_receipts[m.get(ZRP_KEY_ORIGID)] = atoi(m.get(ZRP_KEY_STATUS, "-1").c_str());
    }
    for (const auto &[dest, id] : zrp_ids) {
        ASSERT_EQ(zrp_receipts.count(id), 1u) << dest << " " << id;
        EXPECT_EQ(zrp_receipts[id], ZRP_STATUS_DELIVERED) << dest;
    }
    EXPECT_EQ(zrp.request(ZRP_OP_LOGOFF).rc(), 0);
    auto receipted = [](const zavtest::SmppClient &c) {
        std::set<std::string> ids;
        for (const auto &r : c.receipts())
            if (r.stat == "DELIVRD") ids.insert(r.id);
        return ids;
    };
    for (const auto *c : {&smpp, &front}) {
        const auto subs = c->submits();
        EXPECT_TRUE(zavtest::wait_for([&] { return receipted(*c).size() >= subs.size(); }, 60s))
            << receipted(*c).size() << " of " << subs.size();
        const auto ids = receipted(*c);
        for (const auto &sub : subs) EXPECT_EQ(ids.count(sub.message_id), 1u) << sub.tag << " " << sub.message_id;
    }
    EXPECT_TRUE(smpp.unbind());
    EXPECT_TRUE(front.unbind());
}

}  // namespace
