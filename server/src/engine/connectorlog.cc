// The connector log and the PDU log.  See connectorlog.h.
#include "engine/connectorlog.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>

#include "base/log.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "engine/acl.h"
#include "engine/connectorconv.h"
#include "engine/connectorqueue.h"
#include "engine/connectorsend.h"
#include "model/tableinfo.h"
#include "store/db.h"

// Column and value lists of one row; a column is written once (the first
// value of a repeated key wins: the statement would fail otherwise).
struct logdata_row_t {
    // Borrowed from the caller: the row only uses it to quote values for this database and never
    // releases it, so the handle must outlive the row.
    DBH *dbh;
    const tableinfo_t *table;
    // The two lists grow in step, the nth name belonging to the nth value. Both start in the rooms
    // inside the row, and the destructor frees whatever the buffers hold by then.
    vbuf_t cols;
    vbuf_t vals;
    char colroom[512];
    char valroom[1536];
    // One bit for each key, 64 to a word: key 70 is bit 6 of word 1. Keys outside this range are
    // refused by column().
    uint64_t written[4] = {0, 0, 0, 0};  // keys 0..255

    logdata_row_t(DBH *h, const tableinfo_t *t) : dbh(h), table(t) {
        vbuf_initbuf(&cols, colroom, sizeof colroom);
        vbuf_initbuf(&vals, valroom, sizeof valroom);
    }
    ~logdata_row_t() {
        vbuf_freeptr(&cols);
        vbuf_freeptr(&vals);
    }
    // The buffers point into the row's own rooms, so a copy would write into the room of the row
    // it was taken from and both would free the same buffers.
    logdata_row_t(const logdata_row_t &) = delete;
    logdata_row_t &operator=(const logdata_row_t &) = delete;

    // The column of the key when the table has it and it is not written
    // yet; the column name is then appended.
    const zrp_colinfo_t *column(int key) {
        // A non-null return is a promise to the value list: the name is already in place, so the
        // caller must append exactly one value next. Whoever may still decide to skip an option
        // has to do so before calling this.
        const zrp_colinfo_t *col = tableinfo_findcol(table, key);
        if (col == nullptr || key < 0 || key > 255) return nullptr;
        uint64_t &word = written[key / 64];
        const uint64_t bit = uint64_t{1} << (key % 64);
        if ((word & bit) != 0) return nullptr;
        word |= bit;
        if (vbuf_length(&cols) > 0) {
            vbuf_append(&cols, ", ");
            vbuf_append(&vals, ", ");
        }
        const char *kw = zrp_getkeyword(key);
        vbuf_append_lower(&cols, kw != nullptr ? kw : "", -1);
        return col;
    }
    void value(const zrp_option_t *o, const zrp_colinfo_t *col) {
        // The column's type, not the option's own, decides how the value is quoted, so a text
        // option bound for a numeric column is written in the form the table expects.
        db_appendquoted(dbh, &vals, o, col->valuetype);
    }
};


