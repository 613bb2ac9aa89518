#include "daemon/zavdctl.h"

#include <errno.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/periodic.h"
#include "base/pool.h"
#include "base/profiling.h"
#include "base/tcp.h"
#include "base/url.h"
#include "base/xtime.h"
#include "daemon/cmr.h"
#include "daemon/connectorcreate.h"
#include "daemon/connectorgroup.h"
#include "daemon/credit.h"
#include "daemon/filterlist.h"
#include "daemon/ipaccess.h"
#include "daemon/logwalk.h"
#include "engine/qehold.h"
#include "daemon/routelist.h"
#include "daemon/userops.h"
#include "daemon/zavdrun.h"
#include "drivers/ebehelper.h"
#include "drivers/smpp_dlr.h"
#include "drivers/ucp_dlr.h"
#include "drivers/ucp_error.h"
#include "engine/acl.h"
#include "engine/connectorconnect.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorserver.h"
#include "engine/connectorstate.h"
#include "engine/dlrreceipt.h"
#include "engine/merge_in.h"
#include "engine/connectortext.h"
#include "engine/connectorreader.h"
#include "engine/connectorreroute.h"
#include "engine/orphans.h"
#include "engine/queue.h"
#include "engine/routelog.h"
#include "plugin/plugin.h"
#include "model/dns.h"
#include "store/chargejournal.h"
#include "store/db.h"
#include "store/dirinfo.h"
#include "store/dlr.h"
#include "store/dynconf_db.h"
#include "store/dlr_db.h"
#include "store/kwsession.h"
#include "store/kwsession_db.h"
#include "store/kwstore.h"
#include "store/kwstore_db.h"
#include "store/persist.h"
#include "store/qe_db.h"
#include "store/sat.h"
#include "store/sat_db.h"
#include "store/scts.h"
#include "store/seqno.h"
#include "store/service.h"
#include "model/baseconf.h"
#include "engine/connectorwait.h"

unsigned char *shmptr = nullptr;
int zavd_started = 0;
int noexpire = 0;
int disable_credits = 0;

namespace {

int g_shmid = -1;
int g_expire_counter = 0;
int g_pass_ms = 1000;
// How often the main loop hands freed memory back (release_free_memory).
constexpr time_t kReleaseFreeMemorySecs = 60;
// Serialises every refresh, and refreshes with the main loop's expiry.
std::mutex g_refresh_mutex;
// How often a session's thread waiting for the refresh lock looks whether
// the running refresh asks it to pause, in milliseconds.
constexpr int kRefreshTurnLookMs = 20;

// What the last refresh could not apply (zavd_refresh_problems), one line
// each.  Written by the refresh under g_refresh_mutex (at start, by the
// main thread alone).
std::vector<std::string> g_problems;
// Incoming connectors a reload made that could not listen yet: the main
// loop tries again every kListenRetryPasses passes (each try that fails
// logs a line).  Under g_refresh_mutex.
std::set<connector_t *> g_listen_retry;
constexpr int kListenRetryPasses = 5;
int g_listen_pass = 0;

std::mutex g_settings_mutex;
std::string g_servername = "ZAV";
std::string g_default_charge = "0.0001";

key_t effective_key(int key) { return key == 0 ? static_cast<key_t>(ZAVD_DEFAULT_SHMKEY) : static_cast<key_t>(key); }

// A segment this server may use: made by this user, owned by it, 0600.
bool segment_is_ours(const struct shmid_ds &ds) {
    uid_t me = geteuid();
    return ds.shm_perm.cuid == me && ds.shm_perm.uid == me && (ds.shm_perm.mode & 0777) == 0600;
}

// What a control client may write to: a 0600 segment whose owner is the
// caller, or any 0600 segment for root.
bool segment_is_controllable(const struct shmid_ds &ds) {
    if ((ds.shm_perm.mode & 0777) != 0600) return false;
    uid_t me = geteuid();
    return me == 0 || ds.shm_perm.uid == me || ds.shm_perm.uid == getuid();
}

unsigned char *attach(int id) {
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) return nullptr;
    return static_cast<unsigned char *>(p);
}

