// The EBE fork helper and its workers.  See ebehelper.h.
#include "drivers/ebehelper.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/xtime.h"
#include "model/confkeys.h"

namespace {

// It also limits each wait for room in send_all and each wait of the helper for a new connection,
// so it sets how often an idle helper looks at its parent.
constexpr int kReadSecs = 5;      // every single byte or integer
constexpr int kBodySecs = 10;     // a path or standard input
constexpr int kPollMs = 10;       // a worker's look at its running program
constexpr int kBacklog = 5;
// mkdtemp replaces the six X in place. The finished name therefore has the length of the template,
// which the length check in make_unix_socket relies on.
constexpr const char *kPrivateDir = "/zavd-ebe-XXXXXX";
constexpr const char *kSocketBase = "/ebe.sock-";

// There is one instance per process, and fork copies it. From then on the server and the helper
// change their own copies: pid is set in the server's alone, while token and parent are filled in
// before the fork so that both sides hold the same values.
struct Helper {
    std::string dir;         // the private directory made for the socket, or ""
    std::string socketname;  // "" with TCP
    int port = -1;           // TCP port (learned when 0 was configured)
    pid_t pid = -1;          // the helper, -1 until started
    pid_t parent = -1;       // the server as the helper sees its parent
    int listener = -1;       // the server's copy until the fork
    unsigned char token[EBEHELPER_TOKEN_SIZE] = {};
    void (*teardown)(void) = nullptr;
};
Helper g;

// All or nothing: a full read gives 0, a negative result passes through unchanged, and a short
// count becomes -1. With size 4, a result of 3 is -1 and a result of -2 stays -2.
int deadline_read(BUFF *fb, void *dest, int size, const deadline_t *deadline) {
    int n = xbreadt(fb, dest, size, deadline);
    if (n == size) return 0;
    return n < 0 ? n : -1;
}

// Every write of the wire protocol: complete, without SIGPIPE, waiting for
// room (the reads switched the descriptor to non-blocking mode).
int send_all(int fd, const void *p, size_t n) {
    const char *b = static_cast<const char *>(p);
    while (n > 0) {
        // The kernel may take only part of the bytes, so the loop goes on from where the last send
        // stopped.
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            b += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The wait starts anew whenever the socket is full, so a slow but moving peer is
            // served to the end. A peer that makes no room for 5 s ends the write with -1.
            if (io_poll(fd, 1, kReadSecs, 0) == 1) continue;
        }
        return -1;
    }
    return 0;
}

// The socket must go first because rmdir removes only an empty directory. Clearing both names
// makes a second call do nothing.
void remove_socket() {
    if (!g.socketname.empty()) unlink(g.socketname.c_str());
    if (!g.dir.empty()) rmdir(g.dir.c_str());
    g.socketname.clear();
    g.dir.clear();
}

// Resetting the descriptor to -1 keeps a repeated call from closing a number that has since been
// given to something else.
void close_listener() {
    if (g.listener >= 0) close(g.listener);
    g.listener = -1;
}

// A unix-domain socket in a private directory of its own.
int make_unix_socket(const std::string &dir) {
    static const char *const kFn = "ebehelper_init";
    const std::string tail = std::string(kPrivateDir) + kSocketBase + std::to_string(getpid());
    // With pid 4321 the tail has 16 + 10 + 4 = 30 characters, so a directory of up to 77 fits in
    // 107. The check comes before anything is created, so this failure leaves nothing to remove.
    const int fit = EBEHELPER_MAX_SOCKETNAME - static_cast<int>(tail.size());
    if (static_cast<int>(dir.size()) > fit) {
        xlog(XLOG_ERROR,
             "%s: the EBE socket name in EBE_SOCKET_DIR `%s' would be longer than %d characters: the "
             "directory has %d characters, at most %d fit\n",
             kFn, dir.c_str(), EBEHELPER_MAX_SOCKETNAME, static_cast<int>(dir.size()), fit);
        return -1;
    }
    std::string tmpl = dir + kPrivateDir;
    if (mkdtemp(tmpl.data()) == nullptr) {
        xlog(XLOG_ERROR, "%s: can't create a private directory in EBE_SOCKET_DIR `%s': %s\n", kFn,
             dir.c_str(), strerror(errno));
        return -1;
    }
    // Recorded only once the directory exists, so that remove_socket can undo exactly this much on
    // the failures below.
    g.dir = tmpl;
    g.socketname = tmpl + kSocketBase + std::to_string(getpid());
    xlog(XLOG_DEBUG, "%s: using socket `%s'\n", kFn, g.socketname.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        xlog(XLOG_ERROR, "%s: can't create socket: %s\n", kFn, strerror(errno));
        remove_socket();
        return -1;
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // The extra byte is the terminating null, for which the length check above has left room.
    memcpy(sa.sun_path, g.socketname.c_str(), g.socketname.size() + 1);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(s, kBacklog) != 0) {
        xlog(XLOG_ERROR, "%s: can't listen on `%s': %s\n", kFn, g.socketname.c_str(), strerror(errno));
        close(s);
        remove_socket();
        return -1;
    }
    return s;
}

