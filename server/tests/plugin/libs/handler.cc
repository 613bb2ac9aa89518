// A URL handler that answers with its version, the document and the body.
// A document starting with "/slow" makes it take 150 ms.  Unloading the
// library while a call is inside it aborts the process.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugin/httpplugin.h"

namespace {
std::atomic<int> g_inside{0};

__attribute__((destructor)) void unloaded() {
    if (g_inside.load() != 0) {
        fprintf(stderr, "handler v%d unloaded with %d calls inside\n", HANDLER_VERSION, g_inside.load());
        abort();
    }
}
}  // namespace

extern "C" int handler_inside(void) { return g_inside.load(); }

extern "C" void handle(http_plugindata_t *d) {
    g_inside++;
    if (strncmp(d->document, "/slow", 5) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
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
