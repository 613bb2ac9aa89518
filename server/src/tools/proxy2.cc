// proxy2: the log tools have no proxy sessions, so a message's proxy record
// is never set and there is nothing to free.  Linked into zavlfa, zavpdu and
// zavsink in place of the engine's proxy module (server/CMakeLists.txt),
// never part of the core library.
#include "engine/proxy.h"

void proxyentryinfo_free(const void *) {}
