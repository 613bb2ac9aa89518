// A route hook: the connector's argument names the route when it has one,
// else the route chosen so far is kept with "-next" appended; the route
// data counts the routers that have seen the message.
#include <string>

#include "base/xstr.h"
#include "engine/connectorplugin.h"

extern "C" int route(void *, pluginrequest_t *request, pluginresponse_t *response) {
    std::string r;
    if (request->ccarg != nullptr && request->ccarg[0] != '\0')
        r = request->ccarg;
    else
        r = std::string(request->route != nullptr ? request->route : "none") + "-next";
    response->route = xstrdup(r.c_str());
    std::string data = std::string(request->route_data != nullptr ? request->route_data : "") + "+";
    response->route_data = xstrdup(data.c_str());
    return 0;
}
