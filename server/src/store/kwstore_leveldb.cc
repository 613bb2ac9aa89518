// Keyword store in LevelDB.
#include "store/kwstore_leveldb.h"

#include <mutex>

#include "base/log.h"
#include "store/kwstore.h"
#include "store/kwstore_tc.h"
#include "store/ldb.h"
#include "store/storage.h"

namespace {

// Keeps the entries of a key as one LevelDB value, so adding or changing an entry means reading
// the value, altering it and writing it back. Add, get and drop build the key, take main_lock and,
// except for a plain append, hand the work to kwstore_process_record, which comes back through the
// two record functions at the end. Those take no lock, because main_lock is already held and is
// not recursive. Init, shutdown and refresh also drive the Tokyo Cabinet side.
constexpr const char *kName = "kwstore";
constexpr int kReadInline = 4000;
constexpr int kEntryInline = 4096;

// Every read-change-write of a record.
std::mutex main_lock;
// Set and cleared by init and shutdown while no connector thread runs.
leveldb_t *db = nullptr;

}  // namespace

extern "C" {

// The Tokyo Cabinet side is opened first, and its failure is returned before db is touched.
int kwstore_leveldb_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    int rc = kwstore_tc_init();
    if (rc != 0) return rc;
    return ldb_open_once(&db, kName);
}

void kwstore_leveldb_shutdown(void) {
    kwstore_tc_shutdown();
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, static_cast<void *>(db));
    ldb_close(db);
    db = nullptr;
}

void kwstore_leveldb_refresh(const dynconf3_t *conf) { kwstore_tc_refresh(conf); }

int kwstore_leveldb_add(const kwentry_t *entry, const char *source, const char *dest, const char *kw,
                        int use_source) {
    leveldb_t *h = db;
    if (entry == nullptr || h == nullptr) return -1;
    vbuf_owner key;
    kwstore_build_key(&key, source, dest, use_source);
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(main_lock);
        // A filled kw_out means the next centre has answered, so an existing entry is updated.
        // That branch leaves rc at 0 whether or not an entry matched.
        if (vbuf_length(entry->kw_out) > 0) {
            kwstore_process_record(h, PROCESS_UPDATE, &key, kw, entry, nullptr);
        } else {
            vbuf_t value;
            vbuf_init3(&value, kEntryInline, 0);
            rc = ldb_read_vbuf(h, &key, &value);
            // After a failed read nothing may be written, as the new entry alone would replace
            // those stored. The lock spans read and write: two threads that both read A would
            // write A+B and A+C, and the later write would lose the other's entry.
            if (rc == 0) {
                storage_pack_kwentry(&value, entry);
                rc = ldb_update_record(h, &key, &value);
            }
            vbuf_freeptr(&value);
        }
    }
    return rc;
}

pbuf_t *kwstore_leveldb_get(const char *source, const char *dest, const char *kw, int use_source) {
    leveldb_t *h = db;
    if (h == nullptr) return nullptr;
    vbuf_owner key;
    kwstore_build_key(&key, source, dest, use_source);
    pbuf_t *found = nullptr;
    {
        std::lock_guard<std::mutex> g(main_lock);
        kwstore_process_record(h, PROCESS_GET, &key, kw, nullptr, &found);
    }
    return found;
}

void kwstore_leveldb_remove(const char *, const char *, const char *, int) {}

void kwstore_leveldb_drop(const char *source, const char *dest, const char *kw, int use_source) {
    leveldb_t *h = db;
    // Without kw no single entry is named, so nothing is taken out.
    if (h == nullptr || kw == nullptr) return;
    vbuf_owner key;
    kwstore_build_key(&key, source, dest, use_source);
    {
        std::lock_guard<std::mutex> g(main_lock);
        kwstore_process_record(h, PROCESS_REMOVE, &key, kw, nullptr, nullptr);
    }
}

pbuf_t *kwstore_leveldb_get_entries(void *handle, const vbuf_t *key) {
    auto *h = static_cast<leveldb_t *>(handle);
    if (h == nullptr || key == nullptr) return nullptr;
    char space[kReadInline];
    vbuf_t value;
    vbuf_initbuf(&value, space, sizeof space);
    pbuf_t *list = nullptr;
    // A failed read and an empty value both give null; the caller cannot tell them apart.
    if (ldb_read_vbuf(h, key, &value) == 0 && vbuf_length(&value) > 0) {
        list = storage_unpack_kwstore_entries(vbuf_tostring(&value), vbuf_length(&value), key);
    }
    vbuf_freeptr(&value);
    return list;
}

int kwstore_leveldb_update_record(void *handle, const vbuf_t *key, const vbuf_t *record) {
    auto *h = static_cast<leveldb_t *>(handle);
    if (h == nullptr || key == nullptr) return -1;
    return ldb_update_record(h, key, record);
}

}  // extern "C"
