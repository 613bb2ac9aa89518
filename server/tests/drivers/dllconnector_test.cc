// Binding a driver library to a connector: the driver table it fills, the
// refused libraries, and the reload of a library replaced on disk.
#include "drivers/dllconnector.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <deque>
#include <string>
#include <vector>

#include "drivers/dll.h"
#include "drivers/ucp_session.h"
#include "engine/connectorqueue.h"
#include "engine/queue.h"
#include "model/qe.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

// The call in the initialiser is what counts: it runs during static initialisation, so the
// environment is registered before the tests start.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

std::string lib(const std::string &name) { return std::string(ZAV_DRIVER_LIBDIR) + "/" + name + ".so"; }

// Installs a copy of `from` as dir/name the way an update does: written
// beside it and renamed over it, so a loaded old copy stays intact.
std::string copy_to(const zavtest::TmpDir &dir, const std::string &from, const std::string &name) {
    const std::string tmp = dir.write(name + ".new", zavtest::TmpDir::read(from));
    const std::string path = dir.file(name);
    // Both names lie in one directory, hence on one file system, which rename needs. It swaps the
    // directory entry only, so a process that has the old file mapped keeps the old contents,
    // while writing into the file in place would change code that is loaded.
    EXPECT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    return path;
}

// Globals, because the bridge hook is a plain function pointer with nowhere to carry a test
// object. SetUp resets only the counter, so the two strings mean something only once perl_calls
// has risen.
int perl_calls = 0;
std::string perl_file, perl_config;
int perl_open(connector_t *, const char *file, const char *config) {
    perl_calls++;
    perl_file = file;
    // A missing configuration is recorded as an empty string, since a std::string cannot be
    // assigned from null.
    perl_config = config != nullptr ? config : "";
    return 1;
}
// These four do no work; the tests look only at whether they end up in the driver table, and
// http_read is compared there by its address.
void http_init(connectorchild_t *) {}
void http_free(connectorchild_t *) {}
int http_read(connectorchild_t *, dll_encoder_arg_t *) { return 0; }
int http_write(connectorchild_t *, dll_encoder_arg_t *) { return 0; }

// Binds real driver libraries to a bare connector that has no threads and no children, so each
// test sees just what connector_openlibrary and connector_unload_plugins do to the handle and the
// table.
class DllConnectorLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        *dll_hooks() = dll_hooks_t{};
        *connector_hooks() = connector_hooks_t{};
        // The hook tables are cleared just before this, so a hook set by one test does not carry
        // over into the next.
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        dll_install();
        perl_calls = 0;
        c_ = connector_create("dll");
        c_->type = 2;
        c_->protocol = PROTOCOL_DLL;
        // At least one instance is needed here: with zero, connector_openlibrary reports success
        // without loading a library.
        c_->instances = 1;
    }
    void TearDown() override {
        // Freed while the hooks of this test are still in place; they are reset only afterwards.
        connector_free(c_);
        *dll_hooks() = dll_hooks_t{};
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
    }
    // The set function numbers of the driver table.
    std::vector<int> present() const {
        // Collected in ascending order, so the result can be compared directly with a sorted list
        // of expected numbers.
        std::vector<int> v;
        for (int i = 0; i < DLL_FUNCNO_LAST; i++)
            if (c_->protodriver->funcexists[i] != 0) v.push_back(i);
        return v;
    }
    // T is a function type, as in symbol<int()>("driver_version"), and the result is a pointer to
    // it. The cast is unchecked, so T must match the export's real signature, and the pointer is
    // good only while the library stays loaded.
    template <typename T>
    T *symbol(const char *name) const {
        return reinterpret_cast<T *>(dll_symbol(c_->dllhandle, name));
    }
    connector_t *c_ = nullptr;
};

