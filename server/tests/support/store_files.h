// Raw access to the stores' files for tests: values written straight into
// a LevelDB database or a Tokyo Cabinet hash file of the spool directory
// (the store that owns it must be closed), and record counts.
#pragma once

#include <string>

namespace zavtest {

// Puts value under key in the LevelDB database `name`; false on failure.
bool ldb_put_raw(const std::string &name, const std::string &key, const std::string &value);
// Records in the LevelDB database `name`.
int ldb_count(const std::string &name);
// Puts value under key in the hash file `name`; false on failure.
bool tc_put_raw(const std::string &name, const std::string &key, const std::string &value);

}  // namespace zavtest
