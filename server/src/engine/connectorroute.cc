// The routing chain.  See connectorroute.h.
#include "engine/connectorroute.h"

#include <string.h>

#include <string>

#include "base/list.h"
#include "base/lock.h"
#include "base/log.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorresponse.h"
#include "engine/orphans.h"
#include "engine/proxy.h"
#include "engine/queue.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/chargejournal.h"
#include "store/ldbstore.h"

namespace {

using Hold = mutex_hold;

// The functions below call these entries without testing them for null, so the owning modules must
// have filled the table before the first message is routed.
connectorroute_hooks_t g_hooks;

bool empty(const char *s) { return s == nullptr || *s == '\0'; }

// A message without a MSGTYPE counts as normal, so it takes the general chain and not the one for
// reports.
int msgtype_of(const QE *qe) { return qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL); }


// An empty name gives null and leaves *error alone, so the caller sees a missing target and not a
// refusal. error itself may be null, as connector_xroute passes it.
connector_t *resolve(const char *name, QE *qe, int *error) {
    if (empty(name)) return nullptr;
    return g_hooks.get_routing_target(name, qe, error);
}

// Without a list there is no answer and no error code; the null target then leaves doroute2 to
// decide between the orphan queue and a refusal.
connector_t *routelist_answer(connectorchild_t *cc, routelist_t *list, QE *qe, int *error) {
    if (list == nullptr) return nullptr;
    return g_hooks.routelist_route(cc, list, qe, error);
}

// The report's route by its own order.
connector_t *route_dlr(connectorchild_t *cc, QE *qe, int *error) {
    static const char *const kFn = "connector_xroute2";
    connector_t *c = cc->connector;
    std::string name;
    const char *reason = nullptr;
    // The global setting is read into a buffer here: a connector's name
    // fits its inline room.
    vbuf_t setting;
    vbuf_init0(&setting);
    vbuf_t *global = &setting;
    // The first source that is set and not empty decides, even if its name then resolves to
    // nothing. With ROUTE "a" on the report and ROUTEDLR "b" on the connector, an unknown "a"
    // gives null and "b" is not tried.
    if (const char *r = qe_option_get(qe, ZRP_KEY_ROUTE); !empty(r)) {
        name = r;
        reason = "ROUTE on dlr";
    } else if (const char *r2 = connector_option_get(c, ZRP_KEY_ROUTEDLR); !empty(r2)) {
        name = r2;
        reason = "ROUTEDLR on connector";
    } else {
        dynconf3_get_string_value(nullptr, CONF_ROUTEDLR, &global);
        if (vbuf_length(global) > 0) {
            name = vbuf_tostring(global);
            reason = "global ROUTEDLR";
        } else if (const char *r3 = qe_option_get(qe, ZRP_KEY_ROUTEDLR); !empty(r3)) {
            name = r3;
            reason = "ROUTEDLR on dlr";
        }
    }
    // name holds its own copy of the setting, so the buffer can be released here, ahead of both
    // the early return and the lookup.
    vbuf_freeptr(&setting);
    // reason doubles as the mark that a source was found. *error stays untouched, so an unroutable
    // report is handled as a message without a target.
    if (reason == nullptr) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s unroutable dlr\n", kFn, cc->nameno);
        return nullptr;
    }
    connector_t *target = resolve(name.c_str(), qe, error);
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr routed to %s, %s\n", kFn, cc->nameno,
          target != nullptr ? connector_name_or_empty(target) : name.c_str(), reason);
    return target;
}

// The bound user's routes into the message (AUROUTE, AUROUTELIST, ROUTESAT).
void copy_user_routes(connectorchild_t *cc, QE *qe) {
    vbuf_t route, list, routesat;
    vbuf_init0(&route);
    vbuf_init0(&list);
    vbuf_init0(&routesat);
    {
        // The lock spans both the test of cc->au and its use. The routes are copied into local
        // buffers, so the message is changed only after the lock is released.
        Hold u(cc->userlock);
        if (cc->au != nullptr) g_hooks.accessuser_routes(cc->au, &route, &list, &routesat);
    }
    // An empty buffer sets nothing, so a value the message already carries under that key stays in
    // force for the rest of the chain.
    if (vbuf_length(&route) > 0) qe_option_set_vbuf(qe, ZRP_KEY_AUROUTE, &route);
    if (vbuf_length(&list) > 0) qe_option_set_vbuf(qe, ZRP_KEY_AUROUTELIST, &list);
    if (vbuf_length(&routesat) > 0) qe_option_set_vbuf(qe, ZRP_KEY_ROUTESAT, &routesat);
    vbuf_freeptr(&route);
    vbuf_freeptr(&list);
    vbuf_freeptr(&routesat);
}

