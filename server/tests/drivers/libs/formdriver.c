/* A connector driver written in C against plugin/zavext.h, for the road
 * tests: it has no transport of its own and talks to the tests' centre
 * through the gateway's HTTP transport.
 *
 * A message is posted to "<ADDRESS>send" as the form "to=<destination>&
 * from=<source>&charcode=<n>&text=<hex octets>"; the answer "OK <ref>"
 * makes ref the message's reference at the centre, any other answer fails
 * the message with the answer as its error text.  A poll posts "poll=1" to
 * "<ADDRESS>poll"; each line of the answer is a report "DLR <ref> <from>
 * <to> <DELIVERED|FAILED>" or an incoming message "MO <from> <to>
 * <charcode> <hex octets>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/zavext.h"

int driver_setup(const char *config, connector_t *c) {
    (void)config;
    (void)c;
    return 0; /* the gateway's HTTP transport */
}

static void set_text(vbuf_t *v, const char *s) {
    vbuf_init(v);
    vbuf_append(v, s);
}

static void append_hex(vbuf_t *v, const vbuf_t *bytes) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)vbuf_tostring(bytes);
    for (int i = 0; i < vbuf_length(bytes); i++) {
        const char two[2] = {digits[p[i] >> 4], digits[p[i] & 15]};
        vbuf_append2(v, two, 2);
    }
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void append_unhex(vbuf_t *v, const char *hex) {
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
        const int hi = hex_value(hex[0]), lo = hex_value(hex[1]);
        if (hi < 0 || lo < 0) return;
        const char c = (char)(hi * 16 + lo);
        vbuf_append2(v, &c, 1);
    }
}

int driver_encodemessage(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    (void)cc;
    if (arg->first) {
        const message_t *m = arg->message;
        char number[32];
        arg->smscop = 2; /* the form as the POST body */
        set_text(&arg->httpdata->urldata, "send");
        set_text(&arg->vbuf, "to=");
        vbuf_append(&arg->vbuf, vbuf_tostring(&m->destaddr));
        vbuf_append(&arg->vbuf, "&from=");
        vbuf_append(&arg->vbuf, vbuf_tostring(&m->sourceaddr));
        snprintf(number, sizeof number, "&charcode=%d&text=", m->charcode);
        vbuf_append(&arg->vbuf, number);
        append_hex(&arg->vbuf, &m->message);
        return 1;
    }
    const char *answer = vbuf_tostring(&arg->vbuf);
    if (strncmp(answer, "OK ", 3) == 0) {
        char ref[128];
        if (sscanf(answer + 3, "%127s", ref) == 1) {
            if (arg->receipt == NULL) arg->receipt = vbuf_create(0, 0);
            set_text(arg->receipt, ref);
            return 0;
        }
    }
    arg->error = 1;
    if (arg->errortext == NULL) arg->errortext = vbuf_create(0, 0);
    set_text(arg->errortext, answer);
    return 2;
}

static message_t *message_of(const char *from, const char *to) {
    message_t *m = message_create();
    if (m == NULL) return NULL;
    vbuf_append(&m->sourceaddr, from);
    vbuf_append(&m->destaddr, to);
    return m;
}

int driver_encodepoll(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    (void)cc;
    if (arg->first) {
        arg->smscop = 2;
        set_text(&arg->httpdata->urldata, "poll");
        set_text(&arg->vbuf, "poll=1");
        return 1;
    }
    /* A private copy: the lines are cut in place. */
    char *all = xstrdup(vbuf_tostring(&arg->vbuf));
    char *save = NULL;
    for (char *line = strtok_r(all, "\r\n", &save); line != NULL; line = strtok_r(NULL, "\r\n", &save)) {
        char kind[8], a[64], b[64], c[64], d[512];
        const int n = sscanf(line, "%7s %63s %63s %63s %511s", kind, a, b, c, d);
        if (n == 5 && strcmp(kind, "DLR") == 0) {
            message_t *m = message_of(b, c);
            if (m == NULL) continue;
            m->receipt = xstrdup(a);
            m->status = strcmp(d, "DELIVERED") == 0 ? ZRP_STATUS_DELIVERED : ZRP_STATUS_FAILED;
            pbuf_append(arg->dlrs, m);
        } else if (n == 5 && strcmp(kind, "MO") == 0) {
            message_t *m = message_of(a, b);
            if (m == NULL) continue;
            m->charcode = atoi(c);
            append_unhex(&m->message, d);
            m->len = vbuf_length(&m->message);
            pbuf_append(arg->messages, m);
        }
    }
    oqa_free(all);
    return 0;
}
