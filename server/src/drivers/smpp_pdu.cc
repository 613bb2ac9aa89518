// SMPP PDUs: the field, command and layout tables and everything driven
// from them (see smpp_pdu.h).
#include "drivers/smpp_pdu.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

#include "base/io.h"
#include "base/log.h"
#include "engine/connectorlog.h"
#include "engine/connectorstr.h"

namespace {

// ---- fields ---------------------------------------------------------------------

using NumSlot = int smpp_op_t::*;
using TextSlot = vbuf_t smpp_op_t::*;

// How a TLV's value is read (mandatory fields take their layout's type).
enum Form : unsigned char { kOctets, kByte, kShort, kInt };

// The flags combine. kHexInLog acts in two places: smpp_pdudump_format reads it for a text slot,
// and kBinaryFields collects the same keys for values kept as options, so a key prints the same
// way wherever its value ended up.
enum : unsigned {
    kOptionOnRead = 0x1,  // decoded into an option although it has a slot
    kHexInLog = 0x2,      // an option of this key is logged in hexadecimal
    kSecret = 0x4,        // logged as "*"
};

// A field has an integer slot, a text slot or neither. With neither, smpp_add_string and
// smpp_add_int put the value in the record's option list instead. The form matters only for TLVs,
// because take_tlv decides by it how many octets to read and whether to store a number or a
// string.
struct Field {
    int key;
    const char *name;
    Form form;
    NumSlot num;    // integer slot, or null
    TextSlot text;  // text slot, or null
    unsigned flags;
};

// These three helpers keep the slot pointers consistent: num leaves the text slot null, text
// leaves the integer slot null and option leaves both null. A num field is read as one byte unless
// its row names another form.
constexpr Field num(int key, const char *name, NumSlot slot, Form form = kByte, unsigned flags = 0) {
    return {key, name, form, slot, nullptr, flags};
}
constexpr Field text(int key, const char *name, TextSlot slot, unsigned flags = 0) {
    return {key, name, kOctets, nullptr, slot, flags};
}
constexpr Field option(int key, const char *name, Form form = kOctets, unsigned flags = 0) {
    return {key, name, form, nullptr, nullptr, flags};
}

using O = smpp_op_t;

// Every key the codec knows, ordered by key.
constexpr Field kFields[] = {
    num(SMPP_TAG_DEST_ADDR_SUBUNIT, "DESTADDRSUBUNIT", &O::dest_addr_subunit),
    option(SMPP_TAG_DEST_NETWORK_TYPE, "DESTNETWORKTYPE", kOctets, kHexInLog),
    option(SMPP_TAG_DEST_BEARER_TYPE, "DESTBEARERTYPE"),
    option(SMPP_TAG_DEST_TELEMATICS_ID, "DESTTELEMATICSID"),
    option(SMPP_TAG_SOURCE_ADDR_SUBUNIT, "SOURCEADDRSUBUNIT"),
    // Read as octets into an option; the data_sm encoder writes the slot.
    num(SMPP_TAG_SOURCE_NETWORK_TYPE, "SOURCENETWORKTYPE", &O::source_network_type, kOctets,
        kOptionOnRead | kHexInLog),
    option(SMPP_TAG_SOURCE_BEARER_TYPE, "SOURCEBEARERTYPE"),
    option(SMPP_TAG_SOURCE_TELEMATICS_ID, "SOURCETELEMATICSID"),
    num(SMPP_TAG_QOS_TIME_TO_LIVE, "QOSTIMETOLIVE", &O::qos_time_to_live, kInt),
    option(SMPP_TAG_PAYLOAD_TYPE, "PAYLOADTYPE", kByte),
    option(SMPP_TAG_ADDITIONAL_STATUS_INFO_TEXT, "ADDITIONALSTATUSINFOTEXT"),
    text(SMPP_TAG_RECEIPTED_MESSAGE_ID, "RECEIPTEDMESSAGEID", &O::receipted_message_id),
    option(SMPP_TAG_MS_MSG_WAIT_FACILITIES, "MSMSGWAITFACILITIES"),
    option(SMPP_TAG_PRIVACY_INDICATOR, "PRIVACYINDICATOR", kByte),
    text(SMPP_TAG_SOURCE_SUBADDRESS, "SOURCESUBADDRESS", &O::source_sub_address, kHexInLog),
    text(SMPP_TAG_DEST_SUBADDRESS, "DESTSUBADDRESS", &O::dest_sub_address, kHexInLog),
    num(SMPP_TAG_USER_MESSAGE_REFERENCE, "USERMESSAGEREFERENCE", &O::user_message_reference, kShort,
        kHexInLog),
    option(SMPP_TAG_USER_RESPONSE_CODE, "USERRESPONSECODE", kByte),
    num(SMPP_TAG_SOURCE_PORT, "SOURCEPORT", &O::sourceport, kShort),
    num(SMPP_TAG_DESTINATION_PORT, "DESTINATIONPORT", &O::destport, kShort),
    num(SMPP_TAG_SAR_MSG_REF_NUM, "SARMSGREFNUM", &O::sar_msg_ref_num, kShort),
    option(SMPP_TAG_LANGUAGE_INDICATOR, "LANGUAGEINDICATOR", kByte),
    num(SMPP_TAG_SAR_TOTAL_SEGMENTS, "SARTOTALSEGMENTS", &O::sar_total_segments),
    num(SMPP_TAG_SAR_SEGMENT_SEQNUM, "SARSEGMENTSEQNUM", &O::sar_segment_seqnum),
    num(SMPP_TAG_SC_INTERFACE_VERSION, "SCINTERFACEVERSION", &O::sc_interface_version),
    option(SMPP_TAG_CALLBACK_NUM_PRES_IND, "CALLBACKNUMPRESIND"),
    option(SMPP_TAG_CALLBACK_NUM_ATAG, "CALLBACKNUMATAG", kOctets, kHexInLog),
    option(SMPP_TAG_NUMBER_OF_MESSAGES, "NUMBEROFMESSAGES"),
    option(SMPP_TAG_CALLBACK_NUM, "CALLBACKNUM", kOctets, kHexInLog),
    option(SMPP_TAG_DPF_RESULT, "DPFRESULT"),
    option(SMPP_TAG_SET_DPF, "SETDPF", kByte),
    option(SMPP_TAG_MS_AVAILABILITY_STATUS, "MSAVAILABILITYSTATUS"),
    text(SMPP_TAG_NETWORK_ERROR_CODE, "NETWORKERRORCODE", &O::network_error_code, kHexInLog),
    text(SMPP_TAG_MESSAGE_PAYLOAD, "MESSAGEPAYLOAD", &O::message_payload, kHexInLog),
    option(SMPP_TAG_DELIVERY_FAILURE_REASON, "DELIVERYFAILUREREASON"),
    num(SMPP_TAG_MORE_MESSAGES_TO_SEND, "MOREMESSAGESTOSEND", &O::more_messages_to_send, kByte,
        kHexInLog),
    num(SMPP_TAG_MESSAGE_STATE, "MESSAGESTATE2", &O::message_state2),
    option(SMPP_TAG_USSD_SERVICE_OP, "USSDSERVICEOP", kByte),
    text(SMPP_TAG_BILLING_IDENTIFICATION, "BILLINGIDENTIFIER", &O::billing_id, kHexInLog),
    option(SMPP_TAG_DISPLAY_TIME, "DISPLAYTIME"),
    option(SMPP_TAG_SMS_SIGNAL, "SMSSIGNAL"),
    option(SMPP_TAG_MS_VALIDITY, "MSVALIDITY"),
    option(SMPP_TAG_ALERT_ON_MESSAGE_DELIVERY, "ALERTONMESSAGEDELIVERY"),
    option(SMPP_TAG_ITS_REPLY_TYPE, "ITSREPLYTYPE"),
    text(SMPP_TAG_ITS_SESSION_INFO, "ITSSESSIONINFO", &O::its_session_info, kHexInLog),
    text(SMPP_KEY_SYSTEMID, "SYSTEMID", &O::system_id),
    text(SMPP_KEY_PASSWORD, "PASSWORD", &O::password, kSecret),
    text(SMPP_KEY_SYSTEMTYPE, "SYSTEMTYPE", &O::system_type),
    num(SMPP_KEY_INTERFACEVERSION, "INTERFACEVERSION", &O::interface_version),
    num(SMPP_KEY_ADDRTON, "ADDRTON", &O::addr_ton),
    num(SMPP_KEY_SOURCEADDRTON, "SOURCEADDRTON", &O::sourceaddrton),
    num(SMPP_KEY_DESTADDRTON, "DESTADDRTON", &O::destaddrton),
    option(SMPP_KEY_ESMEADDRTON, "ESMEADDRTON", kByte),
    num(SMPP_KEY_ADDRNPI, "ADDRNPI", &O::addr_npi),
    num(SMPP_KEY_SOURCEADDRNPI, "SOURCEADDRNPI", &O::sourceaddrnpi),
    num(SMPP_KEY_DESTADDRNPI, "DESTADDRNPI", &O::destaddrnpi),
    option(SMPP_KEY_ESMEADDRNPI, "ESMEADDRNPI", kByte),
    // A bind's address range is kept as an option when read; the bind
    // encoder writes the slot.
    text(SMPP_KEY_ADDRESSRANGE, "ADDRESSRANGE", &O::address_range, kOptionOnRead),
    text(SMPP_KEY_SOURCEADDR, "SOURCEADDR", &O::sourceaddr),
    text(SMPP_KEY_DESTADDR, "DESTADDR", &O::destaddr),
    option(SMPP_KEY_ESMEADDR, "ESMEADDR"),
    text(SMPP_KEY_SERVICETYPE, "SERVICETYPE", &O::service_type),
    num(SMPP_KEY_ESMCLASS, "ESMCLASS", &O::esm_class),
    num(SMPP_KEY_PROTOCOLID, "PROTOCOLID", &O::protocol_id),
    num(SMPP_KEY_PRIORITYFLAG, "PRIORITYFLAG", &O::priority_flag),
    text(SMPP_KEY_SCHEDULEDELIVERYTIME, "SCHEDULEDELIVERYTIME", &O::schedule_delivery_time),
    text(SMPP_KEY_VALIDITYPERIOD, "VALIDITYPERIOD", &O::validity_period),
    num(SMPP_KEY_REGISTEREDDELIVERY, "REGISTEREDDELIVERY", &O::registered_delivery),
    num(SMPP_KEY_REPLACEIFPRESENT, "REPLACEIFPRESENT", &O::replace_if_present),
    num(SMPP_KEY_DATACODING, "DATACODING", &O::data_coding),
    num(SMPP_KEY_SMDEFAULTMSGID, "SMDEFAULTMSGID", &O::sm_default_msg_id),
    num(SMPP_KEY_SMLENGTH, "SMLENGTH", &O::sm_length),
    text(SMPP_KEY_SHORTMESSAGE, "SHORTMESSAGE", &O::shortmessage, kHexInLog),
    text(SMPP_KEY_MESSAGEID, "MESSAGEID", &O::messageid),
    option(SMPP_KEY_NUMBEROFDESTS, "NUMBEROFDESTS", kByte),
    option(SMPP_KEY_DESTFLAG, "DESTFLAG", kByte),
    option(SMPP_KEY_NOUNSUCCESS, "NOUNSUCCESS", kByte),
    option(SMPP_KEY_DLNAME, "DLNAME"),
    num(SMPP_KEY_MESSAGESTATE, "MESSAGESTATE", &O::message_state),
    option(SMPP_KEY_FINALDATE, "FINALDATE"),
    // The query response's error code is kept as an option when read; its
    // encoder writes the slot.
    num(SMPP_KEY_ERRORCODE, "ERRORCODE", &O::error_code, kByte, kOptionOnRead),
    text(SMPP_KEY_SOURCEADDR_READABLE, "SOURCEADDR_READABLE", &O::sourceaddr_readable),
};

// A key listed twice would let the later row win in kFieldIndex without notice, so repeats stop
// the build. The order is also what puts the list made from this table, kBinaryFields, in key
// order.
static_assert(std::is_sorted(std::begin(kFields), std::end(kFields),
                             [](const Field &a, const Field &b) { return a.key < b.key; }) &&
                  std::adjacent_find(std::begin(kFields), std::end(kFields),
                                     [](const Field &a, const Field &b) { return a.key == b.key; }) ==
                      std::end(kFields),
              "kFields must be ordered by key without repeats");

// Every PDU looks up dozens of fields: a direct index by key, made when
// the code is compiled, for the mandatory keys, the TLV tags below 0x1400
// and the one key that never goes on the wire.
constexpr uint8_t kNoField = 0xFF;
// Field positions are stored as uint8_t, with 0xFF meaning no field. The table must therefore stay
// below 255 rows, which the assertion after these constants checks.
constexpr int kMandatoryKeys = 0x40;
constexpr int kTlvKeys = 0x1400;
static_assert(std::size(kFields) < kNoField);

// Where a key sits in the index, or -1.
constexpr int index_pos(int key) {
    if (key >= 0 && key < kTlvKeys) return key;
    // The mandatory keys start at 0x10000, above the two-byte tag range, and are moved down behind
    // the TLV part. Key 0x10005, for example, lands at 0x1400 + 5 = 5125. A TLV tag read from the
    // wire is at most 0xFFFF, so it can never reach one of these fields.
    if (key >= 0x10000 && key < 0x10000 + kMandatoryKeys) return kTlvKeys + (key - 0x10000);
    if (key == SMPP_KEY_SOURCEADDR_READABLE) return kTlvKeys + kMandatoryKeys;
    return -1;
}

// Built by constant evaluation: a field whose key index_pos does not cover would index the array
// with -1 and fail to compile. Widening the key range therefore means changing index_pos and the
// array size together.
constexpr auto kFieldIndex = [] {
    std::array<uint8_t, kTlvKeys + kMandatoryKeys + 1> x{};
    x.fill(kNoField);
    for (size_t i = 0; i < std::size(kFields); ++i) x[index_pos(kFields[i].key)] = static_cast<uint8_t>(i);
    return x;
}();

// Tags from 0x1400 to 0xFFFF and keys without a row give null. Callers that take keys from the
// wire must handle that; the table-driven code may skip the check because the static assertions
// have proved its keys.
constexpr const Field *field_of(int key) {
    const int pos = index_pos(key);
    return pos >= 0 && kFieldIndex[pos] != kNoField ? &kFields[kFieldIndex[pos]] : nullptr;
}

// The keys logged in hexadecimal, ended by -1, in key order.
constexpr auto kBinaryFields = [] {
    // The matching rows are counted first so that the array has exactly one place more than there
    // are keys. That last place holds the -1 by which a reader of smpp_binaryfields finds the end.
    constexpr size_t n = std::count_if(std::begin(kFields), std::end(kFields),
                                       [](const Field &f) { return (f.flags & kHexInLog) != 0; });
    std::array<int, n + 1> out{};
    size_t i = 0;
    for (const Field &f : kFields)
        if (f.flags & kHexInLog) out[i++] = f.key;
    out[i] = -1;
    return out;
}();

// ---- body layouts ---------------------------------------------------------------------

constexpr int S = SMPP_VALUE_STRING;
constexpr int B = SMPP_VALUE_BYTE;
// Marks a row whose value is stored when read but written as an empty string or a zero byte. It
// also lets a row name a field without a slot, since the encoder then never looks at the slot.
constexpr int EMPTY = SMPP_ENCODE_EMPTY;

// Rows stand in wire order: an S row is text ended by NUL, a B row is one octet. The row with key
// -1 ends the table, and its second value tells parse_fields whether TLVs may follow; here it is
// 0, so octets after the address range are ignored.
constexpr smpp_parse_param_t bind_sm_params[] = {
    {SMPP_KEY_SYSTEMID, S, 0},      {SMPP_KEY_PASSWORD, S, 0}, {SMPP_KEY_SYSTEMTYPE, S, 0},
    {SMPP_KEY_INTERFACEVERSION, B, 0}, {SMPP_KEY_ADDRTON, B, 0}, {SMPP_KEY_ADDRNPI, B, 0},
    {SMPP_KEY_ADDRESSRANGE, S, 0},  {-1, 0, 0},
};
// The end row carries 1, so TLVs after the system id are read when the child's version is above
// 33. That is how the peer's sc_interface_version reaches the record.
constexpr smpp_parse_param_t bind_resp_params[] = {{SMPP_KEY_SYSTEMID, S, 0}, {-1, 1, 0}};
// The SMLENGTH row stands for two wire fields, the length octet and the short_message octets after
// it. Both parse_fields and encode_layout treat that key specially, which is why short_message has
// no row of its own.
constexpr smpp_parse_param_t submit_sm_params[] = {
    {SMPP_KEY_SERVICETYPE, S, 0},
    {SMPP_KEY_SOURCEADDRTON, B, 0},
    {SMPP_KEY_SOURCEADDRNPI, B, 0},
    {SMPP_KEY_SOURCEADDR, S, 0},
    {SMPP_KEY_DESTADDRTON, B, 0},
    {SMPP_KEY_DESTADDRNPI, B, 0},
    {SMPP_KEY_DESTADDR, S, 0},
    {SMPP_KEY_ESMCLASS, B, 0},
    {SMPP_KEY_PROTOCOLID, B, 0},
    {SMPP_KEY_PRIORITYFLAG, B, 0},
    {SMPP_KEY_SCHEDULEDELIVERYTIME, S, 0},
    {SMPP_KEY_VALIDITYPERIOD, S, 0},
    {SMPP_KEY_REGISTEREDDELIVERY, B, 0},
    {SMPP_KEY_REPLACEIFPRESENT, B, 0},
    {SMPP_KEY_DATACODING, B, 0},
    {SMPP_KEY_SMDEFAULTMSGID, B, EMPTY},
    {SMPP_KEY_SMLENGTH, B, 0},
    {-1, 1, 0},
};
// As submit_sm_params, but a deliver_sm's schedule, validity and default
// message are skipped whatever they hold, and the encoder sends them empty
// and no replacement: a deliver_sm never asks for one.
constexpr auto deliver_sm_params = [] {
    std::array<smpp_parse_param_t, std::size(submit_sm_params)> t{};
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = submit_sm_params[i];
        switch (t[i].key) {
        case SMPP_KEY_SCHEDULEDELIVERYTIME:
        case SMPP_KEY_VALIDITYPERIOD:
        case SMPP_KEY_SMDEFAULTMSGID:
            // The value type is kept although the key becomes 0: the decoder still needs it to
            // know whether to step over a NUL-ended string or a single octet, and the encoder
            // needs it to write the matching empty form.
            t[i] = {0, t[i].valuetype, EMPTY};
            break;
        case SMPP_KEY_REPLACEIFPRESENT:
            // Here the key stays, unlike the rows above, so a value received in a deliver_sm is
            // still stored in the record. Only the written octet is forced to zero.
            t[i].encode = EMPTY;
            break;
        default:
            break;
        }
    }
    return t;
}();
// data_sm has no length octet and no short_message; its text travels in the message_payload TLV.
// This is why the command table gives data_sm its TLVs whatever the interface version.
constexpr smpp_parse_param_t data_sm_params[] = {
    {SMPP_KEY_SERVICETYPE, S, 0}, {SMPP_KEY_SOURCEADDRTON, B, 0},     {SMPP_KEY_SOURCEADDRNPI, B, 0},
    {SMPP_KEY_SOURCEADDR, S, 0},  {SMPP_KEY_DESTADDRTON, B, 0},       {SMPP_KEY_DESTADDRNPI, B, 0},
    {SMPP_KEY_DESTADDR, S, 0},    {SMPP_KEY_ESMCLASS, B, 0},          {SMPP_KEY_REGISTEREDDELIVERY, B, 0},
    {SMPP_KEY_DATACODING, B, 0},  {-1, 1, 0},
};
constexpr smpp_parse_param_t deliver_data_resp_params[] = {{SMPP_KEY_MESSAGEID, S, 0}, {-1, 0, 0}};
constexpr smpp_parse_param_t query_sm_params[] = {
    {SMPP_KEY_MESSAGEID, S, 0},     {SMPP_KEY_SOURCEADDRTON, B, 0}, {SMPP_KEY_SOURCEADDRNPI, B, 0},
    {SMPP_KEY_SOURCEADDR, S, 0},    {-1, 0, 0},
};
// The final date has no text slot, so its row must be EMPTY to pass layout_ok. A received date is
// kept as an option, while a written response carries just the NUL.
constexpr smpp_parse_param_t query_resp_params[] = {
    {SMPP_KEY_MESSAGEID, S, 0},    {SMPP_KEY_FINALDATE, S, EMPTY}, {SMPP_KEY_MESSAGESTATE, B, 0},
    {SMPP_KEY_ERRORCODE, B, 0},    {-1, 0, 0},
};
constexpr smpp_parse_param_t cancel_sm_params[] = {
    {SMPP_KEY_SERVICETYPE, S, 0}, {SMPP_KEY_MESSAGEID, S, 0},  {SMPP_KEY_SOURCEADDRTON, B, 0},
    {SMPP_KEY_SOURCEADDRNPI, B, 0}, {SMPP_KEY_SOURCEADDR, S, 0}, {SMPP_KEY_DESTADDRTON, B, 0},
    {SMPP_KEY_DESTADDRNPI, B, 0}, {SMPP_KEY_DESTADDR, S, 0},   {-1, 0, 0},
};
constexpr smpp_parse_param_t replace_sm_params[] = {
    {SMPP_KEY_MESSAGEID, S, 0},
    {SMPP_KEY_SOURCEADDRTON, B, 0},
    {SMPP_KEY_SOURCEADDRNPI, B, 0},
    {SMPP_KEY_SOURCEADDR, S, 0},
    {SMPP_KEY_SCHEDULEDELIVERYTIME, S, 0},
    {SMPP_KEY_VALIDITYPERIOD, S, 0},
    {SMPP_KEY_REGISTEREDDELIVERY, B, 0},
    {SMPP_KEY_SMDEFAULTMSGID, B, EMPTY},
    {SMPP_KEY_SMLENGTH, B, 0},
    {-1, 0, 0},
};

