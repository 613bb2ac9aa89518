/*
 * Returns the version as a string literal; callers must not free it.
 */
#include "base/version.h"

extern "C" const char* zav_version(void) {
    return "0.1.0";
}
