/*
 * Turns sed-like commands such as s/a/b/g into compiled PCRE2 expressions and runs them over text,
 * singly or as a list. subst_create splits a command with one shared parser expression and keeps
 * the compiled expression, the replacement and the options, which subst_exec2 applies through
 * run_subst. A list owns its commands, and sublist_exec2 chains them in the order they were
 * appended, the output of one becoming the input of the next. A command that fails there is
 * skipped and the text carries on as it was.
 */
#include "model/subst.h"

// Must come before pcre2.h: it makes the unsuffixed pcre2_ names stand for the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <string.h>

#include "base/log.h"

namespace {

// "s", a separator, the expression, the separator, the replacement and
// optionally the separator and flags.  The branch reset (?| numbers the
// groups 1 to 3 alike in every alternative.
constexpr const char *kCommandPattern =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))"
    "|(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

// Compiled once; pcre2 code is read-only and may be matched from any thread.
pcre2_code *command_code() {
    // The initialiser runs once even when several threads arrive together. A failed compile sticks
    // too: subst_create then returns null from there on.
    static pcre2_code *code = [] {
        int err = 0;
        PCRE2_SIZE off = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCommandPattern), PCRE2_ZERO_TERMINATED,
                             0, &err, &off, nullptr);
    }();
    return code;
}

// Points into the command text and owns nothing, so it must not outlive the command. set tells a
// group that took no part from one that matched zero bytes.
struct Span {
    const char *p = nullptr;
    size_t len = 0;
    bool set = false;
};

// Group n spans ov[2n] to ov[2n+1], and rc is one above the highest group that matched. For
// s/ab/c/g group 1 has offsets 2 and 4, so length 2; s/ab/c gives rc 3, so group 3 comes back with
// set false.
Span group(const char *subject, const PCRE2_SIZE *ov, int n, int rc) {
    Span s;
    if (n < rc && ov[2 * n] != PCRE2_UNSET) {
        s.p = subject + ov[2 * n];
        s.len = ov[2 * n + 1] - ov[2 * n];
        s.set = true;
    }
    return s;
}

}  // namespace

extern "C" subst_t *subst_create(const char *cmd, int len) {
    if (cmd == nullptr) return nullptr;
    size_t n = len < 0 ? strlen(cmd) : static_cast<size_t>(len);
    pcre2_code *parser = command_code();
    if (parser == nullptr) return nullptr;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(parser, nullptr);
    if (md == nullptr) return nullptr;
    int rc = pcre2_match(parser, reinterpret_cast<PCRE2_SPTR>(cmd), n, 0, PCRE2_ANCHORED, md,
                         nullptr);
    if (rc < 3) {
        xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", __func__, rc,
             static_cast<int>(n), cmd);
        pcre2_match_data_free(md);
        return nullptr;
    }
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    Span expr = group(cmd, ov, 1, rc);
    Span repl = group(cmd, ov, 2, rc);
    Span flags = group(cmd, ov, 3, rc);

    auto *s = static_cast<subst_t *>(oqa_calloc(1, sizeof(subst_t)));
    if (s == nullptr) {
        pcre2_match_data_free(md);
        return nullptr;
    }
    vbuf_init0(&s->cmd);
    vbuf_init0(&s->replacement);
    vbuf_append2(&s->cmd, cmd, static_cast<int>(n));
    vbuf_append2(&s->replacement, repl.p, static_cast<int>(repl.len));

    uint32_t compile_options = 0;
    // The g flag takes effect at each substitution but i at compilation, so they go into different
    // option words; other letters are ignored.
    for (size_t i = 0; flags.set && i < flags.len; ++i) {
        if (flags.p[i] == 'g') s->options |= PCRE2_SUBSTITUTE_GLOBAL;
        if (flags.p[i] == 'i') compile_options |= PCRE2_CASELESS;
    }
    int err = 0;
    PCRE2_SIZE off = 0;
    // A command whose expression does not compile is kept: it is part of
    // the configured list and fails each time it runs.
    s->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.p ? expr.p : ""), expr.len,
                            compile_options, &err, &off, nullptr);
    if (s->code == nullptr) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        xlog(XLOG_DEBUG2, "%s: expression of `%.*s' does not compile at %ld: %s\n", __func__,
             static_cast<int>(n), cmd, static_cast<long>(off), reinterpret_cast<char *>(msg));
    }
    pcre2_match_data_free(md);
    return s;
}

extern "C" void subst_free(subst_t *s) {
    if (s == nullptr) return;
    // code is null for a command kept without a compiled expression, which pcre2_code_free
    // accepts.
    pcre2_code_free(static_cast<pcre2_code *>(s->code));
    vbuf_freeptr(&s->cmd);
    vbuf_freeptr(&s->replacement);
    oqa_free(s);
}

extern "C" void subst_free_element(void *s) { subst_free(static_cast<subst_t *>(s)); }

