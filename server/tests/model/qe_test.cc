// The queue entry: where each key lives behind one set of option calls, the
// fixed visiting order of every stored and exported form, the queue order.
#include "model/qe.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <string>
#include <vector>

#include "base/charset.h"
#include "support/logdir.h"
#include "support/model_typical.h"

namespace {

// Gives each test a fresh entry, held until second 1000 and microsecond 500, and a log directory
// of its own. Tests set options by key, read them back with get or visit, and look into the holder
// qe_->oh where it matters whether a value lives there or in the entry itself.
class QeTest : public ::testing::Test {
protected:
    void SetUp() override {
        zrp_init_options();
        qe_ = qe_create_at2(1000, 500);
        ASSERT_NE(qe_, nullptr);
    }
    // Runs even when SetUp stopped at its assertion; qe_free0 accepts the null pointer left in
    // that case.
    void TearDown() override { qe_free0(qe_); }

    // Reads an option by its length, so a value with zero bytes inside is compared whole. An unset
    // option gives the text <null>, which keeps it apart from one set to empty text. The length
    // starts at -1 to show that the getter writes 0 for an unset option.
    std::string get(int key) const {
        int len = -1;
        const char *p = qe_option_get2(qe_, key, &len);
        if (p == nullptr) {
            EXPECT_EQ(len, 0);
            return "<null>";
        }
        return std::string(p, static_cast<size_t>(len));
    }

    zavtest::LogDir logs_;
    QE *qe_ = nullptr;
};

// A copy of what a visitor was shown, so a test can look at it after the visit without holding on
// to the option itself.
struct Visit {
    int key;
    std::string text;
    bool deleted;
};

// Visitor for qe_foreach_option2; arg is the vector to append to. An option without text is kept
// as an empty string, so the deleted flag and not the text tells whether it is gone.
void collect(zrp_option_t *o, void *arg) {
    int len = 0;
    const char *p = zrp_option_get2(o, &len);
    static_cast<std::vector<Visit> *>(arg)->push_back(
        {o->key, p != nullptr ? std::string(p, static_cast<size_t>(len)) : "",
         zrp_option_isdeleted(o) != 0});
}

std::vector<Visit> visit(QE *qe, int deleted) {
    std::vector<Visit> v;
    // With deleted 0 the visit lists the options that are set; with 1 it lists those that are
    // unset or marked deleted.
    qe_foreach_option2(qe, collect, &v, deleted);
    return v;
}

std::vector<int> keys(const std::vector<Visit> &v) {
    std::vector<int> k;
    for (const auto &x : v) k.push_back(x.key);
    return k;
}

// ---- creation ---------------------------------------------------------------

TEST_F(QeTest, NewEntryDefaults) {
    // The fallback passed in these calls differs from the value expected, so a key that had no
    // value at all could not pass.
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_MSGTYPE, 0), 1);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_STATUS, 0), 8);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_QPRIORITY, 0), 3);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_PRIORITY, 9), 0);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_MESSAGEMODE, 9), -1);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_INSTANCE, 9), -1);
    EXPECT_EQ(qe_->deltime, -1);
    EXPECT_EQ(qe_->endsecs, -1);
    EXPECT_EQ(qe_->endmsecs, INT_MIN);
    EXPECT_EQ(qe_->holduntil.tv_sec, 1000);
    EXPECT_EQ(qe_->holduntil.tv_usec, 500);
    EXPECT_EQ(qe_->udh, nullptr);
    EXPECT_STREQ(qe_id_s(qe_), "");
    EXPECT_EQ(qe_id_i(qe_), 0);
    EXPECT_NE(qe_->lock, nullptr);
    EXPECT_EQ(qe_->oh.noptions, 0);
    EXPECT_GE(qe_->oh.maxoptions, 3);
    // PRIORITY 0, MESSAGEMODE -1 and INSTANCE -1 can be read but are not visited: at these values
    // the visit leaves them out, so an untouched entry yields just three options.
    EXPECT_EQ(keys(visit(qe_, 0)),
              (std::vector<int>{ZRP_KEY_MSGTYPE, ZRP_KEY_STATUS, ZRP_KEY_QPRIORITY}));
}

TEST_F(QeTest, NullEntryIsHarmless) {
    EXPECT_STREQ(qe_id_s(nullptr), "");
    EXPECT_EQ(qe_id_i(nullptr), 0);
    EXPECT_EQ(qe_option_get(nullptr, ZRP_KEY_DESTADDR), nullptr);
    // The integer getter falls back to the caller's default, here 7, as it does for an unset
    // option.
    EXPECT_EQ(qe_option_getint(nullptr, ZRP_KEY_VP, 7), 7);
    EXPECT_EQ(qe_option_gettype(nullptr, ZRP_KEY_VP), ZRP_TYPE_NONE);
    EXPECT_EQ(qe_ismerging(nullptr), 0);
    qe_option_add(nullptr, ZRP_KEY_DESTADDR, "1");
    qe_option_delete(nullptr, ZRP_KEY_DESTADDR);
    qe_option_add0(nullptr, zrp_option_create_int(ZRP_KEY_NOTE, 1));  // freed, no leak
    qe_free0(nullptr);
}

// ---- every key through the same calls -------------------------------------------

struct InlineCase {
    int key;
    zrp_type_t type;
};

// The keys whose values are kept in the entry itself instead of the holder, with the type each one
// reports. The type picks the branch of the test below. A further inline key needs a row here and
// a higher count in that test.
const InlineCase kInlineKeys[] = {
    {ZRP_KEY_SOURCEADDR, ZRP_TYPE_STRING},     {ZRP_KEY_SOURCEADDRTON, ZRP_TYPE_INT},
    {ZRP_KEY_SOURCEADDRNPI, ZRP_TYPE_INT},     {ZRP_KEY_SOURCESUBADDRESS, ZRP_TYPE_STRING},
    {ZRP_KEY_DESTADDR, ZRP_TYPE_STRING},       {ZRP_KEY_DESTADDRTON, ZRP_TYPE_INT},
    {ZRP_KEY_DESTADDRNPI, ZRP_TYPE_INT},       {ZRP_KEY_MESSAGE, ZRP_TYPE_STRING},
    {ZRP_KEY_VP, ZRP_TYPE_INT},                {ZRP_KEY_DLR, ZRP_TYPE_INT},
    {ZRP_KEY_USERNAME, ZRP_TYPE_STRING},       {ZRP_KEY_MSGTYPE, ZRP_TYPE_INT},
    {ZRP_KEY_MSGCLASS, ZRP_TYPE_INT},          {ZRP_KEY_CHARCODE, ZRP_TYPE_INT},
    {ZRP_KEY_PRIORITY, ZRP_TYPE_INT},          {ZRP_KEY_SMSCOP, ZRP_TYPE_INT},
    {ZRP_KEY_ROUTE, ZRP_TYPE_STRING},          {ZRP_KEY_MESSAGEMODE, ZRP_TYPE_INT},
    {ZRP_KEY_CONNECTOR, ZRP_TYPE_STRING},      {ZRP_KEY_STATUS, ZRP_TYPE_INT},
    {ZRP_KEY_SMSCID, ZRP_TYPE_STRING},         {ZRP_KEY_STARTSECS, ZRP_TYPE_INT},
    {ZRP_KEY_STARTMSECS, ZRP_TYPE_INT},        {ZRP_KEY_DCS, ZRP_TYPE_INT},
    {ZRP_KEY_QPRIORITY, ZRP_TYPE_INT},         {ZRP_KEY_PDUSEQMAX, ZRP_TYPE_INT},
    {ZRP_KEY_ORIGSOURCEADDR, ZRP_TYPE_STRING}, {ZRP_KEY_ORIGDESTADDR, ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE, ZRP_TYPE_STRING},         {ZRP_KEY_CHARGE_COST, ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE_RESELLER, ZRP_TYPE_STRING},
};

