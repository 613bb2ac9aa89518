// The connector loader: CONNECTOR sections of one configuration object
// turned into configured connector objects.
//
// connector_createall runs once at start-up (verification mode turns every
// problem into a failure) and again on every refresh and reload with the new
// configuration.  Each pass creates the connectors that are new, re-applies
// every key to those that exist (the same objects, so queues, children and
// threads survive), and retires the connectors whose section has gone
// (flags2 0x400; their queues are re-routed through the engine's
// connector_reroute_if_needed).  Each application starts from fixed
// defaults, so a key deleted from a section returns to its default;
// protocol, sub-protocol, type and an incoming connector's listening address
// are fixed at creation.
//
// A section is applied to a fresh scratch connector and the result moved
// into the live connector only when the whole section applied: a refresh
// with one bad key leaves the running connector exactly as it was (its IP
// list, TLS context, options and lists), it does not half-apply.
//
// The other parts are called directly: the protocol drivers' slot-filling
// set-ups (a fixed table by protocol; a protocol without an entry has
// nothing to set up), the UCP maps, routing files, connector groups,
// condition lists, plugins, driver libraries and URL handlers, retry
// schemes, notifiers, flood filters, the delivery-report support of a
// protocol and the persisted connector state.
//
// Thread-safety: a pass runs on the main thread at start-up and on the
// refreshing thread while every connector thread is paused.  Not reentrant.
//
// Secrets: passwords (PASSWORD, XAUTHPASSWORD, SSL_PASSWORD, the password
// part of an address) never appear in a log line; they are shown as "***".
#pragma once

#include <time.h>

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

// The state of one pass; owned by connector_createall.
typedef struct creation_t {
    int disable_messagebody;    // general DISABLE_MESSAGEBODY
    int disable_messageoption;  // general DISABLE_MESSAGEOPTION
    int pdulog;                 // general PDULOG above 0
    int pdulogdb;               // general PDULOGDB above 0
    int update;                 // 1 on a refresh or reload
    int test;                   // 1 in verification mode
    int rc;                     // -1 once any connector, group or reference failed
    time_t now;
    vbuf_t smpptz;
    vbuf_t logdb_events;
    vbuf_t ucp_merr_to_mers_map;
    vbuf_t ssl_keyfile;
    vbuf_t ssl_password;
    const dynconf3_t *dc3;
    connector_t *connector;     // the connector being configured (the scratch copy on an update)
    vbuf_t vbuf;                // scratch buffer of the string getters
    // Where the section being applied stands.
    int section_failed;         // a fatal failure: the section is not applied
    connector_t *existing;      // the live connector on an update, else null
} creation_t;

// Bits of the `inout` argument of connector_valid_option and the setters
// whose names end in 2.
#define CONNECTOR_OUT_ONLY 0x1
#define CONNECTOR_IN_ONLY 0x2

// The protomask bit of a protocol_t; 0 as a mask accepts every protocol.
#define PROTO(p) (1u << (p))

// The general ROUTEDLR (owned; null when empty) and CONNECTORLOGDB of the
// last pass.
extern char *routedlr;
extern int connectorlogdb;

// 0, or 1 when `test` is set and anything failed (the caller ends with exit
// code 1).  See the header essay and the seams registry for what the daemon
// does around it.
int connector_createall(dynconf3_t *conf, int update, int test);
// What the last pass could not apply, one line each, for a report beyond
// the log (the log has the reasons): a connector not created or keeping its
// previous configuration, errors in a users file, a reference (FAILOVER,
// REDIRECT, PROXY, ...) to no connector, a group that could not be made.
// Appends the lines, each ending in "\n", to out (may be null); the number
// of lines.  The pass's own result does not depend on them outside
// verification mode: the caller decides what they mean.
int connector_createall_problems(vbuf_t *out);
// Applies one CONNECTOR section (the result only through cr->rc).
void connector_createone(const char *name, conf_section_t *section, creation_t *cr);
// Frees what the passes keep (routedlr).  At shutdown.
void connectorcreate_cleanup(void);

// The ADDRESS and SUBADDRESS of the connector being configured; sets
// *want_tls for a TLS address.  0 or -1.
int connector_setaddress(conf_section_t *section, creation_t *cr, int *want_tls);

// Checks at the end of a pass.
void connectors_check_references(int *rc);
// (The engine's connector_isok answers whether a connector can take a
// preferred route now; this is the configuration check.)
void connector_config_isok(connector_t *c, int *rc);
void connector_check_reference(connector_t *c, const char *reference, const char *option, int *rc);
void connector_proxy_ok(connector_t *c, int *rc);
int connector_outok(connector_t *c, const char *keyword);
int connector_validprotocol(creation_t *cr, connector_t *c, const char *option, unsigned protomask,
                            const char *names);
void connector_resetretry(connector_t *c);
void connector_resetretry_cc(connectorchild_t *cc);
int connector_valid_option(creation_t *cr, conf_name_t key, int inout, unsigned protomask);

// The setter family: each reads one key of the section (or an inherited
// section).  Those ending in 2 check the direction and protocol first and
// return 1 when the key was present and accepted; an absent key leaves the
// target untouched.
void connector_update_if_set(conf_section_t *section, conf_name_t key, int *target);
void connector_set_flag(conf_section_t *section, conf_name_t key, int *flagword, int bit);
int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t *buf);
void connector_set_string(creation_t *cr, conf_section_t *section, conf_name_t key, char **target);
void connector_set_option(creation_t *cr, conf_section_t *section, conf_name_t key, int option);
void connector_set_foption(creation_t *cr, conf_section_t *section, conf_name_t key, int option);
int connector_set_option2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                          unsigned protomask, int option);
int connector_set_string2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                          unsigned protomask, char **target);
int connector_set_vbuf2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                        unsigned protomask, vbuf_t *buf);
int connector_set_int2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                       unsigned protomask, int *target);
int connector_set_flag2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                        unsigned protomask, int *flagword, int bit);

// Fills the engine's protocol_cleanup with the release of what the SMPP and
// UCP drivers keep beside a connector (their map files).  Once at start.
void connectorcreate_install(void);

#ifdef __cplusplus
}
#endif
