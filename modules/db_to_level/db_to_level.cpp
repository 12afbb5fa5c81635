/*
 * Converts input samples x to levels equal to 2^(x/0.6), clamped to x in [-18, 18.6), using two
 * tables built once for every instance: a fine table holding 2^(i/512) with the step to the next
 * entry for linear interpolation, and an octave table of exact powers of two. DbToLevel is the
 * scalar form; the AVX2 and AVX-512 converters repeat its double arithmetic lane by lane, and
 * ConvertBlock sends each block to the path picked at load. Open builds the tables.
 * PinStatusChanged decides between per-sample conversion and one value per block, which
 * ProcessConvert then writes.
 */
#include "db_to_level.h"

#include <cmath>
#include <cstdint>

#if defined(KV_CPU_PATHS)
#include <immintrin.h>
#endif

namespace db_to_level {

// octave[30 + k] holds 2^k for k from -30 to 30. fine[512] is written, but lookups mask the index
// to 0..511.
LevelTables g_tables;
bool g_tables_built = false;

void BuildLevelTables() {
    g_tables_built = true;
    for (int k = 0; k <= 30; ++k) {
        float power = static_cast<float>(int64_t{1} << k);
        g_tables.octave[30 + k] = power;
        if (k >= 1) g_tables.octave[30 - k] = 1.0f / power;
    }
    // Each slope is the distance to the next entry, so value + frac * slope runs linearly from
    // 2^(i/512) to 2^((i+1)/512). Both are worked out in long double and rounded to float once.
    for (int i = 0; i <= 512; ++i) {
        long double v0 = std::exp2l(static_cast<long double>(i) / 512.0L);
        long double v1 = std::exp2l(static_cast<long double>(i + 1) / 512.0L);
        g_tables.fine[i].value = static_cast<float>(v0);
        g_tables.fine[i].slope = static_cast<float>(v1 - v0);
    }
}

float DbToLevel(float x) {
    // t counts 512ths of an octave up from 2^-30: n >> 9 picks the octave and n & 511 the fine
    // step. For x = 0, t = 15360 gives octave[30] * fine[0] = 1.0; for x = 0.6, t = 15872 gives
    // octave[31] = 2.0.
    double t = (static_cast<double>(x) + 18.0) * 853.3333333333334;
    int32_t n;
    double frac;
    // 31232 is 61 * 512, which keeps n >> 9 at 60 or below, the last octave entry.
    if (t >= 0.0 && t < 31232.0) {
        n = static_cast<int32_t>(t);  // truncation toward zero
        frac = t - n;
    } else if (t >= 31232.0) {
        n = 31231;  // top of the table: 2^31
        frac = 1.0;
    } else {
        n = 0;      // below -18.0, and NaN: 2^-30
        frac = 0.0;
    }
    const LevelTables::Pair& p = g_tables.fine[n & 511];
    double y = (frac * p.slope + p.value) * g_tables.octave[static_cast<uint32_t>(n) >> 9];
    return static_cast<float>(y);
}

namespace {

// Scalar path; the wide forms also hand it their leftover samples.
void ConvertPlain(const float* in, float* out, int n) {
    for (int k = 0; k < n; ++k) out[k] = DbToLevel(in[k]);
}

#if defined(KV_CPU_PATHS)
// Four or eight samples at a time in double lanes: DbToLevel's operations in
// its order, the three range cases as blends. One 64-bit gather fetches each
// (slope, value) pair; the octave entry, an exact power of two, is built
// from its exponent instead of read: 2^(j - 30) has the double exponent field
// j - 30 + 1023.
KV_TARGET_AVX2 void ConvertAvx2(const float* in, float* out, int n) {
    // The fine table is read as 64-bit words, so one gather lane (scale 8) fetches a whole slope
    // and value pair.
    const long long* pairs = reinterpret_cast<const long long*>(g_tables.fine);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d top = _mm256_set1_pd(31232.0);
    const __m256d scale = _mm256_set1_pd(853.3333333333334);
    const __m256d offset = _mm256_set1_pd(18.0);
    const __m256d topWhole = _mm256_set1_pd(31231.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m128i low9 = _mm_set1_epi32(511);
    const __m128i bias = _mm_set1_epi32(1023 - 30);
    const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d t = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + k)), offset), scale);
        const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_GE_OQ), _mm256_cmp_pd(t, top, _CMP_LT_OQ));
        const __m256d above = _mm256_cmp_pd(t, top, _CMP_GE_OQ);
        // Lanes outside the range convert to an arbitrary integer here, but the blends below
        // replace those lanes before they are used.
        const __m256d whole = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(t));
        // frac is t - whole inside the range, 1.0 above it, and 0.0 below it or for NaN, where
        // both masks are clear. These are DbToLevel's three cases.
        const __m256d frac = _mm256_blendv_pd(_mm256_and_pd(above, one), _mm256_sub_pd(t, whole), inside);
        const __m128i nn = _mm256_cvttpd_epi32(_mm256_blendv_pd(_mm256_and_pd(above, topWhole), whole, inside));
        // Slopes to the low four floats, values to the high four.
        const __m256i pair = _mm256_permutevar8x32_epi32(
            _mm256_i32gather_epi64(pairs, _mm_and_si128(nn, low9), 8), lowHalves);
        const __m256d slope = _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_castsi256_ps(pair)));
        const __m256d value = _mm256_cvtps_pd(_mm256_extractf128_ps(_mm256_castsi256_ps(pair), 1));
        // (nn >> 9) + 993 placed in the exponent bits makes 2^((nn >> 9) - 30). For example, nn =
        // 15360 gives exponent 1023, which is 1.0, the same value as octave[30].
        const __m256d octave = _mm256_castsi256_pd(
            _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm_add_epi32(_mm_srli_epi32(nn, 9), bias)), 52));
        const __m256d y = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(frac, slope), value), octave);
        _mm_storeu_ps(out + k, _mm256_cvtpd_ps(y));
    }
    // The last zero to three samples go through the scalar loop.
    ConvertPlain(in + k, out + k, n - k);
}

