// SMPP PDUs: every command encoded to and decoded from bytes written out by
// hand from the protocol's definition; truncated, over-long and malformed
// input under ASan on exact-size buffers; optional parameters; reading from
// a real connection; the PDU log line; and a session with zavsink's SMPP
// side as the peer.
#include "drivers/smpp_pdu.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hexstr.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/net_pair.h"
#include "tools/sink_client.h"

namespace {

// Runs as part of static initialisation, ahead of main and thus ahead of the tests.
const auto *const kEnv = zavtest::add_engine_environment();

using zavtest::hexstr;
using zavtest::unhex;

// ---- helpers ----------------------------------------------------------------------------

std::string be32(uint32_t v) {
    // Shifts by 24, 16, 8 and 0, so the high octet comes first whatever the machine's byte order.
    // The cast keeps the low eight bits: 2948 becomes 00 00 0B 84.
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
    return s;
}

// A PDU: the header (command_length counted here, independently of the
// codec) and the body.
std::string pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &body) {
    // The length counts the header too, so an empty body gives 16. Tests that need a wrong length
    // do not use this helper but put the header together with be32.
    return be32(static_cast<uint32_t>(16 + body.size())) + be32(id) + be32(status) + be32(seq) + body;
}

// Takes the length from the buffer, so octets after an embedded NUL take part in the comparisons.
std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// A record on the stack over a read-sized buffer, cleared with the object.
struct Op {
    // The record borrows this array, so both have to live and die together. A copied object would
    // hold a record pointing into the other object's array, which is why copying is deleted.
    char buf[SMPP_READ_BUFSIZE];
    smpp_op_t op;
    Op() { smpp_op_init(&op, buf, sizeof buf); }
    ~Op() { smpp_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    smpp_op_t *operator->() { return &op; }
    smpp_op_t *get() { return &op; }
};

// Empties the slot before appending, so a later call replaces an earlier value. The simulator test
// relies on this when it changes the service type after fill_submit.
void set(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// An international number as source or destination (TON 1, NPI 1).
void set_source(smpp_op_t *op, const std::string &address) {
    // Sets type, numbering plan and text together, because a type left at -1 would go out as FF.
    op->sourceaddrton = 1;
    op->sourceaddrnpi = 1;
    set(&op->sourceaddr, address);
}
void set_dest(smpp_op_t *op, const std::string &address) {
    op->destaddrton = 1;
    op->destaddrnpi = 1;
    set(&op->destaddr, address);
}

// Every slot and option of a record, one per line, for whole-record
// comparisons with readable differences.
std::string describe(const smpp_op_t &op) {
    // Pointers to members let one loop print every slot. A new field of smpp_op_t has to be added
    // here or in the text table, otherwise the comparisons will not notice a difference in it. The
    // header and the raw body are not part of the description.
    static const struct {
        const char *name;
        int smpp_op_t::*m;
    } ints[] = {
        {"addr_ton", &smpp_op_t::addr_ton},
        {"addr_npi", &smpp_op_t::addr_npi},
        {"data_coding", &smpp_op_t::data_coding},
        {"dest_addr_subunit", &smpp_op_t::dest_addr_subunit},
        {"destaddrnpi", &smpp_op_t::destaddrnpi},
        {"destaddrton", &smpp_op_t::destaddrton},
        {"destport", &smpp_op_t::destport},
        {"error_code", &smpp_op_t::error_code},
        {"esm_class", &smpp_op_t::esm_class},
        {"interface_version", &smpp_op_t::interface_version},
        {"message_state", &smpp_op_t::message_state},
        {"message_state2", &smpp_op_t::message_state2},
        {"more_messages_to_send", &smpp_op_t::more_messages_to_send},
        {"priority_flag", &smpp_op_t::priority_flag},
        {"protocol_id", &smpp_op_t::protocol_id},
        {"qos_time_to_live", &smpp_op_t::qos_time_to_live},
        {"registered_delivery", &smpp_op_t::registered_delivery},
        {"replace_if_present", &smpp_op_t::replace_if_present},
        {"sar_msg_ref_num", &smpp_op_t::sar_msg_ref_num},
        {"sar_segment_seqnum", &smpp_op_t::sar_segment_seqnum},
        {"sar_total_segments", &smpp_op_t::sar_total_segments},
        {"sc_interface_version", &smpp_op_t::sc_interface_version},
        {"sm_default_msg_id", &smpp_op_t::sm_default_msg_id},
        {"sm_length", &smpp_op_t::sm_length},
        {"sourceaddrnpi", &smpp_op_t::sourceaddrnpi},
        {"sourceaddrton", &smpp_op_t::sourceaddrton},
        {"source_network_type", &smpp_op_t::source_network_type},
        {"sourceport", &smpp_op_t::sourceport},
        {"user_message_reference", &smpp_op_t::user_message_reference},
    };
    // Texts are printed in hexadecimal, so NULs and other unprintable octets show up in a failed
    // comparison.
    static const struct {
        const char *name;
        vbuf_t smpp_op_t::*m;
    } texts[] = {
        {"address_range", &smpp_op_t::address_range},
        {"billing_id", &smpp_op_t::billing_id},
        {"destaddr", &smpp_op_t::destaddr},
        {"dest_sub_address", &smpp_op_t::dest_sub_address},
        {"its_session_info", &smpp_op_t::its_session_info},
        {"messageid", &smpp_op_t::messageid},
        {"message_payload", &smpp_op_t::message_payload},
        {"network_error_code", &smpp_op_t::network_error_code},
        {"password", &smpp_op_t::password},
        {"receipted_message_id", &smpp_op_t::receipted_message_id},
        {"schedule_delivery_time", &smpp_op_t::schedule_delivery_time},
        {"service_type", &smpp_op_t::service_type},
        {"shortmessage", &smpp_op_t::shortmessage},
        {"source_sub_address", &smpp_op_t::source_sub_address},
        {"sourceaddr", &smpp_op_t::sourceaddr},
        {"sourceaddr_readable", &smpp_op_t::sourceaddr_readable},
        {"system_id", &smpp_op_t::system_id},
        {"system_type", &smpp_op_t::system_type},
        {"validity_period", &smpp_op_t::validity_period},
    };
    std::string s;
    for (const auto &i : ints) s += std::string(i.name) + "=" + std::to_string(op.*(i.m)) + "\n";
    for (const auto &t : texts) s += std::string(t.name) + "=" + hexstr(str(op.*(t.m))) + "\n";
    // Options are listed in their stored order, so two records with the same options in another
    // order count as different. Deleted ones are skipped because they are still in the array.
    for (int i = 0; i < op.oh.noptions; ++i) {
        const zrp_option_t *o = op.oh.options[i];
        if (zrp_option_isdeleted(o)) continue;
        s += "option " + std::to_string(o->key) + "=";
        // The prefix keeps the kind of value visible: an option holding the text "1" and one
        // holding the number 1 do not compare as equal.
        s += o->valuetype == ZRP_TYPE_STRING ? "s:" + hexstr(str(o->vbuf))
                                             : "i:" + std::to_string(zrp_option_getint(o, 0));
        s += "\n";
    }
    return s;
}

// ---- every command, both ways -----------------------------------------------------------------

using Fill = std::function<void(smpp_op_t *)>;

// One row serves both directions. fill gives the record to encode, mandatory and tlvs give the
// expected bytes, and decoded adjusts the filled record where reading does not give back what was
// written. The split between the two hex parts also tells the truncation test where a cut stops
// being an error.
struct Case {
    const char *name;
    uint32_t id;
    uint32_t status;
    int version;      // decimal interface version to encode and decode with
    Fill fill;        // the record that encodes to the bytes
    const char *mandatory;  // the body's mandatory part, hex
    const char *tlvs;       // the TLVs after it, hex
    Fill decoded;     // turns the filled record into what decoding gives (may be empty)
    bool symmetric;   // the decoded record encodes to the same bytes again

    std::string body() const { return unhex(mandatory) + unhex(tlvs); }
    // The sequence number 0x2A is the one fill_case puts into the record; the two must stay equal.
    std::string bytes() const { return pdu(id, status, 0x2A, body()); }
};

// Sets even the fields that are 0, since a field left at its initial -1 would be written as FF.
// The result must match kSubmitHex octet for octet.
void fill_submit(smpp_op_t *op) {
    set(&op->service_type, "CMT");
    set_source(op, "4711");
    set_dest(op, "49301234");
    op->esm_class = 0;
    op->protocol_id = 0;
    op->priority_flag = 0;
    op->registered_delivery = 1;
    op->replace_if_present = 0;
    op->data_coding = 0;
    set(&op->shortmessage, "Hello");
    // Kept equal to the length of the text, because decoding sets this field and the whole records
    // are compared.
    op->sm_length = 5;
}

// The message TLVs a submit_sm of version 34 carries, in the order they
// are written, and the options after them.
void fill_message_tlvs(smpp_op_t *op) {
    set(&op->message_payload, "Hi!");
    // The values are chosen to be recognisable in the bytes: 42 is 002A, 2948 is 0B84 and 9204 is
    // 23F4.
    op->user_message_reference = 42;
    op->sourceport = 2948;
    op->destport = 9204;
    op->sar_msg_ref_num = 0x1234;
    op->sar_total_segments = 2;
    op->sar_segment_seqnum = 1;
    op->dest_addr_subunit = 1;
    op->more_messages_to_send = 1;
    set(&op->source_sub_address, "\xA0\x12");
    set(&op->dest_sub_address, "\xA0\x34");
    set(&op->its_session_info, std::string("\x01\x00", 2));
    op->message_state2 = 2;
    set(&op->receipted_message_id, "abc");
    set(&op->network_error_code, std::string("\x03\x00\x00", 3));
    set(&op->billing_id, "B1");
    // These two have no slot of their own and live in the option list. The first keeps its five
    // octets as they are; the second is an integer and is written as a single octet.
    zrp_option_add2(&op->oh, 0x1403, "\x01\x02\x03\x04\x05", 5);
    zrp_option_addint(&op->oh, SMPP_TAG_USSD_SERVICE_OP, 2);
}

// Two octets of tag, two of length, then the value: 0424 0003 486921 is message_payload with three
// octets. The bytes are compared as a whole, so the order here has to follow the order in which
// the encoder writes.
const char kMessageTlvsHex[] =
    "04240003486921"      // message_payload "Hi!"
    "02040002002A"        // user_message_reference 42
    "020A00020B84"        // source_port 2948
    "020B000223F4"        // destination_port 9204
    "020C00021234"        // sar_msg_ref_num
    "020E000102"          // sar_total_segments
    "020F000101"          // sar_segment_seqnum
    "0005000101"          // dest_addr_subunit
    "0426000101"          // more_messages_to_send
    "02020002A012"        // source_subaddress
    "02030002A034"        // dest_subaddress
    "138300020100"        // its_session_info
    "0427000102"          // message_state
    "001E0003616263"      // receipted_message_id "abc"
    "04230003030000"      // network_error_code
    "060B00024231"        // billing_identification "B1"
    "1403000501020304" "05"  // an unknown tag, kept and written back
    "0501000102";         // ussd_service_op from its integer option

// The mandatory part alone. submit_with appends TLVs to it, and the connection tests send it whole
// or cut at a given octet.
const char kSubmitHex[] =
    "434D5400"                // service_type "CMT"
    "0101" "3437313100"       // source ton, npi, "4711"
    "0101" "343933303132333400"  // destination ton, npi, "49301234"
    "00" "00" "00"            // esm_class, protocol_id, priority_flag
    "00" "00"                 // schedule_delivery_time, validity_period
    "01" "00" "00" "00"       // registered_delivery, replace_if_present, data_coding, sm_default_msg_id
    "05" "48656C6C6F";        // sm_length, "Hello"

// The encoding, decoding and truncation tests all walk this table, so a new row is covered by all
// three. One row is also looked up by its name in the log test, so its name cannot be changed here
// alone.
std::vector<Case> cases() {
    return {
        {"bind_transmitter", SMPP_BIND_TRANSMITTER, 0, 34,
         [](smpp_op_t *op) {
             set(&op->system_id, "smppclient");
             set(&op->password, "secret");
             set(&op->system_type, "VMA");
             // The version goes over the wire as hexadecimal digits, so 3.4 is 0x34. The codec's
             // own version argument is the decimal 34 in the same row.
             op->interface_version = 0x34;
             op->addr_ton = 1;
             op->addr_npi = 1;
         },
         "736D7070636C69656E7400" "73656372657400" "564D4100" "34" "01" "01" "00", "", nullptr, true},
        {"bind_receiver with an address range", SMPP_BIND_RECEIVER, 0, 33,
         [](smpp_op_t *op) {
             set(&op->system_id, "rx");
             op->interface_version = 0x33;
             op->addr_ton = 0;
             op->addr_npi = 0;
             set(&op->address_range, "^49");
         },
         "727800" "00" "00" "33" "00" "00" "5E343900", "",
         // Read, the range is an option; written, it comes from its slot.
         [](smpp_op_t *op) {
             // Moves the expected value from the slot to the option. Encoding the decoded record
             // would then find an empty slot, so the row is marked as not symmetric.
             vbuf_init(&op->address_range);
             zrp_option_add(&op->oh, SMPP_KEY_ADDRESSRANGE, "^49");
         },
         false},
        {"bind_transceiver", SMPP_BIND_TRANSCEIVER, 0, 50,
         [](smpp_op_t *op) {
             set(&op->system_id, "trx");
             set(&op->password, "pw");
             op->interface_version = 0x50;
             op->addr_ton = 5;
             op->addr_npi = 0;
         },
         "74727800" "707700" "00" "50" "05" "00" "00", "", nullptr, true},
        {"bind_transceiver_resp with sc_interface_version 0x34", SMPP_RESP | SMPP_BIND_TRANSCEIVER, 0, 34,
         [](smpp_op_t *op) {
             set(&op->system_id, "SMSC");
             op->sc_interface_version = 0x34;
         },
         "534D534300", "0210000134", nullptr, true},
        {"bind_transmitter_resp with sc_interface_version 0x33", SMPP_RESP | SMPP_BIND_TRANSMITTER, 0, 34,
         [](smpp_op_t *op) {
             set(&op->system_id, "SMSC");
             // Below 0x34 the version parameter is not written at all, as the empty TLV part
             // shows, and the reader is left with 0.
             op->sc_interface_version = 0x33;
         },
         "534D534300", "", [](smpp_op_t *op) { op->sc_interface_version = 0; }, true},
        {"bind_receiver_resp refused", SMPP_RESP | SMPP_BIND_RECEIVER, 0x0E, 34,
         [](smpp_op_t *op) {
             set(&op->system_id, "SMSC");
             // With an error status the response has no body, so neither the name nor the version
             // given here reaches the peer. The decoded record is expected without both.
             op->sc_interface_version = 0x34;
         },
         "", "",
         [](smpp_op_t *op) {
             vbuf_init(&op->system_id);
             op->sc_interface_version = 0;
         },
         true},
        {"query_sm", SMPP_QUERY_SM, 0, 34,
         [](smpp_op_t *op) {
             set(&op->messageid, "0A1B");
             set_source(op, "4711");
         },
         "3041314200" "01" "01" "3437313100", "", nullptr, true},
        {"query_sm_resp", SMPP_RESP | SMPP_QUERY_SM, 0, 34,
         [](smpp_op_t *op) {
             set(&op->messageid, "0A1B");
             // The body is the id, an empty final date (00), the state 02 and the error code 03.
             op->message_state = 2;
             op->error_code = 3;
         },
         "3041314200" "00" "02" "03", "",
         // The error code read is an option; the encoder writes its slot.
         [](smpp_op_t *op) {
             op->error_code = 0;
             zrp_option_addint(&op->oh, SMPP_KEY_ERRORCODE, 3);
         },
         false},
        {"submit_sm at version 33 carries no TLVs", SMPP_SUBMIT_SM, 0, 33,
         [](smpp_op_t *op) {
             // The TLV values are set on purpose, to show that version 33 keeps them off the wire.
             fill_submit(op);
             fill_message_tlvs(op);
         },
         kSubmitHex, "",
         [](smpp_op_t *op) {
             // Starting again from an empty record is the shortest way to drop all the TLV values
             // and options. The record then no longer borrows the array of its Op, but clearing it
             // at the end works the same.
             smpp_op_clear(op);
             smpp_op_init(op, nullptr, 0);
             fill_submit(op);
         },
         true},
        {"submit_sm at version 34 with every TLV", SMPP_SUBMIT_SM, 0, 34,
         [](smpp_op_t *op) {
             fill_submit(op);
             // Sets the header bit although "Hello" holds no header. The codec hands the bit and
             // the text through without looking into the text, so both must come back unchanged.
             op->esm_class = 0x40;
             op->priority_flag = 1;
             set(&op->schedule_delivery_time, "241225120000000+");
             set(&op->validity_period, "000001000000000R");
             op->replace_if_present = 1;
             op->data_coding = 8;
             op->sm_default_msg_id = 3;  // never sent: the gateway has no canned messages
             fill_message_tlvs(op);
         },
         "434D5400" "0101" "3437313100" "0101" "343933303132333400"
         "40" "00" "01"
         "3234313232353132303030303030302B" "00"  // "241225120000000+"
         "30303030303130303030303030303052" "00"  // "000001000000000R"
         "01" "01" "08" "00"
         "05" "48656C6C6F",
         kMessageTlvsHex, [](smpp_op_t *op) { op->sm_default_msg_id = 0; }, true},
        {"deliver_sm of a receipt", SMPP_DELIVER_SM, 0, 34,
         [](smpp_op_t *op) {
             set(&op->service_type, "");
             set_source(op, "49301234");
             set_dest(op, "4711");
             // Marks the message as a receipt. The text has 20 characters, which is the 14 in the
             // expected bytes.
             op->esm_class = 0x04;
             op->registered_delivery = 0;
             op->data_coding = 0;
             set(&op->schedule_delivery_time, "X");  // a deliver_sm sends neither
             set(&op->validity_period, "Y");
             op->replace_if_present = 1;
             op->sm_default_msg_id = 3;
             set(&op->shortmessage, "id:0A1B stat:DELIVRD");
             op->sm_length = 20;
             op->message_state2 = 2;
             set(&op->receipted_message_id, "0A1B");
         },
         "00" "0101" "343933303132333400" "0101" "3437313100"
         "04" "00" "00" "00" "00" "00" "00" "00" "00"
         "14" "69643A3041314220737461743A44454C49565244",
         "0427000102" "001E000430413142",
         [](smpp_op_t *op) {
             // A deliver_sm sends these four fields empty or as 0, so the values set above have to
             // disappear from the expected record.
             vbuf_init(&op->schedule_delivery_time);
             vbuf_init(&op->validity_period);
             op->replace_if_present = 0;
             op->sm_default_msg_id = 0;
         },
         true},
        {"submit_sm_resp", SMPP_RESP | SMPP_SUBMIT_SM, 0, 34,
         [](smpp_op_t *op) { set(&op->messageid, "0A1B"); }, "3041314200", "", nullptr, true},
        {"submit_sm_resp refused", SMPP_RESP | SMPP_SUBMIT_SM, 0x45, 34,
         [](smpp_op_t *op) { set(&op->messageid, "0A1B"); }, "", "",
         [](smpp_op_t *op) { vbuf_init(&op->messageid); }, true},
        {"deliver_sm_resp", SMPP_RESP | SMPP_DELIVER_SM, 0, 34, [](smpp_op_t *) {}, "00", "", nullptr,
         true},
        {"data_sm", SMPP_DATA_SM, 0, 34,
         [](smpp_op_t *op) {
             set(&op->service_type, "WAP");
             set_source(op, "4711");
             set_dest(op, "49301234");
             op->esm_class = 0;
             op->registered_delivery = 1;
             // A data_sm has no text field in its mandatory part, so even three octets travel as a
             // TLV.
             op->data_coding = 4;
             set(&op->message_payload, "\xC0\xFF\xEE");
             op->sourceport = 2948;
             op->destport = 9200;
             op->source_network_type = 1;
             op->qos_time_to_live = 3600;
         },
         "57415000" "0101" "3437313100" "0101" "343933303132333400" "00" "01" "04",
         "04240003C0FFEE" "020A00020B84" "020B000223F0"
         "000E000101"        // source_network_type, after the message's TLVs
         "0017000400000E10",  // qos_time_to_live 3600
         // The network type is read as octets into an option.
         [](smpp_op_t *op) {
             // The slot goes back to its initial -1 and the same octet appears as an option. The
             // option is written back as the same TLV, so the row stays symmetric although the
             // record changed its form.
             op->source_network_type = -1;
             zrp_option_add2(&op->oh, SMPP_TAG_SOURCE_NETWORK_TYPE, "\x01", 1);
         },
         true},
        {"data_sm_resp", SMPP_RESP | SMPP_DATA_SM, 0, 34,
         [](smpp_op_t *op) { set(&op->messageid, "77"); }, "373700", "", nullptr, true},
        {"replace_sm", SMPP_REPLACE_SM, 0, 34,
         [](smpp_op_t *op) {
             set(&op->messageid, "0A1B");
             // The body has no destination: id, source, an empty delivery time, the validity, then
             // 01 for the report request, 00 for the canned message and 03 for the length of
             // "New".
             set_source(op, "4711");
             set(&op->validity_period, "000001000000000R");
             op->registered_delivery = 1;
             set(&op->shortmessage, "New");
             op->sm_length = 3;
         },
         "3041314200" "0101" "3437313100" "00" "30303030303130303030303030303052" "00" "01" "00"
         "03" "4E6577",
         "", nullptr, true},
        {"cancel_sm", SMPP_CANCEL_SM, 0, 34,
         [](smpp_op_t *op) {
             set(&op->messageid, "0A1B");
             // The leading 00 is the empty service type, which is written although the row leaves
             // it unset.
             set_source(op, "4711");
             set_dest(op, "49301234");
         },
         "00" "3041314200" "0101" "3437313100" "0101" "343933303132333400", "", nullptr, true},
        {"unbind", SMPP_UNBIND, 0, 34, [](smpp_op_t *) {}, "", "", nullptr, true},
        {"unbind_resp", SMPP_RESP | SMPP_UNBIND, 0, 34, [](smpp_op_t *) {}, "", "", nullptr, true},
        {"enquire_link", SMPP_ENQUIRE_LINK, 0, 34, [](smpp_op_t *) {}, "", "", nullptr, true},
        {"enquire_link_resp", SMPP_RESP | SMPP_ENQUIRE_LINK, 0, 34, [](smpp_op_t *) {}, "", "", nullptr,
         true},
        {"generic_nack", SMPP_GENERIC_NACK, 3, 34, [](smpp_op_t *) {}, "", "", nullptr, true},
        {"cancel_sm_resp", SMPP_RESP | SMPP_CANCEL_SM, 0x11, 34, [](smpp_op_t *) {}, "", "", nullptr,
         true},
        {"replace_sm_resp", SMPP_RESP | SMPP_REPLACE_SM, 0, 34, [](smpp_op_t *) {}, "", "", nullptr,
         true},
    };
}

void fill_case(const Case &c, smpp_op_t *op) {
    // The header is set here so that the rows need to care about the body alone. The decoding test
    // calls fill directly, since describe leaves the header out.
    op->header.command_id = c.id;
    op->header.command_status = c.status;
    op->header.trn = 0x2A;
    c.fill(op);
}

TEST(SmppCodec, EveryCommandEncodesToItsBytes) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Op op;
        fill_case(c, op.get());
        vbuf_t out;
        vbuf_init0(&out);
        // Returns the length of the whole PDU, header included, while the header's datalen is set
        // to the body's length. The two checks below differ by those 16 octets.
        const int len = smpp_op_encode(op.get(), &out, c.version);
        const std::string want = c.bytes();
        EXPECT_EQ(static_cast<int>(want.size()), len);
        EXPECT_EQ(hexstr(want), hexstr(str(out)));
        EXPECT_EQ(static_cast<int>(c.body().size()), op->header.datalen);
        vbuf_freeptr(&out);
    }
}

