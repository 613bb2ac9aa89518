// Messages held after a plugin took the server down.  See qehold.h.
#include "engine/qehold.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/log.h"
#include "engine/connectoradmin.h"
#include "engine/connectorqueue.h"
#include "engine/orphans.h"
#include "store/qe_db.h"
#include "store/qemark.h"

namespace {

// Why a message is held at this start.
enum class Why {
    kBefore,  // held at an earlier start and not released since
    kFatal,   // the server went down on a fatal signal in its plugin call
    kTwice,   // in a plugin at the last two unclean ends
};

// `loaded` and `connector` are filled by watch_load when the store hands over the message of that
// id; an entry still not loaded when qehold_loaded runs is dropped.
struct Held {
    qemark_entry_t mark;
    Why why = Why::kBefore;
    bool loaded = false;    // found in the store at this start
    std::string connector;  // the connector of its stored record
};

// Guards g_held and the rewriting of its file, so the file is written from a list that does not
// change meanwhile.
std::mutex g_lock;
std::vector<Held> g_held;

bool has_id(const std::vector<qemark_entry_t> &list, const std::string &id) {
    for (const qemark_entry_t &e : list)
        if (e.id == id) return true;
    return false;
}

// Held lock taken.
void write_list() {
    // Only the marks are written. The reason is not kept: an entry read back at the next start
    // becomes kBefore.
    std::vector<qemark_entry_t> list;
    for (const Held &h : g_held) list.push_back(h.mark);
    qemark_held_write(list);
}

// Takes the entry of that id out of the list; false when there is none.
bool forget(const char *id, Held *out) {
    if (id == nullptr || *id == '\0') return false;
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
        if (it->mark.id != id) continue;
        // Copied before the erase, which destroys the entry.
        if (out != nullptr) *out = *it;
        g_held.erase(it);
        write_list();
        return true;
    }
    return false;
}

void watch_load(QE *qe, const char *connectorname) {
    std::lock_guard<std::mutex> g(g_lock);
    for (Held &h : g_held) {
        // An entry matched earlier is passed over, so one list entry flags one loaded message.
        if (h.loaded || h.mark.id != qe->id_s) continue;
        h.loaded = true;
        h.connector = connectorname != nullptr ? connectorname : "";
        // From here on the flag on the entry itself tells that it is held; count_one counts by it
        // without the list or its lock.
        qe->flags |= QE_FLAG_HELD;
        break;
    }
}

void count_one(void *item, void *arg) {
    if ((static_cast<const QE *>(item)->flags & QE_FLAG_HELD) != 0) ++*static_cast<int *>(arg);
}

void count_list(list_t *list, void *arg) { list_foreach(list, count_one, arg); }

}  // namespace

void qehold_start(const char *spooldir) {
    static const char *const kFn = "qehold_start";
    qemark_enable(spooldir);
    const std::vector<qemark_entry_t> before = qemark_held_read();
    // Both earlier lists must be read before qemark_last_write below replaces the second one.
    const std::vector<qemark_entry_t> last = qemark_last_read();
    const std::vector<qemark_entry_t> marks = qemark_take_all();
    std::vector<Held> held;
    for (const qemark_entry_t &e : before) held.push_back({e, Why::kBefore, false, ""});
    // The marks of this unclean end whose messages go on: one more such
    // end with the same message in a plugin holds it.
    std::vector<qemark_entry_t> queued;
    for (const qemark_entry_t &m : marks) {
        // The message is in `held` already as kBefore; a second entry for the same id would
        // survive forget, which removes one.
        if (has_id(before, m.id)) continue;
        // A fatal mark holds at once. Without it, the first unclean end puts the message in
        // `queued`, and a mark at the next such end finds it in `last` and holds it as kTwice.
        if (m.fatal || has_id(last, m.id)) {
            held.push_back({m, m.fatal ? Why::kFatal : Why::kTwice, false, ""});
            continue;
        }
        xlog(XLOG_WARNING,
             "%s: message %s of connector %s was in plugin %s (%s) when the server ended uncleanly, not on a fault "
             "in that call; it is queued again\n",
             kFn, m.id.c_str(), m.connector.c_str(), m.plugin.c_str(), m.hook.c_str());
        queued.push_back(m);
    }
    // Written even when empty, so that a message left unmarked at one end starts again from the
    // beginning; two ends must follow each other to hold it.
    qemark_last_write(queued);
    std::lock_guard<std::mutex> g(g_lock);
    g_held = std::move(held);
    // `held` began as a copy of `before` and only grew, so equal sizes mean the file is up to
    // date.
    if (g_held.size() != before.size()) write_list();
    // Set after g_held is filled, because watch_load looks up the loaded messages there.
    qe_db_watch_load(watch_load);
}

