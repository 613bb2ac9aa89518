/*
 * Converts between short messages and their TPDU form in hex text. All septet arithmetic sits in
 * pack and unpack, so one bit layout holds in both directions. On the way out, gsm_encode_qe
 * collects an entry's values, gsm_encodepdu settles the data coding, and gsm_encodepdu2 writes the
 * fields in wire order. On the way in, gsm_unpack_tpdu2 first checks that the whole text is hex,
 * then walks it with a Reader and fills a new entry, which is freed again when a field does not
 * fit.
 */
#include "model/tpdu.h"

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/hex.h"
#include "base/log.h"
#include "model/qe.h"

namespace {

// A negative result means the character is not a hex digit; the decoders and the parser's check of
// its input rely on that.
int hexval(char c) { return hex_digit_value(static_cast<unsigned char>(c)); }

// Writes the high half first and keeps only the low eight bits, so a count above 255 would
// silently lose its top; callers limit their counts beforehand.
void append_octet(vbuf_t *v, int octet) {
    char two[2] = {hex_digits[(octet >> 4) & 0xF], hex_digits[octet & 0xF]};
    vbuf_append2(v, two, 2);
}

// Rounds the bits up to whole octets: 160 septets without fill are 1120 bits and give 140, while
// 153 septets after 1 fill bit are 1072 bits and give 134.
int octets_for(int fill, int septets) { return (fill + 7 * septets + 7) / 8; }

// The most septets whose semi-octet count still fits the address length
// octet: (7 * 145 + 3) / 4 = 254.
constexpr int kMaxAlphanumericSeptets = 145;

// Packs septets into zeroed octets; bit k of septet n is bit 7n + k + fill.
void pack(const char *in, int len, int fill, unsigned char *out) {
    // The loop only ORs bits in, so whatever the buffer held before would otherwise show through,
    // in the fill bits and the padding as well.
    memset(out, 0, static_cast<size_t>(octets_for(fill, len)));
    for (int n = 0; n < len; ++n) {
        unsigned v = static_cast<unsigned char>(in[n]) & 0x7F;
        int bit = fill + 7 * n;
        int byte = bit / 8, shift = bit % 8;
        out[byte] = static_cast<unsigned char>(out[byte] | (v << shift));
        // A septet starting at bit 0 or 1 ends inside its octet, and touching the next one could
        // write past the buffer. Otherwise the upper bits go over: for 0x68, 0x65 the second
        // septet starts at bit 7, leaves its lowest bit in octet 0 (0xE8) and puts the other six
        // into octet 1 (0x32).
        if (shift > 1) out[byte + 1] = static_cast<unsigned char>(out[byte + 1] | (v >> (8 - shift)));
    }
}

// Unpacks count septets after fill bits; octet(i) gives octet i (0 beyond
// the input).
template <typename OctetAt>
void unpack(OctetAt octet, int count, int fill, char *out) {
    for (int n = 0; n < count; ++n) {
        int bit = fill + 7 * n;
        int byte = bit / 8, shift = bit % 8;
        unsigned v = static_cast<unsigned>(octet(byte)) >> shift;
        // Mirrors the condition in pack, so an octet that holds no bit of this septet is not asked
        // for. The mask below then removes the bits of the neighbouring septets.
        if (shift > 1) v |= static_cast<unsigned>(octet(byte + 1)) << (8 - shift);
        out[n] = static_cast<char>(v & 0x7F);
    }
    // The end mark takes one more byte than count. Callers must still go by the count, since a
    // septet of value 0 is a valid character.
    out[count] = '\0';
}

// The checks both decoders start with: false when there is nothing to
// decode (out, when there is one, is then empty).  A negative fill is 0.
bool decode_start(const char *fn, const char *in, char *out, int count, int *fill) {
    if (out == nullptr) return false;
    if (count <= 0 || in == nullptr) {
        out[0] = '\0';
        return false;
    }
    // Corrected through the pointer because the callers work out the size of their input from the
    // same fill afterwards.
    if (*fill < 0) *fill = 0;
    xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", fn, count, *fill);
    return true;
}

// Septets a header of u octets occupies, and the fill bits that complete
// its last septet.
void header_septets(int u, int *h, int *f) {
    *h = (8 * u + 6) / 7;
    *f = 7 * *h - 8 * u;
}

}  // namespace

