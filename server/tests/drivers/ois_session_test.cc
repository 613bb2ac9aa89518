// OIS sessions over real sockets on 127.0.0.1, run by the connector
// engine's own threads, with a peer of our own that writes operations out
// by hand and reads them through the codec: the message-centre side (the
// log-in checked against a users file, requests before and after it,
// refused and unknown operations), the client side (the log-in's bytes,
// submissions answered and matched by their number, refusals, responses
// that answer nothing).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>

#include "support/engine_seams.h"
#include "support/file_env.h"
#include "support/hexstr.h"
#include "support/orderpeers.h"
#include "support/sameanswer.h"
#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "drivers/firstframe.h"
#include "drivers/ois_msg.h"
#include "drivers/ois_session.h"
#include "engine/connectorintake.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "engine/lineproto.h"

namespace {

using namespace linetest;
using zavtest::hexstr;
using zavtest::unhex;

// The initialiser is what registers the environment: it runs during static initialisation, before
// the tests start.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// Built with an explicit length, so zero bytes inside a binary body survive; a construction from
// the pointer alone would stop at the first one.
std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// An operation framed without the codec.
std::string frame(uint32_t trn, int result, int operation, const std::string &body) {
    // The second argument tells the two directions apart: the tests pass 0 for a request and 1 for
    // a response. frame(40, 1, 13, ...) is thus the response to the operation 13 that was sent
    // with number 40.
    return zavtest::ois_op_frame(trn, result, operation, body);
}

// The length byte covers the name, not the password, which has no length of its own. The caller
// must therefore pass exactly six password bytes, padded or cut beforehand: "alice" and "Al-pw "
// give 05, the five letters, then the six bytes.
std::string login_body(const std::string &user, const std::string &password6) {
    return std::string(1, static_cast<char>(user.size())) + user + password6;
}

// A SUBMITSM to 4790 from 4791 with the text (no header, no report).
std::string submit_body(const std::string &text) {
    // The 06 before each address counts the two bytes 90 01 plus four digits. The text size is
    // written twice as a single byte, so the text must stay below 256 characters; "Hello" gives 05
    // 05, the five letters, then 00 00.
    return unhex("069001" "34373930" "02" "01000000" "01" "069001" "34373931" "00" "00" "00" "00" "08") +
           std::string(2, static_cast<char>(text.size())) + text + unhex("0000");
}

// A decoded operation the peer read: its header and body.
struct Got {
    // Initialised with no data, so the destructor has a valid operation to clear even when
    // decoding fails.
    Got() { ois_op_init(&op, nullptr, 0); }
    ~Got() { ois_op_clear(&op); }
    // Copying is barred because both copies would clear the same decoded contents in their
    // destructors.
    Got(const Got &) = delete;
    Got &operator=(const Got &) = delete;
    // The combined code folds the direction into the number: a response reads as 100 plus its
    // operation, so the answer to operation 9 has code 109, while a request keeps its plain
    // number.
    int code() const { return op.header.zav_op; }
    uint32_t trn() const { return op.header.trn; }
    std::string body() const { return str(op.data); }
    ois_op_t op;
};

// One end of an OIS connection.
class OisPeer {
public:
    // Takes over the descriptor, which the destructor closes; letting go of the peer is therefore
    // what hangs up on the connector.
    explicit OisPeer(int fd) : fd_(fd) {}
    ~OisPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    OisPeer(const OisPeer &) = delete;
    OisPeer &operator=(const OisPeer &) = delete;

    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the whole test process. A partial write also counts as failure and is not
    // resumed.
    bool send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next operation, or nothing when the connection closed or none
    // came in time.  Bodies that do not parse are still returned.
    std::unique_ptr<Got> read(int ms = 10000) {
        // The deadline is fixed once, so an operation arriving in many small pieces cannot stretch
        // the wait.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The buffer is looked at before the socket, because one recv may bring several
            // operations; a second one already here is returned without waiting.
            if (in_.size() >= 10) {
                // The body length sits in header bytes 8 and 9, low byte first: 12 00 means 18
                // body bytes, 28 in all. The casts to unsigned char keep bytes of 0x80 and above
                // from being sign-extended into a wrong length.
                const size_t len = static_cast<unsigned char>(in_[8]) | static_cast<unsigned char>(in_[9]) << 8;
                if (in_.size() >= 10 + len) {
                    auto g = std::make_unique<Got>();
                    ois_decode(&g->op, in_.data(), static_cast<int>(10 + len));
                    // Removes just this operation; whatever follows is the start of the next one
                    // and must stay for the next call.
                    in_.erase(0, 10 + len);
                    return g;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return nullptr;
            struct pollfd p = {fd_, POLLIN, 0};
            // A timeout of the slice and a poll error such as an interrupting signal both go round
            // again; the deadline above ends the loop.
            if (poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) != 1) continue;
            char buf[4096];
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            // End of stream and a socket error give the same null as a timeout. A test that needs
            // to know the connection ended has to ask closed() as well.
            if (got <= 0) return nullptr;
            in_.append(buf, static_cast<size_t>(got));
        }
    }
    // Throws away whatever is still to be read until the stream ends or fails, so call it after
    // the last read(). Bytes already held in the buffer are not considered, and an open but silent
    // connection gives false after the full wait.
    bool closed(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char c;
            if (::recv(fd_, &c, 1, 0) <= 0) return true;
        }
        return false;
    }

private:
    int fd_;
    std::string in_;
};

