// One request of each dialect written by http_send over a socket pair: a
// message with its own URL (a report's DLRADDRESS) is sent there without
// any of the connector's credentials (no account parameters or members, no
// Basic line of the connector), while the same message without its own
// URL carries them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/url.h"
#include "engine/connector.h"
#include "engine/connectorconnect.h"
#include "engine/connectorops.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "support/engine_env.h"
#include "web/httpout.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

// What arrived at the other end of the pair within a short while.
std::string drain(int fd) {
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void add_option(connector_t *c, int key, const char *value) {
    zrp_oh_add0(&c->oh_default, zrp_option_create_string(key, value, static_cast<int>(strlen(value))));
}

// An outgoing HTTP connector of one dialect with its child and thread view.
struct Out {
    Out(int subprotocol, const char *address) : c(connector_create("out")) {
        c->protocol = PROTOCOL_HTTP;
        c->subprotocol = subprotocol;
        c->type = 2;
        c->smscop = ZRP_SMSCOP_SEND3;
        c->full_url = url_create(address);
        cc = connectorchild_create(c, 0);
        ct = connectorthread_create(cc);
    }
    ~Out() {
        connectorthread_free(ct);
        connectorchild_destroy(cc);
        connector_free(c);
    }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    // http_send of the entry over a new socket pair: its result in *rc, and
    // what arrived at the other end.
    std::string send(QE *qe, int *rc) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || fd_fb_create(cc->FD, sv[0]) != 0) {
            *rc = -1;
            return "";
        }
        *rc = http_send(ct, qe, ZRP_SMSCOP_SEND3, nullptr);
        const std::string req = drain(sv[1]);
        cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
        close(sv[1]);
        return req;
    }
    connector_t *c;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
};

TEST(HttpOutSend, AMessageWithItsOwnUrlCarriesNoConnectorCredentials) {
    struct Case {
        int subprotocol;
        const char *address;
    } cases[] = {
        {0, "http://127.0.0.1:9/zrp"},  {1, "http://127.0.0.1:9/mw"}, {2, "http://127.0.0.1:9/sw"},
        {7, "http://127.0.0.1:9/d?to={DESTADDR}"}, {10, "http://127.0.0.1:9/j"},
    };
    for (const Case &k : cases) {
        Out out(k.subprotocol, k.address);
        out.c->xauth = xstrdup("basic");
        add_option(out.c, ZRP_KEY_USERNAME, "svc");
        add_option(out.c, ZRP_KEY_PASSWORD, "MARK");
        for (bool own : {false, true}) {
            QE *qe = qe_create();
            qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "4790000000");
            qe_option_replace(qe, ZRP_KEY_DESTADDR, "4791000000");
            qe_option_replace(qe, ZRP_KEY_MESSAGE, "hi");
            if (own) qe->url = url_create("http://127.0.0.1:9/cb");
            int rc = -1;
            const std::string req = out.send(qe, &rc);
            EXPECT_EQ(rc, 0) << k.subprotocol;
            const bool has_account = req.find("MARK") != std::string::npos;
            const bool has_basic = req.find("Authorization: Basic c3ZjOk1BUks=") != std::string::npos;
            if (own) {
                EXPECT_EQ(req.rfind(k.subprotocol == 2 ? "GET /cb" : "POST /cb", 0), 0u)
                    << req;
                EXPECT_FALSE(has_account) << k.subprotocol << "\n" << req;
                EXPECT_FALSE(has_basic) << k.subprotocol << "\n" << req;
                EXPECT_EQ(req.find("Authorization"), std::string::npos) << req;
            } else {
                EXPECT_TRUE(has_account || has_basic) << k.subprotocol << "\n" << req;
            }
            url_free(qe->url);
            qe->url = nullptr;
            qe_free0(qe);
        }
    }
}

// A delivery report without a receipt text: the dialects that name a
// report (the ZRP form, the JSON document) still send its type and status;
// the others would send an ordinary message with no text, so nothing is
// written and the send ends as an empty message (11).
TEST(HttpOutSend, AReportWithoutTextLeavesOnlyWhereTheDialectNamesAReport) {
    struct Case {
        int subprotocol;
        const char *address;
        bool sent;
    } cases[] = {
        {0, "http://127.0.0.1:9/zrp", true},   {10, "http://127.0.0.1:9/j", true},
        {1, "http://127.0.0.1:9/mw", false},   {2, "http://127.0.0.1:9/sw", false},
        {7, "http://127.0.0.1:9/d?t={MESSAGE}", false}, {8, "http://127.0.0.1:9/h?m={DESTADDR}", false},
        {9, "http://127.0.0.1:9/t?m={DESTADDR}", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.subprotocol);
        Out out(k.subprotocol, k.address);
        for (const char *text : {"", "id:7 stat:DELIVRD err:000"}) {
            QE *qe = qe_create();
            qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
            qe_option_replaceint(qe, ZRP_KEY_STATUS, ZRP_STATUS_DELIVERED);
            qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "4790000000");
            qe_option_replace(qe, ZRP_KEY_DESTADDR, "4791000000");
            if (text[0] != '\0') qe_option_replace(qe, ZRP_KEY_MESSAGE, text);
            const bool sent = k.sent || text[0] != '\0';
            int rc = -1;
            const std::string req = out.send(qe, &rc);
            EXPECT_EQ(rc, sent ? 0 : 11) << text;
            EXPECT_EQ(req.empty(), !sent) << text << "\n" << req;
            qe_free0(qe);
        }
    }
}

}  // namespace
