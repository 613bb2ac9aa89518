// The EBE connector end to end: a real fork helper, real workers and real
// programs (shell scripts written by the tests) that succeed, fail with the
// statuses that mean something, hang, print garbage or die by a signal.
// Each message must end as the connector's rules say, and no zombie or
// stray process may be left behind.  Also: who may talk to the helper, a
// port of 0, and that message values reach a program only as data.
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "drivers/ebe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/ll.h"
#include "drivers/ebehelper.h"
#include "engine/connectorqueue.h"
#include "engine/queue.h"
#include "engine/recode.h"
#include "support/configbase.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        connector_init();
        // Orphaned descendants come to this process, so a stray or zombie
        // program shows up as a child of ours.
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
    void TearDown() override {
        zrp_options_shutdown();
        list_clear_registrars();
    }
};
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

constexpr int kAcked = 0x1000000;

// Process ids whose parent is this process (zombies included).
std::vector<pid_t> children_of(pid_t me) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(f, stat);
        const size_t rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == me) out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::vector<pid_t> children_of_ours() { return children_of(getpid()); }

void reap() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool eventually(const std::function<bool()> &cond, int secs = 15) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

std::string slurp(const std::string &path) { return zavtest::TmpDir::read(path); }

// One message's end as the engine was told.
struct End {
    std::string id;
    bool connection = false;  // a connection failure (event CONNECT)
    bool acked = false;
    int status = 0;
    bool has_text = false;
    std::string text;
};

class Ebe : public ::testing::Test {
protected:
    static Ebe *self;

    void SetUp() override {
        self = this;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = 0;
        zavtest::engine_seams().ct_getqeorwait = &Ebe::take;
        zavtest::engine_seams().connector_after_send = &Ebe::after_send;
        zavtest::engine_seams().connector_update_and_fail = &Ebe::update_and_fail;
        ebe_install();
        ebe_set_timeouts(0, 0, 0);
        c_ = connector_create("ebe");
        c_->type = 2;
        c_->protocol = PROTOCOL_EBE;
        c_->instances = 1;
        c_->force_dcs = -1;
        c_->force_dcs_text = -1;
        c_->dcs_for_ia5 = 1;
        c_->dcs_for_latin1 = 3;
        // What the loader gives a connector of this protocol.
        c_->supported_output_encodings =
            ZRP_ENCODING_UTF8 | ZRP_ENCODING_UTF16 | ZRP_ENCODING_LATIN1 | ZRP_ENCODING_HEX;
        ebe_func_setup(c_);
        connector_add(c_);
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
        ct_ = connectorthread_create(cc_);
    }

    void TearDown() override {
        ebehelper_shutdown();
        connectorthread_free(ct_);
        for (auto &m : queue_) qe_free0(m.qe);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = 1;
        ebe_set_timeouts(0, 0, 0);
        // Whatever the runs started has ended.  Descendants orphaned while
        // they died come to this process (the subreaper) as zombies: reap
        // them; a live one is never reaped and fails the test.
        EXPECT_TRUE(eventually([] { reap(); return children_of_ours().empty(); }, 10))
            << "children left: " << children_of_ours().size();
        self = nullptr;
    }

    void start(const std::string &conf = "") {
        const std::string text = conf.empty() ? "EBE_SOCKET_DIR=" + dir_.path() + "\n" : conf;
        ASSERT_EQ(ebehelper_init(base_.load(text)), 0);
    }

