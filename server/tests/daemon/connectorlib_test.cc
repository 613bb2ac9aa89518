// LIBRARY and LIBRARY_CONFIG of DLL connectors through the connector loader:
// good and refused values, and refreshes that change them.
#include <gtest/gtest.h>

#include <string>

#include "daemon/accessuser.h"
#include "daemon/connectorcreate.h"
#include "drivers/dll.h"
#include "drivers/dllconnector.h"
#include "engine/acl.h"
#include "engine/lineproto.h"
#include "engine/throttle.h"
#include "support/access_env.h"
#include "support/configbase.h"
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new linetest::Environment);

std::string lib(const std::string &name) { return std::string(ZAV_DRIVER_LIBDIR) + "/" + name + ".so"; }

// Wraps the given keys in an outgoing DLL connector named x, the name get() looks up. The keys
// must end with a newline because the closing ">" follows them directly.
std::string section(const std::string &keys) {
    return "CONNECTOR x <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\n" + keys + ">\n";
}

// Fixture that runs configuration text through the real connector loader, with the hook tables and
// the registry rebuilt around each test.
class ConnectorLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *dll_hooks() = dll_hooks_t{};
        // Called a second time because the DLL table was zeroed after the first call and its slots
        // are empty again.
        zavtest::fill_empty_hook_slots();
        // The install calls come after the tables are cleared; a reset after them would wipe
        // whatever hooks they had set.
        accessuser_install();
        connectorcreate_install();
        connector_init();
        dll_install();
    }
    void TearDown() override {
        // Connectors are unloaded while the hook tables are still as the test used them; the
        // tables are zeroed afterwards.
        clear_registry();
        connectorcreate_cleanup();
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *dll_hooks() = dll_hooks_t{};
        zavtest::fill_empty_hook_slots();
    }
    // Unloads the plugins connector by connector before the list is cleared, then starts an empty
    // registry. That lets a test call pass() again straight away, as if no connector had ever been
    // loaded.
    static void clear_registry() {
        for (int i = 0; i < pbuf_size(connectors); i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
            if (c != nullptr) connector_unload_plugins(c, nullptr);
        }
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        connector_init();
    }
    // Returns -100 when the text itself does not load, which cannot be mistaken for the 0 and 1
    // the tests expect from the loader. update=1 runs it as a refresh and test=1 as a
    // verification.
    int pass(const std::string &body, int update = 0, int test = 0) {
        dynconf3_t *conf = cfg_.load(body);
        if (conf == nullptr) return -100;
        return connector_createall(conf, update, test);
    }
    static connector_t *get() { return connector_getbyname2("x", 1); }
    // Looks up an exported function of the loaded driver. F must match the function's real
    // signature, since the cast checks nothing.
    template <typename F>
    static F fn(connector_t *c, const char *name) {
        return reinterpret_cast<F>(dll_symbol(c->dllhandle, name));
    }

    zavtest::LogDir logs_;
    zavtest::ConfigBase cfg_;
};

