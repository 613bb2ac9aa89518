// Message ids: counter, persisted limit, restore at start-up.
#include "store/seqno.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <uuid/uuid.h>

#include "base/log.h"
#include "base/oqathread.h"
#include "base/xtime.h"
#include "store/ldb.h"
#include "store/tcdriver.h"

int64_t seqno_start = -1;

namespace {

const char kStoreName[] = "seqno";
const char kKey[] = "seqno";
const int kKeyLen = 5;

// Module state, all under seqnolock.
std::mutex seqnolock;
int64_t seqno = 0;       // the last id handed out (or restored)
int64_t seqno_last = 0;  // the limit on disk; 0 until the first id of a run
int64_t seqnowindow = 1;

// Whether the next id lies below the limit on disk, for seqno_ready to read
// without the lock (a hint, as its callers take it); set under the lock
// whenever the counter, the limit or the open state changes.
std::atomic<bool> next_below_limit{false};

// Group commit of the limit.  A caller whose ids do not lie below the limit
// on disk queues up and waits.  One writer at a time takes every caller
// queued at that moment as its batch, gives them their ids, writes one
// limit above all of them (outside the lock) and wakes them.  A caller that
// finds nobody writing and nobody queued writes for itself; the callers
// that queue up behind a write are the module's writer thread's, which goes
// on from one write to the next without waiting to be woken while callers
// keep coming.  Each caller waits on a state of its own: waking a batch
// takes no lock, and the next write does not wait for the callers of the
// last one to be scheduled.
enum : int { kWaiting, kGiven, kRefused };
struct Waiter {
    int64_t count = 1;  // ids asked for
    int64_t first = 0;  // the first of them once given
    std::atomic<int> state{kWaiting};
    Waiter *next = nullptr;
};
Waiter *queue_head = nullptr;
Waiter **queue_tail = &queue_head;
bool writing = false;  // a write of the limit is under way
bool writer_stop = false;
std::condition_variable writer_wake;  // callers queued up, a limit wanted ahead, or the stop

// The limit taken ahead.  Once ids are handed out and the ids left below
// the limit on disk are fewer than callers are expected to ask for during
// one write, the writer thread writes the next limit at once, without
// anyone waiting for it: a client that asks for one id after the other
// (the requests of one connection) finds the next already covered and
// waits only for the write of its message, which runs beside the limit's.
// The next limit is what a caller would have written itself (its ids plus
// the window), only earlier; an id still goes out only once a limit above
// it is on disk.  The next limit covers one id more than the callers
// still waiting when the last write ended.  Only for callers without
// company: when SEQNO_AHEAD_MOST or more waited for the last write (its
// batch and those queued behind it), their ids are written together as
// they wait, and limits written ahead for them would only add synced
// writes beside those of their messages.  Callers that take ids below the
// limit do not count: they waited for nothing.
bool ahead_wanted = false;
int64_t ahead_want = 1;  // 0: callers have company, nothing is written ahead
// The writer thread of the open module, and the process that started it (a
// child forked from that process has no such thread).
std::thread *writer = nullptr;
pid_t writer_pid = 0;
// Incremented by every start and shutdown: ids a thread took ahead in an
// earlier run are not handed out in this one.
std::atomic<uint64_t> run{0};
int nodeid = 0;
bool use_uuid = false;
bool opened = false;
leveldb_t *seqno_ldb = nullptr;
TCHDB *seqno_tc = nullptr;
int schema_version = -1;

// A whole decimal number (optional sign) that fits 64 bits.
bool seqno_read_from_buffer(const char *text, size_t len, int64_t *out) {
    std::string s(text, len);
    if (s.empty()) return false;
    const char *p = s.c_str();
    if (*p == '-' || *p == '+') ++p;
    if (*p == '\0') return false;
    for (const char *q = p; *q != '\0'; ++q) {
        if (*q < '0' || *q > '9') return false;
    }
    errno = 0;
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *out = v;
    return true;
}

// Reads the limit from the Tokyo Cabinet file: 8 bytes, or 4 from an older
// file.  False for a value of any other size.
bool seqno_get_from_tokyo(int64_t *out) {
    *out = 0;
    if (seqno_tc == nullptr) return true;
    int size = 0;
    void *v = tchdbget(seqno_tc, kKey, kKeyLen, &size);
    if (v == nullptr) return true;
    bool ok = true;
    if (size == 8) {
        int64_t x = 0;
        memcpy(&x, v, 8);
        *out = x;
    } else if (size == 4) {
        int32_t x = 0;
        memcpy(&x, v, 4);
        *out = x;
    } else {
        xlog(XLOG_ERROR, "%s: stored seqno has %d bytes, expected 8 or 4\n", "seqno_get_from_tokyo",
             size);
        ok = false;
    }
    tcfree(v);
    return ok;
}

// False for a read error or a value that is not a number.
bool seqno_get_from_leveldb(int64_t *out) {
    *out = 0;
    if (seqno_ldb == nullptr) return true;
    vbuf_t v;
    vbuf_init0(&v);
    bool ok = ldb_read_vbuf2(seqno_ldb, kKey, kKeyLen, &v) == 0;
    if (ok && vbuf_length(&v) > 0 &&
        !seqno_read_from_buffer(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)), out)) {
        xlog(XLOG_ERROR, "%s: stored seqno `%.*s' is not a number\n", "seqno_get_from_leveldb",
             vbuf_length(&v) > 64 ? 64 : vbuf_length(&v), vbuf_tostring(&v));
        ok = false;
    }
    vbuf_freeptr(&v);
    return ok;
}

