// Connector text, validity period and keyword.  See connectortext.h.
#include "engine/connectortext.h"

#include <limits.h>

#include "base/charset.h"
#include "base/lock.h"
#include "base/log.h"
#include "engine/connectorconv.h"
#include "engine/connectorlog.h"
#include "model/mapping.h"
#include "model/subst.h"

// Converts message text between character codes and applies a connector's own text rules to it.
// Received and sent text each pass through a wrapper that picks source and target codes and then
// calls connector_formatmessage2 for the shared work. The receiving wrapper writes text and code
// back into the QE, while the sending one fills the caller's buffer and leaves the QE's message
// alone. Separate helpers settle the validity period, the keyword and the credit check. This
// global is the fallback code for the whole process; 0 states no preference.
int default_charcode_text = 0;


namespace {

// The stack room of a received text: one whole concatenated message.
constexpr int kReceiveRoom = 4096;
// The stack room of the mapping work buffer.
constexpr int kMappingRoom = 1024;

template <int N>
using StackBuf = connectorconv_stackbuf<N>;

// The two buffers must be distinct, since the target is reset before the copy.
void replace_content(vbuf_t *out, const vbuf_t *with) {
    vbuf_init(out);
    vbuf_appendbuf(out, with);
}

// The quoted reply goes in the code the output already has: mixing one
// byte-wide separator into UCS-2 text, or Latin-1 into GSM text, would
// corrupt the message.
void append_quoted_reply(connector_t *c, const char *quoted, int quotedlen, int code, vbuf_t *out) {
    static const char kDefaultSeparator[] = "--- Original message below ---";
    // Each piece is converted on its own because the sources differ: the separators are read as
    // Latin-1, the quoted text as UTF-8. The result is the reply, an empty line, the separator
    // line and then the quoted text.
    xstrcharset2("\n\n", 2, CHARCODE_LATIN1, code, out);
    int seplen = 0;
    const char *sep = connector_option_get2(c, ZRP_KEY_QUOTEDREPLY_SEPARATOR, &seplen);
    if (sep != nullptr)
        xstrcharset2(sep, seplen, CHARCODE_LATIN1, code, out);
    else
        xstrcharset2(kDefaultSeparator, sizeof kDefaultSeparator - 1, CHARCODE_LATIN1, code, out);
    xstrcharset2("\n", 1, CHARCODE_LATIN1, code, out);
    xstrcharset2(quoted, quotedlen, CHARCODE_UTF8, code, out);
}

// Maps the text through the connector's table for the direction; the text
// changes only when the mapping ran.
void apply_mapping(const mapping_t *m, int direction, vbuf_t *text) {
    if (m == nullptr || !mapping_for(m, static_cast<mappingtype_t>(direction))) return;
    StackBuf<kMappingRoom> work;
    // Reserves twice the input length up front, so a 700-byte text asks for 1400 bytes, more than
    // the stack room.
    vbuf_ensure(&work.v, 2 * vbuf_length(text));
    if (mapping_apply(m, static_cast<mappingtype_t>(direction), text, &work.v) >= 0)
        replace_content(text, &work.v);
}

// Runs a substitution list over the whole text (NUL bytes included); the
// text changes only when a substitution ran.
void apply_sublist(const sublist_t *list, vbuf_t *text) {
    if (list == nullptr) return;
    vbuf_t result;
    vbuf_init0(&result);
    if (sublist_exec2(list, vbuf_tostring(text), vbuf_length(text), &result) > 0)
        replace_content(text, &result);
    vbuf_freeptr(&result);
}

}  // namespace

