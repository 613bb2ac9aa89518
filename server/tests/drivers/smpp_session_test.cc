// SMPP sessions over real sockets on 127.0.0.1, run by the connector
// engine's own threads: the message-centre side (binds checked against a
// users file, the answers before and after a bind, unknown commands, length
// errors, unbind), the client side (the bind by MODE and interface
// version, enquire_link, unbind) and, when Debian's Net::SMPP is installed,
// both roles against that independent implementation.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>

#include "support/engine_seams.h"
#include "support/file_env.h"
#include "support/hexstr.h"
#include "support/hook_standins.h"
#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "drivers/firstframe.h"
#include "drivers/smpp_session.h"
#include "drivers/smpp_status.h"
#include "engine/connectorintake.h"
#include "engine/lineproto.h"

namespace {

using namespace linetest;

// The initialiser does the work: it runs during static initialisation, so the environment is
// registered before main can start the tests.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// ---- a PDU peer of our own -------------------------------------------------------------

struct Pdu {
    // Initialising here and clearing in the destructor pairs the two codec calls for each object.
    // Copying is deleted because a plain copy of op would share its buffers, and both copies would
    // then clear them.
    Pdu() { smpp_op_init(&op, nullptr, 0); }
    ~Pdu() { smpp_op_clear(&op); }
    Pdu(const Pdu &) = delete;
    Pdu &operator=(const Pdu &) = delete;
    uint32_t cmd() const { return op.header.command_id; }
    uint32_t status() const { return op.header.command_status; }
    int seq() const { return op.header.trn; }
    // Takes the length from the buffer and not from a terminator, so a NUL inside a field stays in
    // the string and shows up in a comparison.
    std::string text(const vbuf_t &v) const { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }
    smpp_op_t op;
    // Set only by SmppPeer::read, as header plus body. An answer without a body gives 16, which is
    // how the tests tell a bare header from an answer with empty fields; it stays 0 on a Pdu built
    // for sending.
    int length = 0;  // command_length as it came
};

// One end of an SMPP connection, written and read with the codec.
class SmppPeer {
public:
    // Takes over the descriptor: the destructor closes it, so the caller must not. Dropping a peer
    // is therefore also how a test hangs up on the connector.
    explicit SmppPeer(int fd) : fd_(fd) {}
    ~SmppPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    SmppPeer(const SmppPeer &) = delete;
    SmppPeer &operator=(const SmppPeer &) = delete;

