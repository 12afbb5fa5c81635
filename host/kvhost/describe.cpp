/*
 * Turns a loaded deliverable into the JSON that `info` and `list` print. DescribeDeliverable loads
 * the library and makes a GUI-side instance only to record whether one exists. It then makes a DSP
 * instance to read its pins and closes each instance before building the per-pin entries.
 * ChoiceEntries, FlagNames, DefaultText and RangeText each turn one PinInfo field into readable
 * text. DescribeDeliverable stores those texts beside the raw fields, so the text and JSON forms
 * read the same data.
 */
#include "describe.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvhost {

// Values count up from 0 and carry on after any "label=n" entry: "Off,On=5,Auto" gives Off 0, On
// 5, Auto 6. The last '=' is the one taken, so a label may itself hold '='.
std::vector<std::pair<std::string, long>> ChoiceEntries(const PinInfo& d) {
    std::vector<std::pair<std::string, long>> out;
    long value = 0;
    for (const std::string& item : SplitList(d.list)) {
        std::string label = item;
        size_t eq = item.rfind('=');
        if (eq != std::string::npos && eq + 1 < item.size()) {
            char* end = nullptr;
            long n = std::strtol(item.c_str() + eq + 1, &end, 10);
            // A number is taken only when it runs to the end of the item. "x=3b" or "x=" stays
            // whole as the label, and the count simply goes on.
            if (*end == '\0') {
                value = n;
                label = item.substr(0, eq);
            }
        }
        out.emplace_back(label, value++);
    }
    return out;
}

std::string FlagNames(int flags) {
    static const std::pair<int, const char*> names[] = {
        {IO_REPEAT_LAST, "IO_REPEAT_LAST"}, {IO_FILE_PATH, "IO_FILE_PATH"},           {IO_PRIVATE, "IO_PRIVATE"},
        {IO_HOST_0x200, "IO_HOST_0x200"},   {IO_UI_COMMUNICATION, "IO_UI_COMMUNICATION"}, {IO_HOST_0x4000, "IO_HOST_0x4000"},
        {IO_UI_AND_DSP, "IO_UI_AND_DSP"},   {IO_PATCH_STORE, "IO_PATCH_STORE"}};
    std::string s;
    // Each named bit is cleared from rest as it is printed. What is left is the bits no name
    // covers, which follow in hex, for example "IO_PRIVATE|0x1000".
    int rest = flags;
    for (const auto& [bit, name] : names) {
        if (!(flags & bit)) continue;
        if (!s.empty()) s += "|";
        s += name;
        rest &= ~bit;
    }
    if (rest) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(rest));
        if (!s.empty()) s += "|";
        s += hex;
    }
    return s.empty() ? "-" : s;
}

std::string DefaultText(const PinInfo& d) {
    if (!d.has_default) return "-";
    if (d.datatype == DT_CHOICE) {
        char* end = nullptr;
        long v = std::strtol(d.default_text.c_str(), &end, 10);
        // A default is looked up among the entries only when it is wholly a number. Otherwise, or
        // when no entry has that value, the raw text is shown in quotes.
        if (end != d.default_text.c_str() && *end == '\0') {
            for (const auto& [label, value] : ChoiceEntries(d))
                if (value == v) return label + " (" + d.default_text + ")";
        }
        return "\"" + d.default_text + "\"";
    }
    if (d.datatype == DT_STRING) return "\"" + d.default_text + "\"";
    if (d.IsStream()) return d.default_text + " V";
    return d.default_text;
}

std::string RangeText(const PinInfo& d) {
    if (!d.IsStream() || d.list.empty()) return "";
    double v[4];
    // Only the first two of the four numbers are used, put in order with min and max, so
    // "10,0,0,10" gives "0 .. 10 V". Text that does not parse as four numbers gives "".
    if (std::sscanf(d.list.c_str(), "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]) != 4) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g .. %g V", std::min(v[0], v[1]), std::max(v[0], v[1]));
    return buf;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool DescribeDeliverable(const std::string& path, nlohmann::json& out, std::string& error) {
    auto lib = Library::Load(path, error);
    if (!lib) return false;
    const KVModuleProperties& p = lib->Properties();
    out = nlohmann::json::object();
    out["file"] = path;
    out["name"] = p.name ? p.name : "";
    out["id"] = p.id ? p.id : "";
    out["sdk_version"] = p.sdkVersion;
    // The result is handled as a GUI-side struct and closed at once. Only whether one was made
    // goes into the output.
    void* gui = lib->Make()(0, 2, nullptr, nullptr);
    out["gui_side"] = gui != nullptr;
    if (gui) {
        auto* g = static_cast<KVGuiPlugStruct*>(gui);
        g->dispatch(g, GUI_CLOSE, 0, 0, nullptr, 0.0f);
    }
    out["about"] = p.about ? p.about : "";
    auto* rec = static_cast<KVPlugStruct*>(lib->Make()(0, 1, nullptr, nullptr));
    if (!rec) {
        error = "makeModule refused a DSP instance";
        return false;
    }
    // The pin table is read before the DSP instance is closed. If no DSP instance is made, the
    // description ends with an error.
    std::vector<PinInfo> pins = DescribePins(rec);
    rec->dispatch(rec, DSP_CLOSE, 0, 0, nullptr, 0.0f);
    out["pins"] = nlohmann::json::array();
    for (const PinInfo& d : pins) {
        nlohmann::json j;
        j["index"] = d.desc_index;
        // A negative dsp_index, meaning the pin has no DSP slot, becomes JSON null.
        j["dsp_index"] = d.dsp_index >= 0 ? nlohmann::json(d.dsp_index) : nlohmann::json(nullptr);
        j["direction"] = DirectionName(d.direction);
        j["type"] = DatatypeName(d.datatype);
        j["name"] = d.name;
        j["default"] = d.has_default ? nlohmann::json(d.default_text) : nlohmann::json(nullptr);
        j["default_shown"] = DefaultText(d);
        j["flags"] = d.flags;
        j["flag_names"] = FlagNames(d.flags);
        j["list"] = d.list;
        if (d.datatype == DT_CHOICE) {
            j["items"] = nlohmann::json::array();
            for (const auto& [label, value] : ChoiceEntries(d)) j["items"].push_back({{"label", label}, {"value", value}});
        }
        if (d.IsStream()) j["unit"] = "V";
        std::string range = RangeText(d);
        if (!range.empty()) j["range"] = range;
        if (d.flags & IO_FILE_PATH) j["file_extension"] = d.list;
        out["pins"].push_back(j);
    }
    return true;
}

}  // namespace kvhost
