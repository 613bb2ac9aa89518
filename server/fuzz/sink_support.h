// What the zavsink harnesses share: one of zavsink's dialogues run over the
// bytes a peer (the gateway under test) sends, and the replies it queued.
//
// The bytes come through a socket pair, so the dialogue reads them through
// its own stream code (frame boundaries, partial headers, time limits); the
// peer closes its side after them, so a dialogue never waits for more.  The
// writer thread is not started: the replies stay in the connection's queue
// and are handed back to the harness to check.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "tools/sink.h"

namespace fuzz {

// A simulator of `protocol` that takes reports, address-swapped replies
// and --record lines (into /dev/null), so every branch of a dialogue is
// open; made once per process.  Its listener is never accepted on.
inline sink_t *sink_listener(int protocol) {
    static sink_server_t *srv = [protocol] {
        sink_options_t o;
        sink_options_init(&o);
        snprintf(o.port, sizeof o.port, "0");
        o.protocol = protocol;
        o.dlr = 1;
        o.satreply = 1;
        o.dlrskip = 1;
        snprintf(o.record, sizeof o.record, "/dev/null");
        sink_server_t *s = sink_server_create(&o, "zavsink");
        if (s == nullptr) {
            fprintf(stderr, "cannot create the simulator\n");
            abort();
        }
        return s;
    }();
    return sink_server_listener(srv, 0);
}

// Runs the dialogue of `protocol` over the bytes; the frames it queued as
// replies, in the order its writer would send them.
inline std::vector<std::string> sink_run_dialog(int protocol, const uint8_t *data, size_t size) {
    sink_t *listener = sink_listener(protocol);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    // A peer that is not on a loopback address: "exit" is read but never
    // stops the simulator, which serves every later input too.
    sink_t *c = sink_conn_create(listener, sv[0], "192.0.2.1");
    if (c == nullptr) abort();
    // What the socket holds is written at once; the rest, if any, from a
    // thread of its own (the dialogue may also stop reading half-way: its
    // side is then closed and the write fails).
    const int peer_fd = sv[1];
    fcntl(peer_fd, F_SETFL, fcntl(peer_fd, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(peer_fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::thread rest;
    if (done < size) {
        rest = std::thread([peer_fd, data, size, done]() mutable {
            fcntl(peer_fd, F_SETFL, fcntl(peer_fd, F_GETFL) & ~O_NONBLOCK);
            while (done < size) {
                ssize_t n = send(peer_fd, data + done, size - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            shutdown(peer_fd, SHUT_WR);
        });
    } else {
        shutdown(peer_fd, SHUT_WR);
    }
    c->func(c);
    std::vector<std::string> replies;
    while (auto *d = static_cast<sink_data_t *>(list_extractfirst(c->replies))) {
        replies.emplace_back(d->data, static_cast<size_t>(d->len));
        sink_data_free(d);
    }
    sink_conn_free(c);
    if (rest.joinable()) rest.join();
    close(sv[1]);
    return replies;
}

// The byte sum modulo 256 of a text as two upper-case hexadecimal digits,
// as UCP and CIMD2 frames carry it.
inline std::string sink_checksum(const std::string &text) {
    unsigned sum = 0;
    for (unsigned char ch : text) sum += ch;
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", sum & 0xFF);
    return hex;
}

}  // namespace fuzz
