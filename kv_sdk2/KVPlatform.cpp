/*
 * Gives a millisecond tick count from GetTickCount or CLOCK_MONOTONIC, unless the KV_TICK_COUNT
 * environment variable fixes the value.
 */
#include "KVPlatform.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace kv::platform {

#if defined(_WIN32)

static uint32_t SystemTicks() { return GetTickCount(); }

#else

static uint32_t SystemTicks() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds times 1000 plus nanoseconds divided by 10^6, computed in 64 bits and cut to 32 bits,
    // so the count wraps at 2^32.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

#endif

uint32_t TickCount() {
    if (const char* fixed = std::getenv("KV_TICK_COUNT")) {
        // Base 0 accepts decimal, 0x hexadecimal or octal with a leading 0; text that does not
        // parse gives 0.
        return static_cast<uint32_t>(std::strtoul(fixed, nullptr, 0));
    }
    return SystemTicks();
}

}  // namespace kv::platform
