// connector2: the client programs' stand-in for the parts of the connector
// registry that the protocol codecs and the HTTP message layer reach (log
// checks, the hook table, a connector's options, the first-read mark).  A client has no connector, so each answers as the real
// one does for an absent connector, and nothing of the engine, the stores
// or their databases is linked into a client program.
//
// Linked into zavclient, zavsend and zavstat in place of the core
// library's connector modules (server/CMakeLists.txt); never part of the
// core library, where the real ones live.
#include "engine/connector.h"
#include "engine/connectorconnect.h"

connector_hooks_t *connector_hooks(void) {
    // Every hook absent: the codecs' optional calls (PDU logs, charging)
    // are skipped.
    static connector_hooks_t none{};
    return &none;
}

int connectorchild_logcheck(void *, int) { return 1; }

const char *connector_option_get(connector_t *, int) { return nullptr; }

void connector_get_username(connectorchild_t *, vbuf_t *) {}

void connector_logout(connectorchild_t *) {}

int connector_uses_xauth(const connector_t *) { return 0; }

int connector_readok(connectorchild_t *) { return 0; }
