// CIMD2 and SMSCI operations: the parameter and operation tables and
// everything driven from them (see cimd2_pdu.h).
#include "drivers/cimd2_pdu.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "base/io.h"
#include "base/log.h"
#include "engine/connectorlog.h"

namespace {

// ---- parameters ------------------------------------------------------------------

using IntSlot = int cimd2_op_t::*;
using TextSlot = vbuf_t cimd2_op_t::*;
using O = cimd2_op_t;

enum : unsigned {
    kSecret = 0x1,  // logged as "*"
};

// Ties a parameter number to the cimd2_op_t member that holds its value. At most one of num and
// text is set; with neither, cimd2_set_field keeps a received value in op->oh under its number.
// Reading, writing and logging all find members through this table.
struct Field {
    int number;
    const char *name;
    IntSlot num;    // integer member, or null
    TextSlot text;  // text member, or null
    unsigned flags;
};

constexpr Field num(int n, const char *name, IntSlot slot) { return {n, name, slot, nullptr, 0}; }
constexpr Field text(int n, const char *name, TextSlot slot, unsigned flags = 0) {
    return {n, name, nullptr, slot, flags};
}
constexpr Field option(int n, const char *name) { return {n, name, nullptr, nullptr, 0}; }

// Every parameter with a name, ordered by number.
constexpr Field kFields[] = {
    text(CIMD2_FIELD_USERIDENTITY, "USERIDENTITY", &O::field_useridentity),
    text(CIMD2_FIELD_PASSWORD, "PASSWORD", &O::field_password, kSecret),
    text(CIMD2_FIELD_DESTADDR, "DESTADDR", &O::field_destaddr),
    text(CIMD2_FIELD_ORIGADDR, "ORIGADDR", &O::field_origaddr),
    text(CIMD2_FIELD_ORIGADDRALPHANUM, "ORIGADDRALPHANUM", &O::field_origaddr_alphanum),
    option(CIMD2_FIELD_ORIGVISITEDMSCADDR, "ORIGVISITEDMSCADDR"),
    num(CIMD2_FIELD_DCS, "DCS", &O::field_dcs),
    text(CIMD2_FIELD_UDH, "UDH", &O::field_udh),
    text(CIMD2_FIELD_USERDATA, "USERDATA", &O::field_userdata),
    text(CIMD2_FIELD_USERDATABINARY, "USERDATABINARY", &O::field_userdata_binary),
    option(CIMD2_FIELD_TRANSPORTTYPE, "TRANSPORTTYPE"),
    option(CIMD2_FIELD_MSGTYPE, "MSGTYPE"),
    option(CIMD2_FIELD_MMS, "MMS"),
    option(CIMD2_FIELD_OPERATIONTIMER, "OPERATIONTIMER"),
    num(CIMD2_FIELD_VPREL, "VPREL", &O::field_vprel),
    text(CIMD2_FIELD_VPABS, "VPABS", &O::field_vpabs),
    num(CIMD2_FIELD_PROTOCOLID, "PROTOCOLID", &O::field_protocolid),
    num(CIMD2_FIELD_DELTIMEREL, "DELTIMEREL", &O::field_deltimerel),
    text(CIMD2_FIELD_DELTIMEABS, "DELTIMEABS", &O::field_deltimeabs),
    num(CIMD2_FIELD_REPLYPATH, "REPLYPATH", &O::field_replypath),
    num(CIMD2_FIELD_STATUSREPORTREQ, "STATUSREPORTREQ", &O::field_status_report_req),
    option(CIMD2_FIELD_CANCELENABLED, "CANCELENABLED"),
    num(CIMD2_FIELD_CANCELMODE, "CANCELMODE", &O::field_cancelmode),
    text(CIMD2_FIELD_SCTS, "SCTS", &O::field_scts),
    num(CIMD2_FIELD_STATUSCODE, "STATUSCODE", &O::field_statuscode),
    num(CIMD2_FIELD_STATUSERRORCODE, "STATUSERRORCODE", &O::field_statuserrorcode),
    text(CIMD2_FIELD_DISCHARGETIME, "DISCHARGETIME", &O::field_dischargetime),
    num(CIMD2_FIELD_TARIFFCLASS, "TARIFFCLASS", &O::field_tariff_class),
    num(CIMD2_FIELD_SERVICEDESCRIPTION, "SERVICEDESCRIPTION", &O::field_service_description),
    // The reader keeps the count as an option; the writer takes the member.
    option(CIMD2_FIELD_MESSAGECOUNT, "MESSAGECOUNT"),
    num(CIMD2_FIELD_PRIORITY, "PRIORITY", &O::field_priority),
    num(CIMD2_FIELD_DLRMODE, "DLRMODE", &O::field_dlrmode),
    option(CIMD2_FIELD_GETPARAMETER, "GETPARAMETER"),
    option(CIMD2_FIELD_MCTIME, "MCTIME"),
    num(CIMD2_FIELD_ERRORCODE, "ERRORCODE", &O::field_errorcode),
    text(CIMD2_FIELD_ERRORTEXT, "ERRORTEXT", &O::field_errortext),
};

// Runs at compile time. field_of searches by halves and needs the order; demanding a strict rise
// also rules out a number listed twice.
constexpr bool fields_ok() {
    for (size_t i = 1; i < std::size(kFields); ++i)
        if (kFields[i - 1].number >= kFields[i].number) return false;
    for (const Field &f : kFields)
        if (f.num != nullptr && f.text != nullptr) return false;
    return true;
}
static_assert(fields_ok(), "the CIMD2 parameter table must be ordered by number, one member each");

// Finds the first entry not below n and then tests that it really is n, since a number between two
// entries lands on the next one. Null means the table does not name the parameter, which code
// handling received numbers has to expect.
constexpr const Field *field_of(int n) {
    const Field *it = std::lower_bound(std::begin(kFields), std::end(kFields), n,
                                       [](const Field &f, int v) { return f.number < v; });
    return it != std::end(kFields) && it->number == n ? it : nullptr;
}

// ---- operations ------------------------------------------------------------------

// How the encoder writes one parameter of an operation.
enum class Put : unsigned char {
    kText,      // the text member when not empty
    // Written even at its initial value, so the builder has to set the member first: a DLRMODE
    // left at -1 would go out as "-1".
    kAlways,    // the integer whatever it holds
    // Goes with members that cimd2_op_init sets to -1, where 0 is a value worth sending.
    kAtLeast0,  // the integer when 0 or more
    // Goes with members that start at 0, where 0 means not set.
    kAbove0,    // the integer when above 0
    // MESSAGECOUNT has no integer slot in kFields, so the encoder reads the member directly.
    kCount,     // field_messagecount, always
};

struct Row {
    int field;
    Put put;
};

constexpr Row t(int f) { return {f, Put::kText}; }

constexpr Row kLogin[] = {t(CIMD2_FIELD_USERIDENTITY), t(CIMD2_FIELD_PASSWORD)};
// Both forms of a value are listed, such as VPREL and VPABS or USERDATA and USERDATABINARY. The
// builder fills one of them; the other stays at its initial value and its row writes nothing. The
// order of the rows is the order in the frame.
constexpr Row kSubmit[] = {
    t(CIMD2_FIELD_DESTADDR),
    t(CIMD2_FIELD_ORIGADDR),
    t(CIMD2_FIELD_ORIGADDRALPHANUM),
    {CIMD2_FIELD_DCS, Put::kAlways},
    t(CIMD2_FIELD_UDH),
    t(CIMD2_FIELD_USERDATA),
    t(CIMD2_FIELD_USERDATABINARY),
    {CIMD2_FIELD_VPREL, Put::kAtLeast0},
    t(CIMD2_FIELD_VPABS),
    {CIMD2_FIELD_PROTOCOLID, Put::kAtLeast0},
    {CIMD2_FIELD_DELTIMEREL, Put::kAtLeast0},
    t(CIMD2_FIELD_DELTIMEABS),
    {CIMD2_FIELD_REPLYPATH, Put::kAbove0},
    {CIMD2_FIELD_STATUSREPORTREQ, Put::kAbove0},
    {CIMD2_FIELD_TARIFFCLASS, Put::kAtLeast0},
    {CIMD2_FIELD_SERVICEDESCRIPTION, Put::kAtLeast0},
    {CIMD2_FIELD_PRIORITY, Put::kAbove0},
};
constexpr Row kEnquire[] = {t(CIMD2_FIELD_DESTADDR), t(CIMD2_FIELD_SCTS)};
constexpr Row kDeliveryRequest[] = {{CIMD2_FIELD_DLRMODE, Put::kAlways}};
constexpr Row kCancel[] = {t(CIMD2_FIELD_SCTS), t(CIMD2_FIELD_DESTADDR), {CIMD2_FIELD_CANCELMODE, Put::kAtLeast0}};
constexpr Row kDeliver[] = {
    t(CIMD2_FIELD_DESTADDR), t(CIMD2_FIELD_ORIGADDR),        t(CIMD2_FIELD_ORIGADDRALPHANUM),
    t(CIMD2_FIELD_SCTS),     t(CIMD2_FIELD_UDH),             t(CIMD2_FIELD_USERDATA),
    t(CIMD2_FIELD_USERDATABINARY), {CIMD2_FIELD_PROTOCOLID, Put::kAtLeast0}, {CIMD2_FIELD_DCS, Put::kAlways},
};
// The two status numbers are written whatever they hold, so the builder must set both.
// kEnquireResp leaves them out while they are negative, so an enquiry answered with an error need
// not carry a status.
constexpr Row kDeliverDlr[] = {
    t(CIMD2_FIELD_DESTADDR),       t(CIMD2_FIELD_SCTS),     {CIMD2_FIELD_STATUSCODE, Put::kAlways},
    {CIMD2_FIELD_STATUSERRORCODE, Put::kAlways}, t(CIMD2_FIELD_DISCHARGETIME), t(CIMD2_FIELD_ORIGADDR),
    t(CIMD2_FIELD_ORIGADDRALPHANUM),
};
// With ERRORCODE still at -1 and no text both rows write nothing, so a successful response is
// header and trailer only.
constexpr Row kErrorOnly[] = {{CIMD2_FIELD_ERRORCODE, Put::kAtLeast0}, t(CIMD2_FIELD_ERRORTEXT)};
constexpr Row kSubmitResp[] = {
    t(CIMD2_FIELD_DESTADDR), t(CIMD2_FIELD_SCTS), {CIMD2_FIELD_ERRORCODE, Put::kAtLeast0}, t(CIMD2_FIELD_ERRORTEXT)};
constexpr Row kEnquireResp[] = {
    t(CIMD2_FIELD_DESTADDR),
    t(CIMD2_FIELD_SCTS),
    {CIMD2_FIELD_STATUSCODE, Put::kAtLeast0},
    {CIMD2_FIELD_STATUSERRORCODE, Put::kAtLeast0},
    t(CIMD2_FIELD_DISCHARGETIME),
    {CIMD2_FIELD_ERRORCODE, Put::kAtLeast0},
    t(CIMD2_FIELD_ERRORTEXT),
};
constexpr Row kDeliveryRequestResp[] = {
    {CIMD2_FIELD_MESSAGECOUNT, Put::kCount}, {CIMD2_FIELD_ERRORCODE, Put::kAtLeast0}, t(CIMD2_FIELD_ERRORTEXT)};

struct Operation {
    int code;
    const char *name;
    std::span<const Row> params;  // empty: header and trailer only
};

constexpr Operation kOperations[] = {
    {CIMD2_OP_LOGIN, "LOGIN", kLogin},
    {CIMD2_OP_LOGOUT, "LOGOUT", {}},
    {CIMD2_OP_SUBMIT_MESSAGE, "SUBMIT_MESSAGE", kSubmit},
    {CIMD2_OP_ENQUIRE_MESSAGE_STATUS, "ENQUIRE_MESSAGE_STATUS", kEnquire},
    {CIMD2_OP_DELIVERY_REQUEST, "DELIVERY_REQUEST", kDeliveryRequest},
    {CIMD2_OP_CANCEL_MESSAGE, "CANCEL_MESSAGE", kCancel},
    {CIMD2_OP_SET, "SET", {}},
    {CIMD2_OP_GET, "GET", {}},
    {CIMD2_OP_DELIVER_MESSAGE, "DELIVER_MESSAGE", kDeliver},
    {CIMD2_OP_DELIVER_STATUS_REPORT, "DELIVER_STATUS_REPORT", kDeliverDlr},
    {CIMD2_OP_ALIVE, "ALIVE", {}},
    {CIMD2_OP_LOGIN_RESP, "LOGIN_RESP", kErrorOnly},
    {CIMD2_OP_LOGOUT_RESP, "LOGOUT_RESP", {}},
    {CIMD2_OP_SUBMIT_MESSAGE_RESP, "SUBMIT_MESSAGE_RESP", kSubmitResp},
    {CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP, "ENQUIRE_MESSAGE_STATUS_RESP", kEnquireResp},
    {CIMD2_OP_DELIVERY_REQUEST_RESP, "DELIVERY_REQUEST_RESP", kDeliveryRequestResp},
    {CIMD2_OP_CANCEL_MESSAGE_RESP, "CANCEL_MESSAGE_RESP", kErrorOnly},
    {CIMD2_OP_SET_RESP, "SET_RESP", {}},
    {CIMD2_OP_GET_RESP, "GET_RESP", {}},
    {CIMD2_OP_DELIVER_MESSAGE_RESP, "DELIVER_MESSAGE_RESP", kErrorOnly},
    // A refused report must say so, or the centre takes it as delivered.
    {CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE, "DELIVER_STATUS_REPORT_RESPONSE", kErrorOnly},
    {CIMD2_OP_ALIVE_RESPONSE, "ALIVE_RESPONSE", {}},
    {CIMD2_OP_GENERAL_ERROR_RESPONSE, "GENERAL_ERROR_RESPONSE", {}},
    {CIMD2_OP_NACK, "NACK", {}},
};

// Checks at compile time what encode_rows relies on without testing: each row names a listed
// parameter, and that parameter has the kind of member its Put needs. A kText row for an integer
// parameter stops the build instead of following a null member pointer at run time.
constexpr bool operations_ok() {
    for (size_t i = 1; i < std::size(kOperations); ++i)
        if (kOperations[i - 1].code >= kOperations[i].code) return false;
    for (const Operation &o : kOperations) {
        for (const Row &r : o.params) {
            const Field *f = field_of(r.field);
            if (f == nullptr) return false;
            if (r.put == Put::kText && f->text == nullptr) return false;
            if ((r.put == Put::kAlways || r.put == Put::kAtLeast0 || r.put == Put::kAbove0) && f->num == nullptr)
                return false;
            if (r.put == Put::kCount && r.field != CIMD2_FIELD_MESSAGECOUNT) return false;
        }
    }
    return true;
}
static_assert(operations_ok(), "a CIMD2 operation names a parameter that is missing or has no member");

constexpr const Operation *operation_of(int code) {
    const Operation *it = std::lower_bound(std::begin(kOperations), std::end(kOperations), code,
                                           [](const Operation &o, int v) { return o.code < v; });
    return it != std::end(kOperations) && it->code == code ? it : nullptr;
}

// ---- the PDU log's items ------------------------------------------------------------

struct DumpInt {
    int field;
    int limit;  // shown when the value is above it
};
// Each limit equals the member's initial value in kIntInit, so the log shows only what was set.
// ERRORCODE is not listed because cimd2_pdudump_format puts it beside the trn.
constexpr DumpInt kDumpInts[] = {
    {CIMD2_FIELD_CANCELMODE, -1},    {CIMD2_FIELD_DCS, 0},          {CIMD2_FIELD_DELTIMEREL, -1},
    {CIMD2_FIELD_DLRMODE, -1},       {CIMD2_FIELD_PRIORITY, 0},     {CIMD2_FIELD_PROTOCOLID, -1},
    {CIMD2_FIELD_REPLYPATH, 0},      {CIMD2_FIELD_SERVICEDESCRIPTION, -1}, {CIMD2_FIELD_STATUSCODE, -1},
    {CIMD2_FIELD_STATUSERRORCODE, -1}, {CIMD2_FIELD_STATUSREPORTREQ, 0}, {CIMD2_FIELD_TARIFFCLASS, -1},
    {CIMD2_FIELD_VPREL, -1},
};
constexpr int kDumpTexts[] = {
    CIMD2_FIELD_DELTIMEABS, CIMD2_FIELD_DESTADDR, CIMD2_FIELD_DISCHARGETIME, CIMD2_FIELD_ERRORTEXT,
    CIMD2_FIELD_ORIGADDR,   CIMD2_FIELD_ORIGADDRALPHANUM, CIMD2_FIELD_PASSWORD, CIMD2_FIELD_SCTS,
    CIMD2_FIELD_UDH,        CIMD2_FIELD_USERDATA,   CIMD2_FIELD_USERDATABINARY, CIMD2_FIELD_USERIDENTITY,
    CIMD2_FIELD_VPABS,
};
constexpr bool dump_ok() {
    for (const DumpInt &d : kDumpInts)
        if (field_of(d.field) == nullptr || field_of(d.field)->num == nullptr) return false;
    for (int f : kDumpTexts)
        if (field_of(f) == nullptr || field_of(f)->text == nullptr) return false;
    return true;
}
static_assert(dump_ok(), "a PDU log item names a parameter without a member");

// ---- record members ------------------------------------------------------------------

struct IntInit {
    IntSlot slot;
    int value;
};
// The initial value is also the mark for "not set": -1 where 0 is a real value, 0 where only
// larger values count. It has to fit the Put of the parameter; a member starting at 0 but written
// with kAtLeast0 would appear in every frame of its operation. A new integer member needs a row
// here, or it starts with whatever the memory held.
constexpr IntInit kIntInit[] = {
    {&O::field_cancelmode, -1}, {&O::field_dcs, 0},           {&O::field_deltimerel, -1},
    {&O::field_dlrmode, -1},    {&O::field_errorcode, -1},    {&O::field_messagecount, 0},
    {&O::field_priority, 0},    {&O::field_protocolid, -1},   {&O::field_replypath, 0},
    {&O::field_service_description, -1}, {&O::field_statuscode, -1}, {&O::field_statuserrorcode, -1},
    {&O::field_status_report_req, 0}, {&O::field_tariff_class, -1}, {&O::field_vprel, -1},
};
// Drives both cimd2_op_init and cimd2_op_clear: a text member missing here would be used
// uninitialised and not be freed. The data member is handled apart, since it may start in a
// caller's buffer.
constexpr TextSlot kTexts[] = {
    &O::field_deltimeabs, &O::field_destaddr, &O::field_dischargetime, &O::field_errortext,
    &O::field_origaddr,   &O::field_origaddr_alphanum, &O::field_password, &O::field_scts,
    &O::field_udh,        &O::field_userdata, &O::field_userdata_binary, &O::field_useridentity,
    &O::field_vpabs,
};

// ---- the CIMD2 character set -----------------------------------------------------------

// The CIMD2 form of every GSM default-alphabet code: one character where
// ASCII means the same, else "_" and two characters.
constexpr const char *kGsmToCimd2[128] = {
    "_Oa", "_L-", "$",   "_Y-", "_e`", "_e'", "_u`", "_i`", "_o`", "_C,", "\n",  "_O/", "_o/", "\r",  "_A*", "_a*",
    "_gd", "_--", "_gf", "_gg", "_gl", "_go", "_gp", "_gi", "_gs", "_gt", "_gx", "_XX", "_AE", "_ae", "_ss", "_E'",
    " ",   "!",   "\"",  "#",   "_ox", "%",   "&",   "'",   "(",   ")",   "*",   "+",   ",",   "-",   ".",   "/",
    "0",   "1",   "2",   "3",   "4",   "5",   "6",   "7",   "8",   "9",   ":",   ";",   "<",   "=",   ">",   "?",
    "_!!", "A",   "B",   "C",   "D",   "E",   "F",   "G",   "H",   "I",   "J",   "K",   "L",   "M",   "N",   "O",
    "P",   "Q",   "R",   "S",   "T",   "U",   "V",   "W",   "X",   "Y",   "Z",   "_A\"", "_O\"", "_N~", "_U\"", "_so",
    "_??", "a",   "b",   "c",   "d",   "e",   "f",   "g",   "h",   "i",   "j",   "k",   "l",   "m",   "n",   "o",
    "p",   "q",   "r",   "s",   "t",   "u",   "v",   "w",   "x",   "y",   "z",   "_a\"", "_o\"", "_n~", "_u\"", "_a`",
};

// cimd2_gsm_to_text tells the two forms apart by the second byte alone and copies three bytes for
// the longer one, so an entry of another length would garble the text. A bare "_" is refused as
// well, because the reading side takes it as the start of a combination.
constexpr bool charset_ok() {
    for (int i = 0; i < 128; ++i) {
        const char *s = kGsmToCimd2[i];
        if (s[0] == '_') {
            if (s[1] == '\0' || s[2] == '\0' || s[3] != '\0') return false;
        } else if (s[0] == '\0' || s[1] != '\0') {
            return false;
        }
    }
    return true;
}
static_assert(charset_ok(), "a CIMD2 form is one character or an underscore and two");

// ASCII characters the GSM default alphabet has only in its extension
// table: the code after 0x1B.
constexpr int extension_of(unsigned char c) {
    // In GSM text each of these takes two codes, the escape 0x1B and the one returned here: "["
    // becomes 1B 3C. -1 says the character is not in the extension table.
    switch (c) {
    case '[': return 0x3C;
    case '\\': return 0x2F;
    case ']': return 0x3E;
    case '^': return 0x14;
    case '{': return 0x28;
    case '|': return 0x40;
    case '}': return 0x29;
    case '~': return 0x3D;
    default: return -1;
    }
}

// The GSM code of "_" c1 c2, or -1.
int combination_of(char c1, char c2) {
    // Searching the same table that cimd2_gsm_to_text writes from keeps both directions in step:
    // "_Oa" gives 0 and "_gd" gives 16. The scan of up to 128 entries is made only for an
    // underscore in the text.
    for (int i = 0; i < 128; ++i) {
        const char *s = kGsmToCimd2[i];
        if (s[0] == '_' && s[1] == c1 && s[2] == c2) return i;
    }
    // An older form of the double quote.
    if (c1 == 'q' && c2 == 'q') return '"';
    return -1;
}

// ---- small helpers ------------------------------------------------------------------------

rotate_params_t *rp_of(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->rotate_params : nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_smsci(int subprotocol) { return subprotocol == CIMD2_SUBPROTOCOL_SMSCI; }

int subprotocol_of(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->subprotocol : 0;
}

// The decimal value at the start of p..end, held within int (no sign).
int leading_int(const char *p, const char *end) {
    // Stops at the first byte that is not a digit: "12ab" gives 12, an empty range 0. The limit is
    // tested after every digit, so v stays far inside long long however long the input is;
    // "99999999999" gives INT_MAX.
    long long v = 0;
    for (; p < end && is_digit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(v);
}

// A value may stand between "PPP:" and TAB.
bool framable(const char *p, int len, int subprotocol) {
    // The last test before the bytes go into a frame, whatever a builder has checked already. A
    // value holding one of these bytes is refused and not changed, as the parser knows no escape
    // for them.
    for (int i = 0; i < len; ++i) {
        const char c = p[i];
        if (c == '\0' || c == CIMD2_STX || c == CIMD2_ETX || c == CIMD2_TAB) return false;
        if (is_smsci(subprotocol) && (c == '\r' || c == '\n')) return false;
    }
    return true;
}

void append_number(vbuf_t *out, int number) {
    // Three digits padded with zeros: 21 becomes "021:". Digits above the hundreds are cut off, so
    // number has to lie between 0 and 999.
    char head[4] = {static_cast<char>('0' + number / 100 % 10), static_cast<char>('0' + number / 10 % 10),
                    static_cast<char>('0' + number % 10), ':'};
    vbuf_append2(out, head, 4);
}

// The decimal digits of value (written by hand: once per parameter on the
// send path).
void append_decimal(vbuf_t *out, long long value) {
    char text[24];
    char *end = text + sizeof text;
    char *p = end;
    const bool negative = value < 0;
    // The sign is taken off in unsigned arithmetic, because negating the smallest long long would
    // overflow. The digits are then written from the end of text backwards; at most 19 digits and
    // a sign fit well into its 24 bytes.
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) *--p = '-';
    vbuf_append2(out, p, static_cast<int>(end - p));
}

// Appends the parameters of rows; false (out as it was) when a value
// cannot be framed.
bool encode_rows(const cimd2_op_t *op, std::span<const Row> rows, vbuf_t *out, int subprotocol) {
    // Marks where this call began. Rows written before a failing one are cut off again from here,
    // while what the caller had in out, such as the frame header from cimd2_encode_pdu, stays.
    const int start = vbuf_length(out);
    for (const Row &r : rows) {
        const Field *f = field_of(r.field);
        switch (r.put) {
        case Put::kText: {
            const vbuf_t *v = &(op->*(f->text));
            const int len = vbuf_length(v);
            if (len == 0) break;
            if (!framable(vbuf_tostring(v), len, subprotocol)) {
                if (vbuf_length(out) > start) vbuf_truncateat(out, vbuf_tostring(out) + start);
                return false;
            }
            cimd2_add_field2(out, r.field, vbuf_tostring(v), len);
            break;
        }
        case Put::kAlways:
            cimd2_add_fieldint(out, r.field, op->*(f->num));
            break;
        case Put::kAtLeast0:
            cimd2_add_fieldint_above(out, r.field, op->*(f->num), -1);
            break;
        case Put::kAbove0:
            cimd2_add_fieldint_above(out, r.field, op->*(f->num), 0);
            break;
        case Put::kCount:
            cimd2_add_fieldint(out, r.field, op->field_messagecount);
            break;
        }
    }
    return true;
}

int encode_code(const cimd2_op_t *op, int code, vbuf_t *out, int subprotocol) {
    if (op == nullptr || out == nullptr) return -1;
    // The wrappers below pass codes that kOperations lists, so the lookup cannot come back null
    // for them. A new wrapper needs its operation in the table first.
    const Operation *o = operation_of(code);
    return encode_rows(op, o->params, out, subprotocol) ? 0 : -1;
}

// Puts the secret's place holder for a parameter the log must not show.
void append_secret(vbuf_t *out, const char *name) {
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_append(out, ":*");
}

// Where the frame's body starts: after the header.  For CIMD2 the header
// is 7 bytes; for SMSCI it runs to the first TAB.  -1 when there is none.
int header_end(const char *p, int len, int subprotocol) {
    // The seven CIMD2 bytes include the TAB, as in "03:001" and a TAB, so the body starts right at
    // the result. In SMSCI the result is the index of the TAB itself, and parse_frame steps over
    // that byte.
    if (!is_smsci(subprotocol)) return len >= 7 ? 7 : -1;
    const auto *tab = static_cast<const char *>(memchr(p, CIMD2_TAB, static_cast<size_t>(len)));
    return tab != nullptr ? static_cast<int>(tab - p) : -1;
}

// Splits a frame's bytes (after the start byte, before the end byte) into
// header and body: the header parsed, the body copied into op->data.
int parse_frame(connectorchild_t *cc, cimd2_op_t *op, const char *p, int len, int subprotocol) {
    const int hend = header_end(p, len, subprotocol);
    if (hend < 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s frame of %d bytes has no header\n", "cimd2_read_header", cc_nameno(cc), len);
        return -1;
    }
    // An SMSCI header of nothing (a TAB right after "<") stays at zero.
    if (!(is_smsci(subprotocol) && hend == 0)) {
        if (cimd2_parse_header(cc, p, hend, op, subprotocol) != 0) return -1;
    }
    const int bstart = is_smsci(subprotocol) ? hend + 1 : hend;
    // Emptied even when no body follows, so that op->data does not keep the raw frame or an
    // earlier body.
    vbuf_init(&op->data);
    if (len > bstart) vbuf_append2(&op->data, p + bstart, len - bstart);
    return 0;
}

// The body of a record is read with this many tenths of a second once its
// start byte arrived.
constexpr int kBodyTenths = 50;

}  // namespace

extern "C" {

// The list ends in -1. It goes to zrp_print together with the parameters kept in op->oh.
const int cimd2_binaryfields[] = {CIMD2_FIELD_UDH, CIMD2_FIELD_USERDATA, -1};

// ---- record life ------------------------------------------------------------------------

void cimd2_op_init(cimd2_op_t *op, char *buf, int size) {
    // Expects memory that may hold anything: nothing is freed first, so calling this on a record
    // in use would lose its buffers. Each call is paired with one of cimd2_op_clear.
    if (op == nullptr) return;
    op->header = cimd2_header_t{0, static_cast<cimd2_op_no_t>(0)};
    zrp_oh_init(&op->oh, 4);
    for (const IntInit &i : kIntInit) op->*(i.slot) = i.value;
    for (TextSlot s : kTexts) vbuf_init0(&(op->*s));
    // op->data starts in the caller's buffer, which then has to live as long as the record.
    // Without a buffer it starts empty.
    if (buf != nullptr && size > 0)
        vbuf_initbuf(&op->data, buf, size);
    else
        vbuf_init0(&op->data);
}

void cimd2_op_clear(cimd2_op_t *op) {
    if (op == nullptr) return;
    zrp_oh_destroy(&op->oh);
    for (TextSlot s : kTexts) vbuf_freeptr(&(op->*s));
    vbuf_freeptr(&op->data);
}

// ---- names and status maps ------------------------------------------------------------

const char *cimd2_opname(int operation) {
    const Operation *o = operation_of(operation);
    return o != nullptr ? o->name : "UNKNOWN";
}

const char *cimd2_fieldname(int field) {
    const Field *f = field_of(field);
    return f != nullptr ? f->name : nullptr;
}

// The mapping loses detail: in process and relayed both become 1, which cimd2_statustozrp turns
// back into in process. A status without a case of its own gives 0.
int cimd2_statusfromzrp(int status) {
    switch (status) {
    case 1: return 4;   // DELIVERED
    case 2:             // INPROCESS
    case 10: return 1;  // RELAYED
    case 3: return 3;   // FAILED
    case 4: return 8;   // DELETED
    case 5: return 2;   // EXPIRED
    case 7: return 9;   // CANCELED
    default: return 0;
    }
}

// Applied to the codes of received reports. A code without a case, 0 among them, gives 11, so such
// a report is still processed, with an unknown outcome.
int cimd2_statustozrp(int code) {
    switch (code) {
    case 1: return 2;   // INPROCESS
    case 2: return 5;   // EXPIRED
    case 3: return 3;   // FAILED
    case 4: return 1;   // DELIVERED
    case 7: return 7;   // CANCELED
    case 8:
    case 9: return 4;   // DELETED
    default: return 11; // UNKNOWN
    }
}

// ---- the CIMD2 character set ----------------------------------------------------------

int cimd2_gsm_to_text(const char *gsm, int len, vbuf_t *out) {
    if (out == nullptr || gsm == nullptr || len <= 0) return 0;
    const int start = vbuf_length(out);
    // Only a first reservation. A code written as a combination takes three bytes, so the result
    // can reach 3 * len and the appends then grow the buffer.
    vbuf_ensure(out, len + len / 2);
    for (int i = 0; i < len; ++i) {
        // The mask keeps the index within the 128 entries when a byte has its top bit set: 0xC1 is
        // read as 0x41, "A". The escape 0x1B comes out as "_XX" and the code after it in its own
        // form, so "{" (1B 28) travels as "_XX(".
        const char *s = kGsmToCimd2[static_cast<unsigned char>(gsm[i]) & 0x7F];
        if (s[1] == '\0')
            vbuf_appendbyte(out, s[0]);
        else
            vbuf_append2(out, s, 3);
    }
    return vbuf_length(out) - start;
}

int cimd2_text_to_gsm(const char *text, int len, vbuf_t *out) {
    if (out == nullptr || text == nullptr || len <= 0) return 0;
    const int start = vbuf_length(out);
    vbuf_ensure(out, len);
    for (int i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '_') {
            // A combination needs two more bytes. An unknown or cut-off one is not an error: the
            // underscore alone becomes GSM code 0x11 and the characters after it are read as
            // ordinary text. "_XX(" gives 1B 28 again.
            const int code = i + 2 < len ? combination_of(text[i + 1], text[i + 2]) : -1;
            if (code >= 0) {
                vbuf_appendbyte(out, code);
                i += 2;
            } else {
                vbuf_appendbyte(out, 0x11);
            }
            continue;
        }
        // These two exist in both sets under different codes, so copying them would change the
        // character: GSM code 0x40 is the inverted exclamation mark and 0x24 the currency sign.
        if (c == '@') {
            vbuf_appendbyte(out, 0x00);
        } else if (c == '$') {
            vbuf_appendbyte(out, 0x02);
        } else if (extension_of(c) >= 0) {
            vbuf_appendbyte(out, 0x1B);
            vbuf_appendbyte(out, extension_of(c));
        } else if (c == '`' || c >= 0x7F) {
            // Bytes without a mapping are replaced, not dropped. National letters are expected as
            // combinations, such as "_e'" for code 5, not as Latin-1 bytes.
            vbuf_appendbyte(out, '?');
        } else {
            // Printable ASCII with the same GSM code, LF and CR; other control
            // bytes keep their value.
            vbuf_appendbyte(out, c);
        }
    }
    return vbuf_length(out) - start;
}

// ---- reading ----------------------------------------------------------------------------

int cimd2_parse_header(connectorchild_t *cc, const char *buf, int len, cimd2_op_t *op, int subprotocol) {
    static const char *const kFn = "cimd2_parse_header";
    if (buf == nullptr || op == nullptr || len < 2) return -1;
    if (is_smsci(subprotocol)) {
        const char *end = buf + len;
        // The colon may be missing in SMSCI: "3:15" is operation 3 with trn 15, and "12" is
        // operation 12 with trn 0. The digits are not checked as they are for CIMD2.
        op->header.operation = static_cast<cimd2_op_no_t>(leading_int(buf, end));
        const auto *colon = static_cast<const char *>(memchr(buf, ':', static_cast<size_t>(len)));
        op->header.trn = colon != nullptr ? leading_int(colon + 1, end) : 0;
    } else {
        // Five bytes hold the operation, the separator and two digits of the packet number; a
        // third digit is tested only when it is there.
        if (len < 5) return -1;
        // The separator is not checked; the numbers must be digits, or a
        // response would be written under a code that breaks its header.
        if (!is_digit(buf[0]) || !is_digit(buf[1]) || !is_digit(buf[3]) || !is_digit(buf[4]) ||
            (len > 5 && !is_digit(buf[5]))) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s operation or packet number not decimal\n", kFn, cc_nameno(cc));
            return -1;
        }
        op->header.operation = static_cast<cimd2_op_no_t>(10 * (buf[0] - '0') + (buf[1] - '0'));
        // Reads at most three digits, from index 3 up to but not including 6, so the TAB after
        // them is not looked at. "03:001" gives 1.
        op->header.trn = leading_int(buf + 3, buf + std::min(len, 6));
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s trn=%d operation=%d\n", kFn, cc_nameno(cc), op->header.trn,
          static_cast<int>(op->header.operation));
    return 0;
}

