// connector2: the stand-in for the parts of the connector engine that the
// protocol codecs, the SMPP receipt module and the HTTP message layer
// reach (log checks, the PDU log, the hook tables, a connector's options
// and flags, a session's user, state and proxy partner, the receipt
// hand-over, the SMPP session's writers).  A program without the engine
// has no connector and no session, so each answers as the real one does
// for an absent connector: log checks pass, options, flags, states and
// partners are 0 or absent, and nothing is ever written or handed over.
// Nothing of the engine, the stores or their databases is then linked into
// the program.
//
// Linked into the client programs (zavclient, zavsend, zavstat) and the
// tools (replayrig, zavlfa, zavpdu, zavsink) in place of the core
// library's modules (server/CMakeLists.txt); never part of the core
// library, where the real ones live.
#include "drivers/smpp_session.h"
#include "engine/connector.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/dlrreceipt.h"

connector_hooks_t *connector_hooks(void) {
    // Every hook absent: they serve a session's user (logins, credit), and
    // a program without the engine has no session to call them for.
    static connector_hooks_t none{};
    return &none;
}

int connectorchild_logcheck(void *, int) { return 1; }

// No PDU log: the codecs write neither lines nor rows.
int connector_logpdu(connectorchild_t *) { return 0; }

void connector_logpdu_db(connectorchild_t *, int, int, int, const char *, const char *) {}

const char *connector_option_get(connector_t *, int) { return nullptr; }

int connector_getflags(connector_t *, int) { return 0; }

int cc_getstate(connectorchild_t *) { return 0; }

void connector_get_username(connectorchild_t *, vbuf_t *) {}

void connector_logout(connectorchild_t *) {}

int connector_uses_xauth(const connector_t *) { return 0; }

int connector_readok(connectorchild_t *) { return 0; }

// No session is paired with a proxy partner.
connectorchild_t *connector_getmyproxycc(connectorchild_t *) { return nullptr; }

// Weak: a program that makes no message (the log tools) does not link the
// message model for the receipt stubs below, which then have no message to
// free.
#pragma weak qe_free0

// No receipt store: nothing matches.  Both take the receipt and the
// message attached to it.
int dlr_extract_and_send(connectorchild_t *, const char *, const char *, dlrinfo_t *info, qeid_t *) {
    if (info != nullptr) {
        if (info->qe != nullptr && qe_free0 != nullptr) qe_free0(info->qe);  // no queue or store holds it
        info->qe = nullptr;
        dlrinfo_free(info);
    }
    return 0;
}

int dlr_extract_and_send_later(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info) {
    return dlr_extract_and_send(cc, sourceaddr, destaddr, info, nullptr);
}

smpp_hooks_t *smpp_hooks(void) {
    static smpp_hooks_t none{};
    return &none;
}

// No session to write on.
int smpp_push_record(connectorthread_t *, const smpp_header_t *, const vbuf_t *, qepdu_t *) { return -1; }

void smpp_build_response(connectorchild_t *, smpp_op_t *) {}

smpp_pd_t *smpp_pd_create(uint32_t, int, connectorchild_t *) { return nullptr; }
