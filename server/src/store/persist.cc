// Legacy "key: value" lines, XML export elements, the spool walk and the
// daily cleanup.
#include "store/persist.h"

#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/xtime.h"
#include "store/dlr_file.h"
#include "store/kwsession.h"
#include "store/ldb.h"
#include "store/sat.h"
#include "store/sat_db.h"

namespace {

// The position two characters after "key" when the line starts with key and
// ":", else null.
const char *after_key(const char *line, const char *key) {
    // The tests run left to right so that nothing past the terminator is read: a matching key
    // proves line[n] exists, and a ':' there proves line[n + 1] does. A bare "key:" is refused,
    // which keeps the returned pointer inside the string.
    if (line == nullptr || key == nullptr) return nullptr;
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0 || line[n] != ':' || line[n + 1] == '\0') return nullptr;
    return line + n + 2;
}

// Shared by the int, int64_t and time_t parsers. Base 0 lets strtoll pick the notation, so "key:
// 0x10" stores 16 and "key: 010" stores 8. Text after the digits is ignored: "12abc" stores 12.
template <typename T>
int parse_number(const char *line, const char *key, T *value) {
    const char *p = after_key(line, key);
    if (p == nullptr || value == nullptr) return 0;
    // strtoll reports overflow only through errno and does not clear it on success, so an earlier
    // error would otherwise look like an overflow here.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(p, &end, 0);
    if (end == p || errno == ERANGE) return 0;
    // The range is checked in long long, before the cast could cut the number down: 3000000000 is
    // refused for a 32-bit int but accepted for int64_t.
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max())) {
        return 0;
    }
    *value = static_cast<T>(v);
    return 1;
}

// One control byte, line breaks and tabs included, or one byte of 128 and up sends the whole text
// to hex.
bool needs_hex(const char *p, int len) {
    for (int i = 0; i < len; ++i) {
        // Plain char may be signed; without the cast, bytes from 128 up would be negative there.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 32 || c > 127) return true;
    }
    return false;
}

// The name goes in unescaped, so it must already be a valid element name, and the same one must be
// given to close_tag.
void open_tag(vbuf_t *v, const char *name, bool hex) {
    vbuf_append(v, " <");
    vbuf_append(v, name);
    vbuf_append(v, hex ? " encoding='hex'>" : ">");
}

void close_tag(vbuf_t *v, const char *name) {
    vbuf_append(v, "</");
    vbuf_append(v, name);
    vbuf_append(v, ">\n");
}

// Empty text leaves no element at all, so a reader can't tell it from a value never set. With
// force_hex false, "a b" is written as character data, while "a", newline, "b" becomes 610A62 with
// the encoding attribute.
void append_text(vbuf_t *v, const char *name, const char *text, int len, bool force_hex) {
    if (v == nullptr || name == nullptr || text == nullptr || len <= 0) return;
    bool hex = force_hex || needs_hex(text, len);
    open_tag(v, name, hex);
    if (hex) {
        vbuf_appendhex2(v, text, len);
    } else {
        vbuf_appendcdata2(v, text, len);
    }
    close_tag(v, name);
}

// Zero is expressed by leaving the element out, so whoever reads the export must take a missing
// number as 0. Negative numbers are written.
void append_number(vbuf_t *v, const char *name, int64_t value) {
    if (v == nullptr || name == nullptr || value == 0) return;
    open_tag(v, name, false);
    vbuf_appendint64(v, value);
    close_tag(v, name);
}

// Takes over the buffer's content: it is freed even when fp is null or there was nothing to write,
// so the export functions need no cleanup of their own.
void write_out(FILE *fp, vbuf_t *v) {
    if (fp != nullptr && vbuf_length(v) > 0) fwrite(vbuf_tostring(v), 1, static_cast<size_t>(vbuf_length(v)), fp);
    vbuf_freeptr(v);
}

