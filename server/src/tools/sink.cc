// zavsink's core: options, listener threads, connections and their reply
// queues and writers.
#include "tools/sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/ssl.h"
#include "base/xtime.h"
#include "tools/sink_cimd2.h"
#include "tools/sink_smpp.h"
#include "tools/sink_smtp.h"
#include "tools/sink_ucp.h"

// Runs a test server for message protocols. Listener threads take turns accepting on one socket,
// and each serves its connection to the end before it accepts again. Per connection, a protocol
// dialogue reads requests and queues answers and reports through sink_writer_push, while a writer
// thread sends them once their time has come. The server object holds what these threads share:
// options, counters, output files, reports waiting to be sent again and the exit flag. The order
// is create, start, exitall, join, free; freeing before the join would take locks and descriptors
// from running threads.
struct sink_server_t {
    sink_options_t opts;
    std::string progname;
    std::atomic<int> exitall{0};
    mutex_t *lock = nullptr;       // the counter lock
    mutex_t *acceptlock = nullptr; // turns on the listening socket
    int lfd = -1;
    int port = 0;
    int recordfd = -1;             // the --record file
    int statsfd = -1;              // the --stats file
    pthread_t statstid{};
    bool stats_running = false;
    std::atomic<uint64_t> taken{0}, reports{0}, acked{0};
    std::mutex connslock;          // conns
    std::vector<sink_t *> conns;   // connections being served (--stats)
    std::mutex resendlock;         // resend
    std::vector<std::pair<std::string, std::string>> resend;  // --dlrresend: id, PDU
    std::atomic<int> resend_n{0};  // resend.size()
    std::vector<sink_t *> listeners;
    std::vector<pthread_t> tids;
};

namespace {

// Bytes the writer gathers before it writes.
constexpr size_t kWriteBatch = 64 * 1024;

// The kind decides whether sink_get_options takes a value: kFlag and kHelp stand alone, the others
// consume the next argument.
enum OptionKind { kFlag, kNumber, kPort, kProtocol, kPath, kHelp };

// field must be set for kFlag and kNumber, which are stored through it without a check. The other
// kinds have a branch of their own in sink_get_options and leave it null.
struct OptionDef {
    const char *name;
    OptionKind kind;
    int sink_options_t::*field;
};

// Names are compared exactly, case included. The help text is kept apart in kHelpLines, so a row
// added here does not show up there by itself.
constexpr OptionDef kOptions[] = {
    {"--port", kPort, nullptr},
    {"--threads", kNumber, &sink_options_t::threads},
    {"--protocol", kProtocol, nullptr},
    {"--dlr", kFlag, &sink_options_t::dlr},
    {"--dlrbeforereply", kFlag, &sink_options_t::dlrbeforereply},
    {"--responsedelay", kNumber, &sink_options_t::responsedelay},
    {"--dlrdelay", kNumber, &sink_options_t::dlrdelay},
    {"--dlrmultiply", kNumber, &sink_options_t::dlrmultiply},
    {"--dlrskip", kNumber, &sink_options_t::dlrskip},
    {"--satreply", kFlag, &sink_options_t::satreply},
    {"--satdelay", kNumber, &sink_options_t::satdelay},
    {"--random_drop_response", kNumber, &sink_options_t::random_drop_response},
    {"--record", kPath, nullptr},
    {"--dlrresend", kFlag, &sink_options_t::dlrresend},
    {"--stats", kPath, nullptr},
    {"--querystate", kNumber, &sink_options_t::querystate},
    {"--help", kHelp, nullptr},
};

constexpr const char *kHelpLines[] = {
    "--port           Server port (default: 10000)",
    "--threads        Number of threads to create (default: 1)",
    "--protocol       Protocol to use (cimd2, smpp, smtp or ucp)",
    "--dlr            Generate a delivery report for each message (cimd2, smpp and ucp)",
    "--dlrdelay       Delay delivery reports up to specified amount of seconds (default: 0, no "
    "delay)",
    "--responsedelay  Delay responses up to specified amount of seconds (default: 0, no delay)",
    "--satreply       Generate a reply with switched addresses for each message (cimd2, smpp and "
    "ucp)",
    "--random_drop_response  Drop every nth response (on average)",
    "--record FILE    Append a line for each message taken: its id, addresses, data coding, "
    "esm_class and text in hex, one blank between fields and \"-\" for an empty address (cimd2, smpp "
    "and ucp; the user data header leads the text, CIMD2 text "
    "as it came; smtp: sender, first recipient, 0 0 and the mail with CR LF line ends); "
    "\"report <id> <connection>:<seq>\" for each delivery report sent and "
    "\"ack <connection>:<seq> <status>\" for each answer to one (smpp)",
    "--dlrresend      Send a delivery report again until it is answered with status 0: at once after "
    "another status, on the next connection bound when its connection ends first (smpp)",
    "--stats FILE     Append every 100 ms a line \"<ms since the epoch> <messages taken> <reports sent> "
    "<reports answered 0> <requests in hand per connection, mean since the last line>\"",
    "--querystate N   Answer every query_sm with message_state N (default: 2, DELIVERED) (smpp)",
};

struct ProtocolDef {
    const char *name;
    sink_protocol_t protocol;
    sink_func_t func;
};

// Both sink_protocol_byname and dialog_of search this table, so one row makes a protocol known to
// the command line and to the server.
constexpr ProtocolDef kProtocols[] = {
    {"smtp", SINK_PROTO_SMTP, sink_smtp_dialog},
    {"smpp", SINK_PROTO_SMPP, sink_smpp_dialog},
    {"ucp", SINK_PROTO_UCP, sink_ucp_dialog},
    {"cimd2", SINK_PROTO_CIMD2, sink_cimd2_dialog},
};

// A value without a row gives null, which makes sink_server_create fail before it opens anything.
sink_func_t dialog_of(int protocol) {
    for (const auto &p : kProtocols)
        if (p.protocol == protocol) return p.func;
    return nullptr;
}

// Several listener threads can create connections at the same time, so the registration runs under
// call_once. The flag stays set for the life of the process: after list_clear_registrars a further
// call registers nothing.
void register_lists() {
    static std::once_flag once;
    std::call_once(once, [] { list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register); });
}

