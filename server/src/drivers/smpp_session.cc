// The SMPP session (see smpp_session.h).
#include "drivers/smpp_session.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/io.h"
#include "base/log.h"
#include "drivers/smpp_status.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreader.h"
#include "engine/connectorresponse.h"
#include "engine/connectorstr.h"
#include "engine/connectortext.h"
#include "engine/csm.h"
#include "engine/dlrreceipt.h"
#include "engine/merge_in.h"
#include "engine/proxy.h"
#include "model/zrpoption.h"
#include "store/ldbstore.h"
#include "store/seqno.h"

namespace {

smpp_hooks_t g_hooks{};

// ZRP result codes of the intake the answer is mapped from.
constexpr int kResultInvalidMessage = 11;
constexpr int kResultExpired = 19;
constexpr int kResultNoRoute = 20;

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

bool is_response(uint32_t command_id) { return (command_id & SMPP_RESP) != 0; }

bool is_bind(uint32_t command_id) {
    return command_id == SMPP_BIND_RECEIVER || command_id == SMPP_BIND_TRANSMITTER ||
           command_id == SMPP_BIND_TRANSCEIVER;
}

bool is_message_op(uint32_t command_id) {
    return command_id == SMPP_SUBMIT_SM || command_id == SMPP_DELIVER_SM ||
           command_id == SMPP_REPLACE_SM || command_id == SMPP_SUBMIT_MULTI ||
           command_id == SMPP_DATA_SM;
}

// Feeds an event to the child's state machine, when it has one.
void post_event(connectorchild_t *cc, int event, int status) {
    if (cc == nullptr || cc->csm == nullptr) return;
    csm_handle_event(cc->csm, event, &status);
}

// The intake's result as the answer's status.
uint32_t received_status(int rc) {
    switch (rc) {
    case 0: return SMPP_STATUS_OK;
    case kResultInvalidMessage:
    case kResultNoRoute: return SMPP_STATUS_SUBMITFAIL;
    case kResultExpired: return SMPP_STATUS_INVEXPIRY;
    // The reservation of the user's charge found no credit: the same
    // status as the credit check before it.
    case INTAKE_RC_NO_CREDIT: return SMPP_STATUS_SYSERR;
    default: return SMPP_STATUS_MSGQFUL;
    }
}

void add_message_id(connectorthread_t *ct, const qeid_t *id, smpp_op_t *respop) {
    g_hooks.add_message_id(ct, id, respop);
}

// A message taken from a request goes to the intake once the request is
// checked; the answer's status is set from the result.  An answer the
// dispatch writes itself is owed from before the gate until it is queued:
// *owed gets the id to give then (-1: none owed).
void submit_received(connectorthread_t *ct, connectorresp_t *resp, smpp_op_t *op, vbuf_t *msgid,
                     int64_t *owed) {
    connectorchild_t *cc = ct->cc;
    QE *qe = resp->qe;
    resp->qe = nullptr;
    connectorchild_t *partner = connector_getmyproxycc(cc);
    if (partner != nullptr) {
        resp->delayed = 1;
        if (qe->proxydata != nullptr) {
            if (qe->proxydata_free != nullptr)
                qe->proxydata_free(qe->proxydata);
            else
                oqa_free(qe->proxydata);
        }
        qe->proxydata = smpp_pd_create(op->header.command_id, op->header.trn, cc);
        qe->proxydata_free = smpp_pd_free;
        qe->post_response = g_hooks.post_response;
    }
    qeid_t id{};
    vbuf_t merged;
    vbuf_init0(&merged);
    int rc;
    if (merge_in_add_vbuf(ct, qe, &merged) == 1) {
        rc = 0;
        snprintf(id.s, sizeof id.s, "%s", vbuf_tostring(&merged));
    } else {
        // The gate queues the message before it returns: its receipt may
        // come back before the answer is written, and must wait for it.  A
        // proxied answer comes from the partner instead.
        if (!resp->delayed && qe->id_s[0] != '\0') {
            *owed = qe->id_private;
            connector_answer_owed(qe);
        }
        rc = connector_handle_received(cc, qe, &id);
    }
    vbuf_freeptr(&merged);
    resp->respop->header.command_status = received_status(rc);
    // A refused message is gone: no callback will ever answer for it, so
    // the answer goes now whatever was planned.
    if (rc != 0) resp->delayed = 0;
    if (rc == 0 && msgid != nullptr) {
        vbuf_init(msgid);
        vbuf_append(msgid, id.s);
    }
    if (rc == 0 && !resp->delayed) add_message_id(ct, &id, resp->respop);
}

}  // namespace

