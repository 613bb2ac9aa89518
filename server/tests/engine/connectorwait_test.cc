// The waiting room of incoming connectors across a reload: a reload marks
// every connector removed while it reads the configuration and unmarks
// those it finds again, so the connections waiting for a connector it
// keeps must outlive it; a connector still marked once it has ended is
// gone, and its waiting connections are closed.
#include "engine/connectorwait.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count of the heap in use (its allocator
// keeps malloc's statistics empty).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "base/protocol.h"
#include "base/ssl.h"
#include "base/vbuf.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorsession.h"
#include "support/certs.h"
#include "support/engine_env.h"
#include "support/net_pair.h"
#include "support/peerkit.h"
#include "support/tmpdir.h"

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

// The greeting of the protocol in the refresh test, behind the prompt.
void hello(const connector_t *, vbuf_t *out) { vbuf_append(out, "hello\r\n"); }

std::string prompt_of(int k) { return "prompt-" + std::to_string(k) + "\n"; }

// Reads over a client's TLS until the greeting's end has come (false on a
// closed session or after 30 s).
bool read_greeting(struct ssl_st *ssl, int fd, std::string *got) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (got->find("hello\r\n") == std::string::npos) {
        char buf[256];
        const int n = ssl_read(ssl, buf, sizeof buf);
        if (n > 0) {
            got->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n != -1 || std::chrono::steady_clock::now() > until) return false;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    return true;
}

struct Swap {
    connector_t *c;
    int k;
};

// What a refresh does to a connector's settings: the new value goes in,
// the old one is freed.
void swap_prompt(void *arg) {
    auto *s = static_cast<Swap *>(arg);
    vbuf_t *old = s->c->prompt;
    s->c->prompt = vbuf_createbuf(prompt_of(s->k).c_str());
    vbuf_destroy(old);
}

// A refresh frees the settings it replaces while clients are greeted over
// TLS in the room (their prompt read after the handshake): the room is
// paused with every connector thread, so each greeting carries one whole
// prompt, old or new, and nothing reads what was freed.
TEST(ConnectorWaitConcurrency, RefreshesWhileClientsAreGreetedOverTls) {
    connector_init();
    connectorwait_install();
    connectorwait_protocol(PROTOCOL_UCP, never_whole, most, hello);
    zavtest::TmpDir dir;
    zavtest::Certs certs(dir.path());
    connector_t *c = connector_create("greeter");
    c->protocol = PROTOCOL_UCP;
    c->idletimeout = 600;
    c->prompt = vbuf_createbuf(prompt_of(0).c_str());
    c->sslinfo = ssl_init(certs.server_key_file().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(c->sslinfo, nullptr);
    sslinfo_t *cli = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
    ASSERT_NE(cli, nullptr);
    zavtest::Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());

    std::atomic<bool> stop{false};
    std::atomic<int> greeted{0}, wrong{0};
    // The accepting instance, which a refresh pauses like the room.
    std::thread acceptor([&] {
        connector_pausegate_t *gate = connector_pausegate_register("acceptor");
        while (!stop) {
            connector_pausegate_check(gate);
            struct pollfd p = {listener.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int fd = accept(listener.fd(), nullptr, nullptr);
            if (fd >= 0 && connectorwait_park(c, fd, "127.0.0.1", "1", nullptr) != 1) close(fd);
        }
        connector_pausegate_unregister(gate);
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; i++)
        clients.emplace_back([&] {
            while (!stop) {
                const int fd = zavtest::dial_loopback(std::stoi(listener.port()));
                if (fd < 0) continue;
                struct ssl_st *ssl = ssl_new(cli, fd, 1, "localhost", nullptr, nullptr, nullptr);
                std::string got;
                if (ssl != nullptr && read_greeting(ssl, fd, &got)) {
                    const size_t nl = got.find('\n');
                    const std::string prompt = got.substr(0, nl + 1);
                    const bool whole = prompt.rfind("prompt-", 0) == 0 && got.substr(nl + 1) == "hello\r\n";
                    (whole ? greeted : wrong)++;
                }
                ssl_destroy(ssl);
                close(fd);
            }
        });

    constexpr int kRefreshes = 31;
    for (int k = 1; k <= kRefreshes; k++) {
        const int before = greeted.load();
        ASSERT_TRUE(zavtest::wait_for([&] { return greeted.load() >= before + 8; }, 60s)) << "refresh " << k;
        Swap s{c, k};
        ASSERT_EQ(connector_pause_and_apply(nullptr, swap_prompt, &s), 1) << "refresh " << k;
    }
    stop = true;
    acceptor.join();
    for (auto &t : clients) t.join();
    std::printf("%d greetings over TLS across %d refreshes\n", greeted.load(), kRefreshes);
    EXPECT_EQ(wrong.load(), 0);
    connectorwait_shutdown();
    sslinfo_free(cli);
    connector_free(c);
}

// A line protocol whose clients log in with "LOGIN"; "ping" is answered
// in the room.
int line_whole(const connector_t *, const char *bytes, int n) { return connectorwait_framed(bytes, n, 0, '\n'); }

int ping_answer(const connector_t *, const char *bytes, int n, vbuf_t *reply) {
    const std::string_view seen(bytes, static_cast<size_t>(n));
    if (seen.rfind("LOGIN\n", 0) == 0) return 0;
    vbuf_append(reply, "ok\n");
    return static_cast<int>(seen.find('\n')) + 1;
}

// Reads until the peer closes (true) or the bound passes.
bool read_to_close(int fd, std::string *got, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        got->append(buf, static_cast<size_t>(n));
    }
    return false;
}

int count_of(const std::string &s, const std::string &what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) n++;
    return n;
}