TEST_F(ConnectorLibrary, GoodAndRefusedValues) {
    zavtest::TmpDir dir;
    // (A LIBRARY file that does not exist fails the configuration itself.)
    const std::string junk = dir.write("junk.so", "not an object\n");
    const std::string script = dir.write("driver.pl", "1;\n");
    // A case holds the keys and the expected outcome: flags is compared for loaded drivers, line
    // for refused ones. In the loaded cases flags equals the LIBRARY_CONFIG number, 9 for 9, or 0
    // when the key is absent.
    struct Case {
        std::string keys;
        bool loaded;
        int flags;
        std::string line;  // in the logs when refused
    };
    const Case cases[] = {
        {"LIBRARY=" + lib("driver_v1") + "\nLIBRARY_CONFIG=1\n", true, 1, ""},
        {"LIBRARY=" + lib("driver_v1") + "\n", true, 0, ""},
        {"LIBRARY=" + lib("driver_minimal") + "\nLIBRARY_CONFIG=9\n", true, 9, ""},
        {"LIBRARY=" + lib("driver_nosetup") + "\n", false, 0,
         "Can't find driver_setup in library " + lib("driver_nosetup") + ": the connector cannot start"},
        {"LIBRARY=" + junk + "\n", false, 0, "Can't open library"},
        {"LIBRARY_CONFIG=1\n", false, 0, "No LIBRARY specified for DLL connector x"},
        {"LIBRARY=" + script + "\n", false, 0, "removing incorrect connector `x'"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.keys);
        zavtest::LogMark mark(logs_);
        // The captured stderr text is thrown away; refusals are checked in the logs instead.
        testing::internal::CaptureStderr();
        // A normal run returns 0 even for a refused section. The refusal shows in connector x
        // being absent and in the logged line.
        ASSERT_EQ(pass(section(k.keys)), 0);
        testing::internal::GetCapturedStderr();
        connector_t *c = get();
        if (k.loaded) {
            ASSERT_NE(c, nullptr) << mark.since();
            ASSERT_NE(c->dllhandle, nullptr);
            EXPECT_EQ(c->protodriver->flags, k.flags);
            EXPECT_EQ(c->func_logout, dll_logout);
        } else {
            EXPECT_EQ(c, nullptr);
            EXPECT_NE(mark.since().find(k.line), std::string::npos) << mark.since();
        }
        // Without this the verification below would find x from the first run already registered.
        clear_registry();
        // Verification turns a refusal into a failed run.
        testing::internal::CaptureStderr();
        EXPECT_EQ(pass(section(k.keys), 0, 1), k.loaded ? 0 : 1);
        testing::internal::GetCapturedStderr();
        clear_registry();
    }
}

TEST_F(ConnectorLibrary, RefreshReloadsTheDriverWithTheCurrentConfiguration) {
    zavtest::TmpDir dir;
    const std::string path = dir.file("driver.so");
    // Writes the new library under another name and renames it over the old one. The loaded driver
    // keeps the file it was mapped from, whereas writing into that file would change code in use.
    // A failed ASSERT here leaves the lambda but not the test.
    auto install = [&](const char *from) {
        const std::string tmp = dir.write("driver.so.new", zavtest::TmpDir::read(lib(from)));
        ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    };
    install("driver_v1");
    ASSERT_EQ(pass(section("LIBRARY=" + path + "\nLIBRARY_CONFIG=1\n")), 0);
    connector_t *c = get();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->dllhandle, nullptr);
    EXPECT_EQ(fn<int (*)()>(c, "driver_version")(), 1);

    // A changed LIBRARY_CONFIG reaches driver_setup; a file replaced on
    // disk is the one loaded.
    install("driver_v2");
    // Same path as before, so version 2 below can only come from the replaced file. The new
    // LIBRARY_CONFIG is checked twice, as the number in flags and as the text "8" that the driver
    // reports.
    ASSERT_EQ(pass(section("LIBRARY=" + path + "\nLIBRARY_CONFIG=8\n"), 1), 0);
    c = get();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->dllhandle, nullptr);
    EXPECT_EQ(c->protodriver->flags, 8);
    EXPECT_EQ(fn<int (*)()>(c, "driver_version")(), 2);
    EXPECT_STREQ(fn<const char *(*)()>(c, "driver_config")(), "8");
    EXPECT_EQ(dll_uses(c->dllhandle), 1) << "one use: the old load was given back";

    // A refresh naming a library that cannot be loaded fails the section.
    testing::internal::CaptureStderr();
    // A refresh also returns 0 when a section fails, so the checks that follow look at the
    // connector itself.
    EXPECT_EQ(pass(section("LIBRARY=" + lib("driver_nosetup") + "\n"), 1), 0);
    testing::internal::GetCapturedStderr();
    // The running connector keeps the driver it had.
    c = get();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->dllhandle, nullptr);
    EXPECT_GE(dll_uses(c->dllhandle), 1);
    EXPECT_EQ(fn<int (*)()>(c, "driver_version")(), 2);
    // The refused section had no LIBRARY_CONFIG, which would give 0 for a new driver. Still
    // finding 8 shows that the failed refresh did not touch the running settings.
    EXPECT_EQ(c->protodriver->flags, 8);
}

}  // namespace
