// Keyword sessions: the session list, its operations, legacy files, export.
#include "store/kwsession.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "model/zrpoption.h"
#include "store/kwsession_db.h"
#include "store/persist.h"
#include "store/storage.h"

namespace {

// The list itself is made once and destroyed at shutdown; the pointer is
// guarded by create_lock for the threads that may race to make it.
std::mutex create_lock;
list_t *sessions = nullptr;

// Hands out the pointer without creating a list, so callers must cope with null before
// initialization and after shutdown. The mutex covers only the pointer; the contents need
// list_lock.
list_t *get_sessions() {
    std::lock_guard<std::mutex> g(create_lock);
    return sessions;
}

// Orders by source address and lets the destination decide only between equal sources. Nothing
// else in the records is read, which is why a Pair with just two buffers filled works as a key.
// The addresses of a session must therefore not change while it is in the list, or look-ups would
// miss it.
int compare_sessions(void *item, const void *key) {
    auto *a = static_cast<const kwsession_t *>(item);
    auto *b = static_cast<const kwsession_t *>(key);
    xlog(XLOG_DEBUG, "%s: Entry source=%s, dest=%s, Target source=%s, dest=%s\n", "kwsession_compare",
         vbuf_tostring(&a->sourceaddr), vbuf_tostring(&a->destaddr), vbuf_tostring(&b->sourceaddr),
         vbuf_tostring(&b->destaddr));
    int rc = vbuf_compare(&a->sourceaddr, &b->sourceaddr);
    return rc != 0 ? rc : vbuf_compare(&a->destaddr, &b->destaddr);
}

void destroy_session(void *s) { kwsession_destroy(static_cast<kwsession_t *>(s)); }

// Check and creation happen under one lock, so two racing threads end up with the same list. The
// result can still be null when creation fails.
list_t *ensure_sessions() {
    std::lock_guard<std::mutex> g(create_lock);
    if (sessions == nullptr) {
        sessions = list_create2(LISTTYPE_AVL_KELVO, compare_sessions, destroy_session, "kwsessions");
    }
    return sessions;
}

// A stack key for list look-ups.
struct Pair {
    // Zeroed apart from the two addresses, so it must be used only for comparing. It must not be
    // inserted or passed to kwsession_destroy, because it lives on the stack.
    kwsession_t key;
    Pair(const char *source, const char *dest) {
        memset(&key, 0, sizeof key);
        vbuf_init0(&key.sourceaddr);
        vbuf_init0(&key.destaddr);
        vbuf_append(&key.sourceaddr, source);
        vbuf_append(&key.destaddr, dest);
    }
    ~Pair() {
        vbuf_freeptr(&key.sourceaddr);
        vbuf_freeptr(&key.destaddr);
    }
    // A copy would share the buffers of the two addresses, and both destructors would free them.
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

bool given(const char *s) { return s != nullptr && s[0] != '\0'; }

// A target counts as usable with at least one connector of its own or with a group. A session
// without a target has neither.
bool has_connectors(const kwsession_t *s) {
    return s->target != nullptr && (pbuf_size(s->target->outs) > 0 || s->target->group != nullptr);
}

// Two sessions that have no uuid yet are not the same record, even when their addresses match.
bool same_record(const kwsession_t *a, const kwsession_t *b) {
    return a->uuid != nullptr && b->uuid != nullptr && memcmp(a->uuid, b->uuid, STORE_UUID_LEN) == 0;
}

void addout(routetarget_t *target, const char *name, const char *filename) {
    storage_get_routing()->addout(target, name, filename);
}

// A session imported from a legacy file is written before the file goes:
// until then the file is its only copy.
bool store_imported(kwsession_t *s) { return kwsession_save(s) == 0; }

// ---- "kwsessions.dat" --------------------------------------------------------------------

// Reads the next line into line; false at the end of the file.
bool next_line(FILE *fp, vbuf_t *line) { return vbuf_gets(line, fp) >= 0; }

// One group of the file into a new session; null at the end of the file
// (an incomplete group is dropped).
kwsession_t *read_group(FILE *fp, const char *filename) {
    vbuf_owner line;
    std::vector<std::string> head;
    while (head.size() < 11 && next_line(fp, &line)) head.emplace_back(vbuf_tostring(&line));
    if (head.size() < 11) {
        return nullptr;
    }
    kwsession_t *s = kwsession_create(head[0].c_str(), head[1].c_str());
    if (s != nullptr) s->target = routetarget_create();
    if (s == nullptr || s->target == nullptr) {
        kwsession_destroy(s);
        return nullptr;
    }
    // Text that is not a number gives 0, so import_dat then treats the session as expired and
    // skips it.
    s->expires = static_cast<time_t>(strtoll(head[2].c_str(), nullptr, 10));
    s->target->lb = atoi(head[4].c_str());
    s->target->indexlastout = atoi(head[5].c_str());
    if (!head[9].empty()) s->target->username = xstrdup(head[9].c_str());
    s->lifetime = atoi(head[10].c_str());
    while (next_line(fp, &line) && vbuf_length(&line) > 0) addout(s->target, vbuf_tostring(&line), filename);
    return s;
}

// 0 when every session of the file was stored (or dropped on purpose).
int import_dat(const std::string &path) {
    static const char *const kFn = "kwsessions_load";
    FILE *fp = fopen(path.c_str(), "r");
    // A file that cannot be opened counts as nothing to import, which is the normal case once an
    // earlier import has removed it.
    if (fp == nullptr) return 0;
    xlog(XLOG_DEBUG, "%s: Loading sessions from %s.\n", kFn, path.c_str());
    ensure_sessions();
    time_t now = xgetsecs2(kFn);
    bool all_stored = true;
    kwsession_t *s;
    while ((s = read_group(fp, path.c_str())) != nullptr) {
        // The comparison is strict, in step with kwsession_find_internal: with now at 1000, a
        // session expiring at 999 is skipped and one expiring at 1000 is kept.
        if (s->expires < now) {
            xlog(XLOG_DEBUG, "%s: expired %s -> %s, skipping\n", kFn, vbuf_tostring(&s->sourceaddr),
                 vbuf_tostring(&s->destaddr));
            kwsession_destroy(s);
            continue;
        }
        // kwsessions_add_entry makes the same test, but only after this loop would have stored the
        // session. Testing first keeps unusable sessions out of the database.
        if (!has_connectors(s)) {
            xlog(XLOG_WARNING, "%s: No connectors found, session discarded, sourceaddr=%s, destaddr=%s\n", kFn,
                 vbuf_tostring(&s->sourceaddr), vbuf_tostring(&s->destaddr));
            kwsession_destroy(s);
            continue;
        }
        // Saving has to come before kwsessions_add_entry, which takes ownership and may free the
        // session. One that could not be stored still joins the list and works from memory.
        if (!store_imported(s)) all_stored = false;
        kwsessions_add_entry(s);
    }
    fclose(fp);
    // A single failure keeps the whole file, so the next load reads the stored sessions again too.
    // kwsessions_add_entry then settles the duplicates by address pair.
    if (!all_stored) {
        xlog(XLOG_WARNING, "%s: not every session of %s could be stored, keeping the file\n", kFn, path.c_str());
        return -1;
    }
    oqa_unlink(path.c_str());
    return 0;
}

// ---- export ---------------------------------------------------------------------------

void export_session(void *item, void *arg) {
    // Runs as a list_foreach callback while kwsession_export holds the list lock, so it only
    // appends to the buffer and does no file output.
    auto *s = static_cast<kwsession_t *>(item);
    auto *out = static_cast<vbuf_t *>(arg);
    const routetarget_t *t = s->target;
    const storage_routing_t *r = storage_get_routing();
    vbuf_append(out, "<keywordsession>\n");
    persist_appendxml_int(out, "id", s->id);
    persist_appendxml_int(out, "lifetime", s->lifetime);
    persist_appendxml_time(out, "expires", s->expires);
    persist_appendxml_int(out, "lb", t != nullptr ? t->lb : 0);
    persist_appendxml_vbuf(out, "sourceaddr", &s->sourceaddr);
    persist_appendxml_vbuf(out, "destaddr", &s->destaddr);
    // Without a target there is no username, connector or option to write, so the element is
    // closed early; lb was already written as 0.
    if (t == nullptr) {
        vbuf_append(out, "</keywordsession>\n");
        return;
    }
    persist_appendxml_string(out, "username", t->username);
    // A group stands in for its connectors: one "out" element with the group's name is written,
    // and the individual connectors are left out.
    if (t->group != nullptr) {
        persist_appendxml_string(out, "out", r->group_name(t->group));
    } else {
        for (int i = 0; i < pbuf_size(t->outs); ++i) {
            auto *c = static_cast<const connector_t *>(pbuf_getat(t->outs, i));
            if (c != nullptr) persist_appendxml_string(out, "out", r->connector_name(c));
        }
    }
    for (int i = 0; i < pbuf_size(t->options); ++i) {
        persist_appendxml_option(out, static_cast<const zrp_option_t *>(pbuf_getat(t->options, i)));
    }
    vbuf_append(out, "</keywordsession>\n");
}

// Carries on after a failure so that the remaining sessions still get saved. The caller's variable
// ends up with the last non-zero result and stays 0 when all succeed.
void save_each(void *item, void *arg) {
    int rc = kwsession_save(static_cast<kwsession_t *>(item));
    if (rc != 0) *static_cast<int *>(arg) = rc;
}

// A session somebody holds is passed over even when its time is up, since the holder has a plain
// pointer to it. A later run collects it after its release.
int is_expired(void *item, void *arg) {
    auto *s = static_cast<const kwsession_t *>(item);
    return s->busy == 0 && s->expires < *static_cast<time_t *>(arg);
}

// Matches everything, which makes list_extractall empty the list at shutdown.
int any(void *, void *) { return 1; }

}  // namespace

extern "C" {

int kwsessions_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (ensure_sessions() == nullptr) return -1;
    return kwsession_db_init();
}

int kwsessions_load(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    int rc = kwsession_db_loadall();
    periodic_log(nullptr, nullptr);
    // When the database cannot be loaded, the legacy file is not touched and its sessions remain
    // for a later start.
    if (rc != 0) return rc;
    xlog(XLOG_DEBUG, "%s: loaded %d records\n", __func__, kwsession_count());
    // The file comes after the database so that imported sessions meet the stored ones already in
    // the list. The result is ignored on purpose of the return value: a file that was kept does
    // not make the load fail.
    import_dat(std::string(zavdir_get()) + "/" + KWSESSIONS_DAT);
    return 0;
}

kwsession_t *kwsession_find(const char *source, const char *dest) { return kwsession_find2(source, dest, nullptr); }

kwsession_t *kwsession_find2(const char *source, const char *dest, routetarget_t **target) {
    // Cleared before any check, so the caller gets null and not a stale pointer when an address is
    // missing.
    if (target != nullptr) *target = nullptr;
    if (!given(source) || !given(dest)) return nullptr;
    return kwsession_db_find(source, dest, target);
}

void kwsession_add(const char *source, const char *dest, const routetarget_t *target, int lifetime) {
    if (!given(source) || !given(dest)) return;
    xlog(XLOG_DEBUG, "%s: source=%s dest=%s\n", __func__, source, dest);
    kwsession_db_add(source, dest, target, lifetime);
}

void kwsession_update(kwsession_t *session) {
    if (session != nullptr) kwsession_db_update(session);
}

void kwsession_release(kwsession_t *session) {
    if (session != nullptr) kwsession_db_release(session);
}

int kwsessions_expire(void) {
    int n = kwsession_db_expire(xgetsecs2(__func__));
    if (n > 0) xlog(XLOG_INFO, "%s: %d expired\n", __func__, n);
    return n;
}

void kwsessions_shutdown(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    list_t *l = nullptr;
    {
        // Taking the pointer and clearing it in one locked step means that later calls through
        // get_sessions find no list and return early.
        std::lock_guard<std::mutex> g(create_lock);
        l = sessions;
        sessions = nullptr;
    }
    if (l != nullptr) {
        // With persistfiles set, additions and updates were saved as they happened. Without it,
        // this flush is what writes the sessions out.
        if (!persistfiles) {
            xlog(XLOG_DEBUG, "%s: Flushing %d sessions.\n", __func__, list_size(l));
            list_lock(l);
            // The sessions are taken out first, so the saves run without the list lock and
            // list_destroy later finds nothing left to free twice.
            pbuf_t *all = list_extractall(l, any, nullptr);
            list_unlock(l);
            for (int i = 0; i < pbuf_size(all); ++i) {
                auto *s = static_cast<kwsession_t *>(pbuf_getat(all, i));
                kwsession_save(s);
                kwsession_destroy(s);
            }
            pbuf_free(all);
        }
        xlog(XLOG_DEBUG, "%s: Clearing all sessions\n", __func__);
        list_destroy(l);
    }
    // Has to follow the flush, because kwsession_save still goes through the database layer.
    kwsession_db_shutdown();
}

void kwsession_export(FILE *fp) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    list_t *l = get_sessions();
    if (l == nullptr || fp == nullptr) return;
    vbuf_t out;
    vbuf_init3(&out, 4096, 0);
    list_lock(l);
    list_foreach(l, export_session, &out);
    list_unlock(l);
    // Written after the lock is released, so a slow output file does not hold up look-ups.
    fwrite(vbuf_tostring(&out), 1, static_cast<size_t>(vbuf_length(&out)), fp);
    vbuf_freeptr(&out);
}

