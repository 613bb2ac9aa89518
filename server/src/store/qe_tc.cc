// Queue-entry backend on a Tokyo Cabinet hash file.
#include "store/qe_tc.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/xtime.h"
#include "store/tcdriver.h"

namespace {

// Stores queue entries in one Tokyo Cabinet hash file, reached through a single handle that
// qe_tc_lock guards. Saving goes through qe_db_pack_and_store, which encodes the entry and hands
// the bytes to qe_tc_store_qe; loading and export share walk, which decodes each record and passes
// the entry to a callback. A null handle means that no file is open: counting, walking and
// removing then succeed with nothing to do, while a put fails.
constexpr const char *kName = "qe";
constexpr int kNoRecord = 22;  // the library's "no record found"

std::mutex qe_tc_lock;  // guards db and every call on it
TCHDB *db = nullptr;

// A callback of walk owns the entry it gets, so this one frees it after printing.
int print_and_free(QE *qe, const char *, void *arg) {
    queue_printxml(static_cast<FILE *>(arg), qe);
    qe_free0(qe);
    return 0;
}

// Prints without freeing, since the orphans stay in the list that qe_db_orphans returned.
void print_orphan(void *item, void *arg) {
    queue_printxml(static_cast<FILE *>(arg), static_cast<const QE *>(item));
}

// Every record to func; undecodable ones are deleted when drop_bad.
int walk(qe_load_one_t func, void *arg, bool drop_bad) {
    // Taken once, so that every record of a walk is decoded against the same time.
    time_t now = xgetsecs2("qe_tc_loadall_with");
    std::vector<std::string> undecodable;
    TCXSTR *k = tcxstrnew();
    TCXSTR *v = tcxstrnew();
    {
        std::unique_lock<std::mutex> g(qe_tc_lock);
        if (db == nullptr) {
            tcxstrdel(k);
            tcxstrdel(v);
            return 0;
        }
        tchdbiterinit(db);
        // The loader runs without the lock (it may save); nothing else uses
        // the file while the store loads.
        while (tchdbiternext3(db, k, v)) {
            // k and v belong to this walk, so they can be read without the lock. The next step of
            // the iterator overwrites them, which is why the key of an undecodable record is
            // copied.
            g.unlock();
            const char *key = static_cast<const char *>(tcxstrptr(k));
            int keylen = tcxstrsize(k);
            if (qe_db_add_from_data(key, keylen, static_cast<const char *>(tcxstrptr(v)), tcxstrsize(v),
                                    now, func, arg, QE_FLAG_IN_TC) != 0) {
                undecodable.emplace_back(key, static_cast<size_t>(keylen));
            }
            g.lock();
        }
        // Only the records that cannot be read go; everything else, orphans
        // included, stays stored.
        if (!drop_bad) undecodable.clear();
        // The deletions wait until the iterator has reached the end, so they cannot disturb its
        // course through the file.
        for (const std::string &key : undecodable) {
            xlog(XLOG_WARNING, "%s: deleting undecodable qe record `%s'\n", "qe_tc_loadall_with",
                 key.c_str());
            if (db != nullptr && !tchdbout(db, key.data(), static_cast<int>(key.size()))) {
                xlog(XLOG_ERROR, "%s: could not remove qe `%s'\n", "qe_tc_loadall_with", key.c_str());
            }
        }
    }
    tcxstrdel(k);
    tcxstrdel(v);
    return 0;
}


}  // namespace

extern "C" {

int qe_tc_init(void) { return qe_tc_init2(0); }

int qe_tc_init2(int flags) {
    std::lock_guard<std::mutex> g(qe_tc_lock);
    // A second init keeps the open handle and returns 0.
    if (db != nullptr) return 0;
    int rc = tc_init2(kName, &db, 0, flags);
    // A caller that asks only for an existing file gets 0 even when the open fails.
    if (rc != 0 && (flags & TC_FLAG_EXISTING)) return 0;
    return rc;
}

void qe_tc_shutdown(void) {
    std::lock_guard<std::mutex> g(qe_tc_lock);
    tc_close(db);
    db = nullptr;
}

long long qe_tc_count(void) {
    std::lock_guard<std::mutex> g(qe_tc_lock);
    return db != nullptr ? static_cast<long long>(tchdbrnum(db)) : 0;
}

int qe_tc_save(connector_t *c, QE *qe, vbuf_t *buffer) { return qe_tc_store(c, qe, buffer); }

int qe_tc_store(connector_t *c, QE *qe, vbuf_t *buffer) {
    return qe_db_pack_and_store(c, qe, buffer, qe_tc_store_qe);
}

int qe_tc_store_qe(connector_t *c, QE *qe, vbuf_t *buffer) {
    const char *id = qe_id_s(qe);
    int ecode = 0;
    {
        std::lock_guard<std::mutex> g(qe_tc_lock);
        if (db == nullptr) {
            // Without a file the put counts as failed with this code, so the caller gets -1 and a
            // logged message instead of a silent loss.
            ecode = TCEINVALID;
        } else if (!tchdbput(db, id, static_cast<int>(strlen(id)), vbuf_tostring(buffer),
                             vbuf_length(buffer))) {
            // The error code is fetched under the same lock as the put, before another thread's
            // call can replace it; the logging below then needs no lock.
            ecode = tchdbecode(db);
        }
    }
    if (ecode == 0) {
        qe->flags |= QE_FLAG_IN_TC;
        return 0;
    }
    const char *name = qe_db_connector_name(c);
    if (name != nullptr) {
        qe_db_connector_log(c, XLOG_ERROR, "%s: %s could not save qe %s, errmsg='%s'\n", __func__, name,
                            id, tchdberrmsg(ecode));
    } else {
        xlog(XLOG_ERROR, "%s: could not save qe %s, errmsg='%s'\n", __func__, id, tchdberrmsg(ecode));
    }
    return -1;
}

int qe_tc_remove(QE *qe) {
    const char *id = qe_id_s(qe);
    std::lock_guard<std::mutex> g(qe_tc_lock);
    if (db == nullptr) return 0;
    xlog(XLOG_DEBUG2, "%s: enter id %s\n", __func__, id);
    // tchdbout also fails when the key is absent. Code 22 is therefore taken as success and clears
    // the flag like a real delete, so removing an entry twice gives 0 both times.
    if (!tchdbout(db, id, static_cast<int>(strlen(id))) && tchdbecode(db) != kNoRecord) {
        xlog(XLOG_ERROR, "%s: could not remove qe `%s'\n", __func__, id);
        return -1;
    }
    qe->flags &= ~QE_FLAG_IN_TC;
    return 0;
}

// Meant to be called after each successful delete: with two records left, the first removal keeps
// the file and the second, leaving 0, closes and deletes it.
void qe_tc_remove_if_empty(void) {
    std::lock_guard<std::mutex> g(qe_tc_lock);
    tc_close_and_remove_empty(&db, nullptr, kName);
}

int qe_tc_loadall_with(qe_load_one_t func, void *arg) { return walk(func, arg, true); }

int qe_tc_loadall(void) { return qe_tc_loadall_with(qe_db_loader(), nullptr); }

void qe_tc_export(FILE *fp) {
    // Passing false for drop_bad keeps undecodable records, so an export leaves the file as it
    // found it.
    walk(print_and_free, fp, false);
    list_t *orphans = qe_db_orphans();
    xlog(XLOG_INFO, "%s: export %d orphans from %p\n", __func__, orphans != nullptr ? list_size(orphans) : 0,
         static_cast<void *>(orphans));
    if (orphans != nullptr) list_foreach(orphans, print_orphan, fp);
}

}  // extern "C"
