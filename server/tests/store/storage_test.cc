// The tagged binary record codec: field keys and shapes, every store's
// record layout (round trips over empty, maximal and binary values) and the
// rejection of truncated and corrupted records.
#include "support/file_env.h"
#include "store/storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/qe.h"
#include "model/qeinfo.h"
#include "model/zrpoption.h"
#include "store/ldb.h"
#include "support/hook_standins.h"
#include "support/model_typical.h"
#include "support/store_dlr.h"
#include "support/tmpdir.h"

namespace {

// Takes the length along with the pointer, so a value such as kBinary with a zero byte inside is
// compared whole. The pointer must not be null; text() below handles that case.
std::string bytes(const vbuf_t *v) { return std::string(vbuf_tostring(v), vbuf_length(v)); }
// Maps a null pointer to "<null>", so that an absent field and a present but empty one compare as
// different.
std::string text(const vbuf_t *v) { return v == nullptr ? std::string("<null>") : bytes(v); }
// The C-string counterpart stops at the first zero byte, so it suits the members that the record
// structures keep as char pointers.
std::string text(const char *s) { return s == nullptr ? std::string("<null>") : std::string(s); }

// A value with a zero byte, 0xFF and high bytes.
const std::string kBinary("a\0b\xff\x80z", 6);

// Ties a vbuf_t to a scope, so its contents are released even when an ASSERT macro returns from a
// test early. The codec calls take the raw pointer from get().
class Buf {
public:
    Buf() { vbuf_init0(&v_); }
    ~Buf() { vbuf_freeptr(&v_); }
    vbuf_t *get() { return &v_; }
    // Copies the contents out by length, so the string stays usable after the buffer is changed,
    // and zero bytes are kept.
    std::string str() const { return std::string(v_.ptr, v_.len); }

private:
    vbuf_t v_;
};

// Calls check(bytes, n) for every cut of `rec` shorter than the whole, each
// on an exactly sized copy so that a read past the cut is an ASan error.
// Beyond `dense` bytes only every 997th cut is tried (for long records).
template <typename Check>
void for_each_cut(const std::string &rec, Check check, size_t dense = SIZE_MAX) {
    // The whole record is excluded because n stops below rec.size(). With dense = 64 the cuts are
    // 0, 1, ... 63, 64 and then 1061, 2058 and so on.
    for (size_t n = 0; n < rec.size(); n += (n < dense ? 1 : 997)) {
        // Cutting inside the original string would leave readable bytes behind the cut and hide an
        // overread. For n = 0 the vector is empty and data() may be null, so the checked reader
        // must cope with an empty range at a null pointer.
        std::vector<char> exact(rec.begin(), rec.begin() + static_cast<long>(n));
        check(exact.data(), n);
    }
}

// Sets up the option tables once around the tests of this program rather than per test, since
// nearly every record here is built from options.
class StorageEnv : public ::testing::Environment {
public:
    void SetUp() override { zrp_init_options(); }
    void TearDown() override { zrp_options_shutdown(); }
};
// The initializer runs during static initialization, which is what gets the environment registered
// before the first test starts. The variable exists just to carry that call.
const auto *kEnv = zavtest::add_file_environment(new StorageEnv);

// ---- field keys and shapes ---------------------------------------------------------------

TEST(StorageFieldKey, WidthsAndBytes) {
    // The cases sit around the switch between the two key forms. 254 is the last key that fits in
    // one byte; 255 equals the marker byte 0xFF and therefore needs the long form, the marker
    // followed by four big-endian bytes. Encodings with zero bytes are built with an explicit
    // length, because a plain literal would end at the first zero.
    struct Case {
        int key;
        std::string encoded;
    } cases[] = {
        {0, std::string("\x00", 1)},
        {19, "\x13"},
        {254, "\xfe"},
        {255, std::string("\xff\x00\x00\x00\xff", 5)},
        {256, std::string("\xff\x00\x00\x01\x00", 5)},
        {0x7fffffff, "\xff\x7f\xff\xff\xff"},
    };
    for (const auto &c : cases) {
        Buf b;
        storage_addfieldkey(b.get(), c.key);
        EXPECT_EQ(b.str(), c.encoded) << c.key;
        // A one-byte key needs one more byte after it; a long key does not.
        std::string rec = c.encoded + "x";
        // Starts from a value that none of the cases expects, so a reader that succeeds without
        // storing the key is noticed.
        int key = -2;
        const char *p = storage_getfieldkey(rec.data(), rec.data() + rec.size(), &key);
        ASSERT_NE(p, nullptr) << c.key;
        EXPECT_EQ(key, c.key);
        // The reader returns the position just behind the key, where the value starts: one byte
        // further for key 254, five bytes further for key 255.
        EXPECT_EQ(p, rec.data() + c.encoded.size());
    }
}

TEST(StorageFieldKey, MalformedKeys) {
    // Covers both ways a key can be unreadable, too few bytes and too large a number. The last
    // entry holds 0xFFFFFFFF, which has no place in a non-negative int.
    const std::vector<std::string> bad = {
        "",                                     // nothing
        "\x05",                                 // one-byte key as the last byte
        std::string("\xff\x00\x00\x01", 4),     // long key cut short
        "\xff\xff\xff\xff\xff",                 // beyond the int range
    };
    for (const auto &rec : bad) {
        // Failure has to be visible in both results: the return value is null and the key is
        // overwritten with -1, so the 7 must not survive.
        int key = 7;
        EXPECT_EQ(storage_getfieldkey(rec.data(), rec.data() + rec.size(), &key), nullptr);
        EXPECT_EQ(key, -1);
    }
    // A long key needs no byte after it.
    std::string rec("\xff\x00\x00\x01\x00", 5);
    // The record ends right behind the key 0x00000100 = 256. This is where the long form differs
    // from the one-byte form, which fails when nothing follows it.
    int key = 0;
    EXPECT_NE(storage_getfieldkey(rec.data(), rec.data() + rec.size(), &key), nullptr);
    EXPECT_EQ(key, 256);
}

// Fixes the bytes of the four plain field shapes in one buffer. Integers, times and long-string
// lengths are little-endian, while the two-byte length of a short string is big-endian.
TEST(StorageShapes, ExactBytes) {
    Buf b;
    storage_packint(b.get(), 3, -2);
    storage_packtime(b.get(), 4, 0x0102030405060708LL);
    storage_packbuf2(b.get(), 5, "ab", 2);
    storage_addfield(b.get(), 6, "xyz");
    // The sizes add up as key plus value: 1+4 for the int, 1+8 for the time, 1+4+2 for the long
    // string and 1+2+3 for the short one, 27 bytes in total. The literal is split before "ab"
    // because a and b are hex digits and would otherwise be taken into the preceding \x00 escape.
    EXPECT_EQ(b.str(), std::string("\x03\xfe\xff\xff\xff"
                                   "\x04\x08\x07\x06\x05\x04\x03\x02\x01"
                                   "\x05\x02\x00\x00\x00" "ab"
                                   "\x06\x00\x03" "xyz",
                                   5 + 9 + 7 + 6));
}

// For plain fields an empty value leaves no trace, not even its key, so a decoder can't tell empty
// from absent. String options behave differently: an empty one is written with length 0, as the
// SUBJECT option in the queue entry tests shows.
TEST(StorageShapes, EmptyAndAbsentValuesAreNotWritten) {
    Buf b;
    storage_packbuf(b.get(), 1, nullptr);
    storage_packbuf(b.get(), 1, "");
    // The length decides here, not the pointer: a non-empty text with length 0 is skipped too.
    storage_packbuf2(b.get(), 1, "x", 0);
    storage_packvbuf(b.get(), 1, nullptr);
    storage_addfield(b.get(), 1, nullptr);
    storage_addfield(b.get(), 1, "");
    storage_addfield_vbuf(b.get(), 1, nullptr);
    storage_packoption(b.get(), nullptr);
    EXPECT_EQ(vbuf_length(b.get()), 0);
}

// The length of a short string has two bytes and can count no further than 65535, so the writer
// has to cut 70000 bytes down. It keeps the leading part and writes a length that matches what it
// kept, so the record stays readable.
TEST(StorageShapes, ShortStringIsCutAtItsLimit) {
    std::string big(70000, 'q');
    Buf b;
    storage_addfield2(b.get(), 2, big.data(), static_cast<int>(big.size()));
    ASSERT_EQ(vbuf_length(b.get()), 1 + 2 + STORAGE_SHORTSTRING_MAX);
    Buf out;
    // Skips the one-byte key 2; the string reader expects to start at the length bytes.
    const char *p = b.get()->ptr + 1;
    p = storage_unpack_vbuf_64k(p, b.get()->ptr + b.get()->len, out.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(out.str(), big.substr(0, STORAGE_SHORTSTRING_MAX));
}

TEST(StorageShapes, StringsRoundTripAndTruncationsFail) {
    // The third value has the greatest length a short string can carry, so both length bytes are
    // 0xFF. The second one checks that zero bytes and high bytes pass through.
    for (const std::string &value : {std::string("x"), kBinary, std::string(65535, '\xff')}) {
        Buf b;
        // Key 300 forces the five-byte key form and key 9 the one-byte form, so one record covers
        // both kinds of key in front of a string.
        storage_packbuf2(b.get(), 300, value.data(), static_cast<int>(value.size()));
        storage_addfield2(b.get(), 9, value.data(), static_cast<int>(value.size()));
        const std::string rec = b.str();
        const char *end = rec.data() + rec.size();
        int key = 0;
        Buf lng;
        // The long-string reader consumes key, length and value in one call. The short-string
        // reader further down starts behind the key, so storage_getfieldkey has to be called first
        // for it.
        const char *p = storage_unpackbuf(rec.data(), end, &key, lng.get());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(key, 300);
        EXPECT_EQ(lng.str(), value);
        p = storage_getfieldkey(p, end, &key);
        ASSERT_NE(p, nullptr);
        char *s = nullptr;
        const char *q = storage_unpack_string_64k(p, end, &s);
        ASSERT_EQ(q, end);
        // The reader hands back a char pointer without a length, so the comparison supplies
        // value.size(). Comparing as a C string would stop at the zero byte in kBinary.
        EXPECT_EQ(std::string(s, value.size()), value);
        // The reader allocates the string and the caller has to release it with oqa_free.
        oqa_free(s);

        // Every shorter record fails at the first field or at the second,
        // exactly on the bytes it has.
        for_each_cut(rec, [&](const char *cut, size_t n) {
            // For the value "x" the record has 14 bytes. Cuts 0 to 9 fail in the long string, cuts
            // 10 and 11 fail at the second key, and cuts 12 and 13 reach the short-string reader.
            // The dense limit of 64 keeps the 65535-byte value affordable: its record has 131082
            // bytes but is cut 196 times.
            const char *e = cut + n;
            Buf v;
            const char *r = storage_unpackbuf(cut, e, &key, v.get());
            // Failing here is a pass for this cut; the assertions below are meant for the cuts
            // that get as far as the short string.
            if (r == nullptr) return;
            r = storage_getfieldkey(r, e, &key);
            if (r == nullptr) return;
            char *t = nullptr;
            EXPECT_EQ(storage_unpack_string_64k(r, e, &t), nullptr) << n;
            // A failed read must leave the output pointer null, since the caller frees nothing on
            // that path.
            EXPECT_EQ(t, nullptr);
        }, 64);
    }
}

TEST(StorageShapes, NegativeLongStringLengthIsMalformed) {
    // Key 1 is followed by the length 0xFFFFFFFF, which is -1 as a signed int. A test that merely
    // adds the length to the position and compares with the end would accept it, so the sign has
    // to be checked.
    std::string rec("\x01\xff\xff\xff\xff", 5);
    int key = 0;
    Buf v;
    EXPECT_EQ(storage_unpackbuf(rec.data(), rec.data() + rec.size(), &key, v.get()), nullptr);
}

TEST(StorageShapes, FixedWidthReaders) {
    // One byte sequence is read at several widths. Its bytes are chosen so that width, byte order
    // and sign extension each change the result.
    std::string rec("\xfe\xff\xff\xff\xff\xff\xff\x80", 8);
    const char *end = rec.data() + rec.size();
    int i2 = 0;
    EXPECT_EQ(storage_unpack_int2(rec.data(), end, &i2), rec.data() + 2);
    // The two-byte reader is big-endian and unsigned: FE FF gives 0xFEFF = 65279. Read
    // little-endian it would be 0xFFFE.
    EXPECT_EQ(i2, 0xfeff);
    int i4 = 0;
    EXPECT_NE(storage_unpack_int4(rec.data(), end, &i4), nullptr);
    // The four-byte reader is little-endian and signed: FE FF FF FF gives 0xFFFFFFFE, which is -2.
    EXPECT_EQ(i4, -2);
    suseconds_t us = 0;
    EXPECT_NE(storage_unpack_suseconds_t(rec.data(), end, &us), nullptr);
    // Microseconds take four bytes in a record even where suseconds_t is wider. Reading eight
    // would bring in the 0x80 at the end and would not give -2.
    EXPECT_EQ(us, -2);
    int64_t i8 = 0;
    EXPECT_EQ(storage_unpack_int8(rec.data(), end, &i8), end);
    EXPECT_EQ(i8, static_cast<int64_t>(0x80fffffffffffffeULL));
    time_t t = 0;
    // These three reads start one byte too late for their width: 7 bytes are left for 8, 3 for 4
    // and 1 for 2.
    EXPECT_EQ(storage_unpack_time_t(rec.data() + 1, end, &t), nullptr);
    EXPECT_EQ(storage_unpack_int4(rec.data() + 5, end, &i4), nullptr);
    EXPECT_EQ(storage_unpack_int2(rec.data() + 7, end, &i2), nullptr);
}

// ---- options -----------------------------------------------------------------------------

TEST(StorageOption, EveryTypeRoundTrips) {
    // The table holds the limits of both integer widths, a string with a zero byte, an empty
    // string and a key that needs the long form. The smallest int is written as -2147483647 - 1
    // because the literal 2147483648 does not fit in an int.
    std::vector<zrp_option_t *> opts = {
        zrp_option_create_int(ZRP_KEY_DLR, -2147483647 - 1),
        zrp_option_create_int(300, 2147483647),
        zrp_option_create_string(ZRP_KEY_MESSAGE, kBinary.data(), static_cast<int>(kBinary.size())),
        zrp_option_create_string(ZRP_KEY_SUBJECT, "", 0),
        zrp_option_create_time(ZRP_KEY_SCTS, 1700000000),
        zrp_option_create_int64(ZRP_KEY_ORIGID, INT64_MIN),
        zrp_option_create_int64(ZRP_KEY_ORIGID, INT64_MAX),
    };
    for (zrp_option_t *o : opts) {
        Buf b;
        storage_packoption(b.get(), o);
        const std::string rec = b.str();
        zrp_option_t *back = nullptr;
        const char *end = rec.data() + rec.size();
        // The returned position must be the end of the record, which proves that the reader
        // consumed exactly what the packer wrote. The option it hands out belongs to the caller
        // and is freed below.
        EXPECT_EQ(storage_extractoption(rec.data(), end, &back), end);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->key, o->key);
        EXPECT_EQ(back->valuetype, o->valuetype);
        EXPECT_EQ(bytes(&back->vbuf), bytes(&o->vbuf));
        if (o->valuetype != ZRP_TYPE_STRING) {
            // The second arguments differ on purpose. Should both calls merely return that
            // argument, the result would be 1 against 2 and the check would fail.
            EXPECT_EQ(zrp_option_getint64(back, 1), zrp_option_getint64(o, 2));
        }
        // Every truncation fails without reading past the end.
        for_each_cut(rec, [](const char *cut, size_t n) {
            // A non-null marker that is never dereferenced. It shows that the reader itself sets
            // the output to null on failure.
            zrp_option_t *t = reinterpret_cast<zrp_option_t *>(1);
            EXPECT_EQ(storage_extractoption(cut, cut + n, &t), nullptr);
            EXPECT_EQ(t, nullptr);
        });
        zrp_option_free(back);
        zrp_option_free(o);
    }
}

TEST(StorageOption, UnknownTypeByteFails) {
    // Key 16 carries type byte 4, one beyond the types 0 to 3 used by the record layouts. The four
    // zero bytes behind it would do as an int value, so the type byte is what makes the record
    // fail.
    std::string rec("\x10\x04\x00\x00\x00\x00", 6);
    zrp_option_t *o = nullptr;
    EXPECT_EQ(storage_extractoption(rec.data(), rec.data() + rec.size(), &o), nullptr);
    EXPECT_EQ(o, nullptr);
}

// ---- queue entry -------------------------------------------------------------------------

QE *typical_qe() {
    // The caller owns the returned entry and frees it with qe_free0. It mixes strings, ints,
    // times, an int64, an empty string and a custom option, so one round trip passes through many
    // kinds of value.
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, ZRP_KEY_ID, "1000000000000042");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "46700000001");
    qe_option_addint(qe, ZRP_KEY_SOURCEADDRTON, 1);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46700000002");
    qe_option_addint(qe, ZRP_KEY_DESTADDRNPI, 1);
    qe_option_add2(qe, ZRP_KEY_MESSAGE, kBinary.data(), static_cast<int>(kBinary.size()));
    qe_option_addint(qe, ZRP_KEY_DLR, 1);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qe_option_addint(qe, ZRP_KEY_CHARCODE, 2);
    qe_option_add(qe, ZRP_KEY_CONNECTOR, "smpp-in");
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, 1700000000);
    qe_option_addtime(qe, ZRP_KEY_SCTS, 1700000123);
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "CMT");
    qe_option_add(qe, ZRP_KEY_SUBJECT, "");
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "abc-1");
    qe_option_addint64(qe, ZRP_KEY_ORIGID, 5000000000LL);
    // This option must stay out of the packed record. Its text occurs nowhere else in the entry,
    // so the test can search the record bytes for it.
    qe_option_add2(qe, ZRP_KEY_MESSAGE_NOT_PERSISTED, "secret", 6);
    qe_option_add_custom(qe, "X-Tag", 5, "v", 1);
    return qe;
}

