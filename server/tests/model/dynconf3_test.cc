// The configuration store: value types, the "server.cfg" reader, sections,
// INHERIT chains, environment overrides, source precedence and the swap of
// the current configuration.
#include "model/dynconf3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/url.h"
#include "base/xtime.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

void free_vbuf(void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); }
void free_url(void *p) { url_free(static_cast<url_t *>(p)); }

std::string str(const vbuf_t *v) { return v == nullptr ? std::string("<null>") : std::string(v->ptr, v->len); }

// The base directory is a scratch directory; the store is initialised per
// test so that the environment cache starts empty.
class DynConf3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_zavdir_ = zavdir;
    zavdir = xstrdup(dir_.path().c_str());
    zav_envp = nullptr;
    ASSERT_EQ(dynconf3_init(), 0);
  }
  void TearDown() override {
    dynconf3_destroy();
    zav_envp = nullptr;
    oqa_free(zavdir);
    zavdir = saved_zavdir_;
  }

  // Writes "server.cfg" and loads it.
  dynconf3_t *load(const std::string &text) {
    dir_.write("server.cfg", text);
    return dynconf3_new();
  }

  // Loads with the reader's report on standard error captured into *err.
  dynconf3_t *load_capturing(const std::string &text, std::string *err) {
    dir_.write("server.cfg", text);
    ::testing::internal::CaptureStderr();
    dynconf3_t *conf = dynconf3_new();
    *err = ::testing::internal::GetCapturedStderr();
    return conf;
  }

  void set_env(std::vector<std::string> entries) {
    env_strings_ = std::move(entries);
    env_.clear();
    for (auto &e : env_strings_) env_.push_back(e.data());
    env_.push_back(nullptr);
    dynconf3_set_environment(env_.data());
  }

  TmpDir dir_;
  char *saved_zavdir_ = nullptr;
  std::vector<std::string> env_strings_;
  std::vector<char *> env_;
};

// ---- key table -------------------------------------------------------------------

TEST_F(DynConf3Test, KeyTableHasEveryKindAndAliasesReportTheSecondName) {
  int per_kind[CONF_SECTION_COUNT] = {};
  std::vector<int> seen(CONF_NAME_COUNT, 0);
  for (int i = 0; i < confkeys_count; i++) {
    per_kind[confkeys_table[i].section_no]++;
    seen[confkeys_table[i].key]++;
  }
  EXPECT_EQ(confkeys_count, 432);
  const int expected[CONF_SECTION_COUNT] = {91, 306, 2, 11, 5, 8, 7, 2};
  for (int k = 0; k < CONF_SECTION_COUNT; k++) EXPECT_EQ(per_kind[k], expected[k]) << "kind " << k;
  int distinct = 0;
  for (int n = 1; n < CONF_NAME_COUNT; n++) {
    if (seen[n] > 0) {
      distinct++;
      EXPECT_NE(dynconf3_get_keyname(n), nullptr) << n;
    }
  }
  EXPECT_EQ(distinct, 426);
  EXPECT_EQ(dynconf3_get_keyname(CONF_DB_REPLICANAME), nullptr);
  EXPECT_EQ(dynconf3_get_keyname(CONF_DB_WRITE_CONCERN), nullptr);
  EXPECT_EQ(dynconf3_get_keyname(CONF_NO_NAME), nullptr);

  EXPECT_STREQ(dynconf3_get_keyname(CONF_LOGPDU), "PDULOG");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DCS_FOR_IA5), "DCS_FOR_GSM7");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_REPLACEPID), "REPLACEPID");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_GENERAL_CONNECTOR_LOGLEVEL), "CONNECTOR_LOGLEVEL");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_EBE_SOCKET_DIRECTORY), "EBE_SOCKET_DIR");
  EXPECT_EQ(dynconf3_get_entry(CONF_SERVICE_URL)->importance, CONF_MANDATORY);
  EXPECT_EQ(dynconf3_get_entry(CONF_TTLMESSAGE)->importance, CONF_UNUSED);

  // Both names of an alias are read into the one key.
  dynconf3_t *conf = load("LOGPDU=0\nPDULOG=1\nCONNECTOR c <\nDCS_FOR_GSM7=3\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_PDULOG, -1), 0);
  conf_section_t *c = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "c");
  EXPECT_EQ(dynconf3_section_get_long_value(c, CONF_CONNECTOR_DCS_FOR_IA5, -1), 3);
  dynconf3_discard(conf);
}

// The published key lists, by kind and value type: the names a file or the
// environment may use.  Kept here as a literal copy so that a key that moves
// to another type, kind or importance in the code's table shows up.
struct PublishedKeys {
  conf_section_no_t kind;
  conf_type_t type;
  const char *names;  // blank-separated
};

