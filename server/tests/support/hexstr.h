// Byte strings written as hexadecimal in test tables, and back for
// readable failure messages.
#pragma once

#include <cstring>
#include <string>

#include "base/hex.h"

namespace zavtest {

// "1B65" -> the two bytes 1B 65.
inline std::string unhex(const char *hex) {
    std::string out(std::strlen(hex) / 2 + 1, '\0');
    out.resize(static_cast<size_t>(hex_decode(hex, out.data())));
    return out;
}

// Upper-case hexadecimal of every byte.
inline std::string hexstr(const std::string &s) {
    std::string out(2 * s.size() + 1, '\0');
    out.resize(static_cast<size_t>(hex_encode2(out.data(), s.data(), static_cast<int>(s.size()))));
    return out;
}

}  // namespace zavtest
