// Cutting messages into PDUs: part lengths per character code, escapes,
// surrogate pairs and CIMD2 escapes at the cut, headers and concatenation
// references, LONGMESSAGE/LONGMODE; the send loop over the driver's slot;
// keyword parsing on reception.
#include "engine/connectorsend.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <limits.h>
#include <pcre2.h>

#include <string>
#include <vector>

#include "base/xstr.h"
#include "engine/connectorplugin.h"
#include "engine/recode.h"
#include "support/engine_seams.h"
#include "model/udh.h"
#include "support/engine_env.h"

namespace {

const auto *const kEnv = zavtest::add_engine_environment();

// A copy of what matters in one PDU; it stays valid after the PDU has been freed.
struct Part {
    std::string text;
    int ref, seq, max;  // -1: no concatenation element; ref -2: the shared one
};

// Gives each test a new connector with one child. Tests that set no message length rely on the
// connector's default, which cuts long GSM texts at 153.
class Split : public ::testing::Test {
protected:
    void SetUp() override {
        if (refno_lock == nullptr) connector_init();
        *connectorsend_hooks() = connectorsend_hooks_t{};
        // Writes an event as its number, a space and the reason, so that one string comparison
        // checks both. A missing reason leaves the part after the space empty.
        zavtest::engine_seams().connector_log_qe2 = [](connectorchild_t *, int event, QE *, int, int,
                                                       const char *reason) {
            logged().push_back(std::to_string(event) + " " + (reason != nullptr ? reason : ""));
        };
        // The list is static and outlives the fixture, so entries of an earlier test would still
        // be in it.
        logged().clear();
        c_ = connector_create("out");
        c_->type = 2;
        c_->force_dcs = -1;
        c_->force_charcode = INT_MIN;
        // Texts in ISO-8859-1 or UTF-8 must therefore be converted before they leave, to the GSM
        // alphabet where it holds them and to UTF-16 where it does not.
        c_->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16 | ZRP_ENCODING_RAW;
        connector_add(c_);
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
    }
    void TearDown() override {
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connectorsend_hooks() = connectorsend_hooks_t{};
        // Drops all seams at once, so a test that sets one need not put it back itself.
        zavtest::engine_seams_reset();
    }
    static std::vector<std::string> &logged() {
        static std::vector<std::string> v;
        return v;
    }
    QE *message(const std::string &text, int charcode) {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        // The length is passed along because UCS-2 and GSM texts may contain zero bytes, at which
        // a plain string would end.
        qe_option_add2(qe, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, charcode);
        // The header exists from the start, so a test can write concatenation values into it to
        // make the message a part of a longer one.
        qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
        return qe;
    }
    // Cuts the message; the parts with their concatenation values.
    int cut(QE *qe, std::vector<Part> *parts, int *event = nullptr) {
        // The list does not own its entries: the loop below frees the PDUs one by one, and
        // pbuf_free releases the list alone.
        pbuf_t *pdus = pbuf_create(8, 8, PBUF_FREE_NONE);
        int rc = connector_split(cc_, pdus, qe, event);
        for (int i = 0; i < pbuf_size(pdus); i++) {
            auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
            // Built from pointer and length, so zero bytes inside a part survive. The -1 values
            // stay when the PDU has no header.
            Part p{std::string(vbuf_tostring(&pdu->msg), vbuf_length(&pdu->msg)), -1, -1, -1};
            if (pdu->udh != nullptr) {
                p.ref = pdu->udh->concatref;
                p.seq = pdu->udh->concatseq;
                p.max = pdu->udh->concatmax;
            }
            // Parts are numbered from 1, and all of them point back to the one message instead of
            // owning copies of it.
            EXPECT_EQ(pdu->seqno, i + 1);
            EXPECT_EQ(pdu->qe, qe);
            parts->push_back(p);
            qepdu_free(pdu);
        }
        pbuf_free(pdus);
        return rc;
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// An SMS holds 140 octets, which is 160 septets or 70 UCS-2 characters. A concatenation header
// takes 6 of them and leaves 134 octets: 153 septets or 67 characters. So 161 letters become 153
// and 8, and 141 octets of 8-bit data become 134 and 7.
TEST_F(Split, TextsAreCutIntoTheExpectedParts) {
    // An escape and the character after it form one symbol and must stay in one part. With 152
    // letters in front, the escape is septet 153 and moves to the next part; with 151 the pair
    // just fits. A text of pairs alone gives 76 of them, 152 septets, because 153 is odd.
    const std::string esc = "\x1b";
    // The two halves take two of the 67 places. After 66 characters only the first half would fit,
    // so the cut moves back and the first part is one character short.
    const std::string pair("\xd8\x3d\xde\x00", 4);  // one surrogate pair (UTF-16BE)
    const std::string ua("\x4e\x2d", 2), ub("\x4e\x2e", 2);  // no GSM form
    struct Case {
        const char *name;
        std::string text;
        int charcode;
        int protocol;
        // Counted in septets even for the other alphabets: 160 stands for 140 octets. INT_MAX
        // means no limit, so 1000 letters, which would otherwise make seven parts, stay in one.
        int messagelength;
        // On CIMD2 an underscore and the two characters after it are one escape. The cut at octet
        // 134 would split it when 133 or 132 octets come before it, and then the whole escape
        // moves on; after 131 octets it ends exactly at the cut and stays.
        std::vector<std::string> parts;
    } cases[] = {
        {"GSM fits", repeat("a", 160), 1, PROTOCOL_SMPP, 160, {repeat("a", 160)}},
        {"GSM 161", repeat("a", 161), 1, PROTOCOL_SMPP, 160, {repeat("a", 153), repeat("a", 8)}},
        {"GSM escape at 153", repeat("a", 152) + esc + "e" + repeat("b", 10), 1, PROTOCOL_SMPP, 160,
         {repeat("a", 152), esc + "e" + repeat("b", 10)}},
        {"GSM escape pair before the cut", repeat("a", 151) + esc + "e" + repeat("b", 10), 1, PROTOCOL_SMPP,
         160, {repeat("a", 151) + esc + "e", repeat("b", 10)}},
        {"GSM only escape sequences", repeat(esc + "e", 100), 1, PROTOCOL_SMPP, 160,
         {repeat(esc + "e", 76), repeat(esc + "e", 24)}},
        {"UCS-2 fits", repeat(ua, 70), 4, PROTOCOL_SMPP, 160, {repeat(ua, 70)}},
        {"UCS-2 pair at the cut", repeat(ua, 66) + pair + repeat(ub, 4), 4, PROTOCOL_SMPP, 160,
         {repeat(ua, 66), pair + repeat(ub, 4)}},
        {"8-bit", repeat("\xff", 141), 2, PROTOCOL_SMPP, 160, {repeat("\xff", 134), repeat("\xff", 7)}},
        {"CIMD2 cut right after _", repeat("a", 133) + "_ab" + repeat("c", 10), 2, PROTOCOL_CIMD2, 160,
         {repeat("a", 133), "_ab" + repeat("c", 10)}},
        {"CIMD2 cut one after _", repeat("a", 132) + "_ab" + repeat("c", 10), 2, PROTOCOL_CIMD2, 160,
         {repeat("a", 132), "_ab" + repeat("c", 10)}},
        {"CIMD2 escape whole in the part", repeat("a", 131) + "_ab" + repeat("c", 10), 2, PROTOCOL_CIMD2, 160,
         {repeat("a", 131) + "_ab", repeat("c", 10)}},
        {"empty text", "", 1, PROTOCOL_SMPP, 160, {""}},
        // A connector without a length limit (outgoing HTTP) keeps any
        // text whole.
        {"no limit GSM", repeat("a", 1000), 1, PROTOCOL_HTTP, INT_MAX, {repeat("a", 1000)}},
        {"no limit UCS-2", repeat(ua, 400), 4, PROTOCOL_HTTP, INT_MAX, {repeat(ua, 400)}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        c_->protocol = static_cast<protocol_t>(k.protocol);
        c_->messagelength = k.messagelength;
        c_->longmessage = 4;
        QE *qe = message(k.text, k.charcode);
        std::vector<Part> parts;
        ASSERT_EQ(cut(qe, &parts), 0);
        EXPECT_EQ(parts.size(), k.parts.size());
        // A wrong number of parts would make the comparison below read past the end of one of the
        // vectors. The row is left after listing the sizes found, and the other rows still run.
        if (parts.size() != k.parts.size()) {
            for (const auto &p : parts) ADD_FAILURE() << "part of " << p.text.size();
            qe_free0(qe);
            continue;
        }
        for (size_t i = 0; i < parts.size(); i++) {
            EXPECT_EQ(parts[i].text, k.parts[i]) << i;
            // An empty part is right for an empty text alone, which still has to go out as one
            // message.
            EXPECT_FALSE(parts[i].text.empty() && k.text.size() > 0) << "no empty PDU";
            // All parts must share one reference and agree on the total, or the receiving phone
            // cannot join them.
            if (parts.size() > 1) {
                EXPECT_EQ(parts[i].ref, parts[0].ref);
                EXPECT_EQ(parts[i].seq, static_cast<int>(i) + 1);
                EXPECT_EQ(parts[i].max, static_cast<int>(parts.size()));
            }
        }
        // The split also leaves the number of parts on the message itself; the default of -1 makes
        // a missing option fail.
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, -1), static_cast<int>(parts.size()));
        qe_free0(qe);
    }
}

// The count taken when a message is accepted (what its credit reservation
// is for) is the number of parts a connector of the standard length cuts it
// into, whatever the alphabet the text will leave in.
TEST_F(Split, TheCountAtAcceptanceIsWhatAStandardConnectorCuts) {
    // Such a text leaves in UTF-16, two octets a character: 70 of them fill the 140 octets, and
    // the 71st makes a second part.
    const std::string cyr("\xd0\x9f", 2);  // one character beyond ISO-8859-1, in UTF-8
    // Two bytes in UTF-8 but one septet when sent. 161 of them are 322 bytes and still two parts,
    // so a count taken from the byte length would be wrong.
    const std::string eacute("\xc3\xa9", 2);  // in ISO-8859-1 and in the GSM alphabet
    struct Case {
        const char *name;
        std::string text;
        int charcode;
        // The steps lie at multiples of 153 once a text no longer fits in 160: 306 is two full
        // parts, 307 needs a third, and 1000 needs seven, as six hold 918.
        int parts;
    } cases[] = {
        {"empty", "", 1, 1},
        {"GSM 160", repeat("a", 160), 1, 1},
        {"GSM 161", repeat("a", 161), 1, 2},
        {"GSM 306", repeat("a", 306), 1, 2},
        {"GSM 307", repeat("a", 307), 1, 3},
        {"Latin-1 200", repeat("b", 200), 3, 2},
        {"UTF-8 in the GSM alphabet, 161 characters", repeat(eacute, 161), 32, 2},
        {"UTF-8 beyond ISO-8859-1, 70 characters", repeat(cyr, 70), 32, 1},
        {"UTF-8 beyond ISO-8859-1, 71 characters", repeat(cyr, 71), 32, 2},
        {"UCS-2 140 octets", repeat(std::string("\x04\x1f", 2), 70), 4, 1},
        {"UCS-2 142 octets", repeat(std::string("\x04\x1f", 2), 71), 4, 2},
        {"8-bit 140", repeat("\xff", 140), 2, 1},
        {"8-bit 141", repeat("\xff", 141), 2, 2},
        {"GSM 1000", repeat("a", 1000), 1, 7},
    };
    c_->protocol = PROTOCOL_SMPP;
    c_->messagelength = 160;
    // High enough that the limit on parts does not shorten any row; with 4, the text of 1000 would
    // be cut off before its seventh part.
    c_->longmessage = 255;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        QE *qe = message(k.text, k.charcode);
        // The count gets the message alone, without a connector, and is taken before the split
        // writes to the message.
        EXPECT_EQ(connector_count_pdus(qe), k.parts);
        std::vector<Part> parts;
        ASSERT_EQ(cut(qe, &parts), 0);
        EXPECT_EQ(static_cast<int>(parts.size()), k.parts) << "the split disagrees";
        qe_free0(qe);
    }
    // Without a message the answer is 1, not 0.
    EXPECT_EQ(connector_count_pdus(nullptr), 1);
    // Not a text cut into SMS: an MMS body, however long, counts one.
    QE *mms = message(repeat("a", 5000), 2);
    // Cut like 8-bit text, 5000 octets would make 38 parts of 134. The type is what keeps the
    // count at 1.
    qe_option_replaceint(mms, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
    EXPECT_EQ(connector_count_pdus(mms), 1);
    qe_free0(mms);
}

// Texts of bare escape bytes, however the conversion leaves them: every
// byte goes out once, in order, and no part is empty or read before its start.
TEST_F(Split, TextsOfBareEscapesLoseNothingAndMakeNoEmptyPart) {
    c_->protocol = PROTOCOL_SMPP;
    // In such a text the last byte before any cut is an escape, so moving the cut back past
    // escapes finds no good place. The lengths run from a single byte over exactly one part's 153
    // to texts of several parts.
    for (int n : {1, 2, 153, 200, 321, 400}) {
        SCOPED_TRACE(n);
        QE *qe = message(std::string(static_cast<size_t>(n), '\x1b'), 1);
        vbuf_t body;
        vbuf_init0(&body);
        int code = 0, flags = 0;
        // The body after conversion is the measure, not the input, because converting may change
        // escapes that have nothing after them.
        ASSERT_EQ(cc_get_message_body_to_send(cc_, qe, 1, &body, &code, &flags), 0);
        const std::string want(vbuf_tostring(&body), vbuf_length(&body));
        vbuf_freeptr(&body);
        std::vector<Part> parts;
        ASSERT_EQ(cut(qe, &parts), 0);
        std::string joined;
        for (const auto &p : parts) {
            EXPECT_TRUE(!p.text.empty() || want.empty());
            joined += p.text;
        }
        // From four parts on, the limit on parts may have dropped the end of the text, so the
        // whole is compared only below that.
        if (parts.size() < 4) {
            EXPECT_EQ(joined, want);
        }
        qe_free0(qe);
    }
}

// A delivery report's text: cut to its first byte where the driver builds
// a report operation of its own, kept whole for OIS and GSM, which deliver
// a report as an ordinary message.
TEST_F(Split, AReportsTextIsCutOnlyWhereTheDriverHasAReportOperation) {
    // Its first byte is "i", which is all that remains where the driver fills in a report
    // operation.
    const std::string receipt = "id:55 sub:001 dlvrd:001 done date:2612150810 stat:DELIVRD err:000";
    const struct {
        protocol_t protocol;
        std::string want;
    } cases[] = {
        {PROTOCOL_SMPP, "i"},
        {PROTOCOL_UCP, "i"},
        {PROTOCOL_CIMD2, "i"},
        {PROTOCOL_OIS, receipt},
        {PROTOCOL_GSM, receipt},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.protocol);
        c_->protocol = k.protocol;
        QE *qe = message(receipt, 1);
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        vbuf_t body;
        vbuf_init0(&body);
        int code = 0, flags = 0;
        // The type is passed as an argument in addition to being set on the message. The protocol
        // is the one thing that differs between the rows.
        ASSERT_EQ(cc_get_message_body_to_send(cc_, qe, ZRP_MSGTYPE_DLR, &body, &code, &flags), 0);
        EXPECT_EQ(std::string(vbuf_tostring(&body), vbuf_length(&body)), k.want);
        vbuf_freeptr(&body);
        qe_free0(qe);
    }
}

// A budget of one octet on CIMD2: the escape cannot move anywhere, yet no
// part is empty and nothing before the text is read; with room for a
// concatenation header there is none left for text (invalid header).
TEST_F(Split, ATinyCimd2BudgetMakesNoEmptyPart) {
    c_->protocol = PROTOCOL_CIMD2;
    // Two septets are 14 bits, which leaves room for one whole octet.
    c_->messagelength = 2;
    // With at most one part there is no concatenation and no header, so the octet goes to the "A"
    // and the rest is dropped.
    c_->longmessage = 1;
    QE *qe = message("A_BC", 2);
    std::vector<Part> parts;
    ASSERT_EQ(cut(qe, &parts), 0);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].text, "A");
    qe_free0(qe);
    // Now more than one part is allowed, so a header is needed, and its 6 octets are more than the
    // whole budget.
    c_->longmessage = 4;
    qe = message("A_BC", 2);
    // cut() appends to the vector, so the part from the first call has to go before the second.
    parts.clear();
    EXPECT_EQ(cut(qe, &parts), SPLIT_RC_BAD_HEADER);
    EXPECT_TRUE(parts.empty());
    qe_free0(qe);
}

