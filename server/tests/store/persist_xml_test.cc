// "zav.xml": every store exported from one spool and imported into an
// empty one gives the same records, field for field (binary bytes, control
// and Latin-1 characters, times after 2038, every optional field); the
// import stops at a record it cannot place; and hostile files (entities
// external or expanding, external subsets, deep nesting, broken XML) are
// refused without reading a file or touching the network.
#include "store/persist_xml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/list.h"
#include "store/dlr.h"
#include "store/dlr_db.h"
#include "store/dlr_file.h"
#include "store/kwsession.h"
#include "store/kwsession_db.h"
#include "store/qe_db.h"
#include "store/sat.h"
#include "store/sat_db.h"
#include "store/storage.h"
#include "support/fakeclock.h"
#include "support/hexstr.h"
#include "support/hook_standins.h"
#include "support/httppeer.h"
#include "support/spoolenv.h"
#include "support/tmpdir.h"

namespace {

using zavtest::SpoolEnv;
using zavtest::TmpDir;

constexpr time_t kStart = 1700000000;
// Above 2147483647, the largest signed 32-bit number, so a time squeezed through 32 bits on the
// way out or in would show up as a difference.
constexpr time_t kAfter2038 = 4102444800;

// The keyword table names the elements.
const bool kKeywords = (zrp_init_options(), true);

// ---- the engine as the stores see it -------------------------------------------------

struct Conn {
    const char *name;
};
Conn smsc1{"smsc1"}, smsc2{"smsc2"};

// The stores see a connector as an opaque pointer. It really points to a Conn, so code that looks
// inside must cast it back, as the routing hooks and conn_name do.
connector_t *conn(Conn &c) { return reinterpret_cast<connector_t *>(&c); }

// Export turns a connector into its name with the first hook, and import turns the name back into
// a connector with the last one. Names survive in the file where pointers could not.
const storage_routing_t kRouting = {
    [](const connector_t *c) { return reinterpret_cast<const Conn *>(c)->name; },
    nullptr,
    [](routetarget_t *t, const char *name, const char *) {
        for (Conn *c : {&smsc1, &smsc2}) {
            if (strcmp(c->name, name) == 0) return pbuf_append(t->outs, conn(*c));
        }
        // A name that matches neither connector adds nothing to the target and yields 0.
        return 0;
    },
};

std::string hex(const char *p, int len) { return zavtest::hexstr(std::string(p, static_cast<size_t>(len))); }

// Packs a record into a temporary buffer and copies it out by length, so zero bytes inside the
// packed form survive and two records can be compared as strings.
std::string packed(void (*pack)(vbuf_t *, const void *), const void *record) {
    vbuf_t v;
    vbuf_init0(&v);
    pack(&v, record);
    std::string out(vbuf_notnull(&v), static_cast<size_t>(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return out;
}

// A queue entry as text: every live option (key and bytes), hold-until
// time and attempts.
std::string dump_qe(QE *qe) {
    std::string out;
    // The callback has no captures, so the output string travels through the argument pointer. An
    // option with a null value is still listed, as its key with nothing after the equals sign.
    qe_foreach_option(
        qe,
        [](zrp_option_t *o, void *arg) {
            int len = 0;
            const char *t = zrp_option_get2(o, &len);
            *static_cast<std::string *>(arg) += std::to_string(o->key) + "=" + hex(t != nullptr ? t : "", len) + "\n";
        },
        &out);
    out += "holduntil=" + std::to_string(static_cast<long long>(qe->holduntil.tv_sec)) + "\n";
    out += "tries=" + std::to_string(qe->tries) + "\n";
    return out;
}

std::map<std::string, std::string> qe_seen;  // id -> dump

// Receives each entry that qe_db_loadall reads. It owns the entry, so it has to take the dump
// before freeing it.
int load_one(QE *qe, const char *, void *) {
    qe_seen[qe_id_s(qe)] = dump_qe(qe);
    qe_free0(qe);
    return 0;
}

// The import's counterpart of load_one: imported entries arrive here and are recorded in the same
// map, then freed. It returns 1 where load_one returns 0.
int queues_insert(QE *qe) {
    qe_seen[qe_id_s(qe)] = dump_qe(qe);
    qe_free0(qe);
    return 1;
}

const char *conn_name(const connector_t *c) { return reinterpret_cast<const Conn *>(c)->name; }

std::string dlr_record(const dlr_t *d) {
    return packed([](vbuf_t *v, const void *r) { storage_pack_dlr(v, static_cast<const dlr_t *>(r)); }, d);
}

// Every record of every store, keyed, as the codec stores it (queue
// entries as text: an imported option's value comes back as text).
struct Snapshot {
    // Queue entries and reports are keyed by id, translations by their translated source address,
    // and sessions by "source-destination". Test records need distinct keys, or one would hide
    // another.
    std::map<std::string, std::string> qe, dlr, sat, kwsession;
};

// ---- one spool with all four stores ---------------------------------------------------

class Stores {
public:
    // Brings up the four stores on a new spool. The clock, the routing and the engine hooks are
    // set before any store is opened, and each backend is chosen before its own init call.
    Stores() {
        zavtest::fakeclock_set(kStart);
        persistfiles = 1;
        persistdlrs = 1;
        storage_set_routing(&kRouting);
        qe_db_engine_t e{};
        e.connector_name = conn_name;
        e.load_one = load_one;
        // The list gets qe_free0 as its destructor, so it owns the entries put on it and frees
        // them when it is destroyed.
        orphans_ = list_create2(LISTTYPE_LL, nullptr, reinterpret_cast<list_destroy_func_t>(qe_free0), "orphans");
        e.orphans = orphans_;
        qe_db_set_engine(&e);
        persist_engine_t pe{};
        pe.queues_insert = queues_insert;
        persist_set_engine(&pe);
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
        qe_db_setbackend(BACKEND_LEVELDB);
        EXPECT_EQ(qe_db_init(), 0);
        dlr_db_setbackend(BACKEND_LEVELDB);
        EXPECT_EQ(dlr_init(), 0);
        EXPECT_EQ(dlr_import(1), 0);
        sat_db_setbackend(BACKEND_LEVELDB);
        EXPECT_EQ(satpool_createall(env_.conf("SATPOOL p <\nADDRESSRANGE=1000-1999\n>\n"), 1), 0);
        EXPECT_EQ(sat_db_loadall(), 0);
        kwsession_db_setbackend(BACKEND_LEVELDB);
        EXPECT_EQ(kwsessions_init(), 0);
        EXPECT_EQ(kwsessions_load(), 0);
    }
    // The stores are shut down while the hooks and the orphan list still exist; those go
    // afterwards. env_ is a member, so it is destroyed after this body and the spool is still
    // there during the shutdowns.
    ~Stores() {
        kwsessions_shutdown();
        satpools_shutdown();
        satpools_free();
        dlr_shutdown();
        qe_db_shutdown();
        list_destroy(orphans_);
        qe_db_set_engine(nullptr);
        persist_set_engine(nullptr);
        storage_set_routing(nullptr);
        zavtest::fill_empty_hook_slots();
        // These settings are process-wide. Every backend goes back to BACKEND_TC and the fake
        // clock to 0, so that later tests do not inherit them.
        for (auto f : {qe_db_setbackend, dlr_db_setbackend, sat_db_setbackend, kwsession_db_setbackend}) f(BACKEND_TC);
        zavtest::fakeclock_set(0);
    }

    list_t *orphans() { return orphans_; }

    // What every store holds now.  Keyword sessions are read after a
    // reopen of their store (the import only writes them).
    Snapshot snapshot(const std::vector<std::pair<std::string, std::string>> &pairs) {
        Snapshot s;
        qe_seen.clear();
        // Fills qe_seen through load_one. The orphans are then added by hand; they are dumped but
        // not freed, since the list still owns them.
        qe_db_loadall();
        list_foreach(
            orphans_, [](void *item, void *) { qe_seen[qe_id_s(static_cast<QE *>(item))] = dump_qe(static_cast<QE *>(item)); },
            nullptr);
        s.qe = qe_seen;
        // The lock is held for the whole walk. The callback returns 0 for each report, and the
        // walk goes on to the next.
        dlr_lock();
        dlr_idmap_walk(
            [](dlr_t *d, void *arg) {
                (*static_cast<std::map<std::string, std::string> *>(arg))[d->id] = dlr_record(d);
                return 0;
            },
            &s.dlr);
        dlr_unlock();
        satpool_t *pool = satpool_find("p");
        list_foreach(
            pool->list_expires,
            [](void *item, void *arg) {
                auto *e = static_cast<satentry_t *>(item);
                vbuf_t v;
                vbuf_init0(&v);
                // The destination address is taken from the list the entry belongs to, not from
                // the entry, whose own destaddr is a separate field that may be unset.
                storage_pack_sat(&v, e, vbuf_notnull(e->list->destaddr), "p");
                (*static_cast<std::map<std::string, std::string> *>(arg))[vbuf_notnull(e->sat_sourceaddr)] =
                    std::string(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
                vbuf_freeptr(&v);
            },
            &s.sat);
        kwsessions_shutdown();
        EXPECT_EQ(kwsessions_init(), 0);
        EXPECT_EQ(kwsessions_load(), 0);
        for (const auto &[src, dst] : pairs) {
            kwsession_t *k = kwsession_find(src.c_str(), dst.c_str());
            // A missing session is skipped here, so it shows up as a smaller map in the caller's
            // checks and not as a failure at this point.
            if (k == nullptr) continue;
            s.kwsession[src + "-" + dst] =
                packed([](vbuf_t *v, const void *r) { storage_pack_kwsession(v, static_cast<const kwsession_t *>(r)); },
                       k);
            // Gives back what kwsession_find handed out, once the packed copy has been made.
            kwsession_release(k);
        }
        return s;
    }

private:
    SpoolEnv env_;
    list_t *orphans_ = nullptr;
};

// ---- the records ------------------------------------------------------------------------

const std::string kBinary("\x00\x01\x1f\x7f\x80\xe9\xff<&'\"", 11);

void fill_stores(Stores &stores) {
    // Queue entries: every kind of value, and a minimal one.
    QE *full = qe_create_at(kStart);
    qe_option_add(full, ZRP_KEY_ID, "501");
    qe_option_add(full, ZRP_KEY_SOURCEADDR, "46700000001");
    qe_option_addint(full, ZRP_KEY_SOURCEADDRTON, 5);
    qe_option_add(full, ZRP_KEY_DESTADDR, "46700000002");
    // The length is passed because the first byte is zero; as a C string this value would be
    // empty.
    qe_option_add2(full, ZRP_KEY_MESSAGE, kBinary.data(), static_cast<int>(kBinary.size()));
    const char udh[] = "\x05\x00\x03\x07\x02\x01";
    int xlen = 0;
    // Six bytes are passed; the array has a seventh, the literal's terminator, which is not part
    // of the header.
    qe_update_udh(full, udh, &xlen, 6, 0);
    qe_option_add(full, ZRP_KEY_SUBJECT, "a\x01" "b");
    qe_option_add(full, ZRP_KEY_SOURCEFULLNAME, "Jos\xe9");
    qe_option_add(full, ZRP_KEY_DESTFULLNAME, "x & y < z");
    qe_option_addint(full, ZRP_KEY_DLR, 1);
    qe_option_addint(full, ZRP_KEY_QPRIORITY, 1);
    qe_option_addint(full, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    qe_option_addint(full, ZRP_KEY_STATUS, 9);
    // Too large for 32 bits, hence the 64-bit call.
    qe_option_addint64(full, ZRP_KEY_ORIGID, 5000000000LL);
    qe_option_add(full, ZRP_KEY_XUSERNAME, "alice");
    // No keyword exists for this key, so the export has to name the element by number, "num_250".
    qe_option_add(full, 250, "custom");
    EXPECT_EQ(qe_db_save(conn(smsc1), full, nullptr), 0);
    // The same entry, held in memory as an orphan (the store does not keep
    // hold-until times and attempts; the orphan queue does).
    qe_db_set_id(full, "503", 3);
    full->holduntil.tv_sec = kAfter2038;
    full->tries = 3;
    // The list takes ownership, which is why this entry is not freed here while the smaller one
    // below is.
    list_insert(stores.orphans(), full);
    QE *small = qe_create_at(kStart);
    qe_option_add(small, ZRP_KEY_ID, "502");
    qe_option_add(small, ZRP_KEY_DESTADDR, "123");
    qe_option_add(small, ZRP_KEY_MESSAGE, "hi");
    EXPECT_EQ(qe_db_save(conn(smsc2), small, nullptr), 0);
    qe_free0(small);

    // Pending reports: every field, and one with little.
    dlr_t *d = dlr_create();
    d->id = xstrdup("601");
    d->status = 0x11;
    // The status is shifted four bits up so that it shares the word with the two flags.
    d->flags = DLRF_FAKE | DLRF_CANCELLED | (ZRP_STATUS_FAILED << 4);
    d->created = kStart;
    d->expires = kAfter2038;
    // The times differ by one second each, so two fields swapped by the export or import would not
    // compare equal.
    d->expired = kAfter2038 + 1;
    d->submitted = kAfter2038 + 2;
    d->donets = kAfter2038 + 3;
    d->sourceaddr = xstrdup("111");
    typed_address_set(d->sourceaddrin, "0111", 1, 2);
    d->destaddr = xstrdup("222");
    typed_address_set(d->destaddrin, "0222", 3, 4);
    d->keyword = xstrdup("S\xe9");
    d->keywordin = xstrdup("C601");
    d->connectorname = xstrdup("smpp-in");
    d->route = xstrdup("r<&>");
    d->xusername = xstrdup("alice");
    d->dlraddress = xstrdup("333");
    d->dlrpid = xstrdup("64");
    d->remoteip = xstrdup("192.0.2.7");
    d->delay = {2, 500000};
    d->parts = pbuf_create(4, 4, nullptr);
    pbuf_append(d->parts, xstrdup("p1"));
    pbuf_append(d->parts, xstrdup("p2"));
    zrp_option_add(&d->options, ZRP_KEY_IMSI, "240011234567890");
    // The next option ends in the byte 01 and is added with a length, while this one is plain
    // text, so both kinds of value pass through the report's options.
    zrp_option_add2(&d->options, ZRP_KEY_ORIGINAL_CHARGE, "2*\x01", 3);
    EXPECT_EQ(dlr_import_record(d), 0);
    dlr_t *little = dlr_create();
    little->id = xstrdup("602");
    little->expires = kAfter2038;
    little->delay = {0, 0};
    EXPECT_EQ(dlr_import_record(little), 0);

    // Address translations: every text, binary original message.
    satpool_t *pool = satpool_find("p");
    // The first entry has every optional field set, the second only the common ones. Their
    // translated addresses, 1500 and 1501, lie inside the pool's range 1000-1999 and differ
    // because the snapshot uses them as keys.
    for (int i = 0; i < 2; ++i) {
        satentry_t *e = satentry_create();
        auto set = [](vbuf_t **f, const std::string &v) { vbuf_setvbuf(f, v.data(), static_cast<int>(v.size())); };
        set(&e->sourceaddr, "alice" + std::to_string(i));
        set(&e->sat_sourceaddr, std::to_string(1500 + i));
        set(&e->reference, "ref");
        set(&e->username, "al");
        set(&e->messageid, "m1");
        if (i == 0) {
            set(&e->route, "route");
            set(&e->references, "a b");
            set(&e->origmessage, kBinary);
            set(&e->sourcefullname, "Jos\xe9");
            set(&e->destfullname, "D & <F>");
            set(&e->subject, "a\x01" "b");
            set(&e->destaddr, "0700");
            e->origmessage_charset = 3;
        }
        e->expire = kAfter2038;
        vbuf_t dest;
        vbuf_init0(&dest);
        vbuf_append(&dest, "4670");
        EXPECT_EQ(sat_add_entry(pool, &dest, e, kStart), 0);
        // Only the destination buffer is freed here; the entry itself has gone into the pool.
        vbuf_freeptr(&dest);
    }

    // Keyword sessions: load balancing, user, two connectors, options.
    routetarget_t *t = routetarget_create();
    t->lb = 1;
    t->username = xstrdup("bob");
    pbuf_append(t->outs, conn(smsc1));
    pbuf_append(t->outs, conn(smsc2));
    pbuf_append(t->options, zrp_option_create_string(38, "abc", 3));
    pbuf_append(t->options, zrp_option_create_string(ZRP_KEY_CHARGE, "\xe9\x01", 2));
    // Counted from the fake clock, this session ends at 1700000000 + 500000000 = 2200000000, past
    // the 32-bit limit of 2147483647.
    kwsession_add("4670", "100", t, 500000000);  // expires after 2038
    // The target is freed right after the call, so the session must not rely on it afterwards.
    routetarget_free(t);
    routetarget_t *t2 = routetarget_create();
    pbuf_append(t2->outs, conn(smsc1));
    // Sixty seconds is enough because both Stores objects set the clock to kStart. By real time
    // the session would have run out long before the import.
    kwsession_add("4671", "100", t2, 60);
    routetarget_free(t2);
}

// Sessions are looked up pair by pair and not walked, so a session added in fill_stores needs its
// pair here to be compared.
const std::vector<std::pair<std::string, std::string>> kPairs = {{"4670", "100"}, {"4671", "100"}};

TEST(PersistXml, ExportThenImportGivesTheSameRecords) {
    TmpDir out;
    std::string file = out.file("zav.xml");
    Snapshot before;
    std::string text;
    {
        // The inner block destroys these stores and their spool before the import begins. The
        // exported file is in a directory declared outside the block, so it survives.
        Stores stores;
        fill_stores(stores);
        ASSERT_EQ(persist_exportxml(file.c_str()), 0);
        text = TmpDir::read(file);
        // An existing file is never overwritten.
        EXPECT_EQ(persist_exportxml(file.c_str()), -1);
        EXPECT_EQ(TmpDir::read(file), text);
        // Taken after the export, because the snapshot shuts down and reopens the session store.
        before = stores.snapshot(kPairs);
    }
    // Entries 501, 502 and the orphan 503. The size checks also keep the final comparisons from
    // passing on empty maps.
    ASSERT_EQ(before.qe.size(), 3u);
    ASSERT_EQ(before.dlr.size(), 2u);
    ASSERT_EQ(before.sat.size(), 2u);
    ASSERT_EQ(before.kwsession.size(), 2u);

    // The file as written.
    EXPECT_EQ(text.rfind("<zav>\n<qe>\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 7), "</zav>\n");
    // The message "hi" is expected in hex although it is plain text, while other text fields turn
    // to hex only for bytes such as 01 or E9.
    for (const char *line :
         {" <destaddr>123</destaddr>\n", " <message encoding='hex'>6869</message>\n",
          " <destfullname>x &amp; y &lt; z</destfullname>\n", " <subject encoding='hex'>610162</subject>\n",
          " <sourcefullname encoding='hex'>4A6F73E9</sourcefullname>\n", " <num_250>custom</num_250>\n",
          " <holduntil>4102444800</holduntil>\n", " <tries>3</tries>\n", " <dlrpid>64</dlrpid>\n",
          " <expires>4102444800</expires>\n", " <expire>4102444800</expire>\n", " <lb>1</lb>\n",
          " <key>38</key>\n <value encoding='hex'>616263</value>\n", " <out>smsc2</out>\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("&#x"), std::string::npos);  // no character references

    Snapshot after;
    {
        Stores stores;
        qe_seen.clear();
        ASSERT_EQ(persist_importxml_file(file.c_str()), 0);
        // Copied before the snapshot, which clears qe_seen and refills it from the store. The
        // import hands entries to queues_insert, so they would not be found there.
        std::map<std::string, std::string> inserted = qe_seen;
        after = stores.snapshot(kPairs);
        after.qe = inserted;  // entries go to the queues, not straight to the store
    }
    EXPECT_EQ(after.qe, before.qe);
    EXPECT_EQ(after.dlr, before.dlr);
    EXPECT_EQ(after.sat, before.sat);
    EXPECT_EQ(after.kwsession, before.kwsession);
}

// ---- records the import cannot place -----------------------------------------------------

class PersistXmlImport : public ::testing::Test {
protected:
    // Clears the record of the previous case first, so qe_seen afterwards holds only what this
    // import queued.
    int import(const std::string &xml) {
        qe_seen.clear();
        return persist_importxml_file(dir_.write("zav.xml", xml).c_str());
    }
    Stores stores_;
    TmpDir dir_;
};

TEST_F(PersistXmlImport, StopsAtARecordItCannotPlace) {
    struct Case {
        const char *name;
        std::string xml;
        // 1 means that the import stopped at a record it could not place; a different root element
        // gives 0 with nothing queued.
        int rc;
        // The ids that reached the queues. Where the import stops, entry 1 remains queued and
        // entry 2, after the bad record, is not reached.
        std::vector<std::string> queued;
    };
    const std::vector<Case> cases = {
        {"unknown pool", "<zav><qe><id>1</id></qe><sat><pool>nope</pool><destaddr>1</destaddr></sat>"
                         "<qe><id>2</id></qe></zav>",
         1, {"1"}},
        {"option without value", "<zav><qe><id>1</id></qe><keywordsession><sourceaddr>1</sourceaddr>"
                                 "<set><key>38</key></set></keywordsession><qe><id>2</id></qe></zav>",
         1, {"1"}},
        {"other root", "<nothing><qe><id>1</id></qe></nothing>", 0, {}},
        {"other elements ignored", "<zav><foo/><qe><id>1</id></qe></zav>", 0, {"1"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(import(c.xml), c.rc) << c.name;
        std::vector<std::string> ids;
        for (const auto &[id, dump] : qe_seen) ids.push_back(id);
        EXPECT_EQ(ids, c.queued) << c.name;
    }
}

TEST_F(PersistXmlImport, KeysAndValues) {
    // The test needs a key without a keyword, or the "num_250" form would not be what is
    // exercised.
    ASSERT_EQ(zrp_getkeyword(250), nullptr);
    ASSERT_EQ(import("<zav><qe><id>7</id><num_250>x</num_250><foo>y</foo><subject>a &amp; b &lt; c</subject>"
                     "<destfullname>Jos&#xE9;</destfullname><sourcefullname>&#x20AC;</sourcefullname>"
                     "<message encoding='hex'>00FF</message><keyword encoding='hex'>zz</keyword>"
                     "<holduntil>4102444800</holduntil><qpriority>1</qpriority></qe></zav>"),
              0);
    ASSERT_EQ(qe_seen.size(), 1u);
    const std::string &d = qe_seen["7"];
    // The values in a dump are hex, so the expected bytes are converted too. The closing newline
    // keeps a longer value with the same beginning from matching.
    auto has = [&](int key, const std::string &bytes) {
        return d.find(std::to_string(key) + "=" + hex(bytes.data(), static_cast<int>(bytes.size())) + "\n") !=
               std::string::npos;
    };
    EXPECT_TRUE(has(250, "x")) << d;
    EXPECT_TRUE(has(ZRP_KEY_SUBJECT, "a & b < c")) << d;
    EXPECT_TRUE(has(ZRP_KEY_DESTFULLNAME, "Jos\xe9")) << d;       // an older file's reference
    EXPECT_TRUE(has(ZRP_KEY_SOURCEFULLNAME, "\xe2\x82\xac")) << d;  // wider: stays UTF-8
    EXPECT_TRUE(has(ZRP_KEY_MESSAGE, std::string("\x00\xff", 2))) << d;
    EXPECT_TRUE(has(ZRP_KEY_QPRIORITY, "1")) << d;
    // The bad hex value costs only its own option: the import still returned 0 and the rest of the
    // entry arrived.
    EXPECT_EQ(d.find(std::to_string(ZRP_KEY_KEYWORD) + "="), std::string::npos) << d;  // not hex: dropped
    EXPECT_NE(d.find("holduntil=4102444800"), std::string::npos) << d;
}

// ---- hostile files ----------------------------------------------------------------------------

std::atomic<int> loader_calls{0};

// Takes the place of libxml2's loader for external entities. It counts each request and supplies
// no input, so an attempt is noticed without anything being opened.
xmlParserInputPtr counting_loader(const char *, const char *, xmlParserCtxtPtr) {
    ++loader_calls;
    return nullptr;
}

TEST_F(PersistXmlImport, HostileFilesAreRefusedUntouched) {
    zavtest::HttpPeer peer([](const zavtest::HttpRequest &) { return zavtest::HttpResponse{}; });
    std::string secret = dir_.write("secret.txt", "SECRET");
    std::string url = peer.url() + "/x";
    // The loader is global to libxml2, so the old one is saved here and restored at the end of the
    // test.
    xmlExternalEntityLoader saved = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(counting_loader);
    // Entity "a" has 10 characters and each following one refers to its predecessor ten times, so
    // "b" stands for 100 and "j", the tenth, for 10 to the power of 10. The file itself remains
    // small.
    std::string laughs = "<!DOCTYPE zav [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"";
        for (int k = 0; k < 10; ++k) laughs.append("&").append(1, static_cast<char>('a' + i - 1)).append(";");
        laughs += "\">";
    }
    laughs += "]><zav><qe><id>1</id><subject>&j;</subject></qe></zav>";
    std::string deep = "<zav><qe><id>1</id>";
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    for (int i = 0; i < 5000; ++i) deep += "</a>";
    deep += "</qe></zav>";
    std::string shallow_deep = "<zav><qe><id>1</id>";
    // Forty levels are within libxml2's own default depth limit, unlike the 5000 above, so this
    // case depends on a lower limit in the import.
    for (int i = 0; i < 40; ++i) shallow_deep += "<a>";
    for (int i = 0; i < 40; ++i) shallow_deep += "</a>";
    shallow_deep += "</qe></zav>";
    struct Case {
        const char *name;
        std::string xml;
    };
    const std::vector<Case> cases = {
        {"external file entity", "<!DOCTYPE zav [<!ENTITY x SYSTEM \"file://" + secret +
                                     "\">]><zav><qe><id>1</id><subject>&x;</subject></qe></zav>"},
        {"external network entity", "<!DOCTYPE zav [<!ENTITY x SYSTEM \"" + url +
                                        "\">]><zav><qe><id>1</id><subject>&x;</subject></qe></zav>"},
        {"parameter entity", "<!DOCTYPE zav [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><zav/>"},
        {"external subset", "<!DOCTYPE zav SYSTEM \"" + url + "\"><zav><qe><id>1</id></qe></zav>"},
        {"billion laughs", laughs},
        {"deep nesting", deep},
        {"nesting past the limit", shallow_deep},
        {"undeclared entity", "<zav><qe><id>1</id><subject>&x;</subject></qe></zav>"},
        {"control character reference", "<zav><qe><id>1</id><subject>a&#x1;b</subject></qe></zav>"},
        {"not well-formed", "<zav><qe><id>1</id></zav>"},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(import(c.xml), -1) << c.name;
        // The external subset case contains a complete entry, so an empty map shows that refusal
        // comes before anything is queued, not just that the return code is right.
        EXPECT_TRUE(qe_seen.empty()) << c.name;
    }
    // XInclude is not processed: the element is only an unknown one.
    EXPECT_EQ(import("<zav xmlns:xi='http://www.w3.org/2001/XInclude'><qe><id>1</id><subject><xi:include href='" +
                     secret + "' parse='text'/></subject></qe></zav>"),
              0);
    // The dump holds values in hex, so the secret has to be searched for in that form.
    EXPECT_EQ(qe_seen["1"].find(hex("SECRET", 6)), std::string::npos);
    // Covers all the cases above, the XInclude one too. The peer's count would also catch a
    // connection made without going through the loader.
    EXPECT_EQ(loader_calls.load(), 0);
    EXPECT_EQ(peer.connections(), 0);
    xmlSetExternalEntityLoader(saved);
    // A file that cannot be opened gives the same result as a refused one, -1.
    EXPECT_EQ(persist_importxml_file(dir_.file("missing.xml").c_str()), -1);
}

}  // namespace
