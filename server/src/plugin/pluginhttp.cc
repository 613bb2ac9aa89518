// HTTP plugins.  See pluginhttp.h.
#include "plugin/pluginhttp.h"

#include <string.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/url.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorqueue.h"
#include "model/qe.h"
#include "model/zrpoption.h"

namespace {

// Lets callers take strlen of the result and print it with "%s", both of which need a real
// pointer, when a name or protocol text is null.
const char *nn(const char *s) { return s != nullptr ? s : ""; }

// ---- the request document ---------------------------------------------------------

void append_string(vbuf_t *out, const char *s, int len) {
    vbuf_appendbyte(out, '"');
    // Only the two quotes are written here; the text between them goes through vbuf_append_json
    // with an explicit length, so texts from outside must come this way and not through
    // vbuf_append.
    vbuf_append_json(out, s, len);
    vbuf_appendbyte(out, '"');
}

// One member: "key":"value".  Empty values are left out by the callers.
void append_member(vbuf_t *out, const char *key, const char *value, int len) {
    vbuf_appendbyte(out, '"');
    vbuf_append(out, key);
    vbuf_append(out, "\":");
    // A negative len stands for a null-terminated text, which is measured here. Numbers are quoted
    // like texts: key "result" with value "5" gives "result":"5".
    append_string(out, value, len < 0 ? static_cast<int>(strlen(value)) : len);
}

// The members of one object, joined by ",".
struct Members {
    // The buffer belongs to the caller. Each JSON object needs a Members of its own, because first
    // tells whether that one object already has a member.
    vbuf_t *out;
    bool first = true;
    void add(const char *key, const char *value, int len = -1) {
        // This test must come before the comma and the change of first: a value that is left out
        // then leaves no stray comma, wherever it stands among the members.
        if (value == nullptr || (len < 0 ? value[0] == '\0' : len == 0)) return;
        if (!first) vbuf_appendbyte(out, ',');
        first = false;
        append_member(out, key, value, len);
    }
    void add(const char *key, const vbuf_t *v) { add(key, vbuf_tostring(v), vbuf_length(v)); }
    // Zero is written as "0", which is not an empty text, so a count of 0 still appears in the
    // document.
    void add_int(const char *key, long long n) { add(key, std::to_string(n).c_str()); }
};

// The parts of the document, joined by "," and a line break.
struct Parts {
    vbuf_t *out;
    bool first = true;
    // Call this just before a part is written, and only when the part will be written, since the
    // separator goes out at once.
    void begin() {
        if (!first) vbuf_append(out, ",\n");
        first = false;
    }
};

void append_qe(vbuf_t *out, QE *qe) {
    vbuf_append(out, "\"qe\": { ");
    Members m{out};
    // The lambda captures nothing so that it can pass as a plain function pointer; the Members
    // object travels through the void argument and keeps the comma state from one option to the
    // next.
    qe_foreach_option(
        qe,
        [](zrp_option_t *o, void *arg) {
            auto *mm = static_cast<Members *>(arg);
            if (o == nullptr || o->key < 0) return;
            // The owner is made anew for each option, so one option's text cannot run into the
            // next one's.
            vbuf_owner text;
            zrp_option_print(o, &text, 0);
            char name[ZRP_KWNAME_SIZE];
            zrp_getkeyword2(o->key, name);
            mm->add(name, &text);
        },
        &m);
    vbuf_append(out, " }");
}

void append_dlrinfo(vbuf_t *out, const dlrinfo_t *d) {
    vbuf_append(out, "\"dlrinfo\": {\n");
    Members m{out};
    if (d->oh != nullptr) {
        for (int i = 0; i < d->oh->noptions; i++) {
            const zrp_option_t *o = d->oh->options[i];
            // Empty slots and options with flag bit 1 are left out of the document.
            if (o == nullptr || (o->flags & 1) != 0) continue;
            vbuf_owner text;
            zrp_option_print(o, &text, 0);
            char name[32];
            // These options go out under their number in hexadecimal and not under a keyword: a
            // key of 5121 becomes "0x1401".
            snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(o->key));
            m.add(name, &text);
        }
    }
    m.add("service_type", &d->service_type);
    m.add("sourceaddr", &d->sourceaddr);
    m.add("destaddr", &d->destaddr);
    vbuf_append(out, " }");
}

