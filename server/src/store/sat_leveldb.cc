// SAT records in LevelDB.
#include "store/sat_leveldb.h"

#include <atomic>

#include "base/log.h"
#include "store/ldb.h"
#include "store/sat_tc.h"

namespace {

constexpr const char *kName = "sat";

// Set and cleared by init and shutdown on the main thread while no
// connector thread runs; read by them in between.
std::atomic<leveldb_t *> db{nullptr};

int load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *) {
    sat_add_loaded(key, keylen, value, valuelen, SATENTRY_IN_LEVELDB, now);
    return 0;
}

int open_db(void) {
    if (db.load() != nullptr) return 0;
    leveldb_t *h = ldb_open(kName);
    if (h == nullptr) return -1;
    db.store(h);
    return 0;
}

}  // namespace

extern "C" {

int sat_leveldb_init(void) {
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: enter\n", __func__);
    int rc = sat_tc_init2(1);
    if (rc != 0) return rc;
    return open_db();
}

void sat_leveldb_shutdown(void) {
    sat_tc_shutdown();
    leveldb_t *h = db.exchange(nullptr);
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: enter with db at %p\n", __func__, static_cast<void *>(h));
    ldb_close(h);
}

int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *value) {
    if (entry == nullptr || entry->uuid == nullptr) return -1;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: save entry from `%s' to `%s' with %d bytes of data\n", __func__,
         vbuf_notnull(entry->sourceaddr),
         entry->list != nullptr ? vbuf_notnull(entry->list->destaddr) : "", vbuf_length(value));
    leveldb_t *h = db.load();
    if (h == nullptr) return -1;
    int rc = ldb_update_record2(h, entry->uuid, STORE_UUID_LEN, value);
    if (rc == 0) entry->flags |= SATENTRY_IN_LEVELDB;
    return rc;
}

void sat_leveldb_remove_entry(satentry_t *entry) {
    if (entry == nullptr) return;
    if (entry->flags & SATENTRY_IN_TC) {
        sat_tc_remove_entry(entry);
        sat_tc_remove_if_empty();
    }
    if (!(entry->flags & SATENTRY_IN_LEVELDB) || entry->uuid == nullptr) return;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: remove entry\n", __func__);
    leveldb_t *h = db.load();
    if (h != nullptr && ldb_update_record2(h, entry->uuid, STORE_UUID_LEN, nullptr) == 0) {
        entry->flags &= ~SATENTRY_IN_LEVELDB;
    }
}

int sat_leveldb_loadall(void) {
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: enter\n", __func__);
    if (open_db() != 0) return -1;
    sat_tc_loadall();
    sat_tc_remove_if_empty();
    ldb_foreach(db.load(), load_one, nullptr);
    return 0;
}

}  // extern "C"
