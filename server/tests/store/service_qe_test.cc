// The remote message store against a real HTTP server on 127.0.0.1 that
// keeps the queue in memory and speaks the store's paths and JSON: save,
// next, remove and queue size; failing, garbage-answering and slow
// servers; failover alternatives and their breakers; a removal that fails
// is retried before anything more is fetched, so no message goes out twice;
// the URL's password never reaches a log.
#include "store/service_qe.h"

#include <gtest/gtest.h>
#include <json.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "store/db.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/httppeer.h"
#include "support/logdir.h"
#include "support/net_pair.h"
#include "support/spoolenv.h"

namespace {

using zavtest::HttpPeer;
using zavtest::HttpRequest;
using zavtest::HttpResponse;

// ---- the remote store --------------------------------------------------------------

std::string json_escape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string str(const json_value &v) {
    return v.type == json_string ? std::string(v.u.string.ptr, v.u.string.length) : std::string();
}

std::string url_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps entries per connector in arrival order.  An entry handed out by
// "next" is leased; with redeliver set, leased entries are handed out again
// until they are removed (an at-least-once store).
class RemoteStore {
public:
    struct Entry {
        std::string id, connector;
        std::vector<std::pair<std::string, std::string>> members;
        bool leased = false;
    };

    RemoteStore() : peer_([this](const HttpRequest &r) { return handle(r); }) {}

    std::string url() const { return peer_.url(); }
    HttpPeer &peer() { return peer_; }

    std::atomic<bool> redeliver{false};
    std::atomic<int> fail_remove{0};     // answer 500 to this many removals
    std::atomic<int> fail_store{0};      // answer 500 to this many saves
    std::atomic<int> status_store{200};  // status of a successful save
    std::atomic<bool> garbage_next{false};
    std::atomic<bool> raw_garbage{false};  // bytes that are not HTTP, to everything
    std::atomic<int> delay_ms{0};

    int count(const std::string &path) {
        std::lock_guard<std::mutex> g(m_);
        return calls_[path];
    }
    int removals_of(const std::string &id) {
        std::lock_guard<std::mutex> g(m_);
        return removals_[id];
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m_);
        return entries_.size();
    }
    std::vector<HttpRequest> requests() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }
    // Puts an entry as another server would have stored it.
    void put(const std::string &connector, const std::vector<std::pair<std::string, std::string>> &members) {
        Entry e;
        e.connector = connector;
        e.members = members;
        for (auto &[k, v] : members)
            if (k == "ID") e.id = v;
        std::lock_guard<std::mutex> g(m_);
        entries_.push_back(e);
    }