TEST(StorageQe, WholeRecordRoundTrips) {
    QE *qe = typical_qe();
    Buf rec;
    storage_pack_qe_record(rec.get(), "smpp-out", qe);
    const std::string first = rec.str();
    // The store's prefix: the name, a zero byte, four reserved zero bytes.
    ASSERT_GT(first.size(), 8 + 5u);
    EXPECT_EQ(first.substr(0, 13), std::string("smpp-out\0\0\0\0\0", 13));
    // ID and MESSAGE_NOT_PERSISTED stay out of the record.
    EXPECT_EQ(first.find("1000000000000042"), std::string::npos);
    EXPECT_EQ(first.find("secret"), std::string::npos);

    // Created with a different argument than the packed entry, so a value that matches afterwards
    // comes from the record and not from creation.
    QE *back = qe_create_at(1);
    Buf name;
    ASSERT_EQ(storage_unpack_qe_record(first.data(), static_cast<int>(first.size()), name.get(), back), 0);
    EXPECT_EQ(name.str(), "smpp-out");
    // The whole record, byte for byte, as the decoded entry packs it again.
    Buf again;
    // Comparing the repacked bytes covers the presence, type, order and value of the stored
    // options at once. A value lost in the first packing would go unnoticed, which is why some are
    // also read back one by one below.
    storage_pack_qe_record(again.get(), name.str().c_str(), back);
    EXPECT_EQ(again.str(), first);
    // Values that matter on their own.
    int len = 0;
    const char *m = qe_option_get2(back, ZRP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(m, len), kBinary);
    // The empty subject has to come back as an empty string and not as null.
    EXPECT_STREQ(qe_option_get(back, ZRP_KEY_SUBJECT), "");
    EXPECT_EQ(qe_option_gettime(back, ZRP_KEY_SCTS, 0), 1700000123);
    // Checks the type besides the value: an id stored as int64 must not return as an int or a
    // string.
    EXPECT_EQ(qe_option_gettype(back, ZRP_KEY_ORIGID), ZRP_TYPE_INT64);
    EXPECT_EQ(zrp_oh_getint64(&back->oh, ZRP_KEY_ORIGID, 0), 5000000000LL);
    qe_free0(back);
    qe_free0(qe);
}

