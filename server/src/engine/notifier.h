// Notifiers: a short text message to an operator, sent through a chosen
// connector, when an instance of a connector changes state, its queue grows
// beyond a size, or a flood is detected.  Each rule fires at most once per
// its interval.
//
// Rules come from the connector's NOTIFY values, one rule per value:
//   TYPE ":" INTERVAL [UNIT] ":" CONNECTOR ":" DESTADDR [":" NAME "=" VALUE {"," NAME "=" VALUE}]
// TYPE is STATECHANGE, FLOOD or "QUEUESIZE>" with a threshold; UNIT "s"
// (default) or "m"; NAME a client-settable message option, VALUE runs to
// "," or the end.
//
// The connector's `notifiers` is a pointer array indexed by type; each slot
// holds that type's rules in configuration order, or nothing.  A rule list
// with any invalid rule gives the connector no notifiers at all.
//
// Thread-safety: one lock per rule guards its not-before time; it is let go
// while the notification is routed, so routing may take other locks (even
// the same rule's, for a notification routed into the same connector).
#pragma once

#include <sys/time.h>

#include "base/lock.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_t connector_t;
typedef struct connectorchild_t connectorchild_t;
typedef struct QE QE;

enum {
    NOTIFIER_STATE_CHANGE = 0,
    NOTIFIER_QUEUE_SIZE_OVER = 1,
    NOTIFIER_FLOOD = 2,
    NOTIFIER_TYPES = 3,
};

typedef struct notifier_t {
    int interval;              // minimum seconds between two notifications
    int value;                 // threshold of a QUEUESIZE rule
    struct timeval not_before; // no notification before this time
    mutex_t *lock;             // guards not_before and the sending
    vbuf_t connector;          // name of the connector carrying the message
    vbuf_t destaddr;           // destination of the notification
    zrp_oh_t oh;               // extra options of the notification
} notifier_t;

// The per-type array for the texts (char*, in configuration order); null
// when the list is empty or any rule is invalid.
pbuf_t *notifier_create_from_list(const pbuf_t *texts);
// One rule; its type in *type.  Null when the text is invalid.
notifier_t *notifier_create_from_str(const char *text, int *type);
notifier_t *notifier_create(void);
void notifier_free(notifier_t *n);

// Event entry points (the child's connector's rules of that type).
void notify_state_change(connectorchild_t *cc, int state);
// Before a message is added to the child's connector's queue.
void notify_queue_size(connectorchild_t *cc);
void notify_flood(connectorchild_t *cc, const char *destination);

// One notification of a rule (the rule's lock is held by the caller).
void notifier_state_change(notifier_t *n, connectorchild_t *cc, int state);
void notifier_queue_size(notifier_t *n, connectorchild_t *cc, int size);
void notifier_flood(notifier_t *n, connectorchild_t *cc, const char *destination);
// Routes the message to the rule's connector (dropped when it does not
// exist); the message is consumed.
void notifier_notify(notifier_t *n, connectorchild_t *cc, QE *qe);

#ifdef __cplusplus
}
#endif
