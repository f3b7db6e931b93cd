#include "folderhandle.h"
#include "win32_p.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

// The other Windows headers build on its definitions.
#include <windows.h>

#include <aclapi.h>
#include <winternl.h>

// Not declared by MinGW's winternl.h.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event,
                                               PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                               PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace platform {

namespace {

using win32::Handle;

// The status codes looked at; ntstatus.h cannot be included beside windows.h.
const NTSTATUS kNoSuchFile = NTSTATUS(0xC000000FUL);
const NTSTATUS kObjectNameNotFound = NTSTATUS(0xC0000034UL);
const NTSTATUS kObjectNameCollision = NTSTATUS(0xC0000035UL);
const NTSTATUS kObjectPathNotFound = NTSTATUS(0xC000003AUL);
const NTSTATUS kSharingViolation = NTSTATUS(0xC0000043UL);
const NTSTATUS kDeletePending = NTSTATUS(0xC0000056UL);
const NTSTATUS kFileIsADirectory = NTSTATUS(0xC00000BAUL);
const NTSTATUS kNotADirectory = NTSTATUS(0xC0000103UL);
const NTSTATUS kNoMoreFiles = NTSTATUS(0x80000006UL);

// FILE_ATTRIBUTE_VALID_SET_FLAGS, which MinGW does not define.
const DWORD kSettableAttributes = 0x31A7;

// Errors of a rename whose target another program holds open (a scanner or an indexer
// that looks at every new file, the running product) or may not be replaced.
bool targetBusy(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED
        || code == ERROR_LOCK_VIOLATION;
}

// The attribute bits of an archive entry's attribute word. Archives made on Unix carry the
// mode in the upper half, and its file type makes the word at least the lowest type's (a
// FIFO, 0x1000 << 16); Windows wants only the bits below 7-Zip's 0x8000 flag for a mode.
DWORD attributeBits(std::uint32_t word)
{
    const std::uint32_t kLowestUnixModeWord = 0x10000000;
    const std::uint32_t kAttributeBits = 0x7FFF;
    return DWORD(word >= kLowestUnixModeWord ? word & kAttributeBits : word);
}

// Established installers wait about as long for a file that is briefly held.
const int kReplaceRetries = 10;
const DWORD kReplaceRetryPauseMs = 100;

const ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

bool isHandle(std::intptr_t handle)
{
    return handle != -1 && handle != 0;
}

void closeHandle(std::intptr_t &handle)
{
    if (isHandle(handle)) {
        CloseHandle(handleOf(handle));
    }
    handle = -1;
}

bool setError(std::wstring *error, const std::wstring &what, DWORD code)
{
    if (error) {
        *error = win32::systemErrorText(what, code);
    }
    return false;
}

bool setStatus(std::wstring *error, const std::wstring &what, NTSTATUS status)
{
    return setError(error, what, RtlNtStatusToDosError(status));
}

// One component: a name can never lead out of its folder, nor into a stream of a file.
bool isPlainName(const std::wstring &name)
{
    return !name.empty() && name.size() < 32767 && name != L"." && name != L".."
        && name.find_first_of(L"\\/:") == std::wstring::npos
        && name.find(L'\0') == std::wstring::npos;
}

bool refuseName(std::wstring *error, const std::wstring &name)
{
    return setError(error, L"not a name in a folder: " + name, ERROR_INVALID_NAME);
}

// Opens `name` in `folder` by the handle, never by a path. The reparse point itself is
// opened where Windows finds one.
NTSTATUS openRelative(HANDLE folder, const std::wstring &name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, Handle *opened)
{
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = USHORT(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE handle = nullptr;
    const NTSTATUS status = NtCreateFile(
        &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
        disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (NT_SUCCESS(status)) {
        *opened->receive() = handle;
    }
    return status;
}

OpenResult failedOpen(NTSTATUS status, const std::wstring &what, std::wstring *error)
{
    setStatus(error, what, status);
    if (status == kObjectNameNotFound || status == kObjectPathNotFound) {
        return OpenResult::Missing;
    }
    // Wine's answer for a Unix symbolic link that leads nowhere.
    if (status == kNoSuchFile || status == kNotADirectory || status == kFileIsADirectory) {
        return OpenResult::NotPlain;
    }
    return OpenResult::Failed;
}

// The name of what the handle holds, from the root of its volume.
bool handleName(HANDLE handle, std::wstring *name)
{
    std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 512 * sizeof(wchar_t));
    for (;;) {
        if (GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                         DWORD(buffer.size()))) {
            const auto *info = reinterpret_cast<const FILE_NAME_INFO *>(buffer.data());
            name->assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
            return true;
        }
        if (GetLastError() != ERROR_MORE_DATA || buffer.size() > (std::size_t(1) << 17)) {
            return false;
        }
        buffer.resize(buffer.size() * 4);
    }
}

// Whether `opened` is what stands at `name` in `folder` itself. Windows opens a reparse
// point as itself, which its attributes then show; Wine opens what its Unix symbolic
// links point to even when asked not to, and only the name of what it opened shows that.
bool namedAs(HANDLE folder, HANDLE opened, const std::wstring &name)
{
    std::wstring folderName;
    std::wstring openedName;
    if (!handleName(folder, &folderName) || !handleName(opened, &openedName)) {
        return false;
    }
    if (folderName.empty() || folderName.back() != L'\\') {
        folderName += L'\\';
    }
    const std::wstring expected = folderName + name;
    return CompareStringOrdinal(expected.c_str(), int(expected.size()), openedName.c_str(),
                                int(openedName.size()), TRUE)
        == CSTR_EQUAL;
}

// What the handle opened by `name` in `folder` holds, a link not followed.
PathKind kindOfOpened(HANDLE folder, HANDLE opened, const std::wstring &name)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag)) {
        return PathKind::Other;
    }
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return PathKind::Link;
    }
    if (GetFileType(opened) != FILE_TYPE_DISK) {
        return PathKind::Other;
    }
    if (!namedAs(folder, opened, name)) {
        return PathKind::Link;
    }
    return tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::Directory : PathKind::File;
}

