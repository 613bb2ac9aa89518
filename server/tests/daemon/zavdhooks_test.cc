// zavd's start-up wires every hook that some module provides.
//
// The lower layers reach the higher ones only through hook tables filled at
// start-up (zavd_install_hooks).  An entry nobody fills silently switches a
// feature off (a user's ROUTE was never used that way), so this checks the
// real start-up against what the modules provide:
//
//  - every hook table of the sources is known here (a table added later
//    fails the test until it is listed);
//  - every module's X_install() (found in the headers, called through the
//    program's own symbol table, so one that zavd does not even link fails)
//    is run alone on empty tables: each entry it fills is provided, and must
//    be filled after zavd's start-up;
//  - an entry named after a function that some header declares (the
//    provider's usual name) must be filled after zavd's start-up too, unless
//    it is listed below with the reason it stays empty.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/periodic.h"
#include "daemon/zavdrun.h"
#include "daemon/zrpserver.h"
#include "drivers/dllconnector.h"
#include "drivers/smpp_session.h"
#include "drivers/ucp_session.h"
#include "engine/acl.h"
#include "engine/connector.h"
#include "engine/connectorconv.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/dlrreceipt.h"
#include "engine/throttle.h"
#include "plugin/httpplugin.h"
#include "plugin/plugin.h"
#include "store/dlr.h"
#include "store/dlr_cancel.h"
#include "store/dlr_db.h"
#include "store/kwstore.h"
#include "store/persist.h"
#include "store/qe_db.h"
#include "store/sat.h"
#include "store/service.h"
#include "store/storage.h"
#include "web/httpadmin.h"
#include "web/httpsend.h"
#include "web/httpserver.h"
#include "web/smtpserver.h"