private:
    HttpResponse handle(const HttpRequest &r) {
        HttpResponse resp;
        resp.delay_ms = delay_ms.load();
        {
            std::lock_guard<std::mutex> g(m_);
            ++calls_[r.path];
            log_.push_back(r);
        }
        if (raw_garbage) {
            resp.raw = "\x01\x02 this is not HTTP\r\n\r\n";
            return resp;
        }
        if (r.path == "/qe/queuesize") {
            std::string name = url_decode(r.query.substr(r.query.find('=') + 1));
            std::lock_guard<std::mutex> g(m_);
            int n = 0;
            for (const Entry &e : entries_) n += e.connector == name;
            resp.body = std::to_string(n) + " entries";
            return resp;
        }
        json_value *doc = json_parse(r.body.data(), r.body.size());
        if (doc == nullptr || doc->type != json_object) {
            if (doc != nullptr) json_value_free(doc);
            resp.status = 400;
            return resp;
        }
        const json_value &d = *doc;
        if (r.path == "/qe/store") {
            if (fail_store > 0) {
                --fail_store;
                resp.status = 500;
            } else {
                Entry e;
                e.connector = str(d["connector"]);
                const json_value &q = d["qe"];
                for (unsigned i = 0; q.type == json_object && i < q.u.object.length; ++i) {
                    std::string name = q.u.object.values[i].name;
                    std::string value = str(*q.u.object.values[i].value);
                    if (name == "ID") e.id = value;
                    e.members.emplace_back(name, value);
                }
                std::lock_guard<std::mutex> g(m_);
                entries_.push_back(e);
                resp.status = status_store;
            }
        } else if (r.path == "/qe/next") {
            if (garbage_next) {
                resp.body = "{ this is no json";
            } else {
                std::string connector = str(d["connector"]);
                std::lock_guard<std::mutex> g(m_);
                resp.body = "{}";
                for (Entry &e : entries_) {
                    if (e.connector != connector || (e.leased && !redeliver)) continue;
                    e.leased = true;
                    std::string body = "{";
                    for (size_t i = 0; i < e.members.size(); ++i) {
                        body += (i ? ", \"" : "\"") + e.members[i].first + "\": \"" +
                                json_escape(e.members[i].second) + "\"";
                    }
                    resp.body = body + "}";
                    break;
                }
            }
        } else if (r.path == "/qe/remove") {
            std::string id = str(d["qeid"]);
            std::lock_guard<std::mutex> g(m_);
            ++removals_[id];
            if (fail_remove > 0) {
                --fail_remove;
                resp.status = 500;
            } else {
                for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                    if (it->id == id) {
                        entries_.erase(it);
                        break;
                    }
                }
            }
        } else {
            resp.status = 404;
        }
        json_value_free(doc);
        return resp;
    }

    std::mutex m_;
    std::vector<Entry> entries_;
    std::map<std::string, int> calls_;
    std::map<std::string, int> removals_;
    std::vector<HttpRequest> log_;
    HttpPeer peer_;
};

// ---- the engine as the store sees it ---------------------------------------------------

struct Conn {
    std::string name;
    connector_t *c() { return reinterpret_cast<connector_t *>(this); }
};

struct Child {
    Conn *conn;
    std::atomic<bool> terminating{false};
    connectorchild_t *cc() { return reinterpret_cast<connectorchild_t *>(this); }
};

struct Match {
    Child *child;
    std::string username;
    qe_match_t *m() { return reinterpret_cast<qe_match_t *>(this); }
};

const char *conn_name(const connector_t *c) { return reinterpret_cast<const Conn *>(c)->name.c_str(); }

const service_engine_t kEngine = {
    [](connectorchild_t *cc, vbuf_t *out) {
        vbuf_append(out, ("(" + reinterpret_cast<Child *>(cc)->conn->name + ",0)").c_str());
    },
    [](connectorchild_t *cc) { return reinterpret_cast<Child *>(cc)->terminating.load() ? 1 : 0; },
    [](connectorchild_t *cc) { return reinterpret_cast<Child *>(cc)->conn->c(); },
    [](qe_match_t *m) { return reinterpret_cast<Match *>(m)->child->cc(); },
    [](qe_match_t *m, vbuf_t *out) { vbuf_append(out, reinterpret_cast<Match *>(m)->username.c_str()); },
};

QE *message(const std::string &id, const std::string &text = "hello") {
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, ZRP_KEY_ID, id.c_str());
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "46700000001");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46700000002");
    qe_option_add2(qe, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    return qe;
}

// Every address paused by a failure is usable again (the breakers' longest
// pause is 300 s).
void pauses_end() { zavtest::fakeclock_advance(400); }

class ServiceQeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zrp_init_options(); }

    void SetUp() override {
        zavtest::fakeclock_set(1700000000);
        service_set_engine(&kEngine);
        qe_db_engine_t e{};
        e.connector_name = conn_name;
        qe_db_set_engine(&e);
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
        services_init();
    }
    void TearDown() override {
        services_stop_all();
        services_cleanup();
        qe_service_reset();
        qe_db_setbackend(BACKEND_TC);
        qe_db_set_engine(nullptr);
        service_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        zavtest::fakeclock_set(0);
    }

    // A SERVICE section "remote" with this URL, made the message store.
    service_t *use(const std::string &url, int instances = 1) {
        dynconf3_t *c = env_.conf("SERVICE remote <\nURL=" + url + "\nINSTANCES=" + std::to_string(instances) + "\n>\n");
        EXPECT_NE(c, nullptr);
        services_create_all(c);
        service_t *s = service_find("remote");
        EXPECT_NE(s, nullptr);
        qe_db_use_service(s);
        return s;
    }

    // One entry for the child, or null.
    QE *next(Child *child, const std::string &user = "") {
        Match m{child, user};
        return qe_db_next(m.m());
    }

    zavtest::LogDir log_;
    zavtest::SpoolEnv env_;
    RemoteStore store_;
    Conn out_{"smpp-out"};
    Conn other_{"smpp other"};
    Child child_{&out_};
};

TEST_F(ServiceQeTest, SaveNextRemoveAndQueueSize) {
    use(store_.url());
    EXPECT_EQ(qe_db_queue_internally(), 0);
    for (const char *id : {"101", "102", "103"}) {
        QE *qe = message(id, std::string("text ") + id);
        EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), 0);
        qe_db_release(qe);
    }
    EXPECT_EQ(qe_db_queuesize(out_.c()), 3);
    EXPECT_EQ(qe_db_queuesize(other_.c()), 0);

    std::vector<std::string> sent;
    while (QE *qe = next(&child_)) {
        EXPECT_TRUE(qe->flags & QE_FLAG_FROM_SERVICE);
        EXPECT_STREQ(qe->fetched_for, "smpp-out");
        int len = 0;
        const char *text = qe_get_message(qe, &len, nullptr);
        EXPECT_EQ(std::string(text, static_cast<size_t>(len)), std::string("text ") + qe_id_s(qe));
        EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), "46700000002");
        sent.push_back(qe_id_s(qe));
        EXPECT_EQ(qe_db_remove(qe), 0);
        qe_free0(qe);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"101", "102", "103"}));
    EXPECT_EQ(store_.size(), 0u);
    EXPECT_EQ(qe_db_queuesize(out_.c()), 0);

    // The connector name is form-encoded in the size request.
    qe_db_queuesize(other_.c());
    bool seen = false;
    for (const HttpRequest &r : store_.requests()) seen |= r.query == "connector=smpp+other";
    EXPECT_TRUE(seen);
}

TEST_F(ServiceQeTest, SaveBodyLayout) {
    QE *qe = message("77", "a\"b");
    qe->retry_offset = 12;
    qe->holduntil.tv_sec = 4102444800;  // after 2038
    vbuf_t body;
    vbuf_init0(&body);
    qe_service_build_save_body(&body, "smpp-out", qe);
    std::string b = vbuf_tostring(&body);
    EXPECT_EQ(b.rfind("{ \"qe\": { \"retry_offset\": \"12\", \"hold_until\": \"4102444800\", \"ID\": \"77\", ", 0), 0u)
        << b;
    EXPECT_NE(b.find("\"MESSAGE\": \"a\\\"b\""), std::string::npos) << b;
    EXPECT_EQ(b.substr(b.size() - 29), " }, \"connector\": \"smpp-out\" }") << b;
    EXPECT_EQ(b.find('\n'), std::string::npos);
    EXPECT_EQ(b.find(", }"), std::string::npos);
    EXPECT_EQ(b.find("  "), std::string::npos);
    json_value *doc = json_parse(b.data(), b.size());
    ASSERT_NE(doc, nullptr);
    json_value_free(doc);
    vbuf_freeptr(&body);
    qe_free0(qe);
}

