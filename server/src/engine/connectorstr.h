// Display names of connector states and directions, and the debug hex dump
// of protocol bytes, for log lines and status listings.
//
// Constant tables and pure functions; safe from any thread.  Protocol
// names are connector_getprotocolstr (base/protocol.h).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// "CONN" 1, "IDLE" 2, "ERROR" 3, "DEAD" 4, "BOUND" 8; "" for 0, 5, 6, 7 and
// any value outside 0..8.
const char *connector_getstatestr(int state);
// "IN" for 1, "OUT" for 2, "UNK" otherwise.
const char *connector_gettypestr(int type);
// When the general log level is above INFO and len is not 0, logs at DEBUG
// "xpdudump: <label> <dump>" (without a label "xpdudump: <dump>"), the dump
// being every byte as two upper-case hex digits and a blank.
void xpdudump(const char *label, const void *bytes, int len);

#ifdef __cplusplus
}
#endif
