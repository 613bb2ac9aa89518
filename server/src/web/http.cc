#include "web/http.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/hex.h"
#include "base/jsonbound.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectorlog.h"
#include "web/httpparse.h"

namespace {

http_limits_t g_limits = {4094, 8192, 65536, 100, 10 * 1024 * 1024, 10 * 1024 * 1024};

const connector_hooks_t &hooks() { return *connector_hooks(); }

const char *nn(const char *s) { return s != nullptr ? s : ""; }

std::string vstr(const vbuf_t &v) { return std::string(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v))); }

void set_text(char **field, const std::string &s) {
    oqa_free(*field);
    *field = xstrndup(s.data(), s.size());
}

// ---- stream takers (base/io xbfeed) ---------------------------------------------------

// Taker errors, below the stream results.
constexpr int kTooLong = -5;
constexpr int kBad = -6;
constexpr int kTooBig = -7;

// The request head, read with the head reader the waiting room uses too.
httpparse_headlimits head_limits() {
    return {static_cast<size_t>(g_limits.requestline), static_cast<size_t>(g_limits.headerline), g_limits.headerlines,
            static_cast<size_t>(g_limits.headerblock)};
}

// Gathers the request line, up to and including its LF.
struct HeadLineTaker {
    static int take(void *arg, const char *p, int n, int *done) {
        const int rc = static_cast<httpparse_head *>(arg)->feed_line(p, n, done);
        return rc == httpparse_head::TOOLONG ? kTooLong : rc;
    }
};

// Gathers the request's header lines up to and including the empty line,
// within the limits of one line, the block and the count of lines.
struct HeadBlockTaker {
    static int take(void *arg, const char *p, int n, int *done) {
        const int rc = static_cast<httpparse_head *>(arg)->feed_block(p, n, done);
        return rc == httpparse_head::TOOLONG ? kTooLong : rc;
    }
};

// Gathers bytes up to and including the first LF (a response's lines).
struct LineTaker {
    explicit LineTaker(size_t cap) : cap(cap) {}
    static int take(void *arg, const char *p, int n, int *done) {
        auto *t = static_cast<LineTaker *>(arg);
        const void *nl = memchr(p, '\n', static_cast<size_t>(n));
        const int upto = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - p) + 1 : n;
        t->text.append(p, static_cast<size_t>(upto));
        if (t->text.size() > t->cap + 2) return kTooLong;
        if (nl != nullptr) *done = 1;
        return upto;
    }
    std::string text;
    size_t cap;
};

// Gathers a response's header lines up to and including the empty line,
// within the limits of one line, the block and the count of lines.
struct BlockTaker {
    static int take(void *arg, const char *p, int n, int *done) {
        auto *t = static_cast<BlockTaker *>(arg);
        int i = 0;
        while (i < n) {
            const void *nl = memchr(p + i, '\n', static_cast<size_t>(n - i));
            const int upto = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - p) + 1 : n;
            t->line.append(p + i, static_cast<size_t>(upto - i));
            i = upto;
            if (t->line.size() > static_cast<size_t>(g_limits.headerline) + 2) return kTooLong;
            if (nl == nullptr) break;
            if (t->line == "\n" || t->line == "\r\n") {
                *done = 1;
                return i;
            }
            t->block += t->line;
            t->line.clear();
            if (++t->lines > g_limits.headerlines || t->block.size() > static_cast<size_t>(g_limits.headerblock))
                return kTooLong;
        }
        return i;
    }
    std::string block;
    std::string line;
    int lines = 0;
};

// Takes a counted body into a buffer that grows with what arrives.
struct CountTaker {
    static int take(void *arg, const char *p, int n, int *done) {
        auto *t = static_cast<CountTaker *>(arg);
        const int use = static_cast<int>(std::min<int64_t>(t->left, n));
        if (use > 0) vbuf_append2(t->out, p, use);
        t->left -= use;
        if (t->left == 0) *done = 1;
        return use;
    }
    vbuf_t *out;
    int64_t left;
};

struct ChunkTaker {
    explicit ChunkTaker(int64_t max) : dec(max) {}
    static int take(void *arg, const char *p, int n, int *done) {
        auto *t = static_cast<ChunkTaker *>(arg);
        const int rc = t->dec.feed(p, n, &t->body, done);
        if (rc == httpparse_chunked::TOOBIG) return kTooBig;
        if (rc < 0) return kBad;
        return rc;
    }
    httpparse_chunked dec;
    std::string body;
};

// Takes everything until the connection closes, up to a cap.
struct RestTaker {
    static int take(void *arg, const char *p, int n, int *) {
        auto *t = static_cast<RestTaker *>(arg);
        if (static_cast<int64_t>(vbuf_length(t->out)) + n > t->cap) return kTooBig;
        vbuf_append2(t->out, p, n);
        return n;
    }
    vbuf_t *out;
    int64_t cap;
};

int feed(FaxData *fd, int (*take)(void *, const char *, int, int *), void *arg, const deadline_t *d) {
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) return -2;
    const int rc = xbfeed(fb, take, arg, d);
    fd_fb_release(fd, fb);
    return rc;
}

// ---- tables ------------------------------------------------------------------------------

const char *contenttype_line(int type, int *chunkable) {
    int ch = 0;
    const char *line = nullptr;
    switch (type) {
    case HTTP_CONTENTTYPE_NONE: ch = 1; break;
    case HTTP_CONTENTTYPE_HTML: ch = 1; line = "Content-Type: text/html\r\n"; break;
    case HTTP_CONTENTTYPE_TEXT: ch = 1; line = "Content-Type: text/plain\r\n"; break;
    case HTTP_CONTENTTYPE_MM1: line = "Content-Type: application/vnd.wap.multipart.mixed\r\n"; break;
    case HTTP_CONTENTTYPE_MM1_DELIVERY:
    case HTTP_CONTENTTYPE_MM1_MESSAGE:
    case HTTP_CONTENTTYPE_EAIF: line = "Content-Type: application/vnd.wap.mms-message\r\n"; break;
    case HTTP_CONTENTTYPE_MM7: line = "Content-Type: text/xml\r\n"; break;
    case HTTP_CONTENTTYPE_PAP: line = "Content-Type: application/xml\r\n"; break;
    case HTTP_CONTENTTYPE_FORMURLENCODED: ch = 1; line = "Content-Type: application/x-www-form-urlencoded\r\n"; break;
    case HTTP_CONTENTTYPE_SOAP:
    case HTTP_CONTENTTYPE_XML: line = "Content-Type: text/xml; charset=UTF-8\r\n"; break;
    case HTTP_CONTENTTYPE_JSON: ch = 1; line = "Content-Type: application/json; charset=UTF-8\r\n"; break;
    default: ch = 1; line = "Content-Type: text/html\r\n"; break;
    }
    if (chunkable != nullptr) *chunkable = ch;
    return line;
}