// Needs r->cc to be set, which plugin_http_append_request tests before it opens the part.
void append_connector(vbuf_t *out, const pluginrequest_t *r) {
    vbuf_append(out, "\"connector\": { ");
    Members m{out};
    // The view the plugin layer made for the call, else the child's own.
    const connectorinfo_t *ci = r->ci != nullptr ? r->ci : r->cc->info;
    if (ci != nullptr) {
        m.add("name", nn(ci->name));
        m.add_int("instance", ci->instance);
        m.add_int("loglevel", ci->loglevel);
        // The connector's password is its login at its peer; it is not the
        // endpoint's business, so only the user name goes out.
        m.add("username", &ci->username);
    }
    if (r->cc->connector != nullptr) m.add("note", r->cc->connector->note);
    vbuf_append(out, " }");
}

void append_connectors(Parts &parts, const char *names) {
    // The state shared by the calls of the lambda below. The "connectors" part is opened by the
    // first connector found, so names that match nothing leave neither an empty object nor a
    // separator behind.
    struct Acc {
        Parts *parts;
        plugin_http_info_t info;
        bool any = false;
    } acc{&parts, {0, parts.out}};
    plugin_foreach_connector(
        names,
        [](connector_t *c, void *arg) {
            auto *a = static_cast<Acc *>(arg);
            vbuf_t *out = a->info.postdata;
            if (!a->any) {
                a->parts->begin();
                vbuf_append(out, "\"connectors\": {\n");
                // The time is taken once, at the first connector, so that the queue sizes and
                // averages of all connectors in one document refer to the same moment.
                a->info.now = xtime_getsecs();
            } else {
                vbuf_append(out, ",\n");
            }
            a->any = true;
            vbuf_append(out, " ");
            append_string(out, nn(c->name), static_cast<int>(strlen(nn(c->name))));
            vbuf_append(out, ": { ");
            Members m{out};
            m.add("protocol", nn(connector_getprotocolstr(c->protocol)));
            m.add_int("instances", c->instances);
            int inuse = 0, peak = 0;
            connector_instances_inuse(c, &inuse, &peak);
            m.add_int("inuse", inuse);
            m.add_int("maxinuse", peak);
            m.add_int("state", connector_getstate(c));
            m.add_int("queuesize", connector_queuesize(c, a->info.now, 0));
            // A negative limit is left out, while a limit of 0 is sent as "0".
            if (c->maxqueuesize >= 0) m.add_int("maxqueuesize", c->maxqueuesize);
            if (c->maxqueuesize_soft >= 0) m.add_int("maxqueuesize_soft", c->maxqueuesize_soft);
            if (c->qstats != nullptr) {
                char buf[64];
                // Gives the members "qstat1", "qstat5" and "qstat15", each the average over that
                // period with six decimals, such as "2.500000".
                const int periods[] = {1, 5, 15};
                for (int p : periods) {
                    snprintf(buf, sizeof buf, "%f", qstats_calc_average(c->qstats, p, a->info.now));
                    std::string key = "qstat" + std::to_string(p);
                    m.add(key.c_str(), buf);
                }
            }
            m.add("note", c->note);
            vbuf_append(out, " }");
        },
        &acc);
    if (acc.any) vbuf_append(parts.out, "\n}");
}

