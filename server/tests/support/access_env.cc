#include "support/access_env.h"

#include <crypt.h>

#include <memory>

#include "base/md5.h"
#include "base/periodic.h"
#include "engine/connectorconv.h"

namespace zavtest {

namespace {

std::mutex g_events_mu;
std::vector<UsersConnector::Event> g_events;

void record_event(int, int event, connectorchild_t *, int flags, int code, const char *reason) {
    std::lock_guard<std::mutex> g(g_events_mu);
    g_events.push_back({event, flags, code, reason != nullptr ? reason : ""});
}

}  // namespace

UsersConnector::UsersConnector(const std::string &name) {
    accessuser_install();
    access_install();
    connectorconv_hooks()->connector_log = record_event;
    periodic_init();
    c_ = connector_create(name.c_str());
    c_->type = 1;
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    file_ = dir_.file("users.txt");
    clear_events();
}

UsersConnector::~UsersConnector() {
    for (connectorchild_t *cc : children_) {
        connector_logout(cc);
        connectorchild_destroy(cc);
    }
    connector_free(c_);
    periodic_clear();
    connectorconv_hooks()->connector_log = nullptr;
}

connectorchild_t *UsersConnector::child(const std::string &ip) {
    connectorchild_t *cc = connectorchild_create(c_, static_cast<int>(children_.size()));
    cc->remoteip = xstrdup(ip.c_str());
    children_.push_back(cc);
    return cc;
}

int UsersConnector::load(const std::string &content) {
    dir_.write("users.txt", content);
    return accessuser_load(c_, file_.c_str());
}

accessuser_t *UsersConnector::user(const std::string &name) const {
    accessuserholder_t *h = c_->auh;
    if (h == nullptr) return nullptr;
    mutex_lock(h->lock);
    accessuser_t *au = accessuserholder_find(h, name.c_str());
    mutex_unlock(h->lock);
    return au;
}

std::vector<UsersConnector::Event> UsersConnector::events() {
    std::lock_guard<std::mutex> g(g_events_mu);
    return g_events;
}

void UsersConnector::clear_events() {
    std::lock_guard<std::mutex> g(g_events_mu);
    g_events.clear();
}

std::string md5_hex(const std::string &text) {
    MD5_CTX ctx;
    unsigned char d[16];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned>(text.size()));
    MD5Final(d, &ctx);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string crypt_sha512(const std::string &password, const std::string &salt) {
    auto data = std::make_unique<struct crypt_data>();
    std::string setting = "$6$" + salt + "$";
    const char *r = crypt_r(password.c_str(), setting.c_str(), data.get());
    return r != nullptr ? r : "";
}

}  // namespace zavtest
