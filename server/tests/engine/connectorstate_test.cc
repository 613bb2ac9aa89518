// The connector state store in a scratch spool directory: a forced close
// survives a restart with either backend, a reopen removes the record, a
// legacy Tokyo Cabinet file beside LevelDB is read, kept in step and
// removed once empty, and a forced-closed connector restarted on its
// instance thread does not listen until it is reopened.
#include "support/file_env.h"
#include "engine/connectorstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/connectorrefresh.h"
#include "engine/lineproto.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"
#include "support/tmpdir.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A spool directory for the stores, forgotten again with the object.
struct Spool {
    zavtest::TmpDir dir;
    Spool() { ldb_set_spooldir(dir.path().c_str()); }
    ~Spool() { ldb_set_spooldir(nullptr); }
    std::string legacy() const { return dir.file("connectorstate.hdb"); }
};

// A connector as the loader makes it: created, then its stored state
// applied.  Not registered; the caller frees it.
connector_t *loaded(const char *name) {
    connector_t *c = connector_create(name);
    connectorstate_load(c);
    return c;
}

bool forced_closed(connector_t *c) { return (connector_getflags(c, 1) & CF1_FORCED_CLOSED) != 0; }

// Writes a legacy file holding the given names as forced closed.
void write_legacy(std::initializer_list<const char *> names) {
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("connectorstate", &db, 0), 0);
    connectorstate_t st{CONNECTORSTATE_FORCED_CLOSED};
    vbuf_t v;
    vbuf_init0(&v);
    storage_pack_connectorstate(&v, &st);
    for (const char *n : names)
        ASSERT_TRUE(tchdbput(db, n, static_cast<int>(strlen(n)), vbuf_tostring(&v), vbuf_length(&v)));
    vbuf_freeptr(&v);
    tc_close(db);
}

using ConnectorState = ::testing::Test;

// Force-close, restart, the connector starts forced closed; reopen,
// restart, the record is gone.  Both backends.
TEST_F(ConnectorState, ForcedCloseSurvivesRestartsUntilReopened) {
    for (int backend : {BACKEND_LEVELDB, BACKEND_TC}) {
        SCOPED_TRACE(backend);
        Spool spool;
        ASSERT_EQ(connectorstate_init(backend), 0);
        connector_t *a = connector_create("smsc-a");
        connector_t *b = connector_create("smsc-b");
        connector_setflags(a, 1, CF1_FORCED_CLOSED);
        EXPECT_EQ(connectorstate_save(a), 0);
        EXPECT_EQ(connectorstate_save(b), 0);
        connector_free(a);
        connector_free(b);
        connectorstate_shutdown();

        ASSERT_EQ(connectorstate_init(backend), 0);
        a = loaded("smsc-a");
        b = loaded("smsc-b");
        connector_t *prefix = loaded("smsc");
        EXPECT_TRUE(forced_closed(a));
        EXPECT_FALSE(forced_closed(b));
        EXPECT_FALSE(forced_closed(prefix));
        // The loaded bit shows in the status displays.
        EXPECT_EQ(connector_getstate(a) & 0x1000, 0x1000);
        connector_clearflags(a, 1, CF1_FORCED_CLOSED);
        connectorstate_save(a);
        connector_free(a);
        connector_free(b);
        connector_free(prefix);
        connectorstate_shutdown();

        ASSERT_EQ(connectorstate_init(backend), 0);
        a = loaded("smsc-a");
        EXPECT_FALSE(forced_closed(a));
        connector_free(a);
        connectorstate_shutdown();
        EXPECT_EQ(exists(spool.legacy()), backend == BACKEND_TC);
    }
}

// A stored 0 bit never clears a bit the connector already has (a reload
// keeps it in the object).
TEST_F(ConnectorState, LoadNeverClearsTheBit) {
    Spool spool;
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *c = connector_create("kept");
    connectorstate_t none{0}, closed{CONNECTORSTATE_FORCED_CLOSED};
    connectorstate_modify_connector(c, &closed);
    EXPECT_TRUE(forced_closed(c));
    connectorstate_modify_connector(c, &none);
    EXPECT_TRUE(forced_closed(c));
    connectorstate_t st{7};
    connectorstate_from_connector(&st, c);
    EXPECT_EQ(st.flags, CONNECTORSTATE_FORCED_CLOSED);
    connector_free(c);
    connectorstate_shutdown();
}

// With LevelDB the legacy file's record applies at creation; saves keep
// both in step; the reopen that empties the file removes it.
TEST_F(ConnectorState, LegacyFileIsReadKeptInStepAndRemovedWhenEmpty) {
    Spool spool;
    write_legacy({"old", "older"});
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *old = loaded("old");
    connector_t *older = loaded("older");
    EXPECT_TRUE(forced_closed(old));
    EXPECT_TRUE(forced_closed(older));
    connectorstate_save(old);  // still closed: both files hold it

    connector_clearflags(old, 1, CF1_FORCED_CLOSED);
    connectorstate_save(old);
    EXPECT_TRUE(exists(spool.legacy())) << "removed while it still holds a record";
    connector_clearflags(older, 1, CF1_FORCED_CLOSED);
    connectorstate_save(older);
    EXPECT_FALSE(exists(spool.legacy()));
    connector_free(old);
    connector_free(older);
    connectorstate_shutdown();

    // Neither comes back: the legacy record went with the file.
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    old = loaded("old");
    EXPECT_FALSE(forced_closed(old));
    connector_free(old);
    connectorstate_shutdown();
}

TEST_F(ConnectorState, EmptyLegacyFileIsRemovedAtStart) {
    Spool spool;
    write_legacy({});
    ASSERT_TRUE(exists(spool.legacy()));
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    EXPECT_FALSE(exists(spool.legacy()));
    connectorstate_shutdown();
    // The Tokyo Cabinet backend creates its file.
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    EXPECT_TRUE(exists(spool.legacy()));
    connectorstate_shutdown();
}

// The administrator's forced close reaches the store; the restarted
// connector's instance does not listen until it is reopened.
using ConnectorStateConcurrency = Sessions;

TEST_F(ConnectorStateConcurrency, ForcedClosedConnectorStaysClosedAfterRestart) {
    Spool spool;
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    const std::string port = zavtest::closed_port("127.0.0.1");
    {
        connector_t *before = connector_create("kept");
        ASSERT_EQ(connector_force_close(before, 1, -1, nullptr), 0);
        connector_free(before);
    }
    connectorstate_shutdown();

    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *c = connector_create("kept");
    connectorstate_load(c);
    ASSERT_TRUE(forced_closed(c));
    c->type = 1;
    c->conntype = 1;
    c->instances = 1;
    c->full_url = url_create(("http://127.0.0.1:" + port).c_str());
    line_setup(c);
    connector_add(c);
    connector_start_threads();
    auto client = dial(port);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send("ECHO closed"));
    EXPECT_EQ(client->read(20), "<timeout>") << "served while forced closed";

    ASSERT_EQ(connector_force_close(c, 0, -1, nullptr), 0);
    EXPECT_EQ(client->read(), "closed 0");
    stop_all();
    connectorstate_shutdown();

    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *again = loaded("kept");
    EXPECT_FALSE(forced_closed(again));
    connector_free(again);
    connectorstate_shutdown();
}

}  // namespace
