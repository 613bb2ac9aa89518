// Stand-in for libFuzzer's main so every harness also runs in the ordinary
// (g++, sanitizer) build: "zavfuzz <harness> [-runs=N] [-seed=N] [files]"
// replays the files named on the command line through the harness and then
// feeds it a bounded number of pseudo-random inputs, some of them mutations
// of the replayed ones.  "-runs=N" sets the count, "-seed=N" the generator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_driver.h"

int main(int argc, char** argv) {
    const fuzz_harness_t* harness = nullptr;
    for (const fuzz_harness_t* h = fuzz_harnesses; argc > 1 && h->name != nullptr; h++) {
        if (std::strcmp(h->name, argv[1]) == 0) harness = h;
    }
    if (harness == nullptr) {
        std::fprintf(stderr, "usage: %s <harness> [-runs=N] [-seed=N] [file ...]\nharnesses:", argv[0]);
        for (const fuzz_harness_t* h = fuzz_harnesses; h->name != nullptr; h++) std::fprintf(stderr, " %s", h->name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    argc--;
    argv++;
    long runs = 10000;
    unsigned seed = 12345;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            runs = std::strtol(argv[i] + 6, nullptr, 10);
        } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
            seed = static_cast<unsigned>(std::strtoul(argv[i] + 6, nullptr, 10));
        } else if (argv[i][0] != '-') {
            std::ifstream in(argv[i], std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    for (auto& c : corpus) {
        // A heap copy of exactly the input's size, so overreads are caught.
        std::vector<uint8_t> copy(c);
        harness->run(copy.data(), copy.size());
    }
    std::mt19937 rng(seed);
    for (long r = 0; r < runs; r++) {
        std::vector<uint8_t> in;
        if (!corpus.empty() && (rng() & 1)) {
            in = corpus[rng() % corpus.size()];
            size_t flips = 1 + rng() % 8;
            for (size_t f = 0; f < flips && !in.empty(); f++) {
                in[rng() % in.size()] = static_cast<uint8_t>(rng());
            }
            if (!in.empty() && (rng() & 3) == 0) {
                in.resize(rng() % in.size());
            }
        } else {
            in.resize(rng() % 512);
            for (auto& b : in) {
                b = static_cast<uint8_t>(rng());
            }
        }
        auto* buf = static_cast<uint8_t*>(std::malloc(in.size() ? in.size() : 1));
        if (!in.empty()) {
            std::memcpy(buf, in.data(), in.size());
        }
        harness->run(buf, in.size());
        std::free(buf);
    }
    std::printf("%s: %zu corpus inputs, %ld random runs, no crash\n", harness->name, corpus.size(), runs);
    return 0;
}
