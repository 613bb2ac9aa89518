#include "tools/pdulog.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <pcre2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

namespace {

// The line grammar.  Groups: 1 time stamp, 2 connector, 3 instance, 4/5
// "Connected to" host and rest, 6/7/8 "Incoming connection from" host,
// port and rest, 9 "Disconnected from" rest, 10 Read/Write, 11 operation,
// 12 operation name, 13 the key:value pairs.
constexpr const char *kLinePattern =
    "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.[0-9]{6}) [^ ]+ +\\(([^,]+),([0-9]+)\\) "
    "(?:(?:Connected to ([^:]+):(.+))|(?:Incoming connection from ([^:]+):([^ ]+) (.*))|"
    "(?:Disconnected from (.*))|(?:(Read|Write)(?: op: ?([^ ]+))?(?: \\(([^\\)]+)\\))?(?: (.*))?))";
constexpr const char *kPairPattern = "([^ :]+):([^ ]+) *";

// A compiled pattern with its match data, built on first use and kept for
// the life of the process.
struct Compiled {
    pcre2_code *code = nullptr;
    pcre2_match_data *md = nullptr;
    std::string error;

    explicit Compiled(const char *pattern) {
        int err = 0;
        PCRE2_SIZE pos = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &pos,
                             nullptr);
        if (code == nullptr) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof msg);
            char buf[400];
            snprintf(buf, sizeof buf, "compiled regexp failed: error %d / `%s' at pos %ld", err,
                     reinterpret_cast<const char *>(msg), static_cast<long>(pos));
            error = buf;
            return;
        }
        md = pcre2_match_data_create_from_pattern(code, nullptr);
    }
    ~Compiled() {
        pcre2_match_data_free(md);
        pcre2_code_free(code);
    }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
};

Compiled &line_pattern() {
    static Compiled c(kLinePattern);
    return c;
}

Compiled &pair_pattern() {
    static Compiled c(kPairPattern);
    return c;
}

// Opens the next file of a set: from its suffix down to 1, then the base
// name.  suffix -1 is a single file; -2 means the last file (the base or
// the single file) has been opened, so the set has nothing more.  False
// when no file is left to read.
bool open_next(logfile_t *lf) {
    const char *base = vbuf_tostring(&lf->name);
    if (base == nullptr || lf->suffix <= -2) return false;
    for (; lf->suffix >= 1; lf->suffix--) {
        const std::string path = std::string(base) + "." + std::to_string(lf->suffix);
        lf->fp = fopen(path.c_str(), "r");
        if (lf->fp != nullptr) {
            lf->suffix--;
            return true;
        }
    }
    lf->suffix = -2;
    lf->fp = fopen(base, "r");
    return lf->fp != nullptr;
}

logfile_t *make_set(const char *name, int suffix) {
    auto *lf = static_cast<logfile_t *>(calloc(1, sizeof(logfile_t)));
    if (lf == nullptr) return nullptr;
    vbuf_init(&lf->name);
    vbuf_append(&lf->name, name != nullptr ? name : "");
    lf->suffix = suffix;
    lf->fp = nullptr;
    return lf;
}

}  // namespace

logfile_t *logfile_create(const vbuf_t *name, int max_suffix) {
    return make_set(name != nullptr ? vbuf_tostring(name) : nullptr, max_suffix < 0 ? 0 : max_suffix);
}

logfile_t *logfile_create_charp(const char *name, int max_suffix) {
    return make_set(name, max_suffix < 0 ? 0 : max_suffix);
}

logfile_t *logfile_create_single(const char *name) { return make_set(name, -1); }

void logfile_free(logfile_t *lf) {
    if (lf == nullptr) return;
    if (lf->fp != nullptr) fclose(lf->fp);
    vbuf_freeptr(&lf->name);
    free(lf);
}

int logfile_readline(logfile_t *lf, std::string *line) {
    if (lf == nullptr || line == nullptr) return -1;
    for (;;) {
        if (lf->fp == nullptr && !open_next(lf)) return -1;
        line->clear();
        bool got = false;
        int c;
        // getc_unlocked: the tools are single-threaded and logs are large.
        while ((c = getc_unlocked(lf->fp)) != EOF) {
            got = true;
            if (c == '\n') break;
            line->push_back(static_cast<char>(c));
        }
        if (got) {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return 0;
        }
        fclose(lf->fp);
        lf->fp = nullptr;
        // The base file (or a single file) ends the set.
        if (lf->suffix <= -2) return -1;
    }
}