unsigned char *shm_create_server(key_t key, int size) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int id = shmget(key, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            // Owned by the real user and group of the process (the creator
            // stays the effective one); a segment whose owner could not be
            // set is not used.
            struct shmid_ds ds;
            if (shmctl(id, IPC_STAT, &ds) != 0) {
                xlog(XLOG_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
                shmctl(id, IPC_RMID, nullptr);
                return nullptr;
            }
            if (ds.shm_perm.uid != getuid() || ds.shm_perm.gid != getgid()) {
                ds.shm_perm.uid = getuid();
                ds.shm_perm.gid = getgid();
                if (shmctl(id, IPC_SET, &ds) != 0) {
                    xlog(XLOG_ERROR, "shm_create: shmctl (IPC_SET) failed, errno=%d\n", errno);
                    shmctl(id, IPC_RMID, nullptr);
                    return nullptr;
                }
            }
            unsigned char *p = attach(id);
            if (p == nullptr) {
                xlog(XLOG_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", static_cast<unsigned>(key), errno);
                shmctl(id, IPC_RMID, nullptr);
                return nullptr;
            }
            g_shmid = id;
            return p;
        }
        if (errno != EEXIST) {
            xlog(XLOG_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
            return nullptr;
        }
        int old = shmget(key, 0, 0);
        struct shmid_ds ds;
        if (old < 0 || shmctl(old, IPC_STAT, &ds) != 0) {
            xlog(XLOG_ERROR, "shm_create: the segment with key 0x%08x cannot be examined, errno=%d\n",
                 static_cast<unsigned>(key), errno);
            return nullptr;
        }
        if (!segment_is_ours(ds)) {
            xlog(XLOG_ERROR, "shm_create: the segment with key 0x%08x belongs to uid %d (mode %03o); not used\n",
                 static_cast<unsigned>(key), static_cast<int>(ds.shm_perm.uid),
                 static_cast<unsigned>(ds.shm_perm.mode & 0777));
            return nullptr;
        }
        if (ds.shm_nattch > 0) {
            xlog(XLOG_ERROR, "%s: shm already in use\n", "shm_create");
            return nullptr;
        }
        // A segment of ours that a server left behind: start afresh.
        if (shmctl(old, IPC_RMID, nullptr) != 0) {
            xlog(XLOG_ERROR, "shm_create: the stale segment could not be removed, errno=%d\n", errno);
            return nullptr;
        }
    }
    return nullptr;
}

unsigned char *shm_attach_client(key_t key, int size) {
    int id = shmget(key, static_cast<size_t>(size), 0);
    if (id < 0) {
        if (errno != ENOENT) xlog(XLOG_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
        return nullptr;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        xlog(XLOG_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
        return nullptr;
    }
    if (!segment_is_controllable(ds)) {
        xlog(XLOG_ERROR, "shm_create: the segment with key 0x%08x is not a zavd control segment of this user\n",
             static_cast<unsigned>(key));
        return nullptr;
    }
    unsigned char *p = attach(id);
    if (p == nullptr) xlog(XLOG_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", static_cast<unsigned>(key), errno);
    return p;
}

int result_get(const unsigned char *segment) {
    return segment == nullptr ? 0 : __atomic_load_n(segment + 1, __ATOMIC_ACQUIRE);
}

void result_set(unsigned char *segment, int value) {
    if (segment != nullptr) __atomic_store_n(segment + 1, static_cast<unsigned char>(value), __ATOMIC_RELEASE);
}

// The report of a refresh that applied with problems: text from
// kReportOffset to the end of the segment, NUL-terminated, written before
// the result byte (release) and read after it (acquire).
constexpr int kReportOffset = 16;
constexpr int kReportSize = ZAVD_SHM_SIZE - kReportOffset;

void report_set(unsigned char *segment, const std::string &text) {
    if (segment == nullptr) return;
    std::string t = text;
    const std::string cut = "...\n";
    if (static_cast<int>(t.size()) >= kReportSize) t = t.substr(0, kReportSize - 1 - cut.size()) + cut;
    memcpy(segment + kReportOffset, t.c_str(), t.size() + 1);
}

std::string report_get(const unsigned char *segment) {
    if (segment == nullptr) return "";
    const char *p = reinterpret_cast<const char *>(segment + kReportOffset);
    return std::string(p, strnlen(p, kReportSize));
}

void say(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace

// ---- segment --------------------------------------------------------------------

unsigned char *shm_create(int key, int size, int create) {
    key_t k = effective_key(key);
    return create ? shm_create_server(k, size) : shm_attach_client(k, size);
}

void shm_detach(unsigned char *ptr) {
    if (ptr != nullptr && shmdt(ptr) != 0) xlog(XLOG_DEBUG, "%s: failed\n", __func__);
}

void shm_destroy(void) {
    if (g_shmid < 0) return;
    shm_detach(shmptr);
    shmptr = nullptr;
    shmctl(g_shmid, IPC_RMID, nullptr);
    g_shmid = -1;
}

int zavd_status_get(const unsigned char *segment) {
    return segment == nullptr ? 0 : __atomic_load_n(segment, __ATOMIC_ACQUIRE);
}

void zavd_status_set(unsigned char *segment, int status) {
    if (segment != nullptr) __atomic_store_n(segment, static_cast<unsigned char>(status), __ATOMIC_RELEASE);
}

// ---- control clients ----------------------------------------------------------------

int zavd_signal_stop(void) {
    say("About to stop zavd server...");
    unsigned char *p = shm_create(shmkey, ZAVD_SHM_SIZE, 0);
    if (p == nullptr) {
        say(" failed!\nIs server really running?\n");
        return -1;
    }
    int st = zavd_status_get(p);
    if (st == ZAVD_STATUS_STOP || st == ZAVD_STATUS_REFRESH || st == ZAVD_STATUS_RELOAD) {
        say(st == ZAVD_STATUS_STOP ? " failed!\nServer is already being stopped!\n"
                                   : " failed!\nServer is being refreshed!\n");
        shm_detach(p);
        return -1;
    }
    zavd_status_set(p, ZAVD_STATUS_STOP);
    shm_detach(p);
    bool gone = false;
    for (int i = 0; i < 60; ++i) {
        unsigned char *q = shm_create(shmkey, ZAVD_SHM_SIZE, 0);
        if (q == nullptr) {
            gone = true;
            break;
        }
        shm_detach(q);
        sleep(1);
        say(".");
    }
    if (!gone) {
        unsigned char *q = shm_create(shmkey, ZAVD_SHM_SIZE, 0);
        gone = q == nullptr;
        shm_detach(q);
    }
    say(gone ? " ok!\nServer stopped.\n" : " failed!\nServer could not be stopped.\n");
    return gone ? 0 : -1;
}

int zavd_signal_refresh(int closeall) {
    say("Sending refresh signal to server...");
    unsigned char *p = shm_create(shmkey, ZAVD_SHM_SIZE, 0);
    if (p == nullptr) {
        say(" failed!\nIs server really running?\n");
        return -1;
    }
    if (zavd_status_get(p) == ZAVD_STATUS_STOP) {
        say(" failed!\nServer is being stopped!\n");
        shm_detach(p);
        return -1;
    }
    int want = closeall ? ZAVD_STATUS_REFRESH : ZAVD_STATUS_RELOAD;
    result_set(p, ZAVD_REFRESH_PENDING);
    report_set(p, "");
    zavd_status_set(p, want);
    say(" ok!\nWaiting for refresh to complete...");
    // Another client's request may follow ours before we look: wait until
    // no refresh is asked for, so that the result read is a finished one.
    auto pending = [p] {
        int st = zavd_status_get(p);
        return st == ZAVD_STATUS_REFRESH || st == ZAVD_STATUS_RELOAD;
    };
    bool changed = false;
    for (int i = 0; i < 60; ++i) {
        if (!pending()) {
            changed = true;
            break;
        }
        say(".");
        sleep(1);
    }
    if (!changed) changed = !pending();
    // The server writes the result before it puts the status back, so a
    // changed status with a pending result means it stopped instead.
    const int result = changed ? result_get(p) : ZAVD_REFRESH_PENDING;
    const std::string report = result == ZAVD_REFRESH_PARTLY ? report_get(p) : "";
    shm_detach(p);
    if (result == ZAVD_REFRESH_PARTLY) {
        say(" incomplete!\nServer refreshed, except for:\n");
        say(report.c_str());
        say("The log says why.\n");
        return -1;
    }
    say(result == ZAVD_REFRESH_APPLIED ? " ok!\nServer refreshed.\n" : " failed!\nServer could not be refreshed.\n");
    return result == ZAVD_REFRESH_APPLIED ? 0 : -1;
}

// ---- main loop ---------------------------------------------------------------------

void zavd_set_pass_ms(int ms) { g_pass_ms = ms > 0 ? ms : 1000; }

namespace {

// Once a minute, memory the threads have freed goes back to the system.
// Every thread allocates from an arena of its own, and an arena keeps what
// its thread freed until that thread needs it again: without this the
// resident size under a steady load keeps creeping up.
void release_free_memory(time_t now) {
    static time_t next = 0;
    if (now < next) return;
    next = now + kReleaseFreeMemorySecs;
    malloc_trim(0);
}

int refresh_reporting(int closeall, connectorchild_t *initiator, std::string *problems);
void retry_listeners();

}  // namespace

int do_things(void) {
    xlog(XLOG_DEBUG, "do_things: Enter\n");
    xpause(g_pass_ms);
    int st = zavd_status_get(shmptr);
    if (st == ZAVD_STATUS_REFRESH || st == ZAVD_STATUS_RELOAD) {
        std::string problems;
        int rc = refresh_reporting(st == ZAVD_STATUS_REFRESH, nullptr, &problems);
        report_set(shmptr, problems);
        result_set(shmptr, rc != 0 ? ZAVD_REFRESH_FAILED : problems.empty() ? ZAVD_REFRESH_APPLIED : ZAVD_REFRESH_PARTLY);
        // Back to running only when nothing new was asked for meanwhile: a
        // stop (SIGTERM, --stop) or another client's refresh written during
        // this one must not be lost.
        unsigned char expected = static_cast<unsigned char>(st);
        if (shmptr != nullptr)
            __atomic_compare_exchange_n(shmptr, &expected, static_cast<unsigned char>(ZAVD_STATUS_RUNNING), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    } else if (st == ZAVD_STATUS_STOP) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_refresh_mutex);
        long interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
        if (++g_expire_counter >= interval) {
            g_expire_counter = 0;
            if (!noexpire && (zavd_started & ZAVD_UP_QE)) connector_checkexpire();
            if (!noexpire && (zavd_started & ZAVD_UP_ORPHANS)) orphans_expire();
            if (zavd_started & ZAVD_UP_DLR) dlr_checkexpire();
            if (zavd_started & ZAVD_UP_KWSESSION) kwsessions_expire();
            if (zavd_started & ZAVD_UP_SAT) satpools_expire();
            if (zavd_started & ZAVD_UP_KWSTORE) kwstore_db_expire();
            if (zavd_started & ZAVD_UP_DIRINFO) persist_cleanup();
            if (zavd_started & ZAVD_UP_QE) qe_db_cleanup();
            if (zavd_started & ZAVD_UP_DLR) dlr_db_cleanup();
            if (zavd_started & ZAVD_UP_KWSESSION) kwsession_db_cleanup();
            cmr_expire(nullptr);
        }
        if (zavd_started & ZAVD_UP_USEROPS) user_ops_flush(1);
        retry_listeners();
    }
    if (zavd_started & ZAVD_UP_SCTS) scts_db_trim();
    logserver_flush();
    release_free_memory(xgetsecs2("do_things"));
    return 0;
}

// ---- refresh -----------------------------------------------------------------------

std::string zavd_servername(void) {
    std::lock_guard<std::mutex> g(g_settings_mutex);
    return g_servername;
}

std::string zavd_default_charge(void) {
    std::lock_guard<std::mutex> g(g_settings_mutex);
    return g_default_charge;
}

namespace {

// The refresh lock for one refresh.  A session's thread (an administrator's
// reload over ZRP or HTTP) is a connector thread that the running refresh
// pauses like any other: while it waits for its turn it stands at a pause
// point, or the running refresh would wait for it in vain and fail, and
// every refresh queued behind it after it.
std::unique_lock<std::mutex> refresh_turn(connectorchild_t *initiator) {
    std::unique_lock<std::mutex> turn(g_refresh_mutex, std::defer_lock);
    if (initiator == nullptr) {
        turn.lock();
        return turn;
    }
    const int who = cc_is_reader_thread(initiator) ? CC_PAUSE_READER : CC_PAUSE_WRITER;
    while (!turn.try_lock()) {
        connector_checkrefresh(initiator, who);
        xpause(kRefreshTurnLookMs);
    }
    return turn;
}

bool removed(connector_t *c) { return (connector_getflags(c, 1) & CF1_REMOVED) != 0; }

// An incoming TCP connector that is to run and has no listening socket.
bool wants_listener(connector_t *c) {
    return c != nullptr && c->type == CONNECTOR_TYPE_INCOMING && c->conntype == CONNECTOR_CONNTYPE_TCP &&
           c->instances > 0 && !removed(c) && c->full_url != nullptr && !fdinfo_isopen(&c->fd);
}

std::string where(connector_t *c) {
    return std::string(vbuf_notnull(&c->full_url->host)) + ":" + vbuf_notnull(&c->full_url->port);
}

// Opens the listening sockets that connectors lack before their threads
// start, so that a port another program holds is known by name: one
// problem line for each connector that cannot listen.  After the start
// those connectors are tried again by the main loop until they listen.
void open_listeners(int first, std::vector<std::string> *problems) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!wants_listener(c)) continue;
        errno = 0;
        if (tcp_make_listener(&c->full_url->host, &c->full_url->port, &c->fd) == 0) continue;
        const std::string line = std::string("connector `") + connector_name(c) + "' cannot listen on " + where(c) +
                                 ": " + (errno != 0 ? strerror(errno) : "no address to listen on");
        problems->push_back(line);
        if (first) continue;
        CLOG(c, XLOG_WARNING, "%s: %s; trying again every %d seconds\n", "server_refresh", line.c_str(),
             kListenRetryPasses);
        g_listen_retry.insert(c);
    }
}

// The main loop's look at the listeners a reload could not open; a
// connector that listens now starts its instances.  Under g_refresh_mutex.
void retry_listeners() {
    if (g_listen_retry.empty() || ++g_listen_pass < kListenRetryPasses) return;
    g_listen_pass = 0;
    for (auto it = g_listen_retry.begin(); it != g_listen_retry.end();) {
        connector_t *c = *it;
        if (!wants_listener(c)) {
            it = g_listen_retry.erase(it);
            continue;
        }
        if (tcp_make_listener(&c->full_url->host, &c->full_url->port, &c->fd) != 0) {
            ++it;
            continue;
        }
        CLOG(c, XLOG_WARNING, "%s: connector `%s' listens on %s now\n", "do_things", connector_name(c),
             where(c).c_str());
        connector_register_incoming(c);
        it = g_listen_retry.erase(it);
    }
}

int refresh_reporting(int closeall, connectorchild_t *initiator, std::string *problems) {
    std::unique_lock<std::mutex> turn = refresh_turn(initiator);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    dynconf3_t *conf = dynconf3_new();
    if (conf == nullptr) {
        xlog(XLOG_ERROR, "%s: the configuration could not be loaded; the old one stays\n", __func__);
        profiling_release(&prof);
        return 1;
    }
    int rc = server_refresh(conf, 0, closeall, initiator);
    if (rc != 0) {
        // Not applied because the process stops: no fault of the configuration.
        xlog(zavd_status_get(shmptr) == ZAVD_STATUS_STOP ? XLOG_INFO : XLOG_ERROR,
             "%s: the new configuration was not applied (%d); the old one stays\n", "zavd_refresh", rc);
        dynconf3_discard(conf);
    } else {
        dynconf3_use(conf);
        // Said once more together, for whoever asked for the refresh.
        for (const std::string &line : g_problems)
            xlog(XLOG_WARNING, "%s: not applied: %s\n", "zavd_refresh", line.c_str());
        if (problems != nullptr)
            for (const std::string &line : g_problems) *problems += line + "\n";
    }
    if (profiling_enabled) {
        vbuf_t *text = vbuf_create(64, 64);
        vbuf_append(text, closeall ? "refreshing" : "reloading");
        vbuf_append(text, " the configuration");
        if (initiator != nullptr) {
            vbuf_append(text, " on behalf of ");
            vbuf_append(text, "(");
            vbuf_append(text, connector_name(initiator->connector));
            vbuf_append(text, ",");
            vbuf_appendint(text, initiator->instance);
            vbuf_append(text, ")");
        }
        profiling_complete(&prof, text);
        vbuf_destroy(text);
    }
    profiling_release(&prof);
    return rc;
}

}  // namespace

int zavd_refresh(int closeall, connectorchild_t *initiator) { return refresh_reporting(closeall, initiator, nullptr); }

std::string zavd_refresh_problems(void) {
    std::string text;
    for (const std::string &line : g_problems) text += line + "\n";
    return text;
}

namespace {

void apply_general_settings(dynconf3_t *conf, int first) {
    static const char *const fn = "server_refresh";
    log_update_rotate_values(conf);
    {
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(conf, CONF_SERVERNAME, &v);
        std::lock_guard<std::mutex> g(g_settings_mutex);
        g_servername = vbuf_length(v) > 0 ? vbuf_tostring(v) : "ZAV";
        vbuf_destroy(v);
    }
    if (zavd_started & ZAVD_UP_ORPHANS) {
        orphans_refresh(conf);
        xlog(XLOG_INFO, "%s: orphans size=%d\n", fn, orphans_maxsize);
    }
    if (zavd_started & ZAVD_UP_DLR) dlr_refresh(conf);
    if (zavd_started & ZAVD_UP_KWSTORE) kwstore_refresh(conf);
    if (zavd_started & ZAVD_UP_ROUTELOG) routelog_refresh(conf);
    if (routelist_refresh(conf) == 0) xlog(XLOG_WARNING, "%s: a routing file could not be read\n", fn);
    if (zavd_started & ZAVD_UP_ORPHANS) orphans_reroute();
    acl_refresh(conf);
    connector_set_totalqueuesize_limits(static_cast<int>(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE, -1)),
                                        static_cast<int>(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE_SOFT, -1)));
    disable_credits = static_cast<int>(dynconf3_get_long_value(conf, CONF_DISABLE_CREDITS, 0));
    if (disable_credits) xlog(XLOG_INFO, "%s: disabling user credits\n", fn);
    {
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(conf, CONF_DEFAULT_CHARGE, &v);
        std::lock_guard<std::mutex> g(g_settings_mutex);
        g_default_charge = vbuf_length(v) > 0 ? vbuf_tostring(v) : "0.0001";
        vbuf_destroy(v);
    }
    noexpire = static_cast<int>(dynconf3_get_long_value(conf, CONF_NOEXPIRE, 0));
    connector_set_refresh_sleep(static_cast<int>(dynconf3_get_long_value(conf, CONF_REFRESH_SLEEP, 0)));
    double threshold = dynconf3_get_float_value(conf, CONF_PROFILING_THRESHOLD, log_level_get(&xloglevel) < XLOG_DEBUG ? -1.0 : 0.0);
    xlog(XLOG_DEBUG2, "%s: using profiling threshold %.06f\n", fn, threshold);
    profiling_configure(threshold);
    filterlists_refresh();
    credit_refresh(conf);
    if (!first && (zavd_started & ZAVD_UP_USEROPS)) user_ops_reload(conf);
    ipaccess_refresh(conf);
    (void)first;
}

}  // namespace

