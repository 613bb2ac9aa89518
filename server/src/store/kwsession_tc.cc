// Keyword sessions in a Tokyo Cabinet hash file.
#include "store/kwsession_tc.h"

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/hex.h"
#include "base/log.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

constexpr const char *kName = "kwsession";
constexpr int kSaveInline = 1024;

// Guards the file handle and every call on it.
std::mutex file_lock;
TCHDB *file = nullptr;

}  // namespace

extern "C" {

int kwsession_tc_init(void) { return kwsession_tc_init2(0); }

int kwsession_tc_init2(int flags) {
    std::lock_guard<std::mutex> g(file_lock);
    xlog(XLOG_DEBUG2, "%s: enter db at %p\n", __func__, static_cast<void *>(file));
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
        if (file == nullptr) return 0;
    }
    if (store_uuid_ensure(&s->uuid) != 0) return -1;
    xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", __func__, vbuf_tostring(&s->sourceaddr),
         vbuf_tostring(&s->destaddr));
    char space[kSaveInline];
    vbuf_t value;
    vbuf_initbuf(&value, space, sizeof space);
    storage_pack_kwsession(&value, s);
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(file_lock);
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
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> g(file_lock);
        if (file == nullptr) return 0;
        xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
        tchdbiterinit(file);
        int size = 0;
        void *k;
        while ((k = tchdbiternext(file, &size)) != nullptr) {
            keys.emplace_back(static_cast<const char *>(k), static_cast<size_t>(size));
            tcfree(k);
        }
    }
    std::unordered_set<std::string> undecodable;
    for (const std::string &key : keys) {
        int size = 0;
        char *value = nullptr;
        {
            std::lock_guard<std::mutex> g(file_lock);
            if (file != nullptr) {
                value = static_cast<char *>(tchdbget(file, key.data(), static_cast<int>(key.size()), &size));
            }
        }
        if (value == nullptr) continue;
        if (kwsession_db_add_from_data(key.data(), static_cast<int>(key.size()), value, size, KWSESSION_IN_TC) != 0) {
            undecodable.insert(key);
        }
        tcfree(value);
    }
    if (undecodable.empty()) return 0;
    auto keep = [](const char *k, int klen, const char *, int, void *arg) -> int {
        auto *drop = static_cast<std::unordered_set<std::string> *>(arg);
        return drop->count(std::string(k, static_cast<size_t>(klen))) == 0 ? 1 : 0;
    };
    std::lock_guard<std::mutex> g(file_lock);
    return tc_rebuild(kName, &file, keep, &undecodable);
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
