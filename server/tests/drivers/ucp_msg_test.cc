// UCP messages and notifications below the session: the extended
// services read and written, alphanumeric originators both ways, the time
// fields, the notification request turned into a report wish, what a
// received message becomes (on a connector child of the engine, no
// thread), what an outgoing 51 carries, and the notification side: status
// maps, the delivery time stamp and the notification texts.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "base/charset.h"
#include "base/hex.h"
#include "base/xtime.h"
#include "drivers/ucp_dlr.h"
#include "drivers/ucp_msg.h"
#include "engine/connectorsend.h"
#include "engine/lineproto.h"
#include "model/udh.h"
#include "store/scts.h"
#include "support/file_env.h"
#include "support/hook_standins.h"

namespace {

using namespace linetest;

// The initialiser runs at namespace scope, so the environment is registered before main starts any
// test. The tests below reach connectors and stores that need it in place.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// Builds the string from the buffer's length, not up to the first NUL, so binary content compares
// in full.
std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

std::string opt(const QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, static_cast<size_t>(len)) : std::string("<none>");
}

// Decodes an even number of digits: a trailing odd one is left out, so five digits give two bytes.
// The string is made large enough first and then cut to the count that hex_decode2 returns.
std::string unhex(const std::string &h) {
    std::string out(h.size() / 2 + 1, '\0');
    out.resize(static_cast<size_t>(hex_decode2(h.c_str(), out.data(), static_cast<int>(h.size() - h.size() % 2))));
    return out;
}

// The XSER_EXTRA options of an entry, in hex, joined by "|".
std::string extras(const QE *qe) {
    std::string out;
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        // Option slots can be empty or hold an entry marked as deleted. Both are passed over, as
        // are options under other keys, so the joined text shows just the live service elements in
        // their stored order.
        if (o == nullptr || o->key != ZRP_KEY_XSER_EXTRA || zrp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = zrp_option_get2(o, &len);
        vbuf_t h;
        vbuf_init0(&h);
        vbuf_appendhex2(&h, v, len);
        if (!out.empty()) out += '|';
        out += str(h);
        vbuf_freeptr(&h);
    }
    return out;
}

// ---- extended services in -----------------------------------------------------------------

TEST(UcpMsgXser, ElementsAreReadAndOnesRunningPastTheFieldAreRefused) {
    // An XSER field is a row of elements in hex: one type byte, one length byte, then the data.
    // The first row reads as type 02, length 1, value 08, which gives character code 4, followed
    // by type 0E, length 3, AABBCC. That second element is stored with its type and length bytes,
    // so it can be sent on as it came. A header element (type 01) is stored without them: 01 05
    // 0003120301 leaves 0003120301.
    const struct {
        const char *xser;
        int rc;
        int dcs_given;
        std::string charcode, billing, mode, extra, udh;
    } cases[] = {
        // DCS 8 (UCS-2), then a 0E element kept whole.
        {"0201080E03AABBCC", 0, 1, "4", "<none>", "<none>", "0E03AABBCC", "<none>"},
        // A user data header: concatenation 3 parts, part 1.
        {"010605000312030102010", -1, 0, "<none>", "<none>", "<none>", "", "<none>"},  // odd hex
        {"01050003120301", 0, 0, "<none>", "<none>", "<none>", "", "0003120301"},
        // A billing id of 25 characters is cut to 20.
        {"0C19" "4142434445464748494A4B4C4D4E4F50515253545556575859", 0, 0, "<none>", "ABCDEFGHIJKLMNOPQRST",
         "<none>", "", "<none>"},
        {"0D0101", 0, 0, "<none>", "<none>", "2", "", "<none>"},
        {"0D0100", 0, 0, "<none>", "<none>", "<none>", "", "<none>"},
        // Lengths from the peer that run past the field.
        {"01FF05", -1, 0, "<none>", "<none>", "<none>", "", "<none>"},
        {"0E10AB", -1, 0, "<none>", "<none>", "<none>", "", "<none>"},
        {"020108" "0C05414243", -1, 1, "4", "<none>", "<none>", "", "<none>"},
        // Fewer than three bytes left end the walk quietly.
        {"02010800", 0, 1, "4", "<none>", "<none>", "", "<none>"},
        // An unknown type below 0E is skipped.
        {"0502AAAA0D0101", 0, 0, "<none>", "<none>", "2", "", "<none>"},
        {"ZZ", -1, 0, "<none>", "<none>", "<none>", "", "<none>"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.xser);
        QE *qe = qe_create();
        // Starts at 0, so rows that expect 0 show that a field without a coding element leaves the
        // flag alone.
        int dcs = 0;
        EXPECT_EQ(ucp_xser_parse(nullptr, qe, k.xser, static_cast<int>(strlen(k.xser)), &dcs), k.rc);
        // A refused field is judged by its return code alone. The option columns of those rows are
        // not compared, because elements ahead of the bad one may have been stored by then, as the
        // coding in front of the cut 0C element shows.
        if (k.rc == 0) {
            EXPECT_EQ(dcs, k.dcs_given);
            EXPECT_EQ(opt(qe, ZRP_KEY_CHARCODE), k.charcode);
            EXPECT_EQ(opt(qe, ZRP_KEY_BILLINGID), k.billing);
            EXPECT_EQ(opt(qe, ZRP_KEY_MESSAGEMODE), k.mode);
            EXPECT_EQ(extras(qe), k.extra);
            const std::string udh = opt(qe, ZRP_KEY_ORIGINAL_UDH);
            EXPECT_EQ(udh == "<none>" ? udh : str([&] {
                vbuf_t v;
                vbuf_init0(&v);
                vbuf_appendhex2(&v, udh.data(), static_cast<int>(udh.size()));
                return v;
            }()),
                      k.udh);
        }
        qe_free0(qe);
    }
}

