// TLS contexts and sessions over real loopback connections, with
// certificates generated at test time.
#include "base/ssl.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/xtime.h"
#include "support/certs.h"
#include "support/logdir.h"
#include "support/net_pair.h"
#include "support/tmpdir.h"

// Lets a test pretend that the random generator has no entropy.
static std::atomic<bool> g_rand_broken{false};
extern "C" int RAND_status(void) {
    using real_t = int (*)(void);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "RAND_status"));
    if (g_rand_broken) return 0;
    return real();
}

namespace {

using Clock = std::chrono::steady_clock;
using zavtest::Certs;
using zavtest::close_holder;
using zavtest::in_tenths;

std::string str(const vbuf_t *v) { return std::string(vbuf_notnull(v), (size_t)vbuf_length(v)); }

// Generated once for the whole program: key generation is the slow part.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new zavtest::TmpDir();
        certs_ = new Certs(tmp_->path());
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete tmp_;
        certs_ = nullptr;
        tmp_ = nullptr;
    }
    static zavtest::TmpDir *tmp_;
    static Certs *certs_;
};
zavtest::TmpDir *TlsTest::tmp_ = nullptr;
Certs *TlsTest::certs_ = nullptr;

using SslInfo = std::unique_ptr<sslinfo_t, decltype(&sslinfo_free)>;
SslInfo make_info(const std::string &key, const std::string &ca, int min = 0,
                  const char *password = nullptr) {
    return SslInfo(ssl_init(key.empty() ? nullptr : key.c_str(), password,
                            ca.empty() ? nullptr : ca.c_str(), min),
                   sslinfo_free);
}

// A loopback connection with a holder on each side, both started as TLS.
struct TlsLink {
    FaxData *server = nullptr;
    FaxData *client = nullptr;
    int server_ok = 0, client_ok = 0;
    std::string server_version, client_version;
    ~TlsLink() {
        close_holder(client);
        close_holder(server);
    }
    bool connect(const std::string &addr) {
        zavtest::TcpPair pair;
        if (!zavtest::make_tcp_pair(addr, &pair)) return false;
        server = fd_create();
        client = fd_create();
        fd_fb_create(server, pair.release_server());
        fd_fb_create(client, pair.release_client());
        return true;
    }
    // Server handshake in a thread, client handshake here.
    void handshake(sslinfo_t *srv, sslinfo_t *cli, const char *host) {
        std::atomic<bool> client_done{false};
        std::thread t([&] {
            vbuf_t v;
            vbuf_init0(&v);
            auto stop = [](void *o) -> int { return static_cast<std::atomic<bool> *>(o)->load(); };
            server_ok = fd_ssl_new(server, srv, 0, nullptr, &v, stop, &client_done);
            server_version = str(&v);
            vbuf_freeptr(&v);
        });
        vbuf_t v;
        vbuf_init0(&v);
        client_ok = fd_ssl_new(client, cli, 1, host, &v, nullptr, nullptr);
        client_version = str(&v);
        vbuf_freeptr(&v);
        if (!client_ok) {
            // Let a server that waits for more input give up.
            BUFF *b = fd_fb_get(client);
            if (b != nullptr) shutdown(b->fd, SHUT_RDWR);
            fd_fb_release(client, b);
        }
        client_done = true;
        t.join();
    }
    SSL *server_ssl() { return server->fb->ssl; }
    SSL *client_ssl() { return client->fb->ssl; }
};

// The usual secured connection: a server with the test CA's certificate and
// a client that trusts that CA, handshaken over IPv4 loopback.
struct TrustedSession {
    SslInfo srv{nullptr, sslinfo_free};
    SslInfo cli{nullptr, sslinfo_free};
    TlsLink link;
    ::testing::AssertionResult open(const Certs &certs) {
        srv = make_info(certs.server_key_file(), "");
        cli = make_info("", certs.ca_file());
        if (!link.connect("127.0.0.1")) return ::testing::AssertionFailure() << "no loopback pair";
        link.handshake(srv.get(), cli.get(), "localhost");
        if (!(link.client_ok && link.server_ok))
            return ::testing::AssertionFailure() << "handshake failed: client " << link.client_ok
                                                 << ", server " << link.server_ok;
        return ::testing::AssertionSuccess();
    }
};

