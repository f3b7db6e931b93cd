#pragma once

#include <QChar>
#include <Qt>

// Facts about the system the installer is built for, answered here once so that code
// asks instead of choosing with #if where it uses them. Only this header tells the
// systems apart; the answers are constants, so a branch on them costs nothing.
class HostOsInfo {
public:
    static constexpr bool isWindowsHost()
    {
#if defined(_WIN32)
        return true;
#else
        return false;
#endif
    }

    // The separator the system's own paths are written with.
    static constexpr QChar pathSeparator()
    {
        return isWindowsHost() ? QLatin1Char('\\') : QLatin1Char('/');
    }

    // How the file system compares file names: Windows' file systems ignore case.
    static constexpr Qt::CaseSensitivity fileNameCaseSensitivity()
    {
        return isWindowsHost() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    }
};
