// The algorithm engine: 57 algorithms x 2 accuracy kinds, generated from the
// step table, plus the analogue drift and the per-call table choice.
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "algorithm_table.h"
#include "fm_oscillator.h"
#include "pitch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(KV_CPU_PATHS)
#include <immintrin.h>
#endif

namespace fm_oscillator {

uint32_t g_drift_random = 554284u;

namespace {
kv::CpuPath g_path = kv::BestCpuPath();
}  // namespace

void SetCpuPath(kv::CpuPath path) { g_path = path; }
kv::CpuPath CurrentCpuPath() { return g_path; }

namespace {

constexpr double kTwo32 = 4294967296.0;
constexpr double kTwoMinus23 = 1.0 / 8388608.0;
constexpr double kTwoMinus32 = 1.0 / 4294967296.0;

// A 32-bit fixed-point phase (cycles * 2^32, to nearest, low 32 bits).
// Values no 64-bit integer holds, and NaN, give 0.
inline uint32_t ToFixed(double cycles) {
    double x = kv::NearbyIntExact(cycles * kTwo32);
    if (!(x > -9.2e18 && x < 9.2e18)) return 0;
    // The low 32 bits in SSE2 arithmetic (no 64-bit conversion through x87):
    // x modulo 2^32, exact since x is whole, then as a signed 32-bit value.
    double r = x - kv::TruncExact(x / kTwo32) * kTwo32;
    r = r < 0.0 ? r + kTwo32 : r;
    r = r >= 2147483648.0 ? r - kTwo32 : r;
    return static_cast<uint32_t>(static_cast<int32_t>(r));
}

// Linear interpolation of a 513-point table at `steps` (512 per cycle). The
// index is masked, so any finite position reads inside the table; a position
// beyond +-2^62 (or NaN) reads entry 0 with a meaningless fraction. The floor
// is exact: truncation, one down for negative non-integers.
inline double Lookup(const float* t, double steps) {
    double c = steps > -4.0e18 ? steps : -4.0e18;
    c = c < 4.0e18 ? c : 4.0e18;
    const double n = kv::FloorExact(c);  // SSE2 arithmetic: no 64-bit conversion through x87
    double f = steps - n;
    int j = kv::LowBits(n, 9);
    double a = t[j];
    return a + (static_cast<double>(t[j + 1]) - a) * f;
}

template <Comb C>
inline double Combine(double x, double d, double t) {
    if constexpr (C == Comb::Set) return x;
    if constexpr (C == Comb::Add) return d + x;
    if constexpr (C == Comb::Ring) return x + 2.0 * d * x;
    if constexpr (C == Comb::AddT) return x + t;
    if constexpr (C == Comb::AddXT) return d + (x + t);
    if constexpr (C == Comb::TRing) return x + 2.0 * t * x;
    if constexpr (C == Comb::AddTRing) return d + (x + 2.0 * t * x);
    if constexpr (C == Comb::TRingSum) {
        double y = d + x;
        return y + 2.0 * t * y;
    }
    if constexpr (C == Comb::RingAddT) return (x + 2.0 * d * x) + t;
}

#if defined(__SSE2__)
// Two samples side by side in double lanes: the same operations, in the same
// order, as the scalar Combine, so every lane gives the scalar's bits.
template <Comb C>
inline __m128d CombineV(__m128d x, __m128d d, __m128d t) {
    const __m128d two = _mm_set1_pd(2.0);
    if constexpr (C == Comb::Set) return x;
    if constexpr (C == Comb::Add) return _mm_add_pd(d, x);
    if constexpr (C == Comb::Ring) return _mm_add_pd(x, _mm_mul_pd(_mm_mul_pd(two, d), x));
    if constexpr (C == Comb::AddT) return _mm_add_pd(x, t);
    if constexpr (C == Comb::AddXT) return _mm_add_pd(d, _mm_add_pd(x, t));
    if constexpr (C == Comb::TRing) return _mm_add_pd(x, _mm_mul_pd(_mm_mul_pd(two, t), x));
    if constexpr (C == Comb::AddTRing) return _mm_add_pd(d, _mm_add_pd(x, _mm_mul_pd(_mm_mul_pd(two, t), x)));
    if constexpr (C == Comb::TRingSum) {
        __m128d y = _mm_add_pd(d, x);
        return _mm_add_pd(y, _mm_mul_pd(_mm_mul_pd(two, t), y));
    }
    if constexpr (C == Comb::RingAddT) return _mm_add_pd(_mm_add_pd(x, _mm_mul_pd(_mm_mul_pd(two, d), x)), t);
}

// Two adjacent floats as two doubles.
inline __m128d LoadTwo(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline void StoreTwo(float* p, __m128d v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

// LookupTwo's positions beyond its vector range, by the scalar Lookup; out of
// line, so that the loops keep their constants in registers.
__attribute__((noinline, cold)) __m128d LookupTwoFar(const float* t, __m128d steps) {
    double s[2];
    _mm_storeu_pd(s, steps);
    return _mm_set_pd(Lookup(t, s[1]), Lookup(t, s[0]));
}

// Lookup at two positions (table steps), with the scalar Lookup's bits. For
// |steps| < 2^51, adding 1.5 * 2^52 rounds to an integer held in the low
// mantissa bits; one less where that rounded up gives the floor exactly.
// Other positions (and NaN) take the scalar path.
inline __m128d LookupTwo(const float* t, __m128d steps) {
    const __m128d magic = _mm_set1_pd(6755399441055744.0);  // 1.5 * 2^52
    const __m128d limit = _mm_set1_pd(2251799813685248.0);  // 2^51
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    if (_mm_movemask_pd(_mm_cmplt_pd(_mm_and_pd(steps, abs_mask), limit)) != 3) return LookupTwoFar(t, steps);
    __m128d biased = _mm_add_pd(steps, magic);
    __m128d rounded = _mm_sub_pd(biased, magic);
    __m128d up = _mm_cmpgt_pd(rounded, steps);  // all ones where rounding went up
    __m128d fl = _mm_sub_pd(rounded, _mm_and_pd(up, _mm_set1_pd(1.0)));
    __m128d f = _mm_sub_pd(steps, fl);
    __m128i n = _mm_add_epi64(_mm_castpd_si128(biased), _mm_castpd_si128(up));  // minus one where up
    const int j0 = _mm_cvtsi128_si32(n) & 511;
    const int j1 = _mm_cvtsi128_si32(_mm_unpackhi_epi64(n, n)) & 511;
    __m128d pair0 = LoadTwo(t + j0);
    __m128d pair1 = LoadTwo(t + j1);
    __m128d a = _mm_unpacklo_pd(pair0, pair1);
    __m128d b = _mm_unpackhi_pd(pair0, pair1);
    return _mm_add_pd(a, _mm_mul_pd(_mm_sub_pd(b, a), f));
}
#endif

// Whether combination C reads the old value of dst, or T.
template <Comb C>
constexpr bool UsesDst() {
    return C == Comb::Add || C == Comb::Ring || C == Comb::AddXT || C == Comb::AddTRing || C == Comb::TRingSum ||
           C == Comb::RingAddT;
}
template <Comb C>
constexpr bool UsesT() {
    return C == Comb::AddT || C == Comb::AddXT || C == Comb::TRing || C == Comb::AddTRing || C == Comb::TRingSum ||
           C == Comb::RingAddT;
}

// ---- The SSE2 loops (the baseline path) -------------------------------------

// One operator in the block kind, unmodulated: 32-bit fixed-point phase, top
// 9 bits the table index, low 23 bits the fraction. Returns the phase after
// the last sample.
template <Comb C>
uint32_t FixedLoop(const float* t, uint32_t p, uint32_t step, const float* level, float* dst, const float* tbuf,
                   int n) {
    int i = 0;
#if defined(__SSE2__)
    // Samples are independent here (the phase is i * step), so two run at once.
    const __m128d scale = _mm_set1_pd(kTwoMinus23);
    for (; i + 1 < n; i += 2) {
        const uint32_t p0 = p, p1 = p + step;
        p = p1 + step;
        __m128d pair0 = LoadTwo(t + (p0 >> 23));  // t[j0], t[j0 + 1]
        __m128d pair1 = LoadTwo(t + (p1 >> 23));
        __m128d a = _mm_unpacklo_pd(pair0, pair1);
        __m128d b = _mm_unpackhi_pd(pair0, pair1);
        __m128i frac = _mm_set_epi32(0, 0, static_cast<int>(p1 & 0x7FFFFFu), static_cast<int>(p0 & 0x7FFFFFu));
        __m128d f = _mm_mul_pd(_mm_cvtepi32_pd(frac), scale);
        __m128d x = _mm_mul_pd(_mm_add_pd(a, _mm_mul_pd(_mm_sub_pd(b, a), f)), LoadTwo(level + i));
        StoreTwo(dst + i, CombineV<C>(x, LoadTwo(dst + i), LoadTwo(tbuf + i)));
    }
#endif
    for (; i < n; ++i) {
        uint32_t j = p >> 23;
        double f = static_cast<double>(p & 0x7FFFFFu) * kTwoMinus23;
        double a = t[j];
        double x = (a + (static_cast<double>(t[j + 1]) - a) * f) * level[i];
        dst[i] = static_cast<float>(Combine<C>(x, dst[i], tbuf[i]));
        p += step;
    }
    return p;
}

// Where an operator with a serial phase reads its table, from the phase
// computed ahead (ph) and the modulation: block kind, phase in cycles
// modulated by cycles; realtime kind, phase in table steps, unmodulated or
// modulated by cycles.
enum class Pos { Cycles, Steps, StepsMod };

template <Pos M>
inline double Position(const double* ph, const float* mod, int i) {
    if constexpr (M == Pos::Cycles) return (ph[i] + mod[i]) * 512.0;
    if constexpr (M == Pos::Steps) return ph[i];
    if constexpr (M == Pos::StepsMod) return ph[i] + static_cast<double>(mod[i]) * 512.0;
}

// One operator whose phases (one per sample) are computed ahead.
template <Comb C, Pos M>
void PhasedLoop(const float* t, const double* ph, const float* level, const float* mod, float* dst,
                const float* tbuf, int n) {
    int i = 0;
#if defined(__SSE2__)
    const __m128d steps = _mm_set1_pd(512.0);
    for (; i + 1 < n; i += 2) {
        __m128d pos = _mm_loadu_pd(ph + i);
        if constexpr (M == Pos::Cycles) pos = _mm_mul_pd(_mm_add_pd(pos, LoadTwo(mod + i)), steps);
        if constexpr (M == Pos::StepsMod) pos = _mm_add_pd(pos, _mm_mul_pd(LoadTwo(mod + i), steps));
        __m128d x = _mm_mul_pd(LookupTwo(t, pos), LoadTwo(level + i));
        StoreTwo(dst + i, CombineV<C>(x, LoadTwo(dst + i), LoadTwo(tbuf + i)));
    }
#endif
    for (; i < n; ++i) {
        double x = Lookup(t, Position<M>(ph, mod, i)) * level[i];
        dst[i] = static_cast<float>(Combine<C>(x, dst[i], tbuf[i]));
    }
}

// out[i] = a[i] * b[i] in double.
void Products(const float* a, const float* b, double* out, int n) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 1 < n; i += 2) _mm_storeu_pd(out + i, _mm_mul_pd(LoadTwo(a + i), LoadTwo(b + i)));
#endif
    for (; i < n; ++i) out[i] = static_cast<double>(a[i]) * b[i];
}

// The realtime kind's table steps per sample in Oct mode:
// incs[i] = OctIncrementDown(v[i]) * m, as float.
void OctIncrements(const float* v, double m, float* incs, int n) {
    int i = 0;
#if defined(__SSE2__)
    // Two at a time: OctIncrementDown's operations, with its limits folded
    // into the position h: below the table (and NaN, which max turns into its
    // second operand) h becomes -7680 and at 7936 or above 7935, positions
    // where its floor and fraction are the ends of the table with fraction
    // 0, as OctIncrementDown makes them. The floor is truncation and one
    // down; the octave entry (an exact power of two) is built from its
    // exponent.
    const __m128d one = _mm_set1_pd(1.0);
    for (; i + 1 < n; i += 2) {
        __m128d h = _mm_max_pd(_mm_mul_pd(LoadTwo(v + i), _mm_set1_pd(2560.0)), _mm_set1_pd(-7680.0));
        const __m128d top = _mm_cmpnlt_pd(h, _mm_set1_pd(7936.0));
        h = _mm_or_pd(_mm_andnot_pd(top, h), _mm_and_pd(top, _mm_set1_pd(7935.0)));
        __m128d fl = _mm_cvtepi32_pd(_mm_cvttpd_epi32(h));
        fl = _mm_sub_pd(fl, _mm_and_pd(_mm_cmplt_pd(h, fl), one));
        const __m128d f = _mm_sub_pd(h, fl);
        const __m128i ni = _mm_cvttpd_epi32(fl);
        const int j0 = _mm_cvtsi128_si32(ni) & 255, j1 = _mm_cvtsi128_si32(_mm_srli_si128(ni, 4)) & 255;
        const __m128d pair0 = LoadTwo(&g_pitch.fine[j0].slope);  // slope, value
        const __m128d pair1 = LoadTwo(&g_pitch.fine[j1].slope);
        const __m128d slope = _mm_unpacklo_pd(pair0, pair1);
        const __m128d value = _mm_unpackhi_pd(pair0, pair1);
        const __m128i e = _mm_add_epi32(_mm_srai_epi32(ni, 8), _mm_set1_epi32(1023));
        const __m128d octave = _mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(e, _mm_setzero_si128()), 52));
        StoreTwo(incs + i, _mm_mul_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(f, slope), value), octave), _mm_set1_pd(m)));
    }
