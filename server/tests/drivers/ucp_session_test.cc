// UCP sessions over real sockets on 127.0.0.1, run by the connector
// engine's own threads, with a peer of our own that writes and reads
// records through the codec: the message-centre side (log-in checked
// against a users file, the answers before and after it, refused types),
// the client side (log-in, keep-alive, the window of 99 transaction
// numbers through the engine's send pipeline), the transaction numbers
// themselves and the answers owed after a proxied partner.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <set>

#include "support/engine_seams.h"
#include "support/engine_env.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "support/sameanswer.h"
#include "support/ucpclient.h"
#include "base/hex.h"
#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "drivers/firstframe.h"
#include "drivers/ucp_dlr.h"
#include "drivers/ucp_session.h"
#include "engine/connectorqueue.h"
#include "engine/dlrreceipt.h"
#include "store/dlr_db.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "engine/connectorintake.h"
#include "engine/lineproto.h"

namespace {

using namespace linetest;

// The initializer is what matters: it runs during static initialisation, so the environment is
// registered before the first test starts. The pointer itself is not used again here.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// The buffer has two digits per byte and one byte to spare, and is then cut to the length the
// encoder returns. "pw" becomes "7077".
std::string hex(const std::string &s) {
    std::string out(2 * s.size() + 1, '\0');
    out.resize(static_cast<size_t>(hex_encode2(out.data(), s.data(), static_cast<int>(s.size()))));
    return out;
}

// Goes by the stored length and not by a terminator, so a zero byte inside a field would survive
// into the comparison.
std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// A decoded record of the peer.
struct Rec {
    // The op is set up and cleared with the object's lifetime. Copying is deleted below because
    // two copies would hold the same op and clear it twice.
    Rec() { ucp_op_init(&op, nullptr, 0); }
    ~Rec() { ucp_op_clear(&op); }
    Rec(const Rec &) = delete;
    Rec &operator=(const Rec &) = delete;
    int trn() const { return op.header.trn; }
    int ot() const { return op.header.operation; }
    char o_r() const { return op.header.o_r; }
    ucp_op_t op;
};

// One end of a UCP connection, written and read with the codec.
class UcpPeer {
public:
    // Takes over the descriptor: the destructor closes it, so the caller must not. A negative one
    // is tolerated and simply not closed.
    explicit UcpPeer(int fd) : fd_(fd) {}
    ~UcpPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    UcpPeer(const UcpPeer &) = delete;
    UcpPeer &operator=(const UcpPeer &) = delete;

    // One send call, and a short write counts as failure instead of being continued. MSG_NOSIGNAL
    // turns a write to a closed connection into a false result; without it SIGPIPE would end the
    // whole test program.
    bool send_raw(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The caller's fill runs after the number and the operation are set, so it sees them and could
    // change them. Whether the record is a request or a response goes to the encoder as a flag, 1
    // for 'R', and not through the header. False means that encoding or writing failed.
    bool send(int trn, char o_r, int ot, const std::function<void(ucp_op_t *)> &fill = nullptr) {
        Rec r;
        r.op.header.trn = trn;
        r.op.header.operation = ot;
        if (fill) fill(&r.op);
        vbuf_t out;
        vbuf_init0(&out);
        const bool ok = ucp_op_encode(&r.op, &out, o_r == 'R' ? 1 : 0) > 0 &&
                        send_raw(std::string(vbuf_tostring(&out), vbuf_length(&out)));
        vbuf_freeptr(&out);
        return ok;
    }
    // A record of the given data part, for types the encoder has no
    // layout for.
    bool send_data(int trn, char o_r, int ot, const std::string &data) {
        // The data part is taken as it stands, so the caller writes the field separators too, the
        // last one included. The record builder works from this header and the buffer d.
        ucp_header_t h{trn, 0, o_r, ot};
        vbuf_t d, out;
        vbuf_init0(&d);
        vbuf_init0(&out);
        vbuf_append2(&d, data.data(), static_cast<int>(data.size()));
        const bool ok = ucp_op_build_record(&h, &out, &d) > 0 &&
                        send_raw(std::string(vbuf_tostring(&out), vbuf_length(&out)));
        vbuf_freeptr(&d);
        vbuf_freeptr(&out);
        return ok;
    }
    // Only the A is filled in. That is enough for the answers to operations 60 and 31, while
    // answers to a submission also carry an address and a time stamp and are built by their own
    // lambdas.
    bool ack(int trn, int ot) {
        return send(trn, 'R', ot, [](ucp_op_t *op) { op->a_or_n = 'A'; });
    }
    // The name goes in as plain text, the password as the hex digits of its bytes. The subtype is
    // a parameter so that a log-in with a value other than 1 can be sent and seen refused.
    bool login(int trn, const std::string &user, const std::string &password, int styp = 1) {
        return send(trn, 'O', UCP_OP_SESSION_MANAGEMENT, [&](ucp_op_t *op) {
            vbuf_append(&op->field_oadc, user.c_str());
            vbuf_append(&op->field_pwd, hex(password).c_str());
            op->field_styp = styp;
        });
    }
    // The next record, or nothing when the connection closed or none came.
    std::unique_ptr<Rec> read(int ms = 10000) {
        // The deadline is fixed once, so partial reads and skipped records do not prolong the
        // wait. Bytes kept from an earlier read are searched before the clock is looked at, so a
        // record already buffered is returned without touching the socket.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The socket is a byte stream: one recv may bring half a record or several. A record
            // is complete only when an ETX follows the STX, and whatever comes after it stays in
            // in_ for the next call.
            const size_t stx = in_.find('\x02');
            const size_t etx = stx == std::string::npos ? std::string::npos : in_.find('\x03', stx);
            if (etx != std::string::npos) {
                auto r = std::make_unique<Rec>();
                const int rc = ucp_decode(&r->op, in_.data() + stx, static_cast<int>(etx - stx + 1));
                // The bytes go before the decode result is looked at. Otherwise a record that
                // cannot be decoded would be found again on each turn until the buffer changed;
                // now it is skipped and the next one is tried. Anything in front of the STX goes
                // with it.
                in_.erase(0, etx + 1);
                if (rc == 0) return r;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return nullptr;
            struct pollfd p = {fd_, POLLIN, 0};
            // Waits in slices of at most 100 ms. A slice without data, or a failed poll, goes back
            // to the top, where the deadline decides.
            if (poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) != 1) continue;
            char buf[4096];
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error; both give nullptr, the same
            // as a timeout. A caller that has to tell a close from silence uses closed().
            if (got <= 0) return nullptr;
            in_.append(buf, static_cast<size_t>(got));
        }
    }
    // True when the other end closed the connection within the time.
    bool closed(int ms = 10000) {
        // Bytes that still arrive are read one at a time and thrown away, so an unread answer does
        // not hide the close behind it. That consumes the stream: call it only when no further
        // record is wanted. A reset connection counts as closed too.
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

// Null when the connection could not be made, which is normal while the connector's threads are
// still opening the port. Callers therefore repeat it under eventually().
std::unique_ptr<UcpPeer> dial_ucp(const std::string &port) {
    const int fd = connect_local(port);
    return fd < 0 ? nullptr : std::make_unique<UcpPeer>(fd);
}

// The message centre an outgoing connector dials.
class UcpCentre {
public:
    // The listener exists as soon as the centre does, so port() can be given to a connector before
    // the engine's threads start to dial.
    UcpCentre() : listener_("127.0.0.1") {}
    const std::string &port() const { return listener_.port(); }
    // Polls in 50 ms slices so that a connector that does not dial ends in a null pointer after ms
    // instead of a hanging accept. A failed accept is tried again until the deadline. The peer
    // returned owns the connection.
    std::unique_ptr<UcpPeer> accept(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            struct pollfd p = {listener_.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int fd = listener_.accept_one();
            if (fd >= 0) return std::make_unique<UcpPeer>(fd);
        }
        return nullptr;
    }

private:
    zavtest::Listener listener_;
};

// ---- the fixture --------------------------------------------------------------------------

// The send slot of these session tests: one operation 51 per message part
// with the addresses and the text as IA5 (MT 3); 0 (taken), -1 when no TRN
// could be had, 9 when an address would break the record.  What the
// session does around the slot (the TRN window, a refused part giving its
// number back) is under test, not the message module's encoding.
int send_as_ia5(connectorthread_t *ct, qepdu_t *pdu) {
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr) return -1;
    // The op is given a buffer on this function's stack, so nothing of it may be used after the
    // return. Every path that gets past the init reaches ucp_op_clear.
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.operation = UCP_OP_SUBMIT;
    op.header.o_r = 'O';
    // The address of the single part comes first and the option of the queue entry is the
    // fallback. When neither has one the field goes out empty.
    const char *dest = vbuf_length(&pdu->destaddr) > 0 ? vbuf_tostring(&pdu->destaddr)
                                                        : qe_option_get(pdu->qe, ZRP_KEY_DESTADDR);
    const char *source = vbuf_length(&pdu->sourceaddr) > 0 ? vbuf_tostring(&pdu->sourceaddr)
                                                            : qe_option_get(pdu->qe, ZRP_KEY_SOURCEADDR);
    vbuf_append(&op.field_adc, dest != nullptr ? dest : "");
    vbuf_append(&op.field_oadc, source != nullptr ? source : "");
    op.field_mt = 3;
    // The text travels as the hex digits of its bytes: "whole" is sent as 77686F6C65, which is
    // what the peer compares with.
    vbuf_appendhex2(&op.field_msg, vbuf_tostring(&pdu->msg), vbuf_length(&pdu->msg));
    int rc = 0;
    // A slash ends a field, so a sender of "12/34" would become two fields and shift all that
    // follow; STX and ETX would cut the record itself. The loop goes by length, since a zero byte
    // would otherwise end the check early.
    for (const vbuf_t *v : {&op.field_adc, &op.field_oadc}) {
        const char *p = vbuf_tostring(v);
        for (int i = 0; i < vbuf_length(v); ++i)
            if (p[i] == '/' || p[i] == UCP_STX || p[i] == UCP_ETX || p[i] == '\0') rc = 9;
    }
    // A refused address never reaches ucp_push_record, so no record is queued for it and its
    // number is left for the next message.
    if (rc == 0) rc = ucp_push_record(ct, &op, pdu, 1);
    ucp_op_clear(&op);
    return rc;
}

// Runs UCP connectors of either direction on the engine's real threads. A test first sets its
// hooks and connector options, then starts the threads, then talks to the connector over a socket.
class UcpSessionConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        periodic_init();
        accessuser_install();
        access_install();
        *ucp_hooks() = ucp_hooks_t{};
        ucp_hooks()->send = send_as_ia5;
        zavtest::fill_empty_hook_slots();
    }
    void TearDown() override {
        Sessions::TearDown();
        *ucp_hooks() = ucp_hooks_t{};
        zavtest::fill_empty_hook_slots();
        ucp_set_reader(nullptr);
        periodic_clear();
    }

