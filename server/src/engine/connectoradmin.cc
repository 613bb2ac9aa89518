// Queue administration.  See connectoradmin.h.
#include "engine/connectoradmin.h"

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorresponse.h"
#include "engine/connectorroute.h"
#include "engine/orphans.h"
#include "engine/qehold.h"
#include "engine/queue.h"
#include "store/dlr_cancel.h"
#include "store/kwstore.h"
#include "store/qe_db.h"
#include "store/storetypes.h"

namespace {

// Keeps a null pointer away from the %s arguments of the log calls, where it would be undefined
// behaviour.
const char *nz(const char *s) { return s != nullptr ? s : ""; }
bool given(const char *s) { return s != nullptr && *s != '\0'; }
// The searches over all connectors skip a connector with this flag although it still sits in the
// connectors table.
bool retired(connector_t *c) { return (connector_getflags(c, 1) & CF1_REMOVED) != 0; }

// Copies the name into a std::string so that the buffer can be freed here. A child without a
// username gives an empty string, which belongs_to later treats as the owner of nothing.
std::string child_user(connectorchild_t *cc) {
    vbuf_t v;
    vbuf_init0(&v);
    connector_get_username(cc, &v);
    std::string s(vbuf_length(&v) > 0 ? vbuf_tostring(&v) : "");
    vbuf_freeptr(&v);
    return s;
}

// Two nulls do not count as equal, so a message without a username option never matches a missing
// user.
bool same(const char *a, const char *b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// The rights rule's test: the message is the user's own.
bool belongs_to(QE *qe, const char *user) {
    // An empty user owns nothing. For a real one either option is enough: a message with USERNAME
    // u1 and XUSERNAME u2 belongs to both u1 and u2 here, unlike in qe_matchuser_forced, which
    // looks at one option depending on the message type.
    if (!given(user)) return false;
    return same(qe_option_get(qe, ZRP_KEY_USERNAME), user) || same(qe_option_get(qe, ZRP_KEY_XUSERNAME), user);
}

list_t *orphan_list() { return orphans; }

// Back into the orphan queue (saved when asked).
void to_orphans(QE *qe, int save) { orphan_add(qe, save); }

int isnodeid_func(void *item, void *arg) {
    return connector_isnodeid(static_cast<QE *>(item), static_cast<isnode_t *>(arg));
}

// Runs once for each list of a connector. As soon as one list has given a message the remaining
// lists are left alone, so a search takes out at most one message; a second one would overwrite
// node->qe and be lost.
void extract_from_list(list_t *list, void *arg) {
    auto *node = static_cast<isnode_t *>(arg);
    if (node->qe != nullptr) return;
    node->qe = static_cast<QE *>(list_extractbyfunc(list, isnodeid_func, node));
}

// The binding to an instance means something only on the connector that
// has the instance: elsewhere no child (or an unrelated one) would take it.
void unbind_for(QE *qe, connector_t *from, connector_t *to) {
    // The test compares with the connector the message really ends on: a move from A to B that a
    // redirect leads back to A keeps its binding.
    if (qe->instance >= 0 && from != to) qe_option_delete(qe, ZRP_KEY_INSTANCE);
}

// Hands a moved message to its new queue (after the target's REDIRECT),
// written to the store there, without logs: it was accepted long ago.
// Without a target it becomes an orphan; with the orphan queue off it ends
// as FAILED with its report, never dropped.
void move_one(connectorchild_t *cc, QE *qe, connector_t *from, connector_t *to) {
    // A redirect that yields no connector is handled like a move without a target.
    connector_t *target = to != nullptr ? connector_follow_redirect(cc, to, qe) : nullptr;
    if (target == nullptr) {
        // An orphan sits on no connector, so a binding to an instance has nothing to refer to.
        qe_option_delete(qe, ZRP_KEY_INSTANCE);
        // A maximum size of -1 means that the orphan queue is off, which is why the message has to
        // be ended here with its final status.
        if (connectorqueue_orphans_maxsize() == -1) {
            connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 0, ZRP_STATUS_FAILED, QUEUE_RC_NO_ROUTE);
            return;
        }
        to_orphans(qe, persistfiles);
        return;
    }
    unbind_for(qe, from, target);
    connector_add_to_user(target, qe, persistfiles, 0);
}

// ---- moving --------------------------------------------------------------------------------

int move_select(void *item, void *arg) {
    auto *qe = static_cast<QE *>(item);
    auto *a = static_cast<connector_move_arg_t *>(arg);
    // Without an id map the rights alone decide. With one, only listed ids qualify, and an empty
    // map means that all of them have been taken, so everything else is refused at once.
    if (a->idmap != nullptr) {
        if (tcmaprnum(a->idmap) == 0) return 0;
        int len = 0;
        if (tcmapget(a->idmap, qe->id_s, static_cast<int>(strlen(qe->id_s)), &len) == nullptr) return 0;
    }
    // The id is left null because the map has already matched it: connector_isnodeid then skips
    // its id comparison and tests only the rights.
    isnode_t node{nullptr, &a->username, a->isadmin, 0, nullptr, nullptr};
    if (!connector_isnodeid(qe, &node)) return 0;
    // An id leaves the map only after the rights test has passed. With ids A and B where B belongs
    // to someone else, A is taken out and B stays, so the map still holds what was not found here
    // when qe_db_move gets the same argument.
    if (a->idmap != nullptr) tcmapout(a->idmap, qe->id_s, static_cast<int>(strlen(qe->id_s)));
    return 1;
}

void move_list(list_t *list, void *arg) {
    auto *a = static_cast<connector_move_arg_t *>(arg);
    CLOG(a->fromconn, XLOG_DEBUG2, "%s: %s queuesize=%d\n", "connector_movemessages", connector_name_or_empty(a->fromconn),
         list_size(list));
    // Once each requested id has been taken, the remaining queues need no scan.
    if (a->idmap != nullptr && tcmaprnum(a->idmap) == 0) return;
    pbuf_t *taken = list_extractall(list, move_select, a);
    if (taken == nullptr) return;
    // Messages from all queues are gathered first and queued again only after the walk. If they
    // were added back during it, a move that ends on the same connector could meet its own
    // messages again.
    pbuf_appendall(a->extracted, taken);
    pbuf_free(taken);
}

// ---- listing -------------------------------------------------------------------------------

// A copy a listing hands out: the entry's id and options, owned by the
// listing.
QE *listing_copy(const QE *qe) {
    // The id is set on the copy separately, and only when the original has one. The result is null
    // when duplication fails, and the caller has to check for that.
    QE *copy = qe_duplicate(qe);
    if (copy != nullptr && qe->id_s[0] != '\0') qe_db_set_id(copy, qe->id_s, static_cast<int>(strlen(qe->id_s)));
    return copy;
}

// Owns the copies while a listing is built and handed out. The destructor frees them on every way
// out, including the early return for an unknown connector name.
struct Collect {
    qe_match_t *m;
    std::deque<QE *> scratch;
    ~Collect() {
        for (QE *qe : scratch) qe_free0(qe);
    }
};

void collect_one(void *item, void *arg) {
    auto *w = static_cast<Collect *>(arg);
    auto *qe = static_cast<QE *>(item);
    if (!qe_matchuser_forced(qe, w->m)) return;
    // Counted before any limit applies, so the caller learns the total number of matches even when
    // fewer entries are handed out.
    w->m->size++;
    // A maximum of zero or less asks for the count alone, and no copies are made.
    if (w->m->maxsize <= 0) return;
    QE *copy = listing_copy(qe);
    if (copy == nullptr) return;
    w->scratch.push_back(copy);
    // Keeps the last maxsize matches rather than the first. With maxsize 2 and matches A, B, C,
    // adding C makes three copies, A is freed, and B and C remain while size is 3.
    if (static_cast<int>(w->scratch.size()) > w->m->maxsize) {
        qe_free0(w->scratch.front());
        w->scratch.pop_front();
    }
}

void collect_list(list_t *list, void *arg) { list_foreach(list, collect_one, arg); }

// An entry of a listing; a held one says why it is held.
void copy_listed(QE *copy, zrp_oh_t *oh) {
    qe_copy_to_oh(copy, oh);
    std::string note;
    if (qehold_note(copy, &note)) zrp_option_add(oh, ZRP_KEY_NOTE, note.c_str());
}

// Gives the store's listing the same visibility rule as the walk over the in-memory queues.
int matchuser_func(QE *qe, void *m) { return qe_matchuser_forced(qe, static_cast<qe_match_t *>(m)); }

// ---- search by content ---------------------------------------------------------------------

int match_func(void *item, void *arg) { return queue_match(static_cast<QE *>(item), static_cast<qe_match_t *>(arg)); }

// Like extract_from_list it stops at the first hit. The match is taken out of its list, so whoever
// called connector_find_qe has to queue it again or end it.
void find_in_list(list_t *list, void *arg) {
    auto *m = static_cast<qe_match_t *>(arg);
    if (m->qe != nullptr) return;
    m->qe = static_cast<QE *>(list_extractbyfunc(list, match_func, m));
}

// ---- the delivery-report store's cancel requests ----------------------------------------------

void hook_child_name(connectorchild_t *cc, vbuf_t *out) { vbuf_append(out, cc_nameno(cc)); }
void hook_child_username(connectorchild_t *cc, vbuf_t *out) { connector_get_username(cc, out); }
int hook_child_sees_all(connectorchild_t *cc) { return connector_havepermission(cc, ADMIN_PERMISSION_SEE_ALL); }
connectorchild_t *hook_thread_child(connectorthread_t *ct) { return ct != nullptr ? ct->cc : nullptr; }
// Without a username the search runs with isadmin 1, because with 0 belongs_to would refuse the
// empty name for every message and nothing could be found.
QE *hook_extract_anywhere(const char *id, const char *username, int isadmin, int *status, connector_t **c) {
    // The store found the message's report by the caller's rights and names
    // its owner (none when the caller reaches every report, or for a report
    // without a user on the caller's own connector): the id is that
    // message's.
    return connector_queue_extractid_anywhere(id, username, given(username) ? isadmin : 1, status, c, nullptr);
}
void hook_terminate_deleted(connectorchild_t *dummy, QE *qe) {
    connector_terminateqe(dummy, qe, CONNECTOR_EVENT_DELETE, 0, ZRP_STATUS_DELETED, 0);
}
int hook_handle_received(connectorchild_t *cc, QE *qe) { return connector_handle_received(cc, qe, nullptr); }

}  // namespace