void cimd2_set_field(cimd2_op_t *op, int number, const char *value, int len) {
    if (op == nullptr || len < 0 || (value == nullptr && len > 0)) return;
    const Field *f = field_of(number);
    if (f != nullptr && f->num != nullptr) {
        // An empty value or one that does not start with a digit gives 0, not the initial -1, so
        // the parameter then counts as sent.
        op->*(f->num) = leading_int(value, value + len);
        return;
    }
    if (f != nullptr && f->text != nullptr) {
        vbuf_t *slot = &(op->*(f->text));
        // Emptied before the append, so a parameter that comes twice keeps its last value instead
        // of both joined.
        vbuf_init(slot);
        if (len > 0) vbuf_append2(slot, value, len);
        return;
    }
    // Parameters without a member end here, those listed with option as well as those with unknown
    // numbers. They are kept for the log and for code that looks them up by number.
    zrp_option_add2(&op->oh, number, value != nullptr ? value : "", len);
}

int cimd2_parse_data(connectorchild_t *cc, cimd2_op_t *op, int subprotocol) {
    static const char *const kFn = "cimd2_parse_data";
    if (op == nullptr) return -1;
    const char *body = vbuf_tostring(&op->data);
    const int len = vbuf_length(&op->data);
    // A CIMD2 frame without parameters leaves just the two checksum digits as its body, so fewer
    // than three bytes is a success with nothing to store.
    if (len < 3) return 0;
    // The body is walked byte by byte as groups of key, colon, value and TAB. A parameter is
    // stored as soon as its end is reached, so after a return of -1 the ones before the error are
    // already in op.
    cimd2_parse_state_t state = STATE_READ_KEY;
    int number = 0;
    int vstart = 0;  // first byte of the value being read
    bool seen_value = false;
    int pos = 0;
    bool error = false;
    for (; pos < len && !error; ++pos) {
        const char c = body[pos];
        switch (state) {
        case STATE_READ_KEY:
            if (c == ':') {
                vstart = pos + 1;
                state = STATE_READ_VALUE;
            } else if (is_digit(c)) {
                number = number * 10 + (c - '0');
                // No parameter number has more than three digits.
                if (number > 999) error = true;
            } else if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
                // The checksum stands where the next key would. A hexadecimal letter gives it
                // away, as in "3A". One made of digits alone, such as "42", looks like the start
                // of a key and stays in STATE_READ_KEY to the end, which the test after the loop
                // allows for.
                state = STATE_READ_CHECKSUM;
            } else {
                error = true;
            }
            break;
        case STATE_READ_VALUE:
            if (c == CIMD2_TAB) {
                cimd2_set_field(op, number, body + vstart, pos - vstart);
                number = 0;
                state = STATE_READ_KEY;
            } else {
                seen_value = true;
            }
            break;
        case STATE_READ_CHECKSUM:
            break;
        }
    }
    if (!error) {
        // A CIMD2 body may end while a key is being read, because that can be a checksum of
        // digits, but only after some value was seen. "123" alone is refused. SMSCI is exempt from
        // this test.
        if (state == STATE_READ_KEY && !seen_value && !is_smsci(subprotocol)) {
            error = true;
        } else if (state == STATE_READ_VALUE) {
            // The body ended inside a value, without its TAB: what was read is stored as the last
            // parameter. A colon with nothing after it at the very end is an error.
            if (len > vstart)
                cimd2_set_field(op, number, body + vstart, len - vstart);
            else
                error = true;
        }
    }
    if (error) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s parse error at %d in \"%.*s\"\n", kFn, cc_nameno(cc), pos,
              std::min(len, 512), body);
        return -1;
    }
    return 0;
}

