#include "daemon/access.h"

#include <string.h>

#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/ssl.h"
#include "base/xtime.h"
#include "daemon/credit.h"
#include "daemon/ipaccess.h"
#include "engine/connectorconv.h"
#include "engine/connectorlog.h"
#include "web/smtpserver.h"

namespace {

struct Hold {
    explicit Hold(mutex_t *m) : m_(m) { mutex_lock(m_); }
    ~Hold() { mutex_unlock(m_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    mutex_t *m_;
};

const char *const kFnLogin = "accessuser_login2";
const char *const kFnValidate = "access_validate2";

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }
bool empty(const char *s) { return s == nullptr || *s == '\0'; }
accessuserholder_t *holder_of(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
}

accessuserholder_t *holder_for(connectorchild_t *cc, accessuser_t *au) {
    return au != nullptr && au->holder != nullptr ? au->holder : holder_of(cc);
}

std::string remote_ip(connectorchild_t *cc) {
    if (cc == nullptr) return std::string();
    Hold u(cc->userlock);
    return nonnull(cc->remoteip);
}

// A name or address from outside as it may appear in a log line.
std::string safe(const char *text) {
    logsafe_t s;
    return log_safe(&s, text, -1);
}

void warn(connectorchild_t *cc, int level, const std::string &text) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, text.data(), static_cast<int>(text.size()));
    periodic_entry(cc, level, &v);
    vbuf_freeptr(&v);
}

// The SHA-1 fingerprint of the client certificate of the child's TLS
// session; "" without TLS or without a certificate.
std::string peer_fingerprint(connectorchild_t *cc) {
    if (cc == nullptr || cc->FD == nullptr) return std::string();
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return std::string();
    std::string fp;
    if (fb->ssl != nullptr) {
        vbuf_t v;
        vbuf_init0(&v);
        if (ssl_get_peer_cert(fb->ssl, &v) == 1) fp = vbuf_tostring(&v);
        vbuf_freeptr(&v);
    }
    fd_fb_release(cc->FD, fb);
    return fp;
}

// What a client offers for a user's secret: a password, or a CRAM-MD5
// digest of a challenge keyed with the user's password or with a secret the
// connector holds for that user name.
struct Proof {
    const char *password = nullptr;
    const char *challenge = nullptr;
    const char *digest = nullptr;
    const char *secret = nullptr;
    bool cram() const { return challenge != nullptr; }
    bool given() const { return !empty(cram() ? digest : password); }
    // 1 when it holds for the user, 0 when it is wrong, -1 when the user's
    // stored form cannot check it.
    int holds(connectorchild_t *cc, accessuser_t *au) const {
        if (cram()) return accessuser_checkdigest(cc, au, challenge, digest, secret);
        return accessuser_checkpassword(cc, au, password) ? 1 : 0;
    }
    // A login with the connector's own secret for a name no account has.
    int without_account() const {
        return cram() && secret != nullptr && accessuser_digest_equal(challenge, digest, secret) == 1
                   ? ACCESS_RC_OK
                   : ACCESS_RC_INVALID_LOGIN;
    }
};

// One failed attempt of a known user; the caller holds the user's lock.
void count_failure(connectorchild_t *cc, accessuser_t *au, time_t now) {
    au->failedlogins++;
    if (au->failedlogins >= ACCESS_MAX_FAILED_LOGINS && now >= au->lockeduntil) {
        au->lockeduntil = now + ACCESS_LOCK_SECONDS;
        warn(cc, XLOG_INFO, "Third failed login for " + safe(au->user));
    }
}

