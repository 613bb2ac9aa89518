// Cancel and modify requests on pending delivery reports.
#include "store/dlr_cancel.h"

#include <string.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "store/dlr.h"

namespace {

// Finds the pending delivery reports that a cancel or modify request reaches and acts on their
// messages. Each search walks the report store under dlr_lock and there either raises the use
// count (busy) of the reports it takes or copies their texts; releases and engine hooks wait until
// after dlr_unlock. A cancel sorts its matches into infos: freeing one marked
// DLR_MESSAGEINFO_QUEUED deletes the queued message, while the forwarded ones are turned into
// delete requests for the next hop. All searches share this hook table, whose entries are called
// without a null check, so it has to be filled before the first request.
dlr_cancel_engine_t engine{};

const char *nz(const char *s) { return s != nullptr ? s : ""; }
bool given(const char *s) { return s != nullptr && s[0] != '\0'; }
// Null and empty text compare equal here, so a caller for whom an absent value must not match has
// to test it with given() first.
bool same(const char *a, const char *b) { return strcmp(nz(a), nz(b)) == 0; }

char *dup_or_null(const char *s) { return s != nullptr ? xstrdup(s) : nullptr; }

// Lets a hook append to a temporary buffer and copies the result out, so callers hold no buffer to
// free. Without a child the hook is not called and the text is empty.
std::string text_of(void (*fill)(connectorchild_t *, vbuf_t *), connectorchild_t *cc) {
    if (cc == nullptr) return "";
    vbuf_t v;
    vbuf_init0(&v);
    fill(cc, &v);
    std::string s(vbuf_notnull(&v), static_cast<size_t>(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return s;
}

std::string child_name(connectorchild_t *cc) { return text_of(engine.child_name, cc); }

// The caller as the query's filter: its user, its connector, whether it
// sees all users' reports.  A query without a caller (the server itself)
// reaches every report.
struct Caller {
    std::string username;
    std::string connectorname;
    int sees_all = 1;
    explicit Caller(connectorchild_t *cc) {
        if (cc == nullptr) return;
        sees_all = engine.child_sees_all(cc) ? 1 : 0;
        username = text_of(engine.child_username, cc);
        connectorname = text_of(dlr_child_connector_name, cc);
    }
    // The query gets pointers into this object's strings, so the Caller must outlive each use of
    // the query.
    void apply(dlr_query_t *q) const {
        q->sees_all = sees_all;
        q->username = username.c_str();
        q->connectorname = connectorname.c_str();
    }
};

bool own_report(const dlr_query_t *q, const dlr_t *dlr) {
    // With a user, only the user name decides, so reports that came in on other connectors match
    // too. Without one, the report must have no user either and the connector names must agree; a
    // caller with neither name reaches nothing.
    if (q->sees_all) return true;
    if (given(q->username)) return same(dlr->xusername, q->username);
    return !given(dlr->xusername) && given(q->connectorname) && same(dlr->connectorname, q->connectorname);
}

bool query_names_something(const char *source, const char *dest, const char *keyword) {
    return given(source) || given(dest) || given(keyword);
}

// The list's free policy is dlr_messageinfo_free, so freeing the list also releases the reports
// and deletes the queued messages its infos stand for.
pbuf_t *info_list() { return pbuf_create(4, 4, dlr_messageinfo_free); }

void release_each(pbuf_t *list) {
    for (int i = 0; i < pbuf_size(list); ++i) dlr_release(static_cast<dlr_t *>(pbuf_getat(list, i)));
}

// The address a forwarded cancel goes with: the record's, else the typed
// one as it came in, else the query's.
const char *address_for(const char *plain, const typed_address_t *typed, const char *query) {
    // The result points into the record or the query and is not a copy; the callers pass it to
    // dlr_messageinfo_create_full, which duplicates it while the record is still held.
    if (given(plain)) return plain;
    if (typed != nullptr && vbuf_length(&typed->address) > 0) return vbuf_tostring(&typed->address);
    return query;
}

// ---- cancel (dlr_lock held) ----------------------------------------------------------

int delete_entry(dlr_t *dlr, void *arg) {
    auto *q = static_cast<dlr_query_t *>(arg);
    // With outgoing set this is the centre reference if the record has one, else the client's id.
    // It may be empty text, so only null means no match.
    const char *matched = dlr_matching_keyword(q, dlr, 1);
    if (matched == nullptr) return 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: found dlr for qe %s\n", "dlr_delete_entry", nz(dlr->id));
    bool fake = (dlr->flags & DLRF_FAKE) != 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: dlr %s busy %d freeit %d fake %d\n", "dlr_delete_entry", nz(dlr->id),
         dlr->busy, (dlr->flags & DLRF_FREEIT) != 0, fake);
    // Another holder, or a removal already marked, leaves the report alone. The test must come
    // before the increment below, or it would see this function's own use.
    if (dlr->busy > 0 || (dlr->flags & DLRF_FREEIT)) return 0;
    // This use passes to the info or, for a fake report, to the fakes list, which gives it back
    // after the unlock. The failure paths undo it by hand.
    ++dlr->busy;
    if (!given(dlr->keyword)) {
        // Set under the lock, this covers a message that leaves its queue before the info is
        // freed: the extraction then finds nothing, and the arriving reference triggers the cancel
        // instead.
        dlr->flags |= DLRF_CANCELLED;
        dlr_messageinfo_t *info = dlr_messageinfo_create2(dlr, dlr->id, matched);
        if (info != nullptr) {
            info->flags |= DLR_MESSAGEINFO_QUEUED;
            info->cc = q->cc;
            // To the extraction hook null means anybody's message, so a restricted caller gets
            // empty text, not null, for a report without a user.
            info->username = q->sees_all ? nullptr : xstrdup(nz(dlr->xusername));
            info->isadmin = q->sees_all;
        }
        if (info == nullptr || pbuf_append(q->result, info) != 0) {
            // Nothing deletes the message now; the report is given back by
            // the list's free below.
            if (info != nullptr) {
                // Without the flag the free below does not call the extraction hook, which must
                // not run under dlr_lock. Clearing dlr keeps it from giving back the use that the
                // decrement after it takes off.
                info->flags &= ~DLR_MESSAGEINFO_QUEUED;
                info->dlr = nullptr;
                dlr_messageinfo_free(info);
            }
            --dlr->busy;
        }
        return 0;
    }
    const char *source = address_for(dlr->sourceaddr, dlr->sourceaddrin, q->sourceaddr);
    const char *dest = address_for(dlr->destaddr, dlr->destaddrin, q->destaddr);
    // A real report's use moves into the info. A fake one is held by the fakes list instead, so
    // its info carries no report; otherwise the single use would be released twice.
    dlr_messageinfo_t *info = dlr_messageinfo_create_full(fake ? nullptr : dlr, source, dest, dlr->keyword);
    if (info != nullptr) {
        oqa_free(info->id);
        // create_full leaves the id unset, so the record's own id is added here. As the queued
        // flag is not set, freeing this info does not touch a queue.
        info->id = dup_or_null(dlr->id);
    }
    if (info == nullptr || pbuf_append(q->forwarded, info) != 0) {
        if (info != nullptr) info->dlr = nullptr;
        dlr_messageinfo_free(info);
        --dlr->busy;
        return 0;
    }
    if (fake) {
        // Marked while the lock is held, the fake report is dropped when dlr_delete_qe releases it
        // after the walk.
        dlr->flags |= DLRF_FREEIT;
        if (pbuf_append(q->fakes, dlr) != 0) --dlr->busy;
    }
    return 0;
}

// ---- modify (dlr_lock held) ----------------------------------------------------------

struct ModifyWalk {
    dlr_query_t *q;
    std::vector<dlr_t *> taken;
};

// Takes matching reports even when others hold them, unlike delete_entry. The raised use count
// keeps each one valid until dlr_modify releases it after the unlock.
int modify_entry(dlr_t *dlr, void *arg) {
    auto *w = static_cast<ModifyWalk *>(arg);
    if (dlr_matching_keyword(w->q, dlr, 0) == nullptr) return 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: found dlr for qe %s\n", "dlr_modify_entry", nz(dlr->id));
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: dlr %s busy %d freeit %d\n", "dlr_modify_entry", nz(dlr->id), dlr->busy,
         (dlr->flags & DLRF_FREEIT) != 0);
    ++dlr->busy;
    w->taken.push_back(dlr);
    return 0;
}

// ---- cancel for a user (dlr_lock held) -----------------------------------------------

struct UserCancel {
    // Owned copies, because the walk takes no use on the report and the record may be gone once
    // the lock is released.
    std::string source, dest, keyword;
};

struct UserWalk {
    const std::string *user;
    const std::string *ccname;
    std::vector<UserCancel> found;
};

int user_entry(dlr_t *dlr, void *arg) {
    auto *w = static_cast<UserWalk *>(arg);
    // Without a keyword the message has no centre reference to cancel by. The wanted user is not
    // empty here (dlr_delete_for_user returns early), so a report without a user cannot match.
    if (!given(dlr->keyword) || !same(dlr->xusername, w->user->c_str())) return 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s matched username for dlr `%s' / `%s'\n", "dlr_delete_for_username",
         w->ccname->c_str(), nz(dlr->id), nz(dlr->keyword));
    w->found.push_back({nz(dlr->sourceaddr), nz(dlr->destaddr), dlr->keyword});
    return 0;
}

}  // namespace