bool idOfHandle(HANDLE handle, FileId *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    *id = FileId { info.dwVolumeSerialNumber,
                   (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow };
    return true;
}

OpenResult notPlain(std::wstring *error, const std::wstring &name)
{
    setError(error, L"not a plain file or folder: " + name, ERROR_CANT_ACCESS_FILE);
    return OpenResult::NotPlain;
}

bool markForDeletion(HANDLE handle)
{
    FILE_DISPOSITION_INFO info;
    info.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != FALSE;
}

// Renames what `source` holds to `to` in `folder`, replacing what is there without
// following it.
NTSTATUS renameRelative(HANDLE source, HANDLE folder, const std::wstring &to)
{
    const std::size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<char> buffer(std::max(sizeof(FILE_RENAME_INFORMATION),
                                      offsetof(FILE_RENAME_INFORMATION, FileName) + bytes));
    auto *info = reinterpret_cast<FILE_RENAME_INFORMATION *>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = folder;
    info->FileNameLength = ULONG(bytes);
    std::memcpy(info->FileName, to.c_str(), bytes);
    IO_STATUS_BLOCK io;
    return NtSetInformationFile(source, &io, info, ULONG(buffer.size()), FileRenameInformation);
}

// Opens a folder by its path, links on the way followed. Shared for deletion, so that the
// folder can still be renamed while it is held.
OpenResult openFolderPath(const std::wstring &path, Handle *opened, std::wstring *error)
{
    *opened->receive()
        = CreateFileW(win32::win32Path(path).c_str(),
                      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (!opened->valid()) {
        const DWORD code = GetLastError();
        setError(error, L"cannot open the folder " + path, code);
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? OpenResult::Missing
            : code == ERROR_DIRECTORY                                       ? OpenResult::NotPlain
                                                                            : OpenResult::Failed;
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(opened->get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        setError(error, L"cannot open the folder " + path, GetLastError());
        return OpenResult::Failed;
    }
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        setError(error, L"cannot open the folder " + path, ERROR_DIRECTORY);
        return OpenResult::NotPlain;
    }
    return OpenResult::Opened;
}

// Whether the file's owner is the account this process creates files as: the token's
// owner (the Administrators group in an elevated process) or its user.
bool ownedByThisProcess(HANDLE handle)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor)
        != ERROR_SUCCESS) {
        return false;
    }
    bool same = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        for (TOKEN_INFORMATION_CLASS kind : { TokenOwner, TokenUser }) {
            DWORD size = 0;
            GetTokenInformation(token, kind, nullptr, 0, &size);
            std::vector<BYTE> info(size);
            if (size != 0 && GetTokenInformation(token, kind, info.data(), size, &size)) {
                const PSID sid = kind == TokenOwner
                    ? reinterpret_cast<TOKEN_OWNER *>(info.data())->Owner
                    : reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid;
                same = same || EqualSid(owner, sid);
            }
        }
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return same;
}

