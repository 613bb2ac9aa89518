/*
 * Runs an interactive console: lines from the terminal or standard input are split into a command
 * word and arguments, matched by name to a handler, and turned into requests on the shared client
 * session, whose answers are printed as text. Handlers share the current context, the connector
 * name that goes with it and the display limit, so what one command sets decides what later ones
 * may do. Their results flow back to the main loop, which folds them into the exit status. The
 * session must be opened before commands run; without one, requests count as unanswered.
 */
#include "clients/console.h"

#include <ctype.h>
#include <histedit.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/hex.h"
#include "base/list.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/xtime.h"
#include "clients/client.h"
#include "model/zrpframe.h"
#include "model/zrpoption.h"

namespace {

// Indexed by curcontext in console_prompt, so the order must match the literals 0 and 1 that the
// handlers compare with.
const char *const contextstr[] = {"top", "connector"};

// 0 is top and 1 is a connector. Only cmd_connector raises it; cmd_top and the start of
// console_main put it back.
int curcontext = 0;
// Holds a non-empty name whenever curcontext is 1, and is sent as ZRP_KEY_CONNECTOR by the
// commands bound to a connector. Change it together with curcontext.
std::string curname;
// Used twice by listing: sent with the request, and applied again while the answer is printed.
int displayentries = 10;
// Filled by client_init and used for the banner. The commands do not consult it; a refusal comes
// from the server as code 10.
int isadmin = 0;
// Keeps a repeated --debug from setting up logging twice.
int debug = 0;

// The options of one request or answer, freed with the object.
class Options {
public:
    Options() { zrp_oh_init(&oh_, 8); }
    ~Options() { zrp_oh_destroy(&oh_); }
    // The destructor destroys the option list, so a member-wise copy would have the same options
    // destroyed twice.
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
    zrp_oh_t *get() { return &oh_; }
    const zrp_oh_t *get() const { return &oh_; }

private:
    zrp_oh_t oh_;
};

// Sends one request and reads its answer into reply: true when an answer
// frame arrived.
bool request(int op, const zrp_oh_t *req, zrp_oh_t *reply) {
    // The buffer is borrowed from client_fd and has to go back through fd_fb_release. Without a
    // session there is nothing to borrow and the request counts as unanswered.
    BUFF *fb = client_fd != nullptr ? fd_fb_get(client_fd) : nullptr;
    if (fb == nullptr) return false;
    // A failed send skips the read. True means only that a frame was read: a refusal by the server
    // is also true, and callers must look at RETCODE to tell.
    bool ok = zrp_send_operation(fb, op, req) == 0 && zrp_read_operation(fb, reply) >= 0;
    fd_fb_release(client_fd, fb);
    return ok;
}

// The answer's RETCODE, or -1 when no answer arrived (the console's reading
// of an unanswered request).
int request_retcode(int op, const zrp_oh_t *req, int def = -1) {
    // The answer is dropped on return, so this suits commands that need nothing but the code.
    // Those that read other options call request with a reply of their own.
    Options reply;
    if (!request(op, req, reply.get())) return -1;
    return zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, def);
}

int done_if(bool ok) { return ok ? PROCESSCMD_DONE : PROCESSCMD_NOT_DONE; }

// Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal: "0x1f" is 31 and "017" is
// 15. Text that does not start with a number gives 0.
int64_t message_id(const char *text) { return static_cast<int64_t>(strtoull(text, nullptr, 0)); }

// Relies on parsecmd having zeroed the unused slots. An argument typed as "" takes a slot but
// counts as absent here. The index must stay below CONSOLE_MAX_ARGS.
bool has(const cmd_t *c, int i) { return c->args[i][0] != '\0'; }

// Returns the result as well as printing, so a handler can refuse with a single return before it
// sends anything.
int not_here() {
    printf("Not available in this context\n");
    return PROCESSCMD_NOT_DONE;
}

// ---- commands ----------------------------------------------------------------------

