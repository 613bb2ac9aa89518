// Construction and release of the store records.
#include "store/storetypes.h"

#include <string.h>
#include <uuid/uuid.h>

namespace {

// Zeroed memory means null pointers and zero counts, so a creator that gives up halfway can pass
// the record to its normal free function.
template <typename T>
T *zalloc() {
    return static_cast<T *>(oqa_calloc(1, sizeof(T)));
}

// Takes the address of the member so that it can be cleared: a second call on the same member does
// nothing.
void free_vbuf(vbuf_t **v) {
    if (*v != nullptr) {
        vbuf_destroy(*v);
        *v = nullptr;
    }
}

// Null stands for a null source as well as for a failed copy. A caller that must tell them apart
// checks the source first, as kwentry_create_with_key does.
vbuf_t *dup_vbuf(const vbuf_t *v) {
    if (v == nullptr) return nullptr;
    return vbuf_createbuf2(vbuf_tostring(v), vbuf_length(v));
}

// Gives zrp_option_free the void* signature that the option list of a route target takes as its
// free policy.
void free_option(void *option) { zrp_option_free(static_cast<zrp_option_t *>(option)); }

}  // namespace

extern "C" {

int persistfiles = 1;

// A key that is already there is kept, so a record has the same key at every save. The bytes are
// raw random data without a terminator: handle them by STORE_UUID_LEN, not as a C string.
int store_uuid_ensure(char **uuid) {
    if (uuid == nullptr) return -1;
    if (*uuid != nullptr) return 0;
    auto *bytes = static_cast<char *>(oqa_malloc(STORE_UUID_LEN));
    if (bytes == nullptr) return -1;
    uuid_t u;
    uuid_generate_random(u);
    memcpy(bytes, u, STORE_UUID_LEN);
    *uuid = bytes;
    return 0;
}

typed_address_t *typed_address_create(void) {
    auto *a = zalloc<typed_address_t>();
    if (a != nullptr) vbuf_init0(&a->address);
    return a;
}

void typed_address_free(typed_address_t *a) {
    if (a == nullptr) return;
    vbuf_freeptr(&a->address);
    oqa_free(a);
}

void typed_address_set(typed_address_t *a, const char *text, int ton, int npi) {
    if (a == nullptr) return;
    vbuf_init(&a->address);
    if (text != nullptr) vbuf_append(&a->address, text);
    a->ton = ton;
    a->npi = npi;
}

satentry_t *satentry_create(void) { return zalloc<satentry_t>(); }

// A new owned member of the entry needs its line here, or it leaks.
void satentry_free(satentry_t *e) {
    if (e == nullptr) return;
    free_vbuf(&e->sourceaddr);
    free_vbuf(&e->sat_sourceaddr);
    free_vbuf(&e->reference);
    free_vbuf(&e->username);
    free_vbuf(&e->route);
    free_vbuf(&e->messageid);
    free_vbuf(&e->references);
    free_vbuf(&e->origmessage);
    free_vbuf(&e->sourcefullname);
    free_vbuf(&e->destfullname);
    free_vbuf(&e->subject);
    free_vbuf(&e->destaddr);
    oqa_free(e->filename);
    oqa_free(e->uuid);
    oqa_free(e);
}

routetarget_t *routetarget_create(void) {
    auto *t = zalloc<routetarget_t>();
    if (t == nullptr) return nullptr;
    t->indexlastout = -1;
    // The creator holds this one reference, so on the failure path below routetarget_free brings
    // refs from 1 to 0 and releases whatever was made.
    t->refs = 1;
    t->lock = mutex_create_spinlock2("routetarget");
    // The connectors are borrowed, so outs frees nothing; options owns its elements and frees each
    // with free_option.
    t->outs = pbuf_create(4, 4, PBUF_FREE_NONE);
    t->options = pbuf_create(4, 4, free_option);
    if (t->lock == nullptr || t->outs == nullptr || t->options == nullptr) {
        routetarget_free(t);
        return nullptr;
    }
    return t;
}

// After the first failure ok stays false, every later step is skipped, and the partial copy is
// freed at the end. indexlastout is not copied and starts at -1 again.
routetarget_t *routetarget_dup(const routetarget_t *src) {
    routetarget_t *t = routetarget_create();
    if (t == nullptr || src == nullptr) return t;
    t->lb = src->lb;
    t->group = src->group;
    bool ok = true;
    if (src->username != nullptr) {
        t->username = xstrdup(src->username);
        ok = t->username != nullptr;
    }
    // A copy held by a keyword session or the routing memory must send
    // where the original does: the URL and the plugin argument go too.
    if (ok && src->pluginarg != nullptr) {
        t->pluginarg = xstrdup(src->pluginarg);
        ok = t->pluginarg != nullptr;
    }
    if (ok && src->url != nullptr) {
        t->url = url_dup(src->url);
        ok = t->url != nullptr;
    }
    // Only the connector pointers are copied; both targets then refer to the same connectors.
    for (int i = 0; ok && i < pbuf_size(src->outs); ++i) {
        ok = pbuf_append(t->outs, pbuf_getat(src->outs, i)) == 0;
    }
    for (int i = 0; ok && i < pbuf_size(src->options); ++i) {
        auto *o = static_cast<const zrp_option_t *>(pbuf_getat(src->options, i));
        // Null slots are left out, so a list of three with one null gives a copy with two options.
        if (o == nullptr) continue;
        zrp_option_t *copy = zrp_option_dup(o);
        ok = copy != nullptr && pbuf_append(t->options, copy) == 0;
        // The copy did not get into t->options, so freeing t would not reach it.
        if (!ok) zrp_option_free(copy);
    }
    if (!ok) {
        routetarget_free(t);
        return nullptr;
    }
    return t;
}

routetarget_t *routetarget_ref(routetarget_t *t) {
    // Relaxed order is enough because the caller already holds a reference, which keeps the target
    // alive, and the increment publishes no data.
    if (t != nullptr) __atomic_add_fetch(&t->refs, 1, __ATOMIC_RELAXED);
    return t;
}

void routetarget_free(routetarget_t *t) {
    if (t == nullptr) return;
    // The last holder frees; acquire so that it sees every write the other
    // holders made before they let go.
    if (__atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL) > 0) return;
    // The lock is null when routetarget_create failed to make it.
    if (t->lock != nullptr) mutex_destroy(t->lock);
    pbuf_free(t->outs);
    pbuf_free(t->options);
    if (t->url != nullptr) url_free(t->url);
    oqa_free(t->pluginarg);
    oqa_free(t->username);
    oqa_free(t);
}

