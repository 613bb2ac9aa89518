// Fuzz harness for the MIME parser: any bytes as a mail, from an exactly
// sized heap copy, with flags and a text cap from the first two bytes.  A
// parsed mail must respect the cap and the nesting limit; its part tree is
// then written as a multipart body and parsed again, and every leaf must
// come back in order with its bytes (text leaves without line ends, whose
// quoted-printable form keeps them exactly).
// fuzz-runs: 20000
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "web/mime.h"

namespace {

struct Leaf {
    std::string type;
    std::string body;
};

// A type that carries parameters of its own (an unclosed quote kept them
// in the main value) is written as it is and reads back differently.
bool plain_type(const mimepart_t *p) { return p->content_type == nullptr || strchr(p->content_type, ';') == nullptr; }

void leaves(const pbuf_t *parts, int depth, std::vector<Leaf> *out, bool *plain) {
    fuzz::check(depth <= MIME_MAXDEPTH + 1);
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        fuzz::check(p != nullptr);
        if (!plain_type(p)) *plain = false;
        if (pbuf_size(p->parts) > 0) {
            leaves(p->parts, depth + 1, out, plain);
        } else {
            std::string body = p->body != nullptr ? std::string(p->body->ptr, p->body->len) : std::string();
            out->push_back({p->content_type != nullptr ? p->content_type : "", body});
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const int dests[] = {MIME_DEST_GSM, MIME_DEST_LATIN1, MIME_DEST_UCS2, MIME_DEST_NONE};
    const int flags = dests[data[0] & 3] | ((data[0] & 4) ? MIME_FLAG_HEADERSONLY : 0);
    const int maxsize = (data[0] & 8) ? data[1] : 0;
    data += 2;
    size -= 2;
    zrp_init_options();
    char *exact = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (size > 0) memcpy(exact, data, size);
    mimemail_t *m = mime_parse(exact, static_cast<int>(size), maxsize, flags, nullptr);
    if (m != nullptr) {
        if (maxsize > 0) fuzz::check(vbuf_length(m->body) <= maxsize);
        fuzz::check(m->headerstack.used == 0 && m->boundarystack.used == 0);
        std::vector<Leaf> before;
        bool plain = true;
        leaves(m->parts, 0, &before, &plain);
        auto *root = static_cast<mimepart_t *>(pbuf_getat(m->parts, 0));
        if (root != nullptr && pbuf_size(root->parts) > 0 && plain) {
            // "=_" never occurs in quoted-printable or base64 text, so no
            // leaf can contain a delimiter.
            vbuf_t h, b, boundary;
            vbuf_init0(&h);
            vbuf_init0(&b);
            vbuf_init0(&boundary);
            vbuf_append(&boundary, "=_zf");
            mimeinfo_t info{0, &h, &b, &boundary, nullptr};
            mime_encodepart(root, &info);
            fuzz::check(info.level == 0);
            std::string mail(h.ptr, h.len);
            mail += "\r\n";
            mail.append(b.ptr, b.len);
            mimemail_t *again = mime_parse(mail.data(), static_cast<int>(mail.size()), 0, MIME_DEST_NONE, nullptr);
            fuzz::check(again != nullptr);
            std::vector<Leaf> after;
            leaves(again->parts, 0, &after, &plain);
            fuzz::check(after.size() == before.size());
            for (size_t i = 0; i < before.size() && i < after.size(); i++) {
                const bool text = before[i].type.empty() || strncasecmp(before[i].type.c_str(), "text/", 5) == 0 ||
                                  strcasecmp(before[i].type.c_str(), "application/smil") == 0 ||
                                  strcasecmp(before[i].type.c_str(), "application/xml") == 0;
                if (!text || before[i].body.find_first_of("\r\n") == std::string::npos)
                    fuzz::check(after[i].body == before[i].body);
            }
            mimemail_free(again);
            vbuf_freeptr(&h);
            vbuf_freeptr(&b);
            vbuf_freeptr(&boundary);
        }
    }
    mimemail_free(m);
    free(exact);
    return 0;
}
