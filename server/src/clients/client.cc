/*
 * Opens, drives and closes the one session a client program holds with a server, keeping its state
 * in process-wide variables. client_init gathers the account from client.cfg, the environment, the
 * command line and the prompt, a later source replacing an earlier one, then connects and runs the
 * log-in of the chosen protocol. The SMPP, UCP and CIMD2 log-ins encode a request into a vbuf,
 * send it through write_all, wait for the answer under a deadline and compare its number with the
 * request's. A parser has to be installed before client_init, and client_exit has to follow even a
 * failed start, because client_init returns with what it opened still in place.
 */
#include "clients/client.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/list.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/tcp.h"
#include "base/xtime.h"
#include "drivers/cimd2_pdu.h"
#include "drivers/smpp_pdu.h"
#include "drivers/ucp_pdu.h"
#include "model/zrpframe.h"
#include "model/zrpoption.h"

char *client_host = nullptr;
vbuf_t client_port;
char *client_username = nullptr;
char *client_password = nullptr;
int client_protocol = 0;
int quiet = 0;
FaxData *client_fd = nullptr;
// Incremented before use, so the first PDU of a session carries 1.
int client_smpp_seq = 0;
// The start value -1 makes client_next_trn give 0 first for UCP, (-1 + 1) % 100, and 1 first for
// CIMD2, where anything below 1 restarts the odd numbers.
int client_trn = -1;
int client_host_given = 0;
int client_port_given = 0;

