// The SMPP road under load, as real processes: zavsink as the message
// centre (a receipt for every message), zavd with an incoming SMPP
// connector routed to an outgoing one towards the sink, and pipelined SMPP
// clients of the tests (window 1, 10 or 100; 1 or 8 binds of one user)
// submitting to zavd.  Reported per case: messages per second accepted
// (submit_sm_resp status 0), the receipt latency (submit sent to receipt
// arrived) at p50 and p99, and zavd's resident memory when it had started
// and after the case.  The cases with a rate pace the clients to that many
// messages per second in all.
//
// Not run by CI.  Build the release tree (scripts/dev.sh build), then:
//   build/release/server/smpproad_bench
// Each case runs ZAV_BENCH_SECONDS seconds (default 3).  The long run
// (zavd's memory after ten minutes of a steady 1000 messages per second,
// a load the road keeps up with, so the figure is not a growing backlog):
//   ZAV_BENCH_SECONDS=600 build/release/server/smpproad_bench
//       --benchmark_filter='SmppRoad/window:100/binds:8/rate:1000/'
// (one command line).
// ZAV_BENCH_OUT_INSTANCES (default 4) sets the outgoing connector's
// sessions (and the sink's threads) and ZAV_BENCH_OUT_WINDOW (default 100)
// their window.  ZAV_BENCH_CONFIG adds lines to the general part of
// zavd's configuration (for trying settings), and zavd's logs stay in
// ZAV_BENCH_KEEP=<dir> (one folder per case) when it is set.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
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

const char *const kUser = "bench";
const char *const kPassword = "benchpw";

