// Remote services: the registry and its pooled HTTP client.
#include "store/service.h"

#include <string.h>

#include <string>

#include "base/log.h"
#include "base/profiling.h"
#include "base/url.h"
#include "model/confkeys.h"
#include "store/db.h"

namespace {

// Keeps a list of named HTTP services and runs single request/response round trips against them.
// Configuration sections are turned into registry entries, each owning a reference-counted URL and
// a pool of reusable curl handles. A round trip borrows one handle, pins the current URL object,
// lets url_perform try its alternatives through a callback, and then returns both. The registry
// pointer and the engine hooks are module-wide and unguarded here, so they must be in place before
// threads start requests. Stopping only marks and shrinks the services; their memory goes when the
// registry is freed.
pbuf_t *services = nullptr;
service_engine_t engine{};

// Bit of service_t.state: the services were stopped.
constexpr int kStopped = 0x40;

// Destructor of the registry's entries, and also the cleanup for a service that service_create
// could only partly build, which is why the pool may still be null. The pool is removed by name,
// and the name is copied first because the original lives inside the pool being destroyed. The
// pool goes before the URL, lock and name, since its instances point back at this service.
void service_free(void *p) {
    auto *s = static_cast<service_t *>(p);
    if (s == nullptr) return;
    if (s->instances != nullptr) {
        std::string poolname = vbuf_tostring(&s->instances->name);
        pools_remove(poolname.c_str());
    }
    refcounter_free(s->url);
    mutex_destroy(s->lock);
    oqa_free(s->name);
    oqa_free(s);
}

void url_free_payload(void *p) { url_free(static_cast<url_t *>(p)); }

// The initialiser of a function-local static runs once even when several threads create their
// first instance together; the others wait until it has finished. That matters because
// curl_global_init must be complete before handles are made.
void curl_global_once() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// libcurl may call this many times for one response, so each piece is appended. Returning a count
// other than n makes libcurl end the transfer with a write error, which is how a failed append
// reaches instance_perform as a nonzero code.
size_t collect_body(char *data, size_t size, size_t nmemb, void *arg) {
    auto *body = static_cast<vbuf_t *>(arg);
    size_t n = size * nmemb;
    if (n > 0 && vbuf_append2(body, data, static_cast<int>(n)) < 0) return 0;
    return n;
}

// Called by libcurl during a transfer; a nonzero return aborts it with CURLE_ABORTED_BY_CALLBACK
// (42). Requests without a child cannot be aborted this way. The child_abort hook is called
// without a null check, so the engine must be installed before a request carries a child.
int progress_cb(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *si = static_cast<service_instance_t *>(arg);
    if (si->cc == nullptr) return 0;
    return engine.child_abort(si->cc) ? 1 : 0;
}

// Also cleans up after a half-finished instance_create, so handle and headers may be null. The
// handle goes first because libcurl keeps only a pointer to the header list and does not copy it.
void instance_destroy(resource_t r) {
    auto *si = static_cast<service_instance_t *>(r);
    if (si == nullptr) return;
    if (si->handle != nullptr) curl_easy_cleanup(si->handle);
    curl_slist_free_all(si->headers);
    vbuf_freeptr(&si->respbuf);
    oqa_free(si);
}

// Pool callback that builds one instance; arg is the service that service_create handed to
// pool_create. The options set here stay on the handle for all its requests, while URL,
// credentials, method and body target are set anew by instance_perform.
resource_t instance_create(void *arg) {
    curl_global_once();
    auto *si = static_cast<service_instance_t *>(oqa_calloc(1, sizeof(service_instance_t)));
    if (si == nullptr) return nullptr;
    si->service = static_cast<service_t *>(arg);
    vbuf_init0(&si->respbuf);
    si->handle = curl_easy_init();
    si->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (si->handle == nullptr || si->headers == nullptr) {
        instance_destroy(si);
        return nullptr;
    }
    CURL *h = si->handle;
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // many threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // curl_easy_setopt is variadic and reads numeric options as long, so the int constants need
    // the cast.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(SERVICE_CONNECT_TIMEOUT));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(SERVICE_TIMEOUT));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, si->headers);
    // Despite its name this option must be 0 for the progress callback to run; with the default of
    // 1 child_abort would never be asked.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, si);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    // A service answers on the address it was given; no redirects, and only
    // the HTTP schemes.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    // 0x075500 encodes libcurl 7.85.0, which introduced this string option and deprecated the bit
    // mask used in the other branch.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    return si;
}

// The request URL of one alternative: scheme, host, port and path (all
// trailing "/" removed), then the action and the arguments.  The user
// information is left out; it goes to the handle as authentication.
std::string request_url(const url_t *u, const char *action, const char *url_args) {
    std::string out = u->ssl ? "https://" : "http://";
    std::string host = vbuf_notnull(&u->host);
    if (host.find(':') != std::string::npos) {
        out += "[" + host + "]";
    } else {
        out += host;
    }
    if (vbuf_length(&u->port) > 0) {
        out += ":";
        out += vbuf_tostring(&u->port);
    }
    std::string path = vbuf_notnull(&u->path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    out += path;
    if (action != nullptr) out += action;
    if (url_args != nullptr) out += url_args;
    return out;
}

void service_log(service_t *s, connectorchild_t *cc, const std::string &text) {
    if (cc != nullptr) {
        vbuf_t name;
        vbuf_init0(&name);
        engine.child_name(cc, &name);
        // The text is passed as an argument and not as the format, because URLs and bodies may
        // contain percent signs.
        xlog_cb2(nullptr, nullptr, s->name, XLOG_FAC_SERVICE | XLOG_FATAL, "%s %s\n", vbuf_notnull(&name),
                 text.c_str());
        vbuf_freeptr(&name);
    } else {
        xlog_cb2(nullptr, nullptr, s->name, XLOG_FAC_SERVICE | XLOG_FATAL, "%s\n", text.c_str());
    }
}

// Runs one request against one alternative and returns 0, a positive curl code or a negative HTTP
// status. The instance must belong to the calling thread for the whole call, since the handle, its
// cc and its fallback buffer are all modified.
int instance_perform(service_instance_t *si, connectorchild_t *cc, const std::string &url, const url_t *u,
                     const char *postdata, vbuf_t *respbuf) {
    service_t *s = si->service;
    CURL *h = si->handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (vbuf_length(&u->username) > 0 || vbuf_length(&u->password) > 0) {
        curl_easy_setopt(h, CURLOPT_USERNAME, vbuf_notnull(&u->username));
        curl_easy_setopt(h, CURLOPT_PASSWORD, vbuf_notnull(&u->password));
    } else {
        // Handles are reused, so credentials from an earlier request must be cleared or they would
        // be sent to an address that has none.
        curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
    }
    std::string logtext;
    vbuf_t proftext;
    vbuf_init0(&proftext);
    vbuf_append(&proftext, "service ");
    vbuf_append(&proftext, s->name);
    if (postdata != nullptr) {
        // libcurl does not copy this data; postdata must stay valid until curl_easy_perform
        // returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postdata);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(strlen(postdata)));
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        logtext = "POST " + url + " POSTDATA:" + postdata;
        vbuf_append(&proftext, " POST ");
    } else {
        // Switches a reused handle back to GET in case its previous request was a POST.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        logtext = "GET " + url;
        vbuf_append(&proftext, " GET ");
    }
    vbuf_append(&proftext, url.c_str());
    profiling_t prof{};
    profiling_start(&prof);
    service_log(s, cc, logtext);

    vbuf_t *body = respbuf != nullptr ? respbuf : &si->respbuf;
    vbuf_init(body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
    // Set only around the transfer, so that progress_cb asks about the child of this request and
    // no stale child pointer stays in a pooled instance.
    si->cc = cc;
    CURLcode code = curl_easy_perform(h);
    si->cc = nullptr;

    int result = 0;
    std::string outcome;
    if (code != CURLE_OK) {
        result = static_cast<int>(code);
        outcome = "CURL_CODE:" + std::to_string(result);
        std::string note = " failing with code " + std::to_string(result);
        if (code == CURLE_OPERATION_TIMEDOUT) note += " (timed out)";
        if (code == CURLE_ABORTED_BY_CALLBACK) note += " (aborted)";
        if (code == CURLE_COULDNT_CONNECT) note += " (could not connect)";
        vbuf_append(&proftext, note.c_str());
    } else {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        outcome = "HTTP_STATUS:" + std::to_string(status);
        vbuf_append(&proftext, (" returning HTTP status " + std::to_string(status)).c_str());
        // The sign separates the two kinds of failure: status 503 gives -503, while a failed
        // connection gives curl's 7. A 302 counts as success with result 0, because redirects are
        // not followed.
        if (status >= 400) result = -static_cast<int>(status);
    }
    if (vbuf_length(body) > 0) {
        outcome += " RESPONSE:";
        outcome.append(vbuf_tostring(body), static_cast<size_t>(vbuf_length(body)));
    }
    service_log(s, cc, outcome);
    profiling_complete(&prof, &proftext);
    vbuf_freeptr(&proftext);
    return result;
}

// Carries the arguments of service_perform through url_perform's single void pointer and brings
// the result back in res.
struct PerformData {
    int res;
    service_instance_t *si;
    connectorchild_t *cc;
    const char *action;
    const char *url_args;
    const char *postdata;
    vbuf_t *respbuf;
};

// Called by url_perform for an alternative. Each call overwrites res, so after a failover
// service_perform returns the outcome of the last alternative tried.
int perform_with_url(url_t *u, void *arg) {
    auto *d = static_cast<PerformData *>(arg);
    std::string url = request_url(u, d->action, d->url_args);
    xlog(XLOG_FAC_SERVICE | XLOG_DEBUG2, "%s: roundtrip to service `%s' at `%s' uses si at %p and cc at %p\n",
         "service_perform_with_url", d->si->service->name, url.c_str(), static_cast<void *>(d->si),
         static_cast<void *>(d->cc));
    d->res = instance_perform(d->si, d->cc, url, u, d->postdata, d->respbuf);
    return d->res;
}

std::string pool_name(const char *service_name) { return std::string("service.") + service_name; }

}  // namespace

extern "C" {

void service_set_engine(const service_engine_t *e) { engine = e != nullptr ? *e : service_engine_t{}; }

// Points at the module's own copy, so a later service_set_engine changes what the caller sees
// through it.
const service_engine_t *service_get_engine(void) { return &engine; }

pbuf_t *services_init(void) {
    // The registry owns its entries through service_free; a service appended to it must not be
    // freed separately.
    if (services == nullptr) services = pbuf_create(4, 4, service_free);
    db_set_service_finder(service_find);
    return services;
}

// Builds a service without registering it; the caller owns the result. The zeroed allocation
// leaves the stopped bit clear.
service_t *service_create(const char *name, const char *urltext, int instances) {
    if (name == nullptr || urltext == nullptr) return nullptr;
    url_t *u = url_create(urltext);
    if (u == nullptr) return nullptr;
    auto *s = static_cast<service_t *>(oqa_calloc(1, sizeof(service_t)));
    if (s == nullptr) {
        url_free(u);
        return nullptr;
    }
    s->lock = mutex_create2();
    s->name = xstrdup(name);
    s->url = refcounter_create(u, url_free_payload);
    // Until the reference counter exists nothing else owns the parsed URL; once it does,
    // service_free releases it through the counter.
    if (s->url == nullptr) url_free(u);
    std::string pname = pool_name(name);
    s->instances = pool_create(pname.c_str(), instances, instance_create, s, instance_destroy);
    if (s->lock == nullptr || s->name == nullptr || s->url == nullptr || s->instances == nullptr) {
        service_free(s);
        return nullptr;
    }
    return s;
}

// A name already registered is updated in place, so service pointers held elsewhere stay valid,
// and of two sections with the same name the later one wins. When the new URL is unusable the old
// one stays, but the pool is still resized to the new instance count.
void service_create_one(const char *name, const conf_section_t *section) {
    static const char fn[] = "service_create_one";
    if (name == nullptr || section == nullptr) return;
    vbuf_t *urlbuf = nullptr;
    dynconf3_section_get_string_value(section, CONF_SERVICE_URL, &urlbuf);
    int instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_SERVICE_INSTANCES, 1));
    const char *urltext = urlbuf != nullptr ? vbuf_tostring(urlbuf) : "";
    vbuf_t masked;
    vbuf_init0(&masked);
    // The address may contain a password, so only its masked form goes to the log.
    url_append_masked_text(&masked, urltext, -1);
    xlog(XLOG_DEBUG2, "%s: register service `%s' for url `%s' with %d instance%s\n", fn, name,
         vbuf_notnull(&masked), instances, instances == 1 ? "" : "s");
    vbuf_freeptr(&masked);
    service_t *existing = service_find(name);
    if (existing != nullptr) {
        url_t *u = url_create(urltext);
        if (u == nullptr || refcounter_set(existing->url, u, url_free_payload) != 0) {
            url_free(u);
            xlog(XLOG_ERROR, "%s: service `%s' keeps its previous url\n", fn, name);
        }
        pool_resize(existing->instances, instances);
    } else {
        service_t *s = service_create(name, urltext, instances);
        if (s == nullptr) {
            xlog(XLOG_ERROR, "%s: service `%s' could not be created\n", fn, name);
        } else if (services == nullptr || pbuf_append(services, s) != 0) {
            service_free(s);
        }
    }
    // urltext points into this buffer, so it is released only after its last use.
    vbuf_destroy(urlbuf);
}

namespace {
void create_each(const char *name, conf_section_t *section, void *) { service_create_one(name, section); }
}  // namespace

// Adds and updates but does not remove: a service whose section has disappeared stays registered.
// A section that fails does not stop the others, and the result is 0 regardless.
int services_create_all(dynconf3_t *conf) {
    if (services == nullptr) services_init();
    dynconf3_foreach_section(conf, CONF_SECTION_SERVICE, create_each, nullptr);
    return 0;
}

// Linear search with a case-sensitive comparison. The registry keeps ownership of the result,
// which is valid until services_cleanup.
service_t *service_find(const char *name) {
    if (name == nullptr || services == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(services); ++i) {
        auto *s = static_cast<service_t *>(pbuf_getat(services, i));
        if (s != nullptr && strcmp(s->name, name) == 0) return s;
    }
    return nullptr;
}

int service_perform(service_t *service, connectorchild_t *cc, const char *action, const char *url_args,
                    const char *postdata, vbuf_t *respbuf) {
    // The result starts as 28 and keeps that value whenever no request is made: null or stopped
    // service, no instance, or no alternative tried.
    PerformData d{SERVICE_RC_TIMEOUT, nullptr, cc, action, url_args, postdata, respbuf};
    if (service == nullptr) return d.res;
    {
        // The lock covers only the check of the state and is not held during the round trip, so
        // requests to one service can run in parallel.
        mutex_hold g(service->lock);
        if (service->state & kStopped) return d.res;
    }
    d.si = static_cast<service_instance_t *>(pool_fetch(service->instances));
    if (d.si == nullptr) return d.res;
    void *payload = nullptr;
    // The reference keeps this URL object alive until it is released below, even if
    // service_create_one installs a new one meanwhile; the running request finishes with the old
    // address.
    refobj_t *ref = refcounter_get(service->url, &payload);
    if (payload != nullptr) url_perform(static_cast<url_t *>(payload), perform_with_url, &d);
    pool_release(service->instances, d.si);
    refobj_release(ref);
    return d.res;
}

void services_stop_all(void) {
    if (services == nullptr || pbuf_size(services) == 0) return;
    for (int i = 0; i < pbuf_size(services); ++i) {
        auto *s = static_cast<service_t *>(pbuf_getat(services, i));
        if (s == nullptr) continue;
        xlog(XLOG_DEBUG, "%s: stop service `%s'\n", __func__, s->name);
        {
            mutex_hold g(s->lock);
            // The bit is set before the pool shrinks, so new calls are turned away with 28 before
            // they reach pool_fetch. The service stays in the registry and can still be found.
            s->state = static_cast<thread_state_t>(s->state | kStopped);
        }
        pool_resize(s->instances, 0);
    }
    xlog(XLOG_DEBUG, "%s: all services are now stopped\n", __func__);
}

// Frees the services themselves, so no round trip may be running and no service pointer may be
// used afterwards. Clearing the pointer makes service_find return null and lets services_init
// build a new registry.
void services_cleanup(void) {
    pbuf_free(services);
    services = nullptr;
    db_set_service_finder(nullptr);
}

}  // extern "C"
