// Stand-ins for the connector engine's own functions in the test programs.
//
// The engine's modules call one another directly.  A test that isolates one
// of them (a session loop fed from the test's own queue, a driver whose
// outcomes the test records, a codec whose PDU-log rows the test reads)
// sets a stand-in here for the function the module under test calls.  The
// connector loader's calls of two drivers' set-ups are among them, so that
// a loader test can give a protocol a driver of its own or one that fails,
// and the registration of a routing file, so that a users test sees which
// files its users name.
//
// Every test program is linked with --wrap=<name> for each function listed
// below (server/CMakeLists.txt reads the list from this file), so a call
// from one module to another goes to __wrap_<name> (engine_seams.cc): the
// stand-in when one is set, else the engine's own function.  Calls inside
// the module that defines the function are not redirected.  The server and
// the other programs are linked without it.
//
// Set stand-ins before the threads that call them start and clear them
// (engine_seams_reset) after those threads have ended, as for any other
// process-wide setting of a test.
#pragma once

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/acl.h"
#include "engine/connector.h"
#include "engine/connectorops.h"
#include "engine/connectorplugin.h"
#include "engine/csm.h"
#include "engine/flood.h"
#include "engine/proxyconfig.h"
#include "engine/qstats.h"
#include "engine/throttle.h"
#include "model/dlrinfo.h"
#include "model/dns.h"
#include "model/message.h"
#include "model/qe.h"

