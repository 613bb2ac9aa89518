/*
 * Turns the logged tail of one SMPP line into the entry's SMPP record. After the three header
 * numbers, each word is tried as an integer, a text and a hex field, then as an option kept in the
 * record's option list. One key also reaches beyond the record: the logged interface version is
 * stored in the session, where it decides how later PDUs are encoded. Words that match nothing are
 * logged and passed over.
 */
#include "replayrig/entry_smpp.h"

#include <cstdio>
#include <cstdlib>

#include "replayrig/entry_fields.h"
#include "replayrig/pdu_utils.h"
#include "replayrig/report.h"

namespace {

using Op = smpp_op_t;

// The names in the second column are for reports; only the first column is matched against the
// log. Each setter casts to the width of its field, so a larger logged number is cut down to fit.
const IntField<Op> kInts[] = {
    ZAV_INT_FIELD(Op, "ADDRNPI", "addr_npi", addr_npi),
    ZAV_INT_FIELD(Op, "ADDRTON", "addr_ton", addr_ton),
    ZAV_INT_FIELD(Op, "DATACODING", "data_coding", data_coding),
    ZAV_INT_FIELD(Op, "DESTADDRNPI", "destaddrnpi", destaddrnpi),
    ZAV_INT_FIELD(Op, "DESTADDRSUBUNIT", "dest_addr_subunit", dest_addr_subunit),
    ZAV_INT_FIELD(Op, "DESTADDRTON", "destaddrton", destaddrton),
    ZAV_INT_FIELD(Op, "DESTINATIONPORT", "destport", destport),
    ZAV_INT_FIELD(Op, "ESMCLASS", "esm_class", esm_class),
    ZAV_INT_FIELD(Op, "ERRORCODE", "error_code", error_code),
    ZAV_INT_FIELD(Op, "INTERFACEVERSION", "interface_version", interface_version),
    ZAV_INT_FIELD(Op, "MESSAGESTATE", "message_state", message_state),
    ZAV_INT_FIELD(Op, "MESSAGESTATE2", "message_state2", message_state2),
    ZAV_INT_FIELD(Op, "MOREMESSAGESTOSEND", "more_messages_to_send", more_messages_to_send),
    ZAV_INT_FIELD(Op, "PRIORITYFLAG", "priority_flag", priority_flag),
    ZAV_INT_FIELD(Op, "PROTOCOLID", "protocol_id", protocol_id),
    ZAV_INT_FIELD(Op, "QOSTIMETOLIVE", "qos_time_to_live", qos_time_to_live),
    ZAV_INT_FIELD(Op, "REGISTEREDDELIVERY", "registered_delivery", registered_delivery),
    ZAV_INT_FIELD(Op, "REPLACEIFPRESENT", "replace_if_present", replace_if_present),
    ZAV_INT_FIELD(Op, "SARMSGREFNUM", "sar_msg_ref_num", sar_msg_ref_num),
    ZAV_INT_FIELD(Op, "SARSEGMENTSEQNUM", "sar_segment_seqnum", sar_segment_seqnum),
    ZAV_INT_FIELD(Op, "SARTOTALSEGMENTS", "sar_total_segments", sar_total_segments),
    ZAV_INT_FIELD(Op, "SCINTERFACEVERSION", "sc_interface_version", sc_interface_version),
    ZAV_INT_FIELD(Op, "SMDEFAULTMSGID", "sm_default_msg_id", sm_default_msg_id),
    ZAV_INT_FIELD(Op, "SOURCEADDRNPI", "sourceaddrnpi", sourceaddrnpi),
    ZAV_INT_FIELD(Op, "SOURCEADDRTON", "sourceaddrton", sourceaddrton),
    ZAV_INT_FIELD(Op, "SOURCENETWORKTYPE", "source_network_type", source_network_type),
    ZAV_INT_FIELD(Op, "SOURCEPORT", "sourceport", sourceport),
    ZAV_INT_FIELD(Op, "USERMESSAGEREFERENCE", "user_message_reference", user_message_reference),
};

const TextField<Op> kTexts[] = {
    {"DESTADDR", "destaddr", &Op::destaddr},
    {"MESSAGEID", "messageid", &Op::messageid},
    {"PASSWORD", "password", &Op::password},
    {"RECEIPTEDMESSAGEID", "receipted_message_id", &Op::receipted_message_id},
    {"SCHEDULEDELIVERYTIME", "schedule_delivery_time", &Op::schedule_delivery_time},
    {"SERVICETYPE", "service_type", &Op::service_type},
    {"SOURCEADDR", "sourceaddr", &Op::sourceaddr},
    {"SYSTEMID", "system_id", &Op::system_id},
    // Taken as well, so that a bind that carries them compares equal.
    {"SYSTEMTYPE", "system_type", &Op::system_type},
    {"ADDRESSRANGE", "address_range", &Op::address_range},
    {"VALIDITYPERIOD", "validity_period", &Op::validity_period},
};

// These values are logged as hex digits and go through the hex setter, not the text one. A key
// moved between this table and the one above would have its value stored in the wrong form.
const TextField<Op> kHex[] = {
    {"BILLINGIDENTIFIER", "billing_id", &Op::billing_id},
    {"DESTSUBADDRESS", "dest_sub_address", &Op::dest_sub_address},
    {"ITSSESSIONINFO", "its_session_info", &Op::its_session_info},
    {"MESSAGEPAYLOAD", "message_payload", &Op::message_payload},
    {"NETWORKERRORCODE", "network_error_code", &Op::network_error_code},
    {"SHORTMESSAGE", "shortmessage", &Op::shortmessage},
    {"SOURCESUBADDRESS", "source_sub_address", &Op::source_sub_address},
};

// The option number under which USSDSERVICEOP is added to the option list, as it has no field in
// the tables.
constexpr int kUssdServiceOp = 1281;

// A decimal number as the scanner would read it (leading digits; 0 when
// there are none).
long decimal(const std::string &v) { return strtol(v.c_str(), nullptr, 10); }

}  // namespace

