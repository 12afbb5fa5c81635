// Events reach a module exactly at their sample: the clock equals the time
// stamp, the sample lies in the block being processed, and every stream input
// already holds the value in force there. Swept over block sizes, run lengths
// and event positions (first sample of the render, first and last sample of a
// block, the middle of one, the last sample of the render, two pins at once),
// through a probe fixture and three modules whose numbers are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "library.h"

using namespace kvhost;

namespace {

struct Layout {
    const char* what;
    int block;
    std::vector<int> runs;  // lengths of the successive Run calls (cycled); empty: one run
};

const Layout kLayouts[] = {
    {"block 1", 1, {}},
    {"block 7", 7, {}},
    {"block 64", 64, {}},
    {"block 1000", 1000, {}},
    {"block 64, runs of mixed length", 64, {1, 7, 100, 3, 64, 1000}},
};

int64_t RenderLength(int block) { return 3 * block + block / 2 + 2; }

// Where the changes fall: first sample of the render, first and last sample
// of a block, the middle of one, the last sample of the render.
std::vector<int64_t> Positions(int block) {
    std::vector<int64_t> p = {0, block, 2 * block - 1, 2 * block, block + block / 2, RenderLength(block) - 1};
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    return p;
}

void RunLayout(Engine& eng, const Layout& l, int64_t length) {
    if (l.runs.empty()) {
        eng.Run(length);
        return;
    }
    for (size_t k = 0; length > 0; ++k) {
        int64_t n = std::min<int64_t>(length, l.runs[k % l.runs.size()]);
        eng.Run(n);
        length -= n;
    }
}

struct Host {
    explicit Host(const Layout& l) : layout(l), eng(48000.0, l.block) { eng.tracing = true; }
    Instance* Add(const char* dir, const char* deliverable) {
        std::string error;
        libs.push_back(Library::Load(DeliverablePath(dir, deliverable), error));
        EXPECT_TRUE(libs.back()) << error;
        if (!libs.back()) return nullptr;
        Instance* i = eng.Add(deliverable, *libs.back(), error);
        EXPECT_TRUE(i) << error;
        return i;
    }
    int Pin(Instance& inst, const char* name) {
        int d = inst.FindDescription(name);
        EXPECT_GE(d, 0) << name;
        return d;
    }
    void Set(Instance& inst, const char* pin, double v) {
        std::string error;
        EXPECT_TRUE(eng.SetValue(inst, Pin(inst, pin), v, error)) << error;
    }
    void Step(Instance& inst, const char* pin, int64_t at, double v) {
        std::string error;
        EXPECT_TRUE(eng.AddStep(inst, Pin(inst, pin), at, v, error)) << error;
    }
    int Record(Instance& inst, const char* pin) {
        std::string error;
        int c = eng.Record(inst, Pin(inst, pin), error);
        EXPECT_GE(c, 0) << error;
        return c;
    }
    void Render() {
        std::string error;
        ASSERT_TRUE(eng.Start(error)) << error;
        RunLayout(eng, layout, RenderLength(layout.block));
    }
    const Layout& layout;
    std::vector<std::unique_ptr<Library>> libs;
    Engine eng;  // closed before the libraries unload
};

// Steps at every position, cycling through `values`; returns the value in
// force at each sample of the render, starting from `initial`.
std::vector<double> StepEverywhere(Host& h, Instance& inst, const char* pin, double initial,
                                   const std::vector<double>& values) {
    std::vector<int64_t> pos = Positions(h.layout.block);
    for (size_t k = 0; k < pos.size(); ++k) h.Step(inst, pin, pos[k], values[k % values.size()]);
    std::vector<double> held(static_cast<size_t>(RenderLength(h.layout.block)), initial);
    for (size_t k = 0; k < pos.size(); ++k)
        std::fill(held.begin() + pos[k], held.end(), values[k % values.size()]);
    return held;
}

TEST(EventTiming, ProbeSeesItsClockItsBlockAndTheValuesInForce) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        Host h(l);
        Instance* probe = h.Add(KV_TEST_PLUGIN_DIR, "KV_Test_Probe");
        ASSERT_TRUE(probe);
        std::vector<double> a = StepEverywhere(h, *probe, "A", 0.0, {0.25, -0.5, 0.125});
        // A second pin changes together with A on a block's first sample.
        const int64_t both = 2 * l.block;
        h.Step(*probe, "B", both, 0.75);
        h.Render();

