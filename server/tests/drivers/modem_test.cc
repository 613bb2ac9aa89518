// The modem line: classification of result lines (every code, from lines
// and from raw bytes), the wait for a text, and a modem of the tests' own
// on a pseudo-terminal: opening under a lock file, initialisation, dialling
// with each outcome, answering, hanging up, a device locked by another
// process, and a line that hangs up under the reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "base/lockfile.h"
#include "drivers/modem.h"
#include "drivers/modemsim.h"
#include "engine/lineproto.h"
#include "support/file_env.h"
#include "support/tmpdir.h"

extern char **environ;

namespace {

using namespace linetest;
using modemsim::Modem;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

struct Holder {
    Holder() : fd(fd_create()) {}
    ~Holder() { zavtest::close_holder(fd); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    FaxData *fd;
};

std::string msgtxt(FaxData *fd) { return fd->msgtxt; }

TEST(ModemParse, EveryLineOfTheClassification) {
    struct Case {
        std::string line;
        int code;
    };
    const Case cases[] = {
        {"OK", 0},
        {"OK ", -1},  // whole-line comparison
        {"ok", -1},
        {"CONNECT", 1},
        {"CONNECT 9600", 1},
        {"CONNECT9600/V42", 1},
        {"VCON", 1},
        {"VCON ", -1},
        {"+FCON", 1},
        {"+FCO", 1},
        {"RING", 2},
        {"RINGING", -1},
        {"NO CARRIER", 3},
        {"ERROR", 4},
        {"ERROR: 5", -1},
        {"NO DIAL TONE", 6},
        {"NO DIALTONE", 6},
        {"BUSY", 7},
        {"NO ANSWER", 8},
        {"\x11", 17},
        {"CED", 18},
        {"\x13", 19},
        {"\x13\x13", -1},
        {"0", 0},
        {"1", 1},
        {"3", 3},
        {"4", 4},
        {"7", 7},
        {"8 more", 8},
        {"+CMGS: 12", -1},
        {"+CMS ERROR: 500", -1},
        {"", -1},
    };
    Holder h;
    for (const Case &c : cases) {
        h.fd->message = 99;
        EXPECT_EQ(msg_parse(h.fd, c.line.c_str()), c.code) << "line `" << c.line << "'";
        EXPECT_EQ(h.fd->message, c.code) << "line `" << c.line << "'";
    }
}

TEST(ModemParse, RemoteIdIsTrimmedAndBounded) {
    struct Case {
        std::string line;
        std::string id;
    };
    const Case cases[] = {
        {"+FTSI: \"  +46 70 123  \"", "+46 70 123"},
        {"+FTI:\"abc\"", "abc"},
        {"+FTSI: \"" + std::string(300, 'A') + "\"", std::string(63, 'A')},
        {"+FTSI: \"unterminated", "(kept)"},
    };
    Holder h;
    for (const Case &c : cases) {
        strcpy(h.fd->remote_id, "(kept)");
        EXPECT_EQ(msg_parse(h.fd, c.line.c_str()), -1);
        EXPECT_EQ(std::string(h.fd->remote_id), c.id) << c.line.substr(0, 20);
    }
}

// Raw bytes of a result as a modem sends them, read without a stream:
// what the read gives (-2 when the bytes run out before a line ends: there
// is no stream to read the rest from), the code and the text kept.
TEST(ModemParse, RawResultBytes) {
    struct Case {
        std::string bytes;
        int rc;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"\r\nOK\r\n", 0, 0, "OK"},
        {"\n\n\r\r\nCONNECT 19200\r\n", 0, 1, "CONNECT 19200"},
        {"OK\n", 0, 0, "OK"},
        {"0\r", 0, 0, ""},
        {"4\r", 0, 4, ""},
        {"7 busy\r\n", 0, 7, ""},
        {"\x11", 0, 17, ""},
        {"\x13\r\n", 0, 19, "\x13"},
        {"\x10X", -1, -1, ""},
        {"\r\n> ", -2, -1, ""},  // the send prompt has no line end
        {"OK", -2, -1, ""},
        {"", -2, -1, ""},
        {"+CMGS: 7\r\n", 0, -1, "+CMGS: 7"},
        {"OK\x01rest", 0, 0, "OK"},  // a control byte ends the line
        {std::string(3000, 'A') + "\r\n", 0, -1, std::string(255, 'A')},
    };
    Holder h;
    deadline_t d;
    for (const Case &c : cases) {
        deadline_init(10, &d);
        EXPECT_EQ(mread_message_buf(h.fd, c.bytes.data(), static_cast<int>(c.bytes.size()), &d), c.rc)
            << c.bytes.substr(0, 20);
        EXPECT_EQ(h.fd->message, c.code) << c.bytes.substr(0, 20);
        EXPECT_EQ(msgtxt(h.fd), c.text) << c.bytes.substr(0, 20);
    }
}

// The wait for a text, over a pipe that holds the input and then closes.
TEST(ModemWait, FindsTheTextAlsoAfterAFalseStart) {
    struct Case {
        std::string text;
        std::string input;
        int rc;
    };
    const Case cases[] = {
        {"ab", "aab", 0},
        {"login:", "llogin:", 0},
        {"login:", "log login: more", 0},
        {"abab", "abaabab", 0},
        {"aaab", "aaaab", 0},
        {"ogin:", "Welcome\r\nlogin:", 0},
        {"xyz", "xy", -1},
        {"xyz", "", -1},
        {"", "anything", 0},
    };
    for (const Case &c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        close(p[1]);
        Holder h;
        fd_fb_create(h.fd, p[0]);
        deadline_t d;
        deadline_init(20, &d);
        EXPECT_EQ(mwait_for_message(h.fd, c.text.c_str(), &d), c.rc) << c.text << " in " << c.input;
    }
}

// A child of a modem connector on the simulator's line, locks in a
// scratch directory.
class ModemLine : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        lockfile_set_dir(locks_.path().c_str());
        ASSERT_TRUE(sim_.ok());
        c_ = connector_create("modem");
        c_->type = 2;
        c_->conntype = 2;
        c_->instances = 1;
        c_->modem_bps = 19200;
        connector_add(c_);
        cc_ = threadless_child(c_);
        ASSERT_NE(cc_, nullptr);
        cc_->FD->line = strdup(sim_.path().c_str());
    }
    void TearDown() override {
        modem_disconnect(cc_, 0);
        modem_set_timescale(100);
        lockfile_set_dir(nullptr);
        for (pid_t pid : spawned_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        Sessions::TearDown();
    }

    std::string lock_path() const {
        return locks_.file("LCK.." + sim_.path().substr(sim_.path().rfind('/') + 1));
    }
    bool locked() const { return access(lock_path().c_str(), F_OK) == 0; }
    int message() {
        mutex_guard l(&cc_->FD->lock);
        return cc_->FD->message;
    }
    // The line locked by a live process other than this one.
    void lock_from_elsewhere() {
        pid_t pid = 0;
        char arg0[] = "sleep", arg1[] = "30";
        char *argv[] = {arg0, arg1, nullptr};
        ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        spawned_.push_back(pid);
        char content[16];
        snprintf(content, sizeof content, "%10ld\n", static_cast<long>(pid));
        std::ofstream(lock_path()) << content;
    }
    static double seconds_since(Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    }

    zavtest::TmpDir locks_;
    Modem sim_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::vector<pid_t> spawned_;
};

