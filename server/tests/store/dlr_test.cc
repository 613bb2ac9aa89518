// The delivery-report store on a real LevelDB backend in a scratch spool:
// record creation from entry, connector and session; use counts; the
// reference index; limits, expiry, trimming and the ancient sweep; and many
// connector threads against the expiry pass.
#include "store/dlr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/xtime.h"
#include "model/dynconf3.h"
#include "store/dlr_db.h"
#include "store/dlr_match.h"
#include "store/ldb.h"
#include "support/fakeclock.h"
#include "support/dlr_engine.h"
#include "support/tmpdir.h"

namespace {

// Shared by all tests of this file. The threaded tests advance it with fetch_add while other
// threads are inside store calls that read it.
zavtest::FakeClock fake_now;
// The variable exists for its initialiser, which registers the clock during static initialisation,
// before any test runs.
const auto *const kClock = zavtest::add_file_environment(new zavtest::FakeClockEnvironment(1700000000));

}  // namespace

// Creation, expiry and trimming read the clock; the tests drive it.

namespace {

using zavtest::FakeChild;
using zavtest::FakeConnector;
using zavtest::FakeDlrEngine;
using zavtest::FakeReport;
using zavtest::TmpDir;

constexpr time_t kStart = 1700000000;

// Passing null for dest builds an entry without a destination, for which the store makes no
// record. The caller frees the entry.
QE *entry(const std::string &id, const char *dest = "46700000002") {
    QE *qe = qe_create_at(kStart);
    qe_option_add(qe, ZRP_KEY_ID, id.c_str());
    if (dest != nullptr) qe_option_add(qe, ZRP_KEY_DESTADDR, dest);
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "46700000001");
    return qe;
}

// A record taken for inspection, released at the end of the scope.
class Held {
public:
    // The result may be null, for an unknown id and also for a record already in use, so check
    // get() before using the arrow. While this object lives, the record is invisible to another
    // extraction by id, which is why the tests close the scope before they go on.
    explicit Held(const std::string &id) : dlr_(dlr_extractbyid(id.c_str())) {}
    // Runs for a null record too, as happens whenever held() asks for an id that is gone.
    ~Held() { dlr_release(dlr_); }
    // A copy would release the same use a second time.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    dlr_t *operator->() const { return dlr_; }
    dlr_t *get() const { return dlr_; }

private:
    dlr_t *dlr_;
};

// Lets a null field be compared and printed as "(null)"; a std::string must not be built from a
// null pointer.
std::string s(const char *p) { return p != nullptr ? p : "(null)"; }

// Sets up two connectors with one session each: in_ and child_ are where messages arrive, out_ and
// sender_ are where they are sent on. Tests change the connector fields before adding a record,
// since expiry time and expiry status are taken from them.
class DlrTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_offset(0);
        fake_now = kStart;
        saved_zavdir_ = zavdir;
        zavdir = xstrdup(base_.path().c_str());
        zav_envp = nullptr;
        ldb_set_spooldir(base_.path().c_str());
        ASSERT_EQ(dynconf3_init(), 0);
        persistdlrs = 1;
        in_ = engine_.add_connector("smpp-in");
        out_ = engine_.add_connector("smpp-out");
        child_ = engine_.child(in_);
        sender_ = engine_.child(out_);
        // Settings are process-wide, so a limit such as DLRSSIZE=10 from an earlier test must be
        // put back to its default before this one starts.
        configure("");
        dlr_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(dlr_init(), 0);
    }
    void TearDown() override {
        // Comes first because the shutdown still writes unsaved records and needs the spool
        // directory, which is reset further down.
        dlr_shutdown();
        dlr_db_setbackend(BACKEND_TC);
        persistdlrs = 1;
        dynconf3_destroy();
        ldb_set_spooldir(nullptr);
        oqa_free(zavdir);
        zavdir = saved_zavdir_;
    }

    // Replaces the whole server.cfg, so a setting left out returns to its default. After
    // "DLRSSIZE=10", a call with only "DLRSSIZE_REJECT=12" also lifts the old size limit.
    void configure(const std::string &text) {
        base_.write("server.cfg", text);
        dynconf3_t *c = dynconf3_new();
        ASSERT_NE(c, nullptr);
        dlr_refresh(c);
        dynconf3_discard(c);
    }

    void add(const std::string &id, dlrvalue_t value = DLRVALUE_FINAL, FakeChild *ch = nullptr) {
        QE *qe = entry(id);
        dlr_add((ch != nullptr ? ch : child_)->cc(), qe, value);
        // The entry is freed right after the call while the tests read the record much later, so a
        // record must not point into its entry.
        qe_free0(qe);
    }

    // Empties the memory and loads again, so whatever a test finds afterwards was really in the
    // backend, and whatever it misses was really deleted there.
    void restart() {
        dlr_shutdown();
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(1), 0);
    }

    // Also false for a record that is in use, so a test must release its own use before asking.
    bool held(const std::string &id) {
        Held h(id);
        return h.get() != nullptr;
    }

    TmpDir base_;
    char *saved_zavdir_ = nullptr;
    FakeDlrEngine engine_;
    FakeConnector *in_ = nullptr;
    FakeConnector *out_ = nullptr;
    FakeChild *child_ = nullptr;
    FakeChild *sender_ = nullptr;
};

TEST_F(DlrTest, NoDestinationNoRecord) {
    QE *qe = entry("1", nullptr);
    dlr_add(child_->cc(), qe, DLRVALUE_FINAL);
    // dlr_add returns nothing, so the refusal is checked through dlr_add0 as well, which would
    // return the record.
    EXPECT_EQ(dlr_add0(child_->cc(), qe, DLRVALUE_FINAL), nullptr);
    qe_free0(qe);
    EXPECT_EQ(dlr_count(), 0);
}

