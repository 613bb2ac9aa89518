// Batched balance updates on the message path: the reservation a batching
// connector takes for every accepted message (a term appended to the
// user's pending column under one short lock), alone and from 8 threads,
// against the same charge written at once (one statement per message),
// and the flush that turns the pending terms of 1000 users into
// statements.  The database is a driver that accepts every statement
// without a server, so the figures are the gateway's own cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/vbuf.h"
#include "base/xtime.h"
#include "daemon/userops.h"
#include "model/dynconf3.h"
#include "store/db.h"

namespace {

int fake_init(DBH *) { return 0; }
void fake_close(DBH *) {}
int fake_exec(DBH *dbh, const char *, int, int *err) {
    *err = 0;
    dbh->dbresult = dbresult_create();
    return 0;
}
void fake_register(dbprofile_t *p) {
    if (p == nullptr) return;
    p->func_init = fake_init;
    p->func_close = fake_close;
    p->func_exec = fake_exec;
}

constexpr int kUsers = 1000;

struct Setup {
    dbprofile_t *profile = nullptr;
    std::vector<accessuser_info_t> users;
    Setup() {
        char dir[] = "/tmp/userops_bench.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        std::string cfg = std::string(dir) + "/server.cfg";
        FILE *f = fopen(cfg.c_str(), "w");
        if (f == nullptr) abort();
        fputs("DEFAULT_CHARGE=0.05\nDB bench <\nTYPE=FAKE\nINSTANCES=8\n>\n", f);
        fclose(f);
        zavdir = xstrdup(dir);
        zav_envp = nullptr;
        dynconf3_init();
        dynconf3_t *conf = dynconf3_new();
        db_add_registrar(DB_TYPE_MYSQL, "FAKE", fake_register);
        if (conf == nullptr || db_createall(conf) != 0) abort();
        profile = db_findprofile("bench");
        user_ops_init(conf);
        users.resize(kUsers);
        for (int i = 0; i < kUsers; i++) {
            users[i].userid = i + 1;
            users[i].flags = i % 2 == 0 ? AU_FLAG_CHARGE_BALANCE : AU_FLAG_CREDITS;
            users[i].charges = nullptr;
            vbuf_init0(&users[i].name);
            vbuf_append(&users[i].name, ("user" + std::to_string(i)).c_str());
        }
        unlink(cfg.c_str());
        rmdir(dir);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_ReserveBatched(benchmark::State &state) {
    Setup &s = setup();
    int i = static_cast<int>(state.thread_index()) * 97;
    amount_t reserved;
    for (auto _ : state) {
        accessuser_subtract_default(s.profile, &s.users[i % kUsers], 1, &reserved);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveBatched);
BENCHMARK(BM_ReserveBatched)->Threads(8)->UseRealTime();

void BM_ReserveWrittenAtOnce(benchmark::State &state) {
    Setup &s = setup();
    int i = 0;
    amount_t reserved;
    for (auto _ : state) {
        accessuser_subtract_default(s.profile, &s.users[i % kUsers], 0, &reserved);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveWrittenAtOnce);

// One main-loop flush of 1000 users with 10 pending terms each.
void BM_FlushThousandUsers(benchmark::State &state) {
    Setup &s = setup();
    amount_t reserved;
    for (auto _ : state) {
        state.PauseTiming();
        for (int t = 0; t < 10; t++)
            for (int u = 0; u < kUsers; u++) accessuser_subtract_default(s.profile, &s.users[u], 1, &reserved);
        state.ResumeTiming();
        user_ops_flush(0);
    }
    state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_FlushThousandUsers)->Unit(benchmark::kMicrosecond);

}  // namespace