// ---- alphanumeric originators -----------------------------------------------------------------

TEST(UcpMsgAlphanumeric, NamesArePackedWithTheirUsefulLengthAndReadBackWithinTheBytesGiven) {
    // The two leading hex digits count the useful half-bytes, not the characters or the whole
    // bytes. "Company" has 7 characters of 7 bits, which is 49 bits; 49 / 4 rounded up is 13,
    // written 0D, although the packed form fills 7 bytes. "ABCDEFGH" has 56 bits and gives 14,
    // written 0E. In "Zav@2026" the "@" is code 0 in the GSM alphabet, so it shows that a zero
    // character inside a name is not taken for its end.
    const struct {
        const char *name;
        const char *count;  // the length digits written
    } names[] = {{"Company", "0D"}, {"Info", "07"}, {"A", "02"}, {"ABCDEFGH", "0E"}, {"Zav@2026", "0E"}};
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        vbuf_t out, back;
        vbuf_init0(&out);
        vbuf_init0(&back);
        ucp_append_alphanumeric(nullptr, &out, n.name);
        EXPECT_EQ(str(out).substr(0, 2), n.count);
        // Feeds the encoder's output straight to the decoder, so the count and the packed bytes
        // must agree in both directions for the name to survive.
        ucp_decode_alphanumeric(vbuf_tostring(&out), vbuf_length(&out), &back);
        EXPECT_EQ(str(back), n.name);
        vbuf_freeptr(&out);
        vbuf_freeptr(&back);
    }
    // A count larger than the packed bytes: never more than they hold.
    const struct {
        const char *oadc;
        size_t most;
    } bad[] = {{"FF41", 1}, {"FF", 0}, {"0", 0}, {"0DZZ", 0}, {"14C3F7", 2}};
    // The count comes from the peer and must be limited by the bytes that follow it. "14C3F7"
    // claims 20 half-bytes, or 80 bits, but holds 2 bytes; 16 bits give at most 2 characters. A
    // count without data, a single digit or data that is not hex leaves the result empty. The
    // check is an upper bound, so a decoder may also return less.
    for (const auto &b : bad) {
        SCOPED_TRACE(b.oadc);
        vbuf_t back;
        vbuf_init0(&back);
        ucp_decode_alphanumeric(b.oadc, static_cast<int>(strlen(b.oadc)), &back);
        EXPECT_LE(static_cast<size_t>(vbuf_length(&back)), b.most);
        vbuf_freeptr(&back);
    }
}

