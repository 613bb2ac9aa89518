// Plugin registry and call engine.  See plugin.h.
#include "plugin/plugin.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/log.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "drivers/dll.h"
#include "plugin/db_plugin.h"
#include "plugin/httpplugin.h"
#include "plugin/perlplugin.h"
#include "plugin/pluginhttp.h"
#include "store/qemark.h"
#include "web/httpserver.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a queued call carries between its caller and the worker.  The
// worker runs the hook on copies that it owns (message, child's view,
// receipt data); the caller's originals are touched only under the
// hand-over lock while the caller still waits.
struct Job {
    pluginrequest_t *request = nullptr;  // the worker's, with the copies
    QE *caller_qe = nullptr;
    dlrinfo_t *caller_dlr = nullptr;
    QE *qe_copy = nullptr;
    connectorinfo_t *ci_copy = nullptr;
    dlrinfo_t *dlr_copy = nullptr;
    // The caller's destination of a database text call; the plugin writes
    // into a buffer of the request, copied here while the caller waits.
    vbuf_t *caller_vbuf = nullptr;
    zrp_option_t *option_copy = nullptr;  // the option to quote, the worker's
    std::unique_ptr<plugin_caller_t> caller;  // the calling child as the worker knows it
    std::mutex still_waiting_lock;
    std::condition_variable answered_cond;
    int still_waiting = 1;
    bool answered = false;
    pluginresponse_t *response = nullptr;

    ~Job();
};

// How long a reload waits for idle workers to take it up, and how long a
// stop waits, for all plugins together, for workers and call slots to end.
// Neither waits for a call that hangs in a plugin: the server would stop
// serving, or stop stopping, with it.
constexpr auto kReloadWait = std::chrono::seconds(5);
constexpr auto kStopWait = std::chrono::seconds(3);

// Once a stop began (plugin_stop_begin): the end of the waits for workers'
// answers, in steady-clock nanoseconds; 0 while running.
std::atomic<Clock::rep> g_stop_wait_end{0};
constexpr auto kStopLook = std::chrono::milliseconds(250);

Clock::time_point stop_wait_end() {
    const Clock::rep end = g_stop_wait_end.load();
    return end == 0 ? Clock::time_point::max() : Clock::time_point(Clock::duration(end));
}

std::mutex g_registry_lock;  // the list itself; entries live until plugin_stop_all
std::vector<http_pluginconfig_t *> *g_registry = nullptr;
std::atomic<int> g_timeout{900};
plugin_lang_hooks_t g_lang;
plugin_group_hooks_t g_group_hooks;

const char *nn(const char *s) { return s != nullptr ? s : ""; }

char *dup_or_null(const vbuf_t *v) { return vbuf_length(v) > 0 ? xstrdup(vbuf_tostring(v)) : nullptr; }

void replace_text(char **field, char *value) {
    oqa_free(*field);
    *field = value;
}

const char *caller_name(const plugin_caller_t *c) { return c != nullptr ? c->name.c_str() : ""; }

// ---- private copies -------------------------------------------------------------

QE *qe_private_copy(const QE *qe) {
    QE *c = qe_create_at(qe->holduntil.tv_sec);
    if (c == nullptr) return nullptr;
    qe_copy_options(c, qe);
    c->id_private = qe->id_private;
    memcpy(c->id_s, qe->id_s, sizeof c->id_s);
    c->deltime = qe->deltime;
    c->instance = qe->instance;
    c->endsecs = qe->endsecs;
    c->endmsecs = qe->endmsecs;
    c->tries = qe->tries;
    c->wants_dlr = qe->wants_dlr;
    return c;
}

connectorinfo_t *ci_copy(const connectorinfo_t *ci) {
    if (ci == nullptr) return nullptr;
    auto *c = static_cast<connectorinfo_t *>(oqa_calloc(1, sizeof(connectorinfo_t)));
    if (c == nullptr) return nullptr;
    c->instance = ci->instance;
    c->loglevel = ci->loglevel;
    c->name = xstrdup(nn(ci->name));
    vbuf_init0(&c->username);
    vbuf_init0(&c->password);
    vbuf_appendbuf(&c->username, &ci->username);
    vbuf_appendbuf(&c->password, &ci->password);
    return c;
}

void ci_free(connectorinfo_t *ci) {
    if (ci == nullptr) return;
    oqa_free(ci->name);
    vbuf_freeptr(&ci->username);
    vbuf_freeptr(&ci->password);
    oqa_free(ci);
}

#define DLR_VBUFS(X) \
    X(keyword) X(err) X(infotext) X(mcc) X(mnc) X(msc) X(imsi) X(sourceaddr) X(destaddr) X(statustext) \
    X(service_type) X(part_id)

// The receipt data without what the caller's side owns or borrows (the
// receipt text is copied, the message is the worker's copy when it is the
// request's message, the answer is not the worker's to give).
dlrinfo_t *dlr_copy(const dlrinfo_t *d, const QE *qe, QE *qe_copy, char **mess, zrp_oh_t **oh) {
    dlrinfo_t *c = dlrinfo_create();
    if (c == nullptr) return nullptr;
#define COPY_VB(f) vbuf_appendbuf(&c->f, &d->f);
    DLR_VBUFS(COPY_VB)
#undef COPY_VB
    c->messlen = d->messlen;
    c->status = d->status;
    c->bufferedstatus = d->bufferedstatus;
    c->message_error = d->message_error;
    c->network_error = d->network_error;
    c->npdus = d->npdus;
    c->sdate = d->sdate;
    c->ddate = d->ddate;
    c->received_at = d->received_at;
    if (d->mess != nullptr) {
        *mess = static_cast<char *>(oqa_malloc(static_cast<size_t>(d->messlen) + 1));
        if (*mess != nullptr) {
            memcpy(*mess, d->mess, static_cast<size_t>(d->messlen));
            (*mess)[d->messlen] = '\0';
        }
        c->mess = *mess;
    }
    // The receipt's extra options go to the plugin too; the copy is the
    // job's.
    if (d->oh != nullptr) {
        // A decoded PDU's holder has no array until it holds an option; the
        // plugin still gets a holder.
        *oh = d->oh->options != nullptr ? zrp_oh_duplicate(d->oh) : zrp_options_alloc(0);
        c->oh = *oh;
    }
    c->qe = d->qe == qe ? qe_copy : nullptr;
    // The child is the caller's and may be gone before a late call ends.
    c->cc = nullptr;
    return c;
}