extern "C" {

// Picks the code to aim for. Unknown, GSM7 and Latin-1 give way to any positive preference, while
// UCS2 and UTF-8 can only be exchanged for each other. So Latin-1 with a UTF-8 preference gives
// UTF-8, but UCS2 with a Latin-1 preference stays UCS2. Other codes, such as 8-bit, come back
// unchanged.
int charcode_other(int charcode, int text_charcode) {
    int result = charcode;
    if (charcode == CHARCODE_UNKNOWN || charcode == CHARCODE_GSM7 || charcode == CHARCODE_LATIN1) {
        if (text_charcode > 0) result = text_charcode;
    } else if (charcode == CHARCODE_UCS2 && text_charcode == CHARCODE_UTF8) {
        result = CHARCODE_UTF8;
    } else if (charcode == CHARCODE_UTF8 && text_charcode == CHARCODE_UCS2) {
        result = CHARCODE_UCS2;
    }
    if (result != charcode)
        xlog(XLOG_DEBUG2, "%s: text_charcode is %d (%s), returning that\n", "charcode_other", result,
             charset_name(result));
    else
        xlog(XLOG_DEBUG2, "%s: incoming charcode is %d (%s), returning that\n", "charcode_other",
             result, charset_name(result));
    return result;
}

int connector_getcharcode(connector_t *c, const QE *qe) {
    // INT_MIN marks a missing option, so a stored 0 is returned as it is and does not fall back to
    // the default.
    int code = qe_option_getint(qe, ZRP_KEY_CHARCODE, INT_MIN);
    if (code != INT_MIN) {
        CLOG(c, XLOG_DEBUG2, "%s: %s return qe->charcode %d\n", "connector_getcharcode", connectorconv_cname(c),
             code);
        return code;
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s return default_charcode_text %d\n", "connector_getcharcode",
         connectorconv_cname(c), default_charcode_text);
    return default_charcode_text;
}

// Builds the text in a fixed order: narrow the allowed encodings, produce the body, add the quoted
// reply, map, substitute. The return value is the code to report for the output, which may differ
// from dstcode.
int connector_formatmessage2(connector_t *c, QE *qe, int srccode, int dstcode, uint32_t allowed,
                             int direction, const void *text, int len, vbuf_t *out) {
    static const char kFn[] = "connector_formatmessage2";
    if (out == nullptr) return CHARCODE_UNKNOWN;
    vbuf_init(out);
    // A missing text counts as empty and is no error; a forced message or a quoted reply can still
    // fill the output.
    if (text == nullptr || len < 0) len = 0;
    int flags[3] = {0, 0, 0};
    if (c != nullptr) connector_get_all_flags(c, flags);
    const char *name = connectorconv_cname(c);
    CLOG(c, XLOG_DEBUG2, "%s: %s src-charcode=%d (%s), qe-charcode=%d dest-charcode %d, convert? %s\n",
         kFn, name, srccode, charset_name(srccode), qe_option_getint(qe, ZRP_KEY_CHARCODE, 0),
         dstcode, (flags[1] & CF1_CHARCODE_CONVERT) ? "yes" : "no");
    CLOG(c, XLOG_DEBUG2, "%s: %s from charcode %d (%s) to one of 0x%02x\n", kFn, name, srccode,
         charset_name(srccode), allowed);

    // The text may have been recoded since it arrived, so the restriction below goes by the
    // recorded original code and uses srccode only when none was recorded.
    int original = qe_option_getint(qe, ZRP_KEY_ORIGINAL_CHARCODE, INT_MIN);
    if (original == INT_MIN) original = srccode;
    CLOG(c, XLOG_DEBUG2, "%s: %s original charcode is %d (%s)\n", kFn, name, original,
         charset_name(original));
    if ((original == CHARCODE_UCS2 || original == CHARCODE_UTF8) &&
        (flags[1] & CF1_DISABLE_UCS2_DOWNGRADE)) {
        // Keeps Unicode text from being reduced to a smaller character set. With GSM, UTF-8 and
        // UTF-16 allowed and a UCS2 original, this mask leaves UTF-8 and UTF-16, and the next step
        // drops UTF-8. If UTF-16 was not allowed, UTF-8 stays as the way out.
        allowed &= ZRP_ENCODING_UTF8 | ZRP_ENCODING_UTF16 | ZRP_ENCODING_UTF8_JSON |
                   ZRP_ENCODING_RAW | ZRP_ENCODING_HEX;
        if (original == CHARCODE_UCS2 && (allowed & ZRP_ENCODING_UTF16))
            allowed &= ~static_cast<uint32_t>(ZRP_ENCODING_UTF8);
        if (original == CHARCODE_UTF8 && (allowed & ZRP_ENCODING_UTF8))
            allowed &= ~static_cast<uint32_t>(ZRP_ENCODING_UTF16);
        CLOG(c, XLOG_DEBUG2, "%s: %s restricting original unicode to to one of 0x%02x\n", kFn, name,
             allowed);
    }

    int result;
    int forcedlen = 0;
    const char *forced = connector_foption_get2(c, ZRP_KEY_MESSAGE, &forcedlen);
    if (forced != nullptr) {
        // The configured message replaces the text and is copied without conversion, so its bytes
        // must already be in dstcode.
        vbuf_append2(out, forced, forcedlen);
        result = dstcode;
    } else if (recode_keep_it(srccode, allowed, direction)) {
        int n = len;
        if (srccode == CHARCODE_UCS2 && (n & 1)) n--;  // half a character
        vbuf_append2(out, text, n);
        result = srccode;
    } else {
        // The code is chosen from the allowed set here; dstcode has no say in this branch.
        result = recode(text, len, srccode, out, allowed);
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s encoded %d bytes into %d bytes in charset %d (%s)\n", kFn, name,
         len, vbuf_length(out), result, charset_name(result));

    // Despite the flag names, this return skips more than the mapping: the quoted reply, the
    // substitutions and the forced code are left out too. The test looks at the source code, not
    // at the code the text was converted to.
    if (((srccode == CHARCODE_UCS2 || srccode == CHARCODE_UTF8) && (flags[0] & CF0_NOUCS2MAPPING)) ||
        (srccode == CHARCODE_8BIT && (flags[0] & CF0_NOBINARYMAPPING)))
        return result;

    // Added before the mapping and the substitutions, so both also work on the quoted part.
    if (direction == MAPPINGTYPE_OUT) {
        int quotedlen = 0;
        const char *quoted = qe_option_get2(qe, ZRP_KEY_QUOTEDREPLY, &quotedlen);
        if (quoted != nullptr) append_quoted_reply(c, quoted, quotedlen, result, out);
    }
    if (c != nullptr) {
        // The substitutions see text that is already mapped, so their patterns must match the
        // mapped form. connector_getkeyword uses the opposite order.
        apply_mapping(c->mapping, direction, out);
        apply_sublist(c->regexp_message, out);
    }
    // Changes only the reported code; the bytes in the output stay as encoded above. INT_MIN means
    // no override, so 0 is a valid forced value.
    if (direction == MAPPINGTYPE_OUT && c != nullptr && c->force_charcode != INT_MIN) {
        CLOG(c, XLOG_DEBUG2, "%s: %s overriding with FORCE_CHARCODE %d\n", kFn, name,
             c->force_charcode);
        return c->force_charcode;
    }
    return result;
}

int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const void *text, int len) {
    static const char kFn[] = "connector_formatmessage_in";
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    int code = qe_option_getint(qe, ZRP_KEY_CHARCODE, 0);
    int default_in = c != nullptr ? c->default_charcode_text_in : 0;
    CLOG(c, XLOG_DEBUG2, "%s: %s qe-charcode %d connector default in %d global default %d\n", kFn,
         cc_nameno(cc), code, default_in, default_charcode_text);
    // The message's own code wins, then a positive connector default; 0 means that neither is
    // known.
    int src = code != 0 ? code : (default_in > 0 ? default_in : 0);
    int dst = charcode_other(src, default_charcode_text);
    if (dst != code) qe_option_replaceint(qe, ZRP_KEY_CHARCODE, dst);
    int soft = c != nullptr ? c->default_charcode_text_in_soft : 0;
    // Applied after dst was chosen, so the soft default changes how the bytes are read but not the
    // target code. It counts only when neither the message nor the connector's normal default
    // named a code.
    if (src == 0 && soft > 0) {
        CLOG(c, XLOG_DEBUG2, "%s: %s interpreting input as %d (%s)\n", kFn, cc_nameno(cc), soft,
             charset_name(soft));
        src = soft;
    }
    StackBuf<kReceiveRoom> buf;
    const uint32_t allowed = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF8 | ZRP_ENCODING_UTF16 |
                             ZRP_ENCODING_LATIN1;
    int result =
        connector_formatmessage2(c, qe, src, dst, allowed, MAPPINGTYPE_IN, text, len, &buf.v);
    // Replaces the provisional dst stored above with the code the text really ended up in, so that
    // code and message agree.
    qe_option_replaceint(qe, ZRP_KEY_CHARCODE, result);
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, vbuf_tostring(&buf.v), vbuf_length(&buf.v));
    // The length in bytes after conversion, which can differ from len.
    return vbuf_length(&buf.v);
}

