// Legacy "key: value" lines both ways, the XML export elements, the walk
// that loads the legacy spool tree and the daily cleanup of that tree.
#include "store/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

#include "store/dlr.h"
#include "store/dlr_db.h"
#include "store/dlr_file.h"
#include "store/sat.h"
#include "store/sat_db.h"
#include "support/hook_standins.h"
#include "support/spoolenv.h"

namespace {

// One buffer serves all the string parses, so each successful call has to replace what the last
// one left. A match needs the whole key followed by a colon and a space.
TEST(PersistParse, LinesAndKeys) {
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(persist_parsestring("route: abc", "route", &v), 1);
    EXPECT_STREQ(vbuf_tostring(&v), "abc");
    // "rout" is a prefix of the key in the line, "routes" is longer than the key asked for, and
    // the third line lacks the space after the colon. Each returns 0.
    EXPECT_EQ(persist_parsestring("route: abc", "rout", &v), 0);
    EXPECT_EQ(persist_parsestring("routes: abc", "route", &v), 0);
    EXPECT_EQ(persist_parsestring("route:abc", "route", &v), 0);
    // An empty value still counts as a match. The buffer held "abc" before this call, so the empty
    // result also shows that the old content is overwritten and not appended to.
    EXPECT_EQ(persist_parsestring("route: ", "route", &v), 1);
    EXPECT_STREQ(vbuf_tostring(&v), "");
    vbuf_freeptr(&v);

    struct {
        const char *line;
        int ok;
        // What the target must hold afterwards. In the failing rows it is 7, the value set before
        // the call, because a failed parse leaves the target alone.
        long long value;
    } numbers[] = {
        {"n: 42", 1, 42},          {"n: 0x1f", 1, 31},  {"n: 010", 1, 8},         {"n: -3", 1, -3},
        {"n:", 0, 7},              {"n: x", 0, 7},      {"m: 5", 0, 7},           {"n: 99999999999", 0, 7},
    };
    for (const auto &c : numbers) {
        SCOPED_TRACE(c.line);
        int i = 7;
        // The prefix picks the base: 0x1f is 16 + 15 = 31 and 010 is octal 8. 99999999999 does not
        // fit an int and is refused, not cut down to its low bits.
        EXPECT_EQ(persist_parseint(c.line, "n", &i), c.ok);
        EXPECT_EQ(i, c.value);
    }
    int64_t big = 0;
    EXPECT_EQ(persist_parseint64("n: 99999999999", "n", &big), 1);
    EXPECT_EQ(big, 99999999999LL);
    // 4102444800 is above 2147483647, so this passes only when the value goes through more than 32
    // signed bits.
    time_t t = 0;
    EXPECT_EQ(persist_parsetime("expires: 4102444800", "expires", &t), 1);
    EXPECT_EQ(t, 4102444800);
}

TEST(PersistWriters, ElementsAndEscaping) {
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_t hex, latin, plain;
    vbuf_init0(&hex);
    vbuf_init0(&latin);
    vbuf_init0(&plain);
    vbuf_append(&hex, "hi");
    // The byte E9 is not ASCII, which turns the whole value into hex: J, o, s and E9 become
    // 4A6F73E9. Markup characters in plain text are escaped as entities instead.
    vbuf_append(&latin, "Jos\xE9");
    vbuf_append(&plain, "a&b<c");
    // Zero, the empty string and the null pointer write no element at all, so the expected text
    // begins with the "n" element.
    persist_appendxml_int(&out, "zero", 0);
    persist_appendxml_int(&out, "n", -5);
    persist_appendxml_time(&out, "t", 4102444800);
    persist_appendxml_string(&out, "empty", "");
    persist_appendxml_string(&out, "none", nullptr);
    persist_appendxml_vbuf(&out, "s", &plain);
    persist_appendxml_vbuf(&out, "l", &latin);
    persist_appendxml_vbuf_hex(&out, "h", &hex);
    EXPECT_EQ(std::string(vbuf_tostring(&out)),
              " <n>-5</n>\n <t>4102444800</t>\n <s>a&amp;b&lt;c</s>\n <l encoding='hex'>4A6F73E9</l>\n"
              " <h encoding='hex'>6869</h>\n");
    for (vbuf_t *v : {&out, &hex, &latin, &plain}) vbuf_freeptr(v);
}

TEST(PersistLines, Writers) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_t buf, empty;
    vbuf_init0(&buf);
    vbuf_init0(&empty);
    vbuf_append(&buf, "xyz");
    // The last argument is a length: -1 takes the whole string, 2 cuts "abcdef" to "ab", and 0
    // writes no line even though the string has text. A null string writes no line either.
    persist_appendstring(&v, "a", "abc", -1);
    persist_appendstring(&v, "b", "abcdef", 2);
    persist_appendstring(&v, "c", "abc", 0);
    persist_appendstring(&v, "d", nullptr, -1);
    persist_appendvbuf(&v, "e", &buf);
    persist_appendvbuf(&v, "f", &empty);
    // Unlike the XML integer writer, the line writer keeps a zero: "g: 0" is expected in the
    // output.
    persist_appendint(&v, "g", 0);
    persist_appendint(&v, "h", -7);
    persist_appendtime(&v, "i", 4102444800);
    EXPECT_EQ(std::string(vbuf_tostring(&v)), "a: abc\nb: ab\ne: xyz\ng: 0\nh: -7\ni: 4102444800\n");
    // What is written reads back.
    time_t t = 0;
    EXPECT_EQ(persist_parsetime("i: 4102444800", "i", &t), 1);
    EXPECT_EQ(t, 4102444800);
    for (vbuf_t *b : {&v, &buf, &empty}) vbuf_freeptr(b);
}

