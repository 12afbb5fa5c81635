// kvhost validate: stresses deliverables, one line per check.
#include <cstdio>
#include <iostream>
#include <memory>

#include "cli.h"
#include "validate.h"

namespace kvhost {

namespace {

// Arguments of one validate run, filled in by the parser and read by the callback. seed_given
// tells an explicit --seed, even --seed 0, apart from no seed at all, so Validate knows whether to
// draw a fresh one.
struct ValidateArgs {
    std::vector<std::string> deliverables;
    ValidateOptions opt;
    bool seed_given = false;
    bool list = false;
};

// Returns the exit code: 0 after --list, 2 when no deliverable is named, 1 when a name can't be
// resolved, otherwise what PrintValidation returns. Every name is resolved before any validation
// starts, so one bad name ends the run before any child process is started.
int Validate(ValidateArgs& a, const std::string& plugin_dir) {
    if (a.list) {
        for (const std::string& c : ValidationChecks()) std::cout << c << "\n";
        return 0;
    }
    if (a.deliverables.empty()) {
        std::fprintf(stderr, "kvhost validate: name at least one deliverable (or --list the checks)\n");
        return 2;
    }
    // The seed is set once, after the early returns, so every deliverable in the run shares it and
    // a failure line can be replayed with it.
    if (!a.seed_given) a.opt.seed = FreshSeed();
    std::vector<std::string> paths;
    for (const std::string& d : a.deliverables) {
        std::string path, error;
        if (!FindDeliverable(d, plugin_dir, path, error)) {
            std::fprintf(stderr, "kvhost: %s\n", error.c_str());
            return 1;
        }
        paths.push_back(path);
    }
    return PrintValidation(ValidateDeliverables(paths, a.opt), a.opt, std::cout);
}

}  // namespace

void AddValidateCommand(CLI::App& app, Cli& cli) {
    // Shared so that the option lambdas and the callback, which run after this function has
    // returned, all reach the same arguments.
    auto a = std::make_shared<ValidateArgs>();
    auto* sub = app.add_subcommand("validate", "stress deliverables; one line per check, non-zero exit on failure");
    sub->add_option("deliverables", a->deliverables, "paths or deliverable names");
    sub->add_flag("--list", a->list, "print the names of the checks and stop");
    sub->add_option("--only", a->opt.only,
                    "run only the checks whose names contain this text (repeatable; loading always runs)")
        ->allow_extra_args(false);
    // A plain option could not tell --seed 0 from the default 0, so this lambda also sets
    // seed_given.
    sub->add_option_function<uint64_t>("--seed", [a](const uint64_t& v) { a->opt.seed = v; a->seed_given = true; },
                                       "seed of every random choice (printed with each failure)");
    sub->add_flag("--json", a->opt.json, "print the results as JSON");
    sub->add_flag("--quick", a->opt.quick, "shorter sessions");
    sub->add_option("--timeout", a->opt.timeout_seconds, "seconds allowed per deliverable (default 60)");
    sub->add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    // cli is captured by reference and must outlive parsing; plugin_dir may have been set by
    // --plugins just above.
    sub->callback([&cli, a] { cli.exit_code = Validate(*a, cli.plugin_dir); });
}

}  // namespace kvhost
