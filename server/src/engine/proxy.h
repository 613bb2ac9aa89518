// Proxy sessions: a client session on an incoming connector with a PROXY or
// PROXYRAW configuration is paired with one or more instances of outgoing
// connectors.  The client's session is the master of the pairing, each
// partner instance a slave.  This module owns the pairing state of every
// child (its proxyinfo_t), the choice and claiming of partner instances,
// the relay of bind and unbind between the two sides, the choice of the
// partner for each message and the end of a pairing.  The drivers call it
// at bind, bind response, unbind and unbind response; the engine's threads
// call it when a session starts and ends.
//
// Thread-safety: master and partners run on different connector threads.
// Lock order: the connector's proxy configuration lock, then a partner
// connector's childlock (while claiming), then a child's threadlock, then
// its proxy flag lock; and the configuration lock, then a master's proxy
// lock, then a partner's proxy lock.  No function here holds a partner's
// lock while it takes its master's.
//
// Failure: a child that has gone is treated as absent everywhere (looked up
// again by connector and instance at every use); memory exhaustion makes a
// pairing fail (0) rather than half-built.
#pragma once

#include "base/lock.h"
#include "base/pbuf.h"
#include "engine/connector.h"
#include "engine/proxyconfig.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Proxy flags of a child (proxyinfo_t.flags).
#define PROXYF_RAW 0x08            // raw relay of protocol packets
#define PROXYF_MULTI 0x10          // pair with one instance of every target
#define PROXYF_LOGIN_RELAYED 0x20  // a bind result reached this master
#define PROXYF_OWN_BIND 0x40       // a bind of this session is under way (raw)
#define PROXYF_LOGGED_OUT 0x80     // logged out
#define PROXYF_DISCONNECTING 0x100
#define PROXYF_IDLE_AFTER 0x200    // go idle once the partner has logged out

// The answer callback of a relayed bind or unbind: the client's child, the
// partner's result as a message (or null: no message), the client's
// transaction number.  The callback owns the message.
typedef void post_login_response_t(connectorchild_t *cc, QE *qe, int trn);

// A child named by its connector and instance.
typedef struct proxyentryinfo_t {
    connector_t *connector;
    int instance;
} proxyentryinfo_t;

// A relayed request's origin: the transaction number it had there.
typedef struct proxytrninfo_t {
    int trn;
    proxyentryinfo_t *entryinfo;  // owned
} proxytrninfo_t;

struct proxyinfo_t {
    int flags;          // under flaglock
    int current;        // index of the partner used last for routing; -1 none
    int login_trn;
    int logout_trn;
    mutex_t *flaglock;
    mutex_t *lock;      // everything below
    pbuf_t *entries;    // of proxyentryinfo_t: partners of a master, the master of a partner
    void *trnmap;       // transaction number -> proxytrninfo_t (proxy_trnmap_*)
    QE *login_qe;       // the client's bind, owned
    post_login_response_t *post_login_response;
    post_login_response_t *post_logout_response;
    // A partner (without state machine) claimed for a pairing whose
    // session its thread has yet to end: set at the claim, cleared by its
    // thread once it waits for work again, free (proxy_partner_idle).  No
    // claim while it is set.  Under the child's threadlock.
    int claimed;
};

// ---- records ------------------------------------------------------------------

// A child's record; its flags take the raw and multi bits of the
// connector's proxy configuration (c may be null).
proxyinfo_t *proxyinfo_create(connector_t *c);
void proxyinfo_free(proxyinfo_t *p);
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc);
// Frees an entry (the signature lets the message model release one).
void proxyentryinfo_free(const void *e);
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo);
void proxytrninfo_free(proxytrninfo_t *t);
// The child an entry names, or null (logged) when it has gone.
connectorchild_t *proxyentry_getcc(connectorchild_t *cc, const proxyentryinfo_t *e);

// The sequence-number map of a child (under p->lock held by the caller):
// put replaces (and frees) an entry of the same number; take removes and
// returns it (null when absent).
void proxy_trnmap_put(proxyinfo_t *p, int trn, proxytrninfo_t *t, connectorchild_t *cc);
proxytrninfo_t *proxy_trnmap_take(proxyinfo_t *p, int trn);
int proxy_trnmap_size(proxyinfo_t *p);