namespace {

// Lines of a report ("...\n" each) onto the problems.
void add_lines(vbuf_t *text) {
    const std::string all = vbuf_notnull(text);
    size_t at = 0;
    for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        if (nl > at) g_problems.push_back(all.substr(at, nl - at));
}

}  // namespace

int server_refresh(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator) {
    static const char *const fn = "server_refresh";
    xlog(XLOG_INFO, "%s: started\n", fn);
    g_problems.clear();
    vbuf_t *text = vbuf_create(256, 256);
    logserver_initvalues(conf);
    int rc = 0;
    pbuf_t *children = nullptr;
    bool apply = true;
    if (!first) {
        if (!loglevelfromcmd) log_setlevels(conf, 0, 0);
        if (closeall) {
            xlog(XLOG_INFO, "%s: close all\n", fn);
            connector_gentlecloseall(0, initiator);
            // Kept-alive connections that wait in the room between their
            // requests hold their log-ins there, not on an instance.
            connectorwait_end_logins();
            xlog(XLOG_INFO, "%s: all closed\n", fn);
        }
        if (zavd_status_get(shmptr) == ZAVD_STATUS_STOP) {
            // The process ends: nothing is worth applying, nor waiting for
            // threads to pause.
            xlog(XLOG_INFO, "%s: a stop was asked for; nothing applied\n", fn);
            rc = ZRP_RC_BUSY;
            apply = false;
        } else if (!connector_lockall(initiator, &children)) {
            // Changing connectors under a running thread is not safe, and
            // reporting success without applying would mislead the caller.
            xlog(XLOG_ERROR, "%s: not every connector thread paused; nothing applied\n", fn);
            rc = ZRP_RC_BUSY;
            apply = false;
        } else {
            xlog(XLOG_INFO, "%s: re-create all\n", fn);
            rc = update_connectors(conf, 1, 0, 1);
            if (rc != 0) apply = false;
            connector_createall_problems(text);
        }
    }
    if (apply) {
        apply_general_settings(conf, first);
        routelist_unknown_names(text);
    }
    // While no connector thread runs: the registries stand still.
    if (rc != ZRP_RC_BUSY) logwalk_refresh();
    add_lines(text);
    vbuf_destroy(text);
    if (!first) {
        if (rc != ZRP_RC_BUSY && (zavd_started & ZAVD_UP_DB)) db_reloadall(conf);
        xlog(XLOG_INFO, "%s: unlock all\n", fn);
        connector_unlockall(initiator, children);
        pbuf_free(children);
    }
    open_listeners(first, &g_problems);
    // A start that would go without a connector, or route past one, does
    // not start at all: the caller names what is missing.
    if (first && !g_problems.empty()) {
        xlog(XLOG_INFO, "%s: done, %d problems\n", fn, static_cast<int>(g_problems.size()));
        return 1;
    }
    xlog(XLOG_DEBUG2, "%s: starting any new connector threads\n", fn);
    connector_start_threads();
    xlog(XLOG_INFO, "%s: done, return %d\n", fn, rc);
    return rc;
}

