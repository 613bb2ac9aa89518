/*
 * Reads the clock with an adjustable offset, writes and reads the date formats of the messaging
 * protocols, and supplies start-up paths, timeval arithmetic and byte checksums. The offset set by
 * set_time_offset is added in xgetsecs2 and xgettime2, so times taken there, including
 * gettimestamp's default, shift together. calc_prototime and calc_parsetime both work in local
 * time and choose the layout by protocol number. Paths depend on zavdir: while it is null,
 * zavdir_get falls back to the environment, and spooldir_init_path builds relative spool
 * directories on that result.
 */
#include "base/xtime.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/protocol.h"

// Null until a caller stores a directory here; zavdir_init returns one but does not assign it.
char *zavdir = nullptr;

namespace {

// Written once during start-up, before threads exist.
int g_time_offset = 0;

constexpr const char *kDefaultZavdir = "/etc/zav";
constexpr size_t kPathMax = 4095;

// Two-digit years 00 to 69 are 2000 to 2069, 70 to 99 are 1970 to 1999.
int century_year(int yy) { return yy <= 69 ? yy + 100 : yy; }

// Has the same signature as append_swapped, so either can be handed to append_yymmddhhmmss as
// `put`.
int append2(vbuf_t *v, int value) { return vbuf_appendint0(v, value, 2); }

// A TP-SCTS semi-octet pair: ones digit first.
int append_swapped(vbuf_t *v, int value) {
    // The ones digit goes first: 25 is written as "52", and 7 as "70".
    char digits[2] = {static_cast<char>('0' + value % 10), static_cast<char>('0' + (value / 10) % 10)};
    return vbuf_append2(v, digits, 2);
}

bool has_text(const char *s) { return s != nullptr && *s != '\0'; }

// Year (two digits), month, day, hour, minute and second, each written by
// `put` as one digit pair.
void append_yymmddhhmmss(vbuf_t *v, const struct tm &tm, int (*put)(vbuf_t *, int)) {
    // tm_year counts from 1900, so 2024 is 124 and gives 24.
    put(v, tm.tm_year % 100);
    put(v, tm.tm_mon + 1);
    put(v, tm.tm_mday);
    put(v, tm.tm_hour);
    put(v, tm.tm_min);
    put(v, tm.tm_sec);
}

}  // namespace