int logfile_compare_mtime(const logfile_t *a, const logfile_t *b) {
    struct stat sa, sb;
    const char *na = a != nullptr ? vbuf_tostring(&a->name) : nullptr;
    const char *nb = b != nullptr ? vbuf_tostring(&b->name) : nullptr;
    if (na == nullptr || nb == nullptr || stat(na, &sa) != 0 || stat(nb, &sb) != 0) return 0;
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) return sa.st_mtim.tv_sec < sb.st_mtim.tv_sec ? -1 : 1;
    if (sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec) return sa.st_mtim.tv_nsec < sb.st_mtim.tv_nsec ? -1 : 1;
    return 0;
}

void logfile_sort(std::vector<logfile_t *> &sets) {
    // "Cannot be examined" compares equal to everything, which is no strict
    // weak order: sort the examinable sets by time and keep the others
    // where they stand relative to each other, after them.
    std::vector<std::pair<struct timespec, logfile_t *>> known;
    std::vector<logfile_t *> unknown;
    for (logfile_t *lf : sets) {
        struct stat st;
        const char *n = vbuf_tostring(&lf->name);
        if (n != nullptr && stat(n, &st) == 0)
            known.emplace_back(st.st_mtim, lf);
        else
            unknown.push_back(lf);
    }
    std::stable_sort(known.begin(), known.end(), [](const auto &x, const auto &y) {
        if (x.first.tv_sec != y.first.tv_sec) return x.first.tv_sec < y.first.tv_sec;
        return x.first.tv_nsec < y.first.tv_nsec;
    });
    sets.clear();
    for (auto &k : known) sets.push_back(k.second);
    sets.insert(sets.end(), unknown.begin(), unknown.end());
}

int pdulog_match(const char *text, size_t len, pdulog_line_t *out, std::string *error) {
    Compiled &p = line_pattern();
    if (p.code == nullptr || p.md == nullptr) {
        if (error != nullptr) *error = p.error;
        return -1000;
    }
    *out = pdulog_line_t{};
    const int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(text), len, 0, 0, p.md, nullptr);
    out->result = rc;
    if (rc <= 0) return rc;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(p.md);
    for (int g = 1; g < rc && g < 14; g++) {
        if (ov[2 * g] == PCRE2_UNSET) continue;
        out->present[g] = true;
        out->group[g] = std::string_view(text + ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    }
    return rc;
}

bool pdulog_next_pair(std::string_view rest, size_t *pos, std::string_view *key, std::string_view *value) {
    Compiled &p = pair_pattern();
    if (p.code == nullptr || p.md == nullptr || *pos >= rest.size()) return false;
    const int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(rest.data()), rest.size(), *pos, 0, p.md,
                               nullptr);
    if (rc < 3) return false;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(p.md);
    *key = rest.substr(ov[2], ov[3] - ov[2]);
    *value = rest.substr(ov[4], ov[5] - ov[4]);
    // The pattern cannot match empty, so the search always moves on.
    *pos = ov[1];
    return true;
}

std::string pdulog_directory() {
    const char *d = getenv("ZAVDIR");
    std::string base = d != nullptr && *d != '\0' ? d : "/etc/zav";
    return base + "/log";
}

bool pdulog_list_directory(const std::string &dir, std::vector<std::string> *names) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (struct dirent *e = readdir(d)) names->emplace_back(e->d_name);
    closedir(d);
    // Directory order is the file system's; a fixed order keeps runs
    // repeatable (the sets are sorted by time afterwards).
    std::sort(names->begin(), names->end());
    return true;
}

bool pdulog_open_directory(const std::string &dir, const char *program, FILE *out, std::vector<std::string> *names) {
    if (pdulog_list_directory(dir, names)) return true;
    fprintf(out, "%s:%s: can not open directory `%s'\n", program, "scan", dir.c_str());
    return false;
}

int pdulog_scan(const std::string &dir, const char *program, FILE *out, int max_suffix, const std::string &only,
                std::vector<logfile_t *> *sets) {
    std::vector<std::string> names;
    if (!pdulog_open_directory(dir, program, out, &names)) return -1;
    std::set<std::string> connectors;
    for (const std::string &n : names) {
        if (n == "." || n == ".." || n.size() <= 4 || n.compare(0, 4, "pdu.") != 0) continue;
        std::string name = n.substr(4);
        const size_t dot = name.find('.');
        if (dot != std::string::npos) {
            // Only a rotation number may follow the name.
            const std::string number = name.substr(dot + 1);
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
            name.resize(dot);
        }
        if (name.empty() || (!only.empty() && name != only)) continue;
        connectors.insert(name);
    }
    int added = 0;
    for (const std::string &c : connectors) {
        if (logfile_t *lf = logfile_create_charp((dir + "/pdu." + c).c_str(), max_suffix)) {
            sets->push_back(lf);
            added++;
        }
    }
    return added;
}