const PublishedKeys kPublishedKeys[] = {
    {CONF_SECTION_GENERAL, CONF_TYPE_ADDRESS,
      "TWINSITE_LISTEN TWINSITE_ME TWINSITE_PEER"},
    {CONF_SECTION_GENERAL, CONF_TYPE_BOOLEAN,
      "CONNECTORLOGDB DBCONFIG DEBUG DISABLE_CREDITS DISABLE_MESSAGEBODY "
      "DISABLE_MESSAGEOPTION LOGPDU LOGPDUDB LOGYEAR NOEXPIRE NOFLUSH "
      "NOLOGSERVER NOTIMESERVER PDULOG PDULOGDB PERMIT_LOCALHOST PERSISTDLRS "
      "PERSISTFILES ROUTELOGDB TTLMESSAGE USE_ZAVUSER_CREDIT UUID"},
    {CONF_SECTION_GENERAL, CONF_TYPE_CHARCODE,
      "DEFAULT_CHARCODE_TEXT"},
    {CONF_SECTION_GENERAL, CONF_TYPE_DATABASE_PROFILE,
      "DBPROFILE"},
    {CONF_SECTION_GENERAL, CONF_TYPE_DIRECTORY_NAME,
      "EBE_SOCKET_DIR"},
    {CONF_SECTION_GENERAL, CONF_TYPE_FILE_NAME,
      "BLACKLIST ROUTING SMPP_ESME_TO_UCP_MAP SMPP_NEC_TO_UCP_MAP SSL_KEYFILE "
      "UCP_MERR_TO_MERS_MAP WHITELIST"},
    {CONF_SECTION_GENERAL, CONF_TYPE_FLOAT,
      "DLR_DELAY PROFILING_THRESHOLD"},
    {CONF_SECTION_GENERAL, CONF_TYPE_INTEGER,
      "CMREXPIRE DLRSSIZE_REJECT DLR_EXPIRES_ERROR EXPIRE_INTERVAL "
      "KWSTORE_MAXENTRIES LOGFLUSHSIZE MAXTOTALQUEUESIZE "
      "MAXTOTALQUEUESIZE_SOFT ORPHANSSIZE TIME_OFFSET"},
    {CONF_SECTION_GENERAL, CONF_TYPE_LOGLEVEL,
      "CONNECTOR_LOGLEVEL DLR_LOGLEVEL LOGLEVEL SAT_LOGLEVEL"},
    {CONF_SECTION_GENERAL, CONF_TYPE_NON_NEGATIVE_INTEGER,
      "DLRSSIZE DLRVP DNSTHREADS EBE_SOCKET_PORT IDWINDOW KWSTORE_EXPIRES "
      "MERGE_EXPIRES NODEID PLUGIN_TIMEOUT REFRESH_SLEEP ROUTELOGSIZE "
      "THROTTLE_WARNING_LIMIT"},
    {CONF_SECTION_GENERAL, CONF_TYPE_NON_ZERO_INTEGER,
      "SHMKEY"},
    {CONF_SECTION_GENERAL, CONF_TYPE_SSL_VERSION,
      "SSL_MIN_PROTO"},
    {CONF_SECTION_GENERAL, CONF_TYPE_STATUS,
      "DLR_EXPIRES_STATUS"},
    {CONF_SECTION_GENERAL, CONF_TYPE_STRING,
      "BACKEND BACKEND_CONNECTORSTATE BACKEND_DLR BACKEND_KWSESSION "
      "BACKEND_KWSTORE BACKEND_QE BACKEND_QEINFO BACKEND_SAT BACKEND_SCTS "
      "BACKEND_SEQNO DEFAULT_CHARGE DLRMSG_BUFFERED DLRMSG_DELETED "
      "DLRMSG_DELIVERED DLRMSG_FAILED KWSTORE_ROTATE_SIZE LOGDB_EVENTS "
      "ROTATELOGS ROTATELOGS_DEBUG SERVERNAME SMPPTZ SPOOLDIR SSL_PASSWORD "
      "TABLE_PREFIX"},
    {CONF_SECTION_GENERAL, CONF_TYPE_CONNECTOR_NAME,
      "ROUTEDLR"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_ADDRESS,
      "ADDRESS SUBADDRESS"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_BOOLEAN,
      "ACISIONMODE ALLOWROUTE ALLOW_CUSTOM_OPTIONS_IN "
      "ALLOW_CUSTOM_OPTIONS_OUT ALLOW_INJECT_DLR ALLOW_MULTIPLE_RECIPIENTS "
      "ALLOW_QPRIORITY AUTOMATICTONNPI AUTOWAPPUSH_IN BATCH_USER_UPDATES "
      "BINARYMAPPING CACHE_USER_READS CDMA CDMA_NO_PORTS CHARCODE_CONVERT "
      "CHARGE_SENT_PDUS CMR CONNECTORLOGDB CSM DISABLE_UCS2_DOWNGRADE "
      "DLL_IGNORE_TRANSPORT_STATUS DLRIGNOREKEYWORD DLR_ERR_HEX "
      "DLR_IGNORE_RECEIPTED_MESSAGE_ID DLR_SUPPORT DLR_TO_SAME_IP DSN "
      "ENABLE_MESSAGEBODY ENABLE_MESSAGEOPTION ENABLE_UCS2_UPGRADE "
      "FAILOVER_ALL_TO_SELF FORCECLOSE GSMNOSCA GSMNOSCA_IN HEXID "
      "IGNOREMAXTOTALQUEUESIZE LOGPDU LOGPDUDB MERGE MERGE_IN MTBILLING "
      "NOBINARYMAPPING NOCHARGEFAILED NODLR NOUCS2MAPPING "
      "NOUSERMESSAGEREFERENCE NO_DISCONNECT_ON_EXPIRE PDULOG PDULOGDB "
      "PRESERVESAR PRE_SPLIT REJECT_EMPTY RELATIVE_DELTIME RELATIVE_VP "
      "REROUTE_ON_FAIL REVDLR REVDLR_IN SAVE_SMSCIDS SAVE_SMSCIDS_IN "
      "SAVE_SMSCIDS_OUT SET_DLR_TEXT SIMULATE SOURCEADDR_GSM "
      "SOURCEADDR_IN_DLR SPLIT SSL STATIC SUPPRESS_FAKE_DLR "
      "SUPPRESS_ZAVHEADERS SYSTEM_OPTIONS UCS2MAPPING UDHVIAOPTIONAL "
      "USEDELTIME USEPRIORITY USESENDER USESUBJECT USESUBUNIT "
      "USE_DCS4_FOR_8BIT USE_RESPONSE VIRTUAL"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_CHARCODE,
      "DEFAULT_CHARCODE DEFAULT_CHARCODE_TEXT DEFAULT_CHARCODE_TEXT_IN "
      "DEFAULT_CHARCODE_TEXT_OUT FORCE_CHARCODE MMS_TEXT_CHARSET"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_DATABASE_PROFILE,
      "DBPROFILE USERDB USERDB_FORCE"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_FILE_NAME,
      "BLACKLIST CHARGES ERRORCODE_MAP LIBRARY MAPPING REDIRECT_ROUTING "
      "RETRYSCHEME ROUTING SMPP_ESME_TO_UCP_EC_MAP SMPP_NEC_TO_UCP_MAP "
      "SSL_CAFILE SSL_KEYFILE UCP_MERR_TO_MERS_MAP UCP_TO_SMPP_MAP USERS "
      "USERS_FORCE WHITELIST"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_INTEGER,
      "DEFAULT_DLR DEFAULT_DLR_IN DEFAULT_DLR_OUT DEFAULT_QPRIORITY "
      "DEFAULT_SMSCOP ESMCLASS_CLEARMASK FORCE_DCS FORCE_DCS_TEXT FORCE_DLR "
      "FORCE_DLR_IN FORCE_DLR_OUT FORCE_REPLACEIFPRESENT MAXMESSAGELENGTH "
      "MAXQUEUESIZE MAXQUEUESIZE_SOFT MAX_VP MODEM_BPS OPS_MAXINCOMING "
      "OPS_MAXOUTGOING OPS_MAXPERSESSION SCAADDRNPI SCAADDRTON "
      "USSD_SERVICE_OP"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_LOGLEVEL,
      "DLR_LOGLEVEL LOGLEVEL"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_NON_NEGATIVE_INTEGER,
      "BILLING_PREFIX DCS_FOR_GSM7 DCS_FOR_IA5 DCS_FOR_LATIN1 DEFAULT_NT "
      "DEFAULT_VP DELAYFIRSTMESSAGE DLREXPIRES DLRMINMATCHLENGTH DLR_IDSTRIP "
      "DLR_TEXT_FORMAT FIRST_TRN FORCE_DESTPORT_IN FORCE_PRIORITY "
      "FORCE_SOURCEPORT_IN IDLETIMEOUT INSTANCES KEEPALIVE LOGMESSAGE "
      "LONGMESSAGE MAXFAILEDCONNECTS MAXFAILEDSLEEP MAXTRIES MESSAGELENGTH "
      "MESSAGES_PER_REQUEST MSGDELAY OPSENTEXPIRES OPS_MAXEXPIRED "
      "OPS_MAXOUTSTANDING OPS_MAXPENDING PERSISTENT_INSTANCES POLLRECEIVE "
      "RETRYTIME SMPP_KEY_FOR_IMSI SMPP_KEY_FOR_MCC SMPP_KEY_FOR_MNC "
      "SMPP_KEY_FOR_MNCMCC SMPP_KEY_FOR_MSC TCPSOURCEPORT THROUGHPUT "
      "THROUGHPUT_IN THROUGHPUT_OUT WAITBEFORECONNECT WAITDELAY"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_SSL_VERSION,
      "SSL_MIN_PROTO"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_STATUS,
      "DLR_EXPIRES_STATUS"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_OPTIONAL_STRING,
      "FORCE_SERVICETYPE FORCE_SERVICETYPE_IN PASSWORD USERNAME XAUTH"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_STRING,
      "ACCESS ADDRESSRANGE ARCOR_MOD AUTHCODE AUTHNPI AUTHTON "
      "DEFAULT_DLRADDRESS DEFAULT_DLRPID DEFAULT_MSGTYPE DEFAULT_PROTOCOLID "
      "DEFAULT_SOURCEADDR DEFAULT_SOURCEADDR_IN DESTFULLNAME DOMAIN "
      "ERROR_LIMIT FLOOD FORCE_DESTADDR FORCE_DESTADDR_IN FORCE_MESSAGE "
      "FORCE_PROTOCOLID FORCE_SOURCEADDR FORCE_SOURCEADDR_IN FORCE_VP "
      "GSMSTORE INITSTRING INTERFACEVERSION LIBRARY_CONFIG LOCALDOMAINS "
      "LOCALIPS LOGDB_EVENTS LONGMODE MASQUERADE MESSAGEID_PREFIX "
      "MIMEBOUNDARY MODE MODEM MSGRETRYTIME NOTE NOTIFY ORIGIN PARSEMESSAGE "
      "PLUGIN PREFIX PROMPT PROTOCOL PROXY PROXYRAW QUEUE_USER "
      "QUOTEDREPLY_SEPARATOR QUOTEDSUBJECT REGEXP_DESTADDR REGEXP_DESTADDR_IN "
      "REGEXP_KEYWORD REGEXP_MESSAGE REGEXP_SOURCEADDR REGEXP_SOURCEADDR_IN "
      "REMOVEPREFIX REMOVEPREFIX_SOURCEADDR REPLACEPID REPLACEPREFIX "
      "REPLACEPREFIX_IN REPLACEPREFIX_SOURCEADDR REPLACEPREFIX_SOURCEADDR_IN "
      "REQUIREPREFIX REQUIREPREFIX_SOURCEADDR ROTATELOGS SATPOOL_CREATE "
      "SATPOOL_CREATE_IN SATPOOL_LOOKUP SATPOOL_LOOKUP_IN SCAADDR "
      "SENDERADDRESS SEPARATOR SERVICETYPE SMPPTZ SOURCEFULLNAME SSL_PASSWORD "
      "SUBJECT SYSTEMTYPE SYSTEM_ID TCPSOURCEIP TLS TYPE URLHANDLER "
      "VALID_DESTADDR_IN VASID VASPID WAITFOR WINDOWSIZE XAUTHPASSWORD "
      "XAUTHUSERNAME"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_CONNECTOR_NAME,
      "COPY_TO DLR_FAILOVER DYNAMIC_DLR_ROUTE FAILOVER FAILOVER_ALL INHERIT "
      "REDIRECT ROUTE ROUTEDLR"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_TON,
      "AUTOMATICTONNPI_ALPHANUMERIC_TON AUTOMATICTONNPI_DEFAULT_TON "
      "AUTOMATICTONNPI_SHORTCODE_TON DEFAULT_DESTADDRTON "
      "DEFAULT_DESTADDRTON_IN DEFAULT_SOURCEADDRTON DEFAULT_SOURCEADDRTON_IN "
      "FORCE_DESTADDRTON FORCE_DESTADDRTON_IN FORCE_SOURCEADDRTON "
      "FORCE_SOURCEADDRTON_IN"},
    {CONF_SECTION_CONNECTOR, CONF_TYPE_NPI,
      "AUTOMATICTONNPI_ALPHANUMERIC_NPI AUTOMATICTONNPI_DEFAULT_NPI "
      "AUTOMATICTONNPI_SHORTCODE_NPI DEFAULT_DESTADDRNPI "
      "DEFAULT_DESTADDRNPI_IN DEFAULT_SOURCEADDRNPI DEFAULT_SOURCEADDRNPI_IN "
      "FORCE_DESTADDRNPI FORCE_DESTADDRNPI_IN FORCE_SOURCEADDRNPI "
      "FORCE_SOURCEADDRNPI_IN"},
    {CONF_SECTION_CONNECTORGROUP, CONF_TYPE_STRING,
      "CONNECTOR TYPE"},
    {CONF_SECTION_DB, CONF_TYPE_ADDRESS,
      "ADDRESS"},
    {CONF_SECTION_DB, CONF_TYPE_NON_NEGATIVE_INTEGER,
      "INSTANCES"},
    {CONF_SECTION_DB, CONF_TYPE_PORT,
      "PORT"},
    {CONF_SECTION_DB, CONF_TYPE_STRING,
      "CREDIT_SERVICE DBNAME HOST PASSWORD PLUGIN SOCKET TYPE USERNAME"},
    {CONF_SECTION_DOMAIN, CONF_TYPE_INTEGER,
      "MAILSPERMINUTE MAILSPERSESSION RETRYTIME SESSIONS"},
    {CONF_SECTION_DOMAIN, CONF_TYPE_PORT,
      "PORT"},
    {CONF_SECTION_PLUGIN, CONF_TYPE_ADDRESS,
      "URL"},
    {CONF_SECTION_PLUGIN, CONF_TYPE_BOOLEAN,
      "GENERATE_TPDU"},
    {CONF_SECTION_PLUGIN, CONF_TYPE_FILE_NAME,
      "LIBRARY"},
    {CONF_SECTION_PLUGIN, CONF_TYPE_INTEGER,
      "OFFSET"},
    {CONF_SECTION_PLUGIN, CONF_TYPE_NON_NEGATIVE_INTEGER,
      "INSTANCES"},
    {CONF_SECTION_PLUGIN, CONF_TYPE_OPTIONAL_STRING,
      "CONNECTORS"},
    {CONF_SECTION_PLUGIN, CONF_TYPE_STRING,
      "CONFIG DBPROFILE"},
    {CONF_SECTION_SATPOOL, CONF_TYPE_BOOLEAN,
      "IGNORE_DESTADDR QUOTEDREPLY RANDOM SOFTFAIL THREADED"},
    {CONF_SECTION_SATPOOL, CONF_TYPE_INTEGER,
      "EXPIRE"},
    {CONF_SECTION_SATPOOL, CONF_TYPE_STRING,
      "ADDRESSRANGE"},
    {CONF_SECTION_SERVICE, CONF_TYPE_ADDRESS,
      "URL"},
    {CONF_SECTION_SERVICE, CONF_TYPE_NON_NEGATIVE_INTEGER,
      "INSTANCES"},
};