// No client needs more than 64 requests answered before its log-in: one
// that sends more is closed after the 64th answer (long before its log-in
// deadline); one that logs in after fewer goes to an instance with its
// log-in.
TEST(ConnectorWaitRoom, AClientThatSendsMoreRequestsBeforeItsLogInThanAnyNeedsIsClosed) {
    connector_init();
    connectorwait_install();
    connectorwait_protocol(PROTOCOL_CIMD2, line_whole, most, nullptr);
    connectorwait_answering(PROTOCOL_CIMD2, ping_answer, 1);
    connector_t *c = connector_create("pinged");
    c->protocol = PROTOCOL_CIMD2;
    c->idletimeout = 600;
    std::string pings;
    for (int i = 0; i < 80; i++) pings += "ping\n";
    zavtest::TcpPair flood, fair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &flood));
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &fair));
    ASSERT_EQ(connectorwait_park(c, flood.server, "127.0.0.1", "1", nullptr), 1);
    flood.release_server();
    ASSERT_EQ(connectorwait_park(c, fair.server, "127.0.0.1", "2", nullptr), 1);
    fair.release_server();
    ASSERT_EQ(send(flood.client, pings.data(), pings.size(), 0), static_cast<ssize_t>(pings.size()));
    ASSERT_EQ(send(fair.client, "ping\nping\nLOGIN\n", 16, 0), 16);

    std::string got;
    // Closed for the requests, not at the log-in deadline.
    const auto deadline = std::chrono::seconds(connector_login_secs(c));
    EXPECT_TRUE(read_to_close(flood.client, &got, deadline - 1s)) << "still open";
    // The requests left unread are read away before the close, which
    // therefore resets none of the answers away.
    EXPECT_EQ(count_of(got, "ok\n"), 64);
    int fd = -1;
    char addr[64], port[16];
    int flags = 0;
    vbuf_owner carried;
    ASSERT_TRUE(zavtest::wait_for([&] { return connectorwait_ready() == 1; }));
    ASSERT_EQ(connectorwait_take(c, &fd, addr, sizeof addr, port, sizeof port, nullptr, &flags, &carried, nullptr), 1);
    EXPECT_STREQ(port, "2");
    char login[16] = "";
    EXPECT_EQ(recv(fd, login, sizeof login, MSG_DONTWAIT), 6) << "the log-in stays for the instance";
    EXPECT_EQ(std::string(login, 6), "LOGIN\n");
    got.clear();
    EXPECT_EQ(recv(fair.client, login, sizeof login, MSG_DONTWAIT), 6);
    close(fd);
    connectorwait_answering(PROTOCOL_CIMD2, nullptr, 0);
    connectorwait_shutdown();
    connector_free(c);
}

