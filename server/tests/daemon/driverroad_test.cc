// A loadable driver of an outgoing DLL connector, through real processes,
// once as a Perl script written here and once as a shared object written in
// C against the extension header (formdriver.c, built by the test build):
// an SMPP client binds to zavd's incoming SMPP connector and submits; zavd
// routes the message to the DLL connector whose LIBRARY is the driver; the
// driver (without transport functions of its own, so over the gateway's
// HTTP transport) posts the message to the tests' web service and takes the
// service's reference as the message's receipt.  Its poll fetches what the
// service has for it: delivery reports, which go back to the SMPP client as
// receipts of the right message, and incoming messages, which reach the
// SMPP client as deliver_sm.  A message the service refuses fails in the
// driver with the service's text, and the client gets a failed receipt.
// Texts cross unchanged both ways (GSM with characters of the extension
// table, UCS-2).
#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/webservice.h"
#include "support/zavdproc.h"

namespace {

using zavtest::WebAnswer;
using zavtest::WebRequest;
using zavtest::WebService;

// The Perl driver (formdriver.c is the same in C).  A message goes out as a form of its addresses, its character
// code and its text in hexadecimal; "OK <ref>" makes ref the receipt, any
// other answer fails the message with the answer as its error text.  The
// poll's answer holds one line per item: "DLR <ref> <from> <to> <status>"
// or "MO <from> <to> <charcode> <hex text>".
const char *const kDriver = R"PERL(
use strict;
use warnings;

sub driver_encodemessage {
    my ($conn, $arg) = @_;
    my $m = $arg->{message};
    if ($arg->{first}) {
        $arg->{smscop} = 2;
        $arg->{urldata} = 'send';
        $arg->{data} = join('&', "to=$m->{destaddr}", "from=$m->{sourceaddr}", "charcode=$m->{charcode}",
                            'text=' . unpack('H*', $m->{message}));
        return 1;
    }
    if ($arg->{data} =~ /^OK (\S+)/) {
        $arg->{receipt} = $1;
        return 0;
    }
    $arg->{error} = 1;
    $arg->{errortext} = $arg->{data};
    return 2;
}

sub driver_encodepoll {
    my ($conn, $arg) = @_;
    if ($arg->{first}) {
        $arg->{smscop} = 2;
        $arg->{urldata} = 'poll';
        $arg->{data} = 'poll=1';
        return 1;
    }
    my (@dlrs, @mos);
    for my $line (split /\r?\n/, $arg->{data}) {
        my @f = split / /, $line;
        next unless @f;
        if ($f[0] eq 'DLR') {
            push @dlrs, { origid => $f[1], sourceaddr => $f[2], destaddr => $f[3], status => $f[4] };
        } elsif ($f[0] eq 'MO') {
            push @mos, { sourceaddr => $f[1], destaddr => $f[2], charcode => $f[3], message => pack('H*', $f[4]) };
        }
    }
    $arg->{dlrs} = \@dlrs if @dlrs;
    $arg->{messages} = \@mos if @mos;
    return 0;
}
1;
)PERL";

std::string hex(const std::string &bytes) {
    static const char *const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string param(const std::string &form, const std::string &name) {
    size_t pos = 0;
    while (pos <= form.size()) {
        size_t amp = form.find('&', pos);
        if (amp == std::string::npos) amp = form.size();
        const std::string pair = form.substr(pos, amp - pos);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        pos = amp + 1;
    }
    return "";
}

std::string iconv_to_utf8(const char *from, const std::string &bytes) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    std::string in = bytes, out(bytes.size() * 4 + 16, '\0');
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    const size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<bad " + std::string(from) + ": " + hex(bytes) + ">";
    out.resize(out.size() - ol);
    return out;
}

// GSM default alphabet octets (one a character) as UTF-8, for the
// characters these tests use; anything else shows as its code.
std::string gsm_to_utf8(const std::string &octets) {
    static const std::map<int, std::string> base = {{0x7B, "ä"}, {0x7C, "ö"}, {0x7D, "ñ"}, {0x7E, "ü"},
                                                    {0x5B, "Ä"}, {0x05, "é"}, {0x00, "@"}};
    static const std::map<int, std::string> ext = {{0x65, "€"}, {0x28, "{"}, {0x29, "}"}, {0x3C, "["},
                                                   {0x3E, "]"}, {0x14, "^"}, {0x2F, "\\"}, {0x40, "|"},
                                                   {0x3D, "~"}};
    std::string out;
    for (size_t i = 0; i < octets.size(); ++i) {
        const int c = static_cast<unsigned char>(octets[i]);
        if (c == 0x1B && i + 1 < octets.size()) {
            const int e = static_cast<unsigned char>(octets[++i]);
            auto it = ext.find(e);
            out += it != ext.end() ? it->second : "<esc " + std::to_string(e) + ">";
        } else if (auto it = base.find(c); it != base.end()) {
            out += it->second;
        } else if (c >= 0x20 && c < 0x7F && c != 0x24 && c != 0x40 && c != 0x5F && !(c >= 0x5B && c <= 0x60)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '<';
            out += std::to_string(c);
            out += '>';
        }
    }
    return out;
}

