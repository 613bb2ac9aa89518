// Child processes for store tests.
#include "support/spoolproc.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace zavtest {

// The child's steps come back as raw ints through a pipe. Once the target count is read, or the
// pipe ends, the child is killed, the pipe drained and the child reaped, in that order.
std::vector<int> run_and_kill(const std::function<void(const std::function<void(int)> &report)> &body,
                              int min_steps, int spread, unsigned seed, bool *killed) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int out = fds[1];
        body([out](int step) {
            if (write(out, &step, sizeof step) != sizeof step) _exit(4);
        });
        _exit(0);
    }
    close(fds[1]);
    std::mt19937 rng(seed);
    // With min_steps 5 and spread 10 the target lies in 5 to 14; a spread of 0 gives exactly 5.
    // The same seed gives the same target.
    int target = min_steps + (spread > 0 ? static_cast<int>(rng() % static_cast<unsigned>(spread)) : 0);
    std::vector<int> steps;
    int step = 0;
    while (static_cast<int>(steps.size()) < target && read(fds[0], &step, sizeof step) == sizeof step) {
        steps.push_back(step);
    }
    // A child that has already exited is not yet reaped, so the pid is still its own and its exit
    // status stands.
    kill(pid, SIGKILL);
    // Steps the child finished before it died still count.
    while (read(fds[0], &step, sizeof step) == sizeof step) steps.push_back(step);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (killed != nullptr) *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return steps;
}

bool run_and_kill_after(const std::function<void()> &body, long usecs) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    usleep(static_cast<useconds_t>(usecs));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int run_in_child(const std::function<int()> &body) {
    pid_t pid = fork();
    // Only the low eight bits of the result survive: 256 arrives as 0 and -1 as 255.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void limit_file_size(long long bytes) {
    // With the signal ignored, a write past the limit fails with EFBIG instead of ending the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &rl);
}

void lift_file_size_limit() {
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_FSIZE, &rl);
}

namespace {

void chmod_tree(const std::string &dir, bool writable) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto set = [writable](const fs::path &p, bool is_dir) {
        // Directories keep their execute bits so that paths below them stay reachable. With the
        // owner's write bit added the modes become 0755 and 0644.
        mode_t mode = is_dir ? 0555 : 0444;
        if (writable) mode |= 0200;
        chmod(p.c_str(), mode);
    };
    for (const auto &e : fs::recursive_directory_iterator(dir, ec)) set(e.path(), e.is_directory());
    set(dir, true);
}

}  // namespace

bool read_only_as_nobody(const std::string &dir) {
    chmod_tree(dir, false);
    // The group goes first, because after setuid the process no longer has the right to change it.
    return setgid(65534) == 0 && setuid(65534) == 0;
}

void make_writable(const std::string &dir) { chmod_tree(dir, true); }

}  // namespace zavtest