extern "C" {

// Weak, so a program can link its own definition and replace the clock behind xgetsecs2. xgettime2
// reads gettimeofday directly and does not follow such a replacement.
__attribute__((weak)) time_t xtime_getsecs(void) { return time(nullptr); }

void set_time_offset(int seconds) { g_time_offset = seconds; }

int get_time_offset(void) { return g_time_offset; }

time_t xgetsecs2(const char * /*caller*/) { return xtime_getsecs() + g_time_offset; }

// Either pointer may be null. On failure both outputs become -1 without the offset, and xgettime
// passes that -1 on for its milliseconds.
int xgettime2(time_t *secs, long *usecs) {
    struct timeval tv {};
    if (gettimeofday(&tv, nullptr) != 0) {
        if (secs != nullptr) *secs = -1;
        if (usecs != nullptr) *usecs = -1;
        return -1;
    }
    if (secs != nullptr) *secs = tv.tv_sec + g_time_offset;
    if (usecs != nullptr) *usecs = tv.tv_usec;
    return 0;
}

int xgettime(time_t *secs, long *msecs) {
    long usecs = 0;
    int r = xgettime2(secs, &usecs);
    if (msecs != nullptr) *msecs = r == 0 ? usecs / 1000 : -1;
    return r;
}

void xpause(int msecs) {
    if (msecs <= 0) return;
    struct timeval tv {};
    tv.tv_sec = msecs / 1000;
    // select wants tv_usec below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>(msecs % 1000) * 1000;
    // Linux select leaves the time not slept in tv, so a signal only
    // shortens one round.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}

int calc_prototime(vbuf_t *v, time_t secs, int protocol, const char *tz, int flags) {
    if (v == nullptr) return 0;
    if (protocol == PROTOCOL_SMPP && (flags & PROTOTIME_RELATIVE)) {
        // Relative time is a plain duration, cut into units of 372 days, 31 days, a day, an hour
        // and a minute, with the seconds left over. 90061 seconds gives 00 00 01 01 01 01 and then
        // "000R". The mask keeps the value within 31 bits, so the first field is at most 66 and
        // fits two digits.
        long s = static_cast<long>(secs & 0x7fffffff);
        const long parts[] = {32140800L, 2678400L, 86400L, 3600L, 60L};
        for (long unit : parts) {
            append2(v, static_cast<int>(s / unit));
            s %= unit;
        }
        append2(v, static_cast<int>(s));
        return vbuf_append(v, "000R");
    }
    struct tm tm {};
    if (localtime_r(&secs, &tm) == nullptr) return vbuf_length(v);
    int yy = tm.tm_year % 100;
    int mon = tm.tm_mon + 1;
    switch (protocol) {
    case PROTOCOL_UCP:
        append2(v, tm.tm_mday);
        append2(v, mon);
        append2(v, yy);
        append2(v, tm.tm_hour);
        append2(v, tm.tm_min);
        if (flags & PROTOTIME_SECONDS) append2(v, tm.tm_sec);
        break;
    case PROTOCOL_CIMD2:
        append_yymmddhhmmss(v, tm, append2);
        break;
    case PROTOCOL_SMPP: {
        append_yymmddhhmmss(v, tm, append2);
        // The tenths-of-a-second digit; time_t holds whole seconds, so it is 0.
        vbuf_appendbyte(v, '0');
        if (has_text(tz)) {
            vbuf_append(v, tz);
        } else {
            // The zone is counted in quarter hours with the sign behind it: UTC+5:30 is 19800 s,
            // giving 22 and "22+"; UTC-3:30 gives "14-". A tz text from the caller replaces the
            // whole group.
            long quarters = tm.tm_gmtoff / 900;
            append2(v, static_cast<int>(quarters < 0 ? -quarters : quarters));
            vbuf_appendbyte(v, quarters >= 0 ? '+' : '-');
        }
        break;
    }
    case PROTOCOL_GSM:
        append_yymmddhhmmss(v, tm, append_swapped);
        vbuf_append(v, has_text(tz) ? tz : "00");
        break;
    default:
        vbuf_appendtm(v, &tm, ' ');
        break;
    }
    return vbuf_length(v);
}

time_t calc_parsetime(const char *text, int protocol) {
    if (text == nullptr) return 0;
    xlog(XLOG_DEBUG2, "%s: parse date `%s' for protocol %s\n", "calc_parsetime", text,
         connector_getprotocolstr(protocol));
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    int got = 0, need = 6;
    bool two_digit_year = true;
    switch (protocol) {
    case PROTOCOL_CIMD2:
        // The width of 2 in each conversion is what splits an unbroken run of digits into fields.
        got = sscanf(text, "%02d%02d%02d%02d%02d%02d", &year, &mon, &day, &hour, &min, &sec);
        break;
    case PROTOCOL_SMPP:
        need = 5;
        // Fourteen characters are taken as YYYYMMDDhhmmss, the layout gettimestamp writes. With
        // other lengths five two-digit fields are read and sec stays 0.
        if (strlen(text) == 14) {
            got = sscanf(text, "%04d%02d%02d%02d%02d%02d", &year, &mon, &day, &hour, &min, &sec);
            // A four-digit year is taken whole (1999 stays 1999); only a
            // year below 1900 falls back to the two-digit rule.
            if (year >= 1900) {
                year -= 1900;
                two_digit_year = false;
            }
        } else {
            got = sscanf(text, "%02d%02d%02d%02d%02d", &year, &mon, &day, &hour, &min);
        }
        break;
    case PROTOCOL_UCP:
        // UCP writes DDMMYYhhmm (validity, deferred delivery) as well as
        // DDMMYYhhmmss (time stamps): both forms are read.
        need = 5;
        got = sscanf(text, "%02d%02d%02d%02d%02d%02d", &day, &mon, &year, &hour, &min, &sec);
        break;
    default:
        got = sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &year, &mon, &day, &hour, &min, &sec);
        year -= 1900;
        two_digit_year = false;
        break;
    }
    // sscanf returns -1 for an empty text, so that ends here as well. 0 is the failure value for
    // the whole function.
    if (got < need) return 0;
    if (got < 6) sec = 0;
    struct tm tm {};
    tm.tm_year = two_digit_year ? century_year(year) : year;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // Let mktime find whether daylight saving applies on that date; the
    // flag of "now" would be an hour off for dates across a change.
    tm.tm_isdst = -1;
    // mktime takes the fields as local time and normalises those out of range instead of refusing
    // them: 30 February of a leap year becomes 1 March.
    time_t t = mktime(&tm);
    return t == static_cast<time_t>(-1) ? 0 : t;
}

int gettimestamp(vbuf_t *v, time_t secs) {
    if (v == nullptr) return 0;
    // 0 stands for the current time with the offset, so the epoch itself cannot be written.
    if (secs == 0) secs = xgetsecs2("gettimestamp");
    struct tm tm {};
    if (localtime_r(&secs, &tm) == nullptr) return vbuf_length(v);
    vbuf_appendint0(v, tm.tm_year + 1900, 4);
    append2(v, tm.tm_mon + 1);
    append2(v, tm.tm_mday);
    append2(v, tm.tm_hour);
    append2(v, tm.tm_min);
    return append2(v, tm.tm_sec);
}

// Relative validity period of GSM 03.40 in seconds, on four scales that grow coarser. Octet 143 is
// 144 * 300 = 43200 s (12 hours), 167 is 43200 + 24 * 1800 = 86400 s (a day), 196 is 30 days and
// 197 is 5 weeks. Values outside one octet give 0.
long gsm340_parsevp(int octet) {
    if (octet < 0 || octet > 255) return 0;
    if (octet <= 143) return (octet + 1) * 300L;
    if (octet <= 167) return 43200L + (octet - 143) * 1800L;
    if (octet <= 196) return (octet - 166) * 86400L;
    return (octet - 192) * 604800L;
}

// Inverse of gsm340_parsevp, rounding down to a period the octet can express: 50000 s gives 27 +
// 119 = 146, which reads back as 48600 s. Anything under ten minutes, zero and negatives included,
// gives 0, the five-minute step.
int gsm340_calcvp(long secs) {
    if (secs < 600) return 0;
    long octet;
    if (secs < 43200) {
        octet = secs / 300 - 1;
    } else if (secs < 86400) {
        octet = secs / 1800 + 119;
    } else if (secs / 86400 <= 30) {
        // Whole days serve up to 30. At 31 days the week scale begins with 4 + 192 = 196, which
        // gsm340_parsevp reads as 30 days, so the result still does not exceed the request.
        octet = secs / 86400 + 166;
    } else {
        octet = secs / 604800 + 192;
    }
    // One octet: longer periods get the longest one (63 weeks) instead of
    // wrapping round to minutes.
    return octet > 255 ? 255 : static_cast<int>(octet);
}

// The result is a new string from xstrdup. If the working directory cannot be read, or the joined
// path is longer than kPathMax, a relative value is returned as it was given.
char *zavdir_init(void) {
    const char *env = getenv("ZAVDIR");
    // An empty ZAVDIR would put every relative file under "/".
    if (!has_text(env)) return xstrdup(kDefaultZavdir);
    // A relative one is taken from the directory the program started in,
    // once: file names are made from it and then read again under it, and
    // a server that detaches no longer works there.
    if (env[0] != '/') {
        char cwd[kPathMax + 1];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            std::string dir = std::string(cwd) + "/" + env;
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            if (dir.size() <= kPathMax) return xstrdup(dir.c_str());
        }
    }
    return xstrdup(env);
}

