/*
 * Runs a whole replay: it reads the connectors from the server's configuration, matches log files
 * to them by name, listens in place of the remote ends of outgoing connectors, starts the server
 * as a child and then processes log entries until none is left. The replayrig_t made in
 * replayrig_main carries the connectors, the files and the child's process id through these steps.
 * Their order matters, since log files mark the connectors that need listeners, and the listeners
 * decide which addresses the child is given. The exit code joins the comparison's verdict with the
 * way the server ended.
 */
#include "replayrig/runner.h"

#include <dirent.h>
#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <tcutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/protocol.h"
#include "base/xtime.h"
#include "drivers/smpp_dlr.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "model/zrpoption.h"
#include "replayrig/compare.h"
#include "replayrig/entry.h"
#include "replayrig/instance.h"
#include "replayrig/report.h"

namespace {

void usage(FILE *o = stderr) { fputs("usage: replayrig [-h/--help] [-v]... [--zavd path] --logdir dir\n", o); }

// -h and --help, on standard output: the usage line, then what each option
// and variable does.
void help() {
    usage(stdout);
    fputs("Replays the PDU logs (\"pdu.<connector>\" files) of a zavd against a fresh zavd and exits 0\n"
          "only when every PDU it wrote matched the logged one.\n"
          "Options:\n"
          "  --logdir dir  the directory of PDU log files to replay (required)\n"
          "  --zavd path   the server program to start (default /opt/zav/server/bin/zavd, where an\n"
          "                installed server would be; a built one is build/release/server/zavd)\n"
          "  -v            more diagnostics on standard error; repeat for more (up to -v -v -v -v)\n"
          "  -h, --help    this text\n"
          "Environment:\n"
          "  ZAVDIR                       the configuration the logs were written under (server.cfg); it\n"
          "                               needs a client.cfg with which zavstat, the liveness probe found\n"
          "                               in the PATH, logs on to the server\n"
          "  ZAV_*                        passed on to the server (ZAV_SPOOLDIR: give it a spool of its\n"
          "                               own); nothing else is, ZAVLOGDIR neither: it logs in ZAVDIR/log\n"
          "  REPLAYRIG_HANDLE_<connector> give that outgoing connector a listener without a log file\n"
          "  REPLAYRIG_VALUE_<name>       the value a logged \"$<name>\" stands for (passwords)\n"
          "  REPLAYRIG_TIMEOUT_MS         how long a connect, accept or receive may wait (default 30000)\n",
          stdout);
}

// An unset value and an empty one both come back as "", so callers need no null check. The vbuf is
// destroyed here once its text is copied.
std::string section_text(const conf_section_t *s, conf_name_t name) {
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(s, name, &v);
    std::string out = v != nullptr && vbuf_tostring(v) != nullptr ? vbuf_tostring(v) : "";
    if (v != nullptr) vbuf_destroy(v);
    return out;
}

// Carries the run through the void pointer of dynconf3_foreach_section.
struct AddArg {
    replayrig_t *r;
};

// Called for each connector section of the configuration. A section with a protocol not listed
// here is passed over silently, and one with an unknown TYPE is reported and left out. A missing
// TYPE counts as incoming.
void pdu_connector_add(const char *name, conf_section_t *section, void *arg) {
    static const char *const kFn = "pdu_connector_add";
    auto *a = static_cast<AddArg *>(arg);
    prlog(3, "%s: create connector `%s'\n", kFn, name);
    const std::string protocol = section_text(section, CONF_CONNECTOR_PROTOCOL);
    protocol_t p;
    int sub = 0;
    // SMSCI is handled as CIMD2 and told apart only by subprotocol 4; the others keep 0.
    if (protocol == "ZRP") p = PROTOCOL_ZRP;
    else if (protocol == "SMPP") p = PROTOCOL_SMPP;
    else if (protocol == "UCP") p = PROTOCOL_UCP;
    else if (protocol == "CIMD2") p = PROTOCOL_CIMD2;
    else if (protocol == "SMSCI") p = PROTOCOL_CIMD2, sub = 4;
    else if (protocol == "OIS") p = PROTOCOL_OIS;
    else return;
    const std::string type = section_text(section, CONF_CONNECTOR_TYPE);
    int t = C_TYPE_INCOMING;
    if (type == "OUTGOING") {
        t = C_TYPE_OUTGOING;
    } else if (!type.empty() && type != "INCOMING") {
        fprintf(stderr, "%s: connector %s has unknown TYPE `%s'\n", kFn, name, type.c_str());
        return;
    }
    pdu_connector_t *c = pdu_connector_create(name);
    c->protocol = p;
    c->subprotocol = sub;
    c->type = t;
    c->address = section_text(section, CONF_CONNECTOR_ADDRESS);
    if (!c->address.empty()) {
        url_t *u = url_create(c->address.c_str());
        if (u != nullptr) {
            const char *h = vbuf_tostring(&u->host);
            c->host = h != nullptr ? h : "";
            // The wildcard address says where a server listens but names no host to connect to, so
            // the loopback address takes its place.
            if (c->host == "0.0.0.0") c->host = "127.0.0.1";
            const char *port = vbuf_tostring(&u->port);
            c->port = port != nullptr ? port : "";
            url_free(u);
        }
    }
    // From here the run owns the connector; replayrig_free releases it.
    a->r->connectors.push_back(c);
    return;
}

// The liveness probe: zavstat from the PATH.  What it printed is kept, so
// that a probe that can never succeed (no client.cfg, an account the
// server refuses) is not mistaken in silence for a server that does not
// start.
struct Probe {
    int status = -1;  // the shell's wait status; 0 when the server answered
    std::string said;
};

// Blocks until zavstat closes its output. Standard error is merged in, so the reason for a refusal
// is kept as well. If the shell cannot be started, status stays -1 and the text says why.
Probe probe() {
    Probe p;
    FILE *f = popen("zavstat 2>&1", "r");
    if (f == nullptr) {
        p.said = std::string("cannot run zavstat: ") + strerror(errno);
        return p;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) p.said.append(buf, n);
    // This is a wait status and not an exit code: an exit with 1 arrives as 256 on Linux, which
    // print_probe takes apart. Zero still means a normal exit with 0.
    p.status = pclose(f);
    return p;
}

// The probe's last answer, after a start that failed.
void print_probe(const Probe &p) {
    static const char *const kFn = "start_zavd";
    std::string said = p.said;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    // A probe that did not run or was ended by a signal has no exit code and is shown as -1.
    const int code = p.status >= 0 && WIFEXITED(p.status) ? WEXITSTATUS(p.status) : -1;
    fprintf(stderr, "%s: the probe zavstat last exited with status %d%s%s\n", kFn, code,
            said.empty() ? "" : ", saying:\n", said.c_str());
}

// With WNOHANG, waitpid gives 0 while the child still runs. Once the child has ended, this very
// call reaps it, so the caller must forget the process id after a false answer.
bool child_alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

// Gives 1 when the directory can be opened, otherwise 0 after printing the reason, so the caller
// need not report anything more.
int verify_directory(const char *parameter, const char *dir) {
    if (dir == nullptr || *dir == '\0') {
        fprintf(stderr, "Parameter `%s' cannot be empty.\n", parameter);
        return 0;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) {
        fprintf(stderr, "Cannot open directory `%s' as given by parameter `%s'\n", dir, parameter);
        return 0;
    }
    closedir(d);
    return 1;
}

// 1 to go on, 0 for a usage error (said), -1 when the help was printed.
int get_options(replayrig_t *r, int argc, char **argv) {
    static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                          {"logdir", required_argument, nullptr, 'L'},
                                          {"zavd", required_argument, nullptr, 'Z'},
                                          {nullptr, 0, nullptr, 0}};
    // In glibc an optind of 0 makes getopt start afresh, so a second call in the same process
    // reads its arguments from the beginning.
    optind = 0;
    bool have_logdir = false;
    int c;
    while ((c = getopt_long(argc, argv, "hv", kLong, nullptr)) != -1) {
        switch (c) {
        case 'h': help(); return -1;
        case 'v': verbosity++; break;
        case 'L':
            r->logdir = optarg;
            // Kept apart from the text so that a missing option gives the usage line, while an
            // empty directory name gets its own message from verify_directory.
            have_logdir = true;
            break;
        case 'Z': r->zavd_binary = optarg; break;
        default: break;
        }
    }
    if (optind < argc || !have_logdir) {
        usage();
        return 0;
    }
    return verify_directory("--logdir", r->logdir.c_str());
}