// An id of another system beyond 32 bits keeps all its bits across a
// restart: stored in a real database, closed, reopened and decoded.
TEST(StorageQe, Int64OptionSurvivesARestart) {
    zavtest::TmpDir spool;
    // The spool directory is a global setting of the store, so the test points it back to null
    // before the temporary directory goes away.
    ldb_set_spooldir(spool.path().c_str());
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4670002");
    // 5000000000 is above 4294967295. Cut to 32 bits it would come back as 705032704.
    qe_option_addint64(qe, ZRP_KEY_ORIGID, 5000000000LL);
    Buf rec;
    storage_pack_qe_record(rec.get(), "c", qe);
    // From here on the entry exists just as bytes, so the decoded value can't come from the object
    // in memory.
    qe_free0(qe);
    leveldb_t *db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ldb_update_record2(db, "42", 2, rec.get()), 0);
    // LevelDB locks an open database, so this handle has to be closed before the second open can
    // succeed.
    ldb_close(db);

    db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    Buf stored;
    ASSERT_EQ(ldb_read_vbuf2(db, "42", 2, stored.get()), 0);
    ldb_close(db);
    ldb_set_spooldir(nullptr);
    QE *back = qe_create_at(1);
    // The name buffer may be null when the caller does not need the stored name.
    ASSERT_EQ(storage_unpack_qe_record(stored.get()->ptr, vbuf_length(stored.get()), nullptr, back), 0);
    EXPECT_EQ(zrp_oh_getint64(&back->oh, ZRP_KEY_ORIGID, 0), 5000000000LL);
    // An int64 option can also be read as text, and that form must show all its digits.
    EXPECT_STREQ(qe_option_get(back, ZRP_KEY_ORIGID), "5000000000");
    qe_free0(back);
}

TEST(StorageQe, PrefixRules) {
    struct Case {
        std::string rec;
        int rc;
        std::string name;
    } cases[] = {
        {std::string("conn\0\0\0\0\0", 9), 0, "conn"},
        {std::string("\0\0\0\0\0", 5), 0, ""},
        {std::string("conn\0\0\0", 7), -1, ""},
        {"conn", -1, ""},
        {"", -1, ""},
    };
    for (const auto &c : cases) {
        QE *qe = qe_create_at(1);
        Buf name;
        // An allocation of exactly the record's size lets the address sanitizer catch a search for
        // the zero byte that runs past the end.
        std::vector<char> exact(c.rec.begin(), c.rec.end());
        EXPECT_EQ(storage_unpack_qe_record(exact.data(), static_cast<int>(exact.size()), name.get(), qe), c.rc);
        // The name buffer is compared after success alone; its contents after a failed decode are
        // not fixed by this test.
        if (c.rc == 0) {
            EXPECT_EQ(name.str(), c.name);
        }
        qe_free0(qe);
    }
}

TEST(StorageQe, LaterMessageIdInReplacesEarlier) {
    Buf rec;
    zrp_option_t *a = zrp_option_create_string(ZRP_KEY_MESSAGEIDIN, "first", 5);
    zrp_option_t *b = zrp_option_create_string(ZRP_KEY_MESSAGEIDIN, "second", 6);
    // The buffer holds bare options without the name and the reserved bytes, because
    // qe_unpack_options starts at the first option.
    storage_packoption(rec.get(), a);
    storage_packoption(rec.get(), b);
    QE *qe = qe_create_at(1);
    ASSERT_EQ(qe_unpack_options(qe, rec.get()->ptr, vbuf_length(rec.get())), 0);
    // The list borrows the strings that the entry owns, hence PBUF_FREE_NONE. It is freed first,
    // and the entry then releases the texts.
    pbuf_t *ids = pbuf_create(2, 2, PBUF_FREE_NONE);
    // The returned count of 1 shows that the second option took the place of the first instead of
    // joining it.
    EXPECT_EQ(zrp_option_getpbuf(&qe->oh, ZRP_KEY_MESSAGEIDIN, ids), 1);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(ids, 0)), "second");
    pbuf_free(ids);
    qe_free0(qe);
    zrp_option_free(a);
    zrp_option_free(b);
}

TEST(StorageQe, TruncatedOrCorruptOptionsFail) {
    QE *qe = typical_qe();
    Buf rec;
    storage_pack_qe(rec.get(), qe);
    // Drops the four reserved bytes that storage_pack_qe writes in front of the options, so that
    // the string starts at the first option's key.
    const std::string full = rec.str().substr(4);
    qe_free0(qe);
    int failures = 0;
    for_each_cut(full, [&](const char *cut, size_t n) {
        QE *t = qe_create_at(1);
        // A cut that falls exactly between two options leaves a shorter but well-formed list, so
        // success is legitimate for some lengths. The test therefore counts the failures and asks
        // for more than half instead of demanding one per cut.
        if (qe_unpack_options(t, cut, static_cast<int>(n)) != 0) ++failures;
        qe_free0(t);
    });
    EXPECT_GT(failures, static_cast<int>(full.size()) / 2);
    // An unknown type byte in the middle of the record fails it.
    std::string bad = full;
    // The first option has a one-byte key at index 0, so index 1 is its type byte. 9 is not one of
    // the types a record uses.
    bad[1] = 9;
    QE *t = qe_create_at(1);
    EXPECT_EQ(qe_unpack_options(t, bad.data(), static_cast<int>(bad.size())), -1);
    qe_free0(t);
}

// ---- delivery report -----------------------------------------------------------------------

dlr_t *dlr_new() {
    // Builds a zeroed report with the parts its users reach without a null check: both typed
    // addresses and the option holder. The texts and the parts list stay null.
    // zavtest::store_dlr_free releases it.
    auto *d = static_cast<dlr_t *>(oqa_calloc(1, sizeof(dlr_t)));
    d->sourceaddrin = typed_address_create();
    d->destaddrin = typed_address_create();
    zrp_oh_init(&d->options, 4);
    return d;
}

// Compares the stored fields except the options, which the callers check themselves. The derived
// keyword_without_0 is not compared here either.
void expect_same_dlr(const dlr_t *a, const dlr_t *b) {
    EXPECT_EQ(a->status, b->status);
    EXPECT_EQ(a->flags, b->flags);
    EXPECT_EQ(a->created, b->created);
    EXPECT_EQ(a->expires, b->expires);
    EXPECT_EQ(a->expired, b->expired);
    EXPECT_EQ(a->submitted, b->submitted);
    EXPECT_EQ(a->donets, b->donets);
    // Going through text() makes a null text differ from an empty one and keeps a null pointer out
    // of the string constructor.
    EXPECT_EQ(text(a->sourceaddr), text(b->sourceaddr));
    EXPECT_EQ(text(a->destaddr), text(b->destaddr));
    EXPECT_EQ(bytes(&a->sourceaddrin->address), bytes(&b->sourceaddrin->address));
    EXPECT_EQ(a->sourceaddrin->ton, b->sourceaddrin->ton);
    EXPECT_EQ(a->sourceaddrin->npi, b->sourceaddrin->npi);
    EXPECT_EQ(bytes(&a->destaddrin->address), bytes(&b->destaddrin->address));
    EXPECT_EQ(a->destaddrin->ton, b->destaddrin->ton);
    EXPECT_EQ(a->destaddrin->npi, b->destaddrin->npi);
    EXPECT_EQ(text(a->keyword), text(b->keyword));
    EXPECT_EQ(text(a->keywordin), text(b->keywordin));
    EXPECT_EQ(text(a->connectorname), text(b->connectorname));
    EXPECT_EQ(text(a->route), text(b->route));
    EXPECT_EQ(text(a->xusername), text(b->xusername));
    EXPECT_EQ(text(a->dlraddress), text(b->dlraddress));
    EXPECT_EQ(text(a->dlrpid), text(b->dlrpid));
    EXPECT_EQ(text(a->remoteip), text(b->remoteip));
    EXPECT_EQ(a->delay.tv_sec, b->delay.tv_sec);
    EXPECT_EQ(a->delay.tv_usec, b->delay.tv_usec);
    // Drops empty slots before comparing, because the packer skips them: a list of p1, null and p2
    // comes back as p1 and p2.
    auto parts = [](const dlr_t *d) {
        std::vector<std::string> v;
        for (int i = 0; i < pbuf_size(d->parts); ++i) {
            if (pbuf_getat(d->parts, i) != nullptr) v.push_back(static_cast<char *>(pbuf_getat(d->parts, i)));
        }
        return v;
    };
    EXPECT_EQ(parts(a), parts(b));
}

