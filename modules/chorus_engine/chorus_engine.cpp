#include "chorus_engine.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "../common/exact_round.h"

#if defined(KV_CPU_PATHS)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scales and taps round each double result to float once; x87 excess
// precision would round twice and move a pre-delay by a whole sample.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "build with SSE2 arithmetic (-msse2 -mfpmath=sse)"
#endif

namespace chorus_engine {

Scales g_scales;

namespace {

// Line lengths up to 48 kHz: the smallest power of two holding the maximum
// pre-delay plus 100 ms of chorus depth at 48 kHz.
constexpr int kLengths[kMaxPreDelayChoices] = {524288, 262144, 131072, 65536, 32768, 16384, 8192};

// A multiple of every line length (at most 2^22): reducing a delay by it
// keeps its position on any line.
constexpr double kAllLengths = 4194304.0;  // 2^22
// Below this magnitude a delay converts to a 64-bit integer directly.
constexpr double kBigDelay = 4611686018427387904.0;  // 2^62
// Chorus offsets below this magnitude take the fast path in the sample loop.
constexpr double kTapLimit = 1073741824.0;  // 2^30

// Whole samples of a delay, truncated toward zero. Huge delays keep their
// position on the line; NaN and infinities read as no delay.
int64_t DelaySteps(double x) {
    if (x > -kBigDelay && x < kBigDelay) return static_cast<int64_t>(x);
    if (std::isfinite(x)) return static_cast<int64_t>(std::fmod(x, kAllLengths));  // already whole
    return 0;
}

// Splits a chorus offset (samples) into whole samples, truncated toward
// zero, and the fraction beyond them.
inline void SplitOffset(double x, int& n, double& f) {
    if (x > -kTapLimit && x < kTapLimit) {
        n = static_cast<int>(x);
        f = x - n;
    } else if (std::isfinite(x)) {
        double t = kv::TruncExact(x);
        n = static_cast<int>(t - kv::TruncExact(t / kAllLengths) * kAllLengths);  // exact: t is whole
        f = x - t;
    } else {
        n = 0;
        f = 0.0;
    }
}

float* AllocateLine(int length) {
#ifdef CHORUS_ENGINE_ALLOC_LIMIT
    // Test fixture build: a longer line fails as an exhausted allocator would.
    if (length > CHORUS_ENGINE_ALLOC_LIMIT) return nullptr;
#endif
    return new (std::nothrow) float[length]();
}

}  // namespace

int DelayLineLength(int maxPreDelay, float sampleRate) {
    int length = kLengths[std::clamp(maxPreDelay, 0, kMaxPreDelayChoices - 1)];
    if (sampleRate > 48000.0f) length *= 2;
    if (sampleRate > 96000.0f) length *= 2;
    if (sampleRate > 192000.0f) length *= 2;
    return length;
}

// ---- pins ------------------------------------------------------------------

bool Module::DescribePin(int index, KVPinProperties* out) {
    auto stream = [out](float** var, int dir, const char* name, const char* def, const char* range) {
        out->variable = var;
        out->direction = dir;
        out->datatype = DT_FSAMPLE;
        out->name = name;
        out->default_text = def;
        out->list = range;
    };
    auto choice = [out](short* var, int dir, const char* name, const char* def, const char* list) {
        out->variable = var;
        out->direction = dir;
        out->datatype = DT_CHOICE;
        out->name = name;
        out->default_text = def;
        out->list = list;
    };
    static const char* const kPreNames[4] = {"Pre_Dly1", "Pre_Dly2", "Pre_Dly3", "Pre_Dly4"};
    static const char* const kPreDefaults[4] = {"0.010", "0.020", "0.030", "0.040"};
    static const char* const kModNames[4] = {"Mod_1 +/-5", "Mod_2", "Mod_3", "Mod_4"};
    static const char* const kOutNames[4] = {"Cho_Out1", "Cho_Out2", "Cho_Out3", "Cho_Out4"};
    if (index == 0) {
        stream(&m_audio_in, DR_IN, "Audio_In", "0", nullptr);
        out->flags = 512;
    } else if (index >= 1 && index <= 4) {
        stream(&m_pre[index - 1], DR_IN, kPreNames[index - 1], kPreDefaults[index - 1], nullptr);
    } else if (index >= 5 && index <= 8) {
        stream(&m_mod[index - 5], DR_IN, kModNames[index - 5], "-5.0", "5,-5,5,-5");
    } else if (index == 9) {
        stream(&m_depth, DR_IN, "Mod Depth(ms:100)", "4", "100,0,100,0");
    } else if (index == 10) {
        stream(&m_fbk, DR_IN, "FBK (Cho1) +/-10", "0", "10,-10,10,-10");
    } else if (index >= 11 && index <= 14) {
        stream(&m_out[index - 11], DR_OUT, kOutNames[index - 11], nullptr, nullptr);
    } else if (index == 15) {
        choice(&m_max_pre, DR_PARAMETER, "Max Pre Delay(s)", "4", "10.800=0,5.300,2.600,1.200,0.500,0.200,0.050");
    } else if (index == 16) {
        choice(&m_fbk_mode, DR_IN, "FBK Mode", "1", "PreDly,Chorus");
    } else if (index == 17) {
        choice(&m_active, DR_IN, "Active", "1", "OFF,ON");
    } else if (index == 18) {
        choice(&m_pre_mode, DR_IN, "Pre_Dly Mode", "0", "Time(s),Time(ms)");
    } else if (index == 19) {
        choice(&m_mono_mode, DR_IN, "Midi_to_CV:Mono Mode(Poly Reset)", "0", "On=1,Off=0");
    } else if (index == 20) {
        stream(&m_gate, DR_IN, "Midi_to_CV:Gate(Poly Reset)", "0", nullptr);
    } else {
        return false;
    }
    return true;
}

// ---- life cycle --------------------------------------------------------------

Module::~Module() { FreeDelayLine(); }

void Module::Open() {
    KVModule_base::Open();
    // Max Pre Delay and Mono Mode keep the values the host has already placed
    // in their variables (their defaults until then, from construction), so
    // that a patch's settings survive the open.
    FreeDelayLine();
    m_alloc_choice = -1;
    for (int n = 0; n < 4; ++n) {
        m_out_pin[n] = GetPin(11 + n);
        if (n > 0) m_out_connected[n] = m_out_pin[n] != nullptr && m_out_pin[n]->IsConnected();
    }
    float rate = SampleRate();
    if (!(rate > 0.0f)) rate = 44100.0f;
    g_scales.sample_rate = rate;
    // Products in double, each rounded to float once when stored.
    g_scales.seconds = static_cast<float>(static_cast<double>(rate) * 10.0);
    g_scales.milliseconds = static_cast<float>(static_cast<double>(rate) * 0.01);
    m_block_size = BlockSize();
    m_reset_armed = false;
    // Until their pins report: seconds, no feedback, depth not streaming.
    m_pre_scale = g_scales.seconds;
    m_fbk_static = 0.0f;
    m_depth_streaming = false;
    m_sleep_count = m_block_size;
}

void Module::Reset() {
    KVModule_base::Reset();
    if (m_mono_mode != 0) m_reset_armed = true;
}

bool Module::MakeDelayLine() {
    FreeDelayLine();
    m_alloc_choice = static_cast<short>(std::clamp<int>(m_max_pre, 0, kMaxPreDelayChoices - 1));
    int length = DelayLineLength(m_alloc_choice, SampleRate());
    m_buffer = AllocateLine(length);
    if (m_buffer == nullptr) return false;
    m_length = length;
    m_mask = length - 1;
    m_write = 0;
    return true;
}

void Module::FreeDelayLine() {
    delete[] m_buffer;
    m_buffer = nullptr;
    m_length = 0;
    m_mask = 0;
}

void Module::SendStatusAll(int status) {
    int clock = SampleClock();
    for (KVPin* pin : m_out_pin)
        if (pin != nullptr) pin->SendStatus(clock, status);
}

// Inactive, or without a delay line: zeros, one-shot status, then sleep.
void Module::EnterSilence() {
    SetProcessFunction<&Module::ProcessSilence>();
    m_sleep_count = m_block_size;
    SendStatusAll(PS_ONE_SHOT);
}

void Module::PinStatusChanged(KVPin* pin) {
    bool streaming = pin->Status() == PS_STREAMING;
    switch (pin->Index()) {
        case 9:  // Mod Depth
            m_depth_streaming = streaming;
            break;
        case 10:  // FBK
            m_fbk_static = streaming ? 1.0f : pin->Value();
            break;
        case 15: {  // Max Pre Delay: a new line, the old contents are lost
            int choice = std::clamp<int>(m_max_pre, 0, kMaxPreDelayChoices - 1);
            if (m_active != 0 && choice != m_alloc_choice) {
                bool wasSilent = m_buffer == nullptr;
                if (!MakeDelayLine()) {
                    EnterSilence();
                } else if (wasSilent && m_process == static_cast<ProcessMember>(&Module::ProcessSilence)) {
                    SendStatusAll(PS_STREAMING);  // back from a failed allocation
                }
            }
            break;
        }
        case 17:  // Active
            if (m_active == 0) {
                FreeDelayLine();
                EnterSilence();
            } else if (m_buffer == nullptr && !MakeDelayLine()) {
                EnterSilence();
            } else {
                SendStatusAll(PS_STREAMING);
            }
            break;
        case 18:  // Pre_Dly Mode
            m_pre_scale = m_pre_mode == PRE_MILLISECONDS ? g_scales.milliseconds : g_scales.seconds;
            break;
        case 20:  // Gate: clears the line for a new note; no routine choice
            if (m_mono_mode == 0 || m_reset_armed) {
                if (pin->Value() > 0.0f) {
                    m_reset_armed = false;
                    if (m_active != 0 && m_buffer != nullptr) std::fill(m_buffer, m_buffer + m_length, 0.0f);
                }
            }
            return;
        default:
            break;
    }
    ChooseRoutine();
}

void Module::ChooseRoutine() {
    if (m_active == 0 || m_buffer == nullptr) return;
    if (m_depth_streaming) {
        SetProcessFunction<&Module::ProcessDepthStream>();
    } else if (m_fbk_static == 0.0f) {
        SetProcessFunction<&Module::ProcessNoFeedback>();
    } else if (m_fbk_mode == FBK_PREDLY) {
        SetProcessFunction<&Module::ProcessFeedbackPreDly>();
    } else {
        SetProcessFunction<&Module::ProcessFeedbackChorus>();
    }
}

// ---- processing ----------------------------------------------------------------

namespace {

// Sample by sample, in the written order: the reference of every faster form
// and their fallback.
template <TapKind K>
void PlainLoop(TapCall& c, int sampleFrames) {
    const int mask = c.mask;
    float* const line = c.line;
    float depth = c.depth;
    auto tap = [&](int n, int w, int i) {
        // -0.5 (-5 V) is no chorus delay, +0.5 (+5 V) the full depth.
        double x = (static_cast<double>(c.mod[n][i]) + 0.5) * depth;
        int whole;
        double frac;
        SplitOffset(x, whole, frac);
        int j = (w + c.fixed[n] + whole) & mask;
        double a = line[j];
        double b = line[(j + 1) & mask];  // one sample older
        return static_cast<float>(a + frac * (b - a));
    };
    int w = c.write;
    for (int i = 0; i < sampleFrames; ++i) {
        if constexpr (K == KIND_DEPTH_STREAM) depth = static_cast<float>(static_cast<double>(c.depthIn[i]) * c.ms);
        w &= mask;
        line[w] = c.in[i];
        float y = tap(0, w, i);
        c.out[0][i] = y;
        if constexpr (K != KIND_NO_FEEDBACK) {
            double e = static_cast<double>(y) * c.fbk[i];
            e = (e - 0.0001) + 0.0001;  // magnitudes far below 0.0001 become 0: no denormals in the loop
            int p = c.chorusFeedback ? ((w + c.feedbackAt) & mask) : w;
            line[p] = static_cast<float>(line[p] + e);
        }
        for (int k = 0; k < c.tapCount; ++k) {
            int n = c.taps[k];
            c.out[n][i] = tap(n, w, i);
        }
        --w;
    }
    c.write = w;
}

// The faster form works in chunks of up to kChunk samples. Within a chunk the
// chorus offsets do not depend on the line, so they are computed for all
// samples first; the line is then written (and tap 1 read and fed back) sample
// by sample; and the taps that feed nothing back are read afterwards, for all
// samples at once, when no later sample of the chunk writes where they read.
// A chunk where that cannot be shown, or with an offset outside the fast
// range (huge or NaN inputs), runs in PlainLoop instead.
constexpr int kChunk = 256;

// One tap's offsets for n samples: relative[i] = base + whole samples of the
// chorus offset, frac[i] the fraction beyond them. `depths` (per sample) or
// `depth`.
struct TapLanes {
    const float* mod;
    const float* depths;  // null: `depth` for every sample
    float depth;
};

// Bounds of a tap's whole-sample chorus offsets over a chunk, from the
// smallest and largest modulation (lo, hi) and depth: the offset
// (mod + 0.5) * depth is monotonic in each factor, so its extremes lie at the
// corners. False if any offset may leave the fast range.
inline bool CornerBounds(float lo, float hi, double depthLo, double depthHi, int& wholeLo, int& wholeHi) {
    const double m0 = static_cast<double>(lo) + 0.5, m1 = static_cast<double>(hi) + 0.5;
    const double c[4] = {m0 * depthLo, m0 * depthHi, m1 * depthLo, m1 * depthHi};
    double xLo = c[0], xHi = c[0];
    for (double v : c) {
        if (!(v > -kTapLimit && v < kTapLimit)) return false;  // also NaN
        xLo = v < xLo ? v : xLo;
        xHi = v > xHi ? v : xHi;
    }
    wholeLo = static_cast<int>(xLo);
    wholeHi = static_cast<int>(xHi);
    return true;
}

// Smallest and largest of n values; false if one is NaN.
bool RangeSse2(const float* v, int n, float& lo, float& hi) {
    int i = 0;
    float a = HUGE_VALF, b = -HUGE_VALF;
    bool ok = true;
#if defined(__SSE2__)
    __m128 mn = _mm_set1_ps(HUGE_VALF), mx = _mm_set1_ps(-HUGE_VALF), nan = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(v + i);
        mn = _mm_min_ps(mn, x);
        mx = _mm_max_ps(mx, x);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(x, x));
    }
    float m[4], M[4];
    _mm_storeu_ps(m, mn);
    _mm_storeu_ps(M, mx);
    ok = _mm_movemask_ps(nan) == 0;
    for (int k = 0; k < 4; ++k) {
        a = m[k] < a ? m[k] : a;
        b = M[k] > b ? M[k] : b;
    }
#endif
    for (; i < n; ++i) {
        ok &= v[i] == v[i];
        a = v[i] < a ? v[i] : a;
        b = v[i] > b ? v[i] : b;
    }
    lo = a;
    hi = b;
    return ok;
}

