// The connector log and the PDU log: lines byte for byte (time stamps and
// thread ids masked) for a table of events and messages, the write and
// level decisions, the connection texts, and the SQL rows of both logs in a
// real MariaDB table (skipped without a server), with names and values that
// hold quote characters.
#include "engine/connectorlog.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/acl.h"
#include "engine/connectorconv.h"
#include "store/db.h"
#include "store/db_mysql.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/mysql_server.h"

namespace {

using zavtest::LogDir;

// Calls the logging functions on short-lived connectors and reads back what they wrote: files in a
// log directory, captured engine lines, or rows of a scratch database. A log record is created for
// each call and consumed by it, while messages and PDUs stay with the test, which frees them.
// Masking turns the time stamp and thread id into a plain T, so that whole lines can be compared.
// Rows need globalprofile, which the LogTables fixture sets and clears again; the file tests count
// on it being null.
const auto *const kEnv = zavtest::add_engine_environment();

// A fixed start time, so that field 093 and the startsecs column can be compared with a constant.
constexpr time_t kStart = 1700000000;

// A connector "smsc" with one child of instance 2; both freed with the
// object.
struct Conn {
    connector_t *c;
    connectorchild_t *cc;
    explicit Conn(const char *name = "smsc", int loglevel = XLOG_INFO) {
        c = connector_create(name);
        c->type = 2;
        connector_set_loglevels(c, loglevel, loglevel);
        cc = connectorchild_create(c, 2);
    }
    // The child goes first because it was created on the connector and still refers to it.
    ~Conn() {
        connectorchild_destroy(cc);
        connector_free(c);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

// A message with an id, two addresses and a 10-byte text.
QE *message() {
    QE *qe = qe_create_at(kStart);
    // The id is set by hand in its numeric and its text form, since no store assigns one here. The
    // two must agree: log line and SQL row both expect 4711.
    qe->id_private = 4711;
    snprintf(qe->id_s, sizeof qe->id_s, "%s", "4711");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "12345");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4670000001");
    qe_option_add(qe, ZRP_KEY_MESSAGE, "ABCDEFGHIJ");
    qe_option_addint(qe, ZRP_KEY_STARTSECS, static_cast<int>(kStart));
    qe_option_addint(qe, ZRP_KEY_STARTMSECS, 250);
    return qe;
}

// What every message() prints after its addresses.
const std::string kDefaults = " 025:1 061:8 093:1700000000 094:250 118:3";

std::vector<std::string> masked(const LogDir &logs, const std::string &file) {
    std::vector<std::string> out;
    for (const std::string &l : logs.lines(file)) out.push_back(LogDir::mask(l));
    return out;
}

TEST(ConnectorLog, LinesOfEventsAndMessages) {
    struct Case {
        const char *name;
        // Each case builds its own message inside the function. The loop sets logmessage first, so
        // a case must not log before it is given its connector.
        std::function<void(Conn &)> log;
        int logmessage;
        std::vector<std::string> lines;
    };
    // The first cases fix when info appears. A code without text is printed for an error, so 7
    // gives info="7", but not for OK with code 0. With a text the code goes in front, even a 0. An
    // empty text counts as none, and the code 3 next to it is dropped for an OK record.
    const Case cases[] = {
        {"ok-without-reason",
         [](Conn &k) { connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, k.cc, logdata_create1(LOGDATA_OK, 0)); }, 0, {"T (2) CONNECT OK"}},
        {"err-without-reason",
         [](Conn &k) { connector_log(XLOG_ERROR, CONNECTOR_EVENT_LOGIN, k.cc, logdata_create1(0, 7)); }, 0, {"T (2) LOGIN ERR (info=\"7\")"}},
        {"ok-with-reason",
         [](Conn &k) {
             connector_log(XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, k.cc, logdata_create2(LOGDATA_OK, 0, "10.0.0.1"));
         },
         0, {"T (2) DISCONNECT OK (info=\"0 10.0.0.1\")"}},
        {"empty-reason-is-none",
         [](Conn &k) { connector_log(XLOG_INFO, CONNECTOR_EVENT_PACKET, k.cc, logdata_create2(LOGDATA_OK, 3, "")); },
         0, {"T (2) PACKET OK"}},
        {"notes-in-order",
         [](Conn &k) {
             // The value 0x3ff sets the ten lowest bits, so the notes show up together in one line
             // and their order can be checked, with info behind them.
             connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, k.cc,
                           logdata_create2(0x3ff, 20, "no route"));
         },
         0, {"T (2) RECEIVE OK (begin,end,query,delete,modify,dlr,notification,orphaned,info=\"20 no route\")"}},
        {"unknown-event",
         [](Conn &k) { connector_log(XLOG_INFO, 99, k.cc, logdata_create1(LOGDATA_OK, 0)); }, 0, {"T (2) unknown OK"}},
        {"message-without-text",
         [](Conn &k) {
             QE *qe = message();
             connector_log_qe(k.cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
             qe_free0(qe);
         },
         0, {"T (2) RECEIVE OK 001:4711 002:12345 008:4670000001" + kDefaults}},
        {"message-text-cut-to-logmessage",
         [](Conn &k) {
             // With logmessage 4 the text is cut to four bytes and printed in hex, so ABCD becomes
             // 41424344. Field 017 still gives the full length, 10. With logmessage 0 both fields
             // are absent.
             QE *qe = message();
             connector_log_qe(k.cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(LOGDATA_OK, 0));
             qe_free0(qe);
         },
         4, {"T (2) SEND OK 001:4711 002:12345 008:4670000001 016:41424344 017:10" + kDefaults}},
        {"message-text-longer-logmessage",
         [](Conn &k) {
             QE *qe = message();
             connector_log_qe(k.cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(LOGDATA_OK, 0));
             qe_free0(qe);
         },
         200, {"T (2) SEND OK 001:4711 002:12345 008:4670000001 016:4142434445464748494A 017:10" + kDefaults}},
        {"report-with-hex-header-and-custom-option",
         [](Conn &k) {
             // The options show how values are printed: the header bytes as 0500032A0201, the
             // keyword "ab" as 6162, and the custom option as name=value with a plus for its
             // space. The header option and the empty subject leave no trace. The fields come out
             // in ascending number, whatever the order in which they were added here.
             QE *qe = message();
             qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
             qe_option_add2(qe, ZRP_KEY_UDH, "\x05\x00\x03\x2a\x02\x01", 6);
             qe_option_add(qe, ZRP_KEY_KEYWORD, "ab");
             qe_option_add_custom(qe, "color", 5, "dark red", 8);
             qe_option_add(qe, ZRP_KEY_HEADER, "never");
             qe_option_add(qe, ZRP_KEY_SUBJECT, "");
             connector_log_qe(k.cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
             qe_free0(qe);
         },
         0,
         {"T (2) RECEIVE OK (dlr) 001:4711 002:12345 008:4670000001 014:0500032A0201 025:5 061:8 "
          "093:1700000000 094:250 118:3 116:6162 199:color=dark+red"}},
        {"received-by-the-routing-sink",
         [](Conn &k) {
             // A bare entry has no id and no addresses, so fields 001, 002 and 008 are missing.
             // Both calls log the same entry, so the notes follow from the arguments: the first
             // has 0x4 set and gives dlr, the second has the orphaned status instead and gives
             // orphaned.
             QE *qe = qe_create_at(kStart);
             connector_log_received(k.cc, CONNECTOR_EVENT_RECEIVE, qe, 0x1 | 0x4, ZRP_STATUS_QUEUED);
             connector_log_received(k.cc, CONNECTOR_EVENT_RECEIVE, qe, 0x1, ZRP_STATUS_ORPHANED);
             qe_free0(qe);
         },
         0,
         {"T (2) RECEIVE OK (dlr) 025:1 061:8 118:3", "T (2) RECEIVE OK (orphaned) 025:1 061:8 118:3"}},
        {"query-and-delete-and-modify-types",
         [](Conn &k) {
             // The event is QUERY for all three types, so the note in brackets is taken from the
             // message type and not from the event.
             for (int type : {ZRP_MSGTYPE_QUERY_RESP, ZRP_MSGTYPE_DELETE_RESP, ZRP_MSGTYPE_MODIFY}) {
                 QE *qe = qe_create_at(kStart);
                 qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, type);
                 connector_log_qe(k.cc, CONNECTOR_EVENT_QUERY, qe, logdata_create1(LOGDATA_OK, 0));
                 qe_free0(qe);
             }
         },
         0,
         {"T (2) QUERY OK (query) 025:15 061:8 118:3", "T (2) QUERY OK (delete) 025:16 061:8 118:3",
          "T (2) QUERY OK (modify) 025:17 061:8 118:3"}},
        {"tunnelled-report-is-not-logged",
         [](Conn &k) {
             QE *qe = message();
             qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_TUNNEL_DLR);
             connector_log_qe(k.cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
             qe_free0(qe);
         },
         0, {}},
        {"pdu-of-a-message",
         [](Conn &k) {
             QE *qe = message();
             qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 3);
             qepdu_t *pdu = qepdu_create();
             pdu->seqno = 2;
             // The PDU only borrows the message: qepdu_free leaves it alone, and it is freed
             // separately below. The expected pdu=2/3 is made of the PDU's seqno and the message's
             // PDUSEQMAX option.
             pdu->qe = qe;
             connector_log_qepdu(k.cc, pdu, logdata_create2(0, 17, "throttled"));
             qepdu_free(pdu);
             qe_free0(qe);
         },
         0,
         {"T (2) SEND ERR (pdu=2/3,info=\"17 throttled\") 001:4711 002:12345 008:4670000001 025:1 061:8 "
          "093:1700000000 094:250 118:3 133:3"}},
    };
    for (const Case &k : cases) {
        // A new directory for each case, because they all write to connector.smsc and would
        // otherwise find the lines of the cases before.
        LogDir logs;
        Conn conn;
        conn.c->logmessage = k.logmessage;
        k.log(conn);
        EXPECT_EQ(masked(logs, "connector.smsc"), k.lines) << k.name;
        // Every line ends with its line feed.
        if (!k.lines.empty()) {
            // The compared lines carry no line feed, so a missing one would go unnoticed there;
            // the raw file shows it.
            EXPECT_EQ(logs.read("connector.smsc").back(), '\n') << k.name;
        }
    }
}

