// The web-service dialects.  See httpdialect.h.
#include "web/httpdialect.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <cctype>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "base/charset.h"
#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectorintake.h"
#include "engine/connectortext.h"
#include "engine/dlrreceipt.h"
#include "model/qe.h"
#include "model/zrpoption.h"

// The messages of one keyword queue in order of arrival: kq_add appends at the back and
// kq_extractfirst takes from the front. Messages still in here belong to the queue and are freed
// with it.
struct kq_messages_t {
    std::deque<message_t *> list;
};

namespace {

// Lets null strings go through strlen and std::string as empty ones.
const char *nn(const char *s) { return s != nullptr ? s : ""; }

// Copies by length, so zero bytes inside the buffer are kept.
std::string vstr(const vbuf_t &v) { return std::string(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v))); }

// Removes every repetition of the separator at the end: "a=1&&" becomes "a=1".
void trim_trailing(vbuf_t *v, const char *sep, int seplen) {
    // An empty separator would match forever in the loop below, because cutting nothing leaves the
    // text as it was.
    if (seplen <= 0) return;
    std::string s = vstr(*v);
    const std::string tail(sep, static_cast<size_t>(seplen));
    bool cut = false;
    while (s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) {
        s.resize(s.size() - tail.size());
        cut = true;
    }
    if (!cut) return;
    // The buffer is reset and refilled from the private copy, which is why the text had to be
    // copied out first. Without a cut the buffer is not touched.
    vbuf_init(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// A request to a message's own URL goes to a host the submitter named:
// it never carries the connector's account.
bool own_url(const QE *qe) { return qe != nullptr && qe->url != nullptr; }

// Both fields stay null for a message with its own URL, and the body writers leave out a null name
// or password. That keeps the connector's account away from such hosts, so new dialects should
// fetch credentials through here.
http_zrpinfo_t account(connector_t *c, const QE *qe) {
    http_zrpinfo_t info{nullptr, nullptr};
    if (c == nullptr || own_url(qe)) return info;
    info.username = connector_option_get(c, ZRP_KEY_USERNAME);
    info.password = connector_option_get(c, ZRP_KEY_PASSWORD);
    return info;
}

// Basic credentials: for the message's own URL only its own user info,
// else the connector's when it uses XAUTH.
void set_auth(http_request_t *r, connector_t *c, QE *qe) {
    if (own_url(qe)) {
        // A message URL without a user name gets no credentials at all; the connector's are not a
        // fallback.
        if (vbuf_length(&qe->url->username) > 0) http_genauth_basic(r, nullptr, qe->url);
        return;
    }
    http_request_set_auth(r, c, nullptr);
}

void append_key(vbuf_t *v, int key) {
    // Has to live as long as the name, which may point into it.
    char kw[ZRP_KWNAME_SIZE];
    const char *name = zrp_getkeyword2(key, kw);
    vbuf_appendurldata(v, name);
}

// A text on one line of a line-based body: line breaks become blanks.
void append_line_value(vbuf_t *v, const char *p, int len) {
    // One byte out for each byte in: "a\r\nb" gets two blanks. Without this a value could begin a
    // new key or section of the body.
    for (int i = 0; i < len; ++i) vbuf_appendbyte(v, p[i] == '\r' || p[i] == '\n' ? ' ' : p[i]);
}

}  // namespace

extern "C" {

// ---- form helpers ---------------------------------------------------------------------

void http_append(vbuf_t *v, const char *key, const char *value) {
    // Ends each pair with "&", so whoever writes the last pair has to trim it. A null value writes
    // nothing, whereas an empty one gives "key=&".
    if (v == nullptr || key == nullptr || value == nullptr) return;
    vbuf_append(v, key);
    vbuf_append(v, "=");
    vbuf_appendurldata(v, value);
    vbuf_append(v, "&");
}

// INT_MIN marks an unset number and is left out whatever the default is. With default -1, a value
// of 0 is written, as in "SOURCEPORT=0&".
void http_appendnondefault(vbuf_t *v, const char *key, int value, const char *sep, int def) {
    if (v == nullptr || value == def || value == INT_MIN) return;
    vbuf_append(v, key);
    vbuf_append(v, "=");
    vbuf_appendint(v, value);
    vbuf_append(v, nn(sep));
}

// ---- ZRP keyword form -----------------------------------------------------------------

int http_gendata_zrp(vbuf_t *v, const char *sep, int seplen, const http_zrpinfo_t *info, message_t *m) {
    if (v == nullptr || m == nullptr) return 0;
    // Kept with its explicit length; a negative length counts as no separator.
    const std::string s(nn(sep), static_cast<size_t>(seplen > 0 ? seplen : 0));
    // Writes the pair even when the value is empty, so optional fields are tested before the call.
    // ID is not tested and is always there.
    auto pair = [&](const char *key, const char *p, int len) {
        vbuf_append(v, key);
        vbuf_append(v, "=");
        vbuf_appendurldata2(v, p, len);
        vbuf_append2(v, s.data(), static_cast<int>(s.size()));
    };
    auto number = [&](const char *key, int value, int def) { http_appendnondefault(v, key, value, s.c_str(), def); };
    if (info != nullptr && info->username != nullptr && *info->username != '\0')
        pair("USERNAME", info->username, static_cast<int>(strlen(info->username)));
    if (info != nullptr && info->password != nullptr && *info->password != '\0')
        pair("PASSWORD", info->password, static_cast<int>(strlen(info->password)));
    pair("ID", nn(m->id), static_cast<int>(strlen(nn(m->id))));
    if (vbuf_length(&m->sourceaddr) > 0)
        pair("SOURCEADDR", vbuf_tostring(&m->sourceaddr), vbuf_length(&m->sourceaddr));
    if (vbuf_length(&m->destaddr) > 0) pair("DESTADDR", vbuf_tostring(&m->destaddr), vbuf_length(&m->destaddr));
    // The default depends on which value means "not given". For these types and plans it is -1, so
    // 0 is sent; for DLR, PROTOCOLID, VP and DCS it is 0, so 0 is left out.
    number("SOURCEADDRTON", m->sourceaddr_ton, -1);
    number("SOURCEADDRNPI", m->sourceaddr_npi, -1);
    number("DESTADDRTON", m->destaddr_ton, -1);
    number("DESTADDRNPI", m->destaddr_npi, -1);
    number("DLR", m->dlr, 0);
    number("PROTOCOLID", m->protocolid, 0);
    number("VP", m->vp, 0);
    // A record holds 0 for a message without a delivery time.
    if (m->deltime > 0 && m->deltime <= INT_MAX) number("DELTIME", static_cast<int>(m->deltime), -1);
    number("MSGCLASS", m->msgclass, -1);
    number("DCS", m->dcs, 0);
    number("SOURCEPORT", m->sourceport, -1);
    number("DESTPORT", m->destport, -1);
    number("CONCATSMSREF", m->concatsmsref, -1);
    number("CONCATSMSSEQ", m->concatsmsseq, -1);
    number("CONCATSMSMAX", m->concatsmsmax, -1);
    if (m->messagetype == ZRP_MSGTYPE_DLR) {
        // INT_MIN + 1 is a default the type never equals, so MSGTYPE is written for each receipt.
        // INT_MIN would not serve as a value, since http_appendnondefault treats it as unset.
        number("MSGTYPE", ZRP_MSGTYPE_DLR, INT_MIN + 1);
        if (vbuf_length(&m->messageid_in) > 0)
            pair("DLRID", vbuf_tostring(&m->messageid_in), vbuf_length(&m->messageid_in));
        number("STATUS", m->status, 0);
    }
    for (int i = 0; i < m->oh.noptions; ++i) {
        const zrp_option_t *o = m->oh.options[i];
        // Deleted options stay in the array and have to be skipped here, as do empty slots.
        if (o == nullptr || o->key <= 0 || zrp_option_isdeleted(o)) continue;
        const char *p = vbuf_tostring(&o->vbuf);
        const int len = vbuf_length(&o->vbuf);
        // A custom option holds its own name: one length byte, the name, then the value. The bytes
        // 3, "foo", "42" are written as "foo=42" in place of a keyword.
        if (o->key == ZRP_KEY_CUSTOM_OPTION) {
            if (len < 1) continue;
            // Read as unsigned, because a name of 128 bytes or more would otherwise give a
            // negative length.
            const int namelen = static_cast<unsigned char>(p[0]);
            // Guards the reads below: a length byte of 5 in an option of 3 bytes is skipped. A
            // name that fills the option exactly passes and gets an empty value.
            if (namelen + 1 > len) continue;
            vbuf_appendurldata2(v, p + 1, namelen);
            vbuf_append(v, "=");
            vbuf_appendurldata2(v, p + 1 + namelen, len - 1 - namelen);
            vbuf_append2(v, s.data(), static_cast<int>(s.size()));
            continue;
        }
        append_key(v, o->key);
        vbuf_append(v, "=");
        vbuf_appendurldata2(v, p, len);
        vbuf_append2(v, s.data(), static_cast<int>(s.size()));
    }
    number("CHARCODE", m->charcode, 0);
    if (vbuf_length(&m->udh) > 0) {
        vbuf_append(v, "UDH=");
        vbuf_appendhex2(v, vbuf_tostring(&m->udh), vbuf_length(&m->udh));
        vbuf_append2(v, s.data(), static_cast<int>(s.size()));
    }
    vbuf_append(v, "MESSAGE=");
    // 8-bit and UCS2 content goes out as hex digits, everything else as URL-encoded text.
    // CHARCODE, written before, tells the receiver which form to expect.
    if (m->charcode == CHARCODE_8BIT || m->charcode == CHARCODE_UCS2)
        vbuf_appendhex2(v, vbuf_tostring(&m->message), vbuf_length(&m->message));
    else
        vbuf_appendurldata2(v, vbuf_tostring(&m->message), vbuf_length(&m->message));
    trim_trailing(v, s.data(), static_cast<int>(s.size()));
    return 0;
}

// Fills a request with the keyword form of one entry: in the body for SEND2 and SEND3, in the
// query of the URL for other operations. Returns 0 on success, otherwise the status of qe_unpack
// or 5.
int http_gendata_zrp_all(int operation, http_request_t *r, connectorthread_t *ct, QE *qe) {
    if (r == nullptr || ct == nullptr || ct->cc == nullptr) return 5;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const bool post = operation == ZRP_SMSCOP_SEND2 || operation == ZRP_SMSCOP_SEND3;
    vbuf_t *out = &r->url;
    if (post) {
        r->nmethod = 2;
        r->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        out = &r->data;
    } else {
        r->nmethod = 1;
        // The URL may already have a query, and the form then continues it with "&".
        vbuf_append(&r->url, strchr(vbuf_tostring(&r->url), '?') != nullptr ? "&" : "?");
    }
    message_t *m = message_create();
    if (m == nullptr) return 5;
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) {
        message_free(m);
        // A failure that left no status is reported as 5, so it cannot be mistaken for the 0 of
        // success.
        return status != 0 ? status : 5;
    }
    const http_zrpinfo_t info = account(c, qe);
    http_gendata_zrp(out, "&", 1, &info, m);
    if (!post) trim_trailing(&r->url, "?", 1);
    message_free(m);
    set_auth(r, c, qe);
    // Comes last, when URL, body and credentials are complete.
    http_pdudump(cc, r, 0, 0);
    return 0;
}

// ---- MOBILEWAY ---------------------------------------------------------------------------

void http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const vbuf_t *dest) {
    if (body == nullptr || cc == nullptr || qe == nullptr) return;
    const char *id = qe_id_s(qe);
    vbuf_append(body, "Version=2.0\n");
    // The subject carries the message's id.
    vbuf_append(body, "Subject=");
    append_line_value(body, id, static_cast<int>(strlen(id)));
    vbuf_append(body, "\n\n");
    // The recipient section is left out when there is no address, and the message section below
    // when the converted text is empty.
    if (dest != nullptr && vbuf_length(dest) > 0) {
        vbuf_append(body, "[MSISDN]\nList=");
        append_line_value(body, vbuf_tostring(dest), vbuf_length(dest));
        vbuf_append(body, "\n\n");
    }
    vbuf_t text;
    vbuf_init0(&text);
    // Converts the text to the character code the connector uses for this entry; the result lives
    // in the local buffer until it is written.
    connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), nullptr, &text);
    if (vbuf_length(&text) > 0) {
        vbuf_append(body, "[MESSAGE]\nText=");
        append_line_value(body, vbuf_tostring(&text), vbuf_length(&text));
        vbuf_append(body, "\n\n");
    }
    vbuf_freeptr(&text);
    if (const char *cls = qe_option_get(qe, ZRP_KEY_MSGCLASS); cls != nullptr) {
        vbuf_append(body, "Class=");
        append_line_value(body, cls, static_cast<int>(strlen(cls)));
        vbuf_append(body, "\n");
    }
    const int vp = qe_option_getint(qe, ZRP_KEY_VP, 0);
    if (vp > 0) {
        vbuf_append(body, "ValidityPeriod=");
        // Integer division drops the remainder: 3600 gives "60m" and 150 gives "2m".
        vbuf_appendint(body, vp / 60);
        vbuf_append(body, "m\n");
    }
}

