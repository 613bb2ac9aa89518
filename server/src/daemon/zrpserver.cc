/*
 * Serves ZRP client sessions over a connection and builds the information lists that some requests
 * ask for. zrp_server loops on one connection: read_request takes a frame, dispatch picks the
 * handler by operation number, and the handler answers through post with that number plus
 * ZRP_RESPONSE. The Session object carries the user, the message being held and the end flag,
 * which any handler can set to stop the loop once its work is done. A LOGON with a user name must
 * succeed before the other operations, apart from LOGOFF, reach their handlers. Messages are
 * delivered in pull mode, and their outcome goes through zrpserver_confirmqe. zrpserver_install
 * hooks all this into the engine, so it has to run before ZRP connections are served.
 */
#include "daemon/zrpserver.h"

#include <ctype.h>
#include <errno.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/protocol.h"
#include "base/vbuf.h"
#include "base/xtime.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "daemon/connectorgroup.h"
#include "daemon/credit.h"
#include "daemon/pb.h"
#include "engine/qehold.h"
#include "daemon/zavdctl.h"
#include "daemon/zrpsubmit.h"
#include "engine/connectoradmin.h"
#include "engine/connectorlog.h"
#include "engine/connectorqueue.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorresponse.h"
#include "engine/connectorserver.h"
#include "engine/connectorsession.h"
#include "engine/connectortext.h"
#include "engine/connectorwait.h"
#include "engine/orphans.h"
#include "engine/qstats.h"
#include "engine/routelog.h"
#include "model/dbresult.h"
#include "model/zrpframe.h"
#include "plugin/httpplugin.h"
#include "plugin/plugin.h"
#include "store/db.h"

