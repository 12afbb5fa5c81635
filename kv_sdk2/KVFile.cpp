// 64-bit file offsets and inode numbers in 32-bit Linux builds too: without
// them readdir and stat fail with EOVERFLOW on file systems with large inode
// numbers, and leftovers of killed saves would never be found.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif
#include "KVFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kv::file {

namespace {

// Counts saves in this process, for unique temporary names.
std::atomic<unsigned> g_save_count{0};

// "dir/" of "dir/name" (with its separator), empty for a bare name.
std::string DirPart(const std::string& path) {
    size_t slash = path.find_last_of(
#if defined(_WIN32)
        "/\\:"
#else
        "/"
#endif
    );
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NamePart(const std::string& path) { return path.substr(DirPart(path).size()); }

// True for the name of a temporary file of a save of `base`: "<base>.tmp"
// (earlier versions) or "<base>.tmp.<digits>.<digits>".
bool IsTemporaryOf(const std::string& name, const std::string& base) {
    const std::string stem = base + ".tmp";
    if (name.compare(0, stem.size(), stem) != 0) return false;
    if (name.size() == stem.size()) return true;
    int groups = 0;
    size_t i = stem.size();
    while (i < name.size()) {
        if (name[i] != '.' || i + 1 >= name.size()) return false;
        size_t j = i + 1;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
        if (j == i + 1) return false;
        ++groups;
        i = j;
    }
    return groups == 2;
}

std::string TemporaryName(const std::string& target, unsigned long pid) {
    return target + ".tmp." + std::to_string(pid) + "." + std::to_string(g_save_count++);
}

}  // namespace

#if defined(_WIN32)

namespace {

// The file a link finally names, through an open handle; `path` itself when
// it is no link or cannot be resolved.
std::string FinalPath(HANDLE h, const std::string& path) {
    char buf[MAX_PATH * 4];
    DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= sizeof buf) return path;
    std::string s(buf, n);
    if (s.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\\\" + s.substr(8);
    if (s.compare(0, 4, "\\\\?\\") == 0) return s.substr(4);
    return s;
}

// What an existing file allows. Returns false when it may not be replaced.
bool MayReplace(const std::string& path, DWORD attrs, std::string& target, bool& linked) {
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) return false;
    // Reading and writing both allowed, and nobody else has it open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    target = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? FinalPath(h, path) : path;
    BY_HANDLE_FILE_INFORMATION info;
    linked = GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1;
    CloseHandle(h);
    if (target != path) {  // the link's target has the final say on read-only
        DWORD t = GetFileAttributesA(target.c_str());
        if (t == INVALID_FILE_ATTRIBUTES || (t & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) return false;
    }
    return true;
}

bool WriteAll(HANDLE h, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
        done += wrote;
    }
    return true;
}

bool WriteInPlace(const std::string& path, const std::string& data) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(h, data) && SetEndOfFile(h) && FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
}

// Deletes the temporary files of killed saves of `target`. A save in progress
// holds its temporary file open without delete sharing, so it stays.
void RemoveLeftovers(const std::string& target) {
    const std::string dir = DirPart(target), base = NamePart(target);
    WIN32_FIND_DATAA found;
    HANDLE f = FindFirstFileA((target + ".tmp*").c_str(), &found);
    if (f == INVALID_HANDLE_VALUE) return;
    do {
        std::string name = found.cFileName;
        if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) && IsTemporaryOf(name, base))
            DeleteFileA((dir + name).c_str());
    } while (FindNextFileA(f, &found));
    FindClose(f);
}

}  // namespace

Reader::~Reader() { Close(); }

void Reader::Close() {
    if (m_handle != -1) CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
}

OpenResult Reader::Open(const char* path) {
    Close();
    HANDLE h = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? OpenResult::Missing : OpenResult::Unreadable;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return OpenResult::Unreadable;
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    return OpenResult::Opened;
}

long Reader::Read(char* buffer, size_t size) {
    if (m_handle == -1) return -1;
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!::ReadFile(reinterpret_cast<HANDLE>(m_handle), buffer, want, &got, nullptr)) return -1;
    return static_cast<long>(got);
}

