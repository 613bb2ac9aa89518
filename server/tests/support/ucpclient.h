// A UCP client of the tests' own with a window of submissions (operation
// 51, ten outstanding at most by default), speaking through the gateway's
// codec (drivers/ucp_pdu.h): it logs in with operation 60, acknowledges
// every notification (operation 53) and records it, and records every
// answer to a submission (the acknowledged ones by "<ADC>:<SCTS>", the id a
// UCP centre gives a message) with the caller's number of the message.
//
// Thread-safety: one thread submits while the reader thread takes the
// answers; the recorded lists are read under `lock_`.  Failure: a broken
// connection ends the reader; submit() then returns false.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ucp_op_t ucp_op_t;

namespace zavtest {

// One record framed by the codec: number trn, operation ot, 'O' or 'R',
// its fields set by fill.
std::string ucp_frame(int trn, int ot, char o_r, const std::function<void(ucp_op_t *)> &fill);
// The fields of a log-in (operation 60) of user with the password pw.
void ucp_fill_login(ucp_op_t *op, const std::string &user, const std::string &pw);
// The fields of a submission (operation 51) of text, in the default
// alphabet, to dest, with a notification asked for.
void ucp_fill_submit(ucp_op_t *op, const std::string &dest, const std::string &text);

class UcpClient {
public:
    explicit UcpClient(size_t window = 10) : window_(window) {}
    ~UcpClient() { close(); }
    UcpClient(const UcpClient &) = delete;
    UcpClient &operator=(const UcpClient &) = delete;

    // Connects to 127.0.0.1:port (retrying up to ms) and starts the reader.
    bool connect_to(int port, int ms);
    // Operation 60; true once it was acknowledged.
    bool login(const std::string &user, const std::string &pw);
    // Submits message n (to dest, the text in the default alphabet, a
    // notification asked for), waiting up to 5 s while the window is full;
    // false once the connection is gone.
    bool submit(int n, const std::string &dest, const std::string &text);
    void close();

    // What the client saw: acknowledged ids (destination:stamp) with their
    // message numbers, refusals, and notifications by id.
    std::mutex lock_;
    std::vector<std::pair<std::string, int>> acked;
    int refused = 0;
    std::vector<std::string> notified;

private:
    int next_trn() { return trn_ = trn_ % 99 + 1; }
    bool write(int ot, char o_r, const std::function<void(ucp_op_t *)> &fill, int trn);
    void read_loop();
    void take(ucp_op_t *op);

    size_t window_;
    int fd_ = -1;
    int trn_ = 0;
    std::thread reader_;
    std::mutex write_lock_;
    std::map<int, int> outstanding_;  // transaction number -> message number
    bool gone_ = false;
    std::atomic<int> login_ok_{0};
};

}  // namespace zavtest