    // A registered UCP connector; port is where it listens (incoming) or
    // connects to (outgoing).
    connector_t *ucp_connector(const std::string &name, int type, const std::string &port,
                               const std::function<void(connector_t *)> &more = nullptr) {
        // The lambda settles protocol, mode and the UCP functions, then lets the caller's own
        // change run last. That order lets a test override a default, such as setting the mode to
        // 1 where 3 was put here.
        return session_connector(name, type, 1, port, nullptr, [&](connector_t *c) {
            c->protocol = PROTOCOL_UCP;
            c->mode = 3;
            ucp_func_setup(c);
            if (type == 1) {
                const std::string file = dir_.file(name + ".users");
                // The stream is a temporary, closed at the end of this statement, so both lines
                // are written out before accessuser_load reads the file on the next one. A named
                // stream would still hold them in its buffer.
                std::ofstream(file) << "alice Al-plain-pw\nbob Bo-plain-pw\n";
                EXPECT_EQ(accessuser_load(c, file.c_str()), 0);
            }
            if (more) more(c);
        });
    }

    // An incoming connector serving on its threads, and a client of it.
    std::unique_ptr<UcpPeer> serve_and_dial(const std::string &name,
                                            const std::function<void(connector_t *)> &more = nullptr) {
        // The port is chosen before the connector exists because its settings need it. It is kept
        // in port_ so that a test can open further connections to the same listener.
        port_ = zavtest::closed_port("127.0.0.1");
        incoming_ = ucp_connector(name, 1, port_, more);
        connector_start_threads();
        std::unique_ptr<UcpPeer> client;
        // The threads need a moment before the port listens, so the dial is repeated. If it never
        // succeeds client stays null, which is what the callers check for.
        eventually([&] { return (client = dial_ucp(port_)) != nullptr; });
        return client;
    }

    // A client logged in as alice; null when the log-in was not acknowledged.
    std::unique_ptr<UcpPeer> logged_in(const std::string &name,
                                       const std::function<void(connector_t *)> &more = nullptr) {
        // The log-in uses number 1 and its answer is consumed here, so the first record a test
        // reads afterwards answers the test's own request. The tests that follow start at higher
        // numbers.
        auto client = serve_and_dial(name, more);
        if (client == nullptr || !client->login(1, "alice", "Al-plain-pw")) return nullptr;
        auto r = client->read();
        return r != nullptr && r->op.a_or_n == 'A' ? std::move(client) : nullptr;
    }

    zavtest::TmpDir dir_;
    std::string port_;
    connector_t *incoming_ = nullptr;
};

// One request and the answer it must get.
struct Ask {
    const char *what;
    int ot;
    char a_or_n;  // 0: no answer at all
    // Compared only when an 'N' is expected; for an acknowledgement the code has to be 0 whatever
    // stands here.
    int ec;
};

void ask_all(UcpPeer *client, const std::vector<Ask> &asks) {
    // Numbers start at 11, and an ask without an answer uses two, its own and that of the alert
    // after it. In the list for a bound session operation 02 has 18 and its alert 19, then 61 has
    // 20 and its alert 21.
    int trn = 10;
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.what);
        ++trn;
        if (a.ot == 50 || a.ot == 59) {
            // 33 fields: ADC, OADC, then empty ones.
            ASSERT_TRUE(client->send_data(trn, 'O', a.ot, "0612345678/0687654321/" + std::string(31, '/')));
        } else {
            ASSERT_TRUE(client->send(trn, 'O', a.ot, [](ucp_op_t *op) {
                vbuf_append(&op->field_adc, "0612345678");
                vbuf_append(&op->field_oadc, "0687654321");
                op->field_mt = 3;
                vbuf_append(&op->field_msg, "4869");
            }));
        }
        // Sending a second request proves the silence without waiting for a timeout. Had the first
        // been answered, that answer with its lower number would be read first and the comparison
        // of numbers below would fail.
        if (a.a_or_n == 0) {
            // Dropped without an answer: the next answer is the alert's.
            ASSERT_TRUE(client->send(++trn, 'O', UCP_OP_MT_ALERT, [](ucp_op_t *op) {
                vbuf_append(&op->field_adc, "0612");
                vbuf_append(&op->field_npid, "0539");
            }));
        }
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->o_r(), 'R');
        EXPECT_EQ(r->trn(), trn);
        EXPECT_EQ(r->ot(), a.a_or_n == 0 ? UCP_OP_MT_ALERT : a.ot);
        EXPECT_EQ(r->op.a_or_n, a.a_or_n == 0 ? 'A' : a.a_or_n);
        EXPECT_EQ(r->op.field_ec, a.a_or_n == 'N' ? a.ec : 0);
    }
}

