// OIS operations: the parameter and body tables and everything driven from
// them (see ois_pdu.h).
#include "drivers/ois_pdu.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/io.h"
#include "base/log.h"
#include "engine/connectorlog.h"
#include "model/tpdu.h"

namespace {

using O = ois_op_t;
using TextSlot = vbuf_t O::*;

// Properties of a kFields row. They steer where store_int and store_text put a read value, where
// value_of takes one from, and how the PDU log shows it.
enum : unsigned {
    kReadToOh = 0x1,  // has a member for writing, but the reader keeps it in oh
    kSecret = 0x2,    // logged as "*"
    kNumber = 0x4,    // has an integer member (get)
};

// One parameter: where a read value goes and where a writer takes it.
struct Field {
    // Must equal the row's index, because field_of looks a parameter up by position; fields_ok
    // checks this when the code is built.
    int number;
    // Null only for the length row, which name_of then shows as "?".
    const char *name;
    int64_t (*get)(const O *);    // the integer member, or null
    void (*set)(O *, int64_t);    // stores a read integer in the member
    TextSlot text;                // the text member, or null
    unsigned flags;
    char pad;                     // fills a fixed-size text cut short
    int maxlen;                   // a longer text is cut to this when written; 0 none
};

// Wraps a member pointer in a plain function, so one table type can serve members of different
// integer widths. Widening keeps the sign: a signed member's -1, meaning "not set", is still -1
// for the caller.
template <auto M>
int64_t get_member(const O *op) {
    return static_cast<int64_t>(op->*M);
}
// The counterpart for reading. The cast cuts the value to the member's own type, so bits that do
// not fit are lost.
template <auto M>
void set_member(O *op, int64_t v) {
    using T = std::remove_cvref_t<decltype(std::declval<O &>().*M)>;
    op->*M = static_cast<T>(v);
}

// Row for an integer member. With kReadToOh the setter stays null, and that null is what sends a
// read value to the option list in store_int.
template <auto M>
constexpr Field num(int n, const char *name, unsigned flags = 0) {
    return {n, name, get_member<M>, (flags & kReadToOh) != 0 ? nullptr : set_member<M>, nullptr, flags | kNumber, 0, 0};
}
// Row for a text member. pad and maxlen matter only when writing: pad fills fixed-size fields,
// maxlen cuts variable ones.
constexpr Field text(int n, const char *name, TextSlot slot, unsigned flags = 0, char pad = ' ', int maxlen = 0) {
    return {n, name, nullptr, nullptr, slot, flags, pad, maxlen};
}
// Row for a parameter without a member: both the reader and the writer go through the option list
// under the row's number.
constexpr Field option(int n, const char *name, char pad = ' ') {
    return {n, name, nullptr, nullptr, nullptr, 0, pad, 0};
}

// Every parameter, indexed by its number (row n is parameter n).
constexpr Field kFields[] = {
    option(OIS_FIELD_LENGTH, nullptr),
    text(OIS_FIELD_ACCEPTTIME, "ACCEPTTIME", &O::accept_time, kReadToOh, '0'),
    num<&O::additional_info>(OIS_FIELD_ADDITIONALINFO, "ADDITIONALINFO"),
    option(OIS_FIELD_ASRREFNO, "ASRREFNO"),
    option(OIS_FIELD_AVAILABLEFLAG, "AVAILABLEFLAG"),
    option(OIS_FIELD_COMPLETIONTIME, "COMPLETIONTIME"),
    num<&O::dcs>(OIS_FIELD_DCS, "DCS"),
    option(OIS_FIELD_DEFDELTIME, "DEFDELTIME"),
    option(OIS_FIELD_DELFAILREASON, "DELFAILREASON"),
    option(OIS_FIELD_DESTADDR, "DESTADDR"),
    option(OIS_FIELD_DESTADDRLEN, "DESTADDRLEN"),
    num<&O::dup_msg_behavior>(OIS_FIELD_DUPMSGBEHAVIOR, "DUPMSGBEHAVIOR", kReadToOh),
    option(OIS_FIELD_ENQUIRYTYPE2, "ENQUIRYTYPE2"),
    option(OIS_FIELD_EXPIRYTIME, "EXPIRYTIME"),
    option(OIS_FIELD_INTERMEDIATETIME, "INTERMEDIATETIME"),
    text(OIS_FIELD_INVOKETIME, "INVOKETIME", &O::invoke_time, kReadToOh, '0'),
    option(OIS_FIELD_LASTRESADDR, "LASTRESADDR"),
    option(OIS_FIELD_LASTRESADDRLEN, "LASTRESADDRLEN"),
    option(OIS_FIELD_LASTRESPID, "LASTRESPID"),
    text(OIS_FIELD_MSISDN, "MSISDN", &O::msisdn),
    option(OIS_FIELD_MSISDNLEN, "MSISDNLEN"),
    option(OIS_FIELD_NOTIFICATIONADDR, "NOTIFICATIONADDR"),
    option(OIS_FIELD_NOTIFICATIONADDRLEN, "NOTIFICATIONADDRLEN"),
    option(OIS_FIELD_NOTIFICATIONPID, "NOTIFICATIONPID"),
    num<&O::optional_field_ind>(OIS_FIELD_OPTIONALFIELDIND, "OPTIONALFIELDIND", kReadToOh),
    text(OIS_FIELD_ORIGADDR, "ORIGADDR", &O::orig_addr),
    option(OIS_FIELD_ORIGADDRLEN, "ORIGADDRLEN"),
    num<&O::priority>(OIS_FIELD_PRIORITY, "PRIORITY"),
    num<&O::protocol_id>(OIS_FIELD_PROTOCOLID, "PROTOCOLID"),
    option(OIS_FIELD_RECEIVEREADYFLAG, "RECEIVEREADYFLAG"),
    num<&O::result>(OIS_FIELD_RESULT, "RESULT"),
    option(OIS_FIELD_RETRIEVEORDER, "RETRIEVEORDER"),
    option(OIS_FIELD_SMREFTYPE, "SMREFTYPE"),
    option(OIS_FIELD_SMRESULTADDITIONALINFO, "SMRESULTADDITIONALINFO"),
    option(OIS_FIELD_SMRESULTDCS, "SMRESULTDCS"),
    option(OIS_FIELD_SMRESULTPID, "SMRESULTPID"),
    option(OIS_FIELD_SMRESULTUD, "SMRESULTUD"),
    option(OIS_FIELD_SMRESULTUDL, "SMRESULTUDL"),
    option(OIS_FIELD_SMSOURCE, "SMSOURCE"),
    option(OIS_FIELD_SMSTATUS, "SMSTATUS"),
    text(OIS_FIELD_SMTEXT, "SMTEXT", &O::sm_text),
    option(OIS_FIELD_SMTEXTSIZEO, "SMTEXTSIZEO"),
    num<&O::sm_text_size_c>(OIS_FIELD_SMTEXTSIZEC, "SMTEXTSIZEC"),
    num<&O::sme_ref_no>(OIS_FIELD_SMEREFNO, "SMEREFNO", kReadToOh),
    option(OIS_FIELD_SMERESULT, "SMERESULT"),
    num<&O::smsc_ref_no>(OIS_FIELD_SMSCREFNO, "SMSCREFNO"),
    option(OIS_FIELD_SRDESTADDR, "SRDESTADDR"),
    option(OIS_FIELD_SRDESTADDRLEN, "SRDESTADDRLEN"),
    option(OIS_FIELD_SROPTIONALFIELDIND, "SROPTIONALFIELDIND"),
    option(OIS_FIELD_STATUSREPORTOVERRIDE, "STATUSREPORTOVERRIDE"),
    num<&O::status_report_request>(OIS_FIELD_STATUSREPORTREQ, "STATUSREPORTREQ"),
    num<&O::sub_logical_sme_number>(OIS_FIELD_SUBLOGICALSMENUMBER, "SUBLOGICALSMENUMBER", kReadToOh),
    num<&O::submission_options>(OIS_FIELD_SUBMISSIONOPTIONS, "SUBMISSIONOPTIONS"),
    option(OIS_FIELD_UPDATEDFIELDLIST, "UPDATEDFIELDLIST"),
    option(OIS_FIELD_VPABS, "VPABS", '0'),
    num<&O::vp_relative>(OIS_FIELD_VPREL, "VPREL"),
    num<&O::vp_type>(OIS_FIELD_VPTYPE, "VPTYPE"),
    text(OIS_FIELD_USERNAME, "USERNAME", &O::username, 0, ' ', OIS_USERNAME_MAX),
    text(OIS_FIELD_PASSWORD, "PASSWORD", &O::password, kSecret),
    option(OIS_FIELD_IMSI, "IMSI"),
    option(OIS_FIELD_MSCID, "MSCID"),
    option(OIS_FIELD_MSCTONNPI, "MSCTONNPI"),
    option(OIS_FIELD_SGSNID, "SGSNID"),
    option(OIS_FIELD_SGSNTONNPI, "SGSNTONNPI"),
    option(OIS_FIELD_SMLENGTH, "SMLENGTH"),
    num<&O::orig_addr_ton>(OIS_FIELD_ORIGADDRTON, "ORIGADDRTON"),
    num<&O::orig_addr_npi>(OIS_FIELD_ORIGADDRNPI, "ORIGADDRNPI"),
    num<&O::dest_addr_ton>(OIS_FIELD_DESTADDRTON, "DESTADDRTON"),
    num<&O::dest_addr_npi>(OIS_FIELD_DESTADDRNPI, "DESTADDRNPI"),
};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));

