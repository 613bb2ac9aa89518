/*
 * Builds WAP push messages as octets: a WSP header with transaction id, PDU type and content type,
 * then a WBXML body for an SI or SL document. Small writers append WSP integers, lengths and texts
 * to the caller's vbuf_t, and the two push builders are made from them. The header has to be
 * appended before the body, as wap_composepush and wap_push_si do. A wapdata_t carries the values
 * from the caller to the builders and is released with wapdata_free.
 */
#include "web/wap.h"

#include <string.h>

#include "base/charset.h"
#include "base/log.h"
#include "engine/connectorsend.h"

namespace {

// WBXML global tokens.
constexpr int WBXML_END = 0x01;
constexpr int WBXML_STR_I = 0x03;
constexpr int WBXML_OPAQUE = 0xC3;

// SI tokens: tags with their content/attribute bits, then attribute starts.
constexpr int SI_TAG_SI_CONTENT = 0x45;
// A tag octet is the tag number plus 0x80 if attributes follow and 0x40 if content follows, so
// 0x06 with both becomes 0xC6. Each bit promises a list that a WBXML_END must close later.
constexpr int SI_TAG_INDICATION_ATTR_CONTENT = 0xC6;
constexpr int SI_ATTR_CREATED = 0x0A;
constexpr int SI_ATTR_HREF = 0x0B;
constexpr int SI_ATTR_EXPIRES = 0x10;
constexpr int SI_ATTR_ID = 0x11;
// SL tokens.
constexpr int SL_TAG_SL_ATTR = 0x85;
constexpr int SL_ATTR_HREF = 0x08;

constexpr int WSP_PDU_PUSH = 0x06;

// Well-known content types of the one-call push.
constexpr int WSP_CT_SIC = 46;
constexpr int WSP_CT_SLC = 48;
constexpr int WSP_CT_MMS = 62;

// The charset parameter of a push header: Charset (0x01) = UTF-8 (106).
constexpr unsigned char WSP_CHARSET_UTF8_PARAM[] = {0x81, 0xEA};

// Prefixes an href attribute token can stand for, longest first, with the
// offset of their token from the attribute's base token.
struct HrefPrefix {
    const char *text;
    int offset;
};
constexpr HrefPrefix HREF_PREFIXES[] = {
    {"https://www.", 4},
    {"https://", 3},
    {"http://www.", 2},
    {"http://", 1},
};

void append_inline(vbuf_t *vbuf, const char *s, int len) {
    vbuf_appendbyte(vbuf, WBXML_STR_I);
    vbuf_append2(vbuf, s, len);
    vbuf_appendbyte(vbuf, 0);
}

void append_text(vbuf_t *vbuf, const char *str, int len, int quote) {
    if (str == nullptr) len = 0;
    else if (len < 0) len = static_cast<int>(strlen(str));
    if (len > 0) {
        // A first octet of 0x80 or above would be read as a Short-integer, so the quote octet goes
        // in front. With quote 127, a text starting C3 A9 is written as 7F C3 A9 and so on up to
        // the final 0.
        if (static_cast<unsigned char>(str[0]) >= 0x80) vbuf_appendbyte(vbuf, quote);
        vbuf_append2(vbuf, str, len);
    }
    vbuf_appendbyte(vbuf, 0);
}

// Counts groups of seven bits, with at least one so that zero still takes an octet: 127 gives 1,
// 128 gives 2. The encoder and the header length calculation share it, which keeps them in
// agreement.
int uintvar_octets(uint32_t value) {
    int n = 1;
    while (value >>= 7) n++;
    return n;
}

}  // namespace

void wap_encode_short_integer(vbuf_t *vbuf, int value) { vbuf_appendbyte(vbuf, (value | 0x80) & 0xFF); }

void wap_encode_short_length(vbuf_t *vbuf, int value) { vbuf_appendbyte(vbuf, value & 0x7F); }