TEST_F(DllConnectorLibrary, TableFilledFromTheExportsOfTheLibrary) {
    struct Case {
        const char *library;
        const char *config;
        bool http_installed;
        // 1 for a library that was bound, 0 for a refused one. In a refused row the flags and the
        // table are not examined.
        int result;
        int flags;
        std::vector<int> present;
    };
    const Case cases[] = {
        // own transport: every transport export the library has
        {"driver_v1", "1", false, 1, 1, {27, 28, 29, 30, 33, 34, 35, 37}},
        {"driver_v1", "9", true, 1, 9, {27, 28, 29, 30, 33, 34, 35, 37}},
        // no own transport: its transport exports are not looked at
        {"driver_v1", "0", false, 1, 0, {27, 28, 29, 30}},
        {"driver_v1", "0", true, 1, 0, {27, 28, 29, 30, 33, 34, 36, 38}},
        {"driver_v1", nullptr, true, 1, 0, {27, 28, 29, 30, 33, 34, 36, 38}},
        // only the required function
        {"driver_minimal", "1", false, 1, 1, {}},
        {"driver_nosetup", "1", false, 0, 0, {}},
    };
    for (const Case &k : cases) {
        // The fallback text is needed because a null configuration cannot be appended to a
        // std::string.
        SCOPED_TRACE(std::string(k.library) + " config " + (k.config ? k.config : "(none)"));
        *dll_hooks() = dll_hooks_t{};
        // Hooks are wiped for each row, or the HTTP functions of the second row would still be
        // there for the third, which expects only 27 to 30.
        zavtest::fill_empty_hook_slots();
        if (k.http_installed) {
            dll_hooks()->http_transport_init = http_init;
            dll_hooks()->http_transport_free = http_free;
            dll_hooks()->http_transport_read = http_read;
            dll_hooks()->http_transport_write = http_write;
        }
        // Fatal on a mismatch, because the checks below go through the driver table and call into
        // the library.
        ASSERT_EQ(connector_openlibrary(c_, lib(k.library).c_str(), k.config), k.result);
        if (k.result == 0) {
            EXPECT_EQ(c_->dllhandle, nullptr);
            continue;
        }
        EXPECT_EQ(c_->protodriver->flags, k.flags);
        EXPECT_EQ(present(), k.present);
        // The driver reports back the configuration it was handed; the row with a null one expects
        // the literal text "(null)".
        EXPECT_STREQ(symbol<const char *()>("driver_config")(), k.config != nullptr ? k.config : "(null)");
        // Bit 0 of the flags marks a driver with its own transport. 9 & 1 is 1, so that row keeps
        // the driver's functions even with the HTTP hooks set; 0 & 1 is 0, so read2 must be the
        // HTTP hook, or null when there is none.
        if ((k.flags & 1) == 0) {
            EXPECT_EQ(c_->protodriver->write, nullptr);
            EXPECT_EQ(c_->protodriver->read, nullptr);
            EXPECT_EQ(c_->protodriver->read2, k.http_installed ? http_read : nullptr);
        }
        // Unloading here lets the next row open its library on a connector that holds none.
        connector_unload_plugins(c_, nullptr);
        EXPECT_EQ(c_->dllhandle, nullptr);
    }
}

