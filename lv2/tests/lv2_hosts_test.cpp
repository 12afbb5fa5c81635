// The bundles in LV2 programs nobody here wrote (lilv's tools, lv2file,
// lv2proc, ffmpeg, ecasound), compared sample by sample with `kvhost render`
// of the same patch: the bundle's own patch, the same settings, the test
// signal as WAV sources and the host's run length as the block size.
#include <gtest/gtest.h>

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
// lv2proc, against kvhost render with the same block pattern.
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
