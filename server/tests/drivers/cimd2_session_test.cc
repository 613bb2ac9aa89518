// CIMD2 sessions over real sockets on 127.0.0.1, run by the connector
// engine's own threads: what the message-centre side answers a client that
// has yet to log in, against the waiting room's answers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "drivers/cimd2_pdu.h"
#include "drivers/cimd2_session.h"
#include "drivers/firstframe.h"
#include "engine/lineproto.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "support/sameanswer.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// A CIMD2 operation: STX, the parameters, the checksum, ETX.
std::string cimd2_frame(const std::string &inner) {
    const std::string head = "\x02" + inner;
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    char cc[3];
    snprintf(cc, sizeof cc, "%02X", sum & 0xFF);
    return head + cc + "\x03";
}

class Cimd2SessionConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        periodic_init();
        accessuser_install();
        access_install();
        zavtest::fill_empty_hook_slots();
    }
    void TearDown() override {
        Sessions::TearDown();
        zavtest::fill_empty_hook_slots();
        periodic_clear();
    }

    // An incoming CIMD2 connector of the users alice and bob, serving on
    // its threads.
    connector_t *serve(const std::string &name) {
        port_ = zavtest::closed_port("127.0.0.1");
        connector_t *c = session_connector(name, 1, 1, port_, nullptr, [&](connector_t *k) {
            k->protocol = PROTOCOL_CIMD2;
            k->mode = 3;
            cimd2_func_setup(k);
            const std::string file = dir_.file(name + ".users");
            std::ofstream(file) << "alice Al-plain-pw\nbob Bo-plain-pw\n";
            EXPECT_EQ(accessuser_load(k, file.c_str()), 0);
        });
        connector_start_threads();
        return c;
    }

    zavtest::TmpDir dir_;
    std::string port_;
};

// The room and the session answer a client that has yet to log in with the
// same bytes and the same decision (support/sameanswer.h).
TEST_F(Cimd2SessionConcurrency, TheRoomAnswersBeforeTheLoginByteForByteAsTheSession) {
    connector_t *c = serve("cimd2in");
    ASSERT_NE(c, nullptr);
    const std::vector<zavtest::SameAnswer> cases = {
        {"SUBMIT", cimd2_frame("03:005\t021:123\t033:hi\t")},
        {"ENQUIRE MESSAGE STATUS", cimd2_frame("04:007\t021:123\t060:250101120000\t")},
        {"DELIVERY REQUEST", cimd2_frame("05:009\t068:2\t")},
        {"CANCEL", cimd2_frame("06:011\t021:123\t060:250101120000\t")},
        {"DELIVER MESSAGE", cimd2_frame("20:013\t021:123\t023:456\t033:hi\t")},
        {"DELIVER STATUS REPORT", cimd2_frame("23:015\t021:123\t060:250101120000\t061:1\t")},
        {"ALIVE", cimd2_frame("40:017\t")},
        {"SET", cimd2_frame("08:019\t")},
        {"GET", cimd2_frame("09:021\t")},
        {"a response", cimd2_frame("53:023\t")},
        {"LOGOUT", cimd2_frame("02:025\t")},
        {"LOGIN", cimd2_frame("01:027\t010:alice\t011:Al-plain-pw\t")},
    };
    const std::string marker = cimd2_frame("40:099\t");
    vbuf_owner marker_answer;
    ASSERT_GT(firstframe_answer_cimd2(c, marker.data(), static_cast<int>(marker.size()), &marker_answer), 0);
    zavtest::expect_same_answers(c, firstframe_answer_cimd2, [&] { return connect_local(port_); }, cases, marker,
                                 std::string(vbuf_notnull(&marker_answer), static_cast<size_t>(vbuf_length(&marker_answer))));
}

}  // namespace