TEST(PersistWriters, FileWritersAndOptionBlocks) {
    FILE *fp = tmpfile();
    persist_export_int64(fp, "a", 5000000000LL);
    persist_export_int(fp, "b", 0);
    persist_export_int(fp, "c", 3);
    persist_export_time(fp, "d", 4102444800);
    persist_export_string(fp, "e", "x<y");
    persist_export_string(fp, "f", "");
    // The literal is split because a hex escape takes every hex digit that follows; joined up,
    // "\x01b" would be the single byte 1B.
    persist_export_string(fp, "g", "a\x01" "b");
    // The stream was just written, and C requires a repositioning call before it may be read.
    rewind(fp);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, n), " <a>5000000000</a>\n <c>3</c>\n <d>4102444800</d>\n <e>x&lt;y</e>\n"
                                   " <g encoding='hex'>610162</g>\n");
    // An option's value comes out in hex even when it is plain text: "abc" gives 616263.
    zrp_option_t *o = zrp_option_create_string(38, "abc", 3);
    vbuf_t out;
    vbuf_init0(&out);
    persist_appendxml_option(&out, o);
    EXPECT_EQ(std::string(vbuf_tostring(&out)),
              " <set>\n <key>38</key>\n <value encoding='hex'>616263</value>\n </set>\n");
    vbuf_freeptr(&out);
    zrp_option_free(o);
}

TEST(PersistText, CodePointsBackToBytes) {
    struct Case {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"ascii", "abc", "abc"},
        {"latin-1 characters", "Jos\xc3\xa9 \xc3\xbf", "Jos\xe9 \xff"},
        {"wider characters stay UTF-8", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"control characters", std::string("a\x00\x01", 3), std::string("a\x00\x01", 3)},
    };
    for (const Case &c : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        // The length is passed, and the result is compared by length, because one case has a zero
        // byte in the middle. Characters up to U+00FF shrink to one byte (C3 A9 becomes E9);
        // U+20AC has no single byte and keeps its three.
        persist_codepoints_to_bytes(c.in.data(), static_cast<int>(c.in.size()), &v);
        EXPECT_EQ(std::string(vbuf_notnull(&v), static_cast<size_t>(vbuf_length(&v))), c.out) << c.name;
        vbuf_freeptr(&v);
    }
}

// ---- the spool walk ------------------------------------------------------------------

