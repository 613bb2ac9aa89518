// A send filter with a fault: it writes through a null pointer when the
// message goes to the destination its CONFIG names ("<destination>
// <file>"), as long as that file exists.  Removing the file mends it.
// The write is kept out of the sanitizers' sight so that the server ends
// by the signal itself, as a server built without them would.
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/xstr.h"
#include "engine/connectorplugin.h"
#include "model/zrpoption.h"

namespace {

struct Config {
    std::string dest;
    std::string file;
};

__attribute__((no_sanitize_address, no_sanitize_undefined, noinline)) void fault(volatile int *where) { *where = 1; }

}  // namespace

extern "C" {

void *create_config(const char *, const char *config) {
    auto *c = new Config;
    const std::string text = config != nullptr ? config : "";
    const size_t blank = text.find(' ');
    c->dest = text.substr(0, blank);
    if (blank != std::string::npos) c->file = text.substr(blank + 1);
    return c;
}

void destroy_config(void *config) { delete static_cast<Config *>(config); }

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *) {
    const auto *c = static_cast<const Config *>(config);
    const char *dest = request->qe != nullptr ? qe_option_get(request->qe, ZRP_KEY_DESTADDR) : nullptr;
    if (dest != nullptr && c->dest == dest && access(c->file.c_str(), F_OK) == 0) {
        volatile int *nowhere = nullptr;
        fault(nowhere);
    }
    return 0;
}

}  // extern "C"
