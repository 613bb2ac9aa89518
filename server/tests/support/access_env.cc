/*
 * Builds the surroundings for access tests: a connector with users loaded from a scratch file,
 * client connections over loopback TCP with or without TLS, and readers for what was logged. A
 * test creates a UsersConnector, takes a child from it and opens a Session on that child. The
 * Session must end first, because its destructor still uses the child's FD. Connector events
 * arrive through a hook and collect in one list shared by the whole process. The digest helpers
 * compute expected password values.
 */
#include "support/access_env.h"

#include <crypt.h>

#include <memory>
#include <thread>

#include "base/md5.h"
#include "base/periodic.h"
#include "base/ssl.h"
#include "support/engine_seams.h"
#include "support/net_pair.h"

namespace zavtest {

namespace {

std::mutex g_events_mu;
std::vector<UsersConnector::Event> g_events;

// A null reason is stored as an empty string, since building a std::string from a null pointer is
// undefined.
void record_event(int, int event, connectorchild_t *, int flags, int code, const char *reason) {
    std::lock_guard<std::mutex> g(g_events_mu);
    g_events.push_back({event, flags, code, reason != nullptr ? reason : ""});
}

}  // namespace

// The event hook is in place before the connector exists, and the list is emptied last, so a test
// starts without events from setup or from an earlier connector.
UsersConnector::UsersConnector(const std::string &name) {
    accessuser_install();
    access_install();
    engine_seams().connector_log_event = record_event;
    periodic_init();
    c_ = connector_create(name.c_str());
    c_->type = 1;
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    file_ = dir_.file("users.txt");
    clear_events();
}

// Children go before the connector they were created on. The hook is removed at the very end, so
// events raised by the logouts still have a receiver.
UsersConnector::~UsersConnector() {
    for (connectorchild_t *cc : children_) {
        connector_logout(cc);
        connectorchild_destroy(cc);
    }
    connector_free(c_);
    periodic_clear();
    engine_seams().connector_log_event = nullptr;
}

// Children are numbered from 0 in order of creation. The destructor destroys them, so callers must
// not.
connectorchild_t *UsersConnector::child(const std::string &ip) {
    connectorchild_t *cc = connectorchild_create(c_, static_cast<int>(children_.size()));
    cc->remoteip = xstrdup(ip.c_str());
    children_.push_back(cc);
    return cc;
}

// Each call overwrites the same file, so calling it again acts as a reload with changed content.
int UsersConnector::load(const std::string &content) {
    dir_.write("users.txt", content);
    return accessuser_load(c_, file_.c_str());
}

// Gives null until a user list is attached to the connector. The lock covers the lookup only, not
// later use of the result.
accessuser_t *UsersConnector::user(const std::string &name) const {
    accessuserholder_t *h = c_->auh;
    if (h == nullptr) return nullptr;
    mutex_lock(h->lock);
    accessuser_t *au = accessuserholder_find(h, name.c_str());
    mutex_unlock(h->lock);
    return au;
}

// Returns a copy made under the lock, so the caller can walk it while new events arrive.
std::vector<UsersConnector::Event> UsersConnector::events() {
    std::lock_guard<std::mutex> g(g_events_mu);
    return g_events;
}

void UsersConnector::clear_events() {
    std::lock_guard<std::mutex> g(g_events_mu);
    g_events.clear();
}

// Created on first use and deliberately never deleted, so the certificate files are shared by all
// sessions and are not remade for each.
Certs *certs() {
    static TmpDir *dir = new TmpDir;
    static Certs *c = new Certs(dir->path());
    return c;
}

Session::Session(connectorchild_t *cc, Link link) : cc_(cc) {
    TcpPair pair;
    if (!make_tcp_pair("127.0.0.1", &pair)) return;
    client_ = fd_create();
    fd_fb_create(cc->FD, pair.release_server());
    fd_fb_create(client_, pair.release_client());
    if (link == Link::Plain) {
        ok_ = true;
        return;
    }
    // A CA on the server side makes it ask for a client certificate.
    bool want_cert = link == Link::TlsClientCert;
    sslinfo_t *srv = ssl_init(certs()->server_key_file().c_str(), nullptr,
                              want_cert ? certs()->ca_file().c_str() : nullptr, 0);
    sslinfo_t *cli = ssl_init(want_cert ? certs()->client_key_file().c_str() : nullptr, nullptr,
                              certs()->ca_file().c_str(), 0);
    int server_ok = 0;
    // Each side of a TLS handshake waits for messages from the other, so the server half needs its
    // own thread; run one after the other, the first would block.
    std::thread t([&] { server_ok = fd_ssl_new(cc->FD, srv, 0, nullptr, nullptr, nullptr, nullptr); });
    int client_ok = fd_ssl_new(client_, cli, 1, "localhost", nullptr, nullptr, nullptr);
    // The join must come before server_ok is read and srv is freed, because the thread uses both.
    t.join();
    sslinfo_free(srv);
    sslinfo_free(cli);
    ok_ = server_ok == 1 && client_ok == 1;
}

Session::~Session() {
    close_holder(client_);
    fd_abort(cc_->FD);
    BUFF *b = fd_fb_get_for_close(cc_->FD);
    fd_fb_release(cc_->FD, b);
    fd_fb_release(cc_->FD, b);
}

LogMark::LogMark(const LogDir &logs) : logs_(logs) {
    for (const std::string &f : logs.files()) sizes_[f] = logs.read(f).size();
}

std::string LogMark::since() const {
    std::string out;
    for (const std::string &f : logs_.files()) {
        std::string all = logs_.read(f);
        auto it = sizes_.find(f);
        // A file that appeared after the mark is taken from its start. The minimum covers a file
        // that has shrunk: marked at 100 bytes and now 40, it gives substr(40), an empty string,
        // where substr(100) would throw.
        out += all.substr(it == sizes_.end() ? 0 : std::min(it->second, all.size()));
    }
    return out;
}

std::string all_logs(const LogDir &logs) {
    std::string all;
    for (const std::string &f : logs.files()) all += logs.read(f);
    return all;
}

namespace {

// Taking the array by reference keeps its size of 16 for the loop. The high half of each byte
// comes first, so 0x0a gives "0a".
std::string lower_hex(const unsigned char (&d)[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

}  // namespace

std::string md5_hex(const std::string &text) {
    MD5_CTX ctx;
    unsigned char d[16];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned>(text.size()));
    MD5Final(d, &ctx);
    return lower_hex(d);
}

std::string hmac_md5_hex(const std::string &text, const std::string &key) {
    unsigned char d[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()),
             reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()), d);
    return lower_hex(d);
}

std::string crypt_sha512(const std::string &password, const std::string &salt) {
    // The work area is large, so it lives on the heap. crypt_r returns a pointer into it, which is
    // copied into the returned string before the area is freed.
    auto data = std::make_unique<struct crypt_data>();
    // The "$6$" prefix selects SHA-512 in crypt.
    std::string setting = "$6$" + salt + "$";
    const char *r = crypt_r(password.c_str(), setting.c_str(), data.get());
    return r != nullptr ? r : "";
}

}  // namespace zavtest
