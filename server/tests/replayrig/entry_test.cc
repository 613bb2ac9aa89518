/*
 * Checks how lines of a PDU log become entries and in what order several logs are read. An entry
 * is made from a line and a connector, filled by entry_parse with the help of the capture map,
 * inspected, and then freed. Parsing also leaves marks outside the entry: sessions in the
 * connector's instances, text in Reports, and the global all_ok, which drops to 0 when a line
 * makes the run fail. The last test covers the step before parsing, where two files compete to
 * supply the next line.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "replayrig/entry.h"
#include "replayrig/file.h"
#include "replayrig/replay_support.h"
#include "support/tmpdir.h"

namespace {

// Copies by stored length, not up to a zero byte, so binary content survives. A null pointer
// becomes an empty string, which means a caller cannot tell an unset field from an empty one.
std::string str(const vbuf_t *v) {
    const char *p = vbuf_tostring(v);
    return p != nullptr ? std::string(p, static_cast<size_t>(vbuf_length(v))) : std::string();
}

struct Parsed {
    entry_operation_t op;
    int instance;  // -1: none
};

// The operation and the instance number are copied out before entry_free, since the entry is gone
// when the caller looks at them. The connector outlives the call and keeps the sessions that
// parsing added.
Parsed parse(pdu_connector_t *c, const std::string &line, replaytest::Reports &r) {
    entry_t *e = entry_create_line(line, c);
    entry_parse(e, r.map());
    Parsed p{e->operation, e->instance != nullptr ? e->instance->no : -1};
    entry_free(e);
    return p;
}

TEST(ReplayEntryGrammar, EventWordsAndLinesThatAreNoEvents) {
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    struct Case {
        std::string line;
        entry_operation_t op;
        int instance;
    };
    // The operations name the runner's side, the mirror of what the server logged: where the
    // server accepted a connection the runner must connect, and where the server connected out the
    // runner must accept. A failed connection still finds its instance but leaves nothing to do.
    const Case cases[] = {
        {replaytest::logline("smsc", 3, "Incoming connection from 127.0.0.1:4000 accepted"), ENTRY_CONNECT, 3},
        {replaytest::logline("smsc", 0, "Connected to 127.0.0.1:2775, handled by thread 1"), ENTRY_ACCEPT, 0},
        {replaytest::logline("smsc", 0, "Disconnected from 127.0.0.1"), ENTRY_DISCONNECT, 0},
        {replaytest::logline("smsc", 0, "Connection to 127.0.0.1:2775 failed with errno 111"), ENTRY_NOP, 0},
        {replaytest::logline("smsc", 1, "Read op:0x00000015 (ENQUIRE_LINK) status:0 trn:4 datalen:0"), ENTRY_READ, 1},
        {replaytest::logline("smsc", 1, "Write op:0x80000015 (ENQUIRE_LINK_RESP) status:0 trn:4 datalen:0"), ENTRY_WRITE,
         1},
        // Two words between the level and the parenthesis: no event.
        {"2026-03-02 10:00:00.000001 INFO extra (smsc,0) Read op:1 (X) a:b", ENTRY_NOP, -1},
        {"2026-03-02 10:00:00.000001 INFO (smsc,-1) Read op:1 (X) a:b", ENTRY_NOP, -1},
        {"not a log line", ENTRY_NOP, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        replaytest::Reports r;
        const Parsed p = parse(c.get(), k.line, r);
        EXPECT_EQ(p.op, k.op);
        EXPECT_EQ(p.instance, k.instance);
        // Lines that are no events are passed over without failing the run, so all_ok stays 1 even
        // for the malformed rows.
        EXPECT_EQ(all_ok.load(), 1) << r.text();
    }
}

TEST(ReplayEntryGrammar, WildInputIsRefusedWithoutHarm) {
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    {
        // An instance number that would size the session table.
        replaytest::Reports r;
        // 2147483647 is the largest 32-bit int. The line must be refused before the table grows to
        // fit it, which the size check below confirms.
        const Parsed p = parse(c.get(), replaytest::logline("smsc", 2147483647, "Read op:4 (SUBMIT_SM) status:0"), r);
        EXPECT_EQ(p.instance, -1);
        EXPECT_EQ(all_ok.load(), 0);
        EXPECT_NE(r.text().find("instance number 2147483647 is out of range"), std::string::npos) << r.text();
        EXPECT_LT(c->instances.size(), 10u);
    }
    {
        // A long payload and a long connector name: read whole.
        replaytest::Reports r;
        const std::string payload(200000, 'A');
        entry_t *e = entry_create_line(
            replaytest::logline("smsc", 0, "Read op:0x00000004 (SUBMIT_SM) status:0 trn:1 datalen:5 MESSAGEPAYLOAD:" +
                                               payload),
            c.get());
        entry_parse(e, r.map());
        // The payload is logged in hex, two digits a byte, so 200000 digits make 100000 bytes.
        EXPECT_EQ(vbuf_length(&e->smpp_op.message_payload), 100000);
        entry_free(e);
        const std::string name(5000, 'n');
        // With no connector to belong to, the entry ends as ENTRY_NOP and the problem is reported.
        const Parsed p = parse(nullptr, replaytest::logline(name, 0, "Read op:1 (X)"), r);
        EXPECT_EQ(p.op, ENTRY_NOP);
        EXPECT_NE(r.text().find("we cannot find connector"), std::string::npos);
    }
    {
        // A log written without the year cannot be replayed in order.
        replaytest::Reports r;
        // Lines are merged by comparing their bytes, and month names do not sort by calendar:
        // "Apr" comes before "Jan".
        parse(c.get(), "Mar  2 10:00:00.000001 INFO     (smsc,0) Read op:1 (X) a:b", r);
        EXPECT_EQ(all_ok.load(), 0);
        EXPECT_NE(r.text().find("LOGYEAR"), std::string::npos) << r.text();
    }
}

TEST(ReplayEntrySmpp, LoggedValuesIntoTheRecord) {
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    replaytest::Reports r;
    entry_t *e = entry_create_line(
        replaytest::logline("smsc", 0,
                            "Write op:0x00000004 (SUBMIT_SM) status:0 trn:9 datalen:40 SHORTMESSAGE:48656C6C6F "
                            "!DESTADDR:x SOURCEADDR:x MESSAGEPAYLOAD:* NETWORKERRORCODE:486 USSDSERVICEOP:17 "
                            "?5377:AABBCC SOURCEADDR_READABLE:q SCINTERFACEVERSION:80 NOSUCHKEY:1"),
        c.get());
    entry_parse(e, r.map());
    // A reference into the entry, so entry_free has to wait until the last check on it.
    const smpp_op_t &o = e->smpp_op;
    EXPECT_EQ(o.header.command_id, SMPP_SUBMIT_SM);
    EXPECT_EQ(o.header.trn, 9);
    EXPECT_EQ(o.header.datalen, 40);
    EXPECT_EQ(str(&o.shortmessage), "Hello");
    // The "!" before DESTADDR keeps its value out of the record, while the plain SOURCEADDR next
    // to it is stored.
    EXPECT_EQ(str(&o.destaddr), "");
    EXPECT_EQ(str(&o.sourceaddr), "x");
    // A lone "*" is kept as it stands and not decoded as hex, so it can still act as a wildcard
    // when values are compared.
    EXPECT_EQ(str(&o.message_payload), "*");
    // 486 has an odd number of digits: 48 is the byte for "H", and the leftover 6 is dropped.
    EXPECT_EQ(str(&o.network_error_code), "H");
    // Optional parameters are kept by tag number: USSDSERVICEOP is found under 1281, and "?5377"
    // in the line names its tag directly.
    EXPECT_EQ(zrp_option_getint(zrp_option_getraw(&o.oh, 1281, 0), -1), 17);
    int len = 0;
    const char *v = zrp_option_get2(zrp_option_getraw(&o.oh, 5377, 0), &len);
    EXPECT_EQ(std::string(v, static_cast<size_t>(len)), "\xAA\xBB\xCC");
    // The logged 80 is 0x50, and those hex digits are stored as the decimal number 50, on the
    // session and not in the record.
    EXPECT_EQ(e->instance->smpp_interface_version, 50);
    EXPECT_NE(r.text().find("key NOSUCHKEY"), std::string::npos) << r.text();
    EXPECT_EQ(all_ok.load(), 1) << "an unknown key is reported, not a failure";
    entry_free(e);
}

TEST(ReplayEntryOtherProtocols, HeadersFromTheLine) {
    replaytest::Reports r;
    auto u = replaytest::connector("ucp", PROTOCOL_UCP);
    // Both lines carry operation 51, so only the _RESP ending of the name separates a result ('R')
    // from an operation ('O').
    for (const auto &[line, o_r] : std::vector<std::pair<std::string, char>>{
             {"Write op:51 (SUBMIT_SHORT_MESSAGE_RESP) trn:5 ACK:A datalen:27", 'R'},
             {"Write op:51 (SUBMIT_SHORT_MESSAGE) trn:5 datalen:27 SM:4142", 'O'}}) {
        entry_t *e = entry_create_line(replaytest::logline("ucp", 0, line), u.get());
        entry_parse(e, r.map());
        EXPECT_EQ(e->ucp_op.header.o_r, o_r) << line;
        EXPECT_EQ(e->ucp_op.header.operation, 51);
        EXPECT_EQ(e->ucp_op.header.datalen, 27);
        entry_free(e);
    }
    auto o = replaytest::connector("ois", PROTOCOL_OIS);
    entry_t *e = entry_create_line(replaytest::logline("ois", 0, "Write op:109 (DELIVERSM_RESP) trn:7 datalen:1 RESULT:0"),
                                   o.get());
    entry_parse(e, r.map());
    // 109 is split into a hundreds digit and a rest: 1 marks a result and 9 is the operation. The
    // RESULT key fills a separate field, which is why one result is 1 and the other 0.
    EXPECT_EQ(e->ois_op.header.result, 1);
    EXPECT_EQ(e->ois_op.header.operation, 9);
    EXPECT_EQ(e->ois_op.result, 0);
    entry_free(e);
}

// The main loop's merge: the smallest offered line wins; empty lines are
// never offered; identical lines are each replayed.
TEST(ReplayFiles, LinesAreOfferedInByteOrder) {
    zavtest::TmpDir dir;
    std::ofstream(dir.file("pdu.a")) << "2026-03-02 10:00:00.000002 x\n\n2026-03-02 10:00:00.000002 x\n";
    std::ofstream(dir.file("pdu.b")) << "2026-03-02 10:00:00.000001 y\n2026-03-02 10:00:00.000003 y\n";
    file_t *a = file_create(dir.path().c_str(), "pdu.a");
    file_t *b = file_create(dir.path().c_str(), "pdu.b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<std::string> order;
    for (;;) {
        // Starts at null each round so that both files compete again; it stays null only when
        // neither has a line left, which ends the loop.
        entry_t *cand = nullptr;
        file_update(a, &cand);
        file_update(b, &cand);
        if (cand == nullptr) break;
        order.push_back(cand->line);
        // Marks the winner's line as used; without this the same line would be offered again for
        // ever. The loser keeps its line: b wins the first round with ...01, and a's ...02 waits
        // for the second. This must come before entry_free, as the file is reached through the
        // entry.
        cand->file->next_line.clear();
        entry_free(cand);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2026-03-02 10:00:00.000001 y", "2026-03-02 10:00:00.000002 x",
                                               "2026-03-02 10:00:00.000002 x", "2026-03-02 10:00:00.000003 y"}));
    file_free(a);
    file_free(b);
    replaytest::Reports r;
    EXPECT_EQ(file_create(dir.path().c_str(), "missing"), nullptr);
    EXPECT_NE(r.text().find("cannot open file `" + dir.path() + "/missing'"), std::string::npos);
}

}  // namespace
