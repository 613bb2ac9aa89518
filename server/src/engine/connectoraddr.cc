// Address conversion.  See connectoraddr.h.
#include "engine/connectoraddr.h"

// pcre2.h needs this width defined before it is included. With 8, names such as pcre2_match stand
// for the 8-bit versions, which read the address as plain bytes.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <pcre2.h>
#include <string.h>

#include <string>

#include "base/lock.h"
#include "base/log.h"
#include "engine/acl.h"
#include "engine/connectorconv.h"
#include "engine/connectorlog.h"
#include "model/masquerade.h"
#include "model/subst.h"
#include "store/sat.h"


namespace {

bool is_empty(const char *s) { return s == nullptr || *s == '\0'; }

// The length is compared first, so memcmp never reads past a short address. A prefix of length 0
// matches every address.
bool starts_with(const vbuf_t *v, const char *prefix, size_t n) {
    return vbuf_length(v) >= static_cast<int>(n) && memcmp(vbuf_tostring(v), prefix, n) == 0;
}

// The connector must not be null here; slot_address does that check for its callers. The indexes
// are direction, then source or destination, then forced or default.
const addressinfo_t *slot(const connector_t *c, int inout, int sourcedest, int kind) {
    return &c->addressinfo[inout][sourcedest][kind];
}

const char *slot_address(const connector_t *c, int inout, int sourcedest, int kind) {
    return c != nullptr ? slot(c, inout, sourcedest, kind)->address : nullptr;
}

// An address copy in the caller's frame.
using AddrBuf = connectorconv_stackbuf<128>;

void set_address(vbuf_t *addr, const char *text) {
    vbuf_init(addr);
    vbuf_append(addr, text);
}

// Stores or clears one address option from a buffer; a null buffer leaves
// the option alone.
void store_address(QE *qe, int key, const vbuf_t *addr) {
    if (addr == nullptr) return;
    qe_option_delete(qe, key);
    if (vbuf_length(addr) > 0) qe_option_add2(qe, key, vbuf_tostring(addr), vbuf_length(addr));
}

// Message types that may go without destination (query, delete, modify,
// login), or a normal message that is an MMS notification response.
bool dest_optional_out(const QE *qe, int msgtype) {
    // This list serves outgoing messages. connector_formatdest has a shorter one for incoming
    // messages, where only query and delete may lack a destination.
    switch (msgtype) {
    case ZRP_MSGTYPE_QUERY:
    case ZRP_MSGTYPE_DELETE:
    case ZRP_MSGTYPE_MODIFY:
    case ZRP_MSGTYPE_LOGIN:
        return true;
    case ZRP_MSGTYPE_NORMAL:
        return qe_option_getint(qe, ZRP_KEY_MSGSUBTYPE, 0) == 131;  // m-notifyresp-ind
    default:
        return false;
    }
}

// 1 when the pattern matches somewhere in the address.
int match_pattern(const connector_pattern_t *re, const vbuf_t *addr) {
    // The match data is sized from the pattern, so a match always returns a positive number: one
    // more than the highest capture group that was set. A pattern with groups can thus give 2 or
    // more. No match and errors are negative, so callers should test the sign only.
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    // Running out of memory also gives a negative result, so connector_formatdest refuses the
    // address as if it had not matched.
    if (md == nullptr) return PCRE2_ERROR_NOMEMORY;
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(vbuf_tostring(addr)),
                         static_cast<PCRE2_SIZE>(vbuf_length(addr)), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc;
}

// Finds the TON or the NPI for one address, with -1 meaning "not set" at every stage. The first
// value found wins: the connector's forced value, the option in the message, the value derived
// from the form of a source address, and last the connector's default, which may itself be -1.
int ton_or_npi(connector_t *c, const QE *qe, int sourcedest, int inout, const vbuf_t *addr,
               bool npi, const char *fn) {
    if (c == nullptr) return -1;
    // A missing buffer counts as an empty address, which connector_automatictype classes as a
    // short code.
    const char *a = addr != nullptr ? vbuf_tostring(addr) : "";
    if (CLOG_ON(c, XLOG_DEBUG2))
        CLOG(c, XLOG_DEBUG2, "%s: %s %s %s address `%s'\n", fn, connectorconv_cname(c),
             inout == ADDRESSINFO_IN ? "incoming" : "outgoing", sourcedest == ADDRESSINFO_SOURCE ? "source" : "dest",
             LogSafe(a).c_str());
    auto pick = [npi](const addressinfo_t *ai) { return npi ? ai->npi : ai->ton; };
    int forced = pick(slot(c, inout, sourcedest, ADDRESSINFO_FORCED));
    if (forced != -1) return forced;
    int key;
    if (sourcedest == ADDRESSINFO_SOURCE)
        key = npi ? ZRP_KEY_SOURCEADDRNPI : ZRP_KEY_SOURCEADDRTON;
    else
        key = npi ? ZRP_KEY_DESTADDRNPI : ZRP_KEY_DESTADDRTON;
    int given = qe_option_getint(qe, key, -1);
    if (given != -1) return given;
    // Only source addresses are classified automatically; a destination without its own value
    // falls through to the default.
    if (sourcedest == ADDRESSINFO_SOURCE && (connector_getflags(c, 0) & CF0_AUTOMATICTONNPI)) {
        int type = connector_automatictype(a, static_cast<int>(strlen(a)));
        // tonnpi_values holds pairs, TON first and NPI after it. "INFO" is type 5, so base is 2
        // and the NPI is at index 3. "12345" is type 6 and uses indexes 0 and 1, while
        // "46701234567" is type 0 and uses 4 and 5.
        int base = type == 5 ? 2 : type == 6 ? 0 : 4;  // alphanumeric, short code, other
        return c->tonnpi_values[base + (npi ? 1 : 0)];
    }
    return pick(slot(c, inout, sourcedest, ADDRESSINFO_DEFAULT));
}

// Picks the value to store in the message: the forced one first, then the caller's val, then the
// default. Unlike ton_or_npi, it neither looks at the value already in the message nor derives one
// from the address.
int set_ton_or_npi(connector_t *c, QE *qe, int sourcedest, int inout, int val, bool npi) {
    if (c == nullptr || qe == nullptr) return -1;
    auto pick = [npi](const addressinfo_t *ai) { return npi ? ai->npi : ai->ton; };
    int forced = pick(slot(c, inout, sourcedest, ADDRESSINFO_FORCED));
    int def = pick(slot(c, inout, sourcedest, ADDRESSINFO_DEFAULT));
    int result = forced != -1 ? forced : val != -1 ? val : def;
    // Only the TON call is logged, which is why the function name in the text is fixed.
    if (!npi)
        CLOG(c, XLOG_DEBUG, "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n",
             "connector_setaddrton", connectorconv_cname(c), sourcedest == ADDRESSINFO_SOURCE ? "source" : "dest",
             inout == ADDRESSINFO_IN ? "in" : "out", forced, def, val, result);
    // With nothing forced, given or configured, the option in the message keeps whatever it had.
    if (result == -1) return -1;
    int key;
    if (sourcedest == ADDRESSINFO_SOURCE)
        key = npi ? ZRP_KEY_SOURCEADDRNPI : ZRP_KEY_SOURCEADDRTON;
    else
        key = npi ? ZRP_KEY_DESTADDRNPI : ZRP_KEY_DESTADDRTON;
    qe_option_replaceint(qe, key, result);
    return result;
}

using masq_func_t = int (*)(const char *, const char *, int, char *, int *);

// Shared by masquerading and unmasquerading: the clear prefix is copied,
// the rest goes through the function.
int do_masq(connector_t *c, masq_func_t f, const char *fn, const char *done, const char *orig,
            int origlen, char *out, int *outlen) {
    if (c == nullptr || c->masqkey == nullptr || orig == nullptr || out == nullptr ||
        outlen == nullptr)
        return -1;
    int prefix = c->prefixlength > 0 ? c->prefixlength : 0;
    // An address shorter than the prefix is copied whole, and f then gets a length of 0.
    if (prefix > origlen) prefix = origlen;
    int rc = -3;
    // f takes room as its capacity and gives back the length it wrote. With a capacity of 32 and a
    // prefix of 3, f may use 29; if it writes 10, *outlen becomes 13.
    int room = *outlen - prefix;
    if (room > 0) {
        memcpy(out, orig, static_cast<size_t>(prefix));
        rc = f(c->masqkey, orig + prefix, origlen - prefix, out + prefix, &room);
    }
    if (rc != 0) {
        CLOG(c, XLOG_WARNING, "%s: %s Masquerade error %d for address %s\n", fn, connectorconv_cname(c), rc,
             LogSafe(orig, origlen).c_str());
        return rc;
    }
    *outlen = prefix + room;
    if (CLOG_ON(c, XLOG_DEBUG))
        CLOG(c, XLOG_DEBUG, "%s: %s %s %s -> %s\n", fn, connectorconv_cname(c), done, LogSafe(orig, origlen).c_str(),
             LogSafe(out, *outlen).c_str());
    return 0;
}

// Rewrites the address in place through a work area of the given room.
void masq_in_place(connector_t *c, vbuf_t *addr, int room,
                   int (*f)(connector_t *, const char *, int, char *, int *)) {
    // A separate work area is needed because f still reads from the address while it writes its
    // output.
    std::string work(static_cast<size_t>(room), '\0');
    int outlen = room;
    // The address is replaced only on success. After an error it keeps its old content, and the
    // caller is not told.
    if (f(c, vbuf_tostring(addr), vbuf_length(addr), work.data(), &outlen) == 0) {
        vbuf_init(addr);
        vbuf_append2(addr, work.data(), outlen);
    }
}

}  // namespace

