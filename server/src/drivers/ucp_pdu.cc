// UCP records: the field and operation tables and everything driven from
// them (see ucp_pdu.h).
#include "drivers/ucp_pdu.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <span>

#include "base/hex.h"
#include "base/io.h"
#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectorlog.h"

namespace {

// ---- fields ---------------------------------------------------------------------

using IntSlot = int ucp_op_t::*;
using TextSlot = vbuf_t ucp_op_t::*;

// The flags steer three places. ucp_getfield files a kOptionOnRead field in op->oh and leaves its
// slot alone, row_int looks in op->oh for such a field when the slot is negative, and
// ucp_pdudump_format masks kSecret values whether they come from a slot or from an option.
enum : unsigned {
    kOptionOnRead = 0x1,  // the reader keeps it as an option although it has a slot
    kSecret = 0x2,        // logged as "*"
};

// At most one of num and text is set, which fields_ok checks. With both null the field has no
// place of its own in ucp_op_t and lives only in the option list op->oh.
struct Field {
    int number;
    const char *name;
    IntSlot num;    // integer slot, or null
    TextSlot text;  // text slot, or null
    unsigned flags;
};

using O = ucp_op_t;

constexpr Field num(int n, const char *name, IntSlot slot, unsigned flags = 0) {
    return {n, name, slot, nullptr, flags};
}
constexpr Field text(int n, const char *name, TextSlot slot, unsigned flags = 0) {
    return {n, name, nullptr, slot, flags};
}
// A field without a slot. Row 0 is made this way too, with a null name, as a filler that lets
// number and index agree; field_of does not hand it out.
constexpr Field option(int n, const char *name, unsigned flags = 0) { return {n, name, nullptr, nullptr, flags}; }

// Every field, indexed by its number (row n is field n).
constexpr Field kFields[] = {
    option(0, nullptr),
    text(UCP_FIELD_ADC, "ADC", &O::field_adc),
    text(UCP_FIELD_OADC, "OADC", &O::field_oadc),
    text(UCP_FIELD_AC, "AC", &O::field_ac),
    num(UCP_FIELD_NRQ, "NRQ", &O::field_nrq),
    text(UCP_FIELD_NADC, "NADC", &O::field_nadc),
    num(UCP_FIELD_NT, "NT", &O::field_nt),
    text(UCP_FIELD_NPID, "NPID", &O::field_npid),
    num(UCP_FIELD_LRQ, "LRQ", &O::field_lrq),
    text(UCP_FIELD_LRAD, "LRAD", &O::field_lrad),
    text(UCP_FIELD_LPID, "LPID", &O::field_lpid),
    num(UCP_FIELD_DD, "DD", &O::field_dd),
    text(UCP_FIELD_DDT, "DDT", &O::field_ddt),
    text(UCP_FIELD_VP, "VP", &O::field_vp),
    text(UCP_FIELD_RPID, "RPID", &O::field_rpid),
    text(UCP_FIELD_SCTS, "SCTS", &O::field_scts),
    num(UCP_FIELD_DST, "DST", &O::field_dst),
    text(UCP_FIELD_RSN, "RSN", &O::field_rsn),
    text(UCP_FIELD_DSCTS, "DSCTS", &O::field_dscts),
    num(UCP_FIELD_MT, "MT", &O::field_mt),
    num(UCP_FIELD_NB, "NB", &O::field_nb, kOptionOnRead),
    text(UCP_FIELD_MSG, "MSG", &O::field_msg),
    option(UCP_FIELD_MMS, "MMS"),
    num(UCP_FIELD_PR, "PR", &O::field_pr),
    option(UCP_FIELD_DCS, "DCS"),
    num(UCP_FIELD_MCLS, "MCLS", &O::field_mcls),
    text(UCP_FIELD_RPI, "RPI", &O::field_rpi, kOptionOnRead),
    option(UCP_FIELD_CPG, "CPG"),
    option(UCP_FIELD_RPLY, "RPLY"),
    text(UCP_FIELD_OTOA, "OTOA", &O::field_otoa),
    text(UCP_FIELD_HPLMN, "HPLMN", &O::field_hplmn),
    text(UCP_FIELD_XSER, "XSER", &O::field_xser),
    text(UCP_FIELD_MVP, "MVP", &O::field_mvp),
    num(UCP_FIELD_EC, "EC", &O::field_ec),
    text(UCP_FIELD_SM, "SM", &O::field_sm),
    text(UCP_FIELD_OTON, "OTON", &O::field_oton, kOptionOnRead),
    text(UCP_FIELD_ONPI, "ONPI", &O::field_onpi, kOptionOnRead),
    num(UCP_FIELD_STYP, "STYP", &O::field_styp),
    text(UCP_FIELD_PWD, "PWD", &O::field_pwd, kSecret),
    option(UCP_FIELD_NPWD, "NPWD", kSecret),
    text(UCP_FIELD_VERS, "VERS", &O::field_vers, kOptionOnRead),
    option(UCP_FIELD_LADC, "LADC"),
    option(UCP_FIELD_LTON, "LTON"),
    option(UCP_FIELD_LNPI, "LNPI"),
    num(UCP_FIELD_OPID, "OPID", &O::field_opid, kOptionOnRead),
    option(UCP_FIELD_RES1, "RES1"),
    option(UCP_FIELD_RES2, "RES2"),
};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));

// Runs at compile time. field_of uses the number as an index, so a row inserted or removed in the
// middle would shift all the later fields. The last test ties the length of the table to the
// highest field number, so a row missing at the end stops the build as well.
constexpr bool fields_ok() {
    for (int i = 0; i < kFieldCount; ++i) {
        if (kFields[i].number != i) return false;
        if (kFields[i].num != nullptr && kFields[i].text != nullptr) return false;
    }
    return kFieldCount == UCP_FIELD_RES2 + 1;
}
static_assert(fields_ok(), "the UCP field table must hold every field at its number");

// Null for 0, for negative numbers and for numbers past the table. Callers that pass a number
// taken from a record or an option must test the result; callers that walk the constant tables
// rely on layout_ok and dump_ok instead.
constexpr const Field *field_of(int n) { return n > 0 && n < kFieldCount ? &kFields[n] : nullptr; }

// ---- request layouts --------------------------------------------------------------

// How the encoder writes one field of a request.
enum class Put : unsigned char {
    // Whichever way is chosen, encode_layout writes exactly one slash for the row. An absent value
    // therefore leaves an empty field and does not move the ones after it.
    kText,      // the text slot (or the option of that number), empty when absent
    kAbove0,    // the integer when above 0
    kAtLeast0,  // the integer when 0 or more
    kAlways,    // the integer whatever it holds
    kFour,      // the integer when 0 or more, four zero-padded digits
    kTwo,       // the integer when 0 or more, two zero-padded digits
    kZero,      // the text "0"
    kEmpty,     // nothing
};

// Reading and writing are described separately, so the two may differ for one position: HPLMN in
// kOp5x is kept when read but sent empty, while NB is sent with four digits but dropped when read.
struct Row {
    int field;   // field number; 0 for a field that has none
    bool read;   // the reader keeps it (else it reads and drops it)
    Put put;
};

// Also right for a field without a slot, such as LADC in kBind: row_text then takes the value from
// the options.
constexpr Row text_row(int f) { return {f, true, Put::kText}; }
// With no argument the row stands for a position that has no field number. A number is needed when
// put writes a value, as for NADC in kMsgTransfer, because the encoder looks the slot up by it.
constexpr Row skip(int f = 0, Put put = Put::kEmpty) { return {f, false, put}; }

