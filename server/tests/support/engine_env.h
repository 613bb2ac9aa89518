// What every connector-engine test needs before its first connector: both
// list backends registered and the option keyword table built, once per
// test program.  A test file registers it with
//   const auto *const kEnv = zavtest::add_engine_environment();
#pragma once

#include <gtest/gtest.h>

namespace zavtest {

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// Registers one EngineEnvironment with GoogleTest (which owns it).
const ::testing::Environment *add_engine_environment();

}  // namespace zavtest