    // A program of the test: #!/bin/sh with that body.
    std::string script(const std::string &name, const std::string &body) {
        const std::string path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    QE *message(const std::string &id, const std::string &text = "hello") {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        qe_option_add(qe, ZRP_KEY_DESTADDR, "4671");
        qe_option_add(qe, ZRP_KEY_MESSAGE, text.c_str());
        return qe;
    }
    // Queues a message to be run by `program`.
    void enqueue(const std::string &id, const std::string &program, const std::string &text = "hello") {
        queue_.push_back({message(id, text), program});
    }
    // Runs the instance's loop until the queue is empty.
    void serve() {
        c_->flags2 &= ~CF1_USE_RESPONSE;
        if (use_response_) c_->flags2 |= CF1_USE_RESPONSE;
        cc_clearflags(cc_, CCF_TERMINATE);
        EXPECT_EQ(ebe_serve(ct_), 0);
    }

    static QE *take(connectorthread_t *ct, int, domaininfo_t **) {
        if (self->queue_.empty()) {
            cc_setflags(ct->cc, CCF_TERMINATE);
            return nullptr;
        }
        if (self->before_take_) self->before_take_(self->taken_);
        self->taken_++;
        Queued m = self->queue_.front();
        self->queue_.pop_front();
        oqa_free(self->c_->address);
        self->c_->address = xstrdup(m.program.c_str());
        return m.qe;
    }
    static void after_send(connectorthread_t *, QE *qe, int, int status, const char *text, int flags) {
        End e;
        e.id = qe_id_s(qe);
        e.acked = (flags & kAcked) != 0;
        e.status = status;
        e.has_text = text != nullptr;
        if (text != nullptr) e.text = text;
        self->ends_.push_back(e);
        qe_free0(qe);
    }
    static void update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int, int status) {
        EXPECT_EQ(level, 0);
        EXPECT_EQ(event, CONNECTOR_EVENT_CONNECT);
        ebe_update_retries(cc, level, event, status);
        End e;
        e.connection = true;
        e.status = status;
        if (qe != nullptr) {
            e.id = qe_id_s(qe);
            qe_free0(qe);
        }
        self->ends_.push_back(e);
    }

    struct Queued {
        QE *qe;
        std::string program;
    };
    zavtest::TmpDir dir_;
    zavtest::ConfigBase base_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::deque<Queued> queue_;
    std::vector<End> ends_;
    bool use_response_ = true;
    std::function<void(int)> before_take_;  // called with the number taken so far
    int taken_ = 0;
};
Ebe *Ebe::self = nullptr;

// ---- outcomes ------------------------------------------------------------------------------

