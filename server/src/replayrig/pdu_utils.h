// Logged values as the replay runner uses them: substitution of captured
// values (a value "$key" becomes what was captured under key) and hex
// decoding of logged byte fields.
//
// The macro map holds the values captured from received PDUs by name; it
// lives for the whole run (a Tokyo Cabinet in-memory map, byte strings).
#pragma once

#include <tcutil.h>

#include <string>

#include "base/vbuf.h"
#include "model/zrpoption.h"

// Replaces value by the bytes captured under the rest of it when it begins
// with "$" and that key is in map; otherwise leaves it as written (so it
// reaches the comparison as a capture or macro).
void file_update_string_with_macros(std::string *value, TCMAP *map);
// Two hex digits per byte over the even-length prefix of hex (a final odd
// digit is dropped; a pair that is not two hex digits gives 0).
std::string pdu_hex_decode(const char *hex, size_t len);
// Adds the decoded bytes of hex as option key.
void hex_decode_to_oh(zrp_oh_t *oh, int key, const char *hex, size_t len);
// A logged hex field: decoded, except "*" which stays the wildcard.
void pdu_set_hex_field(vbuf_t *field, const std::string &value);
void pdu_set_text(vbuf_t *field, const char *text, size_t len);