void dlr_apply(dlrinfo_t *to, const dlrinfo_t *from) {
#define BACK_VB(f)         \
    vbuf_init(&to->f);     \
    vbuf_appendbuf(&to->f, &from->f);
    DLR_VBUFS(BACK_VB)
#undef BACK_VB
    to->status = from->status;
    to->bufferedstatus = from->bufferedstatus;
    to->message_error = from->message_error;
    to->network_error = from->network_error;
    to->npdus = from->npdus;
    to->sdate = from->sdate;
    to->ddate = from->ddate;
}


}  // namespace

struct PluginJob : Job {
    char *mess = nullptr;     // the receipt text of dlr_copy
    zrp_oh_t *oh = nullptr;   // the receipt's options of dlr_copy
    ~PluginJob() {
        oqa_free(mess);
        zrp_options_free(oh);
    }
};

Job::~Job() {
    pluginrequest_free(request);
    pluginresponse_free(response);
    if (dlr_copy != nullptr) {
        dlr_copy->qe = nullptr;
        dlr_copy->mess = nullptr;
        dlr_copy->oh = nullptr;
        dlrinfo_free(dlr_copy);
    }
    qe_free0(qe_copy);
    ci_free(ci_copy);
    zrp_option_free(option_copy);
}

namespace {

// ---- registry ---------------------------------------------------------------------

pluginq_t *pluginq_create(const char *name, int instances) {
    auto *q = new pluginq_t;
    q->name = xstrdup(name);
    q->instances = instances;
    return q;
}


void registry_remove(http_pluginconfig_t *pc) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    if (g_registry == nullptr) return;
    for (auto it = g_registry->begin(); it != g_registry->end(); ++it) {
        if (*it == pc) {
            g_registry->erase(it);
            return;
        }
    }
}

std::vector<http_pluginconfig_t *> registry_snapshot() {
    std::lock_guard<std::mutex> g(g_registry_lock);
    return g_registry != nullptr ? *g_registry : std::vector<http_pluginconfig_t *>{};
}

bool ends_in_pl(const char *path) {
    const char *dot = strrchr(path, '.');
    return dot != nullptr && strcmp(dot + 1, "pl") == 0;
}

// A relative library is taken under the base directory, as a URL
// handler's file is: the dynamic loader's search path is not the
// operator's intent.
char *library_path(const char *text) {
    if (text[0] == '/' || zavdir == nullptr) return xstrdup(text);
    std::string p = std::string(zavdir) + "/" + text;
    return xstrdup(p.c_str());
}

// The kind a section asks for, by its URL and LIBRARY.
int wanted_kind(bool has_url, const char *file) {
    if (has_url) return HTTP_PLUGIN_LANG_HTTP;
    if (file != nullptr && ends_in_pl(file)) return HTTP_PLUGIN_LANG_PERL;
    return HTTP_PLUGIN_LANG_C;
}

// Loads the plugin's file when it has one, nothing is loaded and it has
// instances.  Called with the queue lock held.  1 when loaded.
time_t file_mtime(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 ? st.st_mtime : 0;
}

// A loaded plugin's file replaced on disk is not loaded again by a
// refresh; the operator is told so, and what does load it, at every
// refresh until then.
void note_changed_file(http_pluginconfig_t *pc) {
    const int lang = pc->lang.load();
    if (pc->filename == nullptr || (lang != HTTP_PLUGIN_LANG_C && lang != HTTP_PLUGIN_LANG_PERL)) return;
    const time_t now = file_mtime(pc->filename);
    if (now == 0 || now == pc->loaded_mtime) return;
    if (lang == HTTP_PLUGIN_LANG_C)
        xlog(XLOG_WARNING,
             "%s: Plugin %s: library `%s' changed on disk; the loaded one stays in use until the server restarts\n",
             "plugin_loadone", plugin_name(pc), pc->filename);
    else
        // A worker renews its interpreter, reading the script again, after
        // a call once it has used it for 300 s (plus its instance number):
        // a used script is taken up within minutes, an idle one at the
        // restart.
        xlog(XLOG_WARNING,
             "%s: Plugin %s: script `%s' changed on disk; each worker reads it again after its first call once its "
             "interpreter is five minutes old, and at the server's restart, not at this refresh\n",
             "plugin_loadone", plugin_name(pc), pc->filename);
}

bool load_file(http_pluginconfig_t *pc) {
    pluginq_t *q = pc->queue;
    if (pc->filename == nullptr || pc->lang != 0 || q->instances <= 0) return false;
    pc->loaded_mtime = file_mtime(pc->filename);
    if (ends_in_pl(pc->filename)) {
        g_lang.perl_setup(pc);
        return true;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> g(pc->lock);
        ok = http_pluginconfig_open(pc) != 0;
        if (ok)
            pc->flags &= ~PLUGINCONFIG_FAILED;
        else
            pc->flags |= PLUGINCONFIG_FAILED;
    }
    // A library that defines none of the hooks (a misspelt name, the wrong
    // file) loads, but nothing ever calls it: the operator hears of it.
    if (ok && q->before_receive == nullptr && q->before_route == nullptr && q->route == nullptr &&
        q->before_send == nullptr && q->after_send == nullptr && q->before_dlr == nullptr &&
        q->after_dlr == nullptr && q->after_reload == nullptr && q->db_exec == nullptr)
        xlog(XLOG_WARNING,
             "%s: Plugin %s: library `%s' defines none of the plugin functions (before_receive, before_route, "
             "route, before_send, after_send, before_dlr, after_dlr, after_reload, db_exec): it is never called\n",
             "plugin_loadone", q->name, pc->filename);
    return ok;
}