extern "C" {

// ---- by id ------------------------------------------------------------------------------

int connector_isnodeid(QE *qe, isnode_t *node) {
    if (qe == nullptr || node == nullptr) return 0;
    xlog(XLOG_DEBUG, "%s: id=%s isadmin=%d qe->id=%s\n", "connector_isnodeid", nz(node->id), node->isadmin,
         qe_id_s(qe));
    // A null id fits any message, which move_select and connector_deletemessages use to select by
    // rights alone. A different id returns without touching zrpstatus, so an earlier result
    // survives.
    if (node->id != nullptr && strcmp(node->id, qe_id_s(qe)) != 0) return 0;
    // Only the lowest bit grants access to everything; a value such as 2 still goes through the
    // ownership test below.
    if ((node->isadmin & 1) != 0) {
        node->zrpstatus = ADMIN_RC_FOUND;
        return 1;
    }
    const char *user = node->username != nullptr && vbuf_length(node->username) > 0 ? vbuf_tostring(node->username)
                                                                                    : nullptr;
    if (belongs_to(qe, user)) {
        node->zrpstatus = ADMIN_RC_FOUND;
        return 1;
    }
    // The return value is 0, so the search goes on, but the status remembers that a fitting
    // message was seen under another owner. A later hit replaces it with ADMIN_RC_FOUND.
    node->zrpstatus = ADMIN_RC_NOT_YOURS;
    return 0;
}

QE *connector_queue_extractid(connector_t *c, const char *id, const char *username, int isadmin, int *status) {
    vbuf_owner user(username);
    // Starts from the caller's status so that a result carries over between calls. When the first
    // connector reports ADMIN_RC_NOT_YOURS and the second has no such id, the caller still sees
    // ADMIN_RC_NOT_YOURS.
    isnode_t node{id, &user, isadmin, status != nullptr ? *status : ADMIN_RC_NOT_FOUND, nullptr, c};
    if (c != nullptr) {
        connector_foreach_queue(c, extract_from_list, &node);
    } else {
        // A null connector stands for the orphan queue.
        extract_from_list(orphan_list(), &node);
    }
    // With the remote store the queues live there; only entries bound to a
    // session stay in the lists.
    if (node.qe == nullptr && !qe_db_queue_internally()) node.qe = qe_db_extractid(c, &node);
    if (status != nullptr) *status = node.zrpstatus;
    return node.qe;
}

QE *connector_queue_extractid_anywhere(const char *id, const char *username, int isadmin, int *status,
                                       connector_t **found, const char *connectorname) {
    if (found != nullptr) *found = nullptr;
    // A name confines the search to that one connector. An unknown name gets its own status, so
    // that the caller can tell a wrong name from a missing message.
    if (given(connectorname)) {
        connector_t *c = connector_getbyname(connectorname);
        if (c == nullptr) {
            if (status != nullptr) *status = ADMIN_RC_UNKNOWN_NAME;
            return nullptr;
        }
        QE *qe = connector_queue_extractid(c, id, username, isadmin, status);
        if (qe != nullptr && found != nullptr) *found = c;
        return qe;
    }
    // The first connector that yields a message ends the search. Orphans are not looked at here;
    // connector_extract does that afterwards.
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || retired(c)) continue;
        QE *qe = connector_queue_extractid(c, id, username, isadmin, status);
        if (qe != nullptr) {
            if (found != nullptr) *found = c;
            return qe;
        }
    }
    return nullptr;
}

