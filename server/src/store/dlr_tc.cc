// Delivery-report backend on a Tokyo Cabinet hash file.
#include "store/dlr_tc.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/xtime.h"
#include "store/dlr.h"
#include "store/tcdriver.h"

namespace {

constexpr const char *kName = "dlr";
constexpr const char *kRebuild = "dlr-rebuild";
constexpr int kNoRecord = 22;  // the library's "no record found"

std::mutex dblock;  // guards db and every call on it
TCHDB *db = nullptr;

void log_tc_error(const char *fn, const char *what, const char *id, TCHDB *h) {
    int ecode = tchdbecode(h);
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not %s dlr %s: error %d: %s\n", fn, what, id, ecode,
         tchdberrmsg(ecode));
}

// The store's view of a loaded record: where it is, and that it is written.
void mark_loaded(dlr_t *dlr) {
    dlr->flags &= ~(DLRF_DIRTY | DLRF_IN_TC | DLRF_IN_LEVELDB);
    dlr->flags |= DLRF_IN_TC;
}

// Puts the finished rebuild file in place of "dlr" (dblock held): synced
// first, so that the rename can only ever expose a complete file.  0, or
// the result of opening "dlr" again.
int swap_in_rebuild(TCHDB *rebuild) {
    bool ok = tchdbsync(rebuild);
    tc_close(rebuild);
    tc_close(db);
    db = nullptr;
    vbuf_t from;
    vbuf_t to;
    vbuf_init0(&from);
    vbuf_init0(&to);
    tc_getdbpath(kRebuild, &from);
    tc_getdbpath(kName, &to);
    if (!ok || rename(vbuf_tostring(&from), vbuf_tostring(&to)) != 0) {
        xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not replace `%s' with `%s', keeping it\n", __func__,
             vbuf_tostring(&to), vbuf_tostring(&from));
        tc_remove(kRebuild);
    }
    vbuf_freeptr(&from);
    vbuf_freeptr(&to);
    return tc_init(kName, &db, 0);
}

// Abandons a rebuild that could not be written; "dlr" stays as it is.
void drop_rebuild(TCHDB *rebuild) {
    tc_close(rebuild);
    tc_remove(kRebuild);
}

// A fresh, empty rebuild file (a leftover of an interrupted start is
// deleted first), or null.
TCHDB *open_rebuild() {
    tc_remove(kRebuild);
    TCHDB *rebuild = nullptr;
    if (tc_init(kRebuild, &rebuild, 0) != 0) return nullptr;
    return rebuild;
}