// ---- SWAPCOM -------------------------------------------------------------------------------

void http_gendata_swapcom(vbuf_t *target, connectorchild_t *cc, QE *qe, const vbuf_t *source,
                          const vbuf_t *dest) {
    if (target == nullptr || cc == nullptr || qe == nullptr) return;
    connector_t *c = cc->connector;
    // Empty for a message with its own URL, so UserName and Password are then missing from the
    // query.
    const http_zrpinfo_t info = account(c, qe);
    if (info.username != nullptr) http_append(target, "UserName", info.username);
    if (info.password != nullptr) http_append(target, "Password", info.password);
    auto pairbuf = [&](const char *key, const vbuf_t *b) {
        if (b == nullptr || vbuf_length(b) == 0) return;
        vbuf_append(target, key);
        vbuf_append(target, "=");
        vbuf_appendurldata2(target, vbuf_tostring(b), vbuf_length(b));
        vbuf_append(target, "&");
    };
    pairbuf("DA", dest);
    pairbuf("SOA", source);
    vbuf_t text, udh;
    vbuf_init0(&text);
    vbuf_init0(&udh);
    int code = connector_getcharcode(c, qe);
    const bool have_message = qe_option_get(qe, ZRP_KEY_MESSAGE) != nullptr;
    // The conversion may settle on another code than the one asked for. Flags and Content below go
    // by the returned code, so they describe the bytes that are really sent.
    if (have_message) code = connector_formatmessage_out(cc, qe, code, nullptr, &text);
    udh_generate(qe->udh, &udh);
    unsigned long flags = 0;
    // The low two bits of the class go into bits 3 and 4, and bit 2 says that a class is present:
    // class 1 gives 1 * 8 + 4 = 12. Testing for the option first keeps class 0, which gives 4,
    // apart from no class at all.
    if (const char *cls = qe_option_get(qe, ZRP_KEY_MSGCLASS); cls != nullptr)
        flags = static_cast<unsigned long>((qe_option_getint(qe, ZRP_KEY_MSGCLASS, 0) & 3) * 8 + 4);
    if (code == CHARCODE_UCS2) flags += 0x4000;
    // A header or 8-bit content adds this once, even when both apply. The three parts share no
    // bits, so adding works like OR: class 1, UCS2 and a header give 12 + 0x4000 + 0x11000 =
    // 0x1500c, written as 86028.
    if (code == CHARCODE_8BIT || vbuf_length(&udh) > 0) flags += 0x11000;
    char num[64];
    snprintf(num, sizeof num, "Flags=%lu&", flags);
    vbuf_append(target, num);
    if (vbuf_length(&udh) > 0) {
        vbuf_append(target, "UDH=");
        vbuf_appendhex2(target, vbuf_tostring(&udh), vbuf_length(&udh));
        vbuf_append(target, "&");
    }
    // Depends on the option being present, not on its length, so an empty message still sends
    // "Content=".
    if (have_message) {
        vbuf_append(target, "Content=");
        // Only 8-bit content is written as hex; UCS2 bytes are URL-encoded, unlike in
        // http_gendata_zrp.
        if (code == CHARCODE_8BIT)
            vbuf_appendhex2(target, vbuf_tostring(&text), vbuf_length(&text));
        else
            vbuf_appendurldata2(target, vbuf_tostring(&text), vbuf_length(&text));
    }
    vbuf_freeptr(&text);
    vbuf_freeptr(&udh);
    // Cuts the "&" left over when no Content follows.
    trim_trailing(target, "&", 1);
}

