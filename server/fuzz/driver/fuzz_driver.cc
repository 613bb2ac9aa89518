// Stand-in for libFuzzer's main so every harness also runs in the ordinary
// (g++, sanitizer) build: it replays files named on the command line and then
// feeds a bounded number of pseudo-random inputs, some of them mutations of
// the replayed ones.  "-runs=N" sets the count, "-seed=N" the generator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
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
        LLVMFuzzerTestOneInput(copy.data(), copy.size());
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
        LLVMFuzzerTestOneInput(buf, in.size());
        std::free(buf);
    }
    std::printf("fuzz driver: %zu corpus inputs, %ld random runs, no crash\n", corpus.size(), runs);
    return 0;
}
