// JSON documents from outside, parsed within bounds.
//
// json-parser allocates one value (and a slot in its parent) for every value
// and every nesting level of a document, so a few megabytes of "{"a":"
// repeated cost a hundred times their size before the parse can fail, and
// before anyone is logged in.  jsonbound_check walks the text once without
// allocating and refuses a document nested deeper, or holding more values,
// than the caller allows; jsonbound_parse parses only what passed it.
//
// Callers: the HTTP submission's JSON parameters (web/http postdata_parse_json)
// and the remote store's answers (store/service_qe).  Any document a peer
// sends goes through jsonbound_parse, never straight to json_parse.
//
// Thread-safety: pure functions.  Failure: see the results below.
#pragma once

#include <stddef.h>

#include <json.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bounds a peer's document gets: no request or answer of the gateway's
// own nests deeper than a few levels or holds more than a few hundred
// values.
#define JSONBOUND_MAXDEPTH 64
#define JSONBOUND_MAXVALUES 10000

// Results of jsonbound_check.
#define JSONBOUND_OK 0
#define JSONBOUND_TOO_DEEP -1  // objects and arrays nested deeper than maxdepth
#define JSONBOUND_TOO_MANY -2  // more than maxvalues values (objects, arrays, scalars; names not counted)

// Counts nesting and values of len bytes of text without allocating; the
// text need not be valid JSON (the parse judges that).
int jsonbound_check(const char *text, size_t len, int maxdepth, long maxvalues);
// json_parse of the text when it is within JSONBOUND_MAXDEPTH and
// JSONBOUND_MAXVALUES; null otherwise, or when it is no JSON.  *bound (may
// be null) gets jsonbound_check's result.  The caller frees the value with
// json_value_free.
json_value *jsonbound_parse(const char *text, size_t len, int *bound);

#ifdef __cplusplus
}
#endif
