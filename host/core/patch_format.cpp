/*
 * Holds the patch format table and the checks built on it. MakeFormat builds the table once,
 * PatchFormat keeps it, and Section and Key look entries up by name, throwing logic_error for a
 * name the table lacks. PatchFormatText renders the table as help text. CheckKeys checks a JSON
 * object's keys against one section, and NumberKey reads a number with the table's default.
 * Nearest and DidYouMean suggest a close name for a misspelt one, using a case-insensitive edit
 * distance.
 */
#include "patch_format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "kv_sdk2.h"

namespace kvhost {

namespace {

// Used as the bound of the level keys (amplitude, offset, from, to) of the source section.
constexpr double kVolts = 1e6;  // the largest level a patch may give, in volts

// Each row gives name, kind, min, max, default, shown default and help; source rows may add the
// comma-separated types that take the key. Rows of kinds other than Number and Integer leave min
// and max at 0, which CheckKeys never reads for them.
std::vector<FormatSection> MakeFormat() {
    using K = KeyKind;
    return {
        {"patch", "A patch is a JSON object with these keys:",
         {
             {"sample_rate", K::Number, 1000, 1000000, 44100, "44100", "samples per second"},
             {"block_size", K::Integer, 1, 65536, 64, "64", "samples per processing call"},
             {"length", K::Number, 0, 1e6, 1.0, "1", "seconds to render"},
             {"samples", K::Integer, 0, 2147483647, 0, "", "the length in samples instead of seconds"},
             {"modules", K::Collection, 0, 0, 0, "",
              "module objects: a list of them, each with a \"name\", or an object of them by name"},
             {"connections", K::Array, 0, 0, 0, "",
              "[\"instance.Out Pin\", \"instance.In Pin\"] pairs, output first"},
             {"sources", K::Object, 0, 0, 0, "", "host generators on stream inputs, by \"instance.Pin\""},
             {"automation", K::Object, 0, 0, 0, "", "lists of steps, by \"instance.Pin\""},
             {"outputs", K::Array, 0, 0, 0, "", "output objects: files the render writes"},
         }},
        {"module", "A module:",
         {
             {"name", K::Text, 0, 0, 0, "", "instance name, no dot (in the list form only)"},
             {"plugin", K::Text, 0, 0, 0, "", "deliverable name, as `kvhost info` shows it"},
             {"pins", K::Object, 0, 0, 0, "",
              "input values by pin name: stream pins in volts, choices by item or value, texts as strings"},
             {"extra_pins", K::Integer, 0, 256, 0, "0", "pins added that repeat the last description"},
         }},
        {"source", "A source (by input pin; the input streams):",
         {
             {"type", K::Text, 0, 0, 0, "", "sine, saw, square, ramp, noise or wav"},
             {"frequency", K::Number, -1e6, 1e6, 1.0, "1", "Hz", "sine,saw,square"},
             {"amplitude", K::Number, -kVolts, kVolts, 5.0, "5 (wav: 10)", "volts (wav: volts for full scale)",
              "sine,saw,square,noise,wav"},
             {"offset", K::Number, -kVolts, kVolts, 0.0, "0", "volts added", "sine,saw,square,noise,wav"},
             {"phase", K::Number, -1e6, 1e6, 0.0, "0", "start phase in cycles", "sine,saw,square"},
             {"from", K::Number, -kVolts, kVolts, 0.0, "0", "volts at the start", "ramp"},
             {"to", K::Number, -kVolts, kVolts, 10.0, "10", "volts at the end", "ramp"},
             {"duration", K::Number, 0, 1e7, 0.0, "the length", "seconds from start to end, then held", "ramp"},
             {"seed", K::Integer, 0, 4294967295.0, 1, "1", "start of the random sequence", "noise"},
             {"file", K::Text, 0, 0, 0, "", "WAV file, relative to the patch file", "wav"},
             {"channel", K::Integer, 0, 65535, 0, "0", "channel of the file, from 0", "wav"},
             {"loop", K::Boolean, 0, 0, 0, "false", "repeat the file instead of falling silent", "wav"},
         }},
        {"step", "An automation step: [seconds, value], or an object with \"time\" or \"sample\":",
         {
             {"time", K::Number, 0, 1e7, 0, "", "seconds from the start"},
             {"sample", K::Integer, 0, 2147483647, 0, "", "sample from the start"},
             {"value", K::Value, 0, 0, 0, "", "the new value, as in \"pins\""},
         }},
        {"output", "An output (the file's extension picks the format: .wav, .flac, .f32 or .csv):",
         {
             {"file", K::Text, 0, 0, 0, "", "file name, relative to --out-dir"},
             {"pins", K::Array, 0, 0, 0, "", "\"instance.Pin\" names: stream pins, or any pin in a .csv"},
         }},
    };
}

// The phrase serves both the help text and CheckKeys errors ("must be a whole number"); the final
// return is reached only for a value outside the enum.
const char* KindName(KeyKind k) {
    switch (k) {
        case KeyKind::Number: return "a number";
        case KeyKind::Integer: return "a whole number";
        case KeyKind::Boolean: return "true or false";
        case KeyKind::Text: return "a text";
        case KeyKind::Object: return "an object";
        case KeyKind::Array: return "a list";
        case KeyKind::Collection: return "a list or an object";
        case KeyKind::Value: return "a number, true/false or a text";
    }
    return "";
}

bool KindMatches(KeyKind k, const Json& v) {
    switch (k) {
        case KeyKind::Number: case KeyKind::Integer: return v.is_number();
        case KeyKind::Boolean: return v.is_boolean();
        case KeyKind::Text: return v.is_string();
        case KeyKind::Object: return v.is_object();
        case KeyKind::Array: return v.is_array();
        case KeyKind::Collection: return v.is_array() || v.is_object();
        case KeyKind::Value: return v.is_number() || v.is_boolean() || v.is_string();
    }
    return false;
}

// The cast to unsigned char keeps non-ASCII bytes, which may be negative chars, out of the
// undefined range of tolower.
std::string Lower(const std::string& s) {
    std::string r = s;
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Edit distance with adjacent transpositions counted once ("lenght").
size_t Distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i chars of a and the first j of b; row and column
    // 0 count pure deletions and insertions.
    size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // When the last two chars are swapped, going back two steps costs one, so "lenght"
            // against "length" gives 1 rather than 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

// %.15g drops trailing zeros and keeps whole numbers plain: 44100 prints "44100", 1e6 prints
// "1000000".
std::string FormatNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

// Built on the first call; the returned reference stays valid for the rest of the program, so
// FormatKey pointers into it may be kept.
const std::vector<FormatSection>& PatchFormat() {
    static const std::vector<FormatSection> format = MakeFormat();
    return format;
}

// A missing section is a mistake in the host's own code, not in a patch, hence logic_error rather
// than an error string.
const FormatSection& Section(const char* name) {
    for (const FormatSection& s : PatchFormat())
        if (std::string(s.name) == name) return s;
    throw std::logic_error(std::string("no patch format section ") + name);
}

const FormatKey& Key(const char* section, const char* key) {
    for (const FormatKey& k : Section(section).keys)
        if (std::string(k.name) == key) return k;
    throw std::logic_error(std::string("no patch format key ") + section + "." + key);
}

const std::vector<std::string>& SourceTypes() {
    static const std::vector<std::string> types = {"sine", "saw", "square", "ramp", "noise", "wav"};
    return types;
}

std::string PatchFormatText() {
    std::string out;
    for (const FormatSection& s : PatchFormat()) {
        if (!out.empty()) out += "\n";
        out += s.help;
        out += "\n";
        for (const FormatKey& k : s.keys) {
            std::string type = KindName(k.kind);
            // Appended piece by piece: the one-expression form trips a false
            // -Wrestrict in MinGW's g++.
            if (k.kind == KeyKind::Number || k.kind == KeyKind::Integer) {
                type += ' ';
                type += FormatNumber(k.min);
                type += " to ";
                type += FormatNumber(k.max);
            }
            std::string line = "  " + std::string(k.name);
            // Pads the indented name to 15 columns, or adds one space if longer: "  sample_rate"
            // is 13 chars and becomes 15.
            line.resize(std::max<size_t>(line.size() + 1, 15), ' ');
            line += type + ": " + k.help;
            // An empty shown_default (required or no default) adds nothing.
            if (*k.shown_default) line += "; default " + std::string(k.shown_default);
            if (*k.only_for) {
                std::string types = k.only_for;
                // Each comma becomes ", "; the search resumes two past it to skip the inserted
                // space, so "sine,saw,square" becomes "sine, saw, square".
                for (size_t c = types.find(','); c != std::string::npos; c = types.find(',', c + 2))
                    types.replace(c, 1, ", ");
                line += "; " + types + " only";
            }
            out += line + "\n";
        }
    }
    out +=
        "\nAn input takes one of: a connection, a source, automation (and a value in \"pins\" to start from).\n"
        "QM_Osc_Link carries a table address: connect it to the wavetable generator's output; it takes no number.\n";
    return out;
}

// The first pass keeps the closest candidate, the earlier one on a tie, because the test is
// strict.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string w = Lower(word), best;
    size_t best_d = SIZE_MAX;
    for (const std::string& c : candidates) {
        size_t d = Distance(w, Lower(c));
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    // Allowed distance grows with word length, from 1 to 3: "lenght" (6 chars) allows (6+2)/3 = 2,
    // so "length" at distance 1 is taken; words of 7 or more chars allow 3.
    size_t allowed = std::clamp<size_t>((w.size() + 2) / 3, 1, 3);
    if (!best.empty() && best_d <= allowed) return best;
    // A shortened or lengthened name ("Decibel" for "Decibel (dB)").
    if (w.size() >= 3)
        for (const std::string& c : candidates) {
            std::string lc = Lower(c);
            if (lc.find(w) != std::string::npos || (lc.size() >= 3 && w.find(lc) != std::string::npos)) return c;
        }
    // Also the result for an empty candidate list, since best stays empty.
    return std::string();
}

size_t EditDistance(const std::string& a, const std::string& b) { return Distance(Lower(a), Lower(b)); }

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
    std::string n = Nearest(word, candidates);
    return n.empty() ? std::string() : " (did you mean '" + n + "'?)";
}

// Stops at the first bad key and checks only keys present, never reporting an absent one. For each
// key it tests in order: known name, source type, kind, wholeness, range.
bool CheckKeys(const Json& obj, const char* section, const std::string& where, std::string& error,
               const std::string& type) {
    const FormatSection& s = Section(section);
    std::vector<std::string> names;
    for (const FormatKey& k : s.keys) names.push_back(k.name);
    for (auto& [key, value] : obj.items()) {
        const FormatKey* fk = nullptr;
        for (const FormatKey& k : s.keys)
            if (key == k.name) fk = &k;
        if (!fk) {
            error = where + ": unknown key '" + key + "'" + DidYouMean(key, names);
            return false;
        }
        if (!type.empty() && *fk->only_for) {
            // Commas on both ends make the search match whole names only: ",sine,saw,square,"
            // contains ",saw," but no partial name.
            std::string list = std::string(",") + fk->only_for + ",";
            if (list.find("," + type + ",") == std::string::npos) {
                error = where + ": a " + type + " source takes no '" + key + "' (only " + fk->only_for + " do)";
                return false;
            }
        }
        if (!KindMatches(fk->kind, value)) {
            error = where + ": '" + key + "' must be " + KindName(fk->kind) + ", not " + value.dump();
            return false;
        }
        if (fk->kind == KeyKind::Number || fk->kind == KeyKind::Integer) {
            double v = value.get<double>();
            // 3.0 passes as a whole number; 3.5 is refused here before its range is tested.
            if (fk->kind == KeyKind::Integer && std::isfinite(v) && v != std::trunc(v)) {
                error = where + ": '" + key + "' must be a whole number, not " + value.dump();
                return false;
            }
            // Written negated so that a NaN, for which both comparisons are false, is refused as
            // well.
            if (!(v >= fk->min && v <= fk->max)) {
                error = where + ": '" + key + "' is " + value.dump() + "; it must be from " + FormatNumber(fk->min) +
                        " to " + FormatNumber(fk->max);
                return false;
            }
        }
    }
    return true;
}

// Does no range check of its own, so it relies on CheckKeys having passed the object; an absent or
// non-number key yields the table default, e.g. 5 for a source's amplitude.
double NumberKey(const Json& obj, const char* section, const char* key) {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end() && it->is_number()) return it->get<double>();
    }
    return Key(section, key).def;
}

// True only for an integer-value pin with exactly this name; the name test is case-sensitive.
bool CarriesAddress(const std::string& pinName, int datatype) {
    return datatype == DT_IVALUE && pinName == "QM_Osc_Link";
}

}  // namespace kvhost
