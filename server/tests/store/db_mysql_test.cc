// The MySQL driver against a real MariaDB server (scripts/mariadb.sh; the
// tests skip themselves without one): statements and result sets through a
// profile, hostile values, character sets, failover, a server restarted
// under a running profile, connections cut before the reply and transient
// errors (through a small protocol-aware TCP proxy of this file), secrets in
// the logs, reloads, the panic exit, and a pool under four times as many
// users as handles.
#include "store/db_mysql.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/profiling.h"
#include "base/tcp.h"
#include "support/configbase.h"
#include "support/logdir.h"
#include "support/mysql_server.h"
#include "support/net_pair.h"

namespace {

using zavtest::LogDir;
using zavtest::MysqlClient;
using zavtest::MysqlServer;
using zavtest::PrivateMysql;
using zavtest::ScratchDatabase;
using zavtest::SqlRow;

// ---- a proxy that understands just enough of the protocol ------------------
//
// Forwards a client's connections to the server.  A query containing an
// armed marker can be cut (forwarded, the server's reply read and dropped,
// both connections closed: the statement ran but the client never hears of
// it) or failed (answered with an error packet of a chosen number without
// reaching the server).

class SqlProxy {
public:
    enum class Action { Cut, Fail };

    SqlProxy(const std::string &host, const std::string &port) : host_(host), port_(port) {}
    ~SqlProxy() {
        // The byte is written but never read, so the read end of the pipe stays readable and one
        // write wakes the acceptor and each connection thread, however many there are.
        if (stop_[1] >= 0) {
            char b = 1;
            (void)!write(stop_[1], &b, 1);
        }
        // The acceptor goes first: once it has ended, nothing adds to conns_ any more.
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard<std::mutex> g(mu_);
        for (auto &t : conns_) t.join();
        for (int fd : {listen_fd_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }

    // Must succeed before port() is used, since listener_ is null until then. The pipe and
    // listen_fd_ are set before the acceptor thread starts because accept_loop() reads both
    // without taking mu_.
    bool start() {
        zavtest::Listener *l = new zavtest::Listener("127.0.0.1");
        listener_.reset(l);
        if (!l->ok() || pipe(stop_) != 0) return false;
        listen_fd_ = l->fd();
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }
    const std::string &port() const { return listener_->port(); }

    // A rule acts on the first `times` queries that contain its marker and only counts the later
    // ones. The first rule whose marker matches decides, so each case needs a marker of its own
    // that is not part of another's query.
    void arm(const std::string &marker, Action action, int times, unsigned err = 0) {
        std::lock_guard<std::mutex> g(mu_);
        rules_.push_back({marker, action, times, err, 0});
    }
    // Queries that held the marker, acted on or forwarded.
    int seen(const std::string &marker) {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &r : rules_)
            if (r.marker == marker) return r.seen;
        return 0;
    }

private:
    // `times` counts down to zero with each action while `seen` counts up with each match, so
    // after two matches a rule armed once holds times 0 and seen 2.
    struct Rule {
        std::string marker;
        Action action;
        int times;
        unsigned err;
        int seen;
    };

    // send() may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process.
    static bool send_all(int fd, const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    void accept_loop() {
        for (;;) {
            struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, 1000) < 0 || (p[1].revents & POLLIN)) return;
            // Neither descriptor was ready, so the one second wait just ran out; accept() here
            // would block and the stop byte would go unnoticed.
            if (!(p[0].revents & POLLIN)) continue;
            int c = accept(listen_fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::lock_guard<std::mutex> g(mu_);
            // Each connection gets its own thread because serve() blocks in poll and in
            // swallow_reply(). The thread object is kept so that the destructor can join it.
            conns_.emplace_back([this, c] { serve(c); });
        }
    }

    // What to do with one query: forward (null), or the rule that acts.
    Rule *decide(const std::string &query, Rule *out) {
        // The lock covers the search and both counters, since several connections can bring
        // queries at once and the test reads `seen` from its own thread.
        std::lock_guard<std::mutex> g(mu_);
        for (auto &r : rules_) {
            if (query.find(r.marker) == std::string::npos) continue;
            r.seen++;
            // A spent rule ends the search with "forward", after the query has been counted. Armed
            // once for a cut, the first query is cut and its repeat is forwarded, and seen() gives
            // 2.
            if (r.times <= 0) return nullptr;
            r.times--;
            *out = r;
            // The caller gets a copy, not the element of rules_: arm() may grow the vector and
            // move its elements as soon as the lock is released.
            return out;
        }
        return nullptr;
    }

    // Builds the payload first, because the packet header carries its length. The error number
    // goes low byte first: 1213 is 0x04BD and becomes BD 04. The payload here is 3 + 32 = 35
    // bytes, so the header is 23 00 00 01.
    static std::string error_packet(unsigned err) {
        std::string body = "\xFF";
        body += static_cast<char>(err & 0xFF);
        body += static_cast<char>(err >> 8);
        body += "#HY000injected by the test proxy";
        std::string pkt;
        pkt += static_cast<char>(body.size() & 0xFF);
        pkt += static_cast<char>((body.size() >> 8) & 0xFF);
        pkt += static_cast<char>((body.size() >> 16) & 0xFF);
        // The sequence number is 1 because the packet answers a command packet whose number was 0;
        // a client takes any other number for packets out of order.
        pkt += '\x01';
        return pkt + body;
    }

    // Reads one whole packet (the reply) from fd, waiting up to 10 s.
    static void swallow_reply(int fd) {
        std::string buf;
        for (int waited = 0; waited < 100; waited++) {
            // The first three header bytes are the payload length, low byte first, and the fourth
            // is the sequence number. A reply with 7 bytes of payload is complete at 11 bytes, and
            // nothing can be decided with fewer than 4.
            if (buf.size() >= 4) {
                size_t len = static_cast<unsigned char>(buf[0]) | static_cast<unsigned char>(buf[1]) << 8 |
                             static_cast<unsigned char>(buf[2]) << 16;
                if (buf.size() >= 4 + len) return;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char tmp[4096];
            ssize_t n = read(fd, tmp, sizeof tmp);
            // The server closed the connection or it failed, so no more of the reply can come.
            if (n <= 0) return;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }

    void serve(int client) {
        vbuf_t host, port;
        vbuf_init0(&host);
        vbuf_init0(&port);
        vbuf_append(&host, host_.c_str());
        vbuf_append(&port, port_.c_str());
        // Without a connection to the server the loop below is skipped and the client is simply
        // closed, which it sees as a lost connection.
        int server = tcp_make_connection(&host, &port);
        vbuf_freeptr(&host);
        vbuf_freeptr(&port);
        std::string pending;  // client bytes not yet a whole packet
        char buf[16384];
        while (server >= 0) {
            struct pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, 1000) < 0 || (p[2].revents & POLLIN)) break;
            // Server bytes go through unparsed, the greeting that opens a connection included.
            // Hangup and error count as readable too, so that read() reports the end and the loop
            // stops instead of spinning on poll.
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(server, buf, sizeof buf);
                if (n <= 0 || !send_all(client, buf, static_cast<size_t>(n))) break;
            }
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) break;
            // TCP keeps no packet borders: one read may bring half a packet or several. Bytes are
            // collected here and leave only as whole packets, so a marker split over two reads is
            // still found.
            pending.append(buf, static_cast<size_t>(n));
            bool cut = false;
            while (!cut && pending.size() >= 4) {
                // For the query "SELECT 1" the length is 9, the command byte and 8 characters;
                // with the 4 header bytes the packet is taken once 13 bytes are there.
                size_t len = static_cast<unsigned char>(pending[0]) |
                             static_cast<unsigned char>(pending[1]) << 8 |
                             static_cast<unsigned char>(pending[2]) << 16;
                if (pending.size() < 4 + len) break;
                std::string pkt = pending.substr(0, 4 + len);
                pending.erase(0, 4 + len);
                Rule rule;
                Rule *act = nullptr;
                // A command packet (sequence 0) of type COM_QUERY (3).
                if (pkt[3] == 0 && len >= 1 && pkt[4] == 3) act = decide(pkt.substr(5), &rule);
                // The query is dropped and the connection stays open, so the server never learns
                // of it. This is why a statement that failed each time leaves no row behind.
                if (act != nullptr && act->action == Action::Fail) {
                    std::string e = error_packet(act->err);
                    if (!send_all(client, e.data(), e.size())) cut = true;
                    continue;
                }
                if (!send_all(server, pkt.data(), pkt.size())) cut = true;
                // The query has been forwarded by now. Waiting for the reply before closing makes
                // sure the server has run the statement; closing at once would leave it open
                // whether it did.
                if (act != nullptr && act->action == Action::Cut) {
                    swallow_reply(server);
                    cut = true;
                }
            }
            if (cut) break;
        }
        // Both ends are closed together, so the client finds out about a cut at once and the
        // server drops its session.
        if (server >= 0) close(server);
        close(client);
    }

