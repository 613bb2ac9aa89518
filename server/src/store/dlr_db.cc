// Delivery-report backend: the operation table and its dispatchers.
#include "store/dlr_db.h"

#include "base/log.h"
#include "store/dlr.h"
#include "store/dlr_leveldb.h"
#include "store/dlr_tc.h"

namespace {

using extract_func_t = dlr_t *(*)(dlrfindarg_t *, const char *, int);

// Constant tables, so that the table is valid before any dynamic
// initialisation; the extraction slot is added when installed.
constexpr dlr_db_ops_t kTcOps = {dlr_tc_init,   dlr_tc_shutdown, dlr_tc_save, nullptr, nullptr,
                                 dlr_tc_remove, dlr_tc_loadall,  nullptr,     nullptr, nullptr,
                                 nullptr,       nullptr,         1};
// Filled by position, so the entries must follow the slot order of dlr_db_ops_t. The final 1 is
// queue_internally.
constexpr dlr_db_ops_t kLeveldbOps = {dlr_leveldb_init,   dlr_leveldb_shutdown, dlr_leveldb_save,
                                      nullptr,            nullptr,              dlr_leveldb_remove,
                                      dlr_leveldb_loadall, nullptr,             nullptr,
                                      nullptr,            nullptr,              nullptr,
                                      1};

// Kept apart from the table because choosing a backend overwrites the whole table with a constant
// whose extract slot is null. The search can therefore be installed before or after
// dlr_db_setbackend.
extract_func_t extract_in_kwmap = nullptr;
dlr_db_ops_t ops = kTcOps;

}  // namespace

extern "C" {

void dlr_db_setbackend(backend_t backend) {
    switch (backend) {
    case BACKEND_TC:
        ops = kTcOps;
        // Puts the installed search back after the copy above cleared it.
        ops.extract = extract_in_kwmap;
        break;
    case BACKEND_LEVELDB:
        ops = kLeveldbOps;
        ops.extract = extract_in_kwmap;
        break;
    default:
        xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: backend %d is not supported, keeping the current one\n",
             __func__, static_cast<int>(backend));
        break;
    }
    ops.cleanup = nullptr;
}

void dlr_db_set_extract(extract_func_t extract) {
    extract_in_kwmap = extract;
    // Updates the live table too, so the search works without choosing a backend again.
    ops.extract = extract;
}

extract_func_t dlr_db_get_extract(void) { return extract_in_kwmap; }

int dlr_db_init(void) { return ops.init != nullptr ? ops.init() : 0; }

void dlr_db_shutdown(void) {
    if (ops.shutdown != nullptr) ops.shutdown();
}

int dlr_db_save(dlr_t *dlr) {
    if (dlr == nullptr) return -1;
    int rc = ops.save != nullptr ? ops.save(dlr) : 0;
    // A table without a save operation counts as success. On failure DLRF_SAVED is not cleared, so
    // a record with an earlier copy in the backend can still be removed from it.
    if (rc == 0) {
        dlr_flags_update(dlr, DLRF_SAVED, DLRF_DIRTY);
    } else {
        dlr_flags_update(dlr, DLRF_DIRTY, 0);
    }
    return rc;
}

dlr_t *dlr_db_extractbyid(const char *id) {
    return ops.extractbyid != nullptr ? ops.extractbyid(id) : nullptr;
}

dlr_t *dlr_db_extract(dlrfindarg_t *args, const char *reference, int len) {
    return ops.extract != nullptr ? ops.extract(args, reference, len) : nullptr;
}

int dlr_db_remove(dlr_t *dlr) {
    // A record that was not saved has no copy to delete, so it counts as removed and the backend
    // is not called.
    if (dlr == nullptr || !(dlr->flags & DLRF_SAVED) || ops.remove == nullptr) return 0;
    return ops.remove(dlr);
}

// The result is the backend's own; an empty slot gives 0, the same as in the other dispatchers
// that return int.
int dlr_db_loadall(int readonly) { return ops.loadall != nullptr ? ops.loadall(readonly) : 0; }

void dlr_db_cleanup(void) {
    if (ops.cleanup != nullptr) ops.cleanup();
}

void dlr_db_expire(void) {
    if (ops.expire != nullptr) ops.expire();
}

int dlr_db_delete(const char *query) { return ops.del != nullptr ? ops.del(query) : 0; }

int dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *list) {
    return ops.delete_for_user != nullptr ? ops.delete_for_user(cc, list) : 0;
}

void dlr_db_clear(void) {
    if (ops.clear != nullptr) ops.clear();
}

int dlr_db_queue_internally(void) { return ops.queue_internally; }

}  // extern "C"
