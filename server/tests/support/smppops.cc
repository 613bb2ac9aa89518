// The Net::SMPP client of the tests as a child process.  See smppops.h.
#include "support/smppops.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/perlpeer.h"

namespace zavtest {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string smppops_field(const SmppOpsRecord &r, const std::string &key) {
    auto it = r.find(key);
    return it != r.end() ? it->second : "<absent>";
}

// Runs the Perl script with its standard input and output on two pipes; its errors are appended to
// errfile.
SmppOps::SmppOps(int port, const std::string &user, const std::string &password, const std::string &errfile) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    const std::string script = std::string(ZAV_TEST_DATADIR) + "/smpp_ops.pl";
    const std::string p = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) dup2(fd, 2);
        // While the child held this write end itself, it could not see end of input when the
        // parent closes to_.
        close(in[1]);
        close(out[0]);
        execlp("perl", "perl", script.c_str(), "--port", p.c_str(), "--user", user.c_str(), "--password",
               password.c_str(), static_cast<char *>(nullptr));
        // Reached only when perl could not be run; _exit skips the exit handlers copied from the
        // parent.
        _exit(127);
    }
    close(in[0]);
    // With the parent's copy closed, read() reports end of file once the child has gone, which
    // next() returns as "closed".
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
}

SmppOps::~SmppOps() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Reaps the child so that no zombie stays; this blocks until it has ended.
        waitpid(pid_, nullptr, 0);
    }
}

// Returns the first record of the wanted kind and drops those before it, except that every
// "deliver" is also kept in delivered. Lines already buffered are used before the deadline is
// checked, and a partial line stays in buf_ for the next call.
SmppOpsRecord SmppOps::next(const std::string &kind, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        const size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            SmppOpsRecord r = parse_peer_record(buf_.substr(0, nl));
            buf_.erase(0, nl + 1);
            if (r["kind"] == "deliver") delivered.push_back(r);
            if (r["kind"] == kind) return r;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return {{"kind", "timeout"}};
        struct pollfd pfd = {from_, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, where the deadline decides.
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(from_, chunk, sizeof chunk);
        if (n <= 0) return {{"kind", "closed"}};
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

// One command at a time: a record of the same kind left unread from before would be taken as this
// answer.
SmppOpsRecord SmppOps::call(const std::string &line, const std::string &result) {
    const std::string out = line + "\n";
    if (write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {{"kind", "closed"}};
    return next(result);
}

}  // namespace zavtest