#endif
    for (; i < n; ++i) incs[i] = static_cast<float>(OctIncrementDown(v[i]) * m);
}

#if defined(KV_CPU_PATHS)
// ---- The wide paths ------------------------------------------------------------

// Combine on a vector type V: Combine's operations in its order.
#define KV_COMBINE_W                                                                       \
    template <class W, Comb C>                                                             \
    KV_LOOP_INLINE typename W::D CombineW(typename W::D x, typename W::D d, typename W::D t) { \
        const typename W::D two = W::Set(2.0);                                             \
        if constexpr (C == Comb::Set) return x;                                            \
        if constexpr (C == Comb::Add) return W::Add(d, x);                                 \
        if constexpr (C == Comb::Ring) return W::Add(x, W::Mul(W::Mul(two, d), x));        \
        if constexpr (C == Comb::AddT) return W::Add(x, t);                                \
        if constexpr (C == Comb::AddXT) return W::Add(d, W::Add(x, t));                    \
        if constexpr (C == Comb::TRing) return W::Add(x, W::Mul(W::Mul(two, t), x));       \
        if constexpr (C == Comb::AddTRing) return W::Add(d, W::Add(x, W::Mul(W::Mul(two, t), x))); \
        if constexpr (C == Comb::TRingSum) {                                               \
            typename W::D y = W::Add(d, x);                                                \
            return W::Add(y, W::Mul(W::Mul(two, t), y));                                   \
        }                                                                                  \
        if constexpr (C == Comb::RingAddT) return W::Add(W::Add(x, W::Mul(W::Mul(two, d), x)), t); \
    }