std::int64_t fileTime(std::int64_t secondsSince1970)
{
    const std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
    const std::int64_t kTicksPerSecond = 10000000LL;
    return (secondsSince1970 + kSecondsFrom1601To1970) * kTicksPerSecond;
}

bool fail(std::wstring *error, ReplaceFailure *failure, ReplaceFailure stage,
          const std::wstring &what, DWORD code)
{
    if (failure) {
        *failure = stage;
    }
    return setError(error, what, code);
}

// Copies `source` into the existing `to` and removes it: what writing the target directly
// does, with its sharing (read and write) and its failures.
bool writeInPlace(HANDLE folder, HANDLE source, const std::wstring &from, const std::wstring &to,
                  std::wstring *error, ReplaceFailure *failure)
{
    Handle target;
    const NTSTATUS status = openRelative(folder, to, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                         FILE_NON_DIRECTORY_FILE, &target);
    if (!NT_SUCCESS(status)) {
        return fail(error, failure, ReplaceFailure::OpenTarget, L"cannot open " + to,
                    RtlNtStatusToDosError(status));
    }
    if (kindOfOpened(folder, target.get(), to) != PathKind::File) {
        // Writing would go through the link to wherever it points.
        return fail(error, failure, ReplaceFailure::OpenTarget, L"cannot open " + to,
                    ERROR_CANT_ACCESS_FILE);
    }
    // A file with other names (hard links) may be anyone's file elsewhere: it is replaced
    // by rename only, never written through.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(target.get(), &info) || info.nNumberOfLinks > 1) {
        return fail(error, failure, ReplaceFailure::OpenTarget, L"cannot open " + to,
                    ERROR_CANT_ACCESS_FILE);
    }
    std::vector<char> buffer(std::size_t(1) << 16);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            return fail(error, failure, ReplaceFailure::WriteTarget, L"cannot read " + from,
                        GetLastError());
        }
        if (got == 0) {
            break;
        }
        DWORD put = 0;
        if (!WriteFile(target.get(), buffer.data(), got, &put, nullptr) || put != got) {
            return fail(error, failure, ReplaceFailure::WriteTarget, L"cannot write " + to,
                        GetLastError());
        }
    }
    if (!SetEndOfFile(target.get())) {
        return fail(error, failure, ReplaceFailure::WriteTarget, L"cannot write " + to,
                    GetLastError());
    }
    FILETIME created;
    FILETIME accessed;
    FILETIME written;
    if (GetFileTime(source, &created, &accessed, &written)) {
        SetFileTime(target.get(), &created, &accessed, &written);
    }
    markForDeletion(source);
    return true;
}

} // namespace

void closeNativeHandle(std::intptr_t &handle)
{
    closeHandle(handle);
}

// FileHandle

bool FileHandle::isOpen() const
{
    return isHandle(m_handle);
}

bool FileHandle::write(const void *data, std::size_t size, std::wstring *error)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        const DWORD chunk = DWORD(std::min<std::size_t>(size, std::size_t(1) << 30));
        DWORD put = 0;
        if (!WriteFile(handleOf(m_handle), at, chunk, &put, nullptr)) {
            return setError(error, L"cannot write", GetLastError());
        }
        if (put == 0) {
            return setError(error, L"cannot write", ERROR_WRITE_FAULT);
        }
        at += put;
        size -= put;
    }
    return true;
}

bool FileHandle::read(void *data, std::size_t size, std::size_t *got, std::wstring *error)
{
    const DWORD chunk = DWORD(std::min<std::size_t>(size, std::size_t(1) << 30));
    DWORD n = 0;
    if (!ReadFile(handleOf(m_handle), data, chunk, &n, nullptr)) {
        return setError(error, L"cannot read", GetLastError());
    }
    *got = n;
    return true;
}