// Build-time check of the table: each row at its own number, no row with both an integer and a
// text member, and no row missing at the end. A new parameter needs its row in the right place or
// the build stops.
constexpr bool fields_ok() {
    for (int i = 0; i < kFieldCount; ++i) {
        if (kFields[i].number != i) return false;
        if ((kFields[i].flags & kNumber) != 0 && kFields[i].text != nullptr) return false;
    }
    return kFieldCount == OIS_FIELD_DESTADDRNPI + 1;
}
static_assert(fields_ok(), "the OIS parameter table must hold every parameter at its number");

// Null for a number outside the table, which includes the -1 that ends a body table.
constexpr const Field *field_of(int n) { return n >= 0 && n < kFieldCount ? &kFields[n] : nullptr; }

// ---- operation bodies --------------------------------------------------------------

constexpr ois_param_t kEnd = {-1, 0, 0};
// A length byte is an integer entry under number 0. It is never stored: when read, it only tells
// the next text how long it is; when written, it is worked out from that text.
constexpr ois_param_t length_byte() { return {OIS_FIELD_LENGTH, OIS_TYPE_INT, 1}; }
constexpr ois_param_t int_param(int key, int size) { return {key, OIS_TYPE_INT, size}; }
constexpr ois_param_t text_param(int key, int size) { return {key, OIS_TYPE_TEXT, size}; }
// Size 0, since an address carries its own length byte in the data.
constexpr ois_param_t address(int key) { return {key, OIS_TYPE_ADDRESS, 0}; }

}  // namespace

extern "C" {

// A LOGIN for user "abc" is the byte 3, the three letters, then the password padded with spaces to
// OIS_PASSWORD_SIZE. The name has a length byte of its own; the password is always the same width.
constexpr ois_param_t ois_login_params[] = {
    length_byte(),
    text_param(OIS_FIELD_USERNAME, -1),
    text_param(OIS_FIELD_PASSWORD, OIS_PASSWORD_SIZE),
    kEnd,
};
// Used for reading. ois_encode_pdu writes this answer through ois_encode_login_resp instead, which
// can leave the body empty.
constexpr ois_param_t ois_login_resp_params[] = {int_param(OIS_FIELD_RESULT, 1), kEnd};
// SUBMITSM; EXTSUBMITSM differs only in its last field.
#define OIS_SUBMIT_BODY                                                                                          \
    address(OIS_FIELD_MSISDN), int_param(OIS_FIELD_DUPMSGBEHAVIOR, 1), int_param(OIS_FIELD_SMEREFNO, 4),         \
        int_param(OIS_FIELD_PRIORITY, 1), address(OIS_FIELD_ORIGADDR),                                          \
        ois_param_t{OIS_FIELD_VPTYPE, OIS_TYPE_VP, 0}, int_param(OIS_FIELD_DCS, 1),                              \
        int_param(OIS_FIELD_STATUSREPORTREQ, 1), int_param(OIS_FIELD_PROTOCOLID, 1),                           \
        int_param(OIS_FIELD_SUBMISSIONOPTIONS, 1), int_param(OIS_FIELD_SMTEXTSIZEC, 1), length_byte(),          \
        text_param(OIS_FIELD_SMTEXT, -1)
// The order of entries is the order on the wire. SMTEXTSIZEC has to stand before the length byte,
// not after it, because a text of size -1 takes its length from the integer read directly before
// it.
constexpr ois_param_t ois_submit_params[] = {OIS_SUBMIT_BODY, int_param(OIS_FIELD_SUBLOGICALSMENUMBER, 2), kEnd};
constexpr ois_param_t ois_extsubmit_params[] = {OIS_SUBMIT_BODY, int_param(OIS_FIELD_OPTIONALFIELDIND, 4), kEnd};
#undef OIS_SUBMIT_BODY
// A single entry, because what follows the result depends on its value: the reference and the time
// come only after a 0.
constexpr ois_param_t ois_submit_resp_params[] = {{OIS_FIELD_RESULT, OIS_TYPE_RESULT, 0}, kEnd};
// SMTEXTSIZEC counts septets here while the length byte counts the packed octets, so the two
// differ for most longer texts: 160 and 140 for a full one.
constexpr ois_param_t ois_deliver_params[] = {
    address(OIS_FIELD_MSISDN),
    int_param(OIS_FIELD_SMSCREFNO, 4),
    address(OIS_FIELD_ORIGADDR),
    int_param(OIS_FIELD_DCS, 1),
    int_param(OIS_FIELD_PROTOCOLID, 1),
    int_param(OIS_FIELD_ADDITIONALINFO, 1),
    int_param(OIS_FIELD_SMTEXTSIZEC, 1),
    length_byte(),
    text_param(OIS_FIELD_SMTEXT, -1),
    text_param(OIS_FIELD_ACCEPTTIME, OIS_TIME_SIZE),
    text_param(OIS_FIELD_INVOKETIME, OIS_TIME_SIZE),
    kEnd,
};
constexpr ois_param_t ois_deliver_resp_params[] = {int_param(OIS_FIELD_RESULT, 1), kEnd};
// Options with these numbers are logged in hex instead of as text. The list ends with -1, which
// matches no option, since the log skips keys of 0 and below.
constexpr int ois_binaryfields[] = {OIS_FIELD_SMTEXT, -1};

}  // extern "C"