// ---- TLVs the encoders add --------------------------------------------------------------

enum When : unsigned char {
    kNotEmpty,     // a text that is not empty
    kAtLeastZero,  // an integer of 0 or more
    kAboveZero,
    kNotZero,
    kAbove33,      // an interface version above 0x33 (wire form)
};

// For a text row, size 0, encode_tlv_rows looks at the length of the slot and not at the
// condition. For integer rows the condition must agree with the unset value in kIntInit, otherwise
// an unset slot would be sent as a real value.
struct TlvOut {
    int tag;
    int size;  // 1, 2 or 4 bytes from the integer slot; 0: the text slot's octets
    When when;
};

// A message's TLVs, in the order they are written.
constexpr TlvOut kMessageTlvs[] = {
    {SMPP_TAG_MESSAGE_PAYLOAD, 0, kNotEmpty},
    {SMPP_TAG_USER_MESSAGE_REFERENCE, 2, kAtLeastZero},
    {SMPP_TAG_SOURCE_PORT, 2, kAtLeastZero},
    {SMPP_TAG_DESTINATION_PORT, 2, kAtLeastZero},
    {SMPP_TAG_SAR_MSG_REF_NUM, 2, kAtLeastZero},
    {SMPP_TAG_SAR_TOTAL_SEGMENTS, 1, kAtLeastZero},
    {SMPP_TAG_SAR_SEGMENT_SEQNUM, 1, kAtLeastZero},
    {SMPP_TAG_DEST_ADDR_SUBUNIT, 1, kAboveZero},
    {SMPP_TAG_MORE_MESSAGES_TO_SEND, 1, kAtLeastZero},
    {SMPP_TAG_SOURCE_SUBADDRESS, 0, kNotEmpty},
    {SMPP_TAG_DEST_SUBADDRESS, 0, kNotEmpty},
    {SMPP_TAG_ITS_SESSION_INFO, 0, kNotEmpty},
    {SMPP_TAG_MESSAGE_STATE, 1, kNotZero},
    {SMPP_TAG_RECEIPTED_MESSAGE_ID, 0, kNotEmpty},
    {SMPP_TAG_NETWORK_ERROR_CODE, 0, kNotEmpty},
    {SMPP_TAG_BILLING_IDENTIFICATION, 0, kNotEmpty},
};
// data_sm adds these after the message's TLVs and options.
constexpr TlvOut kDataSmTlvs[] = {
    {SMPP_TAG_SOURCE_NETWORK_TYPE, 1, kAtLeastZero},
    {SMPP_TAG_QOS_TIME_TO_LIVE, 4, kAtLeastZero},
};
// The slot starts at 0, so a bind response carries this TLV only after a version above 0x33 was
// put in it. The comparison uses the wire form, where 3.4 is 0x34, and not the decimal 34 that
// encode_body compares for messages.
constexpr TlvOut kBindRespTlvs[] = {{SMPP_TAG_SC_INTERFACE_VERSION, 1, kAbove33}};

