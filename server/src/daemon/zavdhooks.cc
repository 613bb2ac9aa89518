// The start-up check of every hook table (zavd_hooks_empty): each table's
// slots in their order, each either required (a module of this server
// provides it, and a start without it would lose messages or pretend) or
// marked optional with the reason it may stay empty.  A slot added to a
// table and not here fails the build (the static_assert of first_empty).
#include <stddef.h>
#include <string.h>

#include <iterator>

#include "base/periodic.h"
#include "daemon/zavdrun.h"
#include "daemon/zrpserver.h"
#include "drivers/dllconnector.h"
#include "drivers/smpp_session.h"
#include "drivers/ucp_session.h"
#include "engine/acl.h"
#include "engine/connector.h"
#include "engine/connectorconv.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/dlrreceipt.h"
#include "engine/throttle.h"
#include "plugin/httpplugin.h"
#include "plugin/plugin.h"
#include "store/dlr.h"
#include "store/dlr_cancel.h"
#include "store/dlr_db.h"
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

// Whether an empty slot stops the start. first_empty names an empty kRequired slot and passes over
// a kOptional one, but entries counts both kinds, so an optional slot still has to be listed.
enum Need { kRequired, kOptional };

// One row of a table description: where a hook sits inside its struct and what to call it in the
// error message. The rows are constexpr data, so the coverage of a struct is worked out while
// compiling and nothing has to be registered at run time.
struct Slot {
    // Struct and member joined by a dot, for instance "smpp_hooks_t.send". It is a string literal,
    // so the pointer that first_empty hands out stays valid for the life of the process.
    const char *name;
    // Byte distance from the start of the struct, from offsetof; it lets one template read structs
    // of different types without knowing their members.
    size_t offset;
    size_t count;  // entries of an array slot, else 1
    Need need;
};

// Adds up the pointers that a description covers; constexpr, because the static_asserts below need
// the sum at compile time. The eleven rows of kConnectorUserHooks count 1 each and give 11, which
// with 8-byte pointers must match a struct of 88 bytes.
template <size_t N>
constexpr size_t entries(const Slot (&slots)[N]) {
    size_t n = 0;
    for (const Slot &s : slots) n += s.count;
    return n;
}

// The name of the first required entry of table that is empty, or null.
template <class T, size_t N>
const char *first_empty(const T &table, const Slot (&slots)[N]) {
    // The rows are tried in the order written and the first empty required entry ends the search,
    // so the order of rows decides which name is reported when several are missing.
    for (const Slot &s : slots) {
        // Left out before the memory is read, so an optional hook is not reported whether it is
        // set or null.
        if (s.need == kOptional) continue;
        // For a row that stands for an array the entries lie one after another: with offset 16 and
        // 8-byte pointers, i = 2 reads bytes 32 to 39. A gap anywhere in the array reports the
        // row's name, without the index.
        for (size_t i = 0; i < s.count; i++) {
            void *entry = nullptr;
            // The slots have many different function pointer types. Copying their bytes into a
            // void pointer avoids reading them through an unrelated type, which the aliasing rules
            // forbid; it relies on each slot being as wide as a void pointer, the same assumption
            // the static_asserts make.
            memcpy(&entry, reinterpret_cast<const char *>(&table) + s.offset + i * sizeof entry, sizeof entry);
            if (entry == nullptr) return s.name;
        }
    }
    // Null means that the table is complete as far as required entries go; an optional slot may
    // still be empty, so code that calls such a hook has to cope with null.
    return nullptr;
}

// Turns a member into a row: #type and #entry become the name, offsetof the position, and the
// count is fixed at 1. offsetof also makes a renamed or removed member a compile error here.
#define SLOT(type, entry, need) {#type "." #entry, offsetof(type, entry), 1, need}
#define SLOTS(type, entry, need) {#type "." #entry, offsetof(type, entry), std::size(type{}.entry), need}

