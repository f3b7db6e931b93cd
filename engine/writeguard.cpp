#include "writeguard.h"

#include "hostosinfo.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace {

// The part name of a file that is no archive entry (the extra files, the font): beyond
// any entry's number.
const quint32 kOwnPartIndex = 0xFFFFFFFF;

std::function<void()> &beforePartCreateHook()
{
    static std::function<void()> hook;
    return hook;
}

CommitStepHook &beforeCommitStepHook()
{
    static CommitStepHook hook;
    return hook;
}

std::wstring wide(const QString &text)
{
    return text.toStdWString();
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

} // namespace

QString partFilePath(const QString &target, quint32 index)
{
    return target.left(lastSeparator(target) + 1) + partFileName(index);
}

QString leafName(const QString &name)
{
    return name.mid(lastSeparator(name) + 1);
}

bool InstallFolder::open(const QString &path, QString *error)
{
    std::wstring reason;
    if (platform::FolderHandle::openPath(wide(QDir::toNativeSeparators(path)), &m_root, &reason)
        != platform::OpenResult::Opened) {
        *error = QString::fromStdWString(reason);
        return false;
    }
    m_cachedName.clear();
    m_cached = platform::FolderHandle();
    return true;
}

bool InstallFolder::lock(int waitMs, bool *busy, QString *error)
{
    std::wstring reason;
    if (!m_root.lock(wide(QLatin1String(kInstallLockName)), waitMs, &m_lock, busy, &reason)) {
        *error = QString::fromStdWString(reason);
        return false;
    }
    return true;
}

const platform::FolderHandle *InstallFolder::folderOf(const QString &name, bool includingLast,
                                                      bool *notFolder, QString *error, bool create)
{
    *notFolder = false;
    const QStringList parts = components(name);
    const int count = includingLast ? parts.size() : parts.size() - 1;
    if (count <= 0) {
        return &m_root;
    }
    const QString folder = QStringList(parts.mid(0, count)).join(QLatin1Char('/'));
    if (m_cached.isOpen() && folder == m_cachedName) {
        return &m_cached;
    }
    m_cachedName.clear();
    platform::FolderHandle current;
    const platform::FolderHandle *parent = &m_root;
    for (int i = 0; i < count; ++i) {
        platform::FolderHandle next;
        std::wstring reason;
        const std::wstring part = wide(parts.at(i));
        const bool missing = create && parent->kind(part) == platform::PathKind::Missing;
        switch (parent->openFolder(part, missing, &next, &reason)) {
        case platform::OpenResult::Opened:
            if (missing) {
                m_created << QStringList(parts.mid(0, i + 1)).join(QLatin1Char('/'));
            }
            break;
        case platform::OpenResult::NotPlain:
            *notFolder = true;
            return nullptr;
        default:
            *error = QString::fromStdWString(reason);
            return nullptr;
        }
        current = std::move(next);
        parent = &current;
    }
    m_cached = std::move(current);
    m_cachedName = folder;
    return &m_cached;
}

void InstallFolder::removeStalePartFiles(const QVector<QString> &fileNames)
{
    // Per folder: the part names this archive writes there.
    QHash<QString, QSet<QString>> reused;
    for (int i = 0; i < fileNames.size(); ++i) {
        const QString &name = fileNames.at(i);
        if (!name.isEmpty()) {
            const int slash = lastSeparator(name);
            reused[name.left(qMax(slash, 0))].insert(partFileName(quint32(i)));
        }
    }
    for (auto it = reused.cbegin(); it != reused.cend(); ++it) {
        // Looked at only where every folder on the way is a real one; nothing is made.
        const platform::FolderHandle *parent = &m_root;
        platform::FolderHandle current;
        bool reached = true;
        for (const QString &part : it.key().isEmpty() ? QStringList() : components(it.key())) {
            platform::FolderHandle next;
            if (parent->openFolder(wide(part), false, &next) != platform::OpenResult::Opened) {
                reached = false;
                break;
            }
            current = std::move(next);
            parent = &current;
        }
        if (!reached) {
            continue;
        }
        for (const std::wstring &entry : parent->list()) {
            const QString name = QString::fromStdWString(entry);
            // Backups stay only while a journal names them, and that was finished first.
            if ((isPartFileName(name) && !it.value().contains(name)) || isBackupFileName(name)) {
                // A link goes as a link; what it points to stays.
                parent->remove(entry);
            }
        }
    }
}

bool writeFileIn(const platform::FolderHandle &folder, const QString &name, const QByteArray &bytes,
                 quint32 permissions, QString *error)
{
    const std::wstring part = wide(partFileName(kOwnPartIndex));
    std::wstring reason;
    platform::FileHandle file;
    const bool written = folder.remove(part, &reason)
        && folder.createFile(part, permissions, &file, &reason)
        && file.setPermissions(permissions, &reason)
        && file.write(bytes.constData(), size_t(bytes.size()), &reason) && file.close(&reason)
        && folder.replace(part, wide(name), &reason);
    if (!written) {
        file.close();
        folder.remove(part);
        *error = QString::fromStdWString(reason);
    }
    return written;
}

void setBeforePartCreateHook(std::function<void()> hook)
{
    beforePartCreateHook() = std::move(hook);
}

void runBeforePartCreateHook()
{
    if (beforePartCreateHook()) {
        beforePartCreateHook()();
    }
}

void setBeforeCommitStepHook(CommitStepHook hook)
{
    beforeCommitStepHook() = std::move(hook);
}

void runBeforeCommitStepHook(int step, const platform::FolderHandle &folder,
                             const std::wstring &partName)
{
    if (beforeCommitStepHook()) {
        beforeCommitStepHook()(step, folder, partName);
    }
}