TEST_F(QeTest, EveryInlineKeyThroughTheOptionCalls) {
    ASSERT_EQ(sizeof kInlineKeys / sizeof kInlineKeys[0], 31u);
    for (const auto &c : kInlineKeys) {
        SCOPED_TRACE(zrp_getkeyword(c.key));
        EXPECT_EQ(qe_option_gettype(qe_, c.key), c.type);
        if (c.type == ZRP_TYPE_STRING) {
            qe_option_add(qe_, c.key, "42 text");
            EXPECT_EQ(get(c.key), "42 text");
            // Reading a text as an integer takes the leading number and ignores the rest, so 42
            // text gives 42.
            EXPECT_EQ(qe_option_getint(qe_, c.key, -5), 42);
            qe_option_replace(qe_, c.key, "other");
            EXPECT_EQ(get(c.key), "other");
            qe_option_addint(qe_, c.key, 7);  // a number is stored as its text
            EXPECT_EQ(get(c.key), "7");
        } else {
            qe_option_add(qe_, c.key, "2");
            EXPECT_EQ(qe_option_getint(qe_, c.key, -5), 2);
            EXPECT_EQ(get(c.key), "2");  // the text form of the inline value
            qe_option_addint(qe_, c.key, 3);
            EXPECT_EQ(qe_option_getint(qe_, c.key, -5), 3);
            qe_option_replaceint(qe_, c.key, 1);
            EXPECT_EQ(qe_option_getint(qe_, c.key, -5), 1);
        }
        // The holder is never used for an inline key.
        EXPECT_EQ(zrp_option_getraw(&qe_->oh, c.key, 1), nullptr);
        // Deleting restores a fixed value for two keys, whatever default the caller passes:
        // MSGTYPE goes back to 1 and MESSAGEMODE to -1. The other keys become unset, so their text
        // is null and the caller's -5 comes back.
        qe_option_delete(qe_, c.key);
        if (c.key == ZRP_KEY_MSGTYPE) {
            EXPECT_EQ(qe_option_getint(qe_, c.key, -5), 1);
        } else if (c.key == ZRP_KEY_MESSAGEMODE) {
            EXPECT_EQ(qe_option_getint(qe_, c.key, -5), -1);
        } else {
            EXPECT_EQ(get(c.key), "<null>");
            EXPECT_EQ(qe_option_getint(qe_, c.key, -5), -5);
        }
    }
    // Checked once more after the whole round, so a value that had slipped into the holder under
    // another key would show.
    EXPECT_EQ(qe_->oh.noptions, 0);
}

TEST_F(QeTest, FieldKeysThroughTheOptionCalls) {
    // Keys that have a field of their own in the entry. The ID is read as a C integer and given
    // back in decimal: 0x10 is stored as 16 and its text is 16, not the text that was set.
    qe_option_add(qe_, ZRP_KEY_ID, "0x10");
    EXPECT_EQ(qe_id_i(qe_), 16);
    EXPECT_EQ(get(ZRP_KEY_ID), "16");
    // Larger than 32 bits can hold, so a step through int on the way in or out would change it.
    qe_option_addint64(qe_, ZRP_KEY_ID, 5000000000LL);
    EXPECT_STREQ(qe_id_s(qe_), "5000000000");

    qe_option_add(qe_, ZRP_KEY_REMOTEIP, "10.0.0.1");
    qe_option_add(qe_, ZRP_KEY_XUSERNAME, "alice");
    EXPECT_EQ(get(ZRP_KEY_REMOTEIP), "10.0.0.1");
    EXPECT_EQ(get(ZRP_KEY_XUSERNAME), "alice");
    EXPECT_EQ(qe_option_gettype(qe_, ZRP_KEY_XUSERNAME), ZRP_TYPE_STRING);
    qe_option_delete(qe_, ZRP_KEY_REMOTEIP);
    EXPECT_EQ(get(ZRP_KEY_REMOTEIP), "<null>");

    qe_option_add(qe_, ZRP_KEY_DELTIME, "1234");
    EXPECT_EQ(qe_->deltime, 1234);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_DELTIME, 0), 1234);
    EXPECT_EQ(qe_option_gettime(qe_, ZRP_KEY_DELTIME, 0), 1234);
    EXPECT_EQ(zrp_oh_getint(&qe_->oh, ZRP_KEY_DELTIME, 0), 1234);  // the holder copy

    qe_option_addint(qe_, ZRP_KEY_INSTANCE, 2);
    EXPECT_EQ(qe_->instance, 2);
    EXPECT_EQ(get(ZRP_KEY_INSTANCE), "2");

    qe_option_addtime(qe_, ZRP_KEY_ENDSECS, 2000);
    qe_option_addint(qe_, ZRP_KEY_ENDMSECS, 250);
    EXPECT_EQ(qe_option_gettime(qe_, ZRP_KEY_ENDSECS, 0), 2000);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_ENDMSECS, 0), 250);
    qe_option_delete(qe_, ZRP_KEY_ENDSECS);
    qe_option_delete(qe_, ZRP_KEY_ENDMSECS);
    // Once deleted, the end time gives the caller's default, although the fields of a new entry
    // start at -1 and INT_MIN. A deleted DELTIME differs: it reads as -1 whatever the default.
    EXPECT_EQ(qe_option_gettime(qe_, ZRP_KEY_ENDSECS, 77), 77);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_ENDMSECS, 77), 77);

    qe_option_addtime(qe_, ZRP_KEY_STARTSECS, 1500);
    EXPECT_EQ(qe_option_gettime(qe_, ZRP_KEY_STARTSECS, 0), 1500);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_STARTSECS, 0), 1500);

    qe_option_add(qe_, ZRP_KEY_MESSAGE, "hello");
    // The length is worked out from the message, 5 for hello. Both ways of setting it to 99 are
    // ignored and logged, so it cannot drift away from the text.
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_MESSAGELEN, 0), 5);
    qe_option_addint(qe_, ZRP_KEY_MESSAGELEN, 99);
    qe_option_add(qe_, ZRP_KEY_MESSAGELEN, "99");
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_MESSAGELEN, 0), 5);
    EXPECT_NE(logs_.read("general").find("Trying to set message len to 99 on message"),
              std::string::npos);
}

// Keys without a place in the entry itself go to the holder. There the type follows the call that
// added the value: addint gives INT, addtime TIME, addint64 INT64 and a text STRING.
TEST_F(QeTest, HolderKeysThroughTheOptionCalls) {
    qe_option_add(qe_, ZRP_KEY_SUBJECT, "hi");
    EXPECT_EQ(get(ZRP_KEY_SUBJECT), "hi");
    EXPECT_EQ(qe_option_gettype(qe_, ZRP_KEY_SUBJECT), ZRP_TYPE_STRING);
    qe_option_addint(qe_, ZRP_KEY_NOTE, 17);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_NOTE, 0), 17);
    EXPECT_EQ(qe_option_gettype(qe_, ZRP_KEY_NOTE), ZRP_TYPE_INT);
    qe_option_addtime(qe_, ZRP_KEY_SCTS, 1700000000);
    EXPECT_EQ(qe_option_gettime(qe_, ZRP_KEY_SCTS, 0), 1700000000);
    EXPECT_EQ(qe_option_gettype(qe_, ZRP_KEY_SCTS), ZRP_TYPE_TIME);
    qe_option_addint64(qe_, ZRP_KEY_ORIGID, 5000000000LL);
    EXPECT_EQ(get(ZRP_KEY_ORIGID), "5000000000");
    EXPECT_EQ(qe_option_gettype(qe_, ZRP_KEY_ORIGID), ZRP_TYPE_INT64);
    // The entry takes over the option passed to qe_option_add0, so the caller does not free it.
    qe_option_add0(qe_, zrp_option_create_string(ZRP_KEY_KEYWORD, "kw", 2));
    EXPECT_EQ(get(ZRP_KEY_KEYWORD), "kw");
    qe_option_replace(qe_, ZRP_KEY_SUBJECT, "ho");
    EXPECT_EQ(get(ZRP_KEY_SUBJECT), "ho");
    qe_option_replaceint(qe_, ZRP_KEY_NOTE, 18);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_NOTE, 0), 18);
    // Replacing with a null text deletes the option, and its type then reads as NONE.
    qe_option_replace(qe_, ZRP_KEY_SUBJECT, nullptr);
    EXPECT_EQ(get(ZRP_KEY_SUBJECT), "<null>");
    EXPECT_EQ(qe_option_gettype(qe_, ZRP_KEY_SUBJECT), ZRP_TYPE_NONE);

    vbuf_t v;
    vbuf_init0(&v);
    qe_option_set_vbuf(qe_, ZRP_KEY_NOTE, &v);  // empty: ignored
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_NOTE, 0), 18);
    vbuf_append(&v, "19");
    // A filled buffer replaces the 18 instead of adding a second NOTE: the getter returns the
    // first live value of a key, and that is now 19.
    qe_option_set_vbuf(qe_, ZRP_KEY_NOTE, &v);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_NOTE, 0), 19);
    vbuf_freeptr(&v);

    int seen = 0;
    qe_option_add(qe_, ZRP_KEY_EXTRA_DESTADDR, "1");
    // Goes straight into the holder to put a second value beside the first. The keyed visit has to
    // call its visitor for both of them, where a getter would see only one.
    zrp_option_add(&qe_->oh, ZRP_KEY_EXTRA_DESTADDR, "2");
    qe_foreach_keyed_option(
        qe_, ZRP_KEY_EXTRA_DESTADDR, [](zrp_option_t *, void *arg) { ++*static_cast<int *>(arg); },
        &seen);
    EXPECT_EQ(seen, 2);
}