constexpr Slot kConnectorUserHooks[] = {
    SLOT(connector_user_hooks_t, access_getpermission, kRequired),
    SLOT(connector_user_hooks_t, accessuser_release, kRequired),
    SLOT(connector_user_hooks_t, accessuser_getname, kRequired),
    SLOT(connector_user_hooks_t, accessuserholder_free, kRequired),
    SLOT(connector_user_hooks_t, acl_allows, kRequired),
    SLOT(connector_user_hooks_t, access_autologin, kRequired),
    SLOT(connector_user_hooks_t, access_autologs_in, kRequired),
    SLOT(connector_user_hooks_t, accessuser_idletimeout, kRequired),
    SLOT(connector_user_hooks_t, accessuser_verify, kRequired),
    SLOT(connector_user_hooks_t, accessuser_login, kRequired),
    SLOT(connector_user_hooks_t, accessuser_login2, kRequired),
};
// Counts bytes, not names: a slot added to the struct makes it larger than the rows account for
// and the build stops. A row written twice in place of another would add up to the same size, so
// list every member exactly once.
static_assert(entries(kConnectorUserHooks) * sizeof(void *) == sizeof(connector_user_hooks_t));

constexpr Slot kConnectorCreditHooks[] = {
    SLOT(connector_credit_hooks_t, access_checkcredit_for_pdus, kRequired),
    SLOT(connector_credit_hooks_t, access_charge, kRequired),
    SLOT(connector_credit_hooks_t, access_chargemore, kRequired),
    SLOT(connector_credit_hooks_t, access_charge_before_send, kRequired),
    SLOT(connector_credit_hooks_t, access_refund, kRequired),
    SLOT(connector_credit_hooks_t, access_lock_user, kRequired),
};
static_assert(entries(kConnectorCreditHooks) * sizeof(void *) == sizeof(connector_credit_hooks_t));

constexpr Slot kConnectorProtocolHooks[] = {
    SLOT(connector_protocol_hooks_t, zrp_server, kRequired),
    SLOT(connector_protocol_hooks_t, http_server, kRequired),
    SLOT(connector_protocol_hooks_t, smtp_server, kRequired),
    SLOT(connector_protocol_hooks_t, http_serve, kRequired),
    SLOT(connector_protocol_hooks_t, smtp_serve, kRequired),
    SLOT(connector_protocol_hooks_t, mms_serve, kRequired),
    SLOT(connector_protocol_hooks_t, gsm_serve, kRequired),
    SLOT(connector_protocol_hooks_t, ebe_serve, kRequired),
    SLOT(connector_protocol_hooks_t, dll_serve, kRequired),
    SLOT(connector_protocol_hooks_t, protocol_cleanup, kRequired),
    SLOT(connector_protocol_hooks_t, dll_close, kRequired),
};
static_assert(entries(kConnectorProtocolHooks) * sizeof(void *) == sizeof(connector_protocol_hooks_t));

constexpr Slot kConnectorModemHooks[] = {
    SLOT(connector_modem_hooks_t, modem_open, kRequired),
    SLOT(connector_modem_hooks_t, modem_answer, kRequired),
    SLOT(connector_modem_hooks_t, modem_connect, kRequired),
    SLOT(connector_modem_hooks_t, modem_disconnect, kRequired),
    SLOT(connector_modem_hooks_t, mwait_for_message, kRequired),
};
static_assert(entries(kConnectorModemHooks) * sizeof(void *) == sizeof(connector_modem_hooks_t));
// The groups hold 11, 6, 11 and 5 slots, 33 pointers or 264 bytes with 8-byte pointers. A fifth
// group added to connector_hooks_t would make it larger than this sum and fail here, as a reminder
// that the group needs a description and a line in kTables.
static_assert(sizeof(connector_user_hooks_t) + sizeof(connector_credit_hooks_t) + sizeof(connector_protocol_hooks_t) +
                  sizeof(connector_modem_hooks_t) ==
              sizeof(connector_hooks_t));

constexpr Slot kConnectorqueueHooks[] = {
    SLOT(connectorqueue_hooks_t, accessuser_isrx, kRequired),
};
static_assert(entries(kConnectorqueueHooks) * sizeof(void *) == sizeof(connectorqueue_hooks_t));

constexpr Slot kConnectorconvHooks[] = {
    SLOT(connectorconv_hooks_t, accessuser_forcesourceaddr, kRequired),
    SLOT(connectorconv_hooks_t, accessuser_valid_sources, kRequired),
    SLOT(connectorconv_hooks_t, accessuser_vp_limits, kRequired),
};
static_assert(entries(kConnectorconvHooks) * sizeof(void *) == sizeof(connectorconv_hooks_t));