namespace {

// Used when a listing request has no QUEUESIZE at all; an explicit 0 is kept as 0.
constexpr int kDefaultListSize = 100;
// Most messages a listing answers with, whatever the client asks.
constexpr int kMaxListSize = 10000;

// Outside text (user names, ids) in a log line: control bytes escaped and
// the length capped, so a client cannot forge or flood log lines.
std::string shown(const char *text) {
    std::string out;
    if (text == nullptr) return out;
    // The cap is tested before each byte, so an escape begun at 127 characters still goes in whole
    // and the result can reach 131. The text "a", line feed, "b" comes out as a\x0Ab. The
    // backslash is escaped too, so that a typed \x0A cannot be mistaken for a real escape. Bytes
    // from 0x80 up pass unchanged, which keeps UTF-8 names readable.
    for (const char *p = text; *p != '\0' && out.size() < 128; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Borrows the child's stream for one operation.
class Stream {
public:
    // get() yields null when there is no child, no descriptor or no buffer, so callers have to
    // test it before they read or write.
    explicit Stream(connectorchild_t *cc) : fd_(cc != nullptr ? cc->FD : nullptr), fb_(fd_ != nullptr ? fd_fb_get(fd_) : nullptr) {}
    ~Stream() {
        if (fb_ != nullptr) fd_fb_release(fd_, fb_);
    }
    // A copy would release the same buffer a second time in its destructor.
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    BUFF *get() const { return fb_; }

private:
    // Must stay declared before fb_: members are initialised in declaration order, and fb_ is
    // obtained from fd_.
    FaxData *fd_;
    BUFF *fb_;
};

// What the server keeps of one session.
struct Session {
    connectorthread_t *ct = nullptr;
    connectorchild_t *cc = nullptr;
    std::string user;     // empty until a successful LOGON
    QE *held = nullptr;   // GETFIRSTMESSAGE's message until CONFIRMMESSAGE
    bool end = false;     // the session is to end after this operation
    bool logged_in() const { return !user.empty(); }
    // The log-on test comes first, so a session without a user is refused before the permission
    // mask is even looked at.
    bool allowed(int mask) const { return logged_in() && connector_havepermission(cc, mask) != 0; }
};

// Sends one answer. With a null holder, zrp_post_operation builds an answer that has only the
// RETCODE; with a holder, retcode is not put into the frame, so the caller must have added RETCODE
// itself. The return value is always 0: a failed write shows only in s.end.
int post(Session &s, int op, zrp_oh_t *holder, int retcode) {
    if (zrp_post_operation(s.cc, op + ZRP_RESPONSE, holder, retcode) != 0) s.end = true;
    return 0;
}

// A whole decimal number; def when absent, false when not a number.
bool int_option(const zrp_oh_t *oh, int key, int def, int *out) {
    // On failure *out is left as it was, so callers must not use it after a false result.
    const char *v = zrp_oh_get(oh, key);
    if (v == nullptr) {
        *out = def;
        return true;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not reset it, so an old ERANGE would make a good
    // number look bad.
    errno = 0;
    const long n = strtol(v, &end, 10);
    // An empty value stops at its own start and is refused, and "12x" is refused for the rest
    // behind the digits. The range is symmetric: -2147483647 passes, -2147483648 does not.
    if (end == v || *end != '\0' || errno == ERANGE || n < -0x7FFFFFFFL || n > 0x7FFFFFFFL) return false;
    *out = static_cast<int>(n);
    return true;
}

// Folds an absent and an empty option into null, so that handlers need only one test. The pointer
// given is the pointer returned; no copy is made.
const char *nonempty(const char *text) { return text != nullptr && *text != '\0' ? text : nullptr; }

// ---- log-on -------------------------------------------------------------------------

void handle_login(Session &s, const zrp_oh_t *req) {
    static const char *const kFn = "zrp_handle_login";
    connectorchild_t *cc = s.cc;
    const char *user = zrp_oh_get(req, ZRP_KEY_USERNAME);
    const char *password = zrp_oh_get(req, ZRP_KEY_PASSWORD);
    // A second LOGON on the same connection first logs the old user out. If the new one is then
    // refused, the session is left without a user instead of going on under the previous name.
    if (s.logged_in()) {
        connector_logout(cc);
        s.user.clear();
    }
    const int rc = accessuser_login(cc, user != nullptr ? user : "", password != nullptr ? password : "");
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, rc);
    if (rc == 0) {
        // Without a user name (a connector without users) nothing but
        // LOGON and LOGOFF is served.
        s.user = user != nullptr ? user : "";
        char version[VERSION_BUFSIZE];
        std::string v = version_get(version, ZAV_RELEASE);
        // Keeps what stands before the first slash: "4.2/abc" becomes "4.2" and is sent as
        // "ZAV4.2". Without a slash, find returns npos and substr keeps the whole text.
        v = v.substr(0, v.find('/'));
        zrp_option_add(&reply, ZRP_KEY_SYSTEMTYPE, ("ZAV" + v).c_str());
        zrp_option_add(&reply, ZRP_KEY_CHARCODE, "UTF-8");
        const std::string server = zavd_servername();
        if (!server.empty()) zrp_option_add(&reply, ZRP_KEY_NAME, server.c_str());
        zrpserver_add_current_credit(cc, &reply);
        std::string clientconfig, remoteip;
        int perms = 0;
        // userlock is held while cc->au is followed, and the lock of the account is taken inside
        // it; code that needs both must take them in this order, or two threads can block each
        // other. The values are copied out so that the reply is built with neither lock held.
        mutex_lock(cc->userlock);
        if (cc->au != nullptr) {
            mutex_lock(cc->au->lock);
            if (cc->au->clientconfig != nullptr) clientconfig = cc->au->clientconfig;
            perms = cc->au->perms;
            mutex_unlock(cc->au->lock);
        }
        if (cc->remoteip != nullptr) remoteip = cc->remoteip;
        mutex_unlock(cc->userlock);
        if (!clientconfig.empty()) zrp_option_add(&reply, ZRP_KEY_CLIENTCONFIG, clientconfig.c_str());
        if (!remoteip.empty()) zrp_option_add(&reply, ZRP_KEY_REMOTEIP, remoteip.c_str());
        // Comparing with the full mask asks for every bit of AU_PERM_ADMIN; a plain test for
        // non-zero would accept a part of them if the mask has more than one.
        if ((perms & AU_PERM_ADMIN) == AU_PERM_ADMIN) zrp_option_addint(&reply, ZRP_KEY_ISADMIN, 1);
        zrp_option_addint(&reply, ZRP_KEY_USERRESPONSECODE, perms);
    } else {
        CCLOG(cc, XLOG_INFO, "%s: %s logon refused with %d\n", kFn, cc->nameno, rc);
        // The flag only stops the loop in zrp_server after this operation, so the refusal below is
        // still sent to the client.
        s.end = true;
    }
    post(s, ZRP_OP_LOGON, &reply, rc);
}

// ---- submissions ----------------------------------------------------------------------

// One message of a SENDMESSAGE or a batch item: 0 or the result code.
int submit(Session &s, zrp_oh_t *options, qeid_t *id) {
    // The limit is tested before anything is queued, so a busy answer means that the message was
    // not taken and the client can send it again. A child without a connector has no such limit to
    // test.
    if (s.cc->connector != nullptr && connectors_totalqueuesizeexceeded(s.cc->connector, s.ct)) return ZRP_RC_BUSY;
    return job_to_queue(s.cc, options, id, 1);
}

void handle_send_message(Session &s, zrp_oh_t *req) {
    qeid_t id{};
    const int rc = submit(s, req, &id);
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, rc);
    // id starts zeroed, so an empty first byte means that job_to_queue accepted the message
    // without filling in an id. The client then gets "0", and a successful answer has an ID in
    // either case.
    if (rc == 0) zrp_option_add(&reply, ZRP_KEY_ID, id.s[0] != '\0' ? id.s : "0");
    zrpserver_add_current_credit(s.cc, &reply);
    post(s, ZRP_OP_SENDMESSAGE, &reply, rc);
}

// Batch mode after BEGINBATCH_RESP.
void process_batch(Session &s) {
    // Reads byte by byte with two states. Outside an item, bytes are skipped until STX; inside,
    // they are collected until ETX, then parsed and submitted. Items get no answers of their own:
    // the single ENDBATCH answer carries the first non-zero result, so items that end with 0, 5, 0
    // and 7 give 5.
    static const char *const kFn = "zrp_process_batch";
    connectorchild_t *cc = s.cc;
    int first = 0;
    int items = 0;
    vbuf_t item;
    vbuf_init0(&item);
    bool collecting = false;
    bool broken = false;
    {
        // The block ends the borrowing of the stream before post borrows it again for the answer.
        Stream stream(cc);
        BUFF *fb = stream.get();
        for (;;) {
            if (fb == nullptr) {
                broken = true;
                break;
            }
            char c = 0;
            deadline_t deadline;
            // Set anew for each byte, so it limits how long the client may stay silent and not how
            // long the batch may take. deadline_init counts in tenths of a second, hence the
            // factor 10.
            deadline_init(ZRP_ANSWER_SECS * 10, &deadline);
            const int n = xbreadt(fb, &c, 1, &deadline);
            if (n <= 0) {
                // A client that stops sending or goes away ends the batch;
                // one that stopped inside an item leaves a stream that
                // cannot be read on.
                if (n == -2 || collecting) broken = true;
                CCLOG(cc, XLOG_DEBUG, "%s: %s batch ended by %s\n", kFn, cc->nameno, n == -2 ? "close" : "time-out");
                break;
            }
            if (!collecting) {
                if (c == ZRP_STX) {
                    collecting = true;
                    vbuf_init(&item);
                }
                continue;
            }
            if (c == ZRP_ETX) {
                collecting = false;
                zrp_oh_owner options;
                if (zrp_process_chunk(&item, &options) < 0) {
                    // An item that cannot be parsed is not counted in items, but it does not stop
                    // the batch: its ETX was seen, so the next STX is found as usual.
                    if (first == 0) first = ZRP_RC_INVALID_MESSAGE;
                    continue;
                }
                qeid_t id{};
                const int rc = submit(s, &options, &id);
                ++items;
                if (rc != 0 && first == 0) first = rc;
                continue;
            }
            vbuf_appendbyte(&item, c);
            // The length is exactly 4 only once per item, so the test for the operation number
            // runs once, as soon as the three digits and one byte behind them are in. Testing on
            // every byte would be wasted work, since the number stands at the start.
            if (vbuf_length(&item) == 4) {
                const char *p = vbuf_tostring(&item);
                if (p[0] == '0' && p[1] == '0' && p[2] == '5') {
                    // ENDBATCH: the rest of its frame is taken off the
                    // stream, so the next read starts at a frame.
                    while (xbreadt(fb, &c, 1, &deadline) == 1 && c != ZRP_ETX) {
                    }
                    break;
                }
            }
            // Tested after the byte is stored, so the buffer grows to at most one byte over the
            // limit. The rest of the item is still on its way, which is why the stream counts as
            // broken.
            if (vbuf_length(&item) > ZRP_MAX_BATCH_ITEM) {
                CCLOG(cc, XLOG_WARNING, "%s: %s batch item longer than %d bytes\n", kFn, cc->nameno,
                      ZRP_MAX_BATCH_ITEM);
                if (first == 0) first = ZRP_RC_INVALID_MESSAGE;
                broken = true;
                break;
            }
        }
    }
    vbuf_freeptr(&item);
    CCLOG(cc, XLOG_DEBUG, "%s: %s %d items, first result %d\n", kFn, cc->nameno, items, first);
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, first);
    zrpserver_add_current_credit(cc, &reply);
    post(s, ZRP_OP_ENDBATCH, &reply, first);
    // Set after the answer, so the client still learns the first result before the connection
    // ends.
    if (broken) s.end = true;
}

// ---- refresh and reload -----------------------------------------------------------

void do_reload(Session &s, int closeall, int op) {
    // Serves both REFRESH, with closeall 1, and RELOAD, with closeall 0. The answer 10 is the one
    // the handlers here give when a permission is lacking.
    static const char *const kFn = "zrp_do_reload";
    if (!s.allowed(AU_PERM_REFRESH)) {
        post(s, op, nullptr, 10);
        return;
    }
    // Capturing has to start before the refresh, because the messages logged during it are what
    // the client gets back, one MESSAGE option per line.
    log_capture();
    const int rc = zavd_refresh(closeall, s.cc);
    pbuf_t *lines = log_get_captured();
    const int n = lines != nullptr ? pbuf_size(lines) : 0;
    CCLOG(s.cc, XLOG_DEBUG2, "%s: %s captured %d log messages\n", kFn, s.cc->nameno, n);
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, rc);
    for (int i = 0; i < n; ++i) {
        const char *line = static_cast<const char *>(pbuf_getat(lines, i));
        if (line == nullptr) continue;
        size_t len = strlen(line);
        // Trailing blanks and line ends are cut by shortening the length, without touching the
        // captured text. This matters beyond looks: a value with a line break would be left out of
        // the frame by zrp_post_operation.
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' ' ||
                           line[len - 1] == '\t'))
            --len;
        zrp_option_add2(&reply, ZRP_KEY_MESSAGE, line, static_cast<int>(len));
    }
    if (lines != nullptr) pbuf_free(lines);
    post(s, op, &reply, rc);
}

// ---- queues -------------------------------------------------------------------------

void handle_list(Session &s, const zrp_oh_t *req, int op) {
    // Stays null for GETORPHANS, and connectorqueue_collect then gets no connector name.
    // GETCONNECTORQUEUE must name a known connector: 2 is answered for a missing name, 5 for an
    // unknown one.
    connector_t *c = nullptr;
    if (op == ZRP_OP_GETCONNECTORQUEUE) {
        const char *name = nonempty(zrp_oh_get(req, ZRP_KEY_CONNECTOR));
        if (name == nullptr) {
            post(s, op, nullptr, 2);
            return;
        }
        c = connector_getbyname(name);
        if (c == nullptr) {
            post(s, op, nullptr, 5);
            return;
        }
    }
    int max = 0;
    if (!int_option(req, ZRP_KEY_QUEUESIZE, kDefaultListSize, &max)) {
        post(s, op, nullptr, 2);
        return;
    }
    // A request for 50000 is served as 10000 and one for -3 as 0; neither is answered with an
    // error.
    max = std::clamp(max, 0, kMaxListSize);
    // An ordinary user lists only its own messages, whatever it names.
    const char *asked = nonempty(zrp_oh_get(req, ZRP_KEY_USERNAME));
    // dispatch lets only sessions with a user name get here, so s.user is not empty for an
    // ordinary user. With AU_PERM_SEE_ALL, asked may be null, which the call below turns into an
    // empty string.
    const char *user = connector_havepermission(s.cc, AU_PERM_SEE_ALL) ? asked : s.user.c_str();
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, 0);
    const int n = connectorqueue_collect(s.ct, c != nullptr ? c->name : nullptr, user != nullptr ? user : "", max,
                                         nullptr, &reply);
    // The count is known only after collecting, so it stands behind the listed messages in the
    // answer.
    zrp_option_addint(&reply, ZRP_KEY_QUEUESIZE, n);
    post(s, op, &reply, 0);
}

