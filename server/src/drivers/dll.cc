// Use-counted shared-object loader.  See dll.h.
#include "drivers/dll.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "base/log.h"

namespace {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    time_t mtime = 0;
    long mtime_ns = 0;
    off_t size = 0;
    bool operator==(const FileId &) const = default;
};

struct Loaded {
    std::string path;
    std::string copy;  // private copy the library was read from, or empty
    FileId id;
    int uses = 0;
};

std::mutex g_lock;
thread_local std::string t_lasterror;
std::map<void *, Loaded> g_by_handle;

bool file_id(const char *path, FileId *out) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *out = FileId{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
    return true;
}

// A copy of path under a fresh name; the name, or empty.
std::string private_copy(const char *path) {
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zavdll.XXXXXX";
    int out = mkstemp(name.data());
    if (out < 0) return "";
    int in = open(path, O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    char buf[65536];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n) ok = false;
    }
    if (in >= 0) close(in);
    if (close(out) != 0) ok = false;
    if (!ok) {
        unlink(name.c_str());
        return "";
    }
    return name;
}

void *load(const char *file) {
    dlerror();
    return dlopen(file, RTLD_NOW | RTLD_GLOBAL);
}

}  // namespace

extern "C" {

void *dll_open(const char *path) {
    static const char *const kFn = "dll_open";
    if (path == nullptr || *path == '\0') return nullptr;
    FileId id;
    const bool have_id = file_id(path, &id);
    std::lock_guard<std::mutex> g(g_lock);
    bool stale = false;
    for (auto &[handle, l] : g_by_handle) {
        if (l.path != path) continue;
        if (have_id && l.id == id) {
            l.uses++;
            return handle;
        }
        stale = true;
    }
    std::string copy;
    void *h = nullptr;
    if (stale && have_id) {
        // The loader matches loaded objects by name, so a changed file under
        // a name that is still loaded is read through a name of its own.
        copy = private_copy(path);
        if (copy.empty()) {
            t_lasterror = std::string(path) + ": can't copy the changed file";
            xlog(XLOG_ERROR, "%s: Can't open library: %s\n", kFn, t_lasterror.c_str());
            return nullptr;
        }
        h = load(copy.c_str());
    } else {
        h = load(path);
    }
    if (h == nullptr) {
        const char *err = dlerror();
        t_lasterror = err != nullptr ? err : path;
        xlog(XLOG_ERROR, "%s: Can't open library: %s\n", kFn, err != nullptr ? err : path);
        if (!copy.empty()) unlink(copy.c_str());
        return nullptr;
    }
    auto it = g_by_handle.find(h);
    if (it != g_by_handle.end()) {
        // The same object under another name (a link): one more use of it.
        dlclose(h);
        if (!copy.empty()) unlink(copy.c_str());
        it->second.uses++;
        return h;
    }
    g_by_handle[h] = Loaded{path, copy, have_id ? id : FileId{}, 1};
    return h;
}

void dll_use(void *handle) {
    if (handle == nullptr) return;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_by_handle.find(handle);
    if (it != g_by_handle.end()) it->second.uses++;
}

void dll_close(void *handle) {
    if (handle == nullptr) return;
    std::string copy;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_by_handle.find(handle);
        if (it == g_by_handle.end() || --it->second.uses > 0) return;
        copy = it->second.copy;
        g_by_handle.erase(it);
        // Closed under the lock: an open of the same path in between would
        // otherwise find the loader's object still there and count it twice.
        dlclose(handle);
    }
    if (!copy.empty()) unlink(copy.c_str());
}

void *dll_symbol(void *handle, const char *name) {
    if (handle == nullptr || name == nullptr) return nullptr;
    return dlsym(handle, name);
}

const char *dll_lasterror(void) { return t_lasterror.c_str(); }

int dll_uses(void *handle) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_by_handle.find(handle);
    return it == g_by_handle.end() ? 0 : it->second.uses;
}

}  // extern "C"
