#include "web/mmsout.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/log.h"
#include "base/xstr.h"
#include "model/zrpoption.h"
#include "web/mms.h"
#include "web/mmsxml.h"
#include "web/wap.h"

namespace {

// Content-Type application/vnd.wap.multipart.mixed as a well-known value.
constexpr char kMixed[] = {static_cast<char>(0x80 | MMS_FN_CONTENT_TYPE), static_cast<char>(0xA3)};

struct Ext {
    const char *ext;
    const char *type;
};
constexpr Ext kExtensions[] = {
    {".html", "text/html"},   {".txt", "text/plain"},          {".gif", "image/gif"},
    {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},         {".png", "image/png"},
    {".bmp", "image/vnd.wap.wbmp"}, {".amr", "audio/amr"},     {".3gp", "video/3gp"},
    {".smil", "application/smil"},
};

const char *type_of_extension(const char *name) {
    if (name == nullptr) return nullptr;
    const char *dot = strrchr(name, '.');
    if (dot == nullptr) return nullptr;
    for (const Ext &e : kExtensions)
        if (strcasecmp(dot, e.ext) == 0) return e.type;
    return nullptr;
}

bool is_octet_stream(const char *type) { return type != nullptr && strcmp(type, "application/octet-stream") == 0; }

// The extension of a made-up name: the subtype of the content type, "txt"
// for plain text or a type that has none.
std::string extension_of(const char *type) {
    if (type == nullptr || strcmp(type, "text/plain") == 0) return "txt";
    const char *slash = strchr(type, '/');
    if (slash == nullptr || slash[1] == 0) return "txt";
    std::string ext(slash + 1);
    // A parameter or a path separator must not end up in the name.
    const size_t cut = ext.find_first_of("; \t/\\");
    if (cut != std::string::npos) ext.resize(cut);
    return ext.empty() ? "txt" : ext;
}

// Gives a nameless part its made-up name, so that the name written in the
// part and the start parameter of the SMIL part agree.
const char *ensure_name(mimepart_t *part, unsigned *serial) {
    if (part->name != nullptr && part->name[0] != 0) return part->name;
    char name[96];
    snprintf(name, sizeof name, "part-%08x.%s", ++*serial, extension_of(part->content_type).c_str());
    oqa_free(part->name);
    part->name = xstrdup(name);
    return part->name;
}

void copy_out(vbuf_t *out, const char *text) {
    if (out == nullptr) return;
    vbuf_init(out);
    if (text != nullptr) vbuf_append(out, text);
}

}  // namespace

