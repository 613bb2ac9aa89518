/*
 * Checks clock readings, time stamps in the forms of several protocols, the validity period octet,
 * timeval arithmetic, and helpers for directories, checksums and command lines. The calendar tests
 * run in a fixture that sets a time zone first, at UTC+01:00 unless a test picks another, because
 * stamps are written and parsed as local time. The environment, the fake clock, the time offset
 * and the zavdir pointer are shared by the whole process, so the fixtures save or reset them
 * around each test. Expected values are mostly worked out by hand, with round trips added for time
 * stamps and validity octets.
 */
#include "base/xtime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "base/oqathread.h"
#include "base/protocol.h"
#include "support/fakeclock.h"
#include "support/tmpdir.h"

// The test program's own wall clock (the library's xtime_getsecs is weak so
// that the tests' clock replaces it).  0 means the real clock.
static zavtest::FakeClock g_fake_now;

namespace {

using zavtest::TmpDir;

// 2025-03-05 13:07:09 UTC, i.e. 14:07:09 at UTC+01:00.
constexpr time_t kMarch5 = 1741180029;
// Central European rules, as Europe/Berlin, without needing tzdata.
constexpr const char *kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Runs each test in a chosen time zone and restores the process's zone,
// clock and offset afterwards.
class TimeZoned : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // The text is copied because a later setenv may invalidate the pointer from getenv.
        if (had_tz_) saved_tz_ = tz;
        // In POSIX zone strings the sign is reversed: CET-1 is one hour east of UTC.
        zone("CET-1");  // UTC+01:00 all year
    }
    void TearDown() override {
        if (had_tz_) {
            // had_tz_ keeps an unset TZ apart from an empty one, and tzset must follow either
            // change for the C library to pick it up.
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        g_fake_now = 0;
        set_time_offset(0);
    }
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // Formats t into a fresh buffer in the zone now in force. A null tz leaves the zone suffix to
    // calc_prototime.
    static std::string stamp(time_t t, int protocol, const char *tz = nullptr, int flags = 0) {
        vbuf_t v;
        vbuf_init0(&v);
        calc_prototime(&v, t, protocol, tz, flags);
        std::string s(vbuf_tostring(&v), vbuf_length(&v));
        vbuf_freeptr(&v);
        return s;
    }

    bool had_tz_ = false;
    std::string saved_tz_;
};

using Clock = TimeZoned;
using ProtoTime = TimeZoned;

TEST_F(Clock, OffsetShiftsTimeStampsButNotDeadlines) {
    g_fake_now = kMarch5;
    ASSERT_EQ(xgetsecs2("test"), kMarch5);

    set_time_offset(60 * 60);  // TIME_OFFSET 60 minutes
    EXPECT_EQ(xgetsecs2("test"), kMarch5 + 3600);

    vbuf_t v;
    vbuf_init0(&v);
    // A time of 0 stands for now: 13:07:09 UTC on the fake clock, plus an hour for the zone and an
    // hour for the offset, is 15:07:09.
    gettimestamp(&v, 0);
    EXPECT_STREQ(vbuf_tostring(&v), "20250305150709");
    vbuf_freeptr(&v);

    // gettimeofday-based readings carry the offset too.
    time_t secs = 0;
    long usecs = -1, msecs = -1;
    ASSERT_EQ(xgettime2(&secs, &usecs), 0);
    // These readings use the real clock, not the fake one, so they are compared with time() and
    // allowed two seconds of slack.
    time_t real = time(nullptr);
    EXPECT_GE(secs, real + 3600 - 2);
    EXPECT_LE(secs, real + 3600 + 2);
    EXPECT_GE(usecs, 0);
    EXPECT_LT(usecs, 1000000);
    ASSERT_EQ(xgettime(&secs, &msecs), 0);
    EXPECT_GE(msecs, 0);
    EXPECT_LT(msecs, 1000);

    // A deadline two seconds away stays two seconds away.
    deadline_t d;
    // The unit is a tenth of a second, so 20 is two seconds. Some time passes before the reading,
    // so one whole second plus a fraction is accepted. If the hour's offset entered just one of
    // the two readings, the result would be far out of this range.
    deadline_init(20, &d);
    struct timeval left {};
    deadline_remains(&d, &left);
    EXPECT_GE(left.tv_sec, 1);
    EXPECT_LE(left.tv_sec, 2);
}

