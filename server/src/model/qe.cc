#include "model/qe.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <string>

#include "base/charset.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"

// Owners of records an entry may carry; weak so that programs without the
// MMS or proxy code still link (such a program never stores those records).
extern "C" void mms_destroy(mms_t *mms) __attribute__((weak));
extern "C" void proxyentryinfo_free(const void *info) __attribute__((weak));

namespace {

// ---- where each key lives ------------------------------------------------------

struct InlineKey {
    int key;
    zrp_option_t QE::*member;
    zrp_type_t type;
};

constexpr InlineKey kInline[] = {
    {ZRP_KEY_SOURCEADDR, &QE::sourceaddr, ZRP_TYPE_STRING},
    {ZRP_KEY_SOURCEADDRTON, &QE::sourceaddrton, ZRP_TYPE_INT},
    {ZRP_KEY_SOURCEADDRNPI, &QE::sourceaddrnpi, ZRP_TYPE_INT},
    {ZRP_KEY_SOURCESUBADDRESS, &QE::sourcesubaddr, ZRP_TYPE_STRING},
    {ZRP_KEY_DESTADDR, &QE::destaddr, ZRP_TYPE_STRING},
    {ZRP_KEY_DESTADDRTON, &QE::destaddrton, ZRP_TYPE_INT},
    {ZRP_KEY_DESTADDRNPI, &QE::destaddrnpi, ZRP_TYPE_INT},
    {ZRP_KEY_MESSAGE, &QE::message, ZRP_TYPE_STRING},
    {ZRP_KEY_VP, &QE::vp, ZRP_TYPE_INT},
    {ZRP_KEY_DLR, &QE::dlr, ZRP_TYPE_INT},
    {ZRP_KEY_USERNAME, &QE::username, ZRP_TYPE_STRING},
    {ZRP_KEY_MSGTYPE, &QE::msgtype, ZRP_TYPE_INT},
    {ZRP_KEY_MSGCLASS, &QE::msgclass, ZRP_TYPE_INT},
    {ZRP_KEY_CHARCODE, &QE::charcode, ZRP_TYPE_INT},
    {ZRP_KEY_PRIORITY, &QE::priority, ZRP_TYPE_INT},
    {ZRP_KEY_SMSCOP, &QE::smscop, ZRP_TYPE_INT},
    {ZRP_KEY_ROUTE, &QE::route, ZRP_TYPE_STRING},
    {ZRP_KEY_MESSAGEMODE, &QE::msgmode, ZRP_TYPE_INT},
    {ZRP_KEY_CONNECTOR, &QE::connector, ZRP_TYPE_STRING},
    {ZRP_KEY_STATUS, &QE::zrpstatus, ZRP_TYPE_INT},
    {ZRP_KEY_SMSCID, &QE::smscid, ZRP_TYPE_STRING},
    {ZRP_KEY_STARTSECS, &QE::startsecs, ZRP_TYPE_INT},
    {ZRP_KEY_STARTMSECS, &QE::startmsecs, ZRP_TYPE_INT},
    {ZRP_KEY_DCS, &QE::dcs, ZRP_TYPE_INT},
    {ZRP_KEY_QPRIORITY, &QE::qpriority, ZRP_TYPE_INT},
    {ZRP_KEY_PDUSEQMAX, &QE::npdus, ZRP_TYPE_INT},
    {ZRP_KEY_ORIGSOURCEADDR, &QE::origsourceaddr, ZRP_TYPE_STRING},
    {ZRP_KEY_ORIGDESTADDR, &QE::origdestaddr, ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE, &QE::charge, ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE_COST, &QE::charge_cost, ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE_RESELLER, &QE::charge_reseller, ZRP_TYPE_STRING},
};
static_assert(sizeof kInline / sizeof kInline[0] == 31, "31 inline options");

// Key number -> index into kInline, -1 for keys held elsewhere.
constexpr std::array<signed char, ZRP_KEYWORD_SLOTS> kInlineIndex = [] {
    std::array<signed char, ZRP_KEYWORD_SLOTS> a{};
    for (auto &x : a) x = -1;
    for (size_t i = 0; i < sizeof kInline / sizeof kInline[0]; ++i)
        a[static_cast<size_t>(kInline[i].key)] = static_cast<signed char>(i);
    return a;
}();

const InlineKey *inline_key(int key) {
    if (key <= 0 || key >= ZRP_KEYWORD_SLOTS || kInlineIndex[static_cast<size_t>(key)] < 0)
        return nullptr;
    return &kInline[kInlineIndex[static_cast<size_t>(key)]];
}

const zrp_option_t *inline_opt(const QE *qe, int key) {
    const InlineKey *k = inline_key(key);
    return k != nullptr ? &(qe->*(k->member)) : nullptr;
}

zrp_option_t *inline_opt(QE *qe, int key) {
    return const_cast<zrp_option_t *>(inline_opt(static_cast<const QE *>(qe), key));
}

bool live(const zrp_option_t *o) { return o != nullptr && !zrp_option_isdeleted(o); }

bool is_udh_key(int key) {
    return key == ZRP_KEY_SOURCEPORT || key == ZRP_KEY_DESTPORT || key == ZRP_KEY_CONCATSMSREF ||
           key == ZRP_KEY_CONCATSMSSEQ || key == ZRP_KEY_CONCATSMSMAX;
}

// The 27 integer keys absorbed by the cache rule.
bool is_cached_int(int key) {
    const InlineKey *k = inline_key(key);
    if (k != nullptr) return k->type == ZRP_TYPE_INT;
    return is_udh_key(key) || key == ZRP_KEY_DELTIME || key == ZRP_KEY_INSTANCE ||
           key == ZRP_KEY_ENDSECS || key == ZRP_KEY_ENDMSECS;
}

bool is_inline_string(int key) {
    const InlineKey *k = inline_key(key);
    return k != nullptr && k->type == ZRP_TYPE_STRING;
}

int *udh_field(udh_t *u, int key) {
    switch (key) {
    case ZRP_KEY_SOURCEPORT: return &u->sourceport;
    case ZRP_KEY_DESTPORT: return &u->destport;
    case ZRP_KEY_CONCATSMSREF: return &u->concatref;
    case ZRP_KEY_CONCATSMSSEQ: return &u->concatseq;
    case ZRP_KEY_CONCATSMSMAX: return &u->concatmax;
    default: return nullptr;
    }
}

const vbuf_t *text_field(const QE *qe, int key) {
    if (key == ZRP_KEY_REMOTEIP) return &qe->remoteip;
    if (key == ZRP_KEY_XUSERNAME) return &qe->xusername;
    return nullptr;
}

vbuf_t *text_field(QE *qe, int key) {
    return const_cast<vbuf_t *>(text_field(static_cast<const QE *>(qe), key));
}

// A record the entry owns, freed with its owner's function when there is
// one, else as plain memory.
template <typename T, typename Free>
void release(T *p, Free *owner_free) {
    if (p == nullptr) return;
    if (owner_free != nullptr)
        owner_free(p);
    else
        oqa_free(p);
}

// The leading C integer of a text (decimal, 0x hex, 0 octal, blanks first);
// false when the text does not start with one.  Clamped to the int range.
bool leading_int(const char *text, int len, int *out) {
    std::string s(text != nullptr ? text : "", text != nullptr && len > 0 ? len : 0);
    const char *p = s.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 0);
    if (end == p) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = static_cast<int>(v);
    return true;
}

