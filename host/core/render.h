// Rendering a loaded patch with its outputs written as it goes.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "outputs.h"
#include "patch_file.h"

namespace kvhost {

struct RenderSettings {
    OutputSettings output;
    // Keep every captured sample and the whole trace in the engine after the
    // render (tests read them); otherwise both are dropped as the files take them.
    bool keep_captures = false;
    // Called after every stretch with the samples done and the total.
    std::function<void(int64_t done, int64_t total)> progress;
    // When it becomes non-zero the render stops at the end of the current
    // stretch, and the files keep what was rendered.
    const volatile std::sig_atomic_t* stop = nullptr;
};

struct RenderResult {
    int64_t rendered = 0;  // samples
    bool stopped = false;
    std::vector<std::pair<std::string, OutputStats>> outputs;  // file, what it holds
};

// Starts the patch, runs its length in whole blocks and writes its outputs.
bool RenderStreaming(LoadedPatch& patch, const RenderSettings& settings, RenderResult& result, std::string& error);

}  // namespace kvhost
