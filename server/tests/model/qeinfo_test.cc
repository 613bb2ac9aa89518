// Stored status records: what they take from a queue entry, and the key
// order of the status store.
#include "model/qeinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/qe.h"

namespace {

// One record goes through four updates in a row, so each expectation also depends on what the
// earlier calls left in q. The last call passes no record at all and must simply return.
TEST(QeInfo, UpdateTakesStartTimeAndUser) {
    QE *qe = qe_create_at(1700000000);
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, 1700000123);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qeinfo_t q;
    qeinfo_init(&q);
    qeinfo_update(&q, ZRP_STATUS_QUEUED, qe);
    EXPECT_EQ(q.status, ZRP_STATUS_QUEUED);
    EXPECT_EQ(q.startsecs, 1700000123);
    EXPECT_STREQ(vbuf_tostring(&q.username), "alice");

    // The impersonated user wins over the login; the start time is kept.
    qe_option_add(qe, ZRP_KEY_XUSERNAME, "bob");
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, 1800000000);
    qeinfo_update(&q, ZRP_STATUS_DELIVERED, qe);
    EXPECT_EQ(q.status, ZRP_STATUS_DELIVERED);
    EXPECT_EQ(q.startsecs, 1700000123);
    EXPECT_STREQ(vbuf_tostring(&q.username), "bob");
    qe_free0(qe);

    // An entry without either user leaves the old name.
    QE *anon = qe_create_at(1700000000);
    qeinfo_update(&q, ZRP_STATUS_FAILED, anon);
    EXPECT_STREQ(vbuf_tostring(&q.username), "bob");
    // With a null entry the status still moves on, although there is no name or time to take.
    qeinfo_update(&q, ZRP_STATUS_EXPIRED, nullptr);
    EXPECT_EQ(q.status, ZRP_STATUS_EXPIRED);
    qe_free0(anon);
    qeinfo_destroy(&q);
    qeinfo_update(nullptr, ZRP_STATUS_FAILED, nullptr);
}

// A record from qeinfo_create starts with ZRP_STATUS_NOT_SET and time 0. An empty
// ZRP_KEY_XUSERNAME counts as absent and must not blank the name.
TEST(QeInfo, EmptyImpersonationFallsBackToTheLogin) {
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qe_option_add(qe, ZRP_KEY_XUSERNAME, "");
    qeinfo_t *q = qeinfo_create();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->status, ZRP_STATUS_NOT_SET);
    EXPECT_EQ(q->startsecs, 0);
    qeinfo_update(q, ZRP_STATUS_QUEUED, qe);
    EXPECT_STREQ(vbuf_tostring(&q->username), "alice");
    qeinfo_free(q);
    qeinfo_free(nullptr);
    qe_free0(qe);
}

TEST(QeInfo, KeysSortByLengthThenBytes) {
    std::vector<std::string> keys = {"100", "99", "9", "1000", "101", "\xff", "0"};
    std::sort(keys.begin(), keys.end(), [](const std::string &a, const std::string &b) {
        // Length decides first, so decimal keys without leading zeros sort by value: 99 comes
        // before 100 although its first byte is larger. Keys of equal length compare as unsigned
        // bytes; as a signed char, \xff would be -1 and land before 0.
        return qeinfo_compare(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size())) < 0;
    });
    const std::vector<std::string> want = {"0", "9", "\xff", "99", "100", "101", "1000"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(qeinfo_compare("12", 2, "12", 2), 0);
    // Two empty keys are equal even when both pointers are null.
    EXPECT_EQ(qeinfo_compare(nullptr, 0, nullptr, 0), 0);
}

}  // namespace