// ---- message-centre side --------------------------------------------------------------------

// A record of that operation with those fields, its LEN and checksum
// right.
std::string ucp_raw(int trn, char o_r, int ot, const std::string &data) {
    char h[32];
    // LEN counts everything between STX and ETX: 14 characters of header, the data, and 2 of
    // checksum. For "4711/0539/", which is 10 long, that gives 16 + 10 = 26, written 00026. The
    // data must bring its own closing slash.
    snprintf(h, sizeof h, "%02d/%05d/%c/%02d/", trn, static_cast<int>(16 + data.size()), o_r, ot);
    const std::string body = h + data;
    unsigned sum = 0;
    // The checksum is the low eight bits of the sum over header and data, without the STX, as two
    // upper-case hex digits. Summing unsigned characters keeps bytes above 127 from counting as
    // negative.
    for (unsigned char ch : body) sum += ch;
    char cc[3];
    snprintf(cc, sizeof cc, "%02X", sum & 0xFF);
    return "\x02" + body + cc + "\x03";
}

// The room and the session answer a client that has yet to log in with the
// same bytes and the same decision (support/sameanswer.h).
TEST_F(UcpSessionConcurrency, TheRoomAnswersBeforeTheLoginByteForByteAsTheSession) {
    port_ = zavtest::closed_port("127.0.0.1");
    incoming_ = ucp_connector("ucpin", 1, port_);
    connector_start_threads();
    // One body serves all these types: what is compared is how the operation code is treated
    // before the log-in, not the fields of each type.
    auto message = [](int trn, int ot) {
        return zavtest::ucp_frame(trn, ot, 'O', [](ucp_op_t *op) {
            vbuf_append(&op->field_adc, "0612345678");
            vbuf_append(&op->field_oadc, "0687654321");
            op->field_mt = 3;
            vbuf_append(&op->field_msg, "4869");
        });
    };
    const std::string fields33 = "0612345678/0687654321/" + std::string(31, '/');
    std::string wrong_len = ucp_raw(40, 'O', 31, "4711/0539/");
    // Byte 0 is STX, then come two digits of number, a slash and five digits of LEN, so byte 8 is
    // the last of these: 00026 becomes 00029. The checksum still belongs to the unchanged record.
    wrong_len[8] = '9';  // a LEN that is not the record's
    std::vector<zavtest::SameAnswer> cases = {
        {"31 alert", ucp_raw(11, 'O', 31, "4711/0539/")},
        {"50 is read, not served", ucp_raw(12, 'O', 50, fields33)},
        {"58 is read, not served", message(13, UCP_OP_RESPONSE_DELETE)},
        {"59 is read, not served", ucp_raw(14, 'O', 59, fields33)},
        {"a response", ucp_raw(15, 'R', 51, "A//")},
        {"02 has no table", ucp_raw(16, 'O', 2, "1/4711/hi/")},
        {"61 has no table", ucp_raw(17, 'O', 61, "")},
        {"77 has no table", ucp_raw(18, 'O', 77, "")},
        {"a LEN that is not the record's", wrong_len},
        {"60 log-in", zavtest::ucp_frame(19, 60, 'O', [](ucp_op_t *op) {
             zavtest::ucp_fill_login(op, "alice", "Al-plain-pw");
         })},
    };
    // The ten types below get 20 to 29, clear of 11 to 19 and 40 above, so that each answer can be
    // told by its number.
    int trn = 20;
    for (int ot : {UCP_OP_CALL_INPUT, UCP_OP_CALL_INPUT_SUPP, UCP_OP_SMS_MSG_TRANSFER, UCP_OP_SUBMIT,
                   UCP_OP_DELIVERY, UCP_OP_NOTIFICATION, UCP_OP_MODIFY, UCP_OP_INQUIRY, UCP_OP_DELETE,
                   UCP_OP_RESPONSE_INQUIRY})
        cases.push_back({"a message request or notification", message(trn++, ot)});
    // An alert is answered even before the log-in, and number 98 belongs to none of the cases, so
    // its answer cannot be mistaken for one of theirs.
    const std::string marker = ucp_raw(98, 'O', 31, "0612/0539/");
    vbuf_owner marker_answer;
    // The marker's answer is worked out first, and a marker that the room would leave unanswered
    // stops the test here instead of confusing the comparison.
    ASSERT_GT(firstframe_answer_ucp(incoming_, marker.data(), static_cast<int>(marker.size()), &marker_answer), 0);
    zavtest::expect_same_answers(incoming_, firstframe_answer_ucp, [&] { return connect_local(port_); }, cases, marker,
                                 std::string(vbuf_notnull(&marker_answer), static_cast<size_t>(vbuf_length(&marker_answer))));
}

TEST_F(UcpSessionConcurrency, BeforeTheLoginOnlyTheAlertIsAnswered) {
    auto client = serve_and_dial("ucpin");
    ASSERT_NE(client, nullptr);
    // The codes tell two refusals apart: types that need a log-in get 4, while 58 gets 3 because
    // it would not be served after a log-in either.
    ask_all(client.get(), {
                              {"31 alert", UCP_OP_MT_ALERT, 'A', 0},
                              {"01 call input", UCP_OP_CALL_INPUT, 'N', 4},
                              {"03 call input", UCP_OP_CALL_INPUT_SUPP, 'N', 4},
                              {"30 transfer", UCP_OP_SMS_MSG_TRANSFER, 'N', 4},
                              {"51 submit", UCP_OP_SUBMIT, 'N', 4},
                              {"52 delivery", UCP_OP_DELIVERY, 'N', 4},
                              {"53 notification", UCP_OP_NOTIFICATION, 'N', 4},
                              {"54 modify", UCP_OP_MODIFY, 'N', 4},
                              {"55 inquiry", UCP_OP_INQUIRY, 'N', 4},
                              {"56 delete", UCP_OP_DELETE, 'N', 4},
                              {"57 inquiry answer", UCP_OP_RESPONSE_INQUIRY, 'N', 4},
                              {"58 is read, not served", UCP_OP_RESPONSE_DELETE, 'N', 3},
                          });
    // Looked at after all the requests, so none of them, the acknowledged alert included, may have
    // bound the session.
    connectorchild_t *cc = connector_getchild(incoming_, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_NE(cc_getstate(cc), OQATHREADSTATE_BOUND);
}

TEST_F(UcpSessionConcurrency, LoginBindsTheSessionAndUnservedRequestsAreRefused) {
    auto client = serve_and_dial("ucpin");
    ASSERT_NE(client, nullptr);
    // Only STYP 1 opens a session; another is refused and the session stays.
    ASSERT_TRUE(client->login(1, "alice", "Al-plain-pw", 2));
    auto r = client->read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->op.a_or_n, 'N');
    EXPECT_EQ(r->op.field_ec, 3);

    // Sent on the same connection as the refused one, which shows that a wrong subtype costs
    // neither the connection nor the chance to log in.
    ASSERT_TRUE(client->login(2, "alice", "Al-plain-pw"));
    r = client->read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ot(), UCP_OP_SESSION_MANAGEMENT);
    EXPECT_EQ(r->trn(), 2);
    EXPECT_EQ(r->op.a_or_n, 'A');
    EXPECT_EQ(r->op.header.datalen, 3);  // "A//"
    connectorchild_t *cc = connector_getchild(incoming_, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    EXPECT_STREQ(vbuf_tostring(&user), "alice");
    vbuf_freeptr(&user);

    // Without the message, notification and query parts nothing is taken:
    // every such request is refused, never acknowledged.  Types without a
    // table are dropped unanswered.
    ask_all(client.get(), {
                              {"31 alert", UCP_OP_MT_ALERT, 'A', 0},
                              {"51 submit", UCP_OP_SUBMIT, 'N', 3},
                              {"52 delivery", UCP_OP_DELIVERY, 'N', 3},
                              {"53 notification", UCP_OP_NOTIFICATION, 'N', 3},
                              {"54 modify", UCP_OP_MODIFY, 'N', 3},
                              {"50 is read, not served", 50, 'N', 3},
                              {"59 is read, not served", 59, 'N', 3},
                              {"02 has no table", UCP_OP_CALL_INPUT_MULTI, 0, 0},
                              {"61 has no table", UCP_OP_PROVISIONING, 0, 0},
                          });
}

