#include "testlinks.h"

#include "childprocess_win.h"
#include "platform.h"

#include <windows.h>

namespace {

// Wine keeps a Unix symbolic link for what Windows makes a directory symbolic link (and
// Wine 8 makes none, though it answers success). Made with ln, which Wine starts as it
// starts any Unix program.
bool makeUnixLink(const std::wstring &link, const std::wstring &target)
{
    using UnixNameFn = char *(CDECL *)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixNameFn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!unixName) {
        return false;
    }
    // Wine neither gives a handle to wait for a Unix program nor shows a link that leads
    // nowhere: a file made after the link is awaited instead.
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    static unsigned made = 0;
    const std::wstring marker = std::wstring(temp) + L"mirvon-link-"
        + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made);
    std::wstring command = L"Z:\\bin\\sh -c \"ln -s \\\"$0\\\" \\\"$1\\\" && : >\\\"$2\\\"\"";
    for (const std::wstring *path : { &target, &link, &marker }) {
        char *name = unixName(path->c_str());
        if (!name) {
            return false;
        }
        command += L" " + ChildProcess::quoteArgument(platform::fromUtf8(name));
        HeapFree(GetProcessHeap(), 0, name);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(L"Z:\\bin\\sh", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    // Wine gives no process handle for a Unix program, and what it leaves in hThread is no
    // handle of ours: closing it would close another one that happens to have its value.
    if (info.hProcess) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    for (int i = 0; i < 250; ++i) {
        if (DeleteFileW(marker.c_str())) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

} // namespace

bool makeSymbolicLink(const std::wstring &link, const std::wstring &target)
{
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
        | (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? SYMBOLIC_LINK_FLAG_DIRECTORY
               : 0);
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)
        && GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    return runningUnderWine() && makeUnixLink(link, target);
}

bool runningUnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