TEST_F(QeTest, CachedIntegerTextRules) {
    qe_option_add(qe_, ZRP_KEY_QPRIORITY, "0x1");
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_QPRIORITY, 9), 1);
    qe_option_add(qe_, ZRP_KEY_QPRIORITY, "010");  // C integer: octal
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_QPRIORITY, 9), 8);
    // Empty text unsets the priority, so the 9 passed in comes back and not the 8 set before or
    // the 3 of a new entry.
    qe_option_add(qe_, ZRP_KEY_QPRIORITY, "");
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_QPRIORITY, 9), 9);
    qe_option_add(qe_, ZRP_KEY_VP, "3600");
    qe_option_add(qe_, ZRP_KEY_VP, "soon");  // no leading integer: deleted
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_VP, -2), -2);
    // For MSGTYPE, empty text has the effect of a delete and gives its fixed value 1.
    qe_option_add2(qe_, ZRP_KEY_MSGTYPE, "", 0);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_MSGTYPE, 9), 1);
    qe_option_add2(qe_, ZRP_KEY_MSGTYPE, "5", -1);  // negative length ignored
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_MSGTYPE, 9), 1);

    qe_option_add(qe_, ZRP_KEY_CHARCODE, "UCS2");
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_CHARCODE, 0), CHARCODE_UCS2);
    // A character set name that is not known falls back to Latin-1 instead of leaving UCS2 from
    // the line before. Numbers are accepted as well as names, as the next value shows.
    qe_option_add(qe_, ZRP_KEY_CHARCODE, "koi8");
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_CHARCODE, 0), CHARCODE_LATIN1);
    qe_option_add(qe_, ZRP_KEY_CHARCODE, "1");
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_CHARCODE, 0), CHARCODE_GSM7);
}

TEST_F(QeTest, PortsAndConcatenationLiveInTheHeader) {
    // The first port creates the header. Creation through the option calls also sets
    // UDH_FLAG_FORCE_CONCAT, and the bytes checked further down depend on that flag.
    qe_option_add(qe_, ZRP_KEY_DESTPORT, "9200");
    ASSERT_NE(qe_->udh, nullptr);
    EXPECT_EQ(qe_->udh->flags & UDH_FLAG_FORCE_CONCAT, UDH_FLAG_FORCE_CONCAT);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_DESTPORT, 0), 9200);
    // As soon as a header exists, a value missing from it reads as -1 and the caller's 0 is not
    // used. The bare entry at the end shows the other case.
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_SOURCEPORT, 0), -1);
    auto v = visit(qe_, 0);
    auto udh = std::find_if(v.begin(), v.end(), [](const Visit &x) { return x.key == ZRP_KEY_UDH; });
    ASSERT_NE(udh, v.end());
    // 9200 is 0x23F0, the two bytes in the middle; the source port that was not set is written as
    // zeros. The length is given because a string built from the literal alone would end at the
    // first zero byte.
    EXPECT_EQ(udh->text, std::string("\x06\x05\x04\x23\xF0\x00\x00", 7));
    // Ports and concatenation values are not visited on their own.
    for (int k : {ZRP_KEY_SOURCEPORT, ZRP_KEY_DESTPORT, ZRP_KEY_CONCATSMSREF})
        EXPECT_EQ(std::count_if(v.begin(), v.end(), [k](const Visit &x) { return x.key == k; }), 0);

    qe_option_addint(qe_, ZRP_KEY_CONCATSMSREF, 7);
    qe_option_addint(qe_, ZRP_KEY_CONCATSMSMAX, 1);
    qe_option_addint(qe_, ZRP_KEY_CONCATSMSSEQ, 1);
    // Made by the option calls, the header writes a one-part concatenation.
    vbuf_t bytes;
    vbuf_init0(&bytes);
    udh_generate(qe_->udh, &bytes);
    // The last three bytes are the reference 7, the maximum 1 and the sequence 1 set above. The
    // port part stays as it was, so setting the concatenation adds to the header and does not
    // replace it.
    EXPECT_EQ(std::string(vbuf_tostring(&bytes), bytes.len),
              std::string("\x0B\x05\x04\x23\xF0\x00\x00\x00\x03\x07\x01\x01", 12));
    vbuf_freeptr(&bytes);

    // Removes the port but not the header, so the port reads as -1 and not as the 0 passed in.
    qe_option_delete(qe_, ZRP_KEY_DESTPORT);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_DESTPORT, 0), -1);

    // Without a header the caller's default comes back.
    QE *bare = qe_create();
    EXPECT_EQ(qe_option_getint(bare, ZRP_KEY_CONCATSMSREF, 55), 55);
    qe_option_delete(bare, ZRP_KEY_CONCATSMSREF);  // no header: nothing to do
    EXPECT_EQ(bare->udh, nullptr);
    qe_free0(bare);
}

TEST_F(QeTest, UdhOptionIsParsedIntoTheHeader) {
    // The parsed values can be read through their own keys: the byte 0x2A is the reference 42 and
    // the one after it the maximum 2.
    qe_option_add2(qe_, ZRP_KEY_UDH, "\x05\x00\x03\x2A\x02\x01", 6);
    ASSERT_NE(qe_->udh, nullptr);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_CONCATSMSREF, 0), 42);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_CONCATSMSMAX, 0), 2);
    // The first byte announces five more, six in all, but only five are passed. The parse fails
    // and drops the header that was there, so the earlier reference 42 does not survive as if it
    // belonged to the new bytes.
    qe_option_add2(qe_, ZRP_KEY_UDH, "\x05\x00\x03\x2A\x03\x01", 5);  // cut short
    EXPECT_EQ(qe_->udh, nullptr);
    int xlen = -1;
    // On success xlen receives the number of bytes taken, here all 7. A header built where there
    // was none has the state NEW.
    EXPECT_EQ(qe_update_udh(qe_, "\x06\x05\x04\x23\xF0\x00\x00", &xlen, 7, 0), 0);
    EXPECT_EQ(xlen, 7);
    EXPECT_EQ(qe_->udh_state, ZRP_STATE_NEW);
    // Plays the part of a store that has written the header. Parsing further bytes into the same
    // header has to turn SAVED into UPDATED, or the change could not be told from what was
    // written.
    qe_->udh_state = ZRP_STATE_SAVED;
    EXPECT_EQ(qe_update_udh(qe_, "\x05\x00\x03\x2A\x02\x01", &xlen, 6, 0), 0);
    EXPECT_EQ(qe_->udh_state, ZRP_STATE_UPDATED);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_DESTPORT, 0), 9200);  // kept by the reuse
    // Announces nine bytes and has one. As with the short option above, the result is -1 and no
    // header is left.
    EXPECT_EQ(qe_update_udh(qe_, "\x09\x00", &xlen, 2, 0), -1);
    EXPECT_EQ(qe_->udh, nullptr);
}

