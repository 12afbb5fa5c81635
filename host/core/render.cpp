/*
 * Renders a loaded patch to its output files. One writer per output is opened before the engine
 * starts, so a bad output fails before any processing. The engine then runs in stretches of whole
 * blocks, GUI steps are applied at their samples, and each stretch goes to every writer. Every
 * writer is finished even after a failure or stop, and its file and stats are recorded.
 */
#include "render.h"

#include <algorithm>
#include <memory>

namespace kvhost {

bool RenderStreaming(LoadedPatch& patch, const RenderSettings& settings, RenderResult& result, std::string& error) {
    Engine& eng = *patch.engine;
    std::vector<std::unique_ptr<OutputWriter>> writers;
    for (const PatchOutput& o : patch.outputs) {
        auto w = OutputWriter::Open(eng, o, settings.output, error);
        if (!w) return false;
        writers.push_back(std::move(w));
    }
    if (!eng.Start(error)) return false;
    // Stretches of whole blocks, about 8192 samples: the files follow the
    // render closely, and what waits in memory stays small.
    const int64_t block = eng.BlockSize();
    // Rounds 8192 up to whole blocks: block 64 gives 8192, block 100 gives 8200, block 65536 gives
    // 65536.
    const int64_t stretch = block * std::max<int64_t>(1, (8192 + block - 1) / block);
    int64_t done = 0, capture_base = 0;
    size_t trace_from = 0, step = 0;
    bool ok = true;
    while (ok && done < patch.length) {
        // The stop flag is read only between stretches, so a stop takes effect after at most one
        // stretch.
        if (settings.stop && *settings.stop) {
            result.stopped = true;
            break;
        }
        // The last stretch is cut at the patch length and may end inside a block.
        int64_t end = std::min(done + stretch, patch.length);
        while (eng.Clock() < end) {
            // GUI user changes due now; the run stops at the next one.
            for (; step < patch.gui_steps.size() && patch.gui_steps[step].time <= eng.Clock(); ++step) {
                const GuiStep& g = patch.gui_steps[step];
                eng.GuiPut(*g.inst, g.desc, g.value);
            }
            int64_t n = end - eng.Clock();
            // The run is cut at the next step so its change lands on its own sample.
            if (step < patch.gui_steps.size()) n = std::min(n, patch.gui_steps[step].time - eng.Clock());
            eng.Run(n);
            if (!eng.Fault().empty()) {  // a module kept the host busy past a bound
                error = eng.Fault();
                ok = false;
                break;
            }
        }
        // Once one writer fails, && skips the writers after it.
        for (auto& w : writers) ok = ok && w->Write(eng, capture_base, trace_from, done, end, error);
        done = end;
        // Keeping captures moves trace_from so writers read only new trace entries; otherwise
        // captures and trace are dropped and capture_base marks where the kept data now begins.
        if (settings.keep_captures) {
            trace_from = eng.trace.size();
        } else {
            eng.DropCaptured();
            eng.trace.clear();
            capture_base = done;
        }
        if (settings.progress) settings.progress(done, patch.length);
    }
    for (auto& w : writers) {
        std::string why;
        // Finish runs for every writer, but only the first error is reported.
        if (!w->Finish(why) && ok) {
            ok = false;
            error = why;
        }
        result.outputs.emplace_back(w->File(), w->Stats());
    }
    // Less than the patch length after a stop or failure.
    result.rendered = done;
    return ok;
}

}  // namespace kvhost
