// The OIS wire reader of the replay sessions (see replayrig/instance.h).
#pragma once

#include "replayrig/instance.h"

int instance_parse_ois(instance_t *instance);
