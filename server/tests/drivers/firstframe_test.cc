// The first frames the waiting room waits for, protocol by protocol: whole
// once the protocol's own frame is complete, at once for bytes that cannot
// start one (the instance refuses them), not before.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "drivers/cimd2_pdu.h"
#include "drivers/firstframe.h"

namespace {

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
        {"SMPP length below a header", firstframe_smpp, be32(8), 1},
        {"SMPP length beyond a log-in", firstframe_smpp, be32(FIRSTFRAME_MOST + 1), 1},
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
        {"OIS body beyond a log-in", firstframe_ois, ois_header(FIRSTFRAME_MOST), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.whole(nullptr, c.bytes.data(), static_cast<int>(c.bytes.size())), c.expect);
    }
}

}  // namespace