TEST(SmppCodec, EveryCommandDecodesFromItsBytes) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        // An exact-size heap copy, so a read past the end is caught.
        std::unique_ptr<char[]> exact(new char[bytes.size()]);
        memcpy(exact.get(), bytes.data(), bytes.size());
        Op got;
        ASSERT_EQ(0, smpp_decode(got.get(), exact.get(), static_cast<int>(bytes.size()), c.version));
        EXPECT_EQ(c.id, got->header.command_id);
        EXPECT_EQ(c.status, got->header.command_status);
        EXPECT_EQ(0x2A, got->header.trn);
        EXPECT_EQ(static_cast<int>(c.body().size()), got->header.datalen);
        // The raw body is kept in data next to the parsed fields.
        EXPECT_EQ(hexstr(c.body()), hexstr(str(got->data)));

        // The expected record is built from the same fill as the encoding test, with the row's
        // adjustment on top, so both directions are tied to a single description.
        Op want;
        c.fill(want.get());
        if (c.decoded) c.decoded(want.get());
        EXPECT_EQ(describe(want.op), describe(got.op));

        // Rows whose decoded form moved a value into another place cannot give the same bytes
        // again and stop here.
        if (!c.symmetric) continue;
        vbuf_t again;
        vbuf_init0(&again);
        smpp_op_encode(got.get(), &again, c.version);
        EXPECT_EQ(hexstr(bytes), hexstr(str(again)));
        vbuf_freeptr(&again);
    }
}