    bool send_raw(const std::string &bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program. There is no loop for a short write: sending
        // fewer bytes than asked counts as failure.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // A request or response with the fields fill sets.
    bool send(uint32_t cmd, int seq, const std::function<void(smpp_op_t *)> &fill = nullptr,
              uint32_t status = 0) {
        Pdu p;
        p.op.header.command_id = cmd;
        p.op.header.command_status = status;
        p.op.header.trn = seq;
        // Runs after the header fields are set, so fill can also change those. It gets a freshly
        // initialised op, which matters to callers that append to buffers.
        if (fill) fill(&p.op);
        vbuf_t out;
        vbuf_init0(&out);
        // A failed encode short-circuits the send, so nothing of a half-built PDU reaches the
        // socket. The result is kept in ok so that the buffer is freed on both paths.
        const bool ok = smpp_op_encode(&p.op, &out, 34) >= 0 &&
                        send_raw(std::string(vbuf_tostring(&out), vbuf_length(&out)));
        vbuf_freeptr(&out);
        return ok;
    }
    bool bind(uint32_t cmd, int seq, const std::string &user, const std::string &password, int version = 0x34) {
        // The version handed in is the byte on the wire, 0x34 for 3.4, while the codec and the
        // connector settings use the decimal 34. The fixed 34 in send steers the encoding only, so
        // a bind can claim 0x50 and still be written in the 3.4 layout. The two address bytes are
        // set because they would otherwise go out as 0xFF.
        return send(cmd, seq, [&](smpp_op_t *op) {
            vbuf_append(&op->system_id, user.c_str());
            vbuf_append(&op->password, password.c_str());
            op->interface_version = version;
            op->addr_ton = 0;
            op->addr_npi = 0;
        });
    }
    // The next PDU, or nothing when the connection closed or none came.
    std::unique_ptr<Pdu> read(int ms = 10000) {
        std::string head;
        // The header is read alone first, since only it tells how long the rest is. Each of the
        // two reads gets the full ms, so a PDU that arrives in pieces may take up to twice that
        // time.
        if (!read_exactly(&head, SMPP_HEADER_SIZE, ms)) return nullptr;
        smpp_header_t h;
        smpp_parse_header(reinterpret_cast<const unsigned char *>(head.data()), &h);
        // datalen counts the bytes after the header: 0 for a 16-byte answer, for which no body is
        // read. Checking the range first keeps a wrong length from making the next read wait for
        // bytes that never come.
        if (h.datalen < 0 || h.datalen > SMPP_MAX_DATALEN) return nullptr;
        std::string body;
        if (h.datalen > 0 && !read_exactly(&body, h.datalen, ms)) return nullptr;
        auto p = std::make_unique<Pdu>();
        const std::string all = head + body;
        p->length = static_cast<int>(all.size());
        // The decoder wants header and body in one piece. A decode error gives null just as a
        // timeout or a closed connection does, so a test that must know the connection ended calls
        // closed() as well.
        if (smpp_decode(&p->op, all.data(), static_cast<int>(all.size()), 34) != 0) return nullptr;
        return p;
    }
    // The bytes that come until they end with tail (kept) or the other end
    // closes the connection (*closed set); null when neither happens in
    // time.
    std::optional<std::string> read_until(const std::string &tail, bool *closed, int ms = 10000) {
        std::string got;
        *closed = false;
        // One deadline covers the whole wait, however many pieces the bytes arrive in; the 100 ms
        // polls below only set how often it is looked at.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            // The tail must be the last thing received, not merely be somewhere in the data. It
            // therefore suits a marker sent behind everything else, with no further traffic to
            // follow its answer.
            if (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0) return got;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as the end of the connection. What came before is still returned, and may be empty.
            if (n <= 0) {
                *closed = true;
                return got;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return std::nullopt;
    }
    // True when the other end closed the connection within the time.
    bool closed(int ms = 10000) {
        // Bytes that arrive while waiting are read and thrown away, one at a time, so an answer
        // still in the socket does not hide the close behind it. Read every answer that matters
        // before calling this.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char c;
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    bool read_exactly(std::string *out, int n, int ms) {
        // The bytes already in out count towards n, so callers pass an empty string. On failure
        // the bytes read so far have left the socket, and the stream can no longer be split into
        // PDUs from there.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (static_cast<int>(out->size()) < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            struct pollfd p = {fd_, POLLIN, 0};
            // Waits at most 100 ms at a time, or less when the deadline is nearer. An interrupted
            // poll and one that timed out both go round again and end at the deadline.
            if (poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) != 1) continue;
            char buf[4096];
            // Never asks for more than is still missing: with 10 of 16 header bytes in hand it
            // asks for 6. Otherwise the start of the next PDU would be swallowed here and lost,
            // which matters when answers come back to back.
            const ssize_t got = ::recv(fd_, buf, std::min<size_t>(sizeof buf, n - out->size()), 0);
            if (got <= 0) return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    int fd_;
};

// A plain text message from 4670001 to 4670000 (every byte field set: the
// encoder writes an unset one as 0xFF).
void a_message(smpp_op_t *op) {
    // The text is appended to what the buffers hold, so this must be called once on a fresh op.
    // Callers that need more, such as a message id for query_sm, add it afterwards.
    vbuf_append(&op->sourceaddr, "4670001");
    vbuf_append(&op->destaddr, "4670000");
    vbuf_append(&op->shortmessage, "hi");
    op->sourceaddrton = op->sourceaddrnpi = op->destaddrton = op->destaddrnpi = 1;
    op->esm_class = 0;
    op->registered_delivery = 0;
    op->data_coding = 0;
}

std::unique_ptr<SmppPeer> dial_smpp(const std::string &port) {
    // Null while nothing listens on the port yet. The connector opens its listener on its own
    // threads, so the tests call this through eventually until it succeeds.
    const int fd = connect_local(port);
    return fd < 0 ? nullptr : std::make_unique<SmppPeer>(fd);
}

// ---- the fixture --------------------------------------------------------------------------

class SmppSessionConcurrency : public Sessions {
protected:
    void SetUp() override {
        // The base fixture is set up first and the SMPP parts are added on top. Tests put their
        // own hooks and seams in place after this has run and before they start the connector's
        // threads.
        Sessions::SetUp();
        periodic_init();
        accessuser_install();
        access_install();
        connector_protocol_hooks()->protocol_cleanup = smpp_cleanup_connector;
        *smpp_hooks() = smpp_hooks_t{};
        // Has to follow the reset above, which empties every slot of the SMPP hooks. A test that
        // needs a particular hook assigns it later, over whatever is in the slot.
        zavtest::fill_empty_hook_slots();
    }
    void TearDown() override {
        // Comes first because it stops the connectors: their threads call through the hooks, which
        // must not change under a running session. Only then are the hooks, the reader and the
        // periodic jobs put back.
        Sessions::TearDown();
        *smpp_hooks() = smpp_hooks_t{};
        zavtest::fill_empty_hook_slots();
        smpp_set_reader(nullptr);
        periodic_clear();
    }

    // A registered SMPP connector; port is where it listens (incoming) or
    // connects to (outgoing).
    connector_t *smpp_connector(const std::string &name, int type, const std::string &port,
                                int version = 34, bool version_given = false, int mode = 3) {
        // The settings are made in a callback that session_connector is given. Type 1 is the
        // message-centre side and the tests use 2 for the client side; the defaults, version 34
        // and mode 3, give a 3.4 transceiver.
        return session_connector(name, type, 1, port, nullptr, [&](connector_t *c) {
            c->protocol = PROTOCOL_SMPP;
            c->interfaceversion = version;
            c->mode = mode;
            // The version is set in either case, but the flag marks it as given by the user. On
            // the incoming side it becomes an upper limit for clients only then, as
            // ClientVersionAboveTheAllowedOneIsRefused checks.
            if (version_given) connector_setflags(c, 1, CF1_INTERFACEVERSION_GIVEN);
            smpp_func_setup(c);
            if (type == 1) {
                const std::string file = dir_.file(name + ".users");
                // One user per line, name and password apart by a space. The stream is a
                // temporary, so it is flushed and closed at the semicolon, before accessuser_load
                // opens the file; a named stream would still hold the text in its buffer.
                std::ofstream(file) << "alice Al-plain-pw\nbob Bo-plain-pw\n";
                EXPECT_EQ(accessuser_load(c, file.c_str()), 0);
                // On this side the user name is not a login: it is the system_id that the answer
                // to a successful bind carries. On the outgoing side the three options below
                // become the system_id, password and system_type of the bind that is sent.
                connector_option_add(c, ZRP_KEY_USERNAME, "zavsmsc");
            } else {
                connector_option_add(c, ZRP_KEY_USERNAME, "gwuser");
                connector_option_add(c, ZRP_KEY_PASSWORD, "Gw-pw");
                connector_option_add(c, ZRP_KEY_SYSTEMTYPE, "VMA");
            }
        });
    }

    // An incoming connector serving on its threads, and a client of it.
    std::unique_ptr<SmppPeer> serve_and_dial(const std::string &name, int version = 34, bool given = false) {
        // The port is kept in port_ so that a test can dial the same connector again.
        port_ = zavtest::closed_port("127.0.0.1");
        smpp_connector(name, 1, port_, version, given);
        connector_start_threads();
        std::unique_ptr<SmppPeer> client;
        // The result is not checked here: when no connection could be made the client is still
        // null, and the caller's check reports that.
        eventually([&] { return (client = dial_smpp(port_)) != nullptr; });
        return client;
    }

    // A client bound as transceiver to a new incoming connector; null
    // when the bind was not answered 0.
    std::unique_ptr<SmppPeer> bound_client(const std::string &name) {
        // The bind uses sequence number 1, so tests number their own requests from 2 or higher.
        auto client = serve_and_dial(name);
        if (client == nullptr || !client->bind(SMPP_BIND_TRANSCEIVER, 1, "alice", "Al-plain-pw")) return nullptr;
        auto r = client->read();
        // The move is needed because an operand of ?: is not moved from on return, and a
        // unique_ptr cannot be copied.
        return r != nullptr && r->status() == 0 ? std::move(client) : nullptr;
    }

    // Holds the users files and the Perl scripts, which have to stay there while a connector or a
    // script runs.
    zavtest::TmpDir dir_;
    std::string port_;
};

// The status a request gets, in one row per case.
struct Ask {
    const char *what;
    uint32_t cmd;
    // Kept apart from cmd because the answer is not always cmd with the response bit: an unknown
    // command is answered by a generic_nack.
    uint32_t want_cmd;
    uint32_t want_status;
};

// ---- message-centre side --------------------------------------------------------------------

// A PDU as the codec writes it.
std::string pdu_bytes(uint32_t cmd, int seq, const std::function<void(smpp_op_t *)> &fill = nullptr) {
    Pdu p;
    p.op.header.command_id = cmd;
    p.op.header.trn = seq;
    if (fill) fill(&p.op);
    vbuf_owner out;
    // An EXPECT and not an ASSERT, as a fatal assertion returns without a value and so cannot be
    // used in a function that returns a string. After a failed encode the caller still gets what
    // is in the buffer.
    EXPECT_GE(smpp_op_encode(&p.op, &out, 34), 0);
    return std::string(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
}

std::string be32(uint32_t v) {
    // Most significant byte first, as SMPP sends its integers: 0x7E7E becomes 00 00 7E 7E. The
    // string is built from a list of characters, so the zero bytes are kept; a C string would end
    // at the first one.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The waiting room answers a client that has yet to bind in its stead
// (drivers/firstframe): each request gets the same bytes from both, and
// both decide alike whether the connection waits on for its bind, ends, or
// has sent its bind.  The session's decision shows in what it does next: a
// marker enquire_link behind the request is answered (it waits on), or the
// connection closes (it ends).
TEST_F(SmppSessionConcurrency, TheRoomAnswersBeforeTheBindByteForByteAsTheSession) {
    port_ = zavtest::closed_port("127.0.0.1");
    connector_t *c = smpp_connector("smppin", 1, port_);
    connector_start_threads();
    auto message = [](smpp_op_t *op) {
        a_message(op);
        vbuf_append(&op->messageid, "1");
    };
    // An alert_notification with its (zero) addresses, its header naming
    // them.
    std::string alert = pdu_bytes(SMPP_ALERT_NOTIFICATION, 21) + std::string(6, '\0');
    // The six bytes were added after encoding, so the command_length that the encoder wrote is too
    // small by six. Left as it was, the session would take the addresses for the start of the next
    // PDU.
    alert.replace(0, 4, be32(static_cast<uint32_t>(alert.size())));
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"enquire_link", pdu_bytes(SMPP_ENQUIRE_LINK, 11)},
        {"submit_sm", pdu_bytes(SMPP_SUBMIT_SM, 12, message)},
        {"deliver_sm", pdu_bytes(SMPP_DELIVER_SM, 13, message)},
        {"data_sm", pdu_bytes(SMPP_DATA_SM, 14, message)},
        {"query_sm", pdu_bytes(SMPP_QUERY_SM, 15, message)},
        {"replace_sm", pdu_bytes(SMPP_REPLACE_SM, 16, message)},
        {"cancel_sm", pdu_bytes(SMPP_CANCEL_SM, 17, message)},
        {"submit_multi", pdu_bytes(SMPP_SUBMIT_MULTI, 18, message)},
        {"outbind", pdu_bytes(0x0B, 19)},
        {"unknown command", pdu_bytes(0x77, 20)},
        {"alert_notification", alert},
        {"a response", pdu_bytes(SMPP_RESP | SMPP_ENQUIRE_LINK, 22)},
        {"generic_nack", pdu_bytes(SMPP_GENERIC_NACK, 23)},
        {"unbind", pdu_bytes(SMPP_UNBIND, 24)},
        {"command_length 8", be32(8) + be32(SMPP_ENQUIRE_LINK) + be32(0) + be32(25)},
        {"bind_transceiver", pdu_bytes(SMPP_BIND_TRANSCEIVER, 26, [](smpp_op_t *op) {
             vbuf_append(&op->system_id, "alice");
             vbuf_append(&op->password, "Al-plain-pw");
             op->interface_version = 0x34;
             op->addr_ton = op->addr_npi = 0;
         })},
    };
    // The sequence number lies outside those of the cases, 11 to 26, so the answer to the marker
    // cannot be mistaken for the answer to the request, not even in the enquire_link case.
    const std::string marker = pdu_bytes(SMPP_ENQUIRE_LINK, 0x7E7E);
    // Status 4 is the refusal an unbound session gives. These sixteen bytes therefore also show
    // that the request before the marker did not bind the session, since a bound one would answer
    // with 0.
    const std::string marker_answer = be32(16) + be32(SMPP_RESP | SMPP_ENQUIRE_LINK) + be32(4) + be32(0x7E7E);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        vbuf_owner room;
        // Asked directly, without a socket. The result is negative when the connection is to end,
        // 0 when the request is a bind to be left to the session, and otherwise the number of
        // bytes taken; any answer is put in room.
        const int decision = firstframe_answer_smpp(c, k.bytes.data(), static_cast<int>(k.bytes.size()), &room);
        const std::string room_bytes(vbuf_notnull(&room), static_cast<size_t>(vbuf_length(&room)));
        std::unique_ptr<SmppPeer> client;
        ASSERT_TRUE(eventually([&] { return (client = dial_smpp(port_)) != nullptr; }));
        // Request and marker go out in one write, before any answer is read. A session that ends
        // after the request simply never answers the marker, so no timing is involved in telling
        // the two outcomes apart.
        ASSERT_TRUE(client->send_raw(k.bytes + marker));
        if (decision == 0) {
            // A bind: the session binds (and then answers the marker 0).
            auto r = client->read();
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_BIND_TRANSCEIVER);
            EXPECT_EQ(r->status(), 0u);
            continue;
        }
        bool closed = false;
        const auto got = client->read_until(marker_answer, &closed);
        ASSERT_TRUE(got.has_value()) << "the session neither answered the marker nor ended";
        EXPECT_EQ(closed, decision < 0) << "the room and the session decide differently";
        // A session that waits on has sent its answer followed by that of the marker, so the
        // marker's part is cut off: for enquire_link 32 bytes come and the first 16 are compared.
        // When the session ended, all that came belongs to the request.
        const std::string session_bytes = closed ? *got : got->substr(0, got->size() - marker_answer.size());
        EXPECT_EQ(zavtest::hexstr(session_bytes), zavtest::hexstr(room_bytes));
        if (decision > 0) {
            // The room must take the request whole. A smaller count would leave bytes that are
            // then read as the beginning of the next request.
            EXPECT_EQ(decision, static_cast<int>(k.bytes.size()));
        }
    }
}

TEST_F(SmppSessionConcurrency, RequestsBeforeTheBindAreRefusedByBindState) {
    // All rows use this one connection, so each answer after the first also shows that the refusal
    // before it did not end the session.
    auto client = serve_and_dial("smppin");
    ASSERT_NE(client, nullptr);
    const Ask asks[] = {
        {"enquire_link", SMPP_ENQUIRE_LINK, SMPP_RESP | SMPP_ENQUIRE_LINK, SMPP_STATUS_INVBNDSTS},
        {"submit_sm", SMPP_SUBMIT_SM, SMPP_RESP | SMPP_SUBMIT_SM, SMPP_STATUS_INVBNDSTS},
        {"data_sm", SMPP_DATA_SM, SMPP_RESP | SMPP_DATA_SM, SMPP_STATUS_INVBNDSTS},
        {"query_sm", SMPP_QUERY_SM, SMPP_RESP | SMPP_QUERY_SM, SMPP_STATUS_INVBNDSTS},
        {"cancel_sm", SMPP_CANCEL_SM, SMPP_RESP | SMPP_CANCEL_SM, SMPP_STATUS_INVBNDSTS},
        {"replace_sm", SMPP_REPLACE_SM, SMPP_RESP | SMPP_REPLACE_SM, SMPP_STATUS_INVBNDSTS},
        {"unknown command", 0x00000077, SMPP_GENERIC_NACK, SMPP_STATUS_INVCMDID},
    };
    int seq = 10;
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.what);
        // The same fields are filled for each command, so one filler serves the whole table. The
        // message id is there for the commands that name an earlier message, such as query_sm and
        // cancel_sm.
        ASSERT_TRUE(client->send(a.cmd, ++seq, [](smpp_op_t *op) {
            a_message(op);
            vbuf_append(&op->messageid, "1");
        }));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), a.want_cmd);
        EXPECT_EQ(r->status(), a.want_status);
        // Counts from 11 upwards, one per row, so an answer that was late or sent twice would show
        // up as a wrong number in the next row.
        EXPECT_EQ(r->seq(), seq);
    }
}