// ---- septets and octets -----------------------------------------------------

extern "C" int gsm_encode2(const char *in, char *out, int len, int fill) {
    if (in == nullptr || out == nullptr) return 0;
    if (len < 0) len = 0;
    if (fill < 0) fill = 0;
    pack(in, len, fill, reinterpret_cast<unsigned char *>(out));
    return octets_for(fill, len);
}

extern "C" int gsm_encode(const char *in, char *out, int len, int fill) {
    if (out == nullptr) return 0;
    out[0] = '\0';
    if (in == nullptr) return 0;
    if (len < 0) len = 0;
    if (fill < 0) fill = 0;
    // The extra octet keeps the vector from being empty when both len and fill are 0, so pack gets
    // a real address.
    std::vector<unsigned char> packed(static_cast<size_t>(octets_for(fill, len)) + 1);
    pack(in, len, fill, packed.data());
    int n = octets_for(fill, len);
    for (int i = 0; i < n; ++i) {
        out[2 * i] = hex_digits[packed[i] >> 4];
        out[2 * i + 1] = hex_digits[packed[i] & 0xF];
    }
    out[2 * n] = '\0';
    // Semi-octets, not the number of hex characters written: 5 septets are 35 bits, which fill 5
    // octets (10 characters) but only 9 semi-octets.
    return (fill + 7 * len + 3) / 4;
}

extern "C" int gsm_decode(const char *hex, char *out, int count, int fill) {
    if (!decode_start(__func__, hex, out, count, &fill)) return 0;
    // Only as much of the text as the septets need is looked at; it ends at
    // its NUL or at the first character that is not hex.
    size_t avail = strnlen(hex, 2 * static_cast<size_t>(octets_for(fill, count)));
    // An incomplete pair, or one with a character that is not hex, makes just that octet 0; the
    // offsets of the octets after it do not shift.
    auto octet = [&](int i) -> int {
        size_t at = 2 * static_cast<size_t>(i);
        if (at + 1 >= avail) return 0;
        int hi = hexval(hex[at]), lo = hexval(hex[at + 1]);
        return hi < 0 || lo < 0 ? 0 : hi << 4 | lo;
    };
    unpack(octet, count, fill, out);
    return count;
}

extern "C" int gsm_decode2(const char *bin, char *out, int count, int fill) {
    if (!decode_start(__func__, bin, out, count, &fill)) return 0;
    int n = octets_for(fill, count);
    auto octet = [&](int i) -> int { return i < n ? static_cast<unsigned char>(bin[i]) : 0; };
    unpack(octet, count, fill, out);
    return count;
}

// Moves forward by what is really there, so a loop over a string stops at its NUL: "3" gives 0x30
// and advances by one, "" gives 0 and stays in place.
extern "C" const char *get_octet_val(const char *p, int *val) {
    if (p == nullptr) return p;
    int hi = hexval(p[0]);
    int lo = p[0] != '\0' ? hexval(p[1]) : -1;
    if (val != nullptr) *val = (hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo);
    return p + (p[0] == '\0' ? 0 : p[1] == '\0' ? 1 : 2);
}

