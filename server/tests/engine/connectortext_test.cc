// A connector's text conversion in both directions (forced message, the
// unconverted pass, the Unicode downgrade guard, quoted replies, mapping,
// substitutions, FORCE_CHARCODE), the code kept on reception and chosen for
// sending, the validity period, the keyword sent and the credit check.
#include "engine/connectortext.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/engine_seams.h"
#include "base/charset.h"
#include "engine/connectorconv.h"
#include "model/mapping.h"
#include "model/subst.h"
#include "support/engine_env.h"
#include "support/hexstr.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

// The pointer itself is not used. Its initialiser runs during static initialisation, so the
// environment is registered before main starts the tests.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

std::string H(const char *hex) { return zavtest::unhex(hex); }
std::string hex(const std::string &s) { return zavtest::hexstr(s); }

// Takes the length from the buffer, because converted text may hold zero bytes: "@" in GSM, or the
// high byte of each ASCII character in UCS-2.
std::string str(const vbuf_t *v) { return std::string(vbuf_tostring(v), v->len); }

std::string option(const QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, static_cast<size_t>(len)) : "<none>";
}

// Bits of the mask of encodings a conversion may produce. They are combined with |, unlike the
// CHARCODE_ values, which name a single code.
constexpr uint32_t GSM = ZRP_ENCODING_GSM_DEFAULT;
constexpr uint32_t UTF8 = ZRP_ENCODING_UTF8;
constexpr uint32_t UTF16 = ZRP_ENCODING_UTF16;
constexpr uint32_t LATIN1 = ZRP_ENCODING_LATIN1;
constexpr int IN = MAPPINGTYPE_IN;
constexpr int OUT = MAPPINGTYPE_OUT;

// What the user and log hooks saw and answer.
struct UserSide {
    // A limit of 0 means no limit: with min_vp 10 and max_vp 0, a received 5 becomes 10 and is not
    // lowered to 0.
    int min_vp = 0, max_vp = 0;
    int credit_result = 0;
    int npdus_asked = 0;
    struct Log {
        int level, event, flags, code;
        std::string reason;
    };
    std::vector<Log> logs;
};
// The hook lambdas capture nothing, so they reach the running test's answers through this pointer.
// SetUp must set it before any hook is called, since the hooks dereference it unchecked.
UserSide *g_user = nullptr;

// A connector as the loader leaves it (every address slot unset, no
// validity limits, no forced code) with one session.
class ConnectorText : public ::testing::Test {
protected:
    // Builds the hooks first, then the connector, then its session. The hook table is emptied and
    // refilled before the test's own hooks go in, so those replace whatever was filled into their
    // slots.
    void SetUp() override {
        *connectorconv_hooks() = connectorconv_hooks_t{};
        zavtest::fill_empty_hook_slots();
        g_user = &user_;
        connectorconv_hooks_t *h = connectorconv_hooks();
        // The user argument is ignored and the answer comes from g_user. That is why bind_user can
        // store a pointer that is not a real accessuser_t.
        h->accessuser_vp_limits = [](accessuser_t *, int *min_vp, int *max_vp) {
            *min_vp = g_user->min_vp;
            *max_vp = g_user->max_vp;
        };
        connector_credit_hooks()->access_checkcredit_for_pdus = [](connectorchild_t *, int npdus, QE *) {
            g_user->npdus_asked = npdus;
            return g_user->credit_result;
        };
        // A null reason is recorded as an empty string, since building a std::string from null is
        // undefined.
        zavtest::engine_seams().connector_log_event = [](int level, int event, connectorchild_t *, int flags,
                                                         int code, const char *reason) {
            g_user->logs.push_back({level, event, flags, code, reason != nullptr ? reason : ""});
        };
        c_ = connector_create("smsc");
        ASSERT_NE(c_, nullptr);
        connector_clear(c_, 0);
        c_->type = 2;
        // Here -1 means no cap. 0 would not do, because it is a real limit that cuts each stored
        // period to 0, as ValidityPeriodToSend shows.
        c_->max_vp = -1;
        // INT_MIN stands for no forced code. A real code such as 2 would relabel outgoing text.
        c_->force_charcode = INT_MIN;
        cc_ = connectorchild_create(c_, 0);
        qe_ = qe_create();
        vbuf_init0(&out_);
    }
    // Frees the session before the connector it was created from, and puts the hooks back only
    // once both are gone, so that whatever runs during destruction still finds this test's hooks.
    void TearDown() override {
        vbuf_freeptr(&out_);
        qe_free0(qe_);
        connectorchild_destroy(cc_);
        connector_free(c_);
        *connectorconv_hooks() = connectorconv_hooks_t{};
        *connector_credit_hooks() = connector_credit_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        // This is a process-wide default that two tests change. Left set, it would break
        // CharcodeOfMessageAndOther, which expects 0 to begin with.
        default_charcode_text = 0;
        g_user = nullptr;
    }
    // A user bound to the session (the hooks answer for it).
    void bind_user() { cc_->au = reinterpret_cast<accessuser_t *>(&user_); }
    void unbind_user() { cc_->au = nullptr; }