const char *status_text(int status) {
    switch (status) {
    case 100: return "100 Continue";
    case 200: return "200 OK";
    case 202: return "202 Accepted";
    case 204: return "204 No Content";
    case 400: return "400 Bad request";
    case 401: return "401 Unauthorized";
    case 402: return "402 Payment required";
    case 403: return "403 Forbidden";
    case 404: return "404 Not found";
    case 413: return "413 Payload too large";
    case 501: return "501 Method not implemented";
    default: return nullptr;
    }
}

std::string server_name(connectorchild_t *cc) {
    const char *st = cc != nullptr ? connector_option_get(cc->connector, ZRP_KEY_SYSTEMTYPE) : nullptr;
    if (st != nullptr && *st != '\0') return st;
    return std::string("Zavorel ") + ZAV_RELEASE;
}

// ---- secrets in log lines ------------------------------------------------------------------

bool secret_key(std::string key) {
    vbuf_owner v;
    vbuf_append2(&v, key.data(), static_cast<int>(key.size()));
    const int n = unescape_url(vbuf_tostring(&v), vbuf_length(&v));
    key.assign(vbuf_tostring(&v), static_cast<size_t>(n > 0 ? n : 0));
    return strcasecmp(key.c_str(), "PASSWORD") == 0 || strcasecmp(key.c_str(), "NEWPASSWORD") == 0;
}

// JSON members named password or newpassword (any case) keep "***" for
// their string value.
std::string mask_json(const std::string &s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        size_t end = i + 1;
        while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
        if (end >= s.size()) {
            out.append(s, i, std::string::npos);
            break;
        }
        const std::string name = s.substr(i + 1, end - i - 1);
        out.append(s, i, end - i + 1);
        i = end + 1;
        size_t j = i;
        while (j < s.size() && isspace(static_cast<unsigned char>(s[j]))) j++;
        if (j < s.size() && s[j] == ':' &&
            (strcasecmp(name.c_str(), "password") == 0 || strcasecmp(name.c_str(), "newpassword") == 0)) {
            size_t k = j + 1;
            while (k < s.size() && isspace(static_cast<unsigned char>(s[k]))) k++;
            if (k < s.size() && s[k] == '"') {
                size_t vend = k + 1;
                while (vend < s.size() && s[vend] != '"') vend += s[vend] == '\\' ? 2 : 1;
                out.append(s, i, k - i);
                out += "\"***\"";
                i = std::min(vend + 1, s.size());
            }
        }
    }
    return out;
}

std::string mask_pairs(const std::string &s) {
    std::string out;
    size_t at = 0;
    // A target's path part before "?" is kept as it is.
    const size_t q = s.find('?');
    if (q != std::string::npos && s.find('=') != std::string::npos && s.find('=') > q) {
        out = s.substr(0, q + 1);
        at = q + 1;
    }
    while (at <= s.size()) {
        size_t amp = s.find_first_of("&\r\n", at);
        if (amp == std::string::npos) amp = s.size();
        const std::string pair = s.substr(at, amp - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && secret_key(pair.substr(0, eq))) {
            out += pair.substr(0, eq + 1) + "***";
        } else {
            out += pair;
        }
        if (amp < s.size()) out += s[amp];
        at = amp + 1;
    }
    return out;
}

// ---- request head ------------------------------------------------------------------------------

// Sends a refusal and marks the session to end.
int refuse(http_request_t *r, int status, const char *message) {
    r->forceclose = 1;
    if (status == HTTP_STATUS_501_NOTIMPLEMENTED && message == nullptr) {
        http_err_notimplemented(r);
    } else if (status == HTTP_STATUS_400_BADREQUEST) {
        http_err_badrequest(r, message);
    } else {
        r->status = static_cast<http_status_t>(status);
        r->response_contenttype = HTTP_CONTENTTYPE_HTML;
        vbuf_init(&r->statustext);
        vbuf_append(&r->statustext, "<html><body>");
        vbuf_append(&r->statustext, message);
        vbuf_append(&r->statustext, "</body></html>\r\n");
        http_send_response(r);
    }
    return -1;
}

void parse_authorization(http_request_t *r, const std::string &value) {
    connectorchild_t *cc = r->cc;
    const size_t blank = value.find(' ');
    if (blank == std::string::npos) {
        // The value may be credentials in any form: never logged.
        CCLOG(cc, XLOG_WARNING, "%s: %s Unknown authentication\n", "http_read_headers", cc_nameno(cc));
        return;
    }
    const std::string scheme = value.substr(0, blank);
    if (strcasecmp(scheme.c_str(), "basic") != 0) {
        std::string text = "Unknown authentication method `" + scheme + "' on connector " +
                           (cc != nullptr && cc->connector != nullptr ? nn(cc->connector->name) : "");
        vbuf_owner v;
        vbuf_append(&v, text.c_str());
        periodic_entry(cc, XLOG_WARNING, &v);
        return;
    }
    vbuf_owner dec;
    xsfrom64(value.c_str() + blank + 1, &dec);
    const std::string creds = vstr(dec);
    vbuf_freeptr(&dec);
    const size_t colon = creds.find(':');
    if (colon == std::string::npos) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Badly formatted authentication\n", "http_read_headers", cc_nameno(cc));
        return;
    }
    set_text(&r->authusername, creds.substr(0, colon));
    set_text(&r->authpassword, creds.substr(colon + 1));
}

// Content-Type: the media type and, for the two known ones, its charset.
void parse_contenttype(http_request_t *r, const std::string &value) {
    connectorchild_t *cc = r->cc;
    const size_t semi = value.find(';');
    std::string type = value.substr(0, semi);
    while (!type.empty() && isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
    if (strcasecmp(type.c_str(), "application/json") == 0) {
        r->request_contenttype = HTTP_CONTENTTYPE_JSON;
        r->charset = CHARCODE_UTF8;
    } else if (strcasecmp(type.c_str(), "application/vnd.wap.mms-message") == 0) {
        r->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s Ignored Content-type `%s'\n", "http_read_headers", cc_nameno(cc), type.c_str());
        return;
    }
    size_t at = semi;
    while (at != std::string::npos) {
        const size_t next = value.find(';', at + 1);
        std::string param = value.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        const size_t eq = param.find('=');
        if (eq == std::string::npos) break;
        auto trim = [](std::string s) {
            while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
            while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
            if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
            return s;
        };
        const std::string name = trim(param.substr(0, eq));
        const std::string val = trim(param.substr(eq + 1));
        if (strcasecmp(name.c_str(), "charset") != 0) continue;
        const int code = charcode_parse(val.c_str());
        if (code <= 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s unknown charset `%s', using UTF-8 instead\n", "http_read_headers",
                  cc_nameno(cc), val.c_str());
            r->charset = CHARCODE_UTF8;
        } else {
            r->charset = code;
        }
    }
}

// The host of the connector's URL, for cookies of a Cookie header.
std::string connector_host(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr || cc->connector->full_url == nullptr) return std::string();
    return vstr(cc->connector->full_url->host);
}

