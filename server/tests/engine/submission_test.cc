// The front doors' shared submission steps: which options the walk
// remembers, the UDH value and header-in-text rules each door asks for,
// the strict readers, and who frees the parts of a split submission on
// every road (the leak checker of the sanitizer build sees any part left).
#include "engine/submission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "model/udh.h"
#include "model/zrpoption.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"

namespace {

// Kept for the effect of its initialiser, which registers the engine environment before the tests
// run.
const auto *const kEnv = zavtest::add_engine_environment();

class Submission : public ::testing::Test {
protected:
    void SetUp() override {
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        // Filling comes after the table has been emptied, because it only supplies slots that are
        // empty. In the other order a function left by an earlier test would stay in place.
        zavtest::fill_empty_hook_slots();
        // Saved after the filling, so TearDown puts back a complete table once a test has replaced
        // single hooks.
        saved_ = *connector_hooks();
        persistfiles = 0;
        // The connector comes with its child, and c_ is only a shortcut to it. Both are gone after
        // engine_connectors_clear in TearDown, so neither is freed on its own.
        cc_ = zavtest::engine_child("in", 1);
        ASSERT_NE(cc_, nullptr);
        c_ = cc_->connector;
    }
    void TearDown() override {
        zavtest::engine_connectors_clear();
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
        *connector_hooks() = saved_;
        zavtest::engine_seams_reset();
        persistfiles = 1;
    }
    // Returns "" for a message without a header and also for a header with no elements, so a test
    // that must tell them apart has to look at qe->udh. The text is copied out before the buffer
    // is freed.
    static std::string header_hex(const QE *qe) {
        if (qe->udh == nullptr) return "";
        vbuf_t v;
        vbuf_init0(&v);
        udh_generatehex(qe->udh, &v);
        std::string out = vbuf_notnull(&v);
        vbuf_freeptr(&v);
        return out;
    }
    connector_hooks_t saved_{};
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(Submission, TheWalkRemembersAddressTypesAndValidityOnly) {
    // taken is 0 for keys the walk leaves to other steps, and these must change no slot. A value
    // that is no number still counts as taken: "x" for the destination NPI is remembered as 0 and
    // not left unset.
    struct Case {
        int key;
        const char *value;
        int taken;
        int slot;  // 0..3 ton[], 4 vp
        int expect;
    } cases[] = {
        {ZRP_KEY_SOURCEADDRTON, "5", 1, 0, 5},  {ZRP_KEY_SOURCEADDRNPI, "9", 1, 1, 9},
        {ZRP_KEY_DESTADDRTON, "1", 1, 2, 1},    {ZRP_KEY_DESTADDRNPI, "x", 1, 3, 0},
        {ZRP_KEY_VP, "3600", 1, 4, 3600},       {ZRP_KEY_DLR, "1", 0, -1, 0},
        {ZRP_KEY_UDH, "050003CC0201", 0, -1, 0}, {ZRP_KEY_CHARCODE, "2", 0, -1, 0},
    };
    for (const Case &k : cases) {
        submission_t s;
        submission_init(&s);
        EXPECT_EQ(submission_take(&s, k.key, k.value), k.taken) << k.key;
        // Checks all five slots and not only the expected one, so a key that lands in a
        // neighbour's place fails. For the destination TON "1", slot 2 must be 1, the other types
        // -1 and the validity CONNECTOR_VP_UNSET.
        for (int i = 0; i < 5; i++) {
            const int got = i < 4 ? s.ton[i] : s.vp;
            const int unset = i < 4 ? -1 : CONNECTOR_VP_UNSET;
            EXPECT_EQ(got, i == k.slot ? k.expect : unset) << k.key << " slot " << i;
        }
    }
}

TEST_F(Submission, AForcedSourceTakesNoTypeFromTheClient) {
    submission_t s;
    submission_init(&s);
    for (int key : {ZRP_KEY_SOURCEADDRTON, ZRP_KEY_SOURCEADDRNPI, ZRP_KEY_DESTADDRTON, ZRP_KEY_DESTADDRNPI})
        submission_take(&s, key, "5");
    // The same remembered values serve both rounds, so applying them must not use them up.
    for (int forced : {0, 1}) {
        QE *qe = qe_create();
        submission_setaddrtypes(c_, qe, &s, forced);
        // The default of -9 can't be confused with -1, the mark for a type that was not given, so
        // it proves that the option was never added.
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_SOURCEADDRTON, -9), forced ? -9 : 5);
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_SOURCEADDRNPI, -9), forced ? -9 : 5);
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DESTADDRTON, -9), 5);
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DESTADDRNPI, -9), 5);
        qe_free0(qe);
    }
}

