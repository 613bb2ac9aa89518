// ZRP frames: encoding a typical SENDMESSAGE, parsing it from memory (batch
// mode) and reading it from a stream (the server's request path).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include "model/zrpframe.h"

#include "../tests/support/model_typical.h"

namespace {

// Times three paths over the same typical option set: encoding into a buffer, parsing from memory,
// and reading through a BUFF on a socket pair. Each benchmark prepares its options outside the
// timed loop, and the two readers also encode their frame there once. Throughput is the iteration
// count times the size of one frame or chunk.
void BM_ZrpEncode(benchmark::State &state) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    zavtest::model_typical_options(&oh);
    vbuf_t v;
    vbuf_init3(&v, 4096, 0);
    for (auto _ : state) {
        // Starts each pass with an empty buffer; v.len, read after the loop, must be the size of a
        // single frame.
        vbuf_init(&v);
        benchmark::DoNotOptimize(zrp_encode(ZRP_OP_SENDMESSAGE, &oh, &v));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * v.len);
    vbuf_freeptr(&v);
    zrp_oh_destroy(&oh);
}
BENCHMARK(BM_ZrpEncode);

void BM_ZrpProcessChunk(benchmark::State &state) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    zavtest::model_typical_options(&oh);
    vbuf_t frame, chunk;
    vbuf_init0(&frame);
    vbuf_init0(&chunk);
    zrp_encode(ZRP_OP_SENDMESSAGE, &oh, &frame);
    // The chunk is the encoded frame without its first byte, which is the form handed to
    // zrp_process_chunk.
    vbuf_append2(&chunk, vbuf_tostring(&frame) + 1, static_cast<int>(frame.len) - 1);
    for (auto _ : state) {
        zrp_oh_t out;
        zrp_oh_init(&out, 8);
        benchmark::DoNotOptimize(zrp_process_chunk(&chunk, &out));
        zrp_oh_destroy(&out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk.len);
    vbuf_freeptr(&frame);
    vbuf_freeptr(&chunk);
    zrp_oh_destroy(&oh);
}
BENCHMARK(BM_ZrpProcessChunk);

void BM_ZrpReadFromStream(benchmark::State &state) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    zavtest::model_typical_options(&oh);
    vbuf_t frame;
    vbuf_init0(&frame);
    zrp_encode(ZRP_OP_SENDMESSAGE, &oh, &frame);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    BUFF *fb = fb_create(sv[0]);
    for (auto _ : state) {
        // One thread both writes and reads, so the whole frame must fit in the socket buffer
        // before zrp_read_operation takes it out again.
        if (write(sv[1], vbuf_tostring(&frame), frame.len) != static_cast<ssize_t>(frame.len)) {
            state.SkipWithError("write");
            break;
        }
        zrp_oh_t out;
        zrp_oh_init(&out, 8);
        benchmark::DoNotOptimize(zrp_read_operation(fb, &out));
        zrp_oh_destroy(&out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.len);
    // The stream is closed before its BUFF is destroyed; sv[0] was handed to fb, so only sv[1] is
    // closed directly.
    xbclose(fb);
    fb_destroy(fb);
    close(sv[1]);
    vbuf_freeptr(&frame);
    zrp_oh_destroy(&oh);
}
BENCHMARK(BM_ZrpReadFromStream);

}  // namespace
