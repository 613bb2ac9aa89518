// The log facility: line layout, per-facility files, rotation by time and size.
#include "base/log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/profiling.h"
#include "base/xtime.h"

// ---- process-wide values --------------------------------------------------

extern "C" {
int xloglevel = XLOG_INFO;
int cc_loglevel = XLOG_INFO;
int dlr_loglevel = XLOG_INFO;
int sat_loglevel = XLOG_INFO;
int debug_enabled = 0;
int logstdout = 0;
int logyear = 1;
}

namespace {

inline int rd(const int& v) { return log_level_get(&v); }
inline void wr(int& v, int x) { log_level_set(&v, x); }

constexpr time_t kOpenCheckSecs = 5;
constexpr int kLineBuf = 1024;
constexpr size_t kMaxPath = 4095;

// Gives text to a stream (none: dropped) and empties it.
void put_text(FILE* f, std::string& text) {
    if (f && !text.empty()) fwrite(text.data(), 1, text.size(), f);
    text.clear();
}

// One open log destination.  The fields follow the documented record; the
// period mark is kept apart from the size-rotation second (`rotated_at`) so
// that the two clocks (local time for periods, plain seconds for the
// once-per-second size limit) never block each other.
struct logqueue_t {
    int facility = 0;
    std::string arg;       // object name ("" for none)
    std::string logfile;   // "" when the directory is unusable
    std::string logfile2;  // debug file of the general queue
    std::mutex lock;
    FILE* fp = nullptr;
    FILE* fp2 = nullptr;
    time_t opened_at = 0;
    time_t rotated_at = 0;  // second of the last size rotation
    time_t lastwrite_at = 0;
    time_t lastflush_at = 0;
    time_t period_mark = 0;  // local-time mark of the last time rotation
    int64_t size1 = 0;       // bytes in fp's file (size at open + written)
    int64_t size2 = 0;
    // The time stamp of the last line written (stamp_in_order).
    char last_stamp[LOG_TIMESTAMP_MAX + 1] = {};
    size_t last_stamp_len = 0;
    // Lines not yet given to fp and fp2.  They are gathered under `lock`
    // and written in chunks after it is let go (after_lines), so that a
    // thread that logs never waits for another's write to the file system.
    std::string pend1, pend2;
    time_t pend_since = 0;  // second of the oldest pending line
    // Held while a chunk is written to the streams; taken under `lock`
    // (by the thread that takes the chunk, so chunks keep their order),
    // and by every other use of the streams.
    std::mutex io;

    // Gives the pending lines to the streams (under `lock`).
    void drain() {
        if (pend1.empty() && pend2.empty()) return;
        std::lock_guard<std::mutex> g(io);
        put_text(fp, pend1);
        put_text(fp2, pend2);
    }

    // Writes everything out to the files (under `lock`).
    void sync() {
        drain();
        std::lock_guard<std::mutex> g(io);
        if (fp) fflush(fp);
        if (fp2) fflush(fp2);
    }

    void close_files() {
        drain();
        std::lock_guard<std::mutex> g(io);
        if (fp) fclose(fp);
        if (fp2) fclose(fp2);
        fp = fp2 = nullptr;
    }
};

// Pending lines are taken for writing once they fill this much, or when
// the oldest is from an earlier second.
constexpr size_t kChunkBytes = 16 * 1024;

// A chunk of a queue's lines taken under its lock and written after it is
// let go, with the queue's io lock held from the taking on.
struct Chunk {
    std::string text1, text2;
    FILE* fp = nullptr;
    FILE* fp2 = nullptr;
    std::mutex* io = nullptr;

    // Writes the chunk (no log lock held) and lets io go.
    void write() {
        if (io == nullptr) return;
        put_text(fp, text1);
        put_text(fp2, text2);
        if (fp) fflush(fp);
        if (fp2) fflush(fp2);
        io->unlock();
        io = nullptr;
    }
};

// The chunk this thread writes after letting the log locks go.
thread_local Chunk t_chunk;

using QueueMap = std::unordered_map<std::string, std::unique_ptr<logqueue_t>>;

struct Walker {
    log_rotate_walker_t fn;
    void* arg;
};
constexpr int kMaxWalkers = 8;

// Everything below is guarded by loglock unless noted.  A line is written
// with loglock shared and its queue's lock held: threads writing to
// different files do not wait for each other.  Whatever changes the map,
// the settings or every queue at once (a new queue, time rotation, a
// setting) takes loglock exclusively.
std::shared_mutex loglock;
// Lines copied to standard output, in the order they are written.
std::mutex stdoutlock;
// The saved warnings (savedlogs), appended to with loglock shared.
std::mutex savedlock;
std::atomic<bool> alive{false};  // the queue map exists (read without lock)
QueueMap* logqueues = nullptr;
int flushlogs = 0;
int flushlogs_forced = 1;
rotate_params_t global_rotate_params = {0, 0, 0};
rotate_params_t rotate_params_debug = {0, 0, 0};
time_t global_mark = 0;  // `rotated_at` of the whole facility, local seconds
long current_gmt_offset = 0;
std::string log_dir;     // $ZAVLOGDIR at logserver_alloc ("" when unset)
bool logdir_set = false; // log_dir holds a value
bool dir_determined = false;
bool dir_usable = false;
std::string dir_path;
pbuf_t* savedlogs = nullptr;
Walker walkers[kMaxWalkers];
int nwalkers = 0;

const char* const kLevelNames[7] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                    "INFO     ", "DEBUG    ", "DEBUG2   "};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool per_object(int fac) {
    return fac == XLOG_FAC_CONNECTOR || fac == XLOG_FAC_PLUGIN || fac == XLOG_FAC_PDU ||
           fac == XLOG_FAC_DB || fac == XLOG_FAC_SERVICE || fac == XLOG_FAC_GROUP;
}