    // GoogleTest builds a new fixture for each test, so the limits, the credit result and the log
    // list start out fresh.
    UserSide user_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    // Some tests free this and create another for each case; TearDown frees whichever one is
    // current.
    QE *qe_ = nullptr;
    vbuf_t out_;
    zavtest::TmpDir tmp_;
};

// ---- one conversion ----------------------------------------------------------------------

struct TextCase {
    const char *name;
    // A plain function pointer, so a case's lambda cannot capture and gets all it changes through
    // its arguments. It runs after the connector and the message have been reset.
    void (*setup)(connector_t *c, QE *qe);
    // src is the code the input is in, dst the code wanted. The result may differ from dst when
    // the allowed mask or a better fit decides otherwise.
    int src, dst;
    uint32_t allowed;
    int direction;
    std::string in;
    // The code the call must return, which names the encoding of the expected bytes in out.
    int code;
    std::string out;
};

void none(connector_t *, QE *) {}

// Runs each case against a reset connector and a new message, and checks both the returned code
// and the exact bytes. Neighbouring cases often share an input and differ in one setting, so the
// change in result can be put down to that setting.
TEST_F(ConnectorText, FormatMessage2) {
    const TextCase cases[] = {
        {"forced message takes the wanted code", [](connector_t *c, QE *) {
             // The forced text replaces the input entirely and is returned as Latin-1, the wanted
             // code, although only GSM is allowed here.
             connector_foption_add(c, ZRP_KEY_MESSAGE, "forced text");
         }, CHARCODE_UTF8, CHARCODE_LATIN1, GSM, OUT, "anything", CHARCODE_LATIN1, "forced text"},
        {"binary where binary may pass", none, CHARCODE_8BIT, CHARCODE_8BIT,
         ZRP_ENCODING_HEX | GSM, OUT, H("8001"), CHARCODE_8BIT, H("8001")},
        {"binary without json or hex allowed", none, CHARCODE_8BIT, CHARCODE_8BIT, GSM | LATIN1,
         OUT, H("8001"), CHARCODE_8BIT, H("8001")},
        {"binary into json", none, CHARCODE_8BIT, CHARCODE_8BIT, ZRP_ENCODING_UTF8_JSON, OUT,
         H("8001"), CHARCODE_UTF8, "\\u0080\\u0001"},
        {"odd ucs-2 loses its half character", none, CHARCODE_UCS2, CHARCODE_UCS2,
         GSM | UTF8 | UTF16 | LATIN1, IN, H("004100"), CHARCODE_UCS2, H("0041")},
        {"ucs-2 downgraded to gsm", none, CHARCODE_UCS2, CHARCODE_UCS2, GSM | UTF16, OUT,
         H("00410042"), CHARCODE_GSM7, "AB"},
        {"ucs-2 kept with DISABLE_UCS2_DOWNGRADE", [](connector_t *c, QE *) {
             // The case above has the same input and mask without this flag: both characters fit
             // GSM, so 0041 0042 shrinks to "AB". With the flag the four bytes stay.
             connector_setflags(c, 1, CF1_DISABLE_UCS2_DOWNGRADE);
         }, CHARCODE_UCS2, CHARCODE_UCS2, GSM | UTF16, OUT, H("00410042"), CHARCODE_UCS2,
         H("00410042")},
        {"originally ucs-2 prefers utf-16 over utf-8", [](connector_t *c, QE *qe) {
             // The flag rules out GSM, which "AB" would fit, leaving UTF-8 and UTF-16. The
             // recorded original code then decides, so UTF-8 input comes out as 0041 0042.
             connector_setflags(c, 1, CF1_DISABLE_UCS2_DOWNGRADE);
             qe_option_addint(qe, ZRP_KEY_ORIGINAL_CHARCODE, CHARCODE_UCS2);
         }, CHARCODE_UTF8, CHARCODE_UTF8, GSM | UTF8 | UTF16, OUT, "AB", CHARCODE_UCS2,
         H("00410042")},
        {"originally utf-8 prefers utf-8 over utf-16", [](connector_t *c, QE *qe) {
             // The mirror case: the recorded UTF-8 origin turns the UCS-2 input 0041 00E9 into
             // UTF-8.
             connector_setflags(c, 1, CF1_DISABLE_UCS2_DOWNGRADE);
             qe_option_addint(qe, ZRP_KEY_ORIGINAL_CHARCODE, CHARCODE_UTF8);
         }, CHARCODE_UCS2, CHARCODE_UCS2, GSM | UTF8 | UTF16, OUT, H("004100E9"), CHARCODE_UTF8,
         "Aé"},
        {"FORCE_CHARCODE on the way out", [](connector_t *c, QE *) { c->force_charcode = 2; },
         CHARCODE_UTF8, CHARCODE_UTF8, GSM, OUT, "AB", CHARCODE_8BIT, "AB"},
        {"FORCE_CHARCODE not on the way in", [](connector_t *c, QE *) { c->force_charcode = 2; },
         CHARCODE_GSM7, CHARCODE_GSM7, GSM, IN, "AB", CHARCODE_GSM7, "AB"},
        {"quoted reply in gsm", [](connector_t *, QE *qe) {
             // The quoted text is converted to the output code as well: the two UTF-8 bytes of "é"
             // become the single GSM byte 05. With no separator option set, the built-in line is
             // used.
             qe_option_add(qe, ZRP_KEY_QUOTEDREPLY, "was: é");
         }, CHARCODE_UTF8, CHARCODE_GSM7, GSM, OUT, "ok", CHARCODE_GSM7,
         "ok\n\n--- Original message below ---\nwas: \x05"},
        // Every added part is UCS-2 too, so the whole text still decodes.
        {"quoted reply with a separator in ucs-2", [](connector_t *c, QE *qe) {
             // The separator is given as a Latin-1 byte, E9, and must come out as 00E9. The result
             // is the text, two line feeds, the separator, one line feed and the quoted "hi", two
             // bytes to each character.
             connector_option_add(c, ZRP_KEY_QUOTEDREPLY_SEPARATOR, "-- \xE9 --");
             qe_option_add(qe, ZRP_KEY_QUOTEDREPLY, "hi");
         }, CHARCODE_UTF8, CHARCODE_UCS2, UTF16, OUT, "Жук", CHARCODE_UCS2,
         H("04160443043A000A000A002D002D002000E90020002D002D000A00680069")},
        {"no quoted reply on the way in", [](connector_t *, QE *qe) {
             // The option is present but the direction is IN, so nothing may be appended.
             qe_option_add(qe, ZRP_KEY_QUOTEDREPLY, "hi");
         }, CHARCODE_GSM7, CHARCODE_GSM7, GSM, IN, "ok", CHARCODE_GSM7, "ok"},
        // GSM writes "@" as byte 0: the substitution sees the whole text.
        {"substitution over gsm text with @", [](connector_t *c, QE *) {
             // In GSM the text is 61 00 62 00 62. Code that stopped at the first zero would see
             // only "a" and miss both replacements.
             sublist_append(&c->regexp_message, "s/b/c/g", -1);
         }, CHARCODE_UTF8, CHARCODE_GSM7, GSM, OUT, "a@b@b", CHARCODE_GSM7, H("6100630063")},
        {"substitution over ucs-2 bytes", [](connector_t *c, QE *) {
             // The pattern works on the encoded bytes: 41 in 00 41 becomes 5A, and the zero bytes
             // around it stay in place.
             sublist_append(&c->regexp_message, "s/A/Z/", -1);
         }, CHARCODE_UCS2, CHARCODE_UCS2, UTF16, OUT, H("00410042"), CHARCODE_UCS2,
         H("005A0042")},
        {"NOUCS2MAPPING leaves unicode text alone", [](connector_t *c, QE *) {
             // Same input and substitution as the case before; the flag alone keeps 0041 from
             // becoming 005A. It lives in flag word 0, while DISABLE_UCS2_DOWNGRADE is in word 1.
             connector_setflags(c, 0, CF0_NOUCS2MAPPING);
             sublist_append(&c->regexp_message, "s/A/Z/", -1);
         }, CHARCODE_UCS2, CHARCODE_UCS2, UTF16, OUT, H("00410042"), CHARCODE_UCS2,
         H("00410042")},
        {"NOBINARYMAPPING leaves binary alone", [](connector_t *c, QE *) {
             // The pattern would match the first byte of "AB", so unchanged output shows that the
             // substitution was skipped.
             connector_setflags(c, 0, CF0_NOBINARYMAPPING);
             sublist_append(&c->regexp_message, "s/A/Z/", -1);
         }, CHARCODE_8BIT, CHARCODE_8BIT, GSM, OUT, "AB", CHARCODE_8BIT, "AB"},
    };
    for (const TextCase &t : cases) {
        SCOPED_TRACE(t.name);
        // Cases must not leak into each other: a forced message or a substitution left from an
        // earlier one would change the later results.
        connector_clear(c_, 0);
        // The cases set flags in both words, so both are cleared in full.
        connector_clearflags(c_, 0, ~0);
        connector_clearflags(c_, 1, ~0);
        c_->force_charcode = INT_MIN;
        // Options such as the quoted reply or the original code live in the message, so each case
        // needs a new one.
        qe_free0(qe_);
        qe_ = qe_create();
        t.setup(c_, qe_);
        vbuf_append(&out_, "stale");  // emptied first
        // The length is passed explicitly because many inputs contain zero bytes.
        int code = connector_formatmessage2(c_, qe_, t.src, t.dst, t.allowed, t.direction,
                                            t.in.data(), static_cast<int>(t.in.size()), &out_);
        EXPECT_EQ(code, t.code);
        // Compared as hex so that a failure prints readable bytes.
        EXPECT_EQ(hex(str(&out_)), hex(t.out));
    }
}