// The validation steps; the caller holds the holder lock (when there is a
// holder), this takes the user's lock.
int validate2(connectorchild_t *cc, accessuser_t *au, const std::string &remoteip, bool reload) {
    Hold u(au->lock);
    time_t now = xgetsecs2(kFnValidate);
    int rc = ACCESS_RC_OK;
    if (!empty(au->cert_fp)) {
        // Without TLS or without a client certificate there is nothing to
        // match: the user is refused, not waved through.
        std::string fp = peer_fingerprint(cc);
        if (fp.empty() || fp != au->cert_fp) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Invalid SSL certificate for user `%s'\n", kFnValidate, cc_nameno(cc),
                  safe(au->user).c_str());
            rc = ACCESS_RC_DENIED;
        }
    }
    if (rc == ACCESS_RC_OK && au->maxsessions > 0 && au->sessions >= au->maxsessions) {
        warn(cc, XLOG_INFO, "Already have " + std::to_string(au->sessions) + " sessions for user " + safe(au->user));
        rc = ACCESS_RC_DENIED;
    }
    if (rc == ACCESS_RC_OK) {
        accessuser_reload_access(cc, au);
        if (au->access != nullptr && !ipaccess_isok_ip(au->access, remoteip.c_str())) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Invalid connection from IP `%s' for user `%s'\n", kFnValidate,
                  cc_nameno(cc), remoteip.c_str(), safe(au->user).c_str());
            rc = ACCESS_RC_DENIED;
        }
    }
    if (rc == ACCESS_RC_OK && reload) rc = accessuser_reload(cc, au, nullptr) != 0 ? ACCESS_RC_DENIED : 0;
    bool locked = false;
    if (rc == ACCESS_RC_OK && now < au->lockeduntil) {
        rc = ACCESS_RC_DENIED;
        locked = true;
    }
    if (rc == ACCESS_RC_OK)
        au->failedlogins = 0;
    else if (!locked)
        count_failure(cc, au, now);
    if (rc != ACCESS_RC_OK)
        CCLOG(cc, XLOG_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n", kFnValidate, cc_nameno(cc),
              static_cast<long>(au->lockeduntil), static_cast<long>(now), rc);
    accessuser_record_attempt(cc, au, rc == ACCESS_RC_OK, remoteip.c_str());
    return rc;
}

// A wrong password of a known user counts as a failed attempt.
void wrong_password(connectorchild_t *cc, accessuser_t *au, const std::string &remoteip) {
    Hold u(au->lock);
    count_failure(cc, au, xgetsecs2(kFnLogin));
    accessuser_record_attempt(cc, au, 0, remoteip.c_str());
}

// Steps c to e for a database holder; the holder lock is held.  Every
// login reads the row again, so a changed password or lock takes effect at
// once; a record already held for other sessions keeps the session count.
int login_db(accessuserholder_t *h, connectorchild_t *cc, const char *user, const Proof &proof,
             const char *impersonated, const std::string &remoteip, accessuser_t **found) {
    if (remoteip.empty()) return ACCESS_RC_INVALID_LOGIN;
    int outcome = AU_LOAD_ERROR;
    // The query checks a password; a digest is checked on the record.  A
    // digest keyed with the connector's secret loads the account without
    // the IP check of the query, which the validation steps then make: an
    // account this address may not use is refused (and counted), never
    // taken for no account at all.
    const bool keyed = proof.cram() && proof.secret != nullptr;
    accessuser_t *fresh = accessuser_dbload(h, cc, user, proof.password, keyed ? nullptr : remoteip.c_str(), &outcome);
    if (keyed && fresh == nullptr && outcome == AU_LOAD_NOT_FOUND) return proof.without_account();
    if (proof.cram() && fresh != nullptr && outcome == AU_LOAD_FOUND) {
        const int holds = proof.holds(cc, fresh);
        if (holds < 0) {
            accessuser_free(fresh);
            return ACCESS_RC_DENIED;
        }
        if (holds == 0) outcome = AU_LOAD_BAD_PASSWORD;
    }
    accessuser_t *cached = accessuserholder_find(h, user);
    if (cached != nullptr && fresh != nullptr && cached->userid != fresh->userid) cached = nullptr;
    if (outcome == AU_LOAD_BAD_PASSWORD && fresh != nullptr) {
        accessuser_t *target = cached != nullptr ? cached : fresh;
        accessuser_refresh_from(cached, fresh);
        wrong_password(cc, target, remoteip);
        accessuser_free(fresh);
        return ACCESS_RC_DENIED;
    }
    if (fresh == nullptr) return ACCESS_RC_DENIED;
    accessuser_t *au;
    int rc;
    if (cached != nullptr) {
        // The row just read is the truth: the record of the open sessions
        // takes its changeable columns before the checks.
        accessuser_refresh_from(cached, fresh);
        accessuser_free(fresh);
        au = cached;
        rc = validate2(cc, au, remoteip, true);
    } else {
        au = fresh;
        rc = validate2(cc, au, remoteip, false);
        if (rc != ACCESS_RC_OK) {
            accessuser_free(fresh);
            return rc;
        }
    }
    if (rc != ACCESS_RC_OK) return rc;
    if (!empty(impersonated) && (au->perms & AU_PERM_IMPERSONATE) == AU_PERM_IMPERSONATE) {
        if (connectorchild_logcheck(cc, XLOG_DEBUG2))
            CCLOG(cc, XLOG_DEBUG2, "%s: %s impersonate `%s'\n", kFnLogin, cc_nameno(cc), safe(impersonated).c_str());
        if (au == fresh) accessuser_free(fresh);
        fresh = nullptr;
        au = accessuserholder_find(h, impersonated);
        if (au == nullptr) {
            au = accessuser_dbload(h, cc, impersonated, nullptr, nullptr, nullptr);
            if (au == nullptr) return ACCESS_RC_DENIED;
            accessuserholder_enter(h, au);
        }
    } else if (au == fresh) {
        accessuserholder_enter(h, au);
    }
    *found = au;
    return ACCESS_RC_OK;
}

