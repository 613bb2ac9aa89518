// The UCP error maps: built-in rows, the general and per-connector map
// files with their row forms, the order of the lookups (connector before
// process for network codes, process before connector for MERS texts),
// the network table's dependence on proxy settings, and the texts.
#include <gtest/gtest.h>

#include <string>

#include "support/file_env.h"
#include "drivers/ucp_error.h"
#include "engine/lineproto.h"
#include "support/configbase.h"
#include "support/tmpdir.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new linetest::Environment);

class UcpErrorMaps : public ::testing::Test {
protected:
    void SetUp() override {
        ucp_cleanup();
        c_ = connector_create("ucpmaps");
        ASSERT_NE(c_, nullptr);
        cc_ = connectorchild_create(c_, 0);
    }
    void TearDown() override {
        ucp_cleanup();
        for (connector_t *c : registered_) c->proxies = nullptr;
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        connectorchild_destroy(cc_);
        ucp_cleanup_connector(c_);
        connector_free(c_);
    }
    // A registered connector, with (fake) proxy settings when asked.
    void register_connector(const std::string &name, bool proxied, bool removed = false) {
        connector_t *c = connector_create(name.c_str());
        if (proxied) c->proxies = reinterpret_cast<proxyconfig_t *>(&fake_proxy_);
        if (removed) connector_setflags(c, 1, CF1_REMOVED);
        connector_add(c);
        registered_.push_back(c);
    }
    // RSN and MERR of a failed notification after the lookups, in their
    // order: the network code when above 0, then the message error when 0
    // or more.
    std::pair<int, int> lookup(int network, int message) {
        int rsn = UCP_RSN_DEFAULT_FAILED, merr = UCP_MERR_DEFAULT_FAILED;
        if (network > 0) ucp_from_network_error(cc_, network, &rsn, &merr);
        if (message >= 0) ucp_from_message_error(message, &rsn, &merr);
        return {rsn, merr};
    }
    std::string mers(int merr) {
        vbuf_t v;
        vbuf_init0(&v);
        append_mers(cc_, &v, merr);
        std::string s = vbuf_tostring(&v);
        vbuf_freeptr(&v);
        return s;
    }
    std::string file(const std::string &name, const std::string &text) { return dir_.write(name, text); }

    zavtest::TmpDir dir_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::vector<connector_t *> registered_;
    int fake_proxy_ = 0;
};

TEST_F(UcpErrorMaps, NetworkCodesNeedAProxyForTheBuiltInRows) {
    const struct {
        const char *what;
        bool proxied;
        bool removed;
        std::pair<int, int> code1, code31;
    } cases[] = {
        {"no proxy: the defaults stay", false, false, {108, 4}, {108, 4}},
        {"a proxy on a removed connector does not count", true, true, {108, 4}, {108, 4}},
        {"a proxy: the built-in rows", true, false, {101, 101}, {209, 133}},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ucp_cleanup();
        register_connector(std::string("c").append(std::to_string(n++)), k.proxied, k.removed);
        ucp_populate_network_tree();
        EXPECT_EQ(lookup(1, -1), k.code1);
        EXPECT_EQ(lookup(31, -1), k.code31);
        for (connector_t *c : registered_) c->proxies = nullptr;
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        registered_.clear();
    }
}

TEST_F(UcpErrorMaps, BuiltInNetworkRowsIncludingRangesAndSameCodes) {
    register_connector("proxied", true);
    ucp_populate_network_tree();
    // Only the first call builds the table: a later proxy changes nothing.
    ucp_populate_network_tree();
    const struct {
        int code;
        std::pair<int, int> want;
    } rows[] = {{0, {108, 4}},  // 0 is never looked up
                {2, {101, 102}}, {12, {125, 112}}, {44, {106, 144}}, {48, {106, 148}}, {60, {107, 160}},
                {69, {107, 169}}, {83, {10, 183}},  {91, {10, 191}},  {240, {5, 240}},  {242, {5, 242}},
                {243, {10, 243}}, {246, {10, 246}}, {305, {10, 305}}, {3, {108, 4}},     {247, {108, 4}}};
    for (const auto &r : rows) EXPECT_EQ(lookup(r.code, -1), r.want) << r.code;
}

TEST_F(UcpErrorMaps, MessageErrorsOverrideTheNetworkCode) {
    register_connector("proxied", true);
    populate_message_tree();
    ucp_populate_network_tree();
    EXPECT_EQ(lookup(31, 88), std::make_pair(109, 37));
    EXPECT_EQ(lookup(31, 0), std::make_pair(209, 133));  // no row for 0
    const struct {
        int status;
        std::pair<int, int> want;
    } rows[] = {{6, {106, 12}},  {7, {127, 2}},   {8, {126, 2}},    {10, {101, 6}},  {11, {206, 6}},
                {20, {109, 37}}, {69, {105, 105}}, {98, {205, 22}},  {192, {203, 2}}, {193, {127, 2}},
                {196, {127, 2}}, {254, {108, 22}}, {255, {127, 2}},  {197, {108, 4}}, {1, {108, 4}}};
    for (const auto &r : rows) EXPECT_EQ(lookup(-1, r.status), r.want) << r.status;
}