// Searches the connectors, then the orphans. The message returned is out of its queue, so the
// caller must queue it again or terminate it. c serves only the log, and *status is written only
// when a message is found, so callers set their own default.
QE *connector_extract(connector_t *c, const char *id, const char *username, int isadmin, int *error, int *status,
                      connector_t **found, const char *connectorname) {
    static const char *const kFn = "connector_extract";
    CLOG(c, XLOG_DEBUG, "%s: %s id %s username %s isadmin %d, connectorhint `%s'\n", kFn, connector_name_or_empty(c), nz(id),
         nz(username), isadmin, nz(connectorname));
    if (found != nullptr) *found = nullptr;
    if (error != nullptr) *error = 0;
    int search = ADMIN_RC_NOT_FOUND;
    connector_t *where = nullptr;
    QE *qe = connector_queue_extractid_anywhere(id, username, isadmin, &search, &where, connectorname);
    // A wrong connector name ends the call before the orphans are tried, and it is the one case
    // that sets *error.
    if (qe == nullptr && search == ADMIN_RC_UNKNOWN_NAME) {
        if (error != nullptr) *error = search;
        return nullptr;
    }
    if (qe != nullptr) {
        const int st = qe_option_getint(qe, ZRP_KEY_STATUS, ZRP_STATUS_UNKNOWN);
        if (status != nullptr) *status = st;
        if (found != nullptr) *found = where;
        CLOG(c, XLOG_DEBUG, "%s: %s id %s found with status %d on connector `%s'\n", kFn, connector_name_or_empty(c), qe_id_s(qe),
             st, where != nullptr ? connector_name_or_empty(where) : "unknown");
        return qe;
    }
    // Also reached when the named connector exists but lacks the message. *found stays null for an
    // orphan, and callers use that to decide which queue it goes back to.
    qe = connector_queue_extractid(nullptr, id, username, isadmin, nullptr);
    if (qe != nullptr) {
        // Replaces whatever status option the message itself carries.
        if (status != nullptr) *status = ZRP_STATUS_ORPHANED;
        CLOG(c, XLOG_DEBUG, "%s: id %s found as orphan with status %d\n", kFn, qe_id_s(qe), ZRP_STATUS_ORPHANED);
    }
    return qe;
}

