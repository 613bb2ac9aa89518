// HLR look-ups over HTTP ("/hlrlookup"): the request becomes a look-up
// message (type 21) that the routing sends to a connector able to perform
// it; the request waits up to about 30 seconds for the delivery report
// that carries the answer (hlrlookup_reply wakes it) and writes it as XML
// or JSON.  Every value written is escaped for its format.
//
// Threads: each request waits on its own session thread; the answer comes
// on a delivery-report path.  The HLR lock guards the wait map; an answer
// is posted under it, so a request that gives up and removes its entry
// never has its queue destroyed while an answer is posted to it.
#pragma once

#include "engine/connector.h"
#include "web/http.h"

#ifdef __cplusplus
extern "C" {
#endif

void http_exec_hlrlookup(http_request_t *request);
// The answer of a look-up: the report message (taken and freed).
void hlrlookup_reply(connectorchild_t *cc, QE *qe);
// Appends the XML error body of code.
void http_hlrlookup_set_error(http_request_t *request, int code);
// Seconds a request waits for its answer (30; tests make it shorter).
void hlrlookup_set_wait(int seconds);
// Serves "/hlrlookup" and takes the look-up answers.  Once at start-up.
void hlrlookup_install(void);

#ifdef __cplusplus
}
#endif