TEST_F(DynConf3Test, KeyTableMatchesThePublishedListsRowForRow) {
  using Row = std::pair<int, std::string>;  // kind, name
  const std::set<Row> mandatory = {{CONF_SECTION_CONNECTORGROUP, "CONNECTOR"},
                                   {CONF_SECTION_DB, "TYPE"},
                                   {CONF_SECTION_SATPOOL, "ADDRESSRANGE"},
                                   {CONF_SECTION_SERVICE, "URL"}};
  const std::set<Row> unused = {
      {CONF_SECTION_GENERAL, "LOGFLUSHSIZE"},        {CONF_SECTION_GENERAL, "NOTIMESERVER"},
      {CONF_SECTION_GENERAL, "TTLMESSAGE"},          {CONF_SECTION_CONNECTOR, "DEFAULT_CHARCODE"},
      {CONF_SECTION_CONNECTOR, "MSGRETRYTIME"},      {CONF_SECTION_CONNECTOR, "OPS_MAXINCOMING"},
      {CONF_SECTION_CONNECTOR, "OPS_MAXOUTGOING"},   {CONF_SECTION_CONNECTOR, "OPS_MAXPERSESSION"},
      {CONF_SECTION_CONNECTOR, "PREFIX"},            {CONF_SECTION_CONNECTOR, "QUEUE_USER"},
      {CONF_SECTION_CONNECTOR, "UCS2MAPPING"}};
  std::map<Row, std::pair<int, int>> want;  // type, importance
  for (const auto &g : kPublishedKeys) {
    std::istringstream names(g.names);
    std::string name;
    while (names >> name) {
      Row row{g.kind, name};
      int importance = mandatory.count(row) ? CONF_MANDATORY : unused.count(row) ? CONF_UNUSED : CONF_OPTIONAL;
      EXPECT_TRUE(want.emplace(row, std::make_pair(static_cast<int>(g.type), importance)).second) << name;
    }
  }
  ASSERT_EQ(want.size(), 432u);

  std::map<Row, std::pair<int, int>> got;
  for (int i = 0; i < confkeys_count; i++) {
    const conf_keydef_t &r = confkeys_table[i];
    EXPECT_TRUE(got.emplace(Row{r.section_no, r.name}, std::make_pair(static_cast<int>(r.type),
                                                                       static_cast<int>(r.importance)))
                    .second)
        << r.name;
  }
  for (const auto &[row, ti] : want) {
    auto it = got.find(row);
    if (it == got.end()) {
      ADD_FAILURE() << "kind " << row.first << " key " << row.second << " is not registered";
    } else {
      EXPECT_EQ(it->second, ti) << "kind " << row.first << " key " << row.second << ": type, importance";
    }
  }
  for (const auto &[row, ti] : got) {
    EXPECT_TRUE(want.count(row)) << "kind " << row.first << " key " << row.second << " is not published";
  }

  // What the store built from the rows: every number carries its row's type
  // and importance, and only the published aliases share a number.
  const std::set<Row> first_of_alias = {{CONF_SECTION_GENERAL, "LOGPDU"},
                                        {CONF_SECTION_GENERAL, "LOGPDUDB"},
                                        {CONF_SECTION_CONNECTOR, "LOGPDU"},
                                        {CONF_SECTION_CONNECTOR, "LOGPDUDB"},
                                        {CONF_SECTION_CONNECTOR, "DCS_FOR_IA5"},
                                        {CONF_SECTION_CONNECTOR, "DEFAULT_PROTOCOLID"}};
  std::map<int, int> rows_per_number;
  for (int i = 0; i < confkeys_count; i++) {
    const conf_keydef_t &r = confkeys_table[i];
    SCOPED_TRACE(r.name);
    rows_per_number[r.key]++;
    const conf_entry_t *e = dynconf3_get_entry(r.key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, r.type);
    EXPECT_EQ(e->importance, r.importance);
    if (!first_of_alias.count(Row{r.section_no, r.name})) {
      EXPECT_STREQ(dynconf3_get_keyname(r.key), r.name);
    }
  }
  int shared = 0;
  for (const auto &[number, n] : rows_per_number) {
    EXPECT_LE(n, 2) << number;
    if (n == 2) shared++;
  }
  EXPECT_EQ(shared, 6);
  EXPECT_EQ(CONF_PDULOG, CONF_LOGPDU);
  EXPECT_EQ(CONF_PDULOGDB, CONF_LOGPDUDB);
  EXPECT_EQ(CONF_CONNECTOR_PDULOG, CONF_CONNECTOR_LOGPDU);
  EXPECT_EQ(CONF_CONNECTOR_PDULOGDB, CONF_CONNECTOR_LOGPDUDB);
  EXPECT_EQ(CONF_CONNECTOR_DCS_FOR_GSM7, CONF_CONNECTOR_DCS_FOR_IA5);
  EXPECT_EQ(CONF_CONNECTOR_REPLACEPID, CONF_CONNECTOR_DEFAULT_PROTOCOLID);

  // Section type words, in the order an opener is matched against them.
  const char *words[] = {"CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE"};
  for (int k = 1; k < CONF_SECTION_COUNT; k++) {
    EXPECT_STREQ(confkeys_section_word(static_cast<conf_section_no_t>(k)), words[k - 1]);
    EXPECT_EQ(confkeys_section_by_word(words[k - 1]), k);
  }
  EXPECT_EQ(confkeys_section_word(CONF_SECTION_GENERAL), nullptr);
  EXPECT_EQ(confkeys_section_by_word("connector"), -1);
}

// ---- value types -----------------------------------------------------------------

struct TypeCase {
  const char *section;  // opener line or "" for a general key
  const char *line;     // the key line
  conf_name_t key;
  bool loads;
  long long_value;      // checked for integer-like keys
  const char *text;     // checked when not null: the stored text ("@" = base directory)
};

class DynConf3TypeTest : public DynConf3Test, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(DynConf3TypeTest, ValueIsCheckedAndStoredByType) {
  const TypeCase &tc = GetParam();
  dir_.write("routes", "x\n");
  ::mkdir(dir_.file("adir").c_str(), 0700);
  std::string text = std::string(tc.section) + (tc.section[0] ? "\n" : "") + tc.line + "\n" +
                     (tc.section[0] ? ">\n" : "");
  std::string err;
  dynconf3_t *conf = load_capturing(text, &err);
  ASSERT_EQ(conf != nullptr, tc.loads) << tc.line << "\n" << err;
  if (conf == nullptr) {
    EXPECT_NE(err.find("Parse failed on row"), std::string::npos) << err;
    return;
  }
  const conf_section_t *s = nullptr;
  if (tc.section[0]) {
    char type[32], name[64];
    ASSERT_EQ(sscanf(tc.section, "%31s %63s", type, name), 2);
    int kind = confkeys_section_by_word(type);
    s = dynconf3_find_section(conf, static_cast<conf_section_no_t>(kind), name);
    ASSERT_NE(s, nullptr);
  }
  int found = 0;
  long lv = s ? dynconf3_section_get_long_value_or_empty(s, tc.key, -99999, &found)
              : dynconf3_get_long_value(conf, tc.key, -99999);
  if (!s) found = lv != -99999;
  EXPECT_TRUE(found) << tc.line;
  if (tc.text == nullptr) {
    EXPECT_EQ(lv, tc.long_value) << tc.line;
  } else {
    vbuf_t *v = nullptr;
    if (s) {
      dynconf3_section_get_string_value(s, tc.key, &v);
    } else {
      dynconf3_get_string_value(conf, tc.key, &v);
    }
    std::string want = tc.text;
    if (!want.empty() && want[0] == '@') want = dir_.path() + want.substr(1);
    EXPECT_EQ(str(v), want) << tc.line;
    vbuf_destroy(v);
  }
  dynconf3_discard(conf);
}

