// Queue-entry utilities: data coding schemes both ways, the character code
// choice, packed alphanumeric addresses, the text block for external
// programs, duplicates, queue files, and queues that survive a restart
// through the message store (real LevelDB files).
#include "support/file_env.h"
#include "engine/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/engine_seams.h"
#include "base/avl_kelvo.h"
#include "base/charset.h"
#include "base/ll.h"
#include "model/tpdu.h"
#include "store/ldb.h"
#include "store/qe_db.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

// The list kinds are registered before options and connectors are initialised, so lists made from
// then on find their registrar. Teardown goes the other way, with the registrars cleared last.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        connector_init();
    }
    void TearDown() override {
        zrp_options_shutdown();
        list_clear_registrars();
    }
};
// Only the call matters: it runs while the program's static objects are initialised, before the
// tests start.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// Every entry gets the same creation argument, 1000, so entries in a test differ only by id and by
// the options added later. The caller owns the result until it is freed or put in a queue.
QE *entry(long long id) {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_ID, std::to_string(id).c_str());
    return qe;
}

// Copies by length, so a zero byte inside the buffer does not cut the text, and the string stays
// valid after the buffer is freed.
std::string text(const vbuf_t &v) { return std::string(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v))); }

class QueueTest : public ::testing::Test {
protected:
    // The hook table is emptied first and then filled, so a hook that an earlier test installed
    // cannot stay in a slot.
    void SetUp() override {
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        // With 0 an entry is not stored when it arrives. The restart tests set the value they
        // need, and TearDown puts back 1.
        persistfiles = 0;
    }
    void TearDown() override {
        // Each thread was made from a child of a connector, so the threads go before the
        // connectors do.
        for (connectorthread_t *ct : threads_) connectorthread_free(ct);
        connectors_clear();
        pbuf_free(connectors);
        // The global must be null again, or the next test would add its connectors to a freed
        // table.
        connectors = nullptr;
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        persistfiles = 1;
    }
    // Makes a connector with exactly one instance and one child, which thread_of() and the tests
    // fetch as child 0. A force value of -1 means nothing is forced. The two dcs_for values, 1 and
    // 3, are what the SMPP rows of the DCS table expect for character codes 1 and 3.
    connector_t *conn(const char *name, int type, protocol_t protocol = PROTOCOL_SMPP) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = protocol;
        c->instances = 1;
        c->force_dcs = -1;
        c->force_dcs_text = -1;
        c->dcs_for_ia5 = 1;
        c->dcs_for_latin1 = 3;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 1), 0);
        EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    // Each call makes a new thread for child 0. The fixture frees it in TearDown, so a test must
    // not. Tests that need connector flags write them to the returned thread, after ct_update has
    // run.
    connectorthread_t *thread_of(connector_t *c) {
        connectorthread_t *ct = connectorthread_create(connector_getchild(c, 0));
        ct_update(ct);
        threads_.push_back(ct);
        return ct;
    }
    std::vector<connectorthread_t *> threads_;
};

// ---- data coding schemes -------------------------------------------------------------------

