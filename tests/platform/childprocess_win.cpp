/*
 * Starts a second copy of the test program and, inside that copy, picks the function to run. The
 * two sides meet only in the command line: start() puts the role switch right after the program
 * name, and runRole() looks for it there and hands on what follows. The role table is filled in
 * each process by addRole(), so it must be complete before runRole() is called.
 */
#include "childprocess_win.h"

#include <map>

namespace {

const wchar_t kRoleSwitch[] = L"--child-role=";

// A local static is built on first use, so CHILD_ROLE initialisers in other sources can register
// in whatever order they run.
std::map<std::wstring, ChildRoleFunction> &roles()
{
    static std::map<std::wstring, ChildRoleFunction> table;
    return table;
}

} // namespace

ChildProcess::~ChildProcess()
{
    if (m_process) {
        if (exitCode() == STILL_ACTIVE) {
            kill();
        }
        CloseHandle(m_process);
    }
}

bool ChildProcess::start(const std::wstring &role, const std::vector<std::wstring> &args,
                         const std::wstring &program)
{
    // The role goes in unquoted, so its name must hold no spaces or quotes.
    std::wstring commandLine = quoteArgument(program) + L" " + kRoleSwitch + role;
    for (const std::wstring &arg : args) {
        commandLine += L" " + quoteArgument(arg);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write to the command line, hence the mutable buffer.
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
        m_error = L"cannot start " + program + L": error " + std::to_wstring(GetLastError());
        return false;
    }
    CloseHandle(info.hThread);
    m_process = info.hProcess;
    m_pid = info.dwProcessId;
    return true;
}

bool ChildProcess::waitForExit(DWORD ms)
{
    return m_process && WaitForSingleObject(m_process, ms) == WAIT_OBJECT_0;
}

void ChildProcess::kill(UINT exitCode)
{
    if (m_process) {
        TerminateProcess(m_process, exitCode);
        // Termination is asynchronous; after this wait exitCode() gives the final code.
        WaitForSingleObject(m_process, INFINITE);
    }
}

DWORD ChildProcess::exitCode() const
{
    DWORD code = STILL_ACTIVE;
    if (m_process) {
        GetExitCodeProcess(m_process, &code);
    }
    return code;
}

std::wstring ChildProcess::testProgramPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
        // A result equal to the buffer size means the path was cut off.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring ChildProcess::quoteArgument(const std::wstring &arg)
{
    // An empty argument needs quotes, or it would vanish.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    // Backslashes are literal except before a quote, where they must be doubled.
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes 1 * 2 + 1 = 3, the last escaping the quote.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // Doubled so that trailing backslashes don't escape the closing quote.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

bool ChildProcess::addRole(const wchar_t *name, ChildRoleFunction function)
{
    roles()[name] = function;
    return true;
}

bool ChildProcess::runRole(const std::vector<std::wstring> &arguments, int *exitCode)
{
    const std::wstring prefix = kRoleSwitch;
    if (arguments.size() < 2 || arguments[1].compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // An unknown role still counts as handled, with exit code 127.
    const auto it = roles().find(arguments[1].substr(prefix.size()));
    *exitCode = it == roles().end()
        ? 127
        : it->second(std::vector<std::wstring>(arguments.begin() + 2, arguments.end()));
    return true;
}