// Serves both directions, since swapping is its own inverse. Writing, "3" alone becomes "F3";
// reading, "F3" becomes "3" again and "21" becomes "12". A null or empty p leaves buf empty and
// comes back unchanged.
extern "C" const char *get_octet_str_swapped(const char *p, char buf[3]) {
    buf[0] = '\0';
    if (p == nullptr || p[0] == '\0') return p;
    char first = p[0];
    char second = p[1] != '\0' ? p[1] : 'F';
    buf[0] = second;
    buf[1] = first;
    buf[2] = '\0';
    if (buf[1] == 'F' || buf[1] == 'f') buf[1] = '\0';
    return p + (p[1] != '\0' ? 2 : 1);
}

// The top bit is set in each type octet: ton 1 with npi 1 gives 91, and ton 5 with npi 0 gives D0.
extern "C" void gsm_encode_tonnpi(vbuf_t *vbuf, int ton, int npi) {
    if (ton < 0) ton = 0;
    if (npi < 0) npi = 0;
    append_octet(vbuf, 0x80 | ((ton << 4) & 0x70) | (npi & 0x0F));
}

// Builds the digits or septets in field first and appends only once nothing can fail any more,
// which is how an address that is refused leaves vbuf untouched. The digits "123" with ton 1 and
// npi 1 come out as 03, 91, 21F3.
extern "C" int gsm_encode_address(vbuf_t *vbuf, const vbuf_t *addr, int ton, int npi) {
    if (vbuf == nullptr) return -1;
    std::string_view text = addr != nullptr ? std::string_view(vbuf_notnull(addr), addr->len)
                                            : std::string_view();
    std::string field;
    int count = 0;
    if (ton == GSM_TON_ALPHANUMERIC) {
        // Text in the GSM alphabet packed as septets; the count is in the
        // semi-octets the septets fill.
        vbuf_owner gsm;
        conv_iso88591_to_gsm(text.data(), static_cast<int>(text.size()), &gsm, '?');
        int septets = vbuf_length(&gsm);
        // One septet more would make (7 * 146 + 3) / 4 = 256 semi-octets, which the count octet
        // cannot hold.
        if (septets > kMaxAlphanumericSeptets) {
            return -1;
        }
        std::vector<char> hex(2 * static_cast<size_t>(octets_for(0, septets)) + 1);
        count = gsm_encode(vbuf_notnull(&gsm), hex.data(), septets, 0);
        field = hex.data();
        vbuf_freeptr(&gsm);
    } else {
        // Semi-octets carry decimal digits only: any other character (an "F"
        // would even read as the filler) makes an address no parser gives
        // back.
        if (text.size() > 255) return -1;
        for (char c : text)
            if (c < '0' || c > '9') return -1;
        // Counts the digits without the filler, so a reader can tell that the last semi-octet of
        // an odd address is not a digit.
        count = static_cast<int>(text.size());
        char buf[3] = {};
        for (size_t i = 0; i < text.size(); i += 2) {
            char pair[3] = {text[i], i + 1 < text.size() ? text[i + 1] : '\0', '\0'};
            // An odd last digit goes in with a NUL as its partner and gets the filler in front. As
            // the check above admits digits only, buf[1] is never dropped, and both characters can
            // be pushed.
            get_octet_str_swapped(pair, buf);
            field.push_back(buf[0]);
            field.push_back(buf[1]);
        }
    }
    append_octet(vbuf, count);
    gsm_encode_tonnpi(vbuf, ton, npi);
    vbuf_append2(vbuf, field.data(), static_cast<int>(field.size()));
    return 0;
}

