#include "folderhandle.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// strerror_r comes in two forms: GNU's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char *errorText(const char *text, const char *)
{
    return text;
}
[[maybe_unused]] const char *errorText(int failed, const char *buffer)
{
    return failed == 0 ? buffer : "unknown error";
}

// "what: " and the system's text for `err`, as the Win32 backend words its failures.
bool setError(std::wstring *error, const std::string &what, int err)
{
    if (error) {
        char buffer[256] = {};
        *error
            = fromUtf8(what + ": " + errorText(::strerror_r(err, buffer, sizeof buffer), buffer));
    }
    return false;
}

// The one mapping of a failed open's errno to what it tells the caller.
OpenResult failedOpen(int err, const std::string &what, std::wstring *error)
{
    setError(error, what, err);
    switch (err) {
    case ENOENT:
        return OpenResult::Missing;
    case ELOOP: // O_NOFOLLOW's answer for a link
    case ENOTDIR: // O_DIRECTORY's for anything but a folder, a link included
    case EISDIR:
    case ENXIO: // a pipe without a reader, a socket, a device without its driver
        return OpenResult::NotPlain;
    default:
        return OpenResult::Failed;
    }
}

// What Win32 says of a link or a pipe it opened and then refused.
OpenResult notPlain(std::wstring *error, const std::string &name, int err)
{
    setError(error, "not a plain file or folder: " + name, err);
    return OpenResult::NotPlain;
}

// A failed open of the file `name`: Win32 opens a link or a pipe, and only then refuses it.
OpenResult failedFileOpen(int err, const std::string &name, std::wstring *error)
{
    if (err == ELOOP || err == ENXIO) {
        return notPlain(error, name, err);
    }
    return failedOpen(err, "cannot open " + name, error);
}

// What is not a plain file, found at `name` by a look: a folder cannot be opened as a
// file; anything else is not a plain file or folder.
OpenResult refuseKind(const struct stat &st, const std::string &name, std::wstring *error)
{
    if (S_ISDIR(st.st_mode)) {
        return failedOpen(EISDIR, "cannot open " + name, error);
    }
    return notPlain(error, name, S_ISLNK(st.st_mode) ? ELOOP : ENOTSUP);
}

// One component: a name can never lead out of its folder.
bool isPlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool refuseName(std::wstring *error, const std::string &name)
{
    return setError(error, "not a name in a folder: " + name, EINVAL);
}

int fdOf(std::intptr_t handle)
{
    return int(handle);
}

void closeFd(std::intptr_t &handle)
{
    if (handle >= 0) {
        ::close(fdOf(handle));
        handle = -1;
    }
}

// The mode an archive's attribute word gives a file of mode `mode`: POSIX bits carried
// in the upper half (the 0x8000 flag), less what an archive never grants (set-user-id,
// set-group-id, sticky, write for anyone but the owner), and the read-only bit.
mode_t modeForAttributes(mode_t mode, std::uint32_t attributes)
{
    const std::uint32_t kReadOnly = 0x1;
    const std::uint32_t kUnixExtension = 0x8000;
    const std::uint32_t kArchiveModeMask = 0755;
    if ((attributes & kUnixExtension) && ((attributes >> 16) & 0777) != 0) {
        mode = mode_t((attributes >> 16) & kArchiveModeMask);
    }
    if (attributes & kReadOnly) {
        mode &= mode_t(~0222);
    }
    return mode;
}

// The process's file mode creation mask, read once without changing it (umask() would
// set it for every thread meanwhile); all bits when it cannot be told, so that every
// file's permissions are then set after its creation.
mode_t creationMask()
{
    static const mode_t mask = [] {
        FILE *status = std::fopen("/proc/self/status", "re");
        unsigned value = 0777;
        if (status) {
            char line[256];
            while (std::fgets(line, sizeof line, status)) {
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    break;
                }
            }
            std::fclose(status);
        }
        return mode_t(value & 0777);
    }();
    return mask;
}

// A file's identity: its volume, its number there, and its kind, so that a folder put at
// a file's place never passes for it.
FileId idOfStat(const struct stat &st)
{
    return FileId { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino),
                    std::uint32_t(st.st_mode & S_IFMT) };
}