TEST_F(ConnectorText, MappingTableOfEachDirection) {
    // Each table has one rule, one written as quoted strings and the other as hex bytes. "AxA"
    // therefore becomes "BxB" going out, where only 41 is mapped, and "AyA" coming in, where only
    // "x" is.
    c_->mapping = mapping_load(tmp_.write("map", "IN <\n\"x\" \"y\"\n>\nOUT <\n41 42\n>\n").c_str());
    ASSERT_NE(c_->mapping, nullptr);
    EXPECT_EQ(connector_formatmessage2(c_, qe_, CHARCODE_UTF8, 0, GSM, OUT, "AxA", 3, &out_),
              CHARCODE_GSM7);
    EXPECT_EQ(str(&out_), "BxB");
    EXPECT_EQ(connector_formatmessage2(c_, qe_, CHARCODE_GSM7, 0, GSM, IN, "AxA", 3, &out_),
              CHARCODE_GSM7);
    EXPECT_EQ(str(&out_), "AyA");
    // Text beyond the work buffer's stack room is mapped whole.
    std::string long_text(3000, 'A');
    connector_formatmessage2(c_, qe_, CHARCODE_GSM7, 0, GSM, OUT, long_text.data(), 3000, &out_);
    EXPECT_EQ(str(&out_), std::string(3000, 'B'));
}

