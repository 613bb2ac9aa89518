// Log lines per second into one file ("general"), from 1 and 8 threads, and
// the cost of making a peer's text safe for a line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/log.h"

namespace {

// One log directory and log server for the whole run, removed at exit.
struct LogSetup {
    std::string dir;
    LogSetup() {
        char tmpl[] = "/tmp/zavbench.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("ZAVLOGDIR", (dir + "/log").c_str(), 1);
        log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
        logserver_initvalues2(0, 1);
        logserver_alloc();
        log_enable_flushlogs();  // as in the running server: stdio buffering
    }
    ~LogSetup() {
        logserver_free();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

LogSetup& setup() {
    static LogSetup s;
    return s;
}

void BM_LogLine(benchmark::State& state) {
    setup();
    long n = 0;
    for (auto _ : state) {
        xlog(XLOG_INFO, "%s: %s message %ld from connector (smsc,%d)\n", "connector_handle_received",
             "queued", n++, static_cast<int>(state.thread_index()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->UseRealTime();

// A line that the level filter drops: the cost of a DEBUG call at INFO.
void BM_FilteredLine(benchmark::State& state) {
    setup();
    for (auto _ : state) xlog(XLOG_DEBUG, "%s: dropped %d\n", "f", 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine)->Threads(1)->Threads(8)->UseRealTime();

// An address or name as a peer sends it (range(0) bytes, some control
// bytes among them), made fit for a line; and the guarded DEBUG line with
// such an argument at INFO, which must cost what a plain dropped line does.
void BM_LogSafe(benchmark::State& state) {
    std::string text(static_cast<size_t>(state.range(0)), 'a');
    for (size_t i = 7; i < text.size(); i += 16) text[i] = '\n';
    logsafe_t out;
    for (auto _ : state) benchmark::DoNotOptimize(log_safe(&out, text.data(), static_cast<int>(text.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LogSafe)->Arg(16)->Arg(256)->Arg(100000);

void BM_FilteredSafeLine(benchmark::State& state) {
    setup();
    const char* address = "4790000000\n";
    for (auto _ : state) {
        if (xlog_enabled(XLOG_DEBUG)) xlog(XLOG_DEBUG, "%s: source `%s'\n", "f", LogSafe(address).c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredSafeLine);

}  // namespace