// ---- commands ---------------------------------------------------------------------------

enum class Tlvs : unsigned char {
    kNone,
    kMessage,   // kMessageTlvs and the options, from version 34 on
    kData,      // kMessageTlvs, the options and kDataSmTlvs, always
    kBindResp,  // kBindRespTlvs
};

// Without a layout a received body stays unparsed in the record's data buffer, and smpp_op_encode
// sends whatever that buffer holds. Without a layout there can be no encoder, which tables_ok
// checks.
struct Command {
    uint32_t id;
    const char *name;
    const smpp_parse_param_t *params;  // body layout, or null: no body parse
    bool encodes;                      // the layout drives an encoder
    bool empty_unless_ok;              // an error response has no body
    Tlvs tlvs;
};

// Ordered by command id.
constexpr Command kCommands[] = {
    {SMPP_BIND_RECEIVER, "BIND_RECEIVER", bind_sm_params, true, false, Tlvs::kNone},
    {SMPP_BIND_TRANSMITTER, "BIND_TRANSMITTER", bind_sm_params, true, false, Tlvs::kNone},
    {SMPP_QUERY_SM, "QUERY_SM", query_sm_params, true, false, Tlvs::kNone},
    {SMPP_SUBMIT_SM, "SUBMIT_SM", submit_sm_params, true, false, Tlvs::kMessage},
    {SMPP_DELIVER_SM, "DELIVER_SM", deliver_sm_params.data(), true, false, Tlvs::kMessage},
    {SMPP_UNBIND, "UNBIND", nullptr, false, false, Tlvs::kNone},
    {SMPP_REPLACE_SM, "REPLACE_SM", replace_sm_params, true, false, Tlvs::kNone},
    {SMPP_CANCEL_SM, "CANCEL_SM", cancel_sm_params, true, false, Tlvs::kNone},
    {SMPP_BIND_TRANSCEIVER, "BIND_TRANSCEIVER", bind_sm_params, true, false, Tlvs::kNone},
    {SMPP_OUTBIND, "OUTBIND", nullptr, false, false, Tlvs::kNone},
    {SMPP_ENQUIRE_LINK, "ENQUIRE_LINK", nullptr, false, false, Tlvs::kNone},
    {SMPP_SUBMIT_MULTI, "SUBMIT_MULTI", nullptr, false, false, Tlvs::kNone},
    {SMPP_ALERT_NOTIFICATION, "ALERT_NOTIFICATION", nullptr, false, false, Tlvs::kNone},
    {SMPP_DATA_SM, "DATA_SM", data_sm_params, true, false, Tlvs::kData},
    {SMPP_GENERIC_NACK, "GENERIC_NACK", nullptr, false, false, Tlvs::kNone},
    {SMPP_RESP | SMPP_BIND_RECEIVER, "BIND_RECEIVER_RESP", bind_resp_params, true, true,
     Tlvs::kBindResp},
    {SMPP_RESP | SMPP_BIND_TRANSMITTER, "BIND_TRANSMITTER_RESP", bind_resp_params, true, true,
     Tlvs::kBindResp},
    {SMPP_RESP | SMPP_QUERY_SM, "QUERY_SM_RESP", query_resp_params, true, false, Tlvs::kNone},
    // Only the message id is read from a submit_sm_resp, as from the others.
    {SMPP_RESP | SMPP_SUBMIT_SM, "SUBMIT_SM_RESP", deliver_data_resp_params, true, true, Tlvs::kNone},
    {SMPP_RESP | SMPP_DELIVER_SM, "DELIVER_SM_RESP", deliver_data_resp_params, true, true,
     Tlvs::kNone},
    {SMPP_RESP | SMPP_UNBIND, "UNBIND_RESP", nullptr, false, false, Tlvs::kNone},
    {SMPP_RESP | SMPP_REPLACE_SM, "REPLACE_SM_RESP", nullptr, false, false, Tlvs::kNone},
    {SMPP_RESP | SMPP_CANCEL_SM, "CANCEL_SM_RESP", nullptr, false, false, Tlvs::kNone},
    {SMPP_RESP | SMPP_BIND_TRANSCEIVER, "BIND_TRANSCEIVER_RESP", bind_resp_params, true, true,
     Tlvs::kBindResp},
    {SMPP_RESP | SMPP_ENQUIRE_LINK, "ENQUIRE_LINK_RESP", nullptr, false, false, Tlvs::kNone},
    {SMPP_RESP | SMPP_SUBMIT_MULTI, "SUBMIT_MULTI_RESP", nullptr, false, false, Tlvs::kNone},
    {SMPP_RESP | SMPP_DATA_SM, "DATA_SM_RESP", deliver_data_resp_params, true, true, Tlvs::kNone},
};

