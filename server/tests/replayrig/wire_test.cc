// Every protocol with a driver: a PDU written by the driver's encoder is
// read back by the replay session's wire reader and compared with the
// entry parsed from the PDU log line the driver writes for that PDU.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "replayrig/compare.h"
#include "replayrig/entry.h"
#include "replayrig/instance.h"
#include "replayrig/replay_support.h"

namespace {

// Sends a PDU down two paths and checks that they meet: encoded bytes go through an instance's
// feed and parse, a log line goes through entry parsing, and entry_compare sets one against the
// other. replay_write joins the paths and returns the global all_ok, which a Reports object sets
// to 1 on construction, so a test makes a new one before a new verdict. Text and bytes leave their
// vbufs through this function, which takes the length from the vbuf, so embedded zero bytes
// survive, and turns a null pointer into an empty string.
std::string str(const vbuf_t *v) {
    const char *p = vbuf_tostring(v);
    return p != nullptr ? std::string(p, static_cast<size_t>(vbuf_length(v))) : std::string();
}

// Feeds bytes to the entry's session in the chunk sizes given (the rest
// in one), and compares once the reader has a whole PDU.  Returns all_ok.
int replay_write(pdu_connector_t *c, const std::string &line, const std::string &bytes, std::vector<size_t> chunks,
                 replaytest::Reports &r, std::string *leftover = nullptr) {
    entry_t *e = entry_create_line(line, c);
    // The map lets a $name in a Read line be replaced by a value captured earlier. A Write line's
    // $name can get its value only later, once bytes have been fed and compared.
    entry_parse(e, r.map());
    EXPECT_EQ(e->operation, ENTRY_WRITE) << line;
    instance_t *in = e->instance;
    // A line that yields no instance counts as a mismatch. The entry is freed here too, since this
    // return skips the free at the end.
    if (in == nullptr) {
        entry_free(e);
        return 0;
    }
    // Callers reuse one connector for many PDUs, so what the previous call left in the instance is
    // dropped first; otherwise it would be read ahead of these bytes.
    instance_clear_received(in);
    size_t pos = 0;
    int wants = 1;
    // The full size serves as a last chunk and is clipped to what is left. With 50 bytes and
    // chunks {10, 6} the reads are 10, 6 and 34; with no chunks there is one read of 50.
    chunks.push_back(bytes.size());
    for (size_t n : chunks) {
        // Feeding stops as soon as the reader has its PDU, so later chunks stay unfed. Empty input
        // leaves the loop at once with wants still 1, and the check below then fails.
        if (pos >= bytes.size() || !wants) break;
        n = std::min(n, bytes.size() - pos);
        instance_feed(in, bytes.data() + pos, n);
        pos += n;
        wants = instance_parse(in);
    }
    // This check doesn't end the function, so the comparison still runs and its report is there to
    // explain the failure.
    EXPECT_EQ(wants, 0) << "the reader wants more bytes";
    entry_compare(e, in);
    // What the reader did not take is still in data_read, so a second PDU from the same read can
    // be checked by the caller.
    if (leftover != nullptr) *leftover = str(&in->data_read);
    entry_free(e);
    return all_ok.load();
}

// Formats the op in its current state. Callers encode the op first, so the line also shows
// whatever the encoder wrote into it.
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

// Ties smpp_op_init and smpp_op_clear to the object's life. The op is initialised with the address
// of this object's own buf, so an object is used where it was built and not copied.
struct SmppPdu {
    smpp_op_t op;
    char buf[16];
    SmppPdu() { smpp_op_init(&op, buf, sizeof buf); }
    ~SmppPdu() { smpp_op_clear(&op); }
    std::string bytes() {
        vbuf_t out;
        vbuf_init0(&out);
        // Zero counts as success for this encoder, while the UCP, CIMD2 and OIS encoders are
        // required to return more than zero.
        EXPECT_GE(smpp_op_encode(&op, &out, 34), 0);
        std::string s = str(&out);
        vbuf_freeptr(&out);
        return s;
    }
};

// What the server always fills in a message (the log leaves out the
// fields that are unset, and the encoder writes those as 0xFF).
void message_defaults(smpp_op_t *o) {
    // Run this before a case sets its own values, because it overwrites these fields: the first
    // submit_sm case calls it and then raises the TON and NPI fields to 1.
    o->sourceaddrton = o->sourceaddrnpi = o->destaddrton = o->destaddrnpi = 0;
    o->data_coding = o->registered_delivery = o->esm_class = 0;
}

// Replaces the content instead of adding to it: without the free, changing 4671111 to 4672222
// would give 46711114672222. The explicit length keeps zero bytes inside the string.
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
             // In SMPP, 0x40 says that the text starts with a user data header, and data coding 4
             // says that it is binary. The text has a zero as its second byte, so its length of 9
             // is given explicitly; as a plain C string it would end after one byte.
             o->esm_class = 0x40;
             o->data_coding = 4;
             set(&o->shortmessage, std::string("\x05\x00\x03\x01\x02\x01\x00\xff\x10", 9));
         }},
        {"submit_sm_resp", [](smpp_op_t *o) {
             // The response bit turns the request's command id into that of its answer. An answer
             // has no addresses or coding, so message_defaults is not needed.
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
             // This PDU is the header alone, 16 bytes, so the reader must finish without waiting
             // for a body.
             o->header.command_id = SMPP_ENQUIRE_LINK;
             o->header.trn = 99;
         }},
    };
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    for (const Case &k : cases) {
        // The split {10, 6} breaks inside the 16-byte header and then exactly at its end. The
        // split {1, 1, 1, 20} has the reader start with less than the four length bytes; for the
        // 16-byte enquire_link it feeds 1, 1, 1 and then 13.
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

// Both ops start out the same and one change is made to the sent one, so a failure can come only
// from that field. The logged op gives the expected value and the bytes give the received one.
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
        // The bytes are thrown away; the call is made so that the line is formatted from an op
        // that has been through the encoder, as in the matching test.
        logged.bytes();
        const std::string line = smpp_line(&logged.op);
        EXPECT_EQ(replay_write(c.get(), line, sent.bytes(), {}, r), 0);
        // The verdict alone would also be 0 for some unrelated mismatch, so the report must name
        // the changed field.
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
        // The two answers differ in transaction number and id, so taking the wrong one of them
        // would show in the comparison.
        p->op.header.trn = p == &a ? 1 : 2;
        set(&p->op.messageid, p == &a ? "abc123" : "abc124");
    }
    const std::string both = a.bytes() + b.bytes();
    // The first answer's id is captured; the second's must carry the same
    // prefix (an expression).
    std::string line = smpp_line(&a.op);
    // The 16 is the length of the text being replaced, 10 for MESSAGEID: and 6 for the id. The
    // name has no value in the map yet, so the comparison accepts the id received and stores it.
    line.replace(line.find("MESSAGEID:abc123"), 16, "MESSAGEID:$id1");
    std::string left;
    // Both PDUs arrive in one chunk, and the reader must stop at the end of the first one even
    // though more bytes are at hand.
    EXPECT_EQ(replay_write(c.get(), line, both, {}, r, &left), 1) << r.text();
    EXPECT_EQ(left, b.bytes()) << "the second PDU stays for the next receive";
    int len = 0;
    // The map's key is the name without its dollar sign, hence the 3. The value is read with the
    // length the map returns, so nothing depends on a terminating zero.
    const void *v = tcmapget(r.map(), "id1", 3, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(v), static_cast<size_t>(len)), "abc123");
    // A later Read line's $id1 is replaced by the captured id.
    entry_t *e = entry_create_line(replaytest::logline("smsc", 0, "Read op:0x00000003 (QUERY_SM) status:0 trn:5 "
                                                                  "datalen:9 MESSAGEID:$id1"),
                                   c.get());
    // This must be the map that the comparison above filled; another Reports would bring an empty
    // one and $id1 would have no value.
    entry_parse(e, r.map());
    EXPECT_EQ(str(&e->smpp_op.messageid), "abc123");
    entry_free(e);
}

