// A protocol driver library for the driver-library connector tests.
//
// Built as several shared objects: DRIVER_VERSION tells the copies apart,
// DRIVER_NO_SETUP leaves out the one required function, DRIVER_MINIMAL
// exports only "driver_setup".  "driver_setup" answers the number given as
// its configuration text (the driver table's flags).
//
// The message dialog speaks a toy protocol with the in-process peer of the
// tests (driver_peer_*): the request is "MSG <text>", the peer's answer
// "OK <ref>" or "ERR <code>"; a text starting with "TWICE" needs a second
// exchange.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>
#include <string>

#include "drivers/dllconnector.h"

#ifndef DRIVER_VERSION
#define DRIVER_VERSION 1
#endif

namespace {
// Kept private: two versions of this library are loaded side by side.
std::atomic<int> setup_calls{0};
std::atomic<int> shutdown_calls{0};
char last_config[128];
}  // namespace

extern "C" {

int driver_version(void) { return DRIVER_VERSION; }
int driver_shutdown_count(void) { return shutdown_calls; }
const char *driver_config(void) { return last_config; }

#ifndef DRIVER_NO_SETUP
int driver_setup(const char *config, connector_t *) {
    setup_calls++;
    snprintf(last_config, sizeof last_config, "%s", config != nullptr ? config : "(null)");
    return config != nullptr ? atoi(config) : 0;
}
#endif

#ifndef DRIVER_MINIMAL
}  // extern "C"

// Kept private (outside the C names): copies of this library are loaded
// side by side.
namespace {
std::mutex peer_lock;
std::deque<std::string> answers;      // the peer's next answers, in order
std::vector<std::string> requests;    // what the transport wrote
std::atomic<int> logins{0};

std::string text_of(const vbuf_t *v) { return std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v))); }

void set_text(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append(v, s.c_str());
}

message_t *message_with(const std::string &text) {
    message_t *m = message_create();
    vbuf_append(&m->sourceaddr, "4670");
    vbuf_append(&m->destaddr, "4671");
    vbuf_append(&m->message, text.c_str());
    return m;
}
}  // namespace

extern "C" {

// The peer's answers, one a line; "CLOSE" makes the read fail.
void driver_peer_script(const char *lines) {
    std::lock_guard<std::mutex> g(peer_lock);
    answers.clear();
    requests.clear();
    std::string all = lines;
    size_t p = 0;
    while (p < all.size()) {
        size_t nl = all.find('\n', p);
        if (nl == std::string::npos) nl = all.size();
        answers.push_back(all.substr(p, nl - p));
        p = nl + 1;
    }
}
// The requests written so far, joined by "|".
const char *driver_peer_requests(void) {
    static std::string joined;
    std::lock_guard<std::mutex> g(peer_lock);
    joined.clear();
    for (const std::string &r : requests) joined += (joined.empty() ? "" : "|") + r;
    return joined.c_str();
}
int driver_login_count(void) { return logins; }

void driver_shutdown(connector_t *) { shutdown_calls++; }
void driver_init(connectorchild_t *) {}
void driver_free(connectorchild_t *) {}

int driver_encodelogin(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (arg->first != 0) {
        set_text(&arg->vbuf, "LOGIN");
        return 1;
    }
    logins++;
    return text_of(&arg->vbuf) == "OK" ? 0 : 2;
}

// Answers: "OK <ref>" sent; "AGAIN" one more exchange; "HOLD" hold the
// connector and one more exchange; "ERR <n>" failed with error n; "IN
// <text>" an incoming message arrives with the answer, then one more
// exchange.
int driver_encodemessage(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (arg->first == 0) {
        const std::string a = text_of(&arg->vbuf);
        if (a.rfind("OK ", 0) == 0) {
            if (arg->receipt == nullptr) arg->receipt = vbuf_create(0, 0);
            set_text(arg->receipt, a.substr(3));
            arg->flags &= ~DLL_ARG_HOLD;
            return 0;
        }
        if (a.rfind("ERR ", 0) == 0) {
            arg->error = atoi(a.c_str() + 4);
            if (arg->errortext == nullptr) arg->errortext = vbuf_create(0, 0);
            set_text(arg->errortext, a);
            return 2;
        }
        if (a == "HOLD") arg->flags |= DLL_ARG_HOLD;
        if (a.rfind("IN ", 0) == 0) pbuf_append(arg->messages, message_with(a.substr(3)));
    }
    std::string req = "MSG ";
    req += arg->message != nullptr ? text_of(&arg->message->message) : "(none)";
    set_text(&arg->vbuf, req);
    return 1;
}

// Answers: "IN <text>" an incoming message, "DLR <ref>" a report, "NONE".
int driver_encodepoll(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (arg->first != 0) {
        set_text(&arg->vbuf, "POLL");
        return 1;
    }
    const std::string a = text_of(&arg->vbuf);
    if (a.rfind("IN ", 0) == 0) pbuf_append(arg->messages, message_with(a.substr(3)));
    if (a.rfind("DLR ", 0) == 0) {
        message_t *m = message_with("");
        m->receipt = strdup(a.substr(4).c_str());
        m->status = 1;
        pbuf_append(arg->dlrs, m);
    }
    return 0;
}

int driver_encodelogout(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (arg->first != 0) {
        set_text(&arg->vbuf, "LOGOUT");
        return 1;
    }
    return 0;
}

void driver_setmessagestatus(connectorchild_t *, message_t *, int) {}
void transport_init(connectorchild_t *) {}
void transport_free(connectorchild_t *) {}

int transport_write(connectorchild_t *, vbuf_t *buf) {
    std::lock_guard<std::mutex> g(peer_lock);
    requests.push_back(text_of(buf));
    return 0;
}

int transport_read(connectorchild_t *, vbuf_t *buf, int *forceclose, int *) {
    std::lock_guard<std::mutex> g(peer_lock);
    // Logins and logouts are answered without a script line.
    const std::string &last = requests.back();
    if (last == "LOGOUT") return 0;
    if (last == "LOGIN" && (answers.empty() || answers.front().rfind("LOGIN", 0) != 0)) {
        vbuf_append(buf, "OK");
        return 0;
    }
    if (answers.empty()) {
        *forceclose = 1;
        return 2;
    }
    std::string a = answers.front();
    answers.pop_front();
    if (a == "LOGINFAIL") a = "NO";
    if (a == "CLOSE") {
        *forceclose = 1;
        return 2;
    }
    vbuf_append(buf, a.c_str());
    return 0;
}
#endif

}  // extern "C"
