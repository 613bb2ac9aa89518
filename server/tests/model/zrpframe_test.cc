// ZRP frames over real TCP connections on 127.0.0.1: encoding byte for byte,
// reading with deadlines, malformed frames, the batch-mode chunk parser and
// a client session against a small server.
#include "model/zrpframe.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "model/qe.h"
#include "support/logdir.h"
#include "support/net_pair.h"

namespace {

// Builds the string with v.len, so a zero byte in a frame would not cut it short. A null oh gives
// a frame without options.
std::string encode(int op, const zrp_oh_t *oh) {
    vbuf_t v;
    vbuf_init0(&v);
    zrp_encode(op, oh, &v);
    std::string s(vbuf_tostring(&v), v.len);
    vbuf_freeptr(&v);
    return s;
}

struct Opt {
    int key;
    std::string value;
    bool operator==(const Opt &o) const { return key == o.key && value == o.value; }
};

// Flattens a holder into key and value pairs in their stored order, leaving out deleted options as
// the encoder does. What the reader stores is expected to be of string type, even for numeric
// keys; pass as_read as false for a holder filled by hand, which may hold integers.
std::vector<Opt> options(const zrp_oh_t *oh, bool as_read = true) {
    std::vector<Opt> v;
    for (int i = 0; i < oh->noptions; ++i) {
        const zrp_option_t *o = oh->options[i];
        if (zrp_option_isdeleted(o)) continue;
        int len = 0;
        // Takes the length along with the pointer, since a binary value may contain zero bytes.
        const char *p = zrp_option_get2(o, &len);
        if (as_read) {
            EXPECT_EQ(o->valuetype, ZRP_TYPE_STRING);
        }
        v.push_back({o->key, std::string(p, static_cast<size_t>(len))});
    }
    return v;
}

void write_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send may accept just a part, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // connection into an error instead of SIGPIPE, and the quiet return on error lets a writer
        // thread end when the reader has refused the frame and shut the socket down.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// A connected pair; the server end is read through a BUFF.
class ZrpStream : public ::testing::Test {
protected:
    // zrp_init_options runs before anything touches a holder. The BUFF wraps the server end only;
    // tests write raw bytes to pair_.client or put a BUFF of their own around it.
    void SetUp() override {
        zrp_init_options();
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair_));
        fb_ = fb_create(pair_.server);
        ASSERT_NE(fb_, nullptr);
        zrp_oh_init(&oh_, 8);
    }
    void TearDown() override {
        zrp_oh_destroy(&oh_);
        fb_destroy(fb_);  // the pair closes the descriptors
    }
    // The time is in tenths of a second and is an upper bound: the default of 50 waits up to five
    // seconds, but returns as soon as a frame is complete. The options read end up in oh_.
    int read_frame(int tenths = 50) {
        deadline_t d;
        deadline_init(tenths, &d);
        return zrp_read_operation_with_deadline(fb_, &oh_, &d);
    }

    // Declared first and therefore destroyed last, so the log directory outlives the connection.
    zavtest::LogDir logs_;
    zavtest::TcpPair pair_;
    BUFF *fb_ = nullptr;
    zrp_oh_t oh_;
};

TEST(ZrpEncode, LogonBytes) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    zrp_option_add(&oh, ZRP_KEY_USERNAME, "a");
    zrp_option_add(&oh, ZRP_KEY_PASSWORD, "b");
    // A frame is STX, the operation in three digits and LF, then one key:value line per option,
    // then ETX. The literals are split after \x02 because a hex escape takes in every hex digit
    // that follows it, so the operation's digits would become part of the escape.
    EXPECT_EQ(encode(ZRP_OP_LOGON, &oh), "\x02" "001\n022:a\n023:b\n\x03");
    EXPECT_EQ(encode(ZRP_OP_LOGOFF, nullptr), "\x02" "003\n\x03");
    EXPECT_EQ(encode(ZRP_OP_LOGON + ZRP_RESPONSE, nullptr), "\x02" "101\n\x03");
    zrp_oh_destroy(&oh);
}

