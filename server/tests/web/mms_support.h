// What the MMS tests share: a fixed clock with the option table loaded,
// and owning handles of queue entries and MMS records.
#pragma once

#include <ctime>
#include <memory>

#include "model/qe.h"
#include "model/zrpoption.h"
#include "support/fakeclock.h"
#include "web/mms.h"

namespace mmstest {

constexpr time_t kNow = 1765800000;  // 2025-12-15 12:00:00 UTC

class Environment : public zavtest::FakeClockEnvironment {
public:
    Environment() : FakeClockEnvironment(kNow) {}
    void SetUp() override {
        FakeClockEnvironment::SetUp();
        zrp_init_options();
    }
};

struct QeDeleter {
    void operator()(QE *q) const { qe_free0(q); }
};
using Qe = std::unique_ptr<QE, QeDeleter>;
struct MmsDeleter {
    void operator()(mms_t *m) const { mms_destroy(m); }
};
using Mms = std::unique_ptr<mms_t, MmsDeleter>;

}  // namespace mmstest
