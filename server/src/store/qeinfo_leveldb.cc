// Queue-info store, LevelDB variant with its insertion chain.
#include "store/qeinfo_leveldb.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/lock.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/profiling.h"
#include "store/ldbstore.h"
#include "store/qeinfo_tc.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

constexpr const char *kName = "qeinfo";
constexpr const char *kFirstKey = "first";
constexpr const char *kNextPrefix = "next-";
constexpr int kMaxMissing = 100;

ldbstore_t *db = nullptr;
// Every message's record is written three or four times on its way, by
// whichever thread moves it on: the locks are split so that only what must
// be serialised is.  A status update reads and writes its record under the
// record's stripe of id_locks; a record that joins the chain writes its
// chain keys under chain_lock; a trim excludes them all (trim_lock, shared
// by the others) only while it cuts a walked stretch off the chain's head.
// Order: trimmer_lock, trim_lock, an id lock, chain_lock.
std::mutex trimmer_lock;  // one trim at a time
std::shared_mutex trim_lock;
std::array<adaptive_mutex, 64> id_locks;
adaptive_mutex qeinfo_leveldb_count_lock;  // chain_lock: guards the three below and every chain change
int qeinfo_leveldb_count_value = 0;
std::string last_id;
const std::string last_id_key = "last";
// The ids this process chained, oldest first, up to last_id: the chain's
// tail as it was written, so that a trim that reaches them cuts them off
// without reading the database.  chain_whole: they are the whole chain
// (its head is their first).  At most kChainedMax are kept; beyond, the
// trim walks the database as it does for a chain written before the open.
std::deque<std::string> chained;
bool chain_whole = false;
constexpr size_t kChainedMax = 1 << 18;
std::atomic<time_t> queueinfo_last_trim{0};

// Message ids are decimal numbers handed out in increasing order, so most
// records the route log is asked to change are newer than every record it
// holds.  highest_id is at least the largest decimal id with a record,
// counted at the open and raised with every write; an id above it has no
// record, and its change reads nothing: a get that misses still searches
// the memtables and asks the filters of the newest files.
// kUnknownHighest (while the store is closed, or while records may come
// from the legacy file) has every id looked up.
constexpr int64_t kUnknownHighest = INT64_MAX;
std::atomic<int64_t> highest_id{kUnknownHighest};

// The number a key is the decimal text of, written as ids are (no sign,
// no leading zero); false for any other key.
bool decimal_id(std::string_view key, int64_t *n) {
    if (key.empty() || key.size() > 19 || key[0] < '0' || key[0] > '9' || (key[0] == '0' && key.size() > 1))
        return false;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), *n);
    return ec == std::errc() && end == key.data() + key.size();
}

// Whether id is known to have no record.  Asked and answered under the
// id's lock, the only one a record is written under.
bool known_absent(const char *id) {
    int64_t n = 0;
    return decimal_id(id, &n) && n > highest_id.load(std::memory_order_relaxed);
}

// Raises highest_id to a record's id as it is written (under its lock).
void note_written(const char *id) {
    int64_t n = 0;
    if (!decimal_id(id, &n)) return;
    int64_t h = highest_id.load(std::memory_order_relaxed);
    while (n > h && !highest_id.compare_exchange_weak(h, n, std::memory_order_relaxed)) {
    }
}

adaptive_mutex &id_lock(const char *id) { return id_locks[std::hash<std::string_view>()(id) % id_locks.size()]; }

