// The read step every SMS-centre protocol's read slot runs: what comes
// back for each outcome of the protocol's read and processing, and what
// the protocol is asked for its profiling line, with profiling on and off;
// and the writer's stop of a reader that is ending.
#include "engine/connectorreader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/profiling.h"
#include "support/engine_env.h"

namespace {

const auto *const kEnv = zavtest::add_engine_environment();

// A protocol's record as the test's reader fills it.
struct Record {
    int read_rc = 0;
    int process_rc = 0;
    int processed = 0;
    bool had_note = false;
    std::vector<std::string> described;
};

int read_record(connectorchild_t *, Record *r, const deadline_t *) { return r->read_rc; }

int process_record(connectorthread_t *, void *p, vbuf_t *note) {
    auto *r = static_cast<Record *>(p);
    r->processed++;
    r->had_note = note != nullptr;
    if (note != nullptr) vbuf_append(note, "42");
    return r->process_rc;
}

void describe_record(connectorchild_t *cc, const Record *r, const vbuf_t *note, vbuf_t *text) {
    vbuf_append(text, "incoming test on ");
    vbuf_append(text, cc->nameno);
    vbuf_append(text, " with message ");
    vbuf_appendbuf(text, note);
    const_cast<Record *>(r)->described.push_back(vbuf_tostring(text));
}

constexpr connector_readstep_t kStep = {connector_read_as<Record, read_record>, process_record,
                                        connector_describe_as<Record, describe_record>, "test_readop",
                                        "read_operation", XLOG_DEBUG};

class ConnectorReadStep : public ::testing::Test {
protected:
    void SetUp() override {
        threshold_ = profiling_threshold;
        enabled_ = profiling_enabled;
        cc_ = zavtest::engine_child("reader", 1);
        ASSERT_NE(cc_, nullptr);
        ct_ = connectorthread_create(cc_);
        ASSERT_NE(ct_, nullptr);
    }
    void TearDown() override {
        connectorthread_free(ct_);
        zavtest::engine_connectors_clear();
        profiling_configure(enabled_ != 0 ? threshold_ : -1);
    }
    float threshold_ = -1;
    int enabled_ = 0;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

// A read that brought nothing is returned as it is and nothing is handled;
// an operation handled is measured and described only when its processing
// returned 0, and only a lost connection is passed on from there.
TEST_F(ConnectorReadStep, ReturnsTheReadOrTheLostConnectionAndDescribesWhatWasHandled) {
    struct Case {
        const char *name;
        int read_rc;
        int process_rc;
        int expected;
        bool described;  // with profiling on
    };
    const Case cases[] = {
        {"nothing arrived", -1, 0, -1, false},
        {"the connection is gone", -2, 0, -2, false},
        {"a read error the protocol answers", 3, 0, 3, false},
        {"handled", 0, 0, 0, true},
        {"dropped", 0, -1, 0, false},
        {"the connection went while handling", 0, -2, -2, false},
    };
    deadline_t deadline;
    deadline_init(10, &deadline);
    for (bool profiled : {false, true}) {
        // On, with a threshold no test reaches: nothing is written.
        profiling_configure(profiled ? 1000 : -1);
        for (const Case &t : cases) {
            SCOPED_TRACE(std::string(t.name) + (profiled ? ", profiled" : ""));
            Record r;
            r.read_rc = t.read_rc;
            r.process_rc = t.process_rc;
            EXPECT_EQ(connector_read_step(ct_, &r, &deadline, &kStep), t.expected);
            EXPECT_EQ(r.processed, t.read_rc == 0 ? 1 : 0);
            // The processing adds to the profiling line only while it is
            // written.
            EXPECT_EQ(r.had_note, profiled && t.read_rc == 0);
            const std::vector<std::string> line{std::string("incoming test on ") + cc_->nameno + " with message 42"};
            EXPECT_EQ(r.described, profiled && t.described ? line : std::vector<std::string>{});
        }
    }
}

// The writer stops a reader that is on its way out (a session ending after
// its last answer, a refused log-in): it goes on once the reader has set
// its state DEAD and woken the child, not at its next look a tenth of a
// second later, and the reader's record is cleared as after any stop.
// The reader here ends only once the writer waits for it.
TEST_F(ConnectorReadStep, AStoppedReaderThatEndsWakesTheWriterAtOnce) {
    static int record;
    {
        mutex_hold r(cc_->readerlock);
        cc_->readerthread = reinterpret_cast<oqathread_t *>(&record);
    }
    cc_setreaderstate(cc_, OQATHREADSTATE_CONNECTED);
    std::atomic<bool> stopped{false};
    std::thread writer([&] {
        cc_closereader(cc_);
        stopped = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopped && __atomic_load_n(&cc_->wakesleepers, __ATOMIC_SEQ_CST) == 0 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    const bool waited = __atomic_load_n(&cc_->wakesleepers, __ATOMIC_SEQ_CST) > 0;
    // What the reader does last (connector_reader).
    {
        mutex_hold r(cc_->readerlock);
        cc_->readerthread = nullptr;
    }
    cc_setreaderstate(cc_, OQATHREADSTATE_DEAD);
    cc_wakeup(cc_, CSM_EVENT_NONE);
    writer.join();
    EXPECT_TRUE(waited) << "the writer looked at the reader at its own pace instead of waiting for its word";
    EXPECT_EQ(cc_reader_running(cc_), 0);
    cc_clearflags(cc_, CCF_ABORT);
}

}  // namespace
