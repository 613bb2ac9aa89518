// Fuzz harness for substitution commands ("s/expression/replacement/flags"
// on PCRE2).  The input holds up to three commands and a subject, separated
// by newlines (the last part is the subject).  Commands are parsed into a
// list and run on the subject, and each one alone; a command that parses
// keeps its text, and a run gives a text or reports that it could not run.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "model/subst.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Long subjects and expressions only slow the regular-expression engine
    // down; its own limits are not what is tested here.
    if (size > 1024) return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t nl = input.find('\n', start);
        parts.push_back(input.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos || parts.size() == 4) break;
        start = nl + 1;
    }
    std::string subject = parts.back().c_str();
    parts.pop_back();

    sublist_t *list = nullptr;
    int appended = 0;
    for (const auto &cmd : parts) {
        // Exactly the command's bytes, without a NUL behind them.
        std::vector<char> exact(cmd.begin(), cmd.end());
        const char *p = exact.empty() ? "" : exact.data();
        if (sublist_append(&list, p, static_cast<int>(exact.size())) == 0) appended++;
        subst_t *s = subst_create(p, static_cast<int>(exact.size()));
        if (s != nullptr) {
            check(vbuf_length(&s->cmd) == static_cast<int>(cmd.size()) &&
                  memcmp(vbuf_notnull(&s->cmd), cmd.data(), cmd.size()) == 0);
            vbuf_t out;
            vbuf_init0(&out);
            int rc = subst_exec(s, subject.c_str(), &out);
            check(rc == 0 || (rc == -1 && vbuf_length(&out) == 0));
            vbuf_freeptr(&out);
            subst_free(s);
        }
    }
    check(sublist_size(list) == appended);
    vbuf_t out;
    vbuf_init0(&out);
    int ran = sublist_exec(list, subject.c_str(), &out);
    check(ran >= 0 && ran <= appended);
    vbuf_freeptr(&out);
    sublist_free(list);
    return 0;
}