// Copies every record of "dlr" except the keys in drop into a rebuild file
// and puts it in place (dblock held).
int rebuild_without(const std::unordered_set<std::string> &drop) {
    TCHDB *rebuild = open_rebuild();
    if (rebuild == nullptr) return 0;
    TCXSTR *k = tcxstrnew();
    TCXSTR *v = tcxstrnew();
    bool ok = tchdbiterinit(db);
    while (ok && tchdbiternext3(db, k, v)) {
        std::string key(static_cast<const char *>(tcxstrptr(k)), static_cast<size_t>(tcxstrsize(k)));
        if (drop.count(key) != 0) continue;
        ok = tchdbput(rebuild, tcxstrptr(k), tcxstrsize(k), tcxstrptr(v), tcxstrsize(v));
    }
    tcxstrdel(k);
    tcxstrdel(v);
    if (!ok) {
        int ecode = tchdbecode(rebuild);
        xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not write `%s': error %d: %s\n", __func__, kRebuild,
             ecode, tchdberrmsg(ecode));
        drop_rebuild(rebuild);
        return 0;
    }
    return swap_in_rebuild(rebuild);
}

}  // namespace

extern "C" {

int dlr_tc_init2(int flags) {
    std::lock_guard<std::mutex> g(dblock);
    if (db != nullptr) return 0;
    int rc = tc_init2(kName, &db, 0, flags);
    if (rc != 0 && (flags & TC_FLAG_EXISTING)) return 0;
    return rc;
}

int dlr_tc_init(void) { return dlr_tc_init2(0); }

void dlr_tc_shutdown(void) {
    std::lock_guard<std::mutex> g(dblock);
    tc_close(db);
    db = nullptr;
}

long long dlr_tc_count(void) {
    std::lock_guard<std::mutex> g(dblock);
    return db != nullptr ? static_cast<long long>(tchdbrnum(db)) : 0;
}

int dlr_tc_save(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr) return -1;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
    int rc = dlr_pack_and_store(dlr, [](const char *id, const vbuf_t *value) {
        std::lock_guard<std::mutex> g(dblock);
        if (db == nullptr) return -1;
        if (tchdbput(db, id, static_cast<int>(strlen(id)), vbuf_tostring(value), vbuf_length(value))) {
            return 0;
        }
        log_tc_error("dlr_tc_save", "save", id, db);
        return -1;
    });
    if (rc == 0) dlr_flags_update(dlr, DLRF_IN_TC, 0);
    return rc;
}

int dlr_tc_remove(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr || !(dlr->flags & DLRF_IN_TC)) return 0;
    std::lock_guard<std::mutex> g(dblock);
    if (db == nullptr) return 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
    if (!tchdbout(db, dlr->id, static_cast<int>(strlen(dlr->id))) && tchdbecode(db) != kNoRecord) {
        log_tc_error(__func__, "remove", dlr->id, db);
        return -1;
    }
    dlr_flags_update(dlr, 0, DLRF_IN_TC);
    return 0;
}

void dlr_tc_remove_if_empty(void) {
    std::lock_guard<std::mutex> g(dblock);
    tc_close_and_remove_empty(&db, nullptr, kName);
}

int dlr_tc_loadall(int readonly) {
    std::lock_guard<std::mutex> g(dblock);
    if (db == nullptr) return 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: dlr database has %lld entries\n", __func__,
         static_cast<long long>(tchdbrnum(db)));
    time_t now = xgetsecs2(__func__);
    TCHDB *rebuild = nullptr;
    if (!readonly) {
        rebuild = open_rebuild();
        if (rebuild == nullptr) {
            xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not create `%s', loading without rebuilding\n",
                 __func__, kRebuild);
        }
    }
    bool rebuild_ok = rebuild != nullptr;
    std::unordered_set<std::string> undecodable;
    int loaded = 0;
    int skipped = 0;
    TCXSTR *k = tcxstrnew();
    TCXSTR *v = tcxstrnew();
    tchdbiterinit(db);
    while (tchdbiternext3(db, k, v)) {
        const char *key = static_cast<const char *>(tcxstrptr(k));
        int keylen = tcxstrsize(k);
        dlr_t *dlr =
            dlr_create_from_record(key, keylen, static_cast<const char *>(tcxstrptr(v)), tcxstrsize(v));
        if (dlr == nullptr) {
            undecodable.emplace(key, static_cast<size_t>(keylen));
            ++skipped;
            dlr_load_progress(loaded, skipped);
            continue;
        }
        if (!dlr_allow_load(dlr, now)) {
            dlr_free(dlr);
            ++skipped;
            dlr_load_progress(loaded, skipped);
            continue;
        }
        mark_loaded(dlr);
        std::string id(dlr->id);
        if (dlr_cache_from_load(dlr) != 0) {
            // The held copy (from LevelDB) wins.  Without a rebuild this
            // copy stays in the file, so the held record learns of it and
            // deletes it with its own next save or removal.
            if (readonly) dlr_addflags_byid(id.c_str(), DLRF_IN_TC);
            dlr_free(dlr);
            ++skipped;
            dlr_load_progress(loaded, skipped);
            continue;
        }
        ++loaded;
        if (rebuild_ok && !tchdbput(rebuild, key, keylen, tcxstrptr(v), tcxstrsize(v))) {
            log_tc_error(__func__, "copy", id.c_str(), rebuild);
            rebuild_ok = false;
        }
        dlr_load_progress(loaded, skipped);
    }
    tcxstrdel(k);
    tcxstrdel(v);
    int rc = 0;
    if (rebuild != nullptr) {
        if (rebuild_ok) {
            rc = swap_in_rebuild(rebuild);
        } else {
            drop_rebuild(rebuild);
        }
    } else if (readonly && !undecodable.empty()) {
        rc = rebuild_without(undecodable);
    }
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: loaded %lld entries\n", __func__,
         db != nullptr ? static_cast<long long>(tchdbrnum(db)) : 0LL);
    return rc;
}

}  // extern "C"
