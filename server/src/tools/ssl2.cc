// ssl2: the log tools' random numbers, the C library's random() (zavsink
// draws its delays, dropped answers and report numbers from it; nothing of
// theirs needs numbers that cannot be guessed).  Linked into zavlfa, zavpdu
// and zavsink in place of the core library's definition (a weak one, see
// base/ssl.h), never part of the library.
#include <stdlib.h>

#include "base/ssl.h"

uint64_t ssl_random(void) { return static_cast<uint64_t>(random()); }
