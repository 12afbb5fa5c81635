// Output files written while the render runs: each format reads back as the
// signal that was rendered, a stopped render leaves valid files, and the
// summary line says what the samples held.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "patch_file.h"
#include "render.h"
#include "wav_file.h"

#if KV_HAVE_SNDFILE
#include <sndfile.h>
#endif

using namespace kvhost;

namespace {

// Output files land in the test's temp folder, so each test reads back its files from there by
// bare file name.
PatchOptions Options() {
    PatchOptions o;
    o.plugin_dir = KV_PLUGIN_DIR;
    o.out_dir = ::testing::TempDir();
    return o;
}

// A 5 V (0.5 full scale) sine of 1 kHz on the converter's input, captured
// from that input: the files must hold exactly this signal.
std::string SinePatch(const std::string& file, double seconds, int block) {
    // The captured pin is the converter's input, so the file holds the source's signal and not the
    // converter's output; `seconds` is written through std::to_string, giving 0.5 as "0.500000",
    // which is still valid JSON.
    return R"j({"sample_rate": 48000, "block_size": )j" + std::to_string(block) + R"j(, "length": )j" +
           std::to_string(seconds) + R"j(,
      "modules": [{"name": "db", "plugin": "QM_dB_to_Level(Volts)", "pins": {"Mode": "Realtime"}}],
      "sources": {"db.Decibel (dB)": {"type": "sine", "frequency": 1000.0, "amplitude": 5.0}},
      "outputs": [{"file": ")j" + file + R"j(", "pins": ["db.Decibel (dB)"]}]})j";
}

// Settings are taken by value; a load error is left in `error` and returns false without
// rendering.
bool Render(const std::string& text, RenderSettings settings, RenderResult& result, std::string& error) {
    LoadedPatch p;
    if (!LoadPatchText(text, Options(), p, error)) return false;
    return RenderStreaming(p, settings, result, error);
}

// Largest absolute sample, in double; an empty vector gives 0.
double Peak(const std::vector<float>& s) {
    double m = 0.0;
    for (float v : s) m = std::max(m, std::fabs(static_cast<double>(v)));
    return m;
}

}  // namespace

// Each case's tolerance is one step of its integer format, for example 1/32768 for 16 bits; both
// float cases must match exactly, and a further 1e-6 is allowed on every case.
TEST(Outputs, EachFormatHoldsTheRenderedSine) {
    struct Case {
        const char* file;
        const char* format;
        double tolerance;  // of a sample, against the sine
    } cases[] = {
        {"o_float.wav", "float", 0.0},
        {"o_16.wav", "16", 1.0 / 32768},
        {"o_24.wav", "24", 1.0 / 8388608},
        {"o_raw.f32", "float", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RenderSettings settings;
        ASSERT_TRUE(ParseSampleFormat(c.format, settings.output.format));
        RenderResult result;
        std::string error;
#if !KV_HAVE_SNDFILE
        // Without libsndfile only float output can be written, so the 16- and 24-bit cases must
        // fail with an error that names libsndfile.
        if (settings.output.format != SampleFormat::Float) {
            EXPECT_FALSE(Render(SinePatch(c.file, 1.0, 64), settings, result, error));
            EXPECT_NE(error.find("libsndfile"), std::string::npos) << error;
            continue;
        }
#endif
        // A length of whole stretches and a ragged end, in blocks of 37.
        ASSERT_TRUE(Render(SinePatch(c.file, 0.5, 37), settings, result, error)) << error;
        std::string path = ::testing::TempDir() + "/" + c.file;
        std::vector<float> s;
        // The raw file has no header, just 24000 four-byte floats; peeking at EOF checks that
        // nothing follows them.
        if (std::string(c.file).ends_with(".f32")) {
            std::ifstream f(path, std::ios::binary);
            s.resize(24000);
            f.read(reinterpret_cast<char*>(s.data()), 24000 * 4);
            ASSERT_TRUE(f);
            EXPECT_EQ(f.peek(), EOF);
        } else {
            WavData w;
            ASSERT_TRUE(ReadWav(path, w, error)) << error;
            EXPECT_EQ(w.sample_rate, 48000);
            EXPECT_EQ(w.channels, 1);
            s = w.samples;
        }
        ASSERT_EQ(s.size(), 24000u);
        double worst = 0.0;
        for (size_t i = 0; i < s.size(); ++i)
            worst = std::max(worst, std::fabs(s[i] - 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0)));
        EXPECT_LE(worst, c.tolerance + 1e-6);
        // The summary: a 0.5 sine peaks at -6.02 dBFS, its RMS is 3.01 dB lower.
        ASSERT_EQ(result.outputs.size(), 1u);
        std::string line = DescribeStats(c.file, result.outputs[0].second, 48000.0);
        EXPECT_NE(line.find("peak -6.0 dBFS, RMS -9.0 dBFS, DC +0.0000"), std::string::npos) << line;
        EXPECT_NE(line.find("non-finite 0"), std::string::npos) << line;
    }
}

