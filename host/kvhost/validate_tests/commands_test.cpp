// The kvhost command as a user runs it: list, info --json, apply, and a WAV
// input at the wrong rate. Each runs the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "describe.h"
#include "plot.h"
#include "wav_file.h"

using namespace kvhost;

namespace {

// Runs kvhost with `args`; its standard output (and error, when asked) and exit status.
std::string Kvhost(const std::string& args, int& status, bool with_stderr = false) {
    // Every command gets --plugins KV_PLUGIN_DIR appended, so each test uses the built
    // deliverables; the executable path is quoted and the launcher prefix goes before it.
    std::string cmd = std::string(KVHOST_LAUNCHER) + "\"" + KVHOST_EXE + "\" " + args + " --plugins " KV_PLUGIN_DIR;
    // Merges standard error into the captured text, so the error tests can search one string.
    if (with_stderr) cmd += " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    // When popen fails, the output is empty and status keeps what the caller set, for example -1.
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose returns the child's wait status; the tests only compare it with 0.
    status = pclose(pipe);
    return out;
}

}  // namespace

TEST(Commands, ListAndInfoJsonDescribeTheDeliverable) {
    int status = -1;
    // parse throws when the output is not JSON, which fails the test.
    auto list = nlohmann::json::parse(Kvhost("list --json", status));
    EXPECT_EQ(status, 0);
    bool found = false;
    // found stays false if no entry has the name; the dump then shows what was listed.
    for (const auto& d : list)
        if (d["name"] == "QM_dB_to_Level(Volts)") {
            found = true;
            EXPECT_EQ(d["id"], "dB_to_Volume/Level_Volts_QM2005");
            EXPECT_EQ(d["about"], "dB to Volume/Level_Adjust Voltage Conversion");
        }
    EXPECT_TRUE(found) << list.dump();

    auto info = nlohmann::json::parse(Kvhost("info --json \"QM_dB_to_Level(Volts)\"", status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(info["pins"].size(), 3u);
    // Pin 2 is the Mode choice; default_shown pairs the item label with its value, as in "Realtime
    // (1)".
    const auto& mode = info["pins"][2];
    EXPECT_EQ(mode["name"], "Mode");
    EXPECT_EQ(mode["default_shown"], "Realtime (1)");
    ASSERT_EQ(mode["items"].size(), 4u);
    EXPECT_EQ(mode["items"][3]["label"], "Block/Stream");
    EXPECT_EQ(info["pins"][0]["unit"], "V");
}

// The expected texts show the rules: in "Off,Hz=4,Volts,Note" Hz is set to 4 and Volts, which
// follows it, reads as 5. The range of "100,10,100,10" is shown low to high, 10 .. 100 V. Known
// flags are joined by |, unknown bits follow in hex, and 0 prints as "-".
TEST(Commands, DescriptionsReadAsAUserWould) {
    PinInfo choice;
    choice.datatype = DT_CHOICE;
    choice.list = "Off,Hz=4,Volts,Note";
    choice.has_default = true;
    choice.default_text = "5";
    PinInfo stream;
    stream.datatype = DT_FSAMPLE;
    stream.list = "100,10,100,10";
    stream.has_default = true;
    stream.default_text = "10";
    struct Case {
        std::string got, want;
    } cases[] = {
        {DefaultText(choice), "Volts (5)"},
        {DefaultText(stream), "10 V"},
        {RangeText(stream), "10 .. 100 V"},
        {FlagNames(IO_FILE_PATH | IO_PATCH_STORE), "IO_FILE_PATH|IO_PATCH_STORE"},
        {FlagNames(0x40000 | IO_REPEAT_LAST), "IO_REPEAT_LAST|0x40000"},
        {FlagNames(0), "-"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Commands, ApplyRunsOneModuleOverAFile) {
    // 0.1 s of a 6 V (0.6) sine at 100 Hz: the converter doubles its output
    // every 6 dB (0.6), 2^(x * 5/3).
    const int rate = 44100, n = 4410;
    std::vector<float> in(n);
    // At the peak, 0.6 maps to exp2(0.6 * 5/3) = exp2(1) = 2; at the trough it maps to 0.5.
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>(0.6 * std::sin(2.0 * M_PI * 100.0 * i / rate));
    std::string dir = ::testing::TempDir(), error;
    ASSERT_TRUE(WriteFloatWav(dir + "/apply_in.wav", rate, 1, in.data(), n, error)) << error;
    int status = -1;
    std::string out = Kvhost("apply \"QM_dB_to_Level(Volts)\" -i " + dir + "/apply_in.wav -o " + dir +
                              "/apply_out.wav -c Mode=Realtime",
                          status);
    EXPECT_EQ(status, 0) << out;
    // 4410 frames at 44100 Hz is 0.100 s.
    EXPECT_NE(out.find("apply_out.wav: 1 ch, 0.100 s"), std::string::npos) << out;
    WavData w;
    ASSERT_TRUE(ReadWav(dir + "/apply_out.wav", w, error)) << error;
    EXPECT_EQ(w.sample_rate, rate);
    ASSERT_EQ(w.frames, n);
    // Every 97th sample is checked, with a tolerance relative to the expected value, because the
    // output spans 0.5 to 2.
    for (int i = 0; i < n; i += 97)
        EXPECT_NEAR(w.samples[i], std::exp2(in[i] * 5.0 / 3.0), 1e-5 * std::exp2(in[i] * 5.0 / 3.0)) << i;

    // Nonsense is an error, in words.
    struct Bad {
        std::string args, says;
    } bad[] = {
        {"apply \"QM_dB_to_Level(Volts)\" -o x.wav -c Mode", "Pin=value"},
        {"apply \"QM_dB_to_Level(Volts)\" -o x.wav", "--length"},
        {"apply \"QM_dB_to_Level(Volts)\" -i " + dir + "/apply_in.wav -i " + dir + "/apply_in.wav -o x.wav", "free stream inputs"},
        {"apply \"QM_dB_to_Level(Volts)\" -i " + dir + "/apply_in.wav -o x.wav -c Mode=Loud", "unknown list item 'Loud'"},
    };
    // Each bad command must exit non-zero and print the expected words on standard output or
    // standard error.
    for (const Bad& b : bad) {
        std::string text = Kvhost(b.args, status, true);
        EXPECT_NE(status, 0) << b.args;
        EXPECT_NE(text.find(b.says), std::string::npos) << b.args << "\n" << text;
    }
}

TEST(Commands, AWavSourceAtAnotherRateIsAnErrorNamingBothRates) {
    std::vector<float> in(441, 0.1f);
    std::string dir = ::testing::TempDir(), error;
    ASSERT_TRUE(WriteFloatWav(dir + "/rate_in.wav", 44100, 1, in.data(), 441, error)) << error;
    std::ofstream(dir + "/rate.json") << R"j({"sample_rate": 48000, "length": 0.01,
      "modules": [{"name": "db", "plugin": "QM_dB_to_Level(Volts)"}],
      "sources": {"db.Decibel (dB)": {"type": "wav", "file": "rate_in.wav"}}})j";
    int status = -1;
    // The patch runs at 48000 Hz but its WAV source is at 44100 Hz, so render must refuse and name
    // both rates.
    std::string text = Kvhost("render " + dir + "/rate.json", status, true);
    EXPECT_NE(status, 0);
    EXPECT_NE(text.find("is at 44100 Hz, the patch at 48000 Hz"), std::string::npos) << text;
}

// What a picture shows, through its data: a sine's spectrum and spectrogram
// peak at its frequency, at its level; the waveform spans its amplitude.
TEST(Plot, ASinePeaksAtItsFrequencyAndLevel) {
    struct Case {
        double rate, hz, amplitude;
    } cases[] = {{48000, 1500, 0.5}, {44100, 441, 1.0}, {96000, 12000, 0.25}, {48000, 997, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        std::vector<float> s(static_cast<size_t>(c.rate));  // one second
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(c.amplitude * std::sin(2.0 * M_PI * c.hz * i / c.rate));
        // 500 is the number of waveform columns, as the size check at the end of the loop shows.
        SignalPicture p = Analyse(s, c.rate, 500);
        EXPECT_NEAR(PeakFrequency(p), c.hz, p.bin_hz);
        // A Hann window loses at most 1.43 dB between bins.
        double peak = *std::max_element(p.spectrum_db.begin(), p.spectrum_db.end());
        // Together with the next line, the peak must lie within 1.45 dB of 20 log10(amplitude),
        // for example -6.02 dB for 0.5.
        EXPECT_NEAR(peak, 20.0 * std::log10(c.amplitude), 1.45);
        EXPECT_GE(peak, 20.0 * std::log10(c.amplitude) - 1.45);
        // Far from the tone, the spectrum is far below it.
        EXPECT_LT(p.spectrum_db[static_cast<size_t>(c.hz * 2.5 / p.bin_hz)], peak - 60.0);
        // The middle frame of the spectrogram, so the tone fills the whole frame.
        const std::vector<double>& mid = p.spectrogram_db[p.spectrogram_db.size() / 2];
        size_t k = std::max_element(mid.begin(), mid.end()) - mid.begin();
        EXPECT_NEAR(k * p.frame_bin_hz, c.hz, p.frame_bin_hz);
        EXPECT_NEAR(*std::max_element(p.wave_max.begin(), p.wave_max.end()), c.amplitude, 0.01 * c.amplitude);
        EXPECT_NEAR(*std::min_element(p.wave_min.begin(), p.wave_min.end()), -c.amplitude, 0.01 * c.amplitude);
        EXPECT_EQ(p.wave_max.size(), 500u);
    }
}

TEST(Plot, FftOfAnImpulseIsFlatAndOfACosineIsTwoLines) {
    // A unit impulse at index 0 gives magnitude 1 in every bin.
    std::vector<std::complex<double>> x(64, 0.0);
    x[0] = 1.0;
    Fft(x);
    for (const auto& v : x) EXPECT_NEAR(std::abs(v), 1.0, 1e-12);
    // Five cycles in 64 samples put all the energy in bins 5 and 64 - 5 = 59, each of magnitude 64
    // / 2 = 32.
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(2.0 * M_PI * 5.0 * i / 64.0);
    Fft(x);
    for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(std::abs(x[k]), k == 5 || k == 59 ? 32.0 : 0.0, 1e-9) << k;
}

#if KV_HAVE_PNG
TEST(Plot, CommandWritesAPngOfAFileAndOfAPatch) {
    std::string dir = ::testing::TempDir(), error;
    std::vector<float> in(4800);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 750.0 * i / 48000.0));
    ASSERT_TRUE(WriteFloatWav(dir + "/plot_in.wav", 48000, 1, in.data(), 4800, error)) << error;
    int status = -1;
    std::string out = Kvhost("plot " + dir + "/plot_in.wav -o " + dir + "/plot_in.png", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("spectrum peak at 750.0 Hz"), std::string::npos) << out;
    std::ifstream png(dir + "/plot_in.png", std::ios::binary);
    char sig[8] = {};
    png.read(sig, 8);
    // Bytes 1 to 3 of a PNG signature spell "PNG".
    EXPECT_EQ(std::string(sig + 1, 3), "PNG");

    // A 375 Hz sine of amplitude 3 drives the module's input. plot renders the patch into out-dir,
    // then analyses the WAV it wrote and names the peak.
    std::ofstream(dir + "/plot_patch.json") << R"j({"sample_rate": 48000, "length": 0.1,
      "modules": [{"name": "db", "plugin": "QM_dB_to_Level(Volts)"}],
      "sources": {"db.Decibel (dB)": {"type": "sine", "frequency": 375.0, "amplitude": 3.0}},
      "outputs": [{"file": "plot_patch.wav", "pins": ["db.Decibel (dB)"]}]})j";
    out = Kvhost("plot " + dir + "/plot_patch.json --out-dir " + dir, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("plot_patch.wav: 1 ch"), std::string::npos) << out;
    EXPECT_NE(out.find("spectrum peak at 375.0 Hz"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(dir + "/plot_patch.png"));
}
#endif