// ucp_op_encode_addresses encodes the first three rows of this table on their own, so ADC, OADC
// and AC must stay at the front and in this order.
constexpr Row kCallInput[] = {
    text_row(UCP_FIELD_ADC), text_row(UCP_FIELD_OADC), text_row(UCP_FIELD_AC),
    {UCP_FIELD_MT, true, Put::kAtLeast0}, text_row(UCP_FIELD_MSG),
};
// NPL is always "0" and the eight fields after it (GA, RP, PR, LPR, UR,
// LUR, RC, LRC) are never sent; all nine are dropped when read.
constexpr Row kCallInputSupp[] = {
    text_row(UCP_FIELD_ADC), text_row(UCP_FIELD_OADC), text_row(UCP_FIELD_AC),
    skip(0, Put::kZero), skip(), skip(), skip(), skip(), skip(), skip(), skip(), skip(),
    {UCP_FIELD_DD, true, Put::kAbove0}, text_row(UCP_FIELD_DDT), {UCP_FIELD_MT, true, Put::kAtLeast0},
    text_row(UCP_FIELD_MSG),
};
// The NAD position carries NADC when sent and is dropped when read.
constexpr Row kMsgTransfer[] = {
    text_row(UCP_FIELD_ADC),  text_row(UCP_FIELD_OADC), text_row(UCP_FIELD_AC),
    {UCP_FIELD_NRQ, true, Put::kAbove0}, skip(UCP_FIELD_NADC, Put::kText), text_row(UCP_FIELD_NPID),
    {UCP_FIELD_DD, true, Put::kAbove0}, text_row(UCP_FIELD_DDT), text_row(UCP_FIELD_VP),
    text_row(UCP_FIELD_MSG),
};
// The alert's PID is kept in the NPID slot.
constexpr Row kMtAlert[] = {text_row(UCP_FIELD_ADC), text_row(UCP_FIELD_NPID)};
// One layout serves all the operations from 50 to 59 in kOperations, for both reading and writing.
// The position of a row is the position of the field in the record, so rows can't be reordered,
// and a position that isn't used still needs its row.
constexpr Row kOp5x[] = {
    text_row(UCP_FIELD_ADC),
    text_row(UCP_FIELD_OADC),
    text_row(UCP_FIELD_AC),
    {UCP_FIELD_NRQ, true, Put::kAbove0},
    text_row(UCP_FIELD_NADC),
    {UCP_FIELD_NT, true, Put::kAbove0},
    text_row(UCP_FIELD_NPID),
    {UCP_FIELD_LRQ, true, Put::kAbove0},
    text_row(UCP_FIELD_LRAD),
    text_row(UCP_FIELD_LPID),
    {UCP_FIELD_DD, true, Put::kAbove0},
    text_row(UCP_FIELD_DDT),
    text_row(UCP_FIELD_VP),
    text_row(UCP_FIELD_RPID),
    text_row(UCP_FIELD_SCTS),
    {UCP_FIELD_DST, true, Put::kAtLeast0},
    text_row(UCP_FIELD_RSN),
    text_row(UCP_FIELD_DSCTS),
    {UCP_FIELD_MT, true, Put::kAtLeast0},
    skip(UCP_FIELD_NB, Put::kFour),
    text_row(UCP_FIELD_MSG),
    {UCP_FIELD_MMS, true, Put::kEmpty},
    {UCP_FIELD_PR, true, Put::kAbove0},
    skip(UCP_FIELD_DCS),
    {UCP_FIELD_MCLS, true, Put::kAtLeast0},
    skip(UCP_FIELD_RPI, Put::kText),
    skip(UCP_FIELD_CPG),
    skip(UCP_FIELD_RPLY),
    text_row(UCP_FIELD_OTOA),
    {UCP_FIELD_HPLMN, true, Put::kEmpty},
    text_row(UCP_FIELD_XSER),
    skip(),  // RES4
    skip(),  // RES5
};
// STYP is written even when it is 0, the value ucp_op_init gives it. OTON, ONPI, VERS and OPID are
// kept as options by the reader, yet a bind that was read can still be encoded, since row_text and
// row_int fall back to the options.
constexpr Row kBind[] = {
    text_row(UCP_FIELD_OADC),
    text_row(UCP_FIELD_OTON),
    text_row(UCP_FIELD_ONPI),
    {UCP_FIELD_STYP, true, Put::kAlways},
    text_row(UCP_FIELD_PWD),
    {UCP_FIELD_NPWD, true, Put::kEmpty},
    text_row(UCP_FIELD_VERS),
    text_row(UCP_FIELD_LADC),
    text_row(UCP_FIELD_LTON),
    {UCP_FIELD_LNPI, true, Put::kEmpty},
    {UCP_FIELD_OPID, true, Put::kTwo},
    {UCP_FIELD_RES1, true, Put::kEmpty},
};
// A row left out would compile otherwise, and all the fields after it would be read and written
// one position too early.
static_assert(std::size(kOp5x) == 33, "operations 50 to 59 carry 33 fields");

// A layout's parse table: the field numbers it keeps, 0 for those it
// drops, ended by -1.
template <size_t N>
constexpr std::array<int, N + 1> parse_table(const Row (&rows)[N]) {
    // The array has one element more than the layout, for the end mark that ucp_parse_fields stops
    // at. A dropped position becomes 0, which makes ucp_getfield step over it. kMtAlert, for
    // example, gives {UCP_FIELD_ADC, UCP_FIELD_NPID, -1}.
    std::array<int, N + 1> t{};
    for (size_t i = 0; i < N; ++i) t[i] = rows[i].read ? rows[i].field : 0;
    t[N] = -1;
    return t;
}

// These tables must be objects with static storage, not temporaries, because kOperations keeps
// plain pointers to their elements.
constexpr auto call_input_params = parse_table(kCallInput);
constexpr auto call_input_supp_params = parse_table(kCallInputSupp);
constexpr auto sms_msg_transfer_params = parse_table(kMsgTransfer);
constexpr auto mt_alert_params = parse_table(kMtAlert);
constexpr auto op5x_params = parse_table(kOp5x);
constexpr auto op60_params = parse_table(kBind);
// What follows the "A" in the positive reply to a submit or a delivery. UCP_FIELD_SM_ADC_SCTS
// isn't a single slot: ucp_getfield splits it at the colon into field_adc and field_scts.
constexpr int submit_resp_params[] = {UCP_FIELD_MVP, UCP_FIELD_SM_ADC_SCTS, -1};
// What follows the first field of a negative reply, whatever the operation.
constexpr int nak_params[] = {UCP_FIELD_EC, UCP_FIELD_SM, -1};

// Every layout names fields that exist, with the slot its encoding needs.
template <size_t N>
constexpr bool layout_ok(const Row (&rows)[N]) {
    // Checked at compile time so that encode_layout and the helpers under it can use the slot
    // pointers without testing them.
    for (const Row &r : rows) {
        if (r.field == 0) {
            // For number 0 encode_layout gets a null Field, so only the two ways of writing that
            // don't look at the field are allowed. Such a position can't be kept either, as there
            // is no number to keep it under.
            if (r.read || (r.put != Put::kEmpty && r.put != Put::kZero)) return false;
            continue;
        }
        const Field *f = field_of(r.field);
        if (f == nullptr) return false;
        // row_int goes through f->num unconditionally, so the integer forms need an integer slot.
        // The text form refuses one, because row_text would pass over the integer and look only in
        // the options.
        switch (r.put) {
        case Put::kAbove0:
        case Put::kAtLeast0:
        case Put::kAlways:
        case Put::kFour:
        case Put::kTwo:
            if (f->num == nullptr) return false;
            break;
        case Put::kText:
            if (f->num != nullptr) return false;
            break;
        case Put::kZero:
        case Put::kEmpty:
            break;
        }
    }
    return true;
}
static_assert(layout_ok(kCallInput) && layout_ok(kCallInputSupp) && layout_ok(kMsgTransfer) &&
                  layout_ok(kMtAlert) && layout_ok(kOp5x) && layout_ok(kBind),
              "a UCP layout names a field that is missing or has no slot");

// ---- operations -----------------------------------------------------------------------

