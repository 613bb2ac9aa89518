// Keyword sessions in a Tokyo Cabinet hash file.
#include "store/kwsession_tc.h"

#include <mutex>

#include "base/hex.h"
#include "base/log.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

// Keeps keyword sessions as records of a Tokyo Cabinet hash file whose handle is shared under
// file_lock. A null handle means that no file is open, which load, remove and count take as
// nothing to do. Save packs the session outside the lock and notes success in KWSESSION_IN_TC, the
// flag that remove requires before it touches the file.
constexpr const char *kName = "kwsession";

// Guards the file handle and every call on it.
std::mutex file_lock;
TCHDB *file = nullptr;

}  // namespace

extern "C" {

int kwsession_tc_init(void) { return kwsession_tc_init2(0); }

int kwsession_tc_init2(int flags) {
    std::lock_guard<std::mutex> g(file_lock);
    xlog(XLOG_DEBUG2, "%s: enter db at %p\n", __func__, static_cast<void *>(file));
    // A second init keeps the open handle, whatever its flags.
    if (file != nullptr) return 0;
    int rc = tc_init2(kName, &file, 0, (flags & 1) ? TC_FLAG_EXISTING : 0);
    if (rc != 0 && (flags & 1)) return 0;
    return rc;
}

void kwsession_tc_shutdown(void) {
    std::lock_guard<std::mutex> g(file_lock);
    tc_close(file);
    file = nullptr;
}

int kwsession_tc_save(kwsession_t *s) {
    if (s == nullptr) return -1;
    {
        std::lock_guard<std::mutex> g(file_lock);
        // Returning before kwsession_encode means that a session is given no key when there is no
        // file to hold it.
        if (file == nullptr) return 0;
    }
    char space[KWSESSION_SAVE_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, space, sizeof space);
    if (kwsession_encode(s, &value, __func__) != 0) return -1;
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(file_lock);
        // The handle is tested again because a shutdown may have closed it while the lock was
        // free; that now counts as a failed save.
        ok = file != nullptr && tchdbput(file, s->uuid, STORE_UUID_LEN, vbuf_tostring(&value), vbuf_length(&value));
    }
    vbuf_freeptr(&value);
    if (!ok) {
        // The key is binary: logged in hex.
        char hex[2 * STORE_UUID_LEN + 1];
        hex_encode2(hex, s->uuid, STORE_UUID_LEN);
        xlog(XLOG_ERROR, "%s: could not save kwsession %s\n", __func__, hex);
        return -1;
    }
    s->flags |= KWSESSION_IN_TC;
    return 0;
}

int kwsession_tc_remove(kwsession_t *s) {
    if (s == nullptr || s->uuid == nullptr || !(s->flags & KWSESSION_IN_TC)) return 0;
    bool ok = true;
    {
        std::lock_guard<std::mutex> g(file_lock);
        if (file == nullptr) return 0;
        xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", __func__, static_cast<void *>(s->uuid));
        // A record that is already gone counts as removed. Other errors keep the flag, so a later
        // remove tries again.
        if (!tchdbout(file, s->uuid, STORE_UUID_LEN)) ok = tchdbecode(file) == TCENOREC;
    }
    if (!ok) {
        xlog(XLOG_ERROR, "%s: could not remove kwsession\n", __func__);
        return -1;
    }
    s->flags &= ~KWSESSION_IN_TC;
    return 0;
}

int kwsession_tc_loadall(void) {
    {
        std::lock_guard<std::mutex> g(file_lock);
        if (file == nullptr) return 0;
    }
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    // The decode result is passed on because tc_loadall's caller relies on it to have undecodable
    // records dropped from the file.
    auto load = [](const char *key, int keylen, const char *value, int valuelen, void *) -> int {
        return kwsession_db_add_from_data(key, keylen, value, valuelen, KWSESSION_IN_TC);
    };
    // The loader may save through the store: the lock is not held (nothing
    // else runs while the store loads).
    return tc_loadall(kName, &file, load, nullptr);
}

void kwsession_tc_remove_if_empty(void) {
    std::lock_guard<std::mutex> g(file_lock);
    tc_close_and_remove_empty(&file, nullptr, kName);
}

long long kwsession_tc_count(void) {
    std::lock_guard<std::mutex> g(file_lock);
    return file != nullptr ? static_cast<long long>(tchdbrnum(file)) : 0;
}

}  // extern "C"
