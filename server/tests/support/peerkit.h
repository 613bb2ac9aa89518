// What the road tests share to drive independent peers (Kannel's boxes,
// its CIMD2 centre simulator, HTTP callbacks): waiting for a condition,
// hex and URL texts, a plain HTTP/1.0 GET, and a peer program started by
// the test and stopped by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <mutex>
#include <vector>

#include "support/httppeer.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace zavtest {

// Polls cond every 50 ms until it holds or limit has passed (then one last
// look).
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit = std::chrono::seconds(30));
// wait_for, then a line on standard output with how long it waited for
// what (when cond held) or that it did not come.
bool wait_for_reported(const std::function<bool()> &cond, std::chrono::milliseconds limit, const std::string &what);

// Upper-case hex of every byte.
std::string hex(const std::string &s);
// Letters, digits and "-_." as they are, everything else %XX.
std::string urlencode(const std::string &s);
std::string urldecode(const std::string &s);
// The name=value pairs of a query string, values decoded.
std::map<std::string, std::string> query_of(const std::string &q);
// What a plain HTTP/1.0 GET to 127.0.0.1:port answers ("" on failure).
std::string http_get(int port, const std::string &path);
// A TCP connection to 127.0.0.1:port: its descriptor, or -1.
int dial_loopback(int port);
// Cuts the complete STX ... ETX frames (UCP, CIMD2) off the front of `in`
// and hands each, framing bytes included, to take; an incomplete frame
// stays for the next bytes.
void take_stx_frames(std::string &in, const std::function<void(const char *frame, int len)> &take);

// Runs a program (looked up in PATH) and gives what it wrote to standard
// output; empty when it could not be started.
std::string program_output(const std::vector<std::string> &args);
// What an HTTP client printed as its body, a line feed and the status
// (curl's -w "\n%{http_code}"), taken apart; status 0 without a line feed.
struct StatusReply {
    int status = 0;
    std::string body;
};
StatusReply status_reply(const std::string &out);
// curl -sS --max-time 60 -w "\n%{http_code}" with these arguments.
StatusReply curl_status(const std::vector<std::string> &args);
// Replaces every "@NAME@" in text by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>> &values);

// A message zavsink took, from its --record file (receipts and answers it
// sent are left out).
struct SinkMessage {
    std::string id, source, destination, text;
    int coding = -1, esm_class = -1;  // as the centre took them
};
std::vector<SinkMessage> sink_messages(const std::string &record);

// A mail a mail server took (zavsink's --record file), as Python's email
// package reads it: its first recipient, the part number of its
// concatenation header (X-ZAV-Option-UDH; 0 without one) and its text in
// UTF-8, without the line end that closes the mail's last line (the
// mail's, not the text's).
struct TakenMail {
    std::string to;
    int seq = 0;
    std::string text;
};
std::vector<TakenMail> mails_taken(const std::string &record);

// The parts of a WSP Push PDU: a transaction id, PDU type 6, the length of
// the headers as a uintvar, the headers (the content type first) and the
// document.  read_push is false when the bytes are no push PDU.
struct WspPush {
    int media = -1;  // the well-known content type's number
    std::string document;
};
bool read_push(const std::string &pdu, WspPush *out);
// What Debian's wbxml2xml makes of a WBXML document ("" when it fails);
// its files go to dir.
std::string wbxml2xml(const TmpDir &dir, const std::string &wbxml);

// The section of an outgoing SMPP connector to zavsink at sink_port (user
// zav) for the report roads: the reports of its messages go to the
// connector named reports (ROUTEDLR).  With self the connector has no
// report support, so the gateway makes the reports itself, without a
// receipt text; otherwise zavsink's receipts (run it with --dlr) make them.
std::string report_centre(const std::string &name, int sink_port, const std::string &reports, bool self);
// The report roads to the connector named reports, for zavd's server.cfg:
// user alice (password secret1) on an incoming SMPP connector "smppin" at
// smpp_port; destinations 4791... to "smppout", whose reports zavsink's
// receipts make, and 4792... to "plain", whose reports the gateway makes
// (report_centre).  Writes the users and routing files into zavd's base
// directory; gives the general ROUTING line and the three sections.
std::string report_roads(ZavdProcess &zavd, int smpp_port, int sink_port, const std::string &reports);

// ERROR and CRITICAL lines of zavd's general log but the start and stop
// banners.
std::string error_lines(const ZavdProcess &zavd);
// Every log file of zavd, one after the other.
std::string all_logs(const ZavdProcess &zavd);
// The lines of logs saying what the close of every session did to a
// session of the connector.
size_t closeall_lines(const std::string &logs, const std::string &connector);

// Requests an HTTP peer of the test took, by path (answered 200).
class Inbox {
public:
    HttpResponse take(const HttpRequest &r);
    std::vector<std::map<std::string, std::string>> of(const std::string &path);

private:
    std::mutex lock_;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> got_;
};

// Kannel's programs as Debian installs them.
extern const char kBearerbox[];
extern const char kSmsbox[];
extern const char kWapbox[];
extern const char kTestCimd2[];

// A peer program started with its arguments and stopped by its pid
// (SIGTERM, SIGKILL after 10 s); its output goes to a file.
class PeerProcess {
public:
    PeerProcess(std::vector<std::string> argv, std::string out) : argv_(std::move(argv)), out_(std::move(out)) {}
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool start();
    void stop();
    // True while the program runs; false once it has ended (it is reaped).
    bool running();
    std::string output() const;

private:
    std::vector<std::string> argv_;
    std::string out_;
    pid_t pid_ = -1;
};

}  // namespace zavtest