INSTANTIATE_TEST_SUITE_P(
    Types, DynConf3TypeTest,
    ::testing::Values(
        // BOOLEAN: only "0" is false; no value and empty text are true.
        TypeCase{"", "DEBUG=0", CONF_DEBUG, true, 0, nullptr},
        TypeCase{"", "DEBUG=no", CONF_DEBUG, true, 1, nullptr},
        TypeCase{"", "DEBUG=false", CONF_DEBUG, true, 1, nullptr},
        TypeCase{"", "DEBUG=", CONF_DEBUG, true, 1, nullptr},
        TypeCase{"", "DEBUG", CONF_DEBUG, true, 1, nullptr},
        // INTEGER: strtol base 0, whole text, no extremes.
        TypeCase{"", "TIME_OFFSET=0x1F", CONF_TIME_OFFSET, true, 31, nullptr},
        TypeCase{"", "TIME_OFFSET=010", CONF_TIME_OFFSET, true, 8, nullptr},
        TypeCase{"", "TIME_OFFSET=-5", CONF_TIME_OFFSET, true, -5, nullptr},
        TypeCase{"", "TIME_OFFSET=", CONF_TIME_OFFSET, true, 0, nullptr},
        TypeCase{"", "TIME_OFFSET=12abc", CONF_TIME_OFFSET, false, 0, nullptr},
        TypeCase{"", "TIME_OFFSET=9223372036854775807", CONF_TIME_OFFSET, false, 0, nullptr},
        TypeCase{"", "TIME_OFFSET=-9223372036854775808", CONF_TIME_OFFSET, false, 0, nullptr},
        TypeCase{"", "TIME_OFFSET=99999999999999999999", CONF_TIME_OFFSET, false, 0, nullptr},
        TypeCase{"", "TIME_OFFSET", CONF_TIME_OFFSET, false, 0, nullptr},
        // NON_NEGATIVE_INTEGER and NON_ZERO_INTEGER.
        TypeCase{"", "DNSTHREADS=0", CONF_DNSTHREADS, true, 0, nullptr},
        TypeCase{"", "DNSTHREADS=-1", CONF_DNSTHREADS, false, 0, nullptr},
        TypeCase{"", "SHMKEY=0x98548131", CONF_SHMKEY, true, 0x98548131L, nullptr},
        TypeCase{"", "SHMKEY=0", CONF_SHMKEY, false, 0, nullptr},
        // TON and NPI: integers from 0 to 255.
        TypeCase{"CONNECTOR c <", "DEFAULT_DESTADDRTON=255", CONF_CONNECTOR_DEFAULT_DESTADDRTON, true, 255, nullptr},
        TypeCase{"CONNECTOR c <", "DEFAULT_DESTADDRTON=256", CONF_CONNECTOR_DEFAULT_DESTADDRTON, false, 0, nullptr},
        TypeCase{"CONNECTOR c <", "FORCE_SOURCEADDRNPI=-1", CONF_CONNECTOR_FORCE_SOURCEADDRNPI, false, 0, nullptr},
        TypeCase{"CONNECTOR c <", "FORCE_SOURCEADDRNPI=0x09", CONF_CONNECTOR_FORCE_SOURCEADDRNPI, true, 9, nullptr},
        // FLOAT: strtod, trailing text ignored, range errors refused.
        TypeCase{"", "DLR_DELAY=2.5abc", CONF_DLR_DELAY, true, 0, "2.5abc"},
        TypeCase{"", "DLR_DELAY=1e999", CONF_DLR_DELAY, false, 0, nullptr},
        // CHARCODE: names and numbers; an unknown name is stored as 0.
        TypeCase{"", "DEFAULT_CHARCODE_TEXT=ucs-2", CONF_DEFAULT_CHARCODE_TEXT, true, 4, nullptr},
        TypeCase{"", "DEFAULT_CHARCODE_TEXT=utf-8", CONF_DEFAULT_CHARCODE_TEXT, true, 32, nullptr},
        TypeCase{"", "DEFAULT_CHARCODE_TEXT=7", CONF_DEFAULT_CHARCODE_TEXT, true, 7, nullptr},
        TypeCase{"", "DEFAULT_CHARCODE_TEXT=KOI8", CONF_DEFAULT_CHARCODE_TEXT, true, 0, nullptr},
        // LOGLEVEL: exact names, anything else WARNING.
        TypeCase{"", "LOGLEVEL=DEBUG2", CONF_LOGLEVEL, true, 6, nullptr},
        TypeCase{"", "LOGLEVEL=debug", CONF_LOGLEVEL, true, 3, nullptr},
        // PORT: a number or a TCP service name.
        TypeCase{"DB main <\nTYPE=mysql", "PORT=3306", CONF_DB_PORT, true, 3306, nullptr},
        TypeCase{"DB main <\nTYPE=mysql", "PORT=smtp", CONF_DB_PORT, true, 25, nullptr},
        TypeCase{"DB main <\nTYPE=mysql", "PORT=no-such-service", CONF_DB_PORT, false, 0, nullptr},
        TypeCase{"DB main <\nTYPE=mysql", "PORT=", CONF_DB_PORT, false, 0, nullptr},
        // SSL_VERSION: exact names.
        TypeCase{"", "SSL_MIN_PROTO=TLS1_2", CONF_SSL_MIN_PROTO, true, 0x0303, nullptr},
        TypeCase{"", "SSL_MIN_PROTO=tls1_2", CONF_SSL_MIN_PROTO, false, 0, nullptr},
        // STATUS: names in any case or numbers; unknown words become 11.
        TypeCase{"", "DLR_EXPIRES_STATUS=delivered", CONF_DLR_EXPIRES_STATUS, true, 1, nullptr},
        TypeCase{"", "DLR_EXPIRES_STATUS=Failed", CONF_DLR_EXPIRES_STATUS, true, 3, nullptr},
        TypeCase{"", "DLR_EXPIRES_STATUS=whatever", CONF_DLR_EXPIRES_STATUS, true, 11, nullptr},
        // Strings; an OPTIONAL_STRING may stand alone, a STRING may not.
        TypeCase{"", "SERVERNAME=a b  c", CONF_SERVERNAME, true, 0, "a b  c"},
        TypeCase{"", "SERVERNAME=", CONF_SERVERNAME, true, 0, ""},
        TypeCase{"", "SERVERNAME", CONF_SERVERNAME, false, 0, nullptr},
        TypeCase{"CONNECTOR c <", "USERNAME", CONF_CONNECTOR_USERNAME, true, 0, ""},
        TypeCase{"", "DBPROFILE=main", CONF_DBPROFILE, true, 0, "main"},
        TypeCase{"", "ROUTEDLR=smsc-1", CONF_ROUTEDLR, true, 0, "smsc-1"},
        // DIRECTORY_NAME and FILE_NAME: under the base directory, no trailing "/".
        TypeCase{"", "EBE_SOCKET_DIR=sock///", CONF_EBE_SOCKET_DIRECTORY, true, 0, "@/sock"},
        TypeCase{"", "EBE_SOCKET_DIR=/var/run/x/", CONF_EBE_SOCKET_DIRECTORY, true, 0, "/var/run/x"},
        TypeCase{"", "EBE_SOCKET_DIR=/", CONF_EBE_SOCKET_DIRECTORY, true, 0, "/"},
        TypeCase{"", "ROUTING=routes", CONF_ROUTING, true, 0, "@/routes"},
        TypeCase{"", "ROUTING=missing", CONF_ROUTING, false, 0, nullptr},
        TypeCase{"", "ROUTING=adir/", CONF_ROUTING, false, 0, nullptr},
        // ADDRESS: the text is kept; an unparsable one is stored with a warning.
        TypeCase{"", "TWINSITE_PEER=http://peer:8080/x", CONF_TWINSITE_PEER, true, 0, "http://peer:8080/x"},
        TypeCase{"", "TWINSITE_PEER=[::1]x", CONF_TWINSITE_PEER, true, 0, "[::1]x"}));

TEST_F(DynConf3Test, AddressKeepsAParsedUrlAndAnEmptyReferenceWhenItDoesNotParse) {
  dynconf3_t *conf = load("TWINSITE_PEER=http://u:pw@peer:8080/x\nTWINSITE_ME=[::1]x\n");
  ASSERT_NE(conf, nullptr);
  refcounter_t *rc = dynconf3_get_url_value(conf, CONF_TWINSITE_PEER);
  ASSERT_NE(rc, nullptr);
  void *payload = nullptr;
  refobj_t *obj = refcounter_get(rc, &payload);
  ASSERT_NE(obj, nullptr);
  auto *u = static_cast<url_t *>(payload);
  EXPECT_EQ(str(&u->host), "peer");
  EXPECT_EQ(str(&u->port), "8080");
  refobj_release(obj);

  refcounter_t *bad = dynconf3_get_url_value(conf, CONF_TWINSITE_ME);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(refcounter_get(bad, &payload), nullptr);
  EXPECT_EQ(dynconf3_get_url_value(conf, CONF_TWINSITE_LISTEN), nullptr);
  EXPECT_EQ(dynconf3_get_url_value(nullptr, CONF_TWINSITE_PEER), nullptr);
  dynconf3_discard(conf);
}

// ---- lines -------------------------------------------------------------------------

