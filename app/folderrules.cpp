/*
 * Compares the absolute, cleaned path as text, first with the file system root and then with each
 * desktop location; an empty path gets no refusal.
 */
#include "folderrules.h"

#include "hostosinfo.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString installFolderRefusal(const QString &path, const QString &productName)
{
    if (path.isEmpty()) {
        return QString();
    }
    // Cleaning first lets "/opt/.." be judged as the root.
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QDir(folder).isRoot()) {
        return QStringLiteral("禁止将%1安装到根目录").arg(productName);
    }
    for (const QString &desktop :
         QStandardPaths::standardLocations(QStandardPaths::DesktopLocation)) {
        if (folder.compare(QDir::cleanPath(desktop), HostOsInfo::fileNameCaseSensitivity()) == 0) {
            return QStringLiteral("禁止将%1安装到桌面").arg(productName);
        }
    }
    return QString();
}
