// The tools link the shared core with the link replacements in place of
// the server's modules: replayrig connector2 and xtime2, the log tools
// zavlfa, zavpdu and zavsink also log2, proxy2 and ssl2.  A symbol of the
// engine, the stores, the plugins or the daemon in a built tool means a
// module reached the server's modules again and pulled them in; a weak
// definition (nm's " W ") where a replacement belongs means the tool runs
// the server's version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_symbols.h"

namespace {

TEST(ToolLinkReplacements, ToolsLinkNoServerModule) {
    struct Tool {
        const char *program;
        std::vector<std::string> linked;  // replacements, as " T name"
        std::vector<std::string> absent;  // beyond the server modules below
    };
    const std::vector<std::string> logtool = {"xtime_getsecs", "xlog", "xlog_cb", "log_gettime", "ssl_random",
                                              "proxyentryinfo_free"};
    const Tool tools[] = {
        {"replayrig", {"connector_hooks", "connectorchild_logcheck", "smpp_hooks", "xtime_getsecs"}, {}},
        {"zavlfa", logtool, {"logserver_alloc"}},
        {"zavpdu", logtool, {"logserver_alloc"}},
        {"zavsink", logtool, {}},
    };
    const std::vector<std::string> server_only = {
        "connector_create", "connectorchild_create", "csm_create",  "qe_db_save",      "dlr_db_save",
        "kwstore_db_add",   "sat_db_save",           "smpp_readop", "routelist_route", "plugin_call",
        "accessuser_login2", "zavd_refresh",         "perl_construct", "mysql_real_connect",
    };
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.program);
        const std::string nm = zavtest::program_symbols(std::string(ZAV_BINARY_DIR) + "/" + t.program);
        ASSERT_NE(nm.find(" T vbuf_append\n"), std::string::npos) << "nm listed nothing useful";
        for (const std::string &name : t.linked)
            EXPECT_NE(nm.find(" T " + name + "\n"), std::string::npos) << name << " is not the replacement's";
        std::vector<std::string> absent = server_only;
        absent.insert(absent.end(), t.absent.begin(), t.absent.end());
        for (const std::string &name : absent)
            EXPECT_EQ(nm.find(" " + name + "\n"), std::string::npos) << name << " is linked into " << t.program;
    }
}

}  // namespace