void handle_delete(Session &s, const zrp_oh_t *req) {
    // Picks one of three jobs from the options present. An ID wins over a CONNECTOR, which then is
    // not looked at; with neither, the orphans are cleared. isadmin goes along with the session's
    // user, so the deleting code can tell whose messages may go.
    const int isadmin = connector_havepermission(s.cc, AU_PERM_DELETE_ANY);
    const char *id = nonempty(zrp_oh_get(req, ZRP_KEY_ID));
    const char *name = nonempty(zrp_oh_get(req, ZRP_KEY_CONNECTOR));
    int rc = ZRP_RC_WRONG_STATE;
    if (id != nullptr) {
        rc = connector_delete_message(s.cc, id, s.user.c_str(), isadmin);
    } else if (name != nullptr) {
        connector_t *c = connector_getbyname(name);
        if (c == nullptr) {
            rc = -1;
        } else {
            // The answer tells how many went.
            const int n = connector_deletemessages(c, s.user.c_str(), isadmin);
            // Zero or more is a count and is sent as QUEUESIZE with RETCODE 0; a negative number
            // is a result code and is passed on by the common answer at the end.
            if (n >= 0) {
                zrp_oh_owner reply;
                zrp_option_addint(&reply, ZRP_KEY_RETCODE, 0);
                zrp_option_addint(&reply, ZRP_KEY_QUEUESIZE, n);
                post(s, ZRP_OP_DELETEMESSAGE, &reply, 0);
                return;
            }
            rc = n;
        }
    } else {
        rc = orphans_clear(s.cc);
    }
    post(s, ZRP_OP_DELETEMESSAGE, nullptr, rc);
}

void handle_move(Session &s, const zrp_oh_t *req) {
    static const char *const kFn = "zrpserver_movemessage";
    if (!s.allowed(AU_PERM_MOVE)) {
        post(s, ZRP_OP_MOVEMESSAGE, nullptr, 10);
        return;
    }
    // Both connectors have to be found before any message is touched; a missing or unknown name on
    // either side is answered with 5.
    connector_t *from = connector_getbyname(nonempty(zrp_oh_get(req, ZRP_KEY_CONNECTOR)));
    connector_t *to = connector_getbyname(nonempty(zrp_oh_get(req, ZRP_KEY_OUTCONNECTOR)));
    if (from == nullptr || to == nullptr) {
        post(s, ZRP_OP_MOVEMESSAGE, nullptr, 5);
        return;
    }
    pbuf_t *ids = pbuf_create(8, 8, nullptr);
    // A request may repeat ID, and all of them are collected. Without one the list stays empty,
    // which stands for all messages of the source connector.
    zrp_option_getpbuf(req, ZRP_KEY_ID, ids);
    CCLOG(s.cc, XLOG_DEBUG, "%s: %s messages to move (0=all): %d\n", kFn, s.cc->nameno, pbuf_size(ids));
    const int n = connector_movemessages(s.cc, from, to, ids);
    pbuf_free(ids);
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, 0);
    zrp_option_addint(&reply, ZRP_KEY_QUEUESIZE, n);
    post(s, ZRP_OP_MOVEMESSAGE, &reply, 0);
}

void handle_reschedule(Session &s, const zrp_oh_t *req) {
    const char *id = nonempty(zrp_oh_get(req, ZRP_KEY_ID));
    int delay = 0;
    int rc = ZRP_RC_WRONG_STATE;
    // The branches are in order of need: an id must be there, the delay must be a number, and only
    // then is a held message tried. The delay is checked even though a held message does not use
    // it.
    if (id == nullptr) {
        rc = ZRP_RC_NO_ID;
    } else if (!int_option(req, ZRP_KEY_DELTIME, 0, &delay)) {
        rc = ZRP_RC_MISSING_ARGUMENT;
    } else if (connector_havepermission(s.cc, AU_PERM_RESCHEDULE_ANY) && qehold_release(id) == 0) {
        // A held message (see qehold.h) goes on its way at once.
        rc = 0;
    } else {
        rc = ct_reschedule_message(s.ct, connector_havepermission(s.cc, AU_PERM_RESCHEDULE_ANY), id, delay,
                                   nonempty(zrp_oh_get(req, ZRP_KEY_CONNECTOR)));
    }
    post(s, ZRP_OP_RESCHEDULEMESSAGE, nullptr, rc);
}

void handle_query(Session &s, const zrp_oh_t *req) {
    zrp_oh_owner reply;
    const int rc = connector_query_message(s.cc, nonempty(zrp_oh_get(req, ZRP_KEY_ID)), &reply, s.user.c_str(),
                                           connector_havepermission(s.cc, AU_PERM_SEE_ALL));
    if (rc != 0) {
        post(s, ZRP_OP_QUERYMESSAGE, nullptr, rc);
        return;
    }
    // A second list is built so that RETCODE comes first. zrpserver_append_option adds duplicates
    // and drops deleted options, so each of the two lists owns and frees its own.
    zrp_oh_owner out;
    zrp_option_addint(&out, ZRP_KEY_RETCODE, 0);
    for (int i = 0; i < reply.noptions; ++i) zrpserver_append_option(reply.options[i], &out);
    post(s, ZRP_OP_QUERYMESSAGE, &out, 0);
}

// ---- pull mode ----------------------------------------------------------------------

QE *take_next(Session &s) {
    // Can return null, which both callers treat as no message waiting and still answer with
    // RETCODE 0.
    ct_update(s.ct);
    return ct_getqeorwait(s.ct, 0, nullptr);
}

void handle_request_message(Session &s, const zrp_oh_t *req) {
    int want = 0;
    if (!int_option(req, ZRP_KEY_QUEUESIZE, 0, &want)) {
        post(s, ZRP_OP_REQUESTMESSAGE, nullptr, 2);
        return;
    }
    // QUEUESIZE only says whether the client wants a message: 5 still fetches one, 0 just asks for
    // the size. The message is taken before the size is read for the answer below.
    QE *qe = want > 0 ? take_next(s) : nullptr;
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, 0);
    zrp_option_addint(&reply, ZRP_KEY_QUEUESIZE, connectorchild_queuesize(s.cc));
    post(s, ZRP_OP_REQUESTMESSAGE, &reply, 0);
    if (qe == nullptr) return;
    // The answer could not be written, so sending the message is pointless. Confirming it without
    // an answer gives it to the retry handling, so it is not lost.
    if (s.end) {
        zrpserver_confirmqe(s.cc, nullptr, qe);
        return;
    }
    // The message travels as a SENDMESSAGE operation of its own, after the answer to the request,
    // and the call waits for the client's reply. It returns nothing, so the socket is checked
    // afterwards to find out whether the session can go on.
    zrpserver_sendmessage(s.ct, qe);
    if (cc_socket_closed(s.cc)) s.end = true;
}

void handle_get_first(Session &s) {
    // A session holds one message at a time. Taking another would overwrite s.held and lose the
    // first one, so the client has to confirm before it may ask again.
    if (s.held != nullptr) {
        post(s, ZRP_OP_GETFIRSTMESSAGE, nullptr, 6);
        return;
    }
    QE *qe = take_next(s);
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, 0);
    if (qe != nullptr) zrpserver_appendqe_to(s.cc, qe, &reply);
    zrp_option_addint(&reply, ZRP_KEY_QUEUESIZE, connectorchild_queuesize(s.cc));
    // Stored before the answer is sent: if the write fails, the session still has the message and
    // zrp_server gives it back when the loop ends.
    s.held = qe;
    post(s, ZRP_OP_GETFIRSTMESSAGE, &reply, 0);
}

