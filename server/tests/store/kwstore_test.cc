// The keyword store against real files, both backends: keys by protocol,
// records of several messages, acknowledgements (also in an older file),
// the entry limit, rotation and its settings, enquiries with queued and
// forwarded entries, and enquiries and cancels that reach only the caller's
// own entries.
#include "store/kwstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/protocol.h"
#include "store/kwstore_db.h"
#include "store/kwstore_tc.h"
#include "store/tcdriver.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/spoolenv.h"

namespace {

using zavtest::LogDir;
using zavtest::SpoolEnv;

struct FakeConnector {
    const char *name;
    int protocol;
};
FakeConnector smpp_in{"smpp_in", PROTOCOL_SMPP}, cimd_in{"cimd_in", PROTOCOL_CIMD2};

struct FakeChild {
    FakeConnector *connector;
    std::string user;
    bool sees_all = false;
    connectorchild_t *cc() { return reinterpret_cast<connectorchild_t *>(this); }
};
FakeChild *of(connectorchild_t *cc) { return reinterpret_cast<FakeChild *>(cc); }

// The cancel records the hooks make, and the deletions they were asked for.
struct Info {
    std::string keyword;  // the downstream id
    std::string qeid;
};
std::vector<std::string> deleted;
// What the queue says to a deletion: 0 taken, -1 not queued (being sent).
int delete_result = 0;

const kwstore_hooks_t kHooks = {
    [](connectorchild_t *cc) { return reinterpret_cast<connector_t *>(of(cc)->connector); },
    [](const char *name) -> connector_t * {
        for (FakeConnector *c : {&smpp_in, &cimd_in}) {
            if (strcmp(c->name, name) == 0) return reinterpret_cast<connector_t *>(c);
        }
        return nullptr;
    },
    [](const connector_t *c) { return reinterpret_cast<const FakeConnector *>(c)->protocol; },
    [](connectorchild_t *cc, vbuf_t *name) { vbuf_append(name, of(cc)->user.c_str()); },
    [](connectorchild_t *cc) { return of(cc)->sees_all ? 1 : 0; },
    [](connectorchild_t *, const char *id) {
        deleted.emplace_back(id);
        return delete_result;
    },
    [](const kwentry_t *e) {
        return reinterpret_cast<dlr_messageinfo_t *>(
            new Info{vbuf_notnull(e->kw_out), vbuf_notnull(e->qeid_s)});
    },
    [](void *info) { delete static_cast<Info *>(info); },
};

std::string text(const vbuf_t *v) { return v != nullptr ? std::string(vbuf_tostring(v), vbuf_length(v)) : ""; }

const time_t kStart = 1700000000;

class KwstoreTest : public ::testing::TestWithParam<backend_t> {
protected:
    void SetUp() override {
        zavtest::fakeclock_set(kStart);
        deleted.clear();
        delete_result = 0;
        kwstore_set_hooks(&kHooks);
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
    }
    void TearDown() override {
        for (QE *qe : messages_) qe_free0(qe);
        if (open_) kwstore_shutdown();
        kwstore_set_hooks(nullptr);
        zavtest::fill_empty_hook_slots();
        zavtest::fakeclock_set(0);
    }
    void open(backend_t backend, const std::string &cfg = "") {
        kwstore_db_setbackend(backend);
        ASSERT_EQ(kwstore_init(), 0);
        kwstore_refresh(env_.conf(cfg));
        open_ = true;
    }

    // A message received on the child's connector and queued.
    QE *message(FakeChild &child, const std::string &source, const std::string &dest, const std::string &kw, int id,
                int dlr = -1) {
        QE *qe = qe_create();
        qe_option_addint64(qe, ZRP_KEY_ID, id);
        qe_option_add(qe, ZRP_KEY_ORIGSOURCEADDR, source.c_str());
        qe_option_add(qe, ZRP_KEY_ORIGDESTADDR, dest.c_str());
        qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, kw.c_str());
        qe_option_add(qe, ZRP_KEY_CONNECTOR, child.connector->name);
        if (!child.user.empty()) qe_option_add(qe, ZRP_KEY_USERNAME, child.user.c_str());
        if (dlr >= 0) qe_option_addint(qe, ZRP_KEY_DLR, dlr);
        messages_.push_back(qe);
        return qe;
    }
    int record(FakeChild &child, QE *qe) { return kwstore_add(child.cc(), qe, nullptr, nullptr, nullptr); }
    // The next centre's acknowledgement (no child, as after a response).
    static int ack(QE *qe, const char *smscid) { return kwstore_add(nullptr, qe, "out-src", "out-dst", smscid); }

