/*
 * Loads byte replacement tables from a file and applies them to text. The line reader hands each
 * line to a callback, which tracks the open section and collects entries in a temporary load
 * state. Once the whole file has parsed, the entries move into plain arrays owned by the mapping,
 * and an index by first source byte is built over them. Applying a table consults only the index
 * list for the current byte, so file order still decides which entry wins.
 */
#include "model/mapping.h"

#include <ctype.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "base/config_reader.h"
#include "base/log.h"
#include "model/matcher.h"

namespace {

// Per table and first byte, the entries (indexes into the table, in file
// order) whose source starts with that byte.
struct MappingIndex {
    // Each list is in ascending order, which is what preserves file order during lookup.
    std::vector<int> in[256];
    std::vector<int> out[256];
};

enum class Section { NONE, IN, OUT };

// State carried from line to line while loading. It has no destructor for the entries, so
// mapping_load must free them or hand them to a mapping on every path.
struct LoadState {
    regexp_matcher_t matcher;
    Section section = Section::NONE;
    std::vector<mappingentry_t *> in, out;
    bool have_in = false, have_out = false;
};

// Also used on half-built entries: entry_create starts from zeroed memory, so a buffer not yet
// allocated is null here.
void entry_free(mappingentry_t *e) {
    if (e == nullptr) return;
    oqa_free(e->in);
    oqa_free(e->out);
    oqa_free(e);
}

// One side of an entry: comma-separated hex byte values (at most two digits
// each), or a double-quoted literal run, which ends the side.
bool parse_side(const char *word, std::string *bytes) {
    std::string digits;
    // Turns the collected digits into one byte. A comma requires digits before it, so "41,,42"
    // fails; the end of the word or an opening quote does not, so "41," is accepted as one byte.
    auto close_value = [&](bool required) {
        if (digits.empty()) {
            if (!required) return true;
            xlog(XLOG_ERROR, "mapping_parse: Invalid hex value: `%s'\n", word);
            return false;
        }
        bytes->push_back(static_cast<char>(strtol(digits.c_str(), nullptr, 16)));
        digits.clear();
        return true;
    };
    for (const char *p = word; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            // A hex value may run straight into the quote: 41"C" yields the two bytes AC.
            if (!close_value(false)) return false;
            const char *end = strchr(p + 1, '"');
            if (end == nullptr) return false;  // the literal never ends
            bytes->append(p + 1, end);
            return true;  // anything after the closing quote is ignored
        }
        if (isxdigit(c)) {
            if (digits.size() == 2) return false;
            digits.push_back(static_cast<char>(c));
        } else if (c == ',') {
            if (!close_value(true)) return false;
        } else {
            return false;
        }
    }
    return close_value(false);
}

// Expects a non-empty source, which load_line checks. An empty destination leaves out null and
// outlen 0, so a match removes the bytes.
mappingentry_t *entry_create(const std::string &in, const std::string &out) {
    auto *e = static_cast<mappingentry_t *>(oqa_calloc(1, sizeof(mappingentry_t)));
    if (e == nullptr) return nullptr;
    e->in = static_cast<char *>(oqa_malloc(in.size()));
    e->inlen = static_cast<int>(in.size());
    if (e->in == nullptr) {
        entry_free(e);
        return nullptr;
    }
    memcpy(e->in, in.data(), in.size());
    if (!out.empty()) {
        e->out = static_cast<char *>(oqa_malloc(out.size()));
        if (e->out == nullptr) {
            entry_free(e);
            return nullptr;
        }
        memcpy(e->out, out.data(), out.size());
        e->outlen = static_cast<int>(out.size());
    }
    return e;
}

// Called once per line; a negative result marks the line as bad. A two-word line is a section
// header when no section is open and an entry otherwise. A section of the same name may open
// again, and its entries are added to the same list.
int load_line(void *arg, vbuf_t *line) {
    auto *st = static_cast<LoadState *>(arg);
    int rc = matcher_match(&st->matcher, vbuf_tostring(line));
    if (rc == 3) {
        const char *w1 = matcher_result(&st->matcher, 1);
        const char *w2 = matcher_result(&st->matcher, 2);
        if (st->section == Section::NONE) {
            if (strcmp(w2, "<") != 0) return -1;
            if (strcmp(w1, "IN") == 0) {
                st->section = Section::IN;
                st->have_in = true;
            } else if (strcmp(w1, "OUT") == 0) {
                st->section = Section::OUT;
                st->have_out = true;
            } else {
                return -1;
            }
            return 0;
        }
        std::string in, out;
        // An empty source is refused because it would have no first byte to index and would match
        // without moving the walk forward.
        if (!parse_side(w1, &in) || in.empty() || !parse_side(w2, &out)) return -1;
        mappingentry_t *e = entry_create(in, out);
        if (e == nullptr) return -1;
        (st->section == Section::IN ? st->in : st->out).push_back(e);
        return 0;
    }
    if (rc == 1) {
        const char *all = matcher_result(&st->matcher, 0);
        if (all[0] == '>') {
            if (st->section == Section::NONE) return -1;
            st->section = Section::NONE;
            return 0;
        }
        return all[0] == '\0' ? 0 : -1;  // a blank line
    }
    return -1;
}

// A table in file order: a non-null array even for an empty section, so
// that mapping_for tells "no section" from "empty section".
mappingentry_t **make_table(const std::vector<mappingentry_t *> &v) {
    auto **t = static_cast<mappingentry_t **>(
        oqa_calloc(v.empty() ? 1 : v.size(), sizeof(mappingentry_t *)));
    if (t != nullptr && !v.empty()) memcpy(t, v.data(), v.size() * sizeof(mappingentry_t *));
    return t;
}