// The decimal number at the start of a text (blanks skipped), as the option
// getters read a STRING.
int text_int(const char *text, int def) {
    if (text == nullptr) return def;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text) return def;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void set_id(QE *qe, int64_t id) {
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%" PRId64, id);
}

void refuse_messagelen(QE *qe, int value) {
    xlog(XLOG_WARNING, "%s: Trying to set message len to %d on message %s\n", "qe_option_add",
         value, qe->id_s);
}

// The header changed: it must be written again when it was written before.
void udh_touched(QE *qe) {
    if (qe->udh_state == ZRP_STATE_SAVED) qe->udh_state = ZRP_STATE_UPDATED;
}

void replace_udh(QE *qe, const char *bytes, int len) {
    bool saved = qe->udh != nullptr && qe->udh_state == ZRP_STATE_SAVED;
    udh_t *fresh = len > 0 ? udh_parse(nullptr, bytes, nullptr, len) : nullptr;
    udh_free(qe->udh);
    qe->udh = fresh;
    qe->udh_state = saved ? ZRP_STATE_UPDATED : ZRP_STATE_NEW;
}

// An integer into the holder: a deleted option with the key is revived,
// else one is appended, so repeated keys (and a restored record holding
// several) keep every value.  DELTIME and INSTANCE keep a single holder copy
// beside their field: that copy is updated in place.
void holder_setint(QE *qe, int key, int value) {
    const bool single = key == ZRP_KEY_DELTIME || key == ZRP_KEY_INSTANCE;
    zrp_option_t *o = single ? zrp_option_getraw(&qe->oh, key, 1) : zrp_oh_get_deleted(&qe->oh, key);
    if (o != nullptr)
        zrp_option_setint(o, value);
    else
        zrp_option_addint(&qe->oh, key, value);
}

void set_text_value(QE *qe, int key, const char *text, int len) {
    if (zrp_option_t *o = inline_opt(qe, key)) {
        zrp_option_setstring(o, text, len);
    } else if (vbuf_t *v = text_field(qe, key)) {
        vbuf_init(v);
        vbuf_append2(v, text, len);
    }
}

// ---- the fixed option order ------------------------------------------------------

// Visits the options in the order of every stored, printed and exported form.
// With writeback the state a visitor leaves in the header's option is kept.
class Visitor {
public:
    Visitor(QE *qe, qe_option_func_t func, void *arg, bool deleted, bool writeback)
        : qe_(qe), func_(func), arg_(arg), deleted_(deleted), writeback_(writeback) {}

