// An LV2 bundle of ours: a descriptor (bundle.json) naming the plug-in, the
// patch of deliverables inside it and the pins that become LV2 ports. The
// Turtle generator and the wrapper plug-in read it through the same code, so
// the port indices, symbols and ranges they see are the same.
//
// Descriptor:
//   {
//     "uri": "https://...",            the plug-in URI
//     "name": "...",                   shown by hosts
//     "class": "LimiterPlugin",        an lv2: plug-in class (optional)
//     "comment": "...",                (optional)
//     "patch": { ...patch file... },   modules, settings, connections
//     "ports": [ {"pin": "inst.Pin Name", "audio": true, "min": 0, "max": 10,
//                 "symbol": "...", "name": "..."}, ... ],
//     "state": ["inst.Pin Name", ...], GUI-side values saved with the host's
//                                      state (IO_PATCH_STORE pins always are)
//     "realtime": false                 run() may reach files or allocate
//                                      (optional; true by default)
//   }
// A stream pin becomes an audio port when it is an output or marked "audio";
// other stream inputs are control ports in volts. Choices become integer
// control ports with their items as scale points, value inputs control ports,
// value outputs control outputs. A text input listed in "state" with "path":
// true is a file name, saved as a path and set by patch:Set messages on an
// atom port (index: after the pin ports).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "patch_file.h"

namespace kvlv2 {

enum class PortKind { AudioIn, AudioOut, ControlIn, ControlOut };

struct Port {
    PortKind kind = PortKind::ControlIn;
    kvhost::Instance* inst = nullptr;
    int desc = -1;            // description index in `inst`
    std::string symbol;       // a C identifier, stable: derived from the pin name
    std::string name;         // shown by hosts
    bool volts = false;       // a stream knob: the port value is in volts
    bool integer = false;     // choices, int and byte values
    bool toggled = false;     // byte values
    bool gui = false;         // the pin lives on the GUI side: changes are user changes
    double minimum = 0.0, maximum = 1.0, fallback = 0.0;  // fallback = lv2:default
    std::vector<kvhost::ChoiceItem> points;  // scale points of a choice
};

struct StateItem {
    kvhost::Instance* inst = nullptr;
    int desc = -1;
    std::string key;   // the property's URI
    std::string label;
    bool text = false;  // a text pin
    bool path = false;  // a text pin holding a file name
};

struct Bundle {
    std::string dir;    // the bundle's folder (holds the deliverables)
    std::string uri;
    std::string name;
    std::string plugin_class;
    std::string comment;
    bool realtime = true;    // lv2:hardRTCapable: run() allocates nothing and makes no system call
    std::string patch_text;  // the patch, as JSON text
    kvhost::LoadedPatch patch;
    std::vector<Port> ports;
    std::vector<StateItem> state;

    // A file name to set: the plug-in then has an atom port for patch:Set
    // messages, with the index after the pin ports.
    bool HasPaths() const {
        for (const StateItem& s : state)
            if (s.path) return true;
        return false;
    }
};

// Reads `descriptorPath`, loads the patch with its deliverables from the
// descriptor's folder (or `pluginDir` when not empty) at the given sample rate
// and block size, and resolves the ports. False with a one-line `error`.
bool LoadBundle(const std::string& descriptorPath, const std::string& pluginDir, double sampleRate, int blockSize,
                Bundle& out, std::string& error);

// A pin name as a port symbol: lower case, runs of other characters as one
// underscore, never starting with a digit.
std::string SymbolFor(const std::string& pinName);

// Writes manifest.ttl and <binary stem>.ttl describing the bundle into `outDir`.
bool WriteTurtle(const Bundle& bundle, const std::string& outDir, const std::string& binary, std::string& error);

}  // namespace kvlv2