// The record's level decides: connector log lines are INFO lines, so a
// connector at WARNING writes none; a loadable driver that keeps its own
// log gets none either.  Every call consumes its record (ASan checks).
TEST(ConnectorLog, LevelAndOwnLogDecide) {
    LogDir logs;
    Conn quiet("quiet", XLOG_WARNING);
    QE *qe = message();
    // Dropped at WARNING, while the error logged next gets through, so the file has exactly one
    // line.
    connector_log_qe(quiet.cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_LOGIN, quiet.cc, logdata_create1(0, 7));
    EXPECT_EQ(masked(logs, "connector.quiet"), std::vector<std::string>{"T (2) LOGIN ERR (info=\"7\")"});

    Conn own("own");
    own.c->protodriver->flags = 0x4;
    connector_log_qe(own.cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
    EXPECT_FALSE(logs.exists("connector.own"));

    // Without a child there is no file to write to.
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, nullptr, logdata_create1(LOGDATA_OK, 0));
    // The child is null here but the message is not, so the call has to return without a connector
    // to ask, and still consume the record.
    connector_log_qe(nullptr, CONNECTOR_EVENT_SEND, qe, logdata_create1(LOGDATA_OK, 0));
    qe_free0(qe);
}

// Every engine line about a connector or child passes its level check:
// the report facility against DLR_LOGLEVEL, every other facility against
// LOGLEVEL; without an object a line passes.
TEST(ConnectorLog, LevelChecksOfEngineLines) {
    Conn conn("levels", XLOG_WARNING);
    // The two levels differ on purpose: a check that used the wrong one would change the result of
    // some rows below.
    connector_set_loglevels(conn.c, XLOG_WARNING, XLOG_DEBUG);
    int dlr = -1;
    EXPECT_EQ(connector_get_loglevels(conn.c, &dlr), XLOG_WARNING);
    EXPECT_EQ(dlr, XLOG_DEBUG);
    EXPECT_EQ(connector_get_loglevels(nullptr, nullptr), 1);
    struct Case {
        int flags, passes;
    };
    // The limit is WARNING for ordinary lines and DEBUG for reports. XLOG_INFO is therefore
    // dropped, with or without the connector or PDU facility, while a report line passes at the
    // more detailed XLOG_DEBUG. XLOG_DEBUG2 goes beyond even the report limit.
    const Case cases[] = {
        {XLOG_ERROR, 1},
        {XLOG_WARNING, 1},
        {XLOG_INFO, 0},
        {XLOG_FAC_CONNECTOR | XLOG_INFO, 0},
        {XLOG_FAC_PDU | XLOG_INFO, 0},
        {XLOG_FAC_DLR | XLOG_DEBUG, 1},
        {XLOG_FAC_DLR | XLOG_DEBUG2, 0},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(connector_logcheck(conn.c, k.flags), k.passes) << std::hex << k.flags;
        EXPECT_EQ(connectorchild_logcheck(conn.cc, k.flags), k.passes) << std::hex << k.flags;
        EXPECT_EQ(connector_logcheck(nullptr, k.flags), 1);
        EXPECT_EQ(connectorchild_logcheck(nullptr, k.flags), 1);
    }
    LogDir logs;
    log_capture();
    CCLOG(conn.cc, XLOG_WARNING, "%s: %s kept\n", "levels", conn.cc->nameno);
    CCLOG(conn.cc, XLOG_INFO, "%s: %s dropped\n", "levels", conn.cc->nameno);
    CLOG(conn.c, XLOG_ERROR, "%s: connector kept\n", "levels");
    // The level is looked up at each call, so the same kind of WARNING that was kept above is
    // dropped from here on.
    connector_set_loglevels(conn.c, XLOG_ERROR, XLOG_DEBUG);
    CCLOG(conn.cc, XLOG_WARNING, "%s: %s dropped after the reload\n", "levels", conn.cc->nameno);
    pbuf_t *captured = log_get_captured();
    std::vector<std::string> texts;
    for (int i = 0; i < pbuf_size(captured); i++) texts.emplace_back(static_cast<char *>(pbuf_getat(captured, i)));
    pbuf_free(captured);
    EXPECT_EQ(texts, (std::vector<std::string>{"levels: (levels,2) kept\n", "levels: connector kept\n"}));
}

