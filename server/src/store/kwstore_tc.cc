// Keyword store in rotated Tokyo Cabinet hash files.
#include "store/kwstore_tc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/xtime.h"
#include "model/dynconf_units.h"
#include "store/kwstore.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

// Records entries in a numbered series of hash files, of which number 1 stays open and takes the
// new entries. Updates, lookups and drops go through kwstore_process_all, which tries file 1 and
// then opens the higher numbers one at a time until an entry matches. Updates also trigger the
// size check that shifts the series up by one and starts a fresh file 1. main_lock covers current,
// older_lock the other files, and rotation holds both in that order. While current is null, new
// entries are refused and lookups find nothing.
constexpr const char *kBase = "kwstore";
constexpr const char *kCompanion = ".idx.sourcedest.lex";
constexpr int64_t kXmsizMax = 1048576000;
constexpr int64_t kXmsizStep = 104857600;
constexpr int kRotateCheckSecs = 5;
constexpr int kEntryInline = 4096;

std::mutex main_lock;   // the current file
std::mutex older_lock;  // the walk over the older files
TCHDB *current = nullptr;
std::atomic<int64_t> rotate_size{KWSTORE_ROTATE_SIZE_FALLBACK};
std::atomic<int> rotate_count{KWSTORE_ROTATE_COUNT_DEFAULT};
std::atomic<time_t> last_rotate_check{0};

std::string store_name(int n) { return std::string(kBase) + "-" + std::to_string(n); }

std::string file_path(int n) {
    vbuf_owner path;
    tc_getdbpath(store_name(n).c_str(), &path);
    std::string p(vbuf_tostring(&path));
    return p;
}

bool file_exists(int n, struct stat *st) {
    struct stat local;
    return stat(file_path(n).c_str(), st != nullptr ? st : &local) == 0;
}

// Opens the current file with as much extra mapped memory as the system
// gives; ends the process when it cannot be opened at all.  main_lock held.
void open_current() {
    static const char *const kFn = "kwstore_init_table";
    std::string name = store_name(1);
    // Starts at 1048576000 bytes and goes down in steps of 104857600, so up to ten sizes are
    // tried, the last being 104857600.
    for (int64_t xmsiz = kXmsizMax; xmsiz >= kXmsizStep; xmsiz -= kXmsizStep) {
        // A failure here is the mapping, not the file: keep it in place.
        if (tc_init2(name.c_str(), &current, xmsiz, TC_FLAG_KEEP_BROKEN) == 0 && current != nullptr) {
            xlog(XLOG_DEBUG, "%s: opened kwstore with xmsiz %d\n", kFn, static_cast<int>(xmsiz));
            return;
        }
        xlog(XLOG_DEBUG2, "%s: could not init kwstore with xmsiz %d\n", kFn, static_cast<int>(xmsiz));
    }
    // Without extra mapped memory; a broken file is moved aside and a new
    // one made.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (tc_init(name.c_str(), &current, 0) == 0 && current != nullptr) {
            xlog(XLOG_DEBUG, "%s: opened %s as db %p\n", kFn, name.c_str(), static_cast<void *>(current));
            return;
        }
    }
    // Ending the process here is what lets kwstore_tc_init return 0 in every case and
    // kwstore_check_rotate go on without testing current.
    xlog(XLOG_CRITICAL, "%s: could not reopen kwstore, will now exit!\n", kFn);
    exit(1);
}

int count_entries(TCHDB *db, const vbuf_t *key) {
    pbuf_t *entries = kwstore_tc_get_entries(db, key);
    int n = pbuf_size(entries);
    pbuf_free(entries);
    return n;
}