int cmd_help(const cmd_t *c) {
    if (!has(c, 0)) {
        printf("Contexts: top, connector\n");
        printf("General commands: send, query, delete, orphans, reload, refresh, top, reschedule\n");
        printf("Also: release (a message held after a plugin ended the server), quit\n");
        if (curcontext == 0)
            printf("Current context commands: connector\n");
        else
            printf("Current context commands: queue, deleteall, hold, top, move, forceclose\n");
        printf("Variables:\n");
        printf("displayentries %d\n", displayentries);
        return PROCESSCMD_DONE;
    }
    // Topics are matched exactly and are separate from the command table in processcmd, so a new
    // command needs its help text added here too.
    static const struct {
        const char *topic;
        const char *text;
    } kTopics[] = {
        {"query", "Syntax:\nquery <message id>\n"},
        {"delete", "Syntax:\ndelete <message id>\n"},
        {"displayentries", "Maximum number of queue entries displayed.\nTo change:\ndisplayentries <number of entries>\n"},
        {"orphans", "Display orphans.\n"},
        {"hold", "Hold/release current connector.\nOnly available in connector context.\n"},
        {"queue",
         "Display queue for current connector.\nAdmin can specify a username as argument.\n"
         "Only available in connector context.\n"},
        {"send", "Syntax:\nsend <recipient> <message>\nor (if message contains space)\nsend <recipient> \"<message>\"\n"},
        {"move", "Syntax:\nmove <targetConnector>\nOnly available in connector context.\n"},
        {"forceclose",
         "Force close/bounce of current connector.\nSyntax:\nforceclose <mode> (<instance>)\n"
         "mode: 0 => clear, 1 => set and persist, 2 => bounce\nOnly available in connector context.\n"},
        {"reschedule",
         "Set the delay until a message will be considered for transmission.\nSyntax:\n"
         "reschedule <messageid> <delay> (<connector>)\nIf delay is 0, the message is sent as soon as possible.\n"
         "Otherwise it is sent after at least <delay> seconds..\nThe connector name can be added for efficiency.\n"},
        {"release",
         "Send a message the server holds because a plugin ended the server while it had the message.\n"
         "Syntax:\nrelease <messageid>\n(delete <messageid> removes it instead.)\n"},
    };
    for (const auto &t : kTopics) {
        if (strcmp(c->args[0], t.topic) == 0) {
            fputs(t.text, stdout);
            return PROCESSCMD_DONE;
        }
    }
    // An unknown topic still counts as done, so asking for help does not change the exit status.
    printf("No help available on that topic\n");
    return PROCESSCMD_DONE;
}

int cmd_send(const cmd_t *c) {
    if (!has(c, 0) || !has(c, 1)) {
        printf("send requires two arguments (recipient and message)\n");
        return PROCESSCMD_NOT_DONE;
    }
    Options req, reply;
    zrp_option_add(req.get(), ZRP_KEY_DESTADDR, c->args[0]);
    zrp_option_add(req.get(), ZRP_KEY_MESSAGE, c->args[1]);
    // An answer without a RETCODE is treated like no answer: the message is not reported as sent
    // unless the server said so.
    if (!request(ZRP_OP_SENDMESSAGE, req.get(), reply.get()) || zrp_oh_get(reply.get(), ZRP_KEY_RETCODE) == nullptr) {
        printf("Problem sending\n");
        return PROCESSCMD_NOT_DONE;
    }
    const int rc = zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, -1);
    if (rc != 0) {
        printf("Problem sending message (%d)\n", rc);
        return PROCESSCMD_NOT_DONE;
    }
    const char *id = zrp_oh_get(reply.get(), ZRP_KEY_ID);
    printf("Sent message ok, id=%s\n", id != nullptr ? id : "");
    // The message is one argument: words after it are not part of it.
    if (has(c, 2))
        printf("Only \"%s\" was sent: put a message of several words in quotes, send <recipient> \"<message>\"\n",
               c->args[1]);
    return PROCESSCMD_DONE;
}

// delete and deleteall: the answer by result code; what names the
// connector in the refusal text.
int print_delete(int rc, const char *what) {
    // An unanswered request arrives as -1 and ends in the default branch, printed as "Unknown
    // error (-1)".
    switch (rc) {
    case 0: printf("Message deleted\n"); break;
    case 2: printf("Syntax error\n"); break;
    case 5: printf("Could not delete messages for connector %s\n", what); break;
    case 7: printf("No such message\n"); break;
    case 10: printf("Permission denied\n"); break;
    default: printf("Unknown error (%d)\n", rc); break;
    }
    return done_if(rc == 0);
}

int cmd_delete(const cmd_t *c) {
    if (!has(c, 0)) {
        printf("delete requires one argument (id)\n");
        return PROCESSCMD_NOT_DONE;
    }
    Options req;
    zrp_option_addint64(req.get(), ZRP_KEY_ID, message_id(c->args[0]));
    return print_delete(request_retcode(ZRP_OP_DELETEMESSAGE, req.get()), c->args[0]);
}