KV_TARGET_AVX512 void ConvertAvx512(const float* in, float* out, int n) {
    const long long* pairs = reinterpret_cast<const long long*>(g_tables.fine);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d top = _mm512_set1_pd(31232.0);
    const __m512d scale = _mm512_set1_pd(853.3333333333334);
    const __m512d offset = _mm512_set1_pd(18.0);
    const __m512d topWhole = _mm512_set1_pd(31231.0);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m256i low9 = _mm256_set1_epi32(511);
    const __m256i bias = _mm256_set1_epi32(1023 - 30);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        // Mask 0xFF covers all eight lanes, so these masked forms act unmasked.
        const __m512d t = _mm512_mul_pd(_mm512_add_pd(_mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(in + k)), offset), scale);
        const __mmask8 inside = _mm512_cmp_pd_mask(t, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(t, top, _CMP_LT_OQ);
        const __mmask8 above = _mm512_cmp_pd_mask(t, top, _CMP_GE_OQ);
        const __m512d whole = _mm512_maskz_cvtepi32_pd(0xFF, _mm512_maskz_cvttpd_epi32(0xFF, t));
        const __m512d frac = _mm512_mask_blend_pd(inside, _mm512_maskz_mov_pd(above, one), _mm512_sub_pd(t, whole));
        const __m256i nn =
            _mm512_maskz_cvttpd_epi32(0xFF, _mm512_mask_blend_pd(inside, _mm512_maskz_mov_pd(above, topWhole), whole));
        const __m512i pair = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, _mm256_and_si256(nn, low9), pairs, 8);
        // Narrowing each 64-bit pair keeps its low float, the slope. Shifting right by 32 first
        // keeps the high float, the value. This is the same split the AVX2 permute makes.
        const __m512d slope = _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(_mm512_maskz_cvtepi64_epi32(0xFF, pair)));
        const __m512d value = _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(_mm512_maskz_cvtepi64_epi32(0xFF, _mm512_maskz_srli_epi64(0xFF, pair, 32))));
        const __m512d octave = _mm512_castsi512_pd(
            _mm512_maskz_slli_epi64(0xFF, _mm512_maskz_cvtepi32_epi64(0xFF, _mm256_add_epi32(_mm256_srli_epi32(nn, 9), bias)), 52));
        const __m512d y = _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(frac, slope), value), octave);
        _mm256_storeu_ps(out + k, _mm512_maskz_cvtpd_ps(0xFF, y));
    }
    // Up to seven samples remain. ConvertAvx2 takes four of them and the scalar loop the rest;
    // AVX2 is there because the AVX-512 check requires it.
    ConvertAvx2(in + k, out + k, n - k);
}
#endif

// Chosen while the library loads.
const kv::CpuPath g_convert_path = kv::BestCpuPath();

}  // namespace

