// Queue administration: finding, querying, deleting, rescheduling and moving
// queued messages by id, listing queues, and finding a queued message by
// its content so that a driver can replace or modify it.
//
// Rights.  An administrator reaches every message; any other requester only
// the messages whose USERNAME or XUSERNAME is the user it is logged in with,
// and a requester without a user name reaches none.  Another user's message
// answers exactly as a message that does not exist.  The search by content
// (connector_find_qe) applies the same rule, so a client cannot rewrite a
// message of another account by guessing its id.  Which permission makes
// an administrator is the caller's choice for the operations that take an
// admin flag; moving asks for every bit of the ADMIN preset (0xbffff),
// listing for bit 0x40 (see every user's messages).
//
// Taking out.  Every operation takes the entry out of its list under the
// connector's queuelock and the list's own lock, the same locks an instance
// thread takes a message under, so a message being sent is not in any list
// and is not found, and two operations never get the same message.  What
// is taken out is the caller's until it is put back (connector_add_to_user,
// the orphan queue) or ended (connector_terminateqe2).  A query puts the
// entry back as it was, without writing it to the store again; a
// reschedule and a move write it again (PERSISTFILES), so a restart finds
// it where it went; a delete ends it with its store record.
//
// Listing hands the per-entry function copies of the entries (their id and
// options): the copies are made under the list locks, the function runs
// after they are released, so it may do anything, the entries may be taken
// meanwhile, and none is read after it was freed.
//
// Callers: the SMPP and UCP drivers (cancel through the delivery-report
// store, replace, modify), the ZRP server and the HTTP administration
// interface.  connectoradmin_install gives the delivery-report store's
// cancel requests what they need of the engine.
//
// Thread-safety: any thread; the functions lock what they walk.  The
// per-entry function of a listing is called with no lock held.
//
// Failure: a search that finds nothing gives null or 7; an unknown
// connector name 5 (through the status of the searches) or nothing.
#pragma once

#include <tcutil.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "engine/connectorqueue.h"
#include "model/qe.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results and statuses of the searches (ZRP result-code space).
#define ADMIN_RC_FOUND ZRP_RC_OK
#define ADMIN_RC_UNKNOWN_NAME ZRP_RC_UNKNOWN_NAME
#define ADMIN_RC_NOT_FOUND ZRP_RC_NO_ID
#define ADMIN_RC_NOT_YOURS ZRP_RC_NOT_PERMITTED

// Permission bits (the user's permission word).
#define ADMIN_PERMISSION_SEE_ALL 0x40
#define ADMIN_PERMISSION_ADMIN 0xbffff

// One search by id.
typedef struct isnode_t {
    const char *id;          // null: every message the requester may reach
    const vbuf_t *username;  // the requester's user name (may be null or empty)
    int isadmin;             // bit 0: the requester is an administrator
    int zrpstatus;           // 0 found, 10 another user's; unchanged otherwise
    QE *qe;                  // the entry taken out
    connector_t *target;     // the connector it was found on
} isnode_t;

// One move.
typedef struct connector_move_arg_t {
    connectorchild_t *cc;  // the requesting child
    connector_t *fromconn;
    connector_t *toconn;   // null: the routing sink without target (orphans)
    TCMAP *idmap;          // the ids still to move; null: every message
    int n;                 // number moved
    int isadmin;
    vbuf_t username;
    pbuf_t *extracted;     // entries taken out, not owned
} connector_move_arg_t;

// 1 when the entry is the one the node asks for and the requester may
// reach it (node->zrpstatus 0); 0 otherwise (zrpstatus 10 for an entry
// with the id that belongs to another user).
int connector_isnodeid(QE *qe, isnode_t *node);