extern "C" {

// The void pointers give this the shape list_foreach expects: the list item first, then the
// address being rewritten. With old "00" and new "+", "0046701" becomes "+46701".
void connector_replace_prefix(void *rule, void *addr) {
    auto *r = static_cast<const replace_t *>(rule);
    auto *a = static_cast<vbuf_t *>(addr);
    if (r == nullptr || a == nullptr) return;
    int oldlen = vbuf_length(&r->oldstr);
    // An empty old string matches every address, so the new string is simply put in front.
    if (oldlen == 0) {
        vbuf_insertbuf(a, &r->newstr);
    } else if (starts_with(a, vbuf_tostring(&r->oldstr), static_cast<size_t>(oldlen))) {
        vbuf_replacehead(a, oldlen, &r->newstr);
    }
}

}  // extern "C"

namespace {

// The chain itself; cut_mail says whether a mail address may lose its
// domain here.
void rewrite_chain(connector_t *c, int msgtype, const char *forced, const char *def, vbuf_t *addr,
                   int removeprefix, list_t *replacements, int requireprefix, const sublist_t *substitutions,
                   bool cut_mail) {
    if (addr == nullptr) return;
    // A forced address overrides whatever was there, while the default only fills an empty buffer.
    if (!is_empty(forced))
        set_address(addr, forced);
    else if (vbuf_length(addr) == 0 && !is_empty(def))
        set_address(addr, def);
    // An address that is still empty must stay empty. Otherwise a required prefix or a rule with
    // an empty old string would turn it into something, and the callers' checks for a missing
    // destination would no longer notice.
    if (vbuf_length(addr) == 0) return;

    // The copy is only for the log message at the end. It is taken after the forced or default
    // address is set, so that change alone is not reported as a rewrite.
    AddrBuf before;
    vbuf_appendbuf(&before.v, addr);
    if (cut_mail && msgtype == ZRP_MSGTYPE_EMAIL && c != nullptr && c->default_msgtype == ZRP_MSGTYPE_NORMAL) {
        const char *at = static_cast<const char *>(memchr(vbuf_tostring(addr), '@', vbuf_length(addr)));
        if (at != nullptr) vbuf_truncateat(addr, at);
    }
    // n is shared by both lookups and holds the length of the string fetched last, so each prefix
    // must be used before the next lookup. A key of -1 skips its step.
    int n = 0;
    const char *remove = removeprefix != -1 ? connector_option_get2(c, removeprefix, &n) : nullptr;
    // Removal comes before the required prefix is added. With remove "00" and require "+",
    // "004670" becomes "4670" and then "+4670"; the other order would give "+004670".
    if (remove != nullptr && starts_with(addr, remove, static_cast<size_t>(n)))
        vbuf_truncatehead(addr, n);
    const char *require =
        requireprefix != -1 ? connector_option_get2(c, requireprefix, &n) : nullptr;
    if (require != nullptr && !starts_with(addr, require, static_cast<size_t>(n)))
        vbuf_insert2(addr, require, n);
    // The rules work on the same buffer one after another, so a later rule sees what an earlier
    // one produced and their order matters.
    if (replacements != nullptr) list_foreach(replacements, connector_replace_prefix, addr);
    if (substitutions != nullptr) {
        AddrBuf result;
        // The result goes to its own buffer, since the address is the input. It is copied back
        // only on a positive return; zero or an error leaves the address as it was.
        if (sublist_exec2(substitutions, vbuf_tostring(addr), vbuf_length(addr), &result.v) > 0) {
            vbuf_init(addr);
            vbuf_appendbuf(addr, &result.v);
        }
    }
    if (vbuf_compare(&before.v, addr) != 0)
        if (CLOG_ON(c, XLOG_DEBUG))
            CLOG(c, XLOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n", "connector_formataddr", connectorconv_cname(c),
                 LogSafe(vbuf_tostring(&before.v), vbuf_length(&before.v)).c_str(),
                 LogSafe(vbuf_tostring(addr), vbuf_length(addr)).c_str());
}

}  // namespace