TEST_F(ServiceQeTest, NextReplyParsing) {
    struct Case {
        const char *name;
        const char *reply;
        bool entry;
    };
    const Case cases[] = {
        {"not json", "{ nope", false},
        {"array", "[1, 2]", false},
        {"empty object", "{}", false},
        {"string", "\"x\"", false},
        {"members", "{\"retry_offset\": \"5\", \"hold_until\": \"4102444800\", \"DESTADDR\": \"123\", "
                    "\"PRIORITY\": 1, \"bogus\": \"x\", \"SUBJECT\": true}",
         true},
    };
    for (const Case &c : cases) {
        QE *qe = qe_service_parse_entry(c.reply, static_cast<int>(strlen(c.reply)));
        EXPECT_EQ(qe != nullptr, c.entry) << c.name;
        if (qe == nullptr) continue;
        EXPECT_EQ(qe->retry_offset, 5);
        EXPECT_EQ(qe->holduntil.tv_sec, 4102444800);
        EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), "123");
        EXPECT_EQ(qe_option_gettype(qe, ZRP_KEY_DESTADDR), ZRP_TYPE_STRING);
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_PRIORITY, 0), 1);
        EXPECT_EQ(qe_option_get(qe, ZRP_KEY_SUBJECT), nullptr);
        qe_free0(qe);
    }
}

// A store's answer gets the bounds of every JSON document from a peer:
// nested deeper than 64 levels, or with more than 10000 values, it is
// refused before it is parsed.
TEST_F(ServiceQeTest, AnAnswerBeyondTheJsonBoundsIsNoEntry) {
    auto answer = [](int depth, int values) {
        std::string s = "{\"retry_offset\": \"5\", \"DESTADDR\": \"123\", \"x\": " + std::string(depth, '[');
        for (int i = 0; i < values; i++) s += i > 0 ? ",0" : "0";
        return s + std::string(depth, ']') + "}";
    };
    const struct {
        int depth, values;
        bool entry;
    } cases[] = {{63, 1, true}, {64, 1, false}, {1, 9996, true}, {1, 9997, false}};
    for (const auto &c : cases) {
        const std::string reply = answer(c.depth, c.values);
        QE *qe = qe_service_parse_entry(reply.data(), static_cast<int>(reply.size()));
        EXPECT_EQ(qe != nullptr, c.entry) << c.depth << " " << c.values;
        if (qe == nullptr) continue;
        EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), "123");
        qe_free0(qe);
    }
}

// The save body of an entry read from a reply, and the save body of the
// entry read from that body's inner object (what the store hands back).
std::pair<std::string, std::string> save_next_save(const std::string &reply) {
    auto body_of = [](QE *qe) {
        vbuf_t body;
        vbuf_init0(&body);
        qe_service_build_save_body(&body, "c", qe);
        std::string b(vbuf_tostring(&body), static_cast<size_t>(vbuf_length(&body)));
        vbuf_freeptr(&body);
        qe_free0(qe);
        return b;
    };
    QE *qe = qe_service_parse_entry(reply.data(), static_cast<int>(reply.size()));
    if (qe == nullptr) return {};
    const std::string first = body_of(qe);
    const size_t start = first.find("{ \"retry_offset\""), end = first.rfind(" }, \"connector\"");
    if (start == std::string::npos || end == std::string::npos) return {first, ""};
    const std::string inner = first.substr(start, end - start + 2);
    QE *again = qe_service_parse_entry(inner.data(), static_cast<int>(inner.size()));
    return {first, again != nullptr ? body_of(again) : ""};
}

