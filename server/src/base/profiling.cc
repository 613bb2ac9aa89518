// Profiling: elapsed time of one operation, written to the profiling log.
#include "base/profiling.h"

#include <sys/time.h>

#include "base/log.h"

extern "C" {
float profiling_threshold = -1.0f;
int profiling_enabled = 0;
}

extern "C" void profiling_configure(double threshold) {
    float t = static_cast<float>(threshold);
    __atomic_store(&profiling_threshold, &t, __ATOMIC_RELAXED);
    // Any comparison with NaN is false, so a NaN threshold disables profiling just as a negative
    // one does.
    __atomic_store_n(&profiling_enabled, threshold >= 0 ? 1 : 0, __ATOMIC_RELAXED);
}

extern "C" void profiling_init(profiling_t* p) { (void)p; }

extern "C" void profiling_release(profiling_t* p) { (void)p; }

extern "C" void profiling_start(profiling_t* p) {
    if (p == nullptr) return;
    gettimeofday(&p->start, nullptr);
}

extern "C" void profiling_complete(profiling_t* p, const vbuf_t* text) {
    // A zeroed record has tv_sec 0, so completing a measurement that was never started writes
    // nothing.
    if (p == nullptr || p->start.tv_sec == 0) return;
    if (!__atomic_load_n(&profiling_enabled, __ATOMIC_RELAXED)) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    long secs = static_cast<long>(now.tv_sec - p->start.tv_sec);
    long usecs = static_cast<long>(now.tv_usec - p->start.tv_usec);
    // Borrows a second so that both parts print as positive: from 10.900000 to 12.100000 gives 2
    // and -800000, which become 1 and 200000, written as 1.200000.
    if (usecs < 0) {
        usecs += 1000000;
        secs -= 1;
    }
    if (secs < 0) {  // the clock went back: nothing sensible to report
        secs = 0;
        usecs = 0;
    }
    float threshold;
    __atomic_load(&profiling_threshold, &threshold, __ATOMIC_RELAXED);
    double elapsed = static_cast<double>(secs) + static_cast<double>(usecs) / 1e6;
    // An elapsed time equal to the threshold is written. Threshold 0 lets everything through,
    // including a time clamped to 0 above.
    if (static_cast<double>(threshold) > elapsed) return;
    xlog(XLOG_FAC_PROFILING | XLOG_DEBUG, "spent %ld.%06lds on: %s\n", secs, usecs,
         text ? vbuf_tostring(text) : "");
}