struct Operation {
    // params and encodes are independent. Types 50 and 59 have a parse table, so their requests
    // can be read, but the encoder writes no data for them. A type with a null params is known by
    // name only, and ucp_parse_data refuses its requests.
    int type;
    const char *name;
    std::span<const Row> layout;  // the request's fields; empty: none known
    const int *params;            // the parse table of its request, or null
    bool encodes;                 // the encoder writes its request from the layout
};

// Searched by operation_of with a binary search, so a new row goes in at its place by number and
// not at the end. The names end up in the PDU log text.
constexpr Operation kOperations[] = {
    {UCP_OP_CALL_INPUT, "CALL_INPUT", kCallInput, call_input_params.data(), true},
    {UCP_OP_CALL_INPUT_MULTI, "CALL_INPUT_MULTI", {}, nullptr, false},
    {UCP_OP_CALL_INPUT_SUPP, "CALL_INPUT_SUPP", kCallInputSupp, call_input_supp_params.data(), true},
    {UCP_OP_SMS_MSG_TRANSFER, "SMS_MSG_TRANSFER", kMsgTransfer, sms_msg_transfer_params.data(), true},
    {UCP_OP_MT_ALERT, "MT_ALERT", kMtAlert, mt_alert_params.data(), true},
    {50, "UNKNOWN", kOp5x, op5x_params.data(), false},
    {UCP_OP_SUBMIT, "SUBMIT_SHORT_MESSAGE", kOp5x, op5x_params.data(), true},
    {UCP_OP_DELIVERY, "DELIVERY_SHORT_MESSAGE", kOp5x, op5x_params.data(), true},
    {UCP_OP_NOTIFICATION, "DELIVERY_NOTIFICATION", kOp5x, op5x_params.data(), true},
    {UCP_OP_MODIFY, "MODIFY_SHORT_MESSAGE", kOp5x, op5x_params.data(), true},
    {UCP_OP_INQUIRY, "INQUIRY_MESSAGE", kOp5x, op5x_params.data(), true},
    {UCP_OP_DELETE, "DELETE_MESSAGE", kOp5x, op5x_params.data(), true},
    {UCP_OP_RESPONSE_INQUIRY, "RESPONSE_INQUIRY_MESSAGE", kOp5x, op5x_params.data(), true},
    {UCP_OP_RESPONSE_DELETE, "RESPONSE_DELETE_MESSAGE", kOp5x, op5x_params.data(), true},
    {59, "UNKNOWN", kOp5x, op5x_params.data(), false},
    {UCP_OP_SESSION_MANAGEMENT, "SESSION_MANAGEMENT", kBind, op60_params.data(), true},
    {UCP_OP_PROVISIONING, "PROVISIONING_ACTIONS", {}, nullptr, false},
    {95, "SUBSCRIBER_INFO", {}, nullptr, false},
    {96, "CHARGING_INFORMATION", {}, nullptr, false},
    {99, "PROTOCOL_VERSION", {}, nullptr, false},
};

// The comparison is strict, so two rows with the same type are refused along with rows out of
// order.
constexpr bool operations_ok() {
    for (size_t i = 1; i < std::size(kOperations); ++i)
        if (kOperations[i - 1].type >= kOperations[i].type) return false;
    return true;
}
static_assert(operations_ok(), "kOperations must be ordered by type");

// lower_bound finds the first row whose type isn't below the wanted one, which may be a different
// operation. Looking up 97 lands on the row for 99, and the comparison of the types turns that
// into null.
constexpr const Operation *operation_of(int type) {
    const Operation *it = std::lower_bound(std::begin(kOperations), std::end(kOperations), type,
                                           [](const Operation &o, int t) { return o.type < t; });
    return it != std::end(kOperations) && it->type == type ? it : nullptr;
}

// ---- the PDU log's items ------------------------------------------------------------------

struct DumpInt {
    // The limit tells an unset value from one worth logging. With limit -1 a 0 is written and only
    // the unset -1 stays out, as for DST; with limit 0 a 0 stays out too, as for DD.
    int field;
    int limit;  // written when the value is above it
};
constexpr DumpInt kDumpInts[] = {
    {UCP_FIELD_DD, 0},  {UCP_FIELD_DST, -1}, {UCP_FIELD_LRQ, -1}, {UCP_FIELD_MCLS, -1}, {UCP_FIELD_MT, 0},
    {UCP_FIELD_NT, 0},  {UCP_FIELD_NRQ, 0},  {UCP_FIELD_PR, 0},   {UCP_FIELD_STYP, 0},
};
// MSG isn't in the list because ucp_pdudump_format appends it itself, after the options. PWD is in
// it, but its kSecret flag makes the log show "*" for the value.
constexpr int kDumpTexts[] = {
    UCP_FIELD_AC,   UCP_FIELD_ADC,  UCP_FIELD_DDT,  UCP_FIELD_DSCTS, UCP_FIELD_HPLMN, UCP_FIELD_LPID,
    UCP_FIELD_LRAD, UCP_FIELD_MVP,  UCP_FIELD_NADC, UCP_FIELD_NPID,  UCP_FIELD_OADC,  UCP_FIELD_OTOA,
    UCP_FIELD_PWD,  UCP_FIELD_RPID, UCP_FIELD_RSN,  UCP_FIELD_SCTS,  UCP_FIELD_VP,    UCP_FIELD_VERS,
    UCP_FIELD_XSER,
};
// ucp_pdudump_format follows field_of(...)->num and ->text for these entries without testing for
// null. This check makes that valid before the program is built.
constexpr bool dump_ok() {
    for (const DumpInt &d : kDumpInts)
        if (field_of(d.field) == nullptr || field_of(d.field)->num == nullptr) return false;
    for (int f : kDumpTexts)
        if (field_of(f) == nullptr || field_of(f)->text == nullptr) return false;
    return true;
}
static_assert(dump_ok(), "a PDU log item names a field without a slot");

// A list that holds nothing but its end mark. It is what ucp_binaryfields points to.
constexpr int kNoBinaryFields[] = {-1};

// ---- record slots ------------------------------------------------------------------------

struct IntInit {
    IntSlot slot;
    int value;
};
// The value that means "not set" for each integer slot. Where 0 is a value to be sent (MT, DST,
// MCLS, NB, OPID) it is -1, so the encoder leaves the field empty until something is stored. An
// integer slot added to kFields needs a row here as well, or ucp_op_init would leave it undefined.
constexpr IntInit kIntInit[] = {
    {&O::field_dd, 0},   {&O::field_dst, -1}, {&O::field_ec, 0},    {&O::field_lrq, -1},
    {&O::field_mcls, -1}, {&O::field_mt, -1},  {&O::field_nb, -1},   {&O::field_nt, -1},
    {&O::field_nrq, 0},  {&O::field_opid, -1}, {&O::field_pr, 0},    {&O::field_styp, 0},
};
// ucp_op_init and ucp_op_clear both walk this list, so it has to name each text slot that kFields
// uses. A slot left out would be used without having been set up, and its memory would not be
// released.
constexpr TextSlot kTexts[] = {
    &O::field_ac,   &O::field_adc,  &O::field_ddt,  &O::field_dscts, &O::field_hplmn, &O::field_lpid,
    &O::field_lrad, &O::field_msg,  &O::field_mvp,  &O::field_nadc,  &O::field_npid,  &O::field_oadc,
    &O::field_onpi, &O::field_otoa, &O::field_oton, &O::field_pwd,   &O::field_rpi,   &O::field_rpid,
    &O::field_rsn,  &O::field_scts, &O::field_sm,   &O::field_vers,  &O::field_vp,    &O::field_xser,
};

// ---- small helpers ------------------------------------------------------------------------

// A log-in request: its bytes hold the password (in hexadecimal).
bool carries_password(const ucp_header_t *h) {
    // Any o_r other than 'R' counts as a request, including the 0 of a header that was only
    // initialised. ucp_parse_data and ucp_build_record ask this before they trace the contents of
    // a record.
    return h->operation == UCP_OP_SESSION_MANAGEMENT && h->o_r != 'R';
}

