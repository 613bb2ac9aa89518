// SAT store: the operation table, loading, legacy files, export, shutdown.
#include "store/sat_db.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "base/hex.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "store/dirinfo.h"
#include "store/persist.h"
#include "store/sat_leveldb.h"
#include "store/sat_tc.h"
#include "store/storage.h"

namespace {

// Positional initialisers: the slots follow the member order of sat_db_ops_t, so reordering its
// members means reordering both tables. A null slot is allowed because the wrappers below test
// their slot before calling it.
constexpr sat_db_ops_t kTcOps = {sat_tc_init,        sat_tc_shutdown,   sat_tc_pool_init, sat_tc_pool_clear,
                                 sat_tc_loadall,     sat_tc_save,       sat_tc_save_data, sat_tc_remove,
                                 sat_tc_remove_entry, sat_tc_expire,    sat_tc_create,    sat_tc_restore,
                                 sat_tc_persist,     sat_tc_add_if_new, nullptr};
// Shares the in-memory operations with the table above and differs in init, shutdown, loadall,
// save_data and remove_entry. A change to one of the shared sat_tc functions therefore affects
// both backends.
constexpr sat_db_ops_t kLeveldbOps = {sat_leveldb_init,         sat_leveldb_shutdown, sat_tc_pool_init,
                                      sat_tc_pool_clear,        sat_leveldb_loadall,  sat_tc_save,
                                      sat_leveldb_save_data,    sat_tc_remove,        sat_leveldb_remove_entry,
                                      sat_tc_expire,            sat_tc_create,        sat_tc_restore,
                                      sat_tc_persist,           sat_tc_add_if_new,    nullptr};

// The active table, a private copy that the wrappers read without a lock. It starts as the TC
// table, so the wrappers work even if no backend is ever chosen.
sat_db_ops_t ops = kTcOps;

// Treats null like zero length, so sat_add_entry can test fields that were never filled in.
bool empty(const vbuf_t *v) { return v == nullptr || vbuf_length(v) == 0; }

void set_text(vbuf_t **field, const vbuf_t *value) {
    vbuf_setvbuf(field, vbuf_tostring(value), vbuf_length(value));
}

}  // namespace

extern "C" {

// Copies the whole table, so operations of two backends never mix. Choose the backend before
// sat_db_init: a later switch would send the shutdown to a backend whose init did not run. An
// unknown value is logged and leaves the current table in place.
void sat_db_setbackend(backend_t backend) {
    switch (backend) {
    case BACKEND_TC: ops = kTcOps; break;
    case BACKEND_LEVELDB: ops = kLeveldbOps; break;
    default:
        xlog(XLOG_FAC_SAT | XLOG_INFO, "%s: backend %d is not supported, keeping the current one\n", __func__,
             static_cast<int>(backend));
        break;
    }
}

// An empty slot counts as success here and in the other wrappers that return a value: they give 0.
int sat_db_init(void) { return ops.init != nullptr ? ops.init() : 0; }

void sat_db_shutdown(void) {
    if (ops.shutdown != nullptr) ops.shutdown();
}

void sat_db_pool_init(satpool_t *pool) {
    if (ops.pool_init != nullptr) ops.pool_init(pool);
}

void sat_db_pool_clear(satpool_t *pool) {
    if (ops.pool_clear != nullptr) ops.pool_clear(pool);
}

int sat_db_loadall(void) {
    int rc = ops.loadall != nullptr ? ops.loadall() : 0;
    periodic_log(nullptr, nullptr);
    return rc;
}

int sat_db_save(satentry_t *entry) { return ops.save != nullptr ? ops.save(entry) : 0; }

int sat_db_save_data(satentry_t *entry, const vbuf_t *value) {
    return ops.save_data != nullptr ? ops.save_data(entry, value) : 0;
}

void sat_db_remove(satentry_t *entry, int from_pool_list) {
    if (ops.remove != nullptr) ops.remove(entry, from_pool_list);
}

void sat_db_remove_entry(satentry_t *entry) {
    if (ops.remove_entry != nullptr) ops.remove_entry(entry);
}

void sat_db_expire(time_t now) {
    if (ops.expire != nullptr) ops.expire(now);
}

int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr, const vbuf_t *destkey) {
    return ops.create != nullptr ? ops.create(cc, qe, pool, sourceaddr, destkey) : 0;
}

void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const vbuf_t *destkey) {
    if (ops.restore != nullptr) ops.restore(cc, pool, info, destkey);
}

void sat_db_persist(satarg_t *arg) {
    if (ops.persist != nullptr) ops.persist(arg);
}