TEST_F(DlrTest, RecordTakesEntryConnectorAndSession) {
    in_->dlrexpires = 600;
    in_->expires_status = ZRP_STATUS_FAILED;
    in_->dlraddress = "conn-dlr-address";
    in_->dlr_to_same_ip = 1;
    child_->remoteip = "192.0.2.7";
    child_->routedlr = "user-route";
    child_->has_delay = true;
    child_->delay = {2, 500000};

    QE *qe = entry("1001");
    qe_option_add(qe, ZRP_KEY_ORIGDESTADDR, "0700000002");
    qe_option_addint(qe, ZRP_KEY_DESTADDRTON, 1);
    qe_option_addint(qe, ZRP_KEY_DESTADDRNPI, 2);
    qe_option_addint(qe, ZRP_KEY_SOURCEADDRTON, 5);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qe_option_add(qe, ZRP_KEY_PLUGINARG, "parg");
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "client-7");
    qe_option_add(qe, ZRP_KEY_ROUTEDLR, "entry-route");
    qe_option_add(qe, ZRP_KEY_DLRPID, "64");
    qe_option_add(qe, ZRP_KEY_IMSI, "240011234567890");
    qe_option_add(qe, ZRP_KEY_MCC, "240");
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "CMT");  // not a network option
    qe_option_addint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_HLR_LOOKUP);
    dlr_add(child_->cc(), qe, DLRVALUE_FINAL | DLRVALUE_FAKE);
    qe_free0(qe);

    Held d("1001");
    ASSERT_NE(d.get(), nullptr);
    // The value passed in combines a status with marks. Only the status lands here; the
    // DLRVALUE_FAKE part becomes DLRF_FAKE in the flags.
    EXPECT_EQ(d->status, DLRVALUE_FINAL);
    EXPECT_EQ(d->created, kStart);
    EXPECT_EQ(d->expires, kStart + 600);
    EXPECT_EQ(s(d->destaddr), "46700000002");
    // destaddrin takes the original address when the entry has one, while destaddr keeps the
    // current number. The source has no original here, so sourceaddrin falls back to the plain
    // source address.
    EXPECT_STREQ(vbuf_tostring(&d->destaddrin->address), "0700000002");
    EXPECT_EQ(d->destaddrin->ton, 1);
    EXPECT_EQ(d->destaddrin->npi, 2);
    EXPECT_STREQ(vbuf_tostring(&d->sourceaddrin->address), "46700000001");
    EXPECT_EQ(d->sourceaddrin->ton, 5);
    EXPECT_EQ(d->sourceaddrin->npi, 0);
    EXPECT_EQ(s(d->xusername), "alice");
    EXPECT_EQ(s(d->pluginarg), "parg");
    EXPECT_EQ(s(d->keywordin), "client-7");
    EXPECT_EQ(s(d->route), "user-route");  // the user's route wins
    EXPECT_EQ(s(d->connectorname), "smpp-in");
    EXPECT_EQ(s(d->dlraddress), "conn-dlr-address");
    EXPECT_EQ(s(d->dlrpid), "64");
    EXPECT_EQ(s(d->remoteip), "192.0.2.7");
    EXPECT_EQ(d->delay.tv_sec, 2);
    EXPECT_EQ(d->delay.tv_usec, 500000);
    // IMSI and MCC are carried over; the service type is left behind.
    EXPECT_EQ(d->options.noptions, 2);
    // The expiry status is packed into the flags four bits up, so it has to be masked and shifted
    // before it compares with a status value.
    EXPECT_EQ((d->flags & DLRF_EXPIRES_STATUS_MASK) >> 4, ZRP_STATUS_FAILED);
    EXPECT_TRUE(d->flags & DLRF_FAKE);
    EXPECT_TRUE(d->flags & DLRF_HLR_LOOKUP);
    // Written at once: the release after creation saved it.
    EXPECT_TRUE(d->flags & DLRF_SAVED);
    EXPECT_TRUE(d->flags & DLRF_IN_LEVELDB);
    EXPECT_FALSE(d->flags & DLRF_DIRTY);
    // The one use is the one that d holds; the use taken during creation has been given back.
    EXPECT_EQ(d->busy, 1);
}

TEST_F(DlrTest, FallbacksWithoutSessionData) {
    struct Case {
        const char *name;
        const char *partid, *messageidin, *routedlr, *dlraddress;
        int to_same_ip;
        // Expected values. A keywordin of "77" stands for the record's own id, whatever number the
        // loop gives it.
        std::string keywordin, route, dlraddr, remoteip;
    };
    const Case cases[] = {
        {"id", nullptr, nullptr, nullptr, nullptr, 0, "77", "(null)", "(null)", "(null)"},
        {"messageidin", nullptr, "m-1", "r", "entry-addr", 0, "m-1", "r", "entry-addr", "(null)"},
        // With a part id, keywordin is that id, which the parts then hold.
        {"partid", "p-1", "m-1", nullptr, nullptr, 1, "(null)", "(null)", "(null)", "192.0.2.9"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in_->dlr_to_same_ip = c.to_same_ip;
        // The address is set in every case, but only the last one, whose connector has
        // dlr_to_same_ip, may store it.
        child_->remoteip = "192.0.2.9";
        // Gives 77, 1077 and 2077, so the cases do not touch each other's records.
        std::string id = std::to_string(77 + 1000 * n++);
        QE *qe = entry(id);
        if (c.partid) qe_option_add(qe, ZRP_KEY_PART_ID, c.partid);
        if (c.messageidin) qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, c.messageidin);
        if (c.routedlr) qe_option_add(qe, ZRP_KEY_ROUTEDLR, c.routedlr);
        if (c.dlraddress) qe_option_add(qe, ZRP_KEY_DLRADDRESS, c.dlraddress);
        dlr_add(child_->cc(), qe, DLRVALUE_FINAL);
        qe_free0(qe);
        Held d(id);
        ASSERT_NE(d.get(), nullptr);
        EXPECT_EQ(s(d->keywordin), c.keywordin == "77" ? id : c.keywordin);
        EXPECT_EQ(s(d->route), c.route);
        EXPECT_EQ(s(d->dlraddress), c.dlraddr);
        EXPECT_EQ(s(d->remoteip), c.remoteip);
        EXPECT_EQ(d->delay.tv_sec, 1);  // the global DLR_DELAY
        // No case sets a connector expiry, so the default period counts from the creation time.
        EXPECT_EQ(d->expires, kStart + DLR_DEFAULT_EXPIRES);
        EXPECT_EQ(d->flags & DLRF_EXPIRES_STATUS_MASK, ZRP_STATUS_UNKNOWN << 4);
    }
}

