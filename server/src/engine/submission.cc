#include "engine/submission.h"

#include <stdlib.h>

#include "base/hex.h"
#include "base/pbuf.h"
#include "engine/connectoraddr.h"
#include "engine/connectorplugin.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorserver.h"
#include "engine/connectortext.h"
#include "model/zrpoption.h"

bool submission_unhex(std::string_view hex, std::string *out) {
    out->clear();
    if ((hex.size() & 1) != 0) return false;
    out->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit_value(static_cast<unsigned char>(hex[i]));
        const int lo = hex_digit_value(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

extern "C" {

void submission_init(submission_t *s) {
    if (s == nullptr) return;
    for (int &t : s->ton) t = -1;
    s->vp = CONNECTOR_VP_UNSET;
}

int submission_take(submission_t *s, int key, const char *value) {
    int *slot = nullptr;
    switch (key) {
    case ZRP_KEY_SOURCEADDRTON: slot = &s->ton[0]; break;
    case ZRP_KEY_SOURCEADDRNPI: slot = &s->ton[1]; break;
    case ZRP_KEY_DESTADDRTON: slot = &s->ton[2]; break;
    case ZRP_KEY_DESTADDRNPI: slot = &s->ton[3]; break;
    case ZRP_KEY_VP: slot = &s->vp; break;
    default: return 0;
    }
    *slot = atoi(value != nullptr ? value : "");
    return 1;
}

void submission_setaddrtypes(connector_t *c, QE *qe, const submission_t *s, int forced) {
    connector_setaddrton(c, qe, 0, 0, forced ? -1 : s->ton[0]);
    connector_setaddrnpi(c, qe, 0, 0, forced ? -1 : s->ton[1]);
    connector_setaddrton(c, qe, 1, 0, s->ton[2]);
    connector_setaddrnpi(c, qe, 1, 0, s->ton[3]);
}

int submission_udh(QE *qe, const char *value, int len, int flags) {
    if (value == nullptr || len < 0) return 15;
    std::string bytes;
    const std::string_view given(value, static_cast<size_t>(len));
    if ((flags & SUBMISSION_HEX) != 0) {
        if (!submission_unhex(given, &bytes)) return 11;
    } else {
        bytes.assign(given);
    }
    if (bytes.empty()) return 15;
    if ((flags & SUBMISSION_UDH_LENGTH) != 0 && static_cast<unsigned char>(bytes[0]) != bytes.size() - 1) {
        if (bytes.size() > 255) return 15;
        bytes.insert(bytes.begin(), static_cast<char>(bytes.size()));
    }
    int udhlen = 0;
    return qe_update_udh(qe, bytes.data(), &udhlen, static_cast<int>(bytes.size()), 0) != 0 ? 15 : 0;
}

int submission_text(connectorchild_t *cc, QE *qe, const char *text, int len, int udhi, int *stored) {
    if (stored != nullptr) *stored = 0;
    if (text == nullptr || len < 0) len = 0;
    int udhlen = 0;
    if (udhi) {
        if (len == 0 || qe_update_udh(qe, text, &udhlen, len, 0) != 0 || udhlen <= 0 || udhlen > len) return 15;
    }
    const int n = connector_formatmessage_in(cc, qe, text != nullptr ? text + udhlen : "", len - udhlen);
    if (stored != nullptr) *stored = n;
    return 0;
}

int submission_number(const char *text, int *out) {
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (*end != '\0' || v < -0x7FFFFFFFL || v > 0x7FFFFFFFL) return 0;
    *out = static_cast<int>(v);
    return 1;
}

int submission_before_receive(connectorchild_t *cc, QE *qe, vbuf_t *why) {
    pluginresponse_t *answer = nullptr;
    const int prc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, &answer);
    int code = 0;
    if (prc != 0) {
        code = answer != nullptr && answer->errorcode != 0 ? answer->errorcode : prc < 0 ? 1 : prc;
        if (why != nullptr && answer != nullptr && answer->errormessage != nullptr)
            vbuf_append(why, answer->errormessage);
        qe_free0(qe);
    }
    pluginresponse_free(answer);
    return code;
}

int submission_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, int *event,
                     submission_part_fn receive, void *arg) {
    // The list only carries the parts; each is handed on or freed below.
    pbuf_t *parts = pbuf_create(4, 4, PBUF_FREE_NONE);
    if (parts == nullptr) {
        qe_free0(qe);
        return ZRP_RC_BUSY;
    }
    int ev = 0;
    int rc = connector_pre_split(cc, qe, source, dest, parts, &ev);
    if (event != nullptr) *event = ev;
    const int n = pbuf_size(parts);
    bool had_qe = false;
    for (int i = 0; i < n; i++) {
        auto *p = static_cast<QE *>(pbuf_getat(parts, i));
        had_qe = had_qe || p == qe;
        if (rc == 0) {
            if (i > 0) connector_pausepoint(cc);
            rc = receive(cc, p, arg);
        } else {
            qe_free0(p);
        }
    }
    if (!had_qe) qe_free0(qe);
    pbuf_free(parts);
    return rc;
}

}  // extern "C"