// Binds the user to the child: name, state BOUND.
void bind_user(connectorchild_t *cc, accessuser_t *au, const char *given) {
    {
        Hold u(cc->userlock);
        cc->au = au;
        const char *name = au != nullptr && !empty(au->user) ? au->user : given;
        connector_set_username_locked(cc, empty(name) ? nullptr : name);
    }
    cc_setstate(cc, OQATHREADSTATE_BOUND);
}

void log_login_event(connectorchild_t *cc, int rc, const char *name) {
    connector_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, rc == ACCESS_RC_OK ? 1 : 0, rc, nonnull(name));
}

// The login of every protocol (accessuser_login2), with the proof the
// client offers.
int login(connectorchild_t *cc, const char *user, const Proof &proof, const char *impersonated, int flags,
          const char *credit_column) {
    if (cc == nullptr) return ACCESS_RC_DENIED;
    std::string remoteip = remote_ip(cc);
    if (connectorchild_logcheck(cc, XLOG_DEBUG))
        CCLOG(cc, XLOG_DEBUG, "%s: %s login of user `%s' from `%s'\n", kFnLogin, cc_nameno(cc), safe(user).c_str(),
              remoteip.c_str());
    connector_logout(cc);

    accessuserholder_t *h = holder_of(cc);
    accessuser_t *au = nullptr;
    int rc;
    if (h == nullptr || h->source == AU_SOURCE_NONE) {
        rc = proof.cram() ? proof.without_account() : empty(user) ? ACCESS_RC_OK : ACCESS_RC_DENIED;
    } else if (empty(user) || !proof.given()) {
        rc = ACCESS_RC_DENIED;
    } else {
        Hold l(h->lock);
        rc = ACCESS_RC_INVALID_LOGIN;
        if (h->source == AU_SOURCE_DB) {
            rc = login_db(h, cc, user, proof, impersonated, remoteip, &au);
        } else if (accessuser_t *cur = accessuserholder_find(h, user); cur != nullptr) {
            const int holds = proof.holds(cc, cur);
            if (holds == 0)
                wrong_password(cc, cur, remoteip);
            else if (holds > 0)
                rc = validate2(cc, cur, remoteip, true);
            if (rc == ACCESS_RC_OK) au = cur;
        } else {
            rc = proof.without_account();
        }
        if (rc == ACCESS_RC_OK && au != nullptr) accessuser_addsession(au);
    }

    if (rc == ACCESS_RC_OK && au != nullptr && !empty(credit_column)) {
        int crc = access_checkcredit_for_au(cc, au, 1, credit_column);
        if (crc != 0) {
            accessuser_release(cc, au);
            au = nullptr;
            rc = crc;
        }
    }

    if (rc != ACCESS_RC_OK) {
        std::string text = std::string(kFnLogin) + ": " +
                           (rc == ACCESS_RC_INVALID_LOGIN ? "Invalid login/password"
                            : rc == ACCESS_RC_NO_CREDIT   ? "Invalid credits"
                                                          : "Access denied") +
                           " on connector " + cc_connector_name(cc) + " from IP " + remoteip;
        if (!empty(user)) text += " by username " + safe(user);
        warn(cc, XLOG_FATAL, text);
    } else {
        // Logged in without an account (the connector's own credentials, or
        // a connector without users): the session acts as nobody.
        bind_user(cc, au, au != nullptr ? user : nullptr);
    }
    if ((flags & ACCESS_LOGIN_NO_EVENT) == 0) log_login_event(cc, rc, user);
    return rc;
}

}  // namespace

