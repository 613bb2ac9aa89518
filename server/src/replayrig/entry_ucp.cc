/*
 * Turns the logged tail of one UCP line into the entry's UCP record. The name word decides between
 * operation and response, and the trn must open the tail. Unlike in the SMPP and OIS parsers, the
 * datalen is one of the ordinary words, as are the bare ACK and NACK marks; these are dealt with
 * before macro expansion and the field tables. The message in SM comes last and is decoded from
 * hex.
 */
#include "replayrig/entry_ucp.h"

#include <cstdio>
#include <cstdlib>

#include "replayrig/entry_fields.h"
#include "replayrig/pdu_utils.h"
#include "replayrig/report.h"

namespace {

using Op = ucp_op_t;

const IntField<Op> kInts[] = {
    ZAV_INT_FIELD(Op, "DST", "dst", field_dst),   ZAV_INT_FIELD(Op, "EC", "ec", field_ec),
    ZAV_INT_FIELD(Op, "LRQ", "lrq", field_lrq),   ZAV_INT_FIELD(Op, "MCLS", "mcls", field_mcls),
    ZAV_INT_FIELD(Op, "MT", "mt", field_mt),      ZAV_INT_FIELD(Op, "NRQ", "nrq", field_nrq),
    ZAV_INT_FIELD(Op, "NT", "nt", field_nt),      ZAV_INT_FIELD(Op, "STYP", "styp", field_styp),
};

// Values are stored as logged, MSG included; only SM, which is not in the table, is decoded from
// hex.
const TextField<Op> kTexts[] = {
    {"AC", "ac", &Op::field_ac},       {"ADC", "adc", &Op::field_adc},     {"DSCTS", "dscts", &Op::field_dscts},
    {"MSG", "msg", &Op::field_msg},    {"NPID", "npid", &Op::field_npid},  {"OADC", "oadc", &Op::field_oadc},
    {"OTOA", "otoa", &Op::field_otoa}, {"PWD", "pwd", &Op::field_pwd},     {"RPID", "rpid", &Op::field_rpid},
    {"RSN", "rsn", &Op::field_rsn},    {"SCTS", "scts", &Op::field_scts},  {"VERS", "vers", &Op::field_vers},
    {"XSER", "xser", &Op::field_xser},
};

}  // namespace

int entry_parse_ucp(entry_t *e, const std::string &opname, const std::string &tail, TCMAP *map) {
    static const char *const kFn = "entry_parse_ucp";
    Op *op = &e->ucp_op;
    const std::string resp = "_RESP)";
    // The name still has its closing parenthesis, so the suffix is compared with it: a name ending
    // in "_RESP)" gives 'R', anything else 'O'. The length is tested first because the subtraction
    // would wrap around for a name shorter than the suffix. The sender encodes an operation or a
    // response by this letter.
    op->header.o_r =
        opname.size() >= resp.size() && opname.compare(opname.size() - resp.size(), resp.size(), resp) == 0 ? 'R'
                                                                                                            : 'O';
    op->header.operation = e->protocol_op;
    int trn = 0, used = 0;
    // Without a trn the record keeps only its direction and operation number.
    if (sscanf(tail.c_str(), "trn:%d%n", &trn, &used) < 1) return 0;
    op->header.trn = trn;
    prlog(2, "%s: rc %d ucp %c op %d trn %d\n", kFn, 1, op->header.o_r, op->header.operation, trn);
    entry_for_each_pair(tail.substr(static_cast<size_t>(used)), [&](const std::string &rawkey, std::string value,
                                                                    bool pair) {
        const bool bang = !rawkey.empty() && rawkey[0] == '!';
        const std::string key = bang ? rawkey.substr(1) : rawkey;
        // Compared in lower case, as logged, and before macro expansion, so "*" is seen exactly as
        // it was written. It sets any_datalen, which turns off the sender's length check; a number
        // becomes the length to check against.
        if (key == "datalen" && !bang) {
            if (value == "*")
                e->any_datalen = 1;
            else
                op->header.datalen = atoi(value.c_str());
            return;
        }
        // The mark counts by its presence; a value after a colon would be ignored. If both marks
        // occur, the later one wins.
        if (key == "ACK" && !bang) {
            op->a_or_n = 'A';
            return;
        }
        if (key == "NACK" && !bang) {
            op->a_or_n = 'N';
            return;
        }
        // Bare words have no value to expand.
        if (pair) file_update_string_with_macros(&value, map);
        for (const auto &f : kInts) {
            // A '!' key is not accepted for integers and is reported at the end.
            if (key != f.key || bang) continue;
            f.set(op, strtol(value.c_str(), nullptr, 10));
            return;
        }
        for (const auto &f : kTexts) {
            if (key != f.key) continue;
            if (bang) {
                prlog(2, "%s: log entry has %s which should be empty\n", kFn, key.c_str());
                pdu_set_text(&(op->*f.field), "", 0);
            } else {
                prlog(2, "%s: log entry has %s=%s\n", kFn, key.c_str(), value.c_str());
                pdu_set_text(&(op->*f.field), value.data(), value.size());
            }
            return;
        }
        if (key == "SM" && !bang) {
            // Hex; "*" has no wildcard form here (the decoded bytes).
            const std::string bytes = pdu_hex_decode(value.data(), value.size());
            // The length is passed along because decoded bytes may include zeros.
            pdu_set_text(&op->field_sm, bytes.data(), bytes.size());
            return;
        }
        prlog(0, "%s: next rc %d key %s value %s tail `%s'\n", kFn, pair ? 2 : 1, key.c_str(), value.c_str(),
              tail.c_str());
    });
    return 0;
}
