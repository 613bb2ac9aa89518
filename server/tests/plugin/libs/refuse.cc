// A filter that refuses every message it is shown, with a code and a text.
#include "base/xstr.h"
#include "engine/connectorplugin.h"

extern "C" {

int before_receive(void *, pluginrequest_t *, pluginresponse_t *response) {
    response->errorcode = 2;
    response->errormessage = xstrdup("not from this sender");
    return 5;
}

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *response) {
    return before_receive(config, request, response);
}

// A result below zero is passed on as it is.
int after_send(void *, pluginrequest_t *, pluginresponse_t *) { return -1; }

}  // extern "C"
