// Small files of the spool directory that record state outside the
// stores (marks of messages in plugins, charges not settled): read whole,
// listed by name, lines of fields separated by tabs.
//
// Thread-safety: none needed; each call works on its own file.
// Failure: a file or folder that cannot be read reads as empty.
#pragma once

#include <string>
#include <vector>

// The whole file; "" when it cannot be read.
std::string spoolfile_read(const std::string &path);
// The paths of the files of dir (none starting with "."), in name order.
std::vector<std::string> spoolfile_list(const std::string &dir);
// The fields of one line, split at every tab.
std::vector<std::string> spoolfile_fields(const std::string &line);
// A text made fit for a field: tabs and line ends become blanks.
std::string spoolfile_field(const std::string &text);
