// UCP delivery notifications (see ucp_dlr.h).
#include "drivers/ucp_dlr.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"
#include "drivers/ucp_error.h"
#include "engine/connectoraddr.h"
#include "engine/dlrreceipt.h"
#include "model/dlrinfo.h"

namespace {

// Slots of the template list, by ZRP status.
constexpr int kTemplateSlots = 12;
// Only the DELIVERED, QUEUED, DELETED and FAILED slots are ever filled; the rest stay null, and
// ucp_get_acision_msg folds other statuses onto these four. The lists belong to this table until
// ucp_free_acision_messages.
pbuf_t *g_templates[kTemplateSlots] = {};
// Once set, a further ucp_init_acision_messages does nothing, whatever configuration it is given,
// until ucp_free_acision_messages clears it.
bool g_templates_built = false;

constexpr int kMerrExpired = 0xFF03;
constexpr int kMerrRejected = 0xFFFF;
constexpr int kRsnBuffered = 107;

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

// The index of a word is cast to acision_key_t by acision_parse_msg, so the order must match that
// enum; entry 0 stands for "no keyword" and is skipped by the search.
const char *const kKeywords[] = {nullptr, "MOAD", "MRAD", "MERR", "MERS", "MSCTS", "MADD4", "MADT2"};

const char *const kDefaultDelivered =
    "Message for @MRAD, with identification @MSCTS has been delivered on @MADD4 at @MADT2 (@MOAD).";
const char *const kDefaultBuffered = "Message for @MRAD, with identification @MSCTS has been buffered (@MOAD).";
const char *const kDefaultDeleted =
    "Message for @MRAD, with identification @MSCTS could not be delivered, because it has been deleted (@MOAD).";
const char *const kDefaultFailed =
    "Message for @MRAD, with identification @MSCTS could not be delivered (@MOAD), because @MERS (code @MERR).";

// The first character outside this set ends a keyword: "@MRADs" is MRAD followed by "s", while
// "@MRAD1" is read as the unknown word MRAD1.
bool is_keyword_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void stamp(vbuf_t *out, time_t t) { calc_prototime(out, t, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS); }

// The answer to a notification that was held until the answers written
// before it were applied: acknowledged once it was dealt with, and only
// on the connection it came on (a later one never saw the request: the
// centre sends it again there).  A dropped one (-2) is never answered.
void ucp_dlr_answer(dlrinfo_t *info, int result) {
    if (info == nullptr || result == -2 || info->cc == nullptr) return;
    connectorchild_t *cc = info->cc;
    // answer_conn is the readerno that handle_dlr saw when the request came in, so a different
    // value means that another connection has taken its place. The state check covers the same
    // connection once it is no longer bound.
    if (__atomic_load_n(&cc->readerno, __ATOMIC_SEQ_CST) != info->answer_conn ||
        cc_getstate(cc) != OQATHREADSTATE_BOUND) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s the session of trn %d has ended, no answer\n", "ucp_dlr_answer",
              cc->nameno, info->answer_trn);
        return;
    }
    push_reply(cc, info->answer_trn, info->answer_operation);
}

}  // namespace