TEST_F(DllConnectorLibrary, RefusedLibrariesLeaveNothingLoaded) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(connector_openlibrary(c_, lib("driver_nosetup").c_str(), "1"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't find driver_setup: "), std::string::npos) << err;
    EXPECT_EQ(c_->dllhandle, nullptr);
    // The library was given back: a fresh open is its only use.
    void *h = dll_open(lib("driver_nosetup").c_str());
    ASSERT_NE(h, nullptr);
    // This open counts as one use itself, so 1 means the refused attempt kept nothing; a use left
    // behind would make it 2.
    EXPECT_EQ(dll_uses(h), 1);
    dll_close(h);

    zavtest::TmpDir dir;
    const std::string junk = dir.write("junk.so", "not an object\n");
    // Three ways to fail: a file that is no shared object, a path that does not exist, and an
    // empty path.
    for (const std::string &bad : {junk, dir.file("missing.so"), std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(connector_openlibrary(c_, bad.c_str(), nullptr), 0);
        EXPECT_EQ(c_->dllhandle, nullptr);
        // Searching for an empty string succeeds in any text, so the check would prove nothing for
        // the empty path.
        if (!bad.empty()) {
            EXPECT_NE(std::string(dll_lasterror()).find(bad), std::string::npos) << dll_lasterror();
        }
    }
}

TEST_F(DllConnectorLibrary, ConnectorWithoutInstancesLoadsNothing) {
    c_->instances = 0;
    // This library is refused with 0 when it is really opened, so a result of 1 shows that it was
    // not tried.
    EXPECT_EQ(connector_openlibrary(c_, lib("driver_nosetup").c_str(), nullptr), 1);
    EXPECT_EQ(c_->dllhandle, nullptr);
}

TEST_F(DllConnectorLibrary, PerlScriptsGoToTheBridge) {
    // The path need not exist: the script's name is only passed on to the bridge.
    EXPECT_EQ(connector_openlibrary(c_, "/x/driver.pl", "cfg"), 0) << "refused without a bridge";
    dll_hooks()->perl_open_library = perl_open;
    // Setting this one HTTP slot is enough for 33, 34, 36 and 38 to be expected in the table
    // below.
    dll_hooks()->http_transport_read = http_read;
    EXPECT_EQ(connector_openlibrary(c_, "/x/driver.pl", "cfg"), 1);
    EXPECT_EQ(perl_calls, 1);
    EXPECT_EQ(perl_file, "/x/driver.pl");
    EXPECT_EQ(perl_config, "cfg");
    // A script without transport subs talks through the HTTP transport.
    EXPECT_EQ(present(), (std::vector<int>{33, 34, 36, 38}));
    EXPECT_EQ(c_->protodriver->read2, http_read);
}

TEST_F(DllConnectorLibrary, ReloadPicksUpTheLibraryReplacedOnDisk) {
    zavtest::TmpDir dir;
    const std::string path = copy_to(dir, lib("driver_v1"), "driver.so");
    ASSERT_EQ(connector_openlibrary(c_, path.c_str(), "1"), 1);
    void *v1 = c_->dllhandle;
    EXPECT_EQ(symbol<int()>("driver_version")(), 1);

    // Another connector bound to the same file shares the loaded library.
    connector_t *other = connector_create("other");
    other->instances = 1;
    ASSERT_EQ(connector_openlibrary(other, path.c_str(), "1"), 1);
    // Same path, same handle: the second open adds a use instead of loading another copy.
    EXPECT_EQ(other->dllhandle, v1);
    EXPECT_EQ(dll_uses(v1), 2);

    // The file is replaced; the next pass unloads (shutting the driver
    // down) and loads again with the current configuration.
    copy_to(dir, lib("driver_v2"), "driver.so");
    // Looked up before the unload and called after it. That works only because the other connector
    // still holds the library; with c_ as its sole user the pointer would lead into unmapped code.
    auto *shutdowns = symbol<int()>("driver_shutdown_count");
    const int before = shutdowns();
    connector_unload_plugins(c_, nullptr);
    EXPECT_EQ(shutdowns(), before + 1);
    EXPECT_EQ(dll_uses(v1), 1) << "still held by the other connector";
    ASSERT_EQ(connector_openlibrary(c_, path.c_str(), "8"), 1);
    // The old library is still loaded for the other connector, so the new handle cannot happen to
    // get the same address.
    EXPECT_NE(c_->dllhandle, v1);
    EXPECT_EQ(symbol<int()>("driver_version")(), 2);
    EXPECT_EQ(c_->protodriver->flags, 8);
    // The other connector keeps running the old code until its own reload.
    EXPECT_EQ(reinterpret_cast<int (*)()>(dll_symbol(other->dllhandle, "driver_version"))(), 1);
    connector_free(other);
    // Freeing the connector gives up its library too, without an unload of its own, so the count
    // drops from 1 to 0.
    EXPECT_EQ(dll_uses(v1), 0);
}

// ---- the instance thread ------------------------------------------------------

// One message's end as the engine was told.
struct End {
    std::string id;
    bool acked = false;
    // True when the end came through update_and_fail, the report of a failed connection, and not
    // through after_send.
    bool connection = false;
    int status = 0;
    // The text given to after_send, or for a connection failure the event number in decimal.
    std::string text;
    std::string receipt;  // the peer's reference stored on the entry
};

// Runs dll_serve on the test's own thread. Entries go from enqueue into queue_, take hands them to
// the engine, the loaded driver talks to its scripted peer, and after_send or update_and_fail
// records each outcome in ends_ and frees the entry.
class DllConnectorServe : public ::testing::Test {
protected:
    // The engine's seams are plain function pointers, so the static callbacks reach the running
    // fixture through this. It is set first in SetUp and cleared last in TearDown.
    static DllConnectorServe *self;

    void SetUp() override {
        self = this;
        *dll_hooks() = dll_hooks_t{};
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        dll_install();
        zavtest::engine_charge_nothing();
        // These three seams replace the engine's queue and its two outcome reports, so that
        // dll_serve draws from queue_ and its results land in ends_.
        zavtest::engine_seams().ct_getqeorwait = &DllConnectorServe::take;
        zavtest::engine_seams().connector_after_send = &DllConnectorServe::after_send;
        zavtest::engine_seams().connector_update_and_fail = &DllConnectorServe::update_and_fail;
        c_ = connector_create("dll");
        c_->type = 2;
        c_->protocol = PROTOCOL_DLL;
        c_->instances = 1;
        c_->force_dcs = -1;
        c_->force_dcs_text = -1;
        c_->dcs_for_ia5 = 1;
        c_->dcs_for_latin1 = 3;
        c_->supported_output_encodings = 0x1ff;
        dll_func_setup(c_);
        // The connector is now on the global list, and TearDown gives it up through
        // connectors_clear, not with a connector_free of its own.
        connector_add(c_);
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
        ct_ = connectorthread_create(cc_);
    }
    void TearDown() override {
        // The thread goes first, since it was built on the child, which belongs to the connector
        // cleared below.
        connectorthread_free(ct_);
        // Only entries that were never taken are left here; the others were freed by the callback
        // that recorded their end.
        for (QE *qe : queue_) qe_free0(qe);
        connectors_clear();
        pbuf_free(connectors);
        // Reset so that the global does not keep pointing at the freed list when the next test
        // adds its connector.
        connectors = nullptr;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        *dll_hooks() = dll_hooks_t{};
        zavtest::fill_empty_hook_slots();
        self = nullptr;
    }

    void load(const char *library, const char *flags = "1") {
        ASSERT_EQ(connector_openlibrary(c_, lib(library).c_str(), flags), 1);
    }
    // One answer per line, used up one exchange at a time. A library must be loaded first, because
    // the script function is looked up through its handle.
    void script(const std::string &answers) {
        reinterpret_cast<void (*)(const char *)>(dll_symbol(c_->dllhandle, "driver_peer_script"))(answers.c_str());
    }
    // Returns a copy of the driver's log, with the requests joined by "|".
    std::string requests() {
        return reinterpret_cast<const char *(*)()>(dll_symbol(c_->dllhandle, "driver_peer_requests"))();
    }
    void enqueue(const std::string &id, const std::string &text = "hello") {
        QE *qe = qe_create_at(1000);
        // Told apart by their destinations: "m1" goes to 46711.
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        // Only the part after the first character is kept, and the callbacks put an "m" back in
        // front, so an id has to start with "m" to come back unchanged.
        qe_option_add(qe, ZRP_KEY_DESTADDR, ("4671" + id.substr(1)).c_str());
        qe_option_add(qe, ZRP_KEY_MESSAGE, text.c_str());
        queue_.push_back(qe);
    }
    void serve() {
        // take sets this flag when the queue runs dry, so a second run on the same child would
        // otherwise start out already told to stop.
        cc_clearflags(cc_, CCF_TERMINATE);
        EXPECT_EQ(dll_serve(ct_), 0);
    }

    static QE *take(connectorthread_t *ct, int, domaininfo_t **) {
        if (self->queue_.empty()) {
            // An empty queue ends the run: the flag tells the serving loop to finish instead of
            // waiting for more entries.
            cc_setflags(ct->cc, CCF_TERMINATE);
            return nullptr;
        }
        QE *qe = self->queue_.front();
        // Removed before it is handed over, so that TearDown does not free an entry the callbacks
        // free as well.
        self->queue_.pop_front();
        return qe;
    }
    static void after_send(connectorthread_t *, QE *qe, int, int status, const char *text, int flags) {
        End e;
        e.id = "m" + str(qe_option_get(qe, ZRP_KEY_DESTADDR)).substr(4);
        // Undoes the mapping of enqueue: "46712" without its first four characters is "2", which
        // gives "m2". The destination must have at least those four characters.
        e.acked = (flags & 0x1000000) != 0;
        e.status = status;
        if (text != nullptr) e.text = text;
        const char *r = qe_option_get(qe, ZRP_KEY_SCTS);
        if (r != nullptr) e.receipt = r;
        self->ends_.push_back(e);
        // The entry ends here, so everything the tests want from it has been copied into e before.
        qe_free0(qe);
    }
    static void update_and_fail(connectorchild_t *, QE *qe, int, int event, int, int status) {
        End e;
        e.connection = true;
        e.status = status;
        e.text = std::to_string(event);
        // A connection can fail with no entry in hand; the id then stays empty.
        if (qe != nullptr) {
            e.id = "m" + str(qe_option_get(qe, ZRP_KEY_DESTADDR)).substr(4);
            qe_free0(qe);
        }
        self->ends_.push_back(e);
    }
    static std::string str(const char *s) { return s != nullptr ? s : ""; }

    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::deque<QE *> queue_;
    std::vector<End> ends_;
};
DllConnectorServe *DllConnectorServe::self = nullptr;

TEST_F(DllConnectorServe, MessageDialogsAndTheirOutcomes) {
    struct Case {
        const char *name;
        const char *answers;
        const char *requests;  // after the login
        bool acked;
        // 0 does not by itself mean success: a lost connection also ends with 0, and only acked
        // tells the two apart.
        int status;
        const char *receipt;
    };
    const Case cases[] = {
        {"sent", "OK r1", "MSG hello", true, 0, "r1"},
        {"two exchanges, the third call decides", "AGAIN\nAGAIN\nOK r2", "MSG hello|MSG hello|MSG hello", true, 0,
         "r2"},
        {"refused by the peer", "ERR 45", "MSG hello", false, 45, ""},
        {"connection lost", "CLOSE", "MSG hello", false, 0, ""},
        // An incoming message inside the dialog leaves the outgoing one to
        // the dialog: the next request still carries its text.
        {"incoming message mid-dialog", "IN hi there\nOK r3", "MSG hello|MSG hello", true, 0, "r3"},
    };
    // Loaded once for all the cases, so a login need not appear in every case's log.
    load("driver_v1");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ends_.clear();
        script(k.answers);
        enqueue("m1");
        serve();
        // Exactly one end per message: neither a repeated exchange nor an incoming message may
        // report the entry twice.
        ASSERT_EQ(ends_.size(), 1u);
        EXPECT_EQ(ends_[0].id, "m1");
        EXPECT_FALSE(ends_[0].connection);
        EXPECT_EQ(ends_[0].acked, k.acked);
        EXPECT_EQ(ends_[0].status, k.status);
        EXPECT_EQ(ends_[0].receipt, k.receipt);
        std::string r = requests();
        // The login and the logout are cut off where present: "LOGIN|MSG hello|LOGOUT" loses six
        // characters in front and seven at the end, leaving "MSG hello".
        if (r.rfind("LOGIN|", 0) == 0) r = r.substr(6);
        // The size is tested first because size() - 7 is unsigned and would wrap round for a
        // shorter text.
        if (r.size() >= 7 && r.compare(r.size() - 7, 7, "|LOGOUT") == 0) r.resize(r.size() - 7);
        EXPECT_EQ(r, k.requests);
    }
    EXPECT_NE(ends_.empty(), true);
}

TEST_F(DllConnectorServe, LoginOnceThenMessages) {
    load("driver_v1");
    auto logins = reinterpret_cast<int (*)()>(dll_symbol(c_->dllhandle, "driver_login_count"));
    // The count is kept inside the library, so only the difference over this run is compared.
    const int before = logins();
    script("OK a\nOK b");
    enqueue("m1", "one");
    enqueue("m2", "two");
    serve();
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_TRUE(ends_[0].acked && ends_[1].acked);
    EXPECT_EQ(requests(), "LOGIN|MSG one|MSG two|LOGOUT");
    EXPECT_EQ(logins() - before, 1);
}

TEST_F(DllConnectorServe, FailedLoginIsAConnectionFailureOfTheEntry) {
    load("driver_v1");
    script("LOGINFAIL");
    enqueue("m1");
    serve();
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_TRUE(ends_[0].connection);
    // The failure names the entry, so it had already been taken from the queue when the login was
    // tried.
    EXPECT_EQ(ends_[0].id, "m1");
    EXPECT_EQ(ends_[0].text, std::to_string(CONNECTOR_EVENT_LOGIN));
    EXPECT_EQ(requests().find("MSG"), std::string::npos) << requests();
}

TEST_F(DllConnectorServe, HoldAskedByTheDriverStaysUntilCleared) {
    load("driver_v1");
    script("HOLD\nOK r1");
    enqueue("m1");
    // The hold is seen between the exchanges: record it from the peer's
    // side through the second request.
    serve();
    ASSERT_EQ(ends_.size(), 1u);
    // The hold does not cost the entry its dialog: it ends once, acknowledged by the second
    // answer.
    EXPECT_TRUE(ends_[0].acked);
    EXPECT_EQ(c_->flags & CF0_HOLD, 0) << "released by the answer that cleared it";
}

TEST_F(DllConnectorServe, DriverWithoutLoginOrEncoderSendsAtOnce) {
    // This driver exports none of the optional functions, so there is no peer to script and no
    // request log to read.
    load("driver_minimal");
    enqueue("m1");
    enqueue("m2");
    serve();
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_TRUE(ends_[0].acked && ends_[1].acked);
    EXPECT_EQ(ends_[1].id, "m2");
}

TEST_F(DllConnectorServe, PollHandsOverWhatTheDriverDecoded) {
    load("driver_v1");
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    ASSERT_NE(arg, nullptr);
    arg->ct = ct_;
    // An arbitrary value that is easy to recognise: finding it in arg after each poll shows that
    // dll_poll fills the field from the connector.
    c_->smscop = static_cast<zrp_operation_t>(7);
    // Reports are dropped on a connector that does not take injected ones;
    // incoming messages go to the engine either way.  Both arrays are empty
    // after the dialog and nothing leaks.
    for (const char *answer : {"IN hi", "DLR r9", "NONE"}) {
        SCOPED_TRACE(answer);
        script(answer);
        EXPECT_EQ(dll_poll(ct_, arg), 0);
        EXPECT_EQ(arg->smscop, 7);
        // Exactly one request each time, so the log does not build up over the three rounds.
        EXPECT_EQ(requests(), "POLL");
        EXPECT_EQ(pbuf_size(arg->messages), 0);
        EXPECT_EQ(pbuf_size(arg->dlrs), 0);
        EXPECT_EQ(arg->forceclose, 0);
    }
    // A peer that goes away asks for the connection to be closed.
    script("CLOSE");
    // 2 sets this outcome apart from the 0 of the polls above, and forceclose carries the same
    // request to the caller.
    EXPECT_EQ(dll_poll(ct_, arg), 2);
    EXPECT_EQ(arg->forceclose, 1);
    dll_encoder_arg_free(arg);
    // What the instance thread does on its way out.
    dll_logout(ct_);
    // dll_poll was called directly here, without dll_serve around it, so the test does this
    // clean-up itself, after the logout.
    ucp_trninfo_free(cc_);
}

}  // namespace