extern "C" {

int mms_outcome_accepted(int code) {
    switch (code) {
    case 200:
    case 202:
    case 204:
    case 1000:
    case 1001:
    case -128: return 1;
    default: return 0;
    }
}

int mms_decodesoapreply(const char *body, int len, int *status, vbuf_t *messageid, vbuf_t *statustext) {
    copy_out(messageid, nullptr);
    copy_out(statustext, nullptr);
    parseinfo_t info{};
    // Not a PAP reply: the PAP code is not wanted here.
    info.papstatus = 1000;
    info.mm7status = -1;
    const int r = mms_parse_xml(body, len, &info);
    // A document that parsed but held no Status (another root, an HTML
    // page from a proxy) is no MM7 reply at all.
    int code = info.mm7status;
    if (r != 0 && code < 0) code = 2007;
    if (code < 0) code = 2007;
    if (status != nullptr) *status = code;
    copy_out(messageid, info.messageid);
    copy_out(statustext, info.statustext);
    const bool read = r == 0 && info.mm7status >= 0;
    parseinfo_clear(&info);
    return read ? 0 : -1;
}

int mms_decodepapreply(const char *body, int len, int *status, vbuf_t *messageid) {
    copy_out(messageid, nullptr);
    parseinfo_t info{};
    info.papstatus = PAP_STATUS_NONE;
    const int r = mms_parse_xml(body, len, &info);
    int code = info.papstatus;
    if (r != 0 || code == PAP_STATUS_NONE) code = 2000;
    if (status != nullptr) *status = code;
    if (r == 0 && code >= 1000 && code <= 1999) {
        const char *id = info.pushid != nullptr && info.pushid[0] != 0 ? info.pushid : info.messageid;
        copy_out(messageid, id);
    }
    parseinfo_clear(&info);
    return r == 0 ? 0 : -1;
}

int mms_convertfrom_normal(QE *qe) {
    if (qe == nullptr) return 0;
    int len = 0;
    const char *text = qe_get_message(qe, &len, nullptr);
    vbuf_t body;
    vbuf_init0(&body);
    wap_encode_uintvar_integer(&body, 1);
    mms_append_part(&body, text, text != nullptr ? len : 0, "text.txt", "text/plain");
    qe_option_add2(qe, ZRP_KEY_HEADER, kMixed, static_cast<int>(sizeof kMixed));
    vbuf_t tid;
    vbuf_init0(&tid);
    mms_encode_tag(&tid, MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1);
    qe_option_add2(qe, ZRP_KEY_HEADER, tid.ptr, static_cast<int>(tid.len));
    vbuf_freeptr(&tid);
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, body.ptr, static_cast<int>(body.len));
    vbuf_freeptr(&body);
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
    return 1;
}

void appendmmspart(vbuf_t *body, mimepart_t *part, int *count, unsigned *serial) {
    if (body == nullptr || part == nullptr) return;
    if (part->parts != nullptr) {
        const bool alternative =
            part->content_type != nullptr && strcasecmp(part->content_type, "multipart/alternative") == 0;
        for (int i = 0; i < pbuf_size(part->parts); i++) {
            auto *sub = static_cast<mimepart_t *>(pbuf_getat(part->parts, i));
            if (sub == nullptr) continue;
            appendmmspart(body, sub, count, serial);
            // Of the alternatives, the first is the one meant to be shown.
            if (alternative) break;
        }
        return;
    }
    if (part->body == nullptr || part->body->len == 0) return;
    const char *name = ensure_name(part, serial);
    const char *type = part->content_type;
    if (type == nullptr || is_octet_stream(type)) {
        if (const char *guess = type_of_extension(name)) type = guess;
    }
    if (type == nullptr) type = "text/plain";
    mms_append_part(body, part->body->ptr, static_cast<int>(part->body->len), name, type);
    ++*count;
}

void mms_encodebody(pbuf_t *parts, QE *qe) {
    if (qe == nullptr) return;
    unsigned serial = 0;
    mimepart_t *smil = mime_findsmil(parts);
    const char *start = smil != nullptr ? ensure_name(smil, &serial) : nullptr;
    vbuf_t field;
    vbuf_init0(&field);
    if (smil != nullptr) mms_append_contenttype(&field, "application/vnd.wap.multipart.related", "application/smil", start);
    else mms_append_contenttype(&field, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
    qe_option_add2(qe, ZRP_KEY_HEADER, field.ptr, static_cast<int>(field.len));
    vbuf_freeptr(&field);

    vbuf_t partsbuf;
    vbuf_init0(&partsbuf);
    int count = 0;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (p != nullptr) appendmmspart(&partsbuf, p, &count, &serial);
    }
    xlog(XLOG_DEBUG, "%s: %d parts at %p, smil=%s\n", "mms_encodebody", count, static_cast<void *>(parts),
         start != nullptr ? start : "<none>");
    vbuf_t body;
    vbuf_init0(&body);
    wap_encode_uintvar_integer(&body, static_cast<uint32_t>(count));
    vbuf_appendbuf(&body, &partsbuf);
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, body.ptr, static_cast<int>(body.len));
    vbuf_freeptr(&partsbuf);
    vbuf_freeptr(&body);
}

}  // extern "C"
