// Parlay X receipts in the real zavd: a ZRP client submits messages that
// leave through an outgoing HTTP connector to a message centre of the
// test's own, which keeps them and later reports on them the Parlay X way,
// by posting notifySmsDeliveryReceipt documents to "/parlayx" of an
// incoming HTTP connector (curl stands in for the centre's notifier).
//
// Shown: a receipt completes the stored report of the message it names,
// and that one only, and the report reaches the submitter with the status
// the receipt gave; a notification without a valid Basic login is refused
// (401) and completes nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "support/webservice.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"


namespace {

using zavtest::WebAnswer;
using zavtest::WebRequest;
using zavtest::WebService;
using Clock = std::chrono::steady_clock;

std::string receipt_document(const std::string &correlator, const std::string &address, const std::string &status) {
    return "<?xml version=\"1.0\"?>"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">"
           "<soapenv:Body><ns1:notifySmsDeliveryReceipt><ns1:correlator>" + correlator +
           "</ns1:correlator><ns1:deliveryStatus><address>" + address + "</address><deliveryStatus>" + status +
           "</deliveryStatus></ns1:deliveryStatus></ns1:notifySmsDeliveryReceipt></soapenv:Body>"
           "</soapenv:Envelope>";
}

// zavd with the submitter's ZRP connector, the centre's HTTP connector
// (its answer hands the message over; the final word comes later) and the
// HTTP connector the centre posts its notifications to.
struct Gateway {
    explicit Gateway(const std::string &centre_url)
        : zrp_port(zavtest::free_tcp_port()), web_port(zavtest::free_tcp_port()), zavd(dir.path()) {
        zavd.write_file("users.txt", "alice secret1\n");
        zavd.write_file("centres.txt", "centre Notify-pw9\n");
        zavd.write_file("routing.txt", ">46 centre\n");
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n" +
                          "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(zrp_port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n" +
                          "CONNECTOR centre <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + centre_url +
                          "\nNODLR=1\nIDLETIMEOUT=2\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n>\n" +
                          "CONNECTOR notify <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(web_port) + "\nUSERS=" + dir.file("centres.txt") + "\n>\n");
    }
    bool start() {
        if (!zavd.start()) return false;
        return zrp.connect(zrp_port) && zrp.logon("alice", "secret1") == 0;
    }
    std::string submit(const std::string &dest, const std::string &text) {
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_SENDMESSAGE, {{ZRP_KEY_SOURCEADDR, "4790000000"},
                                                               {ZRP_KEY_DESTADDR, dest},
                                                               {ZRP_KEY_MESSAGE, text},
                                                               {ZRP_KEY_DLR, "1"}});
        return r.rc() == 0 ? r.get(ZRP_KEY_ID) : "";
    }
    // Pulls reports until the one for message `id` came, or a minute passed:
    // every report pulled, in the order they came (message id, STATUS).
    std::vector<std::pair<std::string, int>> reports_until(const std::string &id) {
        std::vector<std::pair<std::string, int>> got;
        const auto end = Clock::now() + std::chrono::seconds(60);
        while ((got.empty() || got.back().first != id) && Clock::now() < end) {
            zavtest::ZrpFrame r = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
            if (r.op != ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE) break;
            // A count above 0 may be reports still held back for
            // DLR_DELAY, with nothing following the answer.
            zavtest::ZrpFrame m = zrp.read(atoi(r.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 10 : 2);
            if (m.op != ZRP_OP_SENDMESSAGE) continue;
            zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}});
            got.emplace_back(m.get(ZRP_KEY_ORIGID), atoi(m.get(ZRP_KEY_STATUS, "-1").c_str()));
        }
        return got;
    }
    // Posts a notification as the centre: the HTTP status.
    int notify(const std::string &document, const std::string &login) {
        std::vector<std::string> args = {"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                                         "-H", "Content-Type: text/xml", "--data-binary", document};
        if (!login.empty()) args.insert(args.end(), {"-u", login});
        args.push_back("http://127.0.0.1:" + std::to_string(web_port) + "/parlayx");
        return atoi(zavtest::program_output(args).c_str());
    }
    zavtest::TmpDir dir;
    int zrp_port;
    int web_port;
    zavtest::ZavdProcess zavd;
    zavtest::ZrpClient zrp;
};

using Reports = std::vector<std::pair<std::string, int>>;

TEST(ParlayRoad, AReceiptCompletesTheMessageItNamesAndReachesTheSubmitter) {
    WebService centre([](const WebRequest &, int) { return WebAnswer{zavtest::web_reply(200, "OK")}; });
    ASSERT_TRUE(centre.ok());
    Gateway gw(centre.url("/sms"));
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    const std::string first = gw.submit("4670000001", "first"), second = gw.submit("4670000002", "second"),
                      third = gw.submit("4670000003", "third");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_FALSE(third.empty());
    // All reach the centre; it has not reported yet, so nothing comes back
    // (shown below: the first report to come is the one the centre sent).
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (centre.requests().size() < 3 && Clock::now() < until) usleep(20000);
    ASSERT_EQ(centre.requests().size(), 3u) << gw.zavd.log("connector.centre");

    // Without a login, or with a wrong one, nothing is completed.
    const std::string good = receipt_document(first, "tel:4670000001", "DeliveredToTerminal");
    EXPECT_EQ(gw.notify(good, ""), 401);
    EXPECT_EQ(gw.notify(good, "centre:wrong"), 401);

    // The receipt for the first completes the first alone.  Reports reach
    // the submitter in the order they were made, so one made on the
    // hand-over or for a refused notification would come before it, or
    // (for the first message) stand in its place and leave it for later.
    EXPECT_EQ(gw.notify(good, "centre:Notify-pw9"), 200);
    EXPECT_EQ(gw.reports_until(first), (Reports{{first, ZRP_STATUS_DELIVERED}})) << gw.zavd.log();

    // The second ends as the centre says.
    EXPECT_EQ(gw.notify(receipt_document(second, "tel:4670000002", "DeliveryImpossible"), "centre:Notify-pw9"), 200);
    EXPECT_EQ(gw.reports_until(second), (Reports{{second, ZRP_STATUS_FAILED}})) << gw.zavd.log();

    // A second receipt for a completed message finds nothing to complete:
    // the report of the third, receipted after it, comes alone.
    EXPECT_EQ(gw.notify(good, "centre:Notify-pw9"), 200);
    EXPECT_EQ(gw.notify(receipt_document(third, "tel:4670000003", "DeliveredToTerminal"), "centre:Notify-pw9"), 200);
    EXPECT_EQ(gw.reports_until(third), (Reports{{third, ZRP_STATUS_DELIVERED}})) << gw.zavd.log();
    EXPECT_EQ(gw.zavd.stop(), 0);
}

}  // namespace
