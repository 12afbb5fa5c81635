/*
 * Turns a JSON patch into a ready Engine, renders it and writes its current settings back out.
 * Build checks the patch in a fixed order: rate, block size and length, then modules with their
 * pin settings, connections, sources, automation and outputs. Each stage finds "instance.Pin"
 * labels through ResolvePin against the instances added so far, and the first error stops the load
 * with a message. LoadPatchFile bounds and reads the file, and LoadPatchText parses it and turns
 * JSON exceptions into errors. The LoadedPatch keeps the engine, the libraries, the outputs, the
 * GUI steps and the original text, which SavePatch parses again to write pin values into.
 */
#include "patch_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "data_files.h"
#include "outputs.h"
#include "patch_format.h"
#include "render.h"
#include "sources.h"

namespace kvhost {

namespace {

// An empty folder, an empty name or an absolute name leaves the name as it is: ("patches",
// "in.wav") gives "patches/in.wav", but ("patches", "/tmp/in.wav") stays "/tmp/in.wav".
std::string JoinPath(const std::string& dir, const std::string& file) {
    if (dir.empty() || file.empty() || file[0] == '/') return file;
    return dir + "/" + file;
}

// Splits "instance.Pin Name" at the first dot and finds both; a misspelt
// instance or pin names the nearest one.
bool ResolvePin(Engine& eng, const std::string& label, PatchPin& out, std::string& error) {
    // Only the first dot splits, so pin names may hold dots but instance names may not, which
    // Build enforces: "osc.Gain 1.5" gives instance "osc" and pin "Gain 1.5".
    size_t dot = label.find('.');
    if (dot == std::string::npos) {
        error = "pin '" + label + "' must be written as \"instance.Pin Name\"";
        return false;
    }
    std::string inst_name = label.substr(0, dot), pin_name = label.substr(dot + 1);
    // Only instances added so far can be found, which is why connections, sources and automation
    // are resolved after every module has been added.
    Instance* inst = eng.Find(inst_name);
    if (!inst) {
        std::vector<std::string> names;
        // The suggestion is drawn from every instance name in the engine.
        for (const auto& i : eng.Instances()) names.push_back(i->Name());
        error = "unknown module instance '" + inst_name + "' in '" + label + "'" + DidYouMean(inst_name, names);
        return false;
    }
    int d = inst->FindDescription(pin_name);
    if (d < 0) {
        std::vector<std::string> names;
        for (const PinInfo& p : inst->Descriptions()) names.push_back(p.name);
        error = "unknown pin '" + pin_name + "' on module '" + inst_name + "' (" + inst->Lib().Name() + ")" +
                DidYouMean(pin_name, names);
        return false;
    }
    // `out` is filled only on success; every failure leaves it untouched.
    out.inst = inst;
    out.desc = d;
    out.label = label;
    return true;
}

// A pin setting as the host's number: choices by item text or index, stream
// pins in volts, booleans as 0/1. Numbers must fit the pin's 32-bit variable.
bool SettingValue(const PinInfo& d, const Json& v, const std::string& where, double& out, std::string& error) {
    // This test comes before any type handling, so an address pin refuses every kind of value,
    // booleans and texts included.
    if (CarriesAddress(d.name, d.datatype)) {
        error = where + " carries a table address and takes no value: connect it to the wavetable generator's "
                        "\"" + d.name + "\" output";
        return false;
    }
    // Only choice pins take a text here; a text for any other pin falls through to the "needs a
    // number" error.
    if (d.datatype == DT_CHOICE && v.is_string()) {
        const std::string s = v.get<std::string>();
        // An item written "label=n" has the value n and the items after it
        // count on from n; it is named by its label (or its whole text).
        long value = 0;
        std::vector<std::string> labels;
        // `value` steps with `i`, so after "label=n" the count goes on from n + 1: items "Off",
        // "Low=4", "High" give Off 0, Low 4 and High 5.
        for (size_t i = 0; i < d.items.size(); ++i, ++value) {
            const std::string& item = d.items[i];
            std::string label = item;
            // The last '=' splits, and the whole rest must parse as a number strictly between
            // -32768 and 32768; "Mode=4x" or "A=40000" keeps its whole text as its label and the
            // running count as its value.
            size_t eq = item.rfind('=');
            if (eq != std::string::npos && eq + 1 < item.size()) {
                char* end = nullptr;
                errno = 0;
                long n = std::strtol(item.c_str() + eq + 1, &end, 10);
                if (*end == '\0' && errno == 0 && n > -32768 && n < 32768) {
                    value = n;
                    label = item.substr(0, eq);
                }
            }
            // The first matching item wins, so a repeated label resolves to its earliest item.
            if (label == s || item == s) {
                out = static_cast<double>(value);
                return true;
            }
            labels.push_back(label);
        }
        error = "unknown list item '" + s + "' for " + where + DidYouMean(s, labels) + " (items: " + d.list + ")";
        return false;
    }
    // A boolean returns before the volt scaling below, so true on a stream pin gives the host's
    // 1.0 rather than 0.1.
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1.0 : 0.0;
        return true;
    }
    if (!v.is_number()) {
        error = where + " needs a number" + std::string(d.datatype == DT_CHOICE ? " or a list item" : "") + ", not " +
                v.dump();
        return false;
    }
    out = v.get<double>();
    // For example 5 (volts) on a stream pin becomes 0.5.
    if (d.IsStream()) out /= 10.0;  // volts as the host shows them
    // The negated comparison also rejects NaN and infinities, and it is applied after the scaling.
    if (!(std::fabs(out) <= std::numeric_limits<float>::max())) {
        error = where + ": " + v.dump() + " does not fit a 32-bit float";
        return false;
    }
    return true;
}

// One automation step: its sample and its value.
bool ParseStep(const Json& st, double sampleRate, int64_t& at, const Json*& value, const std::string& where,
               std::string& error) {
    const char* form = ": a step is [seconds, value], {\"time\": s, \"value\": v} or {\"sample\": n, \"value\": v}";
    // A negative `seconds` means the step was given by sample, so the conversion at the end is
    // skipped and `at` keeps the sample number.
    double seconds = -1.0;
    if (st.is_array()) {
        if (st.size() != 2 || !st[0].is_number()) {
            error = where + form;
            return false;
        }
        seconds = st[0].get<double>();
        const FormatKey& t = Key("step", "time");
        // The negated range test also rejects NaN; the message chosen depends on the sign.
        if (!(seconds >= t.min && seconds <= t.max)) {
            error = where + (seconds < 0 ? ": a step cannot come before the start"
                                         : ": a step at " + st[0].dump() + " s; steps lie from 0 to 1e7 s");
            return false;
        }
        value = &st[1];
    } else if (st.is_object()) {
        if (!CheckKeys(st, "step", where, error)) return false;
        // Equal answers mean both "time" and "sample" or neither; exactly one of them, plus
        // "value", is required.
        if (st.contains("time") == st.contains("sample") || !st.contains("value")) {
            error = where + form;
            return false;
        }
        // A wrong JSON type here makes get<> throw, which LoadPatchText reports as a patch error.
        if (st.contains("time")) seconds = st["time"].get<double>();
        else at = st["sample"].get<int64_t>();
        value = &st["value"];
    } else {
        error = where + form;
        return false;
    }
    // The time is rounded to the nearest sample: 1.5 s at 48000 Hz gives sample 72000.
    if (seconds >= 0.0) at = static_cast<int64_t>(std::llround(seconds * sampleRate));
    return true;
}

// On failure `out` may already hold the engine and some libraries; callers go by the return value
// and `error`.
bool Build(const Json& j, const PatchOptions& opt, LoadedPatch& out, std::string& error) {
    if (!j.is_object()) {
        error = "a patch is a JSON object";
        return false;
    }
    if (!CheckKeys(j, "patch", "patch", error)) return false;
    // A command-line value above zero overrides the file's key; otherwise the key is read with
    // NumberKey.
    double sr = opt.sample_rate > 0 ? opt.sample_rate : NumberKey(j, "patch", "sample_rate");
    double bsd = opt.block_size > 0 ? opt.block_size : NumberKey(j, "patch", "block_size");
    // Overrides from the command line meet the same ranges as the file's keys.
    const FormatKey& srk = Key("patch", "sample_rate");
    const FormatKey& bsk = Key("patch", "block_size");
    if (!(sr >= srk.min && sr <= srk.max)) {
        error = "sample rate " + std::to_string(sr) + " is out of range: from 1000 to 1000000 Hz";
        return false;
    }
    // The range is checked on the double before the cast below truncates it, so 256.7 passes and
    // becomes 256.
    if (!(bsd >= bsk.min && bsd <= bsk.max)) {
        error = "block size " + std::to_string(static_cast<long long>(bsd)) + " is out of range: from 1 to 65536";
        return false;
    }
    int bs = static_cast<int>(bsd);
    double samples;
    // Giving both keys is an error only when no command-line length overrides them.
    if (j.contains("samples") && j.contains("length") && opt.length < 0) {
        error = "patch: give either \"length\" (seconds) or \"samples\", not both";
        return false;
    }
    // A negative option length means none was given; 2.5 s at 44100 Hz gives 110250 samples.
    if (opt.length >= 0) {
        samples = std::nearbyint(opt.length * sr);
    } else if (j.contains("samples")) {
        // "samples" is not rounded; the cast below truncates it, so 100.7 becomes 100.
        samples = j["samples"].get<double>();
    } else {
        samples = std::nearbyint(NumberKey(j, "patch", "length") * sr);
    }
    // The negated test rejects NaN and negative lengths; the largest is 2^31 - 1 samples.
    if (!(samples >= 0) || samples > static_cast<double>((int64_t{1} << 31) - 1)) {
        error = "the length must fit the 32-bit sample clock (2147483647 samples)";
        return false;
    }
    out.length = static_cast<int64_t>(samples);
    // The engine exists only once rate, block size and length are valid; every later stage adds to
    // it.
    out.engine = std::make_unique<Engine>(sr, bs);
    Engine& eng = *out.engine;
    // A .csv output further down may still turn tracing on.
    eng.tracing = opt.trace;

    // Modules: an array of {"name", "plugin", "pins"}, or an object by name.
    if (!j.contains("modules")) {
        error = "the patch has no \"modules\"";
        return false;
    }
    // Both forms become (name, entry) pairs, taken in the order the JSON yields them.
    std::vector<std::pair<std::string, Json>> modules;
    if (j["modules"].is_array()) {
        for (const Json& m : j["modules"]) {
            if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) {
                error = "every module needs a \"name\"";
                return false;
            }
            modules.emplace_back(m["name"].get<std::string>(), m);
        }
    } else {
        for (auto& [k, v] : j["modules"].items()) {
            if (v.is_object() && v.contains("name")) {
                // In the object form the key is the name, so a "name" member is refused rather
                // than letting the two disagree.
                error = "module '" + k + "': \"name\" belongs to the list form of \"modules\"; here the key is the name";
                return false;
            }
            modules.emplace_back(k, v);
        }
    }
    // Each deliverable is loaded once and shared by its instances; `loaded[plugin]` inserts a null
    // pointer the first time, which `!lib` catches, and ownership stays in out.libraries.
    std::map<std::string, Library*> loaded;
    for (auto& [name, m] : modules) {
        // A dot is refused because ResolvePin splits labels at the first dot.
        if (name.empty() || name.find('.') != std::string::npos) {
            error = "module name '" + name + "' must be non-empty and hold no dot";
            return false;
        }
        std::string where = "module '" + name + "'";
        if (!m.is_object()) {
            error = where + " must be an object";
            return false;
        }
        if (!CheckKeys(m, "module", where, error)) return false;
        if (!m.contains("plugin")) {
            error = where + " needs a \"plugin\" (a deliverable name)";
            return false;
        }
        // A non-text "plugin" makes get<> throw, caught by LoadPatchText.
        std::string plugin = m["plugin"].get<std::string>();
        Library* lib = loaded[plugin];
        if (!lib) {
            std::string path = DeliverablePath(opt.plugin_dir, plugin);
            std::string why;
            auto l = Library::Load(path, why);
            if (!l) {
                // The message suggests the nearest installed deliverable and ends with the reason
                // the load gave.
                error = "unknown deliverable '" + plugin + "' for " + where +
                        DidYouMean(plugin, InstalledDeliverables(opt.plugin_dir)) + " (" + why + ")";
                return false;
            }
            lib = l.get();
            out.libraries.push_back(std::move(l));
            loaded[plugin] = lib;
        }
        int extra = static_cast<int>(NumberKey(m, "module", "extra_pins"));
        Instance* inst = eng.Add(name, *lib, error, extra);
        if (!inst) return false;
        if (m.contains("pins")) {
            // Settings are applied in JSON order as soon as their instance exists; passing the
            // full label makes errors name "instance.Pin".
            for (auto& [pin_name, v] : m["pins"].items()) {
                PatchPin pp;
                if (!ResolvePin(eng, name + "." + pin_name, pp, error)) return false;
                const PinInfo& d = inst->Descriptions()[pp.desc];
                // Text pins take only texts, set through SetText; every other type goes through
                // SettingValue.
                if (d.datatype == DT_STRING) {
                    if (!v.is_string()) {
                        error = pp.label + " takes a text, not " + v.dump();
                        return false;
                    }
                    if (!eng.SetText(*inst, pp.desc, v.get<std::string>(), error)) return false;
                } else {
                    double value;
                    if (!SettingValue(d, v, pp.label, value, error)) return false;
                    if (!eng.SetValue(*inst, pp.desc, value, error)) return false;
                }
            }
        }
    }

