// The CIMD2 wire reader of the replay sessions (see replayrig/instance.h).
#pragma once

#include "replayrig/instance.h"

int instance_parse_cimd2(instance_t *instance);
