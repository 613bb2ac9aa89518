// Small helpers the fuzz harnesses share.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

// Stops the run at a broken property: libFuzzer keeps the input that did it.
inline void check(bool ok) {
    if (!ok) abort();
}

// Inputs of 64 KB are what long configuration lines and address lists look
// like, and libFuzzer does not grow inputs that far by itself.  When the low
// four bits of `control` are all set, the last byte of *text is repeated
// 2 << k times, k being the high four bits (2 to 65,536 bytes): one input in
// sixteen is long, and most long ones are short enough to keep runs fast.
inline void amplify(uint8_t control, std::string *text) {
    if ((control & 15) != 15 || text->empty()) return;
    text->append(size_t{2} << (control >> 4), text->back());
}

// A directory for the files a harness writes on every run, made once and
// removed at exit: in memory (/dev/shm) where there is one, so that runs do
// not wait for a disk.  Empty when none could be made.
inline const std::string &scratch_dir(const char *name) {
    // Never destroyed, so that the removal at exit still finds the name.
    static const std::string *dir = [name] {
        for (const char *base : {"/dev/shm", "/tmp"}) {
            std::string tmpl = std::string(base) + "/" + name + "-XXXXXX";
            if (mkdtemp(tmpl.data()) != nullptr) return new std::string(tmpl);
        }
        return new std::string();
    }();
    static const bool cleanup = [] {
        if (!dir->empty())
            atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(*dir, ec);
            });
        return true;
    }();
    (void)cleanup;
    return *dir;
}

}  // namespace fuzz