std::string old_file_path(const char *dir) { return std::string(dir) + "/" + kStoreName; }

// The first line of an older "seqno" text file (at most 63 characters).
// False when the file holds something that is not a number.
bool seqno_get_from_file(const char *dir, int64_t *out) {
    *out = 0;
    if (dir == nullptr) return true;
    std::string path = old_file_path(dir);
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return true;
    char line[66];
    bool ok = true;
    if (fgets(line, sizeof line, fp) != nullptr) {
        size_t n = strcspn(line, "\r\n");
        bool whole = line[n] != '\0' || feof(fp);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
        if (!whole || n > 63 || (n > 0 && !seqno_read_from_buffer(line, n, out))) {
            xlog(XLOG_ERROR, "%s: `%s' does not hold a sequence number\n", "seqno_get_from_file",
                 path.c_str());
            ok = false;
        }
    }
    fclose(fp);
    if (ok) xlog(XLOG_DEBUG, "%s: read %lld from `%s'\n", "seqno_get_from_file",
                 static_cast<long long>(*out), path.c_str());
    return ok;
}

// Writes a value to the stores: LevelDB as decimal text, synced; while the
// Tokyo Cabinet file is open, its record is dropped once LevelDB holds the
// value (and the file deleted when empty), or the value is written and
// synced there when LevelDB is not in use or failed.  True when at least
// one store now holds the value.
bool seqno_leveldb_update(int64_t value) {
    bool stored = false;
    if (seqno_ldb != nullptr) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_appendint64(&v, value);
        stored = ldb_update_record3(seqno_ldb, kKey, kKeyLen, &v, 1) == 0;
        vbuf_freeptr(&v);
    }
    if (seqno_tc == nullptr) return stored;
    if (stored) {
        tchdbout(seqno_tc, kKey, kKeyLen);
        tc_close_and_remove_empty(&seqno_tc, nullptr, kStoreName);
        return true;
    }
    int64_t x = value;
    if (tchdbput(seqno_tc, kKey, kKeyLen, &x, sizeof x) && tchdbsync(seqno_tc)) return true;
    xlog(XLOG_ERROR, "%s: could not save seqno: %s\n", "seqno_leveldb_update",
         tchdberrmsg(tchdbecode(seqno_tc)));
    return false;
}

void close_stores() {
    ldb_close(seqno_ldb);
    seqno_ldb = nullptr;
    tc_close(seqno_tc);
    seqno_tc = nullptr;
}

// The first of count ids after last (counter restarting at 1 when they
// would pass the counter's maximum: *restarted).
int64_t range_after(int64_t last, int64_t count, bool *restarted) {
    int64_t counter = (last < 0 ? 0 : last % SEQNO_NODE_FACTOR) + 1;
    *restarted = counter + count - 1 > SEQNO_COUNTER_MAX;
    if (*restarted) counter = 1;
    return seqno_nodemask(nodeid) + counter;
}

