/*
 * Exports this fixture's two entry points, which describe it and create its DSP or GUI side.
 */
#include "KVEntry.h"
#include "fixture_module.h"

namespace {
// The id is the build's fixture name with "_id" appended by literal concatenation.
const kv::ModuleInfo kInfo = {KV_FIXTURE_NAME, KV_FIXTURE_NAME "_id", "Validator test module\nNot a deliverable."};
}  // namespace

// Index 0 only: type 1 creates a Module, type 2 a GuiModule, anything else null.
KV_MODULE_ENTRY(kv_fixture::Module, kv_fixture::GuiModule, kInfo)