TEST_F(ModemLine, OpenLocksInitialisesAndDisconnectUnlocks) {
    ASSERT_EQ(modem_open(cc_), 0);
    EXPECT_EQ(sim_.commands(), (std::vector<std::string>{"AT", "AT&F&C1&D2Q0E0"}));
    ASSERT_TRUE(locked());
    EXPECT_EQ(get_lock_pid(sim_.path().c_str()), static_cast<long>(getpid()));
    EXPECT_EQ(cc_->FD->baud, 19200);
    EXPECT_EQ(modem_disconnect(cc_, 1), 0);
    EXPECT_TRUE(locked()) << "a kept line keeps its lock";
    EXPECT_EQ(modem_disconnect(cc_, 0), 0);
    EXPECT_FALSE(locked());
    EXPECT_EQ(cc_->FD->fb, nullptr);
    // And the line can be had again.
    ASSERT_EQ(modem_open(cc_), 0);
    EXPECT_TRUE(locked());
}

TEST_F(ModemLine, InitialisationOutcomes) {
    modem_set_timescale(20);
    struct Case {
        const char *initstring;
        std::vector<std::string> answer;  // to the initialisation
        bool numeric;
        int rc;
    };
    const Case cases[] = {
        {"ATZ", {"OK"}, false, 0},
        {"ATZ", {"ERROR"}, false, -1},
        {"ATZ", {}, false, 0},  // nothing within the limit still succeeds
        {"ATZ", {"NO CARRIER"}, false, 0},
        {"ATZ", {"OK"}, true, 0},
        {"ATZ", {"ERROR"}, true, -1},
    };
    for (const Case &c : cases) {
        sim_.numeric(c.numeric);
        sim_.answer("ATZ", c.answer);
        free(c_->initstring);
        c_->initstring = strdup(c.initstring);
        EXPECT_EQ(modem_open(cc_), c.rc) << (c.answer.empty() ? "(nothing)" : c.answer[0]);
        // A refused open leaves neither lock nor line behind.
        EXPECT_EQ(locked(), c.rc == 0);
        EXPECT_EQ(cc_->FD->fb != nullptr, c.rc == 0);
        modem_disconnect(cc_, 0);
    }
    free(c_->initstring);
    c_->initstring = nullptr;
}

