// A store's LevelDB handle that reopens the database after a failed write.
#include "store/ldbstore.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/log.h"

struct ldbstore_t {
    std::string name;
    std::shared_mutex rw;  // shared: calls on db; exclusive: a reopen
    leveldb_t *db = nullptr;
    leveldb_writeoptions_t *batchoptions = nullptr;
    std::atomic<bool> broken{false};
    std::atomic<time_t> last_reopen{0};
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

}  // namespace

extern "C" {

ldbstore_t *ldbstore_open(const char *name) {
    if (name == nullptr) return nullptr;
    leveldb_t *db = ldb_open(name);
    if (db == nullptr) return nullptr;
    auto *s = new (std::nothrow) ldbstore_t;
    if (s != nullptr) s->batchoptions = leveldb_writeoptions_create();
    if (s == nullptr || s->batchoptions == nullptr) {
        delete s;
        ldb_close(db);
        return nullptr;
    }
    s->name = name;
    s->db = db;
    return s;
}

void ldbstore_close(ldbstore_t *s) {
    if (s == nullptr) return;
    ldb_close(s->db);
    leveldb_writeoptions_destroy(s->batchoptions);
    delete s;
}

int ldbstore_read(ldbstore_t *s, const char *key, int keylen, vbuf_t *target) {
    if (s == nullptr) {
        if (target != nullptr) vbuf_init(target);
        return 0;
    }
    std::shared_lock<std::shared_mutex> g(s->rw);
    if (s->db == nullptr && target != nullptr) vbuf_init(target);
    return ldb_read_vbuf2(s->db, key, keylen, target);
}

int ldbstore_put(ldbstore_t *s, const char *key, int keylen, const vbuf_t *value) {
    return write_through(s, [&](leveldb_t *db) { return ldb_update_record2(db, key, keylen, value); });
}

int ldbstore_write(ldbstore_t *s, leveldb_writebatch_t *batch) {
    if (batch == nullptr) return -1;
    return write_through(s, [&](leveldb_t *db) {
        char *err = nullptr;
        leveldb_write(db, s->batchoptions, batch, &err);
        if (err == nullptr) return 0;
        xlog(XLOG_ERROR, "%s: could not write a batch to `%s': %s\n", "ldbstore_write", s->name.c_str(),
             err);
        leveldb_free(err);
        return -1;
    });
}

int ldbstore_foreach(ldbstore_t *s, ldb_foreach_func_t callback, void *arg) {
    if (s == nullptr) return 0;
    std::shared_lock<std::shared_mutex> g(s->rw);
    return ldb_foreach(s->db, callback, arg);
}

int ldbstore_broken(ldbstore_t *s) { return s != nullptr && s->broken.load() ? 1 : 0; }

}  // extern "C"