void handle_confirm(Session &s, const zrp_oh_t *req) {
    if (s.held == nullptr) {
        post(s, ZRP_OP_CONFIRMMESSAGE, nullptr, 6);
        return;
    }
    const char *id = zrp_oh_get(req, ZRP_KEY_ID);
    // The id must be that of the held message. On a mismatch the message stays held, so the client
    // can try again with the right id.
    if (id == nullptr || strcmp(id, qe_id_s(s.held)) != 0) {
        post(s, ZRP_OP_CONFIRMMESSAGE, nullptr, 7);
        return;
    }
    QE *qe = s.held;
    // Cleared before the message is handed on, because zrpserver_confirmqe gives it away; a
    // pointer left here would be given back to the queue a second time at the end of the session.
    s.held = nullptr;
    // The request itself serves as the delivery answer. Unless it has RETCODE 0, the message goes
    // to the retry handling, and CONFIRMMESSAGE is answered with 0 in either case.
    zrpserver_confirmqe(s.cc, req, qe);
    post(s, ZRP_OP_CONFIRMMESSAGE, nullptr, 0);
}

// ---- administration ---------------------------------------------------------------

void handle_connector_info(Session &s, const zrp_oh_t *req) {
    const char *name = nonempty(zrp_oh_get(req, ZRP_KEY_CONNECTOR));
    // Without a name it stays null, and zrp_genconnectorinfo then lists all connectors. A name
    // that is given but unknown is an error and does not fall back to the full list.
    connector_t *c = nullptr;
    if (name != nullptr) {
        c = connector_getbyname(name);
        if (c == nullptr) {
            post(s, ZRP_OP_GETCONNECTORINFO, nullptr, 5);
            return;
        }
    }
    zrp_oh_owner reply(64);
    zrp_genconnectorinfo(c, &reply, s.ct->now.tv_sec);
    post(s, ZRP_OP_GETCONNECTORINFO, &reply, 0);
}

void handle_hold(Session &s, const zrp_oh_t *req) {
    if (!s.allowed(AU_PERM_HOLD)) {
        post(s, ZRP_OP_CONNECTORHOLD, nullptr, 10);
        return;
    }
    const char *name = nonempty(zrp_oh_get(req, ZRP_KEY_CONNECTOR));
    if (name == nullptr) {
        post(s, ZRP_OP_CONNECTORHOLD, nullptr, 2);
        return;
    }
    connector_t *c = connector_getbyname(name);
    if (c == nullptr) {
        post(s, ZRP_OP_CONNECTORHOLD, nullptr, 5);
        return;
    }
    // An absent STATUS counts as 0. The answer returns the status that was asked for, not one read
    // back from the connector.
    int status = 0;
    if (!int_option(req, ZRP_KEY_STATUS, 0, &status)) {
        post(s, ZRP_OP_CONNECTORHOLD, nullptr, 2);
        return;
    }
    connector_hold(s.cc, c, status);
    zrp_oh_owner reply;
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, 0);
    zrp_option_addint(&reply, ZRP_KEY_STATUS, status);
    post(s, ZRP_OP_CONNECTORHOLD, &reply, 0);
}

void handle_db_request(Session &s, const zrp_oh_t *req) {
    if (!s.allowed(AU_PERM_DBREQUEST)) {
        post(s, ZRP_OP_DBREQUEST, nullptr, 10);
        return;
    }
    const char *db = nonempty(zrp_oh_get(req, ZRP_KEY_DBNAME));
    const char *sql = nonempty(zrp_oh_get(req, ZRP_KEY_DBSQL));
    if (db == nullptr || sql == nullptr) {
        post(s, ZRP_OP_DBREQUEST, nullptr, 5);
        return;
    }
    zrp_oh_owner reply(64);
    const int rc = do_dbrequest(db, sql, &reply);
    // The result is known only after the rows have been fetched, so RETCODE comes last here. Rows
    // collected before an error are sent along with it.
    zrp_option_addint(&reply, ZRP_KEY_RETCODE, rc);
    post(s, ZRP_OP_DBREQUEST, &reply, rc);
}

void handle_db_info(Session &s, const zrp_oh_t *req) {
    zrp_oh_owner reply(32);
    const int rc = zrp_gendbinfo(nonempty(zrp_oh_get(req, ZRP_KEY_DBNAME)), &reply);
    // Whatever zrp_gendbinfo may have added is dropped on failure, and the answer has the code
    // alone.
    if (rc != 0) {
        post(s, ZRP_OP_GETDBINFO, nullptr, rc);
        return;
    }
    post(s, ZRP_OP_GETDBINFO, &reply, 0);
}

void handle_force_close(Session &s, const zrp_oh_t *req) {
    if (!s.allowed(AU_PERM_FORCECLOSE)) {
        post(s, ZRP_OP_FORCECLOSE, nullptr, 10);
        return;
    }
    const char *name = nonempty(zrp_oh_get(req, ZRP_KEY_CONNECTOR));
    connector_t *c = name != nullptr ? connector_getbyname(name) : nullptr;
    int mode = -1;
    int instance = -1;
    // A null connector is passed on only when no name was given. An unknown name is refused, so a
    // misspelt one cannot turn into a request without a connector. Absent MODE and INSTANCE go on
    // as -1.
    if ((name != nullptr && c == nullptr) || !int_option(req, ZRP_KEY_MODE, -1, &mode) ||
        !int_option(req, ZRP_KEY_INSTANCE, -1, &instance)) {
        post(s, ZRP_OP_FORCECLOSE, nullptr, 5);
        return;
    }
    const int rc = connector_force_close(c, mode, instance, nonempty(zrp_oh_get(req, ZRP_KEY_XUSERNAME)));
    post(s, ZRP_OP_FORCECLOSE, nullptr, rc);
}

void handle_pb(Session &s, const zrp_oh_t *req, int op) {
    // PBLIST answers with a list, the other operations with a bare result code. Both calls get the
    // session's user and the admin flag, so an ordinary user is not told apart from an
    // administrator in this handler.
    const int isadmin = connector_havepermission(s.cc, AU_PERM_PHONEBOOKS);
    if (op == ZRP_OP_PBLIST) {
        zrp_oh_owner reply(64);
        pb_genlist_to(req, s.user.c_str(), isadmin, &reply);
        post(s, op, &reply, 0);
        return;
    }
    post(s, op, nullptr, pb_action(req, op, s.user.c_str(), isadmin));
}

// ---- dispatch -------------------------------------------------------------------------