bool FileHandle::setTimes(std::int64_t birth, std::int64_t modification, std::wstring *error)
{
    if (birth < 0 && modification < 0) {
        return true;
    }
    // Zero leaves a time (and the attributes) as they are.
    FILE_BASIC_INFO info = {};
    if (birth >= 0) {
        info.CreationTime.QuadPart = fileTime(birth);
    }
    if (modification >= 0) {
        info.LastWriteTime.QuadPart = fileTime(modification);
    }
    if (!SetFileInformationByHandle(handleOf(m_handle), FileBasicInfo, &info, sizeof info)) {
        return setError(error, L"cannot set the file's times", GetLastError());
    }
    return true;
}

bool FileHandle::id(FileId *id) const
{
    return idOfHandle(handleOf(m_handle), id);
}

std::uint32_t FileHandle::permissions() const
{
    return 0;
}

bool FileHandle::setPermissions(std::uint32_t, std::wstring *)
{
    return true;
}

bool FileHandle::isOwnedByThisProcess() const
{
    return ownedByThisProcess(handleOf(m_handle));
}

bool FileHandle::isPrivate() const
{
    // A second link could be anyone's name for the file.
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handleOf(m_handle), &info) && info.nNumberOfLinks == 1
        && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isOwnedByThisProcess();
}

bool FileHandle::isSoleOwnFile(std::uint64_t *size) const
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handleOf(m_handle), &info) || info.nNumberOfLinks != 1
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !isOwnedByThisProcess()) {
        return false;
    }
    *size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

bool FileHandle::sync(std::wstring *error)
{
    if (!FlushFileBuffers(handleOf(m_handle))) {
        return setError(error, L"cannot flush", GetLastError());
    }
    return true;
}

bool FileHandle::close(std::wstring *error)
{
    if (!isHandle(m_handle)) {
        return true;
    }
    const BOOL closed = CloseHandle(handleOf(m_handle));
    m_handle = -1;
    if (!closed) {
        return setError(error, L"cannot close", GetLastError());
    }
    return true;
}

// FolderHandle

bool FolderHandle::isOpen() const
{
    return isHandle(m_handle);
}

bool FolderHandle::id(FileId *id) const
{
    return idOfHandle(handleOf(m_handle), id);
}

OpenResult FolderHandle::openPath(const std::wstring &path, FolderHandle *folder,
                                  std::wstring *error)
{
    Handle opened;
    const OpenResult result = openFolderPath(path, &opened, error);
    if (result == OpenResult::Opened) {
        FolderHandle held;
        held.m_handle = reinterpret_cast<std::intptr_t>(opened.release());
        held.m_path = path;
        *folder = std::move(held);
    }
    return result;
}

OpenResult FolderHandle::openFolder(const std::wstring &name, bool create, FolderHandle *folder,
                                    std::wstring *error) const
{
    if (!isPlainName(name)) {
        refuseName(error, name);
        return OpenResult::Failed;
    }
    Handle opened;
    const NTSTATUS status = openRelative(
        handleOf(m_handle), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
        kShareAll, create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, &opened);
    if (!NT_SUCCESS(status)) {
        return failedOpen(status, L"cannot open the folder " + name, error);
    }
    if (kindOfOpened(handleOf(m_handle), opened.get(), name) != PathKind::Directory) {
        return notPlain(error, name);
    }
    FolderHandle result;
    result.m_handle = reinterpret_cast<std::intptr_t>(opened.release());
    result.m_path = m_path + L"\\" + name;
    *folder = std::move(result);
    return OpenResult::Opened;
}

bool FolderHandle::createFile(const std::wstring &name, std::uint32_t, FileHandle *file,
                              std::wstring *error) const
{
    if (!isPlainName(name)) {
        return refuseName(error, name);
    }
    // FILE_CREATE: whatever has the name, a link leading nowhere included, makes this fail.
    // Shared for deletion, so that it can be renamed while still open.
    Handle created;
    const NTSTATUS status = openRelative(handleOf(m_handle), name, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                         FILE_NON_DIRECTORY_FILE, &created);
    if (!NT_SUCCESS(status)) {
        return setStatus(error, L"cannot create " + name, status);
    }
    FileHandle result;
    result.m_handle = reinterpret_cast<std::intptr_t>(created.release());
    *file = std::move(result);
    return true;
}