// The value stored under key; empty when missing.  0 or -1.
int read_text(std::string_view key, std::string *out) {
    vbuf_owner v;
    int rc = ldbstore_read(db, key.data(), static_cast<int>(key.size()), &v);
    out->assign(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
    return rc;
}

// Room for a packed record on the stack: a record holds a status, a time
// and a user name, and every message's record is read and written a few
// times on its way.
constexpr int kRecordRoom = 256;

// The LevelDB record of id decoded into record; false when none.
bool find_ldb(const char *id, qeinfo_t *record) {
    char room[kRecordRoom];
    vbuf_t value;
    vbuf_initbuf(&value, room, sizeof room);
    bool found = ldbstore_read(db, id, -1, &value) == 0 && vbuf_length(&value) > 0 &&
                 storage_unpack_qeinfo(record, vbuf_tostring(&value), vbuf_length(&value)) == 0;
    vbuf_freeptr(&value);
    return found;
}

// Whether LevelDB holds a record under id.
bool in_ldb(const char *id) {
    char room[kRecordRoom];
    vbuf_t value;
    vbuf_initbuf(&value, room, sizeof room);
    bool found = ldbstore_read(db, id, -1, &value) == 0 && vbuf_length(&value) > 0;
    vbuf_freeptr(&value);
    return found;
}

void batch_put(leveldb_writebatch_t *b, const std::string &key, const std::string &value) {
    leveldb_writebatch_put(b, key.data(), key.size(), value.data(), value.size());
}

void batch_delete(leveldb_writebatch_t *b, const std::string &key) {
    leveldb_writebatch_delete(b, key.data(), key.size());
}

bool is_chain_key(const char *key, int keylen) {
    std::string_view k(key, static_cast<size_t>(keylen));
    return k == kFirstKey || k == last_id_key || k.starts_with(kNextPrefix);
}

struct CountWalk {
    int count = 0;
    bool has_first = false;
    std::string last;
    int64_t highest = 0;  // of the decimal ids with a record
};

int count_one(const char *key, int keylen, const char *value, int valuelen, time_t, void *arg) {
    auto *walk = static_cast<CountWalk *>(arg);
    std::string_view k(key, static_cast<size_t>(keylen));
    if (k == kFirstKey) walk->has_first = valuelen > 0;
    if (k == last_id_key) walk->last.assign(value, static_cast<size_t>(valuelen));
    if (is_chain_key(key, keylen)) return 0;
    ++walk->count;
    int64_t n = 0;
    if (decimal_id(k, &n)) walk->highest = std::max(walk->highest, n);
    return 0;
}

// Reads the record of id from LevelDB, else from the legacy file.  found_ldb
// tells where it came from.  False when neither holds one.
bool find_anywhere(const char *id, qeinfo_t *record, bool *found_ldb) {
    *found_ldb = find_ldb(id, record);
    if (*found_ldb) return true;
    return qeinfo_tc_find(id, record) == 1;
}

// Records a trim cuts off the chain's head under one hold of the locks.
constexpr int kTrimStretch = 1024;

// A stretch of the chain's head, walked from its first id: the deletions of
// its records and links, and what the cut relies on.
struct Stretch {
    std::unique_ptr<leveldb_writebatch_t, void (*)(leveldb_writebatch_t *)> batch{leveldb_writebatch_create(),
                                                                                 leveldb_writebatch_destroy};
    int removed = 0;
    int rc = 0;                        // of the last read; not 0: nothing may be cut
    bool stopped = false;              // too many records missing: the trim ends with this stretch
    std::string next;                  // the id the chain starts with after the stretch
    std::vector<std::string> missing;  // ids of the stretch without a record
    std::string end_link;              // the empty link the walk ended at, if it reached the end
};

// Walks up to limit records from first.  Without trim_lock held only the
// trimmer changes the head, and an update never removes a record, so what
// is read stays true, except that a missing record or the chain's end may
// be written meanwhile (stretch_holds).
Stretch walk_stretch(const std::string &first, int limit, int *missing) {
    Stretch s;
    std::string current = first;
    while (s.removed < limit && s.rc == 0 && !current.empty()) {
        std::string record;
        s.rc = read_text(current, &record);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", "qeinfo_leveldb_trim",
             current.c_str(), s.rc, static_cast<int>(record.size()));
        if (s.rc != 0) break;
        if (!record.empty()) {
            batch_delete(s.batch.get(), current);
            ++s.removed;
        } else {
            s.missing.push_back(current);
            if (++*missing > kMaxMissing) {
                xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", "qeinfo_leveldb_trim",
                     kMaxMissing, current.c_str());
                s.stopped = true;
                break;
            }
        }
        std::string next_key = kNextPrefix + current;
        s.rc = read_text(next_key, &current);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d\n", "qeinfo_leveldb_trim", next_key.c_str(), s.rc);
        if (s.rc != 0) break;
        batch_delete(s.batch.get(), next_key);
        xlog(XLOG_DEBUG2, "%s: removing '%s' returned %d\n", "qeinfo_leveldb_trim", next_key.c_str(), 0);
        if (current.empty()) s.end_link = std::move(next_key);
    }
    s.next = std::move(current);
    return s;
}