    std::string host_, port_;
    std::unique_ptr<zavtest::Listener> listener_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<Rule> rules_;
    std::vector<std::thread> conns_;
};

// ---- fixture -------------------------------------------------------------------

class DbMysqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        scratch_ = std::make_unique<ScratchDatabase>(srv_);
        ASSERT_TRUE(scratch_->ok());
        // The registrar and the profiles come after the configuration base, and TearDown() takes
        // them down in the reverse order.
        base_ = std::make_unique<zavtest::ConfigBase>();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        // Restarts of a loaded machine may take a while; the process must
        // not end under a test.
        db_mysql_set_reopen_limit(120);
        // Reached only when a server was found and the scratch database made. A skipped or failed
        // set-up leaves it false, and TearDown() then touches none of the things that do not
        // exist.
        started_ = true;
    }
    void TearDown() override {
        if (!started_) return;
        // The profiles go first, while their driver, their configuration and their database are
        // still there.
        db_destroy();
        db_clear_registrars();
        base_.reset();
        // The limit is set in the driver, not in the fixture, so the raised value would stay in
        // force for later tests of the same process.
        db_mysql_set_reopen_limit(15);
        scratch_.reset();
    }

    dynconf3_t *conf(const std::string &body) { return base_->load(body); }

    // A DB section for a server, logging in as its user into the scratch
    // database.
    std::string section(const std::string &name, const MysqlServer &s, const std::string &extra = "") const {
        // `extra` is put right before the closing bracket, so it must be whole lines, each with
        // its line end, such as "INSTANCES=2\n".
        return "DB " + name + " <\nTYPE=MYSQL\nHOST=" + s.host + "\nPORT=" + s.port + "\nDBNAME=" +
               scratch_->name() + "\nUSERNAME=" + s.user + "\nPASSWORD=" + s.password + "\n" + extra + ">\n";
    }

    // Creates the profiles; the one named `name`.
    dbprofile_t *profile(const std::string &body, const char *name = "main") {
        // Returns null when the text cannot be loaded or no profile has the name. A failure of
        // db_createall() is recorded but does not stop the test, so callers check the pointer
        // themselves.
        dynconf3_t *c = conf(body);
        if (c == nullptr) return nullptr;
        EXPECT_EQ(db_createall(c), 0);
        return db_findprofile(name);
    }

    static int run(dbprofile_t *p, const std::string &sql) { return db_run_sql(p, sql.c_str()); }

    // The rows of a query through the profile (charset 3), as strings.
    static std::vector<SqlRow> rows(dbprofile_t *p, const std::string &sql, int charset = CHARCODE_LATIN1) {
        std::vector<SqlRow> out;
        dbresult_t *r = db_fetch_sql2(p, sql.c_str(), charset);
        // A failed query gives the same empty vector as one without rows. Tests that must tell
        // them apart look at the result of db_fetch_sql() itself.
        if (r == nullptr) return out;
        while (dbrow_t row = dbresult_fetchrow(r)) {
            SqlRow o;
            // Each field is copied with its length, not up to the first NUL, so values with a NUL
            // inside compare in full. The copies also outlive dbresult_free().
            for (int f = 0; f < r->nfields; f++) {
                if (row[f] == nullptr)
                    o.push_back(std::nullopt);
                else
                    o.push_back(std::string(vbuf_tostring(row[f]), vbuf_length(row[f])));
            }
            out.push_back(o);
        }
        dbresult_free(r);
        return out;
    }

    static std::vector<std::string> captured() {
        std::vector<std::string> out;
        pbuf_t *c = log_get_captured();
        // The lines are copied into strings before the list is freed.
        for (int i = 0; i < pbuf_size(c); i++) out.emplace_back(static_cast<char *>(pbuf_getat(c, i)));
        pbuf_free(c);
        return out;
    }

    static bool any_contains(const std::vector<std::string> &lines, const std::string &what) {
        for (const auto &l : lines)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }

    MysqlServer srv_;
    std::unique_ptr<ScratchDatabase> scratch_;
    LogDir logs_;
    std::unique_ptr<zavtest::ConfigBase> base_;
    bool started_ = false;
};

