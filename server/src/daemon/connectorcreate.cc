/*
 * Turns the connector sections of the configuration into connector objects, for a start, a reload
 * or a mere check. connector_createall reads the general keys into a creation_t and visits the
 * sections; for each, connector_createone has an Applier fill a fresh connector key by key, in an
 * order where later keys rely on earlier ones. A new connector is then registered, while an
 * existing one gets the fields swapped in by commit, so a refused section leaves it as it was.
 * Groups and references between connectors follow once the sections are done. Setters report
 * through creation_t (rc, section_failed), problems gather in g_problems, and no lock guards this
 * state, so passes must not overlap.
 */
#include "daemon/connectorcreate.h"

// PCRE2 picks its 8, 16 or 32 bit functions by this macro, so it must be defined before pcre2.h is
// included; without it the generic names such as pcre2_compile used below would not be usable.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/ssl.h"
#include "base/xtime.h"
#include "daemon/accessaddr.h"
#include "daemon/accessuser.h"
#include "daemon/connectorgroup.h"
#include "daemon/connectorparse.h"
#include "daemon/filterlist.h"
#include "daemon/routelist.h"
#include "drivers/cimd2_session.h"
#include "drivers/dllconnector.h"
#include "drivers/ebe.h"
#include "drivers/gsm.h"
#include "drivers/ois_session.h"
#include "drivers/smpp_session.h"
#include "drivers/smpp_status.h"
#include "drivers/ucp_dlr.h"
#include "drivers/ucp_error.h"
#include "drivers/ucp_session.h"
#include "engine/acl.h"
#include "engine/connector.h"
#include "engine/connectordlr.h"
#include "engine/connectorresponse.h"
#include "engine/connectorretry.h"
#include "engine/connectorserver.h"
#include "engine/connectorstate.h"
#include "engine/flood.h"
#include "engine/notifier.h"
#include "engine/orphans.h"
#include "engine/proxyconfig.h"
#include "engine/recode.h"
#include "engine/throttle.h"
#include "model/baseconf.h"
#include "model/dynconf_units.h"
#include "model/mapping.h"
#include "plugin/httpplugin.h"
#include "plugin/plugin.h"
#include "store/sat.h"
#include "store/tcdriver.h"
#include "web/httpout.h"
#include "web/smtp.h"

// Owned copy of the general ROUTEDLR value, null when that is empty. read_general frees and
// replaces it on every pass and connectorcreate_cleanup frees it, so a reader must not keep the
// pointer across a reload.
char *routedlr = nullptr;
// General default, 0 or 1, that log_keys uses for a section without its own CONNECTORLOGDB.
// read_general sets it before the first section is visited, so a changed value reaches the
// connectors in the same pass.
int connectorlogdb = 0;

namespace {

// NOTIFY values come as buffers; the rules are read from their texts.
pbuf_t *notifiers_of(const pbuf_t *values) {
    // The list borrows the strings (PBUF_FREE_NONE): they stay owned by the buffers in values, so
    // freeing the list leaves them alone. The size is at least 1, also for an empty input.
    pbuf_t *texts = pbuf_create(pbuf_size(values) > 0 ? pbuf_size(values) : 1, 4, PBUF_FREE_NONE);
    if (texts == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(values); ++i) {
        auto *v = static_cast<vbuf_t *>(pbuf_getat(values, i));
        if (v != nullptr) pbuf_append(texts, vbuf_tostring(v));
    }
    // The texts go away with the caller's Values object soon after this returns, so the rules
    // cannot lean on these pointers later.
    pbuf_t *rules = notifier_create_from_list(texts);
    pbuf_free(texts);
    return rules;
}

// RETRYSCHEME values come as buffers; the scheme reader takes names.
list_t *retryscheme_of(const pbuf_t *values) {
    // A list of borrowed names, like the one in notifiers_of: freeing it does not free the
    // strings, which belong to the buffers in values. The caller gets the finished scheme and owns
    // it through the connector.
    pbuf_t *names = pbuf_create(pbuf_size(values) > 0 ? pbuf_size(values) : 1, 0, PBUF_FREE_NONE);
    if (names == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(values); i++)
        pbuf_append(names, const_cast<char *>(vbuf_tostring(static_cast<const vbuf_t *>(pbuf_getat(values, i)))));
    list_t *scheme = connector_retryscheme_loadlist(names);
    pbuf_free(names);
    return scheme;
}

// Compares with one value and is not the plain opposite of is_out. A section without TYPE passes
// when INSTANCES is 0, and its type then stays as connector_clear left it, so code that depends on
// the direction asks for the one it means.
bool is_in(const connector_t *c) { return c->type == CONNECTOR_TYPE_INCOMING; }
bool is_out(const connector_t *c) { return c->type == CONNECTOR_TYPE_OUTGOING; }
// Whether the protocol is among the PROTO() bits of mask. A mask of 0 matches nothing here,
// whereas the setters use 0 for no restriction; connector_valid_option therefore tests for 0
// before it asks.
bool proto_in(const connector_t *c, unsigned mask) {
    // The field is filled from a number, so it is range-checked as one
    // before it becomes a shift count.
    const int p = static_cast<int>(c->protocol);
    return p >= 0 && p < 32 && (mask & PROTO(p)) != 0;
}

// Protocols whose ADDRESS is taken apart into url, urlhost and credentials by
// connector_setaddress, and for which xauth_keys settles on BASIC whatever XAUTH says.
const unsigned kHttpLike = PROTO(PROTOCOL_HTTP) | PROTO(PROTOCOL_DLL) | PROTO(PROTOCOL_MM1) |
                           PROTO(PROTOCOL_EAIF) | PROTO(PROTOCOL_MM7) | PROTO(PROTOCOL_PAP) |
                           PROTO(PROTOCOL_CMGPAP);
// Protocols with a send window: WINDOWSIZE and the older OPS_ keys are accepted for these alone.
// They also share the charcode and address type defaults in protocol_defaults.
const unsigned kSmsc = PROTO(PROTOCOL_UCP) | PROTO(PROTOCOL_CIMD2) | PROTO(PROTOCOL_SMPP) | PROTO(PROTOCOL_OIS);

// The password part of an address ("user:password@host") shown as "***".
std::string mask_userinfo(const char *text) {
    std::string s = text != nullptr ? text : "";
    size_t start = s.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = s.find_first_of("?#", start);
    // The last '@' in front of a query or fragment ends the credentials, so a password that itself
    // holds an '@' is covered whole: "joe:a@b@host" becomes "joe:***@host". An '@' behind '?' or
    // '#' does not count.
    size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return s;
    size_t colon = s.find(':', start);
    // A colon behind the '@' belongs to the port, so "joe@host:80" has no password and comes back
    // unchanged.
    if (colon == std::string::npos || colon > at) return s;
    return s.substr(0, colon + 1) + "***" + s.substr(at);
}

// ---- the protocol table -------------------------------------------------------

struct ProtocolRow {
    // Spelling of the PROTOCOL value; find_protocol compares it exactly, including case.
    const char *name;
    int protocol;
    // Tells variants of one driver apart, and its meaning depends on the protocol. The bare
    // numbers turn up again below: 1, 2, 8, 9 and 10 of HTTP in csm_possible, 4 of CIMD2 for the
    // ">" prompt, 3 of MM7 for the interface version.
    int subprotocol;
    bool tls;
};

// Several names may lead to one protocol with different subprotocols. A new protocol needs more
// than a row here: protocol_setup, output_encodings, csm_possible and protocol_defaults each
// decide by the protocol number and fall back to their default branch for one they do not know.
const ProtocolRow kProtocols[] = {
    {"EBE", PROTOCOL_EBE, 0, false},
    {"ZRP", PROTOCOL_ZRP, 0, false},
    {"HTTP", PROTOCOL_HTTP, 0, false},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, 2, false},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, 1, false},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, 7, false},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, 8, false},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, 9, false},
    {"HTTP-JSON", PROTOCOL_HTTP, 10, false},
    {"HTTPS", PROTOCOL_HTTP, 0, true},
    {"SMTP", PROTOCOL_SMTP, 0, false},
    {"CIMD2", PROTOCOL_CIMD2, 0, false},
    {"SMSCI", PROTOCOL_CIMD2, 4, false},
    {"SMPP", PROTOCOL_SMPP, 0, false},
    {"UCP", PROTOCOL_UCP, 0, false},
    {"OIS", PROTOCOL_OIS, 0, false},
    {"GSM", PROTOCOL_GSM, 0, false},
    {"MM1", PROTOCOL_MM1, 0, false},
    {"EAIF", PROTOCOL_EAIF, 0, false},
    {"MM7", PROTOCOL_MM7, 0, false},
    {"MM7-TMOBILE", PROTOCOL_MM7, 3, false},
    {"PAP", PROTOCOL_PAP, 0, false},
    {"PAP-PPG", PROTOCOL_PAP, 5, false},
    {"CMGPAP", PROTOCOL_CMGPAP, 0, false},
    {"DLL", PROTOCOL_DLL, 0, false},
    {"ROUTE", PROTOCOL_ROUTE, 0, false},
};

// Exact, case-sensitive search, so "smpp" is not "SMPP" and gives null, which makes
// protocol_and_type refuse the section. The row returned is static and need not be freed.
const ProtocolRow *find_protocol(const char *name) {
    for (const auto &row : kProtocols)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// The set-up of the protocol's driver, which fills the connector's slots
// once in its life: 0, or -1 to refuse the connector.  Null for a protocol
// whose driver has nothing to fill.
using ProtocolSetup = int (*)(connector_t *c);
// Lambdas without captures convert to plain function pointers, so all drivers fit one signature.
// Where the lambda reads "setup(c), 0", the comma discards the call's result and reports success;
// the functions returned directly, for SMTP and HTTP, are the ones that can refuse a connector.
ProtocolSetup protocol_setup(int protocol) {
    switch (protocol) {
    case PROTOCOL_EBE:
        return [](connector_t *c) { return ebe_func_setup(c), 0; };
    case PROTOCOL_SMTP:
        return smtp_func_setup;
    case PROTOCOL_CIMD2:
        return [](connector_t *c) { return cimd2_func_setup(c), 0; };
    case PROTOCOL_SMPP:
        return [](connector_t *c) { return smpp_func_setup(c), 0; };
    case PROTOCOL_UCP:
        return [](connector_t *c) { return ucp_func_setup(c), 0; };
    case PROTOCOL_OIS:
        return [](connector_t *c) { return ois_func_setup(c), 0; };
    case PROTOCOL_GSM:
        return [](connector_t *c) { return gsm_func_setup(c), 0; };
    case PROTOCOL_DLL:
        return [](connector_t *c) { return dll_func_setup(c), 0; };
    case PROTOCOL_HTTP:
        return http_func_setup;
    default:
        return nullptr;
    }
}

// Whether the protocol allows CSM at all; session_keys adds the condition that a request carries
// at most one message. Of HTTP, the plain form and HTTP-DYNAMIC (subprotocols 0 and 7) qualify,
// while the variants numbered 1, 2, 8, 9 and 10 do not.
bool csm_possible(const connector_t *c) {
    switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
        return true;
    case PROTOCOL_HTTP:
        return c->subprotocol != 1 && c->subprotocol != 2 && c->subprotocol != 8 && c->subprotocol != 9 &&
               c->subprotocol != 10;
    default:
        return false;
    }
}

// The set of encodings, as bits, that a message may leave in. run() stores it before charset_keys,
// which then takes bits away or adds them according to DEFAULT_CHARCODE_TEXT_OUT; computing it
// later would undo that choice.
uint32_t output_encodings(const connector_t *c) {
    switch (c->protocol) {
    case PROTOCOL_HTTP:
        return c->subprotocol == 10 ? ZRP_ENCODING_UTF8_JSON | ZRP_ENCODING_HEX
                                    : ZRP_ENCODING_UTF8 | ZRP_ENCODING_LATIN1;
    case PROTOCOL_SMTP:
    case PROTOCOL_DLL:
        return ZRP_ENCODING_UTF8 | ZRP_ENCODING_LATIN1;
    case PROTOCOL_UCP:
    case PROTOCOL_OIS:
        return ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16;
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
        return ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16 | ZRP_ENCODING_LATIN1;
    case PROTOCOL_GSM:
        return ZRP_ENCODING_GSM_PACKED | ZRP_ENCODING_UTF16;
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP:
        return ZRP_ENCODING_UTF16 | ZRP_ENCODING_LATIN1;
    // No protocol of its own to derive a set from, so the connector's present value is handed
    // back. run() does not even ask for ROUTE and, on a reload, copies the value from the live
    // connector.
    case PROTOCOL_ROUTE:
        return c->supported_output_encodings;
    default:
        return ZRP_ENCODING_UTF8 | ZRP_ENCODING_UTF16 | ZRP_ENCODING_LATIN1 | ZRP_ENCODING_HEX;
    }
}

// ---- value access -------------------------------------------------------------

long get_long(const conf_section_t *s, conf_name_t key, long def, int *found = nullptr) {
    // The getter gets a local variable for its found result, so callers that do not care may pass
    // null. When the key is absent the value is def.
    int f = 0;
    long v = dynconf3_section_get_long_value_or_empty(s, key, def, &f);
    if (found != nullptr) *found = f;
    return v;
}

// The key's text; false (and out empty) when absent.
bool get_str(const conf_section_t *s, conf_name_t key, std::string &out) {
    // The getter's buffer belongs to this function, which copies the text and destroys it. The
    // result can be true with an empty text, so callers for which an empty value means absent also
    // test out.empty().
    vbuf_t *v = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(s, key, &v, &found);
    out.assign(v != nullptr ? vbuf_notnull(v) : "");
    vbuf_destroy(v);
    return found != 0;
}

// Gives vbuf_destroy the void pointer signature that a pbuf wants for freeing its elements.
void destroy_vbuf(void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); }

// Every value of a repeatable key (vbuf_t), farthest ancestor first.
struct Values {
    // Owns the list and, through destroy_vbuf, the buffers in it. Everything borrowed from it ends
    // with the Values object, usually at the end of the block that made it.
    pbuf_t *p = nullptr;
    Values(const conf_section_t *s, conf_name_t key) {
        p = pbuf_create(4, 0, destroy_vbuf);
        dynconf3_section_append_pbuf(s, key, CONF_TYPE_STRING, p);
    }
    ~Values() { pbuf_free(p); }
    // A copy would hold the same p, and both destructors would free it.
    Values(const Values &) = delete;
    Values &operator=(const Values &) = delete;
    int size() const { return pbuf_size(p); }
};

// Frees the old text before it copies the new one, so value must not point into target's own
// string. A null value leaves target null; an empty one leaves an allocated empty string, and the
// two mean different things for fields such as xauth.
void replace_str(char *&target, const char *value) {
    oqa_free(target);
    target = value != nullptr ? xstrdup(value) : nullptr;
}

// A problem that fails the section when the configuration is verified or
// reloaded: a reload keeps the connector's previous configuration and says
// so rather than apply what --verify refuses.  A start logs it and goes on.
void verify(creation_t *cr) {
    // Reading goes on after this: run() looks at section_failed as its last act, so one pass can
    // log several problems of a section. Errors that make a step return false end the section at
    // once, on a start as well.
    if (cr->test || cr->update) cr->section_failed = 1;
}

// Where an incoming connector listens ("host:port", "https://host:port"),
// as its parsed ADDRESS says.
std::string listen_text(const connector_t *c) {
    const url_t *u = c->full_url;
    if (u == nullptr) return c->address != nullptr ? c->address : "";
    return std::string(u->ssl ? "tls:" : "") + vbuf_notnull(&u->host) + ":" + vbuf_notnull(&u->port);
}

// A key without a name gives "?", so the result can go straight into a %s.
const char *keyname(conf_name_t key) {
    const char *n = dynconf3_get_keyname(key);
    return n != nullptr ? n : "?";
}

// ---- the pass's bookkeeping ------------------------------------------------

// Instances of each connector before the pass marked them all removed; a
// connector whose section fails keeps them.
std::unordered_map<connector_t *, int> g_instances_before;

// What the last pass could not apply, one line each (connector_createall_problems).
std::vector<std::string> g_problems;

// Lines are kept without a newline; connector_createall_problems adds one to each. The list lasts
// until the next pass starts or connectorcreate_cleanup runs.
void note_problem(std::string line) { g_problems.push_back(std::move(line)); }

// ": <reason>" from an error line "<function>: [<connector>] <reason>", or
// "" when there was none.
std::string failure_reason(const char *line, const char *name) {
    // For the connector smsc1, "connector_setaddress: smsc1 invalid address format" loses first
    // the function name and then the connector name, and gives ": invalid address format". The
    // caller appends that to a problem line which already names the connector.
    std::string_view text(line);
    if (text.empty()) return "";
    // The part in front of the first ": " is dropped only when it has no space, as a function name
    // has none. A message that merely contains a colon further on stays whole.
    if (const size_t colon = text.find(": "); colon != std::string_view::npos &&
                                              text.substr(0, colon).find(' ') == std::string_view::npos)
        text.remove_prefix(colon + 2);
    const std::string_view own(name);
    // The space behind the name has to match too, so for the connector smsc1 a text that begins
    // with "smsc10 " is not cut.
    if (text.size() > own.size() && text.substr(0, own.size()) == own && text[own.size()] == ' ')
        text.remove_prefix(own.size() + 1);
    return ": " + std::string(text);
}

// Flag word 1 is the field flags2. The prefixes count from 0 while the fields count from 1: CF0_
// bits live in flags, CF1_ bits in flags2 and CF2_ bits in flags3, and a bit used with the wrong
// word silently changes another setting.
bool removed(connector_t *c) { return (connector_getflags(c, 1) & CF1_REMOVED) != 0; }

}  // namespace

extern "C" {

// ---- the setter family ----------------------------------------------------------

void connector_update_if_set(conf_section_t *section, conf_name_t key, int *target) {
    // The present value serves as the default, so an absent key leaves the target alone. That lets
    // defaults() and protocol_defaults() prepare a field first; int_or, by contrast, overwrites it
    // with a default of its own.
    if (target == nullptr) return;
    *target = static_cast<int>(get_long(section, key, *target));
}

// An absent key leaves the bits as they are. A value above 0 sets all bits of `bit`, 0 or less
// clears all of them, so a mask of several bits, such as the 0x18 of CDMA, moves as one.
void connector_set_flag(conf_section_t *section, conf_name_t key, int *flagword, int bit) {
    if (flagword == nullptr) return;
    long v = get_long(section, key, (*flagword & bit) != 0 ? 1 : 0);
    if (v > 0)
        *flagword |= bit;
    else
        *flagword &= ~bit;
}

// Returns 1 when the key is present, even with an empty value. The buffer is emptied first in
// either case, so after a 0 it holds no text left over from an earlier key.
int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t *buf) {
    if (buf == nullptr) return 0;
    std::string v;
    bool found = get_str(section, key, v);
    vbuf_setmaxlen(buf, 0);
    // Emptied in place, so the allocation is used again. cr->vbuf passes through here for one key
    // after another, which means that its text holds only until the next setter call and has to be
    // copied by whoever needs it longer.
    buf->len = 0;
    if (buf->ptr != nullptr) buf->ptr[0] = '\0';
    vbuf_append2(buf, v.data(), static_cast<int>(v.size()));
    return found ? 1 : 0;
}

// An absent key sets the target to null, unlike connector_update_if_set, which keeps the old
// value. Where a default has to survive, the caller checks for the key first, as session_keys does
// for WAITFOR.
void connector_set_string(creation_t *cr, conf_section_t *section, conf_name_t key, char **target) {
    if (target == nullptr) return;
    int found = connector_set_vbuf(section, key, &cr->vbuf);
    replace_str(*target, found ? vbuf_notnull(&cr->vbuf) : nullptr);
}

// Adds nothing when the key is absent, so an option that was set earlier, for example a user name
// taken from the URL in ADDRESS, stays in place.
void connector_set_option(creation_t *cr, conf_section_t *section, conf_name_t key, int option) {
    if (connector_set_vbuf(section, key, &cr->vbuf))
        connector_option_add(cr->connector, option, vbuf_notnull(&cr->vbuf));
}

// Same pattern as connector_set_option, but for the connector's second option list, which takes
// the values of FORCE_ keys such as FORCE_MESSAGE and FORCE_SERVICETYPE.
void connector_set_foption(creation_t *cr, conf_section_t *section, conf_name_t key, int option) {
    if (connector_set_vbuf(section, key, &cr->vbuf))
        connector_foption_add(cr->connector, option, vbuf_notnull(&cr->vbuf));
}

