// SAT records in LevelDB.
#include "store/sat_leveldb.h"

#include "base/log.h"
#include "store/ldb.h"
#include "store/sat_tc.h"

namespace {

// Keeps packed SAT entries in LevelDB under their uuid and drains an existing Tokyo Cabinet file
// alongside. The sat_tc calls serve that older file, so an entry may carry both marks until it is
// removed.
constexpr const char *kName = "sat";

// Set and cleared by init and shutdown on the main thread while no
// connector thread runs; read by them in between.
leveldb_t *db = nullptr;

// Returns 0 even when the pool refuses the record, so the record stays in the database and the
// walk goes on.
int load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *) {
    sat_add_loaded(key, keylen, value, valuelen, SATENTRY_IN_LEVELDB, now);
    return 0;
}

}  // namespace

extern "C" {

int sat_leveldb_init(void) {
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: enter\n", __func__);
    // Flag 1 opens the older file only if it exists; having none is no error.
    int rc = sat_tc_init2(1);
    if (rc != 0) return rc;
    return ldb_open_once(&db, kName);
}

void sat_leveldb_shutdown(void) {
    sat_tc_shutdown();
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: enter with db at %p\n", __func__, static_cast<void *>(db));
    ldb_close(db);
    db = nullptr;
}

int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *value) {
    if (entry == nullptr || entry->uuid == nullptr) return -1;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: save entry from `%s' to `%s' with %d bytes of data\n", __func__,
         vbuf_notnull(entry->sourceaddr),
         entry->list != nullptr ? vbuf_notnull(entry->list->destaddr) : "", vbuf_length(value));
    if (db == nullptr) return -1;
    // The value must not be null: ldb_update_record2 takes null as a delete, which is how
    // sat_leveldb_remove_entry uses it.
    int rc = ldb_update_record2(db, entry->uuid, STORE_UUID_LEN, value);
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
    // The mark is cleared only after a successful delete, so a failed one can be tried again.
    if (db != nullptr && ldb_update_record2(db, entry->uuid, STORE_UUID_LEN, nullptr) == 0) {
        entry->flags &= ~SATENTRY_IN_LEVELDB;
    }
}

int sat_leveldb_loadall(void) {
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: enter\n", __func__);
    if (ldb_open_once(&db, kName) != 0) return -1;
    // Old records go first and are saved to LevelDB as they are added; the walk below then meets
    // them again and they are refused as duplicates.
    sat_tc_loadall();
    sat_tc_remove_if_empty();
    ldb_foreach(db, load_one, nullptr);
    return 0;
}

}  // extern "C"
