/*
 * Opens the install's target folder, keeps its handle in m_root and does the file and folder work
 * below it through handles. open() comes first: it checks the written path, makes what is missing,
 * then compares the opened folder's identity with roots and desktops. Locking, debris removal,
 * folderOf() and writeFile() all start from m_root and so need a successful open(). folderOf()
 * keeps two records: m_folders caches open handles by relative name, and m_created lists the
 * folders it made.
 */
#include "installfolder.h"

#include "entryname.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// Opens the folder at the absolute, clean `path`, making what is missing of it below its
// deepest existing folder through that folder's handle.
platform::OpenResult openMaking(const QString &path, platform::FolderHandle *folder, bool *existed,
                                std::wstring *error)
{
    // Climbs until something other than a missing folder is met, then descends again. With only
    // /opt present, /opt/a/b is tried, then /opt/a, then /opt; "a" and "b" are then made in that
    // order, each through the handle of the one before.
    QString existing = path;
    QStringList missing;
    platform::OpenResult result;
    for (;;) {
        result = platform::FolderHandle::openPath(QDir::toNativeSeparators(existing).toStdWString(),
                                                  folder, error);
        // Only the first try is about the whole path. A folder that is there but fails to open
        // counts as existing too.
        if (existing == path) {
            *existed = result != platform::OpenResult::Missing;
        }
        // The parent of a root is the root itself, which ends the climb.
        const QString parent = QFileInfo(existing).path();
        if (result != platform::OpenResult::Missing || parent == existing) {
            break;
        }
        missing.prepend(QFileInfo(existing).fileName());
        existing = parent;
    }
    for (const QString &name : missing) {
        // After a failure nothing further is made, and that failure's result and reason reach the
        // caller.
        if (result != platform::OpenResult::Opened) {
            break;
        }
        // The new handle is opened through the current one, so it can replace it only afterwards.
        platform::FolderHandle next;
        result = folder->openFolder(name.toStdWString(), true, &next, error);
        *folder = std::move(next);
    }
    return result;
}

// The roots the folder at `path` may be: the system's, and the drive of the path as
// written and as its links resolve. Not every drive: an empty card reader or a network
// drive that is gone would be waited on.
QStringList rootsFor(const QString &path)
{
    QStringList roots { QDir::rootPath() };
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:/"));
    // canonicalFilePath() is empty for a path that does not exist and then matches no drive. For
    // D:/x linked to E:/y, both D:/ and E:/ are returned.
    for (const QString &form : { path, QFileInfo(path).canonicalFilePath() }) {
        const QRegularExpressionMatch match = drive.match(form);
        if (match.hasMatch() && !roots.contains(match.captured(), Qt::CaseInsensitive)) {
            roots << match.captured();
        }
    }
    return roots;
}

// The rules for what the handle holds, whatever the path names now: the root of a
// drive or file system, or a desktop, reached through links or swapped in meanwhile, is
// the same file as that folder.
FolderRefusal refusalOfOpened(const platform::FolderHandle &folder, const QString &path)
{
    platform::FileId opened;
    if (!folder.id(&opened)) {
        return FolderRefusal::None;
    }
    // Compares file identities, not names. A candidate that cannot be opened is no match.
    const auto is = [&opened](const QString &path) {
        platform::FolderHandle other;
        platform::FileId id;
        return platform::FolderHandle::openPath(QDir::toNativeSeparators(path).toStdWString(),
                                                &other)
            == platform::OpenResult::Opened
            && other.id(&id) && id == opened;
    };
    for (const QString &root : rootsFor(path)) {
        if (is(root)) {
            return FolderRefusal::Root;
        }
    }
    for (const QString &desktop :
         QStandardPaths::standardLocations(QStandardPaths::DesktopLocation)) {
        if (is(desktop)) {
            return FolderRefusal::Desktop;
        }
    }
    return FolderRefusal::None;
}

} // namespace