// Fills r->connectors and must therefore run before the log files are matched by name. The path is
// relative to the current directory. Gives 1 on success and 0 when the configuration cannot be
// created or parsed.
int parse_server_config_files(replayrig_t *r) {
    dynconf3_t *conf = dynconf3_new();
    if (conf == nullptr) {
        fprintf(stderr, "Cannot create configuration object.\n");
        return 0;
    }
    if (dynconf3_parsefile(conf, "dbconfig/lastok/connectors.cfg", 1) != 0) {
        dynconf3_discard(conf);
        return 0;
    }
    dynconf3_use(conf);
    AddArg a{r};
    dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, pdu_connector_add, &a);
    std::vector<pdu_connector_t *> ptrs(r->connectors.begin(), r->connectors.end());
    entry_set_connectors(ptrs.data(), static_cast<int>(ptrs.size()));
    return 1;
}

void pdu_connector_print(const pdu_connector_t *c) {
    prlog(2, "%s connector %s with protocol %s has address `%s'.\n", c->type == C_TYPE_OUTGOING ? "Outgoing" : "Incoming",
          c->name.c_str(), connector_getprotocolstr(c->protocol), c->address.c_str());
}

pdu_connector_t *pdu_connector_find(replayrig_t *r, const std::string &name) {
    for (pdu_connector_t *c : r->connectors)
        if (c->name == name) return c;
    return nullptr;
}

