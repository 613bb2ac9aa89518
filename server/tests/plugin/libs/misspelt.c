/* A plugin library whose one function has a misspelt name: it defines
 * none of the plugin functions, so nothing would ever call it. */
#include "plugin/zavext.h"

int before_recieve(void *config, pluginrequest_t *request, pluginresponse_t *response) {
    (void)config;
    (void)request;
    (void)response;
    return 7;
}