// Whether a stretch walked without the locks still holds (trim_lock held
// exclusively): its missing records are still missing and the link it
// ended at is still empty.  A record written meanwhile joined the chain at
// its end, whose links the cut must not delete.
bool stretch_holds(const Stretch &s) {
    std::string value;
    for (const std::string &id : s.missing)
        if (read_text(id, &value) != 0 || !value.empty()) return false;
    if (!s.end_link.empty() && (read_text(s.end_link, &value) != 0 || !value.empty())) return false;
    return true;
}

// The trimmer's thread finishes the trims that leave more than a stretch
// (a busy second's worth of records), off the threads that move messages.
struct Trimmer {
    std::mutex m;  // the four below (stop set under it, read by a trim without it)
    std::condition_variable wake;
    bool asked = false;
    std::atomic<bool> stop{false};
    unsigned int maximum = 0;
    time_t now = 0;
    std::thread thread;
};
Trimmer *trimmer = nullptr;  // while the store is open

bool trimmer_stopping() { return trimmer != nullptr && trimmer->stop.load(); }

// Cuts up to want of the ids chained by this process off the chain's head,
// which they are (trim_lock held exclusively, chain_lock held): their
// records and links are deleted and "first" moves on in one batch, with
// nothing read.  The number cut, or -1 when the write failed.
int cut_chained(int want) {
    const size_t n = std::min(static_cast<size_t>(want), chained.size());
    if (n == 0) return 0;
    Stretch s;
    std::string link;
    for (size_t i = 0; i < n; ++i) {
        batch_delete(s.batch.get(), chained[i]);
        // The newest record has no link yet.
        if (i + 1 < chained.size()) batch_delete(s.batch.get(), link.assign(kNextPrefix).append(chained[i]));
    }
    if (n == chained.size()) {
        batch_delete(s.batch.get(), kFirstKey);
        batch_delete(s.batch.get(), last_id_key);
    } else {
        batch_put(s.batch.get(), kFirstKey, chained[n]);
    }
    if (ldbstore_write_later(db, s.batch.get()) != 0) return -1;
    chained.erase(chained.begin(), chained.begin() + static_cast<std::ptrdiff_t>(n));
    if (chained.empty()) last_id.clear();
    qeinfo_leveldb_count_value -= static_cast<int>(n);
    xlog(XLOG_DEBUG2, "%s: cut %d records chained by this process\n", "qeinfo_leveldb_trim", static_cast<int>(n));
    return static_cast<int>(n);
}

// After a walked cut that left the chain starting at next (trim_lock held
// exclusively, chain_lock held): when the walk went up to or into the ids
// this process chained (at most walked of them), those it passed are
// dropped and the rest are the whole chain.
void reach_chained(const std::string &next, int walked) {
    if (chain_whole) return;
    if (next.empty()) {
        chained.clear();
        chain_whole = true;
        return;
    }
    const size_t limit = std::min(chained.size(), static_cast<size_t>(walked) + 1);
    for (size_t k = 0; k < limit; ++k) {
        if (chained[k] == next) {
            chained.erase(chained.begin(), chained.begin() + static_cast<std::ptrdiff_t>(k));
            chain_whole = true;
            return;
        }
    }
}

