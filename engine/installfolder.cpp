#include "writeguard.h"

#include "hostosinfo.h"

#include <QDir>
#include <QRegularExpression>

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

platform::LockResult InstallFolder::lock(int waitMs, const std::function<bool()> &interrupted,
                                         QString *removed, QString *error)
{
    std::wstring what;
    std::wstring reason;
    const platform::LockResult result = m_root.lock(wide(QLatin1String(kInstallLockName)), waitMs,
                                                    interrupted, &m_lock, &what, &reason);
    *removed = QString::fromStdWString(what);
    *error = QString::fromStdWString(reason);
    return result;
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
                CreatedFolder made { QStringList(parts.mid(0, i + 1)).join(QLatin1Char('/')), {} };
                next.id(&made.id);
                m_created << made;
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

namespace {

// Deeper than any product's folders.
const int kMaxDebrisDepth = 32;

bool isDebrisName(const QString &name, bool atRoot)
{
    return isPartFileName(name) || isBackupFileName(name)
        || (atRoot && name.compare(QLatin1String(kJournalPartName), Qt::CaseInsensitive) == 0);
}

// Removes the debris in `folder`, whose name relative to the install folder is `relative`
// ("" or ending with "/"). True when the folder held debris and nothing else, so that a
// killed run made it: it is then empty.
bool removeDebrisIn(const platform::FolderHandle &folder, const QString &relative, int depth,
                    QStringList *log)
{
    bool hadDebris = false;
    bool onlyDebris = true;
    for (const std::wstring &entry : folder.list()) {
        const QString name = QString::fromStdWString(entry);
        if (isDebrisName(name, depth == 0)) {
            std::wstring reason;
            platform::PathKind kind = platform::PathKind::Missing;
            if (folder.removeTree(entry, &reason, &kind)) {
                hadDebris = true;
                *log << QStringLiteral("已删除上次安装遗留的%1%2")
                            .arg(kind == platform::PathKind::Directory ? QStringLiteral("文件夹")
                                                                       : QString(),
                                 relative + name);
                continue;
            }
            onlyDebris = false;
            // Windows keeps the image of a running program from going; it goes at restart.
            std::wstring later;
            *log << (isBackupFileName(name) && folder.removeAtRestart(entry, &later)
                         ? QStringLiteral("%1无法删除（%2），将在重新启动后删除")
                               .arg(relative + name, QString::fromStdWString(reason))
                         : QStringLiteral("%1无法删除：%2")
                               .arg(relative + name, QString::fromStdWString(reason)));
            continue;
        }
        platform::FolderHandle inner;
        if (depth < kMaxDebrisDepth
            && folder.openFolder(entry, false, &inner) == platform::OpenResult::Opened
            && removeDebrisIn(inner, relative + name + QLatin1Char('/'), depth + 1, log)) {
            inner = platform::FolderHandle();
            if (folder.remove(entry)) {
                hadDebris = true;
                continue;
            }
        }
        onlyDebris = false;
    }
    return hadDebris && onlyDebris;
}

} // namespace

QStringList InstallFolder::removeDebris()
{
    QStringList log;
    removeDebrisIn(m_root, QString(), 0, &log);
    m_cachedName.clear();
    m_cached = platform::FolderHandle();
    return log;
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
