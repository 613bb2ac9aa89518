// Creation defaults and release of the small value records: decoded
// messages, delivery-report data and recipient addresses.
#include "model/message.h"

#include <gtest/gtest.h>
#include <limits.h>

#include "model/address.h"
#include "model/dlrinfo.h"

namespace {

// The start values differ by field: -1 for the concatenation values and ports, INT_MIN for vp, 0
// for charcode, dlr and deltime. Code that asks whether a field was set has to compare with the
// start value of that very field.
TEST(Message, CreationDefaults) {
    message_t *m = message_create();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->concatsmsmax, -1);
    EXPECT_EQ(m->concatsmsref, -1);
    EXPECT_EQ(m->concatsmsseq, -1);
    EXPECT_EQ(m->destport, -1);
    EXPECT_EQ(m->sourceport, -1);
    EXPECT_EQ(m->vp, INT_MIN);
    EXPECT_EQ(m->charcode, 0);
    EXPECT_EQ(m->dlr, 0);
    EXPECT_EQ(m->deltime, 0);
    EXPECT_EQ(m->id, nullptr);
    EXPECT_EQ(m->qe, nullptr);
    EXPECT_EQ(m->pdus, nullptr);
    EXPECT_EQ(m->oh.maxoptions, 8);
    EXPECT_EQ(m->oh.noptions, 0);
    EXPECT_EQ(vbuf_length(&m->message), 0);
    message_free(m);
}

// Fills the record with heap data and releases it in two steps. message_destroy frees the contents
// and clears the pointers but leaves the struct, so the fields can still be read before oqa_free
// gives the struct back. message_free does both at once.
TEST(Message, ReleasesWhatItOwns) {
    message_t *m = message_create();
    m->id = xstrdup("4711");
    m->receipt = xstrdup("id:1 stat:DELIVRD");
    m->itemid = xstrdup("item");
    std::string longText(500, 'z');
    vbuf_append(&m->message, longText.c_str());
    vbuf_append(&m->sourceaddr, "46700000000");
    vbuf_append(&m->username, "alice");
    // The holder starts with room for 8 options, so twenty make it grow and the grown array has to
    // be released as well.
    for (int k = 1; k <= 20; k++) zrp_option_add(&m->oh, 100 + k, "opt");
    m->pdus = pbuf_create(2, 0, nullptr);
    pbuf_append(m->pdus, xstrdup("pdu"));
    message_destroy(m);
    EXPECT_EQ(m->id, nullptr);
    EXPECT_EQ(m->pdus, nullptr);
    oqa_free(m);
    message_free(nullptr);
    message_destroy(nullptr);
}

TEST(DlrInfo, CreationDefaultsAndRelease) {
    dlrinfo_t *d = dlrinfo_create();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->bufferedstatus, -1);
    EXPECT_EQ(d->network_error, -1);
    EXPECT_EQ(d->npdus, -1);
    EXPECT_EQ(d->message_error, 0);
    EXPECT_EQ(d->status, ZRP_STATUS_NOT_SET);
    EXPECT_EQ(d->qe, nullptr);
    EXPECT_EQ(d->post_response, nullptr);
    std::string longText(100, 'k');
    // Lists the buffers so that each gets text to release. A buffer added to dlrinfo_t has to be
    // added here too, or its release goes unchecked.
    vbuf_t *texts[] = {&d->keyword,  &d->err,      &d->infotext,   &d->mcc,
                       &d->mnc,      &d->msc,      &d->imsi,       &d->sourceaddr,
                       &d->destaddr, &d->statustext, &d->service_type, &d->part_id};
    for (vbuf_t *v : texts) vbuf_append(v, longText.c_str());
    d->proxydata = oqa_malloc(16);
    dlrinfo_free(d);  // ASan: all twelve buffers and the proxy data
    dlrinfo_free(nullptr);
}

TEST(Address, CreationDefaultsAndRelease) {
    address_t *a = address_create();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->msgtype, -1);
    EXPECT_EQ(a->addrtype, ZRP_ADDRTYPE_PN);
    // Starts at -1, unlike the dlr field of a message, which starts at 0.
    EXPECT_EQ(a->dlr, -1);
    EXPECT_EQ(vbuf_length(&a->orig), 0);
    EXPECT_EQ(vbuf_length(&a->formatted), 0);
    vbuf_append(&a->orig, "<someone.with.a.long.address@example.org>");
    // A list of recipients that owns its addresses frees them with
    // address_free.
    pbuf_t *list = pbuf_create(4, 0, address_free);
    // The list takes the address over: pbuf_free releases it, and a must not be used or freed
    // after that. The second address goes in without text, so an empty record is released the same
    // way.
    pbuf_append(list, a);
    pbuf_append(list, address_create());
    pbuf_free(list);
    address_free(nullptr);
}

}  // namespace