namespace {

using Hold = mutex_hold;

// The index is the event code itself: event 4 prints as SEND. Codes are also bit positions in the
// connector's logdb_mask, so an entry inserted in the middle would rename every later event in the
// log.
constexpr const char *kEventNames[] = {
    "CONNECT", "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",   "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",   "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE",
};
constexpr int kEvents = static_cast<int>(std::size(kEventNames));

// Notes of the detail list, in the order the line shows them.
constexpr struct {
    int flag;
    const char *text;
} kNotes[] = {
    {LOGDATA_BEGIN, "begin"},   {LOGDATA_END, "end"},       {LOGDATA_QUERY, "query"},
    {LOGDATA_DELETE, "delete"}, {LOGDATA_MODIFY, "modify"}, {LOGDATA_DLR, "dlr"},
    {LOGDATA_NOTIFICATION, "notification"},                 {LOGDATA_ORPHANED, "orphaned"},
};

// Options whose connector log value is their bytes in hex.
bool hex_key(int key) {
    switch (key) {
    case ZRP_KEY_UDH:
    case ZRP_KEY_KEYWORD:
    case ZRP_KEY_REFERENCES:
    case ZRP_KEY_QUOTEDREPLY:
    case ZRP_KEY_ITSSESSIONINFO:
    case ZRP_KEY_XSER_EXTRA:
    case ZRP_KEY_SMPP_PDU_HEADER:
    case ZRP_KEY_SMPP_PDU_BODY:
    case ZRP_KEY_SMPP_DLR_TEXT:
    case ZRP_KEY_ORIGINAL_UDH:
    case ZRP_KEY_HTTP_HEADERS: return true;
    default: return false;
    }
}

// Keys the row writes itself before the message's options.
bool row_fixed_key(int key) {
    // Skipping these is more than the rule that the first value wins. When the child has no peer
    // address, logdata_savedb writes no REMOTEIP at all, and without this test the message's own
    // REMOTEIP option would fill the column instead.
    switch (key) {
    case ZRP_KEY_SCTS:
    case ZRP_KEY_REMOTEIP:
    case ZRP_KEY_SMSCOP:
    case ZRP_KEY_RETCODE:
    case ZRP_KEY_CONNECTOR:
    case ZRP_KEY_INSTANCE:
    case ZRP_KEY_REASON: return true;
    default: return false;
    }
}

// The peer address of a child, copied under its userlock.
void remote_ip(connectorchild_t *cc, vbuf_t *out) {
    // The text is copied rather than the pointer returned, because the pointer may be used only
    // while the lock is held, and the caller goes on to run a database statement.
    Hold u(cc->userlock);
    if (cc->remoteip != nullptr) vbuf_append(out, cc->remoteip);
}

// Passes the option-walk's arguments to the row.
struct RowWalk {
    logdata_row_t *row;
    connector_t *c;
    QE *qe;
};

void row_option(zrp_option_t *option, void *arg) {
    auto *w = static_cast<RowWalk *>(arg);
    const int key = option->key;
    if (row_fixed_key(key)) return;
    if (key == ZRP_KEY_UDH) {
        // The raw header is not stored; its row value is the pair of ports, each -1 when the entry
        // yields none. This claims both columns, so a separate port option met later in the walk
        // is ignored.
        logdata_append_sql_int(w->row, ZRP_KEY_SOURCEPORT, qe_option_getint(w->qe, ZRP_KEY_SOURCEPORT, -1));
        logdata_append_sql_int(w->row, ZRP_KEY_DESTPORT, qe_option_getint(w->qe, ZRP_KEY_DESTPORT, -1));
        return;
    }
    if (key == ZRP_KEY_MESSAGE) {
        const int msglen = qe_option_getint(w->qe, ZRP_KEY_MESSAGELEN, 0);
        // The full length is stored even when logging of texts is switched off. An entry without a
        // MESSAGELEN option counts as length 0 here, which also keeps its text out of the row.
        logdata_append_sql_int(w->row, ZRP_KEY_MESSAGELEN, msglen);
        if (w->c->logmessage > 0) {
            int len = 0;
            const char *text = zrp_option_get2(option, &len);
            // The smallest of the three limits wins: with logmessage 20 and a text of 160 bytes,
            // 20 bytes are stored. The test for n above 0 matters because logdata_append_sql_str
            // reads a negative length as "measure the string" and would then store the whole text.
            const int n = std::min({w->c->logmessage, msglen, len});
            if (text != nullptr && n > 0) logdata_append_sql_str(w->row, ZRP_KEY_MESSAGE, text, n);
        }
        return;
    }
    logdata_append_option(w->row, option);
}

// ---- the connector log line ---------------------------------------------------------------------

struct LineWalk {
    connector_t *c;
    QE *qe;
    vbuf_t *line;
};

void line_option(zrp_option_t *option, void *arg) {
    auto *w = static_cast<LineWalk *>(arg);
    logdata_print_option(w->c, option, w->qe, w->line);
}

void append_list_item(vbuf_t *list, const char *text) {
    // The comma goes in front of an item, and only when something is already there, so flags that
    // are not set leave no gaps.
    if (vbuf_length(list) > 0) vbuf_appendbyte(list, ',');
    vbuf_append(list, text);
}

// ---- hook adapters ---------------------------------------------------------------------------------

// A record for one line of the adapters below, on the caller's stack: a
// message passes several of them on its way.
struct LineRecord {
    logdata_t ld;
    LineRecord(int flags, int code, const char *reason) {
        // Clears only the members ahead of notedata, which spares zeroing the text room for each
        // line. A member added to logdata_t must therefore stand before notedata to start as zero
        // here; the destructor relies on that for udhbuf. logdata_create2 zeroes the whole record
        // instead.
        memset(&ld, 0, offsetof(logdata_t, notedata));
        ld.notedata[0] = '\0';
        ld.flags = flags;
        ld.errcode = code;
        // The reason is borrowed, not copied, so it must stay valid until the line is written. An
        // empty one becomes null, so that the printer has a single case to test.
        ld.reason = reason != nullptr && *reason != '\0' ? reason : nullptr;
        vbuf_initbuf(&ld.notebuf, ld.notedata, sizeof ld.notedata);
    }
    ~LineRecord() {
        vbuf_freeptr(&ld.notebuf);
        if (ld.udhbuf != nullptr) vbuf_destroy(ld.udhbuf);
    }
    LineRecord(const LineRecord &) = delete;
    LineRecord &operator=(const LineRecord &) = delete;
};

// connector_log and connector_log_qe for a record they do not free.
void write_line(int level, int event, connectorchild_t *cc, logdata_t *ld);
void write_qe_line(connectorchild_t *cc, int event, QE *qe, logdata_t *ld);

// A child's periodic warnings follow its connector's level and rotation.
rotate_params_t *child_rotate_params(void *cc) { return connectorchild_rp(static_cast<connectorchild_t *>(cc)); }

}  // namespace

