// The SMPP road under load, as real processes: zavsink as the message
// centre (a receipt for every message), zavd with an incoming SMPP
// connector routed to an outgoing one towards the sink, and pipelined SMPP
// clients of the tests (1 or 8 binds of one user) submitting to zavd.
//
// Reported per case (counters of the benchmark line):
//   accepted/s     submit_sm answered with status 0, per second of submitting
//   delivered/s    messages the centre took, per second from the first
//                  submit to the last message the centre took
//   kept_up        messages the centre took while the clients submitted,
//                  over those accepted meanwhile (1: the centre kept pace)
//   receipts/s     receipts at the clients, per second from the first
//                  submit to the last receipt
//   resp_p50/p99/p999_ms, resp_mean_ms  submit_sm to its submit_sm_resp
//   p50/p99_ms     submit_sm to its receipt at the client
//   early          receipts read before the answer to their own submission
//                  on the bind that carried both (must be 0)
//   early_cross    receipts read on one bind before the answer was read on
//                  another: the client's connections race, zavd wrote the
//                  answer first
//   window         requests the centre had in hand per outgoing session
//                  (read and not yet answered), mean while submitting
//   cpu_ms/msg     zavd's CPU time (user and system) per accepted message,
//                  from the first submit to the last receipt
//   rss_start_MB, rss_max_MB, rss_MB  zavd's resident memory before the
//                  load, at its highest and at the end
//   no_receipt     accepted messages whose receipt did not come
// The cases: window/binds of the clients, rate (0: as fast as the road
// takes them, else messages per second in all), out (sessions of the
// outgoing connector, window ZAV_BENCH_OUT_WINDOW, default 100) and
// dlrdelay (DLR_DELAY in milliseconds; 1000 is the default of the
// configuration).
//
// Not run by CI.  Build the release tree (scripts/dev.sh build), then:
//   build/release/server/smpproad_bench
// Each case runs ZAV_BENCH_SECONDS seconds (default 3).  The steady case
// (zavd's memory over ten minutes of 1000 messages per second, printed
// every minute on standard error):
//   ZAV_BENCH_SECONDS=600 build/release/server/smpproad_bench
//       --benchmark_filter='SmppRoad/window:100/binds:8/rate:1000/'
// (one command line).  ZAV_BENCH_HALF (default 25000) is the rate of the
// half-saturation case.  ZAV_BENCH_SOFT_LIMIT sets MAXTOTALQUEUESIZE_SOFT
// (default 20000, as in the sample configuration; -1 for none).
// ZAV_BENCH_IDWINDOW sets zavd's IDWINDOW (default 10000; empty: the
// server's default of 1).  ZAV_BENCH_CONFIG adds lines to the general part of
// zavd's configuration (for trying settings), and zavd's logs stay in
// ZAV_BENCH_KEEP=<dir> (one folder per case) when it is set.  ZAV_ZAVD
// runs another zavd binary (to compare two builds in one run).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using zavtest::SmppClient;
using zavtest::SmppClock;
using zavtest::SmppMessage;
using namespace std::chrono_literals;

int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : dflt;
}

std::string env_text(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) + "\n" : "";
}

// VmRSS of a process in kB, 0 when it cannot be read.
long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char *const kUser = "bench";
const char *const kPassword = "benchpw";

// One line of the sink's --stats file.
struct SinkStats {
    long long ms = 0;
    uint64_t taken = 0, reports = 0, acked = 0;
    double in_hand = 0;
};