TEST(UcpMsgAddresses, TypeOfOriginatorMapsBothWays) {
    const struct {
        // Only the exact four-character codes 1139 and 5039 are recognised here. A near miss such
        // as 1138, or the right digits one shorter or longer, gives type and plan 0.
        const char *otoa;
        int ton, npi;
    } cases[] = {{"1139", 1, 1}, {"5039", 5, 0}, {"1138", 0, 0}, {"113", 0, 0}, {"11390", 0, 0}, {"", 0, 0}};
    for (const auto &k : cases) {
        // The start values are none of the expected results, so the test fails if the function
        // leaves an output unwritten for an unknown code.
        int ton = -9, npi = -9;
        ucp_otoa2ton(k.otoa, &ton, &npi);
        EXPECT_EQ(ton, k.ton) << k.otoa;
        EXPECT_EQ(npi, k.npi) << k.otoa;
    }
    EXPECT_STREQ(ucp_ton2otoa(1), "1139");
    EXPECT_STREQ(ucp_ton2otoa(5), "5039");
    // A null result means that there is no code for this type of number, so a caller has to check
    // the pointer before appending it.
    EXPECT_EQ(ucp_ton2otoa(0), nullptr);
    EXPECT_EQ(ucp_ton2otoa(2), nullptr);
}

// ---- time fields --------------------------------------------------------------------------------

time_t local(int y, int mon, int d, int h, int min) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    // With -1 mktime works out itself whether daylight saving applies on that date. A fixed 0
    // would shift summer dates by an hour in zones that use it. The result is in the local zone,
    // as are the stamps the tests compare with.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(UcpMsgTime, ValidityIsReadWithTheCenturyRuleAndAWrongLengthIsNotGiven) {
    // The field is read as day, month, year, hour and minute in two digits each, and the result is
    // the distance from now in seconds. Year 49 is taken as 2049 and year 50 as 1950, which the
    // next two checks place on either side of the boundary.
    const time_t now = local(2026, 12, 15, 12, 0);
    EXPECT_EQ(ucp_parsevp(nullptr, "3112491200", now), local(2049, 12, 31, 12, 0) - now);
    EXPECT_EQ(ucp_parsevp(nullptr, "0101501200", local(1950, 1, 1, 11, 0)), 3600);
    EXPECT_EQ(ucp_parsevp(nullptr, "1512261300", now), 3600);
    // A validity that has already passed gives a negative number of seconds. That is a different
    // answer from UCP_VP_NOT_GIVEN, so a caller can tell an expired message from one without a
    // limit.
    EXPECT_EQ(ucp_parsevp(nullptr, "1512261100", now), -3600);
    // Nine digits, eleven digits, nothing at all, and ten characters with a letter among them.
    for (const char *bad : {"151226130", "15122613000", "", "15122613x0"})
        EXPECT_EQ(ucp_parsevp(nullptr, bad, now), UCP_VP_NOT_GIVEN) << bad;
    EXPECT_EQ(ucp_parsevp(nullptr, nullptr, now), UCP_VP_NOT_GIVEN);
    // Sent validity is rounded up to whole minutes.
    vbuf_t v;
    vbuf_init0(&v);
    // 12:00:05 plus 61 seconds is 12:01:06. Cutting off the seconds would write 12:01 and let the
    // message expire before its time, so the field has to say 12:02.
    ucp_calcvp(&v, local(2026, 12, 15, 12, 0) + 5, 61);
    EXPECT_EQ(str(v), "1512261202");
    vbuf_freeptr(&v);
}

// ---- notifications ---------------------------------------------------------------------------------

TEST(UcpDlrStatus, StatusesMapToDstAndBack) {
    // Indexed by the internal status; entry 0 is a filler because the loop starts at 1, and status
    // 0 is checked on its own below. Several statuses share one DST value, so the way back cannot
    // restore the one that was sent: DST 2 returns as failed whatever it started from.
    const int dst[] = {-1, 0, 1, 2, 2, 2, 2, 2, 1, 2, 1, 2};
    for (int s = 1; s <= 11; ++s) EXPECT_EQ(ucp_statusfromzrp(s), dst[s]) << s;
    EXPECT_EQ(ucp_statusfromzrp(0), 2);
    EXPECT_EQ(ucp_statustozrp(0), ZRP_STATUS_DELIVERED);
    EXPECT_EQ(ucp_statustozrp(1), ZRP_STATUS_INPROCESS);
    EXPECT_EQ(ucp_statustozrp(2), ZRP_STATUS_FAILED);
    EXPECT_EQ(ucp_statustozrp(3), ZRP_STATUS_UNKNOWN);
    EXPECT_EQ(ucp_statustozrp(-1), ZRP_STATUS_UNKNOWN);
}

