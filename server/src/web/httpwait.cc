#include "web/httpwait.h"

#include <string_view>

#include "engine/connectorwait.h"
#include "web/http.h"

namespace {

constexpr int kHttpProtocols[] = {PROTOCOL_HTTP, PROTOCOL_MM1, PROTOCOL_EAIF, PROTOCOL_MM7, PROTOCOL_PAP,
                                  PROTOCOL_CMGPAP};

int head_most(const connector_t *) {
    const http_limits_t *l = http_get_limits();
    return l->requestline + l->headerblock + 16;
}

int head_whole(const connector_t *, const char *bytes, int n) {
    const std::string_view seen(bytes, static_cast<size_t>(n));
    // An empty first line is whole too: the instance ends the session.
    if (seen.front() == '\n' || seen.substr(0, 2) == "\r\n") return 1;
    return seen.find("\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos ? 1 : 0;
}

}  // namespace

extern "C" {

void httpwait_install(void) {
    for (int protocol : kHttpProtocols) connectorwait_protocol(protocol, head_whole, head_most, nullptr);
    connectorwait_install();
}

void httpwait_shutdown(void) { connectorwait_shutdown(); }

int httpwait_waiting(void) { return connectorwait_waiting(); }

int httpwait_ready(void) { return connectorwait_ready(); }

}  // extern "C"
