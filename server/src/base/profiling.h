// Profiling: how long one operation took, written to the "profiling" log.
//
// A caller brackets an operation with profiling_start / profiling_complete
// on a profiling_t it owns (zeroed by its owner: profiling_init does not
// clear it).  When profiling is enabled and the elapsed time reaches the
// threshold, profiling_complete writes "spent S.UUUUUUs on: <text>" with
// flags 0x75 (profiling facility, DEBUG); profiling lines pass the log filter
// whenever profiling is enabled, whatever the levels.  Times are read from the
// wall clock without the configured time offset.
//
// Settings: the configuration load sets the threshold (PROFILING_THRESHOLD;
// default -1 below general log level 5, else 0) through profiling_configure,
// which enables profiling when the threshold is 0 or more.
//
// Thread-safety: a profiling_t belongs to the thread that measures; the two
// process-wide settings are plain values written by the configuring thread
// and read by everyone (relaxed atomics inside this module).
#pragma once

#include <sys/time.h>

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct profiling_t {
    struct timeval start;  // wall clock at profiling_start; 0 s: not started
} profiling_t;

// Seconds; operations at least this long are written.  Negative: disabled.
extern float profiling_threshold;
// Non-zero while profiling lines are written.
extern int profiling_enabled;

// Sets the threshold and enables profiling when it is 0 or more.
void profiling_configure(double threshold);

// Bracket a measurement's life; they do nothing.
void profiling_init(profiling_t* p);
void profiling_release(profiling_t* p);

void profiling_start(profiling_t* p);
// Writes the elapsed time since profiling_start when profiling is enabled,
// the record was started and the elapsed time is not below the threshold.
// `text` may be null ("").
void profiling_complete(profiling_t* p, const vbuf_t* text);

#ifdef __cplusplus
}
#endif