// A global, because the hook is a plain function pointer and its lambda can't capture a local
// variable.
int g_perms = 0;

// The key policy, door by door: where the doors differ the same value
// gives different entries; a closed gate drops the value and lets the
// submission go on.
TEST_F(Submission, EachDoorTakesAKeyByItsCellOfThePolicy) {
    connector_hooks()->users.access_getpermission = [](connectorchild_t *) { return g_perms; };
    constexpr auto ZRP = SUBMISSION_DOOR_ZRP;
    constexpr auto HTTP = SUBMISSION_DOOR_HTTP;
    // flags0 and flags2 are flags of the connector, perms are those of the user, and hex says
    // whether byte values arrive as hexadecimal text. The gates differ by door: with the
    // connector's flag alone a priority of 6 is kept by HTTP, while ZRP also asks for the user's
    // permission and otherwise leaves the default 3.
    struct Case {
        const char *what;
        submission_door_t door;
        int key;
        std::string value;
        int msgtype, flags0, flags2, perms, hex;
        int rc;
        std::string stored;  // "-" none (a key kept inline reads as its default)
    } cases[] = {
        {"route without ALLOWROUTE", ZRP, ZRP_KEY_ROUTE, "r1", 1, 0, 0, AU_PERM_HTTP_ROUTE, 0, 0, "-"},
        {"route with ALLOWROUTE", ZRP, ZRP_KEY_ROUTE, "r1", 1, CF0_ALLOWROUTE, 0, 0, 0, 0, "r1"},
        {"HTTP route by the user's permission", HTTP, ZRP_KEY_ROUTEDLR, "r2", 1, 0, 0, AU_PERM_HTTP_ROUTE, 1, 0, "r2"},
        {"HTTP route without either", HTTP, ZRP_KEY_ROUTE, "r2", 1, 0, 0, AU_PERM_QPRIORITY, 1, 0, "-"},
        {"ZRP priority by the user", ZRP, ZRP_KEY_QPRIORITY, "7", 1, 0, CF2_ALLOW_QPRIORITY, AU_PERM_QPRIORITY, 0, 0, "7"},
        {"ZRP priority without the user's", ZRP, ZRP_KEY_QPRIORITY, "5", 1, 0, CF2_ALLOW_QPRIORITY, 0, 0, 0, "3"},
        {"HTTP priority by the connector", HTTP, ZRP_KEY_QPRIORITY, "6", 1, 0, CF2_ALLOW_QPRIORITY, 0, 1, 0, "6"},
        {"HTTP priority without it", HTTP, ZRP_KEY_QPRIORITY, "5", 1, 0, 0, AU_PERM_QPRIORITY, 1, 0, "3"},
        {"other user's queue", HTTP, ZRP_KEY_XUSERNAME, "bob", 1, CF0_ALLOWROUTE, 0, 0, 1, 0, "-"},
        {"other user's queue allowed", ZRP, ZRP_KEY_XUSERNAME, "bob", 1, 0, 0, AU_PERM_XUSERNAME, 0, 0, "bob"},
        {"query id outside a query", ZRP, ZRP_KEY_MESSAGEIDIN, "id1", 1, 0, 0, 0, 0, 0, "-"},
        {"query id in a query", ZRP, ZRP_KEY_MESSAGEIDIN, "id1", ZRP_MSGTYPE_QUERY, 0, 0, 0, 0, 0, "id1"},
        {"HTTP status outside a report", HTTP, ZRP_KEY_STATUS, "2", 1, 0, 0, 0, 1, 0, "8"},
        {"HTTP status in a report", HTTP, ZRP_KEY_STATUS, "2", ZRP_MSGTYPE_DLR, 0, 0, 0, 1, 0, "2"},
        {"HTTP deletion time of 0", HTTP, ZRP_KEY_DELTIME, "0", 1, 0, 0, 0, 1, 0, "-"},
        {"ZRP extra bytes as given", ZRP, ZRP_KEY_XSER_EXTRA, "AB", 1, 0, 0, 0, 0, 0, "AB"},
        {"ZRP extra bytes in hexadecimal", ZRP, ZRP_KEY_XSER_EXTRA, "4142", 1, 0, 0, 0, 1, 0, "AB"},
        {"ZRP extra bytes not hexadecimal", ZRP, ZRP_KEY_XSER_EXTRA, "4Z", 1, 0, 0, 0, 1, 11, "-"},
        {"HTTP extra bytes not hexadecimal", HTTP, ZRP_KEY_XSER_EXTRA, "4Z", 1, 0, 0, 0, 1, 0, "-"},
        {"ZRP UDH not hexadecimal", ZRP, ZRP_KEY_UDH, "0Z", 1, 0, 0, 0, 1, 11, "-"},
        {"HTTP UDH that gives no header", HTTP, ZRP_KEY_UDH, "", 1, 0, 0, 0, 1, 15, "-"},
        {"a plain keyword", HTTP, ZRP_KEY_ORIGID, "o1", 1, 0, 0, 0, 1, 0, "o1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // All cases share one connector and setting flags only adds to them, so those of the
        // previous case must go first.
        connector_clearflags(c_, 0, CF0_ALLOWROUTE);
        connector_clearflags(c_, 2, CF2_ALLOW_QPRIORITY);
        connector_setflags(c_, 0, k.flags0);
        connector_setflags(c_, 2, k.flags2);
        g_perms = k.perms;
        QE *qe = qe_create();
        submission_t s;
        submission_init(&s);
        // Looking the rule up and applying it are separate steps: the lookup needs only the door
        // and the key, and the gates are tested when the rule is applied.
        const submission_rule_t rule = submission_rule(k.door, k.key);
        EXPECT_EQ(submission_apply(cc_, qe, &s, rule, k.key, k.value.data(), static_cast<int>(k.value.size()),
                                   k.msgtype, k.hex),
                  k.rc);
        const char *got = qe_option_get(qe, k.key);
        // A closed gate shows up here and not in the result, which stays 0. Only a bad value gives
        // a code, and not at each door: "4Z" as extra bytes is 11 for ZRP, but HTTP drops it and
        // returns 0.
        EXPECT_EQ(got != nullptr ? std::string(got) : "-", k.stored);
        qe_free0(qe);
    }
    // What a door keeps for after its walk, or leaves to another step.
    EXPECT_EQ(submission_rule(HTTP, ZRP_KEY_DLR).use, SUBMISSION_USE_DOOR);
    // The same key has a different use at each door, so a rule can't be looked up once and shared
    // between them.
    EXPECT_EQ(submission_rule(ZRP, ZRP_KEY_DLR).use, SUBMISSION_USE_NUMBER);
    EXPECT_EQ(submission_rule(ZRP, ZRP_KEY_CHARCODE).use, SUBMISSION_USE_SKIP);
    // The answer -1 means that the key is not handled here and the door has to deal with it.
    // Passing null for the message and the state shows that this is settled before either is
    // touched.
    EXPECT_EQ(submission_apply(cc_, nullptr, nullptr, submission_rule(HTTP, ZRP_KEY_USERNAME), ZRP_KEY_USERNAME, "u",
                               1, 1, 1),
              -1);
}

TEST_F(Submission, UdhValuesByTheDoorsRules) {
    const std::string elements(2 * 256, 'A');  // 256 octets: no room for a length octet
    // The code 11 stands for text that is not hexadecimal, by a wrong digit or an odd count, and
    // 15 for a value that gives no usable header. With SUBMISSION_UDH_LENGTH, 050003CC0201 stays
    // as it is because its first octet counts the five that follow, while 0003CC0201 gets 05 in
    // front.
    struct Case {
        std::string value;
        int flags;
        int rc;
        const char *header;
    } cases[] = {
        {"050003CC0201", SUBMISSION_HEX, 0, "050003CC0201"},
        {"050003cc0201", SUBMISSION_HEX | SUBMISSION_UDH_LENGTH, 0, "050003CC0201"},
        // Elements without their length octet: HTTP puts it in front.
        {"0003CC0201", SUBMISSION_HEX | SUBMISSION_UDH_LENGTH, 0, "050003CC0201"},
        {"0003CC0201", SUBMISSION_HEX, 0, ""},  // ZRP and SMTP: a header of no elements
        {elements, SUBMISSION_HEX | SUBMISSION_UDH_LENGTH, 15, ""},
        {"0Z", SUBMISSION_HEX, 11, ""},
        {"05000", SUBMISSION_HEX, 11, ""},
        {"", SUBMISSION_HEX, 15, ""},
        {"", 0, 15, ""},
        {std::string("\x05\x00\x03\xCC\x02\x01", 6), 0, 0, "050003CC0201"},
        {"050003CC0201", 0, 15, ""},  // text taken as bytes: "0" is no length of 5
    };
    for (const Case &k : cases) {
        QE *qe = qe_create();
        // Without SUBMISSION_HEX the characters themselves are the octets. The text "050003CC0201"
        // then starts with 48, the code of "0", but only 11 octets follow, so it is refused with
        // 15.
        EXPECT_EQ(submission_udh(qe, k.value.data(), static_cast<int>(k.value.size()), k.flags), k.rc)
            << k.value.substr(0, 20) << " flags " << k.flags;
        // The header is compared only after success, as a refused value makes no promise about
        // what is left in the message.
        if (k.rc == 0) {
            EXPECT_EQ(header_hex(qe), k.header) << k.value;
        }
        qe_free0(qe);
    }
}

TEST_F(Submission, AHeaderAtTheFrontOfTheTextMustParse) {
    // udhi says that the text begins with a header. In the first case the length octet 5 and its
    // five octets are taken off, and 2 of the 8 octets remain as the message. In the last case 7
    // are claimed where 5 follow.
    struct Case {
        std::string text;
        int udhi;
        int rc;
        const char *header;
        const char *stored;
    } cases[] = {
        {std::string("\x05\x00\x03\xCC\x02\x01Hi", 8), 1, 0, "050003CC0201", "Hi"},
        {"Hi", 0, 0, "", "Hi"},
        {"", 1, 15, "", nullptr},
        {std::string("\x07\x00\x03\xCC\x02\x01", 6), 1, 15, "", nullptr},  // claims more than there is
    };
    for (const Case &k : cases) {
        QE *qe = qe_create();
        // Starts at -1, which no length can be, so a count that was never written is noticed.
        int stored = -1;
        EXPECT_EQ(submission_text(cc_, qe, k.text.data(), static_cast<int>(k.text.size()), k.udhi, &stored), k.rc);
        // The refused cases have no expected text, and strlen on their null pointer would crash.
        if (k.rc == 0) {
            EXPECT_EQ(header_hex(qe), k.header);
            EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_MESSAGE), k.stored);
            EXPECT_EQ(stored, static_cast<int>(strlen(k.stored)));
        }
        qe_free0(qe);
    }
}

