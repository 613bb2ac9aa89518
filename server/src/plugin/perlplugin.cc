// Perl plugins.  See perlplugin.h.
#include "plugin/perlplugin.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/vbuf.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorintake.h"
#include "engine/connectorqueue.h"
#include "engine/dlrreceipt.h"
#include "engine/qstats.h"
#include "model/message.h"
#include "model/qe.h"
#include "model/tpdu.h"
#include "model/udh.h"
#include "model/zrpoption.h"
#include "base/lock.h"
#include "store/db.h"

// The interpreter's headers come last: they define many short macros.
#include <EXTERN.h>
#include <perl.h>

// Runs Perl scripts inside the server for three callers: the plugin workers' hooks, the URL
// handlers of HTTP connectors, and connector protocol drivers. In each case C structures are
// turned into Perl hashes, call_sub runs the named sub with errors trapped, and what the script
// left in those hashes is copied back before the temporaries are freed. zav_perl_parse makes an
// interpreter and zav_perl_destroy ends it, while g_args keeps the argument strings it points at.
// An interpreter serves one thread at a time and must be the thread's current context before it is
// touched. plugin_perl_install connects all this to the server's hooks.
EXTERN_C void boot_DynaLoader(pTHX_ CV *cv);

namespace {

// Process-wide Perl set-up must happen once, before the first interpreter is allocated. Both
// plugin_load_perl and zav_perl_parse go through sys_init, possibly from several threads, so the
// flag decides who does the work and makes the others wait for it.
std::once_flag g_sys_once;
// Held over perl_construct and perl_parse, so one script at a time is compiled in the process.
// perl_run comes after its release, so the main bodies of two scripts can run at the same moment
// in different threads.
std::mutex g_parse_lock;

// The argument vectors an interpreter keeps pointing at (it may write $0
// into them), kept until the interpreter is destroyed.
struct ParseArgs {
    // argv and envp point into these strings. A short std::string keeps its characters inside the
    // object itself, so copying or moving a ParseArgs would leave the pointers aimed at the old
    // place. It therefore lives on the heap behind a unique_ptr, and moving that into g_args
    // leaves the address unchanged.
    std::string empty;
    std::string path;
    std::string env = "ZAV=1";
    // One slot more than is filled, here and in envp: two arguments and one variable are set, and
    // the last entry stays null to end the vector.
    char *argv[3] = {};
    char *envp[2] = {};
};
std::mutex g_args_lock;
// Keyed by interpreter. zav_perl_parse adds an entry after a good parse and zav_perl_destroy
// removes it after perl_free, so the strings outlive END blocks and destructors that may still
// read $0.
std::map<PerlInterpreter *, std::unique_ptr<ParseArgs>> g_args;

const char *nn(const char *s) { return s != nullptr ? s : ""; }

void sys_init() {
    std::call_once(g_sys_once, [] {
        // Static storage keeps the vectors valid after the lambda returns. The macro takes the
        // addresses of argc, a and e because it may replace them, which is why copies of the array
        // pointers are passed.
        static char arg0[] = "zavd";
        static char *argv[] = {arg0, nullptr};
        static char *envv[] = {nullptr};
        static int argc = 1;
        char **a = argv;
        char **e = envv;
        PERL_SYS_INIT3(&argc, &a, &e);
    });
}

// Without this registration a script could load pure Perl modules but none with a compiled part,
// since those are brought in through DynaLoader. perl_parse calls it before the script is
// compiled.
void xs_init(pTHX) { newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, __FILE__); }

// The lookup flag is 0, so asking for a missing sub does not create an empty entry under its name.
// The context is set first because the calling thread may have used another interpreter last.
bool has_sub(PerlInterpreter *my_perl, const char *name) {
    PERL_SET_CONTEXT(my_perl);
    return get_cvn_flags(name, strlen(name), 0) != nullptr;
}

// Outcome of one call. When died is set, error holds the message and value means nothing. When the
// sub returned undef, both flags are false and the caller keeps its own default result.
struct CallResult {
    bool died = false;
    bool has_value = false;
    long value = 0;
    std::string error;
};

// Calls the sub in scalar context with errors trapped.  The arguments are
// mortal; the caller's scope frees them.
CallResult call_sub(PerlInterpreter *my_perl, const char *name, const std::vector<SV *> &args) {
    // The caller must have done ENTER and SAVETMPS and must do FREETMPS and LEAVE afterwards. No
    // scope is opened here, because the return value is a temporary that is still read after the
    // call, and the hashes passed in are read by the caller later still.
    CallResult r;
    dSP;
    // The mark tells Perl where the argument list starts, so it goes before the pushes. PUTBACK
    // then publishes the local stack pointer; without it the sub would see no arguments.
    PUSHMARK(SP);
    for (SV *a : args) XPUSHs(a);
    PUTBACK;
    const int n = call_pv(name, G_SCALAR | G_EVAL);
    // The sub may have grown and so moved the Perl stack, which makes the local stack pointer
    // stale until it is fetched again.
    SPAGAIN;
    // The value is popped even when the sub died: a trapped scalar call still leaves one item, and
    // leaving it there would shift the stack for the next call.
    SV *ret = n > 0 ? POPs : nullptr;
    SV *err = ERRSV;
    // The error is tested before the return value because a died sub also yields undef, which
    // would otherwise look like a normal return without a value.
    if (SvTRUE(err)) {
        r.died = true;
        STRLEN len = 0;
        const char *p = SvPV(err, len);
        r.error.assign(p, len);
        while (!r.error.empty() && (r.error.back() == '\n' || r.error.back() == '\r')) r.error.pop_back();
    } else if (ret != nullptr && SvOK(ret)) {
        r.has_value = true;
        r.value = static_cast<long>(SvIV(ret));
    }
    // Publishes the pointer after the pop, so the next call on this interpreter starts from a
    // balanced stack.
    PUTBACK;
    return r;
}

// Copies by length, so zero bytes survive, and the copy stays usable after the Perl value is freed
// or overwritten.
std::string sv_text(PerlInterpreter *my_perl, SV *sv) {
    STRLEN len = 0;
    const char *p = SvPV(sv, len);
    return std::string(p, len);
}

// An integer, or a text that is wholly one (decimal, octal with "0",
// hexadecimal with "0x"); anything else does not count as read.
bool unpack_int(PerlInterpreter *my_perl, SV *v, long *out) {
    // On false *out is untouched, so callers keep the field's earlier value. References and undef
    // are refused here, before any conversion could turn them into an address or a zero.
    if (v == nullptr || SvROK(v) || !SvOK(v)) return false;
    // A value that is both number and text goes through the text path below, so "12a" that the
    // script once used in a sum is still refused and not read as 12.
    if (SvIOK(v) && !SvPOK(v)) {
        *out = static_cast<long>(SvIV(v));
        return true;
    }
    // A pure floating value such as 1.5 has neither an integer nor a text slot in use and is
    // refused here.
    if (!SvPOK(v)) return false;
    const std::string text = sv_text(my_perl, v);
    if (text.empty()) return false;
    char *end = nullptr;
    // strtol reports overflow through errno alone, so it has to be cleared first. "0x1F" reads as
    // 31 and "010" as 8; "12a" stops at the a, and a number too large for long sets errno, so both
    // are refused.
    errno = 0;
    const long n = strtol(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    *out = n;
    return true;
}

// The hash takes over the caller's one reference to value, so callers pass a fresh value and do
// not release it. The parameter has to be called my_perl, here and throughout, because Perl's
// macros expand to that name.
void store(PerlInterpreter *my_perl, HV *hv, const char *key, SV *value) {
    (void)hv_store(hv, key, static_cast<I32>(strlen(key)), value, 0);
}

void store_text(PerlInterpreter *my_perl, HV *hv, const char *key, const char *text, size_t len) {
    store(my_perl, hv, key, newSVpvn(text, len));
}

// ---- the message hash -------------------------------------------------------------

struct QeBuild {
    // Collects one message's options while qe_foreach_option walks them. Options that may occur
    // several times gather in lists made at the first hit, so a message without them gets no such
    // key at all.
    PerlInterpreter *my_perl;
    bool have_msgclass = false;
    bool have_charcode = false;
    HV *qeObj = nullptr;
    AV *smppoptions = nullptr;
    AV *extra_destaddrs = nullptr;
    AV *part_ids = nullptr;
    HV *customoptions = nullptr;
};

// Called once per option. Repeatable options are appended to their list, custom ones go into a
// hash of their own, and the rest become one key each in qeObj, where a second option with the
// same key replaces the first.
void qe_option_visit(zrp_option_t *o, void *arg) {
    auto *b = static_cast<QeBuild *>(arg);
    PerlInterpreter *my_perl = b->my_perl;
    const char *text = vbuf_length(&o->vbuf) > 0 ? vbuf_tostring(&o->vbuf) : "";
    const int len = vbuf_length(&o->vbuf);
    AV **list = nullptr;
    if (o->key == ZRP_KEY_SMPPOPTION) list = &b->smppoptions;
    if (o->key == ZRP_KEY_EXTRA_DESTADDR) list = &b->extra_destaddrs;
    if (o->key == ZRP_KEY_PART_ID) list = &b->part_ids;
    if (list != nullptr) {
        if (*list == nullptr) *list = newAV();
        av_push(*list, newSVpvn(text, static_cast<STRLEN>(len)));
        return;
    }
    if (o->key == ZRP_KEY_CUSTOM_OPTION) {
        // The first byte is the length of the name, followed by the name and then the value. With
        // six bytes, 3 "abc" "XY", the name is abc and the value is the 6 - 1 - 3 = 2 bytes XY. A
        // length that leaves no byte for the value, or one of 128 and more, drops the option.
        const int n = len > 0 ? static_cast<unsigned char>(text[0]) : 0;
        if (len < 1 || n >= 128 || n >= len - 1) return;
        if (b->customoptions == nullptr) b->customoptions = newHV();
        (void)hv_store(b->customoptions, text + 1, n, newSVpvn(text + 1 + n, static_cast<STRLEN>(len - 1 - n)), 0);
        return;
    }
    if (o->key == ZRP_KEY_MSGCLASS) b->have_msgclass = true;
    if (o->key == ZRP_KEY_CHARCODE) b->have_charcode = true;
    const char *kw = zrp_getkeyword(o->key);
    char hex[32];
    // A key without a keyword is shown under its number in hexadecimal, so key 1001 becomes
    // "0x3e9" and the script can still see it.
    if (kw == nullptr) {
        snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(o->key));
        kw = hex;
    }
    switch (o->valuetype) {
    case ZRP_TYPE_INT: store(my_perl, b->qeObj, kw, newSViv(o->u.value)); break;
    case ZRP_TYPE_TIME: store(my_perl, b->qeObj, kw, newSViv(static_cast<IV>(o->u.tm))); break;
    case ZRP_TYPE_INT64: store(my_perl, b->qeObj, kw, newSViv(static_cast<IV>(o->u.value64))); break;
    // An empty string option gets no key, so a script should test with exists and not compare with
    // "".
    case ZRP_TYPE_STRING:
        if (len > 0) store_text(my_perl, b->qeObj, kw, text, static_cast<size_t>(len));
        break;
    default: break;
    }
}

