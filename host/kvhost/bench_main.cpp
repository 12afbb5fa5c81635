// kvhost bench: the command-line side of the benchmark in bench_cmd.cpp.
#include <iostream>
#include <memory>

#include "cli.h"
#include "commands.h"

namespace kvhost {

namespace {

// The positional patch path plus the options, kept together behind one shared pointer for the
// callback.
struct BenchArgs {
    std::string patch;
    BenchOptions opt;
};

}  // namespace

// Registers the bench subcommand. The callback runs after parsing, copies --plugins from the
// shared Cli into the options, and stores RunBench's result as the exit code.
void AddBenchCommand(CLI::App& app, Cli& cli) {
    auto a = std::make_shared<BenchArgs>();
    auto* sub = app.add_subcommand("bench", "realtime factor of a patch, ns per sample of each module, of the host's "
                                            "sources and of its scheduling, with their spread over repetitions");
    sub->add_option("patch", a->patch, "patch file (JSON)")->required();
    sub->add_option("--seconds", a->opt.seconds, "audio seconds to run per repetition (default: the patch length, at least 10)");
    sub->add_option("--repeat", a->opt.repeat, "repetitions, each with a fresh patch (default 5)");
    sub->add_flag("--json", a->opt.json, "print the figures as JSON (for --baseline)");
    sub->add_option("--baseline", a->opt.baseline, "an earlier run's --json output: print each median's ratio to it");
    sub->add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    sub->callback([&cli, a] {
        // Copied here rather than at registration because the parser fills cli.plugin_dir only
        // later.
        a->opt.plugin_dir = cli.plugin_dir;
        cli.exit_code = RunBench(a->patch, a->opt, std::cout);
    });
}

}  // namespace kvhost
