// A filter for the road test: refuses receiving a message for a
// destination starting with "999", and marks the text of every message it
// is about to send.
#include <string.h>

#include <string>

#include "base/xstr.h"
#include "engine/connectorplugin.h"
#include "model/zrpoption.h"

extern "C" {

int before_receive(void *, pluginrequest_t *request, pluginresponse_t *response) {
    const char *dest = request->qe != nullptr ? qe_option_get(request->qe, ZRP_KEY_DESTADDR) : nullptr;
    if (dest == nullptr || strncmp(dest, "999", 3) != 0) return 0;
    response->errormessage = xstrdup("destination barred");
    return 5;
}

int before_send(void *, pluginrequest_t *request, pluginresponse_t *) {
    if (request->qe == nullptr) return 0;
    const char *text = qe_option_get(request->qe, ZRP_KEY_MESSAGE);
    const std::string marked = "[checked] " + std::string(text != nullptr ? text : "");
    qe_option_replace(request->qe, ZRP_KEY_MESSAGE, marked.c_str());
    return 0;
}

}  // extern "C"
