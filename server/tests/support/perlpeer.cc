/*
 * Runs a perl script as a child process and reads the tab-separated records such scripts leave
 * behind. start() forks and sends the child's output to a file, wait() or stop() reaps it, and
 * output() reads that file back. The child's pid is the state they share: above 0 while there is a
 * child to reap, -1 once it is reaped, so stop() may be called again. The record functions are
 * independent of the process and work on any path or line.
 */
#include "support/perlpeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/tmpdir.h"

namespace zavtest {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kData = ZAV_TEST_DATADIR;

}  // namespace

PerlPeer::PerlPeer(const std::string &script, std::vector<std::string> args, std::string outfile)
    : script_(kData + "/" + script), args_(std::move(args)), outfile_(std::move(outfile)) {}

PerlPeer::~PerlPeer() { stop(); }

bool PerlPeer::start() {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // O_APPEND keeps what an earlier start() wrote to the same file. If the open fails, the
        // script still runs with the test's own output.
        const int fd = open(outfile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv{const_cast<char *>("perl"), const_cast<char *>(script_.c_str())};
        for (auto &a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("perl", argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    return true;
}

int PerlPeer::wait(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A script ended by SIGTERM (15) gives 128 + 15 = 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() > end) break;
        std::this_thread::sleep_for(20ms);
    }
    stop();
    return -1;
}

void PerlPeer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 100 looks 20 ms apart leave the script about 2 s to end before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string PerlPeer::output() const { return TmpDir::read(outfile_); }

PeerRecord parse_peer_record(const std::string &line) {
    PeerRecord r;
    std::stringstream ss(line);
    std::string item;
    bool first = true;
    while (std::getline(ss, item, '\t')) {
        if (first) {
            r["kind"] = item;
            first = false;
            continue;
        }
        // Only the first "=" splits, so "text=a=b" gives "a=b" for text; an item without "=" is
        // dropped.
        const size_t eq = item.find('=');
        if (eq != std::string::npos) r[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return r;
}

std::vector<PeerRecord> read_peer_records(const std::string &path) {
    std::vector<PeerRecord> out;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) out.push_back(parse_peer_record(line));
    return out;
}

std::vector<PeerRecord> peer_records_of_kind(const std::vector<PeerRecord> &all, const std::string &kind) {
    std::vector<PeerRecord> out;
    for (const PeerRecord &r : all)
        if (r.at("kind") == kind) out.push_back(r);
    return out;
}

std::string peer_field(const PeerRecord &r, const std::string &key) {
    auto it = r.find(key);
    return it != r.end() ? it->second : std::string("<absent>");
}

}  // namespace zavtest
