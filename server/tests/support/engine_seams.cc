// The wrappers the test programs' --wrap options lead to.  See
// engine_seams.h.
#include "support/engine_seams.h"

#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/connectorops.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/connectorstate.h"
#include "engine/notifier.h"
#include "engine/proxy.h"
#include "engine/queue.h"

namespace zavtest {

EngineSeams &engine_seams() {
    static EngineSeams seams;
    return seams;
}

void engine_seams_reset() { engine_seams() = EngineSeams{}; }

}  // namespace zavtest

#define ZAVTEST_SEAM_WRAP(ret, name, params, args)                \
    extern "C" ret __real_##name params;                         \
    extern "C" ret __wrap_##name params {                        \
        if (auto f = zavtest::engine_seams().name) return f args; \
        return __real_##name args;                               \
    }
ZAVTEST_ENGINE_SEAMS(ZAVTEST_SEAM_WRAP)
#undef ZAVTEST_SEAM_WRAP