// A header whose command_length no PDU can have (below the header's 16
// bytes, or far above any PDU, up to the top of the unsigned range) is
// reported and fails the run; the reader neither overflows nor waits.
TEST(ReplayWireSmpp, ACommandLengthNoPduCanHaveIsReported) {
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    // 15 is the last value below the header size. From 0x80000000 up the values are negative when
    // taken as a signed 32-bit number, and 0xFFFFFFF0 plus 16 wraps round to 0.
    for (uint32_t length : {0u, 8u, 15u, 0x80000000u, 0x80000004u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        replaytest::Reports r;
        instance_t *in = pdu_connector_get_instance(c.get(), 0);
        instance_clear_received(in);
        unsigned char header[16] = {};
        // Writes the length with the high byte first, as SMPP orders it: 0x80000004 becomes 80 00
        // 00 04.
        for (int i = 0; i < 4; i++) header[i] = static_cast<unsigned char>(length >> (24 - 8 * i));
        // The low byte of the command id: 4 is submit_sm, so the length is the odd thing about
        // this header, not the operation.
        header[7] = 0x04;
        instance_feed(in, header, sizeof header);
        // Zero means that the reader asks for no more bytes, so a replay would not hang waiting
        // for a body of such a length.
        EXPECT_EQ(instance_parse(in), 0);
        EXPECT_EQ(all_ok.load(), 0);
        EXPECT_NE(r.text().find("got a command_length of " + std::to_string(length)), std::string::npos) << r.text();
        // The value is -1 for all of these lengths, so it isn't just the length minus 16, which
        // would be -8 for a length of 8.
        EXPECT_EQ(in->smpp_op.header.datalen, -1);
    }
}

TEST(ReplayWireSmpp, ReceiptsCompareByIdStatErrAndText) {
    auto c = replaytest::connector("smsc", PROTOCOL_SMPP);
    auto receipt = [](smpp_op_t *o, const std::string &text) {
        message_defaults(o);
        o->header.command_id = SMPP_DELIVER_SM;
        o->header.trn = 4;
        // In SMPP, an esm_class of 4 marks a deliver_sm as carrying a delivery receipt.
        o->esm_class = 4;
        set(&o->shortmessage, text);
    };
    const std::string logged = "id:42 sub:001 dlvrd:001 submit date:2603021000 done date:2603021001 stat:DELIVRD err:000 text:";
    struct Case {
        std::string sent;
        int ok;
    };
    // The first case differs from the logged text in both dates and still matches, as a replay
    // happens at another time. The second changes only the id, 42 to 43, and the third only the
    // stat, and either one is enough to fail.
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
    // Both ops keep the receipt mark in esm_class, so the mark alone must not bring in the lenient
    // comparison. These texts have no id or stat, and comparing only such fields would find
    // nothing different between them.
    receipt(&a.op, "foo");
    receipt(&b.op, "bar");
    a.bytes();
    EXPECT_EQ(replay_write(c.get(), smpp_line(&a.op), b.bytes(), {}, r), 0) << r.text();
}

}  // namespace