extern "C" {

int accessuser_login(connectorchild_t *cc, const char *user, const char *password) {
    return accessuser_login2(cc, user, password, nullptr, 0, nullptr);
}

int accessuser_login2(connectorchild_t *cc, const char *user, const char *password, const char *impersonated,
                      int flags, const char *credit_column) {
    Proof proof;
    proof.password = password;
    return login(cc, user, proof, impersonated, flags, credit_column);
}

int accessuser_login_crammd5(connectorchild_t *cc, const char *user, const char *challenge, const char *digest,
                             const char *secret) {
    Proof proof;
    proof.challenge = nonnull(challenge);
    proof.digest = digest;
    proof.secret = secret;
    return login(cc, user, proof, nullptr, 0, nullptr);
}

int access_validate(connectorchild_t *cc, accessuser_t *au) {
    if (au == nullptr) return ACCESS_RC_DENIED;
    std::string remoteip = remote_ip(cc);
    accessuserholder_t *h = holder_for(cc, au);
    Hold l(h != nullptr ? h->lock : nullptr);
    int rc = validate2(cc, au, remoteip, false);
    if (rc == ACCESS_RC_OK) accessuser_addsession(au);
    return rc;
}

void access_set_current(connectorchild_t *cc, accessuser_t *au) {
    if (cc == nullptr || au == nullptr) return;
    accessuserholder_t *h = holder_for(cc, au);
    {
        Hold l(h != nullptr ? h->lock : nullptr);
        Hold u(au->lock);
        if (au->maxsessions > 0 && au->sessions >= au->maxsessions) {
            warn(cc, XLOG_INFO,
                 "Already have " + std::to_string(au->sessions) + " sessions for user " + safe(au->user));
            return;
        }
        au->sessions++;
    }
    bind_user(cc, au, au->user);
    log_login_event(cc, ACCESS_RC_OK, au->user);
}

void access_autologin(connectorchild_t *cc, int port) {
    accessuserholder_t *h = holder_of(cc);
    if (h == nullptr) return;
    std::string ip = remote_ip(cc);
    if (ip.empty()) return;
    accessuser_t *au = accessuserholder_authip(h, ip.c_str(), port);
    if (au == nullptr) return;
    if (connectorchild_logcheck(cc, XLOG_DEBUG2))
        CCLOG(cc, XLOG_DEBUG2, "%s: %s logging in %s automagically\n", "access_autologin", cc_nameno(cc),
              safe(au->user).c_str());
    access_set_current(cc, au);
}

int access_autologs_in(connector_t *c, const char *ip, int port) {
    return c != nullptr && accessuserholder_authip(c->auh, ip, port) != nullptr ? 1 : 0;
}

int access_getpermission(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold u(cc->userlock);
    return cc->au != nullptr ? cc->au->perms : 0;
}

void access_install(void) {
    smtpserver_hooks()->ipaccess_isok = ipaccess_isok;
    smtpserver_hooks()->accessuser_login_crammd5 = accessuser_login_crammd5;
    connector_user_hooks_t *h = connector_user_hooks();
    h->access_getpermission = access_getpermission;
    h->acl_allows = ipaccess_allows;
    h->access_autologin = access_autologin;
    h->access_autologs_in = access_autologs_in;
    h->accessuser_login = accessuser_login;
    h->accessuser_login2 = accessuser_login2;
}

}  // extern "C"