namespace avx2 {
#define KV_LOOP_INLINE inline __attribute__((always_inline, target("avx2")))
#define KV_LOOP_ENTRY __attribute__((noinline)) KV_TARGET_AVX2

// Four samples: doubles in a 256-bit vector, fixed-point phases in 128 bits.
struct V {
    static constexpr int N = 4;
    using D = __m256d;
    using P = __m128i;
    KV_LOOP_INLINE static D Zero() { return _mm256_setzero_pd(); }
    KV_LOOP_INLINE static D Set(double v) { return _mm256_set1_pd(v); }
    KV_LOOP_INLINE static D Add(D a, D b) { return _mm256_add_pd(a, b); }
    KV_LOOP_INLINE static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
    KV_LOOP_INLINE static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
    KV_LOOP_INLINE static D Load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    KV_LOOP_INLINE static D LoadD(const double* p) { return _mm256_loadu_pd(p); }
    KV_LOOP_INLINE static void StoreD(double* p, D v) { _mm256_storeu_pd(p, v); }
    KV_LOOP_INLINE static void Store(float* p, D v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    KV_LOOP_INLINE static P LoadLanes(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    KV_LOOP_INLINE static uint32_t First(P v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }
    // The value a float buffer would give back after storing v.
    KV_LOOP_INLINE static D AsStored(D v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }
    KV_LOOP_INLINE static P Splat(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
    KV_LOOP_INLINE static P Phases(uint32_t p, uint32_t step) {
        return _mm_add_epi32(Splat(p), _mm_mullo_epi32(Splat(step), _mm_setr_epi32(0, 1, 2, 3)));
    }
    KV_LOOP_INLINE static P AddPhase(P p, P step) { return _mm_add_epi32(p, step); }
    // Four pairs (p[j], p[j + 1]) of floats as a = the first of each, b = the
    // second, by plain loads: the 32-bit qemu the i386 tests run under
    // faults on gathers.
    KV_LOOP_INLINE static void Pairs(const float* p, __m128i j, __m128& a, __m128& b) {
        const __m128i q0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + _mm_cvtsi128_si32(j)));
        const __m128i q1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + _mm_extract_epi32(j, 1)));
        const __m128i q2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + _mm_extract_epi32(j, 2)));
        const __m128i q3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + _mm_extract_epi32(j, 3)));
        const __m128 lo = _mm_castsi128_ps(_mm_unpacklo_epi64(q0, q1));  // a0 b0 a1 b1
        const __m128 hi = _mm_castsi128_ps(_mm_unpacklo_epi64(q2, q3));  // a2 b2 a3 b3
        a = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        b = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
    // a + (b - a) * f with a = t[j], b = t[j + 1], j = low 9 bits of `index`.
    KV_LOOP_INLINE static D Lerp(const float* t, __m128i index, D f) {
        __m128 af, bf;
        Pairs(t, _mm_and_si128(index, _mm_set1_epi32(511)), af, bf);
        const D a = _mm256_cvtps_pd(af);
        const D b = _mm256_cvtps_pd(bf);
        return Add(a, Mul(Sub(b, a), f));
    }
    KV_LOOP_INLINE static D FixedLookup(const float* t, P p) {
        const D f = Mul(_mm256_cvtepi32_pd(_mm_and_si128(p, _mm_set1_epi32(0x7FFFFF))), Set(kTwoMinus23));
        return Lerp(t, _mm_srli_epi32(p, 23), f);
    }
    // Lookup at four positions (table steps). Positions of 2^51 and more in
    // size (and NaN) take the scalar Lookup.
    KV_LOOP_INLINE static D Lookup(const float* t, D pos) {
        const D abs = _mm256_andnot_pd(Set(-0.0), pos);
        if (_mm256_movemask_pd(_mm256_cmp_pd(abs, Set(2251799813685248.0), _CMP_LT_OQ)) != 0xF) {
            alignas(32) double s[4];
            _mm256_store_pd(s, pos);
            for (double& v : s) v = fm_oscillator::Lookup(t, v);
            return _mm256_load_pd(s);
        }
        const D fl = _mm256_round_pd(pos, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        // fl + 1.5 * 2^52 holds the whole number fl in its low mantissa bits.
        const __m256i biased = _mm256_castpd_si256(Add(fl, Set(6755399441055744.0)));
        const __m128i index =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(biased, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
        return Lerp(t, index, Sub(pos, fl));
    }
};
KV_COMBINE_W
#include "wide_loops.h"

// OctIncrementDown of four values times m, as floats: its operations, the
// limits as min and max (the second operand for NaN, as its comparisons
// give), the fine pairs by plain loads, the octave entry (an exact power of
// two) built from its exponent.
KV_LOOP_ENTRY void OctIncrements(const float* v, double m, float* incs, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d h = V::Mul(V::Load(v + i), V::Set(2560.0));
        h = _mm256_min_pd(_mm256_max_pd(h, V::Set(-1.0e6)), V::Set(1.0e6));
        __m256d fl = _mm256_round_pd(h, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        __m256d f = V::Sub(h, fl);
        const __m256d out = _mm256_or_pd(_mm256_cmp_pd(fl, V::Set(-7680.0), _CMP_LT_OQ),
                                         _mm256_cmp_pd(fl, V::Set(7935.0), _CMP_GT_OQ));
        fl = _mm256_min_pd(_mm256_max_pd(fl, V::Set(-7680.0)), V::Set(7935.0));
        f = _mm256_andnot_pd(out, f);
        const __m128i ni = _mm256_cvttpd_epi32(fl);
        __m128 sf, vf;
        V::Pairs(&g_pitch.fine[0].slope, _mm_slli_epi32(_mm_and_si128(ni, _mm_set1_epi32(255)), 1), sf, vf);
        const __m256d slope = _mm256_cvtps_pd(sf);
        const __m256d value = _mm256_cvtps_pd(vf);
        const __m256d octave = _mm256_castsi256_pd(
            _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm_add_epi32(_mm_srai_epi32(ni, 8), _mm_set1_epi32(1023))), 52));
        V::Store(incs + i, V::Mul(V::Mul(V::Add(V::Mul(f, slope), value), octave), V::Set(m)));
    }
    for (; i < n; ++i) incs[i] = static_cast<float>(OctIncrementDown(v[i]) * m);
}
#undef KV_LOOP_INLINE
#undef KV_LOOP_ENTRY
}  // namespace avx2

