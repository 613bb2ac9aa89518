// Readers of MM7, PAP, SI and SL documents and XML Schema dates: dateTime
// values with and without offsets read the same whatever the server's time
// zone (DST included), durations and their rules and limits, date plus
// duration across month ends and leap years; request fields into the MMS
// and its queue entry; hostile documents (entities, external DTDs that
// would be fetched, deep nesting, wrong roots, faults) refused with the
// status the peer is answered with.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/engine_env.h"
#include "support/fakeclock.h"
#include "web/mms.h"
#include "web/mms_support.h"
#include "web/mmsxml.h"

namespace {

// Both pointers are initialised in the order written, before any test of the program runs, so the
// file environment is registered ahead of the engine one. The pointers themselves are not used
// again; only the registration matters.
const auto *const kEnv = zavtest::add_file_environment(new mmstest::Environment);
const auto *const kEngineEnv = zavtest::add_engine_environment();

using mmstest::kNow;
using mmstest::Mms;
using mmstest::Qe;

// Gives each case an entry of its own, so that options written by one document cannot satisfy the
// checks of the next. It carries an id and nothing else, and an option found later was therefore
// put there by the parser.
Qe new_qe() {
    Qe q(qe_create());
    qe_option_add(q.get(), ZRP_KEY_ID, "1");
    return q;
}

// Parses a document on construction and holds the outcome for the checks. The entry is only
// borrowed through a raw pointer, so the tests declare the Qe before the Parsed, which makes it
// outlive the parse result. A null entry is used for replies and for documents whose queue options
// are not checked.
struct Parsed {
    parseinfo_t info{};
    Mms mms;
    int rc = 0;
    // papstatus is the value the parse starts from, and it influences the outcome. With 1000 a
    // document holding no PAP result can still return 0, while with PAP_STATUS_NONE the same
    // document is an error, as the root tests further down show.
    Parsed(const std::string &doc, QE *qe, int papstatus = 1000) {
        info.qe = qe;
        info.papstatus = papstatus;
        rc = mms_parse_xml(doc.data(), static_cast<int>(doc.size()), &info);
        // The MMS is taken over even when rc is -1, because some refused documents still leave one
        // behind. Without this step those cases would have no owner for it.
        mms.reset(info.mms);
    }
    // The body runs before the members are destroyed, so the parse info is cleared while the MMS
    // it still points to is alive.
    ~Parsed() { parseinfo_clear(&info); }
};

// Runs the body with the server in another time zone.
class ZoneGuard {
public:
    // TZ belongs to the whole process, so guards must end in the reverse order of their creation,
    // which block scope ensures. No other thread should be working with local time meanwhile.
    explicit ZoneGuard(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        // The old value is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        if (had_) saved_ = old;
        setenv("TZ", tz, 1);
        // Changing the environment alone does not reliably reach the C library's zone data; tzset
        // makes it read TZ again. The destructor needs the same call after restoring.
        tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again and not set to an empty string.
    ~ZoneGuard() {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

// The head leaves Envelope and Body open and kEnvTail closes them, so any body must go between the
// two. The env prefix is bound here, which lets the fault bodies below use env:Fault without
// declaring it. The header's T1 is the transaction id expected in the MMS later.
const std::string kEnvHead =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<env:Header><mm7:TransactionID xmlns:mm7=\"urn:x\">T1</mm7:TransactionID></env:Header><env:Body>";
const std::string kEnvTail = "</env:Body></env:Envelope>";

// The default namespace declared on SubmitReq covers the inner elements too, so callers pass them
// without a prefix. The result begins with a 21-character XML declaration, which tests that insert
// a DOCTYPE cut off with substr(21).
std::string submitreq(const std::string &inner) {
    return kEnvHead + "<SubmitReq xmlns=\"urn:x\"><MM7Version>5.3.0</MM7Version>" + inner + "</SubmitReq>" + kEnvTail;
}

// ---- dates ----------------------------------------------------------------

TEST(MmsXmlTime, DateTimesInAnyServerZone) {
    const struct {
        const char *text;
        // Refusal is -1, so 0 has to stay a valid answer: the 1970 row checks that the epoch is
        // not taken for an error. The first three rows name one instant, as 14:00 at +02:00 and
        // 07:30 at -04:30 are both 12:00 UTC.
        time_t want;
    } cases[] = {
        {"2025-07-01T12:00:00Z", 1751371200},
        {"2025-07-01T14:00:00+02:00", 1751371200},
        {"2025-07-01T07:30:00-04:30", 1751371200},
        {"2025-07-01T12:00:00", 1751371200},         // no zone: UTC
        {"2025-07-01T12:00:00.250Z", 1751371200},    // fraction dropped
        {" 2025-07-01T12:00:00Z\n", 1751371200},     // white space collapsed
        {"2025-03-30T01:30:00Z", 1743298200},        // Berlin's spring-forward hour
        {"2025-10-26T00:30:00Z", 1761438600},        // Berlin's repeated hour
        {"2024-02-29T00:00:00Z", 1709164800},        // leap day
        {"2000-02-29T23:59:59Z", 951868799},         // divisible by 400
        {"1970-01-01T00:00:00Z", 0},
        {"2100-02-29T00:00:00Z", -1},                // not a leap year
        {"2023-02-29T00:00:00Z", -1},
        {"2025-13-01T00:00:00Z", -1},
        {"2025-07-01T12:00:00+02", -1},
        {"2025-07-01T12:00:00 CET", -1},
        {"2025-07-01T12:00", -1},
        {"2025-07-01", -1},
        {"25-07-01T12:00:00Z", -1},
        {"", -1},
        {"garbage", -1},
    };
    // Three kinds of zone are needed: no offset, whole hours with DST, and an offset that includes
    // a half hour. A reader that went through local time would be wrong in at least one of them.
    for (const char *tz : {"UTC", "Europe/Berlin", "America/St_Johns"}) {
        ZoneGuard zone(tz);
        for (const auto &k : cases) EXPECT_EQ(xml_parse_time(k.text), k.want) << tz << " " << k.text;
    }
    // The broken-down time comes back in UTC and not in the offset of the text, hence hour 12 for
    // 14:00+02:00. The usual struct tm conventions apply: month 6 is July and year 125 is 2025.
    struct tm tm{};
    EXPECT_EQ(xml_parse_time2("2025-07-01T14:00:00+02:00", &tm), 1751371200);
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_mon, 6);
    EXPECT_EQ(tm.tm_year, 125);
}

TEST(MmsXmlDuration, FieldsRulesAndLimits) {
    const struct {
        const char *text;
        int rc;
        // For a duration the tm fields are plain counts, without the usual bases: P1Y2M gives year
        // 1 and month 2, not 1901 and March. M means months before the T and minutes after it. A
        // leading minus negates each field, so -P1DT2H gives day -1 and hour -2. A count of
        // 1000000 is accepted and 1000001 is refused.
        int y, mo, d, h, mi, s;
    } cases[] = {
        {"P1Y2M3DT4H5M6S", 0, 1, 2, 3, 4, 5, 6},
        {"PT5M", 0, 0, 0, 0, 0, 5, 0},
        {"P5M", 0, 0, 5, 0, 0, 0, 0},
        {"P1.5S", -1, 0, 0, 0, 0, 0, 0},  // fraction outside the time part
        {"PT1.5S", 0, 0, 0, 0, 0, 0, 1},
        {"-P1DT2H", 0, 0, 0, -1, -2, 0, 0},
        {"P1D1M", -1, 0, 0, 0, 0, 0, 0},
        {"PT1S1M", -1, 0, 0, 0, 0, 0, 0},
        {"PT1H", 0, 0, 0, 0, 1, 0, 0},
        {"P1000000D", 0, 0, 0, 1000000, 0, 0, 0},
        {"P1000001D", -1, 0, 0, 0, 0, 0, 0},
        {"P99999999999D", -1, 0, 0, 0, 0, 0, 0},
        {"PT", -1, 0, 0, 0, 0, 0, 0},
        {"P", -1, 0, 0, 0, 0, 0, 0},
        {"P1DT", 0, 0, 0, 1, 0, 0, 0},  // T without a time: ignored
        {"P1DTT1H", -1, 0, 0, 0, 0, 0, 0},
        {"PP1D", -1, 0, 0, 0, 0, 0, 0},
        {"P1X", -1, 0, 0, 0, 0, 0, 0},
        {"P1H", -1, 0, 0, 0, 0, 0, 0},
        {"PT1D", -1, 0, 0, 0, 0, 0, 0},
        {"P1D2", -1, 0, 0, 0, 0, 0, 0},
        {"", -1, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &k : cases) {
        struct tm tm{};
        // Starts at a value the parser does not report here, so the checks for 1 (duration) and 0
        // (absolute date) prove that it was written.
        int rel = -1;
        ASSERT_EQ(xml_parse_date(k.text, &tm, &rel), k.rc) << k.text;
        // The zeros in refused rows only fill the table; the fields say nothing once parsing has
        // failed.
        if (k.rc != 0) continue;
        EXPECT_EQ(rel, 1);
        EXPECT_EQ(tm.tm_year, k.y) << k.text;
        EXPECT_EQ(tm.tm_mon, k.mo) << k.text;
        EXPECT_EQ(tm.tm_mday, k.d) << k.text;
        EXPECT_EQ(tm.tm_hour, k.h) << k.text;
        EXPECT_EQ(tm.tm_min, k.mi) << k.text;
        EXPECT_EQ(tm.tm_sec, k.s) << k.text;
    }
    // The same function also reads absolute dates. The caller must look at rel before using the
    // result, because tm_mday 1 is then a day of the month and not a count of days.
    struct tm tm{};
    int rel = -1;
    EXPECT_EQ(xml_parse_date("2025-07-01T12:00:00Z", &tm, &rel), 0);
    EXPECT_EQ(rel, 0);
    EXPECT_EQ(tm.tm_mday, 1);
}

TEST(MmsXmlDateAdd, MonthEndsLeapYearsAndCarries) {
    const struct {
        // Years and months are added first, with the day cut to the length of the new month, so 31
        // January plus P1M is 28 or 29 February and does not run into March. Days and times
        // follow: 2025-01-01 plus P1Y2M3DT4H5M6S goes to 2026-03-01, then to 2026-03-04T04:05:06.
        // A million hours is 41666 days and 16 hours, which is why that row ends at 16:00.
        const char *base, *duration, *want;
    } cases[] = {
        {"2025-01-31T10:00:00Z", "P1M", "2025-02-28T10:00:00Z"},
        {"2024-01-31T10:00:00Z", "P1M", "2024-02-29T10:00:00Z"},
        {"2000-01-31T00:00:00Z", "P1M", "2000-02-29T00:00:00Z"},
        {"1900-01-31T00:00:00Z", "P1M", "1900-02-28T00:00:00Z"},
        {"2025-12-31T23:59:59Z", "PT1S", "2026-01-01T00:00:00Z"},
        {"2025-03-01T00:00:00Z", "-P1D", "2025-02-28T00:00:00Z"},
        {"2024-03-01T00:00:00Z", "-PT1S", "2024-02-29T23:59:59Z"},
        {"2025-01-15T00:00:00Z", "-P1M", "2024-12-15T00:00:00Z"},
        {"2025-01-01T00:00:00Z", "P1Y2M3DT4H5M6S", "2026-03-04T04:05:06Z"},
        {"2025-01-01T00:00:00Z", "P1000000D", "4762-11-29T00:00:00Z"},
        {"2025-01-01T00:00:00Z", "PT1000000H", "2139-01-30T16:00:00Z"},
    };
    for (const auto &k : cases) {
        struct tm base{}, dur{}, out{};
        int rel = 0;
        // Only exactly -1 means failure. The row based in 1900 lies before the epoch and yields
        // another negative time, so a test for less than zero would reject a good date.
        ASSERT_NE(xml_parse_time2(k.base, &base), -1);
        ASSERT_EQ(xml_parse_date(k.duration, &dur, &rel), 0);
        const auto t0 = std::chrono::steady_clock::now();
        xml_dateadd(&base, &dur, &out);
        // A sanity bound, not a measure: a million days added one at a time
        // would take far longer.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        // Twenty characters and the terminator fit for four-digit years, which covers the furthest
        // result, in 4762.
        char got[32];
        strftime(got, sizeof got, "%Y-%m-%dT%H:%M:%SZ", &out);
        EXPECT_STREQ(got, k.want) << k.base << " + " << k.duration;
    }
    // Months count from 1 here, unlike tm_mon: 2 is February and 11 is November with 30 days.
    // Month 0 gives 31, the length of the December before, which suits arithmetic that steps back
    // past January. 2100 is divisible by 100 but not by 400, so its February has 28 days.
    EXPECT_EQ(maxdays(2024, 2), 29);
    EXPECT_EQ(maxdays(2100, 2), 28);
    EXPECT_EQ(maxdays(2025, 0), 31);
    EXPECT_EQ(maxdays(2025, 11), 30);
}

// ---- MM7 requests ---------------------------------------------------------

TEST(MmsXmlSubmitReq, FieldsIntoMmsAndEntry) {
    // Berlin is an hour ahead of UTC in December, so a time read as local would shift the stored
    // values by 3600 seconds.
    ZoneGuard zone("Europe/Berlin");
    Qe qe = new_qe();
    // One To element holds both a number and a mail address, and each becomes a recipient of its
    // own, in document order. The short code of the sender is padded with blanks to show that they
    // are trimmed.
    Parsed p(submitreq("<MMSRelayServerID>R1</MMSRelayServerID>"
                       "<SenderIdentification><VASPID>v</VASPID><SenderAddress><ShortCode> 1234 </ShortCode></SenderAddress></SenderIdentification>"
                       "<Recipients><To><Number>4912</Number><RFC2822Address>a@b.c</RFC2822Address></To>"
                       "<Cc><ShortCode>555</ShortCode></Cc><Bcc><Number>77</Number></Bcc></Recipients>"
                       "<MessageClass>Informational</MessageClass>"
                       "<TimeStamp>2025-12-15T13:00:00+01:00</TimeStamp>"
                       "<EarliestDeliveryTime>2025-12-15T12:30:00Z</EarliestDeliveryTime>"
                       "<ExpiryDate>P1DT1H</ExpiryDate><DeliveryReport>TRUE</DeliveryReport>"
                       "<Priority>Low</Priority><Subject>S &amp; T</Subject>"
                       "<Content href=\"cid:part1\" allowAdaptations=\"true\"/>"),
             qe.get());
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.messagetype, 128);
    EXPECT_STREQ(p.info.mm7version, "5.3.0");
    ASSERT_NE(p.mms, nullptr);
    EXPECT_STREQ(p.mms->transactionid, "T1");
    EXPECT_EQ(p.info.transactionid, nullptr);  // moved into the MMS
    EXPECT_STREQ(p.mms->from, "1234");
    // Asserted and not just expected, since the next lines read entries 0 and 1. Numbers and short
    // codes among the recipients get the /TYPE=PLMN suffix; the mail address and the sender's
    // short code stay without it.
    ASSERT_EQ(pbuf_size(p.mms->to), 2);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(p.mms->to, 0)), "4912/TYPE=PLMN");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(p.mms->to, 1)), "a@b.c");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(p.mms->cc, 0)), "555/TYPE=PLMN");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(p.mms->bcc, 0)), "77/TYPE=PLMN");
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_DESTADDRTON, 0), 6);
    EXPECT_EQ(p.mms->messageclass, 130);
    EXPECT_EQ(p.mms->priority, 128);
    // 13:00 at +01:00 is 12:00 UTC, which is kNow. The delivery time of 12:30 UTC is therefore
    // 1800 seconds later.
    EXPECT_EQ(qe_option_gettime(qe.get(), ZRP_KEY_SENDERTS, 0), kNow);
    EXPECT_EQ(qe_option_gettime(qe.get(), ZRP_KEY_DELTIME, 0), kNow + 1800);
    // P1DT1H is 86400 + 3600 = 90000 seconds. The text of the duration is kept in the MMS as well,
    // beside the computed validity in the entry.
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), 90000);  // from the TimeStamp
    EXPECT_STREQ(p.mms->expirydate, "P1DT1H");
    // Upper-case TRUE counts as true in an MM7 request. The PAP attribute progress-notes-requested
    // is stricter and refuses the same spelling.
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_DLR, 0), 1);
    EXPECT_STREQ(qe_option_get(qe.get(), ZRP_KEY_SUBJECT), "S & T");
    EXPECT_STREQ(qe_option_get(qe.get(), ZRP_KEY_MMS_RELAY_SERVER_ID), "R1");
    // The cid: scheme is removed, leaving the bare id of the content part.
    EXPECT_STREQ(p.info.contentid, "part1");
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_MMS);
    EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_MSGSUBTYPE, 0), 128);
}