bool Save(const char* path, const std::string& data) {
    std::string target = path;
    bool linked = false;
    DWORD attrs = GetFileAttributesA(path);
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (!exists && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    if (exists && !MayReplace(path, attrs, target, linked)) return false;
    if (linked) return WriteInPlace(target, data);
    RemoveLeftovers(target);

    std::string tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = TemporaryName(target, GetCurrentProcessId());
        h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        // A folder that allows no new file: write the existing file itself.
        if (exists && GetLastError() == ERROR_ACCESS_DENIED) return WriteInPlace(target, data);
        return false;
    }
    bool ok = WriteAll(h, data) && FlushFileBuffers(h);
    CloseHandle(h);
    if (ok && exists) {
        // Keeps the replaced file's attributes, ACL and creation time. Then a
        // flush of the file's record makes the swap durable.
        if (ReplaceFileA(target.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            HANDLE t = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ok = t != INVALID_HANDLE_VALUE && FlushFileBuffers(t);
            if (t != INVALID_HANDLE_VALUE) CloseHandle(t);
            return ok;
        }
        // Where ReplaceFileA fails (some file systems, wine), or failed
        // after moving the old file away, the new file is moved in over it.
        // (The read-only and readability checks above still held.)
    }
    if (ok) {
        DWORD flags = MOVEFILE_WRITE_THROUGH | (exists ? MOVEFILE_REPLACE_EXISTING : 0);
        if (MoveFileExA(tmp.c_str(), target.c_str(), flags)) return true;
    }
    DeleteFileA(tmp.c_str());
    return false;
}

bool Delete(const char* path) {
    std::string target = path;
    bool linked = false;
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    }
    if (!MayReplace(path, attrs, target, linked)) return false;
    return DeleteFileA(target.c_str()) != 0;
}

#else  // POSIX

namespace {

bool IsMissing(int e) { return e == ENOENT || e == ENOTDIR; }

// Follows symbolic links to the name of the file `path` finally names (which
// need not exist). False for a link loop or an unreadable link.
bool ResolveLinks(std::string path, std::string& out) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (!IsMissing(errno)) return false;
            out = path;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            out = path;
            return true;
        }
        char buf[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
        std::string link(buf, static_cast<size_t>(n));
        path = link[0] == '/' ? link : DirPart(path) + link;
    }
    errno = ELOOP;
    return false;
}

// An existing file may be replaced or deleted only when it is a regular file
// that this process can open for reading and writing and that has at least
// one write permission bit (root passes the permission checks, not this one).
bool MayReplace(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0) return false;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Flushes the folder holding `path`, so a rename or deletion in it is on disk.
bool SyncFolder(const std::string& path) {
    std::string dir = DirPart(path);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot flush a folder
    ::close(fd);
    return ok;
}

bool WriteInPlace(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Written over the old text, then cut: never more of the file missing
    // than the write got to.
    bool ok = WriteAll(fd, data) && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// Deletes the temporary files of killed saves of `target`: those whose lock
// can be taken (a save in progress holds it).
void RemoveLeftovers(const std::string& target) {
    const std::string dir = DirPart(target), base = NamePart(target);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!IsTemporaryOf(name, base)) continue;
        std::string p = dir + name;
        int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(p.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
            ::unlink(p.c_str());
        }
        ::close(fd);
    }
    ::closedir(d);
}

// Makes and locks a new temporary file beside `target`. -1 (errno set) when
// none can be made.
int CreateTemporary(const std::string& target, std::string& tmp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = TemporaryName(target, static_cast<unsigned long>(::getpid()));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Another save's clean-up may have taken the file between its making
        // and the lock: then it is gone, and a new one is made.
        struct stat st;
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

Reader::~Reader() { Close(); }

void Reader::Close() {
    if (m_handle >= 0) ::close(static_cast<int>(m_handle));
    m_handle = -1;
}

OpenResult Reader::Open(const char* path) {
    Close();
    // Non-blocking, so a FIFO of that name cannot hang the open.
    int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return IsMissing(errno) ? OpenResult::Missing : OpenResult::Unreadable;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OpenResult::Unreadable;
    }
    m_handle = fd;
    return OpenResult::Opened;
}

long Reader::Read(char* buffer, size_t size) {
    if (m_handle < 0) return -1;
    for (;;) {
        ssize_t n = ::read(static_cast<int>(m_handle), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool Save(const char* path, const std::string& data) {
    std::string target;
    if (!ResolveLinks(path, target)) return false;
    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (!exists && !IsMissing(errno)) return false;
    if (exists && !MayReplace(target, st)) return false;
    if (exists && st.st_nlink > 1) return WriteInPlace(target, data);
    RemoveLeftovers(target);

    std::string tmp;
    int fd = CreateTemporary(target, tmp);
    if (fd < 0) {
        // A folder that allows no new file: write the existing file itself.
        if (exists && (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG)) return WriteInPlace(target, data);
        return false;
    }
    if (exists) {
        // The owner first (where allowed; else at least the group), then the
        // permissions, which a change of owner may have cut.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Neither allowed: the new file belongs to this process's user.
        }
        ::fchmod(fd, st.st_mode & 07777);
    }
    // Renamed while still open and locked, so no other save's clean-up can
    // take it for a leftover in between.
    bool ok = WriteAll(fd, data) && ::fsync(fd) == 0 && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    ok = ::close(fd) == 0 && ok;
    return ok && SyncFolder(target);
}

bool Delete(const char* path) {
    std::string target;
    if (!ResolveLinks(path, target)) return false;
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return IsMissing(errno);
    if (!MayReplace(target, st)) return false;
    if (::unlink(target.c_str()) != 0) return IsMissing(errno);
    SyncFolder(target);
    return true;
}

#endif

}  // namespace kv::file
