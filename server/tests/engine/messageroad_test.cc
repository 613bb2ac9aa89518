// One message's road over real sessions on 127.0.0.1 with the tests' line
// protocol: received on "in" through the gate, routed (one row per routing
// source), saved and queued on "out", sent by out's instance thread to the
// message centre, acknowledged with the centre's reference, and its
// receipt matched and delivered back to "in" as a delivery-report message.
//
// The centre's side of the line protocol, as this test extends it:
//   out writes      "MSG <id> <text>"
//   centre answers  "ACK <id> <reference>"   (the reference is recorded)
//   centre sends    "DLR <reference> <status> <destination>"
// The acknowledgement stand-in records the reference the way the operation
// pipeline does (dlr_update) and ends the message.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/engine_env.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/dlrreceipt.h"
#include "engine/lineproto.h"
#include "engine/recode.h"
#include "store/dlr_db.h"
#include "store/ldb.h"
#include "store/seqno.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

routelist_t *const kList = reinterpret_cast<routelist_t *>(0x2000);
accessuser_t *const kUser = reinterpret_cast<accessuser_t *>(0x1000);
http_pluginconfig_t *const kPlugin = reinterpret_cast<http_pluginconfig_t *>(0x4000);

// Messages handed to the centre and not yet acknowledged, by id.
struct Inflight {
    std::mutex m;
    std::map<std::string, QE *> sent;
};

Inflight &inflight() {
    static Inflight f;
    return f;
}

int road_send(connectorthread_t *ct, qepdu_t *pdu) {
    const std::string id = qe_id_s(pdu->qe);
    {
        std::lock_guard<std::mutex> l(inflight().m);
        inflight().sent[id] = pdu->qe;
    }
    const int rc = write_line(ct->cc, "MSG " + id + " " + std::string(vbuf_tostring(&pdu->msg), vbuf_length(&pdu->msg)));
    qepdu_free(pdu);
    return rc == 0 ? 0 : -1;
}

int road_read(connectorthread_t *ct, const deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    std::string line;
    const int rc = read_line(cc, &line, deadline);
    if (rc != 0) return rc;
    journal().add({"read", conn_name(cc), cc->instance, line, 0, 0});
    cc_setlastop(cc, xgetsecs2("road_read"));
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "ACK") {
        std::string id, reference;
        in >> id >> reference;
        QE *qe = nullptr;
        {
            std::lock_guard<std::mutex> l(inflight().m);
            auto it = inflight().sent.find(id);
            if (it != inflight().sent.end()) {
                qe = it->second;
                inflight().sent.erase(it);
            }
        }
        if (qe != nullptr) {
            // As the pipeline does, the completion waits until the sender
            // has handed over every PDU and let go of the message.
            qe_lock(qe);
            dlr_update(cc, qe, reference.c_str());
            mutex_unlock(qe->lock);
            qe_free0(qe);
        }
    } else if (verb == "DLR") {
        std::string reference, dest;
        int status = 0;
        in >> reference >> status >> dest;
        dlrinfo_t *info = dlrinfo_create();
        info->status = static_cast<zrp_status_t>(status);
        vbuf_append(&info->keyword, reference.c_str());
        journal().add({"receipt", conn_name(cc), cc->instance, reference,
                       dlr_extract_and_send(cc, nullptr, dest.c_str(), info, nullptr), 0});
    }
    return 0;
}

class MessageRoadConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        persistfiles = 0;
        persistdlrs = 0;
        ldb_set_spooldir(spool_.path().c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        dlr_db_setbackend(BACKEND_LEVELDB);
        connectorqueue_init();
        zavtest::engine_seams().ct_getqeorwait = nullptr;  // the queues' own
        dlrreceipt_install();
        zavtest::engine_charge_nothing();
        ASSERT_EQ(dlr_init(), 0);
        *connectorroute_hooks() = connectorroute_hooks_t{};
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
    }
    void TearDown() override {
        // The receiving child never had a thread.
        for (connectorchild_t *cc : threadless_) cc_setstate(cc, OQATHREADSTATE_DEAD);
        stop_all();
        {
            std::lock_guard<std::mutex> l(inflight().m);
            for (auto &e : inflight().sent) qe_free0(e.second);
            inflight().sent.clear();
        }
        dlr_shutdown();
        dlr_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        dlr_db_setbackend(BACKEND_TC);
        Sessions::TearDown();
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
        *connectorroute_hooks() = connectorroute_hooks_t{};
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = 1;
        persistdlrs = 1;
    }
    zavtest::TmpDir spool_;
};