// Takes len as given; a negative length must be resolved first, as persist_appendstring does.
void append_line(vbuf_t *v, const char *key, const char *value, int len) {
    vbuf_append(v, key);
    vbuf_append(v, ": ");
    vbuf_append2(v, value, len);
    vbuf_appendbyte(v, '\n');
}

// Empty until persist_set_engine fills it. load_file calls queues_loadfile directly, so the hook
// must be set before persist_load meets a queue file.
persist_engine_t engine{};

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The size test comes first because s.size() - n is unsigned and would wrap for a string shorter
// than the suffix.
bool ends_with(const std::string &s, const char *suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string last_component(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- the loading hooks --------------------------------------------------------------

void *load_pre(persistinfo_t *pi, const char *dir) {
    std::string path = dir;
    xlog(XLOG_DEBUG2, "%s: descending into %s, filetype=%d, level=%d\n", "persist_load", dir,
         static_cast<int>(pi->filetype), pi->level);
    // Below a directory that set the type, every subdirectory inherits it whatever its name; level
    // counts how deep the walk is, so that load_post knows when to drop the type.
    if (pi->filetype != PI_NONE) {
        ++pi->level;
        if (pi->dirinfo != nullptr) pi->dirinfo = dirinfo_getchild(pi->dirinfo, last_component(path).c_str());
        return nullptr;
    }
    // Only a direct child of "sat" names a pool: "/spool/sat/p1" gives "p1", while "/spool/sat"
    // itself has no trailing slash, does not match and stays PI_NONE.
    size_t sat = path.rfind("/sat/");
    if (sat != std::string::npos && path.find('/', sat + 5) == std::string::npos && sat + 5 < path.size()) {
        std::string pool = path.substr(sat + 5);
        pi->filetype = PI_SAT;
        pi->satpool = satpool_find(pool.c_str());
        pi->dirinfo = nullptr;
        pi->level = 1;
    } else if (ends_with(path, "/qe")) {
        pi->filetype = PI_QE;
        pi->dirinfo = dirinfo_find(DIRINFO_BASE_QE);
        pi->level = 1;
    } else if (ends_with(path, "/dlr")) {
        pi->filetype = PI_DLR;
        pi->dirinfo = dirinfo_find(DIRINFO_BASE_DLR);
        pi->level = 1;
    } else if (ends_with(path, "/kwsession")) {
        pi->filetype = PI_KWSESSION;
        pi->dirinfo = dirinfo_find(DIRINFO_BASE_KWSESSION);
        pi->level = 1;
    } else if (ends_with(path, "/leveldb")) {
        // recurse skips subdirectories of this name, so this is reached only when a walk starts at
        // one; load_file then ignores its files.
        pi->filetype = PI_LEVELDB;
        pi->dirinfo = nullptr;
        pi->level = 1;
    }
    return nullptr;
}

// Picks the loader from the directory's type or, in an untyped directory, from the file name's
// prefix. The type is a local copy, so a guess from one name does not carry over to the next file
// or to subdirectories.
void load_file(persistinfo_t *pi, const char *path, const char *name) {
    persist_file_t type = pi->filetype;
    xlog(XLOG_DEBUG2, "%s: checking %s (name part `%s'), filetype %d, level %d\n", "persist_load", path, name,
         static_cast<int>(type), pi->level);
    if (ends_with(name, DLR_BAD_SUFFIX)) return;  // kept aside, not read again
    if (type == PI_NONE) {
        if (starts_with(name, "qe-")) {
            type = PI_QE;
        } else if (starts_with(name, "dlr-")) {
            type = PI_DLR;
        }
    }
    if (type == PI_NONE || type == PI_LEVELDB) return;
    dirinfo_addchild(pi->dirinfo);
    switch (type) {
    case PI_QE: {
        if (starts_with(name, "body-")) return;
        // Relies on path ending in name, as recurse builds it: "/spool/qe/3/qe-7" without "qe-7"
        // and the slash gives "/spool/qe/3".
        std::string dir(path, strlen(path) - strlen(name));
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        pi->nentries += engine.queues_loadfile(dir.c_str(), name, pi->dirinfo);
        break;
    }
    case PI_DLR: dlr_load(path, pi->dirinfo); break;
    case PI_SAT: satentry_load(pi->satpool, path, pi->now); break;
    case PI_KWSESSION: kwsession_load(path, pi->dirinfo); break;
    default: break;
    }
}

// Undoes one load_pre. For "qe/3" the level goes 1, 2 on the way in and 1, 0 on the way out; at 0
// the type and pool are cleared, so the next sibling directory is judged by its own name.
void load_post(persistinfo_t *pi, const char *dir, void *) {
    xlog(XLOG_DEBUG2, "%s: done with %s, type %d, level %d\n", "persist_load", dir, static_cast<int>(pi->filetype),
         pi->level);
    if (pi->filetype != PI_NONE) {
        if (--pi->level <= 0) {
            pi->level = 0;
            pi->filetype = PI_NONE;
            pi->satpool = nullptr;
        }
    }
    pi->dirinfo = dirinfo_get_parent(pi->dirinfo);
}

// Prepares a loading walk; persist_cleanup swaps the hooks afterwards. The entry hook stays null
// from the memset.
void init_walk(persistinfo_t *pi, const char *start) {
    memset(pi, 0, sizeof *pi);
    // Must be set after the memset, since a zeroed filetype would mean PI_QE.
    pi->filetype = PI_NONE;
    pi->now = xgetsecs2("persist_load");
    snprintf(pi->name, sizeof pi->name, "%s", start);
    pi->prefunc = load_pre;
    pi->filefunc = load_file;
    pi->postfunc = load_post;
}

// ---- the cleanup hooks -----------------------------------------------------------------

constexpr time_t kDay = 86400;
// Seconds. A directory changed within the last hour is left alone, so one just created has time to
// receive its first file.
constexpr time_t kEmptyDirAge = 3600;
time_t last_cleanup = 0;
// Kept apart from last_cleanup so that the first call runs whatever the clock says.
bool cleaned_once = false;

// One flag per directory being walked: it had entries.
struct DirNote {
    // Set for every entry except "." and "..", also for subdirectories, links and entries that
    // lstat can't examine.
    bool has_entries = false;
};

// The hooks get no argument for the log facility, so persist_cleanup sets it here before each
// tree's walk.
int facility_of_tree = XLOG_FAC_GENERAL;

// The note belongs to the walk, which hands it to clean_entry and then to clean_post, where it is
// deleted. load_pre runs as well, to keep the node in pi that clean_file passes on.
void *clean_pre(persistinfo_t *pi, const char *dir) {
    auto *note = new DirNote;
    load_pre(pi, dir);
    return note;
}

void clean_entry(persistinfo_t *, void *dirarg) {
    if (dirarg != nullptr) static_cast<DirNote *>(dirarg)->has_entries = true;
}

void clean_file(persistinfo_t *pi, const char *path, const char *) {
    // recurse filled stbuf for this very file just before the call. With an age of 864000 seconds,
    // a file exactly ten days old stays and one a second older goes.
    if (pi->stbuf.st_mtime < pi->now - pi->stalefileage) {
        xlog(facility_of_tree | XLOG_DEBUG, "%s: removing forgotten spool file %s\n", "persist_cleanup", path);
        dirinfo_unlink(pi->dirinfo, path);
    }
}

void clean_post(persistinfo_t *pi, const char *dir, void *dirarg) {
    auto *note = static_cast<DirNote *>(dirarg);
    // The flag dates from the reading of the directory, before its files and subdirectories were
    // cleaned. A directory emptied by this run therefore still counts as used and is considered at
    // a later run.
    bool empty = note != nullptr && !note->has_entries;
    delete note;
    struct stat st;
    // The directory is examined afresh, because pi->stbuf now holds some entry below it.
    if (empty && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_mtime < pi->now - kEmptyDirAge) {
        xlog(facility_of_tree | XLOG_DEBUG, "%s: removing empty spool dir %s\n", "persist_cleanup", dir);
        dirinfo_unlink(nullptr, dir);
    }
    // Balances the load_pre made in clean_pre; without it level, type and node would be wrong for
    // the directories that follow.
    load_post(pi, dir, nullptr);
}

}  // namespace

extern "C" {

int persist_parsestring(const char *line, const char *key, vbuf_t *value) {
    if (line == nullptr || key == nullptr) return 0;
    size_t n = strlen(key);
    // Stricter than the number parsers, which accept any character after the colon. "key: " with
    // nothing behind it matches and gives an empty value.
    if (strncmp(line, key, n) != 0 || line[n] != ':' || line[n + 1] != ' ') return 0;
    if (value != nullptr) {
        vbuf_init(value);
        vbuf_append(value, line + n + 2);
    }
    return 1;
}

int persist_parseint(const char *line, const char *key, int *value) { return parse_number(line, key, value); }

int persist_parseint64(const char *line, const char *key, int64_t *value) {
    return parse_number(line, key, value);
}

int persist_parsetime(const char *line, const char *key, time_t *value) {
    return parse_number(line, key, value);
}

void persist_appendxml_int(vbuf_t *vbuf, const char *name, int value) { append_number(vbuf, name, value); }

void persist_appendxml_time(vbuf_t *vbuf, const char *name, time_t value) {
    append_number(vbuf, name, static_cast<int64_t>(value));
}

void persist_appendxml_string(vbuf_t *vbuf, const char *name, const char *value) {
    if (value == nullptr) return;
    append_text(vbuf, name, value, static_cast<int>(strlen(value)), false);
}

void persist_appendxml_vbuf(vbuf_t *vbuf, const char *name, const vbuf_t *value) {
    if (value == nullptr) return;
    append_text(vbuf, name, vbuf_tostring(value), vbuf_length(value), false);
}

void persist_appendxml_vbuf_hex(vbuf_t *vbuf, const char *name, const vbuf_t *value) {
    if (value == nullptr) return;
    append_text(vbuf, name, vbuf_tostring(value), vbuf_length(value), true);
}

// Example: the UTF-8 bytes C3 A9 are U+00E9 and become the single byte E9, while E2 82 AC is
// U+20AC, does not fit a byte, and is copied as it came. One such character keeps the whole text
// unchanged.
void persist_codepoints_to_bytes(const char *text, int len, vbuf_t *out) {
    if (text == nullptr || len <= 0 || out == nullptr) return;
    bool ascii = true;
    for (int i = 0; i < len && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
    if (ascii) {
        vbuf_append2(out, text, len);
        return;
    }
    vbuf_t ucs2;
    vbuf_init0(&ucs2);
    conv_utf8_to_ucs2(text, len, &ucs2);
    const auto *u = reinterpret_cast<const unsigned char *>(vbuf_notnull(&ucs2));
    int n = vbuf_length(&ucs2);
    // An empty or odd-length conversion result counts as not narrow, so the original text is kept
    // rather than lost.
    bool narrow = n > 0 && n % 2 == 0;
    // Each character takes two bytes, high byte first; all high bytes must be 0 for the low bytes
    // alone to carry the text.
    for (int i = 0; i < n && narrow; i += 2) narrow = u[i] == 0;
    if (narrow) {
        for (int i = 1; i < n; i += 2) vbuf_appendbyte(out, u[i]);
    } else {
        vbuf_append2(out, text, len);
    }
    vbuf_freeptr(&ucs2);
}

// ---- legacy lines, written ------------------------------------------------------------

void persist_appendstring(vbuf_t *vbuf, const char *key, const char *value, int len) {
    if (vbuf == nullptr || key == nullptr || value == nullptr || len == 0) return;
    append_line(vbuf, key, value, len < 0 ? static_cast<int>(strlen(value)) : len);
}

void persist_appendvbuf(vbuf_t *vbuf, const char *key, const vbuf_t *value) {
    if (value == nullptr || vbuf_length(value) == 0) return;
    persist_appendstring(vbuf, key, vbuf_tostring(value), vbuf_length(value));
}

// Unlike the XML number elements, 0 is written too.
void persist_appendint(vbuf_t *vbuf, const char *key, int value) {
    if (vbuf == nullptr || key == nullptr) return;
    std::string v = std::to_string(value);
    append_line(vbuf, key, v.data(), static_cast<int>(v.size()));
}

void persist_appendtime(vbuf_t *vbuf, const char *key, time_t value) {
    if (vbuf == nullptr || key == nullptr) return;
    std::string v = std::to_string(static_cast<long long>(value));
    append_line(vbuf, key, v.data(), static_cast<int>(v.size()));
}

// ---- XML elements ---------------------------------------------------------------------------

void persist_appendxml_option(vbuf_t *vbuf, const zrp_option_t *option) {
    if (vbuf == nullptr || option == nullptr) return;
    int len = 0;
    const char *text = zrp_option_get2(option, &len);
    vbuf_append(vbuf, " <set>\n");
    persist_appendxml_int(vbuf, "key", option->key);
    vbuf_append(vbuf, " <value encoding='hex'>");
    // Written by hand instead of through persist_appendxml_vbuf_hex, which would drop the element
    // for an empty text; here the value element appears even when the option has none.
    if (text != nullptr) vbuf_appendhex2(vbuf, text, len);
    vbuf_append(vbuf, "</value>\n");
    vbuf_append(vbuf, " </set>\n");
}

void persist_export_int64(FILE *fp, const char *tag, int64_t value) {
    vbuf_t v;
    vbuf_init0(&v);
    append_number(&v, tag, value);
    write_out(fp, &v);
}

void persist_export_int(FILE *fp, const char *tag, int value) { persist_export_int64(fp, tag, value); }

void persist_export_time(FILE *fp, const char *tag, time_t value) {
    persist_export_int64(fp, tag, static_cast<int64_t>(value));
}

void persist_export_string(FILE *fp, const char *tag, const char *value) {
    vbuf_t v;
    vbuf_init0(&v);
    persist_appendxml_string(&v, tag, value);
    write_out(fp, &v);
}

// ---- the spool walk -------------------------------------------------------------------------

void persist_set_engine(const persist_engine_t *e) { engine = e != nullptr ? *e : persist_engine_t{}; }

// Points at the module's own copy, so a later persist_set_engine shows through a pointer obtained
// earlier.
const persist_engine_t *persist_get_engine(void) { return &engine; }

void persist_spooldir(vbuf_t *buf) {
    if (buf == nullptr) return;
    vbuf_init(buf);
    const char *spool = ldb_get_spooldir();
    if (spool != nullptr && spool[0] != '\0') {
        vbuf_append(buf, spool);
    } else {
        vbuf_append(buf, zavdir_get());
        vbuf_append(buf, "/spool");
    }
}

namespace {

// Calls pre, then entry and file for what the directory holds, then walks the subdirectories, then
// calls post. A directory that can't be opened gets neither pre nor post, so the two stay paired.
void recurse(persistinfo_t *pi, const std::string &path, int depth) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        // A missing directory is normal, as not every installation has all the trees the cleanup
        // looks for.
        if (errno != ENOENT) {
            xlog(XLOG_DEBUG2, "%s: could not open directory %s, errno %d\n", "persist_recurse", path.c_str(), errno);
        }
        return;
    }
    void *dirarg = pi->prefunc != nullptr ? pi->prefunc(pi, path.c_str()) : nullptr;
    // Subdirectories are collected and walked only after closedir: a deep tree holds just one
    // directory open at a time, and pi still describes this directory while its own files are
    // handled.
    std::deque<std::string> subdirs;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // Comes before lstat so that an entry that can't be examined still keeps its directory
        // from being taken for empty.
        if (pi->entryfunc != nullptr) pi->entryfunc(pi, dirarg);
        std::string full = path + "/" + e->d_name;
        // lstat reports a symbolic link as itself, neither directory nor regular file, so links
        // are passed over and the walk can't leave the tree or loop.
        if (lstat(full.c_str(), &pi->stbuf) != 0) {
            xlog(XLOG_DEBUG2, "%s: could not stat %s, errno %d\n", "persist_recurse", full.c_str(), errno);
            continue;
        }
        if (S_ISDIR(pi->stbuf.st_mode)) {
            if (strcmp(e->d_name, "leveldb") == 0) continue;
            if (strcmp(e->d_name, "kwsession") == 0) {
                // Put in front so that keyword sessions are walked before the sibling directories,
                // whatever order readdir returns.
                subdirs.push_front(full);
            } else {
                subdirs.push_back(full);
            }
        } else if (S_ISREG(pi->stbuf.st_mode) && depth > 0 && pi->filefunc != nullptr) {
            // Files lying directly in the start directory, at depth 0, are not handed over.
            pi->filefunc(pi, full.c_str(), e->d_name);
        }
    }
    closedir(d);
    for (const std::string &sub : subdirs) recurse(pi, sub, depth + 1);
    if (pi->postfunc != nullptr) pi->postfunc(pi, path.c_str(), dirarg);
}

}  // namespace

