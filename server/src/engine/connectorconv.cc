// Seams of the connector conversions.  See connectorconv.h.
#include "engine/connectorconv.h"

namespace {
connectorconv_hooks_t g_hooks;
}

extern "C" connectorconv_hooks_t *connectorconv_hooks(void) { return &g_hooks; }

extern "C" const char *connectorconv_cname(const connector_t *c) {
    return c != nullptr && c->name != nullptr ? c->name : "";
}

