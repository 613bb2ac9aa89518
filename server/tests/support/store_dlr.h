// Release of delivery-report records that the record codec's tests,
// benchmark and fuzz harness build by hand or decode: the store's own
// dlr_clear and dlr_free.
//
// Header-only on purpose: the benchmark and the fuzz harness link only the
// core library, so they include this file by its path ("../tests/support/store_dlr.h").
#pragma once

#include "store/dlr.h"

namespace zavtest {

// Frees what the record owns (its members are left dangling), not the
// record itself.
inline void store_dlr_clear(dlr_t *d) { dlr_clear(d); }

// Frees the record (allocated with oqa_calloc or dlr_create) and
// everything it owns.
inline void store_dlr_free(dlr_t *d) { dlr_free(d); }

}  // namespace zavtest