// Looks a message up by extracting it, copies its data to oh and puts it back, so the message is
// out of its queue in between. Any new return after the extraction must put it back too. With a
// null oh the call just tells whether the message can be found.
int connector_query(connectorchild_t *cc, const char *id, zrp_oh_t *oh, const char *username, int isadmin) {
    static const char *const kFn = "connector_query";
    connector_t *found = nullptr;
    int status = ZRP_STATUS_UNKNOWN;
    QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, username, isadmin, nullptr, &status,
                               &found, nullptr);
    if (qe == nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe not found\n", kFn, cc_nameno(cc));
        return ADMIN_RC_NOT_FOUND;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s with status %d found\n", kFn, cc_nameno(cc), qe_id_s(qe), status);
    if (oh != nullptr) {
        zrp_option_addint(oh, ZRP_KEY_STATUS, status);
        std::string note;
        if (qehold_note(qe, &note)) zrp_option_add(oh, ZRP_KEY_NOTE, note.c_str());
        qe_copy_to_oh(qe, oh);
    }
    // Back as it was: its store record is unchanged.
    if (found != nullptr)
        connector_add_to_user(found, qe, 0, 0);
    else
        to_orphans(qe, 0);
    return ADMIN_RC_FOUND;
}

// No status is asked from connector_extract, so a message that belongs to another user gives
// ADMIN_RC_NOT_FOUND, just like one that does not exist.
int connector_delete_message(connectorchild_t *cc, const char *id, const char *username, int isadmin) {
    QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, username, isadmin, nullptr, nullptr,
                               nullptr, nullptr);
    if (qe == nullptr) return ADMIN_RC_NOT_FOUND;
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_DELETE, 0, ZRP_STATUS_DELETED, 0, nullptr);
    return ADMIN_RC_FOUND;
}