// zavsink and zavd for one case: a case never sees the backlog of another.
class Road {
public:
    Road(int out_instances, int dlr_delay_ms)
        : in_port_(zavtest::free_tcp_port()),
          sink_port_(zavtest::free_tcp_port()),
          out_instances_(out_instances),
          zavd_(dir()),
          stats_(dir() + "/sink.stats"),
          sink_(sink_port_, {"--dlr", "--threads", std::to_string(out_instances_), "--stats", stats_}) {
        zavd_.write_file("users.txt", std::string(kUser) + " " + kPassword + "\n");
        zavd_.write_file("routing.txt", "in out\n");
        char delay[32];
        snprintf(delay, sizeof delay, "%.3f", dlr_delay_ms / 1000.0);
        // IDWINDOW: the id limit is synced to disk once per 10,000 ids, not
        // for every id (two per message: the message and its receipt);
        // ZAV_BENCH_IDWINDOW sets another window (empty: the default).
        const char *window = getenv("ZAV_BENCH_IDWINDOW");
        const std::string idwindow = window == nullptr ? "10000" : window;
        zavd_.write_config("ROUTING=" + dir() + "/routing.txt\n" +
                           (idwindow.empty() ? std::string() : "IDWINDOW=" + idwindow + "\n") +
                           // The sample configuration's backlog limits.
                           "MAXTOTALQUEUESIZE_SOFT=" + std::to_string(env_int("ZAV_BENCH_SOFT_LIMIT", 20000)) + "\n"
                           "MAXTOTALQUEUESIZE=50000\n"
                           "DLR_DELAY=" + delay + "\n" +
                           env_text("ZAV_BENCH_CONFIG") +
                           "CONNECTOR in <\n"
                           "PROTOCOL=SMPP\n"
                           "TYPE=INCOMING\n"
                           "INSTANCES=32\n"
                           // Receipts go back to the clients 100 at a time.
                           "WINDOWSIZE=100\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(in_port_) + "\n"
                           "USERS=" + dir() + "/users.txt\n"
                           ">\n"
                           "CONNECTOR out <\n"
                           "PROTOCOL=SMPP\n"
                           "TYPE=OUTGOING\n"
                           "INSTANCES=" + std::to_string(out_instances_) + "\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(sink_port_) + "\n"
                           "USERNAME=zav\n"
                           "PASSWORD=zavpw\n"
                           "WINDOWSIZE=" + std::to_string(env_int("ZAV_BENCH_OUT_WINDOW", 100)) + "\n"
                           ">\n");
        ok_ = sink_.start() && zavd_.start();
        if (!ok_) {
            fprintf(stderr, "the road did not start\n%s\n%s\n%s\n", zavd_.output().c_str(), zavd_.log().c_str(),
                    sink_.output().c_str());
            return;
        }
        // The figure before any traffic, once the start-up has settled.
        std::this_thread::sleep_for(1s);
        rss_start_kb_ = rss_kb(zavd_.pid());
    }

    ~Road() {
        if (ok_) zavd_.stop(60000);
        sink_.stop();
    }

    bool ok() const { return ok_; }
    int port() const { return in_port_; }
    long rss_start_kb() const { return rss_start_kb_; }
    long rss_now_kb() { return rss_kb(zavd_.pid()); }
    double cpu() { return zavtest::process_cpu_seconds(zavd_.pid()); }
    bool running() { return zavd_.running(); }
    // Every line of the sink's counters so far.
    std::vector<SinkStats> sink_stats() const {
        std::vector<SinkStats> out;
        std::istringstream lines(zavtest::TmpDir::read(stats_));
        std::string line;
        while (std::getline(lines, line)) {
            SinkStats s;
            std::istringstream f(line);
            if (f >> s.ms >> s.taken >> s.reports >> s.acked >> s.in_hand) out.push_back(s);
        }
        return out;
    }
    std::string errors() const {
        std::string out;
        std::istringstream lines(zavd_.log());
        std::string line;
        while (std::getline(lines, line) && out.size() < 4000)
            if (line.find("| ERROR ") != std::string::npos || line.find("| CRITICAL ") != std::string::npos)
                out += line + "\n";
        return out;
    }

private:
    // ZAV_BENCH_KEEP names a directory that outlives the run; otherwise a
    // scratch one.
    const std::string &dir() {
        if (base_.empty()) {
            const char *keep = getenv("ZAV_BENCH_KEEP");
            if (keep != nullptr && *keep != '\0') {
                static int cases = 0;
                mkdir(keep, 0700);
                base_ = std::string(keep) + "/case" + std::to_string(++cases);
                mkdir(base_.c_str(), 0700);
            } else {
                base_ = tmp_.path();
            }
        }
        return base_;
    }

    zavtest::TmpDir tmp_;
    std::string base_;
    int in_port_, sink_port_, out_instances_;
    zavtest::ZavdProcess zavd_;
    std::string stats_;
    zavtest::SinkProcess sink_;
    bool ok_ = false;
    long rss_start_kb_ = 0;
};

// What the clients saw, filled from their reader threads.  A receipt may
// come on any bind of the user: one read on another bind before the answer
// was read on its own is a race between the client's two connections, not
// an order zavd wrote them in; one read before its answer on the same bind
// is a receipt written before the answer (counted as early).
struct Tally {
    struct Seen {
        SmppClock::time_point at;
        int bind;
    };
    std::mutex lock;
    size_t accepted = 0, refused = 0, receipts = 0, early = 0, early_cross = 0;
    std::unordered_map<std::string, Seen> sent;   // answered, receipt still owed
    std::unordered_map<std::string, Seen> ahead;  // receipts before their answer
    std::vector<double> resp_ms, receipt_ms;
    SmppClock::time_point last_receipt{};

