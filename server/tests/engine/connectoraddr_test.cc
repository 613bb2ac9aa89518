// Address conversion: the rewrite chain, the outgoing and incoming rules of
// a connector with their refusals, TON and NPI, masquerading.
#include "engine/connectoraddr.h"

// pcre2.h refuses to compile unless the code unit width is defined before it is included, so this
// must stay above that include. Width 8 maps the generic names, such as pcre2_compile, to the
// variants that work on char strings.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <gtest/gtest.h>
#include <pcre2.h>

#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_seams.h"
#include "engine/connectorconv.h"
#include "model/subst.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/logdir.h"

namespace {

// Initialising a namespace-scope constant makes this call before main runs, and so before the
// first test starts. The pointer is kept only to give the call something to initialise.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using Rules = std::vector<std::pair<const char *, const char *>>;

// Builds a prefix replacement list from find/put pairs, in the order in which they are to be
// applied. That order matters: with {"0","46"} then {"46","+46"}, 0701234 becomes 46701234 and
// then +46701234, while the reverse order would stop at 46701234. No rules give a null pointer,
// not an empty list.
list_t *replacement_list(const Rules &rules) {
    if (rules.empty()) return nullptr;
    list_t *l = list_create2(LISTTYPE_LL, nullptr, LIST_DESTROY_NONE, "test");
    for (const auto &[find, put] : rules) {
        // Zeroed memory, so fields of the record that are not set below start as zero.
        auto *r = static_cast<replace_t *>(oqa_calloc(1, sizeof(replace_t)));
        vbuf_init0(&r->oldstr);
        vbuf_init0(&r->newstr);
        vbuf_append(&r->oldstr, find);
        vbuf_append(&r->newstr, put);
        list_insertx(l, r);
    }
    return l;
}

// Builds the list of s/// commands in the order given. The first append creates the list through
// the address of the null head, so an empty vector gives a null list.
sublist_t *substitutions(const std::vector<const char *> &cmds) {
    sublist_t *l = nullptr;
    for (const char *cmd : cmds) sublist_append(&l, cmd, -1);
    return l;
}

std::string option(const QE *qe, int key) {
    const char *v = qe_option_get(qe, key);
    return v != nullptr ? v : "<none>";
}

// What the other modules answer and saw.
struct Others {
    // Matched exactly against the address as it stands when the check is made. A case can
    // therefore list the rewritten form, such as 666 for an incoming 0666, to show that checks
    // come after the rules.
    std::set<std::string> rejected;  // by the access lists
    int restore_rc = 0, create_rc = 0;
    std::vector<int> pool_calls;  // incoming flag of each sat_create
    // Null means that the user forces no source address.
    const char *user_forced = nullptr;
    std::vector<const char *> valid_sources;
    // Array last handed out by the valid sources hook. It is rebuilt on each call and released in
    // TearDown, so a returned pointer holds only until the next call.
    pbuf_t *valid = nullptr;
    struct Log {
        int level, event, code;
        std::string reason;
    };
    std::vector<Log> logs;
};
// The hooks are plain function pointers, so their lambdas can capture nothing and reach the
// running test's data through this pointer. SetUp sets it before a hook can be called.
Others *g_others = nullptr;

void install_hooks() {
    connectorconv_hooks_t *h = connectorconv_hooks();
    // 3 stands for a refusal and 1 for a pass. The 3 turns up again as the code of the reject
    // record.
    zavtest::engine_seams().security_docheck = [](connectorchild_t *, const char *address, int) {
        return g_others->rejected.count(address) != 0 ? 3 : 1;
    };
    zavtest::engine_seams().sat_restore = [](connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *) {
        return g_others->restore_rc;
    };
    // The call is recorded before the result is returned, so pool_calls also counts the calls that
    // end in a refusal.
    zavtest::engine_seams().sat_create = [](connectorchild_t *, QE *, int incoming, vbuf_t *, const vbuf_t *) {
        g_others->pool_calls.push_back(incoming);
        return g_others->create_rc;
    };
    h->accessuser_forcesourceaddr = [](accessuser_t *) { return g_others->user_forced; };
    h->accessuser_valid_sources = [](accessuser_t *) -> const pbuf_t * {
        pbuf_free(g_others->valid);
        // The elements are string literals owned by the test tables, hence no free function for
        // them. With no valid sources configured the array is empty, not null, and the cases then
        // expect the source to pass unchanged.
        g_others->valid = pbuf_create(4, 0, PBUF_FREE_NONE);
        for (const char *v : g_others->valid_sources)
            pbuf_append(g_others->valid, const_cast<char *>(v));
        return g_others->valid;
    };
    zavtest::engine_seams().connector_log_event = [](int level, int event, connectorchild_t *, int, int code,
                                                     const char *reason) {
        // A null reason cannot go into a std::string, so it is stored as an empty one.
        g_others->logs.push_back({level, event, code, reason != nullptr ? reason : ""});
    };
}

// Address settings of one connector, as the loader would leave them.
struct Settings {
    // Null, or an empty list, leaves a setting out. The test tables use designated initialisers,
    // which must name the fields in the order declared here, so moving a field can stop them
    // compiling.
    const char *force_dest = nullptr, *force_source = nullptr, *default_source = nullptr;
    const char *removeprefix = nullptr, *requireprefix = nullptr;
    const char *removeprefix_source = nullptr, *requireprefix_source = nullptr;
    Rules replace = {}, replace_source = {};
    std::vector<const char *> regexp_dest = {}, regexp_source = {};
    const char *valid_dest = nullptr;  // incoming destination pattern
    // Cases that name no protocol run as SMPP, where an e-mail address is cut at the @. The SMTP
    // cases keep it whole, and PAP is the one that picks up the MMS destination.
    protocol_t protocol = PROTOCOL_SMPP;
};

// Gives each test a connector, a child of it, a message and two address buffers, with the
// neighbouring modules replaced by hooks that answer from others_. A test describes the connector
// with configure, starts a message with new_message, calls the conversion and compares the buffers
// or the options stored in the message.
class ConnectorAddr : public ::testing::Test {
protected:
    void SetUp() override {
        *connectorconv_hooks() = connectorconv_hooks_t{};
        zavtest::fill_empty_hook_slots();
        g_others = &others_;
        install_hooks();
        c_ = connector_create("smsc");
        ASSERT_NE(c_, nullptr);
        connector_clear(c_, 0);
        c_->type = 2;
        c_->default_msgtype = ZRP_MSGTYPE_NORMAL;
        cc_ = connectorchild_create(c_, 0);
        // new_message frees the current message before creating its own, so there has to be one
        // from the start.
        qe_ = qe_create();
        vbuf_init0(&src_);
        vbuf_init0(&dst_);
    }
    void TearDown() override {
        vbuf_freeptr(&src_);
        vbuf_freeptr(&dst_);
        qe_free0(qe_);
        // The incoming test points au at others_, which is no access user. It is cleared first so
        // that destroying the child cannot treat it as one.
        cc_->au = nullptr;
        // The child was created from the connector and goes before it.
        connectorchild_destroy(cc_);
        connector_free(c_);
        pbuf_free(others_.valid);
        *connectorconv_hooks() = connectorconv_hooks_t{};
        zavtest::fill_empty_hook_slots();
        g_others = nullptr;
    }