TEST(MmsXmlSubmitReq, ExpiryForms) {
    const struct {
        const char *inner;
        // Validity is stored as seconds from now, and a moment already past becomes 0, not a
        // negative number. A duration runs from the TimeStamp if there is one: 11:00 plus PT2H is
        // 13:00, which is 3600 seconds after the test's 12:00. Without a TimeStamp it runs from
        // now.
        int vp;
    } cases[] = {
        {"<ExpiryDate>2025-12-16T12:00:00Z</ExpiryDate>", 86400},  // absolute, UTC
        {"<ExpiryDate>2025-12-16T12:00:00+01:00</ExpiryDate>", 82800},
        {"<ExpiryDate>PT1H</ExpiryDate>", 3600},                     // from now
        {"<ExpiryDate>2025-12-01T00:00:00Z</ExpiryDate>", 0},        // past
        {"<TimeStamp>2025-12-15T11:00:00Z</TimeStamp><ExpiryDate>PT2H</ExpiryDate>", 3600},
    };
    for (const char *tz : {"UTC", "Europe/Berlin"}) {
        ZoneGuard zone(tz);
        for (const auto &k : cases) {
            Qe qe = new_qe();
            Parsed p(submitreq(k.inner), qe.get());
            ASSERT_EQ(p.rc, 0) << k.inner;
            // The default of -1 tells an option that was not stored from the 0 expected for a past
            // expiry.
            EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), k.vp) << tz << " " << k.inner;
        }
    }
}

