// An incoming connector with users for the tests of the users and login
// modules: the modules' hooks installed, children with peer addresses, users
// files written into a scratch folder, and a record of the connector's
// LOGIN events.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "base/io.h"
#include "support/certs.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace zavtest {

class UsersConnector {
public:
    explicit UsersConnector(const std::string &name = "smppin");
    // Logs out and destroys every child, then frees the connector (and with
    // it the users holder).
    ~UsersConnector();
    UsersConnector(const UsersConnector &) = delete;
    UsersConnector &operator=(const UsersConnector &) = delete;

    connector_t *connector() const { return c_; }
    accessuserholder_t *holder() const { return c_->auh; }
    // A new child (session) of the connector with that peer address.
    connectorchild_t *child(const std::string &ip);
    // Writes the users file and loads it; accessuser_load's result.
    int load(const std::string &content);
    const std::string &users_file() const { return file_; }
    // The current user of that name, or null.
    accessuser_t *user(const std::string &name) const;

    // One connector-log record of the login code.
    struct Event {
        int event;
        int flags;
        int code;
        std::string user;
    };
    static std::vector<Event> events();
    static void clear_events();

private:
    connector_t *c_ = nullptr;
    std::vector<connectorchild_t *> children_;
    TmpDir dir_;
    std::string file_;
};

// Test certificates, made once for the program (never freed).
Certs *certs();

// How a client reaches the server side of a child.
enum class Link { Plain, TlsNoClientCert, TlsClientCert };

// A loopback connection whose server end becomes the child's stream: plain,
// or TLS with or without a client certificate of the test CA.  The
// connection ends with the object; the child keeps its holder.
class Session {
public:
    Session(connectorchild_t *cc, Link link);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    bool ok() const { return ok_; }

private:
    connectorchild_t *cc_;
    FaxData *client_ = nullptr;
    bool ok_ = false;
};

// What the log files gained since the object was made.
class LogMark {
public:
    explicit LogMark(const LogDir &logs);
    std::string since() const;

private:
    const LogDir &logs_;
    std::map<std::string, size_t> sizes_;
};

// Everything the log files hold.
std::string all_logs(const LogDir &logs);

// Lower-case MD5 hex digest.
std::string md5_hex(const std::string &text);
// Lower-case hex HMAC-MD5 of text keyed with key: a CRAM-MD5 answer's digest.
std::string hmac_md5_hex(const std::string &text, const std::string &key);
// A SHA-512 crypt value of the password (salt of up to 16 characters).
std::string crypt_sha512(const std::string &password, const std::string &salt);

}  // namespace zavtest
