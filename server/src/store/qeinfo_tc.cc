// Queue-info store, Tokyo Cabinet B+tree variant.
#include "store/qeinfo_tc.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/log.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

// Keeps one status record per message id in a B+tree, with the lock held over each use of the open
// handle db. An update reads the stored record with find_locked, changes it in memory and writes
// the whole record back with put_locked; both helpers expect the caller to hold the lock, which is
// not recursive. While no tree is open, find, update, set_status and trim leave everything as it
// is. Trim bounds the tree by deleting from the front of the key order.
constexpr const char *kName = "qeinfo";

std::mutex lock;  // guards everything below and every call on db
TCBDB *db = nullptr;
time_t queueinfo_last_trim = 0;

// Decodes the stored value of id into record; false when there is none.
bool find_locked(const char *id, qeinfo_t *record) {
    if (db == nullptr || id == nullptr) return false;
    int size = 0;
    // The library returns a malloc'ed copy of the value, so it is freed here once decoded. The key
    // is the id without its terminating zero, as in put_locked.
    void *value = tcbdbget(db, id, static_cast<int>(strlen(id)), &size);
    if (value == nullptr) return false;
    int rc = storage_unpack_qeinfo(record, static_cast<const char *>(value), size);
    free(value);
    // A value that fails to unpack reads the same as a missing one.
    return rc == 0;
}

void put_locked(const char *fn, const char *id, const qeinfo_t *record) {
    vbuf_t value;
    vbuf_init0(&value);
    storage_pack_qeinfo(&value, record);
    if (!tcbdbput(db, id, static_cast<int>(strlen(id)), vbuf_tostring(&value), vbuf_length(&value))) {
        int ecode = tcbdbecode(db);
        xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", fn, id, ecode,
             tcbdberrmsg(ecode));
    }
    vbuf_freeptr(&value);
}

}  // namespace

extern "C" {

int qeinfo_tc_compare(const char *a, int alen, const char *b, int blen, void *) {
    return qeinfo_compare(a, alen, b, blen);
}

int qeinfo_tc_init(void) { return qeinfo_tc_init2(0); }

int qeinfo_tc_init2(int flags) {
    std::lock_guard<std::mutex> g(lock);
    // A second open keeps the tree already in use and ignores flags.
    if (db != nullptr) return 0;
    int rc = tc_init_b(kName, &db, 0, qeinfo_tc_compare, flags);
    if (rc != 0 && (flags & TC_FLAG_EXISTING)) return 0;
    return rc;
}

void qeinfo_tc_shutdown(void) {
    std::lock_guard<std::mutex> g(lock);
    tc_close_b(db);
    db = nullptr;
    queueinfo_last_trim = 0;
}

void qeinfo_tc_remove_if_empty(void) {
    std::lock_guard<std::mutex> g(lock);
    tc_close_and_remove_empty_b(&db, nullptr, kName);
}

int qeinfo_tc_isopen(void) {
    std::lock_guard<std::mutex> g(lock);
    return db != nullptr ? 1 : 0;
}

int qeinfo_tc_find(const char *id, qeinfo_t *record) {
    std::lock_guard<std::mutex> g(lock);
    if (db == nullptr) return 0;
    xlog(XLOG_DEBUG, "%s: enter qeid `%s'\n", __func__, id != nullptr ? id : "");
    return find_locked(id, record) ? 1 : 0;
}

void qeinfo_tc_update(QE *qe, zrp_status_t status) {
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, id, static_cast<int>(status));
    if (*id == '\0') return;
    qeinfo_t record;
    qeinfo_init(&record);
    {
        // One lock over the read and the put, so two updates of one id
        // cannot lose each other's change.
        std::lock_guard<std::mutex> g(lock);
        if (db != nullptr) {
            // The result is not tested: for an id without a stored value, the record from
            // qeinfo_init is updated and put as a new one. qeinfo_tc_set_status, by contrast,
            // writes only ids already stored.
            find_locked(id, &record);
            qeinfo_update(&record, status, qe);
            put_locked(__func__, id, &record);
        }
    }
    qeinfo_destroy(&record);
}

void qeinfo_tc_set_status(const char *id, zrp_status_t status) {
    xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, id != nullptr ? id : "",
         static_cast<int>(status));
    qeinfo_t record;
    qeinfo_init(&record);
    {
        std::lock_guard<std::mutex> g(lock);
        // A null id ends here too, since find_locked rejects it before put_locked would take its
        // length.
        if (find_locked(id, &record)) {
            qeinfo_update(&record, status, nullptr);
            put_locked(__func__, id, &record);
        }
    }
    qeinfo_destroy(&record);
}

void qeinfo_tc_trim(unsigned int maximum, time_t now) {
    std::lock_guard<std::mutex> g(lock);
    if (db == nullptr) return;
    // Only a committed trim sets the time, so a failed one may be tried again in the same second.
    if (queueinfo_last_trim >= now) {
        xlog(XLOG_DEBUG2, "%s: already trimmed this second\n", __func__);
        return;
    }
    uint64_t count = tcbdbrnum(db);
    if (count <= maximum) {
        xlog(XLOG_DEBUG2, "%s: have %lld records, max limit is %d\n", __func__,
             static_cast<long long>(count), static_cast<int>(maximum));
        return;
    }
    // The deletions share one transaction, which is committed even when the loop stops early, so
    // those made before an error stay.
    if (!tcbdbtranbegin(db)) {
        int ecode = tcbdbecode(db);
        xlog(XLOG_ERROR, "%s: could not start transaction: error %d: %s\n", __func__, ecode,
             tcbdberrmsg(ecode));
        return;
    }
    xlog(XLOG_DEBUG, "%s: removing %lld records\n", __func__, static_cast<long long>(count - maximum));
    BDBCUR *cur = tcbdbcurnew(db);
    tcbdbcurfirst(cur);
    // With 1005 records and a maximum of 1000 the loop runs five times and deletes the first five
    // keys. tcbdbcurout moves the cursor to the next record, so there is no separate step forward.
    while (count > maximum) {
        int ksize = 0;
        char *key = static_cast<char *>(tcbdbcurkey(cur, &ksize));
        if (key == nullptr) break;
        if (!tcbdbcurout(cur)) {
            int ecode = tcbdbecode(db);
            xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%.*s': error %d: %s\n", __func__, ksize,
                 key, ecode, tcbdberrmsg(ecode));
            free(key);
            break;
        }
        free(key);
        --count;
    }
    tcbdbcurdel(cur);
    if (tcbdbtrancommit(db)) {
        queueinfo_last_trim = now;
        xlog(XLOG_DEBUG, "%s: new record count is %lld\n", __func__,
             static_cast<long long>(tcbdbrnum(db)));
    } else {
        int ecode = tcbdbecode(db);
        xlog(XLOG_ERROR, "%s: could not commit transaction: error %d: %s\n", __func__, ecode,
             tcbdberrmsg(ecode));
    }
}

}  // extern "C"
