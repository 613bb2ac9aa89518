/*
 * Turns the text and TLVs of an incoming delivery receipt into a dlrinfo_t, hands it to the report
 * store and picks the status the centre gets back; in the other direction it composes receipt
 * texts from a report message. Incoming data runs from smpp_handle_dlr through two body parsers,
 * then TLVs overwrite what the text gave, and the result of the extraction call decides between
 * answering now, answering with an error and leaving the answer for later. The parsers share one
 * compiled expression, which must exist before the first match and outlive the last. Outgoing
 * texts start at smpp_dlr_build_text, which gathers the values that smpp_dlr_format_text lays out.
 */
#include "drivers/smpp_dlr.h"

// pcre2.h needs the width before it is included; 8 makes the unsuffixed pcre2 names stand for the
// byte-string functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/protocol.h"
#include "base/xtime.h"
#include "drivers/smpp_status.h"
#include "engine/connectorintake.h"
#include "engine/dlrreceipt.h"

namespace {

// Groups: 1 id, 2 submit date, 3 done date, 4 stat, 5 err, 6 MCC, 7 MNC, 8 text. Only id, done
// date and stat are required, and the fields must come in this order. Something unknown after stat
// does not spoil the match, it just leaves the later optional groups unset. Adding or moving a
// group means renumbering the take_group calls in smpp_match_dlr_body.
const char *const kReceiptExpression =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) *stat:([^ ]*)"
    "(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: +[tT]ext:(.*)$)?";

// Set and cleared without a lock, by smpp_initialize_regexps and smpp_cleanup only. While it is
// null, smpp_match_dlr_body reports no match.
pcre2_code *g_receipt = nullptr;

struct StatWord {
    const char *word;
    zrp_status_t status;
    bool fixed;  // known to the fixed-column form
};
// UNKNOWN counts as a failure, while BUFFERD, ACCEPTD and ENROUTE all become RELAYED. A word
// barred from the fixed columns leaves the status unset there, so such a receipt needs the
// message_state TLV to be usable.
const StatWord kStatWords[] = {
    {"DELIVRD", ZRP_STATUS_DELIVERED, true}, {"UNDELIV", ZRP_STATUS_FAILED, true},
    {"FAILED", ZRP_STATUS_FAILED, true},     {"UNKNOWN", ZRP_STATUS_FAILED, false},
    {"EXPIRED", ZRP_STATUS_EXPIRED, true},   {"DELETED", ZRP_STATUS_DELETED, true},
    {"REJECTD", ZRP_STATUS_REJECTED, true},  {"BUFFERD", ZRP_STATUS_RELAYED, false},
    {"ACCEPTD", ZRP_STATUS_RELAYED, false},  {"ENROUTE", ZRP_STATUS_RELAYED, true},
};

// Group n of a match into v (empty when the group did not take part).
void take_group(vbuf_t *v, const char *text, const PCRE2_SIZE *ov, int rc, int n) {
    // The date buffers of smpp_match_dlr_body are optional, so null simply skips the group.
    if (v == nullptr) return;
    vbuf_init(v);
    // A positive match result is the highest group that took part plus one, so with rc 5 only
    // groups 1 to 4 may be read. An optional group skipped below that limit carries PCRE2_UNSET
    // offsets instead.
    if (n >= rc || ov[2 * n] == PCRE2_UNSET) return;
    vbuf_append2(v, text + ov[2 * n], static_cast<int>(ov[2 * n + 1] - ov[2 * n]));
}

// Parses the two dates into info; the bad-date lines only for a time the
// calendar rejects.
void parse_dates(connectorchild_t *cc, dlrinfo_t *info, const char *sdate, const char *ddate, const char *fn) {
    if (sdate != nullptr && sdate[0] != '\0') {
        time_t t = smpp_parsedate(sdate);
        if (t == -1) {
            logsafe_t s;
            CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s bad sdatebuf `%s'\n", fn, cc_nameno(cc, "(none)"),
                  log_safe(&s, sdate, -1));
        }
        // Both 0 (no time) and -1 (rejected) are stored as 0, so a bad date is logged but does not
        // cost the receipt.
        info->sdate = t > 0 ? t : 0;
    }
    if (ddate != nullptr && ddate[0] != '\0') {
        // Equal texts reuse the parsed submit time, which saves a second parse and, for a bad
        // date, a second log line. The submit text cannot be empty here, since it equals a
        // non-empty one.
        if (sdate != nullptr && strcmp(sdate, ddate) == 0) {
            info->ddate = info->sdate;
        } else {
            time_t t = smpp_parsedate(ddate);
            if (t == -1) {
                logsafe_t s;
                CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s bad ddatebuf `%s'\n", fn, cc_nameno(cc, "(none)"),
                      log_safe(&s, ddate, -1));
            }
            info->ddate = t > 0 ? t : 0;
        }
    }
}

