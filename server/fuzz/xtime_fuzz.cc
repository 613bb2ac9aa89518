// Fuzz harness for protocol time stamps, relative validity periods and
// time values.  Runs in UTC so that every local time exists once.  The first
// byte picks the protocol (4 UCP, 6 CIMD2, 8 SMPP, 10 GSM, 0 any other) and
// the flags; the rest is parsed as a time stamp and as a time value, and
// its first eight bytes also give a time (1970 to 2069) that is written in
// the protocol's form and must read back to itself (to the minute where the
// form or the parser drops the seconds).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/xtime.h"
#include "fuzz_support.h"

namespace {

using fuzz::check;

const int kProtocols[] = {4, 6, 8, 10, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool utc = [] {
        setenv("TZ", "UTC", 1);
        tzset();
        return true;
    }();
    (void)utc;
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    const int protocol = kProtocols[(ctl & 7) % 5];
    const int flags = (ctl >> 3) & 3;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    text = text.c_str();

    (void)calc_parsetime(text.c_str(), protocol);
    struct timeval tv = {-5, -5};
    if (tv_parse(&tv, text.c_str()) == 1) {
        check(tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000);
    } else {
        check(tv.tv_sec == -5 && tv.tv_usec == -5);
    }

    uint64_t raw = 0;
    for (size_t i = 1; i < size && i <= 8; ++i) raw = raw << 8 | data[i];
    const time_t secs = static_cast<time_t>(raw % 3155760000ULL);  // 1970-01-01 .. 2069-12-31
    vbuf_t v;
    vbuf_init0(&v);
    calc_prototime(&v, secs, protocol, nullptr, flags);
    const std::string stamp(vbuf_notnull(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    check(stamp.size() == strlen(stamp.c_str()));
    const time_t back = calc_parsetime(stamp.c_str(), protocol);
    if (protocol == 6 || protocol == 0 || (protocol == 4 && (flags & PROTOTIME_SECONDS))) {
        check(back == secs);
    } else if (protocol == 8 && !(flags & PROTOTIME_RELATIVE)) {
        check(back == secs - secs % 60);
    }

    const int octet = ctl;
    const long period = gsm340_parsevp(octet);
    check(period >= 300 && gsm340_calcvp(period) == octet);
    const long any = static_cast<long>(raw % 50000000);
    const int vp = gsm340_calcvp(any);
    check(vp >= 0 && vp <= 255 && (any < 600 || gsm340_parsevp(vp) <= any));
    return 0;
}
