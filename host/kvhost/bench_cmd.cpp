/*
 * Measures how fast a patch renders. Each repetition loads the patch afresh, wraps every pin
 * generator to time the host's sources, and runs a short untimed warm-up. It then times a fixed
 * span of audio while the engine counts processing time for each module. A repetition yields a
 * realtime factor plus ns/sample figures for each module, the sources and the leftover scheduling
 * time; the first repetition creates the figures and each repetition appends one value to each by
 * position. Medians can be compared with an earlier JSON run, and results print as JSON or a
 * table.
 */
#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "patch_file.h"

namespace kvhost {

namespace {

using Clock = std::chrono::steady_clock;

// One measured figure over the repetitions.
struct Figure {
    std::string name;  // "realtime factor", "module <instance>", "host sources", "host scheduling"
    std::string detail;
    std::string unit;  // "x realtime" or "ns/sample"
    std::vector<double> values;
    // Min, Max and Median need at least one value, which every figure has since --repeat is at
    // least 1.
    double Min() const { return *std::min_element(values.begin(), values.end()); }
    double Max() const { return *std::max_element(values.begin(), values.end()); }
    double Median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        // An even count averages the middle two values: {4, 1, 3, 2} gives 2.5.
        return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }
};

// Runs the patch up to sample `to`, applying the user's GUI changes of the
// patch at their samples as a render does.
void RunTo(LoadedPatch& patch, int64_t to, size_t& step) {
    Engine& eng = *patch.engine;
    // Between GUI steps the engine runs in one call. With the clock at 0, a target of 1000 and a
    // step at 300, this gives Run(300), the step, then Run(700). Steps are taken in index order,
    // which relies on them being sorted by time.
    while (eng.Clock() < to) {
        // Applies every step due at or before the current clock before running on.
        for (; step < patch.gui_steps.size() && patch.gui_steps[step].time <= eng.Clock(); ++step) {
            const GuiStep& g = patch.gui_steps[step];
            eng.GuiPut(*g.inst, g.desc, g.value);
        }
        int64_t n = to - eng.Clock();
        if (step < patch.gui_steps.size()) n = std::min(n, patch.gui_steps[step].time - eng.Clock());
        eng.Run(n);
    }
}

// Code 2 is used for bad options or a bad baseline; the default 1 is for a failing patch.
int Fail(const std::string& what, int code = 1) {
    std::fprintf(stderr, "kvhost: %s\n", what.c_str());
    return code;
}

// Maps each figure name of an earlier JSON report to its median. A parse error, a missing key or a
// wrong type all land in the catch, and a repeated name keeps the last median.
bool ReadBaseline(const std::string& path, std::map<std::string, double>& medians, std::string& error) {
    std::ifstream f(path);
    if (!f) {
        error = "cannot read the baseline '" + path + "'";
        return false;
    }
    try {
        nlohmann::json j = nlohmann::json::parse(f);
        for (const auto& fig : j.at("figures")) medians[fig.at("name").get<std::string>()] = fig.at("median").get<double>();
    } catch (const nlohmann::json::exception&) {
        error = "the baseline '" + path + "' is not the JSON of an earlier `kvhost bench --json`";
        return false;
    }
    return true;
}

}  // namespace