TEST(MmsXmlSubmitReq, RefusedWithStatus) {
    const struct {
        const char *name;
        std::string doc;
        // The return code and the status are separate answers. An unknown body element parses with
        // rc 0 yet has status 4003, so a caller that looks only at rc would accept it. The two
        // long durations differ in kind: 2000000000 fits a signed 32-bit integer and 99999999999
        // does not, but both are above the limit of a million.
        int rc, mm7status;
    } cases[] = {
        {"empty recipient", submitreq("<Recipients><To><Number/></To></Recipients>"), -1, 2002},
        {"content without href", submitreq("<Content/>"), -1, 2007},
        {"empty TimeStamp", submitreq("<TimeStamp/>"), -1, 2007},
        {"bad delivery time", submitreq("<EarliestDeliveryTime>soon</EarliestDeliveryTime>"), -1, 2007},
        {"huge duration", submitreq("<ExpiryDate>P99999999999D</ExpiryDate>"), -1, 2007},
        {"large duration", submitreq("<ExpiryDate>P2000000000D</ExpiryDate>"), -1, 2007},
        {"empty TransactionID",
         "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"urn:s\"><e:Header><TransactionID> </TransactionID></e:Header></e:Envelope>",
         -1, 2007},
        {"unknown body element",
         kEnvHead + "<DeliveryReportReq xmlns=\"urn:x\"><MM7Version>5.3.0</MM7Version></DeliveryReportReq>" + kEnvTail, 0,
         4003},
        {"not XML", "<Envelope><Body>", -1, 2007},
        {"no root", "<?xml version=\"1.0\"?>", -1, 2007},
        {"unknown priority ignored", submitreq("<Priority>urgent</Priority>"), 0, 0},
    };
    for (const auto &k : cases) {
        Qe qe = new_qe();
        const auto t0 = std::chrono::steady_clock::now();
        Parsed p(k.doc, qe.get());
        // An accepted oversized duration could keep date arithmetic busy for a long time, so the
        // refusal has to come quickly as well as with the right status.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << k.name;
        EXPECT_EQ(p.rc, k.rc) << k.name;
        EXPECT_EQ(p.info.mm7status, k.mm7status) << k.name;
    }
}

