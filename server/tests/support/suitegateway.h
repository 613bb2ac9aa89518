// One gateway for a whole test suite: the road tests whose tests share one
// running zavd derive their fixture from SuiteGateway<G>, where G is the
// test file's own gateway (constructed with no arguments; start() starts
// its processes and gives false when they did not start; zavd() is its
// ZavdProcess).  The gateway is made and started before the suite's first
// test and stopped (zavd must end with status 0) and freed after its last.
// A fixture that checks more around these calls hides SetUpTestSuite or
// TearDownTestSuite with its own and calls these from it.
//
// Thread-safety: the suite's tests run one at a time on one thread.
#pragma once

#include <gtest/gtest.h>

namespace zavtest {

template <typename G>
class SuiteGateway : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gw_ = new G();
        ASSERT_TRUE(gw_->start()) << gw_->zavd().output() << gw_->zavd().log();
    }
    static void TearDownTestSuite() {
        if (gw_ != nullptr) {
            EXPECT_EQ(gw_->zavd().stop(), 0);
        }
        delete gw_;
        gw_ = nullptr;
    }
    static inline G *gw_ = nullptr;
};

}  // namespace zavtest