// Removes the chain's oldest records beyond maximum, stretch by stretch,
// at most budget of them (trimmer_lock held).  more tells whether an
// excess is left.  The number removed.
int cut_excess(unsigned int maximum, int budget, bool *more) {
    *more = false;
    int count;
    {
        std::lock_guard<adaptive_mutex> g(qeinfo_leveldb_count_lock);
        count = qeinfo_leveldb_count_value;
    }
    if (count <= 0 || static_cast<unsigned int>(count) <= maximum) return 0;
    const int excess = count - static_cast<int>(maximum);
    std::string current;
    int rc = read_text(kFirstKey, &current);
    xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", "qeinfo_leveldb_trim", kFirstKey, rc,
         current.c_str());
    int removed = 0, missing = 0;
    bool stopped = false;
    while (!stopped && removed < excess && removed < budget && rc == 0 && !current.empty() && !trimmer_stopping()) {
        const int want = std::min({kTrimStretch, excess - removed, budget - removed});
        {
            std::unique_lock<std::shared_mutex> t(trim_lock);
            std::lock_guard<adaptive_mutex> g(qeinfo_leveldb_count_lock);
            if (chain_whole) {
                const int cut = cut_chained(want);
                if (cut < 0) break;
                removed += cut;
                current = chained.empty() ? std::string() : chained.front();
                continue;
            }
        }
        const int before = missing;
        Stretch stretch = walk_stretch(current, want, &missing);
        std::unique_lock<std::shared_mutex> t(trim_lock);
        std::lock_guard<adaptive_mutex> g(qeinfo_leveldb_count_lock);
        if (!stretch_holds(stretch)) {
            // A record missing from it, or the chain's end, has since been
            // written: walked again with every update held off.
            missing = before;
            stretch = walk_stretch(current, want, &missing);
        }
        rc = stretch.rc;
        // A failed read leaves the chain as it is: cutting it there would
        // leave the rest outside it for good.
        if (rc != 0) break;
        if (stretch.next.empty()) {
            // The walk went past the newest chained record: the chain is
            // empty and the next record must start it at "first" again.
            batch_delete(stretch.batch.get(), kFirstKey);
            batch_delete(stretch.batch.get(), last_id_key);
        } else {
            batch_put(stretch.batch.get(), kFirstKey, stretch.next);
        }
        // Every deletion of the stretch and the new head go in one batch:
        // a crash leaves the chain either as it was or cut there.  Reads see
        // the batch at once; a crash that loses it only leaves old records
        // for the next trim.
        const int wrc = ldbstore_write_later(db, stretch.batch.get());
        xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", "qeinfo_leveldb_trim", kFirstKey,
             stretch.next.c_str(), wrc);
        if (wrc != 0) break;
        qeinfo_leveldb_count_value -= stretch.removed;
        removed += stretch.removed;
        if (stretch.next.empty()) last_id.clear();
        reach_chained(stretch.next, stretch.removed + static_cast<int>(stretch.missing.size()));
        current = stretch.next;
        stopped = stretch.stopped;
    }
    *more = !stopped && rc == 0 && !current.empty() && removed < excess && removed >= budget;
    return removed;
}

// What is left of the maximum goes to the legacy file; while LevelDB alone
// exceeds it the difference wraps to a huge maximum and nothing is removed
// there.
void trim_legacy(unsigned int maximum, time_t now) {
    std::unique_lock<std::shared_mutex> t(trim_lock);
    std::lock_guard<adaptive_mutex> g(qeinfo_leveldb_count_lock);
    qeinfo_tc_trim(maximum - static_cast<unsigned int>(qeinfo_leveldb_count_value), now);
    qeinfo_tc_remove_if_empty();
}

void trimmer_run(Trimmer *tr) {
    oqathread_setname("qeinfo-trim");
    std::unique_lock<std::mutex> g(tr->m);
    for (;;) {
        tr->wake.wait(g, [tr] { return tr->asked || tr->stop; });
        if (tr->stop) return;
        tr->asked = false;
        const unsigned int maximum = tr->maximum;
        const time_t now = tr->now;
        g.unlock();
        {
            std::lock_guard<std::mutex> one(trimmer_lock);
            bool more = false;
            const int removed = cut_excess(maximum, INT_MAX, &more);
            trim_legacy(maximum, now);
            xlog(XLOG_DEBUG2, "%s: removed %d more records\n", "qeinfo_leveldb_trim", removed);
        }
        g.lock();
    }
}

void hand_to_trimmer(unsigned int maximum, time_t now) {
    if (trimmer == nullptr) return;
    {
        std::lock_guard<std::mutex> g(trimmer->m);
        trimmer->asked = true;
        trimmer->maximum = maximum;
        trimmer->now = now;
    }
    trimmer->wake.notify_one();
}

