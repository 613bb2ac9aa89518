#include "daemon/credit.h"

#include <string.h>

#include <atomic>
#include <string>

#include "base/log.h"
#include "base/xtime.h"
#include "daemon/userops.h"
#include "engine/connectorconv.h"
#include "engine/connectorintake.h"
#include "engine/connectorsend.h"
#include "engine/routelog.h"
#include "store/chargejournal.h"
#include "store/db.h"
#include "store/qe_db.h"
#include "web/httpsend.h"

namespace {

std::atomic<int> disable_credits{0};

bool empty(const char *s) { return s == nullptr || *s == '\0'; }
const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

constexpr int kAccountingFlags = AU_FLAG_CREDITS | AU_FLAG_CHARGE_BALANCE;
// The route log's reason text of a message charged but never stored.
const char kNotStored[] = "not stored: the server ended before it was answered; its charge was given back";
// MSGTYPE of an HLR look-up.
constexpr int kMsgtypeLookup = 21;

// Message types never charged: reports, queries, deletes and their
// responses, modify, raw and tunnelled reports.
bool uncharged_type(int msgtype) {
    switch (msgtype) {
        case 5:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 19:
        case 20:
            return true;
        default:
            return false;
    }
}

int check_for_pdus(connectorchild_t *cc, int npdus, QE *) {
    return access_checkcredit_for_pdus(cc, npdus, nullptr);
}

// A copy of the child's bound user (false without one); info->name must
// be initialised.
bool bound_user_info(connectorchild_t *cc, accessuser_info_t *info, int *sessions) {
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    if (au != nullptr) {
        mutex_lock(au->lock);
        info->userid = au->userid;
        info->flags = au->flags;
        info->charges = au->charges;
        *sessions = au->sessions;
        vbuf_append(&info->name, au->user);
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    return au != nullptr;
}

int64_t billionths(const amount_t &a) { return static_cast<int64_t>(a.i) * 1000000000 + a.d; }

// What one message or part recorded, else `otherwise`.
amount_t recorded(QE *part, const amount_t &otherwise) {
    amount_t a;
    const char *text = part != nullptr ? qe_option_get(part, ZRP_KEY_CHARGE_RESERVED) : nullptr;
    if (empty(text) || amount_parseptr(&a, text) != 0) return otherwise;
    return a;
}

// What qe itself recorded, else one credit or DEFAULT_CHARGE.
amount_t own_reserved(QE *qe, int flags) {
    amount_t fallback = {1, 0};
    if (!(flags & AU_FLAG_CREDITS)) user_ops_default_charge(&fallback);
    return recorded(qe, fallback);
}

// The amount reserved at acceptance for qe: what each received part
// recorded, or, for a message accepted without a record (kept from before
// reservations were recorded), one credit or DEFAULT_CHARGE per part.
amount_t reserved_for(QE *qe, int flags) {
    const amount_t own = own_reserved(qe, flags);
    int n = qe->merged_parts != nullptr ? pbuf_size(qe->merged_parts) : 0;
    if (n <= 1) return own;
    amount_t sum = {0, 0};
    for (int i = 0; i < n; i++) {
        amount_t a = recorded(static_cast<QE *>(pbuf_getat(qe->merged_parts, i)), own);
        amount_add(&sum, &a);
    }
    return sum;
}

void set_amount(QE *qe, int key, const amount_t &a) {
    vbuf_owner text;
    vbuf_appendamount(&text, &a);
    qe_option_replace(qe, key, vbuf_tostring(&text));
}

// Records `more` reserved for qe besides what it recorded (on its first
// merged part when it was merged, which reserved_for adds up).
void add_reserved(QE *qe, int flags, const amount_t &more) {
    const amount_t own = own_reserved(qe, flags);
    const int n = qe->merged_parts != nullptr ? pbuf_size(qe->merged_parts) : 0;
    QE *holder = n > 1 ? static_cast<QE *>(pbuf_getat(qe->merged_parts, 0)) : qe;
    amount_t now = holder == qe ? own : recorded(holder, own);
    amount_add(&now, &more);
    set_amount(holder, ZRP_KEY_CHARGE_RESERVED, now);
}

// The charge per PDU of qe for a user with that charge list (may be null),
// else the list of connector c (may be null).  A price taken from a list,
// or the amount used in place of a CHARGE that is not one, is written into
// the message's CHARGE: the message keeps the price it was reserved at, and
// its route-log row says what it costs.
amount_t price(QE *qe, filterlist_t *user_list, connector_t *c) {
    amount_t a;
    filterlist_t *charges = user_list != nullptr ? user_list : c != nullptr ? c->charges : nullptr;
    const bool had = !empty(qe_option_get(qe, ZRP_KEY_CHARGE));
    const int from = accessuser_charge_per_pdu(qe, charges, &a);
    if (from == ACCESSUSER_CHARGE_FROM_LIST || (from == ACCESSUSER_CHARGE_DEFAULT && had))
        set_amount(qe, ZRP_KEY_CHARGE, a);
    return a;
}

// Who pays for a message sent on cc (the user, its profile, the connector
// it was taken from) and what was reserved for it: the message's USERNAME
// on its incoming connector with a user database, else, for a message
// with a CHARGE, the sending child's bound user with nothing reserved.
struct Payer {
    accessuser_info_t info{};
    dbprofile_t *profile = nullptr;
    connector_t *from = nullptr;
    bool reserved_at_acceptance = false;

    Payer() { vbuf_init0(&info.name); }
    ~Payer() { vbuf_freeptr(&info.name); }
    Payer(const Payer &) = delete;
    Payer &operator=(const Payer &) = delete;

    bool find(connectorchild_t *cc, QE *qe) {
        static const char *const fn = "access_chargemore";
        connector_t *sender = cc != nullptr ? cc->connector : nullptr;
        const char *username = qe_option_get(qe, ZRP_KEY_USERNAME);
        connector_t *in = connector_getbyname(qe_option_get(qe, ZRP_KEY_CONNECTOR));
        if (!empty(username) && in != nullptr && in->auh != nullptr && in->auh->source == AU_SOURCE_DB) {
            connectorchild_t *probe = connector_getdummychild(in);
            connectorchild_t *temp = probe == nullptr ? connectorchild_create(in, -1) : nullptr;
            accessuser_getau_info(probe != nullptr ? probe : temp, username, &info);
            if (temp != nullptr) connectorchild_destroy(temp);
            CLOG(sender, XLOG_DEBUG2, "%s: %s updating charges for user `%s' after sending MT `%s'\n", fn,
                 cc_nameno(cc), username, qe_id_s(qe));
            profile = in->auh->dbprofile;
            from = in;
            reserved_at_acceptance = true;
        } else if (cc != nullptr && !empty(qe_option_get(qe, ZRP_KEY_CHARGE))) {
            int sessions = 0;
            bool bound = bound_user_info(cc, &info, &sessions);
            accessuserholder_t *sh = sender != nullptr ? sender->auh : nullptr;
            accessuserholder_t *ih = in != nullptr ? in->auh : nullptr;
            profile =
                sh != nullptr && sh->dbprofile != nullptr ? sh->dbprofile : ih != nullptr ? ih->dbprofile : nullptr;
            if (!bound || profile == nullptr) info.userid = 0;
            from = sender;
        }
        return profile != nullptr && info.userid != 0 && (info.flags & kAccountingFlags) != 0;
    }
    int batched() const { return (connector_getflags(from, 2) & CF2_BATCH_USER_UPDATES) != 0; }
};

// PDUs a sent message is charged for when npdus of them went out (or are
// about to): at least its merged received parts, unless only acknowledged
// PDUs are charged.
int charged_pdus(const QE *qe, int npdus, bool acked_only) {
    const int parts = qe->merged_parts != nullptr ? pbuf_size(qe->merged_parts) : 0;
    if (parts > 1 && npdus < parts && !acked_only) return parts;
    return npdus;
}

}  // namespace

extern "C" {

// Flood control's lock of a flooding sender's user (its result is only
// logged by access_lock_user).
static void lock_user(connectorchild_t *cc, int seconds) { access_lock_user(cc, seconds); }

void credit_install(void) {
    httpsend_hooks()->access_get_charge_balance = access_get_charge_balance;
    connector_credit_hooks_t *h = connector_credit_hooks();
    h->access_checkcredit_for_pdus = check_for_pdus;
    h->access_charge = access_charge;
    h->access_chargemore = access_chargemore;
    h->access_charge_before_send = access_charge_before_send;
    h->access_lock_user = lock_user;
    h->access_refund = access_refund;
}

void credit_refresh(const dynconf3_t *conf) {
    disable_credits = dynconf3_get_long_value(conf, CONF_DISABLE_CREDITS, 0) > 0 ? 1 : 0;
}

}  // extern "C"

namespace {

// The check of access_check_for_au; *close tells the caller to mark the
// child for closing once it holds none of the user locks (the child's
// flags come before them in the lock order).
int check_for_au(connectorchild_t *cc, accessuser_t *au, const char *expression, bool *close) {
    static const char *const fn = "access_check_for_au";
    if (au == nullptr) return 0;
    accessuserholder_t *h = au->holder != nullptr ? au->holder
                            : cc != nullptr && cc->connector != nullptr ? cc->connector->auh
                                                                        : nullptr;
    if (h == nullptr || h->source != AU_SOURCE_DB || h->dbprofile == nullptr) return 0;
    connector_t *c = h->connector;
    bool cache = c != nullptr && (connector_getflags(c, 2) & CF2_CACHE_USER_READS) != 0;
    time_t now = xgetsecs2(fn);
    mutex_lock(au->lock);
    if (cache && au->credit_check_at == now) {
        mutex_unlock(au->lock);
        return 0;
    }
    au->credit_check_at = now;
    int rc = accessuser_reload(cc, au, expression);
    if (rc == 0 && now < au->lockeduntil) {
        CLOG(c, XLOG_INFO, "%s: %s user `%s' is locked until %ld\n", fn, cc_nameno(cc), au->user,
             static_cast<long>(au->lockeduntil));
        *close = true;
        rc = 10;
    }
    mutex_unlock(au->lock);
    return rc;
}

int checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus, const char *colname, bool *close) {
    static const char *const fn = "access_checkcredit_for_au";
    if (au == nullptr) return 0;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    CLOG(c, XLOG_DEBUG, "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n", fn, cc_nameno(cc), npdus,
         au->flags);
    vbuf_t sql;
    vbuf_init0(&sql);
    int rc;
    if (accessuser_build_creditcheck_sql(au->flags, npdus, colname, &sql) != 0) {
        CLOG(c, XLOG_WARNING, "%s: %s credit column `%s' is not a column name\n", fn, cc_nameno(cc), nonnull(colname));
        rc = 10;
    } else {
        rc = check_for_au(cc, au, vbuf_length(&sql) > 0 ? vbuf_tostring(&sql) : nullptr, close);
    }
    vbuf_freeptr(&sql);
    if (rc != 0) CLOG(c, XLOG_DEBUG2, "%s: %s credit check of user `%s' gives %d\n", fn, cc_nameno(cc), au->user, rc);
    return rc;
}

}  // namespace

