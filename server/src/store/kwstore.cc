// Keyword store: recording, enquiries and the record processor.
#include "store/kwstore.h"

#include <string.h>

#include <atomic>
#include <string>

#include "base/log.h"
#include "base/protocol.h"
#include "base/xtime.h"
#include "store/dlr_cancel.h"
#include "store/kwstore_db.h"
#include "store/storage.h"

namespace {

// Records messages under their original addresses, answers enquiries about them and removes them
// again. Adding turns a queue element's options into a kwentry for the database layer; kwstore_get
// fetches entries and hides other users' ones, and kwstore_query splits the result into forwarded
// and queued. kwstore_process_record looks up, updates or removes entries within one stored
// record. The connector's protocol decides whether the source address belongs to the key, so
// adding and asking must reach the same decision. The hooks must be set before connectors or users
// are looked at.
kwstore_hooks_t hooks{};
// Atomic, so that kwstore_refresh can store new settings while other threads read them.
std::atomic<int> expires_setting{KWSTORE_EXPIRES_DEFAULT};
std::atomic<int> maxentries_setting{-1};

constexpr int kRecordInline = 4096;

const char *nz(const char *s) { return s != nullptr ? s : ""; }
bool given(const char *s) { return s != nullptr && s[0] != '\0'; }

void set_text(vbuf_t **field, const char *text) {
    // A missing or empty text leaves the field as kwentry_create_with_key made it.
    if (given(text)) vbuf_setvbuf(field, text, -1);
}

bool kw_matches(const kwentry_t *e, const char *kw) {
    // An entry without a keyword matches nothing, not even an empty keyword.
    return e->kw != nullptr && vbuf_strcmp(e->kw, kw) == 0;
}

// The copy written in place of a matching entry: the new one, keeping when
// the entry was made and, when the update has none, whose it is.
void pack_update(vbuf_t *record, const kwentry_t *stored, const kwentry_t *update) {
    kwentry_t *copy = kwentry_clone(update);
    if (copy == nullptr) {
        // When memory runs out the stored entry is written back unchanged: the update is lost, but
        // the entry is not.
        storage_pack_kwentry(record, stored);
        return;
    }
    // An entry made at 1000 and updated at 1060 keeps 1000; the update's own time stands only
    // where the stored one is 0.
    if (stored->sent_at != 0) copy->sent_at = stored->sent_at;
    if (vbuf_length(copy->username) == 0 && stored->username != nullptr) {
        vbuf_setvbuf(&copy->username, vbuf_tostring(stored->username), vbuf_length(stored->username));
    }
    storage_pack_kwentry(record, copy);
    kwentry_free(copy);
}

void append_found(pbuf_t **found, const kwentry_t *e) {
    if (found == nullptr) return;
    // The list is made at the first hit, so *found stays null when nothing matches. It takes
    // copies because the caller frees its own entries afterwards.
    if (*found == nullptr) *found = pbuf_create(4, 4, kwentry_free);
    kwentry_t *copy = kwentry_clone(e);
    if (*found == nullptr || copy == nullptr || pbuf_append(*found, copy) != 0) kwentry_free(copy);
}

// Whose entries a caller reaches: null for every entry (no caller, or one
// whose user may see all), else the caller's user name ("" for none).
bool caller_filter(connectorchild_t *cc, std::string *user) {
    if (cc == nullptr) return false;
    if (hooks.child_sees_all(cc)) return false;
    vbuf_t name;
    vbuf_init0(&name);
    hooks.child_username(cc, &name);
    // An empty name still returns true, and not_own then rejects every entry: a caller without a
    // user name sees nothing.
    user->assign(vbuf_tostring(&name), static_cast<size_t>(vbuf_length(&name)));
    vbuf_freeptr(&name);
    return true;
}

// Another user's entry.  An entry without a user (recorded before users
// were kept) is only for callers who may see all.
int not_own(void *element, const void *arg) {
    auto *e = static_cast<const kwentry_t *>(element);
    auto *user = static_cast<const std::string *>(arg);
    // Comparing lengths first keeps memcmp inside both names and stops "ann" from matching "anna".
    bool own = !user->empty() && e->username != nullptr &&
               vbuf_length(e->username) == static_cast<int>(user->size()) &&
               memcmp(vbuf_tostring(e->username), user->data(), user->size()) == 0;
    return own ? 0 : 1;
}

// A missing child or connector ends up as a null connector, for which the source is part of the
// key.
int use_source_of_child(connectorchild_t *cc) {
    connector_t *c = cc != nullptr ? hooks.child_connector(cc) : nullptr;
    return kwstore_use_source(c);
}

}  // namespace