// qeinfo_leveldb_save with trim_lock (shared) and the id's lock held.
int save_locked(const char *id, const qeinfo_t *record, int increase);
// save_locked once it is known whether LevelDB holds the record (increase
// only when it does not).
int write_locked(const char *id, const qeinfo_t *record, int increase);

// A status change of a record as asked for: with an entry's start and user
// (update), or the status alone of a record that exists (set_status); or a
// trim down to maximum records (startsecs: the trim's time).
struct Change {
    enum Kind { kUpdate, kSetStatus, kTrim } kind;
    std::string id;
    zrp_status_t status;
    time_t startsecs;
    std::string user;
    unsigned int maximum = 0;
};

// Applies a change: the record is read and written under its lock, with no
// trim in between, whose deletion would be undone by a record outside the
// chain.
void apply(const Change &c) {
    const char *id = c.id.c_str();
    qeinfo_t record;
    qeinfo_init(&record);
    {
        std::shared_lock<std::shared_mutex> t(trim_lock);
        std::lock_guard<adaptive_mutex> g(id_lock(id));
        bool in_ldb = false;
        const bool found = !known_absent(id) && find_anywhere(id, &record, &in_ldb);
        // Under the record's lock, what was just read still holds.
        if (c.kind == Change::kUpdate) {
            qeinfo_update_from(&record, c.status, c.startsecs, c.user.c_str());
            write_locked(id, &record, in_ldb ? 0 : 1);
        } else if (found) {
            qeinfo_update(&record, c.status, nullptr);
            write_locked(id, &record, 0);
        }
    }
    qeinfo_destroy(&record);
}

// The route log's changes are applied by one thread of the store, in the
// order they were asked for: the threads that move messages only note
// them (every message's record is read and written a few times on its
// way, work they need not wait for).  Reads of the store wait until what
// was asked for before them is applied.
struct Applier {
    std::mutex m;  // the members below
    std::condition_variable work;  // changes to apply, or stop
    std::condition_variable moved;  // applied went up
    std::vector<Change> queue;
    uint64_t asked = 0, applied = 0;
    bool stop = false;
    bool hurry = false;  // a thread waits for the changes: no gathering
    std::thread thread;
};
Applier *applier = nullptr;  // while the store is open
thread_local bool t_applying = false;

// Whether the store closes (on the applier, which alone reads it unlocked
// otherwise).
bool applier_stopping() {
    std::lock_guard<std::mutex> g(applier->m);
    return applier->stop;
}

// Changes noted and not yet applied at most: a thread asking for more
// waits for room.
constexpr size_t kApplyBacklog = 8192;

// Woken by the first change of an empty queue, the applier gathers for a
// few milliseconds before it applies, so that a steady trickle of changes
// costs one wake-up per round, not one per change.
constexpr auto kApplyGather = std::chrono::milliseconds(20);

// Records a trim cuts between two rounds of the applier.
constexpr int kApplierTrimSlice = 4 * kTrimStretch;

// A trim the applier is at: cut slice by slice between its rounds.
struct PendingTrim {
    bool on = false;
    unsigned int maximum = 0;
    time_t now = 0;
};

// Cuts a slice of a trim's excess (on the applier, which applies no change
// meanwhile: its exclusive hold of trim_lock waits for no change).  Ends
// the trim, with the legacy file's, once no excess is left; a trim the
// trimmer's thread is at is left to it.
void trim_slice(PendingTrim &t) {
    std::unique_lock<std::mutex> one(trimmer_lock, std::try_to_lock);
    if (!one.owns_lock()) {
        t.on = false;
        return;
    }
    bool more = false;
    const int removed = cut_excess(t.maximum, kApplierTrimSlice, &more);
    xlog(XLOG_DEBUG2, "%s: removed %d records\n", "qeinfo_leveldb_trim", removed);
    t.on = more && !applier_stopping();
    if (!more) trim_legacy(t.maximum, t.now);
}