TEST(StorageDlr, RoundTripTable) {
    // The greatest length that a short-string field stores without cutting it.
    const std::string longaddr(STORAGE_SHORTSTRING_MAX, '7');
    // The fill functions are plain function pointers. A lambda converts to one just when it
    // captures nothing, so the long text is handed in as an argument.
    struct Case {
        const char *name;
        void (*fill)(dlr_t *, const std::string &);
    } cases[] = {
        {"empty", [](dlr_t *, const std::string &) {}},
        {"full",
         [](dlr_t *d, const std::string &) {
             d->status = 0x11;
             d->flags = DLRF_SAVED | 0x30;
             d->created = 1700000000;
             d->expires = 1700262800;
             // The five times include -1 and both 64-bit limits, to show that they are stored as
             // signed eight-byte values.
             d->expired = -1;
             d->submitted = INT64_MAX;
             d->donets = INT64_MIN;
             d->sourceaddr = xstrdup("4670001");
             typed_address_set(d->sourceaddrin, "+4670001", 1, 1);
             d->destaddr = xstrdup("4670002");
             // Ton and npi are stored as full signed ints, so the -1 has to survive.
             typed_address_set(d->destaddrin, "004670002", 2, -1);
             d->keyword = xstrdup("000A17");
             d->keywordin = xstrdup("ext-1");
             d->connectorname = xstrdup("smpp-in");
             d->route = xstrdup("back");
             d->xusername = xstrdup("alice");
             d->dlraddress = xstrdup("http://x/");
             d->dlrpid = xstrdup("64");
             d->remoteip = xstrdup("::1");
             d->delay = {3, 999999};
             d->parts = pbuf_create(4, 4, nullptr);
             pbuf_append(d->parts, xstrdup("p1"));
             pbuf_append(d->parts, nullptr);  // an empty slot is skipped
             pbuf_append(d->parts, xstrdup("p2"));
             zrp_option_add(&d->options, ZRP_KEY_IMSI, "2400112345");
             zrp_option_addint(&d->options, ZRP_KEY_MCC, 240);
             // 1LL << 40 does not fit in 32 bits, so the charge must keep its int64 form.
             zrp_option_addint64(&d->options, ZRP_KEY_ORIGINAL_CHARGE, 1LL << 40);
             // The option is added and then marked deleted. It stays in the holder's array but
             // must not reach the record.
             zrp_option_setdeleted(zrp_option_addint(&d->options, ZRP_KEY_MNC, 1), 1);
         }},
        {"maximal",
         [](dlr_t *d, const std::string &big) {
             d->sourceaddr = xstrndup(big.data(), big.size());
             // The address has the maximal length, while ton and npi take the largest and the
             // smallest int.
             typed_address_set(d->destaddrin, big.c_str(), 0x7fffffff, -2147483647 - 1);
             d->keyword = xstrndup(big.data(), big.size());
         }},
        {"binary",
         [](dlr_t *d, const std::string &) {
             // C-string members end at their first zero byte; the rest is binary.
             d->sourceaddr = xstrdup("\xff\x80\x01");
             vbuf_append2(&d->sourceaddrin->address, kBinary.data(), static_cast<int>(kBinary.size()));
             zrp_option_add2(&d->options, ZRP_KEY_MSC, kBinary.data(), static_cast<int>(kBinary.size()));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dlr_t *d = dlr_new();
        c.fill(d, longaddr);
        Buf rec;
        storage_pack_dlr(rec.get(), d);
        dlr_t *back = dlr_new();
        ASSERT_EQ(storage_unpack_dlr(back, rec.get()->ptr, vbuf_length(rec.get())), 0);
        expect_same_dlr(d, back);
        // Counts the options the record should contain. In the "full" case the holder has four,
        // one of them deleted, so three must come back.
        int live = 0;
        for (int i = 0; i < d->options.noptions; ++i) live += !zrp_option_isdeleted(d->options.options[i]);
        ASSERT_EQ(back->options.noptions, live);
        Buf again;
        storage_pack_dlr(again.get(), back);
        // Packing the decoded report again must give the same bytes, which also covers the option
        // values that expect_same_dlr leaves out.
        EXPECT_EQ(again.str(), rec.str());
        // This member is not part of the record. The decoder derives it from the keyword by
        // removing the leading zeros, so "000A17" gives "A17".
        if (back->keyword != nullptr && std::string(back->keyword) == "000A17") {
            EXPECT_STREQ(back->keyword_without_0, "A17");
        }
        zavtest::store_dlr_free(back);
        zavtest::store_dlr_free(d);
    }
}

TEST(StorageDlr, AbsentTextsStayNullAndTonNpiAreAlwaysThere) {
    dlr_t *d = dlr_new();
    Buf rec;
    storage_pack_dlr(rec.get(), d);
    // Header, four ton/npi ints, delay seconds and microseconds.
    EXPECT_EQ(vbuf_length(rec.get()), STORAGE_DLR_HEADER + 4 * 5 + 9 + 5);
    dlr_t *back = dlr_new();
    back->keyword = nullptr;
    ASSERT_EQ(storage_unpack_dlr(back, rec.get()->ptr, vbuf_length(rec.get())), 0);
    // Absent fields must leave the members null rather than turn them into empty strings, because
    // null is how a report says that it has no such text.
    EXPECT_EQ(back->keyword, nullptr);
    EXPECT_EQ(back->route, nullptr);
    EXPECT_EQ(back->xusername, nullptr);
    EXPECT_EQ(back->parts, nullptr);
    zavtest::store_dlr_free(back);
    zavtest::store_dlr_free(d);
}

TEST(StorageDlr, KeyAboveNineteenEndsDecoding) {
    dlr_t *d = dlr_new();
    d->route = xstrdup("r");
    Buf rec;
    storage_pack_dlr(rec.get(), d);
    // The keys of a report run from 0 to 19. The first higher one ends decoding with success, so a
    // record with unknown fields at its end is still readable, and the bytes behind that key are
    // not examined.
    storage_addfield(rec.get(), 20, "future");
    vbuf_append(rec.get(), "garbage that is never read");
    dlr_t *back = dlr_new();
    EXPECT_EQ(storage_unpack_dlr(back, rec.get()->ptr, vbuf_length(rec.get())), 0);
    EXPECT_STREQ(back->route, "r");
    zavtest::store_dlr_free(back);
    zavtest::store_dlr_free(d);
}

TEST(StorageDlr, ShortHeaderAndTruncatedFieldsFail) {
    dlr_t *d = dlr_new();
    d->keyword = xstrdup("K1");
    zrp_option_add(&d->options, ZRP_KEY_IMSI, "2400112345");
    Buf rec;
    storage_pack_dlr(rec.get(), d);
    const std::string full = rec.str();
    // Cuts behind the header may succeed when they fall between two fields, so the return code is
    // checked just for shorter ones. The other cuts are still decoded to let the address sanitizer
    // see an overread.
    for_each_cut(full, [](const char *cut, size_t n) {
        dlr_t *t = dlr_new();
        int rc = storage_unpack_dlr(t, cut, static_cast<int>(n));
        if (n < STORAGE_DLR_HEADER) {
            EXPECT_EQ(rc, -1) << n;
        }
        zavtest::store_dlr_free(t);
    });
    // The last field (the option) cut by one byte fails the record.
    dlr_t *t = dlr_new();
    // Options are written last in the record, so losing one byte cuts into the value of the IMSI
    // option.
    EXPECT_EQ(storage_unpack_dlr(t, full.data(), static_cast<int>(full.size()) - 1), -1);
    zavtest::store_dlr_free(t);
    zavtest::store_dlr_free(d);
}

// ---- address translation ---------------------------------------------------------------

vbuf_t *vb(const std::string &s) { return vbuf_createbuf2(s.data(), static_cast<int>(s.size())); }

// Round trip of the twelve text fields of an entry together with the destination and pool name,
// which travel in the same record but are passed separately.
TEST(StorageSat, RoundTripTable) {
    // Longer than a two-byte length can express, so it shows that these fields use the four-byte
    // length.
    const std::string big(100000, 'm');
    struct Case {
        const char *name;
        bool all;
        std::string value;
    } cases[] = {{"empty", false, ""}, {"text", true, "Re: hello"}, {"binary", true, kBinary}, {"maximal", true, big}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        satentry_t *e = satentry_create();
        e->expire = 1700003600;
        e->origmessage_charset = 32;
        // Addresses of the entry's text members, so they can be filled and compared in a loop.
        // bslots below lists the same members of the decoded entry and has to keep the same order,
        // because the two are compared by index.
        vbuf_t **slots[] = {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username,
                            &e->route, &e->messageid, &e->references, &e->origmessage,
                            &e->sourcefullname, &e->destfullname, &e->subject, &e->destaddr};
        if (c.all) {
            int i = 0;
            // The index is appended to make the values differ, for example "Re: hello0" up to "Re:
            // hello11". Two swapped fields would otherwise go unnoticed.
            for (vbuf_t **s : slots) *s = vb(c.value + std::to_string(i++));
        }
        Buf rec;
        storage_pack_sat(rec.get(), e, c.all ? "4670002" : nullptr, c.all ? "pool1" : nullptr);
        Buf pool, dest;
        // Leftover content shows whether the decoder clears its outputs: in the "empty" case the
        // record has no pool name, and the buffer must still end up empty.
        vbuf_append(pool.get(), "stale");
        satentry_t *back = storage_unpack_sat(rec.get()->ptr, vbuf_length(rec.get()), pool.get(), dest.get());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->expire, e->expire);
        EXPECT_EQ(back->origmessage_charset, 32);
        EXPECT_EQ(pool.str(), c.all ? "pool1" : "");
        EXPECT_EQ(dest.str(), c.all ? "4670002" : "");
        vbuf_t **bslots[] = {&back->sourceaddr, &back->sat_sourceaddr, &back->reference, &back->username,
                             &back->route, &back->messageid, &back->references, &back->origmessage,
                             &back->sourcefullname, &back->destfullname, &back->subject, &back->destaddr};
        for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(text(*bslots[i]), text(*slots[i])) << i;
        Buf again;
        // In the "empty" case this passes empty strings where the first packing passed null. The
        // bytes must be equal all the same, since neither form is written.
        storage_pack_sat(again.get(), back, vbuf_tostring(dest.get()), vbuf_tostring(pool.get()));
        EXPECT_EQ(again.str(), rec.str());
        satentry_free(back);
        satentry_free(e);
    }
}

TEST(StorageSat, HeaderSizesAndCorruption) {
    // Twelve bytes are the fixed header, eight for the expiry and four for the character set. A
    // record of that size without fields is valid; one byte less is not.
    std::string twelve(12, '\0');
    satentry_t *e = storage_unpack_sat(twelve.data(), 12, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sourceaddr, nullptr);
    satentry_free(e);
    EXPECT_EQ(storage_unpack_sat(twelve.data(), 11, nullptr, nullptr), nullptr);
    // A field whose length runs past the record is corrupt.
    std::string bad = twelve + std::string("\x0a\x10\x00\x00\x00" "abc", 8);
    // Key 10 announces 16 bytes but 3 follow. That must fail the record, unlike the short tail
    // below, which ends it normally.
    EXPECT_EQ(storage_unpack_sat(bad.data(), static_cast<int>(bad.size()), nullptr, nullptr), nullptr);
    // Fewer than four bytes after a key, or a key above 13, end decoding.
    std::string tail = twelve + std::string("\x0a\x01\x00\x00\x00" "a" "\x0e\x01\x00", 9);
    e = storage_unpack_sat(tail.data(), static_cast<int>(tail.size()), nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    // Decoding stops at key 14, which has just two bytes behind it. The field read before that
    // point must be kept.
    EXPECT_EQ(text(e->sourceaddr), "a");
    satentry_free(e);
}

// ---- keyword session --------------------------------------------------------------------------

// Connectors and groups are opaque to the codec: the test names them by
// pointing at their name strings.
std::vector<std::string> added;
// Reverses the trick described above: the codec passes the pointer on unchanged, so casting it
// back gives the name.
const char *name_of(const connector_t *c) { return reinterpret_cast<const char *>(c); }
const char *group_of(const connectorgroup_t *g) { return reinterpret_cast<const char *>(g); }
// Called by the decoder for each stored target name. It notes the name as received in `added` and
// appends a matching target, so both the callback and the resulting list can be checked.
int addout(routetarget_t *t, const char *name, const char *) {
    added.push_back(name);
    // Appends a string literal rather than `name`, because a literal lives as long as the program,
    // whereas the name may belong to the decoder. The literal also serves as the connector that
    // name_of reads when the session is packed again.
    pbuf_append(t->outs, const_cast<char *>(name == std::string("out1") ? "out1" : "out2"));
    return 0;
}

TEST(StorageKwsession, RoundTripWithTargets) {
    storage_routing_t hooks{name_of, group_of, addout};
    storage_set_routing(&hooks);
    // The list is shared by the session tests, so names from an earlier one have to be removed
    // first.
    added.clear();
    kwsession_t *s = kwsession_create0();
    s->expires = 1700000100;
    s->lifetime = 600;
    vbuf_append(&s->sourceaddr, "4670001");
    vbuf_append2(&s->destaddr, kBinary.data(), static_cast<int>(kBinary.size()));
    s->target = routetarget_create();
    s->target->lb = 1;
    s->target->username = xstrdup("bob");
    // The arrays act as connectors for name_of. They are static and writable because the list
    // takes plain pointers and does not copy the text.
    static char out1[] = "out1", out2[] = "out2";
    pbuf_append(s->target->outs, out1);
    pbuf_append(s->target->outs, out2);
    pbuf_append(s->target->options, zrp_option_create_string(ZRP_KEY_ROUTE, "r1", 2));
    pbuf_append(s->target->options, zrp_option_create_int(ZRP_KEY_PRIORITY, 1));
    Buf rec;
    storage_pack_kwsession(rec.get(), s);
    kwsession_t *back = storage_unpack_kwsession(rec.get()->ptr, vbuf_length(rec.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->expires, s->expires);
    EXPECT_EQ(back->lifetime, 600);
    EXPECT_EQ(back->target->lb, 1);
    EXPECT_EQ(bytes(&back->sourceaddr), "4670001");
    EXPECT_EQ(bytes(&back->destaddr), kBinary);
    EXPECT_STREQ(back->target->username, "bob");
    // The decoder must report the targets in the order in which they were packed.
    EXPECT_EQ(added, (std::vector<std::string>{"out1", "out2"}));
    ASSERT_EQ(pbuf_size(back->target->options), 2);
    Buf again;
    // Packs the targets that addout appended, so this closes the circle through both callbacks:
    // names out, names in and names out again.
    storage_pack_kwsession(again.get(), back);
    EXPECT_EQ(again.str(), rec.str());
    kwsession_destroy(back);
    kwsession_destroy(s);
}

TEST(StorageKwsession, SizesAndTruncation) {
    // The fixed header has 16 bytes: the expiry in eight, the lifetime in four and lb in four.
    // Fifteen bytes are refused.
    std::string sixteen(16, '\0');
    kwsession_t *s = storage_unpack_kwsession(sixteen.data(), 16);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vbuf_length(&s->sourceaddr), 0);
    // The decoder creates a target even when the record has no target fields, so this access needs
    // no null check.
    EXPECT_EQ(pbuf_size(s->target->outs), 0);
    kwsession_destroy(s);
    EXPECT_EQ(storage_unpack_kwsession(sixteen.data(), 15), nullptr);
    std::string cut = sixteen + std::string("\x02\x09\x00\x00\x00" "abc", 8);
    // Key 2 announces nine bytes but three follow, so the whole session is refused instead of
    // being returned in part.
    EXPECT_EQ(storage_unpack_kwsession(cut.data(), static_cast<int>(cut.size())), nullptr);
    // A key above 4 ends decoding successfully.
    std::string later = sixteen + std::string("\x02\x01\x00\x00\x00" "a" "\x05zz", 9);
    s = storage_unpack_kwsession(later.data(), static_cast<int>(later.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bytes(&s->sourceaddr), "a");
    kwsession_destroy(s);
}

// ---- keyword store ----------------------------------------------------------------------------

TEST(StorageKwstore, EntriesRoundTripAndIncompleteTailIsDropped) {
    // The key of a keyword record is not part of its value. The caller passes it to the decoder,
    // which stores it in the entries, as the check of x->key shows.
    Buf key;
    vbuf_append(key.get(), "4670001-4670002");
    kwentry_t *a = kwentry_create();
    a->qeid_s = vb("1000000000000042");
    a->kw = vb(kBinary);
    a->source_out = vb("4670001");
    a->dest_out = vb("4670002");
    a->kw_out = vb("0A17");
    // 0 is a real answer here and must be written. The absent state is -1, which the empty entry
    // below comes back with.
    a->dlr = 0;
    a->sent_at = 1700000000;
    kwentry_t *b = kwentry_create();  // everything absent
    Buf rec;
    storage_pack_kwentry(rec.get(), a);
    storage_pack_kwentry(rec.get(), b);
    // Saved before the dangling field is added, since that field must be missing when the decoded
    // entries are packed again.
    const std::string two = rec.str();
    storage_packbuf(rec.get(), ZRP_KEY_ID, "dangling");
    pbuf_t *list = storage_unpack_kwstore_entries(rec.get()->ptr, vbuf_length(rec.get()), key.get());
    ASSERT_NE(list, nullptr);
    // The trailing ID field has no terminator behind it, so it does not become a third entry and
    // does not spoil the first two.
    ASSERT_EQ(pbuf_size(list), 2);
    auto *x = static_cast<kwentry_t *>(pbuf_getat(list, 0));
    auto *y = static_cast<kwentry_t *>(pbuf_getat(list, 1));
    EXPECT_EQ(text(x->key), "4670001-4670002");
    EXPECT_EQ(text(x->qeid_s), "1000000000000042");
    EXPECT_EQ(text(x->kw), kBinary);
    EXPECT_EQ(text(x->kw_out), "0A17");
    EXPECT_EQ(x->dlr, 0);
    EXPECT_EQ(x->sent_at, 1700000000);
    EXPECT_EQ(y->kw, nullptr);
    // These are the values for fields that were not in the record: -1 for the report wish and 0
    // for the time.
    EXPECT_EQ(y->dlr, -1);
    EXPECT_EQ(y->sent_at, 0);
    Buf again;
    storage_pack_kwentry(again.get(), x);
    storage_pack_kwentry(again.get(), y);
    EXPECT_EQ(again.str(), two);
    pbuf_free(list);
    // An empty record gives null and not an empty list, so callers have a single form of "no
    // entries" to test for.
    EXPECT_EQ(storage_unpack_kwstore_entries(two.data(), 0, key.get()), nullptr);
    // Cut before the terminator's key of the first entry: nothing complete.
    // Cut inside its value: the key was read, the entry is closed.
    const int xpos = static_cast<int>(two.find('X'));
    // The terminator is a key byte, four length bytes and the X. Going back five bytes from the X
    // therefore cuts just before the key.
    EXPECT_EQ(storage_unpack_kwstore_entries(two.data(), xpos - 5, nullptr), nullptr);
    // This cut keeps the key and the length but not the X, and that is enough to close the first
    // entry.
    list = storage_unpack_kwstore_entries(two.data(), xpos, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(pbuf_size(list), 1);
    pbuf_free(list);
    kwentry_free(a);
    kwentry_free(b);
}

// ---- queue information and connector state ---------------------------------------------------

TEST(StorageQeinfo, RoundTripAndRules) {
    for (const std::string &user : {std::string(""), std::string("carol"), kBinary}) {
        qeinfo_t q;
        qeinfo_init(&q);
        q.status = ZRP_STATUS_RELAYED;
        q.startsecs = 1700000000;
        vbuf_append2(&q.username, user.data(), static_cast<int>(user.size()));
        Buf rec;
        storage_pack_qeinfo(rec.get(), &q);
        qeinfo_t back;
        qeinfo_init(&back);
        // Old content shows that the decoder replaces the name and does not append to it.
        vbuf_append(&back.username, "old");
        ASSERT_EQ(storage_unpack_qeinfo(&back, rec.get()->ptr, vbuf_length(rec.get())), 0);
        EXPECT_EQ(back.status, ZRP_STATUS_RELAYED);
        EXPECT_EQ(back.startsecs, 1700000000);
        // An empty name is not written, so the record says nothing about it and the buffer is not
        // checked in that case.
        if (!user.empty()) {
            EXPECT_EQ(bytes(&back.username), user);
        }
        // Cut values fail; an unknown key ends decoding with success.
        EXPECT_EQ(storage_unpack_qeinfo(&back, rec.get()->ptr, 5), -1);
        // Key 7 is not one this record uses. The escape ends before the g, which is not a hex
        // digit, so the literal starts with the single byte 0x07.
        std::string more = rec.str() + "\x07garbage";
        EXPECT_EQ(storage_unpack_qeinfo(&back, more.data(), static_cast<int>(more.size())), 0);
        qeinfo_destroy(&back);
        qeinfo_destroy(&q);
    }
    // A null pointer is accepted by the packer and writes nothing.
    Buf none;
    storage_pack_qeinfo(none.get(), nullptr);
    EXPECT_EQ(vbuf_length(none.get()), 0);
}

// The state is a single int field under key 0, and it is left out when no flag is set. An empty
// record therefore has to decode as flags 0.
TEST(StorageConnectorState, RoundTripAndRules) {
    connectorstate_t cs{CONNECTORSTATE_FORCED_CLOSED};
    Buf rec;
    storage_pack_connectorstate(rec.get(), &cs);
    EXPECT_EQ(rec.str(), std::string("\x00\x01\x00\x00\x00", 5));
    // The 7 must be replaced by the stored 1. If the flags were combined instead, 7 would remain.
    connectorstate_t back{7};
    EXPECT_EQ(storage_unpack_connectorstate(rec.get()->ptr, vbuf_length(rec.get()), &back), 0);
    EXPECT_EQ(back.flags, 1);
    Buf empty;
    cs.flags = 0;
    storage_pack_connectorstate(empty.get(), &cs);
    EXPECT_EQ(vbuf_length(empty.get()), 0);
    back.flags = 7;
    // The counterpart of the empty packing above. A null pointer with length 0 is a valid record
    // and resets the flags.
    EXPECT_EQ(storage_unpack_connectorstate(nullptr, 0, &back), 0);
    EXPECT_EQ(back.flags, 0);
    EXPECT_EQ(storage_unpack_connectorstate(rec.get()->ptr, 3, &back), -1);
    // An unknown key ends decoding with success, and its value 1 must not end up in the flags.
    std::string other("\x05\x01\x00\x00\x00", 5);
    EXPECT_EQ(storage_unpack_connectorstate(other.data(), 5, &back), 0);
    EXPECT_EQ(back.flags, 0);
}

// ---- every record layout, byte for byte ------------------------------------------------
//
// The expected records below are written out field by field from the record
// layouts (little-endian integers, big-endian long keys and short-string
// lengths), not produced by the codec, so a layout error that a round trip
// would hide shows up here.  Each is then decoded from those bytes.

class Bytes {
public:
    // The append methods return the object itself, so that an expected record can be written as
    // one chain in field order.
    Bytes &raw(const std::string &s) {
        s_ += s;
        return *this;
    }
    Bytes &u8(unsigned v) {
        s_.push_back(static_cast<char>(v & 0xFF));
        return *this;
    }
    Bytes &le32(int64_t v) {
        // Takes the low byte first. The value is converted to unsigned before shifting, so
        // negative numbers give their two's complement bytes: -2 becomes FE FF FF FF.
        for (int i = 0; i < 4; ++i) u8(static_cast<unsigned>(static_cast<uint64_t>(v) >> (8 * i)));
        return *this;
    }
    Bytes &le64(int64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<unsigned>(static_cast<uint64_t>(v) >> (8 * i)));
        return *this;
    }
    // A field key: one byte below 255, else 0xFF and four big-endian bytes.
    Bytes &key(int k) {
        if (k < 255) return u8(static_cast<unsigned>(k));
        u8(0xFF);
        // Takes the high byte first, unlike the values: key 300 becomes FF 00 00 01 2C.
        for (int i = 3; i >= 0; --i) u8(static_cast<unsigned>(k >> (8 * i)));
        return *this;
    }
    Bytes &int_field(int k, int v) { return key(k).le32(v); }
    Bytes &time_field(int k, int64_t v) { return key(k).le64(v); }
    Bytes &long_string(int k, const std::string &v) { return key(k).le32(static_cast<int64_t>(v.size())).raw(v); }
    Bytes &short_string(int k, const std::string &v) {
        // The length goes in with its high byte first; u8 masks the second call down to the low
        // byte. A length of 300 gives 01 2C.
        return key(k).u8(static_cast<unsigned>(v.size() >> 8)).u8(static_cast<unsigned>(v.size())).raw(v);
    }
    // Option fields: key, type byte, value by type.
    Bytes &opt_int(int k, int v) { return key(k).u8(0).le32(v); }
    // An empty value still produces the key, the type byte and a zero length, because string
    // options are stored even when empty.
    Bytes &opt_string(int k, const std::string &v) { return key(k).u8(1).le32(static_cast<int64_t>(v.size())).raw(v); }
    Bytes &opt_time(int k, int64_t v) { return key(k).u8(2).le64(v); }
    Bytes &opt_int64(int k, int64_t v) { return key(k).u8(3).le64(v); }
    const std::string &str() const { return s_; }

private:
    std::string s_;
};

TEST(StorageLayout, QueueEntryRecord) {
    // The options are added out of order on purpose. The record starts with one group in ascending
    // key order, whatever order they were added in, and then holds NOTE, ORIGID, 300 and SUBJECT
    // in the order they were added.
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, ZRP_KEY_ID, "42");
    qe_option_add(qe, ZRP_KEY_NOTE, "holder first");
    qe_option_addint64(qe, ZRP_KEY_ORIGID, 5000000000LL);
    qe_option_addint(qe, 300, 7);  // a key beyond one byte
    qe_option_add2(qe, ZRP_KEY_MESSAGE_NOT_PERSISTED, "secret", 6);
    qe_option_add(qe, ZRP_KEY_SUBJECT, "");
    qe_option_addtime(qe, ZRP_KEY_ENDSECS, 20);
    qe_option_addint(qe, ZRP_KEY_PRIORITY, 0);  // skipped: only 1 and 2 are visited
    qe_option_add(qe, ZRP_KEY_MESSAGE, "m");
    qe_option_addint(qe, ZRP_KEY_SOURCEADDRTON, 1);
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "s");
    Buf rec;
    storage_pack_qe_record(rec.get(), "c", qe);
    // The ID, the unpersisted message and the priority of 0 are missing. MSGTYPE 1, STATUS 8 and
    // QPRIORITY 3 are present although the test did not set them, because a newly created entry
    // already has them.
    const std::string expect = Bytes()
                                   .raw(std::string("c\0", 2))
                                   .le32(0)  // reserved
                                   .opt_string(ZRP_KEY_SOURCEADDR, "s")
                                   .opt_int(ZRP_KEY_SOURCEADDRTON, 1)
                                   .opt_string(ZRP_KEY_MESSAGE, "m")
                                   .opt_int(ZRP_KEY_MSGTYPE, 1)
                                   .opt_int(ZRP_KEY_STATUS, 8)
                                   .opt_time(ZRP_KEY_ENDSECS, 20)
                                   .opt_int(ZRP_KEY_QPRIORITY, 3)
                                   .opt_string(ZRP_KEY_NOTE, "holder first")
                                   .opt_int64(ZRP_KEY_ORIGID, 5000000000LL)
                                   .opt_int(300, 7)
                                   .opt_string(ZRP_KEY_SUBJECT, "")
                                   .str();
    EXPECT_EQ(rec.str(), expect);
    qe_free0(qe);

    QE *back = qe_create_at(1);
    Buf name;
    ASSERT_EQ(storage_unpack_qe_record(expect.data(), static_cast<int>(expect.size()), name.get(), back), 0);
    EXPECT_EQ(name.str(), "c");
    EXPECT_STREQ(qe_option_get(back, ZRP_KEY_SOURCEADDR), "s");
    EXPECT_EQ(qe_option_getint(back, ZRP_KEY_SOURCEADDRTON, -1), 1);
    EXPECT_EQ(qe_option_gettime(back, ZRP_KEY_ENDSECS, -1), 20);
    EXPECT_EQ(zrp_oh_getint64(&back->oh, ZRP_KEY_ORIGID, 0), 5000000000LL);
    EXPECT_EQ(qe_option_getint(back, 300, -1), 7);
    EXPECT_STREQ(qe_option_get(back, ZRP_KEY_SUBJECT), "");
    EXPECT_STREQ(qe_id_s(back), "");  // the id comes from the store key
    qe_free0(back);
}

// Repeated holder options of one key (integers as well as texts) all come
// back from the store, in their order.
TEST(StorageLayout, RepeatedHolderOptionsSurviveTheStore) {
    // Holds the three options that a fresh entry has anyway, since the repacked record would
    // otherwise be longer than this one. The two MCC ints and the two NOTE texts are the repeated
    // keys under test; contrast MESSAGEIDIN, where a later value replaces the earlier one.
    const std::string rec = Bytes()
                                .raw(std::string("\0", 1))
                                .le32(0)
                                .opt_int(ZRP_KEY_MSGTYPE, 1)
                                .opt_int(ZRP_KEY_STATUS, 8)
                                .opt_int(ZRP_KEY_QPRIORITY, 3)
                                .opt_int(ZRP_KEY_MCC, 240)
                                .opt_int(ZRP_KEY_MCC, 241)
                                .opt_string(ZRP_KEY_NOTE, "a")
                                .opt_string(ZRP_KEY_NOTE, "b")
                                .str();
    QE *qe = qe_create_at(1);
    ASSERT_EQ(storage_unpack_qe_record(rec.data(), static_cast<int>(rec.size()), nullptr, qe), 0);
    Buf again;
    // A null name is packed like an empty one, as the single zero byte that starts the expected
    // record.
    storage_pack_qe_record(again.get(), nullptr, qe);
    EXPECT_EQ(again.str(), rec);
    qe_free0(qe);
}

TEST(StorageLayout, DeliveryReportRecord) {
    dlr_t *d = dlr_new();
    d->status = 0x11;
    d->flags = DLRF_SAVED;
    // The times, the address types and the delay count upwards with small different numbers, so
    // two swapped fields change the bytes.
    d->created = 1;
    d->expires = 2;
    d->expired = 3;
    d->submitted = 4;
    d->donets = 5;
    d->sourceaddr = xstrdup("a");
    typed_address_set(d->sourceaddrin, "b", 1, 2);
    d->destaddr = xstrdup("c");
    typed_address_set(d->destaddrin, "d", 3, 4);
    d->keyword = xstrdup("0k");
    d->keywordin = xstrdup("ki");
    d->connectorname = xstrdup("cn");
    d->route = xstrdup("r");
    d->xusername = xstrdup("x");
    d->dlraddress = xstrdup("da");
    d->dlrpid = xstrdup("dp");
    d->delay = {6, 7};
    d->parts = pbuf_create(4, 4, nullptr);
    pbuf_append(d->parts, xstrdup("p1"));
    pbuf_append(d->parts, xstrdup("p2"));
    d->remoteip = xstrdup("ip");
    zrp_option_add(&d->options, ZRP_KEY_IMSI, "9");
    Buf rec;
    storage_pack_dlr(rec.get(), d);
    // The header is two ints and five times, 2*4 + 5*8 = 48 bytes. The fields do not follow their
    // numbers: ton and npi come right behind their address, key 17 is repeated for each part, and
    // 19 precedes 18. Key 18 has to come last because it has no length and is followed by the
    // options themselves.
    const std::string expect = Bytes()
                                   .le32(0x11)
                                   .le32(DLRF_SAVED)
                                   .le64(1)
                                   .le64(2)
                                   .le64(3)
                                   .le64(4)
                                   .le64(5)
                                   .short_string(0, "a")
                                   .short_string(1, "b")
                                   .int_field(11, 1)
                                   .int_field(12, 2)
                                   .short_string(2, "c")
                                   .short_string(3, "d")
                                   .int_field(13, 3)
                                   .int_field(14, 4)
                                   .short_string(4, "0k")
                                   .short_string(5, "ki")
                                   .short_string(6, "cn")
                                   .short_string(7, "r")
                                   .short_string(8, "x")
                                   .short_string(9, "da")
                                   .short_string(10, "dp")
                                   .time_field(15, 6)
                                   .int_field(16, 7)
                                   .short_string(17, "p1")
                                   .short_string(17, "p2")
                                   .short_string(19, "ip")
                                   .key(18)
                                   .opt_string(ZRP_KEY_IMSI, "9")
                                   .str();
    // Compares the header constant with a literal 48, so a changed constant shows up here before
    // the comparison of the whole record.
    EXPECT_EQ(rec.str().substr(0, STORAGE_DLR_HEADER), expect.substr(0, 48));
    EXPECT_EQ(rec.str(), expect);

    dlr_t *back = dlr_new();
    ASSERT_EQ(storage_unpack_dlr(back, expect.data(), static_cast<int>(expect.size())), 0);
    expect_same_dlr(d, back);
    // Derived from the keyword "0k" during decoding; the expected record has no field for it.
    EXPECT_STREQ(back->keyword_without_0, "k");
    ASSERT_EQ(back->options.noptions, 1);
    EXPECT_EQ(back->options.options[0]->key, ZRP_KEY_IMSI);
    zavtest::store_dlr_free(back);
    zavtest::store_dlr_free(d);
}

TEST(StorageLayout, AddressTranslationRecord) {
    satentry_t *e = satentry_create();
    // The eight bytes all differ, so a wrong byte order can't go unnoticed: the record must start
    // with 08 and count down to 01.
    e->expire = 0x0102030405060708LL;
    e->origmessage_charset = 32;
    e->destfullname = vb("F");
    e->messageid = vb("M");
    e->destaddr = vb("O");
    e->origmessage = vb("Q");
    e->reference = vb("R");
    e->references = vb("S");
    e->route = vb("T");
    e->sat_sourceaddr = vb("U");
    e->sourceaddr = vb("V");
    e->sourcefullname = vb("W");
    e->subject = vb("X");
    e->username = vb("Y");
    Buf rec;
    // "D" and "P" are the destination and the pool name. They differ from the entry's own
    // destaddr, which is "O" and has a key of its own.
    storage_pack_sat(rec.get(), e, "D", "P");
    Bytes b;
    b.le64(0x0102030405060708LL).le32(32);
    // The position in this array is the field key, so D is key 0, P is key 5 and Y is key 13. The
    // packer writes the fields in ascending key order.
    const char *values[] = {"D", "F", "M", "O", "Q", "P", "R", "S", "T", "U", "V", "W", "X", "Y"};
    for (int k = 0; k < 14; ++k) b.long_string(k, values[k]);
    EXPECT_EQ(rec.str(), b.str());
    satentry_free(e);

    Buf pool, dest;
    satentry_t *back = storage_unpack_sat(b.str().data(), static_cast<int>(b.str().size()), pool.get(), dest.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->expire, 0x0102030405060708LL);
    EXPECT_EQ(back->origmessage_charset, 32);
    EXPECT_EQ(pool.str(), "P");
    EXPECT_EQ(dest.str(), "D");
    EXPECT_EQ(text(back->destaddr), "O");
    EXPECT_EQ(text(back->sat_sourceaddr), "U");
    EXPECT_EQ(text(back->username), "Y");
    satentry_free(back);
}

TEST(StorageLayout, KeywordSessionRecord) {
    storage_routing_t hooks{name_of, group_of, addout};
    storage_set_routing(&hooks);
    added.clear();
    kwsession_t *s = kwsession_create0();
    s->expires = 100;
    s->lifetime = 600;
    vbuf_append(&s->destaddr, "d");
    vbuf_append(&s->sourceaddr, "s");
    s->target = routetarget_create();
    s->target->lb = 1;
    s->target->username = xstrdup("u");
    static char out1[] = "out1";
    pbuf_append(s->target->outs, out1);
    pbuf_append(s->target->options, zrp_option_create_int(ZRP_KEY_PRIORITY, 1));
    Buf rec;
    storage_pack_kwsession(rec.get(), s);
    // The fields follow the header in the key order 0, 2, 4, 3, 1. Key 1 has no length and
    // introduces the options, so it stands at the end.
    const std::string expect = Bytes()
                                   .le64(100)
                                   .le32(600)
                                   .le32(1)
                                   .long_string(0, "d")
                                   .long_string(2, "s")
                                   .long_string(4, "u")
                                   .long_string(3, "out1")
                                   .key(1)
                                   .opt_int(ZRP_KEY_PRIORITY, 1)
                                   .str();
    EXPECT_EQ(rec.str(), expect);
    kwsession_destroy(s);

    // Decoding calls addout for the stored target name, so the routing hooks must still be
    // registered at this point.
    kwsession_t *back = storage_unpack_kwsession(expect.data(), static_cast<int>(expect.size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->expires, 100);
    EXPECT_EQ(back->lifetime, 600);
    EXPECT_EQ(back->target->lb, 1);
    EXPECT_EQ(bytes(&back->destaddr), "d");
    EXPECT_EQ(bytes(&back->sourceaddr), "s");
    EXPECT_STREQ(back->target->username, "u");
    EXPECT_EQ(added, std::vector<std::string>{"out1"});
    ASSERT_EQ(pbuf_size(back->target->options), 1);
    kwsession_destroy(back);
    // The hook table is a local variable, so it is unregistered before the test returns. The next
    // call must come second, since it deals with slots that are empty.
    storage_set_routing(nullptr);
    zavtest::fill_empty_hook_slots();
}

TEST(StorageLayout, KeywordStoreRecord) {
    kwentry_t *e = kwentry_create();
    e->qeid_s = vb("1");
    e->kw = vb("k");
    e->source_out = vb("s");
    e->dest_out = vb("d");
    e->kw_out = vb("o");
    e->dlr = 1;
    e->sent_at = 1700000000;
    Buf rec;
    storage_pack_kwentry(rec.get(), e);
    // The report wish and the time are stored as decimal text, not as binary integers, which is
    // why they appear as "1" and "1700000000". The field under key 0 with the value X closes the
    // entry.
    const std::string expect = Bytes()
                                   .long_string(1, "1")
                                   .long_string(163, "k")
                                   .long_string(2, "s")
                                   .long_string(8, "d")
                                   .long_string(64, "o")
                                   .long_string(19, "1")
                                   .long_string(95, "1700000000")
                                   .long_string(0, "X")
                                   .str();
    EXPECT_EQ(rec.str(), expect);
    kwentry_free(e);
    // An entry without report wish or time writes neither.
    kwentry_t *bare = kwentry_create();
    // The terminator is all that remains of an entry without values, so it still counts as an
    // entry when it is read back.
    Buf none;
    storage_pack_kwentry(none.get(), bare);
    EXPECT_EQ(none.str(), Bytes().long_string(0, "X").str());
    kwentry_free(bare);

    pbuf_t *list = storage_unpack_kwstore_entries(expect.data(), static_cast<int>(expect.size()), nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 1);
    auto *x = static_cast<kwentry_t *>(pbuf_getat(list, 0));
    EXPECT_EQ(text(x->qeid_s), "1");
    EXPECT_EQ(text(x->kw), "k");
    EXPECT_EQ(text(x->source_out), "s");
    EXPECT_EQ(text(x->dest_out), "d");
    EXPECT_EQ(text(x->kw_out), "o");
    EXPECT_EQ(x->dlr, 1);
    EXPECT_EQ(x->sent_at, 1700000000);
    pbuf_free(list);
}

// A terminator key that was read counts even when its value is cut: the
// entry's own fields were all read before it.
TEST(StorageLayout, KeywordStoreEntryClosedByACutTerminator) {
    // The terminator is present with its key and two of its four length bytes.
    const std::string rec = Bytes().long_string(1, "1").key(0).u8(1).u8(0).str();
    pbuf_t *list = storage_unpack_kwstore_entries(rec.data(), static_cast<int>(rec.size()), nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 1);
    EXPECT_EQ(text(static_cast<kwentry_t *>(pbuf_getat(list, 0))->qeid_s), "1");
    pbuf_free(list);
    // A key that is itself cut is no terminator.
    const std::string cut = Bytes().long_string(1, "1").key(0).str();
    // The key byte 0 is the last byte of the record here. A one-byte key needs a byte behind it,
    // so it is not read as a key and the entry stays open.
    EXPECT_EQ(storage_unpack_kwstore_entries(cut.data(), static_cast<int>(cut.size()), nullptr), nullptr);
}

TEST(StorageLayout, QueueInformationRecord) {
    qeinfo_t q;
    qeinfo_init(&q);
    q.status = ZRP_STATUS_DELIVERED;
    q.startsecs = 7;
    vbuf_append(&q.username, "u");
    Buf rec;
    storage_pack_qeinfo(rec.get(), &q);
    // The start time comes first, then the status and the user name. The delivered status is
    // stored as 1.
    const std::string expect =
        Bytes().time_field(ZRP_KEY_STARTSECS, 7).int_field(ZRP_KEY_STATUS, 1).long_string(ZRP_KEY_USERNAME, "u").str();
    EXPECT_EQ(rec.str(), expect);
    qeinfo_t back;
    qeinfo_init(&back);
    ASSERT_EQ(storage_unpack_qeinfo(&back, expect.data(), static_cast<int>(expect.size())), 0);
    EXPECT_EQ(back.status, ZRP_STATUS_DELIVERED);
    EXPECT_EQ(back.startsecs, 7);
    EXPECT_EQ(bytes(&back.username), "u");
    qeinfo_destroy(&back);
    qeinfo_destroy(&q);
}


}  // namespace

namespace {

// Captured from the entry layout these forms were first written with.
const char *const kSmppRecordHex =
    "736d70702d6f7574000000000002010b000000343637303030303030303103000100000004000100000008010b000000"
    "34363730303030303030320900010000000a00010000001001a00000006d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d"
    "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d"
    "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d"
    "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d130001"
    "000000160105000000616c69636519000100000022010a0000003139322e302e322e3130260108000000736d70702d6f"
    "75743b0107000000736d70702d696e3d00080000005d0000f153655e007b00000071000000000076000300000086010b"
    "000000343637303030303030303187010b0000003436373030303030303032dc01050000003430333132d30000000000";
// Written in the form of describe_option: key, type, state and deleted flag, then the text.
// "2:1:1:0=46700000001" is thus key 2, a string in state 1, not deleted. The bar separates the
// ordinary visit from the one that includes deleted options, where some items such as "32:0:1:0=0"
// still have flag 0.
const char *const kSmppVisitNew =
    "1:3:1:0=1000000000000042;2:1:1:0=46700000001;3:0:1:0=1;4:0:1:0=1;8:1:1:0=46700000002;9:0:1:0=1;1"
    "0:0:1:0=1;16:1:1:0=mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm;19:0:1:0=1;2"
    "2:1:1:0=alice;25:0:1:0=1;34:1:1:0=192.0.2.10;38:1:1:0=smpp-out;59:1:1:0=smpp-in;61:0:1:0=8;93:0:"
    "1:0=1700000000;94:0:1:0=123;113:0:1:0=0;118:0:1:0=3;134:1:1:0=46700000001;135:1:1:0=46700000002;"
    "220:1:1:0=40312;211:0:1:0=0;|5:-1:1:1=;14:1:1:1=;18:-1:1:1=;27:-1:1:1=;28:-1:1:1=;32:0:1:0=0;36:"
    "-1:1:1=;42:0:1:0=-1;64:-1:1:1=;95:2:1:1=-1;96:0:1:1=-2147483648;119:1:1:1=;133:-1:1:1=;191:-1:1:"
    "1=;192:-1:1:1=;201:-1:1:1=;";
// State 2 marks a saved option and 3 one that was changed afterwards, here keys 38, 61 and 211.
// The deleted keys 10 and 135 have moved behind the bar with flag 1 and keep their old text. Keys
// 1 and 34 remain in state 1.
const char *const kSmppVisitAfterSave =
    "1:3:1:0=1000000000000042;2:1:2:0=46700000001;3:0:2:0=1;4:0:2:0=1;8:1:2:0=46700000002;9:0:2:0=1;1"
    "6:1:2:0=mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm;19:0:2:0=1;22:1:2:0=ali"
    "ce;25:0:2:0=1;34:1:1:0=192.0.2.10;38:1:3:0=smpp-out-2;59:1:2:0=smpp-in;61:0:3:0=2;93:0:2:0=17000"
    "00000;94:0:2:0=123;113:0:2:0=0;118:0:2:0=3;134:1:2:0=46700000001;220:1:2:0=40312;211:0:3:0=8;|5:"
    "-1:1:1=;10:0:2:1=1;14:1:1:1=;18:-1:1:1=;27:-1:1:1=;28:-1:1:1=;32:0:1:0=0;36:-1:1:1=;42:0:1:0=-1;"
    "64:-1:1:1=;95:2:1:1=-1;96:0:1:1=-2147483648;119:1:1:1=;133:-1:1:1=;135:1:2:1=46700000002;191:-1:"
    "1:1=;192:-1:1:1=;201:-1:1:1=;";
// The export taken after the changes: it shows the new route and status and leaves out the two
// deleted options. The message is given as upper-case hex, so each letter m appears as 6D.
const char *const kSmppXml =
    "<qe>\n"
    " <id>1000000000000042</id>\n"
    " <sourceaddr>46700000001</sourceaddr>\n"
    " <sourceaddrton>1</sourceaddrton>\n"
    " <sourceaddrnpi>1</sourceaddrnpi>\n"
    " <destaddr>46700000002</destaddr>\n"
    " <destaddrton>1</destaddrton>\n"
    " <message encoding='hex'>6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6"
    "D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6"
    "D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6"
    "D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D6D</message>\n"
    " <dlr>1</dlr>\n"
    " <username>alice</username>\n"
    " <msgtype>1</msgtype>\n"
    " <remoteip>192.0.2.10</remoteip>\n"
    " <route>smpp-out-2</route>\n"
    " <connector>smpp-in</connector>\n"
    " <status>2</status>\n"
    " <startsecs>1700000000</startsecs>\n"
    " <startmsecs>123</startmsecs>\n"
    " <dcs>0</dcs>\n"
    " <qpriority>3</qpriority>\n"
    " <origsourceaddr>46700000001</origsourceaddr>\n"
    " <remoteport>40312</remoteport>\n"
    " <original_dcs>8</original_dcs>\n"
    " <holduntil>1700000000</holduntil>\n"
    "</qe>\n";

std::string hex_of(const std::string &s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Iterating as unsigned char keeps bytes from 0x80 up positive, so that the shift gives an
    // index from 0 to 15.
    for (unsigned char c : s) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Every option a visit hands out: key, type, state, deleted flag and text.
void describe_option(zrp_option_t *o, void *arg) {
    auto *out = static_cast<std::string *>(arg);
    int len = 0;
    const char *t = zrp_option_get2(o, &len);
    // For a deleted option the text is taken straight from its buffer. This is how the value that
    // it had before deletion gets into the expected visit strings.
    if (zrp_option_isdeleted(o)) t = vbuf_tostring(&o->vbuf), len = static_cast<int>(o->vbuf.len);
    *out += std::to_string(o->key) + ":" + std::to_string(o->valuetype) + ":" + std::to_string(o->state) + ":" +
            std::to_string(o->flags) + "=" + std::string(t != nullptr ? t : "", static_cast<size_t>(len)) + ";";
}

void mark_saved(zrp_option_t *o, void *) { zrp_option_setstate(o, ZRP_STATE_SAVED); }

std::string visit_all(QE *qe) {
    std::string s;
    // The last argument selects the visit: 0 for the ordinary options and 1 for the deleted ones.
    // Both write into the same string, with the bar in between.
    qe_foreach_option2(qe, describe_option, &s, 0);
    s += "|";
    qe_foreach_option2(qe, describe_option, &s, 1);
    return s;
}

}  // namespace

// The entry the SMPP intake queues, as every store, the export and a visit
// see it: the record bytes, the XML export and the states a writer leaves
// are fixed forms that other programs and earlier records rely on.
TEST(StorageLayout, SmppEntryFormsAreUnchanged) {
    QE *qe = zavtest::model_smpp_qe(1000000000000042LL);
    qe_option_replace(qe, ZRP_KEY_ROUTE, "smpp-out");  // a route remembered for it
    Buf rec;
    storage_pack_qe_record(rec.get(), "smpp-out", qe);
    // Compared as hex, so a mismatch prints readable text instead of raw bytes.
    EXPECT_EQ(hex_of(rec.str()), kSmppRecordHex);
    EXPECT_EQ(visit_all(qe), kSmppVisitNew);

    // A writer marks what it wrote; changes afterwards show as UPDATED, and
    // a deleted option stays visible to the deleted-options visit.
    qe_foreach_option(qe, mark_saved, nullptr);
    // The changes must follow the marking above. In the opposite order they would be marked as
    // saved as well, and the difference between states 2 and 3 would be lost.
    qe_option_replaceint(qe, ZRP_KEY_STATUS, ZRP_STATUS_INPROCESS);
    qe_option_replace(qe, ZRP_KEY_ROUTE, "smpp-out-2");
    qe_option_delete(qe, ZRP_KEY_DESTADDRNPI);
    qe_option_delete(qe, ZRP_KEY_ORIGDESTADDR);
    qe_option_replaceint(qe, ZRP_KEY_ORIGINAL_DCS, 8);
    EXPECT_EQ(visit_all(qe), kSmppVisitAfterSave);

    char *xml = nullptr;
    size_t xmllen = 0;
    FILE *fp = open_memstream(&xml, &xmllen);
    ASSERT_NE(fp, nullptr);
    queue_printxml(fp, qe);
    // The buffer and length from open_memstream are reliable after the stream has been closed or
    // flushed, so this has to come before xml is read. The buffer is then released with free.
    fclose(fp);
    EXPECT_EQ(std::string(xml, xmllen), kSmppXml);
    free(xml);

    // A copy keeps every value and state; its record is the same.
    QE *copy = qe_create_at(1);
    qe_copy_options(copy, qe);
    // The id is kept in members of the entry itself and is set here by hand. Without it the visit
    // strings would differ in their first item, key 1.
    copy->id_private = qe->id_private;
    snprintf(copy->id_s, sizeof copy->id_s, "%s", qe->id_s);
    EXPECT_EQ(visit_all(copy), kSmppVisitAfterSave);
    Buf a, b;
    storage_pack_qe_record(a.get(), "c", qe);
    storage_pack_qe_record(b.get(), "c", copy);
    EXPECT_EQ(a.str(), b.str());

    // And the record restores into an entry that packs the same bytes.
    QE *back = qe_create_at(1);
    // Each a.str() call makes a temporary string. It lives until the full expression ends, so the
    // pointer stays valid while the record is being decoded.
    ASSERT_EQ(storage_unpack_qe_record(a.str().data(), static_cast<int>(a.str().size()), nullptr, back), 0);
    Buf again;
    storage_pack_qe_record(again.get(), "c", back);
    EXPECT_EQ(again.str(), a.str());
    qe_free0(back);
    qe_free0(copy);
    qe_free0(qe);
}