// The functions that can be stood in for: return type, name, parameters,
// arguments.  Each entry starts a line with "X(": the build reads the names
// from here.
#define ZAVTEST_ENGINE_SEAMS(X)                                                                                    \
    X(QE *, ct_getqeorwait, (connectorthread_t * ct, int flags, domaininfo_t **domain), (ct, flags, domain))       \
    X(int, connector_send, (connectorthread_t * ct, QE * qe, int *event, vbuf_t *errtext), (ct, qe, event, errtext)) \
    X(int, connector_split, (connectorchild_t * cc, pbuf_t * pdus, QE * qe, int *event), (cc, pdus, qe, event))     \
    X(void, connector_after_send, (connectorthread_t * ct, QE * qe, int operation, int status, const char *errtext, \
                                   int flags), (ct, qe, operation, status, errtext, flags))                         \
    X(void, connector_update_and_fail, (connectorchild_t * cc, QE * qe, int level, int event, int flags,           \
                                        int status), (cc, qe, level, event, flags, status))                         \
    X(void, retryornotbusy, (QE * qe, connectorchild_t * cc), (qe, cc))                                             \
    X(void, connector_terminateqe, (connectorchild_t * cc, QE * qe, int event, int flags, int status, int errcode), \
      (cc, qe, event, flags, status, errcode))                                                                      \
    X(void, connector_retryqe, (connectorchild_t * cc, QE * qe), (cc, qe))                                          \
    X(int, connector_requeue, (connector_t * c, QE * qe), (c, qe))                                                  \
    X(void, connector_queue_delete, (connectorchild_t * cc, QE * qe), (cc, qe))                                     \
    X(void, connector_clearcurrent, (connectorchild_t * cc, QE * qe), (cc, qe))                                     \
    X(void, connector_failcurrent, (connectorchild_t * cc), (cc))                                                   \
    X(void, connector_ccops_flush, (connectorchild_t * cc), (cc))                                                   \
    X(int, connector_send_replies, (connectorthread_t * ct), (ct))                                                  \
    X(int, ct_push_encoded, (connectorthread_t * ct, int flags, int trn, unsigned long operation, qepdu_t *qepdu,  \
                             const vbuf_t *bytes, int64_t answers),                                                 \
      (ct, flags, trn, operation, qepdu, bytes, answers))                                                           \
    X(connectorchild_t *, connector_getmyproxycc, (connectorchild_t * cc), (cc))                                    \
    X(int, connector_ccops_expired, (connectorthread_t * ct), (ct))                                                 \
    X(int, connector_reroute_queue, (connector_t * c, int orphan_unknown), (c, orphan_unknown))                     \
    X(int, connectors_totalqueuesize, (time_t now), (now))                                                          \
    X(void, qe_free, (QE * qe), (qe))                                                                               \
    X(int, connector_handle_received, (connectorchild_t * cc, QE * qe, qeid_t * id), (cc, qe, id))                  \
    X(int, connector_doroute2_accepted, (connectorchild_t * cc, QE * qe, int qflags, qeid_t *id),                  \
      (cc, qe, qflags, id))                                                                                         \
    X(int, connector_plugin, (connectorchild_t * cc, int hook, QE *qe, pluginresponse_t **response),               \
      (cc, hook, qe, response))                                                                                     \
    X(void, connector_plugin_result, (connectorchild_t * cc, int hook, QE *qe, int status, const char *text),       \
      (cc, hook, qe, status, text))                                                                                 \
    X(int, csm_handle_event, (csm_t * csm, int event, int *status), (csm, event, status))                           \
    X(void, csm_free, (csm_t * csm), (csm))                                                                         \
    X(void, notify_state_change, (connectorchild_t * cc, int state), (cc, state))                                   \
    X(qstats_t *, qstats_create, (void), ())                                                                        \
    X(void, qstats_free, (qstats_t * q), (q))                                                                       \
    X(void, acl_destroy, (acl_t * acl), (acl))                                                                      \
    X(void, throttle_destroy, (throttle_t * t), (t))                                                                \
    X(void, flood_free, (flood_t * filter), (filter))                                                               \
    X(void, proxyconfig_free, (proxyconfig_t * p), (p))                                                             \
    X(int, cc_getproxyflags, (connectorchild_t * cc), (cc))                                                         \
    X(int, cc_hasproxyentries, (connectorchild_t * cc), (cc))                                                       \
    X(QE *, connector_merge_expired, (connectorchild_t * cc, const struct timeval *now), (cc, now))                 \
    X(QE *, connector_merge, (connectorchild_t * cc, QE *qe, const struct timeval *now), (cc, qe, now))             \
    X(void, connector_log_received, (connectorchild_t * cc, int event, QE *qe, int flags, int status),             \
      (cc, event, qe, flags, status))                                                                               \
    X(void, routelog_add, (QE * qe, int status, const char *out, int body, int options),                           \
      (qe, status, out, body, options))                                                                             \
    X(void, routelog_update, (QE * qe, int status, const char *out, int body, int options),                        \
      (qe, status, out, body, options))                                                                             \
    X(void, orphan_add, (QE * qe, int save), (qe, save))                                                            \
    X(int, kwstore_add, (connectorchild_t * cc, QE *qe, const char *source, const char *dest, const char *kw),     \
      (cc, qe, source, dest, kw))                                                                                   \
    X(connector_t *, connector_route2, (connector_t * c, QE *qe, int use_connector_route),                          \
      (c, qe, use_connector_route))                                                                                 \
    X(QE *, connector_createqe, (connectorchild_t * cc), (cc))                                                      \
    X(int, connector_routeto, (connectorchild_t * cc, QE *qe, int qflags, connector_t *target, qeid_t *id),        \
      (cc, qe, qflags, target, id))                                                                                 \
    X(void, cc_takeback_qe, (connectorchild_t * cc, QE *qe), (cc, qe))                                              \
    X(int, connector_should_create_dlr, (connectorchild_t * cc, QE *qe), (cc, qe))                                  \
    X(int, connector_getaddrton, (connector_t * c, const QE *qe, int sourcedest, int inout, const vbuf_t *addr),   \
      (c, qe, sourcedest, inout, addr))                                                                             \
    X(int, connector_getaddrnpi, (connector_t * c, const QE *qe, int sourcedest, int inout, const vbuf_t *addr),   \
      (c, qe, sourcedest, inout, addr))                                                                             \
    X(int, connector_getcharcode, (connector_t * c, const QE *qe), (c, qe))                                         \
    X(int, connector_formatmessage_out, (connectorchild_t * cc, QE *qe, int srccode, int *dstcode, vbuf_t *out),   \
      (cc, qe, srccode, dstcode, out))                                                                              \
    X(int, connector_dlrvalue, (connectorchild_t * cc, QE *qe, const vbuf_t *src, const vbuf_t *dst),              \
      (cc, qe, src, dst))                                                                                           \
    X(throttle_t *, throttle_create, (int receive_rate, int send_rate), (receive_rate, send_rate))                \
    X(int, sat_restore, (connectorchild_t * cc, QE *qe, int incoming, vbuf_t *source, vbuf_t *dest),            \
      (cc, qe, incoming, source, dest))                                                                             \
    X(int, sat_create, (connectorchild_t * cc, QE *qe, int incoming, vbuf_t *source, const vbuf_t *dest),       \
      (cc, qe, incoming, source, dest))                                                                             \
    X(int, dlr_extract_and_send, (connectorchild_t * cc, const char *sourceaddr, const char *destaddr,           \
                                  dlrinfo_t *info, qeid_t *id), (cc, sourceaddr, destaddr, info, id))            \
    X(int, connector_handle_message, (connectorchild_t * cc, message_t *m, qeid_t *id), (cc, m, id))               \
    X(int, access_checkcredit_for_au, (connectorchild_t * cc, accessuser_t *au, int npdus, const char *column),   \
      (cc, au, npdus, column))                                                                                      \
    X(int, security_docheck, (connectorchild_t * cc, const char *address, int usertype), (cc, address, usertype))   \
    X(int, connectorstate_save, (connector_t * c), (c))                                                             \
    X(void, connector_log_event, (int level, int event, connectorchild_t *cc, int flags, int code,                 \
                                  const char *text), (level, event, cc, flags, code, text))                         \
    X(void, connector_log_qe2, (connectorchild_t * cc, int event, QE *qe, int flags, int code, const char *text),   \
      (cc, event, qe, flags, code, text))                                                                           \
    X(void, connector_log_reject, (connectorchild_t * cc, QE *qe, int event, int errcode, const char *reason),      \
      (cc, qe, event, errcode, reason))                                                                             \
    X(void, connector_log_qepdu2, (connectorchild_t * cc, qepdu_t *pdu, int flags, int code, const char *text),     \
      (cc, pdu, flags, code, text))                                                                                 \
    X(int, connector_logpdu, (connectorchild_t * cc), (cc))                                                         \
    X(int, connector_logpdu_connection, (connectorchild_t * cc, int event, int incoming, int error,                \
                                         const char *address, const char *port, const char *tlsversion),            \
      (cc, event, incoming, error, address, port, tlsversion))                                                      \
    X(void, connector_logpdu_db, (connectorchild_t * cc, int incoming, int trn, int status, const char *operation, \
                                  const char *pdu), (cc, incoming, trn, status, operation, pdu))                  \
    X(void, ucp_func_setup, (connector_t * c), (c))                                                                 \
    X(int, http_func_setup, (connector_t * c), (c))                                                                 \
    X(routelist_t *, routelist_load, (routelist_t * old, const char *filename), (old, filename))

namespace zavtest {

// Turns one list entry into a function pointer member named after the function. The entry for
// connector_logpdu becomes int(*connector_logpdu)(connectorchild_t * cc) = nullptr; the parameter
// list brings its own parentheses, which is why none are written here. The last macro argument is
// not used for the field; the wrappers in engine_seams.cc need it to pass the call on.
#define ZAVTEST_SEAM_FIELD(ret, name, params, args) ret(*name) params = nullptr;
// Null entries call the engine's own function.
struct EngineSeams {
    ZAVTEST_ENGINE_SEAMS(ZAVTEST_SEAM_FIELD)
};
#undef ZAVTEST_SEAM_FIELD

// The process-wide stand-ins.
EngineSeams &engine_seams();
// Back to the engine's own functions.
void engine_seams_reset();

}  // namespace zavtest
