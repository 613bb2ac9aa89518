// Parlay X 2.1 SMS notifications received on an incoming HTTP connector
// ("/parlayx"): a received short message (notifySmsReception) is taken in
// as a new message, a delivery receipt (notifySmsDeliveryReceipt) goes to
// the receipt matching with its correlator as the reference.
//
// The caller must log in with Basic credentials before anything is read:
// without them anyone who reaches the connector could inject messages or
// mark other customers' messages delivered.  The document comes from
// outside: it is parsed without network access, entity substitution or
// DTD loading, and a document that declares entities is refused.
//
// Threads: http_exec_parlay runs on the session's thread.
#pragma once

#include "engine/connector.h"
#include "model/dlrinfo.h"
#include "model/message.h"
#include "model/zrpoption.h"
#include "web/http.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct parlay_data_t {
    zrp_msgtype_t msgtype;  // 1 received message, 5 receipt, 0 neither
    zrp_status_t status;    // of a receipt
    vbuf_t messageid;       // a receipt's correlator
    vbuf_t destaddr;        // a receipt's address, without "tel:"
    message_t *message;     // a received message
} parlay_data_t;

void http_exec_parlay(http_request_t *request);
// 0, or 2 when the document cannot be parsed or is refused.
int parlay_parse(connectorchild_t *cc, const char *data, int len, parlay_data_t *pd);
zrp_status_t parlay_message_status(const char *text);
void parlay_data_init(parlay_data_t *pd);
void parlay_data_free(parlay_data_t *pd);
// The reply document of a notification that was taken.
void parlay_append_reply(vbuf_t *v);
// Serves "/parlayx" on the HTTP connectors.  Once at start-up.
void parlay_install(void);

#ifdef __cplusplus
}
#endif