namespace {

// Unlike SmppPdu this has no constructor or destructor, so whoever declares one calls the
// protocol's own init with buf, and its clear at the end.
template <typename Op>
struct Record {
    Op op;
    char buf[256];
};

// A PDU as a driver writes it, and the PDU log line the driver writes for
// it (what the server would have written and logged).
struct Logged {
    std::string bytes, line;
};

// A UCP 51 submission from 4670000 to 4671111.
Logged ucp_submission() {
    Record<ucp_op_t> p;
    ucp_op_init(&p.op, p.buf, sizeof p.buf);
    p.op.header.trn = 5;
    p.op.header.o_r = 'O';
    p.op.header.operation = 51;
    set(&p.op.field_adc, "4671111");
    set(&p.op.field_oadc, "4670000");
    // Message type 3 is alphanumeric text in UCP, which travels as two hex digits per character:
    // Hello is sent as 48656C6C6F.
    p.op.field_mt = 3;
    set(&p.op.field_msg, "48656C6C6F");
    vbuf_t out, a, b, f;
    for (vbuf_t *v : {&out, &a, &b, &f}) vbuf_init0(v);
    EXPECT_GT(ucp_op_encode(&p.op, &out, 0), 0);
    ucp_op_t back;
    char backbuf[16];
    ucp_op_init(&back, backbuf, sizeof backbuf);
    // The line is formatted from the op decoded from the bytes, not from the one filled in above,
    // so it also has what only encoding adds, such as the length.
    EXPECT_EQ(ucp_decode(&back, vbuf_tostring(&out), vbuf_length(&out)), 0);
    ucp_pdudump_format(&back, &a, &b, &f);
    Logged l{str(&out), replaytest::logline("c", 0, "Write op:" + str(&a) + " " + str(&b) + " " + str(&f))};
    for (vbuf_t *v : {&out, &a, &b, &f}) vbuf_freeptr(v);
    ucp_op_clear(&back);
    ucp_op_clear(&p.op);
    return l;
}

// An OIS login of alice.
Logged ois_login() {
    Record<ois_op_t> p;
    ois_op_init(&p.op, p.buf, sizeof p.buf);
    p.op.header.operation = OIS_LOGIN;
    p.op.header.trn = 9;
    set(&p.op.username, "alice");
    set(&p.op.password, "secret");
    vbuf_t out, a, f;
    for (vbuf_t *v : {&out, &a, &f}) vbuf_init0(v);
    EXPECT_GT(ois_encode_pdu(&p.op, &out), 0);
    ois_op_t back;
    char backbuf[16];
    ois_op_init(&back, backbuf, sizeof backbuf);
    EXPECT_EQ(ois_decode(&back, vbuf_tostring(&out), vbuf_length(&out)), 0);
    ois_pdudump_format(&back, &a, &f);
    // The OIS formatter fills two buffers and the transaction number is put between them by hand,
    // so the 9 here must follow header.trn above.
    Logged l{str(&out), replaytest::logline("c", 0, "Write op:" + str(&a) + " trn:9 " + str(&f))};
    for (vbuf_t *v : {&out, &a, &f}) vbuf_freeptr(v);
    ois_op_clear(&back);
    ois_op_clear(&p.op);
    return l;
}

// UCP: a submission, its positive and negative answers, and a
// notification, each through the driver and back.
TEST(ReplayWireUcp, LoggedRecordsMatchTheirBytes) {
    struct Case {
        const char *what;
        int is_response;
        std::function<void(ucp_op_t *)> fill;
    };
    const Case cases[] = {
        {"51 submit", 0,
         [](ucp_op_t *o) {
             o->header.trn = 5;
             o->header.o_r = 'O';
             o->header.operation = 51;
             set(&o->field_adc, "4671111");
             set(&o->field_oadc, "4670000");
             o->field_nrq = 1;
             o->field_mt = 3;
             set(&o->field_msg, "48656C6C6F");
         }},
        {"51 ack", 1,
         [](ucp_op_t *o) {
             o->header.trn = 5;
             o->header.o_r = 'R';
             o->header.operation = 51;
             // A positive answer carries the recipient and a time stamp in one field, joined by a
             // colon. The trace test below shows the reader taking them apart, as ADC 4671111 and
             // SCTS 150426101010.
             o->a_or_n = 'A';
             set(&o->field_sm, "4671111:150426101010");
         }},
        {"51 nack", 1,
         [](ucp_op_t *o) {
             o->header.trn = 6;
             o->header.o_r = 'R';
             o->header.operation = 51;
             // A negative answer has an error code, and its sm field holds free text in place of
             // the recipient and time stamp.
             o->a_or_n = 'N';
             o->field_ec = 2;
             set(&o->field_sm, "syntax error");
         }},
        {"60 login", 0,
         [](ucp_op_t *o) {
             o->header.trn = 1;
             o->header.o_r = 'O';
             o->header.operation = 60;
             set(&o->field_oadc, "alice");
             set(&o->field_oton, "6");
             set(&o->field_onpi, "5");
             o->field_styp = 1;
             set(&o->field_pwd, "736563726574");
             set(&o->field_vers, "0100");
         }},
    };
    auto c = replaytest::connector("ucp", PROTOCOL_UCP);
    for (const Case &k : cases) {
        // The record is sent behind five bytes of noise, so {3, 7} first gives a read without any
        // of the record, and then one with the last two noise bytes, the STX and four bytes more.
        for (std::vector<size_t> split : {std::vector<size_t>{}, {3, 7}}) {
            SCOPED_TRACE(k.what);
            replaytest::Reports r;
            Record<ucp_op_t> p;
            ucp_op_init(&p.op, p.buf, sizeof p.buf);
            k.fill(&p.op);
            vbuf_t out, a, b, f;
            for (vbuf_t *v : {&out, &a, &b, &f}) vbuf_init0(v);
            ASSERT_GT(ucp_op_encode(&p.op, &out, k.is_response), 0);
            const std::string bytes = str(&out);
            ucp_op_t back;
            char backbuf[16];
            ucp_op_init(&back, backbuf, sizeof backbuf);
            ASSERT_EQ(ucp_decode(&back, bytes.data(), static_cast<int>(bytes.size())), 0);
            ucp_pdudump_format(&back, &a, &b, &f);
            const std::string line = replaytest::logline("ucp", 2, "Write op:" + str(&a) + " " + str(&b) + " " + str(&f));
            // The reader has to drop what comes before the STX; if the noise counted towards the
            // record, its length and checksum would be off. The line is for instance 2, so numbers
            // other than 0 are covered as well.
            EXPECT_EQ(replay_write(c.get(), line, "noise" + bytes, split, r), 1) << line << "\n" << r.text();
            for (vbuf_t *v : {&out, &a, &b, &f}) vbuf_freeptr(v);
            ucp_op_clear(&back);
            ucp_op_clear(&p.op);
        }
    }
}

TEST(ReplayWireUcp, WrongChecksumFailsEvenWhenTheFieldsAgree) {
    replaytest::Reports r;
    auto c = replaytest::connector("ucp", PROTOCOL_UCP);
    const std::string good = "\x02" "05/00027/R/51/A//4671111:150426101010/";
    unsigned sum = 0;
    // The sum starts after the STX and runs through the last slash, as UCP defines it. Here it is
    // 1940, whose low byte is 0x94, so the record goes out with 95.
    for (size_t i = 1; i < good.size(); i++) sum += static_cast<unsigned char>(good[i]);
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", (sum + 1) & 0xFF);
    const std::string bytes = good + cs + "\x03";
    const std::string line = replaytest::logline(
        "ucp", 0, "Write op:51 (SUBMIT_SHORT_MESSAGE_RESP) trn:5 ACK:A datalen:27 ADC:4671111 SCTS:150426101010");
    EXPECT_EQ(replay_write(c.get(), line, bytes, {}, r), 0);
    // The report must name the checksum, since a verdict of 0 alone could come from a field.
    EXPECT_NE(r.text().find("got ETX expected checksum"), std::string::npos) << r.text();
}

TEST(ReplayWireCimd2, LoggedPacketsMatchTheirBytesInBothFramings) {
    // The same value goes to the connector, the encoder and the decoder. If one of them had the
    // other framing, the packet would be written in one form and read in another.
    for (int sub : {0, 4}) {
        SCOPED_TRACE(sub);
        replaytest::Reports r;
        auto c = replaytest::connector("cimd", PROTOCOL_CIMD2, sub);
        Record<cimd2_op_t> p;
        cimd2_op_init(&p.op, p.buf, sizeof p.buf);
        p.op.header.operation = CIMD2_OP_SUBMIT_MESSAGE;
        p.op.header.trn = 3;
        set(&p.op.field_destaddr, "4671111");
        set(&p.op.field_userdata, "Hello");
        p.op.field_dcs = 0;
        p.op.field_status_report_req = 12;
        vbuf_t out, a, b, f;
        for (vbuf_t *v : {&out, &a, &b, &f}) vbuf_init0(v);
        ASSERT_GT(cimd2_encode_pdu(&p.op, &out, sub), 0);
        std::string bytes = str(&out);
        cimd2_op_t back;
        char backbuf[16];
        cimd2_op_init(&back, backbuf, sizeof backbuf);
        ASSERT_EQ(cimd2_decode(&back, bytes.data(), static_cast<int>(bytes.size()), sub), 0);
        cimd2_pdudump_format(&back, &a, &b, &f);
        const std::string line = replaytest::logline(
            "cimd", 1, "Write op:" + str(&a) + " " + str(&b) + (vbuf_length(&f) > 0 ? " " : "") + str(&f));
        std::string left;
        // An SMSCI frame's LF and a second frame's start stay behind.
        EXPECT_EQ(replay_write(c.get(), line, bytes + (sub == 4 ? "\n" : ""), {5}, r, &left), 1) << line << "\n"
                                                                                              << r.text();
        for (vbuf_t *v : {&out, &a, &b, &f}) vbuf_freeptr(v);
        cimd2_op_clear(&back);
        cimd2_op_clear(&p.op);
    }
}

TEST(ReplayWireOis, LoggedOperationsMatchTheirBytes) {
    struct Case {
        const char *what;
        std::function<void(ois_op_t *)> fill;
    };
    const Case cases[] = {
        {"login",
         [](ois_op_t *o) {
             o->header.operation = OIS_LOGIN;
             // 128 has the top bit of a byte set, so code that took it as a signed byte would get
             // -128.
             o->header.trn = 128;
             set(&o->username, "alice");
             set(&o->password, "secret");
         }},
        {"submit",
         [](ois_op_t *o) {
             o->header.operation = OIS_SUBMITSM;
             o->header.trn = 7;
             set(&o->msisdn, "4671111");
             o->dest_addr_ton = 1;
             o->dest_addr_npi = 1;
             set(&o->orig_addr, "4670000");
             o->orig_addr_ton = 1;
             o->orig_addr_npi = 1;
             o->dcs = 0;
             set(&o->sm_text, "Hello");
         }},
    };
    auto c = replaytest::connector("ois", PROTOCOL_OIS);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        replaytest::Reports r;
        Record<ois_op_t> p;
        ois_op_init(&p.op, p.buf, sizeof p.buf);
        k.fill(&p.op);
        vbuf_t out, a, f;
        for (vbuf_t *v : {&out, &a, &f}) vbuf_init0(v);
        ASSERT_GT(ois_encode_pdu(&p.op, &out), 0);
        const std::string bytes = str(&out);
        ois_op_t back;
        char backbuf[16];
        ois_op_init(&back, backbuf, sizeof backbuf);
        ASSERT_EQ(ois_decode(&back, bytes.data(), static_cast<int>(bytes.size())), 0);
        ois_pdudump_format(&back, &a, &f);
        // The number comes from the decoded op, so one expression serves both cases, which use 128
        // and 7.
        const std::string line = replaytest::logline(
            "ois", 0, "Write op:" + str(&a) + " trn:" + std::to_string(back.header.trn) + " " + str(&f));
        EXPECT_EQ(replay_write(c.get(), line, bytes, {4, 4}, r), 1) << line << "\n" << r.text();
        for (vbuf_t *v : {&out, &a, &f}) vbuf_freeptr(v);
        ois_op_clear(&back);
        ois_op_clear(&p.op);
    }
}

