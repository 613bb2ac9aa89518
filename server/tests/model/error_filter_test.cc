// Event-rate windows.
#include "model/error_filter.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorFilter, ThreeEventsWithinAMinute) {
    error_filter_t *f = error_filter_create(60, 3);
    ASSERT_NE(f, nullptr);
    error_filter_mark(f, 1000);
    error_filter_mark(f, 1010);
    EXPECT_FALSE(error_filter_above_limit(f, 1020)) << "two events are not three";
    error_filter_mark(f, 1020);
    EXPECT_TRUE(error_filter_above_limit(f, 1030));
    EXPECT_TRUE(error_filter_above_limit(f, 1059));
    EXPECT_FALSE(error_filter_above_limit(f, 1060));
    // The oldest event slides out as new ones come.
    EXPECT_FALSE(error_filter(f, 1075));  // events 1010, 1020, 1075
    EXPECT_TRUE(error_filter(f, 1069 + 10));  // 1020, 1075, 1079
    error_filter_free(f);
}

TEST(ErrorFilter, WindowOfThreeInAMinuteFromTimeZero) {
    // Interval 60, count 3, marked at 0, 10, 20: above the limit at 30, no
    // longer at 61.
    error_filter_t *f = error_filter_create(60, 3);
    error_filter_mark(f, 0);
    error_filter_mark(f, 10);
    error_filter_mark(f, 20);
    EXPECT_TRUE(error_filter_above_limit(f, 30));
    EXPECT_FALSE(error_filter_above_limit(f, 61));
    error_filter_free(f);
}

TEST(ErrorFilter, SmallValuesAreRaisedAndNullIsAboveTheLimit) {
    error_filter_t *f = error_filter_create(0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->interval, 1);
    EXPECT_EQ(f->maxcount, 1);
    EXPECT_TRUE(error_filter(f, 5000));  // one event per second allowed: the first hits
    EXPECT_FALSE(error_filter_above_limit(f, 5001));
    error_filter_free(f);
    EXPECT_TRUE(error_filter(nullptr, 1));
    EXPECT_FALSE(error_filter_above_limit(nullptr, 1));
    error_filter_mark(nullptr, 1);
    error_filter_free(nullptr);
}

}  // namespace
