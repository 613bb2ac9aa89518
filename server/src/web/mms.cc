/*
 * Translates between the binary MMS message form, the mms_t record and the options of a queue
 * entry (QE). Decoding walks the header fields with a bounded Reader, looks each one up in kFields
 * and stores its value in the record, the queue entry or both; what follows the Content-Type field
 * is the body, which a separate call splits into parts. Encoding goes from the queue entry's
 * options straight to octets, and HEADER options carry whole fields, code octet included, from one
 * side to the other. A record only borrows its queue entry but owns its strings, lists and body.
 * The remaining code builds messages piece by piece, reads address suffixes and renders records
 * and options for logs and the console.
 */
#include "web/mms.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectordlr.h"
#include "web/wap.h"

// The position in this table is the number sent on the wire, so the order is fixed and an entry
// put in the middle would shift the ones after it. For example "text/plain" stands at index 3 and
// travels as the octet 0x83. The MEDIA_ constants below are indexes into it.
const char *const mms_wellknown_media[MMS_WELLKNOWN_MEDIA] = {
    "*/*", "text/*", "text/html", "text/plain", "text/x-hdml", "text/x-ttml", "text/x-vCalendar",
    "text/x-vCard", "text/vnd.wap.wml", "text/vnd.wap.wmlscript", "text/vnd.wap.channel", "multipart/*",
    "multipart/mixed", "multipart/form-data", "multipart/byteranges", "multipart/alternative",
    "application/*", "application/java-vm", "application/x-www-form-urlencoded", "application/x-hdmlc",
    "application/vnd.wap.wmlc", "application/vnd.wap.wmlscriptc", "application/vnd.wap.channelc",
    "application/vnd.wap.uaprof", "application/vnd.wap.wtls-ca-certificate",
    "application/vnd.wap.wtls-user-certificate", "application/x-x509-ca-cert",
    "application/x-x509-user-cert", "image/*", "image/gif", "image/jpeg", "image/tiff", "image/png",
    "image/vnd.wap.wbmp", "application/vnd.wap.multipart.*", "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data", "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative", "application/xml", "text/xml", "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert", "application/x-x968-ca-cert", "application/x-x968-user-cert",
    "text/vnd.wap.si", "application/vnd.wap.sic", "text/vnd.wap.sl", "application/vnd.wap.slc",
    "text/vnd.wap.co", "application/vnd.wap.coc", "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia", "text/vnd.wap.connectivity-xml", "application/vnd.wap.connectivity-wbxml",
};

namespace {

using u8 = unsigned char;

constexpr int MEDIA_TEXT_PLAIN = 3;
constexpr int MEDIA_MULTIPART_MIXED = 35;
constexpr int MEDIA_MULTIPART_RELATED = 51;

// Either of these octets at the start of a text is dropped by Reader::text; append_quoted_text
// writes the second one.
constexpr int QUOTE = 127;
constexpr int QUOTATION_MARK = 34;
constexpr int LONG_INTEGER_MAX = 8;  // octets a 64-bit value needs
constexpr int MIBENUM_LATIN1 = 4;

// The same two octets mean different things by field: 0x80 and 0x81 are absolute and relative in a
// time value, but address present and insert address in From. Hence two pairs of names with equal
// values.
constexpr int TOKEN_ABSOLUTE = 0x80;
constexpr int TOKEN_RELATIVE = 0x81;
constexpr int TOKEN_ADDRESS_PRESENT = 0x80;
constexpr int TOKEN_INSERT_ADDRESS = 0x81;
constexpr int YES = 0x80;

// Part header codes as they stand on the wire, high bit included, unlike the PARAM_ codes below,
// which are compared after masking and written with 0x80 added.
constexpr int PART_CONTENT_LOCATION = 0x8E;
constexpr int PART_CONTENT_ID = 0xC0;

constexpr int PARAM_CHARSET = 1;
constexpr int PARAM_NAME = 5;
constexpr int PARAM_TYPE = 9;
constexpr int PARAM_START = 10;

constexpr int MESSAGECLASS_AUTO = 131;

// Bit of a message type in an allowed-types mask.
constexpr unsigned type_bit(int type) { return type >= 128 && type <= 134 ? 1u << (type - 128) : 0; }
// One bit for each of the seven message types, so 128 is bit 0 and 134 is bit 6. A type outside
// that range has no bit, which means that even a field marked TALL is refused for it.
constexpr unsigned T128 = type_bit(128), T129 = type_bit(129), T130 = type_bit(130), T131 = type_bit(131),
                   T132 = type_bit(132), T133 = type_bit(133), T134 = type_bit(134);
constexpr unsigned TALL = 0xFFFFFFFFu;

// Selects the Reader call in mm1_decodeto that finds the end of a value. A wrong kind in kFields
// does not just spoil one field; decoding of the next field would start at the wrong octet.
enum class Kind { Octet, LongInt, Text, EncString, Time, From, ContentType, MessageType };

// One row of the table that drives decoding: how to read the value, which message types may carry
// it and whether its octets are kept. A refused field is still read by its kind, as that is how
// the decoder gets past it.
struct FieldInfo {
    const char *logname;  // PDU-log name
    const char *name;     // header name
    unsigned allowed;     // message types the field may occur in
    Kind kind;
    // A kept option holds the code octet and the value, so mms_encode can copy it out again and
    // mms_createfromqe can read it back. Message class and read reply are false here because their
    // setters add the option themselves; true would store them twice.
    bool raw;             // kept as a HEADER option
};

// Indexed by code; entry 0 is unused.
constexpr FieldInfo kFields[25] = {
    {nullptr, nullptr, 0, Kind::Octet, false},
    {"BCC", "Bcc", T128 | T132, Kind::EncString, false},
    {"CC", "Cc", T128 | T132, Kind::EncString, false},
    {"CONTENT_LOCATION", "X-Mms-Content-Location", T130, Kind::Text, true},
    {"CONTENT_TYPE", "Content-Type", TALL, Kind::ContentType, true},
    {"DATE", "Date", T128 | T132 | T134, Kind::LongInt, false},
    {"DELIVERY_REPORT", "X-Mms-Delivery-Report", T128 | T132, Kind::Octet, false},
    {"DELIVERY_TIME", "X-Mms-Delivery-Time", T128, Kind::Time, true},
    {"EXPIRY", "X-Mms-Expiry", T128 | T130, Kind::Time, false},
    {"FROM", "From", T128 | T130 | T132, Kind::From, false},
    {"MESSAGE_CLASS", "X-Mms-Message-Class", T128 | T130 | T132, Kind::Octet, false},
    {"MESSAGE_ID", "Message-ID", T129 | T132 | T134, Kind::Text, false},
    {"MESSAGE_TYPE", "X-Mms-Message-Type", 0, Kind::MessageType, false},
    {"MMS_VERSION", "X-Mms-MMS-Version", TALL, Kind::Octet, false},
    {"MESSAGE_SIZE", "X-Mms-Message-Size", T130, Kind::LongInt, true},
    {"PRIORITY", "X-Mms-Priority", T128 | T132, Kind::Octet, false},
    {"READ_REPLY", "X-Mms-Read-Reply", T128 | T132, Kind::Octet, false},
    {"REPORT_ALLOWED", "X-Mms-Report-Allowed", T131 | T133, Kind::Octet, true},
    {"RESPONSE_STATUS", "X-Mms-Response-Status", T129, Kind::Octet, false},
    {"RESPONSE_TEXT", "X-Mms-Response-Text", T129, Kind::Text, true},
    {"SENDER_VISIBILITY", "X-Mms-Sender-Visibility", T128, Kind::Octet, true},
    {"STATUS", "X-Mms-Status", T131 | T134, Kind::Octet, false},
    {"SUBJECT", "Subject", T128 | T130 | T132, Kind::EncString, false},
    {"TO", "To", T128 | T132 | T134, Kind::EncString, false},
    {"TRANSACTION_ID", "X-Mms-Transaction-ID", TALL, Kind::Text, true},
};

// Indexed by message type minus 128, the same order as the bits of type_bit.
const char *const kTypeNames[] = {"M-Send.req",        "M-Send.conf",       "M-Notification.ind",
                                  "M-NotifyResp.ind",  "M-Retrieve.conf",   "M-Acknowledge.ind",
                                  "M-Delivery.ind"};

// Copies by length because a view into a message need not end in NUL.
char *dup(std::string_view s) { return xstrndup(s.data(), s.size()); }

// Replaces an owned string, so a repeated field leaves its last value. The old string is freed
// before the copy is made; s must therefore not point into *field.
void set_string(char **field, std::string_view s) {
    oqa_free(*field);
    *field = dup(s);
}

// Element destructor of the address lists: they own the copies that mms_add_name puts in.
void free_name(void *p) { oqa_free(p); }

// ---- bounded readers ------------------------------------------------------------
//
// Each reader works on [p, end) and either moves p past the value or
// returns false with p unchanged.

struct Reader {
    const u8 *p;
    // One past the last readable octet. p may reach it but must not pass it, or left() would turn
    // a negative difference into a huge size.
    const u8 *end;

    size_t left() const { return static_cast<size_t>(end - p); }

    bool octet(int *v) {
        if (p >= end) return false;
        *v = *p++;
        return true;
    }

