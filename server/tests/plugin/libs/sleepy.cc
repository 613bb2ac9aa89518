// A filter that takes longer than its caller waits: CONFIG is the time it
// sleeps, in milliseconds.  After the sleep it reads every option of the
// message and the child's name and changes the message, which shows (under
// AddressSanitizer) whether it was handed something its caller has freed.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/connectorplugin.h"
#include "model/zrpoption.h"

namespace {
std::atomic<int> g_done{0};
std::atomic<long> g_bytes{0};
long g_sleep_ms = 0;
}  // namespace

extern "C" {

int sleepy_done(void) { return g_done.load(); }

void *create_config(const char *, const char *config) {
    g_sleep_ms = config != nullptr ? atol(config) : 0;
    return &g_sleep_ms;
}

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<long *>(config)));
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
