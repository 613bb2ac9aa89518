/*
 * Takes the zavd process from its command line to its exit. zavd_main loads the configuration,
 * fills and checks the hook tables, and then either signals a running server or, attached or
 * detached, calls run. run opens the stores one after another, noting each in zavd_started,
 * applies the configuration, loads what the last run left and then repeats do_things until that
 * returns non-zero; cleanup follows on success and failure alike. A detached server reports to its
 * launcher through pipefd, a digit first and text after it. Signals only change the status in
 * shared memory.
 */
#include "daemon/zavdrun.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <mysql.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/periodic.h"
#include "base/protocol.h"
#include "base/vbuf.h"
#include "base/xtime.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "daemon/ipaccess.h"
#include "engine/connectorrefresh.h"
#include "engine/qehold.h"
#include "daemon/connectorcreate.h"
#include "daemon/connectorgroup.h"
#include "daemon/credit.h"
#include "daemon/routelist.h"
#include "daemon/schema.h"
#include "daemon/userops.h"
#include "daemon/zavdctl.h"
#include "daemon/zrpserver.h"
#include "daemon/zrpsubmit.h"
#include "drivers/dllconnector.h"
#include "drivers/ebe.h"
#include "drivers/ebehelper.h"
#include "drivers/firstframe.h"
#include "drivers/gsm.h"
#include "drivers/modem.h"
#include "drivers/cimd2_session.h"
#include "drivers/smpp_dlr.h"
#include "drivers/smpp_msg.h"
#include "drivers/smpp_query.h"
#include "drivers/smpp_raw.h"
#include "drivers/smpp_status.h"
#include "drivers/ucp_dlr.h"
#include "drivers/ucp_error.h"
#include "drivers/ucp_msg.h"
#include "drivers/ucp_query.h"
#include "web/http.h"
#include "web/httptransport.h"
#include "web/httpadmin.h"
#include "web/hlrlookup.h"
#include "web/mime.h"
#include "web/wap.h"
#include "web/parlay.h"
#include "web/httpout.h"
#include "web/smtp.h"
#include "web/mmsin.h"
#include "web/mmsout.h"
#include "web/smtp.h"
#include "web/smtpserver.h"
#include "web/httpsend.h"
#include "web/httpserver.h"
#include "web/wsp.h"
#include "engine/acl.h"
#include "engine/connector.h"
#include "engine/connectoraddr.h"
#include "engine/connectoradmin.h"
#include "engine/connectorconv.h"
#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/connectorops.h"
#include "engine/connectorplugin.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/connectorstate.h"
#include "engine/csm.h"
#include "engine/dlrreceipt.h"
#include "engine/flood.h"
#include "engine/merge_in.h"
#include "engine/proxy.h"
#include "engine/notifier.h"
#include "engine/connectorqueue.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorserver.h"
#include "engine/connectorwait.h"
#include "engine/connectortext.h"
#include "engine/orphans.h"
#include "engine/qstats.h"
#include "engine/queue.h"
#include "engine/routelog.h"
#include "engine/throttle.h"
#include "model/baseconf.h"
#include "model/dns.h"
#include "model/zrpoption.h"
#include "store/chargejournal.h"
#include "store/db.h"
#include "store/db_mysql.h"
#include "store/dirinfo.h"
#include "store/dlr.h"
#include "store/dynconf_db.h"
#include "store/dlr_db.h"
#include "store/dlr_match.h"
#include "store/kwsession.h"
#include "store/kwsession_db.h"
#include "store/kwstore.h"
#include "store/kwstore_db.h"
#include "plugin/httpplugin.h"
#include "plugin/plugin.h"
#include "store/ldb.h"
#include "store/persist.h"
#include "store/persist_xml.h"
#include "store/qe_db.h"
#include "store/qeinfo_db.h"
#include "store/sat.h"
#include "store/sat_db.h"
#include "store/scts.h"
#include "store/seqno.h"
#include "store/service.h"
#include "store/service_qe.h"
#include "store/tcdriver.h"

// Set by get_options, where the last mode option on the line wins: "--verify --stop" stops the
// server. zavd_main uses it to tell control clients from modes that call run.
int zavdrunmode = ZAVD_MODE_SERVER;
int keeptty = 0;
int loglevelfromcmd = 0;
int yes_entered = 0;
int shmkey = 0;
// Pipe from the detached server to the launcher that waits for its verdict. A write end of -1
// means that nobody waits, and messages go to stdout instead; test pipefd[1] >= 0 before any
// write.
int pipefd[2] = {-1, -1};
int use_zavuser_credits = 0;

namespace {

// Static storage, so the slots start as null; zavd_install_hooks counts on that to tell an empty
// slot from one already set.
zavd_hooks_t g_hooks;
char *g_spooldir = nullptr;

constexpr const char *kProgram = "zavd";

// The connectors of a configuration, with the UCP maps' general files
// read from that configuration (it is made current only afterwards).
int create_connectors(dynconf3_t *conf, int update, int test) {
    ucp_maps_use_config(conf);
    // Kept in rc so that the reset to null runs after a failure too; run discards conf when the
    // start fails, and the maps must not go on using it.
    const int rc = connector_createall(conf, update, test);
    ucp_maps_use_config(nullptr);
    return rc;
}

}  // namespace

