// The sample configuration of server/etc, as `scripts/dev.sh run` starts
// it, for end-to-end tests: its server.cfg with every "127.0.0.1:<port>"
// moved to a free port, so that a test never takes a port of another run
// or of a developer's sample gateway, and every other file of server/etc
// (users files, routing file) beside it.
//
// Thread-safety: plain functions; each call picks fresh ports.
#pragma once

#include <map>
#include <string>

#include "support/zavdproc.h"

namespace zavtest {

// server/etc of the source tree, with a trailing "/".
extern const std::string kSampleEtc;

// Replaces every "127.0.0.1:<port>" of cfg by a free port, the same free
// port for the same sample port: *ports maps sample port -> port of this
// run (ports already in the map are kept).
std::string move_ports(std::string cfg, std::map<int, int> *ports);

// Writes the sample into zavd's base directory: server.cfg moved to free
// ports with extra appended, and every other file of server/etc as it is.
// The port map; empty when the sample could not be read.
std::map<int, int> install_sample(ZavdProcess &zavd, const std::string &extra = "");

}  // namespace zavtest