void not_found(const std::string &connector) { printf("Connector `%s' not found\n", connector.c_str()); }

int cmd_deleteall(const cmd_t *) {
    if (curcontext != 1) return not_here();
    Options req, reply;
    // The operation is the same as for a single delete; naming a connector in place of an ID is
    // what makes it cover the queue. The context check above ensures that curname is set.
    zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, curname.c_str());
    // Handled apart so that a -1 further down can come only from an answer. The presence of
    // RETCODE then separates a real -1 from the default for a missing one.
    if (!request(ZRP_OP_DELETEMESSAGE, req.get(), reply.get())) return print_delete(-1, curname.c_str());
    const int rc = zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, -1);
    // The server answers a connector it does not know with -1, and tells
    // how many messages went.
    if (rc == -1 && zrp_oh_get(reply.get(), ZRP_KEY_RETCODE) != nullptr) {
        not_found(curname);
        return PROCESSCMD_NOT_DONE;
    }
    // Without a count there is nothing to report as a number, so print_delete words the result:
    // code 10 prints "Permission denied", and code 0 with no QUEUESIZE prints "Message deleted".
    if (rc != 0 || zrp_oh_get(reply.get(), ZRP_KEY_QUEUESIZE) == nullptr) return print_delete(rc, curname.c_str());
    printf("Deleted %d messages\n", zrp_oh_getint(reply.get(), ZRP_KEY_QUEUESIZE, 0));
    return PROCESSCMD_DONE;
}

int cmd_query(const cmd_t *c) {
    if (!has(c, 0)) {
        printf("query requires one argument (id)\n");
        return PROCESSCMD_NOT_DONE;
    }
    Options req, reply;
    zrp_option_addint64(req.get(), ZRP_KEY_ID, message_id(c->args[0]));
    // No answer and an answer without RETCODE both become -1, so neither can pass for the success
    // case.
    const int rc =
        request(ZRP_OP_QUERYMESSAGE, req.get(), reply.get()) ? zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, -1) : -1;
    switch (rc) {
    case 0: {
        const char *status = zrp_getstatusstr(zrp_oh_getint(reply.get(), ZRP_KEY_STATUS, 0));
        // A message held after its plugin took the server down says so,
        // with the plugin and the hook, in the note of the answer.
        const char *note = zrp_oh_get(reply.get(), ZRP_KEY_NOTE);
        // Only a note that starts with "held" is shown; other notes are left out of the output.
        if (note != nullptr && strncmp(note, "held", 4) == 0)
            printf("Message status: %s, %s\n", status != nullptr ? status : "", note);
        else
            printf("Message status: %s\n", status != nullptr ? status : "");
        break;
    }
    case 2: printf("Syntax error\n"); break;
    case 7: printf("No such message\n"); break;
    case 10: printf("Permission denied\n"); break;
    default: printf("Unknown error (%d)\n", rc); break;
    }
    return done_if(rc == 0);
}

int cmd_displayentries(const cmd_t *c) {
    if (!has(c, 0)) {
        printf("displayentries requires one argument (number of entries)\n");
        return PROCESSCMD_NOT_DONE;
    }
    // Stored as parsed, with no range check. Text without a number gives 0, and listing then
    // prints its summary line but no entries.
    displayentries = static_cast<int>(strtol(c->args[0], nullptr, 10));
    printf("displayentries is now %d\n", displayentries);
    return PROCESSCMD_DONE;
}