// Calls connector_split directly, because cut() keeps the values of a header but not its length.
// Six octets are the length byte, the element's identifier and size, and one octet each for
// reference, total and number; a longer header would leave less than 153 septets.
TEST_F(Split, TheTwoPartsOfA161SeptetTextCarryASixOctetHeader) {
    c_->protocol = PROTOCOL_SMPP;
    QE *qe = message(repeat("a", 161), 1);
    pbuf_t *pdus = pbuf_create(8, 8, PBUF_FREE_NONE);
    ASSERT_EQ(connector_split(cc_, pdus, qe, nullptr), 0);
    ASSERT_EQ(pbuf_size(pdus), 2);
    for (int i = 0; i < 2; i++) {
        auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
        EXPECT_EQ(udh_length(pdu->udh), 6);
        qepdu_free(pdu);
    }
    pbuf_free(pdus);
    qe_free0(qe);
}

TEST_F(Split, LongModeTruncatesOrRejects) {
    c_->protocol = PROTOCOL_SMPP;
    c_->longmessage = 4;
    // That is 775 letters. The four parts allowed hold 612 of them, so the limit is exceeded under
    // either mode.
    const std::string text = repeat("a", 153 * 5 + 10);  // six parts needed
    c_->longmode = ZRP_LONGMODE_TRUNCATE;
    QE *qe = message(text, 1);
    std::vector<Part> parts;
    EXPECT_EQ(cut(qe, &parts), 0);
    ASSERT_EQ(parts.size(), 4u);
    // The total names the parts really sent and not the six that were needed; otherwise the phone
    // would wait for two that do not come.
    EXPECT_EQ(parts[3].max, 4);
    EXPECT_EQ(logged(), std::vector<std::string>{std::to_string(CONNECTOR_EVENT_TRUNCATE) + " Truncated"});
    qe_free0(qe);

    c_->longmode = ZRP_LONGMODE_REJECT;
    qe = message(text, 1);
    parts.clear();
    // Preset to a value that is no event, so the check shows that the split has written one.
    int event = -1;
    EXPECT_EQ(cut(qe, &parts, &event), SPLIT_RC_TOO_LONG);
    EXPECT_TRUE(parts.empty());
    EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
    qe_free0(qe);
}