// A binary search, so it relies on kCommands being in ascending id order; the responses come last
// because their ids have the response bit set. An unknown id gives null, and its callers then use
// the name UNKNOWN, skip parsing or send the data as it stands.
constexpr const Command *command_of(uint32_t id) {
    const Command *it = std::lower_bound(std::begin(kCommands), std::end(kCommands), id,
                                         [](const Command &c, uint32_t i) { return c.id < i; });
    return it != std::end(kCommands) && it->id == id ? it : nullptr;
}

// Every table refers only to fields that exist and have the slot the
// table's use needs; checked when the code is compiled.
constexpr bool layout_ok(const smpp_parse_param_t *t, bool encodes) {
    // Key 0 rows need no field, since they are only stepped over or written empty. A slot of the
    // right kind is asked for only where the encoder really reads it, which it does without a null
    // check.
    for (; t->key != -1; ++t) {
        if (t->valuetype != S && t->valuetype != B) return false;
        if (t->key == 0) continue;
        const Field *f = field_of(t->key);
        if (f == nullptr) return false;
        if (!encodes || t->encode == EMPTY) continue;
        if (t->valuetype == S ? f->text == nullptr : f->num == nullptr) return false;
    }
    return true;
}
constexpr bool tlvs_ok(std::span<const TlvOut> rows) {
    for (const TlvOut &r : rows) {
        const Field *f = field_of(r.tag);
        // A tag goes out in two octets, so a mandatory key above 0xFFFF in a TLV table would be
        // cut to a different tag; it is turned down when the code is compiled.
        if (f == nullptr || r.tag > 0xFFFF) return false;
        if (r.size == 0 ? f->text == nullptr : f->num == nullptr) return false;
    }
    return true;
}
// The strict comparison of neighbouring ids rules out both disorder and repeats, either of which
// could make command_of miss a row or find the wrong one.
constexpr bool tables_ok() {
    for (size_t i = 0; i < std::size(kCommands); ++i) {
        const Command &c = kCommands[i];
        if (i > 0 && kCommands[i - 1].id >= c.id) return false;
        if (c.params != nullptr && !layout_ok(c.params, c.encodes)) return false;
        if (c.params == nullptr && c.encodes) return false;
    }
    return tlvs_ok(kMessageTlvs) && tlvs_ok(kDataSmTlvs) && tlvs_ok(kBindRespTlvs);
}
static_assert(tables_ok(), "an SMPP table names a field that is missing or has no slot");

// ---- the PDU log's items ------------------------------------------------------------------

// Integer items in their fixed order, each written when the value is above
// its limit.
struct DumpInt {
    int key;
    int limit;
};
// The limit separates an unset value from one worth logging. Data coding uses -1, so a real 0 is
// shown; priority uses 0, so the default is left out. Time to live uses INT_MIN because a received
// 0xFFFFFFFF becomes -1 as an int and should still be shown.
constexpr DumpInt kDumpInts[] = {
    {SMPP_KEY_ADDRTON, -1},
    {SMPP_KEY_ADDRNPI, -1},
    {SMPP_KEY_DATACODING, -1},
    {SMPP_KEY_DESTADDRNPI, -1},
    {SMPP_TAG_DEST_ADDR_SUBUNIT, 0},
    {SMPP_KEY_DESTADDRTON, -1},
    {SMPP_TAG_DESTINATION_PORT, -1},
    {SMPP_KEY_ESMCLASS, -1},
    {SMPP_KEY_INTERFACEVERSION, -1},
    {SMPP_KEY_MESSAGESTATE, 0},
    {SMPP_TAG_MESSAGE_STATE, 0},
    {SMPP_TAG_MORE_MESSAGES_TO_SEND, 0},
    {SMPP_KEY_PRIORITYFLAG, 0},
    {SMPP_KEY_PROTOCOLID, 0},
    {SMPP_TAG_QOS_TIME_TO_LIVE, INT_MIN},
    {SMPP_KEY_REGISTEREDDELIVERY, -1},
    {SMPP_KEY_REPLACEIFPRESENT, 0},
    {SMPP_TAG_SAR_MSG_REF_NUM, -1},
    {SMPP_TAG_SAR_SEGMENT_SEQNUM, -1},
    {SMPP_TAG_SAR_TOTAL_SEGMENTS, -1},
    {SMPP_TAG_SC_INTERFACE_VERSION, 0},
    {SMPP_KEY_SMDEFAULTMSGID, 0},
    {SMPP_KEY_SOURCEADDRNPI, -1},
    {SMPP_KEY_SOURCEADDRTON, -1},
    {SMPP_TAG_SOURCE_PORT, -1},
    {SMPP_TAG_USER_MESSAGE_REFERENCE, -1},
};
// Text items in their fixed order, each written when not empty.
constexpr int kDumpTexts[] = {
    SMPP_TAG_BILLING_IDENTIFICATION, SMPP_KEY_DESTADDR,     SMPP_TAG_DEST_SUBADDRESS,
    SMPP_TAG_ITS_SESSION_INFO,       SMPP_KEY_MESSAGEID,    SMPP_TAG_NETWORK_ERROR_CODE,
    SMPP_KEY_PASSWORD,               SMPP_TAG_RECEIPTED_MESSAGE_ID,
    SMPP_KEY_SCHEDULEDELIVERYTIME,   SMPP_KEY_SERVICETYPE,  SMPP_TAG_SOURCE_SUBADDRESS,
    SMPP_KEY_SOURCEADDR,             SMPP_KEY_SOURCEADDR_READABLE, SMPP_KEY_SYSTEMID,
    SMPP_KEY_SYSTEMTYPE,             SMPP_KEY_VALIDITYPERIOD,
};

// smpp_pdudump_format follows the field and slot pointers of both lists unchecked, so a key with a
// missing field or the wrong kind of slot must fail here, when compiled, rather than while a PDU
// is being logged.
constexpr bool dump_ok() {
    for (const DumpInt &d : kDumpInts)
        if (field_of(d.key) == nullptr || field_of(d.key)->num == nullptr) return false;
    for (int k : kDumpTexts)
        if (field_of(k) == nullptr || field_of(k)->text == nullptr) return false;
    return true;
}
static_assert(dump_ok(), "a PDU log item names a field without a slot");

// ---- record slots ------------------------------------------------------------------------

