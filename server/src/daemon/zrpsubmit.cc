#include "daemon/zrpsubmit.h"

#include <stdio.h>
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
#include "store/qe_db.h"
#include "web/mms.h"
#include "web/mmsin.h"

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
// converted text is not empty.  An MMS (type 7) is decoded into *mms, which is the
// caller's: its fields and multipart body become options of the entry, and the
// decoder's validity period is in *vp.
int take_message(connectorchild_t *cc, QE *qe, const zrp_oh_t *options, int msgtype, int hexmessage, bool udhi,
                 bool *hastext, mms_t **mms, int *vp) {
    static const char *const kFn = "job_to_queue";
    *hastext = false;
    int len = 0;
    const char *v = zrp_oh_get2(options, ZRP_KEY_MESSAGE, &len);
    if (v == nullptr) return 0;
    std::string bytes;
    if (!value_bytes(v, len, hexmessage, &bytes)) return ZRP_RC_INVALID_MESSAGE;
    if (msgtype == ZRP_MSGTYPE_MMS) {
        int status = 0;
        vbuf_owner why;
        *mms = mms_decode(qe, bytes.data(), static_cast<int>(bytes.size()), &status, &why);
        if (*mms == nullptr) {
            CCLOG(cc, XLOG_INFO, "%s: %s MMS Parse Error %d: %s\n", kFn, cc_nameno(cc), status, why.c_str());
            return ZRP_RC_INVALID_MESSAGE;
        }
        *vp = qe_option_getint(qe, ZRP_KEY_VP, CONNECTOR_VP_UNSET);
        *hastext = true;
        return 0;
    }
    int n = 0;
    const int rc = submission_text(cc, qe, bytes.data(), static_cast<int>(bytes.size()), udhi, &n);
    *hastext = n > 0;
    return rc;
}

// The source address of an MMS: SOURCEADDR when the client gave one, else the
// address part of the MMS's sender, whose type goes to SOURCEADDRTYPE.
std::string mms_source(connectorchild_t *cc, QE *qe, const zrp_oh_t *options, const mms_t *mms) {
    if (const char *given = zrp_oh_get(options, ZRP_KEY_SOURCEADDR); given != nullptr || mms->from == nullptr)
        return given != nullptr ? given : "";
    int type = ZRP_ADDRTYPE_NONE, len = 0;
    mms_getaddrtype(mms->from, &type, &len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s source %s -> %.*s, type %d\n", "job_to_queue", cc_nameno(cc), mms->from, len,
          mms->from, type);
    if (type != ZRP_ADDRTYPE_NONE) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTYPE, type);
    return std::string(mms->from, static_cast<size_t>(len));
}

// The addresses of an MMS entry; 0 or the address code.  A DESTADDR given by the
// client replaces every recipient of the MMS.  Without one the MMS's own
// recipients stand: each is checked when the MMS is submitted to it, so only the
// source is checked here.
int mms_addresses(connectorchild_t *cc, QE *qe, const zrp_oh_t *options, mms_t *mms, int *forced) {
    const std::string source = mms_source(cc, qe, options, mms);
    if (const char *dest = zrp_oh_get(options, ZRP_KEY_DESTADDR); dest != nullptr && *dest != '\0') {
        for (pbuf_t *list : {mms->to, mms->cc, mms->bcc}) pbuf_clear(list);
        mms_add_name(mms->to, dest, static_cast<int>(strlen(dest)));
        return connector_setaddresses(cc, qe, source.c_str(), dest, forced);
    }
    if (!source.empty()) qe_option_replace(qe, ZRP_KEY_ORIGSOURCEADDR, source.c_str());
    vbuf_owner src(source.c_str());
    const int rc = connector_formatsource(cc, &src, ZRP_MSGTYPE_MMS, forced);
    if (rc != 0) return rc;
    vbuf_owner none;
    return connector_setformattedaddresses(cc, qe, &src, &none);
}

// An accepted MMS goes to each of its recipients; 0, or 8 when any was refused.
// The record is released with the entry.
int mms_accepted(connectorchild_t *cc, QE *qe, mms_t *mms, qeid_t *id) {
    qe->mms = mms;
    mms->qe = qe;
    qe_db_getid(qe);
    const int rc = mms_submit(cc, qe, mms, qe_option_get(qe, ZRP_KEY_SOURCEADDR)) == 0 ? 0 : 8;
    if (rc == 0 && id != nullptr) {
        id->i = qe_id_i(qe);
        snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
    }
    qe_free0(qe);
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
    Walk w;
    mms_t *mms = nullptr;
    int rc = take_message(cc, qe, options, msgtype, hexmessage, udhi, &hastext, &mms, &w.s.vp);
    for (int i = 0; rc == 0 && i < options->noptions; ++i) {
        const zrp_option_t *o = options->options[i];
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0) continue;
        rc = take_option(cc, qe, o, msgtype, hexmessage, &w);
    }
    int forced = 0;
    if (rc == 0 && mms != nullptr) rc = mms_addresses(cc, qe, options, mms, &forced);
    else if (rc == 0)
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
        mms_destroy(mms);
        qe_free0(qe);
        return rc;
    }
    if (mms != nullptr) return mms_accepted(cc, qe, mms, id);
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
