// replayrig: replays the PDU logs a zavd wrote against a fresh zavd and
// fails when any PDU the server writes differs from the recorded one.
//
// The runner builds a replay connector for every CONNECTOR section of the
// configuration, opens the "pdu." log files of the log directory, gives
// every outgoing connector that has a log file a listener on the loopback
// address (the server is told to dial it), starts the server in the
// foreground as its child, waits until zavstat gets an answer from it,
// and replays the lines of all files in time order while it plays each
// peer: it sends every PDU the server read and receives and compares every
// PDU the server wrote.  Then it stops the server by its process id.
//
// Exit status: 0 only when at least one PDU was compared and every one
// matched and the server stopped cleanly; 1 otherwise; 2 when a server
// already answered before the run (it is left alone).
#pragma once

#include <string>
#include <vector>

#include "replayrig/connector.h"
#include "replayrig/file.h"

int replayrig_main(int argc, char **argv, char **envp);

// Steps of a run, for tests.
struct replayrig_t {
    std::string logdir;
    std::string zavd_binary = "/opt/zav/server/bin/zavd";
    std::string zavdir;
    std::vector<pdu_connector_t *> connectors;
    std::vector<file_t *> files;
    pid_t pid_zavd = 0;
    char **envp = nullptr;
    int timeout_ms = 30000;
};
int get_options(replayrig_t *r, int argc, char **argv);
int verify_directory(const char *parameter, const char *dir);
int parse_server_config_files(replayrig_t *r);
int identify_log_files(replayrig_t *r);
pdu_connector_t *pdu_connector_find(replayrig_t *r, const std::string &name);
// One redirected connector at level 2: direction, name, protocol name and
// configured address.
void pdu_connector_print(const pdu_connector_t *c);
void open_incoming_ports(replayrig_t *r);
// 0 started, 1 did not answer in time, 2 a server already answered.
int start_zavd(replayrig_t *r);
// 0 every line done, 1 the server ended first.
int main_loop(replayrig_t *r);
// 0 when the server exited with status 0.
int stop_zavd(replayrig_t *r);
void replayrig_free(replayrig_t *r);