// The operation codes as published, each with its name; a response is the
// code plus 100 and the name with "_RESP".
TEST(ZrpEncode, OperationCodesAndTheirNames) {
    struct Case {
        int op;
        const char *name;
    } cases[] = {
        {ZRP_OP_LOGON, "LOGON"},
        {ZRP_OP_SENDMESSAGE, "SENDMESSAGE"},
        {ZRP_OP_LOGOFF, "LOGOFF"},
        {ZRP_OP_BEGINBATCH, "BEGINBATCH"},
        {ZRP_OP_ENDBATCH, "ENDBATCH"},
        {ZRP_OP_GETCONNECTORINFO, "GETCONNECTORINFO"},
        {ZRP_OP_REFRESH, "REFRESH"},
        {ZRP_OP_GETCONNECTORQUEUE, "GETCONNECTORQUEUE"},
        {ZRP_OP_GETORPHANS, "GETORPHANS"},
        {ZRP_OP_QUERYMESSAGE, "QUERYMESSAGE"},
        {ZRP_OP_DELETEMESSAGE, "DELETEMESSAGE"},
        {ZRP_OP_MODIFYMESSAGE, "MODIFYMESSAGE"},
        {ZRP_OP_KEEPALIVE, "KEEPALIVE"},
        {ZRP_OP_GETROUTELOG, "GETROUTELOG"},
        {ZRP_OP_PBCREATE, "PBCREATE"},
        {ZRP_OP_PBDELETE, "PBDELETE"},
        {ZRP_OP_PBADD, "PBADD"},
        {ZRP_OP_PBUPDATE, "PBUPDATE"},
        {ZRP_OP_PBREMOVE, "PBREMOVE"},
        {ZRP_OP_PBLIST, "PBLIST"},
        {ZRP_OP_REQUESTMESSAGE, "REQUESTMESSAGE"},
        {ZRP_OP_CONNECTORHOLD, "CONNECTORHOLD"},
        {ZRP_OP_DBREQUEST, "DBREQUEST"},
        {ZRP_OP_GETFIRSTMESSAGE, "GETFIRSTMESSAGE"},
        {ZRP_OP_CONFIRMMESSAGE, "CONFIRMMESSAGE"},
        {ZRP_OP_GETDBINFO, "GETDBINFO"},
        {ZRP_OP_RELOAD, "RELOAD"},
        {ZRP_OP_MOVEMESSAGE, "MOVEMESSAGE"},
        {ZRP_OP_FORCECLOSE, "FORCECLOSE"},
        {ZRP_OP_RESCHEDULEMESSAGE, "RESCHEDULEMESSAGE"},
        {ZRP_OP_GETPLUGININFO, "GETPLUGININFO"},
        {ZRP_OP_GETGROUPINFO, "GETGROUPINFO"},
        {ZRP_OP_GETTWINSITEINFO, "GETTWINSITEINFO"},
    };
    // The codes are spelled out as numbers so that a changed constant fails here instead of
    // changing the expected value with it. The numbers 15 to 19 are not used.
    const int codes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 20, 21, 22,
                         23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38};
    // Checked first and fatally, because the loop indexes both arrays with the same i.
    ASSERT_EQ(std::size(cases), std::size(codes));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op, codes[i]);
        EXPECT_STREQ(zrp_opname(c.op), c.name);
        EXPECT_EQ(std::string(zrp_opname(c.op + ZRP_RESPONSE)), std::string(c.name) + "_RESP");
        char header[16];
        // Operation 1 becomes STX, "101", LF, ETX. Here the % sign ends the hex escape, so the
        // literal needs no split.
        snprintf(header, sizeof header, "\x02%03d\n\x03", c.op + ZRP_RESPONSE);
        EXPECT_EQ(encode(c.op + ZRP_RESPONSE, nullptr), header);
    }
    // Numbers around the valid ranges: the gap at 15 to 19, the first code past the end, the bare
    // response offset 100, responses to unused codes, and 205, which would be the response to a
    // response.
    for (int op : {0, 15, 16, 17, 18, 19, 39, 100, 115, 119, 139, 205})
        EXPECT_STREQ(zrp_opname(op), "UNKNOWN") << op;
}

TEST(ZrpEncode, HexKeysAndHolderRules) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    // MESSAGE, UDH and ORIGINAL_UDH are held as raw bytes and turned into hex when written, so the
    // LF in this value comes out as 0A and cannot end the line.
    zrp_option_add2(&oh, ZRP_KEY_MESSAGE, "\x41\x0A", 2);
    zrp_option_add2(&oh, ZRP_KEY_UDH, "\x05\x00", 2);
    zrp_option_add2(&oh, ZRP_KEY_ORIGINAL_UDH, "\xff", 1);
    zrp_option_addint(&oh, ZRP_KEY_RETCODE, 0);
    zrp_option_add(&oh, ZRP_KEY_EXTRA_DESTADDR, "1");
    zrp_option_add(&oh, ZRP_KEY_EXTRA_DESTADDR, "2");  // same key: written twice
    zrp_option_t *gone = zrp_option_add(&oh, ZRP_KEY_SUBJECT, "deleted");
    // A deleted option stays in the holder with its mark, and the encoder has to pass over it.
    zrp_option_setdeleted(gone, 1);
    // Three digits are the least width of a key, not the greatest: 1234 is written in full.
    zrp_option_add(&oh, 1234, "wide key");
    EXPECT_EQ(encode(ZRP_OP_SENDMESSAGE, &oh),
              "\x02" "002\n016:410A\n014:0500\n210:FF\n040:0\n221:1\n221:2\n1234:wide key\n\x03");
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(zrp_encode(1000, &oh, &v), 0);  // not three digits: nothing
    EXPECT_EQ(zrp_encode(-1, &oh, &v), 0);
    vbuf_freeptr(&v);
    zrp_oh_destroy(&oh);
}