    void answer(const zavtest::SmppSubmit &s, int bind) {
        std::lock_guard<std::mutex> g(lock);
        resp_ms.push_back(std::chrono::duration<double, std::milli>(s.answered_at - s.sent).count());
        if (s.status != 0) {
            ++refused;
            return;
        }
        ++accepted;
        auto it = ahead.find(s.message_id);
        if (it != ahead.end()) {
            ++(it->second.bind == bind ? early : early_cross);
            receipt_ms.push_back(std::chrono::duration<double, std::milli>(it->second.at - s.sent).count());
            ahead.erase(it);
            return;
        }
        sent.emplace(s.message_id, Seen{s.sent, bind});
    }
    void receipt(const zavtest::SmppReceipt &r, int bind) {
        std::lock_guard<std::mutex> g(lock);
        ++receipts;
        last_receipt = r.at;
        auto it = sent.find(r.id);
        if (it == sent.end()) {
            // Before the answer that gives the client this id.
            ahead.emplace(r.id, Seen{r.at, bind});
            return;
        }
        receipt_ms.push_back(std::chrono::duration<double, std::milli>(r.at - it->second.at).count());
        sent.erase(it);
    }
};

double percentile(std::vector<double> &v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

void BM_SmppRoad(benchmark::State &state) {
    const int window = static_cast<int>(state.range(0));
    const int binds = static_cast<int>(state.range(1));
    int rate = static_cast<int>(state.range(2));
    if (rate < 0) rate = env_int("ZAV_BENCH_HALF", 25000);
    const int out = static_cast<int>(state.range(3));
    const int dlr_delay_ms = static_cast<int>(state.range(4));
    Road road(out, dlr_delay_ms);
    if (!road.ok()) {
        state.SkipWithError("zavd or zavsink did not start");
        return;
    }
    const double seconds = std::max(1, env_int("ZAV_BENCH_SECONDS", 3));
    for (auto _ : state) {
        Tally tally;
        std::vector<std::unique_ptr<SmppClient>> clients;
        for (int i = 0; i < binds; ++i) {
            auto c = std::make_unique<SmppClient>();
            c->set_keepalive(5000);
            if (!c->connect(road.port()) || c->bind(kUser, kPassword) != 0) {
                state.SkipWithError(("bind " + std::to_string(i) + " failed\n" + road.errors()).c_str());
                return;
            }
            c->set_window(window);
            c->set_lean([&tally, i](const zavtest::SmppSubmit &s) { tally.answer(s, i); },
                        [&tally, i](const zavtest::SmppReceipt &r) { tally.receipt(r, i); });
            clients.push_back(std::move(c));
        }
        const std::vector<SinkStats> before = road.sink_stats();
        const uint64_t taken0 = before.empty() ? 0 : before.back().taken;
        const double cpu0 = road.cpu();
        const long long start_ms = now_ms();
        const auto start = SmppClock::now();
        const auto end = start + std::chrono::duration_cast<SmppClock::duration>(std::chrono::duration<double>(seconds));
        std::atomic<bool> sampling{true};
        std::atomic<long> rss_max{road.rss_start_kb()};
        std::thread sampler([&] {
            auto minute = SmppClock::now() + 60s;
            while (sampling.load()) {
                std::this_thread::sleep_for(100ms);
                const long r = road.rss_now_kb();
                if (r > rss_max.load()) rss_max = r;
                if (seconds >= 120 && SmppClock::now() >= minute) {
                    minute += 60s;
                    fprintf(stderr, "%.0f s: zavd rss %.1f MB\n",
                            std::chrono::duration<double>(SmppClock::now() - start).count(), r / 1024.0);
                }
            }
        });
        std::atomic<uint64_t> next{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < binds; ++i) {
            threads.emplace_back([&, i] {
                SmppClient &c = *clients[i];
                const auto gap = rate > 0 ? std::chrono::duration<double>(double(binds) / rate) : 0s;
                auto due = start + std::chrono::duration_cast<SmppClock::duration>(gap * i / binds);
                SmppMessage m;
                while (SmppClock::now() < end && c.connected()) {
                    if (rate > 0) {
                        std::this_thread::sleep_until(due);
                        due += std::chrono::duration_cast<SmppClock::duration>(gap);
                    }
                    const uint64_t n = next.fetch_add(1);
                    m.destination = "4791" + std::to_string(1000000 + n % 9000000);
                    m.text = "Load message " + std::to_string(n) + " on the SMPP road";
                    if (c.submit(m, "", 60000).empty()) break;
                }
            });
        }
        for (auto &t : threads) t.join();
        const double submit_seconds = std::chrono::duration<double>(SmppClock::now() - start).count();
        const long long submitted_ms = now_ms();
        for (auto &c : clients) c->wait_answered(60000);
        size_t accepted;
        {
            std::lock_guard<std::mutex> g(tally.lock);
            accepted = tally.accepted;
        }
        // Receipts may come on any bind of the user; wait while they come.
        auto progress = SmppClock::now();
        size_t seen = 0;
        for (;;) {
            size_t got;
            {
                std::lock_guard<std::mutex> g(tally.lock);
                got = tally.receipts;
            }
            if (got >= accepted) break;
            if (got > seen) {
                seen = got;
                progress = SmppClock::now();
            }
            if (SmppClock::now() - progress > 20s) break;
            std::this_thread::sleep_for(20ms);
        }
        // The sink's last lines reach the file within 100 ms.
        std::this_thread::sleep_for(250ms);
        sampling = false;
        sampler.join();
        const double cpu_used = road.cpu() - cpu0;
        for (auto &c : clients) c->unbind(5000);

        const std::vector<SinkStats> stats = road.sink_stats();
        uint64_t taken_during = 0, taken_all = 0;
        long long last_take_ms = start_ms;
        double in_hand = 0;
        int in_hand_n = 0;
        uint64_t prev = taken0;
        for (const SinkStats &s : stats) {
            if (s.ms < start_ms) continue;
            if (s.ms <= submitted_ms) {
                taken_during = s.taken - taken0;
                in_hand += s.in_hand;
                ++in_hand_n;
            }
            if (s.taken > prev) last_take_ms = s.ms;
            prev = s.taken;
            taken_all = s.taken - taken0;
        }
        std::lock_guard<std::mutex> g(tally.lock);
        const double take_seconds = std::max(0.001, (last_take_ms - start_ms) / 1000.0);
        const double receipt_seconds =
            std::max(0.001, std::chrono::duration<double>(tally.last_receipt - start).count());
        state.SetIterationTime(submit_seconds);
        state.counters["accepted/s"] = submit_seconds > 0 ? double(tally.accepted) / submit_seconds : 0;
        state.counters["delivered/s"] = double(taken_all) / take_seconds;
        state.counters["kept_up"] = tally.accepted > 0 ? double(taken_during) / double(tally.accepted) : 0;
        state.counters["receipts/s"] = double(tally.receipts) / receipt_seconds;
        state.counters["accepted"] = double(tally.accepted);
        state.counters["refused"] = double(tally.refused);
        state.counters["no_receipt"] = double(tally.sent.size());
        state.counters["early"] = double(tally.early);
        state.counters["early_cross"] = double(tally.early_cross);
        state.counters["resp_p50_ms"] = percentile(tally.resp_ms, 0.50);
        state.counters["resp_p99_ms"] = percentile(tally.resp_ms, 0.99);
        state.counters["resp_p999_ms"] = percentile(tally.resp_ms, 0.999);
        state.counters["resp_mean_ms"] =
            tally.resp_ms.empty() ? 0 : std::accumulate(tally.resp_ms.begin(), tally.resp_ms.end(), 0.0) /
                                            double(tally.resp_ms.size());
        state.counters["p50_ms"] = percentile(tally.receipt_ms, 0.50);
        state.counters["p99_ms"] = percentile(tally.receipt_ms, 0.99);
        state.counters["window"] = in_hand_n > 0 ? in_hand / in_hand_n : 0;
        state.counters["cpu_ms/msg"] = tally.accepted > 0 ? 1000.0 * cpu_used / double(tally.accepted) : 0;
        state.counters["rss_start_MB"] = double(road.rss_start_kb()) / 1024;
        state.counters["rss_max_MB"] = double(rss_max.load()) / 1024;
        state.counters["rss_MB"] = double(road.rss_now_kb()) / 1024;
        if (!road.running()) state.SkipWithError(("zavd ended\n" + road.errors()).c_str());
    }
}

BENCHMARK(BM_SmppRoad)
    ->Name("SmppRoad")
    ->ArgNames({"window", "binds", "rate", "out", "dlrdelay"})
    // Saturation with 4 and with 1 outgoing session, receipts at once.
    ->Args({100, 8, 0, 4, 0})
    ->Args({100, 8, 0, 1, 0})
    // Half the saturation rate (ZAV_BENCH_HALF).
    ->Args({100, 8, -1, 4, 0})
    // The steady case, with the configuration's receipt delay.
    ->Args({100, 8, 1000, 4, 1000})
    // Small windows.
    ->Args({1, 1, 0, 4, 0})
    ->Args({10, 1, 0, 4, 0})
    ->Args({10, 8, 0, 4, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