class OisCentre {
public:
    // The connector is configured with this listener's port, so the centre has to exist before the
    // connector that dials it.
    OisCentre() : listener_("127.0.0.1") {}
    const std::string &port() const { return listener_.port(); }
    std::unique_ptr<OisPeer> accept(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            struct pollfd p = {listener_.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            // A failed accept is retried until the deadline; a null result means no connection was
            // taken in time.
            const int fd = listener_.accept_one();
            if (fd >= 0) return std::make_unique<OisPeer>(fd);
        }
        return nullptr;
    }

private:
    zavtest::Listener listener_;
};

// The intake of the message-centre side, in the test's hands.
struct Intake {
    // The connector's threads write these fields while the test thread reads them: the two numbers
    // are atomic, and the texts must be touched under the mutex.
    std::atomic<int> result{0};
    std::atomic<int> calls{0};
    std::mutex m;
    std::vector<std::string> texts;
};
Intake &intake() {
    // One object for the whole process, so its contents outlive a test; SetUp puts it back to its
    // starting values.
    static Intake i;
    return i;
}

// Stands in for the engine's routing on the connector's threads. It records the message, then
// returns whatever result the test has chosen, which the session turns into the answer the client
// sees.
int intake_received(connectorchild_t *, QE *qe, qeid_t *id) {
    Intake &in = intake();
    in.calls++;
    {
        std::lock_guard<std::mutex> l(in.m);
        int len = 0;
        const char *m = qe_get_message(qe, &len, nullptr);
        // Text and destination are joined as "Hello|4790", so one comparison checks both. A
        // missing message is stored as empty text.
        in.texts.emplace_back(std::string(m != nullptr ? m : "", static_cast<size_t>(len)) + "|" +
                              qe_option_get(qe, ZRP_KEY_DESTADDR));
    }
    // The message is freed whether it is accepted or refused, so the text has to be copied before
    // this and a wrapper must read its fields before calling in.
    qe_free0(qe);
    const int rc = in.result;
    if (rc == 0) {
        // Deliberately wider than 32 bits: the answer must carry the low half, 0x22334455, written
        // low byte first as 55 44 33 22, and drop the leading 0x11. A refused message leaves the
        // id untouched.
        id->i = 0x1122334455LL;
        snprintf(id->s, sizeof id->s, "%lld", static_cast<long long>(id->i));
    }
    return rc;
}

class OisSessionConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        periodic_init();
        accessuser_install();
        access_install();
        intake().result = 0;
        intake().calls = 0;
        std::lock_guard<std::mutex> l(intake().m);
        intake().texts.clear();
    }
    void TearDown() override {
        Sessions::TearDown();
        ois_set_reader(nullptr);
        periodic_clear();
    }

    // Type 1 makes the listening message-centre side, with a users file; type 2 makes the side
    // that dials the given port.
    connector_t *ois_connector(const std::string &name, int type, const std::string &port,
                               const std::function<void(connector_t *)> &more = nullptr) {
        return session_connector(name, type, 1, port, nullptr, [&](connector_t *c) {
            c->protocol = PROTOCOL_OIS;
            c->smscop = ZRP_SMSCOP_SEND;
            c->max_vp = -1;
            c->default_vp = c->force_vp = CONNECTOR_VP_UNSET;
            c->force_dcs = c->force_dcs_text = -1;
            c->force_charcode = INT_MIN;
            c->default_charcode_text_in_soft = 1;  // GSM, as the loader sets for OIS
            ois_func_setup(c);
            if (type == 1) {
                const std::string file = dir_.file(name + ".users");
                // The temporary stream is flushed and closed at the end of this statement, before
                // the loader opens the file. The two passwords lie either side of the six-byte
                // field: five characters for alice, which the client pads, and seven for bob,
                // which do not fit.
                std::ofstream(file) << "alice Al-pw\nbob Bo-pass\n";
                EXPECT_EQ(accessuser_load(c, file.c_str()), 0);
            }
            // Runs last, so a test can override the settings made above.
            if (more) more(c);
        });
    }

    // Returns a connected client that has not logged in, or null if the listener never came up,
    // which each caller has to check.
    std::unique_ptr<OisPeer> serve_and_dial(const std::string &name) {
        port_ = zavtest::closed_port("127.0.0.1");
        incoming_ = ois_connector(name, 1, port_);
        // Put in place before the threads start, so no message can reach the real intake.
        zavtest::engine_seams().connector_handle_received = intake_received;
        connector_start_threads();
        std::unique_ptr<OisPeer> client;
        // The listener opens on another thread some time after the start, so early connection
        // attempts may fail and are repeated.
        eventually([&] {
            const int fd = connect_local(port_);
            if (fd >= 0) client = std::make_unique<OisPeer>(fd);
            return client != nullptr;
        });
        return client;
    }

    zavtest::TmpDir dir_;
    std::string port_;
    connector_t *incoming_ = nullptr;
};

// One request and the answer it must get.
struct Ask {
    // Printed as the trace of a failing case.
    const char *what;
    std::string request;  // a whole operation
    int code;             // the answer's combined code
    std::string body;     // the answer's body
};

// Sends one request at a time and waits for its answer, so answers cannot be mixed up. A fatal
// failure in here leaves this function but not the calling test, which goes on.
void ask_all(OisPeer *client, const std::vector<Ask> &asks) {
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.what);
        ASSERT_TRUE(client->send(a.request));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->code(), a.code);
        // The expected number is taken from the request's first byte alone, so the numbers used in
        // the tables must stay below 256.
        EXPECT_EQ(r->trn(), static_cast<uint32_t>(static_cast<unsigned char>(a.request[0])));
        EXPECT_EQ(hexstr(r->body()), hexstr(a.body));
    }
}

// ---- message-centre side --------------------------------------------------------------------

TEST_F(OisSessionConcurrency, BeforeTheLoginEveryRequestIsRefusedAndNothingIsRouted) {
    auto client = serve_and_dial("oisin");
    ASSERT_NE(client, nullptr);
    // All five go over one connection, so this also shows that a refusal before the log-in does
    // not end the session. Submissions and deliveries get a RESULT of 1; the other two get an
    // empty body.
    ask_all(client.get(), {
                              {"SUBMITSM", frame(5, 0, 0, submit_body("Hello")), 100, unhex("01")},
                              {"DELIVERSM", frame(6, 0, 9, unhex("099001" "34373930303030" "05000000" "069001" "34373931"
                                                                 "000001000000") + std::string(28, '0')),
                               109, unhex("01")},
                              {"EXTSUBMITSM", frame(7, 0, 15, submit_body("Hello")), 115, unhex("01")},
                              // Kannel's keep-alive: a RETRIEVEREQUEST with its own number.
                              {"RETRIEVEREQUEST", frame(8, 0, 11, unhex("07424431323334350100")), 111, ""},
                              {"an operation without a name", frame(9, 0, 27, ""), 127, ""},
                          });
    EXPECT_EQ(intake().calls, 0);
    connectorchild_t *cc = connector_getchild(incoming_, 0);
    ASSERT_NE(cc, nullptr);
    // Answering requests must not count as having logged in.
    EXPECT_NE(cc_getstate(cc), OQATHREADSTATE_BOUND);
}

