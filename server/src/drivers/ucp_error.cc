// UCP error maps (see ucp_error.h).
#include "drivers/ucp_error.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "base/log.h"
#include "store/tcdriver.h"

namespace {

// A row for every key from `from` to `to`; `add` is added to the key for
// the MERR when `plus_key` is set.
struct Range {
    int from;
    int to;
    int rsn;
    // The MERR itself, or with plus_key the offset added to the key. The row {44, 48, 106, 100,
    // true} gives key 46 RSN 106 and MERR 146; an offset of 0, as for 240 to 242, makes the MERR
    // equal to the key.
    int merr;
    bool plus_key;
};

// Keyed by SMPP status. No row sets plus_key, so all keys of a range share one pair: 193 to 196
// each give RSN 127 and MERR 2.
constexpr Range kMessageRows[] = {
    {6, 6, 106, 12, false},     {7, 7, 127, 2, false},     {8, 8, 126, 2, false},    {10, 10, 101, 6, false},
    {11, 11, 206, 6, false},    {20, 20, 109, 37, false},  {67, 67, 127, 2, false},  {69, 69, 105, 105, false},
    {72, 72, 127, 6, false},    {73, 73, 127, 6, false},   {80, 80, 206, 6, false},  {81, 81, 206, 6, false},
    {88, 88, 109, 37, false},   {97, 97, 127, 22, false},  {98, 98, 205, 22, false}, {192, 192, 203, 2, false},
    {193, 196, 127, 2, false},  {254, 254, 108, 22, false}, {255, 255, 127, 2, false},
};

// MERR is the code itself plus `merr` when plus_key is set.
constexpr Range kNetworkRows[] = {
    {0, 0, 9, 0, false},        {1, 1, 101, 101, false},   {2, 2, 101, 102, false},  {5, 5, 101, 105, false},
    {9, 9, 101, 109, false},    {11, 11, 2, 111, false},   {12, 12, 125, 112, false}, {13, 13, 103, 131, false},
    {15, 15, 100, 115, false},  {21, 21, 100, 121, false}, {22, 22, 3, 122, false},  {31, 31, 209, 133, false},
    {32, 32, 4, 132, false},    {34, 34, 126, 134, false}, {35, 35, 127, 2, false},  {36, 36, 127, 135, false},
    {40, 40, 210, 140, false},  {41, 41, 116, 141, false}, {42, 42, 111, 142, false}, {43, 43, 208, 143, false},
    {44, 48, 106, 100, true},   {49, 49, 210, 149, false}, {50, 50, 210, 150, false}, {53, 53, 210, 153, false},
    {54, 54, 210, 154, false},  {60, 69, 107, 100, true},  {71, 71, 107, 171, false}, {80, 80, 207, 180, false},
    {81, 81, 106, 181, false},  {82, 82, 127, 182, false}, {83, 91, 10, 100, true},  {92, 92, 119, 192, false},
    {93, 93, 203, 193, false},  {94, 94, 103, 194, false}, {240, 242, 5, 0, true},   {243, 246, 10, 0, true},
    {305, 305, 10, 305, false},
};

// Both ends belong to the range, and every status in it gets the same EC: {13, 15, 7} maps 13, 14
// and 15 to EC 7.
struct EcRange {
    int from;
    int to;
    int ec;
};
constexpr EcRange kEcRows[] = {
    {1, 2, 2},     {3, 4, 4},     {5, 5, 7},     {6, 6, 12},    {7, 8, 2},     {10, 11, 6},   {12, 12, 27},
    {13, 15, 7},   {17, 17, 27},  {19, 19, 27},  {20, 20, 104}, {21, 21, 103}, {51, 51, 4},   {52, 52, 6},
    {64, 64, 6},   {66, 68, 2},   {69, 69, 104}, {72, 73, 6},   {80, 81, 6},   {83, 83, 7},   {84, 85, 2},
    {88, 88, 104}, {97, 98, 22},  {99, 99, 27},  {100, 100, 240}, {101, 101, 241}, {102, 102, 242},
    {103, 103, 247}, {192, 196, 2}, {254, 254, 22}, {255, 255, 2},
};

// Counts keys, not array entries: {193, 196} adds 4, so the 19 entries of kMessageRows make 22.
// Overlapping ranges would be counted twice, so a matching total does not prove that the keys are
// distinct.
template <typename T, size_t N>
constexpr int count_rows(const T (&rows)[N]) {
    int n = 0;
    for (const T &r : rows) n += r.to - r.from + 1;
    return n;
}
// These totals are checked at compile time and must be changed together with the tables.
static_assert(count_rows(kMessageRows) == 22, "22 built-in message-error rows");
static_assert(count_rows(kNetworkRows) == 63, "63 built-in network-error rows");
static_assert(count_rows(kEcRows) == 47, "47 built-in status-to-EC rows");

struct Mers {
    int merr;
    const char *text;
};
// Ordered by MERR.
constexpr Mers kMers[] = {
    {0, "unknown"},
    {2, "Syntax error"},
    {4, "Operation not allowed"},
    {6, "AdC not valid"},
    {12, "Priority not allowed"},
    {22, "Time period not valid"},
    {27, "Message not found in SMSC"},
    {101, "unknown subscriber"},
    {102, "GPRS subscription unknown"},
    {103, "Facility not provided"},
    {105, "sub unidentified at msc"},
    {106, "SC congestion"},
    {109, "illegal subscriber at msc"},
    {111, "not provisioned"},
    {112, "equipment illegal at msc"},
    {115, "CUG reject"},
    {121, "facility not supported"},
    {122, "subscriber roamed into different plmn"},
    {131, "call barred"},
    {132, "gprs connection suspended"},
    {133, "sub busy for MT-SMS"},
    {134, "system failure"},
    {135, "unexpected data value"},
    {140, "Memory capacity exceeded"},
    {141, "error in MS receiving messagedata value"},
    {142, "SMS not supported by MS"},
    {143, "FCS - SM type 0 not supported"},
    {144, "FCS - cannot replace short message"},
    {145, "FCS - unspecified TP-PID error"},
    {146, "FCS - message class not supported"},
    {147, "FCS - unspecified TP-DCS error"},
    {148, "FCS - TPDU not supported"},
    {149, "FCS - sms storage full"},
    {150, "FCS - no sms storage capability in sim"},
    {153, "FCS - SIM application toolkit busy"},
    {154, "FCS - SIM data download error"},
    {160, "absent subscriber"},
    {161, "absent subscriber detached"},
    {162, "MS failed to respond to 2 page requests"},
    {163, "restricted area or roaming restriction"},
    {164, "sub deregistered in HLR for non GPRS"},
    {165, "MS purged for non GPRS"},
    {166, "no page response via SGSN"},
    {167, "absent subscriber GPRS detached"},
    {168, "sub deregistered in HLR for PRS"},
    {169, "MS purged for GPRS"},
    {171, "unidentified sub at GPRS"},
    {180, "duplicate invoke ID"},
    {181, "not a supported service"},
    {182, "mistyped parameter"},
    {183, "TCAP transaction timeout at SMSC"},
    {184, "SS7 resource limitation"},
    {185, "error initiating release"},
    {186, "unrecognised error"},
    {187, "unexpected error"},
    {188, "unexpected response from peer"},
    {189, "service completion failure"},
    {190, "invalid response received"},
    {191, "invalid response received"},
    {192, "SS7 TCAP GT translation failure"},
    {193, "decoding problem"},
    {194, "MT IMSI barring"},
    {210, "Memory Capacity Exceeded"},
    {240, "ESME has returned status 0x64 ESME_RX_T_APP N"},
    {241, "ESME has returned status 0x65 ESME_RX_T_APP N"},
    {242, "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not mentioned in error 240 and 241"},
    {243, "ESME has not returned any response within the configured timeout"},
    {244, "ESME is disconnecting"},
    {245, "ESME socket congested or no ACKs returned for the last messages"},
    {246, "ESME has disconnected"},
    {305, "No delivery attempt; message inserted into a Queue"},
    {65283, "VP exceeded"},
};
static_assert(std::size(kMers) == 72, "72 built-in MERS texts");

// Demands strictly rising keys, so a duplicate MERR stops the build as well. The binary search in
// ucp_mers_builtin depends on this order.
constexpr bool mers_ordered() {
    for (size_t i = 1; i < std::size(kMers); ++i)
        if (kMers[i - 1].merr >= kMers[i].merr) return false;
    return true;
}
static_assert(mers_ordered(), "kMers must be ordered by MERR");

// The process-wide tables; built under g_build while connectors are made.
std::mutex g_build;
// Null means not built yet; populate_message_locked tests this pointer to build the map only once.
map_t *g_message_map = nullptr;
map_t *g_network_map = nullptr;
map_t *g_mers_map = nullptr;
// Records that a build was started, not that it succeeded; ucp_cleanup resets it.
bool g_network_built = false;
// Borrowed, never freed here. It has to stay valid for as long as a map build may still read
// settings through it.
const dynconf3_t *g_config = nullptr;

// The cast is unchecked, so p must be null or a map that map_create returned.
map_t *as_map(void *p) { return static_cast<map_t *>(p); }

// The map is not tested here; both builders return early when map_create gives null. The upper end
// of each range is included.
void add_ranges(map_t *map, const Range *rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Range &r = rows[i];
        for (int key = r.from; key <= r.to; ++key) map_add2(map, key, r.rsn, r.plus_key ? key + r.merr : r.merr);
    }
}