OpenResult FolderHandle::openFile(const std::wstring &name, bool writable, FileHandle *file,
                                  std::wstring *error) const
{
    if (!isPlainName(name)) {
        refuseName(error, name);
        return OpenResult::Failed;
    }
    // A writer lets others read and write beside it, as a direct write does; a reader
    // stands in no one's way.
    Handle opened;
    const NTSTATUS status = openRelative(handleOf(m_handle), name,
                                         writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                         writable ? FILE_SHARE_READ | FILE_SHARE_WRITE : kShareAll,
                                         FILE_OPEN, FILE_NON_DIRECTORY_FILE, &opened);
    if (!NT_SUCCESS(status)) {
        return failedOpen(status, L"cannot open " + name, error);
    }
    // A pipe Wine shows for a Unix FIFO opens without waiting; it is refused here.
    if (kindOfOpened(handleOf(m_handle), opened.get(), name) != PathKind::File) {
        return notPlain(error, name);
    }
    FileHandle result;
    result.m_handle = reinterpret_cast<std::intptr_t>(opened.release());
    *file = std::move(result);
    return OpenResult::Opened;
}

PathKind FolderHandle::kind(const std::wstring &name) const
{
    if (!isPlainName(name)) {
        return PathKind::Other;
    }
    Handle opened;
    const NTSTATUS status = openRelative(handleOf(m_handle), name, FILE_READ_ATTRIBUTES, kShareAll,
                                         FILE_OPEN, 0, &opened);
    if (status == kObjectNameNotFound || status == kObjectPathNotFound) {
        return PathKind::Missing;
    }
    if (status == kNoSuchFile) {
        return PathKind::Link;
    }
    if (!NT_SUCCESS(status)) {
        return PathKind::Other;
    }
    return kindOfOpened(handleOf(m_handle), opened.get(), name);
}

bool FolderHandle::idOf(const std::wstring &name, FileId *id) const
{
    if (!isPlainName(name)) {
        return false;
    }
    Handle opened;
    const NTSTATUS status = openRelative(handleOf(m_handle), name, FILE_READ_ATTRIBUTES, kShareAll,
                                         FILE_OPEN, 0, &opened);
    // What Wine opened through its link is not what has the name.
    return NT_SUCCESS(status) && namedAs(handleOf(m_handle), opened.get(), name)
        && idOfHandle(opened.get(), id);
}

bool FolderHandle::replace(const std::wstring &from, const std::wstring &to, std::wstring *error,
                           ReplaceFailure *failure, const FileId *expected) const
{
    if (failure) {
        *failure = ReplaceFailure::None;
    }
    if (!isPlainName(from) || !isPlainName(to)) {
        return refuseName(error, from + L", " + to);
    }
    const HANDLE folder = handleOf(m_handle);
    const std::wstring what = L"cannot rename " + from + L" to " + to;
    Handle source;
    NTSTATUS status
        = openRelative(folder, from, DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       FILE_OPEN, FILE_NON_DIRECTORY_FILE, &source);
    if (!NT_SUCCESS(status)) {
        return fail(error, failure, ReplaceFailure::Rename, what, RtlNtStatusToDosError(status));
    }
    // Renaming what Wine opened through a link would move the link's target.
    if (kindOfOpened(folder, source.get(), from) != PathKind::File) {
        return fail(error, failure, ReplaceFailure::Rename, what, ERROR_CANT_ACCESS_FILE);
    }
    // The handle is what is renamed, so the file looked at is the file put in place.
    FileId found;
    if (expected && (!idOfHandle(source.get(), &found) || found != *expected)) {
        fail(error, failure, ReplaceFailure::Rename, what, ERROR_FILE_INVALID);
        if (error) {
            *error = L"another file took the part file's place";
        }
        return false;
    }
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0;; ++attempt) {
        status = renameRelative(source.get(), folder, to);
        if (NT_SUCCESS(status)) {
            return true;
        }
        code = RtlNtStatusToDosError(status);
        if (!targetBusy(code) || attempt == kReplaceRetries) {
            break;
        }
        Sleep(kReplaceRetryPauseMs);
    }
    if (targetBusy(code) && kind(to) != PathKind::Missing) {
        return writeInPlace(folder, source.get(), from, to, error, failure);
    }
    return fail(error, failure, ReplaceFailure::Rename, what, code);
}