// Fills the hook tables that zavd_check_hooks tests right after. It runs in the control modes too,
// such as --stop, and before the process detaches or opens its stores, so an empty hook is
// reported on the terminal.
void zavd_install_hooks(void) {
    // Users, logins, credits and routing files (this layer's own).
    accessuser_install();
    access_install();
    credit_install();
    routelist_install();
    connectorgroup_install();
    connectorcreate_install();
    zrpserver_install();
    // The engine's services for the stores.
    connectorqueue_install();
    connectoradmin_install();
    connectoraddr_install();
    connectorlog_install();
    dlr_match_install();
    dlrreceipt_install();
    // Drivers.
    ebe_install();
    modem_install();
    smpp_dlr_install();
    smpp_msg_install();
    smpp_query_install();
    smpp_raw_install();
    ucp_msg_install();
    ucp_dlr_install();
    ucp_query_install();
    gsm_install();
    dll_install();
    // Clients of the SMS-centre protocols wait for an instance only once
    // their first request has come whole (engine/connectorwait).
    firstframe_install();
    connectorwait_install();
    // The web layer: the HTTP server first, whose handler slots the others
    // fill; incoming SMTP serves mails here, outgoing sends them.
    httpserver_install();
    httpsend_install();
    httpadmin_install();
    parlay_install();
    hlrlookup_install();
    mime_install();
    wap_install();
    httpout_install();
    mmsout_install();
    mmsin_install();
    smtp_install();
    smtpserver_install();
    httptransport_install();
    // Plugins and URL handlers: after the HTTP server.
    plugin_install();
    // This program's own.
    httpadmin_hooks()->zavd_refresh = zavd_refresh;
    // A stop asked for while a refresh closes every session ends that wait:
    // the stop closes them itself.
    connector_closeall_cutter([] { return zavd_status_get(shmptr) == ZAVD_STATUS_STOP ? 1 : 0; });
    zavd_hooks_t *z = zavd_hooks();
    // Defaults go only into slots that are still null, so a function set beforehand, for example
    // by a test, is kept.
    if (z->connector_createall == nullptr) z->connector_createall = create_connectors;
    if (z->versioncheck == nullptr) z->versioncheck = [](dynconf3_t *) { return zav_versioncheck(); };
    // The hook's flag and the second argument of zav_upgrade_main are opposites: printonly 1
    // becomes 0 and 0 becomes 1. yes_entered is read when the hook is called, not when it is
    // installed.
    if (z->upgrade == nullptr)
        z->upgrade = [](dynconf3_t *conf, int printonly) { return zav_upgrade_main(conf, printonly ? 0 : 1, yes_entered); };
    if (z->initdbconfig == nullptr) z->initdbconfig = dynconf_init_dbconfig;
}

namespace {

void print_invalid(const char *arg) {
    printf("Invalid option %s\n", arg);
    printf("Run \"%s --help\" for more information on options.\n", kProgram);
}

// "-x" and "--x" both match name "x".
bool is_opt(const char *arg, const char *name) {
    if (arg[0] != '-') return false;
    const char *p = arg + 1;
    // At most one further dash is dropped: "-fg" and "--fg" both compare "fg", while "---fg"
    // leaves "-fg" and matches nothing.
    if (*p == '-') ++p;
    return strcmp(p, name) == 0;
}

int use_qe_service(service_t *service) {
    qe_db_use_service(service);
    return 0;
}

// What the server and --clearmongodb report when the connectors could not
// be made (after the problems, one line each); the other modes report
// nothing of their own.
const char *kConnectorsFailed =
    "Could not create one or more connectors%s\n%sServer not started.\n"
    "Check your configuration for errors, \"zavd --verify\".\n";

}  // namespace

zavd_hooks_t *zavd_hooks(void) { return &g_hooks; }

// Returns 1 when a hook is missing. stderr reaches the user because zavd_main calls this before
// disconnect_tty; pipelog is of no use here, as there is no pipe yet.
int zavd_check_hooks(void) {
    const char *empty = zavd_hooks_empty();
    if (empty == nullptr) return 0;
    fprintf(stderr, "zavd: the hook %s is empty: no module installed it. Server not started.\n", empty);
    return 1;
}

// ---- command line ------------------------------------------------------------

void print_program_help(void) {
    version_info();
    printf("Syntax:\nzavd [options]\n");
    printf("Options:\n");
    printf("--help         Display this help information\n");
    printf("--refresh      Refresh running server\n");
    printf("--reload       Refresh running server, keeping all connectors open\n");
    printf("--stop         Stop running server\n");
    printf("--verify       Check the configuration and exit\n");
    printf("--version      Display the version information\n");
    printf("--debug        Set debug level to DEBUG\n");
    printf("--fg           Run in foreground\n");
    printf("--upgradedb    Upgrade the database schema\n");
    printf("--upgradesql   Print the SQL commands to upgrade the database schema\n");
    printf("--nostdout     Don't send log output to stdout\n");
    printf("--threadcount  Count the number of threads that can be created\n");
    printf("--exportxml    Export the databases to the file 'zav.xml'\n");
    printf("--importxml    Import the messages from the file 'zav.xml'.\n");
    printf("--initdbconfig Copy settings from server.cfg to the database.\n");
    printf("Environment:\n");
    printf("ZAVDIR         Directory of server.cfg (default /etc/zav)\n");
    printf("ZAVLOGDIR      Directory of the logs (default: log in $ZAVDIR)\n");
    printf("ZAV_<KEY>      Overrides a general key of server.cfg (ZAV_SPOOLDIR=...),\n");
    printf("               ZAV_CONNECTOR_<name>__<KEY> a connector's (\"-\" written _DASH_)\n");
    printf("Exit status:\n");
    printf("0              Started (without --fg: once the server is up), stopped, refreshed\n");
    printf("1              Not started (already running under SHMKEY, a connector that cannot\n");
    printf("               be made, ...), not refreshed in full, no server to act on\n");
    printf("3              The configuration cannot be loaded\n");
}

void print_program_info(void) {
    version_info();
    printf("SSL support enabled, using OpenSSL version %s.\n", OpenSSL_version(OPENSSL_VERSION));
    printf("--\n");
}

