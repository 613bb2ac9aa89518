// HTTP plugins against an endpoint of the test's own on 127.0.0.1: the JSON
// document each hook posts, field by field; every form of answer (accept,
// refuse, route, a changed option, 404, 500, 503, no answer in time, an
// endpoint that is down) and what it does to the call and the message; the
// connector's password kept out of the document and the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/xstr.h"
#include "engine/connector.h"
#include "engine/connectorplugin.h"
#include "plugin/plugin.h"
#include "plugin/pluginhttp.h"
#include "support/access_env.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/net_pair.h"

namespace {

using namespace std::chrono_literals;

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

struct Posted {
    std::string path;
    std::string body;
    std::string content_type;
};

// A minimal HTTP endpoint: records every POST and answers with the status
// and body scripted for its path (200 and an empty body when none is);
// status 0 never answers (until the endpoint stops).
class Endpoint {
public:
    Endpoint() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~Endpoint() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    void answer(const std::string &path, int status, const std::string &body) {
        std::lock_guard<std::mutex> g(lock_);
        script_[path] = {status, body};
    }
    std::vector<Posted> posted() {
        std::lock_guard<std::mutex> g(lock_);
        return posted_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            close(c);
        }
    }
    void serve(int c) {
        std::string in;
        char buf[4096];
        size_t head_end = std::string::npos;
        size_t need = 0;
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            if (head_end == std::string::npos) {
                head_end = in.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                size_t cl = in.find("Content-Length: ");
                need = cl != std::string::npos && cl < head_end ? std::stoul(in.substr(cl + 16)) : 0;
            }
            if (in.size() >= head_end + 4 + need) break;
        }
        Posted rec;
        rec.path = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
        rec.body = in.substr(head_end + 4, need);
        size_t ct = in.find("Content-Type: ");
        if (ct != std::string::npos && ct < head_end) rec.content_type = in.substr(ct + 14, in.find("\r\n", ct) - ct - 14);
        std::pair<int, std::string> reply{200, ""};
        {
            std::lock_guard<std::mutex> g(lock_);
            posted_.push_back(rec);
            auto it = script_.find(rec.path);
            if (it != script_.end()) reply = it->second;
        }
        if (reply.first == 0) {
            while (!stop_) std::this_thread::sleep_for(10ms);
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Length: " +
                          std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n" + reply.second;
        ssize_t w = write(c, out.data(), out.size());
        (void)w;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<std::string, std::pair<int, std::string>> script_;
    std::vector<Posted> posted_;
    std::thread thread_;
};

// The parsed JSON document's members by path ("outer.inner"); objects
// show as "{}".
void flatten(const json_value *v, const std::string &prefix, std::map<std::string, std::string> &out) {
    for (unsigned i = 0; i < v->u.object.length; i++) {
        const auto &e = v->u.object.values[i];
        const std::string name = prefix + e.name;
        if (e.value->type == json_string) {
            out[name] = e.value->u.string.ptr;
        } else if (e.value->type == json_object) {
            out[name] = "{}";
            flatten(e.value, name + ".", out);
        } else {
            ADD_FAILURE() << "member " << name << " is not a string or an object";
        }
    }
}

std::map<std::string, std::string> members(const std::string &body) {
    std::map<std::string, std::string> out;
    json_value *v = json_parse(body.c_str(), body.size());
    EXPECT_NE(v, nullptr) << body;
    if (v == nullptr) return out;
    EXPECT_EQ(v->type, json_object);
    flatten(v, "", out);
    json_value_free(v);
    return out;
}

const char *nn(const char *s) { return s != nullptr ? s : ""; }

QE *message(const char *dest) {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_DESTADDR, dest);
    qe_option_add(qe, ZRP_KEY_MESSAGE, "hello \"you\"");
    return qe;
}

std::string opt(QE *qe, int key) { return nn(qe_option_get(qe, key)); }

// ---- the answer alone ---------------------------------------------------------------

