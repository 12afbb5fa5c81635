// dB converter in Realtime mode, per sample: the deliverable's routine with a
// streaming input, and the block conversion on each instruction-set path,
// beside std::exp2 in double (the call the tables stand in for). 48 kHz,
// blocks of 64 and 1024; inputs sweep -6 .. +2 (-60 dB .. +20 dB).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "db_to_level.h"
#include "engine.h"
#include "library.h"
#include "ratio_report.h"

namespace {

// Pin indices of the converter; only IN and MODE are set here.
enum { IN = 0, OUT = 1, MODE = 2 };

std::vector<float> Inputs(int n) {
    std::vector<float> v(n);
    // (i * 37) % 1000 runs through all 1000 residues before repeating, so the inputs cover -6 to
    // 1.992 in steps of 0.008. For example, i = 1 gives -6 + 8 * 0.037 = -5.704, and i = 27 gives
    // -6 + 8 * 0.999 = 1.992. In a block of 1024 the values repeat from i = 1000.
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>(-6.0 + 8.0 * ((i * 37) % 1000) / 1000.0);
    return v;
}

void BM_Module(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::string error;
    auto lib = kvhost::Library::Load(kvhost::DeliverablePath(KV_PLUGIN_DIR, "QM_dB_to_Level(Volts)"), error);
    if (!lib) {
        state.SkipWithError(error.c_str());
        return;
    }
    kvhost::Engine eng(48000.0, block);
    kvhost::Instance* db = eng.Add("db", *lib, error);
    const std::vector<float> values = Inputs(block);
    // The generator ignores the start position, so every block gets the same values. `values`
    // holds exactly `block` entries, which matches the n the engine asks for.
    eng.SetGenerator(*db, IN, [values](int64_t, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = values[i];
    }, error);
    eng.SetValue(*db, MODE, 1, error);  // Realtime
    if (!eng.Start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // One run delivers the start-up statuses and fills the input buffers. The loop then calls the
    // installed routine on those same buffers each time.
    eng.Run(block);
    KVPlugStruct* rec = db->Dsp();
    for (auto _ : state) {
        rec->process(rec->instance, 0, block);
        benchmark::ClobberMemory();
    }
    kvbench::SetPerSample(state, block);
}

void BM_Path(benchmark::State& state, kv::CpuPath path) {
    if (!kv::CpuPathSupported(path)) {
        state.SkipWithError((std::string(kv::CpuPathName(path)) + " not offered by this processor").c_str());
        return;
    }
    // The tables are built once, on first use, before any path converts a block.
    if (!db_to_level::g_tables_built) db_to_level::BuildLevelTables();
    const int n = static_cast<int>(state.range(0));
    std::vector<float> in = Inputs(n), out(n);
    for (auto _ : state) {
        db_to_level::ConvertBlockOn(path, in.data(), out.data(), n);
        // Keeps the stores to `out` from being dropped, since nothing else reads them.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    kvbench::SetPerSample(state, n);
}

// The reference: 2^(5x/3) by the library call, in double.
__attribute__((noinline)) void Exp2Block(const float* in, float* out, int n) {
    // 2^(5x/3) at x = -6 is 2^-10, about 0.000977. At x = 0 it is 1, and at x = 1.2 it is 4.
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(std::exp2(static_cast<double>(in[i]) * (5.0 / 3.0)));
}

void BM_Exp2(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<float> in = Inputs(n), out(n);
    for (auto _ : state) {
        Exp2Block(in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    kvbench::SetPerSample(state, n);
}

}  // namespace

BENCHMARK(BM_Module)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Path, sse2, kv::CpuPath::SSE2)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Path, avx2, kv::CpuPath::AVX2)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_Path, avx512, kv::CpuPath::AVX512)->Arg(64)->Arg(1024);
BENCHMARK(BM_Exp2)->Arg(64)->Arg(1024);

int main(int argc, char** argv) {
    std::vector<kvbench::Ratio> ratios;
    for (const char* b : {"64", "1024"}) {
        const std::string ref = std::string("BM_Exp2/") + b;
        const std::string blk = std::string(", block ") + b;
        // Ratios pair benchmarks by their registered names plus the block argument. A name that
        // did not run prints "not measured in this run".
        ratios.push_back({"dB converter Realtime (deliverable, best path)" + blk, std::string("BM_Module/") + b, ref, "std::exp2"});
        for (const char* p : {"sse2", "avx2", "avx512"})
            ratios.push_back({std::string("dB converter ") + p + blk, std::string("BM_Path/") + p + "/" + b, ref, "std::exp2"});
    }
    return kvbench::RunWithRatios(argc, argv, ratios);
}
