// A store's LevelDB handle that reopens the database after a failed write.
#include "store/ldbstore.h"

#include <string.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/lock.h"
#include "base/log.h"
#include "base/oqathread.h"

namespace {

// The newest change waiting for a key, as reads see it: the key and the
// value in one buffer, which the overlay's key points into, so that a
// change costs one copy of its bytes besides the batch it is written with.
struct Overlay {
    std::string kv;  // the key, then the value (none: deleted)
    size_t klen;
    uint64_t seq;
};

struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
};

constexpr size_t kShards = 16;

using OverlayMap = std::unordered_map<std::string_view, Overlay, Hash, std::equal_to<>>;

struct OverlayShard {
    adaptive_mutex m;  // the two below
    OverlayMap overlay;
    // Entries of written changes kept for the next keys, with their
    // buffers: a change costs no allocation once the store runs steadily.
    std::vector<OverlayMap::node_type> spare_entries;
};

OverlayShard &shard_of(std::array<OverlayShard, kShards> &shards, std::string_view key) {
    return shards[Hash{}(key) % kShards];
}

// A thread waiting for its change: woken alone (wakeflag_set on its
// word), once a batch holding the change is written.
struct WrittenWaiter {
    uint64_t seq;
    int word = 0;
    WrittenWaiter *next = nullptr;
};

}  // namespace

// Changes are written in the order they were made, in batches (each
// change goes into the batch being gathered as it is made): a thread
// that must know its change is written (ldbstore_put, ldbstore_write)
// becomes the writer when none is at work and writes everything waiting,
// or waits until a writer has written its change; one that need not
// (ldbstore_put_later) leaves its change to the next writer, or to the
// store's own thread, and goes on.  Until written a change is seen by
// reads through the overlay.
struct ldbstore_t {
    std::string name;
    // Reads go through the overlay of unwritten changes; off for a store
    // that only walks its database (a read then waits for the writes).
    bool overlay = true;
    std::shared_mutex rw;  // shared: calls on db; exclusive: a reopen
    leveldb_t *db = nullptr;
    leveldb_writeoptions_t *batchoptions = nullptr;
    std::atomic<bool> broken{false};
    std::atomic<time_t> last_reopen{0};

    adaptive_mutex qm;                  // everything below
    std::condition_variable_any waiting;  // changes are waiting for the store's thread
    leveldb_writebatch_t *pending = nullptr;  // the changes queued, in order
    leveldb_writebatch_t *spare = nullptr;    // an emptied batch to gather the next in
    size_t queued = 0;          // changes in pending
    size_t queued_bytes = 0;    // their keys and values
    // The changes not yet written, by key, in shards with locks of their
    // own: a read looks at one shard and never waits for qm.  A change
    // enters its shard with qm held, before a writer can take it.
    std::array<OverlayShard, kShards> shards;
    uint64_t next_seq = 0;      // of the last change queued
    uint64_t taken_seq = 0;     // of the last change taken by a writer
    uint64_t done_seq = 0;      // every change up to it is written (or failed)
    // Batches whose write failed (first and last change), the latest few.
    std::vector<std::pair<uint64_t, uint64_t>> failed;
    // Threads waiting for their change to be written, in the order of
    // their changes (each takes its place as it queues its change).
    WrittenWaiter *waiters_head = nullptr;
    WrittenWaiter *waiters_tail = nullptr;
    bool writing = false;
    bool idle = false;  // the store's thread waits for a change to gather
    bool stop = false;
    std::thread thread;
};

namespace {

time_t monotonic_secs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Closes and opens the database again once writes have failed.  0 when the
// handle is usable afterwards.
int reopen(ldbstore_t *s) {
    std::unique_lock<std::shared_mutex> g(s->rw);
    if (!s->broken.load() && s->db != nullptr) return 0;
    time_t now = monotonic_secs();
    time_t last = s->last_reopen.load();
    if (last != 0 && now - last < 1) return -1;
    s->last_reopen.store(now);
    ldb_close(s->db);
    s->db = ldb_open(s->name.c_str());
    if (s->db == nullptr) {
        xlog(XLOG_ERROR, "%s: could not reopen `%s', writes are refused\n", "ldbstore_reopen",
             s->name.c_str());
        return -1;
    }
    s->broken.store(false);
    xlog(XLOG_WARNING, "%s: reopened `%s', writes are accepted again\n", "ldbstore_reopen",
         s->name.c_str());
    return 0;
}

// Runs one write on a usable handle, reopening a broken one first.
template <typename Write>
int write_through(ldbstore_t *s, Write write) {
    if (s == nullptr) return -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::shared_lock<std::shared_mutex> g(s->rw);
            if (s->db != nullptr && !s->broken.load()) {
                int rc = write(s->db);
                if (rc != 0 && !s->broken.exchange(true)) {
                    xlog(XLOG_ERROR, "%s: a write to `%s' failed, writes wait for a reopen\n",
                         "ldbstore_write", s->name.c_str());
                }
                return rc;
            }
        }
        if (reopen(s) != 0) return -1;
    }
    return -1;
}

