// Decoded short messages.
#include "model/message.h"

#include <limits.h>
#include <string.h>

namespace {

// The one list of the record's buffers: message_create initialises and message_destroy releases
// exactly these, so a new vbuf_t member must be added here. The null past the end stops both
// loops.
vbuf_t *text_fields(message_t *m, size_t i) {
    vbuf_t *fields[] = {&m->sourceaddr, &m->destaddr,     &m->message, &m->udh,
                        &m->keyword,    &m->messageid_in, &m->username};
    return i < sizeof fields / sizeof fields[0] ? fields[i] : nullptr;
}

}  // namespace

extern "C" {

message_t *message_create(void) {
    // Zeroed memory makes the owned pointers null, so a record can be destroyed before anything is
    // filled in; only defaults other than zero are set below.
    auto *m = static_cast<message_t *>(oqa_calloc(1, sizeof(message_t)));
    if (m == nullptr) return nullptr;
    m->concatsmsmax = -1;
    m->concatsmsref = -1;
    m->concatsmsseq = -1;
    m->destport = -1;
    m->sourceport = -1;
    m->vp = INT_MIN;
    zrp_oh_init(&m->oh, 8);
    for (size_t i = 0; vbuf_t *v = text_fields(m, i); i++) vbuf_init0(v);
    return m;
}

void message_destroy(message_t *m) {
    if (m == nullptr) return;
    oqa_free(m->id);
    m->id = nullptr;
    oqa_free(m->receipt);
    m->receipt = nullptr;
    oqa_free(m->itemid);
    m->itemid = nullptr;
    zrp_oh_destroy(&m->oh);
    pbuf_free(m->pdus);
    m->pdus = nullptr;
    for (size_t i = 0; vbuf_t *v = text_fields(m, i); i++) vbuf_freeptr(v);
}

void message_free(message_t *m) {
    if (m == nullptr) return;
    // Contents first, since they are reached through the record.
    message_destroy(m);
    oqa_free(m);
}

}  // extern "C"