void loadone(const char *name, conf_section_t *s, void *) {
    static const char *const kFn = "plugin_loadone";
    const int instances = static_cast<int>(dynconf3_section_get_long_value(s, CONF_PLUGIN_INSTANCES, 1));
    xlog(XLOG_DEBUG, "%s: enter for `%s' with %d instances\n", kFn, name, instances);
    http_pluginconfig_t *pc = plugin_find(name);
    bool created = false;
    if (pc == nullptr) {
        pc = http_pluginconfig_create();
        pc->queue = pluginq_create(name, instances);
        created = true;
        std::lock_guard<std::mutex> g(g_registry_lock);
        g_registry->push_back(pc);
    }
    pluginq_t *q = pc->queue;
    std::unique_lock<std::mutex> ql(q->lock);
    q->instances = instances < 0 ? 0 : instances;
    q->offset = static_cast<int>(dynconf3_section_get_long_value(s, CONF_PLUGIN_OFFSET, 0));
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(s, CONF_PLUGIN_CONNECTORS, &v);
    replace_text(&pc->connectors, dup_or_null(v));
    q->flags &= ~1;
    if (dynconf3_section_get_long_value(s, CONF_PLUGIN_GENERATE_TPDU, 0) > 0) q->flags |= 1;
    dynconf3_section_get_string_value(s, CONF_PLUGIN_URL, &v);
    const bool has_url = vbuf_length(v) > 0;
    dynconf3_section_get_string_value(s, CONF_PLUGIN_LIBRARY, &v);
    char *file = vbuf_length(v) > 0 ? library_path(vbuf_tostring(v)) : nullptr;
    const int kind = pc->lang.load();
    const int want = wanted_kind(has_url, file != nullptr ? file : pc->filename);
    if (kind != 0 && want != kind && (has_url || file != nullptr)) {
        // The workers hold per-thread data of the kind they started with.
        xlog(XLOG_WARNING, "%s: Plugin %s changes its kind; it keeps the one it has until the server restarts\n",
             kFn, name);
    } else if (has_url) {
        dynconf3_section_get_string_value(s, CONF_PLUGIN_URL, &v);
        url_t *u = url_create(vbuf_tostring(v));
        if (u == nullptr) {
            xlog(XLOG_WARNING, "%s: can not parse URL `%s'\n", kFn, vbuf_tostring(v));
        } else {
            url_free(pc->url);
            pc->url = u;
            g_lang.http_setup(pc);
        }
        oqa_free(file);
        vbuf_destroy(v);
        return;
    }
    dynconf3_section_get_string_value(s, CONF_PLUGIN_CONFIG, &v);
    replace_text(&pc->configstr, dup_or_null(v));
    dynconf3_section_get_string_value(s, CONF_PLUGIN_DBPROFILE, &v);
    replace_text(&q->dbprofile, dup_or_null(v));
    vbuf_destroy(v);
    // A plugin with nothing loaded yet takes the section's file, so that a
    // refresh can mend a wrong LIBRARY; a loaded one keeps its own.
    if (pc->lang == 0 && file != nullptr) {
        replace_text(&pc->filename, file);
        file = nullptr;
    }
    oqa_free(file);
    if (pc->filename == nullptr) return;
    if (pc->lang != 0) {
        note_changed_file(pc);
        return;
    }
    if (q->instances <= 0) return;
    if (!load_file(pc) && created && pc->lang == 0 && !ends_in_pl(pc->filename)) {
        // Made by this load and never usable: no connector refers to it yet.
        ql.unlock();
        registry_remove(pc);
        http_pluginconfig_free(pc);
    }
}

// ---- one call -----------------------------------------------------------------------

pluginresponse_t *make_call(pluginthread_t *t, pluginrequest_t *request, int *timedout) {
    static const char *const kFn = "plugin_make_call";
    http_pluginconfig_t *pc = t->config;
    if (xlog_enabled(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: %s Got plugin call on queue %s/%d, function %d in lang %d\n", kFn, caller_name(t->caller),
             plugin_name(pc), t->instance, request->function, pc->lang.load());
    pluginresponse_t *response = pluginresponse_create();
    if (response == nullptr) return nullptr;
    switch (pc->lang.load()) {
    case HTTP_PLUGIN_LANG_C:
        plugin_make_call_c(t, request, response, timedout);
        break;
    case HTTP_PLUGIN_LANG_PERL:
        g_lang.perl_make_call(t, request, response, timedout);
        break;
    case HTTP_PLUGIN_LANG_HTTP:
        g_lang.http_make_call(t, request, response, timedout);
        break;
    default:
        response->result = PLUGIN_RESULT_NOT_RUN;
        break;
    }
    return response;
}

// Marks a worker as inside the plugin's own code for as long as it lives.
class InPlugin {
public:
    explicit InPlugin(pluginthread_t *t) : t_(t) { set(true); }
    ~InPlugin() { set(false); }
    InPlugin(const InPlugin &) = delete;
    InPlugin &operator=(const InPlugin &) = delete;

private:
    void set(bool v) {
        std::lock_guard<std::mutex> g(t_->lock);
        t_->in_plugin = v;
    }
    pluginthread_t *t_;
};

void after_reload(pluginthread_t *t) {
    pluginrequest_t *r = pluginrequest_create();
    if (r == nullptr) return;
    r->function = PLUGIN_HOOK_AFTER_RELOAD;
    int timedout = 0;
    pluginresponse_free(make_call(t, r, &timedout));
    pluginrequest_free(r);
}

void handover(Job *job, pluginresponse_t *response, int timedout) {
    {
        std::lock_guard<std::mutex> g(job->still_waiting_lock);
        if (timedout == 0 && job->still_waiting == 1) {
            if (job->caller_qe != nullptr && job->qe_copy != nullptr) qe_copy_options(job->caller_qe, job->qe_copy);
            if (job->caller_dlr != nullptr && job->dlr_copy != nullptr) dlr_apply(job->caller_dlr, job->dlr_copy);
            if (job->caller_vbuf != nullptr) vbuf_appendbuf(job->caller_vbuf, job->request->vbuf);
            job->response = response;
            job->answered = true;
            job->answered_cond.notify_all();
            return;
        }
    }
    xlog(XLOG_DEBUG2, "%s: caller timedout, destroying the request and response objects\n", "plugin_work");
    pluginresponse_free(response);
}

void work(pluginthread_t *t) {
    static const char *const kFn = "plugin_work";
    http_pluginconfig_t *pc = t->config;
    pluginq_t *q = pc->queue;
    xlog(XLOG_DEBUG, "%s: Running for queue `%s', instance %d\n", kFn, q->name, t->instance);
    if (q->thread_start != nullptr) {
        InPlugin in(t);
        t->threadlocal = q->thread_start(q->config, pc);
    }
    // Made at the first message handed over (none for a plugin never given one).
    qemark_t *mark = nullptr;
    time_t start = xtime_getsecs();
    for (;;) {
        {
            std::unique_lock<std::mutex> ql(q->lock);
            std::unique_lock<std::mutex> tl(t->lock);
            if ((t->state & 0x40) != 0) break;
            if (t->instance >= q->instances) {
                xlog(XLOG_DEBUG, "%s: Plugin %s only wants %d instances, so instance %d exits\n", kFn, q->name,
                     q->instances, t->instance);
                break;
            }
            if ((t->flags & 1) != 0) {
                t->flags &= ~1;
                tl.unlock();
                ql.unlock();
                xlog(XLOG_DEBUG, "%s: Plugin %s instance %d reloads\n", kFn, q->name, t->instance);
                InPlugin in(t);
                after_reload(t);
                continue;
            }
        }
        std::shared_ptr<PluginJob> job;
        {
            std::unique_lock<std::mutex> g(q->qlock);
            q->qcond.wait_for(g, std::chrono::milliseconds(1000), [&] {
                if (!q->queue.empty()) return true;
                std::lock_guard<std::mutex> tl(t->lock);
                return (t->state & 0x40) != 0 || (t->flags & 1) != 0;
            });
            if (q->queue.empty()) continue;
            job = std::move(q->queue.front());
            q->queue.pop_front();
        }
        t->caller = job->caller.get();
        std::string serving;
        if (job->ci_copy != nullptr) {
            // Appended piece by piece: gcc 12 at -O3 takes a literal + a
            // temporary string for an overlapping copy (-Wrestrict).
            serving = "(";
            serving += nn(job->ci_copy->name);
            serving += ',';
            serving += std::to_string(job->ci_copy->instance);
            serving += ')';
        }
        {
            std::lock_guard<std::mutex> tl(t->lock);
            t->in_plugin = true;
            if (job->ci_copy != nullptr) t->serving = std::move(serving);
        }
        // Should the plugin take the server down, the message is held at
        // the next start instead of being handed to it again.
        const QE *qe = job->qe_copy;
        const bool marked = qe != nullptr && qe->id_s[0] != '\0';
        if (marked) {
            if (mark == nullptr) mark = qemark_open();
            qemark_set(mark, qe->id_s, job->ci_copy != nullptr ? job->ci_copy->name : "", q->name,
                       plugin_function_name(job->request->function));
        }
        int timedout = 0;
        pluginresponse_t *response = make_call(t, job->request, &timedout);
        if (marked) qemark_clear(mark);
        t->caller = nullptr;
        {
            std::lock_guard<std::mutex> tl(t->lock);
            t->serving.clear();
            t->in_plugin = false;
        }
        handover(job.get(), response, timedout);
        job.reset();
        if (pc->qstats != nullptr) qstats_inc(pc->qstats, xtime_getsecs());
        const time_t now = xtime_getsecs();
        if (now > start + t->instance + 300) {
            InPlugin in(t);
            if (q->thread_stop != nullptr) q->thread_stop(t->threadlocal);
            t->threadlocal = q->thread_start != nullptr ? q->thread_start(q->config, pc) : nullptr;
            start = now;
        }
    }
    qemark_close(mark);
    xlog(XLOG_DEBUG, "%s: Shutting down for queue `%s', instance %d\n", kFn, q->name, t->instance);
    if (q->thread_stop != nullptr) q->thread_stop(t->threadlocal);
    t->threadlocal = nullptr;
    std::lock_guard<std::mutex> tl(t->lock);
    t->state = 4;
}

bool is_dead(pluginthread_t *t) {
    std::lock_guard<std::mutex> g(t->lock);
    return (t->state & ~0x40) == 4;
}

// Joins and drops the workers that have ended.  Queue lock held.
void compact(pluginq_t *q) {
    auto &v = q->threads;
    for (auto it = v.begin(); it != v.end();) {
        if (is_dead(*it)) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            delete *it;
            it = v.erase(it);
        } else {
            ++it;
        }
    }
}

