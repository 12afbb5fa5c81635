// The engine's scheduling: start-up statuses, events at their sample with
// blocks split there, sleep and wake, process changes, status propagation
// along connections, and the GUI side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine.h"

using namespace kvhost;

namespace {

// Fixture pins by description index.
enum { IN = 0, OUT = 1, PANEL = 2, GAIN = 3, SHARED = 4 };

struct Rig {
    Rig(int blockSize = 64) : eng(48000.0, blockSize) {
        std::string error;
        lib = Library::Load(DeliverablePath(KV_TEST_PLUGIN_DIR, "KV_Test_Fixture"), error);
        EXPECT_TRUE(lib) << error;
        eng.tracing = true;
    }
    Instance& Add(const char* name) {
        std::string error;
        Instance* i = eng.Add(name, *lib, error);
        EXPECT_TRUE(i) << error;
        return *i;
    }
    std::vector<TraceEntry> Of(const Instance& inst, TraceKind kind) const {
        std::vector<TraceEntry> out;
        for (const TraceEntry& t : eng.trace)
            if (t.instance == &inst && t.kind == kind) out.push_back(t);
        return out;
    }
    std::unique_ptr<Library> lib;
    Engine eng;
};

TEST(Engine, StartUpStatusesArriveAtClockZeroInPinOrder) {
    Rig r;
    Instance& a = r.Add("a");
    std::string error;
    ASSERT_TRUE(r.eng.SetGenerator(a, IN, [](int64_t, float* out, int n) { std::fill(out, out + n, 0.25f); }, error));
    ASSERT_TRUE(r.eng.Start(error)) << error;
    r.eng.Run(1);
    auto in = r.Of(a, TraceKind::StatusIn);
    ASSERT_EQ(in.size(), 4u);  // In, Gain, Shared, Extra
    EXPECT_EQ(in[0].pin, 0);
    EXPECT_EQ(in[0].status, PS_STREAMING);
    for (size_t k = 1; k < in.size(); ++k) {
        EXPECT_EQ(in[k].clock, 0);
        EXPECT_EQ(in[k].status, PS_STATIC);
        EXPECT_EQ(in[k].pin, static_cast<int>(k + 1));
    }
}

TEST(Engine, StepsSplitTheBlockAtTheirSampleAndWakeASleepingModule) {
    Rig r(64);
    Instance& a = r.Add("a");
    std::string error;
    ASSERT_TRUE(r.eng.AddStep(a, IN, 200, 0.5, error)) << error;  // in module units
    int cap = r.eng.Record(a, OUT, error);
    ASSERT_TRUE(r.eng.Start(error));
    r.eng.Run(320);
    std::vector<std::pair<int64_t, double>> calls;
    for (const TraceEntry& t : r.Of(a, TraceKind::ProcessCall)) calls.emplace_back(t.clock, t.value);
    // One block of constant output, sleep; the step at 200 wakes it for one
    // more block length (56 + 64 samples, the countdown reaching 0 in the second call).
    std::vector<std::pair<int64_t, double>> expected = {{0, 64}, {200, 56}, {256, 64}};
    EXPECT_EQ(calls, expected);
    auto sleeps = r.Of(a, TraceKind::Sleep);
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0].clock, 0);
    EXPECT_EQ(sleeps[1].clock, 256);
    const std::vector<float>& out = r.eng.Captured(cap);
    EXPECT_EQ(out[199], 0.0f);
    EXPECT_EQ(out[200], 0.5f);
    EXPECT_EQ(out[319], 0.5f);  // held while asleep
    auto status = r.Of(a, TraceKind::StatusOut);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().clock, 200);
    EXPECT_EQ(status.back().status, PS_ONE_SHOT);
}

TEST(Engine, ProcessChangeTakesEffectAtTheEventAndStatusFlowsDownstream) {
    Rig r(32);
    Instance& a = r.Add("a");
    Instance& b = r.Add("b");
    std::string error;
    // b first in the patch, fed by a: the engine still runs a before b.
    ASSERT_TRUE(r.eng.Connect(a, OUT, b, IN, error)) << error;
    ASSERT_TRUE(r.eng.SetValue(b, GAIN, 2.0, error));
    ASSERT_TRUE(r.eng.AddStep(a, IN, 40, 0.25, error));
    int cap = r.eng.Record(b, OUT, error);
    ASSERT_TRUE(r.eng.Start(error));
    r.eng.Run(96);
    const std::vector<float>& out = r.eng.Captured(cap);
    EXPECT_EQ(out[39], 0.0f);
    EXPECT_EQ(out[40], 0.5f);  // a's one-shot at 40 reaches b at 40
    auto b_in = r.Of(b, TraceKind::StatusIn);
    auto it = std::find_if(b_in.begin(), b_in.end(), [](const TraceEntry& t) { return t.clock == 40; });
    ASSERT_NE(it, b_in.end());
    EXPECT_EQ(it->status, PS_ONE_SHOT);
    EXPECT_EQ(it->pin, 0);
    // a's output was announced streaming-or-not at start-up: b got its status at 0.
    EXPECT_EQ(b_in.front().clock, 0);
}

TEST(Engine, StreamingInputRunsPerSampleWithoutSleeping) {
    Rig r(16);
    Instance& a = r.Add("a");
    std::string error;
    ASSERT_TRUE(r.eng.SetGenerator(a, IN, [](int64_t start, float* out, int n) {
        for (int k = 0; k < n; ++k) out[k] = static_cast<float>(start + k);
    }, error));
    ASSERT_TRUE(r.eng.SetValue(a, GAIN, 0.5, error));
    int cap = r.eng.Record(a, OUT, error);
    ASSERT_TRUE(r.eng.Start(error));
    r.eng.Run(50);  // the last block is shorter
    const std::vector<float>& out = r.eng.Captured(cap);
    ASSERT_EQ(out.size(), 50u);
    for (int k = 0; k < 50; ++k) EXPECT_EQ(out[k], 0.5f * k);
    EXPECT_TRUE(r.Of(a, TraceKind::Sleep).empty());
    EXPECT_EQ(r.Of(a, TraceKind::ProcessCall).back().value, 2);
}

