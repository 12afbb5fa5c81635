// Patch files: a render reproduces module values bit for bit, and every kind
// of mistake in a patch gets a one-line error naming it, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "patch_file.h"
#include "patch_format.h"

using namespace kvhost;

namespace {

// Plugins are loaded from the build's KV_PLUGIN_DIR and output files go to the test's temporary
// folder, so the same options serve both loading and rendering.
PatchOptions Options() {
    PatchOptions o;
    o.plugin_dir = KV_PLUGIN_DIR;
    o.out_dir = ::testing::TempDir();
    return o;
}

// Loads a patch that must fail and checks that its error holds no newline, so each mistake stays a
// single line; if the patch loads, the failure message prints the patch text.
std::string ErrorOf(const std::string& text) {
    LoadedPatch p;
    std::string error;
    EXPECT_FALSE(LoadPatchText(text, Options(), p, error)) << text;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    return error;
}

// Each case pairs a faulty patch with a piece of text its error must contain; the check is a
// substring search, so the rest of the message is free to change.
TEST(PatchFile, MistakesAreNamedInOneLine) {
    // The module object is left open, so each case either adds a "pins" member and closes it, or
    // closes it with "}"; joining it twice yields two modules named "db", hence the "used twice"
    // case.
    const std::string mod = R"j({"name": "db", "plugin": "QM_dB_to_Level(Volts)")j";
    // One case has both a bad "Mode" item and a connection to the unknown module 'nope', and it
    // expects the list-item error: of the two mistakes, that is the one reported.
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
    // The failure message shows both the error and the patch, so a mismatch names the case that
    // caused it.
    for (const Case& c : cases) {
        std::string error = ErrorOf(c.patch);
        EXPECT_NE(error.find(c.mentions), std::string::npos) << "error: " << error << "\npatch: " << c.patch;
    }
}

// The oscillator's link pin carries an address: a number there would be
// followed as a pointer, so the loader refuses it.
TEST(PatchFile, AddressPinTakesOnlyTheGeneratorsOutput) {
    // The oscillator object is left open, like the dB module above; "two" closes it and adds a dB
    // converter, leaving only the patch object open for connections.
    const std::string osc = R"j({"modules": [{"name": "osc", "plugin": "QM_4op_Fm2_AddRing_Osc")j";
    const std::string two = osc + R"j(}, {"name": "db", "plugin": "QM_dB_to_Level(Volts)"}])j";
    // These are the three ways a value can reach the link pin: a fixed pin value, automation, and
    // a connection from an ordinary DSP output; all three must get the same error.
    for (const std::string& patch : {
             osc + R"j(, "pins": {"QM_Osc_Link": 12345}}]})j",
             osc + R"j(}], "automation": {"osc.QM_Osc_Link": [[0, 4096]]}})j",
             two + R"j(, "connections": [["db.To Volume/Level Adj", "osc.QM_Osc_Link"]]})j",
         }) {
        std::string error = ErrorOf(patch);
        EXPECT_NE(error.find("connect it to the wavetable generator's \"QM_Osc_Link\" output"), std::string::npos)
            << error;
    }
    // The accepted form: the link pin fed by the wavetable generator's own QM_Osc_Link output
    // loads without error.
    LoadedPatch p;
    std::string error;
    EXPECT_TRUE(LoadPatchText(R"j({"modules": [{"name": "wt", "plugin": "QM_Replacement_OscWT"},
        {"name": "osc", "plugin": "QM_4op_Fm2_AddRing_Osc"}],
        "connections": [["wt.QM_Osc_Link", "osc.QM_Osc_Link"]]})j", Options(), p, error)) << error;
}