// ---- statements and results ------------------------------------------------------

TEST_F(DbMysqlTest, QueriesInsertsAndResultSets) {
    dbprofile_t *p = profile(section("main", srv_));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(run(p, "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), note "
                            "VARCHAR(20)) CHARACTER SET utf8mb4"),
              0);
    // Statements without a result set still return a result, with no fields and the generated id
    // in lastid. Null is kept for failures, so an INSERT can be checked like a query.
    for (int expected_id : {1, 2, 3}) {
        dbresult_t *r = db_fetch_sql(p, "INSERT INTO t (name, note) VALUES ('a', NULL)");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->lastid, expected_id);
        EXPECT_EQ(r->nfields, 0);
        dbresult_free(r);
    }
    // Row 2 gets an empty name in place of 'a' and a note in place of NULL, so that the rows read
    // back below show both an empty text and a NULL.
    ASSERT_EQ(run(p, "UPDATE t SET name='', note='n' WHERE id=2"), 0);
    // The connection speaks UTF-8 although the queries here ask for Latin-1; the driver converts
    // between the two.
    EXPECT_EQ(dbprofile_charset(p), CHARCODE_UTF8);

    dbresult_t *r = db_fetch_sql(p, "SELECT id, name, note FROM t ORDER BY id");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->err, 0);
    EXPECT_EQ(r->nrows, 3);
    ASSERT_EQ(r->nfields, 3);
    ASSERT_EQ(pbuf_size(r->colnames), 3);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(r->colnames, 0)), "id");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(r->colnames, 2)), "note");
    dbresult_free(r);
    // NULL and the empty text both come back as null fields.
    EXPECT_EQ(rows(p, "SELECT id, name, note FROM t ORDER BY id"),
              (std::vector<SqlRow>{{"1", "a", std::nullopt}, {"2", std::nullopt, "n"}, {"3", "a", std::nullopt}}));
    EXPECT_EQ(rows(p, "SELECT id FROM t WHERE id > 10"), std::vector<SqlRow>{});

    // Capturing starts only now, so that the lines examined are those of the two failing
    // statements. The second fails because id 1 is already taken.
    log_capture();
    EXPECT_EQ(db_fetch_sql(p, "SELECT * FROM nosuchtable"), nullptr);
    EXPECT_EQ(run(p, "INSERT INTO t (id) VALUES (1)"), -1);
    std::vector<std::string> errors = captured();
    EXPECT_TRUE(any_contains(errors, "db_mysql_exec: err=1 errno=1146: `Table '" + scratch_->name() +
                                         ".nosuchtable' doesn't exist', sql=`SELECT * FROM nosuchtable'"))
        << errors.size();
    EXPECT_TRUE(any_contains(errors, "errno=1062"));
    // The connection survives the errors.
    EXPECT_EQ(rows(p, "SELECT COUNT(*) FROM t"), (std::vector<SqlRow>{{"3"}}));
    // A failing statement is also written to the profile's own log, not only to the error lines.
    EXPECT_NE(logs_.read("db.main").find("(main,0) SELECT * FROM nosuchtable"), std::string::npos);
}