// A store hands back what a save gave it.  Members in a form a save never
// writes (numbers as other text or beyond their field, ids that are not
// decimal, a header its bytes cannot carry) are refused or kept as they
// read back, so that save -> next -> save gives the same body.
TEST_F(ServiceQeTest, MembersASaveNeverWritesAreRefusedOrKeptStable) {
    const std::string queued = "\"STATUS\": \"" + std::to_string(ZRP_STATUS_QUEUED) + "\"";
    const std::string ports = R"("SOURCEPORT": "9200", "DESTPORT": "2948", "CONCATSMSREF": "7", )";
    struct Case {
        const char *name;
        std::string reply;
        std::string want;     // in the first body ("" for none)
        std::string not_want; // nowhere in it ("" for none)
    };
    const Case cases[] = {
        {"status as a word", R"({"ID": "5", "STATUS": "sent"})", queued, ""},
        {"status beyond 32 bits", R"({"ID": "5", "STATUS": 4294967298})", queued, ""},
        {"status", R"({"ID": "5", "STATUS": "2"})", R"("STATUS": "2")", ""},
        {"queue priority as a word", R"({"ID": "5", "QPRIORITY": "high"})", R"("QPRIORITY": "3")", ""},
        {"queue priority with trailing text", R"({"ID": "5", "QPRIORITY": "1x"})", R"("QPRIORITY": "3")", ""},
        {"queue priority as a JSON number", R"({"ID": "5", "QPRIORITY": 1})", R"("QPRIORITY": "1")", ""},
        {"character code beyond 32 bits", R"({"ID": "5", "CHARCODE": "4294967298"})", "", "CHARCODE"},
        {"character code beyond 32 bits as a JSON number", R"({"ID": "5", "CHARCODE": 4294967298})", "", "CHARCODE"},
        {"character code by name", R"({"ID": "5", "CHARCODE": "UCS2"})", "", "CHARCODE"},
        {"character code", R"({"ID": "5", "CHARCODE": "2"})", R"("CHARCODE": "2")", ""},
        {"retry offset beyond 32 bits", R"({"ID": "5", "retry_offset": "4294967301"})", R"("retry_offset": "0")", ""},
        {"retry offset with trailing text", R"({"ID": "5", "retry_offset": "12abc"})", R"("retry_offset": "0")", ""},
        {"negative retry offset", R"({"ID": "5", "retry_offset": "-7"})", R"("retry_offset": "-7")", ""},
        {"hold-until with trailing text", R"({"ID": "5", "hold_until": "4102444800x"})", "", "4102444800"},
        {"hold-until", R"({"ID": "5", "hold_until": "4102444800"})", R"("hold_until": "4102444800")", ""},
        {"id as a word", R"({"ID": "abc", "DESTADDR": "1"})", "", "\"ID\""},
        {"id with a leading zero", R"({"ID": "007", "DESTADDR": "1"})", "", "\"ID\""},
        {"id beyond 64 bits", R"({"ID": "99999999999999999999", "DESTADDR": "1"})", "", "\"ID\""},
        {"long JSON number for a text option", R"({"ID": "5", "ORIGID": 5000000000})", R"("ORIGID": "5000000000")", ""},
        {"end time after 2038", R"({"ID": "5", "ENDSECS": "3400000200"})", R"("ENDSECS": "3400000200")", ""},
        {"header of no parts", "{\"ID\": \"5\", " + ports + R"("CONCATSMSMAX": "0", "CONCATSMSSEQ": "1"})", "",
         "\"UDH\""},
        {"header whose part is beyond the count", "{\"ID\": \"5\", " + ports + R"("CONCATSMSMAX": "2"})", "", "\"UDH\""},
        {"header of one part of one", "{\"ID\": \"5\", " + ports + R"("CONCATSMSMAX": "1", "CONCATSMSSEQ": "1"})",
         R"("UDH": "\u0006\u0005\u0004\u000B\u0084#\u00F0")", ""},
        {"header bytes", R"({"ID": "5", "UDH": "\u0005\u0000\u0003\u0007\u0002\u0001"})",
         R"("UDH": "\u0005\u0000\u0003\u0007\u0002\u0001")", ""},
    };
    for (const Case &c : cases) {
        const auto [first, second] = save_next_save(c.reply);
        ASSERT_FALSE(first.empty()) << c.name;
        EXPECT_EQ(first, second) << c.name;
        if (!c.want.empty()) {
            EXPECT_NE(first.find(c.want), std::string::npos) << c.name << ": " << first;
        }
        if (!c.not_want.empty()) {
            EXPECT_EQ(first.find(c.not_want), std::string::npos) << c.name << ": " << first;
        }
    }
}

TEST_F(ServiceQeTest, BinaryOptionsAndLongTimesSurviveTheTrip) {
    use(store_.url());
    const std::string bytes("\x00\x01\x1f\x7f\x80\xe9\xff\"\\", 9);
    QE *qe = message("900", bytes);
    qe_option_add(qe, ZRP_KEY_SUBJECT, "Jos\xe9");
    qe_option_add(qe, ZRP_KEY_XUSERNAME, "alice");
    qe->holduntil.tv_sec = 4102444800;
    qe->retry_offset = 3;
    ASSERT_EQ(qe_db_save(out_.c(), qe, nullptr), 0);
    qe_db_release(qe);

    QE *back = next(&child_);
    ASSERT_NE(back, nullptr);
    int len = 0;
    const char *text = qe_get_message(back, &len, nullptr);
    EXPECT_EQ(std::string(text, static_cast<size_t>(len)), bytes);
    EXPECT_STREQ(qe_option_get(back, ZRP_KEY_SUBJECT), "Jos\xe9");
    EXPECT_EQ(back->holduntil.tv_sec, 4102444800);
    EXPECT_EQ(back->retry_offset, 3);
    EXPECT_STREQ(qe_id_s(back), "900");
    EXPECT_EQ(qe_db_remove(back), 0);
    qe_free0(back);
    // The removal names the entry, its connector and its user.
    bool seen = false;
    for (const HttpRequest &r : store_.requests())
        seen |= r.path == "/qe/remove" &&
                r.body == "{ \"qeid\": \"900\", \"connector\": \"smpp-out\", \"username\": \"alice\" }";
    EXPECT_TRUE(seen);
}

TEST_F(ServiceQeTest, NextAsksForTheUser) {
    use(store_.url());
    EXPECT_EQ(next(&child_, "bob"), nullptr);
    EXPECT_EQ(next(&child_), nullptr);
    auto reqs = store_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, "{ \"connector\": \"smpp-out\", \"username\": \"bob\" }");
    EXPECT_EQ(reqs[1].body, "{ \"connector\": \"smpp-out\" }");
}

