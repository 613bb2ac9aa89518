// Marks of messages in plugins, and the held list.  See qemark.h.
#include "store/qemark.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "store/spoolfile.h"

struct qemark_t {
    int fd = -1;
    std::string path;
    int slot = -1;   // its place in the signal handler's table, -1 none
    std::string id;  // the message of the last mark (under g_marks_lock)
};

namespace {

std::mutex g_lock;  // g_dir
std::string g_dir;  // the spool directory; "" when marking is off
std::atomic<unsigned> g_serial{0};
std::atomic<bool> g_warned{false};

const char kMarks[] = "pluginmarks";
const char kHeld[] = "pluginheld";
const char kLast[] = "pluginlast";

// State bytes at the head of a mark file.
constexpr char kNone = '\n';
constexpr char kInside = ' ';
constexpr char kReturned = 'r';
constexpr char kSettled = 's';
constexpr char kFatal = '!';

// The mark file of the call this thread is in, -1 outside a marked call.
// Read by the signal handler on the same thread.
thread_local int t_inside = -1;

// Every open mark as the signal handler sees it: its file and its state
// byte (kNone, kInside, kReturned, kSettled), read without a lock.
constexpr int kSlots = 512;
struct Slot {
    std::atomic<int> fd{-1};
    std::atomic<char> state{kNone};
};
Slot g_slots[kSlots];
// The open marks, to settle a returned one by its message.
std::mutex g_marks_lock;
std::vector<qemark_t *> g_marks;
// Marks whose call returned and whose message's outcome is not recorded.
std::atomic<int> g_returned{0};

void set_state(qemark_t *m, char state) {
    if (m->slot < 0) return;
    const char before = g_slots[m->slot].state.exchange(state);
    if (before == kReturned && state != kReturned) g_returned--;
    if (before != kReturned && state == kReturned) g_returned++;
}

// The process sent itself a fatal signal (kill): any call under way, or
// returned, may have sent it.  A settled one too: its message's outcome is
// recorded, but the store may not have written its end yet, and a message
// loaded again at the next start must not go out again; one whose end was
// written is not in the store then, and nothing is held.
void blame_open_calls() {
    for (Slot &slot : g_slots) {
        const int fd = slot.fd.load();
        const char state = slot.state.load();
        if (fd < 0 || (state != kInside && state != kReturned && state != kSettled)) continue;
        const char fatal = kFatal;
        if (pwrite(fd, &fatal, 1, 0) < 0) {
            // Nothing more can be done on the way down.
        }
    }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_before[std::size(kFatalSignals)];
std::once_flag g_handlers_once;

void on_fatal(int sig, siginfo_t *info, void *) {
    // A fault, or a signal the process raised, is the doing of the call
    // this thread is in.  A signal another process sent is no call's
    // doing.  One the process sent itself with kill may have landed on any
    // thread while the call that sent it goes on: every call under way, or
    // returned with its outcome not recorded, is blamed.
    const bool sent = info == nullptr || info->si_code <= 0;
    const bool from_here = !sent || (info != nullptr && info->si_pid == getpid());
    const int fd = t_inside;
    if (sent && from_here && info->si_code == SI_USER) {
        blame_open_calls();
    } else if (from_here && fd >= 0) {
        const char state = kFatal;
        if (pwrite(fd, &state, 1, 0) < 0) {
            // Nothing more can be done on the way down.
        }
    }
    // A fault comes back when the instruction runs again, now under the
    // action from before.  A signal sent (by another process, raise or
    // abort) would not come back, and an action from before may let such a
    // signal pass (a sanitizer's handler takes only real faults): it is
    // raised again under the default action, which ends the process once
    // this handler returns.
    for (size_t i = 0; i < std::size(kFatalSignals); i++) {
        if (kFatalSignals[i] != sig) continue;
        if (sent) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            sigaction(sig, &dfl, nullptr);
        } else {
            sigaction(sig, &g_before[i], nullptr);
        }
    }
    if (sent) raise(sig);
}

void install_handlers() {
    for (size_t i = 0; i < std::size(kFatalSignals); i++) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(kFatalSignals[i], &sa, &g_before[i]);
    }
}

std::string dir() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_dir;
}

// A field may not carry the separators.
std::string clean(const char *s) { return spoolfile_field(s != nullptr ? s : ""); }

std::string line_of(const qemark_entry_t &e) {
    return clean(e.id.c_str()) + "\t" + clean(e.connector.c_str()) + "\t" + clean(e.plugin.c_str()) + "\t" +
           clean(e.hook.c_str()) + "\n";
}

// One line "id\tconnector\tplugin\thook"; false for an empty or broken one.
bool parse(const std::string &line, qemark_entry_t *e) {
    const std::vector<std::string> f = spoolfile_fields(line);
    if (f.size() != 4 || f[0].empty()) return false;
    *e = {f[0], f[1], f[2], f[3]};
    return true;
}

// A list file of the spool directory: one entry per line.
std::vector<qemark_entry_t> list_read(const char *name) {
    std::vector<qemark_entry_t> out;
    const std::string base = dir();
    if (base.empty()) return out;
    const std::string text = spoolfile_read(base + "/" + name);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        qemark_entry_t e;
        if (parse(text.substr(at, nl - at), &e)) out.push_back(e);
        at = nl + 1;
    }
    return out;
}