TEST_F(Submission, StrictReadersOfHexAndNumbers) {
    // An empty text is valid here and gives no bytes, whereas submission_udh refuses an empty
    // value. A blank or an odd number of digits fails.
    struct Hex {
        const char *text;
        bool ok;
        std::string bytes;
    } hexes[] = {{"", true, ""}, {"00ff41", true, std::string("\x00\xFF\x41", 3)}, {"0Z", false, ""},
                 {"414", false, ""}, {"4 41", false, ""}};
    for (const Hex &h : hexes) {
        std::string out;
        EXPECT_EQ(submission_unhex(h.text, &out), h.ok) << h.text;
        if (h.ok) {
            EXPECT_EQ(out, h.bytes) << h.text;
        }
    }
    // The whole text must be a number that fits an int: "6x" fails although it starts well, and
    // 2147483648 is one more than the largest int.
    struct Number {
        const char *text;
        int ok;
        int value;
    } numbers[] = {{"60", 1, 60},  {"-5", 1, -5}, {"+7", 1, 7},         {"", 0, 0},
                   {"6x", 0, 0},   {"x", 0, 0},   {"2147483648", 0, 0}, {nullptr, 0, 0}};
    for (const Number &n : numbers) {
        // The odd starting value shows that a failed read leaves the caller's variable alone, so a
        // default set beforehand survives.
        int v = 12345;
        EXPECT_EQ(submission_number(n.text, &v), n.ok) << (n.text ? n.text : "null");
        EXPECT_EQ(v, n.ok ? n.value : 12345);
    }
}

