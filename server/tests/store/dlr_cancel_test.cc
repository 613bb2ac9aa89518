// Cancel and modify requests on the delivery-report store (real LevelDB
// backend in a scratch spool): queued messages deleted, forwarded ones
// cancelled at the centre, fake reports dropped, a cancel that overtakes
// the centre's answer, report wishes changed, a logged-out user's
// messages cancelled, and requests of one user that must not reach
// another user's messages.
#include "store/dlr_cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <tuple>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/xtime.h"
#include "store/dlr.h"
#include "store/dlr_db.h"
#include "store/ldb.h"
#include "support/dlr_engine.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

using zavtest::FakeChild;
using zavtest::FakeConnector;
using zavtest::FakeDlrEngine;

// SetUp pins the fake clock to this second and submit creates messages with it, so results do not
// depend on the real time.
constexpr time_t kStart = 1700000000;

// ---- the engine's side of cancels ---------------------------------------------------

struct User {
    // An empty name stands for a child without a user; submit then leaves the username off the
    // message.
    std::string name;
    bool sees_all = false;
};

// Holds copies of the options as strings, because the callback that records a request frees the QE
// straight afterwards.
struct Request {
    int msgtype;
    std::string messageid, source, dest;
};

// One entry for each attempt to take a message out of a queue, including attempts that find
// nothing or are refused.
struct Extraction {
    std::string id;
    std::string username;  // "(null)" for anybody's
    int isadmin;
};

// Guards the containers below inside the engine callbacks, which the concurrency test reaches from
// several threads. Test bodies read them without it, which is fine only while no other thread is
// running.
std::mutex lock;
// Keyed by the child's handle, which is how a callback finds out whose request it serves.
std::map<connectorchild_t *, User> users;
// Stands in for the connectors' queues. An entry owns its QE until the extraction callback, sent
// or in_flight takes it out, or until TearDown frees what is left.
std::map<std::string, std::pair<QE *, FakeConnector *>> queued;
std::vector<std::pair<std::string, std::string>> terminated;  // id, connector of the dummy child
std::vector<Request> requests;
std::vector<Extraction> extractions;

// Turns an absent option into an empty string, so a delete without a source address is compared
// against "".
std::string opt(QE *qe, int key) {
    const char *v = qe_option_get(qe, key);
    return v != nullptr ? v : "";
}

// Takes the lock itself, and std::mutex is not recursive, so a caller must not already hold it.
void record(QE *qe) {
    std::lock_guard<std::mutex> g(lock);
    requests.push_back({qe_option_getint(qe, ZRP_KEY_MSGTYPE, 0), opt(qe, ZRP_KEY_MESSAGEID),
                        opt(qe, ZRP_KEY_SOURCEADDR), opt(qe, ZRP_KEY_DESTADDR)});
}