TEST(MmsXmlReply, SubmitRspAndFaults) {
    const struct {
        std::string body;
        int mm7status;
        // A fault reports the number at the start of its faultstring when there is one, in decimal
        // or in hexadecimal: 0xFA1 is 4001. The text "bad" has no number, and the Client fault
        // code then gives 2000. A null messageid skips that check.
        const char *messageid;
    } cases[] = {
        {"<SubmitRsp><Status><StatusCode>1000</StatusCode></Status><MessageID>M1</MessageID></SubmitRsp>", 1000, "M1"},
        {"<env:Fault><faultcode>env:Client</faultcode><faultstring>bad</faultstring></env:Fault>", 2000, nullptr},
        {"<env:Fault><faultcode>env:Server</faultcode><faultstring>0xFA1 broken</faultstring></env:Fault>", 4001, nullptr},
        {"<env:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>3001</faultstring></env:Fault>", 3001, nullptr},
    };
    for (const auto &k : cases) {
        Parsed p(kEnvHead + k.body + kEnvTail, nullptr);
        EXPECT_EQ(p.rc, 0) << k.body;
        // Faults get the same message type as SubmitRsp, so only the status tells a failed
        // submission from an accepted one.
        EXPECT_EQ(p.info.messagetype, 129);
        EXPECT_EQ(p.info.mm7status, k.mm7status) << k.body;
        if (k.messageid != nullptr) {
            EXPECT_STREQ(p.info.messageid, k.messageid);
        }
    }
    // An empty StatusCode is an error even with a StatusText beside it; the reply is not taken as
    // a success for want of a number.
    Parsed empty(kEnvHead + "<SubmitRsp><Status><StatusCode></StatusCode><StatusText>x</StatusText></Status></SubmitRsp>" +
                     kEnvTail,
                 nullptr);
    EXPECT_EQ(empty.rc, -1);
    EXPECT_EQ(empty.info.mm7status, 2007);
}