    // Connections come after every module, so either end may name any instance.
    if (j.contains("connections")) {
        for (const Json& c : j["connections"]) {
            if (!c.is_array() || c.size() != 2 || !c[0].is_string() || !c[1].is_string()) {
                error = "a connection is [\"from.Pin\", \"to.Pin\"], not " + c.dump();
                return false;
            }
            PatchPin a, b;
            if (!ResolvePin(eng, c[0].get<std::string>(), a, error)) return false;
            if (!ResolvePin(eng, c[1].get<std::string>(), b, error)) return false;
            const PinInfo& from = a.inst->Descriptions()[a.desc];
            const PinInfo& to = b.inst->Descriptions()[b.desc];
            // An address input may only be fed from an address output; every other pairing is left
            // to Connect to judge.
            if (CarriesAddress(to.name, to.datatype) && !CarriesAddress(from.name, from.datatype)) {
                error = b.label + " carries a table address: connect it to the wavetable generator's \"" + to.name +
                        "\" output, not to " + a.label;
                return false;
            }
            if (!eng.Connect(*a.inst, a.desc, *b.inst, b.desc, error)) return false;
        }
    }

    // Each input takes one feed: a connection, a source or automation.
    std::map<std::pair<Instance*, int>, std::string> fed;
    // Each pin with a DSP pin that already has a source counts as fed by a connection before
    // sources and automation claim inputs.
    for (const auto& inst : eng.Instances())
        for (const PinInfo& d : inst->Descriptions()) {
            const Instance::Pin* p = inst->FindDspPin(d.desc_index);
            if (p && p->source) fed[{inst.get(), d.desc_index}] = "a connection";
        }
    // `fed` records the first feed of a pin; a second one fails with both named, e.g. "osc.Freq
    // has both a connection and automation".
    auto take = [&](const PatchPin& pp, const char* kind) {
        auto [it, fresh] = fed.emplace(std::make_pair(pp.inst, pp.desc), kind);
        if (fresh) return true;
        error = pp.label + " has both " + it->second + " and " + kind +
                "; an input takes one of: a connection, a source, automation";
        return false;
    };

