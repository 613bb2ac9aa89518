// What every connector-engine test needs before its first connector: both
// list backends registered and the option keyword table built, once per
// test file.  A test file registers it with
//   const auto *const kEnv = zavtest::add_engine_environment();
#pragma once

#include <gtest/gtest.h>

#include "support/file_env.h"

namespace zavtest {

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// Registers one EngineEnvironment for the calling test file (see file_env.h).
const ::testing::Environment *add_engine_environment(const char *file = __builtin_FILE());

}  // namespace zavtest
