// Fuzz harness for the ZRP server's handling of a session's bytes: any
// bytes arrive on a real stream (a socket pair whose client side then
// stops writing) of a child of an incoming ZRP connector with a users
// holder, and zrp_server serves the session until it ends.  The first input
// byte steers: bit 0 puts a valid LOGON of an ordinary user in front, so
// the handlers behind the log-on are reached too; bit 1 maps the bytes onto
// the protocol's alphabet; bit 2 starts a batch after the log-on.
// Properties: the session ends (the input is finite), every answer the
// server wrote reads back as whole frames, and nothing crashes or leaks.
// Each input is a whole session (a thread and a socket pair), so the test
// run takes fewer inputs than the other harnesses:
// fuzz-runs: 4000
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/avl_kelvo.h"
#include "base/io.h"
#include "base/list.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/xstr.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "daemon/credit.h"
#include "daemon/zavdrun.h"
#include "daemon/zrpserver.h"
#include "engine/connector.h"
#include "engine/connectorconnect.h"
#include "fuzz_support.h"
#include "model/zrpframe.h"

namespace {

// One incoming ZRP connector with one ordinary user, made once.
connector_t *fuzz_connector() {
    static connector_t *c = [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        connector_init();
        // The server's own start-up fills every hook the ZRP server and
        // the engine call (users, credit, routing, plugins).
        zavd_install_hooks();
        periodic_init();
        connector_t *made = connector_create("zrpfuzz");
        made->type = 1;
        made->protocol = PROTOCOL_ZRP;
        char dir[] = "/tmp/zrpfuzz.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        const std::string file = std::string(dir) + "/users.txt";
        FILE *f = fopen(file.c_str(), "w");
        if (f == nullptr) abort();
        fputs("alice secret1\n", f);
        fclose(f);
        if (accessuser_load(made, file.c_str()) != 0) abort();
        std::filesystem::remove_all(dir);
        return made;
    }();
    return c;
}

std::string frame(int op, const char *body) {
    char head[8];
    snprintf(head, sizeof head, "%03d\n", op);
    return std::string("\x02") + head + body + "\x03";
}

// Whole frames from the start of what the server wrote; false when a frame
// was cut or did not start with STX.
bool whole_frames(const std::string &out) {
    size_t at = 0;
    while (at < out.size()) {
        if (out[at] != ZRP_STX) return false;
        const size_t end = out.find(ZRP_ETX, at);
        if (end == std::string::npos) return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawsize) {
    if (rawsize < 1 || rawsize > 60000) return 0;
    const uint8_t ctl = raw[0];
    static const char kAlphabet[] = "0123456789:\n\r\x02\x03 a0:1\n002\n016:41\n";
    std::string bytes;
    if ((ctl & 1) != 0) bytes = frame(ZRP_OP_LOGON, "022:alice\n023:secret1\n");
    if ((ctl & 1) != 0 && (ctl & 4) != 0) bytes += frame(ZRP_OP_BEGINBATCH, "");
    for (size_t i = 1; i < rawsize; ++i)
        bytes.push_back((ctl & 2) != 0 ? kAlphabet[raw[i] % (sizeof kAlphabet - 1)] : static_cast<char>(raw[i]));

    connector_t *c = fuzz_connector();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    connectorchild_t *cc = connectorchild_create(c, 0);
    cc->remoteip = xstrdup("127.0.0.1");
    if (fd_fb_create(cc->FD, sv[0]) != 0) abort();
    // The client side: writes the input, stops writing, and reads every
    // answer until the server closes.
    std::string answers;
    std::thread client([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(sv[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        shutdown(sv[1], SHUT_WR);
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            answers.append(buf, static_cast<size_t>(n));
        }
    });
    connectorthread_t *ct = connectorthread_create(cc);
    zrp_server(ct);
    connectorthread_free(ct);
    connector_logout(cc);
    cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
    client.join();
    close(sv[1]);
    connectorchild_destroy(cc);
    fuzz::check(whole_frames(answers));
    return 0;
}