TEST_F(QueueTest, DcsToSendForEveryCodeClassAndSetting) {
    connector_t *smpp = conn("smpp", 2, PROTOCOL_SMPP);
    connector_t *cimd = conn("cimd", 2, PROTOCOL_CIMD2);
    connector_t *ucp = conn("ucp", 2, PROTOCOL_UCP);
    // These differ from the 1 and 3 set by conn(), so the CIMD rows show that the configured
    // values are used. The UCP connector keeps 1 and 3, yet its text row expects 0.
    cimd->dcs_for_ia5 = 7;
    cimd->dcs_for_latin1 = 9;
    // Differs from -1 because an entry without a DCS and no entry at all have different results:
    // without an entry the answer is -1, whatever the character code.
    enum { kNoQe = -2 };
    // Without a forced or own DCS, the value comes from the character code and the class. For
    // 8-bit it is 0xF4 plus the class, so class 2 gives 0xF6, and no class counts as class 1,
    // 0xF5. For UCS-2 it is 0x18 plus the class, but class 1 or none gives plain 8. For text it is
    // 0xF0 plus the class, so class 2 gives 0xF2 even when a text DCS is forced.
    struct Case {
        connector_t *c;
        int flags0, flags1;
        int force_dcs, force_text;
        int qe_dcs;   // -1: none; kNoQe: no entry
        int msgclass; // -1: none
        int charcode;
        int want;
    } cases[] = {
        {smpp, 0, 0, -1, -1, kNoQe, -1, 4, -1},
        {smpp, 0, 0, 0x11, -1, -1, 2, 4, 0x11},  // forced DCS first
        {smpp, 0, 0, -1, -1, 0xF2, 0, 4, 0xF2},  // then the entry's own
        // 8-bit
        {ucp, 0, 0, -1, -1, -1, -1, 2, 0xF5},
        {ucp, 0, 0, -1, -1, -1, 1, 2, 0xF5},
        {ucp, 0, 0, -1, -1, -1, 0, 2, 0xF4},
        {ucp, 0, 0, -1, -1, -1, 2, 2, 0xF6},
        {ucp, 0, 0, -1, -1, -1, 3, 2, 0xF7},
        {ucp, CF0_CDMA, 0, -1, -1, -1, -1, 2, 4},
        {ucp, CF0_USESUBUNIT, 0, -1, -1, -1, 2, 2, 4},
        {ucp, 0, CF1_USE_DCS4_FOR_8BIT, -1, -1, -1, -1, 2, 4},
        {ucp, 0, CF1_USE_DCS4_FOR_8BIT, -1, -1, -1, 2, 2, 4},
        // UCS-2
        {ucp, 0, 0, -1, -1, -1, -1, 4, 8},
        {ucp, 0, 0, -1, -1, -1, 1, 4, 8},
        {ucp, 0, 0, -1, -1, -1, 0, 4, 0x18},
        {ucp, 0, 0, -1, -1, -1, 2, 4, 0x1A},
        {ucp, 0, 0, -1, -1, -1, 3, 4, 0x1B},
        {ucp, CF0_USESUBUNIT, 0, -1, -1, -1, 2, 4, 8},  // USESUBUNIT drops the class
        // text codes 0, 1 and 3
        {smpp, 0, 0, -1, -1, -1, -1, 1, 1},
        {smpp, 0, 0, -1, -1, -1, -1, 3, 3},
        {smpp, 0, 0, -1, -1, -1, -1, 0, 0},
        {cimd, 0, 0, -1, -1, -1, -1, 1, 7},
        {cimd, 0, 0, -1, -1, -1, -1, 3, 9},
        {ucp, 0, 0, -1, -1, -1, -1, 1, 0},
        {smpp, 0, 0, -1, 0x04, -1, -1, 1, 0x04},  // FORCE_DCS_TEXT for class 1
        {smpp, 0, 0, -1, 0x04, -1, 2, 1, 0xF2},
        {smpp, 0, 0, -1, -1, -1, 0, 3, 0xF0},
        {smpp, 0, 0, -1, -1, -1, 3, 0, 0xF3},
        // any other code: the base
        {smpp, 0, 0, -1, -1, -1, 2, 32, 0},
        {smpp, 0, 0, -1, -1, -1, -1, 16, 0},
    };
    // Counted from 1, the row number serves as the entry's id and as the label in a failure
    // message.
    int row = 0;
    for (const auto &k : cases) {
        row++;
        k.c->force_dcs = k.force_dcs;
        k.c->force_dcs_text = k.force_text;
        // A new thread for each row, so flags set for one row cannot leak into the next.
        connectorthread_t *ct = thread_of(k.c);
        ct->connector_flags[0] = k.flags0;
        ct->connector_flags[1] = k.flags1;
        // In the first row this stays null, and the null is passed on to both qe_calculate_dcs and
        // qe_free0.
        QE *qe = k.qe_dcs == kNoQe ? nullptr : entry(row);
        // A negative value leaves the option out instead of storing -1, so the code meets a truly
        // missing DCS or class.
        if (qe != nullptr && k.qe_dcs >= 0) qe_option_replaceint(qe, ZRP_KEY_DCS, k.qe_dcs);
        if (qe != nullptr && k.msgclass >= 0) qe_option_replaceint(qe, ZRP_KEY_MSGCLASS, k.msgclass);
        EXPECT_EQ(qe_calculate_dcs(ct, qe, k.charcode), k.want) << "row " << row;
        qe_free0(qe);
        k.c->force_dcs = k.c->force_dcs_text = -1;
    }
}

