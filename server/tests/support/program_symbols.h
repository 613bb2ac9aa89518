// What a built program links: every symbol name nm lists for it, defined
// or not, one a line (" T name" when linked in, " U name" when a shared
// library is asked for it).  For the tests that keep server modules out of
// the client programs and the tools.
#pragma once

#include <stdio.h>

#include <string>

namespace zavtest {

inline std::string program_symbols(const std::string &program) {
    std::string out;
    FILE *p = popen(("nm " + program + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace zavtest
