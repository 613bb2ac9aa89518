/*
 * Keeps cookies for HTTP requests and replies: header values are parsed into a jar, and the jar's
 * matching cookies are written back as header lines. Parser walks the value one character at a
 * time, builds one cookie in cur_ and hands it to cookiejar_add, which fills in a default domain
 * and path and merges it with a stored cookie of the same key. The appendformatted functions all
 * end in format, which filters by host and target. Formatting does not test expiry, so
 * cookiejar_expire has to run first where expired cookies must not be written.
 */
#include "web/cookie.h"

#include <ctype.h>
#include <strings.h>
#include <time.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/xtime.h"
#include "web/http.h"

namespace {

time_t now() { return xgetsecs2("cookie"); }

char *dup(const std::string &s) { return xstrndup(s.data(), s.size()); }

// Frees the old string first, so a repeated attribute leaks nothing and the last one read wins.
void replace(char **field, const std::string &s) {
    oqa_free(*field);
    *field = dup(s);
}

// Null counts as the empty string, so a missing field equals an empty one.
bool same(const char *a, const char *b) { return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0; }

// Zeroed memory gives null strings, no flags and vp 0, which means no expiry. Null comes back when
// memory runs out, and callers test for it.
cookie_t *cookie_new(int version) {
    auto *c = static_cast<cookie_t *>(oqa_calloc(1, sizeof(cookie_t)));
    if (c != nullptr) c->version = version;
    return c;
}

// A date of the Expires attribute ("Wed, 09 Jun 2021 10:18:14 GMT", also
// with dashes as older servers write it); 0 when it does not read.
time_t parse_expires(const std::string &text) {
    static const char *const kForms[] = {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S", "%a, %d-%b-%y %H:%M:%S"};
    for (const char *form : kForms) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        const char *end = strptime(text.c_str(), form, &tm);
        // A form that does not fit is no error; the next one is tried.
        if (end == nullptr) continue;
        while (*end == ' ') end++;
        // After the time, blanks and then nothing, GMT or UTC may follow; other text rejects this
        // form.
        if (*end != '\0' && strcasecmp(end, "GMT") != 0 && strcasecmp(end, "UTC") != 0) continue;
        // timegm reads the fields as UTC, so the server's own time zone does not shift the expiry.
        const time_t t = timegm(&tm);
        // Zero is taken: it means "unreadable" here and "never expires" in vp. The date "Thu, 01
        // Jan 1970 00:00:00 GMT" gives 0 and is turned into 1, which is long past, so the cookie
        // still expires.
        return t > 0 ? t : 1;
    }
    return 0;
}

// One parse of a header value.
class Parser {
public:
    Parser(cookiejar_t *jar, const char *value, const char *host, const char *path)
        : jar_(jar), s_(value), host_(host != nullptr ? host : ""), path_(path != nullptr ? path : "") {}
    // Frees a cookie still in progress; cur_ is null once a cookie was stored or dropped.
    ~Parser() { cookie_free(cur_); }

    void run() {
        const size_t len = strlen(s_);
        for (i_ = 0; i_ < len; i_++) {
            // A refused character ends the whole parse, and bad_ then holds the word for the log.
            // Cookies stored earlier are in the jar already and are not touched.
            if (!step(s_[i_])) {
                xlog(XLOG_DEBUG, "%s: Bad cookie %s `%s'\n", "cookieparse", bad_, s_);
                cookie_free(cur_);
                cur_ = nullptr;
                return;
            }
        }
        // The end of the text is no character of its own, so a value that runs up to it is
        // completed here.
        finish();
    }

private:
    static bool space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

    // Hands cur_ to the jar, which owns it from then on, or frees it when no value was read.
    // Clearing cur_ afterwards keeps the destructor from freeing it a second time.
    void store() {
        if (cur_ != nullptr && cur_->value != nullptr) {
            cookiejar_add(jar_, cur_, host_, path_);
        } else {
            cookie_free(cur_);
        }
        cur_ = nullptr;
    }