void persist_recurse(persistinfo_t *pi, const char *path) {
    if (pi == nullptr || path == nullptr) return;
    recurse(pi, path, 0);
}

int persist_load(void) {
    xlog(XLOG_DEBUG, "%s: start\n", __func__);
    vbuf_t spool;
    vbuf_init0(&spool);
    persist_spooldir(&spool);
    persistinfo_t pi;
    // init_walk copies the path into pi.name, which is why the buffer can be freed before the walk
    // starts.
    init_walk(&pi, vbuf_tostring(&spool));
    vbuf_freeptr(&spool);
    persist_recurse(&pi, pi.name);
    xlog(XLOG_INFO, "%s: done\n", __func__);
    return pi.nentries;
}

void persist_cleanup_reset(void) {
    last_cleanup = 0;
    cleaned_once = false;
}

void persist_cleanup(void) {
    if (!persistfiles) return;
    time_t now = xgetsecs2(__func__);
    // Only a completed run moves last_cleanup.
    if (cleaned_once && now - last_cleanup < kDay) return;
    vbuf_t spool;
    vbuf_init0(&spool);
    persist_spooldir(&spool);
    std::string base = vbuf_tostring(&spool);
    vbuf_freeptr(&spool);
    // Ages in seconds: 864000 is 10 days and 2678400 is 31 days. The "sat" files get 3 days beyond
    // satpool_maxexpire, which is read anew at each run.
    const struct {
        const char *tree;
        time_t age;
        int facility;
    } trees[] = {
        {"qe", 864000, XLOG_FAC_GENERAL},
        {"dlr", 864000, XLOG_FAC_DLR},
        {"dlr_in", 2678400, XLOG_FAC_DLR},
        {"trans", 864000, XLOG_FAC_GENERAL},
        {"sat", static_cast<time_t>(satpool_maxexpire) + 259200, XLOG_FAC_GENERAL},
    };
    for (const auto &t : trees) {
        std::string path = base + "/" + t.tree;
        xlog(t.facility | XLOG_DEBUG2, "%s: checking %s\n", __func__, path.c_str());
        persistinfo_t pi;
        init_walk(&pi, path.c_str());
        // All trees and last_cleanup use the one time taken at the start, however long the walks
        // last.
        pi.now = now;
        pi.stalefileage = t.age;
        // Replaces the loading hooks set by init_walk; with load_file left in place the cleanup
        // would load files instead of ageing them.
        pi.prefunc = clean_pre;
        pi.entryfunc = clean_entry;
        pi.filefunc = clean_file;
        pi.postfunc = clean_post;
        facility_of_tree = t.facility;
        persist_recurse(&pi, path.c_str());
    }
    facility_of_tree = XLOG_FAC_GENERAL;
    last_cleanup = now;
    cleaned_once = true;
}

}  // extern "C"