bool has_file(int fac) {
    return fac == XLOG_FAC_GENERAL || fac == XLOG_FAC_ORPHANS || fac == XLOG_FAC_PROFILING ||
           fac == XLOG_FAC_TWINSITE || per_object(fac);
}

bool prefix_tid(int fac) {
    return fac == XLOG_FAC_GENERAL || fac == XLOG_FAC_PROFILING || fac == XLOG_FAC_DB ||
           fac == XLOG_FAC_SERVICE || fac == XLOG_FAC_TWINSITE || fac == XLOG_FAC_GROUP;
}

bool prefix_level(int fac) {
    return fac != XLOG_FAC_PROFILING && fac != XLOG_FAC_DB && fac != XLOG_FAC_SERVICE &&
           fac != XLOG_FAC_GROUP;
}

const char* base_name(int fac) {
    switch (fac) {
        case XLOG_FAC_CONNECTOR: return "connector.";
        case XLOG_FAC_ORPHANS: return "orphans";
        case XLOG_FAC_PLUGIN: return "plugin.";
        case XLOG_FAC_PDU: return "pdu.";
        case XLOG_FAC_PROFILING: return "profiling";
        case XLOG_FAC_DB: return "db.";
        case XLOG_FAC_SERVICE: return "service.";
        case XLOG_FAC_TWINSITE: return "twinsite";
        case XLOG_FAC_GROUP: return "group.";
        default: return "general";
    }
}

// Folds a (facility, name) pair onto the queue that really has a file: the
// report and translation facilities and unknown values are general lines, and
// a per-object facility without a name has no file of its own.
int file_facility(int fac, const char* name) {
    if (!has_file(fac)) return XLOG_FAC_GENERAL;
    if (per_object(fac) && (name == nullptr || *name == 0)) return XLOG_FAC_GENERAL;
    return fac;
}

inline char* put_digits(char* p, long v, int width) {
    for (int i = width - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

long gmtoff_of(time_t t) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

// 14 digits YYYYMMDDhhmmss of the local time of t, cut to `len`.
std::string stamp_digits(time_t t, int len) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) memset(&tm, 0, sizeof tm);
    char buf[16];
    char* p = buf;
    p = put_digits(p, tm.tm_year + 1900, 4);
    p = put_digits(p, tm.tm_mon + 1, 2);
    p = put_digits(p, tm.tm_mday, 2);
    p = put_digits(p, tm.tm_hour, 2);
    p = put_digits(p, tm.tm_min, 2);
    p = put_digits(p, tm.tm_sec, 2);
    return std::string(buf, static_cast<size_t>(len));
}

// Determines the log directory once per logserver lifetime.  Failures go to
// standard error (the log itself is what failed).
void determine_dir() {
    if (dir_determined) return;
    dir_determined = true;
    dir_usable = false;
    std::string dir;
    const char* base = zavdir;
    if (logdir_set && !log_dir.empty() && log_dir[0] == '/') {
        dir = log_dir;
    } else if (base == nullptr || *base == 0) {
        return;  // no base directory: no file names
    } else if (logdir_set && !log_dir.empty()) {
        dir = std::string(base) + "/" + log_dir;
    } else {
        dir = std::string(base) + "/log";
    }
    if (dir.size() > kMaxPath) dir.resize(kMaxPath);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            fprintf(stderr, "%s: Can't create log directory `%s'\n", "log_getfilename",
                    dir.c_str());
            return;
        }
    }
    std::string probe = dir + "/testXXXXXX";
    std::vector<char> tmpl(probe.begin(), probe.end());
    tmpl.push_back(0);
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: Can't create files in the log directory `%s'\n", "log_getfilename",
                dir.c_str());
        return;
    }
    close(fd);
    unlink(tmpl.data());
    dir_path = dir;
    dir_usable = true;
}

// File name of a queue ("" when the directory is unusable).  A "/" in an
// object name would point outside the log directory (or at a directory that
// does not exist, losing every line), so it is written as "_".
std::string log_getfilename(int fac, const std::string& arg) {
    determine_dir();
    if (!dir_usable) return std::string();
    std::string path = dir_path + "/" + base_name(fac);
    if (per_object(fac)) {
        for (char c : arg) path.push_back(c == '/' ? '_' : c);
    }
    if (path.size() > kMaxPath) path.resize(kMaxPath);
    return path;
}

// The key of a queue, built in this thread's buffer.
const std::string& queue_key(int fac, const char* name) {
    thread_local std::string key;
    key.assign(reinterpret_cast<const char*>(&fac), sizeof fac);
    if (per_object(fac) && name) key.append(name);
    return key;
}

// Finds a queue; null when there is none yet.  Under loglock, shared or
// not.
logqueue_t* find_queue(int fac, const char* name) {
    if (logqueues == nullptr) return nullptr;
    auto it = logqueues->find(queue_key(fac, name));
    return it != logqueues->end() ? it->second.get() : nullptr;
}