int cimd2_decode(cimd2_op_t *op, const void *bytes, int len, int subprotocol) {
    if (op == nullptr || bytes == nullptr || len < 2) return -1;
    const auto *p = static_cast<const char *>(bytes);
    const bool smsci = is_smsci(subprotocol);
    if (p[0] != (smsci ? SMSCI_START : CIMD2_STX)) return -1;
    int end = len;
    if (smsci) {
        // The LF after the CR is optional and not counted. A start byte followed by LF alone
        // leaves end at 1, which the length test below refuses.
        if (p[end - 1] == '\n') --end;
        if (end < 2 || p[end - 1] != '\r') return -1;
    } else if (p[end - 1] != CIMD2_ETX) {
        return -1;
    }
    const int inner = end - 2;
    if (inner > CIMD2_MAX_FRAME) return -1;
    if (parse_frame(nullptr, op, p + 1, inner, subprotocol) != 0) return -1;
    return cimd2_parse_data(nullptr, op, subprotocol);
}

int cimd2_read_header(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline) {
    static const char *const kFn = "cimd2_read_header";
    if (cc == nullptr || op == nullptr) return -2;
    const int subprotocol = subprotocol_of(cc);
    const bool smsci = is_smsci(subprotocol);
    // The caller's deadline covers only the wait for a frame to start. Bytes before the start byte
    // are skipped, which brings the reader back in step after a broken frame.
    int rc = fd_skip_until(cc->FD, smsci ? SMSCI_START : CIMD2_STX, deadline);
    if (rc < 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s read failed (%d), errno %d\n", kFn, cc->nameno, rc, errno);
        return rc;
    }
    deadline_t d;
    // From here the frame has its own limit of 50 tenths, five seconds, however much of the
    // caller's deadline is left. A peer that stops in the middle of a frame is not waited for
    // longer.
    deadline_init(kBodyTenths, &d);
    vbuf_init(&op->data);
    // Everything up to the end byte at once: the header cannot be told from
    // the body by count alone in SMSCI, and a CIMD2 header cut short by ETX
    // must not eat into the next frame.
    rc = fd_read_until(cc->FD, &op->data, smsci ? '\r' : CIMD2_ETX, CIMD2_MAX_FRAME + 1, &d);
    if (rc < 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s frame not read to its end (%d)\n", kFn, cc->nameno, rc);
        // -2 is passed on as it is; the other failures become the same -1 that a malformed frame
        // gives.
        return rc == -2 ? -2 : -1;
    }
    const char *p = vbuf_tostring(&op->data);
    int len = vbuf_length(&op->data);
    int from = 0;
    if (!smsci) {
        // A frame that lost its end: what follows the last STX is the frame.
        const void *last = memrchr(p, CIMD2_STX, static_cast<size_t>(len));
        if (last != nullptr) {
            // With 7 header bytes and 6 parameter bytes of a broken frame in front, the STX is at
            // index 13 and the good frame starts at 14. When no STX is found from stays 0 and all
            // bytes are used.
            from = static_cast<int>(static_cast<const char *>(last) - p) + 1;
            CCLOG(cc, XLOG_DEBUG, "%s: %s %d bytes without an end dropped\n", kFn, cc->nameno, from);
        }
    }
    // parse_frame replaces op->data: the frame's bytes are copied out first.
    vbuf_t frame;
    vbuf_init0(&frame);
    vbuf_append2(&frame, p + from, len - from);
    len -= from;
    rc = parse_frame(cc, op, vbuf_tostring(&frame), len, subprotocol);
    vbuf_freeptr(&frame);
    return rc;
}