// Every kind of refused line stops the load and is reported with its row.
TEST_F(DynConf3Test, BadLinesFailTheLoadWithTheirRowNumber) {
  struct Bad {
    const char *line;
    const char *shown;  // how the report quotes it
  } cases[] = {
      {"FOO x <", "FOO x <"},                            // unknown section type
      {"connector smsc1 <", "connector smsc1 <"},        // lower-case opener
      {"MAXTOTALQUEUESIZE = 5", "MAXTOTALQUEUESIZE = 5"}, // blank before "="
      {"NOSUCHKEY=1", "NOSUCHKEY=1"},                    // unknown key
      {"DNSTHREADS=many", "DNSTHREADS=many"},            // rejected value
      {"SPOOLDIR", "SPOOLDIR"},                          // value required
      {"  LOGLEVEL=INFO", "  LOGLEVEL=INFO"},            // leading blanks are part of the key
  };
  for (const Bad &b : cases) {
    std::string err;
    dynconf3_t *conf = load_capturing(std::string("# header\n\nLOGLEVEL=INFO\n") + b.line + "\nDEBUG=1\n", &err);
    EXPECT_EQ(conf, nullptr) << b.line;
    std::string want = "Parse failed on row 4 in file " + dir_.file("server.cfg") + ": `" + b.shown + "'";
    EXPECT_NE(err.find(want), std::string::npos) << err;
    dynconf3_discard(conf);
  }
}

TEST_F(DynConf3Test, CommentsOpenersAndClosers) {
  dynconf3_t *conf = load(
      "# a comment line\n"
      "=ignored\n"
      "SERVERNAME=a#b\n"
      "SPOOLDIR=x # y # z\n"
      "CONNECTOR smsc1 < # the first one\n"
      "MAXTRIES=3 # three tries\n"
      "NOTE=#hash\n"
      "USESENDER # no value\n"
      "> trailing text\n"
      "TABLE_PREFIX=zav_\n");
  ASSERT_NE(conf, nullptr);
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, CONF_SERVERNAME, &v);
  EXPECT_EQ(str(v), "a#b");
  dynconf3_get_string_value(conf, CONF_SPOOLDIR, &v);
  EXPECT_EQ(str(v), "x # y");
  dynconf3_get_string_value(conf, CONF_TABLE_PREFIX, &v);
  EXPECT_EQ(str(v), "zav_");
  conf_section_t *s = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smsc1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_MAXTRIES, 0), 3);
  EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_USESENDER, 0), 1);
  dynconf3_section_get_string_value(s, CONF_CONNECTOR_NOTE, &v);
  EXPECT_EQ(str(v), "#hash");
  EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "SMSC1"), nullptr);  // names are case-sensitive
  vbuf_destroy(v);
  dynconf3_discard(conf);
}

TEST_F(DynConf3Test, AVeryLongValueLineIsReadWhole) {
  std::string longvalue(200000, 'a');
  longvalue[1000] = ' ';
  dynconf3_t *conf = load("SERVERNAME=" + longvalue + "\nSPOOLDIR=" + longvalue + "  # c\n");
  ASSERT_NE(conf, nullptr);
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, CONF_SERVERNAME, &v);
  EXPECT_EQ(str(v), longvalue);
  dynconf3_get_string_value(conf, CONF_SPOOLDIR, &v);
  EXPECT_EQ(str(v), longvalue);
  vbuf_destroy(v);
  dynconf3_discard(conf);
}

TEST_F(DynConf3Test, MissingServerCfgFailsTheLoad) { EXPECT_EQ(dynconf3_new(), nullptr); }

TEST_F(DynConf3Test, UnusedKeyIsAcceptedAndDropped) {
  dynconf3_t *conf = load("TTLMESSAGE=1\nCONNECTOR c <\nQUEUE_USER=x\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_TTLMESSAGE, -1), -1);
  dynconf3_discard(conf);
}

TEST_F(DynConf3Test, MissingMandatoryKeyFailsTheLoad) {
  EXPECT_EQ(load("DB main <\nHOST=localhost\nDBNAME=zav\n>\n"), nullptr);
  EXPECT_EQ(load("CONNECTORGROUP g <\nTYPE=x\n>\n"), nullptr);
  EXPECT_EQ(load("SERVICE s <\nINSTANCES=1\n>\n"), nullptr);
  // Inherited values do not count; CONNECTOR sections have no mandatory keys.
  dynconf3_t *conf = load("DB main <\nTYPE=mysql\n>\nSATPOOL p <\nADDRESSRANGE=1-9\n>\nCONNECTOR c <\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(dynconf3_verify_mandatory_options(conf), 0);
  dynconf3_discard(conf);
}

// What an operator reads in the log about refused and doubtful values.
TEST_F(DynConf3Test, ValueMessagesNameTheKeyAsWritten) {
  zavtest::LogDir log;
  EXPECT_EQ(load("CONNECTOR c <\nFORCE_DESTADDRTON_1=256\n>\n"), nullptr);
  EXPECT_EQ(load("ROUTING=nofile\n"), nullptr);
  EXPECT_EQ(load("NOSUCH=1\n"), nullptr);
  EXPECT_EQ(load("CONNECTOR c <\nWINDOWSIZE\n>\n"), nullptr);
  dynconf3_t *conf = load("DEFAULT_CHARCODE_TEXT=KOI8\nDLR_EXPIRES_STATUS=soon\nTTLMESSAGE\nDB d <\nHOST=x\n>\n");
  EXPECT_EQ(conf, nullptr);
  logserver_flush();
  std::string text = log.read("general");
  for (const char *want : {
           "ERROR    conf_entry_set: option `FORCE_DESTADDRTON_1' has invalid integer value `256' (parsed as 256)",
           "ERROR    conf_entry_set: option `ROUTING' refers to file `",
           "/nofile', which cannot be opened (errno=2)",
           "INFO     dc3_add_value: unknown keyword `NOSUCH'",
           "WARNING  conf_entry_set: option `WINDOWSIZE' cannot be empty",
           "ERROR    conf_entry_set: option `DEFAULT_CHARCODE_TEXT' has invalid value `KOI8'",
           "ERROR    conf_entry_set: option `DLR_EXPIRES_STATUS' has invalid value `soon'",
           "INFO     dc3_add_value: keyword `TTLMESSAGE' is no longer used and can safely be removed from the "
           "configuration",
           "INFO     dynconf3_verify_mandatory_options: section `d' is missing the mandatory option `TYPE'",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// ---- repeated keys -----------------------------------------------------------------

TEST_F(DynConf3Test, RepeatedKeysAccumulateInOrder) {
  dynconf3_t *conf = load(
      "CONNECTORGROUP g <\nCONNECTOR_1=a\nCONNECTOR_2=b\nCONNECTOR=c\nCONNECTOR_=d\n>\n"
      "CONNECTORGROUP h <\nCONNECTOR=x\n>\n"
      "CONNECTORGROUP g <\nCONNECTOR_0x10=e\n>\n");
  ASSERT_NE(conf, nullptr);
  conf_section_t *g = dynconf3_find_section(conf, CONF_SECTION_CONNECTORGROUP, "g");
  pbuf_t *list = pbuf_create(4, 0, free_vbuf);
  dynconf3_section_append_pbuf(g, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, list);
  std::vector<std::string> got;
  for (int i = 0; i < pbuf_size(list); i++) got.push_back(str(static_cast<vbuf_t *>(pbuf_getat(list, i))));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The single-value getter takes the first.
  vbuf_t *v = nullptr;
  dynconf3_section_get_string_value(g, CONF_CONNECTORGROUP_CONNECTOR, &v);
  EXPECT_EQ(str(v), "a");
  vbuf_destroy(v);
  pbuf_free(list);
  // A suffix that is not a number is part of the name.
  EXPECT_EQ(load("CONNECTORGROUP g <\nCONNECTOR_x=a\n>\n"), nullptr);
  dynconf3_discard(conf);
}

// ---- inheritance -------------------------------------------------------------------

TEST_F(DynConf3Test, SectionInheritsTwiceRemoved) {
  dynconf3_t *conf = load(
      "CONNECTOR a <\nINHERIT=b\nNOTIFY=a1\n>\n"
      "CONNECTOR b <\nINHERIT=c\nMAXTRIES=2\nNOTIFY=b1\n>\n"
      "CONNECTOR c <\nMAXTRIES=1\nKEEPALIVE=7\nNOTIFY=c1\nNOTIFY=c2\nADDRESS=smsc:2775\n>\n");
  ASSERT_NE(conf, nullptr);
  conf_section_t *a = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "a");
  EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_KEEPALIVE, 0), 7);
  EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_MAXTRIES, 0), 2);  // nearest wins
  EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(a, CONF_CONNECTOR_KEEPALIVE, -1), -1);
  int found = -1;
  EXPECT_EQ(dynconf3_section_get_long_value_or_empty(a, CONF_CONNECTOR_WINDOWSIZE, 5, &found), 5);
  EXPECT_EQ(found, 0);
  EXPECT_NE(dynconf3_section_get_url_value(a, CONF_CONNECTOR_ADDRESS), nullptr);

  pbuf_t *list = pbuf_create(4, 0, free_vbuf);
  dynconf3_section_append_pbuf(a, CONF_CONNECTOR_NOTIFY, CONF_TYPE_STRING, list);
  std::vector<std::string> got;
  for (int i = 0; i < pbuf_size(list); i++) got.push_back(str(static_cast<vbuf_t *>(pbuf_getat(list, i))));
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "c2", "b1", "a1"}));
  pbuf_free(list);

  pbuf_t *urls = pbuf_create(4, 0, free_url);
  dynconf3_section_append_pbuf(a, CONF_CONNECTOR_ADDRESS, CONF_TYPE_ADDRESS, urls);
  ASSERT_EQ(pbuf_size(urls), 1);
  EXPECT_EQ(str(&static_cast<url_t *>(pbuf_getat(urls, 0))->host), "smsc");
  pbuf_free(urls);

  // An INHERIT naming no section ends the chain; only CONNECTOR sections inherit.
  dynconf3_t *conf2 = load("CONNECTOR x <\nINHERIT=nowhere\n>\n");
  ASSERT_NE(conf2, nullptr);
  EXPECT_EQ(dynconf3_section_get_long_value(dynconf3_find_section(conf2, CONF_SECTION_CONNECTOR, "x"),
                                            CONF_CONNECTOR_KEEPALIVE, 4),
            4);
  dynconf3_discard(conf2);
  dynconf3_discard(conf);
}

