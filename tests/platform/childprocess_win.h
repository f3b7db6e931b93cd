#pragma once

// Cases that need a second process start a copy of the test program in a named role:
// the copy runs the role's function instead of the tests, and its return value is the
// copy's exit code. Roles are defined with CHILD_ROLE in any test source.

#include <string>
#include <vector>

#include <windows.h>

using ChildRoleFunction = int (*)(const std::vector<std::wstring> &args);

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts `program` (by default this test program; a renamed copy of it works too)
    // in `role` with `args`. False with errorString() when it cannot be started.
    bool start(const std::wstring &role, const std::vector<std::wstring> &args = {},
               const std::wstring &program = testProgramPath());
    // True when the process has ended within `ms` milliseconds.
    bool waitForExit(DWORD ms);
    // Ends the process at once, as a crash would; the exit code becomes `exitCode`.
    void kill(UINT exitCode = 9);
    // The exit code, or STILL_ACTIVE while running.
    DWORD exitCode() const;
    DWORD processId() const { return m_pid; }
    HANDLE handle() const { return m_process; }
    const std::wstring &errorString() const { return m_error; }

    static std::wstring testProgramPath();
    // Quotes one argument so that CommandLineToArgvW gives it back unchanged.
    static std::wstring quoteArgument(const std::wstring &arg);

    // Registration and dispatch used by CHILD_ROLE and the test program's main().
    static bool addRole(const wchar_t *name, ChildRoleFunction function);
    // If the arguments ask for a role, runs it and returns true with its exit code.
    static bool runRole(const std::vector<std::wstring> &arguments, int *exitCode);

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
    std::wstring m_error;
};

#define CHILD_ROLE(name)                                                                           \
    static int childRole_##name(const std::vector<std::wstring> &args);                            \
    static const bool childRoleAdded_##name = ChildProcess::addRole(L## #name, childRole_##name);  \
    static int childRole_##name(const std::vector<std::wstring> &args)