int connector_deletemessages(connector_t *c, const char *username, int isadmin) {
    // -1 marks a missing connector, while 0 means that there was nothing to delete.
    if (c == nullptr) return -1;
    connectorchild_t *dummy = connector_getdummychild(c);
    int n = 0;
    // The null id makes each pass extract the next message the rights allow, and the loop ends
    // when none is left. Messages of other users stay queued.
    for (QE *qe; (qe = connector_queue_extractid(c, nullptr, username, isadmin, nullptr)) != nullptr; ++n)
        connector_terminateqe2(dummy, qe, CONNECTOR_EVENT_DELETE, 0, ZRP_STATUS_DELETED, 0, nullptr);
    return n;
}

// Looks only on the child's own connector and with isadmin 0, so a child gets its own messages and
// one without a username gets none. The message leaves the queue and is the caller's to deal with.
QE *connector_getqefromid(connectorchild_t *cc, const char *id) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    const std::string user = child_user(cc);
    return connector_queue_extractid(cc->connector, id, user.c_str(), 0, nullptr);
}

int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connectorname) {
    static const char *const kFn = "ct_reschedule_message";
    if (ct == nullptr || ct->cc == nullptr) return ADMIN_RC_NOT_FOUND;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter id `%s' delay %d connector `%s'\n", kFn, cc->nameno, nz(id), delay,
          nz(connectorname));
    const char *user = vbuf_length(&ct->username) > 0 ? vbuf_tostring(&ct->username) : nullptr;
    // Declared outside the condition because user may point into it until the extraction is done.
    // The name held by the thread comes first, the child's own name is the fallback.
    const std::string bound = user == nullptr ? child_user(cc) : std::string();
    if (user == nullptr && !bound.empty()) user = bound.c_str();
    connector_t *found = nullptr;
    QE *qe = connector_extract(cc->connector, id, user, isadmin, nullptr, nullptr, &found, connectorname);
    if (qe == nullptr) return ADMIN_RC_NOT_FOUND;
    // The delay counts from the thread's current time, not from an earlier hold. At time 1000 a
    // delay of 60 holds until 1060; zero or a negative delay gives a time that has already come.
    struct timeval until = ct->now;
    until.tv_sec += delay;
    qe->holduntil = until;
    // Only a message that already has a delivery time gets it changed, to keep it in step with
    // holduntil. Without a positive delay the option is removed instead; a message without one is
    // not given one.
    if (qe_option_gettime(qe, ZRP_KEY_DELTIME, 0) > 0) {
        if (delay <= 0)
            qe_option_delete(qe, ZRP_KEY_DELTIME);
        else
            qe_option_replacetime(qe, ZRP_KEY_DELTIME, until.tv_sec);
    }
    // Saved this time, unlike in connector_query, because the hold time and perhaps an option have
    // changed.
    if (found != nullptr)
        connector_add_to_user(found, qe, persistfiles, 0);
    else
        to_orphans(qe, 1);
    return ADMIN_RC_FOUND;
}