// The engine writes the lines itself; the access lists reach the log
// through the hook connectorlog_install fills.
TEST(ConnectorLog, InstalledHooksWriteTheLines) {
    LogDir logs;
    *connector_hooks() = connector_hooks_t{};
    zavtest::fill_empty_hook_slots();
    zavtest::engine_seams_reset();
    *connectorconv_hooks() = connectorconv_hooks_t{};
    zavtest::fill_empty_hook_slots();
    // Must come after the resets above, which would wipe the hooks it installs.
    connectorlog_install();
    Conn conn;
    connector_log_event(XLOG_INFO, CONNECTOR_EVENT_CONNECT, conn.cc, LOGDATA_OK, 0, "h");
    connector_log_event(XLOG_INFO, CONNECTOR_EVENT_REJECT, conn.cc, 0, 9, "invalid source");
    // A message the access lists refuse.
    blacklist = acl_create();
    // The address is the sender that message() uses, so the check refuses the message and writes
    // the third expected line, with code 3 and the text "acl", through the installed hook.
    acl_add(blacklist, "12345", ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
    QE *qe = message();
    EXPECT_EQ(security_check(conn.cc, qe, ACL_USER_SOURCEADDR), ACL_ACCESS_REJECT);
    qe_free0(qe);
    acl_shutdown();
    EXPECT_EQ(masked(logs, "connector.smsc"),
              (std::vector<std::string>{"T (2) CONNECT OK (info=\"0 h\")", "T (2) REJECT ERR (info=\"9 invalid source\")",
                                        "T (2) REJECT ERR (info=\"3 acl\") 001:4711 002:12345 008:4670000001" + kDefaults}));

    // The protocol drivers' PDU dumps ask the mask and write the rows here.
    EXPECT_EQ(connector_logpdu(conn.cc), 0);
    connector_setflags(conn.c, 0, CF0_PDULOG);
    EXPECT_EQ(connector_logpdu(conn.cc), LOGPDU_FILE);
    connector_logpdu_connection(conn.cc, CONNECTOR_EVENT_DISCONNECT, 0, 0, "h", "1", nullptr);
    EXPECT_EQ(masked(logs, "pdu.smsc"), std::vector<std::string>{"T INFO     (smsc,2) Disconnected from h:1"});
    *connector_hooks() = connector_hooks_t{};
    zavtest::fill_empty_hook_slots();
    zavtest::engine_seams_reset();
    *connectorconv_hooks() = connectorconv_hooks_t{};
    zavtest::fill_empty_hook_slots();
}

// ---- PDU log ---------------------------------------------------------------------------------------

TEST(PduLog, ConnectionTexts) {
    struct Case {
        // An error of 0 is success, a positive one a ZRP error and a negative one a negated errno:
        // 10 ends in "ZRP error 10" and -111 in "errno 111".
        int event, incoming, error;
        const char *address, *port, *tls;
        const char *text;  // '@' stands for a hex digit of the thread id
    };
    // An address with a colon in it, such as ::1, is put in brackets to set it apart from the
    // port. Without a port the colon after the address goes too. A null address with a port still
    // prints ":2775", and an empty tls string counts as no encryption. The thread is named just
    // for connections that succeed.
    const Case cases[] = {
        {CONNECTOR_EVENT_CONNECT, 0, 0, "10.0.0.1", "2775", nullptr,
         "Connected to 10.0.0.1:2775, handled by thread @@@@@@@@@@@@@@@@"},
        {CONNECTOR_EVENT_CONNECT, 1, 0, "::1", "40000", "TLSv1.3",
         "Incoming connection from [::1]:40000 accepted, using SSL protocol `TLSv1.3', handled by thread "
         "@@@@@@@@@@@@@@@@"},
        {CONNECTOR_EVENT_CONNECT, 1, 10, "192.0.2.7", nullptr, nullptr,
         "Incoming connection from 192.0.2.7 rejected with ZRP error 10"},
        {CONNECTOR_EVENT_CONNECT, 0, -111, "smsc.example", "2775", nullptr,
         "Connection to smsc.example:2775 failed with errno 111"},
        {CONNECTOR_EVENT_CONNECT, 0, -5, nullptr, nullptr, nullptr, "Connection failed with errno 5"},
        {CONNECTOR_EVENT_CONNECT, 0, 0, nullptr, "2775", "", "Connected to :2775, handled by thread @@@@@@@@@@@@@@@@"},
        {CONNECTOR_EVENT_DISCONNECT, 1, 0, "2001:db8::5", "1", nullptr, "Disconnected from [2001:db8::5]:1"},
        {CONNECTOR_EVENT_DISCONNECT, 0, 0, nullptr, nullptr, nullptr, "Disconnected"},
    };
    for (const Case &k : cases) {
        vbuf_t t;
        vbuf_init0(&t);
        ASSERT_EQ(connector_logpdu_text(&t, k.event, k.incoming, k.error, k.address, k.port, k.tls), 0);
        EXPECT_TRUE(LogDir::like(vbuf_tostring(&t), k.text)) << vbuf_tostring(&t) << "\n  wanted " << k.text;
        vbuf_freeptr(&t);
    }
    vbuf_t t;
    vbuf_init0(&t);
    // An event other than connect and disconnect has no text: the call returns -1 and leaves the
    // buffer empty, and the file log then writes no line for it.
    EXPECT_EQ(connector_logpdu_text(&t, CONNECTOR_EVENT_LOGIN, 0, 0, "h", "1", nullptr), -1);
    EXPECT_EQ(vbuf_length(&t), 0);
    vbuf_freeptr(&t);
}

// The file line: level name, the child's display name and the text; written
// when the connector logs at DEBUG or has PDULOG.  PDULOGDB without a
// default profile warns once and is dropped.
TEST(PduLog, FileLinesAndTheWriteDecision) {
    LogDir logs;
    // With a default profile PDULOGDB would stay in force and the warning below would never come,
    // so the test stops here if an earlier one left a profile behind.
    ASSERT_EQ(globalprofile, nullptr);
    {
        Conn info("plain");
        EXPECT_EQ(connector_logpdu(info.cc), 0);
        EXPECT_EQ(connector_logpdu_connection(info.cc, CONNECTOR_EVENT_CONNECT, 0, 0, "h", "1", nullptr), 0);
        EXPECT_FALSE(logs.exists("pdu.plain"));
    }
    {
        Conn debug("debug", XLOG_DEBUG);
        EXPECT_EQ(connector_logpdu(debug.cc), LOGPDU_FILE);
    }
    Conn flagged("flagged");
    connector_setflags(flagged.c, 0, CF0_PDULOG);
    connector_setflags(flagged.c, 1, CF1_PDULOGDB);
    log_capture();
    EXPECT_EQ(connector_logpdu(flagged.cc), LOGPDU_FILE);
    // Asks a second time to show that the warning is not repeated. The first call removes
    // CF1_PDULOGDB from the connector, so later calls no longer see the flag, and the file log
    // goes on alone.
    EXPECT_EQ(connector_logpdu(flagged.cc), LOGPDU_FILE);
    pbuf_t *warned = log_get_captured();
    int warnings = 0;
    for (int i = 0; i < pbuf_size(warned); i++)
        if (std::string(static_cast<char *>(pbuf_getat(warned, i))) ==
            "connector_logpdu: (flagged,2) LOGPDUDB requires a default DB profile\n")
            warnings++;
    pbuf_free(warned);
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(connector_getflags(flagged.c, 1) & CF1_PDULOGDB, 0);

    connector_logpdu_connection(flagged.cc, CONNECTOR_EVENT_CONNECT, 1, 0, "10.1.1.1", "5000", nullptr);
    connector_logpdu_connection(flagged.cc, CONNECTOR_EVENT_DISCONNECT, 1, 0, "10.1.1.1", nullptr, nullptr);
    // SEND has no connection text, so these three calls leave two lines.
    connector_logpdu_connection(flagged.cc, CONNECTOR_EVENT_SEND, 1, 0, "10.1.1.1", nullptr, nullptr);
    const auto lines = masked(logs, "pdu.flagged");
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(LogDir::like(lines[0], "T INFO     (flagged,2) Incoming connection from 10.1.1.1:5000 accepted, "
                                       "handled by thread @@@@@@@@@@@@@@@@"))
        << lines[0];
    EXPECT_EQ(lines[1], "T INFO     (flagged,2) Disconnected from 10.1.1.1");
    // The analysis tools need the four-digit year.
    EXPECT_TRUE(LogDir::like(logs.lines("pdu.flagged")[0], "####-##-## ##:##:##.###### INFO     (*"));
}

// ---- SQL rows in MariaDB ------------------------------------------------------------------------------

class LogTables : public ::testing::Test {
protected:
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        scratch_ = std::make_unique<zavtest::ScratchDatabase>(srv_);
        ASSERT_TRUE(scratch_->ok());
        for (const char *ddl : kTables) ASSERT_TRUE(sql().exec(ddl)) << sql().error();
        base_ = std::make_unique<zavtest::ConfigBase>();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        // Set as soon as the database layer has been touched. If the test is skipped for lack of a
        // server, or an assertion above fails, TearDown returns at once and the smart pointers
        // release the rest.
        started_ = true;
        // The prefix zt_ has to match the table names in kTables, and the profile name the lookup
        // of "main" below.
        dynconf3_t *conf = base_->load("TABLE_PREFIX=zt_\nDBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=" + srv_.host +
                                       "\nPORT=" + srv_.port + "\nDBNAME=" + scratch_->name() +
                                       "\nUSERNAME=" + srv_.user + "\nPASSWORD=" + srv_.password + "\n>\n");
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(db_createall(conf), 0);
        globalprofile = db_findprofile("main");
        ASSERT_NE(globalprofile, nullptr);
    }
    void TearDown() override {
        if (!started_) return;
        // Cleared before db_destroy, so that it never points to a destroyed profile. The scratch
        // database goes last, after the profile that connects to it.
        globalprofile = nullptr;
        db_destroy();
        db_clear_registrars();
        base_.reset();
        scratch_.reset();
    }
    // Reads the rows through the scratch database's own client and not through the profile under
    // test, so a fault in that profile can't hide itself.
    zavtest::MysqlClient &sql() { return scratch_->client(); }

    // The columns accept NULL apart from the key, so a value the log leaves out can be told from
    // an empty one. The logid column counts up with each insert, which lets the first test sort by
    // the order of writing. The PDU table has no such column, so its test sorts by connector and
    // operation.
    static constexpr const char *kTables[] = {
        "CREATE TABLE zt_connectorlog (logid INTEGER AUTO_INCREMENT PRIMARY KEY, aclentrywhoid INTEGER, "
        "aclentrywhereid INTEGER, connector VARCHAR(255), deltime INTEGER, destaddr VARCHAR(64), "
        "destaddrton INTEGER, destaddrnpi INTEGER, endmsecs INTEGER, endsecs INTEGER, id BIGINT, imsi VARCHAR(64), "
        "instance INTEGER, messagelen INTEGER, messageidin VARCHAR(64), msgtype INTEGER, origid BIGINT, "
        "pduseq INTEGER, pduseqmax INTEGER, qpriority INTEGER, reason VARCHAR(255), remoteip VARCHAR(64), "
        "retcode INTEGER, scts DATETIME, senderts INTEGER, smscid VARCHAR(80), smscop INTEGER, "
        "sourceaddr VARCHAR(64), sourceaddrton INTEGER, sourceaddrnpi INTEGER, startmsecs INTEGER, "
        "startsecs INTEGER, username VARCHAR(64), vlr VARCHAR(32))",
        "CREATE TABLE zt_pdulog (created DATETIME, msecs INTEGER, rw CHAR(1), connector VARCHAR(255), "
        "instance INTEGER, operation TEXT, trn INTEGER, status INTEGER, pdu TEXT)",
    };

    zavtest::MysqlServer srv_;
    std::unique_ptr<zavtest::ScratchDatabase> scratch_;
    LogDir logs_;
    std::unique_ptr<zavtest::ConfigBase> base_;
    bool started_ = false;
};

