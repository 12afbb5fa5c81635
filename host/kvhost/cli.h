// The `kvhost` command line: each command registers its options on the
// application and runs from its own file.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "patch_file.h"
#include "render.h"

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

// A deliverable given by path (taken as given), or by name in the plug-in
// folder ("X" or "X.so"). False with a one-line `error` that lists the
// installed names closest to a name that is not installed.
bool FindDeliverable(const std::string& arg, const std::string& dir, std::string& path, std::string& error);

// Checks a number given for a command-line option against the range of the
// patch key it overrides. False with a one-line `error` naming the option.
bool CheckOptionValue(const char* option, const char* section, const char* key, double value, std::string& error);

// --format and --normalize, shared by the commands that write audio files.
struct OutputArgs {
    std::string format;
    double normalize = 0.0;
    bool normalize_given = false;
    void Add(CLI::App* sub);  // binds to this, which must outlive the parse
    // False (message printed) when an option makes no sense.
    bool Into(OutputSettings& settings) const;
};

// Renders a loaded patch: a progress line on a terminal, Ctrl-C stops with
// valid files, then one summary line per output. Returns the exit code.
int RunAndReport(LoadedPatch& patch, RenderSettings settings);

// Each adds its subcommand; its callback runs the command and sets cli.exit_code.
void AddListCommand(CLI::App& app, Cli& cli);
void AddInfoCommand(CLI::App& app, Cli& cli);
void AddApplyCommand(CLI::App& app, Cli& cli);
void AddPlotCommand(CLI::App& app, Cli& cli);
void AddRenderCommand(CLI::App& app, Cli& cli);
void AddValidateCommand(CLI::App& app, Cli& cli);
void AddBenchCommand(CLI::App& app, Cli& cli);
void AddPatchFormatCommand(CLI::App& app, Cli& cli);
void AddLv2Command(CLI::App& app, Cli& cli);  // not in the Windows builds

// Before parsing: a first word that is no command gets one line naming the
// nearest command, and exit code 2. Returns -1 when all is well.
int CheckCommandWord(CLI::App& app, int argc, char** argv);

// A parse error as one line; an option no command knows names the nearest
// one that exists.
std::string ExplainParseError(CLI::App& app, int argc, char** argv, const CLI::ParseError& e);

}  // namespace kvhost