// Returns a hash with one reference that belongs to the caller. The lists are attached with
// newRV_noinc, which hands over their single reference, so freeing the hash frees them too.
HV *build_qeObj(PerlInterpreter *my_perl, QE *qe) {
    QeBuild b{my_perl};
    b.qeObj = newHV();
    qe_foreach_option(qe, qe_option_visit, &b);
    if (b.smppoptions != nullptr) store(my_perl, b.qeObj, "SMPPOPTION", newRV_noinc(reinterpret_cast<SV *>(b.smppoptions)));
    if (b.extra_destaddrs != nullptr)
        store(my_perl, b.qeObj, "EXTRA_DESTADDR", newRV_noinc(reinterpret_cast<SV *>(b.extra_destaddrs)));
    if (b.part_ids != nullptr) store(my_perl, b.qeObj, "PART_ID", newRV_noinc(reinterpret_cast<SV *>(b.part_ids)));
    if (b.customoptions != nullptr)
        store(my_perl, b.qeObj, "CUSTOM_OPTION", newRV_noinc(reinterpret_cast<SV *>(b.customoptions)));
    // Scripts can rely on MSGCLASS and CHARCODE being there: when the message carries neither,
    // they read 1 and 0.
    if (!b.have_msgclass) store(my_perl, b.qeObj, "MSGCLASS", newSViv(1));
    if (!b.have_charcode) store(my_perl, b.qeObj, "CHARCODE", newSViv(0));
    return b.qeObj;
}

// One written-back value of the message hash for key k.
void handle_value(PerlInterpreter *my_perl, QE *qe, int k, SV *v) {
    // An array stands for several options of the same key. It is the form build_qeObj gives to
    // SMPPOPTION, EXTRA_DESTADDR and PART_ID, so each element is written back as an option of its
    // own, in array order.
    if (SvROK(v) && SvTYPE(SvRV(v)) == SVt_PVAV) {
        AV *av = reinterpret_cast<AV *>(SvRV(v));
        const SSize_t top = av_len(av);
        for (SSize_t i = 0; i <= top; i++) {
            SV **e = av_fetch(av, i, 0);
            if (e != nullptr && *e != nullptr) handle_value(my_perl, qe, k, *e);
        }
        return;
    }
    // A hash is written as custom options, one per entry with its name and value, whatever k is.
    // This mirrors the CUSTOM_OPTION hash made by build_qeObj.
    if (SvROK(v) && SvTYPE(SvRV(v)) == SVt_PVHV) {
        HV *hv = reinterpret_cast<HV *>(SvRV(v));
        hv_iterinit(hv);
        while (HE *he = hv_iternext(hv)) {
            I32 klen = 0;
            const char *name = hv_iterkey(he, &klen);
            std::string val = sv_text(my_perl, hv_iterval(hv, he));
            qe_option_add_custom(qe, name, klen, val.data(), static_cast<int>(val.size()));
        }
        return;
    }
    // Other references, such as code or scalar references, and undef add nothing. As the old
    // option was already deleted, setting a key to undef removes it from the message.
    if (SvROK(v) || !SvOK(v)) return;
    // Above this bound the value is passed as raw bytes with its length, even when the script
    // stored a number, so 5 arrives as the text "5".
    if (k > 228) {
        std::string val = sv_text(my_perl, v);
        qe_option_add_int_custom(qe, k, val.data(), static_cast<int>(val.size()));
        return;
    }
    // A plain integer keeps its 64-bit value. A value with a text form, or a floating one such as
    // 1.5, is handed over as text by the branch below.
    if (SvIOK(v) && !SvPOK(v)) {
        qe_option_addint64(qe, k, static_cast<int64_t>(SvIV(v)));
        return;
    }
    if (SvPOK(v) || SvNOK(v)) {
        std::string val = sv_text(my_perl, v);
        qe_option_add2(qe, k, val.data(), static_cast<int>(val.size()));
    }
}

// The exceptions among the system keys: a script may change routing, user name and charging. Other
// system keys also appear in the hash it sees, but its changes to them are ignored.
bool writable_system_key(int k) {
    return k == ZRP_KEY_ROUTE || k == ZRP_KEY_XUSERNAME || k == ZRP_KEY_CHARGE || k == ZRP_KEY_CHARGE_COST ||
           k == ZRP_KEY_CHARGE_RESELLER;
}