    void run() {
        visit_id();
        inl(&QE::sourceaddr);
        inl(&QE::sourceaddrton);
        inl(&QE::sourceaddrnpi);
        inl(&QE::sourcesubaddr);
        inl(&QE::destaddr);
        inl(&QE::destaddrton);
        inl(&QE::destaddrnpi);
        visit_udh();
        inl(&QE::message);
        inl(&QE::vp);
        inl(&QE::dlr);
        inl(&QE::username);
        inl(&QE::msgtype);
        inl(&QE::msgclass);
        inl(&QE::charcode);
        int prio = zrp_option_getint(&qe_->priority, 0);
        inl_if(&QE::priority, prio == 1 || prio == 2);
        text(ZRP_KEY_REMOTEIP, &qe_->remoteip);
        inl(&QE::smscop);
        inl(&QE::route);
        inl_if(&QE::msgmode, zrp_option_getint(&qe_->msgmode, 0) > 0);
        inl(&QE::connector);
        inl(&QE::zrpstatus);
        inl(&QE::smscid);
        inl(&QE::startsecs);
        inl(&QE::startmsecs);
        visit_end();
        inl(&QE::dcs);
        inl(&QE::qpriority);
        text(ZRP_KEY_XUSERNAME, &qe_->xusername);
        inl_if(&QE::npdus, zrp_option_getint(&qe_->npdus, 0) > 0);
        inl(&QE::origsourceaddr);
        inl(&QE::origdestaddr);
        inl(&QE::charge);
        inl(&QE::charge_cost);
        inl(&QE::charge_reseller);
        // Holder options in holder order; the count is read again each
        // time, visitors may revive or mark options but never free them.
        for (int i = 0; i < qe_->oh.noptions; ++i) {
            zrp_option_t *o = qe_->oh.options[i];
            if (o != nullptr && live(o) != deleted_) func_(o, arg_);
        }
    }

private:
    void call_temp(zrp_option_t *tmp, bool is_live) {
        if (!is_live) zrp_option_setdeleted(tmp, 1);
        if (is_live != deleted_) func_(tmp, arg_);
    }
    void inl(zrp_option_t QE::*m) { inl_if(m, true); }
    void inl_if(zrp_option_t QE::*m, bool cond) {
        zrp_option_t *o = &(qe_->*m);
        if ((live(o) && cond) != deleted_) func_(o, arg_);
    }
    void visit_id() {
        zrp_option_t tmp;
        bool is_live = qe_->id_s[0] != '\0';
        if (is_live)
            zrp_option_init_int64(&tmp, ZRP_KEY_ID, qe_->id_private);
        else
            zrp_option_init_with_key(&tmp, ZRP_KEY_ID);
        call_temp(&tmp, is_live);
        zrp_option_clear(&tmp);
    }
    void visit_udh() {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        udh_generate(qe_->udh, &bytes);
        zrp_option_t tmp;
        zrp_option_init_string(&tmp, ZRP_KEY_UDH, vbuf_tostring(&bytes),
                               static_cast<int>(bytes.len));
        tmp.state = qe_->udh_state;
        bool is_live = bytes.len > 0;
        call_temp(&tmp, is_live);
        if (writeback_ && is_live != deleted_) qe_->udh_state = tmp.state;
        zrp_option_clear(&tmp);
        vbuf_freeptr(&bytes);
    }
    void text(int key, const vbuf_t *v) {
        zrp_option_t tmp;
        zrp_option_init_string(&tmp, key, vbuf_tostring(v), static_cast<int>(v->len));
        call_temp(&tmp, v->len > 0);
        zrp_option_clear(&tmp);
    }
    void visit_end() {
        zrp_option_t tmp;
        zrp_option_init_time(&tmp, ZRP_KEY_ENDSECS, qe_->endsecs);
        call_temp(&tmp, qe_->endsecs > 0);
        zrp_option_clear(&tmp);
        zrp_option_init_int(&tmp, ZRP_KEY_ENDMSECS, qe_->endmsecs);
        call_temp(&tmp, qe_->endmsecs != INT_MIN);
        zrp_option_clear(&tmp);
    }

    QE *qe_;
    qe_option_func_t func_;
    void *arg_;
    bool deleted_;
    bool writeback_;
};

}  // namespace

// ---- creation and release -----------------------------------------------------------

extern "C" QE *qe_create_at2(time_t now, int now_usec) {
    auto *qe = static_cast<QE *>(oqa_calloc(1, sizeof(QE)));
    if (qe == nullptr) return nullptr;
    qe->lock = mutex_create2();
    if (qe->lock == nullptr) {
        oqa_free(qe);
        return nullptr;
    }
    zrp_oh_init(&qe->oh, 8);
    for (const InlineKey &k : kInline) zrp_option_init_with_key(&(qe->*(k.member)), k.key);
    vbuf_init0(&qe->remoteip);
    vbuf_init0(&qe->xusername);
    qe->endmsecs = INT_MIN;
    qe->instance = -1;
    qe->deltime = -1;
    qe->endsecs = -1;
    qe->udh_state = ZRP_STATE_NEW;
    qe->op_after_unlock = QE_OP_NONE;
    qe->holduntil.tv_sec = now;
    qe->holduntil.tv_usec = now_usec;
    zrp_option_setint(&qe->msgtype, ZRP_MSGTYPE_NORMAL);
    zrp_option_setint(&qe->zrpstatus, ZRP_STATUS_QUEUED);
    zrp_option_setint(&qe->msgmode, -1);
    zrp_option_setint(&qe->priority, ZRP_PRIORITY_NORMAL);
    zrp_option_setint(&qe->qpriority, 3);
    profiling_init(&qe->profdata);
    profiling_start(&qe->profdata);
    return qe;
}

extern "C" QE *qe_create_at(time_t now) { return qe_create_at2(now, 0); }

extern "C" QE *qe_create_at_timeval(const struct timeval *tv) {
    if (tv == nullptr) return qe_create();
    return qe_create_at2(tv->tv_sec, static_cast<int>(tv->tv_usec));
}

