// The bundles in LV2 programs nobody here wrote (lilv's tools, lv2file,
// lv2proc, ffmpeg, ecasound), compared sample by sample with `kvhost render`
// of the same patch: the bundle's own patch, the same settings, the test
// signal as WAV sources and the host's run length as the block size.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bundle.h"
#include "direct_host.h"
#include "wav_file.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const char* const kBundles[] = {"array_memory",  "chorus",       "chorus_driver",     "chorus_engine", "db_to_level",
                                "fm_oscillator", "patch_memory", "patch_memory_plus", "soft_limiter"};
const int kRate = 48000;

std::string BundleDir(const std::string& name) { return std::string(KV_LV2_BUNDLE_DIR) + "/korvane_" + name + ".lv2"; }

// Runs a shell command with the bundles on LV2_PATH; its output in `out`.
int Sh(const std::string& cmd, std::string* out = nullptr) {
    std::string full = "LV2_PATH='" KV_LV2_BUNDLE_DIR "' " + cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int rc = pclose(p);
    if (out) *out = text;
    if (rc != 0) std::fprintf(stderr, "$ %s\n%s\n", cmd.c_str(), text.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

Json Descriptor(const std::string& name) {
    std::ifstream f(BundleDir(name) + "/bundle.json");
    return Json::parse(f);
}

struct Loaded {
    kvlv2::Bundle b;
};

// The bundle as the wrapper sees it (ports, symbols, pins).
std::unique_ptr<Loaded> Load(const std::string& name) {
    auto l = std::make_unique<Loaded>();
    std::string error;
    EXPECT_TRUE(kvlv2::LoadBundle(BundleDir(name) + "/bundle.json", "", kRate, 64, l->b, error)) << error;
    return l;
}

std::string PinLabel(const kvlv2::Port& p) { return p.inst->Name() + "." + p.inst->Descriptions()[p.desc].name; }

// A folder of its own for each test.
struct TempDir {
    fs::path path;
    TempDir() {
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        std::string n = std::string(t->test_suite_name()) + "_" + t->name();
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        path = fs::temp_directory_path() / ("korvane_lv2_" + n + "_" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        if (!testing::Test::HasFailure()) fs::remove_all(path);
    }
    std::string operator/(const std::string& f) const { return (path / f).string(); }
};

// The test signal: one channel per audio input, each different: a decaying
// sine sweep for signals, slow waves for modulation and index inputs, a gate
// for write inputs.
void WriteSignal(const std::string& file, int channels, int frames, double offset = 0.0) {
    std::vector<float> data(static_cast<size_t>(channels) * frames);
    for (int i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / kRate;
        for (int c = 0; c < channels; ++c) {
            double v;
            switch (c) {
                case 0: v = 0.9 * std::sin(2 * M_PI * (110.0 + 400.0 * t) * t) * (1.0 - 0.5 * t); break;
                case 1: v = 0.5 * std::sin(2 * M_PI * 3.0 * t); break;
                case 2: v = std::fmod(t * 40.0, 1.0) < 0.5 ? 0.1 : 0.0; break;
                default: v = 0.5 * std::sin(2 * M_PI * (1.0 + c) * t + c); break;
            }
            data[static_cast<size_t>(i) * channels + c] = static_cast<float>(c == 0 ? v + offset : v);
        }
    }
    std::string error;
    ASSERT_TRUE(kvhost::WriteFloatWav(file, kRate, channels, data.data(), frames, error)) << error;
}

std::vector<float> ReadSamples(const std::string& file, int* channels = nullptr) {
    kvhost::WavData w;
    std::string error;
    EXPECT_TRUE(kvhost::ReadWav(file, w, error)) << error;
    if (channels) *channels = w.channels;
    return w.samples;
}

// Renders the bundle's patch with `controls` (symbol -> port value), the
// audio inputs fed from `input` (channel k to the k-th audio input), the
// given block size and `steps` (symbol -> [[sample, value]...]), writing the
// audio outputs to `output` in port order.
void RenderReference(const std::string& name, const std::map<std::string, double>& controls, const std::string& input,
                     int blockSize, int frames, const std::string& output, const TempDir& dir,
                     const std::map<std::string, std::vector<std::pair<int64_t, double>>>& steps = {}) {
    auto l = Load(name);
    Json patch = Descriptor(name)["patch"];
    patch["sample_rate"] = kRate;
    patch["block_size"] = blockSize;
    patch["length"] = static_cast<double>(frames) / kRate;
    Json sources = Json::object(), automation = Json::object(), outs = Json::array();
    int channel = 0;
    for (const kvlv2::Port& p : l->b.ports) {
        std::string label = PinLabel(p);
        if (p.kind == kvlv2::PortKind::AudioIn)
            sources[label] = {{"type", "wav"}, {"file", input}, {"channel", channel++}};
        if (p.kind == kvlv2::PortKind::AudioOut) outs.push_back(label);
        auto c = controls.find(p.symbol);
        if (c != controls.end()) {
            for (Json& m : patch["modules"])
                if (m["name"] == p.inst->Name()) m["pins"][p.inst->Descriptions()[p.desc].name] = c->second;
        }
        auto s = steps.find(p.symbol);
        if (s != steps.end()) {
            Json list = Json::array();
            for (auto& [at, v] : s->second) list.push_back({{"sample", at}, {"value", v}});
            automation[label] = list;
        }
    }
    patch["sources"] = sources;
    if (!automation.empty()) patch["automation"] = automation;
    patch["outputs"] = Json::array({{{"file", output}, {"pins", outs}}});
    std::ofstream(dir / "reference.json") << patch.dump(2);
    ASSERT_EQ(Sh(std::string("'" KVHOST_BIN "' render --plugins '" KV_PLUGIN_DIR "' '") + (dir / "reference.json") +
                 "'"),
              0);
}

// Sample by sample, bit for bit.
void ExpectSameSamples(const std::string& got, const std::string& want, int channels, int frames) {
    int gc = 0, wc = 0;
    std::vector<float> a = ReadSamples(got, &gc);
    std::vector<float> b = ReadSamples(want, &wc);
    ASSERT_EQ(gc, channels) << got;
    ASSERT_EQ(wc, channels) << want;
    ASSERT_GE(a.size(), static_cast<size_t>(frames) * channels) << got;
    ASSERT_GE(b.size(), static_cast<size_t>(frames) * channels) << want;
    bool silent = true;
    for (size_t i = 0; i < static_cast<size_t>(frames) * channels; ++i) {
        if (b[i] != 0.0f) silent = false;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            ADD_FAILURE() << "first difference at frame " << i / channels << " channel " << i % channels << ": " << a[i]
                          << " (LV2 host) vs " << b[i] << " (kvhost render)";
            return;
        }
    }
    EXPECT_FALSE(silent) << "the reference is silent: the comparison shows nothing";
}

int Count(const kvlv2::Bundle& b, kvlv2::PortKind k) {
    int n = 0;
    for (const kvlv2::Port& p : b.ports) n += p.kind == k;
    return n;
}

}  // namespace

// Every bundle passes lv2_validate and lilv lists it and every port it has,
// with ranges and scale points.
TEST(Lv2Bundles, ValidateAndDescribe) {
    std::string listed;
    ASSERT_EQ(Sh("lv2ls", &listed), 0);
    for (const char* name : kBundles) {
        SCOPED_TRACE(name);
        std::string out;
        EXPECT_EQ(Sh("lv2_validate '" + BundleDir(name) + "/manifest.ttl' '" + BundleDir(name) + "/korvane_lv2.ttl'", &out), 0);
        EXPECT_NE(out.find("Found 0 errors"), std::string::npos) << out;
        auto l = Load(name);
        EXPECT_NE(listed.find(l->b.uri + "\n"), std::string::npos) << listed;
        std::string info;
        ASSERT_EQ(Sh("lv2info '" + l->b.uri + "'", &info), 0);
        for (size_t i = 0; i < l->b.ports.size(); ++i) {
            const kvlv2::Port& p = l->b.ports[i];
            size_t at = info.find("Port " + std::to_string(i) + ":");
            ASSERT_NE(at, std::string::npos) << "port " << i;
            size_t end = info.find("\tPort ", at + 1);
            std::string block = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
            EXPECT_NE(block.find("Symbol:      " + p.symbol + "\n"), std::string::npos) << block;
            EXPECT_NE(block.find("Name:        " + p.name + "\n"), std::string::npos) << block;
            bool control = p.kind == kvlv2::PortKind::ControlIn || p.kind == kvlv2::PortKind::ControlOut;
            EXPECT_EQ(block.find("Minimum:") != std::string::npos, control) << block;
            for (const auto& pt : p.points)
                EXPECT_NE(block.find(std::to_string(pt.value) + " = \"" + pt.label + "\""), std::string::npos)
                    << pt.label << "\n" << block;
        }
    }
}

// The effect bundles through lv2apply (one sample per run), lv2file and
// lv2proc (but for the array memory), against kvhost render with the same
// block pattern.
struct EffectCase {
    const char* bundle;
    std::map<std::string, double> controls;
    double offset = 0.0;  // added to the first input (lv2file and lv2proc clip at full scale)
};

void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.bundle; }