// ---- reception and sending ---------------------------------------------------------------

TEST_F(ConnectorText, ReceivedTextKeepsOrSettlesItsCode) {
    struct {
        const char *name;
        int charcode;  // -1: the message has none
        // default_in is the connector's own default, soft the code the protocol assumes, global
        // the server-wide default. The table shows default_in 3 winning over soft 1, and a code
        // carried by the message winning over soft.
        int default_in, soft, global;
        std::string in;
        int code;
        // With no code given anywhere the bytes are read as Latin-1 and stored as GSM if all fit:
        // E9 becomes 05. In E9 80 the second byte has no GSM form, so the text stays Latin-1.
        std::string stored;
    } cases[] = {
        {"no code, protocol assumes gsm", -1, 0, 1, 0, "Hello", CHARCODE_GSM7, "Hello"},
        // An unknown extension code is stored as received and read on later.
        {"gsm with an unknown escape stored whole", -1, 0, 1, 0, H("1B0A4142"), CHARCODE_GSM7,
         H("1B0A4142")},
        {"no code anywhere: gsm when it fits", -1, 0, 0, 0, "caf\xE9", CHARCODE_GSM7,
         H("63616605")},
        {"no code anywhere: latin-1 otherwise", -1, 0, 0, 0, H("E980"), CHARCODE_LATIN1, H("E980")},
        {"connector default in", -1, 3, 1, 0, H("E9"), CHARCODE_LATIN1, H("E9")},
        {"the message's own code", CHARCODE_UCS2, 0, 1, 0, H("00E9"), CHARCODE_UCS2, H("00E9")},
        {"binary stays binary", CHARCODE_8BIT, 0, 1, 32, H("00FF"), CHARCODE_8BIT, H("00FF")},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        // A new message is essential here: the call stores the code it settled on, and the next
        // case would take that for the message's own.
        qe_free0(qe_);
        qe_ = qe_create();
        if (t.charcode >= 0) qe_option_replaceint(qe_, ZRP_KEY_CHARCODE, t.charcode);
        c_->default_charcode_text_in = t.default_in;
        c_->default_charcode_text_in_soft = t.soft;
        default_charcode_text = t.global;
        // The return value is the length of the stored text, not a code or a status.
        int n = connector_formatmessage_in(cc_, qe_, t.in.data(), static_cast<int>(t.in.size()));
        EXPECT_EQ(n, static_cast<int>(t.stored.size()));
        EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_CHARCODE, -1), t.code);
        EXPECT_EQ(hex(option(qe_, ZRP_KEY_MESSAGE)), hex(t.stored));
    }
}