namespace avx512 {
#define KV_LOOP_INLINE inline __attribute__((always_inline, target("avx512f,avx512bw,avx512dq,avx512vl,avx2")))
#define KV_LOOP_ENTRY __attribute__((noinline)) KV_TARGET_AVX512

// Eight samples: doubles in a 512-bit vector, fixed-point phases in 256 bits.
struct V {
    static constexpr int N = 8;
    using D = __m512d;
    using P = __m256i;
    KV_LOOP_INLINE static D Zero() { return _mm512_setzero_pd(); }
    KV_LOOP_INLINE static D Set(double v) { return _mm512_set1_pd(v); }
    KV_LOOP_INLINE static D Add(D a, D b) { return _mm512_add_pd(a, b); }
    KV_LOOP_INLINE static D Sub(D a, D b) { return _mm512_sub_pd(a, b); }
    KV_LOOP_INLINE static D Mul(D a, D b) { return _mm512_mul_pd(a, b); }
    // The maskz forms with a full mask are the plain instructions; GCC 12
    // warns about the undefined source operand of the plain intrinsics.
    KV_LOOP_INLINE static D Load(const float* p) { return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p)); }
    KV_LOOP_INLINE static D LoadD(const double* p) { return _mm512_loadu_pd(p); }
    KV_LOOP_INLINE static void StoreD(double* p, D v) { _mm512_storeu_pd(p, v); }
    KV_LOOP_INLINE static void Store(float* p, D v) { _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(0xFF, v)); }
    KV_LOOP_INLINE static P LoadLanes(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    KV_LOOP_INLINE static uint32_t First(P v) {
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(v)));
    }
    KV_LOOP_INLINE static D AsStored(D v) { return _mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_cvtpd_ps(0xFF, v)); }
    KV_LOOP_INLINE static P Splat(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    KV_LOOP_INLINE static P Phases(uint32_t p, uint32_t step) {
        return _mm256_add_epi32(Splat(p), _mm256_mullo_epi32(Splat(step), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
    KV_LOOP_INLINE static P AddPhase(P p, P step) { return _mm256_add_epi32(p, step); }
    KV_LOOP_INLINE static D Lerp(const float* t, __m256i index, D f) {
        const __m512i pairs = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF,
                                                          _mm256_and_si256(index, _mm256_set1_epi32(511)), t, 4);
        const D a = _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(_mm512_maskz_cvtepi64_epi32(0xFF, pairs)));
        const D b = _mm512_maskz_cvtps_pd(
            0xFF, _mm256_castsi256_ps(_mm512_maskz_cvtepi64_epi32(0xFF, _mm512_maskz_srli_epi64(0xFF, pairs, 32))));
        return Add(a, Mul(Sub(b, a), f));
    }
    KV_LOOP_INLINE static D FixedLookup(const float* t, P p) {
        const D f = Mul(_mm512_maskz_cvtepi32_pd(0xFF, _mm256_and_si256(p, _mm256_set1_epi32(0x7FFFFF))), Set(kTwoMinus23));
        return Lerp(t, _mm256_srli_epi32(p, 23), f);
    }
    KV_LOOP_INLINE static D Lookup(const float* t, D pos) {
        const D abs = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(pos), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFll)));
        if (_mm512_cmp_pd_mask(abs, Set(2251799813685248.0), _CMP_LT_OQ) != 0xFF) {
            alignas(64) double s[8];
            _mm512_store_pd(s, pos);
            for (double& v : s) v = fm_oscillator::Lookup(t, v);
            return _mm512_load_pd(s);
        }
        const D fl = _mm512_maskz_roundscale_pd(0xFF, pos, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        return Lerp(t, _mm512_maskz_cvtepi64_epi32(0xFF, _mm512_maskz_cvttpd_epi64(0xFF, fl)), Sub(pos, fl));
    }
};
KV_COMBINE_W
#include "wide_loops.h"

KV_LOOP_ENTRY void OctIncrements(const float* v, double m, float* incs, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m512d h = V::Mul(V::Load(v + i), V::Set(2560.0));
        h = _mm512_maskz_min_pd(0xFF, _mm512_maskz_max_pd(0xFF, h, V::Set(-1.0e6)), V::Set(1.0e6));
        __m512d fl = _mm512_maskz_roundscale_pd(0xFF, h, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __mmask8 out = _mm512_cmp_pd_mask(fl, V::Set(-7680.0), _CMP_LT_OQ) |
                             _mm512_cmp_pd_mask(fl, V::Set(7935.0), _CMP_GT_OQ);
        const __m512d f = _mm512_maskz_sub_pd(static_cast<__mmask8>(~out), h, fl);
        fl = _mm512_maskz_min_pd(0xFF, _mm512_maskz_max_pd(0xFF, fl, V::Set(-7680.0)), V::Set(7935.0));
        const __m256i ni = _mm512_maskz_cvttpd_epi32(0xFF, fl);
        const __m512i pair = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF,
                                                         _mm256_and_si256(ni, _mm256_set1_epi32(255)), g_pitch.fine, 8);
        const __m512d slope = _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(_mm512_maskz_cvtepi64_epi32(0xFF, pair)));
        const __m512d value = _mm512_maskz_cvtps_pd(
            0xFF, _mm256_castsi256_ps(_mm512_maskz_cvtepi64_epi32(0xFF, _mm512_maskz_srli_epi64(0xFF, pair, 32))));
        const __m512d octave = _mm512_castsi512_pd(_mm512_maskz_slli_epi64(
            0xFF, _mm512_maskz_cvtepi32_epi64(0xFF, _mm256_add_epi32(_mm256_srai_epi32(ni, 8), _mm256_set1_epi32(1023))),
            52));
        V::Store(incs + i, V::Mul(V::Mul(V::Add(V::Mul(f, slope), value), octave), V::Set(m)));
    }
    for (; i < n; ++i) incs[i] = static_cast<float>(OctIncrementDown(v[i]) * m);
}
#undef KV_LOOP_INLINE
#undef KV_LOOP_ENTRY
}  // namespace avx512
#undef KV_COMBINE_W
#endif