TEST(ZrpEncode, ValuesCannotInjectOptions) {
    zavtest::LogDir logs;
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    // Written as it stands, this value would end its line at the LF and the rest would read as an
    // option of its own, 038 with value e.
    zrp_option_add(&oh, ZRP_KEY_SUBJECT, "x\n038:e");
    zrp_option_add(&oh, ZRP_KEY_NOTE, "y\r\n040:0");
    // Seven bytes: z, a zero byte and "040:0". The length is given explicitly, as the zero byte
    // would otherwise end the value.
    zrp_option_add2(&oh, ZRP_KEY_REASONTEXT, "z\0" "040:0", 7);
    zrp_option_add(&oh, ZRP_KEY_KEYWORD, "k\x03\x02" "001\n");
    zrp_option_add(&oh, ZRP_KEY_DESTADDR, "4912345");
    zrp_option_add2(&oh, ZRP_KEY_MESSAGE, "m\n040:0\x03", 8);  // hex: safe
    std::string frame = encode(ZRP_OP_SENDMESSAGE, &oh);
    // The four text values holding LF, CR LF, a zero byte or ETX are left out whole, neither cut
    // nor escaped. DESTADDR is plain, and MESSAGE passes because its delimiters are hex digits by
    // now: 0A for LF and 03 for ETX.
    EXPECT_EQ(frame, "\x02" "002\n008:4912345\n016:6D0A3034303A3003\n\x03");
    // What the server's batch mode makes of it: no ROUTE, no RETCODE.
    vbuf_t chunk;
    vbuf_init0(&chunk);
    // Starts one byte in, since the chunk parser expects the operation digits first and no STX.
    vbuf_append2(&chunk, frame.data() + 1, static_cast<int>(frame.size()) - 1);
    zrp_oh_t back;
    zrp_oh_init(&back, 8);
    EXPECT_EQ(zrp_process_chunk(&chunk, &back), 2);
    EXPECT_EQ(zrp_option_get0(&back, ZRP_KEY_ROUTE), nullptr);
    EXPECT_EQ(zrp_option_get0(&back, ZRP_KEY_RETCODE), nullptr);
    zrp_oh_destroy(&back);
    vbuf_freeptr(&chunk);
    zrp_oh_destroy(&oh);
    // Leaving an option out is not silent: the log names its key, 111 for SUBJECT.
    EXPECT_NE(logs.read("general").find("option 111 holds a line or frame delimiter"),
              std::string::npos);
}

TEST_F(ZrpStream, FrameWrittenAndReadBackByteForByte) {
    zrp_oh_t sent;
    zrp_oh_init(&sent, 8);
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    zrp_option_add(&sent, ZRP_KEY_DESTADDR, "491701234567");
    // The first colon ends the key, so the blanks at both ends and the later colon belong to the
    // value and must survive.
    zrp_option_add(&sent, ZRP_KEY_SOURCEADDR, " leading blank: and colon ");
    zrp_option_add2(&sent, ZRP_KEY_MESSAGE, binary.data(), static_cast<int>(binary.size()));
    zrp_option_add2(&sent, ZRP_KEY_UDH, "\x05\x00\x03\x2A\x02\x01", 6);
    zrp_option_addint(&sent, ZRP_KEY_VP, -3600);
    // An empty value is still an option, and the second SUBJECT does not replace it: both must
    // come back, in this order.
    zrp_option_add(&sent, ZRP_KEY_SUBJECT, "");
    zrp_option_add(&sent, ZRP_KEY_SUBJECT, "second \xE9 subject");
    std::string frame = encode(ZRP_OP_SENDMESSAGE, &sent);
    write_all(pair_.client, frame);
    ASSERT_EQ(read_frame(), ZRP_OP_SENDMESSAGE);
    std::vector<Opt> want;
    for (const Opt &o : options(&sent, false)) {
        // The reader stores MESSAGE and UDH as the hex digits it saw, so the expected values for
        // such keys are converted first: the 256 message bytes are expected as 512 digits.
        if (zrp_is_hex_key(o.key)) {
            vbuf_t h;
            vbuf_init0(&h);
            vbuf_appendhex2(&h, o.value.data(), static_cast<int>(o.value.size()));
            want.push_back({o.key, vbuf_tostring(&h)});
            vbuf_freeptr(&h);
        } else {
            want.push_back(o);
        }
    }
    EXPECT_EQ(options(&oh_), want);
    // Written again from what was read, the frame is the same bytes (hex
    // values decoded back first, as the receiving side does).
    QE *qe = qe_create();
    int len = 0;
    const char *hex = zrp_oh_get2(&oh_, ZRP_KEY_MESSAGE, &len);
    ASSERT_EQ(qe_set_message_from_hex(qe, hex, len), 0);
    const char *bytes = qe_option_get2(qe, ZRP_KEY_MESSAGE, &len);
    // Encoding turns the value into hex once more, so the decoded bytes must go back first or the
    // digits themselves would be encoded. The replacement comes before qe_free0 because bytes was
    // obtained from qe. It also has to keep the option's place, since the whole frame is compared.
    zrp_option_replace2(&oh_, ZRP_KEY_MESSAGE, bytes, len);
    qe_free0(qe);
    zrp_option_replace2(&oh_, ZRP_KEY_UDH, "\x05\x00\x03\x2A\x02\x01", 6);
    EXPECT_EQ(encode(ZRP_OP_SENDMESSAGE, &oh_), frame);
    zrp_oh_destroy(&sent);
}

