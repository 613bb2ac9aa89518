// The waiting room's reading of what an HTTP client has sent so far: at
// every look (each time more of a request has come) the room reads the
// head again from its first byte, with the session's head reader and
// checks, and frames the body as far as it has come.  The cases are a
// plain GET, a form POST whose body has come whole, and the worst look
// the room makes: a body of 30 KB (nearly the 32 KB it waits for) counted
// or chunked, still missing its last bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "web/httpwait.h"

namespace {

const std::string kHead =
    "POST /bin/send HTTP/1.1\r\nHost: gw.example\r\nUser-Agent: python-requests/2.31\r\n"
    "Accept-Encoding: gzip, deflate\r\nAccept: */*\r\nConnection: keep-alive\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n";

std::string form(size_t n) {
    std::string body = "USERNAME=alice&PASSWORD=secret&DESTADDR=4917000001&MESSAGE=";
    body.resize(n, 'x');
    return body;
}

void judge(benchmark::State &state, const std::string &bytes, int want) {
    for (auto _ : state) {
        const int got = httpwait_judge(bytes.data(), static_cast<int>(bytes.size()), nullptr);
        benchmark::DoNotOptimize(got);
        if (got != want) state.SkipWithError("judged otherwise");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_JudgeGet(benchmark::State &state) {
    judge(state, "GET /bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4917000001&MESSAGE=hi HTTP/1.1\r\n"
                 "Host: gw.example\r\nAccept: */*\r\n\r\n",
          1);
}
BENCHMARK(BM_JudgeGet);

void BM_JudgeFormWhole(benchmark::State &state) {
    const std::string body = form(2000);
    judge(state, kHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 1);
}
BENCHMARK(BM_JudgeFormWhole);

void BM_JudgeCountedBodyComing(benchmark::State &state) {
    const std::string body = form(30000);
    judge(state, kHead + "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body, 2);
}
BENCHMARK(BM_JudgeCountedBodyComing);

void BM_JudgeChunkedBodyComing(benchmark::State &state) {
    std::string chunks;
    const std::string piece = form(1000);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (int i = 0; i < 30; i++) chunks += size + piece + "\r\n";
    judge(state, kHead + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 2);
}
BENCHMARK(BM_JudgeChunkedBodyComing);

}  // namespace