TEST_F(SmppSessionConcurrency, BindsInEachModeAnswerAndAllowWhatTheModeAllows) {
    struct Mode {
        uint32_t bind;
        int bindtype;
        uint32_t submit_status;  // a submit_sm after the bind
    };
    // Without the message part, a submit on a session that may send gets a
    // system error: nothing is ever acknowledged as taken.
    const Mode modes[] = {
        {SMPP_BIND_TRANSMITTER, BINDTYPE_TX, SMPP_STATUS_SYSERR},
        {SMPP_BIND_RECEIVER, BINDTYPE_RX, SMPP_STATUS_INVBNDSTS},
        {SMPP_BIND_TRANSCEIVER, BINDTYPE_TRX, SMPP_STATUS_SYSERR},
    };
    port_ = zavtest::closed_port("127.0.0.1");
    // One connector serves all three modes in turn, and the checks below look at its instance 0.
    // This works because each round ends by waiting until that instance has left the bound state.
    connector_t *c = smpp_connector("smppin", 1, port_);
    connector_start_threads();
    for (const Mode &m : modes) {
        SCOPED_TRACE(smpp_opname(m.bind));
        std::unique_ptr<SmppPeer> client;
        ASSERT_TRUE(eventually([&] { return (client = dial_smpp(port_)) != nullptr; }));
        ASSERT_TRUE(client->bind(m.bind, 1, "alice", "Al-plain-pw"));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | m.bind);
        EXPECT_EQ(r->status(), 0u);
        // The answer names the connector and not the client that logged in; the client's own name
        // is what the instance keeps, as checked below.
        EXPECT_EQ(r->text(r->op.system_id), "zavsmsc");
        EXPECT_EQ(r->op.sc_interface_version, 0x34);
        connectorchild_t *cc = connector_getchild(c, 0);
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
        EXPECT_EQ(cc_getbindtype(cc), m.bindtype);
        // connector_get_username fills a buffer that the caller owns, so it is freed here in each
        // round.
        vbuf_t user;
        vbuf_init0(&user);
        connector_get_username(cc, &user);
        EXPECT_STREQ(vbuf_tostring(&user), "alice");
        vbuf_freeptr(&user);

        ASSERT_TRUE(client->send(SMPP_ENQUIRE_LINK, 2));
        r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_ENQUIRE_LINK);
        EXPECT_EQ(r->status(), 0u);

        ASSERT_TRUE(client->send(SMPP_SUBMIT_SM, 3, [](smpp_op_t *op) {
            a_message(op);
        }));
        r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_SUBMIT_SM);
        EXPECT_EQ(r->status(), m.submit_status);

        // A second bind is refused and the session stays bound.
        ASSERT_TRUE(client->bind(SMPP_BIND_TRANSCEIVER, 4, "bob", "Bo-plain-pw"));
        r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_BIND_TRANSCEIVER);
        EXPECT_EQ(r->status(), SMPP_STATUS_ALYBND);
        EXPECT_EQ(r->length, SMPP_HEADER_SIZE);
        EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);

        // An alert_notification is never answered: the next answer is the
        // enquire_link's.
        ASSERT_TRUE(client->send(SMPP_ALERT_NOTIFICATION, 5));
        ASSERT_TRUE(client->send(SMPP_ENQUIRE_LINK, 6));
        r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_ENQUIRE_LINK);
        EXPECT_EQ(r->seq(), 6);

        // The unbind is answered before the session ends.
        ASSERT_TRUE(client->send(SMPP_UNBIND, 7));
        r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_UNBIND);
        EXPECT_EQ(r->status(), 0u);
        EXPECT_EQ(r->seq(), 7);
        EXPECT_TRUE(client->closed());
        // The client can see the close before the instance has changed its state. Without this
        // wait the next round could find the instance still bound from this one.
        EXPECT_TRUE(eventually([&] { return cc_getstate(cc) != OQATHREADSTATE_BOUND; }));
    }
    // One logout for each of the three modes.
    EXPECT_GE(journal().count([](const Record &r) { return is_event(r, "smppin", CONNECTOR_EVENT_LOGOUT); }), 3u);
}

