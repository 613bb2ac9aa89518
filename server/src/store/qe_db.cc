// Queue-entry store: the operation table, its dispatchers and the shared
// encoding steps.
#include "store/qe_db.h"

#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/periodic.h"
#include "store/qe_leveldb.h"
#include "store/qe_tc.h"
#include "store/seqno.h"
#include "store/service_qe.h"
#include "store/storage.h"

namespace {

// Routes the queue-store calls to one of three backends and holds the encoding and loading steps
// the backends share. qe_db_setbackend copies a backend's table into ops; each dispatcher then
// calls its slot, or returns 0 or null when the slot is empty. Calls in the other direction, to
// the loader, connector names and the queue walk, go through the hooks in engine. Choose the
// backend and install hooks and load watchers before qe_db_init and qe_db_loadall, because this
// state is changed without a lock. The tables are positional, so a new slot must be added at the
// same place in each.
constexpr qe_db_ops_t kTcOps = {qe_tc_init, qe_tc_shutdown, qe_tc_save, qe_tc_remove, nullptr,
                                qe_tc_loadall, nullptr, qe_tc_export, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, 1};
constexpr qe_db_ops_t kLeveldbOps = {qe_leveldb_init, qe_leveldb_shutdown, qe_leveldb_save,
                                     qe_leveldb_remove, nullptr, qe_leveldb_loadall,
                                     nullptr, qe_leveldb_export, nullptr,
                                     nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr,
                                     1};

// The remote message store: the queues live there, not in memory.
constexpr qe_db_ops_t kServiceOps = {nullptr, nullptr, qe_service_save, qe_service_remove,
                                     qe_service_release, nullptr, nullptr, nullptr,
                                     qe_service_next, qe_service_queuesize, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 0};

// A copy, not a pointer, so a backend change replaces all slots at once.
qe_db_ops_t ops = kTcOps;
// Starts with null hooks; functions that call one directly need qe_db_set_engine to have run.
qe_db_engine_t engine{};
// The backend is open: the XML import opens the store itself, also when
// the start-up already did.
bool opened = false;

// The watchers of the start-up load (qe_db_watch_load).
std::vector<qe_load_watch_t> watches;

// Stands in front of the engine's loader when there are watchers. They must run first, because the
// loader owns the entry and may free it. Without a loader the entry is freed here, so it is not
// leaked.
int load_watched(QE *qe, const char *connectorname, void *arg) {
    if (qe != nullptr)
        for (qe_load_watch_t watch : watches) watch(qe, connectorname);
    if (engine.load_one != nullptr) return engine.load_one(qe, connectorname, arg);
    qe_free0(qe);
    return 0;
}

// Fits qe_db_save to the visitor type of the queue walk. With the null buffer each save encodes
// into a local one, so nothing is shared between entries.
int save_one(connector_t *c, QE *qe, void *arg) {
    (void)arg;
    return qe_db_save(c, qe, nullptr);
}

}  // namespace

