// The built client programs (zavclient, zavstat, zavsend) run as a user
// runs them: in a session of their own with ZAVDIR set, fed from a file or
// typed at on a pseudo-terminal of a given width, each run bounded in time
// and reaped by pid.
//
// Thread-safety: one run per call; calls from several threads do not share
// state.
#pragma once

#include <string>
#include <vector>

namespace zavtest {

struct ClientRun {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;  // standard output (on a terminal: everything shown)
    std::string err;  // standard error (empty on a terminal)
};

// Runs ZAV_BINARY_DIR/<program> with args; standard input is `input` (no
// terminal), standard output and error are kept apart.  At most 60 s.
ClientRun run_client(const std::string &program, const std::string &zavdir, const std::vector<std::string> &args,
                     const std::string &input = "");

// One step at the keyboard: once the screen shows `await` (after what the
// earlier steps awaited) and the terminal is out of line mode, `keys` are
// typed.
struct KeyStep {
    std::string await;
    std::string keys;
};

// Runs the program on a pseudo-terminal of cols columns and types the
// steps; the run ends when the program exits (at most 60 s; a step whose
// text never shows ends the run with the program killed).
ClientRun run_client_tty(const std::string &program, const std::string &zavdir, const std::vector<std::string> &args,
                         int cols, const std::vector<KeyStep> &steps = {});

}  // namespace zavtest