TEST(UcpDlrTime, TheDeliveryStampIsNeverEarlierThanTheSubmissionComparedAsTimes) {
    const struct {
        // Stamps are written day first, so comparing them as text gives wrong answers.
        // "010125000030" sorts before "311224235959" although it is 31 seconds later, and "150125"
        // sorts after "010225" although it is earlier. The first two rows would fail if the digits
        // were compared instead of the times.
        const char *scts;
        time_t done;
        const char *want;
    } cases[] = {
        // Across a year end: the later done time stays.
        {"311224235959", local(2025, 1, 1, 0, 0) + 30, "010125000030"},
        // A done time before the stamp gives the stamp.
        {"010225120000", local(2025, 1, 15, 10, 0), "010225120000"},
        // The same day, earlier in the day.
        {"151226120000", local(2026, 12, 15, 11, 0), "151226120000"},
        {"151226120000", local(2026, 12, 15, 13, 0), "151226130000"},
    };
    for (const auto &k : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        ucp_dscts_for(k.scts, k.done, &out);
        EXPECT_EQ(str(out), k.want) << k.scts;
        vbuf_freeptr(&out);
    }
}

// Renders a template through its pieces, with fixed values per key.
std::string render(const pbuf_t *t) {
    // Indexed by the key number of a template piece, so the order must follow the numbering of the
    // keys. Entry 0 is empty and stands for a piece that has text but no keyword.
    static const char *const values[] = {"", "<MOAD>", "<MRAD>", "<MERR>", "<MERS>", "<MSCTS>", "<MADD4>", "<MADT2>"};
    std::string out;
    for (int i = 0; i < t->used; ++i) {
        const auto *p = static_cast<const acision_msgpart_t *>(pbuf_getat(t, i));
        if (p == nullptr) continue;
        // A piece is literal text followed by the value of its keyword, so the text has to be
        // added first. A template that starts with a keyword has a piece without text.
        if (p->text != nullptr) out += p->text;
        out += values[p->key];
    }
    return out;
}

TEST(UcpDlrTemplate, KeywordsBecomeValuesAndTheRestStaysText) {
    const struct {
        // An unknown keyword disappears together with its "@", while a lone "@" at the end stays.
        // In "@MSCTS@MOAD" the second "@" ends the first keyword and is then plain text, so MOAD
        // is printed and not replaced.
        const char *text, *want;
    } cases[] = {
        {"Delivered @MSCTS.", "Delivered <MSCTS>."},
        // The character that ends a keyword is not looked at for "@".
        {"@MSCTS@MOAD", "<MSCTS>@MOAD"},
        {"@FOO word", " word"},
        {"no keys", "no keys"},
        {"ends in @MRAD", "ends in <MRAD>"},
        {"ends in @", "ends in @"},
        {"@MERR/@MERS at @MADD4 @MADT2", "<MERR>/<MERS> at <MADD4> <MADT2>"},
        {"", ""},
    };
    for (const auto &k : cases) {
        pbuf_t *t = acision_parse_msg(k.text);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(render(t), k.want) << k.text;
        acision_template_free(t);
    }
}

TEST(UcpDlrText, TheFixedSentenceNamesRecipientAndStampInHex) {
    const struct {
        int status;
        const char *tail;
    } cases[] = {{ZRP_STATUS_DELIVERED, " reached final status"},
                 {ZRP_STATUS_QUEUED, " has been buffered"},
                 {ZRP_STATUS_INPROCESS, " has been buffered"},
                 {ZRP_STATUS_RELAYED, " has been buffered"},
                 {ZRP_STATUS_EXPIRED, " reached final status"}};
    for (const auto &k : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        // The text comes out in hex, ready for the message field, so it is decoded before
        // comparing. The sentence has two endings: queued, in process and relayed count as
        // buffered, while delivered and expired both read as a final status.
        ucp_format_dlr_amsg(nullptr, &out, "4790000000", "4670000001", "151226120000", k.status, 0, 0);
        EXPECT_EQ(unhex(str(out)), std::string("Message for 4670000001, with identification 151226120000") + k.tail);
        vbuf_freeptr(&out);
    }
}

