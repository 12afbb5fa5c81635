// The patch file format written down once: every key of every kind of object
// in a patch, its type, its range, its default and its help text. The loader
// checks patches against it, its errors quote it, and `kvhost patch-format`
// prints it, so none of them can disagree with another.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kvhost {

using Json = nlohmann::ordered_json;

enum class KeyKind {
    Number,   // any finite number within [min, max]
    Integer,  // a whole number within [min, max]
    Boolean,
    Text,
    Object,
    Array,
    Collection,  // a list or an object
    Value,    // a pin value: number, boolean or text, as the pin takes it
};

struct FormatKey {
    const char* name;
    KeyKind kind;
    double min = 0.0, max = 0.0;  // Number and Integer: inclusive range
    double def = 0.0;             // Number and Integer: the value when the key is absent
    const char* shown_default;    // the default as the help text shows it; "" when required or none
    const char* help;
    const char* only_for = "";    // sources: the types that take this key ("" = every type)
};

struct FormatSection {
    const char* name;  // "patch", "module", "source", "step", "output"
    const char* help;
    std::vector<FormatKey> keys;
};

const std::vector<FormatSection>& PatchFormat();
const FormatSection& Section(const char* name);
const FormatKey& Key(const char* section, const char* key);

// The source types, in the order the help text lists them.
const std::vector<std::string>& SourceTypes();

// The format as text, for `kvhost patch-format` and the README.
std::string PatchFormatText();

// Checks every key of `obj` against `section`: an unknown key names the
// nearest valid one, a value of the wrong type or out of range is refused.
// `where` starts each error ("module 'db'"); `type` selects the source keys
// that apply to one source type.
bool CheckKeys(const Json& obj, const char* section, const std::string& where, std::string& error,
               const std::string& type = std::string());

// A checked number key of `obj`, or the section's default.
double NumberKey(const Json& obj, const char* section, const char* key);

// The candidate closest to `word` by edit distance (ignoring case), or ""
// when none is close enough to be a likely misspelling.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);
// Edit distance ignoring case, an adjacent transposition counting once.
size_t EditDistance(const std::string& a, const std::string& b);
// " (did you mean 'x'?)" or "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

// Pins that carry the address of a table directory: a plain number there
// would be read as an address, so such a pin takes only a connection from an
// output of the same kind.
bool CarriesAddress(const std::string& pinName, int datatype);

}  // namespace kvhost
