// What a shell command prints, and what a built program links: every
// symbol name nm lists for it, defined or not, one a line (" T name" when
// linked in, " W name" when weak, " U name" when a shared library is asked
// for it).  For the tests that keep server modules out of the client
// programs and the tools, and those that look at files with other programs.
#pragma once

#include <stdio.h>

#include <string>

namespace zavtest {

// The command's standard output (run by the shell); empty when it cannot
// be started.
inline std::string command_output(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string program_symbols(const std::string &program) {
    return command_output("nm " + program + " 2>/dev/null");
}

}  // namespace zavtest