// dstcode is output only and may be null; it receives the same code as the return value. The
// wanted code comes from the connector's outgoing default, and the encodings it supports limit the
// choice.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int srccode, int *dstcode,
                                vbuf_t *out) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    int default_out = c != nullptr ? c->default_charcode_text_out : 0;
    CLOG(c, XLOG_DEBUG2, "%s: %s src_charcode %d default out %d\n", "connector_formatmessage_out",
         cc_nameno(cc), srccode, default_out);
    int len = 0;
    const char *text = qe_option_get2(qe, ZRP_KEY_MESSAGE, &len);
    int dst = charcode_other(srccode, default_out);
    uint32_t allowed = c != nullptr ? c->supported_output_encodings : 0;
    int result =
        connector_formatmessage2(c, qe, srccode, dst, allowed, MAPPINGTYPE_OUT, text, len, out);
    if (dstcode != nullptr) *dstcode = result;
    return result;
}

// Settles the validity period in the order forced, message, connector default, then bounds it by
// the user's limits, and stores it in the QE. When no source gives a value, the QE is left
// untouched.
int connector_checkvp(connectorchild_t *cc, QE *qe, int vp) {
    static const char kFn[] = "connector_checkvp";
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (qe == nullptr) return 0;
    // Of the negative forced values only -2 has an effect, removing the option; the others count
    // as not forced.
    int forced = c != nullptr && c->force_vp != CONNECTOR_VP_UNSET ? c->force_vp : -1;
    if (forced == -2) {
        qe_option_delete(qe, ZRP_KEY_VP);
        CLOG(c, XLOG_DEBUG, "%s: %s Clearing the VP\n", kFn, cc_nameno(cc));
        return 0;
    }
    bool have = true;
    int value = 0;
    const char *source = "";
    // A forced period bypasses the user's limits, which are read only in the other branch.
    if (forced >= 0) {
        value = forced;
        source = "forced";
    } else {
        if (vp != CONNECTOR_VP_UNSET) {
            value = vp;
            source = "message";
        } else if (c != nullptr && c->default_vp != CONNECTOR_VP_UNSET) {
            value = c->default_vp;
            source = "default";
        } else {
            have = false;
        }
        connectorconv_hooks_t *h = connectorconv_hooks();
        int min_vp = 0, max_vp = 0;
        if (cc != nullptr) {
            // The lock covers the test of au and its use together; the limits are copied out so
            // that the comparisons can run without it.
            mutex_hold lock(cc->userlock);
            if (cc->au != nullptr) h->accessuser_vp_limits(cc->au, &min_vp, &max_vp);
        }
        // A message without validity period is below any minimum.
        if (min_vp > 0 && (!have || value < min_vp)) {
            if (!have) source = "user minimum";
            value = min_vp;
            have = true;
        }
        // Runs after the minimum, so the maximum wins a conflict: no period with limits 60 and 30
        // becomes 60, then 30. A maximum alone gives no period to a message that has none.
        if (max_vp > 0 && have && value > max_vp) value = max_vp;
    }
    if (!have) return 0;
    qe_option_replaceint(qe, ZRP_KEY_VP, value);
    CLOG(c, XLOG_DEBUG, "%s: %s Using %s vp = %d\n", kFn, cc_nameno(cc), source, value);
    return 0;
}

