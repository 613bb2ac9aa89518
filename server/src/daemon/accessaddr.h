// The ACCESS list of an incoming connector: the configuration text turned
// into an IP allow list (daemon/ipaccess.h).
//
// Entries are separated by blanks; only in the text after the last blank do
// commas separate entries as well.  An entry is a host (numeric or a name),
// optionally followed by "/" and a decimal number of leading bits; without
// it the whole address must match.  One bad entry (an empty one from two
// separators in a row, a host that does not resolve, a number of bits that
// does not read or does not fit the address family) refuses the whole text.
//
// Callers: connector creation, once per configuration pass.  No state; any
// thread.
#pragma once

#include "base/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// The list (the caller frees it with pbuf_free), or null when any entry is
// bad (logged).
pbuf_t *accessaddr_parse(const char *text);

#ifdef __cplusplus
}
#endif