TEST_F(SmppSessionConcurrency, WrongPasswordsAndUnknownUsersGetStatus14AndTheSessionEnds) {
    // A wrong password, an unknown user with a password that is valid for someone else, and an
    // empty name with an empty password. The status is the same for all three, so the answer does
    // not tell which part was wrong.
    const char *const users[][2] = {{"alice", "wrong"}, {"mallory", "Al-plain-pw"}, {"", ""}};
    port_ = zavtest::closed_port("127.0.0.1");
    smpp_connector("smppin", 1, port_);
    connector_start_threads();
    for (const auto &u : users) {
        SCOPED_TRACE(u[0]);
        std::unique_ptr<SmppPeer> client;
        ASSERT_TRUE(eventually([&] { return (client = dial_smpp(port_)) != nullptr; }));
        ASSERT_TRUE(client->bind(SMPP_BIND_TRANSCEIVER, 1, u[0], u[1]));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_BIND_TRANSCEIVER);
        // 14 in the test's name is decimal, 0x0E in the header.
        EXPECT_EQ(r->status(), SMPP_STATUS_INVPASWD);
        EXPECT_EQ(r->length, SMPP_HEADER_SIZE);  // no body at all
        EXPECT_TRUE(client->closed());
    }
}

TEST_F(SmppSessionConcurrency, ClientVersionAboveTheAllowedOneIsRefused) {
    struct Case {
        const char *what;
        bool given;
        // The version byte that the client puts in its bind, against the connector's decimal 34.
        int client_version;
        uint32_t status;
        int sc_interface_version;
    };
    // Without the flag the configured 34 is no limit: a 5.0 client is let in and told 0x34. With
    // the flag the same client is refused, while one at exactly 3.4 still gets in, so the limit is
    // inclusive.
    const Case cases[] = {
        {"5.0 without INTERFACEVERSION", false, 0x50, 0, 0x34},
        {"3.3 without INTERFACEVERSION", false, 0x33, 0, 0},
        {"5.0 with INTERFACEVERSION 34", true, 0x50, SMPP_STATUS_BINDFAIL, 0},
        {"3.4 with INTERFACEVERSION 34", true, 0x34, 0, 0x34},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        port_ = zavtest::closed_port("127.0.0.1");
        // Whether the version was given is a property of the connector, so each case needs a
        // connector of its own, with its own name and port. The earlier ones stay registered until
        // the fixture takes them down.
        smpp_connector("smppin" + std::to_string(n++), 1, port_, 34, k.given);
        connector_start_threads();
        std::unique_ptr<SmppPeer> client;
        ASSERT_TRUE(eventually([&] { return (client = dial_smpp(port_)) != nullptr; }));
        ASSERT_TRUE(client->bind(SMPP_BIND_TRANSMITTER, 1, "alice", "Al-plain-pw", k.client_version));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status(), k.status);
        // 3.3 answers carry no TLV; the decoder leaves the field at 0.
        EXPECT_EQ(r->op.sc_interface_version, k.sc_interface_version);
    }
}

TEST_F(SmppSessionConcurrency, InvalidLengthGetsGenericNackAndTheSessionEnds) {
    const struct {
        const char *what;
        // Built with an explicit length of 16, as the literals are full of zero bytes and would
        // otherwise end at the first. The first is shorter than a header can be; in the second
        // 0x000186B1 is 100017, one more than the limit.
        std::string bytes;
    } cases[] = {
        {"length 8", std::string("\x00\x00\x00\x08\x00\x00\x00\x15\x00\x00\x00\x00\x00\x00\x00\x09", 16)},
        {"length above 100016", std::string("\x00\x01\x86\xB1\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x09", 16)},
    };
    port_ = zavtest::closed_port("127.0.0.1");
    smpp_connector("smppin", 1, port_);
    connector_start_threads();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::unique_ptr<SmppPeer> client;
        ASSERT_TRUE(eventually([&] { return (client = dial_smpp(port_)) != nullptr; }));
        ASSERT_TRUE(client->send_raw(k.bytes));
        // The answer must come from the header alone: in the second case the announced body is
        // never sent, so a session that waited for it would leave this read to time out.
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_GENERIC_NACK);
        EXPECT_EQ(r->status(), SMPP_STATUS_INVCMDLEN);
        EXPECT_EQ(r->seq(), 9);
        EXPECT_TRUE(client->closed());
    }
}

