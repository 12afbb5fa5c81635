/*
 * Registers probe::Module as the KV_Test_Probe module through KV_MODULE_ENTRY.
 */
#include "KVEntry.h"
#include "probe_module.h"

namespace {
const kv::ModuleInfo kInfo = {"KV_Test_Probe", "KV_Test_Probe_id", "Reports what it sees at every event"};
}

KV_MODULE_ENTRY(probe::Module, void, kInfo)
