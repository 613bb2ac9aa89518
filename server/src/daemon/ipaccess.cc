/*
 * Decides whether a client address is admitted by a list of IPv4 and IPv6 address prefixes.
 * ipaccess_add turns a host text into entries, with append_entry fitting each width to its address
 * family, and the checks lead from a peer's text or socket address down to ipaccess_findaccess,
 * which compares leading bits. The first matching entry admits the client. The shared
 * permit_localhost is tested before the list, so the local host can pass even when no entry names
 * it.
 */
#include "daemon/ipaccess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "base/log.h"
#include "base/vbuf.h"

// Starts at 0, so the local host gets no special treatment until a refresh finds the setting above
// 0.
int permit_localhost = 0;

namespace {

const char *const kFnAdd = "ipaccess_add";
const char *const kFnFind = "ipaccess_findaccess";

int family_bits(int family) { return family == AF_INET ? 32 : family == AF_INET6 ? 128 : -1; }

// The address bytes of an IPv4 or IPv6 socket address (network order) and
// their count; null for another family.
const unsigned char *address_bytes(const zav_ipaddr_t *a, int *len) {
    const auto *sa = reinterpret_cast<const struct sockaddr *>(&a->addr);
    if (sa->sa_family == AF_INET) {
        *len = 4;
        // The result points into the caller's address rather than to a copy, so it is valid only
        // as long as that address is.
        return reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const struct sockaddr_in *>(&a->addr)->sin_addr);
    }
    if (sa->sa_family == AF_INET6) {
        *len = 16;
        return reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const struct sockaddr_in6 *>(&a->addr)->sin6_addr);
    }
    *len = 0;
    return nullptr;
}

int family_of(const zav_ipaddr_t *a) { return reinterpret_cast<const struct sockaddr *>(&a->addr)->sa_family; }

std::string numeric_text(const zav_ipaddr_t *a) {
    char buf[INET6_ADDRSTRLEN + 1];
    ipaddr_name(a, buf, sizeof buf, 1);
    return buf;
}

// A numeric IPv4 or IPv6 text as a socket address; false for anything else.
bool parse_numeric(const char *text, zav_ipaddr_t *out) {
    memset(out, 0, sizeof *out);
    struct sockaddr_in v4;
    memset(&v4, 0, sizeof v4);
    // inet_pton returns 1 only for a complete numeric address, so a host name or a text with a
    // trailing "/24" falls through both attempts and gives false.
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        ipaddr_set(out, reinterpret_cast<struct sockaddr *>(&v4), sizeof v4);
        return true;
    }
    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof v6);
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        ipaddr_set(out, reinterpret_cast<struct sockaddr *>(&v6), sizeof v6);
        return true;
    }
    return false;
}

// Appends one entry; false when the width does not fit the family.
bool append_entry(pbuf_t *list, const struct sockaddr *sa, socklen_t len, int width, const char *host) {
    int bits = family_bits(sa->sa_family);
    if (bits < 0) return false;
    // Checked before anything is allocated. With width 64 an IPv4 address is dropped (64 > 32)
    // while an IPv6 one is kept (64 <= 128).
    if (width > bits) {
        xlog(XLOG_WARNING, "%s: width %d is more than the %d bits of %s, entry dropped\n", kFnAdd, width,
             bits, host);
        return false;
    }
    auto *e = static_cast<ipaccess_t *>(oqa_calloc(1, sizeof(ipaccess_t)));
    if (e == nullptr) return false;
    ipaddr_set(&e->addr, sa, len);
    // A negative width asks for one single address: -1 is stored as 32 for IPv4 and 128 for IPv6.
    e->ipwidth = static_cast<unsigned>(width < 0 ? bits : width);
    if (pbuf_append(list, e) != 0) {
        // The list owns an entry only after a successful append, so on failure it must be freed
        // here.
        oqa_free(e);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// The null free policy means oqa_free, so entries put into this list must come from oqa_calloc, as
// append_entry does it.
pbuf_t *ipaccess_list_create(void) { return pbuf_create(4, 0, nullptr); }

int ipaccess_add(pbuf_t *list, const char *host, int width) {
    if (list == nullptr || host == nullptr) return -1;
    // A numeric address needs no resolver, and must not depend on which
    // families have configured interfaces.
    zav_ipaddr_t numeric;
    if (parse_numeric(host, &numeric))
        return append_entry(list, reinterpret_cast<struct sockaddr *>(&numeric.addr), numeric.addrlen,
                            width, host)
                   ? 0
                   : -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from returning the same address once per type,
    // which would append duplicate entries.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n", kFnAdd, host, errno, rc,
             gai_strerror(rc));
        return -1;
    }
    int added = 0;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        if (append_entry(list, ai->ai_addr, ai->ai_addrlen, width, host)) added++;
    freeaddrinfo(res);
    // One accepted address is enough for success. A name with an IPv4 and an IPv6 address, added
    // with width 64, gets only the IPv6 entry and still returns 0.
    return added > 0 ? 0 : -1;
}