// The pointer is borrowed from zavdir, the environment or a constant, so callers must not free it.
const char *zavdir_get(void) {
    if (zavdir != nullptr) return zavdir;
    const char *env = getenv("ZAVDIR");
    return has_text(env) ? env : kDefaultZavdir;
}

// Returns a new string with the usable path, or null after logging the reason.
char *spooldir_init_path(const char *spooldir) {
    static const char *const kFn = "spooldir_init";
    std::string path;
    if (has_text(spooldir)) {
        xlog(XLOG_DEBUG, "%s: Got SPOOLDIR=`%s'\n", kFn, spooldir);
        path = spooldir[0] == '/' ? std::string(spooldir) : std::string(zavdir_get()) + "/" + spooldir;
    } else {
        path = std::string(zavdir_get()) + "/spool";
    }
    if (path.size() > kPathMax) {
        xlog(XLOG_ERROR, "%s: Can't create spool directory `%.*s'\n", kFn, 4095, path.c_str());
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: Using spooldir `%s'\n", kFn, path.c_str());
    struct stat st {};
    // mkdir creates just the last component, so the parent must exist. stat also succeeds on a
    // plain file; the probe below turns that case down.
    if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0700) != 0) {
        xlog(XLOG_ERROR, "%s: Can't create spool directory `%s'\n", kFn, path.c_str());
        return nullptr;
    }
    char probe[4096];
    // The precision of 4080 leaves room for the 11-byte suffix and the NUL: mkstemp needs the six
    // X at the very end.
    snprintf(probe, sizeof probe, "%.*s/testXXXXXX", 4080, path.c_str());
    // Creating a real file tests permission and free inodes at start-up, before anything depends
    // on the directory.
    int fd = mkstemp(probe);
    if (fd < 0) {
        xlog(XLOG_ERROR, "%s: Can't create files in the spool directory `%s'\n", kFn, path.c_str());
        return nullptr;
    }
    close(fd);
    unlink(probe);
    return xstrdup(path.c_str());
}