// "groups": per group its connectors with their weights.
void append_groups(Parts &parts) {
    // Both callbacks below work on this one record. They rely on the order of the calls: first a
    // group's name, then that group's connectors, then the next group.
    struct Acc {
        Parts *parts;
        vbuf_t *out;
        bool any = false;     // a group was written
        bool member = false;  // the current group has a member
    } acc{&parts, parts.out};
    plugin_group_hooks()->connectorgroup_foreach(
        [](const char *name, void *arg) {
            auto *a = static_cast<Acc *>(arg);
            if (!a->any) {
                a->parts->begin();
                vbuf_append(a->out, "\"groups\": {\n");
            } else {
                // A group's brace stays open while its connectors arrive, as nothing announces the
                // last one. The next group closes it here, and the line after the loop closes the
                // last group. Group g1 with connector a of weight 3 comes out as "g1": { "a": {
                // "weight":"3" } }.
                vbuf_append(a->out, " },\n");
            }
            a->any = true;
            a->member = false;
            vbuf_append(a->out, " ");
            append_string(a->out, nn(name), static_cast<int>(strlen(nn(name))));
            vbuf_append(a->out, ": {");
        },
        [](const char *connector, int weight, void *arg) {
            auto *a = static_cast<Acc *>(arg);
            if (a->member) vbuf_appendbyte(a->out, ',');
            a->member = true;
            vbuf_append(a->out, " ");
            append_string(a->out, connector, static_cast<int>(strlen(connector)));
            vbuf_append(a->out, ": { ");
            append_member(a->out, "weight", std::to_string(weight).c_str(), -1);
            vbuf_append(a->out, " }");
        },
        &acc);
    if (acc.any) vbuf_append(parts.out, " }\n}");
}

// ---- the answer ------------------------------------------------------------------

void replace_text(char **field, const std::string &value) {
    // The response owns its texts, so the old one is freed before the copy takes its place. When
    // an answer names a key twice, the last value stays.
    oqa_free(*field);
    *field = xstrdup(value.c_str());
}

void set_dlr_field(dlrinfo_t *d, const std::string &name, const std::string &value) {
    vbuf_t *f = nullptr;
    if (name == "mcc") f = &d->mcc;
    else if (name == "mnc") f = &d->mnc;
    else if (name == "msc") f = &d->msc;
    else if (name == "imsi") f = &d->imsi;
    // Other names after "dlrinfo." are passed over without a log line; an answer can change only
    // these four fields of the receipt.
    if (f == nullptr) return;
    vbuf_init(f);
    vbuf_append2(f, value.data(), static_cast<int>(value.size()));
}

// ---- the transfer ------------------------------------------------------------------

size_t write_body(char *p, size_t size, size_t n, void *arg) {
    // libcurl hands over the body in pieces without a null byte at the end, so each piece is
    // appended by its length.
    vbuf_append2(static_cast<vbuf_t *>(arg), p, static_cast<int>(size * n));
    // libcurl takes any other number as a write error and ends the transfer.
    return size * n;
}

// Non-zero ends the transfer: the slot is being stopped.
int abort_test(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *tl = static_cast<plugin_http_threadlocal_t *>(arg);
    // The slot is unknown until the first call has stored it; the record was allocated with zeros.
    if (tl->thread == nullptr) return 0;
    std::lock_guard<std::mutex> g(tl->thread->lock);
    return (tl->thread->state & 0x40) != 0 ? 1 : 0;
}