// queue, orphans, routelog.
int listing(const cmd_t *c, int op) {
    Options req, reply;
    // The same key has two uses: in the request it carries the display limit, in the answer the
    // total number of entries.
    zrp_option_addint(req.get(), ZRP_KEY_QUEUESIZE, displayentries);
    // Only the queue listing is tied to the connector. Orphans and routelog leave the name out
    // even when run in connector context.
    if (op == ZRP_OP_GETCONNECTORQUEUE && curcontext == 1) zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, curname.c_str());
    if (has(c, 0)) zrp_option_add(req.get(), ZRP_KEY_USERNAME, c->args[0]);
    if (!request(op, req.get(), reply.get())) {
        printf("Failed\n");
        return PROCESSCMD_NOT_DONE;
    }
    // A refused listing is not an empty queue.
    const int rc = zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, 0);
    // A missing RETCODE was read as 0 above, unlike in most other commands, so an answer that
    // carries only entries is accepted.
    if (rc != 0) {
        if (rc == 10)
            printf("Permission denied\n");
        else
            printf("Unknown error (%d)\n", rc);
        return PROCESSCMD_NOT_DONE;
    }
    const int size = zrp_oh_getint(reply.get(), ZRP_KEY_QUEUESIZE, 0);
    if (size == 0) {
        printf("No entries in queue\n");
        return PROCESSCMD_DONE;
    }
    // Shows the smaller of the two numbers: with a limit of 10, a queue of 25 prints "10 out of
    // 25" and a queue of 3 prints "3 out of 3".
    printf("Displayed entries: %d out of %d\n", displayentries < size ? displayentries : size, size);
    int count = 0;
    const zrp_oh_t *oh = reply.get();
    // The answer is one flat run of options, not a list of records. An ID option marks the start
    // of an entry, and what follows belongs to it until the next ID.
    for (int i = 0; i < oh->noptions; ++i) {
        const zrp_option_t *o = oh->options[i];
        if (o == nullptr) continue;
        const int key = o->key;
        if (key == ZRP_KEY_UDH || key == ZRP_KEY_QUEUESIZE || key == ZRP_KEY_HEADER || key == ZRP_KEY_RETCODE) continue;
        if (key == ZRP_KEY_ID) {
            // Counting happens at the ID, so the loop stops before any part of an entry over the
            // limit is printed. With a limit of 2, the third ID makes count 3 and ends the
            // listing.
            if (++count > displayentries) break;
            if (count > 1) printf("\n");
        }
        const char *kw = zrp_getkeyword(key);
        const char *value = zrp_option_get(o);
        printf("%s:%s ", kw != nullptr ? kw : "???", value != nullptr ? value : "");
    }
    printf("\n");
    return PROCESSCMD_DONE;
}

// Serves both refresh and reload, which differ only in the operation code. The request carries no
// options, hence the null list.
int refresh(int op) {
    Options reply;
    if (!request(op, nullptr, reply.get())) {
        printf("Problem refreshing\n");
        return PROCESSCMD_NOT_DONE;
    }
    const int rc = zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, -1);
    if (rc == 0)
        printf("Server refreshed\n");
    else if (rc == 10)
        printf("Permission denied\n");
    else
        printf("Unknown error (%d)\n", rc);
    const zrp_oh_t *oh = reply.get();
    // The server's report lines are printed whatever the result code was, so a failed reload still
    // shows what the server had to say.
    for (int i = 0; i < oh->noptions; ++i) {
        const zrp_option_t *o = oh->options[i];
        if (o == nullptr || o->key != ZRP_KEY_MESSAGE) continue;
        int len = 0;
        const char *hex = zrp_option_get2(o, &len);
        // Two hex digits make one byte, so 10 digits need 5 bytes, and one more is added. The
        // extra byte also keeps the buffer non-empty when the option is empty.
        std::string line(static_cast<size_t>(len / 2 + 1), '\0');
        const int n = hex_decode2(hex, line.data(), len);
        // The precision limits the output to the decoded bytes; a decode result of 0 or less
        // prints an empty line.
        printf("%.*s\n", n > 0 ? n : 0, line.c_str());
    }
    return done_if(rc == 0);
}

// A held message is released by rescheduling it for now.
int cmd_release(const cmd_t *c) {
    if (!has(c, 0)) {
        printf("Usage: release messageid\n");
        return PROCESSCMD_NOT_DONE;
    }
    Options req;
    // The ID goes out as typed, unlike in delete and query, which convert it to a number first.
    zrp_option_add(req.get(), ZRP_KEY_ID, c->args[0]);
    zrp_option_addint(req.get(), ZRP_KEY_DELTIME, 0);
    const int rc = request_retcode(ZRP_OP_RESCHEDULEMESSAGE, req.get());
    if (rc == 0)
        printf("Message released\n");
    else if (rc == 7)
        printf("No such message\n");
    else
        printf("Could not release message (%d)\n", rc);
    return done_if(rc == 0);
}

