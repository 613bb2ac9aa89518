// Receipts and report delivery.  See dlrreceipt.h.
#include "engine/dlrreceipt.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/lock.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/xtime.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorroute.h"
#include "engine/queue.h"
#include "engine/routelog.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/dlr_match.h"
#include "store/kwstore.h"
#include "store/ldbstore.h"
#include "store/seqno.h"
#include "store/tcdriver.h"

namespace {

dlrreceipt_hooks_t g_hooks;

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

bool present(const char *s) { return s != nullptr && *s != '\0'; }

const char *text_of(const vbuf_t *v) { return vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr; }

void free_receipt(dlrinfo_t *info) {
    if (info == nullptr) return;
    qe_free(info->qe);
    info->qe = nullptr;
    dlrinfo_free(info);
}

// A receipt that came before its record was ready.  A centre answers a
// submission and reports on it at once; the answer that gives the record
// the centre's reference may still be on its way (in the socket of
// another session, parked for the message's send lock, being applied)
// when the receipt is read.  A receipt that matches nothing while answers
// to operations written before it are in flight on its connector is
// therefore held, unanswered, and matched again once every one of them
// has been applied (or after kHoldSeconds); only then is it unmatched.
// The centre is answered after that, so a crash meanwhile costs nothing:
// it sends the receipt again.  Held receipts of a session die with it
// unanswered, for the same reason.
//
// The held receipts of a connector wait in the order they were held, and
// each waits for the operations numbered up to its ticket: when the
// first cannot go, none behind it can, so a pass looks at no more than
// it releases.
constexpr time_t kHoldSeconds = 10;

struct Held {
    connectorchild_t *cc;
    dlrinfo_t *info;
    std::string sourceaddr, destaddr, reference, partid;
    std::string mess;  // the receipt text (info->mess is borrowed)
    uint64_t ticket;   // the connector's last operation number when held
    time_t since;
};

std::mutex &held_lock() {
    static std::mutex m;
    return m;
}

std::unordered_map<connector_t *, std::deque<Held>> &held() {
    static std::unordered_map<connector_t *, std::deque<Held>> m;
    return m;
}

// Holds the receipt when answers written before it are in flight on its
// connector; true when it was taken.
bool hold(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
          const std::string &reference, const std::string &partid) {
    if (cc == nullptr || cc->connector == nullptr || info->answer == nullptr || info->post_response != nullptr ||
        info->dlr_post_response != nullptr)
        return false;
    connector_t *c = cc->connector;
    std::lock_guard<std::mutex> g(held_lock());
    // Counted before the floor is read: a thread that settles an answer
    // after this look sees the count and comes for the receipt.
    __atomic_add_fetch(&c->dlr_held, 1, __ATOMIC_SEQ_CST);
    const uint64_t ticket = __atomic_load_n(&c->opseq, __ATOMIC_SEQ_CST);
    if (connector_inflight_floor(c) > ticket) {
        __atomic_sub_fetch(&c->dlr_held, 1, __ATOMIC_SEQ_CST);
        return false;
    }
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr `%s' held until the answers in flight are applied\n",
          "dlr_extract_and_send", cc_nameno(cc, "(null)"), LogSafe(reference.c_str(), (int)reference.size()).c_str());
    // What the record borrowed from the reader does not outlive it.
    std::string mess = info->mess != nullptr && info->messlen > 0 ? std::string(info->mess, info->messlen) : "";
    info->mess = nullptr;
    info->delayed = nullptr;
    info->oh = nullptr;
    held()[c].push_back(Held{cc, info, nonnull(sourceaddr), nonnull(destaddr), reference, partid, std::move(mess),
                             ticket, xgetsecs2("dlr_extract_and_send")});
    return true;
}

int match_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
                   qeid_t *id, const std::string &reference, const std::string &partid, bool may_hold);

// The receipt's error text as the status the centre gave, through the
// connector's error-code map, into bufferedstatus.
void parse_error(connectorchild_t *cc, dlrinfo_t *info) {
    static const char *const kFn = "dlr_extract_and_send";
    const char *text = text_of(&info->err);
    if (text == nullptr) return;
    if (strcmp(text, "000") == 0 && info->status != ZRP_STATUS_DELIVERED && info->status != ZRP_STATUS_RELAYED &&
        vbuf_length(&info->infotext) >= 1 && vbuf_length(&info->infotext) <= 5)
        text = vbuf_tostring(&info->infotext);
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    const bool hex = c != nullptr && (connector_getflags(c, 1) & CF1_DLR_ERR_HEX) != 0;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text, &end, hex ? 16 : 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s invalid status `%s'\n", kFn, cc_nameno(cc, "(null)"),
              LogSafe(text).c_str());
        return;
    }
    if (v == 0) return;
    const int mapped = c != nullptr && c->errorcode_map != nullptr
                           ? map_get(static_cast<const map_t *>(c->errorcode_map), static_cast<int>(v),
                                     static_cast<int>(v))
                           : static_cast<int>(v);
    info->bufferedstatus = mapped;
    if (CCLOG_ON(cc, XLOG_FAC_DLR | XLOG_DEBUG2))
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s parsed `%s' into %ld, mapped to %d\n", kFn,
              cc_nameno(cc, "(null)"), LogSafe(text).c_str(), v, mapped);
}

int proxy_state(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    mutex_hold h(cc->threadlock);
    return cc->proxy_state;
}

// Whether the originator wants this status.
bool wanted(connectorchild_t *cc, dlr_t *dlr, int status) {
    static const char *const kFn = "dlr_send2";
    const int v = dlr->status;
    bool send;
    if ((dlr->flags & DLRF_EXPIRED) != 0) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s expired dlr\n", kFn, cc_nameno(cc, "(null)"));
        send = true;
    } else if (dlr_permanentstatus(status)) {
        send = (v & (DLRVALUE_FINAL | DLRVALUE_FAILED_ONLY | DLRVALUE_DELIVERED_ONLY)) != 0;
    } else {
        send = (v & DLRVALUE_INTERMEDIATE) != 0;
    }
    if ((dlr->flags & DLRF_FAKE) != 0) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s fake\n", kFn, cc_nameno(cc, "(null)"));
        send = false;
    }
    if (((v & DLRVALUE_FAILED_ONLY) != 0 && status == ZRP_STATUS_DELIVERED) ||
        ((v & DLRVALUE_DELIVERED_ONLY) != 0 && status != ZRP_STATUS_DELIVERED)) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr->status %d zrpstatus %d => no dlr\n", kFn,
              cc_nameno(cc, "(null)"), v, status);
        send = false;
    }
    if (send && dlr->callback != nullptr && dlr->callback(dlr, status, dlr->callbackdata) == 0) send = false;
    if (connector_getmyproxycc(cc) != nullptr) send = true;
    return send;
}

// ---- receipt workers --------------------------------------------------------
//
// A receipt costs its reader a match, the report's routing back and its
// storing, and the removal of the record: work that must not keep the
// reader from the answers behind it.  The reader hands the receipt to a
// worker and goes on; the worker answers the centre once the receipt is
// dealt with.  A session's receipts go to one worker, in their order.
constexpr int kWorkers = 4;

// Receipts handed to the workers and not yet taken into a round.
std::atomic<int> g_waiting{0};

struct Job {
    connectorchild_t *cc;
    dlrinfo_t *info;
    std::string sourceaddr, destaddr, mess;
};

// Drops the receipts still waiting, unanswered: their centres send them
// again.
void drop_waiting(std::deque<Job> &q) {
    for (Job &j : q) free_receipt(j.info);
    g_waiting.fetch_sub(static_cast<int>(q.size()), std::memory_order_relaxed);
    q.clear();
}

struct Worker {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable idle;  // the queue is empty and no job runs
    std::deque<Job> q;
    bool running = false;
    bool stop = false;
    std::thread t;
    // Stopped at the latest when the program ends.
    ~Worker() {
        if (!t.joinable()) return;
        {
            std::lock_guard<std::mutex> g(m);
            stop = true;
        }
        cv.notify_one();
        t.join();
        drop_waiting(q);
    }
};

thread_local bool t_receipts_inline = false;

std::mutex &workers_lock() {
    static std::mutex m;
    return m;
}

std::vector<std::unique_ptr<Worker>> &workers() {
    static std::vector<std::unique_ptr<Worker>> w;
    return w;
}

// What a receipt's answer needs, kept apart from the record, which the
// matching may free before the answer is written.
dlrinfo_t answering_of(const dlrinfo_t *info) {
    dlrinfo_t answering{};
    answering.cc = info->cc;
    answering.answer = info->answer;
    answering.answer_operation = info->answer_operation;
    answering.answer_trn = info->answer_trn;
    answering.answer_conn = info->answer_conn;
    return answering;
}

// Receipts a worker takes in one round at most.
constexpr size_t kRoundAtMost = 32;
// Ids a worker takes ahead at most.
constexpr size_t kIdsAhead = 32 * kRoundAtMost;

// Matches and sends on the receipts of a round.  Their changes are saved
// with one wait for all, and their answers go out once saved (an answer
// lets the centre forget its receipt); unsaved, they are answered as not
// taken, and the centres send them again.
//
// The reports need message ids: the first that needs one takes those of the
// receipts behind it in the round and of the ones waiting behind the round
// (backlog, at most kIdsAhead in all), with one wait for the id limit.  Ids
// left over serve the next round, and are dropped once no receipt waits.
void run_round(std::vector<Job> &jobs, size_t backlog) {
    std::vector<std::pair<dlrinfo_t, int>> answers;
    answers.reserve(jobs.size());
    ldbstore_defer_begin();
    connector_hold_entries();
    for (size_t i = 0; i < jobs.size(); i++) {
        Job &j = jobs[i];
        if (seqno_ahead() == 0) seqno_expect(static_cast<int>(std::min(jobs.size() - i + backlog, kIdsAhead)));
        dlrinfo_t *info = j.info;
        info->mess = j.mess.empty() ? nullptr : j.mess.data();
        info->messlen = static_cast<int>(j.mess.size());
        dlrinfo_t answering = answering_of(info);
        const int result = dlr_extract_and_send(j.cc, j.sourceaddr.c_str(), j.destaddr.c_str(), info, nullptr);
        if (result != 2) answers.emplace_back(answering, result);
    }
    if (backlog == 0) seqno_drop_ahead();
    const bool saved = ldbstore_defer_end() == 0;
    if (!saved) xlog(XLOG_ERROR, "%s: the changes of %zu receipts were not saved, answered as not taken\n",
                     "dlr_extract_and_send_later", jobs.size());
    // The answers of one session are handed to its writer together.
    for (size_t i = 0; i < answers.size();) {
        connectorchild_t *cc = answers[i].first.cc;
        cc_hold_replies(cc);
        for (; i < answers.size() && answers[i].first.cc == cc; i++) {
            auto &[answering, result] = answers[i];
            answering.answer(&answering, saved ? result : -1);
        }
        cc_release_replies(cc, nullptr);
    }
    // Unsaved, the reports still go: their records are matched already.
    connector_release_entries(0);
}

void work(Worker *w) {
    oqathread_setname("receipts");
    // A configuration refresh waits until the worker is between rounds.
    connector_pausegate_t *gate = connector_pausegate_register("receipts");
    std::vector<Job> round;
    for (;;) {
        connector_pausegate_check(gate);
        size_t backlog = 0;
        {
            std::unique_lock<std::mutex> g(w->m);
            if (!w->cv.wait_for(g, std::chrono::seconds(1), [w] { return w->stop || !w->q.empty(); })) continue;
            if (w->q.empty()) break;
            while (!w->q.empty() && round.size() < kRoundAtMost) {
                round.push_back(std::move(w->q.front()));
                w->q.pop_front();
            }
            g_waiting.fetch_sub(static_cast<int>(round.size()), std::memory_order_relaxed);
            backlog = w->q.size();
            w->running = true;
        }
        run_round(round, backlog);
        round.clear();
        std::lock_guard<std::mutex> g(w->m);
        w->running = false;
        if (w->q.empty()) w->idle.notify_all();
    }
    connector_pausegate_unregister(gate);
}

// dlr_keep_or_remove with the report's addresses and id given as texts.
void keep_or_remove(dlr_t *dlr, int status, const std::string &source, const std::string &dest,
                    const std::string &messageidin) {
    connector_t *origin = present(dlr->connectorname) ? connector_getbyname(dlr->connectorname) : nullptr;
    if (dlr_keepifneeded(dlr, status) == 0 && origin != nullptr)
        kwstore_remove(origin, source.empty() ? nullptr : source.c_str(), dest.empty() ? nullptr : dest.c_str(),
                       messageidin.empty() ? nullptr : messageidin.c_str());
}

void before_dlr_hook(connectorchild_t *cc, QE *qe, dlrinfo_t *info) {
    connector_plugin_dlr(cc, PLUGIN_HOOK_BEFORE_DLR, qe, info);
}

int send2_hook(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
               const char *) {
    return dlr_send2(cc, dlr, sourceaddr, destaddr, info, nullptr);
}

connector_t *child_connector(connectorchild_t *cc) { return cc != nullptr ? cc->connector : nullptr; }

void connector_settings(connector_t *c, dlr_connsettings_t *out) {
    if (c == nullptr || out == nullptr) return;
    if (c->name != nullptr) vbuf_append(&out->name, c->name);
    out->expires_status = c->dlr_expires_status;
    if (const char *a = connector_option_get(c, ZRP_KEY_DLRADDRESS); a != nullptr) vbuf_append(&out->dlraddress, a);
    out->dlr_to_same_ip = (connector_getflags(c, 2) & CF2_DLR_TO_SAME_IP) != 0;
    out->dlrminmatchlength = c->dlrminmatchlength;
    out->set_dlr_text = (connector_getflags(c, 1) & CF1_SET_DLR_TEXT) != 0;
}

// The ids of the parts a joined message was made of, in order.
int part_ids(QE *qe, pbuf_t *ids) {
    int n = 0;
    for (int i = 0; qe != nullptr && i < pbuf_size(qe->parts); i++) {
        auto *part = static_cast<QE *>(pbuf_getat(qe->parts, i));
        const char *id = part != nullptr ? qe_id_s(part) : nullptr;
        if (id == nullptr || *id == 0) continue;
        char *copy = xstrdup(id);
        if (copy == nullptr || pbuf_append(ids, copy) != 0) {
            oqa_free(copy);
            continue;
        }
        n++;
    }
    return n;
}

void session(connectorchild_t *cc, dlr_session_t *out) {
    if (cc == nullptr || out == nullptr) return;
    mutex_hold h(cc->userlock);
    if (cc->remoteip != nullptr) vbuf_append(&out->remoteip, cc->remoteip);
}

}  // namespace

extern "C" {

dlrreceipt_hooks_t *dlrreceipt_hooks(void) { return &g_hooks; }

void dlrreceipt_install(void) {
    dlr_engine_t e;
    dlr_get_engine(&e);
    e.send2 = send2_hook;
    e.before_dlr = before_dlr_hook;
    // What the store asks of connectors and sessions; the session data only
    // unless the daemon installed its fuller version (the user's report
    // route and delay).
    e.child_connector = child_connector;
    e.find_connector = connector_getbyname;
    e.connector_settings = connector_settings;
    if (e.session == nullptr) e.session = session;
    e.dummychild = connector_getdummychild;
    e.part_ids = part_ids;
    dlr_set_engine(&e);
    dlr_match_install();
}

void typed_address_set_qe(const typed_address_t *a, QE *qe, int key) {
    if (a == nullptr || qe == nullptr) return;
    qe_option_replace(qe, key, vbuf_tostring(&a->address));
    if (key == ZRP_KEY_SOURCEADDR) {
        qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, a->ton);
        qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRNPI, a->npi);
    } else if (key == ZRP_KEY_DESTADDR) {
        qe_option_replaceint(qe, ZRP_KEY_DESTADDRTON, a->ton);
        qe_option_replaceint(qe, ZRP_KEY_DESTADDRNPI, a->npi);
    }
}

dlr_response_t *dlr_response_create(dlr_t *dlr, int status) {
    auto *r = static_cast<dlr_response_t *>(oqa_calloc(1, sizeof(dlr_response_t)));
    if (r == nullptr) return nullptr;
    r->dlr = dlr;
    r->status = status;
    return r;
}

void dlr_addroute(QE *qe, dlr_t *dlr) {
    if (qe == nullptr || dlr == nullptr) return;
    if (present(dlr->route)) {
        qe_option_replace(qe, ZRP_KEY_ROUTE, dlr->route);
    } else if (present(dlr->connectorname)) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: connector %s\n", "dlr_addroute", dlr->connectorname);
        qe_option_replace(qe, ZRP_KEY_ROUTEDLR, dlr->connectorname);
    }
}

QE *dlr_createqe(connector_t *c, dlr_t *dlr, int status) {
    static const char *const kFn = "dlr_createqe";
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    struct timeval delay;
    if (dlr != nullptr) {
        delay = dlr->delay;
    } else {
        const double d = dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 1.0);
        const long us = d > 0 ? static_cast<long>(d * 1000000.0 + 0.5) : 0;
        delay.tv_sec = us / 1000000;
        delay.tv_usec = us % 1000000;
    }
    long hold_us = usecs + static_cast<long>(delay.tv_usec);
    time_t hold_s = secs + delay.tv_sec + hold_us / 1000000;
    hold_us %= 1000000;
    QE *qe = qe_create_at2(hold_s, static_cast<int>(hold_us));
    if (qe == nullptr) return nullptr;
    if (c != nullptr && c->name != nullptr) qe_option_replace(qe, ZRP_KEY_CONNECTOR, c->name);
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    qe_option_replaceint(qe, ZRP_KEY_STATUS, status);
    qe_option_replaceint(qe, ZRP_KEY_STARTSECS, static_cast<int>(secs));
    qe_option_replaceint(qe, ZRP_KEY_STARTMSECS, static_cast<int>(usecs / 1000));
    if (dlr == nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr is NULL\n", kFn, c != nullptr ? nonnull(c->name) : "");
        return qe;
    }
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr id %s\n", kFn, c != nullptr ? nonnull(c->name) : "",
         nonnull(dlr->id));
    if (present(dlr->xusername)) qe_option_replace(qe, ZRP_KEY_XUSERNAME, dlr->xusername);
    if (present(dlr->pluginarg)) qe_option_replace(qe, ZRP_KEY_PLUGINARG, dlr->pluginarg);
    if (present(dlr->keywordin)) qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, dlr->keywordin);
    if (present(dlr->id)) qe_option_replace(qe, ZRP_KEY_ORIGID, dlr->id);
    typed_address_set_qe(dlr->destaddrin, qe, ZRP_KEY_DESTADDR);
    if (present(dlr->dlraddress)) qe_option_replace(qe, ZRP_KEY_DLRADDRESS, dlr->dlraddress);
    if (present(dlr->dlrpid)) qe_option_replace(qe, ZRP_KEY_DLRPID, dlr->dlrpid);
    if (dlr->submitted > 0) qe_option_replacetime(qe, ZRP_KEY_SUBMITTS, dlr->submitted);
    if (dlr->donets > 0) qe_option_replacetime(qe, ZRP_KEY_DONETS, dlr->donets);
    for (int i = 0; i < dlr->options.noptions; i++) {
        const zrp_option_t *o = dlr->options.options[i];
        if (o == nullptr || o->key <= 0 || zrp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = zrp_option_get2(o, &len);
        qe_option_replace2(qe, o->key, v != nullptr ? v : "", len);
    }
    qe_option_replaceint(qe, ZRP_KEY_VP, dlr_get_dlrvp());
    dlr_addroute(qe, dlr);
    return qe;
}

void dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status) {
    if (dlr == nullptr) return;
    if (qe == nullptr) {
        dlr_keepifneeded(dlr, status);
        return;
    }
    keep_or_remove(dlr, status, nonnull(qe_option_get(qe, ZRP_KEY_SOURCEADDR)),
                   nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR)), nonnull(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN)));
}

void dlr_post_response(connectorchild_t *cc, QE *qe, int status) {
    static const char *const kFn = "dlr_post_response";
    if (qe == nullptr) return;
    auto *r = static_cast<dlr_response_t *>(qe->dlr_proxydata);
    if (r != nullptr) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG,
              "%s: %s enter for qe %s at %p proxydata at %p dlr at %p delivery status %d\n", kFn,
              cc_nameno(cc, "(null)"), qe_id_s(qe), static_cast<void *>(qe), qe->proxydata, static_cast<void *>(r->dlr),
              r->status);
        dlr_keep_or_remove(qe, r->dlr, r->status);
        oqa_free(r);
        qe->dlr_proxydata = nullptr;
    }
    qe->dlr_post_response = nullptr;
    if (qe->post_response != nullptr) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s calling old post_response with proxydata %p\n", kFn,
              cc_nameno(cc, "(null)"), qe->proxydata);
        post_response_t *old = qe->post_response;
        qe->post_response = nullptr;
        old(cc, qe, 0);
    }
    (void)status;
}

dlr_t *dlr_extract(connectorchild_t *cc, const char *reference, dlrinfo_t *info) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    dlrfindarg_t args;
    const int minmatch = c != nullptr ? c->dlrminmatchlength : 0;
    const int ignore = c != nullptr && (connector_getflags(c, 0) & CF0_DLRIGNOREKEYWORD) != 0;
    if (dlr_findarg_init(&args, reference, info != nullptr ? text_of(&info->sourceaddr) : nullptr,
                         info != nullptr ? text_of(&info->destaddr) : nullptr, minmatch, ignore) != 0)
        return nullptr;
    args.info = info;
    args.cc = cc;
    return dlr_findbykeyword(&args);
}

int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
              qeid_t *id) {
    static const char *const kFn = "dlr_send2";
    if (info == nullptr) {
        if (dlr != nullptr) dlr_release(dlr);
        return 0;
    }
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s enter\n", kFn, cc_nameno(cc, "(null)"));
    const int status = info->status;
    if (dlr != nullptr && dlr->submitted == 0) dlr->submitted = xgetsecs2(kFn);
    if (dlr != nullptr && dlr->parts != nullptr && pbuf_size(dlr->parts) > 0) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr has %d additional parts\n", kFn, cc_nameno(cc, "(null)"),
              pbuf_size(dlr->parts));
        int ret = 0;
        bool unstored = false;
        for (int i = 0; i < pbuf_size(dlr->parts); i++) {
            const char *pid = static_cast<const char *>(pbuf_getat(dlr->parts, i));
            dlr_t *part = dlr_extractbyid(pid);
            CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s qeid %s => dlr at %p\n", kFn, cc_nameno(cc, "(null)"),
                  nonnull(pid), static_cast<void *>(part));
            if (part == nullptr) continue;
            if (part->submitted == 0) part->submitted = dlr->submitted;
            if (part->donets == 0) part->donets = dlr->donets;
            const int r = dlr_send2(cc, part, sourceaddr, destaddr, info, nullptr);
            if (r < 0) {
                unstored = true;
            } else {
                ret |= r;
            }
        }
        if (unstored) {
            // A part's report could not be stored: the record that carries
            // the reference stays for the receipt sent again (the parts
            // already reported are gone and are passed over then).
            dlr_save(dlr);
            dlr_release(dlr);
            return -1;
        }
        dlr_keepifneeded(dlr, status);
        return ret;
    }
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    QE *qe = dlr_createqe(c, dlr, status);
    if (qe == nullptr) {
        if (dlr != nullptr) dlr_keepifneeded(dlr, status);
        return dlr != nullptr ? 1 : 0;
    }
    if (dlr != nullptr) {
        if (dlr->sourceaddrin != nullptr && vbuf_length(&dlr->sourceaddrin->address) > 0) {
            typed_address_set_qe(dlr->sourceaddrin, qe, ZRP_KEY_SOURCEADDR);
        } else if (dlr->sourceaddr != nullptr) {
            qe_option_replace(qe, ZRP_KEY_SOURCEADDR, dlr->sourceaddr);
        }
        if (present(dlr->remoteip)) qe_option_replace(qe, ZRP_KEY_REMOTEIP_OUT, dlr->remoteip);
    } else if (sourceaddr != nullptr) {
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, sourceaddr);
    }
    if (const char *err = text_of(&info->err); err != nullptr) qe_option_replace(qe, ZRP_KEY_REASONTEXT, err);
    if (info->mess != nullptr && info->messlen > 0) qe_option_replace2(qe, ZRP_KEY_MESSAGE, info->mess, info->messlen);
    if (info->bufferedstatus > 0) qe_option_replaceint(qe, ZRP_KEY_BUFFEREDSTATUS, info->bufferedstatus);
    if (info->message_error > 0) qe_option_replaceint(qe, ZRP_KEY_MESSAGE_ERROR, info->message_error);
    if (info->network_error >= 0) qe_option_replaceint(qe, ZRP_KEY_NETWORK_ERROR, info->network_error);
    if (const char *t = text_of(&info->infotext); t != nullptr) qe_option_replace(qe, ZRP_KEY_SMPP_DLR_TEXT, t);
    if (const char *t = text_of(&info->mcc); t != nullptr) qe_option_replace(qe, ZRP_KEY_MCC, t);
    if (const char *t = text_of(&info->mnc); t != nullptr) qe_option_replace(qe, ZRP_KEY_MNC, t);
    if (const char *t = text_of(&info->msc); t != nullptr) qe_option_replace(qe, ZRP_KEY_MSC, t);
    if (const char *t = text_of(&info->imsi); t != nullptr) qe_option_replace(qe, ZRP_KEY_IMSI, t);
    connector_plugin_dlr(cc, PLUGIN_HOOK_AFTER_DLR, qe, info);
    if (dlr == nullptr) {
        qe_free(qe);
        return 0;
    }
    // The record may be gone once its fate is decided: keep its id for the
    // route log.
    const std::string rid = nonnull(dlr->id);
    if (CCLOG_ON(cc, XLOG_FAC_DLR | XLOG_DEBUG))
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG,
              "%s: %s Update dlr, status=%d, dlrstatus=0x%x, source=%s, dest=%s/%s, kw=`%s'/`%s' flags=0x%02x\n", kFn,
              cc_nameno(cc, "(null)"), status, static_cast<unsigned>(dlr->status),
              LogSafe(nonnull(dlr->sourceaddr)).c_str(), LogSafe(nonnull(dlr->destaddr)).c_str(),
              LogSafe(nonnull(destaddr)).c_str(), LogSafe(nonnull(dlr->keyword)).c_str(),
              LogSafe(nonnull(text_of(&info->keyword))).c_str(), static_cast<unsigned>(dlr->flags));
    if (!wanted(cc, dlr, status)) {
        qe_free(qe);
        dlr_keepifneeded(dlr, status);
    } else {
        const bool sent_before = (dlr->flags & DLRF_SENT) != 0;
        dlr_flags_update(dlr, DLRF_SENT, 0);
        const int pstate = proxy_state(cc);
        connectorchild_t *partner = connector_getmyproxycc(cc);
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s proxy state %d proxyinstance `%s' with proxydata at %p\n", kFn,
              cc_nameno(cc, "(null)"), pstate, cc_nameno(partner), info->proxydata);
        const bool hlr = (dlr->flags & DLRF_HLR_LOOKUP) != 0;
        const bool proxied = partner != nullptr || pstate > 1;
        // The addresses by which a dropped record's keyword-store entry is
        // found, taken before the report leaves this thread.
        std::string rsource, rdest, rmessageidin;
        if (proxied) {
            qe->dlr_post_response = dlr_post_response;
            qe->dlr_proxydata = dlr_response_create(dlr, status);
            qe->post_response = info->post_response;
            qe->proxydata = info->proxydata;
            info->post_response = nullptr;
            info->proxydata = nullptr;
        } else {
            rsource = nonnull(qe_option_get(qe, ZRP_KEY_SOURCEADDR));
            rdest = nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR));
            rmessageidin = nonnull(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN));
        }
        int rc = 0;
        if (hlr) {
            g_hooks.hlrlookup_reply(cc, qe);
        } else {
            rc = connector_handle_received(cc, qe, id);
        }
        if (!proxied) {
            // The report is stored before the record goes, and the caller
            // answers the centre only after both: a crash in between leaves
            // the record for the receipt sent again (the report may then go
            // out twice), never neither.
            if (rc == 0) {
                dlr_flags_update(dlr, DLRF_REMOVE_LATER, 0);
                keep_or_remove(dlr, status, rsource, rdest, rmessageidin);
            } else {
                CCLOG(cc, XLOG_FAC_DLR | XLOG_WARNING,
                      "%s: %s report for dlr %s could not be queued (%d), the record is kept\n", kFn,
                      cc_nameno(cc, "(null)"), rid.c_str(), rc);
                if (!sent_before) dlr_flags_update(dlr, 0, DLRF_SENT);
                // Listed again under its reference for the receipt sent again.
                dlr_save(dlr);
                dlr_release(dlr);
                return -1;
            }
        }
    }
    routelog_updatestatus(rid.c_str(), info);
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s exit\n", kFn, cc_nameno(cc, "(null)"));
    return 1;
}

int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
                         qeid_t *id) {
    static const char *const kFn = "dlr_extract_and_send";
    if (info == nullptr) return 0;
    std::string reference = nonnull(text_of(&info->keyword));
    const std::string partid = nonnull(text_of(&info->part_id));
    if (CCLOG_ON(cc, XLOG_FAC_DLR | XLOG_DEBUG2))
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2,
              "%s: %s handling incoming dlr from `%s' to `%s', smscid `%s' partid `%s'\n", kFn, cc_nameno(cc, "(null)"),
              LogSafe(nonnull(sourceaddr)).c_str(), LogSafe(nonnull(destaddr)).c_str(),
              LogSafe(reference.c_str(), (int)reference.size()).c_str(),
              LogSafe(partid.c_str(), (int)partid.size()).c_str());
    parse_error(cc, info);
    if (sourceaddr != nullptr) vbuf_append(&info->sourceaddr, sourceaddr);
    if (destaddr != nullptr) vbuf_append(&info->destaddr, destaddr);
    connector_plugin_dlr(cc, PLUGIN_HOOK_BEFORE_DLR, info->qe, info);
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (!reference.empty() && c != nullptr && c->dlr_idstrip > 0) {
        if (static_cast<int>(reference.size()) <= c->dlr_idstrip) {
            CCLOG(cc, XLOG_FAC_DLR | XLOG_WARNING, "%s: %s can't strip %d bytes from message id `%s' with length %d\n",
                  kFn, cc_nameno(cc, "(null)"), c->dlr_idstrip,
                  LogSafe(reference.c_str(), (int)reference.size()).c_str(), static_cast<int>(reference.size()));
            free_receipt(info);
            return 0;
        }
        reference.erase(0, static_cast<size_t>(c->dlr_idstrip));
    }
    if (reference.empty() && partid.empty()) {
        free_receipt(info);
        return 0;
    }
    return match_and_send(cc, sourceaddr, destaddr, info, id, reference, partid, true);
}