// The routing lists and the connector's own route, after the routing memory,
// the plugins and the message's own route have had their say;
// *done is set when the answer is final (a routing list's).
connector_t *route_lists(connectorchild_t *cc, QE *qe, int use_connector_route, int *error, bool *done) {
    static const char *const kFn = "connector_xroute2";
    connector_t *c = cc->connector;
    // Later assignments win: the global list is the default, the connector's list replaces it, and
    // the user's list replaces either.
    routelist_t *list = g_hooks.globalroutelist();
    if (c->routelist != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s using connector routelist\n", kFn, cc->nameno);
        list = c->routelist;
    }
    bool userlist = false;
    const char *listfile = qe_option_get(qe, ZRP_KEY_AUROUTELIST);
    if (!empty(listfile)) {
        routelist_t *l = g_hooks.routelist_load(listfile);
        // routelist_load may only have registered the list; its contents are parsed here, which
        // has to happen before routelist_answer consults it.
        g_hooks.routelist_loadall();
        // If the user's list cannot be registered, the list chosen before stays and userlist
        // remains false, so the connector's own ROUTE still gets its turn below.
        if (l != nullptr) {
            list = l;
            userlist = true;
        }
    }
    const char *croute = connector_option_get(c, ZRP_KEY_ROUTE);
    // A user's list outranks the connector's ROUTE. Once this branch is taken the routing lists
    // are not asked, even when the name is not found; *done stays false, so the caller still
    // passes the result to the routing memory.
    if (use_connector_route == 1 && !userlist && !empty(croute)) {
        connector_t *target = resolve(croute, qe, error);
        CCLOG(cc, XLOG_DEBUG, "%s: %s route for connector, out=%s\n", kFn, cc->nameno,
              target != nullptr ? connector_name_or_empty(target) : "'not found'");
        return target;
    }
    *done = true;
    return routelist_answer(cc, list, qe, error);
}

// The chain for every message but reports.
connector_t *route_message(connectorchild_t *cc, QE *qe, int use_connector_route, int *error) {
    static const char *const kFn = "connector_xroute2";
    // This comes first because the later steps read AUROUTE and AUROUTELIST from the message, not
    // from the user.
    copy_user_routes(cc, qe);
    bool remembered = false;
    if (connector_t *mem = g_hooks.cmr_route(cc, qe); mem != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s cmr active, out=%s\n", kFn, cc->nameno, connector_name_or_empty(mem));
        // The remembered connector is written into ROUTE instead of being returned, so the plugins
        // still run and may choose otherwise. If they name nothing, the ROUTE branch below
        // resolves it, ahead of the user's and the connector's routes.
        qe_option_replace(qe, ZRP_KEY_ROUTE, connector_name_or_empty(mem));
        remembered = true;
    }
    connector_t *target = nullptr;
    int plugin_error = 0;
    char *proute = connector_plugin_route(cc, qe, &plugin_error);
    // Tested before the returned name, so an error code refuses the message even when the plugin
    // also named a route. The name is owned here and is freed on either path.
    if (plugin_error != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s plugin rejected the message with error code %d\n", kFn, cc->nameno,
              plugin_error);
        if (error != nullptr) *error = plugin_error;
        oqa_free(proute);
        return nullptr;
    }
    // A plugin's name is final: if it does not resolve, target stays null and neither the
    // message's ROUTE nor any later source is tried.
    if (proute != nullptr) {
        target = resolve(proute, qe, error);
        if (target != nullptr) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s plugin routed to %s\n", kFn, cc->nameno, proute);
        } else {
            CCLOG(cc, XLOG_WARNING, "%s: %s plugin routed to %s, which doesn't exist\n", kFn, cc->nameno,
                  proute);
        }
        oqa_free(proute);
    } else if (const char *mroute = qe_option_get(qe, ZRP_KEY_ROUTE); !empty(mroute)) {
        target = resolve(mroute, qe, error);
        CCLOG(cc, XLOG_DEBUG, "%s: %s route on message, out=%s\n", kFn, cc->nameno,
              target != nullptr ? connector_name_or_empty(target) : "'not found'");
    } else if (const char *uroute = qe_option_get(qe, ZRP_KEY_AUROUTE); !empty(uroute)) {
        target = resolve(uroute, qe, error);
        CCLOG(cc, XLOG_DEBUG, "%s: %s route for user, out=%s\n", kFn, cc->nameno,
              target != nullptr ? connector_name_or_empty(target) : "'not found'");
    } else {
        bool done = false;
        target = route_lists(cc, qe, use_connector_route, error, &done);
        // A routing list's answer, null included, leaves here and is not passed to cmr_add.
        if (done) return target;
    }
    // A route that came from the memory is not added again. The hook receives a null target when
    // the chosen name was not found.
    if (!remembered) g_hooks.cmr_add(qe, cc->connector, target);
    return target;
}

