// LevelDB layer: paths, shared options, open/close, read, write, walk.
#include "store/ldb.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>

#include "base/log.h"
#include "base/xtime.h"

namespace {

// Plain data only, so the state is valid even for callers that run during
// static initialisation.
std::mutex state_lock;  // guards everything below
char *spooldir = nullptr;
int db_counter = 0;
// The three option sets are non-null exactly while db_counter is above zero. Reads and writes use
// them without the lock, relying on the reference their open database holds.
leveldb_readoptions_t *readoptions = nullptr;
leveldb_writeoptions_t *writeoptions = nullptr;
leveldb_writeoptions_t *syncoptions = nullptr;
// Tables written from now on carry a filter of their keys, so that a read
// of a key that is not there (a new message's route-log record) skips the
// tables instead of reading one of their blocks.  Tables without one, and
// databases opened without it, read as before.
leveldb_filterpolicy_t *keyfilter = nullptr;

// Takes one reference on the shared options; false when they cannot be made.
bool options_acquire() {
    std::lock_guard<std::mutex> g(state_lock);
    // Only the first reference creates the objects. A failure returns with the counter still 0, so
    // the next open tries again from scratch.
    if (db_counter == 0) {
        readoptions = leveldb_readoptions_create();
        writeoptions = leveldb_writeoptions_create();
        syncoptions = leveldb_writeoptions_create();
        if (readoptions == nullptr || writeoptions == nullptr || syncoptions == nullptr) {
            if (readoptions != nullptr) leveldb_readoptions_destroy(readoptions);
            if (writeoptions != nullptr) leveldb_writeoptions_destroy(writeoptions);
            if (syncoptions != nullptr) leveldb_writeoptions_destroy(syncoptions);
            readoptions = nullptr;
            writeoptions = nullptr;
            syncoptions = nullptr;
            return false;
        }
        leveldb_writeoptions_set_sync(syncoptions, 1);
        // The 10 is the number of filter bits spent per key. A null filter does not fail the
        // acquire; ldb_open2 then opens the database without one.
        keyfilter = leveldb_filterpolicy_create_bloom(10);
    }
    ++db_counter;
    return true;
}

// Gives back one reference; the last one destroys the shared objects. The database must be closed
// by then, since it goes on using the filter while it is open.
void options_release() {
    std::lock_guard<std::mutex> g(state_lock);
    // A release without a matching acquire is ignored, so the counter cannot go below zero.
    if (db_counter <= 0) return;
    if (--db_counter == 0) {
        leveldb_readoptions_destroy(readoptions);
        leveldb_writeoptions_destroy(writeoptions);
        leveldb_writeoptions_destroy(syncoptions);
        if (keyfilter != nullptr) leveldb_filterpolicy_destroy(keyfilter);
        keyfilter = nullptr;
        readoptions = nullptr;
        writeoptions = nullptr;
        syncoptions = nullptr;
    }
}

// Only a negative keylen measures the string: "ab" with -1 gives 2, while 0 means an empty key. A
// key that contains NUL bytes needs its explicit length.
size_t key_length(const char *key, int keylen) {
    return keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
}

}  // namespace

extern "C" {

void ldb_set_spooldir(const char *path) {
    // The copy is made before the old string is freed, so path may be the very pointer that
    // ldb_get_spooldir returned.
    char *copy = (path != nullptr && *path != '\0') ? xstrdup(path) : nullptr;
    std::lock_guard<std::mutex> g(state_lock);
    oqa_free(spooldir);
    spooldir = copy;
}

const char *ldb_get_spooldir(void) {
    std::lock_guard<std::mutex> g(state_lock);
    return spooldir;
}

// With the spool directory "/data" and the name "qe" the result is "/data/leveldb/qe".
int ldb_build_path(vbuf_t *buf, const char *name) {
    if (buf == nullptr) return 0;
    vbuf_init(buf);
    const char *dir = ldb_get_spooldir();
    if (dir == nullptr) return vbuf_append(buf, name);
    vbuf_append(buf, dir);
    vbuf_append(buf, "/leveldb");
    struct stat st;
    if (stat(vbuf_tostring(buf), &st) != 0) {
        // mkdir makes only the last component, so the spool directory itself must exist. EEXIST
        // means another thread or process created the directory after the stat. Any other failure
        // is just logged, and the path is still built.
        if (mkdir(vbuf_tostring(buf), 0770) != 0 && errno != EEXIST) {
            xlog(XLOG_ERROR, "%s: could not create `%s': %s\n", "ldb_build_path", vbuf_tostring(buf),
                 strerror(errno));
        }
    }
    vbuf_appendbyte(buf, '/');
    return vbuf_append(buf, name);
}

leveldb_t *ldb_open(const char *name) { return ldb_open2(name, nullptr); }

leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *comparator) {
    static const char *const kFn = "ldb_open2";
    if (name == nullptr) return nullptr;
    vbuf_owner path;
    ldb_build_path(&path, name);
    // From here on this open holds a reference, which keeps keyfilter in place while it is read
    // below without the lock.
    if (!options_acquire()) {
        return nullptr;
    }
    leveldb_options_t *options = leveldb_options_create();
    leveldb_options_set_create_if_missing(options, 1);
    if (comparator != nullptr) leveldb_options_set_comparator(options, comparator);
    // A comparator of its own may take keys of other bytes as equal, which
    // a filter of the bytes would not find.
    if (comparator == nullptr && keyfilter != nullptr) leveldb_options_set_filter_policy(options, keyfilter);
    char *err = nullptr;
    leveldb_t *db = leveldb_open(options, vbuf_tostring(&path), &err);
    // The options object is needed only during the open call. The comparator and the filter it
    // pointed to stay in use by the database.
    leveldb_options_destroy(options);
    if (err != nullptr || db == nullptr) {
        xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", kFn,
             err != nullptr ? err : "unknown", vbuf_tostring(&path));
        leveldb_free(err);
        if (db != nullptr) leveldb_close(db);
        // Returns the reference taken above, so a failed open leaves the count as it was.
        options_release();
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", kFn, name,
         static_cast<void *>(db), vbuf_tostring(&path));
    return db;
}