// A batch that grew past this is freed once written rather than kept to
// gather the next one in, so that one burst does not hold its memory.
constexpr size_t kKeepBatchBytes = 1 << 20;
// Spare overlay entries: as many as a few rounds of a busy store change,
// none with a buffer that a large value grew.
constexpr size_t kKeepEntries = 1024;
constexpr size_t kKeepEntryBytes = 1024;

// Drops the overlay's entry for a key of a written batch when no later
// change waits for the key (callbacks of leveldb_writebatch_iterate).
struct Written {
    ldbstore_t *s;
    uint64_t last;
};

void drop_written(void *state, const char *k, size_t klen) {
    auto *w = static_cast<Written *>(state);
    ldbstore_t *s = w->s;
    const std::string_view key(k, klen);
    OverlayShard &sh = shard_of(s->shards, key);
    std::lock_guard<adaptive_mutex> g(sh.m);
    auto it = sh.overlay.find(key);
    if (it == sh.overlay.end() || it->second.seq > w->last) return;
    auto node = sh.overlay.extract(it);
    if (sh.spare_entries.size() < kKeepEntries / kShards && node.mapped().kv.capacity() <= kKeepEntryBytes)
        sh.spare_entries.push_back(std::move(node));
}

// Takes the waiters whose changes are written (qm held) off the list.
WrittenWaiter *take_written(ldbstore_t *s) {
    WrittenWaiter *first = s->waiters_head, *last = nullptr;
    for (WrittenWaiter *w = first; w != nullptr && w->seq <= s->done_seq; w = w->next) last = w;
    if (last == nullptr) return nullptr;
    s->waiters_head = last->next;
    if (s->waiters_head == nullptr) s->waiters_tail = nullptr;
    last->next = nullptr;
    return first;
}

// Wakes the waiters taken (qm released): each alone, none of those whose
// changes wait for a later batch.
void wake_written(WrittenWaiter *w) {
    while (w != nullptr) {
        WrittenWaiter *next = w->next;  // w may be gone once woken
        wakeflag_set(&w->word);
        w = next;
    }
}

// Writes everything queued, as the writer (s->writing set by the caller,
// qm held on entry and on return).  The threads waiting for a written
// batch are woken, each alone, once qm is released, so that they do not
// wake to block on qm still held here.  Ends only with nothing queued, qm
// held since that look: a change queued meanwhile is written too (its
// thread waits for this writer).
void write_queued(ldbstore_t *s, std::unique_lock<adaptive_mutex> &g) {
    while (s->queued != 0) {
        leveldb_writebatch_t *b = s->pending;
        s->pending = s->spare != nullptr ? s->spare : leveldb_writebatch_create();
        s->spare = nullptr;
        const uint64_t first = s->taken_seq + 1, last = s->next_seq;
        s->taken_seq = last;
        const bool keep = s->queued_bytes <= kKeepBatchBytes;
        s->queued = 0;
        s->queued_bytes = 0;
        g.unlock();
        const int rc = write_through(s, [&](leveldb_t *db) {
            char *err = nullptr;
            leveldb_write(db, s->batchoptions, b, &err);
            if (err == nullptr) return 0;
            xlog(XLOG_ERROR, "%s: could not write a batch to `%s': %s\n", "ldbstore_write", s->name.c_str(),
                 err);
            leveldb_free(err);
            return -1;
        });
        g.lock();
        if (rc != 0) {
            if (s->failed.size() >= 64) s->failed.erase(s->failed.begin());
            s->failed.emplace_back(first, last);
        }
        s->done_seq = last;
        WrittenWaiter *done = take_written(s);
        g.unlock();
        wake_written(done);
        // Written (or lost with the failed batch): reads go to the database
        // again, unless a later change waits for the key (the newest change
        // of a key in this batch is in it when its number is not beyond
        // the batch's last).  Until its entry is dropped a key is read from
        // the overlay, which holds what was written; the shards' locks
        // alone guard the drop, so changes go on meanwhile.
        if (s->overlay) {
            Written w{s, last};
            leveldb_writebatch_iterate(
                b, &w, [](void *st, const char *k, size_t klen, const char *, size_t) { drop_written(st, k, klen); },
                drop_written);
        }
        if (keep) {
            leveldb_writebatch_clear(b);
        } else {
            leveldb_writebatch_destroy(b);
            b = nullptr;
        }
        g.lock();
        if (b != nullptr) s->spare = b;  // taken (and so left empty) with this batch
    }
}