TEST_F(Submission, APluginRefusalFreesThePartAndGivesItsCode) {
    // These are static because the lambda below becomes a plain function pointer, which can reach
    // static variables but can't capture locals.
    static int answer_code;
    static const char *answer_text;
    static int walk_result;
    connectorplugin_hooks()->plugin_call = [](http_pluginconfig_t *, pluginrequest_t *req, pluginresponse_t **r) {
        // The callee owns the request and must free it on each call, whatever it answers.
        pluginrequest_free(req);
        // A response is made only when there is a code or a text to give, which leaves cases where
        // the caller sees nothing but the walk result.
        if (r != nullptr && (answer_code != 0 || answer_text != nullptr)) {
            *r = pluginresponse_create();
            (*r)->errorcode = answer_code;
            // The text is duplicated because the response is freed together with its message, and
            // a string literal can't be.
            if (answer_text != nullptr) (*r)->errormessage = xstrdup(answer_text);
        }
        return walk_result;
    };
    c_->plugins = pbuf_create(1, 1, connector_pluginentry_free);
    // The configuration pointer is a mere number and must not be followed. The hook above ignores
    // that argument.
    pbuf_append(c_->plugins, connector_pluginentry_create(reinterpret_cast<http_pluginconfig_t *>(0x10), "arg"));
    // The code in a plugin's answer outranks the walk result: -1 with 42 gives 42 and its text.
    // Without an answer, 33 is passed on as it is and -1 becomes 1.
    struct Case {
        int walk;
        int code;
        const char *text;
        int rc;
        const char *why;
    } cases[] = {
        {0, 0, nullptr, 0, ""}, {-1, 0, nullptr, 1, ""}, {33, 0, nullptr, 33, ""}, {-1, 42, "no", 42, "no"},
    };
    for (const Case &k : cases) {
        walk_result = k.walk;
        answer_code = k.code;
        answer_text = k.text;
        QE *qe = qe_create();
        vbuf_t why;
        vbuf_init0(&why);
        // Any result other than 0 means that the message has already been freed, so it must not be
        // used or freed again below.
        const int rc = submission_before_receive(cc_, qe, &why);
        EXPECT_EQ(rc, k.rc) << k.walk;
        EXPECT_STREQ(vbuf_notnull(&why), k.why);
        if (rc == 0) qe_free0(qe);  // accepted: still the caller's
        vbuf_freeptr(&why);
    }
}