struct QueueFile {
    std::string dir, name;
    dirinfo_t *node;
};
// The loader hook gets no context argument, so it records into this global. SetUp empties it,
// since it outlives a single test.
std::vector<QueueFile> queue_files;

// Returns 2 and not 1, so that a total from persist_load shows the hook's results being added up
// and not merely the files being counted.
int record_queue_file(const char *dirname, const char *filename, dirinfo_t *node) {
    queue_files.push_back({dirname, filename, node});
    return 2;
}

class PersistSpool : public ::testing::Test {
protected:
    void SetUp() override {
        queue_files.clear();
        persistfiles = 1;
        persist_engine_t e{};
        e.queues_loadfile = record_queue_file;
        persist_set_engine(&e);
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
        dirinfo_init();
    }
    // The engine hooks, cleanup timing, directory tree and persistfiles are process-wide, so they
    // are put back here for the next test.
    void TearDown() override {
        persist_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        persist_cleanup_reset();
        dirinfo_clear();
        persistfiles = 1;
    }
    std::string spool(const std::string &name) { return env_.spoolfile(name); }
    std::string put(const std::string &name, const std::string &content = "x") {
        return env_.write("spool/" + name, content);
    }
    // Moves both the access and the modification time back. The assertion needs a void function
    // and, when it fails, leaves only this helper, not the calling test.
    static void age(const std::string &path, time_t secs) {
        struct timeval tv[2];
        tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - secs;
        tv[0].tv_usec = tv[1].tv_usec = 0;
        ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
    }

    // As a fixture member it is built before SetUp and destroyed after TearDown, so the spool
    // outlasts the resets there.
    zavtest::SpoolEnv env_;
};

TEST_F(PersistSpool, LoadHandsEachFileToItsStore) {
    dlr_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(dlr_init(), 0);
    sat_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(satpool_createall(env_.conf("SATPOOL p <\nADDRESSRANGE=1000-1999\n>\n"), 1), 0);

    put("qe-0.dat");  // directly in the spool directory: never loaded
    put("misc/qe-1.dat");
    put("misc/dlr-55.dat", "destaddr: 5\n");
    put("misc/other.dat");
    put("qe/000/000/000/qe-2.dat");
    put("qe/000/000/000/body-2.dat");
    put("qe/000/000/000/qe-3.dat.bad");
    put("dlr/000/000/000/dlr-4711.dat", "destaddr: 1\nkeyword: S1\n");
    put("dlr/000/000/000/dlr-4712.dat.bad", "destaddr: 1\n");
    put("leveldb/qe-9.dat");
    std::string sat = put("sat/p/000/000/000/sat-1.dat",
                          "poolname: p\ndestaddr: 4670\nsourceaddr: alice\nsat: 1500\nusername: al\nexpire: " +
                              std::to_string(time(nullptr) + 3600) + "\n");

    EXPECT_EQ(persist_load(), 4);  // two queue files, two entries each
    ASSERT_EQ(queue_files.size(), 2u);
    // Keyed by file name, so the checks below do not depend on the order in which the walk found
    // the files.
    std::map<std::string, QueueFile> byname;
    for (const QueueFile &q : queue_files) byname[q.name] = q;
    EXPECT_EQ(byname["qe-1.dat"].dir, spool("misc"));
    EXPECT_EQ(byname["qe-1.dat"].node, nullptr);
    EXPECT_EQ(byname["qe-2.dat"].dir, spool("qe/000/000/000"));
    // Files in the hashed tree come with their directory node, while one from "misc" comes with
    // null. The ".bad" file in the same directory is not part of the node's count.
    dirinfo_t *leaf = byname["qe-2.dat"].node;
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->count, 2);  // qe-2 and body-2
    // Three steps up from 000/000/000 must reach the base node of the queue tree.
    EXPECT_EQ(dirinfo_get_parent(dirinfo_get_parent(dirinfo_get_parent(leaf))), dirinfo_find(DIRINFO_BASE_QE));

    // Reports wait for the store's import; the SAT entry is in its pool.
    EXPECT_EQ(dlr_load_pending(), 2);
    ASSERT_EQ(dlr_import(1), 0);
    for (const char *id : {"55", "4711"}) {
        dlr_t *d = dlr_extractbyid(id);
        EXPECT_NE(d, nullptr) << id;
        dlr_release(d);
    }
    // A file whose record was taken over is deleted; the ".bad" one was skipped and stays.
    EXPECT_FALSE(env_.exists(spool("dlr/000/000/000/dlr-4711.dat")));
    EXPECT_TRUE(env_.exists(spool("dlr/000/000/000/dlr-4712.dat.bad")));
    EXPECT_FALSE(env_.exists(sat));
    EXPECT_EQ(list_size(satpool_find("p")->list_expires), 1);
    EXPECT_TRUE(env_.exists(spool("qe-0.dat")));

    // The stores and backend choices are global as well, so they are shut down and set back to
    // BACKEND_TC here.
    satpools_shutdown();
    satpools_free();
    sat_db_setbackend(BACKEND_TC);
    dlr_shutdown();
    dlr_db_setbackend(BACKEND_TC);
}