namespace {

namespace fs = std::filesystem;

const std::string kSources = std::string(ZAV_TEST_DATADIR) + "/../../src";

using Bytes = std::vector<unsigned char>;

// A hook table as raw pointer-sized slots, read and written through the
// module's own accessors.
struct Table {
    std::string name;  // the type's name in the headers
    size_t size = 0;
    std::function<Bytes()> read;
    std::function<void(const Bytes &)> write;
};

template <class T>
Bytes bytes_of(const T &t) {
    Bytes b(sizeof(T));
    memcpy(b.data(), &t, sizeof(T));
    return b;
}

template <class T>
T value_of(const Bytes &b) {
    T t{};
    memcpy(static_cast<void *>(&t), b.data(), sizeof(T));
    return t;
}

// A table the module hands out for filling in place.
template <class T>
Table in_place(const char *name, T *(*get)(void)) {
    return {name, sizeof(T), [get] { return bytes_of(*get()); },
            [get](const Bytes &b) { memcpy(static_cast<void *>(get()), b.data(), sizeof(T)); }};
}

// A table the module copies in and out.
template <class T>
Table copied(const char *name, void (*get)(T *), void (*set)(const T *)) {
    return {name, sizeof(T),
            [get] {
                T t{};
                get(&t);
                return bytes_of(t);
            },
            [set](const Bytes &b) {
                T t = value_of<T>(b);
                set(&t);
            }};
}

template <class T>
Table copied(const char *name, const T *(*get)(void), void (*set)(const T *)) {
    return {name, sizeof(T), [get] { return bytes_of(*get()); },
            [set](const Bytes &b) {
                T t = value_of<T>(b);
                set(&t);
            }};
}

// A hook that is a single function behind a setter.
template <class F>
Table single(const char *name, F (*get)(void), void (*set)(F)) {
    return {name, sizeof(F), [get] { return bytes_of(get()); }, [set](const Bytes &b) { set(value_of<F>(b)); }};
}

using periodic_pair_t = std::pair<xlog_callback_t, periodic_rotate_func_t>;
periodic_pair_t periodic_get() {
    periodic_pair_t p{};
    periodic_get_child_hooks(&p.first, &p.second);
    return p;
}
void periodic_set(periodic_pair_t p) { periodic_set_child_hooks(p.first, p.second); }
using extract_t = dlr_t *(*)(dlrfindarg_t *, const char *, int);

std::vector<Table> all_tables() {
    return {
        in_place("dll_hooks_t", dll_hooks),
        in_place("zavd_hooks_t", zavd_hooks),
        in_place("httpserver_handlers_t", httpserver_handlers),
        in_place("httpplugin_hooks_t", httpplugin_hooks),
        in_place("plugin_lang_hooks_t", plugin_lang_hooks),
        in_place("plugin_group_hooks_t", plugin_group_hooks),
        in_place("httpsend_hooks_t", httpsend_hooks),
        in_place("httpadmin_hooks_t", httpadmin_hooks),
        in_place("smtpserver_hooks_t", smtpserver_hooks),
        in_place("smpp_hooks_t", smpp_hooks),
        in_place("ucp_hooks_t", ucp_hooks),
        in_place("connector_user_hooks_t", connector_user_hooks),
        in_place("connector_credit_hooks_t", connector_credit_hooks),
        in_place("connector_protocol_hooks_t", connector_protocol_hooks),
        in_place("connector_modem_hooks_t", connector_modem_hooks),
        in_place("connectorconv_hooks_t", connectorconv_hooks),
        in_place("connectorplugin_hooks_t", connectorplugin_hooks),
        in_place("connectorqueue_hooks_t", connectorqueue_hooks),
        in_place("connectorroute_hooks_t", connectorroute_hooks),
        in_place("connectorsend_hooks_t", connectorsend_hooks),
        in_place("dlrreceipt_hooks_t", dlrreceipt_hooks),
        copied("dlr_engine_t", dlr_get_engine, dlr_set_engine),
        copied("dlr_cancel_engine_t", dlr_cancel_get_engine, dlr_cancel_set_engine),
        copied("kwstore_hooks_t", kwstore_get_hooks, kwstore_set_hooks),
        copied("persist_engine_t", persist_get_engine, persist_set_engine),
        copied("qe_db_engine_t", qe_db_get_engine, qe_db_set_engine),
        copied("sat_hooks_t", sat_get_hooks, sat_set_hooks),
        copied("service_engine_t", service_get_engine, service_set_engine),
        copied("storage_routing_t", storage_get_routing, storage_set_routing),
        single("periodic_set_child_hooks", periodic_get, periodic_set),
        single("throttle_set_user_hook", throttle_get_user_hook, throttle_set_user_hook),
        single("dlr_db_set_extract", dlr_db_get_extract, dlr_db_set_extract),
    };
}

// Entries named after a declared function that stay empty, and why.
const std::map<std::string, std::string> kLeftEmpty = {
};

// ---- the sources ----------------------------------------------------------------------------

using Groups = std::vector<std::string>;

// Every match of a PCRE2 pattern in text: the groups (0 is the whole
// match; an unset group is "").
std::vector<Groups> matches(const char *pattern, const std::string &text, uint32_t options = 0) {
    std::vector<Groups> out;
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code *re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &err, &off, nullptr);
    if (re == nullptr) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return out;
    }
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    PCRE2_SIZE at = 0;
    while (at <= text.size()) {
        const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, md, nullptr);
        if (rc <= 0) break;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        Groups g;
        for (int i = 0; i < rc; i++)
            g.push_back(ov[2 * i] == PCRE2_UNSET ? std::string() : text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        out.push_back(std::move(g));
        at = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return out;
}