// Decimal text of a 128-bit value.
void append_u128(vbuf_t *out, unsigned __int128 v) {
    // The largest 128-bit value has 39 decimal digits, so 48 is enough.
    char digits[48];
    int n = 0;
    // Testing at the end makes the value 0 give one digit, "0". Digits arrive lowest first, hence
    // the second loop that writes them backwards.
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    while (n > 0) vbuf_appendbyte(out, digits[--n]);
}

// Reads len hexadecimal digits of either case and leaves out untouched when another character
// turns up. A length of 0 succeeds with value 0, which smpp_hex_to_decimal relies on for an empty
// high part. There is no overflow check; the callers pass at most 15 digits.
bool parse_hex(const char *p, int len, unsigned __int128 *out) {
    unsigned __int128 v = 0;
    for (int i = 0; i < len; i++) {
        int c = static_cast<unsigned char>(p[i]), d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *out = v;
    return true;
}

// printf into the end of a buffer.
__attribute__((format(printf, 2, 3))) void appendf(vbuf_t *out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the pass that writes needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // An empty result, a formatting error or a buffer that cannot grow leaves out unchanged, with
    // no report to the caller.
    if (len > 0 && vbuf_ensure(out, len + 1) == 0) {
        // A receipt text fits the stack; a longer one takes the heap.
        char room[256];
        std::vector<char> heap;
        char *tmp = room;
        // The terminating NUL needs a place too: 255 characters still fit the array, 256 go to the
        // heap.
        if (static_cast<size_t>(len) >= sizeof room) {
            heap.resize(static_cast<size_t>(len) + 1);
            tmp = heap.data();
        }
        vsnprintf(tmp, static_cast<size_t>(len) + 1, fmt, ap2);
        vbuf_append2(out, tmp, len);
    }
    va_end(ap2);
}

// The thread's match data for the receipt expression, kept from one receipt
// to the next with the memory the matcher takes for itself.  Null when
// memory runs out.
pcre2_match_data *receipt_match_data() {
    // The destructor releases the match data when its thread ends.
    struct Kept {
        pcre2_match_data *md = nullptr;
        ~Kept() { pcre2_match_data_free(md); }
    };
    thread_local Kept kept;
    uint32_t groups = 0;
    pcre2_pattern_info(g_receipt, PCRE2_INFO_CAPTURECOUNT, &groups);
    // The vector holds one pair for the whole match and one per group, so 8 groups need at least 9
    // pairs. Kept data that is too small is replaced, since too few pairs would make pcre2_match
    // return 0, which counts as no match.
    if (kept.md != nullptr && pcre2_get_ovector_count(kept.md) > groups) return kept.md;
    pcre2_match_data_free(kept.md);
    kept.md = pcre2_match_data_create_from_pattern(g_receipt, nullptr);
    return kept.md;
}

}  // namespace

extern "C" {

void smpp_dlr_install(void) {
    smpp_hooks_t *h = smpp_hooks();
    h->receive_receipt = smpp_receive_receipt;
    h->hex_to_decimal = smpp_hex_to_decimal;
    // The lambda drops the return code, so a failed compilation through this hook shows only in
    // the log.
    h->initialize_regexps = [] { smpp_initialize_regexps(); };
}

int smpp_initialize_regexps(void) {
    // Compiled before any reader of the connector runs; set-up is
    // serialised by the loader, so a plain check is enough.
    if (g_receipt != nullptr) return 0;
    int err = 0;
    PCRE2_SIZE offset = 0;
    // On failure g_receipt stays null, so a later call tries again; offset then tells where in the
    // expression the compiler stopped.
    g_receipt = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kReceiptExpression), PCRE2_ZERO_TERMINATED, 0, &err,
                              &offset, nullptr);
    if (g_receipt == nullptr) {
        xlog(XLOG_ERROR, "smpp_initialize_regexps: receipt expression failed at %d (%d)\n", static_cast<int>(offset),
             err);
        return -1;
    }
    return 0;
}