// Checks the direction first and the protocol second, and logs the first objection only. An inout
// of 0 allows both directions and a protomask of 0 every protocol. The consequences depend on the
// pass: a test sets rc, a reload sets section_failed, and a start has just the log line.
int connector_valid_option(creation_t *cr, conf_name_t key, int inout, unsigned protomask) {
    connector_t *c = cr->connector;
    bool ok = true;
    if ((inout & CONNECTOR_OUT_ONLY) != 0 && is_in(c)) {
        CLOG(c, XLOG_ERROR,
             "%s: connector `%s' has option `%s', which can only be used with outgoing connectors\n",
             "connector_valid_option", connector_name_or_empty(c), keyname(key));
        ok = false;
    } else if ((inout & CONNECTOR_IN_ONLY) != 0 && is_out(c)) {
        CLOG(c, XLOG_ERROR,
             "%s: connector `%s' has option `%s', which can only be used with incoming connectors\n",
             "connector_valid_option", connector_name_or_empty(c), keyname(key));
        ok = false;
    } else if (protomask != 0 && !proto_in(c, protomask)) {
        // Serves the wording of the message; the decision has already been made by proto_in above.
        static const int kNamed[] = {PROTOCOL_CIMD2, PROTOCOL_DLL, PROTOCOL_EBE,  PROTOCOL_GSM, PROTOCOL_HTTP,
                                     PROTOCOL_MM7,   PROTOCOL_SMPP, PROTOCOL_SMTP, PROTOCOL_UCP};
        std::string names;
        for (int p : kNamed) {
            // Names are joined in the order of kNamed, not of the mask: for UCP and SMPP the SMPP
            // name comes first, then " and ", then the UCP name.
            if ((protomask & PROTO(p)) == 0) continue;
            if (!names.empty()) names += " and ";
            names += connector_getprotocolstr(p);
        }
        CLOG(c, XLOG_ERROR, "%s: connector `%s' has option `%s', which can only be used with the protocols %s\n",
             "connector_valid_option", connector_name_or_empty(c), keyname(key), names.c_str());
        ok = false;
    }
    if (!ok && cr->test) cr->rc = -1;
    if (!ok && cr->update) cr->section_failed = 1;
    return ok ? 1 : 0;
}

// Present and accepted; a refused key is ignored (and fails verification).
static bool present_and_valid(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                              unsigned protomask) {
    // Presence is settled before validity, so a key that is not in the section never causes an
    // error about its direction or protocol.
    std::string v;
    if (!get_str(section, key, v)) {
        // Integer-typed keys have no text; look at the integer instead.
        int found = 0;
        // The value does not matter here, only whether the integer getter finds the key; the
        // setter reads the value again afterwards.
        get_long(section, key, 0, &found);
        if (!found) return false;
    }
    // In a test connector_valid_option marks rc alone, so verify() is called as well to fail the
    // section.
    if (!connector_valid_option(cr, key, inout, protomask)) {
        verify(cr);
        return false;
    }
    return true;
}

// The setters ending in 2 share one shape: present_and_valid, then the plain setter. A result of 1
// means that the key was present and allowed, not that its value was above 0; with 0 the option
// list is untouched.
int connector_set_option2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                          unsigned protomask, int option) {
    if (!present_and_valid(cr, section, key, inout, protomask)) return 0;
    connector_set_option(cr, section, key, option);
    return 1;
}

// Differs from connector_set_string for an absent or refused key: here the target keeps what it
// had instead of becoming null.
int connector_set_string2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                          unsigned protomask, char **target) {
    if (!present_and_valid(cr, section, key, inout, protomask)) return 0;
    connector_set_string(cr, section, key, target);
    return 1;
}

// Alone among these setters it changes its target on a refusal. The buffer is usually the shared
// cr->vbuf, which would otherwise still show the previous key's text to a caller that reads it
// without looking at the result.
int connector_set_vbuf2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                        unsigned protomask, vbuf_t *buf) {
    if (!present_and_valid(cr, section, key, inout, protomask)) {
        if (buf != nullptr) {
            buf->len = 0;
            if (buf->ptr != nullptr) buf->ptr[0] = '\0';
        }
        return 0;
    }
    return connector_set_vbuf(section, key, buf);
}

// The target keeps its value when the key is absent or refused, so a caller can preset it and look
// at the result only when presence itself matters, as other_field_keys does for USSD_SERVICE_OP.
int connector_set_int2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                       unsigned protomask, int *target) {
    if (!present_and_valid(cr, section, key, inout, protomask)) return 0;
    connector_update_if_set(section, key, target);
    return 1;
}

// Returns 1 for a present key even when its value clears the bit. other_field_keys relies on that
// to note that HEXID was given at all.
int connector_set_flag2(creation_t *cr, conf_section_t *section, conf_name_t key, int inout,
                        unsigned protomask, int *flagword, int bit) {
    if (!present_and_valid(cr, section, key, inout, protomask)) return 0;
    connector_set_flag(section, key, flagword, bit);
    return 1;
}

// ---- checks ------------------------------------------------------------------------

int connector_outok(connector_t *c, const char *keyword) {
    // A null connector counts as not outgoing. The function only logs and answers; what a 0 leads
    // to is up to the caller, and connector_setaddress refuses the section for it.
    if (c != nullptr && is_out(c)) return 1;
    CLOG(c, XLOG_WARNING, "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n",
         "connector_outok", keyword, connector_name_or_empty(c));
    return 0;
}

// names is the text for the message and has to be kept in step with protomask by hand. cr may be
// null, in which case a refusal is logged but marks no pass.
int connector_validprotocol(creation_t *cr, connector_t *c, const char *option, unsigned protomask,
                            const char *names) {
    if (c != nullptr && proto_in(c, protomask)) return 1;
    CLOG(c, XLOG_ERROR, "%s: %s %s can only be used with %s\n", "connector_validprotocol", connector_name_or_empty(c), option, names);
    if (cr != nullptr && cr->test) cr->rc = -1;
    if (cr != nullptr && cr->update) cr->section_failed = 1;
    return 0;
}

// A name may mean a connector or a connector group. The check is therefore only useful once
// connectorgroup_create_all has run, which is the order connector_createall keeps. An empty or
// null reference is not an error.
void connector_check_reference(connector_t *c, const char *reference, const char *option, int *rc) {
    if (reference == nullptr || *reference == '\0') return;
    if (connector_getbyname(reference) != nullptr) return;
    if (connectorgroup_get(reference) != nullptr) return;
    logserver_flush();
    CLOG(c, XLOG_WARNING, "%s: %s %s target `%s' not found\n", "connector_check_reference", connector_name_or_empty(c), option,
         reference);
    // Goes down to -1 and is never set back, so one rc can gather the result of many checks.
    // connector_createall turns it into a failure in a test only.
    if (rc != nullptr) *rc = -1;
    // Removed connectors stay in the list and are checked as well, but their dangling names are
    // merely logged: they are not a problem of the new configuration.
    if (!removed(c))
        note_problem(std::string("connector `") + connector_name_or_empty(c) + "': " + option + " target `" + reference + "' not found");
}

// Proxies exist on incoming connectors and hand traffic on, so a target has to be outgoing.
// Targets may stand later in the configuration than the proxy itself, which is why this runs after
// all sections.
void connector_proxy_ok(connector_t *c, int *rc) {
    if (c == nullptr || c->proxies == nullptr) return;
    for (int i = 0; i < pbuf_size(c->proxies->entries); i++) {
        auto *e = static_cast<proxyentry_t *>(pbuf_getat(c->proxies->entries, i));
        if (e == nullptr) continue;
        // An entry may already hold its connector or just a name. A name that finds nothing is
        // passed over here; the error is for a target that exists and has another type.
        connector_t *target = e->connector != nullptr ? e->connector : connector_getbyname(e->name);
        if (target == nullptr || is_out(target)) continue;
        logserver_flush();
        CLOG(c, XLOG_ERROR, "%s: %s PROXY target %s must have TYPE=OUTGOING\n", "connector_proxy_ok", connector_name_or_empty(c),
             connector_name_or_empty(target));
        if (rc != nullptr) *rc = -1;
        if (!removed(c))
            note_problem(std::string("connector `") + connector_name_or_empty(c) + "': PROXY target `" + connector_name_or_empty(target) +
                         "' is not an outgoing connector");
    }
}

// Covers the five plain name references and the proxy entries of one connector. A new key that
// names a connector or group needs its line here, or a mistyped name goes unnoticed until a
// message is to be routed there.
void connector_config_isok(connector_t *c, int *rc) {
    connector_proxy_ok(c, rc);
    connector_check_reference(c, c->failover, "FAILOVER", rc);
    connector_check_reference(c, c->failover_all, "FAILOVER_ALL", rc);
    connector_check_reference(c, c->dlr_failover, "DLR_FAILOVER", rc);
    connector_check_reference(c, c->redirect, "REDIRECT", rc);
    connector_check_reference(c, c->copy_to, "COPY_TO", rc);
}

// Runs over the whole list, including connectors marked removed, and continues after an error so
// that every bad reference is logged in one go.
void connectors_check_references(int *rc) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c != nullptr) connector_config_isok(c, rc);
    }
}

// Feeds the child's last level, command and error back through connector_update_retries, so that
// the retry settings of a new configuration are applied to the state the child is already in
// instead of waiting for its next error.
void connector_resetretry_cc(connectorchild_t *cc) {
    if (cc == nullptr) return;
    connector_t *c = cc->connector;
    cc_retryvalues_t v;
    cc_getretryvalues(cc, &v);
    const int level = v.lastlevel;
    const int command = v.lastcommand;
    const int error = v.lasterror;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d command %d error %d\n", "connector_resetretry_cc", cc->nameno, level,
          command, error);
    // Saved and put back around the call, because replaying an old error must not alter the count
    // of failed connects that MAXFAILEDCONNECTS is compared with.
    int failed = cc->failedconnects;
    connector_update_retries(cc, level, command, error);
    cc->failedconnects = failed;
    // The filter is made for one interval and count, so it is built anew from the current values,
    // and errors counted so far are forgotten. Unless both ERROR_LIMIT numbers are above 0 the
    // child has no filter.
    error_filter_free(cc->error_limit);
    cc->error_limit = nullptr;
    if (c != nullptr && c->error_limit_interval > 0 && c->error_limit_maxcount > 0)
        cc->error_limit = error_filter_create(c->error_limit_interval, c->error_limit_maxcount);
}

// The lock is held over the whole walk so that the list of children stays the same meanwhile.
// connector_createone calls this after commit, when the live connector already has the new retry
// settings.
void connector_resetretry(connector_t *c) {
    if (c == nullptr || c->childlock == nullptr) return;
    mutex_lock(c->childlock);
    for (int i = 0; i < pbuf_size(c->children); i++)
        connector_resetretry_cc(static_cast<connectorchild_t *>(pbuf_getat(c->children, i)));
    mutex_unlock(c->childlock);
}

}  // extern "C"

namespace {

// An explicit port must be a number of 1 to 65535 (of every alternative).
bool port_ok(const url_t *u) {
    // An empty port passes: whether one is required depends on the protocol, and
    // connector_setaddress decides that separately.
    auto one = [](const url_t *x) {
        const char *p = vbuf_notnull(&x->port);
        if (*p == '\0') return true;
        // Limiting the text to five digits before atoi rules out an overflow: the largest number
        // that can arise is 99999, which the range check then refuses. Signs and spaces fail the
        // strspn test.
        if (strspn(p, "0123456789") != strlen(p) || strlen(p) > 5) return false;
        int n = atoi(p);
        return n >= 1 && n <= 65535;
    };
    if (!one(u)) return false;
    for (int i = 0; i < pbuf_size(u->alternatives); i++)
        if (!one(static_cast<const url_t *>(pbuf_getat(u->alternatives, i)))) return false;
    return true;
}

// What the HTTP-like protocols take from a parsed address.
void take_url_parts(connector_t *c, const url_t *u, int *want_tls) {
    // want_tls is raised and never lowered, so a second address without TLS does not undo what the
    // first one asked for. A null pointer means that the caller is not interested.
    if (u->ssl && want_tls != nullptr) *want_tls = 1;
    replace_str(c->url, vbuf_notnull(&u->path));
    replace_str(c->urlhost, vbuf_notnull(&u->host));
    // Credentials are added only when the address has them. Called a second time for SUBADDRESS,
    // this leaves those from ADDRESS in place where SUBADDRESS brings none. The USERNAME and
    // PASSWORD keys are read later, in session_keys.
    if (vbuf_length(&u->username) > 0) connector_option_add(c, ZRP_KEY_USERNAME, vbuf_notnull(&u->username));
    if (vbuf_length(&u->password) > 0) connector_option_add(c, ZRP_KEY_PASSWORD, vbuf_notnull(&u->password));
}

}  // namespace

// Reads ADDRESS and SUBADDRESS into the scratch connector. Returns 0 when the address is usable or
// not needed, -1 to refuse the section. EBE ends with a path in address; the other protocols end
// with a parsed full_url, and the HTTP-like ones with url and urlhost besides.
extern "C" int connector_setaddress(conf_section_t *section, creation_t *cr, int *want_tls) {
    connector_t *c = cr->connector;
    std::string address, subaddress;
    bool have_address = get_str(section, CONF_CONNECTOR_ADDRESS, address) && !address.empty();
    bool have_sub = get_str(section, CONF_CONNECTOR_SUBADDRESS, subaddress) && !subaddress.empty();
    // SMTP is the one protocol that stores the text itself; an absent key clears it. For outgoing
    // HTTP-like connectors SUBADDRESS is read as a URL further down.
    if (c->protocol == PROTOCOL_SMTP) replace_str(c->subaddress, have_sub ? subaddress.c_str() : nullptr);
    if (!have_address) {
        // These three can do without an address: a GSM connector may use a modem, a DLL connector
        // names a library, and a ROUTE connector is allowed none either. For all others the
        // section ends here.
        if (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_DLL || c->protocol == PROTOCOL_ROUTE) return 0;
        CLOG(c, XLOG_ERROR, "%s: ADDRESS is missing, connectorname %s, exiting\n", "connector_setaddress", connector_name_or_empty(c));
        return -1;
    }
    // Both spellings mean the same. No single host is given, so the port and URL checks below do
    // not apply, but the connector has to be outgoing and of a protocol that has been allowed for
    // it.
    if (address == "MX" || address == "#MX") {
        if (!connector_outok(c, "ADDRESS=#MX")) return -1;
        if (!connector_validprotocol(cr, c, "ADDRESS=#MX",
                                     PROTO(PROTOCOL_SMTP) | PROTO(PROTOCOL_HTTP) | kSmsc,
                                     "SMTP, HTTP, CIMD2, UCP, SMPP and OIS"))
            return -1;
        c->flags |= CF0_MX;
        url_free(c->full_url);
        // Gives full_url a parsed value so that it is not null; CF0_MX is what tells such a
        // connector apart. tls() and session_keys() look at the flag later, for the idle timeout
        // and the default domain.
        c->full_url = url_create("localhost:25");
        return 0;
    }
    if (c->protocol == PROTOCOL_EBE) {
        // A file path, not a URL. An absolute one is taken as it is, a relative one is put below
        // zavdir: "spool/a" with zavdir "/srv/z" gives "/srv/z/spool/a". Without zavdir the
        // current directory is used.
        if (address[0] == '/')
            replace_str(c->address, address.c_str());
        else
            replace_str(c->address, (std::string(zavdir != nullptr ? zavdir : ".") + "/" + address).c_str());
        return 0;
    }
    url_t *u = url_create(address.c_str());
    // A port out of range is treated like a text that does not parse, so both end in the one error
    // below, which shows the address with its password masked.
    if (u != nullptr && !port_ok(u)) {
        url_free(u);
        u = nullptr;
    }
    if (u == nullptr) {
        CLOG(c, XLOG_ERROR, "%s: %s invalid address format `%s'\n", "connector_setaddress", connector_name_or_empty(c),
             mask_userinfo(address.c_str()).c_str());
        return -1;
    }
    // The connector owns u from here on, so the error returns below must not free it; it goes with
    // the connector.
    url_free(c->full_url);
    c->full_url = u;
    if (proto_in(c, kHttpLike)) {
        if (have_sub && c->protocol != PROTOCOL_DLL)
            CLOG(c, XLOG_WARNING, "%s: connector %s, SUBADDRESS is obsolete\n", "connector_setaddress", connector_name_or_empty(c));
        take_url_parts(c, u, want_tls);
        // SUBADDRESS replaces path and host from ADDRESS, and the credentials if it has any, by
        // running take_url_parts again over its own URL. full_url remains that of ADDRESS, so the
        // two can name different hosts.
        if (is_out(c) && have_sub && c->protocol != PROTOCOL_DLL) {
            url_t *sub = url_create(subaddress.c_str());
            if (sub != nullptr && !port_ok(sub)) {
                url_free(sub);
                sub = nullptr;
            }
            if (sub == nullptr) {
                CLOG(c, XLOG_ERROR, "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n",
                     "connector_setaddress", connector_name_or_empty(c));
                return -1;
            }
            take_url_parts(c, sub, want_tls);
            CLOG(c, XLOG_DEBUG2, "%s: %s using path `%s'\n", "connector_setaddress", connector_name_or_empty(c), c->url);
            // take_url_parts copied what it needed, so the second URL can go; c->url above is
            // already the copy.
            url_free(sub);
            return 0;
        }
    }
    // There is no default port: an address without one refuses the section. Only a DLL connector
    // may leave it out.
    if (c->protocol != PROTOCOL_DLL && vbuf_length(&u->port) == 0) {
        CLOG(c, XLOG_ERROR, "%s: ADDRESS is missing port number, connectorname %s, exiting\n", "connector_setaddress",
             connector_name_or_empty(c));
        return -1;
    }
    return 0;
}

namespace {

// Where the users of an incoming connector come from; loaded into the live
// connector once its section applied.
struct UsersSource {
    int kind = 0;  // 0 none, 1 users file, 2 user database
    std::string name;
};

// Applies one section to c, a scratch connector that nobody else sees yet; live is the running
// connector of the same name, or null, and is only read. Steps returning bool end the section with
// false, steps returning void report through verify() and go on. An object is used for a single
// run().
class Applier {
public:
    Applier(creation_t *cr, conf_section_t *s, connector_t *c, connector_t *live)
        : cr_(cr), s_(s), c_(c), live_(live) {}

    bool run();
    // Complete once run() has returned true. The caller loads the users from it into whichever
    // connector ends up live.
    const UsersSource &users() const { return users_; }

private:
    void defaults();
    void log_keys();
    bool protocol_and_type();
    void protocol_defaults();
    bool tls(int want_tls);
    void identity_keys();
    void logging_keys();
    bool session_keys();
    void window_keys();
    bool users_keys();
    void message_type_keys();
    bool address_keys();
    bool satpool_keys();
    void charset_keys();
    bool length_keys();
    void other_field_keys();
    void dlr_keys();
    bool routing_keys();
    void queue_keys();
    bool map_keys();
    bool xauth_keys();
    void credential_checks();

    long num(conf_name_t key, long def, int *found = nullptr) const { return get_long(s_, key, def, found); }
    bool str(conf_name_t key, std::string &out) const { return get_str(s_, key, out); }
    // Asks both getters, because an integer key has no text. Use it where an absent key has to be
    // told apart from one with the value 0 or an empty text, which the value alone does not show.
    bool has(conf_name_t key) const {
        std::string v;
        if (get_str(s_, key, v)) return true;
        int found = 0;
        get_long(s_, key, 0, &found);
        return found != 0;
    }
    int flag2(conf_name_t key, int inout, unsigned mask, int *word, int bit) {
        return connector_set_flag2(cr_, s_, key, inout, mask, word, bit);
    }
    int int2(conf_name_t key, int inout, unsigned mask, int *target) {
        return connector_set_int2(cr_, s_, key, inout, mask, target);
    }
    int opt2(conf_name_t key, int inout, unsigned mask, int option) {
        return connector_set_option2(cr_, s_, key, inout, mask, option);
    }
    int string2(conf_name_t key, int inout, unsigned mask, char **target) {
        return connector_set_string2(cr_, s_, key, inout, mask, target);
    }
    // An integer key with its own default when absent.
    void int_or(conf_name_t key, int *target, int def) { *target = static_cast<int>(num(key, def)); }
    void flag(conf_name_t key, int *word, int bit) { connector_set_flag(s_, key, word, bit); }

