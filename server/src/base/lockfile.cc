#include "base/lockfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kDefaultLockDir = "/var/lock";

std::mutex g_dir_mutex;
std::string g_dir = kDefaultLockDir;

std::string lock_dir() {
    std::lock_guard<std::mutex> l(g_dir_mutex);
    return g_dir;
}

// Reads the owner's pid from an open lock file; -1 when no number counts.
long read_pid(FILE *fp) {
    long pid = -1;
    int c = fget_int(fp, &pid);
    if (c == -1) return -1;  // digits ran into the end of the file
    return pid;
}

// Removes a stale lock, but only when the name still refers to the file
// that was examined: a competitor may have replaced it with a fresh lock.
void remove_stale(const char *name, int fd) {
    struct stat opened {}, current {};
    if (fstat(fd, &opened) != 0 || lstat(name, &current) != 0) return;
    if (opened.st_dev != current.st_dev || opened.st_ino != current.st_ino) return;
    unlink(name);
}

}  // namespace

extern "C" void lockfile_set_dir(const char *dir) {
    std::lock_guard<std::mutex> l(g_dir_mutex);
    g_dir = (dir != nullptr && *dir != '\0') ? dir : kDefaultLockDir;
}

extern "C" const char *lockfile_get_dir(void) {
    // Callers set the directory before threads run; the pointer stays
    // valid until the next lockfile_set_dir.
    std::lock_guard<std::mutex> l(g_dir_mutex);
    return g_dir.c_str();
}

extern "C" int get_lock_name(const char *device, char *buf) {
    if (buf == nullptr) return -1;
    buf[0] = '\0';
    if (device == nullptr) return -1;
    struct stat st {};
    if (stat(device, &st) != 0) return -1;
    // The device's own name, whatever directory it is found in: lock files
    // live directly in the lock directory.
    const char *slash = std::strrchr(device, '/');
    const char *base = slash != nullptr ? slash + 1 : device;
    if (*base == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) return -1;
    std::string dir = lock_dir();
    int n = std::snprintf(buf, LOCKFILE_NAME_MAX, "%s/LCK..%s", dir.c_str(), base);
    if (n < 0 || n >= LOCKFILE_NAME_MAX) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

extern "C" long get_lock_pid(const char *device) {
    char name[LOCKFILE_NAME_MAX];
    if (get_lock_name(device, name) != 0) return -1;
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
        return -1;
    }
    long pid = read_pid(fp);
    fclose(fp);
    return pid;
}

extern "C" int is_locked(const char *device) {
    char name[LOCKFILE_NAME_MAX];
    if (get_lock_name(device, name) != 0) return -1;
    // O_NOFOLLOW: a symbolic link under a lock name is nobody's lock, and
    // create_lock's exclusive creation then refuses the name.
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
        return 1;
    }
    long pid = read_pid(fp);
    int result;
    if (pid < 0 || pid > INT_MAX) {
        result = 1;  // unreadable: respected
    } else if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
        result = 1;
    } else {
        remove_stale(name, fileno(fp));
        result = 0;
    }
    fclose(fp);
    return result;
}

extern "C" int create_lock(const char *device) {
    char name[LOCKFILE_NAME_MAX];
    if (is_locked(device) != 0) return -1;
    if (get_lock_name(device, name) != 0) return -1;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    fchmod(fd, 0644);  // the convention's mode, whatever the umask
    char content[32];
    int n = std::snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
    ssize_t w = write(fd, content, static_cast<size_t>(n));
    int closed = close(fd);
    if (w != n || n != 11 || closed != 0) {
        // A partial lock would keep the device locked for good.
        unlink(name);
        return -1;
    }
    return 0;
}

extern "C" int remove_lock(const char *device) {
    char name[LOCKFILE_NAME_MAX];
    if (get_lock_name(device, name) != 0) return -1;
    return unlink(name) == 0 ? 0 : -1;
}

extern "C" int fskip_space(FILE *fp) {
    if (fp == nullptr) return EOF;
    for (;;) {
        int c = getc(fp);
        if (c == EOF) return EOF;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '#') {
            do {
                c = getc(fp);
            } while (c != EOF && c != '#');
            if (c == EOF) return EOF;
            continue;
        }
        ungetc(c, fp);
        return c;
    }
}

extern "C" int fget_int(FILE *fp, long *value) {
    int c = fskip_space(fp);
    if (c == EOF || c < '0' || c > '9') return c;
    long v = 0;
    for (;;) {
        c = getc(fp);
        if (c == EOF) return -1;
        if (c < '0' || c > '9') break;
        int d = c - '0';
        // Saturate: an absurd number must not overflow; callers reject it.
        v = (v > (LONG_MAX - d) / 10) ? LONG_MAX : v * 10 + d;
    }
    ungetc(c, fp);
    if (value != nullptr) *value = v;
    return c;
}
