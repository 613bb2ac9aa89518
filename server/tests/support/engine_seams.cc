// The wrappers the test programs' --wrap options lead to.  See
// engine_seams.h.
#include "support/engine_seams.h"

#include <atomic>

#include "engine/acl.h"
#include "engine/connectoraddr.h"
#include "engine/connectordlr.h"
#include "engine/connectortext.h"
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
#include "engine/dlrreceipt.h"
#include "engine/notifier.h"
#include "engine/orphans.h"
#include "engine/proxy.h"
#include "engine/queue.h"
#include "engine/routelog.h"
#include "daemon/credit.h"
#include "daemon/routelist.h"
#include "drivers/ucp_session.h"
#include "web/httpout.h"
#include "store/kwstore.h"
#include "store/sat.h"

namespace zavtest {

EngineSeams &engine_seams() {
    static EngineSeams seams;
    return seams;
}

// A thread of a finished test may still call through a wrapper on its way
// out (a thread-local destructor freeing a queue entry) while the next
// test resets the stand-ins: each one is read and cleared atomically.
void engine_seams_reset() {
#define ZAVTEST_SEAM_CLEAR(ret, name, params, args) \
    std::atomic_ref(engine_seams().name).store(nullptr, std::memory_order_release);
    ZAVTEST_ENGINE_SEAMS(ZAVTEST_SEAM_CLEAR)
#undef ZAVTEST_SEAM_CLEAR
}

}  // namespace zavtest

#define ZAVTEST_SEAM_WRAP(ret, name, params, args)                                                 \
    extern "C" ret __real_##name params;                                                          \
    extern "C" ret __wrap_##name params {                                                         \
        if (auto f = std::atomic_ref(zavtest::engine_seams().name).load(std::memory_order_acquire)) \
            return f args;                                                                        \
        return __real_##name args;                                                                \
    }
ZAVTEST_ENGINE_SEAMS(ZAVTEST_SEAM_WRAP)
#undef ZAVTEST_SEAM_WRAP
