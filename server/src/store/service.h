// Remote services: HTTP endpoints the server calls with JSON bodies.
//
// Each SERVICE section of "server.cfg" names one service: its URL (with
// failover alternatives and their circuit breakers, base/url.h) and how
// many requests may run at once (INSTANCES).  A service keeps a pool of
// libcurl easy handles, one per instance, created on demand and reused so
// that connections stay open between requests.  service_perform makes one
// round trip: it takes an instance (waiting while all are busy), tries the
// URL's alternatives in turn and gives the instance back.
//
// Users: the queue-entry store's remote backend (service_qe.h) and the
// credit updates of database profiles (db_get_credit_service, whose finder
// services_init installs).
//
// Logging: every request and its outcome go to the service's own log
// ("service." + name) whatever the level.  The request URL is built from
// the address's parts without its user information: a user name and
// password of the SERVICE URL travel as HTTP authentication, so they never
// reach a log line.
//
// Thread-safety: any connector thread runs round trips; each gets its own
// instance.  The registry is changed only by the configuring thread
// (start-up, shutdown).  A URL object is reference-counted, so a section
// read again replaces it while requests are under way.
//
// Lifecycle: services_init before the configuration is read;
// services_create_all after the connectors exist; services_stop_all at
// shutdown once nothing uses services any more; services_cleanup at the
// very end.
//
// Failure: service_perform returns 0 for an answered request with a status
// below 400, a positive libcurl code (7 could not connect, 28 timed out or
// no instance or every alternative paused, 42 aborted because the child on
// whose behalf it ran is terminating), or the negative HTTP status for 400
// and above.  Every failure opens the failing alternative's breaker.
#pragma once

#include <curl/curl.h>

#include "base/oqathread.h"
#include "base/pbuf.h"
#include "base/pool.h"
#include "base/refcounter.h"
#include "base/vbuf.h"
#include "model/dynconf3.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_t connectorchild_t;
typedef struct qe_match_t qe_match_t;

// Fixed settings of every handle.
#define SERVICE_CONNECT_TIMEOUT 3  // seconds
#define SERVICE_TIMEOUT 10         // seconds, the whole transfer

// The libcurl codes this module itself reports.
#define SERVICE_RC_TIMEOUT 28
#define SERVICE_RC_ABORTED 42

typedef struct service_t {
    mutex_t *lock;
    thread_state_t state;  // bit 0x40 once the services are stopped
    refcounter_t *url;     // the current url_t
    char *name;
    pool_t *instances;     // of service_instance_t
} service_t;

typedef struct service_instance_t {
    service_t *service;
    CURL *handle;
    struct curl_slist *headers;  // "Content-Type: application/json"
    vbuf_t respbuf;              // used when the caller passes none
    connectorchild_t *cc;        // on whose behalf the current request runs
} service_instance_t;

// What the services need of the connector engine; installed before threads
// start (zavd does not start with one of them empty).
typedef struct service_engine_t {
    // Appends the child's "(connector,instance)" text.
    void (*child_name)(connectorchild_t *cc, vbuf_t *out);
    // 1 when the child has been told to terminate or its connector was
    // removed by a reload: a transfer on its behalf is aborted.
    int (*child_abort)(connectorchild_t *cc);
    // The child's connector.
    connector_t *(*child_connector)(connectorchild_t *cc);
    // The requesting child and the requested user name (appended; nothing
    // for none) of a dequeue filter.
    connectorchild_t *(*match_child)(qe_match_t *match);
    void (*match_username)(qe_match_t *match, vbuf_t *out);
} service_engine_t;

// Copies the hooks; null removes them.
void service_set_engine(const service_engine_t *engine);
const service_engine_t *service_get_engine(void);

// Creates the empty registry (a second call keeps the first) and makes the
// database profiles find their credit services here.  Returns the registry.
pbuf_t *services_init(void);
// service_create_one for every SERVICE section.  0.
int services_create_all(dynconf3_t *conf);
// Registers or updates the service of one section.
void service_create_one(const char *name, const conf_section_t *section);
// A new service (not registered); null for a URL that does not parse.
service_t *service_create(const char *name, const char *url, int instances);
// Null for a null name, no registry or no such service.
service_t *service_find(const char *name);
// One round trip; see the header's failure list.  cc, url_args and
// respbuf may be null; null postdata makes a GET.
int service_perform(service_t *service, connectorchild_t *cc, const char *action, const char *url_args,
                    const char *postdata, vbuf_t *respbuf);
// Shrinks every pool to 0 and destroys the idle instances.
void services_stop_all(void);
// Frees the registry with every service.
void services_cleanup(void);

#ifdef __cplusplus
}
#endif
