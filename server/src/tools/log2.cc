// log2: the log tools' logger.  zavlfa, zavpdu and zavsink have no log
// directory and no log server: a line of level INFO or more urgent (the low
// four bits of the flags byte at most 4) goes to standard output as the
// local time "YYYY-MM-DD HH:MM:SS.mmm", a blank and the message, flushed at
// once; the facility and, for xlog_cb, the callback and its object are not
// consulted.  One write per line, so lines of several threads never mix.
//
// Linked into zavlfa, zavpdu and zavsink in place of the core library's
// definitions (weak ones, see base/log.cc), never part of the library.
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <string>

#include "base/log.h"

namespace {

// The tools' log level.
constexpr int kLevel = XLOG_INFO;

void print_line(int flags, const char *fmt, va_list ap) {
    if ((flags & 0x0F) > kLevel || fmt == nullptr) return;
    char stamp[LOG_TIMESTAMP_MAX + 1];
    log_gettime(stamp, nullptr);
    std::string line = std::string(stamp) + " ";
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
        const size_t at = line.size();
        line.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, fmt, ap);
        line.resize(at + static_cast<size_t>(n));
    }
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

}  // namespace

extern "C" int log_gettime(char *buf, time_t *now) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    localtime_r(&tv.tv_sec, &tm);
    if (now != nullptr) *now = tv.tv_sec;
    const int n = snprintf(buf, LOG_TIMESTAMP_MAX + 1, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           static_cast<int>(tv.tv_usec / 1000));
    return n + 1;
}

extern "C" void xlog(int flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_line(flags, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_cb(xlog_callback_t, void *, rotate_params_t *, int flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_line(flags, fmt, ap);
    va_end(ap);
}
