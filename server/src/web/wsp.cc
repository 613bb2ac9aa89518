/*
 * Converts push documents between XML text, a node_t tree and a WSP push with a WBXML body.
 * wsp_parsexml and wsp_parse both produce a wsp_t holding the tree; wsp_compile turns such an
 * object into a PDU and wsp_dump into readable text. Both directions use the same symbol tables,
 * which wsp_init must build before any compiling or parsing and wsp_shutdown destroys. The tables
 * are shared by all callers without a lock, and the lookup functions return pointers into them.
 * Each wsp_t owns its buffers and its tree until wsp_free.
 */
#include "web/wsp.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <iterator>
#include <memory>

#include "base/log.h"
#include "web/wap.h"

namespace {

// The WBXML token tables, in the order their search rules depend on.
struct TokenRow { int token; const char *name; };
// prefix is the start of the value that the token already stands for, empty when the token gives
// only the name. Bit 0 of flags marks a date, which the compiler packs as OPAQUE digits instead of
// writing as text.
struct AttribRow { int token; int flags; const char *name; const char *prefix; };
// The low octet of a token is what goes on the wire and the part above bit 15 is its code page.
// Tag numbers are listed without the 0x80 and 0x40 bits, which the compiler adds for each element.
const TokenRow kTags0[] = {
    {0x00005, "si"},
    {0x00006, "indication"},
    {0x00007, "info"},
    {0x00008, "item"},
};
// For each name and page, a row with an empty prefix has to stand before the rows with a prefix.
// Compiler::attribute takes the first row as its fallback, and a later empty row cannot replace
// it.
const AttribRow kAttribs0[] = {
    {0x00005, 0, "action", "signal-none"},
    {0x00006, 0, "action", "signal-low"},
    {0x00007, 0, "action", "signal-medium"},
    {0x00008, 0, "action", "signal-high"},
    {0x00009, 0, "action", "delete"},
    {0x0000A, 1, "created", ""},
    {0x0000B, 0, "href", ""},
    {0x0000C, 0, "href", "http://"},
    {0x0000D, 0, "href", "http://www."},
    {0x0000E, 0, "href", "https://"},
    {0x0000F, 0, "href", "https://www."},
    {0x00010, 1, "si-expires", ""},
    {0x00011, 0, "si-id", ""},
    {0x00012, 0, "class", ""},
};
const TokenRow kValues0[] = {
    {0x00085, ".com/"},
    {0x00086, ".edu/"},
    {0x00087, ".net/"},
    {0x00088, ".org/"},
};
const TokenRow kTags1[] = {
    {0x00005, "sl"},
};
const AttribRow kAttribs1[] = {
    {0x00005, 0, "action", "execute-low"},
    {0x00006, 0, "action", "execute-high"},
    {0x00007, 0, "action", "cache"},
    {0x00008, 0, "href", ""},
    {0x00009, 0, "href", "http://"},
    {0x0000A, 0, "href", "http://www."},
    {0x0000B, 0, "href", "https://"},
    {0x0000C, 0, "href", "https://www."},
};
const TokenRow kValues1[] = {
    {0x00085, ".com/"},
    {0x00086, ".edu/"},
    {0x00087, ".net/"},
    {0x00088, ".org/"},
};
const TokenRow kTags2[] = {
    {0x00005, "wap-provisioningdoc"},
    {0x00006, "characteristic"},
    {0x00007, "parm"},
    {0x10006, "characteristic"},
    {0x10007, "parm"},
};
// The same octet can mean different things on the two pages: 0x55 is NAPDEF on page 0 and
// APPLICATION on page 1. Rows such as PORT appear on both, which lets the compiler stay on its
// current page.
const AttribRow kAttribs2[] = {
    {0x00045, 0, "version", ""},
    {0x00046, 0, "version", "1.0"},
    {0x00050, 0, "type", ""},
    {0x10050, 0, "type", ""},
    {0x00051, 0, "type", "PXLOGICAL"},
    {0x00052, 0, "type", "PXPHYSICAL"},
    {0x00053, 0, "type", "PORT"},
    {0x10053, 0, "type", "PORT"},
    {0x00054, 0, "type", "VALIDITY"},
    {0x00055, 0, "type", "NAPDEF"},
    {0x10055, 0, "type", "APPLICATION"},
    {0x00056, 0, "type", "BOOTSTRAP"},
    {0x10056, 0, "type", "APPADDR"},
    {0x00057, 0, "type", "VENDORCONFIG"},
    {0x10057, 0, "type", "APPAUTH"},
    {0x00058, 0, "type", "CLIENTIDENTITY"},
    {0x10058, 0, "type", "CLIENTIDENTITY"},
    {0x00059, 0, "type", "PXAUTHINFO"},
    {0x10059, 0, "type", "RESOURCE"},
    {0x0005A, 0, "type", "NAPAUTHINFO"},
    {0x0005B, 0, "type", "ACCESS"},
    {0x00005, 0, "name", ""},
    {0x10005, 0, "name", ""},
    {0x00006, 0, "value", ""},
    {0x10006, 0, "value", ""},
    {0x00007, 0, "name", "NAME"},
    {0x10007, 0, "name", "NAME"},
    {0x00008, 0, "name", "NAP-ADDRESS"},
    {0x00009, 0, "name", "NAP-ADDRTYPE"},
    {0x0000A, 0, "name", "CALLTYPE"},
    {0x0000B, 0, "name", "VALIDUNTIL"},
    {0x0000C, 0, "name", "AUTHTYPE"},
    {0x0000D, 0, "name", "AUTHNAME"},
    {0x0000E, 0, "name", "AUTHSECRET"},
    {0x0000F, 0, "name", "LINGER"},
    {0x00010, 0, "name", "BEARER"},
    {0x00011, 0, "name", "NAPID"},
    {0x00012, 0, "name", "COUNTRY"},
    {0x00013, 0, "name", "NETWORK"},
    {0x00014, 0, "name", "INTERNET"},
    {0x10014, 0, "name", "INTERNET"},
    {0x00015, 0, "name", "PROXY-ID"},
    {0x00016, 0, "name", "PROXY-PROVIDER-ID"},
    {0x00017, 0, "name", "DOMAIN"},
    {0x00018, 0, "name", "PROVURL"},
    {0x00019, 0, "name", "PXAUTH-TYPE"},
    {0x0001A, 0, "name", "PXAUTH-ID"},
    {0x0001B, 0, "name", "PXAUTH-PW"},
    {0x0001C, 0, "name", "STARTPAGE"},
    {0x1001C, 0, "name", "STARTPAGE"},
    {0x0001D, 0, "name", "BASAUTH-ID"},
    {0x0001E, 0, "name", "BASAUTH-PW"},
    {0x0001F, 0, "name", "PUSHENABLED"},
    {0x00020, 0, "name", "PXADDR"},
    {0x00021, 0, "name", "PXADDRTYPE"},
    {0x00022, 0, "name", "TO-NAPID"},
    {0x10022, 0, "name", "TO-NAPID"},
    {0x00023, 0, "name", "PORTNBR"},
    {0x10023, 0, "name", "PORTNBR"},
    {0x00024, 0, "name", "SERVICE"},
    {0x10024, 0, "name", "SERVICE"},
    {0x00025, 0, "name", "LINKSPEED"},
    {0x00026, 0, "name", "DNLINKSPEED"},
    {0x00027, 0, "name", "LOCAL-ADDR"},
    {0x00028, 0, "name", "LOCAL-ADDRTYPE"},
    {0x00029, 0, "name", "CONTEXT-ALLOW"},
    {0x0002A, 0, "name", "TRUST"},
    {0x0002B, 0, "name", "MASTER"},
    {0x0002C, 0, "name", "SID"},
    {0x0002D, 0, "name", "SOC"},
    {0x0002E, 0, "name", "WSP-VERSION"},
    {0x1002E, 0, "name", "AACCEPT"},
    {0x0002F, 0, "name", "PHYSICAL-PROXY-ID"},
    {0x1002F, 0, "name", "AAUTHDATA"},
    {0x00030, 0, "name", "CLIENT-ID"},
    {0x10030, 0, "name", "AAUTHLEVEL"},
    {0x00031, 0, "name", "DELIVERY-ERR-SDU"},
    {0x10031, 0, "name", "AAUTHNAME"},
    {0x00032, 0, "name", "DELIVERY-ORDER"},
    {0x10032, 0, "name", "AAUTHSECRET"},
    {0x00033, 0, "name", "TRAFFIC-CLASS"},
    {0x10033, 0, "name", "AAUTHTYPE"},
    {0x00034, 0, "name", "MAX-SDU-SIZE"},
    {0x10034, 0, "name", "ADDR"},
    {0x00035, 0, "name", "MAX-BITRATE-UPLINK"},
    {0x10035, 0, "name", "ADDRTYPE"},
    {0x00036, 0, "name", "MAX-BITRATE-DNLINK"},
    {0x10036, 0, "name", "APPID"},
    {0x00037, 0, "name", "RESIDUAL-BER"},
    {0x10037, 0, "name", "APROTOCOL"},
    {0x00038, 0, "name", "SDU-ERROR-RATIO"},
    {0x10038, 0, "name", "PROVIDER-ID"},
    {0x00039, 0, "name", "TRAFFIC-HANDL-PRIO"},
    {0x10039, 0, "name", "TO-PROXY"},
    {0x0003A, 0, "name", "TRANSFER-DELAY"},
    {0x1003A, 0, "name", "URI"},
    {0x0003B, 0, "name", "GUARANTEED-BITRATE-UPLINK"},
    {0x1003B, 0, "name", "RULE"},
    {0x0003C, 0, "name", "GUARANTEED-BITRATE-DNLINK"},
    {0x0003D, 0, "name", "PXADDR-FQDN"},
    {0x0003E, 0, "name", "PROXY-PW"},
    {0x0003F, 0, "name", "PPGAUTH-TYPE"},
    {0x00047, 0, "name", "PULLENABLED"},
    {0x00048, 0, "name", "DNS-ADDR"},
    {0x00049, 0, "name", "MAX-NUM-RETRY"},
    {0x0004A, 0, "name", "FIRST-RETRY-TIMEOUT"},
    {0x0004B, 0, "name", "REREG-THRESHOLD"},
    {0x0004C, 0, "name", "T-BIT"},
    {0x0004E, 0, "name", "AUTH-ENTITY"},
    {0x0004F, 0, "name", "SPI"},
};
// wbxml_findvalue compares only the low octet, so a value listed on both pages must have the same
// text in both rows, as IPV6, E164 and ALPHA do here.
const TokenRow kValues2[] = {
    {0x00085, "IPV4"},
    {0x00086, "IPV6"},
    {0x10086, "IPV6"},
    {0x00087, "E164"},
    {0x10087, "E164"},
    {0x00088, "ALPHA"},
    {0x10088, "ALPHA"},
    {0x00089, "APN"},
    {0x0008A, "SCODE"},
    {0x0008B, "TETRA-ITSI"},
    {0x0008C, "MAN"},
    {0x1008D, "APPSRV"},
    {0x1008E, "OBEX"},
    {0x00090, "ANALOG-MODEM"},
    {0x00091, "V.120"},
    {0x00092, "V.110"},
    {0x00093, "X.31"},
    {0x00094, "BIT-TRANSPARENT"},
    {0x00095, "DIRECT-ASYNCHRONOUS-DATA-SERVICE"},
    {0x0009A, "PAP"},
    {0x0009B, "CHAP"},
    {0x0009C, "HTTP-BASIC"},
    {0x0009D, "HTTP-DIGEST"},
    {0x0009E, "WTLS-SS"},
    {0x0009F, "MD5"},
    {0x000A2, "GSM-USSD"},
    {0x000A3, "GSM-SMS"},
    {0x000A4, "ANSI-136-GUTS"},
    {0x000A5, "IS-95-CDMA-SMS"},
    {0x000A6, "IS-95-CDMA-CSD"},
    {0x000A7, "IS-95-CDMA-PACKET"},
    {0x000A8, "ANSI-136-CSD"},
    {0x000A9, "ANSI-136-GPRS"},
    {0x000AA, "GSM-CSD"},
    {0x000AB, "GSM-GPRS"},
    {0x000AC, "AMPS-CDPD"},
    {0x000AD, "PDC-CSD"},
    {0x000AE, "PDC-PACKET"},
    {0x000AF, "IDEN-SMS"},
    {0x000B0, "IDEN-CSD"},
    {0x000B1, "IDEN-PACKET"},
    {0x000B2, "FLEX/REFLEX"},
    {0x000B3, "PHS-SMS"},
    {0x000B4, "PHS-CSD"},
    {0x000B5, "TETRA-SDS"},
    {0x000B6, "TETRA-PACKET"},
    {0x000B7, "ANSI-136-GHOST"},
    {0x000B8, "MOBITEX-MPAK"},
    {0x000B9, "CDMA2000-IX-SIMPLE-IP"},
    {0x000BA, "CDMA2000-IX-MOBILE-IP"},
    {0x000C5, "AUTOBAUDING"},
    {0x000CA, "CL-WSP"},
    {0x000CB, "CO-WSP"},
    {0x000CC, "CL-SEC-WSP"},
    {0x000CD, "CO-SEC-WSP"},
    {0x000CE, "CL-SEC-WTA"},
    {0x000CF, "CO-SEC-WTA"},
    {0x000D0, "OTA-HTTP-TO"},
    {0x000D1, "OTA-HTTP-TLS-TO"},
    {0x000D2, "OTA-HTTP-PO"},
    {0x000D3, "OTA-HTTP-TLS-PO"},
    {0x10080, ","},
    {0x10081, "HTTP-"},
    {0x10082, "BASIC"},
    {0x10083, "DIGEST"},
    {0x000E0, "AAA"},
    {0x000E1, "HA"},
};
const TokenRow kTags3[] = {
    {0x00005, "characteristics-list"},
    {0x00006, "characteristic"},
    {0x00007, "parm"},
};
const AttribRow kAttribs3[] = {
    {0x00006, 0, "type", "ADDRESS"},
    {0x00007, 0, "type", "URL"},
    {0x00008, 0, "type", "NAME"},
    {0x00010, 0, "name", ""},
    {0x00011, 0, "value", ""},
    {0x00012, 0, "name", "BEARER"},
    {0x00013, 0, "name", "PROXY"},
    {0x00014, 0, "name", "PORT"},
    {0x00015, 0, "name", "NAME"},
    {0x00016, 0, "name", "PROXY_TYPE"},
    {0x00017, 0, "name", "URL"},
    {0x00018, 0, "name", "PROXY_AUTHNAME"},
    {0x00019, 0, "name", "PROXY_AUTHSECRET"},
    {0x0001A, 0, "name", "SMS_SMSC_ADDRESS"},
    {0x0001B, 0, "name", "USSD_SERVICE_CODE"},
    {0x0001C, 0, "name", "GPRS_ACCESSPOINTNAME"},
    {0x0001D, 0, "name", "PPP_LOGINTYPE"},
    {0x0001E, 0, "name", "PROXY_LOGINTYPE"},
    {0x00021, 0, "name", "CSD_DIALSTRING"},
    {0x00022, 0, "name", "PPP_AUTHTYPE"},
    {0x00023, 0, "name", "PPP_AUTHNAME"},
    {0x00024, 0, "name", "PPP_AUTHSECRET"},
    {0x00028, 0, "name", "CSD_CALLTYPE"},
    {0x00029, 0, "name", "CSD_CALLSPEED"},
    {0x00045, 0, "value", "GSM/CSD"},
    {0x00046, 0, "value", "GSM/SMS"},
    {0x00047, 0, "value", "GSM/USSD"},
    {0x00048, 0, "value", "IS-I36/CSD"},
    {0x00049, 0, "value", "GPRS"},
    {0x00060, 0, "value", "9200"},
    {0x00061, 0, "value", "9201"},
    {0x00062, 0, "value", "9202"},
    {0x00063, 0, "value", "9203"},
    {0x00064, 0, "value", "AUTOMATIC"},
    {0x00065, 0, "value", "MANUAL"},
    {0x0006A, 0, "value", "AUTO"},
    {0x0006B, 0, "value", "9600"},
    {0x0006C, 0, "value", "14400"},
    {0x0006D, 0, "value", "19200"},
    {0x0006E, 0, "value", "28800"},
    {0x0006F, 0, "value", "38400"},
    {0x00070, 0, "value", "PAP"},
    {0x00071, 0, "value", "CHAP"},
    {0x00072, 0, "value", "ANALOGUE"},
    {0x00073, 0, "value", "ISDN"},
    {0x00074, 0, "value", "43200"},
    {0x00075, 0, "value", "57600"},
    {0x00076, 0, "value", "MSISDN_NO"},
    {0x00077, 0, "value", "IPV4"},
    {0x00078, 0, "value", "MS_CHAP"},
    {0x0007C, 0, "type", "MMSURL"},
    {0x0007D, 0, "type", "ID"},
    {0x0007E, 0, "name", "ISP_NAME"},
    {0x0007F, 0, "type", "BOOKMARK"},
};
// An array needs at least one element, so this row only fills the space. kTables gives its count
// as 0, and that must stay so, because wsp_init would otherwise build a std::string from the null
// name.
const TokenRow kValues3[] = {
    {-1, nullptr},
};
// name is the key wbxml_findtable searches by: a DTD public identifier, or for the browser
// settings the content type. publicid is the number written into the WBXML header.
struct TableRow { int publicid; const char *name; const TokenRow *tags; size_t ntags; const AttribRow *attribs; size_t nattribs; const TokenRow *values; size_t nvalues; };
const TableRow kTables[] = {
    {5, "-//WAPFORUM//DTD SI 1.0//EN", kTags0, std::size(kTags0), kAttribs0, std::size(kAttribs0), kValues0, std::size(kValues0)},
    {6, "-//WAPFORUM//DTD SL 1.0//EN", kTags1, std::size(kTags1), kAttribs1, std::size(kAttribs1), kValues1, std::size(kValues1)},
    {11, "-//WAPFORUM//DTD PROV 1.0//EN", kTags2, std::size(kTags2), kAttribs2, std::size(kAttribs2), kValues2, std::size(kValues2)},
    {1, "application/x-wap-prov.browser-settings", kTags3, std::size(kTags3), kAttribs3, std::size(kAttribs3), kValues3, 0},
};

constexpr unsigned char kSwitchPage = 0x00, kEnd = 0x01, kEntity = 0x02, kStrI = 0x03, kLiteral = 0x04,
                        kOpaque = 0xC3;
// Deeper WBXML than any push document needs is refused.
constexpr int kMaxDepth = 32;

// Null until wsp_init and again after wsp_shutdown; wbxml_findtable then finds nothing, so
// compiling writes no WBXML and parsing fails.
std::vector<wbxml_symboltable_t> *g_tables = nullptr;

int page_of(int token) { return token >> 16; }
int octet_of(int token) { return token & 0xFF; }

std::string text(const vbuf_t *v) {
    return v->len > 0 ? std::string(v->ptr, v->len) : std::string();
}

void set_text(vbuf_t *v, const std::string &s) {
    vbuf_freeptr(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// A node owns its children, so the whole subtree goes. A node must therefore hang in one tree
// only.
void free_node(node_t *n) {
    if (n == nullptr) return;
    for (node_t *c : n->children) free_node(c);
    delete n;
}

// ---- compiling ------------------------------------------------------------------

struct Compiler {
    const wbxml_symboltable_t *table;
    // Tags and attributes have separate code pages, both 0 at the start of a document. The page in
    // force carries over from one element to the next, so it may change only together with a
    // switch octet in the output.
    int tagspace = 0;
    int attribspace = 0;
    vbuf_t *out;

    void byte(int b) { vbuf_appendbyte(out, static_cast<unsigned char>(b)); }
    // The string ends at its first 0 octet for the reader, so s must not contain one.
    void inline_string(const std::string &s) {
        byte(kStrI);
        vbuf_append2(out, s.data(), static_cast<int>(s.size()));
        byte(0);
    }

    // Prefers a row on the current page, which saves a page switch. If there is none, the last row
    // with that name is returned and node() switches to its page; null means that the table does
    // not know the tag.
    const wbxml_token_t *tag_token(const std::string &name) const {
        for (const auto &t : table->tagnames)
            if (t.name == name && page_of(t.token) == tagspace) return &t;
        const wbxml_token_t *last = nullptr;
        for (const auto &t : table->tagnames)
            if (t.name == name) last = &t;
        return last;
    }

    // The rest of a value: the longest value text at each position as its
    // token, the characters between in inline strings.
    void value_rest(const std::string &v) {
        std::string pending;
        size_t pos = 0;
        while (pos < v.size()) {
            const wbxml_token_t *best = nullptr;
            // An empty name would match everywhere without moving pos, so such rows are passed
            // over. Between equally long matches the later row wins.
            for (const auto &t : table->values)
                if (!t.name.empty() && v.compare(pos, t.name.size(), t.name) == 0 &&
                    (best == nullptr || t.name.size() >= best->name.size()))
                    best = &t;
            if (best == nullptr) {
                pending.push_back(v[pos++]);
                continue;
            }
            // Collected characters must be written before the token, or the value would come out
            // in the wrong order.
            if (!pending.empty()) {
                inline_string(pending);
                pending.clear();
            }
            byte(octet_of(best->token));
            pos += best->name.size();
        }
        if (!pending.empty()) inline_string(pending);
    }

    // Looks for the token that covers the longest start of the value, with one candidate on the
    // current page and one on another. It then writes a page switch if needed, the token, and
    // whatever part of the value the token does not cover.
    void attribute(const attribute_t &a) {
        const wbxml_attribute_token_t *cur = nullptr, *oth = nullptr;
        int cur_len = -1, oth_len = -1;
        for (const auto &cand : table->attributes) {
            if (cand.name != a.name) continue;
            const bool here = page_of(cand.token) == attribspace;
            const wbxml_attribute_token_t *&choice = here ? cur : oth;
            int &len = here ? cur_len : oth_len;
            // The first row with the name becomes the fallback with length 0, even if its prefix
            // does not fit; that is checked after the choice. A row from another page is a
            // fallback only as long as the current page has offered none.
            if (cur == nullptr && choice == nullptr) {
                choice = &cand;
                len = 0;
            }
            if (!cand.prefix.empty() && a.value.compare(0, cand.prefix.size(), cand.prefix) == 0 &&
                static_cast<int>(cand.prefix.size()) > len) {
                choice = &cand;
                len = static_cast<int>(cand.prefix.size());
            }
        }
        const wbxml_attribute_token_t *chosen = nullptr;
        // A tie stays on the current page. On page 0, type="PORT" matches 4 characters on both
        // pages and uses 0x53 without a switch, whereas type="APPLICATION" matches 11 characters
        // only on page 1 and forces one.
        if (cur != nullptr && cur_len >= oth_len)
            chosen = cur;
        else if (oth != nullptr)
            chosen = oth;
        if (chosen == nullptr) return;
        // A token that stands for another value would send a value the
        // document does not hold: such an attribute is left out.
        if (!chosen->prefix.empty() && a.value.compare(0, chosen->prefix.size(), chosen->prefix) != 0) {
            xlog(XLOG_DEBUG, "%s: no token for %s value, attribute left out\n", "wbxml_compile", a.name.c_str());
            return;
        }
        if (page_of(chosen->token) != attribspace) {
            attribspace = page_of(chosen->token);
            xlog(XLOG_DEBUG, "%s: Switching to attrib space %d for attrib %s=%s\n", "wbxml_compile", attribspace,
                 a.name.c_str(), a.value.c_str());
            // The reader resolves the next octet on the page it was told last, so the switch has
            // to come directly before the token.
            byte(kSwitchPage);
            byte(attribspace);
        }
        byte(octet_of(chosen->token));
        // The token already says everything: action="delete" is the single octet 0x09 and no
        // string follows.
        if (a.value.size() <= chosen->prefix.size()) return;
        // Dates are packed two digits to an octet. This applies only to a token without a prefix,
        // because the whole value goes into the OPAQUE block.
        if (chosen->prefix.empty() && (chosen->flags & 1) != 0) {
            wap_addopaque2(out, a.value.data(), static_cast<int>(a.value.size()));
            return;
        }
        value_rest(a.value.substr(chosen->prefix.size()));
    }

    void node(const node_t *n) {
        if (n->name.empty()) {
            inline_string(n->body);
            return;
        }
        const wbxml_token_t *t = tag_token(n->name);
        // An element the table does not know is left out together with its children, since there
        // is no octet to name it.
        if (t == nullptr) return;
        if (page_of(t->token) != tagspace) {
            tagspace = page_of(t->token);
            xlog(XLOG_DEBUG, "%s: Switching to tag space %d for tag %s\n", "wbxml_compile", tagspace, n->name.c_str());
            byte(kSwitchPage);
            byte(tagspace);
        }
        int tag = octet_of(t->token);
        // The bits are set by the same tests that decide below whether a list and its kEnd are
        // written. If the two ever differ, a reader loses its place in the document. A list whose
        // attributes were all left out is still closed properly.
        if (!n->attributes.empty()) tag |= 0x80;
        if (!n->children.empty()) tag |= 0x40;
        byte(tag);
        if (!n->attributes.empty()) {
            for (const attribute_t &a : n->attributes) attribute(a);
            byte(kEnd);
        }
        if (!n->children.empty()) {
            for (const node_t *c : n->children) node(c);
            byte(kEnd);
        }
    }
};

// Maps the content type to the WBXML version octet. The tests run from the highest limit down, so
// the order matters: 54 stops at 53 and gives 0x03, 46 and 48 give 0x02, and 62 gives 0x04.
int version_for(int ct) {
    if (ct >= 64) return 0x05;
    if (ct >= 55) return 0x04;
    if (ct >= 53) return 0x03;
    if (ct >= 46) return 0x02;
    return 0x01;
}

// ---- reading XML --------------------------------------------------------------------

node_t *convert(xmlNodePtr x) {
    auto *n = new node_t;
    n->name = x->name != nullptr ? reinterpret_cast<const char *>(x->name) : "";
    for (xmlAttrPtr a = x->properties; a != nullptr; a = a->next) {
        // libxml2 allocates this string for the caller, so it is copied into the attribute and
        // released with xmlFree on each round.
        xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        n->attributes.push_back({reinterpret_cast<const char *>(a->name), v != nullptr ? reinterpret_cast<const char *>(v) : ""});
        xmlFree(v);
    }
    for (xmlNodePtr c = x->children; c != nullptr; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            const char *t = reinterpret_cast<const char *>(c->content);
            // Text made only of white space is the indentation between elements. If it were kept,
            // it would be sent as inline strings and give empty elements a content bit.
            if (t == nullptr || strspn(t, " \t\r\n") == strlen(t)) continue;
            auto *body = new node_t;
            body->body = t;
            xlog(XLOG_DEBUG2, "%s: Got body `%s'\n", "wsp_parsexml", t);
            n->children.push_back(body);
        } else if (c->type == XML_ELEMENT_NODE) {
            n->children.push_back(convert(c));
        }
    }
    return n;
}

// ---- reading WBXML ----------------------------------------------------------------

struct Reader {
    // A cursor over the received octets in which p never passes end. Each method checks the
    // remaining length before it reads and returns false when the data runs out, so callers can
    // stop at the first failure.
    const unsigned char *p, *end;
    bool ok = true;
    bool get(int *b) {
        if (p >= end) return ok = false;
        *b = *p++;
        return true;
    }
    bool uintvar(uint32_t *v) {
        const int64_t r = wap_decode_varint(&p, end);
        if (r < 0) return ok = false;
        *v = static_cast<uint32_t>(r);
        return true;
    }
    // The terminating 0 must lie inside the data; without it the read fails rather than running
    // on. The 0 is consumed but not stored.
    bool cstring(std::string *s) {
        const unsigned char *nul = static_cast<const unsigned char *>(memchr(p, 0, static_cast<size_t>(end - p)));
        if (nul == nullptr) return ok = false;
        s->assign(reinterpret_cast<const char *>(p), static_cast<size_t>(nul - p));
        p = nul + 1;
        return true;
    }
    bool opaque(std::string *s) {
        uint32_t n;
        // The length comes from the sender, so it is compared with what is left before the loop
        // touches any octet.
        if (!uintvar(&n) || n > static_cast<uint32_t>(end - p)) return ok = false;
        for (uint32_t i = 0; i < n; i++) {
            // Each half octet becomes a digit, undoing wap_addopaque2: 20 24 reads as "2024".
            // Separators and dropped zero octets do not come back, so "2024-05-01T00:00:00Z"
            // returns as "20240501".
            s->push_back(static_cast<char>(0x30 + (p[i] >> 4)));
            s->push_back(static_cast<char>(0x30 + (p[i] & 15)));
        }
        p += n;
        return true;
    }
};

// Reads one element whose tag octet the caller has already taken, including its attributes, text
// and child elements. Any error returns null and makes the whole parse fail. The code pages live
// in info, so a switch inside a child stays in force for the elements after it.
node_t *read_tag(wsp_parseinfo_t *info, Reader &r, int tag, int depth) {
    static const char *const kFn = "wbxml_parse";
    // Every nested element costs one recursion, so the limit bounds the stack that received data
    // can use. The root is depth 0, which allows 33 levels in all.
    if (depth > kMaxDepth) return nullptr;
    // The two top bits are flags and not part of the tag number: 0xC6 is tag 6 with attributes and
    // content.
    const char *name = wbxml_findtagname(info->table, info->tagspace, tag & 0x3F);
    if (name == nullptr) return nullptr;
    // The holder frees the partly built element and its finished children on every early return
    // below; release() at the end hands them to the caller.
    std::unique_ptr<node_t, void (*)(node_t *)> n(new node_t, free_node);
    n->name = name;
    if ((tag & 0x80) != 0) {
        // Points to the attribute that value pieces are added to. It stays null until a start
        // token has been seen, and a string or value token before that is an error.
        attribute_t *cur = nullptr;
        for (;;) {
            int b;
            if (!r.get(&b)) return nullptr;
            if (b == kEnd) break;
            if (b == kSwitchPage) {
                // Within an attribute list the switch changes the attribute page; in the content
                // part below it changes the tag page.
                if (!r.get(&info->attribspace)) return nullptr;
            } else if (b == kStrI) {
                std::string s;
                if (!r.cstring(&s) || cur == nullptr) return nullptr;
                cur->value += s;
            } else if (b == kOpaque) {
                std::string s;
                if (!r.opaque(&s) || cur == nullptr) return nullptr;
                cur->value += s;
            } else if (b == kEntity || b == kLiteral) {
                xlog(XLOG_WARNING, "%s: unsupported token %d\n", kFn, b);
                return nullptr;
            } else if (b < 0x80) {
                const wbxml_attribute_token_t *a = wbxml_findattrib(info->table, info->attribspace, b);
                if (a == nullptr) return nullptr;
                n->attributes.push_back({a->name, a->prefix});
                // push_back may move the vector's elements, so the pointer has to be taken again
                // after each one.
                cur = &n->attributes.back();
            } else {
                // Octets from 0x80 up stand for pieces of a value; OPAQUE, which also lies in that
                // range, has been handled above.
                const char *v = wbxml_findvalue(info->table, b);
                if (v == nullptr || cur == nullptr) return nullptr;
                cur->value += v;
            }
        }
    }
    if ((tag & 0x40) != 0) {
        for (;;) {
            int b;
            if (!r.get(&b)) return nullptr;
            if (b == kEnd) break;
            if (b == kStrI || b == kOpaque) {
                std::string s;
                if (!(b == kStrI ? r.cstring(&s) : r.opaque(&s))) return nullptr;
                // All text of an element is joined in its own body, apart from the children. This
                // differs from convert(), which makes a nameless child for each text.
                n->body += s;
            } else if (b == kSwitchPage) {
                if (!r.get(&info->tagspace)) return nullptr;
            } else if (b == kEntity || b == kLiteral) {
                // What such a token is followed by is not decoded here, so the position of the
                // next octet would be unknown; the document is given up.
                xlog(XLOG_WARNING, "%s: unsupported token %d\n", kFn, b);
                return nullptr;
            } else {
                node_t *child = read_tag(info, r, b, depth + 1);
                if (child == nullptr) return nullptr;
                // From here the parent owns the child, so a later error frees it along with the
                // parent.
                n->children.push_back(child);
            }
        }
    }
    return n.release();
}

// Appends the subtree as tagged text. It copes with both tree forms: nameless text children from
// wsp_parsexml, and bodies from wbxml_parse, which are written before the children.
void dump_node(const node_t *n, std::string *out) {
    if (n->name.empty()) {
        *out += n->body;
        return;
    }
    *out += "<" + n->name;
    for (const attribute_t &a : n->attributes) *out += " " + a.name + "=\"" + a.value + "\"";
    if (n->children.empty() && n->body.empty()) {
        *out += "/>\n";
        return;
    }
    *out += ">";
    if (n->body.empty()) *out += "\n";
    *out += n->body;
    for (const node_t *c : n->children) dump_node(c, out);
    *out += "</" + n->name + ">\n";
}

}  // namespace

// Turns the static rows into symbol tables. A second call does nothing. The pointer is set before
// the tables are filled and nothing is locked, so this has to finish before other threads compile
// or parse.
void wsp_init(void) {
    if (g_tables != nullptr) return;
    g_tables = new std::vector<wbxml_symboltable_t>;
    for (const TableRow &t : kTables) {
        wbxml_symboltable_t s;
        s.publicid = t.publicid;
        s.name = t.name;
        for (size_t i = 0; i < t.ntags; i++) s.tagnames.push_back({t.tags[i].token, t.tags[i].name});
        for (size_t i = 0; i < t.nattribs; i++)
            s.attributes.push_back({t.attribs[i].token, t.attribs[i].flags, t.attribs[i].name, t.attribs[i].prefix});
        for (size_t i = 0; i < t.nvalues; i++) s.values.push_back({t.values[i].token, t.values[i].name});
        g_tables->push_back(std::move(s));
    }
}

// Every table, token or name returned by a wbxml_find function points into this vector and is
// invalid afterwards. The pointer is cleared so that wsp_init can build the tables anew.
void wsp_shutdown(void) {
    delete g_tables;
    g_tables = nullptr;
}

wsp_t *wsp_create(void) {
    auto *w = new wsp_t{};
    vbuf_init0(&w->contenttype);
    vbuf_init0(&w->contenttype_params);
    vbuf_init0(&w->headers);
    vbuf_init0(&w->publicid);
    vbuf_init0(&w->pin);
    return w;
}

// Takes the tree along with the buffers, so no node of it may be used or freed separately
// afterwards.
void wsp_free(wsp_t *w) {
    if (w == nullptr) return;
    vbuf_freeptr(&w->contenttype);
    vbuf_freeptr(&w->contenttype_params);
    vbuf_freeptr(&w->headers);
    vbuf_freeptr(&w->publicid);
    vbuf_freeptr(&w->pin);
    free_node(w->tree);
    delete w;
}

// Gives the table name for a numeric public id. An unlisted number gives "unknown" and not null;
// no table has that name, so wbxml_parse goes on to search by content type.
const char *wap_publicid_find(int publicid) {
    switch (publicid) {
    case 5: return "-//WAPFORUM//DTD SI 1.0//EN";
    case 6: return "-//WAPFORUM//DTD SL 1.0//EN";
    case 11: return "-//WAPFORUM//DTD PROV 1.0//EN";
    default: return "unknown";
    }
}

const char *wsp_getcontenttype(int number) {
    switch (number) {
    case 46: return "application/vnd.wap.sic";
    case 48: return "application/vnd.wap.slc";
    case 54: return "application/vnd.wap.connectivity-wbxml";
    case 62: return "application/vnd.wap.mms-message";
    default: return "*/*";
    }
}

// The argument may be a public identifier or a content type, since both occur as table names. The
// comparison is exact, including upper and lower case.
const wbxml_symboltable_t *wbxml_findtable(const char *name) {
    if (name == nullptr || g_tables == nullptr) return nullptr;
    xlog(XLOG_DEBUG2, "%s: look for table for public id %s\n", "wbxml_findtable", name);
    for (const auto &t : *g_tables)
        if (t.name == name) return &t;
    return nullptr;
}

// tagno must come without the attribute and content bits, as read_tag passes it; with them nothing
// would match. The text returned belongs to the table.
const char *wbxml_findtagname(const wbxml_symboltable_t *table, int codespace, int tagno) {
    if (table == nullptr) return nullptr;
    for (const auto &t : table->tagnames)
        if (page_of(t.token) == codespace && octet_of(t.token) == tagno) return t.name.c_str();
    xlog(XLOG_WARNING, "%s: couldn't find tag %02x in table %s\n", "wbxml_findtagname", tagno, table->name.c_str());
    return nullptr;
}

// Code page and octet must both match: 0x55 on page 0 gives the NAPDEF row, on page 1 the
// APPLICATION row.
const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_symboltable_t *table, int codespace, int id) {
    if (table == nullptr) return nullptr;
    for (const auto &a : table->attributes)
        if (page_of(a.token) == codespace && octet_of(a.token) == id) return &a;
    xlog(XLOG_WARNING, "%s: couldn't find attribute %02x in table %s\n", "wbxml_findattrib", id, table->name.c_str());
    return nullptr;
}

