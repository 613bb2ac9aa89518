/*
 * Collects the key:value pairs of a ZRP line into the entry's option list. There is no header to
 * scan: the whole tail is pairs. Each key is resolved to an option number, by keyword or directly
 * from its digits, and its value is added either as text or decoded from hex.
 */
#include "replayrig/entry_zrp.h"

#include <cctype>
#include <cstdlib>

#include "replayrig/pdu_utils.h"
#include "replayrig/report.h"

namespace {

// An empty string is not a number. The cast matters because isdigit is undefined for negative char
// values.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

int entry_parse_zrp(entry_t *e, const std::string &tail, TCMAP *map) {
    // A list the entry already has is kept and added to.
    if (e->oh == nullptr) e->oh = zrp_options_alloc(2);
    entry_for_each_pair(tail, [&](const std::string &rawkey, std::string value, bool pair) {
        const bool bang = !rawkey.empty() && rawkey[0] == '!';
        const std::string key = bang ? rawkey.substr(1) : rawkey;
        if (!pair) return;
        file_update_string_with_macros(&value, map);
        // Hex-logged keys: UDH, MESSAGE, XSER_EXTRA and "?number".
        if (!bang && (key == "UDH" || key == "MESSAGE" || key == "XSER_EXTRA")) {
            hex_decode_to_oh(e->oh, zrp_getkey(key.c_str()), value.data(), value.size());
            return;
        }
        // The digits must make up the whole rest of the key, so "?12" is option 12 while "?1x"
        // goes on to the keyword lookup.
        if (!bang && key.size() > 1 && key[0] == '?' && all_digits(key.substr(1))) {
            hex_decode_to_oh(e->oh, atoi(key.c_str() + 1), value.data(), value.size());
            return;
        }
        int number = all_digits(key) ? atoi(key.c_str()) : zrp_getkey(key.c_str());
        // Neither a keyword nor a number: passed over.
        if (number <= 0) return;
        // "!KEY:" adds the option with an empty value, which differs from not adding it.
        if (bang)
            zrp_option_add2(e->oh, number, "", 0);
        else
            zrp_option_add2(e->oh, number, value.data(), static_cast<int>(value.size()));
    });
    return 0;
}
