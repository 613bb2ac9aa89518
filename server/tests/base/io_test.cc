// Buffered streams, the connection holder and serial-line set-up, over real
// loopback TCP sockets (127.0.0.1 and ::1), pipes and a pseudo-terminal.
#include "base/io.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net_pair.h"

// Lets a test make fcntl fail for one descriptor, as it would when the
// system refuses to change its flags.  Every other call goes to the C
// library.
static std::atomic<int> g_fcntl_fail_fd{-1};

extern "C" int fcntl(int fd, int cmd, ...) {
    using real_t = int (*)(int, int, ...);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "fcntl"));
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd >= 0 && fd == g_fcntl_fail_fd.load() && (cmd == F_SETFL || cmd == F_GETFL)) {
        errno = EIO;
        return -1;
    }
    return real(fd, cmd, arg);
}

namespace {

using zavtest::close_holder;
using zavtest::in_tenths;
using zavtest::TcpPair;

void write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, s.data() + done, s.size() - done);
        ASSERT_GT(n, 0) << strerror(errno);
        done += (size_t)n;
    }
}

// Waits until the socket has `n` bytes readable, so that a test sees the
// bytes as one arrival.
void wait_pending(int fd, int n) {
    for (int i = 0; i < 500 && zavtest::pending_bytes(fd) < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A connected loopback pair whose client side is attached to a holder.
struct Conn {
    TcpPair pair;
    int clientfd = -1;
    FaxData *holder = nullptr;
    bool open(const std::string &host) {
        if (!zavtest::make_tcp_pair(host, &pair)) return false;
        clientfd = pair.release_client();
        holder = fd_create();
        return holder != nullptr && fd_fb_create(holder, clientfd) == 0;
    }
    ~Conn() {
        close_holder(holder);
    }
};

class StreamTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "::1" && !zavtest::ipv6_loopback_available())
            GTEST_SKIP() << "IPv6 loopback is not available";
        ASSERT_TRUE(conn_.open(GetParam()));
        holder_ = conn_.holder;
        clientfd_ = conn_.clientfd;
    }
    BUFF *fb() { return holder_->fb; }
    int peer() { return conn_.pair.server; }
    void close_peer() {
        close(conn_.pair.server);
        conn_.pair.server = -1;
    }
    // The test closed the holder itself.
    void forget_holder() { conn_.holder = holder_ = nullptr; }

    Conn conn_;
    int clientfd_ = -1;
    FaxData *holder_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Loopback, StreamTest, zavtest::loopback_addresses(),
                         zavtest::loopback_name);