// A logged datalen edited into "*" accepts a PDU of any length, and the
// fields after it are still read and compared; a wrong number still fails.
TEST(ReplayWire, ADatalenOfStarAcceptsAnyLength) {
    struct Pdu {
        protocol_t protocol;
        Logged logged;
    };
    std::vector<Pdu> pdus;
    {
        SmppPdu p;
        p.op.header.command_id = SMPP_SUBMIT_SM | SMPP_RESP;
        p.op.header.trn = 1;
        set(&p.op.messageid, "abc123");
        // Braces evaluate their items from left to right, so the op is encoded before its line is
        // formatted. Arguments of an ordinary call would give no such order.
        pdus.push_back({PROTOCOL_SMPP, {p.bytes(), smpp_line(&p.op)}});
    }
    pdus.push_back({PROTOCOL_UCP, ucp_submission()});
    pdus.push_back({PROTOCOL_OIS, ois_login()});
    const std::regex datalen("datalen:[0-9]+");
    for (const Pdu &pdu : pdus) {
        const Logged &k = pdu.logged;
        SCOPED_TRACE(k.line);
        // Without a number to replace, the edits below would leave the line as it is, and the star
        // cases would not test the star.
        ASSERT_TRUE(std::regex_search(k.line, datalen));
        auto c = replaytest::connector("c", pdu.protocol);
        struct Edit {
            std::string datalen;
            const char *from, *to;  // a second edit of the line, or none
            int ok;
        };
        const protocol_t p = pdu.protocol;
        // The value and its replacement have the same length in each protocol, so the edited line
        // is wrong in that one field and not in any length.
        const std::string first = p == PROTOCOL_SMPP ? "abc123" : p == PROTOCOL_UCP ? "4671111" : "alice";
        const std::string other = p == PROTOCOL_SMPP ? "abc124" : p == PROTOCOL_UCP ? "4672222" : "alfie";
        const Edit edits[] = {
            {"datalen:*", nullptr, nullptr, 1},
            {"datalen:*", first.c_str(), other.c_str(), 0},
            {"datalen:999", nullptr, nullptr, 0},
        };
        for (const Edit &ed : edits) {
            replaytest::Reports r;
            // A star has no special meaning in the replacement text, where only the dollar sign
            // does, so it lands in the line as it stands.
            std::string line = std::regex_replace(k.line, datalen, ed.datalen);
            // The log line is edited and the bytes are left alone, so the expected side is the
            // wrong one here.
            if (ed.from != nullptr) {
                ASSERT_NE(line.find(ed.from), std::string::npos);
                line.replace(line.find(ed.from), strlen(ed.from), ed.to);
            }
            EXPECT_EQ(replay_write(c.get(), line, k.bytes, {}, r), ed.ok) << line << "\n" << r.text();
        }
    }
}