    // Applies the settings to one direction (ADDRESSINFO_IN or _OUT).
    void configure(const Settings &s, int inout) {
        // Tables reuse one connector for all their rows. Clearing it first keeps one row's
        // settings out of the next, and everything below must come after it.
        connector_clear(c_, 0);
        c_->protocol = s.protocol;
        auto set = [&](int sd, int kind, const char *v) {
            // The connector gets a heap copy of its own, since the table values are string
            // literals that must not be freed.
            if (v != nullptr) c_->addressinfo[inout][sd][kind].address = xstrdup(v);
        };
        set(ADDRESSINFO_DEST, ADDRESSINFO_FORCED, s.force_dest);
        set(ADDRESSINFO_SOURCE, ADDRESSINFO_FORCED, s.force_source);
        set(ADDRESSINFO_SOURCE, ADDRESSINFO_DEFAULT, s.default_source);
        // Prefix options are kept on the connector as a whole, not per direction. That is how an
        // incoming case can set them and show that they leave 001 and 002 alone.
        auto opt = [&](int key, const char *v) {
            if (v != nullptr) connector_option_add(c_, key, v);
        };
        opt(ZRP_KEY_REMOVEPREFIX, s.removeprefix);
        opt(ZRP_KEY_REQUIREPREFIX, s.requireprefix);
        opt(ZRP_KEY_REMOVEPREFIX_SOURCEADDR, s.removeprefix_source);
        opt(ZRP_KEY_REQUIREPREFIX_SOURCEADDR, s.requireprefix_source);
        // Unlike the prefix options, replacements and substitutions have separate lists for each
        // direction, so the flag picks the member to fill.
        bool in = inout == ADDRESSINFO_IN;
        (in ? c_->replacements_in : c_->replacements) = replacement_list(s.replace);
        (in ? c_->replacements_source_in : c_->replacements_source) =
            replacement_list(s.replace_source);
        (in ? c_->regexp_destaddr_in : c_->regexp_destaddr) = substitutions(s.regexp_dest);
        (in ? c_->regexp_sourceaddr_in : c_->regexp_sourceaddr) = substitutions(s.regexp_source);
        // The pattern has only an incoming member, so it is stored there whatever the direction.
        if (s.valid_dest != nullptr) {
            int err = 0;
            PCRE2_SIZE off = 0;
            c_->valid_destaddr_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(s.valid_dest),
                                                  PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
        }
    }
    // Starts from a new message, so no option of the previous case lingers. A null address leaves
    // its option absent; the incoming tests pass null for both, because storing them is the job of
    // the function under test.
    void new_message(const char *source, const char *dest, int msgtype = ZRP_MSGTYPE_NORMAL) {
        qe_free0(qe_);
        qe_ = qe_create();
        if (source != nullptr) qe_option_add(qe_, ZRP_KEY_SOURCEADDR, source);
        if (dest != nullptr) qe_option_add(qe_, ZRP_KEY_DESTADDR, dest);
        qe_option_replaceint(qe_, ZRP_KEY_MSGTYPE, msgtype);
    }