    // Sources are claimed before automation, so a pin given both reports "a source and
    // automation".
    if (j.contains("sources")) {
        for (auto& [label, s] : j["sources"].items()) {
            PatchPin pp;
            if (!ResolvePin(eng, label, pp, error)) return false;
            std::string where = "source of " + label;
            if (!s.is_object() || !s.contains("type") || !s["type"].is_string()) {
                error = where + " needs a \"type\" (sine, saw, square, ramp, noise, wav)";
                return false;
            }
            GeneratorSpec g;
            g.type = s["type"].get<std::string>();
            const auto& types = SourceTypes();
            if (std::find(types.begin(), types.end(), g.type) == types.end()) {
                error = where + ": unknown source type '" + g.type + "'" + DidYouMean(g.type, types) +
                        " (sine, saw, square, ramp, noise, wav)";
                return false;
            }
            if (!CheckKeys(s, "source", where, error, g.type)) return false;
            // The feed is claimed only after the type and keys pass, so a malformed source reports
            // its own error first.
            if (!take(pp, "a source")) return false;
            // Levels are given in volts, like every stream value in a patch.
            g.frequency = NumberKey(s, "source", "frequency");
            // The amplitude defaults to 10 V for wav sources and 5 V otherwise; every level is
            // divided by 10, so 5 V becomes 0.5.
            g.amplitude = (s.contains("amplitude") ? s["amplitude"].get<double>() : g.type == "wav" ? 10.0 : 5.0) / 10.0;
            g.offset = NumberKey(s, "source", "offset") / 10.0;
            g.phase = NumberKey(s, "source", "phase");
            g.from = NumberKey(s, "source", "from") / 10.0;
            g.to = NumberKey(s, "source", "to") / 10.0;
            // Without "duration" a source lasts the whole render: 96000 samples at 48000 Hz give 2
            // s.
            g.duration = s.contains("duration") ? s["duration"].get<double>() : static_cast<double>(out.length) / sr;
            g.seed = static_cast<uint32_t>(NumberKey(s, "source", "seed"));
            g.channel = static_cast<int>(NumberKey(s, "source", "channel"));
            g.loop = s.contains("loop") && s["loop"].get<bool>();
            if (g.type == "wav") {
                if (!s.contains("file")) {
                    error = where + ": a wav source needs a \"file\"";
                    return false;
                }
                // A relative file is taken from base_dir, the patch's folder when loaded from a
                // file; an absolute one is used as written.
                g.file = JoinPath(opt.base_dir, s["file"].get<std::string>());
            }
            Generator gen = MakeGenerator(g, sr, error);
            if (!gen) {
                // MakeGenerator's own message gets the pin label in front.
                error = label + ": " + error;
                return false;
            }
            if (!eng.SetGenerator(*pp.inst, pp.desc, std::move(gen), error)) return false;
        }
    }