extern "C" QE *qe_create(void) {
    // The time of day as every time stamp reads it (with the configured
    // offset), so that hold-until times compare with the queues' clock.
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    return qe_create_at2(secs, static_cast<int>(usecs));
}

extern "C" void qe_free0(QE *qe) {
    if (qe == nullptr) return;
    zrp_oh_destroy(&qe->oh);
    udh_free(qe->udh);
    oqa_free(qe->fetched_for);
    for (const InlineKey &k : kInline) zrp_option_clear(&(qe->*(k.member)));
    vbuf_freeptr(&qe->remoteip);
    vbuf_freeptr(&qe->xusername);
    release(qe->mms, mms_destroy);
    pbuf_free(qe->parts);
    pbuf_free(qe->preferredroute);
    pbuf_free(qe->merged_parts);
    url_free(qe->url);
    oqa_free(qe->dlr_proxydata);
    release(qe->proxydata, qe->proxydata_free);
    release(qe->entryinfo, proxyentryinfo_free);
    mutex_destroy(qe->lock);
    release(qe->op, qe->op_free);
    profiling_release(&qe->profdata);
    oqa_free(qe);
}

extern "C" const char *qe_id_s(const QE *qe) { return qe != nullptr ? qe->id_s : ""; }
extern "C" int64_t qe_id_i(const QE *qe) { return qe != nullptr ? qe->id_private : 0; }
extern "C" int qe_gettries(const QE *qe) { return qe != nullptr ? qe->tries : 0; }

// ---- reading options ----------------------------------------------------------------

extern "C" const char *qe_get_message(const QE *qe, int *len, int *flags) {
    if (len != nullptr) *len = 0;
    if (qe == nullptr) return nullptr;
    const zrp_option_t *np = zrp_option_get0(&qe->oh, ZRP_KEY_MESSAGE_NOT_PERSISTED);
    if (np != nullptr) {
        if (flags != nullptr) *flags |= 1;
        return zrp_option_get2(np, len);
    }
    return zrp_option_get2(&qe->message, len);
}

extern "C" const char *qe_option_get2(const QE *qe, int key, int *len) {
    if (len != nullptr) *len = 0;
    if (qe == nullptr) return nullptr;
    if (key == ZRP_KEY_ID) {
        if (qe->id_s[0] == '\0') return nullptr;
        if (len != nullptr) *len = static_cast<int>(strlen(qe->id_s));
        return qe->id_s;
    }
    if (key == ZRP_KEY_MESSAGE) return qe_get_message(qe, len, nullptr);
    if (const vbuf_t *v = text_field(qe, key)) {
        if (v->len == 0) return nullptr;
        if (len != nullptr) *len = static_cast<int>(v->len);
        return vbuf_tostring(v);
    }
    // Inline integer keys too: their text form is kept with the value.
    if (const zrp_option_t *o = inline_opt(qe, key)) return zrp_option_get2(o, len);
    return zrp_oh_get2(&qe->oh, key, len);
}

extern "C" const char *qe_option_get(const QE *qe, int key) {
    return qe_option_get2(qe, key, nullptr);
}

extern "C" time_t qe_option_gettime(const QE *qe, int key, time_t def) {
    if (qe == nullptr) return def;
    switch (key) {
    case ZRP_KEY_VP: return live(&qe->vp) ? zrp_option_getint(&qe->vp, static_cast<int>(def)) : def;
    case ZRP_KEY_DELTIME: return qe->deltime;
    case ZRP_KEY_STARTSECS:
        return live(&qe->startsecs) ? zrp_option_gettime(&qe->startsecs, def) : def;
    case ZRP_KEY_ENDSECS: return qe->endsecs < 0 ? def : qe->endsecs;
    default: break;
    }
    if (const zrp_option_t *o = inline_opt(qe, key)) return live(o) ? zrp_option_gettime(o, def) : def;
    return zrp_oh_gettime(&qe->oh, key, def);
}

extern "C" int qe_option_getint(const QE *qe, int key, int def) {
    if (qe == nullptr) return def;
    if (const InlineKey *k = inline_key(key)) {
        const zrp_option_t *o = &(qe->*(k->member));
        if (live(o)) return zrp_option_getint(o, def);
        return key == ZRP_KEY_MESSAGEMODE ? -1 : def;
    }
    if (is_udh_key(key)) {
        if (qe->udh == nullptr) return def;
        return *udh_field(qe->udh, key);
    }
    switch (key) {
    case ZRP_KEY_MESSAGELEN: return live(&qe->message) ? static_cast<int>(qe->message.vbuf.len) : 0;
    case ZRP_KEY_DELTIME: return static_cast<int>(qe->deltime);
    case ZRP_KEY_INSTANCE: return qe->instance;
    case ZRP_KEY_STARTSECS:
    case ZRP_KEY_ENDSECS: return static_cast<int>(qe_option_gettime(qe, key, def));
    case ZRP_KEY_ENDMSECS: return qe->endmsecs < 0 ? def : qe->endmsecs;
    case ZRP_KEY_ID:
        if (qe->id_s[0] == '\0') return def;
        if (qe->id_private > INT_MAX) return INT_MAX;
        if (qe->id_private < INT_MIN) return INT_MIN;
        return static_cast<int>(qe->id_private);
    case ZRP_KEY_REMOTEIP:
    case ZRP_KEY_XUSERNAME: return text_int(vbuf_nonempty_string(text_field(qe, key)), def);
    default: return zrp_oh_getint(&qe->oh, key, def);
    }
}

