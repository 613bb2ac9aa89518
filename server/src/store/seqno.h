// Message ids: node-prefixed 64-bit numbers, unique across restarts and
// across the nodes of a cluster, and their text form.
//
// An id is NODEID x 10^15 plus a counter (1 to 999,999,999,999,999); its
// text is the number in decimal, or a random UUID (36 lower-case
// characters) when UUID is configured and the database schema allows it.
// Ids are handed out under one lock.  Before an id at or above the stored
// limit is handed out, a new limit (id + IDWINDOW) is written and synced to
// the "seqno" store (the LevelDB database, or the Tokyo Cabinet hash file
// while it is in use), so after a crash the next start continues above
// every id ever handed out.  When the limit cannot be written no id is
// handed out: xgetseqno fails, and the next call tries again.  Callers that
// need a new limit at the same time share one write, one limit above the
// ids of every caller waiting at that moment (a caller alone writes for
// itself; those that come during a write wait for the module's writer
// thread, which goes on from write to write while they keep coming).  The
// writer thread also takes the limit ahead while callers come one at a
// time: once ids went out and few are left below the limit on disk, it
// writes the next one at once, so that the next caller finds its id
// covered and does not wait (one client asking for one id after the other
// waits for no write of the limit at all).  A crash skips at most the
// window, the ids taken ahead (SEQNO_AHEAD_MOST at most) and the ids of the
// callers that were waiting.
//
// Start-up restores the counter from the stores (the larger of the two
// values when both hold one) or from an older "seqno" text file (spool
// directory first, then the base directory), which is then deleted.  A
// stored value that is not a number, or a Tokyo Cabinet file that cannot be
// opened, refuses the start rather than risk handing out an id twice.  An
// older Tokyo Cabinet file is emptied and deleted once LevelDB holds the
// limit.
//
// Callers: the server opens the module early at start-up (qe_seqno_init)
// and closes it last (qe_seqno_shutdown); every thread that creates queue
// entries calls xgetseqno.  qe_seqno_set_schema and seqno_start are set by
// the server before qe_seqno_init.
//
// Thread-safety: xgetseqno may be called from any number of threads;
// init and shutdown run while no thread asks for ids.  qe_seqno_init starts
// the writer thread and qe_seqno_shutdown stops it (after serving the
// callers waiting; a limit wanted ahead is then left unwritten); a process
// forked after qe_seqno_init calls it again before it asks for ids.
#pragma once

#include <stdint.h>

#include "model/dynconf3.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room the text buffer of xgetseqno needs (a UUID and its NUL).
#define SEQNO_TEXT_SIZE 37
// Ids per node.
#define SEQNO_NODE_FACTOR 1000000000000000LL
#define SEQNO_COUNTER_MAX 999999999999999LL
#define SEQNO_NODE_MAX 8999
// The most ids a limit written ahead covers beyond the window.
#define SEQNO_AHEAD_MOST 3

// -1, or the start value given on the command line (the next id's counter).
extern int64_t seqno_start;

// The schema version of the global database profile, as the server's
// schema check read it (-1: none, the default).  UUID ids need 46 or more.
void qe_seqno_set_schema(int version);

// Prepares the module; backend is BACKEND_LEVELDB or BACKEND_TC.  0, or -1
// (logged) when the limit store cannot be opened or holds a bad value: the
// server must not start.
int qe_seqno_init(const dynconf3_t *conf, backend_t backend);
// The next id and its text (text: SEQNO_TEXT_SIZE bytes, may be null).  0,
// or -1 when the new limit could not be persisted or the module is not
// open; *id is then 0 and text "".
int xgetseqno(int64_t *id, char *text);
// Ids taken ahead, for a thread about to create several entries (the
// requests of a round it has read, answered together): seqno_expect(count)
// makes the thread's next call of xgetseqno that has to wait for the limit
// take count consecutive ids with that one wait; its next count - 1 calls
// hand out the others without waiting.  seqno_ahead: how many the thread
// still holds.  seqno_drop_ahead (at the end of the round) drops those and
// the expectation: they are never used.  Ids taken ahead are handed out
// like the others (a limit above them is on disk); a crash skips them.
void seqno_expect(int count);
int seqno_ahead(void);
void seqno_drop_ahead(void);
// 1 when the calling thread's next xgetseqno would not wait for a write of
// the limit (it holds ids taken ahead, or the next id lies below the limit
// on disk), else 0.  Takes no lock.  A hint: another thread may take that id
// first, and a limit written ahead may cover it a moment later.
int seqno_ready(void);
// Stores the current id (not the limit), closes the stores and resets the
// module.  A later qe_seqno_init opens it again.
void qe_seqno_shutdown(void);

// NODEID (default 0); 9000 or more is logged at ERROR and gives 0.
int qe_seqno_get_nodeid(const dynconf3_t *conf);
int get_nodeid(const dynconf3_t *conf);
// The node of an id, and the id prefix of a node.
int seqno_nodeno(int64_t id);
int64_t seqno_nodemask(int node);

#ifdef __cplusplus
}
#endif