// ---- The operators on the chosen path ---------------------------------------

template <Comb C>
uint32_t RunFixed(const float* t, uint32_t p, uint32_t step, const float* level, float* dst, const float* tbuf,
                  int n) {
    switch (g_path) {
#if defined(KV_CPU_PATHS)
        case kv::CpuPath::AVX512: return avx512::FixedLoop<C>(t, p, step, level, dst, tbuf, n);
        case kv::CpuPath::AVX2: return avx2::FixedLoop<C>(t, p, step, level, dst, tbuf, n);
#endif
        default: return FixedLoop<C>(t, p, step, level, dst, tbuf, n);
    }
}

// Four unmodulated block-kind operators into one buffer in one pass, on a
// wide path; false on the SSE2 path, which runs them one by one.
template <Comb C1, Comb C2, Comb C3>
bool RunFixed4(const float* const* t, uint32_t* p, const uint32_t* step, const uint32_t (*lanes)[9],
               float* const* level, float* dst, int offset, int n) {
    switch (g_path) {
#if defined(KV_CPU_PATHS)
        case kv::CpuPath::AVX512: avx512::FixedLoop4<C1, C2, C3>(t, p, step, lanes, level, dst, offset, n); return true;
        case kv::CpuPath::AVX2: avx2::FixedLoop4<C1, C2, C3>(t, p, step, lanes, level, dst, offset, n); return true;
#endif
        default: (void)t, (void)p, (void)step, (void)lanes, (void)level, (void)dst, (void)offset, (void)n; return false;
    }
}

template <Comb C, Pos M>
void RunPhased(const float* t, const double* ph, const float* level, const float* mod, float* dst,
               const float* tbuf, int n) {
    switch (g_path) {
#if defined(KV_CPU_PATHS)
        case kv::CpuPath::AVX512: return avx512::PhasedLoop<C, M>(t, ph, level, mod, dst, tbuf, n);
        case kv::CpuPath::AVX2: return avx2::PhasedLoop<C, M>(t, ph, level, mod, dst, tbuf, n);
#endif
        default: return PhasedLoop<C, M>(t, ph, level, mod, dst, tbuf, n);
    }
}

void RunProducts(const float* a, const float* b, double* out, int n) {
    switch (g_path) {
#if defined(KV_CPU_PATHS)
        case kv::CpuPath::AVX512: return avx512::Products(a, b, out, n);
        case kv::CpuPath::AVX2: return avx2::Products(a, b, out, n);
#endif
        default: return Products(a, b, out, n);
    }
}

void RunOctIncrements(const float* v, double m, float* incs, int n) {
    switch (g_path) {
#if defined(KV_CPU_PATHS)
        case kv::CpuPath::AVX512: return avx512::OctIncrements(v, m, incs, n);
        case kv::CpuPath::AVX2: return avx2::OctIncrements(v, m, incs, n);
#endif
        default: return OctIncrements(v, m, incs, n);
    }
}

// Samples of a piece: the serial phases of a piece are computed ahead, for
// all operators together, so the four chains of additions overlap.
constexpr int kPiece = 256;

// Block kind: phases of the operators in `Mask` (bit k = operator k), each
// advanced by its increment per sample.
template <unsigned Mask>
void BlockChains(double (*ph)[kPiece], double* phi, const double* inc, int m) {
    double p0 = phi[0], p1 = phi[1], p2 = phi[2], p3 = phi[3];
    const double i0 = inc[0], i1 = inc[1], i2 = inc[2], i3 = inc[3];
    for (int i = 0; i < m; ++i) {
        if constexpr ((Mask & 1) != 0) { ph[0][i] = p0; p0 += i0; }
        if constexpr ((Mask & 2) != 0) { ph[1][i] = p1; p1 += i1; }
        if constexpr ((Mask & 4) != 0) { ph[2][i] = p2; p2 += i2; }
        if constexpr ((Mask & 8) != 0) { ph[3][i] = p3; p3 += i3; }
    }
    phi[0] = p0;
    phi[1] = p1;
    phi[2] = p2;
    phi[3] = p3;
}

// Realtime kind: phases (table steps) of the four operators, operator k
// advanced by I[i] * Tuning k[i] per sample.
void RealtimeChains(double (*ph)[kPiece], double* p, const float* incs, const float* const* tuning, int m) {
#if defined(__SSE2__)
    if (g_path == kv::CpuPath::SSE2) {
        // Two samples at a time: the products of the four operators from one
        // conversion of the two increments, then each operator's two
        // additions one after the other.
        __m128d q[kOperators];
        for (int k = 0; k < kOperators; ++k) q[k] = _mm_set_sd(p[k]);
        const float *t0 = tuning[0], *t1 = tuning[1], *t2 = tuning[2], *t3 = tuning[3];
        double *h0 = ph[0], *h1 = ph[1], *h2 = ph[2], *h3 = ph[3];
        __m128d q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
        const auto two = [](__m128d& q, __m128d d, double* h) {
            const __m128d s = _mm_add_sd(q, d);
            _mm_storeu_pd(h, _mm_unpacklo_pd(q, s));
            q = _mm_add_sd(s, _mm_unpackhi_pd(d, d));
        };
        int i = 0;
        for (; i + 1 < m; i += 2) {
            const __m128d inc = LoadTwo(incs + i);
            two(q0, _mm_mul_pd(inc, LoadTwo(t0 + i)), h0 + i);
            two(q1, _mm_mul_pd(inc, LoadTwo(t1 + i)), h1 + i);
            two(q2, _mm_mul_pd(inc, LoadTwo(t2 + i)), h2 + i);
            two(q3, _mm_mul_pd(inc, LoadTwo(t3 + i)), h3 + i);
        }
        q[0] = q0, q[1] = q1, q[2] = q2, q[3] = q3;
        for (; i < m; ++i) {
            for (int k = 0; k < kOperators; ++k) {
                ph[k][i] = _mm_cvtsd_f64(q[k]);
                q[k] = _mm_add_sd(q[k], _mm_set_sd(static_cast<double>(incs[i]) * tuning[k][i]));
            }
        }
        for (int k = 0; k < kOperators; ++k) p[k] = _mm_cvtsd_f64(q[k]);
        return;
    }
#endif
    for (int k = 0; k < kOperators; ++k) RunProducts(incs, tuning[k], ph[k], m);
    double p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
    for (int i = 0; i < m; ++i) {
        const double d0 = ph[0][i], d1 = ph[1][i], d2 = ph[2][i], d3 = ph[3][i];
        ph[0][i] = p0;
        ph[1][i] = p1;
        ph[2][i] = p2;
        ph[3][i] = p3;
        p0 += d0;
        p1 += d1;
        p2 += d2;
        p3 += d3;
    }
    p[0] = p0;
    p[1] = p1;
    p[2] = p2;
    p[3] = p3;
}