int oqa_unlink(const char *path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int r = unlink(path);
    // Linux reports EISDIR when unlink meets a directory; rmdir then removes it only if it is
    // empty.
    if (r != 0 && errno == EISDIR) r = rmdir(path);
    // A path that does not exist still returns -1 with ENOENT, but is not logged.
    if (r != 0 && errno != ENOENT) {
        // Logging may change errno, so the caller's value is kept across it.
        int saved = errno;
        xlog(XLOG_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", "oqa_unlink", saved,
             path);
        errno = saved;
    }
    return r;
}

void tv_assign2(struct timeval *tv, long secs, long usecs) {
    if (tv == nullptr) return;
    tv->tv_sec = secs;
    tv->tv_usec = usecs;
}

// Nothing is carried into the seconds: msecs must stay below 1000 for a normalised result.
void tv_assign(struct timeval *tv, long secs, long msecs) { tv_assign2(tv, secs, msecs * 1000); }

// Only the sign matters to callers that order times; with equal seconds the value is the
// microsecond difference. Both arguments must be normalised, as the seconds are compared first.
long tv_compare(const struct timeval *a, const struct timeval *b) {
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    if (a->tv_sec < b->tv_sec) return -1;
    if (a->tv_sec > b->tv_sec) return 1;
    return static_cast<long>(a->tv_usec - b->tv_usec);
}