void smpp_cleanup(void) {
    pcre2_code_free(g_receipt);
    // Back to null, so that a later smpp_initialize_regexps compiles anew instead of returning
    // early with a freed pointer.
    g_receipt = nullptr;
}

time_t smpp_parsedate(const char *text) { return text != nullptr ? calc_parsetime(text, PROTOCOL_SMPP) : 0; }

zrp_status_t smpp_dlr_stat_status(const char *stat, int fixed) {
    if (stat == nullptr) return ZRP_STATUS_NOT_SET;
    for (const StatWord &w : kStatWords)
        if ((fixed == 0 || w.fixed) && strcmp(stat, w.word) == 0) return w.status;
    return ZRP_STATUS_NOT_SET;
}

int smpp_match_dlr_body(dlrinfo_t *info, vbuf_t *sdatebuf, vbuf_t *ddatebuf) {
    // Cleared ahead of every return, so a text that does not match leaves empty fields and not
    // those of an earlier attempt.
    vbuf_init(&info->keyword);
    vbuf_init(&info->err);
    vbuf_init(&info->statustext);
    vbuf_init(&info->mcc);
    vbuf_init(&info->mnc);
    vbuf_init(&info->infotext);
    if (sdatebuf != nullptr) vbuf_init(sdatebuf);
    if (ddatebuf != nullptr) vbuf_init(ddatebuf);
    if (g_receipt == nullptr || info->mess == nullptr || info->messlen <= 0) return 0;
    pcre2_match_data *md = receipt_match_data();
    if (md == nullptr) return 0;
    // The length is passed explicitly because the text need not end in a NUL.
    int rc = pcre2_match(g_receipt, reinterpret_cast<PCRE2_SPTR>(info->mess), static_cast<PCRE2_SIZE>(info->messlen),
                         0, 0, md, nullptr);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "smpp_match_dlr_body: match result %d\n", rc);
    // Negative results (no match or a matcher error) and 0 (vector too small) are all treated as
    // no match.
    if (rc > 0) {
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        take_group(&info->keyword, info->mess, ov, rc, 1);
        take_group(sdatebuf, info->mess, ov, rc, 2);
        take_group(ddatebuf, info->mess, ov, rc, 3);
        take_group(&info->statustext, info->mess, ov, rc, 4);
        take_group(&info->err, info->mess, ov, rc, 5);
        take_group(&info->mcc, info->mess, ov, rc, 6);
        take_group(&info->mnc, info->mess, ov, rc, 7);
        take_group(&info->infotext, info->mess, ov, rc, 8);
    }
    return rc > 0 ? 1 : 0;
}

int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info) {
    static const char *const kFn = "smpp_handle_dlr_body_normal";
    // The expression is not anchored and would also match an "id:" further into the text, so the
    // prefix is checked here. Four characters are the prefix and at least one more. This return
    // comes before anything in info is reset.
    if (info->mess == nullptr || info->messlen < 4 || strncmp(info->mess, "id:", 3) != 0) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s message format doesn't match the normal SMPP format\n", kFn,
              cc_nameno(cc, "(none)"));
        return 0;
    }
    vbuf_t sdate, ddate;
    vbuf_init0(&sdate);
    vbuf_init0(&ddate);
    int matched = smpp_match_dlr_body(info, &sdate, &ddate);
    int result = 0;
    if (matched && CCLOG_ON(cc, XLOG_FAC_DLR | XLOG_DEBUG)) {
        // One buffer per argument: all eight strings must still stand when the line is written, so
        // they cannot share one.
        logsafe_t s[8];
        auto safe = [&s](int i, const vbuf_t *v) { return log_safe(&s[i], vbuf_tostring(v), vbuf_length(v)); };
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG,
              "%s: %s id `%s' sdate `%s' ddate `%s' stat `%s' err `%s' mcc `%s' mnc `%s' text `%s'\n", kFn,
              cc_nameno(cc, "(none)"), safe(0, &info->keyword), safe(1, &sdate), safe(2, &ddate),
              safe(3, &info->statustext), safe(4, &info->err), safe(5, &info->mcc), safe(6, &info->mnc),
              safe(7, &info->infotext));
    }
    if (matched) {
        zrp_status_t status = smpp_dlr_stat_status(vbuf_tostring(&info->statustext), 0);
        // An unknown stat word does not erase a status that info already holds.
        if (status != ZRP_STATUS_NOT_SET) info->status = status;
        // Tests info and not the local status, so a status set earlier lets the receipt through
        // even with an unknown word. The dates are parsed only on this path.
        if (info->status != ZRP_STATUS_NOT_SET) {
            parse_dates(cc, info, vbuf_tostring(&sdate), vbuf_tostring(&ddate), kFn);
            result = 1;
        }
    }
    vbuf_freeptr(&sdate);
    vbuf_freeptr(&ddate);
    return result;
}