void kwsession_load(const char *path, dirinfo_t *dirinfo) {
    static const char *const kFn = "kwsession_load";
    if (path == nullptr) return;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        xlog(XLOG_DEBUG, "%s: could not open kwsession entry file %s\n", kFn, path);
        return;
    }
    xlog(XLOG_DEBUG2, "%s: loading kwsession entry from file %s\n", kFn, path);
    kwsession_t *s = kwsession_create0();
    if (s != nullptr) s->target = routetarget_create();
    if (s == nullptr || s->target == nullptr) {
        kwsession_destroy(s);
        fclose(fp);
        return;
    }
    // Starting values for files that lack these keys; a line read below overwrites them.
    s->lifetime = KWSESSION_DEFAULT_LIFETIME;
    s->expires = xgetsecs2(kFn) + KWSESSION_DEFAULT_LIFETIME;
    vbuf_t line, value;
    vbuf_init0(&line);
    vbuf_init0(&value);
    while (vbuf_gets(&line, fp) >= 0) {
        const char *l = vbuf_tostring(&line);
        xlog(XLOG_DEBUG2, "%s: read: %s\n", kFn, l);
        if (persist_parsestring(l, "sourceaddr", &value)) {
            vbuf_init(&s->sourceaddr);
            vbuf_appendbuf(&s->sourceaddr, &value);
        } else if (persist_parsestring(l, "destaddr", &value)) {
            vbuf_init(&s->destaddr);
            vbuf_appendbuf(&s->destaddr, &value);
        } else if (persist_parsetime(l, "expires", &s->expires) || persist_parseint(l, "lifetime", &s->lifetime) ||
                   persist_parseint(l, "lb", &s->target->lb)) {
        } else if (persist_parsestring(l, "username", &value)) {
            // Frees the name from an earlier line, so with repeated username lines the last one
            // counts and nothing leaks.
            oqa_free(s->target->username);
            s->target->username = xstrdup(vbuf_tostring(&value));
        } else if (persist_parsestring(l, "out", &value)) {
            addout(s->target, vbuf_tostring(&value), path);
        } else if (persist_parsestring(l, "set", &value)) {
            // The value is a number, one separator character and hex digits. For "16:48656c6c6f"
            // the key is 16, the ten digits make five bytes, and the option holds "Hello". Base 0
            // also accepts keys written with 0x.
            char *end = nullptr;
            long key = strtol(vbuf_tostring(&value), &end, 0);
            // Skips the line when no number was read, when nothing follows the number, or when the
            // key is zero or negative. The second test also keeps end + 1 inside the string.
            if (end == vbuf_tostring(&value) || *end == '\0' || key <= 0) continue;
            const char *hex = end + 1;
            // Rounds down to whole bytes: of five digits four are used, giving two bytes. The
            // buffer has one byte more than needed, so it is not empty even without digits.
            int ndigits = static_cast<int>(strlen(hex)) & ~1;
            std::string bytes(static_cast<size_t>(ndigits) / 2 + 1, '\0');
            int n = hex_decode2(hex, bytes.data(), ndigits);
            zrp_option_t *o = zrp_option_create_string(static_cast<int>(key), bytes.data(), n);
            // The option belongs to the target once appended; if that fails, it is still ours to
            // free.
            if (o != nullptr && pbuf_append(s->target->options, o) != 0) zrp_option_free(o);
            xlog(XLOG_DEBUG2, "%s: session %s -> %s sets key %d to %.*s\n", kFn, vbuf_tostring(&s->sourceaddr),
                 vbuf_tostring(&s->destaddr), static_cast<int>(key), n, bytes.data());
        }
    }
    fclose(fp);
    vbuf_freeptr(&line);
    vbuf_freeptr(&value);
    ensure_sessions();
    bool keep_file = false;
    // A session without connectors is not stored. kwsessions_add_entry discards it below, and its
    // file is then deleted.
    if (has_connectors(s)) {
        if (!store_imported(s)) {
            // The file stays the session's copy; removing the session
            // later deletes it.
            keep_file = true;
            // The flag, file name and dirinfo are what kwsession_db_remove needs to delete the
            // file later. dirinfo is kept as a plain pointer and must outlive the session.
            s->flags |= KWSESSION_FROM_FILE;
            s->filename = xstrdup(path);
            s->dirinfo = dirinfo;
            xlog(XLOG_WARNING, "%s: session of %s not stored, keeping the file\n", kFn, path);
        }
    }
    // Ownership passes here and the session may already be freed on return, so everything was set
    // on it beforehand and only keep_file is consulted afterwards.
    kwsessions_add_entry(s);
    if (!keep_file) dirinfo_unlink(dirinfo, path);
    periodic_log("loaded keyword session", nullptr);
}