// Whole-offset bounds of the taps in the bit set `taps` (bit t: tap t + 1);
// ok[t] false where an offset may leave the fast range.
void BoundsSse2(const float* const* mod, int taps, double depthLo, double depthHi, int n, int* wholeLo, int* wholeHi,
                bool* ok) {
    for (int t = 0; t < 4; ++t) {
        float lo, hi;
        if (taps & (1 << t))
            ok[t] = RangeSse2(mod[t], n, lo, hi) && CornerBounds(lo, hi, depthLo, depthHi, wholeLo[t], wholeHi[t]);
    }
}

// Reads n samples of one tap whose offsets are all in the fast range:
// out[i] = the line interpolated at (start - i + base + whole) & mask.
struct ScalarKernels {
    static constexpr int kGroup = 1;  // samples handled side by side by Tap1Feedback
    static void Bounds(const float* const* mod, int taps, double depthLo, double depthHi, int n, int* wholeLo,
                       int* wholeHi, bool* ok) {
        BoundsSse2(mod, taps, depthLo, depthHi, n, wholeLo, wholeHi, ok);
    }
    static void Offsets(const TapLanes& t, int base, int* relative, double* frac, int n) {
        for (int i = 0; i < n; ++i) {
            double x = (static_cast<double>(t.mod[i]) + 0.5) * (t.depths ? t.depths[i] : t.depth);
            int whole = static_cast<int>(x);
            relative[i] = base + whole;
            frac[i] = x - whole;
        }
    }
    static void Read(const TapLanes& t, const float* line, int mask, int start, int, int, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            double x = (static_cast<double>(t.mod[i]) + 0.5) * (t.depths ? t.depths[i] : t.depth);
            int whole = static_cast<int>(x);
            double f = x - whole;
            int j = (start - i + whole) & mask;
            double a = line[j];
            double b = line[(j + 1) & mask];
            out[i] = static_cast<float>(a + f * (b - a));
        }
    }
    // Tap 1 with its feedback, sample by sample: the input written, tap 1
    // read, the feedback added at `feedbackAt` behind the write position.
    static void Tap1Feedback(const TapLanes& t, const float* in, const float* fbk, float* line, int mask, int start,
                             int fixed, int feedbackAt, int, int, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            const int w = (start - i) & mask;
            line[w] = in[i];
            const double x = (static_cast<double>(t.mod[i]) + 0.5) * (t.depths ? t.depths[i] : t.depth);
            const int whole = static_cast<int>(x);
            const double f = x - whole;
            const int j = (w + fixed + whole) & mask;
            const double a = line[j];
            const double b = line[(j + 1) & mask];
            const float y = static_cast<float>(a + f * (b - a));
            out[i] = y;
            double e = static_cast<double>(y) * fbk[i];
            e = (e - 0.0001) + 0.0001;
            const int p = (w + feedbackAt) & mask;
            line[p] = static_cast<float>(line[p] + e);
        }
    }
};