// The room and the session answer a client that has yet to log in with the
// same bytes and the same decision (support/sameanswer.h).
TEST_F(OisSessionConcurrency, TheRoomAnswersBeforeTheLoginByteForByteAsTheSession) {
    port_ = zavtest::closed_port("127.0.0.1");
    incoming_ = ois_connector("oisin", 1, port_);
    zavtest::engine_seams().connector_handle_received = intake_received;
    connector_start_threads();
    const std::vector<zavtest::SameAnswer> cases = {
        {"SUBMITSM", frame(5, 0, 0, submit_body("Hello"))},
        {"DELIVERSM", frame(6, 0, 9, unhex("099001" "34373930303030" "05000000" "069001" "34373931"
                                           "000001000000") + std::string(28, '0'))},
        {"EXTSUBMITSM", frame(7, 0, 15, submit_body("Hello"))},
        {"RETRIEVEREQUEST", frame(8, 0, 11, unhex("07424431323334350100"))},
        {"an operation without a name", frame(9, 0, 27, "")},
        {"a response", frame(10, 1, 0, unhex("00"))},
        {"LOGIN", frame(11, 0, 13, login_body("alice", "Al-pw "))},
    };
    // Number 0x7E is used by none of the cases, so the answer to the marker cannot be taken for
    // the answer to one of them.
    const std::string marker = frame(0x7E, 0, 27, "");
    vbuf_owner marker_answer;
    // The expected marker answer comes from the room's own function rather than from fixed bytes.
    // It must be positive here, since without an answer the marker would be of no use to the
    // comparison.
    ASSERT_GT(firstframe_answer_ois(incoming_, marker.data(), static_cast<int>(marker.size()), &marker_answer), 0);
    zavtest::expect_same_answers(incoming_, firstframe_answer_ois, [&] { return connect_local(port_); }, cases, marker,
                                 std::string(vbuf_notnull(&marker_answer), static_cast<size_t>(vbuf_length(&marker_answer))));
    EXPECT_EQ(intake().calls, 0);
}