// Gives 0 when the directory cannot be opened or a file cannot be set up. Files created before
// such a failure stay in r->files, where replayrig_free finds them.
int identify_log_files(replayrig_t *r) {
    DIR *d = opendir(r->logdir.c_str());
    if (d == nullptr) {
        fprintf(stderr, "Cannot open directory `%s'\n", r->logdir.c_str());
        return 0;
    }
    // The names are collected and the directory closed first, so the early return below leaves no
    // handle open.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) {
        if (n == "." || n == ".." || n.compare(0, 4, "pdu.") != 0) continue;
        // The connector is the part between "pdu." and the next dot, if there is one: in
        // "pdu.smsc1.20" that dot is at 9, so 9 - 4 = 5 characters give "smsc1". Several files can
        // thus belong to one connector.
        const std::string cname = n.substr(4, n.find('.', 4) == std::string::npos ? std::string::npos : n.find('.', 4) - 4);
        file_t *f = file_create(r->logdir.c_str(), n.c_str());
        if (f == nullptr) return 0;
        // A file whose name matches no connector is still added to the run, without a connector
        // being set here.
        if (pdu_connector_t *c = pdu_connector_find(r, cname)) {
            c->redirected_to_replayrig = 1;
            f->connector = c;
        }
        r->files.push_back(f);
    }
    return 1;
}

// On an outgoing connector the server is the side that connects, so the runner has to be listening
// before start_zavd. Only connectors with a log file or a REPLAYRIG_HANDLE_ variable get a
// listener; the others keep their configured address.
void open_incoming_ports(replayrig_t *r) {
    for (pdu_connector_t *c : r->connectors) {
        if (c->type != C_TYPE_OUTGOING) continue;
        if (getenv(("REPLAYRIG_HANDLE_" + c->name).c_str()) != nullptr) c->redirected_to_replayrig = 1;
        if (!c->redirected_to_replayrig) continue;
        prlog(2, "%s: start listener for connector %s on address `%s'.\n", "open_incoming_ports", c->name.c_str(),
              c->address.c_str());
        open_incoming_port(c);
    }
}