TEST_F(DlrTest, TwoPartIdsGiveTwoPartsAndDropKeywordin) {
    QE *qe = entry("5");
    qe_option_add(qe, ZRP_KEY_PART_ID, "5-a");
    // Adds a second option under the same key; each one becomes a part, in the order added.
    zrp_option_add(&qe->oh, ZRP_KEY_PART_ID, "5-b");
    dlr_add(child_->cc(), qe, DLRVALUE_FINAL);
    qe_free0(qe);
    restart();  // and both parts survive the store
    Held d("5");
    ASSERT_NE(d.get(), nullptr);
    ASSERT_EQ(pbuf_size(d->parts), 2);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d->parts, 0)), "5-a");
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d->parts, 1)), "5-b");
    EXPECT_EQ(d->keywordin, nullptr);
}

TEST_F(DlrTest, AddAgainRefreshesTheRecord) {
    add("9", DLRVALUE_FINAL);
    QE *qe = entry("9", "46709999999");
    // Same id with another destination and value: the existing record is changed in place, so the
    // count stays at one.
    dlr_add(child_->cc(), qe, DLRVALUE_INTERMEDIATE | DLRVALUE_FAKE);
    qe_free0(qe);
    EXPECT_EQ(dlr_count(), 1);
    // Reading after a restart shows that the refreshed values also replaced the stored ones.
    restart();
    Held d("9");
    ASSERT_NE(d.get(), nullptr);
    EXPECT_EQ(d->status, DLRVALUE_INTERMEDIATE);
    EXPECT_EQ(s(d->destaddr), "46709999999");
}

TEST_F(DlrTest, UseCountsHideAndProtectRecords) {
    add("1");
    dlr_t *a = dlr_extractbyid("1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dlr_extractbyid("1"), nullptr);  // busy: invisible
    // A removal while in use only marks it; the last release removes it.
    dlr_remove(a);
    // The marked record still counts, and its fields stay readable, until its holder lets go.
    EXPECT_EQ(dlr_count(), 1);
    EXPECT_EQ(s(a->id), "1");
    dlr_release(a);
    EXPECT_EQ(dlr_count(), 0);
    // The removal must have reached the backend as well, or the record would be loaded again here.
    restart();
    EXPECT_EQ(dlr_count(), 0);

    // Releasing an idle record does nothing; removing it removes it.
    add("2");
    dlr_t *b = dlr_extractbyid("2");
    dlr_release(b);
    // Using b after its release works only because no other thread runs here that could remove the
    // record meanwhile.
    dlr_release(b);
    EXPECT_EQ(dlr_count(), 1);
    dlr_remove(b);
    EXPECT_EQ(dlr_count(), 0);

    // Message types 5, 15 and 17 and entries without id have no record.
    add("3");
    for (int type : {ZRP_MSGTYPE_DLR, ZRP_MSGTYPE_QUERY_RESP, ZRP_MSGTYPE_MODIFY}) {
        QE *qe = entry("3");
        qe_option_addint(qe, ZRP_KEY_MSGTYPE, type);
        EXPECT_EQ(dlr_extractbyqe(qe), nullptr) << type;
        qe_free0(qe);
    }
    QE *noid = qe_create_at(kStart);
    EXPECT_EQ(dlr_extractbyqe(noid), nullptr);
    qe_free0(noid);
}

TEST_F(DlrTest, KeepOrDropByStatus) {
    add("1");
    dlr_t *d = dlr_extractbyid("1");
    // A return of 1 means the record was kept. The call also gives back the use, or the extraction
    // two lines down would find the record busy.
    EXPECT_EQ(dlr_keepifneeded(d, ZRP_STATUS_INPROCESS), 1);
    EXPECT_EQ(dlr_count(), 1);
    d = dlr_extractbyid("1");
    ASSERT_NE(d, nullptr);
    // A return of 0 means the record is gone together with the use, so d must not be touched
    // afterwards.
    EXPECT_EQ(dlr_keepifneeded(d, ZRP_STATUS_DELIVERED), 0);
    EXPECT_EQ(dlr_count(), 0);
    // With no record there is nothing to drop, and the answer is the same as for a kept one.
    EXPECT_EQ(dlr_keepifneeded(nullptr, ZRP_STATUS_DELIVERED), 1);
    restart();
    EXPECT_EQ(dlr_count(), 0);

    for (int st = 0; st <= 12; ++st) {
        // Final are 1, 3 to 7 and 9. The others up to 12, namely 0, 2, 8, 10, 11 and 12, leave the
        // record waiting for a later report.
        bool final = st == 1 || (st >= 3 && st <= 7) || st == 9;
        EXPECT_EQ(dlr_permanentstatus(st), final ? 1 : 0) << st;
    }
}

TEST_F(DlrTest, CentreReferenceIndexChargeAndParts) {
    add("10");
    add("11");
    QE *qe = entry("10");
    qe_option_add(qe, ZRP_KEY_CHARGE, "0.05");
    qe_option_addint(qe, ZRP_KEY_PDUSEQMAX, 3);
    // The engine hands these part ids to dlr_update, which stores them in the record.
    engine_.set_parts("10", {"10-1", "10-2"});
    dlr_update(sender_->cc(), qe, "0012");
    qe_free0(qe);
    QE *other = entry("11");
    dlr_update(sender_->cc(), other, "12");
    qe_free0(other);

    // Collects the ids listed under a reference, in list order. The callback returns 0 to let the
    // walk go on, and the walk runs under the store's lock.
    auto listed = [](const char *kw) {
        std::vector<std::string> ids;
        dlr_lock();
        dlr_kwmap_walk(
            kw, static_cast<int>(strlen(kw)),
            [](dlr_t *d, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->push_back(d->id);
                return 0;
            },
            &ids);
        dlr_unlock();
        return ids;
    };
    // References are indexed without their leading zeros, so "0012" and "12" share one list.
    EXPECT_EQ(listed("12"), (std::vector<std::string>{"10", "11"}));
    {
        Held d("10");
        ASSERT_NE(d.get(), nullptr);
        // The reference itself keeps its zeros; only the copy used as index key loses them.
        EXPECT_EQ(s(d->keyword), "0012");
        EXPECT_STREQ(d->keyword_without_0, "12");
        // The number of message parts from the entry goes in front of the charge: 3 parts at 0.05
        // give "3*0.05".
        EXPECT_STREQ(zrp_oh_get(&d->options, ZRP_KEY_ORIGINAL_CHARGE), "3*0.05");
        ASSERT_EQ(pbuf_size(d->parts), 2);
        EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d->parts, 1)), "10-2");
    }

    // A new reference moves the record to the new list; without a charge
    // the charge option goes.
    QE *again = entry("10");
    dlr_update(sender_->cc(), again, "99");
    qe_free0(again);
    EXPECT_EQ(listed("12"), (std::vector<std::string>{"11"}));
    EXPECT_EQ(listed("99"), (std::vector<std::string>{"10"}));
    {
        Held d("10");
        EXPECT_EQ(zrp_oh_get(&d->options, ZRP_KEY_ORIGINAL_CHARGE), nullptr);
    }
    // The index survives a restart; a removed record leaves it.
    restart();
    // The index is not only in memory: loading a record lists it again under its stored reference.
    EXPECT_EQ(listed("99"), (std::vector<std::string>{"10"}));
    dlr_t *d = dlr_extractbyid("10");
    dlr_keepifneeded(d, ZRP_STATUS_DELIVERED);
    EXPECT_TRUE(listed("99").empty());

    // Cancelled before the reference was known: the cancel is forwarded.
    d = dlr_extractbyid("11");
    d->flags |= DLRF_CANCELLED;
    dlr_release(d);
    QE *cancelled = entry("11");
    dlr_update(sender_->cc(), cancelled, "555");
    qe_free0(cancelled);
    // The forwarded cancel carries the reference that this update has just brought in.
    EXPECT_EQ(engine_.cancels(), (std::vector<std::string>{"555"}));
    // No record: nothing happens.
    QE *none = entry("404");
    dlr_update(sender_->cc(), none, "1");
    qe_free0(none);
}

