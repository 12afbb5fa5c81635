/*
 * Runs parts of a validation in separate processes and provides the small platform helpers around
 * them. On POSIX systems RunChild forks, points the child's standard output and error at files,
 * arms an alarm as the time limit and runs a callback. On Windows it starts this same program
 * again with quoted arguments and inherited file handles, then waits with a timeout. Both paths
 * turn the way the child ended into a ChildExit. Scratch folder and file names combine one
 * process-wide counter with the process id and the clock.
 */
#include "child_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kvhost {

namespace {

// A name no other process or call uses: process id, a counter and the clock.
std::string UniqueName(const std::string& prefix) {
    // Atomic, so calls from several threads still get distinct counts.
    static std::atomic<unsigned> counter{0};
    auto t = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The clock is reduced modulo 1000000007 to keep the name short.
    return prefix + "-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + "-" + std::to_string(t % 1000000007ull);
}

}  // namespace

std::string MakeScratchFolder(const std::string& prefix, const std::string& parent) {
    std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
    // create_directory fails on an existing name, so up to 100 fresh names are tried. An empty
    // string means none could be made.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path p = base / UniqueName(prefix);
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) return std::filesystem::absolute(p).string();
    }
    return std::string();
}

std::string ScratchFileName(const std::string& prefix) {
    // Only builds a name; nothing is created.
    return (std::filesystem::temp_directory_path() / UniqueName(prefix)).string();
}

#if defined(_WIN32)

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

void SetEnvironment(const std::string& name, const std::string& value, bool overwrite) {
    // Without overwrite, an existing value is kept.
    if (!overwrite && std::getenv(name.c_str())) return;
    _putenv_s(name.c_str(), value.c_str());
}

namespace {

// Flushes C stdio so buffered report lines reach their files, then ends the process with the
// exception code as its exit code. RunChild reads that code as a crash.
LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* e) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void PrepareChild() {
    // Binary mode stops each newline from being written as CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    // Turns off the system error dialogs, so a crash or a missing file cannot leave the child
    // waiting for a click.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&EndOnCrash);
}

namespace {

// One argument of a command line as the C runtime splits it again:
// quoted, with backslashes doubled before a quote.
std::string Quote(const std::string& a) {
    // An argument is left bare only when it is non-empty and free of spaces, tabs and quotes. An
    // empty argument becomes a pair of quotes.
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    size_t backslashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote itself escaped: a"b becomes "a\"b",
        // and a\"b becomes "a\\\"b". Other backslashes are kept as they are.
        if (c == '"') q.append(backslashes * 2 + 1, '\\');
        else q.append(backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, '\\');
    return q + "\"";
}

HANDLE OpenInherited(const std::string& path, bool append) {
    // The handle is inheritable, so the child started with handle inheritance receives it. Append
    // mode opens or creates without truncating; otherwise the file is created anew.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileA(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h;
}

}  // namespace

// forked and fullExit are unused here, because the child is this program started again.
ChildExit RunChild(const std::vector<std::string>& args, const std::function<int()>&, const std::string& dir,
                   const std::string& outFile, const std::string& errFile, int timeoutSeconds, bool) {
    ChildExit r;
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    // A result of MAX_PATH means the name was cut short.
    if (n == 0 || n >= MAX_PATH) {
        r.how = "cannot find the program to start";
        return r;
    }
    std::string line = Quote(exe);
    for (const std::string& a : args) {
        line += ' ';  // piece by piece: MinGW's g++ 12 warns falsely (-Wrestrict) on " " + text
        line += Quote(a);
    }
    HANDLE out = OpenInherited(outFile, false);
    HANDLE err = OpenInherited(errFile, true);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
        r.how = "cannot open the child's output files";
        return r;
    }
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // The child shares this process's standard input.
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    // CreateProcessA may modify the command line, so it gets a writable, terminated copy.
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    std::fflush(nullptr);
    BOOL ok = CreateProcessA(exe, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.empty() ? nullptr : dir.c_str(),
                             &si, &pi);
    // The child holds its own copies of the inherited handles, so the parent's copies can be
    // closed at once.
    CloseHandle(out);
    CloseHandle(err);
    if (!ok) {
        r.how = "cannot start a child process (error " + std::to_string(GetLastError()) + ")";
        return r;
    }
    CloseHandle(pi.hThread);
    // The timeout is given in milliseconds. A timeout or a failed wait both end the child, and the
    // second wait lets it finish before its handle is closed.
    DWORD wait = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000u);
    if (wait != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
        r.how = "timed out after " + std::to_string(timeoutSeconds) + " s";
        return r;
    }
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (code == 0) {
        r.normal = true;
    } else if (code >= 0xC0000000u) {
        char text[64];
        std::snprintf(text, sizeof text, "crashed with exception 0x%08lX", static_cast<unsigned long>(code));
        r.how = text;
        if (code == 0xC0000005u) r.how += " (access violation)";
    } else {
        r.how = "exited with status " + std::to_string(code);
    }
    return r;
}

#else

int ProcessId() { return static_cast<int>(getpid()); }

void PrepareChild() {}

void SetEnvironment(const std::string& name, const std::string& value, bool overwrite) {
    setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

namespace {

std::string SignalName(int sig) {
    const char* n = strsignal(sig);
    return "signal " + std::to_string(sig) + (n ? std::string(" (") + n + ")" : std::string());
}

}  // namespace

ChildExit RunChild(const std::vector<std::string>&, const std::function<int()>& forked, const std::string& dir,
                   const std::string& outFile, const std::string& errFile, int timeoutSeconds, bool fullExit) {
    ChildExit r;
    std::fflush(nullptr);
    // The flush before fork keeps buffered output from being written twice, once by each process.
    pid_t pid = fork();
    if (pid < 0) {
        r.how = "cannot fork";
        return r;
    }
    if (pid == 0) {
        // Standard output is truncated and standard error appended. A failure to open, redirect or
        // change folder ends the child with status 3, which the parent reports as an exit status.
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(3);
        close(out);
        close(err);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(3);
        // The alarm's default action kills the child with SIGALRM, which the parent reports as a
        // timeout.
        alarm(static_cast<unsigned>(timeoutSeconds));
        int code = forked();
        std::fflush(nullptr);
        // std::exit runs a sanitizer build's leak check.
        if (fullExit) std::exit(code);
        // _exit skips atexit handlers and static destructors, so the flush above is what gets
        // buffered output out.
        _exit(code);
    }
    int status = 0;
    // Retries a wait that a signal interrupted.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        r.normal = true;
    } else if (WIFSIGNALED(status)) {
        r.how = WTERMSIG(status) == SIGALRM ? "timed out after " + std::to_string(timeoutSeconds) + " s"
                                            : "crashed with " + SignalName(WTERMSIG(status));
    } else {
        // -1 stands for an ending that is neither an exit nor a signal.
        r.how = "exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return r;
}

#endif

}  // namespace kvhost
