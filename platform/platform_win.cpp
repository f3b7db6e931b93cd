/*
 * Carries out the system services with Win32 calls. The registry functions open a key in the
 * chosen view, act on it and close it again, sharing no state; their failures pass through report,
 * which turns the returned code into text with systemErrorText. Calls that some Windows versions
 * lack are looked up in kernel32 at run time, and the session lookup is cached after its first
 * use. The remaining functions stand alone and signal failure by their return value.
 */
#include "platform.h"
#include "win32_p.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

// The other Windows headers build on its definitions.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

namespace platform {

namespace win32 {

// The system allocates the message buffer, which is why its address is passed cast to LPWSTR and
// LocalFree is due here. Inserts stay unexpanded because no arguments are supplied.
std::wstring systemErrorText(const std::wstring &what, DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = what + L": ";
    if (n && buffer) {
        std::wstring msg(buffer, n);
        while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r')) {
            msg.pop_back();
        }
        text += msg;
    } else {
        text += L"error " + std::to_wstring(code);
    }
    if (buffer) {
        LocalFree(buffer);
    }
    return text;
}

// So that no MAX_PATH limit applies and a relative path near the limit still works.
std::wstring win32Path(const std::wstring &path)
{
    if (path.empty() || path.compare(0, 4, L"\\\\?\\") == 0
        || path.compare(0, 4, L"\\\\.\\") == 0) {
        return path;
    }
    // The prefix switches off the system's path normalisation, so relative parts and forward
    // slashes must be resolved before it is added. The first call returns the size with the
    // terminator, the second the length without: for C:\a 5, then 4. If the second result does not
    // fit, the path is returned as given.
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return path;
    }
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    if (size == 0 || size >= full.size()) {
        return path;
    }
    full.resize(size);
    if (full.compare(0, 2, L"\\\\") == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2); // \\server\share\...
    }
    return L"\\\\?\\" + full;
}

} // namespace win32

namespace {

using win32::systemErrorText;

REGSAM viewFlag(RegistryView view)
{
    return view == RegistryView::Bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

// Takes the code as an argument because the registry functions return it rather than setting
// GetLastError. The constant false lets callers fail in one statement.
bool report(std::wstring *error, const std::wstring &what, LONG code)
{
    if (error) {
        *error = systemErrorText(what, code);
    }
    return false;
}

bool setValue(RegistryView view, const std::wstring &key, const std::wstring &name, DWORD type,
              const BYTE *data, DWORD size, std::wstring *error)
{
    HKEY handle = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | viewFlag(view), nullptr, &handle, nullptr);
    if (rc != ERROR_SUCCESS) {
        return report(error, L"cannot create HKEY_LOCAL_MACHINE\\" + key, rc);
    }
    rc = RegSetValueExW(handle, name.c_str(), 0, type, data, size);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) {
        return report(error, L"cannot write " + name + L" in HKEY_LOCAL_MACHINE\\" + key, rc);
    }
    return true;
}

// Reads a value's raw bytes; false with an empty error when the key or value is absent.
bool queryValue(RegistryView view, const std::wstring &key, const std::wstring &name, DWORD *type,
                std::wstring *data, std::wstring *error)
{
    if (error) {
        error->clear();
    }
    HKEY handle = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | viewFlag(view),
                            &handle);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (rc != ERROR_SUCCESS) {
        return report(error, L"cannot open HKEY_LOCAL_MACHINE\\" + key, rc);
    }
    DWORD size = 0;
    rc = RegQueryValueExW(handle, name.c_str(), nullptr, type, nullptr, &size);
    // Rounds an odd byte count up and adds one spare character. The text "ab" with its terminator
    // is 6 bytes: 7 / 2 + 1 gives 4 characters, cut back to 3 after reading. A REG_DWORD of 4
    // bytes ends up as 2 characters.
    std::wstring buffer((size + 1) / sizeof(wchar_t) + 1, L'\0');
    if (rc == ERROR_SUCCESS) {
        size = DWORD(buffer.size() * sizeof(wchar_t));
        rc = RegQueryValueExW(handle, name.c_str(), nullptr, type,
                              reinterpret_cast<BYTE *>(&buffer[0]), &size);
    }
    // Closed before rc is examined, so that no return below leaks the handle.
    RegCloseKey(handle);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (rc != ERROR_SUCCESS) {
        return report(error, L"cannot read " + name + L" in HKEY_LOCAL_MACHINE\\" + key, rc);
    }
    buffer.resize((size + 1) / sizeof(wchar_t));
    *data = buffer;
    return true;
}

} // namespace

