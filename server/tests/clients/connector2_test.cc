// The client programs link the protocol codecs and the HTTP message layer
// with the connector stand-ins of clients/connector2.cc, and nothing of the
// engine, the stores, their databases, the plugins, the routing or the
// daemon: a symbol of any of those in the built program means a codec
// reached the server's modules again and pulled them in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_symbols.h"

namespace {

TEST(Connector2, ClientProgramsLinkNoServerModule) {
    for (const char *program : {"zavsend", "zavclient", "zavstat"}) {
        SCOPED_TRACE(program);
        const std::string nm = zavtest::program_symbols(std::string(ZAV_BINARY_DIR) + "/" + program);
        ASSERT_NE(nm.find(" T zrp_read_operation\n"), std::string::npos) << "nm listed nothing useful";
        ASSERT_NE(nm.find(" T connector_hooks\n"), std::string::npos);
        // Function names of the modules that must stay out, as nm prints them
        // (" T name" when linked in, " U name" when a shared library is asked
        // for them).
        const std::vector<std::string> server_only = {
            "connector_create",  "connectorchild_create", "qe_db_save",     "dlr_db_save",  "kwstore_db_add",
            "sat_db_save",       "storage_pack_qe",       "routelist_route", "plugin_call", "accessuser_login2",
            "zavd_refresh",      "leveldb_open",          "tcbdbopen",       "tchdbopen",   "mysql_real_connect",
            "perl_construct",
        };
        for (const std::string &name : server_only) {
            EXPECT_EQ(nm.find(" " + name + "\n"), std::string::npos) << name << " is linked into " << program;
        }
    }
}

}  // namespace
