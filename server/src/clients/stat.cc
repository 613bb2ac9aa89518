/*
 * Fetches one statistics view from the server and prints it as a table. stat_main has client_init
 * run the option parser, which fills the file-scope settings the views read, so parsing has to
 * come first. The chosen view sends one request and walks the reply, a flat list of options whose
 * order carries the structure: a name, ID or instance option opens a record and the options after
 * it fill that record. A record is printed when a later one opens, so each view also flushes the
 * last one after its loop.
 */
#include "clients/stat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/protocol.h"
#include "base/xtime.h"
#include "clients/client.h"
#include "engine/connectorstr.h"
#include "model/zrpframe.h"
#include "model/zrpoption.h"

namespace {

// Option 225 has no keyword: seconds since a peer was last heard.
constexpr int kKeyLastHeard = 225;

// Program state.
int namewidth = 0;
// When 0, stat_main may fit namewidth to the terminal. Otherwise namewidth stays 0, and the
// connector and database views size the name column from the reply.
int wide = 0;
int detailed = 0;
// This and the next three pick the view. If several are set, stat_main shows the first in the
// order db, plugin, groups, twinsite, so "--groups --db" prints the database view.
int db = 0;
int plugin = 0;
int groups = 0;
int twinsite = 0;
// Sent to the server as a filter by the connector and database views; the other views do not read
// it.
std::string selected_entry;
bool has_selected_entry = false;
// Matched here and not by the server: print_instance drops the sessions of other users, while the
// connector rows still print.
std::string selected_user;
bool has_selected_user = false;
// Read in the connector view, where it hides connector rows and instance lines alike.
int skip_inactive = 0;
int format = 1;
int isadmin = 0;
int debug = 0;

// A text value that may be absent.
struct Text {
    std::string value;
    bool known = false;
    void set(const char *v) {
        // An option that is present without a value still counts as known, with empty text.
        value = v != nullptr ? v : "";
        known = true;
    }
    const char *c_str() const { return value.c_str(); }
};

// The three message rates, kept as the text the server sent. Table rows print them through atof
// with two decimals, while instance lines show the text unchanged.
struct Averages {
    Text q1, q5, q15;
    // Inactive: none of the averages present is above 0.005.
    bool inactive() const {
        // The limit is where two decimals stop showing 0.00: 0.004 would print as 0.00 and counts
        // as idle, 0.006 would print as 0.01 and does not. A record without averages is idle too.
        for (const Text *t : {&q1, &q5, &q15})
            if (t->known && atof(t->c_str()) > 0.005) return false;
        return true;
    }
    void print() const {
        if (q1.known) printf("%7.2f ", atof(q1.c_str()));
        if (q5.known) printf("%7.2f ", atof(q5.c_str()));
        if (q15.known) printf("%7.2f", atof(q15.c_str()));
    }
    // Returns true when the key was one of the averages, so that connector_view can stop handling
    // the option there.
    bool take(int key, const char *v) {
        if (key == ZRP_KEY_QSTATS1) q1.set(v);
        else if (key == ZRP_KEY_QSTATS5) q5.set(v);
        else if (key == ZRP_KEY_QSTATS15) q15.set(v);
        else return false;
        return true;
    }
};

// One row of the connector, database or plugin view. Each view fills the fields it prints and
// leaves the others at these defaults.
struct stats_t {
    int index = 0;
    std::string name, dbname, type, protocol, state;
    int instances = 0, instances_in_use = 0, maxinstances = 0;
    // A maxqueuesize of -1 means no limit was sent. A limit of 0 is a real value and is printed.
    int queuesize = 0, maxqueuesize = -1;
    Averages q;
};

// One session below a row. The index is kept as sent: print_instance adds 1 to it, the database
// and plugin views print it unchanged.
struct instance_t {
    int index = 0;
    std::string state;
    int mode = 0;
    Text remoteip, username, proxy, cc;
    Averages q;
};

struct connectoritem_t {
    // Stays 1 when the group reply gives no PRIORITY for the member or one that is not a number.
    int weight = 1;
    std::string connector;
};

// Null and text without a leading number both give 0. Code that has to tell a number from other
// text uses strtol instead.
int to_int(const char *v) { return v != nullptr ? atoi(v) : 0; }

bool is(const char *arg, const char *name) { return client_is_option(arg, name) != 0; }

void usage_help() {
    version_info();
    printf("Syntax:\nzavstat [options]\n");
    printf("Prints the server's connectors: state (* on hold, ! closed by force), instances in\n"
           "use, queue (QSIZE: the number of messages waiting, size/limit when the connector\n"
           "has a MAXQUEUESIZE) and messages per second over 1, 5 and 15 minutes.  Exits 0\n"
           "when the server answered, 6 when the request was refused, 1 to 5 when the session\n"
           "could not start.\n"
           "The server and the account come from client.cfg in $ZAVDIR (default /etc/zav);\n"
           "--host, --port and --username win over it.\n");
    printf("Options:\n"
           "--help|-h             Display this help information\n"
           "--host <host>         Server hostname/IP\n"
           "--port <port>         Server port\n"
           "--username <username> Username for authentication\n"
           "--password            Ask for the password (or set " CLIENT_PASSWORD_ENV
           ", or PASSWORD in client.cfg)\n"
           "--detailed|-x         Instance information (one line per session)\n"
           "--client|-c <name>    Show only connections by the given client (implies -x)\n"
           "--entry|-e <name>     Show only the named connector or database profile\n"
           "--nz                  Hide connectors that are idle\n"
           "--wide|-w             Do not fit the names to the terminal\n"
           "--format|-f 1|2       1: the connector index column (default); 2: instances in use\n"
           "--db                  Database connections instead of connectors\n"
           "--plugin              Plugins instead of connectors\n"
           "--groups              Connector groups instead of connectors\n"
           "--twinsite            Twinsite peers instead of connectors\n"
           "--debug               Print debug info\n");
}

// Sends one request and reads its answer: the read's result (the answer's
// operation, or negative when none came).
int request(int op, const zrp_oh_t *req, zrp_oh_t *reply) {
    // The buffer is borrowed from client_fd and has to be released once obtained, also when the
    // send fails, so there is no early return after this check.
    BUFF *fb = client_fd != nullptr ? fd_fb_get(client_fd) : nullptr;
    if (fb == nullptr) return -1;
    // The answer is read only after a successful send; a failed send gives the same -1 as a
    // missing connection.
    int r = zrp_send_operation(fb, op, req) == 0 ? zrp_read_operation(fb, reply) : -1;
    fd_fb_release(client_fd, fb);
    return r;
}

// The view's answer: true when it came with RETCODE 0; otherwise the
// refusal is printed.  entry names what --entry selects in the view
// ("Connector", "Database profile"; null for none), which the server
// answers with 5 when it does not know it.
bool answered(int r, const zrp_oh_t *reply, const char *entry = nullptr) {
    // A negative r means there is no answer to look into, so it is itself printed as the error
    // number.
    const int rc = r < 0 ? r : zrp_oh_getint(reply, ZRP_KEY_RETCODE, 0);
    if (rc == 0) return true;
    // Code 5 reads as "not found" only if the view passed an entry name and --entry was given; in
    // other cases the number is printed.
    if (rc == 5 && entry != nullptr && has_selected_entry)
        printf("%s `%s' not found\n", entry, selected_entry.c_str());
    else
        printf("Operation failed, err %d.\n", rc);
    return false;
}

// The longest value of key in the reply.
int longest(const zrp_oh_t *reply, int key) {
    // Goes through the whole reply before any row is printed, because the header already needs the
    // final width. Gives 0 when the key does not occur.
    int n = 0;
    for (int i = 0; i < reply->noptions; ++i) {
        const zrp_option_t *o = reply->options[i];
        if (o == nullptr || o->key != key) continue;
        int len = 0;
        zrp_option_get2(o, &len);
        n = std::max(n, len);
    }
    return n;
}

// The name column sized from the reply: the longest name and a blank, but
// never so narrow that the header's "NAME" is cut.
int name_width(const zrp_oh_t *reply, int key) { return std::max(longest(reply, key) + 1, 4); }

void admin_line() { printf("Administrator: %s\n", isadmin ? "YES" : "NO"); }

// ---- connector view ----------------------------------------------------------------

std::string state_text(int v) {
    // The low four bits select the state's name and two higher bits add marks: 0x1012 gives the
    // name of state 2 followed by "*!".
    std::string s = connector_getstatestr(v & 0xF);
    if ((v & 0x10) != 0) s += "*";
    if ((v & 0x1000) != 0) s += "!";
    return s;
}

// The columns and their widths have to match the two headers in connector_view. Format 1 has the
// index column, format 2 the instances in use, and both take six characters.
void print_connector(const stats_t &c) {
    // The first namewidth pads and the second cuts, so the later columns stay aligned: at width 14
    // a name of 20 characters shows its first 14.
    printf("%-*.*s ", namewidth, namewidth, c.name.c_str());
    if (format == 1) printf("%5d ", c.index);
    printf("%-4.4s ", c.type.c_str());
    printf("%-5.5s ", c.protocol.c_str());
    printf("%4d ", c.instances);
    if (format == 2) printf("%5d ", c.instances_in_use);
    printf("%4d ", c.maxinstances);
    printf("%-6.6s ", c.state.c_str());
    if (c.maxqueuesize >= 0) {
        char q[64];
        // The pair is put together first so that it can be right-aligned as one field: 5 waiting
        // with a limit of 100 gives "5/100", padded to six characters.
        snprintf(q, sizeof q, "%d/%d", c.queuesize, c.maxqueuesize);
        printf("%6s ", q);
    } else {
        printf("%6d ", c.queuesize);
    }
    c.q.print();
    printf("\n");
}

void print_instance(const instance_t &in) {
    if (!detailed) return;
    // With --client, a session for which the server sent no user name is dropped as well.
    if (has_selected_user && (!in.username.known || in.username.value != selected_user)) return;
    if (skip_inactive && in.q.inactive()) return;
    // The index in the reply is shown one higher, so instance 0 prints as "Instance: 1".
    printf("Instance: %d", in.index + 1);
    printf(", state: %s", in.state.c_str());
    if (in.mode == 1) printf(", MODE: TX");
    if (in.mode == 2) printf(", MODE: RX");
    if (in.mode == 3) printf(", MODE: TRX");
    if (in.remoteip.known) printf(", IP: %s", in.remoteip.c_str());
    if (in.username.known) printf(", username: %s", in.username.c_str());
    if (in.proxy.known) printf(", proxy: %s", in.proxy.c_str());
    // The 1 minute value decides for all three; a missing 5 or 15 minute value prints as empty
    // text.
    if (in.q.q1.known) printf(", mps: %s %s %s", in.q.q1.c_str(), in.q.q5.c_str(), in.q.q15.c_str());
    printf("\n");
}

// The row of a connector; true when it was shown.
bool connector_row(const stats_t &c) {
    if (skip_inactive && c.q.inactive()) return false;
    print_connector(c);
    return true;
}

bool connector_view() {
    // Printed ahead of the request, so this line appears even when the server refuses the view.
    admin_line();
    zrp_oh_t req, reply;
    zrp_oh_init(&req, 2);
    zrp_oh_init(&reply, 64);
    if (has_selected_entry) zrp_option_add(&req, ZRP_KEY_CONNECTOR, selected_entry.c_str());
    const int r = request(ZRP_OP_GETCONNECTORINFO, &req, &reply);
    // The request is done with here, but the reply has to live until the last row is printed, and
    // each return below destroys it.
    zrp_oh_destroy(&req);
    if (!answered(r, &reply, "Connector")) {
        zrp_oh_destroy(&reply);
        return false;
    }
    // A width taken from the terminal wins; 0 means there was none or --wide was given.
    if (namewidth == 0) namewidth = name_width(&reply, ZRP_KEY_CONNECTOR);
    if (format == 1)
        printf("%-*.*s %s %s %s %s %s %s %s %s %s %s\n", namewidth, namewidth, "NAME", "INDEX", "TYPE", "PROTO", "INST",
               "USED", "STATE ", " QSIZE", " AVG 1M", " AVG 5M", "AVG 15M");
    else
        printf("%-*.*s %s %s %s %s %s %s %s %s %s %s\n", namewidth, namewidth, "NAME", "TYPE", "PROTO", "INST", "INUSE",
               "USED", "STATE ", " QSIZE", " AVG 1M", " AVG 5M", "AVG 15M");
    // Tells which record is open. STATE and the averages use the same keys for connectors and
    // instances, so this alone decides where they go.
    enum { NONE, CONNECTOR, INSTANCE } state = NONE;
    stats_t conn;
    instance_t inst;
    int count = 0;
    // For a connector that ends without an instance. A row hidden by --nz gets no "No instances"
    // line either.
    auto pending_connector = [&]() {
        if (connector_row(conn) && detailed) printf("No instances\n");
    };
    for (int i = 0; i < reply.noptions; ++i) {
        const zrp_option_t *o = reply.options[i];
        if (o == nullptr) continue;
        const char *v = zrp_option_get(o);
        switch (o->key) {
        case ZRP_KEY_CONNECTOR:
            if (state == CONNECTOR) pending_connector();
            if (state == INSTANCE) print_instance(inst);
            conn = stats_t();
            // The index is the connector's position in this reply, counted from 0.
            conn.index = count++;
            conn.name = v != nullptr ? v : "";
            state = CONNECTOR;
            continue;
        case ZRP_KEY_INSTANCE:
            // The first instance closes the connector's own part, so its row is printed here and
            // the fields for it must have come before. For A, instance 0, instance 1, B: row A
            // prints at instance 0, instance 0 at instance 1, and instance 1 at B.
            if (state == CONNECTOR) connector_row(conn);
            if (state == INSTANCE) print_instance(inst);
            inst = instance_t();
            inst.index = to_int(v);
            state = INSTANCE;
            continue;
        case ZRP_KEY_STATE:
            if (state == CONNECTOR) conn.state = state_text(to_int(v));
            if (state == INSTANCE) inst.state = state_text(to_int(v));
            continue;
        default: break;
        }
        // An average goes to the open record and is finished with; any other key falls through to
        // the second switch.
        if (state == CONNECTOR && conn.q.take(o->key, v)) continue;
        if (state == INSTANCE && inst.q.take(o->key, v)) continue;
        switch (o->key) {
        case ZRP_KEY_PROTOCOL: {
            // A number is named; the server may send the name itself.
            char *end = nullptr;
            const long n = v != nullptr ? strtol(v, &end, 10) : 0;
            // The value is a number only if strtol used all of it: "3" is looked up, "3x" is shown
            // as sent. The test end != v keeps empty text from passing as 0.
            conn.protocol = v != nullptr && end != v && *end == '\0' ? connector_getprotocolstr(static_cast<int>(n))
                                                                      : (v != nullptr ? v : "");
            break;
        }
        case ZRP_KEY_TYPE: conn.type = connector_gettypestr(to_int(v)); break;
        case ZRP_KEY_INSTANCES: conn.instances = to_int(v); break;
        case ZRP_KEY_QUEUESIZE: conn.queuesize = to_int(v); break;
        case ZRP_KEY_MAXINSTANCES: conn.maxinstances = to_int(v); break;
        case ZRP_KEY_INSTANCES_INUSE: conn.instances_in_use = to_int(v); break;
        case ZRP_KEY_MAXQUEUESIZE: conn.maxqueuesize = to_int(v); break;
        case ZRP_KEY_USERNAME: inst.username.set(v); break;
        case ZRP_KEY_REMOTEIP: inst.remoteip.set(v); break;
        case ZRP_KEY_MODE: inst.mode = to_int(v); break;
        case ZRP_KEY_PROXY: inst.proxy.set(v); break;
        default: break;
        }
    }
    // No further option comes to close the last record, so it is printed here.
    if (state == CONNECTOR) pending_connector();
    if (state == INSTANCE) print_instance(inst);
    zrp_oh_destroy(&reply);
    return true;
}

// ---- database view ---------------------------------------------------------------

std::string db_state(int v) {
    switch (v) {
    case 0: return "DEAD";
    case 1: return "BOUND";
    case 2: return "ERROR";
    // A state without a name shows its number, so 7 prints as "7".
    default: return std::to_string(v);
    }
}

bool db_view() {
    admin_line();
    zrp_oh_t req, reply;
    zrp_oh_init(&req, 2);
    zrp_oh_init(&reply, 32);
    // In the request DBNAME carries the profile to look for; in the reply the profile's name comes
    // as NAME, and DBNAME fills a column of its own.
    if (has_selected_entry) zrp_option_add(&req, ZRP_KEY_DBNAME, selected_entry.c_str());
    const int r = request(ZRP_OP_GETDBINFO, &req, &reply);
    zrp_oh_destroy(&req);
    if (!answered(r, &reply, "Database profile")) {
        zrp_oh_destroy(&reply);
        return false;
    }
    if (namewidth == 0) namewidth = name_width(&reply, ZRP_KEY_NAME);
    printf("%-*.*s %s %-10.10s %-8.8s %s %s\n", namewidth, namewidth, "NAME", "INDEX", "TYPE", "DBNAME", "INST",
           "STATE");
    enum { NONE, PROFILE, INSTANCE } state = NONE;
    stats_t p;
    instance_t inst;
    int count = 0;
    // Called when the profile's first instance, the next profile or the end of the reply shows
    // that its fields are complete.
    auto row = [&]() {
        printf("%-*.*s ", namewidth, namewidth, p.name.c_str());
        printf("%5d ", p.index);
        printf("%-10.10s ", p.type.c_str());
        printf("%-8.8s ", p.dbname.c_str());
        printf("%4d ", p.instances);
        printf("%-6.6s ", p.state.c_str());
        printf("\n");
    };
    auto instance_line = [&]() {
        if (detailed) printf("Instance: %d, state: %s\n", inst.index, inst.state.c_str());
    };
    for (int i = 0; i < reply.noptions; ++i) {
        const zrp_option_t *o = reply.options[i];
        if (o == nullptr) continue;
        const char *v = zrp_option_get(o);
        switch (o->key) {
        case ZRP_KEY_NAME:
            // A profile still open here had no instance, as the first instance would have printed
            // its row and changed the state.
            if (state == PROFILE) {
                row();
                if (detailed) printf("No instances\n");
            }
            if (state == INSTANCE) instance_line();
            p = stats_t();
            p.index = count++;
            p.name = v != nullptr ? v : "";
            state = PROFILE;
            break;
        case ZRP_KEY_INSTANCE:
            if (state == PROFILE) row();
            if (state == INSTANCE) instance_line();
            inst = instance_t();
            inst.index = to_int(v);
            state = INSTANCE;
            break;
        case ZRP_KEY_STATE:
            if (state == PROFILE) p.state = db_state(to_int(v));
            if (state == INSTANCE) inst.state = db_state(to_int(v));
            break;
        case ZRP_KEY_TYPE: p.type = v != nullptr ? v : ""; break;
        case ZRP_KEY_DBNAME: p.dbname = v != nullptr ? v : ""; break;
        case ZRP_KEY_INSTANCES: p.instances = to_int(v); break;
        default: break;
        }
    }
    if (state == PROFILE) {
        row();
        if (detailed) printf("No instances\n");
    }
    if (state == INSTANCE) instance_line();
    zrp_oh_destroy(&reply);
    return true;
}

// ---- plugin and group views -------------------------------------------------------

bool plugin_view() {
    zrp_oh_t reply;
    zrp_oh_init(&reply, 32);
    const int r = request(ZRP_OP_GETPLUGININFO, nullptr, &reply);
    if (!answered(r, &reply)) {
        zrp_oh_destroy(&reply);
        return false;
    }
    // This view ignores namewidth and pads without cutting, so it needs the full longest name, and
    // at least the 4 characters of "NAME".
    const int width = std::max(longest(&reply, ZRP_KEY_NAME), 4);
    printf("%-*s  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n", width, "NAME");
    stats_t p;
    instance_t inst;
    // row_printed keeps a plugin's row from being printed again once its first instance has
    // brought it out; have_instance says that an instance line is still owed.
    bool have_plugin = false, row_printed = false, have_instance = false;
    auto row = [&]() {
        printf("%-*s  %4d %5d ", width, p.name.c_str(), p.instances, p.queuesize);
        p.q.print();
        printf("\n");
        row_printed = true;
    };
    auto instance_line = [&]() {
        if (!detailed) return;
        printf(" Instance %d", inst.index);
        if (inst.cc.known) printf(", client %s", inst.cc.c_str());
        printf("\n");
    };
    // An open instance implies that the plugin's row is already out, so at most one of the two is
    // left to print.
    auto flush = [&]() {
        if (have_instance) instance_line();
        else if (have_plugin && !row_printed) row();
    };
    for (int i = 0; i < reply.noptions; ++i) {
        const zrp_option_t *o = reply.options[i];
        if (o == nullptr) continue;
        const char *v = zrp_option_get(o);
        switch (o->key) {
        case ZRP_KEY_NAME:
            flush();
            p = stats_t();
            p.name = v != nullptr ? v : "";
            have_plugin = true;
            row_printed = false;
            have_instance = false;
            break;
        case ZRP_KEY_INSTANCE:
            if (have_instance) instance_line();
            else if (!row_printed) row();
            inst = instance_t();
            inst.index = to_int(v);
            have_instance = true;
            break;
        case ZRP_KEY_CONNECTORNAME: inst.cc.set(v); break;
        case ZRP_KEY_INSTANCES: p.instances = to_int(v); break;
        case ZRP_KEY_QUEUESIZE: p.queuesize = to_int(v); break;
        // Averages go to the plugin even while an instance is open, so they show only if they
        // arrive before the first instance prints the row.
        default: p.q.take(o->key, v); break;
        }
    }
    flush();
    zrp_oh_destroy(&reply);
    return true;
}

bool group_view() {
    zrp_oh_t reply;
    zrp_oh_init(&reply, 32);
    const int r = request(ZRP_OP_GETGROUPINFO, nullptr, &reply);
    if (!answered(r, &reply)) {
        zrp_oh_destroy(&reply);
        return false;
    }
    const int width = std::max(longest(&reply, ZRP_KEY_NAME), 4);
    printf("%-*s  TYPE      CONNECTOR(s)\n", width, "NAME");
    std::string name, type;
    bool lb = false, have = false;
    std::vector<connectoritem_t> members;
    // A group is one line holding all its members, so it can be printed only when the next group
    // starts or the reply ends.
    auto row = [&]() {
        if (!have) return;
        std::string list;
        for (const auto &m : members) {
            if (!list.empty()) list += ", ";
            list += m.connector;
            // Weights are shown for type LB alone: members a and b with weights 1 and 3 print as
            // "a:1, b:3", in a FAILOVER group as "a, b".
            if (lb) {
                // Appended piece by piece: gcc 12 at -O3 takes ":" + a
                // temporary string for an overlapping copy (-Wrestrict).
                list += ':';
                list += std::to_string(m.weight);
            }
        }
        printf("%-*s  %-8s  %s\n", width, name.c_str(), type.c_str(), list.c_str());
    };
    for (int i = 0; i < reply.noptions; ++i) {
        const zrp_option_t *o = reply.options[i];
        if (o == nullptr) continue;
        const char *v = zrp_option_get(o);
        switch (o->key) {
        case ZRP_KEY_NAME:
            row();
            name = v != nullptr ? v : "";
            type.clear();
            lb = false;
            members.clear();
            have = true;
            break;
        case ZRP_KEY_TYPE: {
            const int t = to_int(v);
            lb = t == 0;
            type = t == 0 ? "LB" : t == 1 ? "FAILOVER" : "";
            break;
        }
        // Each INSTANCE opens a new member, which the name and priority after it fill. The empty()
        // checks below are needed because back() on an empty vector is undefined.
        case ZRP_KEY_INSTANCE: members.emplace_back(); break;
        case ZRP_KEY_CONNECTORNAME:
            if (!members.empty()) members.back().connector = v != nullptr ? v : "";
            break;
        case ZRP_KEY_PRIORITY:
            if (!members.empty()) {
                char *end = nullptr;
                const long w = v != nullptr ? strtol(v, &end, 10) : 0;
                // Only a value that is a number throughout is taken: "3" gives 3, "high" gives 1.
                members.back().weight = v != nullptr && end != v && *end == '\0' ? static_cast<int>(w) : 1;
            }
            break;
        default: break;
        }
    }
    row();
    zrp_oh_destroy(&reply);
    return true;
}

// ---- geo-redundancy view ---------------------------------------------------------

std::string delay_text(int d) {
    char buf[64];
    // Each larger unit starts one second past two of it, so it is never singular: 120 gives "120
    // seconds", 121 gives "2 minutes", 7200 gives "120 minutes" and 7201 gives "2 hours". Division
    // drops the remainder.
    if (d >= 172801)
        snprintf(buf, sizeof buf, "%d days", d / 86400);
    else if (d >= 7201)
        snprintf(buf, sizeof buf, "%d hours", d / 3600);
    else if (d >= 121)
        snprintf(buf, sizeof buf, "%d minutes", d / 60);
    else if (d < 0)
        snprintf(buf, sizeof buf, "never");
    else
        snprintf(buf, sizeof buf, "%d second%s", d, d == 1 ? "" : "s");
    return buf;
}

bool twinsite_view() {
    zrp_oh_t reply;
    zrp_oh_init(&reply, 32);
    const int r = request(ZRP_OP_GETTWINSITEINFO, nullptr, &reply);
    // A missing answer gets its own message here, so answered() below sees only results from 0 up.
    if (r < 0) {
        printf("%s: zrp_read_operation returned %d\n", "generate_twinsite_stats", r);
        zrp_oh_destroy(&reply);
        return false;
    }
    if (!answered(r, &reply)) {
        zrp_oh_destroy(&reply);
        return false;
    }
    const int url_len = longest(&reply, ZRP_KEY_ADDRESS) + 1;
    // The last ID seen. The headline uses it for this node, and a peer's ADDRESS copies it into
    // the peer.
    int nodeid = -1;
    std::string own;
    bool have_own = false;
    struct Peer {
        int nodeid = -1;
        int receive_diff = -1;
        std::string address, state, rsa_mode;
        bool has_address = false;
    } peer;
    // Prints nothing until a peer address has come, so this node's own ID makes no row. The reset
    // afterwards keeps one peer's values out of the next row.
    auto print_peer = [&]() {
        if (!peer.has_address) return;
        printf("%-5d %-*s %-12s %-8s %s\n", peer.nodeid, url_len, peer.address.c_str(), peer.state.c_str(),
               peer.rsa_mode.c_str(), delay_text(peer.receive_diff).c_str());
        peer = Peer();
    };
    for (int i = 0; i < reply.noptions; ++i) {
        const zrp_option_t *o = reply.options[i];
        if (o == nullptr) continue;
        const char *v = zrp_option_get(o);
        const std::string text = v != nullptr ? v : "";
        switch (o->key) {
        case ZRP_KEY_ID:
            print_peer();
            nodeid = to_int(v);
            peer.nodeid = nodeid;
            break;
        case ZRP_KEY_ADDRESS:
            // The first ADDRESS in the reply is this node's own; each later one belongs to a peer.
            if (!have_own) {
                own = text;
                have_own = true;
            } else {
                peer.address = text;
                peer.has_address = true;
                peer.nodeid = nodeid;
            }
            break;
        case ZRP_KEY_STATE: peer.state = text; break;
        case ZRP_KEY_MODE: peer.rsa_mode = text; break;
        case kKeyLastHeard: peer.receive_diff = to_int(v); break;
        case ZRP_KEY_INSTANCES:
            // Peer rows print as the loop goes, so this count has to come after the own ID and
            // address and before a second peer opens. For ID 1, address a, INSTANCES 1, ID 2,
            // address b, the headline names node 1 on a, and the row for node 2 follows after the
            // loop.
            if (have_own) {
                const int n = to_int(v);
                printf("Twinsite running for node %d on %s with %d peer%s.\n", nodeid, own.c_str(), n,
                       n == 1 ? "" : "s");
                printf("%-5s %-*s %-12s %-8s DELAY\n", "ID", url_len, "URL", "STATE", "CRYPTO");
            }
            break;
        default: break;
        }
    }
    if (!have_own) printf("Twinsite is not configured on this node.\n");
    print_peer();
    zrp_oh_destroy(&reply);
    return true;
}

}  // namespace

