// Stored status records of messages.
#include "model/qeinfo.h"

#include <string.h>

#include "model/qe.h"

namespace {

// A message's record is changed by the thread that applies the centre's
// answer (relayed) and by the one that applies its receipt (the final
// state), in whichever order they come: a status above QUEUED never
// replaces a final one or INPROCESS, as the SQL route log keeps it.
void set_status(qeinfo_t *q, zrp_status_t status) {
    if (status > ZRP_STATUS_QUEUED && q->status >= ZRP_STATUS_FIRST && q->status < ZRP_STATUS_QUEUED) return;
    q->status = status;
}

}  // namespace

extern "C" {

void qeinfo_init(qeinfo_t *q) {
    if (q == nullptr) return;
    q->status = ZRP_STATUS_NOT_SET;
    q->startsecs = 0;
    vbuf_init0(&q->username);
}

qeinfo_t *qeinfo_create(void) {
    auto *q = static_cast<qeinfo_t *>(oqa_malloc(sizeof(qeinfo_t)));
    qeinfo_init(q);
    return q;
}

void qeinfo_destroy(qeinfo_t *q) {
    if (q == nullptr) return;
    vbuf_freeptr(&q->username);
}

void qeinfo_free(qeinfo_t *q) {
    if (q == nullptr) return;
    qeinfo_destroy(q);
    oqa_free(q);
}

void qeinfo_update(qeinfo_t *q, zrp_status_t status, const struct QE *qe) {
    if (q == nullptr) return;
    if (qe == nullptr) {
        set_status(q, status);
        return;
    }
    qeinfo_update_from(q, status, qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0), qeinfo_user_of(qe));
}

const char *qeinfo_user_of(const struct QE *qe) {
    if (qe == nullptr) return nullptr;
    const char *user = qe_option_get(qe, ZRP_KEY_XUSERNAME);
    if (user == nullptr || *user == '\0') user = qe_option_get(qe, ZRP_KEY_USERNAME);
    return user;
}

void qeinfo_update_from(qeinfo_t *q, zrp_status_t status, time_t startsecs, const char *user) {
    if (q == nullptr) return;
    set_status(q, status);
    if (q->startsecs == 0) q->startsecs = startsecs;
    if (user != nullptr && *user != '\0') {
        vbuf_init(&q->username);
        vbuf_append(&q->username, user);
    }
}

int qeinfo_compare(const char *a, int alen, const char *b, int blen) {
    if (alen != blen) return alen < blen ? -1 : 1;
    if (alen <= 0) return 0;
    const int c = memcmp(a, b, static_cast<size_t>(alen));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // extern "C"