// The split of a submission, its credit check and the door's receiving of
// each part, with who frees what on each road.
struct SplitCase {
    const char *name;
    // Sets CF1_PRE_SPLIT on the connector. Without it the split function is not used and the
    // message goes to the door whole, as one part.
    int pre_split;
    int split_rc;     // the split's own result
    bool last_pdu;    // false: the split leaves the message itself out
    // A refusal by the credit check comes after the split and before the first part is handed on,
    // so the parts already made have to be freed.
    int credit_rc;
    int refuse_at;    // the part (1-based) the door refuses, 0 none
    int rc;
    int handed;       // parts handed to the door
};

// Holds the argument seen with each part, so its size is also the number of parts handed over. It
// is cleared for each case.
std::vector<int> g_handed;
// The split, the credit hook and the door are plain function pointers, so the running case reaches
// them through this copy.
SplitCase g_case;

int split_three(connectorchild_t *, pbuf_t *pdus, QE *qe, int *event) {
    // A failed split adds no part and leaves the event alone.
    if (g_case.split_rc != 0) return g_case.split_rc;
    for (int i = 0; i < 3; i++) {
        // With last_pdu false the third entry in the list is null. The caller must step over it,
        // which is why only two parts reach the door in that case.
        qepdu_t *pdu = i == 2 && !g_case.last_pdu ? nullptr : qepdu_create();
        if (pdu != nullptr) {
            pdu->seqno = i + 1;
            // All parts point at the one message they came from, so freeing a part and freeing
            // that message are separate matters.
            pdu->qe = qe;
            pdu->charcode = 1;
            vbuf_append(&pdu->msg, "part");
        }
        pbuf_append(pdus, pdu);
    }
    *event = 4;
    return 0;
}

