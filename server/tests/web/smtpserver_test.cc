// The SMTP server's helpers that need no session: the MAIL/RCPT argument,
// delivery status notifications of every action and status, the
// constant-time secret check and the AUTH methods an XAUTH value offers.
// The sessions themselves are driven by real mail clients in the daemon's
// road test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/address.h"
#include "model/zrpoption.h"
#include "web/smtp.h"
#include "web/smtpserver.h"

namespace {

struct AddressCase {
    const char *arg;
    int rc;
    const char *address;
    int dlr;
    const char *orcpt;
    const char *ret;
    const char *envid;
};

TEST(SmtpServerAddress, ArgumentsAndParameters) {
    const std::vector<AddressCase> cases = {
        {"<a@b.example>", 0, "a@b.example", -1, "", "", ""},
        {"   <a@b.example   >", 0, "a@b.example", -1, "", "", ""},
        {"<>", 0, "", -1, "", "", ""},
        {"<a@b> RET=HDRS ENVID=QE123", 0, "a@b", -1, "", "HDRS", "QE123"},
        {"<a@b> ENVID=one ENVID=two", 0, "a@b", -1, "", "", "two"},
        {"<c@d> NOTIFY=NEVER", 0, "c@d", 0, "", "", ""},
        {"<c@d> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;c@d", 0, "c@d", 1, "rfc822;c@d", "", ""},
        // Parameter names are matched with their exact case.
        {"<c@d> notify=NEVER size=100", 0, "c@d", -1, "", "", ""},
        {"a@b", -1, "", -1, "", "", ""},
        {"<a@b", -1, "", -1, "", "", ""},
        {"", -1, "", -1, "", "", ""},
    };
    for (const AddressCase &c : cases) {
        address_t *a = address_create();
        vbuf_t ret, envid;
        vbuf_init0(&ret);
        vbuf_init0(&envid);
        EXPECT_EQ(smtp_parse_address(c.arg, a, &ret, &envid), c.rc) << c.arg;
        if (c.rc == 0) {
            EXPECT_STREQ(vbuf_notnull(&a->formatted), c.address) << c.arg;
            EXPECT_EQ(a->dlr, c.dlr) << c.arg;
            EXPECT_STREQ(vbuf_notnull(&a->orig), c.orcpt) << c.arg;
            EXPECT_STREQ(vbuf_notnull(&ret), c.ret) << c.arg;
            EXPECT_STREQ(vbuf_notnull(&envid), c.envid) << c.arg;
        }
        vbuf_freeptr(&ret);
        vbuf_freeptr(&envid);
        address_free(a);
    }
}

struct Outcome {
    std::string reference, recipient, code;
    int status;
};

void collect(void *arg, const char *reference, const char *recipient, int status, const char *code) {
    static_cast<std::vector<Outcome> *>(arg)->push_back({reference, recipient, code, status});
}

std::string dsn_body(const std::string &envid, const std::string &recipient_block) {
    return "Reporting-MTA: dns; mx.example\r\nOriginal-Envelope-ID: " + envid +
           "\r\nArrival-Date: Tue, 15 Dec 2026 07:00:00 +0000\r\n\r\n" + recipient_block;
}

std::string block(const std::string &action, const std::string &status) {
    return "Original-Recipient: rfc822;4917000001@gw.example\r\nFinal-Recipient: rfc822; 4917000001@gw.example\r\n"
           "Action: " + action + "\r\nStatus: " + status + "\r\n";
}

TEST(SmtpServerDsn, EveryActionAndStatusGivesItsReport) {
    struct Row {
        const char *action, *status;
        int want;  // 0: no report
    };
    const std::vector<Row> rows = {
        {"delivered", "2.0.0", ZRP_STATUS_DELIVERED},
        {"Delivered", "2.1.5", ZRP_STATUS_DELIVERED},
        {"expanded", "2.0.0", ZRP_STATUS_DELIVERED},
        {"relayed", "2.0.0", ZRP_STATUS_RELAYED},
        {"failed", "5.1.1", ZRP_STATUS_FAILED},
        {"failed", "5.7.1 (delivery not authorized)", ZRP_STATUS_FAILED},
        {"failed", "4.4.7", ZRP_STATUS_FAILED},
        {"FAILED", "5.0.0", ZRP_STATUS_FAILED},
        // A bounce code under a delivered action is still a bounce.
        {"delivered", "5.1.1", ZRP_STATUS_FAILED},
        {"relayed", "5.4.4", ZRP_STATUS_FAILED},
        {"delayed", "4.4.1", 0},
        {"delayed", "4.7.0", 0},
        {"unknown-action", "2.0.0", 0},
    };
    for (const Row &r : rows) {
        std::vector<Outcome> got;
        const std::string body = dsn_body("QE000123", block(r.action, r.status));
        const int n = smtp_dsn_read(body.data(), static_cast<int>(body.size()), collect, &got);
        const std::string what = std::string(r.action) + " " + r.status;
        if (r.want == 0) {
            EXPECT_EQ(n, 0) << what;
            EXPECT_TRUE(got.empty()) << what;
            continue;
        }
        ASSERT_EQ(n, 1) << what;
        ASSERT_EQ(got.size(), 1u) << what;
        EXPECT_EQ(got[0].status, r.want) << what;
        EXPECT_EQ(got[0].reference, "QE000123") << what;
        EXPECT_EQ(got[0].recipient, "4917000001@gw.example") << what;
        EXPECT_EQ(got[0].code, std::string(r.status).substr(0, 5)) << what;
    }
}

TEST(SmtpServerDsn, ReferencesRecipientsAndBrokenNotifications) {
    std::vector<Outcome> got;
    // Two recipient blocks, folded fields, LF line ends, no Original-Recipient
    // in the second (its final recipient is taken).
    std::string body = "Original-Envelope-ID:   QE42 trailing\nReporting-MTA: dns;\n mx.example\n\n"
                       "Original-Recipient: RFC822;a@x.example\nAction: delivered\nStatus: 2.0.0\n\n"
                       "Final-Recipient: rfc822;b@x.example\nAction: failed\nStatus:\n 5.2.2\n";
    EXPECT_EQ(smtp_dsn_read(body.data(), static_cast<int>(body.size()), collect, &got), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].reference, "QE42");
    EXPECT_EQ(got[0].recipient, "a@x.example");
    EXPECT_EQ(got[0].status, ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got[1].recipient, "b@x.example");
    EXPECT_EQ(got[1].status, ZRP_STATUS_FAILED);
    EXPECT_EQ(got[1].code, "5.2.2");

