// Queue-entry utilities, the text block and the queue files.  See queue.h.
#include "engine/queue.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "engine/connectoraddr.h"
#include "engine/connectordlr.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/connectortext.h"
#include "engine/orphans.h"
#include "engine/routelog.h"
#include "model/dns.h"
#include "model/tpdu.h"
#include "model/udh.h"
#include "store/dirinfo.h"
#include "store/qe_db.h"


namespace {

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

// ---- the text block -------------------------------------------------------------------------

// Keys whose values are written as hex in the text block.
bool hex_key(int key) {
    switch (key) {
    case 5: case 11: case 115: case 155: case 156: case 171: case 181: case 198: case 210: return true;
    default: return false;
    }
}

// Keys the text block writes in its own steps, never from the holder.
bool own_step_key(int key) {
    switch (key) {
    case 2: case 3: case 4: case 8: case 9: case 10: case 14: case 19: case 28: case 43: return true;
    default: return false;
    }
}

// A value as it may stand on one line: a value holding CR, LF or TAB has
// them (and the backslash) escaped.
void append_value(vbuf_t *out, const char *v, int len) {
    if (v == nullptr || len <= 0) return;
    // The common case is copied in one piece. Otherwise the value is escaped byte by byte: the
    // three bytes a, TAB, backslash come out as a\t\\.
    if (memchr(v, '\n', len) == nullptr && memchr(v, '\r', len) == nullptr && memchr(v, '\t', len) == nullptr) {
        vbuf_append2(out, v, len);
        return;
    }
    for (int i = 0; i < len; i++) {
        switch (v[i]) {
        case '\\': vbuf_append2(out, "\\\\", 2); break;
        case '\n': vbuf_append2(out, "\\n", 2); break;
        case '\r': vbuf_append2(out, "\\r", 2); break;
        case '\t': vbuf_append2(out, "\\t", 2); break;
        default: vbuf_appendbyte(out, static_cast<unsigned char>(v[i])); break;
        }
    }
}

void start_line(vbuf_t *out, int key) {
    // The line break goes before each line but the first, so the block has no closing one until
    // qe_print adds it.
    if (vbuf_length(out) > 0) vbuf_appendbyte(out, '\n');
    vbuf_appendint(out, key);
    vbuf_appendbyte(out, '\t');
}

void line_text(vbuf_t *out, int key, const char *v, int len) {
    start_line(out, key);
    append_value(out, v, len);
}

// A null text still gives a line, with the key and an empty value.
void line_str(vbuf_t *out, int key, const char *v) { line_text(out, key, v, v != nullptr ? static_cast<int>(strlen(v)) : 0); }

void line_int(vbuf_t *out, int key, long long value) {
    start_line(out, key);
    char num[32];
    int n = snprintf(num, sizeof num, "%lld", value);
    vbuf_append2(out, num, n);
}

void line_hex(vbuf_t *out, int key, const void *bytes, int len) {
    start_line(out, key);
    if (len > 0) vbuf_appendhex2(out, bytes, len);
}

// The option's text from the entry when it is set (the inline keys too).
const char *option_text(const QE *qe, int key, int *len) {
    const char *v = qe_option_get2(qe, key, len);
    return v;
}

void print_holder(connectorthread_t *ct, QE *qe, vbuf_t *out) {
    connector_t *c = ct->cc->connector;
    const bool system = (ct->connector_flags[0] & CF0_SYSTEM_OPTIONS) != 0;
    const bool custom = (ct->connector_flags[1] & CF1_ALLOW_CUSTOM_OPTIONS_OUT) != 0;
    // This sorts the entry's own holder, so printing changes the order of its options; the caller
    // must be free to modify the entry.
    zrp_oh_sort(&qe->oh);
    vbuf_t tmp;
    vbuf_init0(&tmp);
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        // Keys with a step of their own would otherwise stand in the block twice, once as stored
        // and once as the connector computes them.
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0 || own_step_key(o->key)) continue;
        if (!system && zrp_issystemkwh(zrp_getkwhfromkey(o->key))) continue;
        int len = 0;
        const char *v = zrp_option_get2(o, &len);
        if (hex_key(o->key)) {
            line_hex(out, o->key, v, len);
        } else if (o->key == ZRP_KEY_KEYWORD) {
            int klen = 0;
            // The keyword comes from the connector, not from the stored option, and the returned
            // text has to be freed here. When there is none, the line is written with an empty
            // value.
            char *kw = connector_getkeyword(c, qe, &klen);
            line_hex(out, o->key, kw, kw != nullptr ? klen : 0);
            oqa_free(kw);
        } else if (o->key == ZRP_KEY_SMPPOPTION || o->key == ZRP_KEY_CUSTOM_OPTION) {
            // Without the connector's permission the key is still written, but with an empty
            // value, so the content does not get out.
            if (!custom) {
                line_text(out, o->key, nullptr, 0);
                continue;
            }
            // One scratch buffer serves the whole loop. It is started anew for each option and
            // freed once at the end, so the loop must not be left by a return.
            vbuf_init(&tmp);
            zrp_option_print(o, &tmp, o->key == ZRP_KEY_CUSTOM_OPTION ? ZRP_FLAG_CUSTOM_OPTION : 0);
            line_text(out, o->key, vbuf_tostring(&tmp), vbuf_length(&tmp));
        } else {
            vbuf_init(&tmp);
            zrp_option_print(o, &tmp, 0);
            line_text(out, o->key, vbuf_tostring(&tmp), vbuf_length(&tmp));
        }
    }
    vbuf_freeptr(&tmp);
}