// Whether the block kind of the algorithm is four unmodulated steps into O,
// the first setting it and the others adding or ring-combining.
template <int Index>
constexpr bool FourIntoO() {
    for (int k = 0; k < kOperators; ++k) {
        const Step& st = kAlgorithms[Index].step[k];
        if (st.dst != Buf::O || st.mod != Mod::None) return false;
        if (k == 0 ? st.comb != Comb::Set : (st.comb != Comb::Add && st.comb != Comb::Ring)) return false;
    }
    return true;
}

// Operators (bit k = operator k) whose block-kind step is phase-modulated.
template <int Index>
constexpr unsigned ModulatedMask() {
    unsigned m = 0;
    for (int k = 0; k < kOperators; ++k)
        if (kAlgorithms[Index].step[k].mod != Mod::None) m |= 1u << k;
    return m;
}

inline uint32_t FloatBits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline bool IsPositiveZero(float v) { return FloatBits(v) == 0; }

// A phase that is no longer a finite number restarts at 0, so one bad input
// sample does not silence the operator for good.
inline void KeepFinite(double& phase) {
    if (!std::isfinite(phase)) phase = 0.0;
}

// The routine's number in m_alts_routine and m_quad_routine.
template <int Index, bool Realtime>
constexpr int16_t RoutineId() {
    return static_cast<int16_t>(Index * 2 + (Realtime ? 1 : 0));
}

// Whether the four phases are the values the fixed-point phases were made from.
inline bool SamePhases(const double* phase, const double* of) {
#if defined(__SSE2__)
    const __m128d a = _mm_cmpeq_pd(_mm_loadu_pd(phase), _mm_loadu_pd(of));
    const __m128d b = _mm_cmpeq_pd(_mm_loadu_pd(phase + 2), _mm_loadu_pd(of + 2));
    return _mm_movemask_pd(_mm_and_pd(a, b)) == 3;
#else
    return phase[0] == of[0] && phase[1] == of[1] && phase[2] == of[2] && phase[3] == of[3];
#endif
}

// The four phases (cycles) of fixed-point phases, exactly; `of` records them.
inline void FixedPhases(const uint32_t* fixed, double* phase, double* of) {
#if defined(__SSE2__)
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fixed));
    const __m128d scale = _mm_set1_pd(kTwoMinus32);
    const __m128d lo = _mm_mul_pd(_mm_cvtepi32_pd(f), scale);
    const __m128d hi = _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(f, f)), scale);
    _mm_storeu_pd(phase, lo);
    _mm_storeu_pd(phase + 2, hi);
    _mm_storeu_pd(of, lo);
    _mm_storeu_pd(of + 2, hi);
#else
    for (int k = 0; k < kOperators; ++k) of[k] = phase[k] = static_cast<double>(static_cast<int32_t>(fixed[k])) * kTwoMinus32;
#endif
}

}  // namespace

void Module::SetDriftInterval(int choice) {
    // Seconds of each choice as a fraction num/den.
    static const int kSeconds[15][2] = {{1, 100}, {1, 50}, {1, 25}, {1, 10}, {1, 5}, {1, 3}, {1, 2}, {1, 1},
                                        {2, 1},   {3, 1},  {4, 1},  {6, 1},  {10, 1}, {20, 1}, {40, 1}};
    if (choice >= 0 && choice < 15) {
        double samples = static_cast<double>(SampleRate()) * kSeconds[choice][0] / kSeconds[choice][1];
        m_drift_interval = samples < 2147483647.0 ? static_cast<int32_t>(samples) : 2147483647;
    }
    if (m_drift_interval < m_block_size) m_drift_interval = m_block_size;
    m_drift_blocks = m_drift_interval / m_block_size;
    m_drift_next = static_cast<uint32_t>(SampleClock());
}

void Module::DriftStep(int bufferOffset) {
    if (m_drift_gate == 0.0f) return;
    const uint32_t now = static_cast<uint32_t>(SampleClock());
    if (now >= m_drift_next) {
        m_drift_next = now + static_cast<uint32_t>(m_drift_interval);
        g_drift_random = g_drift_random * 196314165u + 907633515u;
        float r = static_cast<float>(static_cast<double>(static_cast<int32_t>(g_drift_random)) *
                                     static_cast<double>(6.984919e-12f));
        m_drift_target = static_cast<float>(static_cast<double>(r) * m_drift_depth[bufferOffset] + 1.0);
        // At least one block per glide (an interval shorter than a block at open).
        int32_t blocks = m_drift_blocks > 0 ? m_drift_blocks : 1;
        m_drift_step = std::fabs(m_drift_target - m_drift) / static_cast<float>(blocks);
    }
    if (m_drift < m_drift_target) {
        m_drift += m_drift_step;
        if (m_drift > m_drift_target) m_drift = m_drift_target;
    } else {
        m_drift -= m_drift_step;
        if (m_drift < m_drift_target) m_drift = m_drift_target;
    }
}

bool Module::TablesReady() const {
    for (const float* t : m_table)
        if (t == nullptr) return false;
    return true;
}

// Table of each operator for the call, from the reference frequency at the
// call's first sample.
void Module::ChooseTables(int bufferOffset, CallTables& out) {
    float tenF = 0.0f;  // 10 x reference frequency (Hz)
    if (m_limit_system != LIMIT_OFF) {
        float u = (m_limit_system == LIMIT_B ? m_root_ref : m_root_pitch)[bufferOffset];
        double hz;
        switch (m_pitch_mode) {
            case PITCH_OCT:
                hz = HzTableLookup(u);
                break;
            case PITCH_KHZ:
                hz = static_cast<double>(u) * 10000.0;
                break;
            default:
                hz = static_cast<double>(u) * 10.0;
                break;
        }
        tenF = static_cast<float>(10.0 * hz);
    }
    for (int k = 0; k < kOperators; ++k) {
        int32_t h = m_harmonics[k];
        out.removed[k] = false;
        if (m_limit_system != LIMIT_OFF) {
            double fk = static_cast<double>(tenF) * m_tuning[k][bufferOffset];
            if (k > 0 && m_remove_root != 0 && fk >= m_limit_hz) {
                out.removed[k] = true;
                out.table[k] = nullptr;
                continue;
            }
            h = HarmonicsForLimit(m_limit_hz, fk, h);
        }
        out.table[k] = m_table_is_sine[k] ? m_table[k] : m_table[k] + static_cast<size_t>(h - 1) * kTableStride;
    }
}

