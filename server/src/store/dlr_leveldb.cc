// Delivery-report backend on LevelDB, taking over an older Tokyo Cabinet file.
#include "store/dlr_leveldb.h"

#include <string.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "store/dlr.h"
#include "store/dlr_tc.h"
#include "store/ldbstore.h"
#include "store/tcdriver.h"

namespace {

constexpr const char *kName = "dlr";

// Null before dlr_leveldb_init and again after shutdown.
ldbstore_t *db = nullptr;

// State of one load, handed through the walk as its arg. Unreadable, expired and duplicate records
// all count as skipped.
struct LoadWalk {
    int readonly = 0;
    int loaded = 0;
    int skipped = 0;
    std::vector<std::string> expired;  // deleted after the walk
};

}  // namespace

extern "C" {

int dlr_leveldb_init(void) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter\n", __func__);
    // The legacy file is opened first; if that fails, LevelDB is not opened at all.
    int rc = dlr_tc_init2(TC_FLAG_EXISTING);
    if (rc != 0) return rc;
    db = ldbstore_open_walked(kName);
    return db != nullptr ? 0 : -1;
}

void dlr_leveldb_shutdown(void) {
    dlr_tc_shutdown();
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter with db at %p\n", __func__, static_cast<void *>(db));
    ldbstore_close(db);
    db = nullptr;
}

void dlr_leveldb_tc_remove(dlr_t *dlr) {
    // The file is checked for emptiness only after a record was really deleted from it.
    if (dlr_tc_remove(dlr) == 0) dlr_tc_remove_if_empty();
}

int dlr_leveldb_save(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr) return -1;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
    int rc = dlr_pack_and_store(dlr, [](const char *id, const vbuf_t *value) {
        return ldbstore_put(db, id, -1, value);
    });
    // The legacy copy goes only once LevelDB has the record. A stop between the two steps leaves
    // both copies, which dlr_leveldb_loadall settles in favour of LevelDB.
    if (rc == 0) {
        dlr_flags_update(dlr, DLRF_IN_LEVELDB, 0);
        if (dlr->flags & DLRF_IN_TC) dlr_leveldb_tc_remove(dlr);
    }
    return rc;
}

int dlr_leveldb_remove(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr) return -1;
    if (dlr->flags & DLRF_IN_TC) dlr_leveldb_tc_remove(dlr);
    if (!(dlr->flags & DLRF_IN_LEVELDB)) return 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
    // A null value deletes the key.
    int rc = (dlr->flags & DLRF_REMOVE_LATER) != 0 ? ldbstore_put_after(db, dlr->id, -1, nullptr)
                                                   : ldbstore_put(db, dlr->id, -1, nullptr);
    // Cleared only on success, so after a failed delete a further call tries again.
    if (rc == 0) dlr_flags_update(dlr, 0, DLRF_IN_LEVELDB);
    return rc;
}

int dlr_leveldb_loadone(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        void *arg) {
    auto *walk = static_cast<LoadWalk *>(arg);
    dlr_t *dlr = dlr_create_from_record(key, keylen, value, valuelen);
    if (dlr == nullptr) {
        ++walk->skipped;
    } else if (!dlr_allow_load(dlr, now)) {
        // The key is copied with its length, as it is needed after the visitor has returned.
        if (!walk->readonly) walk->expired.emplace_back(key, static_cast<size_t>(keylen));
        dlr_free(dlr);
        ++walk->skipped;
    } else {
        // Flags stored with the record tell of an earlier state; only its presence in LevelDB is
        // certain now.
        dlr->flags &= ~(DLRF_DIRTY | DLRF_IN_TC | DLRF_IN_LEVELDB);
        dlr_flags_update(dlr, DLRF_IN_LEVELDB, 0);
        if (dlr_cache_from_load(dlr) == 0) {
            ++walk->loaded;
        } else {
            // The store refused the record, so it still belongs to this function.
            dlr_free(dlr);
            ++walk->skipped;
        }
    }
    dlr_load_progress(walk->loaded, walk->skipped);
    return 0;
}

int dlr_leveldb_loadall(int readonly) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter\n", __func__);
    // LevelDB first: a record that is in both places was written to LevelDB
    // after the legacy copy, which is then the stale one.
    LoadWalk walk;
    walk.readonly = readonly;
    ldbstore_foreach(db, dlr_leveldb_loadone, &walk);
    for (const std::string &key : walk.expired) {
        ldbstore_put(db, key.data(), static_cast<int>(key.size()), nullptr);
    }
    dlr_tc_loadall(readonly);
    dlr_tc_remove_if_empty();
    return 0;
}

}  // extern "C"