// Handles the options from left to right and returns the index of the first argument that is not
// one, or argc when all were used. Help, the thread probe and wrong options end the process from
// in here.
int get_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc; ++i) {
        const char *a = argv[i];
        // With "zavd --fg foo --stop" the loop ends at foo and returns 2; --stop is not looked at,
        // and zavd_main refuses foo.
        if (a[0] != '-') break;
        if (is_opt(a, "debug") || is_opt(a, "debug2")) {
            log_setlevels_cmdline(XLOG_DEBUG2);
            loglevelfromcmd = 1;
            log_level_set(&logstdout, 1);
        } else if (is_opt(a, "nostdout")) {
            log_level_set(&logstdout, 0);
        } else if (is_opt(a, "fg")) {
            keeptty = 1;
        } else if (strcmp(a, "--version") == 0 || strcmp(a, "-v") == 0) {
            zavdrunmode = ZAVD_MODE_VERSION;
        } else if (is_opt(a, "help") || strcmp(a, "-h") == 0) {
            print_program_help();
            exit(0);
        } else if (is_opt(a, "refresh")) {
            zavdrunmode = ZAVD_MODE_REFRESH;
        } else if (is_opt(a, "reload")) {
            zavdrunmode = ZAVD_MODE_RELOAD;
        } else if (is_opt(a, "stop")) {
            zavdrunmode = ZAVD_MODE_STOP;
        } else if (is_opt(a, "upgradedb")) {
            zavdrunmode = ZAVD_MODE_UPGRADEDB;
            keeptty = 1;
        } else if (is_opt(a, "upgradesql")) {
            zavdrunmode = ZAVD_MODE_UPGRADESQL;
            keeptty = 1;
        } else if (is_opt(a, "threadcount")) {
            zav_countthreads();
            exit(0);
        } else if (is_opt(a, "verify")) {
            zavdrunmode = ZAVD_MODE_VERIFY;
            log_level_set(&logstdout, 1);
        } else if (is_opt(a, "importxml")) {
            zavdrunmode = ZAVD_MODE_IMPORTXML;
            log_level_set(&logstdout, 1);
        } else if (is_opt(a, "exportxml")) {
            zavdrunmode = ZAVD_MODE_EXPORTXML;
            log_level_set(&logstdout, 1);
        } else if (is_opt(a, "clearmongodb")) {
            zavdrunmode = ZAVD_MODE_CLEARMONGODB;
        } else if (is_opt(a, "initdbconfig")) {
            zavdrunmode = ZAVD_MODE_INITDBCONFIG;
        } else if (is_opt(a, "testing")) {
            // accepted for the test tools; changes nothing
        } else if (strcmp(a, "--yes") == 0) {
            yes_entered = 1;
        } else if (is_opt(a, "seqno")) {
            if (i + 1 >= argc) {
                fprintf(stderr, "Missing value for --seqno\n");
                exit(1);
            }
            // The message-id counter is 64 bits: a start above 2^31 must
            // not wrap below ids already handed out.
            const char *v = argv[++i];
            char *end = nullptr;
            // strtoll reports overflow only through errno and does not clear it on success, so an
            // old ERANGE would make a good number look too large.
            errno = 0;
            long long n = strtoll(v, &end, 10);
            // Refuses text without digits (end == v), digits with something behind them, such as
            // "12x", and values beyond 64 bits. "5000000000" passes.
            if (end == v || *end != '\0' || errno == ERANGE) {
                print_invalid(v);
                exit(1);
            }
            seqno_start = n;
            printf("Seqno will restart at %lld\n", n);
        } else {
            print_invalid(a);
            exit(1);
        }
    }
    return i;
}

// ---- detaching and the start-up pipe -------------------------------------------

void disconnect_tty(void) {
    // Text still in the stdio buffer would be copied by fork and could be printed twice, once by
    // each process.
    fflush(stdout);
    if (pipe(pipefd) != 0) {
        // Without a pipe there would be no way to report, so the process does not fork and goes on
        // in the foreground; -1 in both ends makes pipelog print to stdout.
        pipefd[0] = pipefd[1] = -1;
        return;
    }
    // The child returns from this function and becomes the server; the parent stays inside it
    // until it can exit with the child's verdict.
    pid_t pid = fork();
    if (pid < 0) {
        printf("Could not disconnect from tty, terminating.\n");
        exit(1);
    }
    if (pid > 0) {
        // The parent's own copy of the write end must go, or the read below would never see the
        // end of the pipe after the child died.
        close(pipefd[1]);
        char c = 0;
        ssize_t n;
        do {
            n = read(pipefd[0], &c, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1 && c == '0') _exit(0);
        // A pipe closed without a verdict means the server died during
        // start-up: that is a failure, never success.
        if (n != 1) {
            fprintf(stderr, "zavd: the server ended during start-up without reporting.\n");
            _exit(1);
        }
        char buf[256];
        for (;;) {
            ssize_t m = read(pipefd[0], buf, sizeof buf);
            if (m < 0 && errno == EINTR) continue;
            // What follows the digit is the message of pipelog; it is copied until no process
            // holds the write end any more.
            if (m <= 0) break;
            fwrite(buf, 1, static_cast<size_t>(m), stdout);
        }
        fflush(stdout);
        // A digit from 1 to 9 becomes the exit status, so '3' gives 3; another byte counts as 1.
        // _exit avoids running the exit handlers that the child will run itself.
        _exit(c >= '1' && c <= '9' ? c - '0' : 1);
    }
    close(pipefd[0]);
    pipefd[0] = -1;
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0 || dup2(fd, 0) < 0) exit(1);
    // Under --debug the output stays on the terminal and the session is kept as well. Otherwise
    // setsid gives the server a session without a controlling terminal, so closing the terminal no
    // longer signals it.
    if (!loglevelfromcmd) {
        dup2(fd, 1);
        dup2(fd, 2);
        setsid();
    }
    // open returns the lowest free number, which is 0, 1 or 2 if a standard stream was closed;
    // that descriptor is then in use as one and must stay open.
    if (fd > 2) close(fd);
}

// Tells zavd_main whether a digit is still owed to the launcher. pipe_write sets it before
// writing, so a failed attempt counts as well.
static bool g_pipe_written = false;