// The text of the script's form by its character code.
std::string charcode_to_utf8(int charcode, const std::string &bytes) {
    switch (charcode) {
    case 1: return gsm_to_utf8(bytes);
    case 0:
    case 3: return iconv_to_utf8("ISO-8859-1", bytes);
    case 4: return iconv_to_utf8("UTF-16BE", bytes);
    case 32: return bytes;
    default: return "<charcode " + std::to_string(charcode) + ">";
    }
}

// The text of a deliver_sm by its data coding: GSM text goes out with the
// connector's DCS_FOR_GSM7, 1 unless set.
std::string dcs_to_utf8(int dcs, const std::string &bytes) {
    switch (dcs) {
    case 0:
    case 1: return gsm_to_utf8(bytes);
    case 3: return iconv_to_utf8("ISO-8859-1", bytes);
    case 8: return iconv_to_utf8("UTF-16BE", bytes);
    default: return "<dcs " + std::to_string(dcs) + ">";
    }
}

// The service: "send" answers "OK ref<n>" and keeps a DELIVERED report for
// the poll, except for destinations ending in 9, which it refuses; "poll"
// hands over the reports and incoming messages waiting.
class Service {
public:
    Service()
        : web_([this](const WebRequest &r, int) {
              std::lock_guard<std::mutex> l(lock_);
              if (r.line.rfind("POST /gw/send ", 0) == 0) {
                  sends_.push_back(r.body);
                  const std::string to = param(r.body, "to"), from = param(r.body, "from");
                  if (!to.empty() && to.back() == '9')
                      return WebAnswer{zavtest::web_reply(200, "REFUSED no such subscriber")};
                  const std::string ref = "ref" + std::to_string(sends_.size());
                  waiting_ += "DLR " + ref + " " + to + " " + from + " DELIVERED\n";
                  return WebAnswer{zavtest::web_reply(200, "OK " + ref + "\n")};
              }
              if (r.line.rfind("POST /gw/poll ", 0) == 0) {
                  ++polls_;
                  std::string out;
                  out.swap(waiting_);
                  return WebAnswer{zavtest::web_reply(200, out)};
              }
              return WebAnswer{zavtest::web_reply(404, "no")};
          }) {}
    bool ok() const { return web_.ok(); }
    std::string url(const std::string &path) const { return web_.url(path); }
    void add_incoming(const std::string &from, const std::string &to, int charcode, const std::string &bytes) {
        std::lock_guard<std::mutex> l(lock_);
        waiting_ += "MO " + from + " " + to + " " + std::to_string(charcode) + " " + hex(bytes) + "\n";
    }
    std::vector<std::string> sends() const {
        std::lock_guard<std::mutex> l(lock_);
        return sends_;
    }
    int polls() const {
        std::lock_guard<std::mutex> l(lock_);
        return polls_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> sends_;
    std::string waiting_;
    int polls_ = 0;
    WebService web_;
};

// The parameter: "perl" for the script, "c" for the shared object.
class LoadableDriverRoad : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc_.ok());
        in_port_ = zavtest::free_tcp_port();
        const std::string script =
            GetParam() == "perl" ? dir_.write("driver.pl", kDriver) : std::string(ZAV_DRIVER_LIBDIR) + "/formdriver.so";
        zavd_.write_file("users.txt", "alice secret1\n");
        zavd_.write_file("routing.txt", ">4791 perlout\nperlout smppin USERNAME=alice\n");
        zavd_.write_config("ROUTING=" + dir_.file("routing.txt") +
                           "\nCONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                           std::to_string(in_port_) + "\nUSERS=" + dir_.file("users.txt") +
                           "\n>\nCONNECTOR perlout <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=" + script +
                           "\nADDRESS=" + svc_.url("/gw/") +
                           "\nPOLLRECEIVE=1\nALLOW_INJECT_DLR=1\nMAXTRIES=1\nRETRYTIME=1\nIDLETIMEOUT=5\n>\n");
        ASSERT_TRUE(zavd_.start()) << zavd_.output() << zavd_.log();
        ASSERT_TRUE(client_.connect(in_port_));
        ASSERT_EQ(client_.bind("alice", "secret1"), 0u) << zavd_.log();
        client_.set_window(10);
    }
    void TearDown() override {
        client_.close();
        EXPECT_EQ(zavd_.stop(), 0) << zavd_.log();
    }
    std::string logs() const {
        std::string all = "polls " + std::to_string(svc_.polls()) + "\n" + zavd_.output();
        for (const auto &f : std::filesystem::directory_iterator(zavd_.dir() + "/log"))
            all += "== " + f.path().filename().string() + "\n" + zavd_.log(f.path().filename().string());
        return all;
    }

    Service svc_;
    zavtest::TmpDir dir_;
    int in_port_ = 0;
    zavtest::ZavdProcess zavd_{dir_.path()};
    zavtest::SmppClient client_;
};