bool InstallFolder::open(const QString &path, FolderRefusal *refusal, QString *error)
{
    *refusal = FolderRefusal::None;
    m_existed = false;
    // An empty path is kept empty, so that it ends in the error below and not in some folder
    // derived from it.
    m_path = path.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Cached handles and the list of made folders belong to the folder opened before, so they must
    // not carry over.
    m_folders.clear();
    m_created.clear();
    if (m_path.isEmpty()) {
        *error = QStringLiteral("no folder");
        return false;
    }
    *refusal = installFolderRefusal(m_path);
    // This refusal comes before anything is made on disk.
    if (*refusal != FolderRefusal::None) {
        return false;
    }
    std::wstring reason;
    if (openMaking(m_path, &m_root, &m_existed, &reason) != platform::OpenResult::Opened) {
        // openMaking may have got part of the way; the reset keeps isOpen() false after a failure.
        m_root = platform::FolderHandle();
        *error = QString::fromStdWString(reason);
        return false;
    }
    *refusal = refusalOfOpened(m_root, m_path);
    if (*refusal != FolderRefusal::None) {
        m_root = platform::FolderHandle();
        return false;
    }
    return true;
}

QString InstallFolder::nativePath() const
{
    return QDir::toNativeSeparators(m_path);
}

// The lock is kept in m_lock until unlock(). `*removed` and `*error` are overwritten by every
// call, whatever the result.
platform::LockResult InstallFolder::lock(int waitMs, const std::function<bool()> &interrupted,
                                         QString *removed, QString *error)
{
    std::wstring what;
    std::wstring reason;
    const platform::LockResult result
        = m_root.lock(QString(QLatin1String(kInstallLockName)).toStdWString(), waitMs, interrupted,
                      &m_lock, &what, &reason);
    *removed = QString::fromStdWString(what);
    *error = QString::fromStdWString(reason);
    return result;
}

void InstallFolder::unlock()
{
    m_lock.release();
}

const platform::FolderHandle *InstallFolder::folderOf(const QString &name, bool includingLast,
                                                      bool *notFolder, QString *error, bool create)
{
    *notFolder = false;
    // For "a/b/c.txt" without includingLast, "a" and then "a/b" are reached. A name of one
    // component leaves the count at 0 and gives the root itself.
    const QStringList parts = entryNameComponents(name);
    const int count = includingLast ? parts.size() : parts.size() - 1;
    const platform::FolderHandle *parent = &m_root;
    // From the deepest folder on the way already held, each further one opened once.
    QString reached;
    for (int i = 0; i < count; ++i) {
        reached += (i == 0 ? QString() : QStringLiteral("/")) + parts.at(i);
        const auto held = m_folders.find(reached);
        if (held != m_folders.end()) {
            parent = &held->second;
            continue;
        }
        platform::FolderHandle next;
        std::wstring reason;
        const std::wstring part = parts.at(i).toStdWString();
        // Asked before opening, so that a folder already there is not recorded as made by this
        // run. Without `create` a missing folder is an error.
        const bool missing = create && parent->kind(part) == platform::PathKind::Missing;
        switch (parent->openFolder(part, missing, &next, &reason)) {
        case platform::OpenResult::Opened:
            if (missing) {
                // Recorded while descending, which puts each folder after its parent; the identity
                // comes from the open handle.
                CreatedFolder made { reached, {} };
                next.id(&made.id);
                m_created << made;
            }
            break;
        // Reported through the flag alone; `*error` is left untouched.
        case platform::OpenResult::NotPlain:
            *notFolder = true;
            return nullptr;
        default:
            *error = QString::fromStdWString(reason);
            return nullptr;
        }
        // Entries of a std::map stay where they are when others are added, so this pointer and
        // those returned earlier hold until the entry is removed, as forgetFolders() and open()
        // do.
        parent = &(m_folders[reached] = std::move(next));
    }
    return parent;
}

bool InstallFolder::writeFile(const QString &name, const QByteArray &bytes, quint32 permissions,
                              QString *error) const
{
    // Uses the default part name and does not force the file to disk.
    return writeFileIn(m_root, name, bytes, permissions, error);
}

