// Test environments scoped to the test file that registers them.
//
// Every test folder links into one program, yet each test file keeps the
// global environment it was written against (list backends registered, the
// option table built, hooks installed, a spool of its own).  An environment
// registered here is set up before the first test suite of its file starts
// and torn down when a suite of another file starts or the program ends, so
// two files' environments are never set up at once, whether the program
// runs one test (as CTest does) or all of them.
//
// Use at namespace scope in the test file:
//   const auto *const kEnv = zavtest::add_file_environment(new Environment);
// The registry owns the environment.  Not thread-safe: call it during static
// initialisation only.
#pragma once

#include <gtest/gtest.h>

namespace zavtest {

const ::testing::Environment *add_file_environment(::testing::Environment *env,
                                                   const char *file = __builtin_FILE());

}  // namespace zavtest