extern "C" {

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *colname) {
    if (cc == nullptr) return 0;
    bool close = false;
    mutex_lock(cc->userlock);
    int rc = cc->au != nullptr ? checkcredit_for_au(cc, cc->au, npdus, colname, &close) : 0;
    mutex_unlock(cc->userlock);
    if (close) cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
    return rc;
}

int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus, const char *colname) {
    bool close = false;
    int rc = checkcredit_for_au(cc, au, npdus, colname, &close);
    if (close && cc != nullptr) cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
    return rc;
}

int access_check_for_au(connectorchild_t *cc, accessuser_t *au, const char *expression) {
    bool close = false;
    int rc = check_for_au(cc, au, expression, &close);
    if (close && cc != nullptr) cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
    return rc;
}

int access_charge(connectorchild_t *cc, QE *qe, connector_t *target) {
    static const char *const fn = "access_charge";
    if (disable_credits.load() || cc == nullptr) return 0;
    connector_t *c = cc->connector;
    accessuserholder_t *h = c != nullptr ? c->auh : nullptr;
    if (h == nullptr || h->source != AU_SOURCE_DB) return 0;
    accessuser_info_t info;
    vbuf_init0(&info.name);
    int sessions = 0;
    bool bound = bound_user_info(cc, &info, &sessions);
    if (!bound || (info.flags & kAccountingFlags) == 0) {
        vbuf_freeptr(&info.name);
        return 0;
    }
    if (h->dbprofile == nullptr) {
        CLOG(c, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", fn, cc_nameno(cc), nonnull(h->dbname));
        vbuf_freeptr(&info.name);
        return 0;
    }
    int batched = (connector_getflags(c, 2) & CF2_BATCH_USER_UPDATES) != 0;
    if (qe != nullptr && qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1) == kMsgtypeLookup) {
        // An HLR look-up reserves one look-up; it is not counted again
        // after it is done.
        int rc = accessuser_reserve_lookup(h->dbprofile, &info, batched);
        if (rc != 0)
            CLOG(c, XLOG_INFO, "%s: %s user `%s' has no look-ups left, refused (%d)\n", fn, cc_nameno(cc),
                 vbuf_tostring(&info.name), rc);
        else if (globalprofile_schema >= 45)
            qe_option_replace(qe, ZRP_KEY_CHARGE_RESERVED, "1");
        vbuf_freeptr(&info.name);
        return rc;
    }
    CLOG(c, XLOG_DEBUG, "%s: %s subtracting charges from user `%s' with flags 0x%02x and %d sessions\n", fn,
         cc_nameno(cc), vbuf_tostring(&info.name), info.flags, sessions);
    // Every PDU the message will be charged for is reserved at once, at the
    // charge known now (the message's CHARGE, the user's charge list, the
    // target's CHARGES or DEFAULT_CHARGE): a long message must not pass on
    // the balance of its first part, nor a message on the balance of one
    // credit when it costs more.
    amount_t reserved;
    const int npdus = connector_count_pdus(qe);
    const amount_t charge = qe != nullptr ? price(qe, info.charges, target) : amount_t{};
    // Noted with its message until the engine stored it (chargejournal.h).
    const char *msgid = qe != nullptr && qe->id_s[0] != '\0' ? qe->id_s : nullptr;
    int rc = accessuser_reserve_pdus(h->dbprofile, &info, npdus, &charge, batched, &reserved, msgid);
    if (rc != 0) {
        CLOG(c, XLOG_INFO, "%s: %s user `%s' has no credit left for the message, refused (%d)\n", fn, cc_nameno(cc),
             vbuf_tostring(&info.name), rc);
    } else if (qe != nullptr) {
        set_amount(qe, ZRP_KEY_CHARGE_RESERVED, reserved);
    }
    vbuf_freeptr(&info.name);
    return rc;
}

