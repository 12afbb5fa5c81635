// kvhost render: runs a patch offline and writes its outputs as it goes.
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "commands.h"
#include "engine.h"
#include "patch_file.h"
#include "render.h"

namespace kvhost {

namespace {

// Written only by the SIGINT handler. The render polls it through settings.stop. A volatile
// sig_atomic_t is the type a handler may safely write.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnInterrupt(int) { g_stop = 1; }

// The rewritten progress line is shown only on a terminal, so redirected stderr does not fill up
// with carriage-return rewrites.
bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// One line, rewritten in place: position, speed and time left.
class ProgressLine {
public:
    explicit ProgressLine(double rate) : m_rate(rate), m_t0(std::chrono::steady_clock::now()) {}
    // Position and length are converted from samples to seconds. At 48000 Hz, 96000 of 480000
    // samples after 1 s of wall time gives 2 of 10 s, 20%, 2x realtime and 4 s left. The max with
    // 1e-9 avoids a division by zero for a zero length.
    void Show(int64_t done, int64_t total) {
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t0).count();
        double pos = static_cast<double>(done) / m_rate, len = static_cast<double>(total) / m_rate;
        double speed = wall > 0.0 ? pos / wall : 0.0;
        double left = speed > 0.0 ? (len - pos) / speed : 0.0;
        std::fprintf(stderr, "\rrendering %.1f / %.1f s (%3d%%), %.1fx realtime, %.0f s left   ", pos, len,
                     static_cast<int>(100.0 * pos / std::max(len, 1e-9)), speed, left);
        // A finished render ends its own line. An interrupted one relies on End.
        if (done >= total) std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }
    void End() { std::fprintf(stderr, "\n"); }

private:
    double m_rate;
    std::chrono::steady_clock::time_point m_t0;
};

struct RenderArgs {
    std::string patch_path;
    PatchOptions opt;
    std::string save_path;
    OutputArgs output;
    // Held as a double so CheckOptionValue can reject a fractional block size before the value is
    // converted to int.
    double block_size = 0.0;
    // The option handles are kept so that count() can tell which overrides were actually given.
    // Only those are range-checked.
    CLI::Option* sample_rate_opt = nullptr;
    CLI::Option* block_size_opt = nullptr;
    CLI::Option* length_opt = nullptr;
};

// The overrides meet the ranges of the patch keys they stand for.
bool CheckOverrides(RenderArgs& a, std::string& error) {
    if (a.sample_rate_opt->count() &&
        !CheckOptionValue("--sample-rate", "patch", "sample_rate", a.opt.sample_rate, error))
        return false;
    if (a.block_size_opt->count()) {
        if (!CheckOptionValue("--block-size", "patch", "block_size", a.block_size, error)) return false;
        // Converted only after the check has proved the value whole and in range.
        a.opt.block_size = static_cast<int>(a.block_size);
    }
    if (a.length_opt->count() && !CheckOptionValue("--length", "patch", "length", a.opt.length, error)) return false;
    return true;
}

}  // namespace

void OutputArgs::Add(CLI::App* sub) {
    sub->add_option("--format", format, "WAV and FLAC samples: 16, 24 or float (default: float WAV, 24-bit FLAC)");
    // normalize_given records that the option appeared, since every value, 0 included, is
    // meaningful.
    sub->add_option_function<double>("--normalize", [this](const double& v) { normalize = v; normalize_given = true; },
                                     "scale WAV and FLAC outputs to this peak in dBFS (e.g. -1)");
}

bool OutputArgs::Into(OutputSettings& settings) const {
    if (!format.empty() && !ParseSampleFormat(format, settings.format)) {
        std::fprintf(stderr, "kvhost: --format is 16, 24 or float, not '%s'\n", format.c_str());
        return false;
    }
    if (normalize_given) {
        // The negated form also rejects NaN. Accepted peaks lie above -200 and at most 0 dBFS.
        if (!(normalize <= 0.0 && normalize > -200.0)) {
            std::fprintf(stderr, "kvhost: --normalize takes a peak in dBFS, at most 0 (e.g. -1)\n");
            return false;
        }
        settings.normalize_db = normalize;
    }
    return true;
}