    // Reads a count octet followed by that many octets, highest first: 02 01 F4 gives 0x01F4, or
    // 500. A count of 0 is accepted and gives 0.
    bool long_integer(uint64_t *v) {
        if (p >= end) return false;
        const int n = *p;
        // The extra 1 stands for the count octet itself. Counts above 8 would shift bits out of
        // the 64-bit value and are refused.
        if (n > LONG_INTEGER_MAX || left() < static_cast<size_t>(n) + 1) return false;
        uint64_t value = 0;
        for (int i = 1; i <= n; i++) value = (value << 8) | p[i];
        p += n + 1;
        *v = value;
        return true;
    }

    // Short-integer or Long-integer.
    bool integer(uint64_t *v) {
        if (p >= end) return false;
        // A set high bit marks the one-octet form with the value in the lower seven bits, so 0x84
        // is 4. Without it the octet is the count of a Long-integer.
        if (*p >= 0x80) {
            *v = *p++ & 0x7F;
            return true;
        }
        return long_integer(v);
    }

    bool uintvar(uint64_t *v) {
        // Takes p by address and moves it itself, so nothing is added to p here; a negative result
        // means there was no readable number.
        const int64_t value = wap_decode_varint(&p, end);
        if (value < 0) return false;
        *v = static_cast<uint64_t>(value);
        return true;
    }

    // A Value-length; on success sub is the value's extent and p its end.
    bool value_length(Reader *sub) {
        // Kept so that a length that turns out not to fit can put p back, as the callers expect
        // from a failed read.
        const u8 *start = p;
        // 0 to 30 is the length itself and 31 announces a uintvar length: 1F 81 00 means 128
        // octets. Values from 32 up start a text or a token and are no length.
        if (p >= end || *p > 31) return false;
        uint64_t len = *p++;
        if (len == 31 && !uintvar(&len)) {
            p = start;
            return false;
        }
        // The check that keeps the sub-reader within this one; everything read through sub relies
        // on it.
        if (len > left()) {
            p = start;
            return false;
        }
        *sub = Reader{p, p + len};
        p += len;
        return true;
    }

    // A Text-string: a Quote, or a quotation mark together with the ones
    // that close the text, is not part of it.  With stop_at_end a text
    // without NUL ends at the end of the enclosing value.
    bool text(std::string_view *out, bool stop_at_end = false) {
        // The search for the NUL is limited to the octets left, so an unterminated text cannot
        // lead out of the message. Without stop_at_end such a text is an error.
        const u8 *nul = static_cast<const u8 *>(memchr(p, 0, left()));
        if (nul == nullptr && !stop_at_end) return false;
        const u8 *stop = nul != nullptr ? nul : end;
        std::string_view s(reinterpret_cast<const char *>(p), static_cast<size_t>(stop - p));
        // A text whose first character would otherwise look like a token is sent with this octet
        // in front; it belongs to the encoding and is stripped.
        if (!s.empty() && static_cast<u8>(s[0]) == QUOTE) {
            s.remove_prefix(1);
        } else if (!s.empty() && s[0] == QUOTATION_MARK) {
            s.remove_prefix(1);
            while (!s.empty() && s.back() == QUOTATION_MARK) s.remove_suffix(1);
        }
        // Moves past the NUL too, so p stands on the next field. The view still points into the
        // message buffer and must be copied before that buffer goes away.
        p = nul != nullptr ? nul + 1 : end;
        *out = s;
        return true;
    }

    // Encoded-string-value; the character set is read and not kept.
    bool encoded_string(std::string_view *out) {
        if (p >= end) return false;
        // An octet from 32 up means plain text without a character set; a lower one is the length
        // of a value that holds a character set and then the text.
        if (*p >= 32) return text(out);
        Reader v{};
        const u8 *start = p;
        // From here the text must lie inside v. For example 05 84 61 62 63 00 is a five-octet
        // value with character set 4 and the text "abc".
        if (!value_length(&v)) return false;
        *out = std::string_view();
        if (v.p < v.end && *v.p == QUOTE) v.p++;
        uint64_t charset = 0;
        // A value that is empty or holds just a character set is accepted and leaves out as an
        // empty view with a null pointer. When text follows the character set, it may end at the
        // end of the value without a NUL.
        if (v.p < v.end && (!v.integer(&charset) || (v.p < v.end && !v.text(out, true)))) {
            // value_length has already moved p past the value, so a failure further in has to undo
            // that here.
            p = start;
            return false;
        }
        return true;
    }
};

// The media number of a well-known content type, or -1.
int media_index(const char *type, bool ignore_case) {
    // A linear search that returns the first match. mms_append_part ignores case, while
    // mms_append_contenttype wants the exact spelling and writes a differently spelled type out as
    // text.
    if (type == nullptr) return -1;
    for (int i = 0; i < MMS_WELLKNOWN_MEDIA; i++)
        if ((ignore_case ? strcasecmp(type, mms_wellknown_media[i]) : strcmp(type, mms_wellknown_media[i])) == 0)
            return i;
    return -1;
}

// Maps a MIBenum to the number kept in mimepart_t::charset. 3 and 4 share one result, and -1 tells
// the caller to leave the part's character set as it was.
int charset_of_mibenum(uint64_t mibenum) {
    switch (mibenum) {
    case 3:
    case 4: return 3;
    case 106: return 32;
    case 1000: return 4;
    default: return -1;
    }
}

void set_media(mimepart_t *part, uint64_t number) {
    // A number beyond the table leaves the content type as it was instead of reading past the
    // array.
    if (number < MMS_WELLKNOWN_MEDIA) set_string(&part->content_type, mms_wellknown_media[number]);
}

// A content type in any of its forms into part.  false when it runs past
// the reader's end.
bool parse_contenttype(Reader *r, mimepart_t *part) {
    if (r->p >= r->end) return false;
    // The first octet decides the form: from 0x80 a well-known number alone, from 32 a text, and
    // below that a length with the type and its parameters inside.
    const int first = *r->p;
    if (first >= 0x80) {
        // A number past the table has no name; the octet is passed over.
        set_media(part, static_cast<uint64_t>(first & 0x7F));
        r->p++;
        return true;
    }
    if (first >= 32) {
        std::string_view s;
        if (!r->text(&s)) return false;
        set_string(&part->content_type, s);
        return true;
    }
    Reader v{};
    // r is past the whole value from here on, so whatever is left unread inside v does not disturb
    // the field or header that follows. A false return further down still makes the callers reject
    // the message.
    if (!r->value_length(&v)) return false;
    // A zero length is accepted and leaves the part without a new type.
    if (v.p >= v.end) return true;
    if (*v.p >= 32 && *v.p < 0x80) {
        std::string_view s;
        if (!v.text(&s, true)) return false;
        set_string(&part->content_type, s);
        return true;  // parameters of a textual type are skipped with the value
    }
    uint64_t media = 0;
    if (!v.integer(&media)) return false;
    set_media(part, media);
    while (v.p < v.end) {
        // The high bit is masked off, so a parameter sent as 0x81 is compared as 1, the character
        // set.
        const int code = *v.p++ & 0x7F;
        std::string_view s;
        switch (code) {
        case PARAM_CHARSET: {
            uint64_t mib = 0;
            if (v.p >= v.end) return false;
            // An octet up to 4 is the count of a Long-integer, otherwise the value is a single
            // octet with the high bit set. So 02 03 E8 gives 1000, and EA gives 106.
            if (*v.p <= 4) {
                if (!v.long_integer(&mib)) return false;
            } else {
                mib = *v.p++ & 0x7F;
            }
            const int cs = charset_of_mibenum(mib);
            if (cs >= 0) part->charset = cs;
            else if (xlog_enabled(XLOG_DEBUG))
                xlog(XLOG_DEBUG, "%s: Got unknown MIBenum character encoding %ld\n", "mms_parse_contenttype",
                     static_cast<long>(mib));
            break;
        }
        case PARAM_NAME:
            // Inside the value a last text may lack its NUL; the end of the value then ends it.
            // The same holds for the type and start texts.
            if (!v.text(&s, true)) return false;
            set_string(&part->name, s);
            break;
        case PARAM_TYPE:
            if (!v.text(&s, true)) return false;
            set_string(&part->related_type, s);
            break;
        case PARAM_START:
            if (!v.text(&s, true)) return false;
            set_string(&part->related_start, s);
            break;
        default: break;
        }
    }
    return true;
}

// Stores the octets from the field code up to but not including to, unchanged. Without a queue
// entry nothing is kept.
void add_header(QE *qe, const u8 *from, const u8 *to) {
    if (qe != nullptr) qe_option_add2(qe, ZRP_KEY_HEADER, reinterpret_cast<const char *>(from), static_cast<int>(to - from));
}

// The inverse of status_octet; a status added to one must be added to the other, or it will not
// survive decoding and encoding. -1 means no counterpart.
int map_status(int octet) {
    switch (octet) {
    case 0x80: return ZRP_STATUS_EXPIRED;
    case 0x81: return ZRP_STATUS_DELIVERED;
    case 0x82: return ZRP_STATUS_REJECTED;
    case 0x83: return ZRP_STATUS_QUEUED;
    case 0x84: return ZRP_STATUS_FAILED;
    default: return -1;
    }
}

// mms_encode_tag relies on -1 here to leave out the whole field for a status that has no octet.
int status_octet(int status) {
    switch (status) {
    case ZRP_STATUS_EXPIRED: return 0x80;
    case ZRP_STATUS_DELIVERED: return 0x81;
    case ZRP_STATUS_REJECTED: return 0x82;
    case ZRP_STATUS_QUEUED: return 0x83;
    case ZRP_STATUS_FAILED: return 0x84;
    default: return -1;
    }
}

// A 64-bit value above INT64_MAX would turn into a negative time; it becomes 0 instead.
time_t as_time(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<time_t>(v); }

// The code replaces what is in status, but the text is appended, so statustext keeps what the
// caller had in it. Either target may be null, and a null text adds nothing.
void fail(int *status, vbuf_t *statustext, int code, const char *text) {
    if (status != nullptr) *status = code;
    if (statustext != nullptr && text != nullptr) vbuf_append(statustext, text);
}

// ---- writers ----------------------------------------------------------------

void append_quoted_text(vbuf_t *v, const char *s, int len) {
    // A first octet from 0x80 up would be taken for a token by a receiver, so a mark goes in
    // front, which Reader::text strips again. A null or empty text comes out as the NUL alone.
    if (s != nullptr && len > 0 && static_cast<u8>(s[0]) >= 0x80) vbuf_appendbyte(v, QUOTATION_MARK);
    if (s != nullptr && len > 0) vbuf_append2(v, s, len);
    vbuf_appendbyte(v, 0);
}

// Encoded-string-value with MIBenum 4.
void append_encoded_string(vbuf_t *v, const char *s, int len) {
    if (s == nullptr) {
        vbuf_appendbyte(v, 0x01);
        vbuf_appendbyte(v, 0x81);
        return;
    }
    // The length has to precede the value but is known only once the value is complete, so the
    // value is built in a buffer of its own. "abc" gives 84 61 62 63 00, which is five octets, and
    // 5 is written first.
    vbuf_t value;
    vbuf_init0(&value);
    wap_encode_short_integer(&value, MIBENUM_LATIN1);
    append_quoted_text(&value, s, len);
    wap_encode_value_length(v, value.len);
    vbuf_appendbuf(v, &value);
    vbuf_freeptr(&value);
}

void append_relative_time(vbuf_t *v, long secs) {
    if (secs < 0) secs = 0;  // a moment already past means at once
    vbuf_t value;
    vbuf_init0(&value);
    // The token is part of the counted value, so it goes into the buffer before the length is
    // taken.
    vbuf_appendbyte(&value, TOKEN_RELATIVE);
    wap_encode_long_integer(&value, static_cast<uint64_t>(secs));
    wap_encode_value_length(v, value.len);
    vbuf_appendbuf(v, &value);
    vbuf_freeptr(&value);
}

// For text fields the value argument of mms_encode_tag is a length: negative means up to the NUL,
// and 0 means an empty text, not an unknown length.
int textlen(const char *ptr, long value) {
    if (ptr == nullptr) return 0;
    return value < 0 ? static_cast<int>(strlen(ptr)) : static_cast<int>(value);
}

// An explicit type decides by itself; only for an unset or other type does an "@" tell mail
// addresses, which get no suffix, from numbers, which get "/TYPE=PLMN".
const char *suffix_of(int type, std::string_view addr) {
    switch (type) {
    case ZRP_ADDRTYPE_PN: return "/TYPE=PLMN";
    case ZRP_ADDRTYPE_IPV4: return "/TYPE=IPV4";
    case ZRP_ADDRTYPE_IPV6: return "/TYPE=IPV6";
    case ZRP_ADDRTYPE_EMAIL: return "";
    default: return addr.find('@') != std::string_view::npos ? "" : "/TYPE=PLMN";
    }
}

// A null address writes no field at all, and a negative len means a NUL-terminated addr.
void append_address(vbuf_t *v, int tag, const char *addr, int len, int type) {
    if (addr == nullptr) return;
    if (len < 0) len = static_cast<int>(strlen(addr));
    // A copy is needed both to add the suffix and because addr need not be terminated at len.
    std::string text(addr, static_cast<size_t>(len));
    text += suffix_of(type, text);
    mms_encode_tag(v, tag, text.c_str(), static_cast<long>(text.size()));
}

// An address text with its suffix written again by the type it names.
void append_typed_address(vbuf_t *v, int tag, const char *addr, int len) {
    std::string s(addr, static_cast<size_t>(len));
    int type = ZRP_ADDRTYPE_NONE, alen = 0;
    // Cutting the old suffix first keeps it from being written twice: "12345/TYPE=PLMN" gives
    // length 5 and the number type, and append_address puts the suffix back. The copy above
    // supplies the NUL that mms_getaddrtype needs.
    mms_getaddrtype(s.c_str(), &type, &alen);
    append_address(v, tag, s.data(), alen, type);
}

}  // namespace