bool FolderHandle::remove(const std::wstring &name, std::wstring *error) const
{
    if (!isPlainName(name)) {
        return refuseName(error, name);
    }
    const HANDLE folder = handleOf(m_handle);
    const std::wstring what = L"cannot remove " + name;
    Handle opened;
    const NTSTATUS status
        = openRelative(folder, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       kShareAll, FILE_OPEN, 0, &opened);
    if (status == kObjectNameNotFound || status == kObjectPathNotFound) {
        return true;
    }
    if (NT_SUCCESS(status) && namedAs(folder, opened.get(), name)) {
        if (markForDeletion(opened.get())) {
            return true;
        }
        DWORD code = GetLastError();
        // Windows deletes no read-only file; Unix, whose semantics this follows, does.
        FILE_BASIC_INFO info;
        if (code == ERROR_ACCESS_DENIED
            && GetFileInformationByHandleEx(opened.get(), FileBasicInfo, &info, sizeof info)
            && (info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
            const DWORD attributes = info.FileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
            info = FILE_BASIC_INFO();
            info.FileAttributes = attributes | FILE_ATTRIBUTE_NORMAL;
            if (SetFileInformationByHandle(opened.get(), FileBasicInfo, &info, sizeof info)
                && markForDeletion(opened.get())) {
                return true;
            }
            code = GetLastError();
        }
        return setError(error, what, code);
    }
    if (!NT_SUCCESS(status) && status != kNoSuchFile) {
        return setStatus(error, what, status);
    }
    opened.close();
    // Wine followed its Unix symbolic link (or found it leading nowhere): deleting what it
    // opened would delete the target. A new empty file renamed over the name replaces the
    // link itself, and that file is then deleted.
    Handle standIn;
    for (unsigned n = 0; !standIn.valid(); ++n) {
        const std::wstring standInName = L".mirvon-remove-" + std::to_wstring(GetCurrentProcessId())
            + L"-" + std::to_wstring(GetCurrentThreadId()) + L"-" + std::to_wstring(n);
        const NTSTATUS created
            = openRelative(folder, standInName, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                           FILE_CREATE, FILE_NON_DIRECTORY_FILE, &standIn);
        if (!NT_SUCCESS(created) && (created != kObjectNameCollision || n == 100)) {
            return setStatus(error, what, created);
        }
    }
    const NTSTATUS renamed = renameRelative(standIn.get(), folder, name);
    markForDeletion(standIn.get());
    if (!NT_SUCCESS(renamed)) {
        return setStatus(error, what, renamed);
    }
    return true;
}

bool FolderHandle::setAttributes(const std::wstring &name, std::uint32_t attributes,
                                 const FileId *expected) const
{
    if (!isPlainName(name)) {
        return false;
    }
    Handle opened;
    const NTSTATUS status
        = openRelative(handleOf(m_handle), name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &opened);
    FileId found;
    if (!NT_SUCCESS(status)
        || kindOfOpened(handleOf(m_handle), opened.get(), name) != PathKind::File
        || (expected && (!idOfHandle(opened.get(), &found) || found != *expected))) {
        return false;
    }
    // As SetFileAttributes sets them: only the bits one may set, never none at all.
    FILE_BASIC_INFO info = {};
    info.FileAttributes = (attributeBits(attributes) & kSettableAttributes) | FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(opened.get(), FileBasicInfo, &info, sizeof info) != FALSE;
}

bool FolderHandle::removeTree(const std::wstring &name, std::wstring *error, PathKind *kind) const
{
    // Deeper than any product; a tree deeper than this was made to exhaust the installer.
    const int kMaxTreeDepth = 64;
    struct Walk {
        static bool remove(const FolderHandle &folder, const std::wstring &name, int depth,
                           std::wstring *error)
        {
            if (folder.kind(name) == PathKind::Directory) {
                // Opened as a folder only where it is one now; a junction is not entered.
                FolderHandle inner;
                const OpenResult opened = folder.openFolder(name, false, &inner, error);
                if (opened == OpenResult::Opened) {
                    if (depth >= kMaxTreeDepth) {
                        return setError(error, L"cannot remove " + name,
                                        ERROR_CANT_RESOLVE_FILENAME);
                    }
                    for (const std::wstring &entry : inner.list()) {
                        if (!remove(inner, entry, depth + 1, error)) {
                            return false;
                        }
                    }
                } else if (opened == OpenResult::Failed) {
                    return false;
                }
            }
            return folder.remove(name, error);
        }
    };
    if (!isPlainName(name)) {
        return refuseName(error, name);
    }
    if (kind) {
        *kind = this->kind(name);
    }
    return Walk::remove(*this, name, 0, error);
}

bool FolderHandle::removeAtRestart(const std::wstring &name, std::wstring *error) const
{
    if (!isPlainName(name)) {
        return refuseName(error, name);
    }
    // The folder's path as the system knows it now, not as it was reached.
    std::vector<wchar_t> buffer(1024);
    DWORD length = GetFinalPathNameByHandleW(handleOf(m_handle), buffer.data(),
                                             DWORD(buffer.size()), FILE_NAME_NORMALIZED);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetFinalPathNameByHandleW(handleOf(m_handle), buffer.data(), DWORD(buffer.size()),
                                           FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= buffer.size()) {
        return setError(error, L"cannot remove " + name + L" at restart", GetLastError());
    }
    std::wstring path(buffer.data(), length);
    if (path.back() != L'\\') {
        path += L'\\';
    }
    path += name;
    if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        return setError(error, L"cannot remove " + name + L" at restart", GetLastError());
    }
    return true;
}

