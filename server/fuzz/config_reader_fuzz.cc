// Fuzz harness for the configuration-file line reader and the masking of
// the lines it reports.  The first byte may lengthen the input
// (fuzz::amplify), for long lines and long "|" lists.  The second byte:
//   bit 7      read the rest as a file: the line that bits 0-4 pick is
//              refused, so the masked report is written (standard error is
//              silenced; set CONFIG_READER_FUZZ_VERBOSE to see it); bits 5
//              and 6 set the reader's flags;
//   otherwise  mask one line: a head from a small vocabulary (bits 0-6)
//              followed by the rest.
// What must hold: a secret key's value never shows, a users-file line shows
// only its first word, an address value is shown with every password the
// URL parser would find hidden, and the reader hands over exactly the
// trimmed, non-empty lines with rising row numbers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/config_reader.h"
#include "base/url.h"
#include "base/xtime.h"
#include "fuzz_support.h"

namespace {

using fuzz::check;

const char *const kHeads[] = {
    "PASSWORD=", "SSL_PASSWORD = ", "ADDRESS=", "NOTIFY=", "alice ", "  ", "", "x CRYPT_PASSWORD=",
    "ADDRESS=http://", "ADDRESS=u:p@h|", "ADDRESS=xyz://", "URL=",
};
constexpr size_t kHeadCount = sizeof(kHeads) / sizeof(kHeads[0]);

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string mask(const std::string &line, int flags) {
    vbuf_t v;
    vbuf_init0(&v);
    config_reader_mask_line(&v, line.data(), static_cast<int>(line.size()), flags);
    std::string out(vbuf_notnull(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    return out;
}

void mask_mode(uint8_t pick, const std::string &rest) {
    const std::string head = kHeads[pick % kHeadCount];
    const std::string line = head + rest;
    const bool has_nul = line.find('\0') != std::string::npos;

    // A users file shows the first word and nothing after it.
    std::string shown = mask(line, CONFIG_READER_SECRET_FIELDS);
    size_t k = 0;
    while (k < line.size() && is_space(line[k])) ++k;
    while (k < line.size() && !is_space(line[k])) ++k;
    check(shown == line.substr(0, k) || shown == line.substr(0, k) + " ***");

    shown = mask(line, 0);
    if (head == "PASSWORD=" || head == "SSL_PASSWORD = ") {
        check(shown == head.substr(0, head.find('=') + 1) + "***");
    }
    // One address value: no blank, no NUL and no further "=" that a secret
    // key could own.
    if (head.compare(0, 8, "ADDRESS=") == 0 && !has_nul && line.find('=', 8) == std::string::npos) {
        bool blank = false;
        for (char c : line) blank = blank || is_space(c);
        if (!blank) {
            check(shown.compare(0, 8, "ADDRESS=") == 0);
            check(fuzz::url_passwords_hidden(shown.substr(8)));
        }
    }
}

struct Seen {
    int refuse;
    int flags;
    int last_row = 0;
    int count = 0;
};

int on_line(void *arg, vbuf_t *line, int row) {
    auto *seen = static_cast<Seen *>(arg);
    check(row > seen->last_row);
    seen->last_row = row;
    const char *p = vbuf_tostring(line);
    int len = vbuf_length(line);
    check(len > 0 && !is_space(p[len - 1]));
    if (!(seen->flags & CONFIG_READER_KEEP_HASH)) check(memchr(p, '#', static_cast<size_t>(len)) == nullptr);
    return ++seen->count == seen->refuse ? 9 : 0;
}

std::string g_dir;

void file_mode(uint8_t second, const std::string &rest) {
    if (g_dir.empty()) {
        g_dir = fuzz::scratch_dir("config-reader-fuzz");
        if (g_dir.empty()) return;
        zavdir = strdup(g_dir.c_str());
    }
    FILE *fp = std::fopen((g_dir + "/server.cfg").c_str(), "w");
    if (fp == nullptr) return;
    std::fwrite(rest.data(), 1, rest.size(), fp);
    std::fclose(fp);

    Seen seen;
    seen.refuse = second & 0x1F;
    seen.flags = ((second & 0x20) ? CONFIG_READER_KEEP_HASH : 0) |
                 ((second & 0x40) ? CONFIG_READER_SECRET_FIELDS : 0);
    config_reader_t r;
    config_reader_init_with_row(&r, on_line, seen.flags);
    int rc = 0;
    {
        fuzz::QuietStderr quiet("CONFIG_READER_FUZZ_VERBOSE");
        rc = config_reader_read(&r, "server.cfg", &seen);
    }
    check(rc == (seen.refuse != 0 && seen.count == seen.refuse ? 9 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[1];
    std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    fuzz::amplify(data[0], &rest);
    if (mode & 0x80)
        file_mode(mode, rest);
    else
        mask_mode(mode & 0x7F, rest);
    return 0;
}