rotate_params_t *rp_of(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->rotate_params : nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal value of a field's bytes: an optional sign, then digits up
// to the first other byte; held within int.
int to_int(const char *p, const char *end) {
    // "-12x" gives -12, and an empty range or one that starts with a letter gives 0. Since the
    // limit is applied before the sign, the lowest result is -INT_MAX and the negation can't
    // overflow.
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    long long v = 0;
    for (; p < end && is_digit(*p); ++p) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v is at most INT_MAX when it is multiplied by ten, and the
        // product fits in long long however many digits follow.
        if (v > INT_MAX) {
            v = INT_MAX;
            break;
        }
    }
    return static_cast<int>(negative ? -v : v);
}

// Cuts the buffer back to an earlier length.
void cut_to(vbuf_t *b, int len) {
    // Only ever shortens; a buffer already at or below len is left as it is.
    if (vbuf_length(b) > len) vbuf_truncateat(b, vbuf_tostring(b) + len);
}

// A value that may stand between two slashes.
bool framable(const char *p, int len) {
    // ucp_getfield ends a field at a slash or a NUL, and the reader takes STX for the start of the
    // next record. One of these bytes inside a value would shift or cut off the fields that follow
    // it.
    for (int i = 0; i < len; ++i) {
        const char c = p[i];
        if (c == '/' || c == '\0' || c == UCP_STX || c == UCP_ETX) return false;
    }
    return true;
}

// Appends the value and its slash; false (nothing appended) when the value
// would break the frame.
bool put_field(vbuf_t *out, const char *p, int len) {
    // A null pointer or a length of 0 or less writes the slash alone, which is how an empty field
    // is sent. The value is checked before anything is appended, so a refusal leaves out
    // unchanged.
    if (p != nullptr && len > 0) {
        if (!framable(p, len)) return false;
        vbuf_append2(out, p, len);
    }
    vbuf_appendbyte(out, '/');
    return true;
}

// The decimal digits of value, at least width of them (zero-padded), into
// the end of text; the first digit's position.  Written by hand: the
// encoders run once per record on the send path.
char *format_int(char *end, long long value, int width) {
    // The text grows downwards from end, and the caller must leave room below it for the digits,
    // the padding and a sign. 5 with width 4 gives "0005"; -5 with width 2 gives "-05", because
    // the sign isn't counted in the width.
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps this defined for the lowest long long, whose positive
    // counterpart doesn't fit in the signed type.
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    char *p = end;
    // The body runs once before the test, so 0 gives the digit "0" and not an empty text.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (end - p < width) *--p = '0';
    if (negative) *--p = '-';
    return p;
}

// The buffer has room for an int with its sign at the widths used here, 1, 2 and 4. Digits and a
// minus sign are framable, so put_field doesn't refuse them.
bool put_int(vbuf_t *out, int value, int width) {
    char text[24];
    char *end = text + sizeof text;
    char *p = format_int(end, value, width);
    return put_field(out, p, static_cast<int>(end - p));
}

// The text a layout row writes: the slot, else the option of that number.
const char *row_text(const ucp_op_t *op, const Field *f, int *len) {
    // The slot wins when it holds text. The options are asked for any field, flagged or not, which
    // is how fields without a slot get sent. The result points into op and isn't a copy, so it
    // must be used before op changes; *len is 0 when there is nothing.
    if (f->text != nullptr && vbuf_length(&(op->*(f->text))) > 0) {
        *len = vbuf_length(&(op->*(f->text)));
        return vbuf_tostring(&(op->*(f->text)));
    }
    const char *v = zrp_oh_get2(&op->oh, f->number, len);
    if (v == nullptr) *len = 0;
    return v;
}

// The integer a layout row writes: the slot, else (for a slot the reader
// does not fill) the option of that number; -1 when neither holds one.
int row_int(const ucp_op_t *op, const Field *f) {
    // Only a flagged field can have its value among the options, stored there as text. After a
    // bind with OPID "39" was read, the slot still holds -1 and the option gives 39. For other
    // fields a negative slot value is returned as it stands.
    const int v = op->*(f->num);
    if (v >= 0 || (f->flags & kOptionOnRead) == 0) return v;
    const char *o = zrp_oh_get(&op->oh, f->number);
    return o != nullptr && o[0] != '\0' ? to_int(o, o + strlen(o)) : v;
}

// Appends to op->data without emptying it, so several calls can build one body. On -1 the fields
// written before the refused one stay in the buffer, and the caller has to discard them.
int encode_layout(ucp_op_t *op, std::span<const Row> rows) {
    vbuf_t *d = &op->data;
    for (const Row &r : rows) {
        // Null for a row with number 0. The two cases such a row may use, kZero and kEmpty, don't
        // touch f.
        const Field *f = field_of(r.field);
        bool ok = true;
        switch (r.put) {
        case Put::kText: {
            int len = 0;
            const char *v = row_text(op, f, &len);
            ok = put_field(d, v, len);
            break;
        }
        case Put::kAbove0: {
            const int v = row_int(op, f);
            ok = v > 0 ? put_int(d, v, 1) : put_field(d, nullptr, 0);
            break;
        }
        case Put::kAtLeast0: {
            const int v = row_int(op, f);
            ok = v >= 0 ? put_int(d, v, 1) : put_field(d, nullptr, 0);
            break;
        }
        case Put::kAlways:
            ok = put_int(d, row_int(op, f), 1);
            break;
        case Put::kFour: {
            const int v = row_int(op, f);
            ok = v >= 0 ? put_int(d, v, 4) : put_field(d, nullptr, 0);
            break;
        }
        case Put::kTwo: {
            const int v = row_int(op, f);
            ok = v >= 0 ? put_int(d, v, 2) : put_field(d, nullptr, 0);
            break;
        }
        case Put::kZero:
            ok = put_field(d, "0", 1);
            break;
        case Put::kEmpty:
            ok = put_field(d, nullptr, 0);
            break;
        }
        if (!ok) return -1;
    }
    return 0;
}

// An operation the encoder doesn't cover is not an error here: nothing is appended and the result
// is 0, so ucp_op_encode goes on to frame a record without data.
int encode_request(ucp_op_t *op, int type) {
    const Operation *o = operation_of(type);
    if (o == nullptr || !o->encodes) return 0;
    return encode_layout(op, o->layout);
}

// ---- the reader of the connection -----------------------------------------------------------

// The child's stream read with the deadline alone, until the engine's
// interruptible read is installed (ucp_set_reader): it ends before the stop
// byte, which stays in the stream.
int builtin_read(connectorchild_t *cc, vbuf_t *buf, int len, int stop, deadline_t *deadline) {
    // The result follows the rule the callers test for: 0 when all len bytes arrived, above 0 for
    // the number still missing, below 0 for a failure. With 14 bytes wanted and 10 read before the
    // stop byte, it is 4.
    if (len <= 0) return 0;
    if (cc == nullptr || buf == nullptr) return -2;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return -2;
    const int rc = xbread_before(fb, buf, len, stop, deadline, nullptr);
    // Given back on the failing path as well as the good one, since the result is looked at only
    // afterwards.
    fd_fb_release(cc->FD, fb);
    return rc == -2 ? -2 : len - rc;
}

// The reader may be replaced while other threads are reading records. The release store in
// ucp_set_reader pairs with the acquire loads, so a thread that sees the new function also sees
// what was set up before it was installed.
std::atomic<ucp_read_func_t> g_reader{builtin_read};

// A record is read whole within the reader's one second, counted from its
// STX; one cut short ends there, and the next read starts at the next STX.
constexpr int kRecordTenths = 10;