int RunBench(const std::string& patchPath, const BenchOptions& opt, std::ostream& out) {
    // 0 selects the default length. Any other value must lie in range, and a NaN fails the check.
    if (opt.seconds != 0.0 && !(opt.seconds >= 0.01 && opt.seconds <= 86400.0))
        return Fail("--seconds is the audio time per repetition, from 0.01 to 86400", 2);
    if (opt.repeat < 1 || opt.repeat > 1000) return Fail("--repeat is from 1 to 1000", 2);
    std::map<std::string, double> baseline;
    std::string error;
    if (!opt.baseline.empty() && !ReadBaseline(opt.baseline, baseline, error)) return Fail(error, 2);

    PatchOptions popt;
    popt.plugin_dir = opt.plugin_dir;
    popt.base_dir = std::filesystem::path(patchPath).parent_path().string();
    std::vector<Figure> figures;
    double rate = 0.0, seconds = 0.0;
    int block = 0;
    for (int rep = 0; rep < opt.repeat; ++rep) {
        // A fresh patch each time, so every repetition starts from the same state.
        LoadedPatch patch;
        if (!LoadPatchFile(patchPath, popt, patch, error)) return Fail(error);
        Engine& engine = *patch.engine;
        engine.tracing = false;    // a .csv output would otherwise keep a trace of every call
        engine.capturing = false;  // outputs stay connected, nothing is kept
        rate = engine.SampleRate();
        block = engine.BlockSize();
        // The default is the patch length in seconds, but at least 10. A 5 s patch at 48000 Hz
        // runs 10 s, which is 480000 samples.
        seconds = opt.seconds > 0.0 ? opt.seconds : std::max(10.0, static_cast<double>(patch.length) / rate);
        int64_t samples = std::max<int64_t>(1, static_cast<int64_t>(seconds * rate));
        // The host's sources, timed apart from the modules.
        int64_t source_ns = 0;
        for (auto& inst : engine.Instances()) {
            for (auto& pin : inst->Pins()) {
                if (!pin.generator) continue;
                // The wrapper adds the generator's time to source_ns only while the engine is
                // timing, so the warm-up is not counted.
                pin.generator = [g = std::move(pin.generator), &source_ns, &engine](int64_t start, float* o, int n) {
                    if (!engine.timing) return g(start, o, n);
                    auto t0 = Clock::now();
                    g(start, o, n);
                    source_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
                };
            }
        }
        if (!engine.Start(error)) return Fail(error);
        // A short warm-up (tables, caches, first announcements) is not counted.
        size_t step = 0;
        // The warm-up is a tenth of the run, at most a quarter second. At 48000 Hz, 480000 samples
        // give min(48000, 12000) = 12000.
        int64_t warm = std::min<int64_t>(samples / 10, static_cast<int64_t>(rate / 4));
        RunTo(patch, warm, step);
        // Counters are reset after the warm-up, so module figures cover only the timed span.
        for (auto& inst : engine.Instances()) {
            inst->process_ns = 0;
            inst->process_calls = 0;
        }
        engine.timing = true;
        auto t0 = Clock::now();
        // The target is offset by the warm-up, so exactly `samples` samples are measured.
        RunTo(patch, warm + samples, step);
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        engine.timing = false;

        double per = 1.0 / static_cast<double>(samples);
        double modules_ns = 0.0;
        std::vector<std::pair<std::string, double>> run;
        // Audio seconds over wall seconds: 10 s rendered in 0.5 s gives 20x. The floor on wall
        // avoids dividing by zero.
        run.push_back({"realtime factor", static_cast<double>(samples) / rate / std::max(wall, 1e-12)});
        for (auto& inst : engine.Instances()) {
            run.push_back({"module " + inst->Name(), static_cast<double>(inst->process_ns) * per});
            modules_ns += static_cast<double>(inst->process_ns);
        }
        run.push_back({"host sources", static_cast<double>(source_ns) * per});
        // Whatever wall time neither the modules nor the sources account for.
        run.push_back({"host scheduling", (wall * 1e9 - modules_ns - static_cast<double>(source_ns)) * per});
        if (rep == 0) {
            for (const auto& [name, v] : run) {
                Figure f{name, "", name == "realtime factor" ? "x realtime" : "ns/sample", {}};
                // Strips "module " (7 characters) to look the instance up again and show its
                // library's name.
                if (name.starts_with("module ")) f.detail = engine.Find(name.substr(7))->Lib().Name();
                if (name == "host sources") f.detail = "generators and WAV files feeding inputs";
                if (name == "host scheduling") f.detail = "events, buffers, the rest of the wall time";
                figures.push_back(f);
            }
        }
        // Later repetitions append by index, which relies on each repetition listing the instances
        // in the same order as the first.
        for (size_t i = 0; i < run.size(); ++i) figures[i].values.push_back(run[i].second);
    }

    // NaN: the figure is not in the baseline; infinity: the baseline's is zero.
    auto ratio = [&](const Figure& f) -> double {
        auto it = baseline.find(f.name);
        if (it == baseline.end()) return NAN;
        return it->second > 0.0 ? f.Median() / it->second : INFINITY;
    };
    if (opt.json) {
        nlohmann::json j;
        j["patch"] = patchPath;
        j["sample_rate"] = rate;
        j["block_size"] = block;
        j["seconds"] = seconds;
        j["repeat"] = opt.repeat;
        j["figures"] = nlohmann::json::array();
        for (const Figure& f : figures) {
            nlohmann::json e{{"name", f.name}, {"detail", f.detail}, {"unit", f.unit},
                             {"min", f.Min()}, {"median", f.Median()}, {"max", f.Max()}};
            // Only finite ratios are written, so a figure missing from the baseline, or one with a
            // zero baseline, leaves the field out.
            if (!baseline.empty() && std::isfinite(ratio(f))) e["ratio_to_baseline"] = ratio(f);
            j["figures"].push_back(e);
        }
        out << j.dump(2) << "\n";
        return 0;
    }
    char line[512];
    // Fixed-width columns. snprintf cuts a line longer than the 512-byte buffer.
    std::snprintf(line, sizeof line, "patch %s: %.0f Hz, block %d, %.2f s of audio per repetition, %d repetitions\n",
                  patchPath.c_str(), rate, block, seconds, opt.repeat);
    out << line;
    std::snprintf(line, sizeof line, "%-24s %-40s %12s %12s %12s %-10s%s\n", "figure", "", "min", "median", "max", "unit",
                  baseline.empty() ? "" : "  median / baseline");
    out << line;
    for (const Figure& f : figures) {
        std::snprintf(line, sizeof line, "%-24s %-40s %12.3f %12.3f %12.3f %-10s", f.name.c_str(), f.detail.c_str(),
                      f.Min(), f.Median(), f.Max(), f.unit.c_str());
        out << line;
        if (!baseline.empty()) {
            double r = ratio(f);
            if (std::isnan(r)) {
                out << "  (not in the baseline)";
            } else if (std::isinf(r)) {
                out << "  - (baseline 0)";
            } else {
                std::snprintf(line, sizeof line, "  %.3f", r);
                out << line;
            }
        }
        out << "\n";
    }
    return 0;
}

}  // namespace kvhost
