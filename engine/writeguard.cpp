#include "writeguard.h"

#include "hostosinfo.h"
#include "platform.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace {

std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Components of a relative entry name; Windows also separates at "\".
QStringList components(const QString &name)
{
    if (HostOsInfo::isWindowsHost()) {
        static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
        return name.split(separators);
    }
    return name.split(QLatin1Char('/'));
}

int lastSeparator(const QString &name)
{
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    return HostOsInfo::isWindowsHost() ? qMax(slash, name.lastIndexOf(QLatin1Char('\\'))) : slash;
}

// Every component of `folder` ("" is the current folder) exists and is a real folder.
bool isRealFolderChain(const QString &folder)
{
    if (folder.isEmpty()) {
        return true;
    }
    QString path;
    for (const QString &part : components(folder)) {
        path += (path.isEmpty() ? QString() : QStringLiteral("/")) + part;
        if (platform::pathKind(nativePath(path)) != platform::PathKind::Directory) {
            return false;
        }
    }
    return true;
}

} // namespace

QString partFilePath(const QString &target, quint32 index)
{
    return target.left(lastSeparator(target) + 1) + partFileName(index);
}

bool makeFoldersTo(const QString &name, bool includingLast)
{
    const QStringList parts = components(name);
    const int count = includingLast ? parts.size() : parts.size() - 1;
    QString path;
    for (int i = 0; i < count; ++i) {
        path += (i == 0 ? QString() : QStringLiteral("/")) + parts.at(i);
        const std::wstring native = nativePath(path);
        switch (platform::pathKind(native)) {
        case platform::PathKind::Directory:
            break;
        case platform::PathKind::Missing:
            // Fails when it appeared meanwhile; it is looked at again below.
            if (!platform::createDirectory(native)) {
                const platform::PathKind now = platform::pathKind(native);
                if (now != platform::PathKind::Directory && now != platform::PathKind::Missing) {
                    return false;
                }
            }
            break;
        default:
            return false;
        }
    }
    return true;
}

void removeStalePartFiles(const QVector<QString> &fileNames)
{
    // Per folder: the part names this archive writes there, and its files there.
    QHash<QString, QSet<QString>> reused;
    QHash<QString, QSet<QString>> files;
    for (int i = 0; i < fileNames.size(); ++i) {
        const QString &name = fileNames.at(i);
        if (name.isEmpty()) {
            continue;
        }
        const int slash = lastSeparator(name);
        const QString folder = name.left(qMax(slash, 0));
        const QString part = partFilePath(name, quint32(i));
        reused[folder].insert(part.mid(lastSeparator(part) + 1));
        files[folder].insert(name.mid(slash + 1));
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString &folder = it.key();
        if (!isRealFolderChain(folder)) {
            continue;
        }
        const QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
        // System: a link whose target is gone is listed too.
        const QStringList present
            = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &entry : present) {
            if (isPartFileName(entry) && !reused.value(folder).contains(entry)) {
                // Removes a link itself, never what it points to.
                QFile::remove(dir.filePath(entry));
            }
        }
    }
}
