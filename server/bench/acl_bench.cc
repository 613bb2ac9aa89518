// Access-list look-ups as every received message pays them twice (sender
// and receiver): exact addresses in one large group, a pattern in front of
// them, and an address no entry decides, through the whole check order.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "../tests/support/scratch_log.h"
#include "engine/acl.h"

namespace {

struct Setup {
    zavtest::ScratchLog log;
    acl_t *black = nullptr;
    acl_t *white = nullptr;
    Setup() {
        const std::string &dir = log.dir();
        {
            std::ofstream f(dir + "/black");
            f << "99*\tLOG\n";
            for (int i = 0; i < 100000; i++) f << (46700000000LL + i) << "\n";
        }
        {
            std::ofstream f(dir + "/white");
            f << "467*\n";
        }
        black = acl_load((dir + "/black").c_str(), ACL_TYPE_BLACK);
        white = acl_load((dir + "/white").c_str(), ACL_TYPE_WHITE);
    }
    ~Setup() {
        acl_destroy(black);
        acl_destroy(white);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_AclExactHit(benchmark::State &state) {
    acl_t *acl = setup().black;
    for (auto _ : state) benchmark::DoNotOptimize(xacl_get(acl, "46700054321", ACL_USER_SOURCEADDR));
}
BENCHMARK(BM_AclExactHit);

void BM_AclMiss(benchmark::State &state) {
    acl_t *acl = setup().black;
    for (auto _ : state) benchmark::DoNotOptimize(xacl_get(acl, "46800054321", ACL_USER_SOURCEADDR));
}
BENCHMARK(BM_AclMiss);

void BM_SecurityFindAddress(benchmark::State &state) {
    blacklist = setup().black;
    whitelist = setup().white;
    for (auto _ : state)
        benchmark::DoNotOptimize(security_findaddress(nullptr, "46800054321", ACL_USER_SOURCEADDR, nullptr, nullptr));
    blacklist = whitelist = nullptr;
}
BENCHMARK(BM_SecurityFindAddress);

}  // namespace