std::vector<std::wstring> FolderHandle::list() const
{
    std::vector<std::wstring> names;
    std::vector<char> buffer(std::size_t(1) << 16);
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        IO_STATUS_BLOCK io;
        const NTSTATUS status = NtQueryDirectoryFile(handleOf(m_handle), nullptr, nullptr, nullptr,
                                                     &io, buffer.data(), ULONG(buffer.size()),
                                                     FileNamesInformation, FALSE, nullptr, restart);
        if (status == kNoMoreFiles || !NT_SUCCESS(status)) {
            return names;
        }
        for (std::size_t at = 0;;) {
            const auto *entry = reinterpret_cast<const FILE_NAMES_INFORMATION *>(&buffer[at]);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                names.push_back(name);
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            at += entry->NextEntryOffset;
        }
    }
}

LockResult FolderHandle::lock(const std::wstring &name, int waitMs,
                              const std::function<bool()> &interrupted, FolderLock *lock,
                              std::wstring *removed, std::wstring *error) const
{
    if (!isPlainName(name)) {
        refuseName(error, name);
        return LockResult::Failed;
    }
    const HANDLE folder = handleOf(m_handle);
    const std::wstring what = L"cannot lock " + name;
    const ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE | DELETE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Bounds the removals of what someone keeps planting at the name.
    const int kMaxRemovals = 100;
    for (int removals = 0;;) {
        // Sharing nothing is the lock.
        Handle file;
        NTSTATUS status
            = openRelative(folder, name, access, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &file);
        if (status == kObjectNameCollision) {
            status
                = openRelative(folder, name, access, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &file);
        }
        const wchar_t *planted = nullptr;
        if (NT_SUCCESS(status)) {
            // Deleted when closed, so that it goes with its holder, even one that is killed;
            // asked for only once it is known to be a file of its own, since Wine would
            // delete what a link leads to. Another account's file could be held by anyone
            // for ever, so only one of this account's stands for another install.
            BY_HANDLE_FILE_INFORMATION info;
            planted = kindOfOpened(folder, file.get(), name) != PathKind::File ? L"a link"
                : !ownedByThisProcess(file.get()) ? L"a file of another account"
                : !GetFileInformationByHandle(file.get(), &info) || info.nNumberOfLinks != 1
                ? L"a file with other links"
                : !markForDeletion(file.get()) ? L"a file that cannot be deleted"
                                               : nullptr;
        } else if (status == kNoSuchFile || status == kFileIsADirectory) {
            // Wine's link leading nowhere; a link to a folder, or a folder.
            planted
                = status == kNoSuchFile || kind(name) == PathKind::Link ? L"a link" : L"a folder";
        }
        if (planted) {
            file.close();
            if (++removals > kMaxRemovals) {
                setError(error, what, ERROR_BUSY);
                return LockResult::Failed;
            }
            if (!removeTree(name, error)) {
                return LockResult::Failed;
            }
            if (removed) {
                *removed += (removed->empty() ? L"" : L"; ") + std::wstring(planted);
            }
            continue;
        }
        if (NT_SUCCESS(status)) {
            lock->release();
            lock->m_name = name;
            lock->m_file.m_handle = reinterpret_cast<std::intptr_t>(file.release());
            return LockResult::Locked;
        }
        if (status == kObjectNameNotFound) {
            continue; // let go between the two opens
        }
        if (status != kSharingViolation && status != kDeletePending) {
            setStatus(error, what, status);
            return LockResult::Failed;
        }
        // Held open: by another install of this account, or by someone whose file cannot
        // be taken away. The owner is read without asking for any access the holder's
        // sharing refuses.
        Handle looked;
        if (status == kSharingViolation
            && NT_SUCCESS(openRelative(folder, name, READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                                       FILE_OPEN, 0, &looked))
            && !ownedByThisProcess(looked.get())) {
            setStatus(error, L"another program holds " + name, status);
            return LockResult::Held;
        }
        if (interrupted && interrupted()) {
            return LockResult::Interrupted;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            setStatus(error, L"another install holds " + name, status);
            return LockResult::Busy;
        }
        Sleep(50);
    }
}