extern "C" {

// A mail leaving through a connector that sends text messages goes to the
// number in front of the "@".  A mail connector needs the whole address:
// the domain is where the mail goes (and in MX mode the exchanger chosen).
void connector_formataddr(connector_t *c, int msgtype, const char *forced, const char *def,
                          vbuf_t *addr, int removeprefix, list_t *replacements, int requireprefix,
                          const sublist_t *substitutions) {
    const bool mail_connector = c != nullptr && c->protocol == PROTOCOL_SMTP;
    rewrite_chain(c, msgtype, forced, def, addr, removeprefix, replacements, requireprefix, substitutions,
                  !mail_connector);
}

// Returns -1 when the address is refused and 0 otherwise; callers turn the -1 into 8 for a
// destination or 9 for a source. They pass usertype 1 for a destination and 0 for a source. An
// empty address is accepted without a check, so callers must decide themselves whether it may be
// missing.
int connector_check_address(connectorchild_t *cc, const char *address, int usertype) {
    if (is_empty(address)) return 0;
    if (security_docheck(cc, address, usertype) != 3) return 0;
    std::string reason(address);
    if (cc != nullptr) {
        // remoteip is read under the child's userlock and copied into reason. The lock is released
        // at the end of this block, before the event is logged.
        mutex_hold lock(cc->userlock);
        if (!is_empty(cc->remoteip)) reason.append(" ").append(cc->remoteip);
    }
    connector_log_event(XLOG_WARNING, CONNECTOR_EVENT_REJECT, cc, 0, 3, reason.c_str());
    return -1;
}

// Prepares the addresses of an outgoing message in the caller's buffers. Returns 0 when they may
// be used, 8 for a bad destination, 9 for a refused source, or the code from sat_create. A null
// source means that only the destination is wanted, and the sat steps are then skipped too.
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {
    static const char kFn[] = "connector_getaddresses";
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || dest == nullptr) return 0;
    if (source != nullptr) set_address(source, qe_option_get(qe, ZRP_KEY_SOURCEADDR));
    const char *mms = c->protocol == PROTOCOL_PAP ? qe_option_get(qe, ZRP_KEY_MMSDESTADDR) : nullptr;
    set_address(dest, mms != nullptr ? mms : qe_option_get(qe, ZRP_KEY_DESTADDR));
    if (CLOG_ON(c, XLOG_DEBUG))
        CLOG(c, XLOG_DEBUG, "%s: %s preparing source `%s' dest `%s'\n", kFn, cc_nameno(cc),
             LogSafe(source != nullptr ? vbuf_tostring(source) : "").c_str(), LogSafe(vbuf_tostring(dest)).c_str());

    // This works on the addresses as stored in the message, before any prefix or replacement rule
    // of the connector has changed them.
    if (source != nullptr) {
        sat_restore(cc, qe, 0, source, dest);
        if (int rc = sat_create(cc, qe, 0, source, dest); rc != 0) return rc;
    }

    int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    connector_formataddr(c, msgtype, slot_address(c, ADDRESSINFO_OUT, ADDRESSINFO_DEST, ADDRESSINFO_FORCED),
                         nullptr, dest, ZRP_KEY_REMOVEPREFIX, c->replacements, ZRP_KEY_REQUIREPREFIX,
                         c->regexp_destaddr);
    // Tested after formatting, because a forced destination may have filled an empty one. No
    // default is passed for the destination, so nothing else fills it.
    if (vbuf_length(dest) == 0 && !dest_optional_out(qe, msgtype)) return 8;
    if (connector_check_address(cc, vbuf_tostring(dest), 1) != 0) return 8;
    if (source == nullptr) return 0;

    connector_formataddr(c, msgtype,
                         slot_address(c, ADDRESSINFO_OUT, ADDRESSINFO_SOURCE, ADDRESSINFO_FORCED),
                         slot_address(c, ADDRESSINFO_OUT, ADDRESSINFO_SOURCE, ADDRESSINFO_DEFAULT),
                         source, ZRP_KEY_REMOVEPREFIX_SOURCEADDR, c->replacements_source,
                         ZRP_KEY_REQUIREPREFIX_SOURCEADDR, c->regexp_sourceaddr);
    if (connector_check_address(cc, vbuf_tostring(source), 0) != 0) return 9;
    // Masquerading comes last, so that the rules and the access check see the real source address.
    qe_masq(c, source);
    return 0;
}

