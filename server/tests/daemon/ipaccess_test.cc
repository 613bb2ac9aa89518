// IP allow lists: prefix matching in both families, widths that do not fit,
// the local host under PERMIT_LOCALHOST, the ACCESS text of a connector, and
// the inert cluster entry points.
#include "daemon/ipaccess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "daemon/accessaddr.h"
#include "daemon/tws.h"
#include "support/logdir.h"

namespace {

// A list made of (host, width) entries.
pbuf_t *list_of(std::initializer_list<std::pair<const char *, int>> entries) {
    // The caller owns the list and frees it with pbuf_free. A failed add is reported through
    // EXPECT, which doesn't stop the test, so the list comes back without the entry that was
    // refused.
    pbuf_t *l = ipaccess_list_create();
    for (const auto &[host, width] : entries) EXPECT_EQ(ipaccess_add(l, host, width), 0) << host;
    return l;
}

// Each test gets its own log directory and ends with the global permit_localhost back at 0, so a
// test that sets it can't change what later tests in the same process see.
class IpAccessTest : public ::testing::Test {
protected:
    void TearDown() override { permit_localhost = 0; }
    zavtest::LogDir logs_;
};

TEST_F(IpAccessTest, PrefixesAdmitTheirAddressesOnly) {
    struct Case {
        const char *entry;
        int width;
        const char *client;
        int ok;
    } cases[] = {
        {"10.1.0.0", 16, "10.1.200.7", 1},
        {"10.1.0.0", 16, "10.2.0.1", 0},
        {"10.1.0.0", 0, "192.168.7.7", 1},  // width 0: the whole family
        {"10.1.0.0", 0, "::1", 0},
        {"10.16.0.0", 12, "10.31.255.255", 1},  // width not a multiple of 8
        {"10.16.0.0", 12, "10.32.0.0", 0},
        {"10.16.0.0", 12, "10.15.255.255", 0},
        {"192.168.1.5", -1, "192.168.1.5", 1},  // no width: the single address
        {"192.168.1.5", -1, "192.168.1.4", 0},
        {"192.168.1.5", 32, "192.168.1.5", 1},
        {"2001:db8::", 32, "2001:db8:ffff::1", 1},
        {"2001:db8::", 32, "2001:db9::1", 0},
        {"2001:db8::", 33, "2001:db8:8000::", 0},
        {"2001:db8::", 33, "2001:db8:7fff::", 1},
        {"::1", -1, "::1", 1},
        {"::1", -1, "::2", 0},
        // A mapped IPv4 client is an IPv6 address: it does not match IPv4 entries.
        {"10.0.0.0", 8, "::ffff:10.1.2.3", 0},
        {"::ffff:10.0.0.0", 104, "::ffff:10.1.2.3", 1},
        {"10.0.0.0", 8, "not an address", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.entry) + "/" + std::to_string(k.width) + " " + k.client);
        pbuf_t *l = list_of({{k.entry, k.width}});
        EXPECT_EQ(ipaccess_isok_ip(l, k.client), k.ok);
        pbuf_free(l);
    }
}

TEST_F(IpAccessTest, WidthsBeyondTheFamilyAreRefused) {
    pbuf_t *l = ipaccess_list_create();
    EXPECT_EQ(ipaccess_add(l, "10.0.0.0", 33), -1);
    EXPECT_EQ(ipaccess_add(l, "10.0.0.0", 40), -1);
    EXPECT_EQ(ipaccess_add(l, "::1", 129), -1);
    EXPECT_EQ(ipaccess_add(l, "::1", 128), 0);
    EXPECT_EQ(ipaccess_add(l, "no-such-host.invalid", 8), -1);
    // Of the five adds only ::1/128 took, at the widest an IPv6 entry can be. A refused add must
    // leave nothing behind in the list.
    EXPECT_EQ(pbuf_size(l), 1);
    pbuf_free(l);
}

TEST_F(IpAccessTest, EntriesAreTriedInOrderAndAnEmptyListAdmitsNobody) {
    pbuf_t *l = list_of({{"10.0.0.0", 8}, {"192.168.0.0", 16}, {"2001:db8::", 32}});
    EXPECT_EQ(ipaccess_isok_ip(l, "192.168.44.1"), 1);
    EXPECT_EQ(ipaccess_isok_ip(l, "2001:db8::5"), 1);
    EXPECT_EQ(ipaccess_isok_ip(l, "172.16.0.1"), 0);
    pbuf_free(l);
    pbuf_t *none = ipaccess_list_create();
    EXPECT_EQ(ipaccess_isok_ip(none, "10.0.0.1"), 0);
    EXPECT_EQ(ipaccess_isok_ip(nullptr, "10.0.0.1"), 0);
    pbuf_free(none);
}

