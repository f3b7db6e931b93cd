#include "commandline.h"

#include <QDir>

InstallerSwitch classifyArgument(const QByteArray &argument, const QString &startDir)
{
    InstallerSwitch result;
    if (argument == "/VERYSILENT") {
        result.kind = InstallerSwitch::VerySilent;
    } else if (argument == "/START") {
        result.kind = InstallerSwitch::Start;
    } else if (argument.startsWith("/DIR=")) {
        result.kind = InstallerSwitch::Dir;
        result.dir = QString::fromUtf8(argument.mid(5));
        // An empty folder stays empty: the silent road refuses it.
        if (!result.dir.isEmpty() && QDir::isRelativePath(result.dir)) {
            result.dir = QDir::toNativeSeparators(
                QDir::cleanPath(QDir(startDir).absoluteFilePath(result.dir)));
        }
    } else if (argument == "/DEBUG") {
        result.kind = InstallerSwitch::Debug;
    }
    return result;
}
