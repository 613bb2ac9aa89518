// Received delivery-report data.
#include "model/dlrinfo.h"

namespace {

// Creation and freeing share this one list of embedded buffers, so a buffer added to the record
// must be added here, or it is neither initialised nor released.
template <typename F>
void for_each_text(dlrinfo_t *d, F f) {
    vbuf_t *texts[] = {&d->keyword,    &d->err,      &d->infotext,   &d->mcc,
                       &d->mnc,        &d->msc,      &d->imsi,       &d->sourceaddr,
                       &d->destaddr,   &d->statustext, &d->service_type, &d->part_id};
    for (vbuf_t *v : texts) f(v);
}

}  // namespace

extern "C" {

dlrinfo_t *dlrinfo_create(void) {
    // Zeroed memory leaves the borrowed pointers and answer null until a driver sets them.
    auto *d = static_cast<dlrinfo_t *>(oqa_calloc(1, sizeof(dlrinfo_t)));
    if (d == nullptr) return nullptr;
    d->bufferedstatus = -1;
    d->network_error = -1;
    d->npdus = -1;
    d->message_error = 0;
    for_each_text(d, vbuf_init0);
    return d;
}

void dlrinfo_free(dlrinfo_t *d) {
    if (d == nullptr) return;
    for_each_text(d, vbuf_freeptr);
    oqa_free(d->proxydata);
    oqa_free(d);
}

}  // extern "C"
