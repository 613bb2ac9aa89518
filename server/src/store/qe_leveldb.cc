// Queue-entry backend on LevelDB, draining an older Tokyo Cabinet file.
#include "store/qe_leveldb.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "store/ldbstore.h"
#include "store/qe_tc.h"
#include "store/tcdriver.h"

namespace {

// Keeps queue entries in LevelDB while emptying the Tokyo Cabinet file of an older installation;
// the bits QE_FLAG_IN_LEVELDB and QE_FLAG_IN_TC on an entry tell which store holds it. A save
// writes to LevelDB and then deletes the legacy record, and a removal goes to both places. Loading
// walks LevelDB first and filters the walk of the legacy file by the ids already seen. Init has to
// come first, since the calls share the handle db, which shutdown sets back to null.
constexpr const char *kName = "qe";

ldbstore_t *db = nullptr;

struct LoadWalk {
    qe_load_one_t func;
    void *arg;
};

int load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *arg) {
    auto *walk = static_cast<LoadWalk *>(arg);
    // The decoder's result is not passed on, so an undecodable record is skipped and, unlike in
    // the legacy walk, not deleted.
    qe_db_add_from_data(key, keylen, value, valuelen, now, walk->func, walk->arg, QE_FLAG_IN_LEVELDB);
    return 0;
}

// The start-up load: remembers every id handed to the engine, so that a
// legacy copy of an entry already loaded from LevelDB is dropped.
struct Dedupe {
    qe_load_one_t func;
    std::unordered_set<std::string> loaded;
    std::vector<QE *> stale;  // legacy copies of loaded ids
};

int load_from_ldb(QE *qe, const char *name, void *arg) {
    auto *d = static_cast<Dedupe *>(arg);
    // The id is copied into the set before the hand-over, because afterwards the entry belongs to
    // the loader.
    d->loaded.emplace(qe_id_s(qe));
    if (d->func != nullptr) return d->func(qe, name, nullptr);
    qe_free0(qe);
    return 0;
}

int load_from_tc(QE *qe, const char *name, void *arg) {
    auto *d = static_cast<Dedupe *>(arg);
    // emplace yields false for an id already in the set: if LevelDB supplied id 7, the file's 7
    // goes to stale and not to the loader. It is only collected here, so that this callback
    // deletes nothing from the file while it is being iterated.
    if (!d->loaded.emplace(qe_id_s(qe)).second) {
        d->stale.push_back(qe);
        return 0;
    }
    if (d->func != nullptr) return d->func(qe, name, nullptr);
    qe_free0(qe);
    return 0;
}

int print_and_free(QE *qe, const char *, void *arg) {
    queue_printxml(static_cast<FILE *>(arg), qe);
    qe_free0(qe);
    return 0;
}

}  // namespace

extern "C" {

int qe_leveldb_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    int rc = qe_tc_init2(TC_FLAG_EXISTING);
    if (rc != 0) return rc;
    db = ldbstore_open_walked(kName);
    if (db == nullptr) return -1;
    qe_tc_remove_if_empty();
    return 0;
}

void qe_leveldb_shutdown(void) {
    qe_tc_shutdown();
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, static_cast<void *>(db));
    ldbstore_close(db);
    db = nullptr;
}

int qe_leveldb_save(connector_t *c, QE *qe, vbuf_t *buffer) {
    return qe_db_pack_and_store(c, qe, buffer, qe_leveldb_store_qe);
}

int qe_leveldb_store_qe(connector_t *c, QE *qe, vbuf_t *buffer) {
    (void)c;
    // A failed put returns before the legacy copy is touched, so the entry keeps the record it
    // had.
    int rc = ldbstore_put(db, qe_id_s(qe), -1, buffer);
    if (rc != 0) return rc;
    qe->flags |= QE_FLAG_IN_LEVELDB;
    // Once LevelDB holds the entry, a legacy copy is only a stale duplicate
    // that a restart would queue a second time.
    if ((qe->flags & QE_FLAG_IN_TC) && qe_tc_remove(qe) == 0) qe_tc_remove_if_empty();
    return 0;
}

int qe_leveldb_remove(QE *qe) {
    const char *id = qe_id_s(qe);
    if (db == nullptr || *id == '\0') return -1;
    xlog(XLOG_DEBUG, "%s: enter for qe `%s'\n", __func__, id);
    if ((qe->flags & QE_FLAG_IN_TC) && qe_tc_remove(qe) == 0) qe_tc_remove_if_empty();
    // The null buffer turns either call into a delete. The flag is cleared only on success, so
    // after a failure the entry still counts as stored.
    int rc = (qe->flags & QE_FLAG_REMOVE_LATER) != 0 ? ldbstore_put_after(db, id, -1, nullptr)
                                                     : ldbstore_put(db, id, -1, nullptr);
    if (rc == 0) qe->flags &= ~QE_FLAG_IN_LEVELDB;
    return rc;
}

int qe_leveldb_loadall_with(qe_load_one_t func, void *arg) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    LoadWalk walk{func, arg};
    ldbstore_foreach(db, load_one, &walk);
    return 0;
}

int qe_leveldb_loadall(void) {
    Dedupe d{qe_db_loader(), {}, {}};
    qe_leveldb_loadall_with(load_from_ldb, &d);
    qe_tc_loadall_with(load_from_tc, &d);
    // The stale entries were withheld from the loader, so this loop still owns them and frees each
    // one whether or not its record could be deleted.
    for (QE *qe : d.stale) {
        xlog(XLOG_INFO, "%s: qe `%s' is in both stores, dropping the older copy\n", __func__, qe_id_s(qe));
        if (qe_tc_remove(qe) != 0) {
            xlog(XLOG_ERROR, "%s: could not remove the older copy of qe `%s'\n", __func__, qe_id_s(qe));
        }
        qe_free0(qe);
    }
    qe_tc_remove_if_empty();
    return 0;
}

void qe_leveldb_export(FILE *fp) {
    qe_leveldb_loadall_with(print_and_free, fp);
    qe_tc_export(fp);
}

}  // extern "C"