// Replaces the message's ordinary options with what the hash now holds. Deleting first is what
// lets a key removed by the script disappear from the message; otherwise the old option would
// remain beside the new ones.
void write_back_qe(PerlInterpreter *my_perl, QE *qe, HV *qeObj, const char *name, const char *ccname) {
    qe_delete_nonsystem(qe);
    // Keys spelt otherwise than upper-case name the same option as the
    // upper-case key the hash was built with ("charcode" beside
    // "CHARCODE"): they come second so that what the script set wins,
    // whatever order the hash gives.
    std::vector<std::pair<std::string, SV *>> upper, other;
    hv_iterinit(qeObj);
    while (HE *he = hv_iternext(qeObj)) {
        I32 klen = 0;
        const char *kp = hv_iterkey(he, &klen);
        std::string key(kp, static_cast<size_t>(klen));
        std::string up = key;
        for (auto &c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        (up == key ? upper : other).emplace_back(up, hv_iterval(qeObj, he));
    }
    for (auto *list : {&upper, &other}) {
        for (auto &[key, value] : *list) {
            const int k = zrp_getkey(key.c_str());
            if (k < 0) {
                xlog(XLOG_DEBUG2, "%s: %s ignoring unknown message key `%s'\n", name, ccname, key.c_str());
                continue;
            }
            const zrp_kwh_t *kwh = zrp_getkwhfromkey(k);
            // System options survived the delete above, so the copies of them in the hash have to
            // be passed over here, apart from the writable few.
            if (kwh != nullptr && zrp_issystemkwh(kwh) != 0 && !writable_system_key(k)) continue;
            handle_value(my_perl, qe, k, value);
        }
    }
}

// ---- the other hashes ---------------------------------------------------------------

SV *ref(PerlInterpreter *my_perl, HV *hv) { return newRV_noinc(reinterpret_cast<SV *>(hv)); }

// The connection fields of a database profile (a refresh may change them:
// read under the profile's lock); null when no such profile exists.
HV *build_dbprofileObj(PerlInterpreter *my_perl, const char *name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    dbprofile_t *p = db_findprofile(name);
    if (p == nullptr) return nullptr;
    HV *hv = newHV();
    // Held until the last field is copied. store_text and the port string both make copies, so
    // nothing read after the unlock points into the profile.
    if (p->lock != nullptr) mutex_lock(p->lock);
    const std::pair<const char *, const char *> texts[] = {{"dbname", p->dbname},     {"host", p->host},
                                                           {"username", p->username}, {"password", p->password},
                                                           {"socket", p->socket}};
    for (const auto &[key, text] : texts)
        if (text != nullptr && text[0] != '\0') store_text(my_perl, hv, key, text, strlen(text));
    const std::string port = vbuf_length(&p->port) > 0 ? vbuf_tostring(&p->port) : "";
    if (p->lock != nullptr) mutex_unlock(p->lock);
    char *end = nullptr;
    const long n = strtol(port.c_str(), &end, 10);
    // The port must be wholly decimal: "5432" gives 5432, while "54x" or no port gives -1. The key
    // is therefore present whenever the profile exists.
    store(my_perl, hv, "port", newSViv(!port.empty() && *end == '\0' ? n : -1));
    return hv;
}

// Either pointer may be null. Without ci the name, instance and login fields are missing, and
// without caller forceclose is 0 and there is no note or dbprofile, so a script has to expect
// absent keys.
HV *build_connectorInfo(PerlInterpreter *my_perl, const plugin_caller_t *caller, const connectorinfo_t *ci) {
    HV *hv = newHV();
    if (ci != nullptr) {
        store_text(my_perl, hv, "name", nn(ci->name), strlen(nn(ci->name)));
        store(my_perl, hv, "instance", newSViv(ci->instance));
        store(my_perl, hv, "loglevel", newSViv(ci->loglevel));
        if (vbuf_length(&ci->username) > 0)
            store_text(my_perl, hv, "username", vbuf_tostring(&ci->username),
                       static_cast<size_t>(vbuf_length(&ci->username)));
        if (vbuf_length(&ci->password) > 0)
            store_text(my_perl, hv, "password", vbuf_tostring(&ci->password),
                       static_cast<size_t>(vbuf_length(&ci->password)));
    }
    store(my_perl, hv, "forceclose", newSViv(caller != nullptr && caller->forceclose ? 1 : 0));
    if (caller != nullptr && !caller->note.empty())
        store_text(my_perl, hv, "note", caller->note.data(), caller->note.size());
    HV *db = caller != nullptr ? build_dbprofileObj(my_perl, caller->dbprofile.c_str()) : nullptr;
    if (db != nullptr) store(my_perl, hv, "dbprofile", ref(my_perl, db));
    return hv;
}

// The same for a child that lives through the call (handlers, drivers).
HV *build_connectorInfo(PerlInterpreter *my_perl, connectorchild_t *cc, const connectorinfo_t *ci) {
    // plugin_caller_of returns an owning temporary that lives until the whole return expression is
    // done, so the raw pointer from get() stays valid while the hash is built. Storing that
    // pointer for later would leave it dangling.
    return build_connectorInfo(my_perl, plugin_caller_of(cc).get(), ci);
}

void store_vbuf(PerlInterpreter *my_perl, HV *hv, const char *key, const vbuf_t *v) {
    if (vbuf_length(v) > 0) store_text(my_perl, hv, key, vbuf_tostring(v), static_cast<size_t>(vbuf_length(v)));
}

// Each option of the submission appears under its number in hexadecimal, in the printed form of
// zrp_option_print, next to the three address fields. Empty address fields get no key.
HV *build_dlrInfo(PerlInterpreter *my_perl, const dlrinfo_t *d, const char *name, const char *ccname) {
    HV *hv = newHV();
    if (d->oh != nullptr) {
        for (int i = 0; i < d->oh->noptions; i++) {
            const zrp_option_t *o = d->oh->options[i];
            // Empty slots and options with the lowest flag bit set are passed over, so neither the
            // log nor the script sees them.
            if (o == nullptr || (o->flags & 1) != 0) continue;
            vbuf_t text;
            vbuf_init0(&text);
            zrp_option_print(o, &text, 0);
            char key[32];
            snprintf(key, sizeof key, "0x%x", static_cast<unsigned>(o->key));
            xlog(XLOG_DEBUG2, "%s: %s send option 0x%04x = `%.*s'\n", name, ccname, static_cast<unsigned>(o->key),
                 vbuf_length(&text), vbuf_tostring(&text));
            store_text(my_perl, hv, key, vbuf_tostring(&text), static_cast<size_t>(vbuf_length(&text)));
            vbuf_freeptr(&text);
        }
    }
    store_vbuf(my_perl, hv, "service_type", &d->service_type);
    store_vbuf(my_perl, hv, "sourceaddr", &d->sourceaddr);
    store_vbuf(my_perl, hv, "destaddr", &d->destaddr);
    return hv;
}

// The connectors hash: one member per connector, named by it.
struct ConnectorsBuild {
    PerlInterpreter *my_perl;
    time_t now;
    HV *infoObj;
};

// Adds one connector to the hash. A connector without a name has no key to stand under and is
// skipped, and negative queue limits are left out, so a missing maxqueuesize has to be told apart
// from 0.
void connectors_visit(connector_t *c, void *arg) {
    auto *b = static_cast<ConnectorsBuild *>(arg);
    PerlInterpreter *my_perl = b->my_perl;
    if (c->name == nullptr) return;
    HV *hv = newHV();
    store(my_perl, hv, "type", newSViv(c->type));
    store(my_perl, hv, "protocol", newSViv(static_cast<IV>(c->protocol)));
    store(my_perl, hv, "instances", newSViv(c->instances));
    if (c->maxqueuesize >= 0) store(my_perl, hv, "maxqueuesize", newSViv(c->maxqueuesize));
    if (c->maxqueuesize_soft >= 0) store(my_perl, hv, "maxqueuesize_soft", newSViv(c->maxqueuesize_soft));
    if (c->note != nullptr && c->note[0] != '\0') store_text(my_perl, hv, "note", c->note, strlen(c->note));
    int inuse = 0, peak = 0;
    connector_instances_inuse(c, &inuse, &peak);
    store(my_perl, hv, "inuse", newSViv(inuse));
    store(my_perl, hv, "maxinuse", newSViv(peak));
    store(my_perl, hv, "state", newSViv(connector_getstate(c)));
    store(my_perl, hv, "queuesize", newSViv(connector_queuesize(c, b->now, 0)));
    // The averages over 1, 5 and 15 use the same now as the queue size and as every other
    // connector in this hash, so the figures of one call can be compared.
    if (c->qstats != nullptr) {
        store(my_perl, hv, "qstat1", newSVnv(qstats_calc_average(c->qstats, 1, b->now)));
        store(my_perl, hv, "qstat5", newSVnv(qstats_calc_average(c->qstats, 5, b->now)));
        store(my_perl, hv, "qstat15", newSVnv(qstats_calc_average(c->qstats, 15, b->now)));
    }
    (void)hv_store(b->infoObj, c->name, static_cast<I32>(strlen(c->name)), ref(my_perl, hv), 0);
}

// names selects the connectors. Callers pass null for a full list, which plugin_perl_make_call
// keeps distinct from an empty string.
HV *build_connectorsInfo(PerlInterpreter *my_perl, const char *names) {
    ConnectorsBuild b{my_perl, xtime_getsecs(), newHV()};
    plugin_foreach_connector(names, connectors_visit, &b);
    return b.infoObj;
}

// The groups hash: per group, per connector of it, its "weight"; null
// when there are no groups.
struct GroupsBuild {
    PerlInterpreter *my_perl;
    HV *infoObj = nullptr;
    HV *current = nullptr;
};

// The two callbacks share one GroupsBuild: the first opens a group and makes it current, the
// second files a connector under the current group. This relies on a group being announced before
// its members.
HV *build_connectorGroupsInfo(PerlInterpreter *my_perl) {
    GroupsBuild b{my_perl};
    plugin_group_hooks()->connectorgroup_foreach(
        [](const char *name, void *arg) {
            auto *g = static_cast<GroupsBuild *>(arg);
            PerlInterpreter *my_perl = g->my_perl;
            if (g->infoObj == nullptr) g->infoObj = newHV();
            // current is a borrowed pointer. The reference stored in infoObj owns the hash, and
            // the member callback goes on filling it through this pointer afterwards.
            g->current = newHV();
            (void)hv_store(g->infoObj, name, static_cast<I32>(strlen(name)), ref(my_perl, g->current), 0);
        },
        [](const char *connector, int weight, void *arg) {
            auto *g = static_cast<GroupsBuild *>(arg);
            PerlInterpreter *my_perl = g->my_perl;
            if (g->current == nullptr) return;
            HV *hv = newHV();
            store(my_perl, hv, "weight", newSViv(weight));
            (void)hv_store(g->current, connector, static_cast<I32>(strlen(connector)), ref(my_perl, hv), 0);
        },
        &b);
    return b.infoObj;
}

// ---- messages and reports handed back --------------------------------------------------

// The message hash of a submitted message.
HV *build_messageObj(PerlInterpreter *my_perl, const message_t *m) {
    HV *hv = newHV();
    if (m->id != nullptr && m->id[0] != '\0') store_text(my_perl, hv, "id", m->id, strlen(m->id));
    const std::pair<const char *, int> ints[] = {
        {"charcode", m->charcode},         {"dcs", m->dcs},
        {"dlr", m->dlr},                   {"status", m->status},
        {"sourceaddr_ton", m->sourceaddr_ton}, {"sourceaddr_npi", m->sourceaddr_npi},
        {"destaddr_ton", m->destaddr_ton}, {"destaddr_npi", m->destaddr_npi}};
    for (const auto &[key, value] : ints) store(my_perl, hv, key, newSViv(value));
    const std::pair<const char *, const vbuf_t *> texts[] = {{"sourceaddr", &m->sourceaddr},
                                                             {"destaddr", &m->destaddr},
                                                             {"message", &m->message},
                                                             {"keyword", &m->keyword},
                                                             {"udh", &m->udh}};
    for (const auto &[key, v] : texts) store_vbuf(my_perl, hv, key, v);
    return hv;
}

void set_text(vbuf_t *field, const char *p, size_t len) {
    vbuf_init(field);
    vbuf_append2(field, p, static_cast<int>(len));
}

// The addresses, text, header and their types from an SMS TPDU (bytes);
// false when it cannot be decoded.
bool decode_tpdu(PerlInterpreter *my_perl, connectorchild_t *cc, SV *v, message_t *m) {
    const std::string bytes = sv_text(my_perl, v);
    // Two digits per byte and one character to spare: a TPDU of 3 bytes gets a buffer of 7.
    std::string hex(bytes.size() * 2 + 1, '\0');
    const int n = hex_encode2(hex.data(), bytes.data(), static_cast<int>(bytes.size()));
    // A service-centre address leads only where the connector says so
    // (modem connectors; GSMNOSCA_IN is set for every other protocol).
    const bool sca = cc != nullptr && (connector_getflags(cc->connector, 2) & CF2_GSMNOSCA_IN) == 0;
    QE *q = gsm_unpack_tpdu2(cc_nameno(cc, nullptr), hex.data(), n, sca ? GSM_TPDU_SCA : 0);
    if (q == nullptr) return false;
    const std::pair<int, vbuf_t *> texts[] = {
        {ZRP_KEY_SOURCEADDR, &m->sourceaddr}, {ZRP_KEY_DESTADDR, &m->destaddr}, {ZRP_KEY_MESSAGE, &m->message}};
    for (const auto &[key, field] : texts) {
        int len = 0;
        const char *p = qe_option_get2(q, key, &len);
        // Only fields the TPDU contains are set. The numeric ones below pass the present value as
        // default, so what the TPDU leaves out stays as it was in m.
        if (p != nullptr) set_text(field, p, static_cast<size_t>(len));
    }
    if (q->udh != nullptr) {
        vbuf_init(&m->udh);
        udh_generate(q->udh, &m->udh);
        m->udhlen = vbuf_length(&m->udh);
    }
    m->sourceaddr_ton = qe_option_getint(q, ZRP_KEY_SOURCEADDRTON, m->sourceaddr_ton);
    m->sourceaddr_npi = qe_option_getint(q, ZRP_KEY_SOURCEADDRNPI, m->sourceaddr_npi);
    m->destaddr_ton = qe_option_getint(q, ZRP_KEY_DESTADDRTON, m->destaddr_ton);
    m->destaddr_npi = qe_option_getint(q, ZRP_KEY_DESTADDRNPI, m->destaddr_npi);
    m->charcode = qe_option_getint(q, ZRP_KEY_CHARCODE, m->charcode);
    m->dlr = qe_option_getint(q, ZRP_KEY_DLR, m->dlr);
    qe_free0(q);
    return true;
}

// One returned message hash; false when its TPDU cannot be decoded.
bool unpack_message(PerlInterpreter *my_perl, connectorchild_t *cc, HV *hv, message_t *m, const char *fn,
                    const char *ccname) {
    // The entries are collected first because the hash has no useful order and has to be gone
    // through twice. The SV pointers are borrowed, which is fine while the hash is not changed.
    std::vector<std::pair<std::string, SV *>> entries;
    hv_iterinit(hv);
    while (HE *he = hv_iternext(hv)) {
        I32 klen = 0;
        const char *kp = hv_iterkey(he, &klen);
        std::string key(kp, static_cast<size_t>(klen));
        for (auto &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        entries.emplace_back(key, hv_iterval(hv, he));
    }
    // The TPDU first: the other keys override what it gave.
    for (const auto &[key, v] : entries)
        if (key == "tpdu" && !decode_tpdu(my_perl, cc, v, m)) {
            xlog(XLOG_WARNING, "%s: %s returned TPDU could not be decoded\n", fn, ccname);
            return false;
        }
    bool has_len = false;
    for (const auto &[key, v] : entries) {
        if (key == "tpdu") continue;
        const std::pair<const char *, int *> ints[] = {
            {"charcode", &m->charcode},         {"dcs", &m->dcs},
            {"dlr", &m->dlr},                   {"len", &m->len},
            {"sourceaddr_ton", &m->sourceaddr_ton}, {"sourceaddr_npi", &m->sourceaddr_npi},
            {"destaddr_ton", &m->destaddr_ton}, {"destaddr_npi", &m->destaddr_npi}};
        int *ifield = nullptr;
        for (const auto &[name, f] : ints)
            if (key == name) ifield = f;
        long n = 0;
        if (ifield != nullptr) {
            if (unpack_int(my_perl, v, &n)) {
                *ifield = static_cast<int>(n);
                if (key == "len") has_len = true;
            }
            // A known number key ends here even when its value could not be read, so it is not
            // reported as unknown.
            continue;
        }
        if (key == "status" || key == "messagestate") {
            // A status may be a number or a name: 0 and "0" are read directly, and any other text
            // is looked up with zrp_getstatus.
            if (unpack_int(my_perl, v, &n))
                m->status = static_cast<int>(n);
            else if (SvOK(v) && !SvROK(v))
                m->status = zrp_getstatus(sv_text(my_perl, v).c_str());
            continue;
        }
        const std::pair<const char *, vbuf_t *> texts[] = {{"sourceaddr", &m->sourceaddr},
                                                           {"destaddr", &m->destaddr},
                                                           {"message", &m->message},
                                                           {"username", &m->username},
                                                           {"udh", &m->udh}};
        vbuf_t *tfield = nullptr;
        for (const auto &[name, f] : texts)
            if (key == name) tfield = f;
        if (tfield != nullptr) {
            if (SvOK(v) && !SvROK(v)) {
                const std::string text = sv_text(my_perl, v);
                set_text(tfield, text.data(), text.size());
            }
            continue;
        }
        if (key == "receipt" || key == "origid") {
            if (SvOK(v) && !SvROK(v)) {
                // Both spellings feed the same field, so the earlier text is released first. If a
                // hash has both keys, the one met later stays.
                oqa_free(m->receipt);
                m->receipt = xstrdup(sv_text(my_perl, v).c_str());
            }
            continue;
        }
        char *end = nullptr;
        // Keys from 900 to 999 become options of the message, also in octal or hexadecimal: "901"
        // and "0x385" are the same key. "0901" is not taken, as a leading 0 means octal and 9 is
        // no octal digit. The SUBMITTS and DONETS values of a report are later looked up among the
        // message's options.
        const long k = strtol(key.c_str(), &end, 0);
        if (!key.empty() && end != nullptr && *end == '\0' && k >= 900 && k <= 999 && SvOK(v) && !SvROK(v)) {
            const std::string text = sv_text(my_perl, v);
            zrp_option_add2(&m->oh, static_cast<int>(k), text.data(), static_cast<int>(text.size()));
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: %s Ignored returned key `%.*s'\n", fn, ccname, static_cast<int>(key.size()),
             key.c_str());
    }
    // Without a readable "len" the length is that of the message text, so a 12-byte text gives 12.
    // It is worked out last, since the text may come from either the TPDU or the "message" key.
    if (!has_len) m->len = vbuf_length(&m->message);
    return true;
}

// "messages" or "dlrs": one message hash or an array of them, appended to
// out in order; false when one could not be decoded (reading stops there).
bool unpack_messages(PerlInterpreter *my_perl, connectorchild_t *cc, SV *v, std::vector<message_t *> *out,
                     const char *fn, const char *ccname) {
    // True means carry on, not that something was added: an element that is no hash is logged and
    // skipped. False is kept for a message that failed to decode, which is freed here because it
    // never reached out.
    auto one = [&](SV *e) {
        if (e == nullptr || !SvROK(e) || SvTYPE(SvRV(e)) != SVt_PVHV) {
            xlog(XLOG_WARNING, "%s: %s Argument is not a hash, skipping\n", fn, ccname);
            return true;
        }
        message_t *m = message_create();
        if (m == nullptr) return true;
        if (!unpack_message(my_perl, cc, reinterpret_cast<HV *>(SvRV(e)), m, fn, ccname)) {
            message_free(m);
            return false;
        }
        // From here the message belongs to the caller, including those added before a later one
        // fails, so out has to be released on a false return too.
        out->push_back(m);
        return true;
    };
    if (SvROK(v) && SvTYPE(SvRV(v)) == SVt_PVAV) {
        AV *av = reinterpret_cast<AV *>(SvRV(v));
        const SSize_t top = av_len(av);
        for (SSize_t i = 0; i <= top; i++) {
            SV **e = av_fetch(av, i, 0);
            if (!one(e != nullptr ? *e : nullptr)) return false;
        }
        return true;
    }
    return one(v);
}

// The keys a driver call reads back that have no use in a URL handler.
bool driver_only_key(const std::string &key) {
    static const char *const kKeys[] = {"contenttype", "error",     "flags",   "forceclose", "protocol", "smscop",
                                        "timeout",     "errortext", "headers", "receipt",    "urldata"};
    for (const char *k : kKeys)
        if (key == k) return true;
    return false;
}

// ---- the worker's record -------------------------------------------------------------

struct ThreadLocal {
    // What one worker thread keeps between calls. have is indexed by hook number, 1 to 8, and slot
    // 0 is unused; it spares a symbol lookup on every call for hooks the script does not have.
    plugininfo_t *plugininfo = nullptr;
    unsigned char have[9] = {};
};

PerlInterpreter *threadlocal_perl_of(plugininfo_t *pi) {
    auto *h = static_cast<plugindriverinfo_t *>(pi->driverinfo);
    return h != nullptr ? h->my_perl : nullptr;
}

// Null when no interpreter was ever parsed for this record or when a reload failed, so callers
// have to test the result.
PerlInterpreter *threadlocal_perl(ThreadLocal *tl) {
    auto *h = static_cast<plugindriverinfo_t *>(tl->plugininfo->driverinfo);
    return h != nullptr ? h->my_perl : nullptr;
}

// The response hash after a sub that answered 0.
void read_response(PerlInterpreter *my_perl, HV *resp, pluginrequest_t *request, pluginresponse_t *response,
                   const char *name, const char *ccname) {
    hv_iterinit(resp);
    while (HE *he = hv_iternext(resp)) {
        I32 klen = 0;
        const char *key = hv_iterkey(he, &klen);
        SV *v = hv_iterval(resp, he);
        const std::string k(key, static_cast<size_t>(klen));
        if (k == "route" || k == "route_data") {
            if (!SvOK(v)) {
                xlog(XLOG_DEBUG2, "%s: %s undefined value for key `%s'\n", name, ccname, k.c_str());
                continue;
            }
            if (SvROK(v)) {
                xlog(XLOG_WARNING, "%s: %s Don't understand the data type for key `%.*s', string expected\n", name,
                     ccname, static_cast<int>(klen), key);
                continue;
            }
            std::string val = sv_text(my_perl, v);
            char **field = k == "route" ? &response->route : &response->route_data;
            // An empty route leaves the earlier one standing, whereas an empty route_data does
            // replace the old text.
            if (k == "route" && val.empty()) continue;
            oqa_free(*field);
            *field = xstrdup(val.c_str());
        } else if (k == "dlrinfo") {
            if (!SvROK(v) || SvTYPE(SvRV(v)) != SVt_PVHV || request->dlrinfo == nullptr) continue;
            HV *d = reinterpret_cast<HV *>(SvRV(v));
            dlrinfo_t *info = request->dlrinfo;
            const std::pair<const char *, vbuf_t *> fields[] = {
                {"mnc", &info->mnc}, {"mcc", &info->mcc}, {"msc", &info->msc}, {"imsi", &info->imsi}};
            for (const auto &[fname, buf] : fields) {
                SV **e = hv_fetch(d, fname, static_cast<I32>(strlen(fname)), 0);
                if (e == nullptr || *e == nullptr || !SvOK(*e)) continue;
                std::string val = sv_text(my_perl, *e);
                vbuf_init(buf);
                vbuf_append2(buf, val.data(), static_cast<int>(val.size()));
            }
        } else if (ccname[0] != '\0') {  // a call for a connector child
            xlog(XLOG_WARNING, "%s: %s Unrecognized response field `%.*s'\n", name, ccname, static_cast<int>(klen),
                 key);
        }
    }
}

// Fills in just the fields the script set. An empty error message counts as not set and keeps the
// text already in response.
void read_error(PerlInterpreter *my_perl, HV *resp, pluginresponse_t *response) {
    SV **e = hv_fetchs(resp, "errorcode", 0);
    if (e != nullptr && *e != nullptr && SvOK(*e)) response->errorcode = static_cast<int>(SvIV(*e));
    e = hv_fetchs(resp, "errormessage", 0);
    if (e != nullptr && *e != nullptr && SvOK(*e)) {
        std::string val = sv_text(my_perl, *e);
        if (!val.empty()) {
            oqa_free(response->errormessage);
            response->errormessage = xstrdup(val.c_str());
        }
    }
}

}  // namespace

