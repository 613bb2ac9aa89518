// Side-by-side figures for the benchmarks that measure a zav module against
// the library it competes with (std::string, glibc iconv, OpenSSL, a
// std::mutex + std::deque queue), and for thread-scaling aims.
//
// A benchmark file registers its pairs at static-initialisation time and
// ends with ZAVBENCH_MAIN() instead of linking Google Benchmark's main.  The
// console output is the usual one, followed by one line per pair:
//
//   BM_VbufShortPieces / BM_StringShortPieces   zav/ref 0.83   (aim >= 0.70: met)
//
// Runs are matched by the text behind the family name (arguments and thread
// counts), so a pair registered once covers every argument the two share.
// Throughput counters are compared when both runs set one (items, then
// bytes per second); otherwise the inverse of the real time per iteration.
// With --benchmark_repetitions the medians are compared (add
// --benchmark_enable_random_interleaving=true on a busy machine, so that
// both sides of a pair see the same load).
//
// A scaling entry compares one benchmark's own runs: the total rate of its
// N-thread run over the 1-thread run.  With UseRealTime the rate is a
// wall-clock total, which no more cores than the machine gives can raise;
// a CPU-time run's rate is per thread, and its entry (per_thread) shows N
// times it: the total N threads reach when each has a core, which is what
// tells a getter that shares nothing from one that contends.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zavbench {

struct Pair {
    std::string zav;  // family name of the zav benchmark
    std::string ref;  // family name of the reference benchmark
    double aim;       // the zav/reference ratio aimed at; 0: none
};

struct Scaling {
    std::string family;  // run names "<family>/threads:N" (plus suffixes)
    int threads;         // compared with the 1-thread run
    double aim;          // total-rate ratio aimed at; 0: none
    // The runs measure CPU time, so their rate is per thread: the total
    // the N threads would reach with a core each is N times it.
    bool per_thread = false;
};

inline std::vector<Pair> &pairs() {
    static std::vector<Pair> p;
    return p;
}

inline std::vector<Scaling> &scalings() {
    static std::vector<Scaling> s;
    return s;
}

// For use at namespace scope: `const bool reg = zavbench::pair(...);`.
inline bool pair(const char *zav, const char *ref, double aim) {
    pairs().push_back({zav, ref, aim});
    return true;
}

inline bool scaling(const char *family, int threads, double aim, bool per_thread = false) {
    scalings().push_back({family, threads, aim, per_thread});
    return true;
}

// Skips the run with an error when the two outputs differ: a ratio of two
// different results means nothing.
template <typename T>
bool same_output(benchmark::State &state, const T &zav, const T &ref) {
    if (zav == ref) return true;
    state.SkipWithError("zav and reference outputs differ");
    return false;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration) {
                // With repetitions the median below replaces these.
                if (medians_.count(r.run_name.str()) == 0) rate_[r.run_name.str()] = rate_of(r);
            } else if (r.aggregate_name == "median") {
                medians_.insert(r.run_name.str());
                rate_[r.run_name.str()] = rate_of(r);
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        bool header = false;
        auto head = [&] {
            if (!header) std::printf("\nzav against reference (one run, same inputs):\n");
            header = true;
        };
        for (const Pair &p : pairs()) {
            for (const auto &[name, rate] : rate_) {
                if (name.compare(0, p.zav.size(), p.zav) != 0) continue;
                std::string rest = name.substr(p.zav.size());
                if (!rest.empty() && rest[0] != '/') continue;
                auto ref = rate_.find(p.ref + rest);
                if (ref == rate_.end() || ref->second <= 0) continue;
                head();
                print(name, ref->first, rate / ref->second, p.aim);
            }
        }
        for (const Scaling &s : scalings()) {
            for (const auto &[name, rate] : rate_) {
                std::string one = "/threads:1";
                size_t at = name.find(one);
                if (name.compare(0, s.family.size(), s.family) != 0 || at == std::string::npos ||
                    (at + one.size() < name.size() && name[at + one.size()] != '/')) {
                    continue;
                }
                std::string many = name.substr(0, at) + "/threads:" + std::to_string(s.threads) +
                                   name.substr(at + one.size());
                auto m = rate_.find(many);
                if (m == rate_.end() || rate <= 0) continue;
                head();
                double total = s.per_thread ? s.threads * m->second : m->second;
                print(m->first + (s.per_thread ? " x threads" : ""), name, total / rate, s.aim);
            }
        }
    }

private:
    static double rate_of(const Run &r) {
        for (const char *key : {"items_per_second", "bytes_per_second"}) {
            auto c = r.counters.find(key);
            if (c != r.counters.end() && c->second.value > 0) return c->second.value;
        }
        double t = r.GetAdjustedRealTime();
        return t > 0 ? 1.0 / t : 0;
    }

    static void print(const std::string &a, const std::string &b, double ratio, double aim) {
        std::printf("  %-52s / %-52s %6.2f", a.c_str(), b.c_str(), ratio);
        if (aim > 0) std::printf("   (aim >= %.2f: %s)", aim, ratio >= aim ? "met" : "SHORT");
        std::printf("\n");
    }

    std::map<std::string, double> rate_;
    std::set<std::string> medians_;
};

inline int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace zavbench

// The sanitizer build links every benchmark into one program (never run),
// whose main is Google Benchmark's.
#ifdef ZAV_BENCH_COMBINED
#define ZAVBENCH_MAIN()
#else
#define ZAVBENCH_MAIN() \
    int main(int argc, char **argv) { return zavbench::main(argc, argv); }
#endif
