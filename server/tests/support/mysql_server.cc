/*
 * Gives database tests a server to work on, a plain SQL client and the tables they need. The
 * coordinates come from the environment for the shared server, or from the start script's output
 * for a private one, and both end up in the same struct. The fixture fills that struct, makes a
 * scratch database from it and sends the table statements through that database's client.
 * Databases and private servers are removed by destructors, so cleanup also happens when a test
 * fails.
 */
#include "support/mysql_server.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace zavtest {

namespace {

// An unset variable and an empty one look the same to the callers.
std::string env(const char *name) {
    const char *v = getenv(name);
    return v != nullptr ? v : "";
}

// Runs a command and returns its standard output; rc gets its exit status.
std::string run(const std::string &cmd, int *rc) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *rc = -1;
        return out;
    }
    // Reads up to the end of the output before pclose, which closes the pipe and waits for the
    // command. Callers use the result only as zero or not zero.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *rc = pclose(p);
    return out;
}

// "export KEY='value'" lines as the start script prints them.
std::map<std::string, std::string> parse_exports(const std::string &text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        const std::string prefix = "export ";
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        out[line.substr(prefix.size(), eq - prefix.size())] = value;
    }
    return out;
}

}  // namespace

std::string mysql_profile_section(const MysqlServer &srv, const std::string &name, const std::string &db,
                                  int instances, const std::string &user, const std::string &password) {
    // The password follows the user: with an account given, its password is used even when empty,
    // and never the server's own.
    return "DB " + name + " <\nTYPE=MYSQL\nHOST=" + srv.host + "\nPORT=" + srv.port + "\nDBNAME=" + db +
           "\nUSERNAME=" + (user.empty() ? srv.user : user) + "\nPASSWORD=" + (user.empty() ? srv.password : password) +
           "\nINSTANCES=" + std::to_string(instances) + "\n>\n";
}

bool mysql_server_from_env(MysqlServer *out) {
    // The port alone decides whether there is a server; the remaining values may be empty.
    out->port = env("ZAV_TEST_MYSQL_PORT");
    if (out->port.empty()) return false;
    out->host = env("ZAV_TEST_MYSQL_HOST");
    // A numeric address keeps the client library on TCP, where "localhost" would make it take the
    // unix socket.
    if (out->host.empty()) out->host = "127.0.0.1";
    out->socket = env("ZAV_TEST_MYSQL_SOCKET");
    out->user = env("ZAV_TEST_MYSQL_USER");
    out->password = env("ZAV_TEST_MYSQL_PASSWORD");
    out->script = env("ZAV_TEST_MYSQL_SCRIPT");
    return true;
}

MysqlClient::~MysqlClient() {
    if (m_ != nullptr) mysql_close(m_);
}

bool MysqlClient::connect(const MysqlServer &srv, const std::string &db) {
    // The object can be connected again; the former connection is closed first. After a failed
    // attempt the handle is kept, so that error() can still tell the cause, and the destructor or
    // the next connect closes it.
    if (m_ != nullptr) mysql_close(m_);
    m_ = mysql_init(nullptr);
    if (m_ == nullptr) return false;
    // Options take effect only between mysql_init and mysql_real_connect.
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned timeout = 10;
    mysql_options(m_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // The port must be a number, as std::stoi throws otherwise. Without a database name the
    // session starts with none selected, which is how a database that does not exist yet can be
    // created.
    return mysql_real_connect(m_, srv.host.c_str(), srv.user.c_str(), srv.password.c_str(),
                              db.empty() ? nullptr : db.c_str(), static_cast<unsigned>(std::stoi(srv.port)),
                              nullptr, 0) != nullptr;
}

bool MysqlClient::exec(const std::string &sql) {
    if (m_ == nullptr || mysql_real_query(m_, sql.data(), sql.size()) != 0) return false;
    // A result set has to be fetched and freed even though nobody wants it, or the next statement
    // on this connection fails as out of sync. Statements without rows give null here.
    MYSQL_RES *r = mysql_store_result(m_);
    if (r != nullptr) mysql_free_result(r);
    return true;
}

std::vector<SqlRow> MysqlClient::query(const std::string &sql) {
    std::vector<SqlRow> rows;
    if (m_ == nullptr || mysql_real_query(m_, sql.data(), sql.size()) != 0) return rows;
    MYSQL_RES *r = mysql_store_result(m_);
    // Null also stands for a statement that returns no rows, so an empty vector alone does not
    // mean failure.
    if (r == nullptr) return rows;
    unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        // The lengths belong to the row just fetched and are asked for anew each time. They keep
        // values with zero bytes whole.
        unsigned long *len = mysql_fetch_lengths(r);
        SqlRow out;
        for (unsigned i = 0; i < n; i++) {
            // SQL NULL becomes an empty optional, distinct from an empty string.
            if (row[i] == nullptr)
                out.push_back(std::nullopt);
            else
                out.push_back(std::string(row[i], len[i]));
        }
        rows.push_back(std::move(out));
    }
    mysql_free_result(r);
    return rows;
}