// Formats the source of an incoming message and returns 9 if it is refused. *forced_source is set
// to 1 when a forced address applies but is never cleared, so the caller must initialise it.
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced_source) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || source == nullptr) return 0;
    connectorconv_hooks_t *h = connectorconv_hooks();
    {
        // The lock is held for the whole block because the forced address and the list of valid
        // sources come from cc->au and are used until its end.
        mutex_hold lock(cc->userlock);
        const char *forced = nullptr;
        if (cc->au != nullptr) forced = h->accessuser_forcesourceaddr(cc->au);
        // A source forced by the user account goes before the one forced by the connector.
        if (is_empty(forced))
            forced = slot_address(c, ADDRESSINFO_IN, ADDRESSINFO_SOURCE, ADDRESSINFO_FORCED);
        if (forced_source != nullptr && !is_empty(forced)) *forced_source = 1;
        rewrite_chain(c, msgtype, forced, slot_address(c, ADDRESSINFO_IN, ADDRESSINFO_SOURCE, ADDRESSINFO_DEFAULT),
                      source, -1, c->replacements_source_in, -1, c->regexp_sourceaddr_in, false);
        // The list is applied after the rewriting, so even a forced source must be in it. With
        // "100" and "200" allowed, "200" is kept while "300" is replaced by "100", the first
        // entry; the message is not refused for this.
        const pbuf_t *valid = cc->au != nullptr ? h->accessuser_valid_sources(cc->au) : nullptr;
        int nvalid = pbuf_size(valid);
        if (nvalid > 0) {
            bool listed = false;
            for (int i = 0; i < nvalid && !listed; i++) {
                const auto *v = static_cast<const char *>(pbuf_getat(valid, i));
                listed = v != nullptr && vbuf_strcmp(source, v) == 0;
            }
            if (!listed) set_address(source, static_cast<const char *>(pbuf_getat(valid, 0)));
        }
    }
    // connector_check_address takes userlock itself, so it must be called after the block above
    // has released it.
    return connector_check_address(cc, vbuf_tostring(source), 0) != 0 ? 9 : 0;
}