// The server keeps handing out an entry until it is removed.  A removal
// that fails is retried before the next fetch; the entry is never sent a
// second time.
TEST_F(ServiceQeTest, FailedRemovalIsRetriedAndNothingIsSentTwice) {
    use(store_.url());
    store_.redeliver = true;
    for (const char *id : {"1", "2"}) {
        QE *qe = message(id);
        ASSERT_EQ(qe_db_save(out_.c(), qe, nullptr), 0);
        qe_db_release(qe);
    }
    std::vector<std::string> sent;
    QE *a = next(&child_);
    ASSERT_NE(a, nullptr);
    sent.push_back(qe_id_s(a));
    store_.fail_remove = 1;
    EXPECT_NE(qe_db_remove(a), 0);  // reported, not hidden
    qe_free0(a);
    EXPECT_EQ(qe_service_pending_removals(), 1);

    // The failure paused the only address: the retry cannot run yet, and
    // nothing is fetched meanwhile.
    EXPECT_EQ(next(&child_), nullptr);
    EXPECT_EQ(store_.removals_of("1"), 1);
    EXPECT_EQ(store_.count("/qe/next"), 1);

    pauses_end();
    while (QE *qe = next(&child_)) {
        sent.push_back(qe_id_s(qe));
        EXPECT_EQ(qe_db_remove(qe), 0);
        qe_free0(qe);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(store_.removals_of("1"), 2);
    EXPECT_EQ(qe_service_pending_removals(), 0);
    EXPECT_EQ(store_.size(), 0u);
}

TEST_F(ServiceQeTest, RemovalStillFailingBlocksOnlyItsConnector) {
    use(store_.url());
    store_.redeliver = true;
    Child other_child{&other_};
    for (auto [c, id] : {std::pair{&out_, "1"}, {&out_, "2"}, {&other_, "3"}}) {
        QE *qe = message(id);
        ASSERT_EQ(qe_db_save(c->c(), qe, nullptr), 0);
        qe_db_release(qe);
    }
    QE *a = next(&child_);
    ASSERT_NE(a, nullptr);
    store_.fail_remove = 1000;
    EXPECT_NE(qe_db_remove(a), 0);
    qe_free0(a);
    for (int i = 0; i < 3; ++i) {
        pauses_end();
        EXPECT_EQ(next(&child_), nullptr);
    }
    EXPECT_EQ(store_.removals_of("1"), 4);  // the first try and three retries
    EXPECT_EQ(store_.count("/qe/next"), 1);
    // The other connector's queue goes on.
    pauses_end();
    QE *c = next(&other_child);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(qe_id_s(c), "3");
    qe_free0(c);
    store_.fail_remove = 0;
    pauses_end();
    QE *b = next(&child_);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(qe_id_s(b), "2");
    qe_free0(b);
    EXPECT_EQ(store_.removals_of("1"), 5);
}

TEST_F(ServiceQeTest, FailuresAndGarbage) {
    struct Case {
        const char *name;
        std::function<void(RemoteStore &)> setup;
        int save_rc;
        bool next_entry;
        int queuesize;
    };
    const std::vector<Case> cases = {
        {"answers", [](RemoteStore &) {}, 0, true, 1},
        {"204 counts as success", [](RemoteStore &s) { s.status_store = 204; }, 0, true, 1},
        {"500 on store", [](RemoteStore &s) { s.fail_store = 1; }, QE_SERVICE_SAVE_FAILED, false, 0},
        {"404 on store", [](RemoteStore &s) { s.status_store = 404; }, QE_SERVICE_SAVE_FAILED, true, 1},
        {"next not json", [](RemoteStore &s) { s.garbage_next = true; }, 0, false, 1},
        {"not http", [](RemoteStore &s) { s.raw_garbage = true; }, QE_SERVICE_SAVE_FAILED, false, 0},
    };
    for (const Case &c : cases) {
        RemoteStore store;
        c.setup(store);
        use(store.url());
        QE *qe = message("5");
        EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), c.save_rc) << c.name;
        qe_db_release(qe);
        pauses_end();
        QE *got = next(&child_);
        EXPECT_EQ(got != nullptr, c.next_entry) << c.name;
        qe_free0(got);
        pauses_end();
        EXPECT_EQ(qe_db_queuesize(out_.c()), c.queuesize) << c.name;
        pauses_end();
    }
}