namespace {

// A table is sound when every entry names a parameter with a place for
// its value, integers are 1, 2 or 4 bytes and a text of the previous
// value's length follows an integer.
template <size_t N>
constexpr bool table_ok(const ois_param_t (&t)[N]) {
    // The end mark is vital: the reading and writing loops stop at nothing else, and a length byte
    // looks at the entry after it.
    if (t[N - 1].key != -1) return false;
    for (size_t i = 0; i + 1 < N; ++i) {
        const Field *f = field_of(t[i].key);
        if (f == nullptr) return false;
        switch (t[i].valuetype) {
        case OIS_TYPE_INT:
            // put_le has room for 4 bytes, so no wider integer may appear in a table.
            if (t[i].size != 1 && t[i].size != 2 && t[i].size != 4) return false;
            break;
        case OIS_TYPE_TEXT:
            // -1 means "as long as the integer just read", which needs an integer directly in
            // front.
            if (t[i].size == -1 && (i == 0 || t[i - 1].valuetype != OIS_TYPE_INT)) return false;
            if (t[i].size < -1) return false;
            break;
        case OIS_TYPE_ADDRESS:
            // Only these two have TON and NPI parameters to go with them.
            if (t[i].key != OIS_FIELD_MSISDN && t[i].key != OIS_FIELD_ORIGADDR) return false;
            break;
        case OIS_TYPE_VP:
        case OIS_TYPE_RESULT:
            break;
        default:
            return false;
        }
    }
    return true;
}
static_assert(table_ok(ois_login_params) && table_ok(ois_login_resp_params) && table_ok(ois_submit_params) &&
                  table_ok(ois_extsubmit_params) && table_ok(ois_submit_resp_params) && table_ok(ois_deliver_params) &&
                  table_ok(ois_deliver_resp_params),
              "an OIS body table names a parameter without a place or a size it cannot have");

// ---- names ----------------------------------------------------------------------------

constexpr const char *kOpNames[] = {
    "SUBMITSM", "DELETESM",  "REPLACESM",       "DELETEALLSM", "STATUSREPORT", "ENQUIRESM",
    "CANCELSTATUSREPORT",    "ALERTREQUEST",    "ALERTSME",    "DELIVERSM",    "GETSUBINFO",
    "RETRIEVEREQUEST",       nullptr,           "LOGIN",       "UPDATESM",     "EXTSUBMITSM",
    "EXTSTATUSREPORT",
};
// Same index as kOpNames, with the same null gap at 12, so ois_opname can use one count for both
// arrays.
constexpr const char *kRespNames[] = {
    "SUBMITSM_RESP",    "DELETESM_RESP",     "REPLACESM_RESP",       "DELETEALLSM_RESP",
    "STATUSREPORT_RESP", "ENQUIRESM_RESP",   "CANCELSTATUSREPORT_RESP", "ALERTREQUEST_RESP",
    "ALERTSME_RESP",    "DELIVERSM_RESP",    "GETSUBINFO_RESP",      "RETRIEVEREQUEST_RESP",
    nullptr,            "LOGIN_RESP",        "UPDATESM_RESP",        "EXTSUBMITSM_RESP",
    "EXTSTATUSREPORT_RESP",
};
static_assert(std::size(kOpNames) == std::size(kRespNames), "every OIS request has its response's name");

// The PDU log's member items, in their order, with the least value shown.
struct DumpItem {
    int field;
    int64_t least;
};
constexpr DumpItem kDumpBefore[] = {
    {OIS_FIELD_RESULT, 0},
};
constexpr DumpItem kDumpAfter[] = {
    {OIS_FIELD_ADDITIONALINFO, 0},      {OIS_FIELD_DCS, 1},          {OIS_FIELD_DUPMSGBEHAVIOR, 1},
    {OIS_FIELD_OPTIONALFIELDIND, 0},    {OIS_FIELD_PRIORITY, 0},     {OIS_FIELD_PROTOCOLID, 0},
    {OIS_FIELD_SMSCREFNO, 1},           {OIS_FIELD_SMEREFNO, 1},     {OIS_FIELD_STATUSREPORTREQ, 0},
    {OIS_FIELD_SUBLOGICALSMENUMBER, 0}, {OIS_FIELD_SUBMISSIONOPTIONS, 0}, {OIS_FIELD_VPTYPE, 1},
    {OIS_FIELD_SMTEXTSIZEC, 0},
};
// The log calls the getter of each item without testing it for null; this check at build time is
// what permits that.
constexpr bool dump_ok() {
    for (const DumpItem &d : kDumpBefore)
        if (field_of(d.field) == nullptr || (field_of(d.field)->flags & kNumber) == 0) return false;
    for (const DumpItem &d : kDumpAfter)
        if (field_of(d.field) == nullptr || (field_of(d.field)->flags & kNumber) == 0) return false;
    return true;
}
static_assert(dump_ok(), "a PDU log item names a parameter without a member");

// ---- small helpers ----------------------------------------------------------------------

const char *name_of(int key) {
    const Field *f = field_of(key);
    return f != nullptr && f->name != nullptr ? f->name : "?";
}

// The log rotation settings of the connector, or null when there is no connector to take them
// from.
rotate_params_t *rp_of(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->rotate_params : nullptr;
}

// Shortens and never lengthens; ois_encode_params uses it to take back a half-written body.
void cut_to(vbuf_t *b, int len) {
    if (vbuf_length(b) > len) vbuf_truncateat(b, vbuf_tostring(b) + len);
}

// Least significant byte first: the bytes 10 27 (hex) give 0x2710, or 10000. The value is built
// unsigned, so up to 4 bytes never come out negative. The caller has checked that size bytes are
// there.
int64_t read_le(const unsigned char *p, int size) {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

// The reverse of read_le, for at most 4 bytes. Higher bits are dropped without notice, and a
// negative value goes out in two's complement: -1 in one byte is FF.
void put_le(vbuf_t *out, int64_t value, int size) {
    char bytes[4];
    const auto v = static_cast<uint64_t>(value);
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    vbuf_append2(out, bytes, size);
}

// Stores a read integer: in its member, else as an option of its number.
void store_int(O *op, int key, int64_t value) {
    const Field *f = field_of(key);
    // No setter means either a parameter without a member or one marked kReadToOh; both end up in
    // the option list.
    if (f != nullptr && f->set != nullptr) {
        f->set(op, value);
        return;
    }
    zrp_option_replaceint64(&op->oh, key, value);
}

// Stores a read text: in its member unless the reader keeps it in oh.
void store_text(O *op, int key, const unsigned char *p, int len) {
    const Field *f = field_of(key);
    // The flag is tested too, because a kReadToOh text does have a member, but one that serves
    // only the writer.
    if (f != nullptr && f->text != nullptr && (f->flags & kReadToOh) == 0) {
        vbuf_t *v = &(op->*(f->text));
        vbuf_init(v);
        vbuf_append2(v, reinterpret_cast<const char *>(p), len);
        return;
    }
    zrp_option_replace2(&op->oh, key, reinterpret_cast<const char *>(p), len);
}

// The integer a writer puts for a parameter: a value the reader kept in oh
// (so a decoded operation writes back what it read), else the member.
int64_t value_of(const O *op, const Field *f) {
    // For these parameters an option in oh outranks the member. Changing sme_ref_no on a record
    // that was decoded, for instance, has no effect on what is written while the option is still
    // there.
    if (f->get == nullptr || (f->flags & kReadToOh) != 0) {
        const zrp_option_t *o = zrp_option_get0(&op->oh, f->number);
        if (o != nullptr) return zrp_oh_getint64(&op->oh, f->number, 0);
    }
    return f->get != nullptr ? f->get(op) : 0;
}

// The text a writer puts: the member, else the option of that number.
const char *text_of(const O *op, const Field *f, int *len) {
    if (f->text != nullptr && vbuf_length(&(op->*(f->text))) > 0) {
        *len = vbuf_length(&(op->*(f->text)));
        return vbuf_tostring(&(op->*(f->text)));
    }
    const char *v = zrp_oh_get2(&op->oh, f->number, len);
    if (v == nullptr) *len = 0;
    return v;
}

// The length of the text a table writes at index i (a text of size -1
// after its length byte): cut to the parameter's limit.
int text_length_at(const O *op, const ois_param_t *t) {
    const Field *f = field_of(t->key);
    int len = 0;
    text_of(op, f, &len);
    if (f->maxlen > 0 && len > f->maxlen) len = f->maxlen;
    return len;
}

// " NAME:value" of a text: in hex, or as a log line may show text from a
// peer; trailing NUL bytes are not part of the item.
void dump_text(vbuf_t *out, const char *name, const char *p, int len, bool hex) {
    while (len > 0 && p[len - 1] == '\0') --len;
    if (len <= 0) return;
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    if (hex) {
        vbuf_appendhex2(out, p, len);
    } else {
        logsafe_t safe;
        vbuf_append(out, log_safe(&safe, p, len));
    }
}

void dump_int(vbuf_t *out, const char *name, int64_t value) {
    char text[64];
    snprintf(text, sizeof text, " %s:%lld", name, static_cast<long long>(value));
    vbuf_append(out, text);
}

// ---- the reader of the connection -----------------------------------------------------------

int builtin_read(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline) {
    if (len <= 0) return 0;
    if (cc == nullptr || buf == nullptr) return -2;
    vbuf_t got;
    vbuf_init0(&got);
    // Counted mode (a stop byte with bit 7 set): exactly len bytes.
    const int rc = fd_read_until(cc->FD, &got, -1, len, deadline);
    // Stays at len when nothing was read, so a time-out without data reports every byte as missing
    // instead of looking like success.
    int missing = len;
    if (rc > 0) {
        vbuf_appendbuf(buf, &got);
        missing = len - rc;
    }
    vbuf_freeptr(&got);
    if (rc == -2) return -2;
    return missing;
}

// One reader for the whole process, replaced through ois_set_reader. It is atomic because
// connections on different threads load it.
std::atomic<ois_read_func_t> g_reader{builtin_read};

// The body of an operation is read within this many tenths of a second
// once its header arrived.
constexpr int kBodyTenths = 50;

// ---- encoding --------------------------------------------------------------------------------

// One entry of a table into out.  next is the entry after it (for a length
// byte, the text it counts).
bool encode_entry(const O *op, const ois_param_t *t, vbuf_t *out) {
    const Field *f = field_of(t->key);
    switch (t->valuetype) {
    case OIS_TYPE_INT: {
        int64_t v;
        // The count is taken from the next entry, not from a stored value. Looking ahead is sound
        // because every table closes with an end mark, which is refused here as not being a text.
        if (t->key == OIS_FIELD_LENGTH) {
            const ois_param_t *next = t + 1;
            if (next->key == -1 || next->valuetype != OIS_TYPE_TEXT || next->size != -1) return false;
            v = text_length_at(op, next);
            // The count has one byte. A longer text fails the whole body, since a wrapped count
            // would make the reader take the rest of the text for further fields.
            if (v > 255) return false;
        } else {
            v = value_of(op, f);
        }
        put_le(out, v, t->size);
        return true;
    }
    case OIS_TYPE_TEXT: {
        int len = 0;
        const char *p = text_of(op, f, &len);
        // Variable text: its length comes from text_length_at, the same as the length byte already
        // written.
        if (t->size == -1) {
            len = text_length_at(op, t);
            // A length of 0 tells the reader to look for a NUL: an empty
            // text is written as one, or the reader would take the next
            // field for it.
            if (len > 0)
                vbuf_append2(out, p, len);
            else
                vbuf_appendbyte(out, '\0');
            return true;
        }
        // Fixed-size text: cut when too long, padded when short. A missing time yields
        // OIS_TIME_SIZE zeros, because p is not touched when the length is 0.
        const int n = std::min(len, t->size);
        if (n > 0) vbuf_append2(out, p, n);
        for (int i = n; i < t->size; ++i) vbuf_appendbyte(out, f->pad);
        return true;
    }
    case OIS_TYPE_ADDRESS: {
        // The cast is needed only because addr is a pointer to non-const; ois_encode_address takes
        // the address as const and leaves it unchanged.
        vbuf_t *addr = &const_cast<O *>(op)->msisdn;
        int ton = op->dest_addr_ton, npi = op->dest_addr_npi;
        if (t->key == OIS_FIELD_ORIGADDR) {
            addr = &const_cast<O *>(op)->orig_addr;
            ton = op->orig_addr_ton;
            npi = op->orig_addr_npi;
        }
        return ois_encode_address(out, addr, ton, npi) == 0;
    }
    case OIS_TYPE_VP: {
        // Type 2 is followed by one byte with the relative code, type 1 by an absolute time; after
        // any other type nothing follows. ois_get_field branches in the same way and must be
        // changed together with this.
        put_le(out, op->vp_type, 1);
        if (op->vp_type == 2) put_le(out, op->vp_relative, 1);
        if (op->vp_type == 1) {
            // The reader wants the 14 characters of VPABS behind it.
            const ois_param_t abs = text_param(OIS_FIELD_VPABS, OIS_TIME_SIZE);
            return encode_entry(op, &abs, out);
        }
        return true;
    }
    case OIS_TYPE_RESULT: {
        put_le(out, op->result, 1);
        // A refusal is just the result byte. An accepted submission goes on with the 4-byte
        // reference and the 14-character time, 19 bytes in all. The initial -1 also counts as not
        // 0 and is written as FF.
        if (op->result != 0) return true;
        put_le(out, op->smsc_ref_no, 4);
        // Without an accept time in the member or in oh, this writes 14 zeros.
        const ois_param_t at = text_param(OIS_FIELD_ACCEPTTIME, OIS_TIME_SIZE);
        return encode_entry(op, &at, out);
    }
    default:
        return false;
    }
}

// Bodies for writing. Null stands for an operation with an empty body, not for an error; the
// answer to LOGIN is missing here because ois_encode_pdu handles it before asking.
const ois_param_t *body_table(int zav_op) {
    switch (zav_op) {
    case OIS_SUBMITSM: return ois_submit_params;
    case OIS_EXTSUBMITSM: return ois_extsubmit_params;
    case OIS_DELIVERSM: return ois_deliver_params;
    case OIS_LOGIN: return ois_login_params;
    case OIS_SUBMITSM_RESP:
    case OIS_EXTSUBMITSM_RESP: return ois_submit_resp_params;
    case OIS_DELIVERSM_RESP: return ois_deliver_resp_params;
    default: return nullptr;
    }
}

}  // namespace

extern "C" {


// ---- record life ------------------------------------------------------------------------

void ois_op_init(ois_op_t *op, char *databuf, int datasize) {
    if (op == nullptr) return;
    op->header = ois_header_t{0, 0, -1, 0, 0};
    op->additional_info = -1;
    op->dcs = 0;
    op->dest_addr_ton = -1;
    op->dest_addr_npi = -1;
    op->dup_msg_behavior = 0;
    op->orig_addr_ton = -1;
    op->orig_addr_npi = -1;
    op->optional_field_ind = -1;
    op->priority = -1;
    op->protocol_id = -1;
    op->result = -1;
    op->sm_text_size_c = -1;
    op->smsc_ref_no = 0;
    op->sme_ref_no = 0;
    op->status_report_request = -1;
    op->sub_logical_sme_number = -1;
    op->submission_options = -1;
    op->vp_relative = 0;
    op->vp_ts = 0;
    op->vp_type = 0;
    // The options and every text are set up here because ois_op_clear releases each of them, also
    // those that were never filled.
    zrp_oh_init(&op->oh, 4);
    vbuf_init0(&op->accept_time);
    if (databuf != nullptr && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
    vbuf_init0(&op->invoke_time);
    vbuf_init0(&op->msisdn);
    vbuf_init0(&op->orig_addr);
    vbuf_init0(&op->username);
    vbuf_init0(&op->password);
    vbuf_init0(&op->sm_text);
}

// Releases the options and all texts. It needs a record that went through ois_op_init, as it would
// otherwise free pointers that were never set.
void ois_op_clear(ois_op_t *op) {
    if (op == nullptr) return;
    zrp_oh_destroy(&op->oh);
    vbuf_freeptr(&op->accept_time);
    vbuf_freeptr(&op->data);
    vbuf_freeptr(&op->invoke_time);
    vbuf_freeptr(&op->msisdn);
    vbuf_freeptr(&op->orig_addr);
    vbuf_freeptr(&op->username);
    vbuf_freeptr(&op->password);
    vbuf_freeptr(&op->sm_text);
}

// ---- names ------------------------------------------------------------------------------

const char *ois_opname(int zav_op) {
    // The count covers both arrays, which are asserted to be of equal size. A code outside the two
    // ranges, or one at the gap in the names, gives "UNKNOWN", so the result can be printed
    // without a test.
    const int n = static_cast<int>(std::size(kOpNames));
    const char *name = nullptr;
    if (zav_op >= 0 && zav_op < n) name = kOpNames[zav_op];
    if (zav_op >= OIS_RESP && zav_op < OIS_RESP + n) name = kRespNames[zav_op - OIS_RESP];
    return name != nullptr ? name : "UNKNOWN";
}

const char *ois_fieldname(int field) {
    // Number 0 is left out because the length row has no name; callers take null as "not a known
    // parameter".
    return field > 0 && field < kFieldCount ? kFields[field].name : nullptr;
}

// Folds the two header bytes into one code: a request keeps its operation number, an answer has
// OIS_RESP added. The flag may only be 0 or 1, and an operation of OIS_RESP or more would be
// mistaken for an answer, so both give OIS_ZAV_OP_UNKNOWN.
int ois_zav_op(int result, int operation) {
    if (result < 0 || result > 1 || operation < 0 || operation >= OIS_RESP) return OIS_ZAV_OP_UNKNOWN;
    // The code is kept in 8 signed bits: a response beyond 127 has no code.
    const int code = operation + OIS_RESP * result;
    return code <= 127 ? code : OIS_ZAV_OP_UNKNOWN;
}

// ---- reading ----------------------------------------------------------------------------

void ois_parse_header(connectorchild_t *cc, const unsigned char *buf, ois_op_t *op) {
    if (buf == nullptr || op == nullptr) return;
    op->header.trn = static_cast<uint32_t>(read_le(buf, 4));
    op->header.result = buf[4];
    op->header.operation = buf[5];
    op->header.datalen = static_cast<uint16_t>(read_le(buf + 8, 2));
    op->header.zav_op = static_cast<int8_t>(ois_zav_op(op->header.result, op->header.operation));
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d operation=%d isresult=%d trn=%d\n", "ois_parse_header", cc_nameno(cc),
          op->header.datalen, op->header.operation, op->header.result, static_cast<int>(op->header.trn));
}

// Reads one entry at *ptr, stores it and moves *ptr behind it. A plain integer, text or address
// that fails leaves *ptr where it was; the composite types may already have moved past their first
// part. last carries the latest integer from one call to the next, which is how a text learns its
// length.
int ois_get_field(connectorchild_t *cc, ois_op_t *op, const unsigned char **ptr, const unsigned char *end,
                  const ois_param_t *param, int64_t *last) {
    static const char *const kFn = "ois_get_field";
    if (op == nullptr || ptr == nullptr || *ptr == nullptr || param == nullptr) return -1;
    const unsigned char *p = *ptr;
    // Each branch compares its need with this count before touching the data.
    const int left = static_cast<int>(end - p);
    const int key = param->key;
    switch (param->valuetype) {
    case OIS_TYPE_INT: {
        const int size = param->size;
        if (left < size) {
            CCLOG(cc, XLOG_WARNING,
                  size == 1   ? "%s: Int field %d (%s) only finds %d bytes left.\n"
                  : size == 2 ? "%s: Short field %d (%s) only finds %d bytes left.\n"
                              : "%s: Int4 field %d (%s) only finds %d bytes left.\n",
                  cc_nameno(cc), key, name_of(key), left);
            return -1;
        }
        const int64_t v = read_le(p, size);
        CCLOG(cc, XLOG_DEBUG2,
              size == 1   ? "%s: Got int1 0x%02llx for key %d (%s)\n"
              : size == 2 ? "%s: Got int2 0x%04llx for key %d (%s)\n"
                          : "%s: Got int4 0x%08llx for key %d (%s)\n",
              cc_nameno(cc), static_cast<unsigned long long>(v), key, name_of(key));
        // The length bytes count the text after them and are not kept.
        if (key != OIS_FIELD_LENGTH) store_int(op, key, v);
        // Every integer is passed on, the length byte included, although only the others are
        // stored.
        if (last != nullptr) *last = v;
        *ptr = p + size;
        return 0;
    }
    case OIS_TYPE_TEXT: {
        int want = param->size;
        if (want == 0) return 0;
        if (want == -1) {
            const int64_t n = last != nullptr ? *last : 0;
            // A length of 0 announces a text that runs up to a NUL. The bytes 00 61 62 00 (hex)
            // give "ab", and 00 00 an empty text, which is the form encode_entry writes.
            if (n == 0) {
                const auto *nul = static_cast<const unsigned char *>(memchr(p, 0, static_cast<size_t>(left)));
                if (nul == nullptr) {
                    CCLOG(cc, XLOG_WARNING, "%s: String field %d (%s) can't find 0 byte when %d bytes left.\n",
                          cc_nameno(cc), key, name_of(key), left);
                    return -1;
                }
                // The NUL is not part of the stored text but is consumed, so the next field starts
                // behind it.
                store_text(op, key, p, static_cast<int>(nul - p));
                *ptr = nul + 1;
                return 0;
            }
            // The length comes from the peer and is held against what is left of the body before
            // it is narrowed to int.
            if (n < 0 || n > left) {
                CCLOG(cc, XLOG_WARNING, "%s: String field %d (%s) wants %lld bytes, only %d bytes left.\n",
                      cc_nameno(cc), key, name_of(key), static_cast<long long>(n), left);
                return -1;
            }
            want = static_cast<int>(n);
        }
        // Mainly for the fixed-size texts, whose size comes from the table and has not been
        // compared with the data yet.
        if (want > left) {
            CCLOG(cc, XLOG_WARNING, "%s: String field %d (%s) wants %d bytes, only %d bytes left.\n",
                  cc_nameno(cc), key, name_of(key), want, left);
            return -1;
        }
        store_text(op, key, p, want);
        *ptr = p + want;
        return 0;
    }
    case OIS_TYPE_ADDRESS: {
        // The TON parameter that belongs to the address; its NPI is taken as the next number.
        const int tonkey = key == OIS_FIELD_ORIGADDR ? OIS_FIELD_ORIGADDRTON
                           : key == OIS_FIELD_MSISDN ? OIS_FIELD_DESTADDRTON
                                                     : -1;
        if (tonkey < 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s no address field %d\n", kFn, cc_nameno(cc), key);
            return -1;
        }
        // The length counts the TON and NPI bytes: below 2 there is no
        // address at all, and the characters must lie within the body.
        if (left < 1 || p[0] < 2 || p[0] > left - 1) {
            CCLOG(cc, XLOG_WARNING, "%s: %s address field %d (%s) of length %d does not fit %d bytes left\n", kFn,
                  cc_nameno(cc), key, name_of(key), left < 1 ? -1 : p[0], left);
            return -1;
        }
        // Example: 05 91 01 31 32 33 (hex) has length 5, which gives TON 1, NPI 1 and the 3
        // characters "123", and the pointer moves on by 6.
        const int len = p[0];
        // The mask drops the top bit, which ois_encode_address sets along with a TON.
        store_int(op, tonkey, (p[1] >> 4) & 7);
        // Relies on each NPI parameter being numbered directly after its TON, as the last four
        // rows of kFields are.
        store_int(op, tonkey + 1, p[2] & 15);
        store_text(op, key, p + 3, len - 2);
        *ptr = p + 1 + len;
        return 0;
    }
    case OIS_TYPE_VP: {
        // The parts are read through this same function with entries made on the spot, so they get
        // the same bounds checks and storage as ordinary fields.
        const ois_param_t type = int_param(OIS_FIELD_VPTYPE, 1);
        int64_t vptype = 0;
        if (ois_get_field(cc, op, ptr, end, &type, &vptype) != 0) return -1;
        if (vptype == 1) {
            const ois_param_t abs = text_param(OIS_FIELD_VPABS, OIS_TIME_SIZE);
            return ois_get_field(cc, op, ptr, end, &abs, nullptr);
        }
        if (vptype == 2) {
            const ois_param_t rel = int_param(OIS_FIELD_VPREL, 1);
            return ois_get_field(cc, op, ptr, end, &rel, nullptr);
        }
        // Any other type has no value behind it, and the next field follows at once.
        return 0;
    }
    case OIS_TYPE_RESULT: {
        const ois_param_t res = int_param(OIS_FIELD_RESULT, 1);
        int64_t result = -1;
        if (ois_get_field(cc, op, ptr, end, &res, &result) != 0) return -1;
        // A result other than 0 ends the entry; expecting a reference after it would make a short
        // refusal fail.
        if (result != 0) return 0;
        const ois_param_t ref = int_param(OIS_FIELD_SMSCREFNO, 4);
        const ois_param_t at = text_param(OIS_FIELD_ACCEPTTIME, OIS_TIME_SIZE);
        if (ois_get_field(cc, op, ptr, end, &ref, nullptr) != 0) return -1;
        return ois_get_field(cc, op, ptr, end, &at, nullptr);
    }
    default:
        return -1;
    }
}

// Walks a table from *ptr and stops at the first field that fails; fields read before that stay in
// the record. Bytes behind the last entry are no error, and *ptr shows the caller where reading
// ended.
int ois_parse_params(connectorchild_t *cc, ois_op_t *op, const unsigned char **ptr, const unsigned char *end,
                     const ois_param_t *params) {
    if (op == nullptr || ptr == nullptr || params == nullptr) return -1;
    // Lives across the whole table so that the value of a length byte reaches the text after it.
    int64_t last = 0;
    for (; params->key != -1; ++params) {
        const int rc = ois_get_field(cc, op, ptr, end, params, &last);
        if (rc < 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: last ois_get_field returned %d\n", cc_nameno(cc), rc);
            return rc;
        }
    }
    return 0;
}

// Chooses the table by the combined code and reads op->data with it. A code without a table
// returns 0 as well: the body then stays undecoded in op->data.
int ois_parse_data(connectorchild_t *cc, ois_op_t *op) {
    if (op == nullptr) return -1;
    const ois_param_t *table = nullptr;
    const int len = vbuf_length(&op->data);
    switch (op->header.zav_op) {
    case OIS_SUBMITSM: table = ois_submit_params; break;
    case OIS_DELIVERSM: table = ois_deliver_params; break;
    case OIS_LOGIN: table = ois_login_params; break;
    case OIS_LOGIN_RESP: table = ois_login_resp_params; break;
    case OIS_EXTSUBMITSM_RESP: table = ois_submit_resp_params; break;
    // An empty answer to SUBMITSM or DELIVERSM is accepted and leaves op->result at -1. The
    // answers to LOGIN and EXTSUBMITSM must hold at least the result byte, or the parse fails.
    case OIS_SUBMITSM_RESP: table = len != 0 ? ois_submit_resp_params : nullptr; break;
    case OIS_DELIVERSM_RESP: table = len != 0 ? ois_deliver_resp_params : nullptr; break;
    default: break;
    }
    if (table == nullptr) return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf_tostring(&op->data));
    return ois_parse_params(cc, op, &p, p + len, table);
}

// Decodes one complete operation from memory into an initialised record, without a connection and
// without the reader.
int ois_decode(ois_op_t *op, const void *bytes, int len) {
    if (op == nullptr || bytes == nullptr || len < OIS_HEADER_SIZE) return -1;
    const auto *p = static_cast<const unsigned char *>(bytes);
    ois_parse_header(nullptr, p, op);
    // The length has to match exactly: with a datalen of 5 the input must be the header and 5
    // bytes. Both a cut operation and one with bytes behind it are refused.
    if (len != OIS_HEADER_SIZE + op->header.datalen) return -1;
    vbuf_init(&op->data);
    if (op->header.datalen > 0 &&
        vbuf_append2(&op->data, reinterpret_cast<const char *>(p + OIS_HEADER_SIZE), op->header.datalen) !=
            op->header.datalen)
        return -1;
    return ois_parse_data(nullptr, op);
}

// Replaces the reader for all connections; null brings the built-in one back. A read already under
// way finishes with the reader it started with.
void ois_set_reader(ois_read_func_t reader) {
    g_reader.store(reader != nullptr ? reader : builtin_read, std::memory_order_release);
}

// Reads one operation from the connection and decodes it. 0 is a decoded operation, -2 comes from
// a connection that can no longer be read, and -1 covers a time-out, a header or body cut short
// and a body that does not parse.
int ois_read_operation(connectorchild_t *cc, ois_op_t *op, const deadline_t *deadline) {
    static const char *const kFn = "ois_read_operation";
    if (cc == nullptr || op == nullptr) return -2;
    // Loaded once, so header and body of one operation come from the same reader even if it is
    // replaced in between.
    const ois_read_func_t reader = g_reader.load(std::memory_order_acquire);
    char storage[2 * OIS_HEADER_SIZE];
    vbuf_t head;
    vbuf_initbuf(&head, storage, sizeof storage);
    deadline_t d{};
    // The reader gets a copy, which keeps the caller's deadline unchanged.
    if (deadline != nullptr) d = *deadline;
    int rc = reader(cc, &head, OIS_HEADER_SIZE, deadline != nullptr ? &d : nullptr);
    unsigned char bytes[OIS_HEADER_SIZE];
    const int got = vbuf_length(&head);
    // Copied out before the buffer is released, and only when the header is complete; a shorter
    // one would leave part of bytes unset.
    if (rc == 0) memcpy(bytes, vbuf_tostring(&head), sizeof bytes);
    vbuf_freeptr(&head);
    if (rc < 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s read failed (%d), errno %d\n", kFn, cc->nameno, rc, errno);
        return rc;
    }
    if (rc > 0) {
        // Only a header that had begun is worth a log line: with no byte received this is the
        // ordinary case of a peer that has nothing to send.
        if (got > 0) CCLOG(cc, XLOG_DEBUG, "%s: %s header cut short after %d bytes\n", kFn, cc->nameno, got);
        return -1;
    }
    char hex[2 * OIS_HEADER_SIZE + 1];
    hex_encode2(hex, reinterpret_cast<const char *>(bytes), OIS_HEADER_SIZE);
    hex[2 * OIS_HEADER_SIZE] = '\0';
    CCLOG(cc, XLOG_DEBUG, "%s: %s header %s\n", kFn, cc->nameno, hex);
    ois_parse_header(cc, bytes, op);
    // The reader appends, so a body left from an earlier operation would otherwise stand in front
    // of the new one.
    vbuf_init(&op->data);
    const int want = op->header.datalen;
    if (want > 0) {
        deadline_t bd;
        // The body has its own limit of 5 seconds instead of the rest of the caller's deadline. A
        // header that arrives just before that deadline still gets its body read.
        deadline_init(kBodyTenths, &bd);
        rc = reader(cc, &op->data, want, &bd);
        if (rc < 0) return rc;
        if (rc > 0) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s body cut short, %d of %d bytes missing\n", kFn, cc->nameno, rc, want);
            return -1;
        }
    }
    return ois_parse_data(cc, op);
}

