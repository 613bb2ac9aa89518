// A ZRP client for the end-to-end tests and the ZRP road benchmark, built
// on the message model's own client calls (zrp_connect, zrp_logon,
// zrp_send_operation, zrp_read_operation_with_deadline, zrp_close): the
// framing a client program uses.  Frames are read back into an ordered
// list of (key, value) pairs.  Values of MESSAGE, UDH and ORIGINAL_UDH are
// given as bytes when sent (the model writes them in hexadecimal) and come
// back in the hexadecimal form of the wire (the model's reader does not
// decode them).
//
// Thread-safety: one object is used by one thread.  Failure: calls return
// false (or a frame with op < 0) and never throw.
#pragma once

#include <string>
#include <utility>
#include <vector>

typedef struct BUFF BUFF;

namespace zavtest {

using ZrpOptions = std::vector<std::pair<int, std::string>>;

struct ZrpFrame {
    int op = -1;  // the operation, or the negative read result
    ZrpOptions options;
    // The first value of key, or def.
    std::string get(int key, const std::string &def = "") const;
    std::vector<std::string> all(int key) const;
    bool has(int key) const;
    // RETCODE as a number, -1 without one.
    int rc() const;
};

// Upper-case hexadecimal of the bytes, and back ("" for bad input).
std::string zrp_hex(const std::string &bytes);
std::string zrp_unhex(const std::string &hex);

class ZrpClient {
public:
    ZrpClient() = default;
    ~ZrpClient();
    ZrpClient(const ZrpClient &) = delete;
    ZrpClient &operator=(const ZrpClient &) = delete;

    bool connect(int port);
    // Speaks over an already connected descriptor (the object closes it).
    bool attach(int fd);
    void close();
    bool connected() const { return fb_ != nullptr; }
    // LOGON; the reply's RETCODE (-1 when no reply came).  The reply is kept
    // in last().
    int logon(const std::string &user, const std::string &password);
    bool send(int op, const ZrpOptions &options);
    // Bytes written as they are (hostile frames).
    bool send_raw(const std::string &bytes);
    ZrpFrame read(int tenths = 300);
    // send, then read the reply.
    ZrpFrame request(int op, const ZrpOptions &options = {}, int tenths = 300);
    const ZrpFrame &last() const { return last_; }
    // True when the server closes the connection within ms (reading and
    // dropping whatever it still sends).
    bool closed_by_peer(int ms = 10000);

private:
    BUFF *fb_ = nullptr;
    ZrpFrame last_;
};

}  // namespace zavtest
