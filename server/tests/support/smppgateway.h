// The SMPP road as an operator sets it up, for the end-to-end tests: zavsink
// as the message centre (receipts on, every message taken recorded to a
// file) and zavd with an incoming SMPP connector "smppin" (users file with
// one user), a global routing file sending everything from it to the
// outgoing SMPP connector "smppout" towards the sink.
//
// Thread-safety and failure as ZavdProcess and SinkProcess.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace zavtest {

// One message a zavsink took, from its --record file.
struct SinkTaken {
    std::string sink_id, destination, text;
    int data_coding = 0, esm_class = 0;
};
// Every message the record file at path lists (parts are messages).
std::vector<SinkTaken> sink_taken(const std::string &path);

class SmppGateway {
public:
    // extra_general goes into server.cfg's general part, extra_out into the
    // outgoing connector's section, extra_in into the incoming one's.
    explicit SmppGateway(const std::string &extra_general = "", const std::string &extra_out = "",
                         const std::string &extra_in = "");

    // Starts the sink, then zavd; false (with the reason in the logs) when
    // one does not come up.
    bool start();

    ZavdProcess &zavd() { return zavd_; }
    SinkProcess &sink() { return sink_; }
    int port() const { return in_port_; }  // the incoming connector's
    const std::string user = "alice";
    const std::string password = "secret1";

    // The sink's record: one entry per message taken (parts are messages):
    // its id at the sink and the text's octets.
    using Taken = SinkTaken;
    std::vector<Taken> taken() const;
    // The sink's delivery reports by the sink's message id: true when zavd
    // answered one of them with status 0, false when none was answered.
    std::map<std::string, bool> reports() const;
    // ERROR and CRITICAL lines of zavd's general log.
    std::string error_lines() const;

private:
    TmpDir dir_;
    int in_port_, sink_port_;
    std::string record_;
    SinkProcess sink_;
    ZavdProcess zavd_;
};

}  // namespace zavtest
