#pragma once

// What the Win32 backend's sources share.

#include <cstdint>
#include <string>

#include <windows.h>

namespace platform {
namespace win32 {

// "what: " and the system's text for `code`.
std::wstring systemErrorText(const std::wstring &what, DWORD code);

// The form of a path that Win32 takes at any length: absolute, with "\\?\" before it.
std::wstring win32Path(const std::wstring &path);

// Errors of a rename whose target another program holds open (a scanner or an indexer
// that looks at every new file, the running product) or may not be replaced.
inline bool targetBusy(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED
        || code == ERROR_LOCK_VIOLATION;
}

// The attribute bits of an archive entry's attribute word. Archives made on Unix carry the
// mode in the upper half, and its file type makes the word at least the lowest type's (a
// FIFO, 0x1000 << 16); Windows wants only the bits below 7-Zip's 0x8000 flag for a mode.
inline DWORD attributeBits(std::uint32_t word)
{
    const std::uint32_t kLowestUnixModeWord = 0x10000000;
    const std::uint32_t kAttributeBits = 0x7FFF;
    return DWORD(word >= kLowestUnixModeWord ? word & kAttributeBits : word);
}

// Established installers wait about as long for a file that is briefly held.
constexpr int kReplaceRetries = 10;
constexpr DWORD kReplaceRetryPauseMs = 100;

// Closes the handle when it goes.
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE)
        : m_handle(handle)
    {
    }
    ~Handle() { close(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const { return m_handle; }
    HANDLE *receive()
    {
        close();
        return &m_handle;
    }
    HANDLE release()
    {
        const HANDLE handle = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return handle;
    }
    void close()
    {
        if (valid()) {
            CloseHandle(m_handle);
        }
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle;
};

} // namespace win32
} // namespace platform