void applier_run(Applier *a) {
    oqathread_setname("qeinfo-apply");
    t_applying = true;
    std::vector<Change> round;
    PendingTrim trim;
    std::unique_lock<std::mutex> g(a->m);
    for (;;) {
        // A trim still at work goes on with whatever is asked meanwhile.
        if (!trim.on) {
            a->work.wait(g, [a] { return a->stop || !a->queue.empty(); });
            if (a->queue.empty()) return;  // stopping, everything applied
            a->work.wait_for(g, kApplyGather,
                             [a] { return a->stop || a->hurry || a->queue.size() >= kApplyBacklog / 2; });
        }
        a->hurry = false;
        round.swap(a->queue);
        g.unlock();
        bool sliced = false;
        for (const Change &c : round) {
            if (c.kind != Change::kTrim) {
                apply(c);
            } else if (!trim.on) {
                // Its first slice in its place among the changes; most
                // trims end with it.
                trim = PendingTrim{true, c.maximum, c.startsecs};
                trim_slice(trim);
                sliced = true;
            }
        }
        const uint64_t n = round.size();
        round.clear();
        if (trim.on && !sliced) trim_slice(trim);
        g.lock();
        a->applied += n;
        a->moved.notify_all();
    }
}

// Hands a change to the applier (taking it); false, nothing done, when
// none runs (the caller applies it itself).
bool ask(Change &c) {
    if (applier == nullptr || t_applying) return false;
    std::unique_lock<std::mutex> g(applier->m);
    if (applier->queue.size() >= kApplyBacklog) {
        applier->hurry = true;
        applier->work.notify_one();
        applier->moved.wait(g, [] { return applier->queue.size() < kApplyBacklog || applier->stop; });
    }
    if (applier->stop) {
        // Applied here once the changes asked for before it are, so that a
        // record's changes keep their order while the store closes.
        applier->moved.wait(g, [] { return applier->applied >= applier->asked; });
        return false;
    }
    const bool was_empty = applier->queue.empty();
    applier->queue.push_back(std::move(c));
    ++applier->asked;
    g.unlock();
    if (was_empty) applier->work.notify_one();
    return true;
}

// Waits until every change asked for so far is applied.
void settle() {
    if (applier == nullptr || t_applying) return;
    std::unique_lock<std::mutex> g(applier->m);
    const uint64_t target = applier->asked;
    if (applier->applied >= target) return;
    applier->hurry = true;
    applier->work.notify_one();
    applier->moved.wait(g, [target] { return applier->applied >= target; });
}

}  // namespace

extern "C" {

void qeinfo_leveldb_build_next_key(vbuf_t *key, const char *id) {
    if (key == nullptr) return;
    vbuf_init(key);
    vbuf_append(key, kNextPrefix);
    if (id != nullptr) vbuf_append(key, id);
}

int qeinfo_leveldb_count_records(void) {
    profiling_t prof{};
    profiling_start(&prof);
    CountWalk walk;
    ldbstore_foreach(db, count_one, &walk);
    qeinfo_leveldb_count_value = walk.count;
    // Without "first" the chain is empty: the next record starts it again,
    // whatever "last" still names.
    last_id = walk.has_first ? walk.last : std::string();
    chained.clear();
    chain_whole = !walk.has_first;
    // A legacy file still open may hold any id.
    highest_id = qeinfo_tc_isopen() ? kUnknownHighest : walk.highest;
    if (!last_id.empty()) xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", __func__, last_id.c_str());
    xlog(XLOG_DEBUG, "%s: found %d records\n", __func__, walk.count);
    if (profiling_enabled) {
        vbuf_owner text;
        vbuf_append(&text, "counting ");
        vbuf_appendint(&text, walk.count);
        vbuf_append(&text, " qeinfo/leveldb records");
        profiling_complete(&prof, &text);
    }
    return walk.count;
}

int qeinfo_leveldb_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    int rc = qeinfo_tc_init2(TC_FLAG_EXISTING);
    if (rc != 0) return rc;
    db = ldbstore_open(kName);
    if (db == nullptr) return -1;
    qeinfo_tc_remove_if_empty();
    std::unique_lock<std::shared_mutex> t(trim_lock);
    std::lock_guard<adaptive_mutex> g(qeinfo_leveldb_count_lock);
    last_id.clear();
    queueinfo_last_trim = 0;
    qeinfo_leveldb_count_records();
    if (trimmer == nullptr) {
        trimmer = new Trimmer;
        trimmer->thread = std::thread(trimmer_run, trimmer);
    }
    if (applier == nullptr) {
        applier = new Applier;
        applier->thread = std::thread(applier_run, applier);
    }
    return 0;
}

