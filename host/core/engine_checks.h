// What the engine keeps per instance while it checks its modules
// (Engine::EnableChecks).
#pragma once

#include <cstdint>
#include <vector>

#include "guarded_memory.h"

namespace kvhost {

struct PinChecks {
    GuardedBuffer buf;          // stream pins: the pin's own buffer
    std::vector<float> before;  // the pin's block before the current call
    // Outputs announced static or one-shot are watched for later changes
    // from the announced sample on.
    bool watch = false;
    int64_t watch_from = 0;
    bool have_ref = false;
    uint32_t ref = 0;
    bool warned_change = false;
    bool warned_sleep = false;
    bool slept_since = false;  // the module asked to sleep since it last wrote this output
};

struct InstanceChecks {
    std::vector<PinChecks> pins;  // by DSP pin index
    // Sleep honesty: when the inputs or the output statuses last changed,
    // and whether the module wrote an output and asked to sleep since.
    int64_t last_change = 0;
    bool slept_since_change = false;
    bool wrote_since_change = false;
    bool failed_sleep = false;
    bool in_process = false;
    bool slept_in_call = false;
};

}  // namespace kvhost
