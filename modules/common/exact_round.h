// Whole-number rounding of doubles in SSE2 arithmetic, giving exactly the
// bits of std::trunc, std::floor and std::nearbyint (round to nearest, ties
// to even, the mode the modules run in). The 32-bit Windows runtime does
// these on the x87 unit, switching its control word; processing loops use
// these instead. From 2^52 up every double is whole; below it, adding and
// subtracting 2^52 rounds to a whole number.
#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv {

inline double AbsExact(double x) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_andnot_pd(_mm_set_sd(-0.0), _mm_set_sd(x)));
#else
    return std::fabs(x);
#endif
}

// |r| with the sign of x (r is not negative).
inline double WithSignOf(double r, double x) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(_mm_set_sd(-0.0), _mm_set_sd(x)), _mm_set_sd(r)));
#else
    return std::copysign(r, x);
#endif
}

inline double NearbyIntExact(double x) {
    const double big = 4503599627370496.0;  // 2^52
    const double a = AbsExact(x);
    if (!(a < big)) return x;  // whole already, or NaN
    return WithSignOf((a + big) - big, x);
}

inline double TruncExact(double x) {
    const double big = 4503599627370496.0;
    const double a = AbsExact(x);
    if (!(a < big)) return x;
    double r = (a + big) - big;
    if (r > a) r -= 1.0;
    return WithSignOf(r, x);
}

inline double FloorExact(double x) {
    const double t = TruncExact(x);
    return t > x ? t - 1.0 : t;
}

// Whole x reduced modulo 2^k (k <= 31): the low k bits of the integer x, for
// |x| up to 2^62.
inline int LowBits(double whole, int k) {
    const double m = static_cast<double>(1u << k);
    return static_cast<int>(whole - TruncExact(whole / m) * m) & static_cast<int>((1u << k) - 1);
}

}  // namespace kv

