#include "support/engine_env.h"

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

void EngineEnvironment::TearDown() {
    zrp_options_shutdown();
    list_clear_registrars();
}

const ::testing::Environment *add_engine_environment(const char *file) {
    return add_file_environment(new EngineEnvironment, file);
}

}  // namespace zavtest