void print_address(connector_t *c, QE *qe, vbuf_t *out, const vbuf_t *addr, int sourcedest, int kaddr,
                   int kton, int knpi) {
    // Without an address there are no TON and NPI lines either.
    if (addr == nullptr || vbuf_length(addr) == 0) return;
    line_text(out, kaddr, vbuf_tostring(addr), vbuf_length(addr));
    int ton = connector_getaddrton(c, qe, sourcedest, 1, addr);
    int npi = connector_getaddrnpi(c, qe, sourcedest, 1, addr);
    // The value -1 means there is nothing to write; 0 is a real value and gets its line.
    if (ton != -1) line_int(out, kton, ton);
    if (npi != -1) line_int(out, knpi, npi);
}

void print_message(connectorthread_t *ct, QE *qe, vbuf_t *out) {
    int len = 0;
    const char *msg = qe_get_message(qe, &len, nullptr);
    if (msg == nullptr) return;
    connector_t *c = ct->cc->connector;
    int code = connector_getcharcode(c, qe);
    vbuf_t text;
    vbuf_init0(&text);
    int dst = code;
    // The conversion may end in another character code than it was asked for. The character code
    // and the DCS written below both follow the returned code, so they describe the converted text
    // and not the stored message.
    dst = connector_formatmessage_out(ct->cc, qe, code, &dst, &text);
    line_int(out, ZRP_KEY_CHARCODE, dst);
    int dcs = qe_calculate_dcs(ct, qe, dst);
    if (dcs >= 0) line_int(out, ZRP_KEY_DCS, dcs);
    line_hex(out, ZRP_KEY_MESSAGE, vbuf_tostring(&text), vbuf_length(&text));
    vbuf_freeptr(&text);
}

// ---- queue files ------------------------------------------------------------------------------

bool whole_int(const char *v, int *out) {
    if (v == nullptr || *v == '\0') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number fail.
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(v, &end, 10);
    if (end == v || *end != '\0' || errno == ERANGE) return false;
    // Digits only after an optional sign: strtoll also takes leading blanks.
    const char *p = v;
    if (*p == '-' || *p == '+') p++;
    if (*p < '0' || *p > '9') return false;
    // The two limits themselves are refused as well: 2147483646 is a number here, while 2147483647
    // is left for add_value to store as text.
    if (n <= INT_MIN || n >= INT_MAX) return false;
    *out = static_cast<int>(n);
    return true;
}