void qeinfo_leveldb_shutdown(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    if (applier != nullptr) {
        // What was asked for is applied before the store closes.
        {
            std::lock_guard<std::mutex> g(applier->m);
            applier->stop = true;
        }
        applier->work.notify_one();
        applier->moved.notify_all();
        applier->thread.join();
        delete applier;
        applier = nullptr;
    }
    if (trimmer != nullptr) {
        // A trim at work stops after its stretch; the rest waits for the
        // next open.
        {
            std::lock_guard<std::mutex> g(trimmer->m);
            trimmer->stop = true;
        }
        trimmer->wake.notify_one();
        trimmer->thread.join();
        delete trimmer;
        trimmer = nullptr;
    }
    qeinfo_tc_shutdown();
    ldbstore_close(db);
    db = nullptr;
    std::unique_lock<std::shared_mutex> t(trim_lock);
    std::lock_guard<adaptive_mutex> g(qeinfo_leveldb_count_lock);
    last_id.clear();
    chained.clear();
    chain_whole = false;
    qeinfo_leveldb_count_value = 0;
    highest_id = kUnknownHighest;
}

int qeinfo_leveldb_count(void) {
    settle();
    std::lock_guard<adaptive_mutex> g(qeinfo_leveldb_count_lock);
    return qeinfo_leveldb_count_value;
}

int qeinfo_leveldb_save(const char *id, const qeinfo_t *record, int increase) {
    if (id == nullptr) return -1;
    settle();
    std::shared_lock<std::shared_mutex> t(trim_lock);
    std::lock_guard<adaptive_mutex> g(id_lock(id));
    return save_locked(id, record, increase);
}

}  // extern "C"

namespace {

int save_locked(const char *id, const qeinfo_t *record, int increase) {
    if (db == nullptr || id == nullptr || *id == '\0') return -1;
    if (increase && !known_absent(id) && in_ldb(id)) {
        xlog(XLOG_DEBUG2, "%s: record `%s' already exists, clearing the increase flag\n", __func__, id);
        increase = 0;
    }
    return write_locked(id, record, increase);
}

// The batch a new record and its chain keys are written with, one per
// thread and kept: a batch grows its buffer for its first records.
struct ChainBatch {
    leveldb_writebatch_t *batch = leveldb_writebatch_create();
    std::string link;
    ~ChainBatch() { leveldb_writebatch_destroy(batch); }
};

int write_locked(const char *id, const qeinfo_t *record, int increase) {
    if (db == nullptr || id == nullptr || *id == '\0') return -1;
    char room[kRecordRoom];
    vbuf_t value;
    vbuf_initbuf(&value, room, sizeof room);
    storage_pack_qeinfo(&value, record);
    note_written(id);
    // A record of the route log: lost with a crash it only misses the
    // last moments' statuses, and no message waits for it.
    int rc;
    if (!increase) {
        rc = ldbstore_put_later(db, id, -1, &value);
    } else {
        // The record and its place in the chain in one write: a crash in
        // between would leave a record no trim ever reaches.
        std::lock_guard<adaptive_mutex> g(qeinfo_leveldb_count_lock);
        thread_local ChainBatch chain;
        if (chain.batch == nullptr) {
            vbuf_freeptr(&value);
            return -1;
        }
        leveldb_writebatch_t *batch = chain.batch;
        std::string &link = chain.link;
        if (last_id.empty())
            link.assign(kFirstKey);
        else
            link.assign(kNextPrefix).append(last_id);
        const size_t idlen = strlen(id);
        leveldb_writebatch_clear(batch);
        leveldb_writebatch_put(batch, id, idlen, vbuf_tostring(&value), static_cast<size_t>(vbuf_length(&value)));
        leveldb_writebatch_put(batch, link.data(), link.size(), id, idlen);
        leveldb_writebatch_put(batch, last_id_key.data(), last_id_key.size(), id, idlen);
        rc = ldbstore_write_later(db, batch);
        leveldb_writebatch_clear(batch);
        if (rc == 0) {
            ++qeinfo_leveldb_count_value;
            xlog(XLOG_DEBUG2, "%s: now there are %d records\n", __func__, qeinfo_leveldb_count_value);
            last_id = id;
            if (chained.size() >= kChainedMax) {
                // Too many to keep: the trim walks the database up to
                // those chained from here on.
                chained.clear();
                chain_whole = false;
            }
            chained.emplace_back(id, idlen);
        }
        xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", __func__, link.c_str(), id, rc);
        xlog(XLOG_DEBUG2, "%s: updating 'last' to `%s' returned %d\n", __func__, id, rc);
    }
    vbuf_freeptr(&value);
    return rc;
}

}  // namespace

