/*
 * Supplies log rotation with the names of connectors, plugins and connector groups whose files it
 * should handle. logwalk_refresh gathers the names into a fresh list and swaps it into g_targets,
 * and walker later reports that list to the log. Both sides meet only at g_targets under g_lock.
 */
#include "daemon/logwalk.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "daemon/connectorgroup.h"
#include "engine/connector.h"
#include "plugin/plugin.h"

namespace {

using Targets = std::vector<std::pair<int, std::string>>;  // facility, object name

// Guards g_targets only; nobody logs while holding it.
std::mutex g_lock;
Targets g_targets;
bool g_registered = false;

void walker(log_rotate_add_t add, void *ctx, void *) {
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto &t : g_targets) add(t.first, t.second.c_str(), ctx);
}

void add_connectors(Targets *out) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        // Removed connectors stay in the registry with a flag, so they have to be skipped here.
        if (c == nullptr || c->name == nullptr || (connector_getflags(c, 1) & CF1_REMOVED) != 0) continue;
        // A connector with its own period rotates its connector file when it
        // writes, and its PDU file only by size.
        if (c->rotate_params != nullptr && c->rotate_params->secs > 0) continue;
        out->emplace_back(XLOG_FAC_CONNECTOR, c->name);
        out->emplace_back(XLOG_FAC_PDU, c->name);
    }
}

}  // namespace

extern "C" void logwalk_refresh(void) {
    Targets fresh;
    add_connectors(&fresh);
    plugin_foreach_ro(
        [](const http_pluginconfig_t *pc, void *arg) {
            if (pc->queue != nullptr && pc->queue->name != nullptr)
                static_cast<Targets *>(arg)->emplace_back(XLOG_FAC_PLUGIN, pc->queue->name);
        },
        &fresh);
    connectorgroup_foreach(
        [](const char *name, const pbuf_t *, void *arg) {
            if (name != nullptr) static_cast<Targets *>(arg)->emplace_back(XLOG_FAC_GROUP, name);
        },
        &fresh);
    {
        std::lock_guard<std::mutex> g(g_lock);
        // The swap keeps the lock short: the names are gathered before it, and the old ones are
        // freed with fresh after it is released.
        g_targets.swap(fresh);
    }
    // The flag is set only when registration succeeds, so a failed one is tried again at the next
    // refresh, and a successful one is not repeated, which could report each name twice.
    if (!g_registered) g_registered = log_add_rotate_walker(walker, nullptr) == 0;
}

extern "C" void logwalk_cleanup(void) {
    std::lock_guard<std::mutex> g(g_lock);
    g_targets.clear();
}
