// kvhost patch-format: every key a patch file may hold, with its type, range
// and default, from the table the loader checks patches against.
#include <cstdio>

#include "cli.h"
#include "patch_format.h"

namespace kvhost {

void AddPatchFormatCommand(CLI::App& app, Cli& cli) {
    auto* sub = app.add_subcommand("patch-format", "print every key a patch file may hold");
    sub->callback([&cli] {
        std::fputs(PatchFormatText().c_str(), stdout);
        cli.exit_code = 0;
    });
}

}  // namespace kvhost
