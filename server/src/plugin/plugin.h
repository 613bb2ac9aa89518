// The plugin registry and call engine: the plugins declared by PLUGIN
// sections, their worker threads, and plugin_call, through which the
// connectors' plugin walks (engine/connectorplugin.h) reach them.
//
// A plugin is registered by the first plugin_createall that sees its
// section and stays registered until plugin_stop_all; a section that
// disappears leaves its plugin in place.  Its kind is fixed by its first
// successful load (a shared object here; Perl scripts and HTTP endpoints
// come through plugin_lang_hooks()) and a later change of kind is refused
// with a WARNING.  A plugin that could not be loaded stays registered,
// marked failed, and answers 17 to every call until a refresh loads it.
//
// Calls: plugin_call queues the request for one of the plugin's INSTANCES
// worker threads and waits PLUGIN_TIMEOUT seconds for the answer (17 when
// none comes).  An HTTP plugin has no workers: a call runs in the caller's
// own thread on one of the plugin's INSTANCES call slots (waiting for a
// free one), bounded by the slot's own connect and transfer time-outs
// rather than PLUGIN_TIMEOUT.
//
// The worker runs the hook on private copies of the message, the child's
// view and the receipt data, and knows the calling child only by a copy of
// its name and connector settings (plugin_caller_t; the request it runs has
// no cc), so a caller that gave up may free its own and its child at once; the plugin's changes are applied to the caller's message
// only while the caller still waits, under the request's hand-over lock.
// An answer that comes too late is freed by the worker.  While a worker
// runs a hook on a message that has an id, the message is marked in the
// spool (store/qemark.h), so that a hook that takes the server down does
// not get the same message again at the next start.
//
// Threads: plugin_call from any thread; plugin_createall, plugins_start and
// plugin_stop_all from the server's start, refresh and stop only (one at a
// time).  Lock order: a plugin's queue lock before a worker's lock; the
// configuration lock and the hand-over lock are taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "engine/connectorplugin.h"
#include "engine/qstats.h"
#include "model/dynconf3.h"
#include "plugin/zavext.h"

#define HTTP_PLUGIN_LANG_C 1
#define HTTP_PLUGIN_LANG_PERL 2
#define HTTP_PLUGIN_LANG_HTTP 3
typedef int http_plugin_lang_t;

// http_pluginconfig_t.flags
#define PLUGINCONFIG_FAILED 1
#define PLUGINCONFIG_REMOVE 2
#define PLUGINCONFIG_RELOAD 4

#define PLUGIN_HOOK_CREATE_CONFIG 9
#define PLUGIN_HOOK_DESTROY_CONFIG 10
#define PLUGIN_HOOK_DB_INIT 20
#define PLUGIN_HOOK_DB_CLOSE 21
#define PLUGIN_HOOK_DB_EXEC 22
#define PLUGIN_HOOK_DB_APPENDQUOTED 23
#define PLUGIN_HOOK_DB_APPENDSQL 24
#define PLUGIN_HOOK_DB_APPENDID 25
// The driver function numbers (DLL_FUNCNO_*) are the DLL connector's.

// What a plugin call answers when the plugin does not run it.
#define PLUGIN_RESULT_NOT_RUN 17

typedef struct pluginq_t pluginq_t;
typedef struct pluginthread_t pluginthread_t;


// One plugin, URL handler or script driver.
struct http_pluginconfig_t {
    std::atomic<http_plugin_lang_t> lang{0};
    int flags = 0;              // PLUGINCONFIG_*, under lock
    time_t timestamp = 0;       // modification time at the last check
    char *filename = nullptr;
    std::mutex lock;            // flags, functions, the library handles, a reload
    char *configstr = nullptr;  // CONFIG, or null
    unsigned char functions[26] = {};
    char *prefix = nullptr;     // a URL handler's prefix
    void *dllhandle = nullptr;
    void (*callback)(void *data) = nullptr;
    char *funcname = nullptr;   // a URL handler's function
    void *dead_dllhandle = nullptr;
    pluginq_t *queue = nullptr;
    qstats_t *qstats = nullptr;
    url_t *url = nullptr;
    char *connectors = nullptr;  // CONNECTORS, or null
    std::atomic<int> refs{1};    // holders of a URL-handler entry
    time_t loaded_mtime = 0;     // a PLUGIN file's modification time when it was loaded
};

