// Older delivery-report files ("dlrs.dat", per-report spool files) and the
// XML export of pending reports.
#include "store/dlr_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "store/dlr.h"
#include "store/dlr_db.h"
#include "store/persist.h"

namespace {

// Files queued by the spool walk, in the order found.
std::vector<dlr_fileinfo_t *> load_list;
// dlr_import has run: files found later are imported at once.
bool imported = false;

// Frees the old string before copying the new one, so value must not point into the string that
// *field holds. A null value leaves the field null.
void set_text(char **field, const char *value) {
    oqa_free(*field);
    *field = value != nullptr ? xstrdup(value) : nullptr;
}

// Renames a file that was not wholly imported; false when even that fails
// (the file then stays under its name).
bool keep_as_bad(const std::string &path) {
    // "/base/dlrs.dat", for example, is kept as "/base/dlrs.dat.bad".
    std::string bad = path + DLR_BAD_SUFFIX;
    if (rename(path.c_str(), bad.c_str()) == 0) {
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: kept %s as %s, not every report in it was imported\n", "dlr_import",
             path.c_str(), bad.c_str());
        return true;
    }
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not rename %s, errno %d; left in place\n", "dlr_import", path.c_str(),
         errno);
    return false;
}

// Takes the record on every path: it is either freed here or held by the store. Callers must not
// touch dlr afterwards, whatever the result.
int store_loaded(dlr_t *dlr, int readonly) {
    if (dlr == nullptr || dlr->id == nullptr || dlr->id[0] == '\0') {
        dlr_free(dlr);
        return -1;
    }
    // These flags came with the file and describe where the record lived when it was written. Left
    // set, DLRF_IN_TC would make dlr_leveldb_save delete a legacy copy, and DLRF_FREEIT would hide
    // the record from matching and export.
    dlr->flags &= ~(DLRF_IN_TC | DLRF_IN_LEVELDB | DLRF_FREEIT);
    if (dlr_cache_from_load(dlr) != 0) {
        // The held record (from the backend) is the newer one.
        dlr_free(dlr);
        // A duplicate counts as success, so it does not keep its file from being deleted, and
        // dlrs_load includes it in its count.
        return 0;
    }
    // A saved mark read from the file says nothing about the current backend, so it is cleared
    // before the write.
    dlr->flags &= ~DLRF_SAVED;
    if (readonly) {
        // Nothing is written in a read-only run; the flag records that the backend does not have
        // this record.
        dlr->flags |= DLRF_DIRTY;
        return 0;
    }
    // Written whatever PERSISTDLRS says: the older file is deleted next.
    return dlr_db_save(dlr) == 0 ? 0 : -1;
}

// "dlrs.dat": the value of a "!" line.
bool bang(const vbuf_t *line, std::string *value) {
    // The length is tested first because an empty line has no first character to look at. Such a
    // line is no "!" line and therefore ends a record.
    if (vbuf_length(line) == 0 || vbuf_tostring(line)[0] != '!') return false;
    // "!abc" gives "abc", and a lone "!" gives an empty value.
    value->assign(vbuf_tostring(line) + 1, static_cast<size_t>(vbuf_length(line) - 1));
    return true;
}

// Values of a "dlrs.dat" record.
constexpr int kDatFields = 10;

// The position of a line within its record alone decides its field, so the case numbers are the
// file format and must not be reordered. Numbers are read as decimal, and text that does not start
// with one gives 0.
void set_dat_field(dlr_t *dlr, int index, const std::string &v) {
    switch (index) {
    case 0: set_text(&dlr->id, v.c_str()); break;
    case 1: dlr->created = static_cast<time_t>(strtoll(v.c_str(), nullptr, 10)); break;
    case 2: dlr->expires = static_cast<time_t>(strtoll(v.c_str(), nullptr, 10)); break;
    case 3: set_text(&dlr->destaddr, v.c_str()); break;
    case 4: set_text(&dlr->keyword, v.c_str()); break;
    case 5: set_text(&dlr->keywordin, v.c_str()); break;
    case 6: set_text(&dlr->connectorname, v.c_str()); break;
    case 7: set_text(&dlr->route, v.c_str()); break;
    case 8: set_text(&dlr->xusername, v.c_str()); break;
    case 9: dlr->flags = static_cast<int>(strtol(v.c_str(), nullptr, 10)); break;
    default: break;
    }
}