// Reads a map file, logging a failure.
int read_file(map_t *map, const char *filename, const char *what) {
    // A missing map or an empty name gives -1 without a log line; only a failed read is logged.
    if (map == nullptr || filename == nullptr || filename[0] == '\0') return -1;
    if (map_read(map, filename) == 0) return 0;
    xlog(XLOG_ERROR, "%s: could not read %s `%s'\n", "ucp_maps", what, filename);
    return -1;
}

// Removed connectors do not count, nor do those without proxy settings. The answer reflects the
// connector list at the moment of the call.
bool has_proxy_connector() {
    for (int i = 0; i < pbuf_size(connectors); ++i) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c != nullptr && c->proxies != nullptr && (connector_getflags(c, 1) & CF1_REMOVED) == 0) return true;
    }
    return false;
}

// The caller must hold g_build. If map_create fails the pointer stays null, so a later call tries
// again.
void populate_message_locked() {
    if (g_message_map != nullptr) return;
    g_message_map = map_create(MAP_INT_INT);
    if (g_message_map == nullptr) return;
    add_ranges(g_message_map, kMessageRows, std::size(kMessageRows));
    // Read after the built-in rows, so that a row from the file wins over a built-in one with the
    // same key.
    map_read_configged(g_message_map, CONF_SMPP_ESME_TO_UCP_MAP);
}

}  // namespace