constexpr Slot kConnectorrouteHooks[] = {
    SLOT(connectorroute_hooks_t, get_routing_target, kRequired),
    SLOT(connectorroute_hooks_t, routelist_route, kRequired),
    SLOT(connectorroute_hooks_t, routelist_load, kRequired),
    SLOT(connectorroute_hooks_t, routelist_loadall, kRequired),
    SLOT(connectorroute_hooks_t, globalroutelist, kRequired),
    SLOT(connectorroute_hooks_t, cmr_route, kRequired),
    SLOT(connectorroute_hooks_t, cmr_add, kRequired),
    SLOT(connectorroute_hooks_t, accessuser_routes, kRequired),
    SLOT(connectorroute_hooks_t, accessuser_getau, kRequired),
};
static_assert(entries(kConnectorrouteHooks) * sizeof(void *) == sizeof(connectorroute_hooks_t));

constexpr Slot kConnectorsendHooks[] = {
    SLOT(connectorsend_hooks_t, mime_body, kRequired),
    SLOT(connectorsend_hooks_t, wap_push_si, kRequired),
};
static_assert(entries(kConnectorsendHooks) * sizeof(void *) == sizeof(connectorsend_hooks_t));

constexpr Slot kConnectorpluginHooks[] = {
    SLOT(connectorplugin_hooks_t, plugin_call, kRequired),
    SLOT(connectorplugin_hooks_t, pluginconfig_have, kRequired),
    SLOT(connectorplugin_hooks_t, plugin_name, kRequired),
    SLOT(connectorplugin_hooks_t, plugin_function_name, kRequired),
    SLOT(connectorplugin_hooks_t, http_plugin_info_free, kRequired),
    SLOT(connectorplugin_hooks_t, http_pluginconfig_free, kRequired),
};
static_assert(entries(kConnectorpluginHooks) * sizeof(void *) == sizeof(connectorplugin_hooks_t));

constexpr Slot kDlrreceiptHooks[] = {
    SLOT(dlrreceipt_hooks_t, hlrlookup_reply, kRequired),
};
static_assert(entries(kDlrreceiptHooks) * sizeof(void *) == sizeof(dlrreceipt_hooks_t));

// Sixteen slots, the largest table here, 128 bytes with 8-byte pointers. Several names, such as
// receive_message and send, occur in ucp_hooks_t too; the struct name in front of the dot tells
// them apart in the message.
constexpr Slot kSmppHooks[] = {
    SLOT(smpp_hooks_t, proxy_login_reply, kRequired),
    SLOT(smpp_hooks_t, receive_message, kRequired),
    SLOT(smpp_hooks_t, receive_receipt, kRequired),
    SLOT(smpp_hooks_t, query, kRequired),
    SLOT(smpp_hooks_t, replace, kRequired),
    SLOT(smpp_hooks_t, cancel, kRequired),
    SLOT(smpp_hooks_t, hex_to_decimal, kRequired),
    SLOT(smpp_hooks_t, add_message_id, kRequired),
    SLOT(smpp_hooks_t, post_response, kRequired),
    SLOT(smpp_hooks_t, raw_process, kRequired),
    SLOT(smpp_hooks_t, raw_login, kRequired),
    SLOT(smpp_hooks_t, send_raw, kRequired),
    SLOT(smpp_hooks_t, initialize_regexps, kRequired),
    SLOT(smpp_hooks_t, send, kRequired),
    SLOT(smpp_hooks_t, update_id, kRequired),
    SLOT(smpp_hooks_t, update_retries, kRequired),
};
static_assert(entries(kSmppHooks) * sizeof(void *) == sizeof(smpp_hooks_t));

constexpr Slot kUcpHooks[] = {
    SLOT(ucp_hooks_t, receive_message, kRequired),
    SLOT(ucp_hooks_t, receive_notification, kRequired),
    SLOT(ucp_hooks_t, modify, kRequired),
    SLOT(ucp_hooks_t, inquiry, kRequired),
    SLOT(ucp_hooks_t, delete_message, kRequired),
    SLOT(ucp_hooks_t, send, kRequired),
};
static_assert(entries(kUcpHooks) * sizeof(void *) == sizeof(ucp_hooks_t));

constexpr Slot kDllHooks[] = {
    SLOT(dll_hooks_t, perl_open_library, kRequired),
    SLOT(dll_hooks_t, perl_call_dll_func, kRequired),
    SLOT(dll_hooks_t, http_transport_init, kRequired),
    SLOT(dll_hooks_t, http_transport_free, kRequired),
    SLOT(dll_hooks_t, http_transport_read, kRequired),
    SLOT(dll_hooks_t, http_transport_write, kRequired),
};
static_assert(entries(kDllHooks) * sizeof(void *) == sizeof(dll_hooks_t));

