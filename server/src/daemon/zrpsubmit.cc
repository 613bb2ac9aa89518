#include "daemon/zrpsubmit.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/xtime.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "daemon/connectorparse.h"
#include "daemon/credit.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectortext.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "engine/submission.h"
#include "engine/throttle.h"
#include "model/dlrinfo.h"

namespace {

// A value as bytes: hexadecimal decoded (false when it is not), or as given.
bool value_bytes(const char *v, int len, int hexmessage, std::string *out) {
    if (hexmessage) return submission_unhex(std::string_view(v, static_cast<size_t>(len)), out);
    out->assign(v, static_cast<size_t>(len));
    return true;
}

struct Walk {
    submission_t s;  // address types and validity period
    int bufferedstatus = -1;
    Walk() { submission_init(&s); }
};

// One option of the client's set onto the entry; 0 or a result code.
int take_option(connectorchild_t *cc, QE *qe, const zrp_option_t *o, int msgtype, int hexmessage, Walk *w) {
    int len = 0;
    const char *v = zrp_option_get2(o, &len);
    if (v == nullptr) return 0;
    const submission_rule_t rule = submission_rule(SUBMISSION_DOOR_ZRP, o->key);
    if (rule.use == SUBMISSION_USE_DOOR) {
        if (o->key == ZRP_KEY_BUFFEREDSTATUS) w->bufferedstatus = atoi(v);
        return 0;
    }
    const int rc = submission_apply(cc, qe, &w->s, rule, o->key, v, len, msgtype, hexmessage);
    return rc > 0 ? rc : 0;
}

// The client's text onto the entry; 0 or a result code.  *hastext tells whether the
// converted text is not empty.
int take_message(connectorchild_t *cc, QE *qe, const zrp_oh_t *options, int msgtype, int hexmessage, bool udhi,
                 bool *hastext) {
    static const char *const kFn = "job_to_queue";
    *hastext = false;
    int len = 0;
    const char *v = zrp_oh_get2(options, ZRP_KEY_MESSAGE, &len);
    if (v == nullptr) return 0;
    std::string bytes;
    if (!value_bytes(v, len, hexmessage, &bytes)) return ZRP_RC_INVALID_MESSAGE;
    if (msgtype == ZRP_MSGTYPE_MMS) {
        // No MMS decoder in this server: an MMS cannot be taken apart.
        CCLOG(cc, XLOG_WARNING, "%s: %s MMS Parse Error %d: %s\n", kFn, cc_nameno(cc), -1,
              "no MMS decoder in this server");
        return ZRP_RC_INVALID_MESSAGE;
    }
    int n = 0;
    const int rc = submission_text(cc, qe, bytes.data(), static_cast<int>(bytes.size()), udhi, &n);
    *hastext = n > 0;
    return rc;
}

}  // namespace

extern "C" {

int job_to_queue(connectorchild_t *cc, zrp_oh_t *options, qeid_t *id, int hexmessage) {
    static const char *const kFn = "job_to_queue";
    if (id != nullptr) memset(id, 0, sizeof *id);
    if (cc == nullptr || cc->connector == nullptr || options == nullptr) return ZRP_RC_NOT_PERMITTED;
    connector_t *c = cc->connector;
    const int msgtype = zrp_oh_getint(options, ZRP_KEY_MSGTYPE, c->default_msgtype);
    if (msgtype != ZRP_MSGTYPE_DLR) {
        const int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
        if (rc != 0) return rc;
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return ZRP_RC_NOT_PERMITTED;
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, msgtype);
    const bool udhi = zrp_oh_getint(options, ZRP_KEY_UDHI, 0) > 0;
    if (udhi) zrp_option_delete(options, ZRP_KEY_UDHI);

    int charcode = c->default_charcode_text_in >= 0 ? c->default_charcode_text_in : 0;
    if (const char *cct = zrp_oh_get(options, ZRP_KEY_CHARCODE); cct != nullptr) {
        const int parsed = connector_parse_charcode(c, "CHARCODE", cct);
        if (parsed >= 0) charcode = parsed;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s got charcode %d\n", kFn, cc->nameno, charcode);
    if (charcode > 0) {
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, charcode);
        qe_option_replaceint(qe, ZRP_KEY_ORIGINAL_CHARCODE, charcode);
    }

    bool hastext = false;
    int rc = take_message(cc, qe, options, msgtype, hexmessage, udhi, &hastext);
    Walk w;
    for (int i = 0; rc == 0 && i < options->noptions; ++i) {
        const zrp_option_t *o = options->options[i];
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0) continue;
        rc = take_option(cc, qe, o, msgtype, hexmessage, &w);
    }
    int forced = 0;
    if (rc == 0)
        rc = connector_setaddresses(cc, qe, zrp_oh_get(options, ZRP_KEY_SOURCEADDR),
                                    zrp_oh_get(options, ZRP_KEY_DESTADDR), &forced);
    if (rc == 0) {
        submission_setaddrtypes(c, qe, &w.s, forced);
        if (msgtype != ZRP_MSGTYPE_DLR && !hastext && (cc_connector_flags(cc, 0) & CF0_REJECT_EMPTY) != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message on the way in\n", kFn, cc->nameno);
            rc = ZRP_RC_INVALID_MESSAGE;
        }
    }
    if (rc == 0) {
        connector_checkvp(cc, qe, w.s.vp);
        const int prc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr);
        if (prc < 0) rc = ZRP_RC_NOT_PERMITTED;
        if (prc > 0) rc = prc;
    }
    if (rc != 0) {
        qe_free0(qe);
        return rc;
    }
    if (msgtype == ZRP_MSGTYPE_DLR) {
        if ((cc_connector_flags(cc, 1) & CF1_ALLOW_INJECT_DLR) != 0) {
            if (inject_dlr(cc, qe, w.bufferedstatus, id) == 0) {
                // The report may have overtaken the answer that links it.
                xpause(1000);
                inject_dlr(cc, qe, w.bufferedstatus, id);
            }
        } else {
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n", kFn,
                  cc->nameno);
        }
        qe_free0(qe);
        return 0;
    }
    throttle_control_cc(cc);
    return connector_handle_received(cc, qe, id);
}

int inject_dlr(connectorchild_t *cc, QE *qe, int bufferedstatus, qeid_t *id) {
    if (qe == nullptr) return 0;
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) return 0;
    info->network_error = qe_option_getint(qe, ZRP_KEY_NETWORK_ERROR, info->network_error);
    info->bufferedstatus = bufferedstatus;
    if (const char *t = qe_option_get(qe, ZRP_KEY_MESSAGE_ERROR); t != nullptr) vbuf_append(&info->err, t);
    info->status = static_cast<zrp_status_t>(zrp_getstatus(qe_option_get(qe, ZRP_KEY_MESSAGESTATE)));
    if (const char *ref = qe_option_get(qe, ZRP_KEY_ORIGID); ref != nullptr) vbuf_append(&info->keyword, ref);
    info->cc = cc;
    return dlr_extract_and_send(cc, qe_option_get(qe, ZRP_KEY_SOURCEADDR), qe_option_get(qe, ZRP_KEY_DESTADDR), info,
                                id);
}

}  // extern "C"
