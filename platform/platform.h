#pragma once

// The operating-system services the installer needs, without Qt, so that the
// Windows side can be built and tested on its own. Text is std::wstring; Qt code
// converts at the boundary.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Registry under HKEY_LOCAL_MACHINE. Keys are given below the hive with "\"
// separators, e.g. L"Software\\Tolva". On Linux each view is a .reg file in the
// folder named by MIRVON_REGISTRY_DIR.
enum class RegistryView { Bits32, Bits64 };

// Each call returns false on failure and, when `error` is given, fills it with
// the reason. Reading a value that does not exist returns false with an empty error.
bool registrySetString(RegistryView view, const std::wstring &key, const std::wstring &name,
                       const std::wstring &value, std::wstring *error = nullptr);
bool registrySetDword(RegistryView view, const std::wstring &key, const std::wstring &name,
                      std::uint32_t value, std::wstring *error = nullptr);
bool registryReadString(RegistryView view, const std::wstring &key, const std::wstring &name,
                        std::wstring *value, std::wstring *error = nullptr);
// Deletes the key with all its subkeys and values; a missing key is success.
bool registryDeleteKey(RegistryView view, const std::wstring &key, std::wstring *error = nullptr);

// The folder below which the product is installed by default: "C:\Program Files"
// or "C:\Program Files (x86)" on Windows, "/opt" on Linux.
std::wstring programFilesRoot();

// Whether the current-session lookup is available, and the session id used to keep
// single-instance names apart per login session (Windows session, Linux real uid).
bool hasSessionId();
std::uint32_t sessionId();

// True if a running process has exactly this executable file name (case-sensitive).
bool isProcessRunning(const std::wstring &exeFileName);

// Program and arguments of the system command that force-ends every process with
// exactly this image name.
std::vector<std::wstring> forceKillCommand(const std::wstring &imageName);

// Free bytes on the volume holding `path`; all ones when that cannot be told.
std::uint64_t diskFreeBytes(const wchar_t *path);

// What stands at a name in a folder, a link not followed (FolderHandle::kind). Link is a
// symbolic link, and on Windows also a junction or any other reparse point; Other is a
// device, a pipe, a socket, or a name that cannot be looked at.
enum class PathKind { Missing, Directory, File, Link, Other };

// Which step of replacing a file failed (FolderHandle::replace). OpenTarget and WriteTarget
// happen only on Windows, where a target that another program holds open is written in
// place instead.
enum class ReplaceFailure { None, Rename, OpenTarget, WriteTarget };

// Memory for one large buffer that is filled once and read at random (a solid block):
// backed by huge pages where the system offers them, to save page faults and TLB
// misses. Release with freeLargeBuffer. Null when it cannot be had.
void *allocateLargeBuffer(std::size_t size);
void freeLargeBuffer(void *address, std::size_t size);

// Whether the range lies in a mapping of a file that the process cannot write, such as
// data in the executable's image.
bool isReadOnlyFileMapping(const void *address, std::size_t size);
// The range's pages will not be needed soon: they leave the process's memory and are
// read back from the file if touched again. Only for ranges isReadOnlyFileMapping
// accepts: elsewhere their content would be lost.
void releaseMappedPages(const void *address, std::size_t size);

// A write past the process's file size limit (RLIMIT_FSIZE) then fails with an error
// instead of ending the process with SIGXFSZ. Programs the process starts get the
// default back. Nothing to do on Windows.
void survivePastFileSizeLimit();

// The file the running program was started from; empty when it cannot be told.
std::wstring executablePath();

// The program's arguments as UTF-8, argument 0 included. On Windows they are
// taken from the wide command line, since the narrow argv is in the ANSI code page.
std::vector<std::string> commandLineUtf8(int argc, char **argv);

// Text conversions used at the boundaries.
std::string toUtf8(const std::wstring &text);
std::wstring fromUtf8(const std::string &text);

} // namespace platform