// xbreadt for 10 bytes: what arrived before the deadline or the close, -1
// for nothing in time, -2 for a close before any byte.
TEST_P(StreamTest, XbreadtPartialTimeoutAndClose) {
    struct Case {
        const char *name;
        std::string sent;
        bool close_after;
        int expect;
        int expect_errno;
    } cases[] = {
        {"four bytes then the deadline", "abcd", false, 4, 0},
        {"nothing in time", "", false, -1, EINTR},
        {"four bytes then close", "abcd", true, 4, 0},
        {"close before any byte", "", true, -2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn;
        ASSERT_TRUE(conn.open(GetParam()));
        if (!c.sent.empty()) write_all(conn.pair.server, c.sent);
        if (c.close_after) {
            close(conn.pair.server);
            conn.pair.server = -1;
        }
        BUFF *fb = conn.holder->fb;
        char buf[16] = {0};
        deadline_t d = in_tenths(3);
        errno = 0;
        int rc = xbreadt(fb, buf, 10, &d);
        int err = errno;
        EXPECT_EQ(rc, c.expect);
        if (c.expect_errno != 0) {
            EXPECT_EQ(err, c.expect_errno);
        }
        if (c.expect > 0) {
            EXPECT_EQ(std::string(buf, (size_t)c.expect), c.sent.substr(0, (size_t)c.expect));
        }
        if (c.close_after) {
            d = in_tenths(3);
            EXPECT_EQ(xbreadt(fb, buf, 10, &d), -2) << "a closed stream stays closed";
        }
    }
}

TEST_P(StreamTest, CompleteReadInPiecesAndLeftoverStaysBuffered) {
    std::thread writer([this] {
        for (char c : std::string("hello world, more"))  {
            write_all(peer(), std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    char buf[32] = {0};
    deadline_t d = in_tenths(50);
    EXPECT_EQ(xbreadt(fb(), buf, 11, &d), 11);
    EXPECT_STREQ(buf, "hello world");
    writer.join();
    memset(buf, 0, sizeof buf);
    d = in_tenths(50);
    EXPECT_EQ(xbreadt(fb(), buf, 6, &d), 6);
    EXPECT_STREQ(buf, ", more");
}

// A reader fed the stream's bytes takes what belongs to it (here: up to
// and including the first ";"), arriving in pieces; the rest stays for the
// next reader.  Nothing in time is -1, a close -2, the reader's own
// refusal its result.
TEST_P(StreamTest, FedReaderTakesItsBytesAndLeavesTheRest) {
    struct Upto {
        std::string got;
        static int take(void *arg, const char *p, int n, int *done) {
            auto *u = static_cast<Upto *>(arg);
            const void *semi = memchr(p, ';', static_cast<size_t>(n));
            const int use = semi != nullptr ? static_cast<int>(static_cast<const char *>(semi) - p) + 1 : n;
            u->got.append(p, static_cast<size_t>(use));
            if (u->got.size() > 20) return -7;
            if (semi != nullptr) *done = 1;
            return use;
        }
    };
    std::thread writer([this] {
        for (const char *piece : {"ab", "c;de", "f;"}) {
            write_all(peer(), piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Upto first, second, third;
    deadline_t d = in_tenths(50);
    EXPECT_EQ(xbfeed(fb(), Upto::take, &first, &d), 0);
    EXPECT_EQ(first.got, "abc;");
    EXPECT_EQ(xbfeed(fb(), Upto::take, &second, &d), 0);
    EXPECT_EQ(second.got, "def;");
    writer.join();
    d = in_tenths(2);
    EXPECT_EQ(xbfeed(fb(), Upto::take, &third, &d), -1);
    write_all(peer(), std::string(30, 'x'));
    d = in_tenths(50);
    EXPECT_EQ(xbfeed(fb(), Upto::take, &third, &d), -7);
    Conn closed;
    ASSERT_TRUE(closed.open(GetParam()));
    write_all(closed.pair.server, "gh");
    close(closed.pair.server);
    closed.pair.server = -1;
    Upto fourth;
    d = in_tenths(50);
    EXPECT_EQ(xbfeed(closed.holder->fb, Upto::take, &fourth, &d), -2);
    EXPECT_EQ(fourth.got, "gh");
}

// Frames of a length byte and the rest (0 starts no frame), counted in the
// stream's buffer without taking them; fb_fill_ready takes what the
// connection holds into the buffer, behind the unread bytes and in order.
TEST_P(StreamTest, WholeFramesAreCountedInTheBufferAndFillingKeepsTheirOrder) {
    const fb_frame_len_t frame = [](void *, const char *p, int) { return *p == 0 ? -1 : int{*p}; };
    EXPECT_EQ(fb_count_frames(nullptr, frame, nullptr, 10), 0);
    EXPECT_EQ(fb_fill_ready(nullptr), -2);
    // Nothing was read yet: the descriptor may block, and nothing is taken.
    const std::string first("\x01\x03" "ab" "\x02" "c" "\x04" "d", 7);
    write_all(peer(), first);
    wait_pending(clientfd_, static_cast<int>(first.size()));
    EXPECT_EQ(fb_fill_ready(fb()), 0);
    EXPECT_EQ(fb_count_frames(fb(), frame, nullptr, 10), 0);
    char one = 0;
    deadline_t d = in_tenths(50);
    ASSERT_EQ(xbreadt(fb(), &one, 1, &d), 1);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(fb_count_frames(fb(), frame, nullptr, 10), 2);
    EXPECT_EQ(fb_count_frames(fb(), frame, nullptr, 1), 1);
    // The rest of the partial frame, and a byte that starts none.
    const std::string more("ef\x00", 3);
    write_all(peer(), more);
    wait_pending(clientfd_, static_cast<int>(more.size()));
    EXPECT_EQ(fb_count_frames(fb(), frame, nullptr, 10), 2);
    EXPECT_EQ(fb_fill_ready(fb()), 9);
    EXPECT_EQ(fb_count_frames(fb(), frame, nullptr, 10), 3);
    char buf[9] = {};
    d = in_tenths(50);
    ASSERT_EQ(xbreadt(fb(), buf, 9, &d), 9);
    EXPECT_EQ(std::string(buf, 9), first.substr(1) + more);
    // Nothing more sent: no wait, nothing held.
    EXPECT_EQ(fb_fill_ready(fb()), 0);
    EXPECT_EQ(fb_count_frames(fb(), frame, nullptr, 10), 0);
}

// A reader waits only while nothing is buffered, and a closed peer counts
// as closed only once what it sent is read.
TEST_P(StreamTest, ReadableWhileBufferedClosedOnlyOnceAllIsRead) {
    EXPECT_EQ(fb_wait_readable(nullptr, nullptr), -2);
    EXPECT_EQ(fb_peer_closed(nullptr), 0);
    deadline_t d = in_tenths(1);
    EXPECT_EQ(fb_wait_readable(fb(), &d), -1);
    EXPECT_EQ(fb_peer_closed(fb()), 0);
    write_all(peer(), "abc");
    close_peer();
    char one = 0;
    d = in_tenths(50);
    ASSERT_EQ(xbreadt(fb(), &one, 1, &d), 1);
    // Two bytes are buffered: readable at once, not yet closed.
    d = in_tenths(1);
    EXPECT_EQ(fb_wait_readable(fb(), &d), 0);
    EXPECT_EQ(fb_peer_closed(fb()), 0);
    char two[2];
    d = in_tenths(50);
    ASSERT_EQ(xbreadt(fb(), two, 2, &d), 2);
    EXPECT_EQ(fb_peer_closed(fb()), 1);
}

// A thread waiting for input does not keep the stream's lock: a look at
// the stream from another thread comes back while it waits (were the lock
// held, only at the waiter's deadline, and the waiter would have timed
// out), and the byte written after that look wakes the waiter.
TEST_P(StreamTest, WaitForInputLetsOthersLookAtTheStream) {
    std::atomic<bool> waiting{false};
    std::atomic<int> rc{99};
    std::thread waiter([&] {
        deadline_t d = in_tenths(300);
        waiting = true;
        rc = fb_wait_readable(fb(), &d);
    });
    while (!waiting) std::this_thread::yield();
    EXPECT_EQ(fb_is_closed(holder_), 0);
    write_all(peer(), "x");
    waiter.join();
    EXPECT_EQ(rc, 0);
}

// Bytes read ahead can be taken out of a stream and put back in front of
// what it holds, in their order; more than the buffer holds is read from
// beside it before anything more from the connection.
TEST_P(StreamTest, UnreadBytesAreTakenOutAndPutBackInOrder) {
    write_all(peer(), "abcdef");
    wait_pending(clientfd_, 6);
    char two[2];
    deadline_t d = in_tenths(50);
    ASSERT_EQ(xbreadt(fb(), two, 2, &d), 2);
    vbuf_owner ahead;
    ASSERT_EQ(fb_take_unread(fb(), &ahead), 4);
    EXPECT_EQ(std::string(vbuf_tostring(&ahead), 4), "cdef");
    EXPECT_EQ(fb_take_unread(fb(), &ahead), 0);
    write_all(peer(), "gh");
    wait_pending(clientfd_, 2);
    ASSERT_EQ(xbreadt(fb(), two, 1, &d), 1);  // g, and h stays buffered
    EXPECT_EQ(fb_unread(fb(), "cdef", 4), 0);
    std::string big(FB_BUFSIZE + 100, 'x');
    big.back() = 'y';
    ASSERT_EQ(fb_unread(fb(), big.data(), static_cast<int>(big.size())), 0);
    write_all(peer(), "ij");
    wait_pending(clientfd_, 2);
    // Readable at once, and the connection's bytes wait behind.
    d = in_tenths(1);
    EXPECT_EQ(fb_wait_readable(fb(), &d), 0);
    std::string all(big.size() + 7, '\0');
    d = in_tenths(50);
    ASSERT_EQ(xbreadt(fb(), all.data(), static_cast<int>(all.size()), &d), static_cast<int>(all.size()));
    EXPECT_EQ(all, big + "cdefhij");
    // Taken out again whole: what is beside the buffer too.
    ASSERT_EQ(fb_unread(fb(), big.data(), static_cast<int>(big.size())), 0);
    vbuf_owner again;
    ASSERT_EQ(fb_take_unread(fb(), &again), static_cast<int>(big.size()));
    EXPECT_EQ(std::string(vbuf_tostring(&again), big.size()), big);
}

// A read of up to n bytes that ends before a stop byte: the stop byte and
// what follows stay for the next reader; nothing in time gives 0, a close
// -2 (what came before it is kept).
TEST_P(StreamTest, ReadBeforeAStopByteLeavesItForTheNextReader) {
    write_all(peer(), std::string("abc\x02" "defgh", 9));
    const struct {
        int len;
        int stop;
        std::string want;
        int at_stop;
    } reads[] = {
        {10, 2, "abc", 1},          // ends before the stop byte
        {1, -1, "\x02", 0},         // which the next read gets
        {3, 2, "def", 0},           // the count comes first
        {10, 2, "gh", 0},           // then the deadline
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(r.want);
        vbuf_t v;
        vbuf_init0(&v);
        int at_stop = -1;
        deadline_t d = in_tenths(2);
        EXPECT_EQ(xbread_before(fb(), &v, r.len, r.stop, &d, &at_stop), static_cast<int>(r.want.size()));
        EXPECT_EQ(std::string(vbuf_tostring(&v), vbuf_length(&v)), r.want);
        EXPECT_EQ(at_stop, r.at_stop);
        vbuf_freeptr(&v);
    }
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(xbread_before(fb(), &v, 5, 2, nullptr, nullptr), 0) << "no deadline: no wait";
    write_all(peer(), "ij");
    close_peer();
    deadline_t d = in_tenths(20);
    EXPECT_EQ(xbread_before(fb(), &v, 5, 2, &d, nullptr), -2);
    EXPECT_EQ(std::string(vbuf_tostring(&v), vbuf_length(&v)), "ij");
    vbuf_freeptr(&v);
}

TEST_P(StreamTest, NegativeSizeNeverTakesMoreThanAsked) {
    write_all(peer(), std::string(25, 'q'));
    wait_pending(clientfd_, 25);
    char buf[32];
    deadline_t d = in_tenths(20);
    EXPECT_EQ(xbreadt(fb(), buf, -10, &d), 10);
    EXPECT_EQ(fb()->n - fb()->rinx, 0) << "nothing beyond the 10 bytes is buffered";
    EXPECT_EQ(zavtest::pending_bytes(clientfd_), 15) << "the rest is still in the socket";
}

TEST_P(StreamTest, ExpiredDeadlineFailsAtOnceWhenNothingIsBuffered) {
    deadline_t d = in_tenths(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    char c;
    EXPECT_EQ(xbreadt(fb(), &c, 1, &d), -1);
    EXPECT_EQ(errno, EINTR);
}

// A 0-byte read is a closed peer whatever errno was left behind.
TEST_P(StreamTest, ZeroByteReadIsClosedEvenWithStaleErrno) {
    close_peer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    deadline_t d = in_tenths(600);
    char c;
    auto t0 = std::chrono::steady_clock::now();
    errno = EINPROGRESS;
    EXPECT_EQ(xbreadt(fb(), &c, 1, &d), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30))
        << "a closed peer is reported at once, not after the minute's deadline";
}

TEST_P(StreamTest, ReadUntilStopCharacterAndCountedMode) {
    vbuf_t v;
    vbuf_init0(&v);
    struct Case {
        std::string input;
        int stop;
        int maxlen;
        int expect;
        std::string content;
    } cases[] = {
        {"abcdef\r", '\r', 7, 6, "abcdef"},
        {"abcdefg\r", '\r', 7, -1, ""},
        {"\r", '\r', 0, 0, ""},
        {"x\r", '\r', 0, -1, ""},
        {"line without limit\n", '\n', -1, 18, "line without limit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        write_all(peer(), c.input);
        deadline_t d = in_tenths(20);
        EXPECT_EQ(fd_read_until(holder_, &v, c.stop, c.maxlen, &d), c.expect);
        if (c.expect >= 0) {
            EXPECT_EQ(std::string(vbuf_tostring(&v)), c.content);
        }
        // Drop whatever a failed case left behind before the next case.
        deadline_t z = in_tenths(1);
        if (c.expect < 0) fd_skip_until(holder_, c.stop, &z);
    }
    // Counted mode: exactly 14 bytes, the rest stays in the stream's buffer.
    write_all(peer(), "0123456789ABCDEFGHIJ");
    wait_pending(clientfd_, 20);
    deadline_t d = in_tenths(20);
    EXPECT_EQ(fd_read_until(holder_, &v, -1, 14, &d), 14);
    EXPECT_EQ(std::string(vbuf_tostring(&v)), "0123456789ABCD");
    EXPECT_EQ(fb()->n - fb()->rinx, 6);
    d = in_tenths(20);
    EXPECT_EQ(fd_read_until(holder_, &v, -1, 6, &d), 6);
    EXPECT_EQ(std::string(vbuf_tostring(&v)), "EFGHIJ");
    // Counted mode without a deadline and nothing buffered: -1 at once.
    EXPECT_EQ(fd_read_until(holder_, &v, -1, 3, nullptr), -1);
    // The bytes that did arrive stay in the buffer when the peer closes.
    write_all(peer(), "xyz");
    close_peer();
    d = in_tenths(20);
    EXPECT_EQ(fd_read_until(holder_, &v, -1, 10, &d), -2);
    EXPECT_EQ(std::string(vbuf_tostring(&v)), "xyz");
    vbuf_freeptr(&v);
}

TEST_P(StreamTest, LinesWithCapacityAndOfAnyLength) {
    write_all(peer(), "abcdefg\nshort\r\n");
    char buf[8];
    deadline_t d = in_tenths(20);
    EXPECT_EQ(nread_linet(fb(), buf, 5, &d), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(nread_linet(fb(), buf, 5, &d), 2);
    EXPECT_STREQ(buf, "fg");
    EXPECT_EQ(fd_read_line(holder_, buf, 7, &d), 5);
    EXPECT_STREQ(buf, "short");

    std::string longline(5000, 'L');
    longline[1023] = 'M';
    longline[1024] = 'N';
    write_all(peer(), longline + "\r\n" + std::string(1024, 'E') + "\n");
    vbuf_t v;
    vbuf_init0(&v);
    d = in_tenths(50);
    EXPECT_EQ(fd_read_vbuf(holder_, &v, &d), 5000);
    EXPECT_EQ(std::string(vbuf_tostring(&v)), longline);
    EXPECT_EQ(vbuf_readline(&v, fb(), &d), 1024) << "a line of exactly one piece";
    EXPECT_EQ(vbuf_readline(nullptr, fb(), &d), 0);
    close_peer();
    EXPECT_EQ(fd_read_vbuf(holder_, &v, &d), -2);
    vbuf_freeptr(&v);
}

// A megabyte to a slow reader: every byte arrives and fd_write reports 0,
// although the non-blocking socket fills up many times.
TEST_P(StreamTest, LargeWriteToSlowReaderIsComplete) {
    char c;
    EXPECT_EQ(xbreadt(fb(), &c, 1, nullptr), -1) << "one attempt without waiting";
    ASSERT_TRUE(fcntl(clientfd_, F_GETFL) & O_NONBLOCK);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + (i * 7) % 26);
    std::string got;
    std::thread reader([&] {
        std::vector<char> buf(8192);
        while (got.size() < data.size()) {
            ssize_t n = read(peer(), buf.data(), buf.size());
            if (n <= 0) break;
            got.append(buf.data(), (size_t)n);
            if (got.size() < 256 * 1024) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    EXPECT_EQ(fd_write(holder_, data.data(), (int)data.size()), 0);
    reader.join();
    EXPECT_TRUE(got == data);
}

TEST_P(StreamTest, WriteResults) {
    EXPECT_EQ(fd_write(holder_, "ping\n", -1), 0);
    EXPECT_EQ(fd_write(holder_, nullptr, 10), 0);
    EXPECT_EQ(fd_write(holder_, "ignored", 0), 0);
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "pong\n");
    EXPECT_EQ(fd_write_vbuf(holder_, &v), 0);
    vbuf_freeptr(&v);
    char buf[16] = {0};
    ASSERT_EQ(read(peer(), buf, 10), 10);
    EXPECT_STREQ(buf, "ping\npong\n");
    // The peer is gone: the write fails instead of reporting success.
    close_peer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string big(256 * 1024, 'z');
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; i++) rc = fd_write(holder_, big.data(), (int)big.size());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(fd_write(nullptr, "x", 1), -2);
}

// After fd_abort new borrowers fail while an earlier one finishes; only the
// last release closes the descriptor.
TEST_P(StreamTest, AbortLetsCurrentBorrowersFinish) {
    BUFF *b = fd_fb_get(holder_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(holder_->refcount, 2);
    fd_abort(holder_);
    EXPECT_EQ(fd_fb_get(holder_), nullptr);
    EXPECT_EQ(fd_write(holder_, "x", 1), -2);
    write_all(peer(), "late");
    char buf[8] = {0};
    deadline_t d = in_tenths(20);
    EXPECT_EQ(xbreadt(b, buf, 4, &d), 4);
    EXPECT_STREQ(buf, "late");

    BUFF *c = fd_fb_get_for_close(holder_);
    ASSERT_EQ(c, b);
    fd_fb_release(holder_, c);
    fd_fb_release(holder_, c);
    EXPECT_TRUE(fd_is_open(clientfd_)) << "still borrowed";
    EXPECT_EQ(holder_->fb, b);
    fd_fb_release(holder_, b);
    EXPECT_EQ(holder_->fb, nullptr);
    EXPECT_FALSE(fd_is_open(clientfd_));
    EXPECT_EQ(fd_fb_get_for_close(holder_), nullptr);
    fd_free(holder_);
    forget_holder();
}

// Two threads that close the same stream (a session's failure seen by its
// instance and by its reader) give the holder's reference up once: a third
// that is still writing keeps the stream until it gives its own back.
TEST_P(StreamTest, ClosingTwiceLeavesTheStreamToItsLastBorrower) {
    BUFF *writer = fd_fb_get(holder_);
    ASSERT_NE(writer, nullptr);
    for (int closer = 0; closer < 2; closer++) {
        BUFF *c = fd_fb_get_for_close(holder_);
        ASSERT_EQ(c, writer);
        fd_fb_close(holder_, c);
        EXPECT_TRUE(fd_is_open(clientfd_)) << "closer " << closer << ": the writer still has it";
        EXPECT_EQ(holder_->fb, writer);
    }
    EXPECT_EQ(fd_fb_get(holder_), nullptr) << "no new borrower after a close";
    fd_fb_release(holder_, writer);
    EXPECT_EQ(holder_->fb, nullptr);
    EXPECT_FALSE(fd_is_open(clientfd_));
    fd_free(holder_);
    forget_holder();
}

// A failing fcntl on a shared descriptor is reported, and the descriptor is
// left to its holder, which alone closes it.
TEST_P(StreamTest, FcntlFailureDoesNotCloseSharedDescriptor) {
    BUFF *b = fd_fb_get(holder_);
    ASSERT_NE(b, nullptr);
    write_all(peer(), "data");
    g_fcntl_fail_fd = clientfd_;
    char buf[8];
    deadline_t d = in_tenths(10);
    int rc = xbreadt(b, buf, 4, &d);
    g_fcntl_fail_fd = -1;
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(fd_is_open(clientfd_));
    EXPECT_EQ(b->fd, clientfd_);
    fd_fb_release(holder_, b);
    EXPECT_TRUE(fd_is_open(clientfd_));
    d = in_tenths(10);
    EXPECT_EQ(fd_read_until(holder_, nullptr, -1, 4, &d), 0) << "the stream still works";
}

TEST_P(StreamTest, PeerClosedCheck) {
    EXPECT_EQ(fb_is_closed(holder_), 0);
    write_all(peer(), "x");
    wait_pending(clientfd_, 1);
    EXPECT_EQ(fb_is_closed(holder_), 0);
    // The check takes nothing: a reader waiting on the descriptor (its wait
    // releases the stream's lock) must still be woken by the byte.
    EXPECT_EQ(fb()->n - fb()->rinx, 0) << "the check took a byte";
    EXPECT_EQ(io_poll(clientfd_, 0, 0, 0), 1) << "the byte left the descriptor";
    close_peer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // What the peer sent before it closed is read before the close counts.
    EXPECT_EQ(fb_is_closed(holder_), 0) << "a byte not yet read";
    char c = 0;
    deadline_t d = in_tenths(10);
    EXPECT_EQ(xbreadt(fb(), &c, 1, &d), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(fb_is_closed(holder_), 1);
    EXPECT_EQ(fb_is_closed(nullptr), 0);
}

TEST_P(StreamTest, PlainDescriptorReadAndWrite) {
    EXPECT_EQ(nwrite(clientfd_, "0123456789", 10), 10);
    char buf[16] = {0};
    EXPECT_EQ(nread(peer(), buf, 10), 10);
    EXPECT_STREQ(buf, "0123456789");
    write_all(peer(), "abc");
    close_peer();
    EXPECT_EQ(nread(clientfd_, buf, 10), 3) << "end of file returns what was read";
}

// A reader with time to wait takes input in one blocking receive on the
// socket.  The wait keeps the caller's deadline, a read after a busy one
// does not block, and writes on the now blocking socket still never wait
// for a peer that does not read.
TEST_P(StreamTest, ReaderWaitingInAReceiveKeepsDeadlinesAndWritesNeverBlock) {
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    char buf[512];
    struct Case {
        const char *name;
        int busy_bytes;  // a read this large first: the stream counts as busy
        int tenths;      // the read's deadline
        int send_after_ms;
        long min_ms, max_ms;
    } cases[] = {
        // A minute's deadline: input that waited for it would take half of it.
        {"input during a long wait comes at once", 0, 600, 50, 40, 30000},
        // The receive waits 0.5 s at a time: one that ran past the deadline
        // would end at 1 s, the farthest it can be from 0.6 s.
        {"nothing: the deadline, not the receive's time-out", 0, 6, -1, 590, 950},
        // Likewise 0.1 s against a receive's 0.5 s.
        {"nothing after a busy read: a short deadline holds", 300, 1, -1, 90, 450},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.busy_bytes > 0) {
            write_all(peer(), std::string((size_t)c.busy_bytes, 'b'));
            wait_pending(clientfd_, c.busy_bytes);
            deadline_t d = in_tenths(10);
            ASSERT_EQ(xbreadt(fb(), buf, -(int)sizeof buf, &d), c.busy_bytes);
        }
        std::thread sender;
        if (c.send_after_ms >= 0) {
            sender = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.send_after_ms));
                write_all(peer(), "late");
            });
        }
        deadline_t d = in_tenths(c.tenths);
        const auto start = clock::now();
        const int rc = xbreadt(fb(), buf, 4, &d);
        const long took = ms_since(start);
        if (sender.joinable()) sender.join();
        EXPECT_EQ(rc, c.send_after_ms >= 0 ? 4 : -1);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
    }

    // The socket blocks now; a megabyte to a peer that reads nothing fails
    // at the write time-out instead of hanging.
    fd_set_write_timeout(5);
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread writer([&] {
        std::string big(1 << 20, 'w');
        for (int i = 0; i < 16 && rc == 0; i++) rc = fd_write(holder_, big.data(), (int)big.size());
        done = true;
    });
    const auto start = clock::now();
    while (!done && ms_since(start) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd_set_write_timeout(300);
    const bool in_time = done;
    if (!in_time) shutdown(clientfd_, SHUT_RDWR);  // frees a writer stuck in send()
    writer.join();
    EXPECT_TRUE(in_time) << "a write blocked on a full socket";
    EXPECT_EQ(rc, -1);
}

// Shutting the socket down wakes a reader blocked in its receive, which is
// how a session's reader is stopped.
TEST_P(StreamTest, ShutdownWakesAReaderBlockedInItsReceive) {
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shutdown(clientfd_, SHUT_RDWR);
    });
    char c;
    deadline_t d = in_tenths(600);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xbreadt(fb(), &c, 1, &d), -2);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "woken, not at the deadline";
}

// A peer that writes and hangs up: everything it wrote is read, then -2.
TEST(StreamHangup, DataBeforeHangupIsReadFirst) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "0123456789", 10), 10);
    close(p[1]);
    BUFF *fb = fb_create(p[0]);
    char buf[32] = {0};
    deadline_t d = in_tenths(20);
    EXPECT_EQ(xbreadt(fb, buf, 20, &d), 10);
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_EQ(xbreadt(fb, buf, 1, &d), -2);
    xbclose(fb);
    fb_destroy(fb);

    // The same over TCP once both directions are shut (POLLHUP with input).
    TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    write_all(pair.server, "0123456789");
    shutdown(pair.server, SHUT_RDWR);
    shutdown(pair.client, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fb = fb_create(pair.client);
    d = in_tenths(20);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(xbreadt(fb, buf, 20, &d), 10);
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_EQ(xbreadt(fb, buf, 1, &d), -2);
    fb_destroy(fb);
}

TEST(StreamBasics, NullAndClosedStreams) {
    char c;
    deadline_t d = in_tenths(1);
    EXPECT_EQ(xbreadt(nullptr, &c, 1, &d), -2);
    BUFF *fb = fb_create(-1);
    EXPECT_FALSE(fb_isvalid(fb));
    EXPECT_EQ(xbreadt(fb, &c, 1, &d), -2);
    EXPECT_EQ(xbwrite(fb, "x", 1), -1);
    EXPECT_EQ(xbclose(fb), 0);
    fb_destroy(fb);
    EXPECT_EQ(nread_linet(nullptr, &c, 1, &d), -2);
    EXPECT_FALSE(fb_isvalid(nullptr));

    FaxData *fd = fd_create();
    EXPECT_EQ(fd_fb_get(fd), nullptr);
    EXPECT_EQ(fd_write(fd, "x", 1), -2);
    EXPECT_EQ(fd_read_line(fd, &c, 1, &d), -2);
    EXPECT_EQ(fd_read_until(fd, nullptr, '\n', -1, &d), -2);
    EXPECT_EQ(fd_ssl_new(fd, nullptr, 1, "localhost", nullptr, nullptr, nullptr), 0);
    fd_fb_release(fd, nullptr);
    fd->line = xstrdup("/dev/ttyS0");
    fd_free(fd);
    fd_free(nullptr);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    EXPECT_EQ(io_poll(p[0], 0, 0, 0), -2) << "hang-up with nothing to read";
    EXPECT_EQ(errno, EBADF);
    close(p[0]);
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(io_poll(p[0], 0, 0, 1000), 0) << "time-out";
    EXPECT_EQ(io_poll(p[1], 1, 0, 0), 1) << "writable";
    close(p[0]);
    close(p[1]);
}

// get_line never stores past the caller's buffer, however long the line.
TEST(ModemLines, GetLineIsBounded) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string line(1000, 'x');
    line += "\r\nOK\r\n";
    ASSERT_EQ(write(p[1], line.data(), line.size()), (ssize_t)line.size());
    BUFF *fb = fb_create(p[0]);
    std::vector<char> buf(GET_LINE_BUFSIZE);
    EXPECT_EQ(get_line(fb, buf.data()), 1002);
    EXPECT_EQ(strlen(buf.data()), (size_t)GET_LINE_BUFSIZE - 1);
    EXPECT_EQ(get_line(fb, buf.data()), 4);
    EXPECT_STREQ(buf.data(), "OK");
    std::vector<char> tiny(1);
    ASSERT_EQ(write(p[1], "abc\n", 4), 4);
    EXPECT_EQ(get_line2(fb, tiny.data(), 1), 4);
    EXPECT_EQ(tiny[0], '\0');
    close(p[1]);
    EXPECT_EQ(get_line(fb, buf.data()), -1);
    xbclose(fb);
    fb_destroy(fb);
}

TEST(ModemLines, SendLineEscapes) {
    struct Case {
        const char *text;
        std::string wire;
    } cases[] = {
        {"ATZ", "ATZ\r"},
        {"A\\013B", "A\rB\r"},
        {"A\\n\\rB", "A\n\rB\r"},
        {"AT\\cE0", "ATE0\r"},
        {"A\\qB", "A\\B\r"},
        {"A\\0x1", "A\\x1\r"},
        {"A\xe9" "B", "AB\r"},
        {"end\\", "end\\\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        BUFF *fb = fb_create(p[1]);
        EXPECT_EQ(send_line(fb, c.text), 0);
        xbclose(fb);
        fb_destroy(fb);
        char buf[64] = {0};
        ssize_t n = read(p[0], buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), c.wire);
        close(p[0]);
    }
}

TEST(ModemLines, SendLinePause) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    BUFF *fb = fb_create(p[1]);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send_line(fb, "AT\\pZ"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
    xbclose(fb);
    fb_destroy(fb);
    char buf[16] = {0};
    EXPECT_EQ(read(p[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ATZ\r");
    close(p[0]);
}

TEST(SerialLine, SpeedCodes) {
    EXPECT_EQ(get_speed(9600), (int)B9600);
    EXPECT_EQ(get_speed(115200), (int)B115200);
    EXPECT_EQ(get_speed(4000000), (int)B4000000);
    EXPECT_EQ(get_speed(14400), -1);
    EXPECT_EQ(get_speed(0), -1);
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
    void TearDown() override {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    int master_ = -1, slave_ = -1;
};

TEST_F(PtyTest, RawModeFromHolderSettings) {
    FaxData *fd = fd_create();
    fd->baud = 115200;
    fd->databits = 7;
    fd->parity = 'e';
    ASSERT_EQ(set_termio(slave_, fd), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    // A pseudo-terminal always keeps 8 data bits without parity (the kernel
    // resets CSIZE and PARENB), so parity shows only in the input flags.
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & HUPCL);
    EXPECT_EQ(t.c_iflag, (tcflag_t)(IGNBRK | IGNPAR | ISTRIP));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    fd->baud = 9600;
    fd->databits = 8;
    fd->parity = 'N';
    ASSERT_EQ(set_termio(slave_, fd), 0);
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(t.c_iflag, (tcflag_t)(IGNBRK | IGNPAR)) << "no parity: bytes are not stripped";

    // An unsupported speed changes nothing.
    struct termios before;
    ASSERT_EQ(tcgetattr(slave_, &before), 0);
    fd->baud = 14400;
    fd->parity = 'E';
    EXPECT_EQ(set_termio(slave_, fd), -1);
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_cflag, before.c_cflag);
    EXPECT_EQ(t.c_iflag, before.c_iflag);
    EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));
    fd_free(fd);
}

TEST_F(PtyTest, FlowControlModes) {
    struct Case {
        int mode;
        bool ixon, ixoff, clocal;
    } cases[] = {
        {3, true, true, true}, {0, false, false, true}, {1, true, false, true},
        {2, false, true, true}, {5, false, true, false}, {6, false, true, true},
        {4, false, true, true}, {99, false, true, true},
    };
    struct termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    t.c_cflag |= CLOCAL;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(set_flow(slave_, c.mode), 0);
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.ixoff);
        EXPECT_EQ((t.c_cflag & CLOCAL) != 0, c.clocal);
    }
    EXPECT_EQ(set_flow(-1, 3), -1);
}

// A modem dialog over the pseudo-terminal: the driver side writes a command
// and reads the response lines.
TEST_F(PtyTest, ModemDialog) {
    FaxData *fd = fd_create();
    fd->baud = 9600;
    fd->databits = 8;
    ASSERT_EQ(set_termio(slave_, fd), 0);
    ASSERT_EQ(set_flow(slave_, 3), 0);
    struct termios mt;
    ASSERT_EQ(tcgetattr(master_, &mt), 0);
    cfmakeraw(&mt);
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &mt), 0);
    ASSERT_EQ(fd_fb_create(fd, slave_), 0);
    slave_ = -1;  // the holder owns it now

    BUFF *fb = fd_fb_get(fd);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(send_line(fb, "AT+CMGF=0"), 0);
    char cmd[32] = {0};
    size_t got = 0;
    for (int i = 0; i < 100 && got < 10; i++) {
        ssize_t n = read(master_, cmd + got, sizeof cmd - 1 - got);
        if (n > 0) got += (size_t)n;
    }
    EXPECT_STREQ(cmd, "AT+CMGF=0\r");
    ASSERT_EQ(write(master_, "\r\nOK\r\n", 6), 6);
    char line[GET_LINE_BUFSIZE];
    EXPECT_EQ(get_line(fb, line), 2);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(get_line(fb, line), 4);
    EXPECT_STREQ(line, "OK");
    ASSERT_EQ(write(master_, "+CMGS: 12\r\n", 11), 11);
    deadline_t d = in_tenths(20);
    EXPECT_EQ(nread_linet(fb, line, sizeof line - 1, &d), 9);
    EXPECT_STREQ(line, "+CMGS: 12");
    // A pseudo-terminal has no modem-control lines: refused without a wait.
    EXPECT_EQ(toggle_dtr(fb->fd), -1);
    fd_fb_release(fd, fb);
    close_holder(fd);
}