TEST_F(Clock, PauseZeroReturnsAtOnce) {
    struct timeval a {}, b {}, d {};
    gettimeofday(&a, nullptr);
    xpause(0);
    xpause(-5);
    xpause(20);
    gettimeofday(&b, nullptr);
    tv_diff(&a, &b, &d);
    // xpause counts milliseconds, so 20 must take at least 20000 microseconds. There is no upper
    // bound, because a busy machine may sleep longer.
    EXPECT_GE(d.tv_sec * 1000000 + d.tv_usec, 20000);
}

TEST_F(ProtoTime, FormsOfEachProtocol) {
    // UCP puts the day first and CIMD2 the year. SMPP adds a tenths digit and the zone in quarter
    // hours: 004+ is a 0 and then 04+, one hour east. A given zone replaces that suffix without
    // shifting the time digits. GSM swaps the two digits of each pair, so 25 03 05 becomes 52 30
    // 50, and its zone is 00 when none is given.
    const struct {
        int protocol;
        const char *tz;
        int flags;
        const char *want;
    } cases[] = {
        {PROTOCOL_UCP, nullptr, 0, "0503251407"},
        {PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS, "050325140709"},
        {PROTOCOL_CIMD2, nullptr, 0, "250305140709"},
        {PROTOCOL_SMPP, nullptr, 0, "250305140709004+"},
        {PROTOCOL_SMPP, "", 0, "250305140709004+"},
        {PROTOCOL_SMPP, "08-", 0, "250305140709008-"},
        {PROTOCOL_GSM, nullptr, 0, "52305041709000"},
        {PROTOCOL_GSM, "40", 0, "52305041709040"},
        {PROTOCOL_NONE, nullptr, 0, "2025-03-05 14:07:09"},
        {PROTOCOL_HTTP, nullptr, 0, "2025-03-05 14:07:09"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stamp(kMarch5, c.protocol, c.tz, c.flags), c.want)
            << connector_getprotocolstr(c.protocol) << " tz " << (c.tz ? c.tz : "null");
    }
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "x");
    // Both calls return the buffer's total length, not what they added: 1 + 12 = 13, then 13 + 14
    // = 27.
    EXPECT_EQ(calc_prototime(&v, kMarch5, PROTOCOL_CIMD2, nullptr, 0), 13);  // appends
    EXPECT_EQ(gettimestamp(&v, kMarch5), 27);
    EXPECT_STREQ(vbuf_tostring(&v), "x25030514070920250305140709");
    vbuf_freeptr(&v);
    EXPECT_EQ(calc_prototime(nullptr, kMarch5, PROTOCOL_UCP, nullptr, 0), 0);
}

TEST_F(ProtoTime, SmppZoneInQuarterHours) {
    // The suffix is the distance from UTC divided by 15 minutes, then the sign: 5 h 30 min is 330
    // / 15 = 22. Names in angle brackets show the true sign, and the offset after them is reversed
    // as POSIX requires.
    const struct {
        const char *tz;
        const char *suffix;
    } cases[] = {
        {"UTC0", "00+"},
        {"CET-1", "04+"},
        {"<+0530>-5:30", "22+"},
        {"<+1345>-13:45", "55+"},
        {"<-0330>3:30", "14-"},
        {"EST5", "20-"},
        {"<-0020>0:20", "01-"},  // -20 minutes: truncated to one quarter
        {"<+0010>-0:10", "00+"},
    };
    for (const auto &c : cases) {
        zone(c.tz);
        std::string s = stamp(kMarch5, PROTOCOL_SMPP);
        // This must be an ASSERT, since substr(13) would throw on a shorter string. Position 13 is
        // just after twelve date digits and the tenths digit.
        ASSERT_EQ(s.size(), 16u) << c.tz;
        EXPECT_EQ(s.substr(13), c.suffix) << c.tz;
    }
}