// ---- hostile documents ----------------------------------------------------

TEST(MmsXmlHostile, EntitiesAndExternalDtdsRefusedOrIgnored) {
    // Each entity repeats the previous one ten times. Starting from 10 characters in a, h would
    // expand to 100 million, all in one attribute value.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
        "<pap><push-message push-id=\"&h;\"><address address-value=\"1\"/></push-message></pap>";
    // Cutting the first 21 characters removes the declaration that submitreq supplies. The DOCTYPE
    // must stand between the only XML declaration and the root, and a second declaration there
    // would make the document malformed for the wrong reason.
    const std::string file =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>" +
        submitreq("<Subject>&e;</Subject>").substr(21);
    for (const std::string *doc : {&laughs, &file}) {
        Qe qe = new_qe();
        const auto t0 = std::chrono::steady_clock::now();
        Parsed p(*doc, qe.get());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(p.rc, -1);
        // One document is PAP and the other MM7, yet both statuses are set for either, so the peer
        // can be answered in its own protocol although the document was not read.
        EXPECT_EQ(p.info.mm7status, 2007);
        EXPECT_EQ(p.info.papstatus, 2000);
        EXPECT_EQ(p.mms, nullptr);
        // Neither an MMS nor a subject may remain; a partly read document must not leave the
        // contents of the file in the entry.
        EXPECT_EQ(qe_option_get(qe.get(), ZRP_KEY_SUBJECT), nullptr);
    }
}