namespace {

// Runs one substitution on inlen bytes of input into dst, which has no
// length cap.
int run_subst(const subst_t *s, const char *input, size_t inlen, vbuf_t *dst) {
    // Room for the input plus a little; PCRE2 tells the size it needs when
    // that is not enough (OVERFLOW_LENGTH), so a second attempt always fits.
    PCRE2_SIZE want = inlen + 16;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (want > 0x7FFFFFF0) break;
        char *buf = vbuf_ensuredptr(dst, static_cast<int>(want));
        if (buf == nullptr) break;
        // The capacity PCRE2 is told includes the terminating NUL, so the buffer must hold one
        // byte beyond want. For 10 input bytes want is 26 and outlen 27; if the result takes 100
        // bytes, the call returns NOMEMORY with outlen 101 and the next round asks for 117.
        PCRE2_SIZE outlen = want + 1;
        int rc = pcre2_substitute(static_cast<const pcre2_code *>(s->code),
                                  reinterpret_cast<PCRE2_SPTR>(input), inlen, 0,
                                  s->options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(vbuf_tostring(&s->replacement)),
                                  s->replacement.len, reinterpret_cast<PCRE2_UCHAR *>(buf),
                                  &outlen);
        xlog(XLOG_DEBUG, "%s: pcre2_substitute returned %d on `%s' for command `%s'\n",
             "subst_exec", rc, input, vbuf_tostring(&s->cmd));
        // rc is the number of replacements. 0 means nothing matched: the output is then a copy of
        // the input, and that counts as success. outlen now excludes the NUL.
        if (rc >= 0) {
            dst->len = static_cast<uint32_t>(outlen);
            dst->ptr[dst->len] = '\0';
            return 0;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        want = outlen + 16;
    }
    vbuf_init(dst);
    return -1;
}

}  // namespace

extern "C" int subst_exec(const subst_t *s, const char *input, vbuf_t *out) {
    return subst_exec2(s, input, input != nullptr ? static_cast<int>(strlen(input)) : 0, out);
}

extern "C" int subst_exec2(const subst_t *s, const char *input, int len, vbuf_t *out) {
    if (out == nullptr) return -1;
    // Emptied before input is read, so input must not lie in the buffer of out.
    vbuf_init(out);
    if (s == nullptr || s->code == nullptr || input == nullptr || len < 0) return -1;
    auto inlen = static_cast<size_t>(len);
    if (out->maxlen == 0) return run_subst(s, input, inlen, out);
    // A capped buffer is filled through its own appender so the cap holds.
    vbuf_owner tmp;
    int rc = run_subst(s, input, inlen, &tmp);
    if (rc == 0) vbuf_appendbuf(out, &tmp);
    return rc;
}

extern "C" int sublist_append(sublist_t **list, const char *cmd, int len) {
    if (list == nullptr) return -1;
    subst_t *s = subst_create(cmd, len);
    if (s == nullptr) return -1;
    if (*list == nullptr) {
        // *list is set once both allocations have succeeded, so the caller holds either null or a
        // list with usable subs. Passing subst_free_element lets the list release its commands.
        auto *l = static_cast<sublist_t *>(oqa_calloc(1, sizeof(sublist_t)));
        if (l == nullptr || (l->subs = pbuf_create(4, 0, subst_free_element)) == nullptr) {
            oqa_free(l);
            subst_free(s);
            return -1;
        }
        *list = l;
    }
    if (pbuf_append((*list)->subs, s) < 0) {
        subst_free(s);
        return -1;
    }
    return 0;
}

extern "C" int sublist_size(const sublist_t *list) {
    return list == nullptr ? 0 : pbuf_size(list->subs);
}

extern "C" int sublist_exec(const sublist_t *list, const char *subject, vbuf_t *out) {
    return sublist_exec2(list, subject, subject != nullptr ? static_cast<int>(strlen(subject)) : 0,
                         out);
}

extern "C" int sublist_exec2(const sublist_t *list, const char *subject, int len, vbuf_t *out) {
    if (list == nullptr || out == nullptr) return 0;
    vbuf_t work, next;
    vbuf_init3(&work, 1024, 0);
    vbuf_init0(&next);
    // Copying the subject first means it may lie in the buffer of out, which is cleared after the
    // loop.
    if (subject != nullptr && len > 0) vbuf_append2(&work, subject, len);
    int count = 0;
    for (int i = 0; i < pbuf_size(list->subs); ++i) {
        auto *s = static_cast<const subst_t *>(pbuf_getat(list->subs, i));
        if (s == nullptr) continue;
        int rc = subst_exec2(s, vbuf_tostring(&work), vbuf_length(&work), &next);
        xlog(XLOG_DEBUG, "%s: subst_exec returned %d input `%s' output `%s' with len %d\n",
             "sublist_exec", rc, vbuf_tostring(&work), vbuf_tostring(&next),
             static_cast<int>(next.len));
        if (rc != 0) continue;
        // Counts commands that ran, including those that matched nothing. With s/a/b and s/b/c the
        // text a becomes b, then c, and the count is 2.
        ++count;
        vbuf_init(&work);
        vbuf_appendbuf(&work, &next);
    }
    vbuf_init(out);
    vbuf_appendbuf(out, &work);
    vbuf_freeptr(&work);
    vbuf_freeptr(&next);
    return count;
}

extern "C" void sublist_free(sublist_t *list) {
    if (list == nullptr) return;
    pbuf_free(list->subs);
    oqa_free(list);
}