// Gives 0 or -1, not the pthread error number. The threads are joinable, so whoever starts one has
// to join it.
int start_thread(pthread_t *tid, void *(*func)(void *), void *arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setstacksize(&attr, SINK_STACKSIZE);
    int rc = pthread_create(tid, &attr, func, arg);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// Header and bytes share one malloc block, with data pointing just behind the struct. That is why
// sink_data_free can release an entry with a single free, and why data must not be freed by
// itself.
sink_data_t *data_new(msgtype_t type, time_t send_at, uint64_t order, const void *p, int len) {
    auto *d = static_cast<sink_data_t *>(malloc(sizeof(sink_data_t) + (size_t)len));
    if (d == nullptr) return nullptr;
    d->msgtype = type;
    d->send_at = send_at;
    d->order = order;
    d->len = len;
    d->data = reinterpret_cast<char *>(d + 1);
    if (len > 0) memcpy(d->data, p, (size_t)len);
    return d;
}

// The number from queued keeps entries of equal time and type in the order they were pushed. It is
// used up even when the insert fails, which does no harm since the numbers are compared and need
// not be consecutive.
int queue_one(sink_t *s, msgtype_t type, time_t send_at, const void *p, int len) {
    sink_data_t *d = data_new(type, send_at, s->queued++, p, len);
    if (d == nullptr) return -1;
    // insertx marks the list dirty, so a writer about to wait sees it.
    if (list_insertx(s->replies, d) != 0) {
        sink_data_free(d);
        return -1;
    }
    return 0;
}

// r mod n for a positive n, as a count of seconds.
time_t random_below(int n) { return (time_t)(ssl_random() % (uint64_t)n); }

void write_out(sink_t *s, std::string *out) {
    if (out->empty()) return;
    // A failed write is not reported: the peer is gone or stuck, and the
    // dialogue notices that on its side.
    fd_write(s->conn, out->data(), (int)out->size());
    // Emptied after a failed write as well, so those bytes are dropped rather than tried again.
    out->clear();
}

// Every 100 ms one line of counters; the requests in hand are sampled
// every millisecond in between.
void *stats_thread(void *arg) {
    auto *srv = static_cast<sink_server_t *>(arg);
    double in_hand = 0;
    long samples = 0;
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!srv->exitall.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            // sink_accept_connection takes a connection off this list under the same lock before
            // it frees it, so the pointers stay valid while the lock is held.
            std::lock_guard<std::mutex> g(srv->connslock);
            if (!srv->conns.empty()) {
                uint64_t sum = 0;
                for (sink_t *c : srv->conns) {
                    const uint64_t a = c->answers.load(), r = c->requests.load();
                    // The counters are unsigned, so a connection with more answers than requests
                    // counts as 0 instead of wrapping to a huge number.
                    sum += r > a ? r - a : 0;
                }
                // Adds the mean of this sample: three connections with 4, 0 and 2 requests in hand
                // add 2.0. Rounds without a connection are not samples, so idle time does not pull
                // the printed mean down.
                in_hand += double(sum) / double(srv->conns.size());
                ++samples;
            }
        }
        if (std::chrono::steady_clock::now() < next) continue;
        // Steps from the previous due time and not from now, so late wake-ups do not add up. After
        // a long stall the missed lines follow each other quickly until the schedule is caught up.
        next += std::chrono::milliseconds(100);
        char line[160];
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        snprintf(line, sizeof line, "%lld %llu %llu %llu %.2f\n", ms, (unsigned long long)srv->taken.load(),
                 (unsigned long long)srv->reports.load(), (unsigned long long)srv->acked.load(),
                 samples > 0 ? in_hand / double(samples) : 0.0);
        in_hand = 0;
        samples = 0;
        // A failed write ends the statistics and leaves the server running; sink_server_join still
        // collects the thread.
        if (write(srv->statsfd, line, strlen(line)) < 0) break;
    }
    return nullptr;
}

