// Kept-alive HTTP clients of "/bin/send", as real processes: zavd with an
// incoming HTTP connector routed to an outgoing SMPP connector towards
// zavsink, and clients that each keep one connection, log in on every
// request (as application servers do) and send the next request as soon as
// the answer has come.  What is measured is the way between two requests
// of a kept-alive connection (on its instance, or through the waiting
// room) beside the submission itself.
//
// Reported per case (counters of the benchmark line):
//   requests/s     requests answered "OK", per second
//   resp_p50/p99_ms  a request to its whole answer
//   cpu_ms/req     zavd's CPU time (user and system) per answered request
// The cases: conns (kept-alive client connections) and instances (of the
// HTTP connector): fewer instances than connections make every request
// wait for an instance that another connection gives up.
//
// Not run by CI.  Build the release tree (scripts/dev.sh build with
// -DZAV_BUILD_BENCH=ON), then run build/release/server/httpserver_bench.
// Each case runs ZAV_BENCH_SECONDS seconds (default 3); ZAV_ZAVD runs
// another zavd binary (to compare two builds in one run).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads one whole answer (its head and a Content-Length or chunked body)
// from fd into got; false when the connection closed or broke.
bool read_answer(int fd, std::string *got) {
    got->clear();
    char buf[4096];
    for (;;) {
        const size_t head = got->find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t length = got->find("Content-Length: ");
            if (length != std::string::npos && length < head) {
                if (got->size() >= head + 4 + std::stoul(got->substr(length + 16))) return true;
            } else if (got->find("\r\n0\r\n\r\n", head) != std::string::npos) {
                return true;
            }
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got->append(buf, static_cast<size_t>(n));
    }
}

// args: client connections, instances of the HTTP connector.
void HttpKeepAlive(benchmark::State &state) {
    const int conns = static_cast<int>(state.range(0));
    const int instances = static_cast<int>(state.range(1));
    const char *seconds = getenv("ZAV_BENCH_SECONDS");
    const auto length = std::chrono::seconds(std::max(1, seconds != nullptr && *seconds != '\0' ? atoi(seconds) : 3));
    for (auto _ : state) {
        zavtest::TmpDir dir;
        const int port = zavtest::free_tcp_port();
        const int sink_port = zavtest::free_tcp_port();
        zavtest::SinkProcess sink(sink_port, {"--threads", "4"});
        zavtest::ZavdProcess zavd(dir.path());
        zavd.write_file("users.txt", "bench benchpw\n");
        zavd.write_file("routing.txt", "web out\n");
        zavd.write_config("ROUTING=" + dir.file("routing.txt") +
                          "\nIDWINDOW=10000\nMAXTOTALQUEUESIZE_SOFT=200000\nMAXTOTALQUEUESIZE=400000\n"
                          "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=" +
                          std::to_string(instances) + "\nADDRESS=127.0.0.1:" + std::to_string(port) +
                          "\nUSERS=" + dir.file("users.txt") +
                          "\n>\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                          std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nWINDOWSIZE=100\n>\n");
        if (!sink.start() || !zavd.start()) {
            state.SkipWithError("the road did not start");
            return;
        }
        std::this_thread::sleep_for(1s);
        std::atomic<bool> failed{false};
        std::atomic<uint64_t> answered{0};
        std::mutex times_lock;
        std::vector<double> times;
        const double cpu0 = zavtest::process_cpu_seconds(zavd.pid());
        const auto start = Clock::now();
        const auto end = start + length;
        std::vector<std::thread> clients;
        for (int i = 0; i < conns; i++)
            clients.emplace_back([&, i] {
                const int fd = zavtest::dial_loopback(port);
                if (fd < 0) {
                    failed = true;
                    return;
                }
                std::vector<double> mine;
                std::string got;
                for (long n = 0; Clock::now() < end; n++) {
                    const std::string request = "GET /bin/send?USERNAME=bench&PASSWORD=benchpw&SOURCEADDR=4790000000"
                                                "&DESTADDR=47" +
                                                std::to_string(10000000 + i * 100000 + n % 100000) +
                                                "&MESSAGE=Kept+alive HTTP/1.1\r\nHost: bench\r\n\r\n";
                    const auto t0 = Clock::now();
                    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
                        !read_answer(fd, &got) || got.rfind("HTTP/1.1 200", 0) != 0 ||
                        got.find("OK") == std::string::npos) {
                        failed = true;
                        break;
                    }
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    answered++;
                }
                close(fd);
                std::lock_guard<std::mutex> l(times_lock);
                times.insert(times.end(), mine.begin(), mine.end());
            });
        for (auto &t : clients) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = zavtest::process_cpu_seconds(zavd.pid()) - cpu0;
        zavd.stop();
        sink.stop();
        if (failed) state.SkipWithError("a request was not answered OK");
        std::sort(times.begin(), times.end());
        auto at = [&](double q) { return times.empty() ? 0.0 : times[static_cast<size_t>(q * double(times.size() - 1))]; };
        state.counters["requests/s"] = static_cast<double>(answered) / secs;
        state.counters["resp_p50_ms"] = at(0.5);
        state.counters["resp_p99_ms"] = at(0.99);
        state.counters["cpu_ms/req"] = answered > 0 ? 1000.0 * cpu / static_cast<double>(answered) : 0;
    }
}

BENCHMARK(HttpKeepAlive)
    ->ArgNames({"conns", "instances"})
    ->Args({1, 8})
    ->Args({64, 80})
    ->Args({64, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