TEST_F(OisSessionConcurrency, LoginBindsAndMessagesAreAnsweredByTheIntake) {
    auto client = serve_and_dial("oisin");
    ASSERT_NE(client, nullptr);
    // The client pads a password of five characters to six.
    ASSERT_TRUE(client->send(frame(1, 0, 13, login_body("alice", "Al-pw "))));
    auto r = client->read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code(), OIS_LOGIN_RESP);
    EXPECT_EQ(r->trn(), 1u);
    EXPECT_EQ(hexstr(r->body()), "00");
    connectorchild_t *cc = connector_getchild(incoming_, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
    // The name is copied into a buffer of the test's own, which has to be released afterwards.
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    EXPECT_STREQ(vbuf_tostring(&user), "alice");
    vbuf_freeptr(&user);

    // Accepted: SMSCREFNO is the low 32 bits of the id, then 14 zeros;
    // refused by routing: RESULT 1 alone.
    ask_all(client.get(), {
                              {"accepted", frame(10, 0, 0, submit_body("Hello")), 100,
                               unhex("0055443322") + std::string(14, '0')},
                          });
    // Any refusal of the intake used here, 20 or 16, reaches the client as the same RESULT 1 with
    // no reference after it.
    intake().result = 20;
    ask_all(client.get(), {
                              {"no route", frame(11, 0, 0, submit_body("World")), 100, unhex("01")},
                              {"EXTSUBMITSM stays refused", frame(12, 0, 15, submit_body("Hello")), 115, unhex("01")},
                          });
    // No credit for the reservation: RESULT 1, as the credit check before
    // the intake answers.
    intake().result = 16;
    ask_all(client.get(), {
                              {"no credit", frame(14, 0, 0, submit_body("Again")), 100, unhex("01")},
                          });
    // Back to accepting; the value would otherwise still refuse the delivery below.
    intake().result = 0;
    ask_all(client.get(), {
                              {"a delivery is answered with RESULT only",
                               frame(13, 0, 9, unhex("099001" "34373930303030" "05000000" "069001" "34373931" "000000"
                                                     "0404" "C834D70B") + std::string(28, '0')),
                               109, unhex("00")},
                          });
    // Hello, World, Again and the delivery. The EXTSUBMITSM is refused by the session itself and
    // never gets to the intake.
    EXPECT_EQ(intake().calls, 4);
    std::lock_guard<std::mutex> l(intake().m);
    // The delivery's text travels packed: C8 34 D7 0B read seven bits at a time gives 48, 69, 5C
    // and 5E. The first two are H and i, and the last pair must arrive as the single character ^.
    EXPECT_EQ(intake().texts, (std::vector<std::string>{"Hello|4790", "World|4790", "Again|4790", "Hi^|4790000"}));
}

// The gate queues the message before the answer is written: from before
// the gate until the answer has left for the client its id is owed an
// answer (a report on it waits), and a refused message owes none after
// its refusal.
struct Owed {
    // Written on the connector's thread and read by the test, hence atomic. In both fields -1
    // stands for nothing seen: no id on the message, or no gate call since the last reset.
    std::atomic<int64_t> last{-1};
    std::atomic<int> owed_in_gate{-1};
};
Owed &owed() {
    static Owed o;
    return o;
}

// Message ids from a sequence store of the test's own.
struct Ids {
    // The directory must be set before the store is opened in it, and the destructor goes the
    // other way round: the store is shut down before the directory is taken back. Being a local
    // object, it also cleans up when an assertion leaves the test early.
    explicit Ids(const std::string &dir) {
        ldb_set_spooldir(dir.c_str());
        ok = qe_seqno_init(nullptr, BACKEND_LEVELDB) == 0;
    }
    ~Ids() {
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
    }
    bool ok;
};

TEST_F(OisSessionConcurrency, AnswerIsOwedFromBeforeTheGateUntilItHasLeft) {
    Ids ids(dir_.path());
    ASSERT_TRUE(ids.ok);
    auto client = serve_and_dial("oisin");
    ASSERT_NE(client, nullptr);
    // Installed after serve_and_dial, which sets the plain intake and would overwrite it. No
    // message can slip through in between, as the client has not logged in yet.
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *cc, QE *qe, qeid_t *id) {
        // Both values have to be taken before intake_received, which frees the message.
        owed().last = qe->id_s[0] != '\0' ? qe->id_private : -1;
        owed().owed_in_gate = owed().last >= 0 ? connector_answer_isowed(qe->id_private) : -1;
        return intake_received(cc, qe, id);
    };
    ASSERT_TRUE(client->send(frame(1, 0, 13, login_body("alice", "Al-pw "))));
    auto r = client->read();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(hexstr(r->body()), "00");
    uint32_t trn = 20;
    // One accepted and one refused message, numbered 21 and 22, since both must be owed an answer
    // while in the gate.
    for (const int result : {0, 20}) {
        SCOPED_TRACE(result);
        intake().result = result;
        // Without this reset the first round's value could satisfy the check of the second.
        owed().owed_in_gate = -1;
        ASSERT_TRUE(client->send(frame(++trn, 0, 0, submit_body("Hello"))));
        r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->trn(), trn);
        EXPECT_EQ(r->code(), 100);
        EXPECT_EQ(owed().owed_in_gate.load(), 1);
        const int64_t id = owed().last;
        ASSERT_GE(id, 0);
        // The client can read the answer before the session's thread has finished its bookkeeping
        // for it, so the end of the debt is awaited rather than checked once.
        EXPECT_TRUE(eventually([&] { return connector_answer_isowed(id) == 0; }));
    }
}

