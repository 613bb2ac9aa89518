// Tagged binary record codec: field shapes, record layouts of every store.
#include "store/storage.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"

namespace {

// ---- byte order -------------------------------------------------------------------------

void put_le32(vbuf_t *v, uint32_t x) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
    vbuf_append2(v, b, 4);
}

void put_le64(vbuf_t *v, uint64_t x) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
    vbuf_append2(v, b, 8);
}

void put_be32(vbuf_t *v, uint32_t x) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(x >> (8 * (3 - i)));
    vbuf_append2(v, b, 4);
}

uint32_t get_le32(const char *p) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    uint32_t x = 0;
    for (int i = 3; i >= 0; --i) x = (x << 8) | b[i];
    return x;
}

uint64_t get_le64(const char *p) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | b[i];
    return x;
}

uint32_t get_be32(const char *p) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i) x = (x << 8) | b[i];
    return x;
}

// Bytes left between ptr and end; 0 for a missing or inverted range.
size_t left(const char *ptr, const char *end) {
    if (ptr == nullptr || end == nullptr || end <= ptr) return 0;
    return static_cast<size_t>(end - ptr);
}

// A long-string value: the length word and the bytes, wholly inside the
// record.  Null when it is not.
const char *long_string(const char *ptr, const char *end, const char **data, int *len) {
    if (left(ptr, end) < 4) return nullptr;
    int32_t n = static_cast<int32_t>(get_le32(ptr));
    if (n < 0) return nullptr;
    ptr += 4;
    if (left(ptr, end) < static_cast<size_t>(n)) return nullptr;
    *data = ptr;
    *len = n;
    return ptr + n;
}

const char *short_string(const char *ptr, const char *end, const char **data, int *len) {
    int n = 0;
    ptr = storage_unpack_int2(ptr, end, &n);
    if (ptr == nullptr) return nullptr;
    if (left(ptr, end) < static_cast<size_t>(n)) return nullptr;
    *data = ptr;
    *len = n;
    return ptr + n;
}

// A string value read with `read` (short or long form) into vbuf, which
// keeps its old content when the value is not wholly inside the record.
using StringReader = const char *(*)(const char *, const char *, const char **, int *);

const char *read_into(StringReader read, const char *ptr, const char *end, vbuf_t *vbuf) {
    const char *data = nullptr;
    int len = 0;
    ptr = read(ptr, end, &data, &len);
    if (ptr != nullptr && vbuf != nullptr) {
        vbuf_init(vbuf);
        vbuf_append2(vbuf, data, len);
    }
    return ptr;
}

// One decoded option field, pointing into the record.
struct OptionView {
    int key = -1;
    int type = ZRP_TYPE_NONE;
    int64_t number = 0;  // INT, INT64 and TIME
    const char *text = nullptr;
    int textlen = 0;
};

const char *decode_option(const char *ptr, const char *end, OptionView *o) {
    ptr = storage_getfieldkey(ptr, end, &o->key);
    if (ptr == nullptr || left(ptr, end) < 1) return nullptr;
    o->type = static_cast<unsigned char>(*ptr++);
    switch (o->type) {
    case ZRP_TYPE_INT: {
        int v = 0;
        ptr = storage_unpack_int4(ptr, end, &v);
        o->number = v;
        return ptr;
    }
    case ZRP_TYPE_STRING: return long_string(ptr, end, &o->text, &o->textlen);
    case ZRP_TYPE_TIME:
    case ZRP_TYPE_INT64: return storage_unpack_int8(ptr, end, &o->number);
    default:
        xlog(XLOG_INFO, "%s: unknown value type %d\n", "storage_extractoption", o->type);
        return nullptr;
    }
}

zrp_option_t *option_from_view(const OptionView &o) {
    switch (o.type) {
    case ZRP_TYPE_INT: return zrp_option_create_int(o.key, static_cast<int>(o.number));
    case ZRP_TYPE_STRING: return zrp_option_create_string(o.key, o.text, o.textlen);
    case ZRP_TYPE_TIME: return zrp_option_create_time(o.key, static_cast<time_t>(o.number));
    case ZRP_TYPE_INT64: return zrp_option_create_int64(o.key, o.number);
    default: return nullptr;
    }
}

// Replaces *slot with a new buffer holding len bytes of data.
bool set_vbufp(vbuf_t **slot, const char *data, int len) {
    if (*slot == nullptr) {
        *slot = vbuf_create(len + 1, 0);
        if (*slot == nullptr) return false;
    }
    vbuf_init(*slot);
    vbuf_append2(*slot, data, len);
    return true;
}

int vlen(const vbuf_t *v) { return v == nullptr ? 0 : vbuf_length(v); }
const char *vptr(const vbuf_t *v) { return v == nullptr ? nullptr : vbuf_tostring(v); }

