// Every project header must compile together with every other one in a
// single translation unit: two headers that declare the same name (for
// example a library's MD5_CTX next to the gateway's own) cannot meet in one
// file.  The list is taken from the source tree when the test runs, so a new
// header is checked without anyone editing this file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tmpdir.h"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The include directories of a flag list, as system directories: the
// build compiles with exactly those (not the libraries' other flags), and
// warnings inside third-party headers are not ours.
std::string system_includes(const std::string &flags) {
    std::string out;
    size_t pos = 0;
    while (pos < flags.size()) {
        size_t end = flags.find(' ', pos);
        if (end == std::string::npos) end = flags.size();
        std::string tok = flags.substr(pos, end - pos);
        if (tok.rfind("-I", 0) == 0 && tok.size() > 2) out += " -isystem " + tok.substr(2);
        pos = end + 1;
    }
    return out;
}

TEST(AllHeaders, CompileTogetherInOneFile) {
    fs::path src = fs::path(ZAV_TEST_DATADIR) / ".." / ".." / "src";
    ASSERT_TRUE(fs::is_directory(src)) << src;
    std::vector<std::string> headers;
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        if (entry.is_regular_file() && entry.path().extension() == ".h") {
            headers.push_back(fs::relative(entry.path(), src).string());
        }
    }
    std::sort(headers.begin(), headers.end());
    ASSERT_FALSE(headers.empty());

    zavtest::TmpDir tmp;
    std::string tu = tmp.file("all.cc");
    {
        std::ofstream out(tu);
        for (const auto &h : headers) out << "#include \"" << h << "\"\n";
        out << "int main() { return 0; }\n";
    }
    const char *cxx = getenv("CXX");
    std::string compiler = cxx != nullptr && *cxx != '\0' ? cxx : "c++";
    if (run("command -v " + compiler).empty()) GTEST_SKIP() << "no C++ compiler on PATH";
    std::string cflags = run(
        "pkg-config --cflags openssl tokyocabinet libmariadb libxml-2.0 libpcre2-8 libevent "
        "libcurl json-parser uuid 2>/dev/null");
    std::string perl = run("perl -MExtUtils::Embed -e ccopts 2>/dev/null");
    std::string cmd = compiler + " -std=c++20 -fsyntax-only -Wall -Wextra -Werror -D_GNU_SOURCE -I" +
                      fs::canonical(src).string() + system_includes(cflags) + system_includes(perl) + " " + tu +
                      " 2>&1; echo \"rc=$?\"";
    std::string out = run(cmd);
    EXPECT_TRUE(out.size() >= 4 && out.compare(out.size() - 4, 4, "rc=0") == 0)
        << headers.size() << " headers; compiler said:\n" << out;
}

}  // namespace
