/*
 * Builds an LV2 plugin description from a JSON descriptor holding "uri", "patch" and "ports".
 * LoadBundle reads the descriptor, loads the embedded patch into an engine, then turns each port
 * entry naming "instance.Pin" into a Port whose kind, range and default come from that pin's
 * description. It gives instance-prefixed symbols to ports whose symbols clash, and rejects any
 * clash that remains. State items come from the listed "state" pins plus every input flagged
 * IO_PATCH_STORE. Ports and state items hold Instance pointers into the engine owned by out.patch.
 */
#include "bundle.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kvlv2 {

using Json = nlohmann::json;
using kvhost::Instance;
using kvhost::PinInfo;

// Lowercases letters and digits, turns each run of other characters between words into one
// underscore, and drops leading and trailing ones: "2nd Gain (dB)" gives "2nd_gain_db", then
// "p2nd_gain_db" for the leading digit; a name with no letters or digits gives "pin".
std::string SymbolFor(const std::string& pinName) {
    std::string s;
    bool gap = false;
    for (char c : pinName) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            if (gap && !s.empty()) s += '_';
            s += static_cast<char>(std::tolower(u));
            gap = false;
        } else {
            gap = true;
        }
    }
    if (s.empty()) s = "pin";
    if (std::isdigit(static_cast<unsigned char>(s[0]))) s = "p" + s;
    return s;
}