// What a call knows of its calling child, copied while the caller waits.
// A worker may run a call after its caller gave up, when the child (and at
// a stop even its connector) may be gone, so the call functions read this
// and never the child itself.
struct plugin_caller_t {
    std::string name;         // the child's "(connector,instance)"
    bool forceclose = false;  // the connector's FORCECLOSE
    std::string note;         // the connector's NOTE
    std::string dbprofile;    // the connector's database profile name
};
// The view of a child; null without one.
std::unique_ptr<plugin_caller_t> plugin_caller_of(connectorchild_t *cc);

// One worker thread, or one call slot.
struct pluginthread_t {
    int state = 2;  // 2 idle, 4 dead; 0x40 asks to stop
    int instance = 0;
    int flags = 0;  // 1: reload requested
    std::mutex lock;
    http_pluginconfig_t *config = nullptr;
    const plugin_caller_t *caller = nullptr;  // the calling child of the call being run, or null
    void *threadlocal = nullptr;
    std::thread thread;
    unsigned generation = 0;  // a call slot: the reload its per-slot data is of
    std::string serving;      // "(name,instance)" of the child being served, under lock
    bool in_plugin = false;   // a worker inside the plugin's own code (a hook, thread start/stop), under lock
};

struct PluginJob;

// The queue and entry points of one plugin.
struct pluginq_t {
    int offset = 0;
    int instances = 0;
    int flags = 0;  // 1: GENERATE_TPDU
    char *name = nullptr;
    // The request list and its own lock: callers append, workers take from
    // the front.
    std::mutex qlock;
    std::condition_variable qcond;
    std::deque<std::shared_ptr<PluginJob>> queue;
    std::vector<pluginthread_t *> threads;
    std::mutex lock;  // instances, threads, the section values during a load
    void *config = nullptr;
    char *dbprofile = nullptr;
    plugin_func_t before_receive = nullptr;
    plugin_func_t before_route = nullptr;
    plugin_func_t before_send = nullptr;
    plugin_func_t after_send = nullptr;
    plugin_func_t before_dlr = nullptr;
    plugin_func_t after_dlr = nullptr;
    plugin_func_t route = nullptr;
    plugin_func_t after_reload = nullptr;
    plugin_func_t db_init = nullptr;
    plugin_func_t db_close = nullptr;
    plugin_func_t db_exec = nullptr;
    plugin_func_t db_appendquoted = nullptr;
    plugin_func_t db_appendsql = nullptr;
    plugin_func_t db_appendid = nullptr;
    plugin_createconfigfunc_t create_config = nullptr;
    plugin_destroyconfigfunc_t destroy_config = nullptr;
    plugin_createthreadconfigfunc_t thread_start = nullptr;
    plugin_destroyconfigfunc_t thread_stop = nullptr;
    bool config_made = false;  // create_config has run
    // The call slots of an HTTP plugin, used in the callers' own threads:
    // at most INSTANCES exist, free ones wait in pool_free.  pool_lock is
    // taken before lock.
    std::mutex pool_lock;
    std::condition_variable pool_cond;
    std::vector<pluginthread_t *> pool_free;
    int pool_size = 0;          // slots in existence, free or in use
    unsigned pool_generation = 0;  // counts the reloads
    bool pool_stopping = false;
};

// The entry of a connector's plugin list is connector_pluginentry_t
// (engine/connectorplugin.h): the registered plugin and the argument.
typedef connector_pluginentry_t pluginusage_t;

// How the kinds other than shared objects plug in (Perl scripts, HTTP
// endpoints).  Each call function fills the response and returns 1 when
// it ran; *timedout is set when it found the caller gone after the hook.
typedef struct plugin_lang_hooks_t {
    int (*perl_setup)(http_pluginconfig_t *pc);
    int (*perl_make_call)(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response, int *timedout);
    int (*http_setup)(http_pluginconfig_t *pc);
    int (*http_make_call)(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response, int *timedout);
} plugin_lang_hooks_t;