int kwsession_save(kwsession_t *session) { return session != nullptr ? kwsession_db_save(session) : -1; }

int kwsessions_save_all(void) {
    list_t *l = get_sessions();
    if (l == nullptr) return 0;
    int rc = 0;
    // The lock is held across all the saves, so no session can be freed or replaced midway; other
    // users of the list wait meanwhile.
    list_lock(l);
    list_foreach(l, save_each, &rc);
    list_unlock(l);
    return rc;
}

int kwsession_count(void) { return list_size(get_sessions()); }

// ---- records ---------------------------------------------------------------------

kwsession_t *kwsession_create(const char *source, const char *dest) {
    kwsession_t *s = kwsession_create0();
    if (s == nullptr) return nullptr;
    vbuf_append(&s->sourceaddr, source);
    vbuf_append(&s->destaddr, dest);
    return s;
}

// The uuid is ensured before packing because it serves as the record's key:
// kwsession_db_add_from_data restores it from there.
int kwsession_encode(kwsession_t *session, vbuf_t *value, const char *fn) {
    if (session == nullptr || store_uuid_ensure(&session->uuid) != 0) return -1;
    xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", fn, vbuf_tostring(&session->sourceaddr),
         vbuf_tostring(&session->destaddr));
    storage_pack_kwsession(value, session);
    return 0;
}