int cmd_reschedule(const cmd_t *c) {
    if (!has(c, 0) || !has(c, 1)) {
        printf("Usage: reschedule messageid delay [connector]\n");
        return PROCESSCMD_NOT_DONE;
    }
    Options req;
    // ID and delay are passed on as text, with no check here that they are numbers. The connector
    // is added only when given, and it also decides the wording when code 7 comes back.
    zrp_option_add(req.get(), ZRP_KEY_ID, c->args[0]);
    zrp_option_add(req.get(), ZRP_KEY_DELTIME, c->args[1]);
    if (has(c, 2)) zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, c->args[2]);
    const int rc = request_retcode(ZRP_OP_RESCHEDULEMESSAGE, req.get());
    if (rc == 0)
        printf("Message rescheduled\n");
    else if (rc == 7 && has(c, 2))
        printf("Message `%s' not found on connector `%s'\n", c->args[0], c->args[2]);
    else if (rc == 7)
        printf("Message `%s' not found\n", c->args[0]);
    else
        printf("Reschedule returned status %d\n", rc);
    return done_if(rc == 0);
}

int cmd_connector(const cmd_t *c) {
    // Contexts do not nest: to go from one connector to another, the user has to return with top
    // first.
    if (curcontext != 0) return not_here();
    if (!has(c, 0)) {
        printf("Connector must be specified.\n");
        return PROCESSCMD_NOT_DONE;
    }
    // Set before the server has confirmed the name, so the refusal path below must clear it again
    // or the top context would keep a stale connector.
    curname = c->args[0];
    Options req, reply;
    zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, curname.c_str());
    const bool answered = request(ZRP_OP_GETCONNECTORINFO, req.get(), reply.get());
    // Only an explicit non-zero code refuses the name. No answer, or an answer without RETCODE,
    // reads as 0 and lets the context change.
    const int rc = answered ? zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, 0) : 0;
    if (rc != 0) {
        printf("Invalid connector %s\n", curname.c_str());
        curname.clear();
        return PROCESSCMD_NOT_DONE;
    }
    // Without an answer the name is still taken: the connector's own
    // commands then report what the server does not answer.
    curcontext = 1;
    // The context has changed either way, but an unanswered check is still reported as not done
    // and so shows in the exit status.
    return done_if(answered);
}

int cmd_top(const cmd_t *) {
    curcontext = 0;
    curname.clear();
    return PROCESSCMD_DONE;
}

// "hold ?" asks without changing anything.  A hold request without a
// status releases the connector on the server, so the state is read from
// the connector's information instead (bit 0x10 of its STATE is the hold).
int hold_ask() {
    Options req, reply;
    zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, curname.c_str());
    if (!request(ZRP_OP_GETCONNECTORINFO, req.get(), reply.get())) {
        printf("Failed\n");
        return PROCESSCMD_NOT_DONE;
    }
    const int rc = zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, 0);
    const char *state = zrp_oh_get(reply.get(), ZRP_KEY_STATE);
    if (rc == 5) {
        not_found(curname);
        return PROCESSCMD_NOT_DONE;
    }
    // A missing STATE is an error and not "not on hold", since the absence of the option says
    // nothing about the connector.
    if (rc != 0 || state == nullptr) {
        printf("Unknown error (%d)\n", rc);
        return PROCESSCMD_NOT_DONE;
    }
    // A state, not an action: nothing was released.
    printf((atoi(state) & 0x10) != 0 ? "Connector on hold.\n" : "Connector not on hold.\n");
    return PROCESSCMD_DONE;
}

int cmd_hold(const cmd_t *c) {
    if (curcontext != 1) return not_here();
    if (!has(c, 0)) {
        printf("hold requires one argument (1/0/?)\n");
        return PROCESSCMD_NOT_DONE;
    }
    // Only the first character is looked at, so "1" and "1x" ask for the same thing.
    const char first = c->args[0][0];
    if (first == '?') return hold_ask();
    // Anything else must be stopped before a request goes out, because the server takes a hold
    // request without a status as a release.
    if (first != '0' && first != '1') {
        printf("Unknown status %s.\n", c->args[0]);
        return PROCESSCMD_NOT_DONE;
    }
    Options req, reply;
    zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, curname.c_str());
    zrp_option_addint(req.get(), ZRP_KEY_STATUS, first == '1' ? 1 : 0);
    if (!request(ZRP_OP_CONNECTORHOLD, req.get(), reply.get())) {
        printf("Failed\n");
        return PROCESSCMD_NOT_DONE;
    }
    const int rc = zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, -1);
    switch (rc) {
    case 0:
        // The wording follows the STATUS in the answer, not the one asked for, so the user sees
        // the state the server reports.
        printf(zrp_oh_getint(reply.get(), ZRP_KEY_STATUS, 0) == 1 ? "Connector on hold.\n" : "Connector released.\n");
        break;
    case 2: printf("Syntax error\n"); break;
    case 5: not_found(curname); break;
    case 10: printf("Permission denied\n"); break;
    default: printf("Unknown error (%d)\n", rc); break;
    }
    return done_if(rc == 0);
}