    // "kw:kw_out" of every entry the caller reaches.
    std::vector<std::string> get(FakeChild *child, const char *source, const char *dest, const char *kw) {
        pbuf_t *list = kwstore_get(child != nullptr ? child->cc() : nullptr, source, dest, kw);
        std::vector<std::string> out;
        for (int i = 0; i < pbuf_size(list); ++i) {
            auto *e = static_cast<kwentry_t *>(pbuf_getat(list, i));
            out.push_back(text(e->kw) + ":" + text(e->kw_out));
        }
        pbuf_free(list);
        return out;
    }
    using Strings = std::vector<std::string>;

    LogDir logs_;
    SpoolEnv env_;
    std::vector<QE *> messages_;
    bool open_ = false;
    FakeChild alice{&smpp_in, "alice"};
    FakeChild bob{&smpp_in, "bob"};
    FakeChild admin{&smpp_in, "root", true};
    FakeChild cimd{&cimd_in, "alice"};
};

TEST_P(KwstoreTest, KeysFollowTheReceivingProtocol) {
    open(GetParam());
    ASSERT_EQ(record(alice, message(alice, "4670", "100", "A", 1)), 0);
    ASSERT_EQ(record(cimd, message(cimd, "4670", "100", "B", 2)), 0);
    pbuf_t *smpp = kwstore_get(alice.cc(), "4670", "100", nullptr);
    ASSERT_EQ(pbuf_size(smpp), 1);
    EXPECT_EQ(text(static_cast<kwentry_t *>(pbuf_getat(smpp, 0))->key), "4670-100");
    pbuf_free(smpp);
    // CIMD2 enquiries name no source: the record is the destination's.
    pbuf_t *by_dest = kwstore_get(cimd.cc(), nullptr, "100", nullptr);
    ASSERT_EQ(pbuf_size(by_dest), 1);
    EXPECT_EQ(text(static_cast<kwentry_t *>(pbuf_getat(by_dest, 0))->key), "100");
    EXPECT_EQ(text(static_cast<kwentry_t *>(pbuf_getat(by_dest, 0))->kw), "B");
    pbuf_free(by_dest);
    // Without a source (other than CIMD2) or a destination nothing is kept;
    // only a refusal of the store marks the message.
    QE *nosource = message(alice, "", "100", "C", 3);
    EXPECT_EQ(record(alice, nosource), -1);
    EXPECT_EQ(nosource->flags & QE_FLAG_KWSTORE_FAILED, 0);
    EXPECT_EQ(record(cimd, message(cimd, "", "100", "D", 4)), 0);
}

TEST_P(KwstoreTest, OneRecordHoldsEveryMessageOfAPair) {
    open(GetParam());
    record(alice, message(alice, "4670", "100", "A", 1, 1));
    zavtest::fakeclock_advance(5);
    record(alice, message(alice, "4670", "100", "B", 2));
    EXPECT_EQ(get(&alice, "4670", "100", nullptr), (Strings{"A:", "B:"}));
    pbuf_t *one = kwstore_get(alice.cc(), "4670", "100", "A");
    ASSERT_EQ(pbuf_size(one), 1);
    auto *e = static_cast<kwentry_t *>(pbuf_getat(one, 0));
    EXPECT_EQ(text(e->qeid_s), "1");
    EXPECT_EQ(e->dlr, 1);
    EXPECT_EQ(e->sent_at, kStart);
    pbuf_free(one);
}

TEST_P(KwstoreTest, AcknowledgementUpdatesTheEntry) {
    open(GetParam());
    QE *a = message(alice, "4670", "100", "A", 1, 3);
    record(alice, a);
    record(alice, message(alice, "4670", "100", "B", 2));
    zavtest::fakeclock_advance(7);
    EXPECT_EQ(ack(a, "S1"), 0);
    pbuf_t *list = kwstore_get(alice.cc(), "4670", "100", "A");
    ASSERT_EQ(pbuf_size(list), 1);
    auto *e = static_cast<kwentry_t *>(pbuf_getat(list, 0));
    EXPECT_EQ(text(e->kw_out), "S1");
    EXPECT_EQ(text(e->source_out), "out-src");
    EXPECT_EQ(text(e->dest_out), "out-dst");
    EXPECT_EQ(e->sent_at, kStart);  // kept across the update
    EXPECT_EQ(e->dlr, 3);
    EXPECT_EQ(text(e->username), "alice");
    pbuf_free(list);
    EXPECT_EQ(get(&alice, "4670", "100", nullptr), (Strings{"A:S1", "B:"}));
}