TEST_F(QueueTest, ReceivedDcsGivesCodeAndClass) {
    // Two rows traced: 0x16 has 01 in bits 3-2, so the code is 2 (8-bit), and 2 in bits 1-0, so
    // the class is 2. 0xF6 has bit 2 set, which again gives code 2, and its low bits give class 2.
    // Class 1 is never recorded: 0x11, 0x19, 0xF1 and 0xF5 all leave MSGCLASS out.
    struct Case {
        int dcs;
        int code;
        int msgclass;  // -1: MSGCLASS not added
        bool keeps_dcs;
    } cases[] = {
        // general coding without a class: the table of the low nibble
        {0x00, 0, -1, false}, {0x01, 1, -1, false}, {0x02, 2, -1, false}, {0x03, 3, -1, false},
        {0x04, 2, -1, false}, {0x05, 0, -1, false}, {0x08, 4, -1, false}, {0x0C, 0, -1, false},
        {0x48, 4, -1, false},
        // with a class: the alphabet in bits 3-2
        {0x10, 1, 0, false},  {0x11, 1, -1, false}, {0x12, 1, 2, false},  {0x13, 1, 3, false},
        {0x14, 2, 0, false},  {0x16, 2, 2, false},  {0x18, 4, 0, false},  {0x19, 4, -1, false},
        {0x1A, 4, 2, false},  {0x1B, 4, 3, false},  {0x1C, 0, 0, false},  {0x52, 1, 2, false},
        // 0x80 and up: 8-bit by bit 2, the class in bits 1-0
        {0xF0, 0, 0, false},  {0xF1, 0, -1, false}, {0xF4, 2, 0, false},  {0xF5, 2, -1, false},
        {0xF6, 2, 2, false},  {0xF7, 2, 3, false},
        // message waiting groups keep the DCS itself
        {0xC0, 0, 0, true},   {0xC8, 0, 0, true},   {0xD4, 2, 0, true},   {0xE0, 0, 0, false},
    };
    for (const auto &k : cases) {
        QE *qe = entry(1);
        // The call returns the code and also writes its findings into the entry, which the checks
        // below read back.
        EXPECT_EQ(qe_parsedcs(qe, k.dcs), k.code) << std::hex << k.dcs;
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_MSGCLASS, -1), k.msgclass) << std::hex << k.dcs;
        // The default is 0, so for code 0 this passes whether the option is stored as 0 or left
        // out.
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_CHARCODE, 0), k.code) << std::hex << k.dcs;
        // Here the default is -1, so even DCS 0x00 has to be stored.
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_ORIGINAL_DCS, -1), k.dcs);
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_ORIGINAL_CHARCODE, 0), k.code) << std::hex << k.dcs;
        // A DCS kept in the entry matters later: qe_calculate_dcs takes the entry's own value
        // before it works one out.
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DCS, -1), k.keeps_dcs ? k.dcs : -1) << std::hex << k.dcs;
        qe_free0(qe);
    }
}

TEST_F(QueueTest, EveryDcsSentForBinaryAndUcs2ReadsBackAsItsCodeAndClass) {
    connector_t *c = conn("ucp", 2, PROTOCOL_UCP);
    connectorthread_t *ct = thread_of(c);
    for (int code : {CHARCODE_8BIT, CHARCODE_UCS2}) {
        for (int cls : {-1, 0, 1, 2, 3}) {
            QE *qe = entry(1);
            if (cls >= 0) qe_option_replaceint(qe, ZRP_KEY_MSGCLASS, cls);
            int dcs = qe_calculate_dcs(ct, qe, code);
            // A second, empty entry, so the class read back can only come from the DCS and not
            // from the option set above.
            QE *back = entry(2);
            EXPECT_EQ(qe_parsedcs(back, dcs), code) << code << "/" << cls;
            // Class 1 and no class send the same byte, 0xF5 for 8-bit and 8 for UCS-2, so the
            // receiver cannot tell them apart and records no class for either.
            int want_class = cls < 0 ? -1 : (cls == 1 ? -1 : cls);
            EXPECT_EQ(qe_option_getint(back, ZRP_KEY_MSGCLASS, -1), want_class) << code << "/" << cls;
            qe_free0(qe);
            qe_free0(back);
        }
    }
}

// ---- alphanumeric addresses -------------------------------------------------------------------

TEST_F(QueueTest, AlphanumericAddressCountsTheSemiOctetsTheSeptetsFill) {
    // The first octet counts the semi-octets that the 7-bit characters fill, rounded up. "ABC" has
    // 21 bits and needs 6. "ABCDEFG" has 49 bits and needs 13 (0D), although its 7 octets are
    // written as 14 hex digits. "ABCDEFGH" has 56 bits and needs 14 (0E).
    struct Case {
        const char *address;
        const char *want;
    } cases[] = {
        {"", "00"},
        {"ABC", "0641E110"},
        {"ABCDEFG", "0D41E19058341E01"},
        {"ABCDEFGH", "0E41E19058341E91"},
    };
    for (const auto &k : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        // The return value counts the hex digits written, including the two of the length octet,
        // so an empty address gives 2.
        EXPECT_EQ(encode_alphanumeric_address(k.address, &out), static_cast<int>(strlen(k.want)));
        EXPECT_EQ(text(out), k.want) << k.address;
        vbuf_freeptr(&out);
    }
    // A receiver takes semi-octets x 4 / 7 characters: exactly the name.
    for (const char *name : {"Company", "Zav", "TelcoSMS123"}) {
        vbuf_t out;
        vbuf_init0(&out);
        encode_alphanumeric_address(name, &out);
        std::string hex = text(out);
        int semis = std::stoi(hex.substr(0, 2), nullptr, 16);
        // "Company" has 49 bits and a count of 13, and 13 x 4 / 7 is 7 characters. A count in
        // whole octets would be 14 and give 8, one character too many.
        int chars = semis * 4 / 7;
        std::vector<char> decoded(static_cast<size_t>(chars) + 1);
        // Skips the two hex digits of the count and decodes only the packed characters.
        gsm_decode(hex.c_str() + 2, decoded.data(), chars, 0);
        EXPECT_EQ(std::string(decoded.data(), static_cast<size_t>(chars)), name);
        vbuf_freeptr(&out);
    }
    vbuf_t out;
    vbuf_init0(&out);
    // 145 characters have 1015 bits and fill 254 semi-octets, which is FE. One more makes 1022
    // bits and 256 semi-octets, too many for one octet, so the rest of the 300 is cut off.
    encode_alphanumeric_address(std::string(300, 'A').c_str(), &out);
    EXPECT_EQ(text(out).substr(0, 2), "FE");  // cut where one octet still counts it
    vbuf_freeptr(&out);
}

