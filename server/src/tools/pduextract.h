// zavpdu: prints the lines of selected sessions from a connector's PDU
// logs, for example every session that one SMPP client bound with its
// system id.
//
// Selection: without a client name every instance's event lines with
// fields are printed, with the "Disconnected from" lines.  With one, an
// instance is shown from the bind that carries the wanted SYSTEMID (its
// remembered "Incoming connection from" line printed first) to its
// "Disconnected from" line.  Show flags and remembered lines carry over
// from one file set to the next, as a session may span a rotation.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pdulog.h"

struct zavpdu_t {
    std::string client_name;  // the system id wanted; empty: every session
    bool have_client = false;
    int max_suffix = 9;
    std::vector<logfile_t *> logfiles;
    // Per instance number (any number: the map cannot be overrun).
    std::map<int, bool> show_entry;
    std::map<int, std::string> incoming_lines;
    std::string connector_name;
    std::string logdir;  // where the connector's logs are; --logdir
    FILE *out = stdout;
    FILE *err = stderr;
    // Lines passed over because they do not follow the grammar.
    long skipped_lines = 0;
};

// True for the bind operation names, exactly.
bool is_login(const char *text, int len);
// Reads every line of one set and prints the selected ones.
void process_file(zavpdu_t *z, logfile_t *lf);
void usage(FILE *err);

// The whole program: 0, or 1 when the log directory cannot be read.
int zavpdu_main(int argc, char **argv, FILE *out, FILE *err);