extern "C" {

void connector_log_reject(connectorchild_t *cc, QE *qe, int event, int errcode, const char *reason) {
    // Flags of 0 leave LOGDATA_OK unset, so the line reads ERR and carries the code even without a
    // reason. Code 5 with the reason "full" gives ERR (info="5 full") for an ordinary message.
    LineRecord r(0, errcode, reason);
    write_qe_line(cc, event, qe, &r.ld);
}

// ---- records ---------------------------------------------------------------------------------------

logdata_t *logdata_create2(int flags, int code, const char *reason) {
    // The heap form of a record, meant to be handed to connector_log, connector_log_qe or
    // connector_log_qepdu, which free it. When memory runs out the result is null, and those three
    // accept null by writing nothing.
    auto *ld = static_cast<logdata_t *>(oqa_calloc(1, sizeof(logdata_t)));
    if (ld == nullptr) return nullptr;
    ld->flags = flags;
    ld->errcode = code;
    ld->reason = reason != nullptr && *reason != '\0' ? reason : nullptr;
    vbuf_initbuf(&ld->notebuf, ld->notedata, sizeof ld->notedata);
    return ld;
}

logdata_t *logdata_create1(int flags, int code) { return logdata_create2(flags, code, nullptr); }

void logdata_free(logdata_t *ld) {
    if (ld == nullptr) return;
    vbuf_freeptr(&ld->notebuf);
    if (ld->udhbuf != nullptr) vbuf_destroy(ld->udhbuf);
    oqa_free(ld);
}

const char *connector_event_name(int event) {
    return event >= 0 && event < kEvents ? kEventNames[event] : "unknown";
}

// ---- writing ------------------------------------------------------------------------------------------

void connector_log(int level, int event, connectorchild_t *cc, logdata_t *ld) {
    if (ld == nullptr) return;
    // The record is consumed whatever happens inside: it is freed below even when the connector's
    // log level suppresses the line, so the caller must not touch it afterwards.
    write_line(level, event, cc, ld);
    logdata_free(ld);
}

void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *ld) {
    if (ld == nullptr) return;
    write_qe_line(cc, event, qe, ld);
    logdata_free(ld);
}

void connector_log_event(int level, int event, connectorchild_t *cc, int flags, int code, const char *text) {
    LineRecord r(flags, code, text);
    write_line(level, event, cc, &r.ld);
}

void connector_log_qe2(connectorchild_t *cc, int event, QE *qe, int flags, int code, const char *text) {
    LineRecord r(flags, code, text);
    write_qe_line(cc, event, qe, &r.ld);
}

void connector_log_qepdu2(connectorchild_t *cc, qepdu_t *pdu, int flags, int code, const char *text) {
    LineRecord r(flags, code, text);
    // The PDU is set before the write because the printer takes the sequence number from it. It is
    // only borrowed for the duration of the call.
    r.ld.qepdu = pdu;
    write_qe_line(cc, CONNECTOR_EVENT_SEND, pdu != nullptr ? pdu->qe : nullptr, &r.ld);
}

}  // extern "C"