int stat_get_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *a = argv[i];
        // Gets i by address so that it can step over an option's value. 1 means the option was
        // handled, a negative result ends parsing, and anything else leaves it to the tests below.
        const int common = client_common_option(argc, argv, &i);
        if (common == 1) continue;
        if (common < 0) return -1;
        if (is(a, "help") || strcmp(a, "-h") == 0) {
            usage_help();
            exit(0);
        } else if (is(a, "debug")) {
            // Repeating --debug must not set up the log server a second time.
            if (!debug) {
                logserver_alloc();
                log_level_set(&logstdout, 1);
                log_setlevels_cmdline(XLOG_DEBUG);
            }
            debug = 1;
        } else if (is(a, "detailed") || strcmp(a, "-x") == 0) {
            detailed = 1;
        } else if (is(a, "db")) {
            db = 1;
        } else if (is(a, "plugin")) {
            plugin = 1;
        } else if (is(a, "groups")) {
            groups = 1;
        } else if (is(a, "twinsite")) {
            twinsite = 1;
        } else if (is(a, "wide") || strcmp(a, "-w") == 0) {
            wide = 1;
        } else if (is(a, "entry") || strcmp(a, "-e") == 0) {
            // Has to run before argv[++i], which takes the next argument without a test of its
            // own.
            checkarg("--entry", i, argc);
            selected_entry = argv[++i];
            has_selected_entry = true;
        } else if (is(a, "client") || strcmp(a, "-c") == 0) {
            checkarg("--client", i, argc);
            selected_user = argv[++i];
            has_selected_user = true;
            // print_instance returns at once without this, so the user filter would have nothing
            // to show.
            detailed = 1;
        } else if (is(a, "format") || strcmp(a, "-f") == 0) {
            checkarg("--format", i, argc);
            const char *f = argv[++i];
            // The whole text is compared, so "12" is refused and the first digit alone gives the
            // format below.
            if (strcmp(f, "1") != 0 && strcmp(f, "2") != 0) {
                printf("The --format option value must be 1 or 2.\n");
                exit(1);
            }
            format = f[0] - '0';
        } else if (strcmp(a, "--nz") == 0) {
            skip_inactive = 1;
        } else {
            fail_invalidoption("zavstat", a);
            return -1;
        }
    }
    // Arguments after the options are ignored.
    return i;
}