// ---- record -------------------------------------------------------------------

mms_t *mms_create(void) {
    // Zeroed memory, so strings start as null, and a message class of 0 means that none was set,
    // as real classes start at 128.
    auto *m = static_cast<mms_t *>(oqa_calloc(1, sizeof(mms_t)));
    if (m == nullptr) return nullptr;
    // -1 stands for "not given" in these fields, because 0 is a real answer such as No. mms_dump
    // leaves out delivery report, read reply, sender visibility and the two status fields while
    // they are negative.
    m->dlr = -1;
    m->mmsversion = 0x90;
    m->priority = 129;
    m->readreply = -1;
    m->respstatus = -1;
    m->sendervisibility = -1;
    m->status = -1;
    m->date = -1;
    m->messagesize = -1;
    m->to = pbuf_create(4, 0, free_name);
    m->cc = pbuf_create(4, 0, free_name);
    m->bcc = pbuf_create(4, 0, free_name);
    m->body = mimepart_create(nullptr, nullptr, nullptr);
    // One failed allocation gives up the whole record, so callers get either null or a record with
    // its three lists and a body part.
    if (m->to == nullptr || m->cc == nullptr || m->bcc == nullptr || m->body == nullptr) {
        mms_destroy(m);
        return nullptr;
    }
    return m;
}

// Frees what the record owns. The queue entry in qe is borrowed and stays alive, and a queue entry
// that still points to this record must have that pointer cleared by the caller.
void mms_destroy(mms_t *message) {
    if (message == nullptr) return;
    mimemail_freepart(message->body);
    for (char *s : {message->contentlocation, message->from, message->messageid, message->resptext,
                    message->transactionid, message->expirydate, message->pushid, message->replacepushid})
        oqa_free(s);
    pbuf_free(message->to);
    pbuf_free(message->cc);
    pbuf_free(message->bcc);
    oqa_free(message);
}

void mms_add_name(pbuf_t *list, const char *ptr, int length) {
    if (list == nullptr || ptr == nullptr || length < 0) return;
    char *copy = xstrndup(ptr, static_cast<size_t>(length));
    // The list takes over the copy only when the append succeeds; otherwise it is freed here.
    if (copy != nullptr && pbuf_append(list, copy) != 0) oqa_free(copy);
}

// b is the octet from the message, 128 to 130. The record keeps any value, but the queue entry's
// priority changes only for those three, so an unknown octet leaves an earlier priority in force.
void mms_setpriority(mms_t *mms, int b) {
    if (mms == nullptr) return;
    mms->priority = b;
    const char *name = b == 128 ? "Low" : b == 129 ? "Normal" : b == 130 ? "High" : "Unknown";
    if (xlog_enabled(XLOG_DEBUG)) xlog(XLOG_DEBUG, "X-MMS-Priority: %s\n", name);
    if (mms->qe == nullptr) return;
    const int prio = b == 128 ? ZRP_PRIORITY_LOW : b == 129 ? ZRP_PRIORITY_NORMAL : b == 130 ? ZRP_PRIORITY_HIGH : -1;
    if (prio >= 0) qe_option_replaceint(mms->qe, ZRP_KEY_PRIORITY, prio);
}

// The record gets 1 or 0, while the queue entry gets the field as it looks on the wire, since
// mms_encode later takes the answer from its second octet. The option is added and not replaced,
// so a second call leaves two.
void mms_setreadreply(mms_t *mms, int b) {
    if (mms == nullptr) return;
    mms->readreply = b == YES ? 1 : 0;
    const char field[2] = {static_cast<char>(0x80 | MMS_FN_READ_REPLY), static_cast<char>(b)};
    if (mms->qe != nullptr) qe_option_add2(mms->qe, ZRP_KEY_HEADER, field, 2);
}

// Keeps the octet unchanged in the record and adds the two-octet field as a HEADER option, which
// mms_encode copies out as it is.
void mms_setmessageclass(mms_t *mms, int b) {
    if (mms == nullptr) return;
    mms->messageclass = b;
    const char field[2] = {static_cast<char>(0x80 | MMS_FN_MESSAGE_CLASS), static_cast<char>(b)};
    if (mms->qe != nullptr) qe_option_add2(mms->qe, ZRP_KEY_HEADER, field, 2);
}

const char *mms_getfield(int code) {
    // Accepts the code with or without its high bit, so 0x88 and 8 both give "EXPIRY". The range
    // test keeps index 0 and anything past the table out.
    code &= 0x7F;
    return code >= 1 && code <= 24 ? kFields[code].logname : "UNKNOWN";
}

// Null for a type outside 128 to 134; callers must test for it before printing.
const char *mms_getmessagetypename(int type) { return type >= 128 && type <= 134 ? kTypeNames[type - 128] : nullptr; }

// ---- decoding -------------------------------------------------------------------

