#include "folderrules.h"

#include "hostosinfo.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

FolderRefusal installFolderRefusal(const QString &path)
{
    if (path.isEmpty()) {
        return FolderRefusal::None;
    }
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QDir(folder).isRoot()) {
        return FolderRefusal::Root;
    }
    for (const QString &desktop :
         QStandardPaths::standardLocations(QStandardPaths::DesktopLocation)) {
        if (folder.compare(QDir::cleanPath(desktop), HostOsInfo::fileNameCaseSensitivity()) == 0) {
            return FolderRefusal::Desktop;
        }
    }
    return FolderRefusal::None;
}