struct IntInit {
    NumSlot slot;
    int value;
};
// Slots where 0 is a legal value start at -1, so that "not set" stays distinct. The encoder does
// not make that distinction for mandatory octets: it writes the low eight bits, so a slot left at
// -1 goes out as 0xFF and has to be filled before encoding.
constexpr IntInit kIntInit[] = {
    {&O::addr_ton, -1},
    {&O::addr_npi, -1},
    {&O::data_coding, -1},
    {&O::dest_addr_subunit, 0},
    {&O::destaddrnpi, -1},
    {&O::destaddrton, -1},
    {&O::destport, -1},
    {&O::error_code, 0},
    {&O::esm_class, -1},
    {&O::interface_version, -1},
    {&O::message_state, 0},
    {&O::message_state2, 0},
    {&O::more_messages_to_send, -1},
    {&O::priority_flag, 0},
    {&O::protocol_id, 0},
    {&O::qos_time_to_live, INT_MIN},
    {&O::registered_delivery, -1},
    {&O::replace_if_present, 0},
    {&O::sar_msg_ref_num, -1},
    {&O::sar_segment_seqnum, -1},
    {&O::sar_total_segments, -1},
    {&O::sc_interface_version, 0},
    {&O::sm_default_msg_id, 0},
    {&O::sm_length, -1},
    {&O::sourceaddrnpi, -1},
    {&O::sourceaddrton, -1},
    {&O::source_network_type, -1},
    {&O::sourceport, -1},
    {&O::user_message_reference, -1},
};
// smpp_op_init and smpp_op_clear walk this list. A text slot added to the record has to be added
// here as well, or it would be used uninitialised and its memory would not be released.
constexpr TextSlot kTexts[] = {
    &O::address_range,      &O::billing_id,          &O::destaddr,
    &O::dest_sub_address,   &O::its_session_info,    &O::messageid,
    &O::message_payload,    &O::network_error_code,  &O::password,
    &O::receipted_message_id, &O::schedule_delivery_time, &O::service_type,
    &O::shortmessage,       &O::source_sub_address,  &O::sourceaddr,
    &O::sourceaddr_readable, &O::system_id,          &O::system_type,
    &O::validity_period,
};

// ---- bytes ----------------------------------------------------------------------------

inline uint32_t get16(const unsigned char *p) { return (uint32_t{p[0]} << 8) | p[1]; }
// Each octet is widened to unsigned before the shift; the pointer is to unsigned char, so an octet
// of 0x80 or more is not sign-extended into the higher ones. SMPP integers are big-endian,
// whatever the host uses.
inline uint32_t get32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void put16(vbuf_t *b, uint32_t v) {
    const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    vbuf_append2(b, bytes, 2);
}
inline void put32(vbuf_t *b, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    vbuf_append2(b, bytes, 4);
}

// Cuts the buffer back to an earlier length.
void cut_to(vbuf_t *b, int len) {
    if (vbuf_length(b) > len) vbuf_truncateat(b, vbuf_tostring(b) + len);
}

// ---- decoding ---------------------------------------------------------------------------

int child_version(const connectorchild_t *cc) {
    // Read atomically because another thread may set the version while a PDU is parsed. Without a
    // child the version counts as 0, so mandatory fields are still parsed but TLVs are not.
    return cc != nullptr ? __atomic_load_n(&cc->interfaceversion, __ATOMIC_RELAXED) : 0;
}

// One TLV value by the form its tag is read in; false ends the TLV loop.
bool take_tlv(smpp_op_t *op, int tag, const unsigned char *p, int len) {
    const Field *f = field_of(tag);
    // A tag without a field is taken as octets, so vendor TLVs are kept as options rather than
    // lost. For the integer forms a longer value is accepted and its first octets count: a kShort
    // of 00 05 FF gives 5. A shorter one yields false.
    switch (f != nullptr ? f->form : kOctets) {
    case kByte:
        if (len < 1) return false;
        smpp_add_int(op, tag, p[0]);
        return true;
    case kShort:
        if (len < 2) return false;
        smpp_add_int(op, tag, static_cast<int>(get16(p)));
        return true;
    case kInt:
        if (len < 4) return false;
        smpp_add_int(op, tag, static_cast<int>(get32(p)));
        return true;
    case kOctets:
        smpp_add_string(op, tag, reinterpret_cast<const char *>(p), len);
        return true;
    }
    return false;
}

// Walks the layout and the octets side by side; the result is -1 as soon as the body ends inside a
// mandatory field. Values stored up to that point stay in the record. Broken TLVs after the fields
// do not fail the PDU, because the count returned by smpp_get_optional_fields is not looked at.
int parse_fields(int version, const smpp_parse_param_t *t, smpp_op_t *op, const unsigned char *p,
                 const unsigned char *end) {
    for (; t->key != -1; ++t) {
        if (t->valuetype == SMPP_VALUE_STRING) {
            // The search stops at the end of the body, so a string without its NUL fails instead
            // of running on; with nothing left the search covers zero octets and fails too. An
            // empty string is stepped over without being stored, which leaves the slot as it was.
            const auto *nul = static_cast<const unsigned char *>(memchr(p, 0, static_cast<size_t>(end - p)));
            if (nul == nullptr) return -1;
            if (t->key > 0 && nul > p)
                smpp_add_string(op, t->key, reinterpret_cast<const char *>(p), static_cast<int>(nul - p));
            p = nul + 1;
            continue;
        }
        if (p >= end) return -1;
        const int v = *p++;
        if (t->key > 0) smpp_add_int(op, t->key, v);
        if (t->key == SMPP_KEY_SMLENGTH && v > 0) {
            // The announced length is compared with what is left before anything is copied: a
            // length of 5 with 3 octets remaining ends the parse with -1. For length 0 no text is
            // stored and the next field follows directly.
            if (end - p < v) return -1;
            smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, reinterpret_cast<const char *>(p), v);
            p += v;
        }
    }
    // t is the end row: its valuetype says whether TLVs may follow.
    if (t->valuetype != 0 && version > 33) smpp_get_optional_fields(nullptr, op, p, end);
    return 0;
}

// An unknown command, or one without a layout, counts as parsed and its octets stay in the data
// buffer. The version decides only whether TLVs are read.
int parse_body(smpp_op_t *op, int version) {
    const Command *c = command_of(op->header.command_id);
    if (c == nullptr || c->params == nullptr) return 0;
    // The three binds share one layout, so comparing the table's address recognises them all. The
    // value is a default that the body's own version octet replaces; it remains only when the body
    // ends before that octet.
    if (c->params == bind_sm_params) op->interface_version = 0x33;
    const auto *data = reinterpret_cast<const unsigned char *>(vbuf_tostring(&op->data));
    const int rc = parse_fields(version, c->params, op, data, data + vbuf_length(&op->data));
    // Senders often count the string's NUL into the TLV value.
    vbuf_chop(&op->receipted_message_id, 0);
    return rc;
}

// ---- encoding ---------------------------------------------------------------------------

bool holds(When when, int v) {
    switch (when) {
    case kAtLeastZero:
        return v >= 0;
    case kAboveZero:
        return v > 0;
    case kNotZero:
        return v != 0;
    case kAbove33:
        return v > 0x33;
    case kNotEmpty:
        break;
    }
    return false;
}

// Slots and sizes are used unchecked because tlvs_ok has verified them. On failure the TLVs
// written before the failing one remain in the buffer, so a caller that goes on using the buffer
// must cut it back itself.
int encode_tlv_rows(const smpp_op_t *op, vbuf_t *b, std::span<const TlvOut> rows) {
    for (const TlvOut &r : rows) {
        const Field *f = field_of(r.tag);
        int rc = 0;
        if (r.size == 0) {
            const vbuf_t *v = &(op->*(f->text));
            if (vbuf_length(v) > 0) rc = smpp_encode_optional_vbuf(b, r.tag, v);
        } else {
            const int v = op->*(f->num);
            if (!holds(r.when, v)) continue;
            if (r.size == 1)
                rc = smpp_encode_optional_byte(b, r.tag, v);
            else if (r.size == 2)
                rc = smpp_encode_optional_short(b, r.tag, v);
            else
                rc = smpp_encode_optional_int(b, r.tag, v);
        }
        if (rc < 0) return -1;
    }
    return 0;
}

// An empty row still writes its NUL or zero octet: mandatory fields are recognised by position
// alone, and leaving one out would shift everything after it. The sm_length slot is not read here;
// the octet comes from the actual text, so the two cannot disagree.
int encode_layout(smpp_op_t *op, const smpp_parse_param_t *t) {
    vbuf_t *b = &op->data;
    for (; t->key != -1; ++t) {
        const bool empty = t->key == 0 || t->encode == SMPP_ENCODE_EMPTY;
        if (!empty && t->key == SMPP_KEY_SMLENGTH) {
            if (smpp_add_shortmessage(op) < 0) return -1;
            continue;
        }
        const Field *f = empty ? nullptr : field_of(t->key);
        if (t->valuetype == SMPP_VALUE_STRING)
            smpp_add_field_vbuf(b, f != nullptr ? &(op->*(f->text)) : nullptr);
        else
            smpp_add_field_byte(b, f != nullptr ? op->*(f->num) : 0);
    }
    return 0;
}