std::string MysqlClient::scalar(const std::string &sql) {
    std::vector<SqlRow> rows = query(sql);
    // A NULL field also gives "", so a caller that must tell it from an empty string needs
    // query().
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
    return *rows[0][0];
}

std::string MysqlClient::error() const { return m_ != nullptr ? mysql_error(m_) : "not connected"; }

ScratchDatabase::ScratchDatabase(const MysqlServer &srv) : srv_(srv) {
    static std::atomic<int> counter{0};
    // The process id separates tests running in parallel and the counter the objects within one
    // process: the second one in process 4711 is zt_4711_1.
    name_ = "zt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    MysqlClient admin;
    // Process ids come round again, so a database left under this name by a killed run is dropped
    // first.
    if (!admin.connect(srv_) || !admin.exec("DROP DATABASE IF EXISTS " + name_) ||
        !admin.exec("CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4")) {
        ADD_FAILURE() << "cannot create database " << name_ << ": " << admin.error();
        return;
    }
    ok_ = client_.connect(srv_, name_);
    if (!ok_) ADD_FAILURE() << "cannot connect to " << name_ << ": " << client_.error();
}

ScratchDatabase::~ScratchDatabase() {
    // Uses its own connection, because client_ may never have been connected. IF EXISTS covers a
    // constructor that failed before creating anything.
    MysqlClient admin;
    if (admin.connect(srv_)) admin.exec("DROP DATABASE IF EXISTS " + name_);
}

void ScratchDatabaseTest::SetUp() {
    // Without a server the macro returns from SetUp, leaving db_ null; gtest then does not run the
    // test body, so sql() is not reached.
    ZAV_REQUIRE_MYSQL(srv_);
    db_ = std::make_unique<ScratchDatabase>(srv_);
    ASSERT_TRUE(db_->ok());
}

void ScratchDatabaseTest::create(const std::vector<std::string> &statements) {
    // A failed assertion leaves only this function. Later statements of the list are not sent, but
    // the calling test goes on unless it checks for a fatal failure.
    for (const std::string &s : statements) ASSERT_TRUE(sql().exec(s)) << s << ": " << sql().error();
}

void ScratchDatabaseTest::create_users_database() {
    create(zavsystem_table(46));
    create(zavuser_tables());
}

void ScratchDatabaseTest::add_credits_user(const std::string &name, const std::string &password, int credits) {
    ASSERT_TRUE(sql().exec("INSERT INTO zavuser SET username='" + name + "', password='" + password +
                           "', creditssend=" + std::to_string(credits)))
        << sql().error();
    // Selecting from zavuser picks up the userid that AUTO_INCREMENT assigned. The table does not
    // force names to be unique, and a repeated name would give access rows to every user bearing
    // it, so add each name once.
    ASSERT_TRUE(sql().exec("INSERT INTO zavuseraccess (userid, connector, ipaddress, ipwidth, ipstr) SELECT "
                           "userid, '*', NULL, 8, '127.0.0.0' FROM zavuser WHERE username='" + name + "'"))
        << sql().error();
}

// The prefix goes straight before the names: "x_" gives x_routelog, x_messageoption and
// x_messagebody. When keyed, messageoption still takes many rows per message, as its index is not
// unique, while messagebody refuses a second row for an id.
std::vector<std::string> routelog_tables(const std::string &prefix, bool keyed) {
    return {
        "CREATE TABLE " + prefix +
            "routelog (msgid BIGINT NOT NULL PRIMARY KEY, status INTEGER, sourceaddr VARCHAR(64), "
            "sourceaddrton VARCHAR(8), sourceaddrnpi VARCHAR(8), destaddr VARCHAR(64), destaddrton VARCHAR(8), "
            "destaddrnpi VARCHAR(8), dlrvalue INTEGER, username VARCHAR(64), msgtype INTEGER, charcode INTEGER, "
            "inconnector VARCHAR(64), outconnector VARCHAR(64), smscid VARCHAR(64), starttime DATETIME, "
            "startsecs BIGINT, startmsecs INTEGER, endtime DATETIME, endsecs BIGINT, endmsecs INTEGER, "
            "note VARCHAR(255), reason VARCHAR(32), npdus INTEGER DEFAULT 1, origid INTEGER, "
            "reasontext VARCHAR(255), lastdlrsecs BIGINT, lastdlrmsecs INTEGER, bufferedstatus INTEGER, "
            "charge NUMERIC(8,4), charge_cost NUMERIC(8,4), charge_price_id INTEGER, "
            "charge_cost_price_id INTEGER, charge_reseller VARCHAR(32), charge_reseller_price_id INTEGER, "
            "mcc INTEGER, mnc INTEGER, dlr_mcc INTEGER, dlr_mnc INTEGER)",
        "CREATE TABLE " + prefix + "messageoption (id BIGINT NOT NULL, optionkey INTEGER, data TEXT" +
            (keyed ? ", INDEX idx_messageoption_key (optionkey))" : ")"),
        "CREATE TABLE " + prefix + "messagebody (id BIGINT NOT NULL" + (keyed ? " PRIMARY KEY" : "") +
            ", data MEDIUMTEXT)",
    };
}