void access_refund(connectorchild_t *cc, int msgtype, const char *reserved) {
    static const char *const fn = "access_refund";
    amount_t back;
    if (disable_credits.load() || cc == nullptr || empty(reserved) || amount_parseptr(&back, reserved) != 0) return;
    connector_t *c = cc->connector;
    accessuserholder_t *h = c != nullptr ? c->auh : nullptr;
    if (h == nullptr || h->source != AU_SOURCE_DB || h->dbprofile == nullptr) return;
    accessuser_info_t info;
    vbuf_init0(&info.name);
    int sessions = 0;
    const int batched = (connector_getflags(c, 2) & CF2_BATCH_USER_UPDATES) != 0;
    if (bound_user_info(cc, &info, &sessions) && (info.flags & kAccountingFlags) != 0) {
        CLOG(c, XLOG_DEBUG, "%s: %s giving `%s' back to user `%s', message refused\n", fn, cc_nameno(cc), reserved,
             vbuf_tostring(&info.name));
        if (msgtype == kMsgtypeLookup) {
            accessuser_refund_lookup(h->dbprofile, &info, batched);
        } else {
            // No PDU charged, the whole reservation given back.
            accessuser_adjust(cc, h->dbprofile, nullptr, nullptr, &info, 0, &back, batched);
        }
    }
    vbuf_freeptr(&info.name);
}