// Finds or creates a queue; null only when memory runs out.  Under loglock
// held exclusively.
logqueue_t* get_queue(int fac, const char* name) {
    if (logqueues == nullptr) return nullptr;
    if (logqueue_t* q = find_queue(fac, name)) return q;
    std::string key = queue_key(fac, name);
    try {
        auto q = std::make_unique<logqueue_t>();
        q->facility = fac;
        if (per_object(fac) && name) q->arg = name;
        q->logfile = log_getfilename(fac, q->arg);
        if (fac == XLOG_FAC_GENERAL && !q->logfile.empty()) {
            q->logfile2 = q->logfile.substr(0, q->logfile.size() - strlen("general")) + "debug";
        }
        logqueue_t* raw = q.get();
        logqueues->emplace(std::move(key), std::move(q));
        return raw;
    } catch (...) {
        return nullptr;
    }
}

FILE* open_append(const std::string& path, int64_t* size) {
    FILE* f = fopen(path.c_str(), "ae");
    if (f == nullptr) return nullptr;
    struct stat st;
    *size = (fstat(fileno(f), &st) == 0) ? static_cast<int64_t>(st.st_size) : 0;
    return f;
}

// Renames the files of a queue for the period that just ended and closes
// them.  Missing files are skipped silently.  Under loglock and the queue lock.
void rename_for_period(logqueue_t* q, const std::string& stamp) {
    q->close_files();
    q->opened_at = 0;
    q->size1 = q->size2 = 0;
    if (!q->logfile.empty()) rename(q->logfile.c_str(), (q->logfile + "." + stamp).c_str());
    if (!q->logfile2.empty()) rename(q->logfile2.c_str(), (q->logfile2 + "." + stamp).c_str());
}

// One time-rotation walk target.
void rotate_target(int fac, const char* name, const std::string& stamp) {
    int ff = file_facility(fac, name);
    if (ff != fac) return;  // nameless per-object entries have no file
    logqueue_t* q = get_queue(fac, name);
    if (q == nullptr) return;
    std::lock_guard<std::mutex> ql(q->lock);
    rename_for_period(q, stamp);
    q->period_mark = global_mark;
}

struct WalkCtx {
    const std::string* stamp;
};

void walker_add(int facility, const char* name, void* ctx) {
    auto* w = static_cast<WalkCtx*>(ctx);
    if (facility == XLOG_FAC_SERVICE) return;  // service files are not rotated by time
    rotate_target(facility, name, *w->stamp);
}

// Whether log_rotate_bytime(now) has anything to do.  Under loglock,
// shared or not.
bool bytime_due(time_t now) {
    const int period = global_rotate_params.secs;
    if (period <= 0) return false;
    return global_mark == 0 || global_mark / period < (now + current_gmt_offset) / period;
}

// Time rotation for `now` (seconds with the time offset).  Under loglock
// held exclusively.
void log_rotate_bytime(time_t now) {
    if (!bytime_due(now)) return;
    const int period = global_rotate_params.secs;
    time_t local = now + current_gmt_offset;
    if (global_mark == 0) {
        global_mark = local;
        return;
    }
    time_t start = static_cast<time_t>(period) * (global_mark / period) - current_gmt_offset;
    std::string stamp = stamp_digits(start, period >= 86400 ? 8 : 14);
    global_mark = local;
    current_gmt_offset = gmtoff_of(now);
    const int fixed[] = {XLOG_FAC_GENERAL, XLOG_FAC_ORPHANS, XLOG_FAC_PROFILING, XLOG_FAC_TWINSITE};
    for (int fac : fixed) rotate_target(fac, nullptr, stamp);
    WalkCtx ctx{&stamp};
    for (int i = 0; i < nwalkers; i++) walkers[i].fn(walker_add, &ctx, walkers[i].arg);
}

// Period test of one queue with its own period (connector files).  Under
// loglock and the queue lock.
void queue_rotate_bytime(logqueue_t* q, int period, time_t now) {
    if (period <= 0) return;
    time_t local = now + current_gmt_offset;
    if (q->period_mark == 0) {
        q->period_mark = local;
        return;
    }
    if (q->period_mark / period >= local / period) return;
    time_t start = static_cast<time_t>(period) * (q->period_mark / period) - current_gmt_offset;
    rename_for_period(q, stamp_digits(start, period >= 86400 ? 8 : 14));
    q->period_mark = local;
}

// Numbered generations: name.count is dropped, name.n moves to name.n+1,
// name becomes name.1.
void rotate_generations(const std::string& name, int count) {
    unlink((name + "." + std::to_string(count)).c_str());
    for (int n = count - 1; n >= 1; n--) {
        rename((name + "." + std::to_string(n)).c_str(), (name + "." + std::to_string(n + 1)).c_str());
    }
    rename(name.c_str(), (name + ".1").c_str());
}

// Whether a file is over its limit.  The size kept with the queue is exact
// for what this process wrote, so the file system is asked only once that
// count passes the limit (and then after a flush, so that the size on disk
// is the real one; a file moved away or removed is not rotated).
bool over_limit(logqueue_t* q, int64_t tracked, const std::string& name, int64_t limit) {
    if (limit <= 0 || name.empty() || tracked <= limit) return false;
    q->sync();
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return false;
    return static_cast<int64_t>(st.st_size) > limit;
}

