// Log facility for tests: a scratch log directory ($ZAVLOGDIR) with the log
// server allocated for the object's lifetime, and helpers to read the files
// back with the variable parts of each line (time stamp, thread id) masked.
#pragma once

#include <string>
#include <vector>

#include "support/tmpdir.h"

namespace zavtest {

class LogDir {
public:
    // Sets ZAVLOGDIR to <tmp>/log, resets the log levels to INFO, the time
    // stamps to the full date, rotation off, and allocates the log server.
    LogDir();
    // Frees the log server and unsets ZAVLOGDIR.
    ~LogDir();
    LogDir(const LogDir&) = delete;
    LogDir& operator=(const LogDir&) = delete;

    const std::string& dir() const { return dir_; }
    // dir() + "/" + name
    std::string file(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Whole content ("" if missing).  Lines are on disk at once while the
    // start-up flushing is on (until log_enable_flushlogs).
    std::string read(const std::string& name) const;
    std::vector<std::string> lines(const std::string& name) const;
    // Names of the files in the log directory, sorted.
    std::vector<std::string> files() const;

    // Replaces a leading time stamp with "T" and a "|<16 hex>|" thread id
    // with "|TID|".
    static std::string mask(const std::string& line);
    // Whole-string match: '#' a digit, '@' an upper-case hex digit, '%' a
    // lower-case one, '?' any character, '*' any run; the rest literally.
    static bool like(const std::string& s, const std::string& pattern);

private:
    TmpDir tmp_;
    std::string dir_;
};

}  // namespace zavtest
