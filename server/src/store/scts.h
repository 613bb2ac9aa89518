// Service-centre timestamps: per destination address, a time stamp that is
// never below the current time and always above the last one handed out
// for that destination.
//
// A UCP message centre identifies a submitted message towards its client by
// destination and service-centre timestamp, with one-second resolution; two
// messages to one destination within a second would share it.  scts_db_for
// gives the second message the next free second instead.  Destinations are
// forgotten two seconds after their last stamp (scts_db_trim, once per
// main-loop pass), so the table stays as small as the traffic of the last
// two seconds.  Both backend choices (BACKEND_TC, BACKEND_LEVELDB) use the
// same in-memory table.
//
// Stamps of a busy destination run ahead of the clock, so a table lost with
// the process would hand them out again after a restart.  With a floor file
// (scts_db_set_floorfile, before init) no stamp is ever below the time
// written there, and the time written is always ahead of every stamp handed
// out: it is moved a minute past a stamp before that stamp leaves (written
// to a temporary file and renamed over it, so a crash leaves the old or the
// new value whole).
//
// Callers: UCP driver threads (scts_db_for), the main loop (scts_db_trim),
// the server's start and stop (setbackend, init, shutdown).
//
// Thread-safety: one lock covers the table; init and shutdown run while no
// driver asks for stamps.
#pragma once

#include <time.h>

#include "base/vbuf.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// One remembered destination: its last stamp.
typedef struct sctsentry_t {
    time_t scts;
    const char *destaddr;
} sctsentry_t;

// Installs the in-memory operations for BACKEND_TC and BACKEND_LEVELDB; any
// other value is logged at INFO and leaves the table as it was.
void scts_db_setbackend(backend_t backend);
// Each calls its slot when set: 0 (or nothing) otherwise.
int scts_db_init(void);
// The floor file (null or "": none); read by the next init.
void scts_db_set_floorfile(const char *path);
// The floor read at init and moved since (0 without a file).
time_t scts_db_floor(void);
void scts_db_shutdown(void);
time_t scts_db_for(const vbuf_t *destaddr, time_t now);
void scts_db_trim(void);
void scts_db_clear(void);

// The in-memory operations.  scts_tc_init is idempotent and returns 0.
int scts_tc_init(void);
void scts_tc_shutdown(void);
// The stamp for the destination (its bytes; null counts as empty) at now.
time_t scts_tc_for(const vbuf_t *destaddr, time_t now);
// Forgets destinations whose stamp is at most now - 2 (now: the current
// time, offset applied).
void scts_tc_trim(void);
// Number of destinations remembered (0 before init).
int scts_tc_size(void);
// Order of the trim list: by stamp, then by address bytes.
int sctsentry_compare(const sctsentry_t *a, const sctsentry_t *b);

#ifdef __cplusplus
}
#endif
