/*
 * Creates and frees connectors, hands out their replay sessions by number and opens the port an
 * outgoing connector is sent to. Sessions are made lazily, so a connector starts with an empty
 * table that grows as numbers are asked for. The connector owns both its sessions and its
 * listener, and freeing it releases them.
 */
#include "replayrig/connector.h"

#include <arpa/inet.h>

#include <cstdio>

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
    if (c->listener != nullptr) {
        nng_stream_listener_close(c->listener);
        nng_stream_listener_free(c->listener);
    }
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
    // The table is indexed directly by number, so asking an empty one for 3 gives four slots, 0 to
    // 2 null. The slot reference below must be taken after this resize, which may move the
    // storage.
    if (static_cast<size_t>(number) >= c->instances.size()) c->instances.resize(static_cast<size_t>(number) + 1, nullptr);
    instance_t *&slot = c->instances[static_cast<size_t>(number)];
    if (slot == nullptr) slot = instance_create(c, number);
    return slot;
}

int open_incoming_port(pdu_connector_t *c) {
    static const char *const kFn = "open_incoming_port";
    // Only the server under test dials the runner: the listener is on the
    // loopback address, not on every address of the host.
    int rv = nng_stream_listener_alloc(&c->listener, "tcp://127.0.0.1:0");
    if (rv != 0) {
        fprintf(stderr, "%s: nng_stream_listener_alloc returned %d\n", kFn, rv);
        c->listener = nullptr;
        return -1;
    }
    rv = nng_stream_listener_listen(c->listener);
    if (rv != 0) {
        fprintf(stderr, "%s: nng_stream_listener_listen returned %d\n", kFn, rv);
        // Clearing the pointer after the free keeps pdu_connector_free from closing and freeing
        // the same listener again.
        nng_stream_listener_free(c->listener);
        c->listener = nullptr;
        return -1;
    }
    nng_sockaddr sa;
    // Port 0 was requested, so the real port is known only once the listener is bound. On failure
    // here the listener stays in the connector, and pdu_connector_free releases it.
    rv = nng_stream_listener_get_addr(c->listener, NNG_OPT_LOCADDR, &sa);
    if (rv != 0 || sa.s_family != NNG_AF_INET) {
        fprintf(stderr, "%s: nng_stream_get LOCADDR returned %d, addr has family %d\n", kFn, rv,
                rv == 0 ? static_cast<int>(sa.s_family) : -1);
        return -1;
    }
    const int port = ntohs(sa.s_in.sa_port);
    prlog(2, "%s: listener for connector %s is on port %d\n", kFn, c->name.c_str(), port);
    c->port = std::to_string(port);
    return 0;
}