void dispatch(Session &s, int op, zrp_oh_t *req) {
    static const char *const kFn = "zrp_server";
    if (op == ZRP_OP_LOGON) {
        handle_login(s, req);
        return;
    }
    if (op == ZRP_OP_LOGOFF) {
        // A LOGOFF without a log-on is answered with 6 and leaves the session open. After a
        // successful one the answer goes out first, then the event is logged and the loop ends.
        if (!s.logged_in()) {
            post(s, op, nullptr, 6);
            return;
        }
        post(s, op, nullptr, 0);
        connector_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, s.cc, 1, 0, nullptr);
        s.end = true;
        return;
    }
    // Nothing but LOGON and LOGOFF is served to a session that has not
    // logged on: no submission without a user to charge, no look at other
    // users' messages or sessions.
    if (!s.logged_in()) {
        post(s, op, nullptr, 10);
        return;
    }
    switch (op) {
    case ZRP_OP_SENDMESSAGE: handle_send_message(s, req); return;
    case ZRP_OP_BEGINBATCH:
        post(s, op, nullptr, 0);
        // The batch is read only if the answer to BEGINBATCH could be written; otherwise the
        // connection is already lost and the session ends.
        if (!s.end) process_batch(s);
        return;
    case ZRP_OP_GETCONNECTORINFO: handle_connector_info(s, req); return;
    case ZRP_OP_REFRESH: do_reload(s, 1, op); return;
    case ZRP_OP_RELOAD: do_reload(s, 0, op); return;
    case ZRP_OP_GETCONNECTORQUEUE:
    case ZRP_OP_GETORPHANS: handle_list(s, req, op); return;
    case ZRP_OP_QUERYMESSAGE: handle_query(s, req); return;
    case ZRP_OP_DELETEMESSAGE: handle_delete(s, req); return;
    // Gets the same answer as an unknown operation, but without the warning in the log.
    case ZRP_OP_GETROUTELOG: post(s, op, nullptr, 6); return;
    case ZRP_OP_PBCREATE:
    case ZRP_OP_PBDELETE:
    case ZRP_OP_PBADD:
    case ZRP_OP_PBUPDATE:
    case ZRP_OP_PBREMOVE:
    case ZRP_OP_PBLIST: handle_pb(s, req, op); return;
    case ZRP_OP_REQUESTMESSAGE: handle_request_message(s, req); return;
    case ZRP_OP_CONNECTORHOLD: handle_hold(s, req); return;
    case ZRP_OP_DBREQUEST: handle_db_request(s, req); return;
    case ZRP_OP_GETFIRSTMESSAGE: handle_get_first(s); return;
    case ZRP_OP_CONFIRMMESSAGE: handle_confirm(s, req); return;
    case ZRP_OP_GETDBINFO: handle_db_info(s, req); return;
    case ZRP_OP_MOVEMESSAGE: handle_move(s, req); return;
    case ZRP_OP_FORCECLOSE: handle_force_close(s, req); return;
    case ZRP_OP_RESCHEDULEMESSAGE: handle_reschedule(s, req); return;
    case ZRP_OP_GETPLUGININFO: {
        zrp_oh_owner reply;
        zrp_genplugininfo(s.ct, &reply);
        post(s, op, &reply, 0);
        return;
    }
    case ZRP_OP_GETGROUPINFO: {
        zrp_oh_owner reply(64);
        zrp_gengroupinfo(s.ct, &reply);
        post(s, op, &reply, 0);
        return;
    }
    case ZRP_OP_GETTWINSITEINFO: post(s, op, nullptr, 0); return;
    default:
        CCLOG(s.cc, XLOG_WARNING, "%s: %s Unknown command %d\n", kFn, s.cc->nameno, op);
        post(s, op, nullptr, 6);
        return;
    }
}

// ---- connector list -------------------------------------------------------------

void add_child_info(connectorchild_t *cc, zrp_oh_t *holder, time_t now) {
    const int state = cc_getstate(cc);
    // Idle and null instances are left out, so fewer may be listed than INSTANCES says. For the
    // others INSTANCE comes first: the options form one flat list, and their order shows where the
    // data of one instance ends and the next begins.
    if (state == OQATHREADSTATE_IDLE || state == OQATHREADSTATE_NULL) return;
    zrp_option_addint(holder, ZRP_KEY_INSTANCE, cc->instance);
    zrp_option_addint(holder, ZRP_KEY_STATE, state);
    const int bindtype = cc_getbindtype(cc);
    if (state == OQATHREADSTATE_BOUND && bindtype > 0) zrp_option_addint(holder, ZRP_KEY_MODE, bindtype);
    std::string ip, user;
    // The two strings are read under userlock and copied, so the options are added after the lock
    // is released.
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) ip = cc->remoteip;
    if (cc->username != nullptr) user = cc->username;
    mutex_unlock(cc->userlock);
    if (!ip.empty()) zrp_option_add(holder, ZRP_KEY_REMOTEIP, ip.c_str());
    if (!user.empty()) zrp_option_add(holder, ZRP_KEY_USERNAME, user.c_str());
    zrp_add_qstats(holder, cc->qstats, now);
}

void add_connector_info(connector_t *c, zrp_oh_t *holder, time_t now) {
    // The name opens the block of a connector and the instances close it, so in a list of several
    // connectors each set of options follows its own name.
    zrp_option_add(holder, ZRP_KEY_CONNECTOR, c->name);
    zrp_option_addint(holder, ZRP_KEY_TYPE, c->type);
    zrp_option_add(holder, ZRP_KEY_PROTOCOL, connector_getprotocolstr(c->protocol));
    zrp_option_addint(holder, ZRP_KEY_INSTANCES, c->instances);
    int inuse = 0, peak = 0;
    connector_instances_inuse(c, &inuse, &peak);
    zrp_option_addint(holder, ZRP_KEY_INSTANCES_INUSE, inuse);
    zrp_option_addint(holder, ZRP_KEY_MAXINSTANCES, peak);
    zrp_option_addint(holder, ZRP_KEY_STATE, connector_getstate(c));
    zrp_option_addint(holder, ZRP_KEY_QUEUESIZE, connector_queuesize(c, now, 1));
    zrp_add_qstats(holder, c->qstats, now);
    // A negative limit is not reported; 0 is, since it is a limit.
    if (c->maxqueuesize >= 0) zrp_option_addint(holder, ZRP_KEY_MAXQUEUESIZE, c->maxqueuesize);
    if (c->maxqueuesize_soft >= 0) zrp_option_addint(holder, ZRP_KEY_MAXQUEUESIZE_SOFT, c->maxqueuesize_soft);
    pbuf_t *children = connector_get_children(c);
    for (int i = 0; children != nullptr && i < pbuf_size(children); ++i) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
        if (cc != nullptr) add_child_info(cc, holder, now);
    }
    // The list got from connector_get_children is released here; a null one is taken as no
    // children.
    if (children != nullptr) pbuf_free(children);
}

// ---- databases ----------------------------------------------------------------------

void add_db_instance(void *element, void *arg) {
    // Called by dbprofile_foreach_instance with the argument given in add_db_profile. The casts
    // are not checked, so the types there and here must change together.
    auto *dbh = static_cast<DBH *>(element);
    auto *holder = static_cast<zrp_oh_t *>(arg);
    xlog(XLOG_DEBUG, "%s: Adding instance %d\n", "zrp_getdbinstances", dbh->instance);
    zrp_option_addint(holder, ZRP_KEY_INSTANCE, dbh->instance);
    zrp_option_addint(holder, ZRP_KEY_STATE, static_cast<int>(dbh->state));
}

void add_db_profile(dbprofile_t *p, void *arg) {
    auto *holder = static_cast<zrp_oh_t *>(arg);
    xlog(XLOG_DEBUG2, "%s: profile=`%s'\n", "zrp_gendbinfo_one", p->name != nullptr ? p->name : "");
    zrp_option_add(holder, ZRP_KEY_NAME, p->name != nullptr ? p->name : "");
    zrp_option_add(holder, ZRP_KEY_TYPE, p->dbtype != nullptr ? p->dbtype : "");
    // dbname is copied under the profile's lock and added after it is released.
    dbprofile_lock(p);
    const std::string dbname = p->dbname != nullptr ? p->dbname : "";
    dbprofile_unlock(p);
    zrp_option_add(holder, ZRP_KEY_DBNAME, dbname.c_str());
    zrp_option_addint(holder, ZRP_KEY_INSTANCES, p->instances);
    dbprofile_foreach_instance(p, add_db_instance, holder);
}

// The secret bytes of a PDU log line: PASSWORD and NEWPASSWORD.
bool is_secret_key(int key) { return key == ZRP_KEY_PASSWORD || key == ZRP_KEY_NEWPASSWORD; }

// The two texts of a PDU log line: the operation ("113 (KEEPALIVE_RESP)")
// and the options by their keyword names, secrets as "***".
void pdudump_texts(int operation, const zrp_oh_t *holder, int incoming, vbuf_t *optext, vbuf_t *fields) {
    vbuf_appendint(optext, operation);
    vbuf_append(optext, " (");
    vbuf_append(optext, zrp_opname(operation));
    vbuf_append(optext, ")");
    if (holder == nullptr) return;
    // A copy without secrets: the log file and the pdulog table never see
    // a password.
    zrp_oh_t *copy = zrp_oh_duplicate(holder);
    // Without the copy only the operation is logged: the options are left out rather than printed
    // unmasked.
    if (copy == nullptr) return;
    for (int i = 0; i < copy->noptions; ++i)
        if (copy->options[i] != nullptr && is_secret_key(copy->options[i]->key))
            zrp_option_setstring(copy->options[i], "***", 3);
    // The -1 ends the list. It is passed only for outgoing PDUs; incoming ones are printed without
    // it.
    static const int kBinary[] = {ZRP_KEY_UDH, ZRP_KEY_MESSAGE, ZRP_KEY_ORIGINAL_UDH, -1};
    zrp_print(copy, fields, zrp_getkeyword, incoming ? nullptr : kBinary);
    zrp_options_free(copy);
}