// ---- state and flags ------------------------------------------------------------

int cc_getproxyflags(connectorchild_t *cc);
// Sets bits; newly set 0x100 drops the child's pending operations.  The new
// flags.
int cc_setproxyflag(connectorchild_t *cc, int bits);
void cc_clearproxyflag(connectorchild_t *cc, int bits);
// The proxy state with this module's side effects: FREE clears 0x100;
// CONNECTING or CONNECTED wakes a child without state machine with
// OK_TO_CONNECT.
void proxy_setstate(connectorchild_t *cc, int state);
// 1 when the child is a master with partner entries.
int cc_hasproxyentries(connectorchild_t *cc);

// ---- pairing ------------------------------------------------------------------------

int connector_getproxyinstance(connectorchild_t *cc);
// Claims an instance of the next target; with none free while one of its
// instances is ending the session of its last pairing, waits for that one
// (a few seconds at most) rather than turning the client away.
int connector_getnextproxyinstance(connectorchild_t *cc);
int proxy_connect_multi(connectorchild_t *cc);
connectorchild_t *proxy_find_free_child(connectorchild_t *cc, connector_t *partner);
int proxy_cc_is_free(connectorchild_t *candidate);
void proxy_connect(connectorchild_t *master, connectorchild_t *partner, int clear);
connector_t *proxy_get_connector(connectorchild_t *cc, proxyentry_t *entry);
// A new list (not owning its elements) of the existing children the
// child's entries name.
pbuf_t *proxy_get_proxy_ccs(connectorchild_t *cc);
void connector_clearmyproxy(connectorchild_t *cc);
// The first partner child, or null.
connectorchild_t *proxy_first_partner(connectorchild_t *cc);
// Claims a free instance of that connector for a master that lost a
// partner there, pairs it without dropping the others and sends it the
// kept bind.  1 when one was found.
int proxy_reconnect(connectorchild_t *master, connector_t *c);

// ---- relay --------------------------------------------------------------------------

int proxy_login(connectorchild_t *master, QE *qe, int trn, post_login_response_t *reply);
void proxy_login_reply(connectorchild_t *partner, QE *qe, int fatal);
int proxy_logout(connectorchild_t *master, QE *qe, int trn, post_login_response_t *reply);
int proxy_logout_reply(connectorchild_t *cc);
int proxy_disconnect_me(connectorchild_t *cc);
// A child whose reader has ended or that is destroyed: a pairing still
// alive ends for the other side too (proxy_disconnect_me), then the child
// is unlinked (connector_clearmyproxy).
void proxy_release_child(connectorchild_t *cc);
// A teardown of the child's pairing runs from enter to leave (they nest
// and may come from any thread); while one runs the child takes no new
// session and is not claimed as a partner (proxy_teardown_running).
void proxy_teardown_enter(connectorchild_t *cc);
void proxy_teardown_leave(connectorchild_t *cc);
int proxy_teardown_running(connectorchild_t *cc);
// A partner's thread, looking for work with no connection: when its state
// is FREE (its last pairing over), it may be claimed again, and masters
// waiting for a partner of its connector look again.
void proxy_partner_idle(connectorchild_t *cc);
int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *partner);
void proxy_disconnect(connectorchild_t *cc);
// Queues the message for that instance of target (taken in every case); 0
// or the routing sink's refusal.
int proxy_send_to(connectorchild_t *cc, QE *qe, connector_t *target, int instance);
// A copy to every entry; the message stays the caller's.
void proxy_send_to_all(connectorchild_t *cc, QE *qe);
void proxy_wakeup_all(connectorchild_t *cc, int event);

// ---- routing ------------------------------------------------------------------------

connector_t *proxy_nextroutingtarget(connectorchild_t *master, QE *qe, int *instance, connector_t *wanted);
proxyentryinfo_t *proxy_find_entry(connectorchild_t *master, connector_t *wanted);
connector_t *proxy_routingtarget(connectorchild_t *cc);
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid);

void proxy_printslave(connectorchild_t *cc, const char *function, const char *text);

#ifdef __cplusplus
}
#endif