// The lambdas are matched to the struct's members by position, so their order must follow the
// declaration of dlr_cancel_engine_t. They capture nothing, which lets them convert to plain
// function pointers; that is why the state they share lives at namespace scope.
const dlr_cancel_engine_t kEngine = {
    [](connectorchild_t *cc, vbuf_t *out) {
        // The cast holds only for handles that belong to a FakeChild, so the store must be called
        // with children made by the fake engine. The child of smpp-out is written as
        // "(smpp-out,0)".
        vbuf_append(out, ("(" + reinterpret_cast<FakeChild *>(cc)->connector->name + ",0)").c_str());
    },
    [](connectorchild_t *cc, vbuf_t *out) {
        std::lock_guard<std::mutex> g(lock);
        // Indexing the map adds a default entry for an unknown child, so even this lookup can
        // change the map and needs the lock. Such a child has an empty name and does not see all.
        vbuf_append(out, users[cc].name.c_str());
    },
    [](connectorchild_t *cc) {
        std::lock_guard<std::mutex> g(lock);
        return users[cc].sees_all ? 1 : 0;
    },
    [](connectorthread_t *ct) { return reinterpret_cast<connectorchild_t *>(ct); },
    [](const char *id, const char *username, int isadmin, int *status, connector_t **c) -> QE * {
        std::lock_guard<std::mutex> g(lock);
        // Recorded before any check, so a test can see for whom the store asked even if the
        // attempt fails.
        extractions.push_back({id, username != nullptr ? username : "(null)", isadmin});
        auto it = queued.find(id);
        // A message that has left its queue yields null here; this is how a message being sent
        // looks to the store.
        if (it == queued.end()) return nullptr;
        QE *qe = it->second.first;
        // The owner check applies only when a username is given and the caller is no admin. A null
        // username means anybody's message, which is why a test below checks that the store passed
        // "alice".
        if (username != nullptr && !isadmin && opt(qe, ZRP_KEY_USERNAME) != username) return nullptr;
        *c = it->second.second->c();
        *status = 0;
        // Erasing the entry hands the QE over to the caller; the terminate callback below frees
        // it.
        queued.erase(it);
        return qe;
    },
    [](connectorchild_t *dummy, QE *qe) {
        {
            // The inner block copies the id and connector name under the lock and ends before the
            // QE is freed, so freeing happens with the lock released.
            std::lock_guard<std::mutex> g(lock);
            terminated.emplace_back(qe_id_s(qe), reinterpret_cast<FakeChild *>(dummy)->connector->name);
        }
        qe_free0(qe);
    },
    [](connectorchild_t *, dlr_messageinfo_t *info, int ton, int npi) {
        // Builds the delete from the info entry alone. The entry's keyword becomes the message id
        // of the request, so it must hold the centre's reference by now.
        QE *qe = qe_create();
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DELETE);
        qe_option_add(qe, ZRP_KEY_MESSAGEID, info->keyword);
        qe_option_add(qe, ZRP_KEY_DESTADDR, info->destaddr);
        // The source address goes along only if the caller gave a number type or plan: -1 and -1
        // leave it out, 1 and 1 put it in.
        if (ton >= 0 || npi >= 0) qe_option_add(qe, ZRP_KEY_SOURCEADDR, info->sourceaddr);
        return qe;
    },
    [](connectorchild_t *, QE *qe) {
        // The request is consumed here: its fields are copied first, then it is freed, and 0
        // reports success.
        record(qe);
        qe_free0(qe);
        return 0;
    },
    [](connectorchild_t *) { return qe_create(); },
    [](connectorchild_t *, QE *qe, vbuf_t *source, vbuf_t *dest) {
        qe_option_set_vbuf(qe, ZRP_KEY_SOURCEADDR, source);
        qe_option_set_vbuf(qe, ZRP_KEY_DESTADDR, dest);
        return 0;
    },
};

// Keeps the order of the list, so comparing with a vector also checks order. An entry without an
// id shows up as an empty string.
std::vector<std::string> ids_of(pbuf_t *list) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); ++i) {
        auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(list, i));
        out.emplace_back(info->id != nullptr ? info->id : "");
    }
    return out;
}

// Runs the real store between fake children. submit puts a message into both the store and the
// queued map; sent or in_flight then takes it off the queue with or without a reference. A cancel
// sorts what it finds into two lists, still queued and already forwarded, and the callbacks above
// record what the store does with them.
class DlrCancelTest : public ::testing::Test {
protected:
    // The flag tells the fake engine whether to supply its own hook for forwarding a cancel; a
    // subclass below passes false to exercise the store's own path.
    explicit DlrCancelTest(bool with_forward_cancel = true) : engine_(with_forward_cancel) {}

    void SetUp() override {
        zavtest::fakeclock_set(kStart);
        set_time_offset(0);
        saved_zavdir_ = zavdir;
        // A heap copy, because TearDown releases zavdir with oqa_free before it puts the saved
        // pointer back.
        zavdir = xstrdup(base_.path().c_str());
        ldb_set_spooldir(base_.path().c_str());
        persistdlrs = 1;
        in_ = engine_.add_connector("smpp-in");
        out_ = engine_.add_connector("smpp-out");
        other_ = engine_.add_connector("ucp-in");
        alice_ = child(in_, "alice");
        bob_ = child(in_, "bob");
        admin_ = child(in_, "admin", true);
        // Two children without a user, on different connectors, show that such callers are told
        // apart by connector.
        anon_ = child(in_, "");
        anon_other_ = child(other_, "");
        sender_ = engine_.child(out_);
        // The table goes in before the empty slots are filled and before dlr_init, so the store
        // has its callbacks from the start.
        dlr_cancel_set_engine(&kEngine);
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
        dlr_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(dlr_init(), 0);
    }
    // The store is shut down first, while its callbacks, backend choice and spool directory are
    // still in place; only then are they taken away.
    void TearDown() override {
        dlr_shutdown();
        dlr_db_setbackend(BACKEND_TC);
        dlr_cancel_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        // Messages no test took off the queue still belong to the map and are freed here.
        for (auto &[id, q] : queued) qe_free0(q.first);
        queued.clear();
        // The keys are addresses of children that go away with the fixture. Left in place, a later
        // child at the same address could inherit an old user.
        users.clear();
        terminated.clear();
        requests.clear();
        extractions.clear();
        ldb_set_spooldir(nullptr);
        oqa_free(zavdir);
        zavdir = saved_zavdir_;
        zavtest::fakeclock_set(0);
    }

