// The operating-system services a module uses besides its data file
// (KVFile.h): a millisecond tick count. POSIX here, Win32 in the Windows builds.
#pragma once

#include <cstdint>

namespace kv::platform {

// Milliseconds since an arbitrary start, wrapping at 2^32. The environment
// variable KV_TICK_COUNT, when set, fixes the answer (for reproducible runs).
uint32_t TickCount();

}  // namespace kv::platform