TEST_F(DynConf3Test, InheritLoopEndsTheWalkAndIsReportedOnce) {
  zavtest::LogDir log;
  dynconf3_t *conf = load(
      "CONNECTOR a <\nINHERIT=b\n>\nCONNECTOR b <\nINHERIT=c\nMAXTRIES=2\n>\n"
      "CONNECTOR c <\nINHERIT=b\nKEEPALIVE=7\n>\nCONNECTOR self <\nINHERIT=self\n>\n");
  ASSERT_NE(conf, nullptr);
  conf_section_t *a = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "a");
  conf_section_t *b = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "b");
  conf_section_t *c = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "c");
  EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_KEEPALIVE, 0), 7);    // c is reached
  EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_WINDOWSIZE, 9), 9);   // and the walk ends
  EXPECT_EQ(b->flags & CONF_SECTION_LOOP_REPORTED, CONF_SECTION_LOOP_REPORTED);
  EXPECT_EQ(a->flags & CONF_SECTION_LOOP_REPORTED, 0u);
  EXPECT_EQ(c->flags & CONF_SECTION_LOOP_REPORTED, 0u);

  pbuf_t *list = pbuf_create(4, 0, free_vbuf);
  dynconf3_section_append_pbuf(a, CONF_CONNECTOR_INHERIT, CONF_TYPE_STRING, list);
  EXPECT_EQ(pbuf_size(list), 3);  // c's, b's, a's own
  pbuf_free(list);

  conf_section_t *self = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "self");
  EXPECT_EQ(dynconf3_section_get_long_value(self, CONF_CONNECTOR_KEEPALIVE, 3), 3);
  EXPECT_EQ(self->flags & CONF_SECTION_LOOP_REPORTED, CONF_SECTION_LOOP_REPORTED);
  EXPECT_EQ(dynconf3_section_get_long_value(self, CONF_CONNECTOR_KEEPALIVE, 3), 3);
  logserver_flush();
  std::vector<std::string> reports;
  for (const std::string &line : log.lines("general")) {
    if (line.find("INHERIT loop detected") != std::string::npos) reports.push_back(line);
  }
  ASSERT_EQ(reports.size(), 2u);  // b once, self once, however often walked
  EXPECT_NE(reports[0].find("ERROR    section_get_parent: INHERIT loop detected for connector `b'"),
            std::string::npos)
      << reports[0];
  EXPECT_NE(reports[1].find("for connector `self'"), std::string::npos) << reports[1];
  dynconf3_discard(conf);
}

// ---- environment -------------------------------------------------------------------

TEST_F(DynConf3Test, EnvironmentOverridesGeneralAndSectionKeys) {
  set_env({"PATH=/bin", "ZAVDIR=/ignored", "ZAV_MAXTOTALQUEUESIZE=5", "ZAV_CONNECTOR_out_DASH_1__KEEPALIVE=900",
           "ZAV_CONNECTOR_envonly__MAXTRIES=4", "ZAV_CONNECTORGROUP_g__CONNECTOR_1=a",
           "ZAV_CONNECTORGROUP_g__CONNECTOR_2=b", "ZAV_SERVERNAME=from-env"});
  dynconf3_t *conf = load(
      "MAXTOTALQUEUESIZE=10\nSPOOLDIR=spool\nSERVERNAME=from-file\n"
      "CONNECTOR out-1 <\nKEEPALIVE=30\nMAXTRIES=2\n>\n"
      "CONNECTORGROUP g <\nCONNECTOR=c\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE, 0), 5);
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, CONF_SERVERNAME, &v);
  EXPECT_EQ(str(v), "from-env");
  dynconf3_get_string_value(conf, CONF_SPOOLDIR, &v);
  EXPECT_EQ(str(v), "spool");
  vbuf_destroy(v);

  conf_section_t *out = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "out-1");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_KEEPALIVE, 0), 900);
  EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_MAXTRIES, 0), 2);
  // The file's value of an overridden key is dropped, not queued behind.
  pbuf_t *list = pbuf_create(4, 0, free_vbuf);
  conf_section_t *g = dynconf3_find_section(conf, CONF_SECTION_CONNECTORGROUP, "g");
  dynconf3_section_append_pbuf(g, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, list);
  ASSERT_EQ(pbuf_size(list), 2);
  EXPECT_EQ(str(static_cast<vbuf_t *>(pbuf_getat(list, 0))), "a");
  EXPECT_EQ(str(static_cast<vbuf_t *>(pbuf_getat(list, 1))), "b");
  pbuf_free(list);

  // Sections made by the environment exist and come first.
  std::vector<std::string> names;
  dynconf3_foreach_section(
      conf, CONF_SECTION_CONNECTOR,
      [](const char *name, conf_section_t *, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(name); },
      &names);
  EXPECT_EQ(names, (std::vector<std::string>{"out-1", "envonly"}));

  // Values from the environment carry the flag.
  struct Seen {
    int env = 0, file = 0;
  } seen;
  dynconf3_section_foreach_value(
      out,
      [](conf_value_t *value, conf_value_info_t *info) {
        auto *s = static_cast<Seen *>(info->arg);
        (value->flags & CONF_VALUE_FROM_ENV ? s->env : s->file)++;
      },
      &seen);
  EXPECT_EQ(seen.env, 1);
  EXPECT_EQ(seen.file, 1);
  dynconf3_discard(conf);
}

TEST_F(DynConf3Test, BadEnvironmentEntriesAreDroppedAndTheLoadGoesOn) {
  set_env({"ZAV_NOSUCHKEY=1", "ZAV_FOO_x__KEEPALIVE=1", "ZAV_DNSTHREADS=-1", "ZAV_CONNECTOR_c__NOSUCH=1",
           "ZAV_DB_d__HOST=h", "ZAV_LOGLEVEL=DEBUG"});
  // The DB section made by the environment still needs its mandatory TYPE.
  dynconf3_t *conf = load("DNSTHREADS=3\nDB d <\nTYPE=mysql\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DNSTHREADS, 0), 3);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, 0), 5);
  dynconf3_discard(conf);
  EXPECT_EQ(load("DNSTHREADS=3\n"), nullptr);  // DB d has no TYPE now
}

TEST_F(DynConf3Test, EnvironmentIsReadOncePerProcess) {
  set_env({"ZAV_DNSTHREADS=7"});
  dynconf3_t *first = load("DNSTHREADS=3\n");
  ASSERT_NE(first, nullptr);
  set_env({"ZAV_DNSTHREADS=8"});
  dynconf3_t *second = dynconf3_new();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dynconf3_get_long_value(first, CONF_DNSTHREADS, 0), 7);
  EXPECT_EQ(dynconf3_get_long_value(second, CONF_DNSTHREADS, 0), 7);
  dynconf3_discard(first);
  dynconf3_discard(second);
  // No recorded environment: no overrides.
  dynconf3_destroy();
  zav_envp = nullptr;
  ASSERT_EQ(dynconf3_init(), 0);
  dynconf3_t *none = dynconf3_new();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(dynconf3_get_long_value(none, CONF_DNSTHREADS, 0), 3);
  dynconf3_discard(none);
}

// ---- precedence across sources ---------------------------------------------------

// Environment, then "server.cfg", then the database export: the first value wins.
TEST_F(DynConf3Test, FirstValueWinsAcrossEnvironmentFileAndDatabaseExport) {
  set_env({"ZAV_DNSTHREADS=1"});
  ::mkdir(dir_.file("dbconfig").c_str(), 0700);
  ::mkdir(dir_.file("dbconfig/2024-01-02_03:04:05").c_str(), 0700);
  dir_.write("dbconfig/2024-01-02_03:04:05/general.cfg", "DNSTHREADS=3\nIDWINDOW=3\nNODEID=3\n");
  dir_.write("dbconfig/2024-01-02_03:04:05/connectors.cfg",
             "CONNECTOR c <\nKEEPALIVE=3\nMAXTRIES=3\nNOTIFY=db\n>\n\nCONNECTOR dbonly <\nKEEPALIVE=30\n>\n\n");
  // "server.cfg" ends inside a section: the next file still starts at the general keys.
  dynconf3_t *conf = load("DNSTHREADS=2\nIDWINDOW=2\nCONNECTOR c <\nKEEPALIVE=2\nNOTIFY=file\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(dynconf3_parsefile(conf, "dbconfig/2024-01-02_03:04:05/general.cfg", 1), 0);
  EXPECT_EQ(dynconf3_parsefile(conf, dir_.file("dbconfig/2024-01-02_03:04:05/connectors.cfg").c_str(), 1), 0);
  EXPECT_EQ(dynconf3_parsefile(conf, "dbconfig/2024-01-02_03:04:05/plugins.cfg", 1), 0);
  EXPECT_EQ(dynconf3_parsefile(conf, "dbconfig/2024-01-02_03:04:05/plugins.cfg", 0), -1);

  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DNSTHREADS, 0), 1);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_IDWINDOW, 0), 2);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, 0), 3);
  conf_section_t *c = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "c");
  EXPECT_EQ(dynconf3_section_get_long_value(c, CONF_CONNECTOR_KEEPALIVE, 0), 2);
  EXPECT_EQ(dynconf3_section_get_long_value(c, CONF_CONNECTOR_MAXTRIES, 0), 3);
  EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "dbonly"), nullptr);
  pbuf_t *list = pbuf_create(4, 0, free_vbuf);
  dynconf3_section_append_pbuf(c, CONF_CONNECTOR_NOTIFY, CONF_TYPE_STRING, list);
  ASSERT_EQ(pbuf_size(list), 2);
  EXPECT_EQ(str(static_cast<vbuf_t *>(pbuf_getat(list, 0))), "file");
  pbuf_free(list);
  // A refused line in a later file stops that file.
  dir_.write("bad.cfg", "IDWINDOW=4\nNOSUCHKEY=1\n");
  ::testing::internal::CaptureStderr();
  EXPECT_NE(dynconf3_parsefile(conf, "bad.cfg", 0), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("row 2"), std::string::npos);
  dynconf3_discard(conf);
}

