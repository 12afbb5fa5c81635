// Output files of a render, written while it runs: WAV (16-bit, 24-bit or
// float) and FLAC, raw float32, and a .csv trace. Each writer takes the
// samples captured since its last call, so memory stays flat however long
// the render; the files are valid at every point between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine.h"

namespace kvhost {

struct PatchOutput;

// "wav", "flac", "f32", "csv", or empty for an unknown extension.
std::string OutputFormat(const std::string& file);

// Sample format of WAV and FLAC outputs.
enum class SampleFormat { Default, Pcm16, Pcm24, Float };  // Default: float WAV, 24-bit FLAC
// "16", "24", "float" (or "32"); false for anything else.
bool ParseSampleFormat(const std::string& text, SampleFormat& out);

struct OutputSettings {
    SampleFormat format = SampleFormat::Default;
    // Scale WAV and FLAC outputs so that their peak is this many dBFS; off when NaN.
    double normalize_db;
    OutputSettings();
};

// What the samples of an output held, as sox's stat would sum them up.
struct OutputStats {
    int channels = 0;
    int64_t frames = 0;
    double peak = 0.0;        // largest finite magnitude
    double sum = 0.0;         // of finite samples
    double sum_squares = 0.0;
    int64_t finite = 0;
    int64_t non_finite = 0;   // NaN and infinities
    int64_t first_bad_frame = -1;
    std::string first_bad_pin;
    int64_t csv_rows = -1;    // .csv outputs: rows written
    double gain = 1.0;        // normalisation applied
};

// "out.wav: 2 ch, 10.000 s, peak -3.1 dBFS, RMS -17.8 dBFS, DC +0.00012, non-finite 0"
// and, when there were NaN or infinite samples, a second sentence naming the first.
std::string DescribeStats(const std::string& file, const OutputStats& s, double sampleRate);

class OutputWriter {
public:
    // Creates the file. False with `error` set when it cannot be written.
    static std::unique_ptr<OutputWriter> Open(const Engine& eng, const PatchOutput& out,
                                              const OutputSettings& settings, std::string& error);
    virtual ~OutputWriter() = default;
    // Writes samples [from, to) of the render. Engine::Captured(c)[i - captureBase]
    // is sample i; engine.trace entries from `traceFrom` on are new since the last call.
    virtual bool Write(const Engine& eng, int64_t captureBase, size_t traceFrom, int64_t from, int64_t to,
                       std::string& error) = 0;
    // Completes the file (normalisation, final header). Safe to call once.
    virtual bool Finish(std::string& error) = 0;
    const OutputStats& Stats() const { return m_stats; }
    const std::string& File() const { return m_file; }

protected:
    std::string m_file;
    OutputStats m_stats;
};

// Formats a float32 so that reading it back gives the same bits.
std::string FormatFloat(double v);

}  // namespace kvhost