// The message part is another module's: here a stand-in makes an entry and
// the intake's answer sets the status.
struct Intake {
    // Atomic because the test's thread sets these and the connector's threads read them in the
    // hooks. Each test sets a value before it sends the request that is to be judged by it.
    std::atomic<int> result{0};          // the intake's result
    std::atomic<int> message_status{0};  // the message part's own refusal
    std::atomic<int> received{0};
};
Intake &intake() {
    // A function-local static lets hooks that capture nothing reach the values. They outlive each
    // test, so a test that counts has to reset the counter first.
    static Intake i;
    return i;
}

TEST_F(SmppSessionConcurrency, ReceivedMessagesAreAnsweredByTheIntakesResult) {
    smpp_hooks()->receive_message = [](connectorthread_t *, smpp_op_t *, connectorresp_t *resp) {
        // The entry is made even when a refusal follows, as the last case needs: there the status
        // returned here must win, and the entry must not be handed on.
        resp->qe = qe_create();
        return intake().message_status.load();
    };
    intake().received = 0;
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *id) {
        intake().received++;
        const int rc = intake().result;
        if (rc == 0) snprintf(id->s, sizeof id->s, "%s", "4242");
        qe_free0(qe);
        return rc;
    };
    auto client = bound_client("smppin");
    ASSERT_NE(client, nullptr);
    std::unique_ptr<Pdu> r;
    // The intake's results are translated on the way to the wire: 11 and 20 both become 0x45, 19
    // becomes 0x62 and 7 becomes 0x14. The message part's 0x0A goes out unchanged. No refusal
    // carries a message id.
    const struct {
        int message_status;
        int result;
        uint32_t status;
        const char *id;
    } cases[] = {{0, 0, 0, "4242"},   {0, 11, 0x45, ""}, {0, 20, 0x45, ""},
                 {0, 19, 0x62, ""},   {0, 7, 0x14, ""},
                 // Refused by the message part: the entry never reaches the intake.
                 {0x0A, 0, 0x0A, ""}};
    int seq = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.result);
        intake().result = k.result;
        intake().message_status = k.message_status;
        ASSERT_TRUE(client->send(SMPP_SUBMIT_SM, ++seq, [](smpp_op_t *op) {
            a_message(op);
        }));
        r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_SUBMIT_SM);
        EXPECT_EQ(r->status(), k.status);
        EXPECT_EQ(r->text(r->op.messageid), k.id);
    }
    // Five of the six cases; the one the message part refused is not counted. The count is settled
    // by now, since each answer was read before the next request was sent.
    EXPECT_EQ(intake().received, 5);
}

// Requests sent back to back are taken in rounds: each still gets its own
// answer, in order, with its own intake's result.
TEST_F(SmppSessionConcurrency, PipelinedRequestsAreAnsweredInOrderEachByItsResult) {
    smpp_hooks()->receive_message = [](connectorthread_t *, smpp_op_t *, connectorresp_t *resp) {
        resp->qe = qe_create();
        return 0;
    };
    intake().received = 0;
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *id) {
        // The number is taken in the order in which the intake sees the entries and goes into the
        // id, so the client can check that answer i belongs to request i.
        const int n = ++intake().received;
        qe_free0(qe);
        if (n % 7 == 0) return 7;
        snprintf(id->s, sizeof id->s, "id%d", n);
        return 0;
    };
    auto client = bound_client("smppin");
    ASSERT_NE(client, nullptr);
    constexpr int kRequests = 150;
    // All requests are sent before the first answer is read, so that they pile up at the session
    // and it has several to take at a time.
    for (int i = 0; i < kRequests; i++)
        ASSERT_TRUE(client->send(SMPP_SUBMIT_SM, 100 + i, [](smpp_op_t *op) { a_message(op); }));
    for (int i = 0; i < kRequests; i++) {
        SCOPED_TRACE(i);
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_SUBMIT_SM);
        EXPECT_EQ(r->op.header.trn, 100 + i);
        // The intake counts from 1 and the loop from 0: at i = 6 it saw its 7th entry, so sequence
        // number 106 is refused and has no id, while 107 carries id8. Of the 150 requests 21 are
        // refused.
        const bool refused = (i + 1) % 7 == 0;
        EXPECT_EQ(r->status(), refused ? 0x14u : 0u);
        EXPECT_EQ(r->text(r->op.messageid), refused ? "" : "id" + std::to_string(i + 1));
    }
}

// An answer whose request's changes were not saved becomes a bare refusal
// with the same command and sequence number; a request is left alone.
TEST(SmppRefuseUnsaved, AnswersBecomeQueueFullAndRequestsStay) {
    // Builds a pending operation as it would stand in a queue, already encoded. Number and command
    // are set both on the operation and in the encoded header; the caller frees the result.
    auto encoded = [](uint32_t cmd, const char *body) {
        oppending_t *op = oppending_create();
        op->operation = cmd;
        op->trn = 77;
        smpp_header_t h{};
        h.command_id = cmd;
        h.trn = 77;
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_append(&b, body);
        smpp_build_record(&op->vbuf, &h, &b);
        vbuf_freeptr(&b);
        return op;
    };
    oppending_t *answer = encoded(SMPP_RESP | SMPP_SUBMIT_SM, "msgid");
    smpp_refuse_unsaved(answer);
    // Fetched after the call, because rewriting the record may move the buffer's storage.
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf_tostring(&answer->vbuf));
    ASSERT_EQ(vbuf_length(&answer->vbuf), SMPP_HEADER_SIZE);
    // Length 16, submit_sm with the response bit, status 0x14 and sequence number 77. The body
    // with the message id is gone, so the client cannot take the message as accepted.
    const unsigned char want[] = {0, 0, 0, 16, 0x80, 0, 0, 4, 0, 0, 0, 0x14, 0, 0, 0, 77};
    EXPECT_EQ(memcmp(p, want, sizeof want), 0);
    oppending_free(answer);

    oppending_t *request = encoded(SMPP_DELIVER_SM, "text");
    const int before = vbuf_length(&request->vbuf);
    smpp_refuse_unsaved(request);
    EXPECT_EQ(vbuf_length(&request->vbuf), before);
    oppending_free(request);
}

// With a proxy partner the answer waits for the partner's result; a
// message the intake refuses is gone, so its answer goes at once.
struct Delayed {
    std::atomic<uint32_t> operation{0};
    std::atomic<int> trn{0};
    std::atomic<bool> callback_set{false};
};
Delayed &delayed() {
    static Delayed d;
    return d;
}

// Does nothing; only its address counts, to recognise the callback on the entry.
void note_post_response(connectorchild_t *, QE *, int) {}

