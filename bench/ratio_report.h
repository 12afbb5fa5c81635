// Runs the registered benchmarks and, after their table, prints one line per
// routine and reference: "<label> / <reference label> = 0.74", the ratio of
// their seconds per sample (the "per_sample" counter) measured in this same
// run. With repetitions the fastest repetition of each counts, which is the
// figure least disturbed by other work on the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kvbench {

struct Ratio {
    std::string label;      // what the line calls the routine
    std::string routine;    // benchmark name, e.g. "BM_Convert/module/1024"
    std::string reference;  // benchmark name of the reference
    std::string referenceLabel;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto c = r.counters.find("per_sample");
            if (c == r.counters.end()) continue;
            const std::string name = r.run_name.str();
            auto it = best_.find(name);
            if (it == best_.end() || c->second.value < it->second) best_[name] = c->second.value;
        }
    }
    // The ratio lines; a pair with a side that did not run (a path the
    // processor lacks, a filter) says so.
    void PrintRatios(const std::vector<Ratio>& ratios) const {
        std::printf("\n");
        for (const Ratio& q : ratios) {
            auto a = best_.find(q.routine), b = best_.find(q.reference);
            const char* refName = q.referenceLabel.c_str();
            if (a == best_.end() || b == best_.end() || !(b->second > 0.0)) {
                std::printf("%s / %s: not measured in this run\n", q.label.c_str(), refName);
                continue;
            }
            std::printf("%s / %s = %.2f\n", q.label.c_str(), refName, a->second / b->second);
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> best_;  // seconds per sample, by run name
};

// BENCHMARK_MAIN with the ratio lines at the end.
inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(ratios);
    benchmark::Shutdown();
    return 0;
}

// "per_sample": seconds per sample (or per operator-sample), printed with its
// SI prefix (1.2n is 1.2 ns); `n` is the count per iteration.
inline void SetPerSample(benchmark::State& state, double n) {
    state.counters["per_sample"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace kvbench