namespace {

void write_line(int level, int event, connectorchild_t *cc, logdata_t *ld) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // These tests guard the database row as well as the file line: an event dropped here for its
    // level, or for the driver's flag 0x4, is not stored either, whatever logdb_mask says.
    if (c == nullptr || (c->protodriver != nullptr && (c->protodriver->flags & 0x4) != 0) ||
        connector_get_loglevels(c, nullptr) < level)
        return;
    char stamp[LOG_TIMESTAMP_MAX + 1];
    time_t now = 0;
    // One clock reading serves both outputs: the text stamp starts the line, and the seconds go to
    // the log file call and into the row's SCTS.
    log_gettime(stamp, &now);
    char room[2048];
    vbuf_t line;
    vbuf_initbuf(&line, room, sizeof room);
    // Must run before logdata_savedb: it fills the record's notebuf, which becomes the row's
    // REASON.
    logdata_printon(cc, ld, event, stamp, &line);
    xlogconnector(XLOG_FAC_CONNECTOR, c->name, c->rotate_params, vbuf_tostring(&line), now);
    vbuf_freeptr(&line);
    // The range test keeps the shift within an int's 32 bits. Each event has its own bit, so SEND,
    // event 4, is stored when the mask contains 16.
    if (globalprofile != nullptr && event >= 0 && event < 32 && (c->logdb_mask & (1 << event)) != 0)
        logdata_savedb(cc, ld, event, now);
}

void write_qe_line(connectorchild_t *cc, int event, QE *qe, logdata_t *ld) {
    const int type = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    // These entries leave no trace in the connector log, neither a line nor a row, whatever the
    // event.
    if (qe != nullptr && type == ZRP_MSGTYPE_TUNNEL_DLR) return;
    ld->qe = qe;
    if (qe != nullptr) {
        // The kind of message is turned into note flags here, so callers pass only OK and the like
        // and the line still shows "dlr" or "query". The flags are added to the caller's own,
        // never replacing them.
        switch (type) {
        case ZRP_MSGTYPE_DLR: ld->flags |= LOGDATA_DLR; break;
        case ZRP_MSGTYPE_QUERY_RESP: ld->flags |= LOGDATA_QUERY; break;
        case ZRP_MSGTYPE_DELETE_RESP: ld->flags |= LOGDATA_DELETE; break;
        case ZRP_MSGTYPE_MODIFY: ld->flags |= LOGDATA_MODIFY; break;
        default: break;
        }
    }
    // Message lines are written at info level, so a connector whose log level is lower gets none
    // of them, refusals included.
    write_line(XLOG_INFO, event, cc, ld);
}

}  // namespace

extern "C" {

void connector_log_qepdu(connectorchild_t *cc, qepdu_t *pdu, logdata_t *ld) {
    if (ld == nullptr) return;
    // Has to come before the call below, which frees the record.
    ld->qepdu = pdu;
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, pdu != nullptr ? pdu->qe : nullptr, ld);
}

void connector_log_received(connectorchild_t *cc, int event, QE *qe, int flags, int status) {
    LineRecord r(flags | (status == ZRP_STATUS_ORPHANED ? LOGDATA_ORPHANED : 0), 0, nullptr);
    write_qe_line(cc, event, qe, &r.ld);
}

