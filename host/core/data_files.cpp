#include "data_files.h"

#include <cmath>
#include <filesystem>
#include <utility>

namespace kvhost {

namespace {

namespace fs = std::filesystem;

// The data file of an instance that keeps one, as set before the run; empty
// when it keeps none.
std::string DataFileOf(Instance& inst) {
    if (inst.Lib().Name() != "ZB_Array") return std::string();
    const Instance::Pin* use = inst.FindDspPin(inst.FindDescription("Use File?"));
    const Instance::Pin* name = inst.FindDspPin(inst.FindDescription("File Name"));
    if (use == nullptr || name == nullptr || std::lround(use->value) != 1) return std::string();
    return name->text;
}

// One name per file: absolute, with links followed as the module's save
// follows them (to a target that need not exist yet).
fs::path FileIdentity(const std::string& name) {
    std::error_code ec;
    fs::path p = fs::absolute(name, ec);
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    fs::path canonical = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
}

}  // namespace

std::vector<std::string> SharedDataFileWarnings(Engine& eng) {
    std::vector<std::pair<fs::path, Instance*>> seen;
    std::vector<std::string> warnings;
    for (const auto& inst : eng.Instances()) {
        std::string name = DataFileOf(*inst);
        if (name.empty()) continue;
        fs::path id = FileIdentity(name);
        for (const auto& [other_id, other] : seen) {
            if (other_id != id) continue;
            warnings.push_back("instances '" + other->Name() + "' and '" + inst->Name() +
                               "' both keep their values in the data file '" + id.string() +
                               "': the one closed last overwrites the other's");
            break;
        }
        seen.emplace_back(id, inst.get());
    }
    return warnings;
}

}  // namespace kvhost
