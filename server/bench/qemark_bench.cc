// The mark a plugin worker sets before it hands a message to its plugin
// and clears after: one set and one clear, on a spool in /tmp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "store/qemark.h"

namespace {

void BM_QemarkSetClear(benchmark::State &state) {
    char dir[] = "/tmp/zavqemarkbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    qemark_enable(dir);
    qemark_t *m = qemark_open();
    if (m == nullptr) state.SkipWithError("no mark file");
    for (auto _ : state) {
        qemark_set(m, "1765900000123", "smpp-out", "filter", "before_send");
        qemark_clear(m);
    }
    qemark_close(m);
    qemark_enable(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QemarkSetClear);

}  // namespace
