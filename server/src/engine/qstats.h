// Transaction-rate statistics: how many transactions per second a
// connector, a connector child or a plugin handled, as averages over 1, 5
// and 15 minutes.
//
// A record counts the transactions of the current minute and keeps the
// counts of the 15 whole minutes before it, most recent first.  The minutes
// follow the callers' clock readings: every count and every average first
// moves the buckets on when a minute has passed (qstats_check does only
// that, for records without traffic).  The 1-minute average is the current
// minute's rate; the 5- and 15-minute averages weigh the current minute by
// (1 - x) and each earlier minute by x more, x = 10^(-1/D).  Every division
// is in floating point, so rates below one per second are kept as fractions.
//
// Callers: the engine counts each received message and each sent PDU of a
// connector and of its child, the DLL driver and the plugins count their
// calls; the ZRP server, the HTTP administration and the plugins' connector
// information read the averages.  The connector objects make and free their
// records (connector_create, connectorchild_create, connector_clear).
//
// Thread-safety: each record has its own lock; counts, advances and
// averages of one record are serialised.  No thread of its own.
//
// Failure: a null record is ignored by every call (averages give 0).
#pragma once

#include <time.h>

#include "base/lock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QSTATS_MINUTES 15

typedef enum qstats_duration_t {
    DURATION_1MIN = 1,
    DURATION_5MIN = 5,
    DURATION_15MIN = 15,
} qstats_duration_t;

typedef struct qstats_t {
    int cur_ntrans;               // transactions of the current minute
    int ntrans[QSTATS_MINUTES];   // the preceding whole minutes, [0] most recent
    time_t starttime;             // start of the current minute; 0 before the first count
    mutex_t *lock;
} qstats_t;

// A zeroed record with its lock; null when memory runs out.  Freed with
// qstats_free (null ignored).
qstats_t *qstats_create(void);
void qstats_free(qstats_t *q);

// Count one (or count) transactions at second now.
void qstats_inc(qstats_t *q, time_t now);
void qstats_inc2(qstats_t *q, int count, time_t now);
// Moves the buckets on when a minute has passed since starttime.
void qstats_check(qstats_t *q, time_t now);
// Transactions per second over the duration (1, 5 or 15 minutes).
double qstats_calc_average(qstats_t *q, int duration, time_t now);

// The same steps for a caller that holds the record's lock.
void qstats_check_locked(qstats_t *q, time_t now);
// Moves every bucket k + 1 places on and starts a new current minute at now.
void qstats_rotate(qstats_t *q, int k, time_t now);
// One level of the weighted average (see the header essay); elapsed: the
// seconds of the current minute so far, at least 1.
double qstats_calc(const qstats_t *q, int level, int duration, long elapsed);

#ifdef __cplusplus
}
#endif
