// Throughput throttles: at most N messages per second through one
// direction of a connector, or from one user.
//
// A throttle has two independent directions, receive (messages coming in)
// and send (operations going out).  Each direction is a ring of N slots,
// each remembering when the message that last used it was let through; a
// message takes the next slot and waits until one period has passed since
// that slot's previous use.  So at most N messages pass within any period.
// Nothing is rejected: the thread that handles the message sleeps.  Rates
// 1 to 1999 give N per second, rate 0 one message per 2 seconds, a negative
// rate or one above 1999 no limit.
//
// Clock: the slots are read from a monotonic clock, so a wall clock set
// back never lengthens a wait; should the throttle's clock step back all the
// same (throttle_set_clock), the ring is moved back with it, and no wait is
// ever longer than one period.
//
// Spells: the first delayed message starts a spell ("activated" line); a
// spell lasting THROTTLE_WARNING_LIMIT seconds or more (default 10) is
// reported once as sustained, and the first message that passes without
// waiting afterwards writes the reset line with the duration and the count.
//
// Callers: the drivers apply the send direction of the connector's throttle
// before each transmission (throttle_control) and the receive directions of
// the bound user's and the connector's throttles for each received message
// (throttle_control_cc).  The connector loader and the users module create
// and update throttles; connector_clear releases a connector's throttle.
//
// Thread-safety: each throttle has its own lock, held across the sleep, so
// the threads sharing a throttle pass one at a time at its rate.
// throttle_control_cc holds the child's userlock and the user's own lock
// while the user's throttle sleeps, and checks the connector's throttle
// after releasing them.  A throttle is replaced or updated only while its
// users are paused (refresh).
//
// Failure: creators return null when memory runs out; every call accepts a
// null throttle or direction and then applies no limit.
#pragma once

#include <sys/time.h>
#include <time.h>

#include "base/lock.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct accessuser_t accessuser_t;
typedef struct connectorchild_t connectorchild_t;

typedef enum throttle_type_t {
    THROTTLETYPE_SEND = 0,
    THROTTLETYPE_RECEIVE = 1,
} throttle_type_t;

typedef enum throttle_state_t {
    THROTTLE_NOT = 0,     // not delaying
    THROTTLE_ACTIVE = 1,  // delaying
    THROTTLE_LOGGED = 2,  // delaying beyond the warning limit, reported
} throttle_state_t;

// Highest rate with a limit; above it (or below 0) there is none.
#define THROTTLE_MAX_RATE 1999

typedef struct throttle1_t {
    int max;                // slots: messages per period
    int next;               // slot of the next message
    int period;             // seconds: 1, or 2 for rate 0
    struct timeval *times;  // when each slot's last message passed (zero: never)
    struct timeval last;    // the latest clock reading (a step back moves the ring)
} throttle1_t;

typedef struct throttle_t {
    int throttle_count;               // messages delayed in the current spell
    throttle_state_t throttle_state;
    time_t throttle_start;            // second the spell began
    time_t throttle_last;             // second of the latest delay
    throttle1_t *throttle_in;         // receive; null: no limit
    throttle1_t *throttle_out;        // send; null: no limit
    mutex_t *lock;                    // guards all of the above
    vbuf_t typebuf;                   // "connector:" name or "user:" name, built at the first delay
} throttle_t;

// ---- directions ---------------------------------------------------------

// Null for no limit (rate < 0 or > 1999) or when memory runs out.
throttle1_t *throttle1_create(int rate);
void throttle1_free(throttle1_t *t1);
// Milliseconds the next message must wait at now (0 .. period x 1000); its
// slot is taken and set to now plus that wait.
int throttle1_pause_required(throttle1_t *t1, const struct timeval *now);
void throttle1_increase_time(struct timeval *tv, int msecs);

// ---- throttles ----------------------------------------------------------

// Null when both rates are -1 (or memory runs out); otherwise a throttle
// with the directions the rates give.
throttle_t *throttle_create(int receive_rate, int send_rate);
// No directions, state NOT.
throttle_t *throttle_create0(void);
// Replaces the direction of that type by one of the rate; creates the
// throttle when t is null.  Returns it.
throttle_t *throttle_setspeed(throttle_t *t, int type, int rate);
// Replaces each direction whose new rate is 0 or more.
void throttle_setspeed2(throttle_t *t, int receive_rate, int send_rate);
// Creates the throttle when t is null; otherwise rebuilds a direction that
// is missing or whose slot count differs from the new rate, and keeps the
// others with their history.  Returns it.
throttle_t *throttle_update(throttle_t *t, int receive_rate, int send_rate);
// Ends a reported spell and frees everything (null ignored).
void throttle_destroy(throttle_t *t);
// The direction's slot count; -1 without throttle or direction.
int throttle_getspeed(throttle_t *t, int type);

// Applies one direction; sleeps as needed.  The names label the log lines
// (the connector's when given, else the user's).
void throttle_check(throttle_t *t, int type, const char *connectorname, const char *username);
// throttle_check for a connector's throttle.
void throttle_control(throttle_t *t, int type, const char *connectorname);
// The receive checks of one received message on the child: the bound
// user's throttle, then the connector's.
void throttle_control_cc(connectorchild_t *cc);

// Ends a spell (the reset line when it had been reported).
void throttle_log_reset(throttle_t *t);
void throttle_build_typebuf(vbuf_t *typebuf, const char *connectorname, const char *username);

// ---- set-up --------------------------------------------------------------

// The clock of the slots: fills now.  Null restores the monotonic clock.
// For tests that need to move time; call while no throttle is in use.
void throttle_set_clock(void (*clock)(struct timeval *now));
// The users module's view of a user: its throttle (null: none), its own
// lock and its name copied into name.  Installed by the users module.
typedef throttle_t *(*throttle_user_func_t)(accessuser_t *au, mutex_t **lock, vbuf_t *name);
void throttle_set_user_hook(throttle_user_func_t func);
throttle_user_func_t throttle_get_user_hook(void);

#ifdef __cplusplus
}
#endif
