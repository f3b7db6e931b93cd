#include "folderrules.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString installFolderRefusal(const QString &path, const QString &productName)
{
    if (path.isEmpty()) {
        return QString();
    }
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QDir(folder).isRoot()) {
        return QStringLiteral("禁止将%1安装到根目录").arg(productName);
    }
#if defined(_WIN32)
    const Qt::CaseSensitivity pathCase = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity pathCase = Qt::CaseSensitive;
#endif
    for (const QString &desktop :
         QStandardPaths::standardLocations(QStandardPaths::DesktopLocation)) {
        if (folder.compare(QDir::cleanPath(desktop), pathCase) == 0) {
            return QStringLiteral("禁止将%1安装到桌面").arg(productName);
        }
    }
    return QString();
}
