/*
 * Reads the schema version stored in the zavsystem table and moves a database to the current one
 * through a chain of steps. The start-up check compares the stored number with the range the
 * server accepts and tells it to go on or to stop. The upgrade turns the steps from the stored
 * version onwards into a list of SQL commands, then prints them or runs them in order. Each step
 * ends by writing its new version, so a run that stops can later resume at the step that failed.
 * Messages go through a replaceable hook and replaceable streams, held in file-level variables.
 */
#include "daemon/schema.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"

namespace {

// While this is null, pipelog writes to the log and the output stream itself.
zav_pipelog_t g_pipelog = nullptr;
FILE *g_in = nullptr;
FILE *g_out = nullptr;

// A null stream stands for the default, looked up at each use, so passing null to
// zav_schema_set_streams brings back stdin and stderr.
FILE *in_stream() { return g_in != nullptr ? g_in : stdin; }
FILE *out_stream() { return g_out != nullptr ? g_out : stderr; }

// Flushes at once because the yes/no question ends without a newline, and because "Applying: ..."
// has to be visible while a statement that may take hours is still running.
void say(const std::string &text) {
    fputs(text.c_str(), out_stream());
    fflush(out_stream());
}

// A hook takes over completely: neither the log nor the output stream is written here then. The
// exit code reaches only the hook; the fallback drops it.
void pipelog(int exitcode, int level, const std::string &text) {
    if (g_pipelog != nullptr) {
        g_pipelog(exitcode, level, text.c_str());
        return;
    }
    // The text is passed as an argument, not as the format, so a percent sign inside a profile
    // name or SQL statement is printed as it is.
    xlog(level, "%s", text.c_str());
    say(text);
}

std::string printf_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char *fmt, ...) {
    // Text beyond 1023 characters is cut. The return builds a std::string, so the caller never
    // holds a pointer into this stack buffer.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Checks both the profile and its name, since the result goes straight to a %s, which must not get
// a null pointer.
const char *profile_name() {
    return globalprofile != nullptr && globalprofile->name != nullptr ? globalprofile->name : "(unknown)";
}

// Errors that say the change is there already: a duplicate column or key,
// a second primary key, something to drop that is absent.
bool already_done(int err) { return err == 1060 || err == 1061 || err == 1068 || err == 1091; }

// ---- the chain ------------------------------------------------------------------------

enum OpKind { CHECK, ALTER, UPDATE, DROP, INSERT };

// One statement of a step. The strings are literals from chain(), so the pointers stay valid for
// the life of the program and nothing frees them.
struct Op {
    OpKind kind;
    const char *table;
    // Null for CHECK and DROP, which need nothing after the table name.
    const char *args;  // {V} the driver's VARCHAR, {D} its DATETIME
    // Copied into the command's critical field; zav_runsql ends the run on a real failure
    // whichever value it has.
    int critical;
};

// The work that takes a database from version `from` to `from` + 1. The version update is not
// listed among the ops; zav_build_upgrade adds it after them.
struct Step {
    int from;
    std::vector<Op> ops;
};

// Becomes a DESCRIBE, which fails when the table is absent. Placed ahead of an ALTER, it stops the
// run before the step has changed that table.
Op chk(const char *t) { return {CHECK, t, nullptr, 1}; }
Op alt(const char *t, const char *a, int critical = 0) { return {ALTER, t, a, critical}; }
Op upd(const char *t, const char *a) { return {UPDATE, t, a, 0}; }
Op drop(const char *t) { return {DROP, t, nullptr, 0}; }

// Steps stand in rising order of `from` without gaps, from -1 to 45, and zav_build_upgrade runs
// everything behind its starting point, so a new step goes at the end with the next number. Steps
// holding only checks, such as 20 or 30, create nothing: their tables must already have been made
// by the SQL script, or the version stays where it is. Order inside a step matters too: step 16
// adds starttime before the UPDATE that fills it and the index over it.
const std::vector<Step> &chain() {
    static const std::vector<Step> steps = {
        {-1, {chk("zavsystem"), {INSERT, "zavsystem", "(keyname,value) VALUES ('zavschema','0')", 1}}},
        {0,
         {chk("zavuser"),
          alt("zavuser", "ADD route {V}(80), ADD routedlr {V}(80), ADD routing {V}(255), ADD clientconfig {V}(255)")}},
        {1,
         {chk("zavuseraccess"), chk("connectorlog"), alt("zavuseraccess", "CHANGE connector connector {V}(255) NOT NULL"),
          alt("connectorlog", "CHANGE reason reason {V}(255) NOT NULL")}},
        {2, {chk("zavuser"), alt("zavuser", "ADD satpoolcreate {V}(80)")}},
        {3,
         {chk("connectorlog"),
          alt("connectorlog",
              "ADD INDEX idx_connectorlog_sourceaddr (sourceaddr), ADD INDEX idx_connectorlog_destaddr (destaddr)")}},
        {4, {chk("connectorlog"), alt("connectorlog", "ADD messagelen INTEGER default 0")}},
        {5, {chk("zavuser"), alt("zavuser", "CHANGE password password {V}(20), ADD md5password CHAR(32)")}},
        {6,
         {chk("messageoption"), chk("connectorlog"), alt("messageoption", "ADD INDEX idx_messageoption_key (optionkey)"),
          alt("connectorlog", "ADD INDEX idx_connectorlog_smscop (smscop)")}},
        {7,
         {chk("connectorlog"), alt("connectorlog", "ADD msgtype INTEGER, ADD qpriority INTEGER, ADD senderts INTEGER, "
                                                   "ADD vlr {V}(32), ADD imsi {V}(64)")}},
        {8, {chk("zavuser"), alt("zavuser", "ADD routesat {V}(80)")}},
        {9,
         {chk("connectorlog"), alt("connectorlog", "ADD aclentrywhoid INTEGER, ADD aclentrywhereid INTEGER, ADD deltime "
                                                   "INTEGER, ADD origid INTEGER, ADD serviceid INTEGER")}},
        {10,
         {chk("zavuser"),
          alt("zavuser", "ADD created {D}, ADD company {V}(64), ADD phone {V}(80), ADD forcesourceaddr {V}(64), "
                         "ADD extra1 {V}(255), ADD extra2 {V}(255), ADD extra3 {V}(255), ADD extra4 {V}(255), "
                         "ADD extra5 {V}(255), ADD extra6 {V}(255), ADD extra7 {V}(255), ADD extra8 {V}(255), "
                         "ADD extra9 {V}(255)")}},
        {11, {chk("routelog"), alt("routelog", "CHANGE username username {V}(20)")}},
        {12,
         {chk("connectorlog"), alt("connectorlog", "ADD sourceaddrton INTEGER(1), ADD sourceaddrnpi INTEGER(1), ADD "
                                                   "destaddrton INTEGER(1), ADD destaddrnpi INTEGER(1), ADD smscid CHAR (80)")}},
        {13, {chk("routelog"), alt("routelog", "ADD reasontext {V}(255)")}},
        {14,
         {chk("zavuser"), chk("routelog"), alt("zavuser", "CHANGE created created {D}"),
          alt("routelog", "ADD lastdlrsecs INTEGER, ADD lastdlrmsecs INTEGER")}},
        {15, {chk("zavuser"), alt("zavuser", " ADD creditssenddec INTEGER DEFAULT 0")}},
        {16,
         {chk("routelog"), chk("pbentry"), alt("routelog", "ADD npdus INTEGER"), alt("routelog", "DROP COLUMN retcode"),
          alt("routelog", "ADD starttime DATETIME"),
          upd("routelog", "SET starttime = FROM_UNIXTIME(startsecs) WHERE starttime = 0"),
          alt("routelog", "ADD endtime DATETIME"), upd("routelog", "SET endtime = FROM_UNIXTIME(endsecs) WHERE endtime = 0"),
          alt("routelog", "ADD INDEX idx_routelog_starttime (starttime)"),
          alt("routelog", "ADD INDEX idx_routelog_username (username)"),
          alt("pbentry", "CHANGE destaddr destaddr CHAR (64)"), chk("routelog"),
          alt("routelog", "ADD bufferedstatus INTEGER")}},
        {17, {chk("routelog"), alt("routelog", "ADD msgtype INTEGER")}},
        {18,
         {alt("routelog", "CHANGE npdus npdus INTEGER DEFAULT 1"), upd("routelog", "SET npdus = 1 WHERE npdus IS NULL")}},
        {19, {alt("routelog", "ADD origid INTEGER DEFAULT NULL")}},
        {20, {chk("monthlysummary")}},
        {21, {chk("zavuser"), alt("zavuser", " ADD creditssenddec INTEGER DEFAULT 0")}},
        {22, {chk("zavuser"), alt("zavuser", "ADD charges {V}(255)")}},
        {23,
         {chk("connectorlog"), chk("messagebody"), chk("messageoption"), chk("routelog"), chk("zavuser"),
          chk("monthlysummary"), alt("connectorlog", "CHANGE id id BIGINT NOT NULL"),
          alt("messagebody", "CHANGE id id BIGINT NOT NULL"), alt("messageoption", "CHANGE id id BIGINT NOT NULL"),
          alt("routelog",
              "CHANGE msgid msgid BIGINT NOT NULL, ADD charge NUMERIC(8,4), ADD charge_cost NUMERIC(8,4), ADD "
              "charge_price_id INTEGER NULL, ADD charge_cost_price_id INTEGER NULL",
              1),
          alt("zavuser", " ADD charge_balance NUMERIC(13,4)", 1),
          alt("monthlysummary", " ADD charge NUMERIC(13,4), ADD charge_cost NUMERIC(13,4)"), drop("billing"),
          drop("contentprovider"), drop("tariffs"), drop("storage_dlr"), drop("storage_kwsession"), drop("storage_qe"),
          drop("storage_satentry")}},
        {24,
         {chk("messagebody"), chk("messageoption"), alt("messagebody", "ADD PRIMARY KEY (id)"),
          alt("messagebody", "DROP INDEX idx_mbody"), alt("messageoption", "ADD rowid BIGINT AUTO_INCREMENT PRIMARY KEY")}},
        {25,
         {chk("zavuser"), chk("zavuseraccess"), alt("zavuser", " ADD lastipstr VARCHAR(80)"),
          alt("zavuseraccess", " ADD ipstr VARCHAR(80)")}},
        {26, {chk("zavuser"), alt("zavuser", " ADD mode VARCHAR(64)")}},
        {27, {chk("routelog"), alt("routelog", "ADD INDEX idx_routelog_origid (origid)")}},
        {28, {chk("zavuser"), alt("zavuser", " ADD cert_fingerprint VARCHAR(40)")}},
        {29,
         {chk("routelog"), alt("routelog", " ADD dlrvalue INTEGER (1), ADD sourceaddrton INTEGER (1), ADD sourceaddrnpi "
                                           "INTEGER (1), ADD destaddrton INTEGER (1), ADD destaddrnpi INTEGER (1)")}},
        {30, {chk("pdulog")}},
        {31, {chk("cfg_connectors"), chk("cfg_connectoroptions"), chk("cfg_general")}},
        {32,
         {chk("routelog"), chk("zavuser"),
          alt("routelog", " ADD charge_reseller NUMERIC(8,4) AFTER charge_cost, ADD charge_reseller_price_id INTEGER "
                          "NULL AFTER charge_cost_price_id"),
          alt("zavuser", " ADD parent_id INTEGER(11) AFTER userid")}},
        {33,
         {chk("routelog"), chk("cfg_connectors"), chk("cfg_connectoroptions"), chk("cfg_general"),
          alt("routelog", " ADD charcode INTEGER AFTER npdus"), alt("cfg_connectors", " ADD updated DATETIME NOT NULL"),
          alt("cfg_connectoroptions", " ADD updated DATETIME NOT NULL"),
          alt("cfg_general", " ADD updated DATETIME NOT NULL")}},
        {34,
         {chk("zavsystem"), alt("zavsystem", "DROP INDEX idx_zavsystem_keyname"),
          alt("zavsystem", "ADD UNIQUE INDEX idx_zavsystem_keyname (keyname)")}},
        {35, {chk("cfg_plugins"), chk("cfg_satpools")}},
        {36,
         {chk("cfg_connectors"), alt("cfg_connectors", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
          alt("cfg_connectors", "ADD note VARCHAR(20000)"), chk("cfg_connectoroptions"),
          alt("cfg_connectoroptions", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
          alt("cfg_connectoroptions", "ADD note VARCHAR(20000)"), chk("cfg_plugins"),
          alt("cfg_plugins", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
          alt("cfg_plugins", "ADD note VARCHAR(20000)"), chk("cfg_satpools"),
          alt("cfg_satpools", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
          alt("cfg_satpools", "ADD note VARCHAR(20000)")}},
        {37,
         {chk("zavuser"), alt("zavuser", " ADD min_vp INTEGER"), alt("zavuser", " ADD max_vp INTEGER"),
          alt("zavuser", " ADD dlr_delay DECIMAL (4,3)"),
          alt("zavuser", " ADD charge_balance_postpaid_limit DECIMAL (13,4)")}},
        {38, {chk("cfg_plugins"), alt("cfg_plugins", "ADD dbprofile VARCHAR(64) AFTER disabled")}},
        {39, {chk("routelog"), alt("routelog", "ADD mcc SMALLINT, ADD mnc SMALLINT, ADD dlr_mcc SMALLINT, ADD dlr_mnc SMALLINT")}},
        {40, {chk("zavuser"), alt("zavuser", "ADD expires_at DATETIME")}},
        {41, {chk("zavuser"), alt("zavuser", "ADD crypt_password VARCHAR(255)")}},
        {42, {chk("messageoption"), alt("messageoption", "DROP COLUMN rowid")}},
        {43, {chk("cfg_satpools"), alt("cfg_satpools", "ADD softfail TINYINT default 0")}},
        {44, {chk("zavuser"), alt("zavuser", "ADD creditslookup INTEGER default 0")}},
        {45, {chk("zavuser"), alt("zavuser", "ADD valid_sources VARCHAR(255)")}},
    };
    return steps;
}

// The argument text with the driver's words put in.
std::string expand(DBH *dbh, const char *args) {
    std::string out;
    for (const char *p = args; *p != '\0'; p++) {
        // The tests run left to right and stop at the first mismatch, so a brace near the end of
        // the text never leads to a read past the terminator. Any other brace is copied unchanged.
        if (p[0] == '{' && (p[1] == 'V' || p[1] == 'D') && p[2] == '}') {
            vbuf_t w;
            vbuf_init0(&w);
            // Only the word itself is replaced and the length stays in the text: if the driver's
            // word is VARCHAR, "ADD route {V}(80)" becomes "ADD route VARCHAR(80)".
            db_appendsql(dbh, &w, p[1] == 'V' ? DB_SQL_VARCHAR : DB_SQL_DATETIME);
            out += vbuf_tostring(&w);
            vbuf_freeptr(&w);
            // Two here and one from the loop skip the three characters of the placeholder.
            p += 2;
            continue;
        }
        out.push_back(*p);
    }
    return out;
}

// CHECK falls to the empty default, but zav_build_upgrade handles that kind before it asks for a
// word. DROP carries IF EXISTS, so a table that was never created is no error.
const char *command_word(OpKind kind) {
    switch (kind) {
        case ALTER:
            return "ALTER TABLE";
        case UPDATE:
            return "UPDATE";
        case DROP:
            return "DROP TABLE IF EXISTS";
        case INSERT:
            return "INSERT INTO";
        default:
            return "";
    }
}

// The command only borrows dbh, which must stay valid until the command has been run. Null when
// memory runs out.
db_cmd_t *cmd_create(DBH *dbh, int critical) {
    auto *cmd = static_cast<db_cmd_t *>(calloc(1, sizeof(db_cmd_t)));
    if (cmd == nullptr) return nullptr;
    vbuf_init0(&cmd->sql);
    cmd->critical = critical;
    cmd->dbh = dbh;
    return cmd;
}

}  // namespace

extern "C" {

void zav_schema_set_pipelog(zav_pipelog_t p) { g_pipelog = p; }

void zav_schema_set_streams(FILE *in, FILE *out) {
    g_in = in;
    g_out = out;
}

// Takes a void pointer so that zav_upgradeschema can hand it to pbuf_create for the list's
// elements. The SQL buffer is embedded in the struct and has to be released first; the handle is
// left alone.
void db_cmd_free(void *p) {
    auto *cmd = static_cast<db_cmd_t *>(p);
    if (cmd == nullptr) return;
    vbuf_freeptr(&cmd->sql);
    free(cmd);
}

// The statement serves only to prove that the table exists; zav_runsql throws its rows away.
void zav_append_describe(pbuf_t *commands, DBH *dbh, const char *table) {
    db_cmd_t *cmd = cmd_create(dbh, 1);
    if (cmd == nullptr) return;
    db_appendsql(dbh, &cmd->sql, DB_SQL_DESCRIBE);
    vbuf_append(&cmd->sql, " ");
    db_appendtablename(&cmd->sql, table);
    pbuf_append(commands, cmd);
}

// Joins command, table and arguments with single spaces. The arguments go in as they are, so {V}
// and {D} must have been expanded before. With null or empty arguments the statement ends at the
// table name, as DROP needs.
void zav_append_cmd(pbuf_t *commands, DBH *dbh, int critical, const char *command, const char *table,
                    const char *arguments) {
    db_cmd_t *cmd = cmd_create(dbh, critical);
    if (cmd == nullptr) return;
    vbuf_append(&cmd->sql, command);
    vbuf_append(&cmd->sql, " ");
    db_appendtablename(&cmd->sql, table);
    if (arguments != nullptr && *arguments != '\0') {
        vbuf_append(&cmd->sql, " ");
        vbuf_append(&cmd->sql, arguments);
    }
    pbuf_append(commands, cmd);
}

// For version 35 the arguments are "SET value=35 WHERE keyname='zavschema'". An UPDATE changes
// nothing when the row is missing, which is why the first step of the chain inserts it. schema_key
// is put between the quotes unescaped, so it must be a plain key name.
void zav_set_version(pbuf_t *commands, DBH *dbh, const char *schema_key, int version) {
    std::string args = "SET value=" + std::to_string(version) + " WHERE keyname='" + schema_key + "'";
    zav_append_cmd(commands, dbh, 1, "UPDATE", "zavsystem", args.c_str());
}

// Appends the commands of the step starting at `from` and of all later ones. From 44 that makes
// six: describe zavuser, add creditslookup, write 45, describe zavuser, add valid_sources, write
// 46. Returns -1 with nothing appended when no step starts at `from`.
int zav_build_upgrade(pbuf_t *commands, DBH *dbh, int from) {
    const std::vector<Step> &steps = chain();
    size_t at = 0;
    while (at < steps.size() && steps[at].from != from) at++;
    if (at == steps.size()) return -1;
    for (; at < steps.size(); at++) {
        for (const Op &op : steps[at].ops) {
            if (op.kind == CHECK) {
                zav_append_describe(commands, dbh, op.table);
                continue;
            }
            std::string args = op.args != nullptr ? expand(dbh, op.args) : std::string();
            zav_append_cmd(commands, dbh, op.critical, command_word(op.kind), op.table,
                           op.args != nullptr ? args.c_str() : nullptr);
        }
        // Written after the step's own statements, and zav_runsql skips everything behind a
        // failure, so the stored number never gets ahead of an incomplete step.
        zav_set_version(commands, dbh, "zavschema", steps[at].from + 1);
    }
    return 0;
}

// Runs or prints one command. state is shared by the whole run: once status is nonzero, every
// later call returns at once, so the caller can loop over the full list without checking. status
// takes the database's error number, or 14 when db_exec fails without giving one.
void zav_runsql(db_cmd_t *cmd, zav_runsql_t *state) {
    static const char *const fn = "zav_runsql";
    if (cmd == nullptr || state == nullptr || state->status != 0) return;
    const char *sql = vbuf_tostring(&cmd->sql);
    xlog(XLOG_DEBUG, "%s: %s command: %s\n", fn, state->forreal ? "updating with" : "run", sql);
    if (!state->forreal) {
        // The semicolon makes the printed statements usable as an SQL script; the checks and
        // version updates are printed too.
        say(std::string(sql) + ";\n");
        return;
    }
    say(std::string("Applying: ") + sql + "\n");
    time_t start = time(nullptr);
    int err = 0;
    int rc = db_exec(cmd->dbh, sql, CHARCODE_LATIN1, &err);
    // A DESCRIBE can leave a result on the handle. It is freed and the pointer cleared before the
    // next command uses the same handle, so no stale pointer remains there.
    if (cmd->dbh != nullptr && cmd->dbh->dbresult != nullptr) {
        dbresult_free(cmd->dbh->dbresult);
        cmd->dbh->dbresult = nullptr;
    }
    int secs = static_cast<int>(time(nullptr) - start);
    // time() counts whole seconds, so a quick statement gives 0 and is reported as 1, as is a
    // negative difference after the clock was set back.
    say(printf_text(" completed in %d secs.\n", secs > 0 ? secs : 1));
    if (rc == 0 && err == 0) return;
    // Lets a step be repeated after a partial run: if step 16 stopped at endtime, the next run
    // gets 1060 for starttime and carries on. It also covers step 21, which adds the same
    // creditssenddec column as step 15.
    if (already_done(err)) {
        xlog(XLOG_INFO, "%s: already applied (%d): %s\n", fn, err, sql);
        return;
    }
    // Any other failure, critical or not, leaves the step incomplete: its
    // version must not be written.
    state->status = err != 0 ? err : 14;
    vbuf_init(&state->badcmd);
    // Keeps the text of the first failure for the final message; later commands never get this
    // far.
    vbuf_append(&state->badcmd, sql);
}

// Gives -1 when there is no global profile, the query fails, the row is missing or its value is
// null, so callers cannot tell these cases apart. The result is also stored in *version unless
// that is null.
int zav_loadversions(int *version) {
    static const char *const fn = "zav_loadversions";
    int v = -1;
    if (globalprofile != nullptr) {
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, "SELECT keyname,value FROM ");
        db_appendtablename(&sql, "zavsystem");
        vbuf_append(&sql, " WHERE keyname='zavschema'");
        dbresult_t *r = db_fetch_sql(globalprofile, vbuf_tostring(&sql));
        vbuf_freeptr(&sql);
        if (r != nullptr) {
            // The loop does not stop at a match, so with several matching rows the last one read
            // counts.
            for (dbrow_t row = dbresult_fetchrow(r); row != nullptr; row = dbresult_fetchrow(r)) {
                if (r->nfields < 2 || row[0] == nullptr) continue;
                xlog(XLOG_DEBUG2, "%s: dbrow[0]=`%s', dbrow[1]=`%s'\n", fn, vbuf_tostring(row[0]),
                     row[1] != nullptr ? vbuf_tostring(row[1]) : "(null)");
                if (row[1] == nullptr) continue;
                // Compares exactly, since the database's own comparison in the WHERE clause may
                // ignore case.
                if (strcmp(vbuf_tostring(row[0]), "zavschema") != 0) break;
                // atoi turns text without leading digits into 0, not into an error.
                v = atoi(vbuf_tostring(row[1]));
                xlog(XLOG_DEBUG, "%s: got zav schema version %d from the database\n", fn, v);
            }
            dbresult_free(r);
        }
    }
    if (version != nullptr) *version = v;
    return v;
}

// Returns 0 when the server may start and -1 when it must not. Without a global profile there is
// nothing to check, so that counts as success.
int zav_versioncheck(void) {
    if (globalprofile == nullptr) return 0;
    int v = zav_loadversions(nullptr);
    const char *name = profile_name();
    if (v == -1) {
        pipelog(1, XLOG_CRITICAL, printf_text("zavd: can't open database profile %s\n", name));
        return -1;
    }
    // Set before the range tests, so it holds the number found even when that version is then
    // refused.
    globalprofile_schema = v;
    if (v == ZAV_SCHEMA_VERSION) return 0;
    if (v > ZAV_SCHEMA_VERSION) {
        pipelog(1, XLOG_CRITICAL,
                printf_text("zavd: database profile %s has schema version %d, which is newer than the current "
                            "version %d.\nRunning would possibly lead to corrupted data! Aborting!\n",
                            name, v, ZAV_SCHEMA_VERSION));
        return -1;
    }
    // Equal and newer versions are already dealt with, so this covers ZAV_SCHEMA_OLDEST up to one
    // below the current version. Such a database only gets a warning in the log and the server
    // starts.
    if (v >= ZAV_SCHEMA_OLDEST) {
        xlog(XLOG_WARNING,
             "zavd: database profile %s has old schema version %d, and should be upgraded to version %d.\nThe "
             "current version is ok, but some functionality may be missing.\nPlease run the SQL script to create "
             "new tables, and then run zavd --upgradedb.\n",
             name, v, ZAV_SCHEMA_VERSION);
        return 0;
    }
    pipelog(1, XLOG_CRITICAL,
            printf_text("zavd: database profile %s has old schema version %d, and must be upgraded to version "
                        "%d.\nPlease run the SQL script to create new tables, and then run zavd --upgradedb.\n",
                        name, v, ZAV_SCHEMA_VERSION));
    return -1;
}

// Returns 0 when the schema is current or all commands went through, -1 when refused or aborted,
// otherwise the status of the failed command. *any is only ever set to 1, so the caller has to
// clear it first.
int zav_upgradeschema(int forreal, int *any, int yes) {
    static const char *const fn = "zav_upgradeschema";
    int v = zav_loadversions(nullptr);
    if (v == ZAV_SCHEMA_VERSION) return 0;
    if (any != nullptr) *any = 1;
    // -1 is let through because the chain has a step for it, the one that creates the version row.
    if (v > ZAV_SCHEMA_VERSION || v < -1) {
        // A version this server does not know cannot be upgraded by it.
        pipelog(1, XLOG_ERROR,
                printf_text("%s: database profile %s has schema version %d, which this server cannot upgrade to %d\n",
                            fn, profile_name(), v, ZAV_SCHEMA_VERSION));
        return -1;
    }
    if (forreal) {
        say("\n*** ZAV is about to modify your database tables! ***\n\n");
        say("You can display the sql statements which will be applied by running \"zavd --upgradesql\".\n\n");
        say("If you have large tables (for example routelog) this can take a long time (hours).\n\n");
        // Nothing in the database has been changed up to here, so declining or reaching end of
        // input leaves it as it was.
        if (!yes) {
            say("Have you made a complete backup and want to continue (yes/no)? ");
            char line[80];
            if (fgets(line, sizeof line, in_stream()) == nullptr) return -1;
            std::string answer = line;
            size_t b = answer.find_first_not_of(" \t\r\n");
            size_t e = answer.find_last_not_of(" \t\r\n");
            // Surrounding blanks and the newline are removed, then only the exact word counts: "
            // yes " goes on, while "y", "YES" or an empty line aborts.
            answer = b == std::string::npos ? std::string() : answer.substr(b, e - b + 1);
            if (answer != "yes") return -1;
        }
    }
    // Needed even when the SQL is only printed, because the handle supplies the driver's column
    // types and the DESCRIBE wording. It is fetched after the question, so no handle is held while
    // waiting for the answer.
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return -1;
    pbuf_t *commands = pbuf_create(64, 0, db_cmd_free);
    zav_build_upgrade(commands, dbh, v);
    zav_runsql_t state;
    state.status = 0;
    state.forreal = forreal;
    vbuf_init0(&state.badcmd);
    // One handle and one state serve the whole list, in the order the chain gave it.
    for (int i = 0; i < pbuf_size(commands); i++) zav_runsql(static_cast<db_cmd_t *>(pbuf_getat(commands, i)), &state);
    if (state.status != 0)
        pipelog(1, XLOG_ERROR, printf_text("%s: failed SQL command: %s\n", fn, vbuf_tostring(&state.badcmd)));
    dbh_release(dbh);
    // The commands still hold the released handle at this point, but db_cmd_free does not touch
    // it.
    pbuf_free(commands);
    vbuf_freeptr(&state.badcmd);
    return state.status;
}

// Finds the profile named by DBPROFILE, runs or prints the upgrade and tells the user how it
// ended.
int zav_upgrade_main(const dynconf3_t *conf, int forreal, int yes) {
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(conf, CONF_DBPROFILE, &name);
    // Copied so that the text outlives the vbuf, which is destroyed on the next line.
    std::string profile = name != nullptr ? vbuf_tostring(name) : "";
    vbuf_destroy(name);
    if (profile.empty()) {
        say("zavd: The parameter DBPROFILE must be set in the server.cfg file.\n");
        return 1;
    }
    dbprofile_t *p = db_findprofile(profile.c_str());
    if (p == nullptr) {
        say("zavd: Can't find DB profile `" + profile + "'\n");
        return 1;
    }
    // The version query and the upgrade both work on globalprofile, so it has to be set before
    // they run. A profile that is already set is kept.
    if (globalprofile == nullptr) globalprofile = p;
    // Must start at 0: after a result of 0, this alone separates "already up-to-date" from an
    // upgrade that was run or printed.
    int any = 0;
    int rc = zav_upgradeschema(forreal, &any, yes);
    if (rc != 0)
        say("zavd: Schema upgrade aborted or failed. Please check the log for details.\nHave you run the SQL script "
            "to create new tables?\n");
    else if (!any)
        say("zavd: The database schema is already up-to-date.\n");
    else if (forreal)
        say("zavd: Schema upgraded successfully. Now you can restart zavd.\n");
    else
        say("zavd: After running the SQL commands above, you can restart zavd.\n");
    return 1;
}

}  // extern "C"