int entry_parse_smpp(entry_t *e, const std::string &tail, TCMAP *map) {
    static const char *const kFn = "entry_parse_smpp";
    Op *op = &e->smpp_op;
    op->header.command_id = static_cast<uint32_t>(e->protocol_op);
    int status = 0, trn = 0, datalen = 0, used = 0;
    // The count of numbers read tells how far the header went: 1 is the status, 2 adds the trn and
    // 3 adds the datalen. The %n does not count, and used is set only when all three were read.
    int got = sscanf(tail.c_str(), "status:%d trn:%d datalen:%d%n", &status, &trn, &datalen, &used);
    // Reading two numbers may mean that the datalen is "*". The helper then scans the header
    // again, sets any_datalen and moves used behind the "*", so that parsing goes on as with a
    // number.
    if (got == 2 && entry_scan_any_datalen(e, tail, "status:%*d trn:%*d datalen:*%n", &used)) got = 3;
    // Each header value is stored as soon as it is known, so a line cut short still yields its
    // status and trn.
    if (got >= 1) op->header.command_status = static_cast<uint32_t>(status);
    if (got >= 2) op->header.trn = trn;
    if (got >= 3 && !e->any_datalen) op->header.datalen = datalen;
    if (got < 3) return 0;
    // Lets the sender tell a logged datalen of 0, which asks for a bare header, from a line where
    // no datalen was read.
    e->has_datalen = 1;
    size_t pos = static_cast<size_t>(used);
    while (pos < tail.size() && tail[pos] == ' ') pos++;
    // A header with nothing after it is a complete line, for instance a response without a body.
    if (pos >= tail.size()) return 0;
    entry_for_each_pair(tail.substr(pos), [&](const std::string &rawkey, std::string value, bool pair) {
        const bool bang = !rawkey.empty() && rawkey[0] == '!';
        const std::string key = bang ? rawkey.substr(1) : rawkey;
        if (pair) file_update_string_with_macros(&value, map);
        for (const auto &f : kInts) {
            // Integer fields cannot be marked empty, so "!" before such a key leads to the report
            // at the end.
            if (key != f.key || bang) continue;
            f.set(op, decimal(value));
            // The logged version is one byte with a decimal digit in each half, and the session
            // wants the two digits as a plain number: 52 is 3 * 16 + 4 and becomes 34, 80 is 5 *
            // 16 + 0 and becomes 50. The sender passes this to the encoder for the PDUs that
            // follow. An entry without a session only fills its record.
            if (key == "SCINTERFACEVERSION" && e->instance != nullptr) {
                const long v = decimal(value);
                e->instance->smpp_interface_version = static_cast<int>(v / 16 * 10 + v % 16);
            }
            return;
        }
        for (const auto &f : kTexts) {
            if (key != f.key) continue;
            if (bang)
                pdu_set_text(&(op->*f.field), "", 0);
            else
                pdu_set_text(&(op->*f.field), value.data(), value.size());
            return;
        }
        for (const auto &f : kHex) {
            if (key != f.key || bang) continue;
            pdu_set_hex_field(&(op->*f.field), value);
            return;
        }
        if (key == "USSDSERVICEOP" && !bang) {
            zrp_option_addint(&op->oh, kUssdServiceOp, static_cast<int>(decimal(value)));
            return;
        }
        // "?number" carries an option with no name of its own: the digits after the '?' are the
        // option number and the value is its content in hex. The size check keeps a lone "?" from
        // being taken as an option.
        if (key.size() > 1 && key[0] == '?' && !bang) {
            hex_decode_to_oh(&op->oh, static_cast<int>(decimal(key.substr(1))), value.data(), value.size());
            return;
        }
        // Recognised only to be dropped, so that it is not reported as an unknown key; nothing of
        // it reaches the record.
        if (key == "SOURCEADDR_READABLE") return;
        prlog(0, "%s: next rc %d key %s value %s tail `%s'\n", kFn, pair ? 2 : 1, key.c_str(), value.c_str(),
              tail.c_str());
    });
    return 0;
}
