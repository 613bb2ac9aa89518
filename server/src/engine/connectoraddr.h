// Address conversion: the source and destination rules of a connector and
// the type of number (TON) and numbering plan (NPI) that go with them.
//
// Every message has its addresses rewritten twice: on reception by the
// connector it arrived on (incoming direction, connector_setaddresses,
// before routing) and on sending by the connector that sends it (outgoing
// direction, connector_getaddresses, just before the operation is
// encoded).  One address goes through a fixed chain (connector_formataddr):
// the forced address, else a default for an empty one; then for e-mail
// leaving through a normal-message connector that does not send mail the
// cut at "@" (a mail taken in keeps its whole address), the remove-prefix
// and require-prefix options, the prefix replacement rules (all of them, each
// on the result of the one before), the regular-expression substitutions.
// Around the chain come the address access lists, the bound user's forced
// and valid sources, the incoming destination pattern, the translation
// pools and digit masquerading (outgoing source masqueraded, incoming
// destination unmasqueraded).
//
// The connector's slots addressinfo[ADDRESSINFO_IN|OUT][SOURCE|DEST]
// [FORCED|DEFAULT] hold the forced and default addresses, TONs and NPIs
// (-1 and null when not set); tonnpi_values the automatic TON/NPI choices
// (short code TON, NPI, alphanumeric TON, NPI, other TON, NPI).
//
// Results are the message result codes: 0, 8 invalid destination, 9
// invalid source, or the translation pools' code.  A masquerading failure
// never rejects: the address goes on unchanged and a warning is logged.
//
// Callers: protocol drivers and the ZRP intake, on the thread of the child
// handling the message.  Address buffers belong to the caller and are
// rewritten in place.  Connector settings are read without locks; the
// child's userlock is held for the whole incoming source rewrite and
// released before the access check.  Access lists, pools, users and the
// connector log are reached through connectorconv_hooks().
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// The rewrite chain on one address.  The two prefix options are message
// option numbers looked up among the connector's default options, or -1;
// forced, def and the lists may be null.
void connector_formataddr(connector_t *c, int msgtype, const char *forced, const char *def,
                          vbuf_t *addr, int removeprefix, list_t *replacements, int requireprefix,
                          const sublist_t *substitutions);
// One replacement rule (a replace_t) applied to an address (a vbuf_t): an
// empty find-prefix always prepends, another replaces a matching head.
// The per-element function of a replacement list.
void connector_replace_prefix(void *rule, void *addr);
// 0 when the access lists allow the address (user type 0 sender, 1
// receiver; an empty address always passes); -1 after a REJECT record in
// the connector log.
int connector_check_address(connectorchild_t *cc, const char *address, int usertype);

// Outgoing: fills dest (and source when given) with the message's formatted
// addresses; the message itself changes only through the pools.
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
// Incoming: stores the received addresses as ORIGSOURCEADDR/ORIGDESTADDR,
// formats them and stores them as SOURCEADDR/DESTADDR.  *forced_source
// (when given) becomes 1 when a forced source address was applied.
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source);
// The three steps of connector_setaddresses: 0 or 9; 0 or 8; 0 or the
// pools' code.  A null buffer to connector_setformattedaddresses leaves that
// option of the message as it is.
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced_source);
int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype);
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);

// Masquerade (outgoing source) or unmasquerade (incoming destination) in
// place; no key, or an address not longer than the clear prefix, leaves
// it alone, and so does a failure (logged).
void qe_masq(connector_t *c, vbuf_t *addr);
void qe_unmasq(connector_t *c, vbuf_t *addr);
// The work behind them: the clear prefix is copied, the rest masqueraded
// into out, whose room *outlen gives on entry and whose length it holds on
// success.  0, or the masquerading error (logged).
int qe_domasq(connector_t *c, const char *orig, int origlen, char *out, int *outlen);
int qe_dounmasq(connector_t *c, const char *orig, int origlen, char *out, int *outlen);

// 5 alphanumeric (a character other than a digit or "+"), 6 short code (at
// most 5 characters), 0 other.
int connector_automatictype(const char *addr, int len);

// The TON and NPI to send for the source (0) or destination (1) in the
// incoming (0) or outgoing (1) direction: forced, else the message's, else
// (source with AUTOMATICTONNPI) by the address's form, else the default;
// -1 when none.  addr is the final address (may be null).
int connector_getaddrton(connector_t *c, const QE *qe, int sourcedest, int inout, const vbuf_t *addr);
int connector_getaddrnpi(connector_t *c, const QE *qe, int sourcedest, int inout, const vbuf_t *addr);
// Stores the TON or NPI of a received address (val -1: none received):
// forced, else val, else the default; nothing when that is -1.
void connector_setaddrton(connector_t *c, QE *qe, int sourcedest, int inout, int val);
void connector_setaddrnpi(connector_t *c, QE *qe, int sourcedest, int inout, int val);

// Installs what the address-translation pools (store/sat.h) ask of a
// connector: its pools, its children's names and log levels.  Once at
// start-up, before the pools load.
void connectoraddr_install(void);

#ifdef __cplusplus
}
#endif
