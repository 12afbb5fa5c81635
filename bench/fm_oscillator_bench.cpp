// Four-operator oscillator: algorithm routines of both kinds at 48 kHz in
// blocks of 64 and 1024, beside a plain table operator measured in the same
// run (and std::sin as a second reference). Figures are seconds per
// operator-sample; the lines after the table give each routine's ratio to the
// plain operator, and the per-call cost as block 16 against block 1024.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "ratio_report.h"
#include "test_harness.h"

using namespace fm_oscillator;

namespace {

// ---- The plain reference ----------------------------------------------------
// One operator as a well-tuned synthesizer writes it: a 32-bit fixed-point
// phase (top 9 bits the index, low 23 bits the fraction), a 513-point float
// table, linear interpolation in float, times a per-sample level, added into
// the output. Not inlined, so it is measured as a routine of its own.
__attribute__((noinline)) void PlainOperator(const float* t, uint32_t& phase, uint32_t step, const float* level,
                                             float* out, int n) {
    uint32_t p = phase;
    for (int i = 0; i < n; ++i) {
        const uint32_t j = p >> 23;
        const float f = static_cast<float>(p & 0x7FFFFFu) * (1.0f / 8388608);
        const float a = t[j];
        out[i] += (a + (t[j + 1] - a) * f) * level[i];
        p += step;
    }
    phase = p;
}

// Four plain operators (saw table of 16 harmonics, the oscillator's default
// tunings 1 to 4 at 440 Hz), one pass over the cleared output each.
void BM_Plain(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    const float* table = TestDirectory::Shared().Table(1, 16);
    std::vector<float> out(block), level(block, 0.8f);
    uint32_t phase[4] = {};
    uint32_t step[4];
    for (int k = 0; k < 4; ++k) step[k] = static_cast<uint32_t>(440.0 * (k + 1) / 48000.0 * 4294967296.0);
    for (auto _ : state) {
        std::memset(out.data(), 0, sizeof(float) * block);
        for (int k = 0; k < 4; ++k) PlainOperator(table, phase[k], step[k], level.data(), out.data(), block);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    kvbench::SetPerSample(state, 4.0 * block);
}

// Four std::sin operators added, one call per operator and sample.
void BM_Sin(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::vector<float> out(block);
    double phase[4] = {};
    const double inc[4] = {440.0 / 48000, 880.0 / 48000, 1320.0 / 48000, 1760.0 / 48000};
    for (auto _ : state) {
        for (int i = 0; i < block; ++i) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k) {
                s += 0.5 * std::sin(2.0 * std::numbers::pi * phase[k]);
                phase[k] += inc[k];
                phase[k] -= std::floor(phase[k]);
            }
            out[i] = static_cast<float>(s);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    kvbench::SetPerSample(state, 4.0 * block);
}

// ---- The oscillator ---------------------------------------------------------
// One oscillator with all four operators sounding (saw tables, 16 harmonics,
// level 0.8, Root Pitch 440 Hz), running `algorithm` (list value) in the
// block kind, or in the realtime kind with Root Pitch streaming (a slow
// vibrato around 440 Hz), on the best instruction-set path or a given one.
enum class On { Best, SSE2, AVX2, AVX512 };

void RunAlgorithm(benchmark::State& state, int algorithm, bool realtime, On on) {
    const kv::CpuPath path = on == On::Best   ? kv::BestCpuPath()
                             : on == On::AVX2 ? kv::CpuPath::AVX2
                             : on == On::AVX512 ? kv::CpuPath::AVX512
                                                : kv::CpuPath::SSE2;
    if (!kv::CpuPathSupported(path)) {
        state.SkipWithError((std::string(kv::CpuPathName(path)) + " not offered by this processor").c_str());
        return;
    }
    SetCpuPath(path);
    const int block = static_cast<int>(state.range(0));
    Harness h(48000.0f, block);
    h.SetChoice(PIN_ALGORITHM, algorithm);
    for (int k = 0; k < 4; ++k) {
        h.SetChoice(PIN_WAVEFORM_A + k, 1);
        h.SetChoice(PIN_HARMONICS_A + k, 15);
        h.SetStream(PIN_LEVEL_A + k, 0.8f);
    }
    if (realtime) {
        float* root = h.Buffer(PIN_ROOT_PITCH);
        for (int i = 0; i < block; ++i) root[i] = 0.5f + 0.002f * static_cast<float>(std::sin(i * 0.01));
    }
    h.StartWithTables(realtime ? std::vector<int>{PIN_ROOT_PITCH} : std::vector<int>{});
    if (!h.InstalledRoutine(Module::DirectRoutine(algorithm, realtime))) {
        state.SkipWithError("the algorithm routine is not installed");
        SetCpuPath(kv::BestCpuPath());
        return;
    }
    for (auto _ : state) {
        h.Call(0, block);
        benchmark::DoNotOptimize(h.Out()[block - 1]);
        h.NextBlock();
    }
    SetCpuPath(kv::BestCpuPath());
    kvbench::SetPerSample(state, 4.0 * block);
}

void BM_Block(benchmark::State& s, int algorithm, On on) { RunAlgorithm(s, algorithm, false, on); }
void BM_Realtime(benchmark::State& s, int algorithm, On on) { RunAlgorithm(s, algorithm, true, on); }

}  // namespace

BENCHMARK(BM_Plain)->Arg(16)->Arg(64)->Arg(1024);
BENCHMARK(BM_Sin)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Block, add, 0, On::Best)->Arg(16)->Arg(64)->Arg(1024);     // A+B+C+D
BENCHMARK_CAPTURE(BM_Block, ring, 26, On::Best)->Arg(64)->Arg(1024);            // A*B*C*D
BENCHMARK_CAPTURE(BM_Block, chain, 14, On::Best)->Arg(16)->Arg(64)->Arg(1024);  // A>B>C>D
BENCHMARK_CAPTURE(BM_Block, fanout, 81, On::Best)->Arg(64)->Arg(1024);          // (A>B)+(A>C)+(A>D)
BENCHMARK_CAPTURE(BM_Block, add_sse2, 0, On::SSE2)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Block, add_avx2, 0, On::AVX2)->Arg(16)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Block, add_avx512, 0, On::AVX512)->Arg(16)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Block, chain_sse2, 14, On::SSE2)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Realtime, add, 0, On::Best)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Realtime, chain, 14, On::Best)->Arg(16)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Realtime, chain_sse2, 14, On::SSE2)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Realtime, chain_avx2, 14, On::AVX2)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Realtime, chain_avx512, 14, On::AVX512)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Realtime, fanout, 81, On::Best)->Arg(64)->Arg(1024);

