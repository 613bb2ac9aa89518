// Display names and the debug dump.  See connectorstr.h.
#include "engine/connectorstr.h"

#include <string>

#include "base/hex.h"
#include "base/log.h"

namespace {

constexpr const char *kStateStr[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};
constexpr int kStates = sizeof kStateStr / sizeof kStateStr[0];

}  // namespace

extern "C" {

const char *connector_getstatestr(int state) {
    return state >= 0 && state < kStates ? kStateStr[state] : "";
}

const char *connector_gettypestr(int type) {
    switch (type) {
    case 1:
        return "IN";
    case 2:
        return "OUT";
    default:
        return "UNK";
    }
}

void xpdudump(const char *label, const void *bytes, int len) {
    if (log_level_get(&xloglevel) <= XLOG_INFO || len <= 0 || bytes == nullptr) return;
    // Pairs separated by blanks, and one blank after the last pair too.
    std::string dump(3 * static_cast<size_t>(len) + 1, '\0');
    int n = hex_encode3(dump.data(), bytes, len);
    dump.resize(static_cast<size_t>(n));
    dump.push_back(' ');
    if (label != nullptr)
        xlog(XLOG_DEBUG, "%s: %s %s\n", "xpdudump", label, dump.c_str());
    else
        xlog(XLOG_DEBUG, "%s: %s\n", "xpdudump", dump.c_str());
}

}  // extern "C"