extern "C" {

void ucp_dlr_install(void) { ucp_hooks()->receive_notification = ucp_receive_notification; }

// Statuses not listed, such as EXPIRED, DELETED and UNKNOWN, are reported as failed. The buffered
// group must stay in step with the one in ucp_format_dlr_amsg, or the text would contradict the
// dst field.
int ucp_statusfromzrp(int status) {
    switch (status) {
    case ZRP_STATUS_DELIVERED: return UCP_DST_DELIVERED;
    case ZRP_STATUS_INPROCESS:
    case ZRP_STATUS_QUEUED:
    case ZRP_STATUS_RELAYED: return UCP_DST_BUFFERED;
    default: return UCP_DST_FAILED;
    }
}

int ucp_statustozrp(int dst) {
    switch (dst) {
    case 0: return ZRP_STATUS_DELIVERED;
    case 1: return ZRP_STATUS_INPROCESS;
    case 2: return ZRP_STATUS_FAILED;
    default: return ZRP_STATUS_UNKNOWN;
    }
}

// ---- templates -----------------------------------------------------------------------

acision_msgpart_t *acision_msgpart_create2(const char *text, int txtlen, acision_key_t key) {
    // Copies txtlen bytes and terminates the copy, so text may point into the middle of a longer
    // string. With no text or a zero length, p->text stays null, and the formatter then writes
    // only the value of the key.
    auto *p = static_cast<acision_msgpart_t *>(oqa_calloc(1, sizeof(acision_msgpart_t)));
    if (p == nullptr) return nullptr;
    if (text != nullptr && txtlen > 0) {
        p->text = static_cast<char *>(oqa_malloc(static_cast<size_t>(txtlen) + 1));
        if (p->text != nullptr) {
            memcpy(p->text, text, static_cast<size_t>(txtlen));
            p->text[txtlen] = '\0';
        }
    }
    p->key = key;
    return p;
}

acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key) {
    return acision_msgpart_create2(text, text != nullptr ? static_cast<int>(strlen(text)) : 0, key);
}

// Takes a void pointer because acision_parse_msg gives it to the part list as the function that
// frees an element.
void acision_msgpart_free(void *part) {
    auto *p = static_cast<acision_msgpart_t *>(part);
    if (p == nullptr) return;
    oqa_free(p->text);
    oqa_free(p);
}

// The lengths are compared first because txt is not terminated at txtlen; this also keeps "MER"
// from matching "MERR".
int kwmatch(const char *txt, int txtlen, const char *kw) {
    return kw != nullptr && static_cast<int>(strlen(kw)) == txtlen && strncmp(txt, kw, static_cast<size_t>(txtlen)) == 0;
}

// Splits a template into parts, each holding literal text and the keyword whose value follows it.
// "To @MRAD, ok" becomes {"To ", MRAD} and {", ok", none}. A null text gives an empty list.
pbuf_t *acision_parse_msg(const char *text) {
    pbuf_t *t = pbuf_create(8, 8, acision_msgpart_free);
    if (t == nullptr || text == nullptr) return t;
    acision_state_t state = STATE_INIT;
    const char *piece = text;   // start of the current piece's text
    const char *pending = text; // end of the pending text (the "@")
    const char *kw = nullptr;
    for (const char *p = text;; ++p) {
        const char c = *p;
        if (state == STATE_INIT) {
            if (c == '\0') break;
            if (c == '@') {
                pending = p;
                kw = p + 1;
                state = STATE_KEYWORD;
            }
            continue;
        }
        // Stays in the keyword until a character that cannot belong to it, or the end of the text,
        // is reached.
        if (c != '\0' && is_keyword_char(c)) continue;
        if (c == '\0' && p == kw) break;  // a lone "@" at the end stays literal
        const int kwlen = static_cast<int>(p - kw);
        acision_key_t key = ACISION_NONE;
        for (int k = 1; k <= 7; ++k)
            if (kwmatch(kw, kwlen, kKeywords[k])) key = static_cast<acision_key_t>(k);
        // An unknown keyword is only logged: the text before it is kept in a part without a key,
        // and the "@" and the word themselves drop out of the output.
        if (key == ACISION_NONE) xlog(XLOG_WARNING, "%s: unknown keyword \"%.*s\"\n", "acision_parse_msg", kwlen, kw);
        pbuf_append(t, acision_msgpart_create2(piece, static_cast<int>(pending - piece), key));
        // Two keywords therefore need a character between them: "@MRAD@MOAD" gives the MRAD value
        // and then the literal text "@MOAD". In the same way "@@MRAD" comes out as the literal
        // "@MRAD".
        piece = p;
        state = STATE_INIT;
        // A keyword that closes the template ends here, before the loop would step past the
        // terminator; piece then points at the terminator and leaves no rest.
        if (c == '\0') break;
        // The ending character starts the next piece and is not looked at
        // for "@".
    }
    // What follows the last keyword, or the whole text if there was none. After a lone final "@",
    // piece still starts before it, so the sign is part of the rest.
    const int rest = static_cast<int>(strlen(piece));
    if (rest > 0) pbuf_append(t, acision_msgpart_create2(piece, rest, ACISION_NONE));
    return t;
}