int access_charge_before_send(connectorchild_t *cc, QE *qe, int npdus) {
    static const char *const fn = "access_charge_before_send";
    if (disable_credits.load() || qe == nullptr) return 0;
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1);
    if (uncharged_type(msgtype) || msgtype == kMsgtypeLookup) return 0;
    // Only what a reservation at acceptance covers can be short now.
    const int parts = qe->merged_parts != nullptr ? pbuf_size(qe->merged_parts) : 0;
    if (qe_option_get(qe, ZRP_KEY_CHARGE_RESERVED) == nullptr && parts <= 1) return 0;
    connector_t *sender = cc != nullptr ? cc->connector : nullptr;
    const int pdus = charged_pdus(qe, npdus < 1 ? 1 : npdus, false);
    if (parts <= 1) {
        // Most messages cost what they were reserved at: their CHARGE, or,
        // without one, DEFAULT_CHARGE when the sending connector has no
        // CHARGES (a charge list of the user that held would have set
        // CHARGE at acceptance).  Those need not look up their user.
        amount_t a;
        const char *text = qe_option_get(qe, ZRP_KEY_CHARGE);
        bool known = accessuser_parse_charge(text, &a) != 0;
        if (!known && empty(text) && (sender == nullptr || sender->charges == nullptr)) {
            user_ops_default_charge(&a);
            known = true;
        }
        amount_t total;
        if (known) amount_multiply(&a, pdus, &total);
        if (known && billionths(total) <= billionths(recorded(qe, amount_t{0, 0}))) return 0;
    }
    Payer p;
    if (!p.find(cc, qe) || !p.reserved_at_acceptance) return 0;
    const amount_t reserved = reserved_for(qe, p.info.flags);
    const amount_t charge = price(qe, p.info.charges, sender);
    amount_t total;
    amount_multiply(&charge, pdus, &total);
    amount_t extra = reserved;
    amount_neg(&extra);
    amount_add(&extra, &total);
    if (amount_cmp(&extra, 0, 0) <= 0) return 0;
    amount_t taken;
    const int rc = accessuser_reserve_pdus(p.profile, &p.info, 1, &extra, p.batched(), &taken, nullptr);
    const char *name = vbuf_tostring(&p.info.name);
    if (rc == 0) {
        // Kept with the message (its stored record too), so that a later
        // attempt does not reserve it again.
        add_reserved(qe, p.info.flags, taken);
        if ((qe->flags & QE_FLAG_STORED) != 0 && sender != nullptr) qe_db_save(sender, qe, nullptr);
        return 0;
    }
    CLOG(sender, XLOG_INFO, "%s: %s user `%s' has no credit for message `%s' at %s a pdu, not sent (%d)\n", fn,
         cc_nameno(cc), name, qe_id_s(qe), nonnull(qe_option_get(qe, ZRP_KEY_CHARGE)), rc);
    // Not sent, so nothing is charged: the reservation goes back, and the
    // message (its route-log row too) says it cost nothing.
    accessuser_adjust(cc, p.profile, nullptr, nullptr, &p.info, 0, &reserved, p.batched());
    const amount_t zero = {0, 0};
    set_amount(qe, ZRP_KEY_CHARGE_RESERVED, zero);
    for (int i = 0; i < parts; i++) {
        QE *part = static_cast<QE *>(pbuf_getat(qe->merged_parts, i));
        if (part != nullptr) set_amount(part, ZRP_KEY_CHARGE_RESERVED, zero);
    }
    set_amount(qe, ZRP_KEY_CHARGE, zero);
    qe->flags |= QE_FLAG_NO_CREDIT;
    return rc;
}

