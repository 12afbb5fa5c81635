// A module's data file, by name: read in chunks, saved so that the user's data
// is never lost and the file stays what it was, deleted on request. POSIX
// here, Win32 in the Windows builds. The rules, in both:
//
//  - Read-only: a file the user marked read-only (no write permission for this
//    process, no write bit at all, or FILE_ATTRIBUTE_READONLY) is neither
//    written, replaced nor deleted.
//  - Unreadable: an existing file that this process cannot open for reading
//    and writing, or that is no regular file, is never written over. (The
//    caller also remembers when a load found a file it could not read and then
//    does not save at all.)
//  - Links: a symbolic link is followed to the file it finally names; that
//    file is updated (its temporary file is made beside it) and the link stays.
//  - Identity: the replacement keeps the file's permissions and, where this
//    process may set them, its owner and group (POSIX); its attributes, ACL
//    and times through ReplaceFileA (Windows). A file with several hard links
//    is written in place, so every name keeps seeing the same file.
//  - Atomic: the text goes to a temporary file beside the target, flushed to
//    disk, then renamed over it, and the folder is flushed after the rename:
//    a kill at any moment leaves the old or the new file, and a save that
//    reported success survives a power cut.
//  - Temporary names are unique per save: "<name>.tmp.<process id>.<count>".
//    A temporary file is locked while its save runs; the next save of the same
//    file removes every unlocked one left by a killed save (and "<name>.tmp",
//    the fixed name earlier versions used).
//  - Read-only folder: when no temporary file may be made beside an existing,
//    writable file (permission denied), the file is written in place instead
//    (written, then cut to the new length, then flushed), so the data is saved.
#pragma once

#include <cstdint>
#include <string>

namespace kv::file {

enum class OpenResult {
    Opened,      // an existing regular file, open for reading
    Missing,     // no file of that name (or no such folder)
    Unreadable,  // it exists but cannot be read: no permission, a folder, a device, in use
};

// A data file open for reading, closed by the destructor.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    OpenResult Open(const char* path);
    // Up to `size` bytes into `buffer`: the count, 0 at the end, -1 on an error.
    long Read(char* buffer, size_t size);

private:
    void Close();
    intptr_t m_handle = -1;
};

// Saves `data` as the whole content of the file `path` under the rules above.
// False when nothing was saved (the old file, if any, is untouched), or when
// the save could not be made durable.
bool Save(const char* path, const std::string& data);

// Deletes the file `path` names (the link's target for a link), unless it is
// read-only or may not be written. True when no such file exists afterwards.
bool Delete(const char* path);

}  // namespace kv::file