TEST_F(QeTest, MessageNotPersistedWins) {
    qe_option_add(qe_, ZRP_KEY_MESSAGE, "stored");
    EXPECT_EQ(get(ZRP_KEY_MESSAGE), "stored");
    qe_option_add(qe_, ZRP_KEY_MESSAGE_NOT_PERSISTED, "memory only");
    // Both texts are present now, and a read of MESSAGE gives the one that is kept in memory only.
    EXPECT_EQ(get(ZRP_KEY_MESSAGE), "memory only");
    int len = 0, flags = 0;
    EXPECT_STREQ(qe_get_message(qe_, &len, &flags), "memory only");
    // Bit 0 of the flags tells the caller that the text came from MESSAGE_NOT_PERSISTED.
    EXPECT_EQ(flags & 1, 1);
    // MESSAGELEN still counts stored, 6 bytes, while the text handed out has 11. Whoever uses the
    // text has to take the length that came with it.
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_MESSAGELEN, 0), 6);  // the inline MESSAGE
}

TEST_F(QeTest, MessageFromHex) {
    EXPECT_EQ(qe_set_message_from_hex(qe_, "68690a", 6), 0);
    EXPECT_EQ(get(ZRP_KEY_MESSAGE), "hi\n");
    // An odd number of digits cannot form whole bytes. The failure leaves the message set but
    // empty, so the hi of the call before is not kept. A character that is not a hex digit, as in
    // the next call, ends the same way.
    EXPECT_EQ(qe_set_message_from_hex(qe_, "686", 3), -1);
    EXPECT_EQ(get(ZRP_KEY_MESSAGE), "");
    EXPECT_EQ(qe_set_message_from_hex(qe_, "6G69", 4), -1);
    EXPECT_EQ(get(ZRP_KEY_MESSAGE), "");
    EXPECT_EQ(qe_set_message_from_hex(qe_, "", 0), 0);
}

// ---- custom options ------------------------------------------------------------

TEST_F(QeTest, CustomOptions) {
    ASSERT_EQ(qe_option_add_custom(qe_, "ab", 2, "x", 1), 0);
    // A custom option is stored as one byte with the length of the name, then the name, then the
    // value: 2, ab, x. The literal is split because a and b are hex digits and would otherwise be
    // read as part of the \x escape.
    EXPECT_EQ(get(ZRP_KEY_CUSTOM_OPTION), std::string("\x02" "abx"));
    ASSERT_EQ(qe_option_add_int_custom(qe_, 300, "v", 1), 0);
    // Takes the last option of the holder directly, since a getter would return the first custom
    // option, ab.
    zrp_option_t *o = qe_->oh.options[qe_->oh.noptions - 1];
    // An integer name is written as hex text: 300 is 0x12c, five characters, so the length byte is
    // 5 and the value v follows. With a value of length 0 the call is refused.
    EXPECT_EQ(std::string(zrp_option_get(o)), std::string("\x05" "0x12cv"));
    EXPECT_EQ(qe_option_add_int_custom(qe_, 300, "v", 0), -1);

    // A name whose length does not fit the length byte is refused.
    std::string longname(300, 'n');
    int before = qe_->oh.noptions;
    // One byte holds at most 255. The lengths 300 and 256 are refused, and so is an empty name,
    // without leaving anything in the holder; 255 is the longest name that fits.
    EXPECT_EQ(qe_option_add_custom(qe_, longname.data(), 300, "x", 1), -1);
    EXPECT_EQ(qe_option_add_custom(qe_, longname.data(), 256, "x", 1), -1);
    EXPECT_EQ(qe_option_add_custom(qe_, "", 0, "x", 1), -1);
    EXPECT_EQ(qe_->oh.noptions, before);
    EXPECT_EQ(qe_option_add_custom(qe_, longname.data(), 255, "x", 1), 0);
}

TEST_F(QeTest, CustomOptionOfOneByteIsPrintedSafely) {
    // A client can send key 199 with any value; one byte 0x7F claims a name
    // of 127 bytes that is not there.
    char *exact = static_cast<char *>(malloc(1));
    exact[0] = 0x7F;
    qe_option_add2(qe_, ZRP_KEY_CUSTOM_OPTION, exact, 1);
    free(exact);
    vbuf_t out;
    vbuf_init0(&out);
    // Nothing of it is printed: the name it claims is not there to print.
    EXPECT_EQ(zrp_option_print(zrp_option_get0(&qe_->oh, ZRP_KEY_CUSTOM_OPTION), &out,
                               ZRP_FLAG_CUSTOM_OPTION),
              0);
    EXPECT_EQ(vbuf_length(&out), 0);
    // A whole one beside it still prints as name=value.
    qe_option_delete(qe_, ZRP_KEY_CUSTOM_OPTION);
    ASSERT_EQ(qe_option_add_custom(qe_, "ab", 2, "x y", 3), 0);
    EXPECT_GT(zrp_option_print(zrp_option_get0(&qe_->oh, ZRP_KEY_CUSTOM_OPTION), &out,
                               ZRP_FLAG_CUSTOM_OPTION),
              0);
    // The space in the value is written as a plus sign, so the printed pair contains no blank.
    EXPECT_STREQ(vbuf_tostring(&out), "ab=x+y");
    vbuf_freeptr(&out);
}

// ---- deleting ---------------------------------------------------------------

void mark_saved(zrp_option_t *o, void *) { zrp_option_setstate(o, ZRP_STATE_SAVED); }

// What a store keeps: the live options in the fixed order.
zrp_oh_t *save(QE *qe) {
    // The copy is taken first and belongs to the caller, who releases it with zrp_options_free.
    // Then the entry's own options are marked SAVED, as after a write. A later delete therefore
    // leaves a marked record behind instead of simply dropping the option.
    zrp_oh_t *stored = zrp_options_alloc(8);
    qe_copy_to_oh(qe, stored);
    qe_foreach_option(qe, mark_saved, nullptr);
    return stored;
}

QE *reload(const zrp_oh_t *stored) {
    QE *qe = qe_create();
    // Each option is duplicated because qe_option_add0 takes over what it is given, while stored
    // is still freed by the test that made it.
    for (int i = 0; i < stored->noptions; ++i) qe_option_add0(qe, zrp_option_dup(stored->options[i]));
    return qe;
}

TEST_F(QeTest, CancelledDeferralDoesNotComeBackAfterRestart) {
    qe_option_add(qe_, ZRP_KEY_DELTIME, "4000");
    // Only the marking matters here, so the stored copy is thrown away at once. Without it the
    // delete would leave no record for the visit of deleted options to find.
    zrp_oh_t *first = save(qe_);
    zrp_options_free(first);
    qe_option_delete(qe_, ZRP_KEY_DELTIME);
    // Reads as -1, the value of a new entry, and not as the 0 passed in.
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_DELTIME, 0), -1);
    // The written holder copy is marked deleted, so the store removes it.
    auto gone = keys(visit(qe_, 1));
    EXPECT_NE(std::find(gone.begin(), gone.end(), ZRP_KEY_DELTIME), gone.end());
    zrp_oh_t *second = save(qe_);
    QE *back = reload(second);
    EXPECT_EQ(qe_option_getint(back, ZRP_KEY_DELTIME, 0), -1);
    // Looks past the field: a leftover copy in the holder would be stored again at the next save.
    EXPECT_EQ(zrp_oh_get(&back->oh, ZRP_KEY_DELTIME), nullptr);
    qe_free0(back);
    zrp_options_free(second);

    // Set again after the delete: the marked copy is revived, not doubled.
    qe_option_add(qe_, ZRP_KEY_DELTIME, "5000");
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_DELTIME, 0), 5000);
    int copies = 0;
    // Walks the raw holder and counts deleted records too, so a second copy beside a marked one
    // would be found.
    for (int i = 0; i < qe_->oh.noptions; ++i)
        copies += qe_->oh.options[i]->key == ZRP_KEY_DELTIME;
    EXPECT_EQ(copies, 1);
}