TEST_F(Ebe, EveryKindOfProgramEndsItsMessageAsTheRulesSay) {
    start();
    const std::string workers = dir_.file("workers");
    // Every program notes its parent (the worker), so reuse can be seen.
    const std::string note = "echo $PPID >> " + workers + "\n";
    struct Case {
        const char *name;
        std::string body;    // empty: a path that does not exist
        bool acked;
        int status;
        std::string text;    // expected response text
    };
    const std::string big(200000, 'x');
    const std::vector<Case> cases = {
        {"ok", note + "cat >/dev/null; printf 'accepted 42'; exit 0", true, 0, "accepted 42"},
        {"fails-for-good", note + "exit 9", false, 9, ""},
        {"fails-retry", note + "echo busy; exit 3", false, 3, "busy\n"},
        {"crashes", note + "kill -TERM $$", false, 127, ""},
        {"garbage", note + "printf '\\001\\377\\033[2J; rm -rf /\\n'; exit 0", true, 0,
         "\001\377\033[2J; rm -rf /\n"},
        // More output than a pipe holds, while the program ignores its input.
        {"chatty", note + "head -c 200000 /dev/zero | tr '\\0' x; exit 0", true, 0, big},
        {"missing", "", false, 127, ""},
        {"not-started-again", note + "exit 1", false, 1, ""},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &k = cases[i];
        const std::string program = k.body.empty() ? dir_.file("no-such-program") : script(k.name, k.body);
        enqueue(std::to_string(i + 1), program);
    }
    serve();
    ASSERT_EQ(ends_.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &k = cases[i];
        const End &e = ends_[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(e.id, std::to_string(i + 1));
        EXPECT_FALSE(e.connection);
        EXPECT_EQ(e.acked, k.acked);
        EXPECT_EQ(e.status, k.status);
        // A crash carries no text; otherwise the output goes along.
        if (k.status == 127 && k.body.find("kill") != std::string::npos) {
            EXPECT_FALSE(e.has_text);
        } else {
            EXPECT_TRUE(e.has_text);
            EXPECT_EQ(e.text.size(), k.text.size());
            EXPECT_TRUE(e.text == k.text);
        }
    }
    // One worker served every message.
    std::set<std::string> parents;
    std::ifstream f(workers);
    for (std::string line; std::getline(f, line);) parents.insert(line);
    EXPECT_EQ(parents.size(), 1u);
    // The statuses mean what they say to the retry decision.
    struct Retry {
        int status;
        int flags;
    };
    for (const Retry r : {Retry{9, 0}, Retry{1, 0}, Retry{8, 0}, Retry{3, 1}, Retry{2, 1}, Retry{127, 5}}) {
        cc_->retryflags = -1;
        ebe_update_retries(cc_, 1, 0, r.status);
        EXPECT_EQ(cc_->retryflags, r.flags) << "status " << r.status;
    }
    cc_->holddelay = {0, 0};
    ebe_update_retries(cc_, 0, 0, ECONNREFUSED);
    EXPECT_EQ(cc_->holddelay.tv_sec, 5);
}

TEST_F(Ebe, OutputIsDroppedWithoutUseResponse) {
    start();
    use_response_ = false;
    enqueue("a", script("ok", "echo secret; exit 0"));
    enqueue("b", script("no", "echo secret; exit 4"));
    serve();
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_TRUE(ends_[0].acked);
    EXPECT_FALSE(ends_[0].has_text);
    EXPECT_EQ(ends_[1].status, 4);
    EXPECT_FALSE(ends_[1].has_text);
}

TEST_F(Ebe, MessageValuesReachTheProgramOnlyAsData) {
    start();
    const std::string in = dir_.file("stdin");
    const std::string args = dir_.file("args");
    const std::string program =
        script("save", "cat > " + in + "; echo \"$#:$0\" > " + args + "; exit 0");
    const std::string evil = "$(touch " + dir_.file("x1") + ")`touch " + dir_.file("x2") + "`;touch " +
                             dir_.file("x3") + "\n22\tadmin";
    enqueue("7", program, evil);
    // The source address as a peer could have sent it.
    qe_option_replace(queue_.back().qe, ZRP_KEY_SOURCEADDR, evil.c_str());
    serve();
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_TRUE(ends_[0].acked);
    for (const char *f : {"x1", "x2", "x3"}) EXPECT_NE(access(dir_.file(f).c_str(), F_OK), 0) << f;
    // The path is the only argument.
    EXPECT_EQ(slurp(args), "0:" + program + "\n");
    const std::string block = slurp(in);
    EXPECT_EQ(block.rfind("1\t7\n", 0), 0u) << block;
    EXPECT_NE(block.find("\n8\t4671\n"), std::string::npos) << block;
    // The address arrives whole, and its line feed and tab cannot start a
    // line of their own; the text goes as hex.
    EXPECT_NE(block.find("\n2\t$(touch " + dir_.file("x1") + ")"), std::string::npos) << block;
    EXPECT_NE(block.find("touch " + dir_.file("x3") + "\\n22\\tadmin\n"), std::string::npos) << block;
    EXPECT_EQ(block.find("\n22\tadmin"), std::string::npos) << block;
    std::string hex;
    for (unsigned char ch : evil) {
        char two[3];
        snprintf(two, sizeof two, "%02X", ch);
        hex += two;
    }
    EXPECT_NE(block.find("\n16\t" + hex + "\n"), std::string::npos) << block;
}

TEST_F(Ebe, AChangedAddressGoesToTheSameWorkerBeforeTheRun) {
    start();
    const std::string out = dir_.file("out");
    enqueue("1", script("one", "echo one $PPID >> " + out));
    enqueue("2", script("two", "echo two $PPID >> " + out));
    enqueue("3", script("one2", "echo one $PPID >> " + out));
    serve();
    ASSERT_EQ(ends_.size(), 3u);
    for (const End &e : ends_) EXPECT_TRUE(e.acked);
    std::ifstream f(out);
    std::vector<std::string> words, parents;
    for (std::string w, p; f >> w >> p;) {
        words.push_back(w);
        parents.push_back(p);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "one"}));
    ASSERT_EQ(parents.size(), 3u);
    EXPECT_EQ(parents[0], parents[1]);
    EXPECT_EQ(parents[1], parents[2]);
}

TEST_F(Ebe, AHangingProgramIsKilledWithWhatItStartedAndRetried) {
    start();
    ebe_set_timeouts(1, 5, 5);
    const std::string pids = dir_.file("pids");
    enqueue("slow", script("slow", "sleep 120 & echo \"$$ $! $PPID\" > " + pids + "; wait"));
    enqueue("after", script("fast", "exit 0"));
    bool worker_clean = false;
    before_take_ = [&](int n) {
        if (n != 1) return;
        // The worker reaped the killed program: no zombie under it.
        pid_t shell = 0, sleeper = 0, worker = 0;
        std::ifstream f(pids);
        f >> shell >> sleeper >> worker;
        ASSERT_GT(worker, 0);
        worker_clean = children_of(worker).empty();
    };
    const auto t0 = std::chrono::steady_clock::now();
    serve();
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(spent, std::chrono::seconds(60)) << "waited for the program's two minutes";
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_FALSE(ends_[0].acked);
    EXPECT_EQ(ends_[0].status, 127);
    EXPECT_FALSE(ends_[0].has_text);
    cc_->retryflags = 0;
    ebe_update_retries(cc_, 1, 0, ends_[0].status);
    EXPECT_EQ(cc_->retryflags, 5);  // retried, counted as a connection failure
    // The worker survives the kill and runs the next message.
    EXPECT_TRUE(ends_[1].acked);
    EXPECT_TRUE(worker_clean);
    pid_t shell = 0, sleeper = 0;
    std::ifstream f(pids);
    f >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually([&] {
        reap();
        return process_gone(shell) && process_gone(sleeper);
    }));
}