void acision_template_free(pbuf_t *tmpl) {
    if (tmpl != nullptr) pbuf_free(tmpl);
}

// Must run with the configuration before the first notification is formatted, since
// ucp_get_acision_msg otherwise builds the built-in texts and a later call here is ignored. A null
// conf gives the built-in texts too.
void ucp_init_acision_messages(const dynconf3_t *conf) {
    if (g_templates_built) return;
    g_templates_built = true;
    const struct {
        conf_name_t key;
        const char *def;
        int slot;
    } rows[] = {
        {CONF_DLRMSG_DELIVERED, kDefaultDelivered, ZRP_STATUS_DELIVERED},
        {CONF_DLRMSG_BUFFERED, kDefaultBuffered, ZRP_STATUS_QUEUED},
        {CONF_DLRMSG_DELETED, kDefaultDeleted, ZRP_STATUS_DELETED},
        {CONF_DLRMSG_FAILED, kDefaultFailed, ZRP_STATUS_FAILED},
    };
    for (const auto &r : rows) {
        vbuf_t *v = nullptr;
        if (conf != nullptr) dynconf3_get_string_value(conf, r.key, &v);
        // An empty configured text counts as unset and gives the built-in one.
        g_templates[r.slot] = acision_parse_msg(vbuf_length(v) > 0 ? vbuf_tostring(v) : r.def);
        // The parts hold their own copies of the text, so the configuration value can go at once.
        vbuf_destroy(v);
    }
}

// Ends the life of every list handed out by ucp_get_acision_msg. Clearing the flag lets the next
// initialization read the configuration afresh.
void ucp_free_acision_messages(void) {
    for (pbuf_t *&t : g_templates) {
        acision_template_free(t);
        t = nullptr;
    }
    g_templates_built = false;
}

// Returns a list that stays owned by the table, or null for a status without a template, for which
// the caller writes a fixed layout. The choice depends on the status alone, not on the child.
const pbuf_t *ucp_get_acision_msg(connectorchild_t *, int zrpstatus) {
    if (!g_templates_built) ucp_init_acision_messages(nullptr);
    int slot;
    switch (zrpstatus) {
    case ZRP_STATUS_INPROCESS:
    case ZRP_STATUS_RELAYED: slot = ZRP_STATUS_QUEUED; break;
    case ZRP_STATUS_EXPIRED:
    case ZRP_STATUS_REJECTED:
    case ZRP_STATUS_CANCELED:
    case ZRP_STATUS_ORPHANED:
    case ZRP_STATUS_UNKNOWN: slot = ZRP_STATUS_FAILED; break;
    case ZRP_STATUS_DELIVERED:
    case ZRP_STATUS_FAILED:
    case ZRP_STATUS_DELETED:
    case ZRP_STATUS_QUEUED: slot = zrpstatus; break;
    default: return nullptr;
    }
    return g_templates[slot];
}

// ---- outgoing ----------------------------------------------------------------------