// ---- writing ------------------------------------------------------------------------------

void ois_encode_int8(vbuf_t *out, int64_t value) { put_le(out, value, 1); }
void ois_encode_int16(vbuf_t *out, int64_t value) { put_le(out, value, 2); }
void ois_encode_int32(vbuf_t *out, int64_t value) { put_le(out, value, 4); }

// Writes length, TON, NPI and characters. "123" with TON 1 and NPI 1 becomes 05 90 01 31 32 33
// (hex).
int ois_encode_address(vbuf_t *out, const vbuf_t *address, int ton, int npi) {
    if (out == nullptr) return -1;
    const int len = vbuf_length(address);
    // The length byte also counts the TON and NPI bytes, so 253 characters are the most it can
    // express: 253 + 2 = 255.
    if (len > 253) return -1;
    // A TON of 0 is written as 80 but an unset one as 00. ois_get_field reads both back as 0, so
    // the difference does not survive a round trip.
    const char head[3] = {static_cast<char>(len + 2), static_cast<char>(ton < 0 ? 0 : 0x80 | ((ton & 7) << 4)),
                          static_cast<char>(npi < 0 ? 0 : npi & 15)};
    vbuf_append2(out, head, 3);
    if (len > 0) vbuf_append2(out, vbuf_tostring(address), len);
    return 0;
}