int ldb_open_once(leveldb_t **db, const char *name) {
    if (db == nullptr) return -1;
    // The test and the assignment take no lock, so calls for the same variable must not overlap.
    if (*db != nullptr) return 0;
    *db = ldb_open(name);
    return *db != nullptr ? 0 : -1;
}

void ldb_close(leveldb_t *db) {
    if (db == nullptr) return;
    // The database goes first, because the release may destroy the filter it uses.
    leveldb_close(db);
    options_release();
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target) {
    if (db == nullptr || key == nullptr) return 0;
    // Emptied before the read, so a database error leaves no stale value behind either.
    if (target != nullptr) vbuf_init(target);
    size_t klen = key_length(key, keylen);
    size_t vlen = 0;
    char *err = nullptr;
    // A missing key gives null without an error, so the caller sees the same result as for an
    // empty value. A found value is a heap copy that must go back through leveldb_free.
    char *value = leveldb_get(db, readoptions, key, klen, &vlen, &err);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", "ldb_read_vbuf2",
             static_cast<int>(klen), key, err);
        leveldb_free(err);
        leveldb_free(value);
        return -1;
    }
    if (value != nullptr && target != nullptr) {
        // Room is made first, so that running out of it is reported as -1 rather than as a
        // successful read.
        if (vbuf_ensure(target, static_cast<int>(vlen)) != 0) {
            leveldb_free(value);
            return -1;
        }
        vbuf_append2(target, value, static_cast<int>(vlen));
    }
    leveldb_free(value);
    return 0;
}

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target) {
    if (key == nullptr) return 0;
    return ldb_read_vbuf2(db, vbuf_tostring(key), vbuf_length(key), target);
}

int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const vbuf_t *value, int sync) {
    if (db == nullptr) return 0;
    if (key == nullptr) return -1;
    size_t klen = key_length(key, keylen);
    leveldb_writeoptions_t *wo = sync ? syncoptions : writeoptions;
    char *err = nullptr;
    // Deleting a key that is not there is no error in LevelDB, so an empty value for an unknown
    // key also returns 0.
    bool remove = value == nullptr || vbuf_length(value) == 0;
    if (remove) {
        leveldb_delete(db, wo, key, klen, &err);
    } else {
        leveldb_put(db, wo, key, klen, vbuf_tostring(value), static_cast<size_t>(vbuf_length(value)),
                    &err);
    }
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: could not %s record: %s\n", "ldb_update_record2",
             remove ? "delete" : "save", err);
        leveldb_free(err);
        return -1;
    }
    return 0;
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value) {
    return ldb_update_record3(db, key, keylen, value, 0);
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value) {
    // Both checks come before the key is unpacked for ldb_update_record3, and in its order: a null
    // handle gives 0 even when the key is null too.
    if (db == nullptr) return 0;
    if (key == nullptr) return -1;
    return ldb_update_record3(db, vbuf_tostring(key), vbuf_length(key), value, 0);
}

int ldb_foreach(leveldb_t *db, ldb_foreach_func_t callback, void *arg) {
    if (db == nullptr) return 0;
    time_t now = xgetsecs2("ldb_foreach");
    // The iterator sees the database as it was at this point, so records the callback writes or
    // deletes do not change the walk.
    leveldb_iterator_t *it = leveldb_create_iterator(db, readoptions);
    int count = 0;
    for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
        ++count;
        if (callback == nullptr) continue;
        size_t klen = 0;
        size_t vlen = 0;
        const char *k = leveldb_iter_key(it, &klen);
        const char *v = leveldb_iter_value(it, &vlen);
        callback(k, static_cast<int>(klen), v, static_cast<int>(vlen), now, arg);
    }
    char *err = nullptr;
    // A read error ends the loop just as the last record does, and only this call tells them
    // apart. The count returned then covers the records reached before the error.
    leveldb_iter_get_error(it, &err);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: iteration stopped: %s\n", "ldb_foreach", err);
        leveldb_free(err);
    }
    // LevelDB requires iterators to be destroyed before their database is closed.
    leveldb_iter_destroy(it);
    return count;
}

int ldb_open_count(void) {
    std::lock_guard<std::mutex> g(state_lock);
    return db_counter;
}

}  // extern "C"
