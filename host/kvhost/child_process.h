// Child processes for kvhost validate, so that a crash, a sanitizer report or
// a hang ends only the part of the run that caused it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvhost {

struct ChildExit {
    bool normal = false;  // started and exited with status 0
    std::string how;      // otherwise how it ended: "crashed with ...", "timed out after 60 s", ...
};

// Runs a child with a time limit, in folder `dir`, its standard output into
// file `outFile` and its standard error appended to file `errFile`. The child
// does what `args` say: on POSIX systems a fork of this process runs `forked`
// (which exits through std::exit when `fullExit`, so a sanitizer's leak check
// runs, otherwise at once); on Windows this program is started again with
// `args` and its main hands them to the validator.
ChildExit RunChild(const std::vector<std::string>& args, const std::function<int()>& forked, const std::string& dir,
                   const std::string& outFile, const std::string& errFile, int timeoutSeconds, bool fullExit);

// Readies a started child: its report lines leave unchanged (no CR LF), and a
// crash ends it with the exception's code instead of a debugger's dialog.
void PrepareChild();

// A new, empty folder under `parent` (the temporary folder when empty).
std::string MakeScratchFolder(const std::string& prefix, const std::string& parent = std::string());
// A file name not yet used, in the temporary folder.
std::string ScratchFileName(const std::string& prefix);
int ProcessId();
// Sets an environment variable for this process and its children.
void SetEnvironment(const std::string& name, const std::string& value, bool overwrite);

}  // namespace kvhost