TEST(PluginHttpAnswer, LinesSetResultRouteErrorAndOptions) {
    struct Case {
        const char *body;
        int result;
        const char *route;
        const char *route_data;
        const char *dest;
        const char *source;
    } cases[] = {
        {"result=1\nroute_data=a=bc\nqe.DESTADDR=4712\n", 1, "", "a=bc", "4712", "1"},
        {"  result = 12 \r\nroute=out\n", 12, "out", "", "99", "1"},
        {"qe.0x2=4670\nqe.NOSUCHKEY=5\nresult=3", 3, "", "", "99", "4670"},
        // Reading stops at the first line of another form.
        {"result=4\nnot a line\nresult=5\n", 4, "", "", "99", "1"},
        {"result=\nresult=5\n", 0, "", "", "99", "1"},
        {"", 0, "", "", "99", "1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.body);
        QE *qe = message("99");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "1");
        pluginrequest_t *req = pluginrequest_create();
        req->qe = qe;
        pluginresponse_t *resp = pluginresponse_create();
        plugin_http_parse_response(k.body, req, resp);
        EXPECT_EQ(resp->result, k.result);
        EXPECT_STREQ(nn(resp->route), k.route);
        EXPECT_STREQ(nn(resp->route_data), k.route_data);
        EXPECT_EQ(opt(qe, ZRP_KEY_DESTADDR), k.dest);
        EXPECT_EQ(opt(qe, ZRP_KEY_SOURCEADDR), k.source);
        pluginresponse_free(resp);
        req->qe = nullptr;
        pluginrequest_free(req);
        qe_free0(qe);
    }
}

