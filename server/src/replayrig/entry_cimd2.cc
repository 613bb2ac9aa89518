/*
 * Turns the logged tail of one CIMD2 line into the entry's CIMD2 record. The header comes first:
 * the operation from the entry and the trn from the start of the tail. The remaining words are
 * then looked up in a table of integer fields, a table of text fields and finally the hex user
 * data. A key that matches none of them is logged and does not stop the parse.
 */
#include "replayrig/entry_cimd2.h"

#include <cstdio>
#include <cstdlib>

#include "replayrig/entry_fields.h"
#include "replayrig/pdu_utils.h"
#include "replayrig/report.h"

namespace {

using Op = cimd2_op_t;

// Keys are matched exactly, case included. The setter made by the macro casts the parsed number to
// the field's own type, so a value too wide for the field is narrowed without notice.
const IntField<Op> kInts[] = {
    ZAV_INT_FIELD(Op, "CANCELMODE", "cancelmode", field_cancelmode),
    ZAV_INT_FIELD(Op, "DCS", "dcs", field_dcs),
    ZAV_INT_FIELD(Op, "DELTIMEREL", "deltimerel", field_deltimerel),
    ZAV_INT_FIELD(Op, "DLRMODE", "dlrmode", field_dlrmode),
    ZAV_INT_FIELD(Op, "ERRORCODE", "errorcode", field_errorcode),
    ZAV_INT_FIELD(Op, "MESSAGECOUNT", "messagecount", field_messagecount),
    ZAV_INT_FIELD(Op, "PRIORITY", "priority", field_priority),
    ZAV_INT_FIELD(Op, "PROTOCOLID", "protocolid", field_protocolid),
    ZAV_INT_FIELD(Op, "REPLYPATH", "replypath", field_replypath),
    ZAV_INT_FIELD(Op, "SERVICEDESCRIPTION", "service_description", field_service_description),
    ZAV_INT_FIELD(Op, "STATUSCODE", "status_code", field_statuscode),
    ZAV_INT_FIELD(Op, "STATUSERRORCODE", "status_error_code", field_statuserrorcode),
    ZAV_INT_FIELD(Op, "STATUSREPORTREQ", "status_report_request", field_status_report_req),
    ZAV_INT_FIELD(Op, "TARIFFCLASS", "tariffclass", field_tariff_class),
    ZAV_INT_FIELD(Op, "VPREL", "vprel", field_vprel),
};

const TextField<Op> kTexts[] = {
    {"DELTIMEABS", "deltimeabs", &Op::field_deltimeabs},
    {"DESTADDR", "destaddr", &Op::field_destaddr},
    {"DISCHARGETIME", "dischargetime", &Op::field_dischargetime},
    {"ERRORTEXT", "errortext", &Op::field_errortext},
    {"ORIGADDR", "origaddr", &Op::field_origaddr},
    {"ORIGADDRALPHANUM", "origaddr_alphanum", &Op::field_origaddr_alphanum},
    {"PASSWORD", "password", &Op::field_password},
    {"SCTS", "scts", &Op::field_scts},
    {"UDH", "udh", &Op::field_udh},
    {"USERDATABINARY", "userdata_binary", &Op::field_userdata_binary},
    {"USERIDENTITY", "useridentity", &Op::field_useridentity},
    {"VPABS", "vpabs", &Op::field_vpabs},
};

}  // namespace

int entry_parse_cimd2(entry_t *e, const std::string &tail, TCMAP *map) {
    static const char *const kFn = "entry_parse_cimd2";
    Op *op = &e->cimd2_op;
    op->header.operation = static_cast<decltype(op->header.operation)>(e->protocol_op);
    int trn = 0, used = 0;
    // The %n stores how many characters were taken, which is where the pairs begin. Without a trn
    // the record keeps only its operation, and the result is still 0.
    if (sscanf(tail.c_str(), "trn:%d%n", &trn, &used) < 1) return 0;
    op->header.trn = trn;
    prlog(3, "%s: rc %d trn %d\n", kFn, 1, trn);
    // For the tail "trn:7 DCS:0" used is 5, so the rest starts with a space; the pair splitter
    // skips the empty word that this makes.
    entry_for_each_pair(tail.substr(static_cast<size_t>(used)), [&](const std::string &rawkey, std::string value,
                                                                    bool pair) {
        // A leading '!' marks a field logged as empty. It applies to text fields only; an integer
        // or USERDATA key with '!' falls through to the report below.
        const bool bang = !rawkey.empty() && rawkey[0] == '!';
        const std::string key = bang ? rawkey.substr(1) : rawkey;
        // Macros are expanded before the lookup, so the tables and the hex decoding work on the
        // final value.
        if (pair) file_update_string_with_macros(&value, map);
        for (const auto &f : kInts) {
            if (key != f.key || bang) continue;
            f.set(op, strtol(value.c_str(), nullptr, 10));
            return;
        }
        for (const auto &f : kTexts) {
            if (key != f.key) continue;
            pdu_set_text(&(op->*f.field), bang ? "" : value.data(), bang ? 0 : value.size());
            return;
        }
        if (key == "USERDATA" && !bang) {
            pdu_set_hex_field(&op->field_userdata, value);
            return;
        }
        prlog(0, "%s: rc %d key `%s' value `%s' tail `%s'\n", kFn, pair ? 2 : 1, key.c_str(), value.c_str(),
              tail.c_str());
    });
    return 0;
}
