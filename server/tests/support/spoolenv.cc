/*
 * Points process-wide state (zavdir, the spool directory, the list registrars, the configuration
 * store) at a scratch directory and takes it down again. Because that state is global, two
 * SpoolEnv objects alive at once would overwrite each other's settings. The helpers beside it run
 * code in a child that dies by SIGKILL and collect captured log lines.
 */
#include "support/spoolenv.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/avl_kelvo.h"
#include "base/log.h"
#include "base/list.h"
#include "base/ll.h"
#include "base/xtime.h"
#include "store/ldb.h"

namespace zavtest {

SpoolEnv::SpoolEnv() : spool_(base_.path() + "/spool") {
    saved_zavdir_ = zavdir;
    zavdir = xstrdup(base_.path().c_str());
    zav_envp = nullptr;
    mkdir(spool_.c_str(), 0700);
    ldb_set_spooldir(spool_.c_str());
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
    dynconf3_init();
}

SpoolEnv::~SpoolEnv() {
    // The configurations are discarded while the store that dynconf3_destroy takes down still
    // exists.
    for (dynconf3_t *c : confs_) dynconf3_discard(c);
    dynconf3_destroy();
    list_clear_registrars();
    ldb_set_spooldir(nullptr);
    oqa_free(zavdir);
    zavdir = saved_zavdir_;
}

bool SpoolEnv::exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

dynconf3_t *SpoolEnv::conf(const std::string &text) {
    base_.write("server.cfg", text);
    dynconf3_t *c = dynconf3_new();
    if (c != nullptr) confs_.push_back(c);
    return c;
}

int SpoolEnv::run_killed(const std::function<void(int fd)> &body, const std::function<void(int fd)> &reader) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        raise(SIGKILL);
        _exit(99);
    }
    // Without this the parent would hold a write end itself, and its read would never meet end of
    // file.
    close(fds[1]);
    if (reader) {
        reader(fds[0]);
    } else {
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that ended normally with status 0 gives -1, so that 0 means only death by SIGKILL.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : (status != 0 ? status : -1);
}

std::vector<std::string> capture_log(const std::function<void()> &fn) {
    log_capture();
    fn();
    std::vector<std::string> out;
    pbuf_t *lines = log_get_captured();
    for (int i = 0; i < pbuf_size(lines); ++i) out.emplace_back(static_cast<const char *>(pbuf_getat(lines, i)));
    pbuf_free(lines);
    return out;
}

bool any_contains(const std::vector<std::string> &lines, const std::string &needle) {
    for (const std::string &l : lines) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace zavtest
