// Stand-ins for the hook slots a unit test leaves empty (hook_standins.h).
//
// zavd refuses to start with a required slot empty (zavd_hooks_empty), so
// the layers call those slots without asking.  A unit test drives one
// module without the server's start-up: before every test suite and every
// test, each required slot still empty gets the stand-in below, which does
// what a server without that service would (no user, no credit check, no
// routing list, no plugin, a refused login).  A slot a test or its file's
// environment fills keeps that test's own; slots that may stay empty in
// the server stay empty here too.
#include "support/hook_standins.h"

#include <dlfcn.h>

#include <string>

#include "daemon/zavdctl.h"
#include "daemon/zavdrun.h"
#include "drivers/dllconnector.h"
#include "drivers/modem.h"
#include "drivers/smpp_msg.h"
#include "drivers/smpp_pdu.h"
#include "drivers/smpp_session.h"
#include "drivers/smpp_status.h"
#include "drivers/ucp_msg.h"
#include "drivers/ucp_session.h"
#include "engine/connector.h"
#include "engine/connectorconv.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "engine/throttle.h"
#include "plugin/httpplugin.h"
#include "plugin/perlplugin.h"
#include "plugin/plugin.h"
#include "plugin/pluginhttp.h"
#include "store/dlr.h"
#include "store/dlr_cancel.h"
#include "store/kwstore.h"
#include "store/persist.h"
#include "store/qe_db.h"
#include "store/sat.h"
#include "store/service.h"
#include "store/storage.h"
#include "web/httpadmin.h"
#include "web/httpsend.h"
#include "web/httpserver.h"
#include "web/smtpserver.h"