TEST_F(SmppSessionConcurrency, ProxiedSubmissionWaitsUnlessTheIntakeRefusesIt) {
    smpp_hooks()->receive_message = [](connectorthread_t *, smpp_op_t *, connectorresp_t *resp) {
        resp->qe = qe_create();
        return 0;
    };
    // Naming the instance as its own partner is enough to make the session treat each message as
    // proxied, so no second connector is needed.
    zavtest::engine_seams().connector_getmyproxycc = [](connectorchild_t *cc) { return cc; };
    smpp_hooks()->post_response = note_post_response;
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *id) {
        // Read before the entry is freed below. It holds the command and sequence number of the
        // client's request, which an answer sent later needs in order to match it.
        auto *pd = static_cast<smpp_pd_t *>(qe->proxydata);
        if (pd != nullptr) {
            delayed().operation = pd->operation;
            delayed().trn = pd->trn;
        }
        delayed().callback_set = qe->post_response == note_post_response;
        const int rc = intake().result;
        if (rc == 0) snprintf(id->s, sizeof id->s, "%s", "77");
        qe_free0(qe);
        return rc;
    };
    auto client = bound_client("smppin");
    ASSERT_NE(client, nullptr);
    std::unique_ptr<Pdu> r;

    // The refusal comes first, while nothing else is outstanding, so the next PDU read can only be
    // its answer.
    intake().result = 20;
    ASSERT_TRUE(client->send(SMPP_SUBMIT_SM, 2, a_message));
    r = client->read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_SUBMIT_SM);
    EXPECT_EQ(r->status(), SMPP_STATUS_SUBMITFAIL);
    EXPECT_EQ(r->seq(), 2);

    intake().result = 0;
    ASSERT_TRUE(client->send(SMPP_SUBMIT_SM, 3, a_message));
    // Sent behind the submit to prove that nothing was answered: the session takes requests in
    // order, so an immediate answer to the submit would be read first. It also means the intake
    // has run by the time the values below are read.
    ASSERT_TRUE(client->send(SMPP_ENQUIRE_LINK, 4));
    r = client->read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_ENQUIRE_LINK);  // the submit's answer waits
    EXPECT_EQ(delayed().operation.load(), SMPP_SUBMIT_SM);
    EXPECT_EQ(delayed().trn.load(), 3);
    EXPECT_TRUE(delayed().callback_set.load());
}

// The gate queues the message before the answer is written: from before
// the gate until the answer is queued for the client its id is owed an
// answer (a report on it waits), and a refused message owes none after.
struct Owed {
    // The ids are given out here by the hook. The -1 in the other two means that the gate has not
    // run yet, which differs from both answers, 0 and 1.
    std::atomic<int64_t> next{9100};
    std::atomic<int64_t> last{-1};
    std::atomic<int> owed_in_gate{-1};
};
Owed &owed() {
    static Owed o;
    return o;
}

TEST_F(SmppSessionConcurrency, AnswerIsOwedFromBeforeTheGateUntilItIsQueued) {
    smpp_hooks()->receive_message = [](connectorthread_t *, smpp_op_t *, connectorresp_t *resp) {
        resp->qe = qe_create();
        // The entry needs its id before it reaches the gate, since the debt is recorded under that
        // id and asked for inside the gate.
        resp->qe->id_private = owed().next++;
        snprintf(resp->qe->id_s, sizeof resp->qe->id_s, "%lld", static_cast<long long>(resp->qe->id_private));
        return 0;
    };
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *id) {
        // The id and the state of the debt are taken before the entry is freed. The question is
        // asked here, inside the gate, because this is the moment at which a report on the message
        // could already be on its way.
        owed().last = qe->id_private;
        owed().owed_in_gate = connector_answer_isowed(qe->id_private);
        const int rc = intake().result;
        if (rc == 0) snprintf(id->s, sizeof id->s, "%s", qe->id_s);
        qe_free0(qe);
        return rc;
    };
    auto client = bound_client("smppin");
    ASSERT_NE(client, nullptr);
    int seq = 1;
    for (const int result : {0, 20}) {
        SCOPED_TRACE(result);
        intake().result = result;
        // Back to "not run", so the 1 of the first round cannot pass for the second.
        owed().owed_in_gate = -1;
        ASSERT_TRUE(client->send(SMPP_SUBMIT_SM, ++seq, a_message));
        auto r = client->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_SUBMIT_SM);
        EXPECT_EQ(r->status() == 0, result == 0);
        EXPECT_EQ(owed().owed_in_gate.load(), 1);
        const int64_t id = owed().last;
        if (result == 0) {
            EXPECT_EQ(r->text(r->op.messageid), std::to_string(id));
        }
        // Polled, because the client may hold the answer before the connector's thread has cleared
        // the debt. It has to be cleared after a refusal too, or the id would stay owed for good.
        EXPECT_TRUE(eventually([&] { return connector_answer_isowed(id) == 0; }));
    }
}

// A proxied answer comes from the partner, later: nothing is owed for it.
TEST_F(SmppSessionConcurrency, ProxiedSubmissionOwesNoAnswerOfItsOwn) {
    smpp_hooks()->receive_message = [](connectorthread_t *, smpp_op_t *, connectorresp_t *resp) {
        resp->qe = qe_create();
        resp->qe->id_private = owed().next++;
        snprintf(resp->qe->id_s, sizeof resp->qe->id_s, "%lld", static_cast<long long>(resp->qe->id_private));
        return 0;
    };
    zavtest::engine_seams().connector_getmyproxycc = [](connectorchild_t *cc) { return cc; };
    smpp_hooks()->post_response = note_post_response;
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *id) {
        // Asked at the same place as in the test before; the only difference is the partner set
        // above.
        owed().owed_in_gate = connector_answer_isowed(qe->id_private);
        snprintf(id->s, sizeof id->s, "%s", qe->id_s);
        qe_free0(qe);
        return 0;
    };
    auto client = bound_client("smppin");
    ASSERT_NE(client, nullptr);
    // With -1 here the final check for 0 also proves that the gate ran; a plain 0 would hold even
    // if the message had never got that far.
    owed().owed_in_gate = -1;
    ASSERT_TRUE(client->send(SMPP_SUBMIT_SM, 2, a_message));
    ASSERT_TRUE(client->send(SMPP_ENQUIRE_LINK, 3));
    auto r = client->read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_ENQUIRE_LINK);
    EXPECT_EQ(owed().owed_in_gate.load(), 0);
}

TEST(SmppPendingFlags, EachCommandGetsItsPipelineFlags) {
    // The rows with proxyflags 0x8 show how it works: 0x02 gives way to 0x08, and the other bits
    // stay. So submit_sm goes from 0x07 to 0x0D and unbind from 0x22 to 0x28.
    const struct {
        uint32_t cmd;
        int proxyflags;
        int want;
    } cases[] = {
        {SMPP_BIND_TRANSMITTER, 0, 0x16}, {SMPP_BIND_RECEIVER, 0, 0x16},  {SMPP_BIND_TRANSCEIVER, 0, 0x16},
        {SMPP_SUBMIT_SM, 0, 0x07},        {SMPP_DELIVER_SM, 0, 0x07},     {SMPP_DATA_SM, 0, 0x07},
        {SMPP_REPLACE_SM, 0, 0x07},       {SMPP_SUBMIT_MULTI, 0, 0x07},   {SMPP_QUERY_SM, 0, 0x06},
        {SMPP_ENQUIRE_LINK, 0, 0x06},     {SMPP_UNBIND, 0, 0x22},         {SMPP_RESP | SMPP_SUBMIT_SM, 0, 0x04},
        {SMPP_GENERIC_NACK, 0, 0x04},     {SMPP_RESP | SMPP_UNBIND, 0, 0x04},
        {SMPP_SUBMIT_SM, 0x8, 0x0D},      {SMPP_UNBIND, 0x8, 0x28},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(smpp_opname(k.cmd));
        EXPECT_EQ(smpp_pending_flags(k.cmd, k.proxyflags), k.want);
    }
}

// ---- client side ---------------------------------------------------------------------------------