TEST_F(Split, APartOfAConcatenatedMessageIsNotCutAgain) {
    c_->protocol = PROTOCOL_SMPP;
    QE *qe = message(repeat("a", 200), 1);
    // Any value above the default single-message size would do for the text; what counts is that
    // the message already says it is part 2 of 3. Its 200 letters stay whole and its numbers are
    // not replaced.
    qe->udh->concatref = 7;
    qe->udh->concatseq = 2;
    qe->udh->concatmax = 3;
    std::vector<Part> parts;
    ASSERT_EQ(cut(qe, &parts), 0);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].text.size(), 200u);
    EXPECT_EQ(parts[0].ref, 7);
    EXPECT_EQ(parts[0].seq, 2);
    EXPECT_EQ(parts[0].max, 3);
    qe_free0(qe);
}

TEST_F(Split, TheReferenceCounterAdvancesPerLongMessageAndWraps) {
    c_->protocol = PROTOCOL_SMPP;
    // The counter is advanced first and then used: from 254 the next references are 255, then 0,
    // then 1, since a reference has one octet.
    connector_refno_set(254);
    std::vector<int> refs;
    for (int i = 0; i < 3; i++) {
        QE *qe = message(repeat("a", 200), 1);
        std::vector<Part> parts;
        ASSERT_EQ(cut(qe, &parts), 0);
        ASSERT_FALSE(parts.empty());
        refs.push_back(parts[0].ref);
        qe_free0(qe);
    }
    EXPECT_EQ(refs, (std::vector<int>{255, 0, 1}));
    QE *qe = message("short", 1);
    std::vector<Part> parts;
    ASSERT_EQ(cut(qe, &parts), 0);
    EXPECT_EQ(connector_refno_peek(), 1);  // one part: no reference used
    qe_free0(qe);
}