extern "C" {

void qe_db_set_engine(const qe_db_engine_t *e) {
    if (e != nullptr) {
        // Remembered because the orphan queue may be installed on its own before the other hooks.
        // If it was set first and *e has none, the earlier pointer survives the copy.
        list_t *orphans = engine.orphans;
        engine = *e;
        if (engine.orphans == nullptr) engine.orphans = orphans;
    } else {
        engine = qe_db_engine_t{};
        watches.clear();
    }
}

void qe_db_watch_load(qe_load_watch_t watch) {
    if (watch != nullptr && std::find(watches.begin(), watches.end(), watch) == watches.end())
        watches.push_back(watch);
}

void qe_db_set_orphans(list_t *orphans) { engine.orphans = orphans; }

void qe_db_get_engine(qe_db_engine_t *e) {
    if (e != nullptr) *e = engine;
}

// The choice is made at the time of the call, so a watcher added after a backend has fetched the
// plain loader would miss the entries. The result is null when there are neither watchers nor a
// loader.
qe_load_one_t qe_db_loader(void) { return watches.empty() ? engine.load_one : load_watched; }

list_t *qe_db_orphans(void) { return engine.orphans; }

// A null connector is answered without the hook; for any other the connector_name hook must be
// installed.
const char *qe_db_connector_name(const connector_t *c) {
    if (c == nullptr) return nullptr;
    return engine.connector_name(c);
}

void qe_db_connector_log(connector_t *c, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *name = qe_db_connector_name(c);
    if (name == nullptr) {
        // Without a name there is no connector log to choose, so the line goes to the general one.
        // Only one branch runs, since the argument list can be consumed only once.
        xlogv(level, fmt, ap);
    } else if (engine.connector_logcheck(c, XLOG_FAC_CONNECTOR | level) == 1) {
        // The text is formatted first, cut at 1023 characters, and then passed as an argument to
        // "%s", so a percent sign in it is not taken as a format.
        char line[1024];
        vsnprintf(line, sizeof line, fmt, ap);
        xlog_cb2(nullptr, nullptr, name, XLOG_FAC_CONNECTOR | level, "%s", line);
    }
    va_end(ap);
}

// Swaps the table only: it neither closes the old backend nor resets opened. It therefore belongs
// before qe_db_init, which would otherwise return 0 without opening the new one.
void qe_db_setbackend(backend_t backend) {
    switch (backend) {
    case BACKEND_TC: ops = kTcOps; break;
    case BACKEND_LEVELDB: ops = kLeveldbOps; break;
    case BACKEND_SERVICE: ops = kServiceOps; break;
    default:
        xlog(XLOG_INFO, "%s: backend %d is not supported, keeping the current one\n", __func__,
             static_cast<int>(backend));
        break;
    }
}

int qe_db_init(void) {
    if (opened) return 0;
    int rc = ops.init != nullptr ? ops.init() : 0;
    // Set only on success, so a failed open can be tried again. A backend without an init slot
    // counts as opened at once.
    opened = rc == 0;
    return rc;
}

void qe_db_shutdown(void) {
    if (ops.shutdown != nullptr) ops.shutdown();
    opened = false;
}

int qe_db_getid(QE *qe) {
    if (qe == nullptr) return -1;
    // An existing id is kept because it is the key of the stored record; a new one would leave
    // that record behind under the old key.
    if (qe->id_s[0] != '\0') return 0;
    return xgetseqno(&qe->id_private, qe->id_s);
}

int qe_db_save(connector_t *c, QE *qe, vbuf_t *buffer) {
    if (qe == nullptr) return -1;
    // Tested before the backend is asked, so an entry kept out of the store reports success and
    // the caller carries on with it.
    if (qe->flags & QE_FLAG_NOT_STORED) return 0;
    if (ops.save == nullptr) return 0;
    if (buffer != nullptr) return ops.save(c, qe, buffer);
    char inline_space[QE_DB_INLINE_BUFFER];
    vbuf_t local;
    // The local buffer starts in 4096 bytes of stack space. It ends with this call, so a backend's
    // save must not keep a pointer to it.
    vbuf_initbuf(&local, inline_space, sizeof inline_space);
    int rc = ops.save(c, qe, &local);
    vbuf_freeptr(&local);
    return rc;
}

int qe_db_remove(QE *qe) {
    // Any one of the three marks is enough: the mask is 0x2, 0x100 and 0x400 together, 0x502. An
    // entry never saved has none of them and returns 0 without reaching the backend.
    if (qe == nullptr || !(qe->flags & QE_FLAG_STORED) || ops.remove == nullptr) return 0;
    return ops.remove(qe);
}

int qe_db_loadall(void) { return ops.loadall != nullptr ? ops.loadall() : 0; }

void qe_db_cleanup(void) {
    if (ops.cleanup != nullptr) ops.cleanup();
}

// A backend without an export slot, such as the remote one, writes no elements, which leaves the
// surrounding document valid.
void qe_export(FILE *fp) {
    if (ops.exportxml != nullptr && fp != nullptr) ops.exportxml(fp);
}

int qe_db_queue_internally(void) { return ops.queue_internally; }

QE *qe_db_next(qe_match_t *match) { return ops.next != nullptr ? ops.next(match) : nullptr; }

void qe_db_release(QE *qe) {
    if (ops.release != nullptr) ops.release(qe);
}

// 0 can also mean that the backend does not keep the queues itself, as with the two local ones; it
// is no proof that the queue is empty.
int qe_db_queuesize(connector_t *c) { return ops.queuesize != nullptr ? ops.queuesize(c) : 0; }

int qe_db_queuesize_cc(connectorchild_t *cc, const char *username) {
    return ops.queuesize_cc != nullptr ? ops.queuesize_cc(cc, username) : 0;
}

int qe_db_collect(connectorchild_t *cc, qe_find_func_t find, const char *connectorname,
                  const char *username, qe_match_t *match) {
    return ops.collect != nullptr ? ops.collect(cc, find, connectorname, username, match) : 0;
}

QE *qe_db_extractid(connector_t *c, isnode_t *node) {
    return ops.extractid != nullptr ? ops.extractid(c, node) : nullptr;
}

QE *qe_db_find(qe_match_t *match) { return ops.find != nullptr ? ops.find(match) : nullptr; }

int qe_db_move(connectorchild_t *cc, connector_move_arg_t *arg) {
    return ops.move != nullptr ? ops.move(cc, arg) : 0;
}

void qe_db_clear(void) {
    if (ops.clear != nullptr) ops.clear();
}

void qe_db_expire(void) {
    if (ops.expire != nullptr) ops.expire();
}

int qe_db_reroute(reroute_arg_t *arg) { return ops.reroute != nullptr ? ops.reroute(arg) : 0; }

// ---- shared encoding steps --------------------------------------------------------

int qe_db_set_id(QE *qe, const char *id, int len) {
    // The length must leave room for the terminating zero, so the longest id accepted is one byte
    // shorter than the id_s array.
    if (qe == nullptr || id == nullptr || len <= 0 || static_cast<size_t>(len) >= sizeof qe->id_s) return -1;
    // id_s is read as a C string, so an id with a zero byte inside would be cut there and no
    // longer match its key.
    if (memchr(id, '\0', static_cast<size_t>(len)) != nullptr) return -1;
    qe_option_add2(qe, ZRP_KEY_ID, id, len);
    // Compares the text and its end, as the option call may leave something else in id_s. With
    // "12" given and "123" found, the first two bytes agree but the third is not zero, so the text
    // is written over it.
    if (strncmp(qe->id_s, id, static_cast<size_t>(len)) != 0 || qe->id_s[len] != '\0') {
        memcpy(qe->id_s, id, static_cast<size_t>(len));
        qe->id_s[len] = '\0';
    }
    return 0;
}

int qe_db_pack_and_store(connector_t *c, QE *qe, vbuf_t *buffer, qe_store_qe_t store) {
    if (qe == nullptr || buffer == nullptr || store == nullptr) return -1;
    // The id is the record's key and is not in the value, so an entry without one cannot be stored
    // and is refused before anything is encoded.
    const char *id = qe_id_s(qe);
    if (*id == '\0') return -1;
    // Emptied because callers reuse one buffer for many entries; bytes of the previous record
    // would otherwise stay in front of this one.
    vbuf_init(buffer);
    const char *name = qe_db_connector_name(c);
    storage_pack_qe_record(buffer, name, qe);
    if (name != nullptr) {
        qe_db_connector_log(c, XLOG_DEBUG2, "%s: %s save %d bytes with key with %d bytes\n", __func__,
                            name, vbuf_length(buffer), static_cast<int>(strlen(id)));
    } else {
        xlog(XLOG_DEBUG2, "%s: save %d bytes with key with %d bytes\n", __func__, vbuf_length(buffer),
             static_cast<int>(strlen(id)));
    }
    return store(c, qe, buffer);
}

QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *name) {
    // Cleared before the checks, so after a failure the caller does not find the name of the
    // previous record.
    if (name != nullptr) vbuf_init(name);
    if (value == nullptr || len <= 0) return nullptr;
    QE *qe = qe_create_at(now);
    if (qe == nullptr) return nullptr;
    if (storage_unpack_qe_record(value, len, name, qe) != 0) {
        // A partly decoded entry is dropped whole. The caller gets either a complete entry,
        // without its id, or null.
        qe_free0(qe);
        return nullptr;
    }
    return qe;
}

int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_load_one_t func, void *arg, int flags) {
    vbuf_owner name;
    QE *qe = qe_db_unpack_qe(value, valuelen, now, &name);
    if (qe == nullptr || qe_db_set_id(qe, key, keylen) != 0) {
        // Reached both when the value does not decode and when the key is no usable id; in either
        // case func has not been called.
        qe_free0(qe);
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: loading qe `%.*s'\n", __func__, keylen, key);
    // The marks must be set before func runs, since it owns the entry from then on and a later
    // removal relies on them to find the record.
    qe->flags |= flags;
    if (func != nullptr) {
        // The name is valid only during this call, as its buffer is freed below; a loader that
        // needs it longer has to copy it. The result of func is ignored, so 0 here means decoded
        // and handed over.
        func(qe, vbuf_tostring(&name), arg);
    } else {
        qe_free0(qe);
    }
    vbuf_freeptr(&name);
    periodic_log("loaded QE from the database", nullptr);
    return 0;
}

int qe_db_save_all(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    return engine.foreach_queued(save_one, nullptr);
}

}  // extern "C"