TEST_F(DlrTest, SubmissionMarksAndFakes) {
    // Set on the sending connector, to show that submission replaces the expiry status taken from
    // the receiving one.
    out_->expires_status = ZRP_STATUS_REJECTED;
    out_->dlrminmatchlength = 4;
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "SENDER");
    vbuf_append(&dst, "0046700000002");

    add("1");
    // Moves the clock so that the submission time differs from the creation time.
    fake_now = kStart + 5;
    QE *qe = entry("1");
    EXPECT_EQ(dlr_setsubmitted_or_fake(sender_->cc(), qe, &src, &dst), 0);
    qe_free0(qe);
    {
        Held d("1");
        EXPECT_EQ(d->submitted, kStart + 5);
        EXPECT_EQ((d->flags & DLRF_EXPIRES_STATUS_MASK) >> 4, ZRP_STATUS_REJECTED);
        EXPECT_FALSE(d->flags & DLRF_FAKE);
        // The addresses actually sent to the centre replace those of the entry, since receipts
        // will quote these.
        EXPECT_EQ(s(d->sourceaddr), "SENDER");
        EXPECT_EQ(s(d->destaddr), "0046700000002");
        // The addresses as received stay.
        EXPECT_STREQ(vbuf_tostring(&d->destaddrin->address), "46700000002");
    }
    // None yet: a fake one on the sending connector.
    QE *fresh = entry("2");
    // Id 2 was never added, so this call creates the record itself, marks it as fake and takes the
    // sender's connector instead of the receiver's.
    EXPECT_EQ(dlr_setsubmitted_or_fake(sender_->cc(), fresh, &src, &dst), 0);
    qe_free0(fresh);
    {
        Held d("2");
        ASSERT_NE(d.get(), nullptr);
        EXPECT_TRUE(d->flags & DLRF_FAKE);
        EXPECT_EQ(s(d->connectorname), "smpp-out");
    }
    // A modify request changes nothing; no destination: no fake record.
    QE *modify = entry("3");
    qe_option_addint(modify, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MODIFY);
    EXPECT_EQ(dlr_setsubmitted_or_fake(sender_->cc(), modify, &src, &dst), -1);
    qe_free0(modify);
    QE *nodest = entry("4", nullptr);
    EXPECT_EQ(dlr_setsubmitted_or_fake(sender_->cc(), nodest, &src, &dst), -1);
    qe_free0(nodest);
    // Records 1 and 2 only: neither of the two refused calls left anything behind.
    EXPECT_EQ(dlr_count(), 2);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

TEST_F(DlrTest, LocallyDeterminedStatusReachesTheDelivery) {
    // Makes the report carry the start of the message text, cut to 20 characters, as checked
    // below.
    in_->set_dlr_text = 1;
    QE *qe = entry("1");
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "client-1");
    qe_option_add(qe, ZRP_KEY_ORIGSOURCEADDR, "ORIGSRC");
    qe_option_add(qe, ZRP_KEY_MESSAGE, "Hello there, this is longer than twenty bytes");
    qe_option_add(qe, ZRP_KEY_MNC, "01");
    dlr_add(child_->cc(), qe, DLRVALUE_FINAL);
    dlr_send(child_->cc(), qe, ZRP_STATUS_REJECTED, 0x45, "no route");
    qe_free0(qe);
    auto reports = engine_.reports();
    ASSERT_EQ(reports.size(), 1u);
    const FakeReport &r = reports[0];
    EXPECT_EQ(r.status, ZRP_STATUS_REJECTED);
    EXPECT_EQ(r.message_error, 0x45);
    EXPECT_EQ(r.err, "no route");
    // The client is told its own message id, not the id used in the store.
    EXPECT_EQ(r.keyword, "client-1");
    // The original source address wins over the entry's current one, 46700000001.
    EXPECT_EQ(r.sourceaddr, "ORIGSRC");
    EXPECT_EQ(r.destaddr, "46700000002");
    EXPECT_EQ(r.infotext, "Hello there, this is");
    EXPECT_EQ(engine_.before_dlr_calls(), 1);
    EXPECT_EQ(dlr_count(), 0);  // a final status drops it
}

