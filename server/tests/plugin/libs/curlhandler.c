/* A URL handler written in C against plugin/zavext.h: a request whose
 * body is "to=<number>" has a message submitted to that number as the
 * connector's user alice, one whose body is "mms=<hex>" has those bytes
 * submitted as a binary MMS (type 7) to the recipients it names, and the
 * handler answers with the id and the submission's result; any other
 * request is answered with what the handler saw of it. */
#include <stdio.h>
#include <string.h>

#include "plugin/zavext.h"

static int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/* The bytes of hex text into out (at most max); their count, or -1. */
static int unhex(const char *hex, char *out, int max) {
    int n = 0;
    for (; hex[0] != '\0' && hex[1] != '\0' && n < max; hex += 2) {
        const int hi = hexdigit(hex[0]), lo = hexdigit(hex[1]);
        if (hi < 0 || lo < 0) return -1;
        out[n++] = (char)(hi * 16 + lo);
    }
    return hex[0] == '\0' ? n : -1;
}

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
    if (strncmp(body, "mms=", 4) == 0) {
        char pdu[2048];
        const int n = unhex(body + 4, pdu, (int)sizeof pdu);
        if (n > 0) {
            zrp_option_addint(&d->oh, ZRP_KEY_MSGTYPE, 7);
            zrp_option_add2(&d->oh, ZRP_KEY_MESSAGE, pdu, n);
            vbuf_append(&d->username, "alice");
            vbuf_append(&d->password, "secret1");
            return;
        }
    }
    snprintf(line, sizeof line, "c handler: document=%s body=%s", d->document != NULL ? d->document : "", body);
    vbuf_append(&d->reply, line);
    d->status = 200;
}
