#include "drivers/firstframe.h"

#include <stdint.h>

#include "drivers/cimd2_pdu.h"
#include "drivers/ois_pdu.h"
#include "drivers/smpp_pdu.h"
#include "drivers/ucp_pdu.h"
#include "engine/connectorwait.h"

namespace {

int most(const connector_t *) { return FIRSTFRAME_MOST; }

// A frame that announces its length: whole once that many bytes are here,
// or at once when the length cannot be a first request's.
int by_length(int n, uint32_t len, uint32_t least) {
    if (len < least || len > FIRSTFRAME_MOST) return 1;
    return static_cast<uint32_t>(n) >= len ? 1 : 0;
}

}  // namespace

extern "C" {

int firstframe_smpp(const connector_t *, const char *bytes, int n) {
    if (bytes == nullptr || n < 4) return 0;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    const uint32_t len = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return by_length(n, len, SMPP_HEADER_SIZE);
}

int firstframe_ucp(const connector_t *, const char *bytes, int n) {
    return connectorwait_framed(bytes, n, UCP_STX, UCP_ETX);
}

int firstframe_cimd2(const connector_t *c, const char *bytes, int n) {
    if (c != nullptr && c->subprotocol == CIMD2_SUBPROTOCOL_SMSCI) return connectorwait_framed(bytes, n, SMSCI_START, '\n');
    return connectorwait_framed(bytes, n, CIMD2_STX, CIMD2_ETX);
}

int firstframe_ois(const connector_t *, const char *bytes, int n) {
    if (bytes == nullptr || n < OIS_HEADER_SIZE) return 0;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    const uint32_t datalen = b[8] | (uint32_t{b[9]} << 8);
    return by_length(n, OIS_HEADER_SIZE + datalen, OIS_HEADER_SIZE);
}

void firstframe_install(void) {
    connectorwait_protocol(PROTOCOL_SMPP, firstframe_smpp, most, nullptr);
    connectorwait_protocol(PROTOCOL_UCP, firstframe_ucp, most, nullptr);
    connectorwait_protocol(PROTOCOL_CIMD2, firstframe_cimd2, most, nullptr);
    connectorwait_protocol(PROTOCOL_OIS, firstframe_ois, most, nullptr);
}

}  // extern "C"