// Moves the messages the child may touch in three steps: extract from all queues of from, hand
// each to its new place, then let qe_db_move handle the store. A null to sends them to the
// orphans; a null from moves nothing.
int connector_movemessages(connectorchild_t *cc, connector_t *from, connector_t *to, pbuf_t *ids) {
    static const char *const kFn = "connector_movemessages";
    if (from == nullptr) return 0;
    connector_move_arg_t arg{};
    arg.cc = cc;
    arg.fromconn = from;
    arg.toconn = to;
    vbuf_init0(&arg.username);
    // No ids at all leaves the map null, which selects every message the rights allow. A list with
    // only null entries gives an empty map instead, and that selects nothing from the queues.
    if (pbuf_size(ids) > 0) {
        arg.idmap = tcmapnew();
        for (int i = 0; i < pbuf_size(ids); i++) {
            auto *id = static_cast<const char *>(pbuf_getat(ids, i));
            if (id == nullptr) continue;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s id_s=%s\n", kFn, cc_nameno(cc), id);
            // Only the key matters, and an id given twice becomes one entry.
            tcmapput2(arg.idmap, id, "");
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s pbuf size=%d idmap size=%lld\n", kFn, cc_nameno(cc), pbuf_size(ids),
          arg.idmap != nullptr ? static_cast<long long>(tcmaprnum(arg.idmap)) : 0LL);
    arg.isadmin = connector_havepermission(cc, ADMIN_PERMISSION_ADMIN);
    connector_get_username(cc, &arg.username);
    // The buffer only gathers pointers and must not free the messages, since they are handed on to
    // other queues.
    arg.extracted = pbuf_create(10, 0, PBUF_FREE_NONE);
    if (arg.extracted != nullptr) connector_foreach_queue(from, move_list, &arg);
    const int n = pbuf_size(arg.extracted);
    for (int i = 0; i < n; i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(arg.extracted, i));
        if (qe == nullptr) continue;
        cc_remove_qe_from_pending(cc, qe);
        move_one(cc, qe, from, to);
    }
    // The messages have been handed over and may already be gone, so their pointers must not reach
    // qe_db_move along with the rest of the argument.
    pbuf_clear(arg.extracted);
    // The count so far goes in with the argument and is read back after the call as the total to
    // report.
    arg.n = n;
    qe_db_move(cc, &arg);
    const int moved = arg.n;
    CCLOG(cc, XLOG_INFO, "%s: %s messages moved %d by user %s\n", kFn, cc_nameno(cc), moved,
          vbuf_length(&arg.username) > 0 ? vbuf_tostring(&arg.username) : "");
    pbuf_free(arg.extracted);
    if (arg.idmap != nullptr) tcmapdel(arg.idmap);
    vbuf_freeptr(&arg.username);
    return moved;
}

// ---- listing -------------------------------------------------------------------------------

int qe_matchuser_forced(QE *qe, qe_match_t *m) {
    if (qe == nullptr || m == nullptr) return 0;
    const char *requser = m->requser != nullptr && vbuf_length(m->requser) > 0 ? vbuf_tostring(m->requser) : nullptr;
    // With full rights and no requested user everything matches. A requested user is compared with
    // USERNAME alone, even for a delivery report.
    if ((m->isadmin & 1) != 0) return requser == nullptr || same(qe_option_get(qe, ZRP_KEY_USERNAME), requser);
    // Without full rights a missing name matches nothing, rather than everything.
    if (requser == nullptr) return 0;
    // A delivery report is its addressee's, not its originator's.
    const int key = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_DLR ? ZRP_KEY_XUSERNAME
                                                                                                : ZRP_KEY_USERNAME;
    return same(qe_option_get(qe, key), requser) ? 1 : 0;
}

