// Keyword store: the operation table and its dispatchers.
#include "store/kwstore_db.h"

#include "store/kwstore_leveldb.h"
#include "store/kwstore_tc.h"

namespace {

// Routes keyword-store calls to the chosen backend through one table of function pointers.
// kwstore_db_setbackend copies a ready-made table into ops, and the dispatchers below call the
// matching slot, or answer 0 or null when it is empty. Nothing locks ops, so the backend has to be
// chosen before other threads call in. The untyped handles given to the record slots must come
// from that same backend, which casts them to its own type.
constexpr kwstore_db_ops_t kNoOps = {};
// The initialisers are positional and must follow the slot order of kwstore_db_ops_t. The two null
// slots are clear and expire, so those two calls do nothing under either backend.
constexpr kwstore_db_ops_t kTcOps = {kwstore_tc_init,   kwstore_tc_shutdown,    kwstore_tc_refresh,
                                     kwstore_tc_add,    kwstore_tc_get,         kwstore_tc_remove,
                                     nullptr,           nullptr,                kwstore_tc_get_entries,
                                     kwstore_tc_update_record, kwstore_tc_drop};
constexpr kwstore_db_ops_t kLeveldbOps = {kwstore_leveldb_init,        kwstore_leveldb_shutdown,
                                          kwstore_leveldb_refresh,     kwstore_leveldb_add,
                                          kwstore_leveldb_get,         kwstore_leveldb_remove,
                                          nullptr,                     nullptr,
                                          kwstore_leveldb_get_entries, kwstore_leveldb_update_record,
                                          kwstore_leveldb_drop};

kwstore_db_ops_t ops = kNoOps;

}  // namespace

extern "C" {

void kwstore_db_setbackend(backend_t backend) {
    switch (backend) {
    case BACKEND_TC: ops = kTcOps; break;
    case BACKEND_LEVELDB: ops = kLeveldbOps; break;
    default: {
        // The record slots stay: they belong to whatever still holds data.
        kwstore_db_ops_t keep = kNoOps;
        // Only these two are carried over; drop is emptied together with the first eight slots.
        keep.get_entries = ops.get_entries;
        keep.update_record = ops.update_record;
        ops = keep;
        break;
    }
    }
}

// With no backend chosen this reports success, so 0 alone does not prove that a store is open.
int kwstore_db_init(void) { return ops.init != nullptr ? ops.init() : 0; }

void kwstore_db_shutdown(void) {
    if (ops.shutdown != nullptr) ops.shutdown();
}

void kwstore_db_refresh(const dynconf3_t *conf) {
    if (ops.refresh != nullptr) ops.refresh(conf);
}

// An empty slot gives 0, so a message counts as recorded although nothing was stored.
int kwstore_db_add(const kwentry_t *entry, const char *source, const char *dest, const char *kw, int use_source) {
    return ops.add != nullptr ? ops.add(entry, source, dest, kw, use_source) : 0;
}

pbuf_t *kwstore_db_get(const char *source, const char *dest, const char *kw, int use_source) {
    return ops.get != nullptr ? ops.get(source, dest, kw, use_source) : nullptr;
}

void kwstore_db_remove(const char *source, const char *dest, const char *kw, int use_source) {
    if (ops.remove != nullptr) ops.remove(source, dest, kw, use_source);
}

void kwstore_db_drop(const char *source, const char *dest, const char *kw, int use_source) {
    if (ops.drop != nullptr) ops.drop(source, dest, kw, use_source);
}

void kwstore_db_clear(void) {
    if (ops.clear != nullptr) ops.clear();
}

void kwstore_db_expire(void) {
    if (ops.expire != nullptr) ops.expire();
}

pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key) {
    return ops.get_entries != nullptr ? ops.get_entries(db, key) : nullptr;
}

int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *record) {
    return ops.update_record != nullptr ? ops.update_record(db, key, record) : 0;
}

}  // extern "C"
