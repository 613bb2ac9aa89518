// Text recoding.  See recode.h.
#include "engine/recode.h"

#include "base/charset.h"
#include "base/log.h"
#include "engine/connectorconv.h"

namespace {

// Stack room per candidate: a concatenated message of several parts fits
// without touching the heap.
constexpr int kInlineRoom = 1024;

// One candidate buffer in the caller's frame.
using Candidate = connectorconv_stackbuf<kInlineRoom>;

// A run of characters a stripped candidate cannot hold becomes one blank.
void strip_run(vbuf_t *stripped, int *skip) {
    if (stripped != nullptr && *skip == 0) vbuf_appendbyte(stripped, ' ');
    *skip = 1;
}

// While the plain GSM or Latin-1 candidate lives, its stripped twin would
// hold the very same bytes, so only the plain one is written; when it dies
// the twin takes over what it held.
void mirror_dies(vbuf_t **plain, vbuf_t *stripped) {
    if (stripped != nullptr) vbuf_appendbuf(stripped, *plain);
    *plain = nullptr;
}

// Writes the character's GSM codes; false (nothing written) when the
// alphabet lacks it.
bool append_gsm(vbuf_t *v, int cp) {
    int before = vbuf_length(v);
    return vbuf_append_gsm7(v, cp) > before;
}

void read_gsm(const unsigned char *s, int len, recode_output_t *state) {
    bool escape = false;
    for (int i = 0; i < len; i++) {
        int b = s[i];
        if (b > 127) {
            xlog(XLOG_DEBUG2, "%s: read invalid gsm byte 0x%02x\n", "recode_read", b);
            escape = false;
            continue;
        }
        int cp;
        if (escape) {
            escape = false;
            cp = gsm_to_iso88591_2[b];
            if (cp < 0) {
                // An extension code without meaning: show the base character
                // and read on, so one bad pair never cuts the text.
                xlog(XLOG_DEBUG2, "%s: read invalid gsm char 0x%02x\n", "recode_read", b);
                cp = gsm_to_unicode[b];
            }
        } else {
            cp = gsm_to_unicode[b];
            if (cp == -2) {
                escape = true;
                continue;
            }
        }
        recode_appender(state, cp >= 0 ? cp : ' ');
    }
}

// Reads UCS-2 or UTF-8 through the foundation's readers; what they refuse
// ends the text, which is reported rather than dropped in silence.
template <int (*Next)(conv_t *)>
void read_unicode(const void *text, int len, const char *name, recode_output_t *state) {
    conv_t c;
    conv_init(&c, text, len);
    for (int cp = Next(&c); cp >= 0; cp = Next(&c)) recode_appender(state, cp);
    if (c.pos < c.len)
        xlog(XLOG_WARNING, "%s: invalid %s at byte %d of %d, the rest is dropped\n",
             "recode_read", name, c.pos, c.len);
}

}  // namespace

