// Messages held after a plugin took the server down.  See qehold.h.
#include "daemon/qehold.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/qe_db.h"
#include "store/qemark.h"

namespace {

// An entry is matched by mark.id and owns qe once load_one has filled it in. Whoever takes the
// entry out of g_held must pass qe on or free it.
struct Held {
    qemark_entry_t mark;
    QE *qe = nullptr;       // loaded from the store; null until then
    std::string connector;  // the connector of its stored record
    bool fresh = false;     // marked by the last run
};

std::mutex g_lock;
std::vector<Held> g_held;
qe_load_one_t g_loader = nullptr;

// Held lock taken.
void write_list() {
    std::vector<qemark_entry_t> list;
    for (const Held &h : g_held) list.push_back(h.mark);
    qemark_held_write(list);
}

// Runs for each message the store loads. A message whose id is held stays in its entry instead of
// being queued; anything else goes to g_loader, after the lock has been let go. An entry that
// already has its message is skipped, so a second message with the same id goes on to g_loader.
int load_one(QE *qe, const char *connectorname, void *arg) {
    if (qe != nullptr) {
        std::lock_guard<std::mutex> g(g_lock);
        for (Held &h : g_held) {
            if (h.qe != nullptr || h.mark.id != qe->id_s) continue;
            h.qe = qe;
            h.connector = connectorname != nullptr ? connectorname : "";
            return 0;
        }
    }
    if (g_loader != nullptr) return g_loader(qe, connectorname, arg);
    qe_free0(qe);
    return 0;
}

// Takes the held entry of that id out of the list; false when there is none.
bool take(const char *id, Held *out) {
    if (id == nullptr) return false;
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
        // An id whose message has not come from the store yet cannot be taken, so release and
        // delete answer -1 for it.
        if (it->qe == nullptr || it->mark.id != id) continue;
        *out = *it;
        g_held.erase(it);
        write_list();
        return true;
    }
    return false;
}

}  // namespace

void qehold_start(const char *spooldir) {
    qemark_enable(spooldir);
    std::vector<qemark_entry_t> held = qemark_held_read();
    const std::vector<qemark_entry_t> marks = qemark_take_all();
    // fresh runs parallel to held. With A and B held before and marks for B and C, held becomes A,
    // B, C and fresh becomes false, true, true. A second mark for C finds the C just added, so it
    // makes no second entry.
    std::vector<bool> fresh(held.size(), false);
    for (const qemark_entry_t &m : marks) {
        bool known = false;
        for (size_t i = 0; i < held.size(); i++)
            if (held[i].id == m.id) known = fresh[i] = true;
        if (known) continue;
        held.push_back(m);
        fresh.push_back(true);
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_held.clear();
    for (size_t i = 0; i < held.size(); i++) g_held.push_back({held[i], nullptr, "", fresh[i]});
    if (!marks.empty()) write_list();
    qe_db_engine_t e;
    qe_db_get_engine(&e);
    // A repeated start must not save load_one as its own successor, or it would call itself
    // without end.
    if (e.load_one != load_one) {
        g_loader = e.load_one;
        e.load_one = load_one;
        qe_db_set_engine(&e);
    }
}

void qehold_loaded(void) {
    static const char *const kFn = "qehold_loaded";
    std::lock_guard<std::mutex> g(g_lock);
    const size_t before = g_held.size();
    for (auto it = g_held.begin(); it != g_held.end();) {
        const qemark_entry_t &m = it->mark;
        if (it->qe == nullptr) {
            xlog(XLOG_INFO, "%s: message %s (in plugin %s, %s, on connector %s) is not in the message store; nothing to hold\n",
                 kFn, m.id.c_str(), m.plugin.c_str(), m.hook.c_str(), m.connector.c_str());
            it = g_held.erase(it);
            continue;
        }
        if (it->fresh)
            xlog(XLOG_CRITICAL,
                 "%s: message %s of connector %s was in plugin %s (%s) when the server ended uncleanly; it is held and "
                 "not sent: `release %s' in zavclient sends it, `delete %s' removes it\n",
                 kFn, m.id.c_str(), it->connector.c_str(), m.plugin.c_str(), m.hook.c_str(), m.id.c_str(),
                 m.id.c_str());
        else
            xlog(XLOG_WARNING, "%s: message %s of connector %s stays held (it was in plugin %s, %s)\n", kFn,
                 m.id.c_str(), it->connector.c_str(), m.plugin.c_str(), m.hook.c_str());
        ++it;
    }
    // Written just once, after the loop, and not at all when nothing was dropped.
    if (g_held.size() != before) write_list();
}

// Calls g_loader directly, not load_one. take has already rewritten the held file, so the id is no
// longer held at the next start.
int qehold_release(const char *id) {
    Held h;
    if (!take(id, &h)) return -1;
    xlog(XLOG_WARNING, "%s: held message %s released to connector %s\n", "qehold_release", h.mark.id.c_str(),
         h.connector.c_str());
    // Its record is in the store already: queued as a restored message.
    if (g_loader != nullptr)
        g_loader(h.qe, h.connector.c_str(), nullptr);
    else
        qe_free0(h.qe);
    return 0;
}

int qehold_delete(const char *id) {
    Held h;
    if (!take(id, &h)) return -1;
    xlog(XLOG_WARNING, "%s: held message %s of connector %s deleted\n", "qehold_delete", h.mark.id.c_str(),
         h.connector.c_str());
    // The record goes first, because qe_db_remove still needs the message that qe_free0 destroys.
    qe_db_remove(h.qe);
    qe_free0(h.qe);
    return 0;
}

// Leaves the held file alone, so the next qehold_start reads the same ids again.
void qehold_shutdown(void) {
    std::lock_guard<std::mutex> g(g_lock);
    for (Held &h : g_held) qe_free0(h.qe);
    g_held.clear();
}