TEST_F(OisSessionConcurrency, WrongLoginsGetResultOneAndTheSessionEndsOnceItIsOut) {
    // The last: an empty name, NUL-terminated after a length byte of 0.
    const std::string users[][2] = {{std::string(1, '\x05') + "alice", "wrong!"},
                                     {std::string(1, '\x07') + "mallory", "Al-pw "},
                                     {std::string(2, '\0'), "      "}};
    port_ = zavtest::closed_port("127.0.0.1");
    incoming_ = ois_connector("oisin", 1, port_);
    connector_start_threads();
    // The cases are a known name with a wrong password, an unknown name with a password that is
    // valid for alice, and no name at all. Each needs a fresh connection because the refusal ends
    // the session.
    for (const auto &u : users) {
        SCOPED_TRACE(hexstr(u[0]));
        std::unique_ptr<OisPeer> client;
        ASSERT_TRUE(eventually([&] {
            const int fd = connect_local(port_);
            if (fd >= 0) client = std::make_unique<OisPeer>(fd);
            return client != nullptr;
        }));
        ASSERT_TRUE(client->send(frame(3, 0, 13, u[0] + u[1])));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->code(), OIS_LOGIN_RESP);
        EXPECT_EQ(r->trn(), 3u);
        EXPECT_EQ(hexstr(r->body()), "01");
        // Checked after the answer has been read: the connection must not be dropped before the
        // refusal is out.
        EXPECT_TRUE(client->closed());
    }
}

TEST_F(OisSessionConcurrency, OperationsThatDoNotParseAreNotAnsweredAndTheNextOneIs) {
    auto client = serve_and_dial("oisin");
    ASSERT_NE(client, nullptr);
    // A LOGIN whose name runs past the body and a DELETESM_RESP answer
    // nothing; the LOGIN after them is served.
    ASSERT_TRUE(client->send(frame(1, 0, 13, unhex("3061626364"))));
    ASSERT_TRUE(client->send(frame(3, 1, 1, unhex("00"))));
    ASSERT_TRUE(client->send(frame(4, 0, 13, login_body("bob", "Bo-pas"))));
    auto r = client->read();
    ASSERT_NE(r, nullptr);
    // All three operations were sent before anything was read, so a first answer numbered 4 proves
    // that the other two got none.
    EXPECT_EQ(r->trn(), 4u);
    EXPECT_EQ(hexstr(r->body()), "01");  // "Bo-pass" cut to six does not match
}

TEST_F(OisSessionConcurrency, ALoginResponseFromAClientIsAFailedLoginThatEndsTheSession) {
    auto client = serve_and_dial("oisin");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send(frame(2, 1, 13, unhex("00"))));
    // Null may also mean a timeout, so the check after it is what shows that the session really
    // ended.
    EXPECT_EQ(client->read(), nullptr);  // nothing answers it
    EXPECT_TRUE(client->closed());
    // The event is recorded on an engine thread and may come after the close, hence the wait. Bit
    // 0 of the flags is clear on a failed log-in and set on a successful one.
    EXPECT_TRUE(eventually([] {
        return journal().count([](const Record &r) {
                   return is_event(r, "oisin", CONNECTOR_EVENT_LOGIN) && r.code == OIS_RESULT_REFUSED &&
                          (r.flags & 0x1) == 0;
               }) > 0;
    }));
}

// ---- client side ----------------------------------------------------------------------------