TEST_F(UcpErrorMaps, MapFilesAddOrReplaceRowsInTheirForms) {
    zavtest::ConfigBase base;
    const std::string message_file = file("esme.map", "88 200 21\n300 201\n");
    const std::string network_file = file("nec.map", "31 1 2\n999 3 4\n");
    dynconf3_t *conf = base.load("SMPP_ESME_TO_UCP_MAP=" + message_file + "\nSMPP_NEC_TO_UCP_MAP=" + network_file + "\n");
    ASSERT_NE(conf, nullptr);
    ucp_maps_use_config(conf);
    populate_message_tree();
    ucp_populate_network_tree();  // no proxy: only the file's rows
    ucp_maps_use_config(nullptr);
    EXPECT_EQ(lookup(-1, 88), std::make_pair(200, 21));
    EXPECT_EQ(lookup(-1, 300), std::make_pair(201, 0));  // a missing MERR counts as 0
    EXPECT_EQ(lookup(-1, 6), std::make_pair(106, 12));   // built-in rows stay
    EXPECT_EQ(lookup(31, -1), std::make_pair(1, 2));
    EXPECT_EQ(lookup(1, -1), std::make_pair(108, 4));

    // The connector's own network map comes first; without a row there the
    // process-wide one answers.
    ASSERT_EQ(ucp_read_smpp_nec_to_ucp_map(c_, file("own.map", "31 7 8\n").c_str()), 0);
    EXPECT_EQ(lookup(31, -1), std::make_pair(7, 8));
    EXPECT_EQ(lookup(999, -1), std::make_pair(3, 4));
    // Read again, the map is made fresh.
    ASSERT_EQ(ucp_read_smpp_nec_to_ucp_map(c_, file("own2.map", "5 9 9\n").c_str()), 0);
    EXPECT_EQ(lookup(31, -1), std::make_pair(1, 2));
    EXPECT_EQ(ucp_read_smpp_nec_to_ucp_map(c_, dir_.file("missing.map").c_str()), -1);
}

TEST_F(UcpErrorMaps, SmppStatusToEcHasItsBuiltInRowsAndTakesAFile) {
    populate_smpp_to_ec_map(c_);
    const struct {
        int status;
        int ec;
    } rows[] = {{1, 2},   {3, 4},    {5, 7},   {6, 12},  {9, 99},  {12, 27},  {16, 99}, {20, 104},
                {21, 103}, {0x45, 104}, {100, 240}, {101, 241}, {102, 242}, {103, 247}, {194, 2}, {255, 2},
                {104, 99}};
    for (const auto &r : rows) EXPECT_EQ(ucp_ec_for_smpp_status(c_, r.status, 99, nullptr), r.ec) << r.status;
    // A file adds rows over the built-in ones; its text becomes the SM.
    ASSERT_EQ(ucp_read_esme_to_ec_map(c_, file("ec.map", "69 22 Submit refused\n104 5\n").c_str()), 0);
    vbuf_t text;
    vbuf_init0(&text);
    EXPECT_EQ(ucp_ec_for_smpp_status(c_, 69, 99, &text), 22);
    EXPECT_STREQ(vbuf_tostring(&text), "Submit refused");
    EXPECT_EQ(ucp_ec_for_smpp_status(c_, 104, 99, &text), 5);
    EXPECT_STREQ(vbuf_tostring(&text), "");
    EXPECT_EQ(ucp_ec_for_smpp_status(c_, 20, 99, &text), 104);
    EXPECT_EQ(ucp_ec_for_smpp_status(nullptr, 20, 99, &text), 99);
    vbuf_freeptr(&text);
}

TEST_F(UcpErrorMaps, MersTextsComeFromTheProcessFileThenTheConnectorsThenTheBuiltIns) {
    EXPECT_EQ(mers(133), "sub busy for MT-SMS");
    EXPECT_EQ(mers(190), "invalid response received");
    EXPECT_EQ(mers(191), "invalid response received");
    EXPECT_EQ(mers(65283), "VP exceeded");
    EXPECT_EQ(mers(0), "unknown");
    EXPECT_EQ(mers(1), "");
    EXPECT_EQ(mers(242), "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not mentioned in error 240 and 241");

    ASSERT_EQ(ucp_read_merr_to_mers_map(c_, file("own.mers", "133 busy here\n7 seven\n").c_str()), 0);
    EXPECT_EQ(mers(133), "busy here");
    EXPECT_EQ(mers(7), "seven");
    // The process-wide file wins over the connector's for the same MERR.
    ucp_load_maps(c_, file("global.mers", "133 busy everywhere\n").c_str());
    EXPECT_EQ(mers(133), "busy everywhere");
    EXPECT_EQ(mers(7), "seven");
    EXPECT_EQ(mers(190), "invalid response received");
    // Loaded once: a later connector's set-up does not read it again.
    ucp_load_maps(c_, file("other.mers", "133 other\n").c_str());
    EXPECT_EQ(mers(133), "busy everywhere");
    // Without a child only the process-wide and built-in texts apply.
    vbuf_t v;
    vbuf_init0(&v);
    append_mers(nullptr, &v, 7);
    EXPECT_STREQ(vbuf_tostring(&v), "");
    vbuf_freeptr(&v);
}

TEST_F(UcpErrorMaps, LoadingMapsBuildsTheConnectorsTableAndTheMessageTable) {
    EXPECT_EQ(c_->smpp_to_ucp_ec_map, nullptr);
    ucp_load_maps(c_, nullptr);
    EXPECT_NE(c_->smpp_to_ucp_ec_map, nullptr);
    EXPECT_EQ(lookup(-1, 88), std::make_pair(109, 37));
    ucp_cleanup_connector(c_);
    EXPECT_EQ(c_->smpp_to_ucp_ec_map, nullptr);
    EXPECT_EQ(c_->merr_to_mers_map, nullptr);
    EXPECT_EQ(c_->smpp_nec_to_ucp_rsn_merr_map, nullptr);
}

}  // namespace