// A refused response is sent as a bare header. The version here is the decimal form, 33 or 34, so
// a submit_sm or deliver_sm below 34 gets its mandatory fields and no TLV; a text placed in
// message_payload is then not written, and the builder has to prevent that case.
int encode_body(smpp_op_t *op, const Command *c, int interface_version) {
    if (c->empty_unless_ok && op->header.command_status != 0) return 0;
    if (encode_layout(op, c->params) < 0) return -1;
    switch (c->tlvs) {
    case Tlvs::kNone:
        return 0;
    case Tlvs::kMessage:
        if (interface_version < 34) return 0;
        return smpp_op_encode_optionals(op, &op->data) < 0 ? -1 : 0;
    case Tlvs::kData:
        if (smpp_op_encode_optionals(op, &op->data) < 0) return -1;
        return encode_tlv_rows(op, &op->data, kDataSmTlvs);
    case Tlvs::kBindResp:
        return encode_tlv_rows(op, &op->data, kBindRespTlvs);
    }
    return 0;
}

// ---- reading ------------------------------------------------------------------------------

rotate_params_t *rp_of(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->rotate_params : nullptr;
}

// The child's stream read with the deadline alone, until the engine's
// interruptible read is installed (smpp_set_reader).
int builtin_read(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline) {
    // The result is the number of octets still missing, 0 when complete, or -2 on an error. If 16
    // are asked for and 6 arrive, the result is 10, from which smpp_read_header can tell a torn
    // header from a quiet line.
    if (len <= 0) return 0;
    if (cc == nullptr || buf == nullptr) return -2;
    if (vbuf_ensure(buf, len) < 0) return -2;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return -2;
    struct timeval initial = {0, 0};
    // The remaining time is noted before the first read, as it is the amount the deadline is set
    // back to once octets arrive. The reader therefore changes the caller's deadline, which is why
    // smpp_read_header and smpp_read_data pass a copy.
    if (deadline != nullptr) deadline_remains(deadline, &initial);
    const int target = vbuf_length(buf) + len;
    bool first = true;
    int result = 0;
    while (vbuf_length(buf) < target) {
        const int want = std::min(target - vbuf_length(buf), FB_BUFSIZE);
        const int rc = xbreadt(fb, buf->ptr + buf->len, -want, deadline);
        if (rc == -2) {
            result = -2;
            break;
        }
        if (rc <= 0) break;
        buf->len += static_cast<uint32_t>(rc);
        buf->ptr[buf->len] = '\0';
        if (first && deadline != nullptr && initial.tv_sec >= 0) {
            // The rest of a PDU gets the whole time again once it started.
            deadline_init_usecs(static_cast<int>(initial.tv_sec), static_cast<int>(initial.tv_usec),
                                deadline);
            first = false;
        }
    }
    // Reached by both ways out of the loop, so the stream buffer taken above is given back after
    // an error too. The earlier returns all happen before it is taken.
    fd_fb_release(cc->FD, fb);
    return result != 0 ? result : target - vbuf_length(buf);
}

// Set again by every SMPP connector's set-up, also while the sessions of
// connectors set up earlier read.
std::atomic<smpp_read_func_t> g_reader{builtin_read};

}  // namespace

// Lines about a child pass its connector's level check.
#define SMPP_LOG(cc, level, ...) xlog_cb(connectorchild_logcheck, (cc), rp_of(cc), (level), __VA_ARGS__)

extern "C" {

const int *const smpp_binaryfields = kBinaryFields.data();

// ---- record life ------------------------------------------------------------------------

void smpp_op_init(smpp_op_t *op, char *databuf, int datasize) {
    // Nothing the record held before is released, so this belongs on fresh memory or after
    // smpp_op_clear. A buffer passed in becomes the first storage of the body and has to live as
    // long as the record uses it.
    if (op == nullptr) return;
    op->header = smpp_header_t{0, 0, 0, 0};
    // Few PDUs carry a TLV without its own field, and a PDU is made for every
    // read and every answer: the option array comes with the first such TLV.
    op->oh = zrp_oh_t{nullptr, 0, 0, 0};
    if (databuf != nullptr && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
    for (const IntInit &i : kIntInit) op->*(i.slot) = i.value;
    for (TextSlot t : kTexts) vbuf_init0(&(op->*t));
}

void smpp_op_clear(smpp_op_t *op) {
    if (op == nullptr) return;
    zrp_oh_destroy(&op->oh);
    vbuf_freeptr(&op->data);
    for (TextSlot t : kTexts) vbuf_freeptr(&(op->*t));
}

// The slots must be initialised even in zeroed memory, because for many integers 0 is a real value
// and -1 means not set. The record belongs to the caller, who gives it back with smpp_op_free;
// null means that no memory was available.
smpp_op_t *smpp_op_create(void) {
    auto *op = static_cast<smpp_op_t *>(oqa_malloc(sizeof(smpp_op_t)));
    if (op != nullptr) smpp_op_init(op, nullptr, 0);
    return op;
}

void smpp_op_free(smpp_op_t *op) {
    if (op == nullptr) return;
    smpp_op_clear(op);
    oqa_free(op);
}

// message_payload wins over short_message when both are filled. The pointer refers to the record's
// own buffer, so it must not be freed and is not to be used after that slot is changed or the
// record is cleared.
const char *smpp_op_message(const smpp_op_t *op, int *len) {
    if (op == nullptr) {
        if (len != nullptr) *len = 0;
        return nullptr;
    }
    const vbuf_t *v = vbuf_length(&op->message_payload) > 0 ? &op->message_payload : &op->shortmessage;
    if (len != nullptr) *len = vbuf_length(v);
    return vbuf_tostring(v);
}

// ---- names ------------------------------------------------------------------------------

const char *smpp_opname(uint32_t command_id) {
    const Command *c = command_of(command_id);
    return c != nullptr ? c->name : "UNKNOWN";
}

const char *smpp_fieldname(int key) {
    const Field *f = field_of(key);
    return f != nullptr ? f->name : nullptr;
}

const smpp_parse_param_t *smpp_params(uint32_t command_id) {
    const Command *c = command_of(command_id);
    return c != nullptr ? c->params : nullptr;
}

// ---- writing ------------------------------------------------------------------------------

int smpp_build_header(vbuf_t *buf, const smpp_header_t *header, int len) {
    // The length passed in is the complete command_length, header included, and is written instead
    // of header->datalen, which counts the body alone. A body of 20 octets therefore needs 36
    // here, as smpp_build_record passes it.
    if (buf == nullptr || header == nullptr) return vbuf_length(buf);
    vbuf_ensure(buf, SMPP_HEADER_SIZE);
    put32(buf, static_cast<uint32_t>(len));
    put32(buf, header->command_id);
    put32(buf, header->command_status);
    put32(buf, static_cast<uint32_t>(header->trn));
    return vbuf_length(buf);
}

int smpp_build_record(vbuf_t *buf, const smpp_header_t *header, const vbuf_t *body) {
    if (buf == nullptr || header == nullptr) return vbuf_length(buf);
    vbuf_ensure(buf, SMPP_HEADER_SIZE + vbuf_length(body));
    smpp_build_header(buf, header, vbuf_length(body) + SMPP_HEADER_SIZE);
    return vbuf_appendbuf(buf, body);
}

// The record's data buffer serves as workspace: for a command with an encoder the old body, also
// one that was read, is dropped and rebuilt from the slots. The PDU is appended to buf only after
// the body succeeded, so on -1 buf is unchanged and nothing half-built can be sent.
int smpp_op_encode(smpp_op_t *op, vbuf_t *buf, int interface_version) {
    if (op == nullptr || buf == nullptr) return -1;
    const Command *c = command_of(op->header.command_id);
    if (c != nullptr && c->encodes) {
        vbuf_init(&op->data);
        if (encode_body(op, c, interface_version) < 0) {
            vbuf_init(&op->data);
            return -1;
        }
    }
    op->header.datalen = vbuf_length(&op->data);
    return smpp_build_record(buf, &op->header, &op->data);
}

// Writes the slot TLVs first and then the options. Either the whole set is added or, on failure,
// the buffer is cut back to its starting length, so the caller never sees part of a TLV list.
int smpp_op_encode_optionals(smpp_op_t *op, vbuf_t *buf) {
    if (op == nullptr || buf == nullptr) return -1;
    const int start = vbuf_length(buf);
    int rc = encode_tlv_rows(op, buf, kMessageTlvs);
    for (int i = 0; rc == 0 && i < op->oh.noptions; ++i) {
        const zrp_option_t *o = op->oh.options[i];
        // Keys above 0xFFFF are mandatory fields kept as options: no tag.
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0 || o->key > 0xFFFF) continue;
        // ussd_service_op is read into an integer option and so needs writing as one octet. Other
        // options go out only when they hold a string; one with an integer value is passed over.
        if (o->key == SMPP_TAG_USSD_SERVICE_OP)
            rc = smpp_encode_optional_byte(buf, o->key, zrp_option_getint(o, 0));
        else if (o->valuetype == ZRP_TYPE_STRING)
            rc = smpp_encode_optional_vbuf(buf, o->key, &o->vbuf);
        // The encoders return the new buffer length on success. Without turning that into 0, the
        // loop condition would end after the first option written.
        rc = rc < 0 ? -1 : 0;
    }
    if (rc < 0) {
        cut_to(buf, start);
        return -1;
    }
    return vbuf_length(buf);
}

// A negative length means the text is NUL-ended. A given length is an upper limit: the text also
// stops at a NUL inside it, because an embedded NUL would end the field early for the receiver and
// shift all that follows. Null or empty text gives just the closing NUL.
int smpp_add_field_string(vbuf_t *buf, const char *text, int len) {
    if (buf == nullptr) return 0;
    if (text != nullptr && len != 0) {
        const size_t n = len < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(len));
        vbuf_append2(buf, text, static_cast<int>(n));
    }
    return vbuf_appendbyte(buf, 0);
}

