#include "web/smtp.h"

#include <ctype.h>
#include <string.h>

#include <string>

#include "base/md5.h"
#include "base/xstr.h"
#include "engine/connectorretry.h"

namespace {

// Base64 on one line: AUTH answers and encoded words must not break.
void base64_line(const void *in, int len, vbuf_t *out) {
    vbuf_t tmp;
    vbuf_init0(&tmp);
    xsto64(in, len, &tmp);
    for (uint32_t i = 0; i < tmp.len; i++) {
        char c = tmp.ptr[i];
        if (c != '\r' && c != '\n') vbuf_appendbyte(out, c);
    }
    vbuf_freeptr(&tmp);
}

bool has_prefix(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

// Longest value written raw; longer ones are folded as encoded words so
// that no header line grows past what servers take.
constexpr size_t kRawMax = 900;
// Bytes of value per encoded word: 45 bytes give 60 base64 characters,
// and "=?UTF-8?B?" "?=" keep the word within 75.
constexpr size_t kWordBytes = 45;

// UTF-8 base64 encoded words of at most 75 characters, joined by folds.
void encode_words(const char *value, size_t n, vbuf_t *out) {
    size_t pos = 0;
    bool first = true;
    while (pos < n) {
        size_t end = pos + kWordBytes < n ? pos + kWordBytes : n;
        // Never split a UTF-8 sequence between two words: step back over
        // continuation bytes (a word always keeps at least one byte).
        while (end < n && end > pos + 1 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) end--;
        if (!first) vbuf_append(out, "\r\n ");
        vbuf_append(out, "=?UTF-8?B?");
        base64_line(value + pos, static_cast<int>(end - pos), out);
        vbuf_append(out, "?=");
        first = false;
        pos = end;
    }
}

}  // namespace

extern "C" {

int smtp_replyline(const char *line, int *code, vbuf_t *text, int *caps, int dsn_on) {
    if (line == nullptr || strlen(line) < 4) return -1;
    int c = 0;
    for (int i = 0; i < 3; i++) {
        if (line[i] < '0' || line[i] > '9') {
            c = -1;
            break;
        }
        c = c * 10 + (line[i] - '0');
    }
    if (code != nullptr) *code = c;
    const char *rest = line + 4;
    if (text != nullptr) {
        vbuf_init(text);
        vbuf_append(text, rest);
    }
    if (c == 250 && caps != nullptr) {
        if (has_prefix(rest, "AUTH") && strlen(rest) > 5) {
            std::string methods(rest + 5);
            size_t pos = 0;
            while (pos <= methods.size()) {
                size_t sp = methods.find(' ', pos);
                if (sp == std::string::npos) sp = methods.size();
                std::string w = methods.substr(pos, sp - pos);
                if (w == "PLAIN") *caps |= SMTP_AUTH_PLAIN;
                if (w == "LOGIN") *caps |= SMTP_AUTH_LOGIN;
                if (w == "CRAM-MD5") *caps |= SMTP_AUTH_CRAMMD5;
                pos = sp + 1;
            }
        } else if (strcmp(rest, "STARTTLS") == 0) {
            *caps |= SMTP_CAP_STARTTLS;
        } else if (strcmp(rest, "DSN") == 0 && dsn_on) {
            *caps |= SMTP_CAP_DSN;
        }
    }
    return line[3] == '-' ? 1 : 0;
}

int smtp_header_value(const char *value, vbuf_t *out) {
    if (out == nullptr) return 0;
    if (value == nullptr) return static_cast<int>(out->len);
    size_t n = strlen(value);
    bool raw = n <= kRawMax;
    for (size_t i = 0; raw && i < n; i++) {
        auto c = static_cast<unsigned char>(value[i]);
        if ((c < 0x20 && c != '\t') || c >= 0x7f) raw = false;
    }
    // A value that looks like an encoded word itself would be decoded by
    // the reader into something else: encode it too.
    if (raw && strstr(value, "=?") != nullptr) raw = false;
    if (raw) {
        vbuf_append2(out, value, static_cast<int>(n));
        return static_cast<int>(out->len);
    }
    encode_words(value, n, out);
    return static_cast<int>(out->len);
}

int smtp_display_name(const char *name, vbuf_t *out) {
    if (out == nullptr) return 0;
    if (name == nullptr) return static_cast<int>(out->len);
    std::string s;
    bool atoms = strlen(name) <= kRawMax;
    bool in_controls = false;
    for (const char *p = name; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        bool control = c < 0x20 || c == 0x7f;
        if (control) {
            if (!in_controls) s.push_back(' ');
            in_controls = true;
            continue;
        }
        in_controls = false;
        s.push_back(static_cast<char>(c));
        if (!(isalnum(c) && c < 0x80) && c != ' ' && strchr("!#$%&'*+-/=?^_`{|}~", c) == nullptr) atoms = false;
    }
    if (atoms && s.find("=?") == std::string::npos) {
        vbuf_append2(out, s.data(), static_cast<int>(s.size()));
        return static_cast<int>(out->len);
    }
    encode_words(s.data(), s.size(), out);
    return static_cast<int>(out->len);
}

int smtp_address_ok(const char *address) {
    if (address == nullptr) return 0;
    for (const char *p = address; *p != '\0'; p++) {
        if (*p == '\r' || *p == '\n' || *p == ' ' || *p == '<' || *p == '>') return 0;
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return 0;
    }
    return 1;
}

int smtp_xtext(const char *value, vbuf_t *out) {
    if (out == nullptr) return 0;
    static const char kHex[] = "0123456789ABCDEF";
    for (const char *p = value != nullptr ? value : ""; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c > 0x7e || c == '+' || c == '=') {
            vbuf_appendbyte(out, '+');
            vbuf_appendbyte(out, kHex[c >> 4]);
            vbuf_appendbyte(out, kHex[c & 15]);
        } else {
            vbuf_appendbyte(out, c);
        }
    }
    return static_cast<int>(out->len);
}

int smtp_dotstuff(const char *text, int len, vbuf_t *out) {
    if (out == nullptr) return 0;
    if (text == nullptr || len <= 0) return static_cast<int>(out->len);
    bool line_start = true;
    for (int i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < len && text[i + 1] == '\n') i++;
            vbuf_append2(out, "\r\n", 2);
            line_start = true;
            continue;
        }
        if (line_start && c == '.') vbuf_appendbyte(out, '.');
        vbuf_appendbyte(out, c);
        line_start = false;
    }
    if (!line_start) vbuf_append2(out, "\r\n", 2);
    return static_cast<int>(out->len);
}