int connector_get_vp(connector_t *c, const QE *qe) {
    int vp = qe_option_getint(qe, ZRP_KEY_VP, CONNECTOR_VP_UNSET);
    // Caps only the returned value and leaves the QE as it is: 250 with a maximum of 100 is sent
    // as 100. A negative maximum means no cap, while 0 is a real one.
    if (c != nullptr && c->max_vp >= 0 && vp > c->max_vp) vp = c->max_vp;
    CLOG(c, XLOG_DEBUG2, "%s: %s qe `%s' is sent with vp %d\n", "connector_get_vp", connectorconv_cname(c),
         qe_id_s(qe), vp);
    return vp;
}

// Returns a copy that the caller must free, or null when the message has no keyword. The length is
// cleared first, so it is 0 whenever null is returned. The QE keeps its original keyword because
// the changes are made in a local buffer.
char *connector_getkeyword(connector_t *c, const QE *qe, int *len) {
    if (len != nullptr) *len = 0;
    int kwlen = 0;
    const char *kw = qe_option_get2(qe, ZRP_KEY_KEYWORD, &kwlen);
    if (kw == nullptr) return nullptr;
    StackBuf<256> keyword;
    vbuf_append2(&keyword.v, kw, kwlen);
    if (c != nullptr) {
        apply_sublist(c->regexp_keyword, &keyword.v);
        apply_mapping(c->mapping, MAPPINGTYPE_OUT, &keyword.v);
    }
    int n = vbuf_length(&keyword.v);
    char *copy = xstrndup(vbuf_tostring(&keyword.v), static_cast<size_t>(n));
    if (copy != nullptr && len != nullptr) *len = n;
    return copy;
}

// Asks the credit hook about one PDU and passes its result on. Any result other than 0 is also
// logged as a receive event under the user's name, which is fetched only then.
int cc_check_credits(connectorchild_t *cc) {
    int rc = connector_credit_hooks()->access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc == 0) return 0;
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    connector_log_event(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, 0, rc, vbuf_tostring(&user));
    vbuf_freeptr(&user);
    return rc;
}

}  // extern "C"