    creation_t *cr_;
    conf_section_t *s_;
    connector_t *c_;
    // Null while a connector is created. Settings that cannot change at runtime (protocol, type,
    // CSM, an incoming connector's address) are taken from here when it is set.
    connector_t *live_;
    UsersSource users_;
    // Set by users_keys and read by credential_checks, so those two must stay in this order.
    bool has_users_ = false;
};

// Puts each field at the value it has when its key is absent. Everything after this may rely on
// it, since the setters for optional keys leave their target alone; a new field with a default
// other than zero belongs here.
void Applier::defaults() {
    connector_t *c = c_;
    connector_clear(c, 0);
    // These three bits describe the running connector rather than its section. They are carried
    // over so that later steps see them (session_keys and dlr_keys look at CSM), and commit takes
    // them from the live connector once more.
    int hold = live_ != nullptr ? live_->flags & CF0_HOLD : 0;
    int closed = live_ != nullptr ? live_->flags2 & CF1_FORCED_CLOSED : 0;
    int csm = live_ != nullptr ? live_->flags3 & CF2_CSM : 0;
    c->flags = hold | CF0_NOUCS2MAPPING | CF0_NOBINARYMAPPING;
    c->flags2 = closed | CF1_SOURCEADDR_IN_DLR;
    c->flags3 = csm | CF2_GSMNOSCA_IN;
    // Stored in a char, where 128 may read back as -128; other_field_keys therefore goes through
    // unsigned char when it uses this as a default.
    c->billing_prefix = static_cast<char>(128);
    c->default_msgtype = static_cast<zrp_msgtype_t>(1);
    c->dlrminmatchlength = c->dlr_text_format = 0;
    c->error_limit_interval = c->error_limit_maxcount = 0;
    c->holduntil.tv_sec = 0;
    c->holduntil.tv_usec = 0;
    c->idletimeout = 10;
    c->keepalive = 0;
    c->longmode = static_cast<zrp_longmode_t>(0);
    // Marks the length as not given. If it is still -1 at the end, run() derives it from
    // LONGMESSAGE and MESSAGELENGTH; SMTP gets a fixed value in tls() before that.
    c->maxmessagelength = -1;
    c->messagelength = 160;
    c->messages_per_request = 1;
    // Both directions, the same value that MODE=TRX sets.
    c->mode = 3;
    c->modem_bps = 9600;
    c->opsmaxexpired = 0;
    c->opsmaxoutstanding = c->opsmaxpending = 1;
    c->opsmaxpersession = -1;
    c->prefixlength = 0;
    c->refreshat = cr_->now;
    c->ucp_default_nt = 0;
    // Stands for an absent FORCE_VP. A key that is present but empty becomes -2 in
    // other_field_keys, so the two cases stay distinct.
    c->force_vp = CONNECTOR_VP_UNSET;
    c->smscop = static_cast<zrp_operation_t>(1);
    c->smpp_ussd_service_op = -1;
    c->esmclass_clearmask = 0;
    c->maxqueuesize = c->maxqueuesize_soft = -1;
    // The lowest int, which none of the accepted charcodes (1, 3, 4 and 32) can equal, so a field
    // that still has it was set by neither the protocol nor a key.
    c->default_charcode_text_in = c->default_charcode_text_in_soft = c->default_charcode_text_out =
        static_cast<int>(0x80000000u);
    c->replace_if_present = -1;
    c->smpp_key_for_mnc = c->smpp_key_for_mcc = c->smpp_key_for_mncmcc = c->smpp_key_for_msc =
        c->smpp_key_for_imsi = 0;
    c->routelist = c->redirect_routelist = nullptr;
    c->tls = 0;
    replace_str(c->separator, " ");
    // Three levels of fallback: the section's LOGLEVEL, the general connector log level, and the
    // level the log has at the moment. The DLR level below follows the same pattern.
    int loglevel = static_cast<int>(get_long(s_, CONF_CONNECTOR_LOGLEVEL,
                                             dynconf3_get_long_value(cr_->dc3, CONF_GENERAL_CONNECTOR_LOGLEVEL,
                                                                     log_level_get(&cc_loglevel))));
    int dlrlevel = static_cast<int>(
        get_long(s_, CONF_CONNECTOR_DLR_LOGLEVEL, dynconf3_get_long_value(cr_->dc3, CONF_DLR_LOGLEVEL, log_level_get(&dlr_loglevel))));
    connector_set_loglevels(c, loglevel, dlrlevel);
}

void Applier::log_keys() {
    connector_t *c = c_;
    std::string rotate;
    *c->rotate_params = rotate_params_t{};
    // Here a result of 0 means that parsing failed, the other way round from
    // dynconf_parse_rotate_values in logging_keys, where 0 is success.
    if (str(CONF_CONNECTOR_ROTATELOGS, rotate) && !rotate.empty() &&
        log_parse_rotate_values("ROTATELOGS", rotate.c_str(), c->rotate_params) == 0) {
        CLOG(c, XLOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n", "connector_createone", connector_name_or_empty(c),
             rotate.c_str());
        verify(cr_);
    }
    // The mask is all bits or none at first; LOGDB_EVENTS below may replace it, also when
    // CONNECTORLOGDB is off.
    c->logdb_mask = num(CONF_CONNECTOR_CONNECTORLOGDB, connectorlogdb) > 0 ? -1 : 0;
    std::string events;
    bool have = str(CONF_CONNECTOR_LOGDB_EVENTS, events);
    // The general LOGDB_EVENTS counts only when the section does not have the key. A section that
    // has it with an empty value does not fall back, but ends in the error branch below.
    if (!have && vbuf_length(&cr_->logdb_events) > 0) {
        events = vbuf_notnull(&cr_->logdb_events);
        have = true;
    }
    if (!have) return;
    unsigned mask = 0;
    size_t pos = 0;
    // The bound includes the end of the text, so a word behind the last comma, or an empty one,
    // gets its turn; pos then becomes size + 1 and the loop ends.
    while (pos <= events.size()) {
        size_t end = events.find(',', pos);
        if (end == std::string::npos) end = events.size();
        std::string word = events.substr(pos, end - pos);
        size_t b = word.find_first_not_of(" \t");
        word = b == std::string::npos ? "" : word.substr(b);
        // Compares the beginning of the word only, so "CONNECTED" counts as CONNECT and trailing
        // blanks do no harm. Leading blanks were cut above.
        auto starts = [&word](const char *w) { return !word.empty() && strncmp(word.c_str(), w, strlen(w)) == 0; };
        // Each word covers a group of bits and the groups add up: "CONNECT, LOGIN" gives 0x3 | 0xc
        // = 0xf. MESSAGE covers bits 4 to 13. Words that match nothing are skipped.
        if (starts("CONNECT")) mask |= 0x3;
        else if (starts("LOGIN")) mask |= 0xc;
        else if (starts("MESSAGE")) mask |= 0x3ff0;
        else if (starts("ALL")) mask |= 0xffffffffu;
        pos = end + 1;
    }
    // One known word is enough for the list to count. Only when none was recognised is it an
    // error, and then all events are logged rather than none.
    if (mask != 0) {
        c->logdb_mask = static_cast<int>(mask);
        CLOG(c, XLOG_DEBUG, "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n", "connector_createone", connector_name_or_empty(c), mask);
    } else {
        CLOG(c, XLOG_ERROR, "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n", "connector_createone",
             connector_name_or_empty(c), events.c_str());
        verify(cr_);
        c->logdb_mask = -1;
    }
}

// Fills protocol, subprotocol and type, on which nearly every later step depends, and has the
// driver set up its slots. A false refuses the section.
bool Applier::protocol_and_type() {
    connector_t *c = c_;
    std::string protocol;
    bool have_protocol = str(CONF_CONNECTOR_PROTOCOL, protocol) && !protocol.empty();
    // A reload keeps all three as they are, whatever the section now says, and does not run the
    // driver set-up again: the live connector's slots were filled for this protocol.
    if (live_ != nullptr) {
        c->protocol = live_->protocol;
        c->subprotocol = live_->subprotocol;
        c->type = live_->type;
        return true;
    }
    if (!have_protocol) {
        CLOG(c, XLOG_ERROR, "%s: PROTOCOL is missing, connectorname %s, exiting\n", "connector_createone", connector_name_or_empty(c));
        return false;
    }
    // Would fail in find_protocol anyway; the separate branch exists for the more helpful message.
    if (protocol == "HTTP-WS") {
        CLOG(c, XLOG_ERROR,
             "%s: Connector %s uses protocol HTTP-WS, which is no longer supported. Consider using PROTOCOL=DLL "
             "instead.\n",
             "connector_createone", connector_name_or_empty(c));
        return false;
    }
    const ProtocolRow *row = find_protocol(protocol.c_str());
    if (row == nullptr) {
        CLOG(c, XLOG_ERROR, "%s: Invalid protocol %s, connectorname %s, exiting\n", "connector_createone",
             protocol.c_str(), connector_name_or_empty(c));
        return false;
    }
    c->protocol = static_cast<protocol_t>(row->protocol);
    c->subprotocol = row->subprotocol;
    if (row->protocol == PROTOCOL_MM7)
        replace_str(c->interfaceversion_str, row->subprotocol == 3 ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
    // Outgoing by nature, so TYPE is not even looked at.
    if (row->protocol == PROTOCOL_ROUTE) {
        c->type = CONNECTOR_TYPE_OUTGOING;
    } else {
        std::string type;
        bool have_type = str(CONF_CONNECTOR_TYPE, type) && !type.empty();
        if (have_type && type == "INCOMING") {
            c->type = CONNECTOR_TYPE_INCOMING;
        } else if (have_type && type == "OUTGOING") {
            c->type = CONNECTOR_TYPE_OUTGOING;
        } else if (have_type) {
            CLOG(c, XLOG_ERROR, "%s: unknown TYPE %s, connectorname %s, exiting\n", "connector_createone",
                 type.c_str(), connector_name_or_empty(c));
            return false;
        } else if (c->instances != 0) {
            CLOG(c, XLOG_ERROR, "%s: TYPE is missing, connectorname %s, exiting\n", "connector_createone", connector_name_or_empty(c));
            return false;
        }
    }
    // Last, so that the driver's set-up finds protocol, subprotocol and type already in the
    // connector.
    if (ProtocolSetup setup = protocol_setup(row->protocol); setup != nullptr && setup(c) != 0) {
        CLOG(c, XLOG_ERROR, "%s: protocol %s driver set-up failed, connectorname %s\n", "connector_createone",
             protocol.c_str(), connector_name_or_empty(c));
        return false;
    }
    return true;
}

// Runs after protocol and type are known and before the keys are read: what is set here is a
// default that a key can still override.
void Applier::protocol_defaults() {
    connector_t *c = c_;
    auto &ai = c->addressinfo;
    // The first pair is TON and NPI for short codes (3, 0), the second for alphanumeric addresses
    // (5, 0). The third pair, indexes 4 and 5, is filled by address_keys once the default source
    // address types are known.
    c->tonnpi_values[0] = 3;
    c->tonnpi_values[1] = 0;
    c->tonnpi_values[2] = 5;
    c->tonnpi_values[3] = 0;
    if (proto_in(c, kSmsc)) {
        // Only the soft value is set for incoming text; default_charcode_text_in keeps its unset
        // mark, so a charcode from the configuration can still be told from this assumption.
        c->default_charcode_text_in_soft = 1;
        c->default_charcode_text_out = 1;
        ai[ADDRESSINFO_OUT][ADDRESSINFO_SOURCE][ADDRESSINFO_DEFAULT].ton = 0;
        ai[ADDRESSINFO_OUT][ADDRESSINFO_SOURCE][ADDRESSINFO_DEFAULT].npi = 0;
        ai[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT].ton = 0;
        ai[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT].npi = 0;
    }
    if (c->protocol == PROTOCOL_GSM) {
        ai[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT].ton = 0;
        ai[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT].npi = 0;
    }
    switch (c->protocol) {
    case PROTOCOL_ZRP:
        c->flags |= CF0_ALLOWROUTE;
        break;
    case PROTOCOL_HTTP:
        if (c->subprotocol == 1) replace_str(c->xauth, "basic");
        c->idletimeout = 30;
        // Long text is not cut up for outgoing HTTP. When run() multiplies this by LONGMESSAGE the
        // product goes beyond an int, which is why it computes in 64 bits and caps the result.
        if (is_out(c)) c->messagelength = INT_MAX;
        if (c->subprotocol == 8 || c->subprotocol == 9) c->flags |= CF0_NODLR;
        break;
    case PROTOCOL_UCP:
        // Starts from the general UCP_MERR_TO_MERS_MAP. The connector's own key is read later, in
        // map_keys.
        ucp_load_maps(c, vbuf_nonempty_string(&cr_->ucp_merr_to_mers_map));
        ucp_init_acision_messages(ucp_maps_config());
        break;
    case PROTOCOL_CIMD2:
        c->flags2 |= CF1_RELATIVE_VP;
        break;
    case PROTOCOL_SMPP:
        c->interfaceversion = 34;
        // Replaces the 0 that the SMSC branch above has just set for the destination, so this has
        // to come after it. The source keeps 0.
        ai[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT].ton = 1;
        ai[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT].npi = 1;
        c->flags2 |= 0x1800000;
        // Default table for the connector; a UCP_TO_SMPP_MAP key is read over it in map_keys, so
        // this must happen first.
        populate_ucp_to_smpp_map(c);
        break;
    case PROTOCOL_GSM:
        // defaults() sets the bit for every protocol; GSM is the exception, and its GSMNOSCA_IN
        // key may set it again.
        c->flags3 &= ~CF2_GSMNOSCA_IN;
        break;
    case PROTOCOL_EBE:
        c->idletimeout = 30;
        c->flags2 |= CF1_ALLOW_CUSTOM_OPTIONS_OUT;
        break;
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP:
        c->default_msgtype = static_cast<zrp_msgtype_t>(7);
        break;
    default:
        break;
    }
}

// Decides whether the connector gets an SSL context and builds it. TLS is wanted when the address
// says so, when TLS or SSL asks for it, or when the section has its own SSL_KEYFILE. Needs the
// address step to be done, because of want_tls and CF0_MX.
bool Applier::tls(int want_tls) {
    connector_t *c = c_;
    std::string tls;
    if (str(CONF_CONNECTOR_TLS, tls) && !tls.empty() &&
        connector_valid_option(cr_, CONF_CONNECTOR_TLS, 0, PROTO(PROTOCOL_SMTP))) {
        int value = 0;
        if (tls == "ALLOW") {
            value = 1;
        } else if (tls == "FORCE") {
            value = 2;
        } else {
            // Numbers are accepted too, in decimal or in hexadecimal with 0x. The whole text has
            // to be consumed and give 1 or 2, so "1x" and "0" both end as an invalid type.
            char *end = nullptr;
            long v = strtol(tls.c_str(), &end, 0);
            value = end != nullptr && *end == '\0' && (v == 1 || v == 2) ? static_cast<int>(v) : 0;
        }
        if (value == 0) {
            CLOG(c, XLOG_ERROR, "%s: %s TLS type `%s' invalid\n", "connector_createone", connector_name_or_empty(c), tls.c_str());
            return false;
        }
        c->tls = value;
        want_tls = 1;
    } else if (!tls.empty() && c->protocol != PROTOCOL_SMTP) {
        // The short-circuit above has already let connector_valid_option log the error; this makes
        // a test or a reload fail for it as well.
        verify(cr_);
    }
    if (num(CONF_CONNECTOR_SSL, 0) > 0) want_tls = 1;
    std::string keyfile, password, cafile;
    bool have_keyfile = str(CONF_CONNECTOR_SSL_KEYFILE, keyfile) && !keyfile.empty();
    // Falls back to the general password only when the key is missing. An empty SSL_PASSWORD in
    // the section counts as given and means no password.
    if (!str(CONF_CONNECTOR_SSL_PASSWORD, password)) password = vbuf_notnull(&cr_->ssl_password);
    str(CONF_CONNECTOR_SSL_CAFILE, cafile);
    CLOG(c, XLOG_DEBUG2, "%s: using keyfile `%s' and password `%s'\n", "connector_createone", keyfile.c_str(),
         password.empty() ? "" : "***");
    // The general SSL_KEYFILE does not switch TLS on; it only fills in for a connector that wants
    // TLS and has no key file of its own.
    if (want_tls || have_keyfile) {
        if (!have_keyfile) keyfile = vbuf_notnull(&cr_->ssl_keyfile);
        // A TLS server has to present a certificate, so an incoming connector cannot do without
        // the file. An outgoing one may: ssl_init then gets null for it.
        if (is_in(c) && keyfile.empty()) {
            CLOG(c, XLOG_ERROR, "%s: %s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n",
                 "connector_createone", connector_name_or_empty(c));
            return false;
        }
        int min_proto = static_cast<int>(num(CONF_CONNECTOR_SSL_MIN_PROTO, 0));
        // A section value of 0, given or by default, means that the general minimum applies.
        if (min_proto == 0) min_proto = static_cast<int>(dynconf3_get_long_value(cr_->dc3, CONF_SSL_MIN_PROTO, 0));
        sslinfo_free(c->sslinfo);
        c->sslinfo = ssl_init(keyfile.empty() ? nullptr : keyfile.c_str(), password.empty() ? nullptr : password.c_str(),
                              cafile.empty() ? nullptr : cafile.c_str(), min_proto);
        if (c->sslinfo == nullptr) {
            CLOG(c, XLOG_ERROR, "%s: SSL configuration was not ok, skipping %s\n", "connector_createone", connector_name_or_empty(c));
            return false;
        }
    }
    if (c->protocol == PROTOCOL_SMTP) {
        // Given here so that it is no longer -1, and run() does not derive a length from the size
        // of a short message. An incoming connector can change it with MAXMESSAGELENGTH.
        c->maxmessagelength = 30000;
        if ((c->flags & CF0_MX) != 0) c->idletimeout = 300;
    }
    return true;
}

}  // namespace

namespace {

// Reads what the connector is attached to: the number of connections, modem or TCP, the local
// source address, and some plain notes and switches.
void Applier::identity_keys() {
    connector_t *c = c_;
    int found = 0;
    // Without the key the value equals INSTANCES as the section gives it, which run() has read by
    // now.
    c->persistent_instances = static_cast<int>(num(CONF_CONNECTOR_PERSISTENT_INSTANCES, c->instances, &found));
    if (found)
        CLOG(c, XLOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n", "connector_createone",
             connector_name_or_empty(c), c->persistent_instances);
    connector_set_string(cr_, s_, CONF_CONNECTOR_MODEM, &c->modem);
    if (c->modem != nullptr) {
        c->conntype = CONNECTOR_CONNTYPE_MODEM;
        // A modem is a single device, so more than one instance is reduced to one. An INSTANCES of
        // 0 stays 0.
        if (c->instances > 1) c->instances = 1;
    } else {
        c->conntype = CONNECTOR_CONNTYPE_TCP;
    }
    if (int2(CONF_CONNECTOR_MODEM_BPS, 0, PROTO(PROTOCOL_GSM), &c->modem_bps) && c->modem_bps > 0) {
        // A speed that get_speed does not know is replaced by the default so that a start can go
        // on; a test or a reload fails through verify().
        if (get_speed(c->modem_bps) < 0) {
            CLOG(c, XLOG_ERROR, "%s: Connector %s has invalid MODEM_BPS value %d, using the default %d\n",
                 "connector_createone", connector_name_or_empty(c), c->modem_bps, 9600);
            c->modem_bps = 9600;
            verify(cr_);
        }
    }
    connector_set_string(cr_, s_, CONF_CONNECTOR_INITSTRING, &c->initstring);
    // The modem has to be read before this check. The string stays in the connector when a start
    // goes on.
    if (c->initstring != nullptr && c->modem == nullptr) {
        CLOG(c, XLOG_ERROR, "%s: %s INITSTRING only supported for MODEM connectors\n", "connector_createone",
             connector_name_or_empty(c));
        verify(cr_);
    }
    flag2(CONF_CONNECTOR_STATIC, CONNECTOR_OUT_ONLY, 0, &c->flags, CF0_STATIC);
    c->simulate = num(CONF_CONNECTOR_SIMULATE, 0) > 0 ? 1 : 0;
    connector_set_string(cr_, s_, CONF_CONNECTOR_NOTE, &c->note);
    connector_set_string(cr_, s_, CONF_CONNECTOR_DBPROFILE, &c->dbprofile_name);
    // The complement of a single bit, meaning every protocol but EBE, which works on files and has
    // no TCP source.
    opt2(CONF_CONNECTOR_TCPSOURCEIP, CONNECTOR_OUT_ONLY, ~PROTO(PROTOCOL_EBE), ZRP_KEY_TCPSOURCEIP);
    opt2(CONF_CONNECTOR_TCPSOURCEPORT, CONNECTOR_OUT_ONLY, ~PROTO(PROTOCOL_EBE), ZRP_KEY_TCPSOURCEPORT);
    flag2(CONF_CONNECTOR_FORCECLOSE, 0, PROTO(PROTOCOL_HTTP) | PROTO(PROTOCOL_DLL), &c->flags, CF0_FORCECLOSE);
    flag(CONF_CONNECTOR_USE_RESPONSE, &c->flags2, CF1_USE_RESPONSE);
}

void Applier::logging_keys() {
    connector_t *c = c_;
    flag(CONF_CONNECTOR_LOGPDU, &c->flags, CF0_PDULOG);
    // The general switch can only turn the logging on: LOGPDU=0 in a section has no effect while
    // the general PDULOG is set. The message body and option flags below work differently.
    if (cr_->pdulog) c->flags |= CF0_PDULOG;
    flag(CONF_CONNECTOR_LOGPDUDB, &c->flags2, CF1_PDULOGDB);
    if (cr_->pdulogdb) c->flags2 |= CF1_PDULOGDB;
    int_or(CONF_CONNECTOR_LOGMESSAGE, &c->logmessage, 0);
    // The general setting comes first and is merely a default here, so the section's key can
    // switch the flag either way.
    if (!cr_->disable_messagebody) c->flags3 |= CF2_ENABLE_MESSAGEBODY;
    flag(CONF_CONNECTOR_ENABLE_MESSAGEBODY, &c->flags3, CF2_ENABLE_MESSAGEBODY);
    if (!cr_->disable_messageoption) c->flags3 |= CF2_ENABLE_MESSAGEOPTION;
    flag(CONF_CONNECTOR_ENABLE_MESSAGEOPTION, &c->flags3, CF2_ENABLE_MESSAGEOPTION);
    std::string limit;
    if (str(CONF_CONNECTOR_ERROR_LIMIT, limit) && !limit.empty()) {
        int64_t vals[2] = {0, 0};
        int nvals = 0;
        char unit = 0;
        // Three outcomes are kept apart: text that does not parse, text with a number of values
        // other than two, and a proper pair. In the first two the limit stays 0:0, which means
        // none.
        if (dynconf_parse_rotate_values("ERROR_LIMIT", limit.c_str(), vals, &nvals, &unit) != 0) {
            CLOG(c, XLOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", "connector_createone", connector_name_or_empty(c),
                 limit.c_str());
            verify(cr_);
        } else if (nvals != 2) {
            CLOG(c, XLOG_ERROR, "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n",
                 "connector_createone", connector_name_or_empty(c), limit.c_str());
            verify(cr_);
        } else {
            // The unit applies to the interval alone: 10 with a unit worth 60 seconds and a count
            // of 5 gives 600 and 5. The product is made in 64 bits and capped, as the field is an
            // int.
            int64_t secs = vals[0] * dynconf_time_unit(unit);
            c->error_limit_interval = secs > INT_MAX ? INT_MAX : static_cast<int>(secs);
            c->error_limit_maxcount = static_cast<int>(vals[1]);
        }
    }
}

// Reads login, session and keep-alive settings, and chooses CSM at its end. Mistakes that would
// keep a session from working return false; milder ones are corrected and reported with verify().
bool Applier::session_keys() {
    connector_t *c = c_;
    std::string user;
    if (opt2(CONF_CONNECTOR_USERNAME, CONNECTOR_OUT_ONLY, 0, ZRP_KEY_USERNAME)) {
        str(CONF_CONNECTOR_USERNAME, user);
        // UCP separates the fields of a frame with '/', so a name that contains one would break
        // the login message.
        if (c->protocol == PROTOCOL_UCP && user.find('/') != std::string::npos) {
            CLOG(c, XLOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n", "connector_createone",
                 connector_name_or_empty(c));
            return false;
        }
        // The tab ends a parameter in a CIMD2 message, for the same effect.
        if (c->protocol == PROTOCOL_CIMD2 && user.find('\t') != std::string::npos) {
            CLOG(c, XLOG_ERROR, "%s: %s CIMD2 usernames can't contain tab characters\n", "connector_createone",
                 connector_name_or_empty(c));
            return false;
        }
    }
    if (opt2(CONF_CONNECTOR_PASSWORD, CONNECTOR_OUT_ONLY, 0, ZRP_KEY_PASSWORD) && c->protocol == PROTOCOL_OIS) {
        std::string pw;
        str(CONF_CONNECTOR_PASSWORD, pw);
        // Only a warning: the section is accepted with a password of another length.
        if (pw.size() != 6)
            CLOG(c, XLOG_WARNING, "%s: %s OIS password must be 6 characters, padding with space\n",
                 "connector_createone", connector_name_or_empty(c));
    }
    // Lands in the same option as USERNAME. They cannot meet, since USERNAME is for outgoing
    // connectors and SYSTEM_ID for incoming ones.
    opt2(CONF_CONNECTOR_SYSTEM_ID, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_SMPP), ZRP_KEY_USERNAME);
    connector_set_option(cr_, s_, CONF_CONNECTOR_SYSTEMTYPE, ZRP_KEY_SYSTEMTYPE);
    opt2(CONF_CONNECTOR_AUTHCODE, 0, PROTO(PROTOCOL_UCP), ZRP_KEY_AUTHCODE);
    opt2(CONF_CONNECTOR_AUTHTON, 0, PROTO(PROTOCOL_UCP) | PROTO(PROTOCOL_SMPP), ZRP_KEY_AUTHTON);
    opt2(CONF_CONNECTOR_AUTHNPI, 0, PROTO(PROTOCOL_UCP) | PROTO(PROTOCOL_SMPP), ZRP_KEY_AUTHNPI);
    string2(CONF_CONNECTOR_ADDRESSRANGE, CONNECTOR_OUT_ONLY, PROTO(PROTOCOL_SMPP), &c->addressrange);
    std::string mode;
    if (str(CONF_CONNECTOR_MODE, mode) && !mode.empty()) {
        // The numbers combine like bits: 1 to transmit, 2 to receive, 3 for both. An absent key
        // leaves the 3 from defaults().
        if (mode == "TX") c->mode = 1;
        else if (mode == "RX") c->mode = 2;
        else if (mode == "TRX") c->mode = 3;
        else {
            CLOG(c, XLOG_WARNING, "%s: Unrecognized MODE setting `%s' on connector %s\n", "connector_createone",
                 mode.c_str(), connector_name_or_empty(c));
            return false;
        }
    }
    std::string version;
    if (connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_INTERFACEVERSION, 0, PROTO(PROTOCOL_SMPP) | PROTO(PROTOCOL_MM7),
                            &cr_->vbuf)) {
        version = vbuf_notnull(&cr_->vbuf);
        if (c->protocol == PROTOCOL_SMPP) {
            char *end = nullptr;
            // Base 0 takes "34" as decimal thirty-four, the same form as the default in
            // protocol_defaults, and also accepts a 0x prefix. Trailing characters, an empty text
            // or a value outside 0 to 255 refuse the section.
            long v = strtol(version.c_str(), &end, 0);
            if (version.empty() || end == nullptr || *end != '\0' || v < 0 || v > 255) {
                CLOG(c, XLOG_ERROR, "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)\n",
                     "connector_createone", connector_name_or_empty(c));
                return false;
            }
            c->interfaceversion = static_cast<int>(v);
            c->flags2 |= CF1_INTERFACEVERSION_GIVEN;
            // Versions up to 33 switch HEXID on and mark it as given. The HEXID key is read later,
            // in other_field_keys, and can still turn it off.
            if (v <= 33) {
                c->flags |= CF0_HEXID;
                c->flags2 |= CF1_HEXID_GIVEN;
            }
        } else {
            replace_str(c->interfaceversion_str, version.c_str());
        }
    }
    int_or(CONF_CONNECTOR_KEEPALIVE, &c->keepalive, 0);
    // A null slot means that the driver has no keep-alive function. On a reload the scratch
    // connector gets the slot from the live one at the start of run(), or every reload would give
    // this warning.
    if (c->keepalive > 0 && c->func_keepalive == nullptr)
        CLOG(c, XLOG_WARNING, "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n",
             "connector_createone", connector_getprotocolstr(c->protocol), connector_name_or_empty(c));
    connector_update_if_set(s_, CONF_CONNECTOR_IDLETIMEOUT, &c->idletimeout);
    // A connection must not be closed as idle before its next keep-alive is due. KEEPALIVE 60 with
    // IDLETIMEOUT 30 becomes an idle timeout of 70. An idle timeout of 0 is left alone, and a test
    // or a reload fails instead of applying the change.
    if (c->keepalive >= c->idletimeout && c->idletimeout > 0 && c->keepalive > 0) {
        CLOG(c, XLOG_WARNING,
             "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), idletimeout will be "
             "changed to %d\n",
             "connector_createone", connector_name_or_empty(c), c->idletimeout, c->keepalive, c->keepalive + 10);
        c->idletimeout = c->keepalive + 10;
        verify(cr_);
    }
    if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == 4 && is_out(c)) replace_str(c->waitfor, ">");
    // The check for the key protects the ">" set just above: connector_set_string would replace it
    // with null when the key is absent.
    if (has(CONF_CONNECTOR_WAITFOR)) connector_set_string(cr_, s_, CONF_CONNECTOR_WAITFOR, &c->waitfor);
    int_or(CONF_CONNECTOR_WAITDELAY, &c->waitdelay, 0);
    int_or(CONF_CONNECTOR_WAITBEFORECONNECT, &c->waitbeforeconnect, 0);
    vbuf_destroy(c->prompt);
    c->prompt = nullptr;
    if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == 4 && is_in(c)) c->prompt = vbuf_createbuf(">\n");
    // A configured prompt gets its newline here, while the default above already contains one. The
    // text is copied because cr_->vbuf is used again by the next key.
    if (connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_PROMPT, CONNECTOR_IN_ONLY, 0, &cr_->vbuf)) {
        vbuf_destroy(c->prompt);
        c->prompt = vbuf_createbuf(vbuf_notnull(&cr_->vbuf));
        vbuf_append(c->prompt, "\n");
    }
    int_or(CONF_CONNECTOR_POLLRECEIVE, &c->pollreceive, 0);
    int_or(CONF_CONNECTOR_FIRST_TRN, &c->first_trn, 1);
    // XAUTH itself is read after the throughput keys.
    std::string xuser;
    // An incoming SMTP connector checks LOGIN and CRAM-MD5 against them.
    const int xauth_inout = c->protocol == PROTOCOL_SMTP ? 0 : CONNECTOR_OUT_ONLY;
    if (string2(CONF_CONNECTOR_XAUTHUSERNAME, xauth_inout, 0, &c->authusername)) {
        // HTTP Basic joins name and password with a colon, so a name that contains one could not
        // be taken apart again by the other side.
        if (c->authusername != nullptr && strchr(c->authusername, ':') != nullptr) {
            CLOG(c, XLOG_DEBUG, "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n", "connector_createone",
                 c->authusername, connector_name_or_empty(c));
            return false;
        }
        // An empty string records that credentials were given without a method. xauth_keys turns
        // it into BASIC for HTTP-like protocols, keeps it empty for SMTP and refuses the section
        // for the rest.
        if (c->xauth == nullptr) replace_str(c->xauth, "");
    }
    if (string2(CONF_CONNECTOR_XAUTHPASSWORD, xauth_inout, 0, &c->authpassword) && c->xauth == nullptr)
        replace_str(c->xauth, "");
    // DSN was read before the address.
    connector_set_option(cr_, s_, CONF_CONNECTOR_DOMAIN, ZRP_KEY_DOMAIN);
    // Such a connector has no mail host in its address from which a domain could be taken, so
    // DOMAIN is expected. CF0_MX comes from connector_setaddress.
    if (c->protocol == PROTOCOL_SMTP && (c->flags & CF0_MX) != 0 && !has(CONF_CONNECTOR_DOMAIN)) {
        CLOG(c, XLOG_WARNING, "%s: Missing default domain for MX connector %s\n", "connector_createone", connector_name_or_empty(c));
        verify(cr_);
    }
    bool have_domains = false, have_ips = false;
    if (connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_LOCALDOMAINS, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_SMTP),
                            &cr_->vbuf)) {
        have_domains = true;
        c->localdomains = connector_parsedomains(vbuf_notnull(&cr_->vbuf));
        if (c->localdomains == nullptr) return false;
    }
    if (connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_LOCALIPS, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_SMTP), &cr_->vbuf)) {
        have_ips = true;
        c->localips = connector_parseips(vbuf_notnull(&cr_->vbuf));
        if (c->localips == nullptr) return false;
    }
    // Presence is compared, not content: each list alone would have parsed, but one without the
    // other refuses the section.
    if (have_domains != have_ips) {
        CLOG(c, XLOG_ERROR, "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n",
             "connector_createone", connector_name_or_empty(c));
        return false;
    }
    string2(CONF_CONNECTOR_VASID, CONNECTOR_OUT_ONLY, PROTO(PROTOCOL_MM7), &c->vasid);
    string2(CONF_CONNECTOR_VASPID, CONNECTOR_OUT_ONLY, PROTO(PROTOCOL_MM7), &c->vaspid);
    string2(CONF_CONNECTOR_MIMEBOUNDARY, CONNECTOR_OUT_ONLY,
            PROTO(PROTOCOL_SMTP) | PROTO(PROTOCOL_MM7) | PROTO(PROTOCOL_PAP) | PROTO(PROTOCOL_CMGPAP),
            &c->mimeboundary);
    opt2(CONF_CONNECTOR_ARCOR_MOD, CONNECTOR_OUT_ONLY, PROTO(PROTOCOL_HTTP), ZRP_KEY_ARCOR_MOD);
    int2(CONF_CONNECTOR_MESSAGES_PER_REQUEST, CONNECTOR_OUT_ONLY, PROTO(PROTOCOL_HTTP), &c->messages_per_request);
    // CSM: chosen at creation, after MESSAGES_PER_REQUEST.
    bool possible = csm_possible(c) && c->messages_per_request <= 1;
    int want = num(CONF_CONNECTOR_CSM, 0) > 0 ? 1 : 0;
    // Only a new connector gets CSM by its key. On a reload the bit in flags3 is the live
    // connector's, copied by defaults(), so a difference is logged and nothing changes; commit
    // keeps the live bit too.
    if (live_ == nullptr) {
        if (want && possible)
            c->flags3 |= CF2_CSM;
        else
            c->flags3 &= ~CF2_CSM;
    } else {
        int have = (c->flags3 & CF2_CSM) != 0 ? 1 : 0;
        if (want != have)
            CLOG(c, XLOG_INFO,
                 have ? "%s: %s CSM cannot be changed at runtime, so it will stay enabled\n"
                      : "%s: %s CSM cannot be changed at runtime, so it will stay disabled\n",
                 "connector_createone", connector_name_or_empty(c));
    }
    return true;
}