// Only -1 means that the orphan queue is off; any other size, 0 included, counts as on.
int orphans_off() { return connectorqueue_orphans_maxsize() == -1; }

// The routing sink for a message the child is about to accept: what it
// costs is reserved now that its target is known (the target's CHARGES
// may price it), and given back when the sink refuses it after all.
int charge_and_queue(connectorchild_t *cc, QE *qe, int qflags, connector_t *target, qeid_t *id) {
    // The redirect is followed before charging, so the price is that of the connector which really
    // gets the message. The sink is then called directly, because connector_routeto would follow a
    // redirect a second time.
    target = connector_follow_redirect(cc, target, qe);
    // With neither a target nor an orphan queue nothing is reserved; the message goes straight to
    // the sink, whose code is returned.
    if (target == nullptr && orphans_off()) return connector_addqe_and_log(cc, target, qe, qflags, id);
    const connector_credit_hooks_t *credit = connector_credit_hooks();
    if (int rc = credit->access_charge(cc, qe, target); rc != 0) {
        qe_free(qe);
        return rc;
    }
    // The type, the reserved charge and the id are copied out now because the sink takes the
    // message, and qe must not be read after that call.
    const int msgtype = msgtype_of(qe);
    std::string reserved;
    if (const char *r = qe_option_get(qe, ZRP_KEY_CHARGE_RESERVED); r != nullptr) reserved = r;
    const std::string msgid = qe->id_s;
    const int rc = connector_addqe_and_log(cc, target, qe, qflags, id);
    if (rc != 0 && !reserved.empty()) credit->access_refund(cc, msgtype, reserved.c_str());
    // Stored, or its charge given back: a later unclean end has nothing of
    // it to give back.  A thread whose writes wait for the end of its
    // round settles there (connector_round_saved).
    if (rc != 0 || !ldbstore_deferring()) chargejournal_settle(msgid.c_str());
    return rc;
}

// The shared body of the three entry points, none of which sets both accepted and charge. It takes
// the message on every path: a proxy target or the chain's answer goes to the sink, and a refusal
// frees or terminates it.
int doroute2(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id, bool accepted, bool charge = false) {
    static const char *const kFn = "connector_doroute2";
    if (qe == nullptr) return 0;
    connector_t *target = nullptr;
    int instance = -1;
    // A proxy target is asked for first; when there is one, the whole chain with its memory and
    // plugins is skipped, and so is the loop test.
    connector_t *proxy = proxy_nextroutingtarget(cc, qe, &instance, nullptr);
    const bool dlr = msgtype_of(qe) == ZRP_MSGTYPE_DLR;
    if (proxy != nullptr) {
        const char *routedlr = cc != nullptr ? connector_option_get(cc->connector, ZRP_KEY_ROUTEDLR) : nullptr;
        // A report follows the receiving connector's ROUTEDLR even when a proxy target exists. It
        // then gets neither the instance number nor the proxy flag, since it does not go to that
        // proxy.
        if (dlr && !empty(routedlr)) {
            target = connector_getbyname(routedlr);
        } else {
            target = proxy;
            qe_option_replaceint(qe, ZRP_KEY_INSTANCE, instance);
            qe->flags |= QE_FLAG_PROXY_ROUTED;
        }
    } else {
        int error = 0;
        target = connector_xroute2(cc, qe, 1, &error);
        // The code is tested before the target, so a refusal ends the message whatever target came
        // back with it.
        if (error != 0) {
            if (accepted) {
                connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, ZRP_STATUS_FAILED, error);
            } else {
                qe_free(qe);
            }
            return error;
        }
        // Only a router connector is tested; a connector of another protocol may be its own
        // target. The message is terminated here even if it was not accepted yet, with status
        // REJECTED instead of FAILED.
        if (cc != nullptr && target == cc->connector && target->protocol == PROTOCOL_ROUTE) {
            CCLOG(cc, XLOG_ERROR,
                  "%s: %s message `%s' routed back to the same connector and is therefore killed to avoid a "
                  "loop\n",
                  kFn, cc->nameno, qe_id_s(qe));
            connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, ZRP_STATUS_REJECTED, QUEUE_RC_NO_ROUTE);
            return QUEUE_RC_NO_ROUTE;
        }
    }
    // Only accepted messages are ended here. One not yet accepted goes on to the sink with its
    // null target, and the sink's code reaches the caller.
    if (accepted && target == nullptr && orphans_off()) {
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, ZRP_STATUS_FAILED, QUEUE_RC_NO_ROUTE);
        return QUEUE_RC_NO_ROUTE;
    }
    if (charge) return charge_and_queue(cc, qe, qflags, target, id);
    return connector_routeto(cc, qe, qflags, target, id);
}

}  // namespace