// Whether the inputs of the table choice at the call's first sample
// (reference pitch, tunings, the pitch tables' rate) are those of the last
// call's choice and no pin has changed since; records them when not, for the
// choice the call then makes.
inline bool Module::SameCallInputs(int bufferOffset) {
    const float* ref = m_limit_system == LIMIT_B ? m_root_ref : m_root_pitch;
    // Compared word by word, in registers.
    const uint32_t differ =
        (FloatBits(ref[bufferOffset]) ^ m_tables_key[0]) | (FloatBits(m_tuning[0][bufferOffset]) ^ m_tables_key[1]) |
        (FloatBits(m_tuning[1][bufferOffset]) ^ m_tables_key[2]) |
        (FloatBits(m_tuning[2][bufferOffset]) ^ m_tables_key[3]) |
        (FloatBits(m_tuning[3][bufferOffset]) ^ m_tables_key[4]) | (FloatBits(g_built_rate) ^ m_tables_key[5]) |
        (m_tables_memo_valid ? 0u : 1u);
    if (differ == 0) return true;
    m_tables_key[0] = FloatBits(ref[bufferOffset]);
    for (int k = 0; k < kOperators; ++k) m_tables_key[1 + k] = FloatBits(m_tuning[k][bufferOffset]);
    m_tables_key[5] = FloatBits(g_built_rate);
    return false;
}

// What step S does in this call: run its operator, or a replacement when the
// operator has a static level of +0.0 or lies above the frequency limit.
template <int Index, int S, bool Realtime>
Alt StepAlt(float levelStatic, bool removed) {
    constexpr Alt zeroAlt = ZeroLevelAlt(Index, S);
    if (zeroAlt != Alt::Run && IsPositiveZero(levelStatic)) return zeroAlt;
    if (S > 0 && removed) return RemovedAlt(Index, S, Realtime);
    return Alt::Run;
}

// Step S over samples [offset, offset + n): its operator from the phases
// computed ahead (ph) or, unmodulated in the block kind, from the
// fixed-point phase `fixed` advanced by `step` per sample.
template <int Index, int S, bool Realtime>
void Module::RunStep(const CallTables& tables, Alt alt, uint32_t& fixed, uint32_t step, const double* ph, int offset,
                     int n) {
    constexpr Step st = kAlgorithms[Index].step[S];
    float* const o = m_out + offset;
    float* const t = m_temp_buffer + offset;
    float* const dst = st.dst == Buf::O ? o : t;
    switch (alt) {
        case Alt::Run:
            break;
        case Alt::Nothing:
            return;
        case Alt::Zero:
            for (int i = 0; i < n; ++i) dst[i] = 0.0f;
            return;
        case Alt::TRingO:
            for (int i = 0; i < n; ++i) {
                double y = o[i];
                o[i] = static_cast<float>(y + 2.0 * static_cast<double>(t[i]) * y);
            }
            return;
        case Alt::AddTO:
            for (int i = 0; i < n; ++i) o[i] = static_cast<float>(static_cast<double>(o[i]) + t[i]);
            return;
    }
    const float* table = tables.table[S];
    const float* level = m_level[S] + offset;
    const float* mod = st.mod == Mod::O ? o : (st.mod == Mod::T ? t : nullptr);
    if constexpr (Realtime) {
        if constexpr (st.mod == Mod::None) {
            RunPhased<st.comb, Pos::Steps>(table, ph, level, nullptr, dst, t, n);
        } else {
            RunPhased<st.comb, Pos::StepsMod>(table, ph, level, mod, dst, t, n);
        }
    } else if constexpr (st.mod == Mod::None) {
        fixed = RunFixed<st.comb>(table, fixed, step, level, dst, t, n);
    } else {
        RunPhased<st.comb, Pos::Cycles>(table, ph, level, mod, dst, t, n);
    }
}

template <int Index, bool Realtime>
void Module::RunAlgorithm(int offset, int n) {
    // The table choice and the step replacements of the last call hold while
    // their inputs (reference pitch, tunings, the pitch tables' rate) are the
    // same and no pin has changed; tables were ready when they were made.
    const bool same = SameCallInputs(offset);
    if constexpr (!Realtime && FourIntoO<Index>()) {
        // The last call ran the four operators in one pass, and nothing it
        // was set up from has changed (inputs, routine, no drift, no
        // streaming pitch) nor have the phases: run the pass again at once.
        if (same && m_quad_routine == RoutineId<Index, Realtime>() && SamePhases(m_phase, m_fixed_phase_of)) {
            constexpr auto& st = kAlgorithms[Index].step;
            if (RunFixed4<st[1].comb, st[2].comb, st[3].comb>(m_tables_memo.table, m_fixed_phase, m_fixed_step,
                                                               m_fixed_lanes, m_level, m_out, offset, n)) {
                FixedPhases(m_fixed_phase, m_phase, m_fixed_phase_of);
                return;
            }
        }
    }
    RunCall<Index, Realtime>(same, offset, n);
}