void dlr_retry_unmatched(connectorchild_t *cc) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // The hot path: one load per applied answer.
    if (c == nullptr || __atomic_load_n(&c->dlr_held, __ATOMIC_SEQ_CST) <= 0) return;
    std::vector<Held> ready;
    {
        std::lock_guard<std::mutex> g(held_lock());
        auto it = held().find(c);
        if (it == held().end()) return;
        std::deque<Held> &q = it->second;
        const uint64_t floor = connector_inflight_floor(c);
        const time_t now = xgetsecs2("dlr_retry_unmatched");
        while (!q.empty() && (q.front().ticket < floor || now - q.front().since >= kHoldSeconds)) {
            ready.push_back(std::move(q.front()));
            q.pop_front();
            __atomic_sub_fetch(&c->dlr_held, 1, __ATOMIC_SEQ_CST);
        }
        if (q.empty()) held().erase(it);
    }
    for (Held &h : ready) {
        h.info->mess = h.mess.empty() ? nullptr : h.mess.data();
        h.info->messlen = static_cast<int>(h.mess.size());
        CCLOG(h.cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s matching held dlr `%s' again\n", "dlr_retry_unmatched",
              cc_nameno(h.cc, "(null)"), LogSafe(h.reference.c_str(), (int)h.reference.size()).c_str());
        // The answer goes out once the receipt is dealt with: the record
        // keeps what it needs to write it.
        dlrinfo_t answering = answering_of(h.info);
        const int result = match_and_send(h.cc, h.sourceaddr.c_str(), h.destaddr.c_str(), h.info, nullptr,
                                          h.reference, h.partid, false);
        answering.answer(&answering, result);
    }
}

void dlr_clear_unmatched(connectorchild_t *cc) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || __atomic_load_n(&c->dlr_held, __ATOMIC_SEQ_CST) <= 0) return;
    std::vector<Held> gone;
    {
        std::lock_guard<std::mutex> g(held_lock());
        auto it = held().find(c);
        if (it == held().end()) return;
        std::deque<Held> &q = it->second;
        for (auto h = q.begin(); h != q.end();) {
            if (h->cc == cc) {
                gone.push_back(std::move(*h));
                h = q.erase(h);
                __atomic_sub_fetch(&c->dlr_held, 1, __ATOMIC_SEQ_CST);
            } else {
                ++h;
            }
        }
        if (q.empty()) held().erase(it);
    }
    for (Held &h : gone) {
        // Never answered: the centre sends it again on its next session.
        CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s dlr `%s' left unanswered, its session ended\n",
              "dlr_clear_unmatched", cc_nameno(cc, "(null)"),
              LogSafe(h.reference.c_str(), (int)h.reference.size()).c_str());
        h.info->answer(h.info, -2);
        free_receipt(h.info);
    }
}

