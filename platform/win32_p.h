#pragma once

// What the Win32 backend's sources share.

#include <string>

#include <windows.h>

namespace platform {
namespace win32 {

// "what: " and the system's text for `code`.
std::wstring systemErrorText(const std::wstring &what, DWORD code);

// The form of a path that Win32 takes at any length: absolute, with "\\?\" before it.
std::wstring win32Path(const std::wstring &path);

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