#if defined(KV_CPU_PATHS)
// A group's inputs written at w, w - 1, ..., and its feedback added at p,
// p - 1, ..., where those runs wrap round the line's end.
inline void WriteInputsWrapped(float* line, int mask, int w, const float* in, int count) {
    for (int k = 0; k < count; ++k) line[(w - k) & mask] = in[k];
}
inline void AddFeedbackWrapped(float* line, int mask, int p, const double* e, int count) {
    for (int k = 0; k < count; ++k) {
        const int q = (p - k) & mask;
        line[q] = static_cast<float>(line[q] + e[k]);
    }
}

// Four samples side by side, as one AVX2 call handles them.
#define KV_AVX2_HELPER __attribute__((target("avx2"), always_inline)) inline

template <bool Streamed>
KV_AVX2_HELPER void Offsets4(const TapLanes& t, __m256d depth, int i, __m128i& whole, __m256d& f) {
    if constexpr (Streamed) depth = _mm256_cvtps_pd(_mm_loadu_ps(t.depths + i));
    const __m256d x = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(t.mod + i)), _mm256_set1_pd(0.5)), depth);
    whole = _mm256_cvttpd_epi32(x);
    f = _mm256_sub_pd(x, _mm256_cvtepi32_pd(whole));
}

// a + f * (b - a) in double, rounded to float.
KV_AVX2_HELPER __m128 Lerp4(__m128 a, __m128 b, __m256d f) {
    const __m256d ad = _mm256_cvtps_pd(a), bd = _mm256_cvtps_pd(b);
    return _mm256_cvtpd_ps(_mm256_add_pd(ad, _mm256_mul_pd(f, _mm256_sub_pd(bd, ad))));
}

// Four interpolated reads: lane k at (anchor + idx_k) & mask and the one
// older after it. With every idx_k in 0 to 6 (`near`) and the 8 entries from
// `anchor` clear of the line's end, one load and a permute; else entry by
// entry (plain loads, not gathers: the 32-bit qemu that runs the i386 tests
// returns wrong values from some AVX2 gathers).
KV_AVX2_HELPER __m128 Read4(const float* line, int mask, int anchor, __m128i idx, __m256d f, bool near) {
    const __m128i next = _mm_add_epi32(idx, _mm_set1_epi32(1));
    const int at = anchor & mask;
    if (near && at <= mask - 7) {
        const __m256 window = _mm256_loadu_ps(line + at);
        const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(idx), next, 1);
        const __m256 pairs = _mm256_permutevar8x32_ps(window, both);  // a in the lower half, b in the upper
        return Lerp4(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1), f);
    }
    alignas(16) int k[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm_add_epi32(_mm_set1_epi32(anchor), idx));
    const __m128 a = _mm_setr_ps(line[k[0] & mask], line[k[1] & mask], line[k[2] & mask], line[k[3] & mask]);
    const __m128 b = _mm_setr_ps(line[(k[0] + 1) & mask], line[(k[1] + 1) & mask], line[(k[2] + 1) & mask],
                                 line[(k[3] + 1) & mask]);
    return Lerp4(a, b, f);
}