    Others others_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    QE *qe_ = nullptr;
    // Shared by all rows of a table. The chain tests reset them before filling them, while
    // connector_getaddresses is expected to replace what an earlier row left behind.
    vbuf_t src_, dst_;
};

// ---- the chain ---------------------------------------------------------------------------

TEST_F(ConnectorAddr, RewriteChain) {
    // The last row fixes the order of the steps: 0046701 loses 00, gains + to become +46701, the
    // rule turns +46 into 0, giving 0701, and the substitution makes X701. Were the rule to run
    // before the required prefix, it would not match and the result would be +46701.
    struct {
        const char *name;
        int msgtype, default_msgtype;
        // A forced address wins over both the given one and the default; the default steps in only
        // for an empty address. If the address is still empty after that, the later steps are
        // skipped, or the required + and the empty find-prefix would make an address out of
        // nothing.
        const char *forced, *def, *in;
        const char *remove, *require;
        // An empty find-prefix matches any address that is not empty and so prepends. Two of them
        // stack up: 123 becomes 9123 and then 89123.
        Rules rules;
        std::vector<const char *> regexps;
        const char *out;
    } cases[] = {
        {"forced replaces an address", 1, 1, "111", nullptr, "222", nullptr, nullptr, {}, {}, "111"},
        {"forced replaces no address", 1, 1, "111", "333", "", nullptr, nullptr, {}, {}, "111"},
        {"default for an empty address", 1, 1, nullptr, "333", "", nullptr, nullptr, {}, {}, "333"},
        {"default not for an address", 1, 1, nullptr, "333", "222", nullptr, nullptr, {}, {},
         "222"},
        {"nothing applies to an empty address", 1, 1, nullptr, nullptr, "", "00", "+",
         {{"", "9"}}, {"s/^/x/"}, ""},
        {"prefix removed", 1, 1, nullptr, nullptr, "0046123", "00", nullptr, {}, {}, "46123"},
        {"prefix removed only at the head", 1, 1, nullptr, nullptr, "4600", "00", nullptr, {}, {},
         "4600"},
        {"prefix required", 1, 1, nullptr, nullptr, "46123", nullptr, "+", {}, {}, "+46123"},
        {"prefix not required twice", 1, 1, nullptr, nullptr, "+46123", nullptr, "+", {}, {},
         "+46123"},
        {"rules are cumulative", 1, 1, nullptr, nullptr, "0701234", nullptr, nullptr,
         {{"0", "46"}, {"46", "+46"}}, {}, "+46701234"},
        {"empty find-prefix always prepends", 1, 1, nullptr, nullptr, "123", nullptr, nullptr,
         {{"", "9"}, {"", "8"}}, {}, "89123"},
        {"rule that does not match", 1, 1, nullptr, nullptr, "345", nullptr, nullptr, {{"1", "2"}},
         {}, "345"},
        {"substitution", 1, 1, nullptr, nullptr, "+46123", nullptr, nullptr, {}, {"s/^\\+//"},
         "46123"},
        {"e-mail cut at @ on a normal connector", 6, 1, nullptr, nullptr, "joe@example.com@x",
         nullptr, nullptr, {}, {}, "joe"},
        {"no cut on an e-mail connector", 6, 6, nullptr, nullptr, "joe@example.com", nullptr,
         nullptr, {}, {}, "joe@example.com"},
        {"no cut for a normal message", 1, 1, nullptr, nullptr, "joe@example.com", nullptr,
         nullptr, {}, {}, "joe@example.com"},
        {"the steps in order", 1, 1, nullptr, nullptr, "0046701", "00", "+", {{"+46", "0"}},
         {"s/^0/X/"}, "X701"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        connector_clear(c_, 0);
        c_->default_msgtype = static_cast<zrp_msgtype_t>(t.default_msgtype);
        if (t.remove != nullptr) connector_option_add(c_, ZRP_KEY_REMOVEPREFIX, t.remove);
        if (t.require != nullptr) connector_option_add(c_, ZRP_KEY_REQUIREPREFIX, t.require);
        c_->replacements = replacement_list(t.rules);
        c_->regexp_destaddr = substitutions(t.regexps);
        // The function rewrites the buffer in place, so it must hold just the input of this row.
        vbuf_init(&dst_);
        vbuf_append(&dst_, t.in);
        // The arguments do not follow the order of the steps: the replacements are passed before
        // the required prefix but are applied after it.
        connector_formataddr(c_, t.msgtype, t.forced, t.def, &dst_, ZRP_KEY_REMOVEPREFIX,
                             c_->replacements, ZRP_KEY_REQUIREPREFIX, c_->regexp_destaddr);
        EXPECT_STREQ(vbuf_tostring(&dst_), t.out);
    }
    // Prefix options of -1 are not looked up.
    connector_clear(c_, 0);
    // The option is set so that a lookup would show: it would turn 0012 into 12.
    connector_option_add(c_, ZRP_KEY_REMOVEPREFIX, "00");
    vbuf_init(&dst_);
    vbuf_append(&dst_, "0012");
    connector_formataddr(c_, 1, nullptr, nullptr, &dst_, -1, nullptr, -1, nullptr);
    EXPECT_STREQ(vbuf_tostring(&dst_), "0012");
}

// ---- outgoing ----------------------------------------------------------------------------

TEST_F(ConnectorAddr, OutgoingAddresses) {
    struct {
        const char *name;
        Settings s;
        const char *source, *dest;
        // Types 13, 14, 17 and 18, and subtype 131, may go without a destination and then yield an
        // empty one. Ordinary messages (1) and e-mail (6) may not and are refused with 8.
        int msgtype, subtype;
        const char *mmsdest;
        // Compared with the final form of the address, after forcing, prefixes and rules.
        const char *reject;
        // 0 is success, 8 a missing or refused destination and 9 a refused source.
        int result;
        // Null where a refusal is expected, since the buffers are not compared then.
        const char *out_source, *out_dest;
    } cases[] = {
        {"as they are", {}, "123", "456", 1, 0, nullptr, nullptr, 0, "123", "456"},
        {"forced both", {.force_dest = "999", .force_source = "888"}, "123", "456", 1, 0, nullptr,
         nullptr, 0, "888", "999"},
        {"default source for none", {.default_source = "777"}, nullptr, "456", 1, 0, nullptr,
         nullptr, 0, "777", "456"},
        {"source prefix rules", {.removeprefix_source = "00", .requireprefix_source = "+"},
         "0046", "456", 1, 0, nullptr, nullptr, 0, "+46", "456"},
        {"destination rules", {.removeprefix = "0", .requireprefix = "46",
                               .replace = {{"46", "0046"}}, .regexp_dest = {"s/^00/+/"}},
         "1", "0701", 1, 0, nullptr, nullptr, 0, "1", "+46701"},
        {"source rules not on the destination", {.replace_source = {{"", "9"}}}, "1", "2", 1, 0,
         nullptr, nullptr, 0, "91", "2"},
        {"pap takes the mms destination", {.protocol = PROTOCOL_PAP}, "1", "2", 1, 0, "mms@x",
         nullptr, 0, "1", "mms@x"},
        {"others ignore the mms destination", {}, "1", "2", 1, 0, "mms@x", nullptr, 0, "1", "2"},
        {"no destination", {}, "1", nullptr, 1, 0, nullptr, nullptr, 8, nullptr, nullptr},
        {"no destination for a query", {}, "1", nullptr, 13, 0, nullptr, nullptr, 0, "1", ""},
        {"no destination for a delete", {}, "1", nullptr, 14, 0, nullptr, nullptr, 0, "1", ""},
        {"no destination for a modify", {}, "1", nullptr, 17, 0, nullptr, nullptr, 0, "1", ""},
        {"no destination for a login", {}, "1", nullptr, 18, 0, nullptr, nullptr, 0, "1", ""},
        {"no destination for an mms response", {}, "1", nullptr, 1, 131, nullptr, nullptr, 0, "1",
         ""},
        {"no destination for e-mail", {}, "1", nullptr, 6, 0, nullptr, nullptr, 8, nullptr,
         nullptr},
        // A mail sent as a text message goes to the number; a mail
        // connector sends it to the whole address.
        {"e-mail to a text connector goes to the number", {}, "me@gw.test", "4791104@mail.test", 6, 0,
         nullptr, nullptr, 0, "me", "4791104"},
        {"e-mail to a mail connector keeps its domains", {.protocol = PROTOCOL_SMTP}, "me@gw.test",
         "4791104@mail.test", 6, 0, nullptr, nullptr, 0, "me@gw.test", "4791104@mail.test"},
        {"mail connector rules still apply", {.regexp_dest = {"s/mail/post/"}, .protocol = PROTOCOL_SMTP}, "1",
         "4791104@mail.test", 6, 0, nullptr, nullptr, 0, "1", "4791104@post.test"},
        {"destination refused", {}, "1", "666", 1, 0, nullptr, "666", 8, nullptr, nullptr},
        {"refused only after the rules", {.removeprefix = "0"}, "1", "0666", 1, 0, nullptr, "666",
         8, nullptr, nullptr},
        {"source refused", {}, "666", "2", 1, 0, nullptr, "666", 9, nullptr, nullptr},
        {"forced source refused", {.force_source = "666"}, "1", "2", 1, 0, nullptr, "666", 9,
         nullptr, nullptr},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        configure(t.s, ADDRESSINFO_OUT);
        new_message(t.source, t.dest, t.msgtype);
        // Subtype 0 in the table means that the message carries no such option.
        if (t.subtype != 0) qe_option_addint(qe_, ZRP_KEY_MSGSUBTYPE, t.subtype);
        if (t.mmsdest != nullptr) qe_option_add(qe_, ZRP_KEY_MMSDESTADDR, t.mmsdest);
        others_.rejected.clear();
        if (t.reject != nullptr) others_.rejected.insert(t.reject);
        // The results go into the buffers, not into the message, which the check at the end of the
        // loop relies on.
        EXPECT_EQ(connector_getaddresses(cc_, qe_, &src_, &dst_), t.result);
        if (t.result == 0) {
            EXPECT_STREQ(vbuf_tostring(&src_), t.out_source);
            EXPECT_STREQ(vbuf_tostring(&dst_), t.out_dest);
        }
        // The message keeps its own addresses.
        EXPECT_EQ(option(qe_, ZRP_KEY_DESTADDR), t.dest != nullptr ? t.dest : "<none>");
    }
}

TEST_F(ConnectorAddr, OutgoingWithoutSourceAndThroughPools) {
    // Forces a source that the access lists refuse, so a call that looked at the source would fail
    // with 9 instead of returning 0.
    configure({.force_source = "666"}, ADDRESSINFO_OUT);
    others_.rejected.insert("666");
    new_message("1", "2");
    // Without a source buffer only the destination is prepared.
    EXPECT_EQ(connector_getaddresses(cc_, qe_, nullptr, &dst_), 0);
    EXPECT_STREQ(vbuf_tostring(&dst_), "2");
    // With no source to map, the address pools are not asked either.
    EXPECT_TRUE(others_.pool_calls.empty());
    // The pools' refusal is returned as it is; restoring never refuses.
    others_.rejected.clear();
    // A non-zero restore result has no effect on the way out, whereas the incoming test expects it
    // to end the conversion.
    others_.restore_rc = 77;
    EXPECT_EQ(connector_getaddresses(cc_, qe_, &src_, &dst_), 0);
    others_.create_rc = 42;
    EXPECT_EQ(connector_getaddresses(cc_, qe_, &src_, &dst_), 42);
    // One entry for each of the two calls that had a source buffer, both flagged as outgoing. The
    // refused one counts too.
    EXPECT_EQ(others_.pool_calls, (std::vector<int>{0, 0}));
}

// ---- incoming ----------------------------------------------------------------------------

TEST_F(ConnectorAddr, IncomingAddresses) {
    struct {
        const char *name;
        Settings s;
        // Takes precedence over the source forced by the connector: with 555 here and 888 there,
        // 555 is stored.
        const char *user_forced;
        // When the list is not empty and the source is not on it, the first entry is used instead:
        // C becomes A, while B stays B.
        std::vector<const char *> valid;
        // Given as empty strings when absent, not as null, because the loop looks at their first
        // character.
        const char *source, *dest;
        // Queries (13) and deletes (14) may lack a destination, as on the way out. A modify (17)
        // may not here, though it may when outgoing.
        int msgtype;
        const char *reject;
        int result;
        const char *stored_source, *stored_dest;
        // Becomes 1 only when the user or the connector forces the source. A default source, or
        // one replaced from the valid list, leaves it at 0.
        int forced_flag;
    } cases[] = {
        {"as they are", {}, nullptr, {}, "123", "456", 1, nullptr, 0, "123", "456", 0},
        {"connector forces the source", {.force_source = "888"}, nullptr, {}, "123", "456", 1,
         nullptr, 0, "888", "456", 1},
        {"user forces the source first", {.force_source = "888"}, "555", {}, "123", "456", 1,
         nullptr, 0, "555", "456", 1},
        {"default source for none", {.default_source = "777"}, nullptr, {}, "", "456", 1, nullptr,
         0, "777", "456", 0},
        {"source not among the valid ones", {}, nullptr, {"A", "B"}, "C", "456", 1, nullptr, 0,
         "A", "456", 0},
        {"source among the valid ones", {}, nullptr, {"A", "B"}, "B", "456", 1, nullptr, 0, "B",
         "456", 0},
        {"prefix options are outgoing only", {.removeprefix = "00", .requireprefix = "+"}, nullptr,
         {}, "001", "002", 1, nullptr, 0, "001", "002", 0},
        {"incoming rules", {.replace = {{"0", "46"}}, .replace_source = {{"", "+"}},
                            .regexp_dest = {"s/^46/+46/"}, .regexp_source = {"s/1/one/"}},
         nullptr, {}, "1", "0701", 1, nullptr, 0, "+one", "+46701", 0},
        {"destination forced", {.force_dest = "999"}, nullptr, {}, "1", "2", 1, nullptr, 0, "1",
         "999", 0},
        {"destination pattern met", {.valid_dest = "^46"}, nullptr, {}, "1", "4612", 1, nullptr, 0,
         "1", "4612", 0},
        {"destination pattern missed", {.valid_dest = "^46"}, nullptr, {}, "1", "4712", 1, nullptr,
         8, nullptr, nullptr, 0},
        {"no destination", {}, nullptr, {}, "1", "", 1, nullptr, 8, nullptr, nullptr, 0},
        {"no destination for a query", {}, nullptr, {}, "1", "", 13, nullptr, 0, "1", "<none>", 0},
        {"no destination for a delete", {}, nullptr, {}, "1", "", 14, nullptr, 0, "1", "<none>",
         0},
        {"no destination for a modify", {}, nullptr, {}, "1", "", 17, nullptr, 8, nullptr, nullptr,
         0},
        {"no source stored when there is none", {}, nullptr, {}, "", "2", 1, nullptr, 0, "<none>",
         "2", 0},
        {"source refused", {}, nullptr, {}, "666", "2", 1, "666", 9, nullptr, nullptr, 0},
        {"destination refused", {}, nullptr, {}, "1", "666", 1, "666", 8, nullptr, nullptr, 0},
        // Only the connector that sends a mail knows whether its domain
        // goes: on the way in both addresses stay whole.
        {"e-mail keeps its addresses", {}, nullptr, {}, "me@client.test", "4791104@mail.test", 6,
         nullptr, 0, "me@client.test", "4791104@mail.test", 0},
        {"e-mail still meets the incoming rules", {.regexp_dest = {"s/@.*//"}}, nullptr, {},
         "me@client.test", "4791104@mail.test", 6, nullptr, 0, "me@client.test", "4791104", 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        configure(t.s, ADDRESSINFO_IN);
        // Set after configure, which clears the connector first.
        c_->type = 1;
        others_.user_forced = t.user_forced;
        others_.valid_sources = t.valid;
        // The user hooks ignore their argument and answer from g_others, so this address only has
        // to be non-null. It must never be read as a real access user.
        cc_->au = reinterpret_cast<accessuser_t *>(&others_);
        others_.rejected.clear();
        if (t.reject != nullptr) others_.rejected.insert(t.reject);
        new_message(nullptr, nullptr, t.msgtype);
        int forced = 0;
        EXPECT_EQ(connector_setaddresses(cc_, qe_, t.source, t.dest, &forced), t.result);
        // The original addresses are expected as received, before any rule, and even when the
        // message is then refused.
        EXPECT_EQ(option(qe_, ZRP_KEY_ORIGSOURCEADDR), *t.source ? t.source : "<none>");
        EXPECT_EQ(option(qe_, ZRP_KEY_ORIGDESTADDR), *t.dest ? t.dest : "<none>");
        if (t.result == 0) {
            EXPECT_EQ(option(qe_, ZRP_KEY_SOURCEADDR), t.stored_source);
            EXPECT_EQ(option(qe_, ZRP_KEY_DESTADDR), t.stored_dest);
            EXPECT_EQ(forced, t.forced_flag);
        }
    }
}

TEST_F(ConnectorAddr, IncomingPoolsAndRejectRecords) {
    configure({}, ADDRESSINFO_IN);
    new_message(nullptr, nullptr);
    // On the way in, a refusal from restoring is returned as it is, before a source has been
    // stored in the message.
    others_.restore_rc = 31;
    EXPECT_EQ(connector_setaddresses(cc_, qe_, "1", "2", nullptr), 31);
    EXPECT_EQ(option(qe_, ZRP_KEY_SOURCEADDR), "<none>");
    others_.restore_rc = 0;
    others_.create_rc = 32;
    EXPECT_EQ(connector_setaddresses(cc_, qe_, "1", "2", nullptr), 32);
    others_.create_rc = 0;
    // Also shows that the forced flag may be left out by passing null.
    EXPECT_EQ(connector_setaddresses(cc_, qe_, "1", "2", nullptr), 0);
    // Three conversions but two entries: the first ended at the restore step and never reached
    // sat_create. The flag 1 marks them as incoming.
    EXPECT_EQ(others_.pool_calls, (std::vector<int>{1, 1}));

    // A refusal is written once, with the address and the peer's IP.
    others_.rejected = {"666"};
    cc_->remoteip = xstrdup("10.1.2.3");
    EXPECT_EQ(connector_setaddresses(cc_, qe_, "666", "2", nullptr), 9);
    ASSERT_EQ(others_.logs.size(), 1u);
    EXPECT_EQ(others_.logs[0].level, 3);
    EXPECT_EQ(others_.logs[0].event, CONNECTOR_EVENT_REJECT);
    // The code is the access list's own answer, not the 9 that the caller gets.
    EXPECT_EQ(others_.logs[0].code, 3);
    EXPECT_EQ(others_.logs[0].reason, "666 10.1.2.3");
    oqa_free(cc_->remoteip);
    // Cleared after the free so that destroying the child does not meet a dangling pointer.
    // Without an IP the next record holds the address alone, with no trailing space.
    cc_->remoteip = nullptr;
    // The check itself answers -1 or 0; connector_setaddresses and connector_getaddresses turn a
    // refusal into 8 or 9 according to the address concerned.
    EXPECT_EQ(connector_check_address(cc_, "666", 1), -1);
    EXPECT_EQ(others_.logs.back().reason, "666");
    // An empty address is never asked about.
    others_.rejected = {""};
    // The empty string is on the refused list, so asking about it would give -1.
    EXPECT_EQ(connector_check_address(cc_, "", 0), 0);
    EXPECT_EQ(connector_check_address(cc_, nullptr, 0), 0);
    // Without access lists every address passes.
    zavtest::engine_seams().security_docheck = nullptr;
    EXPECT_EQ(connector_check_address(cc_, "666", 0), 0);
}

// ---- TON and NPI -------------------------------------------------------------------------

TEST_F(ConnectorAddr, TonAndNpiToSend) {
    const int S = ADDRESSINFO_SOURCE, D = ADDRESSINFO_DEST;
    const int I = ADDRESSINFO_IN, O = ADDRESSINFO_OUT;
    struct {
        const char *name;
        int sd, io;
        // -1 means not set, while 0 is a real value, so a forced 0 wins. The order is forced, then
        // the message's own value unless it is -1, then the automatic value for sources, then the
        // default. If none applies, the result is -1.
        int forced_ton, forced_npi, default_ton, default_npi;
        int msg_ton, msg_npi;  // -2: absent
        bool automatic;
        const char *addr;
        int ton, npi;
    } cases[] = {
        {"forced 0 beats the message", S, O, 0, 0, 1, 1, 1, 1, false, "1", 0, 0},
        {"the message's", D, O, -1, -1, 2, 2, 1, 9, false, "1", 1, 9},
        {"message value -1 counts as none", D, O, -1, -1, 2, 3, -1, -1, false, "1", 2, 3},
        {"default", D, I, -1, -1, 2, 3, -2, -2, false, "1", 2, 3},
        {"nothing at all", S, I, -1, -1, -1, -1, -2, -2, false, "1", -1, -1},
        {"automatic alphanumeric", S, O, -1, -1, 1, 1, -2, -2, true, "Info", 5, 10},
        {"automatic short code", S, O, -1, -1, 1, 1, -2, -2, true, "+1234", 3, 11},
        {"automatic other", S, O, -1, -1, 1, 1, -2, -2, true, "123456", 7, 12},
        {"automatic after the message", S, O, -1, -1, 1, 1, 4, 4, true, "Info", 4, 4},
        {"automatic after forced", S, O, 2, 2, 1, 1, -2, -2, true, "Info", 2, 2},
        {"automatic is for sources only", D, O, -1, -1, 1, 1, -2, -2, true, "Info", 1, 1},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        connector_clear(c_, 0);
        // Flags are reset here as well, so that an automatic row does not switch the feature on
        // for the next one.
        connector_clearflags(c_, 0, ~0);
        if (t.automatic) connector_setflags(c_, 0, CF0_AUTOMATICTONNPI);
        // TON and NPI pairs for a short code (3, 11), an alphanumeric address (5, 10) and anything
        // else (7, 12). All six differ, so a mixed-up index would show in the result.
        const int values[6] = {3, 11, 5, 10, 7, 12};
        std::copy(values, values + 6, c_->tonnpi_values);
        c_->addressinfo[t.io][t.sd][ADDRESSINFO_FORCED].ton = t.forced_ton;
        c_->addressinfo[t.io][t.sd][ADDRESSINFO_FORCED].npi = t.forced_npi;
        c_->addressinfo[t.io][t.sd][ADDRESSINFO_DEFAULT].ton = t.default_ton;
        c_->addressinfo[t.io][t.sd][ADDRESSINFO_DEFAULT].npi = t.default_npi;
        new_message(nullptr, nullptr);
        int tonkey = t.sd == S ? ZRP_KEY_SOURCEADDRTON : ZRP_KEY_DESTADDRTON;
        int npikey = t.sd == S ? ZRP_KEY_SOURCEADDRNPI : ZRP_KEY_DESTADDRNPI;
        if (t.msg_ton != -2) qe_option_replaceint(qe_, tonkey, t.msg_ton);
        if (t.msg_npi != -2) qe_option_replaceint(qe_, npikey, t.msg_npi);
        vbuf_init(&src_);
        // The text decides the outcome only in the automatic rows: Info selects 5 and 10, +1234
        // selects 3 and 11.
        vbuf_append(&src_, t.addr);
        EXPECT_EQ(connector_getaddrton(c_, qe_, t.sd, t.io, &src_), t.ton);
        EXPECT_EQ(connector_getaddrnpi(c_, qe_, t.sd, t.io, &src_), t.npi);
    }
}

TEST_F(ConnectorAddr, TonAndNpiReceived) {
    const int S = ADDRESSINFO_SOURCE, D = ADDRESSINFO_DEST, I = ADDRESSINFO_IN;
    struct {
        const char *name;
        // A forced value wins, then the received one, then the default, with -1 meaning not given.
        // When all three are -1, nothing is written to the message.
        int sd, forced, def, val, stored;  // stored -2: nothing stored
    } cases[] = {
        {"forced beats the received", S, 0, 1, 2, 0},
        {"received", D, -1, 1, 2, 2},
        {"default for none received", S, -1, 1, -1, 1},
        {"nothing", D, -1, -1, -1, -2},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        connector_clear(c_, 0);
        // The one-element loop only gives the long member path a short name. TON and NPI get equal
        // values, so one expected result serves both.
        for (auto &ai : {&c_->addressinfo[I][t.sd][ADDRESSINFO_FORCED]}) ai->ton = ai->npi = t.forced;
        c_->addressinfo[I][t.sd][ADDRESSINFO_DEFAULT].ton = t.def;
        c_->addressinfo[I][t.sd][ADDRESSINFO_DEFAULT].npi = t.def;
        new_message(nullptr, nullptr);
        connector_setaddrton(c_, qe_, t.sd, I, t.val);
        connector_setaddrnpi(c_, qe_, t.sd, I, t.val);
        int tonkey = t.sd == S ? ZRP_KEY_SOURCEADDRTON : ZRP_KEY_DESTADDRTON;
        int npikey = t.sd == S ? ZRP_KEY_SOURCEADDRNPI : ZRP_KEY_DESTADDRNPI;
        // -2 as the fallback tells an absent option from one stored as -1.
        EXPECT_EQ(qe_option_getint(qe_, tonkey, -2), t.stored);
        EXPECT_EQ(qe_option_getint(qe_, npikey, -2), t.stored);
    }
}

TEST(ConnectorAddrType, AutomaticType) {
    // 5 is alphanumeric, 6 a short code and 0 any other number. The limit lies between 12345 and
    // 123456. A leading + does not make an address alphanumeric, but a letter or a space does. The
    // empty address counts as short.
    struct {
        const char *addr;
        int type;
    } cases[] = {{"12345", 6}, {"+1234", 6}, {"123456", 0}, {"+123456789", 0},
                 {"Info", 5},  {"12a45", 5}, {"12 45", 5},  {"", 6}};
    for (const auto &c : cases)
        EXPECT_EQ(connector_automatictype(c.addr, static_cast<int>(strlen(c.addr))), c.type)
            << c.addr;
}

// ---- masquerading ------------------------------------------------------------------------

// An application sees only the masqueraded sender and answers to it; the
// answer comes back in clear.
TEST_F(ConnectorAddr, MasqueradedSourceComesBackInClear) {
    configure({}, ADDRESSINFO_OUT);
    c_->masqkey = xstrdup("Kq7#z");
    // The first two digits stay readable and the rest is hidden.
    c_->prefixlength = 2;
    // With the prefix taken off these leave 9, 20 and 1 digits: exactly one group of nine, more
    // than two groups, and the shortest that can be hidden.
    for (const char *number : {"46701234567", "4670123456789012345678", "467"}) {
        SCOPED_TRACE(number);
        new_message(number, "2");
        ASSERT_EQ(connector_getaddresses(cc_, qe_, &src_, &dst_), 0);
        std::string masked = vbuf_tostring(&src_);
        EXPECT_EQ(masked.substr(0, 2), "46");
        EXPECT_NE(masked, number);
        size_t n = strlen(number) - 2;
        // Every started group of nine hidden digits takes ten characters, plus one more at the
        // end. Nine digits give 2 + 10 + 1 = 13, twenty give 2 + 30 + 1 = 33, and a single digit
        // still gives 13.
        EXPECT_EQ(masked.size(), 2 + 10 * ((n + 8) / 9) + 1);
        // The reply's destination on the incoming side.
        new_message(nullptr, nullptr);
        // The connector is not configured again in between: unmasking needs the same key and
        // prefix length that did the masking.
        ASSERT_EQ(connector_setaddresses(cc_, qe_, "1", masked.c_str(), nullptr), 0);
        EXPECT_EQ(option(qe_, ZRP_KEY_DESTADDR), number);
    }
}

TEST_F(ConnectorAddr, MasqueradeLeavesWhatItCannotHide) {
    zavtest::LogDir logs;
    c_->loglevel = 5;
    c_->masqkey = xstrdup("Kq7#z");
    // Three clear digits leave nothing to hide in 467, the boundary case of the list below.
    c_->prefixlength = 3;
    // Empty, shorter than or as long as the clear prefix, not digits.
    for (const char *addr : {"", "46", "467", "46712x"}) {
        vbuf_init(&src_);
        vbuf_append(&src_, addr);
        // Neither direction reports failure to its caller here; an address that cannot be
        // converted simply stays in the buffer unchanged.
        qe_masq(c_, &src_);
        EXPECT_STREQ(vbuf_tostring(&src_), addr);
        qe_unmasq(c_, &src_);
        EXPECT_STREQ(vbuf_tostring(&src_), addr);
    }
    // A clear-text number given where a masqueraded one is expected.
    vbuf_init(&dst_);
    // Only 12 follows the clear prefix, which is too short to be a masked group of ten characters.
    vbuf_append(&dst_, "46712");
    qe_unmasq(c_, &dst_);
    EXPECT_STREQ(vbuf_tostring(&dst_), "46712");
    int warnings = 0;
    for (const auto &l : logs.lines("general"))
        if (l.find("Masquerade error") != std::string::npos) warnings++;
    // The empty address, 46 and 467 are therefore passed over without a warning; only text that
    // should have been convertible is logged.
    EXPECT_EQ(warnings, 3);  // 46712x both ways, 46712 unmasked
    // The work function with too little room.
    char out[4];
    // Holds the capacity on entry. Masking 46712 with this prefix would take 3 + 10 + 1 = 14
    // characters, far more than four.
    int outlen = sizeof out;
    EXPECT_NE(qe_domasq(c_, "46712", 5, out, &outlen), 0);
    oqa_free(c_->masqkey);
    // Set to null both to test the call without a key and to keep the teardown from freeing the
    // string a second time.
    c_->masqkey = nullptr;
    EXPECT_EQ(qe_domasq(c_, "46712", 5, out, &outlen), -1);
}

}  // namespace
