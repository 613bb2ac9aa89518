// Keyword sessions in LevelDB.
#include "store/kwsession_leveldb.h"

#include "base/log.h"
#include "store/kwsession_tc.h"
#include "store/ldb.h"
#include "store/storage.h"

namespace {

// Keeps keyword sessions in LevelDB while emptying an older Tokyo Cabinet file. Init opens the old
// file before the database, and loading reads them in the same order. A save writes to LevelDB and
// then drops the session's old record. The flags KWSESSION_IN_TC and KWSESSION_IN_LEVELDB tell
// save and remove where a session has records.
constexpr const char *kName = "kwsession";

// Set and cleared by init and shutdown while no router runs.
leveldb_t *db = nullptr;

int load_one(const char *key, int keylen, const char *value, int valuelen, time_t, void *) {
    kwsession_db_add_from_data(key, keylen, value, valuelen, KWSESSION_IN_LEVELDB);
    return 0;
}

// The session's record in the older file goes once LevelDB holds it.
void drop_old_record(kwsession_t *s) {
    if (!(s->flags & KWSESSION_IN_TC)) return;
    kwsession_tc_remove(s);
    kwsession_tc_remove_if_empty();
}

}  // namespace

extern "C" {

int kwsession_leveldb_init(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    // Bit 0 opens only an existing file, so an installation without one still starts.
    int rc = kwsession_tc_init2(1);
    if (rc != 0) return rc;
    return ldb_open_once(&db, kName);
}

void kwsession_leveldb_shutdown(void) {
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, static_cast<void *>(db));
    kwsession_tc_shutdown();
    ldb_close(db);
    db = nullptr;
}

int kwsession_leveldb_save(kwsession_t *s) {
    if (s == nullptr || db == nullptr) return -1;
    char space[KWSESSION_SAVE_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, space, sizeof space);
    if (kwsession_encode(s, &value, __func__) != 0) return -1;
    int rc = ldb_update_record2(db, s->uuid, STORE_UUID_LEN, &value);
    vbuf_freeptr(&value);
    if (rc != 0) return rc;
    // Must follow the successful write: a failed one returns above with the old record and its
    // flag untouched.
    drop_old_record(s);
    s->flags = (s->flags | KWSESSION_IN_LEVELDB) & ~KWSESSION_IN_TC;
    return 0;
}

int kwsession_leveldb_remove(kwsession_t *s) {
    xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", __func__, s != nullptr ? static_cast<void *>(s->uuid) : nullptr);
    if (s == nullptr || s->uuid == nullptr) return 0;
    drop_old_record(s);
    if (db == nullptr || !(s->flags & KWSESSION_IN_LEVELDB)) return 0;
    // A null value deletes the record. The flag goes only on success, so a later remove can try
    // again.
    int rc = ldb_update_record2(db, s->uuid, STORE_UUID_LEN, nullptr);
    if (rc == 0) s->flags &= ~KWSESSION_IN_LEVELDB;
    return rc;
}

int kwsession_leveldb_loadall(void) {
    kwsession_tc_loadall();
    kwsession_tc_remove_if_empty();
    ldb_foreach(db, load_one, nullptr);
    return 0;
}

}  // extern "C"