    // Writes the users map without the lock, so children must be registered before a test starts
    // its threads.
    FakeChild *child(FakeConnector *c, const std::string &user, bool sees_all = false) {
        FakeChild *ch = engine_.child(c);
        users[ch->cc()] = {user, sees_all};
        return ch;
    }

    // A message accepted from the child and queued on smpp-out.
    void submit(FakeChild *from, const std::string &id, dlrvalue_t value = DLRVALUE_FINAL,
                const std::string &source = "46700000001", const std::string &dest = "46700000002") {
        QE *qe = qe_create_at(kStart);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, source.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, dest.c_str());
        std::string user = users[from->cc()].name;
        // For a child without a user the option is left out altogether rather than set to an empty
        // text.
        if (!user.empty()) qe_option_add(qe, ZRP_KEY_USERNAME, user.c_str());
        qe_option_addint(qe, ZRP_KEY_DLR, value);
        dlr_add(from->cc(), qe, value);
        // The map now owns the QE. An id must not be submitted again while it is queued, since the
        // new entry would replace the pointer to the first message.
        queued[id] = {qe, out_};
    }

    // The message leaves its queue and the centre answers with a reference.
    void sent(const std::string &id, const std::string &reference) {
        auto it = queued.find(id);
        // A failed ASSERT leaves this helper only, not the calling test, but it does keep the code
        // below from using a missing entry.
        ASSERT_NE(it, queued.end());
        QE *qe = it->second.first;
        queued.erase(it);
        // With an empty reference the message just leaves its queue and the store hears of no
        // answer.
        if (!reference.empty()) dlr_update(sender_->cc(), qe, reference.c_str());
        qe_free0(qe);
    }

    // Leaves its queue without an answer yet (being sent).
    QE *in_flight(const std::string &id) {
        // The caller becomes the owner and must free the QE. The id has to be queued, because
        // indexing the map for an unknown one gives a null pointer.
        QE *qe = queued[id].first;
        queued.erase(id);
        return qe;
    }

    // Gives -1 when the store has no such record. The extracted record has to be released again,
    // or a later cancel would find it in use and pass it over.
    int flags_of(const std::string &id) {
        dlr_t *d = dlr_extractbyid(id.c_str());
        int f = d != nullptr ? d->flags : -1;
        dlr_release(d);
        return f;
    }

    // Returns the messages still queued and puts the forwarded ones into fwd. The caller frees
    // both lists.
    pbuf_t *cancel(FakeChild *ch, const char *source, const char *dest, const char *keyword, pbuf_t **fwd) {
        return dlr_delete_qe(ch->cc(), source, dest, keyword, fwd);
    }

    // Declared before engine_, so it is destroyed after it and the scratch directory outlives the
    // fake connectors.
    zavtest::TmpDir base_;
    char *saved_zavdir_ = nullptr;
    FakeDlrEngine engine_;
    FakeConnector *in_ = nullptr, *out_ = nullptr, *other_ = nullptr;
    FakeChild *alice_ = nullptr, *bob_ = nullptr, *admin_ = nullptr, *anon_ = nullptr, *anon_other_ = nullptr;
    FakeChild *sender_ = nullptr;
};