TEST_F(ModemLine, NumericAnswerToAtIsOk) {
    sim_.numeric(true);
    ASSERT_EQ(modem_open(cc_), 0);
    EXPECT_EQ(message(), 0);
    // One AT, no second read: the digit 0 was OK.
    EXPECT_EQ(sim_.count("AT"), 2u);
}

TEST_F(ModemLine, DeviceLockedByAnotherProcessIsNotOpened) {
    lock_from_elsewhere();
    EXPECT_EQ(modem_open(cc_), -1);
    EXPECT_EQ(cc_->FD->fb, nullptr);
    // Nothing came over the line: a command written now is the first the
    // modem reads.
    sim_.write_as_terminal("AT+MARK\r");
    ASSERT_TRUE(sim_.wait_command("AT+MARK"));
    EXPECT_EQ(sim_.commands(), std::vector<std::string>{"AT+MARK"}) << "the device was opened";
    EXPECT_TRUE(locked()) << "someone else's lock stays";
}

TEST_F(ModemLine, SecondConnectorOnTheSameDeviceIsRefused) {
    ASSERT_EQ(modem_open(cc_), 0);
    connector_t *other = connector_create("modem2");
    other->type = 2;
    other->conntype = 2;
    other->instances = 1;
    connector_add(other);
    connectorchild_t *cc2 = threadless_child(other);
    ASSERT_NE(cc2, nullptr);
    cc2->FD->line = strdup(sim_.path().c_str());
    EXPECT_EQ(modem_open(cc2), -1);
    // Its hang-up leaves the first one's lock alone.
    EXPECT_EQ(modem_disconnect(cc2, 0), 0);
    EXPECT_TRUE(locked());
    EXPECT_NE(cc_->FD->fb, nullptr);
}

TEST_F(ModemLine, StaleLockIsTakenOver) {
    std::ofstream(lock_path()) << "    999999\n";
    ASSERT_EQ(modem_open(cc_), 0);
    EXPECT_EQ(get_lock_pid(sim_.path().c_str()), static_cast<long>(getpid()));
}