// For log lines only. The request itself uses the unmasked address, since the masked one may lack
// the login the endpoint needs.
std::string masked(const std::string &url) {
    vbuf_owner v;
    url_append_masked_text(&v, url.c_str(), static_cast<int>(url.size()));
    std::string s(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
    return s;
}

struct Attempt {
    plugin_http_make_call_t call;
    plugin_http_threadlocal_t *tl;
    // Stays 0 until a transfer has ended with an HTTP answer.
    long status = 0;
};

// Called by url_perform for an alternative of the plugin's URL. The return value tells whether the
// transfer failed (1) or an answer came (0). An error status such as 500 is an answer too, so it
// returns 0 and is judged in plugin_http_make_call.
int attempt(url_t *u, void *arg) {
    static const char *const kFn = "plugin_http_make_call";
    auto *a = static_cast<Attempt *>(arg);
    pluginrequest_t *r = a->call.request;
    std::string target = std::string(u->ssl != 0 ? "https://" : "http://") + vbuf_tostring(&u->url);
    while (!target.empty() && target.back() == '/') target.pop_back();
    target += "/";
    target += plugin_function_name(r->function);
    const std::string shown = masked(target);
    CCLOG(r->cc, XLOG_DEBUG2, "%s: %s post to `%s'\n", kFn, cc_nameno(r->cc), shown.c_str());
    // Emptied for each attempt, or the part of a body that a failed attempt received would stand
    // in front of the next answer.
    vbuf_init(&a->tl->respbuf);
    curl_easy_setopt(a->tl->curl_handle, CURLOPT_URL, target.c_str());
    a->call.res = curl_easy_perform(a->tl->curl_handle);
    CCLOG(r->cc, XLOG_DEBUG2, "%s: %s url `%s' resulted in curl response code %d: `%s'\n", kFn, cc_nameno(r->cc),
          shown.c_str(), a->call.res, vbuf_tostring(&a->tl->respbuf));
    if (a->call.res != CURLE_OK) return 1;
    curl_easy_getinfo(a->tl->curl_handle, CURLINFO_RESPONSE_CODE, &a->status);
    return 0;
}

// Hooks 1 to 8 taken again, as after every load.
void offer_all_hooks(http_pluginconfig_t *pc) {
    std::lock_guard<std::mutex> g(pc->lock);
    for (int f = PLUGIN_HOOK_BEFORE_RECEIVE; f <= PLUGIN_HOOK_BEFORE_DLR; f++) pc->functions[f] = 1;
    // The failed mark goes together with the hook bytes under one lock, so no reader that takes
    // the lock sees one without the other.
    pc->flags &= ~PLUGINCONFIG_FAILED;
}

void set_function(http_pluginconfig_t *pc, int function, unsigned char on) {
    std::lock_guard<std::mutex> g(pc->lock);
    pc->functions[function] = on;
}

}  // namespace

extern "C" {

int plugin_http_init(http_pluginconfig_t *pc) {
    // The slots are started and stopped through these two functions, which make and free the data
    // that plugin_http_make_call later finds in t->threadlocal.
    if (pc->queue != nullptr) {
        pc->queue->thread_start = plugin_http_thread_start;
        pc->queue->thread_stop = plugin_http_thread_stop;
    }
    pc->lang = HTTP_PLUGIN_LANG_HTTP;
    offer_all_hooks(pc);
    return 1;
}

void *plugin_http_thread_start(void *, http_pluginconfig_t *) {
    // A static local is initialised once, even when several slots start at the same moment, so
    // libcurl's global setup runs a single time and before the first easy handle is made.
    static const bool global = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)global;
    // Zeroed memory matters: when a later step fails, plugin_http_thread_stop can tell from the
    // null pointers what was never made.
    auto *tl = static_cast<plugin_http_threadlocal_t *>(oqa_calloc(1, sizeof(plugin_http_threadlocal_t)));
    if (tl == nullptr) return nullptr;
    vbuf_init0(&tl->respbuf);
    tl->curl_handle = curl_easy_init();
    tl->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (tl->curl_handle == nullptr || tl->headers == nullptr) {
        plugin_http_thread_stop(tl);
        return nullptr;
    }
    CURL *h = tl->curl_handle;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &tl->respbuf);
    // libcurl keeps the pointer and does not copy the list, so the list has to live as long as the
    // handle uses it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, tl->headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    // This limit covers a whole transfer, connecting included. It applies to each attempt, so a
    // call that tries two alternatives may take about 30 seconds.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
    // Keeps libcurl from using signals for its timeouts, which would not work in a process with
    // many threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl calls the progress function only while NOPROGRESS is 0; without this line abort_test
    // would not run and a stopping slot would wait for the timeout.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_test);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, tl);
    return tl;
}

void plugin_http_thread_stop(void *threadlocal) {
    auto *tl = static_cast<plugin_http_threadlocal_t *>(threadlocal);
    if (tl == nullptr) return;
    // The handle goes first, as it still refers to the header list and the response buffer.
    if (tl->curl_handle != nullptr) curl_easy_cleanup(tl->curl_handle);
    curl_slist_free_all(tl->headers);
    vbuf_freeptr(&tl->respbuf);
    oqa_free(tl);
}

