/* A plugin written in C against plugin/zavext.h, for the road tests: it
 * offers every message hook and appends one line per call to the file its
 * CONFIG names (plugin name, hook, connector, the connector's argument,
 * destination, the request's result) and one line to its own log file
 * ("plugin." + name), and refuses to receive a message for a destination
 * starting with "999". */
#include <stdio.h>
#include <string.h>

#include "plugin/zavext.h"

typedef struct hooklog_t {
    char name[64];
    char path[1024];
    pthread_mutex_t lock;
} hooklog_t;

void *create_config(const char *name, const char *config) {
    hooklog_t *h = (hooklog_t *)oqa_calloc(1, sizeof *h);
    if (h == NULL) return NULL;
    snprintf(h->name, sizeof h->name, "%s", name != NULL ? name : "");
    snprintf(h->path, sizeof h->path, "%s", config != NULL ? config : "");
    pthread_mutex_init(&h->lock, NULL);
    return h;
}

void destroy_config(void *config) {
    hooklog_t *h = (hooklog_t *)config;
    if (h == NULL) return;
    pthread_mutex_destroy(&h->lock);
    oqa_free(h);
}

static const char *or_dash(const char *s) { return s != NULL && s[0] != '\0' ? s : "-"; }

static const char *dest_of(const pluginrequest_t *r) {
    return r->qe != NULL ? qe_option_get(r->qe, ZRP_KEY_DESTADDR) : NULL;
}

static void record(void *config, const char *hook, const pluginrequest_t *r) {
    hooklog_t *h = (hooklog_t *)config;
    if (h == NULL) return;
    xlog_cb2(NULL, NULL, h->name, XLOG_FAC_PLUGIN | XLOG_INFO, "%s: %s %s\n", h->name, hook, or_dash(dest_of(r)));
    if (h->path[0] == '\0') return;
    pthread_mutex_lock(&h->lock);
    FILE *f = fopen(h->path, "a");
    if (f != NULL) {
        fprintf(f, "%s %s %s %s %s %d\n", h->name, hook, or_dash(r->ci != NULL ? r->ci->name : NULL),
                or_dash(r->ccarg), or_dash(dest_of(r)), r->result);
        fclose(f);
    }
    pthread_mutex_unlock(&h->lock);
}

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *response) {
    const char *dest = dest_of(request);
    record(config, "before_receive", request);
    if (dest == NULL || strncmp(dest, "999", 3) != 0) return 0;
    response->errormessage = xstrdup("destination barred");
    return 5;
}

#define RECORDING_HOOK(hook)                                                      \
    int hook(void *config, pluginrequest_t *request, pluginresponse_t *response) { \
        (void)response;                                                           \
        record(config, #hook, request);                                           \
        return 0;                                                                 \
    }

RECORDING_HOOK(before_route)
RECORDING_HOOK(route)
RECORDING_HOOK(before_send)
RECORDING_HOOK(after_send)
RECORDING_HOOK(before_dlr)
RECORDING_HOOK(after_dlr)