// Any path can be forced here, and nothing checks that the processor has it. Without KV_CPU_PATHS,
// every path runs the plain loop.
void ConvertBlockOn(kv::CpuPath path, const float* in, float* out, int n) {
#if defined(KV_CPU_PATHS)
    if (path == kv::CpuPath::AVX512) return ConvertAvx512(in, out, n);
    if (path == kv::CpuPath::AVX2) return ConvertAvx2(in, out, n);
#endif
    (void)path;
    ConvertPlain(in, out, n);
}

void ConvertBlock(const float* in, float* out, int n) { ConvertBlockOn(g_convert_path, in, out, n); }

// Pin 0 binds m_in_buffer, pin 1 m_out_buffer and pin 2 m_mode; any other index returns false.
bool Module::DescribePin(int index, KVPinProperties* out) {
    switch (index) {
        case 0:
            out->variable = &m_in_buffer;
            out->direction = DR_IN;
            out->datatype = DT_FSAMPLE;
            out->name = "Decibel (dB)";
            return true;
        case 1:
            out->variable = &m_out_buffer;
            out->direction = DR_OUT;
            out->datatype = DT_FSAMPLE;
            out->name = "To Volume/Level Adj";
            return true;
        case 2:
            out->variable = &m_mode;
            out->direction = DR_IN;
            out->datatype = DT_CHOICE;
            out->name = "Mode";
            out->default_text = "1";
            out->list = "Step,Realtime,Block/Status,Block/Stream";
            return true;
        default:
            return false;
    }
}

void Module::Open() {
    KVModule_base::Open();
    m_block_size = BlockSize();
    m_realtime = 0;
    // The tables are shared, so only the first Open to get here builds them.
    if (!g_tables_built) BuildLevelTables();
    m_in_pin = GetPin(0);
    m_out_pin = GetPin(1);
    SetProcessFunction<&Module::ProcessConvert>();
    m_step_value = 0.0f;
    // A sentinel: the first non-realtime block whose value differs from it sends a one-shot
    // status.
    m_last_sent = -10000.0f;
    m_input_status = 1;
    m_input_streaming = 0;
    m_sleep_enabled = 1;
    // Samples left to process before the module asks the host to sleep.
    m_sleep_count = m_block_size;
}

void Module::PinStatusChanged(KVPin* pin) {
    if (pin == m_in_pin) {
        // m_input_status is 2 for streaming input and 1 otherwise, and it decides below whether
        // sleeping is enabled.
        if (pin->Status() == PS_STREAMING) {
            m_input_streaming = 1;
            m_input_status = 2;
        } else {
            m_input_streaming = 0;
            m_input_status = 1;
        }
        // Clearing the last sent value forces a fresh one-shot on the next block, and Step mode
        // takes its held value from this moment.
        m_last_sent = -10000.0f;
        m_step_value = m_in_pin->Value();
    } else if (pin->Index() == 2) {
        m_last_sent = -10000.0f;
    }
    // Per-sample conversion happens only in Realtime mode with streaming input; every other case
    // writes one value per block.
    m_realtime = 0;
    if (m_mode == MODE_BLOCK_STREAM && m_input_streaming) {
        m_out_pin->SendStatus(SampleClock(), PS_STREAMING);
    }
    if (m_mode == MODE_REALTIME && m_input_streaming) {
        m_realtime = 1;
        m_out_pin->SendStatus(SampleClock(), PS_STREAMING);
    }
    m_sleep_enabled = m_input_status == 2 ? 0 : 1;
    m_sleep_count = m_block_size;
}

void Module::ProcessConvert(int bufferOffset, int sampleFrames) {
    const float* in = m_in_buffer + bufferOffset;
    float* out = m_out_buffer + bufferOffset;
    if (m_realtime) {
        ConvertBlock(in, out, sampleFrames);
    } else {
        float v;
        // In Block/Stream mode with streaming input, the output was already announced as
        // streaming, so each block follows in[0] without one-shot statuses.
        if (m_mode == MODE_BLOCK_STREAM && m_input_status == 2) {
            v = in[0];
        } else {
            // Step mode uses the value captured at the last status change, not the buffer.
            v = m_mode == MODE_STEP ? m_step_value : in[0];
            if (v != m_last_sent) {
                m_last_sent = v;
                m_out_pin->SendStatus(SampleClock(), PS_ONE_SHOT);
            }
        }
        float y = DbToLevel(v);
        for (int k = 0; k < sampleFrames; ++k) out[k] = y;
    }
    // Nothing resets the count here, so once it reaches zero every later call asks the host to
    // sleep again, until a status change refills it.
    if (m_sleep_enabled) {
        m_sleep_count -= sampleFrames;
        if (m_sleep_count <= 0) CallHost(HOST_SLEEP);
    }
}

}  // namespace db_to_level
