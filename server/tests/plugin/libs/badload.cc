// A library that cannot be loaded: it needs a function nothing provides,
// and the loader binds every symbol at once.
#include "engine/connectorplugin.h"

extern "C" int zav_test_no_such_function(void);

extern "C" int before_receive(void *, pluginrequest_t *, pluginresponse_t *) { return zav_test_no_such_function(); }
