// A send filter with a fault: it writes through a null pointer when the
// message goes to the destination its CONFIG names ("<destination>
// <file> [<milliseconds>]"), as long as that file exists.  Removing the
// file mends it.  The write is kept out of the sanitizers' sight so that
// the server ends by the signal itself, as a server built without them
// would.  A file that holds "kill" makes the server be killed instead
// (SIGKILL, as the kernel's OOM killer does); "abort" sends the server
// SIGABRT with kill(getpid(), ...) and returns as if nothing happened
// (having made the file's name plus ".signalled" first); "wait"
// writes the worker's thread id into the file's name plus ".tid" and
// waits until the file is gone.  With milliseconds every call takes that
// long: a slow but healthy filter for other destinations.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/xstr.h"
#include "engine/connectorplugin.h"
#include "model/zrpoption.h"

namespace {

struct Config {
    std::string dest;
    std::string file;
    long ms = 0;
};

__attribute__((no_sanitize_address, no_sanitize_undefined, noinline)) void fault(volatile int *where) { *where = 1; }

}  // namespace

extern "C" {

void *create_config(const char *, const char *config) {
    auto *c = new Config;
    const std::string text = config != nullptr ? config : "";
    const size_t blank = text.find(' ');
    c->dest = text.substr(0, blank);
    if (blank != std::string::npos) {
        const std::string rest = text.substr(blank + 1);
        const size_t second = rest.find(' ');
        c->file = rest.substr(0, second);
        if (second != std::string::npos) c->ms = atol(rest.c_str() + second + 1);
    }
    return c;
}

void destroy_config(void *config) { delete static_cast<Config *>(config); }

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *) {
    const auto *c = static_cast<const Config *>(config);
    const char *dest = request->qe != nullptr ? qe_option_get(request->qe, ZRP_KEY_DESTADDR) : nullptr;
    if (c->ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c->ms));
    if (dest != nullptr && c->dest == dest && access(c->file.c_str(), F_OK) == 0) {
        std::string what;
        std::ifstream(c->file) >> what;
        if (what == "kill") kill(getpid(), SIGKILL);
        if (what == "abort") {
            std::ofstream(c->file + ".signalled") << "\n";
            kill(getpid(), SIGABRT);
            return 0;
        }
        if (what == "wait") {
            std::ofstream(c->file + ".tid.new") << gettid() << "\n";
            rename((c->file + ".tid.new").c_str(), (c->file + ".tid").c_str());
            while (access(c->file.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return 0;
        }
        volatile int *nowhere = nullptr;
        fault(nowhere);
    }
    return 0;
}

}  // extern "C"
