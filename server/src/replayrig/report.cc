/*
 * Holds the run's verdict and formats diagnostics, first into a small stack buffer and, for longer
 * texts, into a string of the exact size.
 */
#include "replayrig/report.h"

#include <cstdarg>
#include <string>

std::atomic<int> all_ok{1};
int verbosity = 0;

namespace {
FILE *g_stream = nullptr;
}

void prlog_set_stream(FILE *f) { g_stream = f; }

void prlog(int level, const char *fmt, ...) {
    if (level > verbosity) return;
    FILE *out = g_stream != nullptr ? g_stream : stderr;
    // One formatted text per call, so reports from two threads never mix.
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list copy;
    // The first pass uses up its argument list, so ap is kept for a second one.
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string text = level <= 0 ? "*** " : "";
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text += small;
    } else if (n >= 0) {
        // One byte more for the terminating NUL, cut off again below.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, ap);
        big.resize(static_cast<size_t>(n));
        text += big;
    }
    va_end(ap);
    fwrite(text.data(), 1, text.size(), out);
    fflush(out);
}
