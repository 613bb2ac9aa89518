/*
 * Allocates and frees a proxy configuration and its targets; the entry array is given
 * proxyentry_free when it is made, so freeing the array frees its targets too.
 */
#include "engine/proxyconfig.h"

#include "base/pool.h"

extern "C" {

proxyconfig_t *proxyconfig_create(void) {
    auto *p = static_cast<proxyconfig_t *>(oqa_calloc(1, sizeof(proxyconfig_t)));
    if (p == nullptr) return nullptr;
    p->lock = mutex_create_spinlock2("proxyconfig");
    p->entries = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(proxyentry_free));
    // Whichever of the two was created is released through proxyconfig_free, together with the
    // block.
    if (p->lock == nullptr || p->entries == nullptr) {
        proxyconfig_free(p);
        return nullptr;
    }
    return p;
}

void proxyconfig_free(proxyconfig_t *p) {
    if (p == nullptr) return;
    pbuf_free(p->entries);
    mutex_destroy(p->lock);
    oqa_free(p);
}

void proxyentry_free(void *entry) {
    auto *e = static_cast<proxyentry_t *>(entry);
    if (e == nullptr) return;
    oqa_free(e->name);
    oqa_free(e);
}

}  // extern "C"
