#include "base/url.h"

#include <ctype.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/oqathread.h"
#include "base/periodic.h"
#include "base/xtime.h"

namespace {

void set(vbuf_t *v, std::string_view s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

// "a:b" into `before` and `after` at the first colon; without a colon the
// whole text goes to `before` and `after` is left as it is.
void set_split(std::string_view text, vbuf_t *before, vbuf_t *after) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        set(before, text);
    } else {
        set(before, text.substr(0, colon));
        set(after, text.substr(colon + 1));
    }
}

url_t *url_new() {
    url_t *u = static_cast<url_t *>(oqa_calloc(1, sizeof(url_t)));
    if (u == nullptr) return nullptr;
    vbuf_init0(&u->url);
    vbuf_init0(&u->host);
    vbuf_init0(&u->port);
    vbuf_init0(&u->path);
    vbuf_init0(&u->username);
    vbuf_init0(&u->password);
    pthread_mutex_init(&u->lock, nullptr);
    u->circuit_state = URL_CIRCUIT_CLOSED;
    u->blocked_for = URL_BLOCKED_INITIAL;
    return u;
}

void url_free_element(void *p) { url_free(static_cast<url_t *>(p)); }

// Length of a leading scheme with its "://" ("xyz://": a letter, then
// letters, digits, "+", "-" or "."), or 0.  Parsing and masking both take a
// scheme by this rule, so they agree on where the user information starts.
size_t scheme_length(std::string_view text) {
    if (text.empty() || !isalpha(static_cast<unsigned char>(text[0]))) return 0;
    size_t i = 1;
    while (i < text.size() &&
           (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    return text.substr(i, 3) == "://" ? i + 3 : 0;
}

// Strips a scheme, setting the default port and TLS flag of a known one; any
// other scheme is dropped without a default port.
std::string_view strip_scheme(std::string_view text, url_t *u) {
    static const struct {
        const char *scheme;
        const char *port;
        int ssl;
    } schemes[] = {{"http://", "80", 0}, {"https://", "443", 1}, {"mysql://", "3306", 0}};
    size_t n = scheme_length(text);
    if (n == 0) return text;
    for (const auto &s : schemes) {
        if (n == strlen(s.scheme) && strncasecmp(text.data(), s.scheme, n) == 0) {
            set(&u->port, s.port);
            u->ssl = s.ssl;
            break;
        }
    }
    return text.substr(n);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Position of the "@" that ends the user information, or npos.  The last
// "@" before any query or fragment ends it, so a password may contain "@",
// ":" or "/".  When a "/" comes before that "@", the "@" is taken as part of
// the path unless the text before the "/" is a user name and a password that
// is not a port number ("u:p/w@h" versus "h:8080/a@b").
size_t userinfo_end(std::string_view rest) {
    size_t q = rest.find_first_of("?#");
    std::string_view head = rest.substr(0, q);
    size_t at = head.rfind('@');
    if (at == std::string_view::npos) return at;
    size_t slash = head.find('/');
    if (slash == std::string_view::npos || slash > at) return at;
    std::string_view before = head.substr(0, slash);
    size_t colon = before.find(':');
    if (colon == std::string_view::npos) return std::string_view::npos;
    if (all_digits(before.substr(colon + 1))) return std::string_view::npos;
    return at;
}

// Parses one address (no alternatives) after its scheme.  false rejects it.
bool parse_single(std::string_view rest, url_t *u) {
    set(&u->url, rest);
    size_t at = userinfo_end(rest);
    if (at != std::string_view::npos) {
        set_split(rest.substr(0, at), &u->username, &u->password);
        rest = rest.substr(at + 1);
    }
    std::string_view hostport;
    size_t slash = rest.find('/');
    if (rest.size() > 0 && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        set(&u->host, rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (after.empty()) {
            set(&u->path, "/");
            return true;
        }
        // Only ":" port may follow a bracketed address.
        if (after[0] != ':') return false;
        after = after.substr(1);
        size_t s2 = after.find('/');
        set(&u->port, after.substr(0, s2));
        set(&u->path, s2 == std::string_view::npos ? std::string_view("/") : after.substr(s2));
        return true;
    }
    hostport = rest.substr(0, slash);
    set(&u->path, slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash));
    set_split(hostport, &u->host, &u->port);
    return true;
}

// One address without its scheme, with the password (between the first ":"
// of the user information and the "@" that ends it) replaced by "***".
void mask_single(std::string_view t, std::string *out) {
    size_t at = userinfo_end(t);
    size_t colon = at == std::string_view::npos ? at : t.find(':');
    if (colon == std::string_view::npos || colon > at) {
        out->append(t);
        return;
    }
    out->append(t.substr(0, colon + 1));
    out->append("***");
    out->append(t.substr(at));
}

// A "|" list of full addresses, each element masked after its own scheme.
// Iterative and linear: a list may be as long as a configuration line.
void mask_list(std::string_view t, std::string *out) {
    out->reserve(out->size() + t.size());
    size_t start = 0;
    for (;;) {
        size_t bar = t.find('|', start);
        std::string_view element = t.substr(start, bar == std::string_view::npos ? bar : bar - start);
        size_t n = scheme_length(element);
        out->append(element.substr(0, n));
        mask_single(element.substr(n), out);
        if (bar == std::string_view::npos) break;
        out->push_back('|');
        start = bar + 1;
    }
}

// Masked form of an address text as configured (scheme included): what
// url_create would parse, with every password hidden.
std::string mask_text(std::string_view t) {
    std::string out;
    mask_list(t, &out);
    return out;
}

// Masked form of a parsed record's `url`: a list holds its elements with
// their schemes, a single address is the text after its scheme.
std::string masked_text(const url_t *u) {
    std::string_view t(vbuf_notnull(&u->url), (size_t)vbuf_length(&u->url));
    std::string out;
    if (u->alternatives != nullptr)
        mask_list(t, &out);
    else
        mask_single(t, &out);
    return out;
}

void log_result(const url_t *u, int nalt) {
    const char *pw = vbuf_length(&u->password) > 0 ? "***" : "";
    if (nalt > 0)
        xlog(XLOG_DEBUG2,
             "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d alternatives\n",
             "url_create", vbuf_notnull(&u->host), vbuf_notnull(&u->port), vbuf_notnull(&u->username),
             pw, vbuf_notnull(&u->path), nalt);
    else
        xlog(XLOG_DEBUG2, "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n",
             "url_create", vbuf_notnull(&u->host), vbuf_notnull(&u->port), vbuf_notnull(&u->username),
             pw, vbuf_notnull(&u->path));
}

url_t *create_one(std::string_view text);

// An alternatives list: "|"-separated full addresses, optionally ending in
// "RR".  Every non-empty element is an alternative, the one before the
// first "|" included.
bool parse_list(std::string_view full, url_t *u) {
    u->alternatives = pbuf_create(4, 4, url_free_element);
    if (u->alternatives == nullptr) return false;
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t bar = full.find('|', start);
        parts.push_back(full.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        std::string_view p = parts[i];
        if (p.empty()) continue;
        if (i == parts.size() - 1 && p == "RR") {
            u->flags |= URL_FLAG_RR;
            continue;
        }
        url_t *alt = create_one(p);
        if (alt == nullptr) {
            xlog(XLOG_DEBUG, "%s: alternative %d is not a valid address, skipped\n", "url_create",
                 (int)i);
            continue;
        }
        pbuf_append(u->alternatives, alt);
    }
    if (pbuf_size(u->alternatives) == 0) return false;
    url_t *first = static_cast<url_t *>(pbuf_getat(u->alternatives, 0));
    vbuf_init(&u->host);
    vbuf_appendbuf(&u->host, &first->host);
    vbuf_init(&u->port);
    vbuf_appendbuf(&u->port, &first->port);
    return true;
}

url_t *create_one(std::string_view text) {
    url_t *u = url_new();
    if (u == nullptr) return nullptr;
    std::string_view rest = strip_scheme(text, u);
    if (!parse_single(rest, u)) {
        url_free(u);
        return nullptr;
    }
    return u;
}

// One attempt on one record through its circuit breaker.
int attempt(url_t *u, url_func_t func, void *arg) {
    {
        mutex_guard l(&u->lock);
        if (u->circuit_state == URL_CIRCUIT_OPEN) {
            if (u->blocked_until >= xtime_getsecs()) return -1;
            xlog(XLOG_DEBUG, "%s: url `%s' is worth trying again\n", "url_perform",
                 masked_text(u).c_str());
        }
    }
    int rc = func(u, arg);
    int pause = 0;
    {
        mutex_guard l(&u->lock);
        if (rc != 0) {
            u->blocked_for = u->blocked_for * 2;
            if (u->blocked_for > URL_BLOCKED_MAX) u->blocked_for = URL_BLOCKED_MAX;
            u->blocked_until = xtime_getsecs() + u->blocked_for;
            u->circuit_state = URL_CIRCUIT_OPEN;
            pause = u->blocked_for;
        } else {
            if (u->blocked_for > URL_BLOCKED_INITIAL) u->blocked_for /= 2;
            u->circuit_state = URL_CIRCUIT_CLOSED;
        }
    }
    if (rc != 0) {
        std::string text = "URL `" + masked_text(u) + "' is not working correctly, paused for " +
                           std::to_string(pause) + " seconds";
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, text.data(), (int)text.size());
        periodic_entry(nullptr, XLOG_FAC_GENERAL | XLOG_WARNING, &v);
        vbuf_freeptr(&v);
        return rc;
    }
    return 0;
}

}  // namespace

extern "C" {

url_t *url_create(const char *text) {
    if (text == nullptr) return nullptr;
    std::string_view full(text);
    url_t *u = url_new();
    if (u == nullptr) return nullptr;
    std::string_view rest = strip_scheme(full, u);
    xlog(XLOG_DEBUG, "%s: Parsing `%s'\n", "url_create", mask_text(full).c_str());
    bool ok;
    if (full.find('|') != std::string_view::npos) {
        // The scheme belongs to the first element, not to the list: the
        // list's text keeps it, as it keeps every other element's.
        set(&u->url, full);
        ok = parse_list(full, u);
    } else {
        ok = parse_single(rest, u);
    }
    if (!ok) {
        url_free(u);
        return nullptr;
    }
    if (vbuf_length(&u->path) == 0) set(&u->path, "/");
    log_result(u, url_alternatives(u));
    return u;
}

url_t *url_dup(const url_t *u) {
    if (u == nullptr) return nullptr;
    const char *text = vbuf_notnull(&u->url);
    // A list keeps its whole text, schemes included; a single address
    // keeps what follows its scheme.
    if (u->alternatives != nullptr || strchr(text, '|') != nullptr) return url_create(text);
    std::string full = std::string(u->ssl ? "https://" : "http://") + text;
    return url_create(full.c_str());
}

void url_free(url_t *u) {
    if (u == nullptr) return;
    vbuf_freeptr(&u->url);
    vbuf_freeptr(&u->host);
    vbuf_freeptr(&u->port);
    vbuf_freeptr(&u->path);
    vbuf_freeptr(&u->username);
    vbuf_freeptr(&u->password);
    pbuf_free(u->alternatives);
    pthread_mutex_destroy(&u->lock);
    oqa_free(u);
}

int url_alternatives(const url_t *u) {
    return u != nullptr && u->alternatives != nullptr ? pbuf_size(u->alternatives) : 0;
}

int url_append_masked(vbuf_t *v, const url_t *u) {
    if (u == nullptr) return vbuf_length(v);
    std::string t = masked_text(u);
    return vbuf_append2(v, t.data(), (int)t.size());
}

int url_append_masked_text(vbuf_t *v, const char *text, int len) {
    if (text == nullptr) return vbuf_length(v);
    std::string t = mask_text(std::string_view(text, len < 0 ? strlen(text) : (size_t)len));
    return vbuf_append2(v, t.data(), (int)t.size());
}

url_t *url_perform(url_t *u, url_func_t func, void *arg) {
    if (u == nullptr || func == nullptr) return nullptr;
    int n = url_alternatives(u);
    if (n == 0) return attempt(u, func, arg) == 0 ? u : nullptr;
    int start = __atomic_load_n(&u->next_alternative, __ATOMIC_RELAXED);
    if (start < 0 || start >= n) start = 0;
    for (int k = 0; k < n; k++) {
        int i = (start + k) % n;
        url_t *alt = static_cast<url_t *>(pbuf_getat(u->alternatives, i));
        if (alt == nullptr) continue;
        if (attempt(alt, func, arg) == 0) {
            if (u->flags & URL_FLAG_RR)
                __atomic_store_n(&u->next_alternative, (i + 1) % n, __ATOMIC_RELAXED);
            return alt;
        }
    }
    return nullptr;
}

}  // extern "C"