// The send window. The two older keys come first and WINDOWSIZE after them, so WINDOWSIZE wins
// when both are present. Pending and outstanding always get the same number here.
void Applier::window_keys() {
    connector_t *c = c_;
    int v = 0;
    if (int2(CONF_CONNECTOR_OPS_MAXPENDING, 0, kSmsc, &v)) {
        c->opsmaxpending = c->opsmaxoutstanding = v;
        CLOG(c, XLOG_WARNING, "%s: %s OPS_MAXPENDING is obsolete. Please use WINDOWSIZE instead.\n",
             "connector_createone", connector_name_or_empty(c));
    }
    if (int2(CONF_CONNECTOR_OPS_MAXOUTSTANDING, 0, kSmsc, &v)) {
        c->opsmaxpending = c->opsmaxoutstanding = v;
        CLOG(c, XLOG_WARNING, "%s: %s OPS_MAXOUTSTANDING is obsolete. Please use WINDOWSIZE instead.\n",
             "connector_createone", connector_name_or_empty(c));
    }
    std::string ws;
    if (str(CONF_CONNECTOR_WINDOWSIZE, ws) && !ws.empty()) {
        bool smsc = proto_in(c, kSmsc);
        // Sets the flag and leaves the numbers alone, so the window begins with the 1 from
        // defaults(), or with what an older key gave.
        if (ws == "auto") {
            if (smsc) {
                c->flags2 |= CF1_ADAPTIVE_WINDOW;
            } else {
                CLOG(c, XLOG_DEBUG, "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n",
                     "connector_createone", connector_name_or_empty(c));
                verify(cr_);
            }
        } else if (ws[0] < '0' || ws[0] > '9') {
            CLOG(c, XLOG_WARNING, "%s: Connector %s has non-numeric parameter `%s': `%s'\n", "connector_createone",
                 connector_name_or_empty(c), "WINDOWSIZE", ws.c_str());
            verify(cr_);
        } else if (!smsc) {
            CLOG(c, XLOG_WARNING, "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n",
                 "connector_createone", connector_name_or_empty(c));
            verify(cr_);
        } else {
            long n = strtol(ws.c_str(), nullptr, 10);
            if (n > INT_MAX) n = INT_MAX;
            // The transaction number of UCP has two digits, so the window cannot grow beyond that.
            // A start goes on with 99, while a test or a reload fails.
            if (c->protocol == PROTOCOL_UCP && n > 99) {
                CLOG(c, XLOG_WARNING, "%s: %s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.\n",
                     "connector_createone", connector_name_or_empty(c));
                verify(cr_);
                n = 99;
            }
            c->opsmaxpending = c->opsmaxoutstanding = static_cast<int>(n);
        }
    }
    int2(CONF_CONNECTOR_OPS_MAXEXPIRED, 0, kSmsc, &c->opsmaxexpired);
    // Goes through int_or, so an absent key always means 30, unlike OPS_MAXEXPIRED above, which
    // keeps its default from defaults().
    int_or(CONF_CONNECTOR_OPSENTEXPIRES, &c->opsentexpires, 30);
    flag(CONF_CONNECTOR_NO_DISCONNECT_ON_EXPIRE, &c->flags3, CF2_NO_DISCONNECT_ON_EXPIRE);
}

}  // namespace

namespace {

// Reads who may use the connector and what it accepts. The users themselves are not loaded here
// but noted in users_, because the section may still fail.
bool Applier::users_keys() {
    connector_t *c = c_;
    std::string v;
    auto in_key = [&](conf_name_t key) {
        if (!str(key, v) || v.empty()) return false;
        // The comma expression makes a refused key fail the verification and then count as absent.
        // v holds the text when the result is true, and is overwritten by the next key.
        return connector_valid_option(cr_, key, CONNECTOR_IN_ONLY, 0) != 0 || (verify(cr_), false);
    };
    // Later lines win, except that USERDB gives way to USERS. With USERS=a and USERDB=b the file a
    // is used; adding USERDB_FORCE=d makes it database d, even when USERS_FORCE is present as
    // well. USERDB is checked for validity before it yields, so a misplaced one is still reported.
    if (in_key(CONF_CONNECTOR_USERS)) users_ = {1, v};
    if (in_key(CONF_CONNECTOR_USERDB) && users_.kind == 0) users_ = {2, v};
    if (in_key(CONF_CONNECTOR_USERS_FORCE)) users_ = {1, v};
    if (in_key(CONF_CONNECTOR_USERDB_FORCE)) users_ = {2, v};
    has_users_ = users_.kind != 0;
    bool have_access = false;
    if (str(CONF_CONNECTOR_ACCESS, v) && !v.empty()) {
        if (connector_valid_option(cr_, CONF_CONNECTOR_ACCESS, CONNECTOR_IN_ONLY, 0)) {
            c->aah = accessaddr_parse(v.c_str());
            // A list that does not parse must not leave the connector open
            // to everyone.
            if (c->aah == nullptr) {
                CLOG(c, XLOG_ERROR, "%s: %s ACCESS value `%s' is invalid\n", "connector_createone", connector_name_or_empty(c),
                     v.c_str());
                return false;
            }
            have_access = true;
        } else {
            verify(cr_);
        }
    }
    // Open access is allowed, but said: as information when ACCESS limits the addresses, as a
    // warning when nothing does.
    if (is_in(c) && !has_users_) {
        if (have_access)
            CLOG(c, XLOG_INFO,
                 "%s: Connector %s has neither USERS nor USERDB set, access does not require authentication.\n",
                 "connector_createone", connector_name_or_empty(c));
        else
            CLOG(c, XLOG_WARNING,
                 "%s: Connector %s has neither USERS nor USERDB set, access does not require authentication. "
                 "Consider restricting access using the ACCESS option.\n",
                 "connector_createone", connector_name_or_empty(c));
    }
    if (str(CONF_CONNECTOR_WHITELIST, v) && !v.empty()) c->aclwhite = acl_load(v.c_str(), ACL_TYPE_WHITE);
    if (str(CONF_CONNECTOR_BLACKLIST, v) && !v.empty()) c->aclblack = acl_load(v.c_str(), ACL_TYPE_BLACK);
    flag2(CONF_CONNECTOR_CACHE_USER_READS, CONNECTOR_IN_ONLY, 0, &c->flags3, CF2_CACHE_USER_READS);
    flag2(CONF_CONNECTOR_BATCH_USER_UPDATES, CONNECTOR_IN_ONLY, 0, &c->flags3, CF2_BATCH_USER_UPDATES);
    if (connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_CHARGES, CONNECTOR_OUT_ONLY, 0, &cr_->vbuf))
        c->charges = filterlist_findbyname(vbuf_notnull(&cr_->vbuf));
    flag2(CONF_CONNECTOR_NOCHARGEFAILED, CONNECTOR_OUT_ONLY, 0, &c->flags2, CF1_NOCHARGEFAILED);
    flag(CONF_CONNECTOR_CHARGE_SENT_PDUS, &c->flags3, CF2_CHARGE_SENT_PDUS);
    flag2(CONF_CONNECTOR_ALLOWROUTE, CONNECTOR_IN_ONLY, 0, &c->flags, CF0_ALLOWROUTE);
    flag2(CONF_CONNECTOR_ALLOW_QPRIORITY, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_HTTP), &c->flags3, CF2_ALLOW_QPRIORITY);
    flag2(CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_MM1), &c->flags3,
          CF2_ALLOW_MULTIPLE_RECIPIENTS);
    flag(CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_IN, &c->flags2, CF1_ALLOW_CUSTOM_OPTIONS_IN);
    flag(CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_OUT, &c->flags2, CF1_ALLOW_CUSTOM_OPTIONS_OUT);
    flag2(CONF_CONNECTOR_ALLOW_INJECT_DLR, 0, PROTO(PROTOCOL_ZRP) | PROTO(PROTOCOL_HTTP) | PROTO(PROTOCOL_DLL),
          &c->flags2, CF1_ALLOW_INJECT_DLR);
    Values valid(s_, CONF_CONNECTOR_VALID_DESTADDR_IN);
    // Without any value the field stays null and no destination is checked. Once values are given,
    // an expression that does not compile refuses the section instead of leaving the check out.
    if (valid.size() > 0) {
        c->valid_destaddr_in = connector_compile_regexplist(c, valid.p);
        if (c->valid_destaddr_in == nullptr) return false;
    }
    if (str(CONF_CONNECTOR_FLOOD, v) && !v.empty()) {
        c->flood_filter = flood_from_string(v.c_str());
        if (c->flood_filter == nullptr) return false;
    }
    flag(CONF_CONNECTOR_REJECT_EMPTY, &c->flags, CF0_REJECT_EMPTY);
    flag(CONF_CONNECTOR_IGNOREMAXTOTALQUEUESIZE, &c->flags, CF0_IGNOREMAXTOTALQUEUESIZE);
    connector_set_string(cr_, s_, CONF_CONNECTOR_PARSEMESSAGE, &c->parsemessage);
    return true;
}

