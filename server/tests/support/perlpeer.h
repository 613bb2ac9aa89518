// Perl test peers (scripts in tests/data written on Net::SMPP, an SMPP
// implementation independent of ours) run as children of the test, and the
// record files they write: one line per event, the event's name and then
// tab-separated key=value pairs (tests/data/SmppRecord.pm).
//
// Thread-safety: one object is driven by one thread.  Failure: start()
// returns false when the fork fails; a script that cannot run exits 127
// with its reason in its output file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zavtest {

// A script of tests/data run with perl; standard output and error go to
// outfile.  Killed (SIGTERM, then SIGKILL) when the object goes.
class PerlPeer {
public:
    PerlPeer(const std::string &script, std::vector<std::string> args, std::string outfile);
    ~PerlPeer();
    PerlPeer(const PerlPeer &) = delete;
    PerlPeer &operator=(const PerlPeer &) = delete;

    bool start();
    // Its exit code (128 + signal when killed by one), or -1 when it had
    // not ended within timeout (it is then stopped).
    int wait(std::chrono::milliseconds timeout);
    void stop();
    std::string output() const;

private:
    std::string script_;
    std::vector<std::string> args_;
    std::string outfile_;
    pid_t pid_ = -1;
};

// One line of a record file: "kind" (the event) and the line's fields.
using PeerRecord = std::map<std::string, std::string>;

// One line: its first tab-separated item is the kind, the others key=value.
PeerRecord parse_peer_record(const std::string &line);
std::vector<PeerRecord> read_peer_records(const std::string &path);
std::vector<PeerRecord> peer_records_of_kind(const std::vector<PeerRecord> &all, const std::string &kind);
// The field's value, "<absent>" when the line has none.
std::string peer_field(const PeerRecord &r, const std::string &key);

}  // namespace zavtest