int make_tcp_socket(int port) {
    static const char *const kFn = "ebehelper_init";
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        xlog(XLOG_ERROR, "%s: can't create socket: %s\n", kFn, strerror(errno));
        return -1;
    }
    int on = 1;
    // Lets a restarted server bind a fixed port while old connections on it are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // Binding to the loopback address keeps the port unreachable from other hosts.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof sa;
    // getsockname overwrites sa with the address actually bound. With a configured port of 0 this
    // is how the port chosen by the kernel becomes known.
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(s, kBacklog) != 0 ||
        getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        xlog(XLOG_ERROR, "%s: can't listen on 127.0.0.1 port %d (EBE_SOCKET_PORT): %s\n", kFn, port,
             strerror(errno));
        close(s);
        return -1;
    }
    g.port = ntohs(sa.sin_port);
    xlog(XLOG_DEBUG, "%s: using port %d\n", kFn, g.port);
    return s;
}

// Only the server's own user, and only with the token.
bool admit(int s, BUFF *fb) {
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // The family is taken from the accepted socket itself. Peer credentials exist only for
    // unix-domain sockets, so a TCP connection is judged by its token alone.
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&ss), &sl) == 0 && ss.ss_family == AF_UNIX) {
        struct ucred cred;
        socklen_t cl = sizeof cred;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != geteuid()) return false;
    }
    unsigned char token[EBEHELPER_TOKEN_SIZE];
    deadline_t d;
    // One deadline covers the whole token. The helper handles one connection at a time, so this
    // also bounds how long a silent peer can hold it up.
    deadline_init_usecs(kReadSecs, 0, &d);
    if (deadline_read(fb, token, sizeof token, &d) != 0) return false;
    // The comparison takes the same time wherever the first difference lies, so timing tells
    // nothing about how many bytes matched.
    return CRYPTO_memcmp(token, g.token, sizeof token) == 0;
}

void set_title(const char *title) { prctl(PR_SET_NAME, title, 0, 0, 0); }

// Reaps what has ended; the number reaped.
int reap_nohang() {
    // waitpid gives 0 when children exist but none has ended and -1 when there are none, and both
    // stop the loop. It takes any child, which suits the helper because its children are its
    // workers.
    int n = 0;
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) n++;
    return n;
}

void close_stream(BUFF *fb) {
    if (fb == nullptr) return;
    xbclose(fb);
    fb_destroy(fb);
}