int sat_db_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry) {
    return ops.add_if_new != nullptr ? ops.add_if_new(pool, destkey, entry) : 0;
}

void sat_db_clear(void) {
    if (ops.clear != nullptr) ops.clear();
}

// ---- loading ------------------------------------------------------------------------------

int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags, time_t now) {
    // Keys are always 16 bytes here; another length is not a record of
    // this store.
    if (key == nullptr || keylen != STORE_UUID_LEN) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: ignoring record with a key of %d bytes\n", __func__, keylen);
        // Returns before anything is allocated, so there is nothing to release on this path.
        return -1;
    }
    vbuf_t poolname, destkey;
    vbuf_init0(&poolname);
    vbuf_init0(&destkey);
    // The pool name and destination key come back separately because they decide where the entry
    // is filed. A null result leaves rc at -1.
    satentry_t *e = storage_unpack_sat(value, valuelen, &poolname, &destkey);
    int rc = -1;
    if (e != nullptr) {
        // The key is raw bytes without a terminating NUL; copy and compare it by STORE_UUID_LEN,
        // not with string functions.
        e->uuid = static_cast<char *>(oqa_malloc(STORE_UUID_LEN));
        if (e->uuid == nullptr) {
            satentry_free(e);
        } else {
            memcpy(e->uuid, key, STORE_UUID_LEN);
            // Adds the caller's flags to those the entry already has instead of replacing them.
            e->flags |= flags;
            // Hands the entry over: on failure it has already been freed, so e must not be touched
            // after this call.
            rc = sat_add_for_pool(vbuf_tostring(&poolname), &destkey, e, now);
            periodic_log("loaded SAT entry from the database", nullptr);
        }
    }
    vbuf_freeptr(&poolname);
    vbuf_freeptr(&destkey);
    return rc;
}