// Only events of the connector's logdb_mask become rows; values holding
// quotes and backslashes arrive unchanged; repeated keys give one column.
TEST_F(LogTables, ConnectorLogRows) {
    Conn conn("it's \"quoted\"");
    // The mask has one bit for each event, found by shifting 1 by the event number; here RECEIVE
    // alone makes rows.
    conn.c->logdb_mask = 1 << CONNECTOR_EVENT_RECEIVE;
    conn.c->logmessage = 4;
    {
        mutex_hold u(conn.cc->userlock);
        conn.cc->remoteip = xstrdup("10.0.0.9");
    }
    QE *qe = message();
    qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "a'b\\c");
    qe_option_add(qe, ZRP_KEY_USERNAME, "o'neil");
    qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 2);
    // Added directly and twice, so the message holds the key two times. An INSERT that named the
    // column twice would fail, so the first value is taken and the second left out.
    zrp_option_add(&qe->oh, ZRP_KEY_IMSI, "first");
    zrp_option_add(&qe->oh, ZRP_KEY_IMSI, "second");
    connector_log_qe(conn.cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create2(LOGDATA_OK, 0, "it's ok"));
    qepdu_t *pdu = qepdu_create();
    pdu->seqno = 2;
    pdu->qe = qe;
    connector_log_qepdu(conn.cc, pdu, logdata_create1(LOGDATA_OK, 0));  // SEND: not in the mask
    qepdu_free(pdu);
    // Sets every bit, so the same SEND event that made no row above now makes the second one.
    conn.c->logdb_mask = -1;
    pdu = qepdu_create();
    pdu->seqno = 1;
    pdu->qe = qe;
    connector_log_qepdu(conn.cc, pdu, logdata_create2(0, 8, "bad"));
    qepdu_free(pdu);
    qe_free0(qe);

    const auto rows = sql().query(
        "SELECT instance, retcode, smscop, connector, remoteip, reason, id, sourceaddr, destaddr, messagelen, "
        "msgtype, qpriority, username, imsi, pduseq, pduseqmax, startsecs, scts IS NOT NULL "
        "FROM zt_connectorlog ORDER BY logid");
    ASSERT_EQ(rows.size(), 2u) << sql().error();
    const zavtest::SqlRow first = rows[0];
    EXPECT_EQ(first[0], "2");
    EXPECT_EQ(first[1], "0");
    EXPECT_EQ(first[2], "5");
    EXPECT_EQ(first[3], "it's \"quoted\"");
    EXPECT_EQ(first[4], "10.0.0.9");
    ASSERT_TRUE(first[5].has_value());
    // The reason column holds the start of the log line, up to the info text; the message fields
    // have columns of their own.
    EXPECT_TRUE(LogDir::like(LogDir::mask(*first[5]), "T (2) RECEIVE OK (info=\"0 it's ok\")")) << *first[5];
    EXPECT_EQ(first[6], "4711");
    EXPECT_EQ(first[7], "a'b\\c");
    EXPECT_EQ(first[8], "4670000001");
    EXPECT_EQ(first[9], "10");
    EXPECT_EQ(first[10], "1");
    EXPECT_EQ(first[11], "3");
    EXPECT_EQ(first[12], "o'neil");
    EXPECT_EQ(first[13], "first");
    EXPECT_EQ(first[14], std::nullopt);
    // NULL because the whole message was logged and not one of its PDUs. The total in the next
    // column comes from the message's option, so it is there all the same.
    EXPECT_EQ(first[15], "2");
    EXPECT_EQ(first[16], std::to_string(kStart));
    EXPECT_EQ(first[17], "1");
    EXPECT_EQ(rows[1][1], "8");
    EXPECT_EQ(rows[1][2], "4");
    EXPECT_EQ(rows[1][14], "1");
}