std::string target_path(const http_request_t *r) {
    std::string t = vstr(r->url);
    const size_t q = t.find('?');
    return q == std::string::npos ? t : t.substr(0, q);
}

// A client of an incoming connector without an authorised user whose
// socket takes no more of a small answer has left everything answered
// before unread (it pipelines and never reads): it is not worth holding an
// instance for the whole write time-out.  0: the write time-out.
constexpr int kUnreadAnswerTenths = 2;

int answer_write_tenths(const http_request_t *r) {
    connectorchild_t *cc = r->cc;
    if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_INCOMING) return 0;
    mutex_hold u(cc->userlock);
    return cc->au == nullptr ? kUnreadAnswerTenths : 0;
}

}  // namespace

extern "C" {

void http_set_limits(const http_limits_t *l) {
    if (l == nullptr) return;
    if (l->requestline > 0) g_limits.requestline = l->requestline;
    if (l->headerline > 0) g_limits.headerline = l->headerline;
    if (l->headerblock > 0) g_limits.headerblock = l->headerblock;
    if (l->headerlines > 0) g_limits.headerlines = l->headerlines;
    if (l->requestbody > 0) g_limits.requestbody = l->requestbody;
    if (l->responsebody > 0) g_limits.responsebody = l->responsebody;
}

const http_limits_t *http_get_limits(void) { return &g_limits; }

// ---- requests and responses ----------------------------------------------------------------------

http_request_t *http_request_create(void) {
    auto *r = static_cast<http_request_t *>(oqa_calloc(1, sizeof(http_request_t)));
    if (r == nullptr) return nullptr;
    r->charset = -1;
    r->protocol = 11;
    r->request_contenttype = HTTP_CONTENTTYPE_NONE;
    r->response_contenttype = HTTP_CONTENTTYPE_HTML;
    r->status = HTTP_STATUS_200_OK;
    vbuf_init3(&r->data, 1024, 1024);
    vbuf_init3(&r->request_headers, 1024, 1024);
    vbuf_init0(&r->host);
    vbuf_init0(&r->statustext);
    vbuf_init0(&r->url);
    return r;
}

void http_request_free(http_request_t *r) {
    if (r == nullptr) return;
    oqa_free(r->authpassword);
    oqa_free(r->authusername);
    oqa_free(r->method);
    oqa_free(r->remote_host);
    oqa_free(r->remote_port);
    oqa_free(r->soapaction);
    oqa_free(r->statusline);
    oqa_free(r->username);
    pbuf_free(r->headers);
    pbuf_free(r->response_parts);
    vbuf_destroy(r->auth);
    vbuf_freeptr(&r->data);
    vbuf_freeptr(&r->request_headers);
    vbuf_freeptr(&r->host);
    vbuf_freeptr(&r->statustext);
    vbuf_freeptr(&r->url);
    cookiejar_free(r->jar);
    oqa_free(r);
}

void http_request_set_url(http_request_t *r, url_t *url, connector_t *c) {
    if (r == nullptr) return;
    if (url == nullptr && c != nullptr) url = c->full_url;
    if (url == nullptr) return;
    vbuf_init(&r->host);
    vbuf_appendbuf(&r->host, &url->host);
    const std::string port = vstr(url->port);
    if (!port.empty() && port != (url->ssl ? "443" : "80")) {
        vbuf_append(&r->host, ":");
        vbuf_append(&r->host, port.c_str());
    }
    vbuf_init(&r->url);
    vbuf_appendbuf(&r->url, &url->path);
    if (vbuf_length(&r->url) == 0) vbuf_append(&r->url, "/");
}

void http_addauth_basic(vbuf_t *v, const char *user, const char *password) {
    if (v == nullptr) return;
    const std::string creds = std::string(nn(user)) + ":" + nn(password);
    vbuf_owner b64;
    xsto64(creds.data(), static_cast<int>(creds.size()), &b64);
    std::string enc = vstr(b64);
    vbuf_freeptr(&b64);
    enc.erase(std::remove_if(enc.begin(), enc.end(), [](char ch) { return ch == '\r' || ch == '\n'; }), enc.end());
    vbuf_append(v, "Authorization: Basic ");
    vbuf_append(v, enc.c_str());
    vbuf_append(v, "\r\n");
}

void http_genauth_basic(http_request_t *r, connector_t *c, url_t *url) {
    if (r == nullptr) return;
    std::string user, password;
    if (url != nullptr && vbuf_length(&url->username) > 0) {
        user = vstr(url->username);
        password = vstr(url->password);
    } else if (c != nullptr && c->authusername != nullptr) {
        user = c->authusername;
        password = nn(c->authpassword);
    } else if (c != nullptr) {
        user = nn(connector_option_get(c, ZRP_KEY_USERNAME));
        password = nn(connector_option_get(c, ZRP_KEY_PASSWORD));
    }
    if (user.empty() || password.empty()) return;
    vbuf_destroy(r->auth);
    r->auth = vbuf_create(256, 256);
    http_addauth_basic(r->auth, user.c_str(), password.c_str());
}

void http_request_set_auth(http_request_t *r, connector_t *c, url_t *url) {
    if (connector_uses_xauth(c)) http_genauth_basic(r, c, url);
}

void http_request_add_qe_headers(http_request_t *r, QE *qe) {
    if (r == nullptr || qe == nullptr) return;
    struct Arg {
        http_request_t *r;
    } arg{r};
    qe_foreach_keyed_option(
        qe, ZRP_KEY_HTTP_HEADERS,
        [](zrp_option_t *o, void *a) {
            http_request_t *req = static_cast<Arg *>(a)->r;
            std::string v(vbuf_tostring(&o->vbuf), static_cast<size_t>(vbuf_length(&o->vbuf)));
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
            if (v.empty()) return;
            std::vector<httpparse_field> fields;
            const char *why = nullptr;
            static const char *const kForbidden[] = {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                                                     "Authorization"};
            bool ok = v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos &&
                      httpparse_fields(v + "\r\n", true, &fields, &why) == 0 && fields.size() == 1;
            for (const char *f : kForbidden)
                if (ok && strcasecmp(fields[0].name.c_str(), f) == 0) ok = false;
            if (!ok) {
                xlog(XLOG_WARNING, "%s: HTTP_HEADERS value dropped: not one header line of its own\n",
                     "http_request_add_qe_headers");
                return;
            }
            vbuf_append2(&req->request_headers, v.data(), static_cast<int>(v.size()));
            vbuf_append(&req->request_headers, "\r\n");
        },
        &arg);
}

http_response_t *http_response_create(void) {
    auto *r = static_cast<http_response_t *>(oqa_calloc(1, sizeof(http_response_t)));
    if (r == nullptr) return nullptr;
    r->protocol = 10;
    r->status = -1;
    vbuf_init0(&r->data);
    vbuf_init0(&r->id);
    vbuf_init0(&r->hlrstatus);
    vbuf_init0(&r->imsi);
    vbuf_init0(&r->mcc);
    vbuf_init0(&r->mnc);
    vbuf_init0(&r->msc);
    return r;
}

void http_response_destroy(http_response_t *r) {
    if (r == nullptr) return;
    vbuf_freeptr(&r->data);
    pbuf_free(r->headers);
    vbuf_freeptr(&r->id);
    vbuf_freeptr(&r->hlrstatus);
    vbuf_freeptr(&r->imsi);
    vbuf_freeptr(&r->mcc);
    vbuf_freeptr(&r->mnc);
    vbuf_freeptr(&r->msc);
    oqa_free(r);
}

// ---- server side -----------------------------------------------------------------------------------

http_request_t *http_read_requestline(connectorchild_t *cc, int *timedout) {
    static const char *const kFn = "http_read_requestline";
    if (timedout != nullptr) *timedout = 0;
    if (cc == nullptr || cc->FD == nullptr) return nullptr;
    httpparse_head head(head_limits());
    deadline_t d;
    deadline_init(10, &d);
    int rc = feed(cc->FD, HeadLineTaker::take, &head, &d);
    if (rc == -1 && !head.line().empty()) {
        // A line has begun: it gets the time of a header block.
        deadline_init(300, &d);
        rc = feed(cc->FD, HeadLineTaker::take, &head, &d);
    }
    if (rc == -1 && head.line().empty()) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s read line failed\n", kFn, cc_nameno(cc));
        if (timedout != nullptr) *timedout = 1;
        return nullptr;
    }
    if (rc == kTooLong || rc == 0) {
        httpparse_request req;
        const int read = rc == 0 ? httpparse_request_line(head.line(), &req) : -1;
        if (read == 1) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s read line timed out\n", kFn, cc_nameno(cc));
            return nullptr;
        }
        http_request_t *r = http_request_create();
        if (r == nullptr) return nullptr;
        r->cc = cc;
        if (read == 0) {
            if (req.method == "GET") {
                r->nmethod = 1;
            } else if (req.method == "POST") {
                r->nmethod = 2;
            } else if (req.method == "HEAD") {
                r->nmethod = 3;
            } else {
                set_text(&r->method, req.method);
            }
            r->protocol = req.protocol;
            vbuf_append2(&r->url, req.target.data(), static_cast<int>(req.target.size()));
            return r;
        }
        CCLOG(cc, XLOG_INFO, "%s: %s refused request line: %s\n", kFn, cc_nameno(cc),
              rc == 0 ? req.why : "request line too long");
        r->protocol = 11;
        refuse(r, HTTP_STATUS_400_BADREQUEST, "Bad request line.");
        http_request_free(r);
        return nullptr;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s read line failed\n", kFn, cc_nameno(cc));
    return nullptr;
}