// ---- extension by modules --------------------------------------------------------

const conf_keydef_t kModuleKeys[] = {
    {CONF_SECTION_CONNECTOR, "PORT", CONF_NAME_COUNT + 0, CONF_TYPE_PORT, CONF_OPTIONAL},
    {CONF_SECTION_CONNECTOR, "PORT_ALIAS", CONF_NAME_COUNT + 0, CONF_TYPE_PORT, CONF_OPTIONAL},
    {CONF_SECTION_GENERAL, "MODULE_REQUIRED_NOTHING", CONF_NAME_COUNT + 1, CONF_TYPE_STRING, CONF_OPTIONAL},
};

TEST_F(DynConf3Test, ModulesAddKeysThroughRegistration) {
  // Until the module registers them its keys are unknown (registrations
  // last for the process, so only on the first run).
  if (dynconf3_get_keyname(CONF_NAME_COUNT) == nullptr) {
    EXPECT_EQ(load("CONNECTOR smsc1 <\nPORT=900\n>\n"), nullptr);
  }

  const conf_keydef_t clash_type[] = {{CONF_SECTION_CONNECTOR, "NEWKEY", CONF_CONNECTOR_KEEPALIVE,
                                       CONF_TYPE_STRING, CONF_OPTIONAL}};
  const conf_keydef_t clash_name[] = {{CONF_SECTION_CONNECTOR, "KEEPALIVE", CONF_NAME_COUNT + 7,
                                       CONF_TYPE_NON_NEGATIVE_INTEGER, CONF_OPTIONAL}};
  const conf_keydef_t clash_kind[] = {{CONF_SECTION_DB, "KEEPALIVE", CONF_CONNECTOR_KEEPALIVE,
                                       CONF_TYPE_NON_NEGATIVE_INTEGER, CONF_OPTIONAL}};
  const conf_keydef_t out_of_range[] = {{CONF_SECTION_GENERAL, "X", 5000, CONF_TYPE_STRING, CONF_OPTIONAL}};
  EXPECT_EQ(dynconf3_register_keys(clash_type, 1), -1);
  EXPECT_EQ(dynconf3_register_keys(clash_name, 1), -1);
  EXPECT_EQ(dynconf3_register_keys(clash_kind, 1), -1);
  EXPECT_EQ(dynconf3_register_keys(out_of_range, 1), -1);

  ASSERT_EQ(dynconf3_register_keys(kModuleKeys, 3), 0);
  EXPECT_EQ(dynconf3_register_keys(kModuleKeys, 3), 0);  // again: no change
  dynconf3_t *conf = load("CONNECTOR smsc1 <\nPORT=900\n>\n");
  ASSERT_NE(conf, nullptr);
  conf_section_t *s = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smsc1");
  EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_NAME_COUNT + 0, 0), 900);
  EXPECT_STREQ(dynconf3_get_keyname(CONF_NAME_COUNT + 0), "PORT_ALIAS");
  dynconf3_discard(conf);

  // Registrations survive a new start of the store.
  dynconf3_destroy();
  ASSERT_EQ(dynconf3_init(), 0);
  EXPECT_STREQ(dynconf3_get_keyname(CONF_NAME_COUNT + 1), "MODULE_REQUIRED_NOTHING");
}

// ---- current configuration ---------------------------------------------------------

TEST_F(DynConf3Test, GettersWithoutCurrentConfigurationGiveDefaults) {
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 42), 42);
  EXPECT_EQ(dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 1.5), 1.5);
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &v);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->len, 0u);
  vbuf_destroy(v);
  dynconf3_get_string_value(nullptr, CONF_SERVERNAME, nullptr);
  EXPECT_EQ(dynconf3_activated_at(), 0);
  EXPECT_EQ(dynconf3_acquire(), nullptr);
  EXPECT_EQ(dynconf3_section_get_long_value(nullptr, CONF_CONNECTOR_KEEPALIVE, 3), 3);
  vbuf_t *sv = nullptr;
  dynconf3_section_get_string_value(nullptr, CONF_CONNECTOR_NOTE, &sv);
  EXPECT_EQ(sv, nullptr);
  vbuf_t *def = vbuf_createbuf("dflt");
  char *s = dynconf3_section_get_string_value_or(nullptr, CONF_CONNECTOR_NOTE, def, &sv);
  EXPECT_STREQ(s, "dflt");
  oqa_free(s);
  vbuf_destroy(def);
  vbuf_destroy(sv);
}

TEST_F(DynConf3Test, UseSwapsAndHeldConfigurationsOutliveTheSwap) {
  dynconf3_t *one = load("DNSTHREADS=1\nDLR_DELAY=0.5\nSERVERNAME=one\nCONNECTOR c <\nNOTE=first\n>\n");
  ASSERT_NE(one, nullptr);
  dynconf3_use(one);
  EXPECT_GT(dynconf3_activated_at(), 0);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 0), 1);
  EXPECT_EQ(dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 0), 0.5);

  dynconf3_t *held = dynconf3_acquire();
  ASSERT_EQ(held, one);
  conf_section_t *c = dynconf3_find_section(held, CONF_SECTION_CONNECTOR, "c");

  dynconf3_t *two = load("DNSTHREADS=2\nSERVERNAME=two\n");
  ASSERT_NE(two, nullptr);
  dynconf3_use(two);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 0), 2);
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &v);
  EXPECT_EQ(str(v), "two");
  // The retired object and its sections are still there for its holder.
  dynconf3_section_get_string_value(c, CONF_CONNECTOR_NOTE, &v);
  EXPECT_EQ(str(v), "first");
  vbuf_t *def = vbuf_createbuf("dflt");
  vbuf_t *scratch = nullptr;
  char *owned = dynconf3_section_get_string_value_or(c, CONF_CONNECTOR_NOTE, def, &scratch);
  EXPECT_STREQ(owned, "first");
  oqa_free(owned);
  vbuf_destroy(scratch);
  vbuf_destroy(def);
  vbuf_destroy(v);
  dynconf3_release(held);  // frees "one" (ASan checks the rest)

  dynconf3_use(two);  // using the current one again changes nothing
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 0), 2);
  dynconf3_use(nullptr);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 9), 9);
}

// A thread reading the current configuration holds the one it read until it
// reads again after a swap, or ends; the count of holders shows it.
TEST_F(DynConf3Test, ReadingThreadsHoldTheConfigurationTheyReadUntilTheyReadAgainOrEnd) {
  dynconf3_t *one = load("DNSTHREADS=1\n");
  ASSERT_NE(one, nullptr);
  dynconf3_use(one);
  EXPECT_EQ(one->refs, 1) << "the current slot";
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 0), 1);
  EXPECT_EQ(one->refs, 2) << "and this thread";
  std::thread([&] {
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 0), 1);
    EXPECT_EQ(one->refs, 3);
  }).join();
  EXPECT_EQ(one->refs, 2) << "an ended thread lets go";

  dynconf3_t *two = load("DNSTHREADS=2\n");
  ASSERT_NE(two, nullptr);
  dynconf3_use(two);
  EXPECT_EQ(one->refs, 1) << "retired, still held by this thread";
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &v);  // any read moves on
  vbuf_destroy(v);
  EXPECT_EQ(two->refs, 2);  // "one" is gone (AddressSanitizer sees any later use)

  // A thread that ends holding a retired configuration frees it.
  std::atomic<bool> read{false}, swapped{false};
  std::thread reader([&] {
    EXPECT_EQ(dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 0.5), 0.5);
    read = true;
    while (!swapped) std::this_thread::yield();
  });
  while (!read) std::this_thread::yield();
  dynconf3_use(nullptr);
  EXPECT_EQ(two->refs, 2) << "this thread and the reader";
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 7), 7);
  EXPECT_EQ(two->refs, 1) << "only the reader";
  swapped = true;
  reader.join();  // the last holder: LeakSanitizer reports it if it stays
}

TEST_F(DynConf3Test, WalksVisitGeneralThenSectionsInOrderOfFirstMention) {
  dynconf3_t *conf = load(
      "DNSTHREADS=2\nCONNECTOR zz <\n>\nCONNECTOR aa <\n>\nCONNECTOR zz <\nKEEPALIVE=1\n>\n"
      "PLUGIN p <\nINSTANCES=1\n>\n");
  ASSERT_NE(conf, nullptr);
  dynconf3_use(conf);
  std::vector<std::string> seen;
  dynconf3_foreach_section_type(
      [](const char *name, conf_section_t *section, void *arg) {
        auto *t = static_cast<dynconf3_foreach_section_type_t *>(arg);
        auto *out = static_cast<std::vector<std::string> *>(t->arg);
        EXPECT_EQ(section->section_no, t->section_no);
        // The lock is recursive: a visitor may read the current configuration.
        EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DNSTHREADS, 0), 2);
        out->push_back(std::to_string(t->section_no) + ":" + name);
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"0:general", "1:zz", "1:aa", "5:p"}));

  std::vector<std::string> values;
  dynconf3_foreach_section(
      conf, CONF_SECTION_GENERAL,
      [](const char *, conf_section_t *section, void *arg) {
        dynconf3_section_foreach_value(
            section,
            [](conf_value_t *value, conf_value_info_t *info) {
              static_cast<std::vector<std::string> *>(info->arg)->push_back(
                  std::string(info->entry != nullptr ? info->entry->name.ptr : "?") + "=" + std::to_string(value->long_value));
            },
            arg);
      },
      &values);
  EXPECT_EQ(values, (std::vector<std::string>{"DNSTHREADS=2"}));
  dynconf3_use(nullptr);
}