// ---- URL template ------------------------------------------------------------------------------

void http_dynamic_update_flags(connectorchild_t *cc, const char *encoding, int *flags) {
    // Flags are added to those already set, so several encodings of one variable combine. Names
    // match regardless of case; an unknown one is logged and changes nothing.
    if (encoding == nullptr || *encoding == '\0' || flags == nullptr) return;
    if (strcasecmp(encoding, "utf8") == 0) {
        *flags |= HTTP_DYNAMIC_UTF8;
    } else if (strcasecmp(encoding, "hex") == 0) {
        *flags |= HTTP_DYNAMIC_HEX;
    } else {
        CCLOG(cc, XLOG_WARNING, "%s: %s unknown encoding `%s'\n", "http_dynamic_update_flags", cc_nameno(cc), encoding);
    }
}

// Applies the encodings in a fixed order: conversion to UTF-8 first, then hex or URL encoding of
// the converted bytes. A Latin-1 byte E9 with both flags gives "C3A9" in hex digits, whichever
// order the template named them in.
void http_dynamic_append_string(vbuf_t *target, const char *value, int len, int charcode, int flags) {
    if (target == nullptr || value == nullptr) return;
    vbuf_t conv;
    vbuf_init0(&conv);
    if ((flags & HTTP_DYNAMIC_UTF8) != 0) {
        xstrcharset2(value, len, charcode, CHARCODE_UTF8, &conv);
        // The value now points into conv, which therefore must not be freed before the append
        // below.
        value = vbuf_tostring(&conv);
        len = vbuf_length(&conv);
    }
    if ((flags & HTTP_DYNAMIC_HEX) != 0)
        vbuf_appendhex2(target, value, len);
    else
        vbuf_appendurldata2(target, value, len);
    vbuf_freeptr(&conv);
}

