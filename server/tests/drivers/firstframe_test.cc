// The first frames the waiting room waits for, protocol by protocol: whole
// once the protocol's own frame is complete, at once for bytes that cannot
// start one (the instance refuses them), not before; refused when they
// announce more than a log-in can be.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "drivers/cimd2_pdu.h"
#include "drivers/firstframe.h"
#include "support/ucpclient.h"

namespace {

// A UCP record of that operation with those fields, its LEN and checksum
// right.
std::string ucp_raw(int trn, int ot, const std::string &data) {
    char h[32];
    snprintf(h, sizeof h, "%02d/%05d/O/%02d/", trn, static_cast<int>(16 + data.size()), ot);
    const std::string body = h + data;
    unsigned sum = 0;
    for (unsigned char ch : body) sum += ch;
    char cc[3];
    snprintf(cc, sizeof cc, "%02X", sum & 0xFF);
    return "\x02" + body + cc + "\x03";
}

struct Case {
    const char *name;
    std::function<int(const connector_t *, const char *, int)> whole;
    std::string bytes;
    int expect;
};

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string ois_header(int datalen) {
    return std::string(8, '\0') + static_cast<char>(datalen & 0xFF) + static_cast<char>(datalen >> 8);
}

TEST(FirstFrame, WholeWhenTheProtocolsFrameIsComplete) {
    connector_t cimd2{};
    connector_t smsci{};
    smsci.subprotocol = CIMD2_SUBPROTOCOL_SMSCI;
    auto with = [](const connector_t *c, int (*f)(const connector_t *, const char *, int)) {
        return [c, f](const connector_t *, const char *b, int n) { return f(c, b, n); };
    };
    const Case cases[] = {
        {"SMPP length word cut short", firstframe_smpp, std::string("\0\0", 2), 0},
        {"SMPP bind half there", firstframe_smpp, be32(40) + std::string(10, 'x'), 0},
        {"SMPP bind whole", firstframe_smpp, be32(40) + std::string(36, 'x'), 1},
        {"SMPP length below a header, header cut short", firstframe_smpp, be32(8), 0},
        {"SMPP length below a header, header here", firstframe_smpp, be32(8) + std::string(12, 'x'), 1},
        {"SMPP length of the most a log-in may be", firstframe_smpp, be32(FIRSTFRAME_MOST) + std::string(12, 'x'), 0},
        // Refused once the header is here: the refusal names its sequence
        // number.
        {"SMPP length beyond a log-in, header cut short", firstframe_smpp, be32(FIRSTFRAME_MOST + 1), 0},
        {"SMPP length beyond a log-in", firstframe_smpp, be32(FIRSTFRAME_MOST + 1) + std::string(12, 'x'), -1},
        {"SMPP length of 64 KB", firstframe_smpp, be32(65536) + std::string(12, 'x'), -1},
        {"UCP without ETX", firstframe_ucp, "\x02" "01/00050/O/60/alice", 0},
        {"UCP with ETX", firstframe_ucp, "\x02" "01/00019/O/31/0/xx\x03", 1},
        {"UCP not starting with STX", firstframe_ucp, "GET / HTTP/1.0", 1},
        {"CIMD2 without ETX", with(&cimd2, firstframe_cimd2), "\x02" "01:001\t010:alice\t", 0},
        {"CIMD2 with ETX", with(&cimd2, firstframe_cimd2), "\x02" "01:001\t010:alice\t3A\x03", 1},
        {"SMSCI to its line feed", with(&smsci, firstframe_cimd2), "<1:1\t010:alice\t\r\n", 1},
        {"SMSCI without it", with(&smsci, firstframe_cimd2), "<1:1\t010:ali", 0},
        {"OIS header cut short", firstframe_ois, std::string(6, '\0'), 0},
        {"OIS body half there", firstframe_ois, ois_header(12) + "alice", 0},
        {"OIS body whole", firstframe_ois, ois_header(12) + "\x05" "alicesixpwd", 1},
        {"OIS body beyond a log-in", firstframe_ois, ois_header(FIRSTFRAME_MOST), -1},
        {"OIS body of the most a log-in may be", firstframe_ois, ois_header(FIRSTFRAME_MOST - 10), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.whole(nullptr, c.bytes.data(), static_cast<int>(c.bytes.size())), c.expect);
    }
}

}  // namespace