extern "C" {

// The struct is copied, so the caller's need not live on. Null clears every hook.
void kwstore_set_hooks(const kwstore_hooks_t *h) { hooks = h != nullptr ? *h : kwstore_hooks_t{}; }

void kwstore_get_hooks(kwstore_hooks_t *h) {
    if (h != nullptr) *h = hooks;
}

// Only CIMD2 connectors leave the source out. The null test comes first because the hook is asked
// about a real connector.
int kwstore_use_source(const connector_t *c) {
    if (c == nullptr) return 1;
    return hooks.connector_protocol(c) == PROTOCOL_CIMD2 ? 0 : 1;
}

// Source 100 and destination 200 give "100-200", or just "200" without use_source. A null address
// adds nothing.
void kwstore_build_key(vbuf_t *key, const char *source, const char *dest, int use_source) {
    if (key == nullptr) return;
    vbuf_init(key);
    if (use_source) {
        vbuf_append(key, nz(source));
        vbuf_appendbyte(key, '-');
    }
    vbuf_append(key, nz(dest));
}

int kwstore_init(void) { return kwstore_db_init(); }

void kwstore_refresh(const dynconf3_t *conf) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    expires_setting = static_cast<int>(dynconf3_get_long_value(conf, CONF_KWSTORE_EXPIRES, KWSTORE_EXPIRES_DEFAULT));
    maxentries_setting = static_cast<int>(dynconf3_get_long_value(conf, CONF_KWSTORE_MAXENTRIES, -1));
    kwstore_db_refresh(conf);
    xlog(XLOG_DEBUG, "%s: expires %d\n", __func__, expires_setting.load());
}

void kwstore_shutdown(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    kwstore_db_shutdown();
}

int kwstore_expires(void) { return expires_setting.load(); }

int kwstore_maxentries(void) { return maxentries_setting.load(); }

int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out, const char *kw_out) {
    static const char *const kFn = "kwstore_add";
    // The flag is set below when the database refuses an entry, so one failure ends all further
    // attempts for this queue element.
    if (qe == nullptr || (qe->flags & QE_FLAG_KWSTORE_FAILED)) return -1;
    const char *id = qe_id_s(qe);
    const char *source = qe_option_get(qe, ZRP_KEY_ORIGSOURCEADDR);
    const char *dest = qe_option_get(qe, ZRP_KEY_ORIGDESTADDR);
    const char *kw = qe_option_get(qe, ZRP_KEY_MESSAGEIDIN);
    xlog(XLOG_DEBUG2, "%s: enter qe `%s' source `%s' => `%s', dest `%s' => `%s', kw `%s' => `%s'\n", kFn, id,
         nz(source), nz(source_out), nz(dest), nz(dest_out), nz(kw), nz(kw_out));
    int use_source = 1;
    if (kw_out != nullptr) {
        // The update comes from the sending side: the key is the
        // receiving connector's.
        const char *name = qe_option_get(qe, ZRP_KEY_CONNECTOR);
        // A connector that is not named or not found gives null, and so a key with the source.
        connector_t *c = name != nullptr ? hooks.connector_getbyname(name) : nullptr;
        use_source = kwstore_use_source(c);
    } else {
        use_source = use_source_of_child(cc);
    }
    // An empty source is accepted only when the key does not contain it; the destination is needed
    // in both cases.
    if ((use_source && !given(source)) || !given(dest)) return -1;
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source, dest, use_source);
    kwentry_t *e = kwentry_create_with_key(&key);
    vbuf_freeptr(&key);
    if (e == nullptr) return -1;
    set_text(&e->qeid_s, id);
    set_text(&e->source_out, source_out);
    set_text(&e->dest_out, dest_out);
    set_text(&e->kw, kw);
    set_text(&e->kw_out, kw_out);
    set_text(&e->username, qe_option_get(qe, ZRP_KEY_USERNAME));
    e->sent_at = xgetsecs2(kFn);
    // The default of -1 tells a missing option from a real 0; when it is missing, e->dlr keeps its
    // initial value.
    int dlr = qe_option_getint(qe, ZRP_KEY_DLR, -1);
    if (dlr >= 0) e->dlr = dlr;
    xlog(XLOG_DEBUG2, "%s: created kwentry at %p\n", kFn, static_cast<void *>(e));
    int rc = kwstore_db_add(e, source, dest, kw, use_source);
    if (rc != 0) qe->flags |= QE_FLAG_KWSTORE_FAILED;
    // Freed whatever the result, so kwstore_db_add must not hold on to the pointer.
    kwentry_free(e);
    xlog(XLOG_DEBUG2, "%s: exit with ret %d for qe %s source %s => %s, dest %s => %s, kw %s => %s\n", kFn, rc, id,
         nz(source), nz(source_out), nz(dest), nz(dest_out), nz(kw), nz(kw_out));
    return rc;
}