int http_read_headers(http_request_t *r, const deadline_t *deadline) {
    static const char *const kFn = "http_read_headers";
    if (r == nullptr || r->cc == nullptr) return -1;
    connectorchild_t *cc = r->cc;
    httpparse_head head(head_limits());
    const int rc = feed(cc->FD, HeadBlockTaker::take, &head, deadline);
    if (rc == kTooLong) return refuse(r, HTTP_STATUS_400_BADREQUEST, "Header block too large.");
    // A block that did not arrive in full is never taken as complete.
    if (rc != 0) return refuse(r, HTTP_STATUS_400_BADREQUEST, "Incomplete header block.");
    // The checks and the body's framing, as the waiting room finds them.
    httpparse_request req;
    req.method = r->nmethod == 1 ? "GET" : r->nmethod == 2 ? "POST" : r->nmethod == 3 ? "HEAD" : nn(r->method);
    req.target = vstr(r->url);
    req.protocol = r->protocol;
    const int checked = httpparse_request_fields(head.block(), g_limits.requestbody, &req);
    if (checked != 0 && req.why != nullptr) {
        CCLOG(cc, XLOG_INFO, "%s: %s refused header block: %s\n", kFn, cc_nameno(cc), req.why);
        return refuse(r, req.status, req.answer);
    }
    // What the fields say, up to a field that is refused.
    for (size_t i = 0; i < req.fields.size() && i <= req.fields_taken; i++) {
        const httpparse_field &f = req.fields[i];
        const char *name = f.name.c_str();
        rfc822_addfield(&r->headers, name, f.value.c_str());
        const bool secret = strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Cookie") == 0;
        CCLOG(cc, XLOG_DEBUG, "%s: %s %s: %s\n", kFn, cc_nameno(cc), name, secret ? "***" : f.value.c_str());
        if (i == req.fields_taken) break;
        if (strcasecmp(name, "Host") == 0) {
            vbuf_init(&r->host);
            vbuf_append(&r->host, f.value.c_str());
        } else if (strcasecmp(name, "Content-Type") == 0) {
            parse_contenttype(r, f.value);
        } else if (strcasecmp(name, "Connection") == 0) {
            if (httpparse_hastoken(f.value, "close")) r->forceclose = 1;
        } else if (strcasecmp(name, "Authorization") == 0) {
            parse_authorization(r, f.value);
        } else if (strcasecmp(name, "SOAPAction") == 0) {
            set_text(&r->soapaction, f.value);
        } else if (strcasecmp(name, "Cookie") == 0) {
            if (r->jar == nullptr) r->jar = cookiejar_create();
            cookieparse(r->jar, f.value.c_str(), connector_host(cc).c_str(), target_path(r).c_str());
        } else if (strcasecmp(name, "X-Forwarded-For") == 0) {
            set_text(&r->remote_host, f.value);
        } else if (strcasecmp(name, "X-Forwarded-SourcePort") == 0) {
            set_text(&r->remote_port, f.value);
        } else if (strcasecmp(name, "Expect") == 0) {
            if (httpparse_hastoken(f.value, "100-continue")) r->expect_continue = 1;
        } else if (strcasecmp(name, "Transfer-Encoding") != 0 && strcasecmp(name, "Content-Length") != 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s ignoring key %s\n", kFn, cc_nameno(cc), name);
        }
    }
    if (checked != 0) {
        if (req.status == HTTP_STATUS_501_NOTIMPLEMENTED && req.answer == nullptr) {
            r->forceclose = 1;
            http_err_notimplemented(r);
            return -1;
        }
        return refuse(r, req.status, req.answer);
    }
    r->transferencoding = req.chunked ? 1 : 0;
    r->contentlength = static_cast<int>(req.length);
    return 0;
}