int ipaccess_findaccess(const ipaccess_t *entry, const zav_ipaddr_t *client) {
    if (entry == nullptr || client == nullptr) return 0;
    int cfam = family_of(client);
    if (cfam != AF_INET && cfam != AF_INET6) {
        xlog(XLOG_WARNING, "%s: unknown address family %d\n", kFnFind, cfam);
        return 0;
    }
    int efam = family_of(&entry->addr);
    int clen = 0, elen = 0;
    const unsigned char *cb = address_bytes(client, &clen);
    const unsigned char *eb = address_bytes(&entry->addr, &elen);
    // Only the entry's pointer needs this test, since the client's family was already checked
    // above.
    if (eb == nullptr) {
        xlog(XLOG_WARNING, "%s: unknown address family %d\n", kFnFind, efam);
        return 0;
    }
    unsigned width = entry->ipwidth;
    xlog(XLOG_DEBUG, "%s: Comparing %u bytes from ip %s (family %d) with %s/%u (family %d)\n", kFnFind,
         width / 8, numeric_text(client).c_str(), cfam, numeric_text(&entry->addr).c_str(), width, efam);
    // An IPv4 client is never matched by an IPv6 entry or the reverse. This must come before the
    // byte compare, because the two addresses differ in length.
    if (cfam != efam) return 0;
    // Entries never carry more bits than their family (refused when made);
    // the bound keeps the compare inside the address all the same.
    if (width > static_cast<unsigned>(elen) * 8) width = static_cast<unsigned>(elen) * 8;
    unsigned whole = width / 8;
    if (memcmp(cb, eb, whole) != 0) return 0;
    unsigned rest = width % 8;
    if (rest == 0) return 1;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    // A non-zero rest means the width is below the family's full count, so cb[whole] is still
    // inside the address.
    return (cb[whole] & mask) == (eb[whole] & mask) ? 1 : 0;
}

int ipaccess_is_permitted_localhost(const char *ip) {
    return permit_localhost > 0 && ip != nullptr && (strcmp(ip, "127.0.0.1") == 0 || strcmp(ip, "::1") == 0)
               ? 1
               : 0;
}

int ipaccess_isok(const pbuf_t *list, const zav_ipaddr_t *client) {
    if (client == nullptr) return 0;
    if (permit_localhost > 0 && ipaccess_is_permitted_localhost(numeric_text(client).c_str())) return 1;
    // There is no null test here: a null list relies on pbuf_size reporting no entries.
    int n = pbuf_size(list);
    for (int i = 0; i < n; i++)
        if (ipaccess_findaccess(static_cast<const ipaccess_t *>(pbuf_getat(list, i)), client)) return 1;
    return 0;
}

int ipaccess_isok_ip(const pbuf_t *list, const char *ip) {
    if (ip == nullptr) return 0;
    // This compares the text as given. Another spelling of the local host is parsed below and
    // tested again by ipaccess_isok, on the text made from the parsed address.
    if (ipaccess_is_permitted_localhost(ip)) return 1;
    zav_ipaddr_t client;
    if (!parse_numeric(ip, &client)) return 0;
    return ipaccess_isok(list, &client);
}

int ipaccess_refresh(const dynconf3_t *conf) {
    permit_localhost = dynconf3_get_long_value(conf, CONF_PERMIT_LOCALHOST, 0) > 0 ? 1 : 0;
    return permit_localhost;
}

int ipaccess_allows(connector_t *c, const char *ip) {
    // No list means no restriction here, whereas ipaccess_isok refuses on a null list. A list that
    // exists but is empty does restrict: it admits nobody but a permitted local host.
    if (c == nullptr || c->aah == nullptr) return 1;
    return ipaccess_isok_ip(c->aah, ip);
}

}  // extern "C"