TEST_F(ConnectorText, SentTextInACodeTheProtocolCarries) {
    struct {
        const char *name;
        // Encodings the protocol can carry. With GSM and UTF-16 the text decides: "ok" fits GSM,
        // while Cyrillic has no GSM letters and goes out as UCS-2.
        uint32_t supported;
        int default_out;
        int src;
        std::string text;
        int code;
        std::string out;
    } cases[] = {
        {"cyrillic to a gsm and ucs-2 protocol", GSM | UTF16, 0, CHARCODE_UTF8, "Жук", CHARCODE_UCS2,
         H("04160443043A")},
        {"ascii to a gsm and ucs-2 protocol", GSM | UTF16, 0, CHARCODE_UTF8, "ok", CHARCODE_GSM7,
         "ok"},
        // The unknown extension pair gives its base character; nothing after
        // it is lost.
        {"gsm with an unknown escape to a utf-8 protocol", UTF8, 0, CHARCODE_GSM7, H("1B0A4142"),
         CHARCODE_UTF8, "\nAB"},
        {"latin-1 protocol", LATIN1, 3, CHARCODE_LATIN1, H("E9"), CHARCODE_LATIN1, H("E9")},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        c_->supported_output_encodings = t.supported;
        c_->default_charcode_text_out = t.default_out;
        // The message is shared by all cases, so its text is replaced, not added a second time.
        qe_option_replace2(qe_, ZRP_KEY_MESSAGE, t.text.data(), static_cast<int>(t.text.size()));
        // -9 is no character code, so the check on dst proves that the call wrote it as well as
        // returning the code.
        int dst = -9;
        EXPECT_EQ(connector_formatmessage_out(cc_, qe_, t.src, &dst, &out_), t.code);
        EXPECT_EQ(dst, t.code);
        EXPECT_EQ(hex(str(&out_)), hex(t.out));
    }
}

