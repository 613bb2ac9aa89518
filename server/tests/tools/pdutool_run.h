// Runs one of the PDU log tools' main functions in the test process with
// its output and error streams captured, and ZAVDIR pointing at a scratch
// base directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace pdutool {

struct Result {
    std::string out, err;
    int status = 0;  // what the main function returned
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

template <typename Main>
Result run(Main main_fn, const std::string &zavdir, std::vector<std::string> args) {
    setenv("ZAVDIR", zavdir.c_str(), 1);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char *obuf = nullptr, *ebuf = nullptr;
    size_t olen = 0, elen = 0;
    FILE *o = open_memstream(&obuf, &olen);
    FILE *e = open_memstream(&ebuf, &elen);
    const int status = main_fn(static_cast<int>(args.size()), argv.data(), o, e);
    fclose(o);
    fclose(e);
    Result r{std::string(obuf, olen), std::string(ebuf, elen), status};
    free(obuf);
    free(ebuf);
    return r;
}

}  // namespace pdutool
