// What noting a charge costs the receiving thread: one note before the
// reservation's commit and its settling once the message is stored, on a
// spool in /tmp; and a round of ten notes settled together.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/chargejournal.h"

namespace {

struct Spool {
    char dir[32] = "/tmp/zavjournalbench.XXXXXX";
    Spool() {
        if (mkdtemp(dir) == nullptr) abort();
        chargejournal_start(dir);
    }
    ~Spool() {
        chargejournal_stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_ChargeJournalNoteSettle(benchmark::State &state) {
    Spool spool;
    chargejournal_entry_t e{"1765900000123", "main", 4711, "alice", "creditssend", "2"};
    for (auto _ : state) {
        chargejournal_note(e);
        chargejournal_settle(e.id.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChargeJournalNoteSettle);

void BM_ChargeJournalRoundOfTen(benchmark::State &state) {
    Spool spool;
    chargejournal_entry_t e{"", "main", 4711, "alice", "creditssend", "2"};
    for (auto _ : state) {
        for (int i = 0; i < 10; i++) {
            e.id = std::to_string(1765900000100 + i);
            chargejournal_note(e);
        }
        chargejournal_settle_all();
    }
    state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_ChargeJournalRoundOfTen);

}  // namespace
