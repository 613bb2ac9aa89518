// The waiting room of incoming connectors across a reload: a reload marks
// every connector removed while it reads the configuration and unmarks
// those it finds again, so the connections waiting for a connector it
// keeps must outlive it; a connector still marked once it has ended is
// gone, and its waiting connections are closed.
#include "engine/connectorwait.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "base/protocol.h"
#include "engine/connector.h"
#include "engine/connectorrefresh.h"
#include "support/engine_env.h"
#include "support/net_pair.h"
#include "support/peerkit.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using namespace std::chrono_literals;

// A first request that never comes whole: connections wait until the room
// closes them.
int never_whole(const connector_t *, const char *, int) { return 0; }
int most(const connector_t *) { return 4096; }

// Whether the room closed the server side of the pair (the client reads
// the end); false while it stays open.
bool closed_by_room(int client) {
    char c;
    const ssize_t n = recv(client, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(ConnectorWaitRoom, AReloadKeepsTheConnectionsOfTheConnectorsItKeeps) {
    connector_init();
    connectorwait_install();
    connectorwait_protocol(PROTOCOL_UCP, never_whole, most, nullptr);
    connector_t *kept = connector_create("kept");
    kept->protocol = PROTOCOL_UCP;
    kept->idletimeout = 600;
    // Its connection is closed by the first sweep a second after it came:
    // the mark of the sweep that saw the other connector marked.
    connector_t *idle = connector_create("idle");
    idle->protocol = PROTOCOL_UCP;
    idle->idletimeout = 1;
    zavtest::TcpPair k, i;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &k));
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &i));

    // A reload under way, at the point where it has marked the connectors.
    pbuf_t *children = nullptr;
    ASSERT_EQ(connector_lockall(nullptr, &children), 1);
    connector_setflags(kept, 1, CF1_REMOVED);
    ASSERT_EQ(connectorwait_park(kept, k.server, "127.0.0.1", "1", nullptr), 1);
    k.release_server();
    ASSERT_EQ(connectorwait_park(idle, i.server, "127.0.0.1", "2", nullptr), 1);
    i.release_server();
    ASSERT_TRUE(zavtest::wait_for([&] { return closed_by_room(i.client); }, 60s));
    EXPECT_FALSE(closed_by_room(k.client)) << "closed while the reload ran";

    // The reload ends with the connector still marked: it is gone.
    connector_unlockall(nullptr, children);
    pbuf_free(children);
    EXPECT_TRUE(zavtest::wait_for([&] { return closed_by_room(k.client); }, 60s));

    connectorwait_shutdown();
    connector_free(kept);
    connector_free(idle);
}

}  // namespace