int http_readbody(http_request_t *r, const deadline_t *deadline, FaxData *fd) {
    if (r == nullptr) return -1;
    if (fd == nullptr && r->cc != nullptr) fd = r->cc->FD;
    if (r->transferencoding == 0 && r->contentlength == 0) return 0;
    if (r->expect_continue && r->protocol == 11) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        fd_write(fd, kContinue, static_cast<int>(sizeof kContinue - 1));
    }
    vbuf_init(&r->data);
    int rc;
    if (r->transferencoding) {
        ChunkTaker t(g_limits.requestbody);
        rc = feed(fd, ChunkTaker::take, &t, deadline);
        vbuf_append2(&r->data, t.body.data(), static_cast<int>(t.body.size()));
        if (rc == kTooBig) return refuse(r, HTTP_STATUS_413_PAYLOADTOOLARGE, "Request body too large.");
        if (rc == kBad) return refuse(r, HTTP_STATUS_400_BADREQUEST, "Bad chunked body.");
    } else {
        CountTaker t{&r->data, r->contentlength};
        rc = feed(fd, CountTaker::take, &t, deadline);
    }
    // A body cut short is never processed as if it were complete.
    if (rc != 0) {
        CCLOG(r->cc, XLOG_INFO, "%s: %s body incomplete: %d of %d bytes\n", "http_readbody", cc_nameno(r->cc),
              vbuf_length(&r->data), r->contentlength);
        return refuse(r, HTTP_STATUS_400_BADREQUEST, "Incomplete request body.");
    }
    r->contentlength = vbuf_length(&r->data);
    return 0;
}

void http_add_contenttype(vbuf_t *v, http_contenttype_t type, int *chunkable) {
    const char *line = contenttype_line(type, chunkable);
    if (line != nullptr) vbuf_append(v, line);
}

void http_append_statusline(vbuf_t *v, http_request_t *r) {
    if (r->statusline != nullptr) {
        char code[8];
        snprintf(code, sizeof code, "%03d ", static_cast<int>(r->status) % 1000);
        vbuf_append(v, code);
        vbuf_append(v, r->statusline);
        return;
    }
    const char *t = status_text(r->status);
    if (t != nullptr) {
        vbuf_append(v, t);
    } else {
        char code[16];
        snprintf(code, sizeof code, "%03d Unknown", static_cast<int>(r->status) % 1000);
        vbuf_append(v, code);
    }
}

void http_request_append_method(vbuf_t *v, http_request_t *r) {
    vbuf_append(v, r->nmethod == 2 ? "POST" : r->nmethod == 3 ? "HEAD" : "GET");
}

void http_basic_header(http_request_t *r, vbuf_t *v, int *chunked) {
    connectorchild_t *cc = r->cc;
    vbuf_append(v, "HTTP/1.1 ");
    http_append_statusline(v, r);
    vbuf_append(v, "\r\n");
    const std::string server = server_name(cc);
    if (r->status == HTTP_STATUS_401_UNAUTHORIZED) {
        vbuf_append(v, "WWW-Authenticate: ");
        if (r->wwwprompt == 1) {
            vbuf_append(v, "Basic realm=\"");
            vbuf_append(v, server.c_str());
            vbuf_append(v, "\"\r\n");
        } else {
            vbuf_append(v, "X-OQA-ZAV\r\n");
        }
    }
    if (r->response_contenttype == HTTP_CONTENTTYPE_HTML || r->response_contenttype == HTTP_CONTENTTYPE_TEXT) {
        vbuf_append(v, "Date: ");
        smtp_append_date(v);
        vbuf_append(v, "\r\nServer: ");
        vbuf_append(v, server.c_str());
        vbuf_append(v, "\r\n");
    }
    int chunkable = 0;
    http_add_contenttype(v, r->response_contenttype, &chunkable);
    if (r->protocol != 11 || r->forceclose) {
        vbuf_append(v, "Connection: close\r\n");
        r->transferencoding = 0;
    } else {
        r->willkeepalive = 1;
        r->transferencoding = chunkable;
    }
    if (r->jar != nullptr) cookie_appendformattedreply(r->jar, r, v);
    if (r->status != HTTP_STATUS_204_NOCONTENT) {
        if (r->transferencoding == 1) {
            vbuf_append(v, "Transfer-Encoding: chunked\r\n");
        } else {
            if (r->response_contenttype == HTTP_CONTENTTYPE_SOAP && vbuf_length(&r->statustext) > 0) {
                vbuf_owner utf8;
                xstrcharset2(vbuf_tostring(&r->statustext), vbuf_length(&r->statustext), CHARCODE_LATIN1,
                             CHARCODE_UTF8, &utf8);
                vbuf_init(&r->statustext);
                vbuf_appendbuf(&r->statustext, &utf8);
            }
            vbuf_append(v, "Content-Length: ");
            vbuf_appendint(v, vbuf_length(&r->statustext));
            vbuf_append(v, "\r\n");
        }
    }
    if (vbuf_length(&r->request_headers) > 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s appending custom header\n", "http_basic_header_fb", cc_nameno(cc));
        vbuf_appendbuf(v, &r->request_headers);
    }
    vbuf_append(v, "\r\n");
    if (chunked != nullptr) *chunked = r->status != HTTP_STATUS_204_NOCONTENT && r->transferencoding == 1;
}