TEST_F(DlrTest, LimitsTrimOldestAndRefuseNewReports) {
    configure("DLRSSIZE=10\n");
    EXPECT_EQ(dlr_get_maxsize(), 10);
    // Without a setting of its own, the refusal limit lies 5000 above the size limit: 10 + 5000.
    EXPECT_EQ(dlr_get_reject_size(), 5010);
    for (int i = 0; i < 11; ++i) {
        // One second apart, so that the age order is clear: 100 is the oldest and 110 the newest.
        fake_now = kStart + i;
        add(std::to_string(100 + i));
    }
    // One of the two oldest is in use: it is skipped, the next one goes.
    dlr_t *busy = dlr_extractbyid("100");
    // Eleven records against a limit of 10 come down to 9, one below the limit. Since 100 is in
    // use, 101 and 102 go in place of 100 and 101.
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 9);
    EXPECT_FALSE(held("101"));
    EXPECT_FALSE(held("102"));
    dlr_release(busy);
    EXPECT_TRUE(held("100"));
    EXPECT_TRUE(engine_.reports().empty());  // trimming sends nothing
    // Trimmed records must be deleted from the backend too, or the restart would bring back
    // eleven.
    restart();
    EXPECT_EQ(dlr_count(), 9);

    configure("DLRSSIZE_REJECT=12\n");
    EXPECT_EQ(dlr_allow_new(), 1);
    add("200");
    add("201");
    EXPECT_EQ(dlr_pending(), 11);
    EXPECT_EQ(dlr_allow_new(), 1);
    add("202");
    // New reports are refused as soon as the limit is reached, not when it is passed: 11 pending
    // are still allowed, 12 are not.
    EXPECT_EQ(dlr_allow_new(), 0);
    dlr_checkexpire();  // far below DLRSSIZE: nothing trimmed
    EXPECT_EQ(dlr_count(), 12);
}

TEST_F(DlrTest, RefusalAtTheDefaultMargin) {
    configure("DLRSSIZE=10\n");
    // No expiry pass runs in this test, so nothing is trimmed and the count can climb far beyond
    // DLRSSIZE. With 5009 records one more is allowed; the next one reaches 5010 and closes the
    // door.
    for (int i = 0; i < 5009; ++i) add(std::to_string(10000 + i));
    EXPECT_EQ(dlr_allow_new(), 1);
    add("20000");
    EXPECT_EQ(dlr_pending(), 5010);
    EXPECT_EQ(dlr_allow_new(), 0);
}

TEST_F(DlrTest, ExpiryReportsTheExpiryStatus) {
    struct Case {
        const char *name;
        std::string cfg;
        int connector_status;
        int status, bufferedstatus;
    };
    // A connector status of 0 means none is set, and the global one applies; a connector's own
    // status wins. An error configured as 0 is still a configured error and is reported as 0,
    // whereas -1 means none was configured.
    const Case cases[] = {
        {"defaults", "", 0, ZRP_STATUS_UNKNOWN, -1},
        {"global status and error", "DLR_EXPIRES_STATUS=EXPIRED\nDLR_EXPIRES_ERROR=0\n", 0,
         ZRP_STATUS_EXPIRED, 0},
        {"connector status", "DLR_EXPIRES_ERROR=17\n", ZRP_STATUS_FAILED, ZRP_STATUS_FAILED, 17},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.cfg);
        in_->expires_status = c.connector_status;
        in_->dlrexpires = 60;
        // Puts the cases 100000 seconds apart, well clear of the 60-second expiry used in each.
        fake_now = kStart + 100000 * n;
        std::string id = std::to_string(1 + n++);
        add(id);
        // The engine collects reports across cases, so the single report expected below needs a
        // fresh list.
        engine_.clear_reports();
        // A record is due from the very second of its expiry: nothing happens after 59 seconds,
        // and the report comes after 60.
        fake_now += 59;
        dlr_checkexpire();
        EXPECT_TRUE(engine_.reports().empty());
        fake_now += 1;
        dlr_checkexpire();
        auto reports = engine_.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].id, id);
        EXPECT_EQ(reports[0].status, c.status);
        EXPECT_EQ(reports[0].bufferedstatus, c.bufferedstatus);
        EXPECT_TRUE(reports[0].dummy);
        EXPECT_EQ(reports[0].child, "smpp-in");
        EXPECT_EQ(dlr_count(), 0);
    }
    restart();
    EXPECT_EQ(dlr_count(), 0);
}

TEST_F(DlrTest, ExpiryPassesOverSentBusyAndDropsMarkedRecords) {
    in_->dlrexpires = 10;
    add("701");
    add("702");
    add("703", DLRVALUE_FINAL | DLRVALUE_DROP_AT_EXPIRY);
    {
        dlr_t *d = dlr_extractbyid("701");
        dlr_lock();
        // Stands for a message whose report has already gone out; such a record expires without a
        // second one.
        d->flags |= DLRF_SENT;
        dlr_unlock();
        dlr_release(d);
    }
    dlr_t *busy = dlr_extractbyid("702");
    fake_now = kStart + 10;
    // All three are due, yet none is reported: 701 is marked as sent, 702 is in use and 703 is
    // dropped silently.
    dlr_checkexpire();
    EXPECT_TRUE(engine_.reports().empty());
    EXPECT_TRUE(held("701"));  // stays until trimmed or removed
    EXPECT_FALSE(held("703"));
    EXPECT_EQ(dlr_count(), 2);
    // The busy one is looked at again on the next pass.
    dlr_release(busy);
    // The clock has not moved since the last pass; the release alone makes 702 eligible.
    dlr_checkexpire();
    auto reports = engine_.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, "702");
    EXPECT_TRUE(held("701"));
}

TEST_F(DlrTest, RecordOfAVanishedConnectorIsSweptAnHourLater) {
    FakeConnector *gone = engine_.add_connector("gone");
    gone->dlrexpires = 10;
    FakeChild *ch = engine_.child(gone);
    add("1", DLRVALUE_FINAL, ch);
    engine_.remove_connector("gone");
    fake_now = kStart + 10;
    // The record is due but its connector no longer exists, so no report can be made. It stays in
    // the store, counted by dlr_count but no longer by dlr_pending.
    dlr_checkexpire();
    EXPECT_TRUE(engine_.reports().empty());
    EXPECT_EQ(dlr_count(), 1);
    EXPECT_EQ(dlr_pending(), 0);
    // The limit itself still belongs to the grace period: at exactly DLR_ANCIENT_SECS past the
    // expiry the record stays, and one second later it is swept.
    fake_now = kStart + 10 + DLR_ANCIENT_SECS;
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 1);
    fake_now += 1;
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 0);
    restart();
    EXPECT_EQ(dlr_count(), 0);
}