void connectorqueue_collect_list(qe_match_t *m, const char *connectorname) {
    static const char *const kFn = "connectorqueue_collect_list";
    if (m == nullptr) return;
    m->size = 0;
    Collect w{m, {}};
    // No connector name means a listing of the orphans, not of all connectors.
    if (!given(connectorname)) {
        list_t *orphans = orphan_list();
        xlog(XLOG_DEBUG, "%s: copying orphans, %d available\n", kFn, list_size(orphans));
        collect_list(orphans, &w);
    } else {
        connector_t *c = connector_getbyname(connectorname);
        // An unknown name leaves size at 0 and hands out nothing.
        if (c == nullptr) return;
        const char *requser =
            m->requser != nullptr && vbuf_length(m->requser) > 0 ? vbuf_tostring(m->requser) : nullptr;
        // For a given user only that user's queue is walked; collect_one still applies the
        // ownership rule to each entry in it.
        if (requser == nullptr) {
            connector_foreach_queue(c, collect_list, &w);
        } else {
            list_t *l = connector_getqueue_for(c, nullptr, 0, requser, nullptr);
            collect_list(l, &w);
        }
    }
    xlog(XLOG_DEBUG, "%s: encoding %d qe's\n", kFn, static_cast<int>(w.scratch.size()));
    // Handed out only after the walk, when the selection is final. The copies stay owned by w and
    // are freed on return, so a callback must neither free nor keep them. A callback takes
    // precedence over oh.
    for (QE *copy : w.scratch) {
        if (m->foreach_func != nullptr)
            m->foreach_func(copy, m->foreach_arg);
        else if (m->oh != nullptr)
            copy_listed(copy, m->oh);
    }
}

int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username, int maxsize,
                           foreach_qe_t func, void *arg) {
    static const char *const kFn = "connectorqueue_collect";
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter connector %s user %s\n", kFn, cc->nameno, nz(connectorname), nz(username));
    qe_match_t m;
    qe_match_init(cc, &m, &ct->now, 0);
    m.maxsize = maxsize;
    m.isadmin = connector_havepermission(cc, ADMIN_PERMISSION_SEE_ALL);
    vbuf_owner requested(username);
    // A child that sees all may filter by any user or none. For the others the requested name is
    // ignored and their own is used. Both buffers must outlive the listing, since m only points at
    // them.
    m.requser = (m.isadmin & 1) != 0 ? &requested : &m.username;
    m.foreach_func = func;
    m.foreach_arg = arg;
    // Without a callback, arg is taken to be the zrp_oh_t that receives the entries, so a caller
    // passing a null func must pass that type.
    if (func == nullptr) m.oh = static_cast<zrp_oh_t *>(arg);
    if (qe_db_queue_internally()) {
        connectorqueue_collect_list(&m, connectorname);
    } else {
        m.size = qe_db_collect(cc, matchuser_func, connectorname,
                               m.requser != nullptr ? vbuf_tostring(m.requser) : nullptr, &m);
    }
    // Read before qe_match_clear, which ends the use of m.
    const int size = m.size;
    qe_match_clear(&m);
    return size;
}

// ---- search by content ---------------------------------------------------------------------