namespace {

// While this is null, client_init reads no options and returns index 1, the first argument after
// the program name.
client_get_options_t get_options = nullptr;

// How long a log-in or log-off waits for its answer.
constexpr int kAnswerSecs = 5;
// The password was asked for with `--password`; the prompt comes once the
// options and the file are read, so the file or the environment can still
// be overridden by the person at the terminal.
bool prompt_password = false;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// With quiet set, failure messages vanish too, and the caller has the return code alone to go by.
// The flush brings the text out before the program blocks on the network or the terminal.
void say(const char *fmt, ...) {
    if (quiet) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void set_text(char **slot, const char *value) {
    // The copy is made before the old text is freed, so value may point into the slot it replaces.
    // A null value is stored as an empty string.
    char *copy = strdup(value != nullptr ? value : "");
    // The slot's address tells the password from the host and the user name; its old bytes must be
    // overwritten before free gives the memory back.
    if (*slot != nullptr && slot == &client_password) explicit_bzero(*slot, strlen(*slot));
    free(*slot);
    *slot = copy;
}

void free_password() {
    if (client_password != nullptr) explicit_bzero(client_password, strlen(client_password));
    free(client_password);
    client_password = nullptr;
}

// The password from the controlling terminal, without echo.  False when
// there is no terminal to ask.
bool ask_password() {
    // Opening the terminal by name keeps the prompt working when standard input or output is
    // redirected.
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct termios old {};
    const bool tty = tcgetattr(fd, &old) == 0;
    // Echo is changed, and later restored, when the old settings could be read. TCSAFLUSH also
    // throws away input typed before the prompt.
    if (tty) {
        struct termios silent = old;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &silent);
    }
    static const char kPrompt[] = "Password: ";
    if (write(fd, kPrompt, sizeof kPrompt - 1) < 0) {
    }
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r') line.push_back(c);
    if (tty) tcsetattr(fd, TCSAFLUSH, &old);
    if (write(fd, "\n", 1) < 0) {
    }
    close(fd);
    set_text(&client_password, line.c_str());
    explicit_bzero(line.data(), line.size());
    return true;
}

// The option's name without its leading dashes when it has one or two.
const char *bare(const char *arg) {
    if (arg[0] != '-') return nullptr;
    // "-host" and "--host" both give "host"; "---host" gives "-host", which matches no option
    // name.
    return arg[1] == '-' ? arg + 2 : arg + 1;
}

int write_all(const vbuf_t *v) {
    BUFF *fb = fd_fb_get(client_fd);
    if (fb == nullptr) return -1;
    const char *p = vbuf_tostring(v);
    int left = vbuf_length(v);
    int rc = 0;
    while (left > 0) {
        const int n = xbwrite(fb, p, left);
        if (n < 0) {
            // A full socket buffer is no failure: once the poll reports the descriptor ready, the
            // same bytes are tried again, as p and left have not moved. A partial write moves
            // both, so 60 of 100 bytes written leaves the last 40 for the next round.
            if (errno == EAGAIN && io_poll(fb->fd, 1, 30, 0) > 0) continue;
            rc = -1;
            break;
        }
        p += n;
        left -= n;
    }
    fd_fb_release(client_fd, fb);
    return rc;
}

// The answer frame of a UCP or CIMD2 log-in: 0, or -1 when none came.
int read_answer(vbuf_t *frame) {
    deadline_t deadline;
    // deadline_init counts in tenths of a second, so the 5 seconds are passed as 50.
    deadline_init(kAnswerSecs * 10, &deadline);
    return client_read_frame(frame, &deadline) > 0 ? 0 : -1;
}

int smpp_bind() {
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_BIND_TRANSCEIVER;
    op.header.command_status = 0;
    op.header.trn = ++client_smpp_seq;
    // SMPP writes its version 3.4 as the byte 0x34.
    op.interface_version = 0x34;
    op.addr_ton = 0;
    op.addr_npi = 0;
    vbuf_append(&op.system_id, client_username);
    vbuf_append(&op.password, client_password);
    // Kept apart because op is cleared before the answer arrives, and the answer must carry the
    // same number.
    const int bind_seq = op.header.trn;
    const int w = client_smpp_write(&op);
    smpp_op_clear(&op);
    if (w != 0) {
        say("Communication error.\n");
        return CLIENT_ERR_LOGON;
    }
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    deadline_t deadline;
    deadline_init(kAnswerSecs * 10, &deadline);
    const int r = client_smpp_read(&resp, &deadline);
    int rc = 0;
    if (r != 0) {
        say("Communication error.\n");
        rc = CLIENT_ERR_LOGON;
    } else if (resp.header.command_id != (SMPP_BIND_TRANSCEIVER | SMPP_RESP) || resp.header.trn != bind_seq ||
               resp.header.command_status != 0) {
        // Only the bind's own answer with status 0 is a log-in; a
        // generic_nack or another PDU is not, whatever its status.
        say("Access to server denied.\n");
        rc = CLIENT_ERR_LOGON;
    }
    smpp_op_clear(&resp);
    return rc;
}

// UCP and CIMD2 centres take messages only from a session that logged in
// (zavd's own intake answers an unauthenticated submission with "not
// allowed"), and the account is required for every protocol: the session
// logs in before its first message, and a refused log-in ends the start.
int ucp_login() {
    ucp_op_t op;
    ucp_op_init(&op, nullptr, 0);
    op.header.trn = client_next_trn();
    op.header.o_r = 'O';
    op.header.operation = UCP_OP_SESSION_MANAGEMENT;
    vbuf_append(&op.field_oadc, client_username);
    vbuf_append(&op.field_oton, "6");
    vbuf_append(&op.field_onpi, "5");
    op.field_styp = 1;
    // The password goes out as the hex digits of its bytes, not as plain text: "12" is sent as
    // 3132.
    vbuf_appendhex2(&op.field_pwd, client_password, static_cast<int>(strlen(client_password)));
    vbuf_append(&op.field_vers, "0100");
    vbuf_t out;
    vbuf_init0(&out);
    // An encoding failure becomes -1 here, which skips both the write and the wait for an answer
    // but still passes through the clean-up below.
    int rc = ucp_op_encode(&op, &out, 0) < 0 ? -1 : write_all(&out);
    // The encoded request holds the password, so it is overwritten while the buffer still exists;
    // after vbuf_freeptr it could no longer be reached.
    explicit_bzero(const_cast<char *>(vbuf_tostring(&out)), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    const int trn = op.header.trn;
    ucp_op_clear(&op);
    vbuf_t frame;
    vbuf_init0(&frame);
    if (rc == 0) rc = read_answer(&frame);
    if (rc != 0) {
        vbuf_freeptr(&frame);
        say("Communication error.\n");
        return CLIENT_ERR_LOGON;
    }
    ucp_op_t resp;
    ucp_op_init(&resp, nullptr, 0);
    // Every condition must hold: a result frame ('R') for the same operation and transaction
    // number, with a positive acknowledgement ('A'). A frame that cannot be decoded counts as a
    // refusal, not as a communication error.
    const bool ok = ucp_decode(&resp, vbuf_tostring(&frame), vbuf_length(&frame)) == 0 && resp.header.o_r == 'R' &&
                    resp.header.operation == UCP_OP_SESSION_MANAGEMENT && resp.header.trn == trn && resp.a_or_n == 'A';
    ucp_op_clear(&resp);
    vbuf_freeptr(&frame);
    if (!ok) {
        say("Access to server denied.\n");
        return CLIENT_ERR_LOGON;
    }
    return 0;
}

int cimd2_login() {
    cimd2_op_t op;
    cimd2_op_init(&op, nullptr, 0);
    op.header.trn = client_next_trn();
    op.header.operation = CIMD2_OP_LOGIN;
    vbuf_append(&op.field_useridentity, client_username);
    vbuf_append(&op.field_password, client_password);
    vbuf_t out;
    vbuf_init0(&out);
    int rc = cimd2_encode_pdu(&op, &out, 0) < 0 ? -1 : write_all(&out);
    explicit_bzero(const_cast<char *>(vbuf_tostring(&out)), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    const int trn = op.header.trn;
    cimd2_op_clear(&op);
    vbuf_t frame;
    vbuf_init0(&frame);
    if (rc == 0) rc = read_answer(&frame);
    if (rc != 0) {
        vbuf_freeptr(&frame);
        say("Communication error.\n");
        return CLIENT_ERR_LOGON;
    }
    cimd2_op_t resp;
    cimd2_op_init(&resp, nullptr, 0);
    // CIMD2 reports a refusal inside the log-in response itself, so the right operation and packet
    // number are not enough: an error code above 0 is also a refusal.
    const bool ok = cimd2_decode(&resp, vbuf_tostring(&frame), vbuf_length(&frame), 0) == 0 &&
                    resp.header.operation == CIMD2_OP_LOGIN_RESP && resp.header.trn == trn &&
                    resp.field_errorcode <= 0;
    cimd2_op_clear(&resp);
    vbuf_freeptr(&frame);
    if (!ok) {
        say("Access to server denied.\n");
        return CLIENT_ERR_LOGON;
    }
    return 0;
}

int zrp_start(int *isadmin) {
    BUFF *fb = fd_fb_get(client_fd);
    // The stream reference is held from the log-on until the answer is read, and each path out of
    // the function gives it back.
    int rc = fb != nullptr ? zrp_logon(fb, client_username, client_password) : -1;
    if (rc != 0) {
        fd_fb_release(client_fd, fb);
        say("No response from server.\n");
        return CLIENT_ERR_LOGON;
    }
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    const int op = zrp_read_operation(fb, &oh);
    fd_fb_release(client_fd, fb);
    if (op < 0) {
        zrp_oh_destroy(&oh);
        say("No response from server.\n");
        return CLIENT_ERR_LOGON;
    }
    // Bit 0 alone is the administrator flag, so a value of 3 gives 1 and a missing key gives 0. It
    // is stored before the return code is looked at, so a refused log-on sets it as well.
    if (isadmin != nullptr) *isadmin = zrp_oh_getint(&oh, ZRP_KEY_ISADMIN, 0) & 1;
    const bool answered = zrp_oh_get(&oh, ZRP_KEY_RETCODE) != nullptr;
    // An answer without a code must not pass for success, so the default is an error code;
    // `answered` later tells a missing code from one the server really sent.
    const int retcode = zrp_oh_getint(&oh, ZRP_KEY_RETCODE, ZRP_RC_MISSING_ARGUMENT);
    zrp_oh_destroy(&oh);
    switch (retcode) {
    case ZRP_RC_OK:
        return 0;
    case ZRP_RC_AUTH_FAILED:
        say("Authentication failed.\n");
        break;
    case ZRP_RC_NOT_PERMITTED:
        say("No access to server.\n");
        break;
    case ZRP_RC_NO_CREDIT:
        say("Not enough credits.\n");
        break;
    default:
        // A refusal this client has no text for (a plugin's own code, say)
        // shows its number; only an answer without a code is unknown.
        if (answered)
            say("Refused by the server, code %d.\n", retcode);
        else
            say("Unknown error.\n");
        break;
    }
    return CLIENT_ERR_LOGON;
}

}  // namespace

int client_is_option(const char *arg, const char *name) {
    return arg[0] == '-' && (strcmp(arg + 1, name) == 0 || (arg[1] == '-' && strcmp(arg + 2, name) == 0));
}

void client_set_get_options(client_get_options_t parser) { get_options = parser; }

// On return *index stands on the option's value, not after it: for "--host h" at index 1 it
// becomes 2, and the parser's own loop has to step on to 3.
int client_common_option(int argc, char **argv, int *index) {
    const char *name = bare(argv[*index]);
    if (name == nullptr) return 0;
    struct {
        const char *name;
        char **slot;
    } const texts[] = {{"host", &client_host}, {"username", &client_username}};
    for (const auto &t : texts) {
        if (strcmp(name, t.name) != 0) continue;
        // checkarg ends the process when no argument follows, so the read of argv[++*index] below
        // stays inside the array.
        checkarg((std::string("--") + t.name).c_str(), *index, argc);
        set_text(t.slot, argv[++*index]);
        if (t.slot == &client_host) client_host_given = 1;
        return 1;
    }
    if (strcmp(name, "port") == 0) {
        checkarg("--port", *index, argc);
        // Emptying the buffer first makes the option replace the port from client.cfg; without it,
        // 2000 in the file and 3000 here would join to 20003000.
        vbuf_init(&client_port);
        vbuf_append(&client_port, argv[++*index]);
        client_port_given = 1;
        return 1;
    }
    if (strcmp(name, "password") == 0) {
        prompt_password = true;
        return 1;
    }
    return 0;
}

namespace {

// What client_config_read refused, said once the options are read.
std::string config_complaint;

}  // namespace

// Faulty lines are logged and skipped without changing the result, and a repeated keyword takes
// its last value. A refusal is put into config_complaint for client_init to print.
int client_config_read(void) {
    char path[4096];
    snprintf(path, sizeof path, "%s/client.cfg", zavdir_get());
    config_complaint.clear();
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        xlog(XLOG_ERROR, "client_config_read: could not open file `%s'\n", path);
        config_complaint = std::string("client_config_read: could not open file `") + path + "'\n";
        return -1;
    }
    std::string line;
    int lineno = 0;
    bool has_password = false;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        ++lineno;
        line.assign(buf, static_cast<size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The shortest useful line has three characters, such as "A=b"; blank lines and comments
        // drop out here without a warning.
        if (line.size() < 3 || line[0] == '#') continue;
        // The line is split at its first '=', so a value may contain more of them: "PASSWORD=a=b"
        // gives "a=b". Spaces are kept, so "HOST =x" is an unknown keyword.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            xlog(XLOG_WARNING, "missing '=' in file `%s' line %d\n", path, lineno);
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "HOST") {
            set_text(&client_host, value.c_str());
        } else if (key == "PORT") {
            vbuf_init(&client_port);
            vbuf_append(&client_port, value.c_str());
        } else if (key == "USERNAME") {
            set_text(&client_username, value.c_str());
        } else if (key == "PASSWORD") {
            set_text(&client_password, value.c_str());
            has_password = true;
        } else {
            xlog(XLOG_WARNING, "Unknown keyword in file %s line %d: %s\n", path, lineno, key.c_str());
        }
        explicit_bzero(line.data(), line.size());
    }
    // The whole capacity is overwritten, not just the last line's length, because getline reuses
    // the buffer and the tail of a longer earlier line may remain.
    if (buf != nullptr) explicit_bzero(buf, cap);
    free(buf);
    struct stat st {};
    // fstat on the open stream checks the very file that was read, even if the path now names
    // another. Mode 0600 has no group or other bits and passes, 0640 leaves 040 and is refused,
    // and a failing fstat counts as a refusal too.
    const bool unsafe = has_password && (fstat(fileno(f), &st) != 0 || st.st_uid != geteuid() ||
                                         (st.st_mode & (S_IRWXG | S_IRWXO)) != 0);
    fclose(f);
    if (unsafe) {
        config_complaint = std::string("`") + path +
                           "' holds a password but another user owns it or others may read it; "
                           "make it yours with mode 600 (chmod 600 " +
                           path + ")\n";
        free_password();
        return -2;
    }
    return 0;
}