TEST_F(IpAccessTest, HostNamesGiveOneEntryPerAddress) {
    pbuf_t *l = ipaccess_list_create();
    // What localhost resolves to depends on the machine, one family or both, so the checks below
    // work from the entries found and not from a fixed count.
    ASSERT_EQ(ipaccess_add(l, "localhost", -1), 0);
    ASSERT_GE(pbuf_size(l), 1);
    for (int i = 0; i < pbuf_size(l); i++) {
        auto *e = static_cast<ipaccess_t *>(pbuf_getat(l, i));
        int fam = reinterpret_cast<struct sockaddr *>(&e->addr.addr)->sa_family;
        // The width of -1 passed above is stored as the full width of each address's own family,
        // so an entry matches a single address.
        EXPECT_EQ(e->ipwidth, fam == AF_INET ? 32u : 128u);
    }
    // With two or more entries both loopback addresses must match, giving a sum of 2. With one
    // entry just one of them may, giving 1.
    EXPECT_EQ(ipaccess_isok_ip(l, "127.0.0.1") + ipaccess_isok_ip(l, "::1"), pbuf_size(l) >= 2 ? 2 : 1);
    pbuf_free(l);
}

TEST_F(IpAccessTest, PermitLocalhostAdmitsTheLocalHostEverywhere) {
    pbuf_t *l = list_of({{"10.0.0.0", 8}});
    for (int permit : {0, 1}) {
        permit_localhost = permit;
        EXPECT_EQ(ipaccess_isok_ip(l, "127.0.0.1"), permit);
        EXPECT_EQ(ipaccess_isok_ip(l, "::1"), permit);
        EXPECT_EQ(ipaccess_isok_ip(nullptr, "127.0.0.1"), permit);
        EXPECT_EQ(ipaccess_isok_ip(l, "127.0.0.2"), 0);
    }
    pbuf_free(l);
}

TEST_F(IpAccessTest, AccessTextOfAConnector) {
    struct Case {
        const char *text;
        int entries;  // -1: refused as a whole
        const char *admitted;
        const char *refused;
    } cases[] = {
        {"10.1.0.0/16", 1, "10.1.2.3", "10.2.0.1"},
        {"10.1.0.0/16 192.168.1.1", 2, "192.168.1.1", "192.168.1.2"},
        {"10.1.0.0/16 192.168.1.1,172.16.0.0/12", 3, "172.20.0.1", "172.32.0.1"},
        {"2001:db8::/32 ::1", 2, "2001:db8::9", "2001:db9::"},
        {"10.1.0.0/16  192.168.1.1", -1, nullptr, nullptr},  // two blanks in a row
        {"10.0.0.0,10.1.0.0 192.168.1.1", -1, nullptr, nullptr},  // commas only after the last blank
        {"10.0.0.0/40", -1, nullptr, nullptr},
        {"::/129", -1, nullptr, nullptr},
        {"10.0.0.0/99999999999999999999", -1, nullptr, nullptr},
        {"10.0.0.0/x", -1, nullptr, nullptr},
        {"10.0.0.0/", -1, nullptr, nullptr},
        {"no-such-host.invalid", -1, nullptr, nullptr},
        {"10.0.0.1,", -1, nullptr, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        pbuf_t *l = accessaddr_parse(k.text);
        if (k.entries < 0) {
            EXPECT_EQ(l, nullptr);
            // Refused rows carry null client addresses, so they must not reach the checks below.
            continue;
        }
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(pbuf_size(l), k.entries);
        EXPECT_EQ(ipaccess_isok_ip(l, k.admitted), 1);
        EXPECT_EQ(ipaccess_isok_ip(l, k.refused), 0);
        pbuf_free(l);
    }
}

TEST_F(IpAccessTest, ClusterLayerIsInert) {
    tws_t *tws = tws_init("127.0.0.1:9000", 1, "127.0.0.1:9000");
    EXPECT_EQ(tws, nullptr);
    // tws is null from here on, and the calls that follow must accept that. Those without an
    // EXPECT pass by returning.
    EXPECT_EQ(tws_contact(tws, "127.0.0.1:9001"), -1);
    EXPECT_EQ(tws_cluster_size(tws), 0);
    tws_counter_value_t v{const_cast<char *>("bob"), 1, 0, 2.5, 1.0};
    tws_set_counter(tws, &v);
    tws_set_counter_locked(tws, &v);
    tws_set_counter_cb(tws, nullptr);
    tws_handle_field_credit(tws, "peer", "x", 1);
    tws_zrp_reply_t reply{0, 1700000000, nullptr};
    tws_generate_zrp(tws, &reply);
    // The reply keeps the values it was initialised with.
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.oh, nullptr);
    // Any non-null pointer will do to show that tws_shutdown clears the caller's handle. This one
    // points at a local variable, so the call must neither free nor use it as a real tws_t.
    tws_t *handle = reinterpret_cast<tws_t *>(&v);
    tws_shutdown(&handle);
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