// Whether the server knows the connector; true when it does not answer.
bool known(const std::string &connector) {
    Options req, reply;
    zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, connector.c_str());
    // Only code 5 means unknown. Other codes, such as a permission refusal, count as known,
    // because they do not say that the connector is missing.
    return !request(ZRP_OP_GETCONNECTORINFO, req.get(), reply.get()) ||
           zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, 0) != 5;
}

int cmd_move(const cmd_t *c) {
    if (curcontext != 1) return not_here();
    if (!has(c, 0)) {
        printf("Usage: move <destination connector>\n");
        return PROCESSCMD_NOT_DONE;
    }
    Options req, reply;
    // CONNECTOR is the source and OUTCONNECTOR the destination; swapping them would move messages
    // the wrong way.
    zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, curname.c_str());
    zrp_option_add(req.get(), ZRP_KEY_OUTCONNECTOR, c->args[0]);
    if (!request(ZRP_OP_MOVEMESSAGE, req.get(), reply.get())) {
        printf("Failed\n");
        return PROCESSCMD_NOT_DONE;
    }
    // A refused move is told as a refusal, not as a count of nothing.
    const int rc = zrp_oh_getint(reply.get(), ZRP_KEY_RETCODE, -1);
    // Code 5 does not say which name failed, so known sends a second request about the
    // destination. If that one is known, or the second request goes unanswered, the current
    // connector is the one reported.
    if (rc == 0)
        printf("Moved %d messages\n", zrp_oh_getint(reply.get(), ZRP_KEY_QUEUESIZE, 0));
    else if (rc == 10)
        printf("Permission denied\n");
    else if (rc == 5)
        // One of the two is unknown: the destination, or the current one
        // when it went since the console entered it.
        not_found(known(c->args[0]) ? curname : std::string(c->args[0]));
    else
        printf("Unknown error (%d)\n", rc);
    return done_if(rc == 0);
}

int cmd_forceclose(const cmd_t *c) {
    if (curcontext != 1) return not_here();
    if (!has(c, 0)) {
        printf("Usage: forceclose <mode> (mode: 0 => clear, 1 => set and persist, 2 => bounce) (<instance>)\n");
        return PROCESSCMD_NOT_DONE;
    }
    Options req;
    zrp_option_add(req.get(), ZRP_KEY_CONNECTOR, curname.c_str());
    zrp_option_add(req.get(), ZRP_KEY_MODE, c->args[0]);
    // The optional argument selects by user or by number: "/bob" sends XUSERNAME "bob", while "3"
    // sends INSTANCE 3. Without it neither key is sent.
    if (has(c, 1)) {
        if (c->args[1][0] == '/')
            zrp_option_add(req.get(), ZRP_KEY_XUSERNAME, c->args[1] + 1);
        else
            zrp_option_addint(req.get(), ZRP_KEY_INSTANCE, static_cast<int>(strtol(c->args[1], nullptr, 10)));
    }
    const int rc = request_retcode(ZRP_OP_FORCECLOSE, req.get());
    printf("Close returned status %d\n", rc);
    return done_if(rc == 0);
}

int cmd_instances(const cmd_t *) { return curcontext == 1 ? PROCESSCMD_DONE : not_here(); }

void usage_help() {
    version_info();
    printf("Syntax:\nzavclient [options]\n");
    printf("The administration console: reads commands (\"help\" lists them) from the terminal\n"
           "or from standard input, and exits 0 only when every command was done.\n"
           "The server and the account come from client.cfg in $ZAVDIR (default /etc/zav);\n"
           "--host, --port and --username win over it.\n");
    // CLIENT_PASSWORD_ENV is joined to the text around it by the compiler, so it has to remain a
    // string literal macro.
    printf("Options:\n"
           "--help|-h             Display this help information\n"
           "--host <host>         Server hostname/IP\n"
           "--port <port>         Server port\n"
           "--username <username> Username for authentication\n"
           "--password            Ask for the password (or set " CLIENT_PASSWORD_ENV
           ", or PASSWORD in client.cfg)\n"
           "--debug               Print debug info\n");
}

bool is(const char *arg, const char *name) { return client_is_option(arg, name) != 0; }

// libedit wants a prompt callback that returns a non-const pointer. The text belongs to
// console_prompt and is meant only to be read.
char *el_prompt(EditLine *) { return const_cast<char *>(console_prompt()); }

}  // namespace