extern "C" zrp_type_t qe_option_gettype(const QE *qe, int key) {
    if (qe == nullptr) return ZRP_TYPE_NONE;
    if (const InlineKey *k = inline_key(key)) return k->type;
    switch (key) {
    case ZRP_KEY_REMOTEIP:
    case ZRP_KEY_XUSERNAME: return ZRP_TYPE_STRING;
    case ZRP_KEY_SOURCEPORT:
    case ZRP_KEY_DESTPORT:
    case ZRP_KEY_MESSAGELEN:
    case ZRP_KEY_DELTIME:
    case ZRP_KEY_CONCATSMSREF:
    case ZRP_KEY_CONCATSMSSEQ:
    case ZRP_KEY_CONCATSMSMAX:
    case ZRP_KEY_INSTANCE:
    case ZRP_KEY_ENDSECS:
    case ZRP_KEY_ENDMSECS: return ZRP_TYPE_INT;
    default: break;
    }
    const zrp_option_t *o = zrp_option_get0(&qe->oh, key);
    return o != nullptr ? o->valuetype : ZRP_TYPE_NONE;
}

// ---- writing options --------------------------------------------------------------------

extern "C" int qe_option_cacheint(QE *qe, int key, int value) {
    if (qe == nullptr) return 1;
    if (const InlineKey *k = inline_key(key)) {
        if (k->type != ZRP_TYPE_INT) return 1;
        zrp_option_setint(&(qe->*(k->member)), value);
        return 0;
    }
    if (is_udh_key(key)) {
        if (qe->udh == nullptr) {
            qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
            if (qe->udh == nullptr) return 1;
            qe->udh_state = ZRP_STATE_NEW;
        }
        *udh_field(qe->udh, key) = value;
        udh_touched(qe);
        return 0;
    }
    switch (key) {
    case ZRP_KEY_ENDSECS: qe->endsecs = value; return 0;
    case ZRP_KEY_ENDMSECS: qe->endmsecs = value; return 0;
    case ZRP_KEY_DELTIME: qe->deltime = value; return 1;
    case ZRP_KEY_INSTANCE: qe->instance = value; return 1;
    default: return 1;
    }
}

extern "C" void qe_option_delete(QE *qe, int key) {
    if (qe == nullptr || key <= 0) return;
    if (zrp_option_t *o = inline_opt(qe, key)) {
        if (key == ZRP_KEY_MSGTYPE)
            zrp_option_setint(o, ZRP_MSGTYPE_NORMAL);
        else
            zrp_option_setdeleted(o, 1);
        return;
    }
    if (vbuf_t *v = text_field(qe, key)) {
        vbuf_init(v);
        return;
    }
    if (is_udh_key(key)) {
        // -1 is the header's "none": 0 is a real port or reference.
        if (qe->udh != nullptr) {
            *udh_field(qe->udh, key) = -1;
            udh_touched(qe);
        }
        return;
    }
    switch (key) {
    case ZRP_KEY_ID:
    case ZRP_KEY_UDH:
    case ZRP_KEY_MESSAGELEN: return;
    case ZRP_KEY_ENDSECS: qe->endsecs = -1; return;
    case ZRP_KEY_ENDMSECS: qe->endmsecs = INT_MIN; return;
    case ZRP_KEY_DELTIME:
        // The holder copy goes too: it is what the stores keep, and a
        // cancelled deferral must not come back after a restart.
        qe->deltime = -1;
        zrp_option_delete(&qe->oh, key);
        return;
    case ZRP_KEY_INSTANCE:
        qe->instance = -1;
        zrp_option_delete(&qe->oh, key);
        return;
    default: zrp_option_delete(&qe->oh, key); return;
    }
}

extern "C" void qe_option_add2(QE *qe, int key, const char *value, int len) {
    if (qe == nullptr || len < 0 || key <= 0) return;
    if (value == nullptr) {
        if (len > 0) return;
        value = "";
    }
    if (key == ZRP_KEY_MESSAGELEN) {
        refuse_messagelen(qe, text_int(std::string(value, len).c_str(), 0));
        return;
    }
    if (key == ZRP_KEY_ID) {
        std::string s(value, len);
        set_id(qe, strtoll(s.c_str(), nullptr, 0));
        return;
    }
    if (key == ZRP_KEY_UDH) {
        replace_udh(qe, value, len);
        return;
    }
    if (key == ZRP_KEY_CHARCODE) {
        qe_option_delete(qe, key);
        if (len == 0) return;
        int code = charcode_parse(std::string(value, len).c_str());
        qe_option_cacheint(qe, key, code < 0 ? CHARCODE_LATIN1 : code);
        return;
    }
    if (text_field(qe, key) != nullptr || is_inline_string(key)) {
        set_text_value(qe, key, value, len);
        return;
    }
    if (is_cached_int(key)) {
        qe_option_delete(qe, key);
        int v = 0;
        if (len == 0 || !leading_int(value, len, &v)) return;
        if (qe_option_cacheint(qe, key, v) == 1) holder_setint(qe, key, v);
        return;
    }
    zrp_option_t *o = zrp_oh_get_deleted(&qe->oh, key);
    if (o != nullptr)
        zrp_option_setstring(o, value, len);
    else
        zrp_option_add2(&qe->oh, key, value, len);
}