// One program run of a worker: its pid, wait status and output go back on
// fb.  false when the server can no longer be told.
bool run_program(BUFF *fb, const std::string &path, const vbuf_t *input, vbuf_t *output) {
    // All four ends are close-on-exec. The two the program needs lose that flag when dup2 copies
    // them to descriptors 0 and 1.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return ebehelper_writeint(fb, -1) == 0;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return ebehelper_writeint(fb, -1) == 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        // Its own process group, so a time-out kill reaches what it started.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        // An ignored signal stays ignored across exec, and the helper ignores SIGPIPE, so the
        // default is restored here for the program. The signal mask is inherited as well and is
        // emptied below.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        closefrom(3);
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffers copied from the
        // parent process.
        _exit(127);
    }
    // The worker must drop its copies of the program's ends. If it kept the write end of out,
    // reading the output would never reach its end.
    close(in[0]);
    close(out[1]);
    if (child < 0) {
        close(in[1]);
        close(out[0]);
        return ebehelper_writeint(fb, -1) == 0;
    }
    // Set on both sides of the fork because either process may run first. The group thus exists
    // before the pid is sent and the server can act on it.
    setpgid(child, child);
    if (ebehelper_writeint(fb, child) != 0) {
        // The server is gone and nobody would enforce the time-out, so the program is killed by
        // group and by pid, then reaped.
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(in[1]);
        close(out[0]);
        return false;
    }
    // Only the worker's ends become non-blocking. One loop feeds input, drains output and watches
    // for the exit, so no single read or write may block it; the program's ends keep blocking as
    // usual.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    vbuf_init(output);
    const char *data = vbuf_tostring(input);
    size_t left = static_cast<size_t>(vbuf_length(input));
    int wfd = in[1];
    int rfd = out[0];
    // With nothing to write, closing at once gives the program an immediate end of input instead
    // of a wait.
    if (left == 0) {
        close(wfd);
        wfd = -1;
    }
    char chunk[8192];
    // Reads until the pipe is empty for now or has ended. False means more may come; true means
    // end of stream or a real error, after which rfd is not read again.
    auto take_output = [&]() {
        for (;;) {
            ssize_t n = read(rfd, chunk, sizeof chunk);
            if (n > 0) {
                // Output past the limit is still read so that the program can go on writing. With
                // 16777000 bytes held, room is 216, so a chunk of 8192 adds 216 bytes and later
                // chunks add none.
                const int room = EBEHELPER_MAX_DATA - vbuf_length(output);
                if (room > 0) vbuf_append2(output, chunk, n < room ? static_cast<int>(n) : room);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);  // true: end of output
        }
    };
    bool eof = false;
    int status = 0;
    for (;;) {
        struct pollfd p[2];
        int np = 0;
        if (!eof) p[np++] = {rfd, POLLIN, 0};
        if (wfd >= 0) p[np++] = {wfd, POLLOUT, 0};
        // The poll result is not used: it merely paces the loop, and the non-blocking calls below
        // find out what is possible. The short wait keeps waitpid regular even when the program
        // neither reads nor writes.
        if (np > 0) poll(p, static_cast<nfds_t>(np), kPollMs);
        else xpause(kPollMs);
        if (wfd >= 0) {
            ssize_t w = write(wfd, data, left);
            if (w > 0) {
                data += w;
                left -= static_cast<size_t>(w);
            }
            // A program that stops reading (or never reads) gets no more.
            if (left == 0 || (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                close(wfd);
                wfd = -1;
            }
        }
        if (!eof && take_output()) eof = true;
        // Output is drained before this check, but the program can still write between the two and
        // then exit. The loop after the status picks up that rest.
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (r < 0 && errno != EINTR) {
            status = 126;
            break;
        }
    }
    if (wfd >= 0) close(wfd);
    // The raw status goes out before the remaining output, in the order the server reads them. It
    // is not the exit code itself: exit 3 travels as 768, which is 3 * 256.
    if (ebehelper_writeint(fb, status) != 0) {
        close(rfd);
        return false;
    }
    while (!eof) {
        struct pollfd p = {rfd, POLLIN, 0};
        poll(&p, 1, kPollMs);
        eof = take_output();
    }
    close(rfd);
    return ebehelper_write(fb, output) == 0;
}

}  // namespace