extern "C" {

// ---- lookups ----------------------------------------------------------------------

void ucp_from_network_error(connectorchild_t *cc, int network_error, int *rsn, int *merr) {
    // A connector without a map of its own, or a null cc, goes straight to the process-wide table.
    const map_t *own = cc != nullptr && cc->connector != nullptr
                           ? as_map(cc->connector->smpp_nec_to_ucp_rsn_merr_map)
                           : nullptr;
    int r = 0, m = 0;
    // RSN and MERR come from the same table as a pair; a connector's row hides the process-wide
    // one completely. With the built-in rows loaded and no other row for it, code 65 gives RSN 107
    // and MERR 165.
    if ((own != nullptr && map_get_values(own, network_error, &r, &m)) ||
        map_get_values(g_network_map, network_error, &r, &m)) {
        if (rsn != nullptr) *rsn = r;
        if (merr != nullptr) *merr = m;
    }
}

// There is no connector-level table for these, so every connector gets the same answer. The locals
// are copied out only on a hit, which keeps the caller's defaults on a miss, and either output may
// be null.
void ucp_from_message_error(int message_error, int *rsn, int *merr) {
    int r = 0, m = 0;
    if (map_get_values(g_message_map, message_error, &r, &m)) {
        if (rsn != nullptr) *rsn = r;
        if (merr != nullptr) *merr = m;
    }
}

const char *ucp_mers_builtin(int merr) {
    // lower_bound finds the first entry not below merr, so the key must still be compared. For 37
    // it stops at 101 and the result is null; above 65283 it reaches the end, which has to be
    // tested before the entry is read.
    const Mers *it = std::lower_bound(std::begin(kMers), std::end(kMers), merr,
                                      [](const Mers &m, int v) { return m.merr < v; });
    return it != std::end(kMers) && it->merr == merr ? it->text : nullptr;
}

void append_mers(connectorchild_t *cc, vbuf_t *out, int merr) {
    if (out == nullptr) return;
    // The process-wide table wins here, the reverse of ucp_from_network_error, so a connector's
    // file only supplies texts that the general file lacks.
    if (map_get_string(g_mers_map, merr, out)) return;
    if (cc != nullptr && cc->connector != nullptr && map_get_string(as_map(cc->connector->merr_to_mers_map), merr, out))
        return;
    const char *text = ucp_mers_builtin(merr);
    if (text != nullptr) vbuf_append(out, text);
}

int ucp_ec_for_smpp_status(connector_t *c, int status, int def, vbuf_t *text) {
    // Emptied before the null check on c, so the caller finds no old text even when def is
    // returned.
    if (text != nullptr) vbuf_init(text);
    if (c == nullptr) return def;
    // Status 20 gives EC 104 from the built-in rows, without a text. Status 9 has no built-in row
    // and gives def unless the connector's file adds one.
    return map_get_int_string(as_map(c->smpp_to_ucp_ec_map), status, def, text);
}

// ---- building ----------------------------------------------------------------------

void ucp_maps_use_config(const dynconf3_t *conf) {
    std::lock_guard<std::mutex> l(g_build);
    g_config = conf;
}

const dynconf3_t *ucp_maps_config(void) {
    std::lock_guard<std::mutex> l(g_build);
    return g_config;
}

int map_read_configged(void *map, conf_name_t key) {
    vbuf_t *name = nullptr;
    // g_config is read without locking because the message and network builders call this while
    // holding g_build; std::mutex is not recursive, so locking again here would deadlock.
    dynconf3_get_string_value(g_config, key, &name);
    int rc = 0;
    // An empty setting leaves rc at 0: having no file configured is not a failure.
    if (vbuf_length(name) > 0) rc = read_file(as_map(map), vbuf_tostring(name), "map file");
    vbuf_destroy(name);
    return rc;
}

void populate_message_tree(void) {
    std::lock_guard<std::mutex> l(g_build);
    populate_message_locked();
}

void ucp_populate_network_tree(void) {
    std::lock_guard<std::mutex> l(g_build);
    if (g_network_built) return;
    // Set before the map is created, so a failed creation is not retried until ucp_cleanup has
    // run.
    g_network_built = true;
    g_network_map = map_create(MAP_INT_INT);
    if (g_network_map == nullptr) return;
    // Decided once, on the first call, so the connectors must already be in the list by then.
    // Without a proxy connector the map holds only the rows of the configured file.
    if (has_proxy_connector()) add_ranges(g_network_map, kNetworkRows, std::size(kNetworkRows));
    map_read_configged(g_network_map, CONF_SMPP_NEC_TO_UCP_MAP);
}

void populate_smpp_to_ec_map(connector_t *c) {
    // An existing map is kept, along with any file rows already added to it.
    if (c == nullptr || c->smpp_to_ucp_ec_map != nullptr) return;
    map_t *map = map_create(MAP_INT_STRING);
    if (map == nullptr) return;
    for (const EcRange &r : kEcRows)
        for (int key = r.from; key <= r.to; ++key) map_add_int_string(map, key, r.ec, nullptr);
    c->smpp_to_ucp_ec_map = map;
}

int ucp_read_esme_to_ec_map(connector_t *c, const char *filename) {
    if (c == nullptr) return -1;
    // Makes sure the built-in rows are there first, so that file rows are laid over them. Reading
    // a second file adds to the first one's rows.
    populate_smpp_to_ec_map(c);
    return read_file(as_map(c->smpp_to_ucp_ec_map), filename, "SMPP_ESME_TO_UCP_EC_MAP");
}

int ucp_read_smpp_nec_to_ucp_map(connector_t *c, const char *filename) {
    if (c == nullptr) return -1;
    // The old map is dropped before the name is looked at, so even an empty filename leaves a
    // fresh, empty map, and lookups then fall through to the process-wide table.
    map_free(as_map(c->smpp_nec_to_ucp_rsn_merr_map));
    c->smpp_nec_to_ucp_rsn_merr_map = map_create(MAP_INT_INT);
    return read_file(as_map(c->smpp_nec_to_ucp_rsn_merr_map), filename, "SMPP_NEC_TO_UCP_MAP");
}

int ucp_read_merr_to_mers_map(connector_t *c, const char *filename) {
    if (c == nullptr) {
        xlog(XLOG_DEBUG2, "%s: read global merr2mers map %s\n", "ucp_read_merr_to_mers_map",
             filename != nullptr ? filename : "");
        // Takes g_build itself, so a caller must not already hold it.
        std::lock_guard<std::mutex> l(g_build);
        map_free(g_mers_map);
        g_mers_map = map_create(MAP_STRING);
        return read_file(g_mers_map, filename, "UCP_MERR_TO_MERS_MAP");
    }
    CLOG(c, XLOG_DEBUG2, "%s: read merr2mers map %s\n", "ucp_read_merr_to_mers_map", filename != nullptr ? filename : "");
    map_free(as_map(c->merr_to_mers_map));
    c->merr_to_mers_map = map_create(MAP_STRING);
    return read_file(as_map(c->merr_to_mers_map), filename, "UCP_MERR_TO_MERS_MAP");
}

void ucp_load_maps(connector_t *c, const char *map_name) {
    // Does nothing for a null c, while the process-wide tables below are still handled. The
    // network table is not built here; that takes a separate call to ucp_populate_network_tree.
    populate_smpp_to_ec_map(c);
    populate_message_tree();
    bool load_global;
    {
        std::lock_guard<std::mutex> l(g_build);
        // The loader creates the map before reading, so even after an unreadable file the pointer
        // is normally set and later connectors do not try the file again.
        load_global = g_mers_map == nullptr && map_name != nullptr && map_name[0] != '\0';
    }
    // Must stay outside the block above: the loader locks g_build again.
    if (load_global) ucp_read_merr_to_mers_map(nullptr, map_name);
}

// ---- release ----------------------------------------------------------------------

void ucp_cleanup_connector(connector_t *c) {
    if (c == nullptr) return;
    map_free(as_map(c->smpp_to_ucp_ec_map));
    // Cleared so that no lookup follows a freed pointer and populate_smpp_to_ec_map can build the
    // map anew.
    c->smpp_to_ucp_ec_map = nullptr;
    map_free(as_map(c->smpp_nec_to_ucp_rsn_merr_map));
    c->smpp_nec_to_ucp_rsn_merr_map = nullptr;
    map_free(as_map(c->merr_to_mers_map));
    c->merr_to_mers_map = nullptr;
}

void ucp_cleanup(void) {
    // The lookups do not take this lock, so it does not protect them: threads that use the tables
    // must have ended before this runs.
    std::lock_guard<std::mutex> l(g_build);
    map_free(g_message_map);
    g_message_map = nullptr;
    map_free(g_network_map);
    g_network_map = nullptr;
    map_free(g_mers_map);
    g_mers_map = nullptr;
    // Without this reset, ucp_populate_network_tree would return at once and the network map would
    // stay null.
    g_network_built = false;
    g_config = nullptr;
}

}  // extern "C"