int cimd2_read_data(connectorchild_t *cc, cimd2_op_t *op) { return cimd2_parse_data(cc, op, subprotocol_of(cc)); }

int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline) {
    if (cc == nullptr || op == nullptr) return -2;
    const int rc = cimd2_read_header(cc, op, deadline);
    if (rc != 0) return rc;
    return cimd2_read_data(cc, op);
}

// ---- writing ----------------------------------------------------------------------------

void cimd2_add_field2(vbuf_t *out, int number, const char *data, int len) {
    // Empty data writes nothing at all, not a key without a value. The bytes are copied as they
    // are, so the caller has to know that they can be framed, as encode_rows tests before its
    // call.
    if (out == nullptr || data == nullptr || len <= 0) return;
    append_number(out, number);
    vbuf_append2(out, data, len);
    vbuf_appendbyte(out, CIMD2_TAB);
}

void cimd2_add_field_vbuf(vbuf_t *out, int number, const vbuf_t *value) {
    cimd2_add_field2(out, number, vbuf_tostring(value), vbuf_length(value));
}

void cimd2_add_fieldint(vbuf_t *out, int number, int value) {
    if (out == nullptr) return;
    append_number(out, number);
    append_decimal(out, value);
    vbuf_appendbyte(out, CIMD2_TAB);
}