int smpp_handle_dlr_body_fixed(connectorchild_t *cc, dlrinfo_t *info) {
    static const char *const kFn = "smpp_handle_dlr_body";
    // The columns add up to 10+3+3+10+10+7+3 = 46 characters, so anything shorter cannot be
    // complete.
    if (info->mess == nullptr || info->messlen <= 45) return 0;
    // The text is not NUL-terminated where it is borrowed from a record.
    char text[64];
    // At most 63 characters are copied, which covers the 46 that are scanned and leaves room for
    // the NUL sscanf needs.
    int n = info->messlen < static_cast<int>(sizeof text) - 1 ? info->messlen : static_cast<int>(sizeof text) - 1;
    memcpy(text, info->mess, static_cast<size_t>(n));
    text[n] = '\0';
    // Each array is one longer than the width in its conversion, for the NUL; change them
    // together.
    char id[11], sub[4], dlvrd[4], sdate[11], ddate[11], stat[8], err[4];
    // The first five conversions share one run of 36 digits and are told apart by width alone.
    // Then come a stat word in capitals and the err digits; sub, dlvrd and err are checked for
    // form but not kept.
    int got = sscanf(text, "%10[0-9]%3[0-9]%3[0-9]%10[0-9]%10[0-9]%7[A-Z]%3[0-9]", id, sub, dlvrd, sdate, ddate,
                     stat, err);
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s sscanf returned %d\n", kFn, cc_nameno(cc, "(none)"), got);
    // Nothing in info has been touched yet, so a text that fails here keeps the keyword and stat
    // word the normal form may have filled.
    if (got != 7) return 0;
    vbuf_init(&info->keyword);
    vbuf_append(&info->keyword, id);
    parse_dates(cc, info, sdate, ddate, kFn);
    // An unknown word still returns 1, because the layout matched; smpp_handle_dlr_body checks the
    // status itself.
    zrp_status_t status = smpp_dlr_stat_status(stat, 1);
    if (status != ZRP_STATUS_NOT_SET) info->status = status;
    return 1;
}

int smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info) {
    // An "id:" text refused for its stat word also goes on to the fixed form, which fails at its
    // first character because that is no digit.
    if (smpp_handle_dlr_body_normal(cc, info)) return 1;
    return smpp_handle_dlr_body_fixed(cc, info) && info->status != ZRP_STATUS_NOT_SET ? 1 : 0;
}

int smpp_receive_receipt(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp) {
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    connectorchild_t *partner = cc != nullptr ? connector_getmyproxycc(cc) : nullptr;
    return smpp_handle_dlr(ct, op, resp, partner);
}