namespace {

template <class F>
void fill(F *&slot, F *standin) {
    if (slot == nullptr) slot = standin;
}

// The accessors here return pointers to the tables themselves, so each fill takes effect at once
// and needs no set call, unlike the copies in store_tables.
void connector_tables() {
    connector_user_hooks_t *u = connector_user_hooks();
    fill(u->access_getpermission, +[](connectorchild_t *) { return 0; });
    fill(u->accessuser_release, +[](connectorchild_t *, accessuser_t *) {});
    // Returns 0 and leaves the buffer as the caller had it, so no name is added.
    fill(u->accessuser_getname, +[](accessuser_t *, vbuf_t *) { return 0; });
    fill(u->accessuserholder_free, +[](accessuserholder_t *) {});
    fill(u->acl_allows, +[](connector_t *, const char *) { return 1; });
    fill(u->access_autologin, +[](connectorchild_t *, int) {});
    fill(u->access_autologs_in, +[](connector_t *, const char *, int) { return 0; });
    fill(u->accessuser_idletimeout, +[](accessuser_t *) { return 0; });
    fill(u->accessuser_verify, +[](accessuserholder_t *) {});
    // No user database: every login is refused (access denied).
    fill(u->accessuser_login, +[](connectorchild_t *, const char *, const char *) { return 10; });
    // Gives the same code as accessuser_login, so both ways to log in are refused alike.
    fill(u->accessuser_login2,
         +[](connectorchild_t *, const char *, const char *, const char *, int, const char *) { return 10; });
    connector_credit_hooks_t *k = connector_credit_hooks();
    fill(k->access_checkcredit_for_pdus, +[](connectorchild_t *, int, QE *) { return 0; });
    fill(k->access_chargemore, +[](connectorchild_t *, QE *) {});
    fill(k->access_charge_before_send, +[](connectorchild_t *, QE *, int) { return 0; });
    fill(k->access_lock_user, +[](connectorchild_t *, int) {});
    connector_protocol_hooks_t *p = connector_protocol_hooks();
    // The list holds addresses of slots, so *serve is the table's own entry and fill writes
    // through to it; a list of the slots' values would only fill copies. All nine must have one
    // function type for the list to compile.
    for (auto *serve : {&p->zrp_server, &p->http_server, &p->smtp_server, &p->http_serve, &p->smtp_serve,
                        &p->mms_serve, &p->gsm_serve, &p->ebe_serve, &p->dll_serve})
        fill(*serve, +[](connectorthread_t *) { return 0; });
    fill(p->protocol_cleanup, +[](connector_t *) {});
    fill(p->dll_close, +[](void *handle) { dlclose(handle); });
    // No modem line can be opened or answered.
    connector_modem_hooks_t *m = connector_modem_hooks();
    fill(m->modem_open, +[](connectorchild_t *) { return -1; });
    fill(m->modem_answer, +[](connectorchild_t *) { return -1; });
    fill(m->modem_connect, +[](connectorchild_t *, const char *) { return 0; });
    fill(m->modem_disconnect, +[](connectorchild_t *, int) { return 0; });
    // A named function goes in here rather than an empty lambda, so waiting for a message runs
    // that function's own code.
    fill(m->mwait_for_message, mwait_for_message);
}

void engine_tables() {
    connectorroute_hooks_t *r = connectorroute_hooks();
    // Route names are connector names; no routing list, memory or user route.
    fill(r->get_routing_target, +[](const char *name, QE *, int *) { return connector_getbyname(name); });
    // The written return types here and below are needed: a lambda that returns plain nullptr
    // would deduce std::nullptr_t, and its pointer type would not match the slot.
    fill(r->routelist_route,
         +[](connectorchild_t *, routelist_t *, QE *, int *) -> connector_t * { return nullptr; });
    fill(r->routelist_load, +[](const char *) -> routelist_t * { return nullptr; });
    fill(r->routelist_loadall, +[] {});
    fill(r->globalroutelist, +[]() -> routelist_t * { return nullptr; });
    // Agrees with cmr_add below, which records nothing: the lookup finds no connector, even for a
    // message just added.
    fill(r->cmr_route, +[](connectorchild_t *, QE *) -> connector_t * { return nullptr; });
    fill(r->cmr_add, +[](QE *, connector_t *, connector_t *) {});
    fill(r->accessuser_routes, +[](accessuser_t *, vbuf_t *, vbuf_t *, vbuf_t *) {});
    fill(r->accessuser_getau, +[](connectorchild_t *, const char *) -> accessuser_t * { return nullptr; });
    fill(connectorqueue_hooks()->accessuser_isrx, +[](accessuser_t *) { return 0; });
    connectorconv_hooks_t *v = connectorconv_hooks();
    fill(v->accessuser_forcesourceaddr, +[](accessuser_t *) -> const char * { return nullptr; });
    fill(v->accessuser_valid_sources, +[](accessuser_t *) -> const pbuf_t * { return nullptr; });
    // Neither limit is written, so the values the caller set beforehand stand.
    fill(v->accessuser_vp_limits, +[](accessuser_t *, int *, int *) {});
    connectorplugin_hooks_t *g = connectorplugin_hooks();
    fill(g->pluginconfig_have, +[](http_pluginconfig_t *, int) { return 1; });
    fill(g->plugin_name, +[](http_pluginconfig_t *) { return ""; });
    fill(g->plugin_function_name, plugin_function_name);
    fill(g->http_plugin_info_free, +[](connectorchild_t *) {});
    fill(g->http_pluginconfig_free, +[](http_pluginconfig_t *) {});
    fill(dlrreceipt_hooks()->hlrlookup_reply, +[](connectorchild_t *, QE *qe) { qe_free(qe); });
    if (throttle_get_user_hook() == nullptr)
        throttle_set_user_hook([](accessuser_t *, mutex_t **, vbuf_t *) -> throttle_t * { return nullptr; });
}

void driver_tables() {
    smpp_hooks_t *s = smpp_hooks();
    fill(s->proxy_login_reply, +[](connectorchild_t *, int) {});
    // All five requests end in a system error, so a test that expects a message, receipt, query,
    // replace or cancel to succeed must fill that slot first.
    for (auto *answer : {&s->receive_message, &s->receive_receipt, &s->query, &s->replace, &s->cancel})
        fill(*answer, +[](connectorthread_t *, smpp_op_t *, connectorresp_t *) { return SMPP_STATUS_SYSERR; });
    fill(s->hex_to_decimal, +[](connectorthread_t *, vbuf_t *) {});
    // A response's command id is the request's with the response bit set, so deliver_sm,
    // 0x00000005, is answered as 0x80000005. That response carries no message id in SMPP, and the
    // early return leaves its messageid field untouched, not even initialised. For other responses
    // the buffer is initialised before the append, so the id becomes its whole content and the
    // field needs no preparation by the caller.
    fill(s->add_message_id, +[](connectorthread_t *, const qeid_t *id, smpp_op_t *respop) {
        if (respop->header.command_id == (SMPP_RESP | SMPP_DELIVER_SM)) return;
        vbuf_init(&respop->messageid);
        vbuf_append(&respop->messageid, id->s);
    });
    fill(s->post_response, smpp_post_response);
    fill(s->raw_process, +[](connectorthread_t *, smpp_op_t *) { return -1; });
    fill(s->raw_login, +[](connectorthread_t *, QE *) { return 0; });
    fill(s->send_raw, +[](connectorthread_t *, qepdu_t *, int) { return 0; });
    fill(s->initialize_regexps, +[] {});
    ucp_hooks_t *u = ucp_hooks();
    // Nothing is taken: every operation is answered NACK 03.
    fill(u->receive_message, +[](connectorthread_t *, ucp_op_t *, ucp_resp_t *) {});
    fill(u->receive_notification, +[](connectorthread_t *, ucp_op_t *, ucp_resp_t *) { return 1; });
    // These write nothing to the ucp_resp_t, so the outcome rests on what the caller put there
    // before the call.
    for (auto *op : {&u->modify, &u->inquiry, &u->delete_message})
        fill(*op, +[](connectorthread_t *, ucp_op_t *, ucp_resp_t *) {});
    fill(u->send, ucp_send);
    dll_hooks_t *d = dll_hooks();
    // No Perl bridge: a script driver is refused.
    fill(d->perl_open_library, +[](connector_t *, const char *, const char *) { return 0; });
    fill(d->perl_call_dll_func, +[](connectorchild_t *, int, dll_encoder_arg_t *) { return 0; });
}

void web_tables() {
    // Fails with -1 and leaves the buffer alone, so the caller has no balance to read from it.
    fill(httpsend_hooks()->access_get_charge_balance,
         +[](connectorchild_t *, vbuf_t *, const char *, const char *) { return -1; });
    fill(httpadmin_hooks()->zavd_refresh, +[](int, connectorchild_t *) { return -1; });
    smtpserver_hooks_t *s = smtpserver_hooks();
    // Answers 0 for each list and address, the opposite of acl_allows above. A test that needs a
    // client admitted by its address supplies its own check.
    fill(s->ipaccess_isok, +[](const pbuf_t *, const zav_ipaddr_t *) { return 0; });
    fill(s->accessuser_login_crammd5,
         +[](connectorchild_t *, const char *, const char *, const char *, const char *) { return 10; });
    // No handler module: every path but the connector's own is not found.
    httpserver_handlers_t *h = httpserver_handlers();
    fill(h->url_handler, +[](http_request_t *) { return 0; });
    // The 404 is passed in the request's status, not in the return value, which stays 0.
    // exec_hlrlookup below returns nothing and reports the same way.
    fill(h->exec_send, +[](http_request_t *r) {
        r->status = HTTP_STATUS_404_NOTFOUND;
        return 0;
    });
    fill(h->exec_admin, +[](http_request_t *, const char *, int) {});
    fill(h->exec_parlay, +[](http_request_t *) {});
    fill(h->exec_hlrlookup, +[](http_request_t *r) { r->status = HTTP_STATUS_404_NOTFOUND; });
    fill(h->mms_process_request, +[](http_request_t *) {});
    fill(h->build_response, +[](http_request_t *) {});
}

void plugin_tables() {
    plugin_lang_hooks_t *l = plugin_lang_hooks();
    // The two Perl slots are installed by one call, so a single empty one is enough to trigger it.
    // A test that wants to be sure of keeping its own hook sets both.
    if (l->perl_setup == nullptr || l->perl_make_call == nullptr) plugin_perl_install();
    fill(l->http_setup, plugin_http_init);
    fill(l->http_make_call, plugin_http_make_call);
    // Visits no group: neither callback is called, and the caller's context pointer stays unused.
    fill(plugin_group_hooks()->connectorgroup_foreach,
         +[](void (*)(const char *, void *), void (*)(const char *, int, void *), void *) {});
    fill(httpplugin_hooks()->job_to_queue, +[](connectorchild_t *, zrp_oh_t *, qeid_t *, int) { return 1; });
}

void daemon_tables() {
    zavd_hooks_t *z = zavd_hooks();
    // Creates no connector and only tells whether the configuration has a section for one: a count
    // of 3 gives 1, a count of 0 gives 0. The name is scratch space that the counting call asks
    // for.
    fill(z->connector_createall, +[](dynconf3_t *conf, int, int) {
        std::string name;
        return zavd_count_sections(conf, CONF_SECTION_CONNECTOR, &name) > 0 ? 1 : 0;
    });
    fill(z->versioncheck, +[](dynconf3_t *) { return 0; });
    fill(z->upgrade, +[](dynconf3_t *, int) { return 0; });
    fill(z->initdbconfig, +[](dynconf3_t *) { return 0; });
}

void store_tables() {
    dlr_engine_t e;
    dlr_get_engine(&e);
    // A null child gives a null connector instead of a crash; dummychild below returns just such a
    // child.
    fill(e.child_connector, +[](connectorchild_t *cc) { return cc != nullptr ? cc->connector : nullptr; });
    fill(e.find_connector, connector_getbyname);
    // The settings are left unwritten, so the caller's initial values count.
    fill(e.connector_settings, +[](connector_t *, dlr_connsettings_t *) {});
    // The engine's own session data (dlrreceipt_install keeps a filled one).
    fill(e.session, +[](connectorchild_t *cc, dlr_session_t *out) {
        // The test and the copy of remoteip happen under one hold of userlock, so a writer that
        // takes the same lock cannot replace the string in between. The guard lets go when the
        // lambda returns. With no address the output stays as it was.
        mutex_hold h(cc->userlock);
        if (cc->remoteip != nullptr) vbuf_append(&out->remoteip, cc->remoteip);
    });
    fill(e.dummychild, +[](connector_t *) -> connectorchild_t * { return nullptr; });
    fill(e.part_ids, +[](QE *, pbuf_t *) { return 0; });
    fill(e.before_dlr, +[](connectorchild_t *, QE *, dlrinfo_t *) {});
    // Sends nothing, yet still hands the status to dlr_keepifneeded, so a test sees the store's
    // own decision on keeping the entry. info must not be null.
    fill(e.send2, +[](connectorchild_t *, dlr_t *dlr, const char *, const char *, dlrinfo_t *info, const char *) {
        dlr_keepifneeded(dlr, info->status);
        return 0;
    });
    dlr_set_engine(&e);
    dlr_cancel_engine_t c;
    dlr_cancel_get_engine(&c);
    fill(c.child_name, +[](connectorchild_t *, vbuf_t *) {});
    fill(c.child_username, +[](connectorchild_t *, vbuf_t *) {});
    fill(c.child_sees_all, +[](connectorchild_t *) { return 0; });
    fill(c.thread_child, +[](connectorthread_t *) -> connectorchild_t * { return nullptr; });
    // Finds nothing and writes neither output pointer, so the caller may use them only after a
    // non-null result.
    fill(c.extract_anywhere, +[](const char *, const char *, int, int *, connector_t **) -> QE * { return nullptr; });
    // The message passes to this slot, as it does to handle_received below, so both free it; the
    // caller must not touch it afterwards.
    fill(c.terminate_deleted, +[](connectorchild_t *, QE *qe) { qe_free0(qe); });
    fill(c.build_forward_delete,
         +[](connectorchild_t *, dlr_messageinfo_t *, int, int) -> QE * { return nullptr; });
    fill(c.handle_received, +[](connectorchild_t *, QE *qe) {
        qe_free0(qe);
        return 0;
    });
    fill(c.createqe, +[](connectorchild_t *) -> QE * { return nullptr; });
    // Stores both addresses exactly as given, with no reformatting, so a test reads back the
    // strings it passed in.
    fill(c.setformattedaddresses, +[](connectorchild_t *, QE *qe, vbuf_t *source, vbuf_t *dest) {
        qe_option_set_vbuf(qe, ZRP_KEY_SOURCEADDR, source);
        qe_option_set_vbuf(qe, ZRP_KEY_DESTADDR, dest);
        return 0;
    });
    dlr_cancel_set_engine(&c);
    kwstore_hooks_t k;
    kwstore_get_hooks(&k);
    // Null even for a child that has a connector, unlike the slot of this name in the dlr engine
    // above, which reads cc->connector.
    fill(k.child_connector, +[](connectorchild_t *) -> connector_t * { return nullptr; });
    fill(k.connector_getbyname, +[](const char *) -> connector_t * { return nullptr; });
    fill(k.connector_protocol, +[](const connector_t *) { return 0; });
    fill(k.child_username, +[](connectorchild_t *, vbuf_t *) {});
    fill(k.child_sees_all, +[](connectorchild_t *) { return 0; });
    fill(k.delete_qe, +[](connectorchild_t *, const char *) { return -1; });
    kwstore_set_hooks(&k);
    // This getter returns a pointer, as those of the sat, service and storage tables below do, so
    // the copy is made by the dereference.
    persist_engine_t p = *persist_get_engine();
    fill(p.queues_loadfile, +[](const char *, const char *, dirinfo_t *) { return 0; });
    // Reports 0 as if the message had been queued but frees it, so a test that wants to look at
    // loaded messages fills this slot.
    fill(p.queues_insert, +[](QE *qe) {
        qe_free0(qe);
        return 0;
    });
    persist_set_engine(&p);
    qe_db_engine_t q;
    qe_db_get_engine(&q);
    fill(q.connector_name, +[](const connector_t *) -> const char * { return nullptr; });
    fill(q.connector_logcheck, +[](void *, int) { return 1; });
    // The callback is never called: with no queues there is nothing to visit.
    fill(q.foreach_queued, +[](qe_db_queued_func_t, void *) { return 0; });
    qe_db_set_engine(&q);
    sat_hooks_t s = *sat_get_hooks();
    fill(s.child_name, +[](const connectorchild_t *) { return ""; });
    fill(s.user_pool, +[](connectorchild_t *) -> satpool_t * { return nullptr; });
    fill(s.user_routesat, +[](connectorchild_t *, vbuf_t *) {});
    fill(s.connector_pool, +[](connectorchild_t *, int) -> satpool_t * { return nullptr; });
    fill(s.connector_lookup, +[](connectorchild_t *, int) -> const pbuf_t * { return nullptr; });
    sat_set_hooks(&s);
    service_engine_t v = *service_get_engine();
    fill(v.child_name, +[](connectorchild_t *, vbuf_t *) {});
    fill(v.child_abort, +[](connectorchild_t *) { return 0; });
    fill(v.child_connector, +[](connectorchild_t *) -> connector_t * { return nullptr; });
    fill(v.match_child, +[](qe_match_t *) -> connectorchild_t * { return nullptr; });
    fill(v.match_username, +[](qe_match_t *, vbuf_t *) {});
    service_set_engine(&v);
    storage_routing_t r = *storage_get_routing();
    // Takes the named function, so a connector's name is available here, while the slot of the
    // same name in the database engine above returns null.
    fill(r.connector_name, connector_name);
    fill(r.group_name, +[](const connectorgroup_t *) { return ""; });
    fill(r.addout, +[](routetarget_t *, const char *, const char *) { return 0; });
    storage_set_routing(&r);
}

}  // namespace

namespace zavtest {

// Goes through all seven groups on each call, since a test may have emptied a slot in any of them.
// Nothing here takes a lock around the tables, so it must run while no other thread changes or
// calls hooks.
void fill_empty_hook_slots() {
    connector_tables();
    engine_tables();
    driver_tables();
    web_tables();
    plugin_tables();
    daemon_tables();
    store_tables();
}

}  // namespace zavtest