storage_routing_t routing_hooks{};

// ---- queue entry ---------------------------------------------------------------------------

void qe_storage_pack1(zrp_option_t *option, void *arg) {
    if (option == nullptr) return;
    if (option->key == ZRP_KEY_ID || option->key == ZRP_KEY_MESSAGE_NOT_PERSISTED) return;
    storage_packoption(static_cast<vbuf_t *>(arg), option);
}

// ---- delivery report -----------------------------------------------------------------------

void put_text_short(vbuf_t *v, int key, const char *s) { storage_addfield(v, key, s); }

void recompute_keyword_without_0(dlr_t *dlr) {
    if (dlr->keyword == nullptr) {
        dlr->keyword_without_0 = nullptr;
        return;
    }
    const char *p = dlr->keyword;
    while (*p == '0') ++p;
    dlr->keyword_without_0 = p;
}

// The field loop after the header; 0 or -1.
int dlr_unpack_options(dlr_t *dlr, const char *ptr, const char *end) {
    while (ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (ptr == nullptr) return -1;
        if (key > DC_REMOTEIP) return 0;
        int v = 0;
        switch (key) {
        case DC_SOURCEADDR: ptr = storage_unpack_string_64k(ptr, end, &dlr->sourceaddr); break;
        case DC_SOURCEADDRIN: ptr = storage_unpack_vbuf_64k(ptr, end, &dlr->sourceaddrin->address); break;
        case DC_SOURCEADDRTON:
            ptr = storage_unpack_int4(ptr, end, &v);
            dlr->sourceaddrin->ton = v;
            break;
        case DC_SOURCEADDRNPI:
            ptr = storage_unpack_int4(ptr, end, &v);
            dlr->sourceaddrin->npi = v;
            break;
        case DC_DESTADDR: ptr = storage_unpack_string_64k(ptr, end, &dlr->destaddr); break;
        case DC_DESTADDRIN: ptr = storage_unpack_vbuf_64k(ptr, end, &dlr->destaddrin->address); break;
        case DC_DESTADDRTON:
            ptr = storage_unpack_int4(ptr, end, &v);
            dlr->destaddrin->ton = v;
            break;
        case DC_DESTADDRNPI:
            ptr = storage_unpack_int4(ptr, end, &v);
            dlr->destaddrin->npi = v;
            break;
        case DC_KEYWORD:
            ptr = storage_unpack_string_64k(ptr, end, &dlr->keyword);
            recompute_keyword_without_0(dlr);
            break;
        case DC_KEYWORDIN: ptr = storage_unpack_string_64k(ptr, end, &dlr->keywordin); break;
        case DC_CONNECTORNAME: ptr = storage_unpack_string_64k(ptr, end, &dlr->connectorname); break;
        case DC_ROUTE: ptr = storage_unpack_string_64k(ptr, end, &dlr->route); break;
        case DC_XUSERNAME: ptr = storage_unpack_string_64k(ptr, end, &dlr->xusername); break;
        case DC_DLRADDRESS: ptr = storage_unpack_string_64k(ptr, end, &dlr->dlraddress); break;
        case DC_DLRPID: ptr = storage_unpack_string_64k(ptr, end, &dlr->dlrpid); break;
        case DC_REMOTEIP: ptr = storage_unpack_string_64k(ptr, end, &dlr->remoteip); break;
        case DC_DELAY_SECS: ptr = storage_unpack_time_t(ptr, end, &dlr->delay.tv_sec); break;
        case DC_DELAY_USECS: ptr = storage_unpack_suseconds_t(ptr, end, &dlr->delay.tv_usec); break;
        case DC_PART: {
            char *part = nullptr;
            ptr = storage_unpack_string_64k(ptr, end, &part);
            if (ptr == nullptr) break;
            if (dlr->parts == nullptr) dlr->parts = pbuf_create(4, 4, nullptr);
            if (dlr->parts == nullptr || pbuf_append(dlr->parts, part) != 0) oqa_free(part);
            break;
        }
        case DC_OPTION: {
            zrp_option_t *o = nullptr;
            ptr = storage_extractoption(ptr, end, &o);
            if (o != nullptr) zrp_oh_add0(&dlr->options, o);
            break;
        }
        default: return -1;
        }
        if (ptr == nullptr) return -1;
    }
    return 0;
}

// ---- address translation ------------------------------------------------------------------

