// kvhost apply: one module over audio files without writing a patch. The
// channels of the input files feed the module's stream inputs in pin order
// (those not set with -c), its stream outputs go to the output file.
#if KV_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "describe.h"
#include "wav_file.h"

namespace kvhost {

namespace {

// Option values filled in by the parser. A sample_rate of 0 and a length of -1 mean the option was
// not given; controls holds the raw Pin=value texts.
struct ApplyArgs {
    std::string deliverable;
    std::vector<std::string> inputs;
    std::string output;
    std::vector<std::string> controls;
    double sample_rate = 0.0;
    double length = -1.0;
    int block_size = 64;
    OutputArgs out;
};

// Reads the rate, channel count and frame count of an input. With libsndfile, only the header is
// opened and the file is closed at once. Without it, the whole WAV is decoded and the samples are
// discarded.
bool Probe(const std::string& path, int& rate, int& channels, int64_t& frames, std::string& error) {
#if KV_HAVE_SNDFILE
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        error = "cannot read '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    sf_close(f);
    rate = info.samplerate;
    channels = info.channels;
    frames = info.frames;
#else
    WavData w;
    if (!ReadWav(path, w, error)) return false;
    rate = w.sample_rate;
    channels = w.channels;
    frames = w.frames;
#endif
    return true;
}

// Prints the message on standard error with the kvhost prefix and gives exit code 1.
int Fail(const std::string& what) {
    std::fprintf(stderr, "kvhost: %s\n", what.c_str());
    return 1;
}

int Apply(const ApplyArgs& a, std::string plugin_dir) {
    // A deliverable given by path loads from its own folder.
    std::string path, error;
    // Resolves the name or path to the deliverable's file, then reads its description. The pins
    // list in that description drives all the wiring below.
    if (!FindDeliverable(a.deliverable, plugin_dir, path, error)) return Fail(error);
    nlohmann::json info;
    if (!DescribeDeliverable(path, info, error)) return Fail(error);
    std::filesystem::path p(path);
    // The deliverable's own folder replaces the plugin folder, and the file stem becomes the
    // plugin name the patch refers to.
    plugin_dir = p.parent_path().string();
    std::string plugin = p.stem().string();

    nlohmann::json patch;
    patch["block_size"] = a.block_size;
    // Builds a one-module patch. The module is named m, so its pins are addressed as m.<pin> in
    // sources and outputs.
    nlohmann::json module{{"name", "m"}, {"plugin", plugin}, {"pins", nlohmann::json::object()}};
    std::vector<std::string> set;
    for (const std::string& c : a.controls) {
        size_t eq = c.find('=');
        // Splits at the first '=', so the value may itself contain '='. An empty pin name is
        // refused.
        if (eq == std::string::npos || eq == 0) return Fail("-c takes Pin=value, not '" + c + "'");
        std::string name = c.substr(0, eq), value = c.substr(eq + 1);
        char* end = nullptr;
        double num = std::strtod(value.c_str(), &end);
        // The value counts as a number only if strtod consumes all of it: "0.5" and "1e3" become
        // numbers, while "Saw" or an empty value stays a string.
        bool number = !value.empty() && *end == '\0';
        module["pins"][name] = number ? nlohmann::json(num) : nlohmann::json(value);
        set.push_back(name);
    }
    patch["modules"] = nlohmann::json::array({module});

    std::vector<std::string> stream_in, stream_out;
    for (const auto& pin : info["pins"]) {
        // Only stream pins with a DSP index take part. Inputs given a value with -c are left out
        // of the automatic wiring.
        if (pin["type"] != "stream" || pin["dsp_index"].is_null()) continue;
        std::string name = pin["name"];
        if (pin["direction"] == "out") stream_out.push_back("m." + name);
        else if (std::find(set.begin(), set.end(), name) == set.end()) stream_in.push_back(name);
    }
    if (stream_out.empty()) return Fail(info["name"].get<std::string>() + " has no stream output to write");

    // Inputs: every channel of every file, in order, onto the free stream inputs.
    int rate = 0;
    int64_t frames = 0;
    size_t next = 0;
    patch["sources"] = nlohmann::json::object();
    for (const std::string& in : a.inputs) {
        int r = 0, ch = 0;
        int64_t n = 0;
        if (!Probe(in, r, ch, n, error)) return Fail(error);
        // The first file fixes the rate, and every later file must match it. frames ends up as the
        // longest file's length.
        if (rate == 0) rate = r;
        if (r != rate) return Fail("'" + in + "' is at " + std::to_string(r) + " Hz, the first input at " + std::to_string(rate) + " Hz");
        frames = std::max(frames, n);
        // Channels fill the free stream inputs in order across files. With a stereo file then a
        // mono file over inputs A, B and C, channels 0 and 1 of the first feed A and B, and the
        // second feeds C. Inputs past the last channel get no source.
        for (int c = 0; c < ch; ++c, ++next) {
            if (next >= stream_in.size())
                return Fail("the inputs have more channels than " + info["name"].get<std::string>() +
                            " has free stream inputs (" + std::to_string(stream_in.size()) + ")");
            patch["sources"]["m." + stream_in[next]] = {{"type", "wav"}, {"file", std::filesystem::absolute(in).string()}, {"channel", c}};
        }
    }
    if (a.sample_rate > 0.0) {
        // An explicit rate must agree with the inputs. With no inputs it stands alone, and with
        // neither the patch runs at 48000 Hz.
        if (rate && a.sample_rate != rate) return Fail("--sample-rate differs from the inputs' " + std::to_string(rate) + " Hz");
        patch["sample_rate"] = a.sample_rate;
    } else {
        patch["sample_rate"] = rate ? rate : 48000;
    }
    // --length in seconds takes precedence. Otherwise the run lasts the longest input, counted in
    // samples.
    if (a.length >= 0.0) patch["length"] = a.length;
    else if (!a.inputs.empty()) patch["samples"] = frames;
    else return Fail("without an input file, give the --length in seconds");
    // Every stream output goes to the one output file, in pin order.
    patch["outputs"] = nlohmann::json::array({{{"file", a.output}, {"pins", stream_out}}});

    RenderSettings settings;
    // The output options are checked before loading; if they are rejected, the exit code is 1.
    if (!a.out.Into(settings.output)) return 1;
    PatchOptions opt;
    opt.plugin_dir = plugin_dir;
    LoadedPatch loaded;
    // The built patch goes through the same text loader as a patch file, then is rendered and
    // reported.
    if (!LoadPatchText(patch.dump(), opt, loaded, error)) return Fail(error);
    return RunAndReport(loaded, settings);
}

}  // namespace

void AddApplyCommand(CLI::App& app, Cli& cli) {
    // Shared ownership keeps the argument block alive inside the callback, which runs after
    // parsing, once this function has returned.
    auto a = std::make_shared<ApplyArgs>();
    auto* sub = app.add_subcommand("apply", "run one module over audio files: input channels feed its stream inputs "
                                            "in pin order, its stream outputs go to one file");
    sub->add_option("deliverable", a->deliverable, "path or deliverable name")->required();
    sub->add_option("-i,--input", a->inputs, "input audio file (repeatable; channels in order)");
    sub->add_option("-o,--output", a->output, "output file (.wav, .flac, .f32 or .csv)")->required();
    sub->add_option("-c,--control", a->controls, "Pin=value: a number (volts for streams) or a list item");
    sub->add_option("--sample-rate", a->sample_rate, "without inputs: the sample rate (default 48000)");
    sub->add_option("--length", a->length, "seconds to render (default: the longest input)");
    sub->add_option("--block-size", a->block_size, "block size (default 64)");
    // --plugins writes into the shared Cli. Its value at callback time is passed by value, so
    // Apply's replacement of it stays local.
    sub->add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    a->out.Add(sub);
    sub->callback([&cli, a] { cli.exit_code = Apply(*a, cli.plugin_dir); });
}

}  // namespace kvhost