extern "C" void gsm_encode_message(vbuf_t *vbuf, int charcode, const char *msg, int msglen,
                                   const char *udh, int udhlen) {
    if (msg == nullptr || msglen < 0) msglen = 0;
    if (udh == nullptr || udhlen < 0) udhlen = 0;
    if (udhlen > 255) udhlen = 255;
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2) {
        // TP-UDL is one octet: the message is cut so that the field holds.
        if (udhlen + msglen > 255) msglen = 255 - udhlen;
        append_octet(vbuf, udhlen + msglen);
        vbuf_appendhex2(vbuf, udh, udhlen);
        vbuf_appendhex2(vbuf, msg, msglen);
        return;
    }
    int h = 0, f = 0;
    // In this coding the length field counts septets, and the header is charged as whole ones. A
    // 6-octet header takes h = 54 / 7 = 7 septets with f = 49 - 48 = 1 fill bit; with 153 septets
    // of text TP-UDL is 160, and the octets are 6 + 134 = 140.
    header_septets(udhlen, &h, &f);
    if (h + msglen > 255) msglen = 255 - h;
    append_octet(vbuf, h + msglen);
    vbuf_appendhex2(vbuf, udh, udhlen);
    std::vector<unsigned char> packed(static_cast<size_t>(octets_for(f, msglen)) + 1);
    // The fill bits are the low bits of the first packed octet, so the text starts on the septet
    // boundary counted from the beginning of the header.
    pack(msg != nullptr ? msg : "", msglen, f, packed.data());
    vbuf_appendhex2(vbuf, packed.data(), octets_for(f, msglen));
}

// Bit 0x10 says that the two lowest bits are a class, which keeps class 0 apart from no class.
// UCS-2 with class 1 gives 0x08 | 0x11 = 0x19; a class outside 0..3 is left out.
extern "C" int gsm_dcs_for(int charcode, int msgclass) {
    int dcs = charcode == CHARCODE_8BIT ? 0x04 : charcode == CHARCODE_UCS2 ? 0x08 : 0x00;
    if (msgclass >= 0 && msgclass <= 3) dcs |= 0x10 | msgclass;
    return dcs;
}

// Reads back what gsm_dcs_for writes: 0x19 has bit 0x10 set, so the class is 1, and (0x19 >> 2) &
// 3 = 2 selects UCS-2. Values from 0x80 to 0xDF match no branch and stay GSM 7-bit without a
// class.
extern "C" int gsm_dcs_charcode(int dcs, int *msgclass) {
    int cls = -1, code = CHARCODE_GSM7;
    dcs &= 0xFF;
    if (dcs < 0x80) {
        // General data coding and automatic deletion groups.
        if (dcs & 0x10) cls = dcs & 0x03;
        if (dcs & 0x20) {
            code = CHARCODE_UNKNOWN;  // compressed
        } else {
            switch ((dcs >> 2) & 0x03) {
            case 1: code = CHARCODE_8BIT; break;
            case 2: code = CHARCODE_UCS2; break;
            default: code = CHARCODE_GSM7; break;  // reserved reads as GSM
            }
        }
    } else if (dcs >= 0xE0 && dcs < 0xF0) {
        code = CHARCODE_UCS2;  // message waiting, UCS-2
    } else if (dcs >= 0xF0) {
        // This group always carries a class and has a single bit for the alphabet: 0xF5 is 8-bit
        // with class 1.
        code = (dcs & 0x04) ? CHARCODE_8BIT : CHARCODE_GSM7;
        cls = dcs & 0x03;
    }
    if (msgclass != nullptr) *msgclass = cls;
    return code;
}

// ---- SMS-SUBMIT -------------------------------------------------------------

