// Patch files: a render reproduces module values bit for bit, and every kind
// of mistake in a patch gets a one-line error naming it, never a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "patch_file.h"
#include "patch_format.h"

using namespace kvhost;

namespace {

PatchOptions Options() {
    PatchOptions o;
    o.plugin_dir = KV_PLUGIN_DIR;
    o.out_dir = ::testing::TempDir();
    return o;
}

std::string ErrorOf(const std::string& text) {
    LoadedPatch p;
    std::string error;
    EXPECT_FALSE(LoadPatchText(text, Options(), p, error)) << text;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    return error;
}

TEST(PatchFile, MistakesAreNamedInOneLine) {
    const std::string mod = R"j({"name": "db", "plugin": "QM_dB_to_Level(Volts)")j";
    struct Case {
        std::string patch, mentions;
    } cases[] = {
        {"{\"modules\": [", "malformed JSON"},
        {"[]", "JSON object"},
        {R"j({"modules": [{"name": "x", "plugin": "No_Such_Module"}]})j", "No_Such_Module"},
        {R"j({"modules": [)j" + mod + R"j(, "pins": {"Volume": 1}}]})j", "unknown pin 'Volume'"},
        {R"j({"modules": [)j" + mod + R"j(, "pins": {"Mode": "Loud"}}]})j", "unknown list item 'Loud'"},
        {R"j({"modules": [)j" + mod + R"j(, "pins": {"Mode": "x"}}], "connections": [["db.To Volume/Level Adj", "nope.In"]]})j",
         "unknown list item"},
        {R"j({"modules": [)j" + mod + R"j(}], "connections": [["db.To Volume/Level Adj", "nope.In"]]})j",
         "unknown module instance 'nope'"},
        {R"j({"modules": [)j" + mod + R"j(}], "outputs": [{"file": "x.mp3", "pins": ["db.To Volume/Level Adj"]}]})j",
         ".wav, .flac, .f32 or .csv"},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "chirp"}}})j", "unknown source type"},
        {R"j({"modules": [)j" + mod + R"j(}, )j" + mod + R"j(}]})j", "used twice"},
        {R"j({"modules": [)j" + mod + R"j(, "pins": {"Mode": [1]}}]})j", "needs a number"},
        {R"j({"modules": [)j" + mod + R"j(}], "automation": {"db.Mode": [[-1, 0]]}})j", "before the start"},
        {R"j({"modules": [)j" + mod + R"j(}], "connections": [["db.Decibel (dB)", "db.Mode"]]})j", "not a DSP output"},
        // Misspelt keys name the nearest valid one; wrong types and ranges are refused.
        {R"j({"lenght": 2, "modules": [)j" + mod + R"j(}]})j", "unknown key 'lenght' (did you mean 'length'?)"},
        {R"j({"modules": [)j" + mod + R"j(}], "output": []})j", "unknown key 'output' (did you mean 'outputs'?)"},
        {R"j({"modules": [)j" + mod + R"j(, "pin": {}}]})j", "unknown key 'pin' (did you mean 'pins'?)"},
        {R"j({"modules": [)j" + mod + R"j(, "pins": {"Decibel": 1}}]})j", "did you mean 'Decibel (dB)'?"},
        {R"j({"modules": [)j" + mod + R"j(, "pins": {"Mode": "Stepp"}}]})j", "did you mean 'Step'?"},
        {R"j({"modules": [{"name": "x", "plugin": "QM_dB_to_Level"}]})j", "did you mean 'QM_dB_to_Level(Volts)'?"},
        {R"j({"modules": [)j" + mod + R"j(}], "connections": [["dB.To Volume/Level Adj", "db.Decibel (dB)"]]})j",
         "did you mean 'db'?"},
        {R"j({"sample_rate": "48000", "modules": [)j" + mod + R"j(}]})j", "'sample_rate' must be a number, not \"48000\""},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "sine", "frequency": "440"}}})j",
         "'frequency' must be a number"},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "sin"}}})j", "did you mean 'sine'?"},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "sine", "seed": 3}}})j",
         "a sine source takes no 'seed'"},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "wav"}}})j", "needs a \"file\""},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "sine"}},
             "automation": {"db.Decibel (dB)": [[0.5, 1]]}})j", "has both a source and automation"},
        {R"j({"modules": [)j" + mod + R"j(}], "outputs": [{"file": "a.wav", "pins": ["db.To Volume/Level Adj"]},
             {"file": "./a.wav", "pins": ["db.Decibel (dB)"]}]})j", "two outputs write the file './a.wav'"},
        {R"j({"length": 1, "samples": 10, "modules": [)j" + mod + R"j(}]})j", "not both"},
        {R"j({"modules": [)j" + mod + R"j(}], "automation": {"db.Mode": [{"time": 1, "sample": 3, "value": 0}]}})j",
         "a step is"},
        // Numbers out of range are refused before any conversion.
        {R"j({"modules": [)j" + mod + R"j(, "extra_pins": 1e30}]})j", "'extra_pins' is 1e+30; it must be from 0 to 256"},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "noise", "seed": -1}}})j",
         "'seed' is -1"},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "noise", "seed": 1e20}}})j",
         "'seed' is 1e+20"},
        {R"j({"modules": [)j" + mod + R"j(}], "sources": {"db.Decibel (dB)": {"type": "wav", "file": "x.wav", "channel": 1e30}}})j",
         "'channel' is 1e+30"},
        {R"j({"sample_rate": 1e300, "samples": 0, "modules": [)j" + mod + R"j(}]})j", "'sample_rate' is 1e+300"},
        {R"j({"block_size": 0, "modules": [)j" + mod + R"j(}]})j", "'block_size' is 0"},
        {R"j({"block_size": 2.5, "modules": [)j" + mod + R"j(}]})j", "whole number"},
        {R"j({"modules": [)j" + mod + R"j(, "pins": {"Decibel (dB)": 1e300}}]})j", "does not fit a 32-bit float"},
        {R"j({"modules": [)j" + mod + R"j(}], "automation": {"db.Decibel (dB)": [[1e300, 0]]}})j", "steps lie from 0"},
    };
    for (const Case& c : cases) {
        std::string error = ErrorOf(c.patch);
        EXPECT_NE(error.find(c.mentions), std::string::npos) << "error: " << error << "\npatch: " << c.patch;
    }
}

