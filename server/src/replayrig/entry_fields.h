// Tables of logged keys for the entry parsers and the comparison: the
// key as logged, the name used in reports, and the record field.
#pragma once

#include <cstdint>

#include "base/vbuf.h"

// An integer field of record Op, whatever its width.
template <typename Op>
struct IntField {
    const char *key;   // as logged (upper case)
    const char *name;  // in reports
    int64_t (*get)(const Op *);
    void (*set)(Op *, int64_t);
};

template <typename Op>
struct TextField {
    const char *key;
    const char *name;
    vbuf_t Op::*field;
};

#define ZAV_INT_FIELD(Op, key, name, member)                                                \
    IntField<Op> {                                                                          \
        key, name, [](const Op *o) -> int64_t { return static_cast<int64_t>(o->member); }, \
            [](Op *o, int64_t v) { o->member = static_cast<decltype(o->member)>(v); }       \
    }
