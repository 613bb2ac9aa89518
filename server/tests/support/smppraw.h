// SMPP on the wire, byte for byte, for tests that must control exactly
// what a client writes and when (several PDUs in one write, a PDU in
// pieces, requests the gateway does not expect): the framing helpers and a
// client over a plain socket that writes what it is given and reads whole
// PDUs back.  Nothing here goes through the gateway's codec, so the tests
// see the bytes as a peer would.
//
// Thread-safety: one client is driven by one thread.  Failure: a read that
// times out or meets a closed connection gives null.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace zavtest {

void smpp_put32(std::string *s, uint32_t v);
uint32_t smpp_get32(const std::string &s, size_t at);
// The text and its terminating zero (a C-Octet String).
std::string smpp_cstr(const std::string &s);
// A whole PDU: header (command_length = body + 16) and body.
std::string smpp_frame(uint32_t cmd, uint32_t seq, const std::string &body, uint32_t status = 0);

struct SmppRawPdu {
    uint32_t cmd = 0, status = 0, seq = 0;
    std::string body;
};

class SmppRawClient {
public:
    SmppRawClient() = default;
    ~SmppRawClient();
    SmppRawClient(const SmppRawClient &) = delete;
    SmppRawClient &operator=(const SmppRawClient &) = delete;

    bool connect(int port);
    // Takes a connected socket (one a test's listener accepted) as its own.
    void adopt(int fd);
    void close();
    bool send(const std::string &bytes);
    bool send(uint32_t cmd, uint32_t seq, const std::string &body, uint32_t status = 0);
    // The next PDU; null when the connection closed or nothing came in time.
    std::unique_ptr<SmppRawPdu> read(int ms = 15000);
    // The next PDU of that command, answering enquire_links meanwhile.
    std::unique_ptr<SmppRawPdu> read_cmd(uint32_t cmd, int ms = 15000);
    // True when the gateway closed the connection within the time (what it
    // still wrote is read and dropped).
    bool closed(int ms = 15000);
    // True when the gateway closed the connection within the time without
    // writing another byte first.
    bool closed_silently(int ms = 15000);
    int fd() const { return fd_; }

private:
    bool read_exactly(std::string *out, size_t n, int ms);
    int fd_ = -1;
};

}  // namespace zavtest
