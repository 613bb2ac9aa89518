// Service-centre timestamps: the operation table and the in-memory backend.
#include "store/scts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/xtime.h"

namespace {

// Hands out service-centre stamps that rise strictly per destination, from a table held in memory.
// The scts_db_ functions copy the operation table and call through its slots; the scts_tc_
// functions do the work under scts_tree_lock. A hash map finds a destination's last stamp, and a
// set over the same entries, oldest first, lets trimming stop early. The floor path has to be set
// before init, which is where the file is read.
struct Entry {
    time_t scts;
    std::string destaddr;
};

struct EntryOrder {
    // sctsentry_compare's order, over the whole address bytes (an address
    // may hold a zero byte).
    bool operator()(const Entry *a, const Entry *b) const {
        // The stamp is part of the sort key, so an entry must be out of the set while its stamp
        // changes. The address breaks ties, otherwise two destinations with equal stamps would
        // count as one element.
        if (a->scts != b->scts) return a->scts < b->scts;
        return a->destaddr < b->destaddr;
    }
};

// scts_map owns the entries; scts_trimlist orders the same entries.
struct Table {
    std::unordered_map<std::string, std::unique_ptr<Entry>> scts_map;
    // Holds bare pointers into scts_map. They survive a rehash because the map stores unique_ptrs,
    // but an entry must leave this set before its map slot is erased.
    std::set<Entry *, EntryOrder> scts_trimlist;
};

std::mutex scts_tree_lock;  // guards scts_table and the floor
std::unique_ptr<Table> scts_table;

// The floor file: no stamp below floor_start; reserved (written) is ahead
// of every stamp handed out.
constexpr time_t kReserveAhead = 60;
std::string floor_path;
time_t floor_start = 0;
// Stamps below this value need no write. After a successful write at stamp 1000 it is 1060, so
// 1059 goes out without touching the file and 1060 causes the next write.
time_t reserved = 0;

// Writes the value whole or not at all.  Under scts_tree_lock.
bool write_floor(time_t value) {
    const std::string tmp = floor_path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fprintf(f, "%lld\n", static_cast<long long>(value)) > 0;
    // fclose comes first so the file is closed even when fprintf failed, and its result counts
    // because buffered output may only fail there. The rename is reached only after both
    // succeeded.
    if (fclose(f) != 0 || !ok || rename(tmp.c_str(), floor_path.c_str()) != 0) {
        xlog(XLOG_ERROR, "%s: cannot write %s\n", "scts_tc_for", floor_path.c_str());
        return false;
    }
    return true;
}

struct Ops {
    int (*init)();
    void (*shutdown)();
    time_t (*for_)(const vbuf_t *destaddr, time_t now);
    void (*trim)();
    void (*clear)();
};

Ops scts_ops = {scts_tc_init, scts_tc_shutdown, scts_tc_for, scts_tc_trim, nullptr};
std::mutex ops_lock;  // the table is set at start-up; the lock keeps TSan honest

// Returns a copy, so ops_lock is not held while a slot runs.
Ops current_ops() {
    std::lock_guard<std::mutex> g(ops_lock);
    return scts_ops;
}

}  // namespace

extern "C" {

int sctsentry_compare(const sctsentry_t *a, const sctsentry_t *b) {
    if (a->scts != b->scts) return a->scts < b->scts ? -1 : 1;
    const char *x = a->destaddr != nullptr ? a->destaddr : "";
    const char *y = b->destaddr != nullptr ? b->destaddr : "";
    return strcmp(x, y);
}

void scts_db_setbackend(backend_t backend) {
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB) {
        xlog(XLOG_INFO, "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n",
             "scts_db_setbackend");
        return;
    }
    std::lock_guard<std::mutex> g(ops_lock);
    scts_ops = Ops{scts_tc_init, scts_tc_shutdown, scts_tc_for, scts_tc_trim, nullptr};
}

int scts_db_init(void) {
    Ops ops = current_ops();
    return ops.init != nullptr ? ops.init() : 0;
}

void scts_db_shutdown(void) {
    Ops ops = current_ops();
    if (ops.shutdown != nullptr) ops.shutdown();
}

time_t scts_db_for(const vbuf_t *destaddr, time_t now) {
    Ops ops = current_ops();
    return ops.for_ != nullptr ? ops.for_(destaddr, now) : 0;
}

void scts_db_trim(void) {
    Ops ops = current_ops();
    if (ops.trim != nullptr) ops.trim();
}

void scts_db_clear(void) {
    Ops ops = current_ops();
    if (ops.clear != nullptr) ops.clear();
}

