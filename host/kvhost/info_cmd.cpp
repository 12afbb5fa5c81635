// kvhost info: properties, about text and pin table of a deliverable.
#include <cstdio>
#include <memory>

#include "cli.h"
#include "engine.h"
#include "library.h"

namespace kvhost {

namespace {

int Info(const std::string& arg, const std::string& dir) {
    std::string error;
    auto lib = Library::Load(FindDeliverable(arg, dir), error);
    if (!lib) {
        std::fprintf(stderr, "kvhost: %s\n", error.c_str());
        return 1;
    }
    const KVModuleProperties& p = lib->Properties();
    std::printf("name:        %s\n", p.name ? p.name : "");
    std::printf("id:          %s\n", p.id ? p.id : "");
    std::printf("sdk version: %d\n", p.sdkVersion);
    void* gui = lib->Make()(0, 2, nullptr, nullptr);
    std::printf("gui side:    %s\n", gui ? "yes" : "no");
    if (gui) {
        auto* g = static_cast<KVGuiPlugStruct*>(gui);
        g->dispatch(g, GUI_CLOSE, 0, 0, nullptr, 0.0f);
    }
    std::printf("about:\n");
    std::string about = p.about ? p.about : "";
    size_t start = 0;
    for (;;) {
        size_t nl = about.find('\n', start);
        std::printf("  | %s\n", about.substr(start, nl == std::string::npos ? std::string::npos : nl - start).c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    auto* rec = static_cast<KVPlugStruct*>(lib->Make()(0, 1, nullptr, nullptr));
    if (!rec) {
        std::fprintf(stderr, "kvhost: makeModule refused a DSP instance\n");
        return 1;
    }
    std::vector<PinInfo> pins = DescribePins(rec);
    rec->dispatch(rec, DSP_CLOSE, 0, 0, nullptr, 0.0f);
    std::printf("pins:\n");
    std::printf("  %3s %3s  %-5s %-6s %-28s %-10s %-8s %s\n", "#", "dsp", "dir", "type", "name", "default", "flags", "list");
    for (const PinInfo& d : pins) {
        std::string dsp = d.dsp_index >= 0 ? std::to_string(d.dsp_index) : "-";
        std::string def = d.has_default ? "\"" + d.default_text + "\"" : "-";
        std::printf("  %3d %3s  %-5s %-6s %-28s %-10s 0x%-6x %s\n", d.desc_index, dsp.c_str(), DirectionName(d.direction),
                    DatatypeName(d.datatype), ("\"" + d.name + "\"").c_str(), def.c_str(), d.flags, d.list.c_str());
    }
    return 0;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Cli& cli) {
    auto arg = std::make_shared<std::string>();
    auto* sub = app.add_subcommand("info", "properties, about text and pin table of a deliverable");
    sub->add_option("deliverable", *arg, "path or deliverable name")->required();
    sub->callback([&cli, arg] { cli.exit_code = Info(*arg, cli.plugin_dir); });
}

}  // namespace kvhost