TEST_F(ZrpStream, FrameSplitAcrossManySmallReads) {
    zrp_oh_t sent;
    zrp_oh_init(&sent, 8);
    zrp_option_add(&sent, ZRP_KEY_USERNAME, "user");
    zrp_option_add(&sent, ZRP_KEY_NOTE, std::string(3000, 'n').c_str());  // past one piece
    zrp_option_add(&sent, ZRP_KEY_SUBJECT, std::string(1024, 's').c_str());  // exactly one piece
    std::string frame = encode(ZRP_OP_LOGON, &sent);
    // The first 64 bytes go out singly, which splits the header, the keys and the start of a
    // value; the rest follows in pieces of up to 700. The short sleep gives the reader a chance to
    // meet each piece on its own.
    std::thread writer([&] {
        for (size_t i = 0; i < frame.size(); i += (i < 64 ? 1 : 700)) {
            size_t n = i < 64 ? 1 : std::min<size_t>(700, frame.size() - i);
            write_all(pair_.client, frame.substr(i, n));
            usleep(300);
        }
    });
    int op = read_frame(100);
    // Joined before the fatal assertion, which would leave the test with a running thread and end
    // the program.
    writer.join();
    ASSERT_EQ(op, ZRP_OP_LOGON);
    EXPECT_EQ(options(&oh_), options(&sent, false));
    zrp_oh_destroy(&sent);
}

TEST_F(ZrpStream, TwoFramesBackToBack) {
    // Both frames may arrive in a single read. The first call must stop at its ETX and leave what
    // follows in the BUFF for the second.
    write_all(pair_.client, "\x02" "013\n\x03\x02" "113\n040:0\n\x03");
    EXPECT_EQ(read_frame(), 13);
    EXPECT_EQ(oh_.noptions, 0);
    EXPECT_EQ(read_frame(), 113);
    EXPECT_EQ(zrp_oh_getint(&oh_, ZRP_KEY_RETCODE, -1), 0);
}

TEST_F(ZrpStream, LineRules) {
    // A line without ":" adds nothing; key 0 is ignored; blanks before the
    // key are skipped; CR LF reads like LF; digits then letters give the
    // digits' key.
    // Zero padding wider than three digits still names the key.
    write_all(pair_.client,
              "\x02" "002\r\n059\r\n000:zero\n  008:123\r\n059x:abc\n016:ZZ\n0000000000111:s\n\x03");
    ASSERT_EQ(read_frame(), 2);
    // Of seven lines four give options: the one without a colon and the one with key 0 are
    // dropped, and so is the header line, which names the operation.
    EXPECT_EQ(options(&oh_), (std::vector<Opt>{{8, "123"}, {59, "abc"}, {16, "ZZ"}, {111, "s"}}));
    // The hex of MESSAGE is not decoded by the reader; the receiving side
    // refuses "ZZ" and keeps no message.
    QE *qe = qe_create();
    int len = 0;
    const char *hex = zrp_oh_get2(&oh_, ZRP_KEY_MESSAGE, &len);
    // A refused value must not leave a partial message behind, so the length still reads 0.
    EXPECT_EQ(qe_set_message_from_hex(qe, hex, len), -1);
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_MESSAGELEN, -1), 0);
    qe_free0(qe);
}