// Gives 0 when the child answers, 1 when it could not be started or did not answer, and 2 when a
// server was already answering before the fork. After a timeout pid_zavd stays set, so the caller
// can still stop the child.
int start_zavd(replayrig_t *r) {
    static const char *const kFn = "start_zavd";
    Probe last = probe();
    if (last.status == 0) {
        fprintf(stderr, "%s: zavd is already running, please stop it first\n", kFn);
        return 2;
    }
    // The child's environment, built before the fork.
    std::vector<std::string> env;
    for (pdu_connector_t *c : r->connectors) {
        if (c->listener == nullptr || c->port.empty()) continue;
        std::string name;
        for (char ch : c->name) name += ch == '-' ? std::string("_DASH_") : std::string(1, ch);
        env.push_back("ZAV_CONNECTOR_" + name + "__ADDRESS=127.0.0.1:" + c->port);
    }
    // The base directory the runner itself resolved, never an empty one.
    env.push_back("ZAVDIR=" + r->zavdir);
    // The underscore in the prefix matters: the caller's own ZAVDIR does not match it and so
    // cannot appear beside the entry added above.
    for (char **e = r->envp; e != nullptr && *e != nullptr; e++)
        if (strncmp(*e, "ZAV_", 4) == 0) env.emplace_back(*e);
    // These pointers lead into the strings of env, which must not be changed or extended before
    // execve has used them. The closing null marks the end of the list.
    std::vector<char *> envv;
    for (std::string &s : env) envv.push_back(s.data());
    envv.push_back(nullptr);
    std::string bin = r->zavd_binary;
    char arg0[] = "zavd", arg1[] = "-fg";
    char *argv[] = {arg0, arg1, nullptr};
    const pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: fork failed: %s\n", kFn, strerror(errno));
        return 1;
    }
    if (pid == 0) {
        execve(bin.c_str(), argv, envv.data());
        fprintf(stderr, "%s: execve returned %d\n", kFn, errno);
        // Unlike exit, _exit runs none of the parent's exit handlers and does not flush stdio
        // buffers copied by the fork.
        _exit(1);
    }
    r->pid_zavd = pid;
    for (int i = 0; i < 60; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Only the child may answer: a probe that finds another server
        // while ours has died must not start the replay against it.
        if (!child_alive(pid)) {
            fprintf(stderr, "%s: zavd ended before it answered\n", kFn);
            print_probe(last);
            // child_alive has already reaped the child. Clearing the id keeps stop_zavd from
            // signalling a number the system may have given to another process.
            r->pid_zavd = 0;
            return 1;
        }
        last = probe();
        if (last.status == 0) {
            prlog(2, "%s: zavd responds to zavstat after %d seconds\n", kFn, i);
            return 0;
        }
    }
    fprintf(stderr, "%s: zavd does not seem to start\n", kFn);
    print_probe(last);
    return 1;
}

// Gives 0 when no file offers another entry and 1 when the server is gone. Each round passes one
// shared candidate through all files and processes at most one entry, then checks the child again
// before the next.
int main_loop(replayrig_t *r) {
    TCMAP *map = compare_map();
    for (;;) {
        if (r->pid_zavd > 0) {
            int status;
            const pid_t w = waitpid(r->pid_zavd, &status, WNOHANG);
            // Zero means still running. The child's own id means it has ended and is now reaped,
            // so the stored id is cleared; an error from waitpid ends the replay too.
            if (w != 0) {
                if (w == r->pid_zavd) r->pid_zavd = 0;
                return 1;
            }
        }
        entry_t *candidate = nullptr;
        for (file_t *f : r->files) file_update(f, &candidate);
        if (candidate == nullptr) return 0;
        entry_process(candidate, map);
    }
}