std::vector<std::string> zavsystem_table(int schema) {
    // The table must exist before its row, so the statements have to run in the order given.
    return {"CREATE TABLE zavsystem (keyname VARCHAR(64), value VARCHAR(64))",
            "INSERT INTO zavsystem VALUES ('zavschema', '" + std::to_string(schema) + "')"};
}

// Apart from username, which is NOT NULL without a default, columns are numbered automatically,
// have a default or may be NULL. That is why an insert can name just the few it cares about.
std::vector<std::string> zavuser_tables() {
    return {
    "CREATE TABLE zavuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64) NOT NULL, "
    "password VARCHAR(20), md5password CHAR(32), crypt_password VARCHAR(255), creditssend INT DEFAULT 0, "
    "creditssenddec INT DEFAULT 0, usergroup VARCHAR(20), routing VARCHAR(255), clientconfig VARCHAR(255), "
    "charges VARCHAR(255), charge_balance NUMERIC(13,4), mode VARCHAR(64), cert_fingerprint VARCHAR(40), "
    "min_vp INT, max_vp INT, dlr_delay DECIMAL(4,3), expires_at DATETIME, satpoolcreate VARCHAR(80), "
    "route VARCHAR(80), routedlr VARCHAR(80), routesat VARCHAR(80), forcesourceaddr VARCHAR(64), "
    "throughput INT, maxsessions INT DEFAULT 0, idletimeout INT DEFAULT 0, lockeduntil DATETIME, "
    "failedlogins INT DEFAULT 0, valid_sources VARCHAR(255), lastlogin DATETIME, lastfailedlogin DATETIME, "
    "lastipstr VARCHAR(80), allowpostpaid TINYINT DEFAULT 0, charge_balance_postpaid_limit DECIMAL(13,4), "
    "creditslookup INT DEFAULT 0) CHARACTER SET utf8mb4",
    "CREATE TABLE zavuseraccess (userid INT, connector VARCHAR(255) NOT NULL, ipaddress BIGINT UNSIGNED, "
    "ipwidth BIGINT UNSIGNED, ipstr VARCHAR(80)) CHARACTER SET utf8mb4",
    };
}

// Starts nothing yet. dir_ lies inside tmp_, so tmp_ has to stay declared before it.
PrivateMysql::PrivateMysql(const MysqlServer &shared) : script_(shared.script), dir_(tmp_.path() + "/db") {}

PrivateMysql::~PrivateMysql() {
    // Runs before the members are destroyed, so the server is stopped while its folder still
    // exists. The result is ignored, as nothing can be done about it here.
    int rc = 0;
    run("'" + script_ + "' stop '" + dir_ + "'", &rc);
}

bool PrivateMysql::start() {
    int rc = 0;
    // The quotes keep a path with spaces one word for the shell. The same folder is passed on each
    // start, so a restart after halt() finds the data it left.
    std::string out = run("'" + script_ + "' start '" + dir_ + "'", &rc);
    if (rc != 0) return false;
    auto v = parse_exports(out);
    // A key missing from the output reads as an empty string; a missing port makes start() fail.
    srv_.host = v["ZAV_TEST_MYSQL_HOST"];
    srv_.port = v["ZAV_TEST_MYSQL_PORT"];
    srv_.socket = v["ZAV_TEST_MYSQL_SOCKET"];
    srv_.user = v["ZAV_TEST_MYSQL_USER"];
    srv_.password = v["ZAV_TEST_MYSQL_PASSWORD"];
    srv_.script = script_;
    return !srv_.port.empty();
}

// Leaves srv_ as it was, so server() still gives the coordinates while the server is down.
bool PrivateMysql::halt() {
    int rc = 0;
    run("'" + script_ + "' halt '" + dir_ + "'", &rc);
    return rc == 0;
}

}  // namespace zavtest
