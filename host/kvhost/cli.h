// The `kvhost` command line: each command registers its options on the
// application and runs from its own file.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace kvhost {

// What every command shares: the folder of the deliverables and the exit code
// the command that ran leaves for main.
struct Cli {
    std::string plugin_dir;
    int exit_code = 0;
};

// The folder of the deliverables when neither KV_PLUGIN_PATH nor --plugins
// gives one: ../plugins beside the bin folder of this program.
std::string DefaultPluginDir(const char* argv0);

// A deliverable given by path, or by name in the plug-in folder.
std::string FindDeliverable(const std::string& arg, const std::string& dir);

// Each adds its subcommand; its callback runs the command and sets cli.exit_code.
void AddInfoCommand(CLI::App& app, Cli& cli);
void AddRenderCommand(CLI::App& app, Cli& cli);
void AddValidateCommand(CLI::App& app, Cli& cli);
void AddBenchCommand(CLI::App& app, Cli& cli);

}  // namespace kvhost
