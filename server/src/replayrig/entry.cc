/*
 * Turns one log line into an entry and passes it to the replay. entry_process drives the work: it
 * parses the line, which finds the connector and instance and sends Read and Write lines on to the
 * parser of the connector's protocol, then calls the registered instance function and frees the
 * entry. The connector list and that function are global to the run, and should be set before the
 * first entry is processed. A line stays pending in its file until it has been consumed.
 */
#include "replayrig/entry.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "replayrig/entry_cimd2.h"
#include "replayrig/entry_ois.h"
#include "replayrig/entry_smpp.h"
#include "replayrig/entry_ucp.h"
#include "replayrig/entry_zrp.h"
#include "replayrig/report.h"

namespace {

std::vector<pdu_connector_t *> g_connectors;
entry_instance_process_t g_instance_process = nullptr;

// Reads digits at *p (at least one); false otherwise.
bool digits(const char *&p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    while (isdigit(static_cast<unsigned char>(*p))) p++;
    return true;
}

// A month name where the year should be: the server wrote this log
// without LOGYEAR, and its lines cannot be put in time order.
bool undated(const std::string &line) {
    // The space after the month is required too, so "May 12" counts as undated while "Maybe" does
    // not.
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const char *m : kMonths)
        if (line.compare(0, 3, m) == 0 && line.size() > 4 && line[3] == ' ') return true;
    return false;
}

// Gives each protocol record its own buffer inside the entry. All four are set up whatever the
// protocol, because entry_free clears all four.
void init_records(entry_t *e) {
    smpp_op_init(&e->smpp_op, e->smpp_buf, sizeof e->smpp_buf);
    ucp_op_init(&e->ucp_op, e->ucp_buf, sizeof e->ucp_buf);
    cimd2_op_init(&e->cimd2_op, e->cimd2_buf, sizeof e->cimd2_buf);
    ois_op_init(&e->ois_op, e->ois_buf, sizeof e->ois_buf);
}

}  // namespace

// Splits a line such as "2024-05-01 10:20:30.123 INFO (smsc,3) Read op:4" into connector "smsc",
// instance 3, event "Read" and rest "op:4". The fields of out are filled as the scan proceeds, so
// after a false return the connector name may already be set; entry_parse relies on that to find a
// connector for lines that are not events.
bool entry_scan_line(const std::string &line, entry_line_t *out) {
    // date "N-N-N", time "N:N:N.N", the level word, then "(name,no)".
    const char *p = line.c_str();
    for (int i = 0; i < 3; i++) {
        if (*p == '-' && i > 0) p++;
        if (!digits(p)) return false;
        if (i < 2 && *p != '-') return false;
    }
    if (*p++ != ' ') return false;
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            if (*p != ':') return false;
            p++;
        }
        if (!digits(p)) return false;
    }
    if (*p++ != '.') return false;
    if (!digits(p)) return false;
    if (*p++ != ' ') return false;
    while (*p == ' ') p++;
    // The level: one word.
    if (*p == '\0' || *p == '(') return false;
    while (*p != '\0' && *p != ' ') p++;
    while (*p == ' ') p++;
    if (*p++ != '(') return false;
    const char *comma = strchr(p, ',');
    if (comma == nullptr || comma == p) return false;
    out->connector.assign(p, static_cast<size_t>(comma - p));
    p = comma + 1;
    // strtol sets errno only on failure, so a stale value would reject a good number.
    errno = 0;
    char *end = nullptr;
    const long no = strtol(p, &end, 10);
    if (end == p || errno != 0 || *end != ')') return false;
    // Clamping comes before the cast so that a huge number cannot wrap into a valid one:
    // 4294967297 would otherwise become 1. It becomes INT32_MAX instead, which
    // pdu_connector_get_instance refuses.
    out->instance = no < INT32_MIN ? INT32_MIN : no > INT32_MAX ? INT32_MAX : static_cast<int>(no);
    p = end + 1;
    if (*p++ != ' ') return false;
    const char *word = p;
    while (*p != '\0' && *p != ' ') p++;
    if (p == word) return false;
    out->event.assign(word, static_cast<size_t>(p - word));
    if (*p == ' ') p++;
    out->rest = p;
    // All four parts are needed, and a number that can index sessions.
    return !out->rest.empty() && out->instance >= 0;
}

// Copies the pointers, not the connectors, which must therefore outlive their use here.
void entry_set_connectors(pdu_connector_t *const *connectors, int count) {
    g_connectors.assign(connectors, connectors + count);
}

void entry_set_instance_process(entry_instance_process_t fn) { g_instance_process = fn; }

entry_t *entry_create_line(const std::string &line, pdu_connector_t *connector) {
    auto *e = new entry_t;
    e->line = line;
    e->connector = connector;
    init_records(e);
    return e;
}

entry_t *entry_create(file_t *file) {
    entry_t *e = entry_create_line(file->next_line, file->connector);
    e->file = file;
    return e;
}

// The option header exists only if a ZRP operation was parsed. The connector, instance and file
// are merely referred to and are left alone.
void entry_free(entry_t *e) {
    if (e == nullptr) return;
    if (e->oh != nullptr) zrp_options_free(e->oh);
    smpp_op_clear(&e->smpp_op);
    ucp_op_clear(&e->ucp_op);
    cimd2_op_clear(&e->cimd2_op);
    ois_op_clear(&e->ois_op);
    delete e;
}