void qehold_loaded(void) {
    static const char *const kFn = "qehold_loaded";
    std::lock_guard<std::mutex> g(g_lock);
    const size_t before = g_held.size();
    // The iterator moves on only past kept entries; erase itself gives the next one.
    for (auto it = g_held.begin(); it != g_held.end();) {
        const qemark_entry_t &m = it->mark;
        const char *id = m.id.c_str();
        if (!it->loaded) {
            // Logged before the erase, since `m` and `id` refer into the entry.
            xlog(XLOG_INFO, "%s: message %s (in plugin %s, %s, on connector %s) is not in the message store; nothing to hold\n",
                 kFn, id, m.plugin.c_str(), m.hook.c_str(), m.connector.c_str());
            it = g_held.erase(it);
            continue;
        }
        // What brought the message here, then what the operator can do.
        const std::string call = "plugin " + m.plugin + " (" + m.hook + ")";
        std::string how;
        switch (it->why) {
        case Why::kFatal:
            how = "was in " + call + " when the server went down on a fatal signal in that call; it is held and not sent";
            break;
        case Why::kTwice:
            how = "was in " + call + " at the last two unclean ends of the server; it is held and not sent";
            break;
        case Why::kBefore:
            how = "stays held (it was in plugin " + m.plugin + ", " + m.hook + ", when the server went down)";
            break;
        }
        xlog(XLOG_CRITICAL, "%s: message %s of connector %s %s: `release %s' in zavclient sends it, `delete %s' removes it\n",
             kFn, id, it->connector.c_str(), how.c_str(), id, id);
        ++it;
    }
    if (g_held.size() != before) write_list();
}

int qehold_release(const char *id) {
    static const char *const kFn = "qehold_release";
    if (id == nullptr || *id == '\0') return -1;
    // The lock is given up again when this returns, so the queue searches below run without it.
    if (!qehold_holds(id)) return -1;
    connector_t *where = nullptr;
    // `where` is filled by this search only. A message found by the second one leaves it null and
    // goes to the orphans below.
    QE *qe = connector_queue_extractid_anywhere(id, nullptr, 1, nullptr, &where, nullptr);
    if (qe == nullptr) qe = connector_queue_extractid(nullptr, id, nullptr, 1, nullptr);
    if (qe == nullptr) return -1;
    // Cleared while the entry is out of the queues; put back with the flag, it would still not be
    // taken to send.
    qe->flags &= ~QE_FLAG_HELD;
    forget(id, nullptr);
    xlog(XLOG_WARNING, "%s: held message %s released to connector %s\n", kFn, id,
         where != nullptr && where->name != nullptr ? where->name : "(orphans)");
    // Its record is in the store already.
    if (where != nullptr)
        connector_add_to_user(where, qe, 0, 0);
    else
        orphan_add(qe, 0);
    return 0;
}

bool qehold_holds(const char *id) {
    if (id == nullptr || *id == '\0') return false;
    std::lock_guard<std::mutex> g(g_lock);
    for (const Held &h : g_held)
        if (h.mark.id == id) return true;
    return false;
}

bool qehold_note(const QE *qe, std::string *out) {
    if (qe == nullptr || (qe->flags & QE_FLAG_HELD) == 0) return false;
    std::lock_guard<std::mutex> g(g_lock);
    // A flagged entry whose id is not listed, such as a copy under another id, gets the plain text
    // "held" after the loop.
    for (const Held &h : g_held) {
        if (h.mark.id != qe->id_s) continue;
        *out = "held in plugin " + h.mark.plugin + " (" + h.mark.hook + ")";
        return true;
    }
    *out = "held";
    return true;
}

int qehold_count(connector_t *c) {
    int n = 0;
    connector_foreach_queue(c, count_list, &n);
    return n;
}

void qehold_ended(const QE *qe) {
    if (qe == nullptr || (qe->flags & QE_FLAG_HELD) == 0) return;
    // Copies carry the flag too, so the list decides: an end is logged only when the id was in it.
    if (forget(qe->id_s, nullptr))
        xlog(XLOG_INFO, "%s: held message %s is ended; it is held no longer\n", "qehold_ended", qe->id_s);
}

void qehold_shutdown(void) {
    std::lock_guard<std::mutex> g(g_lock);
    g_held.clear();
}