TEST_F(PersistSpool, WalkOrder) {
    for (const char *d : {"a/x", "kwsession/000", "z", "leveldb/sub"}) put(std::string(d) + "/f");
    std::vector<std::string> order;
    persistinfo_t pi{};
    pi.filetype = PI_NONE;
    // A lambda that captures cannot become a plain function pointer. The static pointer lets
    // prefunc reach the local vector without a capture.
    static std::vector<std::string> *seen;
    seen = &order;
    pi.prefunc = [](persistinfo_t *, const char *path) -> void * {
        seen->push_back(path);
        return nullptr;
    };
    persist_recurse(&pi, env_.spool().c_str());
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], env_.spool());
    // "a" was created first and sorts first, so finding "kwsession" here shows that the walk
    // singles it out.
    EXPECT_EQ(order[1], spool("kwsession"));  // before its siblings
    for (const std::string &d : order) EXPECT_EQ(d.find("leveldb"), std::string::npos) << d;
}

TEST_F(PersistSpool, CleanupRemovesWhatWasLeftBehind) {
    std::string old_qe = put("qe/000/000/000/qe-old.dat");
    std::string new_qe = put("qe/000/000/000/qe-new.dat");
    // Eleven and nine days lie on either side of the age limit for queue files. Below, 20 and 40
    // days do the same for dlr_in.
    age(old_qe, 11 * 86400);
    age(new_qe, 9 * 86400);
    ASSERT_EQ(mkdir(spool("qe/000/000/001").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(spool("qe/000/000/002").c_str(), 0700), 0);
    // Both directories are empty; the one aged two hours is to be removed and the fresh one kept.
    age(spool("qe/000/000/001"), 7200);
    std::string in_20 = put("dlr_in/000/000/000/dlr-1.dat");
    std::string in_40 = put("dlr_in/000/000/000/dlr-2.dat");
    age(in_20, 20 * 86400);
    age(in_40, 40 * 86400);

    persistfiles = 0;
    // This call must not use up the daily run either, because the next one, made right after it,
    // is expected to do the work.
    persist_cleanup();  // spool files not in use: nothing happens
    EXPECT_TRUE(env_.exists(old_qe));
    persistfiles = 1;

    persist_cleanup();
    EXPECT_FALSE(env_.exists(old_qe));
    EXPECT_TRUE(env_.exists(new_qe));
    EXPECT_FALSE(env_.exists(spool("qe/000/000/001")));
    EXPECT_TRUE(env_.exists(spool("qe/000/000/002")));
    EXPECT_TRUE(env_.exists(in_20));
    EXPECT_FALSE(env_.exists(in_40));

    // Within a day nothing runs again.
    std::string later = put("qe/000/000/000/qe-later.dat");
    // Old enough to be deleted, so its survival can come only from the once-a-day rule. After the
    // reset the same file goes.
    age(later, 11 * 86400);
    persist_cleanup();
    EXPECT_TRUE(env_.exists(later));
    persist_cleanup_reset();
    persist_cleanup();
    EXPECT_FALSE(env_.exists(later));
}

}  // namespace