TEST_F(ServiceQeTest, PausedAddressesMakeNoRequest) {
    use(store_.url());
    store_.fail_store = 1;
    QE *qe = message("1");
    EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), QE_SERVICE_SAVE_FAILED);
    int before = store_.peer().requests();
    EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), QE_SERVICE_SAVE_FAILED);
    EXPECT_EQ(qe_db_queuesize(out_.c()), 0);
    EXPECT_EQ(next(&child_), nullptr);
    EXPECT_EQ(store_.peer().requests(), before);
    qe_free0(qe);
}

TEST_F(ServiceQeTest, FailoverToTheNextAlternative) {
    std::string dead = "http://127.0.0.1:" + zavtest::closed_port("127.0.0.1");
    use(dead + "|" + store_.url());
    for (const char *id : {"1", "2"}) {
        QE *qe = message(id);
        EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), 0);
        qe_db_release(qe);
    }
    EXPECT_EQ(store_.size(), 2u);
}

TEST_F(ServiceQeTest, UrlPathAndTrailingSlash) {
    use(store_.url() + "/base/");
    QE *qe = message("1");
    EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), QE_SERVICE_SAVE_FAILED);  // our store serves /qe/store only
    qe_free0(qe);
    auto reqs = store_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/base/qe/store");
}

TEST_F(ServiceQeTest, PasswordOfTheUrlIsNeverLogged) {
    xloglevel = XLOG_DEBUG2;
    std::string url = store_.url();
    url.insert(strlen("http://"), "zav:S3cretMarker@");
    use(url);
    QE *qe = message("1");
    EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), 0);
    qe_db_release(qe);
    EXPECT_EQ(qe_db_queuesize(out_.c()), 1);
    auto reqs = store_.requests();
    ASSERT_FALSE(reqs.empty());
    // The credentials travel as HTTP authentication ("zav:S3cretMarker").
    EXPECT_EQ(reqs[0].headers["authorization"], "Basic emF2OlMzY3JldE1hcmtlcg==");
    ASSERT_TRUE(log_.exists("service.remote"));
    EXPECT_NE(log_.read("service.remote").find("POST http://127.0.0.1:"), std::string::npos);
    for (const std::string &f : log_.files()) {
        EXPECT_EQ(log_.read(f).find("S3cretMarker"), std::string::npos) << f;
    }
    xloglevel = XLOG_INFO;
}

