// The table of harnesses the fuzz driver program (zavfuzz) can run; the
// build generates it from server/fuzz/*_fuzz.cc, whose entry points it
// renames after each harness.
#pragma once

#include <cstddef>
#include <cstdint>

struct fuzz_harness_t {
    const char *name;  // "url_fuzz"; null ends the table
    int (*run)(const uint8_t *data, size_t size);
};

extern const fuzz_harness_t fuzz_harnesses[];
