// kvhost: runs Korvane modules without Korvane.
#include <cstdio>

#include <string>
#include <vector>

#include "cli.h"
#include "validate.h"

using namespace kvhost;

int main(int argc, char** argv) {
    // A child process of kvhost validate (started, not forked, on Windows).
    if (argc >= 2 && std::string(argv[1]) == "validate-child")
        return ValidateChild(std::vector<std::string>(argv + 1, argv + argc));
    CLI::App app{"kvhost: loads Korvane modules, renders patches offline"};
    app.require_subcommand(1);
    Cli cli;
    cli.plugin_dir = DefaultPluginDir(argv[0]);
    app.add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    app.set_version_flag("--version", "kvhost " KVHOST_VERSION " (modules SDK 2240)");
    AddListCommand(app, cli);
    AddInfoCommand(app, cli);
    AddApplyCommand(app, cli);
    AddPlotCommand(app, cli);
    AddRenderCommand(app, cli);
    AddValidateCommand(app, cli);
    AddBenchCommand(app, cli);
    AddPatchFormatCommand(app, cli);
#if !defined(_WIN32)
    AddLv2Command(app, cli);
#endif
    if (int code = CheckCommandWord(app, argc, argv); code >= 0) return code;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        // One line: what is wrong, and the nearest option for a misspelt one.
        std::fprintf(stderr, "kvhost: %s\n", ExplainParseError(app, argc, argv, e).c_str());
        return e.get_exit_code();
    }
    return cli.exit_code;
}