// ---- the send loop ---------------------------------------------------------------------------

struct Sent {
    // The driver's slot takes a plain function, which has no object to keep its records in, so
    // they live in static storage behind these accessors.
    static std::vector<std::string> &texts() {
        static std::vector<std::string> v;
        return v;
    }
    // Counts from 1. At 0 no part fails, because the number of the part being sent is at least 1.
    static int &fail_at() {
        static int n = 0;
        return n;
    }
    static int &taken_back() {
        static int n = 0;
        return n;
    }
};

// Stands in for a driver. After a success it owns the PDU and frees it; on a failure it returns
// without touching it.
int record_send(connectorthread_t *, qepdu_t *pdu) {
    // The number of this part is one more than the number already recorded, so the record must be
    // emptied before each run.
    if (static_cast<int>(Sent::texts().size()) + 1 == Sent::fail_at()) return -1;
    Sent::texts().emplace_back(vbuf_tostring(&pdu->msg), vbuf_length(&pdu->msg));
    qepdu_free(pdu);
    return 0;
}

TEST_F(Split, SendHandsEveryPartToTheDriverAndStopsAtTheFirstFailure) {
    c_->protocol = PROTOCOL_SMPP;
    c_->func_send = record_send;
    zavtest::engine_seams().cc_takeback_qe = [](connectorchild_t *, QE *) { Sent::taken_back()++; };
    connectorthread_t ct{};
    ct.cc = cc_;
    Sent::texts().clear();
    Sent::fail_at() = 0;
    // 310 letters are cut into 153, 153 and 4. The same message is sent twice below, as
    // connector_send leaves it to the caller.
    QE *qe = message(repeat("a", 310), 1);  // three parts
    int event = -1;
    EXPECT_EQ(connector_send(&ct, qe, &event, nullptr), 0);
    EXPECT_EQ(Sent::texts().size(), 3u);
    EXPECT_EQ(Sent::taken_back(), 0);

    // The second part fails: a negative result becomes 13, the part already
    // handed in is taken back, the third is never sent.
    Sent::texts().clear();
    Sent::fail_at() = 2;
    EXPECT_EQ(connector_send(&ct, qe, &event, nullptr), 13);
    EXPECT_EQ(Sent::texts().size(), 1u);
    // Once, for the first part: the one that failed had never been handed in.
    EXPECT_EQ(Sent::taken_back(), 1);
    qe_free0(qe);
}

