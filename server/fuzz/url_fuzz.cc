// Fuzz harness for URL parsing and password masking.  The first byte may
// lengthen the input (fuzz::amplify), so that long "|" lists and long user
// information are tried; the rest is an address text.
//
// What must hold:
// - a parsed address without alternatives is its user name, ":", its
//   password and "@" followed by the rest, and its masked form is exactly
//   that with "***" for the password; the same for every alternative;
// - a list's masked form is the masked form of its text;
// - nothing the parser would take for a password survives masking: the
//   masked text parses to passwords that are empty or "***".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/url.h"
#include "fuzz_support.h"

namespace {

using fuzz::check;

std::string str(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

std::string masked_record(const url_t *u) {
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked(&v, u);
    std::string out = str(&v);
    vbuf_freeptr(&v);
    return out;
}

std::string masked_text(const std::string &text) {
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked_text(&v, text.data(), static_cast<int>(text.size()));
    std::string out = str(&v);
    vbuf_freeptr(&v);
    return out;
}

void check_single(const url_t *u) {
    check(vbuf_length(&u->path) > 0);
    std::string pw = str(&u->password);
    if (pw.empty()) return;
    std::string url = str(&u->url), user = str(&u->username);
    std::string head = user + ":" + pw + "@";
    check(url.compare(0, head.size(), head) == 0);
    check(masked_record(u) == user + ":***@" + url.substr(head.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    fuzz::amplify(ctl, &text);

    // Masking takes any bytes, NUL included.
    masked_text(text);
    text = text.c_str();

    url_t *u = url_create(text.c_str());
    if (u != nullptr) {
        int n = url_alternatives(u);
        if (n == 0) {
            check_single(u);
        } else {
            check(u->alternatives != nullptr);
            check(masked_record(u) == masked_text(text));
            for (int i = 0; i < n; ++i) {
                const url_t *alt = static_cast<url_t *>(pbuf_getat(u->alternatives, i));
                check(alt != nullptr && url_alternatives(alt) == 0);
                check_single(alt);
            }
            check(str(&u->host) == str(&static_cast<url_t *>(pbuf_getat(u->alternatives, 0))->host));
        }
        url_free(u);
    }
    check(fuzz::url_passwords_hidden(masked_text(text)));
    return 0;
}
