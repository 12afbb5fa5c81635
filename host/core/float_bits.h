// The bit pattern of a float and back, for sentinels and exact comparisons.
#pragma once

#include <cstdint>
#include <cstring>

namespace kvhost {

inline uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

inline float FromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

}  // namespace kvhost