void add_value(QE *qe, int key, const char *v, int vlen) {
    switch (key) {
    case 5: case 11: case 115: case 116: case 171:
    case 14: {
        char bytes[QUEUE_FILE_MAX_BINARY + 1];
        // Two hex digits make one byte, so a value up to this length fits into `bytes`. A longer
        // one is dropped as a whole, not cut, and the rest of the entry is still loaded.
        if (vlen > 2 * QUEUE_FILE_MAX_BINARY) {
            xlog(XLOG_WARNING, "%s: value of key %d longer than %d bytes, skipped\n", "queues_loadfile", key,
                 QUEUE_FILE_MAX_BINARY);
            return;
        }
        int n = hex_decode2(v, bytes, vlen);
        // Key 14 goes into the entry's header structure; the other binary keys become plain
        // options.
        if (key == 14)
            qe_update_udh(qe, bytes, nullptr, n, 0);
        else
            qe_option_add2(qe, key, bytes, n);
        return;
    }
    case 16: qe_set_message_from_hex(qe, v, vlen); return;
    // These values stay text even when they are all digits. Below, whole_int would turn 0042 into
    // the number 42 and lose the leading zeros.
    case 1:
    case 2:
    case 8: qe_option_add2(qe, key, v, vlen); return;
    // A value the entry already has under these keys is removed first; the new one is then added
    // by the common code below.
    case 25:
    case 61:
    case 118: qe_option_delete(qe, key); break;
    default: break;
    }
    int n = 0;
    // Whatever is not a plain int is kept as text, so a number out of range is not lost.
    if (whole_int(v, &n))
        qe_option_addint(qe, key, n);
    else
        qe_option_add2(qe, key, v, vlen);
}

// "word blanks word" at the start of the line: the two words.
bool split_line(const char *line, std::string *key, const char **value, int *vlen) {
    const char *p = line;
    while (*p != '\0' && *p != ' ' && *p != '\t') p++;
    // A line that starts with a blank has no key, and a line with a single word has no value; both
    // are refused.
    if (p == line || (*p != ' ' && *p != '\t')) return false;
    key->assign(line, static_cast<size_t>(p - line));
    while (*p == ' ' || *p == '\t') p++;
    // The value ends at the next blank and the rest of the line is ignored: "3 4512 abc" gives the
    // key 3 and the value 4512. The value points into the line, so it is good only until the next
    // line is read.
    const char *v = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') p++;
    if (p == v) return false;
    *value = v;
    *vlen = static_cast<int>(p - v);
    return true;
}

int place(QE *qe, dirinfo_t *dirinfo) {
    // The entry belongs to queues_insert after this function, whether it ends on a connector or
    // among the orphans; the caller must drop its pointer.
    if (dirinfo != nullptr) dirinfo_addchild(dirinfo);
    // Logged when it was accepted, before it was saved.
    qe_mark_saved(qe);
    return queues_insert(qe);
}

// ---- shutdown ----------------------------------------------------------------------------------

void collect_list(void *value, void *arg) {
    // Only the pointer is collected. queues_flush uses this to get the lists under the queue lock
    // and to empty them after giving it up.
    static_cast<std::vector<list_t *> *>(arg)->push_back(static_cast<list_t *>(value));
}

}  // namespace

