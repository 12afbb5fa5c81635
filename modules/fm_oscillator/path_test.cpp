// Every algorithm routine, in both kinds and in a set of scenarios, on every
// instruction-set path the processor offers: each path must give the SSE2
// path's bits, sample for sample, and leave the same phases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../common/cpu_paths.h"
#include "test_harness.h"

using namespace fm_oscillator;

namespace {

enum class Scene {
    Static,      // Hz mode, static pitch and tunings
    Streaming,   // Oct mode, Root Pitch, Tuning B and Level C streaming
    ZeroLevel,   // one operator at a static level of +0.0
    Removed,     // one of B, C, D above the frequency limit, root removal on
    Wild,        // extreme and non-finite tunings and levels, drift on
    Sync,        // hard sync edges cutting the calls
};

struct Case {
    Scene scene;
    int special;  // operator at zero level, or removed
    const char* name;
};

constexpr int kBlock = 256;
constexpr int kBlocks = 3;

// Calls of uneven size: single samples at both ends of the block, odd sizes.
constexpr int kCuts[] = {0, 1, 8, 13, 100, 137, 255, kBlock};

float Wave(double s, double rate, double centre, double depth) {
    return static_cast<float>(centre + depth * std::sin(s * rate));
}

// Inputs of block `b` for the scene.
void Load(Harness& h, const Case& c, int b) {
    const float tunings[4] = {0.1f, 0.2f, 0.15f, 0.3f};
    const float levels[4] = {0.8f, 0.6f, 0.7f, 0.9f};
    for (int i = 0; i < kBlock; ++i) {
        const double s = b * kBlock + i;
        float root = c.scene == Scene::Static || c.scene == Scene::ZeroLevel || c.scene == Scene::Removed ? 35.0f : 0.45f;
        if (c.scene == Scene::Streaming || c.scene == Scene::Wild || c.scene == Scene::Sync) root = Wave(s, 0.01, 0.45, 0.2);
        h.Buffer(PIN_ROOT_PITCH)[i] = root;
        h.Buffer(PIN_ROOT_REF)[i] = root;
        for (int k = 0; k < 4; ++k) {
            h.Buffer(PIN_TUNING_A + k)[i] = tunings[k];
            h.Buffer(PIN_LEVEL_A + k)[i] = levels[k];
        }
        if (c.scene != Scene::Static) {
            h.Buffer(PIN_TUNING_A + 1)[i] = Wave(s, 0.023, 0.2, 0.05);
            h.Buffer(PIN_LEVEL_A + 2)[i] = Wave(s, 0.031, 0.7, 0.3);
        }
        h.Buffer(PIN_SYNC)[i] = Wave(s, 0.09, 0.0, 1.0);
        h.Buffer(PIN_DRIFT_DEPTH)[i] = c.scene == Scene::Wild ? 0.05f : 0.0f;
    }
    if (c.scene == Scene::ZeroLevel) h.SetStream(PIN_LEVEL_A + c.special, 0.0f);
    if (c.scene == Scene::Removed) h.SetStream(PIN_TUNING_A + c.special, 8.0f);
    if (c.scene == Scene::Wild) {
        // Huge and negative tunings, a NaN and an infinity at the ends of calls,
        // a huge level: positions far outside the table's range.
        float* ta = h.Buffer(PIN_TUNING_A);
        float* td = h.Buffer(PIN_TUNING_A + 3);
        for (int i = 0; i < kBlock; ++i) {
            ta[i] = i % 3 == 0 ? 3.0e7f : -0.37f;
            td[i] = -0.3f;
        }
        ta[137] = 1.0e38f;  // a call starts here: a block-kind increment beyond every table position
        ta[200] = -1.0e38f;
        h.Buffer(PIN_TUNING_A + 2)[b == 1 ? 13 : 0] = std::numeric_limits<float>::quiet_NaN();
        h.Buffer(PIN_TUNING_A + 1)[254] = std::numeric_limits<float>::infinity();
        h.Buffer(PIN_LEVEL_A + 1)[100] = 3.0e38f;
        // Root Pitch beyond both ends of the pitch tables, and not a number;
        // just inside, at and just past each end (steps -7680 and 7935 to 7936).
        const float roots[] = {-5.0f,  4.0f,    std::numeric_limits<float>::quiet_NaN(), -1.0e30f, -0.0f, 3.0996f,
                               3.0998f, 3.1f, 3.1004f, -2.9999f, -3.0f, -3.0001f};
        for (int i = 0; i < kBlock; i += 17) {
            h.Buffer(PIN_ROOT_PITCH)[i] = roots[(i / 17 + b) % std::size(roots)];
            h.Buffer(PIN_ROOT_PITCH)[i + 5] = static_cast<float>(-3.2 + 6.4 * (i + b) / kBlock);
        }
    }
}

// Renders the scene with `algorithm` in one kind; returns every output sample
// followed by the operators' phases after each block.
std::vector<float> Render(int algorithm, bool realtime, const Case& c) {
    g_drift_random = 554284u;  // the drift's shared generator, as the library loads
    Harness h(48000.0f, kBlock);
    h.SetChoice(PIN_ALGORITHM, algorithm);
    const bool hz = c.scene == Scene::Static || c.scene == Scene::ZeroLevel || c.scene == Scene::Removed;
    h.SetChoice(PIN_PITCH_MODE, hz ? PITCH_HZ : PITCH_OCT);
    h.SetChoice(PIN_ACCURACY, realtime ? 1 : 0);
    h.SetChoice(PIN_LIMIT_SYSTEM, c.scene == Scene::Removed || c.scene == Scene::Wild ? LIMIT_A : LIMIT_OFF);
    h.SetChoice(PIN_REMOVE_ROOT, c.scene == Scene::Removed ? 1 : 0);
    const int waveform[4] = {0, 1, 0, 5};
    const int harmonics[4] = {0, 3, 0, 5};
    for (int k = 0; k < 4; ++k) {
        h.SetChoice(PIN_WAVEFORM_A + k, waveform[k]);
        h.SetChoice(PIN_HARMONICS_A + k, harmonics[k]);
    }
    Load(h, c, 0);
    std::vector<int> streaming;
    if (c.scene == Scene::Static || c.scene == Scene::ZeroLevel || c.scene == Scene::Removed) {
        if (realtime) streaming = {PIN_TUNING_A};
    } else {
        streaming = {PIN_ROOT_PITCH, PIN_TUNING_A, PIN_TUNING_A + 1, PIN_TUNING_A + 3, PIN_LEVEL_A + 1, PIN_LEVEL_A + 2};
    }
    if (c.scene == Scene::Wild) streaming.push_back(PIN_DRIFT_DEPTH);
    if (c.scene == Scene::Sync) streaming.push_back(PIN_SYNC);
    h.StartWithTables(streaming);
    std::vector<float> out;
    for (int b = 0; b < kBlocks; ++b) {
        if (b > 0) Load(h, c, b);
        for (size_t ci = 0; ci + 1 < std::size(kCuts); ++ci) h.Call(kCuts[ci], kCuts[ci + 1] - kCuts[ci]);
        out.insert(out.end(), h.Out(), h.Out() + kBlock);
        for (int k = 0; k < 4; ++k) {
            const double p = ModuleAccess::Phase(h.M(), k);
            float halves[2];
            std::memcpy(halves, &p, sizeof p);
            out.insert(out.end(), halves, halves + 2);
        }
        h.NextBlock();
    }
    return out;
}

std::vector<Case> Cases() {
    std::vector<Case> cases = {{Scene::Static, 0, "static"},
                               {Scene::Streaming, 0, "streaming"},
                               {Scene::Wild, 0, "wild inputs"},
                               {Scene::Sync, 0, "sync"}};
    static const char* const zero[] = {"level A zero", "level B zero", "level C zero", "level D zero"};
    static const char* const removed[] = {"", "B removed", "C removed", "D removed"};
    for (int k = 0; k < 4; ++k) cases.push_back({Scene::ZeroLevel, k, zero[k]});
    for (int k = 1; k < 4; ++k) cases.push_back({Scene::Removed, k, removed[k]});
    return cases;
}

TEST(InstructionSetPaths, EveryRoutineGivesTheSse2Bits) {
    const std::vector<Case> cases = Cases();
    for (kv::CpuPath path : kv::kCpuPaths) {
        if (path == kv::CpuPath::SSE2) continue;
        if (!kv::CpuPathSupported(path)) {
            std::printf("%s: not offered by this processor, skipped\n", kv::CpuPathName(path));
            continue;
        }
        int compared = 0;
        for (int a = 0; a < kAlgorithmCount; ++a) {
            for (bool realtime : {false, true}) {
                for (const Case& c : cases) {
                    SetCpuPath(kv::CpuPath::SSE2);
                    const std::vector<float> base = Render(kAlgorithms[a].value, realtime, c);
                    SetCpuPath(path);
                    const std::vector<float> wide = Render(kAlgorithms[a].value, realtime, c);
                    ASSERT_EQ(base.size(), wide.size());
                    size_t i = 0;
                    while (i < base.size() && std::memcmp(&base[i], &wide[i], sizeof(float)) == 0) ++i;
                    EXPECT_EQ(i, base.size()) << kv::CpuPathName(path) << ", algorithm " << kAlgorithms[a].value
                                              << (realtime ? " realtime, " : " block, ") << c.name << ": value " << i
                                              << " is " << wide[i] << ", SSE2 gives " << base[i];
                    ++compared;
                }
            }
        }
        SetCpuPath(kv::BestCpuPath());
        std::printf("%s: %d routine scenarios compared with SSE2\n", kv::CpuPathName(path), compared);
    }
}

}  // namespace
