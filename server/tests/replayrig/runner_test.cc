// The runner's own steps that need no server: how a redirected connector
// is shown.
#include "replayrig/runner.h"

#include <gtest/gtest.h>

#include "replayrig/replay_support.h"

namespace {

// Prints one connector per case into a fresh capture and compares the whole captured text, so any
// extra output fails as well; a second print at a lower verbosity then has to leave that text as
// it was.
TEST(ReplayRunner, ARedirectedConnectorIsShownWithItsProtocolsName) {
    struct Case {
        protocol_t protocol;
        int type;
        const char *says;
    };
    const Case cases[] = {
        {PROTOCOL_SMPP, C_TYPE_OUTGOING, "Outgoing connector c with protocol SMPP has address `127.0.0.1:9'.\n"},
        {PROTOCOL_UCP, C_TYPE_INCOMING, "Incoming connector c with protocol UCP has address `127.0.0.1:9'.\n"},
        {PROTOCOL_CIMD2, C_TYPE_INCOMING, "Incoming connector c with protocol CIMD2 has address `127.0.0.1:9'.\n"},
        {PROTOCOL_OIS, C_TYPE_OUTGOING, "Outgoing connector c with protocol OIS has address `127.0.0.1:9'.\n"},
        {PROTOCOL_ZRP, C_TYPE_INCOMING, "Incoming connector c with protocol ZRP has address `127.0.0.1:9'.\n"},
    };
    for (const Case &k : cases) {
        replaytest::Reports r;
        verbosity = 2;
        auto c = replaytest::connector("c", k.protocol);
        c->type = k.type;
        c->address = "127.0.0.1:9";
        pdu_connector_print(c.get());
        EXPECT_EQ(r.text(), k.says);
        // The capture accumulates, so the text staying equal after this second print means that
        // nothing was added at verbosity 1. The next case's Reports sets verbosity back to 0.
        verbosity = 1;
        pdu_connector_print(c.get());
        EXPECT_EQ(r.text(), k.says) << "level 2 only";
    }
}

}  // namespace