// The header alone, written out: command_length 16, generic_nack, status 2,
// sequence number 0x0102.
TEST(SmppCodec, HeaderFieldsAreBigEndianInTheirOrder) {
    Op op;
    op->header.command_id = SMPP_GENERIC_NACK;
    op->header.command_status = 2;
    // Its two low octets differ, so a swapped byte order shows.
    op->header.trn = 0x0102;
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(op.get(), &out, 34);
    EXPECT_EQ("00000010" "80000000" "00000002" "00000102", hexstr(str(out)));
    smpp_header_t h;
    // Parsing subtracts the header: a command_length of 16 is a datalen of 0.
    smpp_parse_header(reinterpret_cast<const unsigned char *>(vbuf_tostring(&out)), &h);
    EXPECT_EQ(0, h.datalen);
    EXPECT_EQ(SMPP_GENERIC_NACK, h.command_id);
    EXPECT_EQ(2u, h.command_status);
    EXPECT_EQ(0x0102, h.trn);
    vbuf_freeptr(&out);
}

TEST(SmppCodec, CommandsWithoutEncoderSendTheirDataAsItStands) {
    Op op;
    op->header.command_id = SMPP_ALERT_NOTIFICATION;
    op->header.trn = 9;
    // The octets are placed in data directly. For a command without an encoder this is what gets
    // sent, with a proper header in front.
    vbuf_append2(&op->data, "\x01\x02", 2);
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(op.get(), &out, 34);
    EXPECT_EQ(hexstr(pdu(SMPP_ALERT_NOTIFICATION, 0, 9, "\x01\x02")), hexstr(str(out)));
    vbuf_freeptr(&out);
}

// Every shorter body of every command, with a command_length that matches
// it: a cut inside the mandatory part fails, a cut inside the TLVs keeps
// the PDU, and nothing is read outside the exact-size buffer.
TEST(SmppCodec, TruncatedBodiesFailInTheMandatoryPartAndAreKeptInTheTlvs) {
    for (const Case &c : cases()) {
        const std::string body = c.body();
        // The limit for a cut. In query_sm all 12 octets are mandatory, so cuts from 1 to 11 fail.
        // In bind_transceiver_resp five octets are, so cuts from 5 to 9 fall into the TLV and keep
        // the PDU.
        const size_t mandatory = unhex(c.mandatory).size();
        for (size_t k = 0; k < body.size(); ++k) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(k));
            // The length in the header is counted again for the shortened body, so the failure
            // comes from parsing the body and not from the length check. Commands with an empty
            // body never enter this loop.
            const std::string bytes = pdu(c.id, c.status, 1, body.substr(0, k));
            std::unique_ptr<char[]> exact(new char[bytes.size()]);
            memcpy(exact.get(), bytes.data(), bytes.size());
            Op op;
            const int rc = smpp_decode(op.get(), exact.get(), static_cast<int>(bytes.size()), c.version);
            // An empty body is never parsed.
            EXPECT_EQ(k == 0 || k >= mandatory ? 0 : -1, rc);
        }
    }
}

