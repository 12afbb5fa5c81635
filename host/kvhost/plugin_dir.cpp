/*
 * Command-line helpers: where deliverables are looked for, turning a deliverable name into a file
 * path with the nearest installed names as suggestions, range checks of option values against the
 * patch key table, and one-line messages for an unknown command or option. FindDeliverable takes
 * an existing path as it is, or builds one from a bare name in the plugin folder. CheckCommandWord
 * and ExplainParseError read the subcommands and options already registered on the CLI::App, so
 * they only work after every command has been added.
 */
#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cli.h"
#include "library.h"
#include "patch_format.h"

namespace kvhost {

// KV_PLUGIN_PATH wins when set. Otherwise the answer is 'plugins' next to the folder holding the
// executable: /opt/kv/bin/kvhost gives /opt/kv/plugins.
std::string DefaultPluginDir(const char* argv0) {
    if (const char* env = std::getenv("KV_PLUGIN_PATH")) return env;
    std::error_code ec;
#if defined(_WIN32)
    char buf[MAX_PATH];
    // A length equal to the buffer size means the path was cut off, so argv0 made absolute is used
    // instead.
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::filesystem::path exe = n > 0 && n < sizeof buf ? std::filesystem::path(std::string(buf, n))
                                                        : std::filesystem::absolute(argv0, ec);
#else
    // /proc/self/exe names the running executable even when it was started through a link. If it
    // cannot be read, argv0 made absolute is used.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0, ec);
#endif
    return (exe.parent_path().parent_path() / "plugins").string();
}

bool FindDeliverable(const std::string& arg, const std::string& dir, std::string& path, std::string& error) {
    std::error_code ec;
    if (std::filesystem::exists(arg, ec)) {
        path = arg;
        return true;
    }
    // The result for an empty folder and name is used as the extension, to tell whether the
    // argument already carries it.
    std::string ext = DeliverablePath("", "");
    bool hasExt = arg.size() > ext.size() && arg.compare(arg.size() - ext.size(), ext.size(), ext) == 0;
    // A name with a separator that does not exist is reported as missing. It is not looked up in
    // the plugin folder.
    if (arg.find('/') != std::string::npos || arg.find('\\') != std::string::npos) {
        error = "no such file '" + arg + "'";
        return false;
    }
    // The extension is stripped, so a name given with or without it resolves to the same file.
    std::string name = hasExt ? arg.substr(0, arg.size() - ext.size()) : arg;
    path = DeliverablePath(dir, name);
    if (std::filesystem::exists(path, ec)) return true;
    // The installed names closest to the one given, nearest first.
    std::vector<std::string> installed = InstalledDeliverables(dir);
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const std::string& n : installed) ranked.emplace_back(EditDistance(name, n), n);
    // Pairs sort by edit distance, then by name, so equally near names come out in alphabetical
    // order. At most the three nearest are listed.
    std::stable_sort(ranked.begin(), ranked.end());
    std::string closest;
    for (size_t k = 0; k < ranked.size() && k < 3; ++k) closest += (k ? ", " : "") + ranked[k].second;
    error = "no deliverable '" + name + "' in " + (dir.empty() ? std::string(".") : dir) +
            (closest.empty() ? std::string(" (none installed)") : "; closest installed: " + closest);
    return false;
}

bool CheckOptionValue(const char* option, const char* section, const char* key, double value, std::string& error) {
    const FormatKey& k = Key(section, key);
    // Only integer keys need a whole value: 64 passes and 64.5 fails. A NaN fails every comparison
    // and is always rejected.
    bool whole = k.kind != KeyKind::Integer || value == std::trunc(value);
    if (value >= k.min && value <= k.max && whole) return true;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s %g: must be %s from %.15g to %.15g", option, value,
                  k.kind == KeyKind::Integer ? "a whole number" : "a number", k.min, k.max);
    error = buf;
    return false;
}

// Returns -1 to let parsing go on. It returns 2, after printing, when the first word that is not
// an option names no subcommand. Only --plugins has its value skipped, so the value of any other
// option written before the command is judged as the command word.
int CheckCommandWord(CLI::App& app, int argc, char** argv) {
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) commands.push_back(sub->get_name());
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--plugins") {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] == '-') continue;
        if (std::find(commands.begin(), commands.end(), a) != commands.end()) return -1;
        std::string list;
        for (const std::string& c : commands) list += (list.empty() ? "" : ", ") + c;
        std::fprintf(stderr, "kvhost: unknown command '%s'%s; the commands are %s\n", a.c_str(),
                     DidYouMean(a, commands).c_str(), list.c_str());
        return 2;
    }
    return -1;
}

std::string ExplainParseError(CLI::App& app, int argc, char** argv, const CLI::ParseError& e) {
    std::vector<std::string> known;
    // Long option names of the top level and of every subcommand, each written as "--name".
    std::vector<CLI::App*> apps{&app};
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) apps.push_back(sub);
    for (CLI::App* a : apps)
        for (const CLI::Option* o : a->get_options())
            for (const std::string& n : o->get_lnames()) known.push_back("--" + n);
    // For extra arguments, the first "--" word that matches no known option is named, with any
    // "=value" cut off: "--lenght=3" is judged as "--lenght". Every other error keeps the
    // library's text with its line breaks turned into spaces.
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            std::string name = a.substr(0, a.find('='));
            if (name.size() > 2 && name.compare(0, 2, "--") == 0 &&
                std::find(known.begin(), known.end(), name) == known.end())
                return "unknown option '" + name + "'" + DidYouMean(name, known);
        }
    }
    std::string what = e.what();
    for (char& c : what)
        if (c == '\n') c = ' ';
    return what;
}

}  // namespace kvhost
