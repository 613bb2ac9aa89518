// Flood control: how many messages a receiving connector accepts for one
// destination address within a time window.
//
// A connector with FLOOD ("1m:10": window, then maximum) gets a filter that
// remembers, per destination, the arrival seconds of the last maximum + 1
// messages in a ring.  A message is refused when the arrival `maximum`
// messages before it lies inside the window; the sender's session is then
// closed after its pending replies and its user locked for 30 seconds.
// Destinations not seen for a window are trimmed from the least recently
// used end, so memory is bounded by the destinations of one window.
//
// Thread-safety: one lock per filter serialises every check on a
// connector; trimming runs inside it.  The filter is created and freed by
// the connector's configuration (load, refresh, connector_clear).
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/lock.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_t connectorchild_t;
typedef struct QE QE;

// One destination: the ring of the last `count` arrival seconds (0 =
// unused) and its place in the recency list.
typedef struct flood_entry_t {
    int next_ix;      // ring position to write next
    time_t *times;    // `count` arrival seconds
    struct flood_entry_t *prev, *next;
    vbuf_t key;       // the destination address
} flood_entry_t;

typedef struct flood_t {
    int count;           // ring size: the allowed maximum + 1
    int interval;        // window in seconds
    time_t last_trim;    // second of the last trimming pass
    mutex_t *lock;       // guards everything below
    void *map;           // Tokyo Cabinet map: destination -> entry
    flood_entry_t *list; // head: next = least recently used, prev = most
} flood_t;

// Parses a FLOOD value; null (and the connector invalid) when it cannot
// be parsed, has no maximum, or its numbers are out of range.
flood_t *flood_from_string(const char *text);
flood_t *flood_create(void);
void flood_free(flood_t *filter);

flood_entry_t *flood_entry_for(flood_t *filter, const char *address);
flood_entry_t *flood_entry_create(int count);
void flood_entry_free(flood_entry_t *entry);

// 0 to accept the message, 8 to refuse it (limit reached, or no
// destination).  The child's connector's filter; none accepts everything.
int flood_isok(connectorchild_t *cc, QE *qe, time_t now);
// Like flood_isok with the filter given; the refusal's side effects
// (notifiers, closing, user lock) are left to the caller: 0, or 8.
int flood_check(flood_t *filter, const char *address, time_t now);
void flood_trim(flood_t *filter, time_t now);
// Diagnostic walk of the recency list both ways.
void flood_get_count(flood_t *filter, int64_t *mapcount, int *forward, int *backward);

#ifdef __cplusplus
}
#endif
