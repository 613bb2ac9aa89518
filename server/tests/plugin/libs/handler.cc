// A URL handler that answers with its version, the document and the body.
// A document starting with "/slow" makes it take 150 ms, one starting with
// "/held" waits until handler_release() is called.  Unloading the library
// while a call is inside it aborts the process.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugin/httpplugin.h"

namespace {
std::atomic<int> g_inside{0};
std::atomic<bool> g_released{false};

__attribute__((destructor)) void unloaded() {
    if (g_inside.load() != 0) {
        fprintf(stderr, "handler v%d unloaded with %d calls inside\n", HANDLER_VERSION, g_inside.load());
        abort();
    }
}

// "/queue/<destination>" with the body "<user>:<password>" asks for one
// message; "/report/<destination>" for a delivery report.
bool submission(http_plugindata_t *d) {
    if (d->operation == HTTP_OPERATION_AFTER_RECEIVE) {
        char text[128];
        snprintf(text, sizeof text, "v%d queued %s rc %d", HANDLER_VERSION, d->messageid, d->status);
        vbuf_append(&d->reply, text);
        d->status = 200;
        return true;
    }
    if (strncmp(d->document, "/queue/", 7) == 0) {
        const char *colon = strchr(d->body, ':');
        if (colon != nullptr) {
            vbuf_append2(&d->username, d->body, static_cast<int>(colon - d->body));
            vbuf_append(&d->password, colon + 1);
        }
        zrp_option_add(&d->oh, ZRP_KEY_DESTADDR, d->document + 7);
        zrp_option_add(&d->oh, ZRP_KEY_MESSAGE, "from a handler");
    } else if (strncmp(d->document, "/report/", 8) == 0) {
        vbuf_append(&d->username, "alice");
        vbuf_append(&d->password, "Al-plain-pw");
        vbuf_append(&d->source, "12345");
        vbuf_append(&d->dest, d->document + 8);
        vbuf_append(&d->keyword, "ref-1");
        d->dlrstatus = 1;
    }
    return false;
}

}  // namespace

extern "C" int handler_inside(void) { return g_inside.load(); }

extern "C" void handler_release(void) { g_released = true; }

extern "C" void handle(http_plugindata_t *d) {
    if (submission(d)) return;
    g_inside++;
    if (strncmp(d->document, "/slow", 5) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Held for the test, which releases it; the bound only keeps a failed
    // test from hanging.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (strncmp(d->document, "/held", 5) == 0)
        while (!g_released.load() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char head[64];
    snprintf(head, sizeof head, "v%d ", HANDLER_VERSION);
    vbuf_append(&d->reply, head);
    vbuf_append(&d->reply, d->document);
    vbuf_append(&d->reply, " ");
    vbuf_append(&d->reply, d->body);
    d->status = 200 + HANDLER_VERSION;
    d->contenttype = HTTP_CONTENTTYPE_TEXT;
    g_inside--;
}