    // Sets the value read for the chosen field; false refuses it.
    bool set(const std::string &v) {
        if (cur_ == nullptr) return fail("string");
        switch (field_) {
        case COOKIE_NAME: replace(&cur_->name, v); break;
        case COOKIE_VALUE: replace(&cur_->value, v); break;
        case COOKIE_DOMAIN:
            // A domain the host may not set refuses the whole cookie, not just the attribute:
            // false travels up through step and run frees cur_.
            if (!cookie_domainok(v.c_str(), host_)) {
                xlog(XLOG_WARNING, "%s: Invalid domain %s for cookie %s from host %s\n", "cookie_setvalue", v.c_str(),
                     cur_->name != nullptr ? cur_->name : "", host_);
                return fail("string");
            }
            replace(&cur_->domain, v);
            break;
        case COOKIE_PATH: replace(&cur_->path, v); break;
        case COOKIE_TTL: {
            char *end = nullptr;
            const long secs = strtol(v.c_str(), &end, 10);
            // Max-Age is relative and becomes an absolute time. Zero, a negative number or text
            // without digits gives one second ago, so with now at 1000 vp becomes 999 and the next
            // cookiejar_expire removes the cookie.
            cur_->vp = now() + (secs > 0 ? secs : -1);
            cur_->flags |= COOKIE_FLAG_EXPIRES;
            max_age_ = true;
            break;
        }
        case COOKIE_EXPIRES:
            // Max-Age outranks Expires in either order: read first, it blocks this branch; read
            // later, it overwrites vp.
            if (!max_age_) {
                const time_t t = parse_expires(v);
                if (t != 0) {
                    cur_->vp = t;
                    cur_->flags |= COOKIE_FLAG_EXPIRES;
                }
            }
            break;
        case COOKIE_VERSION: cur_->version = atoi(v.c_str()); break;
        default:
            xlog(XLOG_DEBUG, "%s: Cookie value `%s' has no field\n", "cookie_setvalue", v.c_str());
            return fail("string");
        }
        // The field is used up; the next value needs a name read before it.
        field_ = COOKIE_INVALID;
        return true;
    }

    bool fail(const char *what) {
        bad_ = what;
        return false;
    }

    // An attribute name was read: false stops the parse; *flag is set for
    // an attribute that takes no value.
    bool attribute(const std::string &name, bool *flag) {
        *flag = false;
        if (cur_ == nullptr) return fail("line");
        if (strcasecmp(name.c_str(), "Domain") == 0) {
            field_ = COOKIE_DOMAIN;
        } else if (strcasecmp(name.c_str(), "Path") == 0) {
            field_ = COOKIE_PATH;
        } else if (strcasecmp(name.c_str(), "Max-Age") == 0) {
            field_ = COOKIE_TTL;
        } else if (strcasecmp(name.c_str(), "Expires") == 0) {
            field_ = COOKIE_EXPIRES;
        } else if (strcasecmp(name.c_str(), "Version") == 0) {
            field_ = COOKIE_VERSION;
        } else if (strcasecmp(name.c_str(), "Secure") == 0) {
            cur_->flags |= COOKIE_FLAG_SECURE;
            *flag = true;
        } else if (strcasecmp(name.c_str(), "Discard") == 0) {
            cur_->flags |= COOKIE_FLAG_DISCARD;
            *flag = true;
        } else {
            // A name after ";": the name of a nameless cookie ("$Version=1;
            // a=b"), else the next cookie of a Cookie line ("a=b; c=d").
            if (cur_->name != nullptr && cur_->value != nullptr) {
                // Must be read before store, which gives the cookie away and may free it.
                const int version = cur_->version;
                store();
                cur_ = cookie_new(version);
                if (cur_ == nullptr) return fail("line");
            }
            replace(&cur_->name, name);
            field_ = COOKIE_VALUE;
        }
        return true;
    }