namespace {

struct FirstSection {
    int count = 0;
    std::string *name;
};

void note_section(const char *name, conf_section_t *, void *arg) {
    auto *f = static_cast<FirstSection *>(arg);
    if (f->count++ == 0 && f->name != nullptr) *f->name = name;
}

}  // namespace

int zavd_count_sections(dynconf3_t *conf, conf_section_no_t kind, std::string *first) {
    FirstSection f{0, first};
    dynconf3_foreach_section(conf, kind, note_section, &f);
    return f.count;
}

int update_connectors(dynconf3_t *conf, int update, int testonly, int init_db) {
    default_charcode_text = static_cast<int>(dynconf3_get_long_value(conf, CONF_DEFAULT_CHARCODE_TEXT, 0));
    xlog(XLOG_INFO, "%s: using internal charcode %d\n", __func__, default_charcode_text);
    if (dynconf3_get_long_value(conf, CONF_DBCONFIG, 0) == 0) return update_connectors_and_deps(conf, update, testonly, init_db);
    xlog(XLOG_INFO, "%s: Checking for new configuration in the database\n", __func__);
    vbuf_t *stamp = vbuf_create(32, 32);
    int rc = dynconf_load_from_db(stamp);
    if (rc != 0) {
        vbuf_destroy(stamp);
        return rc;
    }
    // The export is tried on a scratch object first: a directory that does
    // not read must leave nothing behind in the object the last good one is
    // then read into (the first value of a key wins).
    bool read_ok = false;
    if (dynconf3_t *probe = dynconf3_new()) {
        read_ok = dynconf_read_dbconfig(probe, stamp) == 0;
        dynconf3_discard(probe);
    }
    if (read_ok) read_ok = dynconf_read_dbconfig(conf, stamp) == 0;
    rc = read_ok ? update_connectors_and_deps(conf, update, testonly, init_db) : -1;
    if (rc != 0) {
        dynconf_remove_current();
        vbuf_t *none = vbuf_create(8, 8);
        rc = dynconf_read_dbconfig(conf, none);
        vbuf_destroy(none);
        if (rc == 0) rc = update_connectors_and_deps(conf, update, testonly, init_db);
    } else if (vbuf_length(stamp) > 0 && !testonly) {
        dynconf_update_lastok(stamp);
        dynconf3_update_dbconfig(conf, stamp);
    }
    vbuf_destroy(stamp);
    return rc;
}