int dlr_extract_and_send_later(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                               dlrinfo_t *info) {
    if (info == nullptr) return 0;
    if (cc == nullptr || info->answer == nullptr || info->post_response != nullptr ||
        info->dlr_post_response != nullptr)
        return dlr_extract_and_send(cc, sourceaddr, destaddr, info, nullptr);
    Worker *w;
    {
        std::lock_guard<std::mutex> g(workers_lock());
        auto &all = workers();
        if (all.empty()) {
            for (int i = 0; i < kWorkers; i++) {
                auto one = std::make_unique<Worker>();
                Worker *raw = one.get();
                one->t = std::thread([raw] { work(raw); });
                all.push_back(std::move(one));
            }
        }
        const int n = cc->instance >= 0 ? cc->instance : 0;
        w = all[static_cast<size_t>(n + static_cast<int>(reinterpret_cast<uintptr_t>(cc->connector) >> 6)) % all.size()].get();
    }
    // A receipt whose report would have the reader wait for a write of the
    // id limit goes to the worker: the reader goes on with the answers to
    // the session's submissions meanwhile.
    if (t_receipts_inline && seqno_ready()) {
        // Only this session's reader adds its receipts: with the worker
        // idle, none of them waits before this one.
        bool idle;
        {
            std::lock_guard<std::mutex> g(w->m);
            idle = w->q.empty() && !w->running;
        }
        if (idle) return dlr_extract_and_send(cc, sourceaddr, destaddr, info, nullptr);
    }
    // What the record borrowed from the reader does not outlive it.
    Job j{cc, info, nonnull(sourceaddr), nonnull(destaddr),
          info->mess != nullptr && info->messlen > 0 ? std::string(info->mess, info->messlen) : std::string()};
    info->mess = nullptr;
    info->delayed = nullptr;
    info->oh = nullptr;
    {
        std::lock_guard<std::mutex> g(w->m);
        w->q.push_back(std::move(j));
        g_waiting.fetch_add(1, std::memory_order_relaxed);
    }
    w->cv.notify_one();
    return 2;
}