TEST_F(ZrpStream, MalformedFrames) {
    // A malformed frame gives -2, and a stream that ends within a frame gives -1; one that ends
    // before its first byte gives -2 again. Leading zeros do not count towards the length of a
    // key, as 0000000000111 reads as 111 in LineRules, but 1234567890 is refused here although it
    // fits an int.
    struct Case {
        const char *name;
        std::string bytes;
        bool close;
        int rc;
    } cases[] = {
        {"first byte not STX", "X001\n\x03", false, -2},
        {"operation not digits", "\x02" "0A1\n\x03", false, -2},
        {"operation without LF", "\x02" "0012\x03", false, -2},
        {"line starts with a letter", "\x02" "002\nabc:1\n\x03", false, -2},
        {"empty line", "\x02" "002\n\n\x03", false, -2},
        {"key too long", "\x02" "002\n12345678901:x\n\x03", false, -2},
        {"key too long after padding", "\x02" "002\n0001234567890:x\n\x03", false, -2},
        {"missing ETX, closed", "\x02" "002\n008:1\n", true, -1},
        {"closed inside a line", "\x02" "002\n008:12", true, -1},
        {"closed inside the header", "\x02" "00", true, -1},
        {"closed before any byte", "", true, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own connection, because a refused frame leaves unread bytes that
        // would spoil the next one.
        zavtest::TcpPair p;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &p));
        BUFF *fb = fb_create(p.server);
        write_all(p.client, c.bytes);
        // Closes the sending direction, so the reader meets the end of the stream at once and not
        // its deadline. The cases without this must be refused on their bytes alone.
        if (c.close) shutdown(p.client, SHUT_WR);
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        deadline_t d;
        deadline_init(30, &d);
        EXPECT_EQ(zrp_read_operation_with_deadline(fb, &oh, &d), c.rc);
        zrp_oh_destroy(&oh);
        fb_destroy(fb);
    }
    EXPECT_NE(logs_.read("general").find("read unparsable data: abc:1"), std::string::npos);
}

TEST_F(ZrpStream, TimeOutsGiveMinusOne) {
    EXPECT_EQ(read_frame(2), -1);  // nothing at all
    write_all(pair_.client, "\x02" "002\n008:1\n");
    // A time-out in mid-frame gives the same -1 as a time-out with no data, so callers cannot tell
    // the two apart by the result.
    EXPECT_EQ(read_frame(2), -1);  // no ETX in time
    EXPECT_EQ(zrp_read_operation_with_deadline(nullptr, &oh_, nullptr), -2);
}

TEST_F(ZrpStream, OverlongValueIsRefused) {
    // The value alone has ZRP_MAX_LINE bytes, so with "111:" in front the line is over the limit.
    std::string frame = "\x02" "002\n111:" + std::string(ZRP_MAX_LINE, 'v') + "\n\x03";
    // Written from a thread, since the reader gives up early and the remaining bytes may not fit
    // the socket buffers. Sending from the test's own thread could then block for good.
    std::thread writer([&] { write_all(pair_.client, frame); });
    EXPECT_EQ(read_frame(300), -2);
    shutdown(pair_.server, SHUT_RDWR);  // let the writer finish
    writer.join();
    // The part of the value that was read before the refusal must not show up as an option.
    EXPECT_EQ(zrp_option_get0(&oh_, ZRP_KEY_SUBJECT), nullptr);
}

// A frame of many small lines is as bounded as one long line: the line
// count and the frame's bytes have limits of their own.
TEST_F(ZrpStream, FrameLimitsOnLinesAndBytes) {
    struct Case {
        const char *name;
        size_t lines;
        size_t value;
        int rc;
    };
    // The third case divides the byte limit by 1 MiB and adds one line: a limit of N MiB gives N +
    // 1 lines of a little over 1 MiB each, past the total while the line count stays low.
    const Case cases[] = {
        {"at the line limit", ZRP_MAX_OPTIONS, 1, 2},
        {"one line over", ZRP_MAX_OPTIONS + 1, 1, -2},
        {"bytes over, lines under", ZRP_MAX_FRAME / (1024 * 1024) + 1, 1024 * 1024, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zavtest::TcpPair p;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &p));
        BUFF *fb = fb_create(p.server);
        std::string frame = "\x02" "002\n";
        const std::string line = "111:" + std::string(c.value, 'v') + "\n";
        for (size_t i = 0; i < c.lines; ++i) frame += line;
        frame += "\x03";
        // The frame has to be written while it is being read, as it can be far larger than the
        // socket buffers.
        std::thread writer([&] { write_all(p.client, frame); });
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        deadline_t d;
        deadline_init(300, &d);
        EXPECT_EQ(zrp_read_operation_with_deadline(fb, &oh, &d), c.rc);
        if (c.rc >= 0) {
            EXPECT_EQ(oh.noptions, static_cast<int>(c.lines));
        }
        // After a refusal this fails the writer's pending send, so the join can return. After a
        // good read the frame has been taken in full and the call changes nothing.
        shutdown(p.server, SHUT_RDWR);
        writer.join();
        zrp_oh_destroy(&oh);
        fb_destroy(fb);
    }
}