void http_dynamic_append_vbuf(vbuf_t *target, const vbuf_t *value, int charcode, int flags) {
    if (value == nullptr) return;
    http_dynamic_append_string(target, vbuf_tostring(value), vbuf_length(value), charcode, flags);
}

// Writes one template field. Names are case-sensitive, and an unknown one is logged and adds
// nothing. The message is converted from its own character code, while id and addresses are taken
// as Latin-1.
void http_dynamic_copy_option(connectorchild_t *cc, vbuf_t *target, message_t *m, const char *name, int flags) {
    if (name == nullptr || *name == '\0' || m == nullptr) return;
    if (strcmp(name, "ID") == 0) {
        http_dynamic_append_string(target, nn(m->id), static_cast<int>(strlen(nn(m->id))), CHARCODE_LATIN1, flags);
    } else if (strcmp(name, "MESSAGE") == 0) {
        http_dynamic_append_vbuf(target, &m->message, m->charcode, flags);
    } else if (strcmp(name, "SOURCEADDR") == 0) {
        http_dynamic_append_vbuf(target, &m->sourceaddr, CHARCODE_LATIN1, flags);
    } else if (strcmp(name, "DESTADDR") == 0) {
        http_dynamic_append_vbuf(target, &m->destaddr, CHARCODE_LATIN1, flags);
    } else {
        CCLOG(cc, XLOG_WARNING, "%s: %s unknown field `%s'\n", "http_dynamic_copy_option", cc_nameno(cc), name);
    }
}

// Expands a template in one pass with a small state machine. For "{MESSAGE/utf8/hex}" the name is
// collected up to the first slash, the second slash applies utf8, and the closing brace applies
// hex and writes the field. A variable that is never closed writes nothing.
void http_dynamic_expand(connectorchild_t *cc, const char *tmpl, message_t *m, vbuf_t *out) {
    if (tmpl == nullptr || out == nullptr) return;
    http_url_state_t state = STATE_COPY;
    std::string name, enc;
    int flags = 0;
    for (const char *p = tmpl; *p != '\0'; ++p) {
        const char ch = *p;
        switch (state) {
        case STATE_COPY:
            // A backslash makes the next character literal, so a brace can be part of the URL. A
            // backslash at the very end adds nothing.
            if (ch == '\\') {
                state = STATE_ESCAPE;
            } else if (ch == '{') {
                // Reset at each opening brace, so the encodings of one variable do not reach the
                // next.
                name.clear();
                enc.clear();
                flags = 0;
                state = STATE_READ_VARIABLE;
            } else {
                vbuf_appendbyte(out, ch);
            }
            break;
        case STATE_ESCAPE:
            vbuf_appendbyte(out, ch);
            state = STATE_COPY;
            break;
        case STATE_READ_VARIABLE:
            if (ch == '/') {
                enc.clear();
                state = STATE_READ_ENCODING;
            } else if (ch == '}') {
                http_dynamic_copy_option(cc, out, m, name.c_str(), flags);
                state = STATE_COPY;
            } else {
                name.push_back(ch);
            }
            break;
        case STATE_READ_ENCODING:
            // Applies the encoding just read and begins another; the field itself is written only
            // at the closing brace.
            if (ch == '/') {
                http_dynamic_update_flags(cc, enc.c_str(), &flags);
                enc.clear();
            } else if (ch == '}') {
                http_dynamic_update_flags(cc, enc.c_str(), &flags);
                http_dynamic_copy_option(cc, out, m, name.c_str(), flags);
                state = STATE_COPY;
            } else {
                enc.push_back(ch);
            }
            break;
        }
    }
}

// Treats the request's URL as a template and replaces it with the expanded text. The method and
// the body of the request are left as the caller set them.
int http_gendata_dynamic(http_request_t *r, connectorthread_t *ct, QE *qe) {
    if (r == nullptr || ct == nullptr || ct->cc == nullptr) return 5;
    connectorchild_t *cc = ct->cc;
    message_t *m = message_create();
    if (m == nullptr) return 5;
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) {
        message_free(m);
        return status != 0 ? status : 5;
    }
    // Copied because the URL buffer is reset before the result goes in, and the log line below
    // still needs the template.
    const std::string tmpl = vstr(r->url);
    vbuf_t out;
    vbuf_init0(&out);
    http_dynamic_expand(cc, tmpl.c_str(), m, &out);
    vbuf_init(&r->url);
    vbuf_appendbuf(&r->url, &out);
    vbuf_freeptr(&out);
    message_free(m);
    // The masked copy serves only the log, so it is built only when that level is on.
    if (CCLOG_ON(cc, XLOG_INFO)) {
        vbuf_t shown;
        vbuf_init0(&shown);
        http_append_masked(&shown, vbuf_tostring(&r->url), vbuf_length(&r->url));
        CCLOG(cc, XLOG_INFO, "%s: %s url `%s' => `%s'\n", "http_gendata_dynamic", cc_nameno(cc), tmpl.c_str(),
              vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
    }
    http_pdudump(cc, r, 0, 0);
    return 0;
}

// ---- JSON document -------------------------------------------------------------------------------

