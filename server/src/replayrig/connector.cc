#include "replayrig/connector.h"

#include "replayrig/instance.h"
#include "replayrig/report.h"

pdu_connector_t *pdu_connector_create(const char *name) {
    auto *c = new pdu_connector_t;
    c->name = name != nullptr ? name : "";
    return c;
}

void pdu_connector_free(pdu_connector_t *c) {
    if (c == nullptr) return;
    for (instance_t *in : c->instances) instance_free(in);
    delete c;
}

instance_t *pdu_connector_get_instance(pdu_connector_t *c, int number) {
    if (c == nullptr) return nullptr;
    if (number < 0 || number > PDU_CONNECTOR_MAX_INSTANCE) {
        prlog(0, "%s: %s instance number %d is out of range (0 to %d)\n", "pdu_connector_get_instance",
              c->name.c_str(), number, PDU_CONNECTOR_MAX_INSTANCE);
        all_ok = 0;
        return nullptr;
    }
    if (static_cast<size_t>(number) >= c->instances.size()) c->instances.resize(static_cast<size_t>(number) + 1, nullptr);
    instance_t *&slot = c->instances[static_cast<size_t>(number)];
    if (slot == nullptr) slot = instance_create(c, number);
    return slot;
}