extern "C" {

void plugin_perl_init(void) { sys_init(); }

void plugin_perl_shutdown(void) {}

// Returns an interpreter whose script has been compiled and whose main body has run once, so its
// globals are ready for later calls. On null everything made here has been released. The caller
// owns the result and ends it with zav_perl_destroy, and the calling thread is left with it as
// context.
PerlInterpreter *zav_perl_parse(const char *path) {
    static const char *const kFn = "zav_perl_parse";
    sys_init();
    auto args = std::make_unique<ParseArgs>();
    args->path = nn(path);
    // The first argument is the program name, left empty, and the second is the script that
    // perl_parse opens. That is why the count passed below is 2.
    args->argv[0] = args->empty.data();
    args->argv[1] = args->path.data();
    args->envp[0] = args->env.data();
    PerlInterpreter *my_perl = perl_alloc();
    if (my_perl == nullptr) return nullptr;
    int rc;
    {
        std::lock_guard<std::mutex> g(g_parse_lock);
        // perl_construct and the PL_ variables act on the thread's current interpreter, so the
        // context has to be switched before them.
        PERL_SET_CONTEXT(my_perl);
        perl_construct(my_perl);
        // Each interpreter frees all it holds: several live in one process.
        PL_perl_destruct_level = 1;
        rc = perl_parse(my_perl, xs_init, 2, args->argv, args->envp);
    }
    if (rc != 0) {
        const std::string line =
            std::string(kFn) + ": perl script `" + nn(path) + "' returned parse error " + std::to_string(rc) + "\n";
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append2(&text, line.data(), static_cast<int>(line.size()));
        periodic_entry(nullptr, XLOG_ERROR, &text);
        vbuf_freeptr(&text);
        // The failed interpreter still needs both destruct and free. args goes out of scope only
        // on return, so the vectors stay valid through both.
        PERL_SET_CONTEXT(my_perl);
        perl_destruct(my_perl);
        perl_free(my_perl);
        // Leaves the thread with no current interpreter, so nothing later can use the freed one by
        // way of the context.
        PERL_SET_CONTEXT(nullptr);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_args_lock);
        // Filed before perl_run, because from then on the script can write $0 and the strings must
        // not go away when this function returns.
        g_args[my_perl] = std::move(args);
    }
    // Moves the script's END blocks from the end of perl_run to perl_destruct. Otherwise they
    // would run right after the main body, before the first sub is called, and might close what
    // the subs need.
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
    perl_run(my_perl);
    PERL_SET_CONTEXT(my_perl);
    return my_perl;
}