int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || dest == nullptr) return 0;
    // Unmasking comes first, so the rules, the pattern and the access check below work on the real
    // address.
    qe_unmasq(c, dest);
    // A mail taken in keeps its whole address (and so does its sender):
    // only the connector that sends it knows whether the domain goes.
    rewrite_chain(c, msgtype, slot_address(c, ADDRESSINFO_IN, ADDRESSINFO_DEST, ADDRESSINFO_FORCED), nullptr, dest,
                  -1, c->replacements_in, -1, c->regexp_destaddr_in, false);
    // The pattern is tried on the rewritten address, and also on an empty one. A pattern that
    // cannot match empty text therefore refuses a query or delete without destination as well.
    if (c->valid_destaddr_in != nullptr) {
        int rc = match_pattern(c->valid_destaddr_in, dest);
        if (CLOG_ON(c, XLOG_DEBUG2))
            CLOG(c, XLOG_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", "connector_formatdest", rc,
                 LogSafe(vbuf_tostring(dest)).c_str());
        if (rc < 0) return 8;
    }
    if (vbuf_length(dest) == 0 && msgtype != ZRP_MSGTYPE_QUERY && msgtype != ZRP_MSGTYPE_DELETE)
        return 8;
    return connector_check_address(cc, vbuf_tostring(dest), 1) != 0 ? 8 : 0;
}