class TlsLoopback : public TlsTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "::1" && !zavtest::ipv6_loopback_available())
            GTEST_SKIP() << "IPv6 loopback is not available";
    }
};

INSTANTIATE_TEST_SUITE_P(Loopback, TlsLoopback, zavtest::loopback_addresses(),
                         zavtest::loopback_name);

// A handshake with a trusted CA: the client checks the chain and the name,
// the server sees the name indication, and lines pass both ways.
TEST_P(TlsLoopback, TrustedHandshakeAndTraffic) {
    SslInfo srv = make_info(certs_->server_key_file(), "");
    SslInfo cli = make_info("", certs_->ca_file());
    ASSERT_TRUE(srv && cli);
    TlsLink link;
    ASSERT_TRUE(link.connect(GetParam()));
    // By name over IPv4 (with SNI), by address over IPv6 (no SNI for IPs).
    const char *host = GetParam() == "::1" ? "::1" : "localhost";
    link.handshake(srv.get(), cli.get(), host);
    ASSERT_TRUE(link.server_ok);
    ASSERT_TRUE(link.client_ok);
    // "<protocol>: <cipher>" with no line feed.
    const std::string &v = link.client_version;
    EXPECT_TRUE(v.rfind("TLSv1.3: ", 0) == 0 || v.rfind("TLSv1.2: ", 0) == 0) << v;
    EXPECT_GT(v.size(), 9u);
    EXPECT_EQ(v.find('\n'), std::string::npos);
    EXPECT_EQ(link.server_version, link.client_version);
    const char *sni = SSL_get_servername(link.server_ssl(), TLSEXT_NAMETYPE_host_name);
    if (GetParam() == "::1") {
        EXPECT_EQ(sni, nullptr);
    } else {
        ASSERT_NE(sni, nullptr);
        EXPECT_STREQ(sni, "localhost");
    }

    EXPECT_EQ(fd_write(link.client, "HELLO over tls\r\n", -1), 0);
    char buf[64];
    deadline_t d = in_tenths(50);
    EXPECT_EQ(fd_read_line(link.server, buf, sizeof buf - 1, &d), 14);
    EXPECT_STREQ(buf, "HELLO over tls");
    EXPECT_EQ(fd_write(link.server, "OK\n", -1), 0);
    EXPECT_EQ(fd_read_line(link.client, buf, sizeof buf - 1, &d), 2);
    EXPECT_STREQ(buf, "OK");

    // The peer's fingerprint is the one the openssl command prints.
    vbuf_t fp;
    vbuf_init0(&fp);
    EXPECT_EQ(ssl_get_peer_cert(link.client_ssl(), &fp), 1);
    EXPECT_EQ(str(&fp), Certs::openssl_fingerprint(certs_->server_cert_file()));
    EXPECT_EQ(vbuf_length(&fp), 40);
    EXPECT_EQ(ssl_get_peer_cert(link.server_ssl(), &fp), 0) << "the client sent no certificate";
    vbuf_freeptr(&fp);
    EXPECT_EQ(fb_is_closed(link.client), 0) << "TLS streams are never reported closed";
}

