// Event-rate windows.
#include "model/error_filter.h"

#include <algorithm>

#include "base/vbuf.h"

extern "C" {

error_filter_t *error_filter_create(int interval, int maxcount) {
    auto *f = static_cast<error_filter_t *>(oqa_malloc(sizeof(error_filter_t)));
    if (f == nullptr) return nullptr;
    f->interval = std::max(interval, 1);
    f->maxcount = std::max(maxcount, 1);
    f->next = 0;
    // Zeroed slots stand for events at time 0, which count as long past once now is at least
    // interval.
    f->errors = static_cast<time_t *>(oqa_calloc(static_cast<size_t>(f->maxcount), sizeof(time_t)));
    if (f->errors == nullptr) {
        oqa_free(f);
        return nullptr;
    }
    return f;
}

void error_filter_free(error_filter_t *f) {
    if (f == nullptr) return;
    oqa_free(f->errors);
    oqa_free(f);
}

void error_filter_mark(error_filter_t *f, time_t now) {
    if (f == nullptr) return;
    f->errors[f->next] = now;
    // After the step, next points at the oldest time kept, which the following mark overwrites.
    f->next = (f->next + 1) % f->maxcount;
}

int error_filter_above_limit(const error_filter_t *f, time_t now) {
    if (f == nullptr) return 0;
    // The slot at next holds the event maxcount positions back.
    return now - f->errors[f->next] < static_cast<time_t>(f->interval);
}

// Marking must come first, so that this event counts. With maxcount 3 and interval 10, events at
// 100, 104 and 109 give 1 (109 - 100 is 9); a third at 110 gives 0.
int error_filter(error_filter_t *f, time_t now) {
    if (f == nullptr) return 1;
    error_filter_mark(f, now);
    return error_filter_above_limit(f, now);
}

}  // extern "C"