extern "C" void qe_option_add(QE *qe, int key, const char *text) {
    if (text == nullptr) return;
    qe_option_add2(qe, key, text, static_cast<int>(strlen(text)));
}

extern "C" void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf) {
    if (vbuf == nullptr || vbuf->len == 0) return;
    qe_option_replace2(qe, key, vbuf_tostring(vbuf), static_cast<int>(vbuf->len));
}

extern "C" void qe_option_addint(QE *qe, int key, int value) {
    if (qe == nullptr || key <= 0) return;
    if (key == ZRP_KEY_MESSAGELEN) {
        refuse_messagelen(qe, value);
        return;
    }
    if (key == ZRP_KEY_ID) {
        set_id(qe, value);
        return;
    }
    if (key == ZRP_KEY_UDH) return;  // a header is bytes, not a number
    if (text_field(qe, key) != nullptr || is_inline_string(key)) {
        char buf[16];
        int n = snprintf(buf, sizeof buf, "%d", value);
        set_text_value(qe, key, buf, n);
        return;
    }
    if (qe_option_cacheint(qe, key, value) == 0) return;
    holder_setint(qe, key, value);
}

extern "C" void qe_option_addint64(QE *qe, int key, int64_t value) {
    if (qe == nullptr || key <= 0) return;
    if (value >= INT32_MIN && value <= INT32_MAX) {
        qe_option_addint(qe, key, static_cast<int>(value));
        return;
    }
    if (key == ZRP_KEY_ID) {
        set_id(qe, value);
        return;
    }
    if (text_field(qe, key) != nullptr || is_inline_string(key)) {
        char buf[24];
        int n = snprintf(buf, sizeof buf, "%" PRId64, value);
        set_text_value(qe, key, buf, n);
        return;
    }
    zrp_option_t *o = zrp_oh_get_deleted(&qe->oh, key);
    if (o != nullptr)
        zrp_option_setint64(o, value);
    else
        zrp_option_addint64(&qe->oh, key, value);
}

extern "C" void qe_option_addtime(QE *qe, int key, time_t value) {
    if (qe == nullptr || key <= 0) return;
    if (key == ZRP_KEY_STARTSECS) {
        zrp_option_setint(&qe->startsecs, static_cast<int>(value));
        return;
    }
    if (key == ZRP_KEY_ENDSECS) {
        qe->endsecs = value;
        return;
    }
    qe_option_add0(qe, zrp_option_create_time(key, value));
}

extern "C" void qe_option_add0(QE *qe, zrp_option_t *option) {
    if (option == nullptr) return;
    if (qe == nullptr || option->key <= 0) {
        zrp_option_free(option);
        return;
    }
    int key = option->key;
    if (key == ZRP_KEY_MESSAGELEN) {
        refuse_messagelen(qe, zrp_option_getint(option, 0));
        zrp_option_free(option);
        return;
    }
    if (key == ZRP_KEY_ID) {
        if (live(option)) set_id(qe, zrp_option_getint64(option, 0));
        zrp_option_free(option);
        return;
    }
    if (key == ZRP_KEY_UDH) {
        int len = 0;
        const char *bytes = zrp_option_get2(option, &len);
        replace_udh(qe, bytes, len);
        zrp_option_free(option);
        return;
    }
    if (vbuf_t *v = text_field(qe, key)) {
        int len = 0;
        const char *text = zrp_option_get2(option, &len);
        vbuf_init(v);
        vbuf_append2(v, text, len);
        zrp_option_free(option);
        return;
    }
    if (zrp_option_t *o = inline_opt(qe, key); o != nullptr && is_inline_string(key)) {
        // Taken over whole: a restored option keeps its stored state.
        zrp_option_clear(o);
        zrp_option_init_from(o, option);
        o->state = option->state;
        o->flags = option->flags;
        zrp_option_free(option);
        return;
    }
    if (is_cached_int(key)) {
        int rc = live(option) ? qe_option_cacheint(qe, key, zrp_option_getint(option, 0)) : 0;
        if (rc == 0) {
            zrp_option_free(option);
            return;
        }
        zrp_oh_replace0(&qe->oh, option);  // DELTIME and INSTANCE keep a holder copy
        return;
    }
    zrp_oh_add0(&qe->oh, option);
}

extern "C" void qe_option_replace2(QE *qe, int key, const char *value, int len) {
    if (qe == nullptr) return;
    qe_option_delete(qe, key);
    if (value != nullptr) qe_option_add2(qe, key, value, len);
}

extern "C" void qe_option_replace(QE *qe, int key, const char *text) {
    qe_option_replace2(qe, key, text, text != nullptr ? static_cast<int>(strlen(text)) : 0);
}

extern "C" void qe_option_replace0(QE *qe, zrp_option_t *option) {
    if (qe == nullptr || option == nullptr) {
        zrp_option_free(option);
        return;
    }
    qe_option_delete(qe, option->key);
    qe_option_add0(qe, option);
}

extern "C" void qe_option_replaceint(QE *qe, int key, int value) {
    if (qe == nullptr || key <= 0) return;
    if (key == ZRP_KEY_MESSAGELEN || key == ZRP_KEY_ID || key == ZRP_KEY_UDH ||
        text_field(qe, key) != nullptr || is_inline_string(key)) {
        qe_option_addint(qe, key, value);
        return;
    }
    if (qe_option_cacheint(qe, key, value) == 0) return;
    zrp_option_replaceint(&qe->oh, key, value);
}