void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *out, const char *sourceaddr, const char *destaddr,
                         const char *messageid, int zrpstatus, int merr, time_t dscts) {
    // Composes the text in a local buffer first and puts it into out as hexadecimal at the end.
    // Without a child or its connector the plain wording is used.
    vbuf_t text;
    vbuf_init0(&text);
    const bool acision = cc != nullptr && cc->connector != nullptr &&
                         (connector_getflags(cc->connector, 1) & CF1_ACISIONMODE) != 0;
    if (!acision) {
        vbuf_append(&text, "Message for ");
        vbuf_append(&text, nonnull(destaddr));
        vbuf_append(&text, ", with identification ");
        vbuf_append(&text, nonnull(messageid));
        // The plain wording only tells buffered from final; whether a final status means delivered
        // or failed is left to the dst field.
        const bool buffered = zrpstatus == ZRP_STATUS_INPROCESS || zrpstatus == ZRP_STATUS_QUEUED ||
                              zrpstatus == ZRP_STATUS_RELAYED;
        vbuf_append(&text, buffered ? " has been buffered" : " reached final status");
    } else {
        struct tm tm {};
        // The date and clock time in the text are in the server's local time zone.
        localtime_r(&dscts, &tm);
        char date[48], clock[48];
        snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        const pbuf_t *tmpl = ucp_get_acision_msg(cc, zrpstatus);
        // Reached for statuses that ucp_get_acision_msg does not know, such as NOT_SET: names and
        // values are then written in a fixed order.
        if (tmpl == nullptr) {
            vbuf_append(&text, "MOAD ");
            vbuf_append(&text, nonnull(sourceaddr));
            vbuf_append(&text, " MRAD ");
            vbuf_append(&text, nonnull(destaddr));
            vbuf_append(&text, " MERR ");
            vbuf_appendint(&text, merr);
            vbuf_append(&text, " MSCTS ");
            vbuf_append(&text, nonnull(messageid));
            vbuf_append(&text, " MADD4 ");
            vbuf_append(&text, date);
            vbuf_append(&text, " MADT2 ");
            vbuf_append(&text, clock);
        } else {
            // The literal text of a part goes before its value: with the built-in texts "Message
            // for " comes first, then the destination address, then the next part. A part without
            // a key adds its text only.
            for (int i = 0; i < tmpl->used; ++i) {
                const auto *part = static_cast<const acision_msgpart_t *>(pbuf_getat(tmpl, i));
                if (part == nullptr) continue;
                if (part->text != nullptr) vbuf_append(&text, part->text);
                switch (part->key) {
                case ACISION_MOAD: vbuf_append(&text, nonnull(sourceaddr)); break;
                case ACISION_MRAD: vbuf_append(&text, nonnull(destaddr)); break;
                case ACISION_MERR: vbuf_appendint(&text, merr); break;
                case ACISION_MERS: append_mers(cc, &text, merr); break;
                case ACISION_MSCTS: vbuf_append(&text, nonnull(messageid)); break;
                case ACISION_MADD4: vbuf_append(&text, date); break;
                case ACISION_MADT2: vbuf_append(&text, clock); break;
                default: break;
                }
            }
        }
    }
    vbuf_appendhex2(out, vbuf_tostring(&text), vbuf_length(&text));
    vbuf_freeptr(&text);
}

// Writes the delivery time into out and returns the same moment as a number, never earlier than a
// readable scts. If scts stands for second 1000 and done is 900, out gets the scts text unchanged
// and 1000 is returned. A done of zero or less means now.
time_t ucp_dscts_for(const char *scts, time_t done, vbuf_t *out) {
    time_t t = done > 0 ? done : xgetsecs2("ucp_dscts_for");
    // Day-first texts do not sort in time order: the times are compared.
    const time_t s = scts != nullptr && *scts != '\0' ? calc_parsetime(scts, PROTOCOL_UCP) : 0;
    vbuf_init(out);
    // s is 0 when scts is null or empty, and then there is nothing to compare with and the time is
    // taken as it is.
    if (s > 0 && t < s) {
        vbuf_append(out, scts);
        return s;
    }
    stamp(out, t);
    return t;
}