// The same as a line of the room's (no instance to name).
void log_room(const connector_t *c, int operation, const zrp_oh_t *holder, int incoming) {
    vbuf_owner optext, fields;
    pdudump_texts(operation, holder, incoming, &optext, &fields);
    const bool any = vbuf_length(&fields) > 0;
    // Gives "op:113 (KEEPALIVE_RESP)" followed by a space and the options; the space is added only
    // if there are options to show.
    connector_logpdu_room(c, incoming,
                          ("op:" + std::string(vbuf_tostring(&optext)) + (any ? " " : "") + vbuf_tostring(&fields)).c_str());
}

// Reads one request; before_logon: with the log-on's limits.
int read_request(connectorchild_t *cc, zrp_oh_t *oh, bool before_logon);

// A first frame is a log-on: whole at its ETX.
int logon_most(const connector_t *) { return ZRP_LOGON_MAX_FRAME; }

int logon_whole(const connector_t *, const char *bytes, int n) {
    return connectorwait_framed(bytes, n, ZRP_STX, ZRP_ETX);
}

// What a session answers before its log-on, given in the waiting room:
// LOGOFF RC 6, every other operation RC 10, a frame that cannot be read
// ends the connection; the LOGON itself goes to an instance.
int logon_answer(const connector_t *c, const char *bytes, int n, vbuf_t *reply) {
    // Returns -1 to end the connection, 0 to leave a LOGON to an instance, or the length of the
    // frame it has answered. The search starts behind the STX; the guard on n keeps the size from
    // becoming negative.
    const void *etx = n > 1 ? memchr(bytes + 1, ZRP_ETX, static_cast<size_t>(n - 1)) : nullptr;
    if (etx == nullptr || bytes[0] != ZRP_STX || n < 5) return -1;
    const int len = static_cast<int>(static_cast<const char *>(etx) - bytes) + 1;
    const char *h = bytes + 1;
    const bool digits = isdigit(static_cast<unsigned char>(h[0])) && isdigit(static_cast<unsigned char>(h[1])) &&
                        isdigit(static_cast<unsigned char>(h[2]));
    // STX, "113", line feed and ETX make 6 bytes, so a length over 5 ensures that h[3] lies before
    // the ETX. With carriage return and line feed the frame has 7 bytes, which is why h[4] needs a
    // length over 6.
    const bool lf = len > 5 && (h[3] == '\n' || (h[3] == '\r' && len > 6 && h[4] == '\n'));
    if (!digits || !lf) return -1;
    // The digits "113" give 1 * 100 + 1 * 10 + 3 = 113.
    const int op = (h[0] - '0') * 100 + (h[1] - '0') * 10 + (h[2] - '0');
    if (op == ZRP_OP_LOGON) return 0;
    {
        zrp_oh_owner req;
        vbuf_owner chunk;
        vbuf_append2(&chunk, bytes + 1, len - 1);
        // The options are parsed for the log line only; the answer depends on the operation number
        // alone, so a failed parse does not change it.
        zrp_process_chunk(&chunk, &req);
        log_room(c, op, &req, 1);
    }
    zrp_oh_owner answer;
    zrp_option_addint(&answer, ZRP_KEY_RETCODE, op == ZRP_OP_LOGOFF ? 6 : 10);
    zrp_encode(op + ZRP_RESPONSE, &answer, reply);
    log_room(c, op + ZRP_RESPONSE, &answer, 0);
    // Counts STX and ETX, but no bytes that may already have come in behind the frame.
    return len;
}

}  // namespace

extern "C" {

void zrpserver_install(void) {
    // The engine reaches zrp_server through this pointer, so ZRP connections have no server
    // routine until it is set.
    connector_protocol_hooks()->zrp_server = zrp_server;
    // A plugin handler's jobs are submitted as over ZRP.
    httpplugin_hooks()->job_to_queue = job_to_queue;
    // A client waits for an instance only once its first frame is whole.
    connectorwait_protocol(PROTOCOL_ZRP, logon_whole, logon_most, nullptr);
    // Whatever comes before the log-on is answered there too.
    connectorwait_answering(PROTOCOL_ZRP, logon_answer, 1);
}

// Reads with the limits of a logged-on session. A result of 0 or more is the operation, -1 means
// that no frame has started yet and the call can be repeated, and any other negative number means
// that the connection is to end.
int zrp_read_operation2(connectorchild_t *cc, zrp_oh_t *oh) { return read_request(cc, oh, false); }

}  // extern "C"

namespace {

int read_request(connectorchild_t *cc, zrp_oh_t *oh, bool before_logon) {
    static const char *const kFn = "zrp_read_operation2";
    Stream stream(cc);
    BUFF *fb = stream.get();
    if (fb == nullptr) return -2;
    // Wait up to a second for a frame to start; once it has, it must come
    // whole (the frame reader's own 30 s): a frame dropped half-read would
    // leave the rest of it to be taken for the next one.
    deadline_t start;
    // In tenths of a second, so 10 is one second.
    deadline_init(10, &start);
    const int ready = fb_wait_readable(fb, &start);
    if (ready == -1) return -1;
    if (ready < 0) return -2;
    // A closed connection also counts as readable, so this test has to come after the wait and
    // before the read. Without it, an ordinary goodbye would be logged as an incomplete operation.
    if (fb_peer_closed(fb)) {
        // The client ended its session between operations: that is no fault.
        CCLOG(cc, XLOG_DEBUG, "%s: %s closed by the client\n", kFn, cc_nameno(cc));
        return -2;
    }
    // Before the log-on a frame is no bigger than a log-on and comes within
    // the session's log-in deadline: a client that has not logged on holds
    // little memory and its instance not for long.
    deadline_t whole;
    int secs = ZRP_ANSWER_SECS;
    if (before_logon) {
        // The time is counted from the admission, not from this call, so failed or slow attempts
        // do not extend it. Admitted at 1000 with 30 seconds to log in, a client at 1012 has 18
        // left. At 1040 the -10 is raised to 1, so the read still gets a valid time, and the upper
        // bound is ZRP_ANSWER_SECS.
        const long left = static_cast<long>(cc->admitted + connector_login_secs(cc->connector) - xgetsecs2(kFn));
        secs = static_cast<int>(std::clamp<long>(left, 1, ZRP_ANSWER_SECS));
    }
    deadline_init(secs * 10, &whole);
    const int op = before_logon ? zrp_read_operation_bounded(fb, oh, &whole, ZRP_LOGON_MAX_LINE, ZRP_LOGON_MAX_FRAME)
                                : zrp_read_operation_with_deadline(fb, oh, &whole);
    if (op == -1) {
        // Something was readable, so a frame started and stopped half-way:
        // what follows cannot be told from the rest of it.
        CCLOG(cc, XLOG_WARNING, "%s: %s incomplete operation, closing\n", kFn, cc_nameno(cc));
        // Turned into -2 because callers take -1 as "nothing came, try again", which would read
        // the rest of this frame as a new one.
        return -2;
    }
    if (op < 0) CCLOG(cc, XLOG_WARNING, "%s: %s unreadable operation, closing\n", kFn, cc_nameno(cc));
    return op;
}

}  // namespace