int parsecmd(const char *line, cmd_t *cmd) {
    // The copies below write no terminators; the zeroing supplies them and leaves unused argument
    // slots empty, which has depends on.
    memset(cmd, 0, sizeof *cmd);
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    // Measured after the line ending is removed: 263 characters pass and 264 are refused. This
    // check also bounds the copy into cmd->cmd, which has room for 263 and a terminator.
    if (len > CONSOLE_MAX_LINE) {
        printf("Line longer than %d characters\n", CONSOLE_MAX_LINE);
        return PARSECMD_LIMIT;
    }
    const char *p = line;
    const char *end = line + len;
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    while (end > p && isspace(static_cast<unsigned char>(end[-1]))) --end;
    // The command word ends at a space and at nothing else, so a tab inside the line is part of a
    // word, and a quote has no special meaning here.
    const char *word = p;
    while (p < end && *p != ' ') ++p;
    memcpy(cmd->cmd, word, static_cast<size_t>(p - word));
    int n = 0;
    for (;;) {
        while (p < end && *p == ' ') ++p;
        if (p >= end) break;
        const char *start;
        const char *stop;
        // A quote counts only at the start of an argument: send 123 "a b" gives the two arguments
        // 123 and a b, while a quote inside an unquoted word is kept as typed. There is no escape
        // for a quote within quotes.
        if (*p == '"') {
            start = ++p;
            const char *close = static_cast<const char *>(memchr(p, '"', static_cast<size_t>(end - p)));
            if (close == nullptr) {
                // Open at the end of the line: taken whole when not empty.
                if (p == end) break;
                stop = end;
                p = end;
            } else {
                // A closing quote must be followed by a space or the end of the line. Something
                // like "a"b is a syntax error, which makes console_main stop reading.
                if (close + 1 < end && close[1] != ' ') {
                    printf("Syntax error\n");
                    return PARSECMD_SYNTAX;
                }
                stop = close;
                p = close + 1;
            }
        } else {
            start = p;
            while (p < end && *p != ' ') ++p;
            stop = p;
        }
        // Checked before storing, so the tenth argument fits and an eleventh refuses the line. By
        // then cmd is partly filled, and callers must not run it unless the result is PARSECMD_OK.
        if (n == CONSOLE_MAX_ARGS) {
            printf("More than %d arguments\n", CONSOLE_MAX_ARGS);
            return PARSECMD_LIMIT;
        }
        // 255 characters leave the last byte of the slot zero, which terminates the string.
        if (stop - start > CONSOLE_MAX_ARG) {
            printf("Argument longer than %d characters\n", CONSOLE_MAX_ARG);
            return PARSECMD_LIMIT;
        }
        memcpy(cmd->args[n++], start, static_cast<size_t>(stop - start));
    }
    return PARSECMD_OK;
}

int processcmd(const cmd_t *c) {
    // Names are compared exactly and with case. The lambdas capture nothing, so they convert to
    // plain function pointers; they give listing and refresh their operation code.
    static const struct {
        const char *name;
        int (*run)(const cmd_t *);
    } kCommands[] = {
        {"help", cmd_help},
        {"send", cmd_send},
        {"delete", cmd_delete},
        {"query", cmd_query},
        {"displayentries", cmd_displayentries},
        {"orphans", [](const cmd_t *x) { return listing(x, ZRP_OP_GETORPHANS); }},
        {"routelog", [](const cmd_t *x) { return listing(x, ZRP_OP_GETROUTELOG); }},
        {"refresh", [](const cmd_t *) { return refresh(ZRP_OP_REFRESH); }},
        {"reload", [](const cmd_t *) { return refresh(ZRP_OP_RELOAD); }},
        {"reschedule", cmd_reschedule},
        {"release", cmd_release},
        {"connector", cmd_connector},
        {"top", cmd_top},
        {"hold", cmd_hold},
        {"queue", [](const cmd_t *x) { return curcontext == 1 ? listing(x, ZRP_OP_GETCONNECTORQUEUE) : not_here(); }},
        {"deleteall", cmd_deleteall},
        {"move", cmd_move},
        {"forceclose", cmd_forceclose},
        {"instances", cmd_instances},
        {"quit", [](const cmd_t *) { return PROCESSCMD_QUIT; }},
    };
    // A blank line is not a failure, so empty lines in a script leave the exit status at 0.
    if (c->cmd[0] == '\0') return PROCESSCMD_DONE;
    for (const auto &k : kCommands)
        if (strcmp(c->cmd, k.name) == 0) return k.run(c);
    printf("Unknown command `%s'\n", c->cmd);
    return PROCESSCMD_NOT_DONE;
}

