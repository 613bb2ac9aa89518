// ZRP submissions under load, as real processes: zavsink as the message
// centre, zavd with an incoming ZRP connector routed to an outgoing SMPP
// connector towards the sink, and 1 or 8 ZRP clients of the tests
// (support/zrpclient.h, the message model's client calls), each logged on
// as the same user on its own session and submitting from its own thread:
// SENDMESSAGE one at a time (each waits for its answer), or batches of 100
// items closed by ENDBATCH.  Reported per case: submissions per second
// accepted (RETCODE 0; for batches, items of batches answered 0), and the
// rate at which they reached the sink (accepted messages over the time
// until the sink had taken them all).
//
// Not run by CI.  Build the release tree (scripts/dev.sh build with
// -DZAV_BUILD_BENCH=ON), then run it beside the SMPP road of the same
// build for comparison:
//   build/release/server/zrproad_bench
//   build/release/server/smpproad_bench --benchmark_filter='SmppRoad/window:1/'
// Each case runs ZAV_BENCH_SECONDS seconds (default 3); ZAV_BENCH_CONFIG
// adds lines to the general part of zavd's configuration.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::ZrpClient;
using zavtest::ZrpFrame;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int zrp_env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : dflt;
}

std::string zrp_env_text(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) + "\n" : "";
}

// zavsink and zavd for one case.
class ZrpRoad {
public:
    ZrpRoad()
        : in_port_(zavtest::free_tcp_port()),
          sink_port_(zavtest::free_tcp_port()),
          record_(tmp_.file("sink.record")),
          sink_(sink_port_, {"--threads", "4", "--record", record_}),
          zavd_(tmp_.path()) {
        zavd_.write_file("users.txt", "bench benchpw\n");
        zavd_.write_file("routing.txt", "in out\n");
        zavd_.write_config("ROUTING=" + tmp_.file("routing.txt") + "\nIDWINDOW=10000\n" +
                           zrp_env_text("ZAV_BENCH_CONFIG") +
                           "CONNECTOR in <\n"
                           "PROTOCOL=ZRP\n"
                           "TYPE=INCOMING\n"
                           "INSTANCES=16\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(in_port_) + "\n"
                           "USERS=" + tmp_.file("users.txt") + "\n"
                           ">\n"
                           "CONNECTOR out <\n"
                           "PROTOCOL=SMPP\n"
                           "TYPE=OUTGOING\n"
                           "INSTANCES=4\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(sink_port_) + "\n"
                           "USERNAME=zav\n"
                           "PASSWORD=zavpw\n"
                           "WINDOWSIZE=100\n"
                           ">\n");
        ok_ = sink_.start() && zavd_.start();
        if (!ok_)
            fprintf(stderr, "the road did not start\n%s\n%s\n", zavd_.output().c_str(), zavd_.log().c_str());
    }
    ~ZrpRoad() {
        if (ok_) zavd_.stop(20000);
        sink_.stop();
    }
    bool ok() const { return ok_; }
    int port() const { return in_port_; }
    // Messages the sink has taken so far (one record line each).
    size_t taken() const {
        std::ifstream f(record_);
        size_t n = 0;
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("report ", 0) != 0 && line.rfind("ack ", 0) != 0) ++n;
        return n;
    }

private:
    zavtest::TmpDir tmp_;
    int in_port_, sink_port_;
    std::string record_;
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
    bool ok_ = false;
};

std::string batch_frames(uint64_t first, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        zrp_oh_t oh;
        zrp_oh_init(&oh, 4);
        zrp_option_add(&oh, ZRP_KEY_SOURCEADDR, "12345");
        zrp_option_add(&oh, ZRP_KEY_DESTADDR, ("467" + std::to_string(10000000 + (first + i) % 10000000)).c_str());
        zrp_option_add(&oh, ZRP_KEY_MESSAGE, ("zrp road " + std::to_string(first + i)).c_str());
        vbuf_t v;
        vbuf_init0(&v);
        zrp_encode(ZRP_OP_SENDMESSAGE, &oh, &v);
        out.append(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
        vbuf_freeptr(&v);
        zrp_oh_destroy(&oh);
    }
    return out;
}

// args: clients, batch size (0: one SENDMESSAGE at a time).
void ZrpRoadCase(benchmark::State &state) {
    const int clients = static_cast<int>(state.range(0));
    const int batch = static_cast<int>(state.range(1));
    const auto length = std::chrono::seconds(std::max(1, zrp_env_int("ZAV_BENCH_SECONDS", 3)));
    for (auto _ : state) {
        ZrpRoad road;
        if (!road.ok()) {
            state.SkipWithError("the road did not start");
            return;
        }
        std::atomic<uint64_t> accepted{0}, refused{0}, serial{0};
        std::atomic<bool> failed{false};
        const auto start = Clock::now();
        const auto end = start + length;
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&] {
                ZrpClient c;
                if (!c.connect(road.port()) || c.logon("bench", "benchpw") != 0) {
                    failed = true;
                    return;
                }
                while (Clock::now() < end) {
                    if (batch == 0) {
                        const uint64_t n = serial++;
                        ZrpFrame r = c.request(ZRP_OP_SENDMESSAGE,
                                               {{ZRP_KEY_SOURCEADDR, "12345"},
                                                {ZRP_KEY_DESTADDR, "467" + std::to_string(10000000 + n % 10000000)},
                                                {ZRP_KEY_MESSAGE, "zrp road " + std::to_string(n)}});
                        if (r.op != ZRP_OP_SENDMESSAGE + ZRP_RESPONSE) {
                            failed = true;
                            return;
                        }
                        (r.rc() == 0 ? accepted : refused)++;
                    } else {
                        const uint64_t first = serial.fetch_add(static_cast<uint64_t>(batch));
                        if (c.request(ZRP_OP_BEGINBATCH).rc() != 0 || !c.send_raw(batch_frames(first, batch)) ||
                            !c.send(ZRP_OP_ENDBATCH, {})) {
                            failed = true;
                            return;
                        }
                        ZrpFrame r = c.read(600);
                        if (r.op != ZRP_OP_ENDBATCH + ZRP_RESPONSE) {
                            failed = true;
                            return;
                        }
                        (r.rc() == 0 ? accepted : refused) += static_cast<uint64_t>(batch);
                    }
                }
                c.request(ZRP_OP_LOGOFF);
            });
        }
        for (auto &t : threads) t.join();
        const double submit_s = std::chrono::duration<double>(Clock::now() - start).count();
        // Through to the sink: until it has taken every accepted message
        // (at most a minute more).
        const auto drain_end = Clock::now() + 60s;
        while (road.taken() < accepted && Clock::now() < drain_end) std::this_thread::sleep_for(20ms);
        const double through_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (failed) state.SkipWithError("a client failed");
        state.counters["submitted_per_s"] = static_cast<double>(accepted) / submit_s;
        state.counters["to_sink_per_s"] = static_cast<double>(road.taken()) / through_s;
        state.counters["refused"] = static_cast<double>(refused);
        state.counters["missing_at_sink"] = static_cast<double>(accepted) - static_cast<double>(road.taken());
    }
}

BENCHMARK(ZrpRoadCase)
    ->ArgNames({"clients", "batch"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 100})
    ->Args({8, 100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
