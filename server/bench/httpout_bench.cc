// Messages per second through one outgoing HTTP connector, as real
// processes: SMPP clients of the tests submit to zavd, which routes every
// message to one outgoing HTTP connector (ZRP keyword form, POST) with
// `instances` instances on kept-alive connections to a web service of the
// tests that answers each request with 200, at once or after delay_ms (a
// service that takes its time: then the instances work side by side).
//
// Reported per case (counters of the benchmark line):
//   msgs/s        requests the web service took, per second from the first
//                 submit to the last request
//   accepted/s    submit_sm answered with status 0, per second of submitting
//   connections   TCP connections the web service accepted (keep-alive: one
//                 per instance)
//   per_conn      requests per connection
//
// Not run by CI.  Build the release tree (scripts/dev.sh build), then:
//   build/release/server/httpout_bench
// Each case submits for ZAV_BENCH_SECONDS seconds (default 3); ZAV_ZAVD
// runs another zavd binary.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/webservice.h"
#include "support/zavdproc.h"

namespace {

using Clock = std::chrono::steady_clock;

int bench_env_int(const char *name, int def) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : def;
}

void BM_HttpOut(benchmark::State &state) {
    const int instances = static_cast<int>(state.range(0));
    const int binds = static_cast<int>(state.range(1));
    const int delay_ms = static_cast<int>(state.range(2));
    std::atomic<long> taken{0};
    std::mutex lock;
    Clock::time_point last{};
    zavtest::WebService ws([&](const zavtest::WebRequest &, int) {
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ++taken;
        {
            std::lock_guard<std::mutex> g(lock);
            last = Clock::now();
        }
        return zavtest::WebAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"};
    });
    zavtest::TmpDir dir;
    const int in_port = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "smppin web\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") +
                      "\nCONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=8\nWINDOWSIZE=100\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(in_port) + "\nUSERS=" + dir.file("users.txt") +
                      "\n>\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=" + std::to_string(instances) +
                      "\nADDRESS=" + ws.url("/send") + "\nUSERNAME=svc\nPASSWORD=pw\n>\n");
    if (!ws.ok() || !zavd.start()) {
        state.SkipWithError("zavd or the web service did not start");
        return;
    }
    const double seconds = std::max(1, bench_env_int("ZAV_BENCH_SECONDS", 3));
    for (auto _ : state) {
        std::atomic<long> accepted{0};
        std::vector<std::unique_ptr<zavtest::SmppClient>> clients;
        for (int i = 0; i < binds; ++i) {
            auto c = std::make_unique<zavtest::SmppClient>();
            if (!c->connect(in_port) || c->bind("alice", "secret1") != 0) {
                state.SkipWithError("bind failed");
                return;
            }
            c->set_window(100);
            c->set_lean([&](const zavtest::SmppSubmit &s) { accepted += s.status == 0 ? 1 : 0; },
                        [](const zavtest::SmppReceipt &) {});
            clients.push_back(std::move(c));
        }
        const long taken0 = taken.load();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::vector<std::thread> submitters;
        for (auto &c : clients)
            submitters.emplace_back([&, c = c.get()] {
                zavtest::SmppMessage m;
                m.text = "load over the web";
                m.registered_delivery = 0;
                for (int n = 0; Clock::now() < end; ++n) {
                    m.destination = "4791" + std::to_string(100000 + n % 100000);
                    if (c->submit(m).empty()) break;
                }
                c->wait_answered(30000);
            });
        for (auto &t : submitters) t.join();
        const double submit_s = std::chrono::duration<double>(Clock::now() - start).count();
        // The rest of the accepted messages reach the service.
        const auto wait_end = Clock::now() + std::chrono::seconds(60);
        while (taken.load() - taken0 < accepted.load() && Clock::now() < wait_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Clock::time_point stop;
        {
            std::lock_guard<std::mutex> g(lock);
            stop = last;
        }
        const double road_s = std::max(1e-3, std::chrono::duration<double>(stop - start).count());
        for (auto &c : clients) c->unbind();
        state.counters["msgs/s"] = static_cast<double>(taken.load() - taken0) / road_s;
        state.counters["accepted/s"] = static_cast<double>(accepted.load()) / submit_s;
        state.counters["connections"] = ws.connections();
        state.counters["per_conn"] =
            ws.connections() > 0 ? static_cast<double>(taken.load()) / ws.connections() : 0.0;
        state.SetIterationTime(road_s);
    }
    zavd.stop();
}

}  // namespace

BENCHMARK(BM_HttpOut)
    ->ArgNames({"instances", "binds", "delay_ms"})
    ->Args({8, 4, 0})
    ->Args({1, 4, 0})
    ->Args({8, 4, 5})
    ->Args({1, 4, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
