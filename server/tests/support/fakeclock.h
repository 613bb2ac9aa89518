// A clock the tests drive: linking this file (calling any function below)
// replaces the foundation's wall-clock seconds (xtime_getsecs) for the
// whole test program.  Until a time is set the real clock runs.
//
// Only this file may define xtime_getsecs in a test program (a folder's test
// files link into one program): a test file that wants its own clock holds a
// FakeClock, which reads and moves the same clock.
#pragma once

#include <time.h>

#include <gtest/gtest.h>

#include "support/file_env.h"

namespace zavtest {

// Every later reading returns t (0: back to the real clock).
void fakeclock_set(time_t t);
// Moves a set clock by secs (sets it from the real clock first if unset).
void fakeclock_advance(time_t secs);
// The clock's reading.
time_t fakeclock_now();

// The shared clock with the interface of an atomic time_t: reads return the
// set time (the real one while unset), writes set it, 0 unsets it.
class FakeClock {
public:
    time_t load() const;
    void store(time_t t) { fakeclock_set(t); }
    FakeClock &operator=(time_t t) {
        store(t);
        return *this;
    }
    FakeClock &operator+=(time_t secs) {
        fetch_add(secs);
        return *this;
    }
    // Moves the clock by secs; returns the time before.
    time_t fetch_add(time_t secs);
    operator time_t() const { return load(); }
};

// A test file's environment (see file_env.h) that sets the clock to `start`
// before the file's first test and unsets it after its last.
class FakeClockEnvironment : public ::testing::Environment {
public:
    explicit FakeClockEnvironment(time_t start) : start_(start) {}
    void SetUp() override { fakeclock_set(start_); }
    void TearDown() override { fakeclock_set(0); }

private:
    time_t start_;
};

}  // namespace zavtest
