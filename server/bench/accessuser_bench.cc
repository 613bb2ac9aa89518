// The password compare of logins: the time of a mismatch must not depend on
// where the first differing byte is, so that response times tell an
// attacker nothing about how much of a guess was right.  Compares 10^6
// pairs of 32-byte secrets differing in the first and in the last byte,
// and, for scale, the same with memcmp (which stops early).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "daemon/accessuser.h"

namespace {

const std::string kStored = "0123456789abcdef0123456789abcdef";

std::string differing_at(size_t pos) {
    std::string s = kStored;
    s[pos] = s[pos] == 'x' ? 'y' : 'x';
    return s;
}

void BM_SecretEqualMismatchFirstByte(benchmark::State &state) {
    std::string guess = differing_at(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(accessuser_secret_equal(kStored.data(), kStored.size(), guess.data(), guess.size()));
}

void BM_SecretEqualMismatchLastByte(benchmark::State &state) {
    std::string guess = differing_at(kStored.size() - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(accessuser_secret_equal(kStored.data(), kStored.size(), guess.data(), guess.size()));
}

void BM_MemcmpMismatchFirstByte(benchmark::State &state) {
    std::string guess = differing_at(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(guess.data());
        benchmark::DoNotOptimize(std::memcmp(kStored.data(), guess.data(), kStored.size()));
    }
}

void BM_MemcmpMismatchLastByte(benchmark::State &state) {
    std::string guess = differing_at(kStored.size() - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(guess.data());
        benchmark::DoNotOptimize(std::memcmp(kStored.data(), guess.data(), kStored.size()));
    }
}

BENCHMARK(BM_SecretEqualMismatchFirstByte)->Iterations(1000000);
BENCHMARK(BM_SecretEqualMismatchLastByte)->Iterations(1000000);
BENCHMARK(BM_MemcmpMismatchFirstByte)->Iterations(1000000);
BENCHMARK(BM_MemcmpMismatchLastByte)->Iterations(1000000);

}  // namespace