TEST_F(ModemLine, DialOutcomes) {
    modem_set_timescale(10);  // the 60 s dial limit becomes 6 s
    struct Case {
        std::vector<std::string> answer;
        int code;
        bool waits_for_limit;
    };
    const Case cases[] = {
        {{"CONNECT 9600"}, 1, false},
        {{"BUSY"}, 7, false},
        {{"NO CARRIER"}, 3, false},
        {{"NO ANSWER"}, 8, false},
        {{"NO DIALTONE"}, -1, true},  // not an end: the dial goes on until its limit
        {{"RING", "ERROR", "CONNECT"}, 1, false},
        {{}, -1, true},
    };
    for (const Case &c : cases) {
        sim_.answer("ATDT", c.answer);
        const auto start = Clock::now();
        EXPECT_EQ(modem_connect(cc_, "0701234567"), c.code);
        EXPECT_EQ(message(), c.code);
        const double took = seconds_since(start);
        if (c.waits_for_limit)
            EXPECT_GE(took, 5.5);
        else
            EXPECT_LT(took, 3.0) << "the answer did not end the dial";
        EXPECT_EQ(sim_.commands().back(), "ATDT0701234567");
        // A failed dial gives the line up, so the next one can have it.
        EXPECT_EQ(locked(), c.code == 1);
        modem_disconnect(cc_, 0);
    }
}

TEST_F(ModemLine, FailedOpenAfterAConnectIsNotAConnect) {
    ASSERT_EQ(modem_connect(cc_, "1"), 1);
    modem_disconnect(cc_, 0);
    lock_from_elsewhere();
    EXPECT_NE(modem_connect(cc_, "1"), 1);
    EXPECT_NE(message(), 1);
    EXPECT_EQ(sim_.count("ATDT"), 1u);
}

TEST_F(ModemLine, AnswerSkipsRingsUntilConnect) {
    ASSERT_EQ(modem_open(cc_), 0);
    sim_.write_raw("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n");
    EXPECT_EQ(modem_answer(cc_), 0);
    EXPECT_EQ(message(), 1);
    sim_.write_raw("\r\nRING\r\n\r\nNO CARRIER\r\n");
    EXPECT_EQ(modem_answer(cc_), -1);
    EXPECT_EQ(message(), 3);
}

TEST_F(ModemLine, LineThatHangsUp) {
    ASSERT_EQ(modem_open(cc_), 0);
    sim_.write_raw("\r\nRING\r\n");
    std::thread hangup([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sim_.hangup();
    });
    const auto start = Clock::now();
    EXPECT_EQ(modem_answer(cc_), -1);
    hangup.join();
    EXPECT_LT(seconds_since(start), 10.0);
    deadline_t d;
    deadline_init(300, &d);
    EXPECT_EQ(mread_message(cc_->FD, &d), -2);
    EXPECT_LT(seconds_since(start), 10.0) << "the reads waited for their deadline on a dead line";
    EXPECT_EQ(modem_disconnect(cc_, 0), 0);
    EXPECT_FALSE(locked());
}

// The engine's connection of an outgoing connector over the modem line:
// dial, wait for the far end's text, log in; the hang-up frees the line.
TEST_F(ModemLine, EngineDialsWaitsForTheTextLogsInAndHangsUp) {
    modem_install();
    c_->func_login = line_login;
    c_->waitfor = strdup("READY");
    // Once connected nothing is echoed: the lines are the far end's.
    sim_.echo(false);
    // The far end's greeting follows CONNECT without a line end.
    sim_.answer_raw("ATDT", "\r\nCONNECT 9600\r\nwelcome, REA READY");
    sim_.answer_raw("LOGIN modem", "OK\n");
    ASSERT_EQ(connector_connect(cc_), 0);
    EXPECT_EQ(cc_getstate(cc_), OQATHREADSTATE_BOUND);
    EXPECT_TRUE(locked());
    EXPECT_EQ(sim_.commands(), (std::vector<std::string>{"AT", "AT&F&C1&D2Q0E0", "ATDT", "LOGIN modem"}));
    connector_disconnect(cc_);
    EXPECT_FALSE(locked());
    EXPECT_EQ(cc_->FD->fb, nullptr);
    // A busy line is a failed connection, and leaves the line free.
    journal().clear();
    sim_.answer_raw("ATDT", "\r\nBUSY\r\n");
    EXPECT_EQ(connector_connect(cc_), -1);
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "fail"; }), 1u);
    EXPECT_FALSE(locked());
}