int start_threads(http_pluginconfig_t *pc) {
    static const char *const kFn = "plugin_start_threads";
    pluginq_t *q = pc->queue;
    std::lock_guard<std::mutex> g(q->lock);
    compact(q);
    const int have = static_cast<int>(q->threads.size());
    if (have == q->instances) return 0;
    if (have > q->instances) {
        xlog(XLOG_DEBUG2, "%s: Plugin %s has %d threads, shutting down %d ones.\n", kFn, q->name, have,
             have - q->instances);
        return 0;
    }
    xlog(XLOG_DEBUG2, "%s: Plugin %s has %d threads, creating %d %sones.\n", kFn, q->name, have,
         q->instances - have, "new ");
    if (!q->config_made && q->create_config != nullptr) {
        q->config = q->create_config(q->name, pc->configstr);
        q->config_made = true;
    }
    // Numbers in use by workers still ending are not given out twice.
    std::vector<bool> used(static_cast<size_t>(q->instances), false);
    for (auto *t : q->threads)
        if (t->instance < q->instances) used[static_cast<size_t>(t->instance)] = true;
    for (int i = 0; i < q->instances; i++) {
        if (used[static_cast<size_t>(i)]) continue;
        auto *t = new pluginthread_t;
        t->instance = i;
        t->config = pc;
        try {
            t->thread = std::thread(work, t);
        } catch (...) {
            xlog(XLOG_ERROR, "%s: Plugin %s: can't create a worker thread\n", kFn, q->name);
            delete t;
            return -1;
        }
        q->threads.push_back(t);
    }
    return 0;
}

