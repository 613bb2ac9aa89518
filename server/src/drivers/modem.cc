#include "drivers/modem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/lockfile.h"
#include "base/log.h"

namespace {

std::atomic<int> g_timescale{100};

const char *const kDefaultInit = "AT&F&C1&D2Q0E0";

// Time limits, in tenths of a second.
constexpr int kAtTenths = 30;
constexpr int kMoreTenths = 10;
constexpr int kDialTenths = 600;
constexpr int kAnswerTenths = 300;
constexpr int kHangupTenths = 20;

constexpr unsigned char kXon = 0x11;
constexpr unsigned char kDle = 0x10;

// Outcome of reading one byte.
enum class Got { byte, timeout, closed };

// Bytes first from a given buffer, then from the holder's stream.
class Source {
public:
    Source(FaxData *fd, const char *buf, int size, const deadline_t *deadline)
        : fd_(fd), buf_(buf), size_(buf != nullptr && size > 0 ? size : 0), deadline_(deadline) {}
    ~Source() {
        if (fb_ != nullptr) fd_fb_release(fd_, fb_);
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    Got next(unsigned char *c) {
        if (at_ < size_) {
            *c = static_cast<unsigned char>(buf_[at_++]);
            return Got::byte;
        }
        if (fb_ == nullptr) {
            if (tried_ || fd_ == nullptr) return Got::closed;
            tried_ = true;
            fb_ = fd_fb_get(fd_);
            if (fb_ == nullptr) return Got::closed;
        }
        const int rc = xbreadt(fb_, c, 1, deadline_);
        if (rc == 1) return Got::byte;
        return rc == -2 ? Got::closed : Got::timeout;
    }

private:
    FaxData *fd_;
    const char *buf_;
    int size_;
    int at_ = 0;
    const deadline_t *deadline_;
    BUFF *fb_ = nullptr;
    bool tried_ = false;
};

void set_message(FaxData *fd, int code) {
    if (fd == nullptr) return;
    mutex_guard l(&fd->lock);
    fd->message = code;
}

int get_message(FaxData *fd) {
    if (fd == nullptr) return -1;
    mutex_guard l(&fd->lock);
    return fd->message;
}

std::string line_of(FaxData *fd) {
    mutex_guard l(&fd->lock);
    return fd->line != nullptr ? fd->line : "";
}

bool starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// One result line: 0 classified, -1 time-out or failed read, -2 the line
// is gone.
int read_result(FaxData *fd, const char *buf, int size, const deadline_t *deadline) {
    static const char *const kFn = "mread_message";
    if (fd == nullptr) return -1;
    {
        mutex_guard l(&fd->lock);
        fd->message = -1;
        fd->msgtxt[0] = '\0';
    }
    Source src(fd, buf, size, deadline);
    unsigned char c = 0;
    auto failed = [&](Got g) {
        xlog(XLOG_DEBUG, "%s: read timeout\n", kFn);
        set_message(fd, -1);
        return g == Got::closed ? -2 : -1;
    };
    Got g;
    for (;;) {
        if ((g = src.next(&c)) != Got::byte) return failed(g);
        if (c != '\r' && c != '\n') break;
    }
    if (c == kXon) {
        xlog(XLOG_DEBUG, "Got XON\n");
        set_message(fd, 17);
        return 0;
    }
    if (c == kDle) {
        // A data-link escape belongs to a fax or voice session, never to a
        // result line.
        g = src.next(&c);
        xlog(XLOG_DEBUG, "%s: This should never happen!\n", kFn);
        set_message(fd, -1);
        return g == Got::closed ? -2 : -1;
    }
    if (c >= '0' && c <= '9') {
        const int code = c - '0';
        do {
            if ((g = src.next(&c)) != Got::byte) return failed(g);
        } while (c != '\r' && c != '\n');
        xlog(XLOG_DEBUG, "%s: Numeric message=%d\n", kFn, code);
        set_message(fd, code);
        return 0;
    }
    std::string line(1, static_cast<char>(c));
    for (;;) {
        if ((g = src.next(&c)) != Got::byte) return failed(g);
        if (c == '\r' || c == '\n' || !printable(c)) break;
        if (line.size() < MODEM_LINE_MAX - 1) line.push_back(static_cast<char>(c));
    }
    // The LF after a CR is not taken here: the next read skips it at its
    // start, and a line ended by LF alone loses nothing of the next one.
    {
        mutex_guard l(&fd->lock);
        const size_t n = std::min(line.size(), sizeof fd->msgtxt - 1);
        memcpy(fd->msgtxt, line.data(), n);
        fd->msgtxt[n] = '\0';
    }
    msg_parse(fd, line.c_str());
    return 0;
}

bool terminating(connectorchild_t *cc) {
    if ((cc_getflags(cc) & CCF_TERMINATE) != 0) return true;
    return (connector_getflags(cc->connector, 1) & CF1_REMOVED) != 0;
}

// Closes the holder's stream for good (also while others still borrow it:
// the last of them closes the descriptor).
void close_stream(FaxData *fd) {
    fd_abort(fd);
    BUFF *fb = fd_fb_get_for_close(fd);
    if (fb == nullptr) return;
    fd_fb_release(fd, fb);
    fd_fb_release(fd, fb);
}

void write_command(FaxData *fd, const std::string &command) {
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) return;
    send_line(fb, command.c_str());
    fd_fb_release(fd, fb);
}

// Lock files taken by this process, per holder.  The name is kept from the
// moment of locking: a pseudo-terminal's device node (and so the name that
// would be derived from it) is gone once its other side has hung up.
std::mutex g_locks_mutex;
std::map<const FaxData *, std::string> g_locks;

bool take_lock(FaxData *fd, const std::string &line) {
    if (create_lock(line.c_str()) != 0) return false;
    char name[LOCKFILE_NAME_MAX];
    if (get_lock_name(line.c_str(), name) == 0) {
        std::lock_guard<std::mutex> l(g_locks_mutex);
        g_locks[fd] = name;
    }
    return true;
}

// Removes the holder's lock file when it is still this process's.
void release_lock(FaxData *fd) {
    std::string name;
    {
        std::lock_guard<std::mutex> l(g_locks_mutex);
        auto it = g_locks.find(fd);
        // Only what this holder locked: another connector of this process
        // may hold the same device.
        if (it == g_locks.end()) return;
        name = it->second;
        g_locks.erase(it);
    }
    FILE *f = fopen(name.c_str(), "r");
    if (f == nullptr) return;
    long pid = -1;
    const bool read = fscanf(f, "%ld", &pid) == 1;
    fclose(f);
    if (read && pid == static_cast<long>(getpid())) unlink(name.c_str());
}

}  // namespace

