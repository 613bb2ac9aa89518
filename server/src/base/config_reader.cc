#include "base/config_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/log.h"
#include "base/url.h"
#include "base/xtime.h"

namespace {

constexpr size_t kPathMax = 4095;
constexpr const char *kMask = "***";

bool is_key_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where a value that follows "name=" ends inside a line of items.
bool ends_item(char c) { return is_space(c) || c == ',' || c == ';' || c == '&'; }

// A word of the line that holds "user:password@" (with or without a
// scheme, possibly a "|" list of alternatives, possibly after "KEY=") is
// shown as the URL module shows addresses in its own log lines, so both
// agree on where the password ends.  A word holding a NUL byte is hidden
// whole: the text after the NUL could hold the password's end.
std::string mask_userinfo_word(std::string_view word) {
    size_t k = 0;
    while (k < word.size() && is_key_char(word[k])) ++k;
    size_t start = (k > 0 && k < word.size() && word[k] == '=') ? k + 1 : 0;
    std::string_view text = word.substr(start);
    size_t at = text.rfind('@');
    if (at == std::string_view::npos || text.substr(0, at).find(':') == std::string_view::npos)
        return std::string(word);
    std::string out(word.substr(0, start));
    if (text.find('\0') != std::string_view::npos) {
        out.append(kMask);
        return out;
    }
    vbuf_t masked;
    vbuf_init0(&masked);
    url_append_masked_text(&masked, text.data(), static_cast<int>(text.size()));
    out.append(vbuf_notnull(&masked), static_cast<size_t>(vbuf_length(&masked)));
    vbuf_freeptr(&masked);
    return out;
}

std::string mask_urls(std::string_view line) {
    std::string out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = pos;
        if (is_space(line[pos])) {
            while (end < line.size() && is_space(line[end])) ++end;
            out.append(line.substr(pos, end - pos));
        } else {
            while (end < line.size() && !is_space(line[end])) ++end;
            out.append(mask_userinfo_word(line.substr(pos, end - pos)));
        }
        pos = end;
    }
    return out;
}

// "KEY = value" with a secret key keeps "KEY =" and masks the whole rest
// (values may hold blanks); "name=value" items of a secret name anywhere
// else in the line lose their value up to the item's end.
std::string mask_keys(const std::string &line) {
    size_t k = 0;
    while (k < line.size() && is_space(line[k])) ++k;
    size_t key_start = k;
    while (k < line.size() && is_key_char(line[k])) ++k;
    size_t key_end = k;
    while (k < line.size() && is_space(line[k])) ++k;
    if (key_end > key_start && k < line.size() && line[k] == '=' &&
        config_reader_is_secret_key(line.data() + key_start, static_cast<int>(key_end - key_start))) {
        return line.substr(0, k + 1) + kMask;
    }

    std::string out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t eq = line.find('=', pos);
        if (eq == std::string::npos) break;
        size_t name_start = eq;
        while (name_start > pos && is_key_char(line[name_start - 1])) --name_start;
        out.append(line, pos, eq + 1 - pos);
        pos = eq + 1;
        if (name_start < eq && config_reader_is_secret_key(line.data() + name_start,
                                                           static_cast<int>(eq - name_start))) {
            while (pos < line.size() && !ends_item(line[pos])) ++pos;
            out.append(kMask);
        }
    }
    out.append(line, pos, std::string::npos);
    return out;
}

}  // namespace

extern "C" {

void config_reader_init(config_reader_t *r, config_readline_t fn, int flags) {
    if (r == nullptr) return;
    r->flags = flags;
    r->linereader = fn;
    r->linereader_with_row = nullptr;
}

void config_reader_init_with_row(config_reader_t *r, config_readline_with_row_t fn, int flags) {
    if (r == nullptr) return;
    r->flags = flags;
    r->linereader = nullptr;
    r->linereader_with_row = fn;
}

int config_reader_is_secret_key(const char *name, int len) {
    if (name == nullptr) return 0;
    std::string upper(name, len < 0 ? strlen(name) : static_cast<size_t>(len));
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char *word : {"PASSWORD", "PASSWD", "SECRET"}) {
        if (upper.find(word) != std::string::npos) return 1;
    }
    return 0;
}

