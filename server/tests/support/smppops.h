// tests/data/smpp_ops.pl as a child process: an SMPP client written with
// Net::SMPP (an implementation independent of ours) that binds to the
// gateway as one user, takes one request line at a time (submit, query,
// cancel, replace, receipts, quit; see the script) and answers each with
// one result line.  deliver_sm PDUs that come meanwhile are answered by
// the script and kept here (delivered).
//
// Thread-safety: one object is driven by one thread.  Failure: a request
// that gets no result line in time gives a record of kind "timeout", a
// client that ended one of kind "closed".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zavtest {

// One line of the client: its kind ("kind") and its fields.
using SmppOpsRecord = std::map<std::string, std::string>;

// The field's value, "<absent>" when the line has none.
std::string smppops_field(const SmppOpsRecord &r, const std::string &key);

class SmppOps {
public:
    // Starts the client against 127.0.0.1:port; its standard error is
    // appended to errfile.  Its first line is "bind" (next("bind")).
    SmppOps(int port, const std::string &user, const std::string &password, const std::string &errfile);
    // Ends the client (SIGTERM) and reaps it.
    ~SmppOps();
    SmppOps(const SmppOps &) = delete;
    SmppOps &operator=(const SmppOps &) = delete;

    // The next line of that kind (deliver lines meanwhile are kept); a
    // record of kind "timeout" when none came in time.
    SmppOpsRecord next(const std::string &kind, std::chrono::seconds limit = std::chrono::seconds(60));
    // Sends a request line and returns its result.
    SmppOpsRecord call(const std::string &line, const std::string &result);

    std::vector<SmppOpsRecord> delivered;

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

}  // namespace zavtest
