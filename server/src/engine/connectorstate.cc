// The connector state store.  See connectorstate.h.
#include "engine/connectorstate.h"

#include <string.h>

#include <mutex>

#include "store/ldbstore.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

// Moves a connector's persistent flag between memory and a key-value record. A save packs the
// flags into a byte buffer and writes it to whichever stores are open; a load takes the first
// non-empty value found, unpacks it and sets the flag on the connector. A null handle means that
// the store is not in use, so each path tests its handle before touching it. Init has to come
// before the first load or save, since either would otherwise find no store and do nothing.
constexpr const char *kName = "connectorstate";

// Set by init and cleared by shutdown, with no other call under way.
ldbstore_t *g_ldb = nullptr;
// While false, the Tokyo Cabinet file is the sole store and has to stay even with no record in it.
bool g_leveldb = false;
// The Tokyo Cabinet file: the store itself, or the legacy file beside
// LevelDB.  Its mutex lives as long as the process: a save that removes
// the emptied file must not destroy a lock another save waits on.
TCHDB *g_tc = nullptr;
std::mutex g_tc_lock;

// An empty value deletes the key instead of storing an empty record, which lets the record count
// reach zero. The error code is fetched under the lock, while the handle is certain to be open,
// and logged after the lock is released.
void save_tc(connector_t *c, const vbuf_t *value) {
    const char *key = connector_name_or_empty(c);
    const int keylen = static_cast<int>(strlen(key));
    bool saved = true;
    int ecode = 0;
    {
        std::lock_guard<std::mutex> h(g_tc_lock);
        if (g_tc == nullptr) return;
        if (vbuf_length(value) == 0) {
            tchdbout(g_tc, key, keylen);
        } else if (!tchdbput(g_tc, key, keylen, vbuf_tostring(value), vbuf_length(value))) {
            saved = false;
            ecode = tchdbecode(g_tc);
        }
    }
    if (!saved)
        CLOG(c, XLOG_ERROR, "%s: %s could not save connector state: error %d: %s\n", "connectorstate_save", key,
             ecode, tchdberrmsg(ecode));
}

// The stored value of the name: LevelDB first, then the Tokyo Cabinet file.
void read_value(const char *key, vbuf_t *value) {
    const int keylen = static_cast<int>(strlen(key));
    if (g_ldb != nullptr) ldbstore_read(g_ldb, key, keylen, value);
    if (vbuf_length(value) > 0) return;
    std::lock_guard<std::mutex> h(g_tc_lock);
    if (g_tc == nullptr) return;
    int size = 0;
    void *found = tchdbget(g_tc, key, keylen, &size);
    if (found == nullptr) return;
    vbuf_append2(value, found, size);
    // tchdbget returns an allocated copy that belongs to the caller.
    free(found);
}

}  // namespace

extern "C" {

int connectorstate_init(int backend) {
    static const char *const kFn = "connectorstate_init";
    g_leveldb = backend == BACKEND_LEVELDB;
    // With LevelDB only a legacy file that exists is opened.
    const int rc = tc_init2(kName, &g_tc, 0, g_leveldb ? TC_FLAG_EXISTING : 0);
    xlog(XLOG_DEBUG, "%s: backend %d, file %s\n", kFn, backend, g_tc != nullptr ? "open" : "not open");
    if (!g_leveldb) return rc;
    g_ldb = ldbstore_open(kName);
    if (g_ldb == nullptr) return -1;
    connectorstate_delete_tcdb_if_empty();
    return rc;
}

void connectorstate_shutdown(void) {
    {
        std::lock_guard<std::mutex> h(g_tc_lock);
        if (g_tc != nullptr) tc_close(g_tc);
        g_tc = nullptr;
    }
    ldbstore_close(g_ldb);
    g_ldb = nullptr;
}

void connectorstate_from_connector(connectorstate_t *state, connector_t *c) {
    if (state == nullptr) return;
    // Assigned rather than or-ed, because connectorstate_save passes an uninitialised structure.
    state->flags = (connector_getflags(c, 1) & CF1_FORCED_CLOSED) != 0 ? CONNECTORSTATE_FORCED_CLOSED : 0;
}

void connectorstate_modify_connector(connector_t *c, const connectorstate_t *state) {
    if (c == nullptr || state == nullptr) return;
    if ((state->flags & CONNECTORSTATE_FORCED_CLOSED) != 0) connector_setflags(c, 1, CF1_FORCED_CLOSED);
}

int connectorstate_save(connector_t *c) {
    static const char *const kFn = "connectorstate_save";
    if (c == nullptr) return 0;
    connectorstate_t state;
    connectorstate_from_connector(&state, c);
    vbuf_t value;
    vbuf_init0(&value);
    storage_pack_connectorstate(&value, &state);
    CLOG(c, XLOG_DEBUG, "%s: %s encoded state into %d bytes\n", kFn, connector_name_or_empty(c), vbuf_length(&value));
    const char *key = connector_name_or_empty(c);
    // Both stores must get the change. After a reopen the LevelDB value is empty, so a load falls
    // through to the file; a record left there would force the connector closed again.
    if (g_ldb != nullptr) ldbstore_put(g_ldb, key, static_cast<int>(strlen(key)), &value);
    save_tc(c, &value);
    vbuf_freeptr(&value);
    // Takes g_tc_lock itself, so it can run only after save_tc has released that non-recursive
    // mutex.
    connectorstate_delete_tcdb_if_empty();
    return 0;
}

void connectorstate_load(connector_t *c) {
    static const char *const kFn = "connectorstate_load";
    if (c == nullptr) return;
    CLOG(c, XLOG_DEBUG2, "%s: %s enter\n", kFn, connector_name_or_empty(c));
    vbuf_t value;
    vbuf_init0(&value);
    read_value(connector_name_or_empty(c), &value);
    if (vbuf_length(&value) > 0) {
        CLOG(c, XLOG_DEBUG, "%s: %s found %d bytes\n", kFn, connector_name_or_empty(c), vbuf_length(&value));
        connectorstate_t state;
        if (storage_unpack_connectorstate(vbuf_tostring(&value), vbuf_length(&value), &state) == 0)
            connectorstate_modify_connector(c, &state);
    }
    vbuf_freeptr(&value);
}

void connectorstate_delete_tcdb_if_empty(void) {
    if (!g_leveldb) return;
    std::lock_guard<std::mutex> h(g_tc_lock);
    // Counting and removing under one lock keeps a save from adding a record between the two.
    if (g_tc == nullptr || tchdbrnum(g_tc) != 0) return;
    tc_close(g_tc);
    g_tc = nullptr;
    xlog(XLOG_INFO, "%s: the legacy file `%s' is empty, removing it\n", "connectorstate_delete_tcdb_if_empty",
         kName);
    tc_remove(kName);
}


}  // extern "C"