void cimd2_add_fieldint_above(vbuf_t *out, int number, int value, int threshold) {
    if (value > threshold) cimd2_add_fieldint(out, number, value);
}

void cimd2_add_hexfield(vbuf_t *out, int number, const char *data, int len) {
    if (out == nullptr || data == nullptr || len <= 0) return;
    append_number(out, number);
    vbuf_appendhex2(out, data, len);
    vbuf_appendbyte(out, CIMD2_TAB);
}

// This wrapper and the ones after it write the parameters only, with no header, checksum or end
// byte; cimd2_encode_pdu writes whole frames. They return 0, or -1 with out as it was.
int cimd2_encode_login(const cimd2_op_t *op, vbuf_t *out, int sp) { return encode_code(op, CIMD2_OP_LOGIN, out, sp); }
int cimd2_encode_submit_message(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_SUBMIT_MESSAGE, out, sp);
}
int cimd2_encode_enquire(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_ENQUIRE_MESSAGE_STATUS, out, sp);
}
int cimd2_encode_delivery_request(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_DELIVERY_REQUEST, out, sp);
}
int cimd2_encode_cancel_message(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_CANCEL_MESSAGE, out, sp);
}
int cimd2_encode_deliver_message(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_DELIVER_MESSAGE, out, sp);
}
int cimd2_encode_deliver_dlr(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_DELIVER_STATUS_REPORT, out, sp);
}
int cimd2_encode_login_resp(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_LOGIN_RESP, out, sp);
}
int cimd2_encode_submit_message_resp(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_SUBMIT_MESSAGE_RESP, out, sp);
}
int cimd2_encode_enquire_resp(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP, out, sp);
}
int cimd2_encode_delivery_request_resp(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_DELIVERY_REQUEST_RESP, out, sp);
}
int cimd2_encode_cancel_message_resp(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_CANCEL_MESSAGE_RESP, out, sp);
}
int cimd2_encode_deliver_message_resp(const cimd2_op_t *op, vbuf_t *out, int sp) {
    return encode_code(op, CIMD2_OP_DELIVER_MESSAGE_RESP, out, sp);
}