// Runs the script's END blocks and destructors, so it can execute script code and take time. No
// other thread may be in the interpreter: the driver path ensures that with the child's lock.
void zav_perl_destroy(PerlInterpreter *my_perl) {
    if (my_perl == nullptr) return;
    PERL_SET_CONTEXT(my_perl);
    perl_destruct(my_perl);
    perl_free(my_perl);
    PERL_SET_CONTEXT(nullptr);
    std::lock_guard<std::mutex> g(g_args_lock);
    g_args.erase(my_perl);
}

// Parses the file into an interpreter of its own and discards it, so the script's main body and
// END blocks do run during a check. A file that does not parse answers 0, the same as one without
// the function.
int zav_perl_check_func(const char *perlfile, const char *funcname) {
    xlog(XLOG_DEBUG, "%s: check `%s' for function `%s'\n", "zav_perl_check_func", nn(perlfile), nn(funcname));
    PerlInterpreter *p = zav_perl_parse(perlfile);
    if (p == nullptr) return 0;
    const bool found = has_sub(p, nn(funcname));
    zav_perl_destroy(p);
    return found ? 1 : 0;
}

// Stored as func_free beside the driverinfo it releases, so code that knows nothing of Perl can
// let the interpreter go.
void plugindriverinfo_free(void *driverinfo) {
    auto *h = static_cast<plugindriverinfo_t *>(driverinfo);
    if (h == nullptr) return;
    zav_perl_destroy(h->my_perl);
    oqa_free(h);
}

// Returns the interpreter of this plugininfo, parsing the script at first use and again when the
// configuration's timestamp is newer. Null means it did not parse; as no interpreter is kept then,
// the next call tries again.
PerlInterpreter *http_plugin_get_perl(connectorchild_t *, plugininfo_t *plugininfo) {
    static const char *const kFn = "http_plugin_get_perl";
    if (plugininfo == nullptr || plugininfo->config == nullptr) return nullptr;
    http_pluginconfig_t *config = plugininfo->config;
    // Held through the parse, so the script's main body runs under it. The caller must not hold
    // config->lock already, because a std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> g(config->lock);
    auto *h = static_cast<plugindriverinfo_t *>(plugininfo->driverinfo);
    // An interpreter stamped 100 under a configuration now at 160 is dropped and the log says 60
    // seconds newer. With equal stamps it is kept, along with the script's global variables.
    if (h != nullptr && h->my_perl != nullptr && h->timestamp < config->timestamp) {
        xlog(XLOG_DEBUG, "%s: %s reloading `%s' (%ld seconds newer)\n", kFn, "", nn(config->filename),
             static_cast<long>(config->timestamp - h->timestamp));
        zav_perl_destroy(h->my_perl);
        h->my_perl = nullptr;
    }
    PerlInterpreter *p = h != nullptr ? h->my_perl : nullptr;
    if (p == nullptr) {
        p = zav_perl_parse(config->filename);
        // A good parse mends a script that failed before.
        if (p == nullptr)
            config->flags |= PLUGINCONFIG_FAILED;
        else
            config->flags &= ~PLUGINCONFIG_FAILED;
    }
    if (p != nullptr) {
        if (h == nullptr) {
            h = static_cast<plugindriverinfo_t *>(oqa_calloc(1, sizeof(plugindriverinfo_t)));
            plugininfo->driverinfo = h;
            plugininfo->func_free = plugindriverinfo_free;
        }
        h->my_perl = p;
        // Stamped only after a good parse, with the configuration's time and not the clock's, so
        // the comparison above is between values of the same source.
        h->timestamp = config->timestamp;
    }
    return p;
}

// Sets only the callbacks and the language. The script is first parsed when a worker starts, since
// each worker has an interpreter of its own, so 1 here says nothing about whether the script is
// valid. config->queue must exist.
int plugin_load_perl(http_pluginconfig_t *config) {
    pluginq_t *q = config->queue;
    xlog(XLOG_DEBUG, "%s: Loading the perl driver\n", plugin_name(config));
    sys_init();
    q->thread_start = plugin_perl_thread_start;
    q->thread_stop = plugin_perl_thread_stop;
    config->lang = HTTP_PLUGIN_LANG_PERL;
    return 1;
}

// Builds a worker's record: its own interpreter, the table of hooks the script has, and one call
// of create_config if there is one. Null means the script did not parse, which
// plugin_perl_make_call answers with -1 until a reload succeeds.
void *plugin_perl_thread_start(void *, http_pluginconfig_t *pc) {
    const char *name = plugin_name(pc);
    plugininfo_t *pi = plugininfo_create(pc);
    if (pi == nullptr) return nullptr;
    PerlInterpreter *my_perl = http_plugin_get_perl(nullptr, pi);
    if (my_perl == nullptr) {
        plugininfo_free(pi);
        return nullptr;
    }
    auto *tl = new ThreadLocal;
    tl->plugininfo = pi;
    for (int h = 1; h <= 8; h++) tl->have[h] = has_sub(my_perl, plugin_function_name(h)) ? 1 : 0;
    {
        std::lock_guard<std::mutex> g(pc->lock);
        // Publishes the same table on the configuration for others to read. Each starting worker
        // writes it, so after a reload it shows what the latest one found.
        for (int h = 1; h <= 8; h++) pc->functions[h] = tl->have[h];
    }
    if (has_sub(my_perl, "create_config")) {
        ENTER;
        SAVETMPS;
        std::string profile;
        {
            std::lock_guard<std::mutex> g(pc->queue->lock);
            // Copied so that the queue's lock is released before the profile lookup and the script
            // run, which may take long.
            profile = nn(pc->queue->dbprofile);
        }
        HV *db = build_dbprofileObj(my_perl, profile.c_str());
        std::vector<SV *> args = {sv_2mortal(newSVpv(name, 0)),
                                  pc->configstr != nullptr ? sv_2mortal(newSVpv(pc->configstr, 0)) : &PL_sv_undef,
                                  db != nullptr ? sv_2mortal(ref(my_perl, db)) : &PL_sv_undef};
        CallResult r = call_sub(my_perl, "create_config", args);
        FREETMPS;
        LEAVE;
        // A failure in create_config is logged and the worker still starts, with its hooks
        // available.
        if (r.died) xlog(XLOG_ERROR, "%s: perl error - %s\n", name, r.error.c_str());
        xlog(XLOG_DEBUG, "%s: create_config done\n", name);
    }
    return tl;
}