void import_one(dlr_fileinfo_t *fi, int readonly) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: loading %s\n", "dlr_import", fi->path);
    // dlr_do_load returns null both for a file it cannot open and for one it cannot use. Opening
    // it here first tells the two apart: an unopenable file is left under its name, while a null
    // after this point gets it renamed.
    FILE *probe = fopen(fi->path, "r");
    if (probe == nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: could not open file %s\n", "dlr_do_load", fi->path);
        return;
    }
    fclose(probe);
    dlr_t *dlr = dlr_do_load(fi);
    if (dlr == nullptr) {
        keep_as_bad(fi->path);
        return;
    }
    // This has to come before store_loaded, which may free the record. In a read-only run both
    // fields stay set, since the file stays too.
    if (!readonly) {
        // Once stored the record no longer needs the file, which goes now.
        oqa_free(dlr->filename);
        dlr->filename = nullptr;
        dlr->dirinfo = nullptr;
    }
    if (store_loaded(dlr, readonly) != 0) {
        // The record stays in memory, marked to be written again; the file
        // is kept aside as its only stored copy.
        keep_as_bad(fi->path);
        return;
    }
    if (readonly) return;
    // Reached only when the record was written or the store already held its id. The path is taken
    // from fi because dlr may have been freed by now.
    dirinfo_unlink(fi->dirinfo, fi->path);
    periodic_log("loaded DLR into the database", nullptr);
}

}  // namespace

extern "C" {

int dlr_import_record(dlr_t *dlr) { return store_loaded(dlr, 0); }

// ---- "dlrs.dat" ------------------------------------------------------------------------

void dlr_getfilename(vbuf_t *buf) {
    if (buf == nullptr) return;
    vbuf_init(buf);
    vbuf_append(buf, zavdir_get());
    vbuf_appendbyte(buf, '/');
    vbuf_append(buf, DLRS_DAT);
}

// Reads with two states: while dlr is null the next line must open a record, and while it is set
// "!" lines fill it until another line closes it. A failed write does not stop the loop, so the
// later records still get their chance, but it does decide the fate of the file at the end.
int dlrs_load(void) {
    static const char fn[] = "dlrs_load";
    vbuf_t path;
    vbuf_init0(&path);
    dlr_getfilename(&path);
    // Copied into a string so that the path outlives the buffer, as it is needed again for the
    // log, the deletion or the rename.
    std::string file = vbuf_tostring(&path);
    vbuf_freeptr(&path);
    FILE *fp = fopen(file.c_str(), "r");
    // A missing file is the normal case once the import is done and gives the same 0 as an empty
    // one.
    if (fp == nullptr) return 0;
    vbuf_t line;
    vbuf_init0(&line);
    int stored = 0;
    bool whole = true;   // read to its end without a malformed record
    bool all_saved = true;
    dlr_t *dlr = nullptr;
    int field = 0;
    for (;;) {
        int rc = vbuf_gets(&line, fp);
        if (rc < 0) {
            // A negative result means either the end of the file or a read error; only ferror
            // tells which, and after an error the file must not be deleted.
            if (ferror(fp)) whole = false;
            break;
        }
        std::string value;
        if (dlr == nullptr) {
            // Between records only a "!" line is accepted. Any other line, even an empty one, ends
            // the import here; the records before it stay stored and the file is kept.
            if (!bang(&line, &value)) {
                xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: ignoring %s with old format: %s\n", fn, file.c_str(),
                     vbuf_notnull(&line));
                whole = false;
                break;
            }
            dlr = dlr_create();
            if (dlr == nullptr) {
                whole = false;
                break;
            }
            field = 0;
            // The id has index 0, so field is always the number of values read so far: 1 after
            // this line and 10 after a full record.
            set_dat_field(dlr, field++, value);
            continue;
        }
        if (bang(&line, &value)) {
            set_dat_field(dlr, field++, value);
            continue;
        }
        // The closing line itself carries no data. It makes the record count as finished even with
        // fewer than ten values: "!a", "!5", "end" stores id "a" created at 5, with the other
        // fields as dlr_create left them.
        if (store_loaded(dlr, 0) == 0) {
            ++stored;
        } else {
            all_saved = false;
        }
        // The store has the record now; null also puts the loop back to waiting for a new one.
        dlr = nullptr;
    }
    // Without a closing line only the count shows whether the record is complete. Ten values and
    // then the end of the file are stored; nine are dropped from memory and cause the file to be
    // kept.
    if (dlr != nullptr && field >= kDatFields) {
        // The last record, complete, without a line after it.
        if (store_loaded(dlr, 0) == 0) {
            ++stored;
        } else {
            all_saved = false;
        }
    } else if (dlr != nullptr) {
        // Cut off by the end of the file: kept in the file, not guessed at.
        dlr_free(dlr);
        whole = false;
    }
    fclose(fp);
    vbuf_freeptr(&line);
    // Deleting needs both: everything was read and everything read was stored. Otherwise the
    // result is -1 even if some reports went in.
    if (whole && all_saved) {
        oqa_unlink(file.c_str());
        xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: imported %d reports from %s\n", fn, stored, file.c_str());
        return stored;
    }
    keep_as_bad(file);
    return -1;
}

