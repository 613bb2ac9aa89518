// zavd's entry: the command line, the run modes, detaching from the
// terminal with a start-up pipe, and the ordered start-up that ends in the
// main loop (daemon/zavdctl.h).
//
// The program `zavd` (daemon/zavd.cc) is only main() calling zavd_main().
// Everything here runs on the main thread; the settings below are written
// before any other thread exists and only read afterwards.
//
// Start gate: run() creates `startlock` (engine/connector.h) locked before
// any connector object exists and releases it only after every store is
// loaded, so no connector, routing or merge thread does work before that.
//
// Start-up failures: every failing step reports through pipelog(), which
// writes the exit code (and, unless the log goes to standard output, the
// message) to the launching process through the start-up pipe.  The
// launcher exits 0 only when it read the readiness byte "0"; a pipe closed
// without a byte means the server died during start-up and gives 1.
// A server never starts without one of its connectors: a connector that
// cannot be made, a faulty users file, a reference or routing-file entry
// naming no connector, or a port that cannot be listened on fails the start,
// each named in the message; --verify finds the same but the ports.
//
// What the start-up needs of modules that other parts of the server build
// (the connector loader, the schema check and upgrade, copying the
// configuration into the database) it calls through zavd_hooks().  An empty
// hook never pretends: a configuration that needs it fails --verify and the
// start with a message naming the key.
#pragma once

#include <stdint.h>

#include "model/dynconf3.h"
#include "store/storetypes.h"

// Run modes (zavdrunmode).
enum {
    ZAVD_MODE_SERVER = 0,
    ZAVD_MODE_STOP = 1,
    ZAVD_MODE_REFRESH = 2,
    ZAVD_MODE_RELOAD = 3,
    ZAVD_MODE_UPGRADEDB = 4,
    ZAVD_MODE_UPGRADESQL = 5,
    ZAVD_MODE_VERIFY = 6,
    ZAVD_MODE_VERSION = 7,
    ZAVD_MODE_IMPORTXML = 8,
    ZAVD_MODE_EXPORTXML = 10,
    ZAVD_MODE_CLEARMONGODB = 11,
    ZAVD_MODE_INITDBCONFIG = 12,
};

extern int zavdrunmode;
extern int keeptty;          // 1: no fork, no start-up pipe
extern int loglevelfromcmd;  // 1: --debug given; configured levels ignored
extern int yes_entered;      // --yes
extern int shmkey;           // SHMKEY (0: the built-in key)
extern int pipefd[2];        // the start-up pipe, -1 when none
extern int use_zavuser_credits;

// Calls into modules that are not part of this build yet; each empty entry
// has the behaviour described.  Filled once before zavd_main runs its
// start-up (zavd_install_hooks is where the daemon's own modules install
// theirs).
typedef struct zavd_hooks_t {
    // Creates (update 0) or updates (update 1) every connector of the
    // CONNECTOR sections; testonly for --verify.  0 or the creation's code.
    int (*connector_createall)(dynconf3_t *conf, int update, int testonly);
    // The schema version check of the global profile: 0 to go on,
    // non-zero to refuse the start (its message already reported).
    int (*versioncheck)(dynconf3_t *conf);
    // --upgradedb (printonly 0) and --upgradesql (printonly 1).
    int (*upgrade)(dynconf3_t *conf, int printonly);
    // --initdbconfig: copies the CONNECTOR, PLUGIN and SATPOOL sections
    // into the database configuration tables.
    int (*initdbconfig)(dynconf3_t *conf);
} zavd_hooks_t;

zavd_hooks_t *zavd_hooks(void);

// Fills every hook table of the lower layers with the functions of the
// modules that provide them (the engine's, the stores', the drivers' and the
// daemon's own); zavd_main calls it once, before any connector or thread
// exists.  Tests call it to check what the real start-up wires.
void zavd_install_hooks(void);
// The first entry of the hook tables of every layer that is empty although
// the server needs it, as "<table>.<entry>" (for example
// "connector_user_hooks_t.accessuser_login"), or null when every one is
// set.  An entry that may stay empty is marked so in daemon/zavdhooks.cc
// and beside it in its table.
const char *zavd_hooks_empty(void);
// 0 when zavd_hooks_empty finds nothing, else 1 after naming the entry on
// standard error: a service some module provides that nobody installed.
// zavd_main then exits with 1.
int zavd_check_hooks(void);

// main() of the program: never returns.
[[noreturn]] void zavd_main(int argc, char **argv, char **envp);

// Parses the command line, acting on each option in order (--help,
// --threadcount, a missing or bad --seqno value and unknown options end the
// process).  The index of the first argument without a leading "-", or argc.
int get_options(int argc, char **argv);
void print_program_help(void);
void print_program_info(void);

// Detaches into a child; returns only in the child (or in the foreground
// when no pipe can be made).  The parent exits with the code the child
// reports through the pipe.
void disconnect_tty(void);

// Reports a start-up failure: exit code and message through the start-up
// pipe (the message only when logs do not go to standard output) and the
// message to the log at `level`.
void pipelog(int exitcode, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The ordered start-up, the mode's task and the main loop; the exit code.
int run(dynconf3_t *conf, char **argv);

// Backend choice of one store: its key, else BACKEND, else def.  "FILE" and
// "TC" give BACKEND_TC, "LEVELDB" BACKEND_LEVELDB; another text names a
// database profile (refused, with a message) or, when service_out is
// given, a SERVICE section (BACKEND_SERVICE, *service_out set).  0 when
// refused.
backend_t backend_from_key(dynconf3_t *conf, conf_name_t key, backend_t def, int check_profile,
                           struct service_t **service_out);
// Chooses and hands over one store's backend: set_backend for a local one,
// use_service (null: the store takes none) for a service.  0 or -1.
int zav_backend_set(dynconf3_t *conf, conf_name_t key, backend_t def, int (*use_service)(struct service_t *),
                    void (*set_backend)(backend_t));

// Loads the address-translation pools, then the keyword sessions: 0, or 1
// when either fails.
int load_sat_and_kwsession(void);

// Blocks every signal but SIGKILL, SIGSTOP, SIGTERM, SIGINT and SIGHUP;
// SIGTERM and SIGINT request a stop, SIGHUP a reload.
void setup_signals(void);
void caught_signal(int sig);

// Writes every store to "zav.xml" in the working directory (never over an
// existing file).  0, or -1 when it exists or cannot be written.
int export_spool(void);

// The thread estimate logged at start.
void count_threads(dynconf3_t *conf);
// --threadcount: creates threads until that fails, prints the number.
void zav_countthreads(void);

// Process-title hooks: nothing in this system.
void init_set_proc_title(int argc, char **argv, char **envp);
void set_proc_title(const char *fmt, ...);
void set_proc_cleanup(void);