class Centre2 {
public:
    // The listener is open once the object exists, so a connector started afterwards finds the
    // port ready at its first attempt.
    Centre2() : listener_("127.0.0.1") {}
    const std::string &port() const { return listener_.port(); }
    std::unique_ptr<SmppPeer> accept(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        // Waits in short steps until the deadline, and a failed accept is simply tried again. The
        // peer returned owns the connection; null means that no connector called in time.
        while (Clock::now() < end) {
            struct pollfd p = {listener_.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int fd = listener_.accept_one();
            if (fd >= 0) return std::make_unique<SmppPeer>(fd);
        }
        return nullptr;
    }

private:
    zavtest::Listener listener_;
};

TEST_F(SmppSessionConcurrency, OutgoingBindFollowsModeAndVersion) {
    struct Case {
        const char *what;
        int mode;
        int version;
        uint32_t bind;
        int wire_version;
        int bindtype;
    };
    // The connector's version is decimal and the one on the wire is hexadecimal: 34 goes out as
    // 0x34. With version 33 mode 3 binds as transmitter, since bind_transceiver only exists from
    // SMPP 3.4 on.
    const Case cases[] = {
        {"TX", 1, 34, SMPP_BIND_TRANSMITTER, 0x34, BINDTYPE_TX},
        {"RX", 2, 34, SMPP_BIND_RECEIVER, 0x34, BINDTYPE_RX},
        {"TRX 34", 3, 34, SMPP_BIND_TRANSCEIVER, 0x34, BINDTYPE_TRX},
        {"TRX 33", 3, 33, SMPP_BIND_TRANSMITTER, 0x33, BINDTYPE_TX},
        {"TRX 50", 3, 50, SMPP_BIND_TRANSCEIVER, 0x50, BINDTYPE_TRX},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Made anew for each case and closed at the end of it, together with its peer, so no
        // connector of an earlier case can call in here.
        Centre2 centre;
        connector_t *c = smpp_connector("smppout" + std::to_string(n++), 2, centre.port(), k.version, true, k.mode);
        connector_start_threads();
        auto peer = centre.accept();
        ASSERT_NE(peer, nullptr);
        auto bind = peer->read();
        ASSERT_NE(bind, nullptr);
        EXPECT_EQ(bind->cmd(), k.bind);
        EXPECT_EQ(bind->text(bind->op.system_id), "gwuser");
        EXPECT_EQ(bind->text(bind->op.password), "Gw-pw");
        EXPECT_EQ(bind->text(bind->op.system_type), "VMA");
        EXPECT_EQ(bind->op.interface_version, k.wire_version);
        ASSERT_TRUE(peer->send(SMPP_RESP | k.bind, bind->seq(),
                               [](smpp_op_t *op) { vbuf_append(&op->system_id, "centre-1"); }));
        connectorchild_t *cc = nullptr;
        // The instance is looked up inside the wait and checked for null first. The bind's answer
        // was only just sent, so the connector's threads need a moment to take it in.
        ASSERT_TRUE(eventually([&] {
            cc = connector_getchild(c, 0);
            return cc != nullptr && cc_getstate(cc) == OQATHREADSTATE_BOUND;
        }));
        EXPECT_EQ(cc_getbindtype(cc), k.bindtype);
        // systemid is written by the session's thread from the bind's answer, so it is read under
        // the lock. The check is an EXPECT because an ASSERT would return from the test with the
        // lock held.
        mutex_lock(cc->userlock);
        EXPECT_STREQ(cc->systemid, "centre-1");
        mutex_unlock(cc->userlock);
        // A deliver_sm is taken only when the gateway did not bind as
        // transmitter; without the message part it then gets a system error.
        ASSERT_TRUE(peer->send(SMPP_DELIVER_SM, 77, [](smpp_op_t *op) {
            a_message(op);
        }));
        auto r = peer->read();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd(), SMPP_RESP | SMPP_DELIVER_SM);
        EXPECT_EQ(r->status(), k.bindtype == BINDTYPE_TX ? SMPP_STATUS_INVBNDSTS : SMPP_STATUS_SYSERR);
        // The connector is left to reconnect in vain; the fixture stops it.
        connector_setflags(c, 0, CF0_HOLD);
    }
}

TEST_F(SmppSessionConcurrency, OutgoingSessionKeepsAliveAndUnbinds) {
    Centre2 centre;
    connector_t *c = smpp_connector("smppout", 2, centre.port());
    // A low value, so that the idle session sends its enquire_link well within the 10 seconds that
    // read waits.
    c->keepalive = 1;
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    auto bind = peer->read();
    ASSERT_NE(bind, nullptr);
    // An answer without a system_id is enough to bind the session.
    ASSERT_TRUE(peer->send(SMPP_RESP | bind->cmd(), bind->seq()));
    // The keep-alive goes out once the session is bound and idle.
    auto ping = peer->read();
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->cmd(), SMPP_ENQUIRE_LINK);
    // The session goes on counting after the bind; reusing its number would make the answers
    // ambiguous.
    EXPECT_GT(ping->seq(), bind->seq());
    ASSERT_TRUE(peer->send(SMPP_RESP | SMPP_ENQUIRE_LINK, ping->seq()));
    // A bounce makes the instance unbind; the answer ends the session.
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    cc_setflags(cc, CCF_BOUNCE);
    std::unique_ptr<Pdu> unbind;
    // Keep-alives may go out before the bounce is noticed. Each is answered, so the session is not
    // left waiting for a reply, and skipped; the loop ends at the first other PDU or when nothing
    // more comes.
    while ((unbind = peer->read()) != nullptr && unbind->cmd() == SMPP_ENQUIRE_LINK)
        peer->send(SMPP_RESP | SMPP_ENQUIRE_LINK, unbind->seq());
    ASSERT_NE(unbind, nullptr);
    EXPECT_EQ(unbind->cmd(), SMPP_UNBIND);
    ASSERT_TRUE(peer->send(SMPP_RESP | SMPP_UNBIND, unbind->seq()));
    EXPECT_TRUE(peer->closed());
    // Neither count is polled, so both events must have been recorded by the time the peer sees
    // the close.
    EXPECT_GE(journal().count([](const Record &r) { return is_event(r, "smppout", CONNECTOR_EVENT_LOGOUT); }), 1u);
    EXPECT_GE(journal().count([](const Record &r) { return is_event(r, "smppout", CONNECTOR_EVENT_LOGIN); }), 1u);
}

TEST_F(SmppSessionConcurrency, RefusedOutgoingBindIsAConnectFailure) {
    Centre2 centre;
    connector_t *c = smpp_connector("smppout", 2, centre.port());
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    auto bind = peer->read();
    ASSERT_NE(bind, nullptr);
    ASSERT_TRUE(peer->send(SMPP_RESP | bind->cmd(), bind->seq(), nullptr, SMPP_STATUS_INVPASWD));
    // The failure must carry the status from the bind's answer and name the login as the step that
    // failed. It is recorded on the connector's thread, hence the wait.
    EXPECT_TRUE(eventually([] {
        return journal().count([](const Record &r) {
                   return r.what == "fail" && r.code == SMPP_STATUS_INVPASWD &&
                          r.flags == CONNECTOR_EVENT_LOGIN;
               }) > 0;
    }));
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_NE(cc_getstate(cc), OQATHREADSTATE_BOUND);
}

// ---- against Net::SMPP ------------------------------------------------------------------------------