// ---- connections -----------------------------------------------------------------------------

TEST_F(Ebe, NoHelperIsAConnectionFailureThatHoldsTheConnector) {
    // No helper was started.
    enqueue("1", "/bin/true");
    serve();
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_TRUE(ends_[0].connection);
    EXPECT_EQ(ends_[0].id, "1");
    EXPECT_GT(ends_[0].status, 0);
    EXPECT_EQ(cc_->holddelay.tv_sec, 5);
}

TEST_F(Ebe, AfterTheHelperDiesTheWorkersEndAndMessagesAreNotLost) {
    start();
    const std::string workers = dir_.file("workers");
    const std::string program = script("ok", "echo $PPID > " + workers);
    enqueue("1", program);
    enqueue("2", program);
    enqueue("3", program);
    bool worker_ended = false;
    before_take_ = [&](int n) {
        if (n != 1) return;
        // The helper dies between two messages, under a live worker.
        const pid_t worker = static_cast<pid_t>(atoi(slurp(workers).c_str()));
        const pid_t helper = ebehelper_pid();
        ASSERT_GT(worker, 0);
        ASSERT_GT(helper, 0);
        ASSERT_EQ(kill(helper, SIGKILL), 0);
        ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
        // The worker comes to this process (the subreaper) and ends.
        worker_ended = eventually([&] { return waitpid(worker, nullptr, WNOHANG) == worker; });
    };
    serve();
    EXPECT_TRUE(worker_ended);
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_TRUE(ends_[0].acked);
    // The message that met the broken worker connection went back to the
    // queue untouched; the next one could not reach the helper.
    EXPECT_TRUE(ends_[1].connection);
    EXPECT_EQ(ends_[1].id, "3");
    ASSERT_NE(c_->queue, nullptr);
    EXPECT_EQ(connector_queuesize(c_, time(nullptr), 0), 1);
    queue_clear(cc_, c_->queue, 0);
}

// ---- who may talk to the helper ----------------------------------------------------------------

