// A scratch spool directory for benchmarks: made under /tmp, set as the
// stores' spool directory for the object's lifetime, removed afterwards
// (the directory set before is set again: the sanitizer tree links every
// benchmark into one program).
//
// Header-only on purpose: the benchmarks link only the core library, so
// they include this file by its path ("../tests/support/scratch_spool.h").
#pragma once

#include <stdlib.h>

#include <string>

#include "store/ldb.h"

namespace zavtest {

class ScratchSpool {
public:
    explicit ScratchSpool(const std::string &prefix) {
        if (const char *before = ldb_get_spooldir(); before != nullptr) previous_ = before;
        std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
        ldb_set_spooldir(path_.c_str());
    }
    ~ScratchSpool() {
        ldb_set_spooldir(previous_.empty() ? nullptr : previous_.c_str());
        if (path_.empty()) return;
        std::string cmd = "rm -rf '" + path_ + "'";
        int rc = system(cmd.c_str());
        (void)rc;
    }
    ScratchSpool(const ScratchSpool &) = delete;
    ScratchSpool &operator=(const ScratchSpool &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

}  // namespace zavtest