// What is not a patch file is named as such, and a file that never ends is
// not read to its end.
TEST(PatchFile, FoldersAndEndlessFilesAreRefused) {
    // The cases are a folder (the temporary folder), /dev/zero, which never ends and so tests the
    // size cap rather than a read to the end, and a path that does not exist.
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
    // If README.md cannot be opened, the stream stays empty and the search below fails, which
    // reports the format text the README should hold.
    std::ifstream f(std::string(KV_SOURCE_DIR) + "/README.md");
    std::stringstream ss;
    ss << f.rdbuf();
    // The format text must appear exactly as printed, between "```text\n" and "```\n", so it must
    // end in a newline for the fence to close it.
    EXPECT_NE(ss.str().find("```text\n" + PatchFormatText() + "```\n"), std::string::npos)
        << "README.md must show, in a text block, what `kvhost patch-format` prints:\n" << PatchFormatText();
}

// A feedback cycle runs: the connection that closes it (here the converter's
// output on its own input) arrives one block late, so in Realtime mode each
// block's level is 2^(5x/3) of the level of the block before, starting from
// silence. A second converter downstream of the cycle, listed first, runs
// after it without delay (up to the converter's largest level).
TEST(PatchFile, FeedbackCycleRunsWithTheClosingConnectionOneBlockLate) {
    // Block size 1 checks that the delay is exactly one sample, and 7 and 64 check whole blocks;
    // each run covers three blocks.
    for (int bs : {1, 7, 64}) {
        // "down" is listed before "db" but reads db's output, so the loader must order it after
        // the cycle; db's own output feeding its input is the connection that closes the cycle.
        const std::string text = R"j({"sample_rate": 48000, "block_size": )j" + std::to_string(bs) +
                                 R"j(, "samples": )j" + std::to_string(3 * bs) + R"j(,
          "modules": [{"name": "down", "plugin": "QM_dB_to_Level(Volts)", "pins": {"Mode": "Realtime"}},
                      {"name": "db", "plugin": "QM_dB_to_Level(Volts)", "pins": {"Mode": "Realtime"}}],
          "connections": [["db.To Volume/Level Adj", "db.Decibel (dB)"],
                          ["db.To Volume/Level Adj", "down.Decibel (dB)"]],
          "outputs": [{"file": "cycle.f32", "pins": ["db.To Volume/Level Adj", "down.To Volume/Level Adj"]}]})j";
        LoadedPatch p;
        std::string error;
        ASSERT_TRUE(LoadPatchText(text, Options(), p, error)) << error;
        ASSERT_TRUE(RenderPatch(p, Options(), error)) << error;
        // Each output pin keeps a capture index, and the engine returns that pin's samples by it.
        const std::vector<float>& loop = p.engine->Captured(p.outputs[0].pins[0].capture);
        const std::vector<float>& down = p.engine->Captured(p.outputs[0].pins[1].capture);
        ASSERT_EQ(loop.size(), static_cast<size_t>(3 * bs));
        // In block 0, db's input is silence, which is 0 dB, so its output is 2^0 = 1; then 1 gives
        // 2^(5/3) ≈ 3.17, and 3.17 gives about 2^5.29 ≈ 39.2.
        double level = 1.0;  // 0 dB at the start
        for (int block = 0; block < 3; ++block) {
            for (int k = block * bs; k < (block + 1) * bs; ++k) {
                // The tolerance is one part in a thousand of the expected level, so it grows with
                // the level.
                EXPECT_NEAR(loop[k], level, level * 1e-3) << "block size " << bs << ", sample " << k;
                // "down" sees db's level of the same block, without delay, so its value is the
                // next step of the sequence, already in the current block.
                double next = std::pow(2.0, 5.0 * level / 3.0);
                // In block 2, db is at about 39.2, and 2^(5·39.2/3) lies past the converter's
                // largest level, so down is not checked there.
                if (block < 2) {
                    EXPECT_NEAR(down[k], next, next * 1e-3) << "block size " << bs << ", sample " << k;
                }
            }
            // The next block's input is this block's output, delayed one block by the closing
            // connection.
            level = std::pow(2.0, 5.0 * level / 3.0);
        }
    }
}