int smpp_add_field_vbuf(vbuf_t *buf, const vbuf_t *value) {
    return smpp_add_field_string(buf, vbuf_tostring(value), vbuf_length(value));
}

int smpp_add_field_byte(vbuf_t *buf, int v) { return vbuf_appendbyte(buf, v & 0xFF); }

// Writes n integers of the given size in network order from an array in host order; null data
// gives zeros. The values are fetched with memcpy, so the source needs no alignment. Any size
// other than 1, 2 or 4 adds nothing.
int smpp_add_field(vbuf_t *buf, const void *data, int n, int size) {
    if (buf == nullptr) return 0;
    if (n <= 0 || (size != 1 && size != 2 && size != 4)) return vbuf_length(buf);
    if (data == nullptr) return vbuf_memset(buf, 0, n * size);
    if (size == 1) return vbuf_append2(buf, data, n);
    vbuf_ensure(buf, n * size);
    for (int i = 0; i < n; ++i) {
        if (size == 2) {
            uint16_t v;
            memcpy(&v, static_cast<const char *>(data) + 2 * i, 2);
            put16(buf, v);
        } else {
            uint32_t v;
            memcpy(&v, static_cast<const char *>(data) + 4 * i, 4);
            put32(buf, v);
        }
    }
    return vbuf_length(buf);
}

// Writes the length octet and then the text: "Hello" becomes 05 48 65 6C 6C 6F. The check comes
// before the first write, so a refused text leaves the data buffer as it was.
int smpp_add_shortmessage(smpp_op_t *op) {
    if (op == nullptr) return -1;
    const int len = vbuf_length(&op->shortmessage);
    // One length octet: a longer text would run into the fields after it.
    if (len > 255) return -1;
    vbuf_appendbyte(&op->data, len);
    return vbuf_appendbuf(&op->data, &op->shortmessage);
}

// An empty value writes no TLV at all and is not an error. The product is formed in 64 bits so
// that large counts cannot wrap past the check against 0xFFFF, the most that the two length octets
// can express. The size has to be one smpp_add_field accepts, or the header would stand without
// its value.
int smpp_encode_optional_field(vbuf_t *buf, int tag, const void *data, int n, int size) {
    if (buf == nullptr) return -1;
    const int64_t total = int64_t{n} * size;
    if (total <= 0) return vbuf_length(buf);
    if (total > 0xFFFF) return -1;
    vbuf_ensure(buf, 4 + static_cast<int>(total));
    put16(buf, static_cast<uint32_t>(tag));
    put16(buf, static_cast<uint32_t>(total));
    return smpp_add_field(buf, data, n, size);
}

int smpp_encode_optional_byte(vbuf_t *buf, int tag, int value) {
    const uint8_t v = static_cast<uint8_t>(value);
    return smpp_encode_optional_field(buf, tag, &v, 1, 1);
}

// The value is cut to 16 bits and held in host order; smpp_add_field swaps it. Port 5000, or
// 0x1388, is written as the tag followed by 00 02 13 88.
int smpp_encode_optional_short(vbuf_t *buf, int tag, int value) {
    const uint16_t v = static_cast<uint16_t>(value);
    return smpp_encode_optional_field(buf, tag, &v, 1, 2);
}

int smpp_encode_optional_int(vbuf_t *buf, int tag, int value) {
    const uint32_t v = static_cast<uint32_t>(value);
    return smpp_encode_optional_field(buf, tag, &v, 1, 4);
}

int smpp_encode_optional_vbuf(vbuf_t *buf, int tag, const vbuf_t *value) {
    return smpp_encode_optional_field(buf, tag, vbuf_tostring(value), vbuf_length(value), 1);
}

// ---- reading ------------------------------------------------------------------------------

void smpp_parse_header(const unsigned char *bytes, smpp_header_t *header) {
    // The caller must supply 16 readable octets, as no length is passed. The length field counts
    // the header too: 36 gives a body of 20, while 10 gives -6, which the callers catch by
    // comparing it as unsigned with SMPP_MAX_DATALEN.
    if (bytes == nullptr || header == nullptr) return;
    // Modular: a command_length below 16 gives a negative length.
    header->datalen = static_cast<int>(get32(bytes) - SMPP_HEADER_SIZE);
    header->command_id = get32(bytes + 4);
    header->command_status = get32(bytes + 8);
    header->trn = static_cast<int>(get32(bytes + 12));
}

// Takes exactly one complete PDU: octets missing or left over give -1, an impossible length field
// gives 2 with the command id cleared. Only the data buffer is emptied here, so the record should
// be freshly initialised; otherwise slots keep old values for fields this PDU does not carry.
int smpp_decode(smpp_op_t *op, const void *bytes, int len, int interfaceversion) {
    if (op == nullptr || bytes == nullptr || len < SMPP_HEADER_SIZE) return -1;
    const auto *p = static_cast<const unsigned char *>(bytes);
    smpp_parse_header(p, &op->header);
    if (static_cast<unsigned>(op->header.datalen) > SMPP_MAX_DATALEN) {
        op->header.command_id = 0;
        return 2;
    }
    if (len - SMPP_HEADER_SIZE != op->header.datalen) return -1;
    vbuf_init(&op->data);
    if (op->header.datalen == 0) return 0;
    if (vbuf_append2(&op->data, p + SMPP_HEADER_SIZE, op->header.datalen) != op->header.datalen)
        return -1;
    return parse_body(op, interfaceversion);
}

int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op) {
    if (op == nullptr) return -1;
    return parse_body(op, child_version(cc));
}

int smpp_parse_fields(connectorchild_t *cc, const smpp_parse_param_t *table, smpp_op_t *op,
                      const unsigned char *data, int datalen) {
    if (table == nullptr || op == nullptr || datalen < 0 || (data == nullptr && datalen > 0))
        return -1;
    // Gives an empty body a real address, so that the search for a NUL and the pointer arithmetic
    // in parse_fields never work on null. A layout with mandatory fields then fails with -1 in the
    // ordinary way.
    static const unsigned char kNone = 0;
    if (data == nullptr) data = &kNone;
    return parse_fields(child_version(cc), table, op, data, data + datalen);
}

int smpp_get_optional_fields(connectorchild_t * /*cc*/, smpp_op_t *op, const unsigned char *data,
                             const unsigned char *end) {
    if (op == nullptr || data == nullptr || end == nullptr) return 0;
    int taken = 0;
    // A TLV header takes four octets, so one to three left over are ignored. With exactly four
    // left a TLV without a value can still be read.
    while (end - data > 3) {
        const int tag = static_cast<int>(get16(data));
        const int len = static_cast<int>(get16(data + 2));
        data += 4;
        // The length is checked against what remains before the value is touched. One that claims
        // too much, or is too short for its integer form, ends the loop; TLVs taken before it stay
        // in the record and are counted in the result.
        if (len > end - data || !take_tlv(op, tag, data, len)) break;
        data += len;
        taken++;
    }
    return taken;
}

// The slot is emptied before it is filled, so a repeated field replaces the earlier value instead
// of being joined to it. Keys without a text slot, unknown tags and fields marked kOptionOnRead go
// to the option list under their own key.
void smpp_add_string(smpp_op_t *op, int key, const char *bytes, int len) {
    if (op == nullptr) return;
    const Field *f = field_of(key);
    if (f != nullptr && f->text != nullptr && (f->flags & kOptionOnRead) == 0) {
        vbuf_t *slot = &(op->*(f->text));
        vbuf_init(slot);
        vbuf_append2(slot, bytes, len);
        return;
    }
    zrp_option_add2(&op->oh, key, bytes, len);
}

// Counterpart of smpp_add_string for numbers. A field marked kOptionOnRead leaves its slot
// untouched, so a value that was read does not appear in the slot from which the encoder writes.
void smpp_add_int(smpp_op_t *op, int key, int value) {
    if (op == nullptr) return;
    const Field *f = field_of(key);
    if (f != nullptr && f->num != nullptr && (f->flags & kOptionOnRead) == 0) {
        op->*(f->num) = value;
        return;
    }
    zrp_option_addint(&op->oh, key, value);
}

// Null brings back the built-in reader, so the stored pointer is never null and the read functions
// call it unchecked. The release here pairs with their acquire: a thread that sees the new reader
// also sees what was set up before it was installed.
void smpp_set_reader(smpp_read_func_t reader) {
    g_reader.store(reader != nullptr ? reader : builtin_read, std::memory_order_release);
}