int mms_decode_time(const unsigned char *buf, const unsigned char *end, time_t *lvalue) {
    // Returns the number of octets taken, length included, or -1. Success is at least 1, which is
    // why mm1_decodeto tests for more than 0.
    if (buf == nullptr || end == nullptr || buf >= end) return -1;
    Reader r{buf, end};
    Reader v{};
    if (!r.value_length(&v)) return -1;
    int token = 0;
    // An empty value, or one with an unknown token, counts as read but leaves *lvalue alone.
    // Callers therefore preset it to -1 to see whether a time came out.
    if (!v.octet(&token)) return static_cast<int>(r.p - buf);
    uint64_t n = 0;
    if (token == TOKEN_ABSOLUTE) {
        if (!v.long_integer(&n)) return -1;
        if (lvalue != nullptr) *lvalue = as_time(n);
    } else if (token == TOKEN_RELATIVE) {
        // A relative time is turned into an absolute one with the current clock: 04 81 02 0E 10 is
        // now plus 0x0E10, or 3600 seconds.
        if (!v.integer(&n)) return -1;
        if (lvalue != nullptr) *lvalue = xgetsecs2("mms_decode_time") + as_time(n);
    }
    return static_cast<int>(r.p - buf);
}

mms_t *mms_decode(QE *qe, const char *buf, int len, int *status, vbuf_t *statustext) {
    if (status != nullptr) *status = MMS_RESPSTATUS_UNSPECIFIED;
    mms_t *mms = mms_create();
    if (mms == nullptr) return nullptr;
    // Set before decoding because the setters called on the way write their options through
    // mms->qe.
    mms->qe = qe;
    if (qe != nullptr) qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
    // On failure the record goes away, but options already written to the queue entry stay there.
    if (mm1_decodeto(mms, qe, buf, len, status, statustext) != 0) {
        mms_destroy(mms);
        return nullptr;
    }
    return mms;
}

// Decodes one whole message into an existing record. Returns 0 or -1; after -1 the record and the
// queue entry hold the fields read up to the error.
int mm1_decodeto(mms_t *mms, QE *qe, const char *buf, int len, int *status, vbuf_t *statustext) {
    static const char *const F = "mm1_decodeto";
    if (status != nullptr) *status = MMS_RESPSTATUS_UNSPECIFIED;
    if (mms == nullptr) return -1;
    if (buf == nullptr || len <= 1) {
        fail(status, statustext, MMS_RESPSTATUS_FORMAT_CORRUPT, "Message too short");
        return -1;
    }
    const u8 *const start = reinterpret_cast<const u8 *>(buf);
    const u8 *const end = start + len;
    if (xlog_enabled(XLOG_DEBUG)) {
        vbuf_t hex;
        vbuf_init0(&hex);
        vbuf_appendhex2(&hex, buf, len);
        xlog(XLOG_DEBUG, "%s: PDU %s\n", F, hex.ptr);
        vbuf_freeptr(&hex);
    }
    // The type has to come first because it decides which of the following fields are allowed.
    if ((start[0] & 0x7F) != MMS_FN_MESSAGE_TYPE) {
        fail(status, statustext, MMS_RESPSTATUS_FORMAT_CORRUPT, "Missing initial Message-Type header");
        return -1;
    }
    const int type = start[1];
    mms->messagetype = type;
    if (qe != nullptr) qe_option_replaceint(qe, ZRP_KEY_MSGSUBTYPE, type);
    // Read once, so that the validity period and the default sender time below are measured from
    // the same moment.
    const time_t now = xgetsecs2(F);

    Reader r{start + 2, end};
    // Delivery report and read reply are only noted in the loop, since the message class that can
    // override them may come before or after them.
    int deliveryreport = -1, readreply = -1;
    bool have_transaction = false, have_from = false, ended = false;
    while (r.p < end && !ended) {
        const u8 *field = r.p;
        const int code = *r.p & 0x7F;
        // Keeps the index inside kFields; codes 1 to 24 have a row there.
        if (code == 0 || code > 24) {
            r.p++;
            continue;
        }
        const FieldInfo &fi = kFields[code];
        // The loop starts behind the first Message-Type, so meeting the code here means a second
        // one, and the message is rejected.
        if (fi.kind == Kind::MessageType) {
            xlog(XLOG_WARNING, "%s: Found MMS_FN_MESSAGE_TYPE at index %d\n", F, static_cast<int>(field - start));
            fail(status, statustext, MMS_RESPSTATUS_FORMAT_CORRUPT,
                 "Header Message-Type: must be the first field in the message");
            return -1;
        }
        r.p++;
        // Only recorded at this point. The value is read first in any case, because the position
        // of the next field depends on it.
        const bool allowed = (fi.allowed & type_bit(type)) != 0;
        int octet = 0;
        uint64_t number = 0;
        std::string_view text;
        bool ok = true;
        bool insert_address = false;
        time_t when = -1;
        int from_token = 0;
        // Takes the content type when the message type may not carry one, so that the record's
        // body part stays untouched.
        mimepart_t scratch{};
        switch (fi.kind) {
        case Kind::Octet: ok = r.octet(&octet); break;
        case Kind::LongInt: ok = r.long_integer(&number); break;
        case Kind::Text: ok = r.text(&text); break;
        case Kind::EncString: ok = r.encoded_string(&text); break;
        case Kind::Time: {
            const int n = mms_decode_time(r.p, end, &when);
            ok = n > 0;
            if (ok) r.p += n;
            break;
        }
        case Kind::From: {
            Reader v{};
            // value_length moves r past the whole From value, so an unknown token does not upset
            // the position. It is judged later, and only if the field is allowed.
            ok = r.value_length(&v) && v.octet(&from_token);
            if (ok && from_token == TOKEN_ADDRESS_PRESENT) ok = v.encoded_string(&text);
            insert_address = from_token == TOKEN_INSERT_ADDRESS;
            break;
        }
        case Kind::ContentType:
            ok = parse_contenttype(&r, allowed ? mms->body : &scratch);
            // The body starts right after Content-Type, so the header loop must stop here, even
            // when the field is refused.
            ended = true;
            break;
        case Kind::MessageType: break;
        }
        // The scratch part only ever holds what a refused field named.
        oqa_free(scratch.content_type);
        oqa_free(scratch.name);
        oqa_free(scratch.related_type);
        oqa_free(scratch.related_start);
        // Fatal even for a field that would be refused: without the end of this value the start of
        // the next field is unknown.
        if (!ok) {
            xlog(XLOG_WARNING, "%s: Header %s: at %d runs past the end of the message (len %d)\n", F, fi.name,
                 static_cast<int>(field - start), len);
            std::string t = std::string("Header ") + fi.name + ": value runs past the end of the message";
            fail(status, statustext, MMS_RESPSTATUS_FORMAT_CORRUPT, t.c_str());
            return -1;
        }
        if (r.p == field) {
            fail(status, statustext, MMS_RESPSTATUS_UNSPECIFIED, nullptr);
            return -1;
        }
        // A field that does not belong to this message type is logged and dropped, and decoding
        // goes on.
        if (!allowed) {
            xlog(XLOG_WARNING, "%s: Found illegal %s: header at %d for message type %d\n", F, fi.name,
                 static_cast<int>(field - start), type);
            continue;
        }
        if (fi.raw) add_header(qe, field, r.p);
        switch (code) {
        // The address lists collect each occurrence, while most single fields below keep the last
        // one. A value without text has a null pointer, which mms_add_name ignores, so no empty
        // name is added.
        case MMS_FN_BCC: mms_add_name(mms->bcc, text.data(), static_cast<int>(text.size())); break;
        case MMS_FN_CC: mms_add_name(mms->cc, text.data(), static_cast<int>(text.size())); break;
        case MMS_FN_TO: mms_add_name(mms->to, text.data(), static_cast<int>(text.size())); break;
        case MMS_FN_CONTENT_LOCATION: set_string(&mms->contentlocation, text); break;
        case MMS_FN_DATE: mms->date = as_time(number); break;
        case MMS_FN_DELIVERY_REPORT: deliveryreport = octet; break;
        case MMS_FN_DELIVERY_TIME:
            if (when >= 0 && qe != nullptr) qe_option_replacetime(qe, ZRP_KEY_DELTIME, when);
            break;
        case MMS_FN_EXPIRY:
            if (when >= 0 && qe != nullptr) {
                // The queue entry wants a remaining time and not a moment. An expiry already past
                // gives a negative number, and the limits keep a distant one within 32 bits.
                const time_t vp = when - now;
                qe_option_replaceint(qe, ZRP_KEY_VP,
                                     vp > INT32_MAX ? INT32_MAX : vp < INT32_MIN ? INT32_MIN : static_cast<int>(vp));
            }
            break;
        case MMS_FN_FROM:
            // Only the two known tokens are accepted; another one rejects the message.
            if (from_token != TOKEN_ADDRESS_PRESENT && !insert_address) {
                xlog(XLOG_WARNING, "%s: Unrecognized byte in the From header: 0x%02x\n", F, from_token);
                fail(status, statustext, MMS_RESPSTATUS_UNSPECIFIED, nullptr);
                return -1;
            }
            // The first From counts, unlike the other fields. A first one with the insert-address
            // token counts too: it leaves from as null, and a later address is ignored.
            if (have_from) {
                xlog(XLOG_WARNING, "%s: Duplicate From: header for message type %d\n", F, type);
                break;
            }
            have_from = true;
            if (!insert_address) set_string(&mms->from, text);
            break;
        case MMS_FN_MESSAGE_CLASS: mms_setmessageclass(mms, octet); break;
        case MMS_FN_MESSAGE_ID: set_string(&mms->messageid, text); break;
        case MMS_FN_MMS_VERSION: mms->mmsversion = octet; break;
        case MMS_FN_MESSAGE_SIZE: mms->messagesize = number > LONG_MAX ? LONG_MAX : static_cast<long>(number); break;
        case MMS_FN_PRIORITY: mms_setpriority(mms, octet); break;
        case MMS_FN_READ_REPLY: readreply = octet; break;
        case MMS_FN_REPORT_ALLOWED: mms->reportallowed = octet == YES ? 1 : 0; break;
        case MMS_FN_RESPONSE_STATUS: mms->respstatus = octet; break;
        case MMS_FN_RESPONSE_TEXT: set_string(&mms->resptext, text); break;
        case MMS_FN_SENDER_VISIBILITY: mms->sendervisibility = octet; break;
        case MMS_FN_STATUS: {
            mms->status = octet;
            const int zs = map_status(octet);
            if (qe != nullptr) {
                // An octet without a counterpart removes the status option, so that an older
                // status is not taken for this message's.
                if (zs > 0) qe_option_replaceint(qe, ZRP_KEY_STATUS, zs);
                else qe_option_delete(qe, ZRP_KEY_STATUS);
            }
            if (xlog_enabled(XLOG_DEBUG))
                xlog(XLOG_DEBUG, "%s: MMS Status 0x%02x mapped to ZRP status %d\n", F, octet,
                     zs > 0 ? zs : static_cast<int>(ZRP_STATUS_UNKNOWN));
            break;
        }
        case MMS_FN_SUBJECT:
            // The subject goes to the queue entry only; the record has no copy, so it is lost when
            // qe is null.
            if (qe != nullptr) qe_option_replace2(qe, ZRP_KEY_SUBJECT, text.data(), static_cast<int>(text.size()));
            break;
        case MMS_FN_TRANSACTION_ID:
            set_string(&mms->transactionid, text);
            have_transaction = true;
            break;
        default: break;
        }
    }

    // M-Retrieve.conf and M-Delivery.ind may come without a transaction id; for other types a
    // missing one is an error, found only after all headers were read.
    if (type != MMS_M_RETRIEVE_CONF && type != MMS_M_DELIVERY_IND && !have_transaction) {
        std::string t = "Header Transaction-ID: missing for message type " + std::to_string(type);
        fail(status, statustext, MMS_RESPSTATUS_FORMAT_CORRUPT, t.c_str());
        return -1;
    }
    // The message's own Date is preferred; without one the time of decoding stands in. The field
    // starts at -1, so a Date of 0 still counts as given.
    if ((type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF || type == MMS_M_DELIVERY_IND) && qe != nullptr)
        qe_option_replacetime(qe, ZRP_KEY_SENDERTS, mms->date >= 0 ? mms->date : now);
    if (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF) {
        // Messages of class auto must not cause reports, so both requests are dropped whatever the
        // message says.
        if (mms->messageclass == MESSAGECLASS_AUTO) {
            if (xlog_enabled(XLOG_DEBUG)) {
                xlog(XLOG_DEBUG, "%s: MessageClass auto forces dlr from %d to 0\n", F, deliveryreport == YES ? 1 : 0);
                xlog(XLOG_DEBUG, "%s: MessageClass auto forces readreply from %d to 0\n", F, readreply == YES ? 1 : 0);
            }
            deliveryreport = -1;
            // 0x81 is No. It is recorded only if the field was present, so a message without it
            // does not gain one.
            readreply = readreply >= 0 ? 0x81 : -1;
        }
        // For these two types the value becomes 0 or 1, so -1 no longer appears and a missing
        // field counts as No.
        mms->dlr = deliveryreport == YES ? 1 : 0;
        if (mms->dlr == 1 && qe != nullptr) qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
        if (readreply >= 0) mms_setreadreply(mms, readreply);
    }
    // Nonzero only when Content-Type ended the loop; otherwise the fields ran up to the end of the
    // message and there is no body.
    const int bodylen = static_cast<int>(end - r.p);
    if (bodylen > 0) {
        vbuf_setvbuf(&mms->body->body, r.p, bodylen);
        if (qe != nullptr) qe_option_replace2(qe, ZRP_KEY_MESSAGE, reinterpret_cast<const char *>(r.p), bodylen);
    }
    if (status != nullptr) *status = MMS_RESPSTATUS_OK;
    return 0;
}