// Sets next_below_limit from the state (the lock held).
void publish_ready() {
    bool restarted = false;
    const bool below = opened && range_after(seqno, 1, &restarted) < seqno_last && !restarted;
    next_below_limit.store(below, std::memory_order_relaxed);
}

// The end of a write of the limit (the lock held) for a batch of callers
// (none for a limit written ahead): whether callers have company, and what
// the next limit taken ahead covers.
void end_write(int64_t batch) {
    writing = false;
    int64_t queued = 0;
    for (const Waiter *w = queue_head; w != nullptr && batch + queued < SEQNO_AHEAD_MOST; w = w->next) ++queued;
    ahead_want = batch + queued < SEQNO_AHEAD_MOST ? 1 + queued : 0;
}

// After ids went out (the lock held): true when the writer thread is to
// write the next limit ahead, the ids left below the limit on disk being
// fewer than callers are expected to ask for.  Nothing is due while a
// write runs (whoever ends it looks again), nor while callers have company.
bool ahead_due() {
    if (!opened || writing || ahead_wanted || writer == nullptr || ahead_want == 0) return false;
    if (seqno_last - 1 - seqno >= ahead_want) return false;
    ahead_wanted = true;
    return true;
}

// Hands their ids to the callers at the head of the queue whose ids now lie
// below the limit on disk, in turn, and wakes them (the lock held on entry
// and on return, nobody writing).  Those behind the first that does not fit
// stay queued.
void serve_covered(std::unique_lock<std::mutex> &lock) {
    Waiter *given = nullptr;
    Waiter **given_tail = &given;
    while (queue_head != nullptr) {
        Waiter *w = queue_head;
        bool restarted = false;
        const int64_t first = range_after(seqno, w->count, &restarted);
        if (restarted || first + w->count - 1 >= seqno_last) break;
        w->first = first;
        seqno = first + w->count - 1;
        queue_head = w->next;
        if (queue_head == nullptr) queue_tail = &queue_head;
        w->next = nullptr;
        *given_tail = w;
        given_tail = &w->next;
    }
    if (given == nullptr) return;
    publish_ready();
    lock.unlock();
    for (Waiter *w = given; w != nullptr;) {
        Waiter *next = w->next;
        w->state.store(kGiven, std::memory_order_release);
        w->state.notify_one();
        w = next;
    }
    lock.lock();
}

// Writes the limit for the callers queued now and wakes them (the lock
// held on entry and on return, nobody writing).
//
// An id is handed out only once a limit above it is on disk, so a crash can
// never make the next start hand it out again.  The limit covers the ids of
// every caller in the batch plus the window: a crash skips at most the
// window and the ids of the callers waiting for the write.  A batch ends
// before a caller whose ids restart the counter; that caller starts the
// next one.
void write_limit(std::unique_lock<std::mutex> &lock) {
    Waiter *batch = queue_head;
    Waiter **end = &queue_head;
    const int64_t before = seqno;
    int64_t last = seqno;
    int64_t callers = 0;
    for (Waiter *w = queue_head; w != nullptr; w = w->next) {
        bool restarted = false;
        const int64_t first = range_after(last, w->count, &restarted);
        if (restarted && w != batch) break;
        // The limit on disk is far above the restarted counter, and the
        // one written now below it: no id goes out until it is written.
        if (restarted) seqno_last = 0;
        w->first = first;
        last = first + w->count - 1;
        end = &w->next;
        ++callers;
    }
    // Detach the batch; whoever is behind it stays queued.  A limit wanted
    // ahead is looked at again once this one is written.
    ahead_wanted = false;
    queue_head = *end;
    if (queue_head == nullptr) queue_tail = &queue_head;
    *end = nullptr;
    const int64_t limit = last + seqnowindow;
    // Nobody takes an id while the write runs: the ids of the batch lie at
    // or above the limit on disk until it is done.
    seqno = last;
    writing = true;
    publish_ready();
    lock.unlock();
    const bool stored = seqno_leveldb_update(limit);
    lock.lock();
    end_write(callers);
    if (stored) {
        seqno_last = limit;
    } else {
        // No id of the batch went out: the next write starts where this
        // one did.
        seqno = before;
    }
    publish_ready();
    lock.unlock();
    // A caller's state is the last thing touched of it: once it sees the
    // change it returns.
    for (Waiter *w = batch; w != nullptr;) {
        Waiter *next = w->next;
        w->state.store(stored ? kGiven : kRefused, std::memory_order_release);
        w->state.notify_one();
        w = next;
    }
    lock.lock();
    if (!stored) return;
    // Those who queued up meanwhile may lie below the window just written.
    serve_covered(lock);
    ahead_due();
}