TEST_F(UcpSessionConcurrency, WrongLoginsGetNack07AndTheSessionEndsOnceItIsOut) {
    // A known name with a wrong password, an unknown name with a password valid for another user,
    // and nothing at all. All three must get the same code, so the answer does not tell which half
    // was wrong.
    const char *const users[][2] = {{"alice", "wrong"}, {"mallory", "Al-plain-pw"}, {"", ""}};
    port_ = zavtest::closed_port("127.0.0.1");
    incoming_ = ucp_connector("ucpin", 1, port_);
    connector_start_threads();
    for (const auto &u : users) {
        SCOPED_TRACE(u[0]);
        std::unique_ptr<UcpPeer> client;
        // Each attempt needs a connection of its own, since the session ends after a failed
        // log-in. The connector itself goes on listening between them.
        ASSERT_TRUE(eventually([&] { return (client = dial_ucp(port_)) != nullptr; }));
        ASSERT_TRUE(client->login(5, u[0], u[1]));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->trn(), 5);
        EXPECT_EQ(r->op.a_or_n, 'N');
        EXPECT_EQ(r->op.field_ec, 7);
        // The refusal was read first, so the close may only come after the answer is out.
        EXPECT_TRUE(client->closed());
    }
}

// The message part is another module's: here a stand-in answers or makes
// an entry, and the intake's result decides the answer.
struct Intake {
    std::atomic<int> result{0};
    std::atomic<int> received{0};
    std::atomic<bool> make_entry{true};
};
Intake &intake() {
    static Intake i;
    return i;
}

TEST_F(UcpSessionConcurrency, ReceivedMessagesAreAnsweredByTheIntakesResult) {
    // The A set here is provisional: the entry in resp->qe goes on to the intake, and a result
    // other than 0 turns the answer into a refusal. The address and time stamp must reach the
    // client when the A stands.
    ucp_hooks()->receive_message = [](connectorthread_t *, ucp_op_t *op, ucp_resp_t *resp) {
        if (intake().make_entry) resp->qe = qe_create();
        resp->respop->a_or_n = 'A';
        vbuf_appendbuf(&resp->respop->field_adc, &op->field_adc);
        vbuf_append(&resp->respop->field_scts, "311224235959");
    };
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *id) {
        // Stands in for the engine's intake and takes over the entry, which is why it is freed
        // here for refused results as well. An id is written only for result 0.
        intake().received++;
        const int rc = intake().result;
        if (rc == 0) snprintf(id->s, sizeof id->s, "%s", "4242");
        qe_free0(qe);
        return rc;
    };
    intake().received = 0;
    auto client = logged_in("ucpin");
    ASSERT_NE(client, nullptr);
    // A result such as 20 becomes code 4 with the number itself as the text, so the client sees
    // "20". Result 16 keeps code 4 but has no text.
    const struct {
        int result;
        char a_or_n;
        int ec;
        const char *sm;
    } cases[] = {{0, 'A', 0, ""},
                 {20, 'N', 4, "20"},
                 {11, 'N', 4, "11"},
                 {17, 'N', 4, "17"},
                 // The reservation of the user's charge found no credit: the
                 // answer of the credit check before the intake.
                 {16, 'N', 4, ""}};
    int trn = 20;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.result);
        intake().result = k.result;
        ASSERT_TRUE(client->send(++trn, 'O', UCP_OP_SUBMIT, [](ucp_op_t *op) {
            vbuf_append(&op->field_adc, "0612345678");
            op->field_mt = 3;
            vbuf_append(&op->field_msg, "4869");
        }));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->trn(), trn);
        EXPECT_EQ(r->op.a_or_n, k.a_or_n);
        EXPECT_EQ(r->op.field_ec, k.ec);
        EXPECT_EQ(str(r->op.field_sm), k.sm);
        if (k.a_or_n == 'A') {
            EXPECT_EQ(str(r->op.field_adc), "0612345678");
            EXPECT_EQ(str(r->op.field_scts), "311224235959");
        }
    }
    // One for each case: the refused messages, the one without credit included, got as far as the
    // intake, and none was handed over twice.
    EXPECT_EQ(intake().received, 5);
}

// The gate queues the message before the answer is written: from before
// the gate until the answer has left for the client its id is owed an
// answer (a notification on it waits), and a refused message owes none
// after its refusal.
struct Owed {
    // Written on the engine's thread and read by the test's. The -1 means not seen yet, which
    // differs from both 0 and 1 that connector_answer_isowed gives here.
    std::atomic<int64_t> next{9300};
    std::atomic<int64_t> last{-1};
    std::atomic<int> owed_in_gate{-1};
};
Owed &owed() {
    static Owed o;
    return o;
}

TEST_F(UcpSessionConcurrency, AnswerIsOwedFromBeforeTheGateUntilItHasLeft) {
    ucp_hooks()->receive_message = [](connectorthread_t *, ucp_op_t *op, ucp_resp_t *resp) {
        resp->qe = qe_create();
        // The id is fixed before the entry leaves this function, as number and as text ("9300" for
        // the first), so that the gate can ask about the very same id.
        resp->qe->id_private = owed().next++;
        snprintf(resp->qe->id_s, sizeof resp->qe->id_s, "%lld", static_cast<long long>(resp->qe->id_private));
        resp->respop->a_or_n = 'A';
        vbuf_appendbuf(&resp->respop->field_adc, &op->field_adc);
    };
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *id) {
        // Both values are taken while the entry is still there; qe_free0 below ends it, after
        // which id_private may no longer be read.
        owed().last = qe->id_private;
        owed().owed_in_gate = connector_answer_isowed(qe->id_private);
        const int rc = intake().result;
        if (rc == 0) snprintf(id->s, sizeof id->s, "%s", qe->id_s);
        qe_free0(qe);
        return rc;
    };
    auto client = logged_in("ucpin");
    ASSERT_NE(client, nullptr);
    int trn = 30;
    for (const int result : {0, 20}) {
        SCOPED_TRACE(result);
        intake().result = result;
        // Without the reset a 1 left by the first round would let the second pass even if its gate
        // had not been reached.
        owed().owed_in_gate = -1;
        ASSERT_TRUE(client->send(++trn, 'O', UCP_OP_SUBMIT, [](ucp_op_t *op) {
            vbuf_append(&op->field_adc, "0612345678");
            op->field_mt = 3;
            vbuf_append(&op->field_msg, "4869");
        }));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->trn(), trn);
        EXPECT_EQ(r->op.a_or_n, result == 0 ? 'A' : 'N');
        EXPECT_EQ(owed().owed_in_gate.load(), 1);
        // The client can have the answer in hand before the session's thread has noted that it
        // left, so the end of the debt is waited for and not checked once.
        const int64_t id = owed().last;
        EXPECT_TRUE(eventually([&] { return connector_answer_isowed(id) == 0; }));
    }
    intake().result = 0;
}