// Appending in rising order keeps each list in file order. For a missing section table is null and
// n is 0, so nothing is read.
void build_index(std::vector<int> (&idx)[256], mappingentry_t *const *table, int n) {
    for (int i = 0; i < n; ++i) idx[static_cast<unsigned char>(table[i]->in[0])].push_back(i);
}

}  // namespace

// Accepts a partly built mapping, as mapping_load uses it on its failure paths. The index is cast
// back to its real type so that delete runs the destructors of the lists.
extern "C" void mapping_free(mapping_t *m) {
    if (m == nullptr) return;
    for (int i = 0; m->in != nullptr && i < m->inentries; ++i) entry_free(m->in[i]);
    for (int i = 0; m->out != nullptr && i < m->outentries; ++i) entry_free(m->out[i]);
    oqa_free(m->in);
    oqa_free(m->out);
    delete static_cast<MappingIndex *>(m->index);
    oqa_free(m);
}

extern "C" mapping_t *mapping_load(const char *filename) {
    if (filename == nullptr) return nullptr;
    LoadState st;
    if (matcher_init(&st.matcher, REGEXP_MATCHER_MAPPING_ENTRY) != 0) {
        matcher_destroy(&st.matcher);
        return nullptr;
    }
    int rc = config_read(filename, &st, load_line);
    // The matcher is needed only while lines are read, so it is released before any of the later
    // returns.
    matcher_destroy(&st.matcher);
    if (rc == 0 && st.section != Section::NONE) {
        xlog(XLOG_ERROR, "%s: File `%s' seems to be missing a final '>'\n", __func__, filename);
        rc = -1;
    }
    mapping_t *m = nullptr;
    if (rc == 0) m = static_cast<mapping_t *>(oqa_calloc(1, sizeof(mapping_t)));
    // Reached after a failed read, an open section or lack of memory; the load state still owns
    // the entries, so they are freed here.
    if (m == nullptr) {
        for (auto *e : st.in) entry_free(e);
        for (auto *e : st.out) entry_free(e);
        return nullptr;
    }
    // From here the entries belong to m and mapping_free releases them.
    bool ok = true;
    if (st.have_in) {
        m->in = make_table(st.in);
        ok = ok && m->in != nullptr;
        m->inentries = m->in != nullptr ? static_cast<int>(st.in.size()) : 0;
    }
    if (st.have_out) {
        m->out = make_table(st.out);
        ok = ok && m->out != nullptr;
        m->outentries = m->out != nullptr ? static_cast<int>(st.out.size()) : 0;
    }
    if (!ok) {
        // A table that could not be allocated leaves its entries out of reach of mapping_free, so
        // they are freed by hand. For a section that never appeared the list is empty and the loop
        // does nothing.
        if (m->in == nullptr)
            for (auto *e : st.in) entry_free(e);
        if (m->out == nullptr)
            for (auto *e : st.out) entry_free(e);
        mapping_free(m);
        return nullptr;
    }
    auto *idx = new (std::nothrow) MappingIndex;
    if (idx == nullptr) {
        mapping_free(m);
        return nullptr;
    }
    build_index(idx->in, m->in, m->inentries);
    build_index(idx->out, m->out, m->outentries);
    m->index = idx;
    return m;
}

// Any type other than IN and OUT gives 0, so mapping_apply may treat everything that is not IN as
// OUT.
extern "C" int mapping_for(const mapping_t *m, mappingtype_t type) {
    if (m == nullptr) return 0;
    if (type == MAPPINGTYPE_IN) return m->in != nullptr;
    if (type == MAPPINGTYPE_OUT) return m->out != nullptr;
    return 0;
}

extern "C" int mapping_apply(const mapping_t *m, mappingtype_t type, const vbuf_t *src,
                             vbuf_t *dest) {
    if (!mapping_for(m, type) || dest == nullptr || m->index == nullptr) return -1;
    const auto *idx = static_cast<const MappingIndex *>(m->index);
    mappingentry_t *const *table = type == MAPPINGTYPE_IN ? m->in : m->out;
    const std::vector<int> *byfirst = type == MAPPINGTYPE_IN ? idx->in : idx->out;
    const char *p = src != nullptr ? vbuf_tostring(src) : "";
    int len = src != nullptr ? static_cast<int>(src->len) : 0;
    // Remembers where the new text begins, since dest may already hold some; the log line shows
    // only the added part.
    int start = static_cast<int>(dest->len);
    vbuf_ensure(dest, len);
    int pos = 0;
    // Replaced bytes are not scanned again. With AB to x listed before A to y, "ABA" becomes "xy":
    // at the last A only one byte is left, so AB is passed over. With the order reversed, A would
    // win each time and AB would never match.
    while (pos < len) {
        const mappingentry_t *hit = nullptr;
        for (int i : byfirst[static_cast<unsigned char>(p[pos])]) {
            const mappingentry_t *e = table[i];
            // The source must lie wholly inside the text: the terminator
            // behind the text is not part of it.
            if (e->inlen <= len - pos && memcmp(p + pos, e->in, e->inlen) == 0) {
                hit = e;
                break;
            }
        }
        if (hit != nullptr) {
            vbuf_append2(dest, hit->out, hit->outlen);
            pos += hit->inlen;
        } else {
            vbuf_appendbyte(dest, static_cast<unsigned char>(p[pos]));
            ++pos;
        }
    }
    xlog(XLOG_DEBUG, "mapping_apply: Changed `%.*s' to `%.*s'\n", len, p,
         static_cast<int>(dest->len) - start, vbuf_tostring(dest) + start);
    return static_cast<int>(dest->len);
}