// Splits the body into parts: a part count, then for each part a header length, a data length, the
// headers and the data. On -1 the parts before the damaged one remain in the list.
int mms_parse_binarybody(mms_t *mms) {
    static const char *const F = "mms_parse_binarybody";
    if (mms == nullptr || mms->body == nullptr || mms->body->body == nullptr) return -1;
    const vbuf_t *b = mms->body->body;
    const int len = static_cast<int>(b->len);
    Reader r{reinterpret_cast<const u8 *>(b->ptr), reinterpret_cast<const u8 *>(b->ptr) + b->len};
    // A second split starts afresh rather than appending the parts again.
    if (mms->body->parts == nullptr) mms->body->parts = pbuf_create(8, 0, mimemail_freepart);
    else pbuf_clear(mms->body->parts);
    if (mms->body->parts == nullptr) return -1;
    uint64_t count = 0;
    if (!r.uintvar(&count)) {
        xlog(XLOG_WARNING, "%s: Message corrupt. No part count in message with len %d\n", F, len);
        return -1;
    }
    // The count comes from the message and is not used to reserve memory; a count that is too high
    // ends at the first part that cannot be read.
    for (uint64_t i = 0; i < count; i++) {
        uint64_t headerlen = 0, datalen = 0;
        // Both lengths come from non-negative 64-bit signed numbers, so their unsigned sum cannot
        // wrap round and slip past the comparison.
        if (!r.uintvar(&headerlen) || !r.uintvar(&datalen) || headerlen + datalen > r.left()) {
            xlog(XLOG_WARNING, "%s: Message corrupt. Invalid headerlen %lld bodylen %lld in message with len %d\n", F,
                 static_cast<long long>(headerlen), static_cast<long long>(datalen), len);
            return -1;
        }
        // Limits header reading to this part's headers, so a text without NUL cannot run on into
        // the data.
        Reader h{r.p, r.p + headerlen};
        mimepart_t *part = mimepart_create(nullptr, nullptr, nullptr);
        if (part == nullptr) return -1;
        if (!parse_contenttype(&h, part)) {
            xlog(XLOG_WARNING, "%s: Message corrupt. Content type of part %d runs past its headers\n", F,
                 static_cast<int>(i));
            mimemail_freepart(part);
            return -1;
        }
        while (h.p < h.end) {
            // Only these two headers are read, and the first other one ends the loop; the data is
            // still found, because its position comes from headerlen. The last one wins as name,
            // so with parts from mms_append_part the plain location replaces the id in angle
            // brackets.
            const int code = *h.p;
            if (code != PART_CONTENT_LOCATION && code != PART_CONTENT_ID) break;
            h.p++;
            std::string_view s;
            if (!h.text(&s, true)) break;
            set_string(&part->name, s);
        }
        part->body = vbuf_createbuf2(r.p + headerlen, static_cast<int>(datalen));
        r.p += headerlen + datalen;
        // Until the append succeeds the part belongs to this function and has to be freed here,
        // body included.
        if (part->body == nullptr || pbuf_append(mms->body->parts, part) != 0) {
            mimemail_freepart(part);
            return -1;
        }
    }
    return 0;
}

// Returns the queue entry's record, created at the first call and kept in qe->mms. The pointer is
// shared with the queue entry, so a caller must not destroy it on its own.
mms_t *mms_createfromqe(QE *qe) {
    if (qe == nullptr) return nullptr;
    if (qe->mms == nullptr) {
        qe->mms = mms_create();
        if (qe->mms == nullptr) return nullptr;
    }
    mms_t *mms = qe->mms;
    // The body is split only while there are no parts, so repeated calls do not repeat the work.
    // The result of the split is not passed on; a damaged body gives a record with fewer parts or
    // none.
    if (pbuf_size(mms->body->parts) == 0) {
        int len = 0;
        const char *msg = qe_get_message(qe, &len, nullptr);
        if (msg != nullptr && len > 0) {
            vbuf_setvbuf(&mms->body->body, msg, len);
            mms_parse_binarybody(mms);
        }
    }
    // A set qe marks a record whose fields were already filled, by mms_decode or an earlier call.
    // Only the body is looked at again for those.
    if (mms->qe != nullptr) return mms;
    mms->qe = qe;
    // Sender time first, then the start time, and 0 when neither is there. A Date field among the
    // options below overrides it.
    mms->date = qe_option_gettime(qe, ZRP_KEY_SENDERTS, qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0));
    // Count and array are read anew in each round, because the delivery time case writes an option
    // to the same list. Of several options with one code the last readable one wins.
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        if (o == nullptr || o->key != ZRP_KEY_HEADER || zrp_option_isdeleted(o)) continue;
        const u8 *f = reinterpret_cast<const u8 *>(o->vbuf.ptr);
        // A code octet without a value holds nothing to apply.
        if (o->vbuf.len < 2) continue;
        Reader v{f + 1, f + o->vbuf.len};
        uint64_t n = 0;
        int octet = 0;
        std::string_view s;
        switch (f[0] & 0x7F) {
        case MMS_FN_DATE:
            if (v.long_integer(&n)) mms->date = as_time(n);
            break;
        case MMS_FN_DELIVERY_TIME: {
            time_t t = -1;
            if (mms_decode_time(v.p, v.end, &t) > 0 && t >= 0) qe_option_replacetime(qe, ZRP_KEY_DELTIME, t);
            break;
        }
        case MMS_FN_MESSAGE_CLASS:
            if (v.octet(&octet)) mms->messageclass = octet;
            break;
        case MMS_FN_MESSAGE_ID:
            // The option's length marks the end of the text, so a stored field without its NUL is
            // accepted.
            if (v.text(&s, true)) set_string(&mms->messageid, s);
            break;
        case MMS_FN_MESSAGE_SIZE:
            if (v.long_integer(&n)) mms->messagesize = n > LONG_MAX ? LONG_MAX : static_cast<long>(n);
            break;
        case MMS_FN_READ_REPLY:
            if (v.octet(&octet)) mms->readreply = octet == YES ? 1 : 0;
            break;
        case MMS_FN_REPORT_ALLOWED:
            if (v.octet(&octet)) mms->reportallowed = octet == YES ? 1 : 0;
            break;
        case MMS_FN_RESPONSE_STATUS:
            if (v.octet(&octet)) mms->respstatus = octet;
            break;
        case MMS_FN_RESPONSE_TEXT:
            // An empty text does not wipe out a response text that the record already has.
            if (v.text(&s, true) && !s.empty()) set_string(&mms->resptext, s);
            break;
        case MMS_FN_SENDER_VISIBILITY:
            if (v.octet(&octet)) mms->sendervisibility = octet;
            break;
        default: break;
        }
    }
    return mms;
}