int stat_main(int argc, char **argv) {
    list_add_registrar(LISTTYPE_LL, ll_register);
    // Must be set before client_init, which needs the parser to read the command line.
    client_set_get_options(stat_get_options);
    const int index = client_init(argc, argv, &isadmin);
    if (index < 0) {
        client_exit(nullptr);
        logserver_free();
        // A negative index carries the start-up failure's exit status, so -2 exits with 2.
        return -index;
    }
    if (!wide) {
        int rows = 0, cols = 0;
        // A connector row takes 65 characters besides the name, and 66 leaves one column free. 80
        // columns give a name width of 14, 90 give 24, and 100 would give 34 but are held to 30.
        // Without a known size namewidth stays 0.
        if (stty_getwinsize(&rows, &cols) == 0 && cols > 0) namewidth = std::clamp(cols - 66, 14, 30);
    }
    bool ok;
    if (db)
        ok = db_view();
    else if (plugin)
        ok = plugin_view();
    else if (groups)
        ok = group_view();
    else if (twinsite)
        ok = twinsite_view();
    else
        ok = connector_view();
    fflush(stdout);
    client_exit(client_fd);
    logserver_free();
    // ok is false both for a refusal and when no answer came, so the two share one exit status.
    return ok ? 0 : STAT_EXIT_NOT_DONE;
}