extern "C" {

void recode_appender(recode_output_t *st, int cp) {
    if (st->vbuf_utf8_p != nullptr) vbuf_append_utf8(st->vbuf_utf8_p, cp);
    if (st->vbuf_utf8_json_p != nullptr) vbuf_append_json_from_ucs2_char(st->vbuf_utf8_json_p, cp);
    if (st->vbuf_utf16_p != nullptr) {
        if (cp > 0x10FFFF)
            st->vbuf_utf16_p = nullptr;
        else
            vbuf_append_utf16(st->vbuf_utf16_p, cp);
    }
    if (st->vbuf_latin1_p != nullptr) {
        if (cp < 256) {
            vbuf_appendbyte(st->vbuf_latin1_p, cp);
        } else {
            mirror_dies(&st->vbuf_latin1_p, st->vbuf_stripped_latin1_p);
            strip_run(st->vbuf_stripped_latin1_p, &st->stripped_latin1_skip);
        }
    } else if (st->vbuf_stripped_latin1_p != nullptr) {
        if (cp < 256) {
            vbuf_appendbyte(st->vbuf_stripped_latin1_p, cp);
            st->stripped_latin1_skip = 0;
        } else {
            strip_run(st->vbuf_stripped_latin1_p, &st->stripped_latin1_skip);
        }
    }
    if (st->vbuf_gsm_p != nullptr) {
        if (!append_gsm(st->vbuf_gsm_p, cp)) {
            mirror_dies(&st->vbuf_gsm_p, st->vbuf_stripped_gsm7_p);
            strip_run(st->vbuf_stripped_gsm7_p, &st->stripped_gsm7_skip);
        }
    } else if (st->vbuf_stripped_gsm7_p != nullptr) {
        if (append_gsm(st->vbuf_stripped_gsm7_p, cp))
            st->stripped_gsm7_skip = 0;
        else
            strip_run(st->vbuf_stripped_gsm7_p, &st->stripped_gsm7_skip);
    }
}

void recode_read(const void *text, int len, int srccode, recode_output_t *state) {
    if (state == nullptr || text == nullptr || len <= 0) return;
    const auto *s = static_cast<const unsigned char *>(text);
    switch (srccode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1:
        for (int i = 0; i < len; i++) recode_appender(state, s[i]);
        break;
    case CHARCODE_GSM7:
        read_gsm(s, len, state);
        break;
    case CHARCODE_UCS2:
        read_unicode<get_ucs2>(text, len, "UCS-2", state);
        break;
    case CHARCODE_UTF8:
        read_unicode<get_utf8>(text, len, "UTF-8", state);
        break;
    default:
        xlog(XLOG_WARNING, "%s: can't read character code %d, %d bytes dropped\n", "recode_read",
             srccode, len);
        break;
    }
}

int recode(const void *text, int len, int srccode, vbuf_t *out, uint32_t allowed) {
    if (out == nullptr) return 0;
    Candidate gsm, stripped_gsm, latin1, stripped_latin1, utf8, json, utf16;
    recode_output_t st{};
    // GSM text is held one septet a byte whether the protocol writes it so
    // or packs it into a TPDU (the GSM modem connector): either form is a
    // GSM candidate.
    if (allowed & (ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_GSM_PACKED)) {
        st.vbuf_gsm_p = &gsm.v;
        st.vbuf_stripped_gsm7_p = &stripped_gsm.v;
    }
    if (allowed & ZRP_ENCODING_LATIN1) {
        st.vbuf_latin1_p = &latin1.v;
        st.vbuf_stripped_latin1_p = &stripped_latin1.v;
    }
    if (allowed & ZRP_ENCODING_UTF8) st.vbuf_utf8_p = &utf8.v;
    if (allowed & ZRP_ENCODING_UTF8_JSON) st.vbuf_utf8_json_p = &json.v;
    if (allowed & ZRP_ENCODING_UTF16) st.vbuf_utf16_p = &utf16.v;

    recode_read(text, len, srccode, &st);

    // UTF-8 allowed: UTF-16 instead when it survived and is strictly shorter.
    vbuf_t *unicode = st.vbuf_utf8_p;
    int unicode_code = CHARCODE_UTF8;
    if (unicode != nullptr && st.vbuf_utf16_p != nullptr &&
        vbuf_length(st.vbuf_utf16_p) < vbuf_length(unicode)) {
        unicode = st.vbuf_utf16_p;
        unicode_code = CHARCODE_UCS2;
    }
    // The first candidate alive wins, in this order.
    const struct {
        vbuf_t *text;
        int code;
    } choice[] = {
        {st.vbuf_gsm_p, CHARCODE_GSM7},
        {st.vbuf_latin1_p, CHARCODE_LATIN1},
        {unicode, unicode_code},
        {st.vbuf_utf8_json_p, CHARCODE_UTF8},
        {st.vbuf_utf16_p, CHARCODE_UCS2},
        {st.vbuf_stripped_gsm7_p, CHARCODE_GSM7},
        {st.vbuf_stripped_latin1_p, CHARCODE_LATIN1},
    };
    for (const auto &c : choice) {
        if (c.text != nullptr) {
            vbuf_appendbuf(out, c.text);
            return c.code;
        }
    }
    return CHARCODE_UNKNOWN;
}

int recode_keep_it(int srccode, uint32_t allowed, int direction) {
    const uint32_t convert_always = ZRP_ENCODING_UTF8_JSON | ZRP_ENCODING_HEX;
    if (srccode == CHARCODE_8BIT && (allowed & ZRP_ENCODING_HEX)) return 1;
    if (allowed & convert_always) return 0;
    if (srccode == CHARCODE_8BIT) return 1;
    if (srccode == CHARCODE_LATIN1 && allowed == ZRP_ENCODING_LATIN1) return 1;
    if (srccode == CHARCODE_GSM7 && allowed == ZRP_ENCODING_GSM_DEFAULT) return 1;
    if (direction != MAPPINGTYPE_IN) return 0;
    if (srccode < 0) return 1;
    switch (srccode) {
    case CHARCODE_GSM7:
        return (allowed & ZRP_ENCODING_GSM_DEFAULT) ? 1 : 0;
    case CHARCODE_LATIN1:
        return (allowed & ZRP_ENCODING_LATIN1) ? 1 : 0;
    case CHARCODE_UCS2:
        return (allowed & ZRP_ENCODING_UTF16) ? 1 : 0;
    case CHARCODE_UTF8:
        return (allowed & ZRP_ENCODING_UTF8) ? 1 : 0;
    default:
        return 0;
    }
}

}  // extern "C"
