// What every connector-engine test needs before its first connector: both
// list backends registered and the option keyword table built, once per
// test file.  A test file registers it with
//   const auto *const kEnv = zavtest::add_engine_environment();
#pragma once

#include <gtest/gtest.h>

#include "engine/connector.h"
#include "support/file_env.h"

namespace zavtest {

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// Registers one EngineEnvironment for the calling test file (see file_env.h).
const ::testing::Environment *add_engine_environment(const char *file = __builtin_FILE());

// A connector named name of the type (1 incoming, 2 outgoing) added to the
// connector list, with nothing forced or defaulted for what it receives
// (DCS, character code, validity period, TON and NPI), and its first
// child; null (with a test failure) when the child cannot be made.  The
// connector engine is initialised on first use.
connectorchild_t *engine_child(const char *name, int type);
// Removes and frees every connector of the list (a fixture's TearDown).
void engine_connectors_clear();
// The credit table of a test whose users pay nothing (the engine calls
// the reservation of every message it takes in): each message is accepted
// without a reservation, so nothing is given back either.  The other
// entries of the table are left as they are.
void engine_charge_nothing();

}  // namespace zavtest