// Fills op from the message's options: addresses first, then the status with its reason and error
// codes, then the time, and last the text, which needs all of these.
int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    static const char *const kFn = "ucp_op_delivery_notification";
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    // -1 marks an absent option. Further down a message error of 0 still counts as present, while
    // a network error must be above 0.
    const int me = qe_option_getint(qe, ZRP_KEY_MESSAGE_ERROR, -1);
    const int ne = qe_option_getint(qe, ZRP_KEY_BUFFEREDSTATUS, -1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s message error %d network error %d\n", kFn, cc->nameno, me, ne);
    op->header.operation = UCP_OP_NOTIFICATION;
    const char *source = nonnull(qe_option_get(qe, ZRP_KEY_SOURCEADDR));
    const char *dest = nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR));
    vbuf_init(&op->field_adc);
    vbuf_init(&op->field_otoa);
    // In this mode the notification is addressed to the user name of the session instead of the
    // message's source address; without a user name the field stays empty.
    if (cc->connector != nullptr && (connector_getflags(cc->connector, 1) & CF1_ACISIONMODE) != 0) {
        vbuf_t user;
        vbuf_init0(&user);
        connector_get_username(cc, &user);
        if (vbuf_length(&user) > 0) {
            vbuf_appendbuf(&op->field_adc, &user);
            // The automatic type knows alphanumeric names; a user name has no
            // type of number that would make it international.
            if (connector_automatictype(vbuf_tostring(&user), vbuf_length(&user)) == 5)
                vbuf_append(&op->field_otoa, "5039");
        }
        vbuf_freeptr(&user);
    } else {
        const int type = connector_automatictype(source, static_cast<int>(strlen(source)));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s got automatic type %d for %s\n", kFn, cc->nameno, type, source);
        // An alphanumeric source (type 5) is replaced by "0"; any other goes out unchanged.
        vbuf_append(&op->field_adc, type == 5 ? "0" : source);
    }
    vbuf_init(&op->field_oadc);
    // The roles are swapped against the message: its destination is the originator of the
    // notification.
    vbuf_append(&op->field_oadc, dest);
    const char *messageid = nonnull(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN));
    vbuf_init(&op->field_scts);
    // The message id travels in the scts field; handle_dlr takes the same field as the key when a
    // notification comes in.
    vbuf_append(&op->field_scts, messageid);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s sending messageid %s\n", kFn, cc->nameno, messageid);
    // A message without a status counts as UNKNOWN and so goes out as failed.
    const int status = qe_option_getint(qe, ZRP_KEY_STATUS, ZRP_STATUS_UNKNOWN);
    op->field_dst = ucp_statusfromzrp(status);
    int rsn = 0, merr = 0;
    if (op->field_dst == UCP_DST_FAILED) {
        rsn = UCP_RSN_DEFAULT_FAILED;
        merr = UCP_MERR_DEFAULT_FAILED;
    } else if (op->field_dst == UCP_DST_BUFFERED) {
        rsn = kRsnBuffered;
    }
    // Set after the general failure value, which these two replace, and before the lookups below,
    // which get the addresses of rsn and merr and may replace them in turn.
    if (status == ZRP_STATUS_EXPIRED) merr = kMerrExpired;
    if (status == ZRP_STATUS_REJECTED) merr = kMerrRejected;
    // A delivered message (dst 0) skips the lookups, so stale error options on it cannot put a
    // reason into the notification; its rsn goes out as "000".
    if (op->field_dst > 0) {
        if (ne > 0) ucp_from_network_error(cc, ne, &rsn, &merr);
        // Comes after the network error, so that the message error has the last word when both are
        // present.
        if (me >= 0) ucp_from_message_error(me, &rsn, &merr);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s network error %d message error %d => rsn %d merr %d\n", kFn, cc->nameno, ne,
              me, rsn, merr);
    }
    char r[8];
    // The field is three digits wide, so 7 becomes "007"; the remainder keeps a larger code from
    // widening it.
    snprintf(r, sizeof r, "%03d", rsn % 1000);
    vbuf_init(&op->field_rsn);
    vbuf_append(&op->field_rsn, r);
    time_t done = qe_option_gettime(qe, ZRP_KEY_DONETS, 0);
    // Without a completion time the submission time is used, and without that ucp_dscts_for takes
    // the current time.
    if (done <= 0) done = qe_option_gettime(qe, ZRP_KEY_SUBMITTS, 0);
    const time_t dscts = ucp_dscts_for(messageid, done, &op->field_dscts);
    // Type 3 tells the receiver that the msg field is text in hexadecimal; handle_dlr decodes the
    // field only for this type.
    op->field_mt = 3;
    vbuf_init(&op->field_msg);
    // Gets the message's own status, not dst, so that a deleted message finds its own template
    // although dst only says failed. dscts is the moment written into the field, which keeps the
    // date in the text equal to it.
    ucp_format_dlr_amsg(cc, &op->field_msg, source, dest, messageid, status, merr, dscts);
    return 0;
}