TEST(MmsXmlHostile, ExternalDtdIsNeverFetched) {
    // The kernel completes connections to a listening socket before accept is called. A fetch
    // during parsing would thus wait in the queue and be found afterwards, with no server thread
    // needed.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof a;
    // Port 0 was bound, so the kernel chose a free one; its number has to be read back before the
    // URLs can be built.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.dtd";
    const std::string docs[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" \"" + url +
            "\"><pap><push-response push-id=\"1\"><response-result code=\"1001\"/></push-response></pap>",
        "<?xml version=\"1.0\"?><!DOCTYPE si SYSTEM \"" + url + "\"><si><indication href=\"http://x/\">t</indication></si>",
        "<?xml version=\"1.0\"?><!DOCTYPE Envelope SYSTEM \"" + url + "\">" + submitreq("").substr(21),
    };
    for (const auto &d : docs) {
        Parsed p(d, nullptr);
        // The external DTD is skipped, not refused: a document that merely names one still parses.
        EXPECT_EQ(p.rc, 0);
    }
    // Without this, accept would wait forever in the good case, where no connection has come in.
    fcntl(s, F_SETFL, O_NONBLOCK);
    EXPECT_LT(accept(s, nullptr, nullptr), 0);
    close(s);
}

TEST(MmsXmlHostile, DeepNestingAndOtherRoots) {
    std::string deep = "<?xml version=\"1.0\"?><Envelope><Body>";
    // With Envelope and Body this makes 5002 levels of well-formed XML, so the refusal is due to
    // the depth alone.
    for (int i = 0; i < 5000; i++) deep += "<a>";
    for (int i = 0; i < 5000; i++) deep += "</a>";
    deep += "</Body></Envelope>";
    Parsed d(deep, nullptr);
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.info.mm7status, 2007);

    // A request of another root is read as nothing; a PAP reply must carry
    // a result code to count as accepted.
    Parsed html("<?xml version=\"1.0\"?><html/>", nullptr);
    EXPECT_EQ(html.rc, 0);
    EXPECT_EQ(html.info.messagetype, 0);
    const std::string replies[] = {
        "<?xml version=\"1.0\"?><html/>",
        kEnvHead + "<env:Fault><faultcode>env:Server</faultcode></env:Fault>" + kEnvTail,
        "<?xml version=\"1.0\"?><pap><push-response push-id=\"1\"/></pap>",
    };
    for (const auto &r : replies) {
        // The html document returned 0 above with a starting status of 1000. Started from
        // PAP_STATUS_NONE it is an error, which keeps a stray web page or an MM7 fault from
        // passing as an accepted push.
        Parsed p(r, nullptr, PAP_STATUS_NONE);
        EXPECT_EQ(p.rc, -1) << r;
        EXPECT_EQ(p.info.papstatus, 2000) << r;
    }
}

