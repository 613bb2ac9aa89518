// Shared-object plugins and URL handlers.  See httpplugin.h.
#include "plugin/httpplugin.h"

#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "base/log.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "drivers/dll.h"
#include "engine/dlrreceipt.h"
#include "plugin/perlplugin.h"
#include "web/httpsend.h"

namespace {

// Maps request URLs to handler functions in shared libraries or Perl scripts, and manages how
// those libraries are opened, replaced and closed. A connector's configured values become
// reference-counted entries; a request finds the first entry whose prefix matches, holds it, runs
// its function on a data block made from the request, and copies the outcome back. Shared
// libraries run with a use of their own, so a reload or a list change can happen during a call.
// Where both locks are needed, g_list_lock is taken before an entry's own lock, and new code must
// keep that order.
httpplugin_hooks_t g_hooks;

// Guards reading a connector's handler list and taking a hold on one of
// its entries, against the loader replacing the entries.
std::mutex g_list_lock;

using InfoMap = std::map<std::string, plugininfo_t *>;

const char *nn(const char *s) { return s != nullptr ? s : ""; }

// Only the text after the last dot counts, and case matters: "a.b.pl" is a script, while "a.PL"
// and "pl" go the shared-library way.
bool ends_with_pl(const char *path) {
    const char *dot = strrchr(path, '.');
    return dot != nullptr && strcmp(dot + 1, "pl") == 0;
}

// The slot's own type picks the cast, so the exported function must have exactly that signature;
// nothing checks it. The slot is overwritten on each open, because an address from an earlier load
// is no longer valid once that library is closed.
template <typename F>
void resolve(void *h, const char *name, F *slot) {
    *slot = reinterpret_cast<F>(dll_symbol(h, name));
}

// The library and the entry points of one open; lock held.
void resolve_all(http_pluginconfig_t *pc) {
    pluginq_t *q = pc->queue;
    void *h = pc->dllhandle;
    // Entries made by parse_entry get no queue there; they are reached through funcname and
    // callback instead, so there are no slots to fill.
    if (q == nullptr) return;
    resolve(h, "create_config", &q->create_config);
    resolve(h, "destroy_config", &q->destroy_config);
    resolve(h, "before_receive", &q->before_receive);
    resolve(h, "before_route", &q->before_route);
    resolve(h, "before_send", &q->before_send);
    resolve(h, "after_send", &q->after_send);
    resolve(h, "before_dlr", &q->before_dlr);
    resolve(h, "after_dlr", &q->after_dlr);
    resolve(h, "route", &q->route);
    resolve(h, "after_reload", &q->after_reload);
    // For the two thread functions the exported name carries a "plugin_" prefix that the slot name
    // lacks.
    resolve(h, "plugin_thread_start", &q->thread_start);
    resolve(h, "plugin_thread_stop", &q->thread_stop);
    resolve(h, "db_init", &q->db_init);
    resolve(h, "db_close", &q->db_close);
    resolve(h, "db_exec", &q->db_exec);
    resolve(h, "db_appendquoted", &q->db_appendquoted);
    resolve(h, "db_appendsql", &q->db_appendsql);
    resolve(h, "db_appendid", &q->db_appendid);
}

// The prefix is left out on purpose: an entry whose file and function stay the same is recognised
// when only its URL prefix changes. The file part is the path after parse_entry has completed it,
// for example "/srv/h.so:run".
std::string handler_key(const http_pluginconfig_t *pc) { return nn(pc->filename) + std::string(":") + nn(pc->funcname); }

// Destructor for list elements. It gives up the list's hold rather than deleting, since a request
// or another list may still hold the same entry.
void release_entry(void *p) { http_pluginconfig_free(static_cast<http_pluginconfig_t *>(p)); }

// One URLHANDLER value: prefix, file and function separated by colons.
// Missing fields are empty, and an entry with an empty field is kept
// marked failed, so that it is listed but never chosen.
http_pluginconfig_t *parse_entry(connector_t *c, const char *text) {
    static const char *const kFn = "connector_parse_urlhandler";
    const std::string s(text);
    std::string fields[3];
    int n = 0;
    // The loop allows at equal to the size, so a trailing colon yields an empty last field. From
    // the third field on no colon is searched for: "/in:h.so:run:x" gives "/in", "h.so" and
    // "run:x", while "/in:h.so" stops with n=2 and an empty function, which marks the entry failed
    // below.
    for (size_t at = 0; n < 3 && at <= s.size();) {
        const size_t colon = n < 2 ? s.find(':', at) : std::string::npos;
        fields[n] = s.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        n++;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    const std::string &prefix = fields[0], &func = fields[2];
    std::string file = fields[1];
    CLOG(c, XLOG_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n", kFn, n, prefix.c_str(), file.c_str(),
         func.c_str());
    // A relative file is taken from zavdir, or from the current directory if that is null. With
    // zavdir "/srv", "h.so" becomes "/srv/h.so". This must happen before the entry is stored,
    // because handler_key compares the completed path.
    if (!file.empty() && file[0] != '/') file = std::string(zavdir != nullptr ? zavdir : ".") + "/" + file;
    http_pluginconfig_t *pc = http_pluginconfig_create();
    // http_pluginconfig_create already allocated an empty prefix, which would leak if it were
    // simply overwritten.
    oqa_free(pc->prefix);
    pc->prefix = xstrdup(prefix.c_str());
    pc->filename = xstrdup(file.c_str());
    pc->funcname = xstrdup(func.c_str());
    if (prefix.empty() || file.empty() || func.empty()) {
        CLOG(c, XLOG_ERROR, "%s: invalid URLHANDLER `%s' (prefix:file:function)\n", kFn, text);
        pc->flags |= PLUGINCONFIG_FAILED;
    }
    return pc;
}

// Runs the handler's function with a use of its library held.
void call_c(http_request_t *req, http_pluginconfig_t *pc) {
    static const char *const kFn = "http_plugin_call_c";
    connectorchild_t *cc = req->cc;
    const char *ccname = cc_nameno(cc);
    http_plugin_callback_t f = nullptr;
    void *lib = nullptr;
    size_t prefixlen = 0;
    {
        // A refresh may give the entry a new prefix meanwhile.
        std::lock_guard<std::mutex> g(pc->lock);
        prefixlen = strlen(nn(pc->prefix));
        CCLOG(cc, XLOG_DEBUG, "%s: %s using handler for prefix %s\n", "http_call_plugin", ccname, nn(pc->prefix));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s enter with handler %p handle %p dead_dllhandle %p flags %d\n", kFn, ccname,
              static_cast<void *>(pc), pc->dllhandle, pc->dead_dllhandle, pc->flags);
        // Opens the library if it is closed or marked for reload. The function pointer and the
        // library handle are read under the same lock, so they belong to the same load.
        if (http_pluginconfig_reload(pc) != 0 && pc->callback != nullptr) {
            f = reinterpret_cast<http_plugin_callback_t>(pc->callback);
            lib = pc->dllhandle;
            // The extra use keeps the code mapped while the handler runs without the lock, even if
            // a reload or http_pluginconfig_setlist closes the entry's handle meanwhile. Each
            // later way out of this function must give it back with dll_close(lib).
            dll_use(lib);
        }
    }
    if (f == nullptr) return;
    http_plugindata_t *d = http_plugindata_createfrom(req, static_cast<int>(prefixlen));
    if (d == nullptr) {
        dll_close(lib);
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s call func with 'handle_data'\n", kFn, ccname);
    f(d);
    const char *user = vbuf_length(&d->username) > 0 ? vbuf_tostring(&d->username) : nullptr;
    const char *pass = vbuf_length(&d->password) > 0 ? vbuf_tostring(&d->password) : nullptr;
    // Both wishes are noted before the handler is called a second time, so what it changes in that
    // second call can't start a submission or a delivery report.
    const bool wants_queue = d->oh.noptions > 0;
    const bool wants_dlr = d->dlrstatus > 0;
    int queued = -1;  // the submission's result, once a message was handed in
    // The credentials are those the handler put in the data block, null when empty. One
    // authorization covers both the submission and the report; if it fails neither is done and the
    // handler's own status stands.
    if ((wants_queue || wants_dlr) && http_authorize(cc, req, user, pass, nullptr, nullptr, nullptr) == 0) {
        if (wants_queue) {
            qeid_t id{};
            // The hook is called without a null check, so job_to_queue must be set through
            // httpplugin_hooks before a handler can submit messages.
            const int r = g_hooks.job_to_queue(cc, &d->oh, &id, 0);
            queued = r;
            snprintf(d->messageid, sizeof d->messageid, "%s", id.s);
            CCLOG(cc, XLOG_DEBUG, "%s: %s got ret %d from job_to_queue\n", kFn, ccname, r);
            d->status = r;
            vbuf_init(&d->reply);
            // The handler runs again with the new operation, and now finds the message id and the
            // queue result in the data block, so it can build its reply from them. The reply from
            // the first call is reset before this.
            d->operation = HTTP_OPERATION_AFTER_RECEIVE;
            f(d);
        }
        if (wants_dlr) {
            dlrinfo_t *info = dlrinfo_create();
            if (info != nullptr) {
                vbuf_appendbuf(&info->err, &d->reason);
                info->mess = vbuf_length(&d->message) > 0 ? vbuf_tostring(&d->message) : nullptr;
                info->messlen = static_cast<int>(vbuf_length(&d->message));
                info->ddate = d->donedate;
                info->status = static_cast<zrp_status_t>(d->dlrstatus);
                vbuf_appendbuf(&info->keyword, &d->keyword);
                dlr_extract_and_send(cc, vbuf_tostring(&d->source), vbuf_tostring(&d->dest), info, nullptr);
            }
        }
    }
    // Neither f nor anything else in the library may be used past this point, as this may be the
    // last use.
    dll_close(lib);
    // queued is still -1 if nothing was submitted, and HTTP codes start at 100, so a match below
    // 100 means the handler did not choose a status. Result 0 left in place becomes 200; a handler
    // that set 200 itself doesn't match 0 and keeps its answer.
    if (queued >= 0 && d->status == queued && queued < 100) {
        // The handler left the submission's result where the HTTP status
        // goes: the client is answered as for any submission, accepted or
        // refused with its code, never with a status line no client reads.
        d->status = queued == 0                  ? HTTP_STATUS_200_OK
                    : queued == ZRP_RC_NO_CREDIT ? HTTP_STATUS_402_PAYMENTREQUIRED
                                                 : HTTP_STATUS_500_INTERNALSERVERERROR;
        // A reply text written by the handler is kept; the standard answer is built only when
        // there is none, and carries the message id only on success.
        if (vbuf_length(&d->reply) == 0)
            http_request_set_response(req, queued == 0 ? d->messageid : nullptr, queued,
                                      queued == 0                  ? "OK"
                                      : queued == ZRP_RC_NO_CREDIT ? "Out of credits"
                                                                   : "Message rejected",
                                      nullptr, nullptr);
        CCLOG(cc, XLOG_DEBUG, "%s: %s handler left the result %d as its answer\n", kFn, ccname, queued);
    }
    req->status = static_cast<http_status_t>(d->status);
    req->transferencoding = d->transferencoding;
    req->response_contenttype = static_cast<http_contenttype_t>(d->contenttype);
    vbuf_appendbuf(&req->statustext, &d->reply);
    http_plugindata_free(d);
}

}  // namespace

extern "C" {

// Returns the live table, not a copy: what the caller writes there is what call_c uses on its next
// submission.
httpplugin_hooks_t *httpplugin_hooks(void) { return &g_hooks; }

http_pluginconfig_t *http_pluginconfig_create(void) {
    auto *pc = new http_pluginconfig_t;
    pc->prefix = xstrdup("");
    pc->qstats = qstats_create();
    return pc;
}

void http_pluginconfig_hold(http_pluginconfig_t *pc) {
    if (pc != nullptr) pc->refs.fetch_add(1);
}

// Gives up one hold, and only the last one tears the entry down. Closing the handles then drops
// just the entry's own uses of the library; a running call has its own.
void http_pluginconfig_free(http_pluginconfig_t *pc) {
    if (pc == nullptr || pc->refs.fetch_sub(1) != 1) return;
    if (pc->queue != nullptr) {
        oqa_free(pc->queue->name);
        oqa_free(pc->queue->dbprofile);
        delete pc->queue;
    }
    dll_close(pc->dllhandle);
    dll_close(pc->dead_dllhandle);
    oqa_free(pc->filename);
    oqa_free(pc->configstr);
    oqa_free(pc->prefix);
    oqa_free(pc->funcname);
    oqa_free(pc->connectors);
    qstats_free(pc->qstats);
    url_free(pc->url);
    delete pc;
}

// Overwrites dllhandle without closing it, so a caller with an open library must first move or
// close the old handle, as http_pluginconfig_reload does. Returns 1 on success; on 0 both the
// handle and the callback are null, provided a function name was given or the library didn't open.
int http_pluginconfig_open(http_pluginconfig_t *pc) {
    static const char *const kFn = "http_pluginconfig_open";
    pc->dllhandle = dll_open(pc->filename);
    if (pc->dllhandle == nullptr) {
        pc->callback = nullptr;
        return 0;
    }
    pc->lang = HTTP_PLUGIN_LANG_C;
    resolve_all(pc);
    if (pc->funcname != nullptr) {
        pc->callback = reinterpret_cast<void (*)(void *)>(dll_symbol(pc->dllhandle, pc->funcname));
        if (pc->callback == nullptr) {
            xlog(XLOG_WARNING, "%s: Can't find function %s in library %s\n", kFn, pc->funcname, pc->filename);
            // A library without the configured function is of no use to the entry, so it is closed
            // again and the open counts as failed.
            dll_close(pc->dllhandle);
            pc->dllhandle = nullptr;
            return 0;
        }
        xlog(XLOG_DEBUG, "%s: Loaded library `%s' function `%s'\n", kFn, pc->filename, pc->funcname);
    } else {
        xlog(XLOG_DEBUG, "%s: Loaded library `%s'\n", kFn, pc->filename);
    }
    return 1;
}

// Call with the entry's lock held. Returns 1 at once if the library is open and no reload is asked
// for. Otherwise the current handle becomes the dead one and the file is opened anew. The reload
// flag is cleared even when that fails, so the failure shows in the failed flag instead.
int http_pluginconfig_reload(http_pluginconfig_t *pc) {
    if ((pc->flags & PLUGINCONFIG_RELOAD) == 0 && pc->dllhandle != nullptr) return 1;
    if (pc->dllhandle != nullptr) {
        // A dead handle not yet collected by a file check goes now: one
        // generation behind is all a running call can still be in, and the
        // call holds a use of its own.
        dll_close(pc->dead_dllhandle);
        pc->dead_dllhandle = pc->dllhandle;
        pc->dllhandle = nullptr;
    }
    const int r = http_pluginconfig_open(pc);
    if (r == 0) pc->flags |= PLUGINCONFIG_FAILED;
    pc->flags &= ~PLUGINCONFIG_RELOAD;
    return r;
}

// Takes a working copy of the file-related fields for the timestamp check. The dead handle is
// borrowed, not given a use of its own, so whoever runs the check must copy the field back
// afterwards.
pluginfile_t *pluginfile_create(const http_pluginconfig_t *pc) {
    auto *f = static_cast<pluginfile_t *>(oqa_calloc(1, sizeof(pluginfile_t)));
    if (f == nullptr) return nullptr;
    f->flags = pc->flags;
    f->timestamp = pc->timestamp;
    f->dead_dllhandle = pc->dead_dllhandle;
    f->filename = xstrdup(nn(pc->filename));
    return f;
}

// Returns -1 if the file can't be read by stat, 0 if unchanged and 1 if it is new or changed. It
// doesn't open anything; it only sets flags for a later reload.
int pluginfile_checktimestamp(pluginfile_t *f, const char *name) {
    static const char *const kFn = "pluginfile_checktimestamp";
    struct stat st;
    if (stat(f->filename, &st) != 0) {
        xlog(XLOG_ERROR, "%s: file `%s' disappeared!\n", nn(name), f->filename);
        f->flags |= PLUGINCONFIG_FAILED;
        return -1;
    }
    // Compared for equality, not for newer, so putting back an older file also counts as a change.
    if (st.st_mtime == f->timestamp) {
        xlog(XLOG_DEBUG2, "%s: file `%s' is unchanged in pluginfile at %p\n", kFn, f->filename,
             static_cast<void *>(f));
        return 0;
    }
    // Timestamp 0 means the file was never checked, so the first sighting just records the time.
    // With 1000 recorded and 1200 on disk, the reload flag is set and 1200 is stored.
    const bool reload = f->timestamp != 0;
    if (reload) f->flags |= PLUGINCONFIG_RELOAD;
    f->timestamp = st.st_mtime;
    xlog(XLOG_DEBUG, "%s: will need to %s file %s in pluginfile at %p with timestamp %lx\n", kFn,
         reload ? "reload" : "load", f->filename, static_cast<void *>(f), static_cast<unsigned long>(f->timestamp));
    dll_close(f->dead_dllhandle);
    f->dead_dllhandle = nullptr;
    return 1;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *pc) {
    if (pc == nullptr || pc->filename == nullptr) return;
    std::lock_guard<std::mutex> g(pc->lock);
    pluginfile_t *f = pluginfile_create(pc);
    if (f == nullptr) return;
    pluginfile_checktimestamp(f, "http_pluginconfig_checktimestamp");
    pc->flags = f->flags;
    pc->timestamp = f->timestamp;
    // The check may have closed the dead handle and set it to null. Without copying that back, the
    // entry would keep a closed handle and close it a second time later.
    pc->dead_dllhandle = f->dead_dllhandle;
    oqa_free(f->filename);
    oqa_free(f);
}

// Can only add flags; the bits already set stay.
void http_pluginconfig_set_flags(http_pluginconfig_t *pc, int flags) {
    std::lock_guard<std::mutex> g(pc->lock);
    pc->flags |= flags;
}

int http_pluginconfig_get_flags(http_pluginconfig_t *pc) {
    std::lock_guard<std::mutex> g(pc->lock);
    return pc->flags;
}

int pluginconfig_have(http_pluginconfig_t *pc, int function) {
    // The cast turns negative numbers into large ones, so a single comparison rejects both ends;
    // 25 is the last hook number.
    if (pc == nullptr || static_cast<unsigned>(function) > 25u) return 0;
    std::lock_guard<std::mutex> g(pc->lock);
    switch (pc->lang.load()) {
    case HTTP_PLUGIN_LANG_PERL:
        // A script that did not parse defines nothing we know of, yet its
        // calls must answer -1 (refuse), not be skipped as absent.
        if ((pc->flags & PLUGINCONFIG_FAILED) != 0 && function >= 1 && function <= 8) return 1;
        return pc->functions[function];
    case HTTP_PLUGIN_LANG_HTTP: return pc->functions[function];
    case HTTP_PLUGIN_LANG_C:
        // While the library isn't open its functions can't be looked up, so the answer is yes, and
        // the call itself has to find out.
        if (pc->dllhandle == nullptr) return 1;
        return plugin_get_c_function(pc->queue, function) != nullptr ? 1 : 0;
    default: return 1;
    }
}

// Builds the new list completely before putting it in place, reusing entries whose file and
// function are already in use. The whole exchange happens under g_list_lock, so a lookup sees
// either the old list or the new one.
int http_pluginconfig_setlist(connector_t *c, const pbuf_t *values) {
    pbuf_t *list = pbuf_create(4, 4, release_entry);
    if (list == nullptr) return -1;
    std::map<std::string, http_pluginconfig_t *> live;
    std::lock_guard<std::mutex> g(g_list_lock);
    // The connector passed in may be a freshly built one that is not the one registered under its
    // name. The entries to reuse are then in the registered connector's list; without one, its own
    // list is used.
    connector_t *old = c->name != nullptr ? connector_getbyname(c->name) : nullptr;
    if (old == nullptr) old = c;
    if (old->urlhandlers != nullptr) {
        for (int i = 0; i < pbuf_size(old->urlhandlers); i++) {
            auto *pc = static_cast<http_pluginconfig_t *>(pbuf_getat(old->urlhandlers, i));
            // emplace keeps the first entry for a key, so a later duplicate in the old list isn't
            // reused.
            if (pc != nullptr) live.emplace(handler_key(pc), pc);
        }
    }
    for (int i = 0; i < pbuf_size(values); i++) {
        const auto *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
        http_pluginconfig_t *fresh = parse_entry(c, vbuf_length(v) > 0 ? vbuf_tostring(v) : "");
        if (fresh == nullptr) continue;
        if ((fresh->flags & PLUGINCONFIG_FAILED) != 0) {
            pbuf_append(list, fresh);
            continue;
        }
        auto it = live.find(handler_key(fresh));
        if (it != live.end()) {
            // Kept: the next request opens the library again, which picks
            // up a file replaced on disk; calls inside the old one keep it.
            http_pluginconfig_t *pc = it->second;
            // The new list needs a hold of its own, because the old list gives up its hold when it
            // is freed.
            http_pluginconfig_hold(pc);
            http_pluginconfig_checktimestamp(pc);
            {
                std::lock_guard<std::mutex> lg(pc->lock);
                // The swap hands the old prefix to the fresh entry, which is freed just below and
                // takes it along. http_plugin_find_handler reads prefixes under g_list_lock alone,
                // so a prefix must not change outside that lock.
                std::swap(pc->prefix, fresh->prefix);
                dll_close(pc->dllhandle);
                pc->dllhandle = nullptr;
                pc->callback = nullptr;
            }
            http_pluginconfig_free(fresh);
            pbuf_append(list, pc);
            continue;
        }
        // Records the file's time before the first open, so that a later check has something to
        // compare with.
        http_pluginconfig_checktimestamp(fresh);
        const char *fname = fresh->filename;
        if (ends_with_pl(fname)) {
            // Nonzero means the script has the sub. A failed entry still joins the list, but is
            // passed over when a handler is chosen.
            if (zav_perl_check_func(fname, fresh->funcname) != 0) {
                fresh->lang = HTTP_PLUGIN_LANG_PERL;
            } else {
                CLOG(c, XLOG_ERROR, "%s: URLHANDLER %s: no sub `%s' in the script\n", "http_pluginconfig_setlist",
                     fname, nn(fresh->funcname));
                fresh->flags |= PLUGINCONFIG_FAILED;
            }
        } else {
            std::lock_guard<std::mutex> lg(fresh->lock);
            if (http_pluginconfig_open(fresh) == 0) fresh->flags |= PLUGINCONFIG_FAILED;
        }
        pbuf_append(list, fresh);
    }
    pbuf_t *previous = c->urlhandlers;
    c->urlhandlers = list;
    // Freed after the new list is in place. Reused entries survive through their extra hold, and a
    // dropped one lives until the last request holding it is done.
    pbuf_free(previous);
    return 0;
}

// The first match in list order wins, not the longest: with "/a" listed before "/a/b", the
// document "/a/b/c" goes to "/a". The entry comes back held, and the caller must release it with
// http_pluginconfig_free.
http_pluginconfig_t *http_plugin_find_handler(connectorchild_t *cc, const char *document) {
    if (cc == nullptr || cc->connector == nullptr || document == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(g_list_lock);
    pbuf_t *list = cc->connector->urlhandlers;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *pc = static_cast<http_pluginconfig_t *>(pbuf_getat(list, i));
        if (pc == nullptr || (http_pluginconfig_get_flags(pc) & PLUGINCONFIG_FAILED) != 0) continue;
        const size_t n = strlen(nn(pc->prefix));
        if (strncmp(document, nn(pc->prefix), n) != 0) continue;
        // The hold is taken before g_list_lock is released; otherwise a list change could free the
        // entry between finding and using it.
        http_pluginconfig_hold(pc);
        return pc;
    }
    return nullptr;
}

// Stores the entry without taking a hold, so the info doesn't keep it alive.
plugininfo_t *plugininfo_create(http_pluginconfig_t *config) {
    auto *i = static_cast<plugininfo_t *>(oqa_calloc(1, sizeof(plugininfo_t)));
    if (i != nullptr) i->config = config;
    return i;
}

void plugininfo_free(plugininfo_t *info) {
    if (info == nullptr) return;
    // The value of func_free decides who owns driverinfo: null means it is released with oqa_free,
    // -1 means it is left alone, and anything else is called to release it.
    const auto minus_one = reinterpret_cast<void (*)(void *)>(static_cast<intptr_t>(-1));
    if (info->func_free == nullptr)
        oqa_free(info->driverinfo);
    else if (info->func_free != minus_one)
        info->func_free(info->driverinfo);
    oqa_free(info);
}

plugininfo_t *http_plugin_find_or_create_info(connectorchild_t *cc, http_pluginconfig_t *handler) {
    if (cc == nullptr || handler == nullptr) return nullptr;
    auto *map = static_cast<InfoMap *>(cc->plugininfo);
    if (map == nullptr) {
        map = new InfoMap;
        cc->plugininfo = map;
    }
    // Keyed by file, not by function, so handlers from the same file share one info on a
    // connection. A slot left null by a failed allocation is tried again on the next request.
    auto &slot = (*map)[nn(handler->filename)];
    if (slot == nullptr) slot = plugininfo_create(handler);
    return slot;
}

void http_plugin_info_free(connectorchild_t *cc) {
    if (cc == nullptr || cc->plugininfo == nullptr) return;
    auto *map = static_cast<InfoMap *>(cc->plugininfo);
    for (auto &[k, v] : *map) plugininfo_free(v);
    delete map;
    // Cleared so that a second call does nothing and a later request starts a new map.
    cc->plugininfo = nullptr;
}

http_plugindata_t *http_plugindata_create(void) {
    auto *d = static_cast<http_plugindata_t *>(oqa_calloc(1, sizeof(http_plugindata_t)));
    if (d == nullptr) return nullptr;
    // The buffers listed here must be the same as those in http_plugindata_free; a new one has to
    // be added to both.
    for (vbuf_t *v : {&d->reply, &d->source, &d->dest, &d->keyword, &d->reason, &d->message, &d->username,
                      &d->password})
        vbuf_init0(v);
    zrp_oh_init(&d->oh, 0);
    d->status = 200;
    d->contenttype = HTTP_CONTENTTYPE_TEXT;
    return d;
}

http_plugindata_t *http_plugindata_createfrom(http_request_t *req, int prefixlen) {
    http_plugindata_t *d = http_plugindata_create();
    if (d == nullptr) return nullptr;
    const char *url = vbuf_length(&req->url) > 0 ? vbuf_tostring(&req->url) : "";
    const size_t len = strlen(url);
    // With prefix "/sms", the URL "/sms/in" gives the document "/in". A length beyond the end of
    // the URL gives an empty document instead of reading past it.
    d->document = xstrdup(static_cast<size_t>(prefixlen) <= len ? url + prefixlen : "");
    int n = 0;
    const char *body = http_request_get_data(req, &n, nullptr);
    // The extra byte holds a closing zero, so a handler can treat the body as a string; a request
    // without a body gives an empty one.
    d->body = body != nullptr ? static_cast<char *>(oqa_malloc(static_cast<size_t>(n) + 1)) : xstrdup("");
    if (body != nullptr && d->body != nullptr) {
        memcpy(d->body, body, static_cast<size_t>(n));
        d->body[n] = '\0';
    }
    d->operation = HTTP_OPERATION_HANDLE_DATA;
    return d;
}

void http_plugindata_free(http_plugindata_t *d) {
    if (d == nullptr) return;
    oqa_free(d->document);
    oqa_free(d->body);
    for (vbuf_t *v : {&d->reply, &d->source, &d->dest, &d->keyword, &d->reason, &d->message, &d->username,
                      &d->password})
        vbuf_freeptr(v);
    zrp_oh_destroy(&d->oh);
    oqa_free(d);
}

// Returns 1 if a handler took the request and 0 if the caller should go on with it as usual.
int http_call_plugin(http_request_t *req) {
    static const char *const kFn = "http_call_plugin";
    connectorchild_t *cc = req->cc;
    if (cc == nullptr || cc->connector == nullptr) return 0;
    int n;
    {
        // The lock is let go before http_plugin_find_handler, which takes it itself; std::mutex
        // can't be locked twice by one thread. The count may be outdated by then, but it serves
        // only the log and the early return, as the search reads the list again.
        std::lock_guard<std::mutex> g(g_list_lock);
        n = pbuf_size(cc->connector->urlhandlers);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s found %d handlers\n", kFn, cc->nameno, n);
    if (n == 0) return 0;
    const char *document = vbuf_length(&req->url) > 0 ? vbuf_tostring(&req->url) : "";
    http_pluginconfig_t *pc = http_plugin_find_handler(cc, document);
    if (pc == nullptr) return 0;
    plugininfo_t *info = http_plugin_find_or_create_info(cc, pc);
    http_pdudump(cc, req, 1, 0);
    int taken = 0;
    if (pc->lang == HTTP_PLUGIN_LANG_C) {
        call_c(req, pc);
        taken = 1;
    } else if (pc->lang == HTTP_PLUGIN_LANG_PERL) {
        // The entry found and held for this request is the one the
        // connection's interpreter serves; an older one may be gone.
        if (info != nullptr) {
            info->config = pc;
            http_plugin_call_perl(req, info);
            taken = 1;
        }
    }
    // Gives back the hold from the search. If the list was replaced during the call, this may be
    // the last one and free the entry, so pc must not be used afterwards.
    http_pluginconfig_free(pc);
    return taken;
}

}  // extern "C"