extern "C" {

void dlr_cancel_set_engine(const dlr_cancel_engine_t *e) { engine = e != nullptr ? *e : dlr_cancel_engine_t{}; }

void dlr_cancel_get_engine(dlr_cancel_engine_t *e) {
    if (e != nullptr) *e = engine;
}

// ---- records ---------------------------------------------------------------------------

dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword) {
    // Zeroed memory gives flags 0 and null pointers, so an info can be freed at any stage of being
    // filled and counts as not queued until a caller sets the flag.
    auto *info = static_cast<dlr_messageinfo_t *>(oqa_calloc(1, sizeof(dlr_messageinfo_t)));
    if (info == nullptr) return nullptr;
    info->id = dup_or_null(id);
    info->keyword = dup_or_null(keyword);
    return info;
}

// Stores the report without raising its use count: the caller must already hold a use and hands it
// over. When null is returned, the caller still has that use.
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword) {
    dlr_messageinfo_t *info = dlr_messageinfo_create(id, keyword);
    if (info != nullptr) info->dlr = dlr;
    return info;
}

dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *sourceaddr, const char *destaddr,
                                               const char *keyword) {
    dlr_messageinfo_t *info = dlr_messageinfo_create2(dlr, nullptr, keyword);
    if (info == nullptr) return nullptr;
    info->sourceaddr = dup_or_null(sourceaddr);
    info->destaddr = dup_or_null(destaddr);
    return info;
}

dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry) {
    if (entry == nullptr) return nullptr;
    // The entry's kw becomes the id and kw_out the keyword. No report is attached and the queued
    // flag stays clear, so freeing this info only frees memory.
    dlr_messageinfo_t *info = dlr_messageinfo_create(vbuf_nonempty_string(entry->kw), vbuf_nonempty_string(entry->kw_out));
    if (info == nullptr) return nullptr;
    info->sent_at = entry->sent_at;
    info->qeid_s = dup_or_null(vbuf_nonempty_string(entry->qeid_s));
    info->sourceaddr = dup_or_null(vbuf_nonempty_string(entry->source_out));
    info->destaddr = dup_or_null(vbuf_nonempty_string(entry->dest_out));
    return info;
}

void dlr_messageinfo_free(void *p) {
    auto *info = static_cast<dlr_messageinfo_t *>(p);
    if (info == nullptr) return;
    dlr_release(info->dlr);
    // Here a cancel of a queued message takes effect. It calls engine hooks, so an info with this
    // flag must not be freed while dlr_lock is held.
    if ((info->flags & DLR_MESSAGEINFO_QUEUED) && info->id != nullptr) {
        std::string ccname = child_name(info->cc);
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s looking for qe %s\n", "dlr_messageinfo_free", ccname.c_str(),
             info->id);
        int status = 0;
        connector_t *c = nullptr;
        QE *qe = engine.extract_anywhere(info->id, info->username, info->isadmin, &status, &c);
        // Null means that no queue gave the message up, for example because it was sent meanwhile;
        // then there is nothing to terminate.
        if (qe != nullptr) {
            vbuf_t name;
            vbuf_init0(&name);
            dlr_connector_name(c, &name);
            xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s got qe %p for id %s on connector `%s'\n",
                 "dlr_messageinfo_free", ccname.c_str(), static_cast<void *>(qe), info->id,
                 c != nullptr ? vbuf_notnull(&name) : "none");
            vbuf_freeptr(&name);
            // The entry is ended on the dummy child of the connector whose queue held it, not on
            // the child that asked for the cancel. The hook takes the entry, so it is not used
            // afterwards.
            engine.terminate_deleted(dlr_dummychild(c), qe);
        }
    }
    for (char *s : {info->id, info->keyword, info->destaddr, info->sourceaddr, info->qeid_s, info->username})
        oqa_free(s);
    oqa_free(info);
}

// ---- matching ---------------------------------------------------------------------------

const char *dlr_matching_keyword(const dlr_query_t *q, const dlr_t *dlr, int outgoing) {
    if (q == nullptr || dlr == nullptr) return nullptr;
    if (!own_report(q, dlr)) return nullptr;
    if (given(q->destaddr)) {
        const char *in = dlr->destaddrin != nullptr ? vbuf_notnull(&dlr->destaddrin->address) : "";
        // The address as it came in or the one in the record may match. With "0612" in and "31612"
        // recorded, a query for either passes, and "0613" fails both tests. A record without
        // destaddr is not rejected here.
        if (strcmp(in, q->destaddr) != 0 && dlr->destaddr != nullptr && strcmp(dlr->destaddr, q->destaddr) != 0) {
            return nullptr;
        }
    }
    if (given(q->sourceaddr) && dlr->sourceaddr != nullptr && strcmp(dlr->sourceaddr, q->sourceaddr) != 0) {
        return nullptr;
    }
    // Only the first of these that is set is compared. With keywordin "A1", keyword "77" and id
    // "q9", a query for "A1" matches and one for "77" does not; with outgoing the match then
    // returns "77".
    const char *clientid = given(dlr->keywordin) ? dlr->keywordin : given(dlr->keyword) ? dlr->keyword : dlr->id;
    if (given(q->keyword) && !same(clientid, q->keyword)) return nullptr;
    if (outgoing && given(dlr->keyword)) return dlr->keyword;
    // Empty text stands in for a missing id, so null keeps its one meaning, no match.
    return clientid != nullptr ? clientid : "";
}

// ---- cancel --------------------------------------------------------------------------------

pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, const char *keyword,
                      pbuf_t **forwarded) {
    std::string ccname = child_name(cc);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s enter, sourceaddr `%s', destaddr `%s', keyword `%s'\n", __func__,
         ccname.c_str(), nz(sourceaddr), nz(destaddr), nz(keyword));
    dlr_query_t q{};
    q.sourceaddr = sourceaddr;
    q.destaddr = destaddr;
    q.keyword = keyword;
    q.cc = cc;
    q.result = info_list();
    q.forwarded = info_list();
    // Holds reports, not infos, so the list must not free its elements; release_each gives them
    // back.
    q.fakes = pbuf_create(4, 4, PBUF_FREE_NONE);
    // Built before the lock is taken, because its constructor calls engine hooks.
    Caller caller(cc);
    caller.apply(&q);
    if (!query_names_something(sourceaddr, destaddr, keyword)) {
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: %s refused a cancel that names no message and no address\n", __func__,
             ccname.c_str());
    } else if (q.result != nullptr && q.forwarded != nullptr && q.fakes != nullptr) {
        // Reached only when all three lists exist, since delete_entry appends to them unchecked. A
        // refused request skips the walk and returns its lists empty.
        dlr_lock();
        dlr_idmap_walk(delete_entry, &q);
        dlr_unlock();
    }
    int nfakes = pbuf_size(q.fakes);
    // Must wait for the unlock; this drops the fake reports marked in delete_entry. Their
    // forwarded infos hold copied texts and stay usable.
    release_each(q.fakes);
    pbuf_free(q.fakes);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s done, found %d records, %d forwarded, %d fake dlrs\n", __func__,
         ccname.c_str(), pbuf_size(q.result), pbuf_size(q.forwarded), nfakes);
    if (forwarded != nullptr) {
        *forwarded = q.forwarded;
    } else {
        // With nobody to take the list, its infos are freed and their reports released, and no
        // delete request goes out.
        pbuf_free(q.forwarded);
    }
    return q.result;
}

void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int ton, int npi) {
    // The list stays the caller's. An info for which no request can be built is skipped and the
    // rest still go out.
    for (int i = 0; i < pbuf_size(forwarded); ++i) {
        auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, i));
        if (info == nullptr) continue;
        QE *qe = engine.build_forward_delete(cc, info, ton, npi);
        if (qe != nullptr) engine.handle_received(cc, qe);
    }
}

void dlr_forward_cancel_for(connectorchild_t *cc, dlr_t *dlr) {
    if (dlr == nullptr || !given(dlr->keyword)) return;
    const char *source = address_for(dlr->sourceaddr, dlr->sourceaddrin, nullptr);
    const char *dest = address_for(dlr->destaddr, dlr->destaddrin, nullptr);
    // The info gets no report because the caller keeps its own use; attaching it would make the
    // list's free release a use that was never taken.
    dlr_messageinfo_t *info = dlr_messageinfo_create_full(nullptr, source, dest, dlr->keyword);
    pbuf_t *list = info_list();
    if (info == nullptr || list == nullptr || pbuf_append(list, info) != 0) {
        dlr_messageinfo_free(info);
        pbuf_free(list);
        return;
    }
    info->id = dup_or_null(dlr->id);
    // A record without a typed source gives -1 for both, which makes the request carry the
    // destination only.
    int ton = dlr->sourceaddrin != nullptr ? dlr->sourceaddrin->ton : -1;
    int npi = dlr->sourceaddrin != nullptr ? dlr->sourceaddrin->npi : -1;
    dlr_forward_cancel(cc, list, ton, npi);
    pbuf_free(list);
}

// ---- modify ----------------------------------------------------------------------------------

void dlr_modify(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, const char *keyword, int value) {
    std::string ccname = child_name(cc);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s enter value %d\n", __func__, ccname.c_str(), value);
    if (!query_names_something(sourceaddr, destaddr, keyword)) {
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: %s refused a change that names no message and no address\n", __func__,
             ccname.c_str());
        return;
    }
    dlr_query_t q{};
    q.sourceaddr = sourceaddr;
    q.destaddr = destaddr;
    q.keyword = keyword;
    q.cc = cc;
    Caller caller(cc);
    caller.apply(&q);
    ModifyWalk w{&q, {}};
    // One lock spans the walk and the flag changes, so other threads working under it see either
    // none or all of the matching reports changed.
    dlr_lock();
    dlr_idmap_walk(modify_entry, &w);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s found %d matching dlr's\n", __func__, ccname.c_str(),
         static_cast<int>(w.taken.size()));
    for (dlr_t *dlr : w.taken) {
        if (value == 0) {
            // Only marks the report; it goes away through a release, not here. In the other two
            // cases DLRF_DIRTY has the changed record written to the backend again.
            dlr->flags |= DLRF_FREEIT;
        } else if (value & DLRVALUE_FAKE) {
            dlr->flags |= DLRF_FAKE | DLRF_DIRTY;
        } else {
            dlr->flags = (dlr->flags & ~DLRF_FAKE) | DLRF_DIRTY;
        }
    }
    dlr_unlock();
    // Gives back the uses from modify_entry, and only after the unlock.
    for (dlr_t *dlr : w.taken) dlr_release(dlr);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s done\n", __func__, ccname.c_str());
}

void dlr_setfakeforqe(connectorchild_t *cc, QE *qe, int fake) {
    std::string ccname = child_name(cc);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s enter for qe %s, new fake status %d\n", __func__, ccname.c_str(),
         qe_id_s(qe), fake);
    dlr_t *dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s done for qe %s, dlr not found\n", __func__, ccname.c_str(),
             qe_id_s(qe));
        return;
    }
    // The second argument is the bits to set, the third the bits to clear: fake 1 gives
    // (DLRF_FAKE, 0), fake 0 gives (0, DLRF_FAKE). The save follows while the use from
    // dlr_extractbyqe is still held.
    dlr_flags_update(dlr, fake ? DLRF_FAKE : 0, fake ? 0 : DLRF_FAKE);
    dlr_save(dlr);
    dlr_release(dlr);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s done for qe %s\n", __func__, ccname.c_str(), qe_id_s(qe));
}

void dlr_removeforqe(connectorchild_t *cc, QE *qe) {
    std::string ccname = child_name(cc);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s enter for qe %s\n", __func__, ccname.c_str(), qe_id_s(qe));
    dlr_t *dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s done for qe %s, dlr not found\n", __func__, ccname.c_str(),
             qe_id_s(qe));
        return;
    }
    dlr_remove(dlr);   // held: marked, removed by the release
    dlr_release(dlr);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s done for qe %s\n", __func__, ccname.c_str(), qe_id_s(qe));
}

int dlr_modify_status(connectorchild_t *cc, QE *qe, int wanted) {
    if (qe == nullptr) return 0;
    // A message without the option counts as 0, no report wanted.
    int current = qe_option_getint(qe, ZRP_KEY_DLR, 0);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s qe-dlr %d nrq+force/default %d\n", __func__, child_name(cc).c_str(),
         current, wanted);
    if (current == wanted) return 0;
    if (current == 0) {
        qe_option_replaceint(qe, ZRP_KEY_DLR, wanted);
        dlr_add(cc, qe, wanted);
    } else if (wanted == 0) {
        dlr_removeforqe(cc, qe);
        qe_option_replaceint(qe, ZRP_KEY_DLR, 0);
    } else if ((current ^ wanted) & DLRVALUE_FAKE) {
        // The XOR keeps the bits that differ, so this runs when the fake bit changes between two
        // nonzero values. The report follows that bit alone, while the option takes the whole new
        // value.
        dlr_setfakeforqe(cc, qe, (wanted & DLRVALUE_FAKE) != 0);
        qe_option_replaceint(qe, ZRP_KEY_DLR, wanted);
    } else {
        return 1;
    }
    return 0;
}

// ---- cancel for a user ------------------------------------------------------------------------

int dlr_delete_for_user(connectorthread_t *ct) {
    connectorchild_t *cc = ct != nullptr ? engine.thread_child(ct) : nullptr;
    std::string user = text_of(engine.child_username, cc);
    // Stops before the walk: same() treats null as empty, so an empty name would match every
    // forwarded report that has no user.
    if (user.empty()) return 0;
    std::string ccname = child_name(cc);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s deleting messages for user `%s'\n", __func__, ccname.c_str(),
         user.c_str());
    UserWalk w{&user, &ccname, {}};
    dlr_lock();
    dlr_kwmap_walkall(user_entry, &w);
    dlr_unlock();
    // The requests are made after the unlock because each one passes through engine hooks. The
    // reports themselves are left unchanged.
    for (const UserCancel &c : w.found) {
        QE *qe = engine.createqe(cc);
        // A failed creation skips this one message; the others are still cancelled.
        if (qe == nullptr) continue;
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DELETE);
        vbuf_t source, dest;
        vbuf_init0(&source);
        vbuf_init0(&dest);
        vbuf_append(&source, c.source.c_str());
        vbuf_append(&dest, c.dest.c_str());
        engine.setformattedaddresses(cc, qe, &source, &dest);
        // The request names the message by the centre's reference, not by the id the client knows.
        qe_option_replace(qe, ZRP_KEY_MESSAGEID, c.keyword.c_str());
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s cancel source `%s' dest `%s' smscid `%s\n", "dlr_append_delete_qe",
             ccname.c_str(), vbuf_notnull(&source), vbuf_notnull(&dest), c.keyword.c_str());
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        // The hook takes the entry, so this has to be the last use of it.
        engine.handle_received(cc, qe);
    }
    return 0;
}

}  // extern "C"