int update_connectors_and_deps(dynconf3_t *conf, int update, int testonly, int init_db) {
    // Plugins first: the connectors bind to them by name.
    if (plugin_createall(conf) != 0) {
        xlog(XLOG_CRITICAL, "zavd: Not able to load plugin libraries.\n");
        return 14;
    }
    if (!testonly && plugins_start(conf) != 0) {
        xlog(XLOG_CRITICAL, "zavd: Not able to start the plugin threads.\n");
        return 14;
    }
    if (satpool_createall(conf, init_db) != 0) {
        xlog(XLOG_CRITICAL, "zavd: Not able to create satpools..\n");
        return 14;
    }
    return zavd_hooks()->connector_createall(conf, update, testonly);
}

// ---- shutdown ----------------------------------------------------------------------

void cleanup(void) {
    // A caller held in a hung plugin must not hold the connectors' end.
    plugin_stop_begin();
    bool flush = zavdrunmode == ZAVD_MODE_IMPORTXML ||
                 (persistfiles == 0 && dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0) == 0);
    connector_gentlecloseall(1, nullptr);
    logwalk_cleanup();
    if (zavd_started & ZAVD_UP_KWSTORE) kwstore_shutdown();
    connector_shutdown();
    connectorwait_shutdown();
    // Receipts still waiting for a worker go unanswered: their centres send
    // them again.
    dlrreceipt_shutdown();
    // After every connector thread has ended; the merge store closes before
    // the connectors are freed, so that freeing the held parts keeps their
    // stored records for the next start.
    if (zavd_started & ZAVD_UP_MERGE) {
        merge_in_shutdown();
        merge_in_cleanup();
    }
    chargejournal_stop();
    if (zavd_started & ZAVD_UP_USEROPS) user_ops_shutdown();
    if (zavd_started & ZAVD_UP_CONNSTATE) connectorstate_shutdown();
    if (zavd_started & ZAVD_UP_EBE) ebehelper_shutdown();
    if (zavd_started & ZAVD_UP_DLR) dlr_shutdown();
    if (zavd_started & ZAVD_UP_DNS) dns_shutdown();
    if (zavd_started & ZAVD_UP_ORPHANS) queues_flush(flush ? 1 : 0);
    if (zavd_started & ZAVD_UP_SAT) satpools_shutdown();
    if (zavd_started & ZAVD_UP_KWSESSION) kwsessions_shutdown();
    if (zavd_started & ZAVD_UP_SERVICES) services_stop_all();
    qehold_shutdown();
    if (zavd_started & ZAVD_UP_QE) qe_db_shutdown();
    if (zavd_started & ZAVD_UP_ORPHANS) orphans_shutdown();
    if (zavd_started & ZAVD_UP_ROUTELOG) routelog_destroy();
    if (zavd_started & ZAVD_UP_SCTS) scts_db_shutdown();
    connectors_clear();
    plugin_stop_all();
    plugin_shutdown();
    smpp_cleanup();
    ucp_cleanup();
    ucp_free_acision_messages();
    cmr_destroy();
    routelist_shutdown();
    filterlists_cleanup();
    connectorgroups_cleanup();
    if (zavd_started & ZAVD_UP_DNS) dns_destroy();
    pools_shutdown();
    db_destroy();
    oqathread_shutdown();
    if (zavd_started & ZAVD_UP_SEQNO) qe_seqno_shutdown();
    acl_shutdown();
    if (zavd_started & ZAVD_UP_DIRINFO) dirinfo_clear();
    shm_destroy();
    cleanup2();
}

void cleanup2(void) {
    dynconf3_destroy();
    db_clear_registrars();
    satpools_free();
    periodic_clear();
    if (zavd_started & ZAVD_UP_XML) xmlCleanupParser();
    logserver_free();
    list_clear_registrars();
    set_proc_cleanup();
    zavd_started = 0;
}