// Prints the patch warnings, renders with a progress line when stderr is a terminal, and catches
// Ctrl-C for the length of the render only. Returns 1 on error, 130 when interrupted and 0
// otherwise.
int RunAndReport(LoadedPatch& patch, RenderSettings settings) {
    std::string error;
    bool ok;
    for (const std::string& w : patch.warnings) std::fprintf(stderr, "kvhost: warning: %s\n", w.c_str());
    double rate = patch.engine->SampleRate();
    std::unique_ptr<ProgressLine> line;
    if (StderrIsTerminal()) {
        line = std::make_unique<ProgressLine>(rate);
        // The lambda holds line by reference. line lives until this function returns, and so does
        // the local copy of settings that holds the callback.
        settings.progress = [&line](int64_t done, int64_t total) { line->Show(done, total); };
    }
    // Cleared first, so an interrupt left over from an earlier render does not stop this one at
    // once.
    g_stop = 0;
    settings.stop = &g_stop;
    // The previous handler is restored right after the render, so Ctrl-C at any other time keeps
    // its usual effect.
    auto previous = std::signal(SIGINT, OnInterrupt);
    RenderResult result;
    ok = RenderStreaming(patch, settings, result, error);
    std::signal(SIGINT, previous);
    // Only a stopped render needs the closing newline, because Show ends the line itself once done
    // reaches total.
    if (line && result.stopped) line->End();
    // The output statistics are printed before the error test, so the files written before a
    // failure are still described.
    for (const auto& [file, stats] : result.outputs) std::printf("%s\n", DescribeStats(file, stats, rate).c_str());
    if (!ok) {
        std::fprintf(stderr, "kvhost: %s\n", error.c_str());
        return 1;
    }
    if (result.stopped) {
        std::fprintf(stderr, "kvhost: interrupted after %.3f s of %.3f s; the files hold what was rendered\n",
                     static_cast<double>(result.rendered) / rate, static_cast<double>(patch.length) / rate);
        // 130 follows the shell convention of 128 plus the signal number, and SIGINT is 2.
        return 130;
    }
    return 0;
}

namespace {

int Render(RenderArgs& a) {
    PatchOptions& opt = a.opt;
    RenderSettings settings;
    if (!a.output.Into(settings.output)) return 1;
    LoadedPatch patch;
    std::string error;
    if (!opt.out_dir.empty()) {
        std::error_code ec;
        // create_directories reports no error for a folder that already exists, so only a real
        // failure stops the render.
        std::filesystem::create_directories(opt.out_dir, ec);  // a new folder for the outputs is fine
        if (ec) {
            std::fprintf(stderr, "kvhost: cannot make the output folder '%s': %s\n", opt.out_dir.c_str(), ec.message().c_str());
            return 1;
        }
    }
    // With no patch path, the built-in demo patch is rendered and its description printed.
    bool ok = a.patch_path.empty() ? LoadPatchText(DemoPatch(), opt, patch, error)
                                   : LoadPatchFile(a.patch_path, opt, patch, error);
    if (!ok) {
        std::fprintf(stderr, "kvhost: %s\n", error.c_str());
        return 1;
    }
    if (a.patch_path.empty()) std::printf("%s\n", DemoDescription());
    int code = RunAndReport(patch, settings);
    if (code != 0) return code;
    // The patch is saved only after a successful, uninterrupted render, so it holds the final
    // values of its stored pins.
    if (!a.save_path.empty()) {
        if (!SavePatch(patch, a.save_path, error)) {
            std::fprintf(stderr, "kvhost: %s\n", error.c_str());
            return 1;
        }
        std::printf("wrote %s\n", a.save_path.c_str());
    }
    return 0;
}

}  // namespace

void AddRenderCommand(CLI::App& app, Cli& cli) {
    auto a = std::make_shared<RenderArgs>();
    auto* sub = app.add_subcommand("render", "run a patch offline and write its outputs (no patch: the demo)");
    sub->add_option("patch", a->patch_path, "patch file (JSON)");
    a->sample_rate_opt = sub->add_option("--sample-rate", a->opt.sample_rate, "override the sample rate (Hz)");
    a->block_size_opt = sub->add_option("--block-size", a->block_size, "override the block size");
    a->length_opt = sub->add_option("--length", a->opt.length, "override the length in seconds");
    sub->add_option("--out-dir", a->opt.out_dir, "folder for relative output files");
    sub->add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    sub->add_option("--save-patch", a->save_path,
                    "after the render, write the patch with the final values of its patch-stored pins");
    a->output.Add(sub);
    sub->callback([&cli, a] {
        std::string error;
        // Override errors exit with 2, as usage errors do, before any patch is loaded.
        if (!CheckOverrides(*a, error)) {
            std::fprintf(stderr, "kvhost: %s\n", error.c_str());
            cli.exit_code = 2;
            return;
        }
        a->opt.plugin_dir = cli.plugin_dir;
        cli.exit_code = Render(*a);
    });
}

}  // namespace kvhost
