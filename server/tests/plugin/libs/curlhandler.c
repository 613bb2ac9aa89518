/* A URL handler written in C against plugin/zavext.h: a request whose
 * body is "to=<number>" has a message submitted to that number as the
 * connector's user alice, and the
 * handler answers with the id and the submission's result; any other
 * request is answered with what the handler saw of it. */
#include <stdio.h>
#include <string.h>

#include "plugin/zavext.h"

void c_handle(http_plugindata_t *d) {
    char line[256];
    if (d->operation == HTTP_OPERATION_AFTER_RECEIVE) {
        snprintf(line, sizeof line, "queued id=%s status=%d", d->messageid, d->status);
        vbuf_init(&d->reply);
        vbuf_append(&d->reply, line);
        d->status = 200;
        return;
    }
    const char *body = d->body != NULL ? d->body : "";
    if (strncmp(body, "to=", 3) == 0) {
        zrp_option_add(&d->oh, ZRP_KEY_DESTADDR, body + 3);
        zrp_option_add(&d->oh, ZRP_KEY_SOURCEADDR, "4600");
        zrp_option_add(&d->oh, ZRP_KEY_MESSAGE, "from a C handler");
        vbuf_append(&d->username, "alice");
        vbuf_append(&d->password, "secret1");
        return;
    }
    snprintf(line, sizeof line, "c handler: document=%s body=%s", d->document != NULL ? d->document : "", body);
    vbuf_append(&d->reply, line);
    d->status = 200;
}
