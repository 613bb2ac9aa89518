#include "base/protocol.h"

#include <iterator>

namespace {

// Indexed by protocol number; 12 is a retired protocol that still has a name
// in old logs.
constexpr const char *kProtocolNames[] = {
    "NONE", "ZRP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
    "EBE",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",   "CMG", "DLL",  "ROUTE",
};

}  // namespace

extern "C" const char *connector_getprotocolstr(int protocol) {
    // Out-of-range numbers come from corrupt records or configuration and
    // must not index past the table.
    if (protocol < 0 || protocol >= static_cast<int>(std::size(kProtocolNames))) return "UNK";
    return kProtocolNames[protocol];
}
