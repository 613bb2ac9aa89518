// The UCP entry parser: the logged fields of one record into the entry's
// record (see replayrig/entry.h).  The name word tells an operation from
// a response ("..._RESP)").
#pragma once

#include <tcutil.h>

#include <string>

#include "replayrig/entry.h"

int entry_parse_ucp(entry_t *entry, const std::string &opname, const std::string &tail, TCMAP *map);