extern "C" {

void modem_set_timescale(int percent) { g_timescale = percent >= 1 ? percent : 100; }

void modem_deadline(int tenths, deadline_t *d) {
    const long usecs = static_cast<long>(tenths) * 100000L * g_timescale.load() / 100;
    deadline_init_usecs(static_cast<int>(usecs / 1000000L), static_cast<int>(usecs % 1000000L), d);
}

int msg_parse(FaxData *fd, const char *line) {
    if (line == nullptr) line = "";
    const int len = static_cast<int>(strlen(line));
    if (xlog_enabled(XLOG_DEBUG)) {
        const LogSafe shown(line, len);
        if (len == 1) {
            const int b = static_cast<unsigned char>(line[0]);
            xlog(XLOG_DEBUG, "parse: <%s> len=%d *buf=%d\n", shown.c_str(), len, b);
            xlog(XLOG_DEBUG, "msg_parse: <%s> len=%d *buf=%d\n", shown.c_str(), len, b);
        } else {
            xlog(XLOG_DEBUG, "parse: <%s> len=%d\n", shown.c_str(), len);
            xlog(XLOG_DEBUG, "msg_parse: <%s> len=%d\n", shown.c_str(), len);
        }
    }
    struct Word {
        const char *text;
        bool prefix;
        int code;
    };
    static constexpr Word kWords[] = {
        {"OK", false, 0},          {"CONNECT", true, 1},     {"VCON", false, 1},
        {"+FCO", true, 1},         {"RING", false, 2},       {"NO CARRIER", false, 3},
        {"ERROR", false, 4},       {"NO DIAL TONE", false, 6}, {"NO DIALTONE", false, 6},
        {"BUSY", false, 7},        {"NO ANSWER", false, 8},  {"\x11", false, 17},
        {"CED", false, 18},        {"\x13", false, 19},
    };
    int code = -1;
    for (const Word &w : kWords) {
        if (w.prefix ? starts(line, w.text) : strcmp(line, w.text) == 0) {
            code = w.code;
            break;
        }
    }
    if (code == -1 && line[0] >= '0' && line[0] <= '9') code = line[0] - '0';
    if (fd == nullptr) return code;
    mutex_guard l(&fd->lock);
    fd->message = code;
    if (starts(line, "+FTI:") || starts(line, "+FTSI:")) {
        const char *open = strchr(line, '"');
        const char *close = open != nullptr ? strchr(open + 1, '"') : nullptr;
        if (close != nullptr) {
            const char *b = open + 1, *e = close;
            while (b < e && (*b == ' ' || *b == '\t')) b++;
            while (e > b && (e[-1] == ' ' || e[-1] == '\t')) e--;
            const size_t n = std::min(static_cast<size_t>(e - b), sizeof fd->remote_id - 1);
            memcpy(fd->remote_id, b, n);
            fd->remote_id[n] = '\0';
        }
    }
    return code;
}

int mread_message_buf(FaxData *fd, const char *buf, int size, const deadline_t *deadline) {
    return read_result(fd, buf, size, deadline);
}

int mread_message(FaxData *fd, const deadline_t *deadline) { return mread_message_buf(fd, nullptr, 0, deadline); }

int mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline) {
    if (fd == nullptr || text == nullptr) return -1;
    const size_t n = strlen(text);
    if (n == 0) return 0;
    // Longest proper prefix of text[0..i] that is also its suffix, so that a
    // byte breaking the match is tried against the shorter starts.
    std::vector<size_t> border(n, 0);
    for (size_t i = 1, k = 0; i < n; i++) {
        while (k > 0 && text[i] != text[k]) k = border[k - 1];
        if (text[i] == text[k]) k++;
        border[i] = k;
    }
    Source src(fd, nullptr, 0, deadline);
    size_t matched = 0;
    unsigned char c = 0;
    while (src.next(&c) == Got::byte) {
        while (matched > 0 && static_cast<char>(c) != text[matched]) matched = border[matched - 1];
        if (static_cast<char>(c) == text[matched]) matched++;
        if (matched == n) {
            if (xlog_enabled(XLOG_DEBUG)) xlog(XLOG_DEBUG, "%s: got `%s'\n", "mwait_for_message", LogSafe(text).c_str());
            return 0;
        }
    }
    return -1;
}