// Appends to out and never clears it. On failure out is cut back to its former length, so a caller
// never sees half a body.
int ois_encode_params(ois_op_t *op, const ois_param_t *params, vbuf_t *out) {
    if (op == nullptr || params == nullptr || out == nullptr) return -1;
    const int start = vbuf_length(out);
    for (; params->key != -1; ++params) {
        if (!encode_entry(op, params, out)) {
            cut_to(out, start);
            return -1;
        }
    }
    return 0;
}

// This and the encoders below append to op->data; a caller that uses them directly has to empty it
// first. A null op passes a null output along and gets -1.
int ois_encode_submit(ois_op_t *op) { return ois_encode_params(op, ois_submit_params, op != nullptr ? &op->data : nullptr); }
int ois_encode_extsubmit(ois_op_t *op) {
    return ois_encode_params(op, ois_extsubmit_params, op != nullptr ? &op->data : nullptr);
}
int ois_encode_deliver(ois_op_t *op) { return ois_encode_params(op, ois_deliver_params, op != nullptr ? &op->data : nullptr); }
int ois_encode_login(ois_op_t *op) { return ois_encode_params(op, ois_login_params, op != nullptr ? &op->data : nullptr); }
int ois_encode_submit_resp(ois_op_t *op) {
    return ois_encode_params(op, ois_submit_resp_params, op != nullptr ? &op->data : nullptr);
}
int ois_encode_deliver_resp(ois_op_t *op) {
    return ois_encode_params(op, ois_deliver_resp_params, op != nullptr ? &op->data : nullptr);
}
int ois_encode_login_resp(ois_op_t *op) {
    if (op == nullptr) return -1;
    // With the result still at -1 no byte is written and the answer has an empty body.
    if (op->result != -1) ois_encode_int8(&op->data, op->result);
    return 0;
}