void vbuf_append_json_string(vbuf_t *v, const char **prefix, const char *key, const char *value) {
    // An empty value adds no member and leaves the prefix alone. The writers in this group share
    // it: it starts as a blank and becomes ", " with the first member written, so the document
    // needs no trimming, as in { "id": "7", "vp": 60 }.
    if (value == nullptr || *value == '\0') return;
    vbuf_append(v, *prefix);
    *prefix = ", ";
    vbuf_append(v, "\"");
    vbuf_append_json(v, key, static_cast<int>(strlen(key)));
    vbuf_append(v, "\": \"");
    vbuf_append_json(v, value, static_cast<int>(strlen(value)));
    vbuf_append(v, "\"");
}

void vbuf_append_json_vbuf(vbuf_t *v, const char **prefix, const char *key, const vbuf_t *value) {
    // Same rule as for strings, but by length, so the value may hold zero bytes.
    if (value == nullptr || vbuf_length(value) == 0) return;
    vbuf_append(v, *prefix);
    *prefix = ", ";
    vbuf_append(v, "\"");
    vbuf_append_json(v, key, static_cast<int>(strlen(key)));
    vbuf_append(v, "\": \"");
    vbuf_append_json(v, vbuf_tostring(value), vbuf_length(value));
    vbuf_append(v, "\"");
}

void vbuf_append_json_vbuf_hex(vbuf_t *v, const char **prefix, const char *key, const vbuf_t *value) {
    if (value == nullptr || vbuf_length(value) == 0) return;
    vbuf_append(v, *prefix);
    *prefix = ", ";
    vbuf_append(v, "\"");
    // The key is written without escaping here, so it has to be plain text.
    vbuf_append(v, key);
    vbuf_append(v, "\": \"");
    vbuf_appendhex2(v, vbuf_tostring(value), vbuf_length(value));
    vbuf_append(v, "\"");
}

// A value that is already JSON string text (the conversion for this
// dialect escapes it).
void vbuf_append_json_vbuf_opaque(vbuf_t *v, const char **prefix, const char *key, const vbuf_t *value) {
    if (value == nullptr || vbuf_length(value) == 0) return;
    vbuf_append(v, *prefix);
    *prefix = ", ";
    vbuf_append(v, "\"");
    vbuf_append(v, key);
    vbuf_append(v, "\": \"");
    // Appended as it is: escaping a second time would double each backslash and change the text
    // the receiver reads.
    vbuf_appendbuf(v, value);
    vbuf_append(v, "\"");
}

// Writes the member whatever the value is; callers that want to leave some values out use the
// variant with a floor.
void vbuf_append_json_int(vbuf_t *v, const char **prefix, const char *key, int value) {
    vbuf_append(v, *prefix);
    *prefix = ", ";
    vbuf_append(v, "\"");
    vbuf_append(v, key);
    vbuf_append(v, "\": ");
    vbuf_appendint(v, value);
}

void vbuf_append_json_int_if_larger_than(vbuf_t *v, const char **prefix, const char *key, int value, int floor) {
    // The comparison is strict: with floor -1 a value of 0 is written, with floor 0 it is left
    // out.
    if (value > floor) vbuf_append_json_int(v, prefix, key, value);
}