pbuf_t *kwstore_get(connectorchild_t *cc, const char *source, const char *dest, const char *kw) {
    static const char *const kFn = "kwstore_get";
    int use_source = use_source_of_child(cc);
    if ((use_source && !given(source)) || !given(dest)) return nullptr;
    // Empty becomes null, which kwstore_process_record takes as every entry of the key.
    if (!given(kw)) kw = nullptr;
    xlog(XLOG_DEBUG2, "%s: enter source `%s' dest `%s' kw `%s'\n", kFn, nz(source), nz(dest), nz(kw));
    pbuf_t *list = kwstore_db_get(source, dest, kw, use_source);
    std::string user;
    // Users are not part of the key, so the filter has to run on the fetched list.
    if (list != nullptr && caller_filter(cc, &user)) pbuf_removebyfunc(list, not_own, &user);
    // A list emptied by the filter is turned into null, so callers have a single form of "nothing
    // found".
    if (list != nullptr && pbuf_size(list) == 0) {
        pbuf_free(list);
        list = nullptr;
    }
    xlog(XLOG_DEBUG, "%s: source `%s' dest `%s' kw `%s' found %d records\n", kFn, nz(source), nz(dest), nz(kw),
         pbuf_size(list));
    return list;
}

// Entries with an outgoing keyword become message infos in *forwarded; the others are returned as
// a list of keyword strings. Both lists pass to the caller, and either may be null when it has no
// entries.
pbuf_t *kwstore_query(connectorchild_t *cc, const char *source, const char *dest, const char *kw,
                      pbuf_t **forwarded, int delete_it) {
    static const char *const kFn = "kwstore_query";
    xlog(XLOG_DEBUG, "%s: enter sourceaddr `%s' destaddr `%s' kw `%s'\n", kFn, nz(source), nz(dest), nz(kw));
    pbuf_t *entries = kwstore_get(cc, source, dest, kw);
    pbuf_t *queued = nullptr;
    int nforwarded = 0;
    for (int i = 0; i < pbuf_size(entries); ++i) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        if (e == nullptr) continue;
        // Without a forwarded list to fill, entries with an outgoing keyword are handled like
        // queued ones.
        if (vbuf_length(e->kw_out) > 0 && forwarded != nullptr) {
            ++nforwarded;
            // The two hooks fall back to their defaults separately, so set both or neither: an
            // info must be released by the counterpart of what created it.
            auto create = hooks.messageinfo_from_kwentry != nullptr ? hooks.messageinfo_from_kwentry
                                                                    : dlr_messageinfo_create_from_kwentry;
            auto release = hooks.messageinfo_free != nullptr ? hooks.messageinfo_free : dlr_messageinfo_free;
            dlr_messageinfo_t *info = create(e);
            if (info == nullptr) continue;
            if (*forwarded == nullptr) *forwarded = pbuf_create(4, 4, release);
            if (*forwarded == nullptr || pbuf_append(*forwarded, info) != 0) release(info);
            continue;
        }
        if (delete_it && vbuf_length(e->qeid_s) > 0) {
            // A message no queue holds at this moment (its connector has
            // taken it out to send it) is not cancelled: it goes on, and
            // must not be answered as cancelled.
            if (hooks.delete_qe(cc, vbuf_tostring(e->qeid_s)) != 0) continue;
            // The message is gone: an enquiry must not find it queued.
            kwstore_db_drop(source, dest, vbuf_tostring(e->kw), use_source_of_child(cc));
        }
        // Made without an element free function, so the receiver must free the strings as well as
        // the list.
        if (queued == nullptr) queued = pbuf_create(4, 4, nullptr);
        // Copied because pbuf_free(entries) below releases the entry that holds the keyword.
        char *copy = xstrdup(vbuf_notnull(e->kw));
        if (queued == nullptr || copy == nullptr || pbuf_append(queued, copy) != 0) oqa_free(copy);
    }
    pbuf_free(entries);
    xlog(XLOG_DEBUG2, "%s: found %d in queue, %d forwarded\n", kFn, pbuf_size(queued), nforwarded);
    if (queued != nullptr && pbuf_size(queued) == 0) {
        pbuf_free(queued);
        queued = nullptr;
    }
    return queued;
}