TEST(PluginHttpAnswer, SeveralLinesForOneKeyKeepEveryValueAndErrorsAreRead) {
    QE *qe = message("99");
    pluginrequest_t *req = pluginrequest_create();
    req->qe = qe;
    pluginresponse_t *resp = pluginresponse_create();
    plugin_http_parse_response("qe.0x3e8=a\nqe.1000=b\nerrorcode=7\nerrormessage=no credit left\n", req, resp);
    std::vector<std::string> seen;
    qe_foreach_keyed_option(
        qe, 1000, [](zrp_option_t *o, void *a) { static_cast<std::vector<std::string> *>(a)->push_back(vbuf_tostring(&o->vbuf)); },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(resp->errorcode, 7);
    EXPECT_STREQ(resp->errormessage, "no credit left");
    pluginresponse_free(resp);
    req->qe = nullptr;
    pluginrequest_free(req);
    qe_free0(qe);
}

TEST(PluginHttpDocument, LayoutOfTheDocumentWithoutAChild) {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4670");
    qe_option_add(qe, 1000, "x");
    qe_option_add(qe, 1001, "");  // empty: left out
    pluginrequest_t *req = pluginrequest_create();
    req->qe = qe;
    req->result = 2;
    req->route = xstrdup("out");
    vbuf_t v;
    vbuf_init0(&v);
    plugin_http_append_request(&v, req, "no-such-connector");
    EXPECT_EQ(std::string(vbuf_tostring(&v)),
              "{\n\"qe\": { \"DESTADDR\":\"4670\",\"MSGTYPE\":\"1\",\"STATUS\":\"8\",\"QPRIORITY\":\"3\",\"0x3e8\":\"x\" },\n\"result\":\"2\",\n\"route\":\"out\"\n}");
    vbuf_freeptr(&v);
    req->qe = nullptr;
    pluginrequest_free(req);
    qe_free0(qe);
}

// Groups as the server shows them: "lb" with two members, "spare" with none.
void stand_in_groups(void (*group)(const char *, void *), void (*member)(const char *, int, void *), void *arg) {
    group("lb", arg);
    member("out-a", 3, arg);
    member("out \"b\"", 1, arg);
    group("spare", arg);
}

// A server without connector groups.
void no_groups(void (*)(const char *, void *), void (*)(const char *, int, void *), void *) {}

TEST(PluginHttpDocument, GroupsCarryTheirConnectorsWeights) {
    const plugin_group_hooks_t saved = *plugin_group_hooks();
    pluginrequest_t *req = pluginrequest_create();
    vbuf_t v;
    vbuf_init0(&v);
    plugin_group_hooks()->connectorgroup_foreach = no_groups;
    plugin_http_append_request(&v, req, "no-such-connector");
    EXPECT_EQ(std::string(vbuf_tostring(&v)), "{\n\"result\":\"0\"\n}");
    vbuf_init(&v);
    plugin_group_hooks()->connectorgroup_foreach = stand_in_groups;
    plugin_http_append_request(&v, req, "no-such-connector");
    EXPECT_EQ(std::string(vbuf_tostring(&v)),
              "{\n\"result\":\"0\",\n\"groups\": {\n"
              " \"lb\": { \"out-a\": { \"weight\":\"3\" }, \"out \\\"b\\\"\": { \"weight\":\"1\" } },\n"
              " \"spare\": { }\n}\n}");
    // The document stays JSON a parser reads.
    json_value *doc = json_parse(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
    ASSERT_NE(doc, nullptr);
    json_value_free(doc);
    *plugin_group_hooks() = saved;
    vbuf_freeptr(&v);
    pluginrequest_free(req);
}

// ---- against the endpoint -------------------------------------------------------------

class PluginHttpFixture : public ::testing::Test {
protected:
    void SetUp() override {
        connector_init();
        plugin_install();
        saved_ = {xloglevel, cc_loglevel};
        xloglevel = XLOG_DEBUG2;
        cc_loglevel = XLOG_DEBUG2;
    }
    void TearDown() override {
        plugin_stop_all();
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
        xloglevel = saved_.first;
        cc_loglevel = saved_.second;
    }
    int load(const std::string &body) {
        dynconf3_t *conf = cfg_.load(body);
        if (conf == nullptr) return -100;
        plugin_createall(conf);
        return plugins_start(conf);
    }
    int load_endpoint(const std::string &url, const std::string &extra = "") {
        return load("PLUGIN_TIMEOUT=10\n" + extra + "PLUGIN web <\nURL=" + url + "\nINSTANCES=2\n>\n");
    }
    connectorchild_t *child(const char *arg = "web:the-arg") {
        connector_t *c = connector_create("in");
        c->type = 1;
        c->loglevel = XLOG_DEBUG2;
        connector_option_add(c, ZRP_KEY_USERNAME, "gwuser");
        connector_option_add(c, ZRP_KEY_PASSWORD, "Pw-MARKER-1");
        c->instances = 2;
        c->maxqueuesize = -1;  // no limit: no member
        c->maxqueuesize_soft = 50;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 2), 0);
        pbuf_t *v = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
        vbuf_t *t = vbuf_create(0, 0);
        vbuf_append(t, arg);
        pbuf_append(v, t);
        EXPECT_GE(plugin_connector_load(c, v), 0);
        pbuf_free(v);
        return connector_createchild(c);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(ep_.port()); }
    std::string logs() const { return zavtest::all_logs(logs_); }

    Endpoint ep_;
    std::pair<int, int> saved_;
    zavtest::LogDir logs_;
    zavtest::ConfigBase cfg_;
};

using PluginHttpConcurrency = PluginHttpFixture;

