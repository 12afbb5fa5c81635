// The warning at patch load about two instances keeping their values in the
// same data file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "patch_file.h"

using namespace kvhost;

namespace {

namespace fs = std::filesystem;

// Wraps the given module objects in a patch that holds only a "modules" array, loads it from the
// build's plugin folder and returns the load's warnings; a failed load counts as a test failure,
// but the warnings gathered so far are still returned.
std::vector<std::string> WarningsOf(const std::string& modules) {
    PatchOptions o;
    o.plugin_dir = KV_PLUGIN_DIR;
    LoadedPatch p;
    std::string error;
    EXPECT_TRUE(LoadPatchText("{\"modules\": [" + modules + "]}", o, p, error)) << error;
    return p.warnings;
}

// Builds one ZB_Array module object named `name`, with `pins` spliced verbatim into its pins
// object, so an empty string leaves every pin at its default.
std::string Array(const std::string& name, const std::string& pins) {
    return R"({"name": ")" + name + R"(", "plugin": "ZB_Array", "pins": {)" + pins + "}}";
}

TEST(DataFiles, TwoInstancesWithOneDataFileAreNamedInAWarning) {
    const fs::path dir = fs::absolute(::testing::TempDir()) / "data_files_test";
    fs::create_directories(dir);
    // Both paths are absolute, so the third case is independent of the current folder.
    const std::string file = (dir / "x.txt").string(), link = (dir / "link.txt").string();
    fs::remove(link);
    // The link is relative and resolves to x.txt in the same folder, so two different spellings of
    // one file must still be reported as shared; the stale link from an earlier run is removed
    // first because create_symlink fails on an existing path.
    fs::create_symlink("x.txt", link);
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string modules;
        // Warnings are compared in order, and three instances on one file give two warnings, each
        // pairing the first instance with a later one.
        std::vector<std::string> mentions;  // one entry per expected warning: its instance names
    } cases[] = {
        {Array("a", "") + "," + Array("b", ""), {"'a' and 'b'"}},  // both the default file
        {Array("a", R"("File Name": "one.txt")") + "," + Array("b", R"("File Name": "./one.txt")"), {"'a' and 'b'"}},
        {Array("a", R"("File Name": ")" + file + "\"") + "," + Array("b", R"("File Name": ")" + link + "\""),
         {"'a' and 'b'"}},
        {Array("a", "") + "," + Array("b", "") + "," + Array("c", ""), {"'a' and 'b'", "'a' and 'c'"}},
        {Array("a", R"("File Name": "one.txt")") + "," + Array("b", R"("File Name": "two.txt")"), {}},
        {Array("a", "") + "," + Array("b", R"("Use File?": "No")"), {}},
        {Array("a", ""), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        std::vector<std::string> w = WarningsOf(c.modules);
        // Asserting the count first keeps the indexing of `mentions` in range.
        ASSERT_EQ(w.size(), c.mentions.size());
        for (size_t i = 0; i < w.size(); ++i) {
            EXPECT_NE(w[i].find(c.mentions[i]), std::string::npos) << w[i];
            EXPECT_NE(w[i].find("data file"), std::string::npos) << w[i];
        }
    }
    // The file is named as the host finds it: from its current folder.
    std::vector<std::string> w = WarningsOf(Array("a", "") + "," + Array("b", ""));
    ASSERT_EQ(w.size(), 1u);
    // The default data file name is expected to be reported against the current folder, not the
    // temp folder.
    EXPECT_NE(w[0].find((fs::path(cwd) / "ArrayData01.txt").string()), std::string::npos) << w[0];
    fs::remove_all(dir);
}

}  // namespace