TEST(OisSessionLogin, NameAndPasswordAreCutOrPaddedToTheirSizes) {
    struct Pushed {
        int flags;
        std::string bytes;
    };
    // Static storage lets the hook below reach the list without capturing it.
    static std::vector<Pushed> pushed;
    // Catches the encoded bytes where they would go out, so the log-in can be checked without a
    // socket or running threads.
    zavtest::engine_seams().ct_push_encoded = [](connectorthread_t *, int flags, int, unsigned long, qepdu_t *,
                                                 const vbuf_t *b, int64_t) {
        pushed.push_back({flags, str(*b)});
        return 0;
    };
    // The name is cut to 16 bytes and its length byte follows the cut: 20 letters give 10 hex and
    // a to p. The password always fills six bytes: "pw" gets four spaces, "toolong7" becomes
    // "toolon", and none at all gives six spaces.
    const struct {
        const char *user, *password, *body;
    } cases[] = {
        {"gwuser", "pw", "06" "677775736572" "707720202020"},
        {"gwuser", "S3cret", "06" "677775736572" "533363726574"},
        {"gwuser", "toolong7", "06" "677775736572" "746F6F6C6F6E"},
        {"abcdefghijklmnopqrst", nullptr, "10" "6162636465666768696A6B6C6D6E6F70" "202020202020"},
    };
    connectorchild_t *cc = connectorchild_create(nullptr, 0);
    cc->trn = 1;
    connectorthread_t ct{};
    ct.cc = cc;
    ct.state = OQATHREADSTATE_CONNECTED;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.password != nullptr ? k.password : "(none)");
        pushed.clear();
        ASSERT_EQ(ois_op_login(&ct, k.user, k.password), 0);
        ASSERT_EQ(pushed.size(), 1u);
        // Header bytes 4 and 5 read 00 0D, a request of operation 13; the body begins at byte 10.
        EXPECT_EQ(hexstr(pushed[0].bytes.substr(4, 2)), "000D");
        EXPECT_EQ(hexstr(pushed[0].bytes.substr(10)), k.body);
        EXPECT_EQ(pushed[0].flags, OIS_PENDING_LOGIN | OIS_PENDING_RESPONSE | OIS_PENDING_ACTIVITY);
    }
    connectorchild_destroy(cc);
    // This test has no fixture to clear the hook, which would otherwise stay in place for the
    // tests after it.
    zavtest::engine_seams_reset();
}

TEST_F(OisSessionConcurrency, OutgoingLoginThenSubmissionsMatchedByTheirNumbers) {
    OisCentre centre;
    connector_t *c = ois_connector("oisout", 2, centre.port(), [](connector_t *c) {
        connector_option_add(c, ZRP_KEY_USERNAME, "gwuser");
        connector_option_add(c, ZRP_KEY_PASSWORD, "pw");
        // Numbering starts here: the log-in takes 40 and the two submissions 41 and 42.
        c->first_trn = 40;
        // Room for two unanswered submissions is needed, because the test reads both before it
        // answers either.
        c->opsmaxoutstanding = c->opsmaxpending = 2;
    });
    install_pipeline();
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    auto login = peer->read();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->code(), OIS_LOGIN);
    EXPECT_EQ(login->trn(), 40u);
    EXPECT_EQ(hexstr(login->body()), "06" "677775736572" "707720202020");
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    // Sending the LOGIN is not enough; the session may count as bound only once the centre has
    // accepted it.
    EXPECT_NE(cc_getstate(cc), OQATHREADSTATE_BOUND);
    ASSERT_TRUE(peer->send(frame(40, 1, 13, unhex("00"))));
    EXPECT_TRUE(eventually([&] { return cc_getstate(cc) == OQATHREADSTATE_BOUND; }));
    EXPECT_TRUE(eventually([&] {
        return journal().count([](const Record &r) {
                   return is_event(r, "oisout", CONNECTOR_EVENT_LOGIN) && (r.flags & 0x1) != 0;
               }) > 0;
    }));

    // Two messages out; answered in the other order, each completes its
    // own message: the first with the centre's reference, the second
    // refused with its RESULT.  A response of an operation never sent,
    // carrying a number in use, completes nothing.
    QE *first = line_message(1, "Hello");
    QE *second = line_message(2, "World");
    // The ids are copied before the push, after which the test does not touch the messages again.
    const std::string id1 = qe_id_s(first), id2 = qe_id_s(second);
    queue_push(first);
    queue_push(second);
    auto s1 = peer->read();
    auto s2 = peer->read();
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s1->code(), OIS_SUBMITSM);
    EXPECT_EQ(s1->trn(), 41u);
    EXPECT_EQ(str(s1->op.sm_text), "Hello");
    EXPECT_EQ(s2->trn(), 42u);
    EXPECT_EQ(str(s2->op.sm_text), "World");
    ASSERT_TRUE(peer->send(frame(42, 1, 1, unhex("00"))));  // DELETESM_RESP
    ASSERT_TRUE(peer->send(frame(42, 1, 0, unhex("03"))));
    // The reference is sent low byte first: 78 56 34 12 is 0x12345678, logged below as 305419896.
    ASSERT_TRUE(peer->send(frame(41, 1, 0, unhex("0078563412") + std::string(14, '0'))));
    auto logged = [](const std::string &id) {
        return journal().take([&](const Record &r) { return r.what == "log" && r.text == id; });
    };
    // Waiting for both records comes first; the exact counts after it then show that each message
    // was completed once, so the stray DELETESM_RESP added no record.
    ASSERT_TRUE(eventually([&] { return !logged(id1).empty() && !logged(id2).empty(); }));
    const auto l1 = logged(id1), l2 = logged(id2);
    ASSERT_EQ(l1.size(), 1u);
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_EQ(l1[0].code, 0);
    // The space at the end of the searched text makes the whole number match, not merely its
    // beginning.
    EXPECT_NE(l1[0].extra.find("smscid=305419896 "), std::string::npos) << l1[0].extra;
    EXPECT_EQ(l2[0].code, 3);
}