int http_basic_header_fb(http_request_t *r, FaxData *fd) {
    if (r == nullptr) return -1;
    char stack[4096];
    vbuf_t v;
    vbuf_initbuf(&v, stack, sizeof stack);
    http_basic_header(r, &v, nullptr);
    const int rc = fd_write(fd, vbuf_tostring(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    return rc;
}

int http_send_response_fb(http_request_t *r, FaxData *fd) {
    if (r == nullptr || fd == nullptr) return -1;
    http_pdudump(r->cc, r, 0, 1);
    char stack[4096];
    vbuf_t v;
    vbuf_initbuf(&v, stack, sizeof stack);
    int chunked = 0;
    http_basic_header(r, &v, &chunked);
    const int body = r->status == HTTP_STATUS_204_NOCONTENT ? 0 : vbuf_length(&r->statustext);
    // Head and body leave in one write: a second small write would wait
    // for the peer's acknowledgement of the first (Nagle).
    if (body > 0) {
        if (chunked) {
            char size[32];
            snprintf(size, sizeof size, "%x\r\n", body);
            vbuf_append(&v, size);
        }
        vbuf_appendbuf(&v, &r->statustext);
        if (chunked) vbuf_append(&v, "\r\n");
    }
    if (chunked) vbuf_append(&v, "0\r\n\r\n");
    const int rc = fd_write_within(fd, vbuf_tostring(&v), vbuf_length(&v), answer_write_tenths(r));
    vbuf_freeptr(&v);
    return rc == 0 ? body : -1;
}

int http_send_response(http_request_t *r) {
    if (r == nullptr || r->cc == nullptr) return -1;
    return http_send_response_fb(r, r->cc->FD);
}

int http_err_badrequest(http_request_t *r, const char *message) {
    if (r == nullptr) return -1;
    r->status = HTTP_STATUS_400_BADREQUEST;
    r->response_contenttype = HTTP_CONTENTTYPE_HTML;
    vbuf_init(&r->statustext);
    vbuf_append(&r->statustext, "<html><body>Bad request.<br>");
    vbuf_append(&r->statustext, nn(message));
    vbuf_append(&r->statustext, "</body></html>\r\n");
    return http_send_response(r);
}

int http_err_notimplemented(http_request_t *r) {
    if (r == nullptr) return -1;
    r->status = HTTP_STATUS_501_NOTIMPLEMENTED;
    r->response_contenttype = HTTP_CONTENTTYPE_HTML;
    vbuf_init(&r->statustext);
    vbuf_append(&r->statustext, "<html><body>Method ");
    // The token passed the request-line check (token characters only).
    vbuf_append(&r->statustext, r->nmethod == 3 ? "HEAD" : nn(r->method));
    vbuf_append(&r->statustext, " not implemented.</body></html>\r\n");
    return http_send_response(r);
}

int http_authorize(connectorchild_t *cc, http_request_t *r, const char *user, const char *password,
                   const char *impersonated, char **user_out, const char *credit_column) {
    if (user_out != nullptr) *user_out = nullptr;
    if (cc == nullptr || r == nullptr) return 10;
    connector_t *c = cc->connector;
    if (c != nullptr && c->xauth != nullptr) {
        user = nn(r->authusername);
        password = nn(r->authpassword);
    }
    vbuf_owner session;
    connector_get_username(cc, &session);
    const std::string current = vstr(session);
    vbuf_freeptr(&session);
    const bool credentials = (user != nullptr && *user != '\0') || (password != nullptr && *password != '\0');
    const char *acting = impersonated != nullptr && *impersonated != '\0' ? impersonated : nullptr;
    // A login carries over to later requests of the session only for a
    // request without credentials of its own; a request that names a user
    // and password is checked by them every time.
    const bool logged_in = !current.empty() && !credentials && (acting == nullptr || current == acting);
    int rc;
    if (logged_in) {
        rc = hooks().credit.access_checkcredit_for_pdus(cc, 1, nullptr);
    } else {
        rc = hooks().users.accessuser_login2(cc, nn(user), nn(password), impersonated, 0x08, credit_column);
        // A failed login leaves the session without one, and ends it after
        // the answer, whatever the path: a refused client connects again
        // for its next try, so one connection cannot guess passwords
        // without end.
        if (rc != 0) {
            connector_logout(cc);
            r->forceclose = 1;
        }
    }
    if (rc != 0) {
        if (c != nullptr && c->xauth != nullptr) r->wwwprompt = 1;
        r->status = rc == 16 ? HTTP_STATUS_402_PAYMENTREQUIRED : HTTP_STATUS_401_UNAUTHORIZED;
        return rc;
    }
    if (user_out != nullptr) {
        if (logged_in) {
            *user_out = xstrdup(current.c_str());
        } else if (acting != nullptr) {
            *user_out = xstrdup(acting);
        } else {
            vbuf_owner now;
            connector_get_username(cc, &now);
            *user_out = xstrdup(vbuf_tostring(&now));
        }
    }
    return 0;
}

const char *http_request_get_data(http_request_t *r, int *len, http_contenttype_t *type) {
    if (len != nullptr) *len = 0;
    if (r == nullptr) return nullptr;
    const char *url = vbuf_tostring(&r->url);
    const char *q = strchr(url, '?');
    if (r->nmethod == 2 && vbuf_length(&r->data) > 0) {
        if (len != nullptr) *len = vbuf_length(&r->data);
        if (type != nullptr) *type = r->request_contenttype;
        return vbuf_tostring(&r->data);
    }
    if (r->nmethod != 1 && r->nmethod != 2) return nullptr;
    if (q == nullptr) return nullptr;
    if (len != nullptr) *len = static_cast<int>(strlen(q + 1));
    return q + 1;
}

// ---- parameters ----------------------------------------------------------------------------------

static void dest_free(void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); }

static void entry_free(void *e) {
    auto *p = static_cast<pdentry_t *>(e);
    if (p == nullptr) return;
    oqa_free(p->keyname);
    vbuf_freeptr(&p->value);
    oqa_free(p);
}

postdata_t *postdata_create(void) {
    auto *pd = static_cast<postdata_t *>(oqa_calloc(1, sizeof(postdata_t)));
    if (pd == nullptr) return nullptr;
    pd->dests = pbuf_create(4, 4, dest_free);
    pd->entries = pbuf_create(8, 8, entry_free);
    vbuf_init0(&pd->id);
    vbuf_init0(&pd->sourceaddr);
    vbuf_init0(&pd->username);
    vbuf_init0(&pd->password);
    vbuf_init0(&pd->message);
    vbuf_init0(&pd->impersonated);
    return pd;
}

void postdata_free(postdata_t *pd) {
    if (pd == nullptr) return;
    pbuf_free(pd->dests);
    pbuf_free(pd->entries);
    vbuf_freeptr(&pd->id);
    vbuf_freeptr(&pd->sourceaddr);
    vbuf_freeptr(&pd->username);
    vbuf_freeptr(&pd->password);
    vbuf_freeptr(&pd->message);
    vbuf_freeptr(&pd->impersonated);
    oqa_free(pd);
}

static void replace_value(vbuf_t *v, const char *value) {
    vbuf_init(v);
    vbuf_append(v, value);
}

void postdata_add(postdata_t *pd, const char *key, const char *value) {
    if (pd == nullptr || key == nullptr || value == nullptr || *key == '\0' || *value == '\0') return;
    const zrp_kwh_t *kwh = zrp_getkwh(key);
    switch (kwh != nullptr ? kwh->key : -1) {
    case ZRP_KEY_ID: replace_value(&pd->id, value); return;
    case ZRP_KEY_SOURCEADDR: replace_value(&pd->sourceaddr, value); return;
    case ZRP_KEY_DESTADDR: pbuf_append(pd->dests, vbuf_createbuf(value)); return;
    case ZRP_KEY_MESSAGE: replace_value(&pd->message, value); return;
    case ZRP_KEY_USERNAME: replace_value(&pd->username, value); return;
    case ZRP_KEY_PASSWORD: replace_value(&pd->password, value); return;
    case ZRP_KEY_MSGTYPE: pd->msgtype = static_cast<zrp_msgtype_t>(atoi(value)); return;
    case ZRP_KEY_IMPERSONATED: replace_value(&pd->impersonated, value); return;
    default: break;
    }
    auto *e = static_cast<pdentry_t *>(oqa_calloc(1, sizeof(pdentry_t)));
    if (e == nullptr) return;
    e->key = kwh;
    if (kwh == nullptr) e->keyname = xstrdup(key);
    vbuf_init0(&e->value);
    vbuf_append(&e->value, value);
    pbuf_append(pd->entries, e);
}

void postdata_add_sourceaddr(postdata_t *pd, const char *value) {
    if (pd == nullptr || value == nullptr || *value == '\0') return;
    vbuf_init(&pd->sourceaddr);
    xstrcharset2(value, static_cast<int>(strlen(value)), CHARCODE_UTF8, CHARCODE_LATIN1, &pd->sourceaddr);
}

postdata_t *postdata_parse(const char *text) {
    if (text == nullptr) return nullptr;
    postdata_t *pd = postdata_create();
    if (pd == nullptr) return nullptr;
    std::string gathered, key;
    bool have_key = false;
    auto unescape = [](std::string s) {
        const int n = unescape_url(s.data(), static_cast<int>(s.size()));
        s.resize(static_cast<size_t>(n > 0 ? n : 0));
        return s;
    };
    auto end_pair = [&]() {
        if (have_key && !key.empty() && !gathered.empty()) {
            const std::string value = unescape(gathered);
            if (key == "SOURCEADDR") {
                postdata_add_sourceaddr(pd, value.c_str());
            } else {
                postdata_add(pd, key.c_str(), value.c_str());
            }
        }
        gathered.clear();
        key.clear();
        have_key = false;
    };
    for (const char *p = text;; p++) {
        const char c = *p;
        if (c == '\0' || c == '&' || c == '\r' || c == '\n') {
            end_pair();
            if (c == '\0') break;
        } else if (c == '=') {
            // The text gathered so far names the next value; a key of more
            // than 64 characters drops its pair.
            key = gathered.size() <= 64 ? unescape(gathered) : std::string();
            have_key = true;
            gathered.clear();
        } else {
            gathered += c;
        }
    }
    return pd;
}

postdata_t *postdata_parse_json(const char *text, int len) {
    if (text == nullptr || len <= 0) return nullptr;
    json_value *doc = jsonbound_parse(text, static_cast<size_t>(len), nullptr);
    if (doc == nullptr) return nullptr;
    if (doc->type != json_object) {
        json_value_free(doc);
        return nullptr;
    }
    postdata_t *pd = postdata_create();
    for (unsigned i = 0; pd != nullptr && i < doc->u.object.length; i++) {
        const json_object_entry &m = doc->u.object.values[i];
        std::string name(m.name, m.name_length);
        for (char &ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        const json_value *v = m.value;
        if (v->type == json_integer) {
            postdata_add(pd, name.c_str(), std::to_string(static_cast<long long>(v->u.integer)).c_str());
        } else if (v->type == json_string) {
            const char *s = v->u.string.ptr;
            const int n = static_cast<int>(v->u.string.length);
            if (name == "MESSAGE") {
                postdata_add(pd, name.c_str(), std::string(s, static_cast<size_t>(n)).c_str());
            } else if (name == "SOURCEADDR") {
                postdata_add_sourceaddr(pd, std::string(s, static_cast<size_t>(n)).c_str());
            } else {
                vbuf_owner latin;
                xstrcharset2(s, n, CHARCODE_UTF8, CHARCODE_LATIN1, &latin);
                if (name == "UDH") {
                    vbuf_owner h;
                    vbuf_appendhex2(&h, vbuf_tostring(&latin), vbuf_length(&latin));
                    postdata_add(pd, name.c_str(), vbuf_tostring(&h));
                    vbuf_freeptr(&h);
                } else {
                    postdata_add(pd, name.c_str(), vbuf_tostring(&latin));
                }
            }
        }
    }
    json_value_free(doc);
    return pd;
}

// ---- client side -------------------------------------------------------------------------------------

int http_send_request(http_request_t *r, FaxData *fd, int close, cookiejar_t *jar) {
    if (r == nullptr || fd == nullptr) return -1;
    char stack[4096];
    vbuf_t v;
    vbuf_initbuf(&v, stack, sizeof stack);
    http_request_append_method(&v, r);
    vbuf_append(&v, " ");
    vbuf_appendbuf(&v, &r->url);
    vbuf_append(&v, r->protocol == 10 ? " HTTP/1.0\r\nHost: " : " HTTP/1.1\r\nHost: ");
    vbuf_appendbuf(&v, &r->host);
    vbuf_append(&v, "\r\n");
    const int credentials_at = vbuf_length(&v);
    if (r->auth != nullptr) vbuf_appendbuf(&v, r->auth);
    const int credentials_end = vbuf_length(&v);
    vbuf_appendbuf(&v, &r->request_headers);
    if (vbuf_length(&r->data) > 0) {
        vbuf_append(&v, "Content-Length: ");
        vbuf_appendint(&v, vbuf_length(&r->data));
        vbuf_append(&v, "\r\n");
    }
    http_add_contenttype(&v, r->request_contenttype, nullptr);
    if (close && r->protocol == 11) vbuf_append(&v, "Connection: close\r\n");
    if (jar != nullptr) cookie_appendformatted(jar, r, &v);
    vbuf_append(&v, "\r\n");
    vbuf_appendbuf(&v, &r->data);
    if (XLOG_DEBUG <= log_level_get(&xloglevel)) {
        std::string shown = vstr(v);
        shown.replace(static_cast<size_t>(credentials_at), static_cast<size_t>(credentials_end - credentials_at),
                      credentials_end > credentials_at ? "Authorization: ***\r\n" : "");
        vbuf_owner m;
        http_append_masked(&m, shown.data(), static_cast<int>(shown.size()));
        xlog(XLOG_DEBUG, "%s: buflen=%d, buf=`%s'\n", "http_send_request", vbuf_length(&v), vbuf_tostring(&m));
    }
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) {
        vbuf_freeptr(&v);
        return -2;
    }
    fd_fb_release(fd, fb);
    const int rc = fd_write(fd, vbuf_tostring(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    return rc == 0 ? 0 : rc == -2 ? -2 : -1;
}

http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *fd, const deadline_t *deadline,
                                       cookiejar_t *jar) {
    static const char *const kFn = "http_read_reqresponse";
    http_response_t *resp = http_response_create();
    if (resp == nullptr) return nullptr;
    resp->jar = jar;
    std::string line;
    for (;;) {
        LineTaker t(static_cast<size_t>(g_limits.headerline));
        const int rc = feed(fd, LineTaker::take, &t, deadline);
        if (rc != 0) {
            resp->status = rc == kTooLong ? -1 : rc;
            return resp;
        }
        line = t.text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) break;
    }
    int protocol = 10, status = -1;
    if (httpparse_statusline(line, &protocol, &status) != 0) {
        resp->status = -1;
        return resp;
    }
    resp->protocol = protocol;
    resp->status = status;
    if (protocol == 10) resp->forceclose = 1;
    BlockTaker bt;
    int rc = feed(fd, BlockTaker::take, &bt, deadline);
    if (rc != 0) {
        resp->status = rc < -2 ? -1 : rc;
        return resp;
    }
    std::vector<httpparse_field> fields;
    const char *why = nullptr;
    if (httpparse_fields(bt.block, false, &fields, &why) != 0) {
        xlog(XLOG_WARNING, "%s: %s malformed response header: %s\n", kFn, cc_nameno(cc), why);
        resp->status = -1;
        return resp;
    }
    int64_t length = -1;
    std::string host, path;
    if (cc != nullptr && cc->connector != nullptr && cc->connector->full_url != nullptr) {
        host = vstr(cc->connector->full_url->host);
        path = vstr(cc->connector->full_url->path);
    }
    for (const auto &f : fields) {
        const char *name = f.name.c_str();
        rfc822_addfield(&resp->headers, name, f.value.c_str());
        if (strcasecmp(name, "Content-Length") == 0) {
            int64_t n = 0;
            if (httpparse_contentlength(f.value, &n) != 0 || (length >= 0 && n != length)) {
                resp->status = -1;
                return resp;
            }
            length = n;
        } else if (strcasecmp(name, "Connection") == 0) {
            if (httpparse_hastoken(f.value, "close")) resp->forceclose = 1;
        } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
            if (httpparse_hastoken(f.value, "chunked")) resp->encoding = 1;
        } else if (strcasecmp(name, "WWW-authenticate") == 0) {
            xlog(XLOG_DEBUG, "%s: %s ignored authentication request\n", kFn, cc_nameno(cc));
        } else if (strcasecmp(name, "Set-Cookie") == 0 || strcasecmp(name, "Set-Cookie2") == 0) {
            if (jar != nullptr) cookieparse(jar, f.value.c_str(), host.c_str(), path.c_str());
        } else {
            xlog(XLOG_DEBUG2, "%s: %s %s: %s\n", kFn, cc_nameno(cc), name, f.value.c_str());
        }
    }
    if (status == 200 && cc != nullptr) connector_readok(cc);
    // A chunked body frames itself; a length beside it is not used.
    if (resp->encoding) length = -1;
    if (length > g_limits.responsebody) {
        resp->status = -1;
        return resp;
    }
    if (status == 204 || (status >= 100 && status < 200) || status == 304 || length == 0) return resp;
    if (resp->encoding) {
        ChunkTaker t(g_limits.responsebody);
        rc = feed(fd, ChunkTaker::take, &t, deadline);
        vbuf_append2(&resp->data, t.body.data(), static_cast<int>(t.body.size()));
        if (rc != 0) resp->status = rc < -2 ? -1 : rc;
    } else if (length > 0) {
        CountTaker t{&resp->data, length};
        rc = feed(fd, CountTaker::take, &t, deadline);
        if (rc != 0) resp->status = rc;
    } else {
        // No length: the body runs to the end of the connection.
        RestTaker t{&resp->data, g_limits.responsebody};
        rc = feed(fd, RestTaker::take, &t, deadline);
        resp->forceclose = 1;
        if (rc < -2) resp->status = -1;
        else if (rc == -1) resp->status = -1;
    }
    xlog(XLOG_DEBUG, "%s: %s body %d bytes\n", kFn, cc_nameno(cc), vbuf_length(&resp->data));
    return resp;
}