// Returns 0 with the header filled, -1 when not one octet arrived, so the stream is still between
// two PDUs, and -2 when the position in the stream is lost. Other negative results of the reader
// are passed on as they are.
int smpp_read_header(connectorchild_t *cc, smpp_op_t *op, const deadline_t *deadline) {
    if (op == nullptr) return -1;
    char storage[2 * SMPP_HEADER_SIZE];
    vbuf_t raw;
    vbuf_initbuf(&raw, storage, sizeof storage);
    deadline_t d;
    if (deadline != nullptr) d = *deadline;
    const smpp_read_func_t reader = g_reader.load(std::memory_order_acquire);
    const int rc = reader(cc, &raw, SMPP_HEADER_SIZE, deadline != nullptr ? &d : nullptr);
    unsigned char bytes[SMPP_HEADER_SIZE];
    // Copied out before the buffer is released, and only after a complete read; after any other
    // result the array stays unset and the function returns before using it.
    if (rc == 0) memcpy(bytes, vbuf_tostring(&raw), sizeof bytes);
    vbuf_freeptr(&raw);
    if (rc < 0) return rc;
    // A header torn off after its first bytes cannot be resynchronised.
    if (rc > 0) return rc == SMPP_HEADER_SIZE ? -1 : -2;
    xpdudump(nullptr, bytes, SMPP_HEADER_SIZE);
    smpp_parse_header(bytes, &op->header);
    SMPP_LOG(cc, XLOG_DEBUG, "%s: %s len=%d command_id=%x command_status=%d trn=%d\n",
             "smpp_read_header", cc_nameno(cc), op->header.datalen, op->header.command_id,
             static_cast<int>(op->header.command_status), op->header.trn);
    return 0;
}

// Unlike the header read, even a body of which nothing arrived gives -2: its header has already
// been taken from the stream, so reading cannot resume at a PDU boundary. What the buffer held
// before is dropped.
int smpp_read_data(connectorchild_t *cc, vbuf_t *buf, int len, const deadline_t *deadline) {
    if (buf == nullptr) return -2;
    vbuf_init(buf);
    deadline_t d;
    if (deadline != nullptr) d = *deadline;
    const smpp_read_func_t reader = g_reader.load(std::memory_order_acquire);
    const int rc = reader(cc, buf, len, deadline != nullptr ? &d : nullptr);
    return rc == 0 ? 0 : -2;
}

// Runs header, length check, body and parse in that order and stops at the first that fails. After
// result 2 no body has been read, so the stream does not stand at the start of a PDU and the
// caller cannot simply read the next one.
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, const deadline_t *deadline) {
    static const char *const kFn = "smpp_read_operation";
    if (op == nullptr) return -1;
    SMPP_LOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, cc_nameno(cc));
    int rc = smpp_read_header(cc, op, deadline);
    if (rc != 0) return rc;
    // Taken as unsigned, a command_length below 16 is caught here too.
    if (static_cast<unsigned>(op->header.datalen) > SMPP_MAX_DATALEN) {
        SMPP_LOG(cc, XLOG_WARNING, "%s: %s invalid data length %d\n", kFn, cc_nameno(cc),
                 op->header.datalen);
        op->header.command_id = 0;
        return 2;
    }
    if (op->header.datalen == 0) return 0;
    // The body gets a deadline of its own and not the rest of the caller's. The caller's time
    // covers waiting for a PDU to begin and may be nearly used up when the header arrives.
    deadline_t body;
    deadline_init(10, &body);
    rc = smpp_read_data(cc, &op->data, op->header.datalen, &body);
    if (rc != 0) {
        SMPP_LOG(cc, XLOG_ERROR, "%s: %s read data failed for op %x trn %d ret %d\n", kFn,
                 cc_nameno(cc), op->header.command_id, op->header.trn, rc);
        return -2;
    }
    // By now the body has been taken from the stream in full, so when the parse fails the next
    // read still begins at a PDU header. The fields stored before the failure remain in the
    // record.
    rc = smpp_parse_data(cc, op);
    if (rc != 0) {
        SMPP_LOG(cc, XLOG_ERROR, "%s: %s parse data failed for op %x trn %d ret %d\n", kFn,
                 cc_nameno(cc), op->header.command_id, op->header.trn, rc);
        return rc;
    }
    return 0;
}

// ---- the PDU log ------------------------------------------------------------------------------

void smpp_pdudump_int(vbuf_t *buf, int value, int key, int limit) {
    if (value > limit) zrp_print_int(buf, value, key, smpp_fieldname);
}

void smpp_pdudump_vbuf(vbuf_t *buf, const vbuf_t *value, int key, int flags) {
    if (buf == nullptr || vbuf_length(value) == 0) return;
    zrp_print_vbuf(buf, value, key, smpp_fieldname, flags);
    vbuf_chop(buf, 0);
}

// Fills the separate texts that smpp_pdudump2 joins or stores. The status text may be left out by
// passing null, and without a record only the header's values are written. Message text comes last
// and is dropped when SMPP_PDUDUMP_NOTEXT is set, while addresses and the other fields are still
// shown.
void smpp_pdudump_format(const smpp_header_t *header, const smpp_op_t *op, int qepdu_flags,
                         vbuf_t *command, vbuf_t *status, vbuf_t *data) {
    if (header == nullptr) return;
    char text[64];
    snprintf(text, sizeof text, "0x%08x (", header->command_id);
    vbuf_append(command, text);
    vbuf_append(command, smpp_opname(header->command_id));
    vbuf_appendbyte(command, ')');
    if (status != nullptr) {
        snprintf(text, sizeof text, "status:%u trn:%d", header->command_status, header->trn);
        vbuf_append(status, text);
    }
    vbuf_append(data, "datalen:");
    vbuf_appendint(data, header->datalen);
    if (op == nullptr) return;
    for (const DumpInt &d : kDumpInts) smpp_pdudump_int(data, op->*(field_of(d.key)->num), d.key, d.limit);
    for (int key : kDumpTexts) {
        const Field *f = field_of(key);
        const vbuf_t *value = &(op->*(f->text));
        // Handled before the general printing, so that a secret shows only that it was present: a
        // filled password gives " PASSWORD:*", an empty one nothing. This hides neither its length
        // nor its value in hexadecimal only if secrets stay in kDumpTexts and keep their slot.
        if ((f->flags & kSecret) != 0 && vbuf_length(value) > 0) {
            // The value never reaches a log file or a pdulog row.
            vbuf_appendbyte(data, ' ');
            vbuf_append(data, f->name);
            vbuf_append(data, ":*");
            continue;
        }
        smpp_pdudump_vbuf(data, value, key, (f->flags & kHexInLog) != 0 ? ZRP_FLAG_HEX : 0);
    }
    zrp_print(&op->oh, data, smpp_fieldname, smpp_binaryfields);
    if ((qepdu_flags & SMPP_PDUDUMP_NOTEXT) == 0) {
        smpp_pdudump_vbuf(data, &op->message_payload, SMPP_TAG_MESSAGE_PAYLOAD, ZRP_FLAG_HEX);
        smpp_pdudump_vbuf(data, &op->shortmessage, SMPP_KEY_SHORTMESSAGE, ZRP_FLAG_HEX);
    }
}

void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming) {
    smpp_pdudump2(cc, header, op, incoming, 0);
}

void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags) {
    if (cc == nullptr || header == nullptr) return;
    // Bit 0x1 asks for a log line and bit 0x2 for a row through connector_logpdu_db; both may be
    // set. The mask is tested before any formatting, so a connector without PDU logging pays
    // almost nothing for the call.
    const int mask = connector_logpdu(cc);
    if ((mask & 0x3) == 0) return;
    char cmdbuf[64], statusbuf[64], databuf[2048];
    vbuf_t command, status, data;
    // The buffers start on the stack to spare an allocation for ordinary PDUs. A long message can
    // outgrow them, so each is released at the end even though it began in local storage.
    vbuf_initbuf(&command, cmdbuf, sizeof cmdbuf);
    vbuf_initbuf(&status, statusbuf, sizeof statusbuf);
    vbuf_initbuf(&data, databuf, sizeof databuf);
    smpp_pdudump_format(header, op, qepdu_flags, &command, (mask & 0x1) != 0 ? &status : nullptr,
                        &data);
    if ((mask & 0x1) != 0) {
        const connector_t *c = cc->connector;
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, rp_of(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s %s op:%s %s %s\n", cc->nameno, incoming ? "Read" : "Write",
                 vbuf_tostring(&command), vbuf_tostring(&status), vbuf_tostring(&data));
    }
    if ((mask & 0x2) != 0)
        connector_logpdu_db(cc, incoming, header->trn, static_cast<int>(header->command_status),
                            vbuf_tostring(&command), vbuf_tostring(&data));
    vbuf_freeptr(&command);
    vbuf_freeptr(&status);
    vbuf_freeptr(&data);
}

}  // extern "C"

// Limits a raw dump of binds and outbinds to the header, because their bodies carry the password
// in clear. A bind of 45 octets gives 16, and one shorter than a header keeps its own length.
// Other commands are dumped in full, so a new command that carries a secret has to be added here.
int smpp_record_dump_length(uint32_t command_id, int len) {
    switch (command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
    case SMPP_OUTBIND: return len < SMPP_HEADER_SIZE ? len : SMPP_HEADER_SIZE;
    default: return len;
    }
}