void logdata_printon(connectorchild_t *cc, logdata_t *ld, int event, const char *timetext,
                     vbuf_t *line) {
    if (ld == nullptr || line == nullptr) return;
    // The line is built in three parts: the head with stamp, instance, event and result; a
    // bracketed detail list, left out when empty; then the message's options. An example of the
    // first two is "(3) SEND OK (pdu=2/3)" after the stamp. Without a child the instance prints as
    // -1.
    vbuf_append(line, timetext != nullptr ? timetext : "");
    vbuf_append(line, " (");
    vbuf_appendint(line, cc != nullptr ? cc->instance : -1);
    vbuf_append(line, ") ");
    vbuf_append(line, connector_event_name(event));
    vbuf_append(line, (ld->flags & LOGDATA_OK) != 0 ? " OK" : " ERR");

    char room[1024];
    vbuf_t list;
    vbuf_initbuf(&list, room, sizeof room);
    for (const auto &note : kNotes)
        if ((ld->flags & note.flag) != 0) append_list_item(&list, note.text);
    // Shows which part of a message this is: sequence number 2 of 3 gives "pdu=2/3". An entry
    // without PDUSEQMAX shows 0 as the total.
    if (ld->qepdu != nullptr) {
        if (vbuf_length(&list) > 0) vbuf_appendbyte(&list, ',');
        vbuf_append(&list, "pdu=");
        vbuf_appendint(&list, ld->qepdu->seqno);
        vbuf_appendbyte(&list, '/');
        vbuf_appendint(&list, qe_option_getint(ld->qe, ZRP_KEY_PDUSEQMAX, 0));
    }
    // A failure shows its code in every case, even 0, while a success shows it only when a reason
    // was given.
    if (ld->reason != nullptr || (ld->flags & LOGDATA_OK) == 0) {
        if (vbuf_length(&list) > 0) vbuf_appendbyte(&list, ',');
        vbuf_append(&list, "info=\"");
        vbuf_appendint(&list, ld->errcode);
        if (ld->reason != nullptr) {
            // Reasons carry names, addresses and answers of peers.
            logsafe_t safe;
            vbuf_appendbyte(&list, ' ');
            vbuf_append(&list, log_safe(&safe, ld->reason, -1));
        }
        vbuf_appendbyte(&list, '"');
    }
    if (vbuf_length(&list) > 0) {
        vbuf_append(line, " (");
        vbuf_appendbuf(line, &list);
        vbuf_appendbyte(line, ')');
    }
    vbuf_freeptr(&list);

    // The copy is taken at this point on purpose: it holds the head and details but no options,
    // because the database row stores the options in columns of their own. It also lacks the
    // newline.
    vbuf_init(&ld->notebuf);
    vbuf_appendbuf(&ld->notebuf, line);
    if (ld->qe != nullptr && cc != nullptr) {
        LineWalk w{cc->connector, ld->qe, line};
        qe_foreach_option(ld->qe, line_option, &w);
    }
    vbuf_appendbyte(line, '\n');
}

void logdata_print_option(connector_t *c, const zrp_option_t *option, QE *qe, vbuf_t *line) {
    if (option == nullptr || line == nullptr) return;
    const int key = option->key;
    if (key == ZRP_KEY_HEADER || key == ZRP_KEY_MESSAGE_NOT_PERSISTED) return;
    int len = 0;
    const char *text = zrp_option_get2(option, &len);
    // Empty options are left out entirely, so a key that is absent from a line may still exist on
    // the message without a value.
    if (text == nullptr || len == 0) return;
    // " %03d:", formatted by hand (a line carries some 25 options).
    char head[16];
    if (key >= 0) {
        char *p = head;
        *p++ = ' ';
        // Pads to at least three digits: key 7 gives " 007:", key 45 " 045:" and key 1234 "
        // 1234:". The two bytes held back from to_chars are for the colon and the closing null.
        if (key < 100) *p++ = '0';
        if (key < 10) *p++ = '0';
        p = std::to_chars(p, head + sizeof head - 2, key).ptr;
        *p++ = ':';
        *p = '\0';
    } else {
        // Negative keys go through snprintf because the padding above would put its zeros in front
        // of the minus sign: -5 must read "-05", not "00-5".
        snprintf(head, sizeof head, " %03d:", key);
    }
    if (key == ZRP_KEY_MESSAGE) {
        const int logmessage = c != nullptr ? c->logmessage : 0;
        if (logmessage <= 0) return;
        // Unlike the row, the line falls back to the real size of the text when MESSAGELEN is
        // missing. With logmessage 3 and the text "1234567", the first three bytes are printed in
        // hex, followed by 017:7, so a reader can see that the text was cut. A negative stored
        // length prints no bytes.
        const int msglen = qe_option_getint(qe, ZRP_KEY_MESSAGELEN, len);
        vbuf_append(line, head);
        vbuf_appendhex2(line, text, std::max(0, std::min({logmessage, msglen, len})));
        vbuf_append(line, " 017:");
        vbuf_appendint(line, msglen);
        return;
    }
    vbuf_append(line, head);
    const int form = key == ZRP_KEY_CUSTOM_OPTION ? ZRP_FLAG_CUSTOM_OPTION : hex_key(key) ? ZRP_FLAG_HEX : 0;
    zrp_option_print(option, line, form | ZRP_FLAG_LOG);
}

// ---- the connectorlog row ----------------------------------------------------------------------------

void logdata_append_sql_int(logdata_row_t *row, int key, int value) {
    logdata_row_t *r = row;
    const zrp_colinfo_t *col = r->column(key);
    if (col == nullptr) return;
    zrp_option_t o;
    zrp_option_init_int(&o, key, value);
    r->value(&o, col);
    zrp_option_clear(&o);
}