// Adding an integer to a holder key appends (or revives a deleted one); it
// never overwrites a live value, so several values of one key are all kept
// and all stored.  DELTIME and INSTANCE keep one holder copy beside their
// field.
TEST_F(QeTest, AddingAnIntegerAppendsToTheHolder) {
    // Collects the live values of a key in holder order and skips the records marked deleted,
    // which a plain count would include.
    auto copies = [this](int key) {
        std::vector<int> v;
        for (int i = 0; i < qe_->oh.noptions; ++i) {
            const zrp_option_t *o = qe_->oh.options[i];
            if (o->key == key && !zrp_option_isdeleted(o)) v.push_back(zrp_option_getint(o, -1));
        }
        return v;
    };
    qe_option_addint(qe_, ZRP_KEY_MCC, 240);
    qe_option_addint(qe_, ZRP_KEY_MCC, 241);
    EXPECT_EQ(copies(ZRP_KEY_MCC), (std::vector<int>{240, 241}));
    // Of several values the getter returns the first, 240, while the visit below shows both in the
    // order they were added.
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_MCC, -1), 240);
    std::vector<int> visited;
    for (const Visit &v : visit(qe_, 0))
        if (v.key == ZRP_KEY_MCC) visited.push_back(atoi(v.text.c_str()));
    EXPECT_EQ(visited, (std::vector<int>{240, 241}));

    qe_option_addint(qe_, ZRP_KEY_ORIGINAL_DCS, 8);
    // Marked as written so that the delete keeps the record. The count taken after the delete
    // still includes it, and the add that follows must not raise it.
    zrp_option_setstate(zrp_option_get0(&qe_->oh, ZRP_KEY_ORIGINAL_DCS), ZRP_STATE_SAVED);
    qe_option_delete(qe_, ZRP_KEY_ORIGINAL_DCS);
    const int before = qe_->oh.noptions;
    qe_option_addint(qe_, ZRP_KEY_ORIGINAL_DCS, 0);
    EXPECT_EQ(qe_->oh.noptions, before);  // the deleted one was revived
    EXPECT_EQ(copies(ZRP_KEY_ORIGINAL_DCS), std::vector<int>{0});

    // For these two keys the second value replaces the first in the holder, so field and copy both
    // end at 20 and at 2.
    qe_option_addint(qe_, ZRP_KEY_DELTIME, 10);
    qe_option_addint(qe_, ZRP_KEY_DELTIME, 20);
    qe_option_addint(qe_, ZRP_KEY_INSTANCE, 1);
    qe_option_addint(qe_, ZRP_KEY_INSTANCE, 2);
    EXPECT_EQ(copies(ZRP_KEY_DELTIME), std::vector<int>{20});
    EXPECT_EQ(copies(ZRP_KEY_INSTANCE), std::vector<int>{2});
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_DELTIME, -1), 20);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_INSTANCE, -1), 2);
}

TEST_F(QeTest, DeletedInstanceIsAnyInstance) {
    qe_option_addint(qe_, ZRP_KEY_INSTANCE, 3);
    qe_option_delete(qe_, ZRP_KEY_INSTANCE);
    EXPECT_EQ(qe_option_getint(qe_, ZRP_KEY_INSTANCE, 0), -1);
    // The holder copy has to go as well as the field, or a store would bring instance 3 back.
    EXPECT_EQ(zrp_oh_get(&qe_->oh, ZRP_KEY_INSTANCE), nullptr);
}

TEST_F(QeTest, StoreRoundTripKeepsEveryLiveOption) {
    qe_option_add(qe_, ZRP_KEY_ID, "77");
    qe_option_add(qe_, ZRP_KEY_SOURCEADDR, "4911");
    qe_option_add(qe_, ZRP_KEY_DESTADDR, "4922");
    // The zero byte in the middle makes this three bytes long; code that measured the text as a C
    // string would bring back only a.
    qe_option_add2(qe_, ZRP_KEY_MESSAGE, "a\0b", 3);
    // A port has no stored option of its own. It travels inside the header, so the comparison
    // below covers it through the UDH text.
    qe_option_addint(qe_, ZRP_KEY_DESTPORT, 2948);
    qe_option_add(qe_, ZRP_KEY_REMOTEIP, "::1");
    qe_option_addint(qe_, ZRP_KEY_INSTANCE, 1);
    qe_option_addtime(qe_, ZRP_KEY_ENDSECS, 3000);
    qe_option_addint(qe_, ZRP_KEY_ENDMSECS, 5);
    qe_option_add(qe_, ZRP_KEY_SUBJECT, "s");
    zrp_oh_t *stored = save(qe_);
    QE *back = reload(stored);
    auto a = visit(qe_, 0), b = visit(back, 0);
    // Has to hold before the loop, which uses one index for both lists.
    ASSERT_EQ(keys(a), keys(b));
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].text, b[i].text) << a[i].key;
    EXPECT_EQ(qe_id_i(back), 77);
    qe_free0(back);
    zrp_options_free(stored);
}

// Sets inline keys and holder keys side by side: the delete goes by the keyword and not by where
// the value lives. USERNAME stays although it is inline, and the two addresses and the charge go.
TEST_F(QeTest, DeleteNonSystemKeepsSystemKeys) {
    qe_option_add(qe_, ZRP_KEY_DESTADDR, "1");
    qe_option_add(qe_, ZRP_KEY_SOURCEADDR, "2");
    qe_option_add(qe_, ZRP_KEY_CHARGE, "3");
    qe_option_add(qe_, ZRP_KEY_USERNAME, "u");
    qe_option_add(qe_, ZRP_KEY_SUBJECT, "s");          // not a system keyword
    qe_option_add(qe_, ZRP_KEY_MESSAGEIDIN, "m");      // system keyword
    qe_option_add2(qe_, 250, "n", 1);                   // no keyword at all
    qe_delete_nonsystem(qe_);
    EXPECT_EQ(get(ZRP_KEY_DESTADDR), "<null>");
    EXPECT_EQ(get(ZRP_KEY_SOURCEADDR), "<null>");
    EXPECT_EQ(get(ZRP_KEY_CHARGE), "<null>");
    EXPECT_EQ(get(ZRP_KEY_USERNAME), "u");
    EXPECT_EQ(get(ZRP_KEY_SUBJECT), "<null>");
    EXPECT_EQ(get(ZRP_KEY_MESSAGEIDIN), "m");
    EXPECT_EQ(get(250), "<null>");
}

// ---- the fixed order -----------------------------------------------------------