extern "C" void qe_option_replacetime(QE *qe, int key, time_t value) {
    if (qe == nullptr) return;
    qe_option_delete(qe, key);
    qe_option_addtime(qe, key, value);
}

extern "C" int qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value,
                                    int len) {
    // The name's length travels in one byte: a longer name would wrap and
    // make the option unreadable.
    if (qe == nullptr || name == nullptr || namelen <= 0 || namelen > QE_CUSTOM_NAME_MAX ||
        len < 0 || (value == nullptr && len > 0))
        return -1;
    std::string buf;
    buf.reserve(1 + static_cast<size_t>(namelen) + static_cast<size_t>(len));
    buf.push_back(static_cast<char>(namelen));
    buf.append(name, static_cast<size_t>(namelen));
    if (len > 0) buf.append(value, static_cast<size_t>(len));
    qe_option_add2(qe, ZRP_KEY_CUSTOM_OPTION, buf.data(), static_cast<int>(buf.size()));
    return 0;
}

extern "C" int qe_option_add_int_custom(QE *qe, int key, const char *value, int len) {
    if (len <= 0) return -1;
    char name[16];
    int n = snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(key));
    return qe_option_add_custom(qe, name, n, value, len);
}

extern "C" int qe_set_message_from_hex(QE *qe, const char *hex, int hexlen) {
    if (qe == nullptr) return -1;
    bool ok = hex != nullptr && hexlen >= 0 && hexlen % 2 == 0;
    for (int i = 0; ok && i < hexlen; ++i) ok = isxdigit(static_cast<unsigned char>(hex[i])) != 0;
    if (!ok) {
        zrp_option_setstring(&qe->message, "", 0);
        return -1;
    }
    std::string bytes(static_cast<size_t>(hexlen / 2) + 1, '\0');
    int n = hexlen > 0 ? hex_decode2(hex, bytes.data(), hexlen) : 0;
    zrp_option_setstring(&qe->message, bytes.data(), n);
    return 0;
}

extern "C" int qe_update_udh(QE *qe, const char *buf, int *xlen, int maxlen, int cdma) {
    if (xlen != nullptr) *xlen = 0;
    if (qe == nullptr) return -1;
    bool saved = qe->udh != nullptr && qe->udh_state == ZRP_STATE_SAVED;
    if (cdma)
        qe->udh = udh_parse_cdma(qe->udh, buf, xlen, maxlen);
    else
        qe->udh = udh_parse(qe->udh, buf, xlen, maxlen);
    qe->udh_state = saved ? ZRP_STATE_UPDATED : ZRP_STATE_NEW;
    return qe->udh != nullptr ? 0 : -1;
}

// ---- visiting and copying ---------------------------------------------------------------

extern "C" void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted) {
    if (qe == nullptr || func == nullptr) return;
    Visitor(qe, func, arg, deleted != 0, true).run();
}

extern "C" void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg) {
    qe_foreach_option2(qe, func, arg, 0);
}

extern "C" void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg) {
    if (qe == nullptr || func == nullptr) return;
    for (int i = 0; i < qe->oh.noptions; ++i) {
        zrp_option_t *o = qe->oh.options[i];
        if (live(o)) func(o, arg);
    }
}

extern "C" void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg) {
    if (qe == nullptr || func == nullptr) return;
    for (int i = 0; i < qe->oh.noptions; ++i) {
        zrp_option_t *o = qe->oh.options[i];
        if (live(o) && o->key == key) func(o, arg);
    }
}

namespace {
void copy_one(zrp_option_t *o, void *arg) {
    zrp_oh_add0(static_cast<zrp_oh_t *>(arg), zrp_option_dup(o));
}
}  // namespace

extern "C" void qe_copy_to_oh(const QE *qe, zrp_oh_t *oh) {
    if (qe == nullptr || oh == nullptr) return;
    // Without write-back the visit leaves the entry untouched.
    Visitor(const_cast<QE *>(qe), copy_one, oh, false, false).run();
}

extern "C" void qe_copy_options(QE *dst, const QE *src) {
    if (dst == nullptr || src == nullptr || dst == src) return;
    for (const InlineKey &k : kInline) {
        zrp_option_t *d = &(dst->*(k.member));
        const zrp_option_t *s = &(src->*(k.member));
        zrp_option_clear(d);
        zrp_option_init_from(d, s);
        d->state = s->state;
        d->flags = s->flags;
    }
    vbuf_init(&dst->remoteip);
    vbuf_appendbuf(&dst->remoteip, &src->remoteip);
    vbuf_init(&dst->xusername);
    vbuf_appendbuf(&dst->xusername, &src->xusername);
    udh_free(dst->udh);
    dst->udh = udh_duplicate(src->udh);
    dst->udh_state = src->udh_state;
    zrp_oh_clear(&dst->oh);
    for (int i = 0; i < src->oh.noptions; ++i) {
        const zrp_option_t *o = src->oh.options[i];
        if (!live(o) || o->key <= 0) continue;
        zrp_oh_add0(&dst->oh, zrp_option_dup(o));
    }
}