void logdata_append_sql_str(logdata_row_t *row, int key, const char *text, int len) {
    logdata_row_t *r = row;
    if (text == nullptr) return;
    if (len < 0) len = static_cast<int>(strlen(text));
    // Must return before column() is called, since that would already have written the name and
    // left it without a value. It also leaves the column free for a later, non-empty value of the
    // same key.
    if (len == 0) return;
    const zrp_colinfo_t *col = r->column(key);
    if (col == nullptr) return;
    zrp_option_t o;
    zrp_option_init_string(&o, key, text, len);
    r->value(&o, col);
    zrp_option_clear(&o);
}

void logdata_append_sql_vbuf(logdata_row_t *row, int key, const vbuf_t *text) {
    if (text == nullptr) return;
    logdata_append_sql_str(row, key, vbuf_tostring(text), vbuf_length(text));
}

void logdata_append_sql_time(logdata_row_t *row, int key, time_t secs) {
    logdata_row_t *r = row;
    const zrp_colinfo_t *col = r->column(key);
    if (col == nullptr) return;
    zrp_option_t o;
    zrp_option_init_time(&o, key, secs);
    r->value(&o, col);
    zrp_option_clear(&o);
}

void logdata_append_option(logdata_row_t *row, const zrp_option_t *option) {
    logdata_row_t *r = row;
    if (option == nullptr) return;
    int len = 0;
    const char *text = zrp_option_get2(option, &len);
    // Only string options are dropped for being empty; options of other types go on to the column
    // lookup. As in logdata_append_sql_str, the test has to precede column().
    if (option->valuetype == ZRP_TYPE_STRING && (text == nullptr || len == 0)) return;
    const zrp_colinfo_t *col = r->column(option->key);
    if (col == nullptr) return;
    r->value(option, col);
}

void logdata_savedb(connectorchild_t *cc, logdata_t *ld, int event, time_t secs) {
    if (cc == nullptr || cc->connector == nullptr || ld == nullptr || globalprofile == nullptr) return;
    connector_t *c = cc->connector;
    const tableinfo_t *table = tableinfo_find("CONNECTORLOG");
    DBH *dbh = dbh_fetch(globalprofile);
    // Without a handle the row is dropped. The file line was written before this point, so the
    // event is still on record there.
    if (dbh == nullptr) return;
    {
        // The inner block ends the row's life before the handle is released, as the row holds a
        // pointer to it. The connector's own values are written first and so take precedence over
        // options of the message.
        logdata_row_t row(dbh, table);
        logdata_append_sql_int(&row, ZRP_KEY_INSTANCE, cc->instance);
        logdata_append_sql_int(&row, ZRP_KEY_RETCODE, ld->errcode);
        logdata_append_sql_int(&row, ZRP_KEY_SMSCOP, event);
        logdata_append_sql_time(&row, ZRP_KEY_SCTS, secs);
        logdata_append_sql_str(&row, ZRP_KEY_CONNECTOR, connector_name_or_empty(c), -1);
        vbuf_owner ip;
        remote_ip(cc, &ip);
        logdata_append_sql_vbuf(&row, ZRP_KEY_REMOTEIP, &ip);
        vbuf_freeptr(&ip);
        logdata_append_sql_vbuf(&row, ZRP_KEY_REASON, &ld->notebuf);
        if (ld->qe != nullptr) {
            RowWalk w{&row, c, ld->qe};
            qe_foreach_option(ld->qe, row_option, &w);
        }
        // PDUSEQ is not among the keys the option walk skips, so a PDUSEQ option on the message
        // has already taken the column and this value is then ignored.
        if (ld->qepdu != nullptr) logdata_append_sql_int(&row, ZRP_KEY_PDUSEQ, ld->qepdu->seqno);
        char room[2048];
        vbuf_t sql;
        vbuf_initbuf(&sql, room, sizeof room);
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "connectorlog");
        vbuf_append(&sql, " (");
        vbuf_appendbuf(&sql, &row.cols);
        vbuf_append(&sql, ") VALUES (");
        vbuf_appendbuf(&sql, &row.vals);
        vbuf_appendbyte(&sql, ')');
        dbh_run_sql(dbh, vbuf_tostring(&sql));
        vbuf_freeptr(&sql);
    }
    dbh_release(dbh);
}