// A call with its set-up: table choice and step replacements (unless `same`
// keeps the last call's), drift, phases and steps, then the operators.
template <int Index, bool Realtime>
__attribute__((noinline)) void Module::RunCall(bool same, int offset, int n) {
    // The replacements, and the fixed-point steps made with them, also
    // depend on the routine (a test may call another one between calls).
    constexpr int16_t routine = RoutineId<Index, Realtime>();
    const bool sameRoutine = same && m_alts_routine == routine;
    if (!same && !TablesReady()) {
        // No table directory yet: silence, phases and drift untouched.
        for (int i = 0; i < n; ++i) m_out[offset + i] = 0.0f;
        return;
    }
    const bool drifting = m_drift_gate != 0.0f;
    if (drifting) DriftStep(offset);
    const float drift = m_drift;
    double rootInc = 0.0;
    if constexpr (!Realtime) {
        double inc = m_increment;
        if (m_pitch_streaming) {
            float v = m_root_pitch[offset];
            inc = m_pitch_mode == PITCH_OCT ? OctIncrementNearest(v)
                                            : static_cast<double>(v) * m_linear_factor;
        }
        if (drifting) inc *= drift;
        rootInc = inc * 10.0;
    }
    if (!same) {
        ChooseTables(offset, m_tables_memo);
        m_tables_memo_valid = true;
    }
    const CallTables& tables = m_tables_memo;
    if constexpr (Realtime) {
        const double m = drifting ? 5120.0 * m_drift : 5120.0;
        const float* v = m_root_pitch + offset;
        float* incs = m_inc_buffer + offset;
        if (m_pitch_mode == PITCH_OCT) {
            RunOctIncrements(v, m, incs, n);
        } else {
            const double g = m_linear_factor;
            for (int i = 0; i < n; ++i) incs[i] = static_cast<float>(static_cast<double>(v[i]) * g * m);
        }
    }
    if (!sameRoutine) {
        m_alts_routine = routine;
        m_alts[0] = StepAlt<Index, 0, Realtime>(m_level_static[0], tables.removed[0]);
        m_alts[1] = StepAlt<Index, 1, Realtime>(m_level_static[1], tables.removed[1]);
        m_alts[2] = StepAlt<Index, 2, Realtime>(m_level_static[2], tables.removed[2]);
        m_alts[3] = StepAlt<Index, 3, Realtime>(m_level_static[3], tables.removed[3]);
    }
    const Alt alts[kOperators] = {m_alts[0], m_alts[1], m_alts[2], m_alts[3]};
    // Each running operator's phase as the loops carry it: table steps
    // (realtime kind), cycles (block kind, modulated) or 32-bit fixed point
    // (block kind, unmodulated).
    constexpr unsigned modulated = ModulatedMask<Index>();
    double chain[kOperators] = {}, inc[kOperators] = {};
    uint32_t fixed[kOperators] = {}, step[kOperators] = {};
    for (int k = 0; k < kOperators; ++k) {
        if (alts[k] != Alt::Run) continue;
        if constexpr (Realtime) {
            chain[k] = m_phase[k] * 512.0;
        } else if ((modulated >> k) & 1u) {
            chain[k] = m_phase[k];
            inc[k] = rootInc * m_tuning[k][offset];
        } else {
            // ToFixed depends on the value alone, so a value met before reuses its result.
            fixed[k] = m_phase[k] == m_fixed_phase_of[k] ? m_fixed_phase[k] : ToFixed(m_phase[k]);
            // The same tunings at the same root increment give the last call's step.
            const double incK = sameRoutine && !drifting && !m_pitch_streaming ? m_fixed_step_of[k]
                                                                               : rootInc * m_tuning[k][offset];
            if (!(incK == m_fixed_step_of[k])) {
                m_fixed_step[k] = ToFixed(incK);
                m_fixed_step_of[k] = incK;
                for (int j = 0; j < 9; ++j) m_fixed_lanes[k][j] = m_fixed_step[k] * static_cast<uint32_t>(j);
            }
            step[k] = m_fixed_step[k];
        }
    }
    bool fused = false;
    if constexpr (!Realtime && FourIntoO<Index>()) {
        if (alts[0] == Alt::Run && alts[1] == Alt::Run && alts[2] == Alt::Run && alts[3] == Alt::Run) {
            constexpr auto& st = kAlgorithms[Index].step;
            fused = RunFixed4<st[1].comb, st[2].comb, st[3].comb>(tables.table, fixed, step, m_fixed_lanes, m_level,
                                                                  m_out, offset, n);
        }
        m_quad_routine = fused && !drifting && !m_pitch_streaming ? routine : -1;
    }
    alignas(64) double ph[kOperators][kPiece];
    for (int s = fused ? n : 0; s < n; s += kPiece) {
        const int m = n - s < kPiece ? n - s : kPiece;
        const int at = offset + s;
        if constexpr (Realtime) {
            const float* tuning[kOperators] = {m_tuning[0] + at, m_tuning[1] + at, m_tuning[2] + at, m_tuning[3] + at};
            RealtimeChains(ph, chain, m_inc_buffer + at, tuning, m);
        } else if constexpr (modulated != 0) {
            BlockChains<modulated>(ph, chain, inc, m);
        }
        RunStep<Index, 0, Realtime>(tables, alts[0], fixed[0], step[0], ph[0], at, m);
        RunStep<Index, 1, Realtime>(tables, alts[1], fixed[1], step[1], ph[1], at, m);
        RunStep<Index, 2, Realtime>(tables, alts[2], fixed[2], step[2], ph[2], at, m);
        RunStep<Index, 3, Realtime>(tables, alts[3], fixed[3], step[3], ph[3], at, m);
    }
    for (int k = 0; k < kOperators; ++k) {
        if (alts[k] != Alt::Run) continue;
        if constexpr (Realtime) {
            const double cycles = chain[k] / 512.0;
            m_phase[k] = cycles - std::floor(cycles);
        } else if ((modulated >> k) & 1u) {
            m_phase[k] = chain[k] - std::floor(chain[k]);
        } else {
            // Exact: ToFixed of this value gives fixed[k] back.
            m_phase[k] = static_cast<double>(static_cast<int32_t>(fixed[k])) * kTwoMinus32;
            m_fixed_phase_of[k] = m_phase[k];
            m_fixed_phase[k] = fixed[k];
        }
        KeepFinite(m_phase[k]);
    }
}

template <int Index>
void Module::ProcessAlgorithmBlock(int bufferOffset, int sampleFrames) {
    RunAlgorithm<Index, false>(bufferOffset, sampleFrames);
}

template <int Index>
void Module::ProcessAlgorithmRealtime(int bufferOffset, int sampleFrames) {
    RunAlgorithm<Index, true>(bufferOffset, sampleFrames);
}

namespace {

using Install = void (*)(Module&);

struct RoutineEntry {
    Module::Routine block;
    Module::Routine realtime;
    Install install_block;
    Install install_realtime;
};

template <int I>
constexpr RoutineEntry MakeEntry() {
    return {&Module::ProcessAlgorithmBlock<I>, &Module::ProcessAlgorithmRealtime<I>,
            [](Module& m) { m.SetProcessFunction<&Module::ProcessAlgorithmBlock<I>>(); },
            [](Module& m) { m.SetProcessFunction<&Module::ProcessAlgorithmRealtime<I>>(); }};
}

template <int... I>
constexpr auto MakeRoutineTable(std::integer_sequence<int, I...>) {
    return std::array<RoutineEntry, sizeof...(I)>{MakeEntry<I>()...};
}

const auto kRoutines = MakeRoutineTable(std::make_integer_sequence<int, kAlgorithmCount>{});
}  // namespace

Module::Routine Module::DirectRoutine(int value, bool realtime) {
    int index = AlgorithmIndex(value);
    if (index < 0) return nullptr;
    return realtime ? kRoutines[index].realtime : kRoutines[index].block;
}

bool Module::InstallDirect(int value, bool realtime) {
    int index = AlgorithmIndex(value);
    if (index < 0) return false;
    (realtime ? kRoutines[index].install_realtime : kRoutines[index].install_block)(*this);
    return true;
}

}  // namespace fm_oscillator