bool have_net_smpp() {
    // Loads the module and does nothing else. The shell returns 0 only when both Perl and the
    // module are there, so a machine without either skips these tests.
    return system("perl -MNet::SMPP -e 1 >/dev/null 2>&1") == 0;
}

// Runs a Perl script with arguments; its standard output, line by line,
// through a pipe the caller reads.
class PerlRun {
public:
    PerlRun(const std::string &script, const std::vector<std::string> &args) {
        std::string cmd = "perl " + script;
        // Each argument is put in single quotes for the shell, so it must not contain one itself.
        // Error output is discarded, and a script that dies shows up as missing lines.
        for (const auto &a : args) cmd += " '" + a + "'";
        cmd += " 2>/dev/null";
        pipe_ = popen(cmd.c_str(), "r");
    }
    ~PerlRun() {
        // Waits for the script to end; the alarm inside the scripts limits that wait when one
        // hangs.
        if (pipe_ != nullptr) pclose(pipe_);
    }
    // The next line, "" at the end.
    std::string line() {
        char buf[512];
        // A failed start, the end of the output and an empty line all give "". The scripts
        // therefore never print an empty line, and a line has to fit in the buffer to come back in
        // one piece.
        if (pipe_ == nullptr || fgets(buf, sizeof buf, pipe_) == nullptr) return "";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // Reads until the script has closed its output, which also waits for it to finish its
        // session.
        for (std::string l = line(); !l.empty(); l = line()) out.push_back(l);
        return out;
    }

private:
    FILE *pipe_ = nullptr;
};

// The ESME: binds in the given mode, sends enquire_link and unbinds,
// printing each answer's status.  The alarm ends a run that hangs.
const char *const kPerlClient = R"PERL(
use strict; use warnings; use Net::SMPP;
alarm 30;
my ($port, $mode, $user, $pw) = @ARGV;
my %ctor = (tx => 'new_transmitter', rx => 'new_receiver', trx => 'new_transceiver');
my $m = $ctor{$mode};
my ($smpp, $resp) = Net::SMPP->$m('127.0.0.1', port => $port, system_id => $user,
    password => $pw, interface_version => 0x34, timeout => 10);
die "no connection\n" unless $smpp;
print "bind ", $resp->{status}, " ", ($resp->{system_id} // ''), "\n";
if ($resp->{status} == 0) {
    my $r = $smpp->enquire_link();
    print "enquire_link ", $r->{status}, "\n";
    $r = $smpp->unbind();
    print "unbind ", $r->{status}, "\n";
} else {
    my $r = $smpp->read_pdu();
    print defined $r ? "more\n" : "closed\n";
}
)PERL";

// The message centre: answers one bind, every enquire_link, then the
// unbind, printing what it got.
const char *const kPerlCentre = R"PERL(
use strict; use warnings; use Net::SMPP;
$| = 1;
alarm 30;
my ($port) = @ARGV;
my $srv = Net::SMPP->new_listen('127.0.0.1', port => $port, smpp_version => 0x34) or die "listen: $!\n";
print "listening\n";
my $conn = $srv->accept or die "accept\n";
my $bind = $conn->read_pdu or die "no bind\n";
printf "bind 0x%08x %s %s 0x%02x\n", $bind->{cmd}, $bind->{system_id}, $bind->{password}, $bind->{interface_version};
my %resp = (1 => 'bind_receiver_resp', 2 => 'bind_transmitter_resp', 9 => 'bind_transceiver_resp');
my $r = $resp{$bind->{cmd}};
$conn->$r(seq => $bind->{seq}, system_id => 'perlsmsc');
while (my $pdu = $conn->read_pdu) {
    if ($pdu->{cmd} == 0x15) { print "enquire_link\n"; $conn->enquire_link_resp(seq => $pdu->{seq}); }
    elsif ($pdu->{cmd} == 0x06) { print "unbind\n"; $conn->unbind_resp(seq => $pdu->{seq}); last; }
    else { printf "other 0x%08x\n", $pdu->{cmd}; }
}
print "done\n";
)PERL";

TEST_F(SmppSessionConcurrency, NetSmppClientBindsInEveryModeAndIsRefusedAWrongPassword) {
    if (!have_net_smpp()) GTEST_SKIP() << "Net::SMPP (libnet-smpp-perl) is not installed";
    const std::string script = dir_.file("client.pl");
    // Written through a temporary stream, so the script is complete on disk before Perl is started
    // on it.
    std::ofstream(script) << kPerlClient;
    port_ = zavtest::closed_port("127.0.0.1");
    connector_t *c = smpp_connector("smppin", 1, port_);
    connector_start_threads();
    const struct {
        const char *mode;
        const char *password;
        // The lines the script must print, in order and with nothing after them. "bind 14 " ends
        // in a space because a refusal has no system_id to print, and "closed" shows that the
        // connection ended after it.
        std::vector<std::string> want;
    } cases[] = {
        {"tx", "Al-plain-pw", {"bind 0 zavsmsc", "enquire_link 0", "unbind 0"}},
        {"rx", "Al-plain-pw", {"bind 0 zavsmsc", "enquire_link 0", "unbind 0"}},
        {"trx", "Al-plain-pw", {"bind 0 zavsmsc", "enquire_link 0", "unbind 0"}},
        {"trx", "wrong", {"bind 14 ", "closed"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " " + k.password);
        // One session at a time: the instance is free again.
        ASSERT_TRUE(eventually([&] {
            connectorchild_t *cc = connector_getchild(c, 0);
            return cc == nullptr || cc_getstate(cc) != OQATHREADSTATE_BOUND;
        }));
        PerlRun run(script, {port_, k.mode, "alice", k.password});
        EXPECT_EQ(run.lines(), k.want);
    }
}

TEST_F(SmppSessionConcurrency, BindsToNetSmppActingAsMessageCentre) {
    if (!have_net_smpp()) GTEST_SKIP() << "Net::SMPP (libnet-smpp-perl) is not installed";
    const std::string script = dir_.file("centre.pl");
    std::ofstream(script) << kPerlCentre;
    const std::string port = zavtest::closed_port("127.0.0.1");
    PerlRun run(script, {port});
    // The script prints this once its socket is open. Starting the connector earlier could make
    // its first attempt fail and the test depend on the retry.
    ASSERT_EQ(run.line(), "listening");
    connector_t *c = smpp_connector("smppout", 2, port);
    c->keepalive = 1;
    connector_start_threads();
    // Command 9 is bind_transceiver: the connector was made with the default mode 3 and version
    // 34.
    EXPECT_EQ(run.line(), "bind 0x00000009 gwuser Gw-pw 0x34");
    // Besides checking the keep-alive, this line makes the next checks possible without polling:
    // it is sent only by a bound session, so the state and the centre's name are settled by now.
    EXPECT_EQ(run.line(), "enquire_link");
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
    mutex_lock(cc->userlock);
    EXPECT_STREQ(cc->systemid, "perlsmsc");
    mutex_unlock(cc->userlock);
    cc_setflags(cc, CCF_BOUNCE);
    std::string l;
    // More keep-alives may have been answered before the bounce took effect. At the end of the
    // output line() gives "", so the loop also ends if the script stops early.
    while ((l = run.line()) == "enquire_link") {
    }
    EXPECT_EQ(l, "unbind");
    // Printed after the script has left its loop, so the script got to its end and was not cut off
    // by its alarm.
    EXPECT_EQ(run.line(), "done");
}

}  // namespace
