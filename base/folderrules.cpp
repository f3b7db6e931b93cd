#include "folderrules.h"

#include "hostosinfo.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// The folder a path leads to: its longest existing part with every link resolved, and
// the rest of it as written.
QString resolved(const QString &folder)
{
    QString existing = folder;
    QString rest;
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing) {
            return folder;
        }
        rest = QFileInfo(existing).fileName() + (rest.isEmpty() ? QString() : "/" + rest);
        existing = parent;
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty()) {
        return folder;
    }
    return QDir::cleanPath(rest.isEmpty() ? canonical : canonical + "/" + rest);
}

FolderRefusal refusalOf(const QString &folder)
{
    if (QDir(folder).isRoot()) {
        return FolderRefusal::Root;
    }
    for (const QString &desktop :
         QStandardPaths::standardLocations(QStandardPaths::DesktopLocation)) {
        for (const QString &candidate : { QDir::cleanPath(desktop), resolved(desktop) }) {
            if (folder.compare(candidate, HostOsInfo::fileNameCaseSensitivity()) == 0) {
                return FolderRefusal::Desktop;
            }
        }
    }
    return FolderRefusal::None;
}

} // namespace

FolderRefusal installFolderRefusal(const QString &path)
{
    if (path.isEmpty()) {
        return FolderRefusal::None;
    }
    // As written, and where it really leads: a link to the root or the desktop is refused
    // as they are.
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const FolderRefusal written = refusalOf(folder);
    return written != FolderRefusal::None ? written : refusalOf(resolved(folder));
}

QString folderRefusalText(FolderRefusal refusal, const QString &productName)
{
    switch (refusal) {
    case FolderRefusal::Root:
        return QStringLiteral("禁止将%1安装到根目录").arg(productName);
    case FolderRefusal::Desktop:
        return QStringLiteral("禁止将%1安装到桌面").arg(productName);
    case FolderRefusal::None:
        break;
    }
    return QString();
}