int client_init(int argc, char **argv, int *isadmin) {
    // The counters restart with the session, and the "given" flags are cleared before the parser
    // runs, as they record the command line and not the file.
    client_trn = -1;
    client_smpp_seq = 0;
    client_host_given = client_port_given = 0;
    vbuf_init(&client_port);
    zrp_init_options();
    prompt_password = false;
    // The options are read whatever the file holds, so that --help comes
    // before any configuration; a file that could not be used is then
    // said and ends the program.
    const int config = client_config_read();
    // This must stay between the file and the options to keep the precedence. An empty variable
    // counts as unset and leaves the file's password alone.
    if (const char *env = getenv(CLIENT_PASSWORD_ENV); env != nullptr && *env != '\0')
        set_text(&client_password, env);
    const int index = get_options != nullptr ? get_options(argc, argv) : 1;
    // A command line that is wrong is said first and alone: the file does
    // not matter until the command line is right (both end with the same
    // status).
    if (index < 0) {
        say("Wrong arguments\n");
        return CLIENT_ERR_CONFIG;
    }
    if (config != 0) {
        // What the parser printed to standard output is flushed first, so it keeps its place
        // before the complaint. The complaint goes to standard error and ignores quiet.
        fflush(stdout);
        fputs(config_complaint.c_str(), stderr);
        return CLIENT_ERR_CONFIG;
    }
    if (client_host == nullptr || *client_host == '\0') {
        say("Server host missing.\n");
        return CLIENT_ERR_SERVER;
    }
    if (vbuf_length(&client_port) == 0) {
        say("Server port missing.\n");
        return CLIENT_ERR_SERVER;
    }
    // Asking comes after the host and port checks, so nobody types a password for a start that
    // those would end anyway. The typed text replaces one from the file or the environment.
    if (prompt_password && !ask_password()) {
        say("No terminal to ask for the password.\n");
        return CLIENT_ERR_ACCOUNT;
    }
    if (client_username == nullptr || client_password == nullptr) {
        say("Username and password must be specified.\n");
        return CLIENT_ERR_ACCOUNT;
    }
    // A parser that wants another protocol sets client_protocol before this point; 0 means it made
    // no choice.
    if (client_protocol == 0) client_protocol = CLIENT_PROTOCOL_ZRP;
    switch (client_protocol) {
    case CLIENT_PROTOCOL_ZRP:
    case CLIENT_PROTOCOL_SMPP:
    case CLIENT_PROTOCOL_UCP:
    case CLIENT_PROTOCOL_CIMD2:
    case CLIENT_PROTOCOL_MM1:
    case CLIENT_PROTOCOL_EAIF:
        break;
    default:
        say("Protocol not supported.\n");
        return CLIENT_ERR_CONFIG;
    }
    vbuf_t host;
    vbuf_init0(&host);
    vbuf_append(&host, client_host);
    const int sock = tcp_make_connection(&host, &client_port);
    // errno is saved at once because freeing the buffer may change it, and both messages below
    // depend on it.
    const int err = errno;
    vbuf_freeptr(&host);
    if (sock < 0) {
        say("Could not connect to server: %s.\n", strerror(err));
        if (err == ECONNREFUSED) say("Is it running and does it have a connector for me?\n");
        return CLIENT_ERR_CONNECT;
    }
    client_fd = fd_create();
    // The socket is closed here because the holder did not take it over. If just the stream
    // failed, client_fd stays set and client_exit frees it.
    if (client_fd == nullptr || fd_fb_create(client_fd, sock) != 0) {
        close(sock);
        say("Communication error.\n");
        return CLIENT_ERR_CONNECT;
    }
    switch (client_protocol) {
    case CLIENT_PROTOCOL_ZRP: {
        const int rc = zrp_start(isadmin);
        // A refused log-in returns with the connection still open; the caller's client_exit closes
        // it. The same holds for the other protocols below.
        if (rc != 0) return rc;
        break;
    }
    case CLIENT_PROTOCOL_SMPP: {
        const int rc = smpp_bind();
        if (rc != 0) return rc;
        break;
    }
    case CLIENT_PROTOCOL_UCP: {
        const int rc = ucp_login();
        if (rc != 0) return rc;
        break;
    }
    case CLIENT_PROTOCOL_CIMD2: {
        const int rc = cimd2_login();
        if (rc != 0) return rc;
        break;
    }
    default:
        // MM1 and EAIF make their HTTP exchange later on this connection.
        break;
    }
    return index;
}

