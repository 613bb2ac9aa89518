// Typed getters of the configuration store: every connector thread calls
// them on its hot paths, alone and side by side with the other threads.
//
// Items per second are per thread for the CPU-time runs; the "Total" run
// measures wall-clock time, so its rate is the sum over all threads, and
// the line at the end gives the 8-thread total over the 1-thread one (a
// getter that shares nothing between readers scales with the cores).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/vbuf.h"
#include "base/xtime.h"
#include "model/dynconf3.h"
#include "ratio.h"

namespace {

std::string g_dir;

// A configuration with general keys and a chain of CONNECTOR sections
// (c0 inherits c1, which inherits c2), made current once per process.
void setup_once() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/dynconf3-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  zavdir = xstrdup(g_dir.c_str());
  std::string text =
      "MAXTOTALQUEUESIZE=100000\nSERVERNAME=bench-node\nDLR_DELAY=0.25\n"
      "CONNECTOR c0 <\nINHERIT=c1\nKEEPALIVE=30\n>\n"
      "CONNECTOR c1 <\nINHERIT=c2\nWINDOWSIZE=10\n>\n"
      "CONNECTOR c2 <\nMAXTRIES=5\n>\n";
  for (int i = 0; i < 50; i++) {
    text += "CONNECTOR smsc" + std::to_string(i) + " <\nINHERIT=c0\nTHROUGHPUT=" + std::to_string(i) +
            "\nSYSTEM_ID=esme" + std::to_string(i) + "\n>\n";
  }
  FILE *fp = std::fopen((g_dir + "/server.cfg").c_str(), "w");
  std::fputs(text.c_str(), fp);
  std::fclose(fp);
  dynconf3_init();
  dynconf3_use(dynconf3_new());
}

void BM_GetLongCurrent(benchmark::State &state) {
  setup_once();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLongCurrent)->ThreadRange(1, 8);
BENCHMARK(BM_GetLongCurrent)->Name("BM_GetLongCurrentTotal")->ThreadRange(1, 8)->UseRealTime();
const bool kScaling8 = zavbench::scaling("BM_GetLongCurrentTotal", 8, 4.0);
const bool kScaling4 = zavbench::scaling("BM_GetLongCurrentTotal", 4, 0);
const bool kScaling8Cpu = zavbench::scaling("BM_GetLongCurrent/", 8, 4.0, true);
const bool kScaling8Section = zavbench::scaling("BM_SectionGetLongOwn/", 8, 0, true);

void BM_GetLongGiven(benchmark::State &state) {
  setup_once();
  dynconf3_t *conf = dynconf3_acquire();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE, 0));
  }
  dynconf3_release(conf);
}
BENCHMARK(BM_GetLongGiven)->ThreadRange(1, 8);

void BM_GetStringCurrent(benchmark::State &state) {
  setup_once();
  vbuf_t *v = nullptr;
  for (auto _ : state) {
    dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &v);
    benchmark::DoNotOptimize(v->ptr);
  }
  vbuf_destroy(v);
}
BENCHMARK(BM_GetStringCurrent)->ThreadRange(1, 8);

void BM_SectionGetLongOwn(benchmark::State &state) {
  setup_once();
  dynconf3_t *conf = dynconf3_acquire();
  conf_section_t *s = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smsc7");
  for (auto _ : state) {
    benchmark::DoNotOptimize(dynconf3_section_get_long_value(s, CONF_CONNECTOR_THROUGHPUT, 0));
  }
  state.SetItemsProcessed(state.iterations());
  dynconf3_release(conf);
}
BENCHMARK(BM_SectionGetLongOwn)->ThreadRange(1, 8);

// Found three INHERIT steps away, and absent (the whole chain is walked).
void BM_SectionGetLongInherited(benchmark::State &state) {
  setup_once();
  dynconf3_t *conf = dynconf3_acquire();
  conf_section_t *s = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smsc7");
  conf_name_t key = state.range(0) ? CONF_CONNECTOR_MAXTRIES : CONF_CONNECTOR_IDLETIMEOUT;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dynconf3_section_get_long_value(s, key, 0));
  }
  dynconf3_release(conf);
}
BENCHMARK(BM_SectionGetLongInherited)->Arg(1)->Arg(0)->ThreadRange(1, 8);

void BM_AcquireRelease(benchmark::State &state) {
  setup_once();
  for (auto _ : state) dynconf3_release(dynconf3_acquire());
}
BENCHMARK(BM_AcquireRelease)->ThreadRange(1, 8);

// A whole load: "server.cfg" with 53 sections (refresh cost).
void BM_Load(benchmark::State &state) {
  setup_once();
  for (auto _ : state) dynconf3_discard(dynconf3_new());
}
BENCHMARK(BM_Load);

}  // namespace

ZAVBENCH_MAIN()