    // Takes one character through the state machine; false ends the parse. Names and values are
    // not collected but cut out of s_ between start_ and i_ once their end is seen.
    bool step(char c) {
        switch (state_) {
        case BEFORE_NAME:
            // After a comma the finished cookie waits here until the next character comes; when
            // none comes, finish stores it.
            if (cur_ != nullptr) store();
            if (c == ',' || space(c)) return true;
            start_ = i_;
            state_ = READ_NAME;
            return true;
        case READ_NAME:
            if (c == '=' || space(c)) {
                const std::string name(s_ + start_, i_ - start_);
                cur_ = cookie_new(0);
                if (cur_ == nullptr) return fail("line");
                // A leading $Version opens a cookie without a name. Its name arrives later as an
                // unknown attribute, see attribute().
                if (name == "$Version") {
                    field_ = COOKIE_VERSION;
                } else {
                    replace(&cur_->name, name);
                    field_ = COOKIE_VALUE;
                }
                // A blank may stand between the name and "=", so AFTER_NAME still accepts the "=".
                state_ = c == '=' ? WAIT4VALUE : AFTER_NAME;
            }
            return true;
        case AFTER_NAME:
            if (c == ',') state_ = BEFORE_NAME;
            else if (c == ';') state_ = WAIT4ATTRIB;
            else if (c == '=') state_ = WAIT4VALUE;
            else if (!space(c)) return fail("line");
            return true;
        case WAIT4VALUE:
            if (c == ';' || c == ',') return fail("line");
            if (c == '"') {
                state_ = READ_QUOTEDVALUE;
                // The value starts behind the quote, so a quoted value may be empty, whereas an
                // unquoted one that meets ";" or "," at once is refused above.
                start_ = i_ + 1;
            } else if (!space(c)) {
                state_ = READ_VALUE;
                start_ = i_;
            }
            return true;
        case READ_VALUE:
            // An Expires date holds blanks and a comma: it runs to ";".
            if (field_ == COOKIE_EXPIRES && c != ';') return true;
            if (c == ';' || c == ',' || space(c)) {
                if (!set(std::string(s_ + start_, i_ - start_))) return false;
                // A comma ends the cookie, a semicolon leads to an attribute or another cookie,
                // and after a blank just more blanks, ";" or "," may follow.
                state_ = c == ',' ? BEFORE_NAME : c == ';' ? WAIT4ATTRIB : WAIT4SEMI;
            }
            return true;
        case READ_QUOTEDVALUE:
            // Separators and blanks inside the quotes belong to the value. A backslash has no
            // special meaning, so the next quote ends it.
            if (c == '"') {
                if (!set(std::string(s_ + start_, i_ - start_))) return false;
                state_ = WAIT4SEMI;
            }
            return true;
        case WAIT4ATTRIB:
            // A ";" here (after a flag attribute and a blank) is an empty
            // attribute, not the name of one.
            if (c == ',') {
                state_ = BEFORE_NAME;
            } else if (!space(c) && c != ';') {
                state_ = READ_ATTRIBNAME;
                // The "$" of a Cookie line's attributes is skipped, so "$Path" and "Path" end up
                // in the same comparison.
                start_ = c == '$' ? i_ + 1 : i_;
            }
            return true;
        case WAIT4SEMI:
            if (c == ';') state_ = WAIT4ATTRIB;
            else if (c == ',') state_ = BEFORE_NAME;
            else if (!space(c)) return fail("line");
            return true;
        case READ_ATTRIBNAME:
            if (c == ';') {
                state_ = WAIT4ATTRIB;
            } else if (c == ',') {
                state_ = BEFORE_NAME;
            } else if (c == '=' || space(c)) {
                bool flag = false;
                if (!attribute(std::string(s_ + start_, i_ - start_), &flag)) return false;
                // A flag is complete without a value, so the next attribute is awaited at once.
                state_ = flag ? WAIT4ATTRIB : c == '=' ? WAIT4VALUE : AFTER_NAME;
            }
            return true;
        }
        return fail("line");
    }

    // Settles the cookie left over at the end of the text, according to the state reached there.
    void finish() {
        switch (state_) {
        case READ_VALUE:
            // An unquoted value such as the "b" of "a=b" reaches to the end without a separator.
            if (!set(std::string(s_ + start_, strlen(s_) - start_))) {
                xlog(XLOG_DEBUG, "%s: Bad cookie string `%s'\n", "cookieparse", s_);
                cookie_free(cur_);
                cur_ = nullptr;
                return;
            }
            break;
        case READ_ATTRIBNAME: {
            // A flag attribute ending the value keeps its cookie.
            bool flag = false;
            const std::string name(s_ + start_, strlen(s_) - start_);
            if (cur_ == nullptr || (strcasecmp(name.c_str(), "Secure") != 0 && strcasecmp(name.c_str(), "Discard") != 0) ||
                !attribute(name, &flag)) {
                cookie_free(cur_);
                cur_ = nullptr;
            }
            break;
        }
        case WAIT4ATTRIB:
        case WAIT4SEMI:
        case BEFORE_NAME: break;
        // The text ended inside the first name, before a value or inside open quotes: the cookie
        // is incomplete and is dropped.
        default:
            cookie_free(cur_);
            cur_ = nullptr;
            break;
        }
        // Also reached with cur_ null, where store has nothing to do.
        store();
    }