    if (j.contains("automation")) {
        for (auto& [label, steps] : j["automation"].items()) {
            PatchPin pp;
            if (!ResolvePin(eng, label, pp, error)) return false;
            if (!steps.is_array()) {
                error = "automation of " + label + " must be a list of steps";
                return false;
            }
            // The whole step list counts as one feed, claimed before its steps are read.
            if (!take(pp, "automation")) return false;
            const PinInfo& d = pp.inst->Descriptions()[pp.desc];
            std::string where = "automation of " + label;
            for (const Json& st : steps) {
                int64_t t = 0;
                const Json* v = nullptr;
                if (!ParseStep(st, sr, t, v, where, error)) return false;
                // GUI-only number pins collect their steps in out.gui_steps instead of the engine;
                // text pins go to AddTextStep, all others to AddStep as host values.
                if (d.IsPureUi() && d.datatype != DT_STRING) {
                    // A GUI-only pin: the step is a user change on the GUI side.
                    double value;
                    if (!SettingValue(d, *v, label, value, error)) return false;
                    out.gui_steps.push_back({t, pp.inst, pp.desc, static_cast<float>(value)});
                } else if (d.datatype == DT_STRING) {
                    if (!v->is_string()) {
                        error = where + ": text automation takes texts, not " + v->dump();
                        return false;
                    }
                    if (!eng.AddTextStep(*pp.inst, pp.desc, t, v->get<std::string>(), error)) return false;
                } else {
                    double value;
                    if (!SettingValue(d, *v, label, value, error)) return false;
                    if (!eng.AddStep(*pp.inst, pp.desc, t, value, error)) return false;
                }
            }
        }
    }

