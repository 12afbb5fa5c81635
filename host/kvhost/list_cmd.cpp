// kvhost list: every deliverable in the plug-in folder, one line each.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "cli.h"
#include "describe.h"

namespace kvhost {

namespace {

// Describes each library file in the folder in sorted order. It prints one text line per file, or
// a single JSON array at the end. A file that fails to describe is reported on stderr and skipped,
// and any such failure makes the exit code 1.
int List(const std::string& dir, bool json) {
    std::error_code ec;
    std::vector<std::string> files;
#if defined(_WIN32)
    const std::string ext = ".dll";
#else
    const std::string ext = ".so";
#endif
    // Passing an error code means a folder that cannot be opened leaves the loop empty and sets
    // ec, instead of throwing. The extension must match exactly.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ext) files.push_back(e.path().string());
    if (ec) {
        std::fprintf(stderr, "kvhost: cannot read the plug-in folder '%s': %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    // Sorting by path keeps the output order the same from run to run.
    std::sort(files.begin(), files.end());
    nlohmann::json all = nlohmann::json::array();
    int failed = 0;
    for (const std::string& f : files) {
        nlohmann::json d;
        std::string error;
        if (!DescribeDeliverable(f, d, error)) {
            std::fprintf(stderr, "kvhost: %s: %s\n", f.c_str(), error.c_str());
            ++failed;
            continue;
        }
        std::string about = FirstLine(d["about"].get<std::string>());
        if (json) {
            all.push_back({{"name", d["name"]}, {"id", d["id"]}, {"about", about}, {"file", f}});
        } else {
            std::printf("%-34s %-38s %s\n", d["name"].get<std::string>().c_str(), d["id"].get<std::string>().c_str(),
                        about.c_str());
        }
    }
    if (json) std::cout << all.dump(2) << "\n";
    return failed ? 1 : 0;
}

}  // namespace

void AddListCommand(CLI::App& app, Cli& cli) {
    // Held by shared pointer so the flag lives until the callback reads it at parse time.
    auto json = std::make_shared<bool>(false);
    auto* sub = app.add_subcommand("list", "every deliverable in the plug-in folder: name, id, first line of its about text");
    sub->add_flag("--json", *json, "as JSON");
    sub->add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    sub->callback([&cli, json] { cli.exit_code = List(cli.plugin_dir, *json); });
}

}  // namespace kvhost