extern "C" {

int ebehelper_init(const dynconf3_t *conf) {
    static const char *const kFn = "ebehelper_init";
    // A second call while a helper is on record changes nothing, so the token and socket in use
    // stay valid.
    if (g.pid > 0) return 0;
    // The port selects the transport: a negative or absent value means a unix-domain socket, 0 any
    // free TCP port, and 1 to 65535 that port.
    const long port = dynconf3_get_long_value(conf, CONF_EBE_SOCKET_PORT, -1);
    if (port > 65535) {
        xlog(XLOG_ERROR, "%s: EBE_SOCKET_PORT %ld is not a port (0 to 65535)\n", kFn, port);
        return -1;
    }
    vbuf_t *dirv = nullptr;
    dynconf3_get_string_value(conf, CONF_EBE_SOCKET_DIRECTORY, &dirv);
    std::string dir = dirv != nullptr && vbuf_length(dirv) > 0 ? vbuf_tostring(dirv) : "/tmp";
    vbuf_destroy(dirv);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Drawn before the fork, so the helper inherits the same token and it never has to be sent to
    // it.
    if (RAND_bytes(g.token, sizeof g.token) != 1) {
        xlog(XLOG_ERROR, "%s: no random bytes for the helper's token\n", kFn);
        return -1;
    }
    g.port = -1;
    g.listener = port < 0 ? make_unix_socket(dir) : make_tcp_socket(static_cast<int>(port));
    if (g.listener < 0) return -1;
    // Must be set before the fork: the helper compares its getppid with this copy to notice that
    // the server has died.
    g.parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        xlog(XLOG_ERROR, "%s: can't fork the helper: %s\n", kFn, strerror(errno));
        close_listener();
        remove_socket();
        return -1;
    }
    if (pid == 0) {
        // The helper shares the server's control segment: after a crash of
        // the server it must go at once, not at its next look at the
        // parent, or a restart finds the segment still in use.
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // Covers a server that died between the fork and the prctl call above. No death signal
        // would come then, but the parent's pid has already changed.
        if (getppid() != g.parent) _exit(0);
        set_title("zavd - fork helper");
        log_level_set(&xloglevel, 0);
        signal(SIGPIPE, SIG_IGN);
        signal(SIGCHLD, SIG_DFL);
        const int listener = g.listener;
        g.listener = -1;
        ebehelper_work(listener);
        close(listener);
        // The files belong to the server. With the names empty, the listener at -1 and pid never
        // set in this process, a shutdown call made from the teardown returns without touching
        // them.
        g.socketname.clear();
        g.dir.clear();
        if (g.teardown != nullptr) g.teardown();
        // Not exit(): the server's exit handlers and buffered output belong
        // to the server.
        _exit(0);
    }
    g.pid = pid;
    // Only the helper accepts; with the listener closed here, a dead
    // helper makes connections fail at once.
    close_listener();
    xlog(XLOG_DEBUG2, "%s: forked helper %d\n", kFn, static_cast<int>(pid));
    return 0;
}

void ebehelper_set_teardown(void (*teardown)(void)) { g.teardown = teardown; }

pid_t ebehelper_pid(void) { return g.pid; }
// The pointer refers to the stored name itself, so it must not be kept past ebehelper_shutdown,
// which clears that name.
const char *ebehelper_socketname(void) { return g.socketname.c_str(); }
int ebehelper_port(void) { return g.port; }

int ebehelper_connect(void) {
    static const char *const kFn = "ebehelper_connect";
    const bool tcp = g.port >= 0;
    int s = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        const int e = errno;
        xlog(XLOG_WARNING, "%s: can't create socket: %s\n", kFn, strerror(e));
        errno = e;
        return -1;
    }
    int rc;
    if (tcp) {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(g.port));
        rc = connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    } else {
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        // A name that is too long is cut so that the last byte stays the zero from memset.
        const size_t n = g.socketname.size() < sizeof sa.sun_path ? g.socketname.size() : sizeof sa.sun_path - 1;
        memcpy(sa.sun_path, g.socketname.data(), n);
        // Without a helper there is no name to connect to; errno is set by hand so that the caller
        // and the log line below get a definite reason.
        rc = g.socketname.empty() ? (errno = ENOENT, -1)
                                  : connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    }
    // The token goes out as part of connecting, so the first byte a caller sends afterwards is
    // already a command.
    if (rc == 0) rc = send_all(s, g.token, sizeof g.token);
    if (rc != 0) {
        // Logging and close may change errno, so it is saved first and restored for the caller.
        const int e = errno;
        if (tcp)
            xlog(XLOG_WARNING, "%s: can't connect to EBE helper on port %d: %s\n", kFn, g.port, strerror(e));
        else
            xlog(XLOG_WARNING, "%s: can't connect to EBE helper at `%s': %s\n", kFn, g.socketname.c_str(),
                 strerror(e));
        close(s);
        errno = e;
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: connected to the helper with fd %d\n", kFn, s);
    return s;
}

void ebehelper_stop(void) {
    // The stop command needs a connection of its own because the helper reads just one command
    // from each connection it accepts.
    const int s = ebehelper_connect();
    if (s < 0) return;
    const unsigned char b = EBEHELPER_CMD_STOP;
    send_all(s, &b, 1);
    close(s);
}