int client_exit(FaxData *fd) {
    // A log-off is sent when the caller passes the session's own connection. client_exit(null),
    // used after a failed start, skips this and goes straight to the release.
    if (fd != nullptr && client_fd == fd) {
        if (client_protocol == CLIENT_PROTOCOL_ZRP) {
            BUFF *fb = fd_fb_get(fd);
            if (fb != nullptr && zrp_logoff(fb) == 0) {
                zrp_oh_t oh;
                zrp_oh_init(&oh, 8);
                // The answer is read but not examined, since the session ends either way.
                zrp_read_operation(fb, &oh);
                zrp_oh_destroy(&oh);
            }
            fd_fb_release(fd, fb);
        } else if (client_protocol == CLIENT_PROTOCOL_SMPP) {
            // UCP and CIMD2 sessions have no log-off message here; for them the connection is
            // simply closed.
            smpp_op_t op;
            smpp_op_init(&op, nullptr, 0);
            op.header.command_id = SMPP_UNBIND;
            op.header.trn = ++client_smpp_seq;
            if (client_smpp_write(&op) == 0) {
                smpp_op_t resp;
                smpp_op_init(&resp, nullptr, 0);
                deadline_t deadline;
                deadline_init(kAnswerSecs * 10, &deadline);
                // Waits up to 5 seconds for the centre's answer to the unbind before the
                // connection is closed; the result is ignored, as a missing answer changes
                // nothing.
                client_smpp_read(&resp, &deadline);
                smpp_op_clear(&resp);
            }
            smpp_op_clear(&op);
        }
    }
    if (client_fd != nullptr) {
        // The holder's own reference is the last: releasing it closes the
        // descriptor and frees the stream.
        if (client_fd->fb != nullptr) fd_fb_release(client_fd, client_fd->fb);
        fd_free(client_fd);
        client_fd = nullptr;
    }
    free(client_host);
    // Resetting the pointers to null makes a second call harmless and lets a later client_init
    // tell that no account is set.
    client_host = nullptr;
    free(client_username);
    client_username = nullptr;
    free_password();
    vbuf_freeptr(&client_port);
    zrp_options_shutdown();
    list_clear_registrars();
    return 0;
}