// Four samples of a tap from i, read at start - i - k + whole_k: with the
// chunk's whole offsets within 3 of each other (Narrow), anchored at their
// smallest; otherwise at the last lane's position less 2, and checked.
template <bool Streamed, bool Narrow>
KV_AVX2_HELPER __m128 Tap4(const TapLanes& t, __m256d depth, const float* line, int mask, int start, int wholeLo,
                           int i) {
    __m128i whole;
    __m256d f;
    Offsets4<Streamed>(t, depth, i, whole, f);
    const __m128i down = _mm_setr_epi32(3, 2, 1, 0);
    if constexpr (Narrow) {
        const __m128i idx = _mm_add_epi32(whole, _mm_sub_epi32(down, _mm_set1_epi32(wholeLo)));
        return Read4(line, mask, start - i - 3 + wholeLo, idx, f, true);
    } else {
        const int last = _mm_extract_epi32(whole, 3);
        const __m128i idx = _mm_add_epi32(_mm_sub_epi32(whole, _mm_set1_epi32(last)), _mm_add_epi32(down, _mm_set1_epi32(2)));
        // In 0 to 6: as unsigned numbers, no larger than 6.
        const bool near = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_min_epu32(idx, _mm_set1_epi32(6)), idx)) == 0xFFFF;
        return Read4(line, mask, start - i - 5 + last, idx, f, near);
    }
}

template <bool Streamed, bool Narrow>
KV_AVX2_HELPER int ReadLoop4(const TapLanes& t, const float* line, int mask, int start, int wholeLo, float* out, int n) {
    const __m256d depth = _mm256_set1_pd(t.depth);
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, Tap4<Streamed, Narrow>(t, depth, line, mask, start, wholeLo, i));
    return i;
}

template <bool Streamed, bool Narrow>
KV_AVX2_HELPER int Tap1Loop4(const TapLanes& t, const float* in, const float* fbk, float* line, int mask, int start,
                             int fixed, int feedbackAt, int wholeLo, float* out, int n) {
    const __m256d tiny = _mm256_set1_pd(0.0001);
    const __m256d depth = _mm256_set1_pd(t.depth);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // Lane k is sample i + k, written at w - k.
        const int w = (start - i) & mask;
        if (w >= 3) {
            const __m128 x = _mm_loadu_ps(in + i);
            _mm_storeu_ps(line + w - 3, _mm_shuffle_ps(x, x, 0x1B));
        } else {
            WriteInputsWrapped(line, mask, w, in + i, 4);
        }
        const __m128 y = Tap4<Streamed, Narrow>(t, depth, line, mask, start + fixed, wholeLo, i);
        _mm_storeu_ps(out + i, y);
        __m256d e = _mm256_mul_pd(_mm256_cvtps_pd(y), _mm256_cvtps_pd(_mm_loadu_ps(fbk + i)));
        e = _mm256_add_pd(_mm256_sub_pd(e, tiny), tiny);
        const int p = (w + feedbackAt) & mask;
        if (p >= 3) {
            __m128 old = _mm_loadu_ps(line + p - 3);
            old = _mm_shuffle_ps(old, old, 0x1B);
            const __m128 sum = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(old), e));
            _mm_storeu_ps(line + p - 3, _mm_shuffle_ps(sum, sum, 0x1B));
        } else {
            alignas(32) double ev[4];
            _mm256_store_pd(ev, e);
            AddFeedbackWrapped(line, mask, p, ev, 4);
        }
    }
    return i;
}

struct Avx2Kernels {
    static constexpr int kGroup = 4;
    // The taps' bounds: 16 values a step, in two chains each for the
    // smallest and the largest; one compare finds a NaN in either half.
    KV_TARGET_AVX2 static void Bounds(const float* const* mod, int taps, double depthLo, double depthHi, int n,
                                      int* wholeLo, int* wholeHi, bool* ok) {
        for (int t = 0; t < 4; ++t) {
            if (!(taps & (1 << t))) continue;
            const float* v = mod[t];
            __m256 a = _mm256_set1_ps(HUGE_VALF), b = _mm256_set1_ps(-HUGE_VALF), a1 = a, b1 = b, nan = _mm256_setzero_ps();
            int i = 0;
            for (; i + 16 <= n; i += 16) {
                const __m256 x = _mm256_loadu_ps(v + i), y = _mm256_loadu_ps(v + i + 8);
                a = _mm256_min_ps(a, x);
                b = _mm256_max_ps(b, x);
                a1 = _mm256_min_ps(a1, y);
                b1 = _mm256_max_ps(b1, y);
                nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, y, _CMP_UNORD_Q));
            }
            a = _mm256_min_ps(a, a1);
            b = _mm256_max_ps(b, b1);
            alignas(32) float lo[8], hi[8];
            _mm256_store_ps(lo, a);
            _mm256_store_ps(hi, b);
            float l = lo[0], h = hi[0];
            for (int k = 1; k < 8; ++k) {
                l = lo[k] < l ? lo[k] : l;
                h = hi[k] > h ? hi[k] : h;
            }
            bool finite = _mm256_movemask_ps(nan) == 0;
            for (; i < n; ++i) {
                finite &= v[i] == v[i];
                l = v[i] < l ? v[i] : l;
                h = v[i] > h ? v[i] : h;
            }
            ok[t] = finite && CornerBounds(l, h, depthLo, depthHi, wholeLo[t], wholeHi[t]);
        }
    }
    KV_TARGET_AVX2 static void Offsets(const TapLanes& t, int base, int* relative, double* frac, int n) {
        const __m256d depth = _mm256_set1_pd(t.depth);
        const __m128i b = _mm_set1_epi32(base);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            __m128i whole;
            __m256d f;
            if (t.depths) Offsets4<true>(t, depth, i, whole, f);
            else Offsets4<false>(t, depth, i, whole, f);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(relative + i), _mm_add_epi32(b, whole));
            _mm256_storeu_pd(frac + i, f);
        }
        TapLanes rest{t.mod + i, t.depths ? t.depths + i : nullptr, t.depth};
        ScalarKernels::Offsets(rest, base, relative + i, frac + i, n - i);
    }
    KV_TARGET_AVX2 static void Read(const TapLanes& t, const float* line, int mask, int start, int wholeLo, int wholeHi,
                                    float* out, int n) {
        const bool narrow = wholeHi - wholeLo <= 3;
        int i;
        if (t.depths) i = narrow ? ReadLoop4<true, true>(t, line, mask, start, wholeLo, out, n)
                                 : ReadLoop4<true, false>(t, line, mask, start, wholeLo, out, n);
        else i = narrow ? ReadLoop4<false, true>(t, line, mask, start, wholeLo, out, n)
                        : ReadLoop4<false, false>(t, line, mask, start, wholeLo, out, n);
        TapLanes rest{t.mod + i, t.depths ? t.depths + i : nullptr, t.depth};
        ScalarKernels::Read(rest, line, mask, start - i, 0, 0, out + i, n - i);
    }
    // Tap 1 with its feedback, four samples at a time (see the AVX-512 form).
    KV_TARGET_AVX2 static void Tap1Feedback(const TapLanes& t, const float* in, const float* fbk, float* line, int mask,
                                            int start, int fixed, int feedbackAt, int wholeLo, int wholeHi, float* out,
                                            int n) {
        const bool narrow = wholeHi - wholeLo <= 3;
        int i;
        if (t.depths) i = narrow ? Tap1Loop4<true, true>(t, in, fbk, line, mask, start, fixed, feedbackAt, wholeLo, out, n)
                                 : Tap1Loop4<true, false>(t, in, fbk, line, mask, start, fixed, feedbackAt, wholeLo, out, n);
        else i = narrow ? Tap1Loop4<false, true>(t, in, fbk, line, mask, start, fixed, feedbackAt, wholeLo, out, n)
                        : Tap1Loop4<false, false>(t, in, fbk, line, mask, start, fixed, feedbackAt, wholeLo, out, n);
        TapLanes rest{t.mod + i, t.depths ? t.depths + i : nullptr, t.depth};
        ScalarKernels::Tap1Feedback(rest, in + i, fbk + i, line, mask, start - i, fixed, feedbackAt, 0, 0, out + i,
                                    n - i);
    }
};