namespace {

struct Answer {
    const char *name;
    int (*answer)(const connector_t *, const char *, int, vbuf_t *);
    std::string bytes;
    int expect;          // the length taken, 0 a log-in, -1 the end
    std::string reply;   // the answer's first bytes (empty: none)
};

std::string smpp(uint32_t cmd, uint32_t status, uint32_t seq, const std::string &body = "") {
    return be32(static_cast<uint32_t>(16 + body.size())) + be32(cmd) + be32(status) + be32(seq) + body;
}

// What comes before a log-in is answered as the sessions answer it; the
// log-in itself is left to an instance, and a frame that cannot be read
// ends the connection.
TEST(FirstFrame, RequestsBeforeTheLogInAreAnsweredInTheRoom) {
    connector_t c{};
    c.interfaceversion = 34;
    const std::string bind = smpp(0x09, 0, 1, std::string("alice\0pw\0\0\x34\0\0\0", 13));
    std::string ois_login = ois_header(12) + "\x05" "alicesixpwd";
    ois_login[5] = 13;  // LOGIN
    const std::string alert = ucp_raw(1, 31, "4711/0539/");
    const std::string submit =
        zavtest::ucp_frame(5, 51, 'O', [](ucp_op_t *op) { zavtest::ucp_fill_submit(op, "123", "hi"); });
    const std::string op58 = zavtest::ucp_frame(5, 58, 'O', [](ucp_op_t *) {});
    const std::string op02 = ucp_raw(6, 2, "1/4711/hi/");
    const std::string op61 = ucp_raw(7, 61, "");
    const std::string op77 = ucp_raw(8, 77, "");
    std::string wrong_len = alert;
    wrong_len[8] = '9';  // LEN 00029 on a record of 26
    const Answer cases[] = {
        {"SMPP bind", firstframe_answer_smpp, bind, 0, ""},
        {"SMPP enquire_link", firstframe_answer_smpp, smpp(0x15, 0, 7), 16, smpp(0x80000015, 4, 7)},
        {"SMPP enquire_link with a bind behind it", firstframe_answer_smpp, smpp(0x15, 0, 7) + bind, 16,
         smpp(0x80000015, 4, 7)},
        {"SMPP unknown command", firstframe_answer_smpp, smpp(0x77, 0, 9), 16, smpp(0x80000000, 3, 9)},
        {"SMPP unbind", firstframe_answer_smpp, smpp(0x06, 0, 3), -1, smpp(0x80000006, 0, 3)},
        {"SMPP response", firstframe_answer_smpp, smpp(0x80000015, 0, 2), 16, ""},
        {"SMPP alert", firstframe_answer_smpp, smpp(0x102, 0, 2, std::string(6, '\0')), 22, ""},
        // The session's answer to a command_length it cannot take, and the
        // end.
        {"SMPP length below a header", firstframe_answer_smpp, be32(8) + be32(0x15) + be32(0) + be32(5), -1,
         smpp(0x80000000, 2, 5)},
        {"SMPP length beyond what the room takes", firstframe_answer_smpp,
         be32(FIRSTFRAME_MOST + 1) + be32(0x09) + be32(0) + be32(6), -1, smpp(0x80000000, 2, 6)},
        {"UCP log-in", firstframe_answer_ucp, "\x02" "01/00019/O/60/alice/x\x03", 0, ""},
        {"UCP alert", firstframe_answer_ucp, alert, static_cast<int>(alert.size()), "\x02" "01/00019/R/31/A/"},
        {"UCP submit", firstframe_answer_ucp, submit, static_cast<int>(submit.size()), "\x02" "05/00022/R/51/N/04/"},
        {"UCP operation 58", firstframe_answer_ucp, op58, static_cast<int>(op58.size()),
         "\x02" "05/00022/R/58/N/03/"},
        {"UCP response", firstframe_answer_ucp, "\x02" "05/00019/R/51/A/xx\x03", 20, ""},
        // Records the session drops unanswered: operations it has no
        // table for, and a LEN that is not the record's.
        {"UCP operation 02", firstframe_answer_ucp, op02, static_cast<int>(op02.size()), ""},
        {"UCP operation 61", firstframe_answer_ucp, op61, static_cast<int>(op61.size()), ""},
        {"UCP operation 77", firstframe_answer_ucp, op77, static_cast<int>(op77.size()), ""},
        {"UCP alert whose LEN is wrong", firstframe_answer_ucp, wrong_len, static_cast<int>(wrong_len.size()), ""},
        {"UCP broken header", firstframe_answer_ucp, "\x02" "05-00019/R/51/A/xx\x03", -1, ""},
        {"OIS log-in", firstframe_answer_ois, ois_login, 0, ""},
        {"OIS submit", firstframe_answer_ois, ois_header(2) + "xx", 12,
         std::string("\0\0\0\0\x01\0\0\0", 8)},
    };
    for (const Answer &a : cases) {
        SCOPED_TRACE(a.name);
        vbuf_t reply;
        vbuf_init0(&reply);
        EXPECT_EQ(a.answer(&c, a.bytes.data(), static_cast<int>(a.bytes.size()), &reply), a.expect);
        const std::string got(vbuf_notnull(&reply), static_cast<size_t>(vbuf_length(&reply)));
        if (a.reply.empty())
            EXPECT_EQ(got, "");
        else
            EXPECT_EQ(got.substr(0, a.reply.size()), a.reply);
        vbuf_freeptr(&reply);
    }
}

}  // namespace