constexpr Slot kHttpsendHooks[] = {
    SLOT(httpsend_hooks_t, access_get_charge_balance, kRequired),
};
static_assert(entries(kHttpsendHooks) * sizeof(void *) == sizeof(httpsend_hooks_t));

constexpr Slot kHttpadminHooks[] = {
    SLOT(httpadmin_hooks_t, zavd_refresh, kRequired),
};
static_assert(entries(kHttpadminHooks) * sizeof(void *) == sizeof(httpadmin_hooks_t));

constexpr Slot kSmtpserverHooks[] = {
    SLOT(smtpserver_hooks_t, ipaccess_isok, kRequired),
    SLOT(smtpserver_hooks_t, accessuser_login_crammd5, kRequired),
};
static_assert(entries(kSmtpserverHooks) * sizeof(void *) == sizeof(smtpserver_hooks_t));

// These are handlers that other web modules put into the HTTP server's table, so it is full only
// after those modules were installed as well as the server.
constexpr Slot kHttpserverHandlers[] = {
    SLOT(httpserver_handlers_t, url_handler, kRequired),
    SLOT(httpserver_handlers_t, exec_send, kRequired),
    SLOT(httpserver_handlers_t, exec_admin, kRequired),
    SLOT(httpserver_handlers_t, exec_parlay, kRequired),
    SLOT(httpserver_handlers_t, exec_hlrlookup, kRequired),
    SLOT(httpserver_handlers_t, mms_process_request, kRequired),
    SLOT(httpserver_handlers_t, build_response, kRequired),
};
static_assert(entries(kHttpserverHandlers) * sizeof(void *) == sizeof(httpserver_handlers_t));

constexpr Slot kHttppluginHooks[] = {
    SLOT(httpplugin_hooks_t, job_to_queue, kRequired),
};
static_assert(entries(kHttppluginHooks) * sizeof(void *) == sizeof(httpplugin_hooks_t));

constexpr Slot kPluginLangHooks[] = {
    SLOT(plugin_lang_hooks_t, perl_setup, kRequired),
    SLOT(plugin_lang_hooks_t, perl_make_call, kRequired),
    SLOT(plugin_lang_hooks_t, http_setup, kRequired),
    SLOT(plugin_lang_hooks_t, http_make_call, kRequired),
};
static_assert(entries(kPluginLangHooks) * sizeof(void *) == sizeof(plugin_lang_hooks_t));

constexpr Slot kPluginGroupHooks[] = {
    SLOT(plugin_group_hooks_t, connectorgroup_foreach, kRequired),
};
static_assert(entries(kPluginGroupHooks) * sizeof(void *) == sizeof(plugin_group_hooks_t));

constexpr Slot kZavdHooks[] = {
    SLOT(zavd_hooks_t, connector_createall, kRequired),
    SLOT(zavd_hooks_t, versioncheck, kRequired),
    SLOT(zavd_hooks_t, upgrade, kRequired),
    SLOT(zavd_hooks_t, initdbconfig, kRequired),
};
static_assert(entries(kZavdHooks) * sizeof(void *) == sizeof(zavd_hooks_t));

// Eight required rows and one optional. All nine enter the size check, 72 bytes with 8-byte
// pointers, since kOptional affects only the run-time test.
constexpr Slot kDlrEngine[] = {
    SLOT(dlr_engine_t, child_connector, kRequired),
    SLOT(dlr_engine_t, find_connector, kRequired),
    SLOT(dlr_engine_t, connector_settings, kRequired),
    SLOT(dlr_engine_t, session, kRequired),
    SLOT(dlr_engine_t, dummychild, kRequired),
    SLOT(dlr_engine_t, part_ids, kRequired),
    SLOT(dlr_engine_t, before_dlr, kRequired),
    SLOT(dlr_engine_t, send2, kRequired),
    // A centre reference arriving for a record its originator already
    // cancelled: the cancel for the new reference.  Empty, the cancel
    // module builds and routes it itself (dlr_forward_cancel_for), which
    // is what the server does; the slot lets a test watch the step.
    SLOT(dlr_engine_t, forward_cancel, kOptional),
};
static_assert(entries(kDlrEngine) * sizeof(void *) == sizeof(dlr_engine_t));