// The reports queued on c, taken.
std::vector<QE *> reports(connector_t *c) {
    std::vector<QE *> out;
    connector_foreach_queue(
        c,
        [](list_t *l, void *arg) {
            for (QE *qe; (qe = static_cast<QE *>(list_extractfirst(l))) != nullptr;)
                static_cast<std::vector<QE *> *>(arg)->push_back(qe);
        },
        &out);
    return out;
}

TEST_F(MessageRoadConcurrency, ReceivedRoutedSentAcknowledgedAndReportedBack) {
    Centre centre;
    ASSERT_TRUE(centre.ok());
    connector_t *out = line_connector("out", 2, 1, centre.port());
    out->func_send = road_send;
    out->func_readoperation = road_read;
    out->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT;
    out->force_dcs = -1;
    connector_setflags(out, 1, CF1_DLR_SUPPORT);  // the centre sends receipts
    out->force_dlr_in = out->force_dlr_out = -1;   // the requests as given, as the loader leaves them
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    // The receiving side: a child driven by this thread.
    connector_t *in = connector_create("in");
    in->type = 1;
    in->instances = 1;
    in->force_dcs = -1;
    in->force_dlr_in = in->force_dlr_out = -1;
    connector_add(in);
    connectorchild_t *receiver = threadless_child(in);
    ASSERT_NE(receiver, nullptr);

    // Every routing source sends its message to "out".
    static int row;
    auto *h = connectorroute_hooks();
    h->cmr_route = [](connectorchild_t *, QE *) { return row == 0 ? connector_getbyname("out") : nullptr; };
    h->accessuser_routes = [](accessuser_t *, vbuf_t *route, vbuf_t *, vbuf_t *) {
        if (row == 3) vbuf_append(route, "out");
    };
    h->routelist_route = [](connectorchild_t *, routelist_t *, QE *, int *) { return connector_getbyname("out"); };
    connectorplugin_hooks()->plugin_call = [](http_pluginconfig_t *, pluginrequest_t *req, pluginresponse_t **resp) {
        pluginrequest_free(req);
        if (resp != nullptr) {
            *resp = pluginresponse_create();
            if (row == 1) (*resp)->route = xstrdup("out");
        }
        return 0;
    };
    in->plugins = pbuf_create(1, 1, connector_pluginentry_free);
    pbuf_append(in->plugins, connector_pluginentry_create(kPlugin, nullptr));

    const char *rows[] = {"routing memory", "plugin", "message ROUTE", "user route", "connector ROUTE",
                          "routing list"};
    for (row = 0; row < 6; row++) {
        SCOPED_TRACE(rows[row]);
        {
            mutex_hold u(receiver->userlock);
            receiver->au = row == 3 ? kUser : nullptr;
        }
        vbuf_destroy(in->route);
        in->route = nullptr;
        if (row == 4) {
            in->route = vbuf_create(0, 0);
            vbuf_append(in->route, "out");
        }
        in->routelist = row == 5 ? kList : nullptr;

        QE *qe = connector_createqe(receiver);
        ASSERT_NE(qe, nullptr);
        const std::string dest = "4670123456" + std::to_string(row);
        qe_option_replace(qe, ZRP_KEY_DESTADDR, dest.c_str());
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "4670");
        qe_option_replace(qe, ZRP_KEY_MESSAGE, "hello");
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, 3);
        qe_option_replaceint(qe, ZRP_KEY_DLR, DLRVALUE_FINAL);
        if (row == 2) qe_option_replace(qe, ZRP_KEY_ROUTE, "out");
        qeid_t id{};
        ASSERT_EQ(connector_handle_received(receiver, qe, &id), 0);
        ASSERT_NE(id.i, 0);

        // The centre sees the message, acknowledges it, then reports it.
        const std::string sent = peer->read_until([](const std::string &l) { return l.rfind("MSG ", 0) == 0; });
        EXPECT_EQ(sent, "MSG " + std::string(id.s) + " hello");
        const std::string reference = "00" + std::to_string(500 + row);
        ASSERT_TRUE(peer->send("ACK " + std::string(id.s) + " " + reference));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> l(inflight().m);
            return inflight().sent.empty();
        }));
        ASSERT_TRUE(peer->send("DLR " + std::to_string(500 + row) + " 1 " + dest));

        std::vector<QE *> got;
        ASSERT_TRUE(eventually([&] {
            std::vector<QE *> more = reports(in);
            got.insert(got.end(), more.begin(), more.end());
            return !got.empty();
        }));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(qe_option_getint(got[0], ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_DLR);
        EXPECT_EQ(qe_option_getint(got[0], ZRP_KEY_STATUS, 0), ZRP_STATUS_DELIVERED);
        EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_ORIGID), id.s);
        EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_DESTADDR), dest.c_str());
        for (QE *r : got) qe_free0(r);
    }
    {
        mutex_hold u(receiver->userlock);
        receiver->au = nullptr;
    }
}

}  // namespace