// Runs the sat steps on addresses that are already formatted and then stores the outcome in the
// message. An error from either step returns before anything is stored, so the two address options
// are not changed here.
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {
    if (int rc = sat_restore(cc, qe, 1, source, dest); rc != 0) return rc;
    if (int rc = sat_create(cc, qe, 1, source, dest); rc != 0) return rc;
    store_address(qe, ZRP_KEY_SOURCEADDR, source);
    store_address(qe, ZRP_KEY_DESTADDR, dest);
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (CLOG_ON(c, XLOG_DEBUG))
        CLOG(c, XLOG_DEBUG, "%s: %s saving source `%s' dest `%s'\n", "connector_setformattedaddresses",
             cc_nameno(cc), LogSafe(source != nullptr ? vbuf_tostring(source) : "").c_str(),
             LogSafe(dest != nullptr ? vbuf_tostring(dest) : "").c_str());
    return 0;
}

// Entry point for an incoming message with raw addresses: it formats the source, then the
// destination, then stores both. The first nonzero code stops the chain and is returned, so with
// two bad addresses the caller sees the one for the source.
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source) {
    // The addresses as received are saved before formatting, so they stay in the message even when
    // it is refused later.
    if (!is_empty(source)) qe_option_replace(qe, ZRP_KEY_ORIGSOURCEADDR, source);
    if (!is_empty(dest)) qe_option_replace(qe, ZRP_KEY_ORIGDESTADDR, dest);
    int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    AddrBuf src, dst;
    vbuf_append(&src.v, source);
    vbuf_append(&dst.v, dest);
    int rc = connector_formatsource(cc, &src.v, msgtype, forced_source);
    if (rc == 0) rc = connector_formatdest(cc, &dst.v, msgtype);
    if (rc == 0) rc = connector_setformattedaddresses(cc, qe, &src.v, &dst.v);
    return rc;
}

int qe_domasq(connector_t *c, const char *orig, int origlen, char *out, int *outlen) {
    return do_masq(c, masquerade, "qe_domasq", "Masqed", orig, origlen, out, outlen);
}

