#include "commandline.h"

#include "installerinfo.h"

#include <QDir>

namespace {

// Inno Setup's switches that deployment tools pass by habit; a window-less install asks
// nothing and restarts nothing, so none of them changes anything here.
const char *const kNoEffectSwitches[]
    = { "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCANCEL", "/NORESTARTAPPLICATIONS" };

bool isSwitch(const QByteArray &argument, const char *name)
{
    return argument.compare(name, Qt::CaseInsensitive) == 0;
}

bool hasPrefix(const QByteArray &argument, const char *prefix)
{
    const int size = int(qstrlen(prefix));
    return argument.size() >= size && argument.left(size).compare(prefix, Qt::CaseInsensitive) == 0;
}

// An empty path stays empty: the silent road refuses an empty folder, and an empty log
// file cannot be opened.
QString absoluteAgainst(const QString &path, const QString &startDir)
{
    if (path.isEmpty() || !QDir::isRelativePath(path)) {
        return path;
    }
    return QDir::toNativeSeparators(QDir::cleanPath(QDir(startDir).absoluteFilePath(path)));
}

} // namespace

InstallerSwitch classifyArgument(const QByteArray &argument, const QString &startDir,
                                 const QString &tempDir)
{
    InstallerSwitch result;
    if (isSwitch(argument, "/VERYSILENT")) {
        result.kind = InstallerSwitch::VerySilent;
    } else if (isSwitch(argument, "/START")) {
        result.kind = InstallerSwitch::Start;
    } else if (hasPrefix(argument, "/DIR=")) {
        result.kind = InstallerSwitch::Dir;
        result.dir = absoluteAgainst(QString::fromUtf8(argument.mid(5)), startDir);
    } else if (isSwitch(argument, "/DEBUG")) {
        result.kind = InstallerSwitch::Debug;
    } else if (hasPrefix(argument, "/LOG=")) {
        result.kind = InstallerSwitch::Log;
        result.log = absoluteAgainst(QString::fromUtf8(argument.mid(5)), startDir);
    } else if (isSwitch(argument, "/LOG")) {
        result.kind = InstallerSwitch::Log;
        result.log = QDir::toNativeSeparators(QDir(tempDir).filePath(InstallerInfo::logFileName()));
    } else {
        for (const char *name : kNoEffectSwitches) {
            if (isSwitch(argument, name)) {
                result.kind = InstallerSwitch::NoEffect;
            }
        }
    }
    return result;
}