std::string without_comments(std::string text) {
    for (size_t at = text.find("//"); at != std::string::npos; at = text.find("//", at)) {
        const size_t end = text.find('\n', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return text;
}

std::vector<std::string> headers() {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(kSources))
        if (e.path().extension() == ".h") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Member {
    std::string name;
    bool array = false;
};

// Every struct of the headers that holds mostly function pointers, except
// the stores' backend operation tables (*_ops_t, chosen by configuration,
// never filled by a higher layer): its members in order.
std::map<std::string, std::vector<Member>> hook_structs() {
    std::map<std::string, std::vector<Member>> out;
    // Names of function pointer types and of function types.
    std::set<std::string> fnptr_types, fn_types;
    for (const std::string &h : headers()) {
        const std::string text = without_comments(read_file(h));
        for (const Groups &g : matches(R"(typedef [^;()]*\(\s*\*\s*(\w+_t)\s*\)\s*\()", text)) fnptr_types.insert(g[1]);
        for (const Groups &g : matches(R"(typedef [^;()]*?\b(\w+_t)\s*\()", text)) fn_types.insert(g[1]);
    }
    for (const std::string &h : headers()) {
        const std::string text = without_comments(read_file(h));
        for (const Groups &def : matches(R"(typedef struct (\w+) \{(.*?)\n\} \1;)", text, PCRE2_DOTALL)) {
            const std::string &name = def[1];
            if (name.size() > 6 && name.compare(name.size() - 6, 6, "_ops_t") == 0) continue;
            std::vector<Member> members;
            int fns = 0;
            std::stringstream body(def[2]);
            std::string decl;
            while (std::getline(body, decl, ';')) {
                if (decl.find_first_not_of(" \n\t") == std::string::npos) continue;
                const auto fn = matches(R"(\(\s*\*\s*(\w+)\s*(\[[^\]]*\])?\s*\))", decl);
                if (!fn.empty()) {
                    members.push_back({fn[0][1], fn[0].size() > 2 && !fn[0][2].empty()});
                    fns++;
                    continue;
                }
                // A function type behind a typedef counts as one too.
                const auto plain = matches(R"((\w+)\s*(\[[^\]]*\])?\s*$)", decl);
                if (plain.empty()) continue;
                members.push_back({plain[0][1], plain[0].size() > 2 && !plain[0][2].empty()});
                const auto type = matches(R"(^\s*(?:const\s+)?(\w+)\s*(\*?))", decl);
                if (!type.empty() && ((fnptr_types.count(type[0][1]) && type[0][2].empty()) ||
                                      (fn_types.count(type[0][1]) && !type[0][2].empty())))
                    fns++;
            }
            if (!members.empty() && fns * 5 >= static_cast<int>(members.size()) * 3) out[name] = members;
        }
    }
    return out;
}

// Names of the functions the headers declare (a declaration starts at the
// beginning of a line).
std::set<std::string> declared_functions() {
    std::set<std::string> out;
    for (const std::string &h : headers()) {
        const std::string text = without_comments(read_file(h));
        for (const Groups &g : matches(R"(^(?!typedef|static|#)(?:const |unsigned |struct )*\w+[ \*]+(\w+)\s*\()", text,
                                       PCRE2_MULTILINE))
            out.insert(g[1]);
    }
    return out;
}

// The X_install(void) functions the headers declare.
std::vector<std::string> install_functions() {
    std::set<std::string> out;
    for (const std::string &h : headers())
        for (const Groups &g : matches(R"(\bvoid (\w+_install)\(void\);)", without_comments(read_file(h))))
            out.insert(g[1]);
    return {out.begin(), out.end()};
}

// Slot names of a table: a struct's members in order, an array taking the
// slots the other members leave; a hook behind a setter is numbered.
std::vector<std::string> slot_names(const Table &t, const std::map<std::string, std::vector<Member>> &structs) {
    const size_t slots = t.size / sizeof(void *);
    auto it = structs.find(t.name);
    if (it == structs.end()) {
        std::vector<std::string> out;
        for (size_t i = 0; i < slots; i++) out.push_back("function #" + std::to_string(i + 1));
        return out;
    }
    const std::vector<Member> &members = it->second;
    const size_t arrays = std::count_if(members.begin(), members.end(), [](const Member &m) { return m.array; });
    const size_t scalars = members.size() - arrays;
    std::vector<std::string> out;
    for (const Member &m : members) {
        if (!m.array) {
            out.push_back(m.name);
            continue;
        }
        const size_t n = arrays == 1 && slots > scalars ? slots - scalars : 0;
        for (size_t i = 0; i < n; i++) out.push_back(m.name + "[" + std::to_string(i) + "]");
    }
    return out;
}

bool slot_set(const Bytes &b, size_t i) {
    void *p = nullptr;
    memcpy(&p, b.data() + i * sizeof(void *), sizeof(void *));
    return p != nullptr;
}

// ---- the fixture ----------------------------------------------------------------------------

class ZavdHooks : public ::testing::Test {
protected:
    void SetUp() override {
        tables_ = all_tables();
        for (const Table &t : tables_) saved_.push_back(t.read());
    }
    // Whatever the test did, the process keeps the tables it had.
    void TearDown() override {
        for (size_t i = 0; i < tables_.size(); i++) tables_[i].write(saved_[i]);
    }
    void clear_all() {
        for (const Table &t : tables_) t.write(Bytes(t.size, 0));
    }
    std::vector<Table> tables_;
    std::vector<Bytes> saved_;
};

TEST_F(ZavdHooks, EveryHookTableOfTheSourcesIsChecked) {
    std::set<std::string> known;
    for (const Table &t : tables_) known.insert(t.name);
    const auto structs = hook_structs();
    ASSERT_GE(structs.size(), 20u) << "the headers were not found under " << kSources;
    for (const auto &[name, members] : structs)
        EXPECT_TRUE(known.count(name)) << name << " is a hook table this test does not check";
    // The slots line up with the members, so that a failure names the entry.
    for (const Table &t : tables_) {
        if (!structs.count(t.name)) continue;
        EXPECT_EQ(slot_names(t, structs).size(), t.size / sizeof(void *))
            << t.name << " has members that are not pointers";
    }
}

TEST_F(ZavdHooks, StartUpFillsEveryEntryAModuleProvides) {
    const auto structs = hook_structs();
    std::map<std::pair<size_t, size_t>, std::string> provided;  // (table, slot) -> provider
    const std::vector<std::string> installs = install_functions();
    ASSERT_GE(installs.size(), 20u);
    for (const std::string &fn : installs) {
        auto install = reinterpret_cast<void (*)(void)>(dlsym(RTLD_DEFAULT, fn.c_str()));
        EXPECT_NE(install, nullptr) << fn << "() provides hooks but is not linked into zavd";
        if (install == nullptr) continue;
        clear_all();
        install();
        for (size_t t = 0; t < tables_.size(); t++) {
            const Bytes b = tables_[t].read();
            for (size_t i = 0; i < tables_[t].size / sizeof(void *); i++)
                if (slot_set(b, i)) provided.emplace(std::make_pair(t, i), fn);
        }
    }
    EXPECT_GE(provided.size(), 100u);

    clear_all();
    zavd_install_hooks();
    const std::set<std::string> functions = declared_functions();
    for (size_t t = 0; t < tables_.size(); t++) {
        const Bytes b = tables_[t].read();
        const std::vector<std::string> names = slot_names(tables_[t], structs);
        for (size_t i = 0; i < tables_[t].size / sizeof(void *); i++) {
            if (slot_set(b, i)) continue;
            const std::string name = i < names.size() ? names[i] : std::string("#").append(std::to_string(i));
            if (auto p = provided.find({t, i}); p != provided.end())
                ADD_FAILURE() << tables_[t].name << "." << name << " is provided by " << p->second
                              << "() but empty after start-up";
            if (structs.count(tables_[t].name) && functions.count(name) && !kLeftEmpty.count(name))
                ADD_FAILURE() << tables_[t].name << "." << name << " is empty after start-up, yet a header declares "
                              << name << "()";
        }
    }
}

// zavd's start-up refuses to go on with an engine hook nobody installed,
// and names it.
TEST_F(ZavdHooks, StartUpNamesAnEngineHookNobodyInstalled) {
    clear_all();
    zavd_install_hooks();
    EXPECT_EQ(zavd_hooks_empty(), nullptr);
    EXPECT_EQ(zavd_check_hooks(), 0);
    struct Case {
        const char *name;
        std::function<void()> forget;
    };
    const Case cases[] = {
        {"connector_user_hooks_t.accessuser_login", [] { connector_user_hooks()->accessuser_login = nullptr; }},
        {"connector_credit_hooks_t.access_chargemore",
         [] { connector_credit_hooks()->access_chargemore = nullptr; }},
        {"connector_credit_hooks_t.access_refund", [] { connector_credit_hooks()->access_refund = nullptr; }},
        {"connector_protocol_hooks_t.dll_close", [] { connector_protocol_hooks()->dll_close = nullptr; }},
        {"connector_modem_hooks_t.mwait_for_message",
         [] { connector_modem_hooks()->mwait_for_message = nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const connector_hooks_t installed = *connector_hooks();
        c.forget();
        ASSERT_NE(zavd_hooks_empty(), nullptr);
        EXPECT_STREQ(zavd_hooks_empty(), c.name);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(zavd_check_hooks(), 1);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(std::string(" ") + c.name + " is empty"),
                  std::string::npos);
        *connector_hooks() = installed;
    }
}

// After zavd's start-up no hook any layer needs is empty.
TEST_F(ZavdHooks, StartUpLeavesNoNeededHookEmpty) {
    clear_all();
    zavd_install_hooks();
    const char *empty = zavd_hooks_empty();
    EXPECT_EQ(empty, nullptr) << empty;
}

// The name zavd gives an empty entry of a table: a hook behind a setter by
// its setter, any other by its type.
std::string reported_name(const std::string &table, const std::string &entry) {
    if (table.size() < 2 || table.compare(table.size() - 2, 2, "_t") != 0) return table;
    return table + "." + entry;
}

// A module that forgets one entry of any table stops zavd, which names
// that entry: one entry of every table is left out in turn.
TEST_F(ZavdHooks, StartUpNamesAForgottenEntryOfEveryTable) {
    clear_all();
    zavd_install_hooks();
    ASSERT_EQ(zavd_hooks_empty(), nullptr);
    const auto structs = hook_structs();
    for (const Table &t : tables_) {
        SCOPED_TRACE(t.name);
        const Bytes installed = t.read();
        const std::vector<std::string> names = slot_names(t, structs);
        // A table nothing fills has only entries that may stay empty (a
        // needed one would have failed the test above).
        bool any = false;
        for (size_t i = 0; i < t.size / sizeof(void *); i++) any = any || slot_set(installed, i);
        if (!any) continue;
        bool named = false;
        for (size_t i = 0; i < t.size / sizeof(void *) && !named; i++) {
            if (!slot_set(installed, i)) continue;
            Bytes forgotten = installed;
            memset(forgotten.data() + i * sizeof(void *), 0, sizeof(void *));
            t.write(forgotten);
            const char *empty = zavd_hooks_empty();
            const std::string entry = i < names.size() ? names[i].substr(0, names[i].find('[')) : "";
            const std::string want = reported_name(t.name, entry);
            if (empty != nullptr) {
                // A required entry: named, and the start refused.
                EXPECT_EQ(std::string(empty).rfind(want, 0), 0u) << empty << " for " << want;
                ::testing::internal::CaptureStderr();
                EXPECT_EQ(zavd_check_hooks(), 1);
                EXPECT_NE(::testing::internal::GetCapturedStderr().find(std::string(" ") + empty + " is empty"),
                          std::string::npos);
                named = true;
            }
            t.write(installed);
        }
        EXPECT_TRUE(named) << "no entry of " << t.name << " is checked at start-up";
    }
    EXPECT_EQ(zavd_hooks_empty(), nullptr);
}

}  // namespace