// In a child that takes another user's id: the result of fn as exit code.
int as_other_user(const std::function<int()> &fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Sends fork, path and run as a stranger would, on an open connection;
// 0 when the connection was closed without an answer.
int try_commands(int s, const std::string &program) {
    std::string wire;
    auto add_int = [&](int v) { wire.append(reinterpret_cast<const char *>(&v), sizeof v); };
    wire += '\1';
    wire += '\2';
    add_int(static_cast<int>(program.size()));
    wire += program;
    wire += '\3';
    add_int(5);
    wire += "hello";
    (void)!send(s, wire.data(), wire.size(), MSG_NOSIGNAL);
    struct timeval tv = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[4];
    const ssize_t n = recv(s, b, sizeof b, 0);
    close(s);
    return n <= 0 ? 0 : 1;
}

TEST_F(Ebe, TheSocketIsPrivateAndRefusesOtherUsers) {
    // A file of the old fixed name, planted by someone else, is neither used
    // nor removed.
    const std::string planted = dir_.write("ebe.sock-" + std::to_string(getpid()), "planted");
    start();
    EXPECT_EQ(slurp(planted), "planted");
    const std::string name = ebehelper_socketname();
    ASSERT_EQ(name.rfind(dir_.path() + "/", 0), 0u) << name;
    const std::string priv = name.substr(0, name.rfind('/'));
    EXPECT_NE(priv, dir_.path());
    struct stat st;
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    const std::string marker = dir_.file("ran");
    const std::string program = script("marker", "touch " + marker);
    enqueue("1", program);
    serve();
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_TRUE(ends_[0].acked);
    ASSERT_EQ(unlink(marker.c_str()), 0);

    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    chmod(dir_.path().c_str(), 0755);
    // The private directory keeps other users out.
    EXPECT_EQ(as_other_user([] { return ebehelper_connect() < 0 && errno == EACCES ? 0 : 1; }), 0);
    // Even with the directory and socket opened up (and the token known),
    // the helper refuses a peer of another user id.
    chmod(priv.c_str(), 0755);
    chmod(name.c_str(), 0777);
    EXPECT_EQ(as_other_user([&] {
                  const int s = ebehelper_connect();
                  // The helper may close before the token is even written.
                  if (s < 0) return errno == EPIPE || errno == ECONNRESET ? 0 : 2;
                  return try_commands(s, program);
              }),
              0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // The helper still serves us.
    enqueue("2", program);
    serve();
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_TRUE(ends_[1].acked);
}

TEST_F(Ebe, PortZeroIsLearnedAndStrangersWithoutTheTokenGetNothing) {
    start("EBE_SOCKET_PORT=0\n");
    const int port = ebehelper_port();
    ASSERT_GT(port, 0);
    EXPECT_STREQ(ebehelper_socketname(), "");
    const std::string marker = dir_.file("ran");
    const std::string program = script("marker", "touch " + marker);
    enqueue("1", program);
    serve();
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_TRUE(ends_[0].acked);
    ASSERT_EQ(unlink(marker.c_str()), 0);

    auto stranger = [&] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) return 2;
        return try_commands(s, program);
    };
    EXPECT_EQ(stranger(), 0);
    if (geteuid() == 0) {
        EXPECT_EQ(as_other_user(stranger), 0);
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(Ebe, StartFailsForAnOverlongDirectoryOrABadPort) {
    const std::string longdir = dir_.path() + "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(longdir.c_str(), 0700), 0);
    EXPECT_EQ(ebehelper_init(base_.load("EBE_SOCKET_DIR=" + longdir + "\n")), -1);
    EXPECT_EQ(ebehelper_pid(), -1);
    EXPECT_EQ(ebehelper_init(base_.load("EBE_SOCKET_PORT=70000\n")), -1);
    EXPECT_EQ(ebehelper_pid(), -1);
    // Nothing was left in the long directory.
    DIR *d = opendir(longdir.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') entries++;
    closedir(d);
    EXPECT_EQ(entries, 0);
}

TEST_F(Ebe, ShutdownRemovesTheSocketAndEndsTheHelper) {
    start();
    const std::string name = ebehelper_socketname();
    const std::string priv = name.substr(0, name.rfind('/'));
    const pid_t helper = ebehelper_pid();
    ASSERT_GT(helper, 0);
    enqueue("1", script("ok", "exit 0"));
    serve();
    ebehelper_shutdown();
    EXPECT_EQ(ebehelper_pid(), -1);
    EXPECT_NE(access(name.c_str(), F_OK), 0);
    EXPECT_NE(access(priv.c_str(), F_OK), 0);
    EXPECT_TRUE(process_gone(helper));
}

// ---- PDU log ---------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> g_pdurows;

TEST_F(Ebe, EachRunIsWrittenToThePduLogAsNamedFields) {
    start();
    g_pdurows.clear();
    zavtest::engine_seams().connector_logpdu = [](connectorchild_t *) { return 0x2; };
    zavtest::engine_seams().connector_logpdu_db = [](connectorchild_t *, int incoming, int trn, int status,
                                                const char *op, const char *pdu) {
        EXPECT_EQ(incoming, 0);
        EXPECT_EQ(trn, -1);
        EXPECT_EQ(status, -1);
        g_pdurows.emplace_back(op, pdu);
    };
    const std::string program = script("ok", "exit 0");
    enqueue("77", program, "Hi there");
    serve();
    ASSERT_EQ(g_pdurows.size(), 1u);
    EXPECT_EQ(g_pdurows[0].first, "path:" + program);
    const std::string &data = g_pdurows[0].second;
    EXPECT_EQ(data.rfind(" ID:77 ", 0), 0u) << data;
    EXPECT_NE(data.find(" SOURCEADDR:4670"), std::string::npos) << data;
    EXPECT_NE(data.find(" DESTADDR:4671"), std::string::npos) << data;
    EXPECT_NE(data.find(" MESSAGE:4869207468657265"), std::string::npos) << data;
    EXPECT_EQ(data.find('\n'), std::string::npos) << data;
}

}  // namespace