TEST_F(UcpSessionConcurrency, TransmitOnlyModeRefusesMessagesOfABoundSession) {
    // This part would acknowledge any message, so the refusal with 4 below must come from the
    // mode. With no message part installed the code would be 3.
    ucp_hooks()->receive_message = [](connectorthread_t *, ucp_op_t *, ucp_resp_t *resp) {
        resp->respop->a_or_n = 'A';
    };
    // Returning 0 with the response left untouched is enough for the client to get an 'A'.
    ucp_hooks()->receive_notification = [](connectorthread_t *, ucp_op_t *, ucp_resp_t *) { return 0; };
    auto client = logged_in("ucpin", [](connector_t *c) { c->mode = 1; });
    ASSERT_NE(client, nullptr);
    // A notification is served whatever the MODE; messages are not.
    ask_all(client.get(), {
                              {"51 submit", UCP_OP_SUBMIT, 'N', 4},
                              {"53 notification", UCP_OP_NOTIFICATION, 'A', 0},
                              {"31 alert", UCP_OP_MT_ALERT, 'A', 0},
                          });
}

// ---- client side ---------------------------------------------------------------------------------

TEST_F(UcpSessionConcurrency, OutgoingLoginCarriesTheConnectorsSettingsAndKeepsAlive) {
    UcpCentre centre;
    connector_t *c = ucp_connector("ucpout", 2, centre.port(), [](connector_t *c) {
        connector_option_add(c, ZRP_KEY_USERNAME, "gwuser");
        connector_option_add(c, ZRP_KEY_PASSWORD, "Gw-pw");
        connector_option_add(c, ZRP_KEY_AUTHTON, "6");
        connector_option_add(c, ZRP_KEY_AUTHNPI, "5");
        // The interval of 1 brings the keep-alive within the read's ten seconds. The first number
        // of 40 makes the sequence visible: the log-in has 40, the first alert 41, the second 42.
        c->keepalive = 1;
        c->first_trn = 40;
    });
    install_pipeline();
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    auto login = peer->read();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->ot(), UCP_OP_SESSION_MANAGEMENT);
    EXPECT_EQ(login->o_r(), 'O');
    EXPECT_EQ(login->trn(), 40);
    EXPECT_EQ(str(login->op.field_oadc), "gwuser");
    EXPECT_STREQ(zrp_oh_get(&login->op.oh, UCP_FIELD_OTON), "6");
    EXPECT_STREQ(zrp_oh_get(&login->op.oh, UCP_FIELD_ONPI), "5");
    EXPECT_EQ(login->op.field_styp, 1);
    EXPECT_EQ(str(login->op.field_pwd), "47772D7077");  // upper-case hex
    EXPECT_STREQ(zrp_oh_get(&login->op.oh, UCP_FIELD_VERS), "0100");
    // Checked before the centre answers: a log-in that was merely sent must not count as a bound
    // session.
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_NE(cc_getstate(cc), OQATHREADSTATE_BOUND);
    ASSERT_TRUE(peer->ack(login->trn(), UCP_OP_SESSION_MANAGEMENT));
    EXPECT_TRUE(eventually([&] { return cc_getstate(cc) == OQATHREADSTATE_BOUND; }));

    // The keep-alive goes out once the session is bound and idle, with the
    // next TRN; its answer frees it again.
    auto ping = peer->read();
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->ot(), UCP_OP_MT_ALERT);
    EXPECT_EQ(ping->trn(), 41);
    EXPECT_EQ(str(ping->op.field_adc), "gwuser");
    EXPECT_EQ(str(ping->op.field_npid), "0539");
    ASSERT_TRUE(peer->ack(ping->trn(), UCP_OP_MT_ALERT));
    // Number 41 is free again after its answer, yet the next alert has 42: the counter moves on
    // and does not go back to the lowest free number.
    auto next = peer->read();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->ot(), UCP_OP_MT_ALERT);
    EXPECT_EQ(next->trn(), 42);
    EXPECT_GE(journal().count([](const Record &r) { return is_event(r, "ucpout", CONNECTOR_EVENT_LOGIN); }), 1u);

    // The centre's alert is answered like any request of a bound session.
    ASSERT_TRUE(peer->send(7, 'O', UCP_OP_MT_ALERT, [](ucp_op_t *op) { vbuf_append(&op->field_adc, "1"); }));
    // Further keep-alives can arrive ahead of the answer. The loop acknowledges each of these
    // requests and stops at the first response, or at null when nothing came.
    std::unique_ptr<Rec> r;
    while ((r = peer->read()) != nullptr && r->o_r() == 'O') peer->ack(r->trn(), r->ot());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->trn(), 7);
    EXPECT_EQ(r->op.a_or_n, 'A');
}

TEST_F(UcpSessionConcurrency, WithoutPasswordTheSessionIsBoundWithoutLogin) {
    UcpCentre centre;
    // The keep-alive is switched on so that a bound session has something to send. With no
    // password set, it has to be the first record on the wire.
    connector_t *c = ucp_connector("ucpout", 2, centre.port(), [](connector_t *c) { c->keepalive = 1; });
    install_pipeline();
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    auto first = peer->read();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ot(), UCP_OP_MT_ALERT);  // no operation 60 at all
    // No user name is configured, so the alert carries "0" where the other test sees "gwuser".
    EXPECT_EQ(str(first->op.field_adc), "0");
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
}

TEST_F(UcpSessionConcurrency, RefusedOutgoingLoginIsAConnectFailureWithItsCode) {
    const struct {
        const char *what;
        std::function<void(ucp_op_t *)> answer;
        // The code the log-in event must carry: 7 is passed on from the centre, and a refusal with
        // code 0 is recorded as 2, so that it cannot be read as success.
        int status;
    } cases[] = {
        {"NACK 07", [](ucp_op_t *op) { ucp_set_response_error(op, 7, "denied"); }, 7},
        // A refusal without a code must not count as a log-in.
        {"NACK without EC", [](ucp_op_t *op) { ucp_set_response_error(op, 0, nullptr); }, 2},
    };
    // Installed once: the first case's connector still runs during the second.
    install_pipeline();
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        UcpCentre centre;
        // Each round has its own name, because the journal is shared and the event is looked up by
        // name; a match left from the first round would otherwise satisfy the second.
        const std::string name = "ucpout" + std::to_string(n++);
        connector_t *c = ucp_connector(name, 2, centre.port(), [](connector_t *c) {
            connector_option_add(c, ZRP_KEY_PASSWORD, "pw");
        });
        connector_start_threads();
        auto peer = centre.accept();
        ASSERT_NE(peer, nullptr);
        auto login = peer->read();
        ASSERT_NE(login, nullptr);
        ASSERT_EQ(login->ot(), UCP_OP_SESSION_MANAGEMENT);
        ASSERT_TRUE(peer->send(login->trn(), 'R', UCP_OP_SESSION_MANAGEMENT, k.answer));
        EXPECT_TRUE(eventually([&] {
            return journal().count([&](const Record &r) {
                       // The log-in event, failed, with the centre's code.
                return is_event(r, name, CONNECTOR_EVENT_LOGIN) && r.code == k.status && (r.flags & 0x1) == 0;
                   }) > 0;
        }));
        connectorchild_t *cc = connector_getchild(c, 0);
        ASSERT_NE(cc, nullptr);
        EXPECT_NE(cc_getstate(cc), OQATHREADSTATE_BOUND);
        // Set before the round ends, when the centre and its listening port go away while the
        // connector is still registered.
        connector_setflags(c, 0, CF0_HOLD);
    }
}