void access_chargemore(connectorchild_t *cc, QE *qe) {
    static const char *const fn = "access_chargemore";
    if (disable_credits.load() || qe == nullptr) return;
    int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1);
    if (uncharged_type(msgtype)) return;
    connector_t *sender = cc != nullptr ? cc->connector : nullptr;
    Payer p;
    if (!p.find(cc, qe)) {
        CLOG(sender, XLOG_DEBUG2, "%s: %s no extra charge for message `%s'\n", fn, cc_nameno(cc), qe_id_s(qe));
        return;
    }
    if (msgtype == kMsgtypeLookup) {
        // A look-up reserved when it was accepted is paid for.
        if (qe_option_get(qe, ZRP_KEY_CHARGE_RESERVED) == nullptr)
            accessuser_charge_lookup(p.profile, &p.info, p.batched());
        return;
    }
    const bool acked_only = sender != nullptr && (connector_getflags(sender, 1) & CF1_NOCHARGEFAILED) != 0;
    int npdus = qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, 1);
    if (npdus < 1) npdus = 1;
    if (acked_only) npdus = qe->npdusacked;
    CLOG(sender, XLOG_DEBUG2, "%s: %s message `%s' has %d pdus %d acked %d nacked\n", fn, cc_nameno(cc), qe_id_s(qe),
         qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, 1), qe->npdusacked, qe->npdusnaked);
    const amount_t reserved = p.reserved_at_acceptance ? reserved_for(qe, p.info.flags) : amount_t{0, 0};
    npdus = charged_pdus(qe, npdus, acked_only);
    filterlist_t *charges = p.info.charges != nullptr ? p.info.charges : sender != nullptr ? sender->charges : nullptr;
    if (npdus > 0 || billionths(reserved) != 0)
        accessuser_adjust(cc, p.profile, qe, charges, &p.info, npdus, &reserved, p.batched());
}