int cimd2_encode_pdu(cimd2_op_t *op, vbuf_t *out, int subprotocol) {
    if (op == nullptr || out == nullptr) return -1;
    const int start = vbuf_length(out);
    const int code = static_cast<int>(op->header.operation);
    const bool smsci = is_smsci(subprotocol);
    vbuf_ensure(out, 64);
    if (smsci) {
        vbuf_appendbyte(out, SMSCI_START);
        append_decimal(out, code);
        vbuf_appendbyte(out, ':');
        append_decimal(out, op->header.trn);
    } else {
        // Values outside their places wrap into them, so the header keeps
        // its shape: OO:TTT.
        vbuf_appendbyte(out, CIMD2_STX);
        // The second remainder brings negative numbers into range too: an operation of -1 is
        // written as 99. A trn of 1234 is written as 234.
        vbuf_appendint0(out, ((code % 100) + 100) % 100, 2);
        vbuf_appendbyte(out, ':');
        vbuf_appendint0(out, ((op->header.trn % 1000) + 1000) % 1000, 3);
    }
    vbuf_appendbyte(out, CIMD2_TAB);
    const Operation *o = operation_of(code);
    // A code the table does not list still gives a frame, just without parameters. A value that
    // cannot be framed takes the whole frame away again, the header included, so out never keeps a
    // piece of it.
    if (o != nullptr && !encode_rows(op, o->params, out, subprotocol)) {
        vbuf_truncateat(out, vbuf_tostring(out) + start);
        return -1;
    }
    if (smsci) {
        vbuf_append2(out, "\r\n", 2);
    } else {
        // The checksum is the sum of the bytes from the STX through the last TAB, cut to its low
        // eight bits, and has to be taken before its own digits are appended. For operation 40
        // with trn 1 and no parameters the bytes add up to 314, which is 0x13A, so "3A" is
        // written.
        const auto *p = reinterpret_cast<const unsigned char *>(vbuf_tostring(out)) + start;
        const int n = vbuf_length(out) - start;
        unsigned sum = 0;
        for (int i = 0; i < n; ++i) sum += p[i];
        static const char kHex[] = "0123456789ABCDEF";
        const char cs[3] = {kHex[(sum >> 4) & 0xF], kHex[sum & 0xF], CIMD2_ETX};
        vbuf_append2(out, cs, 3);
    }
    return vbuf_length(out) - start;
}

