/*
 * Builds the pitch lookup tables for one sample rate: a Hz table covering ±30 octaves around 13.75
 * Hz, powers of two, and a fine per-octave increment table with slopes for interpolation.
 */
#include "pitch.h"

#include <cmath>

#include "fm_oscillator.h"

namespace fm_oscillator {

PitchTables g_pitch;
float g_sample_rate = 0.0f;
float g_built_rate = 0.0f;
double g_base_increment = 0.0;
float g_khz_factor = 0.0f;
float g_hz_factor = 0.0f;

void BuildPitchTables(float sampleRate) {
    g_built_rate = sampleRate;
    // There are 120 steps per octave: entry 3600 is 13.75 Hz, and entry 3720 is 27.5 Hz.
    for (int i = 0; i < 7200; ++i) {
        float x = static_cast<float>(static_cast<double>(i - 3600) * (1.0 / 120.0));
        g_pitch.hz[i] = static_cast<float>(13.75 * std::exp2(static_cast<double>(x)));
    }
    for (int k = 0; k <= 30; ++k) {
        double power = static_cast<double>(int64_t{1} << k);
        g_pitch.octave[30 + k] = static_cast<float>(power);
        if (k >= 1) g_pitch.octave[30 - k] = static_cast<float>(1.0 / power);
    }
    const double b = g_base_increment;
    // The 257 entries span one octave of increments. Each slope is the difference to the next
    // entry, so a value between two entries can be interpolated linearly.
    for (int i = 0; i <= 256; ++i) {
        double v0 = b * std::exp2(static_cast<double>(i) / 256.0);
        double v1 = b * std::exp2(static_cast<double>(i + 1) / 256.0);
        g_pitch.fine[i].value = static_cast<float>(v0);
        g_pitch.fine[i].slope = static_cast<float>(v1 - v0);
    }
}

}  // namespace fm_oscillator