// ---- on a connector child ---------------------------------------------------------------------------

class UcpMsgIntake : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        *ucp_hooks() = ucp_hooks_t{};
        // Runs right after the hook table has been emptied, so hooks from an earlier test are not
        // carried over into this one.
        zavtest::fill_empty_hook_slots();
        ucp_msg_install();
        // The backend has to be chosen before scts_db_init opens the store. The intake tests need
        // that store, because the stamp in each answer must be unique for its destination.
        scts_db_setbackend(BACKEND_TC);
        scts_db_init();
        c_ = session_connector("ucpmsg", 1, 1, "1", nullptr, [](connector_t *c) {
            c->protocol = PROTOCOL_UCP;
            ucp_func_setup(c);
            c->persistent_instances = 0;
            // No default or forced address types, as a configuration without
            // those keys.
            for (auto &a : c->addressinfo)
                for (auto &b : a)
                    for (auto &i : b) i.ton = i.npi = -1;
        });
        // The child has no thread of its own, so a test calls the handler directly and sees its
        // result when the call returns, without waiting or locking.
        cc_ = threadless_child(c_);
        ASSERT_NE(cc_, nullptr);
        ct_ = connectorthread_create(cc_);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the thread object first, then the stamp store,
        // then what the base class built.
        connectorthread_free(ct_);
        scts_db_shutdown();
        Sessions::TearDown();
    }
    // A received operation 51 filled by the caller; the answer and the
    // entry (owned by the caller) come back.
    QE *receive(const std::function<void(ucp_op_t *)> &fill, ucp_op_t *respop) {
        // Starts from a complete, valid submit so that a test states just what differs. The
        // caller's function runs after the defaults, and text fields are appended to, so a test
        // that wants another value for a filled field must empty it with vbuf_init first.
        ucp_op_t op;
        ucp_op_init(&op, nullptr, 0);
        op.header.operation = UCP_OP_SUBMIT;
        op.header.o_r = 'O';
        op.header.trn = 7;
        vbuf_append(&op.field_adc, "4670000001");
        vbuf_append(&op.field_oadc, "4790000000");
        op.field_mt = 3;
        vbuf_append(&op.field_msg, "48656C6C6F");
        fill(&op);
        ucp_resp_t resp{0, nullptr, respop, 0};
        ucp_handle_submit(ct_, &op, &resp);
        // The operation is cleared before the entry is handed back, so whatever the tests read
        // from the entry must be the entry's own copy.
        ucp_op_clear(&op);
        return resp.qe;
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

TEST_F(UcpMsgIntake, NotificationRequestsBecomeTheReportWish) {
    // Gives the row with NT 0 a default to fall back on. It must then produce the same wish as NT
    // 1, which is 16.
    c_->ucp_default_nt = 1;
    const struct {
        // NT 3 gives wish 1 and NT 4 gives wish 2, so NT 7, which is both, gives 3. Asking for one
        // half of NT 3 has its own values: NT 1 gives 16 and NT 2 gives 8. Without NRQ the type is
        // ignored.
        int nrq, nt;
        const char *dlr;
    } cases[] = {
        {1, 3, "1"}, {1, 7, "3"}, {1, 4, "2"}, {1, 1, "16"}, {1, 2, "8"}, {0, 3, "<none>"},
        // NT 0 takes the connector's DEFAULT_NT; an empty NT field none.
        {1, 0, "16"}, {1, -1, "<none>"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.nrq) + "/" + std::to_string(k.nt));
        ucp_op_t respop;
        ucp_op_init(&respop, nullptr, 0);
        QE *qe = receive([&](ucp_op_t *op) {
            op->field_nrq = k.nrq;
            op->field_nt = k.nt;
            vbuf_append(&op->field_npid, "0100");
        }, &respop);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(respop.a_or_n, 'A');
        EXPECT_EQ(opt(qe, ZRP_KEY_DLR), k.dlr);
        // The protocol id for the notification is stored just when there is a wish; the field was
        // sent in every row.
        EXPECT_EQ(opt(qe, ZRP_KEY_DLRPID), std::string(k.dlr) == "<none>" ? "<none>" : "0100");
        qe_free0(qe);
        ucp_op_clear(&respop);
    }
}