void kwsession_free2(kwsession_t *session, int remove_it) {
    if (session == nullptr) return;
    // Removal reads the session's flags and file name, so it must come before the session is
    // destroyed.
    if (remove_it) kwsession_db_remove(session);
    kwsession_destroy(session);
}

// Takes ownership of the session whatever the result. A return of 0 does not mean it is in the
// list, since it may have lost to another session for the same addresses; callers must not use the
// pointer afterwards.
int kwsessions_add_entry(kwsession_t *s) {
    static const char *const kFn = "kwsessions_add_entry";
    if (s == nullptr) return -1;
    if (!has_connectors(s)) {
        xlog(XLOG_WARNING, "%s: No connectors found, session %s -> %s discarded\n", kFn, vbuf_tostring(&s->sourceaddr),
             vbuf_tostring(&s->destaddr));
        kwsession_destroy(s);
        return -1;
    }
    list_t *l = ensure_sessions();
    if (l == nullptr) {
        kwsession_destroy(s);
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: storing session %s -> %s\n", kFn, vbuf_tostring(&s->sourceaddr),
         vbuf_tostring(&s->destaddr));
    // Whichever session drops out is freed only after the unlock, keeping file and database
    // removal out of the locked section.
    kwsession_t *loser = nullptr;
    bool remove_loser = true;
    list_lock(l);
    auto *old = static_cast<kwsession_t *>(list_find(l, s));
    if (old == nullptr) {
        if (list_insert(l, s) != 0) loser = s;
    } else if (same_record(old, s)) {
        // The same record read from the older file and from LevelDB.
        old->flags |= s->flags;
        loser = s;
        // Both copies share one uuid, so removing the loser's record would delete the survivor's.
        // The merged flags let a later removal cover both places it was read from.
        remove_loser = false;
    } else if (s->expires > old->expires && old->busy == 0) {
        // The later expiry wins, but only if nobody holds the old session, whose pointer would
        // otherwise dangle. With expiries of 500 and 800 the 800 one replaces it; on a tie the one
        // already listed stays.
        list_extract(l, old);
        list_insert(l, s);
        loser = old;
    } else {
        // The loser's stored record goes as well, so the pair does not turn up twice at the next
        // load.
        loser = s;
    }
    list_unlock(l);
    if (loser != nullptr) {
        xlog(XLOG_DEBUG, "%s: dropping a second session for %s -> %s\n", kFn, vbuf_tostring(&loser->sourceaddr),
             vbuf_tostring(&loser->destaddr));
        kwsession_free2(loser, remove_loser ? 1 : 0);
    }
    return 0;
}