// Builds body and header and returns the total length. On -1 out has not been touched. out must
// not be op->data, because it is emptied before the body is copied into it.
int ois_encode_pdu(ois_op_t *op, vbuf_t *out) {
    if (op == nullptr || out == nullptr) return -1;
    // The code is derived from the header only when it was not set. The reverse does not happen:
    // result and operation are written as they stand, so whoever sets zav_op must set them to
    // match.
    if (op->header.zav_op == -1) op->header.zav_op = static_cast<int8_t>(ois_zav_op(op->header.result, op->header.operation));
    // Drops a body from an earlier read or write, so the same record can be encoded again.
    vbuf_init(&op->data);
    int rc = 0;
    const int code = op->header.zav_op;
    // Comes before the table lookup because this answer may be empty, which a table with a result
    // byte cannot express.
    if (code == OIS_LOGIN_RESP) {
        rc = ois_encode_login_resp(op);
    } else if (const ois_param_t *table = body_table(code); table != nullptr) {
        rc = ois_encode_params(op, table, &op->data);
    }
    // Every other operation has an empty body, an answer too: a client
    // keeps its session alive with requests the gateway does not serve and
    // takes an empty answer as accepted.
    const int len = vbuf_length(&op->data);
    // Checked before datalen is narrowed to 16 bits.
    if (rc != 0 || len > OIS_MAX_DATALEN) {
        vbuf_init(&op->data);
        return -1;
    }
    op->header.datalen = static_cast<uint16_t>(len);
    vbuf_init(out);
    vbuf_ensure(out, OIS_HEADER_SIZE + len);
    put_le(out, op->header.trn, 4);
    put_le(out, op->header.result, 1);
    put_le(out, op->header.operation, 1);
    // The two bytes that ois_parse_header passes over; without them the length would land in the
    // wrong place.
    put_le(out, 0, 2);
    put_le(out, len, 2);
    if (len > 0) vbuf_append2(out, vbuf_tostring(&op->data), len);
    return vbuf_length(out);
}