    cookiejar_t *jar_;
    // Borrowed, like the host and path below; the caller's strings must outlive the parser.
    const char *s_;
    const char *host_;
    const char *path_;
    // Owned by the parser until store passes it on.
    cookie_t *cur_ = nullptr;
    cookie_parse_state_t state_ = BEFORE_NAME;
    // The field the next value goes to, chosen when its name was read.
    cookie_field_t field_ = COOKIE_INVALID;
    size_t i_ = 0;
    size_t start_ = 0;
    bool max_age_ = false;
    const char *bad_ = "line";
};

// The path without surrounding double quotes.
std::string unquoted(const char *p) {
    std::string s = p != nullptr ? p : "";
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Writes one cookie to the list of its version, or nothing when host or target do not match.
void format_one(cookie_t *c, cookiearg_t *arg) {
    if (!cookie_domain_match(c->domain, arg->host)) return;
    const std::string path = unquoted(c->path);
    const char *url = arg->url != nullptr ? arg->url : "";
    // The cookie's path must be a prefix of the target: "/shop/" fits "/shop/cart" but not
    // "/help". An empty path fits every target.
    if (strncmp(url, path.c_str(), path.size()) != 0) return;
    vbuf_t *v = c->version == 0 ? arg->vbuf0 : arg->vbuf;
    if (vbuf_length(v) > 0) vbuf_append(v, ";");
    vbuf_append(v, c->name);
    vbuf_append(v, "=");
    if (arg->out) vbuf_append(v, "\"");
    vbuf_append(v, c->value);
    if (arg->out) vbuf_append(v, "\"");
    // The domain is written just when it was given explicitly, not when cookiejar_add filled in
    // the host.
    if ((c->flags & COOKIE_FLAG_DOMAIN) != 0) {
        vbuf_append(v, arg->out ? ";$Domain=\"" : ";Domain=\"");
        vbuf_append(v, c->domain);
        vbuf_append(v, "\"");
    }
    if (!arg->out) {
        vbuf_append(v, ";Version=1");
        if (c->vp != 0) {
            // Back from absolute to relative: vp 1000 at time 940 is written as Max-Age=60, and a
            // time already past as 0.
            const time_t left = c->vp - now();
            vbuf_append(v, ";Max-Age=");
            vbuf_appendint(v, left > 0 ? left : 0);
        }
    }
}

void format(cookiejar_t *jar, int out, const char *host, const char *url, vbuf_t *v) {
    if (jar == nullptr || jar->cookies == nullptr || v == nullptr) return;
    // Two lists are needed because $Version at the head of a Cookie line applies to the whole
    // line; version 0 cookies get a line without it.
    vbuf_t list0, list;
    vbuf_init0(&list0);
    vbuf_init0(&list);
    cookiearg_t arg{out, &list0, &list, host != nullptr ? host : "", url};
    for (int i = 0; i < pbuf_size(jar->cookies); i++) format_one(static_cast<cookie_t *>(pbuf_getat(jar->cookies, i)), &arg);
    const char *head = out ? "Cookie: " : "Set-Cookie: ";
    if (vbuf_length(&list) > 0) {
        vbuf_append(v, head);
        // Gives for instance: Cookie: $Version="1";a="b"
        if (out) vbuf_append(v, "$Version=\"1\";");
        vbuf_appendbuf(v, &list);
        vbuf_append(v, "\r\n");
    }
    if (vbuf_length(&list0) > 0) {
        vbuf_append(v, head);
        vbuf_appendbuf(v, &list0);
        vbuf_append(v, "\r\n");
    }
    vbuf_freeptr(&list0);
    vbuf_freeptr(&list);
}

// The host a cookie is matched against: "[::1]:80" keeps its brackets;
// "h:80" loses the port (cookies are stored by host alone).
std::string host_without_port(http_request_t *request) {
    std::string host = vbuf_tostring(&request->host);
    const size_t colon = host.rfind(':');
    // In "[::1]:80" no bracket follows the last colon, so the port is cut. In "[::1]" the last
    // colon is inside the brackets and the host stays whole.
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
    return host;
}

}  // namespace

extern "C" {

cookiejar_t *cookiejar_create(void) {
    auto *jar = static_cast<cookiejar_t *>(oqa_calloc(1, sizeof(cookiejar_t)));
    if (jar == nullptr) return nullptr;
    // cookie_free goes along as the function that releases an element, which is why it takes a
    // void pointer.
    jar->cookies = pbuf_create(4, 4, cookie_free);
    if (jar->cookies == nullptr) {
        oqa_free(jar);
        return nullptr;
    }
    return jar;
}

void cookiejar_free(cookiejar_t *jar) {
    if (jar == nullptr) return;
    pbuf_free(jar->cookies);
    oqa_free(jar);
}

void cookie_free(void *cookie) {
    auto *c = static_cast<cookie_t *>(cookie);
    // Null is accepted, so the parser can call this without testing cur_.
    if (c == nullptr) return;
    oqa_free(c->name);
    oqa_free(c->value);
    oqa_free(c->domain);
    oqa_free(c->path);
    oqa_free(c);
}

int cookieparse(cookiejar_t *jar, const char *value, const char *host, const char *path) {
    if (jar == nullptr || value == nullptr) return 0;
    Parser(jar, value, host, path).run();
    return 0;
}

void cookiejar_add(cookiejar_t *jar, cookie_t *c, const char *host, const char *path) {
    if (c == nullptr) return;
    // The cookie belongs to this function from the call on, so it is freed on refusal too.
    if (jar == nullptr || c->name == nullptr || c->value == nullptr || *c->name == '\0') {
        cookie_free(c);
        return;
    }
    if (c->domain == nullptr) {
        c->domain = xstrdup(host != nullptr ? host : "");
    } else {
        c->flags |= COOKIE_FLAG_DOMAIN;
    }
    if (c->path == nullptr) {
        std::string p = path != nullptr ? path : "";
        const size_t slash = p.rfind('/');
        // "/shop/cart" becomes "/shop/"; a path without a slash becomes empty.
        p = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
        c->path = dup(p);
    }
    xlog(XLOG_DEBUG, "%s: Adding cookie %s=%s, domain=%s, path=%s\n", "cookiejar_add", c->name, c->value,
         c->domain, c->path);
    // Looked up after the defaults are filled in, because domain and path are part of the key.
    cookie_t *old = cookiejar_find(jar, c->domain, c->path, c->name);
    if (old != nullptr) {
        // The swap puts the old value into c, where cookie_free releases it. The stored cookie
        // keeps its place, its version and, unless a new expiry came, its old one.
        std::swap(old->value, c->value);
        if ((c->flags & COOKIE_FLAG_EXPIRES) != 0) {
            old->vp = c->vp;
            old->flags |= COOKIE_FLAG_EXPIRES;
        }
        cookie_free(c);
        return;
    }
    if (pbuf_append(jar->cookies, c) < 0) cookie_free(c);
}

void cookiejar_expire(cookiejar_t *jar) {
    if (jar == nullptr || jar->cookies == nullptr) return;
    // Read once, so all cookies are judged against the same moment.
    const time_t t = now();
    pbuf_removebyfunc(
        jar->cookies,
        [](void *e, const void *arg) {
            const auto *c = static_cast<const cookie_t *>(e);
            // A vp of 0 stays; one equal to the current second is already expired.
            return c->vp != 0 && c->vp <= *static_cast<const time_t *>(arg) ? 1 : 0;
        },
        &t);
}

// Compares the stored strings exactly, without domain or prefix matching. The cookie found still
// belongs to the jar.
cookie_t *cookiejar_find(cookiejar_t *jar, const char *host, const char *path, const char *name) {
    if (jar == nullptr || jar->cookies == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(jar->cookies); i++) {
        auto *c = static_cast<cookie_t *>(pbuf_getat(jar->cookies, i));
        if (c != nullptr && same(c->domain, host) && same(c->path, path) && same(c->name, name)) return c;
    }
    return nullptr;
}

void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie) {
    if (jar == nullptr || jar->cookies == nullptr || cookie == nullptr) return;
    pbuf_remove(jar->cookies, cookie);
}

int cookie_domain_match(const char *domain, const char *host) {
    if (domain == nullptr || host == nullptr) return 0;
    if (strcmp(domain, host) == 0) return 1;
    const size_t d = strlen(domain), h = strlen(host);
    if (h <= d || strcmp(host + h - d, domain) != 0) return 0;
    return memchr(host, '.', h - d) == nullptr ? 1 : 0;
}

int cookie_domainok(const char *domain, const char *host) {
    // An explicit domain needs a leading dot and another one further on, so ".com" is refused and
    // ".example.com" goes on to the host test.
    if (domain == nullptr || domain[0] != '.' || strchr(domain + 1, '.') == nullptr) return 0;
    return cookie_domain_match(domain, host);
}

void cookie_appendformatted2(cookiejar_t *jar, const char *host, const char *url, vbuf_t *v) {
    format(jar, 1, host, url, v);
}

void cookie_appendformattedreply2(cookiejar_t *jar, const char *host, const char *url, vbuf_t *v) {
    format(jar, 0, host, url, v);
}

void cookie_appendformatted(cookiejar_t *jar, http_request_t *request, vbuf_t *v) {
    if (request == nullptr) return;
    // The temporary host string lives until the call has returned, so its c_str() stays valid
    // throughout.
    cookie_appendformatted2(jar, host_without_port(request).c_str(), vbuf_tostring(&request->url), v);
}

void cookie_appendformattedreply(cookiejar_t *jar, http_request_t *request, vbuf_t *v) {
    if (request == nullptr || vbuf_length(&request->host) == 0) return;
    cookie_appendformattedreply2(jar, host_without_port(request).c_str(), vbuf_tostring(&request->url), v);
}

}  // extern "C"
