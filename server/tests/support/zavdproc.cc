/*
 * Runs the server and the message sink as child processes and watches them from outside, through
 * exit statuses, log files, a port probe and the attach count of the shared memory segment. Both
 * classes start their child with spawn_program() and poll with wait_for(), which also reaps it.
 * `pid_` is the state that ties the methods together: it is positive from a start until the child
 * has been reaped, and must be reset then, because the kernel may give the number to another
 * process. Starting is refused while it is set.
 */
#include "support/zavdproc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/net_pair.h"
#include "support/tmpdir.h"

extern char **environ;

namespace zavtest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ZAV_ZAVD names another zavd to run (a benchmark comparing two builds).
std::string zavd_program() {
    // An empty variable counts as unset.
    const char *other = getenv("ZAV_ZAVD");
    return other != nullptr && *other != '\0' ? other : std::string(ZAV_BINARY_DIR) + "/zavd";
}

// Evaluated once when the test program loads, so setting ZAV_ZAVD later in a test has no effect.
const std::string kZavd = zavd_program();
const std::string kSink = std::string(ZAV_BINARY_DIR) + "/zavsink";

// The start lines in the general log and in what rotation made of it
// ("general." and a time stamp or a generation number): with a short
// rotation period the line may be renamed away before it is seen.
int started_lines(const std::string &logdir) {
    int n = 0;
    std::error_code ec;
    // With the error code a missing log directory gives an empty loop, and so a count of 0,
    // instead of an exception.
    for (const auto &e : std::filesystem::directory_iterator(logdir, ec)) {
        const std::string name = e.path().filename().string();
        if (name == "general" || name.rfind("general.", 0) == 0)
            n += count_of(TmpDir::read(e.path().string()), "zavd started");
    }
    return n;
}