// The field loop after the header; false when the record is corrupt.
bool sat_unpack_options(satentry_t *e, const char *ptr, const char *end, vbuf_t *poolname,
                        vbuf_t *destaddr) {
    while (ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (ptr == nullptr) return false;
        if (left(ptr, end) < 4 || key > SAT_KEY_USERNAME) return true;
        vbuf_t **slot = nullptr;
        switch (key) {
        case SAT_KEY_DESTADDR:
        case SAT_KEY_POOLNAME:
            ptr = storage_extractvbuf(ptr, end, key == SAT_KEY_DESTADDR ? destaddr : poolname);
            if (ptr == nullptr) return false;
            continue;
        case SAT_KEY_DESTFULLNAME: slot = &e->destfullname; break;
        case SAT_KEY_MESSAGEID: slot = &e->messageid; break;
        case SAT_KEY_ORIGDESTADDR: slot = &e->destaddr; break;
        case SAT_KEY_ORIGMESSAGE: slot = &e->origmessage; break;
        case SAT_KEY_REFERENCE: slot = &e->reference; break;
        case SAT_KEY_REFERENCES: slot = &e->references; break;
        case SAT_KEY_ROUTE: slot = &e->route; break;
        case SAT_KEY_SAT_SOURCEADDR: slot = &e->sat_sourceaddr; break;
        case SAT_KEY_SOURCEADDR: slot = &e->sourceaddr; break;
        case SAT_KEY_SOURCEFULLNAME: slot = &e->sourcefullname; break;
        case SAT_KEY_SUBJECT: slot = &e->subject; break;
        case SAT_KEY_USERNAME: slot = &e->username; break;
        default: return false;
        }
        ptr = storage_extractvbufp(ptr, end, slot);
        if (ptr == nullptr) return false;
    }
    return true;
}

// ---- keyword session ----------------------------------------------------------------------

// The field loop after the header; false for a truncated field.
bool kwsession_unpack_options(kwsession_t *s, const char *ptr, const char *end) {
    routetarget_t *t = s->target;
    vbuf_t text;
    vbuf_init0(&text);
    bool ok = true;
    while (ptr < end) {
        int key = -1;
        const char *next = storage_getfieldkey(ptr, end, &key);
        if (next == nullptr || key > KWS_KEY_USERNAME) break;
        ptr = next;
        if (key == KWS_KEY_OPTION) {
            zrp_option_t *o = nullptr;
            ptr = storage_extractoption(ptr, end, &o);
            if (ptr == nullptr) {
                ok = false;
                break;
            }
            if (o != nullptr && pbuf_append(t->options, o) != 0) zrp_option_free(o);
            continue;
        }
        ptr = storage_extractvbuf(ptr, end, &text);
        if (ptr == nullptr) {
            ok = false;
            break;
        }
        switch (key) {
        case KWS_KEY_DESTADDR:
            vbuf_init(&s->destaddr);
            vbuf_appendbuf(&s->destaddr, &text);
            break;
        case KWS_KEY_SOURCEADDR:
            vbuf_init(&s->sourceaddr);
            vbuf_appendbuf(&s->sourceaddr, &text);
            break;
        case KWS_KEY_USERNAME:
            oqa_free(t->username);
            t->username = xstrndup(vbuf_tostring(&text), vbuf_length(&text));
            break;
        case KWS_KEY_TARGET:
            routing_hooks.addout(t, vbuf_tostring(&text), nullptr);
            break;
        default: break;
        }
    }
    vbuf_freeptr(&text);
    return ok;
}

// ---- keyword store -------------------------------------------------------------------------

void put_decimal(vbuf_t *v, int key, int64_t value) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    storage_packbuf2(v, key, buf, n);
}

}  // namespace

