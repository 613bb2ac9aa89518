// Tokyo Cabinet layer: tuned hash and B+tree files, broken-file handling,
// numeric maps and walks over in-memory maps.
#include "store/tcdriver.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "base/config_reader.h"
#include "base/log.h"
#include "base/xtime.h"
#include "store/ldb.h"

namespace {

// Replaces the content of buf with directory, name and ending. With "/spool", "dlr" and ".hdb" it
// gives "/spool/dlr.hdb"; without a spool directory it gives the relative "dlr.hdb". A null name
// counts as empty.
int build_path(const char *name, const char *ending, vbuf_t *buf) {
    if (buf == nullptr) return 0;
    vbuf_init(buf);
    const char *dir = ldb_get_spooldir();
    if (dir != nullptr) {
        vbuf_append(buf, dir);
        vbuf_appendbyte(buf, '/');
    }
    vbuf_append(buf, name != nullptr ? name : "");
    return vbuf_append(buf, ending);
}

// One decimal integer as "%d" reads it (leading white space, optional
// sign), but refusing values outside the int range instead of wrapping.
bool parse_int(const char *&p, int *out) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // q only looks past the sign for a digit, because strtol need not report an error for text
    // without one. p stays on the sign so that strtol reads it.
    const char *q = p;
    if (*q == '+' || *q == '-') ++q;
    if (!isdigit(static_cast<unsigned char>(*q))) return false;
    // strtol sets errno on overflow but does not clear it on success; an old ERANGE would make a
    // good number fail.
    errno = 0;
    char *endp = nullptr;
    long v = strtol(p, &endp, 10);
    // Where long has 64 bits, 2147483648 raises no ERANGE and only the INT_MAX comparison refuses
    // it.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    // Only success moves p past the number: "12 34" leaves it at the blank, ready for the next
    // call to read 34. A failed call has skipped white space at most and leaves *out alone.
    p = endp;
    return true;
}

// The rest of the line after the separating white space; false when empty.
bool rest_of_line(const char *p, const char **text) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // On success the text points into the caller's line, so it is valid only as long as that line
    // is.
    if (*p == '\0') return false;
    *text = p;
    return true;
}

// The key is the raw bytes of the int, just as the map_add functions store it. The result points
// into the map's own memory: it must not be freed, and it is valid only until the record is
// changed or the map is freed.
const char *map_lookup(const map_t *map, int key, int *size) {
    if (map == nullptr || map->map == nullptr) return nullptr;
    return static_cast<const char *>(tcmapget(map->map, &key, sizeof key, size));
}

int read_int_at(const char *p) {
    int v = 0;
    // Copied rather than cast, since the bytes in the map need not be aligned for an int.
    memcpy(&v, p, sizeof v);
    return v;
}

// What differs between the hash and the B+tree files, so that opening and
// removing them is written once.
struct HashFile {
    using Db = TCHDB;
    static constexpr int kWriter = HDBOWRITER;
    static constexpr int kCreate = HDBOCREAT;
    static Db *create() { return tchdbnew(); }
    static void del(Db *db) { tchdbdel(db); }
    static bool setmutex(Db *db) { return tchdbsetmutex(db); }
    static bool open(Db *db, const char *path, int mode) { return tchdbopen(db, path, mode); }
    static int ecode(Db *db) { return tchdbecode(db); }
    static uint64_t rnum(Db *db) { return tchdbrnum(db); }
    // Closes and deletes in one step, so code that calls this must not call del afterwards.
    static void close(Db *db) { tc_close(db); }
    static int path(const char *name, vbuf_t *buf) { return tc_getdbpath(name, buf); }
};