OpenResult openForAppend(const std::wstring &path, FileHandle *file, std::wstring *error)
{
    // The folder may be reached through links; the file itself is opened through the
    // folder's handle, so that a link at its name is seen, never followed.
    const std::size_t slash = path.find_last_of(L"\\/");
    // A root keeps its separator (C:\ or \ alone); any other folder goes without one.
    const bool root = slash == 0 || (slash == 2 && path[1] == L':');
    const std::wstring parent = slash == std::wstring::npos ? L"."
        : root                                              ? path.substr(0, slash + 1)
                                                            : path.substr(0, slash);
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (!isPlainName(name)) {
        refuseName(error, path);
        return OpenResult::Failed;
    }
    Handle folder;
    if (openFolderPath(parent, &folder, error) != OpenResult::Opened) {
        return OpenResult::Failed;
    }
    const HANDLE folderHandle = folder.get();
    const ACCESS_MASK access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL;
    const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // Bounded: someone may keep putting files at the name.
    for (int attempt = 0; attempt < 10; ++attempt) {
        Handle opened;
        // Open, else create exclusively: creating where a link leads nowhere would make its
        // target on Wine.
        NTSTATUS status = openRelative(folderHandle, name, access, share, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE, &opened);
        if (status == kObjectNameNotFound) {
            status = openRelative(folderHandle, name, access, share, FILE_CREATE,
                                  FILE_NON_DIRECTORY_FILE, &opened);
            if (status == kObjectNameCollision) {
                continue;
            }
        }
        if (!NT_SUCCESS(status)) {
            return failedOpen(status, L"cannot open " + path, error);
        }
        if (kindOfOpened(folderHandle, opened.get(), name) != PathKind::File) {
            return notPlain(error, path);
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(opened.get(), &info) && info.nNumberOfLinks == 1
            && ownedByThisProcess(opened.get())) {
            FileHandle result;
            result.m_handle = reinterpret_cast<std::intptr_t>(opened.release());
            *file = std::move(result);
            return OpenResult::Opened;
        }
        // Another account's file, or one with other names: deleted (its other names stay)
        // and made anew.
        opened.close();
        Handle doomed;
        status = openRelative(folderHandle, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                              FILE_OPEN, FILE_NON_DIRECTORY_FILE, &doomed);
        if (!NT_SUCCESS(status) || !namedAs(folderHandle, doomed.get(), name)
            || !markForDeletion(doomed.get())) {
            setError(error, L"cannot replace " + path,
                     NT_SUCCESS(status) ? GetLastError() : RtlNtStatusToDosError(status));
            return OpenResult::Failed;
        }
    }
    setError(error, L"cannot open " + path, ERROR_BUSY);
    return OpenResult::Failed;
}

// FolderLock

FolderLock::~FolderLock()
{
    release();
}

void FolderLock::release()
{
    // The file was opened to be deleted when closed.
    m_file.close();
    m_folder = FolderHandle();
    m_name.clear();
}

} // namespace platform