extern "C" void qe_delete_nonsystem(QE *qe) {
    if (qe == nullptr) return;
    static constexpr int kKeys[] = {ZRP_KEY_DESTADDR, ZRP_KEY_DLR,         ZRP_KEY_MESSAGE,
                                    ZRP_KEY_SOURCEADDR, ZRP_KEY_VP,       ZRP_KEY_CHARGE,
                                    ZRP_KEY_CHARGE_COST, ZRP_KEY_CHARGE_RESELLER};
    for (int key : kKeys) qe_option_delete(qe, key);
    for (int i = 0; i < qe->oh.noptions; ++i) {
        zrp_option_t *o = qe->oh.options[i];
        if (!live(o) || o->key <= 0) continue;
        if (!zrp_issystemkwh(zrp_getkwhfromkey(o->key))) zrp_option_setdeleted(o, 1);
    }
}

// ---- other helpers --------------------------------------------------------------------------

extern "C" int queuecompare(void *a, const void *b) {
    const auto *x = static_cast<const QE *>(a);
    const auto *y = static_cast<const QE *>(b);
    if (x == y) return 0;
    if (x == nullptr) return 1;
    if (y == nullptr) return -1;
    if (x->id_private == y->id_private) return 0;
    int px = live(&x->qpriority) ? zrp_option_getint(&x->qpriority, 3) : 3;
    int py = live(&y->qpriority) ? zrp_option_getint(&y->qpriority, 3) : 3;
    if (px != py) return px < py ? -1 : 1;
    if (x->holduntil.tv_sec != y->holduntil.tv_sec)
        return x->holduntil.tv_sec < y->holduntil.tv_sec ? -1 : 1;
    if (x->holduntil.tv_usec != y->holduntil.tv_usec)
        return x->holduntil.tv_usec < y->holduntil.tv_usec ? -1 : 1;
    if (x->retry_offset != y->retry_offset) return x->retry_offset < y->retry_offset ? -1 : 1;
    return x->id_private < y->id_private ? -1 : 1;
}

extern "C" void qe_setmerging(QE *qe, int flag) {
    if (qe == nullptr) return;
    if (flag)
        qe->flags |= QE_FLAG_MERGING;
    else
        qe->flags &= ~QE_FLAG_MERGING;
}

extern "C" int qe_ismerging(const QE *qe) {
    return qe != nullptr && (qe->flags & QE_FLAG_MERGING) != 0;
}

extern "C" int qe_statusok(int status) {
    return status == ZRP_STATUS_DELIVERED || status == ZRP_STATUS_RELAYED;
}

extern "C" time_t qe_expire_at(const QE *qe) {
    int vp = qe_option_getint(qe, ZRP_KEY_VP, 0);
    time_t start = qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0);
    if (vp > 0 && start != 0) return start + vp;
    return 0;
}

namespace {

bool xml_hex_key(int key) {
    switch (key) {
    case ZRP_KEY_SOURCESUBADDRESS:
    case ZRP_KEY_DESTSUBADDRESS:
    case ZRP_KEY_UDH:
    case ZRP_KEY_MESSAGE:
    case ZRP_KEY_HEADER:
    case ZRP_KEY_KEYWORD:
    case ZRP_KEY_QUOTEDREPLY:
    case ZRP_KEY_ITSSESSIONINFO:
    case ZRP_KEY_XSER_EXTRA: return true;
    default: return false;
    }
}

// A text with control or non-ASCII bytes cannot be a well-formed XML 1.0
// character reference round trip, so it travels in hex like binary keys.
bool needs_hex(const char *p, int len) {
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 32 || c > 127) return true;
    }
    return false;
}

void print_xml_option(zrp_option_t *o, void *arg) {
    auto *out = static_cast<vbuf_t *>(arg);
    char name[64];
    const char *kw = zrp_getkeyword(o->key);
    if (kw != nullptr) {
        size_t i = 0;
        for (; kw[i] != '\0' && i + 1 < sizeof name; ++i)
            name[i] = static_cast<char>(tolower(static_cast<unsigned char>(kw[i])));
        name[i] = '\0';
    } else {
        snprintf(name, sizeof name, "num_%d", o->key);
    }
    int len = 0;
    const char *text = zrp_option_get2(o, &len);
    if (text == nullptr) text = "";
    vbuf_append(out, " <");
    vbuf_append(out, name);
    if (xml_hex_key(o->key) || needs_hex(text, len)) {
        vbuf_append(out, " encoding='hex'>");
        vbuf_appendhex2(out, text, len);
    } else {
        vbuf_append(out, ">");
        vbuf_appendcdata2(out, text, len);
    }
    vbuf_append(out, "</");
    vbuf_append(out, name);
    vbuf_append(out, ">\n");
}

}  // namespace

extern "C" void queue_printxml(FILE *fp, const QE *qe) {
    if (fp == nullptr || qe == nullptr) return;
    vbuf_t out;
    vbuf_init3(&out, 1024, 0);
    vbuf_append(&out, "<qe>\n");
    Visitor(const_cast<QE *>(qe), print_xml_option, &out, false, false).run();
    char line[64];
    if (qe->holduntil.tv_sec != 0) {
        snprintf(line, sizeof line, " <holduntil>%ld</holduntil>\n",
                 static_cast<long>(qe->holduntil.tv_sec));
        vbuf_append(&out, line);
    }
    if (qe->tries != 0) {
        snprintf(line, sizeof line, " <tries>%d</tries>\n", qe->tries);
        vbuf_append(&out, line);
    }
    vbuf_append(&out, "</qe>\n");
    fwrite(vbuf_tostring(&out), 1, out.len, fp);
    vbuf_freeptr(&out);
}