extern "C" {

// ---- entries ---------------------------------------------------------------------------------

void qe_unlink(QE *qe) {
    if (qe != nullptr) qe_db_remove(qe);
}

void qe_free2(QE *qe, int unlink) {
    if (qe == nullptr) return;
    // The stored record goes only when `unlink` is 1. Other callers, such as queue_clear after
    // saving, free the entry in memory and leave the record for the next start.
    if (unlink == 1) qe_unlink(qe);
    if (qe->domaininfo != nullptr) dns_releasedomain(qe->domaininfo);
    qe->domaininfo = nullptr;
    qe_free0(qe);
}

// This also removes the stored record. Use qe_free2 with 0 for an entry that has to come back
// after a restart.
void qe_free(QE *qe) { qe_free2(qe, 1); }

QE *qe_duplicate(const QE *qe) {
    if (qe == nullptr) return nullptr;
    QE *copy = qe_create_at_timeval(&qe->holduntil);
    if (copy == nullptr) return nullptr;
    qe_copy_options(copy, qe);
    copy->npdusacked = qe->npdusacked;
    copy->npdusnaked = qe->npdusnaked;
    copy->endmsecs = qe->endmsecs;
    // The store's marks describe the record of the original's id; the copy
    // has none.
    copy->flags = qe->flags & ~QE_FLAG_STORED;
    // The flags just copied include QE_FLAG_HELD, so the copy of a held message is held too.
    copy->instance = qe->instance;
    copy->tries = qe->tries;
    copy->wants_dlr = qe->wants_dlr;
    copy->deltime = qe->deltime;
    copy->endsecs = qe->endsecs;
    copy->dlr_post_response = qe->dlr_post_response;
    copy->post_response = qe->post_response;
    copy->retry_offset = qe->retry_offset;
    copy->proxydata_free = qe->proxydata_free;
    // `op` is copied only when the entry brings a function for it. Without one the pointer is not
    // shared, so two entries do not come to free the same object.
    if (qe->op != nullptr && qe->op_dup != nullptr) {
        copy->op = qe->op_dup(qe->op);
        copy->op_dup = qe->op_dup;
        copy->op_free = qe->op_free;
    }
    return copy;
}

time_t qe_addendtime(QE *qe) {
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    // A null entry is allowed: the caller then just gets the current second.
    if (qe != nullptr) {
        qe_option_replaceint(qe, ZRP_KEY_ENDSECS, static_cast<int>(secs));
        qe_option_replaceint(qe, ZRP_KEY_ENDMSECS, static_cast<int>(usecs / 1000));
    }
    return secs;
}

// ---- data coding schemes ---------------------------------------------------------------------

int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode) {
    static const char *const kFn = "qe_calculate_dcs";
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    const char *nameno = cc_nameno(cc);
    if (qe == nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s no qe, return -1\n", kFn, nameno);
        return -1;
    }
    // Three sources in this order: a DCS forced by the connector, the entry's own DCS, and then
    // the value computed from character code and message class. The first two are returned as they
    // are, without a look at `charcode`.
    if (c != nullptr && c->force_dcs >= 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s connector force_dcs, return %d\n", kFn, nameno, c->force_dcs);
        return c->force_dcs;
    }
    int own = qe_option_getint(qe, ZRP_KEY_DCS, -1);
    if (own >= 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe->dcs, return %d\n", kFn, nameno, own);
        return own;
    }
    const int f0 = ct != nullptr ? ct->connector_flags[0] : 0;
    const int f1 = ct != nullptr ? ct->connector_flags[1] : 0;
    const bool subunit = (f0 & CF0_USESUBUNIT) != 0;
    const int msgclass = qe_option_getint(qe, ZRP_KEY_MSGCLASS, -1);
    // Here 1 stands both for class 1 and for no class given. With CF0_USESUBUNIT a given class is
    // ignored and also becomes 1.
    const int cls = msgclass < 0 || subunit ? 1 : msgclass & 3;
    int base = 0;
    // The connector's own values for IA5 and Latin-1 count for these two protocols only; elsewhere
    // the base stays 0.
    if (c != nullptr && (c->protocol == PROTOCOL_CIMD2 || c->protocol == PROTOCOL_SMPP)) {
        if (charcode == CHARCODE_GSM7) base = c->dcs_for_ia5;
        if (charcode == CHARCODE_LATIN1) base = c->dcs_for_latin1;
    }
    const bool dcs4 = (f0 & (CF0_CDMA | CF0_USESUBUNIT)) != 0 || (f1 & CF1_USE_DCS4_FOR_8BIT) != 0;
    int dcs;
    switch (charcode) {
    // Without the flags above, class 1 or no class gives 0xF5 and class 0 gives 0xF4. With one of
    // them the result is 4 and the class is not expressed.
    case CHARCODE_8BIT: dcs = dcs4 ? 4 : 0xF4 + cls; break;
    // No class gives 8, class 0 gives 0x18 and class 2 gives 0x1A. qe_parsedcs reads these back to
    // UCS2 and the same class.
    case CHARCODE_UCS2: dcs = cls == 1 ? 8 : 0x18 + cls; break;
    case 0:
    case CHARCODE_GSM7:
    case CHARCODE_LATIN1:
        // A real class wins over the connector's text setting: class 0 gives 0xF0 and class 2
        // gives 0xF2. force_dcs_text replaces the base value only when there is no class or class
        // 1.
        if (cls != 1)
            dcs = 0xF0 + cls;
        else
            dcs = c != nullptr && c->force_dcs_text >= 0 ? c->force_dcs_text : base;
        break;
    default: dcs = base; break;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s normal return for charcode %d, return %d\n", kFn, nameno, charcode, dcs);
    return dcs;
}

int qe_parsedcs(QE *qe, int dcs) {
    int cls = dcs & 3;
    int code = 0;
    // In the upper half bit 2 chooses between 8-bit and the default, and the low two bits are the
    // class: 0xF6 gives 8-bit and class 2.
    if (dcs >= 128) {
        code = (dcs & 0x04) != 0 ? CHARCODE_8BIT : 0;
        int group = (dcs >> 4) & 0xF;
        // For these two groups the value itself is kept as the entry's DCS, so qe_calculate_dcs
        // later returns it unchanged unless the connector forces another.
        if (group == 0xC || group == 0xD) qe_option_replaceint(qe, ZRP_KEY_DCS, dcs);
    } else {
        // The low bits are a class only when bit 4 is set. Otherwise they belong to the alphabet,
        // and 1 makes sure no class is stored below.
        if ((dcs & 0x10) == 0) cls = 1;
        if ((dcs & 0x30) == 0x10) {
            // A class is given: the alphabet is in bits 3-2.
            static constexpr int kAlphabet[4] = {CHARCODE_GSM7, CHARCODE_8BIT, CHARCODE_UCS2, 0};
            // For 0x18 bits 3-2 are 2, which gives UCS2, and the low bits give class 0.
            code = kAlphabet[(dcs >> 2) & 3];
        } else {
            // No class here, so all four low bits name the alphabet: 4 gives 8-bit and 8 gives
            // UCS2. Values without a case give 0, which leaves the entry's character code as it
            // was.
            switch (dcs & 0xF) {
            case 1: code = CHARCODE_GSM7; break;
            case 2: code = CHARCODE_8BIT; break;
            case 3: code = CHARCODE_LATIN1; break;
            case 4: code = CHARCODE_8BIT; break;
            case 8: code = CHARCODE_UCS2; break;
            default: code = 0; break;
            }
        }
    }
    xlog(XLOG_DEBUG2, "%s: Converted dcs %d to msgclass %d / charcode %d\n", "qe_parsedcs", dcs, cls, code);
    // Without an entry the function only translates the value.
    if (qe == nullptr) return code;
    // Class 1 is not stored, because qe_calculate_dcs takes a missing class as 1 anyway.
    if (cls != 1) qe_option_replaceint(qe, ZRP_KEY_MSGCLASS, cls);
    if (code != 0) qe_option_replaceint(qe, ZRP_KEY_CHARCODE, code);
    // The received values are kept under keys of their own, so they can still be read after the
    // working ones change.
    qe_option_replaceint(qe, ZRP_KEY_ORIGINAL_DCS, dcs);
    if (code != 0) qe_option_replaceint(qe, ZRP_KEY_ORIGINAL_CHARCODE, code);
    return code;
}

int encode_alphanumeric_address(const char *address, vbuf_t *out) {
    if (out == nullptr) return 0;
    // 145 septets fill 254 semi-octets, the most one length octet counts.
    static constexpr int kMaxChars = 145;
    int n = address != nullptr ? static_cast<int>(strlen(address)) : 0;
    if (n > kMaxChars) n = kMaxChars;
    // Two hex digits for each packed octet and the end of string: (7 * 145 + 7) / 8 = 127 octets,
    // so 255 bytes.
    char packed[2 * ((7 * kMaxChars + 7) / 8) + 1];
    int semioctets = gsm_encode(address, packed, n, 0);
    char count[3];
    // The mask keeps the count at two digits, which is all that fits into `count`: 254 becomes FE.
    snprintf(count, sizeof count, "%02X", static_cast<unsigned>(semioctets) & 0xFF);
    vbuf_append2(out, count, 2);
    vbuf_append(out, packed);
    // This is the length of the whole buffer, including what the caller had in it before.
    return vbuf_length(out);
}

// ---- the text block ---------------------------------------------------------------------------

void qe_appendnotnull(vbuf_t *out, int key, const char *text) {
    // Unlike start_line, the line break is written even into an empty buffer, so this is for
    // adding to a block that has its first line.
    if (out == nullptr || text == nullptr || *text == '\0') return;
    vbuf_appendbyte(out, '\n');
    vbuf_appendint(out, key);
    vbuf_appendbyte(out, '\t');
    append_value(out, text, static_cast<int>(strlen(text)));
}

void qe_appendnotdefault(vbuf_t *out, int key, int value, int def) {
    if (out == nullptr || value == def) return;
    vbuf_appendbyte(out, '\n');
    vbuf_appendint(out, key);
    vbuf_appendbyte(out, '\t');
    vbuf_appendint(out, value);
}

void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *out, const vbuf_t *src, const vbuf_t *dst) {
    if (out == nullptr) return;
    // Done before the checks, so a caller with an incomplete thread or no entry gets an empty
    // block and not the one from the last call.
    vbuf_init(out);
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr || qe == nullptr) return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int len = 0;
    const char *v;

    line_str(out, ZRP_KEY_ID, qe->id_s);
    line_int(out, ZRP_KEY_MSGTYPE, qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1));
    int mode = qe_option_getint(qe, ZRP_KEY_MESSAGEMODE, -1);
    if (mode > 0) line_int(out, ZRP_KEY_MESSAGEMODE, mode);
    if ((v = option_text(qe, ZRP_KEY_CONNECTOR, &len)) != nullptr) line_text(out, ZRP_KEY_CONNECTOR, v, len);

    print_holder(ct, qe, out);

    // The addresses are the ones the caller passes in, which need not equal those stored in the
    // entry.
    print_address(c, qe, out, src, 0, ZRP_KEY_SOURCEADDR, ZRP_KEY_SOURCEADDRTON, ZRP_KEY_SOURCEADDRNPI);
    print_address(c, qe, out, dst, 1, ZRP_KEY_DESTADDR, ZRP_KEY_DESTADDRTON, ZRP_KEY_DESTADDRNPI);
    int dlr = connector_dlrvalue(cc, qe, src, dst);
    if (dlr > 0) line_int(out, ZRP_KEY_DLR, dlr);
    int pid = connector_getprotocolid(c, qe, 0);
    if (pid > 0) line_int(out, ZRP_KEY_PROTOCOLID, pid);

    // Must come before udh_generate, which works from this header. The flag is set on the entry
    // itself and stays there after printing.
    if ((ct->connector_flags[0] & CF0_PRESERVESAR) != 0 && qe->udh != nullptr)
        qe->udh->flags |= UDH_FLAG_FORCE_CONCAT;
    vbuf_t udh;
    vbuf_init0(&udh);
    if (udh_generate(qe->udh, &udh) > 0) line_hex(out, ZRP_KEY_UDH, vbuf_tostring(&udh), vbuf_length(&udh));
    vbuf_freeptr(&udh);

    if ((v = option_text(qe, ZRP_KEY_SOURCESUBADDRESS, &len)) != nullptr)
        line_hex(out, ZRP_KEY_SOURCESUBADDRESS, v, len);
    static constexpr int kPlain1[] = {ZRP_KEY_REMOTEIP, ZRP_KEY_ROUTE, ZRP_KEY_SMSCID};
    for (int key : kPlain1)
        if ((v = option_text(qe, key, &len)) != nullptr) line_text(out, key, v, len);
    // An empty user name gets no line, while an empty XUSERNAME below does.
    if ((v = option_text(qe, ZRP_KEY_USERNAME, &len)) != nullptr && len > 0) line_text(out, ZRP_KEY_USERNAME, v, len);
    if ((v = option_text(qe, ZRP_KEY_XUSERNAME, &len)) != nullptr) line_text(out, ZRP_KEY_XUSERNAME, v, len);

    int vp = connector_get_vp(c, qe);
    if (vp != CONNECTOR_VP_UNSET) line_int(out, ZRP_KEY_VP, vp);
    // Tested for presence and not by value, so that an explicit 0 is written too.
    if (qe_option_get(qe, ZRP_KEY_SMSCOP) != nullptr) line_int(out, ZRP_KEY_SMSCOP, qe_option_getint(qe, ZRP_KEY_SMSCOP, 0));
    if (qe_option_get(qe, ZRP_KEY_MSGCLASS) != nullptr)
        line_int(out, ZRP_KEY_MSGCLASS, qe_option_getint(qe, ZRP_KEY_MSGCLASS, 0));
    int status = qe_option_getint(qe, ZRP_KEY_STATUS, 0);
    if (status > 0) line_int(out, ZRP_KEY_STATUS, status);

    static constexpr int kTimes[] = {ZRP_KEY_STARTSECS, ZRP_KEY_STARTMSECS, ZRP_KEY_ENDSECS, ZRP_KEY_ENDMSECS};
    for (int key : kTimes) {
        // Unset times read as -1 and are left out; 0 is a valid value, for instance for the
        // milliseconds.
        int t = qe_option_getint(qe, key, -1);
        if (t >= 0) line_int(out, key, t);
    }
    if (qe_option_get(qe, ZRP_KEY_QPRIORITY) != nullptr)
        line_int(out, ZRP_KEY_QPRIORITY, qe_option_getint(qe, ZRP_KEY_QPRIORITY, 3));
    static constexpr int kPlain2[] = {ZRP_KEY_ORIGSOURCEADDR, ZRP_KEY_ORIGDESTADDR};
    for (int key : kPlain2)
        if ((v = option_text(qe, key, &len)) != nullptr) line_text(out, key, v, len);

    print_message(ct, qe, out);
    vbuf_appendbyte(out, '\n');
    if (connector_logcheck(c, XLOG_DEBUG))
        CCLOG(cc, XLOG_DEBUG, "%s: %s QE block: `%s'\n", "qe_print", cc->nameno, vbuf_tostring(out));
}