// Skips input up to and including STX, sets *record to the record's
// deadline and reads the 14 header bytes into op.  A header cut short by
// the deadline or by the next record's STX gives -1.
int read_header(connectorchild_t *cc, ucp_op_t *op, const deadline_t *deadline, deadline_t *record) {
    static const char *const kFn = "ucp_read_header";
    if (cc == nullptr || op == nullptr) return -2;
    // Waiting for a record to begin is bound by the caller's deadline. The record's own time
    // starts only once STX has been found, so an idle connection doesn't use it up.
    int rc = fd_skip_until(cc->FD, UCP_STX, deadline);
    if (rc < 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Read failed (%d), errno %d\n", kFn, cc->nameno, rc, errno);
        return rc;
    }
    deadline_init(kRecordTenths, record);
    char storage[2 * UCP_HEADER_SIZE];
    vbuf_t head;
    vbuf_initbuf(&head, storage, sizeof storage);
    const ucp_read_func_t reader = g_reader.load(std::memory_order_acquire);
    // With STX as the stop byte, a header cut short by a new record doesn't swallow the start of
    // that record, and the next call can pick it up.
    rc = reader(cc, &head, UCP_HEADER_SIZE, UCP_STX, record);
    char bytes[UCP_HEADER_SIZE];
    // The bytes are copied out before head is released, and only when rc is 0, because only then
    // are all 14 of them there.
    if (rc == 0) memcpy(bytes, vbuf_tostring(&head), sizeof bytes);
    vbuf_freeptr(&head);
    if (rc < 0) return rc;
    if (rc > 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s header cut short, %d of %d bytes missing\n", kFn, cc->nameno, rc,
              UCP_HEADER_SIZE);
        return -1;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s <%.*s>\n", kFn, cc->nameno, UCP_HEADER_SIZE, bytes);
    return ucp_parse_header(cc, bytes, op);
}

}  // namespace

extern "C" {

const int *const ucp_binaryfields = kNoBinaryFields;

// ---- record life ------------------------------------------------------------------------

void ucp_op_init(ucp_op_t *op, char *databuf, int datasize) {
    // Has to run before any other use of op. It sets the buffers up without releasing what they
    // held, so an op already in use must go through ucp_op_clear first. A databuf that is passed
    // in serves as storage for op->data and must live as long as op uses it.
    if (op == nullptr) return;
    op->header = ucp_header_t{0, 0, 0, 0};
    zrp_oh_init(&op->oh, 4);
    op->a_or_n = 0;
    if (databuf != nullptr && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
    for (const IntInit &i : kIntInit) op->*(i.slot) = i.value;
    for (TextSlot t : kTexts) vbuf_init0(&(op->*t));
}

// Releases the options, the data and the text slots. The header, a_or_n and the integer slots keep
// their values, so op needs ucp_op_init before it holds another record.
void ucp_op_clear(ucp_op_t *op) {
    if (op == nullptr) return;
    zrp_oh_destroy(&op->oh);
    vbuf_freeptr(&op->data);
    for (TextSlot t : kTexts) vbuf_freeptr(&(op->*t));
}

// ---- names ------------------------------------------------------------------------------

const char *ucp_opname(int operation) {
    // The result isn't null, so the log code can append it without a test. Types 50 and 59 have a
    // row but give "UNKNOWN" as well.
    const Operation *o = operation_of(operation);
    return o != nullptr ? o->name : "UNKNOWN";
}

// Null for a number without a row, unlike ucp_opname. The functions of the PDU log pass this to
// the zrp printers as the lookup for names.
const char *ucp_fieldname(int field) {
    const Field *f = field_of(field);
    return f != nullptr ? f->name : nullptr;
}

// ---- reading ------------------------------------------------------------------------------

int ucp_parse_header(connectorchild_t *cc, const char *buf, ucp_op_t *op) {
    // buf holds the header without its STX: digits 0 to 1 are the transaction number, 3 to 7 the
    // length, 9 is O or R and 11 to 12 the type. "07/00043/O/51/" gives trn 7, length 43, o_r 'O'
    // and operation 51. A wrong shape gives -2, and a header that has its shape but can't be used
    // gives -1.
    static const char *const kFn = "ucp_parse_header";
    if (buf == nullptr || op == nullptr) return -1;
    char hex[2 * UCP_HEADER_SIZE + 1];
    // Done before the fields are looked at. The message shows the bytes in hexadecimal because
    // they may not be printable.
    for (int i = 0; i < UCP_HEADER_SIZE; ++i) {
        const auto c = static_cast<unsigned char>(buf[i]);
        if (c < 0x20 || c > 0x7E) {
            hex_encode2(hex, buf, UCP_HEADER_SIZE);
            CCLOG(cc, XLOG_WARNING, "%s: %s corrupted UCP header at pos %d: %s\n", kFn, cc_nameno(cc), i, hex);
            return -2;
        }
    }
    for (int pos : {2, 8, 10}) {
        if (buf[pos] != '/') {
            hex_encode2(hex, buf, UCP_HEADER_SIZE);
            CCLOG(cc, XLOG_DEBUG, "%s: %s missing slash at pos %d: %s\n", kFn, cc_nameno(cc), pos, hex);
            return -2;
        }
    }
    // With the first digit held to 6 or below, the length is at most 69999, which bounds what the
    // readers are asked to fetch for a body.
    if (buf[3] < '0' || buf[3] > '6') return -2;
    for (int i = 4; i < 8; ++i)
        if (!is_digit(buf[i])) return -2;
    // All five places are known to be digits by now, so to_int can't meet a sign or stop early.
    // "00043" gives 43.
    const int len = to_int(buf + 3, buf + 8);
    // Anything else in these places would give a number outside 0..99, which
    // must never index the table of transaction numbers: the record is
    // dropped here (its body is skipped with the search for the next STX).
    if (!is_digit(buf[0]) || !is_digit(buf[1]) || !is_digit(buf[11]) || !is_digit(buf[12])) {
        hex_encode2(hex, buf, UCP_HEADER_SIZE);
        CCLOG(cc, XLOG_DEBUG, "%s: %s transaction number or type not decimal: %s\n", kFn, cc_nameno(cc), hex);
        return -1;
    }
    // The header is stored only after the places have been checked, so the refusals above leave
    // op->header untouched. A length that is too small is refused below with the header already
    // filled in.
    op->header.trn = 10 * (buf[0] - '0') + (buf[1] - '0');
    op->header.operation = 10 * (buf[11] - '0') + (buf[12] - '0');
    op->header.o_r = buf[9];
    op->header.datalen = len;
    // No room for the checksum: nothing of such a body is read.
    if (len < UCP_MIN_LEN) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s length %d below %d\n", kFn, cc_nameno(cc), len, UCP_MIN_LEN);
        return -1;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s trn=%d len=%d o_r=%c operation=%d\n", kFn, cc_nameno(cc), op->header.trn, len,
          op->header.o_r, op->header.operation);
    return 0;
}

void ucp_parse_sm(const char *ptr, int len, vbuf_t *recipient, vbuf_t *scts) {
    // Both outputs are emptied first, so text without a colon, or no text at all, leaves them
    // empty instead of holding an earlier value. "12345:0101" gives "12345" and "0101"; only the
    // first colon splits, and later ones stay in scts. Either output may be null.
    if (recipient != nullptr) vbuf_init(recipient);
    if (scts != nullptr) vbuf_init(scts);
    if (ptr == nullptr || len <= 0) return;
    const auto *colon = static_cast<const char *>(memchr(ptr, ':', static_cast<size_t>(len)));
    if (colon == nullptr) return;
    if (recipient != nullptr) vbuf_append2(recipient, ptr, static_cast<int>(colon - ptr));
    if (scts != nullptr) vbuf_append2(scts, colon + 1, static_cast<int>(ptr + len - colon - 1));
}

int ucp_getfield(const char **pptr, const char *end, ucp_op_t *op, int key) {
    // Reads one field and moves *pptr past its slash. Being at the end already is an error, which
    // is how a record with too few fields is noticed. An empty field is no error: from "12//5/"
    // three calls get "12", nothing and "5", and a fourth gives -1. At a NUL the pointer stays
    // put, so the fields after it come out empty.
    if (pptr == nullptr || *pptr == nullptr || op == nullptr || *pptr >= end) return -1;
    const char *p = *pptr;
    const char *q = p;
    while (q < end && *q != '/' && *q != '\0') ++q;
    const int len = static_cast<int>(q - p);
    *pptr = q < end && *q == '/' ? q + 1 : q;
    // An empty field leaves its slot as it was, so op must come fresh from ucp_op_init if the
    // unset values are to mean anything.
    if (len == 0 || key == 0) return 0;
    // Only the first byte counts. ucp_parse_data later takes whatever isn't 'A' for a negative
    // reply.
    if (key == UCP_FIELD_ACKNAK) {
        op->a_or_n = p[0];
        return 0;
    }
    if (key == UCP_FIELD_SM_ADC_SCTS) {
        ucp_parse_sm(p, len, &op->field_adc, &op->field_scts);
        return 0;
    }
    const Field *f = field_of(key);
    // Slots take fields that have one and aren't flagged. All the rest, including a number that
    // isn't in kFields, drops through to the option list as text, even when the slot of the field
    // is an integer.
    if (f != nullptr && (f->flags & kOptionOnRead) == 0) {
        if (f->text != nullptr) {
            vbuf_t *slot = &(op->*(f->text));
            // The slot is emptied first, so reading a field again replaces its value and doesn't
            // lengthen it.
            vbuf_init(slot);
            vbuf_append2(slot, p, len);
            return 0;
        }
        if (f->num != nullptr) {
            op->*(f->num) = to_int(p, q);
            return 0;
        }
    }
    zrp_option_add2(&op->oh, key, p, len);
    return 0;
}

int ucp_parse_fields(ucp_op_t *op, const char **ptr, const char *end, const int *fields) {
    // Stops at the first field that can't be read, and the fields before it stay stored in op.
    // Fields left in the record after the table's end mark are not looked at and cause no error.
    if (op == nullptr || ptr == nullptr || fields == nullptr) return -1;
    for (; *fields != -1; ++fields)
        if (ucp_getfield(ptr, end, op, *fields) != 0) return -1;
    return 0;
}

int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int bodylen) {
    static const char *const kFn = "ucp_parse_data";
    if (op == nullptr || (data == nullptr && bodylen > 0)) return -1;
    // bodylen counts the data, the two checksum characters and, if it is there, ETX. A body of 30
    // bytes that ends in ETX has 27 bytes of data; without ETX it has 28.
    int datalen = bodylen - 2;
    if (bodylen > 0 && data[bodylen - 1] == UCP_ETX) datalen = bodylen - 3;
    if (datalen < 0) return -1;
    // From here on header.datalen means the data alone, whereas ucp_parse_header stored the length
    // given in the record. ucp_build_header expects the new meaning and adds UCP_MIN_LEN back.
    op->header.datalen = datalen;
    // A log-in carries its password: its body is never written to a log.
    const bool secret = carries_password(&op->header);
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation=%d o_r=%c len %d body \"%.*s\"\n", kFn, cc_nameno(cc),
          op->header.operation, op->header.o_r != 0 ? op->header.o_r : ' ', datalen,
          secret ? 12 : std::min(datalen, 512), secret ? "<not shown>" : data);
    const char *p = data;
    const char *end = data + datalen;
    const int type = op->header.operation;
    // In a reply the first field decides what follows, so it is read before a table is chosen. An
    // empty first field leaves a_or_n as it was, and on a fresh op that 0 takes the negative
    // branch.
    if (op->header.o_r == 'R') {
        if (ucp_getfield(&p, end, op, UCP_FIELD_ACKNAK) != 0) return -1;
        if (op->a_or_n != 'A') return ucp_parse_fields(op, &p, end, nak_params);
        // Positive replies differ by operation: some carry address and time stamp right after the
        // "A", some a plain text, and submit and delivery have MVP in between. For the rest only
        // the "A" is noted and the remaining data is ignored.
        switch (type) {
        case UCP_OP_CALL_INPUT:
        case UCP_OP_CALL_INPUT_SUPP:
            return ucp_getfield(&p, end, op, UCP_FIELD_SM_ADC_SCTS);
        case UCP_OP_MT_ALERT:
        case UCP_OP_SESSION_MANAGEMENT:
        case UCP_OP_PROVISIONING:
            return ucp_getfield(&p, end, op, UCP_FIELD_SM);
        case UCP_OP_SUBMIT:
        case UCP_OP_DELIVERY:
            return ucp_parse_fields(op, &p, end, submit_resp_params);
        default:
            return 0;
        }
    }
    const Operation *o = operation_of(type);
    // A request can't be split without a table, because the meaning of a field depends on its
    // position alone. Replies don't get here, so a reply of an operation without a table can still
    // be read.
    if (o == nullptr || o->params == nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no table for request type %d\n", kFn, cc_nameno(cc), type);
        return -1;
    }
    return ucp_parse_fields(op, &p, end, o->params);
}