int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp, connectorchild_t *partner) {
    static const char *const kFn = "smpp_handle_dlr";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    dlrinfo_t *info = dlrinfo_create();
    // Without memory the receipt is refused with a system error instead of being acknowledged and
    // lost.
    if (info == nullptr) return SMPP_STATUS_SYSERR;
    info->mess = smpp_op_message(op, &info->messlen);
    if (CCLOG_ON(cc, XLOG_FAC_DLR | XLOG_INFO)) {
        logsafe_t s;
        CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s message=\"%s\"\n", kFn, cc->nameno,
              log_safe(&s, info->mess, info->messlen));
    }
    // The result is not needed: a text that gave no status can still be completed by the TLV on
    // the next line.
    smpp_handle_dlr_body(cc, info);
    // A message_state above 0 wins over the stat word, even when that word was recognised.
    if (op->message_state2 > 0) info->status = static_cast<zrp_status_t>(smpp_statustozrp(op->message_state2));
    if (info->status == ZRP_STATUS_NOT_SET) {
        vbuf_owner w;
        vbuf_append(&w, "unrecognized status `");
        vbuf_appendbuf(&w, &info->statustext);
        vbuf_append(&w, "' in DLR on connector `");
        vbuf_append(&w, c != nullptr && c->name != nullptr ? c->name : "");
        vbuf_append(&w, "'");
        vbuf_owner user;
        connector_get_username(cc, &user);
        if (vbuf_length(&user) > 0) {
            vbuf_append(&w, " for user `");
            vbuf_appendbuf(&w, &user);
            vbuf_append(&w, "'");
        }
        periodic_entry(cc, XLOG_FAC_DLR | XLOG_WARNING, &w);
        vbuf_freeptr(&user);
        vbuf_freeptr(&w);
        // Freed here because info has not been handed on; after the extraction call below this
        // function no longer uses or frees it.
        dlrinfo_free(info);
        return 0;
    }
    int cflags1 = c != nullptr ? connector_getflags(c, 1) : 0;
    int cflags0 = c != nullptr ? connector_getflags(c, 0) : 0;
    // The TLV's id replaces the one from the text, unless the connector's flag says to keep the
    // text's.
    if ((cflags1 & CF1_DLR_IGNORE_RECEIPTED_MESSAGE_ID) == 0 && vbuf_length(&op->receipted_message_id) > 0) {
        vbuf_init(&info->keyword);
        vbuf_appendbuf(&info->keyword, &op->receipted_message_id);
    }
    // A receipt travels back to the sender, so its destination is the source of the message it
    // reports on. Under CF0_REVDLR_IN the addresses are taken as they stand.
    const char *src = vbuf_tostring(&op->destaddr);
    const char *dst = vbuf_tostring(&op->sourceaddr);
    if ((cflags0 & CF0_REVDLR_IN) != 0) {
        src = vbuf_tostring(&op->sourceaddr);
        dst = vbuf_tostring(&op->destaddr);
    }
    // The value is a network type byte and a two-byte code, high byte first: 03 00 15 gives 0 *
    // 256 + 21 = 21. The type is not kept. Reading through unsigned char keeps bytes above 127
    // from turning negative.
    if (vbuf_length(&op->network_error_code) == 3) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(vbuf_tostring(&op->network_error_code));
        info->network_error = b[1] * 256 + b[2];
        CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s got network error code %d\n", kFn, cc->nameno,
              info->network_error);
    }
    if (vbuf_strcmp(&op->destaddr, "HLR") == 0) {
        int len = 0;
        const char *mccmnc = zrp_oh_get2(&op->oh, SMPP_TAG_HLR_MCCMNC, &len);
        // The first three characters are the MCC and the rest the MNC: "26201" gives "262" and
        // "01". A length of exactly 3 leaves the MNC empty. Both replace what the text gave.
        if (mccmnc != nullptr && len > 2) {
            vbuf_init(&info->mcc);
            vbuf_append2(&info->mcc, mccmnc, 3);
            vbuf_init(&info->mnc);
            vbuf_append2(&info->mnc, mccmnc + 3, len - 3);
        }
        const char *imsi = zrp_oh_get2(&op->oh, SMPP_TAG_HLR_IMSI, &len);
        if (imsi != nullptr) {
            vbuf_init(&info->imsi);
            vbuf_append2(&info->imsi, imsi, len);
        }
        if ((vbuf_length(&info->mcc) > 0 || vbuf_length(&info->mnc) > 0) &&
            CCLOG_ON(cc, XLOG_FAC_DLR | XLOG_INFO)) {
            logsafe_t s[6];
            auto safe = [&s](int i, const vbuf_t *v) { return log_safe(&s[i], vbuf_tostring(v), vbuf_length(v)); };
            CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO,
                  "%s: %s got hlr response mcc `%s' mnc `%s' msc `%s' imsi `%s' for source `%s' dest `%s'\n", kFn,
                  cc->nameno, safe(0, &info->mcc), safe(1, &info->mnc), safe(2, &info->msc), safe(3, &info->imsi),
                  safe(4, &op->sourceaddr), safe(5, &op->destaddr));
        }
    }
    // Borrowed, as is the delayed pointer below: they point into the caller's op and resp and last
    // only as long as those do.
    info->oh = &op->oh;
    vbuf_appendbuf(&info->service_type, &op->service_type);
    info->delayed = resp != nullptr ? &resp->delayed : nullptr;
    info->proxydata = smpp_pd_create(op->header.command_id, op->header.trn, cc);
    if (partner != nullptr) info->post_response = smpp_hooks()->post_response;
    if (resp != nullptr) {
        // A receipt that may have overtaken its answer is answered later.
        info->cc = cc;
        info->answer = smpp_dlr_answer;
        // What smpp_dlr_answer needs to rebuild the response header without op, together with the
        // number of the connection the receipt came on.
        info->answer_operation = op->header.command_id;
        info->answer_trn = static_cast<int>(op->header.trn);
        info->answer_conn = __atomic_load_n(&cc->readerno, __ATOMIC_SEQ_CST);
    }
    // Only a receipt without a partner and with a resp takes the variant that may postpone the
    // work; every other one is extracted at once.
    int found = partner == nullptr && resp != nullptr ? dlr_extract_and_send_later(cc, src, dst, info)
                                                      : dlr_extract_and_send(cc, src, dst, info, nullptr);
    if (found == 2) {
        // Marks the response as delayed, so the 0 returned here is not the final answer; that one
        // comes through info->answer.
        if (resp != nullptr) resp->delayed = 1;
        return 0;
    }
    if (found < 0) {
        // Not stored: the centre keeps the receipt and sends it again.
        if (resp != nullptr) resp->delayed = 0;
        // A temporary application error, as opposed to INVMSGID below, which rejects the id
        // itself.
        return SMPP_STATUS_RX_T_APPN;
    }
    // Without a partner a result of 0 is acknowledged like a positive one; the difference matters
    // only for a proxied receipt.
    if (partner == nullptr) {
        if (resp != nullptr) resp->delayed = 0;
        return 0;
    }
    // The partner took the receipt, so the answer waits for the partner's own response.
    if (found != 0) {
        if (resp != nullptr) resp->delayed = 1;
        return 0;
    }
    return SMPP_STATUS_INVMSGID;
}