// Freeing the plugininfo is what ends the interpreter, through the func_free set by
// http_plugin_get_perl; the record itself goes last.
void plugin_perl_thread_stop(void *threadlocal) {
    auto *tl = static_cast<ThreadLocal *>(threadlocal);
    if (tl == nullptr) return;
    plugininfo_free(tl->plugininfo);
    delete tl;
}

// Returns 1 when the sub was called, even if it died, and 0 when it was not. In the second case
// result is -1 if the script is not usable and 0 if it simply lacks the hook.
int plugin_perl_make_call(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response, int *) {
    http_pluginconfig_t *pc = t->config;
    const char *name = plugin_name(pc);
    // The worker's copy of the calling child: the child itself may be gone.
    const plugin_caller_t *caller = t->caller;
    const char *ccname = caller != nullptr ? caller->name.c_str() : "";
    // A refresh gives a worker whose script did not parse another try.
    if (t->threadlocal == nullptr && request->function == PLUGIN_HOOK_AFTER_RELOAD)
        t->threadlocal = plugin_perl_thread_start(nullptr, pc);
    // Tested after the retry above, because a successful parse clears the flag. The other order
    // would make the reload call itself fail although the script is mended.
    if ((http_pluginconfig_get_flags(pc) & PLUGINCONFIG_FAILED) != 0) {
        xlog(XLOG_DEBUG, "%s: plugin couldn't be loaded, returning as failure\n", name);
        response->result = -1;
        return 0;
    }
    auto *tl = static_cast<ThreadLocal *>(t->threadlocal);
    PerlInterpreter *my_perl = tl != nullptr ? threadlocal_perl(tl) : nullptr;
    if (my_perl == nullptr) {
        xlog(XLOG_DEBUG, "%s: threadlocal missing, returning as failure\n", name);
        response->result = -1;
        return 0;
    }
    const int fn = request->function;
    const char *fname = plugin_function_name(fn);
    if (fn >= 1 && fn <= 8 && tl->have[fn] == 0) {
        xlog(XLOG_DEBUG2, "%s: function %s not implemented\n", name, fname);
        response->result = 0;
        return 0;
    }
    PERL_SET_CONTEXT(my_perl);
    xlog(XLOG_DEBUG, "%s: %s preparing for calling %s() with my_perl at %p\n", name, ccname, fname,
         static_cast<void *>(my_perl));
    ENTER;
    SAVETMPS;
    HV *req = newHV();
    HV *resp = newHV();
    // Making the two references mortal ties both hashes, and everything stored in them, to the
    // FREETMPS at the end. They stay readable after the sub returns, which the code below the call
    // depends on.
    SV *reqref = sv_2mortal(ref(my_perl, req));
    SV *respref = sv_2mortal(ref(my_perl, resp));
    HV *qeObj = nullptr;
    if (request->qe != nullptr) {
        qeObj = build_qeObj(my_perl, request->qe);
        // The request hash holds the message hash; write-back reads it.
        store(my_perl, req, "qe", newRV_inc(reinterpret_cast<SV *>(qeObj)));
        // The second count keeps the message hash alive if the script deletes or replaces the "qe"
        // entry. Write-back reads this hash, so changes count when made inside it; putting a new
        // hash in its place has no effect on the message.
        sv_2mortal(reinterpret_cast<SV *>(qeObj));
        if ((pc->queue->flags & 1) != 0) {
            vbuf_t tpdu;
            vbuf_init0(&tpdu);
            // The connector-free encoding: the model's encoder has no
            // connector rules to apply.
            gsm_encode_qe(&tpdu, nullptr, request->qe);
            if (vbuf_length(&tpdu) > 0)
                store_text(my_perl, req, "tpdu", vbuf_tostring(&tpdu), static_cast<size_t>(vbuf_length(&tpdu)));
            vbuf_freeptr(&tpdu);
        }
    }
    if (caller != nullptr)
        store(my_perl, req, "connector", ref(my_perl, build_connectorInfo(my_perl, caller, request->ci)));
    {
        std::string names;
        bool all;
        {
            std::lock_guard<std::mutex> g(pc->queue->lock);
            // Null means every connector and an empty text does not, a difference the copy into a
            // string would lose, hence the separate flag. Copying also frees the queue's lock
            // before the connectors are visited.
            all = pc->connectors == nullptr;
            names = nn(pc->connectors);
        }
        store(my_perl, req, "connectors", ref(my_perl, build_connectorsInfo(my_perl, all ? nullptr : names.c_str())));
    }
    if (HV *groups = build_connectorGroupsInfo(my_perl); groups != nullptr)
        store(my_perl, req, "groups", ref(my_perl, groups));
    if (request->ccarg != nullptr && request->ccarg[0] != '\0') store_text(my_perl, req, "ccarg", request->ccarg, strlen(request->ccarg));
    store(my_perl, req, "result", newSViv(request->result));
    store_text(my_perl, req, "name", name, strlen(name));
    if (request->dlrinfo != nullptr)
        store(my_perl, req, "dlrinfo", ref(my_perl, build_dlrInfo(my_perl, request->dlrinfo, name, ccname)));
    if (request->route != nullptr && request->route[0] != '\0') store_text(my_perl, req, "route", request->route, strlen(request->route));
    if (request->route_data != nullptr && request->route_data[0] != '\0')
        store_text(my_perl, req, "route_data", request->route_data, strlen(request->route_data));
    xlog(XLOG_DEBUG, "%s: %s calling %s()\n", name, ccname, fname);
    // The default for a sub that dies or returns undef, so both look like a plain 0 to the caller.
    response->result = 0;
    CallResult r = call_sub(my_perl, fname, {reqref, respref});
    if (r.died) {
        xlog(XLOG_ERROR, "%s: %s perl error - %s\n", name, ccname, r.error.c_str());
    } else {
        if (r.has_value) {
            response->result = static_cast<int>(r.value);
            xlog(XLOG_DEBUG, "%s: %s function returned value=%d\n", name, ccname, response->result);
        }
        // Done for every result of a sub that did not die, also a non-zero one. After a die the
        // message keeps its options, so a half-finished change in the hash is not carried over.
        if (request->qe != nullptr && qeObj != nullptr) write_back_qe(my_perl, request->qe, qeObj, name, ccname);
        // A non-zero result gives the error keys their meaning and leaves routes and report fields
        // unread; 0 does the reverse.
        if (response->result != 0)
            read_error(my_perl, resp, response);
        else
            read_response(my_perl, resp, request, response, name, ccname);
    }
    FREETMPS;
    LEAVE;
    xlog(XLOG_DEBUG2, "%s: %s function %d done, sending response to caller\n", name, ccname, fn);
    return 1;
}

