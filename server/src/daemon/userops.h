// Batched credit and charge updates: every change of a database user's
// balance turned into SQL and written, either at once or collected per user
// and column and written by the main loop once a second.
//
// The reservation taken when a message is accepted is the exception: it is
// the credit check, one conditional statement written at once
// (accessuser_subtract_default).  Every other charge on a batching
// connector (BATCH_USER_UPDATES) only appends a text term (" + 1", " + 0.05") to the user's pending adds or subs of one
// column under a short lock; user_ops_flush turns each user's column into
// one statement ("UPDATE zavuser SET col = col + ... - ( ... ) WHERE
// userid=N"), or one post to the profile's credit service, or, with
// USE_ZAVUSER_CREDIT, one row of this node's running totals in
// zavuser_credits, from which the user's balance is summed over all nodes.
// Every term is produced here from a parsed amount, so no text of a
// message or of the configuration reaches a statement unparsed.
//
// Nothing is lost: a record whose statement (or post) fails is kept whole
// and tried again at the next flush on the same channel, with the same
// request id for a credit service, so a service that applied a post whose
// answer got lost can recognise the repetition; user_ops_shutdown writes
// everything still pending before it frees the map.
//
// Credits users carry their fraction in creditssenddec (billionths): a
// correction keeps 0 <= creditssenddec < 10^9 by carrying whole units into
// creditssend within the same statement.
//
// Thread-safety: connector threads add changes; the main thread flushes; a
// flush triggered by the 1024-byte limit or by a connector that does not
// batch runs on the charging thread.  user_ops_lock guards the pending map
// and is never held while a statement runs; user_info_lock guards the
// replication list and may be taken while user_ops_lock is held, never the
// other way round.
//
// Lifecycle: user_ops_init (start) -> user_ops_reload (each refresh) ->
// user_ops_flush(1) (each main-loop pass) -> user_ops_shutdown (after the
// connector threads stopped, before the database profiles are destroyed).
#pragma once

#include "base/vbuf.h"
#include "daemon/accessuser.h"
#include "model/amount.h"
#include "model/dynconf3.h"
#include "model/qe.h"
#include "store/db.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum user_column_t {
    COL_CREDITSLOOKUP = 0,
    COL_CREDITSSEND = 1,
    COL_CREDITSSENDDEC = 2,
    COL_CHARGE_BALANCE = 3,
    COL_COUNT = 4
} user_column_t;

// Pending terms above which a user's column is flushed at once.
#define USER_OPS_FLUSH_BYTES 1024

// The charge per message when DEFAULT_CHARGE is empty (or not an amount).
#define USER_OPS_DEFAULT_CHARGE "0.0001"

// The column's name in zavuser.
const char *user_column_name(user_column_t col);

// Reads DEFAULT_CHARGE, USE_ZAVUSER_CREDIT and the node id, creates the
// map and the locks and starts replication when configured.  0, or -1 when
// memory runs out.  A second call re-reads the settings only.
int user_ops_init(const dynconf3_t *conf);
// At every refresh: the settings again, and the replicated users to sum.
void user_ops_reload(const dynconf3_t *conf);
// Writes every pending change (and what failed before); with summarize
// and USE_ZAVUSER_CREDIT also recomputes the replicated balances due.
void user_ops_flush(int summarize);
// Writes what is pending (a record that still fails is logged with its
// statement at CRITICAL), then frees everything.
void user_ops_shutdown(void);

// Records kept for the next flush because their statement failed.
int user_ops_failed_count(void);
// DEFAULT_CHARGE as applied (USER_OPS_DEFAULT_CHARGE when empty or bad).
void user_ops_default_charge(amount_t *out);
// 1 while USE_ZAVUSER_CREDIT is in effect.
int user_ops_replicating(void);

// Appends terms (each " + amount", several allowed) to a user's column;
// flushes at once when batched is 0 or the column's terms passed the limit.
void user_add_op(dbprofile_t *profile, int userid, const char *username, user_column_t col, const char *adds,
                 const char *subs, int batched);

// Results of accessuser_subtract_default besides 0 (the access codes).
#define ACCESS_RESERVE_DENIED 10     // the database could not be asked
#define ACCESS_RESERVE_NO_CREDIT 16  // the balance does not cover it

// The reservation when a message is accepted: what the message will cost
// at the charge known then.  accessuser_subtract_default reserves one PDU
// at DEFAULT_CHARGE, for a user of either kind; nothing for others.  The
// reservation is the credit check: one conditional update of the user's
// row (with USE_ZAVUSER_CREDIT, of the row and this node's totals in one
// transaction), written at once whatever `batched` says, so that
// concurrent sessions of one user, on any node, never take more than the
// balance holds.  0 when reserved (or nothing to reserve), else
// ACCESS_RESERVE_NO_CREDIT or ACCESS_RESERVE_DENIED and nothing was taken.
// A profile with a credit service gets the term like any other change
// (batched as asked) and is never refused here.  The amount reserved goes
// to *reserved (zero when nothing was).
int accessuser_subtract_default(dbprofile_t *profile, const accessuser_info_t *user, int batched,
                                amount_t *reserved);