TEST_F(UcpMsgIntake, TheAnswerNamesTheMessageByAStampUniquePerDestination) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        ucp_op_t respop;
        ucp_op_init(&respop, nullptr, 0);
        QE *qe = receive([](ucp_op_t *) {}, &respop);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(respop.a_or_n, 'A');
        EXPECT_EQ(str(respop.field_adc), "4670000001");
        EXPECT_EQ(vbuf_length(&respop.field_scts), 12);
        EXPECT_EQ(opt(qe, ZRP_KEY_MESSAGEIDIN), str(respop.field_scts));
        // The stamp counts whole seconds, and three submits in a row will normally fall within the
        // same one. The insert reports false on a repeat, so the handler has to give each message
        // a stamp of its own.
        EXPECT_TRUE(seen.insert(str(respop.field_scts)).second);
        EXPECT_EQ(opt(qe, ZRP_KEY_MESSAGE), "Hello");
        qe_free0(qe);
        ucp_op_clear(&respop);
    }
}

TEST_F(UcpMsgIntake, AlphanumericSendersAreDecodedAndUnusableMessagesRefused) {
    {
        ucp_op_t respop;
        ucp_op_init(&respop, nullptr, 0);
        QE *qe = receive([](ucp_op_t *op) {
            // Empties the default number first; otherwise the packed name would be appended to its
            // digits.
            vbuf_init(&op->field_oadc);
            ucp_append_alphanumeric(nullptr, &op->field_oadc, "Company");
            vbuf_append(&op->field_otoa, "5039");
            op->field_pr = 2;
            vbuf_append(&op->field_xser, "0E03AABBCC");
        }, &respop);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(opt(qe, ZRP_KEY_SOURCEADDR), "Company");
        // Type 5 comes from OTOA 5039. PR 2 on the wire becomes priority 1 in the entry, the
        // reverse of what an outgoing submit does further down.
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_SOURCEADDRTON, -1), 5);
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_PRIORITY, 0), 1);
        EXPECT_EQ(extras(qe), "0E03AABBCC");
        qe_free0(qe);
        ucp_op_clear(&respop);
    }
    const struct {
        // The first two rows carry a valid text, so their refusal can come only from the services.
        // The last one needs the connector's flag as well.
        const char *what, *xser, *msg;
        int flags0;
    } refused[] = {
        {"header past the field", "01FF05", "48", 0},
        {"element past the field", "0E10AB", "48", 0},
        {"message not hex", "", "4Z", 0},
        {"empty with REJECT_EMPTY", "", "", CF0_REJECT_EMPTY},
    };
    for (const auto &k : refused) {
        SCOPED_TRACE(k.what);
        c_->flags = k.flags0;
        ucp_op_t respop;
        ucp_op_init(&respop, nullptr, 0);
        QE *qe = receive([&](ucp_op_t *op) {
            vbuf_append(&op->field_xser, k.xser);
            vbuf_init(&op->field_msg);
            vbuf_append(&op->field_msg, k.msg);
        }, &respop);
        // A refusal must hand back no entry, since nothing may be queued for a message the peer
        // was told had failed. All four causes share the same code and text.
        EXPECT_EQ(qe, nullptr);
        EXPECT_EQ(respop.a_or_n, 'N');
        EXPECT_EQ(respop.field_ec, 4);
        EXPECT_EQ(str(respop.field_sm), "Invalid message rejected");
        ucp_op_clear(&respop);
    }
    c_->flags = 0;
}