int take_part(connectorchild_t *, QE *part, void *arg) {
    g_handed.push_back(*static_cast<int *>(arg));
    // Counted after the push, so n is the 1-based number of this part, as refuse_at expects.
    const int n = static_cast<int>(g_handed.size());
    // The door owns each part it is given, also one it refuses. The split must therefore free only
    // what was never handed over.
    qe_free0(part);
    return n == g_case.refuse_at ? 8 : 0;
}

TEST_F(Submission, TheSplitFreesEveryPartNotHandedOn) {
    zavtest::engine_seams().connector_split = split_three;
    connector_credit_hooks()->access_checkcredit_for_pdus = [](connectorchild_t *, int, QE *) {
        return g_case.credit_rc;
    };
    // When the second of three parts is refused, two have been handed over and freed by the door,
    // and the third is left for submission_split to free. The refusal code 8 is returned and the
    // loop over the parts ends there.
    const SplitCase cases[] = {
        {"whole", 0, 0, true, 0, 0, 0, 1},
        {"whole refused", 0, 0, true, 0, 1, 8, 1},
        {"three parts", 1, 0, true, 0, 0, 0, 3},
        {"second part refused", 1, 0, true, 0, 2, 8, 2},
        {"split fails", 1, 11, true, 0, 0, 11, 0},
        {"no credit", 1, 0, true, 16, 0, 16, 0},
        {"message left out", 1, 0, false, 0, 0, 0, 2},
    };
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "111");
    vbuf_append(&dst, "222");
    for (const SplitCase &k : cases) {
        g_case = k;
        g_handed.clear();
        if (k.pre_split) connector_setflags(c_, 1, CF1_PRE_SPLIT);
        else connector_clearflags(c_, 1, CF1_PRE_SPLIT);
        QE *qe = qe_create();
        qe_option_add(qe, ZRP_KEY_MESSAGE, "partpartpart");
        int arg = 7;
        int event = 0;
        // The message passes to submission_split, whatever the result, so the test never frees it.
        // The address buffers stay with the caller, serve all cases and are freed once at the end.
        EXPECT_EQ(submission_split(cc_, qe, &src, &dst, &event, take_part, &arg), k.rc) << k.name;
        EXPECT_EQ(static_cast<int>(g_handed.size()), k.handed) << k.name;
        for (int a : g_handed) EXPECT_EQ(a, 7) << k.name;
        // The event is set by a split that succeeded, even when the credit check or the door
        // refuses afterwards. It stays 0 for a whole message and for a failed split.
        EXPECT_EQ(event, k.pre_split && k.split_rc == 0 ? 4 : 0) << k.name;
    }
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

}  // namespace
