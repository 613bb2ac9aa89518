// The charges taken for messages not stored yet.  See chargejournal.h.
#include "store/chargejournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/log.h"
#include "model/qe.h"
#include "store/qe_db.h"
#include "store/spoolfile.h"

namespace {

const char kDir[] = "charges";
constexpr char kNone = '\n';
constexpr char kTaken = '+';

std::mutex g_lock;  // g_dir, g_last, g_unloaded
std::string g_dir;  // the journal's directory; "" when journaling is off
std::atomic<bool> g_on{false};
// Counts the starts and stops: a thread's file of an earlier one is left.
std::atomic<unsigned> g_generation{0};
std::atomic<unsigned> g_serial{0};
std::atomic<bool> g_warned{false};
// Notes of the last run, and the ids of theirs the store has not loaded.
std::vector<chargejournal_entry_t> g_last;
std::set<std::string> g_unloaded;

// A thread's file, made at its first note, and its notes not settled.
struct Slot {
    int fd = -1;
    unsigned generation = 0;
    std::string path;
    std::vector<chargejournal_entry_t> pending;
    ~Slot() {
        if (fd < 0) return;
        close(fd);
        if (pending.empty()) unlink(path.c_str());
    }
};
thread_local Slot t_slot;

// A note's line (without its end); false for a broken one.
bool parse(const std::string &line, chargejournal_entry_t *e) {
    if (line.empty() || line[0] != kTaken) return false;
    const std::vector<std::string> f = spoolfile_fields(line.substr(1));
    if (f.size() != 6 || f[0].empty()) return false;
    char *end = nullptr;
    const long userid = strtol(f[2].c_str(), &end, 10);
    if (end == f[2].c_str() || *end != '\0' || userid <= 0) return false;
    *e = {f[0], f[1], static_cast<int>(userid), f[3], f[4], f[5]};
    return true;
}

// The notes of a file: its lines up to the first empty one.
std::vector<chargejournal_entry_t> parse_file(const std::string &text) {
    std::vector<chargejournal_entry_t> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos || nl == at) break;
        chargejournal_entry_t e;
        if (parse(text.substr(at, nl - at), &e)) out.push_back(e);
        at = nl + 1;
    }
    return out;
}

// Writes the thread's notes over its file.
void rewrite(Slot &s) {
    std::string text;
    for (const chargejournal_entry_t &e : s.pending)
        text += kTaken + spoolfile_field(e.id) + "\t" + spoolfile_field(e.profile) + "\t" + std::to_string(e.userid) + "\t" +
                spoolfile_field(e.username) + "\t" + spoolfile_field(e.column) + "\t" + spoolfile_field(e.amount) + "\n";
    // The bytes after the empty line may be older, longer notes: the
    // reader stops there.
    text += kNone;
    if (pwrite(s.fd, text.data(), text.size(), 0) < 0) {
        // Best effort: the next start may miss these notes.
    }
}

// This thread's slot, left behind when journaling started or stopped
// since it was made.
Slot &slot() {
    Slot &s = t_slot;
    if (s.fd >= 0 && s.generation != g_generation.load()) {
        close(s.fd);
        s.fd = -1;
        s.pending.clear();
    }
    return s;
}

void watch_load(QE *qe, const char *) {
    std::lock_guard<std::mutex> g(g_lock);
    g_unloaded.erase(qe->id_s);
}

}  // namespace

void chargejournal_start(const char *dir) {
    static const char *const kFn = "chargejournal_start";
    std::lock_guard<std::mutex> g(g_lock);
    g_last.clear();
    g_unloaded.clear();
    if (dir == nullptr || *dir == '\0') {
        g_dir.clear();
        g_on = false;
        return;
    }
    g_generation++;
    g_dir = std::string(dir) + "/" + kDir;
    mkdir(g_dir.c_str(), 0700);
    for (const std::string &path : spoolfile_list(g_dir)) {
        for (const chargejournal_entry_t &e : parse_file(spoolfile_read(path))) {
            xlog(XLOG_DEBUG, "%s: message %s of user `%s' was charged %s and not known to be stored\n", kFn,
                 e.id.c_str(), e.username.c_str(), e.amount.c_str());
            g_unloaded.insert(e.id);
            g_last.push_back(e);
        }
        unlink(path.c_str());
    }
    g_on = true;
    qe_db_watch_load(watch_load);
}

bool chargejournal_enabled(void) { return g_on.load(); }

std::vector<chargejournal_entry_t> chargejournal_unstored(void) {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<chargejournal_entry_t> out;
    for (const chargejournal_entry_t &e : g_last)
        if (g_unloaded.count(e.id) != 0) out.push_back(e);
    g_last.clear();
    g_unloaded.clear();
    return out;
}

void chargejournal_note(const chargejournal_entry_t &e) {
    if (!g_on.load()) return;
    Slot &s = slot();
    if (s.fd < 0) {
        s.generation = g_generation.load();
        std::string dir;
        {
            std::lock_guard<std::mutex> g(g_lock);
            dir = g_dir;
        }
        if (dir.empty()) return;
        s.path = dir + "/charge." + std::to_string(getpid()) + "." + std::to_string(g_serial++);
        s.fd = open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (s.fd < 0) {
            if (!g_warned.exchange(true))
                xlog(XLOG_WARNING, "%s: can't create `%s'; charges of messages not stored yet are not noted\n",
                     "chargejournal_note", s.path.c_str());
            return;
        }
    }
    s.pending.push_back(e);
    rewrite(s);
}

void chargejournal_settle(const char *id) {
    Slot &s = slot();
    if (s.pending.empty() || id == nullptr) return;
    const auto it = std::find_if(s.pending.begin(), s.pending.end(),
                                 [&](const chargejournal_entry_t &e) { return e.id == id; });
    if (it == s.pending.end()) return;
    s.pending.erase(it);
    rewrite(s);
}

void chargejournal_settle_all(void) {
    Slot &s = slot();
    if (s.pending.empty()) return;
    s.pending.clear();
    rewrite(s);
}

std::vector<chargejournal_entry_t> chargejournal_pending(void) { return slot().pending; }

void chargejournal_stop(void) {
    std::string dir;
    {
        std::lock_guard<std::mutex> g(g_lock);
        dir.swap(g_dir);
        g_on = false;
        g_generation++;
    }
    if (dir.empty()) return;
    for (const std::string &path : spoolfile_list(dir)) unlink(path.c_str());
}
