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
// Reserves what qe (about to be accepted for the connector target, null
// when not known yet) will cost the child's bound user: every PDU it will
// be charged for (connector_count_pdus) at the charge per PDU known now
// (its CHARGE, else the user's charge list, else the target's CHARGES,
// else DEFAULT_CHARGE), and records the amount on qe as CHARGE_RESERVED.
// A price from a list, or the amount used in place of a CHARGE that is
// not an amount, becomes the message's CHARGE: it keeps that price, and
// its route-log row says what it costs.  The
// reservation is the authoritative credit check: 0 when taken (or nothing
// to take), 16 when the balance does not cover it, 10 when the database
// could not be asked; the message must then be refused and nothing was
// taken.  For an HLR look-up (MSGTYPE 21) one look-up is reserved the same
// way (creditslookup; CHARGE_RESERVED "1"), and the final charge does not
// count it again.
int access_charge(connectorchild_t *cc, QE *qe, connector_t *target);
// Gives back a reservation of access_charge (its CHARGE_RESERVED text, for
// a message of that MSGTYPE) to the child's bound user when the message was
// refused after all.
void access_refund(connectorchild_t *cc, int msgtype, const char *reserved);
// Before cc sends npdus PDUs of qe: when its price (CHARGE, the user's
// charge list, else cc's connector's CHARGES) for the PDUs it will be
// charged for exceeds what was reserved at acceptance, the difference is
// reserved in the same conditional way and recorded on it.  0 when
// covered (or nothing was reserved at acceptance).  Otherwise (16 no
// credit, 10 the database could not be asked) the message is not to be
// sent: its reservation is given back, CHARGE_RESERVED and CHARGE become
// 0, and it is flagged QE_FLAG_NO_CREDIT for the engine to end it.
int access_charge_before_send(connectorchild_t *cc, QE *qe, int npdus);
// The final charge of qe, which reached its final state on the sending
// child cc.  What exceeds the reservation is taken only while the balance
// covers it.
void access_chargemore(connectorchild_t *cc, QE *qe);
// At start, once the stored messages were loaded: gives back the charges
// the last run took for messages it never stored (and so never answered),
// each logged at WARNING, and marks their route-log rows REJECTED with
// charge 0 and a reason text saying so.
void credit_give_back_unstored(void);
// Empties balance, then appends the balance (charge_balance or colname) of
// the named user or of the child's bound user.  0, or -1 when none.
int access_get_charge_balance(connectorchild_t *cc, vbuf_t *balance, const char *colname, const char *username);
// Locks the child's bound database user for that many seconds from the
// database's own clock.  0, or -1 when nothing was locked.
int access_lock_user(connectorchild_t *cc, int seconds);

#ifdef __cplusplus
}
#endif
