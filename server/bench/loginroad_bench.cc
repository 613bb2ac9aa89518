// Log-ins per second of an incoming SMPP connector under hostile load, as
// real processes: zavd with a connector of eight instances and a users
// file, and 0 or 64 hostile clients that each send an enquire_link before
// any bind, read its answer and stay until zavd ends the connection (the
// log-in deadline), then connect again; meanwhile 1 or 8 well-behaved
// clients bind and close, again and again (with unbind 1: bind, unbind,
// read the unbind_resp and close, as a client that binds per message
// does).  Reported per case: binds
// answered per second, the slowest bind, and the hostile requests answered.
//
// Not run by CI.  Build the release tree (scripts/dev.sh build with
// -DZAV_BUILD_BENCH=ON), then run build/release/server/loginroad_bench.
// Each case runs ZAV_BENCH_SECONDS seconds (default 3).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/smppraw.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int loginroad_env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : dflt;
}

std::string loginroad_bind() {
    return zavtest::smpp_frame(0x09, 1,
                               zavtest::smpp_cstr("bench") + zavtest::smpp_cstr("benchpw") + zavtest::smpp_cstr("") +
                                   std::string("\x34\x00\x00", 3) + zavtest::smpp_cstr(""));
}

// args: hostile clients, binding clients, whether they unbind.
void LoginRoadCase(benchmark::State &state) {
    const int hostile = static_cast<int>(state.range(0));
    const int binders = static_cast<int>(state.range(1));
    const bool unbind = state.range(2) != 0;
    const auto length = std::chrono::seconds(std::max(1, loginroad_env_int("ZAV_BENCH_SECONDS", 3)));
    for (auto _ : state) {
        zavtest::TmpDir dir;
        zavtest::ZavdProcess zavd(dir.path());
        const int port = zavtest::free_tcp_port();
        zavd.write_file("users.txt", "bench benchpw\n");
        zavd.write_config(zavd.shmkey_line() +
                          "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=8\nADDRESS=127.0.0.1:" +
                          std::to_string(port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n");
        if (!zavd.start()) {
            state.SkipWithError("zavd did not start");
            return;
        }
        std::atomic<bool> stop{false}, failed{false};
        std::atomic<uint64_t> binds{0}, answered{0};
        std::atomic<long long> slowest_us{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < hostile; i++)
            threads.emplace_back([&] {
                while (!stop) {
                    zavtest::SmppRawClient c;
                    if (!c.connect(port) || !c.send(zavtest::smpp_frame(0x15, 7, ""))) continue;
                    if (c.read(5000) != nullptr) answered++;
                    // Until zavd ends it (or the case does).
                    while (!stop) {
                        pollfd p{c.fd(), POLLIN, 0};
                        if (poll(&p, 1, 100) == 1) break;
                    }
                }
            });
        std::this_thread::sleep_for(hostile > 0 ? 500ms : 0ms);
        const auto start = Clock::now();
        const auto end = start + length;
        for (int i = 0; i < binders; i++)
            threads.emplace_back([&] {
                while (Clock::now() < end) {
                    const auto t0 = Clock::now();
                    zavtest::SmppRawClient c;
                    if (!c.connect(port) || !c.send(loginroad_bind())) {
                        failed = true;
                        return;
                    }
                    auto r = c.read_cmd(0x80000009, 10000);
                    if (r == nullptr || r->status != 0 ||
                        (unbind && (!c.send(zavtest::smpp_frame(0x06, 2, "")) ||
                                    c.read_cmd(0x80000006, 10000) == nullptr))) {
                        failed = true;
                        return;
                    }
                    binds++;
                    const long long us =
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                    long long seen = slowest_us.load();
                    while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
                    }
                }
            });
        for (size_t i = static_cast<size_t>(hostile); i < threads.size(); i++) threads[i].join();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        for (int i = 0; i < hostile; i++) threads[static_cast<size_t>(i)].join();
        zavd.stop();
        if (failed) state.SkipWithError("a bind failed");
        state.counters["binds_per_s"] = static_cast<double>(binds) / secs;
        state.counters["slowest_bind_ms"] = static_cast<double>(slowest_us) / 1000.0;
        state.counters["hostile_answered"] = static_cast<double>(answered);
    }
}

BENCHMARK(LoginRoadCase)
    ->ArgNames({"hostile", "binders", "unbind"})
    ->Args({0, 1, 0})
    ->Args({64, 1, 0})
    ->Args({0, 8, 0})
    ->Args({64, 8, 0})
    ->Args({0, 8, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