void smpp_dlr_answer(dlrinfo_t *info, int result) {
    static const char *const kFn = "smpp_dlr_answer";
    if (info == nullptr || result == -2) return;
    connectorchild_t *cc = info->cc;
    if (cc == nullptr) return;
    // Only on the connection the receipt came on: a later one never saw
    // the request (the centre sends it again there).
    if (__atomic_load_n(&cc->readerno, __ATOMIC_SEQ_CST) != info->answer_conn || cc_getstate(cc) != OQATHREADSTATE_BOUND) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s the session of trn %d has ended, no answer\n", kFn, cc->nameno,
              info->answer_trn);
        return;
    }
    smpp_op_t respop;
    char buf[SMPP_RESP_BUFSIZE];
    smpp_op_init(&respop, buf, sizeof buf);
    // The request's id with the response bit set, and the request's number repeated, let the
    // centre pair the answer with its receipt.
    respop.header.command_id = info->answer_operation | SMPP_RESP;
    respop.header.trn = static_cast<uint32_t>(info->answer_trn);
    // Any negative result other than -2, which returned above, asks the centre to try again later.
    respop.header.command_status = result < 0 ? SMPP_STATUS_RX_T_APPN : SMPP_STATUS_OK;
    smpp_build_response(cc, &respop);
    // Not the writer: the answer is queued for it, and the answers of a
    // worker's round go out together (a bound view: an unbound one would
    // write each at once, a system call per receipt on the centre's
    // connection, in the way of the writer's and the reader's).
    connectorthread_t view{};
    view.cc = cc;
    view.state = OQATHREADSTATE_BOUND;
    smpp_push_record(&view, &respop.header, &respop.data, nullptr);
    smpp_op_clear(&respop);
}