// Has the same member names as HashFile, which the templates below rely on. An operation they come
// to need must be added to both structs, with the flags and calls of the matching library type.
struct TreeFile {
    using Db = TCBDB;
    static constexpr int kWriter = BDBOWRITER;
    static constexpr int kCreate = BDBOCREAT;
    static Db *create() { return tcbdbnew(); }
    static void del(Db *db) { tcbdbdel(db); }
    static bool setmutex(Db *db) { return tcbdbsetmutex(db); }
    static bool open(Db *db, const char *path, int mode) { return tcbdbopen(db, path, mode); }
    static int ecode(Db *db) { return tcbdbecode(db); }
    static uint64_t rnum(Db *db) { return tcbdbrnum(db); }
    static void close(Db *db) { tc_close_b(db); }
    static int path(const char *name, vbuf_t *buf) { return tc_getdbpath_b(name, buf); }
};

// A new handle with the library's locking on; null (logged) when that fails.
template <typename File>
typename File::Db *new_locked(const char *fn, const char *name) {
    typename File::Db *db = File::create();
    if (db == nullptr) return nullptr;
    // The library accepts this only on a handle that is not open yet, so it is done right after
    // creation, before the tuning and open_tuned.
    if (!File::setmutex(db)) {
        File::del(db);
        xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", fn, name);
        return nullptr;
    }
    return db;
}

// Opens the tuned handle on the named file and hands it to *db, or deletes
// it.  A file that is missing while only an existing one is wanted is no
// error; any other failure moves the file aside unless keep_broken.
template <typename File>
int open_tuned(const char *fn, const char *name, typename File::Db *handle, typename File::Db **db,
               int flags, bool keep_broken) {
    vbuf_t path;
    vbuf_init0(&path);
    File::path(name, &path);
    // With TC_FLAG_EXISTING the create bit is left out, so a missing file makes the open fail with
    // TCENOFILE instead of appearing as a new empty one.
    int mode = File::kWriter | ((flags & TC_FLAG_EXISTING) ? 0 : File::kCreate);
    int rc = -1;
    if (File::open(handle, vbuf_tostring(&path), mode)) {
        *db = handle;
        rc = 0;
    } else {
        // Read now, because the handle that holds the code is deleted below.
        int ecode = File::ecode(handle);
        if ((flags & TC_FLAG_EXISTING) && ecode == TCENOFILE) {
            // The result is 0 although *db is still the null that tc_init2 or tc_init_b stored. A
            // caller that passes TC_FLAG_EXISTING must therefore test the handle as well as the
            // result.
            rc = 0;
        } else {
            xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", fn, name,
                 vbuf_tostring(&path), ecode);
            if (!keep_broken) tc_move(vbuf_tostring(&path));
        }
        // open_tuned takes over the handle: it goes to *db on success and is deleted here
        // otherwise, so callers do not clean up after a failure.
        File::del(handle);
    }
    vbuf_freeptr(&path);
    return rc;
}

template <typename File>
void remove_file(const char *fn, const char *name) {
    vbuf_owner path;
    File::path(name, &path);
    xlog(XLOG_DEBUG, "%s: removing `%s'\n", fn, vbuf_tostring(&path));
    oqa_unlink(vbuf_tostring(&path));
}

// Acts only when the file has no records. Otherwise the handle stays open and the mutex stays in
// place. Both lock and *lock may be null, and then nothing is locked.
template <typename File>
void close_and_remove_empty(const char *fn, typename File::Db **db, mutex_t **lock, const char *name) {
    if (db == nullptr || *db == nullptr) return;
    mutex_t *m = lock != nullptr ? *lock : nullptr;
    if (m != nullptr) mutex_lock(m);
    // The count and the close happen under one lock, so a thread that uses the same mutex cannot
    // add a record between them.
    bool empty = File::rnum(*db) == 0;
    if (empty) {
        File::close(*db);
        *db = nullptr;
    }
    if (m != nullptr) mutex_unlock(m);
    if (!empty) return;
    if (m != nullptr) {
        mutex_destroy(m);
        *lock = nullptr;
    }
    // Comes after the close, which may still write to the file.
    remove_file<File>(fn, name);
}