int ucp_decode(ucp_op_t *op, const void *bytes, int len) {
    // Takes one complete record from memory, from STX on, without a connection. The parsers accept
    // the null connector child that is passed to them below.
    if (op == nullptr || bytes == nullptr || len < 1 + UCP_HEADER_SIZE) return -1;
    const auto *p = static_cast<const char *>(bytes);
    if (p[0] != UCP_STX) return -1;
    const int rc = ucp_parse_header(nullptr, p + 1, op);
    if (rc != 0) return rc;
    // The length in the header counts its own first 13 bytes but not STX, and its last slash was
    // already read with the header. A length of 43 leaves 43 - 13 = 30 bytes.
    const int bodylen = op->header.datalen - (UCP_HEADER_SIZE - 1);
    // The sizes must agree exactly, so trailing bytes are refused as well as missing ones. For the
    // length of 43, len has to be 1 + 14 + 30 = 45.
    if (len != 1 + UCP_HEADER_SIZE + bodylen) return -1;
    // The body goes into op->data, as it does when read from a connection, and the fields are
    // parsed from there.
    vbuf_init(&op->data);
    if (vbuf_append2(&op->data, p + 1 + UCP_HEADER_SIZE, bodylen) != bodylen) return -1;
    return ucp_parse_data(nullptr, op, vbuf_tostring(&op->data), bodylen);
}

void ucp_set_reader(ucp_read_func_t reader) {
    // Null puts the built-in reader back, so g_reader holds a function that can be called at any
    // time.
    g_reader.store(reader != nullptr ? reader : builtin_read, std::memory_order_release);
}

int ucp_read_header(connectorchild_t *cc, ucp_op_t *op, const deadline_t *deadline) {
    // The record's deadline is dropped on return. ucp_read_operation calls read_header directly
    // instead, because it needs that deadline for the body.
    deadline_t record;
    return read_header(cc, op, deadline, &record);
}

int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, const deadline_t *deadline) {
    static const char *const kFn = "ucp_read_operation";
    // Reads one whole record: header, body, then the split into fields. op must have been
    // initialised, since fields that are empty or missing keep the values it already holds.
    if (cc == nullptr || op == nullptr) return -2;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", kFn, cc->nameno);
    deadline_t record;
    int rc = read_header(cc, op, deadline, &record);
    if (rc != 0) return rc;
    // The data, the checksum and ETX.
    const int want = op->header.datalen - (UCP_HEADER_SIZE - 1);
    vbuf_init(&op->data);
    const ucp_read_func_t reader = g_reader.load(std::memory_order_acquire);
    // The header's deadline goes on counting here, so a slow header leaves less time for the body.
    rc = reader(cc, &op->data, want, UCP_STX, &record);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s fd_read_until max %d returned %d\n", kFn, cc->nameno, want,
          rc == 0 ? want : rc);
    if (rc < 0) return rc;
    if (rc > 0) {
        // The body stopped early at the deadline or at the STX of another record. Nothing of it is
        // parsed, so op has the header of this record but none of its fields.
        CCLOG(cc, XLOG_DEBUG, "%s: %s body cut short, %d of %d bytes missing\n", kFn, cc->nameno, rc, want);
        return -1;
    }
    return ucp_parse_data(cc, op, vbuf_tostring(&op->data), vbuf_length(&op->data));
}