TEST_F(DlrCancelTest, QueuedMessageIsDeletedFromItsQueue) {
    submit(alice_, "1");
    pbuf_t *fwd = nullptr;
    pbuf_t *result = cancel(alice_, nullptr, nullptr, "1", &fwd);
    EXPECT_EQ(ids_of(result), (std::vector<std::string>{"1"}));
    EXPECT_EQ(pbuf_size(fwd), 0);
    dlr_forward_cancel(alice_->cc(), fwd, -1, -1);
    pbuf_free(fwd);
    pbuf_free(result);
    ASSERT_EQ(terminated.size(), 1u);
    // The dummy child belongs to smpp-out, where the message was queued, and not to smpp-in, where
    // alice is connected.
    EXPECT_EQ(terminated[0], (std::pair<std::string, std::string>{"1", "smpp-out"}));
    EXPECT_TRUE(queued.empty());
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(flags_of("1") & DLRF_CANCELLED);
    // Extracted for alice, not for anybody.
    ASSERT_EQ(extractions.size(), 1u);
    EXPECT_EQ(extractions[0].username, "alice");
    EXPECT_EQ(extractions[0].isadmin, 0);
}

TEST_F(DlrCancelTest, ForwardedMessageGetsADeleteWithTheCentreReference) {
    submit(alice_, "2");
    sent("2", "S2");
    // The same message is cancelled twice, which works because its report stays in the store after
    // a cancel. The two rounds differ in number type and plan, and so in whether the source
    // address is sent.
    for (auto [ton, npi, with_source] : {std::tuple{-1, -1, false}, {1, 1, true}}) {
        requests.clear();
        pbuf_t *fwd = nullptr;
        // No id is given here; the source and destination together pick out the message.
        pbuf_t *result = cancel(alice_, "46700000001", "46700000002", nullptr, &fwd);
        EXPECT_EQ(pbuf_size(result), 0);
        // An ASSERT rather than an EXPECT, because the next line reads entry 0.
        ASSERT_EQ(pbuf_size(fwd), 1);
        auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(fwd, 0));
        EXPECT_STREQ(info->keyword, "S2");
        EXPECT_STREQ(info->id, "2");
        EXPECT_STREQ(info->sourceaddr, "46700000001");
        EXPECT_STREQ(info->destaddr, "46700000002");
        // Forwarding reads the entries of fwd, so it has to come before the list is freed.
        dlr_forward_cancel(alice_->cc(), fwd, ton, npi);
        pbuf_free(fwd);
        pbuf_free(result);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].msgtype, ZRP_MSGTYPE_DELETE);
        EXPECT_EQ(requests[0].messageid, "S2");
        EXPECT_EQ(requests[0].dest, "46700000002");
        EXPECT_EQ(requests[0].source, with_source ? "46700000001" : "");
    }
    // The report stays for the centre's final status.
    EXPECT_EQ(dlr_count(), 1);
    EXPECT_TRUE(terminated.empty());
}

TEST_F(DlrCancelTest, FakeReportIsForwardedAndDropped) {
    submit(alice_, "3", DLRVALUE_FINAL | DLRVALUE_FAKE);
    sent("3", "S3");
    ASSERT_EQ(dlr_count(), 1);
    pbuf_t *fwd = nullptr;
    pbuf_t *result = cancel(alice_, nullptr, "46700000002", "3", &fwd);
    ASSERT_EQ(pbuf_size(fwd), 1);
    // The entry carries no pointer to a record. Its own copies of the reference and the
    // destination are enough to build the delete, so the request for S3 still goes out although
    // the report is dropped.
    EXPECT_EQ(static_cast<dlr_messageinfo_t *>(pbuf_getat(fwd, 0))->dlr, nullptr);
    dlr_forward_cancel(alice_->cc(), fwd, -1, -1);
    pbuf_free(fwd);
    pbuf_free(result);
    EXPECT_EQ(dlr_count(), 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].messageid, "S3");
}

TEST_F(DlrCancelTest, RecordInUseIsNotCancelled) {
    submit(alice_, "4");
    // Extracting the record holds it, as another thread working on it would. The cancel then
    // leaves the message alone instead of waiting, and neither list names it.
    dlr_t *held = dlr_extractbyid("4");
    ASSERT_NE(held, nullptr);
    pbuf_t *fwd = nullptr;
    pbuf_t *result = cancel(alice_, nullptr, nullptr, "4", &fwd);
    EXPECT_EQ(pbuf_size(result), 0);
    EXPECT_EQ(pbuf_size(fwd), 0);
    pbuf_free(fwd);
    pbuf_free(result);
    dlr_release(held);
    // The message is still in its queue, so the cancel that was passed over had no partial effect.
    EXPECT_EQ(queued.count("4"), 1u);
}

