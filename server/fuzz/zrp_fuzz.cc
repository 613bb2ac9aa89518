// Fuzz harness for the ZRP frame reader: any bytes arrive on a real stream
// (a socket pair whose writer then closes), frames are read until the reader
// gives up, and the same bytes go through the batch-mode chunk parser.  Every
// frame that reads must encode again into a frame the chunk parser reads to
// the same options.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "model/zrpframe.h"

namespace {

// b was written from a and read again: hex keys travel hex-encoded, and the
// reader does not decode them, so b holds their hex text.
bool same_options(const zrp_oh_t *a, const zrp_oh_t *b) {
    if (a->noptions != b->noptions) return false;
    for (int i = 0; i < a->noptions; ++i) {
        int la = 0, lb = 0;
        const char *pa = zrp_option_get2(a->options[i], &la);
        const char *pb = zrp_option_get2(b->options[i], &lb);
        vbuf_t want;
        vbuf_init0(&want);
        if (zrp_is_hex_key(a->options[i]->key))
            vbuf_appendhex2(&want, pa, la);
        else
            vbuf_append2(&want, pa, la);
        bool same = a->options[i]->key == b->options[i]->key &&
                    static_cast<int>(want.len) == lb &&
                    (lb == 0 || memcmp(vbuf_tostring(&want), pb, static_cast<size_t>(lb)) == 0);
        vbuf_freeptr(&want);
        if (!same) return false;
    }
    return true;
}

// Values holding STX or ETX read fine but are not written again.
void drop_unwritable(zrp_oh_t *oh) {
    for (int i = 0; i < oh->noptions; ++i) {
        int len = 0;
        const char *p = zrp_option_get2(oh->options[i], &len);
        if (zrp_is_hex_key(oh->options[i]->key)) continue;
        for (int j = 0; j < len; ++j)
            if (p[j] == ZRP_STX || p[j] == ZRP_ETX) zrp_option_setdeleted(oh->options[i], 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawsize) {
    if (rawsize < 1 || rawsize > 60000) return 0;  // stays within the socket buffer
    // The first byte steers the input towards frames: bit 0 puts a frame
    // start in front, bit 1 maps every byte onto the protocol's alphabet.
    const uint8_t ctl = raw[0];
    static const char kAlphabet[] = "0123456789:\n\r\x02\x03 a0:1\n";
    std::string bytes;
    if (ctl & 1) bytes.append("\x02" "002\n");
    for (size_t i = 1; i < rawsize; ++i)
        bytes.push_back((ctl & 2) ? kAlphabet[raw[i] % (sizeof kAlphabet - 1)]
                                  : static_cast<char>(raw[i]));
    const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t size = bytes.size();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size)) abort();
    close(sv[1]);
    BUFF *fb = fb_create(sv[0]);
    for (int frames = 0; frames < 1000; ++frames) {
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        deadline_t d;
        deadline_init(1, &d);
        int op = zrp_read_operation_with_deadline(fb, &oh, &d);
        if (op > 999) abort();
        if (op >= 0) {
            drop_unwritable(&oh);
            vbuf_t frame;
            vbuf_init0(&frame);
            zrp_encode(op, &oh, &frame);
            vbuf_t chunk;
            vbuf_init0(&chunk);
            vbuf_append2(&chunk, vbuf_tostring(&frame) + 1, static_cast<int>(frame.len) - 1);
            zrp_oh_t back, live;
            zrp_oh_init(&back, 8);
            zrp_oh_init(&live, 8);
            for (int i = 0; i < oh.noptions; ++i)
                if (!zrp_option_isdeleted(oh.options[i]))
                    zrp_oh_add0(&live, zrp_option_dup(oh.options[i]));
            if (zrp_process_chunk(&chunk, &back) != live.noptions || !same_options(&live, &back))
                abort();
            zrp_oh_destroy(&back);
            zrp_oh_destroy(&live);
            vbuf_freeptr(&chunk);
            vbuf_freeptr(&frame);
        }
        zrp_oh_destroy(&oh);
        if (op < 0) break;
    }
    xbclose(fb);
    fb_destroy(fb);

    // The batch-mode parser over the raw bytes (without a leading STX).
    vbuf_t chunk;
    vbuf_init0(&chunk);
    vbuf_append2(&chunk, data, static_cast<int>(size));
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    zrp_process_chunk(&chunk, &oh);
    zrp_oh_destroy(&oh);
    vbuf_freeptr(&chunk);
    return 0;
}