TEST(Engine, GuiPinsNoticesAndSharedPins) {
    Rig r;
    Instance& a = r.Add("a");
    ASSERT_TRUE(a.HasGui());
    std::string error;
    ASSERT_TRUE(r.eng.Start(error));
    r.eng.Run(64);
    // A user change of the shared pin reaches the DSP side as a status event;
    // the module's notice reaches the GUI side, which counts it on Panel.
    r.eng.GuiPut(a, SHARED, 3.0f);
    r.eng.Run(64);
    EXPECT_EQ(a.GuiFloat(SHARED), 3.0f);
    auto notices = r.Of(a, TraceKind::NotifyGui);
    ASSERT_EQ(notices.size(), 2u);  // start-up status and the change
    EXPECT_EQ(notices[1].clock, 64);
    r.eng.RunGuiWork();
    EXPECT_EQ(a.GuiFloat(PANEL), 2.0f);
    auto changed = r.Of(a, TraceKind::GuiChanged);
    EXPECT_FALSE(changed.empty());
}

// GUI changes that keep coming within one block are cut at the bound and
// the module is named, instead of the host spinning on them.
TEST(Engine, GuiNoticesWithinOneBlockAreBounded) {
    Rig r;
    Instance& a = r.Add("a");
    std::string error;
    ASSERT_TRUE(r.eng.Start(error));
    r.eng.tracing = false;
    for (int k = 0; k < Engine::kMaxGuiNoticesPerBlock; ++k) r.eng.GuiPut(a, PANEL, static_cast<float>(k));
    r.eng.Run(64);
    EXPECT_TRUE(r.eng.Fault().empty()) << r.eng.Fault();
    for (int k = 0; k <= Engine::kMaxGuiNoticesPerBlock; ++k) r.eng.GuiPut(a, PANEL, static_cast<float>(k));
    r.eng.Run(64);
    EXPECT_NE(r.eng.Fault().find("module 'a' (KV_Test_Fixture)"), std::string::npos) << r.eng.Fault();
    r.eng.Run(64);  // and the run goes on
}

// The checks only watch: with them on, an input the host drives through
// every status (static value, then its generator from an event's sample on,
// on a block's first and last sample too) reaches the module as it would
// without them, the samples are the same, and a correct module gives no
// finding. The dB converter in Realtime mode gives 2^(5x/3) of each input sample.
TEST(Engine, ChecksLeaveTheSamplesAloneAndFindNothingInACorrectModule) {
    struct Collect : EngineMonitor {
        std::string found;
        void Finding(const Instance&, bool fail, const std::string& what) override {
            found += (fail ? "fail: " : "warn: ") + what + "\n";
        }
    } monitor;
    std::string error;
    auto lib = Library::Load(DeliverablePath(KV_PLUGIN_DIR, "QM_dB_to_Level(Volts)"), error);
    ASSERT_TRUE(lib) << error;
    auto input = [](int64_t t) { return static_cast<float>(0.9 * std::sin(0.05 * static_cast<double>(t))); };
    std::vector<float> out[2];
    for (int checked = 0; checked < 2; ++checked) {
        Engine eng(48000.0, 7);
        if (checked) {
            ASSERT_TRUE(eng.EnableChecks(&monitor));
        }
        Instance* db = eng.Add("db", *lib, error);
        ASSERT_TRUE(db) << error;
        EXPECT_FALSE(eng.EnableChecks(&monitor));  // only before the first instance
        const PinInfo& mode = db->Descriptions()[static_cast<size_t>(db->FindDescription("Mode"))];
        int realtime = static_cast<int>(std::find(mode.items.begin(), mode.items.end(), "Realtime") - mode.items.begin());
        ASSERT_TRUE(eng.SetValue(*db, mode.desc_index, realtime, error)) << error;
        int in = db->FindDspPin(db->FindDescription("Decibel (dB)"))->index;
        ASSERT_TRUE(eng.Feed(*db, in, [&](int64_t start, float* o, int n) {
            for (int k = 0; k < n; ++k) o[k] = input(start + k);
        }, false, error)) << error;
        ASSERT_TRUE(eng.AddPinEvent(*db, in, 7, PS_STREAMING, 0.0, "", error)) << error;   // a block's first sample
        ASSERT_TRUE(eng.AddPinEvent(*db, in, 23, PS_STATIC, 0.3, "", error)) << error;     // inside a block
        ASSERT_TRUE(eng.AddPinEvent(*db, in, 34, PS_STREAMING, 0.0, "", error)) << error;  // a block's last sample
        int cap = eng.Record(*db, db->FindDescription("To Volume/Level Adj"), error);
        ASSERT_GE(cap, 0) << error;
        ASSERT_TRUE(eng.Start(error)) << error;
        eng.Run(70);
        out[checked] = eng.Captured(cap);
        eng.Close();
    }
    EXPECT_EQ(monitor.found, "");
    ASSERT_EQ(out[0].size(), 70u);
    EXPECT_EQ(out[0], out[1]);
    for (int t = 7; t < 70; ++t) {
        double x = (t >= 23 && t < 34) ? 0.3f : input(t);
        EXPECT_NEAR(out[1][static_cast<size_t>(t)], std::pow(2.0, 5.0 * x / 3.0), 2e-5 * std::pow(2.0, 5.0 * x / 3.0)) << t;
    }
}

}  // namespace