void dlr_receipts_inline(int on) { t_receipts_inline = on != 0; }

int dlrreceipt_waiting(void) { return g_waiting.load(std::memory_order_relaxed); }

void dlrreceipt_wait_idle(void) {
    std::vector<Worker *> all;
    {
        std::lock_guard<std::mutex> g(workers_lock());
        for (auto &w : workers()) all.push_back(w.get());
    }
    for (Worker *w : all) {
        std::unique_lock<std::mutex> g(w->m);
        w->idle.wait(g, [w] { return w->q.empty() && !w->running; });
    }
}

void dlrreceipt_shutdown(void) {
    std::vector<std::unique_ptr<Worker>> all;
    {
        std::lock_guard<std::mutex> g(workers_lock());
        all.swap(workers());
    }
    for (auto &w : all) {
        {
            std::lock_guard<std::mutex> g(w->m);
            w->stop = true;
            drop_waiting(w->q);
        }
        w->cv.notify_one();
        w->t.join();
    }
}

}  // extern "C"

namespace {

int match_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
                   qeid_t *id, const std::string &reference, const std::string &partid, bool may_hold) {
    static const char *const kFn = "dlr_extract_and_send";
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    auto lookup = [&] {
        return !partid.empty() ? dlr_extractbyid(partid.c_str()) : dlr_extract(cc, reference.c_str(), info);
    };
    dlr_t *dlr = lookup();
    if (dlr == nullptr && partid.empty() && may_hold) {
        if (hold(cc, sourceaddr, destaddr, info, reference, partid)) return 2;
        // Nothing was in flight any more: an answer applied since the
        // first look may have brought the reference.
        dlr = lookup();
    }
    if (dlr != nullptr) {
        if (info->sdate > 0) dlr->submitted = info->sdate;
        if (info->ddate > 0) dlr->donets = info->ddate;
    } else if (!reference.empty() && c != nullptr && present(c->dlr_failover)) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s can't find the DLR with keyword `%s', passing it on to `%s'\n",
              kFn, cc_nameno(cc, "(null)"), LogSafe(reference.c_str(), (int)reference.size()).c_str(), c->dlr_failover);
        qe_free(info->qe);
        info->qe = nullptr;
        connector_t *failover = connector_getbyname(c->dlr_failover);
        if (failover == nullptr) {
            CCLOG(cc, XLOG_FAC_DLR | XLOG_WARNING, "%s: %s can't find failover connector `%s'\n", kFn,
                  cc_nameno(cc, "(null)"), c->dlr_failover);
            free_receipt(info);
            return 0;
        }
        QE *qe = connector_createqe(cc);
        if (qe != nullptr) {
            qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_TUNNEL_DLR);
            qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, reference.c_str());
            qe_option_replaceint(qe, ZRP_KEY_STATUS, info->status);
            if (present(sourceaddr)) qe_option_replace(qe, ZRP_KEY_SOURCEADDR, sourceaddr);
            if (present(destaddr)) qe_option_replace(qe, ZRP_KEY_DESTADDR, destaddr);
            if (info->bufferedstatus > 0) qe_option_replaceint(qe, ZRP_KEY_BUFFEREDSTATUS, info->bufferedstatus);
            connector_routeto(cc, qe, ROUTE_QFLAGS_DLR, failover, id);
        }
        free_receipt(info);
        return 1;
    } else {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_WARNING,
              "%s: %s receipt with reference `%.64s' part id `%.64s' from `%.32s' to `%.32s' matches no pending "
              "report\n",
              kFn, cc_nameno(cc, "(null)"), LogSafe(reference.c_str(), (int)reference.size()).c_str(),
              LogSafe(partid.c_str(), (int)partid.size()).c_str(), LogSafe(nonnull(sourceaddr)).c_str(),
              LogSafe(nonnull(destaddr)).c_str());
    }
    const int ret = dlr_send2(cc, dlr, sourceaddr, destaddr, info, id);
    if (info->qe != nullptr) {
        QE *attached = info->qe;
        info->qe = nullptr;
        if (dlr != nullptr) {
            qe_free(attached);
        } else {
            connector_handle_received(cc, attached, nullptr);
        }
    }
    free_receipt(info);
    return ret;
}

}  // namespace
