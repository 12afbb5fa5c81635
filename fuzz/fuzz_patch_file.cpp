// Patch files come from users: any text must give a loaded patch or a
// one-line error, never a crash, a hang or a runaway allocation.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <unistd.h>

#include "patch_file.h"

namespace {

std::string g_scratch;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

void RemoveScratch() {
    if (!g_scratch.empty()) nftw(g_scratch.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The array module saves its data file under the name its "File Name" pin
// holds, relative to the current folder. The fuzzer works in a scratch folder
// and runs only patches whose names stay inside it: a plain name set in the
// patch, not one that arrives later by automation or a connection.
bool DataFilesStayInScratch(const kvhost::LoadedPatch& patch) {
    for (const auto& inst : patch.engine->Instances()) {
        if (inst->Lib().Name().rfind("ZB_Array", 0) != 0) continue;
        for (const auto& pin : inst->Pins()) {
            if (pin.info == nullptr || pin.info->datatype != DT_STRING || !pin.info->IsInput()) continue;
            if (pin.automated || pin.source != nullptr) return false;
            if (pin.text.empty()) continue;
            if (pin.text[0] == '.') return false;
            for (char c : pin.text) {
                bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.';
                if (!plain) return false;
            }
        }
    }
    return true;
}

// The patch runs with the scratch folder as the current one; libFuzzer's own
// paths (corpus, dictionary, artifacts) are relative to the folder it started
// in, which is restored afterwards.
class InScratch {
public:
    InScratch() {
        m_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (g_scratch.empty()) {
            char dir[] = "/tmp/kv-fuzz-patch-XXXXXX";
            if (mkdtemp(dir) == nullptr) Fail("scratch folder");
            g_scratch = dir;
            std::atexit(RemoveScratch);
        }
        if (m_home < 0 || chdir(g_scratch.c_str()) != 0) Fail("scratch folder");
    }
    ~InScratch() {
        if (fchdir(m_home) != 0) Fail("back to the starting folder");
        close(m_home);
    }

private:
    static void Fail(const char* what) {
        std::perror(what);
        std::abort();
    }
    int m_home = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Deliverable names are file names inside the plug-in folder; a name that
    // climbs out of it would load whatever library it names, which is the
    // user's to choose and not the loader's to survive.
    if (text.find("..") != std::string::npos) return 0;
    kvhost::PatchOptions opt;
#ifdef KV_FUZZ_PLUGIN_DIR
    opt.plugin_dir = KV_FUZZ_PLUGIN_DIR;  // the dB converter is there
#else
    opt.plugin_dir = "/nonexistent-kv-fuzz-plugins";
#endif
    opt.base_dir = "/nonexistent-kv-fuzz-base";
    kvhost::LoadedPatch patch;
    std::string error;
    bool ok = kvhost::LoadPatchText(text, opt, patch, error);
    if (!ok && error.empty()) __builtin_trap();  // a refusal always says why
    if (ok && !DataFilesStayInScratch(patch)) return 0;
    if (!ok) return 0;
    // A loaded patch also starts and runs a few blocks (outputs are not
    // written); closing it, where modules save their files, is part of the run.
    InScratch scratch;
    if (patch.engine->Start(error)) {
        int64_t n = std::min<int64_t>(patch.length, std::max(4 * patch.engine->BlockSize(), 256));
        patch.engine->Run(std::min<int64_t>(n, 8192));
    }
    patch.engine->Close();
    return 0;
}
