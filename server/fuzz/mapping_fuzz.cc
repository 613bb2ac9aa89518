// Fuzz harness for mapping files: the input, after its first byte, is a
// mapping file ("IN <" / "OUT <" sections of hex and quoted byte entries).
// What loads is applied in both directions to a text of every byte value
// and to the file's own bytes, and must give what a plain walk over the
// entries in file order gives (the first entry that matches at a position
// wins, otherwise one byte is copied).  The first byte may lengthen the
// input (fuzz::amplify).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "model/mapping.h"

namespace {

using fuzz::check;

std::string plain_walk(mappingentry_t *const *table, int n, const std::string &text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        bool hit = false;
        for (int i = 0; i < n && !hit; ++i) {
            const mappingentry_t *e = table[i];
            size_t len = static_cast<size_t>(e->inlen);
            if (len <= text.size() - pos && memcmp(text.data() + pos, e->in, len) == 0) {
                out.append(e->out != nullptr ? e->out : "", static_cast<size_t>(e->outlen));
                pos += len;
                hit = true;
            }
        }
        if (!hit) out.push_back(text[pos++]);
    }
    return out;
}

void apply(const mapping_t *m, mappingtype_t type, const std::string &text) {
    vbuf_t src, dest;
    vbuf_init0(&src);
    vbuf_init0(&dest);
    vbuf_append2(&src, text.data(), static_cast<int>(text.size()));
    int rc = mapping_apply(m, type, &src, &dest);
    if (!mapping_for(m, type)) {
        check(rc == -1 && vbuf_length(&dest) == 0);
    } else {
        std::string got(vbuf_notnull(&dest), vbuf_length(&dest));
        check(rc == static_cast<int>(got.size()));
        mappingentry_t *const *table = type == MAPPINGTYPE_IN ? m->in : m->out;
        int n = type == MAPPINGTYPE_IN ? m->inentries : m->outentries;
        for (int i = 0; i < n; ++i) check(table[i]->inlen >= 1 && table[i]->outlen >= 0);
        check(got == plain_walk(table, n, text));
    }
    vbuf_freeptr(&src);
    vbuf_freeptr(&dest);
}

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (g_path.empty()) {
        if (fuzz::scratch_dir("mapping-fuzz").empty()) return 0;
        g_path = fuzz::scratch_dir("mapping-fuzz") + "/mapping";
    }
    const uint8_t ctl = data[0];
    std::string file(reinterpret_cast<const char *>(data) + 1, size - 1);
    fuzz::amplify(ctl, &file);
    FILE *fp = std::fopen(g_path.c_str(), "w");
    if (fp == nullptr) return 0;
    std::fwrite(file.data(), 1, file.size(), fp);
    std::fclose(fp);

    mapping_t *m = nullptr;
    {
        // Refused lines are reported on standard error.
        fuzz::QuietStderr quiet("MAPPING_FUZZ_VERBOSE");
        m = mapping_load(g_path.c_str());
    }
    if (m != nullptr) {
        std::string every;
        for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
        for (mappingtype_t type : {MAPPINGTYPE_IN, MAPPINGTYPE_OUT}) {
            apply(m, type, every);
            apply(m, type, file.substr(0, 4096));
        }
        mapping_free(m);
    }
    return 0;
}