// Forks and executes path with args and envp; standard input from
// /dev/null, output and error appended to outfile, working directory cwd
// ("" keeps the test's).
pid_t spawn_program(const std::string &path, const std::vector<std::string> &args,
                    const std::vector<std::string> &envs, const std::string &outfile, const std::string &cwd) {
    // Everything the child needs is built before the fork: it only execs.
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    // The arrays only point into the caller's strings, which live until the exec; the casts are
    // needed because execve takes pointers to non-const char.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &s : envs) envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    // Append mode keeps the output of earlier starts in the same file. O_CLOEXEC closes these
    // descriptors at the exec, while the copies dup2 makes on 0, 1 and 2 stay open.
    int out = open(outfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the test's own exit handlers and buffered output, which the child has
        // inherited; 127 is the status a shell gives for a command it cannot run.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (in >= 0) dup2(in, 0);
        // The test's own signal mask and dispositions are not the server's.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across an exec, unlike one with a handler, so this has
        // to be reset by hand.
        signal(SIGPIPE, SIG_DFL);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    return pid;
}

// Exit status of pid once it has ended within timeout_ms (128 + signal when
// killed by one); -1 when it still runs.
int wait_for(pid_t pid, int timeout_ms) {
    // Polls without blocking, and looks at the process before the clock, so a timeout of 0 still
    // finds a child that has ended. A status also means that the child is reaped: its pid must not
    // be signalled or waited for again.
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A child killed by SIGKILL (9) gives 128 + 9 = 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Nothing to wait for, for instance because the child was already reaped; callers cannot
        // tell this from a timeout.
        if (r < 0) return -1;
        if (Clock::now() >= end) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// The probe is a real connection that is closed at once, so the program listening there sees one
// short visit per successful call.
bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    // Moving on by one character is what counts overlaps: "aa" is found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}


int free_tcp_port() { return free_loopback_port(); }

int unique_shmkey() {
    // The process id (at most 22 bits on Linux) and a counter: unique among
    // test processes alive together; a segment left by an earlier process
    // with the same id is skipped.
    static std::atomic<int> counter{0};
    for (;;) {
        int n = counter.fetch_add(1) & 0xff;
        // Bit 30 is set, bits 8 to 29 hold the process id and bits 0 to 7 the counter, so the key
        // is positive and never 0 (IPC_PRIVATE). Process 1234 (0x4D2) gets 0x4004D200 first, then
        // 0x4004D201.
        int key = 0x40000000 | ((static_cast<int>(getpid()) & 0x3fffff) << 8) | n;
        // Without IPC_CREAT this only looks: failure means that no segment has the key. Nothing is
        // reserved; the counter keeps later calls from returning the same key at once.
        if (shmget(key, 0, 0) < 0) return key;
    }
}

// ---- ZavdProcess ---------------------------------------------------------------

ZavdProcess::ZavdProcess(const std::string &basedir) : dir_(basedir), key_(unique_shmkey()) {
    // Creates the log directory before any start, and a default server.cfg that a test may
    // replace.
    std::filesystem::create_directories(dir_ + "/log");
    write_config("");
}

ZavdProcess::~ZavdProcess() {
    // Kill first, so that the segment is removed after its users are gone. A segment outlives its
    // processes and would otherwise stay in the system after the test.
    if (pid_ > 0) kill9();
    int id = shmget(key_, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

void ZavdProcess::write_file(const std::string &name, const std::string &text) {
    std::ofstream f(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string ZavdProcess::shmkey_line() const { return "SHMKEY=" + std::to_string(key_) + "\n"; }

void ZavdProcess::write_config(const std::string &extra) {
    write_file("server.cfg", "SPOOLDIR=" + spool() + "\n" + shmkey_line() + extra);
}

std::vector<std::string> ZavdProcess::env() const {
    std::vector<std::string> e;
    // Settings of the test's own environment (ZAV_*) would override the
    // server's configuration.
    for (char **p = environ; *p != nullptr; ++p)
        if (std::string(*p).rfind("ZAV", 0) != 0) e.emplace_back(*p);
    // The filter above also dropped any inherited ZAVDIR or ZAVLOGDIR, so these entries are the
    // only ones of their name.
    e.push_back("ZAVDIR=" + dir_);
    e.push_back("ZAVLOGDIR=" + dir_ + "/log");
    e.push_back("ZAV_SPOOLDIR=" + spool());
    return e;
}

pid_t ZavdProcess::spawn(const std::vector<std::string> &args, const std::string &outfile) const {
    return spawn_program(kZavd, args, env(), outfile, dir_);
}

int ZavdProcess::reap(int timeout_ms) {
    if (pid_ <= 0) return -1;
    int rc = wait_for(pid_, timeout_ms);
    // On -1 `pid_` is kept, so that the caller can still kill the server or wait again.
    if (rc != -1) pid_ = -1;
    return rc;
}

bool ZavdProcess::start(int timeout_ms) {
    if (pid_ > 0) return false;
    // Counted before the spawn because the logs survive a restart: with one line from the first
    // start, the second start waits until there are two.
    const int before = started_lines(dir_ + "/log");
    pid_ = spawn({"--fg"}, dir_ + "/zavd.out");
    if (pid_ < 0) return false;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (started_lines(dir_ + "/log") > before) return true;
        // The log is read first, so a server that logged its start and ended right away still
        // counts as started. running() has then reaped the child and cleared `pid_`.
        if (!running()) return false;
        std::this_thread::sleep_for(20ms);
    }
    kill9();
    return false;
}

int ZavdProcess::stop(int timeout_ms) {
    if (pid_ <= 0) return -1;
    const std::string out = dir_ + "/stop.out";
    // spawn() appends, so an old file would mix the last client's output into this one.
    unlink(out.c_str());
    pid_t client = spawn({"--stop"}, out);
    // The client and the server each get the full timeout, so stop() can take about twice
    // timeout_ms. A client that hangs is killed and reaped, and the server is still given its time
    // to end.
    if (client > 0 && wait_for(client, timeout_ms) == -1) {
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    }
    stop_output_ = TmpDir::read(out);
    int rc = reap(timeout_ms);
    if (rc == -1) kill9();
    return rc;
}

int ZavdProcess::terminate(int timeout_ms) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int rc = reap(timeout_ms);
    if (rc == -1) kill9();
    return rc;
}

int ZavdProcess::wait_end(int timeout_ms) {
    const int rc = reap(timeout_ms);
    // Called directly because reap() has already cleared `pid_`, which would make kill9() return
    // at once.
    if (rc != -1) wait_detached();
    return rc;
}

int ZavdProcess::run(const std::vector<std::string> &args, std::string *output, int timeout_ms) {
    const std::string out = dir_ + "/run.out";
    unlink(out.c_str());
    // The child's pid stays local, so `pid_` is untouched and run() works beside a running server
    // as well as without one.
    pid_t child = spawn(args, out);
    if (child <= 0) return -1;
    int rc = wait_for(child, timeout_ms);
    if (rc == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // Read after a timeout too, so the caller sees what the program wrote before it was killed.
    if (output != nullptr) *output = TmpDir::read(out);
    return rc;
}

void ZavdProcess::kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Blocks without a limit, which is fine after SIGKILL, and reaps the child so that no zombie
    // is left.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    wait_detached();
}

void ZavdProcess::wait_detached() {
    // The crash is complete once the server's own helper processes, which
    // die with it, have let go of the control segment.
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        int id = shmget(key_, 0, 0);
        struct shmid_ds ds;
        // Done when the segment is gone or its attach count is 0; after 10 s the method returns
        // without telling that processes are still attached.
        if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch == 0) return;
        std::this_thread::sleep_for(5ms);
    }
}

bool ZavdProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // This check reaps an ended server and drops its exit status, so wait_end() or stop() called
    // afterwards returns -1. Use wait_end() first when the status matters.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string ZavdProcess::log(const std::string &file) const { return TmpDir::read(dir_ + "/log/" + file); }

std::string ZavdProcess::output() const { return TmpDir::read(dir_ + "/zavd.out"); }

// ---- SinkProcess ---------------------------------------------------------------

SinkProcess::SinkProcess(int port, std::vector<std::string> extra_args) : port_(port), args_(std::move(extra_args)) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zavsink.out.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    // mkstemp replaces the X characters in place and needs a writable string ending in a null
    // byte.
    name.push_back('\0');
    int fd = mkstemp(name.data());
    // Only the file is wanted: it holds the unique name until the child opens it for appending and
    // the destructor removes it.
    if (fd >= 0) close(fd);
    outfile_ = name.data();
}

SinkProcess::~SinkProcess() {
    stop();
    unlink(outfile_.c_str());
}

bool SinkProcess::start(int timeout_ms) {
    if (pid_ > 0) return false;
    std::vector<std::string> args{"--port", std::to_string(port_), "--protocol", "smpp"};
    // The test's arguments follow the fixed ones.
    args.insert(args.end(), args_.begin(), args_.end());
    std::vector<std::string> envs;
    // The whole environment is passed on, ZAV variables included, unlike for the server.
    for (char **p = environ; *p != nullptr; ++p) envs.emplace_back(*p);
    pid_ = spawn_program(kSink, args, envs, outfile_, "");
    if (pid_ < 0) return false;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        // Checked before the port, so that another program answering there is not taken for a sink
        // that has already ended.
        if (!running()) return false;
        if (port_accepts(port_)) return true;
        std::this_thread::sleep_for(20ms);
    }
    stop();
    return false;
}

void SinkProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Five seconds for an orderly end; in both cases the child is reaped before `pid_` is cleared.
    if (wait_for(pid_, 5000) == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool SinkProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string SinkProcess::output() const { return TmpDir::read(outfile_); }

double process_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts behind the last one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after the name begins with field 3; fields 14 and 15 are user and system time in
    // clock ticks. At 100 ticks a second, 150 and 50 give 2.0 seconds.
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace zavtest
