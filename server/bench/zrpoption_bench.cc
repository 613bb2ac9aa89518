// Option holder and user data header hot paths: every PDU a connector reads
// or writes sets and reads a dozen options and parses or builds a header.
#include <benchmark/benchmark.h>

#include "model/udh.h"
#include "model/zrpoption.h"

#include "../tests/support/model_typical.h"

namespace {

// Covers the life of an option holder (fill, read, replace), the mapping between keywords and
// keys, and parsing and generating a user data header. Except in the fill case, which builds and
// destroys a holder on each pass, the objects are set up once before the loop and reused, so their
// creation is not timed. Item rates multiply the iterations by a fixed number of operations per
// pass.
void BM_HolderFill(benchmark::State &state) {
    for (auto _ : state) {
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        zavtest::model_typical_options(&oh);
        benchmark::DoNotOptimize(oh.noptions);
        zrp_oh_destroy(&oh);
    }
    // The factor 12 is a constant, not taken from oh.noptions, so the rate depends on it matching
    // what model_typical_options adds.
    state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_HolderFill);

void BM_HolderGet(benchmark::State &state) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    zavtest::model_typical_options(&oh);
    for (auto _ : state) {
        int len = 0;
        benchmark::DoNotOptimize(zrp_oh_get2(&oh, ZRP_KEY_MESSAGE, &len));
        benchmark::DoNotOptimize(zrp_oh_getint(&oh, ZRP_KEY_DLR, -1));
        benchmark::DoNotOptimize(zrp_oh_gettime(&oh, ZRP_KEY_SCTS, 0));
        benchmark::DoNotOptimize(zrp_oh_get(&oh, ZRP_KEY_MESSAGEID));
    }
    // One item per getter call, four in each pass; adding or removing a getter means changing this
    // factor.
    state.SetItemsProcessed(state.iterations() * 4);
    zrp_oh_destroy(&oh);
}
BENCHMARK(BM_HolderGet);

void BM_HolderReplaceSame(benchmark::State &state) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    zavtest::model_typical_options(&oh);
    for (auto _ : state) {
        // Both values stay the same on every pass, so from the second pass on each call replaces
        // an option with an equal value.
        zrp_option_replaceint(&oh, ZRP_KEY_DLR, 1);
        zrp_option_replace(&oh, ZRP_KEY_DESTADDR, "46700000002");
    }
    state.SetItemsProcessed(state.iterations() * 2);
    zrp_oh_destroy(&oh);
}
BENCHMARK(BM_HolderReplaceSame);

void BM_KeywordLookup(benchmark::State &state) {
    // Runs before the loop and is paired with zrp_options_shutdown after it, which keeps both out
    // of the timing.
    zrp_init_options();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zrp_getkey("SOURCEADDR"));
        benchmark::DoNotOptimize(zrp_getkeyword(ZRP_KEY_ORIGINAL_DLR));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    zrp_options_shutdown();
}
BENCHMARK(BM_KeywordLookup);

void BM_UdhParse(benchmark::State &state) {
    const unsigned char in[] = {0x0B, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0,
                                0x00, 0x03, 0x07, 0x03, 0x01};
    udh_t *udh = udh_create(0);
    for (auto _ : state) {
        int xlen = 0;
        // The returned pointer is passed back in on the next pass, and the last one returned is
        // what udh_free receives.
        udh = udh_parse(udh, reinterpret_cast<const char *>(in), &xlen, sizeof in);
        benchmark::DoNotOptimize(xlen);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof in));
    udh_free(udh);
}
BENCHMARK(BM_UdhParse);

void BM_UdhGenerate(benchmark::State &state) {
    udh_t *udh = udh_create(0);
    udh->destport = 2948;
    udh->sourceport = 9200;
    // Together with the two ports above, this describes part 1 of 3 under reference 7, so the
    // header carries both ports and concatenation.
    udh->concatref = 7;
    udh->concatmax = 3;
    udh->concatseq = 1;
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        benchmark::DoNotOptimize(udh_generate(udh, &out));
    }
    state.SetBytesProcessed(state.iterations() * vbuf_length(&out));
    vbuf_freeptr(&out);
    udh_free(udh);
}
BENCHMARK(BM_UdhGenerate);

}  // namespace