TEST(SmppCodec, MalformedMandatoryPartsFail) {
    // Each body has a matching header length, so the expected result depends on the body parser
    // alone. The two rows with sm_length 10 differ only in the octets present: 8 fail and 10 pass.
    const struct {
        const char *name;
        uint32_t id;
        std::string body;
        int rc;
    } rows[] = {
        {"string without NUL", SMPP_SUBMIT_SM, "CMT", -1},
        {"missing byte after a string", SMPP_QUERY_SM, std::string("0A1B\0", 5), -1},
        {"sm_length 10 with 8 octets", SMPP_SUBMIT_SM,
         unhex("00" "0101" "3100" "0101" "3200" "000000" "00" "00" "00000000" "0A") + "12345678", -1},
        {"sm_length 10 with 10 octets", SMPP_SUBMIT_SM,
         unhex("00" "0101" "3100" "0101" "3200" "000000" "00" "00" "00000000" "0A") + "1234567890", 0},
        // A bind's TLVs are not read: the bytes after address_range are
        // left and the bind stands.
        {"bind with TLVs after the address range", SMPP_BIND_TRANSCEIVER,
         unhex("7800" "7900" "00" "34" "00" "00" "00" "0210000134"), 0},
        // Bytes after a body without TLVs are left as they are.
        {"trailing bytes after cancel_sm", SMPP_CANCEL_SM,
         unhex("00" "3100" "0101" "3200" "0101" "3300" "FFFF"), 0},
        {"submit_sm_resp id without NUL", SMPP_RESP | SMPP_SUBMIT_SM, "0A1B", -1},
        // An unknown command has no body parse.
        {"unknown command with a body", 0x77, "anything", 0},
        {"response to an unknown command", 0x80000077, "anything", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bytes = pdu(r.id, 0, 3, r.body);
        std::unique_ptr<char[]> exact(new char[bytes.size()]);
        memcpy(exact.get(), bytes.data(), bytes.size());
        Op op;
        EXPECT_EQ(r.rc, smpp_decode(op.get(), exact.get(), static_cast<int>(bytes.size()), 34));
        // The bytes after the bind hold a version parameter of 0x34. The slot must stay 0, which
        // shows that they were passed over and not read.
        if (r.id == SMPP_BIND_TRANSCEIVER) {
            EXPECT_EQ(0, op->sc_interface_version);
        }
    }
}

TEST(SmppCodec, LengthsOutsideTheLimitsGiveStatusTwo) {
    // The limits from both sides: 15 is below the header's own size, 16 is an empty body, and one
    // octet above the maximum is refused. The values with the top bit set would be negative as a
    // signed number and must be refused as well.
    const struct {
        uint32_t command_length;
        int rc;
    } rows[] = {
        {0, 2}, {8, 2}, {15, 2}, {16, 0}, {16 + SMPP_MAX_DATALEN, 0}, {17 + SMPP_MAX_DATALEN, 2},
        {0xFFFFFFFFu, 2}, {0x80000010u, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.command_length);
        // The refused rows supply no body at all. They still give 2, so the length in the header
        // is judged before it is compared with the buffer.
        std::string bytes = be32(r.command_length) + be32(0x77) + be32(0) + be32(5);
        if (r.rc == 0) bytes.resize(r.command_length, 'x');
        Op op;
        EXPECT_EQ(r.rc, smpp_decode(op.get(), bytes.data(), static_cast<int>(bytes.size()), 34));
        // After a refused length the command is left at 0 and not at the value from the wire.
        EXPECT_EQ(r.rc == 2 ? 0u : 0x77u, op->header.command_id);
    }
    // A buffer that holds more or less than the header's length is no PDU.
    Op op;
    // Here the length in the header is fine but the buffer is one octet longer or shorter. This
    // gives -1, a different result from the 2 for a length out of range.
    const std::string enquire = pdu(SMPP_ENQUIRE_LINK, 0, 1, "");
    EXPECT_EQ(-1, smpp_decode(op.get(), (enquire + "x").data(), 17, 34));
    EXPECT_EQ(-1, smpp_decode(op.get(), enquire.data(), 15, 34));
}

TEST(SmppCodec, AnEmptyPduLeavesEveryFieldAtItsInitialValue) {
    const std::string bytes = pdu(SMPP_SUBMIT_SM, 0, 1, "");
    // A record that was never decoded into is the reference, so a field written for an empty body
    // would show as a difference.
    Op got, fresh;
    ASSERT_EQ(0, smpp_decode(got.get(), bytes.data(), static_cast<int>(bytes.size()), 34));
    EXPECT_EQ(describe(fresh.op), describe(got.op));
    // Unset is not the same value everywhere: -1 for most numbers, 0 for the subunit, and
    // INT32_MIN for the time to live, where 0 is a value that can be meant.
    EXPECT_EQ(-1, got->esm_class);
    EXPECT_EQ(0, got->dest_addr_subunit);
    EXPECT_EQ(INT32_MIN, got->qos_time_to_live);
}

// ---- optional parameters ------------------------------------------------------------------------

std::string submit_with(const std::string &tlvs) { return pdu(SMPP_SUBMIT_SM, 0, 1, unhex(kSubmitHex) + tlvs); }

TEST(SmppTlv, ReadOnlyAboveVersion33) {
    const std::string bytes = submit_with(unhex("02040002002A"));
    // Version 0, where none is known, behaves like 33: the parameter is left unread and the
    // message still decodes.
    for (int version : {0, 33, 34, 50}) {
        SCOPED_TRACE(version);
        Op op;
        ASSERT_EQ(0, smpp_decode(op.get(), bytes.data(), static_cast<int>(bytes.size()), version));
        EXPECT_EQ(version > 33 ? 42 : -1, op->user_message_reference);
    }
}

TEST(SmppTlv, ValuesByTheirForm) {
    // Every row is appended to a valid submit_sm and must decode with 0, whatever its TLVs look
    // like. A damaged TLV ends the reading of parameters; values read before it stay and those
    // after it are never reached.
    const struct {
        const char *name;
        const char *tlvs;
        std::function<void(const smpp_op_t &)> check;
    } rows[] = {
        {"receipted_message_id loses the NUL its sender counted in", "001E00053041314200",
         [](const smpp_op_t &op) { EXPECT_EQ("0A1B", str(op.receipted_message_id)); }},
        {"an unknown tag becomes an option with its octets", "1403000501020304" "05",
         [](const smpp_op_t &op) {
             int len = 0;
             const char *v = zrp_oh_get2(&op.oh, 0x1403, &len);
             ASSERT_NE(nullptr, v);
             EXPECT_EQ("0102030405", hexstr(std::string(v, static_cast<size_t>(len))));
         }},
        {"a known one-byte TLV without slot is an integer option", "0019000101" "0501000103",
         [](const smpp_op_t &op) {
             // The kind of option depends on the tag: known one-octet parameters become integers,
             // while unknown tags and octet parameters keep their octets.
             EXPECT_EQ(1, zrp_oh_getint(&op.oh, SMPP_TAG_PAYLOAD_TYPE, -1));
             EXPECT_EQ(3, zrp_oh_getint(&op.oh, SMPP_TAG_USSD_SERVICE_OP, -1));
         }},
        {"a known octet TLV without slot is a text option", "001D000568656C6C6F",
         [](const smpp_op_t &op) {
             EXPECT_STREQ("hello", zrp_oh_get(&op.oh, SMPP_TAG_ADDITIONAL_STATUS_INFO_TEXT));
         }},
        {"a later text TLV replaces the slot", "04240001410424000142",
         [](const smpp_op_t &op) { EXPECT_EQ("B", str(op.message_payload)); }},
        {"qos_time_to_live takes four bytes", "0017000400015180",
         [](const smpp_op_t &op) { EXPECT_EQ(86400, op.qos_time_to_live); }},
        {"a TLV longer than the rest ends the loop", "02040002002A" "0424000F4142",
         [](const smpp_op_t &op) {
             // The second TLV claims 15 octets where two are left, so the first value stands and
             // the payload is empty.
             EXPECT_EQ(42, op.user_message_reference);
             EXPECT_EQ(0, vbuf_length(&op.message_payload));
         }},
        {"a one-byte TLV of length 0 ends the loop", "020E0000" "02040002002A",
         [](const smpp_op_t &op) {
             // An empty value cannot fill a one-octet field. The reading stops there, so the
             // reference behind it, correct in itself, stays unset.
             EXPECT_EQ(-1, op.sar_total_segments);
             EXPECT_EQ(-1, op.user_message_reference);
         }},
        {"a two-byte TLV of one byte ends the loop", "0204000101" "020E000102",
         [](const smpp_op_t &op) {
             EXPECT_EQ(-1, op.user_message_reference);
             EXPECT_EQ(-1, op.sar_total_segments);
         }},
        {"a one-byte TLV longer than one byte takes its first", "020E00020304" "020F000101",
         [](const smpp_op_t &op) {
             // The value 03 04 is longer than the field. The first octet is taken, but the reader
             // moves on by the declared length of two, otherwise the TLV behind it would be read
             // from the wrong place.
             EXPECT_EQ(3, op.sar_total_segments);
             EXPECT_EQ(1, op.sar_segment_seqnum);
         }},
        {"three bytes left are no TLV", "020E00", [](const smpp_op_t &op) { EXPECT_EQ(0, op.oh.noptions); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bytes = submit_with(unhex(r.tlvs));
        std::unique_ptr<char[]> exact(new char[bytes.size()]);
        memcpy(exact.get(), bytes.data(), bytes.size());
        Op op;
        ASSERT_EQ(0, smpp_decode(op.get(), exact.get(), static_cast<int>(bytes.size()), 34));
        r.check(op.op);
    }
}

TEST(SmppTlv, UnknownParametersAreWrittenBackUnchanged) {
    // Three tags without a slot: one with five octets, one empty and one with three. The expected
    // output keeps their order.
    const std::string tlvs = unhex("1403000501020304" "05" "77770000" "14000003616263");
    const std::string bytes = submit_with(tlvs);
    Op op;
    ASSERT_EQ(0, smpp_decode(op.get(), bytes.data(), static_cast<int>(bytes.size()), 34));
    vbuf_t out;
    vbuf_init0(&out);
    // Writes the optional parameters alone, with neither header nor body, so the output can be
    // compared with the input TLVs.
    ASSERT_GT(smpp_op_encode_optionals(op.get(), &out), 0);
    // The empty one has nothing to write.
    EXPECT_EQ(hexstr(unhex("1403000501020304" "05" "14000003616263")), hexstr(str(out)));
    vbuf_freeptr(&out);
}

TEST(SmppTlv, WhatTheEncoderLeavesOut) {
    Op op;
    op->header.command_id = SMPP_SUBMIT_SM;
    fill_submit(op.get());
    // Integer options other than ussd_service_op, mandatory fields kept as
    // options (no 16-bit tag), deleted options and unset slots: none is sent.
    zrp_option_addint(&op->oh, SMPP_TAG_PAYLOAD_TYPE, 1);
    // This key is 0x1000D, above the 16 bits of a tag, so it has no form on the wire.
    zrp_option_add(&op->oh, SMPP_KEY_ADDRESSRANGE, "^49");
    // Added and then deleted, so the entry is still in the list and the encoder has to skip it.
    zrp_option_add(&op->oh, 0x1500, "gone");
    zrp_option_delete(&op->oh, 0x1500);
    // For these two slots 0 counts as not set and no TLV is written.
    op->dest_addr_subunit = 0;
    op->message_state2 = 0;
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(op.get(), &out, 34);
    // With everything left out, exactly the bare submit_sm must remain.
    EXPECT_EQ(hexstr(pdu(SMPP_SUBMIT_SM, 0, 0, unhex(kSubmitHex))), hexstr(str(out)));
    vbuf_freeptr(&out);
}

// ---- field writers ------------------------------------------------------------------------------------

TEST(SmppFields, WritersAppendTheWireForm) {
    // A length of -1 takes the text up to its NUL; a given length is an upper limit that a NUL can
    // still shorten. A null text becomes the single NUL of an empty string.
    const struct {
        const char *name;
        std::function<void(vbuf_t *)> write;
        const char *hex;
    } rows[] = {
        {"string", [](vbuf_t *b) { smpp_add_field_string(b, "ab", -1); }, "616200"},
        {"string of a length", [](vbuf_t *b) { smpp_add_field_string(b, "abc", 2); }, "616200"},
        {"string stops at its NUL", [](vbuf_t *b) { smpp_add_field_string(b, "a\0b", 3); }, "6100"},
        {"null string", [](vbuf_t *b) { smpp_add_field_string(b, nullptr, 4); }, "00"},
        {"absent byte", [](vbuf_t *b) { smpp_add_field_byte(b, -1); }, "FF"},
        {"low byte", [](vbuf_t *b) { smpp_add_field_byte(b, 0x1234); }, "34"},
        {"shorts", [](vbuf_t *b) {
             // The numbers are given in the machine's order with a count and a size per element,
             // and come out with the high octet first. A null pointer in place of the array writes
             // count times size zero octets, so 3 * 2 gives six.
             const uint16_t v[] = {0x0102, 0xA0B0};
             smpp_add_field(b, v, 2, 2);
         }, "0102A0B0"},
        {"int", [](vbuf_t *b) {
             const uint32_t v = 0x01020304;
             smpp_add_field(b, &v, 1, 4);
         }, "01020304"},
        {"zeros", [](vbuf_t *b) { smpp_add_field(b, nullptr, 3, 2); }, "000000000000"},
        {"optional byte", [](vbuf_t *b) { smpp_encode_optional_byte(b, 0x020E, 7); }, "020E000107"},
        {"optional short", [](vbuf_t *b) { smpp_encode_optional_short(b, 0x020A, 2948); }, "020A00020B84"},
        {"optional int", [](vbuf_t *b) { smpp_encode_optional_int(b, 0x0017, 3600); }, "0017000400000E10"},
        {"empty optional", [](vbuf_t *b) { smpp_encode_optional_field(b, 0x0424, "x", 0, 1); }, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        vbuf_t b;
        vbuf_init0(&b);
        r.write(&b);
        EXPECT_EQ(r.hex, hexstr(str(b)));
        vbuf_freeptr(&b);
    }
}

// A byte field left at -1 goes out as 0xFF: the builders set every field
// they send.
TEST(SmppFields, AbsentByteFieldsGoOutAsFF) {
    Op op;
    // Only the id is given.
    op->header.command_id = SMPP_QUERY_SM;
    set(&op->messageid, "1");
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(op.get(), &out, 34);
    // The id "1" with its NUL, then FF for the source's type and for its numbering plan, then the
    // NUL of the empty address.
    EXPECT_EQ(hexstr(pdu(SMPP_QUERY_SM, 0, 0, unhex("3100" "FF" "FF" "00"))), hexstr(str(out)));
    vbuf_freeptr(&out);
}

// What cannot be put on the wire is refused, never sent cut or with a
// length that wraps.
TEST(SmppFields, ValuesTooLongForTheirLengthAreRefused) {
    // The limits come from the length fields: one octet for the short message, so 255, and two
    // octets for a TLV, so 65535. One more would wrap to 0 and the receiver would take the text
    // for further fields.
    const struct {
        const char *name;
        std::function<void(smpp_op_t *)> fill;
        int rc;
    } rows[] = {
        {"short message of 255 octets", [](smpp_op_t *op) { set(&op->shortmessage, std::string(255, 'a')); }, 0},
        {"short message of 256 octets", [](smpp_op_t *op) { set(&op->shortmessage, std::string(256, 'a')); }, -1},
        {"payload of 65535 octets", [](smpp_op_t *op) { set(&op->message_payload, std::string(65535, 'a')); }, 0},
        {"payload of 65536 octets", [](smpp_op_t *op) { set(&op->message_payload, std::string(65536, 'a')); }, -1},
        {"option of 65536 octets", [](smpp_op_t *op) {
             const std::string big(65536, 'b');
             zrp_option_add2(&op->oh, 0x1403, big.data(), static_cast<int>(big.size()));
         }, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Op op;
        op->header.command_id = SMPP_SUBMIT_SM;
        fill_submit(op.get());
        // Takes the text of fill_submit away, so the payload rows carry their text in one place.
        vbuf_init(&op->shortmessage);
        r.fill(op.get());
        vbuf_t out;
        vbuf_init0(&out);
        // Something is already in the buffer. A refused record must leave it exactly as it was,
        // with no half-written PDU behind it.
        vbuf_append(&out, "before");
        const int rc = smpp_op_encode(op.get(), &out, 34);
        if (r.rc < 0) {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ("before", str(out));
        } else {
            // More than the six octets of "before", so a success has really written something.
            EXPECT_GT(rc, 6);
        }
        vbuf_freeptr(&out);
    }
}

// ---- names ---------------------------------------------------------------------------------------------

TEST(SmppNames, CommandAndFieldNames) {
    // The codes are written as numbers and not with the constants, so a changed constant shows.
    // Outbind and alert_notification have no response, so their numbers with the response bit are
    // unknown, while the response bit alone is generic_nack.
    const std::pair<uint32_t, const char *> commands[] = {
        {0x00000001, "BIND_RECEIVER"},       {0x80000001, "BIND_RECEIVER_RESP"},
        {0x00000002, "BIND_TRANSMITTER"},    {0x80000002, "BIND_TRANSMITTER_RESP"},
        {0x00000003, "QUERY_SM"},            {0x80000003, "QUERY_SM_RESP"},
        {0x00000004, "SUBMIT_SM"},           {0x80000004, "SUBMIT_SM_RESP"},
        {0x00000005, "DELIVER_SM"},          {0x80000005, "DELIVER_SM_RESP"},
        {0x00000006, "UNBIND"},              {0x80000006, "UNBIND_RESP"},
        {0x00000007, "REPLACE_SM"},          {0x80000007, "REPLACE_SM_RESP"},
        {0x00000008, "CANCEL_SM"},           {0x80000008, "CANCEL_SM_RESP"},
        {0x00000009, "BIND_TRANSCEIVER"},    {0x80000009, "BIND_TRANSCEIVER_RESP"},
        {0x0000000B, "OUTBIND"},             {0x00000015, "ENQUIRE_LINK"},
        {0x80000015, "ENQUIRE_LINK_RESP"},   {0x00000021, "SUBMIT_MULTI"},
        {0x80000021, "SUBMIT_MULTI_RESP"},   {0x00000102, "ALERT_NOTIFICATION"},
        {0x00000103, "DATA_SM"},             {0x80000103, "DATA_SM_RESP"},
        {0x80000000, "GENERIC_NACK"},        {0x8000000B, "UNKNOWN"},
        {0x80000102, "UNKNOWN"},             {0x00000077, "UNKNOWN"},
        {0, "UNKNOWN"},
    };
    for (const auto &c : commands) EXPECT_STREQ(c.second, smpp_opname(c.first)) << std::hex << c.first;

    // Keys above 0xFFFF belong to mandatory fields and smaller ones are TLV tags. A key without a
    // name gives null and not a placeholder text, so callers have to check.
    const std::pair<int, const char *> fields[] = {
        {0x10001, "SYSTEMID"}, {0x1000D, "ADDRESSRANGE"}, {0x10020, "ESMEADDR"},
        {0x10034, "ERRORCODE"}, {0x1001000E, "SOURCEADDR_READABLE"}, {0x0005, "DESTADDRSUBUNIT"},
        {0x020B, "DESTINATIONPORT"}, {0x0427, "MESSAGESTATE2"}, {0x060B, "BILLINGIDENTIFIER"},
        {0x1383, "ITSSESSIONINFO"},
    };
    for (const auto &f : fields) EXPECT_STREQ(f.second, smpp_fieldname(f.first)) << f.first;
    for (int unnamed : {0, 0x1403, 0x10010, 0x10035, 0xFFFF}) EXPECT_EQ(nullptr, smpp_fieldname(unnamed));

    // The list ends with -1. Going through a set makes the comparison independent of the order,
    // but it would also hide an entry that is listed twice.
    std::set<int> binary;
    for (const int *k = smpp_binaryfields; *k != -1; ++k) binary.insert(*k);
    EXPECT_EQ((std::set<int>{0x1002C, 0x0006, 0x000E, 0x0202, 0x0203, 0x0204, 0x0423, 0x0424, 0x0426,
                             0x0381, 0x0303, 0x1383, 0x060B}),
              binary);
}

TEST(SmppNames, VersionForms) {
    // The hexadecimal digits are read as decimal ones: 0x34 is 34 and not 52.
    const std::pair<int, int> rows[] = {{0x33, 33}, {0x34, 34}, {0x50, 50}, {0, 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(r.second, hex2dec(r.first));
        EXPECT_EQ(r.first, dec2hex(r.second));
    }
}

TEST(SmppRecord, MessageIsThePayloadWhenThereIsOne) {
    Op op;
    // Starts at -1, so the 0 below proves that the length was written even for a record without a
    // text.
    int len = -1;
    smpp_op_message(op.get(), &len);
    EXPECT_EQ(0, len);
    set(&op->shortmessage, "short");
    EXPECT_STREQ("short", smpp_op_message(op.get(), &len));
    EXPECT_EQ(5, len);
    set(&op->message_payload, std::string("pay\0load", 8));
    // The payload wins although the short message is still set. The length is given to the string
    // because the text has a NUL in the middle.
    EXPECT_EQ(std::string("pay\0load", 8), std::string(smpp_op_message(op.get(), &len), 8));
    EXPECT_EQ(8, len);
}

TEST(SmppRecord, HeapRecordsAndBodiesLongerThanTheirBuffer) {
    smpp_op_t *op = smpp_op_create();
    ASSERT_NE(nullptr, op);
    // Longer than the buffer a heap record starts with, so the body has to find room of its own.
    // Freeing a null record is allowed.
    const std::string body(5000, 'z');
    const std::string bytes = pdu(0x77, 0, 1, body);
    EXPECT_EQ(0, smpp_decode(op, bytes.data(), static_cast<int>(bytes.size()), 34));
    EXPECT_EQ(body, str(op->data));
    smpp_op_free(op);
    smpp_op_free(nullptr);

    // A borrowed buffer grows onto the heap and is never freed itself.
    Op small;
    char tiny[8];
    // Op has already lent its own large array to the record. That is given up before the tiny one
    // is installed, so that 5000 octets meet a buffer of eight.
    smpp_op_clear(small.get());
    smpp_op_init(small.get(), tiny, sizeof tiny);
    EXPECT_EQ(0, smpp_decode(small.get(), bytes.data(), static_cast<int>(bytes.size()), 34));
    EXPECT_EQ(body, str(small->data));
}

// ---- reading from a connection ----------------------------------------------------------------------------

// A connector child reading from one end of a loopback TCP pair; the test
// writes to the other end.
class SmppRead : public ::testing::Test {
protected:
    // The child gets one end of the pair and the test keeps the other as pair_.client.
    // release_server hands the descriptor over, so from then on the child's side is responsible
    // for it.
    void SetUp() override {
        c_ = connector_create("smppt");
        ASSERT_NE(nullptr, c_);
        cc_ = connectorchild_create(c_, 0);
        ASSERT_NE(nullptr, cc_);
        cc_->interfaceversion = 34;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair_));
        ASSERT_EQ(0, fd_fb_create(cc_->FD, pair_.release_server()));
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and then there may be no child
        // yet.
        if (cc_ != nullptr) {
            fd_abort(cc_->FD);
            // The buffer is fetched once and released twice before the child is destroyed, the
            // same sequence as at the end of the simulator test.
            BUFF *b = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, b);
            fd_fb_release(cc_->FD, b);
            connectorchild_destroy(cc_);
        }
        // The child refers to its connector, so the connector goes last.
        connector_free(c_);
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
    }
    void send(const std::string &bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion
        // reports; without it SIGPIPE would end the whole test program.
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(pair_.client, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    void close_peer() {
        close(pair_.client);
        // Marks the descriptor as closed, so it is not closed again under a number that may by
        // then belong to something else.
        pair_.client = -1;
    }
    int read(Op *op, int tenths = 20) {
        // The time is given in tenths of a second, so the default waits at most two seconds. The
        // deadline is made anew for each call.
        deadline_t d = zavtest::in_tenths(tenths);
        return smpp_read_operation(cc_, op->get(), &d);
    }

    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    zavtest::TcpPair pair_;
};

TEST_F(SmppRead, LengthsAgainstTheLimits) {
    // The refused rows send the header alone. If the reader waited for a body before judging the
    // length, they would run into the deadline and give another result than 2.
    const struct {
        const char *name;
        uint32_t command_length;
        size_t body;  // bytes sent after the header
        int rc;
        uint32_t command_id;
    } rows[] = {
        {"header only", 16, 0, 0, 0x77},
        {"body of exactly 100000 bytes", 16 + SMPP_MAX_DATALEN, SMPP_MAX_DATALEN, 0, 0x77},
        {"body of 100001 bytes", 17 + SMPP_MAX_DATALEN, 0, 2, 0},
        {"command_length 15", 15, 0, 2, 0},
        {"command_length 0", 0, 0, 2, 0},
        {"command_length 0xFFFFFFFF", 0xFFFFFFFFu, 0, 2, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A body this large may not fit the socket buffers before it is read.
        const std::string bytes = be32(r.command_length) + be32(0x77) + be32(0) + be32(4) + std::string(r.body, 'b');
        std::thread writer([&] { send(bytes); });
        Op op;
        const int rc = read(&op);
        // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
        // thread that was not joined ends the program.
        writer.join();
        ASSERT_EQ(r.rc, rc);
        EXPECT_EQ(r.command_id, op->header.command_id);
        // The sequence number is kept even where the length is refused and the command is reset to
        // 0, so an answer can still name the PDU.
        EXPECT_EQ(4, op->header.trn);
        if (r.rc == 0) {
            EXPECT_EQ(static_cast<int>(r.body), vbuf_length(&op->data));
        }
    }
    // After a refused length the body is not read: the next 16 bytes are
    // the next header.
    send(be32(0x00FFFFFF) + be32(SMPP_SUBMIT_SM) + be32(0) + be32(5) + pdu(SMPP_ENQUIRE_LINK, 0, 6, ""));
    Op refused, next;
    EXPECT_EQ(2, read(&refused));
    EXPECT_EQ(0, read(&next));
    EXPECT_EQ(SMPP_ENQUIRE_LINK, next->header.command_id);
    EXPECT_EQ(6, next->header.trn);
}

TEST_F(SmppRead, TimeOutsAndBrokenConnections) {
    Op idle;
    // A deadline that passes on a silent connection gives -1, and the connection stays usable: the
    // same test goes on with it.
    EXPECT_EQ(-1, read(&idle, 2));  // nothing before the deadline

    // A torn header counts as a broken connection.
    send(pdu(SMPP_ENQUIRE_LINK, 0, 1, "").substr(0, 7));
    Op torn;
    EXPECT_EQ(-2, read(&torn, 3));
}

TEST_F(SmppRead, PeerClosingMidBodyBreaksTheConnection) {
    const std::string whole = pdu(SMPP_SUBMIT_SM, 0, 1, unhex(kSubmitHex));
    // 26 octets are the header and 10 octets of the body, so the reader knows the length and is
    // waiting for the rest when the peer closes.
    send(whole.substr(0, 26));
    close_peer();
    Op op;
    EXPECT_EQ(-2, read(&op));
}

TEST_F(SmppRead, PeerClosingBeforeAnythingIsAClosedConnection) {
    // Closed without a single octet sent. The result is the same -2 as for a break in the middle,
    // so the caller cannot tell the two apart.
    close_peer();
    Op op;
    EXPECT_EQ(-2, read(&op));
}

TEST_F(SmppRead, ABodyArrivingLaterIsWaitedFor) {
    const std::string whole = pdu(SMPP_SUBMIT_SM, 0, 1, unhex(kSubmitHex));
    // The header and four octets of the body. The rest follows after 300 ms, well within the two
    // seconds that read allows.
    send(whole.substr(0, 20));
    std::thread late([&] {
        usleep(300 * 1000);
        ::send(pair_.client, whole.data() + 20, whole.size() - 20, MSG_NOSIGNAL);
    });
    Op op;
    EXPECT_EQ(0, read(&op));
    // Joined before the record is examined further; the thread uses the local string, which has to
    // outlive it.
    late.join();
    EXPECT_EQ("49301234", str(op->destaddr));
}

// A malformed PDU is dropped and the reader goes on with the next one.
TEST_F(SmppRead, AMalformedBodyIsDroppedAndReadingGoesOn) {
    // The bad body is read in full by its length before it is parsed, so the stream stands at the
    // next header. The result is -1, the same value as for a deadline that passed, and in both
    // cases reading can go on.
    send(pdu(SMPP_SUBMIT_SM, 0, 1, "no NUL anywhere") + pdu(SMPP_ENQUIRE_LINK, 0, 2, ""));
    Op bad, good;
    EXPECT_EQ(-1, read(&bad));
    EXPECT_EQ(0, read(&good));
    EXPECT_EQ(SMPP_ENQUIRE_LINK, good->header.command_id);
}

// The child's version decides about the TLVs after a message.
TEST_F(SmppRead, TheChildsVersionDecidesAboutTlvs) {
    for (int version : {33, 34}) {
        SCOPED_TRACE(version);
        // Changed on the child between two reads of the same connection, so the version is looked
        // up for each PDU and not remembered from the first.
        cc_->interfaceversion = version;
        send(submit_with(unhex("02040002002A")));
        Op op;
        ASSERT_EQ(0, read(&op));
        EXPECT_EQ(version == 34 ? 42 : -1, op->user_message_reference);
    }
}

TEST_F(SmppRead, AnInstalledReaderIsUsed) {
    // The reader is a lambda without captures, so its counter has to be static. It is reset
    // because a repeated run of the test would otherwise go on counting.
    static int calls;
    calls = 0;
    smpp_set_reader([](connectorchild_t *, vbuf_t *buf, int len, deadline_t *) {
        calls++;
        const std::string bytes = pdu(SMPP_ENQUIRE_LINK, 0, 77, "");
        // Writes the number of octets asked for. An enquire_link is nothing but its 16-octet
        // header, so a single call is enough and the count below must be 1.
        vbuf_append2(buf, bytes.data(), len);
        return 0;
    });
    Op op;
    const int rc = read(&op);
    // The reader applies to the whole process. It is taken out before the checks, so a failure
    // cannot leave it in place for later tests.
    smpp_set_reader(nullptr);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(77, op->header.trn);
    EXPECT_EQ(1, calls);
}

// ---- the PDU log --------------------------------------------------------------------------------------------

struct PdulogRow {
    int incoming, trn, status;
    std::string operation, pdu;
};
// The mask and the collected rows live outside the fixture, because the lambdas installed below
// capture nothing.
int g_mask;
std::vector<PdulogRow> g_rows;

class SmppPduLog : public SmppRead {
protected:
    void SetUp() override {
        // The base fixture comes first, since it creates the connector and child whose dumps are
        // logged. Its TearDown resets the hooks and seams that are set here.
        SmppRead::SetUp();
        g_mask = 1;
        g_rows.clear();
        zavtest::engine_seams().connector_logpdu = [](connectorchild_t *) { return g_mask; };
        zavtest::engine_seams().connector_logpdu_db = [](connectorchild_t *, int incoming, int trn, int status,
                                                         const char *op, const char *text) {
            g_rows.push_back({incoming, trn, status, op, text});
        };
    }
    std::vector<std::string> pdu_lines() {
        std::vector<std::string> out;
        // The log file carries the connector's name. Masking replaces the part that changes with
        // every run, so the expected lines can begin with a fixed T.
        for (const std::string &l : logs_.lines("pdu.smppt")) out.push_back(zavtest::LogDir::mask(l));
        return out;
    }
    zavtest::LogDir logs_;
};

TEST_F(SmppPduLog, TheLineOfAReadSubmitSm) {
    // A copy of the table is kept in a variable, since the iterator c must not outlive the vector
    // it points into.
    const std::vector<Case> all = cases();
    auto c = std::find_if(all.begin(), all.end(), [](const Case &k) {
        return strcmp(k.name, "submit_sm at version 34 with every TLV") == 0;
    });
    ASSERT_NE(all.end(), c);
    const std::string bytes = c->bytes();
    send(bytes);
    Op op;
    ASSERT_EQ(0, read(&op));
    // The last argument of the first call marks an incoming PDU and gives Read; 0 in the second
    // gives Write. NOTEXT leaves out the two message texts, and the rest of the line stays the
    // same.
    smpp_pdudump(cc_, &op->header, op.get(), 1);
    smpp_pdudump2(cc_, &op->header, op.get(), 0, SMPP_PDUDUMP_NOTEXT);
    // Numbers are decimal: 64 is the 0x40 of esm_class and 4660 the 0x1234 of the reference.
    // Numbers come first, then texts, then options. Binary fields are in hexadecimal, and a tag
    // without a name is shown with a question mark, so ?5123 is 0x1403.
    const std::string data =
        "datalen:" + std::to_string(bytes.size() - 16) +
        " DATACODING:8 DESTADDRNPI:1 DESTADDRSUBUNIT:1 DESTADDRTON:1 DESTINATIONPORT:9204"
        " ESMCLASS:64 MESSAGESTATE2:2 MOREMESSAGESTOSEND:1 PRIORITYFLAG:1 REGISTEREDDELIVERY:1"
        " REPLACEIFPRESENT:1 SARMSGREFNUM:4660 SARSEGMENTSEQNUM:1 SARTOTALSEGMENTS:2"
        " SOURCEADDRNPI:1 SOURCEADDRTON:1 SOURCEPORT:2948 USERMESSAGEREFERENCE:42"
        " BILLINGIDENTIFIER:4231 DESTADDR:49301234 DESTSUBADDRESS:A034 ITSSESSIONINFO:0100"
        " NETWORKERRORCODE:030000 RECEIPTEDMESSAGEID:abc SCHEDULEDELIVERYTIME:241225120000000+"
        " SERVICETYPE:CMT SOURCESUBADDRESS:A012 SOURCEADDR:4711 VALIDITYPERIOD:000001000000000R"
        " ?5123:0102030405 USSDSERVICEOP:2";
    const std::vector<std::string> want = {
        "T INFO     (smppt,0) Read op:0x00000004 (SUBMIT_SM) status:0 trn:42 " + data +
            " MESSAGEPAYLOAD:486921 SHORTMESSAGE:48656C6C6F",
        "T INFO     (smppt,0) Write op:0x00000004 (SUBMIT_SM) status:0 trn:42 " + data,
    };
    EXPECT_EQ(want, pdu_lines());
    // The mask is 1, which asks for the file alone.
    EXPECT_TRUE(g_rows.empty());
}

TEST_F(SmppPduLog, OptionsWithoutNameAndHeadersWithoutRecord) {
    Op op;
    op->header.command_id = 0x80000015;
    op->header.command_status = 3;
    op->header.trn = 9;
    op->header.datalen = 0;
    op->message_state = 2;
    // The time to live has INT32_MIN as its unset value, so a 0 is real and has to appear in the
    // line.
    op->qos_time_to_live = 0;  // set, even at 0
    set(&op->messageid, std::string("77\0\0", 4));  // trailing NULs are cut off the line
    zrp_option_add2(&op->oh, 0x1400, "\x01\xFF", 2);         // no name: hex
    // The name is known, but the field is in the list of binary ones, so "12" is shown as 3132.
    // The text option on the next line is not in that list and appears as it is.
    zrp_option_add2(&op->oh, SMPP_TAG_CALLBACK_NUM, "12", 2);  // named, binary: hex
    zrp_option_add(&op->oh, SMPP_KEY_FINALDATE, "2412");      // named: as it is
    zrp_option_addint(&op->oh, SMPP_KEY_ERRORCODE, 7);
    smpp_pdudump(cc_, &op->header, op.get(), 0);
    // In order: body length, command, status, sequence number. With a null record the line ends
    // after the length.
    smpp_header_t nack = {0, SMPP_GENERIC_NACK, 2, 11};
    smpp_pdudump(cc_, &nack, nullptr, 0);
    const std::vector<std::string> want = {
        "T INFO     (smppt,0) Write op:0x80000015 (ENQUIRE_LINK_RESP) status:3 trn:9 datalen:0"
        " MESSAGESTATE:2 QOSTIMETOLIVE:0 MESSAGEID:77 ?5120:01FF CALLBACKNUM:3132 FINALDATE:2412"
        " ERRORCODE:7",
        "T INFO     (smppt,0) Write op:0x80000000 (GENERIC_NACK) status:2 trn:11 datalen:0",
    };
    EXPECT_EQ(want, pdu_lines());
}

TEST_F(SmppPduLog, TheMaskChoosesFileLineAndDatabaseRow) {
    smpp_header_t h = {0, SMPP_ENQUIRE_LINK, 0, 5};
    // Bit 1 is the file and bit 2 the database. Masks 1 and 3 give two lines, masks 2 and 3 give
    // two rows. The direction is taken from the low bit, so the row of mask 2 is outgoing and that
    // of mask 3 incoming, as checked below.
    for (int mask : {0, 1, 2, 3}) {
        g_mask = mask;
        smpp_pdudump(cc_, &h, nullptr, mask & 1);
    }
    EXPECT_EQ(2u, pdu_lines().size());
    ASSERT_EQ(2u, g_rows.size());
    for (const PdulogRow &r : g_rows) {
        EXPECT_EQ(5, r.trn);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("0x00000015 (ENQUIRE_LINK)", r.operation);
        EXPECT_EQ("datalen:0", r.pdu);
    }
    EXPECT_EQ(0, g_rows[0].incoming);
    EXPECT_EQ(1, g_rows[1].incoming);

    // Without the logging module nothing is written.
    *connector_hooks() = connector_hooks_t{};
    zavtest::fill_empty_hook_slots();
    zavtest::engine_seams_reset();
    // The mask is still 3 from the last round, so the unchanged count shows that the missing
    // hooks, and not the mask, keep the line out.
    smpp_pdudump(cc_, &h, nullptr, 1);
    EXPECT_EQ(2u, pdu_lines().size());
}

// A bind's password reaches no log file and no pdulog row, even with every
// debug line on.
TEST_F(SmppPduLog, BindPasswordsAreMasked) {
    // A text that occurs nowhere else, so finding it in a file can only mean that the password was
    // written.
    const char kMarker[] = "Zq7mark3r";
    log_setlevels2(0, 0, 1, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2);
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    // Both outputs at once, since the password has to be hidden in the file and in the rows.
    g_mask = 3;
    Op bind;
    bind->header.command_id = SMPP_BIND_TRANSCEIVER;
    bind->header.trn = 1;
    set(&bind->system_id, "trx");
    set(&bind->password, kMarker);
    bind->interface_version = 0x50;
    bind->addr_ton = 5;
    bind->addr_npi = 0;
    vbuf_t out;
    vbuf_init0(&out);
    // Encoding comes before the dump, because it sets the body length that the line shows.
    smpp_op_encode(bind.get(), &out, 50);
    smpp_pdudump(cc_, &bind->header, bind.get(), 0);
    send(str(out));
    vbuf_freeptr(&out);
    Op got;
    ASSERT_EQ(0, read(&got));
    // The masking belongs to the log alone: the decoded record must still hold the real password,
    // or a bind could not be checked.
    EXPECT_EQ(kMarker, str(got->password));
    smpp_pdudump(cc_, &got->header, got.get(), 1);

    // The version 0x50 appears as decimal 80. The password is shown as a single star, which does
    // not give away its length.
    const std::string data = "datalen:" + std::to_string(bind->header.datalen) +
                             " ADDRTON:5 ADDRNPI:0 INTERFACEVERSION:80 PASSWORD:* SYSTEMID:trx";
    const std::vector<std::string> want = {
        "T INFO     (smppt,0) Write op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:1 " + data,
        "T INFO     (smppt,0) Read op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:1 " + data,
    };
    EXPECT_EQ(want, pdu_lines());
    ASSERT_EQ(2u, g_rows.size());
    for (const PdulogRow &r : g_rows) EXPECT_EQ(std::string::npos, r.pdu.find(kMarker)) << r.pdu;
    // Goes through every log file and not just the PDU log, since at this level other parts of the
    // code write as well.
    for (const std::string &f : logs_.files())
        EXPECT_EQ(std::string::npos, logs_.read(f).find(kMarker)) << f;
    // The levels apply to the whole process and would otherwise flood the log files of the tests
    // that follow.
    log_setlevels2(0, 0, 0, XLOG_INFO, XLOG_INFO, XLOG_INFO, XLOG_INFO);
}

// ---- zavsink's SMPP side as the peer ----------------------------------------------------------------------------

TEST(SmppPeer, BindSubmitReportAndUnbindWithTheSimulator) {
    // Runs a whole session in order: bind, submit, response, report, unbind. The simulator is
    // asked for reports, so after the submit two PDUs have to be read.
    sinktest::Served sink({"--protocol", "smpp", "--dlr"}, "127.0.0.1");
    ASSERT_TRUE(sink.ok());
    connector_t *c = connector_create("peer");
    connectorchild_t *cc = connectorchild_create(c, 0);
    cc->interfaceversion = 34;
    // The descriptor is duplicated, so the child can close its own while the simulator's client
    // object keeps and closes the original.
    ASSERT_EQ(0, fd_fb_create(cc->FD, dup(sink.client().fd())));

    // Encodes into a buffer of its own, writes it and returns the write's result, so the caller
    // asserts on sending alone.
    auto write_op = [&](smpp_op_t *op) {
        vbuf_t out;
        vbuf_init0(&out);
        smpp_op_encode(op, &out, 34);
        const int rc = fd_write_vbuf(cc->FD, &out);
        vbuf_freeptr(&out);
        return rc;
    };
    auto read_op = [&](Op *op) {
        // Five seconds, more than in the pair tests, since the peer has to do some work before it
        // answers.
        deadline_t d = zavtest::in_tenths(50);
        return smpp_read_operation(cc, op->get(), &d);
    };

    Op bind;
    // The body length is left at 0 here; encoding fills it in. The sequence number 1 must come
    // back in the response.
    bind->header = {0, SMPP_BIND_TRANSCEIVER, 0, 1};
    set(&bind->system_id, "client");
    set(&bind->password, "pw");
    bind->interface_version = 0x34;
    bind->addr_ton = 0;
    bind->addr_npi = 0;
    ASSERT_EQ(0, write_op(bind.get()));
    Op bound;
    ASSERT_EQ(0, read_op(&bound));
    EXPECT_EQ(SMPP_RESP | SMPP_BIND_TRANSCEIVER, bound->header.command_id);
    EXPECT_EQ(0u, bound->header.command_status);
    EXPECT_EQ(1, bound->header.trn);

    Op submit;
    submit->header = {0, SMPP_SUBMIT_SM, 0, 2};
    fill_submit(submit.get());
    set(&submit->service_type, "hlr");  // the report carries two extra parameters
    ASSERT_EQ(0, write_op(submit.get()));
    Op resp, report;
    ASSERT_EQ(0, read_op(&resp));
    EXPECT_EQ(SMPP_RESP | SMPP_SUBMIT_SM, resp->header.command_id);
    EXPECT_EQ(2, resp->header.trn);
    // The id is chosen by the simulator, so it is remembered and looked for in the report and not
    // compared with a fixed text.
    const std::string id = str(resp->messageid);
    EXPECT_FALSE(id.empty());
    ASSERT_EQ(0, read_op(&report));
    EXPECT_EQ(SMPP_DATA_SM, report->header.command_id);
    // The report arrives as a data_sm, so its text is in message_payload. The addresses are
    // swapped against the submit: the recipient of the message is now the sender.
    EXPECT_EQ(0x1C, report->esm_class);
    EXPECT_EQ("4711", str(report->destaddr));
    EXPECT_EQ("49301234", str(report->sourceaddr));
    // find returning 0 means that the text begins with the id from the response, which ties this
    // report to the message submitted above.
    EXPECT_EQ(0u, str(report->message_payload).find("id:" + id)) << str(report->message_payload);
    EXPECT_NE(nullptr, zrp_oh_get(&report->oh, 0x1400));
    EXPECT_NE(nullptr, zrp_oh_get(&report->oh, 0x1403));

    Op unbind;
    unbind->header = {0, SMPP_UNBIND, 0, 3};
    // The connection is closed from this side only after the response to the unbind has been read.
    ASSERT_EQ(0, write_op(unbind.get()));
    Op unbound;
    ASSERT_EQ(0, read_op(&unbound));
    EXPECT_EQ(SMPP_RESP | SMPP_UNBIND, unbound->header.command_id);
    EXPECT_EQ(3, unbound->header.trn);

    fd_abort(cc->FD);
    BUFF *b = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, b);
    fd_fb_release(cc->FD, b);
    // The same order as in the reading fixture: abort, release the buffer, then the child and at
    // last its connector.
    connectorchild_destroy(cc);
    connector_free(c);
}

// The debug byte dump of a written record shows a bind's header only:
// its body holds the password.
TEST(SmppCodec, ByteDumpOfBindsStopsBeforeThePassword) {
    // An outbind is in the list as well, since its body also carries a password.
    for (uint32_t id : {SMPP_BIND_RECEIVER, SMPP_BIND_TRANSMITTER, SMPP_BIND_TRANSCEIVER, SMPP_OUTBIND})
        EXPECT_EQ(smpp_record_dump_length(id, 40), SMPP_HEADER_SIZE) << id;
    // Fewer octets than a header stay as they are: the result must never be longer than the
    // record, or the dump would read past its end.
    EXPECT_EQ(smpp_record_dump_length(SMPP_BIND_TRANSCEIVER, 10), 10);
    // A bind's response holds no password and is dumped in full, so the response bit has to take
    // part in the comparison.
    for (uint32_t id : {SMPP_SUBMIT_SM, SMPP_BIND_TRANSCEIVER | SMPP_RESP, SMPP_ENQUIRE_LINK})
        EXPECT_EQ(smpp_record_dump_length(id, 40), 40) << id;
}

}  // namespace