TEST_F(PluginHttpConcurrency, EachHookPostsItsDocumentToItsPath) {
    ASSERT_EQ(load_endpoint(base() + "/hooks///"), 0);
    connectorchild_t *cc = child();
    QE *qe = message("4670");
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 0);
    auto posts = ep_.posted();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/hooks/before_receive");
    EXPECT_EQ(posts[0].content_type, "application/json");
    auto m = members(posts[0].body);
    EXPECT_EQ(m["qe.DESTADDR"], "4670");
    EXPECT_EQ(m["qe.MESSAGE"], "hello \"you\"");
    EXPECT_EQ(m["ccarg"], "the-arg");
    EXPECT_EQ(m["result"], "0");
    EXPECT_EQ(m["connector.name"], "in");
    EXPECT_EQ(m["connector.username"], "gwuser");
    EXPECT_EQ(m.count("connector.password"), 0u);
    EXPECT_EQ(m.count("connector.instance"), 1u);
    EXPECT_EQ(m["connectors.in"], "{}");
    EXPECT_EQ(m["connectors.in.instances"], "2");
    EXPECT_EQ(m["connectors.in.maxqueuesize_soft"], "50");
    EXPECT_EQ(m.count("connectors.in.maxqueuesize"), 0u);
    EXPECT_EQ(m.count("connectors.in.protocol"), 1u);
    EXPECT_EQ(m["connectors.in.state"], std::to_string(connector_getstate(cc->connector)));
    EXPECT_EQ(m["connectors.in.queuesize"], "0");
    EXPECT_EQ(m.count("route"), 0u);

    // Each hook its own path.
    const int hooks[] = {PLUGIN_HOOK_BEFORE_SEND, PLUGIN_HOOK_AFTER_SEND, PLUGIN_HOOK_ROUTE, PLUGIN_HOOK_BEFORE_ROUTE};
    for (int h : hooks) connector_plugin(cc, h, qe, nullptr);
    posts = ep_.posted();
    ASSERT_EQ(posts.size(), 5u);
    EXPECT_EQ(posts[1].path, "/hooks/before_send");
    EXPECT_EQ(posts[2].path, "/hooks/after_send");
    EXPECT_EQ(posts[3].path, "/hooks/route");
    EXPECT_EQ(posts[4].path, "/hooks/before_route");
    qe_free0(qe);
}

TEST_F(PluginHttpConcurrency, EveryFormOfAnswerAndWhatItDoes) {
    ASSERT_EQ(load_endpoint(base() + "/p"), 0);
    connectorchild_t *cc = child();
    struct Case {
        int status;
        const char *body;
        int result;        // of the before_receive walk
        const char *dest;  // the message's destination afterwards
    } cases[] = {
        {200, "result=0\n", 0, "4670"},
        {200, "result=5\n", 5, "4670"},
        {200, "qe.DESTADDR=4711\n", 0, "4711"},
        {204, "", 0, "4670"},
        // An endpoint in trouble has not accepted anything.
        {500, "result=0\nqe.DESTADDR=4711\n", 13, "4670"},
        {503, "result=0\n", 13, "4670"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.status) + " " + k.body);
        ep_.answer("/p/before_receive", k.status, k.body);
        QE *qe = message("4670");
        EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), k.result);
        EXPECT_EQ(opt(qe, ZRP_KEY_DESTADDR), k.dest);
        qe_free0(qe);
    }
    EXPECT_NE(logs().find("answered 503"), std::string::npos);
}

TEST_F(PluginHttpConcurrency, TheRouteHookNamesTheOutConnector) {
    ASSERT_EQ(load_endpoint(base()), 0);
    connectorchild_t *cc = child();
    ep_.answer("/route", 200, "route=out-2\nroute_data=x=y\n");
    QE *qe = message("4670");
    int error = 0;
    char *route = connector_plugin_route(cc, qe, &error);
    EXPECT_STREQ(nn(route), "out-2");
    EXPECT_EQ(error, 0);
    oqa_free(route);
    qe_free0(qe);
}

