// The journal of charges taken for messages not stored yet, on a scratch
// spool: what the next start finds of a run that ended with charges not
// settled (those settled one by one or by round leave nothing), which of
// them the store's loader loaded, and the charges of a round still
// pending.
#include "store/chargejournal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/qe.h"
#include "store/qe_db.h"
#include "support/tmpdir.h"

namespace {

int loaded_here = 0;

int keep_count(QE *qe, const char *, void *) {
    loaded_here++;
    qe_free0(qe);
    return 0;
}

chargejournal_entry_t charge(const std::string &id) {
    return {id, "main", 7, "kurt\tthe\nuser", "creditssend", "2"};
}

std::string ids(const std::vector<chargejournal_entry_t> &v) {
    std::string out;
    for (const auto &e : v) out += e.id + "/" + e.profile + "/" + std::to_string(e.userid) + "/" + e.username + "/" +
                                   e.column + "/" + e.amount + ";";
    return out;
}

// The store's loader, as the store calls it for each stored message at
// start.
void load(const std::string &id) {
    QE *qe = qe_create();
    ASSERT_EQ(qe_db_set_id(qe, id.c_str(), static_cast<int>(id.size())), 0);
    qe_db_loader()(qe, "out", nullptr);
}

class ChargeJournal : public ::testing::Test {
protected:
    void SetUp() override {
        qe_db_engine_t engine{};
        engine.load_one = keep_count;
        qe_db_set_engine(&engine);
        loaded_here = 0;
    }
    void TearDown() override {
        chargejournal_stop();
        qe_db_set_engine(nullptr);
    }
    zavtest::TmpDir dir_;
};

TEST_F(ChargeJournal, TheNextStartGivesTheChargesOfMessagesNotStored) {
    chargejournal_start(dir_.path().c_str());
    ASSERT_TRUE(chargejournal_enabled());
    for (const char *id : {"11", "12", "13", "14"}) chargejournal_note(charge(id));
    chargejournal_settle("12");
    chargejournal_settle("99");  // none of this thread's
    EXPECT_EQ(chargejournal_pending().size(), 3u);
    // The server ends here.  At the next start 13 is in the store.
    chargejournal_start(dir_.path().c_str());
    load("13");
    load("20");
    EXPECT_EQ(loaded_here, 2);  // the store's own loader still gets each
    EXPECT_EQ(ids(chargejournal_unstored()),
              "11/main/7/kurt the user/creditssend/2;14/main/7/kurt the user/creditssend/2;");
    EXPECT_EQ(ids(chargejournal_unstored()), "");
    // The thread's notes of the run before are gone with it.
    EXPECT_TRUE(chargejournal_pending().empty());
}

// A round's charges wait for its writes: settled together, or given back
// by whoever refuses the round (it reads them first).
TEST_F(ChargeJournal, ARoundSettlesItsChargesTogether) {
    chargejournal_start(dir_.path().c_str());
    chargejournal_note(charge("1"));
    chargejournal_note(charge("2"));
    // As noted (a field is made fit only for the file).
    EXPECT_EQ(ids(chargejournal_pending()),
              "1/main/7/kurt\tthe\nuser/creditssend/2;2/main/7/kurt\tthe\nuser/creditssend/2;");
    chargejournal_settle_all();
    EXPECT_TRUE(chargejournal_pending().empty());
    chargejournal_note(charge("3"));
    chargejournal_settle("3");
    chargejournal_start(dir_.path().c_str());
    EXPECT_EQ(ids(chargejournal_unstored()), "");
}

TEST_F(ChargeJournal, WithoutASpoolNothingIsNoted) {
    chargejournal_start(nullptr);
    EXPECT_FALSE(chargejournal_enabled());
    chargejournal_note(charge("5"));
    EXPECT_TRUE(chargejournal_pending().empty());
    chargejournal_start(dir_.path().c_str());
    EXPECT_EQ(ids(chargejournal_unstored()), "");
}

}  // namespace