// A connection its session gives back after refusing its log-in keeps
// what its log-in has cost so far, its deadline and its count of requests
// (the refused log-in among them): past the bound of 64 its next request,
// whatever it is, ends it (what it sent is read away first), also one that
// came with it; past the deadline the room ends it; otherwise its next
// log-in goes to an instance with the same deadline and count.
TEST(ConnectorWaitRoom, AConnectionBackFromARefusedLogInKeepsItsDeadlineAndCount) {
    connector_init();
    connectorwait_install();
    connectorwait_protocol(PROTOCOL_CIMD2, line_whole, most, nullptr);
    connectorwait_answering(PROTOCOL_CIMD2, ping_answer, 1);
    connector_t *c = connector_create("refusing");
    c->protocol = PROTOCOL_CIMD2;
    c->idletimeout = 600;
    const time_t login_secs = connector_login_secs(c);
    const struct {
        const char *name;
        int requests;
        time_t ago;               // the deadline began this long ago
        std::string with, later;  // sent before it is given back, and after
        bool ended;               // else its log-in is ready for an instance
        int answers;
    } cases[] = {
        {"at the bound, a log-in with it", 64, 1, "LOGIN\n", "", true, 0},
        {"at the bound, a log-in after", 64, 1, "", "LOGIN\n", true, 0},
        {"one short, a request and a log-in after", 63, 1, "", "ping\nLOGIN\n", true, 1},
        {"short of the bound", 10, 1, "", "ping\nLOGIN\n", false, 1},
        {"past its deadline", 10, login_secs + 1, "", "", true, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const time_t since = xtime_getsecs() - k.ago;
        zavtest::TcpPair pair;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        if (!k.with.empty()) {
            ASSERT_EQ(send(pair.client, k.with.data(), k.with.size(), 0), static_cast<ssize_t>(k.with.size()));
        }
        ASSERT_TRUE(zavtest::wait_for([&] {
            char b;
            return k.with.empty() || recv(pair.server, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        }));
        ASSERT_EQ(connectorwait_park_resumed(c, pair.server, "127.0.0.1", "9", nullptr, nullptr, 0, nullptr, 0, since,
                                             k.requests),
                  1);
        pair.release_server();
        if (!k.later.empty()) {
            ASSERT_EQ(send(pair.client, k.later.data(), k.later.size(), 0), static_cast<ssize_t>(k.later.size()));
        }
        std::string got;
        if (k.ended) {
            EXPECT_TRUE(read_to_close(pair.client, &got, std::chrono::seconds(login_secs + 5))) << "still open";
            EXPECT_EQ(count_of(got, "ok\n"), k.answers);
            EXPECT_EQ(connectorwait_ready(), 0);
            continue;
        }
        ASSERT_TRUE(zavtest::wait_for([&] { return connectorwait_ready() == 1; }));
        int fd = -1, flags = 0;
        char addr[64], port[16];
        vbuf_owner carried;
        connectorwait_login_t login{};
        ASSERT_EQ(connectorwait_take_login(c, &fd, addr, sizeof addr, port, sizeof port, nullptr, &flags, &carried,
                                           nullptr, &login),
                  1);
        EXPECT_EQ(login.since, since);
        EXPECT_EQ(login.requests, k.requests + k.answers);
        char buf[16];
        EXPECT_EQ(recv(pair.client, buf, sizeof buf, MSG_DONTWAIT), 3) << "the ping's answer";
        connectorwait_release_login(&login);
        close(fd);
    }
    connectorwait_answering(PROTOCOL_CIMD2, nullptr, 0);
    connectorwait_shutdown();
    connector_free(c);
}

// A request that announces more than the room takes ("HUGE") is no
// log-in: the room writes the protocol's last words, if it has some, and
// closes the connection, whether the request came with the connection or
// after it waited; without last words it closes in silence.
int huge_whole(const connector_t *, const char *bytes, int n) {
    const std::string_view seen(bytes, static_cast<size_t>(n));
    if (seen.rfind("HUGE", 0) == 0) return -1;
    return connectorwait_framed(bytes, n, 0, '\n');
}

void huge_refused(const connector_t *, const char *bytes, int n, vbuf_t *reply) {
    vbuf_append(reply, ("too long: " + std::string(bytes, static_cast<size_t>(std::min(n, 4))) + "\n").c_str());
}

TEST(ConnectorWaitRoom, ARequestLongerThanTheRoomTakesGetsTheProtocolsLastWords) {
    connector_init();
    connectorwait_install();
    connectorwait_protocol(PROTOCOL_CIMD2, huge_whole, most, nullptr);
    connectorwait_answering(PROTOCOL_CIMD2, ping_answer, 1);
    connector_t *c = connector_create("huge");
    c->protocol = PROTOCOL_CIMD2;
    c->idletimeout = 600;
    const struct {
        const char *what;
        bool at_once;  // sent before the connection is parked
        bool words;
        std::string expect;
    } cases[] = {
        {"with the connection", true, true, "too long: HUGE\n"},
        {"after a wait and an answer", false, true, "ok\ntoo long: HUGE\n"},
        {"without last words", true, false, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        connectorwait_refusing(PROTOCOL_CIMD2, k.words ? huge_refused : nullptr);
        zavtest::TcpPair pair;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        const std::string request = "HUGE" + std::string(100, 'x');
        if (k.at_once) {
            ASSERT_EQ(send(pair.client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        }
        ASSERT_EQ(connectorwait_park(c, pair.server, "127.0.0.1", "1", nullptr), 1);
        pair.release_server();
        if (!k.at_once) {
            ASSERT_EQ(send(pair.client, "ping\n", 5, 0), 5);
            char buf[3];
            ASSERT_TRUE(zavtest::wait_for([&] { return recv(pair.client, buf, sizeof buf, MSG_DONTWAIT) == 3; }));
            ASSERT_EQ(send(pair.client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
            std::string got = "ok\n";
            EXPECT_TRUE(read_to_close(pair.client, &got, 10s));
            EXPECT_EQ(got, k.expect);
            continue;
        }
        std::string got;
        EXPECT_TRUE(read_to_close(pair.client, &got, 10s));
        EXPECT_EQ(got, k.expect);
    }
    EXPECT_EQ(connectorwait_ready(), 0);
    connectorwait_refusing(PROTOCOL_CIMD2, nullptr);
    connectorwait_answering(PROTOCOL_CIMD2, nullptr, 0);
    connectorwait_shutdown();
    connector_free(c);
}

// The heap the program holds now (the sanitizer's count under ASan).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A TLS connection that has sent nothing costs the room about what a
// plain one costs: its server session is made when its first byte comes.
TEST(ConnectorWaitRoom, ASilentTlsConnectionCostsWhatAPlainOneCosts) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's allocator keeps no count of the heap";
#endif
    connector_init();
    connectorwait_install();
    connectorwait_protocol(PROTOCOL_UCP, never_whole, most, nullptr);
    zavtest::TmpDir dir;
    zavtest::Certs certs(dir.path());
    connector_t *plain = connector_create("plain");
    plain->protocol = PROTOCOL_UCP;
    plain->idletimeout = 600;
    connector_t *tls = connector_create("tls");
    tls->protocol = PROTOCOL_UCP;
    tls->idletimeout = 600;
    tls->sslinfo = ssl_init(certs.server_key_file().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(tls->sslinfo, nullptr);
    constexpr int kEach = 64;
    std::vector<std::unique_ptr<zavtest::TcpPair>> pairs;
    for (int i = 0; i < 2 * kEach; i++) {
        pairs.push_back(std::make_unique<zavtest::TcpPair>());
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", pairs.back().get()));
    }
    // The room's threads are started by the first connection.
    zavtest::TcpPair first;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &first));
    ASSERT_EQ(connectorwait_park(plain, first.server, "127.0.0.1", "1", nullptr), 1);
    first.release_server();
    auto park_all = [&](connector_t *c, int from) {
        for (int i = from; i < from + kEach; i++) {
            ASSERT_EQ(connectorwait_park(c, pairs[i]->server, "127.0.0.1", "1", nullptr), 1);
            pairs[i]->release_server();
        }
        // What the room does with them once they are watched is counted too.
        ASSERT_TRUE(zavtest::wait_for([&] { return connectorwait_waiting() == 1 + from + kEach; }));
        std::this_thread::yield();
    };
    const size_t base = heap_in_use();
    park_all(plain, 0);
    const size_t with_plain = heap_in_use();
    park_all(tls, kEach);
    const size_t with_tls = heap_in_use();
    const long per_plain = (static_cast<long>(with_plain) - static_cast<long>(base)) / kEach;
    const long per_tls = (static_cast<long>(with_tls) - static_cast<long>(with_plain)) / kEach;
    std::printf("heap per waiting connection: plain %ld bytes, silent TLS %ld bytes\n", per_plain, per_tls);
    EXPECT_LT(per_tls - per_plain, 2048);
    connectorwait_shutdown();
    connector_free(plain);
    connector_free(tls);
}

}  // namespace

namespace {

// A client that writes its TLS hello and resets the connection (a storm of
// replayed hellos costs no signing): the room closes the connection
// without a handshake step, and without handing it to an instance (which
// would refuse it with a log line each).
TEST(ConnectorWaitRoom, AHelloWhoseClientHasResetIsNotAnswered) {
    connector_init();
    connectorwait_install();
    connectorwait_protocol(PROTOCOL_UCP, never_whole, most, nullptr);
    zavtest::TmpDir dir;
    zavtest::Certs certs(dir.path());
    connector_t *c = connector_create("tls");
    c->protocol = PROTOCOL_UCP;
    c->idletimeout = 600;
    c->sslinfo = ssl_init(certs.server_key_file().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(c->sslinfo, nullptr);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    constexpr int kHellos = 16;
    for (int i = 0; i < kHellos; i++) {
        zavtest::TcpPair pair;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        fcntl(pair.client, F_SETFL, fcntl(pair.client, F_GETFL) | O_NONBLOCK);
        SSL *hello = SSL_new(ctx);
        SSL_set_fd(hello, pair.client);
        SSL_connect(hello);
        ERR_clear_error();
        const struct linger now = {1, 0};
        setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(pair.release_client());
        SSL_free(hello);
        ASSERT_EQ(connectorwait_park(c, pair.server, "127.0.0.1", "1", nullptr), 1);
        pair.release_server();
    }
    EXPECT_TRUE(zavtest::wait_for([] { return connectorwait_waiting() == 0; }, 60s));
    EXPECT_EQ(connectorwait_ready(), 0) << "hellos of clients gone were handed on";
    connectorwait_shutdown();
    SSL_CTX_free(ctx);
    connector_free(c);
}

}  // namespace