constexpr Slot kDlrCancelEngine[] = {
    SLOT(dlr_cancel_engine_t, child_name, kRequired),
    SLOT(dlr_cancel_engine_t, child_username, kRequired),
    SLOT(dlr_cancel_engine_t, child_sees_all, kRequired),
    SLOT(dlr_cancel_engine_t, thread_child, kRequired),
    SLOT(dlr_cancel_engine_t, extract_anywhere, kRequired),
    SLOT(dlr_cancel_engine_t, terminate_deleted, kRequired),
    SLOT(dlr_cancel_engine_t, build_forward_delete, kRequired),
    SLOT(dlr_cancel_engine_t, handle_received, kRequired),
    SLOT(dlr_cancel_engine_t, createqe, kRequired),
    SLOT(dlr_cancel_engine_t, setformattedaddresses, kRequired),
};
static_assert(entries(kDlrCancelEngine) * sizeof(void *) == sizeof(dlr_cancel_engine_t));

// The last two slots are a pair, one making the record and the other releasing it. A module that
// fills one should fill both, so that a record is freed by the side that made it.
constexpr Slot kKwstoreHooks[] = {
    SLOT(kwstore_hooks_t, child_connector, kRequired),
    SLOT(kwstore_hooks_t, connector_getbyname, kRequired),
    SLOT(kwstore_hooks_t, connector_protocol, kRequired),
    SLOT(kwstore_hooks_t, child_username, kRequired),
    SLOT(kwstore_hooks_t, child_sees_all, kRequired),
    SLOT(kwstore_hooks_t, delete_qe, kRequired),
    // An enquiry or cancel that finds an entry forwarded to a centre: the
    // record of the forwarded entry and its release.  Empty, the cancel
    // module's own (dlr_messageinfo_create_from_kwentry,
    // dlr_messageinfo_free) make and free it, which is what the server
    // does.
    SLOT(kwstore_hooks_t, messageinfo_from_kwentry, kOptional),
    SLOT(kwstore_hooks_t, messageinfo_free, kOptional),
};
static_assert(entries(kKwstoreHooks) * sizeof(void *) == sizeof(kwstore_hooks_t));

constexpr Slot kPersistEngine[] = {
    SLOT(persist_engine_t, queues_loadfile, kRequired),
    SLOT(persist_engine_t, queues_insert, kRequired),
};
static_assert(entries(kPersistEngine) * sizeof(void *) == sizeof(persist_engine_t));

// The orphans row holds an object pointer among function pointers. It has the same width, so it
// counts as one slot of the five, and the byte copy in first_empty would read it the same way.
constexpr Slot kQeDbEngine[] = {
    SLOT(qe_db_engine_t, connector_name, kRequired),
    SLOT(qe_db_engine_t, connector_logcheck, kRequired),
    SLOT(qe_db_engine_t, load_one, kRequired),
    SLOT(qe_db_engine_t, foreach_queued, kRequired),
    // The orphan queue for the export of queued messages: a list, not a
    // function, handed over by orphans_init after this check; until then
    // an export has no orphans to write.
    SLOT(qe_db_engine_t, orphans, kOptional),
};
static_assert(entries(kQeDbEngine) * sizeof(void *) == sizeof(qe_db_engine_t));

constexpr Slot kSatHooks[] = {
    SLOT(sat_hooks_t, child_name, kRequired),
    SLOT(sat_hooks_t, child_logcheck, kRequired),
    SLOT(sat_hooks_t, user_pool, kRequired),
    SLOT(sat_hooks_t, user_routesat, kRequired),
    SLOT(sat_hooks_t, connector_pool, kRequired),
    SLOT(sat_hooks_t, connector_lookup, kRequired),
};
static_assert(entries(kSatHooks) * sizeof(void *) == sizeof(sat_hooks_t));

constexpr Slot kServiceEngine[] = {
    SLOT(service_engine_t, child_name, kRequired),
    SLOT(service_engine_t, child_abort, kRequired),
    SLOT(service_engine_t, child_connector, kRequired),
    SLOT(service_engine_t, match_child, kRequired),
    SLOT(service_engine_t, match_username, kRequired),
};
static_assert(entries(kServiceEngine) * sizeof(void *) == sizeof(service_engine_t));

constexpr Slot kStorageRouting[] = {
    SLOT(storage_routing_t, connector_name, kRequired),
    SLOT(storage_routing_t, group_name, kRequired),
    SLOT(storage_routing_t, addout, kRequired),
};
static_assert(entries(kStorageRouting) * sizeof(void *) == sizeof(storage_routing_t));

#undef SLOT
#undef SLOTS