extern "C" {

connectorroute_hooks_t *connectorroute_hooks(void) { return &g_hooks; }

int connector_doroute(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id) {
    if (qe == nullptr) return 0;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // The presence of the unrouted list is what selects deferred routing; without it, or without a
    // child, the message is routed on the calling thread.
    if (c != nullptr && c->unrouted != nullptr) {
        // Once handed over the message belongs to the routing thread: its
        // id is given and copied out first.
        if (qe_db_getid(qe) != 0) {
            qe_free(qe);
            return QUEUE_RC_NO_ID;
        }
        if (id != nullptr) {
            id->i = qe->id_private;
            snprintf(id->s, sizeof id->s, "%s", qe->id_s);
        }
        // This log line also has to precede the insert, since a routing thread may already have
        // finished with the message by the time the insert returns.
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Queueing %s for routing\n", "connector_doroute", cc->nameno, qe->id_s);
        // A failed insert leaves the message here, so it is freed. The caller's id is already
        // filled by then and is meaningful only when 0 is returned.
        if (list_insertx(c->unrouted, qe) != 0) {
            qe_free(qe);
            return ZRP_RC_BUSY;
        }
        return 0;
    }
    return connector_doroute2(cc, qe, qflags, id);
}

int connector_doroute2(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id) {
    return doroute2(cc, qe, qflags, id, false);
}

int connector_doroute_charged(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id) {
    return doroute2(cc, qe, qflags, id, false, true);
}

int connector_doroute2_accepted(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id) {
    return doroute2(cc, qe, qflags, id, true);
}

// Without a child or its connector there is no chain to ask: the result is null and *error is
// unchanged. use_connector_route has no effect on reports.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int use_connector_route, int *error) {
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return nullptr;
    if (msgtype_of(qe) == ZRP_MSGTYPE_DLR) return route_dlr(cc, qe, error);
    return route_message(cc, qe, use_connector_route, error);
}

// No error pointer is passed on, so callers cannot tell a refusal from a missing route: both are
// null.
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int use_connector_route) {
    connector_t *target = connector_xroute2(cc, qe, use_connector_route, nullptr);
    target = connector_follow_redirect(cc, target, qe);
    // Tested after the redirect, because the connector finally chosen is the one that must still
    // be in service.
    if (target != nullptr && (connector_getflags(target, 1) & CF1_REMOVED) != 0) return nullptr;
    return target;
}

connector_t *connector_route2(connector_t *c, QE *qe, int use_connector_route) {
    if (c == nullptr || qe == nullptr) return nullptr;
    // A private child: the connector's dummy child is shared by every
    // thread that works for the connector, and the user bound here must
    // not be seen by another routing at the same time.
    connectorchild_t *cc = connectorchild_create(c, -1);
    if (cc == nullptr) return nullptr;
    const char *user = qe_option_get(qe, ZRP_KEY_USERNAME);
    if (!empty(user)) {
        // Without a user record only the name is bound, so cc->au gives copy_user_routes nothing
        // to copy and the user's routes play no part.
        accessuser_t *au = g_hooks.accessuser_getau(cc, user);
        if (au != nullptr) {
            connector_set_au(cc, au);
        } else {
            connector_set_username(cc, user);
        }
    }
    connector_t *target = connector_xroute(cc, qe, use_connector_route);
    // The logout gives back the session that accessuser_getau counted. It has to follow the
    // routing, which reads the bound user, and precede the destruction of the child.
    connector_logout(cc);
    connectorchild_destroy(cc);
    return target;
}

int connector_routeto(connectorchild_t *cc, QE *qe, int qflags, connector_t *target, qeid_t *id) {
    if (qe == nullptr) return 0;
    target = connector_follow_redirect(cc, target, qe);
    return connector_addqe_and_log(cc, target, qe, qflags, id);
}

// One step only: if A redirects to B and B to C, a message for A goes to B.
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe) {
    if (target == nullptr) return nullptr;
    // A REDIRECT naming no known connector is passed over, and the redirect routing list is tried
    // next.
    if (!empty(target->redirect)) {
        if (connector_t *r = connector_getbyname(target->redirect); r != nullptr) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s %s redirected to %s\n", "connector_follow_redirect",
                  cc_nameno(cc), connector_name_or_empty(target), connector_name_or_empty(r));
            return r;
        }
    }
    if (target->redirect_routelist != nullptr) {
        // The list's refusal code stays in this local variable and is dropped: without an answer
        // from the list, the message keeps its original target.
        int error = 0;
        if (connector_t *r = routelist_answer(cc, target->redirect_routelist, qe, &error); r != nullptr)
            return r;
    }
    return target;
}

}  // extern "C"