// GSM: "A€ {x} [y] ^\|~ äöñü" in the default alphabet with its escapes.
const std::string kGsmOctets =
    "A\x1B\x65 \x1B\x28x\x1B\x29 \x1B\x3Cy\x1B\x3E \x1B\x14\x1B\x2F\x1B\x40\x1B\x3D \x7B\x7C\x7D\x7E";
const std::string kGsmText = "A€ {x} [y] ^\\|~ äöñü";
// UCS-2: "При €".
const std::string kUcs2Octets("\x04\x1F\x04\x40\x04\x38\x00\x20\x20\xAC", 10);
const std::string kUcs2Text = "При €";

TEST_P(LoadableDriverRoad, MessagesGoThroughTheDriverAndTheirReceiptsComeBack) {
    struct Case {
        std::string dest;
        int dcs;
        std::string octets;
        std::string text;  // as UTF-8
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"4791000001", zavtest::kSmppGsm, kGsmOctets, kGsmText, true},
        {"4791000002", zavtest::kSmppUcs2, kUcs2Octets, kUcs2Text, true},
        {"4791000009", zavtest::kSmppGsm, "refuse me", "refuse me", false},
    };
    for (const Case &k : cases) {
        zavtest::SmppMessage m;
        m.destination = k.dest;
        m.data_coding = k.dcs;
        m.text = k.octets;
        ASSERT_EQ(client_.submit(m, k.dest).size(), 1u);
    }
    ASSERT_TRUE(client_.wait_answered(30000));
    ASSERT_TRUE(client_.wait_receipts(cases.size(), 30000)) << logs();

    std::map<std::string, std::string> tag_of;  // message id -> destination
    for (const auto &s : client_.submits()) {
        EXPECT_EQ(s.status, 0u) << s.tag;
        tag_of[s.message_id] = s.tag;
    }
    std::map<std::string, std::string> stat, text;  // destination -> receipt stat, whole receipt text
    for (const auto &r : client_.receipts()) {
        ASSERT_TRUE(tag_of.count(r.id) != 0) << "a receipt for a message the client was never given: " << r.text;
        EXPECT_TRUE(stat.emplace(tag_of[r.id], r.stat).second) << "a second receipt for " << tag_of[r.id];
        text[tag_of[r.id]] = r.text;
    }
    // What the service got, by destination.
    std::map<std::string, std::string> sent;
    for (const std::string &body : svc_.sends()) sent[param(body, "to")] = body;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dest);
        ASSERT_TRUE(sent.count(k.dest) != 0) << logs();
        const std::string &body = sent[k.dest];
        EXPECT_EQ(param(body, "from"), "4790000000");
        EXPECT_EQ(charcode_to_utf8(std::stoi(param(body, "charcode")), unhex(param(body, "text"))), k.text) << body;
        if (k.delivered) EXPECT_EQ(stat[k.dest], "DELIVRD");
        else EXPECT_TRUE(stat[k.dest] == "UNDELIV" || stat[k.dest] == "REJECTD") << stat[k.dest];
        // The error the driver set is the receipt's error.
        EXPECT_NE(text[k.dest].find(k.delivered ? "err:000" : "err:001"), std::string::npos) << text[k.dest];
    }
    EXPECT_EQ(svc_.sends().size(), cases.size()) << "a refused message is not tried again";
    EXPECT_NE(logs().find("REFUSED no such subscriber"), std::string::npos) << "the driver's error text is logged";
}

TEST_P(LoadableDriverRoad, IncomingMessagesFromThePollReachTheClient) {
    svc_.add_incoming("4670000001", "4790000000", 32, kGsmText);
    svc_.add_incoming("4670000002", "4790000000", 4, kUcs2Octets);
    ASSERT_TRUE(client_.wait_deliveries(2, 30000)) << logs();
    std::map<std::string, zavtest::SmppDelivery> by_source;
    for (const auto &d : client_.deliveries()) by_source[d.source] = d;
    ASSERT_EQ(by_source.size(), 2u);
    const std::pair<std::string, std::string> want[] = {{"4670000001", kGsmText}, {"4670000002", kUcs2Text}};
    for (const auto &[source, text] : want) {
        SCOPED_TRACE(source);
        const zavtest::SmppDelivery &d = by_source[source];
        EXPECT_EQ(d.destination, "4790000000");
        EXPECT_EQ(dcs_to_utf8(d.data_coding, d.text), text) << "data_coding " << d.data_coding;
    }
    EXPECT_EQ(client_.receipt_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PerlAndC, LoadableDriverRoad, ::testing::Values("perl", "c"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace
