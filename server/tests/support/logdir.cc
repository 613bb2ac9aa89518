/*
 * Sets up logging into a scratch directory for the object's lifetime and reads the result back for
 * comparison. The constructor configures the log facility and then allocates its server; the
 * destructor frees it before the members, and with them the directory, go away. The readers build
 * on one another, from path to content to lines, and mask uses the matcher like to find the parts
 * that vary between runs.
 */
#include "support/logdir.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/log.h"

namespace zavtest {

// dir_ is built from tmp_, which therefore has to stay declared before it.
LogDir::LogDir() : dir_(tmp_.path() + "/log") {
    setenv("ZAVLOGDIR", dir_.c_str(), 1);
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
    logserver_initvalues2(0, 1);
    rotate_params_t none = {0, 0, 0};
    log_set_rotate_params(&none, &none);
    logserver_alloc();
}

LogDir::~LogDir() {
    logserver_free();
    unsetenv("ZAVLOGDIR");
}

std::string LogDir::file(const std::string& name) const { return dir_ + "/" + name; }

bool LogDir::exists(const std::string& name) const {
    return std::filesystem::exists(file(name));
}

std::string LogDir::read(const std::string& name) const {
    return TmpDir::read(file(name));
}

std::vector<std::string> LogDir::lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(read(name));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// A directory that cannot be opened gives an empty list through ec instead of an exception.
// Sorting is needed because the iteration order is unspecified.
std::vector<std::string> LogDir::files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool LogDir::like(const std::string& s, const std::string& pattern) {
    // star is the place of the last '*' seen and mark the text position its run has reached. On a
    // mismatch the run grows by one character and matching resumes behind the star: "aab" against
    // "*ab" fails at the second 'a', restarts at position 1 and matches.
    size_t i = 0, j = 0, star = std::string::npos, mark = 0;
    auto one = [](char p, char c) {
        switch (p) {
            case '#': return c >= '0' && c <= '9';
            case '@': return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
            case '%': return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            case '?': return true;
            default: return p == c;
        }
    };
    while (i < s.size()) {
        if (j < pattern.size() && pattern[j] == '*') {
            star = j++;
            mark = i;
        } else if (j < pattern.size() && one(pattern[j], s[i])) {
            i++;
            j++;
        } else if (star != std::string::npos) {
            j = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (j < pattern.size() && pattern[j] == '*') j++;
    // Trailing stars match nothing, so "ab" fits "ab*" but not "abc".
    return j == pattern.size();
}

std::string LogDir::mask(const std::string& line) {
    std::string s = line;
    // The stamp becomes "T": cut to its last character, which is then
    // replaced (gcc 12 at -O3 takes a replace by a shorter literal for an
    // overlapping copy, -Wrestrict).
    if (s.size() >= 26 && like(s.substr(0, 26), "####-##-## ##:##:##.######")) {
        s.erase(0, 25);
        s[0] = 'T';
    } else if (s.size() >= 22 && like(s.substr(0, 22), "??? ?# ##:##:##.######")) {
        s.erase(0, 21);
        s[0] = 'T';
    }
    // An id takes 18 characters with its bars, so the closing one is at pos + 17, which the bound
    // keeps inside the line. A bar that opens no id is passed over, and only the first id is
    // replaced.
    for (size_t pos = s.find('|'); pos != std::string::npos && pos + 17 < s.size();
         pos = s.find('|', pos + 1)) {
        if (s[pos + 17] == '|' && like(s.substr(pos + 1, 16), "@@@@@@@@@@@@@@@@")) {
            s.replace(pos, 18, "|TID|");
            break;
        }
    }
    return s;
}

}  // namespace zavtest