int list_write(const char *name, const std::vector<qemark_entry_t> &list) {
    const std::string base = dir();
    if (base.empty()) return -1;
    const std::string path = base + "/" + name;
    if (list.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    const std::string tmp = path + ".new";
    std::string text;
    for (const auto &e : list) text += line_of(e);
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        xlog(XLOG_ERROR, "%s: can't write `%s'\n", "qemark_list_write", path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

void qemark_enable(const char *d) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_dir = d != nullptr ? d : "";
    }
    if (d != nullptr && *d != '\0') std::call_once(g_handlers_once, install_handlers);
}

qemark_t *qemark_open(void) {
    const std::string base = dir();
    if (base.empty()) return nullptr;
    const std::string marks = base + "/" + kMarks;
    mkdir(marks.c_str(), 0700);
    auto *m = new qemark_t;
    m->path = marks + "/mark." + std::to_string(getpid()) + "." + std::to_string(g_serial++);
    m->fd = open(m->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m->fd < 0) {
        if (!g_warned.exchange(true))
            xlog(XLOG_WARNING, "%s: can't create `%s'; messages handed to plugins are not marked\n", "qemark_open",
                 m->path.c_str());
        delete m;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_marks_lock);
    for (int i = 0; i < kSlots; i++) {
        int none = -1;
        if (g_slots[i].fd.load() != -1) continue;
        g_slots[i].state = kNone;
        if (!g_slots[i].fd.compare_exchange_strong(none, m->fd)) continue;
        m->slot = i;
        break;
    }
    g_marks.push_back(m);
    return m;
}

void qemark_close(qemark_t *m) {
    if (m == nullptr) return;
    {
        std::lock_guard<std::mutex> g(g_marks_lock);
        g_marks.erase(std::remove(g_marks.begin(), g_marks.end(), m), g_marks.end());
        set_state(m, kNone);
        if (m->slot >= 0) g_slots[m->slot].fd = -1;
    }
    close(m->fd);
    unlink(m->path.c_str());
    delete m;
}

void qemark_set(qemark_t *m, const char *id, const char *connector, const char *plugin, const char *hook) {
    if (m == nullptr) return;
    const std::string line = kInside + line_of({clean(id), clean(connector), clean(plugin), clean(hook)});
    std::lock_guard<std::mutex> g(g_marks_lock);
    m->id = id != nullptr ? id : "";
    // The bytes after the line's end may be an older, longer mark: the
    // reader stops at the first end of line.
    if (pwrite(m->fd, line.data(), line.size(), 0) < 0) return;
    set_state(m, kInside);
    t_inside = m->fd;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void qemark_clear(qemark_t *m) {
    if (m == nullptr) return;
    t_inside = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::lock_guard<std::mutex> g(g_marks_lock);
    // Kept until the message's outcome is recorded (qemark_settle): a
    // signal the call sent the process may land after it returned.
    if (pwrite(m->fd, &kReturned, 1, 0) < 0) return;
    set_state(m, kReturned);
}

void qemark_settle(const char *id) {
    if (g_returned.load() == 0 || id == nullptr || *id == '\0') return;
    std::lock_guard<std::mutex> g(g_marks_lock);
    for (qemark_t *m : g_marks) {
        if (m->slot < 0 || m->id != id || g_slots[m->slot].state.load() != kReturned) continue;
        if (pwrite(m->fd, &kSettled, 1, 0) < 0) continue;
        set_state(m, kSettled);
    }
}

std::vector<qemark_entry_t> qemark_take_all(void) {
    std::vector<qemark_entry_t> out;
    const std::string base = dir();
    if (base.empty()) return out;
    for (const std::string &path : spoolfile_list(base + "/" + kMarks)) {
        std::string text = spoolfile_read(path);
        const bool fatal = !text.empty() && text[0] == kFatal;
        // A call that had returned is no call the process ended in, unless
        // a signal the process sent itself came after it.
        const bool returned = !text.empty() && (text[0] == kReturned || text[0] == kSettled);
        if (!text.empty() && (text[0] == kFatal || text[0] == kInside || returned)) text.erase(0, 1);
        qemark_entry_t e;
        if (!returned && parse(text.substr(0, text.find('\n')), &e)) {
            e.fatal = fatal;
            out.push_back(e);
        }
        unlink(path.c_str());
    }
    return out;
}

void qemark_clear_all(void) {
    const std::string base = dir();
    if (base.empty()) return;
    for (const std::string &path : spoolfile_list(base + "/" + kMarks)) unlink(path.c_str());
}

std::vector<qemark_entry_t> qemark_held_read(void) { return list_read(kHeld); }

int qemark_held_write(const std::vector<qemark_entry_t> &held) { return list_write(kHeld, held); }

std::vector<qemark_entry_t> qemark_last_read(void) { return list_read(kLast); }

int qemark_last_write(const std::vector<qemark_entry_t> &last) { return list_write(kLast, last); }