// Each user reaches only its own messages; a request naming nothing is
// refused; a user who may see all reaches everything.
TEST_F(DlrCancelTest, RequestsReachOnlyTheCallersMessages) {
    // The set-up gives one message of each sort: 5 is queued for alice, 6 is forwarded for alice,
    // and 7 is queued without a user under other addresses.
    submit(alice_, "5");
    submit(alice_, "6");
    sent("6", "S6");
    submit(anon_, "7", DLRVALUE_FINAL, "111", "222");

    struct Case {
        const char *name;
        FakeChild *who;
        const char *source, *dest, *keyword;
        // The ids expected in the two lists, in list order; an empty pair of braces means the
        // caller must find nothing.
        std::vector<std::string> queued_found, forwarded_found;
    };
    // Bob fails even with the right id and addresses, because ownership is checked on top of the
    // match. Message 7 is found from smpp-in but not from ucp-in. The admin asks for 46700000002
    // and gets 5 and 6, while 7 went to 222 and does not match.
    const std::vector<Case> cases = {
        {"bob with alice's id and addresses", bob_, "46700000001", "46700000002", "5", {}, {}},
        {"bob with alice's addresses", bob_, "46700000001", "46700000002", nullptr, {}, {}},
        {"bob with every field empty", bob_, "", "", "", {}, {}},
        {"alice with every field empty", alice_, nullptr, nullptr, nullptr, {}, {}},
        {"no user, own connector", anon_, nullptr, "222", nullptr, {"7"}, {}},
        {"no user, not alice's", anon_, nullptr, "46700000002", nullptr, {}, {}},
        {"no user, other connector", anon_other_, nullptr, "222", nullptr, {}, {}},
        {"admin", admin_, nullptr, "46700000002", nullptr, {"5"}, {"6"}},
    };
    for (const Case &c : cases) {
        pbuf_t *fwd = nullptr;
        pbuf_t *result = cancel(c.who, c.source, c.dest, c.keyword, &fwd);
        EXPECT_EQ(ids_of(result), c.queued_found) << c.name;
        EXPECT_EQ(ids_of(fwd), c.forwarded_found) << c.name;
        // Only look: nothing is deleted or forwarded by the cases.
        for (int i = 0; i < pbuf_size(result); ++i)
            static_cast<dlr_messageinfo_t *>(pbuf_getat(result, i))->flags &= ~DLR_MESSAGEINFO_QUEUED;
        pbuf_free(fwd);
        pbuf_free(result);
        // The same criteria are tried on the modify path. A value of 0 drops the reports it
        // matches, so the admin case, which reaches alice's messages, stands last.
        dlr_modify(c.who->cc(), c.source, c.dest, c.keyword, 0);
    }
    EXPECT_TRUE(terminated.empty());
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(queued.count("5"), 1u);
    EXPECT_EQ(queued.count("7"), 1u);
}