void *listener_thread(void *arg) {
    auto *self = static_cast<sink_t *>(arg);
    sink_server_t *srv = self->server;
    while (!srv->exitall.load()) {
        // One thread at a time polls and accepts; the other idle listeners wait here for their
        // turn.
        mutex_lock(srv->acceptlock);
        // Looked at again because the wait for the lock may have been long and the exit may have
        // been asked for meanwhile.
        if (srv->exitall.load()) {
            mutex_unlock(srv->acceptlock);
            break;
        }
        // The wait is limited to one second so that a listener without visitors still notices
        // exitall.
        int rc = io_poll(srv->lfd, 0, 1, 0);
        if (rc <= 0) {
            mutex_unlock(srv->acceptlock);
            if (rc < 0) xpause(100);
            continue;
        }
        char peer[INET6_ADDRSTRLEN + 8];
        int fd = fd_accept(srv->lfd, peer, sizeof peer, nullptr, nullptr, 0);
        // Given back before the connection is served, so another listener can accept meanwhile.
        // The number of threads is therefore the number of connections that can be served at once.
        mutex_unlock(srv->acceptlock);
        if (fd < 0) continue;
        sink_accept_connection(self, fd, peer);
    }
    return nullptr;
}

}  // namespace

// ---- Options -----------------------------------------------------------------

void sink_options_init(sink_options_t *o) {
    // Leaves the record and stats paths empty, which sink_server_create takes as no file wanted.
    // The struct has to stay plain data for this to be allowed.
    memset(o, 0, sizeof *o);
    snprintf(o->port, sizeof o->port, "%s", "10000");
    o->threads = 1;
    o->protocol = SINK_PROTO_NONE;
    o->dlrmultiply = 1;
}

// Case does not matter, so "SMPP" finds smpp. A null or unknown name gives SINK_PROTO_NONE.
int sink_protocol_byname(const char *name) {
    if (name == nullptr) return SINK_PROTO_NONE;
    for (const auto &p : kProtocols)
        if (strcasecmp(p.name, name) == 0) return p.protocol;
    return SINK_PROTO_NONE;
}

// Gives 0 to go on, 1 when the help was printed and -1 on an error; sink_main turns the last two
// into exit status 0 and 1. Parsing ends at the first argument that does not begin with "-", and a
// repeated option overrides the earlier one.
int sink_get_options(int argc, char **argv, sink_options_t *o) {
    const char *prog = argc > 0 ? argv[0] : "zavsink";
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        const OptionDef *def = nullptr;
        for (const auto &d : kOptions)
            if (strcmp(d.name, argv[i]) == 0) def = &d;
        if (def == nullptr) {
            fprintf(stderr, "%s: Invalid option %s\n", prog, argv[i]);
            return -1;
        }
        if (def->kind == kHelp) {
            version_info2("ZAVSINK", SINK_RELEASE);
            printf("Options:\n");
            for (const char *line : kHelpLines) printf("%s\n", line);
            fflush(stdout);
            return 1;
        }
        if (def->kind == kFlag) {
            o->*def->field = 1;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "Option %s requires an argument.\n", argv[i]);
            return -1;
        }
        // The value is taken whatever it looks like, so "--dlrdelay -5" stores -5 and does not
        // read "-5" as an option.
        const char *value = argv[++i];
        switch (def->kind) {
        case kPort:
            snprintf(o->port, sizeof o->port, "%s", value);
            break;
        case kPath: {
            char *dest = strcmp(def->name, "--stats") == 0 ? o->stats : o->record;
            // A path that does not fit is refused, since a shortened one would name another file.
            // The size of record serves for both destinations, so stats has to be at least as
            // large.
            if (strlen(value) >= sizeof o->record) {
                fprintf(stderr, "%s: Option %s: path too long\n", prog, argv[i - 1]);
                return -1;
            }
            snprintf(dest, sizeof o->record, "%s", value);
            break;
        }
        case kProtocol: {
            int p = sink_protocol_byname(value);
            // An unknown name leaves the protocol as it was; if no valid one is given, sink_main
            // stops with its missing protocol message.
            if (p != SINK_PROTO_NONE) o->protocol = p;
            break;
        }
        default:
            // Text that is not a number becomes 0 through atoi.
            o->*def->field = atoi(value);
            if (def->field == &sink_options_t::random_drop_response)
                fprintf(stderr, "%s: Will throw away every %dth response\n", "get_options",
                        o->random_drop_response);
            break;
        }
    }
    return 0;
}