int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, int flags) {
    // The key is the raw uuid and must have exactly its length, because that many bytes are copied
    // below without a terminator.
    if (key == nullptr || keylen != STORE_UUID_LEN) return -1;
    kwsession_t *s = storage_unpack_kwsession(value, valuelen);
    if (s == nullptr) return -1;
    s->uuid = static_cast<char *>(oqa_malloc(STORE_UUID_LEN));
    if (s->uuid == nullptr) {
        kwsession_destroy(s);
        return -1;
    }
    memcpy(s->uuid, key, STORE_UUID_LEN);
    // The caller's flags say where the record came from, and kwsession_db_remove later relies on
    // them. They are set before the session is handed over.
    s->flags |= flags;
    kwsessions_add_entry(s);
    periodic_log("loaded kwsession entry from the database", nullptr);
    return 0;
}

void kwsession_db_remove(kwsession_t *session) {
    if (session == nullptr) return;
    // The two checks are independent: a session may have a file, a database record, both or
    // neither, and each is removed only where the flags show it exists.
    if ((session->flags & KWSESSION_FROM_FILE) && session->filename != nullptr) {
        dirinfo_unlink(session->dirinfo, session->filename);
    }
    if (session->flags & (KWSESSION_IN_TC | KWSESSION_IN_LEVELDB)) kwsession_db_remove_record(session);
}