TEST_F(DlrCancelTest, BobCannotDropAlicesReports) {
    submit(alice_, "5");
    // Bob names the exact id and both addresses, so only ownership can stop him.
    dlr_modify(bob_->cc(), "46700000001", "46700000002", "5", 0);
    dlr_modify(bob_->cc(), nullptr, nullptr, nullptr, 0);
    // Even alice drops nothing when she names nothing: an empty request is refused, not read as
    // "all of mine".
    dlr_modify(alice_->cc(), nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(dlr_count(), 1);
    dlr_modify(alice_->cc(), nullptr, nullptr, "5", 0);
    EXPECT_EQ(dlr_count(), 0);
}

TEST_F(DlrCancelTest, Matching) {
    // Built by hand and never added to the store, so this test exercises the comparison alone.
    dlr_t *d = dlr_create();
    d->id = xstrdup("100");
    d->destaddr = xstrdup("4670");
    d->sourceaddr = xstrdup("111");
    // The destination as the client wrote it, next to the 4670 that was sent on; a query may use
    // either form.
    typed_address_set(d->destaddrin, "0700", 0, 0);
    struct Case {
        const char *name;
        // The first pair is set on the record and the second group forms the query. An expected
        // null means no match.
        const char *keywordin, *keyword;
        const char *source, *dest, *kw;
        int outgoing;
        const char *expected;
    };
    // The name a client knows is keywordin if set, else the reference, else the id: with C7 and S7
    // present the answer is C7, and with neither it is 100. For outgoing use the reference comes
    // first, so the same record gives S7, and C7 only when there is no reference.
    const Case cases[] = {
        {"id", nullptr, nullptr, nullptr, nullptr, "100", 0, "100"},
        {"wrong id", nullptr, nullptr, nullptr, nullptr, "101", 0, nullptr},
        {"keywordin wins", "C7", "S7", nullptr, nullptr, "C7", 0, "C7"},
        {"then the reference", nullptr, "S7", nullptr, nullptr, "S7", 0, "S7"},
        {"outgoing gives the reference", "C7", "S7", nullptr, nullptr, "C7", 1, "S7"},
        {"outgoing without reference", "C7", nullptr, nullptr, nullptr, "C7", 1, "C7"},
        {"dest as sent", nullptr, nullptr, nullptr, "4670", nullptr, 0, "100"},
        {"dest as received", nullptr, nullptr, nullptr, "0700", nullptr, 0, "100"},
        {"other dest", nullptr, nullptr, nullptr, "4671", nullptr, 0, nullptr},
        {"source", nullptr, nullptr, "111", nullptr, nullptr, 0, "100"},
        {"other source", nullptr, nullptr, "112", nullptr, nullptr, 0, nullptr},
        {"empty texts ignored", nullptr, nullptr, "", "", "", 0, "100"},
    };
    for (const Case &c : cases) {
        // The strings of the previous round are freed and replaced by heap copies, because
        // dlr_free releases whatever the record holds at the end.
        oqa_free(d->keywordin);
        oqa_free(d->keyword);
        d->keywordin = c.keywordin != nullptr ? xstrdup(c.keywordin) : nullptr;
        d->keyword = c.keyword != nullptr ? xstrdup(c.keyword) : nullptr;
        dlr_query_t q{};
        q.sourceaddr = c.source;
        q.destaddr = c.dest;
        q.keyword = c.kw;
        // Switches the owner check off, so each result depends only on the texts being compared.
        q.sees_all = 1;
        const char *got = dlr_matching_keyword(&q, d, c.outgoing);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.name;
        } else {
            EXPECT_STREQ(got, c.expected) << c.name;
        }
    }
    // A record without a sent source matches any source.
    oqa_free(d->sourceaddr);
    // Cleared after the free so that dlr_free does not release the same string again.
    d->sourceaddr = nullptr;
    dlr_query_t q{};
    q.sourceaddr = "999";
    q.sees_all = 1;
    EXPECT_NE(dlr_matching_keyword(&q, d, 0), nullptr);
    dlr_free(d);
}

TEST_F(DlrCancelTest, ModifyChangesTheReportWish) {
    submit(alice_, "10");
    submit(alice_, "11", DLRVALUE_FINAL, "46700000001", "46700000009");
    // Message 10 went to 46700000002 and 11 to 46700000009, so selecting by destination changes
    // only the first.
    dlr_modify(alice_->cc(), nullptr, "46700000002", nullptr, DLRVALUE_FINAL | DLRVALUE_FAKE);
    EXPECT_TRUE(flags_of("10") & DLRF_FAKE);
    EXPECT_FALSE(flags_of("11") & DLRF_FAKE);
    dlr_modify(alice_->cc(), nullptr, nullptr, "10", DLRVALUE_FINAL);
    EXPECT_FALSE(flags_of("10") & DLRF_FAKE);
    // A value of 0 means no report is wanted, which removes the record instead of changing a flag;
    // flags_of then gives -1.
    dlr_modify(alice_->cc(), nullptr, "46700000009", nullptr, 0);
    EXPECT_EQ(flags_of("11"), -1);
    EXPECT_EQ(dlr_count(), 1);
    // The change is stored: a restart keeps it.
    dlr_modify(alice_->cc(), nullptr, nullptr, "10", DLRVALUE_FAKE);
    // A restart on the same spool directory. The import has to follow dlr_init before the stored
    // record can be looked up again.
    dlr_shutdown();
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
    EXPECT_TRUE(flags_of("10") & DLRF_FAKE);
}