// Writes the next limit ahead of the callers (the lock held on entry and on
// return, nobody writing).  The ids between the last handed out and the
// new limit stay free while it runs: callers take those below the old limit
// as before, and those that queue up for the others are served once it is
// on disk.  A limit that would restart the counter is left to the caller
// that needs it; a failed write hands out nothing and is not tried again
// before more ids go out (the callers queued meanwhile get a write of their
// own).
void write_ahead(std::unique_lock<std::mutex> &lock) {
    ahead_wanted = false;
    bool restarted = false;
    const int64_t first = range_after(seqno, ahead_want, &restarted);
    const int64_t limit = first + ahead_want - 1 + (seqnowindow > 0 ? seqnowindow : 1);
    if (restarted || limit <= seqno_last) return;
    writing = true;
    lock.unlock();
    const bool stored = seqno_leveldb_update(limit);
    lock.lock();
    end_write(0);
    if (!stored) return;
    seqno_last = limit;
    publish_ready();
    serve_covered(lock);
    ahead_due();
}

// The writer thread: writes while callers are queued and nobody else
// writes, until the stop (the callers queued by then are served first).
void write_limits() {
    std::unique_lock<std::mutex> lock(seqnolock);
    for (;;) {
        writer_wake.wait(lock, [] { return !writing && (queue_head != nullptr || writer_stop || ahead_wanted); });
        if (queue_head != nullptr) {
            write_limit(lock);
        } else if (writer_stop) {
            return;
        } else {
            write_ahead(lock);
        }
    }
}

// Stops the writer thread, once it has served every caller queued (the
// lock not held).
void stop_writer() {
    if (writer == nullptr) return;
    // A process forked from the one that started it has no such thread.
    if (writer_pid == getpid()) {
        {
            std::lock_guard<std::mutex> g(seqnolock);
            writer_stop = true;
        }
        writer_wake.notify_one();
        writer->join();
        delete writer;
    }
    writer = nullptr;
    writer_stop = false;
}

// The first of count consecutive ids; 0 when the limit they need could not
// be stored.  Takes the lock held and releases it.
int64_t take_ids(std::unique_lock<std::mutex> &lock, int64_t count) {
    bool restarted = false;
    const int64_t first = range_after(seqno, count, &restarted);
    if (!restarted && first + count - 1 < seqno_last) {
        seqno = first + count - 1;
        publish_ready();
        const bool wake = ahead_due();
        lock.unlock();
        if (wake) writer_wake.notify_one();
        return first;
    }
    Waiter me;
    me.count = count;
    const bool alone = queue_head == nullptr && !writing;
    *queue_tail = &me;
    queue_tail = &me.next;
    if (alone) {
        // Nobody writes and nobody waits: the caller writes the limit
        // itself rather than wake the writer thread for it.  Whoever
        // queued up meanwhile is the writer thread's.
        write_limit(lock);
        const bool wake = queue_head != nullptr || writer_stop || ahead_wanted;
        lock.unlock();
        if (wake) writer_wake.notify_one();
    } else {
        // Whoever writes now looks at the queue when done.
        lock.unlock();
    }
    me.state.wait(kWaiting, std::memory_order_acquire);
    return me.state.load(std::memory_order_acquire) == kGiven ? me.first : 0;
}

// Ids the calling thread took ahead: the next and the last of them, and
// the run they belong to.
thread_local int64_t t_ahead_next = 0;
thread_local int64_t t_ahead_last = -1;
thread_local uint64_t t_ahead_run = 0;
thread_local bool t_ahead_uuid = false;
// How many ids the thread's next wait for the limit takes (seqno_expect).
thread_local int t_expect = 0;