// Visits the pointer-sized (or int64-sized) values of an in-memory map.
template <typename Value, typename Func>
void foreach_value(TCMAP *map, Func func, void *arg) {
    if (map == nullptr || func == nullptr) return;
    // The iterator is part of the map itself, so func must not start another walk over the same
    // map: that would move this one.
    tcmapiterinit(map);
    int ksiz = 0;
    const char *k;
    while ((k = static_cast<const char *>(tcmapiternext(map, &ksiz))) != nullptr) {
        int vsiz = 0;
        const void *v = tcmapiterval(k, &vsiz);
        // A value shorter than the wanted type is skipped, as copying it would read past its end.
        // Of a longer one only the first bytes are used.
        if (v == nullptr || vsiz < static_cast<int>(sizeof(Value))) continue;
        Value value{};
        memcpy(&value, v, sizeof value);
        func(value, arg);
    }
}

// One hook for the whole process, null when unset. tc_rebuild calls it with stage 1 before the old
// file is replaced and with stage 2 after the rename, before the file is opened again.
void (*rebuild_probe)(const char *name, int stage) = nullptr;

// Makes a rename in the directory of path durable.
void sync_parent_dir(const char *path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // "/spool/a.hdb" gives "/spool", "/a.hdb" gives "/", and a bare "a.hdb" gives the current
    // directory.
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // A failure is not reported: the rename has already taken place, so tc_rebuild goes on either
    // way.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

extern "C" {

// ---- paths and files ----------------------------------------------------------

int tc_getdbpath(const char *name, vbuf_t *buf) { return build_path(name, ".hdb", buf); }

int tc_getdbpath_b(const char *name, vbuf_t *buf) { return build_path(name, ".bdb", buf); }

// "/spool/dlr.hdb" becomes "/spool/dlr.hdb.broken". rename replaces an existing target, so only
// the latest broken file of a name is kept.
int tc_move(const char *path) {
    if (path == nullptr) return -1;
    std::string broken = std::string(path) + ".broken";
    xlog(XLOG_WARNING, "%s: moving `%s' to `%s'\n", "tc_move", path, broken.c_str());
    return rename(path, broken.c_str()) == 0 ? 0 : -1;
}

void tc_remove(const char *name) { remove_file<HashFile>("tc_remove", name); }

// Sets up the handle completely before open_tuned opens it, since locking, tuning and mapped
// memory size can only be set on a closed handle. *db is null after any failure.
int tc_init2(const char *name, TCHDB **db, int64_t xmsiz, int flags) {
    static const char *const kFn = "tc_init2";
    if (db == nullptr) return -1;
    *db = nullptr;
    if (name == nullptr) return -1;
    xlog(XLOG_DEBUG, "%s: open %s\n", kFn, name);
    TCHDB *hdb = new_locked<HashFile>(kFn, name);
    if (hdb == nullptr) return -1;
    // The two -1 arguments keep the library's defaults, and HDBTLARGE lets the file grow beyond 2
    // GB. A failure is only logged, and the file is then opened without this tuning.
    if (!tchdbtune(hdb, TC_BUCKETS, -1, -1, HDBTLARGE)) {
        xlog(XLOG_ERROR, "%s: could not tune %s database\n", kFn, name);
    }
    // Zero or a negative size leaves the library's own setting in force.
    if (xmsiz > 0) tchdbsetxmsiz(hdb, xmsiz);
    tchdbsetdfunit(hdb, TC_DFUNIT);
    return open_tuned<HashFile>(kFn, name, hdb, db, flags, (flags & TC_FLAG_KEEP_BROKEN) != 0);
}

int tc_init(const char *name, TCHDB **db, int64_t xmsiz) { return tc_init2(name, db, xmsiz, 0); }

int tc_init_b(const char *name, TCBDB **db, int64_t xmsiz, TCCMP cmpfunc, int flags) {
    static const char *const kFn = "tc_init_b";
    if (db == nullptr) return -1;
    *db = nullptr;
    if (name == nullptr) return -1;
    xlog(XLOG_DEBUG, "%s: open %s\n", kFn, name);
    TCBDB *bdb = new_locked<TreeFile>(kFn, name);
    if (bdb == nullptr) return -1;
    // A tree takes its leaf and non-leaf member counts first, so the bucket number is the third
    // argument here and not the first as for a hash file.
    if (!tcbdbtune(bdb, -1, -1, TC_BUCKETS, -1, -1, BDBTLARGE)) {
        xlog(XLOG_ERROR, "%s: could not tune %s database\n", kFn, name);
    }
    if (xmsiz > 0) tcbdbsetxmsiz(bdb, xmsiz);
    tcbdbsetdfunit(bdb, TC_DFUNIT);
    // The order must be set before the open, and be the same at every open, because the tree's
    // pages are sorted by it. That is why a failure here gives up, while a failed tuning does not.
    if (cmpfunc != nullptr && !tcbdbsetcmpfunc(bdb, cmpfunc, nullptr)) {
        tcbdbdel(bdb);
        xlog(XLOG_ERROR, "%s: could not set compare function for database %s\n", kFn, name);
        return -1;
    }
    // TC_FLAG_KEEP_BROKEN is for hash files only: a broken tree always moves.
    return open_tuned<TreeFile>(kFn, name, bdb, db, flags, false);
}

// A plain open of an existing hash file: no tuning, no locking, no creation and no moving aside.
// Unlike tc_init2 with TC_FLAG_EXISTING, a missing file is an error here. Without locking the
// handle must not be shared between threads.
int tc_open(const char *name, TCHDB **db) {
    if (db == nullptr) return -1;
    *db = nullptr;
    TCHDB *hdb = tchdbnew();
    if (hdb == nullptr) return -1;
    vbuf_owner path;
    tc_getdbpath(name, &path);
    bool ok = tchdbopen(hdb, vbuf_tostring(&path), HDBOWRITER);
    vbuf_freeptr(&path);
    if (!ok) {
        xlog(XLOG_ERROR, "%s: could not open %s database\n", "tc_open", name != nullptr ? name : "");
        tchdbdel(hdb);
        return -1;
    }
    *db = hdb;
    return 0;
}

// The pointer comes by value, so the caller must clear its own copy, as tc_rebuild does.
void tc_close(TCHDB *db) {
    if (db == nullptr) return;
    tchdbclose(db);
    tchdbdel(db);
}

void tc_close_b(TCBDB *db) {
    if (db == nullptr) return;
    tcbdbclose(db);
    tcbdbdel(db);
}

void tc_close_table(TCTDB *db) {
    if (db == nullptr) return;
    tctdbclose(db);
    tctdbdel(db);
}

void tc_close_and_remove_empty(TCHDB **db, mutex_t **lock, const char *name) {
    close_and_remove_empty<HashFile>("tc_remove", db, lock, name);
}

void tc_close_and_remove_empty_b(TCBDB **db, mutex_t **lock, const char *name) {
    close_and_remove_empty<TreeFile>("tc_close_and_remove_empty_b", db, lock, name);
}

void tc_set_rebuild_probe(void (*probe)(const char *name, int stage)) { rebuild_probe = probe; }

// Copies the records that keep accepts into a second file and renames it over the first. Until the
// old handle is closed, a failure leaves *db open and its file as it was. After that *db is a new
// handle, or null if the reopen failed, so callers must not hold on to the old pointer.
int tc_rebuild(const char *name, TCHDB **db, tc_keep_func_t keep, void *arg) {
    static const char *const kFn = "tc_rebuild";
    if (db == nullptr || name == nullptr) return -1;
    xlog(XLOG_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n", kFn, name);
    // For "dlr" the new file is "dlr-rebuild.hdb" in the same directory, so the rename stays
    // within one file system and replaces the old file in one step.
    std::string tmpname = std::string(name) + "-rebuild";
    vbuf_t path, tmppath;
    vbuf_init0(&path);
    vbuf_init0(&tmppath);
    tc_getdbpath(name, &path);
    tc_getdbpath(tmpname.c_str(), &tmppath);
    // tc_init opens an existing file without emptying it, so records left by an interrupted
    // rebuild would end up in the new one.
    oqa_unlink(vbuf_tostring(&tmppath));
    TCHDB *tmp = nullptr;
    bool ok = tc_init(tmpname.c_str(), &tmp, 0) == 0 && tmp != nullptr;
    // With a null keep, as tc_recreate passes, nothing is copied and the new file stays empty.
    if (ok && *db != nullptr && keep != nullptr) {
        TCXSTR *k = tcxstrnew();
        TCXSTR *v = tcxstrnew();
        tchdbiterinit(*db);
        while (ok && tchdbiternext3(*db, k, v)) {
            const char *kp = static_cast<const char *>(tcxstrptr(k));
            const char *vp = static_cast<const char *>(tcxstrptr(v));
            // A result of 0 drops the record; anything else keeps it.
            if (keep(kp, tcxstrsize(k), vp, tcxstrsize(v), arg) == 0) continue;
            ok = tchdbput(tmp, kp, tcxstrsize(k), vp, tcxstrsize(v));
        }
        tcxstrdel(k);
        tcxstrdel(v);
    }
    // The records must reach the disk before the rename, or a crash could leave the name pointing
    // to an incomplete file.
    if (ok) ok = tchdbsync(tmp);
    if (tmp != nullptr) {
        // tmp is still open here because tc_close would delete the handle together with its error
        // code.
        if (!ok) xlog(XLOG_ERROR, "%s: could not write `%s', error %d\n", kFn, vbuf_tostring(&tmppath), tchdbecode(tmp));
        tc_close(tmp);
    }
    if (ok && rebuild_probe != nullptr) rebuild_probe(name, 1);
    if (ok) {
        // The old handle goes first: its close writes the header of the
        // file that is about to be replaced, never of the new one.
        tc_close(*db);
        *db = nullptr;
        ok = rename(vbuf_tostring(&tmppath), vbuf_tostring(&path)) == 0;
        if (!ok) {
            xlog(XLOG_ERROR, "%s: could not rename `%s' to `%s', errno %d\n", kFn, vbuf_tostring(&tmppath),
                 vbuf_tostring(&path), errno);
        } else {
            sync_parent_dir(vbuf_tostring(&path));
            if (rebuild_probe != nullptr) rebuild_probe(name, 2);
        }
        // Also runs when the rename failed: it then opens the old file again, so the caller has a
        // usable handle although the result is -1.
        int rc = tc_init(name, db, 0);
        if (ok && rc != 0) ok = false;
    }
    // After a successful rename there is nothing left under this name, so the call matters only
    // for the earlier failures.
    if (!ok) oqa_unlink(vbuf_tostring(&tmppath));
    vbuf_freeptr(&path);
    vbuf_freeptr(&tmppath);
    return ok ? 0 : -1;
}

// Hands every record to load and then rebuilds the file without those that load refused. Here 0
// means accepted, the reverse of keep in tc_rebuild. If load returns 1 for b among a, b and c, the
// rebuilt file holds a and c.
int tc_loadall(const char *name, TCHDB **db, tc_keep_func_t load, void *arg) {
    if (db == nullptr || *db == nullptr || load == nullptr) return 0;
    // All keys are collected before the first call of load, since a change to the file during the
    // walk could disturb the iterator.
    std::vector<std::string> keys;
    tchdbiterinit(*db);
    int size = 0;
    void *k;
    while ((k = tchdbiternext(*db, &size)) != nullptr) {
        // Keys are binary and may contain zero bytes, so the length comes from size. The library
        // allocates each key, and tcfree releases it.
        keys.emplace_back(static_cast<const char *>(k), static_cast<size_t>(size));
        tcfree(k);
    }
    std::unordered_set<std::string> refused;
    for (const std::string &key : keys) {
        // load may change what *db points to, so it is tested before each read.
        if (*db == nullptr) break;
        void *value = tchdbget(*db, key.data(), static_cast<int>(key.size()), &size);
        // The record has gone since the keys were collected; it is neither loaded nor counted as
        // refused.
        if (value == nullptr) continue;
        if (load(key.data(), static_cast<int>(key.size()), static_cast<const char *>(value), size, arg) != 0) {
            refused.insert(key);
        }
        tcfree(value);
    }
    if (refused.empty()) return 0;
    // Has no captures, so that it converts to a plain function pointer; the set travels through
    // the arg parameter instead. It returns 1 for a key that is not in the set, which keeps the
    // record.
    auto keep = [](const char *key, int keylen, const char *, int, void *drop) -> int {
        return static_cast<std::unordered_set<std::string> *>(drop)->count(
                   std::string(key, static_cast<size_t>(keylen))) == 0;
    };
    return tc_rebuild(name, db, keep, &refused);
}

int tc_recreate(const char *name, TCHDB **db) { return tc_rebuild(name, db, nullptr, nullptr); }

// ---- numeric maps ---------------------------------------------------------------

map_t *map_create(maptype_t maptype) {
    auto *m = static_cast<map_t *>(oqa_calloc(1, sizeof(map_t)));
    if (m == nullptr) return nullptr;
    // The type settles the layout of the values: map_reader picks its parser by it, and map_get
    // and map_get_string refuse maps of another type.
    m->maptype = maptype;
    m->map = tcmapnew();
    if (m->map == nullptr) {
        oqa_free(m);
        return nullptr;
    }
    return m;
}

void map_free(map_t *map) {
    if (map == nullptr) return;
    if (map->map != nullptr) tcmapdel(map->map);
    oqa_free(map);
}

void map_add(map_t *map, int key, int value) {
    if (map == nullptr || map->map == nullptr) return;
    // A key that is already present gets the new value, so the last of several equal keys wins.
    // The same holds for the other add functions.
    tcmapput(map->map, &key, sizeof key, &value, sizeof value);
}

// Both numbers form one value: value1 at offset 0, value2 right behind it at sizeof(int), where
// map_get_values reads it.
void map_add2(map_t *map, int key, int value1, int value2) {
    if (map == nullptr || map->map == nullptr) return;
    int v[2] = {value1, value2};
    tcmapput(map->map, &key, sizeof key, v, sizeof v);
}

void map_add_string(map_t *map, int key, const char *text) {
    if (map == nullptr || map->map == nullptr) return;
    if (text == nullptr) text = "";
    // The terminator is not part of the stored size, so map_get_string returns exactly the
    // characters of the text.
    tcmapput(map->map, &key, sizeof key, text, static_cast<int>(strlen(text)));
}

// The value is the int's bytes followed by the text. With a four-byte int, 7 and "abc" take 7
// bytes; a null text leaves just the 4 of the number.
void map_add_int_string(map_t *map, int key, int value, const char *text) {
    if (map == nullptr || map->map == nullptr) return;
    std::string v(reinterpret_cast<const char *>(&value), sizeof value);
    if (text != nullptr) v += text;
    tcmapput(map->map, &key, sizeof key, v.data(), static_cast<int>(v.size()));
}

// Line callback for config_read: 0 when the line was stored, -1 when it does not fit the map's
// type. For MAP_INT_STRING, "5 7 some text" stores key 5 with 7 and "some text".
int map_reader(void *arg, vbuf_t *line) {
    static const char *const kFn = "map_reader";
    auto *map = static_cast<map_t *>(arg);
    if (map == nullptr || line == nullptr) return -1;
    // The line is parsed in place: the text is the tail of the line, never
    // copied into a fixed buffer, so any line length is safe.
    const char *p = vbuf_tostring(line);
    int key = 0;
    int v1 = 0;
    int v2 = 0;
    const char *text = nullptr;
    if (!parse_int(p, &key)) return -1;
    switch (map->maptype) {
    case MAP_INT:
        if (!parse_int(p, &v1)) return -1;
        xlog(XLOG_DEBUG2, "%s: 2 items: %d %d\n", kFn, key, v1);
        map_add(map, key, v1);
        return 0;
    case MAP_INT_INT: {
        if (!parse_int(p, &v1)) return -1;
        // The second number is optional: "5 10" stores 10 and 0, "5 10 20" stores 10 and 20. Text
        // that is no int counts as absent, not as an error.
        int items = parse_int(p, &v2) ? 3 : 2;
        if (items == 2) v2 = 0;
        xlog(XLOG_DEBUG2, "%s: %d items: %d %d %d\n", kFn, items, key, v1, v2);
        map_add2(map, key, v1, v2);
        return 0;
    }
    case MAP_STRING:
        if (!rest_of_line(p, &text)) return -1;
        xlog(XLOG_DEBUG2, "%s: 2 items: %d `%s'\n", kFn, key, text);
        map_add_string(map, key, text);
        return 0;
    case MAP_INT_STRING: {
        if (!parse_int(p, &v1)) return -1;
        // The text may be missing here, unlike for MAP_STRING; text then stays null and only the
        // number is stored.
        int items = rest_of_line(p, &text) ? 3 : 2;
        xlog(XLOG_DEBUG2, "%s: %d items: %d %d `%s'\n", kFn, items, key, v1,
             text != nullptr ? text : "");
        map_add_int_string(map, key, v1, text);
        return 0;
    }
    }
    // Reached only when maptype is none of the four cases.
    return -1;
}

// Adds to what the map already holds. Lines stored before a failure stay in it, so -1 does not
// mean that the map is unchanged.
int map_read(map_t *map, const char *filename) {
    if (map == nullptr || filename == nullptr) return -1;
    return config_read(filename, map, map_reader) == 0 ? 0 : -1;
}

// A missing key also gives def, so choose a def that cannot be a real value if the difference
// matters.
int map_get(const map_t *map, int key, int def) {
    if (map == nullptr || map->maptype != MAP_INT) return def;
    int size = 0;
    const char *v = map_lookup(map, key, &size);
    if (v == nullptr || size < static_cast<int>(sizeof(int))) return def;
    return read_int_at(v);
}

// Returns 1 when the key is found. On 0 neither output is written. Either pointer may be null, and
// a value with only one int gives 0 for value2.
int map_get_values(const map_t *map, int key, int *value1, int *value2) {
    int size = 0;
    const char *v = map_lookup(map, key, &size);
    if (v == nullptr || size < static_cast<int>(sizeof(int))) return 0;
    if (value1 != nullptr) *value1 = read_int_at(v);
    if (value2 != nullptr)
        *value2 = size >= static_cast<int>(2 * sizeof(int)) ? read_int_at(v + sizeof(int)) : 0;
    return 1;
}

int map_get_string(const map_t *map, int key, vbuf_t *buffer) {
    int size = 0;
    const char *v = map_lookup(map, key, &size);
    if (v == nullptr) return 0;
    if (map->maptype == MAP_INT_STRING) {
        if (size < static_cast<int>(sizeof(int))) return 0;
        // Steps over the number so that only the text is appended: a stored size of 7 leaves 3
        // characters with a four-byte int.
        v += sizeof(int);
        size -= static_cast<int>(sizeof(int));
    } else if (map->maptype != MAP_STRING) {
        return 0;
    }
    // Appends to the buffer and keeps what is there, while map_get_int_string empties it first.
    vbuf_append2(buffer, v, size);
    return 1;
}

// When the key is missing, def is returned and the buffer keeps its old content, so a caller that
// reuses one buffer must not take that for this key's text.
int map_get_int_string(const map_t *map, int key, int def, vbuf_t *buffer) {
    int size = 0;
    const char *v = map_lookup(map, key, &size);
    if (v == nullptr || size < static_cast<int>(sizeof(int))) return def;
    if (buffer != nullptr) {
        vbuf_init(buffer);
        vbuf_append2(buffer, v + sizeof(int), size - static_cast<int>(sizeof(int)));
    }
    return read_int_at(v);
}

// ---- walks over in-memory maps ----------------------------------------------------

void tcmap_foreach(TCMAP *map, tcmap_func_t func, void *arg) { foreach_value<void *>(map, func, arg); }

// Passes each value as an int64_t copy, so func cannot change the map through it.
void tcmap_foreach_ro(TCMAP *map, tcmap_func_ro_t func, void *arg) {
    foreach_value<int64_t>(map, func, arg);
}

}  // extern "C"
