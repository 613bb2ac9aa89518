// SMPP states, statuses and the UCP-to-SMPP error map (see smpp_status.h).
#include "drivers/smpp_status.h"

#include <iterator>

#include "store/tcdriver.h"

namespace {

// message_state 1..8 -> message status.  UNKNOWN (7) from a message centre
// ends the message as failed: it will not be delivered any more.
constexpr int kStateToStatus[] = {
    ZRP_STATUS_UNKNOWN,    // 0: not a state
    ZRP_STATUS_INPROCESS,  // 1 ENROUTE
    ZRP_STATUS_DELIVERED,  // 2 DELIVERED
    ZRP_STATUS_EXPIRED,    // 3 EXPIRED
    ZRP_STATUS_DELETED,    // 4 DELETED
    ZRP_STATUS_FAILED,     // 5 UNDELIVERABLE
    ZRP_STATUS_RELAYED,    // 6 ACCEPTED
    ZRP_STATUS_FAILED,     // 7 UNKNOWN
    ZRP_STATUS_REJECTED,   // 8 REJECTED
};

struct StatusRow {
    int message_state;
    const char *stat;  // the receipt's stat word
};

// Message status 0..11 -> message_state and stat word.
constexpr StatusRow kStatusRows[] = {
    {SMPP_STATE_UNKNOWN, "UNKNOWN"},        // 0 NOT_SET
    {SMPP_STATE_DELIVERED, "DELIVRD"},      // 1 DELIVERED
    {SMPP_STATE_ENROUTE, "UNKNOWN"},        // 2 INPROCESS
    {SMPP_STATE_UNDELIVERABLE, "UNDELIV"},  // 3 FAILED
    {SMPP_STATE_DELETED, "DELETED"},        // 4 DELETED
    {SMPP_STATE_EXPIRED, "EXPIRED"},        // 5 EXPIRED
    {SMPP_STATE_REJECTED, "REJECTD"},       // 6 REJECTED
    {SMPP_STATE_DELETED, "DELETED"},        // 7 CANCELED
    {SMPP_STATE_ENROUTE, "UNKNOWN"},        // 8 QUEUED
    {SMPP_STATE_UNKNOWN, "UNKNOWN"},        // 9 ORPHANED
    {SMPP_STATE_ENROUTE, "BUFFERD"},        // 10 RELAYED
    {SMPP_STATE_UNKNOWN, "UNKNOWN"},        // 11 UNKNOWN
};
static_assert(std::size(kStatusRows) == ZRP_STATUS_LAST + 1);

// Built-in UCP error -> SMPP command_status rows; a range stands for every
// code from `from` to `to`.
struct UcpRange {
    int from;
    int to;
    int status;
};
constexpr UcpRange kUcpToSmpp[] = {
    {1, 1, 0x08},   {2, 2, 0xFF},   {3, 4, 0x03},   {5, 5, 0x64},   {6, 6, 0x0B},
    {7, 7, 0x0D},   {8, 11, 0xFF},  {12, 13, 0x06}, {14, 21, 0xFF}, {22, 22, 0x62},
    {23, 23, 0x15}, {24, 24, 0xC2}, {25, 25, 0xFF}, {26, 26, 0x15}, {27, 27, 0x0C},
    {28, 30, 0xFF}, {31, 32, 0x15}, {33, 38, 0xFF}, {103, 103, 0x15}, {104, 104, 0x14},
};
constexpr int ucp_rows() {
    int n = 0;
    for (const UcpRange &r : kUcpToSmpp) n += r.to - r.from + 1;
    return n;
}
static_assert(ucp_rows() == 40, "the built-in UCP-to-SMPP map has 40 rows");

}  // namespace

extern "C" {

int smpp_statustozrp(int message_state) {
    if (message_state < 1 || message_state >= static_cast<int>(std::size(kStateToStatus)))
        return ZRP_STATUS_UNKNOWN;
    return kStateToStatus[message_state];
}

int smpp_statusfromzrp(int status) {
    if (status < 0 || status > ZRP_STATUS_LAST) return SMPP_STATE_UNKNOWN;
    return kStatusRows[status].message_state;
}

const char *smpp_statustextfromzrp(int status) {
    if (status < 0 || status > ZRP_STATUS_LAST) return "UNKNOWN";
    return kStatusRows[status].stat;
}

void populate_ucp_to_smpp_map(connector_t *c) {
    if (c == nullptr || c->ucp_to_smpp_map != nullptr) return;
    map_t *map = map_create(MAP_INT);
    if (map == nullptr) return;
    for (const UcpRange &r : kUcpToSmpp)
        for (int code = r.from; code <= r.to; ++code) map_add(map, code, r.status);
    c->ucp_to_smpp_map = map;
}

int smpp_read_ucp_to_smpp_map(connector_t *c, const char *filename) {
    if (c == nullptr) return -1;
    populate_ucp_to_smpp_map(c);
    return map_read(static_cast<map_t *>(c->ucp_to_smpp_map), filename);
}

void smpp_cleanup_connector(connector_t *c) {
    if (c == nullptr) return;
    map_free(static_cast<map_t *>(c->ucp_to_smpp_map));
    c->ucp_to_smpp_map = nullptr;
}

}  // extern "C"