static void pipe_write(const char *text, size_t len) {
    g_pipe_written = true;
    while (len > 0) {
        // write may take only part of the text: if 100 of 300 bytes go out, text moves on by 100
        // and 200 remain. Interrupted calls are repeated, and other errors end the loop without a
        // report.
        ssize_t n = write(pipefd[1], text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// Reports a start-up failure to the launcher and the log. exitcode has to be a single digit,
// because the launcher takes one byte as the verdict: 12 would be read as 1, with the 2 printed in
// front of the text.
void pipelog(int exitcode, int level, const char *fmt, ...) {
    if (pipefd[1] >= 0) {
        char code[16];
        int n = snprintf(code, sizeof code, "%d", exitcode);
        pipe_write(code, static_cast<size_t>(n));
    }
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut at 4095 characters. The finished text is then logged through "%s", so a
    // percent sign in a configured name is not taken as a format.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    xlog(level, "%s", buf);
    // With logging to stdout switched on the text is not sent a second time; a waiting launcher
    // then gets the digit alone.
    if (!log_level_get(&logstdout)) {
        if (pipefd[1] >= 0) {
            pipe_write(buf, strlen(buf));
        } else {
            fputs(buf, stdout);
            fflush(stdout);
        }
    }
}

// ---- backends -------------------------------------------------------------------

backend_t backend_from_key(dynconf3_t *conf, conf_name_t key, backend_t def, int check_profile,
                           struct service_t **service_out) {
    // The first non-empty value decides: the store's own key, then the general CONF_BACKEND, then
    // def. Names are compared exactly, so "leveldb" in small letters is not taken for LEVELDB.
    // BACKEND_NONE means that the failure has already been reported with pipelog.
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(conf, key, &v);
    if (vbuf_length(v) == 0) dynconf3_get_string_value(conf, CONF_BACKEND, &v);
    std::string text = vbuf_length(v) > 0 ? std::string(vbuf_tostring(v)) : std::string();
    vbuf_destroy(v);
    if (text.empty()) return def;
    if (text == "FILE" || text == "TC") return BACKEND_TC;
    if (text == "LEVELDB") return BACKEND_LEVELDB;
    // A name that belongs to a database profile gets a message of its own, since no profile can
    // serve as a store here. With check_profile 0 the profiles are not searched and the name goes
    // on to the steps below.
    if (check_profile) {
        dbprofile_t *p = db_findprofile(text.c_str());
        if (p != nullptr) {
            if (p->type == 1) {
                pipelog(1, XLOG_ERROR, "Backend MONGODB is not supported on this platform.\n");
            } else {
                pipelog(1, XLOG_CRITICAL, "zavd: DB type %s as storage backend is not supported\n",
                        p->dbtype != nullptr ? p->dbtype : "?");
            }
            return BACKEND_NONE;
        }
    }
    // Services are considered only when the caller can receive one; with a null service_out a
    // service name is refused like an unknown one.
    if (service_out != nullptr) {
        service_t *s = service_find(text.c_str());
        if (s != nullptr) {
            *service_out = s;
            return BACKEND_SERVICE;
        }
    }
    pipelog(1, XLOG_CRITICAL, "zavd: Can't find storage profile `%s'\n", text.c_str());
    return BACKEND_NONE;
}

// Selects the backend but does not open the store; the init call that follows in run does that. A
// result of -1 comes after a message, so the caller need only give up.
int zav_backend_set(dynconf3_t *conf, conf_name_t key, backend_t def, int (*use_service)(struct service_t *),
                    void (*set_backend)(backend_t)) {
    service_t *service = nullptr;
    backend_t b = backend_from_key(conf, key, def, 1, &service);
    if (b == BACKEND_NONE) return -1;
    if (b == BACKEND_SERVICE) {
        if (use_service == nullptr) {
            pipelog(1, XLOG_CRITICAL, "zavd: BACKEND %d does not support services\n", static_cast<int>(key));
            return -1;
        }
        return use_service(service);
    }
    set_backend(b);
    return 0;
}

int load_sat_and_kwsession(void) {
    if (sat_db_loadall() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the sat database.\n");
        return 1;
    }
    if (kwsessions_load() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the kwsession database.\n");
        return 1;
    }
    return 0;
}

// ---- signals ---------------------------------------------------------------------

void caught_signal(int sig) {
    if (sig == SIGTERM || sig == SIGINT) {
        zavd_status_set(shmptr, ZAVD_STATUS_STOP);
    } else if (sig == SIGHUP) {
        // Counts only while RUNNING: after a SIGTERM the status is STOP, and a SIGHUP that follows
        // cannot turn the stop into a reload.
        if (zavd_status_get(shmptr) == ZAVD_STATUS_RUNNING) zavd_status_set(shmptr, ZAVD_STATUS_RELOAD);
    }
}

void setup_signals(void) {
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, SIGKILL);
    sigdelset(&set, SIGSTOP);
    sigdelset(&set, SIGTERM);
    sigdelset(&set, SIGINT);
    sigdelset(&set, SIGHUP);
    // A thread inherits the mask of the one that creates it, so threads started from here on leave
    // these signals blocked too. SIGPIPE is among them: writing to a closed connection returns
    // EPIPE instead of ending the process.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa {};
    sa.sa_handler = caught_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking call interrupted by one of these signals returns with EINTR, and
    // does not hold up a stop.
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// ---- export ------------------------------------------------------------------------

int export_spool(void) {
    struct stat st;
    // An earlier export is not overwritten; the name is relative, so the current directory counts.
    if (stat("zav.xml", &st) == 0) {
        xlog(XLOG_ERROR, "%s: file `%s' already exists\n", __func__, "zav.xml");
        return -1;
    }
    if (persist_exportxml(nullptr) != 0) {
        xlog(XLOG_ERROR, "%s: could not write `%s'\n", __func__, "zav.xml");
        return -1;
    }
    return 0;
}

// ---- thread estimate -----------------------------------------------------------------

namespace {

struct ThreadCount {
    int connector = 0;
    int readers = 0;
};

void count_connector(void *item, void *arg) {
    auto *c = static_cast<connector_t *>(item);
    auto *tc = static_cast<ThreadCount *>(arg);
    if (connector_getflags(c, 1) & CF1_REMOVED) return;
    int p = static_cast<int>(c->protocol);
    if (p == PROTOCOL_NONE || p == 12 || p > 20) return;
    // A connector without a number of instances counts as one. An SMPP connector with 4 instances
    // adds 4 to connector and, unless CF2_CSM is set, 4 to readers as well.
    int n = c->instances > 0 ? c->instances : 1;
    tc->connector += n;
    bool reader_protocol = p == PROTOCOL_UCP || p == PROTOCOL_CIMD || p == PROTOCOL_CIMD2 ||
                           p == PROTOCOL_SMPP || p == PROTOCOL_OIS;
    if (reader_protocol && !(connector_getflags(c, 2) & CF2_CSM)) tc->readers += n;
}

const char *plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

void count_threads(dynconf3_t *conf) {
    static const char *const fn = "count_threads";
    ThreadCount tc;
    connector_foreach(count_connector, &tc);
    int dns = static_cast<int>(dynconf3_get_long_value(conf, CONF_DNSTHREADS, 1));
    if (dns <= 0) dns = 1;
    xlog(XLOG_DEBUG, "%s: found 1 main ZAV thread\n", fn);
    int plugin_threads = 0;
    // Captures nothing so that it fits a C callback; the sum travels through arg. Plugins without
    // a queue and those in HTTP_PLUGIN_LANG_HTTP add no threads.
    plugin_foreach(
        [](http_pluginconfig_t *pc, void *arg) {
            if (pc->queue != nullptr && pc->lang != HTTP_PLUGIN_LANG_HTTP)
                *static_cast<int *>(arg) += pc->queue->instances;
        },
        &plugin_threads);
    xlog(XLOG_DEBUG, "%s: found %d plugin thread%s\n", fn, plugin_threads, plural(plugin_threads));
    xlog(XLOG_DEBUG, "%s: found %d connector thread%s\n", fn, tc.connector, plural(tc.connector));
    xlog(XLOG_DEBUG, "%s: found %d DNS thread%s\n", fn, dns, plural(dns));
    xlog(XLOG_DEBUG, "%s: found 1 EBE watcher thread\n", fn);
    // The two ones are the main thread and the EBE watcher. With 2 plugin threads, 5 connector
    // threads of which 3 may need a reader, and 1 DNS thread the total is 10, logged as between 10
    // and 13.
    int total = 1 + plugin_threads + tc.connector + dns + 1;
    if (tc.readers > 0) {
        xlog(XLOG_INFO, "%s: zavd will need between %d and %d thread%s\n", fn, total, total + tc.readers, "s");
    } else {
        xlog(XLOG_INFO, "%s: zavd will need %d thread%s\n", fn, total, plural(total));
    }
}

namespace {

// Held through unique_ptr because the vector moves its elements as it grows, while a waiting
// thread keeps the address of its mutex.
struct CountThread {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_t thread{};
};

// Waits for the mutex that zav_countthreads locked beforehand, so that the thread stays alive
// while more are made; threads that ended at once would not test a limit on simultaneous ones.
void *zav_counter_worker(void *arg) {
    auto *m = static_cast<pthread_mutex_t *>(arg);
    pthread_mutex_lock(m);
    pthread_mutex_unlock(m);
    return nullptr;
}

}  // namespace

void zav_countthreads(void) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = 0;
    if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack > 0) pthread_attr_setstacksize(&attr, 512 * 1024);
    std::vector<std::unique_ptr<CountThread>> threads;
    for (;;) {
        auto t = std::make_unique<CountThread>();
        pthread_mutex_lock(&t->mutex);
        if (pthread_create(&t->thread, &attr, zav_counter_worker, &t->mutex) != 0) {
            pthread_mutex_unlock(&t->mutex);
            break;
        }
        threads.push_back(std::move(t));
        // A bound so that a machine without a thread limit ends the probe.
        if (threads.size() >= 100000) break;
    }
    fprintf(stderr, "%s: Successfully created %d threads.\n", "zav_countthreads", static_cast<int>(threads.size()));
    for (auto &t : threads) {
        pthread_mutex_unlock(&t->mutex);
        pthread_join(t->thread, nullptr);
        pthread_mutex_destroy(&t->mutex);
    }
    pthread_attr_destroy(&attr);
}

void init_set_proc_title(int, char **, char **) {}
void set_proc_title(const char *, ...) {}
void set_proc_cleanup(void) {}

// ---- run ----------------------------------------------------------------------------

namespace {

int clear_all_stores() {
    xlog(XLOG_INFO, "%s: Clearing the mongodb records\n", kProgram);
    dlr_db_clear();
    kwsession_db_clear();
    kwstore_db_clear();
    qe_db_clear();
    qeinfo_db_clear();
    sat_db_clear();
    scts_db_clear();
    return 0;
}

}  // namespace

namespace {

// Set once the server has started serving.
bool g_served = false;

// The connectors of the configuration in force.
int count_connectors() {
    int n = 0;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        // Removed connectors can still be in the array with CF1_REMOVED set, so its size alone
        // could count too many.
        if (c != nullptr && (connector_getflags(c, 1) & CF1_REMOVED) == 0) n++;
    }
    return n;
}

}  // namespace

// Brings the server up in a fixed order and returns the exit code. It owns conf: each way out
// discards it until dynconf3_use has made it current. What was opened is not closed here;
// zavd_main calls cleanup afterwards, whatever the result.
int run(dynconf3_t *conf, char **argv) {
    const int mode = zavdrunmode;
    const bool verify = mode == ZAVD_MODE_VERIFY;
    int rc = 1;
    bool current = false;

    // The common way out after an error: works before startlock exists and while it is held, but
    // must not be used after the unlock at the end of the start, which would unlock it twice.
    auto fail = [&](int code) {
        if (startlock != nullptr) mutex_unlock(startlock);
        if (!current) dynconf3_discard(conf);
        return code;
    };

    periodic_init();
    // The EBE fork helper first: fork() is only safe before any thread exists.
    if (mode == ZAVD_MODE_SERVER && !verify) {
        if (ebehelper_init(conf) != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't start the EBE helper\n");
            return fail(1);
        }
        // Here and below a bit is set only once its step has succeeded, so zavd_started names just
        // what is really up.
        zavd_started |= ZAVD_UP_EBE;
    }
    // Plugin libraries are loaded with the connectors (update_connectors),
    // which bind to them by name.

    backend_t seqno_backend = backend_from_key(conf, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, 0, nullptr);
    // Only TC and LEVELDB are possible here: the call passes 0 for profiles and null for services,
    // so another name, even one inherited from CONF_BACKEND, ends the start.
    if (seqno_backend == BACKEND_NONE) return fail(1);

    if (db_createall(conf) != 0) {
        pipelog(1, XLOG_CRITICAL, "zavd: Not able to create database threads, exiting.\n");
        return fail(1);
    }
    zavd_started |= ZAVD_UP_DB;
    if (mode != ZAVD_MODE_UPGRADESQL && !verify) {
        if (qe_seqno_init(conf, seqno_backend) != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't open the seqno database.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_SEQNO;
    }
    {
        vbuf_t *name = nullptr;
        dynconf3_get_string_value(conf, CONF_DBPROFILE, &name);
        globalprofile = vbuf_length(name) > 0 ? db_findprofile(vbuf_tostring(name)) : nullptr;
        vbuf_destroy(name);
    }
    // Before the version check, since a schema that needs the upgrade could fail that check and
    // end the run first.
    if (mode == ZAVD_MODE_UPGRADEDB || mode == ZAVD_MODE_UPGRADESQL) {
        g_hooks.upgrade(conf, mode == ZAVD_MODE_UPGRADESQL);
        return fail(1);
    }
    if (g_hooks.versioncheck(conf) != 0) return fail(1);
    if (mode == ZAVD_MODE_INITDBCONFIG) {
        g_hooks.initdbconfig(conf);
        return fail(1);
    }
    use_zavuser_credits = static_cast<int>(dynconf3_get_long_value(conf, CONF_USE_ZAVUSER_CREDIT, 0));
    if (use_zavuser_credits != 0 && get_nodeid(conf) == 0) {
        pipelog(1, XLOG_CRITICAL, "zavd: USE_ZAVUSER_CREDIT requires NODEID to be non-zero.\n");
        return fail(1);
    }
    if (!verify) {
        if (zav_backend_set(conf, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, nullptr, kwsession_db_setbackend) != 0)
            return fail(1);
        if (kwsessions_init() != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't open the kwsession database.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_KWSESSION;
        if (zav_backend_set(conf, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr, sat_db_setbackend) != 0)
            return fail(1);
        if (satpool_createall(conf, 1) != 0) {
            pipelog(1, XLOG_CRITICAL, "zavd: Not able to create satpools, exiting.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_SAT;
    }
    // The backend is selected under --verify too, so a wrong name is found; only the opening is
    // left out, here and for the scts, qeinfo and kwstore databases.
    if (zav_backend_set(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, dlr_db_setbackend) != 0) return fail(1);
    if (!verify) {
        if (dlr_init() != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't open the DLR database.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_DLR;
    }
    if (zav_backend_set(conf, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, scts_db_setbackend) != 0) return fail(1);
    if (!verify) {
        if (g_spooldir != nullptr) scts_db_set_floorfile((std::string(g_spooldir) + "/scts.floor").c_str());
        if (scts_db_init() != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't open the scts database.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_SCTS;
    }

    startlock = mutex_create2();
    if (startlock == nullptr) {
        pipelog(1, XLOG_CRITICAL, "zavd: out of memory\n");
        return fail(1);
    }
    // Held until the start is complete. The returns below have to unlock it, by fail or by hand,
    // because zavd_main destroys the mutex and that is undefined while it is locked.
    mutex_lock(startlock);
    orphans_init();
    if (orphans == nullptr) {
        pipelog(1, XLOG_CRITICAL, "zavd: Can't create the orphan queue.\n");
        return fail(1);
    }
    zavd_started |= ZAVD_UP_ORPHANS;
    if (!verify && mode != ZAVD_MODE_IMPORTXML && dlr_import(0) != 0) {
        pipelog(1, XLOG_CRITICAL, "Could not load DLR records\n");
        return fail(1);
    }
    if (!verify) {
        backend_t csb = backend_from_key(conf, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, 1, nullptr);
        if (csb == BACKEND_NONE) return fail(1);
        if (connectorstate_init(csb) != 0) {
            pipelog(1, XLOG_CRITICAL, "Selected backend not supported for ConnectorState\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_CONNSTATE;
    }
    // Before the plugins start: the marks of the last run are read before
    // a worker makes new ones.
    if (mode == ZAVD_MODE_SERVER && !verify) qehold_start(g_spooldir);
    rc = update_connectors(conf, 0, verify ? 1 : 0, verify ? 0 : 1);
    {
        // A server never starts without a connector of its configuration:
        // what a start would only log stops it, named on the terminal.
        vbuf_t *problems = vbuf_create(256, 256);
        const int n = connector_createall_problems(problems);
        // The server refuses on a single problem even if rc is 0; other modes go by rc alone, so
        // an import goes on with n = 1 and rc = 0.
        const bool refuse = rc != 0 || (mode == ZAVD_MODE_SERVER && n > 0);
        if (refuse && (mode == ZAVD_MODE_SERVER || mode == ZAVD_MODE_CLEARMONGODB)) {
            pipelog(1, XLOG_CRITICAL, kConnectorsFailed, n > 0 ? ":" : ".", vbuf_notnull(problems));
        } else if (refuse && pipefd[1] >= 0) {
            pipe_write("1", 1);
        }
        vbuf_destroy(problems);
        if (refuse) return fail(1);
    }
    if (verify) {
        // Routing files are read here only to be checked: a name in them
        // that reaches no connector would send its messages elsewhere.
        routelist_refresh(conf);
        vbuf_t *unknown = vbuf_create(256, 256);
        const int n = routelist_unknown_names(unknown);
        if (n > 0) xlog(XLOG_ERROR, "Routing files name connectors that do not exist:\n%s", vbuf_notnull(unknown));
        vbuf_destroy(unknown);
        if (n > 0) return fail(1);
    }
    if (mode == ZAVD_MODE_SERVER && !verify) {
        if (user_ops_init(conf) != 0) {
            pipelog(1, XLOG_CRITICAL, "zavd: Could not start the batched user updates.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_USEROPS;
    }
    if (!verify) {
        // Before the message store is chosen, whose key may name one of these services.
        if (services_create_all(conf) != 0) {
            pipelog(1, XLOG_CRITICAL, "zavd: Could not create the remote services.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_SERVICES;
    }
    if (!verify) {
        // The only store with a callback for services; the other calls of zav_backend_set pass
        // null, and a service is refused for them.
        if (zav_backend_set(conf, CONF_BACKEND_QE, BACKEND_LEVELDB, use_qe_service, qe_db_setbackend) != 0)
            return fail(1);
        int qrc = qe_db_init();
        if (qrc != 0) {
            pipelog(1, XLOG_CRITICAL, "Could not initialize message store, qe_db_init returned %d\n", qrc);
            return fail(1);
        }
        zavd_started |= ZAVD_UP_QE;
        // Charges of messages not stored yet are noted where the next
        // start finds them; a remote store keeps its queues itself, and
        // what it holds is not loaded here to be told apart.
        if (mode == ZAVD_MODE_SERVER && qe_db_queue_internally()) chargejournal_start(g_spooldir);
    }
    if (zav_backend_set(conf, CONF_BACKEND_QEINFO, BACKEND_LEVELDB, nullptr, qeinfo_db_setbackend) != 0)
        return fail(1);
    if (!verify) {
        if (routelog_init(conf) != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't open the qeinfo database.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_ROUTELOG;
    }
    if (zav_backend_set(conf, CONF_BACKEND_KWSTORE, BACKEND_TC, nullptr, kwstore_db_setbackend) != 0)
        return fail(1);
    if (!verify) {
        kwstore_refresh(conf);
        if (kwstore_init() != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't open the kwstore database.\n");
            return fail(1);
        }
        zavd_started |= ZAVD_UP_KWSTORE;
    }

    // The modes that are no server end here, and as they do not go through fail each unlocks
    // startlock and discards conf itself. Only ZAVD_MODE_SERVER gets past the switch.
    switch (mode) {
    case ZAVD_MODE_VERIFY: {
        connector_verifyall();
        const int n = count_connectors();
        printf("The configuration is good (%d connector%s).\n", n, n == 1 ? "" : "s");
        fflush(stdout);
        mutex_unlock(startlock);
        dynconf3_discard(conf);
        return 0;
    }
    case ZAVD_MODE_IMPORTXML: {
        int irc = persist_importxml();
        mutex_unlock(startlock);
        dynconf3_discard(conf);
        return irc == 0 ? 0 : 1;
    }
    case ZAVD_MODE_EXPORTXML: {
        if (load_sat_and_kwsession() == 0) export_spool();
        mutex_unlock(startlock);
        dynconf3_discard(conf);
        return 0;
    }
    case ZAVD_MODE_CLEARMONGODB:
        clear_all_stores();
        mutex_unlock(startlock);
        dynconf3_discard(conf);
        return 0;
    default:
        break;
    }

    // Set before the handlers are installed: the other way round, a stop caught in between would
    // be overwritten by RUNNING and lost.
    zavd_status_set(shmptr, ZAVD_STATUS_RUNNING);
    {
        char version[VERSION_BUFSIZE];
        xlog(XLOG_CRITICAL, "zavd will start (version %s, %s)\n", version_get(version, ZAV_RELEASE), version_getos());
    }
    setup_signals();
    xmlInitParser();
    zavd_started |= ZAVD_UP_XML;
    rc = server_refresh(conf, 1, 0, nullptr);
    if (rc != 0) {
        const std::string problems = zavd_refresh_problems();
        if (problems.empty())
            pipelog(1, XLOG_CRITICAL, "zavd: the configuration could not be applied (%d).\n", rc);
        else
            pipelog(1, XLOG_CRITICAL, "zavd: the configuration could not be applied:\n%sServer not started.\n",
                    problems.c_str());
        return fail(1);
    }
    dynconf3_use(conf);
    // From here on conf is the configuration in force, and fail must not discard it.
    current = true;

    routelog_load();
    dirinfo_init();
    zavd_started |= ZAVD_UP_DIRINFO;
    int lrc = qe_db_loadall();
    if (lrc != 0) {
        xlog(XLOG_WARNING, "%s: qe_db_loadall returned %d\n", __func__, lrc);
        pipelog(1, XLOG_CRITICAL, "Could not load the stored messages, qe_db_loadall returned %d\n", lrc);
        return fail(1);
    }
    qehold_loaded();
    // Needs the loaded messages: only then can a charge whose message was stored be told from one
    // whose message was not.
    credit_give_back_unstored();
    // After the store: each entry of the queue file is written to the store
    // as it is queued, and read back from there it would be queued twice.
    queues_load();
    if (load_sat_and_kwsession() != 0) return fail(1);
    persist_load();
    // The merge of received concatenated parts: its held parts are filed
    // again on the connectors that now exist.
    if (merge_in_init() != 0) {
        xlog(XLOG_ERROR, "%s: can't start the merge thread\n", "run");
    } else {
        zavd_started |= ZAVD_UP_MERGE;
    }
    if (dns_init(nullptr) != 0) {
        pipelog(1, XLOG_CRITICAL, "zavd: Can't start the resolver.\n");
        return fail(1);
    }
    zavd_started |= ZAVD_UP_DNS;
    connector_totalqueuesize_init();
    count_threads(nullptr);

    // Ends the launcher with status 0. It has to follow the last step that can fail, since nobody
    // reads the pipe afterwards.
    if (pipefd[1] >= 0) pipe_write("0", 1);
    log_enable_flushlogs();
    mutex_unlock(startlock);
    xlog(XLOG_CRITICAL, "zavd started\n");
    if (pipefd[1] < 0 && !log_level_get(&logstdout)) {
        // In the foreground the terminal hears of the start too (a detached
        // server's launcher exits 0 instead).
        const int n = count_connectors();
        printf("zavd started: %d connector%s up.\n", n, n == 1 ? "" : "s");
        fflush(stdout);
    }
    g_served = true;
    connector_reroute_if_needed();

    // do_things keeps the server going until it returns something other than 0; periodic_flush
    // follows each pass that returned 0, but not the last.
    while (do_things() == 0) {
        periodic_flush();
    }
    xlog(XLOG_CRITICAL, "zavd will shut down\n");
    (void)argv;
    return 0;
}

// ---- main ----------------------------------------------------------------------------

void zavd_main(int argc, char **argv, char **envp) {
    // Without TZ the C library looks at /etc/localtime again (a stat under
    // its time-zone lock) on every conversion of a local time to seconds,
    // which the receipts' dates make once per message; naming the same
    // file reads it once.
    if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
    // setenv must not run beside other threads that read the environment, so both calls come
    // before anything else is started.
    tzset();
    vbuf_init_cache();
    init_set_proc_title(argc, argv, envp);

    const int saved = log_level_get(&xloglevel);
    log_level_set(&xloglevel, -1);
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
    srandom(static_cast<unsigned>(time(nullptr)));
    logserver_alloc();
    zavdir = zavdir_init();
    // Put back before get_options, so that it cannot undo the levels set by --debug.
    log_level_set(&xloglevel, saved);

    int stop = get_options(argc, argv);
    if (stop < argc) {
        print_invalid(argv[stop]);
        printf("Server not started.\n");
        exit(1);
    }

    zrp_init_options();
    if (zavdrunmode == ZAVD_MODE_VERSION) {
        print_program_info();
        exit(0);
    }

    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    dynconf3_set_environment(envp);
    dynconf3_t *conf = nullptr;
    if (dynconf3_init() == 0) conf = dynconf3_new();
    if (conf == nullptr) {
        fprintf(stderr, "zavd: the configuration could not be loaded (%s/server.cfg).\n", zavdir_get());
        dynconf3_destroy();
        exit(3);
    }

    persistfiles = static_cast<int>(dynconf3_get_long_value(conf, CONF_PERSISTFILES, 1));
    // Without a value of its own this follows persistfiles: PERSISTFILES 0 alone makes both 0.
    persistdlrs = static_cast<int>(dynconf3_get_long_value(conf, CONF_PERSISTDLRS, persistfiles));
    logserver_initvalues(conf);
    log_setlevels(conf, loglevelfromcmd, 1);
    log_update_rotate_values(conf);
    set_time_offset(static_cast<int>(dynconf3_get_long_value(conf, CONF_TIME_OFFSET, 0)) * 60);
    mysql_library_init(0, nullptr, nullptr);

    g_spooldir = spooldir_init(conf);
    if (g_spooldir == nullptr) {
        printf("Invalid spool directory: (missing, bad permissions, etc)\n");
        exit(1);
    }
    ldb_set_spooldir(g_spooldir);

    shmkey = static_cast<int>(dynconf3_get_long_value(conf, CONF_SHMKEY, 0));
    zavd_install_hooks();
    if (zavd_check_hooks() != 0) {
        dynconf3_discard(conf);
        dynconf3_destroy();
        exit(1);
    }
    // The control clients end here; their configuration goes with them.
    auto client_exit = [&](int code) {
        dynconf3_discard(conf);
        dynconf3_destroy();
        exit(code);
    };
    switch (zavdrunmode) {
    case ZAVD_MODE_STOP:
        client_exit(zavd_signal_stop() == 0 ? 0 : 1);
        break;
    case ZAVD_MODE_REFRESH:
        client_exit(zavd_signal_refresh(1) == 0 ? 0 : 1);
        break;
    case ZAVD_MODE_RELOAD:
        client_exit(zavd_signal_refresh(0) == 0 ? 0 : 1);
        break;
    case ZAVD_MODE_UPGRADEDB:
    case ZAVD_MODE_UPGRADESQL:
    case ZAVD_MODE_VERIFY:
    case ZAVD_MODE_IMPORTXML:
    case ZAVD_MODE_EXPORTXML:
    case ZAVD_MODE_INITDBCONFIG:
        keeptty = 1;
        break;
    default:
        // Only the server and --clearmongodb come here. Taken before the detach, so that a second
        // server under the same key is refused on the terminal; the child keeps the mapping across
        // fork.
        shmptr = shm_create(shmkey, ZAVD_SHM_SIZE, 1);
        if (shmptr == nullptr) {
            printf("Server could not be started. Is it already running?\n");
            printf("Permission denied to shared memory segment with key=0x%08x.\n", static_cast<unsigned>(shmkey));
            printf("Display existing segments with \"ipcs -m\".\n");
            exit(1);
        }
        break;
    }

    connector_init();
    oqathread_init();
    // Before run, which opens stores and starts threads: fork would carry over only the calling
    // thread.
    if (!keeptty) disconnect_tty();
    curl_global_init(CURL_GLOBAL_ALL);
    services_init();
    // The WBXML token tables of the WAP push documents: built before any
    // connector thread runs, only read afterwards.
    wsp_init();

    int code = run(conf, argv);
    // A step that failed without a message still owes the launcher its
    // exit code: it must never read a closed pipe as success.
    if (code != 0 && pipefd[1] >= 0 && !g_pipe_written) {
        // Codes 1 to 9 become their digit, so 3 is sent as '3'; a larger or negative one, such as
        // 12, is sent as '1'.
        char c = static_cast<char>('0' + (code > 0 && code < 10 ? code : 1));
        pipe_write(&c, 1);
    }
    cleanup();
    // Null when run ended before it was created; otherwise each way out of run has unlocked it.
    if (startlock != nullptr) {
        mutex_destroy(startlock);
        startlock = nullptr;
    }
    connector_totalqueuesize_clear();
    http_cleanup();
    wsp_shutdown();
    services_cleanup();
    curl_global_cleanup();

    // Waits for each child until waitpid fails because none is left; a child that does not end
    // holds up the exit.
    for (;;) {
        pid_t p = waitpid(-1, nullptr, 0);
        if (p < 0 && errno == EINTR) continue;
        if (p < 0) break;
    }
    // Freed this late because run lent the pointer to other modules, which may use it until
    // cleanup is done.
    oqa_free(g_spooldir);
    g_spooldir = nullptr;
    vbuf_cleanup();
    mysql_library_end();
    // g_served keeps a failed start or another mode from claiming that a server stopped.
    if (g_served && pipefd[1] < 0 && !log_level_get(&logstdout)) {
        printf("zavd stopped.\n");
        fflush(stdout);
    }
    exit(code);
}