// Appends a new entry to the record under its key in the current file.
int kwstore_add_record(const kwentry_t *entry, const vbuf_t *key) {
    static const char *const kFn = "kwstore_add_record";
    char space[kEntryInline];
    vbuf_t value;
    vbuf_initbuf(&value, space, sizeof space);
    // Packed entries simply follow one another in a record, so tchdbputcat can add this one at the
    // end without reading the rest; it creates the record when the key is new.
    storage_pack_kwentry(&value, entry);
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(main_lock);
        // Counting and appending share one lock hold, so two threads cannot both take the last
        // free place. With a limit of 3 and 3 entries stored, the fourth is refused; a limit of 0
        // or less skips the count. Only the current file is counted, so a key starts from zero
        // again after a rotation.
        int max = kwstore_maxentries();
        int have = 0;
        if (current == nullptr) {
            rc = -1;
        } else if (max > 0 && (have = count_entries(current, key)) >= max) {
            xlog(XLOG_DEBUG, "%s: already %d records for key %s, new entry ignored\n", kFn, have, vbuf_tostring(key));
            rc = -1;
        } else if (!tchdbputcat(current, vbuf_tostring(key), vbuf_length(key), vbuf_tostring(&value),
                                vbuf_length(&value))) {
            xlog(XLOG_WARNING, "%s: putcat failed for key=%s with error %d\n", kFn, vbuf_tostring(key),
                 tchdbecode(current));
            rc = -1;
        }
    }
    vbuf_freeptr(&value);
    return rc;
}

void remove_with_companion(const std::string &path) {
    oqa_unlink(path.c_str());
    oqa_unlink((path + kCompanion).c_str());
}

void rename_with_companion(const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        xlog(XLOG_ERROR, "%s: could not rename %s to %s, errno %d\n", "kwstore_rotate_files", from.c_str(),
             to.c_str(), errno);
    }
    std::string companion = from + kCompanion;
    if (access(companion.c_str(), F_OK) == 0) rename(companion.c_str(), (to + kCompanion).c_str());
}

}  // namespace

