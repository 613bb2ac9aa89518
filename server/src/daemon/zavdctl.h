// zavd's control segment, main loop, refresh and shutdown.
//
// Control segment: one System V shared-memory segment of ZAVD_SHM_SIZE
// bytes under SHMKEY (ZAVD_DEFAULT_SHMKEY when 0), mode 0600, created
// exclusively by the server.  Byte 0 is the server status (ZAVD_STATUS_*);
// byte 1 carries the result of the last refresh a control client asked
// for (ZAVD_REFRESH_*), written before the status goes back to RUNNING, so
// `zavd --refresh` can exit 1 when the server kept its old configuration;
// from byte 16 on, the text of what a refresh that applied left out (one
// line each, NUL-terminated), which the client prints.  A segment under the
// key that this user did not create with mode 0600 is never adopted or
// written to: another local user could otherwise stop the server or close
// every session.  A stale segment of this user that nothing is attached to
// is removed and made again.
//
// Main loop: do_things() once a second on the main thread: it acts on the
// status byte, runs the expiry every EXPIRE_INTERVAL passes, trims and
// flushes.
//
// Refresh: zavd_refresh() builds a new configuration, pauses every
// connector thread but the initiator's, applies it and makes it current
// only when everything applied; otherwise the old one stays current and the
// result is non-zero.  What an applied refresh still left out (a connector
// that keeps its previous configuration, a listener that cannot open, a
// routing-file name of no connector) is logged and reported
// (zavd_refresh_problems); a listener a reload could not open is tried
// again every five main-loop passes until it listens.  At start the first
// application fails on any of these, so that a server never starts without
// one of its connectors.  One mutex serialises every refresh (control
// segment, administration sessions) with each other and with the main
// loop's expiry.  An administration session's thread that waits for its
// turn stands at a pause point meanwhile, so the running refresh can pause
// it like any other connector thread.
//
// Shutdown: cleanup() takes the subsystems down in a fixed order, only
// those that zavd_started says were brought up, and removes the control
// segment last but for the global tables, which is what a waiting stop
// client sees.
#pragma once

#include <string>

#include "engine/connector.h"
#include "model/dynconf3.h"

#define ZAVD_SHM_SIZE 1000
#define ZAVD_DEFAULT_SHMKEY 0x98548131

enum {
    ZAVD_STATUS_INITIAL = 0,
    ZAVD_STATUS_RUNNING = 1,
    ZAVD_STATUS_STOP = 2,
    ZAVD_STATUS_REFRESH = 3,  // closing all connections
    ZAVD_STATUS_RELOAD = 4,   // keeping connections
};
// Results of a refresh in byte 1 of the segment.
enum {
    ZAVD_REFRESH_APPLIED = 0,
    ZAVD_REFRESH_FAILED = 1,
    ZAVD_REFRESH_PARTLY = 2,  // applied; the report says what was left out
    ZAVD_REFRESH_PENDING = 0xff,
};

// The server's attached segment; null in every other mode.
extern unsigned char *shmptr;

// Subsystems brought up by the start-up (bits of zavd_started), so that the
// shutdown after a failed or offline start releases only what exists.
enum {
    ZAVD_UP_SEQNO = 0x1,
    ZAVD_UP_DB = 0x2,
    ZAVD_UP_KWSESSION = 0x4,
    ZAVD_UP_SAT = 0x8,
    ZAVD_UP_DLR = 0x10,
    ZAVD_UP_SCTS = 0x20,
    ZAVD_UP_ORPHANS = 0x40,
    ZAVD_UP_QE = 0x80,
    ZAVD_UP_ROUTELOG = 0x100,
    ZAVD_UP_KWSTORE = 0x200,
    ZAVD_UP_DNS = 0x400,
    ZAVD_UP_DIRINFO = 0x800,
    ZAVD_UP_XML = 0x1000,
    ZAVD_UP_SERVICES = 0x2000,
    ZAVD_UP_EBE = 0x4000,
    ZAVD_UP_CONNSTATE = 0x8000,
    ZAVD_UP_USEROPS = 0x10000,
    ZAVD_UP_MERGE = 0x20000,
};
extern int zavd_started;

// General settings applied by every refresh.
extern int noexpire;
extern int disable_credits;
// Copies: a refresh may replace them at any time.
std::string zavd_servername(void);
std::string zavd_default_charge(void);

// Creates (create 1, the server) or attaches (a control client) the
// segment; null when that fails or the segment is not this server's.
unsigned char *shm_create(int key, int size, int create);
void shm_detach(unsigned char *ptr);
// Detaches the server's mapping and removes the segment.
void shm_destroy(void);

int zavd_status_get(const unsigned char *segment);
void zavd_status_set(unsigned char *segment, int status);

// The control clients of --stop, --refresh (closeall 1) and --reload: 0,
// or -1 when the server is not running, did not stop, or did not apply
// everything (each says so on standard output).
int zavd_signal_stop(void);
int zavd_signal_refresh(int closeall);

// One main-loop pass: 0 to go on, -1 to stop.
int do_things(void);
// Milliseconds one pass pauses (1000); tests may shorten it.
void zavd_set_pass_ms(int ms);

// The number of sections of one kind; *first (may be null) gets the
// first one's name.
int zavd_count_sections(dynconf3_t *conf, conf_section_no_t kind, std::string *first);

int zavd_refresh(int closeall, connectorchild_t *initiator);
// What the last refresh (or the start's first application) could not
// apply, one line each ending in "\n"; empty when everything applied.  On
// the thread that ran it (or at start).
std::string zavd_refresh_problems(void);
// first 1 at start: then any problem fails it (1) before a connector
// thread starts.
int server_refresh(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator);
int update_connectors(dynconf3_t *conf, int update, int testonly, int init_db);
int update_connectors_and_deps(dynconf3_t *conf, int update, int testonly, int init_db);

void cleanup(void);
void cleanup2(void);