// ---- per-report spool files ----------------------------------------------------------------

dlr_fileinfo_t *dlr_fileinfo_create(const char *path, dirinfo_t *dirinfo) {
    if (path == nullptr) return nullptr;
    auto *fi = static_cast<dlr_fileinfo_t *>(oqa_calloc(1, sizeof(dlr_fileinfo_t)));
    if (fi == nullptr) return nullptr;
    fi->path = xstrdup(path);
    fi->dirinfo = dirinfo;
    // Without its path the entry is useless, so the half-built one is released and the caller sees
    // a single kind of failure.
    if (fi->path == nullptr) {
        oqa_free(fi);
        return nullptr;
    }
    return fi;
}

void dlr_fileinfo_free(void *p) {
    auto *fi = static_cast<dlr_fileinfo_t *>(p);
    if (fi == nullptr) return;
    oqa_free(fi->path);
    oqa_free(fi);
}

// Turns the true of persist_parsestring into 0 for a match, the convention on which the chain of
// tests in dlr_do_load relies.
int dlr_parsestring_vbuf(const char *line, const char *name, vbuf_t *value) {
    return persist_parsestring(line, name, value) ? 0 : 1;
}

// With a null value the line is only tested for its name. On a mismatch *value keeps its old
// string; on a match that string is freed and replaced.
int dlr_parsestring(const char *line, const char *name, char **value) {
    vbuf_t v;
    vbuf_init0(&v);
    int rc = dlr_parsestring_vbuf(line, name, &v);
    if (rc == 0 && value != nullptr) set_text(value, vbuf_notnull(&v));
    vbuf_freeptr(&v);
    return rc;
}

// The first call tests the name alone, the second reads the number. A line with the right name but
// a number that is refused also returns 1, so dlr_do_load passes over it like an unknown line.
int dlr_parseint(const char *line, const char *name, int *value) {
    if (!persist_parsestring(line, name, nullptr)) return 1;
    return persist_parseint(line, name, value) ? 0 : 1;
}

// Works in the same two steps as dlr_parseint.
int dlr_parsetime(const char *line, const char *name, time_t *value) {
    if (!persist_parsestring(line, name, nullptr)) return 1;
    return persist_parsetime(line, name, value) ? 0 : 1;
}