// Patches that once hung the host now render their whole length: a module
// wired to itself, and crossed patch-memory bounds with a value change.
TEST(PatchFile, PatchesThatHungRender) {
    // "PLUGIN" is a placeholder for the two patch-memory modules; a negative "Max Value In"
    // together with "Value In" jumping to 3.0 at 0.01 s gives the crossed bounds and the value
    // change.
    const std::string mem = R"j({"length": 2, "modules": [{"name": "m", "plugin": "PLUGIN",
        "pins": {"Max Value In": -0.5}}], "automation": {"m.Value In": [[0.01, 3.0]]},
        "outputs": [{"file": "hung.csv", "pins": ["m.Value Out", "m.DSP Value"]}]})j";
    // The first patch is the converter wired to itself, in its default mode.
    std::vector<std::string> patches = {
        R"j({"length": 2, "modules": [{"name": "db", "plugin": "QM_dB_to_Level(Volts)"}],
            "connections": [["db.To Volume/Level Adj", "db.Decibel (dB)"]],
            "outputs": [{"file": "hung.wav", "pins": ["db.To Volume/Level Adj"]}]})j",
    };
    for (const char* plugin : {"QM_PatchMem_Random_Contour", "QM_PatchMem_Random_Contour_Plus"}) {
        std::string p = mem;
        // 6 is the length of "PLUGIN", so exactly the placeholder is replaced.
        p.replace(p.find("PLUGIN"), 6, plugin);
        patches.push_back(p);
    }
    for (const std::string& text : patches) {
        LoadedPatch p;
        std::string error;
        ASSERT_TRUE(LoadPatchText(text, Options(), p, error)) << error;
        EXPECT_TRUE(RenderPatch(p, Options(), error)) << error << "\n" << text;
        // None of these patches sets a sample rate, and the 2-second length must end at 2 × 44100
        // samples, which shows the render reached its end rather than stopping early.
        EXPECT_EQ(p.engine->Clock(), 2 * 44100) << text;
    }
}

// 100 samples in blocks of 16 end with a 4-sample block; Step mode and automation at sample 50
// place the level change at an exact sample.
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
    // The .f32 file holds the two pins interleaved per sample: 100 frames × 2 × 4 bytes = 800
    // bytes; a shorter file leaves the stream failed.
    std::ifstream f32(dir + "/t.f32", std::ios::binary);
    std::vector<float> data(200);
    f32.read(reinterpret_cast<char*>(data.data()), 800);
    ASSERT_TRUE(f32);
    EXPECT_EQ(data[0], 2.0f);     // 6 V is 6 dB: twice the level
    EXPECT_EQ(data[1], 0.6f);     // the input in module units
    // Frame 50 is the first sample after the change to -6 dB, and the converter gives 0.49999997
    // there, not exactly 0.5.
    EXPECT_EQ(data[2 * 50], 0.49999997f);
    // Index 199 is the second pin (the input) of the last frame, still -0.6 after the change.
    EXPECT_EQ(data[2 * 99 + 1], -0.6f);
    std::ifstream csv(dir + "/t.csv");
    std::stringstream ss;
    ss << csv.rdbuf();
    // A CSV row is sample index, quoted pin name, ONE_SHOT, value; the two rows checked are the
    // first sample and the change at sample 50.
    EXPECT_NE(ss.str().find("0,\"db.To Volume/Level Adj\",ONE_SHOT,2\n"), std::string::npos) << ss.str();
    EXPECT_NE(ss.str().find("50,\"db.To Volume/Level Adj\",ONE_SHOT,0.49999997\n"), std::string::npos) << ss.str();
    // Only the size of the WAV file is checked: more than 400 bytes for 100 frames.
    EXPECT_TRUE(std::filesystem::file_size(dir + "/t.wav") > 400);
}

// The status is pclose's result, and the output is the command's stdout and stderr together.
struct CommandRun {
    int status;
    std::string out;
};

