/* A plugin written in C against plugin/zavext.h whose before_receive
 * creates the file its CONFIG names followed by ".in" (the call has come),
 * then waits until the file CONFIG names exists (at most a minute), then
 * accepts.  A test holds the call in the plugin past PLUGIN_TIMEOUT, or
 * across a refresh, and lets it go at the moment it chooses. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "plugin/zavext.h"

void *create_config(const char *name, const char *config) {
    (void)name;
    return xstrdup(config != NULL ? config : "");
}

void destroy_config(void *config) { oqa_free(config); }

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *response) {
    (void)request;
    (void)response;
    const struct timespec tick = {0, 10 * 1000 * 1000};
    char entered[4096];
    snprintf(entered, sizeof entered, "%s.in", (const char *)config);
    FILE *f = fopen(entered, "w");
    if (f != NULL) fclose(f);
    for (int i = 0; i < 6000 && access((const char *)config, F_OK) != 0; i++) nanosleep(&tick, NULL);
    return 0;
}