// Size rotation of one queue.  Returns true when a file was renamed.  Under
// loglock and the queue lock.
bool log_rotate(logqueue_t* q, const rotate_params_t* rp, time_t now) {
    if (now <= q->rotated_at) return false;
    const rotate_params_t* main = (rp && rp->size > 0) ? rp : &global_rotate_params;
    bool rot1 = over_limit(q, q->size1, q->logfile, main->size);
    bool rot2 = q->facility == XLOG_FAC_GENERAL &&
                over_limit(q, q->size2, q->logfile2, rotate_params_debug.size);
    if (!rot1 && !rot2) return false;
    q->close_files();
    q->opened_at = 0;
    if (rot1) {
        rotate_generations(q->logfile, main->count);
        q->size1 = 0;
    }
    if (rot2) {
        rotate_generations(q->logfile2, rotate_params_debug.count);
        q->size2 = 0;
    }
    q->rotated_at = now;
    return true;
}

// Before a line is written: reopens files older than the open-check
// interval and opens what is closed.  Returns false when a needed file
// cannot be opened.
bool open_check(logqueue_t* q, int level, time_t now) {
    if (q->logfile.empty()) return false;
    if (now - q->opened_at > kOpenCheckSecs) q->close_files();
    if (q->fp == nullptr) {
        q->fp = open_append(q->logfile, &q->size1);
        if (q->fp == nullptr) return false;
    }
    if (q->facility == XLOG_FAC_GENERAL) {
        if (level >= XLOG_DEBUG) wr(debug_enabled, 1);
        if (rd(debug_enabled) && q->fp2 == nullptr) {
            q->fp2 = open_append(q->logfile2, &q->size2);
            if (q->fp2 == nullptr) return false;
        }
    }
    q->opened_at = now;
    return true;
}

// Adds a line to a file's pending lines (under the queue's lock).
void write_file(logqueue_t* q, std::string& pend, int64_t* size, const char* line, size_t len, time_t now) {
    if (q->pend1.empty() && q->pend2.empty()) q->pend_since = now;
    pend.append(line, len);
    *size += static_cast<int64_t>(len);
}

// After the lines of a call are added (under the queue's lock): with
// flushing on they go out at once; else a full or old enough set of
// pending lines is taken as this thread's chunk.
void after_lines(logqueue_t* q, time_t now) {
    if (q->pend1.empty() && q->pend2.empty()) return;
    if (flushlogs || flushlogs_forced) {
        q->sync();
        return;
    }
    if (q->pend1.size() + q->pend2.size() < kChunkBytes && q->pend_since == now) return;
    q->io.lock();
    t_chunk.text1.swap(q->pend1);
    t_chunk.text2.swap(q->pend2);
    t_chunk.fp = q->fp;
    t_chunk.fp2 = q->fp2;
    t_chunk.io = &q->io;
}

// Line prefix: time stamp, blank, thread id, level name.  Returns its length.
size_t build_prefix(char* out, int fac, int level, time_t* now) {
    int n = log_gettime(out, now);
    char* p = out + n - 1;
    *p++ = ' ';
    if (prefix_tid(fac)) {
        *p++ = '|';
        log_thread_hex(p);
        p += 16;
        *p++ = '|';
        *p++ = ' ';
    }
    if (prefix_level(fac) && level >= 0 && level <= 6) {
        memcpy(p, kLevelNames[level], 9);
        p += 9;
    }
    return static_cast<size_t>(p - out);
}

void banner() {
    char v[VERSION_BUFSIZE];
    xlog(XLOG_INFO, "zavd running (version %s, %s)\n", version_get(v, ZAV_RELEASE), version_getos());
}

// Length of the time stamp (log_gettime) that starts a line, 0 for none.
size_t stamp_length(const char* line, size_t len) {
    for (size_t n : {size_t{LOG_TIMESTAMP_MAX}, size_t{LOG_TIMESTAMP_MAX - 4}}) {
        if (len >= n && line[n - 7] == '.' && line[n - 10] == ':' && line[n - 13] == ':' && line[n - 16] == ' ' &&
            (len == n || line[n] == ' '))
            return n;
    }
    return 0;
}

