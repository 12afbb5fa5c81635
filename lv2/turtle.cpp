// The Turtle files of a bundle, generated from the deliverables' own pin
// descriptions through the bundle's ports.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bundle.h"

namespace kvlv2 {

namespace {

// Wraps the text in double quotes and escapes quote, backslash, newline and tab, while a carriage
// return is dropped; for example a"b followed by a newline becomes "a\"b\n".
std::string Quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\r': break;
            case '\t': q += "\\t"; break;
            default: q += c;
        }
    }
    return q + "\"";
}

// Integer ports get the value rounded to the nearest whole number (llround, so 2.5 gives 3). Other
// values get nine significant digits, plus ".0" when the text has no '.', exponent or 'n', so that
// Turtle reads a decimal rather than an integer: 100 becomes "100.0", while "1e+10" and "nan" stay
// as they are.
std::string Number(double v, bool integer) {
    char buf[64];
    if (integer) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(std::llround(v)));
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.9g", v);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The stream is checked only after close, so a failure to open, write or flush is reported the
// same way: false, with the path in the error text.
bool WriteFile(const std::string& path, const std::string& text, std::string& error) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Prefixes of the plug-in file; the manifest writes its own shorter set.
const char* kPrefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix kv: <https://korvane.org/lv2/ns#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";

}  // namespace

bool WriteTurtle(const Bundle& b, const std::string& outDir, const std::string& binary, std::string& error) {
    // Cuts the binary name at its last '.': "array_memory.so" gives "array_memory.ttl". A name
    // with no '.' is kept whole, so "foo" gives "foo.ttl".
    std::string stem = binary.substr(0, binary.find_last_of('.'));
    std::string ttl = stem + ".ttl";

    std::ostringstream m;
    m << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
      << "<" << b.uri << ">\n    a lv2:Plugin ;\n    lv2:binary <" << binary << "> ;\n    rdfs:seeAlso <" << ttl
      << "> .\n";
    // The manifest is written first, and a failure here returns before the plug-in file is
    // written.
    if (!WriteFile(outDir + "/manifest.ttl", m.str(), error)) return false;

    std::ostringstream t;
    t << kPrefixes;
    // The unit that ports with the volts flag refer to.
    t << "kv:volt\n    a units:Unit ;\n    rdfs:label \"volt\" ;\n    units:symbol \"V\" ;\n"
      << "    units:render \"%f V\" .\n\n";
    for (const StateItem& s : b.state) {
        // Each path item becomes an lv2:Parameter with an atom:Path range, matching the
        // patch:writable entries below.
        if (!s.path) continue;
        t << "<" << s.key << ">\n    a lv2:Parameter ;\n    rdfs:label " << Quote(s.label) << " ;\n"
          << "    rdfs:range atom:Path .\n\n";
    }
    t << "<" << b.uri << ">\n    a lv2:Plugin";
    // The class "Plugin" adds nothing beyond lv2:Plugin; any other class is added as a second
    // type.
    if (b.plugin_class != "Plugin") t << " , lv2:" << b.plugin_class;
    t << " ;\n    doap:name " << Quote(b.name) << " ;\n";
    if (!b.comment.empty()) t << "    rdfs:comment " << Quote(b.comment) << " ;\n";
    t << "    lv2:optionalFeature " << (b.realtime ? "lv2:hardRTCapable , " : "") << "urid:map , opts:options ;\n"
      << "    opts:supportedOption bufsz:maxBlockLength ;\n";
    // The state interface is announced for any state item, path or not.
    if (!b.state.empty()) t << "    lv2:extensionData state:interface ;\n";
    for (const StateItem& s : b.state)
        if (s.path) t << "    patch:writable <" << s.key << "> ;\n";
    t << "    lv2:port";
    for (size_t i = 0; i < b.ports.size(); ++i) {
        const Port& p = b.ports[i];
        bool input = p.kind == PortKind::AudioIn || p.kind == PortKind::ControlIn;
        bool audio = p.kind == PortKind::AudioIn || p.kind == PortKind::AudioOut;
        t << (i ? " , [\n" : " [\n");
        t << "        a lv2:" << (input ? "InputPort" : "OutputPort") << " , lv2:" << (audio ? "AudioPort" : "ControlPort")
          << " ;\n";
        // A port's index is its position in b.ports, which the atom port below continues.
        t << "        lv2:index " << i << " ;\n";
        t << "        lv2:symbol " << Quote(p.symbol) << " ;\n";
        t << "        lv2:name " << Quote(p.name);
        if (!audio) {
            // Only control inputs get a default; control outputs get just their range.
            if (p.kind == PortKind::ControlIn) t << " ;\n        lv2:default " << Number(p.fallback, p.integer);
            t << " ;\n        lv2:minimum " << Number(p.minimum, p.integer);
            t << " ;\n        lv2:maximum " << Number(p.maximum, p.integer);
            if (p.volts) t << " ;\n        units:unit kv:volt";
            if (p.integer) t << " ;\n        lv2:portProperty lv2:integer";
            if (p.toggled) t << " , lv2:toggled";
            if (!p.points.empty()) {
                t << " , lv2:enumeration";
                for (size_t k = 0; k < p.points.size(); ++k) {
                    t << (k ? " , " : " ;\n        lv2:scalePoint ") << "[ rdfs:label " << Quote(p.points[k].label)
                      << " ; rdf:value " << p.points[k].value << " ]";
                }
            }
        }
        t << "\n    ]";
    }
    // A writable path takes patch:Set messages on an atom port after the pin
    // ports, optional so that hosts without atom support still run the plug-in.
    if (b.HasPaths()) {
        // The atom port's index is b.ports.size(), one past the last pin port.
        t << " , [\n        a lv2:InputPort , atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
          << "        atom:supports patch:Message ;\n        lv2:designation lv2:control ;\n"
          << "        lv2:portProperty lv2:connectionOptional ;\n        lv2:index " << b.ports.size() << " ;\n"
          << "        lv2:symbol \"control\" ;\n        lv2:name \"Control\"\n    ]";
    }
    // Ends the plugin subject with its last port.
    t << " .\n";
    // Written under the same name the manifest's rdfs:seeAlso points to.
    return WriteFile(outDir + "/" + ttl, t.str(), error);
}

}  // namespace kvlv2