void credit_give_back_unstored(void) {
    static const char *const fn = "credit_give_back_unstored";
    for (const chargejournal_entry_t &e : chargejournal_unstored()) {
        amount_t amount;
        dbprofile_t *profile = db_findprofile(e.profile.c_str());
        const int flags = e.column == "creditssend"      ? AU_FLAG_CREDITS
                          : e.column == "charge_balance" ? AU_FLAG_CHARGE_BALANCE
                                                         : 0;
        if (profile == nullptr || flags == 0 || amount_parseptr(&amount, e.amount.c_str()) != 0) {
            xlog(XLOG_ERROR, "%s: message %s of user `%s' was charged %s (%s, profile %s) but not stored; it can't be "
                 "given back here\n", fn, e.id.c_str(), e.username.c_str(), e.amount.c_str(), e.column.c_str(),
                 e.profile.c_str());
            continue;
        }
        xlog(XLOG_WARNING, "%s: message %s of user `%s' was charged %s but not stored when the server ended, and was "
             "never answered; the charge is given back\n", fn, e.id.c_str(), e.username.c_str(), e.amount.c_str());
        accessuser_info_t info;
        info.userid = e.userid;
        info.flags = flags;
        info.charges = nullptr;
        vbuf_init0(&info.name);
        vbuf_append(&info.name, e.username.c_str());
        accessuser_adjust(nullptr, profile, nullptr, nullptr, &info, 0, &amount, 0);
        vbuf_freeptr(&info.name);
        // Its route-log row, written as queued, says it was not accepted
        // after all and cost nothing.
        QE *qe = qe_create();
        if (qe != nullptr && qe_db_set_id(qe, e.id.c_str(), static_cast<int>(e.id.size())) == 0) {
            qe_option_replace(qe, ZRP_KEY_CHARGE, "0");
            qe_option_replace(qe, ZRP_KEY_REASONTEXT, kNotStored);
            routelog_update(qe, ZRP_STATUS_REJECTED, nullptr, 0, 0);
        }
        qe_free0(qe);
    }
}

int access_get_charge_balance(connectorchild_t *cc, vbuf_t *balance, const char *colname, const char *username) {
    if (balance == nullptr) return -1;
    vbuf_init(balance);
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || c->auh == nullptr || c->auh->source != AU_SOURCE_DB) return -1;
    return zavuser_get_balance(cc, c->auh->dbprofile, balance, colname, username);
}

int access_lock_user(connectorchild_t *cc, int seconds) {
    if (cc == nullptr) return -1;
    connector_t *c = cc->connector;
    if (c == nullptr || c->auh == nullptr || c->auh->source != AU_SOURCE_DB || c->auh->dbprofile == nullptr)
        return -1;
    mutex_lock(cc->userlock);
    int userid = cc->au != nullptr ? cc->au->userid : 0;
    mutex_unlock(cc->userlock);
    if (userid == 0) return -1;
    // The database's own interval arithmetic: NOW() + n would add to the
    // number YYYYMMDDhhmmss and give an invalid time.
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zavuser");
    vbuf_append(&sql, " SET lockeduntil=NOW() + INTERVAL ");
    vbuf_appendint(&sql, seconds);
    vbuf_append(&sql, " SECOND WHERE userid=");
    vbuf_appendint(&sql, userid);
    int rc = db_run_sql(c->auh->dbprofile, vbuf_tostring(&sql));
    vbuf_freeptr(&sql);
    return rc;
}

}  // extern "C"
