// Data files that modules keep between runs (the array memory's "File Name"
// with "Use File?" = Yes). Two instances of one patch saving to the same file
// lose each other's values: the last to close wins.
#pragma once

#include <string>
#include <vector>

#include "engine.h"

namespace kvhost {

// One warning per pair of instances whose data files are the same file, as
// the host process sees the names (relative ones from its current folder),
// naming both instances and the file.
std::vector<std::string> SharedDataFileWarnings(Engine& eng);

}  // namespace kvhost
