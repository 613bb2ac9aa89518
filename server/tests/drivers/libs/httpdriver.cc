// A protocol driver library without a transport of its own: it talks HTTP
// through the gateway's transport to the tests' web service.
//
// The toy protocol: a login posts the form "user=<u>&pass=<p>" to
// "<URL>login" and wants the body "OK"; a message is sent as
// "to=<destination>&text=<text>" (as query, body or form, as the
// connector's operation says) to "<URL><target>", and the body answers
// "OK <ref>" (sent), "ERR <n>" (refused with error n) or "AGAIN" (one more
// exchange); a poll is a GET of "<URL>poll" whose body holds lines
// "IN <text>" (an incoming message) and "DLR <ref> <status> <dest>" (a
// delivery report).  The test sets what the driver adds to its requests
// with driver_knobs and reads back what it saw.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/dllconnector.h"

namespace {

std::mutex knob_lock;
std::string target;        // appended to the connector's URL for messages
std::string headers;       // extra header lines of message requests
int version = 0;           // HTTP version of message requests, 0 default
int contenttype = -1;      // of message bodies
int timeout = 0;           // read time-out in seconds
bool login = false;        // log in before the first message
std::vector<int> statuses; // the HTTP status of every response read
std::atomic<int> logins{0};

std::string text_of(const vbuf_t *v) { return std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v))); }

void set_text(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append(v, s.c_str());
}

void saw_status(int status) {
    std::lock_guard<std::mutex> g(knob_lock);
    statuses.push_back(status);
}

message_t *message_with(const std::string &src, const std::string &dst, const std::string &text) {
    message_t *m = message_create();
    vbuf_append(&m->sourceaddr, src.c_str());
    vbuf_append(&m->destaddr, dst.c_str());
    vbuf_append(&m->message, text.c_str());
    return m;
}

}  // namespace

extern "C" {

int driver_setup(const char *config, connector_t *) { return config != nullptr ? atoi(config) : 0; }

void driver_knobs(const char *target_, const char *headers_, int protocol_, int contenttype_, int timeout_,
                  int login_) {
    std::lock_guard<std::mutex> g(knob_lock);
    target = target_;
    headers = headers_;
    version = protocol_;
    contenttype = contenttype_;
    timeout = timeout_;
    login = login_ != 0;
    statuses.clear();
}

// The statuses read so far, joined by ",".
const char *driver_statuses(void) {
    static std::string joined;
    std::lock_guard<std::mutex> g(knob_lock);
    joined.clear();
    for (int s : statuses) {
        if (!joined.empty()) joined += ',';
        joined += std::to_string(s);
    }
    return joined.c_str();
}
int driver_login_count(void) { return logins; }

int driver_encodelogin(connectorchild_t *, dll_encoder_arg_t *arg) {
    {
        std::lock_guard<std::mutex> g(knob_lock);
        if (!login) return 0;
    }
    if (arg->first != 0) {
        arg->smscop = 3;
        set_text(&arg->vbuf, "user=u1&pass=p1");
        set_text(&arg->httpdata->urldata, "login");
        return 1;
    }
    saw_status(arg->error);
    logins++;
    return text_of(&arg->vbuf) == "OK" ? 0 : 2;
}

int driver_encodemessage(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (arg->first == 0) {
        saw_status(arg->error);
        const std::string a = text_of(&arg->vbuf);
        if (a.rfind("OK ", 0) == 0) {
            if (arg->receipt == nullptr) arg->receipt = vbuf_create(0, 0);
            set_text(arg->receipt, a.substr(3));
            return 0;
        }
        if (a.rfind("ERR ", 0) == 0) {
            arg->error = atoi(a.c_str() + 4);
            if (arg->errortext == nullptr) arg->errortext = vbuf_create(0, 0);
            set_text(arg->errortext, a);
            return 2;
        }
        if (a != "AGAIN") return 2;
    }
    std::lock_guard<std::mutex> g(knob_lock);
    std::string req = "to=";
    req += arg->message != nullptr ? text_of(&arg->message->destaddr) : "";
    req += "&text=";
    req += arg->message != nullptr ? text_of(&arg->message->message) : "";
    set_text(&arg->vbuf, req);
    set_text(&arg->httpdata->urldata, target);
    set_text(&arg->httpdata->headers, headers);
    arg->httpdata->protocol = version;
    arg->httpdata->contenttype = contenttype;
    arg->timeout = timeout;
    return 1;
}

int driver_encodepoll(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (arg->first != 0) {
        arg->smscop = 0;
        set_text(&arg->httpdata->urldata, "poll");
        return 1;
    }
    saw_status(arg->error);
    std::istringstream in(text_of(&arg->vbuf));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("IN ", 0) == 0) pbuf_append(arg->messages, message_with("4670", "4671", line.substr(3)));
        if (line.rfind("DLR ", 0) == 0) {
            std::istringstream f(line.substr(4));
            std::string ref, dest;
            int status = 0;
            f >> ref >> status >> dest;
            message_t *m = message_with("4670", dest, "");
            m->receipt = strdup(ref.c_str());
            m->status = status;
            pbuf_append(arg->dlrs, m);
        }
    }
    return 0;
}

}  // extern "C"