// A whole node's configuration as an operator writes it.
TEST_F(DynConf3Test, SampleNodeConfiguration) {
  oqa_free(zavdir);
  zavdir = xstrdup(ZAV_TEST_DATADIR "/dynconf3");
  std::string base = ZAV_TEST_DATADIR "/dynconf3";
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  dynconf3_use(conf);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_GENERAL_CONNECTOR_LOGLEVEL, 0), 5);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_SHMKEY, 0), 0x98548131L);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_PDULOG, 0), 1);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DLR_EXPIRES_STATUS, 0), 5);
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(nullptr, CONF_ROUTING, &v);
  EXPECT_EQ(str(v), base + "/routing.txt");
  dynconf3_get_string_value(nullptr, CONF_EBE_SOCKET_DIRECTORY, &v);
  EXPECT_EQ(str(v), base + "/run");

  std::vector<std::string> names;
  dynconf3_foreach_section(
      conf, CONF_SECTION_CONNECTOR,
      [](const char *name, conf_section_t *, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(name); },
      &names);
  EXPECT_EQ(names, (std::vector<std::string>{"smpp-template", "smsc-a", "smsc-b", "clients"}));

  conf_section_t *b = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smsc-b");
  EXPECT_EQ(dynconf3_section_get_long_value(b, CONF_CONNECTOR_KEEPALIVE, 0), 60);
  EXPECT_EQ(dynconf3_section_get_long_value(b, CONF_CONNECTOR_MAXTRIES, 0), 5);
  EXPECT_EQ(dynconf3_section_get_long_value(b, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, 0), 1);
  EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(b, CONF_CONNECTOR_VIRTUAL, 0), 0);
  dynconf3_section_get_string_value(b, CONF_CONNECTOR_USERNAME, &v);
  EXPECT_EQ(str(v), "esme1");
  dynconf3_section_get_string_value(b, CONF_CONNECTOR_INHERIT, &v);
  EXPECT_EQ(str(v), "smsc-a");
  void *payload = nullptr;
  refobj_t *obj = refcounter_get(dynconf3_section_get_url_value(b, CONF_CONNECTOR_ADDRESS), &payload);
  ASSERT_NE(obj, nullptr);
  auto *u = static_cast<url_t *>(payload);
  EXPECT_EQ(str(&u->host), "smsc-b.example.net");
  EXPECT_EQ(u->flags & 1, 1);  // round robin
  refobj_release(obj);

  pbuf_t *list = pbuf_create(4, 0, free_vbuf);
  dynconf3_section_append_pbuf(b, CONF_CONNECTOR_NOTIFY, CONF_TYPE_STRING, list);
  EXPECT_EQ(pbuf_size(list), 2);
  pbuf_free(list);

  conf_section_t *db = dynconf3_find_section(conf, CONF_SECTION_DB, "main");
  EXPECT_EQ(dynconf3_section_get_long_value(db, CONF_DB_PORT, 0), 3306);
  conf_section_t *dom = dynconf3_find_section(conf, CONF_SECTION_DOMAIN, "example.org");
  EXPECT_EQ(dynconf3_section_get_long_value(dom, CONF_DOMAIN_PORT, 0), 25);
  conf_section_t *pool = dynconf3_find_section(conf, CONF_SECTION_SATPOOL, "replies");
  EXPECT_EQ(dynconf3_section_get_long_value(pool, CONF_SAT_THREADED, 0), 1);
  EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_SERVICE, "credits"), nullptr);
  EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_PLUGIN, "filter"), nullptr);
  vbuf_destroy(v);
  dynconf3_use(nullptr);
}

// ---- secrets -----------------------------------------------------------------------

TEST_F(DynConf3Test, SecretsNeverReachTheLog) {
  zavtest::LogDir log;
  log_setlevels_cmdline(XLOG_DEBUG2);
  set_env({"ZAV_SSL_PASSWORD=Marker7Secret", "ZAV_CONNECTOR_e__PASSWORD=Marker7Secret"});
  std::string err;
  dynconf3_t *conf = load_capturing(
      "TWINSITE_PEER=http://user:Marker7Secret@peer:80/x\n"
      "TWINSITE_ME=user:Marker7Secret@[::1]x\n"
      "CONNECTOR c <\nPASSWORD=Marker7Secret\nXAUTHPASSWORD=Marker7Secret\n"
      "ADDRESS=u:Marker7Secret@smsc:2775|http://v:Marker7Secret@smsc2|RR\n>\n"
      "DB d <\nTYPE=mysql\nPASSWORD=Marker7Secret\n>\n"
      "DOMAIN x <\nPASSWORD=Marker7Secret\n>\n",
      &err);
  EXPECT_EQ(conf, nullptr);  // DOMAIN has no PASSWORD: the last line is refused
  logserver_flush();
  log_setlevels_cmdline(XLOG_INFO);
  std::string logs = log.read("general") + log.read("debug");
  EXPECT_NE(logs.find("set `PASSWORD'"), std::string::npos) << "nothing was logged";
  EXPECT_NE(logs.find("invalid address"), std::string::npos);
  EXPECT_EQ(logs.find("Marker7Secret"), std::string::npos) << logs;
  EXPECT_EQ(err.find("Marker7Secret"), std::string::npos) << err;
}

// ---- concurrency ---------------------------------------------------------------------

// Readers of the current configuration run while another thread loads and
// swaps in new ones: every value a reader gets belongs to one complete
// configuration, and a held configuration stays whole after it is retired.
class DynConf3Concurrency : public DynConf3Test {};

TEST_F(DynConf3Concurrency, GettersDuringSwapsNeverSeeAHalfBuiltConfiguration) {
  constexpr int kConfigs = 150;
  auto text = [](int i) {
    return "MAXTOTALQUEUESIZE=" + std::to_string(i) + "\nSERVERNAME=name-" + std::to_string(i) +
           "\nDLR_DELAY=" + std::to_string(i) + ".5\nCONNECTOR c <\nKEEPALIVE=" + std::to_string(i) +
           "\nINHERIT=d\n>\nCONNECTOR d <\nMAXTRIES=" + std::to_string(i) + "\n>\n";
  };
  dynconf3_t *first = load(text(1));
  ASSERT_NE(first, nullptr);
  dynconf3_use(first);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
  auto reader = [&](int which) {
    long last = 0;
    vbuf_t *v = nullptr;
    while (!done.load()) {
      long n = dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, -1);
      if (n < last || n < 1) failures++;  // configurations only move forward
      last = n;
      if (which == 0) {
        dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &v);
        if (str(v).rfind("name-", 0) != 0) failures++;
      } else if (which == 1) {
        dynconf3_foreach_section_type([](const char *, conf_section_t *, void *) {}, nullptr);
      }
      // One held object answers consistently, sections and all.
      dynconf3_t *held = dynconf3_acquire();
      if (held == nullptr) {
        failures++;
        continue;
      }
      long k = dynconf3_get_long_value(held, CONF_MAXTOTALQUEUESIZE, -1);
      conf_section_t *c = dynconf3_find_section(held, CONF_SECTION_CONNECTOR, "c");
      std::this_thread::yield();
      if (dynconf3_section_get_long_value(c, CONF_CONNECTOR_KEEPALIVE, -1) != k ||
          dynconf3_section_get_long_value(c, CONF_CONNECTOR_MAXTRIES, -1) != k ||
          dynconf3_get_float_value(held, CONF_DLR_DELAY, 0) != k + 0.5) {
        failures++;
      }
      vbuf_t *name = nullptr;
      dynconf3_get_string_value(held, CONF_SERVERNAME, &name);
      if (str(name) != "name-" + std::to_string(k)) failures++;
      vbuf_destroy(name);
      dynconf3_release(held);
      reads++;
    }
    vbuf_destroy(v);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) readers.emplace_back(reader, i);
  for (int i = 2; i <= kConfigs; i++) {
    dir_.write("server.cfg", text(i));
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dynconf3_use(conf);
  }
  while (reads.load() < 100) std::this_thread::yield();
  done = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, -1), kConfigs);
  dynconf3_use(nullptr);
}

// INHERIT loops are reported once even when many threads walk into them.
TEST_F(DynConf3Concurrency, ConcurrentWalksIntoAnInheritLoop) {
  dynconf3_t *conf = load("CONNECTOR a <\nINHERIT=b\n>\nCONNECTOR b <\nINHERIT=a\nKEEPALIVE=5\n>\n");
  ASSERT_NE(conf, nullptr);
  conf_section_t *a = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "a");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        if (dynconf3_section_get_long_value(a, CONF_CONNECTOR_KEEPALIVE, 0) != 5) wrong++;
        if (dynconf3_section_get_long_value(a, CONF_CONNECTOR_WINDOWSIZE, 9) != 9) wrong++;  // walks into the loop
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(a->flags & CONF_SECTION_LOOP_REPORTED, CONF_SECTION_LOOP_REPORTED);
  dynconf3_discard(conf);
}

}  // namespace
