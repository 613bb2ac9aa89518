// A scratch log directory for benchmarks: made under /tmp, the log server
// alive at INFO writing there for the object's lifetime (so every debug
// line pays its level check and nothing more, as in a running server),
// removed afterwards.
//
// Header-only on purpose: the benchmarks link only the core library, so
// they include this file by its path ("../tests/support/scratch_log.h").
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/log.h"

namespace zavtest {

class ScratchLog {
public:
    ScratchLog() {
        char tmpl[] = "/tmp/zavbench.XXXXXX";
        dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        setenv("ZAVLOGDIR", (dir_.empty() ? std::string("/tmp") : dir_ + "/log").c_str(), 1);
        log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
        logserver_initvalues2(0, 1);
        logserver_alloc();
    }
    ~ScratchLog() {
        logserver_free();
        if (dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchLog(const ScratchLog &) = delete;
    ScratchLog &operator=(const ScratchLog &) = delete;
    // The scratch folder ("" when it could not be made).
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace zavtest