void kwstore_remove(connector_t *c, const char *source, const char *dest, const char *kw) {
    int use_source = kwstore_use_source(c);
    // Unlike in kwstore_get the keyword is required, since a null one would stand for every entry
    // of the key.
    if ((use_source && !given(source)) || !given(dest) || !given(kw)) return;
    xlog(XLOG_DEBUG2, "%s: enter source `%s' dest `%s' messageid `%s'\n", __func__, nz(source), nz(dest), kw);
    kwstore_db_remove(source, dest, kw, use_source);
}

// Reads the entries under the key, packs those to keep into a new record and writes it only if
// something changed. All matches are handled, not just the first: removing A from A, B, A leaves
// B. Returns 1 when the keyword matched; with a null keyword the result is 0 even if entries were
// found or removed.
int kwstore_process_record(void *db, int cmd, const vbuf_t *key, const char *kw, const kwentry_t *newentry,
                           pbuf_t **found) {
    static const char *const kFn = "kwstore_process_record";
    const char *k = vbuf_notnull(key);
    xlog(XLOG_DEBUG2, "%s: enter cmd=%d key=%s kw_in=%s db %p\n", kFn, cmd, k, nz(kw), db);
    if (newentry != nullptr) {
        xlog(XLOG_DEBUG2, "%s: kwi.kw_in=%s kwi.kw_out=%s\n", kFn, vbuf_notnull(newentry->kw),
             vbuf_notnull(newentry->kw_out));
    }
    pbuf_t *entries = kwstore_db_get_entries(db, key);
    if (entries == nullptr) {
        xlog(XLOG_DEBUG, "%s: get failed, cmd=%d key `%s'\n", kFn, cmd, k);
        return 0;
    }
    int size = pbuf_size(entries);
    xlog(XLOG_DEBUG, "%s: get ok, cmd=%d key `%s' size=%d\n", kFn, cmd, k, size);
    // Warns at 3000, 4000 and so on, not at sizes between, so a growing record does not log on
    // every access.
    if (size >= 3000 && size % 1000 == 0) {
        xlog(XLOG_WARNING, "%s: large kwentries for key %s, size=%d\n", kFn, k, size);
    }
    char space[kRecordInline];
    vbuf_t record;
    vbuf_initbuf(&record, space, sizeof space);
    int result = 0;
    bool changed = false;
    for (int i = 0; i < size; ++i) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        if (e == nullptr) continue;
        xlog(XLOG_DEBUG2, "%s: kwentry_tmp.kw `%s'\n", kFn, vbuf_notnull(e->kw));
        if (kw == nullptr) {
            // Nothing is packed on this path, so the record handed to the database layer is empty
            // and no entry is kept.
            if (cmd == PROCESS_REMOVE) changed = true;
            if (cmd == PROCESS_GET) append_found(found, e);
            continue;
        }
        if (!kw_matches(e, kw)) {
            // The whole record is rewritten on a change, so entries that do not match must be
            // packed again or they would be lost.
            storage_pack_kwentry(&record, e);
            continue;
        }
        xlog(XLOG_DEBUG, "%s: kw match `%s'\n", kFn, kw);
        result = 1;
        if (cmd == PROCESS_UPDATE) {
            if (newentry != nullptr) pack_update(&record, e, newentry);
            changed = true;
        } else if (cmd == PROCESS_REMOVE) {
            // Leaving the entry out of the new record is what deletes it.
            changed = true;
        } else {
            storage_pack_kwentry(&record, e);
            if (cmd == PROCESS_GET) append_found(found, e);
        }
    }
    // A lookup leaves changed false, so the packed copy is thrown away and the store is not
    // written.
    if (changed) kwstore_db_update_record(db, key, &record);
    vbuf_freeptr(&record);
    pbuf_free(entries);
    return result;
}

}  // extern "C"