// ---- keyword parsing ---------------------------------------------------------------------------

TEST_F(Split, ParseMessageReplacesOptionsAndTheText) {
    // Each name in the pattern takes its share of the text: the first word becomes the KEYWORD
    // option. MESSAGE keeps the full text, keyword included, and its character code stays 3.
    c_->parsemessage = xstrdup("KEYWORD MESSAGE");
    QE *qe = message("PIZZA two margheritas", 3);
    connector_parse_message(cc_, qe);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_KEYWORD), "PIZZA");
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_MESSAGE), "PIZZA two margheritas");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_CHARCODE, 0), 3);
    qe_free0(qe);
}

// ---- automatic WAP push ------------------------------------------------------------------------

TEST_F(Split, AutoWapTurnsAWebAddressIntoAPush) {
    int errcode = 0;
    PCRE2_SIZE erroff = 0;
    c_->wap_regexp_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(CONNECTOR_WAP_REGEXP), PCRE2_ZERO_TERMINATED, 0,
                                      &errcode, &erroff, nullptr);
    ASSERT_NE(c_->wap_regexp_in, nullptr);
    static std::string seen;
    static int seen_code;
    // Records the address and the description it is given, joined by "|", together with their
    // character code. "PUSH" in place of an encoded document makes it easy to see that the message
    // body was replaced.
    connectorsend_hooks()->wap_push_si = [](const char *url, const char *description, int charcode, int64_t,
                                            vbuf_t *out) {
        seen = std::string(url) + "|" + description;
        seen_code = charcode;
        vbuf_append(out, "PUSH");
        return 0;
    };
    // The description is in the character set the document names: a GSM
    // text in ISO-8859-1 when that holds it, else in UTF-8.
    struct Case {
        // Some texts contain zero bytes, "@" in the GSM alphabet or the upper half of a UCS-2
        // character, and are therefore built with an explicit length.
        std::string text;
        int code;
        const char *want;  // null: no push
        // 3 is ISO-8859-1 and 32 is UTF-8. The GSM text with accented letters fits the first; the
        // one with the Greek capital and the euro sign does not. The UCS-2 text goes to UTF-8
        // although ISO-8859-1 would hold its single letter.
        int want_code;
    } cases[] = {
        {"see https://example.org/a now", 3, "https://example.org/a|see now", 3},
        {"http://example.org", 3, "http://example.org|http://example.org", 3},
        {"no address here", 3, nullptr, 0},
        {std::string("Caf\x05 \x7f bob\x00x.org http://lat.example/x cr\x04me", 43), 1,
         "http://lat.example/x|Caf\xe9 \xe0 bob@x.org cr\xe8me", 3},
        {"\x15mega \x1b\x65 http://e.org/", 1, "http://e.org/|\xce\xa9mega \xe2\x82\xac", 32},
        {std::string("\x00\xe9\x00 \x00h\x00t\x00t\x00p\x00:\x00/\x00/\x00" "e\x00.\x00o\x00r\x00g", 28), 4,
         "http://e.org|\xc3\xa9", 32},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // Otherwise the address seen in the row before would still be there for the row that
        // expects no push.
        seen.clear();
        QE *qe = message(k.text, k.code);
        connector_autowap(cc_, qe);
        if (k.want == nullptr) {
            EXPECT_EQ(seen, "");
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1), ZRP_MSGTYPE_NORMAL);
        } else {
            EXPECT_EQ(seen, k.want);
            EXPECT_EQ(seen_code, k.want_code);
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1), ZRP_MSGTYPE_WAPPUSH);
            // The body is now binary, so the code becomes 8-bit whatever alphabet the text came
            // in.
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_CHARCODE, 0), 2);
            EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_MESSAGE), "PUSH");
        }
        qe_free0(qe);
    }
}

}  // namespace