// ---- queue files -------------------------------------------------------------------------------

int queues_loadfile(const char *dirname, const char *filename, dirinfo_t *dirinfo) {
    static const char *const kFn = "queues_loadfile";
    if (filename == nullptr) return 0;
    std::string path = dirname != nullptr ? std::string(dirname) + "/" + filename : std::string(filename);
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        xlog(XLOG_DEBUG, "%s: No queues to load, file %s\n", kFn, path.c_str());
        return 0;
    }
    xlog(XLOG_INFO, "%s: Loading queue from `%s'\n", kFn, path.c_str());
    int placed = 0;
    QE *qe = nullptr;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, fp)) >= 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        // An empty line ends an entry. With several in a row, `qe` is null already and nothing is
        // placed twice.
        if (n == 0) {
            if (qe != nullptr) placed += place(qe, dirinfo);
            qe = nullptr;
            continue;
        }
        std::string key;
        const char *value = nullptr;
        int vlen = 0;
        // Refused lines are skipped before an entry is created, so a block made up of nothing else
        // yields no empty message.
        if (!split_line(line, &key, &value, &vlen)) continue;
        if (qe == nullptr && (qe = qe_create()) == nullptr) break;
        // The value in the line is followed by whatever came after it. The copy ends it properly,
        // which whole_int needs to accept a number.
        std::string v(value, static_cast<size_t>(vlen));
        add_value(qe, atoi(key.c_str()), v.c_str(), vlen);
    }
    // The last entry of the file need not be followed by an empty line.
    if (qe != nullptr) placed += place(qe, dirinfo);
    free(line);
    fclose(fp);
    // Removed after reading, so that the next start does not queue the same messages again.
    oqa_unlink(path.c_str());
    periodic_log("loaded message", nullptr);
    return placed;
}