TEST_F(DlrTest, AncientRecordsInUseWaitForTheNextPass) {
    FakeConnector *gone = engine_.add_connector("gone");
    gone->dlrexpires = 10;
    add("1", DLRVALUE_FINAL, engine_.child(gone));
    engine_.remove_connector("gone");
    fake_now = kStart + 10;
    dlr_checkexpire();  // listed as expired, nothing to report it
    // The first second at which the sweep may take the record, so only the use held below can stop
    // it.
    fake_now = kStart + 11 + DLR_ANCIENT_SECS;
    dlr_t *d = dlr_extractbyid("1");
    ASSERT_NE(d, nullptr);
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 1);
    dlr_release(d);
    // Nothing but the release has changed since the pass before, so the skipped record must have
    // stayed on the sweep's list.
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 0);
}

TEST_F(DlrTest, LoadAdmission) {
    configure("DLRSSIZE=2\n");
    dlr_t *old = dlr_create();
    // One second past the allowed age is refused; exactly at the age, as set next, is still
    // admitted.
    old->expires = kStart - DLR_LOAD_MAX_AGE - 1;
    EXPECT_EQ(dlr_allow_load(old, kStart), 0);
    old->expires = kStart - DLR_LOAD_MAX_AGE;
    EXPECT_EQ(dlr_allow_load(old, kStart), 1);
    dlr_free(old);
    add("1");
    // Two held records fill the limit of 2, so the next load is refused although its expiry lies
    // ahead.
    add("2");
    dlr_t *third = dlr_create();
    third->expires = kStart + 10;
    EXPECT_EQ(dlr_allow_load(third, kStart), 0);  // DLRSSIZE reached
    // A loaded record whose id is held is dropped; the held one stays.
    third->id = xstrdup("1");
    third->keyword = xstrdup("777");
    // A return of -1 means the store did not take the record, so the caller still owns it and has
    // to free it.
    EXPECT_EQ(dlr_cache_from_load(third), -1);
    dlr_free(third);
    Held d("1");
    // The reference 777 of the refused record must not have leaked into the one already held.
    EXPECT_EQ(d->keyword, nullptr);
}

TEST_F(DlrTest, WithoutPersistenceRecordsAreWrittenAtShutdown) {
    persistdlrs = 0;
    add("1");
    {
        Held d("1");
        // With persistence off, the release after creation does not save. The record exists only
        // in memory until the shutdown inside restart() writes it.
        EXPECT_FALSE(d->flags & DLRF_SAVED);
    }
    restart();
    EXPECT_TRUE(held("1"));
}

TEST_F(DlrTest, SmallFunctions) {
    // Zeroed records on the stack whose ids point at local arrays; they are only compared and must
    // not go to dlr_free.
    dlr_t a{}, b{};
    char ida[] = "1", idb[] = "2";
    a.id = ida;
    b.id = idb;
    a.created = b.created = 5;
    a.expires = 9;
    b.expires = 8;
    // The creation times are equal, so the id decides and "1" sorts before "2".
    EXPECT_LT(dlr_compare(&a, &b), 0);
    EXPECT_GT(dlr_compare_expires(&a, &b), 0);
    // Neither record has expired yet, both fields being 0, and a comes first although its expiry
    // is the later one.
    EXPECT_LT(dlr_compare_expired(&a, &b), 0);
    a.expires = 100;
    EXPECT_EQ(dlr_isancient(&a, 100 + DLR_ANCIENT_SECS), 0);
    EXPECT_EQ(dlr_isancient(&a, 101 + DLR_ANCIENT_SECS), 1);
    a.expires = 100000;
    a.expired = 100;
    // Once a record has its own expired time, the age counts from that. Here 100 plus the limit
    // has passed, while the planned expiry of 100000 would be far from it.
    EXPECT_EQ(dlr_isancient(&a, 101 + DLR_ANCIENT_SECS), 1);
    in_->expires_status = 0;
    EXPECT_EQ(dlr_get_expires_status(in_->c()), ZRP_STATUS_UNKNOWN);
    in_->expires_status = ZRP_STATUS_DELETED;
    EXPECT_EQ(dlr_get_expires_status(in_->c()), ZRP_STATUS_DELETED);
    dlr_t *d = dlr_create();
    dlr_setsubmitted2(d, 11);
    dlr_setdone2(d, 12);
    EXPECT_EQ(d->submitted, 11);
    EXPECT_EQ(d->donets, 12);
    dlr_free(d);
}

// Connector threads add, index, keep and drop reports while the main loop
// expires and trims them.  Each worker holds a record for a while and reads
// it: a record freed while in use shows up under ASan, a race under TSan.
class DlrConcurrency : public DlrTest {};

TEST_F(DlrConcurrency, ThreadsAgainstExpiryAndTrim) {
    // Six threads create 2400 records in all, far over this limit, so passes trim as well as
    // expire.
    configure("DLRSSIZE=200\n");
    in_->dlrexpires = 3;
    constexpr int kThreads = 6;
    constexpr int kPerThread = 400;
    std::atomic<bool> stop{false};
    std::atomic<int> touched{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            FakeChild *ch = engine_.child(in_);
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each thread its own range of ids: thread 2 uses 200000 to 200399.
                std::string id = std::to_string(t * 100000 + i);
                QE *qe = entry(id);
                dlr_add(ch->cc(), qe, DLRVALUE_FINAL);
                // All threads share 50 references, so the same index lists change from several
                // sides; 7, 57 and 107 of every thread go under "7".
                dlr_update(ch->cc(), qe, std::to_string(i % 50).c_str());
                dlr_t *d = dlr_extractbyqe(qe);
                // Null is normal here, because a pass may have expired or trimmed the record since
                // it was added.
                if (d != nullptr) {
                    if (s(d->id) == id) touched.fetch_add(1);
                    std::this_thread::yield();
                    if (i % 3 == 0) {
                        // dlr_keepifneeded gives back the use whether it keeps or drops the
                        // record, so no release follows in this branch or the next.
                        dlr_keepifneeded(d, ZRP_STATUS_DELIVERED);
                    } else if (i % 3 == 1) {
                        dlr_keepifneeded(d, ZRP_STATUS_INPROCESS);
                    } else {
                        // This only marks the record, because the thread still holds it; the
                        // release after it does the removal.
                        dlr_remove(d);
                        dlr_release(d);
                    }
                }
                // For two of three entries the record has already been dropped above, so this also
                // sends a status for a message that has none.
                dlr_send(ch->cc(), qe, ZRP_STATUS_INPROCESS, 0, nullptr);
                qe_free0(qe);
            }
        });
    }
    std::thread expiry([&] {
        while (!stop.load()) {
            fake_now.fetch_add(1);
            dlr_checkexpire();
            dlr_allow_new();
        }
    });
    // The expiry thread is stopped only after the workers have finished, so passes run against
    // them for their whole life.
    for (auto &w : workers) w.join();
    stop = true;
    expiry.join();
    EXPECT_GT(touched.load(), 0);
    // Puts every remaining record beyond both its expiry and the ancient limit, so the passes that
    // follow have to empty the store.
    fake_now.fetch_add(DLR_ANCIENT_SECS + 100);
    dlr_checkexpire();
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 0);
    restart();
    EXPECT_EQ(dlr_count(), 0);
}