// Tighter limits (a server's before its client has logged on) refuse a
// line or a frame once the limit is passed.
TEST_F(ZrpStream, BoundedReadsStopAtTheirLimits) {
    struct Case {
        const char *name;
        std::string frame;
        int rc;
    };
    const std::string logon = "\x02" "001\n022:alice\n023:secret\n\x03";
    std::string ten_lines;
    // Each line is 4 + 500 + 1 = 505 bytes, well under the line limit of 1024, but ten of them
    // make 5050 and pass the frame limit of 4096. This case can therefore fail on the frame limit
    // alone.
    for (int i = 0; i < 10; i++) ten_lines += "111:" + std::string(500, 'v') + "\n";
    const Case cases[] = {
        {"a log-on", logon, 1},
        {"a line over the limit", "\x02" "001\n023:" + std::string(2000, 'x') + "\n\x03", -2},
        {"a frame over the limit", "\x02" "001\n" + ten_lines + "\x03", -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zavtest::TcpPair p;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &p));
        BUFF *fb = fb_create(p.server);
        std::thread writer([&] { write_all(p.client, c.frame); });
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        deadline_t d;
        deadline_init(300, &d);
        // 1024 bounds a line and 4096 the whole frame; the deadline still applies on top of them.
        EXPECT_EQ(zrp_read_operation_bounded(fb, &oh, &d, 1024, 4096), c.rc);
        shutdown(p.server, SHUT_RDWR);
        writer.join();
        zrp_oh_destroy(&oh);
        fb_destroy(fb);
    }
}

TEST_F(ZrpStream, PasswordIsNotLogged) {
    // Raises the level so that the lines read are logged at all. Without it the search below would
    // find nothing even if the masking were gone.
    log_setlevels_cmdline(XLOG_DEBUG2);
    write_all(pair_.client, "\x02" "001\n022:user\n023:s3cr3t-marker\n\x03");
    EXPECT_EQ(read_frame(), 1);
    // The masking concerns the log alone; the holder must have the real value for the log-on to be
    // checked.
    EXPECT_STREQ(zrp_oh_get(&oh_, ZRP_KEY_PASSWORD), "s3cr3t-marker");
    for (const std::string &f : logs_.files())
        EXPECT_EQ(logs_.read(f).find("s3cr3t-marker"), std::string::npos) << f;
    // Proves that the line did reach the debug log, with the value replaced, so the absence
    // checked above means something.
    EXPECT_NE(logs_.read("debug").find("read `023:***'"), std::string::npos);
}

TEST_F(ZrpStream, ResponseWithoutRetcode) {
    write_all(pair_.client, "\x02" "101\n\x03");
    // A response without RETCODE gives -1, and so does the unreadable byte at the end, so -1 says
    // no more than that there is no usable code. The broken input comes last because it leaves the
    // stream out of step.
    EXPECT_EQ(zrp_read_response(fb_), -1);
    write_all(pair_.client, "\x02" "101\n040:16\n\x03");
    EXPECT_EQ(zrp_read_response(fb_), 16);
    write_all(pair_.client, "X");
    EXPECT_EQ(zrp_read_response(fb_), -1);
}