bool InstallFolder::startProgram(const QString &name, const QStringList &arguments) const
{
    // Changes the installer's own current folder as well, and that outlasts the call.
    QDir::setCurrent(m_path);
    return QProcess::startDetached(QDir::toNativeSeparators(m_path + QLatin1Char('/') + name),
                                   arguments, m_path);
}

void InstallFolder::beforePartCreate() const
{
    // Calling an empty std::function throws, and the hook is normally unset.
    if (m_beforePartCreate) {
        m_beforePartCreate();
    }
}

void InstallFolder::beforeCommitStep(int step, const platform::FolderHandle &folder,
                                     const std::wstring &partName) const
{
    if (m_beforeCommitStep) {
        m_beforeCommitStep(step, folder, partName);
    }
}

namespace {

// Deeper than any product's folders.
const int kMaxDebrisDepth = 32;

// The journal's part name counts only directly in the install folder; the other two patterns count
// at every depth.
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
            // Filled in by the removal, so that the log can say whether a folder went.
            platform::PathKind kind = platform::PathKind::Missing;
            const QString stays
                = removeLeftover(folder, entry, relative + name, isBackupFileName(name), &kind);
            if (stays.isEmpty()) {
                hadDebris = true;
                *log << QStringLiteral("已删除上次安装遗留的%1%2")
                            .arg(kind == platform::PathKind::Directory ? QStringLiteral("文件夹")
                                                                       : QString(),
                                 relative + name);
            } else {
                // What could not be removed now, even if it is due at restart, still occupies the
                // folder, so the folder has to stay.
                onlyDebris = false;
                *log << stays;
            }
            continue;
        }
        platform::FolderHandle inner;
        // The install folder is depth 0, so folders down to depth 32 are searched and those below
        // are left alone. Ordinary files fail to open as folders and count as other content.
        if (depth < kMaxDebrisDepth
            && folder.openFolder(entry, false, &inner) == platform::OpenResult::Opened
            && removeDebrisIn(inner, relative + name + QLatin1Char('/'), depth + 1, log)) {
            // The handle is closed first, since an open one can keep Windows from removing the
            // folder.
            inner = platform::FolderHandle();
            if (folder.remove(entry)) {
                hadDebris = true;
                continue;
            }
        }
        onlyDebris = false;
    }
    // A folder with nothing but part files goes, one that also holds "x.txt" stays. A folder that
    // was empty from the start stays too, as nothing shows that a killed run made it.
    return hadDebris && onlyDebris;
}

} // namespace

QStringList InstallFolder::removeDebris()
{
    QStringList log;
    // The result is not used: the install folder itself stays even if it held only debris.
    removeDebrisIn(m_root, QString(), 0, &log);
    // The cache may hold handles of folders that were just removed.
    forgetFolders();
    return log;
}

// Removal at restart is tried only after the direct removal failed, and either way the text
// returned is not empty, so callers can read an empty one as "gone". Both values go into one arg()
// call, so a "%1" inside a file name is not taken for a placeholder.
QString removeLeftover(const platform::FolderHandle &folder, const std::wstring &name,
                       const QString &shown, bool atRestart, platform::PathKind *kind)
{
    std::wstring reason;
    if (folder.removeTree(name, &reason, kind)) {
        return QString();
    }
    // Windows keeps the image of a running program from going; it goes at restart, or
    // with the next run's debris.
    return (atRestart && folder.removeAtRestart(name)
                ? QStringLiteral("%1无法删除（%2），将在重新启动后删除")
                : QStringLiteral("%1无法删除：%2"))
        .arg(shown, QString::fromStdWString(reason));
}

// Converts the names and passes the bytes with their length, so content with zero bytes is written
// whole. `*error` is set only on failure.
bool writeFileIn(const platform::FolderHandle &folder, const QString &name, const QByteArray &bytes,
                 quint32 permissions, QString *error, const QString &partName, bool sync)
{
    std::wstring reason;
    if (!folder.writeFile(name.toStdWString(), partName.toStdWString(), bytes.constData(),
                          size_t(bytes.size()), permissions, sync, &reason)) {
        *error = QString::fromStdWString(reason);
        return false;
    }
    return true;
}