PathKind kindOf(const struct stat &st)
{
    if (S_ISDIR(st.st_mode)) {
        return PathKind::Directory;
    }
    if (S_ISREG(st.st_mode)) {
        return PathKind::File;
    }
    if (S_ISLNK(st.st_mode)) {
        return PathKind::Link;
    }
    return PathKind::Other;
}

} // namespace

void closeNativeHandle(std::intptr_t &handle)
{
    closeFd(handle);
}

// FileHandle

bool FileHandle::isOpen() const
{
    return m_handle >= 0;
}

bool FileHandle::write(const void *data, std::size_t size, std::wstring *error)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fdOf(m_handle), at, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            return setError(error, "cannot write", err);
        }
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

bool FileHandle::read(void *data, std::size_t size, std::size_t *got, std::wstring *error)
{
    for (;;) {
        const ssize_t n = ::read(fdOf(m_handle), data, size);
        if (n >= 0) {
            *got = std::size_t(n);
            return true;
        }
        if (errno != EINTR) {
            const int err = errno;
            return setError(error, "cannot read", err);
        }
    }
}

bool FileHandle::setTimes(std::int64_t, std::int64_t modification, std::wstring *error)
{
    if (modification < 0) {
        return true;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(modification);
    times[1].tv_nsec = 0;
    if (::futimens(fdOf(m_handle), times) != 0) {
        const int err = errno;
        return setError(error, "cannot set the file's times", err);
    }
    return true;
}

bool FileHandle::id(FileId *id) const
{
    struct stat st;
    if (::fstat(fdOf(m_handle), &st) != 0) {
        return false;
    }
    *id = idOfStat(st);
    return true;
}

bool FileHandle::isOwnedByThisProcess() const
{
    struct stat st;
    return ::fstat(fdOf(m_handle), &st) == 0 && st.st_uid == ::geteuid();
}

bool FileHandle::isPrivate() const
{
    // A second link could be anyone's name for the file; a write bit for the group or
    // others lets them change it.
    struct stat st;
    return ::fstat(fdOf(m_handle), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
        && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool FileHandle::isSoleOwnFile(std::uint64_t *size) const
{
    struct stat st;
    if (::fstat(fdOf(m_handle), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1
        || st.st_uid != ::geteuid()) {
        return false;
    }
    *size = std::uint64_t(st.st_size);
    return true;
}

std::uint32_t FileHandle::permissions() const
{
    struct stat st;
    return ::fstat(fdOf(m_handle), &st) == 0 ? std::uint32_t(st.st_mode & 07777) : 0;
}

bool FileHandle::setPermissions(std::uint32_t permissions, std::wstring *error)
{
    if (::fchmod(fdOf(m_handle), mode_t(permissions & 07777)) != 0) {
        const int err = errno;
        return setError(error, "cannot set the file's permissions", err);
    }
    return true;
}

bool FileHandle::sync(std::wstring *error)
{
    if (::fsync(fdOf(m_handle)) != 0) {
        const int err = errno;
        return setError(error, "cannot flush", err);
    }
    return true;
}

bool FileHandle::close(std::wstring *error)
{
    if (m_handle < 0) {
        return true;
    }
    const int rc = ::close(fdOf(m_handle));
    m_handle = -1;
    // Linux releases the descriptor even when close reports EINTR.
    if (rc != 0 && errno != EINTR) {
        const int err = errno;
        return setError(error, "cannot close", err);
    }
    return true;
}

// FolderHandle

bool FolderHandle::isOpen() const
{
    return m_handle >= 0;
}

bool FolderHandle::id(FileId *id) const
{
    struct stat st;
    if (::fstat(fdOf(m_handle), &st) != 0) {
        return false;
    }
    *id = idOfStat(st);
    return true;
}

OpenResult FolderHandle::openPath(const std::wstring &path, FolderHandle *folder,
                                  std::wstring *error)
{
    const std::string p = toUtf8(path);
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return failedOpen(err, "cannot open the folder " + p, error);
    }
    FolderHandle opened;
    opened.m_handle = fd;
    opened.m_path = path;
    *folder = std::move(opened);
    return OpenResult::Opened;
}

OpenResult FolderHandle::openFolder(const std::wstring &name, bool create, FolderHandle *folder,
                                    std::wstring *error) const
{
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        refuseName(error, n);
        return OpenResult::Failed;
    }
    // Win32 creates and opens in one call, and words a failure of either alike.
    const std::string what = "cannot open the folder " + n;
    if (create && ::mkdirat(fdOf(m_handle), n.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        return failedOpen(err, what, error);
    }
    // O_NOFOLLOW refuses a link in the name's place, O_DIRECTORY anything but a folder,
    // both on the object opened, not on an earlier look.
    const int fd
        = ::openat(fdOf(m_handle), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // A link is told from a file only for the message, as Win32 words the two.
        if (err == ENOTDIR && kind(name) == PathKind::Link) {
            return notPlain(error, n, ELOOP);
        }
        return failedOpen(err, what, error);
    }
    FolderHandle opened;
    opened.m_handle = fd;
    opened.m_path = m_path + L"/" + name;
    *folder = std::move(opened);
    return OpenResult::Opened;
}

bool FolderHandle::createFile(const std::wstring &name, std::uint32_t permissions, FileHandle *file,
                              std::wstring *error) const
{
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        return refuseName(error, n);
    }
    // O_EXCL: whatever has the name, a dangling link included, makes this fail.
    const int fd
        = ::openat(fdOf(m_handle), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode_t(permissions & 0777));
    if (fd < 0) {
        const int err = errno;
        return setError(error, "cannot create " + n, err);
    }
    FileHandle created;
    created.m_handle = fd;
    // The mode asked for, whatever the creation mask takes away.
    if ((mode_t(permissions & 0777) & creationMask()) != 0
        && !created.setPermissions(permissions, error)) {
        return false;
    }
    *file = std::move(created);
    return true;
}

OpenResult FolderHandle::openFile(const std::wstring &name, bool writable, FileHandle *file,
                                  std::wstring *error) const
{
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        refuseName(error, n);
        return OpenResult::Failed;
    }
    // A device or pipe is not even opened when the name shows one; O_NONBLOCK keeps an
    // open of one swapped in meanwhile from waiting, and the handle is looked at again.
    struct stat st;
    if (::fstatat(fdOf(m_handle), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        return failedFileOpen(err, n, error);
    }
    if (!S_ISREG(st.st_mode)) {
        return refuseKind(st, n, error);
    }
    const int flags
        = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::openat(fdOf(m_handle), n.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        return failedFileOpen(err, n, error);
    }
    FileHandle opened;
    opened.m_handle = fd;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        setError(error, "cannot open " + n, err);
        return OpenResult::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        return refuseKind(st, n, error);
    }
    // O_NONBLOCK stays: it changes nothing for a plain file.
    *file = std::move(opened);
    return OpenResult::Opened;
}

PathKind FolderHandle::kind(const std::wstring &name) const
{
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        return PathKind::Other;
    }
    struct stat st;
    if (::fstatat(fdOf(m_handle), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? PathKind::Missing : PathKind::Other;
    }
    return kindOf(st);
}

bool FolderHandle::idOf(const std::wstring &name, FileId *id) const
{
    const std::string n = toUtf8(name);
    struct stat st;
    if (!isPlainName(n) || ::fstatat(fdOf(m_handle), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    *id = idOfStat(st);
    return true;
}

bool FolderHandle::replace(const std::wstring &from, const std::wstring &to, std::wstring *error,
                           ReplaceFailure *failure, const FileId *expected) const
{
    const std::string f = toUtf8(from);
    const std::string t = toUtf8(to);
    if (failure) {
        *failure = ReplaceFailure::None;
    }
    const auto refuse = [&](const std::string &what, int err) {
        setError(error, what, err);
        if (failure) {
            *failure = ReplaceFailure::Rename;
        }
        return false;
    };
    if (!isPlainName(f) || !isPlainName(t)) {
        return refuse("not a name in a folder: " + f + ", " + t, EINVAL);
    }
    const std::string what = "cannot rename " + f + " to " + t;
    const auto stranger = [&] {
        refuse(what, ESTALE);
        if (error) {
            *error = L"another file took the part file's place";
        }
        return false;
    };
    FileId found;
    if (expected && (!idOf(from, &found) || found != *expected)) {
        return stranger();
    }
    if (::renameat(fdOf(m_handle), f.c_str(), fdOf(m_handle), t.c_str()) != 0) {
        const int err = errno;
        return refuse(what, err);
    }
    // Swapped between the look above and the rename: the stranger goes again.
    if (expected && (!idOf(to, &found) || found != *expected)) {
        ::unlinkat(fdOf(m_handle), t.c_str(), 0);
        return stranger();
    }
    return true;
}

bool FolderHandle::remove(const std::wstring &name, std::wstring *error) const
{
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        return refuseName(error, n);
    }
    if (::unlinkat(fdOf(m_handle), n.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno == EISDIR || errno == EPERM) {
        if (::unlinkat(fdOf(m_handle), n.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
            return true;
        }
    }
    const int err = errno;
    return setError(error, "cannot remove " + n, err);
}

namespace {

// Deeper than any product; a tree deeper than this was made to exhaust the installer.
const int kMaxTreeDepth = 64;

std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names;
    const int fd = ::dup(folder);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) {
            ::close(fd);
        }
        return names;
    }
    ::rewinddir(dir); // the duplicate shares its position with the handle
    while (const struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// The failure names the entry it stopped at, as Win32's does.
bool removeTreeAt(int folder, const std::string &name, int depth, std::wstring *error)
{
    const std::string what = "cannot remove " + name;
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    const int notRemoved = errno;
    if (notRemoved != EISDIR && notRemoved != EPERM) {
        return setError(error, what, notRemoved);
    }
    // Opened as a folder only where it is one now; a link swapped in is not followed.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            return true;
        }
        // Not a folder after all: the removal's own reason stands.
        return err == ENOTDIR ? setError(error, what, notRemoved)
                              : setError(error, "cannot open the folder " + name, err);
    }
    bool removed = true;
    if (depth >= kMaxTreeDepth) {
        removed = setError(error, what, ELOOP);
    }
    for (const std::string &inner : removed ? namesIn(fd) : std::vector<std::string>()) {
        if (!removeTreeAt(fd, inner, depth + 1, error)) {
            removed = false;
            break;
        }
    }
    ::close(fd);
    if (!removed) {
        return false;
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return true;
    }
    const int err = errno;
    return setError(error, what, err);
}

} // namespace

bool FolderHandle::removeTree(const std::wstring &name, std::wstring *error, PathKind *kind) const
{
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        return refuseName(error, n);
    }
    if (kind) {
        *kind = this->kind(name);
    }
    return removeTreeAt(fdOf(m_handle), n, 0, error);
}