TEST_F(DlrCancelTest, ModifyStatusOfAQueuedMessage) {
    struct Case {
        // The report value before and after the change; 0 on either side means no report, and so
        // no record.
        int from, to;
        int result;
        bool record_after;
        bool fake_after;
    };
    // From 0 to 1 a record is created, from 5 to 0 it is removed, and between 1 and 5 only the
    // fake flag changes. The change from 1 to 2 returns 1 and leaves everything as it was.
    const Case cases[] = {
        {1, 0, 0, false, false}, {0, 1, 0, true, false}, {1, 5, 0, true, true}, {5, 1, 0, true, false},
        {1, 2, 1, true, false},  {1, 1, 0, true, false}, {5, 0, 0, false, false}, {0, 5, 0, true, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own id, 200 to 207, because several cases leave their record in the
        // store.
        std::string id = std::to_string(200 + n++);
        QE *qe = qe_create_at(kStart);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46700000002");
        if (c.from != 0) {
            qe_option_addint(qe, ZRP_KEY_DLR, c.from);
            dlr_add(alice_->cc(), qe, c.from);
        }
        EXPECT_EQ(dlr_modify_status(alice_->cc(), qe, c.to), c.result) << c.from << "->" << c.to;
        int flags = flags_of(id);
        EXPECT_EQ(flags != -1, c.record_after) << c.from << "->" << c.to;
        // The missing record is ruled out first, since flag bits mean nothing in the -1 that
        // stands for it.
        if (flags != -1) {
            EXPECT_EQ((flags & DLRF_FAKE) != 0, c.fake_after) << c.from << "->" << c.to;
        }
        // The option on the message must agree with the store: it takes the new value on a result
        // of 0 and keeps the old one on a result of 1.
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DLR, 0), c.result == 1 ? c.from : c.to);
        qe_free0(qe);
    }
}

TEST_F(DlrCancelTest, LogoutCancelsTheUsersForwardedMessages) {
    submit(alice_, "20");
    sent("20", "S20");
    submit(alice_, "21", DLRVALUE_FINAL, "46700000003", "46700000004");
    sent("21", "S21");
    submit(alice_, "22");  // still queued: not a forwarded message
    submit(bob_, "23");
    sent("23", "S23");
    // The store receives a thread handle here; the engine's fourth callback casts it back to the
    // child so the user can be looked up.
    EXPECT_EQ(dlr_delete_for_user(reinterpret_cast<connectorthread_t *>(alice_->cc())), 0);
    // A set, so the test does not depend on the order in which the store walks the records. Bob's
    // S23 and the queued 22 must be absent from it.
    std::set<std::string> refs;
    for (const Request &r : requests) {
        EXPECT_EQ(r.msgtype, ZRP_MSGTYPE_DELETE);
        refs.insert(r.messageid + " " + r.source + " " + r.dest);
    }
    EXPECT_EQ(refs, (std::set<std::string>{"S20 46700000001 46700000002", "S21 46700000003 46700000004"}));
    // Messages 20 to 23 all keep their records, since a cancel only asks the centre and its final
    // status may still come.
    EXPECT_EQ(dlr_count(), 4);  // the reports stay
    requests.clear();
    // A child without a user cancels nothing at logout.
    EXPECT_EQ(dlr_delete_for_user(reinterpret_cast<connectorthread_t *>(anon_->cc())), 0);
    EXPECT_TRUE(requests.empty());
}

TEST_F(DlrCancelTest, InfoRecords) {
    kwentry_t *e = kwentry_create();
    // The client's keyword C1 becomes the entry's id and the centre's S1 its keyword, while the
    // queue id is kept apart in qeid_s. Giving all five texts different values would expose a
    // mix-up of fields.
    vbuf_setvbuf(&e->kw, "C1", -1);
    vbuf_setvbuf(&e->kw_out, "S1", -1);
    vbuf_setvbuf(&e->qeid_s, "77", -1);
    vbuf_setvbuf(&e->source_out, "111", -1);
    vbuf_setvbuf(&e->dest_out, "222", -1);
    e->sent_at = kStart;
    dlr_messageinfo_t *info = dlr_messageinfo_create_from_kwentry(e);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "C1");
    EXPECT_STREQ(info->keyword, "S1");
    EXPECT_STREQ(info->qeid_s, "77");
    EXPECT_STREQ(info->sourceaddr, "111");
    EXPECT_STREQ(info->destaddr, "222");
    EXPECT_EQ(info->sent_at, kStart);
    EXPECT_EQ(info->dlr, nullptr);
    dlr_messageinfo_free(info);
    kwentry_free(e);
    // Freeing a null entry is allowed.
    dlr_messageinfo_free(nullptr);
}