// ---- the text block ------------------------------------------------------------------------------

struct BlockCase {
    int flags0, flags1;
};

// Returns only lines that end in a newline; a tail without one is left out. Empty lines are kept
// as empty strings.
std::vector<std::string> lines_of(const std::string &block) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = block.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(block.substr(start, nl - start));
    return out;
}

TEST_F(QueueTest, TextBlockOfAnEntry) {
    // The conversions for sending give the entry's own values.
    zavtest::EngineSeams &h = zavtest::engine_seams();
    // No address type or numbering plan is given for either address, and the block expected below
    // has no line with -1.
    h.connector_getaddrton = [](connector_t *, const QE *, int, int, const vbuf_t *) { return -1; };
    h.connector_getaddrnpi = [](connector_t *, const QE *, int, int, const vbuf_t *) { return -1; };
    h.connector_getcharcode = [](connector_t *, const QE *qe) { return qe_option_getint(qe, ZRP_KEY_CHARCODE, 0); };
    // Copies the message unchanged and returns the code it was given, so the text line is simply
    // the hex form of the entry's own bytes: "Hi" becomes 4869.
    h.connector_formatmessage_out = [](connectorchild_t *, QE *qe, int code, int *, vbuf_t *out) {
        int len = 0;
        const char *msg = qe_get_message(qe, &len, nullptr);
        vbuf_append2(out, msg, len);
        return code;
    };
    h.connector_dlrvalue = [](connectorchild_t *, QE *qe, const vbuf_t *, const vbuf_t *) {
        return qe_option_getint(qe, ZRP_KEY_DLR, 0);
    };
    connector_t *c = conn("smpp", 2);
    connectorthread_t *ct = thread_of(c);
    QE *qe = entry(42);
    qe_option_add(qe, ZRP_KEY_CONNECTOR, "smpp-in");
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "CMT");
    qe_option_add(qe, ZRP_KEY_TARIFFCLASS, "5");
    qe_option_add(qe, ZRP_KEY_REFERENCES, "ab");             // binary: hex
    qe_option_addint(qe, ZRP_KEY_ORIGINAL_DCS, 8);           // system option
    qe_option_add(qe, ZRP_KEY_SMPPOPTION, "0x1403:abc");
    qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qe_option_add(qe, ZRP_KEY_XUSERNAME, "bob");
    // Fixed start times make the lines with keys 93 and 94 predictable, as the whole block is
    // compared.
    qe_option_replaceint(qe, ZRP_KEY_STARTSECS, 1000);
    qe_option_replaceint(qe, ZRP_KEY_STARTMSECS, 5);
    qe_option_replaceint(qe, ZRP_KEY_CHARCODE, 3);
    qe_option_add(qe, ZRP_KEY_MESSAGE, "Hi");
    vbuf_t src, dst, out;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_init0(&out);
    vbuf_append(&src, "4670");
    vbuf_append(&dst, "4671");
    qe_print(ct, qe, &out, &src, &dst);
    // The comparison is exact, so the order of the lines is checked too, and it is not the order
    // in which the options were added. Key 155 shows the binary value "ab" as 6162. Key 178 has an
    // empty value and key 211 is missing because the flags that let these options out are not set
    // yet.
    EXPECT_EQ(text(out),
              "1\t42\n25\t1\n59\tsmpp-in\n33\t5\n41\tCMT\n155\t6162\n178\t\n2\t4670\n8\t4671\n19\t1\n"
              "22\talice\n119\tbob\n61\t8\n93\t1000\n94\t5\n118\t3\n28\t3\n113\t3\n16\t4869\n");

    // System options and the SMPP option go out when the connector says so.
    ct->connector_flags[0] |= CF0_SYSTEM_OPTIONS;
    ct->connector_flags[1] |= CF1_ALLOW_CUSTOM_OPTIONS_OUT;
    qe_print(ct, qe, &out, &src, &dst);
    std::vector<std::string> lines = lines_of(text(out));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "211\t8"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "178\t0x1403:abc"), lines.end());

    // Without a message text: no code, DCS or text lines.
    qe_option_delete(qe, ZRP_KEY_MESSAGE);
    // The buffer still holds the block with the text lines from the call before. The check below
    // can pass only because qe_print starts the block anew instead of appending.
    qe_print(ct, qe, &out, &src, &dst);
    // rfind with position 0 looks only at the start of the line, so a key number inside a value
    // does not count.
    for (const std::string &l : lines_of(text(out)))
        for (const char *key : {"16\t", "28\t", "113\t"}) EXPECT_NE(l.rfind(key, 0), 0u) << l;
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    vbuf_freeptr(&out);
    qe_free0(qe);
}