// ---- writing ------------------------------------------------------------------------------

int ucp_build_header(vbuf_t *out, const ucp_header_t *header) {
    if (out == nullptr || header == nullptr) return vbuf_length(out);
    // Values outside their places wrap into them, so the header keeps its
    // shape: TT/LLLLL/O/OT.
    const int trn = ((header->trn % 100) + 100) % 100;
    // The remainder of a negative number is negative in C++, hence the added 100 and the second
    // remainder: -1 becomes 99 and 151 becomes 51.
    const int type = ((header->operation % 100) + 100) % 100;
    const int len = ((header->datalen + UCP_MIN_LEN) % 100000 + 100000) % 100000;
    // Thirteen bytes without a NUL. The slash that ends the header is left to ucp_op_build_record.
    char text[UCP_HEADER_SIZE - 1];
    // format_int writes backwards from the pointer it gets, so text + 2 fills places 0 and 1. The
    // wrapping above matters here: a number with more digits would run over the places before it.
    format_int(text + 2, trn, 2);
    text[2] = '/';
    format_int(text + 8, len, 5);
    text[8] = '/';
    text[9] = header->o_r != 0 ? header->o_r : 'O';
    text[10] = '/';
    format_int(text + 13, type, 2);
    return vbuf_append2(out, text, static_cast<int>(sizeof text));
}

int ucp_op_build_record(ucp_header_t *header, vbuf_t *out, const vbuf_t *data) {
    if (header == nullptr || out == nullptr) return -1;
    const int datalen = vbuf_length(data);
    // Refused before header or out is touched, so the caller's earlier contents survive this
    // failure.
    if (datalen + UCP_MIN_LEN > UCP_MAX_LEN) return -1;
    // Has to be set before ucp_build_header, which takes the length from the header. The caller's
    // header is changed by this.
    header->datalen = datalen;
    // out is emptied before data is copied, so the two must not be the same buffer.
    vbuf_init(out);
    vbuf_ensure(out, datalen + UCP_MIN_LEN + 2);
    vbuf_appendbyte(out, UCP_STX);
    ucp_build_header(out, header);
    vbuf_appendbyte(out, '/');
    if (datalen > 0) vbuf_append2(out, vbuf_tostring(data), datalen);
    // The order is fixed: the checksum covers what stands between STX and itself, so it comes
    // after the last data byte and before ETX, which isn't part of it.
    append_checksum(out, 1);
    return vbuf_appendbyte(out, UCP_ETX);
}

int ucp_build_record(connectorchild_t *cc, vbuf_t *out, ucp_header_t *header, const vbuf_t *data) {
    const int rc = ucp_op_build_record(header, out, data);
    // A log-in request isn't traced because its data holds the password. For other records the
    // trace leaves out STX and ETX, hence the start at 1 and the length less 2.
    if (rc > 0 && !carries_password(header))
        CCLOG(cc, XLOG_DEBUG, "%s: %s buf=<%.*s>\n", "ucp_build_record", cc_nameno(cc), vbuf_length(out) - 2,
              vbuf_tostring(out) + 1);
    return rc;
}

int ucp_op_encode_addresses(ucp_op_t *op) {
    // Appends ADC, OADC and AC to op->data without emptying it, so a caller can build a body piece
    // by piece and add the message with ucp_op_encode_message.
    if (op == nullptr) return -1;
    return encode_layout(op, std::span<const Row>(kCallInput, 3));
}

int ucp_op_encode_message(ucp_op_t *op, int with_nb) {
    if (op == nullptr) return -1;
    vbuf_t *d = &op->data;
    // Writes the same forms as kAtLeast0, kFour and kText in the layouts but looks only at the
    // slots, so values kept as options are not used. An NB of 64 is written as "0064". Once ok is
    // false nothing more is appended.
    bool ok = op->field_mt >= 0 ? put_int(d, op->field_mt, 1) : put_field(d, nullptr, 0);
    if (ok && with_nb) ok = op->field_nb >= 0 ? put_int(d, op->field_nb, 4) : put_field(d, nullptr, 0);
    if (ok) ok = put_field(d, vbuf_tostring(&op->field_msg), vbuf_length(&op->field_msg));
    return ok ? 0 : -1;
}

// This and the next five append a request body to op->data by a fixed layout. They don't empty the
// buffer, look at header.operation or add a frame; ucp_op_encode does all three. The result is -1
// for a null op or a value that can't stand between slashes.
int ucp_op_encode_call_input(ucp_op_t *op) { return op != nullptr ? encode_layout(op, kCallInput) : -1; }
int ucp_op_encode_call_input_supp(ucp_op_t *op) { return op != nullptr ? encode_layout(op, kCallInputSupp) : -1; }
int ucp_op_encode_msg_transfer(ucp_op_t *op) { return op != nullptr ? encode_layout(op, kMsgTransfer) : -1; }
int ucp_op_encode_mt_alert(ucp_op_t *op) { return op != nullptr ? encode_layout(op, kMtAlert) : -1; }
int ucp_op_encode_op5x(ucp_op_t *op) { return op != nullptr ? encode_layout(op, kOp5x) : -1; }
int ucp_op_encode_bind(ucp_op_t *op) { return op != nullptr ? encode_layout(op, kBind) : -1; }

int ucp_append_ack(vbuf_t *out, const ucp_op_t *op, const vbuf_t *destaddr, const vbuf_t *scts) {
    if (out == nullptr || op == nullptr) return -1;
    // Remembered so that a refusal can take back the "A" and leave out as the caller passed it.
    const int start = vbuf_length(out);
    const int type = op->header.operation;
    // The long form has an empty field after the "A", where ucp_parse_data reads MVP in a submit
    // or delivery reply. A CALL_INPUT reply reads "A/12345:0101/", a SUBMIT reply
    // "A//12345:0101/".
    const bool short_form = type < 30 || type == UCP_OP_MT_ALERT || (type >= 60 && type <= 69);
    vbuf_append(out, short_form ? "A/" : "A//");
    bool ok = true;
    switch (type) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT:
    case UCP_OP_DELIVERY: {
        const int alen = vbuf_length(destaddr);
        const int slen = vbuf_length(scts);
        // Both values are checked before either is appended. An empty one passes, and the colon is
        // written even if both are empty, so ucp_parse_sm finds its separator on the other side.
        ok = (alen == 0 || framable(vbuf_tostring(destaddr), alen)) &&
             (slen == 0 || framable(vbuf_tostring(scts), slen));
        if (ok) {
            if (alen > 0) vbuf_append2(out, vbuf_tostring(destaddr), alen);
            vbuf_appendbyte(out, ':');
            if (slen > 0) vbuf_append2(out, vbuf_tostring(scts), slen);
        }
        break;
    }
    default:
        break;
    }
    if (!ok) {
        cut_to(out, start);
        return -1;
    }
    // Closes the address field, or gives an empty last field for the operations that report no
    // address: type 60 is answered with "A//".
    vbuf_appendbyte(out, '/');
    return 0;
}

void ucp_set_response_error(ucp_op_t *op, int ec, const char *sm) {
    // Only fills op in; ucp_op_encode with is_response set writes the record. The old text is
    // dropped even when sm is null. A text with a slash is accepted here but makes the encoding
    // fail later.
    if (op == nullptr) return;
    op->a_or_n = 'N';
    op->field_ec = ec;
    vbuf_init(&op->field_sm);
    if (sm != nullptr) vbuf_append(&op->field_sm, sm);
}