extern "C" {

void kwstore_tc_name(vbuf_t *name, int n) {
    if (name == nullptr) return;
    vbuf_init(name);
    vbuf_append(name, store_name(n).c_str());
}

int kwstore_tc_init(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    std::lock_guard<std::mutex> g(main_lock);
    if (current == nullptr) open_current();
    return 0;
}

void kwstore_tc_shutdown(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    std::lock_guard<std::mutex> g(main_lock);
    tc_close(current);
    // A null current makes later calls back out: kwstore_add_record returns -1 and
    // kwstore_process_all returns 0.
    current = nullptr;
}

void kwstore_tc_refresh(const dynconf3_t *conf) {
    vbuf_t *text = nullptr;
    dynconf3_get_string_value(conf, CONF_KWSTORE_ROTATE_SIZE, &text);
    const char *value = vbuf_length(text) > 0 ? vbuf_tostring(text) : KWSTORE_ROTATE_SIZE_DEFAULT;
    int64_t vals[2] = {0, 0};
    int nvals = 0;
    char unit = 0;
    int64_t size = KWSTORE_ROTATE_SIZE_FALLBACK;
    int count = KWSTORE_ROTATE_COUNT_DEFAULT;
    if (dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", value, vals, &nvals, &unit) == 0) {
        size = vals[0] * dynconf_size_unit(unit);
        // A value without a count, such as 500M, keeps the count in force and does not go back to
        // the default; 500M:0 gives 1.
        count = rotate_count.load();
        if (nvals == 2) count = vals[1] > 0 ? static_cast<int>(vals[1]) : 1;
    }
    vbuf_destroy(text);
    rotate_size = size;
    rotate_count = count;
    xlog(XLOG_DEBUG, "%s: rotatesize %lld, count %d\n", __func__, static_cast<long long>(size), count);
}

int kwstore_tc_add(const kwentry_t *entry, const char *source, const char *dest, const char *kw, int use_source) {
    if (entry == nullptr) return -1;
    vbuf_owner key;
    kwstore_build_key(&key, source, dest, use_source);
    int rc = 0;
    if (vbuf_length(entry->kw_out) == 0) {
        rc = kwstore_add_record(entry, &key);
    } else {
        kwstore_process_all(PROCESS_UPDATE, &key, kw, entry, nullptr);
        // Both locks are free again by now, which the check needs because it takes them itself and
        // std::mutex is not recursive.
        kwstore_check_rotate(xgetsecs2(__func__));
    }
    return rc;
}

pbuf_t *kwstore_tc_get(const char *source, const char *dest, const char *kw, int use_source) {
    vbuf_owner key;
    kwstore_build_key(&key, source, dest, use_source);
    pbuf_t *found = nullptr;
    kwstore_process_all(PROCESS_GET, &key, kw, nullptr, &found);
    return found;
}

void kwstore_tc_remove(const char *, const char *, const char *, int) {}

void kwstore_tc_drop(const char *source, const char *dest, const char *kw, int use_source) {
    if (kw == nullptr) return;
    vbuf_owner key;
    kwstore_build_key(&key, source, dest, use_source);
    kwstore_process_all(PROCESS_REMOVE, &key, kw, nullptr, nullptr);
}

pbuf_t *kwstore_tc_get_entries(void *db, const vbuf_t *key) {
    auto *h = static_cast<TCHDB *>(db);
    if (h == nullptr || key == nullptr) return nullptr;
    int size = 0;
    // tchdbget hands over an allocated copy of the value, which has to be released with tcfree
    // after unpacking.
    void *value = tchdbget(h, vbuf_tostring(key), vbuf_length(key), &size);
    if (value == nullptr) return nullptr;
    pbuf_t *list = storage_unpack_kwstore_entries(static_cast<const char *>(value), size, key);
    tcfree(value);
    return list;
}

int kwstore_tc_update_record(void *db, const vbuf_t *key, const vbuf_t *record) {
    auto *h = static_cast<TCHDB *>(db);
    if (h == nullptr || key == nullptr) return -1;
    xlog(XLOG_DEBUG, "%s: will put for key `%s' len=%d\n", __func__, vbuf_tostring(key), vbuf_length(record));
    bool ok;
    if (vbuf_length(record) == 0) {
        // Deleting a key that is not there makes tchdbout fail with TCENOREC; the wanted state is
        // reached anyway, so it counts as success.
        ok = tchdbout(h, vbuf_tostring(key), vbuf_length(key)) || tchdbecode(h) == TCENOREC;
    } else {
        ok = tchdbput(h, vbuf_tostring(key), vbuf_length(key), vbuf_tostring(record), vbuf_length(record));
    }
    return ok ? 0 : -1;
}

int kwstore_process_all(int cmd, const vbuf_t *key, const char *kw, const kwentry_t *newentry, pbuf_t **found) {
    static const char *const kFn = "kwstore_process_all";
    {
        std::lock_guard<std::mutex> g(main_lock);
        xlog(XLOG_DEBUG2, "%s: entered lock %p db %p\n", kFn, static_cast<void *>(&main_lock),
             static_cast<void *>(current));
        if (current == nullptr) return 0;
        // A match here ends the search, for PROCESS_GET too, so entries under the same key in
        // older files are then not looked at.
        if (kwstore_process_record(current, cmd, key, kw, newentry, found)) return 1;
    }
    if (cmd == PROCESS_UPDATE) xlog(XLOG_INFO, "%s: no update in first, continuing\n", kFn);
    std::lock_guard<std::mutex> g(older_lock);
    int n = 2;
    int result = 0;
    for (;; ++n) {
        // The first missing number ends the walk, whereas a file that exists but does not open is
        // passed over.
        if (!file_exists(n, nullptr)) break;
        TCHDB *db = nullptr;
        std::string name = store_name(n);
        if (tc_open(name.c_str(), &db) != 0) {
            xlog(XLOG_ERROR, "%s: open %s, failed\n", kFn, name.c_str());
            continue;
        }
        int r = kwstore_process_record(db, cmd, key, kw, newentry, found);
        tc_close(db);
        if (r) {
            if (cmd == PROCESS_UPDATE) xlog(XLOG_INFO, "%s: update in %d ok\n", kFn, n);
            result = 1;
            break;
        }
    }
    xlog(XLOG_DEBUG2, "%s: exit i=%d\n", kFn, n);
    return result;
}

void kwstore_check_rotate(time_t now) {
    static const char *const kFn = "kwstore_check_rotate";
    time_t last = last_rotate_check.load();
    // With the last check at 100, a call at 104 returns at once and one at 105 goes on. Of several
    // threads that read the same last value, the exchange succeeds for one and the others return.
    if (now - last < kRotateCheckSecs || !last_rotate_check.compare_exchange_strong(last, now)) return;
    xlog(XLOG_DEBUG2, "%s: enter\n", kFn);
    uint64_t size = 0;
    {
        std::lock_guard<std::mutex> g(main_lock);
        if (current != nullptr) size = tchdbfsiz(current);
    }
    if (size <= static_cast<uint64_t>(rotate_size.load())) return;
    xlog(XLOG_DEBUG, "%s: rotate_size exceeded\n", kFn);
    std::lock_guard<std::mutex> g1(main_lock);
    std::lock_guard<std::mutex> g2(older_lock);
    // The lock was released after the first look, so another thread may have rotated or closed the
    // file meanwhile. Without this second test a fresh file could be shifted away at once.
    if (current == nullptr || tchdbfsiz(current) <= static_cast<uint64_t>(rotate_size.load())) return;
    xlog(XLOG_INFO, "%s: will rotate\n", kFn);
    xlog(XLOG_DEBUG, "%s: closing db %p\n", kFn, static_cast<void *>(current));
    // The file is closed before it is renamed or deleted, and main_lock stays held until the new
    // one is open, so no other thread meets the null in between.
    tc_close(current);
    current = nullptr;
    kwstore_rotate_files();
    open_current();
}

void kwstore_rotate_files(void) {
    static const char *const kFn = "kwstore_rotate_files";
    xlog(XLOG_DEBUG2, "%s: enter\n", kFn);
    int highest = 0;
    for (int n = 1; file_exists(n, nullptr); ++n) highest = n;
    // A gap in the numbers ends the search above; files above it are found
    // by looking a little further.
    for (int n = highest + 1; n <= highest + rotate_count.load() + 1; ++n) {
        // Raising highest also moves the loop's bound. With files 1, 2 and 4 and a count of 5, the
        // first search stops at 2; this one sets out to try 3 to 8, finds 4 and goes on to 10.
        if (file_exists(n, nullptr)) highest = n;
    }
    xlog(XLOG_DEBUG2, "%s: enter2 i=%d\n", kFn, highest);
    time_t now = xgetsecs2(kFn);
    int count = rotate_count.load();
    int expires = kwstore_expires();
    // Going down from the highest number frees each target name before the next file moves there;
    // going up, file 1 would replace file 2.
    for (int n = highest; n >= 1; --n) {
        struct stat st;
        if (!file_exists(n, &st)) continue;
        std::string path = file_path(n);
        // With a count of 5, file 5 is deleted and 4 becomes 5, so the fresh file 1 makes five
        // again; a count of 1 deletes file 1 itself. For the age, with expires 259200 and now
        // 1000000, a file last changed at 740000 is deleted, since 999200 is below now.
        if (st.st_mtime + expires < now || n >= count) {
            remove_with_companion(path);
        } else {
            rename_with_companion(path, file_path(n + 1));
        }
    }
}

int64_t kwstore_tc_rotate_size(void) { return rotate_size.load(); }

int kwstore_tc_rotate_count(void) { return rotate_count.load(); }

}  // extern "C"
