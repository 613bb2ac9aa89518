// Queue-info store: the operation table and its dispatchers.
#include "store/qeinfo_db.h"

#include "base/log.h"
#include "store/qeinfo_leveldb.h"
#include "store/qeinfo_tc.h"

namespace {

// Routes every queue-info call through one table of function pointers, copied whole from the
// constant table of the chosen backend. The choice has to be made before init, because a later
// switch would send shutdown to a backend that was never opened.
constexpr qeinfo_db_ops_t kTcOps = {qeinfo_tc_init,       qeinfo_tc_shutdown, qeinfo_tc_update,
                                    qeinfo_tc_set_status, qeinfo_tc_find,     qeinfo_tc_trim,
                                    nullptr};
// The slots are filled by position, so they must follow the order of qeinfo_db_ops_t; shutdown and
// clear have the same signature, and swapping them would still compile.
constexpr qeinfo_db_ops_t kLeveldbOps = {
    qeinfo_leveldb_init, qeinfo_leveldb_shutdown, qeinfo_leveldb_update, qeinfo_leveldb_set_status,
    qeinfo_leveldb_find, qeinfo_leveldb_trim,     nullptr};

qeinfo_db_ops_t ops = kTcOps;

}  // namespace

extern "C" {

void qeinfo_db_setbackend(backend_t backend) {
    switch (backend) {
    case BACKEND_TC: ops = kTcOps; break;
    case BACKEND_LEVELDB: ops = kLeveldbOps; break;
    default:
        xlog(XLOG_INFO, "%s: backend %d is not supported, keeping the current one\n", __func__,
             static_cast<int>(backend));
        break;
    }
}

int qeinfo_db_init(void) { return ops.init != nullptr ? ops.init() : 0; }

void qeinfo_db_shutdown(void) {
    if (ops.shutdown != nullptr) ops.shutdown();
}

void qeinfo_db_update(QE *qe, zrp_status_t status) {
    if (ops.update != nullptr) ops.update(qe, status);
}

void qeinfo_db_set_status(const char *id, zrp_status_t status) {
    if (ops.set_status != nullptr) ops.set_status(id, status);
}

// An empty slot gives 0, which callers read as not found, and record stays untouched.
int qeinfo_db_find(const char *id, qeinfo_t *record) {
    return ops.find != nullptr ? ops.find(id, record) : 0;
}

void qeinfo_db_trim(unsigned int maximum, time_t now) {
    if (ops.trim != nullptr) ops.trim(maximum, now);
}

void qeinfo_db_clear(void) {
    if (ops.clear != nullptr) ops.clear();
}

}  // extern "C"