void ebehelper_shutdown(void) {
    static const char *const kFn = "ebehelper_shutdown";
    if (g.pid <= 0 && g.socketname.empty() && g.listener < 0) return;
    xlog(XLOG_DEBUG, "%s: shutting down the fork manager, s=%d\n", kFn, g.listener);
    // This has to come before remove_socket, since the stop command connects through the socket's
    // name.
    if (g.pid > 0) ebehelper_stop();
    close_listener();
    remove_socket();
    if (g.pid <= 0) return;
    xlog(XLOG_DEBUG2, "%s: pid %d wait for the ebehelper (pid %d) to exit\n", kFn, static_cast<int>(getpid()),
         static_cast<int>(g.pid));
    // A short pause lets a helper that ends quickly be found by the first check, which saves the
    // full second of sleep.
    xpause(100);
    int status = 0;
    int rc = 0;
    int err = 0;
    bool ended = false;
    // Fifteen checks with fourteen sleeps of 1 s between them. ECHILD counts as ended too, because
    // then there is no such child left to wait for.
    for (int i = 0; i < 15 && !ended; i++) {
        rc = waitpid(g.pid, &status, WNOHANG);
        err = rc < 0 ? errno : 0;
        xlog(XLOG_DEBUG2, "%s: wait for %d returned %d errno %d\n", kFn, static_cast<int>(g.pid), rc, err);
        if (rc == g.pid || (rc < 0 && err == ECHILD)) {
            ended = true;
            break;
        }
        if (i < 14) sleep(1);
    }
    if (!ended) {
        kill(g.pid, SIGKILL);
        // Reaped, so no zombie is left behind for the rest of the run.
        rc = waitpid(g.pid, &status, 0);
        err = rc < 0 ? errno : 0;
    }
    xlog(XLOG_DEBUG, "%s: ebehelper %d should now be dead, rc %d errno %d status %d\n", kFn,
         static_cast<int>(g.pid), rc, err, status);
    // Marks the helper as gone, so a later shutdown returns early and ebehelper_init can start a
    // new one.
    g.pid = -1;
}

void ebehelper_work(int listener) {
    // Counts workers forked and not yet reaped, so that a stop knows how many it still has to wait
    // for.
    int live = 0;
    for (;;) {
        live -= reap_nohang();
        // Checked on every pass, which is at least about every 5 s when no connection comes in.
        if (getppid() != g.parent) break;
        const int ready = io_poll(listener, 0, kReadSecs, 0);
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            break;
        }
        BUFF *fb = fb_create(s);
        if (fb == nullptr) {
            close(s);
            continue;
        }
        // The command is read only after admission. A refused connection gets -2, which equals no
        // command, so it falls through to the close at the end.
        int cmd = admit(s, fb) ? ebehelper_readbyte(fb) : -2;
        if (cmd == EBEHELPER_CMD_STOP) {
            close_stream(fb);
            while (live > 0 && waitpid(-1, nullptr, 0) > 0) live--;
            reap_nohang();
            return;
        }
        if (cmd == EBEHELPER_CMD_FORK) {
            const pid_t worker = fork();
            if (worker == 0) {
                // A child does not inherit the parent-death setting across fork, so each worker
                // has to ask for it again.
                prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
                close(listener);
                set_title("zavd - fork worker");
                ebehelper_work_one(fb);
                // Without this the worker would return into the helper's accept loop.
                _exit(0);
            }
            if (worker > 0) live++;
        }
        // The helper drops its copy even after a successful fork, so the connection closes when
        // the worker ends. If the fork failed, the server sees the connection close instead of
        // getting a pid.
        close_stream(fb);
    }
}