extern "C" int gsm_encodepdu2(vbuf_t *vbuf, int replypath, const vbuf_t *destaddr, int ton, int npi,
                              int dcs, int charcode, const udh_t *udh, const char *msg,
                              int msglen) {
    if (vbuf == nullptr) return 0;
    // vbuf may already hold text, so the result is the growth from here and not the buffer's
    // length.
    int start = static_cast<int>(vbuf->len);
    // The address is checked before anything is appended.
    vbuf_owner da;
    if (gsm_encode_address(&da, destaddr, ton, npi) != 0) {
        xlog(XLOG_ERROR, "%s: destination address `%.*s' cannot be written with ton %d\n",
             "gsm_encodepdu", destaddr != nullptr ? static_cast<int>(destaddr->len) : 0,
             destaddr != nullptr ? vbuf_notnull(destaddr) : "", ton);
        return -1;
    }
    vbuf_owner hdr;
    int u = udh != nullptr ? udh_generate(udh, &hdr) : 0;
    // The low bits 01 mark an SMS-SUBMIT, and 0x10 announces a validity period of one octet. That
    // must agree with the single TP-VP octet written below, or a parser would take the following
    // fields from the wrong place.
    int first = 0x11;
    if (replypath > 0) first |= 0x80;
    // The header bit and the length handed to gsm_encode_message both come from u, so the bit is
    // set only when header bytes follow.
    if (u > 0) first |= 0x40;
    append_octet(vbuf, first);
    append_octet(vbuf, 0x00);  // TP-MR: the modem assigns it
    vbuf_appendbuf(vbuf, &da);
    vbuf_freeptr(&da);
    append_octet(vbuf, 0x00);  // TP-PID
    // dcs is what the receiver is told, while charcode decides how the text is laid out. The two
    // are not compared here, so the caller must pass a matching pair.
    append_octet(vbuf, dcs & 0xFF);
    append_octet(vbuf, 0xA7);  // TP-VP, relative: 24 hours
    gsm_encode_message(vbuf, charcode, msg, msglen, vbuf_tostring(&hdr), u);
    return static_cast<int>(vbuf->len) - start;
}

extern "C" int gsm_encodepdu(vbuf_t *vbuf, connectorthread_t *ct, const QE *qe, int charcode,
                             udh_t *udh, const vbuf_t *destaddr, const vbuf_t *msg) {
    if (ct != nullptr) {
        // The connector's address and coding rules live in the connector
        // engine, which this program does not contain.
        xlog(XLOG_ERROR, "%s: connector rules are not available in this program\n", __func__);
        return -1;
    }
    int ton = qe_option_getint(qe, ZRP_KEY_DESTADDRTON, 0);
    int npi = qe_option_getint(qe, ZRP_KEY_DESTADDRNPI, 0);
    int dcs = qe_option_getint(qe, ZRP_KEY_DCS, -1);
    // MSGCLASS counts only when the entry has no DCS of its own, because a given DCS already
    // includes the class.
    if (dcs < 0) dcs = gsm_dcs_for(charcode, qe_option_getint(qe, ZRP_KEY_MSGCLASS, -1));
    int replypath = qe_option_getint(qe, ZRP_KEY_REPLYPATH, 0);
    return gsm_encodepdu2(vbuf, replypath, destaddr, ton, npi, dcs, charcode, udh,
                          msg != nullptr ? vbuf_tostring(msg) : nullptr,
                          msg != nullptr ? static_cast<int>(msg->len) : 0);
}

extern "C" int gsm_encode_qe(vbuf_t *vbuf, connectorchild_t *cc, const QE *qe) {
    if (qe == nullptr) return 0;
    if (cc != nullptr) {
        xlog(XLOG_ERROR, "%s: connector rules are not available in this program\n", __func__);
        return -1;
    }
    vbuf_t dest, text;
    vbuf_init0(&dest);
    vbuf_init0(&text);
    int len = 0;
    const char *s = qe_option_get2(qe, ZRP_KEY_DESTADDR, &len);
    vbuf_append2(&dest, s, len);
    s = qe_option_get2(qe, ZRP_KEY_MESSAGE, &len);
    // 255 is also the most that the one-octet length field can announce.
    vbuf_append2(&text, s, len > 255 ? 255 : len);
    int charcode = qe_option_getint(qe, ZRP_KEY_CHARCODE, 0);
    if (charcode <= 0) charcode = CHARCODE_GSM7;
    int rc = gsm_encodepdu(vbuf, nullptr, qe, charcode, qe->udh, &dest, &text);
    // Both buffers belong to this function and are released whether or not the encoding worked.
    vbuf_freeptr(&dest);
    vbuf_freeptr(&text);
    return rc;
}