TEST_F(UcpSessionConcurrency, NinetyNineRequestsOutstandingAndTheNextWaitsForAFreedNumber) {
    UcpCentre centre;
    ucp_connector("ucpout", 2, centre.port(), [](connector_t *c) {
        // Both limits equal the number of transaction numbers, so neither holds the writer back
        // before the 99th request.
        c->opsmaxoutstanding = c->opsmaxpending = 99;
        c->opsentexpires = 120;
    });
    install_pipeline();
    // Queued before the threads start, 11 more than there are numbers, so the writer is sure to
    // run into the full table.
    for (int i = 1; i <= 110; ++i) queue_push(line_message(i, std::string("m").append(std::to_string(i))));
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    // A set drops repeats, so size 99 with 1 as the smallest and 99 as the largest proves that
    // each number was used exactly once. The texts are kept by number to recognise a message sent
    // twice.
    std::set<int> trns;
    std::map<int, std::string> text_of;
    for (int i = 0; i < 99; ++i) {
        auto r = peer->read();
        ASSERT_NE(r, nullptr) << i;
        ASSERT_EQ(r->ot(), UCP_OP_SUBMIT);
        EXPECT_EQ(r->op.field_mt, 3);
        EXPECT_EQ(str(r->op.field_adc), "4670000002");
        EXPECT_EQ(str(r->op.field_oadc), "4670000001");
        trns.insert(r->trn());
        text_of[r->trn()] = str(r->op.field_msg);
    }
    EXPECT_EQ(trns.size(), 99u);
    EXPECT_EQ(*trns.begin(), 1);
    EXPECT_EQ(*trns.rbegin(), 99);
    // Every number is taken: the writer waits.
    EXPECT_EQ(peer->read(1500), nullptr);

    // One answer frees its number; the next request takes it at the
    // writer's next one-second retry.
    ASSERT_TRUE(peer->send(37, 'R', UCP_OP_SUBMIT, [](ucp_op_t *op) {
        op->a_or_n = 'A';
        vbuf_append(&op->field_adc, "4670000002");
        vbuf_append(&op->field_scts, "311224235959");
    }));
    auto again = peer->read(5000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->trn(), 37);
    EXPECT_EQ(again->ot(), UCP_OP_SUBMIT);
    // A different text shows that number 37 now carries a new message and not the answered one
    // again.
    EXPECT_NE(str(again->op.field_msg), text_of[37]);
    EXPECT_EQ(peer->read(1500), nullptr);
    EXPECT_TRUE(eventually([] {
        return journal().count([](const Record &r) { return r.what == "log" && (r.flags & 0x1) != 0; }) >= 1;
    }));

    // Answer everything: the rest follow, still within 1..99.
    auto ack_submit = [&](int trn) {
        return peer->send(trn, 'R', UCP_OP_SUBMIT, [](ucp_op_t *op) {
            op->a_or_n = 'A';
            vbuf_append(&op->field_adc, "x");
            vbuf_append(&op->field_scts, "311224235959");
        });
    };
    // Number 37 is skipped because it was already answered once and now stands for the hundredth
    // message, which is answered separately after the loop.
    for (int trn : trns) {
        if (trn != 37) {
            ASSERT_TRUE(ack_submit(trn));
        }
    }
    ASSERT_TRUE(ack_submit(37));
    // The 99 first requests and the one that took over 37 have been read, so ten are left. Each is
    // answered at once, which keeps numbers free for the rest.
    int got = 100;
    while (got < 110) {
        auto r = peer->read();
        ASSERT_NE(r, nullptr) << got;
        EXPECT_GE(r->trn(), 1);
        EXPECT_LE(r->trn(), 99);
        ASSERT_TRUE(ack_submit(r->trn()));
        ++got;
    }
    EXPECT_TRUE(eventually([] {
        return journal().count([](const Record &r) { return r.what == "log" && (r.flags & 0x1) != 0; }) >= 110;
    }));
}

TEST_F(UcpSessionConcurrency, AnAddressThatWouldBreakTheRecordIsNeverSent) {
    UcpCentre centre;
    ucp_connector("ucpout", 2, centre.port(), [](connector_t *c) { c->opsmaxoutstanding = c->opsmaxpending = 10; });
    install_pipeline();
    // The slash in the sender makes send_as_ia5 return 9. The message goes into the queue first,
    // so the good one has to get past it.
    QE *bad = line_message(1, "cut");
    qe_option_replace(bad, ZRP_KEY_SOURCEADDR, "12/34");
    queue_push(bad);
    queue_push(line_message(2, "whole"));
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    // Only the second message goes out, with its number 1: the refused one
    // took none for good.
    auto r = peer->read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ot(), UCP_OP_SUBMIT);
    EXPECT_EQ(r->trn(), 1);
    EXPECT_EQ(str(r->op.field_oadc), "4670000001");
    EXPECT_EQ(str(r->op.field_msg), "77686F6C65");
    // The first ended, failed with result 9 when it was to be sent.
    EXPECT_TRUE(eventually([] {
        // In the flags the lowest bit is success and the bits from 8 up are the event at which the
        // message ended. Asking for both, with code 9, rules out a failure at some other stage.
        return journal().count([](const Record &r) {
                   return r.what == "log" && r.text == "1" && r.code == 9 && (r.flags & 0x1) == 0 &&
                          (r.flags >> 8) == CONNECTOR_EVENT_SEND;
               }) > 0;
    }));
}

// ---- transaction numbers --------------------------------------------------------------------------