// Eight samples side by side, as one AVX-512 call handles them.
#define KV_AVX512_HELPER __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2"), always_inline)) inline

// The chorus offsets of eight samples from i: whole samples (truncated, in
// 64-bit lanes, which convert in one step each way) and the fractions beyond
// them. `depth` is the call's depth, broadcast, unless the depth streams.
template <bool Streamed>
KV_AVX512_HELPER void Offsets8(const TapLanes& t, __m512d depth, int i, __m512i& whole, __m512d& f) {
    if constexpr (Streamed) depth = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(t.depths + i));
    const __m512d m = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(t.mod + i));
    const __m512d x = _mm512_mul_pd(_mm512_add_pd(m, _mm512_set1_pd(0.5)), depth);
    whole = _mm512_maskz_cvttpd_epi64(0xFF, x);
    f = _mm512_sub_pd(x, _mm512_maskz_cvtepi64_pd(0xFF, whole));
}

// a + f * (b - a) in double, rounded to float.
KV_AVX512_HELPER __m256 Lerp8(__m512d a, __m512d b, __m512d f) {
    return _mm512_maskz_cvtpd_ps(0xFF, _mm512_add_pd(a, _mm512_mul_pd(f, _mm512_sub_pd(b, a))));
}

// Eight interpolated reads gathered from anywhere on the line: lane k at
// (anchor + idx_k) & mask and the one older after it.
KV_AVX512_HELPER __m256 Gather8(const float* line, int mask, int anchor, __m512i idx, __m512d f) {
    const __m256i m = _mm256_set1_epi32(mask);
    const __m256i j = _mm256_add_epi32(_mm512_maskz_cvtepi64_epi32(0xFF, idx), _mm256_set1_epi32(anchor));
    const __m256 a = _mm256_i32gather_ps(line, _mm256_and_si256(j, m), 4);
    const __m256 b = _mm256_i32gather_ps(line, _mm256_and_si256(_mm256_add_epi32(j, _mm256_set1_epi32(1)), m), 4);
    return Lerp8(_mm512_maskz_cvtps_pd(0xFF, a), _mm512_maskz_cvtps_pd(0xFF, b), f);
}

// Reading a tap, the positions of eight samples lie next to one another, and
// those of the next eight eight positions lower. When the chunk's whole
// offsets lie within 7 of each other, group g reads a 16-entry window from
// anchor_g = start - 8g - 7 + (smallest whole offset), lane k at index
// idx_k in 0 to 14 and the one after it; the window's upper half is the
// previous group's lower half, already in doubles. So a group loads and
// converts eight entries and picks its pairs with two permutes.
struct Window {
    __m512d upper;        // entries anchor + 8 .. anchor + 15, as doubles
    bool valid = false;  // whether `upper` holds them (not after a wrap)
};

KV_AVX512_HELPER __m256 WindowRead8(const float* line, int mask, int anchor, __m512i idx, __m512d f, Window& win) {
    const int at = anchor & mask;
    if (at > mask - 15) {  // the window would cross the line's end
        win.valid = false;
        return Gather8(line, mask, anchor, idx, f);
    }
    const __m512d lower = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(line + at));
    if (!win.valid) win.upper = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(line + at + 8));
    const __m512d a = _mm512_permutex2var_pd(lower, idx, win.upper);
    const __m512d b = _mm512_permutex2var_pd(lower, _mm512_add_epi64(idx, _mm512_set1_epi64(1)), win.upper);
    win.upper = lower;
    win.valid = true;
    return Lerp8(a, b, f);
}

// Eight samples of a tap from i, read at start - i - k + whole_k: through
// the window when the chunk's offsets are Narrow; otherwise through a window
// of their own where they fit one, else gathered.
template <bool Streamed, bool Narrow>
KV_AVX512_HELPER __m256 Tap8(const TapLanes& t, __m512d depth, const float* line, int mask, int start, int wholeLo,
                             int i, Window& win) {
    __m512i whole;
    __m512d f;
    Offsets8<Streamed>(t, depth, i, whole, f);
    const __m512i down = _mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    if constexpr (Narrow) {
        const __m512i idx = _mm512_add_epi64(whole, _mm512_sub_epi64(down, _mm512_set1_epi64(wholeLo)));
        return WindowRead8(line, mask, start - i - 7 + wholeLo, idx, f, win);
    } else {
        // Relative to the last lane's position, less 3.
        const int last = _mm_extract_epi32(_mm512_maskz_extracti64x2_epi64(0x3, whole, 3), 2);  // fits 32 bits
        const __m512i idx = _mm512_add_epi64(_mm512_sub_epi64(whole, _mm512_set1_epi64(last)),
                                             _mm512_add_epi64(down, _mm512_set1_epi64(3)));
        const int anchor = start - i - 10 + last;
        if (_mm512_cmpgt_epu64_mask(idx, _mm512_set1_epi64(14)) != 0) return Gather8(line, mask, anchor, idx, f);
        Window own;
        return WindowRead8(line, mask, anchor, idx, f, own);
    }
}

template <bool Streamed, bool Narrow>
KV_AVX512_HELPER int ReadLoop(const TapLanes& t, const float* line, int mask, int start, int wholeLo, float* out,
                              int n) {
    const __m512d depth = _mm512_set1_pd(t.depth);
    Window win;
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, Tap8<Streamed, Narrow>(t, depth, line, mask, start, wholeLo, i, win));
    return i;
}