// ---- the PDU log ---------------------------------------------------------------------------------

namespace {

// The file bit of the PDU-logging mask, and the connector's flag words.
int logpdu_file(connector_t *c, int words[3]) {
    // The flag words are fetched on every path, so connector_logpdu can test the database flag
    // from the same snapshot. The file log is on through either a log level above info or the
    // connector's PDULOG flag.
    connector_get_all_flags(c, words);
    return connector_get_loglevels(c, nullptr) > XLOG_INFO || (words[0] & CF0_PDULOG) != 0 ? LOGPDU_FILE : 0;
}

}  // namespace

void connector_logpdu_room(const connector_t *c, int incoming, const char *text) {
    int words[3] = {0, 0, 0};
    if (c == nullptr || text == nullptr || logpdu_file(const_cast<connector_t *>(c), words) == 0) return;
    // There is no child to name in this case, so a dash stands where the instance would be.
    xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_FAC_PDU | XLOG_INFO, "(%s,-) %s %s\n",
             c->name != nullptr ? c->name : "", incoming ? "Read" : "Write", text);
}

int connector_logpdu(connectorchild_t *cc) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr) return 0;
    int words[3] = {0, 0, 0};
    int mask = logpdu_file(c, words);
    if ((words[1] & CF1_PDULOGDB) == 0) return mask;
    // Database logging needs somewhere to write: the bit is returned only when a default profile
    // exists. Otherwise the flag is taken off the connector below, so later calls stop at the test
    // above and the warning is not repeated for each PDU.
    if (globalprofile != nullptr) return mask | LOGPDU_DB;
    bool cleared = false;
    {
        Hold h(c->flaglock);
        // Tested again under the lock because several threads can reach this point with the flag
        // set in their snapshot. Only the one that actually clears it warns, and it does so after
        // the lock is released.
        if ((c->flags2 & CF1_PDULOGDB) != 0) {
            std::atomic_ref<int>(c->flags2).fetch_and(~CF1_PDULOGDB, std::memory_order_release);
            cleared = true;
        }
    }
    if (cleared)
        CCLOG(cc, XLOG_WARNING, "%s: %s LOGPDUDB requires a default DB profile\n", "connector_logpdu",
              cc->nameno);
    return mask;
}

int connector_logpdu_text(vbuf_t *text, int event, int incoming, int error, const char *address,
                          const char *port, const char *tlsversion) {
    if (text == nullptr) return -1;
    // Other events are refused before anything is appended, so the caller's text is unchanged when
    // the result is -1.
    if (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT) return -1;
    char room[256];
    vbuf_t peer;
    vbuf_initbuf(&peer, room, sizeof room);
    if (address != nullptr && *address != '\0') {
        // A colon in the address marks it as IPv6. The brackets keep the port apart from the
        // address, whose groups are separated by colons too.
        const bool v6 = strchr(address, ':') != nullptr;
        if (v6) vbuf_appendbyte(&peer, '[');
        vbuf_append(&peer, address);
        if (v6) vbuf_appendbyte(&peer, ']');
    }
    if (port != nullptr && *port != '\0') {
        vbuf_appendbyte(&peer, ':');
        vbuf_append(&peer, port);
    }
    // A disconnect names only the peer; the error, direction and TLS version passed in are not
    // used.
    if (event == CONNECTOR_EVENT_DISCONNECT) {
        vbuf_append(text, "Disconnected");
        if (vbuf_length(&peer) > 0) {
            vbuf_append(text, " from ");
            vbuf_appendbuf(text, &peer);
        }
        vbuf_freeptr(&peer);
        return 0;
    }
    // The opening depends on the outcome, which the rest completes: "Incoming connection from ...
    // accepted" or "rejected with", and "Connected to ..." or "Connection to ... failed with".
    vbuf_append(text, incoming ? "Incoming connection" : error != 0 ? "Connection" : "Connected");
    if (vbuf_length(&peer) > 0) {
        vbuf_append(text, incoming ? " from " : " to ");
        vbuf_appendbuf(text, &peer);
    }
    vbuf_freeptr(&peer);
    if (error != 0) {
        vbuf_append(text, incoming ? " rejected with " : " failed with ");
        // The sign tells the kind of error: negative is a negated errno, positive a ZRP code. So
        // -111 reads "errno 111" and 5 reads "ZRP error 5". The value is widened before it is
        // negated, so that the lowest int does not overflow.
        if (error < 0) {
            vbuf_append(text, "errno ");
            vbuf_appendint(text, -static_cast<int64_t>(error));
        } else {
            vbuf_append(text, "ZRP error ");
            vbuf_appendint(text, error);
        }
        return 0;
    }
    if (incoming) vbuf_append(text, " accepted");
    if (tlsversion != nullptr && *tlsversion != '\0') {
        vbuf_append(text, ", using SSL protocol `");
        vbuf_append(text, tlsversion);
        vbuf_appendbyte(text, '\'');
    }
    char tid[17];
    // Names the thread that runs this call, so the text has to be built on the thread that serves
    // the connection.
    log_thread_hex(tid);
    vbuf_append(text, ", handled by thread ");
    vbuf_append(text, tid);
    return 0;
}

int connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                const char *address, const char *port, const char *tlsversion) {
    const int mask = connector_logpdu(cc);
    // Nothing is formatted when neither log wants it. A null child or one without a connector also
    // yields 0, which is why cc is used below without a test.
    if (mask == 0) return 0;
    char room[512];
    vbuf_t text;
    vbuf_initbuf(&text, room, sizeof room);
    if (connector_logpdu_text(&text, event, incoming, error, address, port, tlsversion) == 0) {
        connector_t *c = cc->connector;
        if ((mask & LOGPDU_FILE) != 0)
            xlog_cb3(nullptr, cc, c->name, c->rotate_params, XLOG_FAC_PDU | XLOG_INFO, "%s %s\n",
                     cc->nameno, vbuf_tostring(&text));
        // A connection event has no transaction number or status; -1 for both leaves those columns
        // out of the statement.
        if ((mask & LOGPDU_DB) != 0) connector_logpdu_db(cc, 0, -1, -1, vbuf_tostring(&text), "");
    }
    vbuf_freeptr(&text);
    return 0;
}

void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu) {
    if (cc == nullptr || cc->connector == nullptr || globalprofile == nullptr) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    time_t secs = 0;
    long msecs = 0;
    // A single reading supplies both the created and msecs columns, so the two always belong to
    // the same instant.
    xgettime(&secs, &msecs);
    char room[4096];
    vbuf_t sql;
    vbuf_initbuf(&sql, room, sizeof room);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "pdulog");
    vbuf_append(&sql, " (created, msecs, rw, connector, instance, operation");
    // The optional columns must appear here in the same order, and under the same conditions, as
    // their values further down. With trn 7 and status -1 the names end in "operation, trn, pdu",
    // and exactly one number stands between the operation and the PDU text.
    if (trn >= 0) vbuf_append(&sql, ", trn");
    if (status >= 0) vbuf_append(&sql, ", status");
    vbuf_append(&sql, ", pdu) VALUES ('");
    calc_prototime(&sql, secs, 0, nullptr, 0);
    vbuf_append(&sql, "', ");
    vbuf_appendint(&sql, msecs);
    vbuf_append(&sql, incoming ? ", \"R\", " : ", \"W\", ");
    // The name is a value like any other: it may come from database-held
    // configuration and hold quote characters.
    db_appendstring(dbh, &sql, connector_name_or_empty(cc->connector));
    vbuf_append(&sql, ", ");
    vbuf_appendint(&sql, cc->instance);
    vbuf_append(&sql, ", ");
    db_appendstring(dbh, &sql, operation != nullptr ? operation : "");
    if (trn >= 0) {
        vbuf_append(&sql, ", ");
        vbuf_appendint(&sql, trn);
    }
    if (status >= 0) {
        vbuf_append(&sql, ", ");
        vbuf_appendint(&sql, status);
    }
    vbuf_append(&sql, ", ");
    db_appendstring(dbh, &sql, pdu != nullptr ? pdu : "");
    vbuf_appendbyte(&sql, ')');
    dbh_run_sql(dbh, vbuf_tostring(&sql));
    vbuf_freeptr(&sql);
    dbh_release(dbh);
}

void connectorlog_install(void) {
    // The periodic module handles a child only as an untyped pointer, so it gets these two
    // functions to ask whether a child's level lets a warning through and which rotation settings
    // apply.
    periodic_set_child_hooks(connectorchild_logcheck, child_rotate_params);
}

}  // extern "C"