// The same for a message of npdus PDUs (below 1 counts as 1) at `charge`
// per PDU (null: DEFAULT_CHARGE; a negative charge reserves nothing):
// npdus times the charge, taken from a credits user's creditssend and
// creditssenddec (the fraction carried) or from a charge-balance user's
// charge_balance, and checked against the whole amount in the same one
// conditional update, so that a message is refused when the balance does
// not cover all its parts.
// msgid (may be null) names the message the reservation is for: while
// charges are journaled (store/chargejournal.h) its reservation is one
// transaction, noted in the journal before it is committed; the caller
// settles the note (chargejournal_settle) once the message is stored or
// the reservation given back.
int accessuser_reserve_pdus(dbprofile_t *profile, const accessuser_info_t *user, int npdus, const amount_t *charge,
                            int batched, amount_t *reserved, const char *msgid);
// A charge text (CHARGE, a charge list's line) as an amount: 1, or 0 (and
// zero) when the whole text is not one.
int accessuser_parse_charge(const char *text, amount_t *out);
// Where the charge per PDU came from.
#define ACCESSUSER_CHARGE_DEFAULT 0
#define ACCESSUSER_CHARGE_FROM_MESSAGE 1
#define ACCESSUSER_CHARGE_FROM_LIST 2
// The charge per PDU of qe (may be null): its CHARGE, else the amount of
// the first line of the charge list (may be null) that holds for it, else
// DEFAULT_CHARGE (a CHARGE that is not an amount is logged at WARNING and
// passed over).  Returns where it came from.
int accessuser_charge_per_pdu(QE *qe, filterlist_t *charges, amount_t *out);
// The correction after sending: `reserved` is what was taken at
// acceptance (for every merged part together).  The charge per PDU is the
// message's CHARGE, else the charge list's, else DEFAULT_CHARGE; the
// balance changes by npdus times it less `reserved`, so a message sent
// whole at the charge known at acceptance changes nothing, and one whose
// parts were not all sent gets those back.  What exceeds the reservation
// is taken as a reservation is (one conditional statement at once): a
// user without allowpostpaid is never taken below 0 by it, and what the
// balance does not cover is not taken (WARNING).
void accessuser_adjust(connectorchild_t *cc, dbprofile_t *profile, QE *qe, filterlist_t *charges,
                       const accessuser_info_t *user, int npdus, const amount_t *reserved, int batched);
// One HLR look-up (schema version 45 or later), counted after the look-up:
// for a look-up accepted without a reservation.
void accessuser_charge_lookup(dbprofile_t *profile, const accessuser_info_t *user, int batched);
// The reservation of one HLR look-up when it is accepted (schema version 45
// or later): like accessuser_subtract_default, one conditional update of
// creditslookup (with USE_ZAVUSER_CREDIT, of the row's sum of the totals and
// this node's total in one transaction), written at once, so that
// concurrent look-ups never take it below 0.  0 when reserved (or nothing to
// reserve), else ACCESS_RESERVE_NO_CREDIT or ACCESS_RESERVE_DENIED and
// nothing was taken.  A profile with a credit service gets the term (batched
// as asked) and is never refused here.
int accessuser_reserve_lookup(dbprofile_t *profile, const accessuser_info_t *user, int batched);
// Gives a reserved look-up back (the look-up was refused after all).
void accessuser_refund_lookup(dbprofile_t *profile, const accessuser_info_t *user, int batched);
// Replaces sql with the credit condition of npdus PDUs at DEFAULT_CHARGE
// for that user (flags AU_FLAG_*); colname (a plain column name, may be null) asks for
// colname >= 1 instead.  Unchanged for a user of neither kind.  -1 (sql
// unchanged) for a colname that is not a plain identifier.
int accessuser_build_creditcheck_sql(int flags, int npdus, const char *colname, vbuf_t *sql);
// Appends the balance column (default charge_balance; colname must be a
// plain identifier) of the named user, or of the child's bound user, to
// balance.  0, or -1 when nothing was read.
int zavuser_get_balance(connectorchild_t *cc, dbprofile_t *profile, vbuf_t *balance, const char *colname,
                        const char *username);
// The ZRP GETTWINSITEINFO reply: the cluster layer fills it; result 0.
int zrp_gentwinsiteinfo(connectorthread_t *ct, zrp_oh_t *holder);

// 1 for a non-empty text of letters, digits and '_' of at most 64 bytes.
int user_ops_is_identifier(const char *name);

#ifdef __cplusplus
}
#endif