TEST_F(QeTest, FixedOptionOrder) {
    // Added first but expected after the fixed keys: the holder's options come last, in the order
    // in which they were added.
    qe_option_add(qe_, ZRP_KEY_SUBJECT, "first holder option");
    // DELTIME and INSTANCE keep a copy in the holder and are visited there, not among the fixed
    // keys.
    qe_option_add(qe_, ZRP_KEY_DELTIME, "10");
    qe_option_add(qe_, ZRP_KEY_INSTANCE, "1");
    qe_option_add(qe_, ZRP_KEY_ID, "99");
    // Set in reverse of the visiting order, so only the visit orders them.
    qe_option_add(qe_, ZRP_KEY_CHARGE_RESELLER, "r");
    qe_option_add(qe_, ZRP_KEY_CHARGE_COST, "c");
    qe_option_add(qe_, ZRP_KEY_CHARGE, "g");
    qe_option_add(qe_, ZRP_KEY_ORIGDESTADDR, "od");
    qe_option_add(qe_, ZRP_KEY_ORIGSOURCEADDR, "os");
    qe_option_addint(qe_, ZRP_KEY_PDUSEQMAX, 2);
    qe_option_add(qe_, ZRP_KEY_XUSERNAME, "x");
    qe_option_addint(qe_, ZRP_KEY_QPRIORITY, 1);
    qe_option_addint(qe_, ZRP_KEY_DCS, 8);
    qe_option_addint(qe_, ZRP_KEY_ENDMSECS, 9);
    qe_option_addtime(qe_, ZRP_KEY_ENDSECS, 20);
    qe_option_addint(qe_, ZRP_KEY_STARTMSECS, 3);
    qe_option_addtime(qe_, ZRP_KEY_STARTSECS, 5);
    qe_option_add(qe_, ZRP_KEY_SMSCID, "id");
    qe_option_addint(qe_, ZRP_KEY_STATUS, 2);
    qe_option_add(qe_, ZRP_KEY_CONNECTOR, "c1");
    qe_option_addint(qe_, ZRP_KEY_MESSAGEMODE, 1);
    qe_option_add(qe_, ZRP_KEY_ROUTE, "rt");
    qe_option_addint(qe_, ZRP_KEY_SMSCOP, 1);
    qe_option_add(qe_, ZRP_KEY_REMOTEIP, "ip");
    qe_option_addint(qe_, ZRP_KEY_PRIORITY, 2);
    qe_option_addint(qe_, ZRP_KEY_CHARCODE, 1);
    qe_option_addint(qe_, ZRP_KEY_MSGCLASS, 1);
    qe_option_addint(qe_, ZRP_KEY_MSGTYPE, 3);
    qe_option_add(qe_, ZRP_KEY_USERNAME, "u");
    qe_option_addint(qe_, ZRP_KEY_DLR, 1);
    qe_option_addint(qe_, ZRP_KEY_VP, 60);
    qe_option_add(qe_, ZRP_KEY_MESSAGE, "m");
    // Appears in the visit as the header option, since a port is not visited under its own key.
    qe_option_addint(qe_, ZRP_KEY_DESTPORT, 80);
    qe_option_addint(qe_, ZRP_KEY_DESTADDRNPI, 1);
    qe_option_addint(qe_, ZRP_KEY_DESTADDRTON, 1);
    qe_option_add(qe_, ZRP_KEY_DESTADDR, "d");
    qe_option_add(qe_, ZRP_KEY_SOURCESUBADDRESS, "sub");
    qe_option_addint(qe_, ZRP_KEY_SOURCEADDRNPI, 1);
    qe_option_addint(qe_, ZRP_KEY_SOURCEADDRTON, 5);
    qe_option_add(qe_, ZRP_KEY_SOURCEADDR, "s");
    qe_option_add(qe_, ZRP_KEY_NOTE, "last holder option");

    // The fixed keys come first in rising key number, 37 of them from 1 to 201, whatever order
    // they were set in. The four holder options follow in the order they were added.
    const std::vector<int> expect = {
        1,  2,  3,  4,  5,  8,  9,  10, 14, 16, 18, 19, 22, 25, 27,  28,  32,  34,  36,  38,
        42, 59, 61, 64, 93, 94, 95, 96, 113, 118, 119, 133, 134, 135, 191, 192, 201,
        ZRP_KEY_SUBJECT, ZRP_KEY_DELTIME, ZRP_KEY_INSTANCE, ZRP_KEY_NOTE};
    EXPECT_EQ(keys(visit(qe_, 0)), expect);

    // The copy for listings and query replies has the same order.
    zrp_oh_t oh;
    // Starts with room for 8 and receives 41 options, so the copy also has to grow the holder
    // without losing the order.
    zrp_oh_init(&oh, 8);
    qe_copy_to_oh(qe_, &oh);
    std::vector<int> copied;
    for (int i = 0; i < oh.noptions; ++i) copied.push_back(oh.options[i]->key);
    EXPECT_EQ(copied, expect);
    zrp_oh_destroy(&oh);

    // Nothing is unset now except the conditional ones at their skip values.
    EXPECT_TRUE(visit(qe_, 1).empty());
}

TEST_F(QeTest, DeletedVisitListsWhatIsUnset) {
    // A new entry has three of the 37 fixed keys set, so the other 34 are listed here, in the same
    // order as in the normal visit. Keys at a value that the normal visit leaves out count as
    // unset too.
    auto v = visit(qe_, 1);
    std::vector<int> expect = {1,  2,  3,  4,  5,  8,  9,  10, 14, 16, 18, 19,  22,  27,  28,  32,
                               34, 36, 38, 42, 59, 64, 93, 94, 95, 96, 113, 119, 133, 134, 135, 191,
                               192, 201};
    EXPECT_EQ(keys(v), expect);
    qe_option_add(qe_, ZRP_KEY_SUBJECT, "s");
    // Only a record marked as written stays behind when it is deleted, so the mark is needed for
    // SUBJECT to show up at the end of the list.
    zrp_option_setstate(zrp_option_get0(&qe_->oh, ZRP_KEY_SUBJECT), ZRP_STATE_SAVED);
    qe_option_delete(qe_, ZRP_KEY_SUBJECT);
    v = visit(qe_, 1);
    EXPECT_EQ(v.back().key, ZRP_KEY_SUBJECT);
    EXPECT_TRUE(v.back().deleted);
}

TEST_F(QeTest, UdhStateTravelsWithTheVisit) {
    qe_option_addint(qe_, ZRP_KEY_DESTPORT, 80);
    EXPECT_EQ(qe_->udh_state, ZRP_STATE_NEW);
    qe_->udh_state = ZRP_STATE_SAVED;
    // The header is visited as an option that carries udh_state. What the visitor writes to its
    // state comes back into the entry, which lets a visitor such as mark_saved handle the header
    // like the other options.
    qe_foreach_option(qe_, [](zrp_option_t *o, void *) {
        if (o->key == ZRP_KEY_UDH) {
            EXPECT_EQ(o->state, ZRP_STATE_SAVED);
            o->state = ZRP_STATE_UPDATED;
        }
    }, nullptr);
    EXPECT_EQ(qe_->udh_state, ZRP_STATE_UPDATED);
    // A change of a port makes a written header UPDATED.
    qe_->udh_state = ZRP_STATE_SAVED;
    qe_option_addint(qe_, ZRP_KEY_DESTPORT, 81);
    EXPECT_EQ(qe_->udh_state, ZRP_STATE_UPDATED);
}

// ---- queue order and helpers ------------------------------------------------------

struct QueueRow {
    // One entry of the table below. The place of a row is the expected result, so a new case goes
    // where the queue should serve it. The name is used only in failure messages.
    const char *name;
    int qpriority;  // -1: unset
    long sec, usec;
    int64_t retry_offset;
    int64_t id;
};

// The keys are compared in the order priority, second, microsecond, retry offset, ID. The first
// rows have late times and the last has time 0 to show that a time counts only between equal
// priorities; the large and small IDs do the same for the ID.
TEST(QueueOrder, TableOfEntries) {
    // Listed in the order the queue must serve them.
    const QueueRow rows[] = {
        {"priority 0 late", 0, 900, 0, 5, 50},
        {"priority 1 latest", 1, 999, 0, 0, 1},
        {"priority 3 early", -1, 100, 0, 0, 90},       // unset counts as 3
        {"priority 3 same second, earlier usec", 3, 200, 10, 0, 80},
        {"priority 3 same time, smaller offset", 3, 200, 20, 1, 70},
        {"priority 3 same time, larger offset", 3, 200, 20, 2, 10},
        {"priority 3 all equal, smaller id", 3, 200, 20, 3, 20},
        {"priority 3 all equal, larger id", 3, 200, 20, 3, 21},
        {"priority 5", 5, 0, 0, 0, 2},
    };
    std::vector<QE *> qes;
    for (const auto &r : rows) {
        QE *qe = qe_create_at2(r.sec, static_cast<int>(r.usec));
        // A new entry already has priority 3, so it has to be deleted to make the unset case.
        if (r.qpriority < 0)
            qe_option_delete(qe, ZRP_KEY_QPRIORITY);
        else
            qe_option_addint(qe, ZRP_KEY_QPRIORITY, r.qpriority);
        qe->retry_offset = r.retry_offset;
        qe_option_addint64(qe, ZRP_KEY_ID, r.id);
        qes.push_back(qe);
    }
    for (size_t i = 0; i < qes.size(); ++i) {
        // Compares each pair both ways round and each entry with itself. std::sort needs an order
        // without contradictions: if one entry is before another, the reverse call must say after.
        for (size_t j = 0; j < qes.size(); ++j) {
            SCOPED_TRACE(std::string(rows[i].name) + " vs " + rows[j].name);
            int c = queuecompare(qes[i], qes[j]);
            int want = i < j ? -1 : i > j ? 1 : 0;
            EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, want);
        }
    }
    // The same message compares equal whatever else differs.
    QE *twin = qe_create_at2(1, 0);
    qe_option_addint64(twin, ZRP_KEY_ID, rows[4].id);
    EXPECT_EQ(queuecompare(twin, qes[4]), 0);
    qe_free0(twin);

    // A fixed mix instead of a random one, so a failure repeats. The comparison afterwards is by
    // pointer and finds two entries that changed places even if their values look alike.
    std::vector<QE *> shuffled = {qes[5], qes[8], qes[0], qes[7], qes[2], qes[1], qes[6], qes[4], qes[3]};
    std::sort(shuffled.begin(), shuffled.end(),
              [](QE *a, QE *b) { return queuecompare(a, b) < 0; });
    EXPECT_EQ(shuffled, qes);
    for (QE *qe : qes) qe_free0(qe);
}

