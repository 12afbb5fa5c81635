// The kvhost command as a user runs it: list, info --json, apply, and a WAV
// input at the wrong rate. Each runs the real program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "describe.h"
#include "wav_file.h"

using namespace kvhost;

namespace {

// Runs kvhost with `args`; its standard output (and error, when asked) and exit status.
std::string Kvhost(const std::string& args, int& status, bool with_stderr = false) {
    std::string cmd = std::string(KVHOST_LAUNCHER) + "\"" + KVHOST_EXE + "\" " + args + " --plugins " KV_PLUGIN_DIR;
    if (with_stderr) cmd += " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = pclose(pipe);
    return out;
}

}  // namespace

TEST(Commands, ListAndInfoJsonDescribeTheDeliverable) {
    int status = -1;
    auto list = nlohmann::json::parse(Kvhost("list --json", status));
    EXPECT_EQ(status, 0);
    bool found = false;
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
    const auto& mode = info["pins"][2];
    EXPECT_EQ(mode["name"], "Mode");
    EXPECT_EQ(mode["default_shown"], "Realtime (1)");
    ASSERT_EQ(mode["items"].size(), 4u);
    EXPECT_EQ(mode["items"][3]["label"], "Block/Stream");
    EXPECT_EQ(info["pins"][0]["unit"], "V");
}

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
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>(0.6 * std::sin(2.0 * M_PI * 100.0 * i / rate));
    std::string dir = ::testing::TempDir(), error;
    ASSERT_TRUE(WriteFloatWav(dir + "/apply_in.wav", rate, 1, in.data(), n, error)) << error;
    int status = -1;
    std::string out = Kvhost("apply \"QM_dB_to_Level(Volts)\" -i " + dir + "/apply_in.wav -o " + dir +
                              "/apply_out.wav -c Mode=Realtime",
                          status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("apply_out.wav: 1 ch, 0.100 s"), std::string::npos) << out;
    WavData w;
    ASSERT_TRUE(ReadWav(dir + "/apply_out.wav", w, error)) << error;
    EXPECT_EQ(w.sample_rate, rate);
    ASSERT_EQ(w.frames, n);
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
    std::string text = Kvhost("render " + dir + "/rate.json", status, true);
    EXPECT_NE(status, 0);
    EXPECT_NE(text.find("is at 44100 Hz, the patch at 48000 Hz"), std::string::npos) << text;
}