// At -v -v -v the readers trace what they took from each PDU: the SMPP
// TLVs, the UCP header and fields, the CIMD2 parameters and checksum, the
// OIS header and parameters.
TEST(ReplayWire, ReadersTraceWhatTheyTake) {
    // A UCP record "05/LEN/" + rest with its length and checksum.
    auto ucp_frame = [](const std::string &rest) {
        char len[8];
        // The length counts the 3 characters of the number and its slash, 6 for five digits and a
        // slash, the rest, and 2 for the checksum, but not STX or ETX. For the answer in the table
        // the rest is 29 characters, which gives 00040.
        snprintf(len, sizeof len, "%05zu", 3 + 6 + rest.size() + 2);
        const std::string inner = std::string("05/") + len + "/" + rest;
        unsigned sum = 0;
        for (char ch : inner) sum += static_cast<unsigned char>(ch);
        char cs[3];
        snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
        return "\x02" + inner + cs + "\x03";
    };
    const std::string ucp_submit = ucp_submission().bytes, ois = ois_login().bytes;
    std::string smpp_deliver, cimd2_submit;
    {
        SmppPdu p;
        p.op.header.command_id = SMPP_DELIVER_SM;
        p.op.header.trn = 3;
        message_defaults(&p.op);
        set(&p.op.destaddr, "4671111");
        p.op.sar_msg_ref_num = 7;
        p.op.sar_total_segments = 2;
        p.op.sar_segment_seqnum = 1;
        // This tag is not set through a named field but added to the op's option list, and the
        // trace expects the reader to put it in its own op->oh.
        zrp_option_add2(&p.op.oh, 0x1501, "abc", 3);
        smpp_deliver = p.bytes();
    }
    {
        Record<cimd2_op_t> p;
        cimd2_op_init(&p.op, p.buf, sizeof p.buf);
        p.op.header.operation = CIMD2_OP_SUBMIT_MESSAGE;
        p.op.header.trn = 3;
        set(&p.op.field_destaddr, "4671111");
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_GT(cimd2_encode_pdu(&p.op, &out, 0), 0);
        cimd2_submit = str(&out);
        vbuf_freeptr(&out);
        cimd2_op_clear(&p.op);
    }
    struct Case {
        protocol_t protocol;
        std::string bytes;
        std::vector<std::string> traces;
    };
    // In the second case the unhandled tag is at offset 10 of the body: smsc with its zero takes 5
    // bytes and the one-byte option before the tag takes 5 more. The enquire_link has a length of
    // 0x13, or 19, so 3 bytes follow its 16-byte header. The UCP total leaves out STX and ETX,
    // hence the size minus 2, and the CIMD2 checksum is the two characters before the closing
    // byte.
    const Case cases[] = {
        {PROTOCOL_SMPP,
         smpp_deliver,
         {"instance_copy_smpp_optionals: tag 0x20e (sar_total_segments) got value 2\n",
          "instance_copy_smpp_optionals: tag 0x20f (sar_segment_seqnum) got value 1\n",
          "instance_copy_smpp_optionals: found tag 0x1501 with length 3, stored in the op->oh\n"}},
        {PROTOCOL_SMPP,
         std::string("\x00\x00\x00\x20\x80\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00\x01"
                     "smsc\x00\x02\x10\x00\x01\x34\x12\x34\x00\x02xy",
                     32),
         {"*** instance_parse_smpp_optionals: unhandled tag 0x1234 with length 2 at offset 10\n"}},
        // An enquire_link carries no body: what one holds is not read.
        {PROTOCOL_SMPP,
         std::string("\x00\x00\x00\x13\x00\x00\x00\x15\x00\x00\x00\x00\x00\x00\x00\x02xyz", 19),
         {"instance_parse_smpp: c,0 parsed just 0 bytes out of 3 for operation 0x15\n"}},
        {PROTOCOL_UCP,
         ucp_submit,
         {"instance_parse_ucp: expecting a total of " + std::to_string(ucp_submit.size() - 2) + " bytes in this pdu\n",
          "instance_parse_ucp: o_r = O\n",
          "instance_parse_ucp: store adc: `4671111'\n", "instance_parse_ucp: store oadc: `4670000'\n",
          "instance_parse_ucp: got all fields, will wait for ETX\n"}},
        {PROTOCOL_UCP,
         ucp_frame("R/51/A//4671111:150426101010/"),
         {"instance_parse_ucp: o_r = R\n", "instance_parse_ucp: store a/n: `A'\n",
          "instance_parse_ucp: got ADC `4671111'\n", "instance_parse_ucp: got SCTS `150426101010'\n"}},
        {PROTOCOL_UCP,
         ucp_frame("O/99/abc/def/"),
         {"*** instance_parse_ucp: incoming operation 99 not yet supported\n"}},
        {PROTOCOL_CIMD2,
         cimd2_submit,
         {"instance_parse_cimd2: parsed operation no 3\n", "instance_parse_cimd2: parsed trn 3\n",
          "instance_parse_cimd2: parsed value `4671111' for key 21\n",
          "instance_parse_cimd2: got checksum `" + cimd2_submit.substr(cimd2_submit.size() - 3, 2) +
              "', calculated checksum is " + cimd2_submit.substr(cimd2_submit.size() - 3, 2) + "\n"}},
        {PROTOCOL_OIS,
         ois,
         {"instance_parse_ois: this is operation 13, " + std::string(ois_opname(OIS_LOGIN)) + "\n",
          "instance_parse_ois: param no 0 has type ", "instance_parse_ois: got the full string for field 57: `alice'\n",
          "instance_parse_ois: data length should be "}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.traces.front());
        replaytest::Reports r;
        // Set after Reports is made, because its constructor puts verbosity back to 0 and the
        // traces would be missing.
        verbosity = 3;
        auto c = replaytest::connector("c", k.protocol);
        instance_t *in = pdu_connector_get_instance(c.get(), 0);
        instance_clear_received(in);
        instance_feed(in, k.bytes.data(), k.bytes.size());
        // The reader finishes in all of these cases, also for an operation or a tag that it
        // doesn't handle; those are only reported.
        EXPECT_EQ(instance_parse(in), 0);
        const std::string text = r.text();
        // Each text is looked for by itself, so neither the order of the traces nor other output
        // between them matters.
        for (const std::string &t : k.traces) EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
        verbosity = 0;
    }
}