// Gives the server's exit code, or -1 when there was no child, a signal ended it, or it had to be
// killed. The caller accepts only 0, so an unclean shutdown fails a run whose PDUs all matched.
int stop_zavd(replayrig_t *r) {
    static const char *const kFn = "stop_zavd";
    if (r->pid_zavd <= 0) return -1;
    // By its process id: a stop through the control segment would reach
    // whichever server holds it.
    kill(r->pid_zavd, SIGTERM);
    // 300 rounds of 100 ms make up the 30 seconds named in the message below.
    for (int i = 0; i < 300; i++) {
        int status = 0;
        const pid_t w = waitpid(r->pid_zavd, &status, WNOHANG);
        if (w == r->pid_zavd) {
            r->pid_zavd = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (w < 0) {
            fprintf(stderr, "%s: waitpid failed: %s\n", kFn, strerror(errno));
            r->pid_zavd = 0;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fprintf(stderr, "%s: zavd did not end within 30 s, killed\n", kFn);
    kill(r->pid_zavd, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it collects the child so that no zombie is
    // left.
    waitpid(r->pid_zavd, nullptr, 0);
    r->pid_zavd = 0;
    return -1;
}

// The entry code is told to drop its connectors before they are freed, and the files go before the
// connectors because a file may point to one.
void replayrig_free(replayrig_t *r) {
    entry_set_connectors(nullptr, 0);
    for (file_t *f : r->files) file_free(f);
    r->files.clear();
    for (pdu_connector_t *c : r->connectors) pdu_connector_free(c);
    r->connectors.clear();
}

int replayrig_main(int argc, char **argv, char **envp) {
    dynconf3_init();
    zrp_init_options();
    smpp_initialize_regexps();
    TCMAP *map = tcmapnew();
    // The comparison code and main_loop, through compare_map, share this one map, so values put in
    // below are found beside those captured during the replay.
    compare_set_map(map);
    // Values the logs cannot hold (passwords are logged as "*"): an edited
    // log names them as "$name", and REPLAYRIG_VALUE_name gives them.
    for (char **e = envp; e != nullptr && *e != nullptr; e++) {
        static const char kPrefix[] = "REPLAYRIG_VALUE_";
        if (strncmp(*e, kPrefix, sizeof kPrefix - 1) != 0) continue;
        const char *name = *e + sizeof kPrefix - 1;
        const char *eq = strchr(name, '=');
        if (eq == nullptr || eq == name) continue;
        // REPLAYRIG_VALUE_pw=abc stores the 3 bytes "abc" under the 2-byte key "pw". An empty name
        // was skipped above, but an empty value is stored. Tokyo Cabinet copies both parts.
        tcmapput(map, name, static_cast<int>(eq - name), eq + 1, static_cast<int>(strlen(eq + 1)));
    }
    entry_set_instance_process(instance_process);
    replayrig_t r;
    r.envp = envp;
    {
        char *dir = zavdir_init();
        r.zavdir = dir != nullptr && *dir != '\0' ? dir : "/etc/zav";
        free(dir);
    }
    if (const char *t = getenv("REPLAYRIG_TIMEOUT_MS")) instance_set_timeout(atoi(t));
    // The result unless a branch below changes it, so a usage error, an unreadable configuration
    // or a failed log directory ends with 1.
    int code = 1;
    const int options = get_options(&r, argc, argv);
    if (options < 0) {
        code = 0;  // the help was asked for
    } else if (options > 0 && parse_server_config_files(&r) && identify_log_files(&r)) {
        prlog(2, "Loaded %d connectors.\n", static_cast<int>(r.connectors.size()));
        for (pdu_connector_t *c : r.connectors)
            if (c->redirected_to_replayrig) pdu_connector_print(c);
        open_incoming_ports(&r);
        const int started = start_zavd(&r);
        // The server that answered is not our child, so nothing is stopped here.
        if (started == 2) {
            code = 2;
        } else if (started == 1) {
            stop_zavd(&r);
            code = 1;
        } else if (main_loop(&r) != 0) {
            fprintf(stderr, "replayrig: zavd ended during the replay\n");
            code = 1;
        } else {
            // The server is stopped before all_ok is read, so a mismatch reported by a network
            // callback up to then still counts.
            const int stopped = stop_zavd(&r);
            // A run that compared nothing proved nothing.
            if (instance_compared() == 0) {
                fprintf(stderr, "replayrig: nothing compared\n");
                all_ok = 0;
            }
            code = all_ok.load() == 1 && stopped == 0 ? 0 : 1;
            if (code == 0) printf("replayrig: %ld PDUs compared, all matched\n", instance_compared());
        }
    }
    tcmapdel(map);
    compare_set_map(nullptr);
    // Files and connectors are released before the configuration, the options and the libraries
    // are shut down. nng_fini comes last, as no nng call may follow it.
    replayrig_free(&r);
    dynconf3_destroy();
    zrp_options_shutdown();
    smpp_cleanup();
    nng_fini();
    return code;
}