void ucp_set_response_error_int(ucp_op_t *op, int ec, int n) {
    // Long enough for any int: the lowest one takes 11 characters and the NUL.
    char text[16];
    snprintf(text, sizeof text, "%d", n);
    ucp_set_response_error(op, ec, text);
}

int ucp_op_encode(ucp_op_t *op, vbuf_t *out, int is_response) {
    // Builds the body in op->data and then frames it into out. The transaction number and the
    // operation come from op->header, so a reply encoded from the op of a request carries the same
    // number and type. For a positive reply, field_adc and field_scts supply the address and the
    // time stamp.
    if (op == nullptr || out == nullptr) return -1;
    vbuf_init(&op->data);
    int rc = 0;
    if (is_response) {
        if (op->a_or_n == 'A') {
            rc = ucp_append_ack(&op->data, op, &op->field_adc, &op->field_scts);
        } else {
            // A NUL where the N belongs would end the record early for most
            // readers: whatever was not an ACK goes out as a NACK.
            vbuf_append(&op->data, "N/");
            // An error code of 4 is written as "04"; 0 or less leaves the field empty.
            bool ok = op->field_ec > 0 ? put_int(&op->data, op->field_ec, 2) : put_field(&op->data, nullptr, 0);
            if (ok) ok = put_field(&op->data, vbuf_tostring(&op->field_sm), vbuf_length(&op->field_sm));
            rc = ok ? 0 : -1;
        }
    } else {
        rc = encode_request(op, op->header.operation);
    }
    // A half-written body must not stay behind in op->data. out hasn't been touched yet, so the
    // caller keeps what was in it.
    if (rc != 0) {
        vbuf_init(&op->data);
        return -1;
    }
    op->header.o_r = is_response ? 'R' : 'O';
    // Checked before framing, which empties out.
    if (vbuf_length(&op->data) + UCP_MIN_LEN > UCP_MAX_LEN) {
        vbuf_init(&op->data);
        return -1;
    }
    return ucp_op_build_record(&op->header, out, &op->data);
}

// ---- the PDU log ------------------------------------------------------------------------------

void ucp_pdudump_int(vbuf_t *out, int value, int key, int limit) {
    // The comparison is strict, so a value equal to the limit is left out; see DumpInt for how the
    // limits are chosen.
    if (value > limit) zrp_print_int(out, value, key, ucp_fieldname);
}

void ucp_pdudump_vbuf(vbuf_t *out, const vbuf_t *value, int key, int flag) {
    if (out == nullptr || vbuf_length(value) == 0) return;
    zrp_print_vbuf(out, value, key, ucp_fieldname, flag);
}

void ucp_pdudump_format(const ucp_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *fieldtext) {
    // Appends to the three texts without emptying them, so the caller passes them initialised. For
    // a submit reply optext becomes "51 (SUBMIT_SHORT_MESSAGE_RESP)".
    if (op == nullptr) return;
    const bool response = op->header.o_r == 'R';
    char text[64];
    snprintf(text, sizeof text, "%d (", op->header.operation);
    vbuf_append(optext, text);
    vbuf_append(optext, ucp_opname(op->header.operation));
    if (response) vbuf_append(optext, "_RESP");
    vbuf_appendbyte(optext, ')');

    snprintf(text, sizeof text, "trn:%d", op->header.trn);
    vbuf_append(trntext, text);
    // Requests have neither mark, since a_or_n stays 0 in them after ucp_op_init.
    if (op->a_or_n == 'A') vbuf_append(trntext, " ACK:A");
    if (op->a_or_n == 'N') vbuf_append(trntext, " NACK:N");

    snprintf(text, sizeof text, "datalen:%d", op->header.datalen);
    vbuf_append(fieldtext, text);
    // A negative reply carries only an error code and a text, so the log stops after these two.
    // The text is printed with the hex flag.
    if (response && op->a_or_n != 'A') {
        ucp_pdudump_int(fieldtext, op->field_ec, UCP_FIELD_EC, 0);
        ucp_pdudump_vbuf(fieldtext, &op->field_sm, UCP_FIELD_SM, ZRP_FLAG_HEX);
        return;
    }
    for (const DumpInt &d : kDumpInts) ucp_pdudump_int(fieldtext, op->*(field_of(d.field)->num), d.field, d.limit);
    for (int n : kDumpTexts) {
        const Field *f = field_of(n);
        const vbuf_t *v = &(op->*(f->text));
        // Tested here and not left to ucp_pdudump_vbuf, since otherwise an empty secret field
        // would be logged as if it had a value.
        if (vbuf_length(v) == 0) continue;
        if ((f->flags & kSecret) != 0) {
            // The value never reaches a log file or a pdulog row.
            vbuf_appendbyte(fieldtext, ' ');
            vbuf_append(fieldtext, f->name);
            vbuf_append(fieldtext, ":*");
            continue;
        }
        ucp_pdudump_vbuf(fieldtext, v, n, 0);
    }
    for (int i = 0; i < op->oh.noptions; ++i) {
        const zrp_option_t *o = op->oh.options[i];
        // Deleted options can still stand in the array, so they are stepped over, along with empty
        // places and keys that can't be field numbers.
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0) continue;
        const Field *f = field_of(o->key);
        // NPWD has no slot and arrives as an option, so the masking done for the text slots has to
        // be repeated here.
        if (f != nullptr && (f->flags & kSecret) != 0) {
            vbuf_appendbyte(fieldtext, ' ');
            vbuf_append(fieldtext, f->name);
            vbuf_append(fieldtext, ":*");
            continue;
        }
        vbuf_appendbyte(fieldtext, ' ');
        if (f != nullptr) {
            vbuf_append(fieldtext, f->name);
            vbuf_appendbyte(fieldtext, ':');
            zrp_option_print(o, fieldtext, 0);
        } else {
            // An option whose number isn't in kFields has no name, so its number is shown after a
            // question mark, as in "?480:", and its value is printed with the hex flag.
            snprintf(text, sizeof text, "?%d:", o->key);
            vbuf_append(fieldtext, text);
            zrp_option_print(o, fieldtext, ZRP_FLAG_HEX);
        }
    }
    ucp_pdudump_vbuf(fieldtext, &op->field_msg, UCP_FIELD_MSG, 0);
}

void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming) {
    if (cc == nullptr || op == nullptr) return;
    const int mask = connector_logpdu(cc);
    // Bit 1 of the mask asks for the log line and bit 2 for the database row. With neither set the
    // function returns before any text is built.
    if ((mask & 0x3) == 0) return;
    char opbuf[256], trnbuf[256], fieldbuf[4096];
    vbuf_t optext, trntext, fieldtext;
    vbuf_initbuf(&optext, opbuf, sizeof opbuf);
    vbuf_initbuf(&trntext, trnbuf, sizeof trnbuf);
    vbuf_initbuf(&fieldtext, fieldbuf, sizeof fieldbuf);
    ucp_pdudump_format(op, &optext, &trntext, &fieldtext);
    if ((mask & 0x1) != 0) {
        const connector_t *c = cc->connector;
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, rp_of(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s %s op:%s %s %s\n", cc->nameno, incoming ? "Read" : "Write", vbuf_tostring(&optext),
                 vbuf_tostring(&trntext), vbuf_tostring(&fieldtext));
    }
    if ((mask & 0x2) != 0) {
        // An ACK is stored as status 0 even if field_ec holds something. Otherwise it is the error
        // code, which is 0 for a request whose op was only initialised and filled.
        const int status = op->a_or_n == 'A' ? 0 : op->field_ec;
        connector_logpdu_db(cc, incoming, op->header.trn, status, vbuf_tostring(&optext), vbuf_tostring(&fieldtext));
    }
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&fieldtext);
}

}  // extern "C"