    // A stable sort keeps steps at the same sample in the order they were read.
    std::stable_sort(out.gui_steps.begin(), out.gui_steps.end(),
                     [](const GuiStep& a, const GuiStep& b) { return a.time < b.time; });

    if (j.contains("outputs")) {
        // Keyed by the lexically normal path, "a/../out.wav" and "out.wav" count as one file; the
        // value keeps the text as written for the message.
        std::map<std::string, std::string> files;  // normal path -> as written
        for (const Json& o : j["outputs"]) {
            const char* form = "an output is {\"file\": name, \"pins\": [\"instance.Pin\", ...]}";
            if (!o.is_object()) {
                error = form;
                return false;
            }
            std::string where = o.contains("file") && o["file"].is_string()
                                    ? "output '" + o["file"].get<std::string>() + "'" : std::string("output");
            if (!CheckKeys(o, "output", where, error)) return false;
            if (!o.contains("file") || !o.contains("pins")) {
                error = form;
                return false;
            }
            PatchOutput po;
            // Output files are placed in out_dir, not in the patch's folder.
            po.file = JoinPath(opt.out_dir, o["file"].get<std::string>());
            std::string key = std::filesystem::path(po.file).lexically_normal().string();
            if (!files.emplace(key, o["file"].get<std::string>()).second) {
                error = "two outputs write the file '" + o["file"].get<std::string>() + "'";
                return false;
            }
            std::string fmt = OutputFormat(po.file);
            if (fmt.empty()) {
                error = "output '" + po.file + "': the extension must be .wav, .flac, .f32 or .csv";
                return false;
            }
            // Any .csv output turns engine tracing on, whatever the trace option said.
            if (fmt == "csv") eng.tracing = true;
            for (const Json& p : o["pins"]) {
                PatchPin pp;
                // A non-text entry gets its own message; a failed lookup keeps ResolvePin's
                // message.
                if (!p.is_string() || !ResolvePin(eng, p.get<std::string>(), pp, error)) {
                    if (!p.is_string()) error = "output pins are \"instance.Pin\" texts, not " + p.dump();
                    return false;
                }
                const PinInfo& d = pp.inst->Descriptions()[pp.desc];
                // A stream pin must have a DSP pin and is recorded, its capture index kept in the
                // pin; a non-stream pin may be written only to a .csv output.
                if (d.IsStream()) {
                    if (!pp.inst->FindDspPin(pp.desc)) {
                        error = pp.label + " has no DSP pin";
                        return false;
                    }
                    pp.capture = eng.Record(*pp.inst, pp.desc, error);
                    if (pp.capture < 0) return false;
                } else if (fmt != "csv") {
                    error = pp.label + " is not a stream; write it to a .csv output";
                    return false;
                }
                po.pins.push_back(pp);
            }
            if (po.pins.empty()) {
                error = "output '" + po.file + "' names no pins";
                return false;
            }
            // An output is kept only once every one of its pins has resolved.
            out.outputs.push_back(std::move(po));
        }
    }
    return true;
}

}  // namespace