TEST(ReplayWireZrp, FramesAgainstLoggedOptions) {
    // Done first, since the log line below takes its option names from zrp_getkeyword.
    zrp_init_options();
    replaytest::Reports r;
    auto c = replaytest::connector("zrp", PROTOCOL_ZRP);
    // Operation 2 with a destination (key 2) and a message in hex (16).
    const std::string frame = std::string("junk\x02") + "2 1:4671111\n16:48656C6C6F\n\x03";
    // These are the keys as the frame has them, before the colons. The line asks for their names
    // instead of spelling them out, so both sides rest on the same option table.
    const int dest = 1, message = 16;
    const std::string line = replaytest::logline(
        "zrp", 0, "Write op:2 (X) " + std::string(zrp_getkeyword(dest)) + ":4671111 " + zrp_getkeyword(message) +
                      ":48656C6C6F");
    // The first read of 7 bytes is the junk, the STX, the 2 and the space, so it ends before the
    // first option.
    EXPECT_EQ(replay_write(c.get(), line, frame, {7}, r), 1) << line << "\n" << r.text();
    // Another operation number, or the options in another order: a mismatch.
    replaytest::Reports r2;
    // Each new Reports takes over the log stream and the map and sets all_ok back to 1, though the
    // earlier ones are still alive; their texts must be read before that. The literal is broken
    // after \x02 because a digit right behind it would be read as part of the escape.
    EXPECT_EQ(replay_write(c.get(), line, std::string("\x02") + "3 1:4671111\n16:48656C6C6F\n\x03", {}, r2), 0);
    replaytest::Reports r3;
    // Both options are there with the right values, so only their order can cause this mismatch.
    EXPECT_EQ(replay_write(c.get(), line, std::string("\x02") + "2 16:48656C6C6F\n1:4671111\n\x03", {}, r3), 0);
    EXPECT_NE(r3.text().find("wanted option"), std::string::npos) << r3.text();
    // The server closed before any frame: the missing operation fails.
    replaytest::Reports r4;
    entry_t *e = entry_create_line(line, c.get());
    entry_parse(e, r4.map());
    // The instance still holds the frame from the call before. Without this the comparison would
    // find an operation instead of none.
    instance_clear_received(e->instance);
    // Nothing has been fed or parsed, which replay_write can't express because it expects the
    // reader to finish, so the steps are written out here.
    entry_compare(e, e->instance);
    EXPECT_EQ(all_ok.load(), 0);
    EXPECT_NE(r4.text().find("no frame arrived"), std::string::npos) << r4.text();
    entry_free(e);
}

}  // namespace