template <bool Streamed, bool Narrow>
KV_AVX512_HELPER int Tap1Loop(const TapLanes& t, const float* in, const float* fbk, float* line, int mask, int start,
                              int fixed, int feedbackAt, int wholeLo, float* out, int n) {
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m512d tiny = _mm512_set1_pd(0.0001);
    const __m512d depth = _mm512_set1_pd(t.depth);
    Window win;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // Lane k is sample i + k, written at w - k.
        const int w = (start - i) & mask;
        if (w >= 7) {
            _mm256_storeu_ps(line + w - 7, _mm256_permutexvar_ps(reverse, _mm256_loadu_ps(in + i)));
        } else {
            WriteInputsWrapped(line, mask, w, in + i, 8);
        }
        const __m256 y = Tap8<Streamed, Narrow>(t, depth, line, mask, start + fixed, wholeLo, i, win);
        _mm256_storeu_ps(out + i, y);
        __m512d e = _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, y), _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(fbk + i)));
        e = _mm512_add_pd(_mm512_sub_pd(e, tiny), tiny);
        const int p = (w + feedbackAt) & mask;
        if (p >= 7) {
            const __m256 old = _mm256_permutexvar_ps(reverse, _mm256_loadu_ps(line + p - 7));
            const __m256 sum = _mm512_maskz_cvtpd_ps(0xFF, _mm512_add_pd(_mm512_maskz_cvtps_pd(0xFF, old), e));
            _mm256_storeu_ps(line + p - 7, _mm256_permutexvar_ps(reverse, sum));
        } else {
            alignas(64) double ev[8];
            _mm512_store_pd(ev, e);
            AddFeedbackWrapped(line, mask, p, ev, 8);
        }
    }
    return i;
}

struct Avx512Kernels {
    static constexpr int kGroup = 8;
    // The taps' bounds: 32 values a step, in two chains each for the
    // smallest and the largest; one compare finds a NaN in either half.
    KV_TARGET_AVX512 static void Bounds(const float* const* mod, int taps, double depthLo, double depthHi, int n,
                                        int* wholeLo, int* wholeHi, bool* ok) {
        __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();  // lane t: tap t
        bool finite[4] = {true, true, true, true};
        for (int t = 0; t < 4; ++t) {
            if (!(taps & (1 << t))) continue;
            const float* v = mod[t];
            __m512 a = _mm512_set1_ps(HUGE_VALF), b = _mm512_set1_ps(-HUGE_VALF), a1 = a, b1 = b;
            __mmask16 nan = 0;
            int i = 0;
            for (; i + 32 <= n; i += 32) {
                const __m512 x = _mm512_loadu_ps(v + i), y = _mm512_loadu_ps(v + i + 16);
                a = _mm512_maskz_min_ps(0xFFFF, a, x);
                b = _mm512_maskz_max_ps(0xFFFF, b, x);
                a1 = _mm512_maskz_min_ps(0xFFFF, a1, y);
                b1 = _mm512_maskz_max_ps(0xFFFF, b1, y);
                nan |= _mm512_cmp_ps_mask(x, y, _CMP_UNORD_Q);
            }
            for (; i < n; i += 16) {
                const __mmask16 lanes = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
                const __m512 x = _mm512_maskz_loadu_ps(lanes, v + i);
                a = _mm512_mask_min_ps(a, lanes, a, x);
                b = _mm512_mask_max_ps(b, lanes, b, x);
                nan |= _mm512_mask_cmp_ps_mask(lanes, x, x, _CMP_UNORD_Q);
            }
            // Join the chains, then halve the lanes four times: each lane
            // then holds the extreme.
            a = _mm512_maskz_min_ps(0xFFFF, a, a1);
            b = _mm512_maskz_max_ps(0xFFFF, b, b1);
            a = _mm512_maskz_min_ps(0xFFFF, a, _mm512_maskz_shuffle_f32x4(0xFFFF, a, a, 0x4E));
            b = _mm512_maskz_max_ps(0xFFFF, b, _mm512_maskz_shuffle_f32x4(0xFFFF, b, b, 0x4E));
            a = _mm512_maskz_min_ps(0xFFFF, a, _mm512_maskz_shuffle_f32x4(0xFFFF, a, a, 0xB1));
            b = _mm512_maskz_max_ps(0xFFFF, b, _mm512_maskz_shuffle_f32x4(0xFFFF, b, b, 0xB1));
            a = _mm512_maskz_min_ps(0xFFFF, a, _mm512_maskz_permute_ps(0xFFFF, a, 0x4E));
            b = _mm512_maskz_max_ps(0xFFFF, b, _mm512_maskz_permute_ps(0xFFFF, b, 0x4E));
            a = _mm512_maskz_min_ps(0xFFFF, a, _mm512_maskz_permute_ps(0xFFFF, a, 0xB1));
            b = _mm512_maskz_max_ps(0xFFFF, b, _mm512_maskz_permute_ps(0xFFFF, b, 0xB1));
            lo = _mm_mask_blend_ps(static_cast<__mmask8>(1 << t), lo, _mm512_maskz_extractf32x4_ps(0xF, a, 0));
            hi = _mm_mask_blend_ps(static_cast<__mmask8>(1 << t), hi, _mm512_maskz_extractf32x4_ps(0xF, b, 0));
            finite[t] = nan == 0;
        }
        // The corners of the four taps side by side, as CornerBounds takes them.
        const __m256d m0 = _mm256_add_pd(_mm256_cvtps_pd(lo), _mm256_set1_pd(0.5));
        const __m256d m1 = _mm256_add_pd(_mm256_cvtps_pd(hi), _mm256_set1_pd(0.5));
        const __m256d dLo = _mm256_set1_pd(depthLo), dHi = _mm256_set1_pd(depthHi);
        const __m256d c[4] = {_mm256_mul_pd(m0, dLo), _mm256_mul_pd(m0, dHi), _mm256_mul_pd(m1, dLo),
                              _mm256_mul_pd(m1, dHi)};
        __mmask8 inside = 0xF;
        for (const __m256d& v : c)
            inside &= _mm256_cmp_pd_mask(v, _mm256_set1_pd(-kTapLimit), _CMP_GT_OQ) &
                      _mm256_cmp_pd_mask(v, _mm256_set1_pd(kTapLimit), _CMP_LT_OQ);
        const __m256d xLo = _mm256_min_pd(_mm256_min_pd(c[0], c[1]), _mm256_min_pd(c[2], c[3]));
        const __m256d xHi = _mm256_max_pd(_mm256_max_pd(c[0], c[1]), _mm256_max_pd(c[2], c[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wholeLo), _mm256_cvttpd_epi32(xLo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wholeHi), _mm256_cvttpd_epi32(xHi));
        for (int t = 0; t < 4; ++t) ok[t] = finite[t] && (inside >> t & 1);
    }
    KV_TARGET_AVX512 static void Offsets(const TapLanes& t, int base, int* relative, double* frac, int n) {
        const __m256i b = _mm256_set1_epi32(base);
        const __m512d depth = _mm512_set1_pd(t.depth);
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            __m512i whole;
            __m512d f;
            if (t.depths) Offsets8<true>(t, depth, i, whole, f);
            else Offsets8<false>(t, depth, i, whole, f);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(relative + i),
                                _mm256_add_epi32(b, _mm512_maskz_cvtepi64_epi32(0xFF, whole)));
            _mm512_storeu_pd(frac + i, f);
        }
        TapLanes rest{t.mod + i, t.depths ? t.depths + i : nullptr, t.depth};
        Avx2Kernels::Offsets(rest, base, relative + i, frac + i, n - i);
    }
    KV_TARGET_AVX512 static void Read(const TapLanes& t, const float* line, int mask, int start, int wholeLo,
                                      int wholeHi, float* out, int n) {
        const bool narrow = wholeHi - wholeLo <= 7;
        int i;
        if (t.depths) i = narrow ? ReadLoop<true, true>(t, line, mask, start, wholeLo, out, n)
                                 : ReadLoop<true, false>(t, line, mask, start, wholeLo, out, n);
        else i = narrow ? ReadLoop<false, true>(t, line, mask, start, wholeLo, out, n)
                        : ReadLoop<false, false>(t, line, mask, start, wholeLo, out, n);
        TapLanes rest{t.mod + i, t.depths ? t.depths + i : nullptr, t.depth};
        ScalarKernels::Read(rest, line, mask, start - i, 0, 0, out + i, n - i);
    }
    // Tap 1 with its feedback, eight samples at a time: the inputs of the
    // eight written, tap 1 read, the feedback added at `feedbackAt` behind
    // each write position. Only for chunks where no read of tap 1 comes
    // within sixteen positions of a write (see ClearOfGroupWrites), so the
    // eight may be handled side by side.
    KV_TARGET_AVX512 static void Tap1Feedback(const TapLanes& t, const float* in, const float* fbk, float* line,
                                              int mask, int start, int fixed, int feedbackAt, int wholeLo,
                                              int wholeHi, float* out, int n) {
        const bool narrow = wholeHi - wholeLo <= 7;
        int i;
        if (t.depths) i = narrow ? Tap1Loop<true, true>(t, in, fbk, line, mask, start, fixed, feedbackAt, wholeLo, out, n)
                                 : Tap1Loop<true, false>(t, in, fbk, line, mask, start, fixed, feedbackAt, wholeLo, out, n);
        else i = narrow ? Tap1Loop<false, true>(t, in, fbk, line, mask, start, fixed, feedbackAt, wholeLo, out, n)
                        : Tap1Loop<false, false>(t, in, fbk, line, mask, start, fixed, feedbackAt, wholeLo, out, n);
        TapLanes rest{t.mod + i, t.depths ? t.depths + i : nullptr, t.depth};
        ScalarKernels::Tap1Feedback(rest, in + i, fbk + i, line, mask, start - i, fixed, feedbackAt, 0, 0, out + i,
                                    n - i);
    }
};
#endif


