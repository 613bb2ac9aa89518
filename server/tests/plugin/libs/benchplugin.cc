// The lightest filter: accepts every message.
#include "engine/connectorplugin.h"

extern "C" int before_receive(void *, pluginrequest_t *, pluginresponse_t *) { return 0; }
