/* A URL handler written in C against plugin/zavext.h: a request whose
 * body is "to=<number>" has a message submitted to that number as the
 * connector's user alice, one whose body is "nodest" hands in a message
 * without a destination, one whose body is "mms=<hex>" has those bytes
 * submitted as a binary MMS (type 7) to the recipients it names, and the
 * handler answers with the id and the submission's result; any other
 * request is answered with what the handler saw of it.  For "nodest" the
 * second call (with the submission's result) changes nothing, so the
 * server answers on its own.  A body that starts
 * "gate=<path> " first creates <path>.in (the call has come) and waits
 * until <path> exists (at most a minute), then goes on with the rest. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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
        /* Like a handler that only hands messages in, this one leaves the
         * answer to the server. */
        if (d->body != NULL && strcmp(d->body, "nodest") == 0) return;
        snprintf(line, sizeof line, "queued id=%s status=%d", d->messageid, d->status);
        vbuf_init(&d->reply);
        vbuf_append(&d->reply, line);
        d->status = 200;
        return;
    }
    const char *body = d->body != NULL ? d->body : "";
    if (strncmp(body, "gate=", 5) == 0) {
        const char *end = strchr(body, ' ');
        char gate[1024], entered[1040];
        const int n = end != NULL ? (int)(end - body - 5) : -1;
        if (n > 0 && n < (int)sizeof gate) {
            memcpy(gate, body + 5, (size_t)n);
            gate[n] = '\0';
            snprintf(entered, sizeof entered, "%s.in", gate);
            FILE *f = fopen(entered, "w");
            if (f != NULL) fclose(f);
            const struct timespec tick = {0, 10 * 1000 * 1000};
            for (int i = 0; i < 6000 && access(gate, F_OK) != 0; i++) nanosleep(&tick, NULL);
            body = end + 1;
        }
    }
    if (strcmp(body, "nodest") == 0) {
        zrp_option_add(&d->oh, ZRP_KEY_SOURCEADDR, "4600");
        zrp_option_add(&d->oh, ZRP_KEY_MESSAGE, "nowhere to go");
        vbuf_append(&d->username, "alice");
        vbuf_append(&d->password, "secret1");
        return;
    }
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
