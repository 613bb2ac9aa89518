// User data header: parse and generate.
#include "model/udh.h"

#include <string.h>

#include <array>

#include "base/log.h"

namespace {

// A header is at most 256 bytes: UDHL is one octet.
constexpr int kMaxHeader = 256;

// Element types that may occur more than once (3GPP TS 23.040); an element
// of any other type replaces an earlier one of its type.
bool is_repeatable(int type) {
    return type == 1 || type == 7 || (type >= 10 && type <= 21) || (type >= 23 && type <= 25) ||
           type == 33;
}

// Match callback for pbuf_removebyfunc; arg must point to an int holding the element type, as
// udh_parse passes with &iei.
int is_type(void *element, const void *arg) {
    return static_cast<udhfield_t *>(element)->type == *static_cast<const int *>(arg);
}

// The binary header built on the stack; the generator and the length
// calculation share it so that they can never disagree.
struct Header {
    std::array<unsigned char, kMaxHeader> b{};
    int len = 0;

    // put and put16 check nothing, so room has to be known beforehand. Ports and concatenation
    // take at most 1 + 6 + 6 = 13 bytes and need no test; only the kept elements, whose size is
    // variable, are tested with this.
    bool fits(int n) const { return len + n <= kMaxHeader; }
    void put(int byte) { b[static_cast<size_t>(len++)] = static_cast<unsigned char>(byte & 0xFF); }
    void put16(int v) {
        put((v >> 8) & 0xFF);
        put(v & 0xFF);
    }
};

// Writes ports, then concatenation, then the kept elements in list order. A null header ends with
// len 0, so callers that see a non-zero len may dereference udh.
void build(const udh_t *udh, Header *h) {
    h->len = 0;
    if (udh == nullptr) return;
    h->put(0);  // UDHL, written at the end
    if (udh->destport >= 0) {
        // An unset source port goes out as 0, because both port elements have a mandatory source
        // field.
        const int src = udh->sourceport == -1 ? 0 : udh->sourceport;
        // The 8-bit form is used only if port_tag permits it and both values fit one octet: with
        // tag 4, ports 200 and 300 are still written as 16-bit, since 300 would be cut to 44.
        if (udh->port_tag == UDH_IEI_PORT16 || udh->destport > 255 || src > 255 || src < 0) {
            h->put(UDH_IEI_PORT16);
            h->put(4);
            h->put16(udh->destport);
            h->put16(src);
        } else {
            h->put(UDH_IEI_PORT8);
            h->put(2);
            h->put(udh->destport);
            h->put(src);
        }
    }
    // A plain one-part message (concatmax 1) gets no concatenation element unless the flag asks
    // for it, even if the parsed header had one.
    if (udh->concatref != -1 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_FORCE_CONCAT))) {
        // The width follows the value, not the element that was parsed: a reference of 5 read from
        // a 16-bit element is written again in the 8-bit form.
        if (udh->concatref >= 0 && udh->concatref <= 255) {
            h->put(UDH_IEI_CONCAT8);
            h->put(3);
            h->put(udh->concatref);
        } else {
            h->put(UDH_IEI_CONCAT16);
            h->put(4);
            h->put16(udh->concatref);
        }
        h->put(udh->concatmax);
        h->put(udh->concatseq);
    }
    for (int i = 0; i < pbuf_size(udh->fields); i++) {
        auto *f = static_cast<const udhfield_t *>(pbuf_getat(udh->fields, i));
        if (f == nullptr) continue;
        const int dlen = vbuf_length(&f->data);
        // An element that cannot be written whole would make the header
        // inconsistent on the wire; it is left out instead.
        if (dlen > 255 || !h->fits(2 + dlen)) {
            xlog(XLOG_DEBUG, "%s: element type %d of %d bytes does not fit the header, left out\n",
                 __func__, f->type, dlen);
            // The loop goes on, so a later, smaller element can still be written.
            continue;
        }
        h->put(f->type);
        h->put(dlen);
        memcpy(&h->b[static_cast<size_t>(h->len)], vbuf_tostring(&f->data),
               static_cast<size_t>(dlen));
        h->len += dlen;
    }
    // Only the UDHL placeholder was written, so there is no header at all rather than one with
    // UDHL 0.
    if (h->len == 1) {
        h->len = 0;
        return;
    }
    // UDHL does not count itself. An 8-bit concatenation alone makes len 6 and UDHL 5; a full
    // header of 256 bytes gives 255, which just fits the octet.
    h->b[0] = static_cast<unsigned char>(h->len - 1);
}

void fields_clear(udh_t *udh) {
    pbuf_free(udh->fields);
    udh->fields = nullptr;
}

// Gives the parsers one exit that keeps the rule of freeing the header on error; a null udh is
// fine here because udh_free accepts it.
udh_t *fail(udh_t *udh) {
    udh_free(udh);
    return nullptr;
}

}  // namespace