bool registrySetString(RegistryView view, const std::wstring &key, const std::wstring &name,
                       const std::wstring &value, std::wstring *error)
{
    // The size is in bytes and counts the terminator: "abc" is stored as 8 bytes.
    return setValue(view, key, name, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                    DWORD((value.size() + 1) * sizeof(wchar_t)), error);
}

bool registrySetDword(RegistryView view, const std::wstring &key, const std::wstring &name,
                      std::uint32_t value, std::wstring *error)
{
    const DWORD v = value;
    return setValue(view, key, name, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v,
                    error);
}

bool registryReadString(RegistryView view, const std::wstring &key, const std::wstring &name,
                        std::wstring *value, std::wstring *error)
{
    DWORD type = 0;
    std::wstring data;
    if (!queryValue(view, key, name, &type, &data, error)) {
        return false;
    }
    // queryValue packs raw bytes into wide characters, so the number is copied out by memcpy.
    // Shorter REG_DWORD data drops through to the error below.
    if (type == REG_DWORD && data.size() * sizeof(wchar_t) >= sizeof(DWORD)) {
        DWORD v = 0;
        std::memcpy(&v, data.data(), sizeof v);
        *value = std::to_wstring(v);
        return true;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        if (error) {
            *error = L"the value " + name + L" is not text";
        }
        return false;
    }
    // The stored text may or may not carry a terminator, and queryValue keeps one that is there;
    // cutting at the first gives the plain text either way.
    const size_t end = data.find(L'\0');
    *value = end == std::wstring::npos ? data : data.substr(0, end);
    return true;
}

bool registryDeleteKey(RegistryView view, const std::wstring &key, std::wstring *error)
{
    HKEY handle = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS | viewFlag(view),
                            &handle);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    if (rc != ERROR_SUCCESS) {
        return report(error, L"cannot open HKEY_LOCAL_MACHINE\\" + key, rc);
    }
    // With no subkey name this empties the key but leaves the key itself, which RegDeleteKeyExW
    // removes. That call has to name the view again, as it starts from the hive and not from the
    // opened handle.
    rc = RegDeleteTreeW(handle, nullptr);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) {
        return report(error, L"cannot delete below HKEY_LOCAL_MACHINE\\" + key, rc);
    }
    rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), viewFlag(view), 0);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        return report(error, L"cannot delete HKEY_LOCAL_MACHINE\\" + key, rc);
    }
    return true;
}

std::wstring programFilesRoot()
{
    using IsWow64Process2Fn = BOOL(WINAPI *)(HANDLE, USHORT *, USHORT *);
    using IsWow64ProcessFn = BOOL(WINAPI *)(HANDLE, PBOOL);
    // Both functions are looked up at run time because older Windows versions lack them, and a
    // direct import would keep the program from starting there.
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    auto isWow64Process = kernel ? reinterpret_cast<IsWow64ProcessFn>(
                              reinterpret_cast<void *>(GetProcAddress(kernel, "IsWow64Process")))
                                 : nullptr;
    auto isWow64Process2 = kernel ? reinterpret_cast<IsWow64Process2Fn>(
                               reinterpret_cast<void *>(GetProcAddress(kernel, "IsWow64Process2")))
                                  : nullptr;
    if (isWow64Process2) {
        USHORT processMachine = 0;
        // The machine is 0 for a process that does not run under WOW64, so a native 32-bit or
        // 64-bit process gets the plain folder, and so does a failed call.
        if (isWow64Process2(GetCurrentProcess(), &processMachine, nullptr) && processMachine != 0) {
            return L"C:\\Program Files (x86)";
        }
        return L"C:\\Program Files";
    }
    if (isWow64Process) {
        BOOL wow64 = FALSE;
        isWow64Process(GetCurrentProcess(), &wow64);
        return wow64 ? L"C:\\Program Files (x86)" : L"C:\\Program Files";
    }
    return L"C:\\Program Files";
}

namespace {

using ProcessIdToSessionIdFn = BOOL(WINAPI *)(DWORD, DWORD *);

ProcessIdToSessionIdFn sessionLookup()
{
    static const ProcessIdToSessionIdFn fn = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32");
        return kernel ? reinterpret_cast<ProcessIdToSessionIdFn>(
                   reinterpret_cast<void *>(GetProcAddress(kernel, "ProcessIdToSessionId")))
                      : nullptr;
    }();
    return fn;
}

} // namespace