TEST_F(ServiceQeTest, TerminatingChildAbortsItsTransfer) {
    service_t *s = use(store_.url());
    store_.delay_ms = 60000;
    child_.terminating = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service_perform(s, child_.cc(), "/qe/next", nullptr, "{ \"connector\": \"x\" }", nullptr),
              SERVICE_RC_ABORTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "waited for the store's minute";
    store_.delay_ms = 0;
}

TEST_F(ServiceQeTest, NoStoreOrStoppedServices) {
    qe_db_setbackend(BACKEND_SERVICE);  // no service chosen yet
    QE *qe = message("1");
    EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), QE_SERVICE_SAVE_FAILED);
    EXPECT_EQ(next(&child_), nullptr);
    service_t *s = use(store_.url());
    services_stop_all();
    EXPECT_EQ(service_perform(s, nullptr, "/qe/store", nullptr, "{}", nullptr), SERVICE_RC_TIMEOUT);
    EXPECT_EQ(store_.peer().requests(), 0);
    qe_db_use_service(nullptr);  // changes nothing
    EXPECT_EQ(qe_service_get(), s);
    qe_free0(qe);
}

TEST_F(ServiceQeTest, DatabaseProfilesFindServices) {
    service_t *s = use(store_.url());
    dynconf3_t *c = env_.conf("SERVICE remote <\nURL=" + store_.url() + "\n>\n");
    services_create_all(c);  // read again: the same service, updated
    EXPECT_EQ(service_find("remote"), s);
    EXPECT_EQ(service_find("nothing"), nullptr);
    EXPECT_EQ(service_find(nullptr), nullptr);
    dbprofile_t profile{};
    profile.lock = mutex_create2();
    char name[] = "remote";
    profile.credit_service_name = name;
    EXPECT_EQ(db_get_credit_service(&profile), s);
    profile.credit_service_name = nullptr;
    mutex_destroy(profile.lock);
}

// Several senders share two instances: each entry goes out exactly once.
class ServiceQeConcurrency : public ServiceQeTest {};

TEST_F(ServiceQeConcurrency, SendersShareTheInstances) {
    use(store_.url(), 2);
    constexpr int kThreads = 4;
    constexpr int kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                QE *qe = message(std::to_string(t * 1000 + i));
                EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), 0);
                qe_db_release(qe);
            }
        });
    }
    for (auto &th : threads) th.join();
    threads.clear();
    std::mutex m;
    std::multiset<std::string> sent;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            Child child{&out_};
            while (QE *qe = next(&child)) {
                {
                    std::lock_guard<std::mutex> g(m);
                    sent.insert(qe_id_s(qe));
                }
                EXPECT_EQ(qe_db_remove(qe), 0);
                qe_free0(qe);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(sent.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
    EXPECT_EQ(store_.size(), 0u);
}

}  // namespace
