#pragma once

// Files and folders below an install folder, reached only through handles of the folders
// that hold them. An elevated install writes into folders that other local users may be
// able to write to; a path can be swapped for a link between a look and a write, a handle
// cannot. Every name here is one component, never a path: no separator, not "." or "..".

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Closes a handle of this system's kind and sets it to -1: each backend has its own.
void closeNativeHandle(std::intptr_t &handle);

// How an open by name ended.
enum class OpenResult {
    Opened,
    Missing, // nothing has the name
    NotPlain, // a link, junction or other reparse point, or not of the kind asked for
              // (a folder where a file was asked for, a pipe, a device)
    Failed, // anything else, with the reason in `error`
};

// A file's identity on its volume: equal for two handles or names of one file.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    // What kind of object it is, where the system reuses the numbers above as soon as a
    // file is gone (Linux): a link that takes a removed file's number is still no file.
    std::uint32_t type = 0;
    bool operator==(const FileId &other) const
    {
        return volume == other.volume && file == other.file && type == other.type;
    }
    bool operator!=(const FileId &other) const { return !(*this == other); }
};

// How taking a lock file ended.
enum class LockResult {
    Locked,
    Busy, // another process of this account still holds it after the wait
    Held, // something the system will not let go of has the name (Windows: a file
          // another account holds open)
    Interrupted, // the wait was asked to stop
    Failed, // anything else, with the reason in `error`
};

// One open file, closed when destroyed.
class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle();
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    bool isOpen() const;
    // Writes all `size` bytes at the current position.
    bool write(const void *data, std::size_t size, std::wstring *error = nullptr);
    // Reads up to `size` bytes; `*got` is 0 at the end.
    bool read(void *data, std::size_t size, std::size_t *got, std::wstring *error = nullptr);
    // Seconds since 1970-01-01 UTC; a value below 0 leaves that time as it is. Linux keeps
    // no birth time.
    bool setTimes(std::int64_t birth, std::int64_t modification, std::wstring *error = nullptr);
    bool id(FileId *id) const;
    // Whether the file belongs to the account this process creates files as: a file of
    // the installer's own, not one another user put in its place.
    bool isOwnedByThisProcess() const;
    // Whether the file is one the installer wrote for itself and no one else can have
    // changed: a plain file with a single link, of this process's account, that no other
    // account may write (on Windows: a single link and the owner).
    bool isPrivate() const;
    // Whether the file is a plain one with a single link, of this process's account, and
    // its size: a file the installer put in place before, that another account can only
    // have changed through its permissions.
    bool isSoleOwnFile(std::uint64_t *size) const;
    // The POSIX permission bits (0 on Windows, which has none to carry over).
    std::uint32_t permissions() const;
    bool setPermissions(std::uint32_t permissions, std::wstring *error = nullptr);
    // Forces what was written to the disk, for the few files that must survive a power cut.
    bool sync(std::wstring *error = nullptr);
    // Closes the file; a failure the system reports only at close (a full disk on some
    // file systems) shows here.
    bool close(std::wstring *error = nullptr);

private:
    friend class FolderHandle;
    friend OpenResult openForAppend(const std::wstring &, FileHandle *, std::wstring *);
    std::intptr_t m_handle = -1;
};

// One open folder, closed when destroyed. A folder opened below another is checked on its
// own handle, after it was opened, so what is held is a real folder whatever the name
// pointed to a moment before.
class FolderHandle {
public:
    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    // Takes over a folder handle of this system's kind that the platform layer opened and
    // checked itself, with the path it was reached by.
    static FolderHandle adopt(std::intptr_t handle, const std::wstring &path);
    // Opens a folder by its path. The path may go through links: the install folder itself
    // is the user's choice, links included.
    static OpenResult openPath(const std::wstring &path, FolderHandle *folder,
                               std::wstring *error = nullptr);

    bool isOpen() const;
    bool id(FileId *id) const;
    // The path it was reached by, for messages.
    const std::wstring &path() const { return m_path; }