// Queues one change (qm held); its number.  A value of no bytes is
// written as a deletion.
uint64_t queue_change(ldbstore_t *s, const char *key, size_t keylen, const char *value, size_t valuelen) {
    if (value == nullptr) valuelen = 0;
    const uint64_t seq = ++s->next_seq;
    if (valuelen == 0)
        leveldb_writebatch_delete(s->pending, key, keylen);
    else
        leveldb_writebatch_put(s->pending, key, keylen, value, valuelen);
    ++s->queued;
    s->queued_bytes += keylen + valuelen;
    if (!s->overlay) return seq;
    OverlayShard &sh = shard_of(s->shards, std::string_view(key, keylen));
    std::lock_guard<adaptive_mutex> g(sh.m);
    auto it = sh.overlay.find(std::string_view(key, keylen));
    if (it == sh.overlay.end() && !sh.spare_entries.empty()) {
        auto node = std::move(sh.spare_entries.back());
        sh.spare_entries.pop_back();
        Overlay &o = node.mapped();
        o.kv.assign(key, keylen).append(value != nullptr ? value : "", valuelen);
        o.klen = keylen;
        o.seq = seq;
        node.key() = std::string_view(o.kv.data(), keylen);
        it = sh.overlay.insert(std::move(node)).position;
    } else if (it == sh.overlay.end()) {
        Overlay o{std::string(), keylen, seq};
        o.kv.reserve(keylen + valuelen);
        o.kv.append(key, keylen).append(value != nullptr ? value : "", valuelen);
        it = sh.overlay.emplace(std::string_view(key, keylen), std::move(o)).first;
    } else {
        it->second.kv.resize(keylen);
        it->second.kv.append(value != nullptr ? value : "", valuelen);
        it->second.seq = seq;
    }
    // The key must point into the entry's own buffer, which a short
    // buffer's move or a longer value's growth has placed elsewhere.
    if (it->first.data() != it->second.kv.data()) {
        auto node = sh.overlay.extract(it);
        node.key() = std::string_view(node.mapped().kv.data(), keylen);
        sh.overlay.insert(std::move(node));
    }
    return seq;
}

// Whether a change just queued (qm held) must wake the store's thread:
// only when no writer is at work and the thread sleeps; it is counted as
// awake from here on, so that later changes do not wake it again.
bool wake_thread(ldbstore_t *s) {
    if (s->writing || !s->idle) return false;
    s->idle = false;
    return true;
}

// Waits until the change numbered seq is written, writing what is queued
// when no other writer is at work.  0, or -1 when its batch failed.
int wait_written(ldbstore_t *s, std::unique_lock<adaptive_mutex> &g, uint64_t seq) {
    while (s->done_seq < seq) {
        if (!s->writing) {
            s->writing = true;
            write_queued(s, g);
            s->writing = false;
        } else {
            // Waits for the writer at work, which writes this change with
            // its next batch at the latest.
            WrittenWaiter w{seq};
            if (s->waiters_tail != nullptr)
                s->waiters_tail->next = &w;
            else
                s->waiters_head = &w;
            s->waiters_tail = &w;
            g.unlock();
            wakeflag_wait(&w.word);
            g.lock();
        }
    }
    for (const auto &[first, last] : s->failed)
        if (seq >= first && seq <= last) return -1;
    return 0;
}

// The store's thread: writes what was queued without a writer waiting.
// Woken by the first change of an empty queue, it gathers for a few
// milliseconds before it writes, so that a steady trickle of such changes
// costs one wake-up and one write per round, not one per change.
constexpr auto kGather = std::chrono::milliseconds(20);

void store_thread(ldbstore_t *s) {
    oqathread_setname(("ldb:" + s->name).c_str());
    std::unique_lock<adaptive_mutex> g(s->qm);
    for (;;) {
        while (!s->stop && !(s->queued > 0 && !s->writing)) {
            s->idle = true;
            s->waiting.wait(g);
            s->idle = false;
        }
        // Changes queued meanwhile do not wake it again (idle is off), so
        // the gathering takes its full time: one wake-up per round.
        if (!s->stop) s->waiting.wait_for(g, kGather, [s] { return s->stop; });
        if (s->queued > 0 && !s->writing) {
            s->writing = true;
            write_queued(s, g);
            s->writing = false;
            continue;
        }
        if (s->stop) return;
    }
}

