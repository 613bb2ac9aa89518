// The UCP wire reader of the replay sessions (see replayrig/instance.h).
#pragma once

#include "replayrig/instance.h"

int instance_parse_ucp(instance_t *instance);