// A reader waiting in xbreadt neither blocks a writer on the same stream
// nor a thread that checks whether the peer closed.
TEST(IoConcurrency, ReaderWriterAndCloseCheck) {
    TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    FaxData *fd = fd_create();
    ASSERT_EQ(fd_fb_create(fd, pair.release_client()), 0);
    const int lines = 2000;
    std::atomic<bool> done{false};
    std::atomic<bool> checked{false};
    // The peer echoes every line back.
    std::thread echo([&] {
        FaxData *p = fd_create();
        fd_fb_create(p, pair.release_server());
        char buf[128];
        for (int i = 0; i < lines; i++) {
            deadline_t d = in_tenths(100);
            int n = fd_read_line(p, buf, sizeof buf - 1, &d);
            if (n < 0) break;
            std::string s(buf, (size_t)n);
            s += "\n";
            if (fd_write(p, s.data(), (int)s.size()) != 0) break;
        }
        // Stay connected until the checker has stopped: a close is a close.
        while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        close_holder(p);
    });
    int received = 0;
    std::thread reader([&] {
        char buf[128];
        for (int i = 0; i < lines; i++) {
            deadline_t d = in_tenths(100);
            int n = fd_read_line(fd, buf, sizeof buf - 1, &d);
            if (n < 0) break;
            if (std::string(buf) != "line " + std::to_string(i)) break;
            received++;
        }
        done = true;
    });
    std::thread checker([&] {
        while (!done) {
            EXPECT_EQ(fb_is_closed(fd), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < lines; i++) {
        std::string s = "line " + std::to_string(i) + "\n";
        if (fd_write(fd, s.data(), (int)s.size()) != 0) {
            ADD_FAILURE() << "write " << i << " failed";
            break;
        }
    }
    reader.join();
    checker.join();
    checked = true;
    echo.join();
    EXPECT_EQ(received, lines);
    close_holder(fd);
}

}  // namespace