struct BatchCopy {
    ldbstore_t *s;
    uint64_t last = 0;
};

// This thread's deferred changes (ldbstore_defer_begin): per store the
// first and the last of them.
struct Deferred {
    ldbstore_t *s;
    uint64_t first, last;
};
thread_local int t_defer_depth = 0;
thread_local std::vector<Deferred> t_deferred;
// Changes to queue once the deferred ones are written (ldbstore_put_after).
struct After {
    ldbstore_t *s;
    std::string key, value;
};
thread_local std::vector<After> t_after;

// Notes a change queued while waits are deferred; false when they are not.
bool defer_change(ldbstore_t *s, uint64_t seq) {
    if (t_defer_depth == 0) return false;
    for (Deferred &d : t_deferred) {
        if (d.s == s) {
            d.last = seq;
            return true;
        }
    }
    t_deferred.push_back({s, seq, seq});
    return true;
}

}  // namespace

extern "C" {

}  // extern "C"

namespace {

ldbstore_t *open_store(const char *name, bool overlay) {
    if (name == nullptr) return nullptr;
    leveldb_t *db = ldb_open(name);
    if (db == nullptr) return nullptr;
    auto *s = new (std::nothrow) ldbstore_t;
    if (s != nullptr) {
        s->batchoptions = leveldb_writeoptions_create();
        s->pending = leveldb_writebatch_create();
    }
    if (s == nullptr || s->batchoptions == nullptr || s->pending == nullptr) {
        if (s != nullptr && s->batchoptions != nullptr) leveldb_writeoptions_destroy(s->batchoptions);
        if (s != nullptr && s->pending != nullptr) leveldb_writebatch_destroy(s->pending);
        delete s;
        ldb_close(db);
        return nullptr;
    }
    s->name = name;
    s->overlay = overlay;
    s->db = db;
    s->thread = std::thread([s] { store_thread(s); });
    return s;
}

}  // namespace