int modem_open(connectorchild_t *cc) {
    static const char *const kFn = "modem_open";
    if (cc == nullptr || cc->FD == nullptr || cc->connector == nullptr) return -1;
    FaxData *fd = cc->FD;
    connector_t *c = cc->connector;
    const std::string line = line_of(fd);
    CCLOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", kFn, cc->nameno, line.c_str());
    if (is_locked(line.c_str()) == 1) {
        CCLOG(cc, XLOG_ERROR, "%s: %s device %s already locked\n", kFn, cc->nameno, line.c_str());
        return -1;
    }
    if (!take_lock(fd, line)) {
        CCLOG(cc, XLOG_ERROR, "%s: %s could not lock %s\n", kFn, cc->nameno, line.c_str());
        return -1;
    }
    // Not the controlling terminal: a hang-up on the line must not signal
    // the server.
    const int desc = open(line.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (desc < 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s can't open %s errno=%d\n", kFn, cc->nameno, line.c_str(), errno);
        release_lock(fd);
        return -1;
    }
    // A stream left from an earlier open belongs to a line given up.
    close_stream(fd);
    if (fd_fb_create(fd, desc) != 0) {
        close(desc);
        release_lock(fd);
        return -1;
    }
    {
        mutex_guard l(&fd->lock);
        fd->baud = c->modem_bps > 0 ? c->modem_bps : 9600;
        fd->databits = 8;
        fd->parity = 'N';
    }
    if (set_termio(desc, fd) != 0 || set_flow(desc, 3) != 0)
        CCLOG(cc, XLOG_WARNING, "%s: %s could not set up %s errno=%d\n", kFn, cc->nameno, line.c_str(), errno);

    deadline_t d;
    write_command(fd, "AT");
    modem_deadline(kAtTenths, &d);
    mread_message(fd, &d);
    if (get_message(fd) != 0) {
        modem_deadline(kMoreTenths, &d);
        mread_message(fd, &d);
    }
    write_command(fd, c->initstring != nullptr && c->initstring[0] != '\0' ? c->initstring : kDefaultInit);
    modem_deadline(kAtTenths, &d);
    mread_message(fd, &d);
    int code = get_message(fd);
    if (code != 0 && code != 4) {
        // An echoing modem sends the command back first: its result is
        // the next line, and an ERROR there fails the open as well.
        modem_deadline(kMoreTenths, &d);
        mread_message(fd, &d);
        code = get_message(fd);
    }
    if (code == 4) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Modem init failed\n", kFn, cc->nameno);
        close_stream(fd);
        release_lock(fd);
        return -1;
    }
    return 0;
}

