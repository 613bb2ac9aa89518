// zavsink's SMTP state machine and dialogue.
#include "tools/sink_smtp.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

namespace {

// Plays the server end of a mail conversation: a greeting, then one line in and at most one reply
// out. sink_smtp_step sees only the state and the line and returns the next state plus flags;
// sink_smtp_dialog turns those flags into time marks, the mail count, a record line or the end.
// States run from 0 (no helo yet) through 1, 2 and 3 (greeted, sender, recipient) to 4 (mail text)
// and 5 (mail taken), where a new sender leads back to 2.
constexpr const char *kOk = "250 Ok\r\n";

bool starts(const char *line, const char *command) {
    return strncasecmp(line, command, strlen(command)) == 0;
}

// One line into buf (capacity SINK_SMTP_MAXLINE + 1), 30 seconds for the
// whole line.  The length, or a negative read result; *overlong when the
// line was longer than SINK_SMTP_MAXLINE (its rest is read and dropped).
int read_line(sink_t *s, char *buf, int *overlong) {
    deadline_t d;
    // One deadline covers the first read and the dropped rest, so a peer that keeps sending one
    // endless line gains no extra time.
    deadline_init(300, &d);
    const int capacity = SINK_SMTP_MAXLINE + 1;
    *overlong = 0;
    int n = nread_linet(s->fb, buf, capacity, &d);
    if (n < 0) return n;
    // A result equal to the capacity is taken to mean that the line did not fit.
    if (n < capacity) return n;
    *overlong = 1;
    buf[SINK_SMTP_MAXLINE] = '\0';
    // The rest goes into its own buffer so that the first SINK_SMTP_MAXLINE characters in buf
    // survive for the caller.
    std::vector<char> rest((size_t)capacity);
    for (;;) {
        int m = nread_linet(s->fb, rest.data(), capacity, &d);
        if (m < 0) return m;
        if (m < capacity) return SINK_SMTP_MAXLINE;
    }
}

// The address inside "mail from:<a>" or "rcpt to:<a>" (what follows the
// colon when there are no angle brackets).
std::string address_of(const char *line) {
    const char *colon = strchr(line, ':');
    if (colon == nullptr) return "";
    std::string a(colon + 1);
    const size_t lt = a.find('<'), gt = a.find('>');
    // "mail from:<a@b>" leaves "<a@b>" after the colon, so lt is 0, gt is 4 and the result is
    // "a@b". Without a proper pair, the first word after the colon is taken, which cuts off any
    // parameters.
    if (lt != std::string::npos && gt != std::string::npos && gt > lt) return a.substr(lt + 1, gt - lt - 1);
    const size_t start = a.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    a = a.substr(start);
    return a.substr(0, a.find(' '));
}

}  // namespace

int sink_smtp_step(int state, const char *line, int overlong, sink_smtp_reply_t *r) {
    *r = sink_smtp_reply_t{kOk, MSG_NODELAY, 0, 0, 0, 0};
    if (state == SINK_SMTP_STATE_DATA) {
        // An overlong line was cut, so it is ruled out before the comparison and cannot end the
        // mail.
        if (!overlong && strcmp(line, ".") == 0) {
            r->msgtype = MSG_NORMAL;
            r->stop = 1;
            return 5;
        }
        r->reply = nullptr;
        return state;
    }
    if (overlong) {
        r->reply = "500 Line too long\r\n";
        return state;
    }
    // A dash in fourth place, as in "250-SIZE", marks a line that gets no reply and leaves the
    // state alone.
    if (strlen(line) > 3 && line[3] == '-') {
        r->reply = nullptr;
        return state;
    }
    // Back to 0 means that a new helo or ehlo is needed before the next sender is accepted.
    if (starts(line, "rset")) return 0;
    switch (state) {
    case 0:
        if (starts(line, "helo") || starts(line, "ehlo")) {
            r->start = 1;
            return 1;
        }
        return 0;
    case 1:
        return starts(line, "mail from") ? 2 : 1;
    case 2:
        return starts(line, "rcpt to") ? 3 : 2;
    case 3:
        if (starts(line, "data")) {
            r->reply = "354 Ok\r\n";
            r->counts = 1;
            return SINK_SMTP_STATE_DATA;
        }
        return 3;
    case 5:
        // Only state 5 acts on "quit"; in states 0 to 3 it gets the plain "250 Ok" and changes
        // nothing.
        if (starts(line, "quit")) {
            r->end = 1;
            return 5;
        }
        return starts(line, "mail from") ? 2 : 5;
    default:
        return state;
    }
}

int sink_smtp_is_exit(const char *line) { return strcasecmp(line, "exit") == 0; }

int sink_smtp_dialog(sink_t *s) {
    static const char greeting[] = "220 Hi\r\n";
    sink_writer_push(s, MSG_NODELAY, greeting, (int)sizeof greeting - 1);
    std::vector<char> line(SINK_SMTP_MAXLINE + 2);
    int state = 0;
    // The mail being read, for --record: sender, first recipient and the
    // mail as sent (CR LF line ends, leading dots unstuffed).
    std::string from, to, mail;
    const bool recording = s->server != nullptr && sink_server_options(s->server)->record[0] != '\0';
    for (;;) {
        if (sink_exiting(s) || sink_wait_input(s, 300) != 1) return 0;
        int overlong;
        if (read_line(s, line.data(), &overlong) < 0) return 0;
        // The order of the tests matters: sink_request_exit runs only for a whole "exit" line
        // outside a mail. The line still passes through the state machine below, so its reply is
        // queued before the dialogue returns.
        const bool stop_all = state != SINK_SMTP_STATE_DATA && !overlong &&
                              sink_smtp_is_exit(line.data()) && sink_request_exit(s);
        sink_smtp_reply_t r;
        const int before = state;
        state = sink_smtp_step(state, line.data(), overlong, &r);
        // The addresses are taken on the change of state, so a second "rcpt to", which stays in
        // state 3, does not replace the first recipient.
        if (before != 2 && state == 2) from = address_of(line.data());
        if (before == 2 && state == 3) to = address_of(line.data());
        // Requiring state 4 both before and after the step leaves out the "data" command and the
        // closing ".". A body line "..x" is stored as ".x".
        if (recording && before == SINK_SMTP_STATE_DATA && state == SINK_SMTP_STATE_DATA && !overlong)
            mail.append(line[0] == '.' ? line.data() + 1 : line.data()).append("\r\n");
        if (r.start) sink_now(&s->start);
        if (r.counts) s->nmails++;
        if (r.stop) {
            sink_now(&s->stop);
            if (recording) sink_record(s, sink_record_line(std::to_string(sink_getid(s)), from, to, 0, 0, mail));
            mail.clear();
        }
        if (r.reply != nullptr) sink_writer_push(s, r.msgtype, r.reply, (int)strlen(r.reply));
        if (r.end || stop_all) return 0;
    }
}