// ---- incoming ----------------------------------------------------------------------

}  // extern "C"

namespace {

// Turns a received notification into a dlrinfo and passes it to the receipt matching. With resp
// given, the answer may be put off until the match is made; ucp_handle_dlr passes null and then no
// answer callback is set.
int handle_dlr(connectorchild_t *cc, ucp_op_t *op, ucp_resp_t *resp) {
    static const char *const kFn = "ucp_handle_dlr";
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) return 0;
    vbuf_appendbuf(&info->keyword, &op->field_scts);
    info->status = static_cast<zrp_status_t>(ucp_statustozrp(op->field_dst));
    // A missing or unreadable time does not stop the notification: ddate is just not set from it.
    if (vbuf_length(&op->field_dscts) > 0) {
        const time_t t = calc_parsetime(vbuf_tostring(&op->field_dscts), PROTOCOL_UCP);
        if (t > 0)
            info->ddate = t;
        else
            CCLOG(cc, XLOG_DEBUG, "%s: %s unsupported dscts format \"%s\"\n", kFn, cc->nameno,
                  vbuf_tostring(&op->field_dscts));
    }
    // Declared at this level because info->mess points into it: the string must stay alive and
    // unchanged until dlr_extract_and_send has returned.
    std::string text;
    if (vbuf_length(&op->field_msg) > 0 && op->field_mt == 3) {
        const int n = vbuf_length(&op->field_msg);
        text.assign(static_cast<size_t>(n / 2 + 1), '\0');
        // An odd last digit is left out: of 5 digits, 4 are decoded into 2 bytes, and the string
        // has room for 3.
        const int got = hex_decode2(vbuf_tostring(&op->field_msg), text.data(), n - n % 2);
        text.resize(static_cast<size_t>(got));
        info->mess = text.c_str();
        info->messlen = got;
    }
    vbuf_appendbuf(&info->err, &op->field_rsn);
    CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s notification %d for %s to %s\n", kFn, cc->nameno, op->field_dst,
          vbuf_tostring(&op->field_scts), vbuf_tostring(&op->field_adc));
    if (resp != nullptr) {
        // The centre may report before its answer to the submission (the
        // one that gives the record its reference) has been applied: such
        // a notification is answered once it was matched.
        info->cc = cc;
        info->answer = ucp_dlr_answer;
        info->answer_operation = op->header.operation;
        info->answer_trn = op->header.trn;
        // Taken while the request is being handled, so that ucp_dlr_answer can later tell whether
        // the session still runs on the same connection.
        info->answer_conn = __atomic_load_n(&cc->readerno, __ATOMIC_SEQ_CST);
    }
    // A result of 2 means that ucp_dlr_answer sends the reply later; delayed keeps the caller from
    // answering as well.
    if (dlr_extract_and_send(cc, vbuf_tostring(&op->field_adc), vbuf_tostring(&op->field_oadc), info, nullptr) == 2)
        resp->delayed = 1;
    return 0;
}

}  // namespace

extern "C" {

int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op) { return handle_dlr(cc, op, nullptr); }

// The hook set by ucp_dlr_install. Missing arguments give 0 with nothing recorded; otherwise resp
// tells the caller whether the answer is still to come.
int ucp_receive_notification(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return 0;
    return handle_dlr(ct->cc, op, resp);
}

}  // extern "C"
