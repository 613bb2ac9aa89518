// zavsink as the message centre of load tests: how many submit_sm it
// absorbs per second from pipelined SMPP clients over loopback.  The
// simulator runs in this process with 8 listener threads; each client
// connection binds, then keeps up to kWindow submit_sm outstanding, writing
// them in batches and counting the submit_sm_resp that come back.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tools/sink.h"
#include "tools/sink_smpp.h"

namespace {

// Load is generated and checked in one process: the benchmark body starts one thread per
// connection for each iteration, and each thread runs a whole client session against a server
// shared by all cases. Within a session, control alternates between filling the window with
// send_all and draining answers with Reader, and each answer counted opens room for another
// submit_sm. The bind has to be answered before the first submit_sm is written. The threads'
// counts meet in one atomic sum, which must match the expected total before it is credited as
// processed items.
constexpr int kServerThreads = 8;
constexpr int kWindow = 2048;
constexpr int kBatch = 64;
constexpr int kPerConnection = 50000;

uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

std::string pdu(uint32_t id, uint32_t seq, const std::string &body) {
    std::string s;
    sink_smpp_append_pdu(&s, id, 0, seq, body);
    return s;
}

std::string submit_sm(uint32_t seq) {
    // The explicit lengths here matter: built from a plain literal, the string would end at its
    // first NUL, and the terminators and zero fields would be missing from the body.
    std::string b("CMT\0", 4);
    b += std::string("\x01\x01", 2) + "4711" + '\0';
    b += std::string("\x01\x01", 2) + "4930123456" + '\0';
    b += std::string("\0\0\0\0\0\0\0\0\0", 9); // esm .. sm_default_msg_id
    const std::string text = "load test message 01";
    b += (char)text.size();
    b += text;
    return pdu(SINK_SMPP_SUBMIT_SM, seq, b);
}

sink_server_t *server() {
    // The static initialiser runs once, so every case and iteration uses the same server. A failed
    // create is remembered as nullptr too, and each later case then skips itself.
    static sink_server_t *srv = [] {
        sink_options_t o;
        sink_options_init(&o);
        o.protocol = SINK_PROTO_SMPP;
        o.threads = kServerThreads;
        // Port 0 lets the system choose a free port; clients learn the real one from
        // sink_server_port.
        snprintf(o.port, sizeof o.port, "0");
        sink_server_t *s = sink_server_create(&o, "zavsink_bench");
        if (s != nullptr) sink_server_start(s);
        return s;
    }();
    return srv;
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Counts complete responses in the stream; keeps a partial PDU for later.
struct Reader {
    std::vector<unsigned char> buf = std::vector<unsigned char>(1 << 16);
    size_t have = 0;
    long responses = 0;
    bool read_some(int fd) {
        ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0) return false;
        have += (size_t)n;
        size_t pos = 0;
        // A PDU counts only when all of it has arrived. With 40 bytes buffered holding two 17-byte
        // PDUs, pos stops at 34, and the 6 bytes left wait for the next recv.
        while (have - pos >= 16) {
            uint32_t len = get32(&buf[pos]);
            if (len < 16 || have - pos < len) break;
            // SMPP sets the top bit of the command id in responses, so requests coming from the
            // server are skipped, not counted.
            if (get32(&buf[pos + 4]) & 0x80000000u) responses++;
            pos += len;
        }
        memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
        return true;
    }
};

// One client connection: bind, then n pipelined submit_sm.  Returns the
// responses counted.
long run_client(int port, int n) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Reader r;
    std::string bind = pdu(SINK_SMPP_BIND_TRANSMITTER, 1, std::string("bench\0pw\0\0\x34\0\0\0", 13));
    if (!send_all(fd, bind.data(), bind.size()) || !r.read_some(fd)) {
        close(fd);
        return -1;
    }
    // read_some has counted the bind response as well; without this reset the total would be off
    // by one.
    r.responses = 0;
    std::string batch;
    // These 64 PDUs, with sequence numbers 2 to 65, are sent over and over. Repeats do no harm
    // here because Reader counts responses without matching them to requests.
    for (int i = 0; i < kBatch; i++) batch += submit_sm(2 + (uint32_t)i);
    // The sequence number is a fixed four-byte field and the text is constant, so all PDUs have
    // equal length and any k of them end on a PDU boundary.
    const size_t one_pdu = batch.size() / kBatch;
    long sent = 0;
    while (r.responses < n) {
        while (sent < n && sent - r.responses < kWindow) {
            // Takes the smallest of a full batch, what is left to send and the room in the window:
            // with 3000 sent and 1000 answered, 48 places are free, so k is 48.
            long k = std::min<long>({kBatch, n - sent, kWindow - (sent - r.responses)});
            if (!send_all(fd, batch.data(), (size_t)k * one_pdu)) break;
            sent += k;
        }
        if (!r.read_some(fd)) break;
    }
    close(fd);
    return r.responses;
}

void BM_SubmitSmPipelined(benchmark::State &state) {
    sink_server_t *srv = server();
    if (srv == nullptr) {
        state.SkipWithError("cannot open the listener");
        return;
    }
    const int connections = (int)state.range(0);
    long total = 0;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        std::atomic<long> answered{0};
        for (int i = 0; i < connections; i++)
            clients.emplace_back([&] { answered += run_client(sink_server_port(srv), kPerConnection); });
        for (auto &t : clients) t.join();
        // A client that cannot connect adds -1 and one cut off early adds a short count, so either
        // makes the sum differ.
        if (answered.load() != (long)connections * kPerConnection) {
            state.SkipWithError("responses missing");
            break;
        }
        total += answered.load();
    }
    state.SetItemsProcessed(total);
    state.counters["connections"] = connections;
}

// Real time is used because the work happens in client and server threads, while the benchmark's
// own thread mostly waits in join.
BENCHMARK(BM_SubmitSmPipelined)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