extern "C" {

smpp_hooks_t *smpp_hooks(void) { return &g_hooks; }

static_assert(SMPP_PENDING_MESSAGE == OPPENDING_MESSAGE && SMPP_PENDING_RESPONSE == OPPENDING_RESPONSE &&
                  SMPP_PENDING_ACTIVITY == OPPENDING_ACTIVITY && SMPP_PENDING_PROXY == OPPENDING_PROXY &&
                  SMPP_PENDING_LOGIN == OPPENDING_LOGIN && SMPP_PENDING_LOGOUT == OPPENDING_LOGOUT,
              "the driver's operation flags are the pipeline's");

// ---- set-up ----------------------------------------------------------------------

void smpp_func_setup(connector_t *c) {
    if (c == nullptr) return;
    c->func_keepalive = smpp_op_enquire_link;
    c->func_login = smpp_login;
    c->func_logout = smpp_logout;
    c->func_pollreceive = smpp_keepalive;
    c->func_readoperation = smpp_readop;
    c->func_send = g_hooks.send;
    c->func_clear_trn = nullptr;
    c->func_trninfo_free = nullptr;
    c->func_trninfo_init = nullptr;
    c->func_update_id = g_hooks.update_id;
    c->func_update_retries = g_hooks.update_retries;
    g_hooks.initialize_regexps();
    populate_ucp_to_smpp_map(c);
    smpp_set_reader(cc_interruptable_read);
}

// ---- client side ------------------------------------------------------------------

uint32_t smpp_bind_command(connector_t *c, int bindmode) {
    if (bindmode == 1) return SMPP_BIND_TRANSMITTER;
    if (bindmode == 2) return SMPP_BIND_RECEIVER;
    // A transceiver bind exists from SMPP 3.4 on.
    return c != nullptr && c->interfaceversion > 33 ? SMPP_BIND_TRANSCEIVER : SMPP_BIND_TRANSMITTER;
}

int smpp_login(connectorthread_t *ct, QE *qe) {
    static const char *const kFn = "smpp_login";
    if (ct == nullptr || ct->cc == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe `%s' at %p proxy state %d\n", kFn, cc->nameno,
          qe != nullptr ? qe_id_s(qe) : "", static_cast<void *>(qe), pstate);
    if (pstate == PROXY_FREE) qe = nullptr;
    if (qe != nullptr && g_hooks.raw_login(ct, qe) == 1) return 0;
    const char *username = connector_option_get(c, ZRP_KEY_USERNAME);
    if ((username == nullptr || username[0] == '\0') && qe != nullptr)
        username = qe_option_get(qe, ZRP_KEY_USERNAME);
    const char *password = connector_option_get(c, ZRP_KEY_PASSWORD);
    if ((password == nullptr || password[0] == '\0') && qe != nullptr)
        password = qe_option_get(qe, ZRP_KEY_PASSWORD);
    const int bindmode = pstate != PROXY_FREE ? cc_getbindtype(cc) : c->mode;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d => bindmode %d\n", kFn, cc->nameno,
          c->mode, static_cast<int>(ct->bindtype), bindmode);
    return smpp_op_bind(ct, smpp_bind_command(c, bindmode), username, password);
}

int smpp_build_bind(connectorthread_t *ct, smpp_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    smpp_op_t *op = arg->op;
    op->header.command_id = arg->command_id;
    vbuf_append(&op->system_id, nonnull(arg->username));
    vbuf_append(&op->password, nonnull(arg->password));
    vbuf_append(&op->system_type, nonnull(connector_option_get(c, ZRP_KEY_SYSTEMTYPE)));
    op->interface_version = dec2hex(c->interfaceversion);
    op->addr_ton = connector_option_getint(c, ZRP_KEY_AUTHTON, 0);
    op->addr_npi = connector_option_getint(c, ZRP_KEY_AUTHNPI, 0);
    vbuf_append(&op->address_range, nonnull(c->addressrange));
    cc->interfaceversion = c->interfaceversion;
    vbuf_t scratch;
    vbuf_init0(&scratch);
    const int rc = smpp_op_encode(op, &scratch, c->interfaceversion);
    vbuf_freeptr(&scratch);
    return rc < 0 ? SMPP_STATUS_SYSERR : 0;
}

// A request built over a record on the stack.
static int push_built(connectorthread_t *ct, uint32_t command_id, smpp_build_op_t builder,
                      const char *username, const char *password, qepdu_t *qepdu) {
    char buf[SMPP_READ_BUFSIZE];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    // The text of a submission or receipt (a short_message is at most 254
    // bytes; a longer text goes into message_payload).
    char text[256];
    vbuf_initbuf(&op.shortmessage, text, sizeof text);
    smpp_build_arg_t arg{command_id, username, password, qepdu, &op};
    const int rc = smpp_push_op(ct, command_id, builder, &arg);
    smpp_op_clear(&op);
    return rc;
}

int smpp_op_bind(connectorthread_t *ct, uint32_t command_id, const char *username,
                 const char *password) {
    return push_built(ct, command_id, smpp_build_bind, username, password, nullptr);
}

static int push_bodyless(connectorthread_t *ct, uint32_t command_id) {
    return push_built(ct, command_id, nullptr, nullptr, nullptr, nullptr);
}

int smpp_op_enquire_link(connectorthread_t *ct) { return push_bodyless(ct, SMPP_ENQUIRE_LINK); }

void smpp_keepalive(connectorthread_t *ct, void *) { smpp_op_enquire_link(ct); }

int smpp_op_unbind(connectorthread_t *ct) { return push_bodyless(ct, SMPP_UNBIND); }

int smpp_logout(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -2;
    const int rc = smpp_op_unbind(ct);
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, rc == 0, rc, nullptr);
    return rc;
}

// ---- writing ----------------------------------------------------------------------

int smpp_push_op(connectorthread_t *ct, uint32_t command_id, smpp_build_op_t builder,
                 smpp_build_arg_t *arg) {
    if (ct == nullptr || ct->cc == nullptr || arg == nullptr || arg->op == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    smpp_op_t *op = arg->op;
    arg->command_id = command_id;
    if (builder != nullptr) {
        const int rc = builder(ct, arg);
        if (rc != 0) return rc;
    }
    op->header.command_id = command_id;
    op->header.command_status = 0;
    op->header.trn = cc_trninc(cc);
    op->header.datalen = vbuf_length(&op->data);
    const int notext = arg->qepdu != nullptr && (arg->qepdu->flags & QEPDU_NOT_PERSISTED) != 0
                           ? SMPP_PDUDUMP_NOTEXT
                           : 0;
    smpp_pdudump2(cc, &op->header, op, 0, notext);
    qepdu_t *qepdu = arg->qepdu;
    arg->qepdu = nullptr;
    return smpp_push_record(ct, &op->header, &op->data, qepdu);
}

int smpp_push_op_qepdu(connectorthread_t *ct, uint32_t command_id, smpp_build_op_t builder,
                       qepdu_t *qepdu) {
    return push_built(ct, command_id, builder, nullptr, nullptr, qepdu);
}

int smpp_pending_flags(uint32_t command_id, int proxyflags) {
    int flags = 0;
    if (is_bind(command_id)) flags |= SMPP_PENDING_LOGIN;
    if (is_message_op(command_id)) flags |= SMPP_PENDING_MESSAGE;
    if (command_id == SMPP_UNBIND)
        flags |= SMPP_PENDING_LOGOUT;
    else
        flags |= SMPP_PENDING_ACTIVITY;
    if ((proxyflags & 0x8) != 0)
        flags |= SMPP_PENDING_PROXY;
    else if (!is_response(command_id))
        flags |= SMPP_PENDING_RESPONSE;
    return flags;
}

namespace {

// smpp_push_record for the answer to a submission whose id is owed its
// answer (answers, -1: none): the id is given once the answer has left the
// pipeline (written, or dropped with the session), so that no report on
// the message goes out on any of the client's sessions before it.
int push_answer(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body, qepdu_t *qepdu,
                int64_t answers) {
    static const char *const kFn = "smpp_push_record";
    if (ct == nullptr || ct->cc == nullptr || header == nullptr) {
        if (answers >= 0) connector_answer_given(ct != nullptr ? ct->cc : nullptr, answers);
        return -2;
    }
    connectorchild_t *cc = ct->cc;
    const int pflags = cc_getproxyflags(cc);
    if (cc_getproxystate(cc) != PROXY_FREE && !is_response(header->command_id) &&
        header->command_id != SMPP_UNBIND && (pflags & 0x100) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s not pushing to a disconnecting proxy\n", kFn, cc->nameno);
        qepdu_free(qepdu);
        return 0;
    }
    char storage[SMPP_HEADER_SIZE + SMPP_READ_BUFSIZE];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, storage, sizeof storage);
    smpp_build_record(&bytes, header, body);
    xpdudump(nullptr, vbuf_tostring(&bytes), smpp_record_dump_length(header->command_id, vbuf_length(&bytes)));
    CCLOG(cc, XLOG_DEBUG, "%s: %s cmdid=0x%02x len=%d\n", kFn, cc->nameno, header->command_id,
          vbuf_length(&bytes));
    const int rc = ct_push_encoded(ct, smpp_pending_flags(header->command_id, pflags),
                                   header->trn, header->command_id, qepdu, &bytes, answers);
    vbuf_freeptr(&bytes);
    return rc;
}

}  // namespace

int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *qepdu) {
    return push_answer(ct, header, body, qepdu, -1);
}

// ---- reading and dispatch ----------------------------------------------------------

namespace {

// Requests taken in one round of the reader at most.
constexpr int kRoundAtMost = 64;

// The length of the PDU at p once its command_length is there; a length
// below the header's starts no PDU.
int pdu_length(void *, const char *p, int have) {
    if (have < 4) return 0;
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    const uint32_t len = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    return len < SMPP_HEADER_SIZE || len > INT_MAX ? -1 : static_cast<int>(len);
}

// Whether the stream's buffer holds a whole PDU, which the reader can take
// without waiting for the connection.
bool whole_pdu_buffered(connectorchild_t *cc) {
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return false;
    const bool whole = fb_count_frames(fb, pdu_length, nullptr, 1) == 1;
    fd_fb_release(cc->FD, fb);
    return whole;
}

// Whether the thread is a reader in a round.
thread_local bool t_in_round = false;
// Requests buffered behind the one in hand that take their message ids with
// it at most.
constexpr int kIdsAhead = 4 * kRoundAtMost;

// Counts the whole PDUs of one command (fb_count_frames walks them all).
struct LikeRequests {
    uint32_t command_id;
    int like;
    static int length(void *arg, const char *p, int have) {
        const int len = pdu_length(nullptr, p, have);
        if (len < SMPP_HEADER_SIZE || len > have) return len;
        const auto *u = reinterpret_cast<const unsigned char *>(p);
        const uint32_t command = (uint32_t{u[4]} << 24) | (uint32_t{u[5]} << 16) | (uint32_t{u[6]} << 8) | u[7];
        auto *self = static_cast<LikeRequests *>(arg);
        if (command == self->command_id) self->like++;
        return len;
    }
};

// Whether the peer has sent anything the reader has not taken (taken into
// the stream's buffer now).
bool anything_sent(connectorchild_t *cc) {
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return false;
    const bool sent = fb_fill_ready(fb) > 0;
    fd_fb_release(cc->FD, fb);
    return sent;
}

// Sessions whose reading is held (smpp_hold_reading): the child and the
// number of the reader that holds it, so that a hold a session left behind
// never holds the child's next session, and whether the hold ended with a
// refusal the reader has yet to carry out (smpp_refuse_held_reading).  A
// reader that held its session knows it without a look at the table
// (t_holding).
struct HeldBy {
    int reader;
    bool refused;
};

struct Holds {
    std::mutex m;
    // Raised when a hold ends, is refused or is carried out.
    std::condition_variable changed;
    std::unordered_map<const connectorchild_t *, HeldBy> readers;
};

// Never freed: readers may still look at it while the process ends.
Holds &g_holds = *new Holds;

thread_local bool t_holding = false;

int reader_number(connectorchild_t *cc) { return __atomic_load_n(&cc->readerno, __ATOMIC_SEQ_CST); }

// Whether the held session may be read on anyway: it is ending, or its
// pairing is.
bool hold_pointless(connectorchild_t *cc) {
    if ((cc_getflags(cc) & (CCF_ABORT | CCF_CLOSE_AFTER_REPLIES)) != 0) return true;
    return cc_getproxystate(cc) == PROXY_FREE ||
           (cc_getproxyflags(cc) & (PROXYF_DISCONNECTING | PROXYF_LOGGED_OUT)) != 0;
}

// Ends the calling reader's hold on its session.
void drop_hold(connectorchild_t *cc, int reader) {
    Holds &h = g_holds;
    {
        std::lock_guard<std::mutex> l(h.m);
        const auto it = h.readers.find(cc);
        if (it != h.readers.end() && it->second.reader == reader) h.readers.erase(it);
    }
    h.changed.notify_all();
    t_holding = false;
}

enum class Held { kOver, kStill, kRefused };

// Waits up to ms for the hold on the session to end: kStill while it is
// still held, kRefused when it ended with a refusal the reader carries out
// (refuse_held), kOver when the session may be read on.
Held wait_held(connectorchild_t *cc, int ms) {
    if (!t_holding) return Held::kOver;
    Holds &h = g_holds;
    const int reader = reader_number(cc);
    bool held;
    {
        std::unique_lock<std::mutex> l(h.m);
        auto mine = [&]() -> const HeldBy * {
            const auto it = h.readers.find(cc);
            return it != h.readers.end() && it->second.reader == reader ? &it->second : nullptr;
        };
        if (ms > 0)
            h.changed.wait_for(l, std::chrono::milliseconds(ms), [&] {
                const HeldBy *m = mine();
                return m == nullptr || m->refused;
            });
        const HeldBy *m = mine();
        if (m != nullptr && m->refused) return Held::kRefused;
        held = m != nullptr;
    }
    if (held && !hold_pointless(cc)) return Held::kStill;
    drop_hold(cc, reader);
    return Held::kOver;
}

// The wait of a refusal for the holding reader to carry it out.
constexpr int kRefusalWaitMs = 2000;

// A hold ended with a refusal that ends the session (the bind's answer is
// queued): the requests the client wrote behind its bind, already come
// whole, are answered in order as an unbound session answers them (a bind
// with status 4 too), then the session ends once its answers are written.
// Nothing is waited for: what has not come yet is not taken.
void refuse_held(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    const int reader = reader_number(cc);
    for (int taken = 0; taken < kRoundAtMost; taken++) {
        if (BUFF *fb = fd_fb_get(cc->FD); fb != nullptr) {
            fb_fill_ready(fb);
            fd_fb_release(cc->FD, fb);
        }
        if (!whole_pdu_buffered(cc)) break;
        char buf[SMPP_READ_BUFSIZE];
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof buf);
        deadline_t deadline;
        deadline_init(10, &deadline);
        const int rc = smpp_read_operation(cc, &op, &deadline);
        if (rc == 0) smpp_pdudump(cc, &op.header, &op, 1);
        smpp_header_t answer;
        const int what = rc == 0 ? smpp_unbound_answer(&op.header, &answer) : SMPP_UNBOUND_SILENT;
        if (what == SMPP_UNBOUND_LOGIN) {
            answer = smpp_header_t{};
            answer.command_id = op.header.command_id | SMPP_RESP;
            answer.command_status = SMPP_STATUS_INVBNDSTS;
            answer.trn = op.header.trn;
        }
        smpp_op_clear(&op);
        if (what != SMPP_UNBOUND_SILENT) {
            vbuf_t empty;
            vbuf_init0(&empty);
            smpp_pdudump(cc, &answer, nullptr, 0);
            smpp_push_record(ct, &answer, &empty, nullptr);
            vbuf_freeptr(&empty);
        }
        if (rc != 0 || what == SMPP_UNBOUND_END) break;
    }
    cc_close_after_replies(cc);
    drop_hold(cc, reader);
}

// Whether the round may take the next request: nothing asks the reader
// to stop, close or pause, nothing holds its reading, and the next request
// is already here.
bool round_goes_on(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (t_holding) return false;
    if (__atomic_load_n(&cc->unbindreceived, __ATOMIC_RELAXED) != 0) return false;
    if ((cc_getflags(cc) & (CCF_ABORT | CCF_CLOSE_AFTER_REPLIES | CCF_PAUSE_READER)) != 0) return false;
    return whole_pdu_buffered(cc);
}

}  // namespace

void smpp_expect_ids(connectorchild_t *cc, uint32_t command_id) {
    // Ids taken ahead only spare waits for the limit: while the next id
    // does not wait, nothing is looked at.
    if (cc == nullptr || !t_in_round || seqno_ahead() > 0 || seqno_ready()) return;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return;
    // What the peer sent behind the request in hand, in the stream's buffer.
    LikeRequests count = {command_id, 0};
    if (fb_fill_ready(fb) > 0) fb_count_frames(fb, LikeRequests::length, &count, kIdsAhead);
    fd_fb_release(cc->FD, fb);
    if (count.like > 0) seqno_expect(1 + std::min(count.like, kIdsAhead));
}

void smpp_refuse_unsaved(oppending_t *op) {
    if (op == nullptr || (op->operation & SMPP_RESP) == 0 || vbuf_length(&op->vbuf) < SMPP_HEADER_SIZE) return;
    smpp_header_t header{};
    header.command_id = static_cast<uint32_t>(op->operation);
    header.command_status = SMPP_STATUS_MSGQFUL;
    header.trn = op->trn;
    vbuf_t empty;
    vbuf_init0(&empty);
    vbuf_init(&op->vbuf);
    smpp_build_record(&op->vbuf, &header, &empty);
    vbuf_freeptr(&empty);
}

void smpp_hold_reading(connectorchild_t *cc) {
    if (cc == nullptr) return;
    Holds &h = g_holds;
    std::lock_guard<std::mutex> l(h.m);
    h.readers[cc] = HeldBy{reader_number(cc), false};
    t_holding = true;
}

void smpp_release_reading(connectorchild_t *cc) {
    if (cc == nullptr) return;
    Holds &h = g_holds;
    {
        std::lock_guard<std::mutex> l(h.m);
        if (h.readers.erase(cc) == 0) return;
    }
    h.changed.notify_all();
}

void smpp_refuse_held_reading(connectorchild_t *cc) {
    if (cc == nullptr) return;
    Holds &h = g_holds;
    std::unique_lock<std::mutex> l(h.m);
    auto it = h.readers.find(cc);
    if (it == h.readers.end()) {
        l.unlock();
        cc_close_after_replies(cc);
        return;
    }
    it->second.refused = true;
    const int reader = it->second.reader;
    h.changed.notify_all();
    // The session's own reader carries it out at its next read.
    if (cc_is_reader_thread(cc)) return;
    auto done = [&] {
        const auto i = h.readers.find(cc);
        return i == h.readers.end() || i->second.reader != reader;
    };
    // The reader is woken at once; a reader that has ended never comes,
    // and is looked for at each turn.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusalWaitMs);
    while (!done()) {
        l.unlock();
        const bool reading = cc_reader_running(cc) != 0 && reader_number(cc) == reader;
        l.lock();
        if (!reading || std::chrono::steady_clock::now() >= end) break;
        h.changed.wait_for(l, std::chrono::milliseconds(100), done);
    }
    if (done()) return;
    h.readers.erase(cc);
    l.unlock();
    h.changed.notify_all();
    cc_close_after_replies(cc);
}

int smpp_readop(connectorthread_t *ct, const deadline_t *deadline) {
    char buf[SMPP_READ_BUFSIZE];
    smpp_op_t op;
    // Room for any short_message (at most 254 bytes), message_id and
    // receipted_message_id (at most 65): the text of every submission and
    // receipt and the centre's ids are decoded into it.
    char text[256], id[72], receipted[72];
    auto init = [&] {
        smpp_op_init(&op, buf, sizeof buf);
        vbuf_initbuf(&op.shortmessage, text, sizeof text);
        vbuf_initbuf(&op.messageid, id, sizeof id);
        vbuf_initbuf(&op.receipted_message_id, receipted, sizeof receipted);
    };
    init();
    if (ct == nullptr || ct->cc == nullptr) {
        const int rc = smpp_read_and_process(ct, &op, deadline);
        smpp_op_clear(&op);
        return rc;
    }
    connectorchild_t *cc = ct->cc;
    // A held session is not read: at most a second's wait here, so the
    // reader's loop sees its flags in time; nothing read.
    if (t_holding) {
        const Held held = wait_held(cc, 1000);
        if (held != Held::kOver) {
            if (held == Held::kRefused) refuse_held(ct);
            smpp_op_clear(&op);
            return -1;
        }
    }
    // The requests a busy peer has already sent are taken in one round:
    // their changes are saved with one wait for all; then their answers go
    // to the writer together (never before: an answer tells the peer its
    // request is safe), and only then are the messages forwarded, so that
    // no receipt of one of them races its answer.
    // Messages past the queues' soft limit are paused for together, once
    // the round is saved and before it is answered and forwarded: the
    // answers to the receipts sent on this connection, read behind them,
    // are not held up 100 ms each (which would keep those receipts queued,
    // and the queues past the limit, for good).
    connectors_defer_pause(1);
    ldbstore_defer_begin();
    cc_hold_replies(cc);
    connector_hold_entries();
    int rc;
    t_in_round = true;
    for (int taken = 1;; taken++) {
        rc = smpp_read_and_process(ct, &op, deadline);
        smpp_op_clear(&op);
        if (rc != 0 || taken >= kRoundAtMost || !round_goes_on(ct)) break;
        connector_readok(cc);
        init();
    }
    // Ids taken ahead for requests still waiting serve the next round;
    // with none waiting they are not used.
    t_in_round = false;
    if (seqno_ahead() > 0 && !anything_sent(cc)) seqno_drop_ahead();
    const int saved = ldbstore_defer_end();
    if (saved != 0)
        CCLOG(cc, XLOG_ERROR, "%s: %s changes of the requests just read were not saved, answered as refused\n",
              "smpp_readop", cc->nameno);
    connectors_defer_pause(0);
    cc_release_replies(cc, saved != 0 ? smpp_refuse_unsaved : nullptr);
    connector_release_entries(saved != 0);
    return rc;
}

namespace {

// A receipt with nothing read behind it is handled by the reader itself
// when its worker is idle.
int process_pdu(connectorthread_t *ct, void *p, vbuf_t *msgid) {
    auto *op = static_cast<smpp_op_t *>(p);
    const uint32_t command = op->header.command_id;
    const bool receipt = command == SMPP_DELIVER_SM || command == SMPP_DATA_SM;
    if (receipt) dlr_receipts_inline(!whole_pdu_buffered(ct->cc));
    const int prc = smpp_process(ct, op, msgid);
    if (receipt) dlr_receipts_inline(0);
    return prc;
}

void describe_pdu(connectorchild_t *cc, const smpp_op_t *op, const vbuf_t *msgid, vbuf_t *text) {
    char head[64];
    vbuf_append(text, "incoming ");
    vbuf_append(text, smpp_opname(op->header.command_id));
    snprintf(head, sizeof head, " (0x%08lx)", static_cast<unsigned long>(op->header.command_id));
    vbuf_append(text, head);
    vbuf_append(text, " on ");
    vbuf_append(text, cc->nameno);
    if (vbuf_length(msgid) > 0) {
        vbuf_append(text, " with message ");
        vbuf_appendbuf(text, msgid);
    }
}

constexpr connector_readstep_t kReadStep = {connector_read_as<smpp_op_t, smpp_read_operation>, process_pdu,
                                            connector_describe_as<smpp_op_t, describe_pdu>, nullptr, nullptr, 0};

}  // namespace

int smpp_unbound_answer(const smpp_header_t *request, smpp_header_t *answer) {
    if (request == nullptr || answer == nullptr) return SMPP_UNBOUND_SILENT;
    const uint32_t cmd = request->command_id;
    if (is_bind(cmd)) return SMPP_UNBOUND_LOGIN;
    if (is_response(cmd) || cmd == SMPP_ALERT_NOTIFICATION) return SMPP_UNBOUND_SILENT;
    *answer = smpp_header_t{};
    answer->trn = request->trn;
    answer->command_id = cmd | SMPP_RESP;
    switch (cmd) {
    case SMPP_UNBIND: answer->command_status = SMPP_STATUS_OK; return SMPP_UNBOUND_END;
    case SMPP_QUERY_SM:
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_DATA_SM:
    case SMPP_REPLACE_SM:
    case SMPP_CANCEL_SM:
    case SMPP_ENQUIRE_LINK: answer->command_status = SMPP_STATUS_INVBNDSTS; break;
    default:
        answer->command_id = SMPP_GENERIC_NACK;
        answer->command_status = SMPP_STATUS_INVCMDID;
        break;
    }
    return SMPP_UNBOUND_ANSWER;
}

void smpp_unreadable_answer(const smpp_header_t *request, uint32_t status, smpp_header_t *answer) {
    if (answer == nullptr) return;
    *answer = smpp_header_t{};
    answer->command_id = SMPP_GENERIC_NACK;
    answer->command_status = status;
    answer->trn = request != nullptr ? request->trn : 0;
}

int smpp_read_and_process(connectorthread_t *ct, smpp_op_t *op, const deadline_t *deadline) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    const int rc = connector_read_step(ct, op, deadline, &kReadStep);
    if (rc > 0) {
        smpp_pdudump(cc, &op->header, nullptr, 1);
        smpp_header_t nack;
        smpp_unreadable_answer(&op->header, static_cast<uint32_t>(rc), &nack);
        vbuf_t empty;
        vbuf_init0(&empty);
        smpp_pdudump(cc, &nack, nullptr, 0);
        const int wrc = smpp_push_record(ct, &nack, &empty, nullptr);
        vbuf_freeptr(&empty);
        // The body of a PDU with an invalid length was never read: what
        // follows on the connection cannot be framed any more, so the
        // session ends once the answer is out.
        cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
        return wrc == -2 ? -2 : rc;
    }
    return rc;
}

void smpp_build_response(connectorchild_t *cc, smpp_op_t *respop) {
    if (respop == nullptr) return;
    vbuf_t scratch;
    vbuf_init0(&scratch);
    if (smpp_op_encode(respop, &scratch, cc != nullptr ? cc->interfaceversion : 34) < 0) {
        // What cannot be encoded goes out as a bare system error.
        vbuf_init(&respop->data);
        respop->header.command_status = SMPP_STATUS_SYSERR;
    }
    vbuf_freeptr(&scratch);
    respop->header.datalen = vbuf_length(&respop->data);
    smpp_pdudump(cc, &respop->header, respop, 0);
}

// The client side of a bind: the message centre's answer.  0 when the
// dispatch goes on, 1 when it ends here.
static int client_bind_result(connectorthread_t *ct, smpp_op_t *op) {
    static const char *const kFn = "smpp_process";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const int status = static_cast<int>(op->header.command_status);
    if (c->type == CONNECTOR_TYPE_INCOMING) {
        vbuf_t ip;
        vbuf_init0(&ip);
        mutex_lock(cc->userlock);
        vbuf_append(&ip, nonnull(cc->remoteip));
        mutex_unlock(cc->userlock);
        CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", kFn, cc->nameno,
              vbuf_tostring(&ip));
        vbuf_freeptr(&ip);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 3);
        return 1;
    }
    const int pstate = cc_getproxystate(cc);
    if (status != 0) {
        if (pstate != PROXY_FREE) {
            cc_setreaderstate(cc, OQATHREADSTATE_IDLE);
            cc_setidle(cc);
        } else {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        }
    } else {
        // The centre's name is known before the session counts as bound.
        if (vbuf_length(&op->system_id) > 0) {
            char *id = xstrdup(vbuf_tostring(&op->system_id));
            mutex_lock(cc->userlock);
            char *old = cc->systemid;
            cc->systemid = id;
            mutex_unlock(cc->userlock);
            oqa_free(old);
        }
        smpp_bind(cc, op->header.command_id);
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, 1, 0, vbuf_tostring(&op->system_id));
        __atomic_store_n(&cc->failedconnects, 0, __ATOMIC_RELAXED);
    }
    if (pstate != PROXY_FREE) g_hooks.proxy_login_reply(cc, status);
    __atomic_store_n(&cc->reason, status, __ATOMIC_RELAXED);
    return 0;
}

int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *msgid) {
    static const char *const kFn = "smpp_process";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct_update2(ct, CT_UPDATE_STATE);
    const uint32_t cmd = op->header.command_id;
    const int pflags = cc_getproxyflags(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n",
          kFn, cc->nameno, static_cast<unsigned long>(cmd), op->header.trn,
          static_cast<int>(op->header.command_status), ct->proxy_state, static_cast<unsigned>(pflags));
    smpp_pdudump(cc, &op->header, op, 1);
    if (ct->proxy_state != PROXY_FREE) {
        if (!is_response(cmd) && (pflags & 0x180) != 0) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s proxy shutting down, skipping this\n", kFn, cc->nameno);
            return -1;
        }
        if ((pflags & 0x8) != 0) return g_hooks.raw_process(ct, op);
    }

    char respbuf[SMPP_RESP_BUFSIZE];
    smpp_op_t respop;
    smpp_op_init(&respop, respbuf, sizeof respbuf);
    respop.header.trn = op->header.trn;
    respop.header.command_id = is_response(cmd) ? cmd : cmd | SMPP_RESP;
    respop.header.command_status = 0;
    connectorresp_t resp{0, nullptr, &respop};

    if (c->esmclass_clearmask != 0 && op->esm_class >= 0) op->esm_class &= ~c->esmclass_clearmask;

    const bool bound = ct->state == OQATHREADSTATE_BOUND;
    int event = CSM_EVENT_NONE;
    int event_status = 0;
    bool answer = !is_response(cmd);
    int respstatus = static_cast<int>(op->header.command_status);
    bool unbind_resp = false;
    // Before the bind a request is answered as the table of unbound
    // sessions says (the waiting room answers from the same table); only a
    // bind and an unbind go on below.
    bool dispatch = true;
    if (!bound && answer) {
        const int unbound = smpp_unbound_answer(&op->header, &respop.header);
        dispatch = unbound == SMPP_UNBOUND_LOGIN || unbound == SMPP_UNBOUND_END;
        if (unbound == SMPP_UNBOUND_SILENT) answer = false;
    }
    if (dispatch) switch (cmd) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER: smpp_handle_login(cc, op, &resp); break;
    case SMPP_QUERY_SM:
        respop.header.command_status =
            bound ? static_cast<uint32_t>(g_hooks.query(ct, op, &resp)) : SMPP_STATUS_INVBNDSTS;
        break;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_DATA_SM: {
        int status;
        if (!smpp_can_receive(ct))
            status = SMPP_STATUS_INVBNDSTS;
        else if (op->esm_class > 0 && (op->esm_class & 0x3C) != 0)
            status = g_hooks.receive_receipt(ct, op, &resp);
        else if (cc_check_credits(cc) != 0)
            status = SMPP_STATUS_SYSERR;
        else
            status = g_hooks.receive_message(ct, op, &resp);
        respop.header.command_status = static_cast<uint32_t>(status);
        break;
    }
    case SMPP_UNBIND:
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, 1, 0, nullptr);
        __atomic_store_n(&cc->unbindreceived, op->header.trn, __ATOMIC_RELAXED);
        event = CSM_EVENT_GOT_UNBIND_REQUEST;
        break;
    case SMPP_REPLACE_SM:
        respop.header.command_status =
            bound ? static_cast<uint32_t>(g_hooks.replace(ct, op, &resp)) : SMPP_STATUS_INVBNDSTS;
        break;
    case SMPP_CANCEL_SM:
        respop.header.command_status =
            bound ? static_cast<uint32_t>(g_hooks.cancel(ct, op, &resp)) : SMPP_STATUS_INVBNDSTS;
        break;
    case SMPP_ENQUIRE_LINK:
        if (!bound) respop.header.command_status = SMPP_STATUS_INVBNDSTS;
        break;
    case SMPP_ALERT_NOTIFICATION: answer = false; break;
    case SMPP_RESP | SMPP_REPLACE_SM:
    case SMPP_RESP | SMPP_CANCEL_SM:
    case SMPP_RESP | SMPP_ENQUIRE_LINK:
    case SMPP_GENERIC_NACK: break;
    case SMPP_RESP | SMPP_BIND_RECEIVER:
    case SMPP_RESP | SMPP_BIND_TRANSMITTER:
    case SMPP_RESP | SMPP_BIND_TRANSCEIVER:
        if (client_bind_result(ct, op) != 0) {
            smpp_op_clear(&respop);
            return 0;
        }
        event = CSM_EVENT_GOT_BIND_RESPONSE;
        event_status = static_cast<int>(op->header.command_status);
        break;
    case SMPP_RESP | SMPP_QUERY_SM: respstatus = smpp_statustozrp(op->message_state); break;
    case SMPP_RESP | SMPP_SUBMIT_SM:
    case SMPP_RESP | SMPP_DELIVER_SM:
    case SMPP_RESP | SMPP_DATA_SM:
        if ((connector_getflags(c, 0) & CF0_HEXID) != 0) g_hooks.hex_to_decimal(ct, &op->messageid);
        break;
    case SMPP_RESP | SMPP_UNBIND:
        cc_setreaderstate(cc, OQATHREADSTATE_IDLE);
        cc_setstate(cc, OQATHREADSTATE_CONNECTED);
        cc_setflags(cc, CCF_ABORT);
        unbind_resp = true;
        event = CSM_EVENT_GOT_UNBIND_RESPONSE;
        break;
    default:
        if (!is_response(cmd)) {
            respop.header.command_id = SMPP_GENERIC_NACK;
            respop.header.command_status = SMPP_STATUS_INVCMDID;
        }
        break;
    }

    int64_t owed = -1;
    if (resp.qe != nullptr) {
        if (respop.header.command_status == 0) {
            submit_received(ct, &resp, op, msgid, &owed);
        } else {
            // Refused before the intake: the entry goes with the refusal.
            qe_free0(resp.qe);
            resp.qe = nullptr;
            resp.delayed = 0;
        }
    }

    int rc = 0;
    if (is_response(cmd)) {
        connector_handle_response(ct, op->header.trn, static_cast<int>(cmd & ~SMPP_RESP),
                                  static_cast<int>(op->header.command_status),
                                  vbuf_length(&op->messageid) > 0 ? vbuf_tostring(&op->messageid) : nullptr,
                                  respstatus, nullptr, unbind_resp ? 1 : 0);
    } else if (answer && !resp.delayed) {
        smpp_build_response(cc, &respop);
        rc = push_answer(ct, &respop.header, &respop.data, nullptr, owed);
        owed = -1;
        if (is_bind(cmd) && respop.header.command_status == 0) {
            event = CSM_EVENT_BIND_RESPONSE_SENT;
        }
    }
    // Not answered here after all: nothing is owed.
    if (owed >= 0) connector_answer_given(cc, owed);
    smpp_op_clear(&respop);
    if (event != CSM_EVENT_NONE) post_event(cc, event, event_status);
    return rc;
}

// ---- binds --------------------------------------------------------------------------

void smpp_handle_login(connectorchild_t *cc, smpp_op_t *op, connectorresp_t *resp) {
    if (cc == nullptr || op == nullptr || resp == nullptr || resp->respop == nullptr) return;
    resp->respop->header.command_status = static_cast<uint32_t>(smpp_do_login(cc, op, resp->respop));
    smpp_build_login_respop(cc, resp->respop);
}

int smpp_do_login(connectorchild_t *cc, smpp_op_t *op, smpp_op_t *) {
    static const char *const kFn = "smpp_do_login";
    connector_t *c = cc->connector;
    if (cc_getstate(cc) == OQATHREADSTATE_BOUND) return SMPP_STATUS_ALYBND;
    cc->interfaceversion = hex2dec(op->interface_version >= 0 ? op->interface_version : 0x33);
    CCLOG(cc, XLOG_DEBUG, "%s: %s bind version %d\n", kFn, cc->nameno, cc->interfaceversion);
    if ((connector_getflags(c, 1) & CF1_INTERFACEVERSION_GIVEN) != 0 && c->interfaceversion > 0 &&
        c->interfaceversion < cc->interfaceversion) {
        CCLOG(cc, XLOG_INFO, "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n",
              kFn, cc->nameno, cc->interfaceversion, c->interfaceversion);
        return SMPP_STATUS_BINDFAIL;
    }
    const int login =
        connector_user_hooks()->accessuser_login(cc, vbuf_tostring(&op->system_id), vbuf_tostring(&op->password));
    if (login != 0) {
        // The session ends after the refusal is on the wire.
        cc_close_after_replies(cc);
        return SMPP_STATUS_INVPASWD;
    }
    smpp_bind(cc, op->header.command_id);
    post_event(cc, CSM_EVENT_GOT_BIND_REQUEST, 0);
    return SMPP_STATUS_OK;
}

void smpp_build_login_respop(connectorchild_t *cc, smpp_op_t *respop) {
    connector_t *c = cc->connector;
    vbuf_init(&respop->system_id);
    if (respop->header.command_status == 0)
        vbuf_append(&respop->system_id, nonnull(connector_option_get(c, ZRP_KEY_USERNAME)));
    respop->sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
}

void smpp_bind(connectorchild_t *cc, uint32_t command_id) {
    static const char *const kFn = "smpp_bind";
    if (cc == nullptr) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s state was %d bind type %d\n", kFn, cc->nameno, cc_getstate(cc),
          cc_getbindtype(cc));
    int type;
    switch (command_id & ~SMPP_RESP) {
    case SMPP_BIND_TRANSMITTER: type = BINDTYPE_TX; break;
    case SMPP_BIND_TRANSCEIVER: type = BINDTYPE_TRX; break;
    default: type = BINDTYPE_RX; break;
    }
    // The type first: whoever sees the session bound sees what it may do.
    cc_setbindtype(cc, type);
    cc_setstate(cc, OQATHREADSTATE_BOUND);
    if (type == BINDTYPE_RX || type == BINDTYPE_TRX) post_event(cc, CSM_EVENT_CAN_RECEIVE, 0);
    CCLOG(cc, XLOG_DEBUG, "%s: %s now has bind type %d\n", kFn, cc->nameno, type);
}

int smpp_can_receive(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int ret = ct->state == OQATHREADSTATE_BOUND ? 1 : 0;
    if (c->type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_RX) ret = 0;
    if (c->type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_TX) ret = 0;
    if ((ct->cc_flags & CCF_UNBINDING) != 0) ret = 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d flags 0x%02x => ret %d\n",
          "smpp_can_receive", cc->nameno, c->mode, static_cast<int>(ct->bindtype),
          static_cast<unsigned>(ct->cc_flags), ret);
    return ret;
}

// ---- delayed answers ------------------------------------------------------------------

smpp_pd_t *smpp_pd_create(uint32_t operation, int trn, connectorchild_t *cc) {
    auto *pd = static_cast<smpp_pd_t *>(oqa_malloc(sizeof(smpp_pd_t)));
    if (pd == nullptr) return nullptr;
    pd->operation = operation;
    pd->trn = trn;
    pd->cc = cc;
    return pd;
}

void smpp_pd_free(void *pd) { oqa_free(pd); }

}  // extern "C"
