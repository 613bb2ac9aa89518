/*
 * Runs a built program as a child process and collects its exit status and output. run_client
 * connects the standard streams to files and reads the output back once the child is gone.
 * run_client_tty gives the child a pseudo-terminal and loops between matching the screen text,
 * typing keys and reading more output. Both children end in exec_program, and reap turns the wait
 * status into one number.
 */
#include "support/clientrun.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/tmpdir.h"

namespace zavtest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs in the forked child and replaces it. The environment is built from scratch, so a variable
// the program needs must be listed here. The pointer arrays refer into env and args, so env must
// be complete before envp is filled. If execve fails, _exit(127) leaves without running the
// parent's exit handlers.
[[noreturn]] void exec_program(const std::string &program, const std::string &zavdir,
                               const std::vector<std::string> &args) {
    const std::string prog = std::string(ZAV_BINARY_DIR) + "/" + program;
    std::vector<std::string> env = {"ZAVDIR=" + zavdir, "PATH=/usr/bin:/bin", "TERM=vt100",
                                    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"};
    if (const char *u = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
    std::vector<char *> argv = {const_cast<char *>(prog.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(prog.c_str(), argv.data(), envp.data());
    _exit(127);
}

// Polls every 10 ms until the deadline, then kills and waits for good, so no zombie remains. A run
// killed here gives 128 + 9 = 137.
int reap(pid_t pid, Clock::time_point end) {
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

ClientRun run_client(const std::string &program, const std::string &zavdir, const std::vector<std::string> &args,
                     const std::string &input) {
    // The shared counter gives each call its own files, also across threads: the first zavstat run
    // uses zavstat-run0.in, .out and .err.
    static std::atomic<int> serial{0};
    const std::string base = zavdir + "/" + program + "-run" + std::to_string(serial++);
    const std::string inf = base + ".in", outf = base + ".out", errf = base + ".err";
    {
        const int fd = open(inf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            if (write(fd, input.data(), input.size()) < 0) {
            }
            close(fd);
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so the program cannot reach the one the tests
        // run on.
        setsid();
        const int i = open(inf.c_str(), O_RDONLY);
        const int o = open(outf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        exec_program(program, zavdir, args);
    }
    ClientRun r;
    r.status = reap(pid, Clock::now() + 60s);
    r.out = TmpDir::read(outf);
    r.err = TmpDir::read(errf);
    return r;
}

ClientRun run_client_tty(const std::string &program, const std::string &zavdir, const std::vector<std::string> &args,
                         int cols, const std::vector<KeyStep> &steps) {
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = static_cast<unsigned short>(cols);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) exec_program(program, zavdir, args);
    ClientRun r;
    if (pid < 0) return r;
    const auto end = Clock::now() + 60s;
    size_t seen = 0;  // what the earlier steps awaited ends here
    size_t step = 0;
    bool killed = false;
    for (;;) {
        // Type every step whose text has shown.
        while (step < steps.size()) {
            // Searching from seen keeps one prompt from serving two steps: with "> a> " on screen
            // and two steps awaiting "> ", the matches are at 0 and 3.
            const size_t at = r.out.find(steps[step].await, seen);
            if (at == std::string::npos) break;
            // The line editor prints its prompt and then takes the terminal
            // out of line mode; keys typed in between would be cooked by
            // the terminal (^D as end of file, echoed twice).
            struct termios tio {};
            // Leaving the loop retries the step after the next poll. A step without keys skips
            // this test and just waits for its text.
            if (!steps[step].keys.empty() && tcgetattr(master, &tio) == 0 && (tio.c_lflag & ICANON) != 0) break;
            seen = at + steps[step].await.size();
            if (write(master, steps[step].keys.data(), steps[step].keys.size()) < 0) {
            }
            ++step;
        }
        struct pollfd p {master, POLLIN, 0};
        // Leaving line mode need not produce output that wakes poll, so pending steps are retried
        // every 10 ms.
        const int n = poll(&p, 1, step < steps.size() ? 10 : 100);
        if (n > 0) {
            char buf[4096];
            const ssize_t got = read(master, buf, sizeof buf);
            if (got > 0) {
                r.out.append(buf, static_cast<size_t>(got));
                continue;
            }
            break;  // EIO: the program's side is closed
        }
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int st = 0;
        // This call has already reaped the child, so the status is taken here and reap is not
        // called again.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            // Drain what is left, then report.
            char buf[4096];
            ssize_t got;
            while ((got = read(master, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(got));
            close(master);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return r;
        }
    }
    // A killed child is collected at once; one that only closed its terminal has until the
    // original deadline to exit.
    r.status = reap(pid, killed ? Clock::now() : end);
    close(master);
    return r;
}

}  // namespace zavtest