TEST_F(TlsTest, UntrustedOrMisnamedPeersAreRefused) {
    struct Case {
        const char *name;
        std::string server_key, client_ca;
        bool verify;
        bool expect_ok;
    } cases[] = {
        {"server of another CA", certs_->server_key_file(), certs_->other_ca_file(), true, false},
        {"self-signed server, system trust store", certs_->selfsigned_key_file(), "", true, false},
        {"CA-signed other.test for localhost", certs_->wrongname_key_file(), certs_->ca_file(), true,
         false},
        {"other.test with verification explicitly off", certs_->wrongname_key_file(), "", false, true},
        {"self-signed with verification explicitly off", certs_->selfsigned_key_file(), "", false,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SslInfo srv = make_info(c.server_key, "");
        SslInfo cli = make_info("", c.client_ca);
        ASSERT_TRUE(srv && cli);
        sslinfo_set_verify(cli.get(), c.verify ? 1 : 0);
        TlsLink link;
        ASSERT_TRUE(link.connect("127.0.0.1"));
        link.handshake(srv.get(), cli.get(), "localhost");
        EXPECT_EQ(link.client_ok, c.expect_ok ? 1 : 0);
        EXPECT_EQ(link.server_ok, c.expect_ok ? 1 : 0);
        if (!c.expect_ok) {
            EXPECT_EQ(link.client->fb->ssl, nullptr);
            EXPECT_EQ(link.server->fb->ssl, nullptr);
        }
    }
}

// With a CA file the server requires a client certificate that verifies.
TEST_F(TlsTest, ClientCertificatesWithCaFile) {
    SslInfo srv = make_info(certs_->server_key_file(), certs_->ca_file());
    ASSERT_TRUE(srv);
    EXPECT_NE(srv->caname, nullptr);
    struct Case {
        const char *name;
        std::string client_key;
        bool expect_ok;
    } cases[] = {
        {"no client certificate", "", false},
        {"certificate of another CA", certs_->other_client_key_file(), false},
        {"certificate of the trusted CA", certs_->client_key_file(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SslInfo cli = make_info(c.client_key, certs_->ca_file());
        ASSERT_TRUE(cli);
        TlsLink link;
        ASSERT_TRUE(link.connect("127.0.0.1"));
        link.handshake(srv.get(), cli.get(), "localhost");
        EXPECT_EQ(link.server_ok, c.expect_ok ? 1 : 0);
        if (c.expect_ok) {
            vbuf_t fp;
            vbuf_init0(&fp);
            EXPECT_EQ(ssl_get_peer_cert(link.server_ssl(), &fp), 1);
            EXPECT_EQ(str(&fp), Certs::openssl_fingerprint(certs_->client_cert_file()));
            vbuf_freeptr(&fp);
        }
    }
}

// A raw OpenSSL peer limited to TLS 1.2.
struct RawTls12 {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    RawTls12(bool server, const std::string &keyfile) {
        ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (!keyfile.empty()) {
            SSL_CTX_use_certificate_chain_file(ctx, keyfile.c_str());
            SSL_CTX_use_PrivateKey_file(ctx, keyfile.c_str(), SSL_FILETYPE_PEM);
        }
        ssl = SSL_new(ctx);
    }
    ~RawTls12() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

TEST_F(TlsTest, MinimumProtocolVersion) {
    SslInfo srv13 = make_info(certs_->server_key_file(), "", SSL_PROTO_TLS1_3);
    SslInfo srv12 = make_info(certs_->server_key_file(), "", SSL_PROTO_TLS1_2);
    SslInfo cli13 = make_info("", certs_->ca_file(), ssl_version_by_name("TLS1_3"));
    ASSERT_TRUE(srv13 && srv12 && cli13);
    EXPECT_EQ(srv13->min_proto, 0x0304);

    // A TLS 1.2 client against a server that wants 1.3 at least, then one
    // that accepts 1.2.
    for (auto *srv : {srv13.get(), srv12.get()}) {
        zavtest::TcpPair pair;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        RawTls12 raw(false, "");
        SSL_set_fd(raw.ssl, pair.client);
        int raw_rc = 0;
        std::thread t([&] { raw_rc = SSL_connect(raw.ssl); });
        FaxData *s = fd_create();
        fd_fb_create(s, pair.release_server());
        vbuf_t v;
        vbuf_init0(&v);
        int ok = fd_ssl_new(s, srv, 0, nullptr, &v, nullptr, nullptr);
        if (!ok) shutdown(s->fb->fd, SHUT_RDWR);
        t.join();
        if (srv == srv13.get()) {
            EXPECT_EQ(ok, 0);
            EXPECT_NE(raw_rc, 1);
        } else {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(raw_rc, 1);
            EXPECT_EQ(str(&v).rfind("TLSv1.2: ", 0), 0u) << str(&v);
        }
        vbuf_freeptr(&v);
        close_holder(s);
    }

    // Our client wanting 1.3 against a raw server that speaks at most 1.2.
    zavtest::TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    RawTls12 raw(true, certs_->server_key_file());
    SSL_set_fd(raw.ssl, pair.server);
    int raw_rc = 0;
    std::thread t([&] { raw_rc = SSL_accept(raw.ssl); });
    FaxData *c = fd_create();
    fd_fb_create(c, pair.release_client());
    EXPECT_EQ(fd_ssl_new(c, cli13.get(), 1, "localhost", nullptr, nullptr, nullptr), 0);
    shutdown(c->fb->fd, SHUT_RDWR);
    t.join();
    EXPECT_NE(raw_rc, 1);
    close_holder(c);
}

TEST(TlsNames, VersionByName) {
    struct Case {
        const char *name;
        int version;
    } cases[] = {
        {"SSL3", 0x0300},   {"TLS", 0x0301},    {"TLS1", 0x0301}, {"TLS1_1", 0x0302},
        {"TLS1_2", 0x0303}, {"TLS1_3", 0x0304}, {"tls1_2", 0},    {"TLS1_4", 0},
        {"", 0},            {"TLS1_2 ", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(ssl_version_by_name(c.name), c.version) << c.name;
    EXPECT_EQ(ssl_version_by_name(nullptr), 0);
}

TEST_F(TlsTest, KeyFilesPasswordsAndBaseDirectory) {
    // The encrypted key with its password; a wrong or missing password fails
    // (and never prompts).
    EXPECT_TRUE(make_info(certs_->server_enc_key_file(), "", 0, Certs::password().c_str()));
    EXPECT_FALSE(make_info(certs_->server_enc_key_file(), "", 0, "wrong"));
    EXPECT_FALSE(make_info(certs_->server_enc_key_file(), "", 0, nullptr));
    // Relative names are taken under the base directory.
    char *saved = zavdir;
    zavdir = const_cast<char *>(tmp_->path().c_str());
    EXPECT_TRUE(make_info("server.pem", "ca.pem"));
    EXPECT_FALSE(make_info("no-such.pem", ""));
    zavdir = saved;
    // A certificate without its key, and a key that does not match.
    EXPECT_FALSE(make_info(certs_->server_cert_file(), ""));
    std::string mismatch = tmp_->write(
        "mismatch.pem", zavtest::TmpDir::read(certs_->server_cert_file()) +
                            zavtest::TmpDir::read(certs_->client_key_file()));
    EXPECT_FALSE(make_info(mismatch, ""));
    // A CA file that cannot be loaded fails the context: never a context
    // without verification.
    EXPECT_FALSE(make_info(certs_->server_key_file(), tmp_->file("missing-ca.pem")));
    std::string junk = tmp_->write("junk-ca.pem", "not a certificate\n");
    EXPECT_FALSE(make_info("", junk));
    // Without a context no session starts, so a connection meant for TLS
    // never carries plaintext as if it were protected.
    zavtest::TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    EXPECT_EQ(ssl_new(nullptr, pair.client, 1, "localhost", nullptr, nullptr, nullptr), nullptr);
    sslinfo_free(nullptr);
}

// The key's password never reaches a log file, at any level.
TEST_F(TlsTest, PasswordIsNotLogged) {
    zavtest::LogDir logs;
    log_setlevels2(0, 0, 1, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2);
    EXPECT_TRUE(make_info(certs_->server_enc_key_file(), "", 0, Certs::password().c_str()));
    EXPECT_FALSE(make_info(certs_->server_enc_key_file(), "", 0, "Wrong0Marker"));
    logserver_flush();
    std::string all;
    for (const auto &f : logs.files()) all += logs.read(f);
    EXPECT_NE(all.find("ssl_init"), std::string::npos) << "the log was written";
    EXPECT_EQ(all.find(Certs::password()), std::string::npos);
    EXPECT_EQ(all.find("Wrong0Marker"), std::string::npos);
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
}

// A newer CA file takes effect at the next session start; a broken
// replacement is reported and the previous certificates stay in use.
TEST_F(TlsTest, CaFileReload) {
    std::string cafile = tmp_->write("reload-ca.pem", zavtest::TmpDir::read(certs_->other_ca_file()));
    SslInfo cli = make_info("", cafile);
    SslInfo srv = make_info(certs_->server_key_file(), "");
    ASSERT_TRUE(cli && srv);
    auto bump = [&](int secs) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = time(nullptr) + secs;
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, cafile.c_str(), ts, 0), 0);
    };
    auto try_once = [&]() {
        TlsLink link;
        EXPECT_TRUE(link.connect("127.0.0.1"));
        link.handshake(srv.get(), cli.get(), "localhost");
        return link.client_ok;
    };
    EXPECT_EQ(try_once(), 0);
    tmp_->write("reload-ca.pem", zavtest::TmpDir::read(certs_->ca_file()));
    bump(10);
    EXPECT_EQ(try_once(), 1);
    tmp_->write("reload-ca.pem", "broken\n");
    bump(20);
    EXPECT_EQ(ssl_reload_cafile(cli.get()), -1);
    EXPECT_EQ(try_once(), 1) << "the previous certificates stay in use";
    // The other CA again: the test CA is no longer trusted.
    tmp_->write("reload-ca.pem", zavtest::TmpDir::read(certs_->other_ca_file()));
    bump(30);
    EXPECT_EQ(try_once(), 0);
    EXPECT_EQ(ssl_reload_cafile(cli.get()), 0) << "nothing changed since";
}

// A client that never speaks: the server gives up without a log line.
TEST_F(TlsTest, SilentClientGivesNullQuietly) {
    zavtest::LogDir logs;
    SslInfo srv = make_info(certs_->server_key_file(), "");
    ASSERT_TRUE(srv);
    zavtest::TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    std::atomic<int> asked{0};
    auto stop = [](void *o) -> int { return ++*static_cast<std::atomic<int> *>(o) >= 2; };
    log_capture();
    auto t0 = Clock::now();
    EXPECT_EQ(ssl_new(srv.get(), pair.server, 0, nullptr, nullptr, stop, &asked), nullptr);
    EXPECT_EQ(asked.load(), 2) << "it went on after the stop said yes";
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
    pbuf_t *captured = log_get_captured();
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(pbuf_size(captured), 0);
    pbuf_free(captured);
}

// A server that accepts the connection and never answers: the client
// handshake ends at its time-out, or sooner when asked to stop.
TEST_F(TlsTest, SilentServerBoundsClientHandshake) {
    SslInfo cli = make_info("", certs_->ca_file());
    ASSERT_TRUE(cli);
    sslinfo_set_handshake_timeout(cli.get(), 2);
    EXPECT_EQ(cli->handshake_timeout, 2);
    {
        zavtest::TcpPair pair;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        auto t0 = Clock::now();
        EXPECT_EQ(ssl_new(cli.get(), pair.client, 1, "localhost", nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(errno, ETIMEDOUT);
        auto took = Clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(30)) << "not the 2 s handshake time-out";
    }
    sslinfo_set_handshake_timeout(cli.get(), 60);
    {
        zavtest::TcpPair pair;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        auto stop = [](void *) -> int { return 1; };
        auto t0 = Clock::now();
        EXPECT_EQ(ssl_new(cli.get(), pair.client, 1, "localhost", nullptr, stop, nullptr), nullptr);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << "waited for the minute's time-out";
    }
}

// A record that does not decrypt is a broken connection (-2), at once.
TEST_F(TlsTest, TamperedRecordIsClosedPromptly) {
    TrustedSession session;
    ASSERT_TRUE(session.open(*certs_));
    TlsLink &link = session.link;
    EXPECT_EQ(fd_write(link.server, "fine\n", -1), 0);
    char buf[64];
    deadline_t d = in_tenths(50);
    EXPECT_EQ(fd_read_line(link.client, buf, sizeof buf - 1, &d), 4);
    // An application-data record with garbage for its ciphertext, written
    // past the server's session.
    unsigned char rec[5 + 48] = {0x17, 0x03, 0x03, 0x00, 48};
    for (size_t i = 5; i < sizeof rec; i++) rec[i] = (unsigned char)(i * 37);
    ASSERT_EQ(write(link.server->fb->fd, rec, sizeof rec), (ssize_t)sizeof rec);
    auto t0 = Clock::now();
    d = in_tenths(600);
    EXPECT_EQ(fd_read_line(link.client, buf, sizeof buf - 1, &d), -2);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << "not at the minute's deadline";
}

TEST_F(TlsTest, NoSessionWithoutEntropy) {
    SslInfo cli = make_info("", certs_->ca_file());
    zavtest::TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    g_rand_broken = true;
    SSL *ssl = ssl_new(cli.get(), pair.client, 1, "localhost", nullptr, nullptr, nullptr);
    g_rand_broken = false;
    EXPECT_EQ(ssl, nullptr);
    ssl_destroy(ssl);
}

// A megabyte to a slow reader over TLS: every byte arrives, fd_write gives 0.
TEST_F(TlsTest, LargeWriteToSlowReader) {
    TrustedSession session;
    ASSERT_TRUE(session.open(*certs_));
    TlsLink &link = session.link;
    int sz = 16 * 1024;
    setsockopt(link.client->fb->fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 131 % 251);
    std::string got;
    std::thread reader([&] {
        std::vector<char> buf(4096);
        while (got.size() < data.size()) {
            deadline_t d = in_tenths(100);
            BUFF *b = fd_fb_get(link.server);
            int n = xbreadt(b, buf.data(), -(int)buf.size(), &d);
            fd_fb_release(link.server, b);
            if (n <= 0) break;
            got.append(buf.data(), (size_t)n);
            if (got.size() < 128 * 1024) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    EXPECT_EQ(fd_write(link.client, data.data(), (int)data.size()), 0);
    reader.join();
    EXPECT_TRUE(got == data) << got.size();
}

// The server's first flight is larger than the socket buffers: a handshake
// step that must wait to write goes on instead of failing.
TEST_F(TlsTest, ServerHandshakeWithTinySendBuffer) {
    SslInfo srv = make_info(certs_->big_key_file(), "");
    SslInfo cli = make_info("", certs_->ca_file());
    ASSERT_TRUE(srv && cli);
    TlsLink link;
    ASSERT_TRUE(link.connect("127.0.0.1"));
    int small = 2048;
    setsockopt(link.server->fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(link.client->fb->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    link.handshake(srv.get(), cli.get(), "localhost");
    EXPECT_TRUE(link.server_ok);
    EXPECT_TRUE(link.client_ok);
}

// Writes a client hello on fd (a client session of its own, left waiting
// for the server's answer): the session, which the caller frees.
SSL *send_hello(SSL_CTX *ctx, int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);
    ERR_clear_error();
    return ssl;
}

// A client that has reset its connection, or closed its side, after its
// hello can never finish the handshake: the server answers nothing (no
// flight is signed or written for it) and reports nothing, whether the
// room steps the handshake or an instance runs it.  A client still there
// is answered.
TEST_F(TlsTest, ClientGoneAfterItsHelloIsNotAnswered) {
    SslInfo srv = make_info(certs_->server_key_file(), "");
    ASSERT_TRUE(srv);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    enum class Leaves { kByReset, kByClosingItsSide, kNot };
    struct Row {
        const char *name;
        Leaves leaves;
        bool stepped;  // ssl_accept_step, else ssl_new
    } const rows[] = {
        {"reset, stepped", Leaves::kByReset, true},
        {"closed its side, stepped", Leaves::kByClosingItsSide, true},
        {"reset, run whole", Leaves::kByReset, false},
        {"still there, stepped", Leaves::kNot, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        zavtest::TcpPair pair;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        SSL *client = send_hello(ctx, pair.client);
        if (row.leaves == Leaves::kByReset) {
            const struct linger now = {1, 0};
            setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            close(pair.release_client());
        } else if (row.leaves == Leaves::kByClosingItsSide) {
            shutdown(pair.client, SHUT_WR);
        }
        zavtest::LogDir logs;
        log_capture();
        if (row.stepped) {
            struct ssl_st *ssl = ssl_accept_new(srv.get(), pair.server);
            ASSERT_NE(ssl, nullptr);
            EXPECT_EQ(ssl_accept_step(ssl, nullptr), row.leaves == Leaves::kNot ? 0 : -2);
            ssl_destroy(ssl);
        } else {
            EXPECT_EQ(ssl_new(srv.get(), pair.server, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
        }
        pbuf_t *captured = log_get_captured();
        ASSERT_NE(captured, nullptr);
        EXPECT_EQ(pbuf_size(captured), 0) << "a client that had gone was reported";
        pbuf_free(captured);
        if (row.leaves == Leaves::kNot) {
            // The server's flight came.
            char buf[64];
            struct pollfd p = {pair.client, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1);
            EXPECT_GT(recv(pair.client, buf, sizeof buf, 0), 0);
        }
        SSL_free(client);
    }
    SSL_CTX_free(ctx);
}

// Plaintext that arrived behind STARTTLS is never taken as TLS input: the
// session is refused while it is buffered.
TEST_F(TlsTest, StartTlsRefusedWithBufferedPlaintext) {
    SslInfo srv = make_info(certs_->server_key_file(), "");
    ASSERT_TRUE(srv);
    zavtest::TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    FaxData *s = fd_create();
    fd_fb_create(s, pair.release_server());
    const char pipelined[] = "STARTTLS\r\nRSET\r\n";
    ASSERT_EQ(write(pair.client, pipelined, sizeof pipelined - 1), (ssize_t)sizeof pipelined - 1);
    char line[64];
    deadline_t d = in_tenths(50);
    ASSERT_EQ(fd_read_line(s, line, sizeof line - 1, &d), 8);
    EXPECT_STREQ(line, "STARTTLS");
    EXPECT_EQ(fd_ssl_new(s, srv.get(), 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(s->fb->ssl, nullptr);
    close_holder(s);
}

TEST(TlsMisc, RandomAndNullSessions) {
    uint64_t a = ssl_random(), b = ssl_random();
    EXPECT_NE(a, b);
    char buf[4];
    EXPECT_EQ(ssl_read(nullptr, buf, 4), -2);
    EXPECT_EQ(ssl_write(nullptr, buf, 4), -2);
    EXPECT_EQ(ssl_pending(nullptr), 0);
    EXPECT_EQ(ssl_get_peer_cert(nullptr, nullptr), 0);
    ssl_destroy(nullptr);
    EXPECT_EQ(ssl_new(nullptr, -1, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    ssl_log_error_stack("test");
}

// One thread reads the TLS stream while another writes to it: the session's
// I/O lock keeps OpenSSL from seeing both at once, and the data is intact.
class SslConcurrency : public TlsTest {};

TEST_F(SslConcurrency, ReaderAndWriterShareOneSession) {
    TrustedSession session;
    ASSERT_TRUE(session.open(*certs_));
    TlsLink &link = session.link;
    const int lines = 10000;
    const int every = 10;
    // The peer checks every line and acknowledges every tenth.
    int peer_good = 0;
    std::thread peer([&] {
        char buf[64];
        for (int i = 0; i < lines; i++) {
            deadline_t d = in_tenths(300);
            if (fd_read_line(link.server, buf, sizeof buf - 1, &d) < 0) break;
            if (std::string(buf) != "msg " + std::to_string(i)) break;
            peer_good++;
            if (i % every == 0) {
                std::string ack = "ack " + std::to_string(i) + "\n";
                if (fd_write(link.server, ack.data(), (int)ack.size()) != 0) break;
            }
        }
    });
    int acks = 0;
    std::thread reader([&] {
        char buf[64];
        for (int i = 0; i < lines; i += every) {
            deadline_t d = in_tenths(300);
            BUFF *b = fd_fb_get(link.client);
            int n = b != nullptr ? nread_linet(b, buf, sizeof buf - 1, &d) : -2;
            fd_fb_release(link.client, b);
            if (n < 0 || std::string(buf) != "ack " + std::to_string(i)) break;
            acks++;
        }
    });
    for (int i = 0; i < lines; i++) {
        std::string m = "msg " + std::to_string(i) + "\n";
        if (fd_write(link.client, m.data(), (int)m.size()) != 0) {
            ADD_FAILURE() << "write " << i << " failed";
            break;
        }
    }
    peer.join();
    reader.join();
    EXPECT_EQ(peer_good, lines);
    EXPECT_EQ(acks, lines / every);
}

}  // namespace
