#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "cli.h"
#include "library.h"

namespace kvhost {

std::string DefaultPluginDir(const char* argv0) {
    if (const char* env = std::getenv("KV_PLUGIN_PATH")) return env;
    std::error_code ec;
#if defined(_WIN32)
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::filesystem::path exe = n > 0 && n < sizeof buf ? std::filesystem::path(std::string(buf, n))
                                                        : std::filesystem::absolute(argv0, ec);
#else
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0, ec);
#endif
    return (exe.parent_path().parent_path() / "plugins").string();
}

std::string FindDeliverable(const std::string& arg, const std::string& dir) {
    if (std::filesystem::exists(arg)) return arg;
    return DeliverablePath(dir, arg);
}

}  // namespace kvhost