// ---- the PDU log ----------------------------------------------------------------------------

void cimd2_pdudump_int(vbuf_t *out, int value, int key, int limit) {
    if (out != nullptr && value > limit) zrp_print_int(out, value, key, cimd2_fieldname);
}

void cimd2_pdudump_vbuf(vbuf_t *out, const vbuf_t *value, int key, int flag) {
    if (out == nullptr || vbuf_length(value) == 0) return;
    zrp_print_vbuf(out, value, key, cimd2_fieldname, flag);
}

void cimd2_pdudump_format(const cimd2_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *items) {
    if (op == nullptr) return;
    const int code = static_cast<int>(op->header.operation);
    if (optext != nullptr) {
        vbuf_appendint(optext, code);
        vbuf_append(optext, " (");
        vbuf_append(optext, cimd2_opname(code));
        vbuf_appendbyte(optext, ')');
    }
    if (trntext != nullptr) {
        vbuf_append(trntext, "trn:");
        vbuf_appendint(trntext, op->header.trn);
        if (op->field_errorcode >= 0) {
            vbuf_append(trntext, " ERRORCODE:");
            vbuf_appendint(trntext, op->field_errorcode);
        }
    }
    if (items == nullptr) return;
    // Every item is written with a space before it; the first one is
    // removed at the end.
    const int start = vbuf_length(items);
    for (const DumpInt &d : kDumpInts) cimd2_pdudump_int(items, op->*(field_of(d.field)->num), d.field, d.limit);
    for (int n : kDumpTexts) {
        const Field *f = field_of(n);
        const vbuf_t *v = &(op->*(f->text));
        if (vbuf_length(v) == 0) continue;
        // The flag is tested before the value is printed, so a password reaches the log only as
        // its name and a star.
        if ((f->flags & kSecret) != 0)
            append_secret(items, f->name);
        else
            cimd2_pdudump_vbuf(items, v, n, n == CIMD2_FIELD_USERDATA ? ZRP_FLAG_HEX : 0);
    }
    vbuf_t options;
    vbuf_init0(&options);
    zrp_print(&op->oh, &options, cimd2_fieldname, cimd2_binaryfields);
    if (vbuf_length(&options) > 0) {
        vbuf_appendbyte(items, ' ');
        vbuf_appendbuf(items, &options);
    }
    vbuf_freeptr(&options);
    if (vbuf_length(items) > start) {
        // Drop the leading space of the first item.
        vbuf_t rest;
        vbuf_init0(&rest);
        // The text after the space is copied out, items is cut back to start and the copy
        // appended. What the caller had in items before this call stays untouched.
        vbuf_append2(&rest, vbuf_tostring(items) + start + 1, vbuf_length(items) - start - 1);
        vbuf_truncateat(items, vbuf_tostring(items) + start);
        vbuf_appendbuf(items, &rest);
        vbuf_freeptr(&rest);
    }
}