// The oscillator's link pin carries an address: a number there would be
// followed as a pointer, so the loader refuses it.
TEST(PatchFile, AddressPinTakesOnlyTheGeneratorsOutput) {
    const std::string osc = R"j({"modules": [{"name": "osc", "plugin": "QM_4op_Fm2_AddRing_Osc")j";
    const std::string two = osc + R"j(}, {"name": "db", "plugin": "QM_dB_to_Level(Volts)"}])j";
    for (const std::string& patch : {
             osc + R"j(, "pins": {"QM_Osc_Link": 12345}}]})j",
             osc + R"j(}], "automation": {"osc.QM_Osc_Link": [[0, 4096]]}})j",
             two + R"j(, "connections": [["db.To Volume/Level Adj", "osc.QM_Osc_Link"]]})j",
         }) {
        std::string error = ErrorOf(patch);
        EXPECT_NE(error.find("connect it to the wavetable generator's \"QM_Osc_Link\" output"), std::string::npos)
            << error;
    }
    LoadedPatch p;
    std::string error;
    EXPECT_TRUE(LoadPatchText(R"j({"modules": [{"name": "wt", "plugin": "QM_Replacement_OscWT"},
        {"name": "osc", "plugin": "QM_4op_Fm2_AddRing_Osc"}],
        "connections": [["wt.QM_Osc_Link", "osc.QM_Osc_Link"]]})j", Options(), p, error)) << error;
}

// What is not a patch file is named as such, and a file that never ends is
// not read to its end.
TEST(PatchFile, FoldersAndEndlessFilesAreRefused) {
    struct Case {
        std::string path, mentions;
    } cases[] = {
        {::testing::TempDir(), "is a folder, not a patch file"},
        {"/dev/zero", "larger than 4 MB"},
        {::testing::TempDir() + "/no-such-patch.json", "no such file"},
    };
    for (const Case& c : cases) {
        LoadedPatch p;
        std::string error;
        EXPECT_FALSE(LoadPatchFile(c.path, Options(), p, error));
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

// The README's format section is the text the loader's format table gives.
TEST(PatchFile, ReadmeShowsTheFormatTable) {
    std::ifstream f(std::string(KV_SOURCE_DIR) + "/README.md");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("```text\n" + PatchFormatText() + "```\n"), std::string::npos)
        << "README.md must show, in a text block, what `kvhost patch-format` prints:\n" << PatchFormatText();
}

TEST(PatchFile, RenderWritesWavF32AndCsv) {
    std::string dir = ::testing::TempDir();
    const char* text = R"j({
      "sample_rate": 1000, "block_size": 16, "samples": 100,
      "modules": [{"name": "db", "plugin": "QM_dB_to_Level(Volts)", "pins": {"Mode": "Step", "Decibel (dB)": 6.0}}],
      "automation": {"db.Decibel (dB)": [{"sample": 50, "value": -6.0}]},
      "outputs": [{"file": "t.wav", "pins": ["db.To Volume/Level Adj"]},
                  {"file": "t.f32", "pins": ["db.To Volume/Level Adj", "db.Decibel (dB)"]},
                  {"file": "t.csv", "pins": ["db.To Volume/Level Adj"]}]
    })j";
    LoadedPatch p;
    std::string error;
    ASSERT_TRUE(LoadPatchText(text, Options(), p, error)) << error;
    ASSERT_TRUE(RenderPatch(p, Options(), error)) << error;
    std::ifstream f32(dir + "/t.f32", std::ios::binary);
    std::vector<float> data(200);
    f32.read(reinterpret_cast<char*>(data.data()), 800);
    ASSERT_TRUE(f32);
    EXPECT_EQ(data[0], 2.0f);     // 6 V is 6 dB: twice the level
    EXPECT_EQ(data[1], 0.6f);     // the input in module units
    EXPECT_EQ(data[2 * 50], 0.49999997f);
    EXPECT_EQ(data[2 * 99 + 1], -0.6f);
    std::ifstream csv(dir + "/t.csv");
    std::stringstream ss;
    ss << csv.rdbuf();
    EXPECT_NE(ss.str().find("0,\"db.To Volume/Level Adj\",ONE_SHOT,2\n"), std::string::npos) << ss.str();
    EXPECT_NE(ss.str().find("50,\"db.To Volume/Level Adj\",ONE_SHOT,0.49999997\n"), std::string::npos) << ss.str();
    EXPECT_TRUE(std::filesystem::file_size(dir + "/t.wav") > 400);
}

TEST(PatchFile, CommandLineReportsErrorsWithNonZeroExit) {
    std::string bad = ::testing::TempDir() + "/bad.json";
    std::ofstream(bad) << "{ \"modules\": ";
    std::string cmd = std::string(KVHOST_LAUNCHER) + "\"" + KVHOST_EXE + "\" render " + bad + " --plugins " KV_PLUGIN_DIR " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[512] = {};
    std::string out;
    while (fgets(line, sizeof line, pipe)) out += line;
    int status = pclose(pipe);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("malformed JSON"), std::string::npos) << out;
}

}  // namespace