bool have_ahead() {
    return t_ahead_next <= t_ahead_last && t_ahead_run == run.load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

int seqno_nodeno(int64_t id) { return static_cast<int>(id / SEQNO_NODE_FACTOR); }

int64_t seqno_nodemask(int node) { return static_cast<int64_t>(node) * SEQNO_NODE_FACTOR; }

void qe_seqno_set_schema(int version) {
    std::lock_guard<std::mutex> g(seqnolock);
    schema_version = version;
}

int qe_seqno_get_nodeid(const dynconf3_t *conf) {
    long node = dynconf3_get_long_value(conf, CONF_NODEID, 0);
    if (node > SEQNO_NODE_MAX || node < 0) {
        xlog(XLOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n",
             "qe_seqno_get_nodeid", static_cast<int>(node));
        return 0;
    }
    return static_cast<int>(node);
}

int get_nodeid(const dynconf3_t *conf) { return qe_seqno_get_nodeid(conf); }

int qe_seqno_init(const dynconf3_t *conf, backend_t backend) {
    static const char *const kFn = "qe_seqno_init";
    stop_writer();
    std::lock_guard<std::mutex> g(seqnolock);
    if (opened) close_stores();
    opened = false;
    run.fetch_add(1, std::memory_order_acq_rel);
    seqno = 0;
    seqno_last = 0;
    ahead_wanted = false;
    ahead_want = 1;
    publish_ready();
    long window = dynconf3_get_long_value(conf, CONF_IDWINDOW, 1);
    seqnowindow = window < 0 ? 1 : window;

    use_uuid = dynconf3_get_long_value(conf, CONF_UUID, 0) != 0;
    if (use_uuid && schema_version <= 45) {
        xlog(XLOG_WARNING,
             "%s: global option UUID requires database schema 46 or later, but the database has "
             "schema %d. Please upgrade the schema or remove the UUID option. The UUID option is "
             "now ignored.\n",
             kFn, schema_version);
        use_uuid = false;
    }

    if (backend == BACKEND_LEVELDB) seqno_ldb = ldb_open(kStoreName);

    const bool have_start = seqno_start >= 0;
    vbuf_t path;
    vbuf_init0(&path);
    tc_getdbpath(kStoreName, &path);
    if (have_start) oqa_unlink(vbuf_tostring(&path));
    vbuf_freeptr(&path);
    // A file that fails to open stays where it is: moving it aside would
    // lose the limit and let the next start reuse ids.
    int flags = TC_FLAG_KEEP_BROKEN | (seqno_ldb != nullptr ? TC_FLAG_EXISTING : 0);
    if (tc_init2(kStoreName, &seqno_tc, 0, flags) != 0) {
        close_stores();
        return -1;
    }

    bool ok = true;
    if (!have_start) {
        int64_t from_tc = 0;
        int64_t from_ldb = 0;
        ok = seqno_get_from_tokyo(&from_tc) && seqno_get_from_leveldb(&from_ldb);
        if (seqno_tc != nullptr) {
            xlog(XLOG_DEBUG, "%s: restored seqno %lld\n", kFn, static_cast<long long>(from_tc));
        }
        // A value left in the Tokyo Cabinet file means LevelDB did not take
        // the last limit; the larger one is always safe.
        seqno = from_tc > from_ldb ? from_tc : from_ldb;
        bool from_file = false;
        if (ok && seqno <= 0) {
            int64_t v = 0;
            ok = seqno_get_from_file(ldb_get_spooldir(), &v);
            if (ok && v <= 0) ok = seqno_get_from_file(zavdir_get(), &v);
            if (ok && v > 0) {
                seqno = v;
                from_file = true;
            }
        }
        // The older file is deleted below; its value must be in a store first.
        if (ok && from_file && !seqno_leveldb_update(seqno)) ok = false;
    } else {
        seqno = seqno_start - 1;
    }
    if (!ok) {
        xlog(XLOG_ERROR, "%s: no usable sequence number store, refusing to start\n", kFn);
        close_stores();
        seqno = 0;
        return -1;
    }
    if (seqno < 0) seqno = 0;

    const char *spool = ldb_get_spooldir();
    if (spool != nullptr) oqa_unlink(old_file_path(spool).c_str());
    oqa_unlink(old_file_path(zavdir_get()).c_str());

    nodeid = qe_seqno_get_nodeid(conf);
    int oldnode = seqno_nodeno(seqno);
    if (oldnode != nodeid) {
        xlog(XLOG_INFO, "%s: NODEID changed from %d to %d\n", kFn, oldnode, nodeid);
        seqno = seqno % SEQNO_NODE_FACTOR + seqno_nodemask(nodeid);
    }
    writer = new std::thread([] {
        oqathread_setname("seqno");
        write_limits();
    });
    writer_pid = getpid();
    opened = true;
    publish_ready();
    long long next = static_cast<long long>(seqno + 1);
    xlog(XLOG_DEBUG, "%s: next sequence no is %lld / 0x%04llx for node %d\n", kFn, next,
         static_cast<unsigned long long>(next), nodeid);
    return 0;
}

int xgetseqno(int64_t *id, char *text) {
    int64_t got = 0;
    bool uuid_text = false;
    if (have_ahead()) {
        got = t_ahead_next++;
        uuid_text = t_ahead_uuid;
    } else {
        // The ids the thread expects to need come with this one.
        const int64_t count = t_expect > 1 ? t_expect : 1;
        t_expect = 0;
        std::unique_lock<std::mutex> lock(seqnolock);
        uuid_text = use_uuid;
        const uint64_t this_run = run.load(std::memory_order_relaxed);
        if (opened) got = take_ids(lock, count);
        if (got != 0 && count > 1) {
            t_ahead_next = got + 1;
            t_ahead_last = got + count - 1;
            t_ahead_run = this_run;
            t_ahead_uuid = uuid_text;
        }
    }
    if (id != nullptr) *id = got;
    if (got == 0) {
        if (text != nullptr) text[0] = '\0';
        xlog(XLOG_ERROR, "%s: could not store the id limit, no id handed out\n", "xgetseqno");
        return -1;
    }
    if (text != nullptr) {
        if (uuid_text) {
            uuid_t u;
            uuid_generate_random(u);
            uuid_unparse_lower(u, text);
        } else {
            snprintf(text, SEQNO_TEXT_SIZE, "%lld", static_cast<long long>(got));
        }
    }
    xlog(XLOG_DEBUG2, "%s: return id %lld / `%s'\n", "xgetseqno", static_cast<long long>(got),
         text != nullptr ? text : "");
    return 0;
}

int seqno_ahead(void) { return have_ahead() ? static_cast<int>(t_ahead_last - t_ahead_next + 1) : 0; }

int seqno_ready(void) {
    return have_ahead() || next_below_limit.load(std::memory_order_relaxed) ? 1 : 0;
}

void seqno_expect(int count) { t_expect = count; }

void seqno_drop_ahead(void) {
    t_ahead_next = 0;
    t_ahead_last = -1;
    t_expect = 0;
}

void qe_seqno_shutdown(void) {
    bool was_open = false;
    {
        // No caller queues up from here; those queued are served first.
        std::lock_guard<std::mutex> g(seqnolock);
        was_open = opened;
        opened = false;
        publish_ready();
        run.fetch_add(1, std::memory_order_acq_rel);
    }
    stop_writer();
    std::lock_guard<std::mutex> g(seqnolock);
    if (was_open) {
        // The current id, not the limit: after a clean stop the next start
        // continues right after the last id handed out.
        if (seqno_ldb != nullptr) {
            vbuf_t v;
            vbuf_init0(&v);
            vbuf_appendint64(&v, seqno);
            ldb_update_record3(seqno_ldb, kKey, kKeyLen, &v, 1);
            vbuf_freeptr(&v);
        }
        if (seqno_tc != nullptr) {
            int64_t x = seqno;
            tchdbput(seqno_tc, kKey, kKeyLen, &x, sizeof x);
            tchdbsync(seqno_tc);
        }
    }
    close_stores();
    seqno = 0;
    seqno_last = 0;
}

}  // extern "C"