// Sits between users_keys, which reads PARSEMESSAGE, and address_keys, which needs the final
// message type for its SMTP defaults.
void Applier::message_type_keys() {
    connector_t *c = c_;
    std::string type;
    if (str(CONF_CONNECTOR_DEFAULT_MSGTYPE, type) && !type.empty()) {
        int t = 0;
        // "SMS" is another word for NORMAL. Without the key the type from protocol_defaults stays,
        // which is 7 for the MMS protocols and 1 otherwise.
        if (type == "NORMAL" || type == "SMS") t = 1;
        else if (type == "EMAIL") t = 6;
        else if (type == "MMS") t = 7;
        else if (type == "FAX") t = 8;
        if (t == 0) {
            CLOG(c, XLOG_ERROR, "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n", "connector_createone", connector_name_or_empty(c),
                 type.c_str());
            verify(cr_);
            t = 1;
        }
        c->default_msgtype = static_cast<zrp_msgtype_t>(t);
        if (c->parsemessage != nullptr && (t == 6 || t == 8)) {
            CLOG(c, XLOG_WARNING, "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n", "connector_createone",
                 type.c_str());
            // Disables the connector without failing the section: it is created or updated, but
            // with no instances.
            c->instances = 0;
        }
    }
    if (c->protocol == PROTOCOL_SMTP && is_in(c) && c->default_msgtype == 6 && !has(CONF_CONNECTOR_DOMAIN))
        CLOG(c, XLOG_WARNING, "%s: Missing domain name for incoming SMTP connector %s\n", "connector_createone",
             connector_name_or_empty(c));
}

struct AddressKeys {
    // The three indexes of the entry in the connector's addressinfo array: direction, source or
    // destination, default or forced.
    int inout, side, kind;
    // Keys for the address and its TON and NPI. CONF_NO_NAME marks the rows without an address
    // key, which are the default destinations: a message always brings its own destination.
    conf_name_t address, ton, npi;
};

// One row for each combination of direction, side and kind, eight in all, so address_keys needs no
// code per key.
const AddressKeys kAddressKeys[] = {
    {ADDRESSINFO_OUT, ADDRESSINFO_SOURCE, ADDRESSINFO_DEFAULT, CONF_CONNECTOR_DEFAULT_SOURCEADDR,
     CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI},
    {ADDRESSINFO_IN, ADDRESSINFO_SOURCE, ADDRESSINFO_DEFAULT, CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN,
     CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN, CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN},
    {ADDRESSINFO_OUT, ADDRESSINFO_DEST, ADDRESSINFO_DEFAULT, CONF_NO_NAME, CONF_CONNECTOR_DEFAULT_DESTADDRTON,
     CONF_CONNECTOR_DEFAULT_DESTADDRNPI},
    {ADDRESSINFO_IN, ADDRESSINFO_DEST, ADDRESSINFO_DEFAULT, CONF_NO_NAME, CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN,
     CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN},
    {ADDRESSINFO_OUT, ADDRESSINFO_SOURCE, ADDRESSINFO_FORCED, CONF_CONNECTOR_FORCE_SOURCEADDR,
     CONF_CONNECTOR_FORCE_SOURCEADDRTON, CONF_CONNECTOR_FORCE_SOURCEADDRNPI},
    {ADDRESSINFO_IN, ADDRESSINFO_SOURCE, ADDRESSINFO_FORCED, CONF_CONNECTOR_FORCE_SOURCEADDR_IN,
     CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN, CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN},
    {ADDRESSINFO_OUT, ADDRESSINFO_DEST, ADDRESSINFO_FORCED, CONF_CONNECTOR_FORCE_DESTADDR,
     CONF_CONNECTOR_FORCE_DESTADDRTON, CONF_CONNECTOR_FORCE_DESTADDRNPI},
    {ADDRESSINFO_IN, ADDRESSINFO_DEST, ADDRESSINFO_FORCED, CONF_CONNECTOR_FORCE_DESTADDR_IN,
     CONF_CONNECTOR_FORCE_DESTADDRTON_IN, CONF_CONNECTOR_FORCE_DESTADDRNPI_IN},
};

// Reads address defaults, the prefix and regular expression rewriting, the automatic TON and NPI,
// masquerading and the service centre address. Two steps rely on the order: the default types are
// read before they are copied into tonnpi_values, and the message type is already final.
bool Applier::address_keys() {
    connector_t *c = c_;
    for (const auto &k : kAddressKeys) {
        addressinfo_t &ai = c->addressinfo[k.inout][k.side][k.kind];
        // The address becomes null when its key is absent, while the two types below keep what
        // protocol_defaults chose for the protocol.
        if (k.address != CONF_NO_NAME) connector_set_string(cr_, s_, k.address, &ai.address);
        connector_update_if_set(s_, k.ton, &ai.ton);
        connector_update_if_set(s_, k.npi, &ai.npi);
    }
    connector_set_option(cr_, s_, CONF_CONNECTOR_REQUIREPREFIX, ZRP_KEY_REQUIREPREFIX);
    connector_set_option(cr_, s_, CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR, ZRP_KEY_REQUIREPREFIX_SOURCEADDR);
    connector_set_option(cr_, s_, CONF_CONNECTOR_REMOVEPREFIX, ZRP_KEY_REMOVEPREFIX);
    connector_set_option(cr_, s_, CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR, ZRP_KEY_REMOVEPREFIX_SOURCEADDR);
    struct {
        conf_name_t key;
        list_t **target;
    } const replaces[] = {{CONF_CONNECTOR_REPLACEPREFIX, &c->replacements},
                          {CONF_CONNECTOR_REPLACEPREFIX_IN, &c->replacements_in},
                          {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, &c->replacements_source},
                          {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN, &c->replacements_source_in}};
    // The raw values live for one round of the loop only; the parsed list belongs to the
    // connector.
    for (const auto &r : replaces) {
        Values values(s_, r.key);
        *r.target = connector_parsereplacelist(values.p);
    }
    bool smtp_default = c->protocol == PROTOCOL_SMTP && is_in(c) && c->default_msgtype == 1;
    struct {
        conf_name_t key;
        sublist_t **target;
        const char *default_line;
    } const regexps[] = {
        {CONF_CONNECTOR_REGEXP_DESTADDR, &c->regexp_destaddr, nullptr},
        {CONF_CONNECTOR_REGEXP_DESTADDR_IN, &c->regexp_destaddr_in,
         "%s: %s using default REGEXP_DESTADDR_IN `s/@.*//'\n"},
        {CONF_CONNECTOR_REGEXP_SOURCEADDR, &c->regexp_sourceaddr, nullptr},
        {CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, &c->regexp_sourceaddr_in,
         "%s: %s using default REGEXP_SOURCEADDR_IN `s/@.*//'\n"},
        {CONF_CONNECTOR_REGEXP_MESSAGE, &c->regexp_message, nullptr},
        {CONF_CONNECTOR_REGEXP_KEYWORD, &c->regexp_keyword, nullptr},
    };
    for (const auto &r : regexps) {
        Values values(s_, r.key);
        *r.target = connector_parseregexplist(values.p);
        // The default steps in only when the key is absent. Values that were given but produced no
        // list do not fall back to it.
        if (*r.target == nullptr && values.size() == 0 && r.default_line != nullptr && smtp_default) {
            sublist_append(r.target, "s/@.*//", -1);
            CLOG(c, XLOG_DEBUG, r.default_line, "connector_createone", connector_name_or_empty(c));
        }
    }
    flag(CONF_CONNECTOR_AUTOMATICTONNPI, &c->flags, CF0_AUTOMATICTONNPI);
    connector_update_if_set(s_, CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON, &c->tonnpi_values[0]);
    connector_update_if_set(s_, CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI, &c->tonnpi_values[1]);
    connector_update_if_set(s_, CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON, &c->tonnpi_values[2]);
    connector_update_if_set(s_, CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI, &c->tonnpi_values[3]);
    // Follows the default source address types, including those just read from the section. The
    // two AUTOMATICTONNPI_DEFAULT keys can then set other values.
    c->tonnpi_values[4] = c->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_SOURCE][ADDRESSINFO_DEFAULT].ton;
    c->tonnpi_values[5] = c->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_SOURCE][ADDRESSINFO_DEFAULT].npi;
    connector_update_if_set(s_, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON, &c->tonnpi_values[4]);
    connector_update_if_set(s_, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI, &c->tonnpi_values[5]);
    flag2(CONF_CONNECTOR_SOURCEADDR_GSM, 0, PROTO(PROTOCOL_SMPP), &c->flags, CF0_SOURCEADDR_GSM);
    std::string masq;
    if (str(CONF_CONNECTOR_MASQUERADE, masq) && !masq.empty()) {
        // The form is "KEY" or "KEY:length". "ABCDE:3" gives the key ABCDE and a prefix length of
        // 3; without a colon, find returns npos, substr takes the whole text and the length is 0.
        size_t colon = masq.find(':');
        std::string key = masq.substr(0, colon);
        if (key.size() != 5) {
            CLOG(c, XLOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n",
                 "connector_createone", connector_name_or_empty(c));
            return false;
        }
        int length = 0;
        if (colon != std::string::npos) {
            std::string part = masq.substr(colon + 1);
            // At most nine digits, so the largest value is 999999999 and atoi cannot overflow.
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 9) {
                CLOG(c, XLOG_ERROR, "%s: Connector %s, MASQUERADE key has invalid length part.\n",
                     "connector_createone", connector_name_or_empty(c));
                return false;
            }
            length = atoi(part.c_str());
        }
        replace_str(c->masqkey, key.c_str());
        c->prefixlength = length;
        CLOG(c, XLOG_DEBUG, "%s: Connector %s uses masquerade key %s, with prefix length %d\n",
             "connector_createone", connector_name_or_empty(c), c->masqkey, length);
    }
    connector_set_option(cr_, s_, CONF_CONNECTOR_SENDERADDRESS, ZRP_KEY_SENDERADDRESS);
    connector_set_option(cr_, s_, CONF_CONNECTOR_ORIGIN, ZRP_KEY_ORIGIN);
    int_or(CONF_CONNECTOR_FORCE_DESTPORT_IN, &c->destport_in, 0);
    int_or(CONF_CONNECTOR_FORCE_SOURCEPORT_IN, &c->sourceport_in, 0);
    opt2(CONF_CONNECTOR_SCAADDR, 0, PROTO(PROTOCOL_GSM), ZRP_KEY_SCAADDR);
    int sca = 0;
    // A present key with 0 adds no option, the same as an absent one. sca is reset in between so
    // that the second key does not start from the first one's value.
    if (int2(CONF_CONNECTOR_SCAADDRTON, 0, PROTO(PROTOCOL_GSM), &sca) && sca > 0)
        connector_option_addint(c, ZRP_KEY_SCAADDRTON, sca);
    sca = 0;
    if (int2(CONF_CONNECTOR_SCAADDRNPI, 0, PROTO(PROTOCOL_GSM), &sca) && sca > 0)
        connector_option_addint(c, ZRP_KEY_SCAADDRNPI, sca);
    flag2(CONF_CONNECTOR_GSMNOSCA, 0, PROTO(PROTOCOL_GSM), &c->flags, CF0_GSMNOSCA);
    flag2(CONF_CONNECTOR_GSMNOSCA_IN, 0, PROTO(PROTOCOL_GSM), &c->flags3, CF2_GSMNOSCA_IN);
    string2(CONF_CONNECTOR_GSMSTORE, 0, PROTO(PROTOCOL_GSM), &c->gsmstore);
    return true;
}

// Pools are found by name and have to exist already. A create key that names an unknown pool
// refuses the section, since no address could be drawn from it.
bool Applier::satpool_keys() {
    connector_t *c = c_;
    std::string name;
    struct {
        conf_name_t key;
        satpool_t **target;
    } const creates[] = {{CONF_CONNECTOR_SATPOOL_CREATE, &c->satpool_create},
                         {CONF_CONNECTOR_SATPOOL_CREATE_IN, &c->satpool_create_in}};
    for (const auto &k : creates) {
        if (!str(k.key, name) || name.empty()) continue;
        *k.target = satpool_find(name.c_str());
        if (*k.target == nullptr) {
            CLOG(c, XLOG_ERROR, "%s: Connector %s, can't find satpool %s\n", "connector_createone", connector_name_or_empty(c),
                 name.c_str());
            return false;
        }
    }
    Values lookup(s_, CONF_CONNECTOR_SATPOOL_LOOKUP);
    if (lookup.size() > 0) c->satpool_lookup = connector_findsatpools(c, lookup.p);
    Values lookup_in(s_, CONF_CONNECTOR_SATPOOL_LOOKUP_IN);
    if (lookup_in.size() > 0) c->satpool_lookup_in = connector_findsatpools(c, lookup_in.p);
    return true;
}

}  // namespace

namespace {

// Sets the default charcodes for both directions and narrows the output encodings to match. The
// conversion flag is switched on by any accepted charcode, and the CHARCODE_CONVERT key has the
// last word on it.
void Applier::charset_keys() {
    connector_t *c = c_;
    const bool http = c->protocol == PROTOCOL_HTTP;
    const bool dll_ebe = c->protocol == PROTOCOL_DLL || c->protocol == PROTOCOL_EBE;
    const bool json = http && c->subprotocol == 10;
    int found_both = 0, found_in = 0, found_out = 0;
    // The common key is the default for both directions: DEFAULT_CHARCODE_TEXT=3 with
    // DEFAULT_CHARCODE_TEXT_OUT=1 gives 3 for incoming and 1 for outgoing. Either key counts as
    // found for its direction.
    long both = num(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, 0, &found_both);
    long in = num(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, both, &found_in);
    long out = num(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, both, &found_out);
    found_in = found_in || found_both;
    found_out = found_out || found_both;
    if (found_in) {
        if (in == 1 || in == 3) {
            c->default_charcode_text_in = c->default_charcode_text_in_soft = static_cast<int>(in);
            c->flags2 |= CF1_CHARCODE_CONVERT;
        } else if (in == 32 && (http || dll_ebe)) {
            c->default_charcode_text_in = 32;
            c->flags2 |= CF1_CHARCODE_CONVERT;
        } else {
            CLOG(c, XLOG_WARNING,
                 "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The only valid values for "
                 "protocol %s are %s.\n",
                 "connector_createone", connector_name_or_empty(c), static_cast<int>(in), connector_getprotocolstr(c->protocol),
                 http || dll_ebe ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
            verify(cr_);
        }
    }
    if (found_out && !json) {
        bool accepted = false;
        // A reference into the connector, so the bits are changed in place. run() has filled them
        // from output_encodings by now.
        uint32_t &soe = c->supported_output_encodings;
        if (out == 1) {
            soe &= ~static_cast<uint32_t>(ZRP_ENCODING_LATIN1);
            accepted = true;
        } else if (out == 3) {
            // Latin-1 is added as well as the GSM alphabets removed, because protocols such as UCP
            // do not have it in their own set.
            soe &= ~static_cast<uint32_t>(ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_GSM_CIMD2);
            soe |= ZRP_ENCODING_LATIN1;
            accepted = true;
        } else if (out == 4) {
            soe &= ~0x2fu;
            accepted = dll_ebe;
        } else if (out == 32) {
            soe &= ~0x31u;
            accepted = http || dll_ebe;
        }
        if (accepted) {
            c->default_charcode_text_out = static_cast<int>(out);
            c->flags2 |= CF1_CHARCODE_CONVERT;
        } else {
            CLOG(c, XLOG_WARNING,
                 "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The only valid values for "
                 "protocol %s are %s.\n",
                 "connector_createone", connector_name_or_empty(c), static_cast<int>(out), connector_getprotocolstr(c->protocol),
                 http ? "GSM7, LATIN1 and UTF8" : dll_ebe ? "GSM7, LATIN1, UTF8 and UCS2" : "GSM7 and LATIN1");
            verify(cr_);
        }
    }
    // HTTP-DYNAMIC sends UTF-8 unless a charcode was configured for the outgoing side.
    if (http && c->subprotocol == 7 && !found_out) {
        c->default_charcode_text_out = 32;
        c->flags2 |= CF1_CHARCODE_CONVERT;
    }
    if (json) c->flags2 |= CF1_CHARCODE_CONVERT;
    if (dynconf3_get_long_value(cr_->dc3, CONF_DEFAULT_CHARCODE_TEXT, 0) > 0) c->flags2 |= CF1_CHARCODE_CONVERT;
    // Read after all the automatic cases, so an explicit 0 switches the conversion off again.
    flag(CONF_CONNECTOR_CHARCODE_CONVERT, &c->flags2, CF1_CHARCODE_CONVERT);
    int_or(CONF_CONNECTOR_FORCE_CHARCODE, &c->force_charcode, static_cast<int>(0x80000000u));
    CLOG(c, XLOG_DEBUG2, "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n", "connector_createone",
         connector_name_or_empty(c), (c->flags2 & CF1_CHARCODE_CONVERT) != 0 ? "yes" : "no", c->default_charcode_text_out,
         c->force_charcode, c->default_charcode_text_in_soft);
    // -1 means not forced, as 0 is a valid data coding scheme that one may want to force.
    int_or(CONF_CONNECTOR_FORCE_DCS, &c->force_dcs, -1);
    int_or(CONF_CONNECTOR_FORCE_DCS_TEXT, &c->force_dcs_text, -1);
    connector_update_if_set(s_, CONF_CONNECTOR_DCS_FOR_IA5, &c->dcs_for_ia5);
    connector_update_if_set(s_, CONF_CONNECTOR_DCS_FOR_LATIN1, &c->dcs_for_latin1);
    flag(CONF_CONNECTOR_USE_DCS4_FOR_8BIT, &c->flags2, CF1_USE_DCS4_FOR_8BIT);
    std::string mapping;
    if (str(CONF_CONNECTOR_MAPPING, mapping) && !mapping.empty()) {
        c->mapping = mapping_load(mapping.c_str());
        if (c->mapping == nullptr) {
            CLOG(c, XLOG_ERROR, "%s: %s Can't load MAPPING file `%s'\n", "connector_createone", connector_name_or_empty(c),
                 mapping.c_str());
            verify(cr_);
        }
    }
    // Two keys with opposite meaning work on one bit. The positive one is read last and wins when
    // it is above 0; at 0 or absent it changes nothing. The pair for binary messages behaves the
    // same way.
    flag(CONF_CONNECTOR_NOUCS2MAPPING, &c->flags, CF0_NOUCS2MAPPING);
    if (num(CONF_CONNECTOR_UCS2MAPPING, 0) > 0) c->flags &= ~CF0_NOUCS2MAPPING;
    flag(CONF_CONNECTOR_NOBINARYMAPPING, &c->flags, CF0_NOBINARYMAPPING);
    if (num(CONF_CONNECTOR_BINARYMAPPING, 0) > 0) c->flags &= ~CF0_NOBINARYMAPPING;
    flag(CONF_CONNECTOR_DISABLE_UCS2_DOWNGRADE, &c->flags2, CF1_DISABLE_UCS2_DOWNGRADE);
    flag(CONF_CONNECTOR_ENABLE_UCS2_UPGRADE, &c->flags3, CF2_ENABLE_UCS2_UPGRADE);
    int_or(CONF_CONNECTOR_MMS_TEXT_CHARSET, &c->mms_charcode, 0);
}

// Limits on message length, how long messages are split, and the pattern for WAP push links. run()
// computes the total length afterwards from messagelength and longmessage.
bool Applier::length_keys() {
    connector_t *c = c_;
    connector_update_if_set(s_, CONF_CONNECTOR_MESSAGELENGTH, &c->messagelength);
    // The largest number of parts, kept within 1 to 255, as the part count of a concatenated
    // message is a single octet. Values out of range are corrected without failing verification.
    int lm = static_cast<int>(num(CONF_CONNECTOR_LONGMESSAGE, 4));
    if (lm < 1) lm = 1;
    if (lm > 255) {
        CLOG(c, XLOG_DEBUG, "%s: Value %d for LONGMESSAGE on connector %s too large, set to 255.\n",
             "connector_createone", lm, connector_name_or_empty(c));
        lm = 255;
    }
    c->longmessage = lm;
    int2(CONF_CONNECTOR_MAXMESSAGELENGTH, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_SMTP), &c->maxmessagelength);
    std::string mode;
    if (str(CONF_CONNECTOR_LONGMODE, mode) && !mode.empty()) {
        if (mode == "TRUNCATE") c->longmode = static_cast<zrp_longmode_t>(0);
        else if (mode == "REJECT") c->longmode = static_cast<zrp_longmode_t>(1);
        else {
            CLOG(c, XLOG_WARNING, "%s: Unrecognized LONGMODE setting `%s' on connector %s\n", "connector_createone",
                 mode.c_str(), connector_name_or_empty(c));
            return false;
        }
    }
    flag(CONF_CONNECTOR_SPLIT, &c->flags2, CF1_SPLIT);
    flag2(CONF_CONNECTOR_PRE_SPLIT, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_HTTP) | PROTO(PROTOCOL_SMTP), &c->flags2,
          CF1_PRE_SPLIT);
    flag(CONF_CONNECTOR_PRESERVESAR, &c->flags, CF0_PRESERVESAR);
    flag2(CONF_CONNECTOR_UDHVIAOPTIONAL, 0, PROTO(PROTOCOL_HTTP) | PROTO(PROTOCOL_SMPP), &c->flags,
          CF0_UDHVIAOPTIONAL);
    // Works on a copy that contains just the two CDMA bits and writes only those back, and only
    // when the key was accepted; the other bits of flags cannot be touched.
    int cdma = c->flags & 0x18;
    if (flag2(CONF_CONNECTOR_CDMA, 0, PROTO(PROTOCOL_SMPP), &cdma, 0x18)) c->flags = (c->flags & ~0x18) | cdma;
    flag2(CONF_CONNECTOR_CDMA_NO_PORTS, 0, PROTO(PROTOCOL_SMPP), &c->flags2, CF1_CDMA_NO_PORTS);
    flag2(CONF_CONNECTOR_USESUBUNIT, 0, PROTO(PROTOCOL_SMPP), &c->flags, CF0_USESUBUNIT);
    if (num(CONF_CONNECTOR_AUTOWAPPUSH_IN, 0) > 0) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // The same expression is compiled twice, once for text in bytes and once with PCRE2_UTF,
        // because the option is fixed when a pattern is compiled.
        c->wap_regexp_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(CONNECTOR_WAP_REGEXP), PCRE2_ZERO_TERMINATED, 0,
                                         &err, &offset, nullptr);
        // Tried only when the first one compiled. Otherwise err and offset would be overwritten
        // and the message below would describe the wrong attempt.
        if (c->wap_regexp_in != nullptr)
            c->wap_regexp_in_utf8 = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(CONNECTOR_WAP_REGEXP),
                                                  PCRE2_ZERO_TERMINATED, PCRE2_UTF, &err, &offset, nullptr);
        if (c->wap_regexp_in == nullptr || c->wap_regexp_in_utf8 == nullptr) {
            PCRE2_UCHAR text[256];
            pcre2_get_error_message(err, text, sizeof text);
            CLOG(c, XLOG_ERROR, "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.\n",
                 "connector_createone", reinterpret_cast<char *>(text), static_cast<long>(offset));
            return false;
        }
    }
    connector_set_foption(cr_, s_, CONF_CONNECTOR_FORCE_MESSAGE, ZRP_KEY_MESSAGE);
    return true;
}

