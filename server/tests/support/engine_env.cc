/*
 * Brings the connector engine to a state in which a test can create connectors, and takes it down
 * again. The environment registers the list backends and builds the option table around the tests;
 * engine_child then makes a connector with one child on demand, and engine_connectors_clear frees
 * them all between tests. The engine's connector list, hook table and reference lock are
 * process-wide, so what one test leaves there is seen by the next.
 */
#include "support/engine_env.h"

#include <limits.h>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"
#include "model/zrpoption.h"

namespace zavtest {

void EngineEnvironment::SetUp() {
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
    zrp_init_options();
}

// Undoes SetUp in reverse order: the option table goes first, while the list backends are still
// registered.
void EngineEnvironment::TearDown() {
    zrp_options_shutdown();
    list_clear_registrars();
}

const ::testing::Environment *add_engine_environment(const char *file) {
    return add_file_environment(new EngineEnvironment, file);
}

connectorchild_t *engine_child(const char *name, int type) {
    // A null refno_lock is taken to mean that connector_init has not run yet, so later calls skip
    // it.
    if (refno_lock == nullptr) connector_init();
    connector_t *c = connector_create(name);
    c->type = type;
    // The values here and below mean "not set". INT_MIN serves for the character code, and -1 for
    // the DCS and for TON and NPI, where 0 would be a real value.
    c->force_dcs = -1;
    c->force_charcode = INT_MIN;
    c->default_vp = CONNECTOR_VP_UNSET;
    c->force_vp = CONNECTOR_VP_UNSET;
    for (auto &direction : c->addressinfo)
        for (auto &side : direction)
            for (addressinfo_t &a : side) a.ton = a.npi = -1;
    connector_add(c);
    // The child is created only if room for one child was set up (result 0); otherwise cc is null
    // and the check below reports it under the connector's name.
    connectorchild_t *cc = connector_children_init(c, 1) == 0 ? connector_createchild(c) : nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a pointer. The caller must therefore check for null itself.
    EXPECT_NE(cc, nullptr) << name;
    return cc;
}

void engine_connectors_clear() {
    connectors_clear();
    // connectors_clear deals with the entries, and the list object is freed separately; the
    // pointer is then nulled so that no one follows it to freed memory.
    pbuf_free(connectors);
    connectors = nullptr;
}

void engine_charge_nothing() {
    // Changes the engine's table in place, and nothing here puts the former entries back, so the
    // setting outlasts the test that made it.
    connector_credit_hooks_t *h = connector_credit_hooks();
    h->access_charge = [](connectorchild_t *, QE *, connector_t *) { return 0; };
    h->access_refund = [](connectorchild_t *, int, const char *) {};
}

}  // namespace zavtest