TEST(QeHelpers, ExpiryStatusAndMerging) {
    QE *qe = qe_create_at(0);
    EXPECT_EQ(qe_expire_at(qe), 0);
    qe_option_addint(qe, ZRP_KEY_VP, 3600);
    EXPECT_EQ(qe_expire_at(qe), 0);  // no start time
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, 1000);
    // The end is the start time plus the validity: 1000 + 3600 = 4600. The result is 0 while
    // either of them is unset, and a validity of 0 gives 0 as well, not the start time.
    EXPECT_EQ(qe_expire_at(qe), 4600);
    qe_option_addint(qe, ZRP_KEY_VP, 0);
    EXPECT_EQ(qe_expire_at(qe), 0);
    qe_option_delete(qe, ZRP_KEY_VP);
    EXPECT_EQ(qe_expire_at(qe), 0);

    EXPECT_TRUE(qe_statusok(ZRP_STATUS_DELIVERED));
    EXPECT_TRUE(qe_statusok(ZRP_STATUS_RELAYED));
    EXPECT_FALSE(qe_statusok(ZRP_STATUS_FAILED));
    EXPECT_FALSE(qe_statusok(0));

    EXPECT_FALSE(qe_ismerging(qe));
    // A bit outside the merging flag, set beforehand to show that switching merging on and off
    // leaves it alone.
    qe->flags = 0x100;
    qe_setmerging(qe, 1);
    EXPECT_TRUE(qe_ismerging(qe));
    qe_setmerging(qe, 0);
    EXPECT_FALSE(qe_ismerging(qe));
    EXPECT_EQ(qe->flags, 0x100);  // other bits untouched
    qe->tries = 4;
    EXPECT_EQ(qe_gettries(qe), 4);
    qe_free0(qe);
}

TEST(QeRelease, OwnedRecordsAreFreed) {
    // Everything an entry owns goes with it (LeakSanitizer checks).
    QE *qe = qe_create();
    qe->fetched_for = xstrdup("remote");
    qe->parts = pbuf_create(2, 0, nullptr);
    pbuf_append(qe->parts, xstrdup("part"));
    qe->merged_parts = pbuf_create(2, 0, nullptr);
    // Made with PBUF_FREE_NONE where the two lists above pass null, so lists with both settings
    // have to be released with the entry.
    qe->preferredroute = pbuf_create(2, 0, PBUF_FREE_NONE);
    qe->url = url_create("http://example.invalid/x");
    qe->dlr_proxydata = oqa_malloc(8);
    qe->proxydata = oqa_malloc(8);
    // Static because the release callback is stored as a plain function pointer. A lambda that
    // captured a local counter could not be converted to one.
    static int freed = 0;
    qe->proxydata_free = [](void *p) {
        ++freed;
        oqa_free(p);
    };
    // Released through op_free, as proxydata is through proxydata_free. The entry calls back
    // instead of freeing such data directly, so whoever sets the data has to set the matching
    // function.
    qe->op = oqa_malloc(16);
    qe->op_free = [](void *p) { oqa_free(p); };
    qe->udh = udh_create(0);
    qe_option_add(qe, ZRP_KEY_SUBJECT, "x");
    qe_free0(qe);
    EXPECT_EQ(freed, 1);
}

// ---- XML export --------------------------------------------------------------------

std::string printxml(const QE *qe) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&buf, &size);
    queue_printxml(fp, qe);
    // The stream sets buf and size when it is flushed or closed, so the string can be built only
    // after fclose. The buffer then belongs to this function, which frees it.
    fclose(fp);
    std::string s(buf, size);
    free(buf);
    return s;
}

// Covers the ways a value is written. The message is in hex although hi is plain text; &amp; and
// &lt; replace the markup characters in the subject; a byte outside ASCII or a line break turns a
// value into hex. Key 250 has no keyword and gets a name made from its number. The hold time, in
// seconds only, and the tries follow the options because they are fields of the entry.
TEST_F(QeTest, XmlElement) {
    qe_option_add(qe_, ZRP_KEY_DESTADDR, "123");
    qe_option_add(qe_, ZRP_KEY_MESSAGE, "hi");
    qe_option_add(qe_, ZRP_KEY_SUBJECT, "a&b<c");
    qe_option_add(qe_, ZRP_KEY_SOURCEFULLNAME, "Jos\xE9");
    qe_option_add(qe_, ZRP_KEY_NOTE, "line\nbreak");
    qe_option_add2(qe_, 250, "n", 1);
    qe_->tries = 2;
    std::string xml = printxml(qe_);
    EXPECT_EQ(xml,
              "<qe>\n"
              " <destaddr>123</destaddr>\n"
              " <message encoding='hex'>6869</message>\n"
              " <msgtype>1</msgtype>\n"
              " <status>8</status>\n"
              " <qpriority>3</qpriority>\n"
              " <subject>a&amp;b&lt;c</subject>\n"
              " <sourcefullname encoding='hex'>4A6F73E9</sourcefullname>\n"
              " <note encoding='hex'>6C696E650A627265616B</note>\n"
              " <num_250>n</num_250>\n"
              " <holduntil>1000</holduntil>\n"
              " <tries>2</tries>\n"
              "</qe>\n");
}

}  // namespace

// ---- memory of a queued entry ---------------------------------------------------------

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QE_TEST_SANITIZER_COUNTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Tested inside its own block because a compiler without __has_feature could not parse the call,
// even behind a defined() in the same condition.
#define QE_TEST_SANITIZER_COUNTS 1
#endif
#endif

#ifdef QE_TEST_SANITIZER_COUNTS
// The sanitizer runtime's count of heap bytes in use (as requested).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#ifndef QE_TEST_SANITIZER_COUNTS
std::atomic<size_t> g_requested{0};
// Installed as the allocation hook while an entry is built. It returns 0 so that the request goes
// ahead and is only counted. Relaxed order is enough for a plain sum that takes no part in
// ordering other data.
int count_request(size_t size) {
    g_requested.fetch_add(size, std::memory_order_relaxed);
    return 0;
}
#endif

// Bytes an entry holds: its struct plus every heap block it owns, as the
// sizes asked for (allocator slack and chunk headers are not counted, so
// the figure is the same on every allocator).  Under a sanitizer its
// allocator tells the bytes in use before and after building the entry;
// without one every request through the allocation wrappers is summed,
// which also counts a block freed again while building (an upper bound).
size_t entry_bytes(QE *(*build)(int64_t), QE **out) {
#ifdef QE_TEST_SANITIZER_COUNTS
    // The entry is still held through out when the second reading is taken, so the difference is
    // what it occupies, without the blocks that were freed again while building.
    const size_t before = __sanitizer_get_current_allocated_bytes();
    *out = build(1000000000000042LL);
    return __sanitizer_get_current_allocated_bytes() - before;
#else
    g_requested.store(0);
    oqa_set_failure_hook(count_request);
    *out = build(1000000000000042LL);
    // Removed before returning, so that allocations made later are neither counted nor passed to
    // the hook.
    oqa_set_failure_hook(nullptr);
    return g_requested.load();
#endif
}

}  // namespace

