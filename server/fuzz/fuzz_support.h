// Small helpers the fuzz harnesses share.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/url.h"

namespace fuzz {

// Stops the run at a broken property: libFuzzer keeps the input that did it.
inline void check(bool ok) {
    if (!ok) abort();
}

// Inputs of 64 KB are what long configuration lines and address lists look
// like, and libFuzzer does not grow inputs that far by itself.  A `control`
// byte of 0xFF repeats the last byte of *text 65,536 times; any other with
// its low four bits set repeats it 2 << k times, k being the high four bits
// but at most 9 (2 to 1,024 bytes).  Long inputs stay rare, so that the runs
// stay fast.
inline void amplify(uint8_t control, std::string *text) {
    if ((control & 15) != 15 || text->empty()) return;
    size_t k = control >> 4;
    text->append(control == 0xFF ? size_t{65536} : size_t{2} << (k < 9 ? k : 9), text->back());
}

// Whether every password url_create finds in `text` (the address's own or
// an alternative's) is empty or "***"; true for a text it refuses.  A
// masked address must pass.
inline bool url_passwords_hidden(const std::string &text) {
    url_t *u = url_create(text.c_str());
    if (u == nullptr) return true;
    auto hidden = [](const url_t *r) {
        std::string pw(vbuf_notnull(&r->password), vbuf_length(&r->password));
        return pw.empty() || pw == "***";
    };
    bool ok = hidden(u);
    for (int i = 0; i < url_alternatives(u); ++i)
        ok = ok && hidden(static_cast<const url_t *>(pbuf_getat(u->alternatives, i)));
    url_free(u);
    return ok;
}

// Sends standard error to /dev/null while it lives, unless the environment
// variable `verbose` is set: decoders that report refused input there would
// drown libFuzzer's own output.  Set the variable to see a sanitizer report
// that happens meanwhile.
class QuietStderr {
public:
    explicit QuietStderr(const char *verbose) {
        if (getenv(verbose) != nullptr) return;
        saved_ = dup(2);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 2);
            close(devnull);
        }
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    int saved_ = -1;
};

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