// The message's own code comes first, then the global default, and 0 means neither is set.
TEST_F(ConnectorText, CharcodeOfMessageAndOther) {
    EXPECT_EQ(connector_getcharcode(c_, qe_), 0);
    default_charcode_text = 3;
    EXPECT_EQ(connector_getcharcode(c_, qe_), 3);
    qe_option_replaceint(qe_, ZRP_KEY_CHARCODE, 4);
    EXPECT_EQ(connector_getcharcode(c_, qe_), 4);

    // A text_code of 0 or -1 leaves the code alone, and a code of 0 takes the text's. Codes 4 and
    // 32 give way to each other, but 4 ignores 3 and 32 ignores 1. Code 1 yields to 32, while 2
    // and 16 stay in the cases here.
    struct {
        int code, text_code, result;
    } other[] = {
        {0, 3, 3}, {1, 32, 32}, {3, 0, 3}, {1, -1, 1}, {4, 32, 32}, {4, 3, 4},
        {32, 4, 4}, {32, 1, 32}, {2, 3, 2}, {16, 1, 16},
    };
    for (const auto &o : other)
        EXPECT_EQ(charcode_other(o.code, o.text_code), o.result) << o.code << " " << o.text_code;
}

// ---- validity period ---------------------------------------------------------------------

TEST_F(ConnectorText, ValidityPeriodOnReception) {
    // Serves both as "nothing received" and as the fallback when the option is read back, so an
    // expected NONE means the option is absent.
    const int NONE = CONNECTOR_VP_UNSET;
    struct {
        const char *name;
        // A force_vp of -2 deletes the period; any other forced value wins outright, so 300 stands
        // even against a user minimum of 500. Otherwise the received value, or else the default,
        // is fitted into the user's bounds.
        int force_vp, default_vp, min_vp, max_vp;
        bool user;
        // before is the period already in the message. It survives only when there is nothing to
        // set, as with 77.
        int before, received, after;  // NONE: absent
    } cases[] = {
        {"FORCE_VP -2 removes it", -2, NONE, 0, 0, true, 100, 50, NONE},
        {"forced beats message and user", 300, NONE, 500, 0, true, NONE, 50, 300},
        {"user minimum raises", NONE, NONE, 10, 0, true, NONE, 5, 10},
        {"user minimum applies without any", NONE, NONE, 10, 0, true, NONE, NONE, 10},
        {"default when none received", NONE, 60, 0, 0, true, NONE, NONE, 60},
        {"user maximum lowers", NONE, NONE, 0, 300, true, NONE, 500, 300},
        {"within the bounds", NONE, NONE, 10, 30, true, NONE, 20, 20},
        {"nothing to set leaves it", NONE, NONE, 0, 0, true, 77, NONE, 77},
        {"no bound user, no bounds", NONE, NONE, 10, 0, false, NONE, 5, 5},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        qe_free0(qe_);
        qe_ = qe_create();
        if (t.before != NONE) qe_option_replaceint(qe_, ZRP_KEY_VP, t.before);
        c_->force_vp = t.force_vp;
        c_->default_vp = t.default_vp;
        user_.min_vp = t.min_vp;
        user_.max_vp = t.max_vp;
        if (t.user)
            bind_user();
        else
            unbind_user();
        // The call returns 0 even when it changes or removes the period, so only the option shows
        // what happened.
        EXPECT_EQ(connector_checkvp(cc_, qe_, t.received), 0);
        EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_VP, NONE), t.after);
    }
    unbind_user();
}