// zavsink and zavd for one case: a case never sees the backlog of another.
class Road {
public:
    Road()
        : in_port_(zavtest::free_tcp_port()),
          sink_port_(zavtest::free_tcp_port()),
          out_instances_(std::max(1, env_int("ZAV_BENCH_OUT_INSTANCES", 4))),
          sink_(sink_port_, {"--dlr", "--threads", std::to_string(out_instances_)}),
          zavd_(dir()) {
        zavd_.write_file("users.txt", std::string(kUser) + " " + kPassword + "\n");
        zavd_.write_file("routing.txt", "in out\n");
        // IDWINDOW: the id limit is synced to disk once per 10,000 ids, not
        // for every id (two per message: the message and its receipt).
        zavd_.write_config("ROUTING=" + dir() + "/routing.txt\n"
                           "IDWINDOW=10000\n" +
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
        if (ok_) zavd_.stop(20000);
        sink_.stop();
    }

    bool ok() const { return ok_; }
    int port() const { return in_port_; }
    long rss_start_kb() const { return rss_start_kb_; }
    long rss_now_kb() { return rss_kb(zavd_.pid()); }
    bool running() { return zavd_.running(); }
    std::string errors() const {
        std::string out;
        size_t at = 0;
        const std::string log = zavd_.log();
        while (at < log.size() && out.size() < 4000) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            if (line.find("ERROR") != std::string::npos || line.find("CRITICAL") != std::string::npos)
                out += line + "\n";
            at = end + 1;
        }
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
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
    bool ok_ = false;
    long rss_start_kb_ = 0;
};

Road *g_road = nullptr;

Road &road() { return *g_road; }

// One round: binds clients, each submits from its own thread until the
// round ends (paced to rate/binds per second when rate > 0), then waits
// for every answer and every receipt.
struct RoundResult {
    size_t accepted = 0, refused = 0, unanswered = 0, receipts = 0, missing = 0;
    double submit_seconds = 0;
    std::vector<double> latencies_ms;
    std::string failure;
};

RoundResult run_round(int window, int binds, int rate, std::chrono::duration<double> length, uint64_t *serial) {
    RoundResult res;
    std::vector<std::unique_ptr<SmppClient>> clients;
    for (int i = 0; i < binds; ++i) {
        auto c = std::make_unique<SmppClient>();
        if (!c->connect(road().port()) || c->bind(kUser, kPassword) != 0) {
            res.failure = "bind " + std::to_string(i) + " failed";
            return res;
        }
        c->set_window(window);
        clients.push_back(std::move(c));
    }
    const auto start = SmppClock::now();
    const auto end = start + std::chrono::duration_cast<SmppClock::duration>(length);
    const uint64_t first = *serial;
    std::atomic<uint64_t> next{first};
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
    for (auto &c : clients) c->wait_answered(60000);
    res.submit_seconds = std::chrono::duration<double>(SmppClock::now() - start).count();
    *serial = next.load();

    std::unordered_map<std::string, SmppClock::time_point> sent;
    for (auto &c : clients) {
        for (const auto &s : c->submits()) {
            if (!s.answered)
                ++res.unanswered;
            else if (s.status != 0)
                ++res.refused;
            else {
                ++res.accepted;
                sent.emplace(s.message_id, s.sent);
            }
        }
    }
    // A receipt may come on any bind of the user.
    const auto deadline = SmppClock::now() + 60s;
    for (;;) {
        size_t got = 0;
        for (auto &c : clients) got += c->receipt_count();
        if (got >= res.accepted || SmppClock::now() > deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    res.latencies_ms.reserve(res.accepted);
    for (auto &c : clients) {
        for (const auto &r : c->receipts()) {
            auto it = sent.find(r.id);
            if (it == sent.end()) continue;
            res.latencies_ms.push_back(std::chrono::duration<double, std::milli>(r.at - it->second).count());
            sent.erase(it);
            ++res.receipts;
        }
    }
    res.missing = sent.size();
    for (auto &c : clients) c->unbind(5000);
    return res;
}

double percentile(std::vector<double> &v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

void BM_SmppRoad(benchmark::State &state) {
    const int window = static_cast<int>(state.range(0));
    const int binds = static_cast<int>(state.range(1));
    const int rate = static_cast<int>(state.range(2));
    auto fresh = std::make_unique<Road>();
    g_road = fresh.get();
    if (!road().ok()) {
        state.SkipWithError("zavd or zavsink did not start");
        return;
    }
    const double seconds = std::max(1, env_int("ZAV_BENCH_SECONDS", 3));
    // Long runs go in rounds, so that the clients' records stay small.
    const double round_len = std::min(seconds, 10.0);
    static uint64_t serial = 0;
    for (auto _ : state) {
        RoundResult all;
        double done = 0;
        while (done < seconds) {
            RoundResult r = run_round(window, binds, rate, std::chrono::duration<double>(std::min(round_len, seconds - done)),
                                      &serial);
            if (!r.failure.empty()) {
                state.SkipWithError((r.failure + "\n" + road().errors()).c_str());
                return;
            }
            done += std::min(round_len, seconds - done);
            all.accepted += r.accepted;
            all.refused += r.refused;
            all.unanswered += r.unanswered;
            all.receipts += r.receipts;
            all.missing += r.missing;
            all.submit_seconds += r.submit_seconds;
            all.latencies_ms.insert(all.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        }
        state.SetIterationTime(all.submit_seconds);
        state.counters["msgs/s"] = all.submit_seconds > 0 ? double(all.accepted) / all.submit_seconds : 0;
        state.counters["accepted"] = double(all.accepted);
        state.counters["refused"] = double(all.refused + all.unanswered);
        state.counters["no_receipt"] = double(all.missing);
        state.counters["p50_ms"] = percentile(all.latencies_ms, 0.50);
        state.counters["p99_ms"] = percentile(all.latencies_ms, 0.99);
        state.counters["rss_start_MB"] = double(road().rss_start_kb()) / 1024;
        state.counters["rss_MB"] = double(road().rss_now_kb()) / 1024;
        if (!road().running()) state.SkipWithError(("zavd ended\n" + road().errors()).c_str());
    }
}

BENCHMARK(BM_SmppRoad)
    ->Name("SmppRoad")
    ->ArgNames({"window", "binds", "rate"})
    ->ArgsProduct({{1, 10, 100}, {1, 8}, {0}})
    ->Args({100, 8, 1000})
    ->Args({100, 8, 25000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