class UcpTrn : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        *ucp_hooks() = ucp_hooks_t{};
        zavtest::fill_empty_hook_slots();
        // The child has no threads of its own, so the number functions are called from the test's
        // thread and nothing else takes or frees a number. The bound state is set by hand because
        // no log-in takes place.
        c_ = ucp_bare("trn");
        cc_ = threadless_child(c_);
        ASSERT_NE(cc_, nullptr);
        ct_ = connectorthread_create(cc_);
        cc_setstate(cc_, OQATHREADSTATE_BOUND);
    }
    void TearDown() override {
        // The thread object was created on the child, so it goes before the base clears up the
        // connectors.
        connectorthread_free(ct_);
        Sessions::TearDown();
    }
    connector_t *ucp_bare(const std::string &name) {
        return session_connector(name, 2, 1, "1", nullptr, [](connector_t *c) {
            c->protocol = PROTOCOL_UCP;
            ucp_func_setup(c);
            c->persistent_instances = 0;
        });
    }
    void start_at(int first) {
        // The counter is shared and is written under its lock. Setting up the table after that
        // gives every call a fresh start with all numbers free.
        mutex_lock(cc_->trnlock);
        cc_->trn = first;
        mutex_unlock(cc_->trnlock);
        ucp_trninfo_init(cc_);
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

TEST_F(UcpTrn, NumbersWrapFrom99To1AndStartInRange) {
    const struct {
        int first;
        std::vector<int> want;
    } cases[] = {
        {98, {98, 99, 1, 2}},
        {1, {1, 2, 3}},
        {0, {1, 2}},     // a counter of 0 starts at 1
        {150, {1, 2}},   // so does one above 99
        {-4, {1, 2}},
    };
    // Starting afresh matters: the second case expects 1 and 2, which the first has just taken
    // without giving them back.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.first);
        start_at(k.first);
        std::vector<int> got;
        for (size_t i = 0; i < k.want.size(); ++i) got.push_back(ucp_trninc(ct_));
        EXPECT_EQ(got, k.want);
    }
    // Busy numbers are skipped; a cleared one is found again on the next lap.
    start_at(1);
    // Taking all 99 brings the counter to the wrap, so the search goes on from 1. It meets 3
    // before 50 although 50 was cleared first: the order is by number, not by time of release.
    for (int i = 1; i <= 99; ++i) ASSERT_EQ(ucp_trninc(ct_), i);
    ucp_clear_trn(cc_, 50);
    ucp_clear_trn(cc_, 3);
    EXPECT_EQ(ucp_trninc(ct_), 3);
    EXPECT_EQ(ucp_trninc(ct_), 50);
}

TEST_F(UcpTrn, ClearingIgnoresNumbersOutsideTheTableAndWarnsOfFreeOnes) {
    zavtest::LogDir logs;
    start_at(1);
    EXPECT_EQ(ucp_trninc(ct_), 1);
    ucp_clear_trn(cc_, 1);
    // The first call frees the number; this second one finds it free and is the one that logs the
    // warning.
    ucp_clear_trn(cc_, 1);
    for (int bad : {-1, 100, 4711}) ucp_clear_trn(cc_, bad);
    EXPECT_NE(logs.read("general").find("Tried to clear trn 1, which was already free."), std::string::npos);
    // Without a table nothing happens.
    ucp_trninfo_free(cc_);
    // Must return without touching the missing table, and must not create a new one either.
    ucp_clear_trn(cc_, 1);
    EXPECT_EQ(cc_->trndata, nullptr);
}

TEST_F(UcpTrn, AFullTableWaitsUntilAnAnswerFreesANumber) {
    zavtest::LogDir logs;
    start_at(1);
    for (int i = 1; i <= 99; ++i) ASSERT_EQ(ucp_trninc(ct_), i);
    // The number comes back after 300 ms, but the waiting call looks again only after a pause of
    // about a second. That is why at least 900 ms are expected, and the upper limit shows that the
    // first look after the release found it.
    std::thread answer([this] {
        std::this_thread::sleep_for(300ms);
        ucp_clear_trn(cc_, 64);
    });
    const auto start = Clock::now();
    EXPECT_EQ(ucp_trninc(ct_), 64);
    const auto waited = Clock::now() - start;
    answer.join();
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
    EXPECT_NE(logs.read("general").find("Can't find a free trn value! Pausing, and trying again..."),
              std::string::npos);

    // A session that ends meanwhile gets none.
    cc_setflags(cc_, CCF_TERMINATE);
    // Number 64 was taken again above, so the table is full once more. The call has to give up
    // because of the flag and not return a number.
    EXPECT_EQ(ucp_trninc(ct_), -1);
}

// ---- deferred answers -------------------------------------------------------------------------------

class UcpDeferred : public UcpTrn {
protected:
    void SetUp() override {
        UcpTrn::SetUp();
        // A socket pair replaces the network: the session writes to sv_[0] through its own
        // descriptor object, and the peer reads from and owns sv_[1].
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        ASSERT_EQ(fd_fb_create(cc_->FD, sv_[0]), 0);
        peer_ = std::make_unique<UcpPeer>(sv_[1]);
    }
    void TearDown() override {
        peer_.reset();
        UcpTrn::TearDown();
    }
    // The next record the centre reads once the session's writer has
    // written the answers queued for it (an answer from outside the
    // reader and the writer waits for the writer), or nothing within ms.
    std::unique_ptr<Rec> answer(int ms = 10000) {
        // No engine thread runs here, so queued answers stay where they are until this call plays
        // the writer for one round. The writer is gone before the read, by which time the bytes
        // are in the socket.
        connectorthread_t *writer = connectorthread_create(cc_);
        if (writer == nullptr) return nullptr;
        ct_update2(writer, CT_UPDATE_STATE);
        writer->flags = 2;
        connector_send_replies(writer);
        connectorthread_free(writer);
        return peer_->read(ms);
    }
    // Builds an entry as a proxied request leaves it behind: the client's number and operation,
    // the fields for a positive answer, the session to answer on, and the function that sends the
    // answer. The free function covers an entry that ends before it was answered.
    QE *owed(int trn, int operation) {
        QE *qe = qe_create();
        qe->proxydata = ucp_pd_create(trn, operation, "0612345678", "311224235959");
        qe->proxydata_free = ucp_pd_free;
        static_cast<ucp_pd_t *>(qe->proxydata)->cc = cc_;
        qe->post_response = ucp_post_response;
        return qe;
    }
    int sv_[2] = {-1, -1};
    std::unique_ptr<UcpPeer> peer_;
};

TEST_F(UcpDeferred, OwedAnswersGoToTheClientWithTheStoredFields) {
    const struct {
        int operation;
        int status;
        char a_or_n;
        int ec;
        const char *adc;
    } cases[] = {
        {UCP_OP_SUBMIT, 0, 'A', 0, "0612345678"},
        {UCP_OP_CALL_INPUT, 0, 'A', 0, "0612345678"},
        {UCP_OP_SUBMIT, 0x45, 'N', 27, ""},  // no partner to translate for: 27
    };
    int trn = 60;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.status);
        QE *qe = owed(++trn, k.operation);
        // The first argument is null, so there is no partner whose error table could translate the
        // status; 0x45 then ends as 27.
        qe->post_response(nullptr, qe, k.status);
        // Both are cleared once the answer is made, so the same request cannot be answered a
        // second time and freeing the entry finds no data left to release.
        EXPECT_EQ(qe->proxydata, nullptr);
        EXPECT_EQ(qe->post_response, nullptr);
        qe_free0(qe);
        auto r = answer();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->trn(), trn);
        EXPECT_EQ(r->ot(), k.operation);
        EXPECT_EQ(r->op.a_or_n, k.a_or_n);
        EXPECT_EQ(r->op.field_ec, k.ec);
        EXPECT_EQ(str(r->op.field_adc), k.adc);
        if (k.a_or_n == 'A') {
            EXPECT_EQ(str(r->op.field_scts), "311224235959");
        }
    }
    push_reply(cc_, 77, UCP_OP_DELETE);
    auto r = answer();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->trn(), 77);
    EXPECT_EQ(r->op.a_or_n, 'A');
    EXPECT_EQ(r->op.header.datalen, 4);  // "A///"
}

