// kvhost info: properties, about text and pin table of a deliverable, as
// text or as JSON with the same data.
#include <cstdio>
#include <iostream>
#include <memory>

#include "cli.h"
#include "describe.h"

namespace kvhost {

namespace {

struct InfoArgs {
    std::string deliverable;
    bool json = false;
};

// Finds the deliverable and describes it, then prints either the JSON as it is or a text form read
// back from that same JSON, so the two forms cannot disagree. Returns 1 with the error of
// whichever step failed; the || stops at the first failure.
int Info(const InfoArgs& a, const std::string& dir) {
    nlohmann::json d;
    std::string error, path;
    if (!FindDeliverable(a.deliverable, dir, path, error) || !DescribeDeliverable(path, d, error)) {
        std::fprintf(stderr, "kvhost: %s\n", error.c_str());
        return 1;
    }
    if (a.json) {
        std::cout << d.dump(2) << "\n";
        return 0;
    }
    std::printf("name:        %s\n", d["name"].get<std::string>().c_str());
    std::printf("id:          %s\n", d["id"].get<std::string>().c_str());
    std::printf("sdk version: %d\n", d["sdk_version"].get<int>());
    std::printf("gui side:    %s\n", d["gui_side"].get<bool>() ? "yes" : "no");
    std::printf("about:\n");
    std::string about = d["about"];
    size_t start = 0;
    // Each line of the about text gets its own "  | " prefix. An empty about text still prints one
    // such line.
    for (;;) {
        size_t nl = about.find('\n', start);
        std::printf("  | %s\n", about.substr(start, nl == std::string::npos ? std::string::npos : nl - start).c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::printf("pins:\n");
    std::printf("  %3s %3s  %-4s %-6s %-28s %-18s %-14s %s\n", "#", "dsp", "dir", "type", "name", "default", "range",
                "flags, list");
    for (const auto& p : d["pins"]) {
        std::string dsp = p["dsp_index"].is_null() ? "-" : std::to_string(p["dsp_index"].get<int>());
        // A flags value of zero prints nothing here, rather than FlagNames' "-".
        std::string extra = p["flags"].get<int>() ? p["flag_names"].get<std::string>() : "";
        std::string list = p["list"];
        // A choice list longer than 60 characters is cut at the last comma at or before position
        // 56 and then ends with the item count.
        if (list.size() > 60 && p.contains("items"))  // the whole list is in --json
            list = list.substr(0, list.rfind(',', 56)) + ",... (" + std::to_string(p["items"].size()) + " items)";
        // The list is shown only for pins without a range column, because a stream pin's range is
        // already derived from that same list text.
        if (!list.empty() && !p.contains("range")) extra += (extra.empty() ? "" : "  ") + list;
        std::printf("  %3d %3s  %-4s %-6s %-28s %-18s %-14s %s\n", p["index"].get<int>(), dsp.c_str(),
                    p["direction"].get<std::string>().c_str(), p["type"].get<std::string>().c_str(),
                    ("\"" + p["name"].get<std::string>() + "\"").c_str(), p["default_shown"].get<std::string>().c_str(),
                    p.value("range", std::string()).c_str(), extra.c_str());
    }
    return 0;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Cli& cli) {
    // Held by shared pointer so the parsed values outlive this function. CLI11 fills them and runs
    // the callback during parse, after AddInfoCommand has returned.
    auto a = std::make_shared<InfoArgs>();
    auto* sub = app.add_subcommand("info", "properties, about text and pin table of a deliverable");
    sub->add_option("deliverable", a->deliverable, "path or deliverable name")->required();
    sub->add_flag("--json", a->json, "the same data as JSON");
    // Binds to the same cli.plugin_dir as the top-level --plugins, so the folder can be given
    // before or after the command word.
    sub->add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    sub->callback([&cli, a] { cli.exit_code = Info(*a, cli.plugin_dir); });
}

}  // namespace kvhost
