// Credits and charging of database users: the credit check before a
// message is accepted, the reservation of what it will cost when it is
// accepted, the final charge once it was sent, balance look-ups and the
// flood-control lock.
//
// Two accounting kinds exist per user row: a credits user (AU_FLAG_CREDITS)
// counts messages in creditssend with billionths in creditssenddec; a
// charge-balance user (AU_FLAG_CHARGE_BALANCE) has a money balance.  Users
// of a users file are never refused for credit and never charged.  The SQL
// of every balance change is made and written by daemon/userops.h.
//
// The reservation taken at acceptance is stored on the message as
// CHARGE_RESERVED (kept by the queue stores), and the final charge gives
// back exactly that amount, whatever DEFAULT_CHARGE says by then.
//
// Thread-safety: checks and charges run on the receiving and sending
// threads of many connectors.  The child's bound user is read under the
// child's userlock, a user's check state changes under the user's own lock
// (order: userlock, holder lock, user's lock).  DISABLE_CREDITS is read
// from one atomic.
//
// Lifecycle: credit_install once at start (with accessuser_install);
// credit_refresh at start and at every refresh.
//
// Failure: a check that cannot read the user refuses (10), and so does a
// reservation the database could not take; the final charge never refuses
// or delays a message, its write failures are kept and retried by
// daemon/userops.h.
#pragma once

#include "base/vbuf.h"
#include "daemon/accessuser.h"
#include "engine/connector.h"
#include "model/dynconf3.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Puts the credit check into the users' login hooks and the engine's
// conversion and connector hooks, and the two charging entries into the
// engine's connector hooks.
void credit_install(void);
// DISABLE_CREDITS of the configuration.
void credit_refresh(const dynconf3_t *conf);

// The credit check of the child's bound user for npdus messages: 0 may be
// accepted, 10 access denied, 16 no credit.  colname (may be null, a plain
// column name) asks for colname >= 1 instead.
int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *colname);
int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus, const char *colname);
// The check with a ready credit expression (may be null: only existence
// and expiry); 0 for users-file users and without a holder or profile.
// Marks a locked user's child for closing (CCF_CLOSE_AFTER_REPLIES).
int access_check_for_au(connectorchild_t *cc, accessuser_t *au, const char *expression);
// Reserves what qe (about to be accepted) will cost the child's bound user:
// every PDU it will be charged for (connector_count_pdus) at the charge
// per PDU known now (its CHARGE, else the user's charge list, else
// DEFAULT_CHARGE), and records the amount on qe as CHARGE_RESERVED.  The
// reservation is the authoritative credit check: 0 when taken (or nothing
// to take), 16 when the balance does not cover it, 10 when the database
// could not be asked; the message must then be refused and nothing was
// taken.  For an HLR look-up (MSGTYPE 21) one look-up is reserved the same
// way (creditslookup; CHARGE_RESERVED "1"), and the final charge does not
// count it again.
int access_charge(connectorchild_t *cc, QE *qe);
// Gives back a reservation of access_charge (its CHARGE_RESERVED text, for
// a message of that MSGTYPE) to the child's bound user when the message was
// refused after all.
void access_refund(connectorchild_t *cc, int msgtype, const char *reserved);
// The final charge of qe, which reached its final state on the sending
// child cc.
void access_chargemore(connectorchild_t *cc, QE *qe);
// Empties balance, then appends the balance (charge_balance or colname) of
// the named user or of the child's bound user.  0, or -1 when none.
int access_get_charge_balance(connectorchild_t *cc, vbuf_t *balance, const char *colname, const char *username);
// Locks the child's bound database user for that many seconds from the
// database's own clock.  0, or -1 when nothing was locked.
int access_lock_user(connectorchild_t *cc, int seconds);

#ifdef __cplusplus
}
#endif