// A record can be indexed while an expiry pass runs, after the pass has
// counted its lists, and be due already (it expires at its creation and
// the clock stands still).  The pass that takes it must expire it: a
// record taken and left would never expire, match a receipt nor leave the
// store.  Four threads add records while passes run back to back, so that
// some land between a pass's count and its taking.
TEST_F(DlrConcurrency, ARecordDueWhileThePassRunsIsExpired) {
    // Keeps the adds from writing to the backend, so records arrive faster and more of them fall
    // into the window under test.
    persistdlrs = 0;
    in_->dlrexpires = 0;
    std::atomic<bool> stop{false};
    std::thread expiry([&] {
        while (!stop.load()) dlr_checkexpire();
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
        adders.emplace_back([&, t] {
            FakeChild *ch = engine_.child(in_);
            for (int i = 0; i < 20000; ++i) {
                QE *qe = entry(std::to_string(t * 100000 + i));
                dlr_add(ch->cc(), qe, DLRVALUE_FINAL);
                qe_free0(qe);
            }
        });
    }
    for (auto &a : adders) a.join();
    stop = true;
    expiry.join();
    // Picks up records added after the thread's last pass. One that an earlier pass took and then
    // left would be missed here and show in the count.
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 0);
    EXPECT_EQ(dlr_pending(), 0);
}

// The whole life of many records at once: intake threads create records and
// give them the centre's reference (some with leading zeros), receipt
// threads match them by reference and drop them, readers take and give back
// records by id meanwhile, and the main loop sweeps, expiring the records
// of a connector whose receipts never come.  Every record ends exactly
// once: matched by one receipt, or reported expired once; none is left.
TEST_F(DlrConcurrency, EveryRecordEndsOnceUnderReceiptsReadersAndSweeps) {
    dlr_match_install();
    // Only records added through out_, which get no receipt, expire this soon. Those of in_ keep
    // the long default, so a slow matcher does not lose its record to the sweeper.
    out_->dlrexpires = 3;
    constexpr int kProducers = 4;
    constexpr int kMatchers = 3;
    constexpr int kPerProducer = 300;
    constexpr int kUnanswered = 5;  // every fifth record gets no receipt
    struct Sent {
        std::string id, reference;
    };
    std::mutex sent_lock;
    std::vector<Sent> sent;
    std::vector<std::string> ready;  // ids past their reference, for the readers
    std::atomic<int> producers_left{kProducers};
    // Guards matched, wrong and unmatched. It is never taken while sent_lock is held, nor the
    // other way round, so the two cannot deadlock.
    std::mutex ended_lock;
    std::map<std::string, int> matched;
    std::vector<std::string> wrong, unmatched;
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kProducers; ++t) {
        threads.emplace_back([&, t] {
            FakeChild *in = engine_.child(in_);
            FakeChild *out = engine_.child(out_);
            for (int i = 0; i < kPerProducer; ++i) {
                // Each producer has its own million: producer 2 makes 3000000 to 3000299.
                std::string id = std::to_string(1000000 * (t + 1) + i);
                QE *qe = entry(id);
                const bool answered = i % kUnanswered != 0;
                dlr_add((answered ? in : out)->cc(), qe, DLRVALUE_FINAL);
                // Every third reference gets two leading zeros: record 3 of producer 0 is sent as
                // "0071000003".
                std::string reference = (i % 3 == 0 ? "00" : "") + std::string("7") + id;
                dlr_update((answered ? in : out)->cc(), qe, reference.c_str());
                qe_free0(qe);
                std::lock_guard<std::mutex> g(sent_lock);
                // Queued only after dlr_update has indexed the reference, so a matcher never looks
                // for one that is not there yet.
                if (answered) sent.push_back({id, reference});
                ready.push_back(id);
            }
            // Comes after the last push, so a matcher that reads 0 knows that nothing more will be
            // queued.
            producers_left.fetch_sub(1);
        });
    }
    for (int m = 0; m < kMatchers; ++m) {
        threads.emplace_back([&] {
            for (;;) {
                Sent next;
                {
                    std::lock_guard<std::mutex> g(sent_lock);
                    if (!sent.empty()) {
                        next = sent.back();
                        sent.pop_back();
                    }
                }
                if (next.id.empty()) {
                    if (producers_left.load() == 0) {
                        std::lock_guard<std::mutex> g(sent_lock);
                        // The queue has to be looked at again: the empty look above may have come
                        // before the last push. With no producer left, empty now means empty for
                        // good.
                        if (sent.empty()) return;
                    }
                    std::this_thread::yield();
                    continue;
                }
                dlrfindarg_t args;
                ASSERT_EQ(dlr_findarg_init(&args, next.reference.c_str(), nullptr, nullptr, 0, 0), 0);
                dlr_t *d = dlr_findbykeyword(&args);
                std::lock_guard<std::mutex> g(ended_lock);
                // Counts as an error even if a reader holds the record at that moment; a receipt
                // must find its record regardless.
                if (d == nullptr) {
                    unmatched.push_back(next.id);
                    continue;
                }
                // Counted by the id of the record found, so one record given to two receipts shows
                // up as a count of 2.
                ++matched[s(d->id)];
                if (s(d->id) != next.id) wrong.push_back(next.id + " got " + s(d->id));
                dlr_keepifneeded(d, ZRP_STATUS_DELIVERED);
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            unsigned n = static_cast<unsigned>(r);
            while (!stop.load()) {
                n = n * 1103515245u + 12345u;
                std::string id;
                {
                    std::lock_guard<std::mutex> g(sent_lock);
                    // The lowest bits of this generator repeat after very few steps, so they are
                    // shifted out before the index is formed.
                    if (!ready.empty()) id = ready[(n >> 4) % ready.size()];
                }
                if (id.empty()) {
                    std::this_thread::yield();
                    continue;
                }
                dlr_t *d = dlr_extractbyid(id.c_str());
                // Null is fine, as the record may have ended or be in use by another thread;
                // getting a record with a different id is not.
                if (d != nullptr) {
                    if (s(d->id) != id) {
                        std::lock_guard<std::mutex> g(ended_lock);
                        wrong.push_back("by id " + id + " got " + s(d->id));
                    }
                    dlr_release(d);
                }
            }
        });
    }
    std::thread sweeper([&] {
        for (int pass = 0; !stop.load(); ++pass) {
            // The clock moves only on every 50th pass, so most passes meet records that are not
            // due yet.
            if (pass % 50 == 0) fake_now.fetch_add(1);
            dlr_checkexpire();
            // The pending count must not dip below zero even for a moment while other threads add
            // and drop records.
            EXPECT_GE(dlr_pending(), 0);
            dlr_allow_new();
        }
    });
    // Producers and matchers finish first; readers and sweeper keep going until then, so every
    // match happens under their load.
    for (auto &t : threads) t.join();
    stop = true;
    for (auto &t : readers) t.join();
    sweeper.join();
    // What has not expired yet does now.
    fake_now.fetch_add(10);
    dlr_checkexpire();

    // Calling front() on an empty vector would be undefined, but the message is evaluated only
    // when the check fails.
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_TRUE(unmatched.empty()) << unmatched.size() << " receipts unmatched, first " << unmatched.front();
    // 4 * (300 - 60) = 960 records must be matched; the other 4 * 60 = 240 must be reported as
    // expired, which makes up all 1200.
    const int answered = kProducers * (kPerProducer - kPerProducer / kUnanswered);
    EXPECT_EQ(static_cast<int>(matched.size()), answered);
    for (const auto &[id, n] : matched) EXPECT_EQ(n, 1) << id;
    std::map<std::string, int> expired;
    for (const FakeReport &r : engine_.reports()) {
        EXPECT_EQ(matched.count(r.id), 0u) << r.id << " matched and expired";
        ++expired[r.id];
    }
    EXPECT_EQ(static_cast<int>(expired.size()), kProducers * (kPerProducer / kUnanswered));
    for (const auto &[id, n] : expired) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(dlr_count(), 0);
    EXPECT_EQ(dlr_pending(), 0);
    restart();
    EXPECT_EQ(dlr_count(), 0);
}