plugin_lang_hooks_t *plugin_lang_hooks(void);

// The connector groups, which the server keeps above this layer, as the
// plugins' documents show them: group(name) for each group, then
// member(connector name, weight) for each of its connectors, in
// configuration order.  Filled by the server at start-up.
typedef struct plugin_group_hooks_t {
    void (*connectorgroup_foreach)(void (*group)(const char *name, void *arg),
                                   void (*member)(const char *connector, int weight, void *arg), void *arg);
} plugin_group_hooks_t;

plugin_group_hooks_t *plugin_group_hooks(void);

// What the status listing shows of one plugin: its workers (none for an
// HTTP plugin, whose calls run in the callers' threads) with the child each
// one serves right now ("" when idle).
struct plugin_status_t {
    struct worker_t {
        int instance;
        int state;
        std::string client;
    };
    std::string name;
    int instances = 0;
    int waiting = 0;  // requests queued for the workers
    qstats_t *qstats = nullptr;  // lives as long as the plugin
    std::vector<worker_t> workers;
};

// Every registered plugin that has a queue with a name, in registry order.
std::vector<plugin_status_t> plugin_status(void);

extern "C" {

// Creates or updates every plugin of the PLUGIN sections; 0.
int plugin_createall(dynconf3_t *dc3);
// Reads PLUGIN_TIMEOUT, starts or adjusts the workers, signals a reload
// and waits a few seconds at most until the workers took it up.  A worker
// inside the plugin's code is not waited for (a WARNING names it): it
// takes the reload up when its call returns.  0, or -1 when a worker
// thread could not be created.
int plugins_start(dynconf3_t *dc3);
http_pluginconfig_t *plugin_find(const char *name);
// Runs hook request->function; takes the request in every case.  When
// responsep is given the answer (null after a time-out or refusal) is the
// caller's (pluginresponse_free).
int plugin_call(http_pluginconfig_t *pc, pluginrequest_t *request, pluginresponse_t **responsep);
void plugin_foreach(void (*func)(http_pluginconfig_t *pc, void *arg), void *arg);
void plugin_foreach_ro(void (*func)(const http_pluginconfig_t *pc, void *arg), void *arg);
// Calls func for each connector the names text lists (unknown names are
// skipped), or for every connector not being retired when names is null.
void plugin_foreach_connector(const char *connector_names, void (*func)(connector_t *c, void *arg), void *arg);
// The server is stopping: a caller waits for a worker's answer at most a
// few seconds more (then 17, as after PLUGIN_TIMEOUT), so that a hung hook
// does not hold the connectors' end.  Calls made meanwhile still run.
void plugin_stop_begin(void);
// Stops every plugin and frees the registry.  Waits a few seconds in all
// for the workers and call slots to end; a plugin with a call that does
// not end by then stays loaded (an ERROR names it) and is never freed, so
// a hung hook cannot hold the server's stop.
void plugin_stop_all(void);
void plugin_shutdown(void);

pluginusage_t *pluginusage_create(http_pluginconfig_t *pc, const char *arg);
void pluginusage_xfree(void *usage);
const char *plugin_function_name(int function);
// The entry point for hooks 1 to 8 and 20 to 25, or null.
plugin_func_t plugin_get_c_function(pluginq_t *queue, int function);
// The plugin's name ("" for a URL handler).
const char *plugin_name(http_pluginconfig_t *pc);
// The current PLUGIN_TIMEOUT.
int plugin_timeout_get(void);

// The shared-object call of one worker: 1 when it ran.
int plugin_make_call_c(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response, int *timedout);

// The connector's PLUGIN values ("name" or "name:argument"): the
// connector's plugin list.  -1 for an unknown plugin (logged), 1 when a
// plugin has a before_route hook, else 0.
int plugin_connector_load(connector_t *c, const pbuf_t *values);

// Fills the engine's plugin hooks and the connector loader's plugin and
// URL-handler entries, the HTTP server's URL-handler slot.  Once at start.
void plugin_install(void);

}  // extern "C"