namespace {

std::string DirOf(const std::string& path) {
    // Only '/' counts as a separator: a name without one gives ".", and "/x.json" gives an empty
    // string.
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool Resolve(kvhost::Engine& eng, const std::string& label, Instance*& inst, int& desc, std::string& error) {
    // Splits at the first dot, so the pin part may itself contain dots; a label with no dot, an
    // unknown instance or an unknown pin all fail.
    size_t dot = label.find('.');
    inst = dot == std::string::npos ? nullptr : eng.Find(label.substr(0, dot));
    desc = inst ? inst->FindDescription(label.substr(dot + 1)) : -1;
    if (desc < 0) {
        error = "no pin '" + label + "' in the bundle's patch";
        return false;
    }
    return true;
}

// The host-side value of an input as the patch left it, in the units a port shows.
double CurrentValue(const Instance& inst, const PinInfo& d) {
    // GUI pins are read from the host's GUI value: as a float for float and stream pins, otherwise
    // as an int.
    if (d.IsGui()) return d.datatype == DT_FVALUE || d.IsStream() ? inst.GuiFloat(d.desc_index) : inst.GuiInt(d.desc_index);
    const Instance::Pin* p = inst.FindDspPin(d.desc_index);
    if (!p) return 0.0;
    // A stream's value is multiplied by ten, so a value of 0.5 shows as 5.0; a missing DSP pin
    // reads 0.
    return d.IsStream() ? p->value * 10.0 : p->value;
}

// A stream knob's range from its list text "max,min,...", in volts.
bool ListRange(const PinInfo& d, double& lo, double& hi) {
    std::vector<std::string> parts = kvhost::SplitList(d.list);
    if (parts.size() < 2) return false;
    char* end1 = nullptr;
    char* end2 = nullptr;
    double a = std::strtod(parts[0].c_str(), &end1);
    double b = std::strtod(parts[1].c_str(), &end2);
    // strtod accepts "" and leaves end on its terminator, so empty parts need their own test;
    // equal bounds are refused too. "10,-10" gives lo -10 and hi 10.
    if (*end1 != '\0' || *end2 != '\0' || parts[0].empty() || parts[1].empty() || a == b) return false;
    lo = std::min(a, b);
    hi = std::max(a, b);
    return true;
}

bool MakePort(const Json& j, kvhost::Engine& eng, Port& port, std::string& error) {
    if (!j.is_object() || !j.contains("pin") || !j["pin"].is_string()) {
        error = "a port is {\"pin\": \"instance.Pin Name\", ...}";
        return false;
    }
    std::string label = j["pin"].get<std::string>();
    if (!Resolve(eng, label, port.inst, port.desc, error)) return false;
    const PinInfo& d = port.inst->Descriptions()[port.desc];
    port.name = j.value("name", d.name);
    port.symbol = j.value("symbol", SymbolFor(d.name));
    port.gui = d.IsGui();
    bool audio = j.value("audio", false);
    if (d.datatype == DT_STRING) {
        error = label + ": a text pin has no LV2 port (list it under \"state\")";
        return false;
    }
    // A stream output becomes an audio output; a stream input becomes audio only with "audio":
    // true, and otherwise a control input in volts.
    if (d.IsStream() && !d.IsInput()) {
        port.kind = PortKind::AudioOut;
    } else if (d.IsStream() && audio) {
        port.kind = PortKind::AudioIn;
    } else {
        port.kind = d.IsInput() ? PortKind::ControlIn : PortKind::ControlOut;
    }
    // Audio ports need only a DSP pin to exist and take no range or default.
    if (d.IsStream() && port.kind != PortKind::ControlIn) {
        if (!port.inst->FindDspPin(port.desc)) {
            error = label + " has no DSP pin";
            return false;
        }
        return true;
    }
    // DSP control outputs must carry a float, int, bool or choice value; GUI outputs are not
    // limited this way.
    if (port.kind == PortKind::ControlOut && d.IsDsp() &&
        !(d.datatype == DT_FVALUE || d.datatype == DT_IVALUE || d.datatype == DT_BVALUE || d.datatype == DT_CHOICE)) {
        error = label + ": only value outputs become control outputs";
        return false;
    }
    port.volts = d.IsStream();
    port.integer = d.datatype == DT_CHOICE || d.datatype == DT_IVALUE || d.datatype == DT_BVALUE;
    port.toggled = d.datatype == DT_BVALUE;
    // The -10 to 10 default stays unless a choice list, a bool or a stream's list range replaces
    // it.
    port.minimum = -10.0;
    port.maximum = 10.0;
    if (d.datatype == DT_CHOICE) {
        port.points = kvhost::ChoiceItems(d);
        if (!port.points.empty()) {
            port.minimum = port.maximum = static_cast<double>(port.points[0].value);
            for (auto& p : port.points) {
                port.minimum = std::min(port.minimum, static_cast<double>(p.value));
                port.maximum = std::max(port.maximum, static_cast<double>(p.value));
            }
        }
    } else if (d.datatype == DT_BVALUE) {
        port.minimum = 0.0;
        port.maximum = 1.0;
    } else if (d.IsStream()) {
        double lo = 0.0, hi = 0.0;
        if (ListRange(d, lo, hi)) {
            port.minimum = lo;
            port.maximum = hi;
        }
    }
    // Any "min" or "max" in the JSON overrides the derived bounds.
    port.minimum = j.value("min", port.minimum);
    port.maximum = j.value("max", port.maximum);
    port.fallback = port.kind == PortKind::ControlIn ? CurrentValue(*port.inst, d) : 0.0;
    // The range is widened to take in the default: with max 1 and a current value of 2.5, max
    // becomes 2.5.
    port.minimum = std::min(port.minimum, port.fallback);
    port.maximum = std::max(port.maximum, port.fallback);
    if (port.kind == PortKind::ControlOut && d.IsGui()) port.gui = true;
    return true;
}

}  // namespace

bool LoadBundle(const std::string& descriptorPath, const std::string& pluginDir, double sampleRate, int blockSize,
                Bundle& out, std::string& error) {
    std::ifstream f(descriptorPath);
    if (!f) {
        error = "cannot read " + descriptorPath;
        return false;
    }
    Json j;
    try {
        j = Json::parse(f);
    } catch (const std::exception& e) {
        error = descriptorPath + ": " + e.what();
        return false;
    }
    if (!j.is_object() || !j.contains("uri") || !j["uri"].is_string() || !j.contains("patch") ||
        !j["patch"].is_object() || !j.contains("ports") || !j["ports"].is_array()) {
        error = descriptorPath + ": a bundle descriptor needs \"uri\", \"patch\" and \"ports\"";
        return false;
    }
    out.dir = DirOf(descriptorPath);
    out.uri = j["uri"].get<std::string>();
    out.name = j.value("name", out.uri);
    out.plugin_class = j.value("class", std::string("Plugin"));
    out.comment = j.value("comment", std::string());
    out.realtime = j.value("realtime", true);
    // The patch object is serialised back to text so LoadPatchText can parse it like a patch file.
    out.patch_text = j["patch"].dump();

    kvhost::PatchOptions opt;
    // Plugins are looked for beside the descriptor unless a plugin directory is given.
    opt.plugin_dir = pluginDir.empty() ? out.dir : pluginDir;
    opt.base_dir = out.dir;
    opt.sample_rate = sampleRate;
    opt.block_size = blockSize;
    opt.length = 0.0;
    if (!kvhost::LoadPatchText(out.patch_text, opt, out.patch, error)) {
        error = descriptorPath + ": " + error;
        return false;
    }
    kvhost::Engine& eng = *out.patch.engine;

    for (const Json& pj : j["ports"]) {
        Port port;
        if (!MakePort(pj, eng, port, error)) {
            error = descriptorPath + ": " + error;
            return false;
        }
        out.ports.push_back(std::move(port));
    }
    // Two pins of the same name in different modules: both symbols (and
    // names) carry their instance name.
    std::map<std::string, int> seen;
    // Counting first lets every member of a clashing group be renamed, not only the later ones.
    for (const Port& p : out.ports) ++seen[p.symbol];
    for (size_t i = 0; i < out.ports.size(); ++i) {
        Port& p = out.ports[i];
        // Only ports without an explicit "symbol" are renamed, and their name gains the instance
        // only without an explicit "name"; index i matches the JSON entry because every entry was
        // pushed or the load failed. Two "Gain" pins in "amp" and "eq" become "amp_gain" and
        // "eq_gain".
        if (seen[p.symbol] > 1 && !j["ports"][i].contains("symbol")) {
            p.symbol = SymbolFor(p.inst->Name()) + "_" + p.symbol;
            if (!j["ports"][i].contains("name")) p.name = p.inst->Name() + " " + p.name;
        }
    }
    seen.clear();
    // A second count rejects clashes that remain, including ones set by explicit symbols.
    for (const Port& p : out.ports) {
        if (++seen[p.symbol] > 1) {
            error = descriptorPath + ": two ports have the symbol '" + p.symbol + "'";
            return false;
        }
    }

    // State: the listed pins, and every IO_PATCH_STORE pin of the patch.
    std::vector<std::pair<Instance*, int>> items;
    // paths runs parallel to items: the "path" flag of each state entry.
    std::vector<bool> paths;
    if (j.contains("state")) {
        for (const Json& s : j["state"]) {
            // An entry is a label string or an object with "pin"; an object without "pin" yields
            // an empty label, which Resolve rejects.
            std::string label = s.is_string() ? s.get<std::string>() : s.value("pin", std::string());
            Instance* inst;
            int desc;
            if (!Resolve(eng, label, inst, desc, error)) {
                error = descriptorPath + ": " + error;
                return false;
            }
            items.emplace_back(inst, desc);
            paths.push_back(s.is_object() && s.value("path", false));
        }
    }
    // Patch-store inputs not already listed are appended after the listed ones, so the listed
    // order comes first.
    for (auto& inst : eng.Instances())
        for (const PinInfo& d : inst->Descriptions())
            if ((d.flags & IO_PATCH_STORE) && d.IsInput() &&
                std::find(items.begin(), items.end(), std::make_pair(inst.get(), d.desc_index)) == items.end()) {
                items.emplace_back(inst.get(), d.desc_index);
                paths.push_back(false);
            }
    for (size_t i = 0; i < items.size(); ++i) {
        StateItem s;
        s.inst = items[i].first;
        s.desc = items[i].second;
        const PinInfo& d = s.inst->Descriptions()[s.desc];
        s.text = d.datatype == DT_STRING;
        // The path flag holds only for text pins.
        s.path = paths[i] && s.text;
        std::string sym = SymbolFor(s.inst->Name()) + "_" + SymbolFor(d.name);
        // The key joins the bundle URI and "instance_pin" after '#', both parts passed through
        // SymbolFor.
        s.key = out.uri + "#" + sym;
        s.label = d.name;
        out.state.push_back(std::move(s));
    }
    return true;
}

}  // namespace kvlv2