TEST_F(UcpMsgIntake, AnOutgoingSubmitCarriesSenderTypePriorityWishAndServices) {
    QE *qe = qe_create();
    qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "Info");
    // Type 5 is what makes the sender go out packed with OTOA 5039 instead of as plain digits.
    qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, 5);
    qe_option_replace(qe, ZRP_KEY_DESTADDR, "4670000001");
    qe_option_replaceint(qe, ZRP_KEY_PRIORITY, 1);
    qe_option_replace(qe, ZRP_KEY_DLRPID, "539");
    // A complete element: type 0E, length 2, then two data bytes. It is added with an explicit
    // length because its content is binary.
    const char extra[] = "\x0E\x02\x01\x02";
    qe_option_add2(qe, ZRP_KEY_XSER_EXTRA, extra, 4);
    qepdu_t pdu{};
    pdu.charcode = CHARCODE_GSM7;
    pdu.seqno = 1;
    // Wish 1 becomes NRQ 1 with NT 3, the same pair that the intake test turns into wish 1.
    pdu.dlr = static_cast<dlrvalue_t>(1);
    pdu.qe = qe;
    vbuf_init0(&pdu.sourceaddr);
    vbuf_init0(&pdu.destaddr);
    vbuf_init0(&pdu.msg);
    vbuf_append(&pdu.sourceaddr, "Info");
    vbuf_append(&pdu.destaddr, "4670000001");
    vbuf_append(&pdu.msg, "Hi");
    ucp_op_t op;
    ucp_op_init(&op, nullptr, 0);
    ASSERT_EQ(ucp_op_submit_short_message(ct_, &pdu, &op), 0);
    EXPECT_EQ(op.header.operation, UCP_OP_SUBMIT);
    EXPECT_EQ(str(op.field_adc), "4670000001");
    EXPECT_EQ(str(op.field_otoa), "5039");
    vbuf_t name;
    vbuf_init0(&name);
    ucp_decode_alphanumeric(vbuf_tostring(&op.field_oadc), vbuf_length(&op.field_oadc), &name);
    EXPECT_EQ(str(name), "Info");
    vbuf_freeptr(&name);
    EXPECT_EQ(op.field_nrq, 1);
    EXPECT_EQ(op.field_nt, 3);
    // The id was stored as "539" and is filled up to the four digits of the field.
    EXPECT_EQ(str(op.field_npid), "0539");
    EXPECT_EQ(op.field_pr, 2);
    EXPECT_EQ(op.field_mt, 3);
    EXPECT_EQ(str(op.field_msg), "4869");
    // The coding first, then the kept element unchanged.
    EXPECT_EQ(str(op.field_xser).substr(0, 4), "0201");
    // The coding element takes six hex digits (type, length, one value byte), so the kept element
    // starts at position 6.
    EXPECT_EQ(str(op.field_xser).substr(6), "0E020102");
    ucp_op_clear(&op);
    // An empty text is refused on a connector with REJECT_EMPTY, else sent.
    vbuf_init(&pdu.msg);
    // Each build starts from a freshly initialised operation, so no field of the previous one can
    // show up in the next result.
    ucp_op_init(&op, nullptr, 0);
    EXPECT_EQ(ucp_op_submit_short_message(ct_, &pdu, &op), 0);
    ucp_op_clear(&op);
    c_->flags = CF0_REJECT_EMPTY;
    ucp_op_init(&op, nullptr, 0);
    EXPECT_EQ(ucp_op_submit_short_message(ct_, &pdu, &op), UCP_SEND_REFUSED);
    ucp_op_clear(&op);
    c_->flags = 0;
    // Numeric text goes as it stands (MT 2), binary as MT 4 with its bits.
    pdu.charcode = CHARCODE_NUMERIC;
    // The same five characters are used for both codings. Numeric sends them as typed; binary
    // sends each byte as two hex digits and sets NB to 5 * 8 = 40 bits.
    vbuf_append(&pdu.msg, "12345");
    ucp_op_init(&op, nullptr, 0);
    ASSERT_EQ(ucp_op_submit_short_message(ct_, &pdu, &op), 0);
    EXPECT_EQ(op.field_mt, 2);
    EXPECT_EQ(str(op.field_msg), "12345");
    ucp_op_clear(&op);
    pdu.charcode = CHARCODE_8BIT;
    ucp_op_init(&op, nullptr, 0);
    ASSERT_EQ(ucp_op_submit_short_message(ct_, &pdu, &op), 0);
    EXPECT_EQ(op.field_mt, 4);
    EXPECT_EQ(op.field_nb, 40);
    EXPECT_EQ(str(op.field_msg), "3132333435");
    ucp_op_clear(&op);
    vbuf_freeptr(&pdu.sourceaddr);
    vbuf_freeptr(&pdu.destaddr);
    vbuf_freeptr(&pdu.msg);
    qe_free0(qe);
}

}  // namespace