TEST_F(DbMysqlTest, HostileValuesRoundTripWithoutChangingTheStatement) {
    dbprofile_t *p = profile(section("main", srv_));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(run(p, "CREATE TABLE v (id INT PRIMARY KEY, v TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin)"),
              0);
    ASSERT_EQ(run(p, "CREATE TABLE victim (x INT)"), 0);
    // The values with a NUL are built with an explicit length (3 + 1 + 6 = 10), since a plain
    // literal would end at the NUL. There is no empty value in the list, because an empty text
    // comes back as a null field and could not be compared.
    const std::string values[] = {
        "O'Neil",
        "\\",
        "\\'",
        "'; DROP TABLE victim; --",
        "' OR '1'='1",
        std::string("nul\0inside", 10),
        std::string("\0", 1),
        "\"double\" `back`",
        "\x1a ctrl-z",
        "line\nbreak\r\ttab",
        "caf\xE9 \xFF\xFE",                 // ISO-8859-1 bytes
        "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // UTF-8 sequences of 2, 3 and 4 bytes
        "\xC3\x27 \xE0\x5C\x27",            // broken sequences around a quote and a backslash
        "100% _like_",
        "\\0\\n\\Z",
    };
    // The same through a session that treats backslashes as plain text:
    // escaping must follow the server's mode, not a fixed rule.
    for (bool plain_backslashes : {false, true}) {
        SCOPED_TRACE(plain_backslashes ? "NO_BACKSLASH_ESCAPES" : "default mode");
        // One handle is held for the whole round. The SQL mode belongs to the session, so setting
        // it, quoting the values and inserting them must all use the same connection.
        DBH *h = dbh_fetch(p);
        ASSERT_NE(h, nullptr);
        // The ids start at 1 again in the second round and would collide with the rows of the
        // first.
        dbh_run_sql(h, "DELETE FROM v");
        if (plain_backslashes) dbh_run_sql(h, "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES'");
        int id = 0;
        for (const std::string &value : values) {
            vbuf_t sql;
            vbuf_init0(&sql);
            vbuf_append(&sql, "INSERT INTO v (id, v) VALUES (");
            vbuf_appendint(&sql, ++id);
            vbuf_append(&sql, ", ");
            // The length is passed along, so a NUL is quoted as part of the value instead of
            // ending it.
            db_appendstring2(h, &sql, value.data(), static_cast<int>(value.size()));
            vbuf_append(&sql, ")");
            dbresult_t *r = dbh_fetch_sql(h, vbuf_tostring(&sql), CHARCODE_LATIN1);
            EXPECT_NE(r, nullptr) << vbuf_tostring(&sql);
            dbresult_free(r);
            vbuf_freeptr(&sql);
        }
        // The handle goes back to the pool with its connection open, and the next user would
        // otherwise inherit the changed mode.
        dbh_run_sql(h, "SET SESSION sql_mode=DEFAULT");
        dbh_release(h);
        std::vector<SqlRow> got = rows(p, "SELECT id, v FROM v ORDER BY id");
        ASSERT_EQ(got.size(), std::size(values));
        // The comparison is byte for byte. Under Latin-1 each byte is one character, so even the
        // broken sequences must return unchanged: C3 A9 is stored as two characters and comes back
        // as C3 A9.
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i][1], values[i]) << "value " << i;
    }
    // Checked over a connection apart from the profile: the table still exists and nothing was put
    // into it.
    EXPECT_EQ(scratch_->client().scalar("SELECT COUNT(*) FROM victim"), "0");
    EXPECT_EQ(scratch_->client().scalar("SHOW TABLES LIKE 'victim'"), "victim");
}