// ---- text coding ------------------------------------------------------------------------

int ois_encode_message(vbuf_t *out, const void *bytes, int len) {
    if (out == nullptr || bytes == nullptr || len <= 0) return 0;
    const auto *p = static_cast<const unsigned char *>(bytes);
    const int start = vbuf_length(out);
    // Room for the worst case, in which every byte turns into a pair.
    vbuf_ensure(out, start + 2 * len);
    for (int i = 0; i < len; ++i) {
        const unsigned char c = p[i];
        char pair[2] = {0, 0};
        if (c < 32) {
            pair[0] = '^';
            pair[1] = static_cast<char>(c + 64);
        } else if (c == '\\' || c == '^' || c == '`' || c == '~') {
            pair[0] = '\\';
            pair[1] = static_cast<char>(c);
        } else if (c == 127) {
            pair[0] = '^';
            pair[1] = '~';
        } else if (c >= 128 && c <= 159) {
            pair[0] = '~';
            pair[1] = static_cast<char>(c - 64);
        } else if (c >= 160 && c <= 254) {
            pair[0] = '`';
            pair[1] = static_cast<char>(c - 128);
        } else if (c == 255) {
            pair[0] = '~';
            pair[1] = '~';
        }
        // An untouched pair means that the byte passes through as it is.
        if (pair[0] != 0)
            vbuf_append2(out, pair, 2);
        else
            vbuf_appendbyte(out, static_cast<char>(c));
    }
    return vbuf_length(out) - start;
}