int queue_match(QE *qe, qe_match_t *m) {
    static const char *const kFn = "queue_match";
    if (qe == nullptr || m == nullptr) return 0;
    // Each refusal logs its own number, so a debug log shows which condition ruled a message out.
    auto no = [&](int at) {
        xlog(XLOG_DEBUG2, "%s: return 0 at %d\n", kFn, at);
        return 0;
    };
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_RAW) return no(1);
    if ((m->isadmin & 1) == 0 && !belongs_to(qe, vbuf_length(&m->username) > 0 ? vbuf_tostring(&m->username) : nullptr))
        return no(2);
    const char *idin = qe_option_get(qe, ZRP_KEY_MESSAGEIDIN);
    // A message that carries this id must agree with the search exactly. One without it passes
    // unless QMATCH_MESSAGEIDIN demands it, and then the addresses below decide.
    if (idin != nullptr) {
        if (!same(idin, m->id)) return no(3);
    } else if ((m->flags & QMATCH_MESSAGEIDIN) != 0) {
        return no(4);
    }
    const char *dest = qe_option_get(qe, ZRP_KEY_DESTADDR);
    // Compared only when both sides have a destination; a message without one is not ruled out.
    if (given(m->dest) && dest != nullptr && strcmp(dest, m->dest) != 0) return no(5);
    // A search without a source skips this test. With source 123, a message from 456 is refused,
    // while one without a source passes unless QMATCH_SOURCEADDR is set.
    if (given(m->source)) {
        const char *source = qe_option_get(qe, ZRP_KEY_SOURCEADDR);
        if (source != nullptr && strcmp(source, m->source) != 0) return no(6);
        if (source == nullptr && (m->flags & QMATCH_SOURCEADDR) != 0) return no(7);
    }
    xlog(XLOG_DEBUG2, "%s: qe %s matches\n", kFn, qe_id_s(qe));
    return 1;
}

void connector_find_qe(qe_match_t *m) {
    static const char *const kFn = "connector_find_qe";
    if (m == nullptr) return;
    // Must be cleared first: find_in_list does nothing while m->qe is set, so a leftover from an
    // earlier search would be returned as the result.
    m->qe = nullptr;
    m->target = nullptr;
    for (int i = 0; i < pbuf_size(connectors) && m->qe == nullptr; i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || retired(c)) continue;
        connector_foreach_queue(c, find_in_list, m);
        if (m->qe != nullptr) m->target = c;
    }
    if (m->qe == nullptr) {
        // The store is asked only when no queue in memory had a match. The target then comes from
        // the connector name in fetched_for and stays null when there is none.
        m->qe = qe_db_find(m);
        if (m->qe != nullptr && m->qe->fetched_for != nullptr) m->target = connector_getbyname(m->qe->fetched_for);
    }
    xlog(XLOG_DEBUG, "%s: leave with qe `%s'\n", kFn, m->qe != nullptr ? qe_id_s(m->qe) : "");
}

// Hands this file's functions to the delivery-report store and the keyword store, which reach the
// queues and children through these tables.
void connectoradmin_install(void) {
    dlr_cancel_engine_t e{};
    e.child_name = hook_child_name;
    e.child_username = hook_child_username;
    e.child_sees_all = hook_child_sees_all;
    e.thread_child = hook_thread_child;
    e.extract_anywhere = hook_extract_anywhere;
    e.terminate_deleted = hook_terminate_deleted;
    e.build_forward_delete = connector_build_forward_delete_qe;
    e.handle_received = hook_handle_received;
    e.createqe = connector_createqe;
    e.setformattedaddresses = connector_setformattedaddresses;
    dlr_cancel_set_engine(&e);
    // The keyword store's deletes by id and what it asks of children.
    kwstore_hooks_t kw{};
    kwstore_get_hooks(&kw);
    // The table was filled from the current hooks first, so entries that are not set here keep
    // their values when it is written back.
    kw.child_connector = [](connectorchild_t *cc) { return cc != nullptr ? cc->connector : nullptr; };
    kw.connector_getbyname = connector_getbyname;
    kw.connector_protocol = [](const connector_t *c) { return c != nullptr ? static_cast<int>(c->protocol) : 0; };
    // The name is read into a buffer of its own and then appended, so text already in the caller's
    // buffer stays in front of it.
    kw.child_username = [](connectorchild_t *cc, vbuf_t *name) {
        vbuf_t v;
        vbuf_init0(&v);
        connector_get_username(cc, &v);
        vbuf_appendbuf(name, &v);
        vbuf_freeptr(&v);
    };
    kw.child_sees_all = hook_child_sees_all;
    kw.delete_qe = connector_delete_qe;
    kwstore_set_hooks(&kw);
}

}  // extern "C"