// Parse errors are reported as malformed JSON; exceptions while building, such as get<> on a wrong
// type, become "patch:" errors instead of escaping.
bool LoadPatchText(const std::string& text, const PatchOptions& opt, LoadedPatch& out, std::string& error) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::exception& e) {  // parse errors, and numbers too large for a double
        error = std::string("malformed JSON: ") + e.what();
        return false;
    }
    // The text is stored before building, so SavePatch can later parse it again and keep the
    // file's layout.
    out.text = text;
    try {
        if (!Build(j, opt, out, error)) return false;
        // Shared data file warnings are gathered only after a successful build.
        out.warnings = SharedDataFileWarnings(*out.engine);
        return true;
    } catch (const Json::exception& e) {
        error = std::string("patch: ") + e.what();
        return false;
    } catch (const std::exception& e) {
        error = std::string("patch: ") + e.what();
        return false;
    }
}

// `opt` is taken by value, so the base_dir filled in below never reaches the caller's options.
bool LoadPatchFile(const std::string& path, PatchOptions opt, LoadedPatch& out, std::string& error) {
    // A patch is a small text; anything larger is not one (and /dev/zero
    // would never end).
    constexpr std::streamsize kMaxPatchBytes = 4 << 20;
    // With an error_code the filesystem checks report instead of throwing; a failed check counts
    // as false.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "'" + path + "' is a folder, not a patch file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read patch file '" + path + "'" +
                (std::filesystem::exists(path, ec) ? std::string() : std::string(": no such file"));
        return false;
    }
    // The buffer holds one byte past the 4 MiB limit, so a larger file is caught without reading
    // it to its end.
    std::string text(static_cast<size_t>(kMaxPatchBytes) + 1, '\0');
    in.read(text.data(), kMaxPatchBytes + 1);
    // A short read sets only eof and fail, so only `bad` counts as a read error.
    if (in.bad()) {
        error = "cannot read patch file '" + path + "'";
        return false;
    }
    // gcount is the number of bytes actually read: a 1200-byte file leaves 1200.
    text.resize(static_cast<size_t>(in.gcount()));
    if (static_cast<std::streamsize>(text.size()) > kMaxPatchBytes) {
        error = "'" + path + "' is larger than 4 MB: not a patch file";
        return false;
    }
    // "dir/p.json" gives "dir"; a bare "p.json" gives an empty folder, which makes JoinPath leave
    // source files as written.
    if (opt.base_dir.empty()) {
        size_t slash = path.find_last_of('/');
        opt.base_dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    if (!LoadPatchText(text, opt, out, error)) {
        // Errors from the text loader get the file path in front.
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Captures are kept through the render; progress reports the done fraction, e.g. 24000 of 96000
// samples gives 0.25, and the render result stays local.
bool RenderPatch(LoadedPatch& patch, const PatchOptions&, std::string& error, void (*progress)(double)) {
    RenderSettings settings;
    settings.keep_captures = true;
    if (progress) settings.progress = [progress](int64_t done, int64_t total) {
        progress(static_cast<double>(done) / static_cast<double>(total));
    };
    RenderResult result;
    return RenderStreaming(patch, settings, result, error);
}

// Only the pin values are rewritten into a fresh parse of the loaded text; all other keys stay as
// the patch gave them.
bool SavePatch(const LoadedPatch& patch, const std::string& path, std::string& error) {
    Json j;
    try {
        j = Json::parse(patch.text);
    } catch (const Json::exception& e) {
        error = std::string("cannot save the patch: ") + e.what();
        return false;
    }
    if (!j.is_object() || !j.contains("modules") || !patch.engine) {
        error = "cannot save the patch: it has no modules";
        return false;
    }
    // Each module's entry, by instance name, in either form of "modules".
    std::vector<std::pair<std::string, Json*>> entries;
    // Array entries without a text "name" are skipped, as are entries naming no instance.
    if (j["modules"].is_array()) {
        for (Json& m : j["modules"])
            if (m.is_object() && m.contains("name") && m["name"].is_string())
                entries.emplace_back(m["name"].get<std::string>(), &m);
    } else if (j["modules"].is_object()) {
        for (auto& [k, v] : j["modules"].items()) entries.emplace_back(k, &v);
    }
    for (auto& [name, m] : entries) {
        Instance* inst = patch.engine->Find(name);
        if (!inst || !m->is_object()) continue;
        for (const PinInfo& d : inst->Descriptions()) {
            // Only pins flagged IO_PATCH_STORE are written into "pins".
            if (!(d.flags & IO_PATCH_STORE)) continue;
            Json value;
            const Instance::Pin* dsp = inst->FindDspPin(d.desc_index);
            if (d.datatype == DT_STRING) {
                // GUI pins, and pins without a DSP pin, are read from the GUI side; others use the
                // DSP pin's current text.
                value = d.IsGui() || !dsp ? inst->GuiText(d.desc_index) : dsp->text;
            } else if (d.IsGui() || !dsp) {
                if (d.datatype == DT_FVALUE || d.datatype == DT_FSAMPLE) {
                    // Nine significant digits bring back the same float.
                    double v = inst->GuiFloat(d.desc_index);
                    if (d.IsStream()) v *= 10.0;  // volts
                    // Passing through FormatFloat keeps the float's exact bits when the saved
                    // number is read again.
                    value = std::strtod(FormatFloat(v).c_str(), nullptr);
                } else {
                    value = inst->GuiInt(d.desc_index);
                }
            } else {
                // Multiplying by 10 undoes the division at load: 0.5 is saved as 5 V.
                double v = d.IsStream() ? dsp->value * 10.0 : dsp->value;
                value = std::strtod(FormatFloat(v).c_str(), nullptr);
            }
            // A missing or non-object "pins" is replaced by an empty object before the value goes
            // in.
            if (!(*m).contains("pins") || !(*m)["pins"].is_object()) (*m)["pins"] = Json::object();
            (*m)["pins"][d.name] = value;
        }
    }
    // Written beside the target and renamed over it, so a failed save leaves
    // the old file whole.
    std::string tmp = path + ".tmp";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << j.dump(2) << '\n';
        if (!f) {
            error = "cannot write '" + path + "'";
            return false;
        }
    }
    // If the rename fails the temporary file is removed, and the old target is left untouched.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace kvhost