dlr_t *dlr_do_load(const dlr_fileinfo_t *fi) {
    if (fi == nullptr || fi->path == nullptr) return nullptr;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: loading from file %s\n", __func__, fi->path);
    FILE *fp = fopen(fi->path, "r");
    if (fp == nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: could not open file %s\n", __func__, fi->path);
        return nullptr;
    }
    dlr_t *dlr = dlr_create();
    if (dlr == nullptr) {
        fclose(fp);
        return nullptr;
    }
    // The id is cut from the name in steps: "/spool/dlr-abc.1.txt" becomes "dlr-abc.1.txt", then
    // "abc.1.txt", and the three characters before the first "." give "abc". A name such as
    // "dlr-.txt" leaves an empty id, which is refused after the loop.
    const char *base = strrchr(fi->path, '/');
    base = base != nullptr ? base + 1 : fi->path;
    if (strncmp(base, "dlr-", 4) == 0) base += 4;
    dlr->id = xstrndup(base, strcspn(base, "."));
    vbuf_t line, text;
    vbuf_init0(&line);
    vbuf_init0(&text);
    while (vbuf_gets(&line, fp) >= 0) {
        const char *l = vbuf_tostring(&line);
        // Each parser stores its value as it matches, and the first match ends the chain. When a
        // name occurs twice the later line wins.
        if (dlr_parseint(l, "status", &dlr->status) == 0 || dlr_parseint(l, "flags", &dlr->flags) == 0 ||
            dlr_parsetime(l, "created", &dlr->created) == 0 || dlr_parsetime(l, "expires", &dlr->expires) == 0 ||
            dlr_parsetime(l, "expired", &dlr->expired) == 0 ||
            dlr_parsetime(l, "submitted", &dlr->submitted) == 0 || dlr_parsetime(l, "done", &dlr->donets) == 0 ||
            dlr_parsestring(l, "sourceaddr", &dlr->sourceaddr) == 0 ||
            dlr_parsestring(l, "destaddr", &dlr->destaddr) == 0 ||
            dlr_parsestring(l, "keyword", &dlr->keyword) == 0 ||
            dlr_parsestring(l, "keywordin", &dlr->keywordin) == 0 ||
            dlr_parsestring(l, "connector", &dlr->connectorname) == 0 ||
            dlr_parsestring(l, "route", &dlr->route) == 0 || dlr_parsestring(l, "username", &dlr->xusername) == 0 ||
            dlr_parsestring(l, "dlraddress", &dlr->dlraddress) == 0 ||
            dlr_parsestring(l, "dlrpid", &dlr->dlrpid) == 0) {
            continue;
        }
        // The line holds only the address, so the type and plan already in the record are passed
        // back in unchanged.
        if (dlr_parsestring_vbuf(l, "destaddrin", &text) == 0) {
            typed_address_set(dlr->destaddrin, vbuf_notnull(&text), dlr->destaddrin->ton, dlr->destaddrin->npi);
        }
        // "state" and any other line: ignored.
    }
    // The error state must be read before fclose, after which the stream may not be used.
    bool read_error = ferror(fp) != 0;
    fclose(fp);
    vbuf_freeptr(&line);
    vbuf_freeptr(&text);
    // A partly read record is dropped rather than returned, so that import_one keeps the file
    // instead of storing half a report.
    if (read_error || dlr->id == nullptr || dlr->id[0] == '\0') {
        dlr_free(dlr);
        return nullptr;
    }
    dlr->filename = xstrdup(fi->path);
    dlr->dirinfo = fi->dirinfo;
    return dlr;
}

void dlr_load(const char *path, dirinfo_t *dirinfo) {
    if (path == nullptr) return;
    dlr_fileinfo_t *fi = dlr_fileinfo_create(path, dirinfo);
    if (fi == nullptr) return;
    // After the import nobody empties the queue any more, so the file is handled and its entry
    // freed right here. Before it, the queue owns the entry until dlr_import_files or
    // dlr_file_reset frees it.
    if (imported) {
        import_one(fi, 0);
        dlr_fileinfo_free(fi);
        return;
    }
    load_list.push_back(fi);
    periodic_log("stored DLR file name for loading", nullptr);
}

void dlr_import_files(int readonly) {
    std::vector<dlr_fileinfo_t *> files;
    // The swap leaves load_list empty before the first import, so dlr_load_pending already returns
    // 0 while the files are being read.
    files.swap(load_list);
    for (dlr_fileinfo_t *fi : files) {
        import_one(fi, readonly);
        dlr_fileinfo_free(fi);
    }
    // Set even if the queue was empty; from here on dlr_load no longer queues.
    imported = true;
}

int dlr_load_pending(void) { return static_cast<int>(load_list.size()); }

// Frees the queued entries without importing them. The files themselves are not touched and can be
// found by a later spool walk.
void dlr_file_reset(void) {
    imported = false;
    for (dlr_fileinfo_t *fi : load_list) dlr_fileinfo_free(fi);
    load_list.clear();
}

// ---- export ---------------------------------------------------------------------------------