#if KV_HAVE_SNDFILE
// A 0.25 s render is 12000 frames; normalising the 0.5 sine (-6.02 dBFS) to -1 dBFS is a gain of
// +5.02 dB, so the peak is 10^(-1/20), about 0.891, within two 24-bit steps.
TEST(Outputs, FlacIsChosenByExtensionAndNormalisationSetsThePeak) {
    RenderSettings settings;
    settings.output.normalize_db = -1.0;
    RenderResult result;
    std::string error;
    ASSERT_TRUE(Render(SinePatch("o_norm.flac", 0.25, 64), settings, result, error)) << error;
    std::string path = ::testing::TempDir() + "/o_norm.flac";
    // No ".part" file may remain next to the finished output.
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    std::vector<float> s(static_cast<size_t>(info.frames));
    ASSERT_EQ(sf_readf_float(f, s.data(), info.frames), 12000);
    sf_close(f);
    EXPECT_NEAR(Peak(s), std::pow(10.0, -1.0 / 20.0), 2.0 / 8388608);
    std::string line = DescribeStats("o_norm.flac", result.outputs[0].second, 48000.0);
    EXPECT_NE(line.find("peak -1.0 dBFS"), std::string::npos) << line;
    EXPECT_NE(line.find("normalised by +5.02 dB"), std::string::npos) << line;
}
#endif

TEST(Outputs, AStoppedRenderLeavesValidFilesWithWhatWasRendered) {
    // Static so the pointer held in the settings stays valid; it is reset because a static keeps
    // its value between runs.
    static volatile std::sig_atomic_t stop = 0;
    stop = 0;
    RenderSettings settings;
    settings.stop = &stop;
    int64_t at_stop = 0;
    // The flag is set from within the progress callback once 20000 samples are done; since the
    // render stops at the end of the current stretch, the count at that call is expected to equal
    // the rendered total and the file's frame count, well short of the 480000 a full 10 s would
    // give.
    settings.progress = [&](int64_t done, int64_t) {
        if (done >= 20000 && !stop) {
            stop = 1;
            at_stop = done;
        }
    };
    RenderResult result;
    std::string error;
    ASSERT_TRUE(Render(SinePatch("o_stopped.wav", 10.0, 64), settings, result, error)) << error;
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.rendered, at_stop);
    WavData w;
    ASSERT_TRUE(ReadWav(::testing::TempDir() + "/o_stopped.wav", w, error)) << error;
    EXPECT_EQ(w.frames, at_stop);
    // A peak of 0.5 shows the rendered samples, not just a header, reached the stopped file.
    EXPECT_NEAR(Peak(w.samples), 0.5, 1e-6);
}

TEST(Outputs, NonFiniteSamplesAreCountedAndTheFirstIsNamed) {
    // A WAV source holding a NaN at sample 100 and an infinity at 300.
    std::vector<float> in(480, 0.25f);
    in[100] = std::numeric_limits<float>::quiet_NaN();
    in[300] = std::numeric_limits<float>::infinity();
    std::string src = ::testing::TempDir() + "/o_bad_in.wav", error;
    ASSERT_TRUE(WriteFloatWav(src, 48000, 1, in.data(), 480, error)) << error;
    // 0.01 s at 48000 Hz is exactly the 480 samples the source file holds.
    std::string text = R"j({"sample_rate": 48000, "block_size": 64, "length": 0.01,
      "modules": [{"name": "db", "plugin": "QM_dB_to_Level(Volts)", "pins": {"Mode": "Realtime"}}],
      "sources": {"db.Decibel (dB)": {"type": "wav", "file": ")j" + src + R"j(", "amplitude": 10.0}},
      "outputs": [{"file": "o_bad.wav", "pins": ["db.Decibel (dB)"]}, {"file": "o_bad.csv", "pins": ["db.Decibel (dB)"]}]})j";
    RenderResult result;
    ASSERT_TRUE(Render(text, RenderSettings(), result, error)) << error;
    // Both the WAV and the CSV output carry the same pin, so each must report the same two
    // non-finite samples.
    for (const auto& [file, stats] : result.outputs) {
        SCOPED_TRACE(file);
        EXPECT_EQ(stats.non_finite, 2);
        std::string line = DescribeStats("x", stats, 48000.0);
        // Sample 100 at 48000 Hz is 0.002083 s; the peak of -12.0 dBFS is 20·log10(0.25) = -12.04,
        // taken from the finite samples only.
        EXPECT_NE(line.find("NaN or infinity: 2 samples, the first at sample 100 (0.002083 s) of db.Decibel (dB)"),
                  std::string::npos) << line;
        EXPECT_NE(line.find("peak -12.0 dBFS"), std::string::npos) << line;
    }
    // The trace says which unit its values are in before its header.
    std::ifstream csv(::testing::TempDir() + "/o_bad.csv");
    std::string first, second;
    std::getline(csv, first);
    std::getline(csv, second);
    EXPECT_EQ(first, "# values in module units (1.0 is 10 V); sample at 48000 Hz");
    EXPECT_EQ(second, "sample,pin,event,value");
}