void smpp_hex_to_decimal(connectorthread_t *ct, vbuf_t *id) {
    static const char *const kFn = "smpp_hex_to_decimal";
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    int len = vbuf_length(id);
    if (id == nullptr || len == 0) return;
    const char *text = vbuf_tostring(id);
    // The id is the message centre's: shown safe in every line below.
    logsafe_t shown;
    // The printable copy is made only when a line below is sure to want it. The failure branches
    // build it anew, because it may be empty here.
    const char *safe = CCLOG_ON(cc, XLOG_DEBUG) || len > 32 ? log_safe(&shown, text, len) : "";
    CCLOG(cc, XLOG_DEBUG, "%s: %s hex decoding `%s', with length %d\n", kFn, cc_nameno(cc, "(none)"), safe, len);
    // 32 digits are 128 bits, the most the arithmetic below can hold.
    if (len > 32) {
        CCLOG(cc, XLOG_WARNING, "%s: %s cannot hex decode `%s', it is too long\n", kFn, cc_nameno(cc, "(none)"), safe);
        return;
    }
    vbuf_owner out;
    // Up to 15 digits are parsed in one go: "1F" becomes "31".
    if (len < 16) {
        unsigned __int128 v = 0;
        if (!parse_hex(text, len, &v)) {
            // Not hexadecimal: leave the id as the centre gave it.
            CCLOG(cc, XLOG_WARNING, "%s: %s cannot hex decode `%s'\n", kFn, cc_nameno(cc, "(none)"),
                  log_safe(&shown, text, len));
            return;
        }
        append_u128(&out, v);
        CCLOG(cc, XLOG_DEBUG, "%s: %s decoded into `%s'\n", kFn, cc_nameno(cc, "(none)"), vbuf_tostring(&out));
    } else {
        // From the right: 12 low digits, up to 12 middle, the rest high.
        unsigned __int128 low = 0, mid = 0, high = 0;
        // 32 digits split into 8 high, 12 middle and 12 low; 20 digits into 0, 8 and 12, where the
        // empty high part parses as 0.
        int midlen = len - 12 > 12 ? 12 : len - 12;
        int highlen = len - 12 - midlen;
        if (!parse_hex(text + len - 12, 12, &low) || !parse_hex(text + highlen, midlen, &mid) ||
            !parse_hex(text, highlen, &high)) {
            CCLOG(cc, XLOG_WARNING, "%s: %s cannot hex decode `%s'\n", kFn, cc_nameno(cc, "(none)"),
                  log_safe(&shown, text, len));
            return;
        }
        // Twelve hexadecimal digits are 48 bits, hence the shifts by 48 and 96. A 1 followed by 12
        // zeros, padded to 16 digits, has middle 1 and low 0 and gives 281474976710656.
        append_u128(&out, (high << 96) + (mid << 48) + low);
        CCLOG(cc, XLOG_DEBUG, "%s: %s decoded 128 bits into `%s'\n", kFn, cc_nameno(cc, "(none)"), vbuf_tostring(&out));
    }
    // Replaced only after a full decode. The result is built in a separate buffer because text
    // points into id until this line.
    vbuf_init(id);
    vbuf_appendbuf(id, &out);
}

// ---- outgoing receipts ---------------------------------------------------------

void smpp_dlr_format_text(vbuf_t *out, int format, const char *id, const char *sdate, const char *ddate,
                          const char *stat, const char *err, const char *text, int textlen) {
    if (format < 0 || format >= SMPP_DLR_TEXT_FORMATS) format = 0;
    if (id == nullptr) id = "";
    if (sdate == nullptr) sdate = "";
    if (ddate == nullptr) ddate = "";
    if (stat == nullptr) stat = "";
    if (err == nullptr) err = "";
    // The order of these steps matters: a null text gets length 0 first, so strlen never sees it.
    // A negative length means NUL-terminated: -1 with 30 characters becomes 30, then 20.
    if (text == nullptr) textlen = 0;
    if (textlen < 0) textlen = static_cast<int>(strlen(text));
    if (textlen > 20) textlen = 20;
    if (text == nullptr) text = "";
    // The formats differ in which optional fields they carry, but keep the field order that
    // kReceiptExpression expects. The precision on the dates cuts them to YYMMDDhhmm, and the one
    // on text means it needs no NUL.
    switch (format) {
    case 0:
        appendf(out, "id:%s sub:001 dlvrd:001 submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s",
                 id, sdate, ddate, stat, err, textlen, text);
        break;
    case 1:
        appendf(out, "id:%s submit date:%.10s done date:%.10s stat:%s err:%s", id, sdate, ddate, stat,
                 err);
        break;
    case 2:
        appendf(out, "id:%s submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s", id, sdate,
                 ddate, stat, err, textlen, text);
        break;
    case 3: appendf(out, "id:%s submit date:%.10s done date:%.10s stat:%s", id, sdate, ddate, stat); break;
    case 4:
        appendf(out, "id:%s submit date:%.10s done date:%.10s stat:%s text:%.*s", id, sdate, ddate, stat,
                 textlen, text);
        break;
    case 5: appendf(out, "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s", id, ddate, stat, err); break;
    case 6:
        appendf(out, "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s text:%.*s", id, ddate, stat,
                 err, textlen, text);
        break;
    // Reached by format 7 only, as others were set to 0 above. The prefix 20 and twelve characters
    // make a date of fourteen digits with century and seconds.
    default:
        appendf(out, "id:%s submit date:20%.12s done date:20%.12s stat:%s err:%s", id, sdate, ddate,
                 stat, err);
        break;
    }
}