// The first loop counts the octets, the second fills them from the back: 0x1234 gives n = 2 and
// the octets 12 34.
int wap_encode_multibyte(uint64_t value, unsigned char *varbuf) {
    int n = 1;
    for (uint64_t v = value >> 8; v != 0; v >>= 8) n++;
    for (int i = n - 1; i >= 0; i--) {
        varbuf[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return n;
}

void wap_encode_long_integer(vbuf_t *vbuf, uint64_t value) {
    unsigned char octets[8];
    const int n = wap_encode_multibyte(value, octets);
    vbuf_appendbyte(vbuf, n);
    vbuf_append2(vbuf, octets, n);
}

// Seven bits go in each octet, most significant group first, and every octet but the last carries
// 0x80. 300 is 2 * 128 + 44 and becomes 82 2C.
void wap_encode_uintvar_integer(vbuf_t *vbuf, uint32_t value) {
    unsigned char octets[WAP_UINTVAR_MAXOCTETS];
    const int n = uintvar_octets(value);
    for (int i = n - 1; i >= 0; i--) {
        octets[i] = static_cast<unsigned char>((value & 0x7F) | (i == n - 1 ? 0 : 0x80));
        value >>= 7;
    }
    vbuf_append2(vbuf, octets, n);
}

// Lengths up to 30 are their own octet; 31 is the mark that a uintvar follows. So 30 is written as
// 1E, while 200 is written as 1F 81 48.
void wap_encode_value_length(vbuf_t *vbuf, uint32_t value) {
    if (value <= 30) {
        vbuf_appendbyte(vbuf, static_cast<int>(value));
        return;
    }
    vbuf_appendbyte(vbuf, 31);
    wap_encode_uintvar_integer(vbuf, value);
}

void wap_encode_text_string(vbuf_t *vbuf, const char *str, int len) { append_text(vbuf, str, len, 127); }

void wap_encode_quoted_string(vbuf_t *vbuf, const char *str, int len) { append_text(vbuf, str, len, 34); }

void wap_encode_parameter_value_empty(vbuf_t *vbuf) { vbuf_appendbyte(vbuf, 0); }

void wap_encode_parameter_value_text_value(vbuf_t *vbuf, const char *str, int len) {
    if (str == nullptr || len == 0 || (len < 0 && str[0] == 0)) {
        wap_encode_parameter_value_empty(vbuf);
        return;
    }
    wap_encode_quoted_string(vbuf, str, len);
}

// One octet holds values up to 127, with the high bit set: 127 becomes FF. From 128 on a count
// octet comes first, so 128 becomes 01 80.
void wap_encode_parameter_value_integer_value(vbuf_t *vbuf, uint64_t value) {
    if (value < 128) wap_encode_short_integer(vbuf, static_cast<int>(value));
    else wap_encode_long_integer(vbuf, value);
}

int64_t wap_decode_varint(const unsigned char **varbufp, const unsigned char *end) {
    if (varbufp == nullptr || *varbufp == nullptr) return -1;
    const unsigned char *p = *varbufp;
    uint64_t value = 0;
    for (int i = 0; i < WAP_UINTVAR_MAXOCTETS; i++) {
        if (p >= end) return -1;
        const unsigned char c = *p++;
        value = (value << 7) | (c & 0x7F);
        if ((c & 0x80) == 0) {
            // Five octets hold 35 bits, so the sum is kept in 64 bits and checked here. 8F FF FF
            // FF 7F is the largest value accepted; 90 80 80 80 00 is 2^32 and is refused.
            if (value > 0xFFFFFFFFull) return -1;
            *varbufp = p;
            return static_cast<int64_t>(value);
        }
    }
    return -1;
}

// Characters other than digits are skipped and each pair of digits becomes one octet.
// "2024-05-01T10:20:00Z" gives 20 24 05 01 10 20 00, loses the last zero octet and is written as
// C3 06 20 24 05 01 10 20.
void wap_addopaque2(vbuf_t *vbuf, const char *data, int len) {
    if (data == nullptr) return;
    if (len < 0) len = static_cast<int>(strlen(data));
    vbuf_t octets;
    vbuf_init0(&octets);
    int high = -1;
    for (int i = 0; i < len; i++) {
        const char c = data[i];
        if (c < '0' || c > '9') continue;
        if (high < 0) {
            high = c - '0';
        } else {
            vbuf_appendbyte(&octets, (high << 4) | (c - '0'));
            high = -1;
        }
    }
    int n = vbuf_length(&octets);
    while (n > 0 && octets.ptr[n - 1] == 0) n--;
    vbuf_appendbyte(vbuf, WBXML_OPAQUE);
    wap_encode_uintvar_integer(vbuf, static_cast<uint32_t>(n));
    vbuf_append2(vbuf, octets.ptr, n);
    vbuf_freeptr(&octets);
}

void wap_addopaque(vbuf_t *vbuf, const char *data) {
    if (data != nullptr) wap_addopaque2(vbuf, data, -1);
}

void wap_appendhref(vbuf_t *vbuf, const vbuf_t *url, int base) {
    if (url == nullptr || url->len == 0) return;
    const char *rest = url->ptr;
    int restlen = static_cast<int>(url->len);
    int token = base;
    // One attribute start only: a URL that repeats a prefix ("https://www.http://")
    // keeps the repetition in its text rather than writing a second href.
    for (const HrefPrefix &prefix : HREF_PREFIXES) {
        const int plen = static_cast<int>(strlen(prefix.text));
        if (restlen >= plen && memcmp(rest, prefix.text, plen) == 0) {
            token = base + prefix.offset;
            rest += plen;
            restlen -= plen;
            break;
        }
    }
    vbuf_appendbyte(vbuf, token);
    append_inline(vbuf, rest, restlen);
}

wapdata_t *wapdata_create(void) {
    auto *w = static_cast<wapdata_t *>(oqa_calloc(1, sizeof(wapdata_t)));
    if (w == nullptr) return nullptr;
    // Zeroed memory is not enough here: the body builder writes an action octet for every value
    // except -1, so 0 would put a stray octet in the attribute list.
    w->action = -1;
    w->charset = WAP_MIBENUM_LATIN1;
    vbuf_init0(&w->href);
    return w;
}

wapdata_t *wapdata_create2(int charset) {
    wapdata_t *w = wapdata_create();
    if (w != nullptr && charset == CHARCODE_UTF8) w->charset = WAP_MIBENUM_UTF8;
    return w;
}

// Releases the record and all it owns. The four texts go to oqa_free, so a caller must give the
// record its own heap copies, as wap_push_si does with xstrdup.
void wapdata_free(wapdata_t *obj) {
    if (obj == nullptr) return;
    oqa_free(obj->si_desc);
    oqa_free(obj->si_created);
    oqa_free(obj->si_expires);
    oqa_free(obj->si_id);
    vbuf_freeptr(&obj->href);
    oqa_free(obj);
}

void wsp_buildheader_push(vbuf_t *vbuf, int id, int contentType, const char *contentName,
                          int ctparamno, const unsigned char *ctparams, int headerno,
                          const unsigned char *headers) {
    if (xlog_enabled(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: id %d, contentType %d/%s, %d content params, %d headers\n",
             "wsp_buildheader_push", id, contentType,
             LogSafe(contentName != nullptr ? contentName : "").c_str(), ctparamno, headerno);
    // A null pointer must not be counted, and a negative count would wrap in the unsigned sums
    // below and spoil the header length.
    if (ctparams == nullptr) ctparamno = 0;
    if (headers == nullptr) headerno = 0;
    if (ctparamno < 0) ctparamno = 0;
    if (headerno < 0) headerno = 0;
    const uint32_t media = contentName != nullptr ? static_cast<uint32_t>(strlen(contentName)) + 1 : 1;
    // The length stands before the data it counts, so it is worked out first. Content type 46 with
    // two parameter octets has media 1, general 3 and length 4, and for id 1 the header is 01 06
    // 04 03 AE 81 EA.
    uint32_t length = media + static_cast<uint32_t>(ctparamno) + static_cast<uint32_t>(headerno);
    const uint32_t general = media + static_cast<uint32_t>(ctparamno);
    // The general form's length is a Value-length, so a long name or many
    // parameters take the 31-and-uintvar form instead of a wrong octet.
    if (ctparamno > 0) length += general <= 30 ? 1 : 1 + static_cast<uint32_t>(uintvar_octets(general));
    vbuf_appendbyte(vbuf, id & 0xFF);
    vbuf_appendbyte(vbuf, WSP_PDU_PUSH);
    wap_encode_uintvar_integer(vbuf, length);
    if (ctparamno > 0) wap_encode_value_length(vbuf, general);
    // media includes the terminating NUL, which the text form of a content type needs as its end
    // mark.
    if (contentName != nullptr) vbuf_append2(vbuf, contentName, static_cast<int>(media));
    else vbuf_appendbyte(vbuf, (contentType | 0x80) & 0xFF);
    vbuf_append2(vbuf, ctparams, ctparamno);
    vbuf_append2(vbuf, headers, headerno);
}

void wap_builddata_push(vbuf_t *vbuf, int wapversion, int publicid, const wapdata_t *wapdata) {
    if (wapdata == nullptr) return;
    if (xlog_enabled(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: at %d, wapversion %d publicid %d charset %d href %s\n",
             "wap_builddata_push", vbuf_length(vbuf), wapversion, publicid, wapdata->charset,
             LogSafe(wapdata->href.ptr != nullptr ? wapdata->href.ptr : "",
                     static_cast<int>(wapdata->href.len))
                 .c_str());
    // The document starts with version, public id, character set and an empty string table, so all
    // texts below are inline. The texts are copied as they are; charset must already describe
    // their encoding.
    vbuf_appendbyte(vbuf, wapversion & 0xFF);
    vbuf_appendbyte(vbuf, publicid & 0xFF);
    wap_encode_uintvar_integer(vbuf, static_cast<uint32_t>(wapdata->charset));
    vbuf_appendbyte(vbuf, 0);  // string table length
    if (publicid == WAP_PUSHTYPE_SI) {
        vbuf_appendbyte(vbuf, SI_TAG_SI_CONTENT);
        vbuf_appendbyte(vbuf, SI_TAG_INDICATION_ATTR_CONTENT);
        wap_appendhref(vbuf, &wapdata->href, SI_ATTR_HREF);
        if (wapdata->si_id != nullptr) {
            vbuf_appendbyte(vbuf, SI_ATTR_ID);
            append_inline(vbuf, wapdata->si_id, static_cast<int>(strlen(wapdata->si_id)));
        }
        // An action token stands for both name and value, so no string follows it. In an SI, 0x07
        // alone means action="signal-medium".
        if (wapdata->action != -1) vbuf_appendbyte(vbuf, wapdata->action & 0xFF);
        if (wapdata->si_created != nullptr) {
            vbuf_appendbyte(vbuf, SI_ATTR_CREATED);
            wap_addopaque(vbuf, wapdata->si_created);
        }
        if (wapdata->si_expires != nullptr) {
            vbuf_appendbyte(vbuf, SI_ATTR_EXPIRES);
            wap_addopaque(vbuf, wapdata->si_expires);
        }
        // Ends the attribute list of indication. The next WBXML_END closes its content, even if
        // there is no description, and the one after the branches closes si.
        vbuf_appendbyte(vbuf, WBXML_END);
        if (wapdata->si_desc != nullptr)
            append_inline(vbuf, wapdata->si_desc, static_cast<int>(strlen(wapdata->si_desc)));
        vbuf_appendbyte(vbuf, WBXML_END);
    } else if (publicid == WAP_PUSHTYPE_SL) {
        vbuf_appendbyte(vbuf, SL_TAG_SL_ATTR);
        if (wapdata->action != -1) vbuf_appendbyte(vbuf, wapdata->action & 0xFF);
        wap_appendhref(vbuf, &wapdata->href, SL_ATTR_HREF);
    }
    // For an SI this closes the content of si; for an SL, whose tag has attributes but no content,
    // it closes the attribute list.
    vbuf_appendbyte(vbuf, WBXML_END);
}

void wap_composepush(vbuf_t *vbuf, const wapdata_t *wapdata) {
    if (wapdata == nullptr) return;
    int contenttype = 0xFF;
    int version = 0x01;
    int publicid = wapdata->pushtype;
    switch (wapdata->pushtype) {
    case WAP_PUSHTYPE_SI:
        contenttype = WSP_CT_SIC;
        version = 0x02;
        break;
    case WAP_PUSHTYPE_SL:
        contenttype = WSP_CT_SLC;
        version = 0x02;
        break;
    case WAP_PUSHTYPE_MMS:
        contenttype = WSP_CT_MMS;
        version = 0x04;
        // The MMS push type is not a WBXML public id, so the body is built as an SI while the
        // header keeps the MMS content type.
        publicid = WAP_PUSHTYPE_SI;
        break;
    default:
        break;
    }
    wsp_buildheader_push(vbuf, wapdata->id, contenttype, nullptr, sizeof WSP_CHARSET_UTF8_PARAM,
                         WSP_CHARSET_UTF8_PARAM, 0, nullptr);
    wap_builddata_push(vbuf, version, publicid, wapdata);
}

int wap_push_si(const char *url, const char *description, int charcode, int64_t id, vbuf_t *out) {
    wapdata_t *wd = wapdata_create2(charcode);
    if (wd == nullptr) return -1;
    // Only the low octet is kept, since the transaction id in the header is one octet wide: id
    // 0x1234 goes out as 0x34.
    wd->id = static_cast<int>(id & 0xFF);
    wd->pushtype = WAP_PUSHTYPE_SI;
    vbuf_append(&wd->href, url != nullptr ? url : "");
    if (description != nullptr) wd->si_desc = xstrdup(description);
    wsp_buildheader_push(out, wd->id, WSP_CT_SIC, nullptr, 0, nullptr, 0, nullptr);
    wap_builddata_push(out, 0x02, WAP_PUSHTYPE_SI, wd);
    wapdata_free(wd);
    return 0;
}

void wap_install(void) { connectorsend_hooks()->wap_push_si = wap_push_si; }
