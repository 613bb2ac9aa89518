/*
 * Makes a uniquely named directory in the constructor and removes it in the destructor; the other
 * methods build paths in it and write or read whole files.
 */
#include "support/tmpdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zavtest {

TmpDir::TmpDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zavtest.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    }
    path_ = buf.data();
}

TmpDir::~TmpDir() {
    // A failed test leaves its directory (spool, logs, peers' records)
    // behind for a look at what went wrong.
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    // File errors go into ec and are dropped, since a destructor must not throw.
    std::filesystem::remove_all(path_, ec);
}

std::string TmpDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

std::string TmpDir::write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    // A name such as a/b.cfg needs its directory a made first, as ofstream creates only the file.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
}

std::string TmpDir::read(const std::string& fullpath) {
    std::ifstream in(fullpath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace zavtest