extern "C" {

void storage_set_routing(const storage_routing_t *routing) {
    routing_hooks = routing != nullptr ? *routing : storage_routing_t{};
}

const storage_routing_t *storage_get_routing(void) { return &routing_hooks; }

// ---- writers -----------------------------------------------------------------------------------

void storage_addfieldkey(vbuf_t *vbuf, int key) {
    if (key >= 0 && key < 255) {
        vbuf_appendbyte(vbuf, key);
        return;
    }
    vbuf_appendbyte(vbuf, 0xFF);
    put_be32(vbuf, static_cast<uint32_t>(key));
}

void storage_packint(vbuf_t *target, int key, int value) {
    storage_addfieldkey(target, key);
    put_le32(target, static_cast<uint32_t>(value));
}

void storage_packtime(vbuf_t *target, int key, time_t value) {
    storage_addfieldkey(target, key);
    put_le64(target, static_cast<uint64_t>(value));
}

void storage_packbuf2(vbuf_t *target, int key, const void *data, int len) {
    if (target == nullptr || data == nullptr || len <= 0) return;
    storage_addfieldkey(target, key);
    put_le32(target, static_cast<uint32_t>(len));
    vbuf_append2(target, data, len);
}

void storage_packbuf(vbuf_t *target, int key, const char *data) {
    if (data == nullptr) return;
    storage_packbuf2(target, key, data, static_cast<int>(strlen(data)));
}

void storage_packvbuf(vbuf_t *target, int key, const vbuf_t *data) {
    storage_packbuf2(target, key, vptr(data), vlen(data));
}

void storage_addfield2(vbuf_t *vbuf, int field, const void *value, int len) {
    if (vbuf == nullptr || value == nullptr) return;
    if (len < 0) len = static_cast<int>(strlen(static_cast<const char *>(value)));
    if (len == 0) return;
    // Addresses, names and ids never come near the limit; a longer value is
    // cut rather than dropped, so what is kept still identifies the record.
    if (len > STORAGE_SHORTSTRING_MAX) len = STORAGE_SHORTSTRING_MAX;
    storage_addfieldkey(vbuf, field);
    vbuf_appendbyte(vbuf, (len >> 8) & 0xFF);
    vbuf_appendbyte(vbuf, len & 0xFF);
    vbuf_append2(vbuf, value, len);
}

void storage_addfield(vbuf_t *vbuf, int field, const char *value) {
    storage_addfield2(vbuf, field, value, -1);
}

void storage_addfield_vbuf(vbuf_t *vbuf, int field, const vbuf_t *value) {
    if (value == nullptr) return;
    storage_addfield2(vbuf, field, vbuf_tostring(value), vbuf_length(value));
}

void storage_packoption(vbuf_t *vbuf, const zrp_option_t *option) {
    if (vbuf == nullptr || option == nullptr) return;
    switch (option->valuetype) {
    case ZRP_TYPE_INT:
        storage_addfieldkey(vbuf, option->key);
        vbuf_appendbyte(vbuf, ZRP_TYPE_INT);
        put_le32(vbuf, static_cast<uint32_t>(option->u.value));
        break;
    case ZRP_TYPE_STRING:
        storage_addfieldkey(vbuf, option->key);
        vbuf_appendbyte(vbuf, ZRP_TYPE_STRING);
        put_le32(vbuf, option->vbuf.len);
        vbuf_append2(vbuf, vbuf_tostring(&option->vbuf), static_cast<int>(option->vbuf.len));
        break;
    case ZRP_TYPE_TIME:
        storage_addfieldkey(vbuf, option->key);
        vbuf_appendbyte(vbuf, ZRP_TYPE_TIME);
        put_le64(vbuf, static_cast<uint64_t>(option->u.tm));
        break;
    case ZRP_TYPE_INT64:
        storage_addfieldkey(vbuf, option->key);
        vbuf_appendbyte(vbuf, ZRP_TYPE_INT64);
        put_le64(vbuf, static_cast<uint64_t>(option->u.value64));
        break;
    default: break;
    }
}

void storage_pack_qe(vbuf_t *vbuf, QE *qe) {
    if (vbuf == nullptr) return;
    static const char reserved[4] = {0, 0, 0, 0};
    vbuf_append2(vbuf, reserved, 4);
    qe_foreach_option(qe, qe_storage_pack1, vbuf);
}

void storage_pack_qe_record(vbuf_t *vbuf, const char *connectorname, QE *qe) {
    if (vbuf == nullptr) return;
    if (connectorname != nullptr) vbuf_append(vbuf, connectorname);
    vbuf_appendbyte(vbuf, 0);
    storage_pack_qe(vbuf, qe);
}

void storage_pack_dlr(vbuf_t *vbuf, const dlr_t *dlr) {
    if (vbuf == nullptr || dlr == nullptr) return;
    put_le32(vbuf, static_cast<uint32_t>(dlr->status));
    put_le32(vbuf, static_cast<uint32_t>(dlr->flags));
    put_le64(vbuf, static_cast<uint64_t>(dlr->created));
    put_le64(vbuf, static_cast<uint64_t>(dlr->expires));
    put_le64(vbuf, static_cast<uint64_t>(dlr->expired));
    put_le64(vbuf, static_cast<uint64_t>(dlr->submitted));
    put_le64(vbuf, static_cast<uint64_t>(dlr->donets));
    const typed_address_t *sin = dlr->sourceaddrin;
    const typed_address_t *din = dlr->destaddrin;
    put_text_short(vbuf, DC_SOURCEADDR, dlr->sourceaddr);
    if (sin != nullptr) storage_addfield_vbuf(vbuf, DC_SOURCEADDRIN, &sin->address);
    storage_packint(vbuf, DC_SOURCEADDRTON, sin != nullptr ? sin->ton : 0);
    storage_packint(vbuf, DC_SOURCEADDRNPI, sin != nullptr ? sin->npi : 0);
    put_text_short(vbuf, DC_DESTADDR, dlr->destaddr);
    if (din != nullptr) storage_addfield_vbuf(vbuf, DC_DESTADDRIN, &din->address);
    storage_packint(vbuf, DC_DESTADDRTON, din != nullptr ? din->ton : 0);
    storage_packint(vbuf, DC_DESTADDRNPI, din != nullptr ? din->npi : 0);
    put_text_short(vbuf, DC_KEYWORD, dlr->keyword);
    put_text_short(vbuf, DC_KEYWORDIN, dlr->keywordin);
    put_text_short(vbuf, DC_CONNECTORNAME, dlr->connectorname);
    put_text_short(vbuf, DC_ROUTE, dlr->route);
    put_text_short(vbuf, DC_XUSERNAME, dlr->xusername);
    put_text_short(vbuf, DC_DLRADDRESS, dlr->dlraddress);
    put_text_short(vbuf, DC_DLRPID, dlr->dlrpid);
    storage_packtime(vbuf, DC_DELAY_SECS, dlr->delay.tv_sec);
    storage_packint(vbuf, DC_DELAY_USECS, static_cast<int>(dlr->delay.tv_usec));
    for (int i = 0; i < pbuf_size(dlr->parts); ++i) {
        const char *part = static_cast<const char *>(pbuf_getat(dlr->parts, i));
        if (part != nullptr) put_text_short(vbuf, DC_PART, part);
    }
    put_text_short(vbuf, DC_REMOTEIP, dlr->remoteip);
    for (int i = 0; i < dlr->options.noptions; ++i) {
        const zrp_option_t *o = dlr->options.options[i];
        if (o == nullptr || o->key <= 0 || zrp_option_isdeleted(o)) continue;
        storage_addfieldkey(vbuf, DC_OPTION);
        storage_packoption(vbuf, o);
    }
}

void storage_pack_sat(vbuf_t *vbuf, const satentry_t *e, const char *destaddr, const char *poolname) {
    if (vbuf == nullptr || e == nullptr) return;
    put_le64(vbuf, static_cast<uint64_t>(e->expire));
    put_le32(vbuf, static_cast<uint32_t>(e->origmessage_charset));
    storage_packbuf(vbuf, SAT_KEY_DESTADDR, destaddr);
    storage_packvbuf(vbuf, SAT_KEY_DESTFULLNAME, e->destfullname);
    storage_packvbuf(vbuf, SAT_KEY_MESSAGEID, e->messageid);
    storage_packvbuf(vbuf, SAT_KEY_ORIGDESTADDR, e->destaddr);
    storage_packvbuf(vbuf, SAT_KEY_ORIGMESSAGE, e->origmessage);
    storage_packbuf(vbuf, SAT_KEY_POOLNAME, poolname);
    storage_packvbuf(vbuf, SAT_KEY_REFERENCE, e->reference);
    storage_packvbuf(vbuf, SAT_KEY_REFERENCES, e->references);
    storage_packvbuf(vbuf, SAT_KEY_ROUTE, e->route);
    storage_packvbuf(vbuf, SAT_KEY_SAT_SOURCEADDR, e->sat_sourceaddr);
    storage_packvbuf(vbuf, SAT_KEY_SOURCEADDR, e->sourceaddr);
    storage_packvbuf(vbuf, SAT_KEY_SOURCEFULLNAME, e->sourcefullname);
    storage_packvbuf(vbuf, SAT_KEY_SUBJECT, e->subject);
    storage_packvbuf(vbuf, SAT_KEY_USERNAME, e->username);
}

void storage_pack_kwsession(vbuf_t *vbuf, const kwsession_t *s) {
    if (vbuf == nullptr || s == nullptr) return;
    const routetarget_t *t = s->target;
    put_le64(vbuf, static_cast<uint64_t>(s->expires));
    put_le32(vbuf, static_cast<uint32_t>(s->lifetime));
    put_le32(vbuf, (t != nullptr && t->lb) ? 1u : 0u);
    storage_packvbuf(vbuf, KWS_KEY_DESTADDR, &s->destaddr);
    storage_packvbuf(vbuf, KWS_KEY_SOURCEADDR, &s->sourceaddr);
    if (t == nullptr) return;
    storage_packbuf(vbuf, KWS_KEY_USERNAME, t->username);
    if (t->group != nullptr) {
        storage_packbuf(vbuf, KWS_KEY_TARGET, routing_hooks.group_name(t->group));
    } else {
        for (int i = 0; i < pbuf_size(t->outs); ++i) {
            const auto *c = static_cast<const connector_t *>(pbuf_getat(t->outs, i));
            if (c != nullptr) storage_packbuf(vbuf, KWS_KEY_TARGET, routing_hooks.connector_name(c));
        }
    }
    for (int i = 0; i < pbuf_size(t->options); ++i) {
        const auto *o = static_cast<const zrp_option_t *>(pbuf_getat(t->options, i));
        if (o == nullptr) continue;
        storage_addfieldkey(vbuf, KWS_KEY_OPTION);
        storage_packoption(vbuf, o);
    }
}

void storage_pack_kwentry(vbuf_t *vbuf, const kwentry_t *e) {
    if (vbuf == nullptr || e == nullptr) return;
    storage_packvbuf(vbuf, ZRP_KEY_ID, e->qeid_s);
    storage_packvbuf(vbuf, ZRP_KEY_MESSAGEIDIN, e->kw);
    storage_packvbuf(vbuf, ZRP_KEY_SOURCEADDR, e->source_out);
    storage_packvbuf(vbuf, ZRP_KEY_DESTADDR, e->dest_out);
    storage_packvbuf(vbuf, ZRP_KEY_SMSCID, e->kw_out);
    if (e->dlr >= 0) put_decimal(vbuf, ZRP_KEY_DLR, e->dlr);
    if (e->sent_at != 0) put_decimal(vbuf, ZRP_KEY_ENDSECS, e->sent_at);
    storage_packvbuf(vbuf, ZRP_KEY_USERNAME, e->username);
    storage_packbuf2(vbuf, 0, "X", 1);
}

void storage_pack_qeinfo(vbuf_t *vbuf, const qeinfo_t *q) {
    if (vbuf == nullptr || q == nullptr) return;
    storage_packtime(vbuf, ZRP_KEY_STARTSECS, q->startsecs);
    storage_packint(vbuf, ZRP_KEY_STATUS, static_cast<int>(q->status));
    storage_packvbuf(vbuf, ZRP_KEY_USERNAME, &q->username);
}

void storage_pack_connectorstate(vbuf_t *vbuf, const connectorstate_t *cs) {
    if (vbuf == nullptr || cs == nullptr || cs->flags == 0) return;
    storage_packint(vbuf, CSKEY_FLAGS, cs->flags);
}

// ---- position readers ------------------------------------------------------------------------

const char *storage_getfieldkey(const char *ptr, const char *end, int *key) {
    *key = -1;
    size_t n = left(ptr, end);
    if (n == 0) return nullptr;
    unsigned char b = static_cast<unsigned char>(*ptr);
    if (b != 0xFF) {
        if (n < 2) return nullptr;
        *key = b;
        return ptr + 1;
    }
    if (n < 5) return nullptr;
    uint32_t k = get_be32(ptr + 1);
    if (k > static_cast<uint32_t>(INT_MAX)) return nullptr;
    *key = static_cast<int>(k);
    return ptr + 5;
}

const char *storage_unpack_int2(const char *ptr, const char *end, int *value) {
    if (left(ptr, end) < 2) return nullptr;
    const auto *b = reinterpret_cast<const unsigned char *>(ptr);
    *value = (b[0] << 8) | b[1];
    return ptr + 2;
}

const char *storage_unpack_int4(const char *ptr, const char *end, int *value) {
    if (left(ptr, end) < 4) return nullptr;
    *value = static_cast<int32_t>(get_le32(ptr));
    return ptr + 4;
}

const char *storage_unpack_int8(const char *ptr, const char *end, int64_t *value) {
    if (left(ptr, end) < 8) return nullptr;
    *value = static_cast<int64_t>(get_le64(ptr));
    return ptr + 8;
}

const char *storage_unpack_time_t(const char *ptr, const char *end, time_t *value) {
    int64_t v = 0;
    ptr = storage_unpack_int8(ptr, end, &v);
    if (ptr != nullptr) *value = static_cast<time_t>(v);
    return ptr;
}

const char *storage_unpack_suseconds_t(const char *ptr, const char *end, suseconds_t *value) {
    int v = 0;
    ptr = storage_unpack_int4(ptr, end, &v);
    if (ptr != nullptr) *value = static_cast<suseconds_t>(v);
    return ptr;
}

const char *storage_unpack_vbuf_64k(const char *ptr, const char *end, vbuf_t *vbuf) {
    return read_into(short_string, ptr, end, vbuf);
}

const char *storage_unpack_string_64k(const char *ptr, const char *end, char **string) {
    const char *data = nullptr;
    int len = 0;
    ptr = short_string(ptr, end, &data, &len);
    if (ptr == nullptr) return nullptr;
    if (string != nullptr) {
        char *copy = xstrndup(data, static_cast<size_t>(len));
        if (copy == nullptr) return nullptr;
        oqa_free(*string);
        *string = copy;
    }
    return ptr;
}

const char *storage_extractvbuf(const char *ptr, const char *end, vbuf_t *vbuf) {
    return read_into(long_string, ptr, end, vbuf);
}

const char *storage_extractvbufp(const char *ptr, const char *end, vbuf_t **vbufptr) {
    const char *data = nullptr;
    int len = 0;
    ptr = long_string(ptr, end, &data, &len);
    if (ptr == nullptr || vbufptr == nullptr) return ptr;
    return set_vbufp(vbufptr, data, len) ? ptr : nullptr;
}

const char *storage_unpackbuf(const char *ptr, const char *end, int *key, vbuf_t *vbuf) {
    ptr = storage_getfieldkey(ptr, end, key);
    if (ptr == nullptr) return nullptr;
    return storage_extractvbuf(ptr, end, vbuf);
}

const char *storage_extractoption(const char *ptr, const char *end, zrp_option_t **option) {
    *option = nullptr;
    OptionView o;
    ptr = decode_option(ptr, end, &o);
    if (ptr == nullptr) return nullptr;
    *option = option_from_view(o);
    return *option != nullptr ? ptr : nullptr;
}

// ---- record readers ----------------------------------------------------------------------------

int qe_unpack_options(QE *qe, const char *ptr, int len) {
    if (qe == nullptr || len < 0 || (ptr == nullptr && len > 0)) return -1;
    const char *end = ptr + len;
    while (ptr < end) {
        OptionView o;
        ptr = decode_option(ptr, end, &o);
        if (ptr == nullptr) return -1;
        if (o.key == ZRP_KEY_MESSAGEIDIN) qe_option_delete(qe, ZRP_KEY_MESSAGEIDIN);
        switch (o.type) {
        case ZRP_TYPE_INT: qe_option_addint(qe, o.key, static_cast<int>(o.number)); break;
        // The whole 64 bits: an id of another system (ORIGID) is often beyond
        // the 32-bit range and must survive a restart.
        case ZRP_TYPE_INT64: qe_option_addint64(qe, o.key, o.number); break;
        case ZRP_TYPE_STRING: qe_option_add2(qe, o.key, o.text, o.textlen); break;
        case ZRP_TYPE_TIME: qe_option_addtime(qe, o.key, static_cast<time_t>(o.number)); break;
        default: return -1;
        }
    }
    return 0;
}

int storage_unpack_qe_record(const char *ptr, int len, vbuf_t *name, QE *qe) {
    if (ptr == nullptr || len <= 0) return -1;
    const char *zero = static_cast<const char *>(memchr(ptr, 0, static_cast<size_t>(len)));
    if (zero == nullptr) return -1;
    const char *end = ptr + len;
    if (end - zero < STORAGE_QE_PREFIX_MIN) return -1;
    if (name != nullptr) {
        vbuf_init(name);
        vbuf_append2(name, ptr, static_cast<int>(zero - ptr));
    }
    const char *options = zero + STORAGE_QE_PREFIX_MIN;
    return qe_unpack_options(qe, options, static_cast<int>(end - options));
}

int storage_unpack_dlr(dlr_t *dlr, const char *ptr, int len) {
    if (dlr == nullptr || ptr == nullptr || len < STORAGE_DLR_HEADER) return -1;
    if (dlr->sourceaddrin == nullptr) dlr->sourceaddrin = typed_address_create();
    if (dlr->destaddrin == nullptr) dlr->destaddrin = typed_address_create();
    if (dlr->sourceaddrin == nullptr || dlr->destaddrin == nullptr) return -1;
    const char *end = ptr + len;
    int v = 0;
    ptr = storage_unpack_int4(ptr, end, &v);
    dlr->status = v;
    ptr = storage_unpack_int4(ptr, end, &v);
    dlr->flags = v;
    ptr = storage_unpack_time_t(ptr, end, &dlr->created);
    ptr = storage_unpack_time_t(ptr, end, &dlr->expires);
    ptr = storage_unpack_time_t(ptr, end, &dlr->expired);
    ptr = storage_unpack_time_t(ptr, end, &dlr->submitted);
    ptr = storage_unpack_time_t(ptr, end, &dlr->donets);
    if (ptr == nullptr) return -1;
    return dlr_unpack_options(dlr, ptr, end);
}

int storage_unpack_qeinfo(qeinfo_t *q, const char *ptr, int len) {
    if (q == nullptr || len < 0 || (ptr == nullptr && len > 0)) return -1;
    const char *end = ptr + len;
    while (ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (ptr == nullptr) return -1;
        int v = 0;
        switch (key) {
        case ZRP_KEY_STARTSECS: ptr = storage_unpack_time_t(ptr, end, &q->startsecs); break;
        case ZRP_KEY_STATUS:
            ptr = storage_unpack_int4(ptr, end, &v);
            q->status = static_cast<zrp_status_t>(v);
            break;
        case ZRP_KEY_USERNAME: ptr = storage_extractvbuf(ptr, end, &q->username); break;
        default: return 0;
        }
        if (ptr == nullptr) return -1;
    }
    return 0;
}

int storage_unpack_connectorstate(const char *ptr, int len, connectorstate_t *cs) {
    if (cs == nullptr || len < 0 || (ptr == nullptr && len > 0)) return -1;
    cs->flags = 0;
    const char *end = ptr + len;
    while (ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (ptr == nullptr) return -1;
        if (key != CSKEY_FLAGS) return 0;
        ptr = storage_unpack_int4(ptr, end, &cs->flags);
        if (ptr == nullptr) return -1;
    }
    return 0;
}

satentry_t *storage_unpack_sat(const char *start, int len, vbuf_t *poolname, vbuf_t *destaddr) {
    if (start == nullptr || len < STORAGE_SAT_HEADER) return nullptr;
    satentry_t *e = satentry_create();
    if (e == nullptr) return nullptr;
    if (poolname != nullptr) vbuf_init(poolname);
    if (destaddr != nullptr) vbuf_init(destaddr);
    const char *end = start + len;
    const char *ptr = storage_unpack_time_t(start, end, &e->expire);
    ptr = storage_unpack_int4(ptr, end, &e->origmessage_charset);
    if (ptr == nullptr || !sat_unpack_options(e, ptr, end, poolname, destaddr)) {
        xlog(XLOG_WARNING, "%s: corrupt entry, ignored\n", "storage_unpack_sat");
        satentry_free(e);
        return nullptr;
    }
    return e;
}

kwsession_t *storage_unpack_kwsession(const char *start, int len) {
    if (start == nullptr || len < STORAGE_KWSESSION_HEADER) return nullptr;
    kwsession_t *s = kwsession_create0();
    if (s == nullptr) return nullptr;
    s->target = routetarget_create();
    if (s->target == nullptr) {
        kwsession_destroy(s);
        return nullptr;
    }
    const char *end = start + len;
    int flags = 0;
    const char *ptr = storage_unpack_time_t(start, end, &s->expires);
    ptr = storage_unpack_int4(ptr, end, &s->lifetime);
    ptr = storage_unpack_int4(ptr, end, &flags);
    s->target->lb = flags & 1;
    if (ptr == nullptr || !kwsession_unpack_options(s, ptr, end)) {
        kwsession_destroy(s);
        return nullptr;
    }
    return s;
}

pbuf_t *storage_unpack_kwstore_entries(const char *data, int datalen, const vbuf_t *reckey) {
    if (data == nullptr || datalen <= 0) return nullptr;
    const char *ptr = data;
    const char *end = data + datalen;
    pbuf_t *list = nullptr;
    kwentry_t *cur = kwentry_create_with_key(reckey);
    vbuf_t value;
    vbuf_init0(&value);
    while (cur != nullptr && ptr < end) {
        int key = -1;
        ptr = storage_unpackbuf(ptr, end, &key, &value);
        // The terminator's key closes the entry even when its value is cut:
        // every field of the entry was read whole before it.  A cut key
        // reads as -1 and closes nothing.
        if (key == 0) {
            if (list == nullptr) list = pbuf_create(4, 4, kwentry_free);
            if (list == nullptr || pbuf_append(list, cur) != 0) {
                kwentry_free(cur);
            }
            cur = kwentry_create_with_key(reckey);
            if (ptr == nullptr) break;
            continue;
        }
        if (ptr == nullptr) break;
        const char *text = vbuf_tostring(&value);
        int len = vbuf_length(&value);
        switch (key) {
        case ZRP_KEY_ID: set_vbufp(&cur->qeid_s, text, len); break;
        case ZRP_KEY_MESSAGEIDIN: set_vbufp(&cur->kw, text, len); break;
        case ZRP_KEY_SOURCEADDR: set_vbufp(&cur->source_out, text, len); break;
        case ZRP_KEY_DESTADDR: set_vbufp(&cur->dest_out, text, len); break;
        case ZRP_KEY_SMSCID: set_vbufp(&cur->kw_out, text, len); break;
        case ZRP_KEY_DLR: cur->dlr = vbuf_atoi(&value, -1); break;
        case ZRP_KEY_ENDSECS: cur->sent_at = static_cast<time_t>(vbuf_atoi64(&value, 0)); break;
        case ZRP_KEY_USERNAME: set_vbufp(&cur->username, text, len); break;
        default: break;
        }
    }
    vbuf_freeptr(&value);
    kwentry_free(cur);
    if (list != nullptr && pbuf_size(list) == 0) {
        pbuf_free(list);
        list = nullptr;
    }
    return list;
}

}  // extern "C"