// Takes out the first entry with the id (null: any the requester may
// reach) of c's lists, or of the orphan queue for a null c.  *status (may
// be null) becomes 0 or 10, and stays as it was when no entry has the id.
QE *connector_queue_extractid(connector_t *c, const char *id, const char *username, int isadmin, int *status);
// The same over the named connector, or over every connector not retired
// in configuration order.  An unknown name gives null with status 5.  The
// connector the entry was on goes to *found (may be null).
QE *connector_queue_extractid_anywhere(const char *id, const char *username, int isadmin, int *status,
                                       connector_t **found, const char *connectorname);
// The search of the operations below: the connectors (or the named one),
// then the orphan queue.  *error (may be null) gets 5 for an unknown name;
// *status (may be null) the entry's STATUS (11 when it has none), 9 for an
// orphan; *found (may be null) its connector, null for an orphan.  c only
// names the log lines.
QE *connector_extract(connector_t *c, const char *id, const char *username, int isadmin, int *error, int *status,
                      connector_t **found, const char *connectorname);

// Copies the message's STATUS and options into oh and leaves the message
// where it was.  0 found, 7 not found (or not the requester's).
int connector_query(connectorchild_t *cc, const char *id, zrp_oh_t *oh, const char *username, int isadmin);
// Ends the message as DELETED on the requesting child (logs, report).  0
// deleted, 7 not found.
int connector_delete_message(connectorchild_t *cc, const char *id, const char *username, int isadmin);
// Deletes every message of c (not the orphans) the requester may reach,
// through c's dummy child.  The number deleted; -1 for a null c.
int connector_deletemessages(connector_t *c, const char *username, int isadmin);
// The entry with the id of the child's own user on the child's connector,
// taken out, or null.
QE *connector_getqefromid(connectorchild_t *cc, const char *id);
// A new hold-until time, the thread's now plus delay seconds (a DELTIME is
// moved with it, or removed for a delay of 0 or less), for the message
// with the id on the named connector (null: any) or among the orphans.  0
// done, 7 not found.
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connectorname);
// Moves the messages of from the requester may reach (ids: a list of id
// texts, each moved once; null or empty: all) to to's queue (after its
// REDIRECT), or to the orphan queue for a null to.  The number moved.
int connector_movemessages(connectorchild_t *cc, connector_t *from, connector_t *to, pbuf_t *ids);

// Lists the entries of the named connector (null: the orphan queue) the
// thread's requester may see: an administrator (permission 0x40) those of
// username (empty or null: every user), anyone else its own.  func gets a
// copy of each of the last `maxsize` passing entries in queue order (the
// copy is freed when func returns); without func each is copied into the
// option holder arg.  The number of passing entries, which may exceed
// maxsize.
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username, int maxsize,
                           foreach_qe_t func, void *arg);
// The collecting step of a listing over the match (maxsize, requser,
// isadmin, foreach_func, foreach_arg or oh); m->size gets the count.
void connectorqueue_collect_list(qe_match_t *m, const char *connectorname);
// The user test of a listing: 1 when the entry passes.
int qe_matchuser_forced(QE *qe, qe_match_t *m);

// Search by content (replace, modify): the first entry of any connector not
// retired that matches (queue_match) is taken out into m->qe with its
// connector in m->target; else the message store is asked.  The caller
// owns the entry and puts it back (connector_addqe) when done.
void connector_find_qe(qe_match_t *m);
// 1 when the entry matches the search: not RAW; the requester's own (or an
// administrator, m->isadmin bit 0); MESSAGEIDIN equal to m->id when the
// entry has one (required with QMATCH_MESSAGEIDIN); DESTADDR equal to
// m->dest when both are given; SOURCEADDR equal to m->source when given
// (required with QMATCH_SOURCEADDR).
int queue_match(QE *qe, qe_match_t *m);

// Installs the delivery-report store's cancel hooks (queued messages taken
// out and deleted, cancel requests for the next hop built and routed) and
// the keyword store's (children, users, deletes by id).
// Once at start-up, before connector threads exist.
void connectoradmin_install(void);

#ifdef __cplusplus
}
#endif