// Undoes ois_encode_message: the first character of a pair names the range, the second the offset
// in it. "`H" gives 72 + 128 = 200.
int ois_decode_message(vbuf_t *out, const void *text, int len) {
    if (out == nullptr || text == nullptr || len <= 0) return 0;
    const auto *p = static_cast<const unsigned char *>(text);
    const int start = vbuf_length(out);
    for (int i = 0; i < len; ++i) {
        const unsigned char c = p[i];
        if (c != '\\' && c != '^' && c != '`' && c != '~') {
            vbuf_appendbyte(out, static_cast<char>(c));
            continue;
        }
        // An escape character must have its partner: at the end it ends
        // the text.
        if (i + 1 >= len) break;
        // Steps over the partner as well, so an escaped escape character is not taken for the
        // start of another pair.
        const unsigned char x = p[++i];
        int v;
        switch (c) {
        case '\\': v = x; break;
        case '^': v = x == '~' ? 127 : x - 64; break;
        case '`': v = x + 128; break;
        default: v = x == '~' ? 255 : x + 64; break;
        }
        // A partner that the encoder would not produce can lead outside 0 to 255, and the mask
        // brings it back: "^!" gives 33 - 64 = -31, stored as 225.
        vbuf_appendbyte(out, static_cast<char>(v & 0xFF));
    }
    return vbuf_length(out) - start;
}

int ois_pack_septets(vbuf_t *out, const void *text, int len) {
    if (out == nullptr || text == nullptr || len <= 0) return 0;
    // Seven bits per character, rounded up to whole octets: 160 characters need 140, and 3 need 3.
    const int octets = (7 * len + 7) / 8;
    char stack[OIS_TEXT_BUFSIZE];
    std::vector<char> heap;
    char *dst = stack;
    // Usual texts fit the stack buffer; longer ones use the vector, which must stay alive until
    // the result has been copied out.
    if (octets + 1 > static_cast<int>(sizeof stack)) {
        heap.resize(static_cast<size_t>(octets) + 1);
        dst = heap.data();
    }
    const int n = gsm_encode2(static_cast<const char *>(text), dst, len, 0);
    vbuf_append2(out, dst, n);
    return n;
}

// Unpacks count septets, or fewer when the octets do not hold that many, and returns the number
// appended. A count of 0 or less, such as an SMTEXTSIZEC never set, gives nothing.
int ois_unpack_septets(vbuf_t *out, const void *octets, int len, int count) {
    if (out == nullptr || octets == nullptr || len <= 0 || count <= 0) return 0;
    // No more septets than the octets hold: a count from the peer that
    // claims more must not read beyond them.
    const int most = static_cast<int>(static_cast<int64_t>(len) * 8 / 7);
    if (count > most) count = most;
    char stack[OIS_TEXT_BUFSIZE];
    std::vector<char> heap;
    char *dst = stack;
    if (count + 1 > static_cast<int>(sizeof stack)) {
        heap.resize(static_cast<size_t>(count) + 1);
        dst = heap.data();
    }
    const int n = gsm_decode2(static_cast<const char *>(octets), dst, count, 0);
    vbuf_append2(out, dst, n);
    return n;
}

// ---- the PDU log --------------------------------------------------------------------------

void ois_pdudump_format(const ois_op_t *op, vbuf_t *optext, vbuf_t *items) {
    if (op == nullptr) return;
    // A record that has not been through the encoder may lack the combined code, so it is worked
    // out here without storing it.
    const int code = op->header.zav_op != -1 ? op->header.zav_op : ois_zav_op(op->header.result, op->header.operation);
    char text[64];
    snprintf(text, sizeof text, "%d (", code);
    vbuf_append(optext, text);
    vbuf_append(optext, ois_opname(code));
    vbuf_appendbyte(optext, ')');

    snprintf(text, sizeof text, "datalen:%d", op->header.datalen);
    vbuf_append(items, text);
    // Calls the getter unchecked: only rows with an integer member may be passed, which holds for
    // the checked lists and for the TON and NPI items below.
    auto member = [&](const DumpItem &d) {
        const Field *f = field_of(d.field);
        const int64_t v = f->get(op);
        if (v >= d.least) dump_int(items, f->name, v);
    };
    auto text_item = [&](const vbuf_t *v, int key) {
        const Field *f = field_of(key);
        // Only the fact that a secret is present is shown; neither its content nor its length
        // reaches the log.
        if ((f->flags & kSecret) != 0) {
            if (vbuf_length(v) > 0) {
                vbuf_append(items, " ");
                vbuf_append(items, f->name);
                vbuf_append(items, ":*");
            }
            return;
        }
        // Only the message text is in hex, since it may be packed septets or binary data.
        dump_text(items, f->name, vbuf_tostring(v), vbuf_length(v), key == OIS_FIELD_SMTEXT);
    };
    for (const DumpItem &d : kDumpBefore) member(d);
    text_item(&op->username, OIS_FIELD_USERNAME);
    text_item(&op->password, OIS_FIELD_PASSWORD);
    member({OIS_FIELD_DESTADDRTON, 0});
    member({OIS_FIELD_DESTADDRNPI, 0});
    text_item(&op->msisdn, OIS_FIELD_MSISDN);
    member({OIS_FIELD_ORIGADDRTON, 0});
    member({OIS_FIELD_ORIGADDRNPI, 0});
    text_item(&op->orig_addr, OIS_FIELD_ORIGADDR);
    for (const DumpItem &d : kDumpAfter) member(d);
    text_item(&op->sm_text, OIS_FIELD_SMTEXT);
    // Next come the values the reader kept as options, which the member items above cannot show.
    // Deleted options and keys of 0 or below are passed over.
    for (int i = 0; i < op->oh.noptions; ++i) {
        const zrp_option_t *o = op->oh.options[i];
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0) continue;
        const char *name = ois_fieldname(o->key);
        const char *v = vbuf_tostring(&o->vbuf);
        const int len = vbuf_length(&o->vbuf);
        // A number without a name is shown as "?" and the number, in hex, as nothing is known
        // about its content.
        if (name == nullptr) {
            snprintf(text, sizeof text, "?%d", o->key);
            dump_text(items, text, v, len, true);
            continue;
        }
        const Field *f = field_of(o->key);
        // The rule for secrets has to be repeated here, because an option does not pass through
        // text_item.
        if ((f->flags & kSecret) != 0) {
            vbuf_append(items, " ");
            vbuf_append(items, name);
            vbuf_append(items, ":*");
            continue;
        }
        dump_text(items, name, v, len, std::find(std::begin(ois_binaryfields), std::end(ois_binaryfields), o->key) !=
                                           std::end(ois_binaryfields));
    }
}

// Logs one operation where the connector asks for it: bit 0x1 of the mask writes a line to the PDU
// log, bit 0x2 hands the same texts to connector_logpdu_db.
void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int incoming) {
    if (cc == nullptr || op == nullptr) return;
    const int mask = connector_logpdu(cc);
    // Leaves before any formatting, so connections without PDU logging do not pay for it.
    if ((mask & 0x3) == 0) return;
    char opbuf[256], itembuf[4096];
    vbuf_t optext, items;
    vbuf_initbuf(&optext, opbuf, sizeof opbuf);
    vbuf_initbuf(&items, itembuf, sizeof itembuf);
    ois_pdudump_format(op, &optext, &items);
    if ((mask & 0x1) != 0) {
        const connector_t *c = cc->connector;
        char trn[32];
        snprintf(trn, sizeof trn, "trn:%u", static_cast<unsigned>(op->header.trn));
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, rp_of(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s %s op:%s %s %s\n", cc->nameno, incoming ? "Read" : "Write", vbuf_tostring(&optext), trn,
                 vbuf_tostring(&items));
    }
    if ((mask & 0x2) != 0)
        connector_logpdu_db(cc, incoming, static_cast<int>(op->header.trn), op->result,
                            vbuf_tostring(&optext), vbuf_tostring(&items));
    // Both outputs point into these buffers, so they are released only after the second one.
    vbuf_freeptr(&optext);
    vbuf_freeptr(&items);
}

}  // extern "C"