// A centre may give a record a new reference (a resent submission), which
// moves it between the reference index's shards while receipts look up
// references and walk the whole index.  Every record ends listed once,
// under its last reference.
TEST_F(DlrConcurrency, NewReferencesMoveRecordsWhileReceiptsLookThemUp) {
    constexpr int kRecords = 40;
    constexpr int kRounds = 60;
    for (int i = 0; i < kRecords; ++i) add(std::to_string(500 + i));
    auto reference = [](int record, int round) {
        // Record 3 in round 12 gets "r12-503", so no two records ever share a reference.
        return std::string("r").append(std::to_string(round)).append("-").append(std::to_string(500 + record));
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> movers;
    for (int t = 0; t < 2; ++t) {
        movers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // One mover takes the even records and the other the odd ones. Each record
                // therefore has a single writer, its rounds apply in order, and the last reference
                // is predictable.
                for (int i = t; i < kRecords; i += 2) {
                    QE *qe = entry(std::to_string(500 + i));
                    dlr_update(sender_->cc(), qe, reference(i, round).c_str());
                    qe_free0(qe);
                }
            }
        });
    }
    std::atomic<int> seen{0};
    // Returns 0 so that a walk visits the whole list; the counter is atomic because both lookers
    // add to it.
    auto count = [](dlr_t *, void *arg) {
        ++*static_cast<std::atomic<int> *>(arg);
        return 0;
    };
    std::vector<std::thread> lookers;
    for (int t = 0; t < 2; ++t) {
        lookers.emplace_back([&, t] {
            unsigned n = static_cast<unsigned>(t);
            while (!stop.load()) {
                n = n * 1103515245u + 12345u;
                // The reference may be long replaced or not given yet, so many lookups find an
                // empty list, which is part of the test.
                std::string kw = reference(static_cast<int>((n >> 4) % kRecords), static_cast<int>((n >> 12) % kRounds));
                // A walk over one reference needs only the lock of that reference, while the walk
                // over the whole index below takes the store's lock.
                dlr_lock_reference(kw.c_str(), static_cast<int>(kw.size()));
                dlr_kwmap_walk(kw.c_str(), static_cast<int>(kw.size()), count, &seen);
                dlr_unlock_reference();
                // The low four bits of the generator run through all 16 values in turn, so the
                // full walk happens once in 16 rounds.
                if (n % 16 == 0) {
                    dlr_lock();
                    dlr_kwmap_walkall(count, &seen);
                    dlr_unlock();
                }
            }
        });
    }
    for (auto &t : movers) t.join();
    stop = true;
    for (auto &t : lookers) t.join();

    std::map<std::string, std::vector<std::string>> listed;
    dlr_lock();
    dlr_kwmap_walkall(
        [](dlr_t *d, void *arg) {
            (*static_cast<std::map<std::string, std::vector<std::string>> *>(arg))[d->keyword].push_back(d->id);
            return 0;
        },
        &listed);
    dlr_unlock();
    // One entry per record: a record missing from the index, or two under one reference, would
    // make the map smaller.
    ASSERT_EQ(static_cast<int>(listed.size()), kRecords);
    for (int i = 0; i < kRecords; ++i) {
        // The map is keyed by the record's current reference, that of round 59. A record still
        // linked in an old list too would be visited twice and appear here as two ids.
        EXPECT_EQ(listed[reference(i, kRounds - 1)], std::vector<std::string>{std::to_string(500 + i)});
    }
    EXPECT_EQ(dlr_count(), kRecords);
    EXPECT_EQ(dlr_pending(), kRecords);
}

}  // namespace