int client_next_trn(void) {
    // The number depends on client_protocol, which must therefore be settled before the first
    // call. For CIMD2, 253 is followed by 255 and then by 1 again.
    if (client_protocol == CLIENT_PROTOCOL_CIMD2) {
        // A client numbers its packets with the odd numbers 1 to 255.
        client_trn = client_trn < 1 || client_trn >= 255 ? 1 : client_trn + 2;
    } else {
        // UCP transaction numbers have two digits, so 99 is followed by 0.
        client_trn = (client_trn + 1) % 100;
    }
    return client_trn;
}

int client_smpp_write(smpp_op_t *op) {
    vbuf_t out;
    vbuf_init0(&out);
    int rc = smpp_op_encode(op, &out, 34) < 0 ? -1 : write_all(&out);
    vbuf_freeptr(&out);
    return rc;
}

int client_smpp_read(smpp_op_t *op, const deadline_t *deadline) {
    vbuf_t head;
    vbuf_init0(&head);
    // A PDU is read in two steps, because its length is known only after the fixed-size header.
    // The -1 means no stop byte: the read ends by count alone.
    int r = fd_read_until(client_fd, &head, -1, SMPP_HEADER_SIZE, deadline);
    if (r != SMPP_HEADER_SIZE) {
        vbuf_freeptr(&head);
        // The closed connection keeps its own code, -2; a timeout, a short read and later a
        // decoding failure all become -1.
        return r == -2 ? -2 : -1;
    }
    smpp_header_t h;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(vbuf_tostring(&head)), &h);
    // The length comes from the peer, so it is checked before any body is read or stored for it.
    if (h.datalen < 0 || h.datalen > SMPP_MAX_DATALEN) {
        vbuf_freeptr(&head);
        return -1;
    }
    // datalen counts the bytes after the 16-byte header: a PDU of 33 bytes has 17 of them. A PDU
    // that is all header, such as an unbind answer, skips this block.
    if (h.datalen > 0) {
        vbuf_t body;
        vbuf_init0(&body);
        r = fd_read_until(client_fd, &body, -1, h.datalen, deadline);
        if (r != h.datalen) {
            vbuf_freeptr(&body);
            vbuf_freeptr(&head);
            return r == -2 ? -2 : -1;
        }
        // The decoder takes the PDU in one piece, so the body is joined to the header kept in
        // head.
        vbuf_append2(&head, vbuf_tostring(&body), h.datalen);
        vbuf_freeptr(&body);
    }
    r = smpp_decode(op, vbuf_tostring(&head), vbuf_length(&head), 34);
    vbuf_freeptr(&head);
    return r == 0 ? 0 : -1;
}

int client_read_frame(vbuf_t *v, const deadline_t *deadline) {
    // Emptied before anything can fail, so v holds no old frame when an error is returned.
    vbuf_init(v);
    // Bytes before the STX, such as line ends between frames, are dropped.
    int r = fd_skip_until(client_fd, 0x02, deadline);
    if (r < 0) return r;
    vbuf_t body;
    vbuf_init0(&body);
    r = fd_read_until(client_fd, &body, 0x03, 70000, deadline);
    if (r >= 0) {
        // The delimiters are put back around the body because the decoders expect a whole frame. A
        // 40-byte body gives a length of 42, and even an empty one gives 2, so a success is always
        // above 0, as read_answer requires.
        vbuf_appendbyte(v, 0x02);
        vbuf_append2(v, vbuf_tostring(&body), vbuf_length(&body));
        vbuf_appendbyte(v, 0x03);
        r = vbuf_length(v);
    }
    vbuf_freeptr(&body);
    return r;
}
