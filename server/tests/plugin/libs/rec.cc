// A plugin that offers one hook (REC_HOOK) and records every call of it,
// marks the message it saw, and counts its configuration and thread data.
#include "engine/connectorplugin.h"
#include "model/zrpoption.h"
#include "plugin/libs/testplugin.h"

#define STR2(x) #x
#define STR(x) STR2(x)

namespace {
rec_state_t g_state;
int g_thread_tag = 7;
}  // namespace

extern "C" {

rec_state_t *rec_state(void) { return &g_state; }

void *create_config(const char *, const char *config) {
    std::lock_guard<std::mutex> g(g_state.lock);
    g_state.creates++;
    g_state.config = config != nullptr ? config : "(none)";
    return &g_state;
}

void destroy_config(void *config) {
    if (config == &g_state) g_state.destroys++;
}

void *plugin_thread_start(void *, http_pluginconfig_t *) {
    g_state.thread_starts++;
    return &g_thread_tag;
}

void plugin_thread_stop(void *data) {
    if (data == &g_thread_tag) g_state.thread_stops++;
}

int REC_HOOK(void *config, pluginrequest_t *request, pluginresponse_t *) {
    if (config != &g_state) return 99;
    {
        std::lock_guard<std::mutex> g(g_state.lock);
        g_state.ccarg = request->ccarg != nullptr ? request->ccarg : "(none)";
        g_state.ci_name = request->ci != nullptr ? request->ci->name : "(none)";
        const char *dest = request->qe != nullptr ? qe_option_get(request->qe, ZRP_KEY_DESTADDR) : nullptr;
        g_state.dest = dest != nullptr ? dest : "(none)";
        g_state.text = request->vbuf != nullptr ? vbuf_tostring(request->vbuf) : "(none)";
        g_state.route = request->route != nullptr ? request->route : "(none)";
        g_state.route_data = request->route_data != nullptr ? request->route_data : "(none)";
        g_state.result = request->result;
        g_state.dlr_status = request->dlrinfo != nullptr ? static_cast<int>(request->dlrinfo->status) : -1;
        g_state.threadlocal = request->threadlocal != nullptr ? *static_cast<int *>(request->threadlocal) : 0;
    }
    if (request->qe != nullptr) qe_option_replace(request->qe, ZRP_KEY_PLUGINARG, STR(REC_HOOK));
    g_state.calls++;
    return 0;
}

}  // extern "C"
