/* The extension header as a C file in a strict dialect sees it: the build
 * compiles this file (never links it) as C99 and as C11 without GNU
 * extensions and with pedantic errors, so that the header stays usable
 * from plain C. */
#include "plugin/zavext.h"

int zavext_dialect_check(const pluginrequest_t *request) { return request != NULL; }
