// A filter that takes longer than its caller waits: CONFIG is the time it
// sleeps, in milliseconds, or "hold" to wait until the test calls
// sleepy_release() (one call lets one held filter go; a minute at most, so a
// caller that waits for the answer shows as a long wait instead of a hang).
// After the wait it reads every option of the message and the child's name
// and changes the message, which shows (under AddressSanitizer) whether it
// was handed something its caller has freed.  It counts its reloads
// (sleepy_reloads()).
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/connectorplugin.h"
#include "model/zrpoption.h"

namespace {
std::atomic<int> g_done{0};
std::atomic<int> g_reloads{0};
std::atomic<long> g_bytes{0};
long g_sleep_ms = 0;
constexpr long kHold = -1;
std::mutex g_gate_lock;
std::condition_variable g_gate;
int g_releases = 0;
}  // namespace

extern "C" {

int sleepy_done(void) { return g_done.load(); }

int sleepy_reloads(void) { return g_reloads.load(); }

int after_reload(void *, pluginrequest_t *, pluginresponse_t *) {
    g_reloads++;
    return 0;
}

void sleepy_release(void) {
    std::lock_guard<std::mutex> l(g_gate_lock);
    g_releases++;
    g_gate.notify_all();
}

void *create_config(const char *, const char *config) {
    g_sleep_ms = config == nullptr ? 0 : strcmp(config, "hold") == 0 ? kHold : atol(config);
    return &g_sleep_ms;
}

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *) {
    const long ms = *static_cast<long *>(config);
    if (ms == kHold) {
        std::unique_lock<std::mutex> l(g_gate_lock);
        if (g_gate.wait_for(l, std::chrono::seconds(60), [] { return g_releases > 0; })) g_releases--;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    long n = 0;
    if (request->qe != nullptr) {
        qe_foreach_option(
            request->qe,
            [](zrp_option_t *o, void *arg) {
                int len = 0;
                const char *v = zrp_option_get2(o, &len);
                for (int i = 0; v != nullptr && i < len; i++) *static_cast<long *>(arg) += v[i] != 0;
            },
            &n);
        qe_option_replace(request->qe, ZRP_KEY_PLUGINARG, "late");
    }
    if (request->ci != nullptr) n += static_cast<long>(strlen(request->ci->name));
    g_bytes += n;
    g_done++;
    return 0;
}

}  // extern "C"