TEST_P(KwstoreTest, EnquiryListsQueuedIdsAndForwardedRecords) {
    open(GetParam());
    QE *a = message(alice, "4670", "100", "A", 11);
    QE *b = message(alice, "4670", "100", "B", 12);
    record(alice, a);
    record(alice, b);
    ack(a, "S1");
    ack(b, "S2");
    pbuf_t *forwarded = nullptr;
    EXPECT_EQ(kwstore_query(alice.cc(), "4670", "100", nullptr, &forwarded, 1), nullptr);
    ASSERT_EQ(pbuf_size(forwarded), 2);
    EXPECT_EQ(static_cast<Info *>(pbuf_getat(forwarded, 0))->keyword, "S1");
    EXPECT_EQ(static_cast<Info *>(pbuf_getat(forwarded, 1))->qeid, "12");
    pbuf_free(forwarded);
    EXPECT_TRUE(deleted.empty());
    // A message still queued here is deleted from its queue.
    record(alice, message(alice, "4670", "100", "C", 13));
    forwarded = nullptr;
    pbuf_t *queued = kwstore_query(alice.cc(), "4670", "100", "C", &forwarded, 1);
    ASSERT_EQ(pbuf_size(queued), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(queued, 0)), "C");
    EXPECT_EQ(forwarded, nullptr);
    EXPECT_EQ(deleted, (Strings{"13"}));
    pbuf_free(queued);
    // The deleted message's entry went with it; without a forwarded list
    // every other entry counts as queued.
    queued = kwstore_query(alice.cc(), "4670", "100", nullptr, nullptr, 0);
    EXPECT_EQ(pbuf_size(queued), 2);
    pbuf_free(queued);
    EXPECT_EQ(get(&alice, "4670", "100", "C"), Strings{});
    // A message no queue holds any more (being sent) keeps its entry, and
    // is not cancelled: the cancel lists nothing, the enquiry still finds it.
    record(alice, message(alice, "4670", "100", "D", 14));
    delete_result = -1;
    EXPECT_EQ(kwstore_query(alice.cc(), "4670", "100", "D", nullptr, 1), nullptr);
    EXPECT_EQ(get(&alice, "4670", "100", "D"), (Strings{"D:"}));
    queued = kwstore_query(alice.cc(), "4670", "100", "D", nullptr, 0);
    EXPECT_EQ(pbuf_size(queued), 1);
    pbuf_free(queued);
}

