// IP allow lists: address ranges a client's address is tested against.
//
// An allow list is a pointer array (pbuf_t) of ipaccess_t entries it owns
// (free policy null: oqa_free), each an address and the number of leading
// bits that must match.  Lists restrict who may connect to an incoming
// connector (the connector's ACCESS list, `aah`, made by accessaddr_parse),
// from where a database user may log in (rows of `zavuseraccess`, read by
// the users module) and the connector's other address lists.  The general
// setting PERMIT_LOCALHOST admits the local host everywhere.
//
// Widths are checked when an entry is made: a width above the family's bit
// count (32 for IPv4, 128 for IPv6) is refused, so a comparison never reads
// past the address.
//
// Callers: connector creation (lists), the accept path of incoming
// connectors (ipaccess_allows, installed as the engine's access hook), login
// validation, the SMTP server.
//
// Thread-safety: lists are built while connectors are created or users
// loaded and only read afterwards; permit_localhost is written by the
// refresh while connector threads are paused.  All functions may be called
// from any thread on lists nobody changes.
//
// Failure: ipaccess_add returns -1 (logged) when the host does not resolve
// or the width does not fit; a null list admits nobody (but the local host
// under PERMIT_LOCALHOST).
#pragma once

#include "base/pbuf.h"
#include "base/tcp.h"
#include "engine/connector.h"
#include "model/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipaccess_t {
    zav_ipaddr_t addr;     // IPv4 or IPv6 socket address
    unsigned int ipwidth;  // leading bits that must match; 32 or 128 for one address
} ipaccess_t;

// Set from PERMIT_LOCALHOST (any value above 0) by ipaccess_refresh.
extern int permit_localhost;

// A new empty list (entries freed with the list).
pbuf_t *ipaccess_list_create(void);
// Resolves host (numeric or a name) and appends one entry per address found
// with the given width (negative: the family's full width).  0, or -1 when
// the host does not resolve or no address takes the width (logged).
int ipaccess_add(pbuf_t *list, const char *host, int width);
// 1 when the entry admits the client address, else 0.
int ipaccess_findaccess(const ipaccess_t *entry, const zav_ipaddr_t *client);
// 1 when the client is admitted: the local host (numeric "127.0.0.1" or
// "::1") under permit_localhost, else some entry of the list; a null list
// admits nobody else.
int ipaccess_isok(const pbuf_t *list, const zav_ipaddr_t *client);
// ipaccess_isok for a numeric address text; text that is no address is
// admitted by nothing but never crashes.
int ipaccess_isok_ip(const pbuf_t *list, const char *ip);
// Reads PERMIT_LOCALHOST from the configuration (null: the current one);
// returns whether it is set.  At start and on every refresh.
int ipaccess_refresh(const dynconf3_t *conf);
// The accept check of an incoming connector: 1 when the connector has no
// ACCESS list or its list admits the numeric peer address, else 0.
int ipaccess_allows(connector_t *c, const char *ip);
// 1 when the numeric address text is a local address admitted by
// PERMIT_LOCALHOST.
int ipaccess_is_permitted_localhost(const char *ip);

#ifdef __cplusplus
}
#endif
