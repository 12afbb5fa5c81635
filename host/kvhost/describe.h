// What kvhost tells about a deliverable, as data for both the text and the
// JSON forms of `info` and `list`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library.h"

namespace kvhost {

// The choice entries of a list text with their values: "label=n" has the
// value n and the entries after it count on from n.
std::vector<std::pair<std::string, long>> ChoiceEntries(const PinInfo& d);

// Flag bits by name, "IO_FILE_PATH|IO_PATCH_STORE"; unknown bits in hex; "-" for none.
std::string FlagNames(int flags);

// The default as a user reads it: a choice by item ("Realtime (1)"), a
// stream in volts ("5.00 V"), text quoted; "-" when there is none.
std::string DefaultText(const PinInfo& d);

// The range of a stream pin from its four-number range text ("0 .. 10 V"), or "".
std::string RangeText(const PinInfo& d);

// Everything `info` shows; null with `error` set when the file is no deliverable.
bool DescribeDeliverable(const std::string& path, nlohmann::json& out, std::string& error);

// The first line of an about text.
std::string FirstLine(const std::string& text);

}  // namespace kvhost