extern "C" {

// Null data or a length of zero or less gives an element with empty data, not a failure; null is
// returned only when the allocation fails.
udhfield_t *udhfield_create(int type, const char *data, int len) {
    auto *f = static_cast<udhfield_t *>(oqa_malloc(sizeof(udhfield_t)));
    if (f == nullptr) return nullptr;
    f->type = type;
    vbuf_init0(&f->data);
    if (data != nullptr && len > 0) vbuf_append2(&f->data, data, len);
    return f;
}

void udhfield_free(void *field) {
    auto *f = static_cast<udhfield_t *>(field);
    if (f == nullptr) return;
    vbuf_freeptr(&f->data);
    oqa_free(f);
}

// The numeric fields start at -1 because 0 is a valid reference or port. With port_tag at 16-bit,
// ports set by hand are written in the 16-bit form even when they are small.
udh_t *udh_create(int flags) {
    auto *udh = static_cast<udh_t *>(oqa_calloc(1, sizeof(udh_t)));
    if (udh == nullptr) return nullptr;
    udh->concatref = -1;
    udh->concatmax = -1;
    udh->concatseq = -1;
    udh->port_tag = UDH_IEI_PORT16;
    udh->sourceport = -1;
    udh->destport = -1;
    udh->fields = nullptr;
    udh->flags = flags;
    udh->locking_table = 0;
    udh->shift_table = 0;
    return udh;
}

udh_t *udh_duplicate(const udh_t *udh) {
    if (udh == nullptr) return nullptr;
    udh_t *copy = udh_create(udh->flags);
    if (copy == nullptr) return nullptr;
    // The struct assignment below also copies the source's list pointer. The copy's own is kept
    // and put back, otherwise both headers would own, and later free, the same list.
    pbuf_t *fields = copy->fields;
    *copy = *udh;
    copy->fields = fields;
    for (int i = 0; i < pbuf_size(udh->fields); i++) {
        auto *f = static_cast<const udhfield_t *>(pbuf_getat(udh->fields, i));
        if (f == nullptr) continue;
        if (copy->fields == nullptr) copy->fields = pbuf_create(4, 0, udhfield_free);
        udhfield_t *c = udhfield_create(f->type, vbuf_tostring(&f->data), vbuf_length(&f->data));
        // The new element belongs to the list only after a successful append, so on failure it is
        // freed separately before the partly filled copy.
        if (copy->fields == nullptr || c == nullptr || pbuf_append(copy->fields, c) != 0) {
            udhfield_free(c);
            udh_free(copy);
            return nullptr;
        }
    }
    return copy;
}

void udh_free(udh_t *udh) {
    if (udh == nullptr) return;
    fields_clear(udh);
    oqa_free(udh);
}

udh_t *udh_parse(udh_t *udh, const char *buf, int *xlen, int maxlen) {
    if (xlen != nullptr) *xlen = 0;
    if (buf == nullptr || maxlen <= 0) return fail(udh);
    xlog(XLOG_DEBUG, "%s: enter maxlen=%d\n", __func__, maxlen);
    const auto *p = reinterpret_cast<const unsigned char *>(buf);
    const int udhl = p[0];
    // The header occupies UDHL + 1 bytes; all of them must be there.
    if (udhl + 1 > maxlen) {
        xlog(XLOG_INFO, "udh_parse: Invalid UDH length len=%d maxlen=%d.\n", udhl, maxlen);
        return fail(udh);
    }
    if (udh == nullptr) {
        udh = udh_create(0);
        if (udh == nullptr) return nullptr;
    } else {
        // This also nulls the pointer, so the first opaque element below starts a new list.
        fields_clear(udh);
    }
    const unsigned char *ie = p + 1;
    int i = 0;
    int iedl = 0;
    // An element needs at least its two octets IEI and IEDL. One stray octet at the end stops the
    // loop with i at udhl - 1, which the check after the loop rejects; UDHL 0 skips the loop and
    // is accepted as an empty header.
    while (i < udhl - 1) {
        const int iei = ie[i];
        iedl = ie[i + 1];
        // Octets left for data after IEI and IEDL: with UDHL 5 and i 0 this is 3, exactly an 8-bit
        // concatenation.
        const int left = udhl - i - 2;
        const unsigned char *d = ie + i + 2;
        xlog(XLOG_DEBUG2, "udh_parse: type=%d len=%d\n", iei, iedl);
        int wanted = -1;
        switch (iei) {
            case UDH_IEI_CONCAT8:
                wanted = 3;
                break;
            case UDH_IEI_CONCAT16:
            case UDH_IEI_PORT16:
                wanted = 4;
                break;
            case UDH_IEI_PORT8:
                wanted = 2;
                break;
            case UDH_IEI_SINGLE_SHIFT:
            case UDH_IEI_LOCKING_SHIFT:
                wanted = 1;
                break;
            default:
                break;
        }
        // Together with the check against left, the exact length lets the second switch index d
        // without further tests.
        if (wanted >= 0 && iedl != wanted) {
            xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d, wanted %d\n", __func__, iedl,
                 iei, wanted);
            return fail(udh);
        }
        if (iedl > left) {
            xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d with only %d bytes left\n",
                 __func__, iedl, iei, left);
            return fail(udh);
        }
        // A repeated element overwrites the earlier values, and both concatenation widths share
        // the same three fields, so the last one met wins.
        switch (iei) {
            case UDH_IEI_CONCAT8:
                udh->concatref = d[0];
                udh->concatmax = d[1];
                udh->concatseq = d[2];
                break;
            case UDH_IEI_CONCAT16:
                udh->concatref = (d[0] << 8) | d[1];
                udh->concatmax = d[2];
                udh->concatseq = d[3];
                break;
            case UDH_IEI_PORT8:
                udh->port_tag = UDH_IEI_PORT8;
                udh->destport = d[0];
                udh->sourceport = d[1];
                break;
            case UDH_IEI_PORT16:
                udh->port_tag = UDH_IEI_PORT16;
                udh->destport = (d[0] << 8) | d[1];
                udh->sourceport = (d[2] << 8) | d[3];
                break;
            case UDH_IEI_SINGLE_SHIFT:
                udh->shift_table = d[0];
                break;
            case UDH_IEI_LOCKING_SHIFT:
                udh->locking_table = d[0];
                break;
            default: {
                if (udh->fields == nullptr) {
                    udh->fields = pbuf_create(4, 0, udhfield_free);
                    if (udh->fields == nullptr) return fail(udh);
                }
                // The earlier element has to go before the new one is appended, or the new one
                // would match and be removed too.
                if (!is_repeatable(iei)) pbuf_removebyfunc(udh->fields, is_type, &iei);
                udhfield_t *f = udhfield_create(iei, reinterpret_cast<const char *>(d), iedl);
                if (f == nullptr || pbuf_append(udh->fields, f) != 0) {
                    udhfield_free(f);
                    return fail(udh);
                }
                break;
            }
        }
        // Part 3 of 2 is rejected, while a sequence number of 0 passes.
        if ((iei == UDH_IEI_CONCAT8 || iei == UDH_IEI_CONCAT16) && udh->concatseq > udh->concatmax) {
            xlog(XLOG_DEBUG, "%s: UDH has seq no %d which is larger than seq max %d\n", __func__,
                 udh->concatseq, udh->concatmax);
            return fail(udh);
        }
        i += 2 + iedl;
    }
    if (i != udhl) {
        xlog(XLOG_INFO, "udh_parse: Invalid length %d, len=%d (%d)\n", i, udhl, iedl);
        return fail(udh);
    }
    // Set only on success, so callers can use it as the offset of the first byte after the header.
    if (xlen != nullptr) *xlen = udhl + 1;
    return udh;
}

