// The proxy configuration of an incoming connector (PROXY / PROXYRAW): the
// outgoing connectors a client session is paired with, and how the pairing
// picks among them.  The connector loader builds it from the configuration
// text (daemon/connectorparse.h proxy_parse); the proxy sessions read it.
//
// Thread-safety: the loader builds and replaces it only while every
// connector thread is paused; `next` (the rotation index) is guarded by
// `lock` while sessions pick a target.
#pragma once

#include "base/lock.h"
#include "base/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_t connector_t;

// One target: the connector's name, and the connector once resolved (none
// at parse time).
typedef struct proxyentry_t {
    char *name;              // owned
    connector_t *connector;  // not owned
} proxyentry_t;

// Bits of proxyconfig_t.flags.
#define PROXYCONFIG_LB 0x2        // "/LB": load balancing over the targets
#define PROXYCONFIG_ORDERED 0x4   // more than one target without "LB"
#define PROXYCONFIG_RAW 0x8       // PROXYRAW
#define PROXYCONFIG_MULTI 0x10    // "/MULTI"

typedef struct proxyconfig_t {
    int next;         // rotation index
    int flags;
    mutex_t *lock;
    pbuf_t *entries;  // of proxyentry_t, freed with the array
} proxyconfig_t;

// A configuration without targets; null when memory runs out.
proxyconfig_t *proxyconfig_create(void);
// Frees the configuration with its entries (null ignored).
void proxyconfig_free(proxyconfig_t *p);
// Frees the name and the entry (the element free function of `entries`).
void proxyentry_free(void *entry);

#ifdef __cplusplus
}
#endif