TEST_F(ZrpStream, LargeFrameIsWrittenWhole) {
    // After a read the socket is non-blocking: a frame larger than the
    // socket buffers must still go out whole while the peer reads slowly.
    char c;
    // This byte travels from server to client to give the client's BUFF something to read, as it
    // is the read that makes its socket non-blocking.
    write_all(pair_.server, "x");
    BUFF *client = fb_create(pair_.client);
    deadline_t d;
    deadline_init(10, &d);
    ASSERT_EQ(xbreadt(client, &c, 1, &d), 1);
    zrp_oh_t big;
    zrp_oh_init(&big, 8);
    std::string body(1 << 20, 'b');
    zrp_option_add2(&big, ZRP_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
    // Starts at a value that is neither success nor the usual -1, so a result that was never
    // stored stands out.
    std::atomic<int> rc{-9};
    std::thread sender([&] { rc = zrp_send_operation(client, ZRP_OP_SENDMESSAGE, &big); });
    usleep(50 * 1000);  // let the socket buffers fill first
    ASSERT_EQ(read_frame(300), ZRP_OP_SENDMESSAGE);
    sender.join();
    EXPECT_EQ(rc.load(), 0);
    int len = 0;
    zrp_oh_get2(&oh_, ZRP_KEY_MESSAGE, &len);
    // The body of 1048576 bytes travels as hex and the reader keeps the digits, so the length
    // doubles to 2097152.
    EXPECT_EQ(len, 2 << 20);
    zrp_oh_destroy(&big);
    fb_destroy(client);
}

TEST_F(ZrpStream, SendRefusesAValueNoFrameCanCarry) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    zrp_option_add(&oh, ZRP_KEY_DESTADDR, "4791104@mail.test");
    zrp_option_add2(&oh, ZRP_KEY_MESSAGE, "hex\r\n", 5);  // written as hex: carried
    // 0 means that each option can be written; otherwise the result is the key of one that cannot.
    // MESSAGE with CR LF passes here and SUBJECT does not.
    EXPECT_EQ(zrp_oh_unwritable(&oh), 0);
    zrp_option_add(&oh, ZRP_KEY_SUBJECT, "a\r\n.\r\n016:41");
    EXPECT_EQ(zrp_oh_unwritable(&oh), ZRP_KEY_SUBJECT);
    BUFF *client = fb_create(pair_.client);
    // Cleared so that EINVAL can only come from the call below.
    errno = 0;
    // Sending is stricter than zrp_encode: where the encoder drops the option and writes the rest,
    // this refuses the whole operation, so the peer never acts on a message that lacks a field.
    EXPECT_EQ(zrp_send_operation(client, ZRP_OP_SENDMESSAGE, &oh), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(logs_.read("general").find("option 111 holds a line or frame delimiter, operation 2 not sent"),
              std::string::npos)
        << logs_.read("general");
    // Nothing of the refused frame was written: the next one is read alone.
    zrp_option_delete(&oh, ZRP_KEY_SUBJECT);
    EXPECT_EQ(zrp_oh_unwritable(&oh), 0);
    ASSERT_EQ(zrp_send_operation(client, ZRP_OP_SENDMESSAGE, &oh), 0);
    ASSERT_EQ(read_frame(), ZRP_OP_SENDMESSAGE);
    EXPECT_STREQ(zrp_oh_get(&oh_, ZRP_KEY_DESTADDR), "4791104@mail.test");
    EXPECT_EQ(zrp_oh_get(&oh_, ZRP_KEY_SUBJECT), nullptr);
    zrp_oh_destroy(&oh);
    fb_destroy(client);
}

TEST(ZrpChunk, BatchModeParser) {
    // The chunk starts at the operation digits, without STX. The result is the number of options
    // added, -1 at a line that cannot be parsed, or 0 when the chunk is too short for a header.
    // Options added before a bad line stay in the holder, so callers must look at the result
    // before using them. A last line counts only once its LF is there: "009:3" at the end adds
    // nothing.
    struct Case {
        const char *name;
        std::string chunk;
        int rc;
        std::vector<Opt> opts;
    } cases[] = {
        {"plain", "002\n008:1\n002:2\n\x03", 2, {{8, "1"}, {2, "2"}}},
        {"stops at ETX", "002\n008:1\n\x03" "009:3\n", 1, {{8, "1"}}},
        {"tail without LF", "002\n008:1\n009:3", 1, {{8, "1"}}},
        {"CR dropped, no colon skipped", "002\r\n008:1\r\n059\n", 1, {{8, "1"}}},
        {"unparsable stops", "002\n008:1\nxyz\n009:3\n", -1, {{8, "1"}}},
        // The key is the number the digits make, however wide the padding;
        // only a number beyond an int is refused.
        {"wide zero padding", "002\n0000000000016:41\n00040:0\n\x03", 2, {{16, "41"}, {40, "0"}}},
        {"key beyond an int", "002\n008:1\n9999999999:x\n", -1, {{8, "1"}}},
        {"too short", "00", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, c.chunk.data(), static_cast<int>(c.chunk.size()));
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        EXPECT_EQ(zrp_process_chunk(&v, &oh), c.rc);
        EXPECT_EQ(options(&oh), c.opts);
        zrp_oh_destroy(&oh);
        vbuf_freeptr(&v);
    }
    // A null chunk gives 0 before the equally null holder matters.
    EXPECT_EQ(zrp_process_chunk(nullptr, nullptr), 0);
}

// A small server: answers LOGON with RETCODE 0 for user a / password b and
// 3 otherwise, and records the operations it saw.
class TinyServer {
public:
    // The thread starts in the body, after listener_ and ops_ have been constructed, so serve()
    // never sees a half-built member. The port is already bound by then, and a client can connect
    // before accept_one runs.
    TinyServer() : listener_("127.0.0.1") {
        thread_ = std::thread([this] { serve(); });
    }
    // Joins if nobody has yet; destroying a std::thread that is still joinable would terminate the
    // program.
    ~TinyServer() { finish(); }
    int port() const { return atoi(listener_.port().c_str()); }
    // Waits for the session to end; the operations it saw.
    std::vector<int> finish() {
        // The joinable check allows a second call, as when a test calls finish() and the
        // destructor follows. ops_ is read after the join only, which is why it needs no lock. The
        // client must have ended its session first, or this waits.
        if (thread_.joinable()) thread_.join();
        return ops_;
    }

private:
    // Serves a single connection on the server's thread, until a read fails or LOGOFF arrives.
    // Operations other than LOGON are recorded but get no answer.
    void serve() {
        int fd = listener_.accept_one();
        if (fd < 0) return;
        BUFF *fb = fb_create(fd);
        for (;;) {
            zrp_oh_t oh;
            zrp_oh_init(&oh, 8);
            int op = zrp_read_operation(fb, &oh);
            if (op < 0) {
                zrp_oh_destroy(&oh);
                break;
            }
            ops_.push_back(op);
            if (op == ZRP_OP_LOGON) {
                bool ok = zrp_oh_get(&oh, ZRP_KEY_USERNAME) != nullptr &&
                          std::string(zrp_oh_get(&oh, ZRP_KEY_USERNAME)) == "a" &&
                          std::string(zrp_oh_get(&oh, ZRP_KEY_PASSWORD)) == "b";
                zrp_oh_t resp;
                zrp_oh_init(&resp, 8);
                // 3 is the code the client is expected to hand back from zrp_read_response for a
                // refused log-on.
                zrp_option_addint(&resp, ZRP_KEY_RETCODE, ok ? 0 : 3);
                zrp_send_operation(fb, op + ZRP_RESPONSE, &resp);
                zrp_oh_destroy(&resp);
            }
            zrp_oh_destroy(&oh);
            if (op == ZRP_OP_LOGOFF) break;
        }
        // xbclose ends the connection, which the client sees as the end of its stream; fb_destroy
        // then releases the BUFF, and on its own leaves the descriptor open.
        xbclose(fb);
        fb_destroy(fb);
    }
    zavtest::Listener listener_;
    std::vector<int> ops_;
    std::thread thread_;
};

TEST(ZrpClientConcurrency, LogonAgainstLocalServer) {
    zavtest::LogDir logs;
    zrp_init_options();
    std::vector<int> seen;
    {
        TinyServer server;
        BUFF *fb = zrp_connect("127.0.0.1", server.port());
        ASSERT_NE(fb, nullptr);
        // 0 means that the LOGON was sent, not that it was accepted. The verdict comes with
        // zrp_read_response, as the second session shows: there too zrp_logon gives 0, and the
        // response is 3.
        ASSERT_EQ(zrp_logon(fb, "a", "b"), 0);
        EXPECT_EQ(zrp_read_response(fb), 0);
        EXPECT_EQ(zrp_logoff(fb), 0);
        // The server closes after LOGOFF: the next read sees the close.
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        // The stream ends before the first byte of a frame, hence -2 and not the -1 of a frame cut
        // short.
        EXPECT_EQ(zrp_read_operation(fb, &oh), -2);
        zrp_oh_destroy(&oh);
        zrp_close(fb);
        // Fetched inside the block, while the server exists; the join makes sure LOGOFF has been
        // recorded.
        seen = server.finish();
    }
    EXPECT_EQ(seen, (std::vector<int>{ZRP_OP_LOGON, ZRP_OP_LOGOFF}));
    {
        // A new server, since each one accepts a single session.
        TinyServer server;
        BUFF *fb = zrp_connect("127.0.0.1", server.port());
        ASSERT_NE(fb, nullptr);
        ASSERT_EQ(zrp_logon(fb, "a", "wrong"), 0);
        EXPECT_EQ(zrp_read_response(fb), 3);
        // Ends the session on the server's side too, so the join in its destructor returns.
        zrp_logoff(fb);
        zrp_close(fb);
    }
}

TEST(ZrpClient, ConnectFailures) {
    zavtest::LogDir logs;
    // A local port on which nothing listens, so the connection is refused without waiting on a
    // remote host.
    std::string port = zavtest::closed_port("127.0.0.1");
    EXPECT_EQ(zrp_connect("127.0.0.1", atoi(port.c_str())), nullptr);
    EXPECT_EQ(zrp_connect(nullptr, 1), nullptr);
    // Closing a null connection must do nothing, so a caller may pass on the result of a failed
    // zrp_connect.
    zrp_close(nullptr);
    EXPECT_EQ(zrp_send_operation(nullptr, 1, nullptr), -1);
}

}  // namespace