const char *console_prompt(void) {
    // Static so that the returned pointer stays valid after the call; the next call overwrites the
    // text, so a caller that wants to keep it must copy it.
    static std::string prompt;
    std::string context = contextstr[curcontext];
    // In the context of connector abc the part in brackets becomes "connector abc"; at the top it
    // is just "top".
    if (curcontext == 1) context += " " + curname;
    prompt = std::string(client_host != nullptr ? client_host : "") + ":" + vbuf_tostring(&client_port) + " (" +
             context + ")> ";
    return prompt.c_str();
}

int console_get_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        // Taken before client_common_option runs, because that call gets i by address and may move
        // it on. The checks below need the option itself.
        const char *a = argv[i];
        // 1 means the option was handled there and a negative value that it failed; otherwise the
        // option may be one of the console's own.
        const int common = client_common_option(argc, argv, &i);
        if (common == 1) continue;
        if (common < 0) return -1;
        if (is(a, "help") || strcmp(a, "-h") == 0) {
            usage_help();
            exit(0);
        } else if (is(a, "debug")) {
            if (!debug) {
                logserver_alloc();
                log_level_set(&logstdout, 1);
                log_setlevels_cmdline(XLOG_DEBUG);
            }
            debug = 1;
        } else {
            fail_invalidoption("zavclient", a);
            return -1;
        }
    }
    // The index of the first argument that is not an option, or argc when there is none.
    return i;
}

int console_main(int argc, char **argv) {
    list_add_registrar(LISTTYPE_LL, ll_register);
    // The state lives in globals, so it is reset here for a process that calls console_main more
    // than once.
    curcontext = 0;
    curname.clear();
    displayentries = 10;
    isadmin = 0;
    // Has to come before client_init, which is handed the arguments and relies on the parser set
    // here.
    client_set_get_options(console_get_options);
    const int index = client_init(argc, argv, &isadmin);
    // Start-up failures come back as negative numbers and become the exit status by a change of
    // sign: -3 exits with 3. There is no session to close yet, hence the null.
    if (index < 0) {
        client_exit(nullptr);
        logserver_free();
        return -index;
    }
    printf("Zavorel client\n");
    printf("Type \"help\" for more information\n");
    printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    // When stdout is a pipe or a file it is buffered in blocks, so without the flush a reader
    // would not see the banner before the first command runs.
    fflush(stdout);

    EditLine *el = el_init("zavclient", stdin, stdout, stderr);
    History *hist = history_init();
    HistEvent ev;
    history(hist, &ev, H_SETSIZE, 100);
    el_set(el, EL_PROMPT, el_prompt);
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_HIST, history, hist);

    // Once false it stays false: a later success does not make up for an earlier refusal.
    bool all_done = true;
    for (;;) {
        int count = 0;
        const char *line = el_gets(el, &count);
        // End of input is a normal way to leave and does not affect the exit status.
        if (line == nullptr || count == 0) break;
        cmd_t cmd;
        const int parsed = parsecmd(line, &cmd);
        // Ends the session at once, so the remaining lines of a script are not run and the exit
        // status is CONSOLE_EXIT_NOT_DONE.
        if (parsed == PARSECMD_SYNTAX) {
            all_done = false;
            break;
        }
        // The starting value covers a line over the limits: it is not run, counts as not done, and
        // the loop goes on.
        int r = PROCESSCMD_NOT_DONE;
        if (parsed == PARSECMD_OK) r = processcmd(&cmd);
        fflush(stdout);
        // Tested before the result is judged, since PROCESSCMD_QUIT also differs from
        // PROCESSCMD_DONE and would otherwise make every quit look like a failure.
        if (r == PROCESSCMD_QUIT) break;
        if (r != PROCESSCMD_DONE) all_done = false;
        // The line belongs to libedit and is valid only until the next el_gets; the history keeps
        // its own copy. A line refused for its length is stored too and can be recalled and
        // corrected.
        history(hist, &ev, H_ENTER, line);
    }
    history_end(hist);
    el_end(el);
    printf("Bye...\n");
    fflush(stdout);
    curname.clear();
    client_exit(client_fd);
    logserver_free();
    return all_done ? 0 : CONSOLE_EXIT_NOT_DONE;
}