void ebehelper_work_one(BUFF *fb) {
    if (fb == nullptr) return;
    // The parent's pid is remembered so that the loop can tell when the helper is gone and the
    // worker has been given another parent.
    const pid_t helper = getppid();
    // This first pid tells the server that its worker is ready, and the server must read it before
    // any reply to a command.
    if (ebehelper_writeint(fb, getpid()) != 0) {
        close_stream(fb);
        return;
    }
    signal(SIGCHLD, SIG_DFL);
    std::string path;
    vbuf_t body, output;
    vbuf_init0(&body);
    vbuf_init0(&output);
    while (getppid() == helper) {
        const int cmd = ebehelper_readbyte(fb);
        if (cmd == -1) {
            // These errors do not end an idle worker: it goes round again, checking its parent on
            // the way. Any other error does end it.
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (cmd < 0 || cmd == EBEHELPER_CMD_END) break;
        if (cmd != EBEHELPER_CMD_PATH && cmd != EBEHELPER_CMD_RUN) continue;
        const int len = ebehelper_readint(fb);
        const int max = cmd == EBEHELPER_CMD_PATH ? EBEHELPER_MAX_PATH : EBEHELPER_MAX_DATA;
        // A failed length read is negative too, so this one test covers both errors and bad
        // lengths. The worker ends because it could no longer tell where the next command starts.
        if (len < 0 || len > max) break;
        // Needed for length 0, where readbody is not called. Otherwise a run with empty input
        // would get the previous buffer, such as the path.
        vbuf_init(&body);
        if (len > 0) {
            deadline_t d;
            deadline_init_usecs(kBodySecs, 0, &d);
            if (ebehelper_readbody(fb, &body, len, &d) != 0) break;
        }
        if (cmd == EBEHELPER_CMD_PATH) {
            // The path stays in force for all later runs on this connection until another path
            // command replaces it.
            path.assign(vbuf_tostring(&body), static_cast<size_t>(vbuf_length(&body)));
            if (ebehelper_writeint(fb, getpid()) != 0) break;
            continue;
        }
        if (!run_program(fb, path, &body, &output)) break;
    }
    vbuf_freeptr(&body);
    vbuf_freeptr(&output);
    close_stream(fb);
}

int ebehelper_readbyte_until(BUFF *fb, const deadline_t *deadline) {
    unsigned char b = 0;
    const int rc = deadline_read(fb, &b, 1, deadline);
    // A byte is 0 to 255 and errors are negative, so the two cannot be confused.
    return rc == 0 ? b : rc;
}

int ebehelper_readint_until(BUFF *fb, const deadline_t *deadline) {
    int v = 0;
    const int rc = deadline_read(fb, &v, static_cast<int>(sizeof v), deadline);
    // The integer is returned as it came, so a -1 sent by the peer and a read that failed with -1
    // look alike to the caller.
    return rc == 0 ? v : rc;
}

int ebehelper_readbyte(BUFF *fb) {
    deadline_t d;
    deadline_init_usecs(kReadSecs, 0, &d);
    return ebehelper_readbyte_until(fb, &d);
}

int ebehelper_readint(BUFF *fb) {
    deadline_t d;
    deadline_init_usecs(kReadSecs, 0, &d);
    return ebehelper_readint_until(fb, &d);
}

int ebehelper_readbody(BUFF *fb, vbuf_t *out, int len, const deadline_t *deadline) {
    if (out == nullptr || len < 0) return -1;
    vbuf_init(out);
    if (len == 0) return 0;
    char *p = vbuf_ensuredptr(out, len);
    if (p == nullptr) return -1;
    const int rc = deadline_read(fb, p, len, deadline);
    // The bytes were read straight into the buffer, so its length has to be set by hand. A failed
    // read leaves it empty rather than partly filled.
    out->len = rc == 0 ? static_cast<uint32_t>(len) : 0;
    p[out->len] = '\0';
    return rc;
}

int ebehelper_writebyte(BUFF *fb, int byte) {
    if (fb == nullptr || fb->fd < 0) return -1;
    const unsigned char b = static_cast<unsigned char>(byte);
    return send_all(fb->fd, &b, 1);
}

int ebehelper_writeint(BUFF *fb, int value) {
    if (fb == nullptr || fb->fd < 0) return -1;
    return send_all(fb->fd, &value, sizeof value);
}

int ebehelper_writebuf(BUFF *fb, const void *bytes, int len) {
    if (len < 0) return -1;
    // This call also checks fb, which is why the send below can use fb->fd directly.
    if (ebehelper_writeint(fb, len) != 0) return -1;
    return len > 0 ? send_all(fb->fd, bytes, static_cast<size_t>(len)) : 0;
}

int ebehelper_write(BUFF *fb, const vbuf_t *text) {
    return ebehelper_writebuf(fb, text != nullptr ? vbuf_tostring(text) : "",
                              text != nullptr ? vbuf_length(text) : 0);
}

int ebehelper_stop_one(BUFF *fb) {
    const int rc = ebehelper_writebyte(fb, EBEHELPER_CMD_END);
    xlog(XLOG_DEBUG2, "%s: wrote exit command to fd %d, rc %d\n", "ebehelper_stop_one",
         fb != nullptr ? fb->fd : -1, rc);
    return rc;
}

int ebehelper_peer_closed(BUFF *fb) {
    if (fb == nullptr || fb->fd < 0) return 1;
    // Bytes already in the stream's buffer count as an open connection, even if the peer has
    // closed since, so that they can still be read.
    if (fb->n > fb->rinx) return 0;
    char b;
    // Peeking leaves a waiting byte in place for the next read. A result of 0 is an orderly close,
    // while an error such as EAGAIN only means that nothing has arrived.
    const ssize_t n = recv(fb->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return 1;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 1;
    return 0;
}

}  // extern "C"