// ---- in-memory operations ----------------------------------------------------------

void kwsession_add_internal(const char *source, const char *dest, const routetarget_t *target, int lifetime) {
    static const char *const kFn = "kwsession_add_internal";
    list_t *l = ensure_sessions();
    if (l == nullptr) return;
    Pair pair(source, dest);
    // The key and the copy of the target are made before locking, which keeps the locked section
    // short.
    routetarget_t *copy = routetarget_dup(target);
    routetarget_t *old = nullptr;
    list_lock(l);
    auto *s = static_cast<kwsession_t *>(list_find(l, &pair.key));
    // An existing entry is reused even if expired or held. It keeps its address and uuid, so
    // holders' pointers stay valid and a save goes under the same key.
    if (s != nullptr) {
        xlog(XLOG_DEBUG, "%s: Update an existing session for %s/%s\n", kFn, source, dest);
    } else {
        xlog(XLOG_DEBUG, "%s: Creating a new session for %s/%s\n", kFn, source, dest);
        s = kwsession_create(source, dest);
        // A session that could not be inserted is known to nobody else, so it is destroyed here
        // along with the unused copy of the target.
        if (s == nullptr || list_insert(l, s) != 0) {
            list_unlock(l);
            kwsession_destroy(s);
            routetarget_free(copy);
            return;
        }
    }
    s->lifetime = lifetime;
    s->expires = xgetsecs2(kFn) + lifetime;
    // Routers that found the session hold their own references of the old
    // target; only the session's goes.
    if (copy != nullptr) {
        old = s->target;
        s->target = copy;
    }
    // Saved under the lock, so no other thread can free or alter the session while it is being
    // packed.
    if (persistfiles) kwsession_save(s);
    list_unlock(l);
    routetarget_free(old);
}

