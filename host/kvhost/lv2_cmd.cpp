// kvhost lv2 <descriptor>: the Turtle files of an LV2 bundle, from the pin
// descriptions of the deliverables its descriptor names.
#include <cstdio>
#include <memory>

#include "bundle.h"
#include "cli.h"

namespace kvhost {

namespace {

struct Lv2Args {
    std::string descriptor;
    std::string plugins;
    std::string out_dir;
};

// Loads the bundle from its descriptor and writes the Turtle files into --out-dir, or else the
// bundle's own folder. It then prints where they went and the port count. Either failing step
// prints its error and returns exit code 1.
int Lv2Turtle(const Lv2Args& a) {
    kvlv2::Bundle bundle;
    std::string error;
    if (!kvlv2::LoadBundle(a.descriptor, a.plugins, 48000.0, 64, bundle, error)) {
        std::fprintf(stderr, "kvhost: %s\n", error.c_str());
        return 1;
    }
    // An empty --out-dir falls back to bundle.dir, which LoadBundle fills.
    std::string dir = a.out_dir.empty() ? bundle.dir : a.out_dir;
    if (!kvlv2::WriteTurtle(bundle, dir, "korvane_lv2.so", error)) {
        std::fprintf(stderr, "kvhost: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s/manifest.ttl and %s/korvane_lv2.ttl (%zu ports)\n", dir.c_str(), dir.c_str(),
                bundle.ports.size());
    return 0;
}

}  // namespace

void AddLv2Command(CLI::App& app, Cli& cli) {
    // Shared so the parsed arguments outlive this function until CLI11 runs the callback during
    // parse.
    auto a = std::make_shared<Lv2Args>();
    auto* sub = app.add_subcommand("lv2", "write the Turtle files of an LV2 bundle from its descriptor");
    sub->add_option("descriptor", a->descriptor, "the bundle's descriptor (bundle.json)")->required();
    sub->add_option("--plugins", a->plugins, "folder of the deliverables (default: the descriptor's folder)");
    sub->add_option("--out-dir", a->out_dir, "folder for the Turtle files (default: the descriptor's folder)");
    sub->callback([&cli, a] { cli.exit_code = Lv2Turtle(*a); });
}

}  // namespace kvhost