// Whether relative positions fixed + [wholeLo, wholeHi + 1] stay clear of
// the n - 1 positions just newer than `writeAt` (relative to the write
// position), which later samples of an n-sample chunk write.
bool ClearOfLaterWrites(int fixed, int wholeLo, int wholeHi, int writeAt, int mask, int n) {
    const int64_t lo = (static_cast<int64_t>(fixed) + wholeLo - writeAt) & mask;
    const int64_t span = static_cast<int64_t>(wholeHi) - wholeLo + 1;
    return lo + span <= static_cast<int64_t>(mask) + 1 - n;
}

// Whether tap 1 may be read for groups of samples side by side: its
// positions fixed + [wholeLo, wholeHi + 1] (relative to a sample's write
// position) stay at least `margin` positions away from the writes of nearby
// samples, the inputs around 0 and the feedback around `feedbackAt`; and no
// input of a later sample of a group overwrites the feedback of an earlier
// one. The wide form asks twice its group: its window keeps entries read
// during the group before.
bool ClearOfGroupWrites(int fixed, int wholeLo, int wholeHi, int feedbackAt, int mask, int margin) {
    const int64_t span = static_cast<int64_t>(wholeHi) - wholeLo + 1;
    for (int at : {0, feedbackAt}) {
        const int64_t lo = (static_cast<int64_t>(fixed) + wholeLo - at) & mask;
        if (lo < margin || lo + span > static_cast<int64_t>(mask) + 1 - margin) return false;
    }
    return feedbackAt <= mask + 1 - margin;
}

template <TapKind K, class Kernels>
bool FastChunk(TapCall& c, int n) {
    const int mask = c.mask;
    float* const line = c.line;
    float depths[kChunk];
    double depthLo = c.depth, depthHi = c.depth;
    if constexpr (K == KIND_DEPTH_STREAM) {
        for (int i = 0; i < n; ++i) depths[i] = static_cast<float>(static_cast<double>(c.depthIn[i]) * c.ms);
        float lo, hi;
        if (!RangeSse2(depths, n, lo, hi)) return false;
        depthLo = lo;
        depthHi = hi;
    }
    const float* depthLanes = K == KIND_DEPTH_STREAM ? depths : nullptr;

    // Taps read after the chunk's writes: all four without feedback, else 2 to 4.
    constexpr bool kNoFeedback = K == KIND_NO_FEEDBACK;
    int later[4];
    int laterCount = 0;
    if (kNoFeedback) later[laterCount++] = 0;
    for (int k = 0; k < c.tapCount; ++k) later[laterCount++] = c.taps[k];
    // Each tap's smallest and largest whole offset over the chunk.
    int wholeLo[4], wholeHi[4], taps = 1;
    bool ok[4];
    for (int k = 0; k < c.tapCount; ++k) taps |= 1 << c.taps[k];
    Kernels::Bounds(c.mod, taps, depthLo, depthHi, n, wholeLo, wholeHi, ok);
    if (!ok[0]) return false;
    for (int k = 0; k < laterCount; ++k) {
        const int t = later[k];
        if (!ok[t]) return false;
        if (!ClearOfLaterWrites(c.fixed[t], wholeLo[t], wholeHi[t], 0, mask, n)) return false;
        if (!kNoFeedback && c.chorusFeedback &&
            !ClearOfLaterWrites(c.fixed[t], wholeLo[t], wholeHi[t], c.feedbackAt, mask, n))
            return false;
    }

    const int start = c.write;
    const int feedbackAt = c.chorusFeedback ? c.feedbackAt : 0;
    if constexpr (kNoFeedback) {
        for (int i = 0; i < n; ++i) line[(start - i) & mask] = c.in[i];
    } else if (Kernels::kGroup > 1 &&
               ClearOfGroupWrites(c.fixed[0], wholeLo[0], wholeHi[0], feedbackAt, mask, 2 * Kernels::kGroup)) {
        Kernels::Tap1Feedback(TapLanes{c.mod[0], depthLanes, c.depth}, c.in, c.fbk, line, mask, start, c.fixed[0],
                              feedbackAt, wholeLo[0], wholeHi[0], c.out[0], n);
    } else {
        int relative[kChunk];
        double frac[kChunk];
        Kernels::Offsets(TapLanes{c.mod[0], depthLanes, c.depth}, c.fixed[0], relative, frac, n);
        const float* in = c.in;
        const float* fbk = c.fbk;
        float* out = c.out[0];
        for (int i = 0; i < n; ++i) {
            const int w = (start - i) & mask;
            line[w] = in[i];
            const int j = (w + relative[i]) & mask;
            const double a = line[j];
            const double b = line[(j + 1) & mask];
            const float y = static_cast<float>(a + frac[i] * (b - a));
            out[i] = y;
            double e = static_cast<double>(y) * fbk[i];
            e = (e - 0.0001) + 0.0001;
            const int p = (w + feedbackAt) & mask;
            line[p] = static_cast<float>(line[p] + e);
        }
    }
    for (int k = 0; k < laterCount; ++k) {
        const int t = later[k];
        Kernels::Read(TapLanes{c.mod[t], depthLanes, c.depth}, line, mask, start + c.fixed[t], wholeLo[t], wholeHi[t],
                      c.out[t], n);
    }
    c.write = ((start - (n - 1)) & mask) - 1;
    return true;
}

