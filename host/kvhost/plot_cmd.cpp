// kvhost plot: a PNG of a WAV file, or of a patch's first audio output after
// rendering it: waveform, spectrum and spectrogram.
#if KV_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <cstdio>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "commands.h"
#include "plot.h"
#include "wav_file.h"

namespace kvhost {

namespace {

// Filled in by the options of AddPlotCommand. A channel of -1 means all channels mixed. The patch
// options are used only when the input is a patch.
struct PlotArgs {
    std::string input;
    std::string output;
    int channel = -1;
    PatchOptions opt;
};

// The samples of one channel, or of all channels mixed (channel < 0).
bool ReadMono(const std::string& path, int channel, std::vector<float>& out, double& rate, std::string& error) {
    std::vector<float> data;
    int channels = 0;
#if KV_HAVE_SNDFILE
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        error = "cannot read '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    // The buffer is interleaved, frames times channels floats, with each frame's channel values
    // side by side.
    data.resize(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    channels = info.channels;
    rate = info.samplerate;
#else
    WavData w;
    if (!ReadWav(path, w, error)) return false;
    data = std::move(w.samples);
    channels = w.channels;
    rate = w.sample_rate;
#endif
    // A negative channel passes this test and selects the mix below. Channels count from 0, so a
    // channel equal to the count is already out of range.
    if (channel >= channels) {
        error = "'" + path + "' has " + std::to_string(channels) + " channels; there is no channel " + std::to_string(channel);
        return false;
    }
    // The test guards against a channel count of zero, which would divide by zero. Integer
    // division drops any trailing partial frame.
    size_t frames = channels ? data.size() / channels : 0;
    out.assign(frames, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
        if (channel >= 0) {
            out[i] = data[i * channels + channel];
        } else {
            // The mix is the mean of the channels, summed in double: left 0.5 and right -0.1 give
            // 0.2, so full-scale channels mix to at most full scale.
            double sum = 0.0;
            for (int c = 0; c < channels; ++c) sum += data[i * channels + c];
            out[i] = static_cast<float>(sum / channels);
        }
    }
    return true;
}

// Prints the message with the program prefix and gives exit code 1.
int Fail(const std::string& what) {
    std::fprintf(stderr, "kvhost: %s\n", what.c_str());
    return 1;
}

int Plot(PlotArgs& a) {
    std::string audio = a.input, error;
    // The input counts as a patch only when OutputFormat does not take it for audio and it ends in
    // .json. The size test needs at least one character before the suffix.
    if (OutputFormat(a.input).empty() && a.input.size() > 5 && a.input.ends_with(".json")) {
        LoadedPatch patch;
        if (!LoadPatchFile(a.input, a.opt, patch, error)) return Fail(error);
        audio.clear();
        // The first wav or flac output in patch order is plotted. The other outputs are rendered
        // but not shown.
        for (const PatchOutput& o : patch.outputs) {
            std::string fmt = OutputFormat(o.file);
            if (fmt == "wav" || fmt == "flac") {
                audio = o.file;
                break;
            }
        }
        if (audio.empty()) return Fail(a.input + " has no .wav or .flac output to plot");
        // The patch is rendered before reading, so the file read below holds this render. A
        // nonzero code, 1 on error or 130 on interrupt, is passed on unchanged.
        int code = RunAndReport(patch, RenderSettings());
        if (code != 0) return code;
    }
    std::vector<float> mono;
    double rate = 0.0;
    if (!ReadMono(audio, a.channel, mono, rate, error)) return Fail(error);
    // The default PNG sits beside the audio, with its extension replaced: out/tone.wav gives
    // out/tone.png.
    std::string png = a.output.empty() ? std::filesystem::path(audio).replace_extension(".png").string() : a.output;
    // Analysed kPlotColumns wide, so each waveform column maps to one pixel column of the panels.
    SignalPicture pic = Analyse(mono, rate, kPlotColumns);
    std::string title = std::filesystem::path(audio).filename().string() +
                        (a.channel >= 0 ? ", CHANNEL " + std::to_string(a.channel) : std::string(", CHANNELS MIXED"));
    if (!WritePicturePng(pic, title, png, error)) return Fail(error);
    std::printf("wrote %s (waveform, spectrum and spectrogram of %s; spectrum peak at %.1f Hz)\n", png.c_str(),
                audio.c_str(), PeakFrequency(pic));
    return 0;
}

}  // namespace

void AddPlotCommand(CLI::App& app, Cli& cli) {
    // Shared so the callback keeps the arguments alive after this function returns. The options
    // write into its fields during parsing.
    auto a = std::make_shared<PlotArgs>();
    auto* sub = app.add_subcommand("plot", "PNG of a WAV file or of a patch's first audio output (rendered first): "
                                           "waveform, spectrum in dB on a log frequency axis, spectrogram");
    sub->add_option("input", a->input, "a .wav/.flac file or a patch (.json)")->required();
    sub->add_option("-o,--output", a->output, "the PNG (default: beside the audio file, .png)");
    sub->add_option("--channel", a->channel, "plot this channel (from 0) instead of all channels mixed");
    sub->add_option("--out-dir", a->opt.out_dir, "patches: folder for relative output files");
    sub->add_option("--plugins", cli.plugin_dir, "folder of the deliverables");
    // Runs after parsing. The plugin folder is copied here because --plugins writes into cli, not
    // into the patch options.
    sub->callback([&cli, a] {
        a->opt.plugin_dir = cli.plugin_dir;
        cli.exit_code = Plot(*a);
    });
}

}  // namespace kvhost
