// Plugin walks of a connector.  See connectorplugin.h.
#include "engine/connectorplugin.h"

#include <string.h>

#include "base/log.h"
#include "base/xstr.h"
#include "engine/connectorlog.h"
#include "engine/connectorresponse.h"

namespace {

// Callbacks into the plugin engine, shared by all walks here. The table starts zeroed and its
// entries are called without a null check, so it must be filled through connectorplugin_hooks
// before the first walk. No lock guards it here.
connectorplugin_hooks_t g_hooks;

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

char *copy_text(const char *s) { return s != nullptr ? xstrdup(s) : nullptr; }

// An empty buffer becomes null, so a plugin sees an unset field and not an empty text.
char *copy_vbuf(const vbuf_t *v) { return vbuf_length(v) > 0 ? xstrdup(vbuf_tostring(v)) : nullptr; }

bool offers(http_pluginconfig_t *pc, int hook) {
    return g_hooks.pluginconfig_have(pc, hook) != 0;
}

const char *plugin_name(http_pluginconfig_t *pc) {
    return nonnull(g_hooks.plugin_name(pc));
}

// One plugin of the walk (the engine's connector_plugincall).
void plugincall(connectorchild_t *cc, connector_pluginentry_t *entry, pluginarg_t *state) {
    static const char *const kFn = "connector_plugincall";
    // walk does not break off after a refusal; the remaining entries return here instead, so the
    // first non-zero result is the one that stands.
    if (state->ret != 0 || entry == nullptr) return;
    const int hook = state->request.function;
    if (!offers(entry->pc, hook)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s plugin `%s' does not have the requested function %d (%s)\n", kFn,
              cc->nameno, plugin_name(entry->pc), hook, connector_plugin_hookname(hook));
        return;
    }
    // The route of the answer before this one is carried on; that answer
    // itself is done with.
    char *previous_route = nullptr;
    // The route must be detached before the old answer is freed, as pluginresponse_free would
    // release it too. A plugin without the hook has already returned above, so it leaves the
    // earlier answer in place.
    if (state->responsep != nullptr && *state->responsep != nullptr) {
        previous_route = (*state->responsep)->route;
        (*state->responsep)->route = nullptr;
        pluginresponse_free(*state->responsep);
        *state->responsep = nullptr;
    }
    // Each plugin gets its own copy, so the fields replaced below never alter the caller's request
    // in state.
    pluginrequest_t *request = pluginrequest_dup(&state->request);
    if (request == nullptr) {
        // The detached route belongs to no answer at this point and has to be freed by hand.
        oqa_free(previous_route);
        state->ret = ZRP_RC_BUSY;
        return;
    }
    oqa_free(request->ccarg);
    request->ccarg = copy_text(entry->ccarg);
    oqa_free(request->route);
    request->route = copy_vbuf(&state->route);
    oqa_free(request->route_data);
    request->route_data = copy_vbuf(&state->route_data);
    if (request->route_data != nullptr)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s send previously set route_data `%s'\n", kFn, cc->nameno,
              request->route_data);

    pluginresponse_t *answer = nullptr;
    // An answer is asked for only when the walk collects them, so a non-null answer below implies
    // that responsep can be written through.
    state->ret = g_hooks.plugin_call(entry->pc, request, state->responsep != nullptr ? &answer : nullptr);
    if (answer != nullptr) {
        // An answer without a route inherits the previous one. If the first plugin answers with
        // route "a" and the second answers with none, the caller still gets "a". Clearing
        // previous_route keeps the free below from releasing what the answer now owns.
        if (answer->route == nullptr) {
            answer->route = previous_route;
            previous_route = nullptr;
        }
        if (answer->route != nullptr) {
            vbuf_init(&state->route);
            vbuf_append(&state->route, answer->route);
        }
        // Unlike the route, route_data is not copied into a later answer that lacks it. The buffer
        // keeps the last value, which goes to the following plugins in their requests.
        if (answer->route_data != nullptr) {
            vbuf_init(&state->route_data);
            vbuf_append(&state->route_data, answer->route_data);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s save route_data `%s'\n", kFn, cc->nameno, answer->route_data);
        }
        *state->responsep = answer;
    }
    oqa_free(previous_route);
    // Walks without a response pointer, such as connector_plugin_result, log no event for a
    // failing plugin.
    if (state->responsep != nullptr && state->ret != 0)
        connector_log_event(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, 0, state->ret, plugin_name(entry->pc));
}

// Also false for a null child or one without a connector; walk dereferences both and relies on
// this check.
bool has_plugins(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr && pbuf_size(cc->connector->plugins) > 0;
}

// Walks the hook with the state prepared by the caller.
int walk(connectorchild_t *cc, pluginarg_t *state) {
    pbuf_t *plugins = cc->connector->plugins;
    for (int i = 0; i < pbuf_size(plugins); i++)
        plugincall(cc, static_cast<connector_pluginentry_t *>(pbuf_getat(plugins, i)), state);
    return state->ret;
}

}  // namespace

extern "C" {

connectorplugin_hooks_t *connectorplugin_hooks(void) { return &g_hooks; }

// ---- records ------------------------------------------------------------------------------

connector_pluginentry_t *connector_pluginentry_create(http_pluginconfig_t *pc, const char *ccarg) {
    auto *e = static_cast<connector_pluginentry_t *>(oqa_calloc(1, sizeof(connector_pluginentry_t)));
    if (e == nullptr) return nullptr;
    // The configuration is borrowed: connector_pluginentry_free releases the entry and its ccarg
    // copy but not pc.
    e->pc = pc;
    e->ccarg = copy_text(ccarg);
    return e;
}

void connector_pluginentry_free(void *p) {
    auto *e = static_cast<connector_pluginentry_t *>(p);
    if (e == nullptr) return;
    oqa_free(e->ccarg);
    oqa_free(e);
}

pluginrequest_t *pluginrequest_create(void) {
    auto *r = static_cast<pluginrequest_t *>(oqa_calloc(1, sizeof(pluginrequest_t)));
    if (r == nullptr) return nullptr;
    r->still_waiting = 1;
    pthread_mutex_init(&r->still_waiting_lock, nullptr);
    return r;
}

// Texts and vbuf are copied, while cc, qe and dlrinfo are shared pointers that must outlive the
// copy. The strings list is not carried over, and the copy starts with its own lock and
// still_waiting set to 1.
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
    if (request == nullptr) return nullptr;
    pluginrequest_t *r = pluginrequest_create();
    if (r == nullptr) return nullptr;
    r->function = request->function;
    r->cc = request->cc;
    r->qe = request->qe;
    r->result = request->result;
    r->dlrinfo = request->dlrinfo;
    if (request->vbuf != nullptr) {
        r->vbuf = vbuf_create(0, 0);
        if (r->vbuf != nullptr) vbuf_appendbuf(r->vbuf, request->vbuf);
    }
    r->route = copy_text(request->route);
    r->route_data = copy_text(request->route_data);
    r->ccarg = copy_text(request->ccarg);
    r->ci = request->ci;
    r->handle = request->handle;
    r->option = request->option;
    r->value1 = request->value1;
    r->value2 = request->value2;
    return r;
}

// Releases what the request owns, not the message, child or dlrinfo it points to. The lock is
// destroyed as well, so the request must come from pluginrequest_create or pluginrequest_dup.
void pluginrequest_free(pluginrequest_t *request) {
    if (request == nullptr) return;
    vbuf_destroy(request->vbuf);
    oqa_free(request->route);
    oqa_free(request->route_data);
    oqa_free(request->ccarg);
    pbuf_free(request->strings);
    pthread_mutex_destroy(&request->still_waiting_lock);
    oqa_free(request);
}

pluginresponse_t *pluginresponse_create(void) {
    return static_cast<pluginresponse_t *>(oqa_calloc(1, sizeof(pluginresponse_t)));
}

// Whoever wants to keep the route must take it and null the field first, as plugincall and
// connector_plugin_route do.
void pluginresponse_free(pluginresponse_t *response) {
    if (response == nullptr) return;
    oqa_free(response->errormessage);
    oqa_free(response->route);
    oqa_free(response->route_data);
    pbuf_free(response->data);
    pbuf_free(response->data2);
    oqa_free(response);
}

void pluginarg_init(pluginarg_t *state, int hook, connectorchild_t *cc) {
    if (state == nullptr) return;
    // The embedded request is only zeroed and its lock is not initialised. It serves as a template
    // for pluginrequest_dup and must not be passed to pluginrequest_free.
    memset(state, 0, sizeof *state);
    state->request.function = hook;
    state->request.cc = cc;
    vbuf_init0(&state->route);
    vbuf_init0(&state->route_data);
}

// The collected answer behind responsep is not freed here; it stays with the function that
// supplied the pointer.
void pluginarg_destroy(pluginarg_t *state) {
    if (state == nullptr) return;
    vbuf_freeptr(&state->route);
    vbuf_freeptr(&state->route_data);
    vbuf_destroy(state->request.vbuf);
    state->request.vbuf = nullptr;
}

int connectorinfo_logcheck(const connectorinfo_t *view, int flags) {
    if (view == nullptr) return 1;
    // The low four bits of flags hold the level: flags 0x13 means level 3, which passes at a
    // loglevel of 3 or more. Without a view everything passes.
    return (flags & 0xf) <= view->loglevel ? 1 : 0;
}

const char *connector_plugin_hookname(int hook) { return nonnull(g_hooks.plugin_function_name(hook)); }

// ---- walks ----------------------------------------------------------------------------------

int connector_plugin(connectorchild_t *cc, int hook, QE *qe, pluginresponse_t **response) {
    // Cleared before the early return, so callers can test or free the answer even when no plugin
    // ran.
    if (response != nullptr) *response = nullptr;
    if (!has_plugins(cc)) return 0;
    pluginarg_t state;
    pluginarg_init(&state, hook, cc);
    state.request.qe = qe;
    // When the caller wants no answer, this local one still collects them, so routes pass between
    // plugins and failures are logged. Otherwise it stays null.
    pluginresponse_t *local = nullptr;
    state.responsep = response != nullptr ? response : &local;
    const int rc = walk(cc, &state);
    pluginresponse_free(local);
    pluginarg_destroy(&state);
    return rc;
}

char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *error) {
    pluginresponse_t *answer = nullptr;
    const int rc = connector_plugin(cc, PLUGIN_HOOK_ROUTE, qe, &answer);
    // Also covers a null child, which the log line below could not take. Past this point a zero rc
    // implies an answer, so its route can be read unchecked. The error is left untouched here.
    if (answer == nullptr && rc == 0) return nullptr;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return %d, outconnector `%s'\n", "connector_plugin_route", cc->nameno, rc,
          answer != nullptr ? nonnull(answer->route) : "");
    char *route = nullptr;
    // With rc 5, an errorcode of 12 reports 12, and an errorcode of 0 or no answer reports 5.
    if (rc != 0) {
        // A refusal stays a refusal when the plugin gave no code of its
        // own: its answer is the code.
        if (error != nullptr) *error = answer != nullptr && answer->errorcode != 0 ? answer->errorcode : rc;
    } else {
        route = answer->route;
        // The route now belongs to the caller, so it is taken out before the answer is freed.
        answer->route = nullptr;
    }
    pluginresponse_free(answer);
    return route;
}

void connector_plugin_dlr(connectorchild_t *cc, int hook, QE *qe, dlrinfo_t *info) {
    if (!has_plugins(cc)) return;
    pluginarg_t state;
    pluginarg_init(&state, hook, cc);
    state.request.qe = qe;
    // The pointer is shared by the request copies, so all plugins of the walk work on the caller's
    // record. The walk's result is dropped, though a non-zero one still keeps later plugins from
    // being called.
    state.request.dlrinfo = info;
    pluginresponse_t *answers = nullptr;
    state.responsep = &answers;
    walk(cc, &state);
    pluginresponse_free(answers);
    pluginarg_destroy(&state);
}

void connector_plugin_result(connectorchild_t *cc, int hook, QE *qe, int status, const char *text) {
    if (!has_plugins(cc)) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter function %d qe %s status %d\n", "connector_plugin_result", cc->nameno,
          hook, qe_id_s(qe), status);
    pluginarg_t state;
    pluginarg_init(&state, hook, cc);
    state.request.qe = qe;
    state.request.result = status;
    // Without text the vbuf stays null. A created one is released by pluginarg_destroy.
    if (text != nullptr) {
        state.request.vbuf = vbuf_create(0, 0);
        if (state.request.vbuf != nullptr) vbuf_append(state.request.vbuf, text);
    }
    // No response pointer is set, so plugins are asked for no answer and no route or route_data
    // passes between them.
    walk(cc, &state);
    pluginarg_destroy(&state);
}

int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errtext) {
    if (errtext != nullptr) vbuf_init(errtext);
    pluginresponse_t *answer = nullptr;
    int rc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_SEND, qe, &answer);
    // Keeps a null child away from the log line below; rc is 0 in that case.
    if (!has_plugins(cc)) return rc;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return %d, response at %p, error code %d\n", "connector_plugin_before_send",
          cc->nameno, rc, static_cast<void *>(answer), answer != nullptr ? answer->errorcode : 0);
    // The plugin's text is handed on only together with its own error code. A refusal with
    // errorcode 0 keeps rc and leaves errtext empty.
    if (rc != 0 && answer != nullptr && answer->errorcode != 0) {
        rc = answer->errorcode;
        if (errtext != nullptr && answer->errormessage != nullptr) vbuf_append(errtext, answer->errormessage);
    }
    pluginresponse_free(answer);
    return rc;
}

int connector_plugin_before_send2(connectorchild_t *cc, QE *qe) {
    vbuf_t text;
    vbuf_init0(&text);
    int rc = connector_plugin_before_send(cc, qe, &text);
    // The price the plugins set is covered before the message goes out;
    // these connectors send a message whole.
    if (rc == 0) rc = connector_credit_hooks()->access_charge_before_send(cc, qe, 1);
    // A non-zero result means the message has already gone to connector_retry_or_terminate, so the
    // caller must not send it. A failed charge passes null as text, because the buffer is filled
    // only on a plugin refusal.
    if (rc != 0) {
        connector_retry_or_terminate(cc, qe, ZRP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, rc,
                                     vbuf_length(&text) > 0 ? vbuf_tostring(&text) : nullptr);
    }
    vbuf_freeptr(&text);
    return rc;
}

}  // extern "C"
