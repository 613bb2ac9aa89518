/*
 * Puts a gateway between a test client and a message centre, then reads back what passed through.
 * The constructor writes the gateway's files and start() launches both processes. Results come
 * from text: the sink's record file gives the messages and the acknowledged reports, the gateway's
 * log the errors. taken() and reports() parse the record again on every call, so they show only
 * what the sink had written by then.
 */
#include "support/smppgateway.h"

#include <sstream>

namespace zavtest {

namespace {

// Two digits make one octet, so "4142" gives "AB". An odd last digit is dropped, and a pair such
// as "zz" makes std::stoi throw.
std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

SmppGateway::SmppGateway(const std::string &extra_general, const std::string &extra_out,
                         const std::string &extra_in)
    : in_port_(free_tcp_port()),
      sink_port_(free_tcp_port()),
      record_(dir_.file("sink.record")),
      // A receipt zavd has not acknowledged with 0 is sent again, as a
      // real message centre does (on the next session after a crash).
      sink_(sink_port_, {"--threads", "4", "--dlr", "--dlrresend", "--record", record_}),
      zavd_(dir_.path()) {
    zavd_.write_file("users.txt", user + " " + password + "\n");
    zavd_.write_file("routing.txt", "smppin smppout\n");
    // Each extra text must end its own last line: the next section or the closing ">" follows it
    // directly.
    zavd_.write_config("ROUTING=" + dir_.file("routing.txt") + "\n" + extra_general +
                       "CONNECTOR smppin <\n"
                       "PROTOCOL=SMPP\n"
                       "TYPE=INCOMING\n"
                       "INSTANCES=8\n"
                       "WINDOWSIZE=10\n"
                       "ADDRESS=127.0.0.1:" + std::to_string(in_port_) + "\n"
                       "USERS=" + dir_.file("users.txt") + "\n" +
                       extra_in + ">\n"
                       "CONNECTOR smppout <\n"
                       "PROTOCOL=SMPP\n"
                       "TYPE=OUTGOING\n"
                       "INSTANCES=1\n"
                       "ADDRESS=127.0.0.1:" + std::to_string(sink_port_) + "\n"
                       "USERNAME=zav\n"
                       "PASSWORD=zavpw\n"
                       "WINDOWSIZE=10\n" +
                       extra_out + ">\n");
}

// A sink that already runs is kept, so a test may start it beforehand. zavd is not started when
// the sink fails.
bool SmppGateway::start() { return (sink_.running() || sink_.start()) && zavd_.start(); }

std::vector<SmppGateway::Taken> SmppGateway::taken() const { return sink_taken(record_); }

std::vector<SinkTaken> sink_taken(const std::string &path) {
    std::vector<SinkTaken> out;
    std::istringstream lines(TmpDir::read(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("report ", 0) == 0 || line.rfind("ack ", 0) == 0 || line.rfind("query ", 0) == 0 ||
            line.rfind("cancel ", 0) == 0 || line.rfind("replace ", 0) == 0)
            continue;
        std::istringstream f(line);
        SinkTaken t;
        std::string source, hex;
        if (f >> t.sink_id >> source >> t.destination >> t.data_coding >> t.esm_class) {
            // An empty text leaves hex empty, and the message still counts.
            f >> hex;
            t.text = unhex(hex);
            out.push_back(std::move(t));
        }
    }
    return out;
}

// "report 7 1:5" enters id 7 as false, and a later "ack 1:5 0" finds 7 through the key 1:5 and
// turns it true. An ack with another status changes nothing.
std::map<std::string, bool> SmppGateway::reports() const {
    std::map<std::string, std::string> sent;  // connection:seq -> sink id
    std::map<std::string, bool> out;
    std::istringstream lines(TmpDir::read(record_));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string word, a, b;
        f >> word >> a >> b;
        if (word == "report") {
            sent[b] = a;
            // emplace keeps an existing entry, so a report sent again does not turn an
            // acknowledged id back to false.
            out.emplace(a, false);
        } else if (word == "ack" && b == "0" && sent.count(a)) {
            out[sent[a]] = true;
        }
    }
    return out;
}

std::string SmppGateway::error_lines() const {
    std::istringstream lines(zavd_.log());
    std::string line, out;
    // Start and stop notices are left out even when logged at these levels.
    while (std::getline(lines, line))
        if (line.find("| ERROR ") != std::string::npos || line.find("| CRITICAL ") != std::string::npos)
            if (line.find("zavd will start") == std::string::npos && line.find("zavd started") == std::string::npos &&
                line.find("zavd will shut down") == std::string::npos)
                out += line + "\n";
    return out;
}

}  // namespace zavtest
