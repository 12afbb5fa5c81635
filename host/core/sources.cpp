#include "sources.h"

#if KV_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <cmath>
#include <cstdio>
#include <numbers>

#include "wav_file.h"

namespace kvhost {

namespace {

// Cycle position of sample `n`, computed from the sample number so that long
// renders do not drift.
double Cycles(const GeneratorSpec& s, double sampleRate, int64_t n) {
    double c = s.phase + s.frequency * static_cast<double>(n) / sampleRate;
    return c - std::floor(c);
}

// (-1)^k / (2k + odd)!, the Taylor coefficient of y^2k in sin(y)/y (odd = 1)
// or cos(y) (odd = 0); folded by the compiler, one correctly rounded
// operation per step.
constexpr double Taylor(int k, int odd) {
    double f = 1.0;
    for (int n = 2; n <= 2 * k + odd; ++n) f *= n;
    return (k % 2 ? -1.0 : 1.0) / f;
}

// Coefficients in y^2, highest first: on |y| <= pi/4 the first term left out
// is below 3e-14, far below a float sample's resolution.
constexpr double kSinCoeff[] = {Taylor(7, 1), Taylor(6, 1), Taylor(5, 1), Taylor(4, 1),
                                Taylor(3, 1), Taylor(2, 1), Taylor(1, 1), Taylor(0, 1)};
constexpr double kCosCoeff[] = {Taylor(7, 0), Taylor(6, 0), Taylor(5, 0), Taylor(4, 0),
                                Taylor(3, 0), Taylor(2, 0), Taylor(1, 0), Taylor(0, 0)};
static_assert(kSinCoeff[6] == -1.0 / 6.0 && kCosCoeff[5] == 1.0 / 24.0 && kCosCoeff[6] == -0.5);

template <size_t N>
double Horner(const double (&c)[N], double x) {
    double p = c[0];
#pragma GCC unroll 16
    for (size_t k = 1; k < N; ++k) p = p * x + c[k];
    return p;
}

}  // namespace

double SineOfCycles(double c) {
    // Quarter turns: x = 4c is exact, and so is x - q with q the nearest whole
    // number of quarter turns, so the reduction loses nothing. Only + and *
    // follow: every build and every C runtime gives the same bits.
    if (c < 0.0 || c >= 1.0) c -= std::floor(c);
    double x = 4.0 * c;
    int q = static_cast<int>(x + 0.5);  // x >= 0: truncation is floor
    double y = (x - q) * (std::numbers::pi / 2.0);  // |y| <= pi/4
    double y2 = y * y;
    switch (q & 3) {
        case 0: return y * Horner(kSinCoeff, y2);
        case 1: return Horner(kCosCoeff, y2);
        case 2: return -(y * Horner(kSinCoeff, y2));
        default: return -Horner(kCosCoeff, y2);
    }
}

// A file at another rate would play at the wrong speed and pitch.
static std::string RateError(const std::string& file, int fileRate, double patchRate) {
    char buf[128];
    std::snprintf(buf, sizeof buf, " is at %d Hz, the patch at %g Hz; resample it (e.g. sox in.wav -r %g out.wav)",
                  fileRate, patchRate, patchRate);
    return "WAV file '" + file + "'" + buf;
}

Generator MakeGenerator(const GeneratorSpec& plan, double sampleRate, std::string& error) {
    GeneratorSpec s = plan;
    if (s.type == "sine") {
        // Cycles per sample once; the position still comes from the sample
        // number, so long renders do not drift.
        double step = s.frequency / sampleRate;
        return [s, step](int64_t start, float* out, int n) {
            for (int k = 0; k < n; ++k)
                out[k] = static_cast<float>(s.offset + s.amplitude * SineOfCycles(s.phase + step * static_cast<double>(start + k)));
        };
    }
    if (s.type == "saw") {
        return [s, sampleRate](int64_t start, float* out, int n) {
            for (int k = 0; k < n; ++k)
                out[k] = static_cast<float>(s.offset + s.amplitude * (2.0 * Cycles(s, sampleRate, start + k) - 1.0));
        };
    }
    if (s.type == "square") {
        return [s, sampleRate](int64_t start, float* out, int n) {
            for (int k = 0; k < n; ++k)
                out[k] = static_cast<float>(s.offset + (Cycles(s, sampleRate, start + k) < 0.5 ? s.amplitude : -s.amplitude));
        };
    }
    if (s.type == "ramp") {
        double length = std::max(1.0, s.duration * sampleRate);
        return [s, length](int64_t start, float* out, int n) {
            for (int k = 0; k < n; ++k) {
                double x = std::min(1.0, static_cast<double>(start + k) / length);
                out[k] = static_cast<float>(s.from + (s.to - s.from) * x);
            }
        };
    }
    if (s.type == "noise") {
        // xorshift32 from the seed; the state follows the sample clock, so a
        // render is the same whatever the block size.
        auto state = std::make_shared<uint32_t>(s.seed ? s.seed : 1u);
        return [s, state](int64_t, float* out, int n) {
            for (int k = 0; k < n; ++k) {
                uint32_t x = *state;
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                *state = x;
                out[k] = static_cast<float>(s.offset + s.amplitude * (static_cast<double>(x) / 2147483647.5 - 1.0));
            }
        };
    }
    if (s.type == "wav") {
#if KV_HAVE_SNDFILE
        SF_INFO info{};
        SNDFILE* f = sf_open(s.file.c_str(), SFM_READ, &info);
        if (!f) {
            error = "cannot read WAV file '" + s.file + "'";
            return nullptr;
        }
        if (info.samplerate != std::lround(sampleRate)) {
            sf_close(f);
            error = RateError(s.file, info.samplerate, sampleRate);
            return nullptr;
        }
        if (s.channel < 0 || s.channel >= info.channels) {
            sf_close(f);
            error = "WAV file '" + s.file + "' has no channel " + std::to_string(s.channel);
            return nullptr;
        }
        auto data = std::make_shared<std::vector<float>>(static_cast<size_t>(info.frames) * info.channels);
        sf_readf_float(f, data->data(), info.frames);
        sf_close(f);
        int channels = info.channels;
        int64_t frames = info.frames;
#else
        WavData wav;
        std::string why;
        if (!ReadWav(s.file, wav, why)) {
            error = "cannot read WAV file '" + s.file + "'";
            return nullptr;
        }
        if (wav.sample_rate != std::lround(sampleRate)) {
            error = RateError(s.file, wav.sample_rate, sampleRate);
            return nullptr;
        }
        if (s.channel < 0 || s.channel >= wav.channels) {
            error = "WAV file '" + s.file + "' has no channel " + std::to_string(s.channel);
            return nullptr;
        }
        auto data = std::make_shared<std::vector<float>>(std::move(wav.samples));
        int channels = wav.channels;
        int64_t frames = wav.frames;
#endif
        return [s, data, channels, frames](int64_t start, float* out, int n) {
            for (int k = 0; k < n; ++k) {
                int64_t i = start + k;
                if (s.loop && frames > 0) i %= frames;
                float v = i < frames ? (*data)[static_cast<size_t>(i * channels + s.channel)] : 0.0f;
                out[k] = static_cast<float>(s.offset + s.amplitude * v);
            }
        };
    }
    error = "unknown source type '" + s.type + "' (sine, saw, square, ramp, noise, wav)";
    return nullptr;
}

}  // namespace kvhost
