#include "folderhandle.h"

#include <vector>

namespace platform {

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