void scts_db_set_floorfile(const char *path) {
    std::lock_guard<std::mutex> g(scts_tree_lock);
    floor_path = path != nullptr ? path : "";
}

time_t scts_db_floor(void) {
    std::lock_guard<std::mutex> g(scts_tree_lock);
    return reserved > floor_start ? reserved : floor_start;
}

int scts_tc_init(void) {
    std::lock_guard<std::mutex> g(scts_tree_lock);
    if (!scts_table) scts_table = std::make_unique<Table>();
    // A repeated init keeps the existing table but starts the floor afresh; both values stay 0
    // when the file is absent or holds no positive number.
    floor_start = reserved = 0;
    if (!floor_path.empty()) {
        FILE *f = fopen(floor_path.c_str(), "r");
        if (f != nullptr) {
            long long v = 0;
            if (fscanf(f, "%lld", &v) == 1 && v > 0) floor_start = reserved = static_cast<time_t>(v);
            fclose(f);
        }
    }
    return 0;
}

void scts_tc_shutdown(void) {
    std::unique_ptr<Table> old;
    {
        std::lock_guard<std::mutex> g(scts_tree_lock);
        // Only the pointer moves under the lock; the entries are freed when old goes out of scope,
        // after the lock is released.
        old = std::move(scts_table);
    }
    xlog(XLOG_DEBUG2, "%s: enter scts_map at %p\n", "scts_tc_shutdown", static_cast<void *>(old.get()));
}

time_t scts_tc_for(const vbuf_t *destaddr, time_t now) {
    static const char *const kFn = "scts_tc_for";
    // The explicit length keeps zero bytes, so addresses differing only after one stay distinct.
    std::string dest = destaddr != nullptr ? std::string(vbuf_tostring(destaddr), vbuf_length(destaddr))
                                           : std::string();
    time_t stamp = now;
    {
        std::lock_guard<std::mutex> g(scts_tree_lock);
        if (!scts_table) return now;
        Table &t = *scts_table;
        // Raises now as well, so the comparison below and the "moving" message work from the
        // floor.
        if (now < floor_start) now = stamp = floor_start;
        auto it = t.scts_map.find(dest);
        if (it != t.scts_map.end()) {
            Entry *e = it->second.get();
            t.scts_trimlist.erase(e);
            // With a last stamp of 100, a call at 100 gets 101 and another at 100 gets 102; a call
            // at 105 gets 105.
            if (e->scts >= now) stamp = e->scts + 1;
            e->scts = stamp;
            t.scts_trimlist.insert(e);
        } else {
            auto e = std::make_unique<Entry>(Entry{stamp, dest});
            // The pointer stays valid when ownership moves into the map on the next line.
            t.scts_trimlist.insert(e.get());
            t.scts_map.emplace(dest, std::move(e));
        }
        // The stamp leaves only once the file is ahead of it.
        if (!floor_path.empty() && stamp >= reserved && write_floor(stamp + kReserveAhead))
            reserved = stamp + kReserveAhead;
    }
    if (stamp != now) {
        xlog(XLOG_DEBUG2, "%s: moving to scts %ld for %s\n", kFn, static_cast<long>(stamp), dest.c_str());
    }
    xlog(XLOG_DEBUG, "%s: destaddr %s gets scts %ld\n", kFn, dest.c_str(), static_cast<long>(stamp));
    return stamp;
}

void scts_tc_trim(void) {
    // scts_tc_size takes the same non-recursive lock, so it must run before the guard below. The
    // table can change in between, hence the second check.
    int size = scts_tc_size();
    if (size == 0) return;
    time_t now = xgetsecs2("scts_tc_trim");
    xlog(XLOG_DEBUG2, "%s: trimming UCP scts list, size %d, now is %ld\n", "scts_tc_trim", size,
         static_cast<long>(now));
    std::lock_guard<std::mutex> g(scts_tree_lock);
    if (!scts_table) return;
    Table &t = *scts_table;
    while (!t.scts_trimlist.empty()) {
        Entry *e = *t.scts_trimlist.begin();
        // The list runs oldest first, so the first entry too young ends the pass. At now 100,
        // stamp 98 is dropped and 99 stays.
        if (e->scts > now - 2) break;
        t.scts_trimlist.erase(t.scts_trimlist.begin());
        std::string key = e->destaddr;  // the entry dies with its map slot
        t.scts_map.erase(key);
    }
}

int scts_tc_size(void) {
    std::lock_guard<std::mutex> g(scts_tree_lock);
    return scts_table ? static_cast<int>(scts_table->scts_map.size()) : 0;
}

}  // extern "C"