extern "C" {

int zrp_post_operation(connectorchild_t *cc, int operation, zrp_oh_t *holder, int retcode) {
    // Declared outside the if, because holder may point to it until the operation has been sent.
    zrp_oh_owner own;
    if (holder == nullptr) {
        zrp_option_addint(&own, ZRP_KEY_RETCODE, retcode);
        holder = &own;
    }
    // The server has to answer (and deliver) even when a stored value holds
    // a line break that no frame can carry: that value is left out.
    for (int i = 0; i < holder->noptions; ++i) {
        zrp_option_t *o = holder->options[i];
        if (!zrp_option_unwritable(o)) continue;
        CCLOG(cc, XLOG_WARNING, "%s: %s option %d holds a line or frame delimiter, left out\n", "zrp_post_operation",
              cc_nameno(cc), o->key);
        zrp_option_setdeleted(o, 1);
    }
    // Logged after the unwritable values are out, so the log matches the frame, and before the
    // write, so a failed answer leaves a trace as well.
    zrp_pdudump(cc, operation, holder, 0);
    // Stays -1 when there is no stream; post and zrpserver_sendmessage take any non-zero result as
    // a failed write.
    int rc = -1;
    {
        Stream stream(cc);
        if (stream.get() != nullptr) rc = zrp_send_operation(stream.get(), operation, holder);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s post operation %d (%s) returned %d\n", "zrp_post_operation", cc_nameno(cc),
          operation, zrp_opname(operation), rc);
    return rc;
}

void zrp_pdudump(connectorchild_t *cc, int operation, const zrp_oh_t *holder, int incoming) {
    if (cc == nullptr) return;
    const int mask = connector_logpdu(cc);
    // Bit 0x1 asks for a line in the log, bit 0x2 for a database record. With neither set, the
    // texts are not built at all, which spares the copying and masking.
    if ((mask & 0x3) == 0) return;
    vbuf_owner optext, fields;
    pdudump_texts(operation, holder, incoming, &optext, &fields);
    const bool any = vbuf_length(&fields) > 0;
    if ((mask & 0x1) != 0) {
        const connector_t *c = cc->connector;
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, c != nullptr ? c->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s%s%s\n", cc->nameno, incoming ? "Read" : "Write",
                 vbuf_tostring(&optext), any ? " " : "", vbuf_tostring(&fields));
    }
    if ((mask & 0x2) != 0)
        connector_logpdu_db(cc, incoming, -1, holder != nullptr ? zrp_oh_getint(holder, ZRP_KEY_RETCODE, -1) : -1,
                            vbuf_tostring(&optext), vbuf_tostring(&fields));
}

int zrp_server(connectorthread_t *ct) {
    static const char *const kFn = "zrp_server";
    if (ct == nullptr || ct->cc == nullptr) return 0;
    Session s;
    s.ct = ct;
    s.cc = ct->cc;
    connectorchild_t *cc = ct->cc;
    zrp_oh_owner req(10);
    // Each round asks the engine whether to stop or to pause before it reads, so the short wait in
    // read_request also limits how long an idle session takes to notice a stop.
    while (!s.end) {
        int brk = 0, cont = 0;
        ct_update_for_incoming(ct, &brk, &cont);
        if (brk) break;
        if (cont) {
            xpause(200);
            continue;
        }
        // Evaluated anew in each round, so the tight log-on limits hold until a LOGON succeeds and
        // are lifted with the next frame.
        const int op = read_request(cc, &req, !s.logged_in());
        if (op == -1) {
            zrp_oh_clear(&req);
            continue;
        }
        if (op < 0) break;
        ct_update(ct);
        cc_setlastop(cc, ct->now.tv_sec);
        zrp_pdudump(cc, op, &req, 1);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s operation %d (%s)\n", kFn, cc->nameno, op, zrp_opname(op));
        dispatch(s, op, &req);
        // req is used again in each round; options left in it would be taken for part of the next
        // request, for example an old ID by a DELETEMESSAGE that has none.
        zrp_oh_clear(&req);
    }
    // Every way out of the loop leads here, so a held message is given back after a LOGOFF, a lost
    // connection and a stop alike.
    if (s.held != nullptr) {
        // A message the client took but never confirmed goes back to its
        // queue for the user's next session, no attempt counted.
        retryornotbusy(s.held, cc);
        s.held = nullptr;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", kFn, cc->nameno);
    return 0;
}

void zrp_add_qstats(zrp_oh_t *holder, qstats_t *qstats, time_t now) {
    char text[64];
    static const int kKeys[3] = {ZRP_KEY_QSTATS1, ZRP_KEY_QSTATS5, ZRP_KEY_QSTATS15};
    static const int kMinutes[3] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
    // Adds the averages over 1, 5 and 15 minutes in this order, each with two decimals, so 0.333
    // is sent as "0.33".
    for (int i = 0; i < 3; ++i) {
        snprintf(text, sizeof text, "%.2f", qstats_calc_average(qstats, kMinutes[i], now));
        zrp_option_add(holder, kKeys[i], text);
    }
}

void zrp_genconnectorinfo(connector_t *c, zrp_oh_t *holder, time_t now) {
    xlog(XLOG_DEBUG, "%s: %s\n", "zrp_genconnectorinfo", c != nullptr ? c->name : "all connectors");
    // A connector asked for by name is shown whatever its flags are; the filter for removed ones
    // applies only to the full list.
    if (c != nullptr) {
        add_connector_info(c, holder, now);
        return;
    }
    std::vector<connector_t *> all;
    for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); ++i) {
        auto *one = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (one != nullptr && (connector_getflags(one, 1) & CF1_REMOVED) == 0) all.push_back(one);
    }
    // strcmp sorts by byte value, so upper-case names come before lower-case ones. The pointers
    // are sorted in a vector of their own, which leaves the order of the shared list alone.
    std::sort(all.begin(), all.end(),
              [](const connector_t *a, const connector_t *b) { return strcmp(a->name, b->name) < 0; });
    for (connector_t *one : all) add_connector_info(one, holder, now);
}

int zrp_gendbinfo(const char *profile, zrp_oh_t *holder) {
    xlog(XLOG_DEBUG, "%s: enter\n", "zrp_gendbinfo");
    // A null profile means all of them, which is how handle_db_info passes on a request without
    // DBNAME.
    if (profile != nullptr) {
        dbprofile_t *p = db_findprofile(profile);
        if (p == nullptr) return ZRP_RC_UNKNOWN_NAME;
        add_db_profile(p, holder);
        return 0;
    }
    db_foreachprofile(add_db_profile, holder);
    return 0;
}

int zrp_genplugininfo(connectorthread_t *, zrp_oh_t *holder) {
    const time_t now = xtime_getsecs();
    // Each plugin gives its own figures first and then its workers, each of which begins with
    // INSTANCE; the client name appears only for a worker that has one.
    for (const plugin_status_t &p : plugin_status()) {
        zrp_option_add(holder, ZRP_KEY_NAME, p.name.c_str());
        zrp_option_addint(holder, ZRP_KEY_INSTANCES, p.instances);
        zrp_option_addint(holder, ZRP_KEY_QUEUESIZE, p.waiting);
        zrp_add_qstats(holder, p.qstats, now);
        for (const auto &w : p.workers) {
            zrp_option_addint(holder, ZRP_KEY_INSTANCE, w.instance);
            zrp_option_addint(holder, ZRP_KEY_STATE, w.state);
            if (!w.client.empty()) zrp_option_add(holder, ZRP_KEY_CONNECTORNAME, w.client.c_str());
        }
    }
    return 0;
}

int do_dbrequest(const char *profile, const char *sql, zrp_oh_t *holder) {
    static const char *const kFn = "do_dbrequest";
    dbprofile_t *p = profile != nullptr ? db_findprofile(profile) : nullptr;
    if (p == nullptr) return ZRP_RC_UNKNOWN_NAME;
    dbresult_t *r = db_fetch_sql2(p, sql, 32);
    if (r == nullptr) {
        xlog(XLOG_DEBUG, "%s: done, ret = %d\n", kFn, ZRP_RC_DATABASE);
        return ZRP_RC_DATABASE;
    }
    // A statement that returns columns has no insert id to report, so ID is 0; otherwise it is the
    // last id of the statement.
    if (r->nfields > 0)
        zrp_option_addint(holder, ZRP_KEY_ID, 0);
    else
        zrp_option_addint64(holder, ZRP_KEY_ID, r->lastid);
    for (int i = 0; r->colnames != nullptr && i < pbuf_size(r->colnames); ++i) {
        const char *col = static_cast<const char *>(pbuf_getat(r->colnames, i));
        zrp_option_add(holder, ZRP_KEY_DBNAME, col != nullptr ? col : "");
    }
    // The rows go out as one flat series of DBDATA, so the reader has to divide it by the number
    // of column names: 2 columns and 3 rows give 6 values.
    while (dbrow_t row = dbresult_fetchrow(r)) {
        for (int i = 0; i < r->nfields; ++i) {
            vbuf_t hex;
            vbuf_init0(&hex);
            // Values are sent in hex, "AB" as 4142, so that line breaks and binary data cannot
            // upset the frame. A NULL field is sent as an empty value to keep the places of the
            // columns behind it.
            if (row[i] != nullptr) vbuf_appendhex2(&hex, vbuf_tostring(row[i]), vbuf_length(row[i]));
            zrp_option_add2(holder, ZRP_KEY_DBDATA, vbuf_tostring(&hex), vbuf_length(&hex));
            vbuf_freeptr(&hex);
        }
    }
    // Read after the last row, so that an error during fetching is included, and before the result
    // is freed.
    const int err = r->err;
    dbresult_free(r);
    xlog(XLOG_DEBUG, "%s: done, ret = %d\n", kFn, err);
    return err;
}