// Keeps an empty value apart from an absent key: the first gives an empty buffer, the second null.
void set_vbufp(vbuf_t *&target, const std::string &value, bool present) {
    vbuf_destroy(target);
    target = present ? vbuf_createbuf(value.c_str()) : nullptr;
}

void Applier::other_field_keys() {
    connector_t *c = c_;
    std::string v;
    bool pid = str(CONF_CONNECTOR_DEFAULT_PROTOCOLID, v);
    set_vbufp(c->default_protocolid, v, pid);
    // v is passed by reference, and str() fills it while the arguments are evaluated, so the
    // function body already sees the text of this key.
    set_vbufp(c->force_protocolid, v, str(CONF_CONNECTOR_FORCE_PROTOCOLID, v));
    int_or(CONF_CONNECTOR_DEFAULT_VP, &c->default_vp, CONNECTOR_VP_UNSET);
    // Three states: absent stays CONNECTOR_VP_UNSET, an empty value becomes -2, and anything else
    // is read as a number.
    if (str(CONF_CONNECTOR_FORCE_VP, v)) c->force_vp = v.empty() ? -2 : atoi(v.c_str());
    int_or(CONF_CONNECTOR_MAX_VP, &c->max_vp, -1);
    flag2(CONF_CONNECTOR_RELATIVE_VP, 0, PROTO(PROTOCOL_CIMD2) | PROTO(PROTOCOL_SMPP), &c->flags2, CF1_RELATIVE_VP);
    flag2(CONF_CONNECTOR_RELATIVE_DELTIME, 0, PROTO(PROTOCOL_CIMD2) | PROTO(PROTOCOL_SMPP), &c->flags3,
          CF2_RELATIVE_DELTIME);
    flag(CONF_CONNECTOR_USEDELTIME, &c->flags, CF0_USEDELTIME);
    int_or(CONF_CONNECTOR_DEFAULT_QPRIORITY, &c->qpriority, 3);
    int prio = 0;
    // Goes by presence, not by value, so that priority 0 can be forced too.
    if (has(CONF_CONNECTOR_FORCE_PRIORITY)) {
        connector_update_if_set(s_, CONF_CONNECTOR_FORCE_PRIORITY, &prio);
        connector_foption_addint(c, ZRP_KEY_PRIORITY, prio);
    }
    // Another default for outgoing HTTP, set before DEFAULT_SMSCOP is read so that the key can
    // override it.
    if (is_out(c) && c->protocol == PROTOCOL_HTTP) c->smscop = static_cast<zrp_operation_t>(3);
    // The setter wants a pointer to int, and the field is an enum; hence the detour through a
    // local variable.
    int smscop = c->smscop;
    connector_update_if_set(s_, CONF_CONNECTOR_DEFAULT_SMSCOP, &smscop);
    c->smscop = static_cast<zrp_operation_t>(smscop);
    opt2(CONF_CONNECTOR_SERVICETYPE, 0, PROTO(PROTOCOL_SMPP), ZRP_KEY_SERVICETYPE);
    connector_set_foption(cr_, s_, CONF_CONNECTOR_FORCE_SERVICETYPE, ZRP_KEY_SERVICETYPE);
    connector_set_foption(cr_, s_, CONF_CONNECTOR_FORCE_SERVICETYPE_IN, ZRP_KEY_SERVICETYPEIN);
    int2(CONF_CONNECTOR_FORCE_REPLACEIFPRESENT, CONNECTOR_OUT_ONLY, PROTO(PROTOCOL_SMPP), &c->replace_if_present);
    int2(CONF_CONNECTOR_ESMCLASS_CLEARMASK, 0, PROTO(PROTOCOL_SMPP), &c->esmclass_clearmask);
    int ussd = -1;
    if (int2(CONF_CONNECTOR_USSD_SERVICE_OP, CONNECTOR_OUT_ONLY, PROTO(PROTOCOL_SMPP), &ussd)) {
        // The value has to fit the single octet that SMPP has for it. One out of range is not
        // stored, so the field keeps its -1.
        if (ussd < 0 || ussd > 255) {
            CLOG(c, XLOG_ERROR, "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n",
                 "connector_createone", connector_name_or_empty(c), ussd);
            verify(cr_);
        } else {
            c->smpp_ussd_service_op = ussd;
        }
    }
    // Without the unsigned step the default 128 could start as -128. The value is cut back to one
    // byte when it is stored.
    int billing = static_cast<unsigned char>(c->billing_prefix);
    if (int2(CONF_CONNECTOR_BILLING_PREFIX, 0, PROTO(PROTOCOL_SMPP), &billing))
        c->billing_prefix = static_cast<char>(billing);
    flag2(CONF_CONNECTOR_MTBILLING, 0, PROTO(PROTOCOL_UCP), &c->flags, CF0_MTBILLING);
    int2(CONF_CONNECTOR_DEFAULT_NT, 0, PROTO(PROTOCOL_UCP), &c->ucp_default_nt);
    int2(CONF_CONNECTOR_SMPP_KEY_FOR_MNC, 0, PROTO(PROTOCOL_SMPP), &c->smpp_key_for_mnc);
    int2(CONF_CONNECTOR_SMPP_KEY_FOR_MCC, 0, PROTO(PROTOCOL_SMPP), &c->smpp_key_for_mcc);
    int2(CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC, 0, PROTO(PROTOCOL_SMPP), &c->smpp_key_for_mncmcc);
    int2(CONF_CONNECTOR_SMPP_KEY_FOR_MSC, 0, PROTO(PROTOCOL_SMPP), &c->smpp_key_for_msc);
    int2(CONF_CONNECTOR_SMPP_KEY_FOR_IMSI, 0, PROTO(PROTOCOL_SMPP), &c->smpp_key_for_imsi);
    // The second flag records that the key was present, whichever way it set the first.
    // INTERFACEVERSION sets the same pair for versions up to 33, earlier, so this key prevails.
    if (flag2(CONF_CONNECTOR_HEXID, 0, PROTO(PROTOCOL_SMPP), &c->flags, CF0_HEXID)) c->flags2 |= CF1_HEXID_GIVEN;
    connector_set_string(cr_, s_, CONF_CONNECTOR_MESSAGEID_PREFIX, &c->messageid_prefix);
    flag2(CONF_CONNECTOR_NOUSERMESSAGEREFERENCE, 0, PROTO(PROTOCOL_SMPP), &c->flags, CF0_NOUSERMESSAGEREFERENCE);
    flag2(CONF_CONNECTOR_SYSTEM_OPTIONS, 0, PROTO(PROTOCOL_EBE), &c->flags, CF0_SYSTEM_OPTIONS);
    connector_set_option(cr_, s_, CONF_CONNECTOR_SUBJECT, ZRP_KEY_SUBJECT);
    connector_set_option(cr_, s_, CONF_CONNECTOR_SOURCEFULLNAME, ZRP_KEY_SOURCEFULLNAME);
    connector_set_option(cr_, s_, CONF_CONNECTOR_DESTFULLNAME, ZRP_KEY_DESTFULLNAME);
    connector_set_option(cr_, s_, CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR, ZRP_KEY_QUOTEDREPLY_SEPARATOR);
    // Only an accepted key replaces the single space that defaults() put there. An empty value is
    // taken too, and joins without a separator.
    if (has(CONF_CONNECTOR_SEPARATOR) &&
        connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_SEPARATOR, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_SMTP), &cr_->vbuf))
        replace_str(c->separator, vbuf_notnull(&cr_->vbuf));
    flag2(CONF_CONNECTOR_USEPRIORITY, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_SMTP), &c->flags, CF0_USEPRIORITY);
    flag2(CONF_CONNECTOR_USESENDER, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_SMTP), &c->flags, CF0_USESENDER);
    flag2(CONF_CONNECTOR_USESUBJECT, CONNECTOR_IN_ONLY, PROTO(PROTOCOL_SMTP), &c->flags, CF0_USESUBJECT);
    flag2(CONF_CONNECTOR_SUPPRESS_ZAVHEADERS, 0, PROTO(PROTOCOL_SMTP), &c->flags, CF0_SUPPRESS_ZAVHEADERS);
}

}  // namespace

