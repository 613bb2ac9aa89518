// Periodic warnings and the start-up progress logger.
#include "base/periodic.h"

#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "base/xtime.h"

namespace {

constexpr int kMinDelta = 5;
constexpr int kMaxDelta = 86400;

using EntryMap = std::unordered_map<std::string, periodic_entry_t>;

std::mutex store_lock;
EntryMap* entries = nullptr;  // guarded by store_lock
// This pair is guarded by store_lock too, so a step never sees a check from one installation with
// a rotate function from another.
xlog_callback_t child_check = nullptr;
periodic_rotate_func_t child_rotate = nullptr;

// One step of the store for `text` (under store_lock): `count` records an
// occurrence, `force` makes a pending summary due now.
void step(const std::string& text, void* cc, int flags, bool count, bool force, time_t now) {
    auto it = entries->find(text);
    if (it == entries->end()) {
        // Flush and clear pass `count` false, so they never add a text to the store.
        if (!count) return;
        int fac = flags & 0xF0;
        // The first occurrence is what the operator must see, so it keeps the
        // caller's level instead of DEBUG (which the default level drops).
        if (cc && fac == XLOG_FAC_GENERAL && child_check) {
            xlog_cb(child_check, cc, child_rotate ? child_rotate(cc) : nullptr, flags, "%s\n",
                    text.c_str());
        } else {
            xlog(flags, "%s\n", text.c_str());
        }
        // With `after` 0 the new entry is due at once: the code below counts it to 1, resets it to
        // 0, doubles delta from 5 to 10 and sets the next summary 10 seconds ahead.
        it = entries->emplace(text, periodic_entry_t{0, kMinDelta, fac, 0}).first;
    }
    periodic_entry_t& e = it->second;
    if (count) e.count++;
    if (!force && now < e.after) return;
    if (e.count > 0) {
        // A new entry gets here with a count of 1 right after its own line was logged, so it must
        // not produce a summary too.
        if (e.count > 1) {
            // Minutes are whole: a delta of 80 prints as 80 seconds, 160 as 2 minutes.
            bool secs = e.delta <= 120;
            xlog(e.facility | XLOG_INFO, "%s, %d more time%s during the past %d %s\n", text.c_str(),
                 e.count, "s", secs ? e.delta : e.delta / 60, secs ? "seconds" : "minutes");
        }
        e.count = 0;
        // Only a new occurrence lengthens the interval; a summary written by flush keeps it.
        // Testing against half the maximum caps the doubling: 40960 becomes 81920, then 86400.
        if (count) e.delta = e.delta > kMaxDelta / 2 ? kMaxDelta : e.delta * 2;
        e.after = now + e.delta;
    } else {
        // `after` stays in the past here, so a quiet entry shrinks on every flush, not once per
        // interval: 80, 60, 45, 33, 24, 18, 13, 9, 6, then 5. Integer division turns 6 into 4,
        // which the floor lifts back to 5.
        e.delta = e.delta * 3 / 4;
        if (e.delta <= 4) e.delta = kMinDelta;
    }
}

// Progress logger state (one loading thread only).
const char* counted_title = nullptr;
int counter = 0;
time_t last_line = 0;

}  // namespace

extern "C" void periodic_set_child_hooks(xlog_callback_t check, periodic_rotate_func_t rotate) {
    std::lock_guard<std::mutex> g(store_lock);
    child_check = check;
    child_rotate = rotate;
}

extern "C" void periodic_get_child_hooks(xlog_callback_t* check, periodic_rotate_func_t* rotate) {
    std::lock_guard<std::mutex> g(store_lock);
    if (check) *check = child_check;
    if (rotate) *rotate = child_rotate;
}

extern "C" void periodic_init(void) {
    std::lock_guard<std::mutex> g(store_lock);
    if (entries == nullptr) entries = new (std::nothrow) EntryMap();
}

extern "C" void periodic_entry(void* cc, int flags, const vbuf_t* text) {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> g(store_lock);
    if (entries == nullptr) return;
    try {
        // Building the key and inserting it can throw, and no exception may leave an extern "C"
        // function.
        std::string key(vbuf_tostring(text), static_cast<size_t>(vbuf_length(text)));
        step(key, cc, flags, true, false, xgetsecs2("periodic_entry"));
    } catch (...) {
        // Out of memory: the occurrence is not recorded.
    }
}

extern "C" void periodic_flush(void) {
    std::lock_guard<std::mutex> g(store_lock);
    if (entries == nullptr) return;
    time_t now = xgetsecs2("periodic_flush");
    // Step neither inserts nor erases when `count` is false, which keeps this iteration valid.
    for (auto& kv : *entries) step(kv.first, nullptr, kv.second.facility, false, false, now);
}

extern "C" void periodic_clear(void) {
    std::lock_guard<std::mutex> g(store_lock);
    if (entries == nullptr) return;
    time_t now = xgetsecs2("periodic_clear");
    for (auto& kv : *entries) step(kv.first, nullptr, kv.second.facility, false, true, now);
    delete entries;
    // The null pointer is what makes later entry, flush and lookup calls return early.
    entries = nullptr;
}

extern "C" int periodic_lookup(const char* text, periodic_entry_t* out) {
    if (text == nullptr || out == nullptr) return -1;
    std::lock_guard<std::mutex> g(store_lock);
    if (entries == nullptr) return -1;
    auto it = entries->find(text);
    if (it == entries->end()) return -1;
    *out = it->second;
    return 0;
}

extern "C" void periodic_log(const char* title, const char* suffix) {
    if (counted_title == nullptr) counted_title = title;
    // Titles are compared by content, so equal text at another address continues the same count.
    bool cont = title != nullptr && counted_title != nullptr && strcmp(title, counted_title) == 0;
    counter++;
    time_t now = xgetsecs2("periodic_log");
    // The five-second limit holds only within one title; a change of title or a null title reports
    // at once.
    if (cont && now - last_line < 5) return;
    if (counted_title) {
        if (suffix) {
            xlog(XLOG_INFO, "%s%s, counter %d\n", counted_title, suffix, counter);
        } else {
            xlog(XLOG_INFO, "%s, counter %d\n", counted_title, counter);
        }
    }
    last_line = now;
    // Replaced only after logging, because the line above must carry the previous title.
    counted_title = title;
    if (!cont) counter = 0;
}