bool hasSessionId()
{
    return sessionLookup() != nullptr;
}

// Gives 0 when the lookup is absent. Since 0 is also a real session number, hasSessionId is what
// tells the two cases apart.
std::uint32_t sessionId()
{
    DWORD id = 0;
    if (ProcessIdToSessionIdFn fn = sessionLookup()) {
        fn(GetCurrentProcessId(), &id);
    }
    return id;
}

bool isProcessRunning(const std::wstring &exeFileName)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32W entry;
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot, &entry)) {
        CloseHandle(snapshot);
        return false;
    }
    bool found = false;
    do {
        if (lstrcmpW(exeFileName.c_str(), entry.szExeFile) == 0 && entry.th32ProcessID != 0) {
            found = true;
        }
    } while (Process32NextW(snapshot, &entry));
    CloseHandle(snapshot);
    return found;
}

std::vector<std::wstring> forceKillCommand(const std::wstring &imageName)
{
    return { L"taskkill", L"/F", L"/IM", imageName };
}

std::uint64_t diskFreeBytes(const wchar_t *path)
{
    const std::uint64_t failed = ~std::uint64_t(0);
    wchar_t drive[MAX_PATH] = {};
    // Only the drive part is used, "C:" for "C:\Games\x", so the folder itself need not exist.
    // Unwanted parts are passed as null with size 0, which _wsplitpath_s requires together.
    if (!path || _wsplitpath_s(path, drive, MAX_PATH, nullptr, 0, nullptr, 0, nullptr, 0) != 0) {
        return failed;
    }
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD totalClusters = 0;
    if (!GetDiskFreeSpaceW(drive, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &totalClusters)) {
        return failed;
    }
    // The cast makes the whole product 64-bit: 8 sectors of 512 bytes and 10,000,000 free clusters
    // are 40,960,000,000 bytes, past the 32-bit range.
    return std::uint64_t(sectorsPerCluster) * bytesPerSector * freeClusters;
}

void *allocateLargeBuffer(std::size_t size)
{
    // Large pages need a privilege installers do not hold; committed pages come zeroed
    // on demand like the heap's.
    return size ? VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) : nullptr;
}

void freeLargeBuffer(void *address, std::size_t)
{
    if (address) {
        // MEM_RELEASE requires size 0 and the very address VirtualAlloc returned; it frees the
        // whole reservation.
        VirtualFree(address, 0, MEM_RELEASE);
    }
}

bool isReadOnlyFileMapping(const void *address, std::size_t size)
{
    const char *at = static_cast<const char *>(address);
    const char *end = at + size;
    // VirtualQuery describes a run of pages with the same attributes, so a range can take several
    // steps: from 0x1000 to 0x6000, a region ending at 0x3000 moves on to there, and the next,
    // ending at 0x8000, finishes the loop. One unfit region rejects the range; an empty range is
    // accepted.
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at, &info, sizeof info) == 0 || info.State != MEM_COMMIT
            || (info.Type != MEM_IMAGE && info.Type != MEM_MAPPED)
            || (info.Protect != PAGE_READONLY && info.Protect != PAGE_EXECUTE_READ)) {
            return false;
        }
        at = static_cast<const char *>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

void releaseMappedPages(const void *address, std::size_t size)
{
    // On pages that are not locked this only takes them out of the working set.
    if (size) {
        // Returns FALSE for pages that were not locked although it has trimmed them, so the result
        // is not checked.
        VirtualUnlock(const_cast<void *>(address), size);
    }
}

void survivePastFileSizeLimit()
{
}

std::wstring executablePath()
{
    // The call cuts a long path short without failing; a longer buffer tells.
    std::wstring path(MAX_PATH, L'\0');
    while (path.size() <= 32768) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
        if (n == 0) {
            return std::wstring();
        }
        // n leaves out the terminator, so a path that fits gives at most the size minus 1; n equal
        // to the size means it was cut, and the buffer doubles.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
    return std::wstring();
}

std::vector<std::string> commandLineUtf8(int argc, char **argv)
{
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(toUtf8(wide[i]));
    }
    // The array and its strings are one block, so it is freed once, after the conversion.
    LocalFree(wide);
    return args;
}

} // namespace platform
