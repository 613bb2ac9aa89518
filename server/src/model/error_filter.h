// Event-rate window: did maxcount events happen within interval seconds?
//
// The window keeps the times of the last maxcount events in a ring.
// Connector children count connection failures with it (the connector's
// error limit) and the mail-domain resolver limits mails per domain and
// minute.  No lock: the owner serialises use.  Times are whatever clock the
// caller passes in, in seconds.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct error_filter_t {
    int interval;    // seconds, at least 1
    int maxcount;    // at least 1
    int next;        // ring position of the oldest remembered event
    time_t *errors;  // maxcount event times, 0 at creation
} error_filter_t;

// An interval below 1 becomes 1, a count below 1 becomes 1.  Null only when
// memory runs out.
error_filter_t *error_filter_create(int interval, int maxcount);
void error_filter_free(error_filter_t *f);
void error_filter_mark(error_filter_t *f, time_t now);
// True when maxcount events fell within interval seconds before now.
int error_filter_above_limit(const error_filter_t *f, time_t now);
// Mark and test in one step; true for a null window.
int error_filter(error_filter_t *f, time_t now);

#ifdef __cplusplus
}
#endif