TEST_F(UcpDeferred, AProxiedLoginBindsTheClientOnlyWhenThePartnerAccepted) {
    const struct {
        int status;
        char a_or_n;
        bool bound;
    } cases[] = {{13, 'N', false}, {0, 'A', true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.status);
        // Put back in each round, so that the bound state of the second case comes from its own
        // answer and the refused first one has something to leave unchanged.
        cc_setstate(cc_, OQATHREADSTATE_CONNECTED);
        QE *qe = qe_create();
        qe_option_addint(qe, ZRP_KEY_STATUS, k.status);
        ucp_post_login_response(cc_, qe, 9);
        auto r = answer();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->trn(), 9);
        EXPECT_EQ(r->ot(), UCP_OP_SESSION_MANAGEMENT);
        EXPECT_EQ(r->op.a_or_n, k.a_or_n);
        EXPECT_EQ(cc_getstate(cc_) == OQATHREADSTATE_BOUND, k.bound);
    }
}

// The expected values are sums of bits: 0x02 for a request, 0x01 when it carries a message, 0x10
// for the log-in operation and 0x04 for the others. A submission with a message is 4 + 2 + 1 =
// 0x07, a log-in request 0x10 + 2 = 0x12.
TEST(UcpPendingFlags, EachRecordGetsItsPipelineFlags) {
    const struct {
        int ot;
        char o_r;
        int msg;
        int want;
    } cases[] = {
        {UCP_OP_SESSION_MANAGEMENT, 'O', 0, 0x12}, {UCP_OP_SESSION_MANAGEMENT, 'R', 0, 0x10},
        {UCP_OP_MT_ALERT, 'O', 0, 0x06},           {UCP_OP_MT_ALERT, 'R', 0, 0x04},
        {UCP_OP_SUBMIT, 'O', 1, 0x07},             {UCP_OP_SUBMIT, 'R', 0, 0x04},
        {UCP_OP_DELIVERY, 'O', 1, 0x07},           {UCP_OP_NOTIFICATION, 'O', 0, 0x06},
    };
    for (const auto &k : cases) {
        ucp_op_t op;
        ucp_op_init(&op, nullptr, 0);
        op.header.operation = k.ot;
        op.header.o_r = k.o_r;
        EXPECT_EQ(ucp_pending_flags(&op, k.msg), k.want) << k.ot << k.o_r;
        ucp_op_clear(&op);
    }
}

// A centre that reports on a message before (or in the same write as) its
// answer to the submission: the notification is read while the answer
// that gives the record its reference is still in flight.  It is held,
// unanswered, and acknowledged once that answer is applied and the report
// found its record.
class UcpHeldNotification : public UcpDeferred {
protected:
    void SetUp() override {
        UcpDeferred::SetUp();
        // Comes after the base set-up, which empties the UCP hooks and would undo anything
        // installed before it.
        ucp_dlr_install();
        ct_update2(ct_, CT_UPDATE_STATE);
        // These settings are global to the program, so TearDown has to put each of them back. With
        // the spool in a temporary directory the receipt store starts out empty.
        persistfiles = 0;
        persistdlrs = 0;
        ldb_set_spooldir(spool_.path().c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        dlr_db_setbackend(BACKEND_LEVELDB);
        dlrreceipt_install();
        zavtest::engine_charge_nothing();
        ASSERT_EQ(dlr_init(), 0);
        // The connector the message came from. Reports are queued on it, and its one child,
        // without threads, is what dlr_add is given; with nothing draining the queue, reports()
        // can count them.
        in_ = connector_create("heldin");
        in_->type = 1;
        in_->force_dcs = -1;
        in_->instances = 1;
        connector_add(in_);
        ASSERT_NE(threadless_child(in_), nullptr);
    }
    void TearDown() override {
        // The receipt store is shut down before its backend and spool directory are changed back,
        // and the base comes last because it removes the connectors.
        dlr_shutdown();
        dlr_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        dlr_db_setbackend(BACKEND_TC);
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
        persistfiles = 1;
        persistdlrs = 1;
        UcpDeferred::TearDown();
    }
    // The centre's 53 on the message it knows as scts.
    void notify(int trn, const char *scts) {
        // Hands the record to the session as if it had just been read, on the test's own thread.
        // The op is cleared on return even when the notification is held, so the later answer has
        // to come from what the session kept.
        ucp_op_t op;
        ucp_op_init(&op, nullptr, 0);
        op.header.trn = trn;
        op.header.operation = UCP_OP_NOTIFICATION;
        op.header.o_r = 'O';
        vbuf_append(&op.field_adc, "46701234567");
        vbuf_append(&op.field_oadc, "4670");
        vbuf_append(&op.field_scts, scts);
        op.field_dst = 0;
        ucp_process_op(ct_, &op, nullptr);
        ucp_op_clear(&op);
    }
    // Reports queued for the originator, taken.
    int reports() {
        // Counting empties the queues, so each call tells only what was added since the last one.
        // The entries are collected first and freed after the walk over the queues is over.
        std::vector<QE *> got;
        connector_foreach_queue(
            in_,
            [](list_t *l, void *arg) {
                for (QE *qe; (qe = static_cast<QE *>(list_extractfirst(l))) != nullptr;)
                    static_cast<std::vector<QE *> *>(arg)->push_back(qe);
            },
            &got);
        for (QE *qe : got) qe_free0(qe);
        return static_cast<int>(got.size());
    }
    zavtest::TmpDir spool_;
    connector_t *in_ = nullptr;
};

TEST_F(UcpHeldNotification, AnsweredOnceTheSubmissionsAnswerGaveItsRecord) {
    QE *qe = qe_create_at(1000);
    // The addresses are the same ones that notify() sends, so the time stamp, which the record
    // does not have yet, is all that keeps the two apart.
    qe_option_add(qe, ZRP_KEY_ID, "7001");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
    dlr_add(connector_getchild(in_, 0), qe, DLRVALUE_FINAL);
    // The submission is written; the centre's notification comes first.
    opsent_t *sent = opsent_create();
    // An operation without an answer on the session's list is what makes the notification wait: as
    // long as number 11 is open, a missing record may still get its reference.
    sent->trn = 11;
    cc_opssent_append(cc_, sent);
    notify(41, "151226120000");
    EXPECT_EQ(answer(300), nullptr) << "a notification was answered before it found its record";
    EXPECT_EQ(reports(), 0);
    // The answer to the submission is applied: the notification finds the
    // record it gave its reference, and only now the centre hears of it.
    opresponse_t r{};
    // Takes the operation off the list and leaves it in r.op, which the test then has to free.
    // From here the order counts: the record gets its reference, the answer is marked as settled
    // with the operation's sequence number, the operation is freed, and only then are the held
    // notifications tried again.
    ASSERT_EQ(cc_response_take(cc_, 11, &r), 1);
    dlr_update(cc_, qe, "151226120000");
    cc_answer_settled(cc_, r.op->seq);
    opsent_free(r.op);
    dlr_retry_unmatched(cc_);
    auto ack = answer();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->trn(), 41);
    EXPECT_EQ(ack->ot(), UCP_OP_NOTIFICATION);
    EXPECT_EQ(ack->o_r(), 'R');
    EXPECT_EQ(ack->op.a_or_n, 'A');
    EXPECT_EQ(reports(), 1);
    // The count of held notifications must return to zero, or the connector would go on treating
    // one as waiting.
    EXPECT_EQ(c_->dlr_held, 0);

    // Nothing in flight: a notification that matches nothing is answered
    // at once.
    notify(42, "151226120001");
    auto now = answer();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->trn(), 42);
    EXPECT_EQ(now->op.a_or_n, 'A');
    EXPECT_EQ(reports(), 0);
    qe_free0(qe);
}

}  // namespace