// The store's own forwarding (no engine hook for it): a cancel that
// overtook the centre's answer is forwarded when the reference arrives.
class DlrCancelOwnForwarding : public DlrCancelTest {
protected:
    DlrCancelOwnForwarding() : DlrCancelTest(false) {}
};

TEST_F(DlrCancelOwnForwarding, CancelBeforeTheReferenceIsForwardedOnItsArrival) {
    submit(alice_, "30");
    // Off the queue but without a reference, so there is neither a queued message to take out nor
    // anything to name to the centre yet.
    QE *qe = in_flight("30");
    pbuf_t *fwd = nullptr;
    pbuf_t *result = cancel(alice_, nullptr, nullptr, "30", &fwd);
    // Without a reference the store still reports the message as cancelled from the queue and puts
    // nothing into fwd.
    EXPECT_EQ(ids_of(result), (std::vector<std::string>{"30"}));
    pbuf_free(fwd);
    pbuf_free(result);
    EXPECT_TRUE(terminated.empty());  // not in a queue any more
    EXPECT_TRUE(requests.empty());
    // The reference arriving for a record already cancelled sets off the delete. The count checked
    // below shows that exactly one goes out.
    dlr_update(sender_->cc(), qe, "S30");
    qe_free0(qe);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].msgtype, ZRP_MSGTYPE_DELETE);
    EXPECT_EQ(requests[0].messageid, "S30");
    EXPECT_EQ(requests[0].dest, "46700000002");
}

// Users cancel and modify their own messages while receipts release and
// the expiry pass runs.
class DlrCancelConcurrency : public DlrCancelTest {};

TEST_F(DlrCancelConcurrency, CancelsAgainstExpiry) {
    std::vector<FakeChild *> children;
    // All children are registered before the first thread starts, because child writes the users
    // map without the lock.
    for (int t = 0; t < 4; ++t) children.push_back(child(in_, "user" + std::to_string(t)));
    std::atomic<bool> done{false};
    // Runs expiry passes back to back until the workers are finished, so they meet the cancels at
    // arbitrary points.
    std::thread expiry([&] {
        while (!done) dlr_checkexpire();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            FakeChild *ch = children[static_cast<size_t>(t)];
            for (int i = 0; i < 50; ++i) {
                // Gives each thread a range of its own: thread 3 uses 3000 to 3049, so no two
                // threads touch the same message.
                std::string id = std::to_string(t * 1000 + i);
                QE *qe = qe_create_at(kStart);
                qe_option_add(qe, ZRP_KEY_ID, id.c_str());
                qe_option_add(qe, ZRP_KEY_DESTADDR, "46700000002");
                qe_option_add(qe, ZRP_KEY_USERNAME, ("user" + std::to_string(t)).c_str());
                dlr_add(ch->cc(), qe, DLRVALUE_FINAL);
                // Even messages get a reference and should land in the forwarded list; odd ones
                // have none and land in the returned list.
                if (i % 2 == 0) dlr_update(sender_->cc(), qe, ("S" + id).c_str());
                qe_free0(qe);
                pbuf_t *fwd = nullptr;
                pbuf_t *result = dlr_delete_qe(ch->cc(), nullptr, nullptr, id.c_str(), &fwd);
                // Whichever way it went, the message must be found exactly once, neither lost to
                // the expiry pass nor listed twice.
                EXPECT_EQ(pbuf_size(result) + pbuf_size(fwd), 1);
                pbuf_free(fwd);
                pbuf_free(result);
                // Every third message has its report dropped and the others turn fake, so removals
                // and changes both run against the expiry pass.
                dlr_modify(ch->cc(), nullptr, nullptr, id.c_str(), i % 3 == 0 ? 0 : DLRVALUE_FAKE);
            }
        });
    }
    // The workers are joined before the flag is set, which keeps expiry running for as long as
    // they work. The expiry thread must be joined too, because destroying a std::thread that is
    // still joinable ends the program.
    for (auto &th : threads) th.join();
    done = true;
    expiry.join();
}

}  // namespace