kwsession_t *kwsession_create0(void) {
    auto *s = zalloc<kwsession_t>();
    if (s == nullptr) return nullptr;
    vbuf_init0(&s->sourceaddr);
    vbuf_init0(&s->destaddr);
    return s;
}

void kwsession_destroy(kwsession_t *s) {
    if (s == nullptr) return;
    // Gives up the session's reference only; a router that still holds one keeps the target alive.
    routetarget_free(s->target);
    vbuf_freeptr(&s->sourceaddr);
    vbuf_freeptr(&s->destaddr);
    oqa_free(s->filename);
    oqa_free(s->uuid);
    oqa_free(s);
}

kwentry_t *kwentry_create(void) {
    auto *e = zalloc<kwentry_t>();
    // zalloc leaves 0 here, but "no report wish" is -1.
    if (e != nullptr) e->dlr = -1;
    return e;
}

kwentry_t *kwentry_create_with_key(const vbuf_t *key) {
    kwentry_t *e = kwentry_create();
    if (e != nullptr && key != nullptr) {
        e->key = dup_vbuf(key);
        // key is known to be non-null here, so null can only mean that the copy failed.
        if (e->key == nullptr) {
            kwentry_free(e);
            return nullptr;
        }
    }
    return e;
}

kwentry_t *kwentry_clone(const kwentry_t *src) {
    if (src == nullptr) return nullptr;
    kwentry_t *e = kwentry_create();
    if (e == nullptr) return nullptr;
    e->dlr = src->dlr;
    e->sent_at = src->sent_at;
    e->key = dup_vbuf(src->key);
    e->source_out = dup_vbuf(src->source_out);
    e->dest_out = dup_vbuf(src->dest_out);
    e->kw = dup_vbuf(src->kw);
    e->kw_out = dup_vbuf(src->kw_out);
    e->qeid_s = dup_vbuf(src->qeid_s);
    e->username = dup_vbuf(src->username);
    return e;
}

// Frees the same seven texts that kwentry_clone copies; a new text member has to be added in both
// places.
void kwentry_free(void *p) {
    auto *e = static_cast<kwentry_t *>(p);
    if (e == nullptr) return;
    free_vbuf(&e->key);
    free_vbuf(&e->source_out);
    free_vbuf(&e->dest_out);
    free_vbuf(&e->kw);
    free_vbuf(&e->kw_out);
    free_vbuf(&e->qeid_s);
    free_vbuf(&e->username);
    oqa_free(e);
}

}  // extern "C"
