// The command line: the input is a list of arguments separated by zero bytes, each
// classified as the installer does at start-up.
#include "commandline.h"

#include <QDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray all(reinterpret_cast<const char *>(data), int(size));
    const QString startDir = QStringLiteral("/home/user/Downloads");
    const QString tempDir = QStringLiteral("/tmp");
    for (const QByteArray &argument : all.split('\0')) {
        const InstallerSwitch result = classifyArgument(argument, startDir, tempDir);
        // A folder or log the install goes on with means the same from any current folder.
        if ((!result.dir.isEmpty() && !QDir::isAbsolutePath(result.dir))
            || (!result.log.isEmpty() && !QDir::isAbsolutePath(result.log))) {
            __builtin_trap();
        }
    }
    return 0;
}