void smpp_dlr_err(vbuf_t *out, int status, int code, int hex) {
    char buf[16];
    // A delivered message reports 000 whatever code was stored with it.
    if (status == ZRP_STATUS_DELIVERED || code < 0) code = 0;
    // Three digits are a minimum, not a limit: 21 gives "021", or "015" in hexadecimal, and 1234
    // keeps all four digits.
    snprintf(buf, sizeof buf, hex ? "%03x" : "%03d", code);
    vbuf_append(out, buf);
}

void smpp_dlr_id(connector_t *c, const QE *qe, vbuf_t *out) {
    vbuf_init(out);
    const char *in = qe != nullptr ? qe_option_get(qe, ZRP_KEY_MESSAGEIDIN) : nullptr;
    if (in == nullptr || in[0] == '\0') return;
    if (c != nullptr && (connector_getflags(c, 0) & CF0_HEXID) != 0) {
        char buf[32];
        // The stored id is read as a decimal number: "255" becomes "FF". Sixteen digits at most
        // fit the buffer easily.
        snprintf(buf, sizeof buf, "%llX", strtoull(in, nullptr, 10));
        vbuf_append(out, buf);
    } else {
        vbuf_append(out, in);
    }
}

void smpp_dlr_build_text(connector_t *c, const QE *qe, vbuf_t *out) {
    vbuf_init(out);
    int flags1 = c != nullptr ? connector_getflags(c, 1) : 0;
    vbuf_owner id;
    smpp_dlr_id(c, qe, &id);
    int status = qe_option_getint(qe, ZRP_KEY_STATUS, ZRP_STATUS_UNKNOWN);
    time_t start = qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0);
    // Submit and done times each fall back to the start time, so a report lacking one of them
    // still carries a date there.
    time_t submit = qe_option_gettime(qe, ZRP_KEY_SUBMITTS, start);
    time_t done = qe_option_gettime(qe, ZRP_KEY_DONETS, start);
    vbuf_t sdate, ddate, err;
    vbuf_init0(&sdate);
    vbuf_init0(&ddate);
    vbuf_init0(&err);
    calc_prototime(&sdate, submit, PROTOCOL_SMPP, nullptr, 0);
    calc_prototime(&ddate, done, PROTOCOL_SMPP, nullptr, 0);
    int code = qe_option_getint(qe, ZRP_KEY_BUFFEREDSTATUS, -1);
    // The default -1 marks a missing BUFFEREDSTATUS; a stored 0 counts as a value and keeps
    // MESSAGE_ERROR from being used.
    if (code < 0) code = qe_option_getint(qe, ZRP_KEY_MESSAGE_ERROR, 0);
    smpp_dlr_err(&err, status, code, (flags1 & CF1_DLR_ERR_HEX) != 0);
    int textlen = 0;
    const char *text = qe_option_get2(qe, ZRP_KEY_SMPP_DLR_TEXT, &textlen);
    // The formatter appends, which is why out was emptied at the top. A missing text arrives as
    // null and is written as an empty field.
    smpp_dlr_format_text(out, c != nullptr ? c->dlr_text_format : 0, vbuf_tostring(&id), vbuf_tostring(&sdate),
                         vbuf_tostring(&ddate), smpp_statustextfromzrp(status), vbuf_tostring(&err), text, textlen);
    vbuf_freeptr(&sdate);
    vbuf_freeptr(&ddate);
    vbuf_freeptr(&err);
}

int smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, const QE *qe) {
    int code = qe_option_getint(qe, ZRP_KEY_NETWORK_ERROR, -1);
    // A NETWORK_ERROR of 0 is not replaced by MESSAGE_ERROR; it ends at the next test, and op
    // keeps the field as it was.
    if (code < 0) code = qe_option_getint(qe, ZRP_KEY_MESSAGE_ERROR, 0);
    if (code < 1) return 0;
    CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "smpp_set_network_error_code: %s sending network_error_code %d\n",
          cc_nameno(cc, "(none)"), code);
    // 0x03 is SMPP's network type for GSM. The code follows high byte first, the layout
    // smpp_handle_dlr reads: 300 goes out as 03 01 2C.
    const unsigned char b[3] = {0x03, static_cast<unsigned char>((code >> 8) & 0xFF),
                                static_cast<unsigned char>(code & 0xFF)};
    vbuf_init(&op->network_error_code);
    vbuf_append2(&op->network_error_code, b, 3);
    return 1;
}

}  // extern "C"