int entry_parse_op(entry_t *e, const std::string &rest, TCMAP *map) {
    static const char *const kFn = "entry_parse_op";
    // "op:" the number (decimal, 0x hexadecimal or 0 octal), the name in
    // parentheses as one word, and the tail.
    if (rest.compare(0, 3, "op:") != 0) return -1;
    const char *p = rest.c_str() + 3;
    while (*p == ' ') p++;
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix decide, so "10", "0xa" and "012" all give operation 10.
    const long op = strtol(p, &end, 0);
    if (end == p) return -1;
    e->protocol_op = static_cast<int>(op);
    p = end;
    while (*p == ' ') p++;
    const char *name = p;
    while (*p != '\0' && *p != ' ') p++;
    const std::string opname(name, static_cast<size_t>(p - name));
    while (*p == ' ') p++;
    const std::string tail = p;
    prlog(3, "%s: got rc %d op %d / 0x%02x name `%s' tail `%s'\n", kFn, tail.empty() ? 2 : 3, e->protocol_op,
          e->protocol_op, opname.c_str(), tail.c_str());
    // An operation without a tail is valid: its number is kept and no protocol parser runs.
    if (tail.empty() || e->connector == nullptr) return 0;
    switch (e->connector->protocol) {
    case PROTOCOL_ZRP:
        // Allocated on first need and kept, so parsing the entry again does not leak the earlier
        // header.
        if (e->oh == nullptr) e->oh = zrp_options_alloc(2);
        return entry_parse_zrp(e, tail, map);
    case PROTOCOL_SMPP: return entry_parse_smpp(e, tail, map);
    case PROTOCOL_UCP: return entry_parse_ucp(e, opname, tail, map);
    case PROTOCOL_CIMD2: return entry_parse_cimd2(e, tail, map);
    case PROTOCOL_OIS: return entry_parse_ois(e, tail, map);
    default: return 0;
    }
}

// The format has to store its one int with %n after the text to be matched. The return value of
// sscanf does not count %n, so success is judged by end, which stays 0 if matching stops earlier.
// Then neither any_datalen nor *used is touched.
int entry_scan_any_datalen(entry_t *e, const std::string &tail, const char *format, int *used) {
    int end = 0;
    sscanf(tail.c_str(), format, &end);
    if (end <= 0) return 0;
    e->any_datalen = 1;
    *used = end;
    return 1;
}

int entry_parse_read(entry_t *e, const std::string &rest, TCMAP *map) {
    e->operation = ENTRY_READ;
    return entry_parse_op(e, rest, map);
}

int entry_parse_write(entry_t *e, const std::string &rest, TCMAP *map) {
    e->operation = ENTRY_WRITE;
    return entry_parse_op(e, rest, map);
}

int entry_parse(entry_t *e, TCMAP *map) {
    entry_line_t l;
    const bool event = entry_scan_line(e->line, &l);
    if (!event && undated(e->line)) {
        prlog(0, "Entry `%s' has no year in its time stamp: replay logs written with LOGYEAR\n", e->line.c_str());
        all_ok = 0;
        return -1;
    }
    // A connector given at creation wins, and the name in the line is not compared with it.
    // Otherwise the name is looked up among the registered connectors, the last match being taken.
    if (e->connector == nullptr) {
        if (!l.connector.empty()) {
            for (pdu_connector_t *c : g_connectors)
                if (c != nullptr && c->name == l.connector) e->connector = c;
        }
        if (e->connector == nullptr) {
            prlog(0, "Entry `%s' has no connector, and we cannot find connector `%s'\n", e->line.c_str(),
                  l.connector.c_str());
            return -1;
        }
        prlog(3, "%s: found connector `%s' from the pdu entry\n", "entry_parse", l.connector.c_str());
    }
    // A line that is not an event is no error. It gets no instance, so entry_process drops it.
    if (!event) return 0;
    e->instance = pdu_connector_get_instance(e->connector, l.instance);
    if (e->instance == nullptr) return -1;
    if (l.event == "Incoming") {
        e->operation = ENTRY_CONNECT;
    } else if (l.event == "Connected") {
        e->operation = ENTRY_ACCEPT;
    } else if (l.event == "Read") {
        return entry_parse_read(e, l.rest, map);
    } else if (l.event == "Write") {
        return entry_parse_write(e, l.rest, map);
    } else if (l.event == "Disconnected") {
        e->operation = ENTRY_DISCONNECT;
    } else {
        // Unknown event words are accepted, but entry_process does not hand them to the instance.
        e->operation = ENTRY_NOP;
    }
    return 0;
}

// Takes ownership of the entry and frees it in every case, so the caller must not use it
// afterwards.
void entry_process(entry_t *e, TCMAP *map) {
    if (e == nullptr) return;
    entry_parse(e, map);
    // Entries with nothing to replay count as done, otherwise their line would stay pending and
    // block the file. Only a 0 from the instance function keeps the line, so that a new entry can
    // be made from it later.
    bool done = true;
    if (e->instance != nullptr && e->operation != ENTRY_NOP && e->connector != nullptr &&
        g_instance_process != nullptr)
        done = g_instance_process(e->instance, e) != 0;
    // Has to come before entry_free, since the file is reached through the entry.
    if (done && e->file != nullptr) e->file->next_line.clear();
    entry_free(e);
}