http_response_t *http_read_reqresponse_cc(connectorchild_t *cc, FaxData *fd, const deadline_t *deadline,
                                          cookiejar_t *jar) {
    return http_read_reqresponse(cc, fd, deadline, jar);
}

// ---- logs ------------------------------------------------------------------------------------------------

void http_append_masked(vbuf_t *v, const char *text, int len) {
    if (v == nullptr || text == nullptr || len <= 0) return;
    std::string s(text, static_cast<size_t>(len));
    const size_t first = s.find_first_not_of(" \t\r\n");
    s = first != std::string::npos && (s[first] == '{' || s[first] == '[') ? mask_json(s) : mask_pairs(s);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

void http_pdudump(connectorchild_t *cc, http_request_t *r, int incoming, int reply) {
    if (cc == nullptr || r == nullptr) return;
    const int mask = connector_logpdu(cc);
    if ((mask & 0x3) == 0) return;
    connector_t *c = cc->connector;
    const bool as_is = c != nullptr && c->protocol == PROTOCOL_HTTP;
    vbuf_owner text;
    auto append_body = [&](const vbuf_t *body) {
        if (as_is) {
            http_append_masked(&text, vbuf_tostring(body), vbuf_length(body));
        } else {
            vbuf_appendhex2(&text, vbuf_tostring(body), vbuf_length(body));
        }
    };
    if (!reply) {
        vbuf_append(&text, "PATH:");
        http_append_masked(&text, vbuf_tostring(&r->url), vbuf_length(&r->url));
        if (vbuf_length(&r->request_headers) > 0) {
            vbuf_append(&text, " HEADERS:");
            vbuf_appendbuf(&text, &r->request_headers);
        }
        if (vbuf_length(&r->data) > 0) {
            vbuf_append(&text, " DATA:");
            append_body(&r->data);
        }
    } else {
        if (vbuf_length(&r->request_headers) > 0) {
            vbuf_append(&text, "HEADERS:");
            vbuf_appendbuf(&text, &r->request_headers);
        }
        if (r->status != HTTP_STATUS_204_NOCONTENT) {
            if (vbuf_length(&text) > 0) vbuf_append(&text, " ");
            vbuf_append(&text, "DATA:");
            append_body(&r->statustext);
        }
    }
    vbuf_owner method;
    if (!reply) {
        if (r->nmethod != 0) {
            http_request_append_method(&method, r);
        } else {
            vbuf_append(&method, nn(r->method));
        }
    }
    std::string status = reply ? "status:" + std::to_string(static_cast<int>(r->status)) + " " : "";
    if ((mask & 0x1) != 0) {
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, connectorchild_rp(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s %s%s%s %s%s\n", cc_nameno(cc), incoming ? "Read" : "Write", reply ? "" : " op:",
                 vbuf_tostring(&method), status.c_str(), vbuf_tostring(&text));
    }
    if ((mask & 0x2) != 0)
        connector_logpdu_db(cc, incoming, -1, reply ? static_cast<int>(r->status) : -1, vbuf_tostring(&method),
                            vbuf_tostring(&text));
}

void http_logpdu_response(connectorchild_t *cc, http_response_t *resp) {
    if (cc == nullptr || resp == nullptr) return;
    const int mask = connector_logpdu(cc);
    if ((mask & 0x3) == 0) return;
    connector_t *c = cc->connector;
    const bool as_is = c != nullptr && (c->protocol == PROTOCOL_HTTP ||
                                        (c->protocol == PROTOCOL_DLL && c->default_charcode_text_out == CHARCODE_UTF8));
    vbuf_owner text;
    vbuf_append(&text, "DATA:");
    if (as_is) {
        http_append_masked(&text, vbuf_tostring(&resp->data), vbuf_length(&resp->data));
    } else {
        vbuf_appendhex2(&text, vbuf_tostring(&resp->data), vbuf_length(&resp->data));
    }
    const std::string status = "status:" + std::to_string(resp->status);
    if ((mask & 0x1) != 0)
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, connectorchild_rp(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s Read %s %s\n", cc_nameno(cc), status.c_str(), vbuf_tostring(&text));
    if ((mask & 0x2) != 0) connector_logpdu_db(cc, 1, -1, resp->status, "", vbuf_tostring(&text));
}

}  // extern "C"