extern "C" {

int qeinfo_leveldb_find(const char *id, qeinfo_t *record) {
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, id != nullptr ? id : "");
    if (id == nullptr || record == nullptr) return 0;
    settle();
    std::string value;
    if (read_text(id, &value) != 0) return 0;
    // A message accepted before the move to LevelDB is still answered from
    // the legacy file.
    if (value.empty()) return qeinfo_tc_find(id, record);
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, id,
         static_cast<int>(value.size()));
    return storage_unpack_qeinfo(record, value.data(), static_cast<int>(value.size())) == 0 ? 1 : 0;
}

void qeinfo_leveldb_update(QE *qe, zrp_status_t status) {
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id, static_cast<int>(status));
    if (*id == '\0') return;
    const char *user = qeinfo_user_of(qe);
    Change c{Change::kUpdate, id, status, qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0), user != nullptr ? user : ""};
    if (!ask(c)) apply(c);
}

void qeinfo_leveldb_set_status(const char *id, zrp_status_t status) {
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id != nullptr ? id : "",
         static_cast<int>(status));
    if (id == nullptr || *id == '\0') return;
    Change c{Change::kSetStatus, id, status, 0, std::string()};
    if (!ask(c)) apply(c);
}

void qeinfo_leveldb_trim(unsigned int maximum, time_t now) {
    // Asked for with every message: once a second it has something to do.
    // A trim at work already makes the count right, so a second caller
    // does not wait for it.
    time_t last = queueinfo_last_trim.load();
    if (last >= now) return;
    // The applier trims in its place among the changes asked for: the
    // caller waits for nothing, and the cut holds off no change.  While a
    // legacy file is drained, the caller trims as the file's did.
    if (db != nullptr && !qeinfo_tc_isopen() && queueinfo_last_trim.compare_exchange_strong(last, now)) {
        Change c{Change::kTrim, std::string(), ZRP_STATUS_NOT_SET, now, std::string(), maximum};
        if (ask(c)) return;
        queueinfo_last_trim = last;  // none runs: trimmed here
    }
    std::unique_lock<std::mutex> one(trimmer_lock, std::try_to_lock);
    if (!one.owns_lock() || db == nullptr || queueinfo_last_trim.load() >= now) return;
    // The records asked for so far are counted in.
    settle();
    xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", "qeinfo_leveldb_trim",
         static_cast<int>(maximum), qeinfo_leveldb_count());
    profiling_t prof{};
    profiling_start(&prof);
    // The caller (a connector thread with a message on its way) cuts one
    // stretch at most; a larger excess goes to the trimmer's thread.
    bool more = false;
    const int removed = cut_excess(maximum, kTrimStretch, &more);
    if (more)
        hand_to_trimmer(maximum, now);
    else
        trim_legacy(maximum, now);
    queueinfo_last_trim = now;
    if (profiling_enabled) {
        vbuf_owner text;
        vbuf_append(&text, "removing the ");
        vbuf_appendint(&text, removed);
        vbuf_append(&text, " oldest qeinfo records");
        profiling_complete(&prof, &text);
    }
}

}  // extern "C"