void queues_load(void) {
    time_t start = xgetsecs2("queues_load");
    const char *dir = zavdir_get();
    int n = queues_loadfile(dir, "queues.dat", nullptr);
    oqa_unlink((std::string(dir) + "/queues.dat").c_str());
    xlog(XLOG_INFO, "%s: Done in %ld seconds, %d entries\n", "queues_load",
         static_cast<long>(xgetsecs2("queues_load") - start), n);
}

int queues_insert(QE *qe) {
    static const char *const kFn = "queues_insert";
    if (qe == nullptr) return 0;
    const char *name = qe_option_get(qe, ZRP_KEY_CONNECTOR);
    xlog(XLOG_DEBUG, "%s: id=%s connector=%s\n", kFn, qe->id_s, nonnull(name));
    // A missing or unknown connector name is no error yet: routing then starts without a connector
    // and may still find a target.
    connector_t *from = name != nullptr ? connector_getbyname(name) : nullptr;
    connector_t *target = connector_route2(from, qe, 0);
    // connector_add_to_user reports success as 0; it becomes 1 here, so that queues_loadfile can
    // add up the placed entries. Orphans count as 0.
    if (target != nullptr) return connector_add_to_user(target, qe, 1, 0) == 0 ? 1 : 0;
    xlog(XLOG_WARNING, "%s: orphaned id=%s\n", kFn, qe->id_s);
    // The route log is updated first, because after orphan_add the entry belongs to the orphan
    // list.
    routelog_update(qe, ZRP_STATUS_ORPHANED, nullptr, 0, 0);
    orphan_add(qe, 1);
    return 0;
}