// Computes to minus from, a null counting as zero. From 3.2 s to 1.0 s is -2200000 us, stored as
// -2 and -200000.
void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *diff) {
    if (diff == nullptr) return;
    int64_t us = 0;
    if (to != nullptr) us += static_cast<int64_t>(to->tv_sec) * 1000000 + to->tv_usec;
    if (from != nullptr) us -= static_cast<int64_t>(from->tv_sec) * 1000000 + from->tv_usec;
    // C division truncates toward zero, so both fields carry the sign.
    diff->tv_sec = static_cast<time_t>(us / 1000000);
    diff->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void tv_add(struct timeval *tv, const struct timeval *add) {
    if (tv == nullptr || add == nullptr) return;
    tv->tv_sec += add->tv_sec;
    tv->tv_usec += add->tv_usec;
    // Carries whole seconds out of the sum: 1.7 + 2.6 is first 3 s and 1300000 us, then 4 s and
    // 300000 us.
    tv->tv_sec += tv->tv_usec / 1000000;
    tv->tv_usec %= 1000000;
}

// Returns 1 on success, 0 otherwise with tv untouched. A null tv just checks the text. Text after
// the number is ignored, so "10s" reads as 10.
int tv_parse(struct timeval *tv, const char *text) {
    static const char *const kFn = "tv_parse";
    if (text == nullptr) return 0;
    double d = 0;
    if (sscanf(text, "%lf", &d) != 1) {
        xlog(XLOG_DEBUG, "%s: could not parse `%s'\n", kFn, text);
        return 0;
    }
    // Non-finite and out-of-range values cannot become a timeval.
    if (!(d >= 0) || !std::isfinite(d) || d >= static_cast<double>(INT_MAX)) {
        xlog(XLOG_DEBUG, "%s: invalid timevalue `%s'\n", kFn, text);
        return 0;
    }
    long secs = static_cast<long>(d);
    // Nearest microsecond: 2.3 is 2.299999999... in binary and must still
    // give 300000.
    long usecs = std::lround((d - static_cast<double>(secs)) * 1000000.0);
    // Rounding can reach a full second: 1.9999999 gives 1 s and 1000000 us, which must become 2 s
    // and 0.
    if (usecs >= 1000000) {
        secs += 1;
        usecs -= 1000000;
    }
    if (tv != nullptr) {
        tv->tv_sec = secs;
        tv->tv_usec = usecs;
    }
    xlog(XLOG_DEBUG2, "%s: parsed `%s' into %ld.%06ld\n", kFn, text, secs, usecs);
    return 1;
}

void fail_invalidoption(const char *program, const char *option) {
    printf("Invalid option %s\n", option != nullptr ? option : "");
    printf("Run \"%s --help\" for more information on options.\n", program != nullptr ? program : "");
}

void checkarg(const char *option, int index, int argc) {
    // The argument would be at index + 1, which has to lie inside argv; otherwise the process ends
    // here with status 1.
    if (index + 1 >= argc) {
        printf("Option %s requires an argument.\n", option != nullptr ? option : "");
        fflush(stdout);
        exit(1);
    }
}

int stty_getwinsize(int *rows, int *cols) {
    struct winsize ws {};
    // Fails when standard output is not a terminal; rows and cols then keep their values.
    int r = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
    if (r == 0) {
        if (rows != nullptr) *rows = ws.ws_row;
        if (cols != nullptr) *cols = ws.ws_col;
    }
    return r;
}

// Sum of the bytes modulo 256: "AB" is 65 + 66 = 131. A negative len means strlen; an explicit one
// also counts NUL bytes.
int calc_checksum(const char *p, int len) {
    if (p == nullptr) return 0;
    size_t n = len < 0 ? strlen(p) : static_cast<size_t>(len);
    unsigned sum = 0;
    for (size_t k = 0; k < n; ++k) sum += static_cast<unsigned char>(p[k]);
    return static_cast<int>(sum & 0xff);
}

int append_checksum(vbuf_t *v, int offset) {
    if (v == nullptr) return 0;
    int len = vbuf_length(v);
    if (offset < 0) offset = 0;
    // The sum is taken before the digits are appended, so they are not part of it. An offset at or
    // past the end gives "00".
    int sum = offset < len ? calc_checksum(vbuf_tostring(v) + offset, len - offset) : 0;
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", sum);
    return vbuf_append2(v, hex, 2);
}

void swap_2bytes(uint16_t *p) {
    // *p is promoted to int before the shift, and the cast drops the bits above 16: 0x1234 becomes
    // 0x3412.
    if (p != nullptr) *p = static_cast<uint16_t>((*p >> 8) | (*p << 8));
}

void swap_4bytes(uint32_t *p) {
    if (p != nullptr) *p = __builtin_bswap32(*p);
}

}  // extern "C"