TEST_F(QueueTest, TextBlockValuesCannotAddLinesOfTheirOwn) {
    connector_t *c = conn("ebe", 2, PROTOCOL_EBE);
    connectorthread_t *ct = thread_of(c);
    QE *qe = entry(7);
    // Written as it stands, this value would break into a second line, "8", tab, "999", which
    // reads like a destination address. The backslash is there to show that it is escaped as well,
    // so escapes stay unambiguous.
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "x\n8\t999\ty\\z");
    qe_option_add(qe, ZRP_KEY_XUSERNAME, "bob\r\n22\troot");
    vbuf_t src, out;
    vbuf_init0(&src);
    vbuf_init0(&out);
    vbuf_append(&src, "123\n22\tadmin");
    // No destination is passed, so any line with key 8 in the block must have come out of a value.
    qe_print(ct, qe, &out, &src, nullptr);
    std::vector<std::string> lines = lines_of(text(out));
    int source_lines = 0;
    for (const std::string &l : lines) {
        EXPECT_NE(l, "22\tadmin");
        EXPECT_NE(l, "22\troot");
        EXPECT_NE(l.rfind("8\t", 0), 0u) << l;
        if (l.rfind("2\t", 0) == 0) source_lines++;
    }
    // The newline in the source address must not start a line of its own, but the address itself
    // must still be there, once.
    EXPECT_EQ(source_lines, 1);
    // The newline and the tab inside the value become a backslash and a letter. Only the first
    // tab, between key and value, stays a real one.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2\t123\\n22\\tadmin"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "41\tx\\n8\\t999\\ty\\\\z"), lines.end());
    vbuf_freeptr(&src);
    vbuf_freeptr(&out);
    qe_free0(qe);
}

TEST_F(QueueTest, AppendHelpersSkipEmptyAndDefaultValues) {
    vbuf_t out;
    vbuf_init0(&out);
    // Each helper writes the newline before the key, not after the value, so a skipped value
    // leaves nothing behind, not even an empty line. Empty and null strings are skipped, and so is
    // a number equal to the default given last.
    qe_appendnotnull(&out, 38, "");
    qe_appendnotnull(&out, 38, nullptr);
    qe_appendnotnull(&out, 38, "r1");
    qe_appendnotdefault(&out, 18, -1, -1);
    qe_appendnotdefault(&out, 18, 60, -1);
    EXPECT_EQ(text(out), "\n38\tr1\n18\t60");
    vbuf_freeptr(&out);
}

// ---- duplicates ---------------------------------------------------------------------------------

int dups = 0;
// Serves as the entry's op_dup. It returns a new allocation, which op_free can release
// independently of the original, and counts its calls.
void *dup_op(const void *op) {
    dups++;
    return xstrdup(static_cast<const char *>(op));
}

TEST_F(QueueTest, DuplicateOwnsEverythingItCarries) {
    QE *qe = entry(5);
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
    qe_option_add(qe, ZRP_KEY_XUSERNAME, "bob");
    qe_option_add(qe, ZRP_KEY_REMOTEIP, "10.1.1.1");
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "CMT");
    qe_option_add(qe, ZRP_KEY_SUBJECT, "gone");
    zrp_oh_saved(&qe->oh);  // written once: deleting only marks it
    qe_option_delete(qe, ZRP_KEY_SUBJECT);
    // The 7 in this header is the reference number read back below as CONCATSMSREF.
    const char udh[] = {5, 0, 3, 7, 2, 1};
    ASSERT_EQ(qe_update_udh(qe, udh, nullptr, sizeof udh, 0), 0);
    qe->tries = 3;
    qe->retry_offset = 11;
    qe->wants_dlr = 1;
    // One flag that the copy must lose and one that it must keep.
    qe->flags |= QE_FLAG_IN_LEVELDB | 0x200;
    // The operation travels with its own copy and free functions. The copy must get a new object
    // through op_dup, or freeing both entries would release the same pointer twice.
    qe->op = xstrdup("op");
    qe->op_dup = dup_op;
    qe->op_free = oqa_free;
    // The parts list and the URL stay with the original. The copy has null in both places, so
    // neither is freed twice.
    qe->parts = pbuf_create(1, 0, nullptr);
    qe->url = url_create("http://h:1/x");

    QE *copy = qe_duplicate(qe);
    ASSERT_NE(copy, nullptr);
    // The copy starts without an id, which reads as an empty string and not as null.
    EXPECT_STREQ(qe_id_s(copy), "");
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_SOURCEADDR), "4670");
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_XUSERNAME), "bob");
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_REMOTEIP), "10.1.1.1");
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_SERVICETYPE), "CMT");
    // A deleted option that is only marked must not come back to life in the copy.
    EXPECT_EQ(qe_option_get(copy, ZRP_KEY_SUBJECT), nullptr);
    EXPECT_EQ(qe_option_getint(copy, ZRP_KEY_CONCATSMSREF, -1), 7);
    EXPECT_EQ(copy->tries, 3);
    EXPECT_EQ(copy->retry_offset, 11);
    EXPECT_EQ(copy->wants_dlr, 1);
    EXPECT_EQ(copy->flags, 0x200);  // no store record of its own
    EXPECT_EQ(dups, 1);
    EXPECT_STREQ(static_cast<const char *>(copy->op), "op");
    EXPECT_NE(copy->op, qe->op);
    EXPECT_EQ(copy->parts, nullptr);
    EXPECT_EQ(copy->url, nullptr);
    EXPECT_NE(copy->lock, qe->lock);

    // Changing the original leaves the copy alone (and both free cleanly).
    qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "9999");
    qe_option_replace(qe, ZRP_KEY_SERVICETYPE, "WAP");
    qe_option_delete(qe, ZRP_KEY_CONCATSMSREF);
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_SOURCEADDR), "4670");
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_SERVICETYPE), "CMT");
    EXPECT_EQ(qe_option_getint(copy, ZRP_KEY_CONCATSMSREF, -1), 7);
    qe_free0(qe);
    qe_free0(copy);

    // An operation without a way to copy it stays with the original.
    QE *plain = entry(6);
    // op_dup is left unset here. Sharing the pointer would make both entries free it, so the copy
    // gets no operation at all.
    plain->op = xstrdup("op");
    plain->op_free = oqa_free;
    QE *copy2 = qe_duplicate(plain);
    EXPECT_EQ(copy2->op, nullptr);
    qe_free0(plain);
    qe_free0(copy2);
    EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