// Microseconds since midnight of a stamp's "HH:MM:SS.uuuuuu".
long long time_of_day_us(const char* t) {
    auto num = [t](int at, int digits) {
        long long v = 0;
        for (int i = 0; i < digits; i++) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    return ((num(0, 2) * 60 + num(3, 2)) * 60 + num(6, 2)) * 1000000 + num(9, 6);
}

// Keeps the time stamps of a file's lines in order.  A line is stamped
// before its thread takes the locks, so a thread overtaken on the way may
// bring a stamp older than the last one written; the replay and analysis
// tools read a PDU log by its time stamps, so such a line is written with
// the last one's stamp instead.  A stamp a second or more behind is the
// clock set back and stays as it is.  The replacement line, in `spare`, or
// `line` itself.  Under the queue lock.
const char* stamp_in_order(logqueue_t* q, const char* line, size_t len, std::string& spare) {
    const size_t n = stamp_length(line, len);
    if (n == 0) return line;
    // "YYYY-MM-DD " or "Mon DD ", then "HH:MM:SS.uuuuuu": only stamps of
    // one day are compared.
    const size_t day = n - 15;
    long long behind = 0;
    if (n == q->last_stamp_len && memcmp(line, q->last_stamp, day) == 0)
        behind = time_of_day_us(q->last_stamp + day) - time_of_day_us(line + day);
    if (behind > 0 && behind < 1000000) {
        spare.assign(line, len);
        memcpy(spare.data(), q->last_stamp, n);
        return spare.data();
    }
    memcpy(q->last_stamp, line, n);
    q->last_stamp_len = n;
    return line;
}

// Copies a line to standard output when the log goes there too.
void copy_to_stdout(const char* line, size_t len) {
    if (!rd(logstdout)) return;
    std::lock_guard<std::mutex> so(stdoutlock);
    fwrite(line, 1, len, stdout);
    fflush(stdout);
}

// Takes loglock shared for a line of (fac, name) at `now`: time rotation
// done when due, and the line's queue found or made, each with loglock
// held exclusively for the moment.  The queue, or null (logging stopped,
// memory out) with loglock let go.
logqueue_t* enter_queue(std::shared_lock<std::shared_mutex>& g, int fac, const char* name, time_t now) {
    g.lock();
    if (logqueues == nullptr) return nullptr;
    if (bytime_due(now)) {
        g.unlock();
        {
            std::lock_guard<std::shared_mutex> x(loglock);
            if (logqueues == nullptr) return nullptr;
            log_rotate_bytime(now);
        }
        g.lock();
        if (logqueues == nullptr) return nullptr;
    }
    if (logqueue_t* q = find_queue(fac, name)) return q;
    g.unlock();
    {
        std::lock_guard<std::shared_mutex> x(loglock);
        if (get_queue(fac, name) == nullptr) return nullptr;
    }
    // A queue leaves the map only with loglock held exclusively, after
    // logging has stopped.
    g.lock();
    return find_queue(fac, name);
}

// The last ERROR (or more urgent) line of this thread goes here while a
// caller asks for it (log_keep_last_error).
thread_local char* t_error_sink = nullptr;
thread_local size_t t_error_size = 0;

// The common tail of every logging call once its filter has passed.
void emit(int fac, int level, const char* name, const rotate_params_t* rp, bool capture,
          const char* fmt, va_list ap) {
    if (!alive.load(std::memory_order_acquire)) return;
    int ff = file_facility(fac, name);
    char stackbuf[kLineBuf];
    time_t now = 0;
    size_t plen = build_prefix(stackbuf, ff, level, &now);
    va_list ap2;
    va_copy(ap2, ap);
    int tlen = vsnprintf(stackbuf + plen, sizeof stackbuf - plen, fmt, ap2);
    va_end(ap2);
    if (tlen < 0) tlen = 0;
    std::unique_ptr<char[]> heap;
    char* line = stackbuf;
    if (plen + static_cast<size_t>(tlen) >= sizeof stackbuf) {
        heap.reset(new (std::nothrow) char[plen + static_cast<size_t>(tlen) + 1]);
        if (heap) {
            memcpy(heap.get(), stackbuf, plen);
            vsnprintf(heap.get() + plen, static_cast<size_t>(tlen) + 1, fmt, ap);
            line = heap.get();
        } else {
            tlen = static_cast<int>(sizeof stackbuf - plen - 1);
        }
    }
    size_t len = plen + static_cast<size_t>(tlen);
    if (t_error_sink != nullptr && level <= XLOG_ERROR) {
        size_t keep = std::min(static_cast<size_t>(tlen), t_error_size - 1);
        while (keep > 0 && line[plen + keep - 1] == '\n') --keep;
        memcpy(t_error_sink, line + plen, keep);
        t_error_sink[keep] = '\0';
    }

    bool rotated_general = false;
    {
        std::shared_lock<std::shared_mutex> g(loglock, std::defer_lock);
        logqueue_t* q = enter_queue(g, ff, name, now);
        if (q == nullptr) return;
        copy_to_stdout(line, len);
        if (capture && level <= XLOG_WARNING) {
            std::lock_guard<std::mutex> sl(savedlock);
            if (savedlogs) {
                char* copy = xstrndup(line + plen, static_cast<size_t>(tlen));
                if (copy && pbuf_append(savedlogs, copy) != 0) oqa_free(copy);
            }
        }
        std::lock_guard<std::mutex> ql(q->lock);
        if (!open_check(q, level, now)) return;
        thread_local std::string spare;
        const char* out = stamp_in_order(q, line, len, spare);
        if (ff == XLOG_FAC_GENERAL && rd(debug_enabled) && q->fp2) {
            write_file(q, q->pend2, &q->size2, out, len, now);
        }
        if (ff != XLOG_FAC_GENERAL || level <= XLOG_INFO) write_file(q, q->pend1, &q->size1, out, len, now);
        q->lastwrite_at = now;
        if (log_rotate(q, rp, now) && ff == XLOG_FAC_GENERAL) rotated_general = true;
        after_lines(q, now);
    }
    t_chunk.write();
    if (rotated_general) banner();
}

// Level filter of xlog.
bool xlog_passes(int fac, int level) {
    if (level <= rd(xloglevel)) return true;
    if (fac == XLOG_FAC_PROFILING && rd(profiling_enabled)) return true;
    if (fac == XLOG_FAC_DLR && level <= rd(dlr_loglevel)) return true;
    if (fac == XLOG_FAC_SAT && level <= rd(sat_loglevel)) return true;
    return false;
}

bool dlr_sat_passes(int fac, int level) {
    if (fac == XLOG_FAC_DLR && level <= rd(dlr_loglevel)) return true;
    if (fac == XLOG_FAC_SAT && level <= rd(sat_loglevel)) return true;
    return false;
}

// rp applies to 0x10 and 0x50 lines when it has a period or a size.
const rotate_params_t* call_params(int fac, const rotate_params_t* rp) {
    if (rp && (fac == XLOG_FAC_CONNECTOR || fac == XLOG_FAC_PDU) && (rp->secs > 0 || rp->size > 0))
        return rp;
    return nullptr;
}

}  // namespace

