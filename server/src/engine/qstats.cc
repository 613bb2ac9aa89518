// Transaction-rate statistics.
#include "engine/qstats.h"

#include <math.h>
#include <string.h>

#include "base/vbuf.h"
#include "engine/connector.h"

namespace {
using Hold = mutex_hold;
}  // namespace

extern "C" {

qstats_t *qstats_create(void) {
    auto *q = static_cast<qstats_t *>(oqa_calloc(1, sizeof(qstats_t)));
    if (q == nullptr) return nullptr;
    q->lock = mutex_create_spinlock2("qstats");
    if (q->lock == nullptr) {
        oqa_free(q);
        return nullptr;
    }
    return q;
}

void qstats_free(qstats_t *q) {
    if (q == nullptr) return;
    mutex_destroy(q->lock);
    oqa_free(q);
}

void qstats_rotate(qstats_t *q, int k, time_t now) {
    if (q == nullptr) return;
    if (k < 0) k = 0;
    // The minute that just ended is older than the k idle minutes after
    // it: those become buckets 0 .. k-1 (empty), it becomes bucket k.
    int shift = k + 1;
    // From k = 15 on, even the minute that just ended is older than the buckets reach.
    if (shift >= QSTATS_MINUTES + 1) {
        memset(q->ntrans, 0, sizeof q->ntrans);
    } else {
        // Runs downwards so that each count is read before it is overwritten. With k = 2, old [0]
        // moves to [3], [0] and [1] become 0 and [2] takes the ended minute.
        for (int i = QSTATS_MINUTES - 1; i >= shift; i--) q->ntrans[i] = q->ntrans[i - shift];
        for (int i = 0; i < shift && i < QSTATS_MINUTES; i++) q->ntrans[i] = 0;
        if (k < QSTATS_MINUTES) q->ntrans[k] = q->cur_ntrans;
    }
    q->cur_ntrans = 0;
    q->starttime = now;
}

void qstats_check_locked(qstats_t *q, time_t now) {
    if (q == nullptr) return;
    if (q->starttime == 0) q->starttime = now;
    // Started at 1000, nothing moves at 1060; at 1190, k = (190 - 60) / 60 = 2 idle minutes. The
    // new minute then starts at 1190, not on a multiple of 60.
    if (q->starttime + 60 < now) {
        long k = static_cast<long>((now - q->starttime - 60) / 60);
        // Capped before the cast to int; a larger k would clear the same buckets.
        if (k > QSTATS_MINUTES) k = QSTATS_MINUTES;
        qstats_rotate(q, static_cast<int>(k), now);
    }
}

void qstats_check(qstats_t *q, time_t now) {
    if (q == nullptr) return;
    Hold h(q->lock);
    qstats_check_locked(q, now);
}

void qstats_inc2(qstats_t *q, int count, time_t now) {
    if (q == nullptr) return;
    Hold h(q->lock);
    qstats_check_locked(q, now);
    q->cur_ntrans += count;
}

void qstats_inc(qstats_t *q, time_t now) { qstats_inc2(q, 1, now); }

double qstats_calc(const qstats_t *q, int level, int duration, long elapsed) {
    if (q == nullptr) return 0.0;
    if (elapsed <= 0) elapsed = 1;
    double current = static_cast<double>(q->cur_ntrans) / static_cast<double>(elapsed);
    if (level == 0 && duration <= 1) return current;
    // For 5 minutes x is about 0.63, so the current minute weighs about 0.37.
    double x = pow(10.0, -1.0 / duration);
    if (level == 0) return x * qstats_calc(q, 1, duration, elapsed) + (1.0 - x) * current;
    double minute = level - 1 < QSTATS_MINUTES ? q->ntrans[level - 1] / 60.0 : 0.0;
    // The last level takes all the weight that is left, so the weights add up to 1. For 5 minutes
    // that is ntrans[3].
    if (level + 1 >= duration) return minute;
    return x * qstats_calc(q, level + 1, duration, elapsed) + (1.0 - x) * minute;
}

double qstats_calc_average(qstats_t *q, int duration, time_t now) {
    if (q == nullptr) return 0.0;
    Hold h(q->lock);
    // An average does not start the clock of a record that has no counts yet.
    if (q->starttime != 0) qstats_check_locked(q, now);
    long elapsed = static_cast<long>(now - q->starttime);
    if (elapsed <= 0) elapsed = 1;
    return qstats_calc(q, 0, duration, elapsed);
}

}  // extern "C"