namespace {

// Settings for delivery reports. Must come after session_keys, because DLR_TO_SAME_IP depends on
// the CSM bit chosen there.
void Applier::dlr_keys() {
    connector_t *c = c_;
    // DEFAULT_DLR is the fallback for both directions, and each direction's own key overrides it.
    // With DEFAULT_DLR=1 and DEFAULT_DLR_IN=0 the outgoing side has 1 and the incoming side 0.
    int dlr = static_cast<int>(num(CONF_CONNECTOR_DEFAULT_DLR, 0));
    c->default_dlr_in = static_cast<int>(num(CONF_CONNECTOR_DEFAULT_DLR_IN, dlr));
    c->default_dlr_out = static_cast<int>(num(CONF_CONNECTOR_DEFAULT_DLR_OUT, dlr));
    // -1 means that nothing is forced, so that a forced 0 remains possible.
    int force = static_cast<int>(num(CONF_CONNECTOR_FORCE_DLR, -1));
    c->force_dlr_in = static_cast<int>(num(CONF_CONNECTOR_FORCE_DLR_IN, force));
    c->force_dlr_out = static_cast<int>(num(CONF_CONNECTOR_FORCE_DLR_OUT, force));
    connector_set_option(cr_, s_, CONF_CONNECTOR_DEFAULT_DLRADDRESS, ZRP_KEY_DLRADDRESS);
    connector_set_option(cr_, s_, CONF_CONNECTOR_DEFAULT_DLRPID, ZRP_KEY_DLRPID);
    // Added only when the key is present, so that messages of a connector without it do not get an
    // expiry of 0.
    if (has(CONF_CONNECTOR_DLREXPIRES))
        connector_option_addint(c, ZRP_KEY_DLREXPIRES, static_cast<int>(num(CONF_CONNECTOR_DLREXPIRES, 0)));
    connector_update_if_set(s_, CONF_CONNECTOR_DLRMINMATCHLENGTH, &c->dlrminmatchlength);
    flag(CONF_CONNECTOR_DLRIGNOREKEYWORD, &c->flags, CF0_DLRIGNOREKEYWORD);
    c->dlr_expires_status = static_cast<zrp_status_t>(num(CONF_CONNECTOR_DLR_EXPIRES_STATUS, 0));
    int_or(CONF_CONNECTOR_DLR_IDSTRIP, &c->dlr_idstrip, 0);
    flag2(CONF_CONNECTOR_DLR_ERR_HEX, 0, PROTO(PROTOCOL_SMPP), &c->flags2, CF1_DLR_ERR_HEX);
    int format = 0;
    if (int2(CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, PROTO(PROTOCOL_SMPP), &format)) {
        if (format > 7) {
            CLOG(c, XLOG_ERROR, "%s: %s DLR_TEXT_FORMAT value %d is invalid, must be between 0 and 7\n",
                 "connector_createone", connector_name_or_empty(c), format);
            verify(cr_);
            format = 0;
        }
        c->dlr_text_format = format;
    }
    flag(CONF_CONNECTOR_SET_DLR_TEXT, &c->flags2, CF1_SET_DLR_TEXT);
    flag(CONF_CONNECTOR_SUPPRESS_FAKE_DLR, &c->flags2, CF1_SUPPRESS_FAKE_DLR);
    flag2(CONF_CONNECTOR_SOURCEADDR_IN_DLR, 0, PROTO(PROTOCOL_CIMD2), &c->flags2, CF1_SOURCEADDR_IN_DLR);
    flag(CONF_CONNECTOR_NODLR, &c->flags, CF0_NODLR);
    // The protocol's support decides the default of DLR_SUPPORT; the
    // question takes flaglock itself.
    int support = connector_dlrsupport(c);
    if (support)
        c->flags2 |= CF1_DLR_SUPPORT;
    else
        c->flags2 &= ~CF1_DLR_SUPPORT;
    // An absent key leaves the answer of connector_dlrsupport from just above; a present one
    // overrides it in either direction.
    flag(CONF_CONNECTOR_DLR_SUPPORT, &c->flags2, CF1_DLR_SUPPORT);
    flag(CONF_CONNECTOR_REVDLR, &c->flags, CF0_REVDLR);
    flag(CONF_CONNECTOR_REVDLR_IN, &c->flags, CF0_REVDLR_IN);
    flag(CONF_CONNECTOR_DLR_TO_SAME_IP, &c->flags3, CF2_DLR_TO_SAME_IP);
    // Looks at the CSM bit as it really is, not at the key: on a reload that is the live
    // connector's. A start warns and goes on, while a test or a reload fails.
    if ((c->flags3 & CF2_DLR_TO_SAME_IP) != 0 && (c->flags3 & CF2_CSM) == 0) {
        if (csm_possible(c))
            CLOG(c, XLOG_WARNING, "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n",
                 "connector_createone", connector_name_or_empty(c));
        else
            CLOG(c, XLOG_WARNING,
                 "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported for %s\n",
                 "connector_createone", connector_name_or_empty(c), connector_getprotocolstr(c->protocol));
        verify(cr_);
    }
    flag(CONF_CONNECTOR_DLR_IGNORE_RECEIPTED_MESSAGE_ID, &c->flags2, CF1_DLR_IGNORE_RECEIPTED_MESSAGE_ID);
    flag(CONF_CONNECTOR_SAVE_SMSCIDS_IN, &c->flags2, CF1_SAVE_SMSCIDS_IN);
    // Both keys write one bit. SAVE_SMSCIDS comes last, so it prevails over SAVE_SMSCIDS_OUT when
    // both are present.
    flag(CONF_CONNECTOR_SAVE_SMSCIDS_OUT, &c->flags2, CF1_SAVE_SMSCIDS);
    flag(CONF_CONNECTOR_SAVE_SMSCIDS, &c->flags2, CF1_SAVE_SMSCIDS);
    connector_set_string(cr_, s_, CONF_CONNECTOR_DLR_FAILOVER, &c->dlr_failover);
    connector_set_string(cr_, s_, CONF_CONNECTOR_DYNAMIC_DLR_ROUTE, &c->dynamic_dlr_route);
    connector_set_option(cr_, s_, CONF_CONNECTOR_ROUTEDLR, ZRP_KEY_ROUTEDLR);
}

// Where messages go: routes, redirects, failover, copies, proxies and plugins. The names are only
// stored; connectors_check_references looks them up when every connector and group exists.
bool Applier::routing_keys() {
    connector_t *c = c_;
    std::string v;
    vbuf_destroy(c->route);
    c->route = nullptr;
    if (str(CONF_CONNECTOR_ROUTE, v) && !v.empty()) c->route = vbuf_createbuf(v.c_str());
    if (str(CONF_CONNECTOR_ROUTING, v) && !v.empty()) c->routelist = routelist_load(nullptr, v.c_str());
    connector_set_string(cr_, s_, CONF_CONNECTOR_REDIRECT, &c->redirect);
    if (str(CONF_CONNECTOR_REDIRECT_ROUTING, v) && !v.empty())
        c->redirect_routelist = routelist_load(nullptr, v.c_str());
    connector_set_string(cr_, s_, CONF_CONNECTOR_FAILOVER, &c->failover);
    connector_set_string(cr_, s_, CONF_CONNECTOR_FAILOVER_ALL, &c->failover_all);
    flag(CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, &c->flags2, CF1_FAILOVER_ALL_TO_SELF);
    // Checked after both are read. FAILOVER_ALL is dropped, so a start goes on with failover to
    // the connector itself.
    if ((c->flags2 & CF1_FAILOVER_ALL_TO_SELF) != 0 && c->failover_all != nullptr) {
        CLOG(c, XLOG_ERROR,
             "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and can't both be set. "
             "FAILOVER_ALL ignored.\n",
             "connector_createone", connector_name_or_empty(c));
        replace_str(c->failover_all, nullptr);
        verify(cr_);
    }
    flag(CONF_CONNECTOR_REROUTE_ON_FAIL, &c->flags2, CF1_REROUTE_ON_FAIL);
    connector_set_string(cr_, s_, CONF_CONNECTOR_COPY_TO, &c->copy_to);
    flag(CONF_CONNECTOR_CMR, &c->flags, CF0_CMR);
    const unsigned proxy_protos = PROTO(PROTOCOL_UCP) | PROTO(PROTOCOL_SMPP);
    // PROXYRAW is read second and replaces what PROXY gave, so a connector has one proxy
    // configuration at most. The flag for raw mode is what distinguishes them afterwards.
    for (conf_name_t key : {CONF_CONNECTOR_PROXY, CONF_CONNECTOR_PROXYRAW}) {
        if (!connector_set_vbuf2(cr_, s_, key, CONNECTOR_IN_ONLY, proxy_protos, &cr_->vbuf)) continue;
        proxyconfig_t *p = proxy_parse(vbuf_notnull(&cr_->vbuf));
        if (p == nullptr) continue;
        if (key == CONF_CONNECTOR_PROXYRAW) p->flags |= PROXYCONFIG_RAW;
        proxyconfig_free(c->proxies);
        c->proxies = p;
        // A proxy implies CMR, even with CMR=0 in the section, so that all parts of a long message
        // go to the same target.
        c->flags |= CF0_CMR;
    }
    Values plugins(s_, CONF_CONNECTOR_PLUGIN);
    if (plugins.size() > 0) {
        // A negative result refuses the section. A positive one says that a plugin wants
        // before_route(), for which routing has to run in threads of its own; 0 means loaded
        // without that call.
        int r = plugin_connector_load(c, plugins.p);
        if (r < 0) return false;
        if (r > 0) {
            c->flags2 |= CF1_ROUTING_THREADS;
            CLOG(c, XLOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n", "connector_createone",
                 connector_name_or_empty(c));
        }
    }
    Values handlers(s_, CONF_CONNECTOR_URLHANDLER);
    // Here the option is merely checked for incoming connectors. The handlers are installed at the
    // end of run(), when the rest of the connector is settled.
    if (handlers.size() > 0 && is_in(c) && c->protocol != PROTOCOL_HTTP) {
        CLOG(c, XLOG_ERROR, "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP only\n",
             "connector_createone", connector_name_or_empty(c));
        verify(cr_);
    }
    Values notify(s_, CONF_CONNECTOR_NOTIFY);
    if (notify.size() > 0) c->notifiers = notifiers_of(notify.p);
    flag(CONF_CONNECTOR_MERGE, &c->flags2, CF1_MERGE);
    flag(CONF_CONNECTOR_MERGE_IN, &c->flags3, CF2_MERGE_IN);
    return true;
}

// Retry, queue and throughput settings. Values here have no checks of their own, so the step
// cannot fail.
void Applier::queue_keys() {
    connector_t *c = c_;
    Values scheme(s_, CONF_CONNECTOR_RETRYSCHEME);
    if (scheme.size() > 0) c->retryscheme = retryscheme_of(scheme.p);
    int_or(CONF_CONNECTOR_RETRYTIME, &c->retrytime, 30);
    int_or(CONF_CONNECTOR_MAXTRIES, &c->qemaxtries, 0);
    int_or(CONF_CONNECTOR_MAXFAILEDCONNECTS, &c->maxfailedconnects, 3);
    int_or(CONF_CONNECTOR_MAXFAILEDSLEEP, &c->maxfailedsleep, 60);
    connector_update_if_set(s_, CONF_CONNECTOR_MAXQUEUESIZE, &c->maxqueuesize);
    connector_update_if_set(s_, CONF_CONNECTOR_MAXQUEUESIZE_SOFT, &c->maxqueuesize_soft);
    int_or(CONF_CONNECTOR_DELAYFIRSTMESSAGE, &c->delayfirstmessage, 0);
    long delay = num(CONF_CONNECTOR_MSGDELAY, 0);
    // Stored in hundredths of the configured unit: 5 becomes 500. The limit is tested before
    // multiplying, at 21474836, so that the product fits an int.
    c->msgdelay = delay > INT_MAX / 100 ? INT_MAX : static_cast<int>(delay * 100);
    int found = 0;
    long rate = num(CONF_CONNECTOR_THROUGHPUT, 0, &found);
    c->throughput = 0;
    if (found) {
        CLOG(c, XLOG_DEBUG, "%s: %s setting THROUGHPUT to %d\n", "connector_createone", connector_name_or_empty(c),
             static_cast<int>(rate));
        c->throughput = static_cast<int>(rate);
        // One rate for both directions, which the next two keys can change one at a time:
        // THROUGHPUT=10 with THROUGHPUT_OUT=2 leaves 10 for receiving and 2 for sending.
        c->throttle = throttle_create(static_cast<int>(rate), static_cast<int>(rate));
    }
    rate = num(CONF_CONNECTOR_THROUGHPUT_IN, 0, &found);
    if (found) {
        CLOG(c, XLOG_DEBUG, "%s: %s setting incoming THROUGHPUT to %d\n", "connector_createone", connector_name_or_empty(c),
             static_cast<int>(rate));
        // Without THROUGHPUT there may be no throttle yet, so the returned pointer has to be
        // stored.
        c->throttle = throttle_setspeed(c->throttle, THROTTLETYPE_RECEIVE, static_cast<int>(rate));
    }
    rate = num(CONF_CONNECTOR_THROUGHPUT_OUT, 0, &found);
    if (found) {
        CLOG(c, XLOG_DEBUG, "%s: %s setting outgoing THROUGHPUT to %d\n", "connector_createone", connector_name_or_empty(c),
             static_cast<int>(rate));
        c->throttle = throttle_setspeed(c->throttle, THROTTLETYPE_SEND, static_cast<int>(rate));
    }
}

// Settles the authentication method, from XAUTH or from what earlier steps left in c->xauth. Must
// run after session_keys, which may have put an empty string there, and before credential_checks,
// which only asks whether a method is set.
bool Applier::xauth_keys() {
    connector_t *c = c_;
    std::string v;
    if (!str(CONF_CONNECTOR_XAUTH, v)) {
        if (c->xauth == nullptr) return true;
        v = c->xauth;  // set by XAUTHUSERNAME / XAUTHPASSWORD or the protocol
    }
    CLOG(c, XLOG_DEBUG2, "%s: connector `%s' got xauth `%s'\n", "connector_createone", connector_name_or_empty(c), v.c_str());
    if (proto_in(c, kHttpLike)) {
        // Any method ends as BASIC for these protocols. Naming another one is an error for a test
        // or a reload, and a start carries on with BASIC.
        if (!v.empty() && strcasecmp(v.c_str(), "BASIC") != 0) {
            CLOG(c, XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n", "connector_createone",
                 v.c_str(), connector_name_or_empty(c));
            verify(cr_);
        }
        v = "BASIC";
    } else if (c->protocol == PROTOCOL_SMTP) {
        CLOG(c, XLOG_DEBUG, "%s: %s Using xauth `%s'\n", "connector_createone", connector_name_or_empty(c), v.c_str());
        // Case does not matter, and the text is kept as written. An empty method is left empty and
        // does not become CRAM-MD5.
        if (!v.empty() && strcasecmp(v.c_str(), "PLAIN") != 0 && strcasecmp(v.c_str(), "LOGIN") != 0 &&
            strcasecmp(v.c_str(), "CRAM-MD5") != 0) {
            CLOG(c, XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n", "connector_createone",
                 v.c_str(), connector_name_or_empty(c));
            verify(cr_);
            v = "CRAM-MD5";
        }
    } else {
        // Also reached without an XAUTH key: XAUTHUSERNAME on an outgoing SMPP connector has set
        // c->xauth to an empty string, and that alone refuses the section.
        CLOG(c, XLOG_ERROR, "%s: %s Invalid xauth %s\n", "connector_createone", connector_name_or_empty(c), v.c_str());
        return false;
    }
    replace_str(c->xauth, v.c_str());
    return true;
}

// Compares the final method, the credentials and the users with each other, so it comes after all
// steps that set them. A combination that cannot work sets instances to 0: a start then has the
// connector without connections, while a test or a reload fails.
void Applier::credential_checks() {
    connector_t *c = c_;
    // The options may come from the USERNAME and PASSWORD keys or from the URL in ADDRESS; both
    // count here.
    bool user = connector_option_get(c, ZRP_KEY_USERNAME) != nullptr;
    bool password = connector_option_get(c, ZRP_KEY_PASSWORD) != nullptr;
    if (is_in(c)) {
        if (has_users_) {
            if (c->protocol == PROTOCOL_SMTP && c->xauth == nullptr) {
                replace_str(c->xauth, "CRAM-MD5");
                CLOG(c, XLOG_WARNING, "%s: Must use XAUTH for %s when USERS/USERDB present. Using default %s.\n",
                     "connector_createone", connector_name_or_empty(c), c->xauth);
                verify(cr_);
            }
        } else if (c->xauth != nullptr) {
            // A method without users has nothing to check a login against, so the connector is
            // disabled rather than left open or refusing everyone.
            CLOG(c, XLOG_ERROR, "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n",
                 "connector_createone", connector_name_or_empty(c));
            c->instances = 0;
            verify(cr_);
        }
        return;
    }
    if (c->xauth != nullptr) {
        // XAUTHUSERNAME needs its own password; the plain PASSWORD does not stand in for it and is
        // only reported as ignored. Without XAUTHUSERNAME either USERNAME or PASSWORD is enough.
        if (c->authusername != nullptr) {
            if (c->authpassword == nullptr) {
                CLOG(c, XLOG_ERROR,
                     "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector disabled.\n",
                     "connector_createone", connector_name_or_empty(c));
                c->instances = 0;
                verify(cr_);
            } else if (password) {
                CLOG(c, XLOG_WARNING, "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.\n",
                     "connector_createone", connector_name_or_empty(c));
                verify(cr_);
            }
        } else if (!user && !password) {
            CLOG(c, XLOG_ERROR,
                 "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when XAUTH present. Connector "
                 "disabled.\n",
                 "connector_createone", connector_name_or_empty(c));
            c->instances = 0;
            verify(cr_);
        }
        return;
    }
    // SMTP can log in only with a method, so a user name without one gets CRAM-MD5. CMGPAP has no
    // such default and is disabled instead.
    if (c->protocol == PROTOCOL_SMTP && user) {
        replace_str(c->xauth, "CRAM-MD5");
        CLOG(c, XLOG_ERROR, "%s: Must use XAUTH for %s when USERNAME present. Using default %s.\n",
             "connector_createone", connector_name_or_empty(c), c->xauth);
        verify(cr_);
    } else if (c->protocol == PROTOCOL_CMGPAP) {
        CLOG(c, XLOG_ERROR, "%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n", "connector_createone",
             connector_name_or_empty(c));
        c->instances = 0;
        verify(cr_);
    }
}

// Loads code tables, the SMPP time zone and, for DLL connectors, the driver library.
bool Applier::map_keys() {
    connector_t *c = c_;
    std::string v;
    if (str(CONF_CONNECTOR_ERRORCODE_MAP, v) && !v.empty()) {
        map_t *map = map_create(MAP_INT);
        // A table that cannot be read is dropped whole, so the connector has either the complete
        // map or none.
        if (map != nullptr && map_read(map, v.c_str()) != 0) {
            CLOG(c, XLOG_ERROR, "%s: %s Can't read ERRORCODE_MAP `%s'\n", "connector_createone", connector_name_or_empty(c), v.c_str());
            map_free(map);
            map = nullptr;
            verify(cr_);
        }
        c->errorcode_map = map;
    }
    // Paired by index with ucp_read below; the two arrays have to keep the same order, and the
    // loop count has to match their length.
    const conf_name_t ucp_maps[] = {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP,
                                    CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP};
    int (*const ucp_read[])(connector_t *, const char *) = {ucp_read_esme_to_ec_map, ucp_read_smpp_nec_to_ucp_map,
                                                              ucp_read_merr_to_mers_map};
    for (int i = 0; i < 3; i++)
        if (connector_set_vbuf2(cr_, s_, ucp_maps[i], 0, PROTO(PROTOCOL_UCP), &cr_->vbuf))
            ucp_read[i](c, vbuf_notnull(&cr_->vbuf));
    if (connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_UCP_TO_SMPP_MAP, 0, PROTO(PROTOCOL_SMPP), &cr_->vbuf))
        smpp_read_ucp_to_smpp_map(c, vbuf_notnull(&cr_->vbuf));
    flag2(CONF_CONNECTOR_ACISIONMODE, 0, PROTO(PROTOCOL_UCP), &c->flags2, CF1_ACISIONMODE);
    if (c->protocol == PROTOCOL_SMPP) {
        // The general SMPPTZ fills in only when the section does not have the key. An empty one in
        // the section switches it off, since an empty text ends as null.
        if (!str(CONF_CONNECTOR_SMPPTZ, v)) v = vbuf_notnull(&cr_->smpptz);
        replace_str(c->tz, v.empty() ? nullptr : v.c_str());
    } else if (has(CONF_CONNECTOR_SMPPTZ)) {
        // Called for its error message; the answer is known to be no, as the protocol is not SMPP
        // here.
        connector_valid_option(cr_, CONF_CONNECTOR_SMPPTZ, 0, PROTO(PROTOCOL_SMPP));
        verify(cr_);
    }
    std::string config;
    bool have_config = connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_LIBRARY_CONFIG, 0, PROTO(PROTOCOL_DLL), &cr_->vbuf);
    // Copied before LIBRARY is read, because both keys go through cr_->vbuf and the second
    // overwrites the first.
    if (have_config) config = vbuf_notnull(&cr_->vbuf);
    bool have_library = connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_LIBRARY, 0, PROTO(PROTOCOL_DLL), &cr_->vbuf) &&
                        vbuf_length(&cr_->vbuf) > 0;
    if (c->protocol == PROTOCOL_DLL) {
        if (!have_library) {
            CLOG(c, XLOG_ERROR, "%s: No LIBRARY specified for DLL connector %s, exiting\n", "connector_createone",
                 connector_name_or_empty(c));
            return false;
        }
        // This function reports failure with 0. The library is opened for every applied section,
        // on a reload too, and commit swaps the new handle in.
        if (connector_openlibrary(c, vbuf_notnull(&cr_->vbuf), have_config ? config.c_str() : nullptr) == 0)
            return false;
    }
    flag(CONF_CONNECTOR_DLL_IGNORE_TRANSPORT_STATUS, &c->flags3, CF2_DLL_IGNORE_TRANSPORT_STATUS);
    return true;
}

}  // namespace