// Writes the parts in a fixed order and leaves out those without data. An empty text counts as no
// data.
void plugin_http_append_request(vbuf_t *out, const pluginrequest_t *r, const char *connectors) {
    vbuf_append(out, "{\n");
    Parts parts{out};
    if (r->qe != nullptr) {
        parts.begin();
        append_qe(out, r->qe);
    }
    if (r->ccarg != nullptr && r->ccarg[0] != '\0') {
        parts.begin();
        append_member(out, "ccarg", r->ccarg, -1);
    }
    // The result is the one part written without a condition, so the document has at least one
    // member.
    parts.begin();
    append_member(out, "result", std::to_string(r->result).c_str(), -1);
    if (r->dlrinfo != nullptr) {
        parts.begin();
        append_dlrinfo(out, r->dlrinfo);
    }
    if (r->route != nullptr && r->route[0] != '\0') {
        parts.begin();
        append_member(out, "route", r->route, -1);
    }
    if (r->route_data != nullptr && r->route_data[0] != '\0') {
        parts.begin();
        append_member(out, "route_data", r->route_data, -1);
    }
    if (r->cc != nullptr) {
        parts.begin();
        append_connector(out, r);
    }
    append_connectors(parts, connectors);
    append_groups(parts);
    vbuf_append(out, "\n}");
}

void plugin_http_parse_response(const char *body, pluginrequest_t *r, pluginresponse_t *resp) {
    static const char *const kFn = "plugin_http_parse_response";
    // Lines of key "=" value: the key ends at the first "=" and a value
    // may be one character; reading stops at the first line of another form.
    struct Collected {
        int key;
        std::string value;
    };
    // New message options wait here until the whole answer is read. Were they added at once, a
    // second line with the same key would delete the first one's value; this way "qe.X = a" and
    // "qe.X = b" replace the old X by both a and b.
    std::vector<Collected> collected;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    const char *p = body;
    const char *end = body + strlen(body);
    for (;;) {
        while (p < end && space(*p)) p++;
        const char *k = p;
        while (p < end && !space(*p) && *p != '=') p++;
        // Either the body has ended or a line starts with "=". In both cases reading ends, and
        // what earlier lines have set stays set.
        if (p == k) break;
        const char *kend = p;
        while (p < end && space(*p)) p++;
        if (p == end || *p != '=') break;
        p++;
        while (p < end && space(*p)) p++;
        const char *v = p;
        while (p < end && *p != '\n' && *p != '\r') p++;
        const char *vend = p;
        while (vend > v && space(vend[-1])) vend--;
        if (vend == v) break;
        const std::string key(k, kend);
        const std::string value(v, vend);
        if (key == "result") {
            resp->result = static_cast<int>(strtol(value.c_str(), nullptr, 10));
        } else if (key == "errorcode") {
            resp->errorcode = static_cast<int>(strtol(value.c_str(), nullptr, 10));
        } else if (key == "errormessage") {
            replace_text(&resp->errormessage, value);
        } else if (key == "route") {
            replace_text(&resp->route, value);
        } else if (key == "route_data") {
            replace_text(&resp->route_data, value);
        } else if (key.rfind("qe.", 0) == 0) {
            // The 3 skips the prefix "qe.", so "qe.X" looks up the keyword X.
            const int k = zrp_getkey(key.c_str() + 3);
            if (k < 0) {
                CCLOG(r->cc, XLOG_DEBUG, "%s: unknown message key `%s'\n", kFn, key.c_str() + 3);
                continue;
            }
            if (r->qe == nullptr) continue;
            // The old values go even though the new one is added only after the loop.
            qe_option_delete(r->qe, k);
            collected.push_back({k, value});
        } else if (key.rfind("dlrinfo.", 0) == 0) {
            // The 8 is the length of "dlrinfo.". Without receipt data in the request such a line
            // has no effect.
            if (r->dlrinfo != nullptr) set_dlr_field(r->dlrinfo, key.substr(8), value);
        } else {
            CCLOG(r->cc, XLOG_DEBUG, "%s: unknown response key `%s'\n", kFn, key.c_str());
        }
    }
    // Without a message nothing was collected, so r->qe is not used here when it is null.
    for (const auto &c : collected) qe_option_add2(r->qe, c.key, c.value.data(), static_cast<int>(c.value.size()));
}