int udh_generate(const udh_t *udh, vbuf_t *dest) {
    if (dest == nullptr) return 0;
    vbuf_init(dest);
    Header h;
    build(udh, &h);
    if (h.len == 0) return 0;
    xlog(XLOG_DEBUG, "%s: sourceport %d destport %d => len=%d\n", __func__, udh->sourceport,
         udh->destport, h.len);
    return vbuf_append2(dest, h.b.data(), h.len);
}

int udh_generatehex(const udh_t *udh, vbuf_t *dest) {
    if (dest == nullptr) return 0;
    vbuf_init(dest);
    Header h;
    build(udh, &h);
    if (h.len == 0) return 0;
    return vbuf_appendhex2(dest, h.b.data(), h.len);
}

// Runs the full build, so elements that are left out are not counted.
int udh_length(const udh_t *udh) {
    Header h;
    build(udh, &h);
    return h.len;
}

int udh_generate_cdma(udh_t *udh, vbuf_t *dest) {
    if (dest == nullptr) return 0;
    vbuf_init(dest);
    if (udh == nullptr || (udh->sourceport == -1 && udh->destport == -1)) return 0;
    // The defaults make a header without concatenation count as part 1, so its ports are written;
    // later parts leave dest empty and return 0.
    if (udh->concatmax == -1) udh->concatmax = 1;
    if (udh->concatseq == -1) udh->concatseq = 1;
    if (udh->concatseq == 1) {
        unsigned char b[4];
        const int src = udh->sourceport & 0xFFFF;
        const int dst = udh->destport & 0xFFFF;
        b[0] = static_cast<unsigned char>(src >> 8);
        b[1] = static_cast<unsigned char>(src & 0xFF);
        b[2] = static_cast<unsigned char>(dst >> 8);
        b[3] = static_cast<unsigned char>(dst & 0xFF);
        vbuf_append2(dest, b, 4);
    }
    xlog(XLOG_DEBUG, "%s: len=%d\n", __func__, vbuf_length(dest));
    return vbuf_length(dest);
}

// concatseq must be set before the call, since the ports are read only when it is exactly 1. For
// any other value, -1 included, the header comes back unchanged.
udh_t *udh_parse_cdma(udh_t *udh, const char *buf, int *xlen, int maxlen) {
    if (xlen != nullptr) *xlen = 0;
    if (buf == nullptr || maxlen <= 3 || udh == nullptr) return fail(udh);
    if (udh->concatseq == 1) {
        const auto *p = reinterpret_cast<const unsigned char *>(buf);
        udh->sourceport = (p[0] << 8) | p[1];
        udh->destport = (p[2] << 8) | p[3];
        if (xlen != nullptr) *xlen = 4;
    }
    return udh;
}

}  // extern "C"