namespace {

// The order of the steps matters: defaults, protocol and type, protocol defaults, address, TLS,
// then the keys, then the checks that compare several keys. A false at any point means that c must
// not be used, whatever has been filled in so far.
bool Applier::run() {
    connector_t *c = c_;
    defaults();
    log_keys();
    // Read ahead of protocol_and_type, which accepts a missing TYPE only when this is 0.
    c->instances = static_cast<int>(num(CONF_CONNECTOR_INSTANCES, 0));
    // The driver's slots were filled at creation; KEEPALIVE only asks
    // whether there is a keep-alive one.
    if (live_ != nullptr) c->func_keepalive = live_->func_keepalive;
    if (!protocol_and_type()) return false;
    if (c->protocol != PROTOCOL_ROUTE) c->supported_output_encodings = output_encodings(c);
    else if (live_ != nullptr) c->supported_output_encodings = live_->supported_output_encodings;
    if (c->protocol == PROTOCOL_ZRP && is_out(c)) {
        CLOG(c, XLOG_ERROR, "%s: Protocol %s cannot be OUTGOING, connectorname %s\n", "connector_createone",
             connector_getprotocolstr(c->protocol), connector_name_or_empty(c));
        return false;
    }
    if (is_in(c) && (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_EBE || c->protocol == PROTOCOL_FAX ||
                     c->protocol == PROTOCOL_DLL)) {
        CLOG(c, XLOG_ERROR, "%s: Protocol %s cannot be INCOMING, connectorname %s\n", "connector_createone",
             connector_getprotocolstr(c->protocol), connector_name_or_empty(c));
        return false;
    }
    if (is_out(c) && c->protocol == PROTOCOL_SMTP) {
        // Latin-1 for outgoing mail, set before charset_keys so that a configured charcode
        // replaces it.
        c->default_charcode_text_out = 3;
        c->flags2 |= CF1_CHARCODE_CONVERT;
    }
    // The idle timeout is settled in layers: 10 from defaults(), 60 here for incoming, then 30
    // from protocol_defaults for HTTP and EBE, 300 in tls() for MX, and last the IDLETIMEOUT key.
    // An incoming HTTP connector without the key therefore ends with 30.
    if (is_in(c)) c->idletimeout = 60;
    CLOG(c, XLOG_DEBUG2, "%s: Configuring connector %s, %s, protocol %s\n", "connector_createone", connector_name_or_empty(c),
         is_in(c) ? "incoming" : "outgoing", connector_getprotocolstr(c->protocol));
    protocol_defaults();
    // Outgoing: ask for notifications; incoming: offer DSN in the EHLO reply.
    flag2(CONF_CONNECTOR_DSN, 0, PROTO(PROTOCOL_SMTP), &c->flags, CF0_DSN);
    std::string protocol;
    str(CONF_CONNECTOR_PROTOCOL, protocol);
    // The name HTTPS maps to plain HTTP in the protocol table, so the wish for TLS has to be taken
    // from the text of the key.
    int want_tls = protocol == "HTTPS" ? 1 : 0;
    if (live_ == nullptr || is_out(c)) {
        if (connector_setaddress(s_, cr_, &want_tls) != 0) return false;
    } else {
        // The listening address is fixed at creation.  A new one is still
        // checked as a start would, and a change is said: it is left out
        // until the server starts again.
        int fresh_tls = want_tls;
        // Gets a separate variable, so that an address which will not be applied cannot switch TLS
        // on for the socket already listening.
        if (connector_setaddress(s_, cr_, &fresh_tls) != 0) return false;
        const std::string was = listen_text(live_), now = listen_text(c);
        if (was != now) {
            CLOG(live_, XLOG_WARNING, "%s: %s ADDRESS %s is not applied: the connector listens on %s until a restart\n",
                 "connector_createone", connector_name_or_empty(c), now.c_str(), was.c_str());
            note_problem(std::string("connector `") + connector_name_or_empty(c) + "': ADDRESS " + now +
                         " (it listens on " + was + " until the server is restarted)");
        }
        // TLS and MX follow the address in use, which is the live connector's and not the one just
        // parsed.
        if (live_->full_url != nullptr && live_->full_url->ssl) want_tls = 1;
        c->flags |= live_->flags & CF0_MX;
    }
    // The port that matters is the one really bound: on a reload of an incoming connector that is
    // the live address.
    const url_t *listen = live_ != nullptr && is_in(c) ? live_->full_url : c->full_url;
    if (is_in(c) && listen != nullptr && geteuid() != 0) {
        int port = atoi(vbuf_notnull(&listen->port));
        if (port > 0 && port <= 1023)
            CLOG(c, XLOG_WARNING, "%s: Only super-user can bind to ports < 1024, connector %s\n",
                 "connector_createone", connector_name_or_empty(c));
    }
    if (!tls(want_tls)) return false;
    identity_keys();
    logging_keys();
    if (!session_keys()) return false;
    window_keys();
    if (!users_keys()) return false;
    message_type_keys();
    if (!address_keys() || !satpool_keys()) return false;
    charset_keys();
    if (!length_keys()) return false;
    other_field_keys();
    if (connector_set_vbuf2(cr_, s_, CONF_CONNECTOR_QUOTEDSUBJECT, CONNECTOR_OUT_ONLY, PROTO(PROTOCOL_SMTP),
                            &cr_->vbuf)) {
        // One opening and one closing character, counted in bytes, so a character of several bytes
        // in UTF-8 does not fit.
        if (vbuf_length(&cr_->vbuf) != 2) {
            CLOG(c, XLOG_ERROR, "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n",
                 "connector_createone");
            return false;
        }
        replace_str(c->quotedsubject, vbuf_notnull(&cr_->vbuf));
    }
    dlr_keys();
    if (!routing_keys()) return false;
    queue_keys();
    if (!map_keys() || !xauth_keys()) return false;
    credential_checks();
    Values handlers(s_, CONF_CONNECTOR_URLHANDLER);
    // An incoming connector of another protocol was already reported in routing_keys and is
    // skipped here.
    if (handlers.size() > 0 && (c->protocol == PROTOCOL_HTTP || is_out(c)) &&
        http_pluginconfig_setlist(c, handlers.p) != 0)
        return false;
    // Still -1 when no step gave a length. The default 4 parts of 160 characters give 640; for
    // outgoing HTTP 4 times INT_MAX is computed in 64 bits and capped at INT_MAX.
    if (c->maxmessagelength == -1) {
        int64_t m = static_cast<int64_t>(c->longmessage) * c->messagelength;
        c->maxmessagelength = m > INT_MAX ? INT_MAX : static_cast<int>(m);
    }
    // Collects the problems reported through verify(), which did not stop the steps. On a start
    // nothing sets section_failed, so the section passes despite them.
    return cr_->section_failed == 0;
}

// Moves the configuration applied to `fresh` into the live connector; fresh
// is left holding the old configuration (freed by the caller).  Runtime
// state (queues, children, locks, counters, driver slots) never moves.
void commit(connector_t *live, connector_t *fresh) {
    using std::swap;
    // An incoming connector goes on listening on its old address, so the fields that describe it
    // must stay as well; run() has already reported a difference.
    const bool keep_address = live->type == CONNECTOR_TYPE_INCOMING;
// Swapping instead of copying keeps one owner per pointer: the old value moves to fresh and is
// freed with it. A configuration field that is missing from this list is lost on every reload,
// because the new value stays in fresh, so each new key's field needs its line here.
#define ZAV_SWAP(field) swap(live->field, fresh->field)
    ZAV_SWAP(default_msgtype);
    ZAV_SWAP(billing_prefix);
    ZAV_SWAP(conntype);
    ZAV_SWAP(default_dlr_in);
    ZAV_SWAP(default_dlr_out);
    ZAV_SWAP(default_vp);
    ZAV_SWAP(delayfirstmessage);
    ZAV_SWAP(destport_in);
    ZAV_SWAP(dlr_expires_status);
    ZAV_SWAP(dlrminmatchlength);
    ZAV_SWAP(dlr_idstrip);
    ZAV_SWAP(dlr_text_format);
    ZAV_SWAP(error_limit_interval);
    ZAV_SWAP(error_limit_maxcount);
    ZAV_SWAP(first_trn);
    ZAV_SWAP(force_charcode);
    ZAV_SWAP(force_dcs);
    ZAV_SWAP(force_dlr_in);
    ZAV_SWAP(force_dlr_out);
    ZAV_SWAP(force_vp);
    ZAV_SWAP(idletimeout);
    ZAV_SWAP(instances);
    ZAV_SWAP(interfaceversion);
    ZAV_SWAP(keepalive);
    ZAV_SWAP(logdb_mask);
    ZAV_SWAP(logmessage);
    ZAV_SWAP(longmessage);
    ZAV_SWAP(maxfailedconnects);
    ZAV_SWAP(maxfailedsleep);
    ZAV_SWAP(maxmessagelength);
    ZAV_SWAP(messagelength);
    ZAV_SWAP(messages_per_request);
    ZAV_SWAP(mms_charcode);
    ZAV_SWAP(mode);
    ZAV_SWAP(modem_bps);
    ZAV_SWAP(msgdelay);
    ZAV_SWAP(opsentexpires);
    ZAV_SWAP(opsmaxexpired);
    ZAV_SWAP(opsmaxoutstanding);
    ZAV_SWAP(opsmaxpending);
    ZAV_SWAP(opsmaxpersession);
    ZAV_SWAP(pollreceive);
    ZAV_SWAP(prefixlength);
    ZAV_SWAP(qemaxtries);
    ZAV_SWAP(qpriority);
    ZAV_SWAP(retrytime);
    ZAV_SWAP(simulate);
    ZAV_SWAP(smpp_ussd_service_op);
    ZAV_SWAP(smscop);
    ZAV_SWAP(sourceport_in);
    ZAV_SWAP(throughput);
    ZAV_SWAP(tls);
    ZAV_SWAP(ucp_default_nt);
    ZAV_SWAP(waitbeforeconnect);
    ZAV_SWAP(waitdelay);
    ZAV_SWAP(refreshat);
    ZAV_SWAP(aclblack);
    ZAV_SWAP(aclwhite);
    ZAV_SWAP(addressrange);
    ZAV_SWAP(authpassword);
    ZAV_SWAP(authusername);
    ZAV_SWAP(dlr_failover);
    ZAV_SWAP(dynamic_dlr_route);
    ZAV_SWAP(failover);
    ZAV_SWAP(failover_all);
    ZAV_SWAP(gsmstore);
    ZAV_SWAP(initstring);
    ZAV_SWAP(interfaceversion_str);
    ZAV_SWAP(masqkey);
    ZAV_SWAP(messageid_prefix);
    ZAV_SWAP(mimeboundary);
    ZAV_SWAP(modem);
    ZAV_SWAP(parsemessage);
    ZAV_SWAP(quotedsubject);
    ZAV_SWAP(redirect);
    ZAV_SWAP(separator);
    ZAV_SWAP(tz);
    ZAV_SWAP(vasid);
    ZAV_SWAP(vaspid);
    ZAV_SWAP(waitfor);
    ZAV_SWAP(xauth);
    ZAV_SWAP(subaddress);
    if (!keep_address) {
        ZAV_SWAP(address);
        ZAV_SWAP(url);
        ZAV_SWAP(urlhost);
        ZAV_SWAP(full_url);
    }
    ZAV_SWAP(charges);
    ZAV_SWAP(perlinfo);
    ZAV_SWAP(localdomains);
    ZAV_SWAP(replacements);
    ZAV_SWAP(replacements_in);
    ZAV_SWAP(replacements_source);
    ZAV_SWAP(replacements_source_in);
    ZAV_SWAP(retryscheme);
    ZAV_SWAP(mapping);
    ZAV_SWAP(oh_default);
    ZAV_SWAP(oh_forced);
    ZAV_SWAP(aah);
    ZAV_SWAP(cdrfields);
    ZAV_SWAP(localips);
    ZAV_SWAP(plugins);
    ZAV_SWAP(satpool_lookup);
    ZAV_SWAP(satpool_lookup_in);
    ZAV_SWAP(urlhandlers);
    ZAV_SWAP(wap_regexp_in);
    ZAV_SWAP(wap_regexp_in_utf8);
    ZAV_SWAP(regexp_destaddr);
    ZAV_SWAP(regexp_destaddr_in);
    ZAV_SWAP(regexp_keyword);
    ZAV_SWAP(regexp_message);
    ZAV_SWAP(regexp_sourceaddr);
    ZAV_SWAP(regexp_sourceaddr_in);
    ZAV_SWAP(proxies);
    ZAV_SWAP(routelist);
    ZAV_SWAP(satpool_create);
    ZAV_SWAP(satpool_create_in);
    ZAV_SWAP(sslinfo);
    ZAV_SWAP(throttle);
    ZAV_SWAP(default_protocolid);
    ZAV_SWAP(force_protocolid);
    ZAV_SWAP(prompt);
    ZAV_SWAP(route);
    ZAV_SWAP(errorcode_map);
    ZAV_SWAP(merr_to_mers_map);
    ZAV_SWAP(smpp_nec_to_ucp_rsn_merr_map);
    ZAV_SWAP(smpp_to_ucp_ec_map);
    ZAV_SWAP(ucp_to_smpp_map);
    // This field and the next are arrays; std::swap exchanges them element by element, including
    // the address strings that addressinfo owns.
    ZAV_SWAP(tonnpi_values);
    ZAV_SWAP(addressinfo);
    ZAV_SWAP(maxqueuesize);
    ZAV_SWAP(maxqueuesize_soft);
    ZAV_SWAP(note);
    ZAV_SWAP(esmclass_clearmask);
    ZAV_SWAP(valid_destaddr_in);
    ZAV_SWAP(max_vp);
    ZAV_SWAP(force_dcs_text);
    ZAV_SWAP(default_charcode_text_in);
    ZAV_SWAP(default_charcode_text_in_soft);
    ZAV_SWAP(default_charcode_text_out);
    ZAV_SWAP(dbprofile_name);
    ZAV_SWAP(replace_if_present);
    ZAV_SWAP(smpp_key_for_mnc);
    ZAV_SWAP(smpp_key_for_mcc);
    ZAV_SWAP(smpp_key_for_mncmcc);
    ZAV_SWAP(smpp_key_for_msc);
    ZAV_SWAP(smpp_key_for_imsi);
    ZAV_SWAP(dcs_for_latin1);
    ZAV_SWAP(dcs_for_ia5);
    ZAV_SWAP(notifiers);
    ZAV_SWAP(flood_filter);
    ZAV_SWAP(longmode);
    ZAV_SWAP(redirect_routelist);
    ZAV_SWAP(supported_output_encodings);
    ZAV_SWAP(copy_to);
    ZAV_SWAP(persistent_instances);
    if (live->protocol == PROTOCOL_DLL) {
        // The driver library was reopened by this pass; freeing `fresh`
        // shuts the old one down and closes it.
        ZAV_SWAP(protodriver);
        ZAV_SWAP(dllhandle);
        ZAV_SWAP(dllconfig);
    }
#undef ZAV_SWAP
    // The lock keeps others from changing the words between reading the live bits and storing the
    // result; otherwise a hold or close set at that moment could get lost.
    mutex_lock(live->flaglock);
    // Threads read the words without the lock.
    std::atomic_ref<int>(live->flags)
        .store((fresh->flags & ~CF0_HOLD) | (live->flags & CF0_HOLD), std::memory_order_release);
    // CF1_REMOVED is masked out of the new word and not taken from the old one, so it ends up
    // clear. That revives a connector which the pass had marked removed, as its section is still
    // there.
    std::atomic_ref<int>(live->flags2)
        .store((fresh->flags2 & ~(CF1_FORCED_CLOSED | CF1_REMOVED)) | (live->flags2 & CF1_FORCED_CLOSED),
               std::memory_order_release);
    // CSM stays as the running connector has it, since it is chosen at creation only.
    std::atomic_ref<int>(live->flags3)
        .store((fresh->flags3 & ~CF2_CSM) | (live->flags3 & CF2_CSM), std::memory_order_release);
    mutex_unlock(live->flaglock);
    // Log lines of other threads read the rotation settings without a
    // lock: the record stays, its values change only when they differ.
    if (memcmp(live->rotate_params, fresh->rotate_params, sizeof(rotate_params_t)) != 0)
        *live->rotate_params = *fresh->rotate_params;
    // The levels are read and set through functions, as a pair, so they are not part of the field
    // list above.
    int dlrlevel = 0;
    int level = connector_get_loglevels(fresh, &dlrlevel);
    connector_set_loglevels(live, level, dlrlevel);
}

// Runs on the connector that is in use, after the section applied, so a refused section never
// touches its users. The source comes from the Applier.
void load_users(creation_t *cr, connector_t *c, const UsersSource &users) {
    if (c->type != CONNECTOR_TYPE_INCOMING) return;
    if (users.kind == 2) {
        connector_set_userdb(c, users.name.c_str());
        return;
    }
    if (users.kind == 0) {
        // Users loaded under an earlier configuration have to go when the section no longer names
        // a source; outgoing connectors returned above.
        if (c->auh != nullptr) accessuserholder_clear(c);
        return;
    }
    // The section has been applied by now, so errors in the file cannot refuse it. They are logged
    // and noted as a problem, and only a test turns them into a failure.
    if (accessuser_load(c, users.name.c_str()) != 0) {
        CLOG(c, XLOG_ERROR, "%s: Errors when loading the users file %s for connector %s\n", "connector_createone",
             users.name.c_str(), connector_name_or_empty(c));
        if (cr->test) cr->rc = -1;
        note_problem(std::string("connector `") + connector_name_or_empty(c) + "': errors in the users file `" + users.name + "'");
    }
}

// Fits connector_createone to the callback of dynconf3_foreach_section, which passes the
// creation_t as an untyped pointer.
void visit_section(const char *name, conf_section_t *section, void *arg) {
    connector_createone(name, section, static_cast<creation_t *>(arg));
}

// Collects the general settings that sections fall back to, so it has to run before the first
// section. The two globals change here, everything else goes into cr.
void read_general(creation_t *cr, const dynconf3_t *conf) {
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(conf, CONF_ROUTEDLR, &v);
    oqa_free(routedlr);
    routedlr = vbuf_length(v) > 0 ? xstrdup(vbuf_notnull(v)) : nullptr;
    connectorlogdb = dynconf3_get_long_value(conf, CONF_CONNECTORLOGDB, 0) > 0 ? 1 : 0;
    struct {
        conf_name_t key;
        vbuf_t *target;
    } const strings[] = {{CONF_LOGDB_EVENTS, &cr->logdb_events},
                         {CONF_SMPPTZ, &cr->smpptz},
                         {CONF_UCP_MERR_TO_MERS_MAP, &cr->ucp_merr_to_mers_map},
                         {CONF_SSL_KEYFILE, &cr->ssl_keyfile},
                         {CONF_SSL_PASSWORD, &cr->ssl_password}};
    // The same v is refilled for each key and its text appended to the target, so one destroy
    // after the loop is enough.
    for (const auto &s : strings) {
        dynconf3_get_string_value(conf, s.key, &v);
        vbuf_appendbuf(s.target, v);
    }
    vbuf_destroy(v);
    // Two names for one setting: PDULOG counts when present, and LOGPDU is its default. The
    // database variant below is read the same way.
    cr->pdulog = dynconf3_get_long_value(conf, CONF_PDULOG, dynconf3_get_long_value(conf, CONF_LOGPDU, 0)) > 0;
    cr->pdulogdb = dynconf3_get_long_value(conf, CONF_PDULOGDB, dynconf3_get_long_value(conf, CONF_LOGPDUDB, 0)) > 0;
    cr->disable_messagebody = dynconf3_get_long_value(conf, CONF_DISABLE_MESSAGEBODY, 0) > 0;
    if (cr->disable_messagebody) xlog(XLOG_DEBUG, "%s: disabling db logging of messagebody\n", "connector_createall");
    cr->disable_messageoption = dynconf3_get_long_value(conf, CONF_DISABLE_MESSAGEOPTION, 0) > 0;
    if (cr->disable_messageoption)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messageoption\n", "connector_createall");
    xlog(XLOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", "connector_createall",
         routedlr != nullptr ? routedlr : "", connectorlogdb ? "yes" : "no");
}

}  // namespace

extern "C" {

// Handles one section from start to end: finds the live connector, applies the section to a
// scratch one, then registers, commits or discards it. A failure marks cr->rc and does not stop
// the other sections.
void connector_createone(const char *name, conf_section_t *section, creation_t *cr) {
    if (name == nullptr || section == nullptr || cr == nullptr) return;
    // The 1 is there to find connectors marked removed too: at this point the pass has marked all
    // existing ones, and a miss would create a second connector of the same name.
    connector_t *live = connector_getbyname2(name, 1);
    // Read without inheritance, because VIRTUAL marks a template: sections that inherit from it
    // must not become virtual themselves. A virtual section makes no connector, and an existing
    // one of that name keeps its removed mark.
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) > 0) {
        if (live != nullptr)
            CLOG(live, XLOG_WARNING, "%s: added keyword VIRTUAL to existing connector %s is not supported\n",
                 "connector_createone", name);
        return;
    }
    // Made for an existing connector as well; it then serves as the scratch copy and is never
    // registered.
    connector_t *fresh = connector_create(name);
    if (fresh == nullptr) {
        cr->rc = -1;
        return;
    }
    // The setters find their connector in cr, so it has to be in place before run() and is cleared
    // afterwards.
    cr->connector = fresh;
    cr->existing = live;
    cr->section_failed = 0;
    Applier applier(cr, section, fresh, live);
    // The reason a section fails is its last error line: it goes with the
    // problem to whoever started or reloaded the server.
    char error[512];
    log_keep_last_error(error, sizeof error);
    bool ok = applier.run();
    // Ends the capture before anything else is logged: error is on this function's stack, and the
    // lines below must not replace the reason.
    log_keep_last_error(nullptr, 0);
    cr->connector = nullptr;
    cr->existing = nullptr;
    if (!ok) {
        cr->rc = -1;
        const std::string why = failure_reason(error, name);
        if (live == nullptr) {
            // fresh has not been added to the list of connectors, so nobody else knows it and
            // freeing it is all that has to be undone.
            CLOG(fresh, XLOG_WARNING, "%s: removing incorrect connector `%s'\n", "connector_createone", name);
            note_problem(std::string("connector `") + name + "' was not created" + why);
        } else {
            // The running connector keeps its previous configuration.
            CLOG(live, XLOG_WARNING, "%s: %s keeps its previous configuration\n", "connector_createone", name);
            note_problem(std::string("connector `") + name + "' keeps its previous configuration" + why);
            // Undoes what the pass did to every connector beforehand: the old number of instances
            // returns and the removed mark goes, so a faulty section does not shut its connector
            // down.
            auto it = g_instances_before.find(live);
            if (it != g_instances_before.end()) live->instances = it->second;
            connector_clearflags(live, 1, CF1_REMOVED);
        }
        connector_free(fresh);
        return;
    }
    // From connector_add on the list owns the connector, so it is not freed here. State and users
    // are loaded after that, into the registered object.
    if (live == nullptr) {
        connector_add(fresh);
        connectorstate_load(fresh);
        load_users(cr, fresh, applier.users());
        return;
    }
    commit(live, fresh);
    // After the swap fresh holds the old configuration, and this frees it.
    connector_free(fresh);
    load_users(cr, live, applier.users());
    // Last, since it needs the new retry settings to be in the live connector already.
    connector_resetretry(live);
}

// One pass over the whole configuration; update marks a reload and test a mere check, both 0 for a
// start. Returns 1 only for a failed check: a start or a reload applies what it can and returns 0,
// and the caller learns the rest from connector_createall_problems.
int connector_createall(dynconf3_t *conf, int update, int test) {
    xlog(XLOG_DEBUG2, "%s: enter\n", "connector_createall");
    creation_t cr{};
    for (vbuf_t *v : {&cr.smpptz, &cr.logdb_events, &cr.ucp_merr_to_mers_map, &cr.ssl_keyfile, &cr.ssl_password,
                      &cr.vbuf})
        vbuf_init0(v);
    cr.update = update;
    cr.test = test;
    cr.now = time(nullptr);
    cr.dc3 = conf;
    g_instances_before.clear();
    g_problems.clear();
    // Marks first and sweeps later: connector_reset_instances treats every connector as removed,
    // and applying its section takes that back. What is still marked after the sections has
    // disappeared from the configuration.
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr) continue;
        // Has to be saved before the reset on the next line, as connector_createone needs the
        // number for a section that fails.
        g_instances_before[c] = c->instances;
        connector_reset_instances(c);
    }
    read_general(&cr, conf);
    dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, visit_section, &cr);
    // Waits until every section has been handled, when it is clear which connectors remain.
    connector_reroute_if_needed();
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        // Connectors without a section keep their object, so their plugins have to be unloaded
        // explicitly.
        if (c != nullptr && (connector_getflags(c, 1) & CF1_REMOVED) != 0) connector_unload_plugins(c, nullptr);
    }
    // Groups are made once the connectors exist, and before the reference check, which accepts
    // group names as well.
    if (connectorgroup_create_all(conf) != 0) {
        cr.rc = -1;
        note_problem("a connector group could not be made");
    }
    connectors_check_references(&cr.rc);
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c != nullptr && c->auh != nullptr && (connector_getflags(c, 1) & CF1_REMOVED) == 0)
            accessuser_verify(c->auh);
    }
    // The keys are plain pointers that mean something only during the pass; a connector freed
    // later must not be found here by its old address.
    g_instances_before.clear();
    // The same six buffers as in the loop that initialised them; a text buffer added to creation_t
    // belongs in both. They are part of cr, so only their contents are freed.
    for (vbuf_t *v : {&cr.smpptz, &cr.logdb_events, &cr.ucp_merr_to_mers_map, &cr.ssl_keyfile, &cr.ssl_password,
                      &cr.vbuf})
        vbuf_freeptr(v);
    if (cr.rc == -1 && test) {
        // Only a check comes here (a start or a reload applies what it
        // can): nothing was to be started.
        xlog(XLOG_ERROR, "Could not create one or more connectors: the configuration has errors.\n");
        xlog(XLOG_CRITICAL, "zavd: Not able to create connectors.\n");
        return 1;
    }
    // Skipped after a failed check. By now the connectors, groups and references are complete, so
    // messages without a connector can be offered a new one.
    orphans_reroute();
    ucp_populate_network_tree();
    return 0;
}

// Appends to out, one problem per line, and returns their number. It does not clear the list, so
// it may be asked again until the next pass.
int connector_createall_problems(vbuf_t *out) {
    for (const std::string &line : g_problems) {
        vbuf_append(out, line.c_str());
        vbuf_append(out, "\n");
    }
    return static_cast<int>(g_problems.size());
}

// For the end of the program: frees what outlives a pass. The pointer is set to null so that a
// second call, or a later read_general, does not free it twice.
void connectorcreate_cleanup(void) {
    oqa_free(routedlr);
    routedlr = nullptr;
    g_problems.clear();
}

}  // extern "C"

// Registers the driver clean-up as a hook, so the engine can release driver data without knowing
// the drivers. It has to be called before the first connector is freed. Both functions run for
// every connector, so each has to cope with one of another protocol.
void connectorcreate_install(void) {
    connector_protocol_hooks()->protocol_cleanup = [](connector_t *c) {
        smpp_cleanup_connector(c);
        ucp_cleanup_connector(c);
    };
}