// A message as the SMPP intake queues it, with a 160-character text, costs
// at most 1 KB: the queues of a busy gateway hold hundreds of thousands.
TEST(QeMemory, SmppEntryFitsInOneKilobyte) {
    QE *qe = nullptr;
    // The new entry comes back through qe and belongs to this test, which frees it at the end.
    const size_t bytes = entry_bytes(zavtest::model_smpp_qe, &qe);
    ASSERT_NE(qe, nullptr);
    RecordProperty("bytes", static_cast<int>(bytes));
    EXPECT_LE(bytes, 1024u) << "sizeof(QE) " << sizeof(QE);
    std::cout << "[ QeMemory ] sizeof(QE) " << sizeof(QE) << ", entry " << bytes << " bytes\n";
#ifdef QE_TEST_SANITIZER_COUNTS
    // Visits leave nothing behind; reading every option as text forms the
    // text of a large number once (STARTSECS here), and never again.
    auto in_use = [] { return __sanitizer_get_current_allocated_bytes(); };
    const size_t before = in_use();
    qe_foreach_option2(qe, [](zrp_option_t *, void *) {}, nullptr, 0);
    qe_foreach_option2(qe, [](zrp_option_t *, void *) {}, nullptr, 1);
    EXPECT_EQ(in_use(), before);
    // Asks for the keys from 1 up, set or not. The number 1700000000 needs a text that stays with
    // the entry, and 32 bytes leave room for that one. The second round must add nothing, so the
    // text is kept and reused.
    for (int key = 1; key < ZRP_KEYWORD_SLOTS; ++key) (void)qe_option_get(qe, key);
    const size_t read_once = in_use();
    EXPECT_LE(read_once - before, 32u);
    for (int key = 1; key < ZRP_KEYWORD_SLOTS; ++key) (void)qe_option_get(qe, key);
    EXPECT_EQ(in_use(), read_once);
#endif
    qe_free0(qe);
}

// A text handed out stays where it is, with its bytes, until its own option
// changes, however the entry's other texts come, grow, shrink and go (the
// sanitizer catches a text read after it moved).
TEST(QeMemory, HandedOutTextsStayUntilTheirOptionChanges) {
    QE *qe = qe_create_at(1);
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
    qe_option_add(qe, ZRP_KEY_REMOTEIP, "192.0.2.1");
    // Both pointers are taken before the other texts change and are compared after every step
    // below. A block that was moved or reused would show as wrong bytes or as a sanitizer report.
    const char *src = qe_option_get(qe, ZRP_KEY_SOURCEADDR);
    const char *ip = qe_option_get(qe, ZRP_KEY_REMOTEIP);
    const std::string big(70000, 'b');  // beyond what the shared block holds
    const std::string binary("a\0b", 3);
    // The order matters: the destination address is set, shortened and made longer again, and the
    // message goes from 160 bytes to 70000, then to 3 with a zero byte inside, and finally to 10.
    // So the texts grow and shrink while the two handed-out ones have to stay.
    const struct {
        int key;
        std::string text;
    } steps[] = {
        {ZRP_KEY_DESTADDR, "46701234567"},        {ZRP_KEY_MESSAGE, std::string(160, 'm')},
        {ZRP_KEY_DESTADDR, "4670"},               {ZRP_KEY_DESTADDR, "467012345678901"},
        {ZRP_KEY_MESSAGE, big},                   {ZRP_KEY_MESSAGE, binary},
        {ZRP_KEY_XUSERNAME, "bob"},               {ZRP_KEY_CONNECTOR, ""},
        {ZRP_KEY_SOURCESUBADDRESS, "sub"},        {ZRP_KEY_MESSAGE, std::string(10, 'x')},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.key);
        qe_option_replace2(qe, st.key, st.text.data(), static_cast<int>(st.text.size()));
        int len = -1;
        const char *got = qe_option_get2(qe, st.key, &len);
        // The empty CONNECTOR text is left out: whether it reads back as null or as empty text is
        // not settled here.
        if (st.key == ZRP_KEY_XUSERNAME || !st.text.empty()) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got, static_cast<size_t>(len)), st.text);
            // A zero follows the counted bytes, so the text can also be used as a C string, even
            // at 70000 bytes.
            EXPECT_EQ(got[len], '\0');
        }
        EXPECT_STREQ(src, "4670");
        EXPECT_STREQ(ip, "192.0.2.1");
    }
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_MESSAGELEN, -1), 10);
    // The same bytes again change nothing; a deleted text is gone.
    qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "4670");
    // Compares the pointer and not the text: setting equal bytes must not move what was handed
    // out.
    EXPECT_EQ(qe_option_get(qe, ZRP_KEY_SOURCEADDR), src);
    qe_option_delete(qe, ZRP_KEY_REMOTEIP);
    EXPECT_EQ(qe_option_get(qe, ZRP_KEY_REMOTEIP), nullptr);
    // Rewriting one option over and over does not make the entry grow.
#ifdef QE_TEST_SANITIZER_COUNTS
    const size_t before = __sanitizer_get_current_allocated_bytes();
#endif
    // The text switches between 2 and 36 characters and the number changes in each round, so
    // neither can simply be left as it was. The number is read as text each time to show that the
    // text of the former number is not reused.
    for (int i = 0; i < 200; ++i) {
        qe_option_replace(qe, ZRP_KEY_SMSCID, (i & 1) != 0 ? "ab" : "abcdefghijklmnopqrstuvwxyz0123456789");
        qe_option_replaceint(qe, ZRP_KEY_VP, 100000 + i);
        ASSERT_NE(qe_option_get(qe, ZRP_KEY_VP), nullptr);
        EXPECT_EQ(std::string(qe_option_get(qe, ZRP_KEY_VP)), std::to_string(100000 + i));
    }
#ifdef QE_TEST_SANITIZER_COUNTS
    // With 200 rounds, a loss of a single byte per round would already exceed the 128 bytes
    // allowed.
    EXPECT_LE(__sanitizer_get_current_allocated_bytes() - before, 128u);
#endif
    qe_free0(qe);
}

// Before any text is handed out, texts set one after another share one
// block sized to them; a copy of the entry carries every text.
TEST(QeMemory, TextsShareOneBlockAndCopy) {
    QE *qe = zavtest::model_smpp_qe(7);
    QE *copy = qe_create_at(1);
    // Copies into an entry created separately, with its own hold time. Both are freed at the end,
    // so the copy has to own its texts.
    qe_copy_options(copy, qe);
    for (int key : {ZRP_KEY_SOURCEADDR, ZRP_KEY_DESTADDR, ZRP_KEY_ORIGSOURCEADDR, ZRP_KEY_USERNAME,
                    ZRP_KEY_CONNECTOR, ZRP_KEY_REMOTEIP, ZRP_KEY_MESSAGE, ZRP_KEY_STARTSECS, ZRP_KEY_DLR}) {
        SCOPED_TRACE(key);
        int a = 0, b = 0;
        // Read with their lengths from both entries. STARTSECS and DLR are numbers, so for them
        // this also compares the texts formed from the copied values.
        const char *x = qe_option_get2(qe, key, &a);
        const char *y = qe_option_get2(copy, key, &b);
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(std::string(x, static_cast<size_t>(a)), std::string(y, static_cast<size_t>(b)));
    }
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_STARTSECS), "1700000000");
    // The length is not an option that is copied; it follows from the copied message of 160
    // characters.
    EXPECT_EQ(qe_option_getint(copy, ZRP_KEY_MESSAGELEN, 0), 160);
    qe_free0(copy);
    qe_free0(qe);
}
