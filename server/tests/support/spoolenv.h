// The scratch world of a store test: a base directory ($ZAVDIR, `zavdir`)
// with a spool directory that the LevelDB and Tokyo Cabinet layers use,
// the list backends registered, the configuration store ready, and the
// environment overrides off.  Everything is undone by the destructor.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/dynconf3.h"
#include "support/tmpdir.h"

namespace zavtest {

class SpoolEnv {
public:
    SpoolEnv();
    ~SpoolEnv();
    SpoolEnv(const SpoolEnv &) = delete;
    SpoolEnv &operator=(const SpoolEnv &) = delete;

    const std::string &base() const { return base_.path(); }
    const std::string &spool() const { return spool_; }
    // base() + "/" + name; spool() + "/" + name.
    std::string basefile(const std::string &name) const { return base_.file(name); }
    std::string spoolfile(const std::string &name) const { return spool_ + "/" + name; }
    // Writes a file under the base directory; the full path.
    std::string write(const std::string &name, const std::string &content) const {
        return base_.write(name, content);
    }
    static bool exists(const std::string &path);

    // "server.cfg" with this text, loaded; owned by the environment.
    dynconf3_t *conf(const std::string &text);

    // Runs body in a child process that then kills itself with SIGKILL (a
    // crash: nothing is closed or flushed by the process).  body gets a
    // pipe end to report on; the parent's reader gets the other end and
    // runs until the child is gone.  Returns 0 when the child died by
    // SIGKILL, else its status.
    static int run_killed(const std::function<void(int fd)> &body,
                          const std::function<void(int fd)> &reader = nullptr);

private:
    TmpDir base_;
    std::string spool_;
    char *saved_zavdir_ = nullptr;
    std::vector<dynconf3_t *> confs_;
};

// Runs fn while the log captures lines of levels 0 to 3 (a log server must
// be allocated, see LogDir); the captured texts.
std::vector<std::string> capture_log(const std::function<void()> &fn);
// 1 when some captured text contains needle.
bool any_contains(const std::vector<std::string> &lines, const std::string &needle);

}  // namespace zavtest