        std::map<int64_t, int> events;  // sample -> status events seen there (start-up excluded)
        for (const TraceEntry& t : h.eng.trace) {
            if (t.kind != TraceKind::TextOut) continue;
            long long clock, start;
            int pin;
            float va, vb;
            ASSERT_EQ(std::sscanf(t.text.c_str(), "%lld %lld %d %g %g", &clock, &start, &pin, &va, &vb), 5) << t.text;
            SCOPED_TRACE(t.text);
            EXPECT_EQ(clock, t.clock);
            EXPECT_LE(start, clock);
            EXPECT_LT(clock, start + l.block);
            if (l.runs.empty()) {
                EXPECT_EQ(start, clock / l.block * l.block);
            }
            EXPECT_EQ(va, static_cast<float>(a[clock]));
            EXPECT_EQ(vb, clock >= both ? 0.75f : 0.0f);
            ++events[clock];
        }
        // Start-up (two pins at 0) and every step, each exactly once.
        std::map<int64_t, int> expected;
        expected[0] += 2;
        for (int64_t p : Positions(l.block)) ++expected[p];
        ++expected[both];
        EXPECT_EQ(events, expected);
    }
}

TEST(EventTiming, DecibelConverterStepAndBlockStatusHoldTheirLevelFromTheChange) {
    // 2^(5x/3): 0 -> 1, 0.6 (6 V) -> 2, -0.6 -> the table's 0.49999997.
    const std::map<double, float> level = {{0.0, 1.0f}, {0.6, 2.0f}, {-0.6, 0.49999997f}};
    for (int mode : {0, 2}) {  // Step, Block/Status
        for (const Layout& l : kLayouts) {
            SCOPED_TRACE(std::string(l.what) + (mode == 0 ? ", Step" : ", Block/Status"));
            Host h(l);
            Instance* db = h.Add(KV_PLUGIN_DIR, "QM_dB_to_Level(Volts)");
            ASSERT_TRUE(db);
            h.Set(*db, "Mode", mode);
            std::vector<double> in = StepEverywhere(h, *db, "Decibel (dB)", 0.0, {0.6, -0.6, 0.0, 0.6});
            int out = h.Record(*db, "To Volume/Level Adj");
            h.Render();
            const std::vector<float>& y = h.eng.Captured(out);
            ASSERT_EQ(y.size(), in.size());
            int wrong = 0;
            for (size_t t = 0; t < y.size() && wrong < 3; ++t)
                if (y[t] != level.at(in[t])) {
                    ADD_FAILURE() << "sample " << t << ": " << y[t] << ", expected " << level.at(in[t]);
                    ++wrong;
                }
        }
    }
}

TEST(EventTiming, SoftLimiterUsesTheStaticThresholdFromItsSample) {
    // Limit, input streaming at 0.8, drive 1, squash 1 (k = 0.1f): above the
    // threshold t the output is t + k*10e/(1+10e) with e = 0.8 - t.
    const double k = static_cast<double>(0.1f);
    auto limit = [k](double t) {
        double e = static_cast<double>(0.8f) - static_cast<double>(static_cast<float>(t));
        double tf = static_cast<float>(t);
        return e > 0 ? static_cast<float>(tf + k * (10 * e) / (1 + 10 * e)) : 0.8f;
    };
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        Host h(l);
        Instance* lim = h.Add(KV_PLUGIN_DIR, "QM_Soft_Limit_Drive");
        ASSERT_TRUE(lim);
        h.Set(*lim, "Mode", 2);
        std::string error;
        ASSERT_TRUE(h.eng.SetGenerator(
            *lim, h.Pin(*lim, "Signal_In"), [](int64_t, float* o, int n) { std::fill(o, o + n, 0.8f); }, error));
        std::vector<double> thr = StepEverywhere(h, *lim, "Threshold", 0.5, {0.3, 0.9, 0.2, 0.5});
        int out = h.Record(*lim, "Out");
        h.Render();
        const std::vector<float>& y = h.eng.Captured(out);
        ASSERT_EQ(y.size(), thr.size());
        int wrong = 0;
        for (size_t t = 0; t < y.size() && wrong < 3; ++t)
            if (y[t] != limit(thr[t])) {
                ADD_FAILURE() << "sample " << t << ": " << y[t] << ", expected " << limit(thr[t]);
                ++wrong;
            }
    }
}

TEST(EventTiming, PatchMemoryRandomisesOnEveryRisingTrigger) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        Host h(l);
        Instance* pm = h.Add(KV_PLUGIN_DIR, "QM_PatchMem_Random_Contour");
        ASSERT_TRUE(pm);
        std::vector<int64_t> pos = Positions(l.block);
        std::vector<double> trig = StepEverywhere(h, *pm, "Random Trigger (button)", 0.0, {1.0, 0.0});
        h.Render();
        std::vector<int64_t> rising, notices;
        for (size_t k = 0; k < pos.size(); k += 2) rising.push_back(pos[k]);
        for (const TraceEntry& t : h.eng.trace)
            if (t.instance == pm && t.kind == TraceKind::NotifyGui && t.status == 1) notices.push_back(t.clock);
        EXPECT_EQ(notices, rising);
    }
}

}  // namespace