    // Opens the folder `name` in this one, creating it first when it is missing and
    // `create` is set. NotPlain when a link, a reparse point or a file has the name.
    OpenResult openFolder(const std::wstring &name, bool create, FolderHandle *folder,
                          std::wstring *error = nullptr) const;
    // Creates the file `name` for writing with `permissions` (POSIX bits; ignored on
    // Windows). Fails when anything at all has the name, a link included: the file
    // written is always one this call made.
    bool createFile(const std::wstring &name, std::uint32_t permissions, FileHandle *file,
                    std::wstring *error = nullptr) const;
    // Opens the existing plain file `name` for reading, or for reading and writing when
    // `writable` (nothing is truncated). A link is not followed, and a pipe or device is
    // never waited on: both are NotPlain.
    OpenResult openFile(const std::wstring &name, bool writable, FileHandle *file,
                        std::wstring *error = nullptr) const;
    // What has the name, not followed.
    PathKind kind(const std::wstring &name) const;
    // The identity of what has the name, not followed: a file renamed into place can be
    // told from one another process put there meanwhile.
    bool idOf(const std::wstring &name, FileId *id) const;
    // Renames `from` to `to` in this folder, replacing what `to` is (a file or a link,
    // never followed). On Windows a target that another program holds open is waited for
    // about a second, then written in place from `from` and `from` removed, so that this
    // fails only where writing the target directly would have (OpenTarget, WriteTarget).
    // With `expected`, `from` must be
    // that file: one another process put at the name meanwhile is never put in place
    // (a Rename failure; on Unix, where a rename goes by name, it is looked at after the
    // rename and removed from `to` again).
    bool replace(const std::wstring &from, const std::wstring &to, std::wstring *error = nullptr,
                 ReplaceFailure *failure = nullptr, const FileId *expected = nullptr) const;
    // Writes `size` bytes as the file `name` in this folder, the one way the installer
    // writes a file of its own: into the new file `partName` first, made by this call
    // with `permissions` (whatever had that name goes first, a folder included) and forced
    // to disk when `sync` is set, then renamed over whatever has `name`, and only if the
    // part file is still the one written. Nothing stays at the part name when it fails.
    bool writeFile(const std::wstring &name, const std::wstring &partName, const void *data,
                   std::size_t size, std::uint32_t permissions, bool sync,
                   std::wstring *error = nullptr) const;
    // Copies the plain file `from` to the new file `to`, both in this folder: the backup of
    // a file another program holds open, which cannot be moved aside. Nothing is left at
    // `to` when it fails.
    bool copy(const std::wstring &from, const std::wstring &to,
              std::wstring *error = nullptr) const;
    // Removes the file or link `name`, or the folder `name` when it is empty; a link is
    // removed, never followed. Missing is success.
    bool remove(const std::wstring &name, std::wstring *error = nullptr) const;
    // Removes whatever has the name, a folder with everything in it included: each folder
    // below is opened through its parent's handle, a link is removed and never followed.
    // Missing is success. `*kind` tells what was there.
    bool removeTree(const std::wstring &name, std::wstring *error = nullptr,
                    PathKind *kind = nullptr) const;
    // Has the system remove the file `name` when it next starts: what a running program
    // holds (Windows keeps the image of a running program from being deleted). Windows
    // only; elsewhere nothing holds a file that way, and this fails.
    bool removeAtRestart(const std::wstring &name, std::wstring *error = nullptr) const;
    // Applies an archive entry's attribute word to the file `name`, not followed. Windows
    // takes the attribute bits (a word carrying a POSIX mode keeps only those). On Linux
    // the read-only bit clears write permission, and POSIX mode bits carried in the upper
    // half (the 0x8000 flag) are applied, except set-user-id, set-group-id, sticky and
    // write permission for group and others, which an archive never grants.
    // With `expected`, only that file is changed: one put at the name meanwhile is left.
    bool setAttributes(const std::wstring &name, std::uint32_t attributes,
                       const FileId *expected = nullptr) const;
    // The names in the folder, "." and ".." left out.
    std::vector<std::wstring> list() const;

    // Takes the exclusive lock file `name` in this folder, waiting up to `waitMs` while
    // another process of this account holds it, and asking `interrupted` (when set) every
    // 50 ms whether to stop waiting. What is at the name and is not a lock file of this
    // account (another account's file, one with other links, a folder, a link, a pipe) is
    // removed first and described in `*removed`.
    LockResult lock(const std::wstring &name, int waitMs, const std::function<bool()> &interrupted,
                    class FolderLock *lock, std::wstring *removed = nullptr,
                    std::wstring *error = nullptr) const;

private:
    friend class FolderLock;
    std::intptr_t m_handle = -1;
    std::wstring m_path;
};

// A lock file taken by FolderHandle::lock: held until destroyed, then removed, so that
// no lock file stays in the folder after an install.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    bool isHeld() const { return m_file.isOpen(); }
    void release();

private:
    friend class FolderHandle;
    FolderHandle m_folder; // a handle of its own on the folder
    std::wstring m_name;
    FileHandle m_file;
};

// Opens the file at `path` for appending, creating it when missing. A link at its last
// component is refused (NotPlain), as is anything but a plain file: a log named by a
// path in a folder others can write to must not write through their link. A file of
// another account, or one with other links, is replaced by a new file of this one's:
// what the installer logs never lands in a file someone else keeps.
OpenResult openForAppend(const std::wstring &path, FileHandle *file, std::wstring *error = nullptr);

} // namespace platform
