/*
 * Turns the logged tail of one OIS line into the entry's OIS record. The operation number is split
 * into operation and result flag, then trn and datalen are scanned, and both must be there before
 * any field is read. The remaining words go through the integer table, the text table and the hex
 * message text in that order. The header datalen kept here is what the sender later checks its
 * encoded PDU against.
 */
#include "replayrig/entry_ois.h"

#include <cstdio>
#include <cstdlib>

#include "replayrig/entry_fields.h"
#include "replayrig/pdu_utils.h"
#include "replayrig/report.h"

namespace {

using Op = ois_op_t;

const IntField<Op> kInts[] = {
    ZAV_INT_FIELD(Op, "ADDITIONALINFO", "additional_info", additional_info),
    ZAV_INT_FIELD(Op, "DCS", "dcs", dcs),
    ZAV_INT_FIELD(Op, "DESTADDRNPI", "dest_addr_npi", dest_addr_npi),
    ZAV_INT_FIELD(Op, "DESTADDRTON", "dest_addr_ton", dest_addr_ton),
    ZAV_INT_FIELD(Op, "DUPMSGBEHAVIOR", "dup_msg_behavior", dup_msg_behavior),
    ZAV_INT_FIELD(Op, "OPTIONALFIELDIND", "optional_field_ind", optional_field_ind),
    ZAV_INT_FIELD(Op, "ORIGADDRNPI", "orig_addr_npi", orig_addr_npi),
    ZAV_INT_FIELD(Op, "ORIGADDRTON", "orig_addr_ton", orig_addr_ton),
    ZAV_INT_FIELD(Op, "PRIORITY", "priority", priority),
    ZAV_INT_FIELD(Op, "PROTOCOLID", "protocol_id", protocol_id),
    ZAV_INT_FIELD(Op, "RESULT", "result", result),
    ZAV_INT_FIELD(Op, "SMEREFNO", "sme_ref_no", sme_ref_no),
    ZAV_INT_FIELD(Op, "SMSCREFNO", "smsc_ref_no", smsc_ref_no),
    ZAV_INT_FIELD(Op, "SMTEXTSIZEC", "sm_text_size_c", sm_text_size_c),
    ZAV_INT_FIELD(Op, "STATUSREPORTREQ", "status_report_request", status_report_request),
    ZAV_INT_FIELD(Op, "SUBLOGICALSMENUMBER", "sub_logical_sme_number", sub_logical_sme_number),
    ZAV_INT_FIELD(Op, "SUBMISSIONOPTIONS", "submission_options", submission_options),
    ZAV_INT_FIELD(Op, "VPTYPE", "vp_type", vp_type),
};

// The value is stored as logged, after macro expansion, with no hex decoding; SMTEXT is handled
// apart for that reason.
const TextField<Op> kTexts[] = {
    {"ACCEPTTIME", "accept_time", &Op::accept_time}, {"INVOKETIME", "invoke_time", &Op::invoke_time},
    {"MSISDN", "msisdn", &Op::msisdn},               {"ORIGADDR", "orig_addr", &Op::orig_addr},
    {"PASSWORD", "password", &Op::password},         {"USERNAME", "username", &Op::username},
};

}  // namespace

int entry_parse_ois(entry_t *e, const std::string &tail, TCMAP *map) {
    static const char *const kFn = "entry_parse_ois";
    Op *op = &e->ois_op;
    op->header.zav_op = static_cast<int8_t>(e->protocol_op);
    // Numbers from 100 up stand for results: 103 gives result 1 and operation 3, while 3 gives
    // operation 3 and leaves the result flag alone. The unsplit number stays in zav_op, which the
    // sender uses to look up the name.
    if (e->protocol_op > 99) {
        op->header.result = 1;
        op->header.operation = static_cast<unsigned char>(e->protocol_op - 100);
    } else {
        op->header.operation = static_cast<unsigned char>(e->protocol_op);
    }
    int trn = 0, used = 0;
    short datalen = 0;
    int got = sscanf(tail.c_str(), "trn:%d datalen:%hd%n", &trn, &datalen, &used);
    // A datalen of "*" stops the first scan after the trn, so got is 1 and used is not yet set.
    // The second scan accepts the "*" and sets used behind it, after which the line counts as
    // complete.
    if (got == 1 && entry_scan_any_datalen(e, tail, "trn:%*d datalen:*%n", &used)) got = 2;
    if (got >= 1) op->header.trn = static_cast<uint32_t>(trn);
    // With any_datalen set there is no number to keep, so the header field is left as it was.
    if (got >= 2 && !e->any_datalen) op->header.datalen = static_cast<uint16_t>(datalen);
    // The trn has been stored by now even when the datalen is missing, but no fields are parsed in
    // that case.
    if (got < 2) return 0;
    prlog(2, "%s: got rc %d trn %d datalen %d for ois op %d tail `%s'\n", kFn, got, trn, datalen, e->protocol_op,
          tail.c_str());
    entry_for_each_pair(tail.substr(static_cast<size_t>(used)), [&](const std::string &rawkey, std::string value,
                                                                    bool pair) {
        const bool bang = !rawkey.empty() && rawkey[0] == '!';
        const std::string key = bang ? rawkey.substr(1) : rawkey;
        if (pair) file_update_string_with_macros(&value, map);
        prlog(3, "%s: got rc %d for `%s' = `%s', tail is now `%s'\n", kFn, 2, key.c_str(), value.c_str(), "");
        for (const auto &f : kInts) {
            // An integer has no empty form, so a key with '!' matches nothing here and ends in the
            // report at the bottom.
            if (key != f.key || bang) continue;
            f.set(op, strtoll(value.c_str(), nullptr, 10));
            return;
        }
        for (const auto &f : kTexts) {
            if (key != f.key) continue;
            // With '!' the field is set to a text of length zero, whatever value followed the key.
            pdu_set_text(&(op->*f.field), bang ? "" : value.data(), bang ? 0 : value.size());
            return;
        }
        if (key == "SMTEXT" && !bang) {
            pdu_set_hex_field(&op->sm_text, value);
            return;
        }
        // An unknown key is only logged: the fields already read are kept, the next words are
        // still parsed and the result stays 0.
        prlog(0, "%s: next rc %d key %s value %s tail `%s'\n", kFn, pair ? 2 : 1, key.c_str(), value.c_str(),
              tail.c_str());
    });
    return 0;
}