// The return value is 1 on every path; whether the call worked is told by response->result.
int plugin_http_make_call(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response, int *) {
    static const char *const kFn = "plugin_http_make_call";
    http_pluginconfig_t *pc = t->config;
    connectorchild_t *cc = request->cc;
    const char *hook = plugin_function_name(request->function);
    if (cc != nullptr)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s enter for plugin `%s', function `%s'\n", kFn, cc_nameno(cc), plugin_name(pc),
              hook);
    else
        xlog(XLOG_DEBUG2, "%s: enter for plugin `%s', function `%s'\n", kFn, plugin_name(pc), hook);
    if (request->function == PLUGIN_HOOK_AFTER_RELOAD) {
        // The workers' entry points stay as the load set them: other
        // workers read them while this one reloads.
        offer_all_hooks(pc);
        return 1;
    }
    auto *tl = static_cast<plugin_http_threadlocal_t *>(t->threadlocal);
    // Without slot data or a URL no request can be made. Hook numbers outside the range are
    // refused too, so set_function below is reached only with a number that offer_all_hooks
    // covers.
    if (tl == nullptr || pc->url == nullptr || request->function < PLUGIN_HOOK_BEFORE_RECEIVE ||
        request->function > PLUGIN_HOOK_BEFORE_DLR) {
        response->result = ZRP_RC_SEND_FAILED;
        return 1;
    }
    // Must be set before the transfer starts, since abort_test reads the slot's state through it.
    tl->thread = t;
    vbuf_owner body;
    plugin_http_append_request(&body, request, pc->connectors);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s post data:\n%s\n", kFn, cc_nameno(cc), vbuf_tostring(&body));
    // Setting the fields also makes the request a POST. libcurl does not copy the text, so body
    // has to stay alive and unchanged until url_perform returns.
    curl_easy_setopt(tl->curl_handle, CURLOPT_POSTFIELDS, vbuf_tostring(&body));
    curl_easy_setopt(tl->curl_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(vbuf_length(&body)));
    Attempt a{{t, request, CURLE_OK}, tl};
    url_t *done = url_perform(pc->url, attempt, &a);
    if (done != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s got curl return code %d and response code %ld: `%s'\n", kFn, cc_nameno(cc),
              a.call.res, a.status, vbuf_tostring(&tl->respbuf));
        // The endpoint does not serve this hook. It is switched off for later calls, and
        // response->result keeps the value the caller gave it, so this call does not fail.
        if (a.status == 404) {
            set_function(pc, request->function, 0);
        } else if (a.status >= 200 && a.status <= 299) {
            plugin_http_parse_response(vbuf_tostring(&tl->respbuf), request, response);
        } else {
            // An endpoint in trouble has not accepted anything.
            CCLOG(cc, XLOG_WARNING, "%s: %s plugin `%s' answered %ld for `%s'\n", kFn, cc_nameno(cc),
                  plugin_name(pc), a.status, hook);
            response->result = ZRP_RC_SEND_FAILED;
        }
    } else {
        // A timeout or a stopped slot gives no warning, but the call fails like any other without
        // an answer.
        if (a.call.res != CURLE_OPERATION_TIMEDOUT && a.call.res != CURLE_ABORTED_BY_CALLBACK)
            CCLOG(cc, XLOG_WARNING, "%s: %s got curl return code %d\n", kFn, cc_nameno(cc), a.call.res);
        response->result = ZRP_RC_SEND_FAILED;
    }
    // body is freed on return, so the handle, which lives on to the next call, must not keep
    // pointing into it.
    curl_easy_setopt(tl->curl_handle, CURLOPT_POSTFIELDS, static_cast<const char *>(nullptr));
    return 1;
}

}  // extern "C"