// ---- writing lines ------------------------------------------------------------

extern "C" void xlogv(int flags, const char* fmt, va_list ap) {
    if (!alive.load(std::memory_order_acquire) || fmt == nullptr) return;
    int fac = flags & 0xF0;
    int level = flags & 0x0F;
    if (!xlog_passes(fac, level)) return;
    if (fac == XLOG_FAC_DLR || fac == XLOG_FAC_SAT) fac = XLOG_FAC_GENERAL;
    emit(fac, level, nullptr, nullptr, true, fmt, ap);
}

extern "C" int xlog_enabled(int flags) {
    return alive.load(std::memory_order_acquire) && xlog_passes(flags & 0xF0, flags & 0x0F) ? 1 : 0;
}

// Weak, as xlog_cb and log_gettime: the log tools link their own logger
// (tools/log2.cc) in place of these.
extern "C" __attribute__((weak)) void xlog(int flags, const char* fmt, ...) {
    if (!alive.load(std::memory_order_acquire)) return;
    va_list ap;
    va_start(ap, fmt);
    xlogv(flags, fmt, ap);
    va_end(ap);
}

extern "C" __attribute__((weak)) void xlog_cb(xlog_callback_t cb, void* obj, rotate_params_t* rp, int flags,
                        const char* fmt, ...) {
    if (!alive.load(std::memory_order_acquire) || fmt == nullptr) return;
    int fac = flags & 0xF0;
    int level = flags & 0x0F;
    bool pass = cb ? (cb(obj, flags) == 1 || dlr_sat_passes(fac, level)) : xlog_passes(fac, level);
    if (!pass) return;
    const rotate_params_t* params = call_params(fac, rp);
    if (fac == XLOG_FAC_DLR || fac == XLOG_FAC_SAT) fac = XLOG_FAC_GENERAL;
    va_list ap;
    va_start(ap, fmt);
    emit(fac, level, nullptr, params, true, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_cb2(xlog_callback_t cb, void* obj, const char* name, int flags,
                         const char* fmt, ...) {
    if (!alive.load(std::memory_order_acquire) || fmt == nullptr) return;
    if (cb && cb(obj, flags) != 1) return;
    int fac = flags & 0xF0;
    if (fac == XLOG_FAC_DLR) fac = XLOG_FAC_GENERAL;
    va_list ap;
    va_start(ap, fmt);
    emit(fac, flags & 0x0F, name, nullptr, true, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_cb3(xlog_callback_t cb, void* obj, const char* name, rotate_params_t* rp,
                         int flags, const char* fmt, ...) {
    if (!alive.load(std::memory_order_acquire) || fmt == nullptr) return;
    if (cb && cb(obj, flags) != 1) return;
    int fac = flags & 0xF0;
    const rotate_params_t* params = call_params(fac, rp);
    if (fac == XLOG_FAC_DLR) fac = XLOG_FAC_GENERAL;
    va_list ap;
    va_start(ap, fmt);
    emit(fac, flags & 0x0F, name, params, true, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_group(const vbuf_t* group, const char* fmt, ...) {
    if (!alive.load(std::memory_order_acquire) || fmt == nullptr) return;
    const char* name = group ? vbuf_tostring(group) : nullptr;
    va_list ap;
    va_start(ap, fmt);
    emit(XLOG_FAC_GROUP, XLOG_INFO, name, nullptr, false, fmt, ap);
    va_end(ap);
}

extern "C" void xlogconnector(int flags, const char* name, rotate_params_t* rp, const char* line,
                              time_t now) {
    if (!alive.load(std::memory_order_acquire) || line == nullptr) return;
    int fac = flags & 0xF0;
    if (fac != XLOG_FAC_PDU) fac = XLOG_FAC_CONNECTOR;
    size_t len = strlen(line);
    copy_to_stdout(line, len);
    if (name == nullptr || *name == 0) return;  // no file to write to
    {
        std::shared_lock<std::shared_mutex> g(loglock, std::defer_lock);
        logqueue_t* q = enter_queue(g, fac, name, now);
        if (q == nullptr) return;
        std::lock_guard<std::mutex> ql(q->lock);
        if (fac == XLOG_FAC_CONNECTOR) {
            int period = (rp && rp->secs > 0) ? rp->secs : global_rotate_params.secs;
            queue_rotate_bytime(q, period, now);
        }
        if (open_check(q, XLOG_INFO, now)) {
            thread_local std::string spare;
            write_file(q, q->pend1, &q->size1, stamp_in_order(q, line, len, spare), len, now);
            q->lastwrite_at = now;
        }
        log_rotate(q, (rp && rp->size > 0) ? rp : nullptr, now);
        after_lines(q, now);
    }
    t_chunk.write();
}

extern "C" const char* log_safe(logsafe_t* out, const char* text, int len) {
    if (out == nullptr) return "";
    char* p = out->text;
    if (text == nullptr) {
        *p = 0;
        return out->text;
    }
    // Only the shown part is copied; a 99 KB name is just measured.
    size_t total = len >= 0 ? static_cast<size_t>(len) : strlen(text);
    size_t shown = total < LOG_SAFE_SHOWN ? total : LOG_SAFE_SHOWN;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < shown; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            *p++ = '\\';
            *p++ = 'x';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 15];
        } else if (c == '\\') {
            *p++ = '\\';
            *p++ = '\\';
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    if (shown < total) {
        const size_t room = sizeof out->text - static_cast<size_t>(p - out->text);
        snprintf(p, room, "...(%zu bytes)", total);
    } else {
        *p = 0;
    }
    return out->text;
}

extern "C" void log_thread_hex(char* out) {
    pthread_t self = pthread_self();
    unsigned char bytes[8] = {0};
    memcpy(bytes, &self, sizeof self < 8 ? sizeof self : 8);
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        *out++ = hex[b >> 4];
        *out++ = hex[b & 15];
    }
    *out = 0;
}

extern "C" __attribute__((weak)) int log_gettime(char* buf, time_t* now) {
    time_t secs = 0;
    long usecs = 0;
    if (xgettime2(&secs, &usecs) != 0) {
        secs = time(nullptr);
        usecs = 0;
    }
    if (usecs < 0 || usecs > 999999) usecs = 0;
    // The local time is worked out once a second per thread: localtime_r
    // takes the time zone's one lock, and every thread stamps each line.
    thread_local time_t cached_secs = -1;
    thread_local struct tm cached_tm;
    if (secs != cached_secs) {
        if (localtime_r(&secs, &cached_tm) == nullptr) memset(&cached_tm, 0, sizeof cached_tm);
        cached_secs = secs;
    }
    const struct tm& tm = cached_tm;
    char* p = buf;
    if (rd(logyear)) {
        p = put_digits(p, tm.tm_year + 1900, 4);
        *p++ = '-';
        p = put_digits(p, tm.tm_mon + 1, 2);
        *p++ = '-';
        p = put_digits(p, tm.tm_mday, 2);
    } else {
        memcpy(p, kMonths[(tm.tm_mon >= 0 && tm.tm_mon < 12) ? tm.tm_mon : 0], 3);
        p += 3;
        *p++ = ' ';
        *p++ = tm.tm_mday < 10 ? ' ' : static_cast<char>('0' + tm.tm_mday / 10);
        *p++ = static_cast<char>('0' + tm.tm_mday % 10);
    }
    *p++ = ' ';
    p = put_digits(p, tm.tm_hour, 2);
    *p++ = ':';
    p = put_digits(p, tm.tm_min, 2);
    *p++ = ':';
    p = put_digits(p, tm.tm_sec, 2);
    *p++ = '.';
    p = put_digits(p, usecs, 6);
    *p = 0;
    if (now) *now = secs;
    return static_cast<int>(p - buf) + 1;
}

// ---- life cycle -----------------------------------------------------------------

extern "C" int logserver_alloc(void) {
    std::lock_guard<std::shared_mutex> g(loglock);
    if (logqueues != nullptr) return -1;
    logqueues = new (std::nothrow) QueueMap();
    if (logqueues == nullptr) return -1;
    const char* env = getenv("ZAVLOGDIR");
    logdir_set = env != nullptr;
    log_dir = env ? env : "";
    dir_determined = false;
    dir_usable = false;
    dir_path.clear();
    flushlogs_forced = 1;
    time_t now = xgetsecs2("logserver_alloc");
    current_gmt_offset = gmtoff_of(now);
    global_mark = now + current_gmt_offset;
    alive.store(true, std::memory_order_release);
    return 0;
}

extern "C" void logserver_flush(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", "logserver_flush");
    std::lock_guard<std::shared_mutex> g(loglock);
    if (logqueues == nullptr) return;
    time_t now = xgetsecs2("logserver_flush");
    for (auto& [key, q] : *logqueues) {
        std::lock_guard<std::mutex> ql(q->lock);
        if (q->fp) q->lastflush_at = now;
        q->sync();
    }
    log_rotate_bytime(now);
}

extern "C" void logserver_free(void) {
    std::lock_guard<std::shared_mutex> g(loglock);
    if (logqueues == nullptr) return;
    alive.store(false, std::memory_order_release);
    for (auto& [key, q] : *logqueues) {
        std::lock_guard<std::mutex> ql(q->lock);
        q->close_files();
    }
    delete logqueues;
    logqueues = nullptr;
    log_dir.clear();
    logdir_set = false;
    dir_determined = false;
    dir_usable = false;
    dir_path.clear();
    if (savedlogs) {
        pbuf_free(savedlogs);
        savedlogs = nullptr;
    }
}

extern "C" void log_enable_flushlogs(void) {
    std::lock_guard<std::shared_mutex> g(loglock);
    flushlogs_forced = 0;
}

extern "C" void log_lock(const char* label) {
    (void)label;
    loglock.lock();
}

extern "C" void log_unlock(const char* label) {
    (void)label;
    loglock.unlock();
}

// ---- settings ----------------------------------------------------------------------

extern "C" void logserver_initvalues2(int nologserver, int logyear_) {
    std::lock_guard<std::shared_mutex> g(loglock);
    global_rotate_params = {0, 0, 0};
    flushlogs = nologserver > 0;
    wr(logyear, logyear_ > 0);
}

extern "C" void log_setlevels2(int fromcmd, int first, int debug, int loglevel, int connector_level,
                               int dlr_level, int sat_level) {
    if (fromcmd && first) return;
    int general = debug > 0 ? XLOG_DEBUG2 : loglevel;
    int cc = connector_level >= 0 ? connector_level : general;
    int dlr = dlr_level >= 0 ? dlr_level : general;
    int sat = sat_level >= 0 ? sat_level : general;
    wr(xloglevel, general);
    wr(cc_loglevel, cc);
    wr(dlr_loglevel, dlr);
    wr(sat_loglevel, sat);
    {
        std::lock_guard<std::shared_mutex> g(loglock);
        wr(debug_enabled, general > 4 || cc > 4 || dlr > 4 || sat > 4);
    }
    xlog(XLOG_DEBUG, "%s: loglevels %d/%d/%d/%d\n", "log_setlevels", general, cc, dlr, sat);
}

extern "C" void log_setlevels_cmdline(int level) {
    wr(xloglevel, level);
    wr(cc_loglevel, level);
    wr(dlr_loglevel, level);
    std::lock_guard<std::shared_mutex> g(loglock);
    wr(debug_enabled, level > 4 || rd(sat_loglevel) > 4);
}

extern "C" void log_set_rotate_params(const rotate_params_t* global, const rotate_params_t* debug) {
    std::lock_guard<std::shared_mutex> g(loglock);
    if (global) global_rotate_params = *global;
    if (debug) rotate_params_debug = *debug;
}

extern "C" void log_get_rotate_params(rotate_params_t* global, rotate_params_t* debug) {
    std::lock_guard<std::shared_mutex> g(loglock);
    if (global) *global = global_rotate_params;
    if (debug) *debug = rotate_params_debug;
}

extern "C" int getloglevelfromstr(const char* s) {
    xlog(XLOG_DEBUG, "Parsing log level `%s'\n", s ? s : "(null)");
    if (s == nullptr) return -1;
    std::string_view v(s);
    if (v == "DEBUG2") return XLOG_DEBUG2;
    if (v == "DEBUG") return XLOG_DEBUG;
    if (v == "INFO") return XLOG_INFO;
    if (v == "WARNING") return XLOG_WARNING;
    if (v == "ERROR") return XLOG_ERROR;
    if (v == "CRITICAL") return XLOG_CRITICAL;
    return XLOG_WARNING;
}

extern "C" int log_add_rotate_walker(log_rotate_walker_t walker, void* arg) {
    if (walker == nullptr) return -1;
    std::lock_guard<std::shared_mutex> g(loglock);
    if (nwalkers >= kMaxWalkers) return -1;
    walkers[nwalkers++] = Walker{walker, arg};
    return 0;
}

extern "C" void log_clear_rotate_walkers(void) {
    std::lock_guard<std::shared_mutex> g(loglock);
    nwalkers = 0;
}

// ---- capture -------------------------------------------------------------------------

extern "C" void log_keep_last_error(char* buf, size_t size) {
    t_error_sink = buf != nullptr && size > 0 ? buf : nullptr;
    t_error_size = size;
    if (t_error_sink != nullptr) buf[0] = '\0';
}

extern "C" void log_capture(void) {
    pbuf_t* fresh = pbuf_create(100, 0, nullptr);
    pbuf_t* old = nullptr;
    {
        std::lock_guard<std::shared_mutex> g(loglock);
        old = savedlogs;
        savedlogs = fresh;
    }
    pbuf_free(old);
}

extern "C" pbuf_t* log_get_captured(void) {
    std::lock_guard<std::shared_mutex> g(loglock);
    pbuf_t* r = savedlogs;
    savedlogs = nullptr;
    return r;
}

// ---- version ---------------------------------------------------------------------------

namespace {

constexpr uint32_t fnv1a(const char* s, uint32_t h = 2166136261u) {
    return *s ? fnv1a(s + 1, (h ^ static_cast<unsigned char>(*s)) * 16777619u) : h;
}

#ifdef ZAV_BUILD_ID
constexpr const char* kBuildIdText = ZAV_BUILD_ID;
#else
constexpr const char* kBuildIdText = nullptr;
#endif

// "Dec 14 2026" -> "2026-12-14".
std::string build_date() {
    const char* d = __DATE__;
    int month = 1;
    for (int i = 0; i < 12; i++) {
        if (strncmp(d, kMonths[i], 3) == 0) month = i + 1;
    }
    int day = atoi(d + 4);
    char buf[16];
    char* p = buf;
    memcpy(p, d + 7, 4);
    p += 4;
    *p++ = '-';
    p = put_digits(p, month, 2);
    *p++ = '-';
    p = put_digits(p, day, 2);
    return std::string(buf, static_cast<size_t>(p - buf));
}

}  // namespace

extern "C" char* version_get(char* buf, const char* release) {
    if (buf == nullptr) return nullptr;
    char id[8];
    if (kBuildIdText) {
        snprintf(id, sizeof id, "%.6s", kBuildIdText);
    } else {
        snprintf(id, sizeof id, "%06x", fnv1a(__DATE__ " " __TIME__) & 0xFFFFFFu);
    }
    std::string date = build_date();
    snprintf(buf, VERSION_BUFSIZE, "%.40s.%s/%s", release ? release : "", id, date.c_str());
    return buf;
}

extern "C" const char* version_getos(void) { return "Linux 64-bit"; }

extern "C" void version_info2(const char* product, const char* release) {
    char v[VERSION_BUFSIZE];
    version_get(v, release);
    std::string middle = std::string(product ? product : "") + " " + v + " (" + version_getos() + ")";
    std::string dashes(middle.size(), '-');
    printf("%s\n%s\n%s\n", dashes.c_str(), middle.c_str(), dashes.c_str());
    fflush(stdout);
}

extern "C" void version_info(void) { version_info2("ZAVOREL", ZAV_RELEASE); }
