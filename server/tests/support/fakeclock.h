// A clock the tests drive: linking this file (calling any function below)
// replaces the foundation's wall-clock seconds (xtime_getsecs) for the
// whole test program.  Until a time is set the real clock runs.
#pragma once

#include <time.h>

namespace zavtest {

// Every later reading returns t (0: back to the real clock).
void fakeclock_set(time_t t);
// Moves a set clock by secs (sets it from the real clock first if unset).
void fakeclock_advance(time_t secs);
// The clock's reading.
time_t fakeclock_now();

}  // namespace zavtest