// ---- PAP ------------------------------------------------------------------

TEST(MmsXmlPap, PushMessageRules) {
    const struct {
        const char *attrs;
        int rc, papstatus;
        // The first two attributes are refused before an MMS exists, while the bad timestamps are
        // found after it was created. A caller must therefore release the MMS on failure too.
        bool mms;
    } cases[] = {
        {"progress-notes-requested=\"TRUE\"", -1, 3001, false},
        {"replace-push-id=\"9\"", -1, 3011, false},
        {"deliver-before-timestamp=\"never\"", -1, 2000, true},
        {"deliver-after-timestamp=\"1970-01-01T00:00:00Z\"", -1, 2000, true},
        {"deliver-before-timestamp=\"2025-12-15T13:00:00+01:00\"", 0, 1000, true},
    };
    for (const auto &k : cases) {
        Qe qe = new_qe();
        const std::string doc = std::string("<?xml version=\"1.0\"?><pap><push-message push-id=\"P1\" ") + k.attrs +
                                "><address address-value=\"4912\"/><address address-value=\"x@y\"/></push-message></pap>";
        Parsed p(doc, qe.get());
        EXPECT_EQ(p.rc, k.rc) << k.attrs;
        EXPECT_EQ(p.info.papstatus, k.papstatus) << k.attrs;
        EXPECT_EQ(p.mms != nullptr, k.mms) << k.attrs;
        if (k.rc == 0) {
            // 13:00 at +01:00 is exactly the current time of the test, so no validity is left.
            // That is stored as 0 and accepted, while an unreadable timestamp or the epoch is
            // refused.
            EXPECT_EQ(qe_option_getint(qe.get(), ZRP_KEY_VP, -1), 0);
            ASSERT_EQ(pbuf_size(p.mms->to), 2);
            EXPECT_STREQ(static_cast<char *>(pbuf_getat(p.mms->to, 1)), "x@y");
        }
    }
    // An unknown child of pap is an error, unlike an unknown root, and so is an address without an
    // address-value.
    Parsed none("<?xml version=\"1.0\"?><pap><other/></pap>", nullptr);
    EXPECT_EQ(none.rc, -1);
    EXPECT_EQ(none.info.papstatus, 2000);
    Parsed noaddr("<?xml version=\"1.0\"?><pap><push-message push-id=\"1\"><address/></push-message></pap>", nullptr);
    EXPECT_EQ(noaddr.rc, -1);
    EXPECT_EQ(noaddr.info.papstatus, 2000);
}