// Enquiries, cancels and deletions reach the caller's own messages only,
// unless its user may see every user's messages.
TEST_P(KwstoreTest, CallersReachOnlyTheirOwnEntries) {
    open(GetParam());
    QE *a = message(alice, "4670", "100", "A", 21);
    record(alice, a);
    record(alice, message(alice, "4670", "100", "Q", 22));
    ack(a, "S1");
    record(bob, message(bob, "4670", "100", "B", 23));
    for (const char *kw : {"A", "Q", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(kw != nullptr ? kw : "no id");
        pbuf_t *forwarded = nullptr;
        pbuf_t *queued = kwstore_query(bob.cc(), "4670", "100", kw, &forwarded, 1);
        if (kw == nullptr) {
            ASSERT_EQ(pbuf_size(queued), 1);  // his own
            EXPECT_STREQ(static_cast<char *>(pbuf_getat(queued, 0)), "B");
        } else {
            EXPECT_EQ(queued, nullptr);
        }
        EXPECT_EQ(forwarded, nullptr);
        pbuf_free(queued);
    }
    EXPECT_EQ(deleted, (Strings{"23"}));
    // Bob's deleted message left the store; Alice's are untouched.
    EXPECT_EQ(get(&alice, "4670", "100", nullptr), (Strings{"A:S1", "Q:"}));
    EXPECT_EQ(get(&admin, "4670", "100", nullptr), (Strings{"A:S1", "Q:"}));
    EXPECT_EQ(get(nullptr, "4670", "100", nullptr), (Strings{"A:S1", "Q:"}));
    // A caller without a user reaches nothing; an entry without a user only
    // those who may see all.
    FakeChild anonymous{&smpp_in, ""};
    record(anonymous, message(anonymous, "4670", "101", "N", 24));
    EXPECT_EQ(get(&anonymous, "4670", "101", nullptr), Strings{});
    EXPECT_EQ(get(&admin, "4670", "101", nullptr), (Strings{"N:"}));
}

TEST_P(KwstoreTest, FinalReportLeavesTheEntries) {
    open(GetParam());
    record(alice, message(alice, "4670", "100", "A", 1));
    kwstore_remove(reinterpret_cast<connector_t *>(&smpp_in), "4670", "100", "A");
    EXPECT_EQ(get(&alice, "4670", "100", nullptr), (Strings{"A:"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, KwstoreTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDB"; });

// ---- the hash files -----------------------------------------------------------------

class KwstoreTcTest : public KwstoreTest {
protected:
    std::string file(int n) const { return env_.spoolfile("kwstore-" + std::to_string(n) + ".hdb"); }
    void touch(int n, time_t mtime, bool companion) {
        TCHDB *db = nullptr;
        ASSERT_EQ(tc_init(("kwstore-" + std::to_string(n)).c_str(), &db, 0), 0);
        tchdbput2(db, "k", std::to_string(n).c_str());
        tc_close(db);
        if (companion) env_.write("spool/kwstore-" + std::to_string(n) + ".hdb.idx.sourcedest.lex", "x");
        struct utimbuf t = {mtime, mtime};
        utime(file(n).c_str(), &t);
    }
    static std::string value_of(const std::string &path) {
        TCHDB *db = tchdbnew();
        std::string v;
        if (tchdbopen(db, path.c_str(), HDBOREADER)) {
            char *p = tchdbget2(db, "k");
            if (p != nullptr) v = p;
            tcfree(p);
            tchdbclose(db);
        }
        tchdbdel(db);
        return v;
    }
};

TEST_F(KwstoreTcTest, EntryLimitRefusesAndMarksTheMessage) {
    open(BACKEND_TC, "KWSTORE_MAXENTRIES=2\n");
    record(alice, message(alice, "4670", "100", "A", 1));
    record(alice, message(alice, "4670", "100", "B", 2));
    QE *c = message(alice, "4670", "100", "C", 3);
    EXPECT_EQ(record(alice, c), -1);
    EXPECT_NE(c->flags & QE_FLAG_KWSTORE_FAILED, 0);
    EXPECT_EQ(ack(c, "S3"), -1);  // skipped
    EXPECT_EQ(get(&alice, "4670", "100", nullptr), (Strings{"A:", "B:"}));
}

// An acknowledgement whose entry went to file 2 with a rotation updates it
// there.
TEST_F(KwstoreTcTest, AcknowledgementReachesAnOlderFile) {
    open(BACKEND_TC, "KWSTORE_ROTATE_SIZE=1k:5\n");
    QE *a = message(alice, "4670", "100", "A", 1);
    record(alice, a);
    zavtest::fakeclock_advance(100);  // past any earlier check
    ack(a, "S1");                     // updates file 1, then rotates it to 2
    EXPECT_TRUE(SpoolEnv::exists(file(2)));
    EXPECT_TRUE(SpoolEnv::exists(file(1)));
    ack(a, "S2");
    EXPECT_EQ(get(&alice, "4670", "100", nullptr), (Strings{"A:S2"}));
    std::string general = logs_.read("general");
    EXPECT_NE(general.find("kwstore_process_all: no update in first, continuing"), std::string::npos);
    EXPECT_NE(general.find("kwstore_process_all: update in 2 ok"), std::string::npos);
}

TEST_F(KwstoreTcTest, RotationMovesExpiresAndCountsFiles) {
    zavtest::fakeclock_set(time(nullptr));
    open(BACKEND_TC, "KWSTORE_ROTATE_SIZE=1k:3\nKWSTORE_EXPIRES=1000\n");
    kwstore_shutdown();
    open_ = false;
    time_t now = zavtest::fakeclock_now();
    touch(1, now, true);
    touch(2, now - 5000, true);  // unchanged for longer than KWSTORE_EXPIRES
    touch(3, now, false);        // at the rotation count
    kwstore_rotate_files();
    EXPECT_FALSE(SpoolEnv::exists(file(1)));
    EXPECT_EQ(value_of(file(2)), "1");
    EXPECT_TRUE(SpoolEnv::exists(file(2) + ".idx.sourcedest.lex"));
    EXPECT_FALSE(SpoolEnv::exists(file(3)));
    EXPECT_FALSE(SpoolEnv::exists(file(4)));
    EXPECT_FALSE(SpoolEnv::exists(file(3) + ".idx.sourcedest.lex"));
}

TEST_F(KwstoreTcTest, RotateSizeSetting) {
    struct {
        const char *cfg;
        long long size;
        int count;
    } cases[] = {
        {"", 524288000LL, 5},
        {"KWSTORE_ROTATE_SIZE=1G\n", 1073741824LL, 5},
        {"KWSTORE_ROTATE_SIZE=1G:3\n", 1073741824LL, 3},
        {"KWSTORE_ROTATE_SIZE=10M:0\n", 10485760LL, 1},
        {"KWSTORE_ROTATE_SIZE=garbage\n", 536870912LL, 5},
    };
    open(BACKEND_TC);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cfg);
        kwstore_refresh(env_.conf(c.cfg));
        EXPECT_EQ(kwstore_tc_rotate_size(), c.size);
        EXPECT_EQ(kwstore_tc_rotate_count(), c.count);
        kwstore_refresh(env_.conf(""));  // back to the default count
    }
}

}  // namespace