kwsession_t *kwsession_find_internal(const char *source, const char *dest, routetarget_t **target) {
    static const char *const kFn = "kwsession_find_internal";
    list_t *l = get_sessions();
    if (l == nullptr) {
        xlog(XLOG_DEBUG, "%s: We have no sessions at all yet!\n", kFn);
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: source=%s dest=%s %d sessions active\n", kFn, source, dest, list_size(l));
    Pair pair(source, dest);
    time_t now = xgetsecs2(kFn);
    kwsession_t *dead = nullptr;
    list_lock(l);
    auto *s = static_cast<kwsession_t *>(list_find(l, &pair.key));
    if (s != nullptr && s->expires >= now) {
        // The raised count, set under the same lock as the look-up, keeps expiry and replacement
        // from freeing the session. The caller must give it back with a release, and holds a
        // separate reference to the target.
        ++s->busy;
        if (target != nullptr) *target = routetarget_ref(s->target);
        list_unlock(l);
        xlog(XLOG_DEBUG, "%s: found valid session\n", kFn);
        return s;
    }
    if (s == nullptr) {
        list_unlock(l);
        xlog(XLOG_DEBUG, "%s: no valid session\n", kFn);
        return nullptr;
    }
    xlog(XLOG_INFO, "%s: expired source=%s\n", kFn, source);
    // A held session is left for the periodic expiry.
    if (s->busy == 0) dead = static_cast<kwsession_t *>(list_extract(l, s));
    list_unlock(l);
    // Null when the session was held, which kwsession_free2 ignores. Otherwise its stored record
    // goes too, outside the lock.
    kwsession_free2(dead, 1);
    return nullptr;
}

void kwsession_update_internal(kwsession_t *session) {
    list_t *l = get_sessions();
    if (l == nullptr || session == nullptr) return;
    list_lock(l);
    // Each update restarts the full lifetime: at 1000 with a lifetime of 600 the session now lasts
    // until 1600. The caller must still hold it from a find, or it could already be gone.
    session->expires = xgetsecs2("kwsession_update") + session->lifetime;
    if (persistfiles) kwsession_save(session);
    list_unlock(l);
}

void kwsession_release_internal(kwsession_t *session) {
    list_t *l = get_sessions();
    // Once shutdown has cleared the list its sessions are destroyed, so a late release must return
    // before touching the pointer.
    if (l == nullptr || session == nullptr) return;
    list_lock(l);
    // Stops at zero, so an extra release cannot make the count negative. An expired session is not
    // freed here but by the next expiry run or look-up.
    if (session->busy > 0) --session->busy;
    list_unlock(l);
}

int kwsession_expire_internal(time_t now) {
    list_t *l = get_sessions();
    if (l == nullptr) return 0;
    list_lock(l);
    // Only sessions nobody holds are extracted, and after that no look-up can reach them, so they
    // can be removed and freed without the lock.
    pbuf_t *dead = list_extractall(l, is_expired, &now);
    list_unlock(l);
    int n = pbuf_size(dead);
    for (int i = 0; i < n; ++i) kwsession_free2(static_cast<kwsession_t *>(pbuf_getat(dead, i)), 1);
    pbuf_free(dead);
    return n;
}

}  // extern "C"