TEST_F(QueueTest, EndTimeIsNow) {
    QE *qe = entry(1);
    // Taken before the call, so the end time can only be equal or later, even when the second
    // changes in between.
    time_t before = time(nullptr);
    time_t t = qe_addendtime(qe);
    EXPECT_GE(t, before);
    EXPECT_EQ(qe_option_gettime(qe, ZRP_KEY_ENDSECS, 0), t);
    // The default of -1 fails the range check, so a missing milliseconds option is noticed.
    int ms = qe_option_getint(qe, ZRP_KEY_ENDMSECS, -1);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    qe_free0(qe);
}

// ---- with the message store -----------------------------------------------------------------------

// Where orphaned entries went.
std::vector<QE *> *g_orphans = nullptr;

// The message store on LevelDB files in a scratch spool, with the queues'
// hooks installed as at start-up.
class StoreTest : public QueueTest {
protected:
    void SetUp() override {
        // The base goes first because it empties the hook table; run later, it would wipe out what
        // connectorqueue_init installs. The spool directory and the backend are set before
        // qe_db_init, which opens the store with them.
        QueueTest::SetUp();
        ldb_set_spooldir(spool_.path().c_str());
        qe_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(qe_db_init(), 0);
        connectorqueue_init();
        g_orphans = &orphans_;
        // The lambda captures nothing, so it reaches the running test's vector through the
        // file-level pointer. Entries put there belong to the test.
        zavtest::engine_seams().orphan_add = [](QE *qe, int) { g_orphans->push_back(qe); };
    }
    void TearDown() override {
        for (QE *qe : orphans_) qe_free0(qe);
        // The connectors and their queued entries go while the store is still open; only then is
        // it shut down.
        QueueTest::TearDown();
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        qe_db_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        // The path belongs to spool_, which ends with the fixture, so the setting must not outlive
        // it.
        ldb_set_spooldir(nullptr);
    }
    std::vector<QE *> orphans_;
    zavtest::TmpDir spool_;
};

// ---- queue files ---------------------------------------------------------------------------------

class QueueFiles : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        out_ = conn("out", 2);
        // Routing sends everything that arrived on a known connector to "out".
        zavtest::engine_seams().connector_route2 = [](connector_t *from, QE *, int) {
            // An entry from an unknown connector arrives here with a null source and gets no
            // route, which makes it an orphan.
            return from != nullptr ? connector_getbyname("out") : nullptr;
        };
        conn("in", 1);
    }
    // Empties the queue of "out" in the order in which a sender would get the entries. The time is
    // fixed and does not come from the clock. The caller owns the entries returned and has to free
    // them.
    std::vector<QE *> taken() {
        std::vector<QE *> out;
        struct timeval now = {100000, 0};
        for (QE *qe; (qe = connector_getqeorwait(connector_getchild(out_, 0), QMATCH_IGNORE_HOLD, nullptr, &now,
                                                 nullptr, nullptr)) != nullptr;)
            out.push_back(qe);
        return out;
    }
    connector_t *out_ = nullptr;
    zavtest::TmpDir dir_;
};