int main(int argc, char** argv) {
    const std::string best = std::string(" (best path, ") + kv::CpuPathName(kv::BestCpuPath()) + ")";
    std::vector<kvbench::Ratio> ratios;
    const std::pair<std::string, std::string> routines[] = {
        {"BM_Block/add", "oscillator block A+B+C+D" + best},
        {"BM_Block/chain", "oscillator block A>B>C>D" + best},
        {"BM_Block/ring", "oscillator block A*B*C*D" + best},
        {"BM_Block/fanout", "oscillator block (A>B)+(A>C)+(A>D)" + best},
        {"BM_Block/add_sse2", "oscillator block A+B+C+D, SSE2"},
        {"BM_Block/add_avx2", "oscillator block A+B+C+D, AVX2"},
        {"BM_Block/add_avx512", "oscillator block A+B+C+D, AVX-512"},
        {"BM_Block/chain_sse2", "oscillator block A>B>C>D, SSE2"},
        {"BM_Realtime/chain", "oscillator realtime A>B>C>D, Root Pitch streaming" + best},
        {"BM_Realtime/chain_sse2", "oscillator realtime A>B>C>D, Root Pitch streaming, SSE2"},
        {"BM_Realtime/chain_avx2", "oscillator realtime A>B>C>D, Root Pitch streaming, AVX2"},
        {"BM_Realtime/chain_avx512", "oscillator realtime A>B>C>D, Root Pitch streaming, AVX-512"},
        {"BM_Realtime/add", "oscillator realtime A+B+C+D, Root Pitch streaming" + best},
        {"BM_Realtime/fanout", "oscillator realtime (A>B)+(A>C)+(A>D), Root Pitch streaming" + best},
    };
    for (const char* b : {"64", "1024"}) {
        const std::string blk = std::string(", block ") + b;
        for (const auto& [name, label] : routines)
            ratios.push_back({label + blk, name + "/" + b, std::string("BM_Plain/") + b, "plain operator"});
        ratios.push_back({"oscillator block A+B+C+D" + best + blk, std::string("BM_Block/add/") + b,
                          std::string("BM_Sin/") + b, "std::sin"});
    }
    for (const char* name : {"BM_Block/add", "BM_Block/chain", "BM_Realtime/chain"}) {
        ratios.push_back({std::string("per-call cost ") + name + best + " per operator-sample, block 16",
                          std::string(name) + "/16", std::string(name) + "/1024", "block 1024"});
    }
    for (const auto& [name, path] : {std::pair{"BM_Block/add_avx2", "AVX2"}, std::pair{"BM_Block/add_avx512", "AVX-512"}}) {
        ratios.push_back({std::string("per-call cost BM_Block/add, ") + path + ", per operator-sample, block 16",
                          std::string(name) + "/16", std::string(name) + "/1024", "block 1024"});
    }
    ratios.push_back({"plain operator per operator-sample, block 16", "BM_Plain/16", "BM_Plain/1024", "block 1024"});
    return kvbench::RunWithRatios(argc, argv, ratios);
}
