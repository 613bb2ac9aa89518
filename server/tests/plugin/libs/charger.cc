// Sets the CHARGE of every message in one hook, as an operator's pricing
// plugin does: CONFIG is "<hook> <charge>", the hook "before_receive" or
// "before_send", the charge the text to set (an amount, or not one).
#include <string>

#include "engine/connectorplugin.h"
#include "model/zrpoption.h"

namespace {

struct Config {
    std::string hook;
    std::string charge;
};

int set_charge(void *config, const char *hook, pluginrequest_t *request) {
    const auto *c = static_cast<const Config *>(config);
    if (c->hook == hook && request->qe != nullptr) qe_option_replace(request->qe, ZRP_KEY_CHARGE, c->charge.c_str());
    return 0;
}

}  // namespace

extern "C" {

void *create_config(const char *, const char *config) {
    auto *c = new Config;
    const std::string text = config != nullptr ? config : "";
    const size_t blank = text.find(' ');
    c->hook = text.substr(0, blank);
    if (blank != std::string::npos) c->charge = text.substr(blank + 1);
    return c;
}

void destroy_config(void *config) { delete static_cast<Config *>(config); }

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *) {
    return set_charge(config, "before_receive", request);
}

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *) {
    return set_charge(config, "before_send", request);
}

}  // extern "C"