template <TapKind K, class Kernels>
void FastLoop(TapCall& c, int sampleFrames) {
    if (sampleFrames <= kChunk) {
        if (!FastChunk<K, Kernels>(c, sampleFrames)) PlainLoop<K>(c, sampleFrames);
        return;
    }
    for (int done = 0; done < sampleFrames;) {
        const int n = std::min(kChunk, sampleFrames - done);
        TapCall part = c;
        part.in += done;
        if (part.fbk) part.fbk += done;
        if (part.depthIn) part.depthIn += done;
        for (int t = 0; t < 4; ++t) {
            if (part.mod[t]) part.mod[t] += done;
            if (part.out[t]) part.out[t] += done;
        }
        if (!FastChunk<K, Kernels>(part, n)) PlainLoop<K>(part, n);
        c.write = part.write;
        done += n;
    }
}

template <class Kernels>
void RunWith(TapKind kind, TapCall& c, int n) {
    switch (kind) {
        case KIND_DEPTH_STREAM: return FastLoop<KIND_DEPTH_STREAM, Kernels>(c, n);
        case KIND_NO_FEEDBACK: return FastLoop<KIND_NO_FEEDBACK, Kernels>(c, n);
        case KIND_FEEDBACK_PREDLY: return FastLoop<KIND_FEEDBACK_PREDLY, Kernels>(c, n);
        case KIND_FEEDBACK_CHORUS: return FastLoop<KIND_FEEDBACK_CHORUS, Kernels>(c, n);
    }
}

// Chosen while the library loads.
const kv::CpuPath g_tap_path = kv::BestCpuPath();

}  // namespace

void RunTapsPlain(TapKind kind, TapCall& c, int n) {
    switch (kind) {
        case KIND_DEPTH_STREAM: return PlainLoop<KIND_DEPTH_STREAM>(c, n);
        case KIND_NO_FEEDBACK: return PlainLoop<KIND_NO_FEEDBACK>(c, n);
        case KIND_FEEDBACK_PREDLY: return PlainLoop<KIND_FEEDBACK_PREDLY>(c, n);
        case KIND_FEEDBACK_CHORUS: return PlainLoop<KIND_FEEDBACK_CHORUS>(c, n);
    }
}

void RunTapsOn(kv::CpuPath path, TapKind kind, TapCall& c, int n) {
#if defined(KV_CPU_PATHS)
    if (path == kv::CpuPath::AVX512) return RunWith<Avx512Kernels>(kind, c, n);
    if (path == kv::CpuPath::AVX2) return RunWith<Avx2Kernels>(kind, c, n);
#endif
    (void)path;
    RunWith<ScalarKernels>(kind, c, n);
}

void RunTaps(TapKind kind, TapCall& c, int n) { RunTapsOn(g_tap_path, kind, c, n); }

template <TapKind K>
void Module::ProcessTaps(int bufferOffset, int sampleFrames) {
    if (m_buffer == nullptr) {  // never installed without a line; kept safe regardless
        ProcessSilence(bufferOffset, sampleFrames);
        return;
    }
    // Kept between calls, so that a call does not clear it; every field the
    // routines read is set below.
    TapCall& c = m_call;
    c.line = m_buffer;
    c.mask = m_mask;
    c.write = m_write;

    // Whole-sample pre-delays, fixed for the call. Tap 1 reads one sample
    // further back than its pre-delay.
    int64_t d[4];
    for (int n = 0; n < 4; ++n) {
        d[n] = DelaySteps(static_cast<double>(m_pre[n][bufferOffset]) * m_pre_scale);
    }
    if constexpr (K == KIND_NO_FEEDBACK) {
        c.fixed[0] = static_cast<int>(
            DelaySteps(static_cast<double>(m_pre[0][bufferOffset]) * m_pre_scale + 1.0) & m_mask);
    } else {
        c.fixed[0] = static_cast<int>((d[0] + 1) & m_mask);
    }
    for (int n = 1; n < 4; ++n) c.fixed[n] = static_cast<int>(d[n] & m_mask);
    c.feedbackAt = static_cast<int>(d[0] & m_mask);  // end of pre-delay 1
    c.chorusFeedback = K == KIND_FEEDBACK_CHORUS || (K == KIND_DEPTH_STREAM && m_fbk_mode != FBK_PREDLY);

    // Chorus depth in samples.
    c.ms = g_scales.milliseconds;
    c.depth = static_cast<float>(static_cast<double>(m_depth[bufferOffset]) * c.ms);

    c.tapCount = 0;
    for (int n = 1; n < 4; ++n)
        if (m_out_connected[n]) c.taps[c.tapCount++] = n;

    c.in = m_audio_in + bufferOffset;
    c.fbk = m_fbk + bufferOffset;
    c.depthIn = m_depth + bufferOffset;
    for (int n = 0; n < 4; ++n) {
        c.mod[n] = m_mod[n] + bufferOffset;
        c.out[n] = m_out[n] + bufferOffset;
    }
    RunTaps(K, c, sampleFrames);
    m_write = c.write;
}

void Module::ProcessDepthStream(int bufferOffset, int sampleFrames) {
    ProcessTaps<KIND_DEPTH_STREAM>(bufferOffset, sampleFrames);
}

void Module::ProcessNoFeedback(int bufferOffset, int sampleFrames) {
    ProcessTaps<KIND_NO_FEEDBACK>(bufferOffset, sampleFrames);
}

void Module::ProcessFeedbackPreDly(int bufferOffset, int sampleFrames) {
    ProcessTaps<KIND_FEEDBACK_PREDLY>(bufferOffset, sampleFrames);
}

void Module::ProcessFeedbackChorus(int bufferOffset, int sampleFrames) {
    ProcessTaps<KIND_FEEDBACK_CHORUS>(bufferOffset, sampleFrames);
}

void Module::ProcessSilence(int bufferOffset, int sampleFrames) {
    for (float* o : m_out)
        if (o != nullptr) std::fill(o + bufferOffset, o + bufferOffset + sampleFrames, 0.0f);
    m_sleep_count -= sampleFrames;
    if (m_sleep_count <= 0) CallHost(HOST_SLEEP);
}

}  // namespace chorus_engine
