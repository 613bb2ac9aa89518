// xtime2: the tools' clock.  The server's xtime_getsecs is the one place
// where the server reads wall-clock seconds (a weak definition, see
// base/xtime.h); the tools replayrig, zavlfa, zavpdu and zavsink read the
// clock directly.  Linked into those programs in place of the core
// library's definition (server/CMakeLists.txt), never part of the library.
#include <time.h>

#include "base/xtime.h"

time_t xtime_getsecs(void) { return time(nullptr); }