TEST_F(OisSessionConcurrency, RefusedOutgoingLoginIsAConnectFailureWithItsResult) {
    OisCentre centre;
    connector_t *c = ois_connector("oisout", 2, centre.port(), [](connector_t *c) {
        connector_option_add(c, ZRP_KEY_USERNAME, "gwuser");
        connector_option_add(c, ZRP_KEY_PASSWORD, "wrong1");
    });
    install_pipeline();
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    auto login = peer->read();
    ASSERT_NE(login, nullptr);
    ASSERT_EQ(login->code(), OIS_LOGIN);
    // The response repeats the number of the LOGIN, by which the connector matches the two.
    ASSERT_TRUE(peer->send(frame(login->trn(), 1, 13, unhex("03"))));
    EXPECT_TRUE(eventually([&] {
        return journal().count([](const Record &r) {
                   // The event carries the centre's own RESULT, 3, rather than a general failure
                   // code.
                   return is_event(r, "oisout", CONNECTOR_EVENT_LOGIN) && r.code == 3 && (r.flags & 0x1) == 0;
               }) > 0;
    }));
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_NE(cc_getstate(cc), OQATHREADSTATE_BOUND);
    connector_setflags(c, 0, CF0_HOLD);
}

TEST_F(OisSessionConcurrency, WithoutUsernameTheSessionIsBoundAndSendsAtOnce) {
    OisCentre centre;
    connector_t *c = ois_connector("oisout", 2, centre.port());
    install_pipeline();
    // Queued before the threads start, so the message is already waiting when the session comes up
    // and a LOGIN, if there were one, would have to precede it.
    queue_push(line_message(1, "at once"));
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    auto first = peer->read();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->code(), OIS_SUBMITSM);  // no LOGIN at all
    EXPECT_EQ(str(first->op.sm_text), "at once");
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
    // A centre's LOGIN is no log-in of ours: refused, the session stays.
    ASSERT_TRUE(peer->send(frame(7, 0, 13, login_body("x", "yyyyyy"))));
    std::unique_ptr<Got> r;
    // Passes over requests the connector sends on its own account and stops at the first response.
    // A timeout or a close ends the loop with null, which the assertion after it reports.
    while ((r = peer->read()) != nullptr && r->op.header.result == 0) {
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code(), OIS_LOGIN_RESP);
    EXPECT_EQ(hexstr(r->body()), "01");
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
}

}  // namespace