// ---- Server --------------------------------------------------------------------

sink_server_t *sink_server_create(const sink_options_t *o, const char *progname) {
    // Looked up first, so that an unknown protocol returns with nothing to undo.
    sink_func_t func = dialog_of(o->protocol);
    if (func == nullptr) return nullptr;
    register_lists();
    vbuf_t host, port;
    vbuf_init0(&host);
    vbuf_init0(&port);
    vbuf_append(&host, "0.0.0.0");
    vbuf_append(&port, o->port);
    fdinfo_t fi{};
    int rc = tcp_make_listener(&host, &port, &fi);
    vbuf_freeptr(&host);
    vbuf_freeptr(&port);
    if (rc < 0 || fi.nfd <= 0) return nullptr;
    int recordfd = -1;
    if (o->record[0] != '\0') {
        // An existing file is extended, not emptied. A new one is readable and writable by its
        // owner alone.
        recordfd = open(o->record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (recordfd < 0) {
            // From here on each failure has to close what was opened before it: the listening
            // sockets here, and the record file too when the stats file fails.
            for (int i = 0; i < fi.nfd; i++) close(fi.fds[i]);
            fdinfo_clear(&fi);
            return nullptr;
        }
    }
    int statsfd = -1;
    if (o->stats[0] != '\0') {
        statsfd = open(o->stats, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (statsfd < 0) {
            if (recordfd >= 0) close(recordfd);
            for (int i = 0; i < fi.nfd; i++) close(fi.fds[i]);
            fdinfo_clear(&fi);
            return nullptr;
        }
    }
    auto *srv = new sink_server_t;
    srv->recordfd = recordfd;
    srv->statsfd = statsfd;
    srv->opts = *o;
    srv->progname = progname != nullptr ? progname : "zavsink";
    // Only the first socket is served; the others are closed below, as no thread would accept on
    // them.
    srv->lfd = fi.fds[0];
    for (int i = 1; i < fi.nfd; i++) close(fi.fds[i]);
    fdinfo_clear(&fi);
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // The port is read back from the socket, so with port "0" sink_server_port tells the one the
    // system chose. It stays 0 when the query fails.
    if (getsockname(srv->lfd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0)
        srv->port = ntohs(ss.ss_family == AF_INET6
                              ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                              : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    srv->lock = mutex_create2();
    srv->acceptlock = mutex_create2();
    // The listener objects exist before their threads do, so sink_server_listener works ahead of
    // sink_server_start. They share the server's counter lock.
    for (int i = 0; i < o->threads; i++) {
        auto *l = new sink_t{};
        l->threadno = i;
        l->func = func;
        l->lock = srv->lock;
        l->server = srv;
        srv->listeners.push_back(l);
    }
    return srv;
}

// Returns the number of listeners running. The first failure ends the loop, so this can be less
// than the number asked for, and the threads already made go on.
int sink_server_start(sink_server_t *srv) {
    // Held while the threads are made, so they start accepting together.
    mutex_lock(srv->acceptlock);
    for (sink_t *l : srv->listeners) {
        pthread_t tid;
        if (start_thread(&tid, listener_thread, l) != 0) {
            fprintf(stderr, "%s: Could not create thread no %d\n", srv->progname.c_str(), l->threadno);
            break;
        }
        srv->tids.push_back(tid);
    }
    mutex_unlock(srv->acceptlock);
    // stats_running records whether statstid is valid; joining a thread that was not made would be
    // undefined.
    if (srv->statsfd >= 0 && start_thread(&srv->statstid, stats_thread, srv) == 0) srv->stats_running = true;
    return (int)srv->tids.size();
}

int sink_server_port(const sink_server_t *srv) { return srv->port; }

sink_t *sink_server_listener(sink_server_t *srv, int n) {
    if (n < 0 || n >= (int)srv->listeners.size()) return nullptr;
    return srv->listeners[(size_t)n];
}

const sink_options_t *sink_server_options(const sink_server_t *srv) { return &srv->opts; }

int sink_server_exiting(const sink_server_t *srv) { return srv->exitall.load(); }

// Sets the flag and returns at once. The threads see it at their next check, so sink_server_join
// is still needed before anything is freed.
void sink_server_exitall(sink_server_t *srv) { srv->exitall.store(1); }

// A listener in the middle of a connection is joined after its dialogue has returned. A second
// call finds nothing left to join.
void sink_server_join(sink_server_t *srv) {
    for (pthread_t t : srv->tids) pthread_join(t, nullptr);
    srv->tids.clear();
    if (srv->stats_running) {
        pthread_join(srv->statstid, nullptr);
        srv->stats_running = false;
    }
}

// Call it after sink_server_join, as running threads use the descriptors and locks. Listener
// objects own no stream or queue, so a plain delete is enough for them, unlike connections, which
// need sink_conn_free.
void sink_server_free(sink_server_t *srv) {
    if (srv == nullptr) return;
    if (srv->lfd >= 0) close(srv->lfd);
    if (srv->recordfd >= 0) close(srv->recordfd);
    if (srv->statsfd >= 0) close(srv->statsfd);
    for (sink_t *l : srv->listeners) delete l;
    mutex_destroy(srv->lock);
    mutex_destroy(srv->acceptlock);
    delete srv;
}

int sink_main(int argc, char **argv) {
    const char *prog = argc > 0 ? argv[0] : "zavsink";
    // Without this, writing to a connection the peer has closed would end the whole process;
    // ignored, the write just returns an error.
    signal(SIGPIPE, SIG_IGN);
    sink_options_t o;
    sink_options_init(&o);
    int rc = sink_get_options(argc, argv, &o);
    if (rc != 0) return rc > 0 ? 0 : 1;
    version_info2("ZAVSINK", SINK_RELEASE);
    if (o.protocol == SINK_PROTO_NONE) {
        fprintf(stderr, "%s: Missing protocol. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n",
                prog);
        printf("\nUse --help to see options.\n");
        return 1;
    }
    sink_server_t *srv = sink_server_create(&o, prog);
    if (srv == nullptr) {
        if (o.record[0] != '\0')
            fprintf(stderr, "%s: Could not open listener on port %s or the file %s\n", prog, o.port, o.record);
        else
            fprintf(stderr, "%s: Could not open listener on port %s\n", prog, o.port);
        return 1;
    }
    printf("%s: Starting %d threads on port %s\n", prog, o.threads, o.port);
    fflush(stdout);
    sink_server_start(srv);
    while (!sink_server_exiting(srv)) xpause(1000);
    fprintf(stderr, "Got a signal to exit everything.\n");
    xpause(1000);
    sink_server_join(srv);
    sink_server_free(srv);
    // Comes last, when the joined threads have already destroyed their connections' queues.
    list_clear_registrars();
    return 0;
}

// ---- Connections -----------------------------------------------------------------

int sink_is_loopback(const char *addr) {
    if (addr == nullptr) return 0;
    struct in_addr a4;
    if (inet_pton(AF_INET, addr, &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    struct in6_addr a6;
    if (inet_pton(AF_INET6, addr, &a6) != 1) return 0;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return 1;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

// A negative fd gives a connection with a reply queue but no stream. On null the parts made here
// have been released, and sink_accept_connection closes the descriptor itself.
sink_t *sink_conn_create(sink_t *listener, int fd, const char *peer) {
    register_lists();
    auto *c = new sink_t{};
    c->threadno = listener->threadno;
    c->func = listener->func;
    c->lock = listener->lock;
    c->parent = listener;
    c->server = listener->server;
    // Decides whether this peer may end the server with the word "exit"; see sink_request_exit. A
    // null peer may not.
    c->may_stop = sink_is_loopback(peer);
    sink_now(&c->start);
    c->stop = c->start;
    c->replies = list_create2(LISTTYPE_AVL_KELVO, sink_data_compare, sink_data_free,
                              "accept_connection");
    if (c->replies == nullptr) {
        delete c;
        return nullptr;
    }
    if (fd >= 0) {
        c->conn = fd_create();
        if (c->conn == nullptr || fd_fb_create(c->conn, fd) != 0) {
            fd_free(c->conn);
            list_destroy(c->replies);
            delete c;
            return nullptr;
        }
        c->fb = fd_fb_get(c->conn);
    }
    return c;
}

// The writer must have been joined or not started, since it uses both the queue and the stream
// freed here.
void sink_conn_free(sink_t *c) {
    if (c == nullptr) return;
    list_destroy(c->replies);
    if (c->conn != nullptr) {
        fd_fb_release(c->conn, c->fb);
        fd_abort(c->conn);
        BUFF *b = fd_fb_get_for_close(c->conn);
        fd_fb_release(c->conn, b);
        fd_fb_release(c->conn, b);
        fd_free(c->conn);
    }
    delete c;
}

// Runs the whole life of a connection in the listener's thread and returns when it is over. The
// writer starts before the dialogue, so that answers go out while requests are still being read.
void sink_accept_connection(sink_t *listener, int fd, const char *peer) {
    sink_t *c = sink_conn_create(listener, fd, peer);
    if (c == nullptr) {
        close(fd);
        return;
    }
    pthread_t writer;
    if (start_thread(&writer, sink_writer, c) != 0) {
        sink_conn_free(c);
        return;
    }
    sink_server_t *srv = c->server;
    if (srv != nullptr) {
        std::lock_guard<std::mutex> g(srv->connslock);
        srv->conns.push_back(c);
    }
    c->func(c);
    if (srv != nullptr) {
        std::lock_guard<std::mutex> g(srv->connslock);
        // Has to happen before sink_conn_free, or stats_thread could read a freed connection.
        srv->conns.erase(std::remove(srv->conns.begin(), srv->conns.end(), c), srv->conns.end());
    }
    if (c->nmails > 0) {
        long secs = (long)(c->stop.tv_sec - c->start.tv_sec);
        fprintf(stderr, "%s: Read %d messages in %ld secs, %ld messages/s\n", "accept_connection",
                c->nmails, secs, (long)c->nmails / (secs > 0 ? secs : 1));
    }
    // Set before the wake-up: the other way round the writer could wake, find no stop and wait
    // once more. The join then keeps the queue and stream alive until the last due replies are
    // written.
    c->done.store(1);
    list_wakeup(c->replies);
    pthread_join(writer, nullptr);
    sink_conn_free(c);
}

void *sink_writer(void *arg) {
    auto *s = static_cast<sink_t *>(arg);
    std::string out;
    for (;;) {
        // Read before draining: a stop that comes later is seen on the next
        // round, after its wake-up ends the wait below at once.
        int stopping = s->done.load();
        time_t now = xgetsecs2("sink_writer");
        int waitms = 1000;
        // Entries come out in order of send time, so the first one not yet due ends the round.
        while (auto *d = static_cast<sink_data_t *>(list_extractfirst(s->replies))) {
            if (d->send_at > now) {
                const bool next_second = d->send_at == now + 1;
                // Put back with its old time, type and number, so it returns to the same place in
                // the queue.
                if (list_insert(s->replies, d) != 0) sink_data_free(d);
                if (next_second) {
                    // Due at the next full second.
                    long ms = 0;
                    xgettime(nullptr, &ms);
                    // Send times are whole seconds. At 250 ms into the current one the wait is 750
                    // ms, where a full second would send the reply late; a value outside 0 to 999
                    // falls back to 1000.
                    waitms = ms >= 0 && ms < 1000 ? (int)(1000 - ms) : 1000;
                }
                break;
            }
            out.append(d->data, (size_t)d->len);
            // Reports and switched-address replies are not answers to a request, so counting them
            // would spoil the requests in hand that stats_thread derives.
            if (d->msgtype == MSG_NORMAL || d->msgtype == MSG_NODELAY) s->answers.fetch_add(1);
            sink_data_free(d);
            if (out.size() >= kWriteBatch) write_out(s, &out);
        }
        write_out(s, &out);
        // Replies that are due go out even when the dialogue has ended (an
        // unbind or logout response, the answer to "quit"); later ones are
        // dropped with the queue.
        if (stopping) break;
        list_timedwait(s->replies, waitms);
    }
    return nullptr;
}

// The three counting functions feed the --stats lines. The totals belong to the server, and a
// connection without one counts nothing.
void sink_count_taken(sink_t *s) {
    if (s->server != nullptr) s->server->taken.fetch_add(1);
}

void sink_count_report(sink_t *s) {
    if (s->server != nullptr) s->server->reports.fetch_add(1);
}

void sink_count_acked(sink_t *s) {
    if (s->server != nullptr) s->server->acked.fetch_add(1);
}

// Kept at the server and not at the connection, so that a later connection can send the report
// after this one has ended.
void sink_resend_keep(sink_t *s, const std::string &id, const std::string &pdu) {
    if (s->server == nullptr) return;
    std::lock_guard<std::mutex> g(s->server->resendlock);
    s->server->resend.emplace_back(id, pdu);
    s->server->resend_n.store((int)s->server->resend.size());
}

// Reads the copy of the size and takes no lock. Another connection may empty the list right
// afterwards, so the caller has to accept an empty result from sink_resend_take.
int sink_resend_pending(sink_t *s) { return s->server != nullptr && s->server->resend_n.load() > 0 ? 1 : 0; }

std::vector<std::pair<std::string, std::string>> sink_resend_take(sink_t *s) {
    std::vector<std::pair<std::string, std::string>> out;
    if (s->server == nullptr) return out;
    std::lock_guard<std::mutex> g(s->server->resendlock);
    // The swap hands over the whole list in one step under the lock, so a kept report goes to a
    // single caller.
    out.swap(s->server->resend);
    s->server->resend_n.store(0);
    return out;
}

// Without a record file this succeeds and does nothing; a short or failed write gives -1. The line
// must bring its own line end, as sink_record_line provides.
int sink_record(sink_t *s, const std::string &line) {
    const int fd = s->server != nullptr ? s->server->recordfd : -1;
    if (fd < 0) return 0;
    // O_APPEND and one write per line: the lines of parallel connections
    // stay whole.
    return write(fd, line.data(), line.size()) == (ssize_t)line.size() ? 0 : -1;
}

// For example id 7, an empty source, destination 123, two zeros and the text "Hi" give "7 - 123 0
// 0 4869" and a line end.
std::string sink_record_line(std::string_view id, std::string_view source, std::string_view destination,
                             int data_coding, int esm_class, std::string_view octets) {
    // One character more than the digits need is reserved for the encoder and cut off again below.
    std::string hex(2 * octets.size() + 1, '\0');
    hex_encode2(hex.data(), octets.data(), (int)octets.size());
    hex.resize(2 * octets.size());
    // Large enough for any two ints: 11 characters each, three blanks and the terminating null
    // make 26.
    char nums[32];
    snprintf(nums, sizeof nums, " %d %d ", data_coding, esm_class);
    // The addresses are the gateway's: one of them must not start a record
    // of its own.  An empty one is "-", so that the fields split on blanks.
    auto address = [](std::string_view a) {
        return a.empty() ? std::string("-") : std::string(LogSafe(a.data(), (int)a.size()).c_str());
    };
    return std::string(id) + " " + address(source) + " " + address(destination) + nums + hex + "\n";
}

// The count is kept in the listener, so numbers go on from one connection to the next on the same
// thread. Two listeners can give the same number: it is unique per listener, not per server.
int sink_getid(sink_t *s) {
    sink_t *owner = s->parent != nullptr ? s->parent : s;
    mutex_lock(s->lock);
    int n = ++owner->nmails;
    mutex_unlock(s->lock);
    return n;
}

// Returns 0 when queued, 1 when the response was dropped on purpose and -1 when an entry could not
// be queued. The bytes are copied, so the caller keeps its buffer.
int sink_writer_push(sink_t *s, msgtype_t type, const void *data, int len) {
    const sink_options_t &o = s->server->opts;
    const time_t now = xgetsecs2("writer_push");
    const int rd = o.responsedelay, dd = o.dlrdelay, sd = o.satdelay;
    time_t send_at = 0;
    switch (type) {
    case MSG_NORMAL:
        // With n = 1 the remainder is 0 for every number, so each normal response is dropped.
        if (o.random_drop_response > 0 && ssl_random() % (uint64_t)o.random_drop_response == 0)
            return 1;
        // With dlrbeforereply the response is moved behind the reports. For a response delay of 3
        // and a report delay of 10, the first report leaves after 6 to 15 seconds and the response
        // after 16 to 18.
        send_at = now + (rd > 0 ? random_below(rd) : 0) + (o.dlrbeforereply ? dd + 2 * rd : 0);
        break;
    case MSG_DLR:
        // Twice the response delay keeps the report behind the response in the usual case: with a
        // delay of 3 the response leaves after 0 to 2 seconds, the report after 6 at the earliest.
        send_at = now + 2 * rd + (dd > 0 ? random_below(dd) : 0);
        break;
    case MSG_SATREPLY:
        send_at = now + rd + (sd > 0 ? random_below(sd) : 0);
        break;
    case MSG_NODELAY:
        // Time 0 is already due and sorts ahead of entries with a real time.
        send_at = 0;
        break;
    }
    int copies = type == MSG_DLR && o.dlrmultiply > 1 ? o.dlrmultiply : 1;
    // The random part is drawn once, so the copies are evenly spaced: three copies with a report
    // delay of 10 leave 0, 10 and 20 seconds after the first one's time. If a later copy fails,
    // those already queued are still sent.
    for (int i = 0; i < copies; i++)
        if (queue_one(s, type, send_at + (time_t)i * dd, data, len) != 0) return -1;
    return 0;
}

// Within one second the lower msgtype value goes first, so reordering that enum changes what is
// sent first. The push number settles the rest, which keeps two different entries of a queue from
// comparing equal.
int sink_data_compare(void *item, const void *key) {
    const auto *a = static_cast<const sink_data_t *>(item);
    const auto *b = static_cast<const sink_data_t *>(key);
    if (a->send_at != b->send_at) return a->send_at < b->send_at ? -1 : 1;
    if (a->msgtype != b->msgtype) return a->msgtype < b->msgtype ? -1 : 1;
    if (a->order != b->order) return a->order < b->order ? -1 : 1;
    return 0;
}

void sink_data_free(void *item) { free(item); }

int sink_exiting(const sink_t *s) { return s->server->exitall.load(); }

// Gives 0 and changes nothing for a peer that is not on the loopback address. Otherwise the flag
// stops the whole server, not just this connection.
int sink_request_exit(sink_t *s) {
    if (!s->may_stop) return 0;
    s->server->exitall.store(1);
    return 1;
}

// The text needs no terminating null. "0042" gives 42, no digits give 0 and any other character
// gives -1. More than nine digits can overflow the int.
int sink_digits(const char *p, int n) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

void sink_now(struct timeval *tv) { gettimeofday(tv, nullptr); }

void sink_localtime(time_t secs, struct tm *tm) { localtime_r(&secs, tm); }

// ---- The word "exit" between frames --------------------------------------------

void sink_exitword_reset(sink_exitword_t *w) {
    w->matched = 0;
    w->spoiled = 0;
}

// Gives 1 on the byte that completes the word. White space is skipped before the first letter but
// not inside: " exit" matches, while "e xit" is spoiled at the blank and stays so until the next
// reset.
int sink_exitword_feed(sink_exitword_t *w, unsigned char c) {
    static const char word[] = "exit";
    if (w->spoiled) return 0;
    if (w->matched == 0 && isspace(c)) return 0;
    if (c != (unsigned char)word[w->matched]) {
        w->spoiled = 1;
        return 0;
    }
    // The fourth match also sets spoiled, so matched is at most 3 whenever it is used as an index
    // above.
    if (++w->matched < 4) return 0;
    // One word per boundary.
    w->spoiled = 1;
    return 1;
}

// Gives 1 when a read is worth trying, 0 when the time is up and 2 when the server is stopping.
// The time is in tenths of a second.
int sink_wait_input(sink_t *s, int tenths) {
    deadline_t d;
    deadline_init(tenths, &d);
    for (;;) {
        // Only the dialogue's thread reads the stream, so its buffer can be
        // looked at without the stream's lock.
        if (s->fb == nullptr || s->fb->n > s->fb->rinx) return 1;
        if (sink_exiting(s)) return 2;
        struct timeval rem;
        if (deadline_remains(&d, &rem) != 0) return 0;
        // Waits in steps of at most one second so that an exit is noticed: with 4.2 seconds left
        // it polls for 1 and then checks again.
        if (rem.tv_sec >= 1) tv_assign2(&rem, 1, 0);
        // A hang-up or error is left for the read to report.
        if (io_poll(s->fb->fd, 0, (int)rem.tv_sec, (int)rem.tv_usec) != 0) return 1;
    }
}

// Passes over bytes up to and including startbyte. Gives 1 when it was found, 2 when the word
// "exit" stopped the server, and 0 on timeout, a failed read or a server that is stopping.
int sink_wait_start(sink_t *s, unsigned char startbyte, int tenths) {
    deadline_t d;
    deadline_init(tenths, &d);
    if (sink_wait_input(s, tenths) != 1) return 0;
    sink_exitword_t w;
    sink_exitword_reset(&w);
    for (;;) {
        unsigned char c;
        // Each byte is read against the same deadline, so a peer that keeps sending stray bytes
        // cannot stretch the wait.
        if (xbreadt(s->fb, &c, 1, &d) != 1) return 0;
        if (c == startbyte) return 1;
        if (sink_exitword_feed(&w, c) && sink_request_exit(s)) return 2;
    }
}

// Allows 5 seconds for the start byte and another 5 for the header. The start byte is consumed and
// not stored in header, and every failure, the exit included, gives -1.
int sink_read_frame_head(sink_t *s, unsigned char startbyte, char *header, int len) {
    if (sink_exiting(s) || sink_wait_start(s, startbyte, 50) != 1) return -1;
    return sink_read_exact(s, header, len, 50);
}

// The deadline covers all n bytes together, and a partial read counts as a failure. Zero or fewer
// bytes succeed without touching the stream.
int sink_read_exact(sink_t *s, void *dest, int n, int tenths) {
    if (n <= 0) return 0;
    deadline_t d;
    deadline_init(tenths, &d);
    return xbreadt(s->fb, dest, n, &d) == n ? 0 : -1;
}
