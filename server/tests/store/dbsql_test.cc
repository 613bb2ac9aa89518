// SQL text for logs: which literals are secret, and which statements may be
// run a second time after their connection was lost.
#include "store/dbsql.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passes the length explicitly rather than relying on a terminator, and copies the result into a
// std::string before the buffer is freed, so the returned text owns its bytes.
std::string masked(const std::string &sql) {
    vbuf_t v;
    vbuf_init0(&v);
    dbsql_append_masked(&v, sql.data(), static_cast<int>(sql.size()));
    std::string out(vbuf_tostring(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    return out;
}

// One statement and the exact text the log should hold. Where both fields are equal, the case
// shows that nothing in the statement may be masked.
struct MaskCase {
    const char *sql;
    const char *logged;
};

TEST(DbSqlMask, SecretLiteralsAreMaskedAndTheRestKept) {
    // The mask is three stars whatever the length of the literal: both 's3' and 'hunter2' become
    // '***', so the log does not give the length away. The quotes and a prefix such as x or
    // _utf8mb4 stay, and in CONCAT('a', 'b') each argument is masked on its own.
    const MaskCase cases[] = {
        // Comparisons and assignments, either side, any case, qualified.
        {"SELECT * FROM zavuser WHERE username='bob' AND password='s3'",
         "SELECT * FROM zavuser WHERE username='bob' AND password='***'"},
        {"select 1 from u where u.Password = \"s3\" or x=1", "select 1 from u where u.Password = \"***\" or x=1"},
        {"SELECT 1 FROM u WHERE 's3' = u.password", "SELECT 1 FROM u WHERE '***' = u.password"},
        {"UPDATE zavuser SET md5password=MD5('s3'), note='n' WHERE id=1",
         "UPDATE zavuser SET md5password=MD5('***'), note='n' WHERE id=1"},
        {"UPDATE t SET `user_pwd`='a\\'b' WHERE id=2", "UPDATE t SET `user_pwd`='***' WHERE id=2"},
        {"UPDATE t SET secret_key = CONCAT('a', 'b'), x='keep'", "UPDATE t SET secret_key = CONCAT('***', '***'), x='keep'"},
        {"UPDATE t SET passwd = BINARY 'x' COLLATE utf8mb4_bin, y='keep'",
         "UPDATE t SET passwd = BINARY '***' COLLATE utf8mb4_bin, y='keep'"},
        {"SELECT 1 WHERE password LIKE 'p%'", "SELECT 1 WHERE password LIKE '***'"},
        {"UPDATE t SET password=x'41424344' WHERE 1", "UPDATE t SET password=x'***' WHERE 1"},
        {"UPDATE t SET password=_utf8mb4'zz'", "UPDATE t SET password=_utf8mb4'***'"},
        // INSERT and REPLACE by column position, every tuple.
        {"INSERT INTO zavuser (username, password, credits) VALUES ('bob', 's3', 5), ('amy', 's4', 'x')",
         "INSERT INTO zavuser (username, password, credits) VALUES ('bob', '***', 5), ('amy', '***', 'x')"},
        {"REPLACE INTO t (a,`pwd`) VALUE ('k', CONCAT('s','3'))", "REPLACE INTO t (a,`pwd`) VALUE ('k', CONCAT('***','***'))"},
        {"INSERT INTO t (a, b) VALUES ('x', 'y')", "INSERT INTO t (a, b) VALUES ('x', 'y')"},
        // A key/value row whose key names a secret.
        {"INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, updated) VALUES "
         "(1, 1, 'PASSWORD', 'hunter2', NOW()), (1, 2, 'HOST', 'h', NOW())",
         "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, updated) VALUES "
         "(1, 1, 'PASSWORD', '***', NOW()), (1, 2, 'HOST', 'h', NOW())"},
        // Functions and account statements.
        {"SET PASSWORD FOR 'u'@'%' = PASSWORD('s3')", "SET PASSWORD FOR 'u'@'%' = PASSWORD('***')"},
        {"CREATE USER 'u'@'h' IDENTIFIED BY 's3', 'v'@'h' IDENTIFIED BY 's4'",
         "CREATE USER 'u'@'h' IDENTIFIED BY '***', 'v'@'h' IDENTIFIED BY '***'"},
        // Quotes inside literals and comments do not confuse the lexer.
        {"SELECT 'password=''x''' AS a -- password='c'\n, b", "SELECT 'password=''x''' AS a -- password='c'\n, b"},
        {"SELECT /* password='c' */ 1 # password='d'", "SELECT /* password='c' */ 1 # password='d'"},
        // Unterminated text is masked to its end and nothing is read beyond it.
        {"UPDATE t SET password='never closed", "UPDATE t SET password='***'"},
        {"UPDATE t SET password=", "UPDATE t SET password="},
        {"", ""},
    };
    // The statement is added to the failure text because one loop runs the whole table and the
    // line number alone would not tell which case failed.
    for (const MaskCase &c : cases) EXPECT_EQ(masked(c.sql), c.logged) << c.sql;
}

TEST(DbSqlMask, NullAndEmbeddedNulInput) {
    vbuf_t v;
    vbuf_init0(&v);
    // A null text is refused even though the length claims 5 bytes, and a null buffer is refused
    // as well. Both calls return 0.
    EXPECT_EQ(dbsql_append_masked(&v, nullptr, 5), 0);
    EXPECT_EQ(dbsql_append_masked(nullptr, "x", 1), 0);
    // The length has to come from sizeof, less the closing NUL, since strlen would stop inside the
    // first literal after the a.
    const char sql[] = "UPDATE t SET password='a\0b' WHERE c='d\0e'";
    dbsql_append_masked(&v, sql, sizeof sql - 1);
    // Both strings are built with a length so the comparison runs past the NUL. The expected text
    // is 41 bytes: 27 up to the end of the masked literal, 7 for WHERE with its spaces, 2 for c=
    // and 5 for the quoted d, NUL, e, which is kept because c is no secret name.
    EXPECT_EQ(std::string(vbuf_tostring(&v), vbuf_length(&v)), std::string("UPDATE t SET password='***' WHERE c='d\0e'", 41));
    vbuf_freeptr(&v);
}

TEST(DbSqlNames, SecretNames) {
    // A length of -1 goes with terminated text. Upper case matches too, and so does a secret word
    // behind a prefix, as in md5password or user_pwd.
    for (const char *n : {"password", "PASSWD", "md5password", "user_pwd", "client_secret", "SSL_PASSWORD"})
        EXPECT_EQ(dbsql_is_secret_name(n, -1), 1) << n;
    // Half of a secret word is not enough: neither "pass" nor "word" counts alone. "keyname" must
    // stay plain because the key/value masking needs the names of the keys readable in the log.
    for (const char *n : {"username", "pass", "word", "", "keyname"}) EXPECT_EQ(dbsql_is_secret_name(n, -1), 0) << n;
    // This check is for the key text inside a row, such as 'PASSWORD' in a connector option. A
    // run-together key matches, while a sentence that merely contains the word does not.
    EXPECT_EQ(dbsql_is_secret_keyword("XAUTHPASSWORD", -1), 1);
    EXPECT_EQ(dbsql_is_secret_keyword("my password is", -1), 0);
    EXPECT_EQ(dbsql_is_secret_keyword("", 0), 0);
}

TEST(DbSqlRepeatable, ReadsRepeatWritesDoNot) {
    // The table covers the edges of the decision: leading blanks, comments and a parenthesis are
    // skipped before the first word, that word must match whole ("selectx" fails), and INTO turns
    // a SELECT into a write unless it stands inside a quoted literal.
    const struct {
        const char *sql;
        int repeatable;
    } cases[] = {
        {"SELECT * FROM t", 1},
        {"  /* x */ (select 1) union (select 2)", 1},
        {"-- note\nSHOW TABLES", 1},
        {"DESCRIBE t", 1},
        {"desc t", 1},
        {"EXPLAIN SELECT 1", 1},
        {"SET NAMES utf8mb4", 1},
        {"USE db", 1},
        {"SELECT 1 INTO @x", 0},
        {"SELECT * FROM t INTO OUTFILE '/tmp/x'", 0},
        {"SELECT 'into' FROM t", 1},
        {"INSERT INTO t VALUES (1)", 0},
        {"UPDATE zavuser SET credits=credits-1", 0},
        {"DELETE FROM t LIMIT 1", 0},
        {"REPLACE INTO t VALUES (1)", 0},
        {"CALL p()", 0},
        {"selectx", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(dbsql_is_repeatable(c.sql, -1), c.repeatable) << c.sql;
    // A null statement counts as not repeatable, the careful answer, even with a positive length.
    EXPECT_EQ(dbsql_is_repeatable(nullptr, 3), 0);
}

}  // namespace