TEST(MmsXmlPap, VersionFromDoctype) {
    const struct {
        const char *doctype;
        // The version is taken from the DOCTYPE only when its public identifier is one of the
        // WAPFORUM PAP ones. The third row also contains 1.0 but yields 0 and 0, the same as no
        // DOCTYPE at all.
        int major, minor;
    } cases[] = {
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" \"http://x/pap_2.0.dtd\">", 2, 0},
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" \"http://x/pap_1.0.dtd\">", 1, 0},
        {"<!DOCTYPE pap PUBLIC \"-//OTHER//DTD X 1.0//EN\" \"x.dtd\">", 0, 0},
        {"", 0, 0},
    };
    for (const auto &k : cases) {
        Parsed p(std::string("<?xml version=\"1.0\"?>") + k.doctype + "<pap><ccq-message/></pap>", nullptr);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.info.messagetype, 152);
        EXPECT_EQ(p.info.papmajor, k.major) << k.doctype;
        EXPECT_EQ(p.info.papminor, k.minor) << k.doctype;
    }
}

// The built-in XML entities are still decoded, both in attributes and in text, although documents
// that define their own were refused above. The link is on the indication element in SI and on the
// root in SL.
TEST(MmsXmlSiSl, HrefAndText) {
    Parsed si("<?xml version=\"1.0\"?><si><indication href=\"http://a/b?c=1&amp;d=2\">Read &lt;me&gt;</indication></si>",
              nullptr);
    EXPECT_EQ(si.rc, 0);
    EXPECT_STREQ(si.info.href, "http://a/b?c=1&d=2");
    EXPECT_STREQ(si.info.contentname, "Read <me>");
    Parsed sl("<?xml version=\"1.0\"?><sl href=\"http://a/\"/>", nullptr);
    EXPECT_EQ(sl.rc, 0);
    EXPECT_STREQ(sl.info.href, "http://a/");
}

}  // namespace