bool FolderHandle::removeAtRestart(const std::wstring &name, std::wstring *error) const
{
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        return refuseName(error, n);
    }
    return setError(error, "cannot remove " + n + " at restart", ENOTSUP);
}

bool FolderHandle::setAttributes(const std::wstring &name, std::uint32_t attributes,
                                 const FileId *expected) const
{
    // One open and one look at the handle: this runs for every file an install puts in
    // place. A pipe swapped in is opened without waiting and then refused by its kind.
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        return false;
    }
    const int fd = ::openat(fdOf(m_handle), n.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool done
        = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!expected || idOfStat(st) == *expected);
    if (done) {
        const mode_t mode = modeForAttributes(st.st_mode & 07777, attributes);
        done = mode == (st.st_mode & 07777) || ::fchmod(fd, mode) == 0;
    }
    ::close(fd);
    return done;
}

std::vector<std::wstring> FolderHandle::list() const
{
    std::vector<std::wstring> names;
    for (const std::string &name : namesIn(fdOf(m_handle))) {
        names.push_back(fromUtf8(name));
    }
    return names;
}

LockResult FolderHandle::lock(const std::wstring &name, int waitMs,
                              const std::function<bool()> &interrupted, FolderLock *lock,
                              std::wstring *removed, std::wstring *error) const
{
    const std::string n = toUtf8(name);
    if (!isPlainName(n)) {
        refuseName(error, n);
        return LockResult::Failed;
    }
    const std::string what = "cannot lock " + n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Bounds the removals of what someone keeps planting at the name.
    int removals = 0;
    const auto clear = [&](const char *planted) {
        const int kMaxRemovals = 100;
        if (++removals > kMaxRemovals) {
            return setError(error, what, EBUSY);
        }
        if (!removeTree(name, error)) {
            return false;
        }
        if (removed) {
            *removed += (removed->empty() ? L"" : L"; ") + fromUtf8(planted);
        }
        return true;
    };
    for (;;) {
        const int fd = ::openat(fdOf(m_handle), n.c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            // Not a lock file of ours: a link, a pipe or a folder planted at the name, or a
            // file of another account that this one may not open (a sticky folder refuses
            // O_CREAT on it).
            const char *planted = err == ELOOP ? "a link"
                : err == ENXIO                 ? "a pipe or device"
                : err == EISDIR                ? "a folder"
                : (err == EACCES || err == EPERM) && kind(name) == PathKind::File
                ? "a file of another account"
                : nullptr;
            if (!planted) {
                setError(error, what, err);
                return LockResult::Failed;
            }
            if (!clear(planted)) {
                return LockResult::Failed;
            }
            continue;
        }
        FileHandle file;
        file.m_handle = fd;
        struct stat held;
        if (::fstat(fd, &held) != 0) {
            const int err = errno;
            setError(error, what, err);
            return LockResult::Failed;
        }
        // Only a lock file of this account can stand for another install: one of another
        // account, or one with another name elsewhere, could be held for ever by anyone.
        const char *foreign = !S_ISREG(held.st_mode) ? "a pipe or device"
            : held.st_uid != ::geteuid()             ? "a file of another account"
            : held.st_nlink != 1                     ? "a file with other links"
                                                     : nullptr;
        if (foreign) {
            file.close();
            if (!clear(foreign)) {
                return LockResult::Failed;
            }
            continue;
        }
        // An open file description lock: two opens in one process exclude each other too.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            if (errno != EAGAIN && errno != EACCES) {
                setError(error, what, errno);
                return LockResult::Failed;
            }
            file.close();
            if (interrupted && interrupted()) {
                return LockResult::Interrupted;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                setError(error, "another install holds " + n, EAGAIN);
                return LockResult::Busy;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The holder before removes the file as it lets go: a lock on a file no longer
        // at the name guards nothing.
        struct stat named;
        if (::fstatat(fdOf(m_handle), n.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0
            || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            continue;
        }
        lock->release();
        lock->m_folder.m_handle = ::dup(fdOf(m_handle));
        lock->m_folder.m_path = m_path;
        lock->m_name = name;
        lock->m_file = std::move(file);
        return LockResult::Locked;
    }
}

OpenResult openForAppend(const std::wstring &path, FileHandle *file, std::wstring *error)
{
    // The folder may be reached through links; the file itself is opened through the
    // folder's handle, so that a link at its name is seen, never followed.
    const std::string p = toUtf8(path);
    const std::size_t slash = p.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "."
        : slash == 0                                      ? "/"
                                                          : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!isPlainName(name)) {
        refuseName(error, p);
        return OpenResult::Failed;
    }
    FileHandle folder;
    folder.m_handle = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder.isOpen()) {
        const int err = errno;
        setError(error, "cannot open the folder " + parent, err);
        return OpenResult::Failed;
    }
    const int dir = fdOf(folder.m_handle);
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Bounded: someone may keep putting files at the name.
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = ::openat(dir, name.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0644);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
        }
        if (fd < 0) {
            const int err = errno;
            struct stat st;
            // Another account's file this one may not open is replaced like any other.
            if ((err == EACCES || err == EPERM)
                && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()
                && ::unlinkat(dir, name.c_str(), 0) == 0) {
                continue;
            }
            return failedFileOpen(err, p, error);
        }
        FileHandle opened;
        opened.m_handle = fd;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            setError(error, "cannot open " + p, err);
            return OpenResult::Failed;
        }
        if (!S_ISREG(st.st_mode)) {
            return refuseKind(st, p, error);
        }
        if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
            opened.close();
            if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
                const int err = errno;
                setError(error, "cannot replace " + p, err);
                return OpenResult::Failed;
            }
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        *file = std::move(opened);
        return OpenResult::Opened;
    }
    setError(error, "cannot open " + p, EBUSY);
    return OpenResult::Failed;
}

// FolderLock

FolderLock::~FolderLock()
{
    release();
}

void FolderLock::release()
{
    if (m_file.isOpen()) {
        // Removed while still held, so that no one locks a file that is going.
        m_folder.remove(m_name);
        m_file.close();
    }
    m_folder = FolderHandle();
    m_name.clear();
}

} // namespace platform