int connector_load_one(QE *qe, const char *connectorname, void *arg) {
    static const char *const kFn = "connector_load_one";
    if (qe == nullptr) return 0;
    // qe_free also removes the stored record, so the login does not turn up again at the next
    // start.
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1) == ZRP_MSGTYPE_LOGIN) {
        xlog(XLOG_DEBUG, "%s: qe %s has message type login, which should not be restored\n", kFn, qe->id_s);
        qe_free(qe);
        return 0;
    }
    // An entry in the spool was written to the route log when it was
    // accepted, before it was saved: restored, it is updated there, not
    // inserted again.
    qe_mark_saved(qe);
    // Without an argument nothing is saved. The entry comes from the store, so its record exists
    // already.
    const int save = arg != nullptr ? *static_cast<const int *>(arg) : 0;
    connector_t *c = connectorname != nullptr && *connectorname != '\0' ? connector_getbyname(connectorname)
                                                                        : nullptr;
    // The entry returns to the connector it was stored under and is not routed again, unlike in
    // queues_insert.
    if (c != nullptr) return connector_add_to_user(c, qe, save, 0);
    if (connectorname != nullptr && *connectorname != '\0')
        xlog(XLOG_WARNING, "%s: qe %s is orphaned, can't find connector `%s'\n", kFn, qe->id_s, connectorname);
    else
        xlog(XLOG_WARNING, "%s: qe %s is orphaned\n", kFn, qe->id_s);
    orphan_add(qe, 0);
    return 0;
}

