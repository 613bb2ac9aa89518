// Scratch directory for tests: created empty under $TMPDIR (or /tmp) and
// removed with everything in it when the object goes out of scope, unless
// the running test has failed (the path is then printed and it stays).
#pragma once

#include <string>

namespace zavtest {

class TmpDir {
public:
    TmpDir();
    ~TmpDir();
    TmpDir(const TmpDir&) = delete;
    TmpDir& operator=(const TmpDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes content to path()/name (creating it) and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;
    // Whole content of a file, or "" when it cannot be read.
    static std::string read(const std::string& fullpath);

private:
    std::string path_;
};

}  // namespace zavtest