// ---- encoding -------------------------------------------------------------------

void mms_encode_tag(vbuf_t *vbuf, int tag, const char *ptr, long value) {
    if (vbuf == nullptr) return;
    // A message status without an X-Mms-Status of its own leaves the field
    // out rather than writing it without a value.
    if (tag == MMS_FN_STATUS && status_octet(static_cast<int>(value)) < 0) return;
    // Field codes go out with the high bit set, so callers may pass 8 or 0x88 for the same field.
    vbuf_appendbyte(vbuf, (tag | 0x80) & 0xFF);
    const int len = textlen(ptr, value);
    switch (tag) {
    case MMS_FN_CONTENT_LOCATION: append_quoted_text(vbuf, ptr, len); break;
    case MMS_FN_DATE:
    // A negative number would become a huge unsigned one, so it is written as 0.
    case MMS_FN_MESSAGE_SIZE: wap_encode_long_integer(vbuf, static_cast<uint64_t>(value < 0 ? 0 : value)); break;
    case MMS_FN_DELIVERY_REPORT:
    // Yes is 0x80 and No is 0x81, so the flag cannot be written as it is.
    case MMS_FN_READ_REPLY: vbuf_appendbyte(vbuf, value != 0 ? 0x80 : 0x81); break;
    case MMS_FN_DELIVERY_TIME:
    case MMS_FN_EXPIRY: append_relative_time(vbuf, value); break;
    case MMS_FN_FROM:
        // From is nested: a length, the address-present token, then an encoded string with a
        // length of its own, hence the extra buffer. Without an address, 01 81 asks the receiving
        // side to fill it in.
        if (ptr != nullptr && len > 0) {
            vbuf_t v;
            vbuf_init0(&v);
            vbuf_appendbyte(&v, TOKEN_ADDRESS_PRESENT);
            append_encoded_string(&v, ptr, len);
            wap_encode_value_length(vbuf, v.len);
            vbuf_appendbuf(vbuf, &v);
            vbuf_freeptr(&v);
        } else {
            vbuf_appendbyte(vbuf, 0x01);
            vbuf_appendbyte(vbuf, TOKEN_INSERT_ADDRESS);
        }
        break;
    case MMS_FN_MESSAGE_CLASS:
    case MMS_FN_RESPONSE_STATUS: vbuf_appendbyte(vbuf, static_cast<int>(value & 0xFF)); break;
    case MMS_FN_MESSAGE_ID:
    case MMS_FN_RESPONSE_TEXT: wap_encode_text_string(vbuf, ptr, len); break;
    case MMS_FN_MMS_VERSION: vbuf_appendbyte(vbuf, 0x90); break;
    // Translates the queue's priority number and not the octet that mms_setpriority takes: 1
    // becomes 0x82 (high), 2 becomes 0x80 (low), anything else 0x81 (normal).
    case MMS_FN_PRIORITY: vbuf_appendbyte(vbuf, value == 1 ? 0x82 : value == 2 ? 0x80 : 0x81); break;
    case MMS_FN_STATUS: vbuf_appendbyte(vbuf, status_octet(static_cast<int>(value))); break;
    case MMS_FN_SUBJECT:
    // A null pointer is replaced by "" so that an empty text with its character set is written;
    // append_encoded_string would turn null into a different two-octet value.
    case MMS_FN_TO: append_encoded_string(vbuf, ptr != nullptr ? ptr : "", len); break;
    case MMS_FN_TRANSACTION_ID:
        if (xlog_enabled(XLOG_DEBUG2))
            xlog(XLOG_DEBUG2, "%s: Transaction, ptr=%s, value=%ld\n", "mms_encode_tag",
                 ptr != nullptr ? LogSafe(ptr, len).c_str() : "(null)", value);
        wap_encode_text_string(vbuf, ptr, len);
        break;
    default: xlog(XLOG_WARNING, "mms_encode_tag: Unknown tag %d!\n", tag); break;
    }
}

void mms_init(vbuf_t *vbuf, int messagetype, const char *transaction, int transactionlen, const char *version,
              int versionlen) {
    if (vbuf == nullptr) return;
    // Starts the buffer afresh, so mms_init has to be the first call for a message, with the
    // further fields and the content type appended after it.
    vbuf_init(vbuf);
    vbuf_appendbyte(vbuf, 0x80 | MMS_FN_MESSAGE_TYPE);
    vbuf_appendbyte(vbuf, messagetype == -1 ? MMS_M_SEND_REQ : messagetype & 0xFF);
    // transaction and version are complete encoded fields, code octet included, and are copied as
    // they are. Without a transaction a fixed id is written, except for M-Retrieve.conf, which can
    // do without.
    if (transaction != nullptr && transactionlen > 0) vbuf_append2(vbuf, transaction, transactionlen);
    else if (messagetype != MMS_M_RETRIEVE_CONF) mms_encode_tag(vbuf, MMS_FN_TRANSACTION_ID, "0123456789", -1);
    if (version != nullptr && versionlen > 0) vbuf_append2(vbuf, version, versionlen);
    else mms_encode_tag(vbuf, MMS_FN_MMS_VERSION, nullptr, 0);
    mms_encode_tag(vbuf, MMS_FN_DATE, nullptr, static_cast<long>(xgetsecs2("mms_init")));
}

// Appends one part in the layout that mms_parse_binarybody reads. The part count is not written
// here; the caller must put it in front of the first part.
void mms_append_part(vbuf_t *vbuf, const char *body, int bodylength, const char *contentid, const char *contenttype) {
    if (vbuf == nullptr) return;
    if (body == nullptr || bodylength < 0) bodylength = 0;
    // The header length counts what is written, so that it always covers
    // the headers exactly.
    vbuf_t h;
    vbuf_init0(&h);
    const int media = media_index(contenttype, true);
    if (media == MEDIA_TEXT_PLAIN) {
        // Length 3, then text/plain as 0x83, the character set parameter 0x81 and its value 0x83.
        // parse_contenttype reads this back as media 3 with MIBenum 3.
        static const char text_plain[] = {0x03, static_cast<char>(0x83), static_cast<char>(0x81),
                                          static_cast<char>(0x83)};
        vbuf_append2(&h, text_plain, 4);
    } else if (media >= 0) {
        wap_encode_short_integer(&h, media);
    } else {
        vbuf_append(&h, contenttype != nullptr ? contenttype : "");
        vbuf_appendbyte(&h, 0);
    }
    // The name is written twice, as an id in angle brackets, which a start parameter can refer to,
    // and as a plain location. Without a contentid neither header is there.
    if (contentid != nullptr) {
        vbuf_appendbyte(&h, PART_CONTENT_ID);
        vbuf_appendbyte(&h, QUOTATION_MARK);
        vbuf_appendbyte(&h, '<');
        vbuf_append(&h, contentid);
        vbuf_appendbyte(&h, '>');
        vbuf_appendbyte(&h, 0);
        vbuf_appendbyte(&h, PART_CONTENT_LOCATION);
        vbuf_append(&h, contentid);
        vbuf_appendbyte(&h, 0);
    }
    // Header length first, then data length, then the octets of both. Text/plain with id "a" and
    // body "hi" has 4 + 6 + 3 = 13 header octets, so the part starts with 0D 02.
    wap_encode_uintvar_integer(vbuf, h.len);
    wap_encode_uintvar_integer(vbuf, static_cast<uint32_t>(bodylength));
    vbuf_appendbuf(vbuf, &h);
    if (bodylength > 0) vbuf_append2(vbuf, body, bodylength);
    vbuf_freeptr(&h);
}