TEST_F(QueueFiles, EntriesOfAQueueFileAreRoutedAgain) {
    std::string hex600;
    for (int i = 0; i < 600; i++) hex600 += "41";
    // Each line is a key and a value, and an empty line ends an entry. The file also has a block
    // that is no entry, a connector that does not exist, and a last entry that must load although
    // no empty line follows it.
    dir_.write("q.dat",
               "1 101\n59 in\n2 0046701\n8 004670\n33 12abc\n5 4142\n16 48656C6C6F\n118 1\n\n"
               "garbage\n"
               "1 102\n59 in\n33 -5\n11 " + hex600 + "\n14 0500030A0201\n\n"
               "1 103\n59 nowhere\n\n"
               "1 104\n59 in\n33 2147483647\n 34 1.2.3.4\n25 5");  // no final empty line
    // Counts the entries that found a route: 101, 102 and 104. Entry 103 names an unknown
    // connector, so it goes to the orphans and is not counted.
    EXPECT_EQ(queues_loadfile(dir_.path().c_str(), "q.dat", nullptr), 3);
    EXPECT_NE(access(dir_.file("q.dat").c_str(), F_OK), 0);  // read once, then deleted

    std::vector<QE *> got = taken();
    ASSERT_EQ(got.size(), 3u);
    std::map<std::string, QE *> by_id;
    for (QE *qe : got) by_id[qe_id_s(qe)] = qe;
    QE *a = by_id["101"], *b = by_id["102"], *d = by_id["104"];
    // Looking up a missing id in the map adds a null pointer, so this check stops the test before
    // such a pointer is used.
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(qe_id_s(got[0]), std::string("101"));  // QPRIORITY 1 first
    EXPECT_STREQ(qe_option_get(a, ZRP_KEY_SOURCEADDR), "0046701");
    EXPECT_STREQ(qe_option_get(a, ZRP_KEY_DESTADDR), "004670");
    // A tariff class becomes an integer only when it reads as one: "-5" does, "12abc" stays a
    // string, and so does 2147483647, the largest 32-bit value.
    EXPECT_EQ(qe_option_gettype(a, ZRP_KEY_TARIFFCLASS), ZRP_TYPE_STRING);
    EXPECT_STREQ(qe_option_get(a, ZRP_KEY_TARIFFCLASS), "12abc");
    EXPECT_STREQ(qe_option_get(a, ZRP_KEY_SOURCESUBADDRESS), "AB");
    int len = 0;
    EXPECT_EQ(std::string(qe_get_message(a, &len, nullptr)), "Hello");
    EXPECT_EQ(qe_option_getint(a, ZRP_KEY_QPRIORITY, 3), 1);
    EXPECT_EQ(qe_option_gettype(b, ZRP_KEY_TARIFFCLASS), ZRP_TYPE_INT);
    EXPECT_EQ(qe_option_getint(b, ZRP_KEY_TARIFFCLASS, 0), -5);
    EXPECT_EQ(qe_option_get(b, ZRP_KEY_DESTSUBADDRESS), nullptr);  // 600 bytes: skipped
    EXPECT_EQ(qe_option_getint(b, ZRP_KEY_CONCATSMSREF, -1), 10);
    EXPECT_EQ(qe_option_gettype(d, ZRP_KEY_TARIFFCLASS), ZRP_TYPE_STRING);
    EXPECT_STREQ(qe_option_get(d, ZRP_KEY_TARIFFCLASS), "2147483647");
    EXPECT_EQ(qe_option_get(d, ZRP_KEY_REMOTEIP), nullptr);  // a line not of two words
    EXPECT_EQ(qe_option_getint(d, ZRP_KEY_MSGTYPE, 0), 5);
    for (QE *qe : got) qe_free0(qe);

    ASSERT_EQ(orphans_.size(), 1u);
    EXPECT_STREQ(qe_id_s(orphans_[0]), "103");
    // A missing file is no error, just no entries.
    EXPECT_EQ(queues_loadfile(dir_.path().c_str(), "missing.dat", nullptr), 0);
}

// ---- restart -------------------------------------------------------------------------------------

class Restart : public StoreTest {
protected:
    void make_connectors() {
        conn("out", 2);
        conn("in", 1);
    }
    // Stops and starts the store and the connectors, as a restart does.
    void restart(int flush) {
        // The order matters: flushing needs the open store, and the connectors must exist again
        // before qe_db_loadall looks for the queues of the stored entries. Connector pointers from
        // before the call are dead afterwards, so callers look them up again by name.
        queues_flush(flush);
        qe_db_shutdown();
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        make_connectors();
        ASSERT_EQ(qe_db_init(), 0);
        ASSERT_EQ(qe_db_loadall(), 0);
    }
    // Ids of every list of c, each list in queue order, by key.
    std::map<std::string, std::vector<std::string>> lists(connector_t *c) {
        std::map<std::string, std::vector<std::string>> out;
        auto collect = [](void *item, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(static_cast<QE *>(item)));
        };
        // The common queue is filed under a blank, which cannot clash with the user names.
        list_foreach(c->queue, collect, &out[" "]);
        for (const char *u : {"alice", "bob"}) {
            // For a user without a queue of their own this gives the common queue, which is
            // skipped so that its entries are not listed twice.
            list_t *l = connector_getqueue_for(c, nullptr, 0, u, nullptr);
            if (l != c->queue) list_foreach(l, collect, &out[u]);
        }
        return out;
    }
};

