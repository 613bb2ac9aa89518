// Every protocol with a driver: a PDU written by the driver's encoder is
// read back by the replay session's wire reader and compared with the
// entry parsed from the PDU log line the driver writes for that PDU.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "replayrig/compare.h"
#include "replayrig/entry.h"
#include "replayrig/instance.h"
#include "replayrig/replay_support.h"

namespace {

std::string str(const vbuf_t *v) {
    const char *p = vbuf_tostring(v);
    return p != nullptr ? std::string(p, static_cast<size_t>(vbuf_length(v))) : std::string();
}

// Feeds bytes to the entry's session in the chunk sizes given (the rest
// in one), and compares once the reader has a whole PDU.  Returns all_ok.
int replay_write(pdu_connector_t *c, const std::string &line, const std::string &bytes, std::vector<size_t> chunks,
                 replaytest::Reports &r, std::string *leftover = nullptr) {
    entry_t *e = entry_create_line(line, c);
    entry_parse(e, r.map());
    EXPECT_EQ(e->operation, ENTRY_WRITE) << line;
    instance_t *in = e->instance;
    if (in == nullptr) {
        entry_free(e);
        return 0;
    }
    instance_clear_received(in);
    size_t pos = 0;
    int wants = 1;
    chunks.push_back(bytes.size());
    for (size_t n : chunks) {
        if (pos >= bytes.size() || !wants) break;
        n = std::min(n, bytes.size() - pos);
        instance_feed(in, bytes.data() + pos, n);
        pos += n;
        wants = instance_parse(in);
    }
    EXPECT_EQ(wants, 0) << "the reader wants more bytes";
    entry_compare(e, in);
    if (leftover != nullptr) *leftover = str(&in->data_read);
    entry_free(e);
    return all_ok.load();
}

std::string smpp_line(smpp_op_t *op) {
    vbuf_t cmd, status, data;
    vbuf_init0(&cmd);
    vbuf_init0(&status);
    vbuf_init0(&data);
    smpp_pdudump_format(&op->header, op, 0, &cmd, &status, &data);
    const std::string s = replaytest::logline("smsc", 0, "Write op:" + str(&cmd) + " " + str(&status) + " " + str(&data));
    vbuf_freeptr(&cmd);
    vbuf_freeptr(&status);
    vbuf_freeptr(&data);
    return s;
}

struct SmppPdu {
    smpp_op_t op;
    char buf[16];
    SmppPdu() { smpp_op_init(&op, buf, sizeof buf); }
    ~SmppPdu() { smpp_op_clear(&op); }
    std::string bytes() {
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_GE(smpp_op_encode(&op, &out, 34), 0);
        std::string s = str(&out);
        vbuf_freeptr(&out);
        return s;
    }
};

// What the server always fills in a message (the log leaves out the
// fields that are unset, and the encoder writes those as 0xFF).
void message_defaults(smpp_op_t *o) {
    o->sourceaddrton = o->sourceaddrnpi = o->destaddrton = o->destaddrnpi = 0;
    o->data_coding = o->registered_delivery = o->esm_class = 0;
}

void set(vbuf_t *v, const std::string &s) {
    vbuf_freeptr(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// A table of SMPP PDUs through encoder, log line, entry, reader and
// comparison: each must compare equal, in any split of its bytes.
TEST(ReplayWireSmpp, LoggedPdusMatchTheirBytes) {
    struct Case {
        const char *what;
        std::function<void(smpp_op_t *)> fill;
    };
    const Case cases[] = {
        {"submit_sm GSM",
         [](smpp_op_t *o) {
             message_defaults(o);
             o->header.command_id = SMPP_SUBMIT_SM;
             o->header.trn = 7;
             o->sourceaddrton = 1;
             o->sourceaddrnpi = 1;
             set(&o->sourceaddr, "4670000");
             o->destaddrton = 1;
             o->destaddrnpi = 1;
             set(&o->destaddr, "4671111");
             o->esm_class = 0;
             o->registered_delivery = 1;
             o->data_coding = 0;
             set(&o->shortmessage, "Hello @ world");
         }},
        {"submit_sm with a UDH and 8-bit data",
         [](smpp_op_t *o) {
             message_defaults(o);
             o->header.command_id = SMPP_SUBMIT_SM;
             o->header.trn = 8;
             set(&o->destaddr, "1");
             o->esm_class = 0x40;
             o->data_coding = 4;
             set(&o->shortmessage, std::string("\x05\x00\x03\x01\x02\x01\x00\xff\x10", 9));
         }},
        {"submit_sm_resp", [](smpp_op_t *o) {
             o->header.command_id = SMPP_SUBMIT_SM | SMPP_RESP;
             o->header.trn = 7;
             set(&o->messageid, "4711");
         }},
        {"bind_transceiver", [](smpp_op_t *o) {
             o->header.command_id = SMPP_BIND_TRANSCEIVER;
             o->header.trn = 1;
             set(&o->system_id, "alice");
             set(&o->password, "secret");
             set(&o->system_type, "VMA");
             o->interface_version = 0x34;
             o->addr_ton = 0;
             o->addr_npi = 0;
         }},
        {"enquire_link", [](smpp_op_t *o) {
             o->header.command_id = SMPP_ENQUIRE_LINK;
             o->header.trn = 99;
         }},
    };
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    for (const Case &k : cases) {
        for (std::vector<size_t> split : {std::vector<size_t>{}, {10, 6}, {1, 1, 1, 20}}) {
            SCOPED_TRACE(std::string(k.what) + " split " + std::to_string(split.size()));
            replaytest::Reports r;
            SmppPdu p;
            k.fill(&p.op);
            const std::string bytes = p.bytes();
            const std::string line = smpp_line(&p.op);
            EXPECT_EQ(replay_write(c.get(), line, bytes, split, r), 1) << line << "\n" << r.text();
        }
    }
}

TEST(ReplayWireSmpp, DifferencesFailTheRun) {
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    auto submit = [](smpp_op_t *o) {
        message_defaults(o);
        o->header.command_id = SMPP_SUBMIT_SM;
        o->header.trn = 3;
        set(&o->destaddr, "4671111");
        set(&o->shortmessage, "Hello");
        o->registered_delivery = 1;
    };
    struct Case {
        const char *what;
        std::function<void(smpp_op_t *)> change;  // to the PDU on the wire
        const char *report;
    };
    const Case cases[] = {
        {"destination", [](smpp_op_t *o) { set(&o->destaddr, "4672222"); }, "expected destaddr to be `4671111'"},
        {"text", [](smpp_op_t *o) { set(&o->shortmessage, "Hellp"); }, "expected shortmessage"},
        {"receipt asked", [](smpp_op_t *o) { o->registered_delivery = 0; },
         "expected registered_delivery to be 1 but got 0"},
        {"status", [](smpp_op_t *o) { o->header.command_status = 8; }, "expected status 0x00 got 0x08"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        replaytest::Reports r;
        SmppPdu logged, sent;
        submit(&logged.op);
        submit(&sent.op);
        k.change(&sent.op);
        logged.bytes();
        const std::string line = smpp_line(&logged.op);
        EXPECT_EQ(replay_write(c.get(), line, sent.bytes(), {}, r), 0);
        EXPECT_NE(r.text().find(k.report), std::string::npos) << r.text();
        // A wrong status is reported once and nothing else is compared.
        if (std::string(k.what) == "status") {
            EXPECT_EQ(r.text().find("did not get all options"), std::string::npos);
        }
    }
}

TEST(ReplayWireSmpp, TwoPdusInOneReadAndAnEditedLog) {
    replaytest::Reports r;
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    SmppPdu a, b;
    for (SmppPdu *p : {&a, &b}) {
        p->op.header.command_id = SMPP_SUBMIT_SM | SMPP_RESP;
        p->op.header.trn = p == &a ? 1 : 2;
        set(&p->op.messageid, p == &a ? "abc123" : "abc124");
    }
    const std::string both = a.bytes() + b.bytes();
    // The first answer's id is captured; the second's must carry the same
    // prefix (an expression).
    std::string line = smpp_line(&a.op);
    line.replace(line.find("MESSAGEID:abc123"), 16, "MESSAGEID:$id1");
    std::string left;
    EXPECT_EQ(replay_write(c.get(), line, both, {}, r, &left), 1) << r.text();
    EXPECT_EQ(left, b.bytes()) << "the second PDU stays for the next receive";
    int len = 0;
    const void *v = tcmapget(r.map(), "id1", 3, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(v), static_cast<size_t>(len)), "abc123");
    // A later Read line's $id1 is replaced by the captured id.
    entry_t *e = entry_create_line(replaytest::logline("smsc", 0, "Read op:0x00000003 (QUERY_SM) status:0 trn:5 "
                                                                  "datalen:9 MESSAGEID:$id1"),
                                   c.get());
    entry_parse(e, r.map());
    EXPECT_EQ(str(&e->smpp_op.messageid), "abc123");
    entry_free(e);
}

TEST(ReplayWireSmpp, ReceiptsCompareByIdStatErrAndText) {
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    auto receipt = [](smpp_op_t *o, const std::string &text) {
        message_defaults(o);
        o->header.command_id = SMPP_DELIVER_SM;
        o->header.trn = 4;
        o->esm_class = 4;
        set(&o->shortmessage, text);
    };
    const std::string logged = "id:42 sub:001 dlvrd:001 submit date:2603021000 done date:2603021001 stat:DELIVRD err:000 text:";
    struct Case {
        std::string sent;
        int ok;
    };
    const Case cases[] = {
        {"id:42 sub:001 dlvrd:001 submit date:2612150400 done date:2612150401 stat:DELIVRD err:000 text:", 1},
        {"id:43 sub:001 dlvrd:001 submit date:2603021000 done date:2603021001 stat:DELIVRD err:000 text:", 0},
        {"id:42 sub:001 dlvrd:001 submit date:2603021000 done date:2603021001 stat:UNDELIV err:000 text:", 0},
    };
    for (const Case &k : cases) {
        replaytest::Reports r;
        SmppPdu a, b;
        receipt(&a.op, logged);
        receipt(&b.op, k.sent);
        a.bytes();
        EXPECT_EQ(replay_write(c.get(), smpp_line(&a.op), b.bytes(), {}, r), k.ok) << k.sent << "\n" << r.text();
    }
    // Two texts that are no receipts are compared whole.
    replaytest::Reports r;
    SmppPdu a, b;
    receipt(&a.op, "foo");
    receipt(&b.op, "bar");
    a.bytes();
    EXPECT_EQ(replay_write(c.get(), smpp_line(&a.op), b.bytes(), {}, r), 0) << r.text();
}

}  // namespace