int smtp_auth_plain(const char *user, const char *password, vbuf_t *out) {
    if (out == nullptr) return 0;
    std::string s(user != nullptr ? user : "");
    s.push_back('\0');
    s += user != nullptr ? user : "";
    s.push_back('\0');
    s += password != nullptr ? password : "";
    base64_line(s.data(), static_cast<int>(s.size()), out);
    return static_cast<int>(out->len);
}

int smtp_auth_crammd5(const char *user, const char *password, const char *challenge, vbuf_t *out) {
    if (out == nullptr || user == nullptr || challenge == nullptr) return -1;
    if (password == nullptr) password = "";
    if (strlen(user) > SMTP_CRAM_MAX_CREDENTIAL || strlen(password) > SMTP_CRAM_MAX_CREDENTIAL) return -1;
    if (strlen(challenge) > SMTP_CRAM_MAX_CHALLENGE) return -1;
    vbuf_t ch;
    vbuf_init0(&ch);
    xsfrom64(challenge, &ch);
    unsigned char digest[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(ch.ptr), static_cast<int>(ch.len),
             reinterpret_cast<const unsigned char *>(password), static_cast<int>(strlen(password)), digest);
    vbuf_freeptr(&ch);
    static const char kHex[] = "0123456789abcdef";
    std::string answer(user);
    answer.push_back(' ');
    for (unsigned char b : digest) {
        answer.push_back(kHex[b >> 4]);
        answer.push_back(kHex[b & 15]);
    }
    base64_line(answer.data(), static_cast<int>(answer.size()), out);
    return static_cast<int>(out->len);
}

void smtp_update_retries(connectorchild_t *cc, int level, int command, int status) {
    (void)level;
    (void)command;
    if (cc == nullptr) return;
    int flags = cc->retryflags;
    bool mx = cc->connector != nullptr && (cc->connector->flags & CF0_MX) != 0;
    if (status >= 400 && status <= 499) flags |= RETRYF_PAUSE_DOMAIN;
    if (status >= 500 && status <= 599) flags &= ~RETRYF_RETRY;
    if (status == 450) {
        flags &= ~RETRYF_RETRY;
    } else if (status == 454 || status == 500 || status == 501) {
        flags |= mx ? RETRYF_PAUSE_DOMAIN : RETRYF_CONNFAIL;
    } else if (status == 550) {
    } else if (status < 500) {
        flags |= RETRYF_RETRY;
    }
    cc->retryflags = flags;
}

}  // extern "C"