void signal_reload(http_pluginconfig_t *pc) {
    static const char *const kFn = "plugin_signal_reload";
    pluginq_t *q = pc->queue;
    {
        std::lock_guard<std::mutex> g(q->lock);
        xlog(XLOG_DEBUG, "%s: enter for queue %s with %d threads\n", kFn, q->name,
             static_cast<int>(q->threads.size()));
        for (auto *t : q->threads) {
            std::lock_guard<std::mutex> tl(t->lock);
            if (t->instance < q->instances && t->state != 4) t->flags |= 1;
        }
    }
    q->qcond.notify_all();
    xlog(XLOG_DEBUG, "%s: queue %s waiting for completion\n", kFn, q->name);
    // The caller holds every connector paused meanwhile: a worker inside a
    // call is not waited for, and an idle one only for a while.
    const auto end = Clock::now() + kReloadWait;
    std::vector<int> skipped;
    for (;;) {
        std::vector<int> pending, inside;
        {
            std::lock_guard<std::mutex> g(q->lock);
            for (auto *t : q->threads) {
                std::lock_guard<std::mutex> tl(t->lock);
                if ((t->flags & 1) == 0 || t->state == 4) continue;
                (t->in_plugin ? inside : pending).push_back(t->instance);
            }
        }
        for (int i : inside) {
            if (std::find(skipped.begin(), skipped.end(), i) != skipped.end()) continue;
            skipped.push_back(i);
            xlog(XLOG_WARNING, "%s: Plugin %s instance %d is inside a call; it takes the reload up when the call returns\n",
                 kFn, q->name, i);
        }
        if (pending.empty()) break;
        if (Clock::now() >= end) {
            for (int i : pending)
                xlog(XLOG_WARNING, "%s: Plugin %s instance %d has not taken the reload up; not waiting for it\n", kFn,
                     q->name, i);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    xlog(XLOG_DEBUG, "%s: queue %s done\n", kFn, q->name);
}

// ---- through the call slots (HTTP plugins) ----------------------------------------------

void slot_destroy(pluginq_t *q, pluginthread_t *t) {
    if (q->thread_stop != nullptr) q->thread_stop(t->threadlocal);
    delete t;
}

// A free call slot, a new one while fewer than INSTANCES exist, else the
// next one returned.  Its per-slot data is renewed, and its reload flag
// set, when a reload came since it was made.  Null when the plugin stops.
pluginthread_t *slot_fetch(http_pluginconfig_t *pc) {
    pluginq_t *q = pc->queue;
    pluginthread_t *t = nullptr;
    unsigned generation;
    {
        std::unique_lock<std::mutex> g(q->pool_lock);
        for (;;) {
            if (q->pool_stopping) return nullptr;
            if (!q->pool_free.empty()) {
                t = q->pool_free.back();
                q->pool_free.pop_back();
                break;
            }
            int limit;
            {
                std::lock_guard<std::mutex> ql(q->lock);
                limit = q->instances;
            }
            if (q->pool_size < limit) {
                q->pool_size++;
                break;
            }
            q->pool_cond.wait(g);
        }
        generation = q->pool_generation;
    }
    if (t == nullptr) {
        t = new pluginthread_t;
        t->config = pc;
        t->threadlocal = q->thread_start != nullptr ? q->thread_start(nullptr, pc) : nullptr;
        t->generation = generation;
    } else if (t->generation != generation) {
        if (q->thread_stop != nullptr) q->thread_stop(t->threadlocal);
        t->threadlocal = q->thread_start != nullptr ? q->thread_start(nullptr, pc) : nullptr;
        t->generation = generation;
        std::lock_guard<std::mutex> tl(t->lock);
        t->flags |= 1;
    }
    return t;
}

// Gives the slot back, or drops it when the pool is to shrink or stop.
void slot_return(http_pluginconfig_t *pc, pluginthread_t *t) {
    pluginq_t *q = pc->queue;
    bool drop;
    {
        std::lock_guard<std::mutex> g(q->pool_lock);
        int limit;
        {
            std::lock_guard<std::mutex> ql(q->lock);
            limit = q->instances;
        }
        drop = q->pool_stopping || q->pool_size > limit;
        if (drop)
            q->pool_size--;
        else
            q->pool_free.push_back(t);
    }
    q->pool_cond.notify_all();
    if (drop) slot_destroy(q, t);
}

int call_slot(http_pluginconfig_t *pc, pluginrequest_t *request, pluginresponse_t **responsep) {
    static const char *const kFn = "plugin_call";
    pluginq_t *q = pc->queue;
    connectorchild_t *cc = request->cc;
    pluginthread_t *t = slot_fetch(pc);
    if (t == nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s plugin `%s' is stopping\n", kFn, cc_nameno(cc), q->name);
        pluginrequest_free(request);
        return PLUGIN_RESULT_NOT_RUN;
    }
    bool reload;
    {
        std::lock_guard<std::mutex> tl(t->lock);
        reload = (t->flags & 1) != 0;
        t->flags &= ~1;
    }
    if (reload) {
        t->caller = nullptr;
        after_reload(t);
    }
    // The caller's own thread: the child lives through the call.
    const std::unique_ptr<plugin_caller_t> caller = plugin_caller_of(cc);
    t->caller = caller.get();
    request->ci = cc != nullptr ? cc->info : nullptr;
    int timedout = 0;
    pluginresponse_t *response = make_call(t, request, &timedout);
    t->caller = nullptr;
    slot_return(pc, t);
    const int result = response != nullptr ? response->result : PLUGIN_RESULT_NOT_RUN;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Filter %s function %d returned %d\n", kFn, cc_nameno(cc), q->name,
          request->function, result);
    if (responsep != nullptr)
        *responsep = response;
    else
        pluginresponse_free(response);
    if (pc->qstats != nullptr) qstats_inc(pc->qstats, xtime_getsecs());
    pluginrequest_free(request);
    return result;
}

// A reload of an HTTP plugin: every hook is offered again, and every slot
// renews its per-slot data and runs after_reload before its next call.
void slot_signal_reload(http_pluginconfig_t *pc) {
    pluginq_t *q = pc->queue;
    g_lang.http_setup(pc);
    std::lock_guard<std::mutex> g(q->pool_lock);
    q->pool_generation++;
}

// Asks a plugin's call slots and workers to stop, without waiting.
void stop_signal(pluginq_t *q) {
    {
        std::lock_guard<std::mutex> g(q->pool_lock);
        q->pool_stopping = true;
    }
    q->pool_cond.notify_all();
    std::lock_guard<std::mutex> ql(q->lock);
    xlog(XLOG_DEBUG2, "%s: Shutting down %d threads for plugin queue %s\n", "plugin_stopqueue",
         static_cast<int>(q->threads.size()), q->name);
    for (auto *t : q->threads) {
        std::lock_guard<std::mutex> tl(t->lock);
        t->state |= 0x40;
    }
    q->qcond.notify_all();
}

// Stops the slots: waits until the deadline for those in use.  false when
// one is still in use (its plugin then stays).
bool slot_stop(pluginq_t *q, Clock::time_point deadline) {
    std::vector<pluginthread_t *> free_slots;
    bool all;
    {
        std::unique_lock<std::mutex> g(q->pool_lock);
        q->pool_cond.wait_until(g, deadline,
                                [&] { return static_cast<int>(q->pool_free.size()) == q->pool_size; });
        free_slots.swap(q->pool_free);
        q->pool_size -= static_cast<int>(free_slots.size());
        all = q->pool_size == 0;
    }
    for (auto *t : free_slots) slot_destroy(q, t);
    return all;
}

// After stop_signal: waits until the deadline for the workers to end.  1
// when every worker ended, 0 when one is stuck in the plugin.
bool stopqueue(http_pluginconfig_t *pc, Clock::time_point deadline) {
    static const char *const kFn = "plugin_stopqueue";
    pluginq_t *q = pc->queue;
    if (!slot_stop(q, deadline)) {
        xlog(XLOG_ERROR, "%s: Plugin queue %s: a call does not end; its plugin stays loaded\n", kFn, q->name);
        return false;
    }
    std::unique_lock<std::mutex> ql(q->lock);
    xlog(XLOG_DEBUG, "%s: Plugin `%s' now waits for all threads to die\n", kFn, q->name);
    bool all = true;
    for (auto *t : q->threads) {
        while (!is_dead(t) && Clock::now() < deadline) {
            ql.unlock();
            int state, flags;
            {
                std::lock_guard<std::mutex> tl(t->lock);
                state = t->state;
                flags = t->flags;
            }
            xlog(XLOG_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n", kFn, state, flags);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ql.lock();
        }
        if (!is_dead(t)) all = false;
    }
    if (!all) {
        // Its code and data stay: freeing them under a running hook would
        // crash the server on its way down.
        xlog(XLOG_ERROR, "%s: Plugin queue %s: a worker does not end; its plugin stays loaded\n", kFn, q->name);
        for (auto *t : q->threads)
            if (t->thread.joinable()) t->thread.detach();
        q->threads.clear();
        return false;
    }
    compact(q);
    ql.unlock();
    if (q->destroy_config != nullptr && q->config_made) q->destroy_config(q->config);
    q->config = nullptr;
    q->config_made = false;
    xlog(XLOG_DEBUG, "%s: %s removed\n", kFn, q->name);
    xlog(XLOG_DEBUG, "%s: Plugin queue %s stopped\n", kFn, q->name);
    return true;
}

// ---- through the workers -------------------------------------------------------------

int call_workers(http_pluginconfig_t *pc, pluginrequest_t *request, pluginresponse_t **responsep,
                 vbuf_t *caller_vbuf) {
    static const char *const kFn = "plugin_call";
    pluginq_t *q = pc->queue;
    connectorchild_t *cc = request->cc;
    auto job = std::make_shared<PluginJob>();
    if (caller_vbuf != nullptr) {
        job->caller_vbuf = caller_vbuf;
        request->vbuf = vbuf_create(64, 64);
    }
    if (request->option != nullptr) {
        job->option_copy = zrp_option_dup(request->option);
        request->option = job->option_copy;
    }
    job->caller_qe = request->qe;
    job->caller_dlr = request->dlrinfo;
    if (request->qe != nullptr) {
        job->qe_copy = qe_private_copy(request->qe);
        request->qe = job->qe_copy;
    }
    if (cc != nullptr) job->ci_copy = ci_copy(cc->info);
    request->ci = job->ci_copy;
    // The worker may still run the call when this caller has given up and
    // its child is gone: it gets the copies, not the child.
    job->caller = plugin_caller_of(cc);
    request->cc = nullptr;
    if (request->dlrinfo != nullptr) {
        job->dlr_copy = dlr_copy(request->dlrinfo, job->caller_qe, job->qe_copy, &job->mess, &job->oh);
        request->dlrinfo = job->dlr_copy;
    }
    job->request = request;
    const int timeout = g_timeout.load();
    CCLOG(cc, XLOG_DEBUG, "%s: %s send request at %p to the worker for queue at %p, waiting %d seconds\n", kFn,
          cc_nameno(cc), static_cast<void *>(request), static_cast<void *>(q), timeout);
    {
        std::lock_guard<std::mutex> g(q->qlock);
        q->queue.push_back(job);
    }
    q->qcond.notify_one();
    pluginresponse_t *response = nullptr;
    {
        std::unique_lock<std::mutex> g(job->still_waiting_lock);
        const auto end = Clock::now() + std::chrono::seconds(timeout);
        // In slices, so that a stop beginning meanwhile shortens the wait.
        while (!job->answered) {
            const auto now = Clock::now();
            const auto until = std::min(end, stop_wait_end());
            if (now >= until) break;
            job->answered_cond.wait_until(g, std::min(until, now + kStopLook), [&] { return job->answered; });
        }
        job->still_waiting = 0;
        // What the plugin itself can see of it.
        pthread_mutex_lock(&job->request->still_waiting_lock);
        job->request->still_waiting = 0;
        pthread_mutex_unlock(&job->request->still_waiting_lock);
        if (job->answered) {
            response = job->response;
            job->response = nullptr;
        }
    }
    int result;
    if (response != nullptr) {
        result = response->result;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Filter %s function %d returned %d\n", kFn, cc_nameno(cc), q->name,
              job->request->function, result);
    } else {
        CCLOG(cc, XLOG_ERROR, "%s: %s Filter %s function %d didn't return properly!\n", kFn, cc_nameno(cc), q->name,
              request->function);
        logserver_flush();
        result = PLUGIN_RESULT_NOT_RUN;
    }
    if (responsep != nullptr)
        *responsep = response;
    else
        pluginresponse_free(response);
    return result;
}

void stop_all_locked(std::vector<http_pluginconfig_t *> &list) {
    // Every plugin ends its workers at the same time, within one wait.
    for (auto *pc : list)
        if (pc->queue != nullptr) stop_signal(pc->queue);
    const auto deadline = Clock::now() + kStopWait;
    for (auto *pc : list) {
        if (pc->queue == nullptr) continue;
        if (stopqueue(pc, deadline)) {
            http_pluginconfig_free(pc);
        } else {
            xlog(XLOG_ERROR, "%s: plugin %s left loaded\n", "plugin_stop_all", pc->queue->name);
        }
    }
}

}  // namespace

plugin_lang_hooks_t *plugin_lang_hooks(void) { return &g_lang; }

std::unique_ptr<plugin_caller_t> plugin_caller_of(connectorchild_t *cc) {
    if (cc == nullptr) return nullptr;
    auto v = std::make_unique<plugin_caller_t>();
    v->name = nn(cc->nameno);
    if (connector_t *c = cc->connector; c != nullptr) {
        v->forceclose = (connector_getflags(c, 2) & (1 << 25)) != 0;
        v->note = nn(c->note);
        v->dbprofile = nn(c->dbprofile_name);
    }
    return v;
}

plugin_group_hooks_t *plugin_group_hooks(void) { return &g_group_hooks; }

extern "C" {

int plugin_timeout_get(void) { return g_timeout.load(); }

const char *plugin_name(http_pluginconfig_t *pc) {
    return pc != nullptr && pc->queue != nullptr ? nn(pc->queue->name) : "";
}

int plugin_createall(dynconf3_t *dc3) {
    {
        std::lock_guard<std::mutex> g(g_registry_lock);
        if (g_registry == nullptr) {
            g_registry = new std::vector<http_pluginconfig_t *>;
            g_registry->reserve(4);
        }
    }
    dynconf3_foreach_section(dc3, CONF_SECTION_PLUGIN, loadone, nullptr);
    return 0;
}

int plugins_start(dynconf3_t *dc3) {
    long t = dynconf3_get_long_value(dc3, CONF_PLUGIN_TIMEOUT, 900);
    g_timeout = t < 0 ? 0 : static_cast<int>(t);
    int rc = 0;
    auto list = registry_snapshot();
    // Workers start with the first successful load: they take the
    // plugin's configuration and per-thread data from what it loaded.
    auto workers = [](http_pluginconfig_t *pc) { return pc->lang.load() != 0; };
    for (auto *pc : list) {
        if (!workers(pc) || pc->lang.load() == HTTP_PLUGIN_LANG_HTTP) continue;
        if (start_threads(pc) != 0) rc = -1;
    }
    for (auto *pc : list) {
        if (!workers(pc)) continue;
        if (pc->lang.load() == HTTP_PLUGIN_LANG_HTTP)
            slot_signal_reload(pc);
        else
            signal_reload(pc);
    }
    return rc;
}

http_pluginconfig_t *plugin_find(const char *name) {
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(g_registry_lock);
    if (g_registry == nullptr) return nullptr;
    for (auto *pc : *g_registry)
        if (pc->queue != nullptr && strcmp(pc->queue->name, name) == 0) return pc;
    return nullptr;
}

int plugin_call(http_pluginconfig_t *pc, pluginrequest_t *request, pluginresponse_t **responsep) {
    static const char *const kFn = "plugin_call";
    if (responsep != nullptr) *responsep = nullptr;
    if (request == nullptr) return PLUGIN_RESULT_NOT_RUN;
    // The database text calls append to the caller's buffer, which stays
    // the caller's: it is never freed with the request, and a plugin that
    // answers after its caller gave up never writes into it.
    vbuf_t *caller_vbuf = nullptr;
    if (request->function >= PLUGIN_HOOK_DB_APPENDQUOTED && request->function <= PLUGIN_HOOK_DB_APPENDID) {
        caller_vbuf = request->vbuf;
        request->vbuf = nullptr;
    }
    connectorchild_t *cc = request->cc;
    pluginq_t *q = pc != nullptr ? pc->queue : nullptr;
    int instances;
    {
        if (q == nullptr) {
            pluginrequest_free(request);
            return PLUGIN_RESULT_NOT_RUN;
        }
        std::lock_guard<std::mutex> g(q->lock);
        instances = q->instances;
    }
    if (instances <= 0) {
        xlog(XLOG_ERROR, "%s: %s calls plugin `%s which has no instances\n", kFn, cc_nameno(cc), q->name);
        pluginrequest_free(request);
        return PLUGIN_RESULT_NOT_RUN;
    }
    if (cc != nullptr && ((cc_getflags(cc) & CCF_TERMINATE) != 0 ||
                          (cc->connector != nullptr && (connector_getflags(cc->connector, 1) & CF1_REMOVED) != 0))) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s we're terminating\n", kFn, cc_nameno(cc));
        pluginrequest_free(request);
        return PLUGIN_RESULT_NOT_RUN;
    }
    const int lang = pc->lang.load();
    // A Perl plugin whose script did not parse answers -1 from its workers.
    if (lang == 0 ||
        ((http_pluginconfig_get_flags(pc) & PLUGINCONFIG_FAILED) != 0 && lang != HTTP_PLUGIN_LANG_PERL)) {
        // A filter that is not loaded must not pass what it would refuse.
        CCLOG(cc, XLOG_ERROR, "%s: %s plugin `%s' is not loaded, function %d not run\n", kFn, cc_nameno(cc),
              q->name, request->function);
        pluginrequest_free(request);
        return PLUGIN_RESULT_NOT_RUN;
    }
    if (lang == HTTP_PLUGIN_LANG_HTTP) {
        if (caller_vbuf != nullptr) request->vbuf = nullptr;
        return call_slot(pc, request, responsep);
    }
    return call_workers(pc, request, responsep, caller_vbuf);
}

}  // extern "C"

std::vector<plugin_status_t> plugin_status(void) {
    std::vector<plugin_status_t> out;
    for (auto *pc : registry_snapshot()) {
        pluginq_t *q = pc->queue;
        if (q == nullptr || q->name == nullptr) continue;
        plugin_status_t st;
        st.name = q->name;
        st.qstats = pc->qstats;
        {
            std::lock_guard<std::mutex> g(q->lock);
            st.instances = q->instances;
            for (auto *t : q->threads) {
                std::lock_guard<std::mutex> tl(t->lock);
                if ((t->state & ~0x40) == 4) continue;
                st.workers.push_back({t->instance, t->state, t->serving});
            }
        }
        {
            std::lock_guard<std::mutex> g(q->qlock);
            st.waiting = static_cast<int>(q->queue.size());
        }
        out.push_back(std::move(st));
    }
    return out;
}

extern "C" {

void plugin_foreach(void (*func)(http_pluginconfig_t *pc, void *arg), void *arg) {
    for (auto *pc : registry_snapshot()) func(pc, arg);
}

void plugin_foreach_ro(void (*func)(const http_pluginconfig_t *pc, void *arg), void *arg) {
    for (auto *pc : registry_snapshot()) func(pc, arg);
}

void plugin_foreach_connector(const char *names, void (*func)(connector_t *c, void *arg), void *arg) {
    if (names == nullptr) {
        // The registry itself: connector_foreach visits children, not
        // connectors.  It changes only while connector threads are paused.
        for (int i = 0; i < pbuf_size(connectors); i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
            if (c != nullptr && (connector_getflags(c, 1) & CF1_REMOVED) == 0) func(c, arg);
        }
        return;
    }
    std::string s(names);
    size_t i = 0;
    while (i < s.size()) {
        size_t b = s.find_first_not_of(", \t\r\n\f\v", i);
        if (b == std::string::npos) break;
        size_t e = s.find_first_of(", \t\r\n\f\v", b);
        if (e == std::string::npos) e = s.size();
        connector_t *c = connector_getbyname(s.substr(b, e - b).c_str());
        if (c != nullptr) func(c, arg);
        i = e;
    }
}

void plugin_stop_begin(void) {
    Clock::rep expected = 0;
    g_stop_wait_end.compare_exchange_strong(expected, (Clock::now() + kStopWait).time_since_epoch().count());
}

void plugin_stop_all(void) {
    std::vector<http_pluginconfig_t *> list;
    {
        std::lock_guard<std::mutex> g(g_registry_lock);
        if (g_registry != nullptr) {
            list.swap(*g_registry);
            delete g_registry;
            g_registry = nullptr;
        }
    }
    stop_all_locked(list);
    // A stop is clean also for a worker that did not end: its message did
    // not take the server down.
    qemark_clear_all();
    // The next start's callers wait their full time again.
    g_stop_wait_end = 0;
}

void plugin_shutdown(void) {}

pluginusage_t *pluginusage_create(http_pluginconfig_t *pc, const char *arg) {
    return connector_pluginentry_create(pc, arg != nullptr ? arg : "");
}

void pluginusage_xfree(void *usage) { connector_pluginentry_free(usage); }

const char *plugin_function_name(int function) {
    static const char *const kNames[] = {
        "unknown",          "before_receive",     "before_send",          "after_send",
        "after_dlr",        "route",              "before_route",         "after_reload",
        "before_dlr",       "create_config",      "destroy_config",       "unknown",
        "unknown",          "unknown",            "unknown",              "unknown",
        "unknown",          "unknown",            "unknown",              "unknown",
        "db_init",          "db_close",           "db_exec",              "db_appendquoted",
        "db_appendsql",     "db_appendid",        "driver_init",          "driver_encodelogin",
        "driver_encodemessage", "driver_encodepoll", "driver_encodelogout", "unknown",
        "driver_set_message_status", "transport_init", "transport_free",   "transport_write",
        "transport_write",  "transport_read",     "transport_read",       "url_handler",
    };
    if (function < 0 || function >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "unknown";
    return kNames[function];
}

plugin_func_t plugin_get_c_function(pluginq_t *q, int function) {
    if (q == nullptr) return nullptr;
    switch (function) {
    case 1: return q->before_receive;
    case 2: return q->before_send;
    case 3: return q->after_send;
    case 4: return q->after_dlr;
    case 5: return q->route;
    case 6: return q->before_route;
    case 7: return q->after_reload;
    case 8: return q->before_dlr;
    case 20: return q->db_init;
    case 21: return q->db_close;
    case 22: return q->db_exec;
    case 23: return q->db_appendquoted;
    case 24: return q->db_appendsql;
    case 25: return q->db_appendid;
    default: return nullptr;
    }
}

int plugin_make_call_c(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response, int *) {
    static const char *const kFn = "plugin_make_call_c";
    http_pluginconfig_t *pc = t->config;
    pluginq_t *q = pc->queue;
    const char *ccname = caller_name(t->caller);
    plugin_func_t f = nullptr;
    {
        std::lock_guard<std::mutex> g(pc->lock);
        if (http_pluginconfig_reload(pc) != 0) f = plugin_get_c_function(q, request->function);
    }
    if (f == nullptr) {
        xlog(XLOG_DEBUG, "%s: %s Unsupported type %d\n", kFn, ccname, request->function);
        response->result = 0;
        return 0;
    }
    xlog(XLOG_DEBUG2, "%s: %s calling plugin %s/%d function %d (%s)\n", kFn, ccname, q->name, t->instance,
         request->function, plugin_function_name(request->function));
    request->threadlocal = t->threadlocal;
    const int r = f(q->config, request, response);
    response->result = r > 0 ? r + q->offset : r;
    if (response->errorcode > 0) response->errorcode += 2 * q->offset;
    xlog(XLOG_DEBUG, "%s: %s Completed plugin call on queue %s/%d, function %d (%s), result %d\n", kFn,
         ccname, q->name, t->instance, request->function, plugin_function_name(request->function),
         response->result);
    return 1;
}

int plugin_connector_load(connector_t *c, const pbuf_t *values) {
    int rc = 0;
    pbuf_t *list = pbuf_create(4, 4, connector_pluginentry_free);
    bool failed = false;
    for (int i = 0; i < pbuf_size(values); i++) {
        const auto *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
        const std::string value = vbuf_length(v) > 0 ? vbuf_tostring(v) : "";
        // A comma-separated list of names, each with its own argument after
        // its first colon; blanks are part of a name, and an empty element
        // names no plugin.
        size_t at = 0;
        for (;;) {
            const size_t comma = value.find(',', at);
            const std::string entry = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            const size_t colon = entry.find(':');
            const std::string name = entry.substr(0, colon);
            const std::string arg = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
            http_pluginconfig_t *pc = plugin_find(name.c_str());
            if (pc == nullptr) {
                CLOG(c, XLOG_ERROR, "%s: Connector %s, can't load plugin %s\n", "connector_loadplugins",
                     c->name != nullptr ? c->name : "", name.c_str());
                failed = true;
            } else {
                if (pluginconfig_have(pc, PLUGIN_HOOK_BEFORE_ROUTE) != 0 && pc->lang == HTTP_PLUGIN_LANG_C) rc = 1;
                if (colon != std::string::npos)
                    CLOG(c, XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s' with arg `%s'\n", "connector_loadplugin",
                         c->name != nullptr ? c->name : "", name.c_str(), arg.c_str());
                else
                    CLOG(c, XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s'\n", "connector_loadplugin",
                         c->name != nullptr ? c->name : "", name.c_str());
                pbuf_append(list, pluginusage_create(pc, arg.c_str()));
            }
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    if (failed) {
        pbuf_free(list);
        return -1;
    }
    pbuf_free(c->plugins);
    c->plugins = list;
    return rc;
}

void plugin_install(void) {
    connectorplugin_hooks_t *h = connectorplugin_hooks();
    h->plugin_call = plugin_call;
    h->pluginconfig_have = pluginconfig_have;
    h->plugin_name = plugin_name;
    h->plugin_function_name = plugin_function_name;
    h->http_plugin_info_free = http_plugin_info_free;
    h->http_pluginconfig_free = http_pluginconfig_free;
    httpserver_handlers()->url_handler = http_call_plugin;
    g_lang.http_setup = plugin_http_init;
    g_lang.http_make_call = plugin_http_make_call;
    plugin_perl_install();
    db_set_plugin_registrar(db_plugin_register);
}

}  // extern "C"
