// Delivery-report decisions.  See connectordlr.h.
#include "engine/connectordlr.h"

#include "engine/proxy.h"
#include "store/dlr.h"

namespace {

// Stands for "not configured" in the connector settings and for "no DLR option" on a message. It
// must stay distinct from 0, which is a real setting meaning no report.
constexpr int kUnset = -1;

// A proxy pass-through session (proxy flag 0x8) neither creates nor asks
// for reports.
bool pass_through(connectorchild_t *cc) {
    return (cc_getproxyflags(cc) & 0x8) != 0;
}

// The sign test has to come first: kUnset is -1, which has every bit set, so the mask alone would
// take an unset value for a fake one.
bool fake(int value) { return value > 0 && (value & DLRVALUE_FAKE) != 0; }

}  // namespace

extern "C" {

// Without FORCE_DLR_IN the message's own value wins, even an explicit 0, and DEFAULT_DLR_IN only
// fills in for a negative one. With it the forced value replaces the message's, except that a real
// request survives a forced fake one. A message value of 0 with a forced fake value therefore
// yields the fake value.
int connector_should_create_dlr2(connectorchild_t *cc, dlrvalue_t value) {
    if (pass_through(cc)) return 0;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    const int forced = c != nullptr ? c->force_dlr_in : kUnset;
    int result;
    if (forced == kUnset) {
        result = value >= 0 ? value : (c != nullptr ? c->default_dlr_in : kUnset);
    } else {
        // A real request is not downgraded to a fake one.
        result = value > 0 && !fake(value) && fake(forced) ? value : forced;
    }
    if (result < 0) result = 0;
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr value %d\n", "connector_should_create_dlr2", cc_nameno(cc),
          result);
    return result;
}

int connector_should_create_dlr(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return 0;
    const int value = connector_should_create_dlr2(cc, qe_option_getint(qe, ZRP_KEY_DLR, kUnset));
    if (value > 0) {
        // The decision is written back to the message, so that later readers of the option see the
        // decided value and not the one the originator sent.
        qe_option_replaceint(qe, ZRP_KEY_DLR, value);
    } else {
        qe_option_delete(qe, ZRP_KEY_DLR);
    }
    return value;
}

int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced) {
    static const char *const kFn = "connector_getdlrvalue";
    if (forced != nullptr) *forced = 0;
    // Tested ahead of FORCE_DLR_OUT, so a message carrying this option gets 0 even on a connector
    // that forces reports.
    if (qe == nullptr || qe_option_get(qe, ZRP_KEY_ORIGINAL_ID) != nullptr) return 0;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c != nullptr && c->force_dlr_out != kUnset) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s force dlr %d\n", kFn, cc_nameno(cc), c->force_dlr_out);
        if (forced != nullptr) *forced = 1;
        return c->force_dlr_out;
    }
    const int own = qe_option_getint(qe, ZRP_KEY_DLR, kUnset);
    if (own == kUnset) {
        const int def = c != nullptr ? c->default_dlr_out : kUnset;
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s using default dlr %d\n", kFn, cc_nameno(cc), def);
        return def;
    }
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s using QE->dlr %d\n", kFn, cc_nameno(cc), own);
    return own;
}

// Takes the raw value from connector_getdlrvalue and applies the sending rules to it. Calling it
// has a side effect on the report store, so it belongs once in a send, after the addresses have
// been formatted.
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr, const vbuf_t *destaddr) {
    if (qe == nullptr || pass_through(cc)) return 0;
    const int type = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    if (type == ZRP_MSGTYPE_DLR || type == ZRP_MSGTYPE_DELETE || type == ZRP_MSGTYPE_DELETE_RESP) return 0;
    int forced = 0;
    const int value = connector_getdlrvalue(cc, qe, &forced);
    // Unset (-1) and 0 both stop here, before the pending record is touched.
    if (value <= 0) return 0;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (fake(value) && (connector_getflags(c, 1) & CF1_SUPPRESS_FAKE_DLR) != 0) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s ignore fake dlr value %d\n", "connector_dlrvalue",
              cc_nameno(cc), value);
        return 0;
    }
    // Runs before it is known whether the next hop is asked, so the record is marked even when 0
    // is returned below.
    dlr_setsubmitted_or_fake(cc, qe, sourceaddr, destaddr);
    // Without a receipt to wait for, the gateway keeps the report itself
    // and does not ask the next hop for one.
    const bool asks = forced || (connector_getflags(c, 1) & CF1_DLR_SUPPORT) != 0 ||
                      (connector_getflags(c, 0) & CF0_NODLR) != 0;
    return asks ? value : 0;
}

// With CF1_DLR_SUPPORT a good status returns 0, as the next hop's receipt will follow, while a
// failed status falls through and normally returns 1, because no receipt can be expected.
// CF0_NODLR and a proxy-routed message suppress the gateway's report for either outcome.
int connector_generate_dlr(connector_t *c, QE *qe, int status) {
    if (c == nullptr) return 1;
    if ((connector_getflags(c, 1) & CF1_DLR_SUPPORT) != 0 && qe_statusok(status)) return 0;
    if ((connector_getflags(c, 0) & CF0_NODLR) != 0) return 0;
    if (qe != nullptr && (qe->flags & QE_FLAG_PROXY_ROUTED) != 0) return 0;
    return 1;
}

int connector_dlr_reversed(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr || qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) != ZRP_MSGTYPE_DLR) return 0;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    return (connector_getflags(c, 0) & CF0_REVDLR) == 0 ? 1 : 0;
}

int connector_dlrsupport(connector_t *c) {
    if (c == nullptr) return 0;
    switch (c->protocol) {
    case PROTOCOL_ZRP:
    case PROTOCOL_HTTP:
    case PROTOCOL_OIS:
    case PROTOCOL_GSM:
    case PROTOCOL_EBE:
    case PROTOCOL_FAX: return 0;
    case PROTOCOL_SMTP: return (connector_getflags(c, 0) & CF0_DSN) != 0 ? 1 : 0;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2: return c->type == CONNECTOR_TYPE_INCOMING ? 0 : 1;
    default: return 1;
    }
}

}  // extern "C"
