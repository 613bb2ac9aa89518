// Keyword-session store: the operation table and its dispatchers.
#include "store/kwsession_db.h"

#include "base/log.h"
#include "store/kwsession.h"
#include "store/kwsession_leveldb.h"
#include "store/kwsession_tc.h"

namespace {

// Sends each keyword-session store call through one table of function pointers, so callers need
// not know which backend keeps the records. Both columns share the in-memory add, find, update,
// release and expire, and differ in init, shutdown, loadall, save and remove. The initialisers are
// positional: a slot moved in kwsession_db_ops_t has to move in both columns too. The table is
// replaced without a lock, so the backend must be chosen before init and before other threads call
// in.
constexpr kwsession_db_ops_t kTcOps = {
    kwsession_tc_init,          kwsession_tc_shutdown,      kwsession_tc_loadall, kwsession_add_internal,
    kwsession_find_internal,    kwsession_tc_save,          kwsession_update_internal,
    kwsession_release_internal, kwsession_tc_remove,        kwsession_expire_internal,
    nullptr,                    nullptr};
constexpr kwsession_db_ops_t kLeveldbOps = {
    kwsession_leveldb_init,     kwsession_leveldb_shutdown, kwsession_leveldb_loadall, kwsession_add_internal,
    kwsession_find_internal,    kwsession_leveldb_save,     kwsession_update_internal,
    kwsession_release_internal, kwsession_leveldb_remove,   kwsession_expire_internal,
    nullptr,                    nullptr};

kwsession_db_ops_t ops = kTcOps;

}  // namespace

extern "C" {

void kwsession_db_setbackend(backend_t backend) {
    switch (backend) {
    case BACKEND_TC: ops = kTcOps; break;
    case BACKEND_LEVELDB: ops = kLeveldbOps; break;
    // An unknown value leaves an earlier choice standing: after BACKEND_LEVELDB it is still
    // LevelDB, not the starting table.
    default:
        xlog(XLOG_INFO, "%s: backend %d is not supported, keeping the current one\n", __func__,
             static_cast<int>(backend));
        break;
    }
}

int kwsession_db_init(void) { return ops.init != nullptr ? ops.init() : 0; }

void kwsession_db_shutdown(void) {
    if (ops.shutdown != nullptr) ops.shutdown();
}

int kwsession_db_loadall(void) { return ops.loadall != nullptr ? ops.loadall() : 0; }

void kwsession_db_add(const char *source, const char *dest, const routetarget_t *target, int lifetime) {
    if (ops.add != nullptr) ops.add(source, dest, target, lifetime);
}

kwsession_t *kwsession_db_find(const char *source, const char *dest, routetarget_t **target) {
    return ops.find != nullptr ? ops.find(source, dest, target) : nullptr;
}

int kwsession_db_save(kwsession_t *session) { return ops.save != nullptr ? ops.save(session) : 0; }

void kwsession_db_update(kwsession_t *session) {
    if (ops.update != nullptr) ops.update(session);
}

void kwsession_db_release(kwsession_t *session) {
    if (ops.release != nullptr) ops.release(session);
}

// Deletes only what is stored, going by the session's flags. The session itself is neither freed
// nor taken off the list here.
int kwsession_db_remove_record(kwsession_t *session) {
    return ops.remove != nullptr ? ops.remove(session) : 0;
}

int kwsession_db_expire(time_t now) { return ops.expire != nullptr ? ops.expire(now) : 0; }

void kwsession_db_cleanup(void) {
    if (ops.cleanup != nullptr) ops.cleanup();
}

void kwsession_db_clear(void) {
    if (ops.clear != nullptr) ops.clear();
}

}  // extern "C"
