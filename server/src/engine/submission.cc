/*
 * Turns the values a client sends along with a message into fields of a queue entry, then takes
 * that entry through splitting and the plugins. For each key a door asks submission_rule for the
 * rule and hands it to submission_apply, which checks the gate and then stores the value, refuses
 * it, or returns -1 to leave it to the door. TON, NPI and validity period are parked in a
 * submission_t, so submission_init has to run before the walk and submission_setaddrtypes after
 * it. submission_split consumes the entry whatever happens, while submission_before_receive
 * consumes a part only on refusal.
 */
#include "engine/submission.h"

#include <stdlib.h>

#include "base/hex.h"
#include "base/pbuf.h"
#include "base/xtime.h"
#include "engine/connectoraddr.h"
#include "engine/connectorplugin.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorserver.h"
#include "engine/connectortext.h"
#include "engine/queue.h"
#include "model/zrpoption.h"

// Works pair by pair and stops at the first bad one. An empty text succeeds with no bytes, so a
// caller that needs content has to test for that itself, as submission_udh does.
bool submission_unhex(std::string_view hex, std::string *out) {
    out->clear();
    if ((hex.size() & 1) != 0) return false;
    out->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        // The cast keeps bytes above 0x7F from turning into negative numbers where char is signed.
        const int hi = hex_digit_value(static_cast<unsigned char>(hex[i]));
        const int lo = hex_digit_value(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 0x4F.
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

namespace {

// ---- the key policy: one row per key, a rule per door ---------------------------

struct KeyRow {
    int key;
    // Indexed by submission_door_t, so the columns of the table must stay in the enum's order:
    // ZRP, then HTTP.
    submission_rule_t door[SUBMISSION_DOORS];
};

constexpr submission_rule_t rule(submission_use_t use, submission_gate_t gate = SUBMISSION_GATE_ANY) {
    return {use, gate};
}

// kSkip and kDoor both make submission_apply return -1; they differ in what the table tells the
// door, which ignores or has handled the first and must act on the second.
constexpr submission_rule_t kSkip = rule(SUBMISSION_USE_SKIP);
constexpr submission_rule_t kDoor = rule(SUBMISSION_USE_DOOR);
constexpr submission_rule_t kKeyword = rule(SUBMISSION_USE_KEYWORD);
constexpr submission_rule_t kRemember = rule(SUBMISSION_USE_REMEMBER);
// Both route keys: a ZRP client's only where the connector allows routes,
// an HTTP client's also by the user's own permission.
constexpr submission_rule_t kRouteZrp = rule(SUBMISSION_USE_REPLACE, SUBMISSION_GATE_ALLOWROUTE);
constexpr submission_rule_t kRouteHttp = rule(SUBMISSION_USE_REPLACE, SUBMISSION_GATE_ALLOWROUTE_OR_USER);

// ZRP reads CHARCODE and UDHI before its walk and has set MSGTYPE; HTTP
// reads the log-in from the request and keeps DLR, DLRADDRESS, CHARCODE,
// UDHI and DCS for after its walk.  A ZRP client's UDH and XSER_EXTRA are
// hexadecimal when its message is; an HTTP client's always are, and a UDH
// may leave out its length octet.
constexpr KeyRow kKeyPolicy[] = {
    //  key                        ZRP                                                HTTP
    {ZRP_KEY_SOURCEADDR, {kSkip, kSkip}},
    {ZRP_KEY_DESTADDR, {kSkip, kSkip}},
    {ZRP_KEY_MESSAGE, {kSkip, kSkip}},
    {ZRP_KEY_MSGTYPE, {kSkip, kSkip}},
    {ZRP_KEY_CHARCODE, {kSkip, kDoor}},
    {ZRP_KEY_ORIGIN, {kKeyword, kSkip}},
    {ZRP_KEY_USERNAME, {kKeyword, kSkip}},
    {ZRP_KEY_PASSWORD, {kKeyword, kSkip}},
    {ZRP_KEY_IMPERSONATED, {kKeyword, kSkip}},
    {ZRP_KEY_ID, {kKeyword, kSkip}},
    {ZRP_KEY_SOURCEADDRTON, {kRemember, kRemember}},
    {ZRP_KEY_SOURCEADDRNPI, {kRemember, kRemember}},
    {ZRP_KEY_DESTADDRTON, {kRemember, kRemember}},
    {ZRP_KEY_DESTADDRNPI, {kRemember, kRemember}},
    {ZRP_KEY_VP, {kRemember, kRemember}},
    {ZRP_KEY_UDH, {rule(SUBMISSION_USE_UDH), rule(SUBMISSION_USE_UDH_COUNTED)}},
    {ZRP_KEY_UDHI, {kKeyword, kDoor}},
    {ZRP_KEY_DLR, {rule(SUBMISSION_USE_NUMBER), kDoor}},
    {ZRP_KEY_DLRADDRESS, {kKeyword, kDoor}},
    {ZRP_KEY_DCS, {rule(SUBMISSION_USE_DCS), kDoor}},
    {ZRP_KEY_DELTIME, {rule(SUBMISSION_USE_DELTIME), rule(SUBMISSION_USE_DELTIME_STRICT)}},
    {ZRP_KEY_ROUTE, {kRouteZrp, kRouteHttp}},
    {ZRP_KEY_ROUTEDLR, {kRouteZrp, kRouteHttp}},
    {ZRP_KEY_QPRIORITY,
     {rule(SUBMISSION_USE_PRIORITY, SUBMISSION_GATE_USER_QPRIORITY),
      rule(SUBMISSION_USE_REPLACE, SUBMISSION_GATE_ALLOW_QPRIORITY)}},
    {ZRP_KEY_XUSERNAME,
     {rule(SUBMISSION_USE_REPLACE, SUBMISSION_GATE_USER_XUSERNAME),
      rule(SUBMISSION_USE_REPLACE, SUBMISSION_GATE_USER_XUSERNAME)}},
    {ZRP_KEY_STATUS, {kKeyword, rule(SUBMISSION_USE_REPLACE, SUBMISSION_GATE_DLR)}},
    {ZRP_KEY_MESSAGEIDIN, {rule(SUBMISSION_USE_REPLACE, SUBMISSION_GATE_QUERY), kKeyword}},
    {ZRP_KEY_SMPPOPTION, {rule(SUBMISSION_USE_ADD), kKeyword}},
    {ZRP_KEY_SINGLESHOT, {rule(SUBMISSION_USE_SINGLESHOT), kKeyword}},
    {ZRP_KEY_BUFFEREDSTATUS, {kDoor, kKeyword}},
    {ZRP_KEY_XSER_EXTRA, {rule(SUBMISSION_USE_BYTES), rule(SUBMISSION_USE_BYTES_IF_HEX)}},
};
// Every other key.
constexpr KeyRow kOtherKeys = {0, {rule(SUBMISSION_USE_CUSTOM), kKeyword}};

// Decides from the connector's flags, the user's permission or the message type. The switch has no
// default, so a gate value without a case ends at the last line and counts as closed.
bool gate_open(connectorchild_t *cc, submission_gate_t gate, int msgtype) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    switch (gate) {
    case SUBMISSION_GATE_ANY: return true;
    case SUBMISSION_GATE_ALLOWROUTE: return (connector_getflags(c, 0) & CF0_ALLOWROUTE) != 0;
    case SUBMISSION_GATE_ALLOWROUTE_OR_USER:
        return (connector_getflags(c, 0) & CF0_ALLOWROUTE) != 0 || connector_havepermission(cc, AU_PERM_HTTP_ROUTE);
    case SUBMISSION_GATE_USER_QPRIORITY: return connector_havepermission(cc, AU_PERM_QPRIORITY) != 0;
    case SUBMISSION_GATE_ALLOW_QPRIORITY: return (connector_getflags(c, 2) & CF2_ALLOW_QPRIORITY) != 0;
    case SUBMISSION_GATE_USER_XUSERNAME: return connector_havepermission(cc, AU_PERM_XUSERNAME) != 0;
    case SUBMISSION_GATE_QUERY: return msgtype == ZRP_MSGTYPE_QUERY;
    case SUBMISSION_GATE_DLR: return msgtype == ZRP_MSGTYPE_DLR;
    }
    return false;
}

}  // namespace

extern "C" {

void submission_init(submission_t *s) {
    if (s == nullptr) return;
    // 0 is itself a valid TON and NPI, so "not given" needs a value outside their range.
    for (int &t : s->ton) t = -1;
    s->vp = CONNECTOR_VP_UNSET;
}

// The slot numbers used here are the ones submission_setaddrtypes reads back, so the two must
// change together. A null or non-numeric value is remembered as 0, which counts as given, unlike
// the -1 from submission_init.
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

submission_rule_t submission_rule(submission_door_t door, int key) {
    // Guards the array index below; a door outside the table gets SKIP, which submission_apply
    // answers with -1.
    if (door < 0 || door >= SUBMISSION_DOORS) return {SUBMISSION_USE_SKIP, SUBMISSION_GATE_ANY};
    // The first row with the key wins, so a second row for the same key would have no effect.
    for (const KeyRow &row : kKeyPolicy)
        if (row.key == key) return row.door[door];
    return kOtherKeys.door[door];
}

// Several uses read value with atoi or submission_number, which run to the terminating zero and
// ignore len, so value has to be zero-terminated even though its length is passed.
int submission_apply(connectorchild_t *cc, QE *qe, submission_t *s, submission_rule_t rule, int key,
                     const char *value, int len, int msgtype, int hex) {
    // Tested before the null check and the gate, so that the door hears -1 for its own keys even
    // when the value is missing.
    if (rule.use == SUBMISSION_USE_SKIP || rule.use == SUBMISSION_USE_DOOR) return -1;
    // A missing value or a closed gate returns 0 like a stored one: the client gets no error and
    // the entry stays as it was.
    if (value == nullptr || len < 0 || !gate_open(cc, rule.gate, msgtype)) return 0;
    int n = 0;
    std::string bytes;
    switch (rule.use) {
    case SUBMISSION_USE_REMEMBER: submission_take(s, key, value); return 0;
    case SUBMISSION_USE_REPLACE: qe_option_replace2(qe, key, value, len); return 0;
    case SUBMISSION_USE_ADD: qe_option_add2(qe, key, value, len); return 0;
    case SUBMISSION_USE_NUMBER: qe_option_replaceint(qe, key, atoi(value)); return 0;
    // With the clock at 1000, "60" stores 1060. Since atoi does the reading, "-60" stores 940 and
    // a text without digits stores the present moment.
    case SUBMISSION_USE_DELTIME:
        qe_option_replacetime(qe, key, xgetsecs2("submission_apply") + atoi(value));
        return 0;
    case SUBMISSION_USE_DELTIME_STRICT:
        // "0", "-5" and "60s" all fail this test and leave the option untouched, without an error
        // for the client.
        if (submission_number(value, &n) && n > 0) qe_option_replacetime(qe, key, xgetsecs2("submission_apply") + n);
        return 0;
    // "7" stores 7, while "high" or an empty value stores 3.
    case SUBMISSION_USE_PRIORITY: qe_option_replaceint(qe, key, submission_number(value, &n) ? n : 3); return 0;
    case SUBMISSION_USE_DCS: qe_parsedcs(qe, atoi(value)); return 0;
    case SUBMISSION_USE_SINGLESHOT:
        // The value goes under another key, MESSAGEMODE; 0 or less leaves a mode that is already
        // set alone.
        if (atoi(value) > 0) qe_option_replaceint(qe, ZRP_KEY_MESSAGEMODE, 2);
        return 0;
    case SUBMISSION_USE_UDH: return submission_udh(qe, value, len, hex ? SUBMISSION_HEX : 0);
    case SUBMISSION_USE_UDH_COUNTED: return submission_udh(qe, value, len, SUBMISSION_HEX | SUBMISSION_UDH_LENGTH);
    case SUBMISSION_USE_BYTES:
        if (!hex) {
            bytes.assign(value, static_cast<size_t>(len));
        } else if (!submission_unhex(std::string_view(value, static_cast<size_t>(len)), &bytes)) {
            return ZRP_RC_INVALID_MESSAGE;
        }
        qe_option_add2(qe, key, bytes.data(), static_cast<int>(bytes.size()));
        return 0;
    case SUBMISSION_USE_BYTES_IF_HEX:
        // Unlike SUBMISSION_USE_BYTES above, a value that fails to decode is dropped and the
        // submission continues.
        if (submission_unhex(std::string_view(value, static_cast<size_t>(len)), &bytes))
            qe_option_add2(qe, key, bytes.data(), static_cast<int>(bytes.size()));
        return 0;
    // KEYWORD and CUSTOM go on to the shared code below the switch. SKIP and DOOR have returned
    // already and are listed so that the switch names every use.
    case SUBMISSION_USE_KEYWORD:
    case SUBMISSION_USE_CUSTOM:
    case SUBMISSION_USE_SKIP:
    case SUBMISSION_USE_DOOR: break;
    }
    // A key that is a keyword is settled here for both uses: a system one is dropped quietly, so a
    // client cannot set it by this path. Only a key unknown to zrp_getkwhfromkey can reach the
    // custom branch.
    if (const zrp_kwh_t *kwh = zrp_getkwhfromkey(key); kwh != nullptr) {
        if (!zrp_issystemkwh(kwh)) qe_option_replace2(qe, key, value, len);
    } else if (rule.use == SUBMISSION_USE_CUSTOM && len > 0 && cc != nullptr &&
               (connector_getflags(cc->connector, 1) & CF1_ALLOW_CUSTOM_OPTIONS_IN) != 0) {
        qe_option_add_int_custom(qe, key, value, len);
    }
    return 0;
}

// The third argument of the setters picks the address, 0 for the source and 1 for the destination.
// forced replaces only the source pair with -1; the client's destination values still count.
void submission_setaddrtypes(connector_t *c, QE *qe, const submission_t *s, int forced) {
    connector_setaddrton(c, qe, 0, 0, forced ? -1 : s->ton[0]);
    connector_setaddrnpi(c, qe, 0, 0, forced ? -1 : s->ton[1]);
    connector_setaddrton(c, qe, 1, 0, s->ton[2]);
    connector_setaddrnpi(c, qe, 1, 0, s->ton[3]);
}

// Decodes first, then completes the length octet, and leaves the parsing to qe_update_udh, so the
// three refusals come in that order.
int submission_udh(QE *qe, const char *value, int len, int flags) {
    if (value == nullptr || len < 0) return 15;
    std::string bytes;
    const std::string_view given(value, static_cast<size_t>(len));
    if ((flags & SUBMISSION_HEX) != 0) {
        if (!submission_unhex(given, &bytes)) return 11;
    } else {
        bytes.assign(given);
    }
    // Has to come before the next test, which reads the first byte.
    if (bytes.empty()) return 15;
    // "050003A50201" is six bytes starting with 5, the count of those after it, and stays as it
    // is. "0003A50201" is five bytes starting with 0 instead of 4, so 5 is put in front and both
    // end up the same.
    if ((flags & SUBMISSION_UDH_LENGTH) != 0 && static_cast<unsigned char>(bytes[0]) != bytes.size() - 1) {
        // The count must fit into the single octet inserted next.
        if (bytes.size() > 255) return 15;
        bytes.insert(bytes.begin(), static_cast<char>(bytes.size()));
    }
    int udhlen = 0;
    return qe_update_udh(qe, bytes.data(), &udhlen, static_cast<int>(bytes.size()), 0) != 0 ? 15 : 0;
}

// Splits off the header when udhi is set, then stores what follows it. The text starts at text +
// udhlen, so without udhi, where udhlen stays 0, all of it is message.
int submission_text(connectorchild_t *cc, QE *qe, const char *text, int len, int udhi, int *stored) {
    if (stored != nullptr) *stored = 0;
    if (text == nullptr || len < 0) len = 0;
    int udhlen = 0;
    if (udhi) {
        // The bounds on udhlen keep rest inside the text and n from going negative: with 8 bytes
        // and a header of 6, 2 are left, and a header of all 8 leaves an empty text.
        if (len == 0 || qe_update_udh(qe, text, &udhlen, len, 0) != 0 || udhlen <= 0 || udhlen > len) return 15;
    }
    const char *rest = text != nullptr ? text + udhlen : "";
    int n = len - udhlen;
    // The type is read from the entry, so the door must have set MSGTYPE before calling; without
    // it the text is treated as a normal message and converted.
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_EMAIL) {
        // A mail's own header names its character set and transfer
        // encoding: it is parsed from its bytes as they came, and its text
        // converted once, for the connector it leaves through.
        qe_option_replace2(qe, ZRP_KEY_MESSAGE, rest, n);
    } else {
        // Conversion may change the length, so n is taken from the result and it is this value
        // that *stored reports.
        n = connector_formatmessage_in(cc, qe, rest, n);
    }
    if (stored != nullptr) *stored = n;
    return 0;
}

int submission_number(const char *text, int *out) {
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    // strtol stops at the first character it cannot use, so for "12x" end points at the x and the
    // text is refused. *out is written only after this test, so a refused text leaves it
    // unchanged.
    if (*end != '\0' || v < -0x7FFFFFFFL || v > 0x7FFFFFFFL) return 0;
    *out = static_cast<int>(v);
    return 1;
}

// The result also tells who owns qe: it is nonzero exactly when the entry has been freed, so a
// caller must not touch qe after any other answer than 0.
int submission_before_receive(connectorchild_t *cc, QE *qe, vbuf_t *why) {
    pluginresponse_t *answer = nullptr;
    const int prc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, &answer);
    int code = 0;
    if (prc != 0) {
        // An error code of 8 in the answer gives 8; without one, a prc of -1 gives 1 and a prc of
        // 5 gives 5. None of these can be 0, which would read as acceptance.
        code = answer != nullptr && answer->errorcode != 0 ? answer->errorcode : prc < 0 ? 1 : prc;
        if (why != nullptr && answer != nullptr && answer->errormessage != nullptr)
            vbuf_append(why, answer->errormessage);
        qe_free0(qe);
    }
    // The error message belongs to the answer, so it has to be appended to why before this.
    pluginresponse_free(answer);
    return code;
}

