// UCP delivery notifications (operation 53), both ways.
//
// As client of a message centre, a received 53 becomes a receipt for the
// delivery-report store, matched by the centre's time stamp (SCTS) that
// came in the acknowledgement of our 51.  As message centre, a report
// message (MSGTYPE 5) for a client goes out as a 53 with status (DST),
// reason (RSN), delivery time (DSCTS) and a readable text: a fixed
// sentence, or with ACISIONMODE a template with @-keywords (@MOAD the
// originator, @MRAD the recipient, @MERR the error code, @MERS its text,
// @MSCTS the message's time stamp, @MADD4 the date, @MADT2 the time),
// replaceable through the general settings DLRMSG_DELIVERED,
// DLRMSG_BUFFERED, DLRMSG_DELETED and DLRMSG_FAILED.
//
// Thread-safety: the templates are built once, while connectors are
// created and before their threads run, and only read afterwards; freed
// at shutdown after every session ended.  Everything else works on the
// caller's records.
#pragma once

#include <time.h>

#include "base/pbuf.h"
#include "drivers/ucp_session.h"
#include "model/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

// DST values.
#define UCP_DST_DELIVERED 0
#define UCP_DST_BUFFERED 1
#define UCP_DST_FAILED 2

typedef enum acision_key_t {
    ACISION_NONE = 0,
    ACISION_MOAD = 1,
    ACISION_MRAD = 2,
    ACISION_MERR = 3,
    ACISION_MERS = 4,
    ACISION_MSCTS = 5,
    ACISION_MADD4 = 6,
    ACISION_MADT2 = 7,
} acision_key_t;

typedef enum acision_state_t {
    STATE_INIT = 0,
    STATE_KEYWORD = 1,
} acision_state_t;

// One piece of a template: its text, then the value its key names.
typedef struct acision_msgpart_t {
    char *text;  // owned, may be null
    acision_key_t key;
} acision_msgpart_t;

// Fills receive_notification of ucp_hooks().
void ucp_dlr_install(void);

// ---- outgoing ----------------------------------------------------------------------

// The outgoing 53 for a report part.  0.
int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
// Appends the notification text, hex-encoded.
void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *out, const char *sourceaddr, const char *destaddr,
                         const char *messageid, int zrpstatus, int merr, time_t dscts);
// The DSCTS of a report: done time, else submit time, else now; never
// earlier than the SCTS (compared as times).  Its text into out (replaced);
// returns the time.
time_t ucp_dscts_for(const char *scts, time_t done, vbuf_t *out);

// ---- incoming ----------------------------------------------------------------------

// An incoming 53 to the delivery-report store; 0 (always acknowledged).
int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op);
// The receive_notification entry.
int ucp_receive_notification(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);

// ---- templates -----------------------------------------------------------------------

// Builds the templates once from the general settings of conf (null:
// defaults only).
void ucp_init_acision_messages(const dynconf3_t *conf);
// Frees them (at shutdown).
void ucp_free_acision_messages(void);
// A template (a pbuf_t of acision_msgpart_t); null on no memory.
pbuf_t *acision_parse_msg(const char *text);
void acision_template_free(pbuf_t *tmpl);
int kwmatch(const char *txt, int txtlen, const char *kw);
acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key);
acision_msgpart_t *acision_msgpart_create2(const char *text, int txtlen, acision_key_t key);
void acision_msgpart_free(void *part);
// The template for a status (null: none).
const pbuf_t *ucp_get_acision_msg(connectorchild_t *cc, int zrpstatus);

int ucp_statusfromzrp(int status);
int ucp_statustozrp(int dst);

#ifdef __cplusplus
}
#endif