// The launcher prefix is placed before the quoted executable, and 2>&1 sends error lines into the
// captured text, so the one-line count below includes them.
CommandRun Kvhost(const std::string& args) {
    std::string cmd = std::string(KVHOST_LAUNCHER) + "\"" + KVHOST_EXE + "\" " + args + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    CommandRun r{-1, ""};
    // If the pipe cannot open, the output stays empty and every mention check fails.
    if (!pipe) return r;
    // fgets reads at most 511 characters at a time; a longer line arrives in pieces and is
    // appended whole.
    char line[512] = {};
    while (fgets(line, sizeof line, pipe)) r.out += line;
    // pclose returns the wait status, which is non-zero whenever the process exits non-zero.
    r.status = pclose(pipe);
    return r;
}

// Every mistake on the command line ends in one line naming it (and the
// nearest valid word for a misspelling) and a non-zero exit.
TEST(PatchFile, CommandLineMistakesEndInOneLineAndNonZeroExit) {
    // bad.json is truncated JSON; good.json is a valid 10-sample patch that the command cases
    // below change only through options.
    const std::string dir = ::testing::TempDir();
    const std::string bad = dir + "/bad.json", good = dir + "/good.json";
    std::ofstream(bad) << "{ \"modules\": ";
    std::ofstream(good) << R"j({"samples": 10, "modules": [{"name": "db", "plugin": "QM_dB_to_Level(Volts)"}]})j";
    const std::string plugins = std::string(" --plugins ") + KV_PLUGIN_DIR;
    const std::string render = "render " + good + plugins;
    // Rejected numbers are echoed in %g form, so 3e9 appears as 3e+09, and misspelt words get the
    // nearest valid word.
    struct Case {
        std::string args, mentions;
    } cases[] = {
        {"render " + bad + plugins, "malformed JSON"},
        {render + " --sample-rate -5", "--sample-rate -5: must be a number from 1000 to 1000000"},
        {render + " --sample-rate 0", "--sample-rate 0: must be"},
        {render + " --sample-rate nan", "--sample-rate nan: must be"},
        {render + " --sample-rate 3e9", "--sample-rate 3e+09: must be a number from 1000 to 1000000"},
        {render + " --block-size 0", "--block-size 0: must be a whole number from 1 to 65536"},
        {render + " --block-size -1", "--block-size -1: must be"},
        {render + " --length -3", "--length -3: must be a number from 0"},
        {render + " --length nan", "--length nan: must be"},
        {render + " --sample-rat 48000", "unknown option '--sample-rat' (did you mean '--sample-rate'?)"},
        {"rendr " + good, "unknown command 'rendr' (did you mean 'render'?)"},
        {"render " + dir + plugins, "is a folder, not a patch file"},
        {"render /dev/zero" + plugins, "larger than 4 MB"},
        {plugins + " info QM_dB_to_Level", "closest installed: QM_dB_to_Level(Volts)"},
        {"validate QM_dB_to_Level" + plugins, "closest installed: QM_dB_to_Level(Volts)"},
        {"info /no/such/QM_dB_to_Level.so", "no such file '/no/such/QM_dB_to_Level.so'"},
    };
    // Every case must exit non-zero, name its mistake, and print exactly one newline across stdout
    // and stderr together.
    for (const Case& c : cases) {
        CommandRun r = Kvhost(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.mentions), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << "\n" << r.out;
    }
    // What is right runs: a deliverable named with its file extension, the
    // version, the format, and the overrides within range.
    struct Good {
        // The info case names the plugin followed by what DeliverablePath gives for two empty
        // arguments.
        std::string args, mentions;
    } goods[] = {
        {plugins + " info \"QM_dB_to_Level(Volts)" + DeliverablePath("", "") + "\"", "QM_dB_to_Level(Volts)"},
        {"--version", "kvhost "},
        {"patch-format", "sample_rate"},
        {render + " --sample-rate 8000 --block-size 1 --length 0.01", ""},
    };
    // The render case mentions "", which find always locates at 0, so only its zero exit is
    // checked.
    for (const Good& g : goods) {
        CommandRun r = Kvhost(g.args);
        EXPECT_EQ(r.status, 0) << g.args << "\n" << r.out;
        EXPECT_NE(r.out.find(g.mentions), std::string::npos) << g.args << "\n" << r.out;
    }
}

}  // namespace
