// A base directory for tests that load configurations: "server.cfg" is
// written from the test's text and loaded through the configuration store,
// which is set up (and the base directory pointed at the scratch folder,
// without environment overrides) for the object's lifetime.
#pragma once

#include <string>
#include <vector>

#include "model/dynconf3.h"
#include "support/tmpdir.h"

namespace zavtest {

class ConfigBase {
public:
    ConfigBase();
    // Discards every configuration loaded here, then the store; restores
    // the previous base directory.
    ~ConfigBase();
    ConfigBase(const ConfigBase &) = delete;
    ConfigBase &operator=(const ConfigBase &) = delete;

    // Writes "server.cfg" and loads it.  The configuration stays owned here;
    // null (and a test failure) when it does not load.
    dynconf3_t *load(const std::string &body);
    const TmpDir &dir() const { return dir_; }

private:
    TmpDir dir_;
    char *saved_zavdir_ = nullptr;
    std::vector<dynconf3_t *> loaded_;
};

}  // namespace zavtest
