#include "support/file_env.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/hook_standins.h"

namespace zavtest {
namespace {

// Switches environments at test-suite boundaries: GoogleTest tells the
// listeners of a suite before it runs the suite's SetUpTestSuite, which may
// already need the file's environment.
class FileEnvironments : public ::testing::EmptyTestEventListener {
public:
    void add(const std::string &file, ::testing::Environment *env) {
        envs_[file].emplace_back(env);
    }

    // A folder's test files share one program: two files naming one suite
    // would share its fixture and environment by accident, so the program
    // refuses to run.
    void OnTestProgramStart(const ::testing::UnitTest &unit) override {
        bool clash = false;
        for (int s = 0; s < unit.total_test_suite_count(); s++) {
            const ::testing::TestSuite *suite = unit.GetTestSuite(s);
            const std::string first = suite->GetTestInfo(0)->file();
            for (int i = 1; i < suite->total_test_count(); i++) {
                if (first == suite->GetTestInfo(i)->file()) continue;
                std::fprintf(stderr, "test suite %s is defined in %s and in %s: rename one\n", suite->name(),
                             first.c_str(), suite->GetTestInfo(i)->file());
                clash = true;
                break;
            }
        }
        if (clash) std::exit(1);
    }

    void OnTestSuiteStart(const ::testing::TestSuite &suite) override {
        // A file's environment may need a slot while it sets up.
        fill_empty_hook_slots();
        const std::string file = file_of(suite);
        if (file == active_) return;
        leave();
        auto it = envs_.find(file);
        if (it == envs_.end()) return;
        active_ = file;
        for (auto &env : it->second) env->SetUp();
    }

    // A test before may have emptied a table it had filled.
    void OnTestStart(const ::testing::TestInfo &) override { fill_empty_hook_slots(); }

    void OnTestProgramEnd(const ::testing::UnitTest &) override { leave(); }

private:
    static std::string file_of(const ::testing::TestSuite &suite) {
        for (int i = 0; i < suite.total_test_count(); i++) {
            const ::testing::TestInfo *t = suite.GetTestInfo(i);
            if (t->should_run()) return t->file();
        }
        return {};
    }

    void leave() {
        if (active_.empty()) return;
        auto &list = envs_[active_];
        for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)->TearDown();
        active_.clear();
    }

    std::map<std::string, std::vector<std::unique_ptr<::testing::Environment>>> envs_;
    std::string active_;
};

FileEnvironments *registry() {
    // Owned by GoogleTest's listener list once appended.  Every test program
    // has it: the check of suite names must run even where no file has an
    // environment.
    static FileEnvironments *r = [] {
        auto *l = new FileEnvironments;
        ::testing::UnitTest::GetInstance()->listeners().Append(l);
        return l;
    }();
    return r;
}

const FileEnvironments *const kRegistry = registry();

}  // namespace

const ::testing::Environment *add_file_environment(::testing::Environment *env, const char *file) {
    registry()->add(file, env);
    return env;
}

}  // namespace zavtest