extern "C" {

ldbstore_t *ldbstore_open(const char *name) { return open_store(name, true); }

ldbstore_t *ldbstore_open_walked(const char *name) { return open_store(name, false); }

void ldbstore_close(ldbstore_t *s) {
    if (s == nullptr) return;
    ldbstore_flush(s);
    {
        std::lock_guard<adaptive_mutex> g(s->qm);
        s->stop = true;
    }
    s->waiting.notify_all();
    s->thread.join();
    ldb_close(s->db);
    leveldb_writeoptions_destroy(s->batchoptions);
    leveldb_writebatch_destroy(s->pending);
    if (s->spare != nullptr) leveldb_writebatch_destroy(s->spare);
    delete s;
}

int ldbstore_read(ldbstore_t *s, const char *key, int keylen, vbuf_t *target) {
    if (s == nullptr) {
        if (target != nullptr) vbuf_init(target);
        return 0;
    }
    if (!s->overlay) {
        ldbstore_flush(s);
    } else if (key != nullptr) {
        const std::string_view k(key, keylen < 0 ? strlen(key) : static_cast<size_t>(keylen));
        OverlayShard &sh = shard_of(s->shards, k);
        std::lock_guard<adaptive_mutex> q(sh.m);
        if (!sh.overlay.empty()) {
            auto it = sh.overlay.find(k);
            if (it != sh.overlay.end()) {
                if (target != nullptr) {
                    vbuf_init(target);
                    const Overlay &o = it->second;
                    if (o.kv.size() > o.klen)
                        vbuf_append2(target, o.kv.data() + o.klen, static_cast<int>(o.kv.size() - o.klen));
                }
                return 0;
            }
        }
    }
    std::shared_lock<std::shared_mutex> g(s->rw);
    if (s->db == nullptr && target != nullptr) vbuf_init(target);
    return ldb_read_vbuf2(s->db, key, keylen, target);
}

int ldbstore_put(ldbstore_t *s, const char *key, int keylen, const vbuf_t *value) {
    if (s == nullptr || key == nullptr) return -1;
    const size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    const int vlen = value != nullptr ? vbuf_length(value) : 0;
    std::unique_lock<adaptive_mutex> g(s->qm);
    const uint64_t seq = queue_change(s, key, klen, vlen > 0 ? vbuf_tostring(value) : nullptr, static_cast<size_t>(vlen));
    if (defer_change(s, seq)) return 0;
    return wait_written(s, g, seq);
}

namespace {

// ldbstore_put_later of the bytes.
int put_later(ldbstore_t *s, const char *key, size_t klen, const char *value, size_t vlen) {
    bool wake;
    {
        std::lock_guard<adaptive_mutex> g(s->qm);
        queue_change(s, key, klen, vlen > 0 ? value : nullptr, vlen);
        // A writer at work takes it with its next round; the store's
        // thread, once woken, gathers until it writes.
        wake = wake_thread(s);
    }
    if (wake) s->waiting.notify_one();
    return 0;
}

}  // namespace

int ldbstore_put_later(ldbstore_t *s, const char *key, int keylen, const vbuf_t *value) {
    if (s == nullptr || key == nullptr) return -1;
    const size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    const int vlen = value != nullptr ? vbuf_length(value) : 0;
    return put_later(s, key, klen, vlen > 0 ? vbuf_tostring(value) : nullptr, static_cast<size_t>(vlen));
}

namespace {

// ldbstore_write and ldbstore_write_later.
int write_batch(ldbstore_t *s, leveldb_writebatch_t *batch, bool wait) {
    if (s == nullptr || batch == nullptr) return -1;
    std::unique_lock<adaptive_mutex> g(s->qm);
    // Queued together, so they go into one batch of the database: all of
    // them or none.
    BatchCopy copy{s};
    leveldb_writebatch_iterate(
        batch, &copy,
        [](void *state, const char *k, size_t klen, const char *v, size_t vlen) {
            auto *c = static_cast<BatchCopy *>(state);
            // A value of no bytes is kept apart from a deletion by a put
            // of its own (none of the stores writes one).
            c->last = queue_change(c->s, k, klen, v, vlen);
        },
        [](void *state, const char *k, size_t klen) {
            auto *c = static_cast<BatchCopy *>(state);
            c->last = queue_change(c->s, k, klen, nullptr, 0);
        });
    if (copy.last == 0) return 0;
    if (wait && defer_change(s, copy.last)) return 0;
    if (wait) return wait_written(s, g, copy.last);
    const bool wake = wake_thread(s);
    g.unlock();
    if (wake) s->waiting.notify_one();
    return 0;
}

}  // namespace

int ldbstore_write(ldbstore_t *s, leveldb_writebatch_t *batch) { return write_batch(s, batch, true); }

int ldbstore_write_later(ldbstore_t *s, leveldb_writebatch_t *batch) { return write_batch(s, batch, false); }

void ldbstore_flush(ldbstore_t *s) {
    if (s == nullptr) return;
    std::unique_lock<adaptive_mutex> g(s->qm);
    wait_written(s, g, s->next_seq);
}

int ldbstore_foreach(ldbstore_t *s, ldb_foreach_func_t callback, void *arg) {
    if (s == nullptr) return 0;
    ldbstore_flush(s);
    std::shared_lock<std::shared_mutex> g(s->rw);
    return ldb_foreach(s->db, callback, arg);
}

int ldbstore_broken(ldbstore_t *s) { return s != nullptr && s->broken.load() ? 1 : 0; }

void ldbstore_defer_begin(void) { ++t_defer_depth; }

int ldbstore_deferring(void) { return t_defer_depth > 0 ? 1 : 0; }

int ldbstore_defer_end(void) {
    if (t_defer_depth == 0 || --t_defer_depth > 0) return 0;
    int rc = 0;
    for (const Deferred &d : t_deferred) {
        std::unique_lock<adaptive_mutex> g(d.s->qm);
        if (wait_written(d.s, g, d.last) != 0) rc = -1;
        // A failed batch anywhere in the range may have held one of them.
        for (const auto &[first, last] : d.s->failed)
            if (first <= d.last && last >= d.first) rc = -1;
    }
    t_deferred.clear();
    if (rc == 0)
        for (const After &a : t_after) put_later(a.s, a.key.data(), a.key.size(), a.value.data(), a.value.size());
    t_after.clear();
    return rc;
}

int ldbstore_put_after(ldbstore_t *s, const char *key, int keylen, const vbuf_t *value) {
    if (t_defer_depth == 0 || s == nullptr || key == nullptr) return ldbstore_put_later(s, key, keylen, value);
    const size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    const int vlen = value != nullptr ? vbuf_length(value) : 0;
    t_after.push_back({s, std::string(key, klen), vlen > 0 ? std::string(vbuf_tostring(value), static_cast<size_t>(vlen)) : std::string()});
    return 0;
}

}  // extern "C"