TEST_F(ProtoTime, SmppRelativePeriods) {
    // The seconds are split into years, months, days, hours, minutes and seconds, largest unit
    // first. 32140799 is one second short of a 372-day year, which gives 11 months, 30 days and
    // 23:59:59. Bit 31 and above are dropped, so adding 0x80000000 changes nothing.
    const struct {
        time_t secs;
        const char *want;
    } cases[] = {
        {93784, "000001020304000R"},       // 1 day 2 h 3 min 4 s
        {0, "000000000000000R"},
        {59, "000000000059000R"},
        {2678400, "000100000000000R"},     // a month is 31 days
        {32140800, "010000000000000R"},    // a year is 372 days
        {32140799, "001130235959000R"},   // 11 months 30 days 23:59:59
        {0x7fffffff, "660924031407000R"},  // the largest: low 31 bits
        {static_cast<time_t>(0x80000000) + 93784, "000001020304000R"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stamp(c.secs, PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE), c.want) << c.secs;
    }
}

TEST_F(ProtoTime, ParseHandComputedVectors) {
    // The texts are local times at UTC+01:00, so 14:07 is 13:07 UTC. Forms whose seconds are
    // missing or not read land on the full minute, 9 seconds before kMarch5. The SMPP zone suffix
    // doesn't alter the result. Failure is reported as 0; the 1970 case uses 02:00 local time,
    // which is 3600 and can't be mistaken for it.
    const struct {
        int protocol;
        const char *text;
        time_t want;
    } cases[] = {
        {PROTOCOL_SMPP, "250305140709000+", kMarch5 - 9},  // seconds are not read
        {PROTOCOL_SMPP, "2503051407", kMarch5 - 9},
        {PROTOCOL_SMPP, "20250305140709", kMarch5},
        {PROTOCOL_SMPP, "19991231230000", 946677600},      // four-digit 1999 kept
        {PROTOCOL_UCP, "050325140709", kMarch5},
        {PROTOCOL_UCP, "0503251407", kMarch5 - 9},         // the ten-digit form UCP writes
        {PROTOCOL_CIMD2, "250305140709", kMarch5},
        {PROTOCOL_NONE, "2025-03-05 14:07:09", kMarch5},
        {PROTOCOL_NONE, "1999-12-31 23:00:00", 946677600},
        // Two-digit years: 00..69 are 20xx, 70..99 are 19xx.
        {PROTOCOL_CIMD2, "691231235959", 3155756399},
        {PROTOCOL_CIMD2, "700101020000", 3600},
        {PROTOCOL_CIMD2, "991231230000", 946677600},
        {PROTOCOL_CIMD2, "000101000000", 946681200},
        // Not enough fields.
        {PROTOCOL_CIMD2, "2503051407", 0},
        {PROTOCOL_UCP, "05032514", 0},
        {PROTOCOL_SMPP, "25030514", 0},
        {PROTOCOL_NONE, "2025-03-05", 0},
        {PROTOCOL_CIMD2, "", 0},
        {PROTOCOL_SMPP, "garbage", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(calc_parsetime(c.text, c.protocol), c.want)
            << connector_getprotocolstr(c.protocol) << " `" << c.text << "'";
    }
    EXPECT_EQ(calc_parsetime(nullptr, PROTOCOL_UCP), 0);
}

TEST_F(ProtoTime, RoundTripAcrossZonesAndDaylightSaving) {
    // In the Berlin zone the autumn instant is 02:01:01 local time, which happens twice that
    // night. The expected result is the second one, in winter time.
    const time_t instants[] = {
        kMarch5,
        1752573600,  // 2025-07-15 10:00:00 UTC (summer)
        1765796400,  // 2025-12-15 11:00:00 UTC (winter)
        1743296399,  // 2025-03-30 00:59:59 UTC, one second before the spring change
        1761440461,  // 2025-10-26 01:01:01 UTC, just after the autumn change
        946684799,   // 1999-12-31 23:59:59 UTC
    };
    for (const char *tz : {"CET-1", kBerlin, "<+0530>-5:30", "<-0330>3:30", "UTC0"}) {
        zone(tz);
        for (time_t t : instants) {
            // Ten-digit UCP stamps carry no seconds and SMPP seconds aren't read back, so those
            // two forms return the start of the minute. The zones used are whole minutes away from
            // UTC, so rounding in UTC is the same as rounding in local time.
            time_t minute = t - t % 60;
            EXPECT_EQ(calc_parsetime(stamp(t, PROTOCOL_CIMD2).c_str(), PROTOCOL_CIMD2), t) << tz;
            EXPECT_EQ(calc_parsetime(stamp(t, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS).c_str(),
                                     PROTOCOL_UCP), t) << tz;
            EXPECT_EQ(calc_parsetime(stamp(t, PROTOCOL_UCP).c_str(), PROTOCOL_UCP), minute) << tz;
            EXPECT_EQ(calc_parsetime(stamp(t, PROTOCOL_SMPP).c_str(), PROTOCOL_SMPP), minute) << tz;
            EXPECT_EQ(calc_parsetime(stamp(t, PROTOCOL_NONE).c_str(), PROTOCOL_NONE), t) << tz;
        }
    }
}

// The daylight-saving flag comes from the parsed date, not from "now".
TEST_F(ProtoTime, DaylightSavingFollowsTheParsedDate) {
    zone(kBerlin);
    g_fake_now = 1752000000;  // 2025-07-08, summer time
    // Noon in December is 11:00 UTC. Taking the summer flag from the July clock would give 10:00
    // UTC, 3600 seconds too early.
    EXPECT_EQ(calc_parsetime("251215120000", PROTOCOL_CIMD2), 1765796400);
    g_fake_now = 1765796400;  // December, winter time
    EXPECT_EQ(calc_parsetime("250715120000", PROTOCOL_CIMD2), 1752573600);
    // 180 days before mid-December is in June, so the shifted "now" is in summer again while the
    // parsed date is in winter.
    set_time_offset(-180 * 24 * 3600);  // an offset moving "now" across a change
    EXPECT_EQ(calc_parsetime("251215120000", PROTOCOL_CIMD2), 1765796400);
}

TEST(ValidityPeriod, OctetToSeconds) {
    // The octet has four ranges: up to 143 in steps of 5 minutes, (o + 1) * 300; up to 167 in half
    // hours above 12 hours; up to 196 in days, o - 166; then weeks, o - 192. So 144 is 43200 +
    // 1800 = 45000, and 197 is 5 weeks. Values outside 0 to 255 give 0.
    const struct {
        int octet;
        long secs;
    } cases[] = {
        {0, 300},        {1, 600},         {11, 3600},       {143, 43200},   {144, 45000},
        {167, 86400},    {168, 172800},    {196, 2592000},   {197, 3024000}, {255, 38102400},
        {-1, 0},         {256, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(gsm340_parsevp(c.octet), c.secs) << c.octet;
}

TEST(ValidityPeriod, SecondsToOctet) {
    // Times between two steps round down: 88200 is 24.5 hours, and since the next step after one
    // day is two days, it stays at 167. Below 600 the result is 0, also for zero and negative
    // times, and anything above 63 weeks stays at 255.
    const struct {
        long secs;
        int octet;
    } cases[] = {
        {-5, 0},          {0, 0},           {599, 0},          {600, 1},
        {3600, 11},       {43199, 142},     {43200, 143},      {44999, 143},
        {45000, 144},     {86399, 166},     {86400, 167},      {88200, 167},
        {172799, 167},    {172800, 168},    {2592000, 196},    {2678399, 196},
        {2678400, 196},   {3023999, 196},   {3024000, 197},    {38102400, 255},
        {38707200, 255},  {1000000000, 255},
    };
    for (const auto &c : cases) EXPECT_EQ(gsm340_calcvp(c.secs), c.octet) << c.secs;
}

// Every octet's period maps back to that octet, and around every boundary
// the octet chosen is the largest whose period does not exceed the time.
TEST(ValidityPeriod, LargestOctetNotExceedingAroundEveryBoundary) {
    for (int o = 1; o <= 255; ++o) {
        long p = gsm340_parsevp(o);
        // The periods must rise strictly, or two octets would share a period and the mapping back
        // couldn't be exact. The loop starts at 1 because it looks at o - 1.
        ASSERT_GT(p, gsm340_parsevp(o - 1)) << o;
        EXPECT_EQ(gsm340_calcvp(p), o);
        for (long s : {p - 1, p, p + 1}) {
            int got = gsm340_calcvp(s);
            // The one value here below 600 is 599, from o = 1, and it must map to octet 0.
            if (s < 600) {
                EXPECT_EQ(got, 0) << s;
                continue;
            }
            EXPECT_LE(gsm340_parsevp(got), s) << s;
            // 255 has no successor: gsm340_parsevp(256) returns 0, so the comparison would fail
            // there.
            if (got < 255) {
                EXPECT_GT(gsm340_parsevp(got + 1), s) << s;
            }
        }
    }
}

TEST(TimeValue, CompareDiffAdd) {
    struct timeval a {}, b {}, d {};
    // tv_assign takes milliseconds and tv_assign2 microseconds.
    tv_assign(&a, 5, 900);   // 5.9 s
    tv_assign2(&b, 7, 100000);  // 7.1 s
    EXPECT_EQ(a.tv_usec, 900000);
    // The result is the second time minus the first. In a negative result both fields are
    // negative, so -1.2 s is -1 and -200000 rather than -2 and 800000. A null time counts as zero.
    tv_diff(&a, &b, &d);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_usec, 200000);
    tv_diff(&b, &a, &d);
    EXPECT_EQ(d.tv_sec, -1);
    EXPECT_EQ(d.tv_usec, -200000);
    tv_diff(nullptr, &b, &d);
    EXPECT_EQ(d.tv_sec, 7);
    EXPECT_EQ(d.tv_usec, 100000);
    tv_diff(&b, nullptr, &d);
    EXPECT_EQ(d.tv_sec, -7);
    EXPECT_EQ(d.tv_usec, -100000);

    EXPECT_EQ(tv_compare(&a, &b), -1);
    EXPECT_EQ(tv_compare(&b, &a), 1);
    struct timeval c = a;
    c.tv_usec = 100000;
    // With equal seconds the result is the difference in microseconds, 900000 - 100000, so callers
    // may rely on its sign but not on a value of 1.
    EXPECT_EQ(tv_compare(&a, &c), 800000);
    EXPECT_EQ(tv_compare(&a, &a), 0);
    EXPECT_EQ(tv_compare(nullptr, &a), -1);
    EXPECT_EQ(tv_compare(&a, nullptr), 1);

    // The sum is stored in the first argument, and 900000 + 100000 microseconds carry into the
    // seconds: 5 + 7 + 1 = 13.
    tv_add(&a, &b);  // 5.9 + 7.1
    EXPECT_EQ(a.tv_sec, 13);
    EXPECT_EQ(a.tv_usec, 0);
    tv_add(&a, nullptr);
    EXPECT_EQ(a.tv_sec, 13);
}

TEST(TimeValue, Parse) {
    const struct {
        const char *text;
        int ok;
        long secs, usecs;
    } cases[] = {
        {"1.25", 1, 1, 250000}, {"0", 1, 0, 0},         {"2.3", 1, 2, 300000},
        {"0.000001", 1, 0, 1},  {"1.9999999", 1, 2, 0}, {"30", 1, 30, 0},
        {"-1", 0, 0, 0},        {"abc", 0, 0, 0},       {"", 0, 0, 0},
        {"nan", 0, 0, 0},       {"inf", 0, 0, 0},       {"1e20", 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The -9 presets show that a rejected text leaves the seconds untouched. Accepted values
        // are rounded to the nearest microsecond, with a carry if needed: 1.9999999 becomes 2 and
        // 0.
        struct timeval tv {-9, -9};
        EXPECT_EQ(tv_parse(&tv, c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(tv.tv_sec, c.secs) << c.text;
            EXPECT_EQ(tv.tv_usec, c.usecs) << c.text;
        } else {
            EXPECT_EQ(tv.tv_sec, -9) << c.text;
        }
    }
    struct timeval tv {};
    EXPECT_EQ(tv_parse(&tv, nullptr), 0);
}

// Points the global zavdir at a temporary directory for the length of a test. TearDown runs before
// the members are destroyed, so the old pointer is back before tmp_ goes away.
class Directories : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = zavdir;
        zavdir = const_cast<char *>(tmp_.path().c_str());
        const char *env = getenv("ZAVDIR");
        had_env_ = env != nullptr;
        if (had_env_) env_ = env;
    }
    void TearDown() override {
        zavdir = saved_;
        if (had_env_) {
            setenv("ZAVDIR", env_.c_str(), 1);
        } else {
            unsetenv("ZAVDIR");
        }
    }
    static bool is_dir(const std::string &p, mode_t *mode = nullptr) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        // The mask drops the file type and keeps the permission bits, so a caller can compare with
        // 0700. The mode is written when p is a directory and left alone otherwise.
        if (mode) *mode = st.st_mode & 07777;
        return true;
    }
    // Takes over a string returned by the library: copies it, then releases it with oqa_free. Null
    // turns into "(null)", so a failed call can be compared like any other result.
    static std::string take(char *p) {
        std::string s = p ? p : "(null)";
        oqa_free(p);
        return s;
    }

    TmpDir tmp_;
    char *saved_ = nullptr;
    bool had_env_ = false;
    std::string env_;
};

TEST_F(Directories, BaseDirectoryFromEnvironment) {
    setenv("ZAVDIR", "/srv/x", 1);
    EXPECT_EQ(take(zavdir_init()), "/srv/x");
    unsetenv("ZAVDIR");
    EXPECT_EQ(take(zavdir_init()), "/etc/zav");
    setenv("ZAVDIR", "", 1);
    EXPECT_EQ(take(zavdir_init()), "/etc/zav");
    // zavdir_get still returns the fixture's path, because zavdir_init hands back its string
    // without storing it in zavdir.
    EXPECT_EQ(std::string(zavdir_get()), tmp_.path());
}

TEST_F(Directories, SpoolDirectoryIsMadeAndProbed) {
    mode_t mode = 0;
    // A relative name is placed under zavdir, null or an empty name means "spool" there, and an
    // absolute path is used as it stands. A directory that has to be made is open to its owner
    // alone.
    EXPECT_EQ(take(spooldir_init_path("data")), tmp_.file("data"));
    EXPECT_TRUE(is_dir(tmp_.file("data"), &mode));
    EXPECT_EQ(mode, 0700u);

    EXPECT_EQ(take(spooldir_init_path(nullptr)), tmp_.file("spool"));
    EXPECT_EQ(take(spooldir_init_path("")), tmp_.file("spool"));
    std::string abs = tmp_.file("abs");
    EXPECT_EQ(take(spooldir_init_path(abs.c_str())), abs);
    // The rmdir after this succeeds just when the directory is empty, which is how a leftover
    // probe file would be noticed.
    EXPECT_EQ(take(spooldir_init_path(abs.c_str())), abs);  // existing is fine
    // No probe file is left behind.
    EXPECT_EQ(rmdir(abs.c_str()), 0);

    // Null is returned when a plain file is in the way, when the parent is missing, since one
    // level at most is made, and when the name is too long.
    tmp_.write("plainfile", "x");
    EXPECT_EQ(take(spooldir_init_path("plainfile")), "(null)");
    EXPECT_EQ(take(spooldir_init_path("missing/parent")), "(null)");
    EXPECT_EQ(take(spooldir_init_path(std::string(5000, 'a').c_str())), "(null)");
}

TEST_F(Directories, UnlinkRemovesFilesAndEmptyDirectories) {
    std::string f = tmp_.write("f", "x");
    EXPECT_EQ(oqa_unlink(f.c_str()), 0);
    EXPECT_NE(access(f.c_str(), F_OK), 0);

    std::string d = tmp_.file("d");
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(oqa_unlink(d.c_str()), 0);
    EXPECT_FALSE(is_dir(d));

    // errno is cleared first, so that ENOENT must come from this call.
    errno = 0;
    EXPECT_EQ(oqa_unlink(tmp_.file("none").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    // A directory with something in it must be refused and left in place; removal isn't recursive.
    tmp_.write("full/x", "x");
    EXPECT_EQ(oqa_unlink(tmp_.file("full").c_str()), -1);
    EXPECT_TRUE(is_dir(tmp_.file("full")));
    EXPECT_EQ(oqa_unlink(nullptr), -1);
}

TEST(Helpers, Checksum) {
    // A length of -1 means up to the terminator. With an explicit length the sum runs on past a
    // NUL byte.
    EXPECT_EQ(calc_checksum("abc", -1), (97 + 98 + 99) % 256);
    EXPECT_EQ(calc_checksum("\xff\x02", 2), 1);  // bytes are unsigned
    EXPECT_EQ(calc_checksum("a\0b", 3), (97 + 98) % 256);
    EXPECT_EQ(calc_checksum(nullptr, 3), 0);

    vbuf_t v;
    vbuf_init0(&v);
    // The literal is split because a, b and c are hex digits and would be read as part of the \x02
    // escape.
    vbuf_append(&v, "\x02" "abc");
    // The second argument is where the sum starts, here after the first byte. 97 + 98 + 99 = 294,
    // which is 38 modulo 256, or 26 in hex. The two digits are appended and the total length, 4 +
    // 2, is returned.
    EXPECT_EQ(append_checksum(&v, 1), 6);
    EXPECT_STREQ(vbuf_tostring(&v), "\x02" "abc26");
    vbuf_init(&v);
    // A UCP alert operation: checksum over everything between STX and ETX.
    vbuf_append(&v, "02/00035/O/31/0234765439845/0139/");
    append_checksum(&v, 0);
    EXPECT_STREQ(vbuf_tostring(&v), "02/00035/O/31/0234765439845/0139/A0");
    vbuf_freeptr(&v);
}

TEST(Helpers, ByteSwapAndProtocolNames) {
    uint16_t s = 0x1234;
    uint32_t l = 0x12345678;
    swap_2bytes(&s);
    swap_4bytes(&l);
    EXPECT_EQ(s, 0x3412);
    EXPECT_EQ(l, 0x78563412u);
    swap_2bytes(nullptr);

    // Numbers without a name give "UNK" instead of null, so the result can be printed without a
    // check, as the messages in the time stamp tests do.
    EXPECT_STREQ(connector_getprotocolstr(PROTOCOL_CIMD2), "CIMD2");
    EXPECT_STREQ(connector_getprotocolstr(12), "cdr");
    EXPECT_STREQ(connector_getprotocolstr(PROTOCOL_ROUTE), "ROUTE");
    EXPECT_STREQ(connector_getprotocolstr(21), "UNK");
    EXPECT_STREQ(connector_getprotocolstr(-1), "UNK");
}

TEST(Helpers, CommandLineChecks) {
    testing::internal::CaptureStdout();
    // The text goes to stdout, which is captured here, and the function returns to its caller.
    fail_invalidoption("zavd", "--bogus");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid option --bogus\nRun \"zavd --help\" for more information on options.\n");
    checkarg("--seqno", 1, 3);  // an argument follows: returns
    // Position 2 of 3 is the last argument, so no value follows the option and checkarg exits with
    // status 1. EXPECT_EXIT runs the call in a child process, which keeps the test program alive.
    EXPECT_EXIT(checkarg("--seqno", 2, 3), testing::ExitedWithCode(1), "");
    int rows = -7, cols = -7;
    // Whether there is a terminal depends on how the tests are run, so just the failing case has a
    // fixed expectation.
    if (stty_getwinsize(&rows, &cols) != 0) {
        EXPECT_EQ(rows, -7);  // not a terminal: untouched
    }
}

}  // namespace
