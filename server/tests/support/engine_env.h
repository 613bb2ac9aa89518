// The process-wide set-up engine tests need: the two list backends (every
// connector and queue is a list) and the option keyword table.  A test file
// registers it once:
//   const ::testing::Environment *const kEnv =
//       ::testing::AddGlobalTestEnvironment(new zavtest::EngineEnvironment);
#pragma once

#include <gtest/gtest.h>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"
#include "model/zrpoption.h"

namespace zavtest {

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
    }
    void TearDown() override {
        zrp_options_shutdown();
        list_clear_registrars();
    }
};

}  // namespace zavtest