void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int incoming) {
    if (cc == nullptr || op == nullptr) return;
    const int mask = connector_logpdu(cc);
    // Nothing is formatted unless bit 0x1, for the log, or bit 0x2, for connector_logpdu_db, is
    // set. With both set they share the one formatted text.
    if ((mask & 0x3) == 0) return;
    char opbuf[256], trnbuf[256], itembuf[4096];
    vbuf_t optext, trntext, items;
    // Short records are formatted in these stack buffers. A longer one makes its vbuf_t allocate,
    // which is why all three are freed at the end.
    vbuf_initbuf(&optext, opbuf, sizeof opbuf);
    vbuf_initbuf(&trntext, trnbuf, sizeof trnbuf);
    vbuf_initbuf(&items, itembuf, sizeof itembuf);
    cimd2_pdudump_format(op, &optext, &trntext, &items);
    if ((mask & 0x1) != 0) {
        const connector_t *c = cc->connector;
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, rp_of(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s %s op:%s %s%s%s\n", cc->nameno, incoming ? "Read" : "Write", vbuf_tostring(&optext),
                 vbuf_tostring(&trntext), vbuf_length(&items) > 0 ? " " : "", vbuf_tostring(&items));
    }
    if ((mask & 0x2) != 0)
        connector_logpdu_db(cc, incoming, op->header.trn, op->field_errorcode, vbuf_tostring(&optext),
                            vbuf_tostring(&items));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&items);
}

}  // extern "C"
