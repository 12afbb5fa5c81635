// The `kvhost` command's own operations beside render: bench and the demo patch.
#pragma once

#include <iosfwd>
#include <string>

namespace kvhost {

struct BenchOptions {
    std::string plugin_dir;
    double seconds = 0.0;  // audio seconds per repetition; 0: the patch length, at least 10 s
    int repeat = 5;        // repetitions, each with a fresh patch
    bool json = false;     // print the figures as JSON
    std::string baseline;  // an earlier --json result: print each figure's ratio to it
};

// Runs the patch without capturing its outputs and prints, as minimum,
// median and maximum over the repetitions, the realtime factor of the whole
// patch, the nanoseconds per sample of each module, of the host's sources and
// of the host's scheduling. Returns the process exit code (2: bad options).
int RunBench(const std::string& patchPath, const BenchOptions& opt, std::ostream& out);

// The patch that `kvhost render` plays when given none, and what it is.
const char* DemoPatch();
const char* DemoDescription();

}  // namespace kvhost