int modem_connect(connectorchild_t *cc, const char *number) {
    static const char *const kFn = "modem_connect";
    if (cc == nullptr || cc->FD == nullptr) return -1;
    FaxData *fd = cc->FD;
    CCLOG(cc, XLOG_DEBUG, "%s: enter\n", kFn);
    // The code of an earlier call (CONNECT) must not answer for this one.
    set_message(fd, -1);
    if (modem_open(cc) != 0) return -1;
    write_command(fd, std::string("ATDT") + (number != nullptr ? number : ""));
    set_message(fd, 0);
    deadline_t d;
    modem_deadline(kDialTenths, &d);
    int code = 0;
    for (;;) {
        const int rc = read_result(fd, nullptr, 0, &d);
        code = get_message(fd);
        CCLOG(cc, XLOG_DEBUG, "modem_connect: message=%d\n", code);
        if (rc != 0 || code == 1 || code == 3 || code == 7 || code == 8 || terminating(cc)) break;
    }
    CCLOG(cc, XLOG_DEBUG, "modem_connect: return %d\n", code);
    if (code != 1) {
        // Nobody takes a failed dial's line over: give it up, or its lock
        // would refuse the next attempt.
        modem_disconnect(cc, 0);
        set_message(fd, code);
    }
    return code;
}

int modem_answer(connectorchild_t *cc) {
    if (cc == nullptr || cc->FD == nullptr) return -1;
    FaxData *fd = cc->FD;
    CCLOG(cc, XLOG_DEBUG, "modem_answer:\n");
    set_message(fd, -1);
    deadline_t overall;
    modem_deadline(kAnswerTenths, &overall);
    int code = -1;
    for (;;) {
        deadline_t d = overall;
        // Past the answer deadline every read would fail at once: wait a
        // second at a time for the line instead of spinning.
        if (deadline_remains(&overall, nullptr) != 0) modem_deadline(kMoreTenths, &d);
        const int rc = read_result(fd, nullptr, 0, &d);
        code = get_message(fd);
        if (code == 2) {
            code = -1;
            set_message(fd, -1);
        }
        if (code != -1 || rc == -2 || terminating(cc)) break;
    }
    if (code == 1) {
        CCLOG(cc, XLOG_DEBUG, "modem_answer: Got CONNECT\n");
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG, "modem_answer: Failed %d\n", code);
    return -1;
}

int modem_disconnect(connectorchild_t *cc, int keepopen) {
    if (cc == nullptr || cc->FD == nullptr) return 0;
    FaxData *fd = cc->FD;
    CCLOG(cc, XLOG_DEBUG, "modem_disconnect: keepopen %d\n", keepopen);
    BUFF *fb = fd_fb_get_for_close(fd);
    if (fb == nullptr || fb->fd < 0) {
        fd_fb_release(fd, fb);
        if (!keepopen) release_lock(fd);
        return 0;
    }
    toggle_dtr(fb->fd);
    fd_fb_release(fd, fb);
    if (keepopen) {
        deadline_t d;
        modem_deadline(kHangupTenths, &d);
        mread_message(fd, &d);
        return 0;
    }
    close_stream(fd);
    release_lock(fd);
    return 0;
}

void modem_install(void) {
    connector_modem_hooks_t *h = connector_modem_hooks();
    h->modem_open = modem_open;
    h->modem_answer = modem_answer;
    h->modem_connect = modem_connect;
    h->modem_disconnect = modem_disconnect;
    h->mwait_for_message = mwait_for_message;
}

}  // extern "C"
