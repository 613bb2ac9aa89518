// The stored status of a message: status, start time and user.
//
// The queue-info store keeps one such record per message id so that status
// queries still answer after the message has left the queues.  qeinfo_update
// takes what it needs from a queue entry.  Plain record, no lock.
#pragma once

#include <time.h>

#include "base/vbuf.h"
#include "model/zrpoption.h"

struct QE;

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qeinfo_t {
    zrp_status_t status;
    time_t startsecs;
    vbuf_t username;
} qeinfo_t;

// For an embedded record; release with qeinfo_destroy.
void qeinfo_init(qeinfo_t *q);
// Null only when memory runs out; release with qeinfo_free.
qeinfo_t *qeinfo_create(void);
// Frees the user name (the record stays, to be initialised again).
void qeinfo_destroy(qeinfo_t *q);
void qeinfo_free(qeinfo_t *q);
// Stores status, except that a status above QUEUED (orphaned, relayed,
// unknown) leaves a stored final one or INPROCESS; with an entry, takes
// STARTSECS when startsecs is still 0, and the user from XUSERNAME, else
// USERNAME (the old name stays when both are empty).
void qeinfo_update(qeinfo_t *q, zrp_status_t status, const struct QE *qe);
// The entry's user as qeinfo_update takes it (XUSERNAME, else USERNAME);
// null or empty for none.
const char *qeinfo_user_of(const struct QE *qe);
// qeinfo_update with the entry's start and user given as values.
void qeinfo_update_from(qeinfo_t *q, zrp_status_t status, time_t startsecs, const char *user);
// Order of stored keys: by length, then bytewise.
int qeinfo_compare(const char *a, int alen, const char *b, int blen);

#ifdef __cplusplus
}
#endif