TEST_F(Restart, QueuedEntriesComeBackInTheirQueuesInTheirOrder) {
    for (int flush : {0, 1}) {
        persistfiles = flush ? 0 : 1;  // stored on arrival, or only when flushed
        make_connectors();
        connector_t *out = connector_getbyname("out");
        connector_t *in = connector_getbyname("in");
        // A value of -1 or null means the option is not added. The items mix priorities, users and
        // a fixed instance, so that more than one kind of queue has to be rebuilt.
        struct Item {
            connector_t *c;
            long long id;
            int qprio;
            const char *user;
            int instance;
        } items[] = {
            {out, 11, -1, nullptr, -1}, {out, 12, 1, nullptr, -1}, {out, 13, -1, nullptr, -1},
            {out, 14, 5, nullptr, -1},  {in, 21, -1, "alice", -1}, {in, 22, -1, "bob", -1},
            {in, 23, 2, "alice", -1},   {in, 24, -1, nullptr, 0},  {in, 25, -1, "alice", -1},
        };
        for (const auto &it : items) {
            QE *qe = entry(it.id);
            if (it.qprio >= 0) qe_option_replaceint(qe, ZRP_KEY_QPRIORITY, it.qprio);
            if (it.user != nullptr) qe_option_add(qe, ZRP_KEY_XUSERNAME, it.user);
            if (it.instance >= 0) qe_option_addint(qe, ZRP_KEY_INSTANCE, it.instance);
            // From here on the queue owns the entry.
            ASSERT_EQ(connector_addqe(it.c, qe), 0);
        }
        // A relayed login may be queued but never comes back.
        QE *login = entry(31);
        qe_option_replaceint(login, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_LOGIN);
        ASSERT_EQ(connector_add_to_user(out, login, 1, 1), 0);
        auto before_out = lists(out), before_in = lists(in);
        // Priority 1 comes first and 5 last. Entries without a priority stand between them in
        // order of arrival, and the login, added after 11 and 13, follows those two.
        EXPECT_EQ(before_out[" "], (std::vector<std::string>{"12", "11", "13", "31", "14"}));

        restart(flush);
        out = connector_getbyname("out");
        in = connector_getbyname("in");
        // The login is expected to be missing after the restart, while the order of the others
        // must stay the same.
        before_out[" "].erase(std::find(before_out[" "].begin(), before_out[" "].end(), "31"));
        EXPECT_EQ(lists(out), before_out) << "flush " << flush;
        EXPECT_EQ(lists(in), before_in) << "flush " << flush;

        // Taken and finished, they are gone for good.
        for (connector_t *c : {out, in}) {
            connectorchild_t *cc = connector_getchild(c, 0);
            // Entries queued for a user are handed out only to a child bound as that user, so the
            // child takes each name in turn.
            for (const char *u : {"alice", "bob", ""}) {
                {
                    // The inner braces release userlock before the queue is read.
                    mutex_hold h(cc->userlock);
                    oqa_free(cc->username);
                    cc->username = xstrdup(u);
                    // Nothing may follow this pointer, as there is no object at that address; it
                    // only has to be non-null.
                    cc->au = reinterpret_cast<accessuser_t *>(0x1000);  // any bound user
                }
                // Here qe_free is used and not qe_free0, because the entry is finished: its stored
                // record has to go too, or the restart below would bring it back.
                for (QE *qe; (qe = connector_getqeorwait(cc, QMATCH_IGNORE_HOLD, nullptr, nullptr, nullptr,
                                                         nullptr)) != nullptr;)
                    qe_free(qe);
            }
        }
        // Nothing is flushed this time, so an entry could come back only from a record left in the
        // store.
        restart(0);
        EXPECT_EQ(connector_queuesize(connector_getbyname("out"), 0, 0), 0);
        EXPECT_EQ(connector_queuesize(connector_getbyname("in"), 0, 0), 0);
        // The next round builds its connectors from an empty table. The store stays open and the
        // same ids are used again, which works because this round has left no records.
        queues_flush(0);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
    }
    EXPECT_TRUE(orphans_.empty());
}

TEST_F(Restart, EntriesOfAConnectorThatIsGoneAreOrphaned) {
    // Stored on arrival, the entry is in the store even though the restart does not flush.
    persistfiles = 1;
    make_connectors();
    // restart() rebuilds only "out" and "in", so this connector is gone when the entry is loaded,
    // and the pointer is dead.
    connector_t *extra = conn("extra", 2);
    ASSERT_EQ(connector_addqe(extra, entry(41)), 0);
    restart(0);  // "extra" is not configured any more
    ASSERT_EQ(orphans_.size(), 1u);
    EXPECT_STREQ(qe_id_s(orphans_[0]), "41");
}

}  // namespace