// ---- shutdown ------------------------------------------------------------------------------------

void queue_clear(connectorchild_t *cc, list_t *list, int flush) {
    if (list == nullptr) return;
    if (cc != nullptr)
        CCLOG(cc, XLOG_DEBUG, "%s: %s clear list at %p with %d elements\n", "queue_clear", cc->nameno,
              static_cast<void *>(list), list_size(list));
    else
        xlog(XLOG_DEBUG, "%s: clear list at %p with %d elements\n", "queue_clear", static_cast<void *>(list),
             list_size(list));
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // One record buffer, begun on the stack, is reused for all entries of the list, which spares
    // an allocation for each message at shutdown.
    char space[QE_DB_INLINE_BUFFER];
    vbuf_t record;
    vbuf_initbuf(&record, space, sizeof space);
    for (QE *qe; (qe = static_cast<QE *>(list_extractfirst(list))) != nullptr;) {
        // A relayed login carries a password: never written.
        if (flush && qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1) != ZRP_MSGTYPE_LOGIN) qe_db_save(c, qe, &record);
        // The 0 keeps the stored record, including the one just written; with 1 the saving above
        // would be undone at once.
        qe_free2(qe, 0);
    }
    vbuf_freeptr(&record);
}

void queue_clear_list(connectorchild_t *cc, list_t *list, int flush) {
    queue_clear(cc, list, flush);
    // The list itself is gone after this, unlike after queue_clear, so the caller must not use its
    // pointer again.
    list_destroy(list);
}

void queues_flush(int flush) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        // Connectors marked as removed are passed over: their queues are neither saved nor emptied
        // here.
        if (c == nullptr || (connector_getflags(c, 1) & CF1_REMOVED) != 0) continue;
        CLOG(c, XLOG_DEBUG, "%s: %s flushing queues\n", "queues_flush", connector_name_or_empty(c));
        // queue_clear takes the connector, and the name for its log lines, from a child; the dummy
        // child stands in for the connector as a whole.
        connectorchild_t *dummy = connector_getdummychild(c);
        queue_clear(dummy, c->unrouted, flush);
        queue_clear(dummy, c->queue, flush);
        // The lists are collected under the queue lock but emptied without it, so the lock is not
        // held while messages are written to the store.
        std::vector<list_t *> lists;
        {
            mutex_hold h(c->queuelock);
            tree_foreach(c->queues, collect_list, &lists);
        }
        for (list_t *l : lists) queue_clear(dummy, l, flush);
        // Taken again only for the tree. The pointers in `lists` must not be used after
        // tree_clear, so this step comes last.
        mutex_hold h(c->queuelock);
        tree_clear(c->queues);
    }
    // Orphans have no connector, so they are saved with a null one. They come after the loop, once
    // the connectors' queues are done.
    queue_clear(nullptr, orphans, flush);
}

}  // extern "C"
