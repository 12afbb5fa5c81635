// The host's sine source against a reference loop of the same phase
// arithmetic with the C library's sin, in ns per sample, blocks of 1024 at
// 48 kHz. Prints the ratio of the two from this run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "sources.h"

namespace {

constexpr int kBlock = 1024;
constexpr double kRate = 48000.0;

void PerSample(benchmark::State& state) {
    state.counters["ns/sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlock,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SineSource(benchmark::State& state) {
    kvhost::GeneratorSpec gen_settings;
    gen_settings.type = "sine";
    gen_settings.frequency = 440.0;
    std::string error;
    kvhost::Generator g = kvhost::MakeGenerator(gen_settings, kRate, error);
    std::vector<float> out(kBlock);
    int64_t clock = 0;
    for (auto _ : state) {
        g(clock, out.data(), kBlock);
        clock += kBlock;
        benchmark::DoNotOptimize(out.data());
    }
    PerSample(state);
}
BENCHMARK(BM_SineSource);

// The same cycle position, then the C library's sin.
void BM_LibrarySineReference(benchmark::State& state) {
    std::vector<float> out(kBlock);
    int64_t clock = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBlock; ++k) {
            double c = 440.0 * static_cast<double>(clock + k) / kRate;
            c -= std::floor(c);
            out[k] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * c));
        }
        clock += kBlock;
        benchmark::DoNotOptimize(out.data());
    }
    PerSample(state);
}
BENCHMARK(BM_LibrarySineReference);

// Keeps each run's time per iteration for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto a = reporter.times.find("BM_SineSource"), b = reporter.times.find("BM_LibrarySineReference");
    if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
        std::printf("sine source / C library sine reference: %.2f (CPU time ratio, same run)\n", a->second / b->second);
    benchmark::Shutdown();
    return 0;
}