int connector_query_message(connectorchild_t *cc, const char *id, zrp_oh_t *holder, const char *username,
                            int isadmin) {
    static const char *const kFn = "connector_query_message";
    if (id == nullptr || *id == '\0') {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no id\n", kFn, cc_nameno(cc));
        return ZRP_RC_NO_ID;
    }
    // A held message is queued, whatever its route-log row says; the queue
    // tells why it is held.
    routelogentry_t *rle = qehold_holds(id) ? nullptr : routelog_find(id);
    // A message that is held or has no route-log entry is looked up by connector_query, which gets
    // the user and the admin flag to go with it.
    if (rle == nullptr) {
        return connector_query(cc, id, holder, username, isadmin);
    }
    // Both names point into rle, so the entry may be freed only after the comparison below. Each
    // return from here on has to free it.
    const char *owner = zrp_oh_get(&rle->oh, ZRP_KEY_USERNAME);
    const char *xowner = zrp_oh_get(&rle->oh, ZRP_KEY_XUSERNAME);
    if (zrp_oh_getint(&rle->oh, ZRP_KEY_STATUS, 0) == ZRP_STATUS_RELAYED)
        CCLOG(cc, XLOG_DEBUG, "%s: %s message %s relayed\n", kFn, cc_nameno(cc), shown(id).c_str());
    if (!isadmin) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s id %s qeusername=`%s'\n", kFn, cc_nameno(cc), shown(id).c_str(),
              shown(owner).c_str());
        // Only the user a message belongs to sees it; a requester without
        // a user name sees nothing.
        const bool mine = username != nullptr && *username != '\0' &&
                          ((owner != nullptr && strcmp(owner, username) == 0) ||
                           (xowner != nullptr && strcmp(xowner, username) == 0));
        if (!mine) {
            routelogentry_free(rle);
            return ZRP_RC_NOT_PERMITTED;
        }
    }
    // Copied before the entry is freed, so the caller's list does not depend on it.
    zrp_oh_copy(rle->id, &rle->oh, holder);
    routelogentry_free(rle);
    return 0;
}

void zrpserver_append_option(zrp_option_t *option, zrp_oh_t *holder) {
    if (option == nullptr || holder == nullptr || zrp_option_isdeleted(option) || option->key <= 0) return;
    // A duplicate is added, so the source list keeps its own option and both lists can be freed
    // independently.
    zrp_option_t *copy = zrp_option_dup(option);
    if (copy != nullptr) zrp_oh_add0(holder, copy);
}

void zrpserver_appendqe_to(connectorchild_t *cc, QE *qe, zrp_oh_t *holder) {
    if (qe == nullptr || holder == nullptr) return;
    zrp_oh_owner all(32);
    qe_copy_to_oh(qe, &all);
    for (int i = 0; i < all.noptions; ++i) {
        zrp_option_t *o = all.options[i];
        // MESSAGE is skipped here and added below in its formatted form; copying it as well would
        // send the text twice, once unconverted.
        if (o != nullptr && o->key != ZRP_KEY_MESSAGE) zrpserver_append_option(o, holder);
    }
    int len = 0;
    // An empty message gives no MESSAGE option, and neither does one whose formatted text comes
    // out empty.
    if (qe_option_get2(qe, ZRP_KEY_MESSAGE, &len) != nullptr && len > 0) {
        vbuf_t out;
        vbuf_init0(&out);
        connector_formatmessage_out(cc, qe, connector_getcharcode(cc != nullptr ? cc->connector : nullptr, qe), nullptr,
                                    &out);
        if (vbuf_length(&out) > 0) zrp_option_add2(holder, ZRP_KEY_MESSAGE, vbuf_tostring(&out), vbuf_length(&out));
        vbuf_freeptr(&out);
    }
}

zrp_oh_t *zrpserver_appendqe(connectorchild_t *cc, QE *qe) {
    // The list belongs to the caller, who has to release it with zrp_options_free.
    zrp_oh_t *oh = zrp_options_alloc(32);
    zrpserver_appendqe_to(cc, qe, oh);
    return oh;
}

void zrpserver_sendmessage(connectorthread_t *ct, QE *qe) {
    // Sends one message and waits for the client's answer. Every path ends in zrpserver_confirmqe,
    // so the message has been handed on when this returns and the caller must not use it again.
    connectorchild_t *cc = ct->cc;
    zrp_oh_owner msg(32);
    zrp_option_addint(&msg, ZRP_KEY_RETCODE, 0);
    zrpserver_appendqe_to(cc, qe, &msg);
    if (zrp_post_operation(cc, ZRP_OP_SENDMESSAGE, &msg, 0) != 0) {
        zrpserver_confirmqe(cc, nullptr, qe);
        return;
    }
    zrp_oh_owner answer;
    int op = -1;
    {
        // zrp_post_operation has released the stream by now, so it is borrowed anew for the
        // answer.
        Stream stream(cc);
        if (stream.get() != nullptr) {
            deadline_t deadline;
            deadline_init(ZRP_ANSWER_SECS * 10, &deadline);
            op = zrp_read_operation_with_deadline(stream.get(), &answer, &deadline);
        }
    }
    if (op >= 0) {
        zrp_pdudump(cc, op, &answer, 1);
        cc_setlastop(cc, xgetsecs2("zrpserver_sendmessage"));
    } else if (op == -2 || answer.noptions > 0) {
        // The stream cannot be read on after a broken answer.
        cc_setflags(cc, CCF_ABORT);
    }
    zrpserver_confirmqe(cc, op >= 0 ? &answer : nullptr, qe);
}

void zrpserver_confirmqe(connectorchild_t *cc, const zrp_oh_t *answer, QE *qe) {
    if (qe == nullptr) return;
    // A missing answer and an answer without RETCODE both count as ZRP_RC_MISSING_ARGUMENT, so
    // silence is not taken for success. RETCODE 0 ends the message as delivered; an 8, for
    // example, goes with that code to connector_retry_or_terminate. Either way the engine has the
    // message afterwards.
    const int rc =
        answer != nullptr ? zrp_oh_getint(answer, ZRP_KEY_RETCODE, ZRP_RC_MISSING_ARGUMENT) : ZRP_RC_MISSING_ARGUMENT;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got qe.id=%s, zrp.rc=%d\n", "zrpserver_confirmqe", cc_nameno(cc), qe_id_s(qe), rc);
    if (rc == 0) {
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 1, ZRP_STATUS_DELIVERED, 0);
        return;
    }
    connector_retry_or_terminate(cc, qe, ZRP_OP_SENDMESSAGE, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
}

void zrpserver_add_current_credit(connectorchild_t *cc, zrp_oh_t *holder) {
    vbuf_t balance;
    vbuf_init0(&balance);
    // CREDITS is added only if the balance could be read and is not empty, so a reply without it
    // is normal and does not mean that the operation failed.
    if (access_get_charge_balance(cc, &balance, nullptr, nullptr) == 0 && vbuf_length(&balance) > 0) {
        zrp_option_add(holder, ZRP_KEY_CREDITS, vbuf_tostring(&balance));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sends credits `%s'\n", "zrpserver_add_current_credit", cc_nameno(cc),
              vbuf_tostring(&balance));
    }
    vbuf_freeptr(&balance);
}

}  // extern "C"
