// Fuzz harness for the record decoders of every store.  The first byte
// picks the record kind; the rest is the stored value, offered at exactly
// its size so any read beyond the end is caught.  A value that decodes must
// encode to a record that decodes again to the same encoding.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "model/qe.h"
#include "model/qeinfo.h"
#include "model/zrpoption.h"
#include "store/storage.h"

#include "../tests/support/store_dlr.h"

namespace {

std::string str(const vbuf_t *v) { return std::string(vbuf_tostring(v), vbuf_length(v)); }

void check(bool ok) {
    if (!ok) abort();
}

dlr_t *new_dlr() {
    auto *d = static_cast<dlr_t *>(oqa_calloc(1, sizeof(dlr_t)));
    zrp_oh_init(&d->options, 4);
    return d;
}

std::string pack_dlr(const dlr_t *d) {
    vbuf_t v;
    vbuf_init0(&v);
    storage_pack_dlr(&v, d);
    std::string s = str(&v);
    vbuf_freeptr(&v);
    return s;
}

// Packs the entry's record after decoding `rec` into a fresh entry; false
// when it does not decode.
bool qe_cycle(const char *rec, int len, std::string *out) {
    QE *qe = qe_create_at(1);
    vbuf_t name, v;
    vbuf_init0(&name);
    vbuf_init0(&v);
    bool ok = storage_unpack_qe_record(rec, len, &name, qe) == 0;
    if (ok) {
        storage_pack_qe_record(&v, vbuf_tostring(&name), qe);
        *out = str(&v);
    }
    vbuf_freeptr(&v);
    vbuf_freeptr(&name);
    qe_free0(qe);
    return ok;
}

// A fresh entry carries defaults (MSGTYPE, STATUS ...) that a stored entry
// may lack, so the encoding settles after one more cycle and then stays.
void fuzz_qe(const char *p, int n) {
    std::string a, b, c;
    if (!qe_cycle(p, n, &a)) return;
    check(qe_cycle(a.data(), static_cast<int>(a.size()), &b));
    check(qe_cycle(b.data(), static_cast<int>(b.size()), &c));
    check(b == c);
}

void fuzz_dlr(const char *p, int n) {
    dlr_t *d = new_dlr();
    if (storage_unpack_dlr(d, p, n) == 0) {
        std::string a = pack_dlr(d);
        dlr_t *again = new_dlr();
        check(storage_unpack_dlr(again, a.data(), static_cast<int>(a.size())) == 0);
        check(pack_dlr(again) == a);
        zavtest::store_dlr_free(again);
    }
    zavtest::store_dlr_free(d);
}

void fuzz_sat(const char *p, int n) {
    vbuf_t pool, dest;
    vbuf_init0(&pool);
    vbuf_init0(&dest);
    satentry_t *e = storage_unpack_sat(p, n, &pool, &dest);
    if (e != nullptr) {
        vbuf_t a;
        vbuf_init0(&a);
        // Texts are stored only when non-empty: pool and destination hold no
        // zero byte by contract, so pass them as C strings.
        storage_pack_sat(&a, e, vbuf_tostring(&dest), vbuf_tostring(&pool));
        satentry_t *again = storage_unpack_sat(a.ptr, vbuf_length(&a), nullptr, nullptr);
        check(again != nullptr);
        satentry_free(again);
        vbuf_freeptr(&a);
        satentry_free(e);
    }
    vbuf_freeptr(&pool);
    vbuf_freeptr(&dest);
}

// No connector or group is known here: a stored target name resolves to
// nothing, as one whose connector has gone.
const storage_routing_t kNoConnectors = {
    [](const connector_t *) { return ""; },
    [](const connectorgroup_t *) { return ""; },
    [](routetarget_t *, const char *, const char *) { return 0; },
};

void fuzz_kwsession(const char *p, int n) {
    kwsession_t *s = storage_unpack_kwsession(p, n);
    if (s == nullptr) return;
    vbuf_t a;
    vbuf_init0(&a);
    storage_pack_kwsession(&a, s);
    kwsession_t *again = storage_unpack_kwsession(a.ptr, vbuf_length(&a));
    check(again != nullptr);
    vbuf_t b;
    vbuf_init0(&b);
    storage_pack_kwsession(&b, again);
    check(str(&a) == str(&b));
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    kwsession_destroy(again);
    kwsession_destroy(s);
}

void fuzz_kwstore(const char *p, int n) {
    pbuf_t *list = storage_unpack_kwstore_entries(p, n, nullptr);
    if (list == nullptr) return;
    vbuf_t a;
    vbuf_init0(&a);
    for (int i = 0; i < pbuf_size(list); ++i)
        storage_pack_kwentry(&a, static_cast<kwentry_t *>(pbuf_getat(list, i)));
    pbuf_t *again = storage_unpack_kwstore_entries(a.ptr, vbuf_length(&a), nullptr);
    check(again != nullptr && pbuf_size(again) == pbuf_size(list));
    pbuf_free(again);
    vbuf_freeptr(&a);
    pbuf_free(list);
}

void fuzz_small(const char *p, int n) {
    qeinfo_t q;
    qeinfo_init(&q);
    storage_unpack_qeinfo(&q, p, n);
    qeinfo_destroy(&q);
    connectorstate_t cs;
    storage_unpack_connectorstate(p, n, &cs);
    const char *end = p + n;
    zrp_option_t *o = nullptr;
    if (storage_extractoption(p, end, &o) != nullptr) zrp_option_free(o);
    char *s = nullptr;
    int key = 0;
    const char *q2 = storage_getfieldkey(p, end, &key);
    if (q2 != nullptr && storage_unpack_string_64k(q2, end, &s) != nullptr) oqa_free(s);
}

// Random bytes rarely form a record that gets past its first field, so half
// of the inputs are read as a recipe instead: pairs of (selector, length)
// followed by value bytes become well-formed fields of the chosen kind,
// written with the codec's own writers; then the record is cut or one byte
// is changed as the control byte says.
std::string generate(int kind, const uint8_t *in, size_t n, uint8_t ctl) {
    vbuf_t v;
    vbuf_init0(&v);
    static const int kHeader[6] = {0, STORAGE_DLR_HEADER, STORAGE_SAT_HEADER, STORAGE_KWSESSION_HEADER, 0, 0};
    if (kind == 0) vbuf_append2(&v, "conn\0\0\0\0\0", 9);
    for (int i = 0; i < kHeader[kind]; ++i) vbuf_appendbyte(&v, i < static_cast<int>(n) ? in[i] : 0);
    static const int kKwKeys[] = {1, 163, 2, 8, 64, 19, 95, 0, 7};
    static const int kQiKeys[] = {93, 61, 22, 5};
    size_t i = 0;
    while (i + 2 <= n) {
        const int sel = in[i];
        const int len = in[i + 1] % 32;
        i += 2;
        const int take = static_cast<int>(i + len <= n ? len : n - i);
        const char *val = reinterpret_cast<const char *>(in + i);
        i += static_cast<size_t>(take);
        zrp_option_t *o = nullptr;
        switch (sel % 4) {
        case 0: o = zrp_option_create_int(sel + 1, take); break;
        case 1: o = zrp_option_create_string(sel == 1 ? 300 : sel, val, take); break;
        case 2: o = zrp_option_create_time(sel, take * 1000); break;
        default: o = zrp_option_create_int64(sel, static_cast<int64_t>(take) << 40); break;
        }
        switch (kind) {
        case 0: storage_packoption(&v, o); break;
        case 1: {
            const int key = sel % 21;
            if (key == DC_OPTION) {
                storage_addfieldkey(&v, key);
                storage_packoption(&v, o);
            } else if (key >= 11 && key <= 16) {
                storage_packint(&v, key, take);
            } else {
                storage_addfield2(&v, key, val, take);
            }
            break;
        }
        case 2: storage_packbuf2(&v, sel % 15, val, take); break;
        case 3:
            if (sel % 6 == KWS_KEY_OPTION) {
                storage_addfieldkey(&v, KWS_KEY_OPTION);
                storage_packoption(&v, o);
            } else {
                storage_packbuf2(&v, sel % 6, val, take);
            }
            break;
        case 4: storage_packbuf2(&v, kKwKeys[sel % 9], val, take); break;
        default:
            if (sel % 4 == 1) storage_packint(&v, kQiKeys[sel % 4], take);
            else storage_packbuf2(&v, kQiKeys[sel % 4], val, take);
            break;
        }
        zrp_option_free(o);
    }
    std::string rec = str(&v);
    vbuf_freeptr(&v);
    if (!rec.empty() && (ctl & 0x10)) rec.resize(rec.size() * (ctl & 0x0f) / 16);
    if (!rec.empty() && (ctl & 0x20)) rec[(ctl * 7u) % rec.size()] ^= static_cast<char>(ctl | 1);
    return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (zrp_init_options(), storage_set_routing(&kNoConnectors), true);
    (void)once;
    if (size < 1 || size > (1u << 20)) return 0;
    const int kind = data[0] % 6;
    std::string rec;
    if ((data[0] & 0x80) && size >= 2) {
        rec = generate(kind, data + 2, size - 2, data[1]);
    } else {
        rec.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    }
    const int n = static_cast<int>(rec.size());
    // The value alone, at exactly its size.
    char *value = static_cast<char *>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
    if (n > 0) memcpy(value, rec.data(), static_cast<size_t>(n));
    switch (kind) {
    case 0: fuzz_qe(value, n); break;
    case 1: fuzz_dlr(value, n); break;
    case 2: fuzz_sat(value, n); break;
    case 3: fuzz_kwsession(value, n); break;
    case 4: fuzz_kwstore(value, n); break;
    default: fuzz_small(value, n); break;
    }
    free(value);
    return 0;
}
