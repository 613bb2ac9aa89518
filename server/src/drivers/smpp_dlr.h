// SMPP delivery receipts: incoming receipts (a deliver_sm, data_sm or
// submit_sm whose esm_class marks a receipt) read into a dlrinfo_t and
// handed to the delivery-report store, the receipt texts written when the
// gateway reports a state to an SMPP client, and the decimal form of
// message ids a message centre returns in hexadecimal (HEXID).
//
// A receipt text is read first in the normal "id:... stat:..." form (one
// PCRE2 expression compiled by smpp_initialize_regexps), then in the
// fixed-column form of ten-digit ids and dates.  TLVs (message_state,
// receipted_message_id, network_error_code, the HLR answer's 0x1416 and
// 0x1403) override or complete what the text says.
//
// Thread-safety: the expression is compiled once, before any reader thread
// of a connector runs, and only read afterwards; every record is local to
// the calling (reader) thread.  smpp_cleanup runs at exit, after every
// session has stopped.
//
// Failure: nothing here frees what it does not own; a receipt that cannot
// be read is dropped with a periodic warning and answered with status 0.
#pragma once

#include <time.h>

#include "base/vbuf.h"
#include "drivers/smpp_pdu.h"
#include "drivers/smpp_session.h"
#include "engine/connector.h"
#include "model/dlrinfo.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Tags of the HLR look-up answer (network information).
#define SMPP_TAG_HLR_MCCMNC 0x1416
#define SMPP_TAG_HLR_IMSI 0x1403

// Number of outgoing receipt text formats (DLR_TEXT_FORMAT 0 to 7).
#define SMPP_DLR_TEXT_FORMATS 8

// Fills receive_receipt, hex_to_decimal and initialize_regexps of
// smpp_hooks().  Once at start-up, before connectors are set up.
void smpp_dlr_install(void);

// Compiles the receipt expression once (later calls do nothing); 0, or -1
// when it could not be compiled (receipts are then read in the
// fixed-column form only).
int smpp_initialize_regexps(void);
// Frees the expression; at exit.
void smpp_cleanup(void);

// The receive_receipt hook: smpp_handle_dlr with the child's proxy partner.
int smpp_receive_receipt(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
// One incoming receipt; the status to answer with (0, or 0x0C when a proxy
// partner did not take it).  May set resp->delayed.
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp, connectorchild_t *partner);

// The answer of a receipt that was held (dlrinfo_t.answer): written on the
// receipt's connection, if it is still the child's, with status 0, or
// 0x64 when its report could not be stored; nothing for -2.
void smpp_dlr_answer(dlrinfo_t *info, int result);
// The receipt text (info->mess, info->messlen) read into info: the normal
// form, else the fixed-column form.  1 when one of them gave a status.
int smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info);
// 1 parsed in the normal form, 0 not in it.
int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info);
// 1 parsed in the fixed-column form, 0 not in it.
int smpp_handle_dlr_body_fixed(connectorchild_t *cc, dlrinfo_t *info);
// Applies the expression: resets keyword, err, statustext, mcc, mnc,
// infotext and the two date buffers, then fills them.  1 matched, 0 not.
int smpp_match_dlr_body(dlrinfo_t *info, vbuf_t *sdatebuf, vbuf_t *ddatebuf);
// The status of a stat word (exact comparison); ZRP_STATUS_NOT_SET when
// unknown.  fixed: the shorter list of the fixed-column form.
zrp_status_t smpp_dlr_stat_status(const char *stat, int fixed);
// A receipt date: 0 no time, -1 a time the calendar rejects.
time_t smpp_parsedate(const char *text);

// Replaces a hexadecimal message id by its decimal form (up to 32 digits;
// longer ids stay as they are).  ct may be null.
void smpp_hex_to_decimal(connectorthread_t *ct, vbuf_t *id);

// ---- outgoing receipts ---------------------------------------------------------

// Appends the receipt text of DLR_TEXT_FORMAT `format` (0 when out of
// range).  sdate and ddate are SMPP absolute times (at least 12
// characters, YYMMDDhhmmss...).  text is cut to 20 characters.
void smpp_dlr_format_text(vbuf_t *out, int format, const char *id, const char *sdate, const char *ddate,
                          const char *stat, const char *err, const char *text, int textlen);
// The err field: "000" for DELIVERED, else code as "%03d" (or "%03x" with
// hex); a negative code gives "000".
void smpp_dlr_err(vbuf_t *out, int status, int code, int hex);
// The id a report message gives the client, as the client was given it:
// MESSAGEIDIN, in upper-case hexadecimal under c's HEXID; empty when there
// is none.  Replaces out's content.
void smpp_dlr_id(connector_t *c, const QE *qe, vbuf_t *out);
// The receipt text of a report message for connector c (MESSAGEIDIN,
// STATUS, SUBMITTS/DONETS/STARTSECS, BUFFEREDSTATUS/MESSAGE_ERROR,
// SMPP_DLR_TEXT), replacing out's content.
void smpp_dlr_build_text(connector_t *c, const QE *qe, vbuf_t *out);
// network_error_code of an outgoing receipt: NETWORK_ERROR, else
// MESSAGE_ERROR; when 1 or more, three bytes 0x03, high, low.  1 when set.
int smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, const QE *qe);

#ifdef __cplusplus
}
#endif
