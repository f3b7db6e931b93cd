#include "folderhandle.h"

#include <vector>

namespace platform {

// What both backends share: a handle is closed by the backend's closeNativeHandle.

FileHandle::~FileHandle()
{
    closeNativeHandle(m_handle);
}

FileHandle::FileHandle(FileHandle &&other) noexcept
    : m_handle(other.m_handle)
{
    other.m_handle = -1;
}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    if (this != &other) {
        closeNativeHandle(m_handle);
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

FolderHandle::~FolderHandle()
{
    closeNativeHandle(m_handle);
}

FolderHandle::FolderHandle(FolderHandle &&other) noexcept
    : m_handle(other.m_handle)
    , m_path(std::move(other.m_path))
{
    other.m_handle = -1;
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this != &other) {
        closeNativeHandle(m_handle);
        m_handle = other.m_handle;
        m_path = std::move(other.m_path);
        other.m_handle = -1;
    }
    return *this;
}

FolderHandle FolderHandle::adopt(std::intptr_t handle, const std::wstring &path)
{
    FolderHandle folder;
    folder.m_handle = handle;
    folder.m_path = path;
    return folder;
}

bool FolderHandle::writeFile(const std::wstring &name, const std::wstring &partName,
                             const void *data, std::size_t size, std::uint32_t permissions,
                             bool sync, std::wstring *error) const
{
    FileHandle file;
    FileId id;
    const bool written = removeTree(partName, error)
        && createFile(partName, permissions, &file, error)
        && file.setPermissions(permissions, error) && file.write(data, size, error)
        && (!sync || file.sync(error)) && file.id(&id) && file.close(error)
        && replace(partName, name, error, nullptr, &id);
    if (!written) {
        file.close();
        remove(partName);
    }
    return written;
}

bool FolderHandle::copy(const std::wstring &from, const std::wstring &to, std::wstring *error) const
{
    FileHandle source;
    if (openFile(from, false, &source, error) != OpenResult::Opened) {
        return false;
    }
    FileHandle copy;
    if (!remove(to, error) || !createFile(to, source.permissions(), &copy, error)) {
        return false;
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
        std::size_t got = 0;
        if (!source.read(buffer.data(), buffer.size(), &got, error)) {
            break;
        }
        if (got == 0) {
            if (copy.close(error)) {
                return true;
            }
            break;
        }
        if (!copy.write(buffer.data(), got, error)) {
            break;
        }
    }
    copy.close();
    remove(to);
    return false;
}

} // namespace platform