// Must be the last header field, since a decoder takes what follows it as the body.
void mms_append_contenttype(vbuf_t *vbuf, const char *contenttype, const char *related, const char *start) {
    if (vbuf == nullptr) return;
    vbuf_appendbyte(vbuf, 0x80 | MMS_FN_CONTENT_TYPE);
    const int media = media_index(contenttype, false);
    if (media == MEDIA_MULTIPART_RELATED) {
        vbuf_t v;
        vbuf_init0(&v);
        wap_encode_short_integer(&v, MEDIA_MULTIPART_RELATED);
        // Start names the part to show first and gets angle brackets to match the Content-ID that
        // mms_append_part writes. Both parameters are used only for the related type; the other
        // types ignore them.
        if (start != nullptr) {
            vbuf_appendbyte(&v, 0x80 | PARAM_START);
            vbuf_appendbyte(&v, '<');
            vbuf_append(&v, start);
            vbuf_appendbyte(&v, '>');
            vbuf_appendbyte(&v, 0);
        }
        if (related != nullptr) {
            vbuf_appendbyte(&v, 0x80 | PARAM_TYPE);
            vbuf_append(&v, related);
            vbuf_appendbyte(&v, 0);
        }
        wap_encode_value_length(vbuf, v.len);
        vbuf_appendbuf(vbuf, &v);
        vbuf_freeptr(&v);
    } else if (media >= 0) {
        wap_encode_short_integer(vbuf, media);
    } else {
        wap_encode_text_string(vbuf, contenttype, -1);
    }
}

void mms_append_sourceaddr(vbuf_t *vbuf, const char *addr, int len, int type) {
    append_address(vbuf, MMS_FN_FROM, addr, len, type);
}

void mms_append_destaddr(vbuf_t *vbuf, const char *addr, int len, int type) {
    append_address(vbuf, MMS_FN_TO, addr, len, type);
}