int qe_dounmasq(connector_t *c, const char *orig, int origlen, char *out, int *outlen) {
    return do_masq(c, demasquerade, "qe_dounmasq", "Unmasqed", orig, origlen, out, outlen);
}

void qe_masq(connector_t *c, vbuf_t *addr) {
    if (c == nullptr || c->masqkey == nullptr || addr == nullptr) return;
    int prefix = c->prefixlength > 0 ? c->prefixlength : 0;
    int n = vbuf_length(addr) - prefix;
    if (n <= 0) return;
    // Room for the clear prefix, 12 characters, and 10 more for each further 9 characters of
    // input. With a prefix of 3 and an address of 14, n is 11 and the room is 3 + 10 + 12 = 25.
    masq_in_place(c, addr, prefix + ((n - 1) / 9) * 10 + 12, qe_domasq);
}

void qe_unmasq(connector_t *c, vbuf_t *addr) {
    if (c == nullptr || c->masqkey == nullptr || addr == nullptr) return;
    int prefix = c->prefixlength > 0 ? c->prefixlength : 0;
    int n = vbuf_length(addr) - prefix;
    if (vbuf_length(addr) == 0 || n <= 0) return;
    // The reverse estimate: 20 characters and 9 more for each further 10. With a prefix of 3 and n
    // of 12 the room is 3 + 9 + 20 = 32. For n of 1 the division rounds towards zero, which leaves
    // the full 20.
    masq_in_place(c, addr, prefix + ((n - 2) / 10) * 9 + 20, qe_dounmasq);
}

// Returns 5 at the first character that is neither a digit nor "+", 6 for up to five characters,
// and 0 for longer numbers. A "+" is accepted at any position and counts towards the length:
// "+1234" gives 6 and "+12345" gives 0. An empty address gives 6. ton_or_npi depends on these
// three values.
int connector_automatictype(const char *addr, int len) {
    for (int i = 0; i < len; i++) {
        char ch = addr[i];
        if ((ch < '0' || ch > '9') && ch != '+') return 5;
    }
    return len <= 5 ? 6 : 0;
}

int connector_getaddrton(connector_t *c, const QE *qe, int sourcedest, int inout, const vbuf_t *addr) {
    return ton_or_npi(c, qe, sourcedest, inout, addr, false, "connector_getaddrton");
}

int connector_getaddrnpi(connector_t *c, const QE *qe, int sourcedest, int inout, const vbuf_t *addr) {
    return ton_or_npi(c, qe, sourcedest, inout, addr, true, "connector_getaddrnpi");
}

void connector_setaddrton(connector_t *c, QE *qe, int sourcedest, int inout, int val) {
    set_ton_or_npi(c, qe, sourcedest, inout, val, false);
}

void connector_setaddrnpi(connector_t *c, QE *qe, int sourcedest, int inout, int val) {
    set_ton_or_npi(c, qe, sourcedest, inout, val, true);
}

void connectoraddr_install(void) {
    // Starts from a copy of the current hooks, so those not set below keep their values when the
    // set is installed again.
    sat_hooks_t h = *sat_get_hooks();
    h.child_name = [](const connectorchild_t *cc) { return cc_nameno(cc); };
    h.child_logcheck = connectorchild_logcheck;
    // The direction selects between the connector's two pools. A child without a connector has
    // none and gets null, as in the lookup hook below.
    h.connector_pool = [](connectorchild_t *cc, int incoming) -> satpool_t * {
        if (cc == nullptr || cc->connector == nullptr) return nullptr;
        return incoming ? cc->connector->satpool_create_in : cc->connector->satpool_create;
    };
    h.connector_lookup = [](connectorchild_t *cc, int incoming) -> const pbuf_t * {
        if (cc == nullptr || cc->connector == nullptr) return nullptr;
        return incoming ? cc->connector->satpool_lookup_in : cc->connector->satpool_lookup;
    };
    sat_set_hooks(&h);
}

}  // extern "C"