TEST_F(DbMysqlTest, Latin1TextReachesTheServerAsUtf8) {
    dbprofile_t *p = profile(section("main", srv_));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(run(p, "CREATE TABLE c (v VARCHAR(20) CHARACTER SET utf8mb4)"), 0);
    DBH *h = dbh_fetch(p);
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO c VALUES (");
    db_appendstring(h, &sql, "caf\xE9");
    vbuf_append(&sql, ")");
    // The conversion happens while quoting: the single byte E9 becomes C3 A9 in the statement
    // text, before anything is sent.
    EXPECT_STREQ(vbuf_tostring(&sql), "INSERT INTO c VALUES ('caf\xC3\xA9')");
    dbh_run_sql(h, vbuf_tostring(&sql));
    vbuf_freeptr(&sql);
    dbh_release(h);
    // HEX() shows the stored bytes whatever the character set of the connection: 63 61 66 for
    // "caf", then C3 A9. Two mistakes that cancel out on the way in and back would pass the next
    // check but not this one.
    EXPECT_EQ(scratch_->client().scalar("SELECT HEX(v) FROM c"), "636166C3A9");
    EXPECT_EQ(rows(p, "SELECT v FROM c"), (std::vector<SqlRow>{{"caf\xE9"}}));
    EXPECT_EQ(rows(p, "SELECT v FROM c", CHARCODE_UTF8), (std::vector<SqlRow>{{"caf\xC3\xA9"}}));
}

// ---- where to connect ----------------------------------------------------------------

TEST_F(DbMysqlTest, ConnectsToTheNextAddressWhenOneIsDown) {
    std::string down = zavtest::closed_port("127.0.0.1");
    std::string url_down = "mysql://" + srv_.user + ":" + srv_.password + "@127.0.0.1:" + down + "/" + scratch_->name();
    std::string url_up =
        "mysql://" + srv_.user + ":" + srv_.password + "@127.0.0.1:" + srv_.port + "/" + scratch_->name();
    // Two ways to give the same list: one ADDRESS line for each server, or a single line whose
    // first character is the separator. The closed port comes first in both, so a connection
    // proves that the second address was tried.
    const std::string sections[] = {
        "DB main <\nTYPE=MYSQL\nADDRESS=" + url_down + "\nADDRESS=" + url_up + "\n>\n",
        "DB main <\nTYPE=MYSQL\nADDRESS=|" + url_down + "|" + url_up + "\n>\n",
    };
    for (const std::string &s : sections) {
        SCOPED_TRACE(s);
        dbprofile_t *p = profile(s);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(rows(p, "SELECT DATABASE()"), (std::vector<SqlRow>{{scratch_->name()}}));
        // The profile shows the port of the address that answered, not of the first one in the
        // list.
        EXPECT_STREQ(vbuf_tostring(&p->port), srv_.port.c_str());
        // Both rounds use the name "main", so the first profile must be gone before the second is
        // created.
        db_destroy();
    }
}

TEST_F(DbMysqlTest, SocketAndServiceNamePorts) {
    ASSERT_FALSE(srv_.socket.empty());
    dbprofile_t *p = profile("DB main <\nTYPE=MYSQL\nHOST=localhost\nSOCKET=" + srv_.socket + "\nDBNAME=" +
                             scratch_->name() + "\nUSERNAME=" + srv_.user + "\nPASSWORD=" + srv_.password + "\n>\n");
    ASSERT_NE(p, nullptr);
    // USER() gives name@host, and the index -1 keeps what follows the last @, so name@localhost
    // becomes localhost.
    EXPECT_EQ(rows(p, "SELECT SUBSTRING_INDEX(USER(), '@', -1)"), (std::vector<SqlRow>{{"localhost"}}));
    db_destroy();

    log_capture();
    p = profile("DB main <\nTYPE=MYSQL\nADDRESS=mysql://127.0.0.1:no-such-service-zav/x\n>\n");
    // A port name that cannot be looked up does not prevent the profile; it shows in the state of
    // the handle and in the log.
    ASSERT_NE(p, nullptr);
    DBH *h = dbh_fetch(p);
    EXPECT_EQ(h->state, DB_STATE_ERROR);
    dbh_release(h);
    EXPECT_TRUE(any_contains(captured(), "db_mysql_init_with_url: Service lookup failure: "));
}

// ---- lost servers and connections ---------------------------------------------------

TEST_F(DbMysqlTest, RestartedServerIsReconnectedAndTheStatementRunsOnce) {
    // This test stops and starts its server, so it uses a private one and leaves the shared server
    // alone. The database gets the scratch name there as well, because section() writes that name
    // into the profile.
    PrivateMysql priv(srv_);
    ASSERT_TRUE(priv.start());
    MysqlClient admin;
    ASSERT_TRUE(admin.connect(priv.server()));
    ASSERT_TRUE(admin.exec("CREATE DATABASE " + scratch_->name()));
    ASSERT_TRUE(admin.exec("CREATE TABLE " + scratch_->name() + ".r (v VARCHAR(20))"));
    dbprofile_t *p = profile(section("main", priv.server()) + section("late", priv.server()));
    ASSERT_NE(p, nullptr);
    // This puts a live connection into "main" before the halt, so that the later statement meets a
    // lost connection rather than one never made.
    ASSERT_EQ(run(p, "INSERT INTO r VALUES ('before')"), 0);

    ASSERT_TRUE(priv.halt());
    // A handle made while the server is down cannot connect and its address
    // is paused by the breaker; it must still reach the server once it is back.
    DBH *late = dbh_fetch(db_findprofile("late"));
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->state, DB_STATE_ERROR);
    EXPECT_EQ(dbh_fetch_sql(late, "SELECT 1", CHARCODE_LATIN1), nullptr);

    // Written by the helper thread and read after join(). The time limit below counts from this
    // moment, so a slow start of the server does not use it up.
    std::atomic<std::chrono::steady_clock::rep> up_at{0};
    std::thread back([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(priv.start());
        up_at = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    // The statement waits for the server and runs on the new connection as
    // soon as the server is back: one attempt a second, whatever the
    // breaker of the address says (its pause outlasts the reopen limit).
    EXPECT_EQ(run(p, "INSERT INTO r VALUES ('during')"), 0);
    auto done = std::chrono::steady_clock::now();
    back.join();
    EXPECT_LT(done - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(up_at.load())),
              std::chrono::seconds(8));
    EXPECT_EQ(run(p, "INSERT INTO r VALUES ('after')"), 0);
    MysqlClient check;
    ASSERT_TRUE(check.connect(priv.server(), scratch_->name()));
    // The counts show that nothing ran twice: a repeated INSERT would give 2 for "during".
    EXPECT_EQ(check.query("SELECT v, COUNT(*) FROM r GROUP BY v ORDER BY v"),
              (std::vector<SqlRow>{{"after", "1"}, {"before", "1"}, {"during", "1"}}));

    // The handle that failed while the server was down connects on its next statement and changes
    // from error to bound, without being fetched anew.
    dbresult_t *r = dbh_fetch_sql(late, "SELECT COUNT(*) FROM r", CHARCODE_LATIN1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(late->state, DB_STATE_BOUND);
    dbresult_free(r);
    dbh_release(late);
}

TEST_F(DbMysqlTest, CutConnectionsAndTransientErrors) {
    ASSERT_EQ(scratch_->client().exec("CREATE TABLE k (v VARCHAR(40))"), true);
    SqlProxy proxy(srv_.host, srv_.port);
    ASSERT_TRUE(proxy.start());
    MysqlServer via = srv_;
    via.port = proxy.port();
    dbprofile_t *p = profile(section("main", via));
    ASSERT_NE(p, nullptr);
    // Opens the connection through the proxy before a rule is armed, so the first case meets an
    // established connection.
    ASSERT_EQ(run(p, "SELECT 1"), 0);

    const struct {
        const char *name;
        const char *sql;  // the name is the marker inside it
        SqlProxy::Action action;
        int times;
        unsigned err;
        bool ok;           // the caller gets a result
        int seen;          // times the query passed the proxy
        const char *check;  // COUNT(*) of this value of k.v afterwards
        const char *rows;
    } cases[] = {
        // The INSERT ran but its reply was lost: it must not run again.
        {"cut-insert", "INSERT INTO k VALUES ('cut-insert')", SqlProxy::Action::Cut, 1, 0, false, 1, "cut-insert", "1"},
        {"cut-update", "UPDATE k SET v=CONCAT(v, '+') WHERE v LIKE 'cut-update%'", SqlProxy::Action::Cut, 1, 0, false,
         1, "cut-update+", "1"},
        // A read is repeated on a new connection.
        {"cut-select", "SELECT 'cut-select'", SqlProxy::Action::Cut, 1, 0, true, 2, "cut-select", "0"},
        {"cut-twice", "SELECT 'cut-twice'", SqlProxy::Action::Cut, 2, 0, false, 2, "cut-twice", "0"},
        // A node not ready: retried a second apart on fresh connections.
        {"busy-node", "INSERT INTO k VALUES ('busy-node')", SqlProxy::Action::Fail, 2, 1047, true, 3, "busy-node",
         "1"},
        // A deadlock: one immediate repeat.
        {"deadlock-once", "INSERT INTO k VALUES ('deadlock-once')", SqlProxy::Action::Fail, 1, 1213, true, 2,
         "deadlock-once", "1"},
        {"deadlock-twice", "INSERT INTO k VALUES ('deadlock-twice')", SqlProxy::Action::Fail, 2, 1213, false, 2,
         "deadlock-twice", "0"},
        // Anything else fails at once.
        {"other-error", "INSERT INTO k VALUES ('other-error')", SqlProxy::Action::Fail, 1, 1205, false, 1,
         "other-error", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The UPDATE needs a row to change. Run once it leaves 'cut-update+', which the check
        // counts as 1; a second run would make it 'cut-update++' and the count 0.
        if (std::string(c.name) == "cut-update") {
            ASSERT_TRUE(scratch_->client().exec("INSERT INTO k VALUES ('cut-update')"));
        }
        proxy.arm(c.name, c.action, c.times, c.err);
        dbresult_t *r = db_fetch_sql(p, c.sql);
        EXPECT_EQ(r != nullptr, c.ok);
        // Only the two SELECT cases can bring rows. An INSERT that succeeds gives a result with
        // none.
        if (r != nullptr && r->nrows > 0) {
            EXPECT_STREQ(vbuf_tostring(r->rows[0][0]), c.name);
        }
        dbresult_free(r);
        // For "busy-node" the first two queries are refused and the third is forwarded: seen is 3
        // while the table holds one row. Seen and row count together tell repeats from double
        // execution.
        EXPECT_EQ(proxy.seen(c.name), c.seen);
        // Asked directly of the server: this query contains the marker too and would be counted if
        // it went through the proxy.
        EXPECT_EQ(scratch_->client().scalar(std::string("SELECT COUNT(*) FROM k WHERE v='") + c.check + "'"), c.rows);
        // The profile goes on working after each case.
        EXPECT_EQ(run(p, "SELECT 1"), 0);
    }
}

TEST_F(DbMysqlTest, DatabaseDownWhenTheProfileStarts) {
    std::string down = zavtest::closed_port("127.0.0.1");
    dbprofile_t *p = profile("DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + down + "\n>\n");
    ASSERT_NE(p, nullptr);
    log_capture();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(db_fetch_sql(p, "SELECT 1"), nullptr);
    // The call must come back with a failure long before the reopen limit of 120 seconds set in
    // SetUp().
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    std::vector<std::string> errors = captured();
    EXPECT_TRUE(any_contains(errors, "dbh_init: Init failed, profile=main, dbtype=MYSQL"));
    EXPECT_TRUE(any_contains(errors, "db_exec: Could not reopen database."));
}

using DbMysqlDeathTest = DbMysqlTest;

TEST_F(DbMysqlDeathTest, UnreachableServerEndsTheProcessAfterTheReopenLimit) {
    std::string down = zavtest::closed_port("127.0.0.1");
    dbprofile_t *p = profile("DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + down + "\n>\n");
    ASSERT_NE(p, nullptr);
    // The fast style forks the running process, so the child can use the profile already made
    // here.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The block runs in a child process: the limit of 1 second and the exit do not touch the
    // parent. Should quoting return, exit(0) ends the child with the wrong code and the check
    // fails.
    EXPECT_EXIT(
        {
            db_mysql_set_reopen_limit(1);
            DBH *h = dbh_fetch(p);
            vbuf_t v;
            vbuf_init0(&v);
            // Quoting needs the connection.
            db_appendstring(h, &v, "x");
            exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // The child wrote the message to the log file in the shared directory, so the parent can read
    // it after the child has ended.
    EXPECT_NE(logs_.read("general").find("db_mysql_ensured_connection: DB profile main can't be reopened. Panic exit."),
              std::string::npos);
}

// ---- secrets and reloads ---------------------------------------------------------------

TEST_F(DbMysqlTest, PasswordsAndSecretColumnsNeverReachTheLogs) {
    // Each secret is a different text, so a match in the logs tells which statement or connection
    // it came from.
    const std::string pw = "Mk1-conn-pass-q7";
    const std::string pw_new = "Mk2-new-pass-w3";
    const std::string pw_url = "Mk3-url-pass-e9";
    const std::string values[] = {"Mk4-col-value-r1", "Mk5-upd-value-t5", "Mk6-where-value-y8", "Mk7-kv-value-u2"};
    MysqlClient &admin = scratch_->client();
    // The server outlives a test run; an earlier run leaves the account.
    ASSERT_TRUE(admin.exec("DROP USER IF EXISTS 'zvmark'@'127.0.0.1'"));
    ASSERT_TRUE(admin.exec("CREATE USER 'zvmark'@'127.0.0.1' IDENTIFIED BY '" + pw + "'"));
    ASSERT_TRUE(admin.exec("GRANT ALL ON " + scratch_->name() + ".* TO 'zvmark'@'127.0.0.1'"));
    // Raised to debug for this test so that as much as possible is written; it is set back before
    // the logs are read.
    log_setlevels2(0, 0, 0, XLOG_DEBUG2, -1, -1, -1);
    profiling_configure(0);

    MysqlServer mark = srv_;
    mark.user = "zvmark";
    mark.password = pw;
    dbprofile_t *p = profile(section("main", mark, "INSTANCES=2\n") +
                             "DB wrong <\nTYPE=MYSQL\nADDRESS=mysql://zvmark:" + pw_url + "@127.0.0.1:" + srv_.port +
                             "/" + scratch_->name() + "\n>\n");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(run(p, "CREATE TABLE users (name VARCHAR(20), password VARCHAR(40))"), 0);
    ASSERT_EQ(run(p, "CREATE TABLE kv (keyname VARCHAR(20), value VARCHAR(40))"), 0);
    ASSERT_EQ(run(p, "INSERT INTO users (name, password) VALUES ('bob', '" + values[0] + "')"), 0);
    ASSERT_EQ(run(p, "UPDATE users SET password='" + values[1] + "' WHERE name='bob'"), 0);
    // The column name gives nothing away here; it is the key stored beside it that marks the value
    // as a password.
    ASSERT_EQ(run(p, "INSERT INTO kv VALUES ('PASSWORD', '" + values[3] + "')"), 0);
    EXPECT_EQ(rows(p, "SELECT name, password FROM users WHERE password='" + values[1] + "'").size(), 1u);
    EXPECT_EQ(rows(p, "SELECT keyname, value FROM kv").size(), 1u);
    // A failing statement takes another road into the logs, as part of the error line, so it is
    // tried with a secret of its own.
    EXPECT_EQ(run(p, "UPDATE nosuchtable SET password='" + values[2] + "'"), -1);
    // A wrong password: the refusal is logged, the password is not.
    DBH *h = dbh_fetch(db_findprofile("wrong"));
    EXPECT_EQ(h->state, DB_STATE_ERROR);
    dbh_release(h);
    // A reload with a new password, then statements on every handle.
    ASSERT_TRUE(admin.exec("ALTER USER 'zvmark'@'127.0.0.1' IDENTIFIED BY '" + pw_new + "'"));
    mark.password = pw_new;
    db_reloadall(conf(section("main", mark, "INSTANCES=2\n")));
    // Both handles are held at once. Fetched one after the other, the same handle could come twice
    // and the second would never reconnect with the new password.
    DBH *a = dbh_fetch(p);
    DBH *b = dbh_fetch(p);
    dbh_run_sql(a, "SELECT 1");
    dbh_run_sql(b, "SELECT 1");
    dbh_release(a);
    dbh_release(b);
    profiling_configure(-1);
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);

    std::string all;
    for (const std::string &f : logs_.files()) all += logs_.read(f);
    // These three show that the connections, the refusal and the statements were logged at all.
    // Without them an empty log would pass the search for secrets below.
    EXPECT_NE(all.find("Connecting to"), std::string::npos);
    EXPECT_NE(all.find("Access denied for user 'zvmark'"), std::string::npos);
    EXPECT_NE(all.find("password='***'"), std::string::npos);
    for (const std::string &secret : {pw, pw_new, pw_url, values[0], values[1], values[2], values[3]})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in the logs";
}

TEST_F(DbMysqlTest, ReloadReopensEachConnectionBeforeItsNextStatement) {
    dbprofile_t *p = profile(section("main", srv_, "INSTANCES=2\n"));
    ASSERT_NE(p, nullptr);
    DBH *a = dbh_fetch(p);
    DBH *b = dbh_fetch(p);
    // The server gives each connection its own number, so a changed number means a new connection
    // and an equal one means it was kept. A failed query gives an empty text.
    auto id = [](DBH *h) {
        dbresult_t *r = dbh_fetch_sql(h, "SELECT CONNECTION_ID()", CHARCODE_LATIN1);
        std::string s = r != nullptr && r->nrows == 1 ? vbuf_tostring(r->rows[0][0]) : "";
        dbresult_free(r);
        return s;
    };
    std::string a1 = id(a), b1 = id(b);
    ASSERT_FALSE(a1.empty());
    dbh_release(a);
    // b is lent out during the reload and gets the flag when it comes back.
    db_reloadall(conf(section("main", srv_, "INSTANCES=2\n")));
    // A handle in use keeps its connection: the reload must not take the session away from whoever
    // holds it.
    EXPECT_EQ(id(b), b1);
    dbh_release(b);
    a = dbh_fetch(p);
    b = dbh_fetch(p);
    std::string a2 = id(a), b2 = id(b);
    EXPECT_FALSE(a2.empty());
    // The pool may hand the two handles out in another order than before, so the new connection of
    // a is compared with both old ones.
    EXPECT_NE(a2, a1);
    EXPECT_NE(b2, b1);
    EXPECT_NE(a2, b1);
    // The reopening happens once: the second statement stays on the new connection.
    EXPECT_EQ(id(a), a2);
    dbh_release(a);
    dbh_release(b);
}

// ---- a pool under load ----------------------------------------------------------------

class DbMysqlConcurrency : public DbMysqlTest {};

TEST_F(DbMysqlConcurrency, PoolNeverLendsOneHandleTwice) {
    // 12 threads share 3 handles, so most fetches have to wait for a release. Each thread inserts
    // one row a round, 12 * 15 = 180 in all.
    constexpr int kHandles = 3;
    constexpr int kUsers = 4 * kHandles;
    constexpr int kRounds = 15;
    dbprofile_t *p = profile(section("main", srv_, "INSTANCES=" + std::to_string(kHandles) + "\n"));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(run(p, "CREATE TABLE w (user INT, round INT)"), 0);
    std::mutex mu;
    std::set<DBH *> lent;
    std::map<DBH *, std::string> connection_of;
    std::atomic<int> twice{0}, failures{0}, moved{0};
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; u++) {
        users.emplace_back([&, u] {
            for (int round = 0; round < kRounds; round++) {
                DBH *h = dbh_fetch(p);
                if (h == nullptr) {
                    failures++;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(mu);
                    // The insert fails when another thread still has the handle in the set, which
                    // means it was lent to two users at the same time.
                    if (!lent.insert(h).second) twice++;
                }
                dbresult_t *r = dbh_fetch_sql(h, "SELECT CONNECTION_ID()", CHARCODE_LATIN1);
                std::string cid = r != nullptr && r->nrows == 1 ? vbuf_tostring(r->rows[0][0]) : "";
                dbresult_free(r);
                std::string insert = "INSERT INTO w VALUES (" + std::to_string(u) + ", " + std::to_string(round) + ")";
                r = dbh_fetch_sql(h, insert.c_str(), CHARCODE_LATIN1);
                if (r == nullptr || cid.empty()) failures++;
                dbresult_free(r);
                {
                    std::lock_guard<std::mutex> g(mu);
                    // The first user of a handle records its connection number and later users
                    // compare theirs with it. A difference means the handle reconnected although
                    // nothing was lost.
                    auto [it, fresh] = connection_of.emplace(h, cid);
                    if (!fresh && it->second != cid) moved++;
                    // Taken out of the set before dbh_release(). The other way round, the next
                    // thread could fetch the handle while it is still listed and be counted as a
                    // double loan.
                    lent.erase(h);
                }
                dbh_release(h);
            }
        });
    }
    // After the joins no thread is left to change connection_of, so it is read below without the
    // mutex.
    for (auto &t : users) t.join();
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(moved.load(), 0);
    EXPECT_LE(connection_of.size(), static_cast<size_t>(kHandles));
    EXPECT_LE(pool_size(p->dbhs), kHandles);
    std::set<std::string> ids;
    for (auto &[h, cid] : connection_of) ids.insert(cid);
    // As many connection numbers as handles: no two handles share a connection.
    EXPECT_EQ(ids.size(), connection_of.size());
    // The total and the number of distinct pairs must both be 180, so no insert was lost and none
    // ran twice.
    EXPECT_EQ(scratch_->client().scalar("SELECT COUNT(*) FROM w"), std::to_string(kUsers * kRounds));
    EXPECT_EQ(scratch_->client().scalar("SELECT COUNT(*) FROM (SELECT DISTINCT user, round FROM w) d"),
              std::to_string(kUsers * kRounds));
}

}  // namespace