// A connector named a"b (and worse) with PDULOGDB: one row per connection
// event holding exactly that name, and a driver's operation row with its
// transaction number and status.
TEST_F(LogTables, PduLogRowsKeepNamesWithQuotes) {
    for (const char *name : {"a\"b", "o'hara\\x"}) {
        Conn conn(name);
        connector_setflags(conn.c, 1, CF1_PDULOGDB);
        // LOGPDU_DB alone: a profile exists, so the flag is kept, and at level INFO without PDULOG
        // nothing asks for the file.
        ASSERT_EQ(connector_logpdu(conn.cc), LOGPDU_DB);
        connector_logpdu_connection(conn.cc, CONNECTOR_EVENT_CONNECT, 0, 0, "10.0.0.1", "2775", nullptr);
        // The 1 marks a received PDU and becomes R in the rw column; 17 and 0 are its transaction
        // number and status.
        connector_logpdu_db(conn.cc, 1, 17, 0, "submit_sm_resp", "message_id:'x'");
        // Both -1 values mean that there is none and are stored as NULL, while the null PDU text
        // becomes an empty string.
        connector_logpdu_db(conn.cc, 0, -1, -1, "enquire_link", nullptr);
    }
    // Sorting by operation within a connector gives the connection text, enquire_link and
    // submit_sm_resp, in that order. The rows 0 to 2 therefore belong to the first name and 3 to 5
    // to the second, and row 5 is its submit_sm_resp.
    const auto rows = sql().query(
        "SELECT connector, instance, rw, operation, trn, status, pdu, created IS NOT NULL, msecs BETWEEN 0 AND 999 "
        "FROM zt_pdulog ORDER BY connector, operation");
    ASSERT_EQ(rows.size(), 6u) << sql().error();
    EXPECT_EQ(rows[0][0], "a\"b");
    EXPECT_EQ(rows[0][1], "2");
    EXPECT_EQ(rows[0][2], "W");
    ASSERT_TRUE(rows[0][3].has_value());
    EXPECT_TRUE(LogDir::like(*rows[0][3], "Connected to 10.0.0.1:2775, handled by thread @@@@@@@@@@@@@@@@")) << *rows[0][3];
    EXPECT_EQ(rows[0][4], std::nullopt);
    EXPECT_EQ(rows[0][5], std::nullopt);
    EXPECT_EQ(rows[0][6], "");
    EXPECT_EQ(rows[0][7], "1");
    EXPECT_EQ(rows[0][8], "1");
    EXPECT_EQ(rows[1], (zavtest::SqlRow{"a\"b", "2", "W", "enquire_link", std::nullopt, std::nullopt, "", "1", "1"}));
    EXPECT_EQ(rows[2], (zavtest::SqlRow{"a\"b", "2", "R", "submit_sm_resp", "17", "0", "message_id:'x'", "1", "1"}));
    EXPECT_EQ(rows[3][0], "o'hara\\x");
    EXPECT_EQ(rows[5][6], "message_id:'x'");
}

}  // namespace