    struct Bad {
        std::string body;
        int rc;
    };
    const std::vector<Bad> bad = {
        {dsn_body("1234", block("delivered", "2.0.0")), -1},
        {"Reporting-MTA: dns; mx\r\n\r\n" + block("failed", "5.1.1"), -1},
        {dsn_body("QE1", "Action: failed\r\nStatus: 5.1.1\r\n"), -2},
        {"", -1},
    };
    for (const Bad &b : bad) {
        got.clear();
        EXPECT_EQ(smtp_dsn_read(b.body.data(), static_cast<int>(b.body.size()), collect, &got), b.rc) << b.body;
        EXPECT_TRUE(got.empty());
    }
}

TEST(SmtpServerAuth, SecretsAndMethods) {
    const long before = smtp_secret_compares();
    EXPECT_EQ(smtp_secret_equal("Secret-1", "Secret-1"), 1);
    EXPECT_EQ(smtp_secret_equal("Secret-1", "Secret-2"), 0);
    EXPECT_EQ(smtp_secret_equal("Secret-1", "Secret-12"), 0);
    EXPECT_EQ(smtp_secret_equal("", ""), 1);
    EXPECT_EQ(smtp_secret_equal(nullptr, ""), 0);
    EXPECT_EQ(smtp_secret_compares() - before, 5);

    const int all = SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN | SMTP_AUTH_CRAMMD5;
    EXPECT_EQ(smtp_auth_methods("PLAIN"), SMTP_AUTH_PLAIN);
    EXPECT_EQ(smtp_auth_methods("plain"), SMTP_AUTH_PLAIN);
    EXPECT_EQ(smtp_auth_methods("login"), SMTP_AUTH_LOGIN);
    EXPECT_EQ(smtp_auth_methods("CRAM-MD5"), SMTP_AUTH_CRAMMD5);
    EXPECT_EQ(smtp_auth_methods(""), all);
    EXPECT_EQ(smtp_auth_methods("DIGEST-MD5"), all);
    EXPECT_EQ(smtp_auth_methods(nullptr), all);
}

}  // namespace
