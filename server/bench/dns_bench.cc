// The per-mail path of the mail-domain records: find the domain among a
// full list (1000 records), check its limits, take its next cached address.
// No query and no thread switch happen on this path; several threads show
// what the list's lock costs.  The argument is the number of domains the
// mails go to: 1000 spreads them over the list (the one wanted is always
// the least recently used, found first), 10 sends them to a few busy
// domains that sit at the far end of the list.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"
#include "model/dns.h"

namespace {

constexpr int kDomains = 1000;

std::once_flag g_registered;

void setup(const benchmark::State &state) {
    std::call_once(g_registered, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        oqathread_init();
    });
    if (state.thread_index() != 0) return;
    dns_init(nullptr);
    // Numeric destinations carry their own address: nothing is asked.
    for (int i = 0; i < kDomains; i++) {
        std::string host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        dns_domainunlock(dns_getlockeddomain(host.c_str(), nullptr));
    }
}

void teardown(const benchmark::State &state) {
    if (state.thread_index() != 0) return;
    dns_shutdown();
    dns_destroy();
}

void BM_NextAddressOfAKnownDomain(benchmark::State &state) {
    const int used = static_cast<int>(state.range(0));
    int i = state.thread_index() * 97 % used;
    for (auto _ : state) {
        std::string host = "10.0." + std::to_string(i / 250 % 4) + "." + std::to_string(i % 250 + 1);
        domaininfo_t *d = dns_getlockeddomain(host.c_str(), nullptr);
        int ok = dns_throttleok(d, 0);
        dns_domainunlock(d);
        zav_ipaddr_t a;
        int rc = dns_lookup(d, &a, 10, nullptr, nullptr);
        benchmark::DoNotOptimize(ok + rc);
        i = (i + 1) % used;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextAddressOfAKnownDomain)
    ->Setup(setup)
    ->Teardown(teardown)
    ->Arg(kDomains)
    ->Arg(10)
    ->ThreadRange(1, 4)
    ->UseRealTime();

}  // namespace