// The instance thread waits on the line while other threads look at the
// holder's result code (as the engine does after a dial) and stop the
// instance.
class ModemConcurrency : public ModemLine {};

TEST_F(ModemConcurrency, StopWhileAnsweringAndCodesReadMeanwhile) {
    ASSERT_EQ(modem_open(cc_), 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const int m = message();
            EXPECT_TRUE(m == -1 || m == 0 || m == 2) << m;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread stopper([this] {
        sim_.write_raw("\r\nRING\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cc_setflags(cc_, CCF_TERMINATE);
    });
    modem_set_timescale(1);  // past the answer limit at once: a second at a time
    const auto start = Clock::now();
    EXPECT_EQ(modem_answer(cc_), -1);
    stopper.join();
    done = true;
    reader.join();
    EXPECT_LT(seconds_since(start), 5.0);
}

// An incoming connector on a modem line, run by the engine's own instance
// thread: the line is opened at the start, a call (RING, CONNECT) is
// answered, the session serves the caller, and the end of the thread gives
// the line and its lock up.
class ModemAnswerConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        modem_install();
        lockfile_set_dir(locks_.path().c_str());
        ASSERT_TRUE(sim_.ok());
        ASSERT_EQ(sim_.path().rfind("/dev/", 0), 0u);
    }
    void TearDown() override {
        stop_all();
        lockfile_set_dir(nullptr);
        Sessions::TearDown();
    }
    bool locked() const {
        return access(locks_.file("LCK.." + sim_.path().substr(sim_.path().rfind('/') + 1)).c_str(), F_OK) == 0;
    }
    // The incoming connector "answering" of the line protocol on the
    // simulator's line, its instance thread started.
    void start_answering() {
        connector_t *c = session_connector("answering", 1, 1, "0", nullptr, line_setup);
        c->conntype = 2;
        c->modem = strdup(sim_.path().substr(5).c_str());
        connector_start_threads();
    }
    zavtest::TmpDir locks_;
    Modem sim_;
};

TEST_F(ModemAnswerConcurrency, CallIsAnsweredAndServed) {
    sim_.echo(false);
    // What the connector answers the caller is data, not a command.
    sim_.answer_raw("hi 0", "");
    start_answering();
    ASSERT_TRUE(sim_.wait_command("AT&F&C1&D2Q0E0"));
    ASSERT_TRUE(eventually([this] { return locked(); }));
    sim_.write_raw("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n");
    sim_.write_raw("ECHO hi\n");
    ASSERT_TRUE(sim_.wait_command("hi 0"));
    EXPECT_EQ(count_reads("answering", "ECHO hi"), 1);
    stop_all();
    EXPECT_FALSE(locked());
}

// A call that rings while the modem still answers the initialisation: its
// lines come with that answer, in one piece, and are read into the line's
// buffer before the instance waits for a call.  Nothing more comes on the
// line after them, so the wait must look at what is buffered too.
TEST_F(ModemAnswerConcurrency, CallArrivingWithTheInitialisationAnswerIsServed) {
    sim_.echo(false);
    sim_.answer_raw("AT&F", "\r\nOK\r\n\r\nRING\r\n\r\nCONNECT 9600\r\nECHO hi\n");
    sim_.answer_raw("hi 0", "");
    start_answering();
    ASSERT_TRUE(sim_.wait_command("hi 0"));
    EXPECT_EQ(count_reads("answering", "ECHO hi"), 1);
    stop_all();
    EXPECT_FALSE(locked());
}

}  // namespace