// The connector's maximum only lowers a period that exists: 200 becomes 100, then 0 with a maximum
// of 0. Once the option is deleted the result is unset again, although the maximum is still 0.
TEST_F(ConnectorText, ValidityPeriodToSend) {
    EXPECT_EQ(connector_get_vp(c_, qe_), CONNECTOR_VP_UNSET);
    qe_option_replaceint(qe_, ZRP_KEY_VP, 200);
    EXPECT_EQ(connector_get_vp(c_, qe_), 200);
    c_->max_vp = 100;
    EXPECT_EQ(connector_get_vp(c_, qe_), 100);
    c_->max_vp = 0;
    EXPECT_EQ(connector_get_vp(c_, qe_), 0);
    qe_option_delete(qe_, ZRP_KEY_VP);
    EXPECT_EQ(connector_get_vp(c_, qe_), CONNECTOR_VP_UNSET);
}

// ---- keyword and credits -----------------------------------------------------------------

TEST_F(ConnectorText, KeywordAfterSubstitutionsAndOutgoingMapping) {
    // Starts at -1 so that the 0 checked below must have been written by the call, even though it
    // returns null.
    int len = -1;
    EXPECT_EQ(connector_getkeyword(c_, qe_, &len), nullptr);
    EXPECT_EQ(len, 0);
    qe_option_add(qe_, ZRP_KEY_KEYWORD, "AB");
    char *kw = connector_getkeyword(c_, qe_, &len);
    EXPECT_STREQ(kw, "AB");
    EXPECT_EQ(len, 2);
    // The returned keyword belongs to the caller and is released with oqa_free.
    oqa_free(kw);
    sublist_append(&c_->regexp_keyword, "s/^/X/", -1);
    // The substitution runs first: "AB" becomes "XAB", then the OUT table turns 41 into 42, giving
    // "XBB". The IN table would have given "XCB", so the result also shows which table was used.
    c_->mapping = mapping_load(tmp_.write("map", "IN <\n41 43\n>\nOUT <\n41 42\n>\n").c_str());
    kw = connector_getkeyword(c_, qe_, &len);
    EXPECT_STREQ(kw, "XBB");
    EXPECT_EQ(len, 3);
    oqa_free(kw);
}

// A check asks for one PDU and passes the hook's result through. Zero logs nothing; 16 is returned
// and logged once, with the session's user name as the reason.
TEST_F(ConnectorText, CreditCheckRefusalIsLogged) {
    c_->type = 1;
    connector_set_username(cc_, "alice");
    EXPECT_EQ(cc_check_credits(cc_), 0);
    EXPECT_EQ(user_.npdus_asked, 1);
    EXPECT_TRUE(user_.logs.empty());
    user_.credit_result = 16;
    EXPECT_EQ(cc_check_credits(cc_), 16);
    // Fatal on purpose, since the checks below index the first entry.
    ASSERT_EQ(user_.logs.size(), 1u);
    EXPECT_EQ(user_.logs[0].level, 4);
    EXPECT_EQ(user_.logs[0].event, CONNECTOR_EVENT_RECEIVE);
    EXPECT_EQ(user_.logs[0].code, 16);
    EXPECT_EQ(user_.logs[0].reason, "alice");
}

}  // namespace