// Appends the whole message to vbuf, keeping what is already in it. The return value is 0 even
// when nothing is written because vbuf or qe is null, so it cannot be used to detect that.
int mms_encode(vbuf_t *vbuf, connectorchild_t *cc, QE *qe, zrp_option_t **transactiontag, const vbuf_t *sourceaddr,
               const vbuf_t *destaddr) {
    static const char *const F = "mms_encode";
    if (transactiontag != nullptr) *transactiontag = nullptr;
    if (vbuf == nullptr || qe == nullptr) return 0;
    const char *const who = cc_nameno(cc, F);
    const time_t now = xgetsecs2(F);
    const int start = static_cast<int>(vbuf->len);
    const int type = qe_option_getint(qe, ZRP_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    CCLOG(cc, XLOG_DEBUG, "%s: %d options, message type %d\n", who, qe->oh.noptions, type);
    vbuf_appendbyte(vbuf, 0x80 | MMS_FN_MESSAGE_TYPE);
    wap_encode_short_integer(vbuf, type & 0x7F);

    // Deleted options stay in the list and have to be skipped in each pass; this test is shared by
    // the three loops.
    auto live = [](const zrp_option_t *o) { return o != nullptr && !zrp_option_isdeleted(o) && o->key > 0; };
    // -1 for an empty option, which matches no field code and avoids reading its first octet.
    auto code_of = [](const zrp_option_t *o) { return o->vbuf.len > 0 ? static_cast<u8>(o->vbuf.ptr[0]) & 0x7F : -1; };
    zrp_option_t *version = nullptr, *transaction = nullptr;
    // A pass of its own, because transaction id and version must directly follow the message type,
    // wherever they stand in the option list. With several, the last one is taken.
    for (int i = 0; i < qe->oh.noptions; i++) {
        zrp_option_t *o = qe->oh.options[i];
        if (!live(o) || o->key != ZRP_KEY_HEADER) continue;
        if (code_of(o) == MMS_FN_MMS_VERSION) version = o;
        if (code_of(o) == MMS_FN_TRANSACTION_ID) transaction = o;
    }
    if (transaction != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: Appending transaction `%.*s' (len=%d)\n", who,
              static_cast<int>(transaction->vbuf.len), LogSafe(transaction->vbuf.ptr, transaction->vbuf.len).c_str(),
              static_cast<int>(transaction->vbuf.len));
        vbuf_appendbuf(vbuf, &transaction->vbuf);
        // Points at the option inside the queue entry, so it must not be freed and lasts only as
        // long as that option. It stays null when the queue id was used instead.
        if (transactiontag != nullptr) *transactiontag = transaction;
    } else {
        mms_encode_tag(vbuf, MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1);
    }
    if (version != nullptr) vbuf_appendbuf(vbuf, &version->vbuf);
    else mms_encode_tag(vbuf, MMS_FN_MMS_VERSION, nullptr, 0);

    const zrp_option_t *contenttype = nullptr;
    int readreply = -1;
    bool have_date = false, extra = false;
    time_t date = 0;
    // Second pass: fields whose place does not matter are copied at once, while those that depend
    // on the message type or must come later are only noted.
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        if (!live(o)) continue;
        if (o->key == ZRP_KEY_SUBJECT) {
            mms_encode_tag(vbuf, MMS_FN_SUBJECT, o->vbuf.ptr, o->vbuf.len);
        } else if (o->key == ZRP_KEY_HEADER) {
            if (o->vbuf.len == 0) {
                CCLOG(cc, XLOG_WARNING, "%s: Found zero length option!\n", who);
                continue;
            }
            const u8 *f = reinterpret_cast<const u8 *>(o->vbuf.ptr);
            switch (code_of(o)) {
            case MMS_FN_CONTENT_LOCATION:
            case MMS_FN_MESSAGE_ID:
            case MMS_FN_MESSAGE_SIZE:
            case MMS_FN_REPORT_ALLOWED:
            case MMS_FN_RESPONSE_STATUS:
            case MMS_FN_RESPONSE_TEXT:
            case MMS_FN_SENDER_VISIBILITY: vbuf_appendbuf(vbuf, &o->vbuf); break;
            case MMS_FN_MESSAGE_CLASS:
                if (o->vbuf.len > 1) vbuf_appendbuf(vbuf, &o->vbuf);
                break;
            // Held back until the end, because the message body has to follow it directly.
            case MMS_FN_CONTENT_TYPE: contenttype = o; break;
            case MMS_FN_DATE: {
                Reader v{f + 1, f + o->vbuf.len};
                uint64_t n = 0;
                // A stored Date field and the sender time option share one variable, so the later
                // of the two in the list wins.
                if (v.long_integer(&n)) date = as_time(n), have_date = true;
                break;
            }
            case MMS_FN_READ_REPLY:
                if (o->vbuf.len > 1) readreply = f[1];
                break;
            default: break;
            }
        } else if (o->key == ZRP_KEY_SENDERTS) {
            date = zrp_option_gettime(o, 0);
            have_date = true;
        } else if (o->key == ZRP_KEY_EXTRA_DESTADDR) {
            extra = true;
        }
    }

    const int priority = qe_option_getint(qe, ZRP_KEY_PRIORITY, 0);
    // Normal priority is what a missing field means, so only high and low are written.
    if (priority == ZRP_PRIORITY_HIGH || priority == ZRP_PRIORITY_LOW)
        mms_encode_tag(vbuf, MMS_FN_PRIORITY, nullptr, priority);
    if (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF) {
        if (connector_dlrvalue(cc, qe, sourceaddr, destaddr) > 0) mms_encode_tag(vbuf, MMS_FN_DELIVERY_REPORT, nullptr, 1);
        if (readreply == YES) mms_encode_tag(vbuf, MMS_FN_READ_REPLY, nullptr, 1);
    }
    if (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF || type == MMS_M_DELIVERY_IND)
        mms_encode_tag(vbuf, MMS_FN_DATE, nullptr, static_cast<long>(have_date ? date : now));
    if (vbuf_length(sourceaddr) > 0)
        append_typed_address(vbuf, MMS_FN_FROM, sourceaddr->ptr, static_cast<int>(sourceaddr->len));
    int vp = qe_option_getint(qe, ZRP_KEY_VP, 0);
    // A notification has to say how long the message can be fetched; without a usable validity it
    // gets 604800 seconds, or 7 days.
    if (type == MMS_M_NOTIFICATION_IND && vp <= 0) vp = 604800;
    if (vp > 0) mms_encode_tag(vbuf, MMS_FN_EXPIRY, nullptr, vp);
    // A connector with CF0_USEDELTIME gets no delivery time field. Without a connector child the
    // field is written.
    if (type == MMS_M_SEND_REQ &&
        (cc == nullptr || (connector_getflags(cc->connector, 0) & CF0_USEDELTIME) == 0)) {
        const time_t deltime = qe_option_gettime(qe, ZRP_KEY_DELTIME, -1);
        // Written as seconds from now; a time already past comes out as 0 through
        // append_relative_time.
        if (deltime >= 0) mms_encode_tag(vbuf, MMS_FN_DELIVERY_TIME, nullptr, static_cast<long>(deltime - now));
    }
    if (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF || type == MMS_M_DELIVERY_IND) {
        // Each further recipient below becomes a To field of its own, in the order of the options.
        // The flag from the second pass saves a third scan when there are none.
        if (vbuf_length(destaddr) > 0)
            append_typed_address(vbuf, MMS_FN_TO, destaddr->ptr, static_cast<int>(destaddr->len));
        if (extra) {
            for (int i = 0; i < qe->oh.noptions; i++) {
                const zrp_option_t *o = qe->oh.options[i];
                if (!live(o) || o->key != ZRP_KEY_EXTRA_DESTADDR || o->vbuf.len == 0) continue;
                CCLOG(cc, XLOG_DEBUG, "%s: %s extra destination `%.*s'\n", who, qe_id_s(qe),
                      static_cast<int>(o->vbuf.len), LogSafe(o->vbuf.ptr, o->vbuf.len).c_str());
                append_typed_address(vbuf, MMS_FN_TO, o->vbuf.ptr, static_cast<int>(o->vbuf.len));
            }
        }
    }
    if (type == MMS_M_SEND_CONF || type == MMS_M_RETRIEVE_CONF || type == MMS_M_DELIVERY_IND)
        mms_encode_tag(vbuf, MMS_FN_MESSAGE_ID, qe_id_s(qe), -1);
    if (type == MMS_M_NOTIFICATION_IND) {
        int msglen = 0;
        const char *msg = qe_get_message(qe, &msglen, nullptr);
        // Without a message in the queue entry 255 is written as the size, so the field is there
        // in either case.
        mms_encode_tag(vbuf, MMS_FN_MESSAGE_SIZE, nullptr, msg != nullptr ? msglen : 255);
        mms_encode_tag(vbuf, MMS_FN_MESSAGE_CLASS, nullptr, 0x80);
    }
    if (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF) {
        int msglen = 0;
        const char *msg = qe_get_message(qe, &msglen, nullptr);
        // Content type and body are written together or not at all.
        if (msg != nullptr) {
            if (contenttype != nullptr) {
                vbuf_appendbuf(vbuf, &contenttype->vbuf);
            } else {
                vbuf_appendbyte(vbuf, 0x80 | MMS_FN_CONTENT_TYPE);
                // Used when no Content-Type was stored: multipart mixed, number 35, goes out as
                // 0xA3.
                wap_encode_short_integer(vbuf, MEDIA_MULTIPART_MIXED);
            }
            CCLOG(cc, XLOG_DEBUG, "%s: %s Adding %d bytes\n", who, qe_id_s(qe), msglen);
            vbuf_append2(vbuf, msg, msglen);
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Encoded into %d bytes\n", who, qe_id_s(qe), static_cast<int>(vbuf->len) - start);
    return 0;
}

// ---- addresses ----------------------------------------------------------------

void mms_getaddrtype(const char *name, int *addrtype, int *len) {
    int type = ZRP_ADDRTYPE_NONE;
    int n = 0;
    if (name != nullptr) {
        n = static_cast<int>(strlen(name));
        // The last slash counts, so a slash within the address itself does not hide a suffix after
        // it.
        const char *slash = strrchr(name, '/');
        if (slash == nullptr) {
            type = strchr(name, '@') != nullptr ? ZRP_ADDRTYPE_EMAIL : ZRP_ADDRTYPE_PN;
        } else if (strncasecmp(slash, "/TYPE=", 6) == 0) {
            const char *t = slash + 6;
            if (strncasecmp(t, "PLMN", 4) == 0) type = ZRP_ADDRTYPE_PN;
            else if (strncasecmp(t, "IPV4", 4) == 0) type = ZRP_ADDRTYPE_IPV4;
            else if (strncasecmp(t, "IPV6", 4) == 0) type = ZRP_ADDRTYPE_IPV6;
            // The suffix is cut off only when its type is known; otherwise the length still covers
            // the whole text and the type stays unset.
            if (type != ZRP_ADDRTYPE_NONE) n = static_cast<int>(slash - name);
            else xlog(XLOG_ERROR, "%s: Unrecognized address format: `%s'\n", "mms_getaddrtype", LogSafe(name).c_str());
        } else {
            // Text after any other slash is dropped from the length as well, but it gives no type,
            // not even for an address with "@".
            n = static_cast<int>(slash - name);
        }
    }
    if (addrtype != nullptr) *addrtype = type;
    if (len != nullptr) *len = n;
}

void mms_fixaddresstypes(connectorchild_t *cc, QE *qe) {
    (void)cc;
    // Moves the suffix of source and destination address out of the text and into the matching
    // type option: "12345/TYPE=PLMN" becomes "12345" plus the number type.
    if (qe == nullptr) return;
    static const struct {
        int addr, type;
    } kAddrs[] = {{ZRP_KEY_SOURCEADDR, ZRP_KEY_SOURCEADDRTYPE}, {ZRP_KEY_DESTADDR, ZRP_KEY_DESTADDRTYPE}};
    for (const auto &a : kAddrs) {
        const char *addr = qe_option_get(qe, a.addr);
        if (addr == nullptr) continue;
        int type = ZRP_ADDRTYPE_NONE, len = 0;
        mms_getaddrtype(addr, &type, &len);
        if (len < static_cast<int>(strlen(addr))) {
            // The copy is made first because addr points into the option that is about to be
            // replaced.
            std::string cut(addr, static_cast<size_t>(len));
            qe_option_replace2(qe, a.addr, cut.data(), len);
        }
        // When the text names no type, an address type set earlier is left as it is.
        if (type != ZRP_ADDRTYPE_NONE) qe_option_replaceint(qe, a.type, type);
    }
}

// ---- rendering ------------------------------------------------------------------

void mms_pdudump_oh(connectorchild_t *cc, const zrp_oh_t *oh, vbuf_t *vbuf) {
    // Appends the live options as " name:value" pairs to one log line; vbuf is not emptied first.
    if (oh == nullptr || vbuf == nullptr) return;
    for (int i = 0; i < oh->noptions; i++) {
        const zrp_option_t *o = oh->options[i];
        if (o == nullptr || zrp_option_isdeleted(o)) continue;
        if (o->key == ZRP_KEY_HEADER) {
            const int code = o->vbuf.len > 0 ? static_cast<u8>(o->vbuf.ptr[0]) & 0x7F : 0;
            if (code == MMS_FN_MESSAGE_CLASS) continue;
            vbuf_appendbyte(vbuf, ' ');
            vbuf_append(vbuf, mms_getfield(code));
            vbuf_appendbyte(vbuf, ':');
            // Field values are binary, so they are shown in hex, with the code octet in front.
            vbuf_appendhex2(vbuf, o->vbuf.ptr, static_cast<int>(o->vbuf.len));
            continue;
        }
        const char *kw = zrp_getkeyword(o->key);
        if (kw == nullptr) {
            CCLOG(cc, XLOG_WARNING, "%s: %s unknown key %d: %.*s\n", cc_nameno(cc, "mms_pdudump_oh"), "mms_pdudump_oh",
                  o->key, static_cast<int>(o->vbuf.len), LogSafe(o->vbuf.ptr, o->vbuf.len).c_str());
            kw = "";
        }
        vbuf_appendbyte(vbuf, ' ');
        vbuf_append(vbuf, kw);
        vbuf_appendbyte(vbuf, ':');
        // Other values are added by their length and unescaped, so they appear in the line just as
        // they were stored.
        if (o->key == ZRP_KEY_HTTP_HEADERS) vbuf_appendhex2(vbuf, o->vbuf.ptr, static_cast<int>(o->vbuf.len));
        else vbuf_append2(vbuf, o->vbuf.ptr, static_cast<int>(o->vbuf.len));
    }
}

// Prints the record to standard output, skipping fields that were not set. level is the
// indentation in blanks, limited to 0 to 51; the To, Cc and Bcc lines are printed without it.
void mms_dump(const mms_t *m, int level) {
    if (m == nullptr) return;
    if (level > 51) level = 51;
    if (level < 0) level = 0;
    const int ind = level;
    auto line = [ind](const char *name, const char *value) { printf("%*s%s: %s\n", ind, "", name, value); };
    auto num = [&line](const char *name, long v) { line(name, std::to_string(v).c_str()); };
    auto yesno = [](int v) { return v == 1 ? "Yes" : "No"; };
    if (const char *t = mms_getmessagetypename(m->messagetype)) line("X-Mms-Message-Type", t);
    if (m->transactionid != nullptr) line("X-Mms-Transaction-ID", m->transactionid);
    // 0x90 is the octet for version 1.0 and is shown as 1; other values appear as their plain
    // number.
    num("X-Mms-MMS-Version", m->mmsversion == 0x90 ? 1 : m->mmsversion);
    if (m->from != nullptr) line("From", m->from);
    static const char *const kListNames[] = {"To", "Cc", "Bcc"};
    const pbuf_t *lists[] = {m->to, m->cc, m->bcc};
    for (int l = 0; l < 3; l++)
        for (int i = 0; i < pbuf_size(lists[l]); i++)
            printf("%s: %s\n", kListNames[l], static_cast<const char *>(pbuf_getat(lists[l], i)));
    if (m->priority >= 128 && m->priority <= 130)
        line("X-Mms-Priority", m->priority == 128 ? "low" : m->priority == 129 ? "normal" : "high");
    if (m->sendervisibility >= 0) num("X-Mms-Sender-Visibility", m->sendervisibility);
    if (m->dlr >= 0) line("X-Mms-Delivery-Report", yesno(m->dlr));
    if (m->readreply >= 0) line("X-Mms-Read-Reply", yesno(m->readreply));
    if (m->respstatus >= 0) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%02x", m->respstatus);
        line("X-Mms-Response-Status", hex);
    }
    if (m->status >= 0) {
        static const char *const kStatus[] = {"Expired", "Retrieved", "Rejected", "Deferred", "Unrecognized"};
        // The range test comes before the lookup because the record keeps whatever octet the
        // message held, known or not.
        line("X-Mms-Status", m->status >= 0x80 && m->status <= 0x84 ? kStatus[m->status - 0x80] : "Unrecognized");
    }
    if (m->messageid != nullptr) line("Message-ID", m->messageid);
    // The test skips the 0 of a record without a class and also keeps an unknown octet from
    // indexing past the four names.
    if (m->messageclass >= 128 && m->messageclass <= 131) {
        static const char *const kClass[] = {"personal", "advertisment", "informational", "auto"};
        line("X-Mms-Message-Class", kClass[m->messageclass - 128]);
    }
    if (m->contentlocation != nullptr) line("Content-Location", m->contentlocation);
    printf("\n");
}