class EffectHosts : public testing::TestWithParam<EffectCase> {};

TEST_P(EffectHosts, BitForBit) {
    const EffectCase& c = GetParam();
    TempDir dir;
    auto l = Load(c.bundle);
    int ins = Count(l->b, kvlv2::PortKind::AudioIn), outs = Count(l->b, kvlv2::PortKind::AudioOut);
    const int frames = 6000;
    WriteSignal(dir / "in.wav", ins, frames, c.offset);

    std::string apply = "lv2apply -i '" + (dir / "in.wav") + "' -o '" + (dir / "lv2apply.wav") + "'";
    std::string file = "lv2file --ignore-clipping -b 256 -i '" + (dir / "in.wav") + "' -o '" + (dir / "lv2file.wav") + "'";
    std::string proc = "lv2proc -n 128 -i '" + (dir / "in.wav") + "' -o '" + (dir / "lv2proc.wav") + "'";
    for (auto& [sym, v] : c.controls) {
        apply += " -c " + sym + " " + std::to_string(v);
        file += " -p " + sym + ":" + std::to_string(v);
        proc += " -c " + sym + ":" + std::to_string(v);
    }
    for (int k = 0; k < ins; ++k) {
        int n = 0;
        for (const kvlv2::Port& p : l->b.ports)
            if (p.kind == kvlv2::PortKind::AudioIn && n++ == k) file += " -c " + std::to_string(k + 1) + ":" + p.symbol;
    }
    struct Host {
        std::string name, cmd;
        int block;
    } hosts[] = {{"lv2apply", apply, 1}, {"lv2file", file, 256}, {"lv2proc", proc, 128}};
    for (const Host& h : hosts) {
        SCOPED_TRACE(h.name);
        // lv2proc refuses a plug-in with an atom port (it writes nothing and
        // says so), even an optional one: the array memory's patch:Set port.
        if (h.name == "lv2proc" && l->b.HasPaths()) continue;
        ASSERT_EQ(Sh(h.cmd + " '" + l->b.uri + "'"), 0);
        std::string ref = dir / ("ref_" + h.name + ".wav");
        RenderReference(c.bundle, c.controls, dir / "in.wav", h.block, frames, ref, dir);
        ExpectSameSamples(dir / (h.name + ".wav"), ref, outs, frames);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, EffectHosts,
    testing::Values(EffectCase{"soft_limiter", {{"threshold", 2.5}, {"drive", 30.0}}},
                    EffectCase{"db_to_level", {{"mode", 1}}, -1.0},
                    EffectCase{"db_to_level", {{"mode", 2}}, -1.0},
                    EffectCase{"chorus_engine", {{"mod_depth_ms_100", 6.0}, {"fbk_cho1_10", 1.0}}},
                    EffectCase{"chorus", {{"rate", 2.0}, {"pre_dly_mode", 1}}},
                    EffectCase{"array_memory", {{"use_file", 0}, {"array_size", 16}}}),
    [](const testing::TestParamInfo<EffectCase>& i) { return std::string(i.param.bundle) + "_" + std::to_string(i.index); });

// The generator bundles (no audio input) through lv2file, which runs them
// for the length of a silent input file, and ffmpeg's lv2 source, against
// kvhost render with the same block pattern.
struct GeneratorCase {
    const char* bundle;
    std::map<std::string, double> controls;
};

void PrintTo(const GeneratorCase& c, std::ostream* os) { *os << c.bundle; }

class GeneratorHosts : public testing::TestWithParam<GeneratorCase> {};

TEST_P(GeneratorHosts, BitForBit) {
    const GeneratorCase& c = GetParam();
    TempDir dir;
    auto l = Load(c.bundle);
    ASSERT_EQ(Count(l->b, kvlv2::PortKind::AudioIn), 0);
    int outs = Count(l->b, kvlv2::PortKind::AudioOut);
    const int frames = 6000;
    {
        std::vector<float> silence(frames, 0.0f);
        std::string error;
        ASSERT_TRUE(kvhost::WriteFloatWav(dir / "silence.wav", kRate, 1, silence.data(), frames, error)) << error;
    }
    std::string file = "lv2file --ignore-clipping -b 256 -i '" + (dir / "silence.wav") + "' -o '" + (dir / "lv2file.wav") + "'";
    std::string controls;
    for (auto& [sym, v] : c.controls) {
        file += " -p " + sym + ":" + std::to_string(v);
        controls += (controls.empty() ? "" : "|") + sym + "=" + std::to_string(v);
    }
    file += " '" + l->b.uri + "'";
    // In the filter graph, ':' inside the URI is escaped; 100 samples a run.
    std::string uri = l->b.uri;
    for (size_t at = uri.find(':'); at != std::string::npos; at = uri.find(':', at + 3)) uri.replace(at, 1, "\\\\:");
    std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'lv2=p=" + uri +
                         (controls.empty() ? "" : ":c=" + controls) + ":s=" + std::to_string(kRate) +
                         ":n=100:d=" + std::to_string(static_cast<double>(frames) / kRate) + "' -c:a pcm_f32le '" +
                         (dir / "ffmpeg.wav") + "'";
    struct Host {
        std::string name, cmd;
        int block;
    } hosts[] = {{"lv2file", file, 256}, {"ffmpeg", ffmpeg, 100}};
    for (const Host& h : hosts) {
        SCOPED_TRACE(h.name);
        ASSERT_EQ(Sh(h.cmd), 0);
        std::string ref = dir / ("ref_" + h.name + ".wav");
        RenderReference(c.bundle, c.controls, "", h.block, frames, ref, dir);
        ExpectSameSamples(dir / (h.name + ".wav"), ref, outs, frames);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, GeneratorHosts,
    testing::Values(GeneratorCase{"fm_oscillator", {{"root_pitch", 4.25}, {"osc_algorithm", 2}, {"level_b", 6.5}, {"level_d", 8.0}, {"tuning_b", 3.0}, {"waveform_b", 2}}},
                    GeneratorCase{"fm_oscillator", {}},
                    GeneratorCase{"chorus_driver", {{"pitch", 0.3}, {"waveform1", 1}, {"waveform2", 2}, {"phase2_10", 2.5}}}),
    [](const testing::TestParamInfo<GeneratorCase>& i) { return std::string(i.param.bundle) + "_" + std::to_string(i.index); });

// A control change automated by ecasound (a -kl2 envelope whose second stage
// is 0 s long: a step) and by ffmpeg (asendcmd before the lv2 filter, frames
// of one run), against kvhost render with the same step. Both programs set
// controls once per run(): ecasound reads its envelope at the first sample of
// each buffer, ffmpeg sends a command with the first frame that starts at or
// after its time. A step on a run boundary lands there exactly; one inside a
// run lands at the start of the next run.
struct AutomationCase {
    const char* bundle;
    const char* symbol;
    double from, to;
    int64_t at;     // the step's sample
    int64_t lands;  // the sample both programs apply it at (runs of 256)
};

void PrintTo(const AutomationCase& c, std::ostream* os) { *os << c.bundle << " " << c.symbol << " at " << c.at; }

class AutomationHosts : public testing::TestWithParam<AutomationCase> {};

TEST_P(AutomationHosts, StepBitForBit) {
    const AutomationCase& c = GetParam();
    TempDir dir;
    auto l = Load(c.bundle);
    ASSERT_EQ(Count(l->b, kvlv2::PortKind::AudioIn), 1);
    ASSERT_EQ(Count(l->b, kvlv2::PortKind::AudioOut), 1);
    const int frames = 6000, run = 256;
    WriteSignal(dir / "in.wav", 1, frames, std::string(c.bundle) == "db_to_level" ? -1.0 : 0.0);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.9f", static_cast<double>(c.at) / kRate);

    // ecasound takes every control input, in port order, after the URI.
    std::string params;
    int param = 0, index = 0;
    for (const kvlv2::Port& p : l->b.ports) {
        if (p.kind != kvlv2::PortKind::ControlIn) continue;
        ++index;
        if (p.symbol == c.symbol) param = index;
        params += "," + std::to_string(p.symbol == c.symbol ? c.from : p.fallback);
    }
    ASSERT_GT(param, 0) << c.symbol;
    std::string eca = "ecasound -q -b:" + std::to_string(run) + " -f:f32_le,1," + std::to_string(kRate) + " -i '" +
                      (dir / "in.wav") + "' -o '" + (dir / "ecasound.wav") + "' -elv2:" + l->b.uri + params +
                      " -kl2:" + std::to_string(param) + "," + std::to_string(c.from) + "," + std::to_string(c.to) +
                      "," + seconds + ",0";
    // The graph is in double quotes here: the shell halves the backslashes.
    std::string uri = l->b.uri;
    for (size_t at = uri.find(':'); at != std::string::npos; at = uri.find(':', at + 5)) uri.replace(at, 1, "\\\\\\\\:");
    std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + (dir / "in.wav") +
                     "' -af \"asetnsamples=n=" + std::to_string(run) + ",asendcmd=c='" + seconds + " lv2 " + c.symbol +
                     " " + std::to_string(c.to) + "',lv2=p=" + uri + ":c=" + c.symbol + "=" + std::to_string(c.from) +
                     "\" -c:a pcm_f32le '" + (dir / "ffmpeg.wav") + "'";
    std::string ref = dir / "ref.wav";
    RenderReference(c.bundle, {{c.symbol, c.from}}, dir / "in.wav", run, frames, ref, dir, {{c.symbol, {{c.lands, c.to}}}});
    for (auto [name, cmd] : {std::pair<std::string, std::string>{"ecasound", eca}, {"ffmpeg", ff}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Sh(cmd), 0);
        ExpectSameSamples(dir / (name + ".wav"), ref, 1, frames);
    }
    // The step shows: without it the output first differs in the run it lands in.
    std::string still = dir / "still.wav";
    RenderReference(c.bundle, {{c.symbol, c.from}}, dir / "in.wav", run, frames, still, dir);
    std::vector<float> a = ReadSamples(ref), b = ReadSamples(still);
    ASSERT_EQ(a.size(), b.size());
    auto first = std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
    EXPECT_GE(first, c.lands);
    EXPECT_LT(first, c.lands + run);
}

INSTANTIATE_TEST_SUITE_P(Bundles, AutomationHosts,
                         testing::Values(AutomationCase{"soft_limiter", "threshold", 5.0, 2.5, 2048, 2048},
                                         AutomationCase{"soft_limiter", "threshold", 5.0, 2.5, 2100, 2304},
                                         AutomationCase{"db_to_level", "mode", 1, 2, 1024, 1024}),
                         [](const testing::TestParamInfo<AutomationCase>& i) {
                             return std::string(i.param.bundle) + "_" + std::to_string(i.index);
                         });

// Control changes reach the module at the first sample of the run() that
// sees them, whatever the run lengths (1 sample, odd, longer than the
// engine's block) and for parameter pins too: the wrapper loaded as a host
// loads it, fed the test signal in runs of changing length, one control
// changed before the run that starts at `at`, against kvhost render with the
// engine's block size and a step at that sample.
struct LiveCase {
    const char* bundle;
    const char* symbol;
    float to;
    int64_t at;
    std::map<std::string, double> controls;  // set from the start
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.bundle << " " << c.symbol << " at " << c.at; }

class LiveChanges : public testing::TestWithParam<LiveCase> {};

TEST_P(LiveChanges, AtTheFirstSampleOfTheRun) {
    const LiveCase& c = GetParam();
    TempDir dir;
    auto l = Load(c.bundle);
    const kvlv2::Bundle& b = l->b;
    int ins = Count(b, kvlv2::PortKind::AudioIn), outs = Count(b, kvlv2::PortKind::AudioOut);
    const int frames = 6000, block = 64;
    WriteSignal(dir / "in.wav", std::max(ins, 1), frames);
    std::vector<float> input = ReadSamples(dir / "in.wav");
    const int inChannels = std::max(ins, 1);

    kvlv2test::DirectPlugin plugin;
    std::string error;
    ASSERT_TRUE(plugin.Open(BundleDir(c.bundle) + "/", kRate, block, error)) << error;
    const LV2_Descriptor* d = plugin.d;
    LV2_Handle h = plugin.h;

    const size_t n = b.ports.size();
    std::vector<std::vector<float>> audio(n, std::vector<float>(frames, 0.0f));
    std::vector<float> control(n, 0.0f);
    float* changed = nullptr;
    for (size_t i = 0; i < n; ++i) {
        const kvlv2::Port& p = b.ports[i];
        control[i] = static_cast<float>(p.fallback);
        auto set = c.controls.find(p.symbol);
        if (set != c.controls.end()) control[i] = static_cast<float>(set->second);
        if (p.symbol == c.symbol) changed = &control[i];
    }
    ASSERT_NE(changed, nullptr) << c.symbol;
    d->activate(h);
    const uint32_t lengths[] = {1, 7, 64, 33, 100, 3, 200, 5, 64, 129};
    int64_t pos = 0;
    for (size_t r = 0; pos < frames; ++r) {
        int64_t len = std::min<int64_t>(lengths[r % (sizeof lengths / sizeof lengths[0])], frames - pos);
        if (pos < c.at && pos + len > c.at) len = c.at - pos;  // a run starts at `at`
        if (pos == c.at) *changed = c.to;
        // Ports point into the whole signal: the run's part of it.
        int k = 0;
        for (size_t i = 0; i < n; ++i) {
            const kvlv2::Port& p = b.ports[i];
            bool isAudio = p.kind == kvlv2::PortKind::AudioIn || p.kind == kvlv2::PortKind::AudioOut;
            if (p.kind == kvlv2::PortKind::AudioIn) {
                for (int64_t s = 0; s < len; ++s)
                    audio[i][static_cast<size_t>(pos + s)] = input[static_cast<size_t>((pos + s) * inChannels + k)];
                ++k;
            }
            d->connect_port(h, static_cast<uint32_t>(i), isAudio ? audio[i].data() + pos : &control[i]);
        }
        d->run(h, static_cast<uint32_t>(len));
        pos += len;
    }
    plugin.Close();

    std::vector<float> got;
    for (int64_t s = 0; s < frames; ++s)
        for (size_t i = 0; i < n; ++i)
            if (b.ports[i].kind == kvlv2::PortKind::AudioOut) got.push_back(audio[i][static_cast<size_t>(s)]);
    ASSERT_TRUE(kvhost::WriteFloatWav(dir / "live.wav", kRate, outs, got.data(), frames, error)) << error;
    std::string ref = dir / "ref.wav";
    RenderReference(c.bundle, c.controls, dir / "in.wav", block, frames, ref, dir, {{c.symbol, {{c.at, c.to}}}});
    ExpectSameSamples(dir / "live.wav", ref, outs, frames);
    // Without the change the output differs, from the run it lands in on.
    std::string still = dir / "still.wav";
    RenderReference(c.bundle, c.controls, dir / "in.wav", block, frames, still, dir);
    std::vector<float> a = ReadSamples(ref), z = ReadSamples(still);
    ASSERT_EQ(a.size(), z.size());
    auto first = (std::mismatch(a.begin(), a.end(), z.begin()).first - a.begin()) / outs;
    EXPECT_GE(first, c.at);
    EXPECT_LT(first, frames);
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, LiveChanges,
    testing::Values(LiveCase{"soft_limiter", "threshold", 2.5f, 2000, {}},
                    LiveCase{"chorus", "max_pre_delay_s", 2, 1501, {}},
                    LiveCase{"array_memory", "array_size", 4, 2222, {{"use_file", 0}}},
                    LiveCase{"fm_oscillator", "osc_algorithm", 2, 3001, {{"level_b", 6.5}, {"level_d", 8.0}}}),
    [](const testing::TestParamInfo<LiveCase>& i) { return std::string(i.param.bundle) + "_" + std::to_string(i.index); });