// One loop both delivers and cleans up: rc starts as the split's code and later holds receive's,
// and once it is nonzero the remaining parts are freed instead of handed on.
int submission_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, int *event,
                     submission_part_fn receive, void *arg) {
    // The list only carries the parts; each is handed on or freed below.
    pbuf_t *parts = pbuf_create(4, 4, PBUF_FREE_NONE);
    // Without a list nothing can be split, but the entry was taken over all the same and has to be
    // freed.
    if (parts == nullptr) {
        qe_free0(qe);
        return ZRP_RC_BUSY;
    }
    int ev = 0;
    int rc = connector_pre_split(cc, qe, source, dest, parts, &ev);
    if (event != nullptr) *event = ev;
    const int n = pbuf_size(parts);
    bool had_qe = false;
    // Runs to the end even after a refusal. With three parts and the second refused, the first two
    // belong to receive and the third is freed here.
    for (int i = 0; i < n; i++) {
        auto *p = static_cast<QE *>(pbuf_getat(parts, i));
        // Noted before the part is handed on, because receive may free it; the check after the
        // loop then knows not to free qe again.
        had_qe = had_qe || p == qe;
        if (rc == 0) {
            // No pause before the first part, only between parts.
            if (i > 0) connector_pausepoint(cc);
            rc = receive(cc, p, arg);
        } else {
            qe_free0(p);
        }
    }
    if (!had_qe) qe_free0(qe);
    // Frees the list alone: it was made with PBUF_FREE_NONE, and its entries have been passed on
    // or freed by now.
    pbuf_free(parts);
    return rc;
}

}  // extern "C"