// ---- parsing a received TPDU ----------------------------------------------------

namespace {

// A cursor over the hex text that checks every field against what is left.
class Reader {
public:
    // Keeps the pointers without copying, so the hex text and the names must outlive the reader.
    Reader(const char *fn, const char *name, const char *hex, int len)
        : fn_(fn), name_(name), hex_(hex), len_(len) {}

    // Whether `chars` more characters are there; logs the parse error once.
    bool need(int chars) {
        // Compares with what is left instead of adding to pos_, so a large count cannot overflow,
        // and a negative one is refused. On failure the position stays where it was, as the
        // readers below check before they move.
        if (chars >= 0 && chars <= len_ - pos_) return true;
        xlog(XLOG_ERROR, "%s: %s parse error at offset %d in `%.*s', wanted %d more byte%s\n", fn_,
             name_, pos_, len_, hex_, chars, chars == 1 ? "" : "s");
        return false;
    }
    // Combines the digits without testing them; this depends on gsm_unpack_tpdu2 having checked
    // the whole text beforehand.
    bool octet(int *v) {
        if (!need(2)) return false;
        *v = hexval(hex_[pos_]) << 4 | hexval(hex_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool skip(int octets) {
        if (!need(2 * octets)) return false;
        pos_ += 2 * octets;
        return true;
    }
    // n octets as semi-octet digits, the filler dropped.
    bool digits(int octets, std::string *out) {
        // Checks the complete field first, so out gets either all of its digits or none. "21F3"
        // read as two octets gives "123".
        if (!need(2 * octets)) return false;
        char buf[3];
        for (int i = 0; i < octets; ++i) {
            char pair[3] = {hex_[pos_ + 2 * i], hex_[pos_ + 2 * i + 1], '\0'};
            get_octet_str_swapped(pair, buf);
            out->append(buf);
        }
        pos_ += 2 * octets;
        return true;
    }
    bool bytes(int octets, std::string *out) {
        if (!need(2 * octets)) return false;
        for (int i = 0; i < octets; ++i)
            out->push_back(static_cast<char>(hexval(hex_[pos_ + 2 * i]) << 4 |
                                             hexval(hex_[pos_ + 2 * i + 1])));
        pos_ += 2 * octets;
        return true;
    }
    // The rest of the input as bytes, without moving.
    std::string rest() const {
        // Needed for the user data header, whose length is known only once it has been parsed; the
        // caller then skips that many octets.
        std::string out;
        for (int i = pos_; i + 1 < len_; i += 2)
            out.push_back(static_cast<char>(hexval(hex_[i]) << 4 | hexval(hex_[i + 1])));
        return out;
    }
    int pos() const { return pos_; }
    const char *at() const { return hex_ + pos_; }

private:
    const char *fn_;
    const char *name_;
    const char *hex_;
    int len_;
    int pos_ = 0;
};

// An address field: digit count, type octet, digits.  An alphanumeric
// address (TON 5) holds GSM septets; its count is in semi-octets.
bool read_address(Reader &r, std::string *addr, int *ton, int *npi) {
    int count = 0, type = 0;
    if (!r.octet(&count) || !r.octet(&type)) return false;
    *ton = (type >> 4) & 0x07;
    *npi = type & 0x0F;
    // The count is in semi-octets, and an odd one still fills a whole octet: 11 digits take 6
    // octets.
    int octets = (count + 1) / 2;
    if (*ton != GSM_TON_ALPHANUMERIC) return r.digits(octets, addr);
    std::string packed;
    if (!r.bytes(octets, &packed)) return false;
    // Undoes the count from gsm_encode by rounding down: a count of 9 is 36 bits and gives 5
    // septets, the spare bit being padding.
    int septets = count * 4 / 7;
    std::vector<char> gsm(static_cast<size_t>(septets) + 1);
    gsm_decode2(packed.data(), gsm.data(), septets, 0);
    vbuf_owner text;
    conv_gsm_to_iso88591(gsm.data(), septets, &text, '?');
    addr->assign(vbuf_tostring(&text), text.len);
    return true;
}

// Every error return after qe_create must pass through here, or the entry would leak.
QE *fail(QE *qe) {
    qe_free0(qe);
    return nullptr;
}

}  // namespace

extern "C" QE *gsm_unpack_tpdu2(const char *name, const char *hex, int hexlen, int flags) {
    const char *fn = "gsm_unpack_tpdu";
    if (name == nullptr) name = "";
    if (hex == nullptr || hexlen < 0) return nullptr;
    if (hexlen % 2 != 0) {
        xlog(XLOG_ERROR, "%s: %s tpdu length is odd (%d), hex data is invalid\n", fn, name, hexlen);
        return nullptr;
    }
    // Done for the whole text before the entry is created, so that no field reader has to deal
    // with a digit value below 0.
    for (int i = 0; i < hexlen; ++i) {
        if (hexval(hex[i]) < 0) {
            xlog(XLOG_ERROR, "%s: %s tpdu holds a character that is not hex at offset %d\n", fn,
                 name, i);
            return nullptr;
        }
    }
    QE *qe = qe_create();
    if (qe == nullptr) return nullptr;
    xlog(XLOG_DEBUG, "%s: %s message=%.*s\n", fn, name, hexlen, hex);
    Reader r(fn, name, hex, hexlen);

    // Unlike in the other address fields, this length counts octets and includes the type octet,
    // hence l - 1 for the digits. A length of 0 has no type octet either. The number is only
    // logged, not stored in the entry.
    if (flags & GSM_TPDU_SCA) {
        int l = 0;
        if (!r.octet(&l)) return fail(qe);
        std::string sc;
        int type = 0;
        if (l > 0 && (!r.octet(&type) || !r.digits(l - 1, &sc))) return fail(qe);
        xlog(XLOG_DEBUG, "%s: %s sca len=%d type=0x%02x\n", fn, name, l, type);
        xlog(XLOG_DEBUG, "%s: %s sc=%s\n", fn, name, sc.c_str());
    }

    int fo = 0;
    if (!r.octet(&fo)) return fail(qe);
    // The two lowest bits give the message type (0 DELIVER, 1 SUBMIT), and 0x18 tells which
    // validity period a SUBMIT carries further on.
    int mti = fo & 0x03, vpf = fo & 0x18;
    if (fo & 0x20) qe_option_addint(qe, ZRP_KEY_DLR, 1);
    bool udhi = (fo & 0x40) != 0;
    xlog(XLOG_DEBUG, "%s: %s mti=%d vpf=0x%02x\n", fn, name, mti, vpf);

    if (mti == 0 || mti == 1) {
        if (mti == 1 && !r.skip(1)) return fail(qe);  // TP-MR
        std::string addr;
        int ton = 0, npi = 0;
        if (!read_address(r, &addr, &ton, &npi)) return fail(qe);
        xlog(XLOG_DEBUG, "%s: %s address=%s ton=%d npi=%d\n", fn, name, addr.c_str(), ton, npi);
        // A SUBMIT names the receiver and a DELIVER the sender, so the same field goes to
        // different options.
        bool dest = mti == 1;
        qe_option_addint(qe, dest ? ZRP_KEY_DESTADDRTON : ZRP_KEY_SOURCEADDRTON, ton);
        qe_option_addint(qe, dest ? ZRP_KEY_DESTADDRNPI : ZRP_KEY_SOURCEADDRNPI, npi);
        qe_option_add2(qe, dest ? ZRP_KEY_DESTADDR : ZRP_KEY_SOURCEADDR, addr.data(),
                       static_cast<int>(addr.size()));
    }

    int pid = 0, dcs = 0;
    if (!r.octet(&pid) || !r.octet(&dcs)) return fail(qe);
    xlog(XLOG_DEBUG, "%s: %s pid=0x%02x dcs=0x%02x\n", fn, name, pid, dcs);
    int msgclass = -1;
    int charcode = gsm_dcs_charcode(dcs, &msgclass);
    // The raw value is kept because charcode cannot express all of it: a compressed text gets no
    // CHARCODE option at all, and only this one still shows its coding.
    qe_option_addint(qe, ZRP_KEY_ORIGINAL_DCS, dcs);
    if (charcode != CHARCODE_UNKNOWN) qe_option_addint(qe, ZRP_KEY_CHARCODE, charcode);
    if (msgclass >= 0) qe_option_addint(qe, ZRP_KEY_MSGCLASS, msgclass);

    if (mti == 1) {
        // The period takes one octet in relative form, seven in the two longer forms and none when
        // absent. A wrong size here would shift each field that follows.
        int vp = vpf == 0x10 ? 1 : (vpf == 0x08 || vpf == 0x18) ? 7 : 0;
        if (!r.skip(vp)) return fail(qe);
    } else if (mti == 0) {
        if (!r.skip(7)) return fail(qe);  // TP-SCTS
    }

    int udl = 0;
    if (!r.octet(&udl)) return fail(qe);
    bool octet_coded = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
    int u = 0, h = 0, f = 0;
    if (udhi) {
        std::string rest = r.rest();
        // The header is parsed from a copy of everything left, and u receives its size in octets,
        // which the reader then skips.
        if (qe_update_udh(qe, rest.data(), &u, static_cast<int>(rest.size()), 0) != 0)
            return fail(qe);
        if (!r.skip(u)) return fail(qe);
        header_septets(u, &h, &f);
    }
    // TP-UDL counts octets or septets depending on the coding, so the header is subtracted in the
    // same unit. With a 6-octet header, 140 octets leave 134, and 160 septets leave 160 - 7 = 153.
    int msglen = octet_coded ? udl - u : udl - h;
    if (octet_coded) f = 0;
    xlog(XLOG_DEBUG, "%s: %s msglen=%d align=%d datalen=%d (ptr-ptr0 = %ld)\n", fn, name, msglen, f,
         udl, static_cast<long>(r.pos()));
    if (msglen < 0) {
        // The header claims more of the user data than TP-UDL gives.
        xlog(XLOG_ERROR, "%s: %s user data length %d is shorter than its header (%d)\n", fn, name,
             udl, u);
        return fail(qe);
    }

    std::string text;
    if (octet_coded) {
        if (!r.bytes(msglen, &text)) return fail(qe);
    } else {
        std::string packed;
        // The fill bits share the first octet with the text, so they count towards the size: 153
        // septets after 1 bit need 134 octets.
        if (!r.bytes(octets_for(f, msglen), &packed)) return fail(qe);
        std::vector<char> septets(static_cast<size_t>(msglen) + 1);
        gsm_decode2(packed.data(), septets.data(), msglen, f);
        // The length is given explicitly because "@" is 0 in the GSM alphabet and would otherwise
        // end the text early.
        text.assign(septets.data(), static_cast<size_t>(msglen));
    }
    // The text is stored as received, as GSM values, raw octets or UCS-2; CHARCODE tells a reader
    // of the entry which it is.
    qe_option_add2(qe, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    return qe;
}

extern "C" QE *gsm_unpack_tpdu(const connectorchild_t *cc, const char *hex, int hexlen) {
    if (cc != nullptr) {
        // Address formatting, DCS parsing and the GSMNOSCA_IN flag belong to
        // the connector engine, which this program does not contain.
        xlog(XLOG_ERROR, "%s: connector rules are not available in this program\n", __func__);
        return nullptr;
    }
    return gsm_unpack_tpdu2(nullptr, hex, hexlen, GSM_TPDU_SCA);
}