using Check = const char *(*)(void);
// One check per table, run in this order by zavd_hooks_empty. The lambdas capture nothing and so
// convert to plain function pointers; each asks for its table when called, not when the array is
// set up, because the modules fill the tables later. A description takes effect only through a
// line here: the static_asserts prove that its rows cover the struct, not that it is used.
const Check kTables[] = {
    [] { return first_empty(*connector_user_hooks(), kConnectorUserHooks); },
    [] { return first_empty(*connector_credit_hooks(), kConnectorCreditHooks); },
    [] { return first_empty(*connector_protocol_hooks(), kConnectorProtocolHooks); },
    [] { return first_empty(*connector_modem_hooks(), kConnectorModemHooks); },
    [] { return first_empty(*connectorqueue_hooks(), kConnectorqueueHooks); },
    [] { return first_empty(*connectorconv_hooks(), kConnectorconvHooks); },
    [] { return first_empty(*connectorroute_hooks(), kConnectorrouteHooks); },
    [] { return first_empty(*connectorsend_hooks(), kConnectorsendHooks); },
    [] { return first_empty(*connectorplugin_hooks(), kConnectorpluginHooks); },
    [] { return first_empty(*dlrreceipt_hooks(), kDlrreceiptHooks); },
    [] { return first_empty(*smpp_hooks(), kSmppHooks); },
    [] { return first_empty(*ucp_hooks(), kUcpHooks); },
    [] { return first_empty(*dll_hooks(), kDllHooks); },
    [] { return first_empty(*httpsend_hooks(), kHttpsendHooks); },
    [] { return first_empty(*httpadmin_hooks(), kHttpadminHooks); },
    [] { return first_empty(*smtpserver_hooks(), kSmtpserverHooks); },
    [] { return first_empty(*httpserver_handlers(), kHttpserverHandlers); },
    [] { return first_empty(*httpplugin_hooks(), kHttppluginHooks); },
    [] { return first_empty(*plugin_lang_hooks(), kPluginLangHooks); },
    [] { return first_empty(*plugin_group_hooks(), kPluginGroupHooks); },
    [] { return first_empty(*zavd_hooks(), kZavdHooks); },
    [] {
        // This engine is handed out by copying into a struct of the caller, not by a pointer to
        // the live table. The braces set the slots to null first, so one that the getter does not
        // write counts as empty instead of holding stack garbage.
        dlr_engine_t t{};
        dlr_get_engine(&t);
        return first_empty(t, kDlrEngine);
    },
    [] {
        dlr_cancel_engine_t t{};
        dlr_cancel_get_engine(&t);
        return first_empty(t, kDlrCancelEngine);
    },
    [] {
        kwstore_hooks_t t{};
        kwstore_get_hooks(&t);
        return first_empty(t, kKwstoreHooks);
    },
    [] { return first_empty(*persist_get_engine(), kPersistEngine); },
    [] {
        // At this point orphans is normally still null, because run calls orphans_init only after
        // zavd_main has done this check; making the row required would therefore refuse the start.
        qe_db_engine_t t{};
        qe_db_get_engine(&t);
        return first_empty(t, kQeDbEngine);
    },
    [] { return first_empty(*sat_get_hooks(), kSatHooks); },
    [] { return first_empty(*service_get_engine(), kServiceEngine); },
    [] { return first_empty(*storage_get_routing(), kStorageRouting); },
    // Hooks behind a setter of their own.
    [] {
        // Two hooks set by one call and read back by one getter. Without a struct there is no row
        // to name them, so the names are written out by hand and point to the setter to look for.
        xlog_callback_t logcheck = nullptr;
        periodic_rotate_func_t rotate = nullptr;
        periodic_get_child_hooks(&logcheck, &rotate);
        // The check callback is looked at first; when both are missing only this name is returned,
        // and rotate shows up on the next try.
        if (logcheck == nullptr) return "periodic_set_child_hooks.check";
        return rotate == nullptr ? "periodic_set_child_hooks.rotate" : nullptr;
    },
    [] { return throttle_get_user_hook() == nullptr ? "throttle_set_user_hook" : nullptr; },
    [] { return dlr_db_get_extract() == nullptr ? "dlr_db_set_extract" : nullptr; },
};

}  // namespace

// Meant to be called after the hooks are installed and before they are used; zavd_main does so
// through zavd_check_hooks. Only the first empty hook is returned, so a build that lacks three of
// them names them one run after another.
const char *zavd_hooks_empty(void) {
    for (Check check : kTables)
        if (const char *empty = check(); empty != nullptr) return empty;
    return nullptr;
}