// Serves one HTTP request with the handler's sub. 0 means it could not be started, with status 500
// set; 1 means the answer is in the request, also when the sub died. If messages came back, the
// same sub is called again once for each of them.
int http_plugin_call_perl(http_request_t *req, plugininfo_t *plugininfo) {
    static const char *const kFn = "http_plugin_call_perl";
    connectorchild_t *cc = req->cc;
    const char *ccname = cc_nameno(cc);
    http_pluginconfig_t *pc = plugininfo->config;
    PerlInterpreter *my_perl = http_plugin_get_perl(cc, plugininfo);
    if (my_perl == nullptr) {
        req->status = static_cast<http_status_t>(500);
        return 0;
    }
    size_t prefixlen;
    std::string funcname;
    {
        std::lock_guard<std::mutex> g(pc->lock);
        // Copied under the lock since a refresh may replace both texts. http_plugin_get_perl takes
        // the same lock, so it has to be finished before this block.
        prefixlen = strlen(nn(pc->prefix));
        funcname = nn(pc->funcname);
    }
    http_plugindata_t *d = http_plugindata_createfrom(req, static_cast<int>(prefixlen));
    if (d == nullptr) {
        req->status = static_cast<http_status_t>(500);
        return 0;
    }
    PERL_SET_CONTEXT(my_perl);
    ENTER;
    SAVETMPS;
    SV *connref = sv_2mortal(ref(my_perl, build_connectorInfo(my_perl, cc, cc != nullptr ? cc->info : nullptr)));
    HV *arg = newHV();
    SV *argref = sv_2mortal(ref(my_perl, arg));
    store(my_perl, arg, "operation", newSViv(HTTP_OPERATION_HANDLE_DATA));
    const std::string data = nn(d->body);
    if (!data.empty()) store_text(my_perl, arg, "data", data.data(), data.size());
    CallResult r = call_sub(my_perl, funcname.c_str(), {connref, argref});
    int status = 200;
    // The reply starts out as the request's own data. A handler that leaves "data" as it is sends
    // the body back, so one that wants an empty reply must set it to "".
    std::string body = data;
    std::string user, pass;
    std::vector<message_t *> messages, dlrs;
    if (r.died) {
        // One request that makes the sub die fails alone: the handler
        // keeps serving the others.
        xlog(XLOG_ERROR, "%s: %s perl error - %s\n", kFn, ccname, r.error.c_str());
        status = 500;
        body.clear();
    } else {
        bool undecodable = false;
        hv_iterinit(arg);
        while (HE *he = hv_iternext(arg)) {
            I32 klen = 0;
            const char *kp = hv_iterkey(he, &klen);
            std::string key(kp, static_cast<size_t>(klen));
            for (auto &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            SV *v = hv_iterval(arg, he);
            if (key == "operation") continue;
            long n = 0;
            if (key == "status") {
                if (unpack_int(my_perl, v, &n)) status = static_cast<int>(n);
            } else if (key == "data" || key == "username" || key == "password") {
                std::string &field = key == "data" ? body : key == "username" ? user : pass;
                if (SvOK(v) && !SvROK(v)) field = sv_text(my_perl, v);
            } else if (key == "messages" || key == "dlrs") {
                if (!unpack_messages(my_perl, cc, v, key == "messages" ? &messages : &dlrs, kFn, ccname))
                    undecodable = true;
            } else if (!driver_only_key(key)) {
                xlog(XLOG_DEBUG2, "%s: %s Ignoring returned key `%.*s'\n", kFn, ccname, static_cast<int>(klen), kp);
            }
        }
        // One undecodable message rejects the whole request: nothing is submitted, not even those
        // decoded before it, so the client can repeat it without creating duplicates.
        if (undecodable) {
            status = 400;
            body.clear();
        } else if (!messages.empty() || !dlrs.empty()) {
            // Messages and reports are taken only from a caller the
            // connector knows.
            req->status = static_cast<http_status_t>(status);
            if (http_authorize(cc, req, user.empty() ? nullptr : user.c_str(), pass.empty() ? nullptr : pass.c_str(),
                               nullptr, nullptr, nullptr) != 0) {
                status = static_cast<int>(req->status);
            } else {
                // The same argument hash is used again, so the script finds what it stored in the
                // first call, and "operation" tells it which of the two calls this is.
                store(my_perl, arg, "operation", newSViv(HTTP_OPERATION_AFTER_RECEIVE));
                for (message_t *m : messages) {
                    qeid_t id{};
                    // A message the handler returned, taken in as received on cc.
                    const int rc = cc != nullptr ? connector_handle_message(cc, m, &id) : 2;
                    // The outcome the script sees in its "message" hash is reduced to two values:
                    // 0 when taken, 2 otherwise, also when there is no connection to take it. An
                    // id is set only in the first case.
                    m->status = rc == 0 ? 0 : 2;
                    if (rc == 0) {
                        oqa_free(m->id);
                        m->id = xstrdup(id.s);
                    }
                    // Replaces the previous message's hash, whose only reference this was unless
                    // the script kept one.
                    store(my_perl, arg, "message", ref(my_perl, build_messageObj(my_perl, m)));
                    CallResult again = call_sub(my_perl, funcname.c_str(), {connref, argref});
                    if (again.died) xlog(XLOG_ERROR, "%s: %s perl error - %s\n", kFn, ccname, again.error.c_str());
                    hv_iterinit(arg);
                    while (HE *he = hv_iternext(arg)) {
                        I32 klen = 0;
                        const char *kp = hv_iterkey(he, &klen);
                        std::string key(kp, static_cast<size_t>(klen));
                        for (auto &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                        SV *v = hv_iterval(arg, he);
                        if (key == "operation" || key == "message" || key == "messages" || key == "status" ||
                            key == "username" || key == "password")
                            continue;
                        long n = 0;
                        if (key == "data") {
                            // Each further call can set the reply again, so with three messages
                            // the text left after the third is sent. A changed "status" is passed
                            // over: the one from the first call stands.
                            if (SvOK(v) && !SvROK(v)) body = sv_text(my_perl, v);
                        } else if (key == "content-type") {
                            if (unpack_int(my_perl, v, &n))
                                req->response_contenttype = static_cast<http_contenttype_t>(n);
                        } else {
                            xlog(XLOG_DEBUG2, "%s: %s Ignored returned key `%.*s'\n", kFn, ccname,
                                 static_cast<int>(klen), kp);
                        }
                    }
                }
                // Reports only from a connector allowed to inject them.
                const bool may_report =
                    cc != nullptr && (connector_getflags(cc->connector, 1) & CF1_ALLOW_INJECT_DLR) != 0;
                for (message_t *m : dlrs) {
                    if (!may_report) {
                        xlog(XLOG_WARNING, "%s: %s report not taken: the connector takes no injected reports\n", kFn,
                             ccname);
                        continue;
                    }
                    dlrinfo_t *info = dlrinfo_create();
                    if (info == nullptr) continue;
                    const char *sub = zrp_oh_get(&m->oh, ZRP_KEY_SUBMITTS);
                    const char *done = zrp_oh_get(&m->oh, ZRP_KEY_DONETS);
                    // A report without these options gets 0 as its time. The values are read as
                    // decimal seconds.
                    info->sdate = sub != nullptr ? static_cast<time_t>(atoll(sub)) : 0;
                    info->ddate = done != nullptr ? static_cast<time_t>(atoll(done)) : 0;
                    info->status = static_cast<zrp_status_t>(m->status);
                    // The receipt text is what identifies the original message to
                    // dlr_extract_and_send; a report without one passes an empty keyword.
                    vbuf_append(&info->keyword, m->receipt != nullptr ? m->receipt : "");
                    dlr_extract_and_send(cc, vbuf_notnull(&m->sourceaddr), vbuf_notnull(&m->destaddr), info, nullptr);
                }
                xlog(XLOG_DEBUG2, "%s: %s Got response text `%s'\n", kFn, ccname, body.c_str());
            }
        }
    }
    // Reached on every path after the call, so messages decoded before a failure or a refusal are
    // released here too.
    for (message_t *m : messages) message_free(m);
    for (message_t *m : dlrs) message_free(m);
    FREETMPS;
    LEAVE;
    req->status = static_cast<http_status_t>(status);
    // body, user and pass are C++ copies, which is why they may be used after FREETMPS has dropped
    // the Perl values.
    vbuf_append2(&req->statustext, body.data(), static_cast<int>(body.size()));
    http_plugindata_free(d);
    return 1;
}

}  // extern "C"

// ---- Perl protocol drivers -----------------------------------------------------------------

namespace {

// What a child keeps: the interpreter holder and the lock that lets one
// thread at a time use the interpreter.
struct PerlDriverChild {
    // Stored as the child's driverinfo by zav_perl_dll_init and released by zav_perl_dll_free. Its
    // presence tells zav_perl_call_dll_func that an interpreter may be there.
    plugininfo_t *info = nullptr;
    std::mutex lock;
};

void set_vbuf(vbuf_t *v, const std::string &text) {
    vbuf_init(v);
    vbuf_append2(v, text.data(), static_cast<int>(text.size()));
}

// "messages" or "dlrs": one hash or an array of them, appended in order.
// False when one could not be decoded (the rest are not read).
bool unpack_messages(PerlInterpreter *my_perl, connectorchild_t *cc, SV *v, pbuf_t *out, const char *fn,
                     const char *ccname) {
    std::vector<message_t *> taken;
    const bool ok = unpack_messages(my_perl, cc, v, &taken, fn, ccname);
    // Appended even when ok is false, so messages decoded before the failure end up in the
    // caller's list and are its to free.
    for (message_t *m : taken) pbuf_append(out, m);
    return ok;
}

// The argument hash back into the block; false when a returned message
// could not be decoded.
bool unpack_dll_args(PerlInterpreter *my_perl, connectorchild_t *cc, HV *hv, dll_encoder_arg_t *arg, const char *fn,
                     const char *ccname) {
    // A failed message does not stop the loop: the remaining keys are still stored, and the caller
    // learns of it through the result.
    bool ok = true;
    hv_iterinit(hv);
    while (HE *he = hv_iternext(hv)) {
        I32 klen = 0;
        const char *kp = hv_iterkey(he, &klen);
        std::string key(kp, static_cast<size_t>(klen));
        for (auto &ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        SV *v = hv_iterval(hv, he);
        if (key == "first" || key == "message") continue;
        long n = 0;
        int *intfield = nullptr;
        if (key == "contenttype") intfield = arg->httpdata != nullptr ? &arg->httpdata->contenttype : nullptr;
        else if (key == "error") intfield = &arg->error;
        else if (key == "flags") intfield = &arg->flags;
        else if (key == "forceclose") intfield = &arg->forceclose;
        else if (key == "protocol") intfield = arg->httpdata != nullptr ? &arg->httpdata->protocol : nullptr;
        else if (key == "smscop") intfield = &arg->smscop;
        else if (key == "timeout") intfield = &arg->timeout;
        // The two keys that live in httpdata have no field when there is none. Naming them again
        // here keeps them from falling through to the unknown-key log.
        if (intfield != nullptr || key == "contenttype" || key == "protocol") {
            if (intfield != nullptr && unpack_int(my_perl, v, &n)) *intfield = static_cast<int>(n);
            continue;
        }
        if (key == "messages" || key == "dlrs") {
            if (!unpack_messages(my_perl, cc, v, key == "messages" ? arg->messages : arg->dlrs, fn, ccname))
                ok = false;
            continue;
        }
        const bool text = SvOK(v) && !SvROK(v);
        const std::string val = text ? sv_text(my_perl, v) : std::string();
        if (key == "data") {
            if (text) set_vbuf(&arg->vbuf, val);
        } else if (key == "errortext") {
            if (!text) continue;
            if (arg->errortext == nullptr) arg->errortext = vbuf_create(0, 0);
            set_vbuf(arg->errortext, val);
        } else if (key == "headers" || key == "urldata") {
            if (text && arg->httpdata != nullptr)
                set_vbuf(key == "headers" ? &arg->httpdata->headers : &arg->httpdata->urldata, val);
        } else if (key == "receipt") {
            if (!text) continue;
            // Trailing newlines go first and carriage returns after them, so "abc\r\n" becomes
            // "abc". This lets a script hand over a line exactly as it was read.
            std::string r = val;
            while (!r.empty() && r.back() == '\n') r.pop_back();
            while (!r.empty() && r.back() == '\r') r.pop_back();
            if (arg->receipt == nullptr) arg->receipt = vbuf_create(0, 0);
            set_vbuf(arg->receipt, r);
        } else if (key == "username" || key == "password") {
            if (!text) continue;
            char **field = key == "username" ? &arg->username : &arg->password;
            oqa_free(*field);
            *field = xstrdup(val.c_str());
        } else {
            xlog(XLOG_DEBUG2, "%s: %s Ignored returned key `%.*s'\n", fn, ccname, static_cast<int>(klen), kp);
        }
    }
    return ok;
}

bool has_any(PerlInterpreter *my_perl, const char *name) { return has_sub(my_perl, name); }

}  // namespace

extern "C" {

// Checks at configuration time that the script can act as a driver and records which subs it has.
// The interpreter used for this is thrown away; each child parses its own in zav_perl_dll_init.
// Returns 1 when the connector is set up, otherwise 0.
int zav_perl_open_library(connector_t *c, const char *name, const char *config) {
    static const char *const kFn = "zav_perl_open_library";
    if (c == nullptr || c->protodriver == nullptr || name == nullptr) return 0;
    PerlInterpreter *my_perl = zav_perl_parse(name);
    if (my_perl == nullptr) return 0;
    protodriver_t *pd = c->protodriver;
    // Cleared only once the script has parsed, so a script with a syntax error leaves the existing
    // driver table as it was.
    memset(pd, 0, sizeof *pd);
    pd->funcexists[DLL_FUNCNO_ENCODE_LOGIN] = has_any(my_perl, "driver_encodelogin");
    pd->funcexists[DLL_FUNCNO_ENCODE_LOGOUT] = has_any(my_perl, "driver_encodelogout");
    pd->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = has_any(my_perl, "driver_encodemessage");
    pd->funcexists[DLL_FUNCNO_ENCODE_POLL] = has_any(my_perl, "driver_encodepoll");
    pd->funcexists[DLL_FUNCNO_SET_MESSAGE_STATUS2] = has_any(my_perl, "driver_set_message_status");
    // A driver has to be able to send or to poll. One with neither sub is refused, whatever other
    // subs it has.
    if (pd->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] == 0 && pd->funcexists[DLL_FUNCNO_ENCODE_POLL] == 0) {
        xlog(XLOG_DEBUG2, "%s: %s neither driver_encodemessage nor driver_encodepoll found in `%s'\n", kFn,
             nn(c->name), name);
        zav_perl_destroy(my_perl);
        return 0;
    }
    pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = has_any(my_perl, "transport_init");
    pd->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = has_any(my_perl, "transport_free");
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = has_any(my_perl, "transport_write");
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] = has_any(my_perl, "transport_read");
    zav_perl_destroy(my_perl);
    pd->init = zav_perl_dll_init;
    pd->func_free = zav_perl_dll_free;
    http_pluginconfig_t *pc = http_pluginconfig_create();
    pc->lang = HTTP_PLUGIN_LANG_PERL;
    pc->filename = xstrdup(name);
    pc->configstr = config != nullptr ? xstrdup(config) : nullptr;
    // Drops the connector's share in the old configuration. Children still running the old script
    // took their own in zav_perl_dll_init, so it stays until the last of them ends.
    if (c->perlinfo != nullptr) http_pluginconfig_free(c->perlinfo);
    c->perlinfo = pc;
    return 1;
}

// Gives a child its own interpreter and runs driver_init once. If the script does not parse,
// driverinfo is not set here and later calls answer 2. A driver_init that dies is logged, and the
// child keeps its interpreter.
void zav_perl_dll_init(connectorchild_t *cc) {
    static const char *const kFn = "zav_perl_dll_init";
    if (cc == nullptr || cc->connector == nullptr || cc->connector->perlinfo == nullptr) return;
    connector_t *c = cc->connector;
    http_pluginconfig_t *pc = c->perlinfo;
    const char *ccname = nn(cc->nameno);
    plugininfo_t *pi = plugininfo_create(pc);
    if (pi == nullptr) return;
    PerlInterpreter *my_perl = http_plugin_get_perl(cc, pi);
    xlog(XLOG_DEBUG2, "%s: %s loading perl driver `%s' => my_perl at %p\n", kFn, ccname, nn(pc->filename),
         static_cast<void *>(my_perl));
    if (my_perl == nullptr) {
        plugininfo_free(pi);
        return;
    }
    // The configuration outlives a refresh that replaces it while this
    // child still runs the old script.
    http_pluginconfig_hold(pc);
    auto *child = new PerlDriverChild;
    child->info = pi;
    cc->driverinfo = child;
    if (!has_sub(my_perl, "driver_init")) {
        xlog(XLOG_DEBUG2, "%s: no driver_init defined\n", ccname);
        return;
    }
    std::lock_guard<std::mutex> g(child->lock);
    PERL_SET_CONTEXT(my_perl);
    ENTER;
    SAVETMPS;
    HV *db = build_dbprofileObj(my_perl, c->dbprofile_name);
    std::vector<SV *> args = {sv_2mortal(ref(my_perl, build_connectorInfo(my_perl, cc, cc->info))),
                              pc->configstr != nullptr ? sv_2mortal(newSVpv(pc->configstr, 0)) : &PL_sv_undef,
                              db != nullptr ? sv_2mortal(ref(my_perl, db)) : &PL_sv_undef};
    CallResult r = call_sub(my_perl, "driver_init", args);
    FREETMPS;
    LEAVE;
    if (r.died) xlog(XLOG_ERROR, "%s: perl error - %s\n", ccname, r.error.c_str());
    xlog(XLOG_DEBUG, "%s: driver_init done\n", ccname);
}

// Undoes zav_perl_dll_init. A child whose script never loaded has no driverinfo and is left alone,
// and clearing the pointer makes a second call harmless.
void zav_perl_dll_free(connectorchild_t *cc) {
    if (cc == nullptr) return;
    auto *child = static_cast<PerlDriverChild *>(cc->driverinfo);
    if (child == nullptr) return;
    xlog(XLOG_DEBUG2, "%s: %s plugininfo at %p\n", "zav_perl_dll_free", nn(cc->nameno),
         static_cast<void *>(child->info));
    // Fetched now because child->info is gone after the block below, while the configuration has
    // to outlive the interpreter and be released last.
    http_pluginconfig_t *pc = child->info != nullptr ? child->info->config : nullptr;
    {
        // Waits for a call still running in the interpreter. The block ends before delete, since
        // the mutex is part of the child and must not be destroyed while locked.
        std::lock_guard<std::mutex> g(child->lock);
        plugininfo_free(child->info);
    }
    delete child;
    cc->driverinfo = nullptr;
    http_pluginconfig_free(pc);
}

// Runs one driver sub with the argument block as a hash and copies the hash back into the block.
// The result is the script's own value, or 0 if it returned undef; 2 stands for no interpreter, a
// sub that died, or a returned message that could not be decoded.
int zav_perl_call_dll_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg) {
    static const char *const kFn = "zav_perl_call_dll_func";
    if (cc == nullptr || arg == nullptr) return 2;
    const char *ccname = nn(cc->nameno);
    const char *fname = plugin_function_name(funcno);
    xlog(XLOG_DEBUG, "%s: %s call function %d (`%s') first? %s\n", kFn, ccname, funcno, fname,
         arg->first != 0 ? "yes" : "no");
    auto *child = static_cast<PerlDriverChild *>(cc->driverinfo);
    PerlInterpreter *my_perl = child != nullptr && child->info != nullptr ? threadlocal_perl_of(child->info) : nullptr;
    if (my_perl == nullptr) return 2;
    // Perl allows one thread at a time in an interpreter, so the lock covers everything from
    // building the hashes to freeing them, and not just the call.
    std::lock_guard<std::mutex> g(child->lock);
    PERL_SET_CONTEXT(my_perl);
    ENTER;
    SAVETMPS;
    SV *connref = sv_2mortal(ref(my_perl, build_connectorInfo(my_perl, cc, cc->info)));
    HV *hv = newHV();
    SV *argref = sv_2mortal(ref(my_perl, hv));
    store(my_perl, hv, "first", newSViv(arg->first));
    store(my_perl, hv, "flags", newSViv(arg->flags));
    store(my_perl, hv, "smscop", newSViv(arg->smscop));
    // The present error is shown as "retcode", but it is read back from "error". Changing
    // "retcode" in the script therefore has no effect.
    store(my_perl, hv, "retcode", newSViv(arg->error));
    store_vbuf(my_perl, hv, "data", &arg->vbuf);
    if (arg->message != nullptr) {
        HV *m = build_messageObj(my_perl, arg->message);
        if (arg->message->qe != nullptr) store(my_perl, m, "qe", ref(my_perl, build_qeObj(my_perl, arg->message->qe)));
        store(my_perl, hv, "message", ref(my_perl, m));
    }
    store(my_perl, hv, "connectors", ref(my_perl, build_connectorsInfo(my_perl, nullptr)));
    CallResult r = call_sub(my_perl, fname, {connref, argref});
    int result = 0;
    if (r.died) {
        xlog(XLOG_ERROR, "%s: %s perl error - %s\n", kFn, ccname, r.error.c_str());
        result = 2;
    } else {
        if (r.has_value) {
            result = static_cast<int>(r.value);
            xlog(XLOG_DEBUG, "%s: %s function returned value=%d\n", kFn, ccname, result);
        }
        // Read back after any normal return, whatever its value. After a die the block is left as
        // it was, and an undecodable message overrides the value the script returned.
        if (!unpack_dll_args(my_perl, cc, hv, arg, kFn, ccname)) result = 2;
    }
    FREETMPS;
    LEAVE;
    xlog(XLOG_DEBUG2, "%s: %s done\n", kFn, ccname);
    return result;
}

// Has to run before a Perl plugin or driver is loaded, as the loaders reach this code only through
// these four hooks.
void plugin_perl_install(void) {
    plugin_perl_init();
    plugin_lang_hooks()->perl_setup = plugin_load_perl;
    plugin_lang_hooks()->perl_make_call = plugin_perl_make_call;
    dll_hooks()->perl_open_library = zav_perl_open_library;
    dll_hooks()->perl_call_dll_func = zav_perl_call_dll_func;
}

}  // extern "C"