const char *wbxml_findvalue(const wbxml_symboltable_t *table, int tagno) {
    if (table == nullptr) return nullptr;
    for (const auto &v : table->values)
        if (octet_of(v.token) == tagno) return v.name.c_str();
    xlog(XLOG_WARNING, "%s: couldn't find value %02x in table %s\n", "wbxml_findvalue", tagno, table->name.c_str());
    return nullptr;
}

// Reads an XML document into a new wsp_t that the caller frees with wsp_free. The DTD's public
// identifier decides the content type, or failing that the root element's name. Empty input,
// malformed XML or a document without a root gives null.
wsp_t *wsp_parsexml(const vbuf_t *vbuf) {
    static const char *const kFn = "wsp_parsexml";
    if (vbuf == nullptr || vbuf->len == 0) return nullptr;
    // No network, no entity substitution, no DTD loading.
    xmlDocPtr doc = xmlReadMemory(vbuf->ptr, static_cast<int>(vbuf->len), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return nullptr;
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> hold(doc, xmlFreeDoc);
    // convert() would pass over entity references in text, while xmlNodeGetContent would expand
    // them in attributes. Refusing declared entities rules out both; built-in ones such as &amp;
    // need no declaration and still work.
    if (doc->intSubset != nullptr && doc->intSubset->entities != nullptr) {
        xlog(XLOG_WARNING, "%s: a document that declares entities is refused\n", kFn);
        return nullptr;
    }
    wsp_t *w = wsp_create();
    if (doc->intSubset != nullptr && doc->intSubset->ExternalID != nullptr && doc->intSubset->ExternalID[0] != 0) {
        const std::string id = reinterpret_cast<const char *>(doc->intSubset->ExternalID);
        set_text(&w->publicid, id);
        xlog(XLOG_DEBUG, "%s: Got DTD `%s'\n", kFn, id.c_str());
        // A DTD other than these three gives 0, which wsp_compile takes to mean that the content
        // type is written as text.
        w->wellknown_contenttype = id == "-//WAPFORUM//DTD PROV 1.0//EN" ? 54
                                   : id == "-//WAPFORUM//DTD SI 1.0//EN" ? 46
                                   : id == "-//WAPFORUM//DTD SL 1.0//EN" ? 48
                                                                          : 0;
        set_text(&w->contenttype, wsp_getcontenttype(w->wellknown_contenttype));
        xlog(XLOG_DEBUG, "%s: DTD indicated content-type %s\n", kFn, wsp_getcontenttype(w->wellknown_contenttype));
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        wsp_free(w);
        return nullptr;
    }
    // An empty content type here means that no DTD was named. The browser settings are then
    // recognised by their root element, and 1 serves as a mark that wsp_compile turns into the
    // text form instead of sending the number.
    if (w->contenttype.len == 0 && root->name != nullptr &&
        strcmp(reinterpret_cast<const char *>(root->name), "characteristics-list") == 0) {
        set_text(&w->contenttype, "application/x-wap-prov.browser-settings");
        w->wellknown_contenttype = 1;
    }
    w->tree = convert(root);
    return w;
}

// Appends only the WBXML document, without a WSP header. The table is looked up by public
// identifier first and by content type second; if neither is known, nothing is written to vbuf.
void wbxml_compile(wsp_t *wsp, vbuf_t *vbuf) {
    if (wsp == nullptr || vbuf == nullptr || wsp->tree == nullptr) return;
    const wbxml_symboltable_t *table = nullptr;
    if (wsp->publicid.len > 0) table = wbxml_findtable(text(&wsp->publicid).c_str());
    if (table == nullptr) table = wbxml_findtable(text(&wsp->contenttype).c_str());
    if (table == nullptr) return;
    vbuf_appendbyte(vbuf, static_cast<unsigned char>(version_for(wsp->wellknown_contenttype)));
    // A public id set in the object takes precedence over the table's number. An SI without one
    // begins 02 05 6A 00.
    wap_encode_uintvar_integer(vbuf, static_cast<uint32_t>(wsp->publicid_token != 0 ? wsp->publicid_token : table->publicid));
    // 0x6A is 106, the MIBenum of UTF-8, which is the encoding libxml2 delivers its strings in.
    vbuf_appendbyte(vbuf, 0x6A);
    // The string table is empty, since the compiler writes all text inline.
    vbuf_appendbyte(vbuf, 0x00);
    Compiler c{table, 0, 0, vbuf};
    c.node(wsp->tree);
}

// Builds the complete push PDU and appends it to vbuf. It returns 0, also when there is no tree
// and nothing is written, and -1 when a PIN is missing, in which case vbuf is untouched.
int wsp_compile(wsp_t *wsp, vbuf_t *vbuf) {
    static const char *const kFn = "wsp_compile";
    if (wsp == nullptr || vbuf == nullptr || wsp->tree == nullptr) return 0;
    xlog(XLOG_DEBUG, "%s: root %s content type %d `%s' public id `%s'\n", kFn, wsp->tree->name.c_str(),
         wsp->wellknown_contenttype, text(&wsp->contenttype).c_str(), text(&wsp->publicid).c_str());
    vbuf_t body, head;
    vbuf_init0(&body);
    vbuf_init0(&head);
    // The body comes first although it is sent last, because the MAC that goes into the header is
    // computed over its final octets.
    wbxml_compile(wsp, &body);
    if (wsp->wellknown_contenttype == WSP_CT_APPL_WAP_WBXML) {
        // The MAC proves to the handset that the sender knows its PIN; a
        // PIN everyone knows would prove nothing.
        if (wsp->pin.len == 0) {
            xlog(XLOG_WARNING, "%s: a provisioning push needs a PIN; refused\n", kFn);
            vbuf_freeptr(&body);
            return -1;
        }
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int maclen = 0;
        // HMAC-SHA1 with the PIN as key gives 20 octets, which become 40 hexadecimal characters.
        // Any change to the body after this point would make the MAC wrong.
        HMAC(EVP_sha1(), wsp->pin.ptr, static_cast<int>(wsp->pin.len), reinterpret_cast<const unsigned char *>(body.ptr),
             body.len, mac, &maclen);
        static const char kHex[] = "0123456789ABCDEF";
        std::string hex;
        for (unsigned i = 0; i < maclen; i++) {
            hex.push_back(kHex[mac[i] >> 4]);
            hex.push_back(kHex[mac[i] & 15]);
        }
        xlog(XLOG_DEBUG, "%s: Got %d bytes mac %s\n", kFn, static_cast<int>(maclen), hex.c_str());
        const unsigned char sec[] = {0x91, 0x81, 0x92};
        // The fixed octets, the hexadecimal text and its closing 0 add 3 + 40 + 1 = 44 octets to
        // the content type parameters. This must happen before the test below, which chooses the
        // header form by whether parameters exist.
        vbuf_append2(&wsp->contenttype_params, sec, 3);
        vbuf_append2(&wsp->contenttype_params, hex.data(), static_cast<int>(hex.size()));
        vbuf_appendbyte(&wsp->contenttype_params, 0);
    }
    const int ct = wsp->wellknown_contenttype;
    const std::string cttext = text(&wsp->contenttype);
    // Without parameters, a number below 128 or a text can stand alone: an SI is just AE.
    // Parameters, larger numbers and the mark 1 need the general form, which puts a length in
    // front.
    if (ct != 1 && ct < 128 && wsp->contenttype_params.len == 0) {
        if (ct == 0)
            wap_encode_text_string(&head, cttext.c_str(), static_cast<int>(cttext.size()));
        else
            wap_encode_short_integer(&head, ct);
    } else {
        // The general form's length precedes its data, so the type and parameters are collected
        // here first. One type octet and 44 parameter octets make 45, which is written as 1F 2D
        // because it exceeds 30.
        vbuf_owner media;
        if (ct == 0 || ct == 1) {
            wap_encode_text_string(&media, cttext.c_str(), static_cast<int>(cttext.size()));
        } else if (ct < 128) {
            wap_encode_short_integer(&media, ct);
        } else {
            wap_encode_long_integer(&media, static_cast<uint64_t>(ct));
        }
        vbuf_appendbuf(&media, &wsp->contenttype_params);
        wap_encode_value_length(&head, media.len);
        vbuf_appendbuf(&head, &media);
    }
    if (wsp->headers.len > 0) {
        xlog(XLOG_DEBUG, "%s: Adding %d bytes of headers\n", kFn, static_cast<int>(wsp->headers.len));
        // These octets are already encoded and are copied as they are. They belong to head, so the
        // header length covers them too.
        vbuf_appendbuf(&head, &wsp->headers);
    }
    // Transaction id, PDU type and header length must come in this order, since wsp_parse and any
    // other receiver finds the body by adding the length to the position after it.
    vbuf_appendbyte(vbuf, wsp->transactionid);
    vbuf_appendbyte(vbuf, 0x06);
    // The header length is a uintvar: one octet below 128, as a push
    // header section normally is, more octets beyond.
    wap_encode_uintvar_integer(vbuf, head.len);
    vbuf_appendbuf(vbuf, &head);
    vbuf_appendbuf(vbuf, &body);
    vbuf_freeptr(&head);
    vbuf_freeptr(&body);
    return 0;
}

// Parses a WBXML document into info->wsp->tree. *ret is 0 only after the whole root element has
// been read and -1 on every other way out. Version, public id, charset, string table length and
// one tag need five octets, so shorter input is refused at once.
void wbxml_parse(wsp_parseinfo_t *info, const unsigned char *buf, int len, int *ret) {
    *ret = -1;
    if (info == nullptr || info->wsp == nullptr || buf == nullptr || len <= 4) return;
    Reader r{buf, buf + len};
    int version;
    uint32_t publicid, charset, stlen;
    if (!r.get(&version) || !r.uintvar(&publicid)) return;
    uint32_t index = 0;
    // A public id of 0 means that the identifier is a string, and the next uintvar is its offset
    // in the string table. The table is read later, so the offset can only be checked then.
    if (publicid == 0 && !r.uintvar(&index)) return;
    if (!r.uintvar(&charset) || !r.uintvar(&stlen)) return;
    info->charset = static_cast<int>(charset);
    // The length is the sender's claim and must fit in the remaining data before the table is
    // copied and skipped.
    if (stlen > static_cast<uint32_t>(r.end - r.p)) return;
    info->stringtable.assign(reinterpret_cast<const char *>(r.p), stlen);
    r.p += stlen;
    std::string id;
    if (publicid == 0) {
        if (index >= stlen) return;
        const char *s = info->stringtable.data() + index;
        // strnlen keeps the search inside the table when the last string has no terminating 0.
        id.assign(s, strnlen(s, stlen - index));
    } else if (publicid >= 2) {
        id = wap_publicid_find(static_cast<int>(publicid));
    }
    vbuf_append2(&info->wsp->publicid, id.data(), static_cast<int>(id.size()));
    info->table = wbxml_findtable(id.c_str());
    // For public id 1, an unlisted number or an unlisted string, the content type from the WSP
    // header decides. It must therefore be set before this function is called, as wsp_parse does.
    if (info->table == nullptr) info->table = wbxml_findtable(text(&info->wsp->contenttype).c_str());
    if (info->table == nullptr) return;
    info->tagspace = info->attribspace = 0;
    int tag;
    if (!r.get(&tag)) return;
    node_t *root = read_tag(info, r, tag, 0);
    if (root == nullptr) return;
    // The tree now belongs to the wsp_t and is freed by wsp_free. Until this line no tree has been
    // attached, so a failed parse leaves none behind.
    info->wsp->tree = root;
    *ret = 0;
}

// Takes a push PDU apart into transaction id, content type, parameters, headers and tree. It
// returns a new wsp_t for the caller to free, or null if any part is malformed or the PDU is not a
// push.
wsp_t *wsp_parse(const vbuf_t *vbuf) {
    static const char *const kFn = "wsp_parse";
    if (vbuf == nullptr || vbuf->len < 2) return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf->ptr);
    const unsigned char *end = p + vbuf->len;
    if (p[1] != 6) return nullptr;
    wsp_t *w = wsp_create();
    w->transactionid = p[0];
    w->pdutype = p[1];
    const unsigned char *q = p + 2;
    // Logs which check failed, by number, and frees the half-filled object. Once w exists, every
    // error has to leave through here.
    auto fail = [&](int at) {
        xlog(XLOG_DEBUG, "%s: fail at %d\n", kFn, at);
        wsp_free(w);
        return static_cast<wsp_t *>(nullptr);
    };
    const int64_t hlen = wap_decode_varint(&q, end);
    // The header must end inside the PDU. The comparison is made on lengths before hend is formed,
    // so no pointer past the data is ever built.
    if (hlen < 0 || hlen > end - q) return fail(1);
    const unsigned char *hend = q + hlen;
    // The content-type field.
    if (q >= hend) return fail(2);
    // The first octet tells the form: from 0x80 a Short-integer, so AE is 46; from 0x20 a text up
    // to its 0; below that a length followed by type and parameters.
    if (*q >= 0x80) {
        w->wellknown_contenttype = *q++ & 0x7F;
    } else if (*q >= 0x20) {
        const unsigned char *nul = static_cast<const unsigned char *>(memchr(q, 0, static_cast<size_t>(hend - q)));
        if (nul == nullptr) return fail(3);
        set_text(&w->contenttype, std::string(reinterpret_cast<const char *>(q), static_cast<size_t>(nul - q)));
        q = nul + 1;
    } else {
        uint32_t vlen;
        // 31 announces a uintvar, and smaller octets are the length itself. For 03 AE 81 EA the
        // length is 3, the type 46 and the parameters 81 EA.
        if (*q == 31) {
            q++;
            const int64_t v = wap_decode_varint(&q, hend);
            if (v < 0) return fail(4);
            vlen = static_cast<uint32_t>(v);
        } else {
            vlen = *q++;
        }
        // The content type must lie within the header section, so it is measured against hend and
        // not against the end of the PDU.
        if (vlen > static_cast<uint32_t>(hend - q)) return fail(5);
        const unsigned char *fend = q + vlen;
        if (q >= fend) return fail(6);
        if (*q >= 0x80) {
            w->wellknown_contenttype = *q++ & 0x7F;
        } else if (*q < 0x20 && *q > 0) {
            // Long-integer: a length octet (at most 8) and big-endian octets.
            const int n = *q++;
            // Eight octets are all that v can hold, and the second test keeps the number inside
            // the content type field.
            if (n > 8 || n > fend - q) return fail(7);
            uint64_t v = 0;
            for (int i = 0; i < n; i++) v = (v << 8) | *q++;
            // The field is an int, so larger numbers are cut to its maximum instead of turning
            // negative.
            w->wellknown_contenttype = v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v);
        } else {
            const unsigned char *nul = static_cast<const unsigned char *>(memchr(q, 0, static_cast<size_t>(fend - q)));
            if (nul == nullptr) return fail(8);
            set_text(&w->contenttype, std::string(reinterpret_cast<const char *>(q), static_cast<size_t>(nul - q)));
            q = nul + 1;
        }
        // Whatever is left of the field after the type is kept as encoded parameters, and q then
        // moves to the end of the field where the headers begin.
        vbuf_append2(&w->contenttype_params, q, static_cast<int>(fend - q));
        q = fend;
    }
    // The text is filled in from the number before the body is parsed, because wbxml_parse may
    // need it to find the symbol table.
    if (w->contenttype.len == 0) set_text(&w->contenttype, wsp_getcontenttype(w->wellknown_contenttype));
    vbuf_append2(&w->headers, q, static_cast<int>(hend - q));
    wsp_parseinfo_t info{};
    info.wsp = w;
    int ret = -1;
    // The body is everything after the header section. It is required: an empty one is too short
    // for wbxml_parse, and the whole PDU is then refused.
    wbxml_parse(&info, hend, static_cast<int>(end - hend), &ret);
    if (ret != 0) return fail(9);
    return w;
}

// Appends the tree to vbuf as XML text. The root element's name is used both for the DOCTYPE and
// for its DTD file, and the public identifier is the one stored in the object. Without a tree
// nothing is written.
void wsp_dump(const wsp_t *wsp, vbuf_t *vbuf) {
    if (wsp == nullptr || vbuf == nullptr || wsp->tree == nullptr) return;
    std::string out = "<?xml version=\"1.0\"?>\n<!DOCTYPE " + wsp->tree->name + " PUBLIC \"" + text(&wsp->publicid) +
                      "\"\n \"http://www.wapforum.org/DTD/" + wsp->tree->name + ".dtd\">\n";
    dump_node(wsp->tree, &out);
    vbuf_append2(vbuf, out.data(), static_cast<int>(out.size()));
}