int config_reader_mask_line(vbuf_t *out, const char *line, int len, int flags) {
    if (out == nullptr) return 0;
    if (line == nullptr) return vbuf_length(out);
    std::string_view text(line, len < 0 ? strlen(line) : static_cast<size_t>(len));
    if (flags & CONFIG_READER_SECRET_FIELDS) {
        size_t k = 0;
        while (k < text.size() && is_space(text[k])) ++k;
        while (k < text.size() && !is_space(text[k])) ++k;
        vbuf_append2(out, text.data(), static_cast<int>(k));
        if (k < text.size()) {
            vbuf_appendbyte(out, ' ');
            vbuf_append(out, kMask);
        }
        return vbuf_length(out);
    }
    std::string masked = mask_keys(mask_urls(text));
    return vbuf_append2(out, masked.data(), static_cast<int>(masked.size()));
}

int config_reader_read(const config_reader_t *r, const char *filename, void *arg) {
    static const char *const kFn = "config_reader_read";
    if (r == nullptr || filename == nullptr) return 0;
    std::string path = filename[0] == '/' ? std::string(filename)
                                          : std::string(zavdir_get()) + "/" + filename;
    FILE *fp = path.size() <= kPathMax ? fopen(path.c_str(), "re") : nullptr;
    struct stat st {};
    if (fp != nullptr && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        // fopen accepts a directory and every read then fails: that is not
        // an empty file.
        fclose(fp);
        fp = nullptr;
        errno = EISDIR;
    }
    if (fp == nullptr) {
        if (path.size() > kPathMax) errno = ENAMETOOLONG;
        // Only absence makes an optional file acceptable; a file that is
        // there but unreadable is still an error.
        if ((r->flags & CONFIG_READER_MISSING_OK) && (errno == ENOENT || errno == ENOTDIR)) return 0;
        // Said where the caller's refusal is: the caller names the purpose,
        // this line the file and why it could not be read.
        xlog(XLOG_ERROR, "%s: Could not read `%s': %s\n", kFn, path.c_str(), strerror(errno));
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: Reading `%s'\n", kFn, path.c_str());

    vbuf_t line;
    vbuf_init0(&line);
    int row = 0;
    int result = 0;
    while (vbuf_gets(&line, fp) >= 0) {
        ++row;
        char *p = vbuf_tostring(&line);
        int len = vbuf_length(&line);
        if (!(r->flags & CONFIG_READER_KEEP_HASH)) {
            const void *hash = memchr(p, '#', static_cast<size_t>(len));
            if (hash != nullptr) len = static_cast<int>(static_cast<const char *>(hash) - p);
        }
        while (len > 0 && is_space(p[len - 1])) --len;
        if (len == 0) continue;
        vbuf_truncateat(&line, p + len);
        // Callbacks may edit the line in place; the report shows it as read.
        std::string as_read(p, static_cast<size_t>(len));

        if (r->linereader != nullptr) {
            result = r->linereader(arg, &line);
        } else if (r->linereader_with_row != nullptr) {
            result = r->linereader_with_row(arg, &line, row);
        }
        if (result != 0) {
            vbuf_t shown;
            vbuf_init0(&shown);
            config_reader_mask_line(&shown, as_read.data(), static_cast<int>(as_read.size()),
                                    r->flags);
            fprintf(stderr, "%s: Parse failed on row %d in file %s: `%s'\n", kFn, row, path.c_str(),
                    vbuf_tostring(&shown));
            xlog(XLOG_WARNING, "%s: Parse failed on row %d in file %s: `%s'\n", kFn, row,
                 path.c_str(), vbuf_tostring(&shown));
            vbuf_freeptr(&shown);
            break;
        }
    }
    vbuf_freeptr(&line);
    fclose(fp);
    return result;
}

int config_read(const char *filename, void *arg, config_readline_t fn) {
    config_reader_t r;
    config_reader_init(&r, fn, 0);
    return config_reader_read(&r, filename, arg);
}

int config_read_with_row(const char *filename, void *arg, config_readline_with_row_t fn) {
    config_reader_t r;
    config_reader_init_with_row(&r, fn, 0);
    return config_reader_read(&r, filename, arg);
}

}  // extern "C"