// Builds a POST whose body is one JSON object for the entry. Failures return before the request's
// body, method or type is changed.
int http_gendata_json(http_request_t *r, connectorthread_t *ct, QE *qe) {
    if (r == nullptr || ct == nullptr || ct->cc == nullptr) return 5;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    message_t *m = message_create();
    if (m == nullptr) return 5;
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) {
        message_free(m);
        return status != 0 ? status : 5;
    }
    vbuf_t *v = &r->data;
    vbuf_init(v);
    const char *prefix = " ";
    vbuf_append(v, "{");
    vbuf_append_json_string(v, &prefix, "id", m->id);
    // Asks the entry's own option rather than the unpacked message. 8-bit content is marked by
    // "charcode" and sent as hex, since raw bytes are not valid JSON text.
    if (qe_option_getint(qe, ZRP_KEY_CHARCODE, 0) == CHARCODE_8BIT) {
        vbuf_append_json_string(v, &prefix, "charcode", "8bit");
        vbuf_append_json_vbuf_hex(v, &prefix, "message", &m->message);
    } else if (m->charcode == CHARCODE_UTF8) {
        vbuf_append_json_vbuf_opaque(v, &prefix, "message", &m->message);
    } else {
        // Any other result of the conversion is escaped here.
        vbuf_append_json_vbuf(v, &prefix, "message", &m->message);
    }
    vbuf_append_json_vbuf(v, &prefix, "udh", &m->udh);
    vbuf_append_json_vbuf(v, &prefix, "sourceaddr", &m->sourceaddr);
    vbuf_append_json_int_if_larger_than(v, &prefix, "sourceaddrton", m->sourceaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(v, &prefix, "sourceaddrnpi", m->sourceaddr_npi, 0);
    vbuf_append_json_vbuf(v, &prefix, "destaddr", &m->destaddr);
    vbuf_append_json_int_if_larger_than(v, &prefix, "destaddrton", m->destaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(v, &prefix, "destaddrnpi", m->destaddr_npi, 0);
    // Class 0 is a real class, hence the floor of -1; for the address types, vp and dlr above and
    // below, 0 is as good as absent.
    vbuf_append_json_int_if_larger_than(v, &prefix, "msgclass", m->msgclass, -1);
    vbuf_append_json_int_if_larger_than(v, &prefix, "vp", m->vp, 0);
    vbuf_append_json_int_if_larger_than(v, &prefix, "dlr", m->dlr, 0);
    // An ordinary message has no "msgtype". A receipt also gets its status, even when that is 0,
    // and the original id if there is one.
    if (m->messagetype != ZRP_MSGTYPE_NORMAL) {
        vbuf_append_json_int(v, &prefix, "msgtype", m->messagetype);
        if (m->messagetype == ZRP_MSGTYPE_DLR) {
            vbuf_append_json_vbuf(v, &prefix, "origid", &m->messageid_in);
            vbuf_append_json_int(v, &prefix, "status", m->status);
        }
    }
    vbuf_append_json_int_if_larger_than(v, &prefix, "sourceport", m->sourceport, -1);
    vbuf_append_json_int_if_larger_than(v, &prefix, "destport", m->destport, -1);
    vbuf_append_json_int_if_larger_than(v, &prefix, "concatsmsref", m->concatsmsref, -1);
    vbuf_append_json_int_if_larger_than(v, &prefix, "concatsmsseq", m->concatsmsseq, -1);
    vbuf_append_json_int_if_larger_than(v, &prefix, "concatsmsmax", m->concatsmsmax, -1);
    for (int i = 0; i < m->oh.noptions; ++i) {
        const zrp_option_t *o = m->oh.options[i];
        if (o == nullptr || o->key <= 0 || zrp_option_isdeleted(o)) continue;
        char kw[ZRP_KWNAME_SIZE];
        // A copy, because the keyword is turned to lower case in place: KEYWORD becomes "keyword".
        std::string key = zrp_getkeyword2(o->key, kw);
        for (char &ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        vbuf_append_json_vbuf(v, &prefix, key.c_str(), &o->vbuf);
    }
    // Credentials go either into the request's authentication or into the body, not both. A
    // message with its own URL takes the first way, so the connector's account cannot enter its
    // document.
    if (connector_uses_xauth(c) || own_url(qe)) {
        set_auth(r, c, qe);
    } else {
        const http_zrpinfo_t info = account(c, qe);
        vbuf_append_json_string(v, &prefix, "username", info.username);
        vbuf_append_json_string(v, &prefix, "password", info.password);
    }
    vbuf_append(v, " }");
    // Released only now, because the members above were read straight from the message's buffers.
    message_free(m);
    r->nmethod = 2;
    r->request_contenttype = HTTP_CONTENTTYPE_JSON;
    http_pdudump(cc, r, 0, 0);
    return 0;
}

// ---- keyword batches ------------------------------------------------------------------------------

}  // extern "C"

namespace {

// Guards the list of queues and the contents of each queue. The kq functions open to callers take
// it themselves; kq_create and kq_free do not, so they must be called with it held.
std::mutex &kqlock() {
    static std::mutex m;
    return m;
}

// Oldest first (creation order).
std::list<keywordqueue_t *> &qequeue() {
    // Holds at most one queue for each pair of connector and keyword, because kq_add searches
    // before it creates.
    static std::list<keywordqueue_t *> l;
    return l;
}

// Starts with all flags clear, so the queue is free to be claimed. The keyword is copied, since
// the caller's pointer belongs to a message that may be gone before the queue. Putting the queue
// into the list is left to the caller.
keywordqueue_t *kq_create(connector_t *c, const char *keyword, time_t now) {
    auto *q = new keywordqueue_t{};
    q->first = now;
    q->keyword = xstrdup(keyword);
    q->connector = c;
    q->messages = new kq_messages_t;
    return q;
}

// Also frees the messages still waiting. The list must drop its pointer under the same lock,
// before or right after this call.
void kq_free(keywordqueue_t *q) {
    if (q == nullptr) return;
    for (message_t *m : q->messages->list) message_free(m);
    delete q->messages;
    oqa_free(q->keyword);
    delete q;
}

}  // namespace

extern "C" {

// Adds a message and hands the queue to the caller once it holds enough for a batch. Returning it
// sets flag 1, a claim that lasts until kq_release. With size 3 the third message returns the
// queue, and a fourth one arriving during the claim returns null. The queue then owns the message
// in either case.
keywordqueue_t *kq_add(connector_t *c, message_t *m, int size, time_t now) {
    if (m == nullptr) return nullptr;
    // Messages without an entry or a keyword share one queue for each connector.
    const char *kw = m->qe != nullptr ? qe_option_get(m->qe, ZRP_KEY_KEYWORD) : nullptr;
    if (kw == nullptr) kw = "";
    std::lock_guard<std::mutex> h(kqlock());
    keywordqueue_t *q = nullptr;
    for (keywordqueue_t *each : qequeue())
        if (each->connector == c && strcmp(each->keyword, kw) == 0) {
            q = each;
            break;
        }
    if (q == nullptr) {
        q = kq_create(c, kw, now);
        qequeue().push_back(q);
        CLOG(c, XLOG_DEBUG2, "%s: new queue for keyword `%s'\n", "kq_add", kw);
    }
    // The age counts from the moment the queue last went from empty to filled, not from its
    // creation.
    if (q->messages->list.empty()) q->first = now;
    q->messages->list.push_back(m);
    if (static_cast<int>(q->messages->list.size()) >= size && (q->flags & 1) == 0) {
        q->flags |= 1;
        return q;
    }
    return nullptr;
}

// Hands out a queue that has waited too long to fill up, claimed in the same way as by kq_add, so
// the caller owes a kq_release. Returns null when nothing is due.
keywordqueue_t *kq_extractold(connector_t *c, time_t now) {
    std::lock_guard<std::mutex> h(kqlock());
    // Oldest waiting first, so a queue that keeps refilling cannot hold
    // back another keyword.
    keywordqueue_t *best = nullptr;
    for (keywordqueue_t *q : qequeue()) {
        // A claimed queue is already being sent by someone else, and an empty one has nothing to
        // send.
        if (q->connector != c || (q->flags & 1) != 0 || q->first <= 0 || q->messages->list.empty()) continue;
        // More than three full seconds must have passed: with first at 100, the queue is not due
        // at 103 but is at 104.
        if (!(q->first + 3 < now)) continue;
        // With equal ages the queue created earlier wins, as it comes first in the list.
        if (best == nullptr || q->first < best->first) best = q;
    }
    if (best != nullptr) {
        CLOG(c, XLOG_DEBUG2, "%s: queue for keyword `%s' is %ld seconds old\n", "kq_extractold", best->keyword,
             static_cast<long>(now - best->first));
        best->flags |= 1;
    }
    return best;
}

// Moves up to count of the oldest messages into the caller's list and returns how many there were.
// A moved message has left the queue, so kq_free no longer frees it and the caller has to.
int kq_extractfirst(keywordqueue_t *q, pbuf_t *list, int count) {
    if (q == nullptr || list == nullptr) return 0;
    std::lock_guard<std::mutex> h(kqlock());
    int moved = 0;
    while (moved < count && !q->messages->list.empty()) {
        pbuf_append(list, q->messages->list.front());
        q->messages->list.pop_front();
        ++moved;
    }
    return moved;
}

// Ends a claim from kq_add or kq_extractold. The queue may be deleted here, so the caller must not
// use the pointer afterwards.
void kq_release(keywordqueue_t *q) {
    if (q == nullptr) return;
    std::lock_guard<std::mutex> h(kqlock());
    // Decided under the lock: kq_add may have put in new messages during the claim, and such a
    // queue must stay.
    if (q->messages->list.empty()) {
        qequeue().remove(q);
        kq_free(q);
    } else {
        // Without clearing the claim, neither kq_add nor kq_extractold would hand out this queue
        // again.
        q->flags &= ~1;
        // The rest waits from now on.
    }
}

// Counts messages in claimed queues too, as long as they have not been extracted. A null connector
// counts those of all connectors.
int kq_waiting(connector_t *c) {
    std::lock_guard<std::mutex> h(kqlock());
    int n = 0;
    for (keywordqueue_t *q : qequeue())
        if (c == nullptr || q->connector == c) n += static_cast<int>(q->messages->list.size());
    return n;
}

// Frees claimed queues as well, so no sender may still hold a queue pointer when this runs.
void kq_cleanup(void) {
    std::lock_guard<std::mutex> h(kqlock());
    for (keywordqueue_t *q : qequeue()) kq_free(q);
    qequeue().clear();
}

// ---- batch request -----------------------------------------------------------------------------------

}  // extern "C"

namespace {

void arcor_param(vbuf_t *v, const char *key, const char *value) {
    // An option that is not set leaves its parameter out; one that is set but empty is sent as
    // "key=&".
    if (value == nullptr) return;
    vbuf_append(v, key);
    vbuf_append(v, "=");
    vbuf_appendurldata(v, value);
    vbuf_append(v, "&");
}

}  // namespace

extern "C" {

// Writes one batch: account and routing parameters into target, the messages as an XML document
// into body. Either may be null, but tm is needed for a body. Func, Unit and Keyword are taken
// from the first message alone, so the list should hold messages that agree in them, as those of
// one keyword queue share their connector and keyword.
void http_arcor_body(connectorchild_t *cc, pbuf_t *list, const char *requestid, const struct tm *tm,
                     vbuf_t *target, vbuf_t *body) {
    if (cc == nullptr || list == nullptr || pbuf_size(list) == 0) return;
    connector_t *c = cc->connector;
    auto *first = static_cast<message_t *>(pbuf_getat(list, 0));
    QE *fq = first->qe;
    if (target != nullptr) {
        arcor_param(target, "Mod", connector_option_get(c, ZRP_KEY_ARCOR_MOD));
        arcor_param(target, "UserID", connector_option_get(c, ZRP_KEY_USERNAME));
        arcor_param(target, "Password", connector_option_get(c, ZRP_KEY_PASSWORD));
        arcor_param(target, "Func", qe_option_get(fq, ZRP_KEY_ARCOR_FUNC));
        arcor_param(target, "Unit", qe_option_get(fq, ZRP_KEY_ARCOR_UNIT));
        // The order matters: the last "&" goes first, then a "?" that has no parameter behind it,
        // so a URL without any parameters ends cleanly.
        trim_trailing(target, "&", 1);
        trim_trailing(target, "?", 1);
    }
    if (body == nullptr) return;
    arcor_param(body, "RequestID", requestid);
    vbuf_t doc;
    vbuf_init3(&doc, 256 * pbuf_size(list) + 64, 256);
    vbuf_append(&doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>");
    char stamp[64];
    // The month counts from 0 and the year from 1900 in struct tm: tm_mon 2 gives "03" and tm_year
    // 100 gives "2000". All messages of the batch carry this one time.
    snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d.%02d.%02d", tm->tm_mday, tm->tm_mon + 1, tm->tm_year + 1900,
             tm->tm_hour, tm->tm_min, tm->tm_sec);
    for (int i = 0; i < pbuf_size(list); ++i) {
        auto *m = static_cast<message_t *>(pbuf_getat(list, i));
        vbuf_append(&doc, "<SMS2HTTP_MSG><TIMESTAMP>");
        vbuf_append(&doc, stamp);
        vbuf_append(&doc, "</TIMESTAMP><RECEIVER>");
        // Addresses and texts go in as CDATA, so characters such as "<" and "&" in them do not
        // disturb the markup.
        vbuf_appendcdatabuf(&doc, &m->destaddr);
        vbuf_append(&doc, "</RECEIVER>");
        if (vbuf_length(&m->sourceaddr) > 0) {
            vbuf_append(&doc, "<ORIGINATOR>");
            vbuf_appendcdatabuf(&doc, &m->sourceaddr);
            vbuf_append(&doc, "</ORIGINATOR>");
        }
        if (const char *origin = qe_option_get(m->qe, ZRP_KEY_ORIGIN); origin != nullptr) {
            vbuf_append(&doc, "<SOURCE_PRV>");
            vbuf_appendcdata(&doc, origin);
            vbuf_append(&doc, "</SOURCE_PRV>");
        }
        vbuf_append(&doc, "<SMS TYPE=\"ALPHANUM\">");
        vbuf_appendcdatabuf(&doc, &m->message);
        vbuf_append(&doc, "</SMS></SMS2HTTP_MSG>");
    }
    vbuf_append(&doc, "</MESSAGES>");
    vbuf_append(body, "Content=");
    // The whole document is one form value, so it is URL-encoded once more as a unit.
    vbuf_appendurldata2(body, vbuf_tostring(&doc), vbuf_length(&doc));
    vbuf_append(body, "&");
    vbuf_freeptr(&doc);
    int kwlen = 0;
    // The keyword comes with its length and is owned here, hence the oqa_free after its use.
    if (char *kw = connector_getkeyword(c, fq, &kwlen); kw != nullptr) {
        vbuf_append(body, "Keyword=");
        vbuf_appendurldata2(body, kw, kwlen);
        vbuf_append(body, "&");
        oqa_free(kw);
    }
    trim_trailing(body, "&", 1);
}

// Sends one batch as a POST. Any failure comes back as ZRP_RC_SEND_FAILED and 0 means the request
// went out; the reply is not looked at here. The list is only read, so its messages stay with the
// caller.
int http_send_arcor(connectorthread_t *ct, pbuf_t *list, cookiejar_t *jar, const char *requestid, int forceclose) {
    static const char *const kFn = "http_send_arcor";
    if (ct == nullptr || ct->cc == nullptr || list == nullptr || pbuf_size(list) == 0) return ZRP_RC_SEND_FAILED;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_INFO, "%s: %s\n", kFn, cc_nameno(cc));
    http_request_t *r = http_request_create();
    if (r == nullptr) return ZRP_RC_SEND_FAILED;
    r->cc = cc;
    r->ct = ct;
    r->protocol = 11;
    http_request_set_url(r, nullptr, c);
    // Added before the parameters, because http_arcor_body writes only pairs; it also removes the
    // "?" again if there are none.
    vbuf_append(&r->url, "?");
    r->nmethod = 2;
    r->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    const time_t now = xgetsecs2(kFn);
    struct tm tm;
    localtime_r(&now, &tm);
    http_arcor_body(cc, list, requestid, &tm, &r->url, &r->data);
    http_request_set_auth(r, c, nullptr);
    const int rc = http_send_request(r, cc->FD, forceclose, jar) == 0 ? 0 : ZRP_RC_SEND_FAILED;
    http_request_free(r);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done ret %d\n", kFn, cc_nameno(cc), rc);
    return rc;
}

// ---- Syniverse HLR -----------------------------------------------------------------------------------

int http_parse_syniverse(http_response_t *resp, vbuf_t *statustext, vbuf_t *msisdn, vbuf_t *prefix) {
    if (resp == nullptr) return 0;
    const std::string body = vstr(resp->data);
    // Targets in the order of the reply's fields. A null target is skipped but still counted, so
    // callers may pass null for what they do not need.
    vbuf_t *fields[9] = {&resp->hlrstatus, statustext, &resp->id, msisdn, prefix, nullptr,
                         &resp->msc,       &resp->mcc, &resp->mnc};
    size_t pos = 0;
    int read = 0;
    for (int i = 0; i < 9; ++i) {
        if (i == 5) {
            // The sixth field is empty: the separator follows at once.
            if (pos >= body.size() || body[pos] != '|') break;
            ++pos;
            continue;
        }
        size_t end = body.find('|', pos);
        if (end == std::string::npos) end = body.size();
        // Apart from the sixth, an empty field ends the parsing. The count then tells how many
        // were read, and later targets keep what they held.
        if (end == pos) break;
        if (fields[i] != nullptr) {
            vbuf_init(fields[i]);
            vbuf_append2(fields[i], body.data() + pos, static_cast<int>(end - pos));
        }
        ++read;
        pos = end;
        // The last field has no separator to step over. A complete reply such as
        // "0|OK|a|b|c||d|e|f" returns 8, since the empty sixth field is not counted.
        if (i < 8) {
            if (pos >= body.size()) break;
            ++pos;  // the separator
        }
    }
    return read;
}

int http_syniverse_status(const char *code, const char **errcode) {
    // Stands in for a missing errcode, so the code below can set it without testing.
    const char *dummy;
    if (errcode == nullptr) errcode = &dummy;
    *errcode = "";
    // Only digits make a result code: anything else is not a look-up
    // that succeeded.
    std::string s = nn(code);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    // At most nine digits are accepted, so atoi cannot overflow an int. A code such as "31\n" has
    // lost its line end by now and gives ZRP_STATUS_FAILED with error "9".
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return ZRP_STATUS_UNKNOWN;
    switch (atoi(s.c_str())) {
    case 0: return ZRP_STATUS_DELIVERED;
    case 3:
    case 31:
    case 241: *errcode = "9"; return ZRP_STATUS_FAILED;
    case 5: return ZRP_STATUS_REJECTED;
    case 9: *errcode = "1"; return ZRP_STATUS_FAILED;
    default: return ZRP_STATUS_UNKNOWN;
    }
}

// Turns a parsed look-up reply into a delivery receipt. The fields of resp must have been filled
// before, as http_parse_syniverse does; an empty hlrstatus ends as ZRP_STATUS_UNKNOWN.
void http_handle_hlr_syniverse(connectorchild_t *cc, http_response_t *resp) {
    if (cc == nullptr || cc->connector == nullptr || resp == nullptr) return;
    connector_t *c = cc->connector;
    // Does nothing for other connectors, so it may be called without checking the dialect first.
    if (c->protocol != PROTOCOL_HTTP || c->subprotocol != 8) return;
    // A reply that was not a 200 carries no look-up result.
    if (resp->status != 200) return;
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) return;
    const char *err = "";
    info->status = static_cast<zrp_status_t>(http_syniverse_status(vbuf_tostring(&resp->hlrstatus), &err));
    if (*err != '\0') vbuf_append(&info->err, err);
    // The id from the reply travels in the receipt's keyword field.
    vbuf_appendbuf(&info->keyword, &resp->id);
    vbuf_appendbuf(&info->imsi, &resp->imsi);
    vbuf_appendbuf(&info->msc, &resp->msc);
    vbuf_appendbuf(&info->mcc, &resp->mcc);
    vbuf_appendbuf(&info->mnc, &resp->mnc);
    info->cc = cc;
    dlr_extract_and_send(cc, nullptr, nullptr, info, nullptr);
}

}  // extern "C"
