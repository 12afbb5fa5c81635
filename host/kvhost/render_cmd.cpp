// kvhost render: runs a patch offline and writes its outputs.
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "commands.h"
#include "engine.h"
#include "patch_file.h"

namespace kvhost {

namespace {

void ShowProgress(double fraction) {
    std::fprintf(stderr, "\rrendering %3d%%", static_cast<int>(fraction * 100.0));
    if (fraction >= 1.0) std::fprintf(stderr, "\n");
}

int Render(const std::string& patchPath, PatchOptions opt, const std::string& savePath) {
    LoadedPatch patch;
    std::string error;
    if (!opt.out_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(opt.out_dir, ec);  // a new folder for the outputs is fine
        if (ec) {
            std::fprintf(stderr, "kvhost: cannot make the output folder '%s': %s\n", opt.out_dir.c_str(), ec.message().c_str());
            return 1;
        }
    }
    bool ok = patchPath.empty() ? LoadPatchText(DemoPatch(), opt, patch, error)
                                : LoadPatchFile(patchPath, opt, patch, error);
    if (!ok) {
        std::fprintf(stderr, "kvhost: %s\n", error.c_str());
        return 1;
    }
#if defined(_WIN32)
    bool terminal = _isatty(_fileno(stderr)) != 0;
#else
    bool terminal = isatty(STDERR_FILENO) != 0;
#endif
    bool progress = terminal && patch.length > 10 * static_cast<int64_t>(patch.engine->SampleRate());
    if (!RenderPatch(patch, opt, error, progress ? &ShowProgress : nullptr)) {
        std::fprintf(stderr, "kvhost: %s\n", error.c_str());
        return 1;
    }
    for (const PatchOutput& o : patch.outputs) std::printf("wrote %s\n", o.file.c_str());
    if (!savePath.empty()) {
        if (!SavePatch(patch, savePath, error)) {
            std::fprintf(stderr, "kvhost: %s\n", error.c_str());
            return 1;
        }
        std::printf("wrote %s\n", savePath.c_str());
    }
    return 0;
}

struct RenderArgs {
    std::string patch_path;
    PatchOptions opt;
    std::string save_path;
};

}  // namespace

void AddRenderCommand(CLI::App& app, Cli& cli) {
    auto a = std::make_shared<RenderArgs>();
    auto* sub = app.add_subcommand("render", "run a patch offline and write its outputs (no patch: the demo)");
    sub->add_option("patch", a->patch_path, "patch file (JSON)");
    sub->add_option("--sample-rate", a->opt.sample_rate, "override the sample rate");
    sub->add_option("--block-size", a->opt.block_size, "override the block size");
    sub->add_option("--length", a->opt.length, "override the length in seconds");
    sub->add_option("--out-dir", a->opt.out_dir, "folder for relative output files");
    sub->add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    sub->add_option("--save-patch", a->save_path,
                    "after the render, write the patch with the final values of its patch-stored pins");
    sub->callback([&cli, a] {
        a->opt.plugin_dir = cli.plugin_dir;
        cli.exit_code = Render(a->patch_path, a->opt, a->save_path);
    });
}

}  // namespace kvhost
