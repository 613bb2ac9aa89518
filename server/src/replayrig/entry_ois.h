// The OIS entry parser: the logged fields of one PDU into the entry's
// record (see replayrig/entry.h).
#pragma once

#include <tcutil.h>

#include <string>

#include "replayrig/entry.h"

int entry_parse_ois(entry_t *entry, const std::string &tail, TCMAP *map);