void dlr_appendxml(vbuf_t *out, const dlr_t *dlr) {
    if (out == nullptr || dlr == nullptr) return;
    const typed_address_t *sin = dlr->sourceaddrin;
    const typed_address_t *din = dlr->destaddrin;
    vbuf_append(out, "<dlr>\n");
    persist_appendxml_string(out, "id", dlr->id);
    persist_appendxml_int(out, "status", dlr->status);
    // The masked bits describe this process and its backend, not the report. store_loaded clears
    // the same bits on the way in.
    persist_appendxml_int(out, "flags", dlr->flags & ~(DLRF_FREEIT | DLRF_SAVED | DLRF_DIRTY | DLRF_IN_TC |
                                                      DLRF_IN_LEVELDB));
    persist_appendxml_time(out, "created", dlr->created);
    persist_appendxml_time(out, "expires", dlr->expires);
    persist_appendxml_time(out, "expired", dlr->expired);
    persist_appendxml_time(out, "submitted", dlr->submitted);
    persist_appendxml_time(out, "donets", dlr->donets);
    // An address as given, then as it came in with its type and plan.
    auto address = [out](const char *name, const char *plain, const typed_address_t *in) {
        // The element names are built from the base name: "destaddr" gives "destaddr",
        // "destaddrin", "destaddrton" and "destaddrnpi".
        std::string n = name;
        persist_appendxml_string(out, n.c_str(), plain);
        if (in == nullptr) return;
        persist_appendxml_vbuf(out, (n + "in").c_str(), &in->address);
        persist_appendxml_int(out, (n + "ton").c_str(), in->ton);
        persist_appendxml_int(out, (n + "npi").c_str(), in->npi);
    };
    address("sourceaddr", dlr->sourceaddr, sin);
    address("destaddr", dlr->destaddr, din);
    persist_appendxml_string(out, "keyword", dlr->keyword);
    persist_appendxml_string(out, "keywordin", dlr->keywordin);
    persist_appendxml_string(out, "connectorname", dlr->connectorname);
    persist_appendxml_string(out, "route", dlr->route);
    persist_appendxml_string(out, "xusername", dlr->xusername);
    persist_appendxml_string(out, "dlraddress", dlr->dlraddress);
    persist_appendxml_string(out, "dlrpid", dlr->dlrpid);
    persist_appendxml_string(out, "pluginarg", dlr->pluginarg);
    // What the stored record holds beyond the fields above.
    char delay[48];
    // The microseconds are padded to six digits so that they read as a fraction: 2 s and 5000 µs
    // give "2.005000", where "2.5000" would mean two and a half seconds.
    snprintf(delay, sizeof delay, "%lld.%06ld", static_cast<long long>(dlr->delay.tv_sec),
             static_cast<long>(dlr->delay.tv_usec));
    persist_appendxml_string(out, "delay", delay);
    persist_appendxml_string(out, "remoteip", dlr->remoteip);
    // Writes one "part" element for each entry, in list order.
    for (int i = 0; i < pbuf_size(dlr->parts); ++i) {
        persist_appendxml_string(out, "part", static_cast<const char *>(pbuf_getat(dlr->parts, i)));
    }
    for (int i = 0; i < dlr->options.noptions; ++i) {
        const zrp_option_t *o = dlr->options.options[i];
        // Empty slots, keys of 0 or below and options marked as deleted are left out.
        if (o != nullptr && o->key > 0 && !zrp_option_isdeleted(o)) persist_appendxml_option(out, o);
    }
    vbuf_append(out, "</dlr>\n");
}

void dlr_export_one(const dlr_t *dlr, FILE *fp) {
    if (dlr == nullptr || fp == nullptr) return;
    vbuf_t out;
    vbuf_init3(&out, 1024, 0);
    dlr_appendxml(&out, dlr);
    fwrite(vbuf_tostring(&out), 1, static_cast<size_t>(vbuf_length(&out)), fp);
    vbuf_freeptr(&out);
}

namespace {
int export_each(dlr_t *dlr, void *arg) {
    // Records marked DLRF_FREEIT yield no element, by the same flag that keeps them out of receipt
    // matching.
    if (!(dlr->flags & DLRF_FREEIT)) dlr_appendxml(static_cast<vbuf_t *>(arg), dlr);
    return 0;
}
}  // namespace

void dlr_export(FILE *fp) {
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: enter\n", __func__);
    if (fp != nullptr) {
        vbuf_t out;
        vbuf_init3(&out, 4096, 0);
        // The text is collected in memory under the lock and written after it is released, so a
        // slow disk does not hold up the store. The price is a buffer as large as the whole
        // export. Only the "dlr" elements are written, with no enclosing element.
        dlr_lock();
        dlr_idmap_walk(export_each, &out);
        dlr_unlock();
        fwrite(vbuf_tostring(&out), 1, static_cast<size_t>(vbuf_length(&out)), fp);
        vbuf_freeptr(&out);
    }
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: done\n", __func__);
}

}  // extern "C"
