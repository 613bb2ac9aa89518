/*
 * Points the global base directory at a scratch folder and runs the configuration store there for
 * the object's lifetime.
 */
#include "support/configbase.h"

#include <gtest/gtest.h>

#include "base/vbuf.h"
#include "base/xtime.h"

namespace zavtest {

ConfigBase::ConfigBase() {
    saved_zavdir_ = zavdir;
    zavdir = xstrdup(dir_.path().c_str());
    zav_envp = nullptr;
    EXPECT_EQ(dynconf3_init(), 0);
}

ConfigBase::~ConfigBase() {
    // Configurations are discarded while their store still exists; the duplicated path is freed
    // before the saved pointer returns.
    for (dynconf3_t *c : loaded_) dynconf3_discard(c);
    dynconf3_destroy();
    oqa_free(zavdir);
    zavdir = saved_zavdir_;
}

dynconf3_t *ConfigBase::load(const std::string &body) {
    dir_.write("server.cfg", body);
    dynconf3_t *c = dynconf3_new();
    EXPECT_NE(c, nullptr) << body;
    if (c != nullptr) loaded_.push_back(c);
    return c;
}

}  // namespace zavtest