TEST_F(PluginHttpConcurrency, TheReceiptDataGoesOutWithItsOptionsAndComesBack) {
    ASSERT_EQ(load_endpoint(base()), 0);
    connectorchild_t *cc = child();
    ep_.answer("/before_dlr", 200, "dlrinfo.mnc=01\ndlrinfo.imsi=24001123\ndlrinfo.other=x\n");
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->sourceaddr, "111");
    vbuf_append(&info->mcc, "240");
    info->oh = zrp_options_alloc(4);
    zrp_option_add2(info->oh, 1000, "extra", 5);
    zrp_option_addint(info->oh, 1001, 7);
    pluginrequest_t *r = pluginrequest_create();
    r->function = PLUGIN_HOOK_BEFORE_DLR;
    r->cc = cc;
    r->dlrinfo = info;
    pluginresponse_t *resp = nullptr;
    EXPECT_EQ(plugin_call(plugin_find("web"), r, &resp), 0);
    pluginresponse_free(resp);
    auto posts = ep_.posted();
    ASSERT_EQ(posts.size(), 1u);
    auto m = members(posts[0].body);
    EXPECT_EQ(m["dlrinfo.0x3e8"], "extra");
    EXPECT_EQ(m["dlrinfo.0x3e9"], "7");
    EXPECT_EQ(m["dlrinfo.sourceaddr"], "111");
    EXPECT_EQ(m.count("dlrinfo.destaddr"), 0u);
    EXPECT_STREQ(vbuf_tostring(&info->mnc), "01");
    EXPECT_STREQ(vbuf_tostring(&info->imsi), "24001123");
    EXPECT_STREQ(vbuf_tostring(&info->mcc), "240");
    zrp_options_free(info->oh);
    info->oh = nullptr;
    dlrinfo_free(info);
}

TEST_F(PluginHttpConcurrency, A404SwitchesTheHookOffUntilTheNextLoad) {
    ASSERT_EQ(load_endpoint(base()), 0);
    connectorchild_t *cc = child();
    ep_.answer("/before_send", 404, "");
    QE *qe = message("4670");
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_SEND, qe, nullptr), 0);
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_SEND, qe, nullptr), 0);
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 0);
    auto paths = [&] {
        std::vector<std::string> v;
        for (auto &p : ep_.posted()) v.push_back(p.path);
        return v;
    };
    EXPECT_EQ(paths(), (std::vector<std::string>{"/before_send", "/before_receive"}));
    // A refresh offers it again.
    ASSERT_EQ(load_endpoint(base()), 0);
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_SEND, qe, nullptr), 0);
    EXPECT_EQ(paths().size(), 3u);
    EXPECT_EQ(paths().back(), "/before_send");
    qe_free0(qe);
}

TEST_F(PluginHttpConcurrency, AnEndpointThatIsDownOrSilentNeverAccepts) {
    ASSERT_EQ(load_endpoint("http://127.0.0.1:" + zavtest::closed_port("127.0.0.1") + "/"), 0);
    connectorchild_t *cc = child();
    QE *qe = message("4670");
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 13);
    EXPECT_NE(logs().find("got curl return code 7"), std::string::npos);

    // No answer within the call slot's own transfer time-out: the call
    // fails as unreachable.  PLUGIN_TIMEOUT, which bounds the worker
    // threads of the other kinds, does not cut an HTTP call.
    ASSERT_EQ(load("PLUGIN_TIMEOUT=1\nPLUGIN quiet <\nURL=" + base() + "\n>\n"), 0);
    ep_.answer("/before_receive", 0, "");
    connectorchild_t *cc2 = child("quiet");
    EXPECT_EQ(connector_plugin(cc2, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 13);
    EXPECT_EQ(opt(qe, ZRP_KEY_DESTADDR), "4670");
    qe_free0(qe);
}

TEST_F(PluginHttpConcurrency, NoPasswordInTheDocumentOrTheLog) {
    ASSERT_EQ(load_endpoint("http://u:Pw-MARK2@127.0.0.1:" + std::to_string(ep_.port()) + "/"), 0);
    connectorchild_t *cc = child();
    QE *qe = message("4670");
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 0);
    qe_free0(qe);
    auto posts = ep_.posted();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body.find("Pw-MARKER-1"), std::string::npos);
    const std::string log = logs();
    EXPECT_NE(log.find("post data"), std::string::npos);  // DEBUG2 lines were written
    EXPECT_EQ(log.find("Pw-MARKER-1"), std::string::npos);
    EXPECT_EQ(log.find("Pw-MARK2"), std::string::npos);
}

}  // namespace