int sat_add_entry(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry, time_t now) {
    static const char *const kFn = "sat_add_entry";
    // From here on the function owns the entry. It ends up in the pool (0) or is freed (-1), so a
    // caller must not free it after either result.
    if (entry == nullptr) return -1;
    const char *why = nullptr;
    if (pool == nullptr) {
        why = "no pool";
    } else if (empty(destkey)) {
        why = "no destination";
    } else if (empty(entry->sourceaddr)) {
        why = "no source address";
    } else if (empty(entry->sat_sourceaddr)) {
        why = "no pool address";
    } else if (entry->expire == -1 || entry->expire <= now) {
        why = "expired";
    } else if (!satpool_contains(pool, entry->sat_sourceaddr)) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: ignoring old SAT record with address %s\n", kFn,
             vbuf_tostring(entry->sat_sourceaddr));
        satentry_free(entry);
        return -1;
    } else if (sat_db_add_if_new(pool, destkey, entry) != 0) {
        satentry_free(entry);
        return -1;
    } else {
        return 0;
    }
    // Reached by the branches that set why; the others have returned. The entry is logged before
    // it is freed because the line prints its source address.
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: entry from `%s' refused: %s\n", kFn, vbuf_notnull(entry->sourceaddr), why);
    satentry_free(entry);
    return -1;
}

int sat_add_for_pool(const char *poolname, const vbuf_t *destkey, satentry_t *entry, time_t now) {
    satpool_t *pool = satpool_find(poolname);
    if (pool == nullptr) {
        // Frees the entry for an unknown pool too, so ownership passes to this function just as
        // with sat_add_entry.
        satentry_free(entry);
        return -1;
    }
    return sat_add_entry(pool, destkey, entry, now);
}

// ---- legacy spool files -----------------------------------------------------------------

void satentry_load(satpool_t *pool, const char *path, time_t now) {
    static const char *const kFn = "satentry_load";
    if (path == nullptr) return;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: could not open SAT entry file %s\n", kFn, path);
        return;
    }
    satentry_t *e = satentry_create();
    vbuf_t line, value, poolname, destkey;
    vbuf_init0(&line);
    vbuf_init0(&value);
    vbuf_init0(&poolname);
    vbuf_init0(&destkey);
    struct Field {
        const char *key;
        vbuf_t **field;
    };
    const Field texts[] = {{"sourceaddr", &e->sourceaddr},     {"sat", &e->sat_sourceaddr},
                           {"username", &e->username},         {"reference", &e->reference},
                           {"references", &e->references},     {"route", &e->route},
                           {"messageid", &e->messageid},       {"sourcefullname", &e->sourcefullname},
                           {"destfullname", &e->destfullname}, {"subject", &e->subject},
                           {"origdestaddr", &e->destaddr}};
    while (e != nullptr && vbuf_gets(&line, fp) >= 0) {
        const char *l = vbuf_tostring(&line);
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: read: %s\n", kFn, l);
        // These two values select the pool and the list, so they stay outside the entry.
        // "destaddr" is the destination key, which is "x" in a pool with IGNORE_DESTADDR; the real
        // destination is in "origdestaddr" and goes to e->destaddr.
        if (persist_parsestring(l, "poolname", &poolname) || persist_parsestring(l, "destaddr", &destkey)) continue;
        if (persist_parseint(l, "origmessage_charset", &e->origmessage_charset)) continue;
        if (persist_parsetime(l, "expire", &e->expire)) continue;
        if (persist_parsestring(l, "origmessage", &value)) {
            // The quoted text is stored as hex, two digits a byte. The mask drops an odd last
            // digit: 7 digits give a 4-byte buffer, and 6 digits are decoded into 3 bytes.
            std::string bytes(static_cast<size_t>(vbuf_length(&value)) / 2 + 1, '\0');
            int n = hex_decode2(vbuf_tostring(&value), bytes.data(), vbuf_length(&value) & ~1);
            vbuf_setvbuf(&e->origmessage, bytes.data(), n);
            continue;
        }
        // The first matching key ends the search; a line that matches none is ignored.
        for (const Field &f : texts) {
            if (persist_parsestring(l, f.key, &value)) {
                set_text(f.field, &value);
                break;
            }
        }
    }
    fclose(fp);
    bool keep_file = false;
    if (e != nullptr) {
        // A pool name in the file overrides the caller's pool, which serves when the file names
        // none. If the named pool is unknown, pool becomes null and the entry is dropped instead
        // of landing in the caller's pool.
        if (vbuf_length(&poolname) > 0 && (pool == nullptr || strcmp(pool->name, vbuf_tostring(&poolname)) != 0)) {
            pool = satpool_find(vbuf_tostring(&poolname));
        }
        if (pool == nullptr) {
            xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: can't find SAT pool %s wanted in file %s\n", kFn,
                 vbuf_tostring(&poolname), path);
            satentry_free(e);
        } else {
            e->flags |= SATENTRY_FROM_FILE;
            // Until its record is written the file is the entry's only copy.
            e->filename = xstrdup(path);
            satentry_t *added = e;
            // The order of the two tests matters: sat_add_entry frees the entry when it fails, so
            // its flags may be read only after a 0. Neither store flag set means that no record
            // was written.
            if (sat_add_entry(pool, &destkey, e, now) == 0 &&
                !(added->flags & (SATENTRY_IN_TC | SATENTRY_IN_LEVELDB))) {
                xlog(XLOG_FAC_SAT | XLOG_WARNING, "%s: entry of %s not stored, keeping the file\n", kFn, path);
                keep_file = true;
            }
        }
    }
    // Files of refused entries and of unknown pools are deleted as well, so they are not read
    // again at the next load.
    if (!keep_file) oqa_unlink(path);
    periodic_log("loaded SAT entry", nullptr);
    vbuf_freeptr(&line);
    vbuf_freeptr(&value);
    vbuf_freeptr(&poolname);
    vbuf_freeptr(&destkey);
}

int sat_file_remove(satentry_t *entry) {
    // With PERSISTFILES off, or for an entry that has no file, nothing is deleted. The result is 0
    // in either case, and the entry itself is neither freed nor changed here.
    if (entry == nullptr || !persistfiles || entry->filename == nullptr) return 0;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: using filename %s\n", __func__, entry->filename);
    dirinfo_unlink(entry->dirinfo, entry->filename);
    return 0;
}

// ---- walks, export, shutdown ------------------------------------------------------------

void satpools_persistall(void) {
    vbuf_owner empty_dest;
    // Starts the same walk as sat_export, but without an output file and with the third member 0
    // instead of 1.
    satarg_t arg{nullptr, xgetsecs2(__func__), 0, nullptr, &empty_dest, nullptr};
    sat_db_persist(&arg);
}

void sat_export(FILE *fp) {
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: enter, %d pools\n", __func__, satpool_count());
    vbuf_owner empty_dest;
    satarg_t arg{nullptr, xgetsecs2(__func__), 1, fp, &empty_dest, nullptr};
    sat_db_persist(&arg);
}

void satpools_shutdown(void) {
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: saving %d SAT pools\n", __func__, satpool_count());
    // With PERSISTFILES on, changes were saved as they happened, so the full save is needed only
    // when it is off. It must come before sat_db_shutdown, because it writes through the store
    // that call closes.
    if (!persistfiles) satpools_persistall();
    sat_db_shutdown();
}

}  // extern "C"
