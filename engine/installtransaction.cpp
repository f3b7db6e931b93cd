#include "installtransaction.h"

#include "entryname.h"
#include "partfilename.h"
#include "writeguard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const int kJournalVersion = 1;
// A journal is small: a line per file. Anything larger is not one of ours.
const qint64 kMaxJournalBytes = 64 * 1024 * 1024;

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

} // namespace

InstallTransaction::InstallTransaction(InstallFolder &folder)
    : m_folder(folder)
{
}

InstallTransaction::~InstallTransaction()
{
    if (m_open) {
        rollback();
    }
}

void InstallTransaction::staged(quint32 index, const QString &name, const platform::FileId &id,
                                bool hasAttributes, quint32 attributes)
{
    m_files.append(File { index, name, id, hasAttributes, attributes });
}

bool InstallTransaction::writeJournal(bool committed, std::wstring *reason)
{
    QJsonArray files;
    for (const File &f : m_files) {
        files.append(QJsonObject { { "index", qint64(f.index) }, { "name", f.name } });
    }
    QJsonArray folders;
    for (const QString &folder : m_folder.createdFolders()) {
        folders.append(folder);
    }
    const QByteArray bytes = QJsonDocument(QJsonObject { { "version", kJournalVersion },
                                                         { "committed", committed },
                                                         { "files", files },
                                                         { "folders", folders } })
                                 .toJson(QJsonDocument::Compact);
    // Forced to disk before it is put in place, and the files it names after it: a journal
    // must never say less than what has happened.
    const platform::FolderHandle &root = m_folder.root();
    const std::wstring part = wide(QLatin1String(kJournalPartName));
    platform::FileHandle file;
    platform::FileId id;
    const bool written = root.remove(part, reason) && root.createFile(part, 0600, &file, reason)
        && file.write(bytes.constData(), size_t(bytes.size()), reason) && file.sync(reason)
        && file.id(&id) && file.close(reason)
        && root.replace(part, wide(QLatin1String(kJournalName)), reason, nullptr, &id);
    if (!written) {
        file.close();
        root.remove(part);
    }
    return written;
}

void InstallTransaction::removeJournal()
{
    m_folder.root().remove(wide(QLatin1String(kJournalName)));
    m_folder.root().remove(wide(QLatin1String(kJournalPartName)));
}

bool InstallTransaction::commit(QString *failedName, std::wstring *reason,
                                platform::ReplaceFailure *failure)
{
    *failure = platform::ReplaceFailure::Rename;
    if (!writeJournal(false, reason)) {
        *failedName = QLatin1String(kJournalName);
        rollback();
        return false;
    }
    for (int step = 0; step < m_files.size(); ++step) {
        File &f = m_files[step];
        *failedName = f.name;
        bool notFolder = false;
        QString error;
        const platform::FolderHandle *folder
            = m_folder.folderOf(f.name, false, &notFolder, &error, false);
        if (!folder) {
            *reason = notFolder ? L"a folder on the way is no longer a folder" : wide(error);
            rollback();
            return false;
        }
        const std::wstring target = wide(leafName(f.name));
        const std::wstring backup = wide(backupFileName(f.index));
        if (folder->kind(target) != platform::PathKind::Missing) {
            // Moved aside; a file another program holds open is copied instead, and
            // written in place below.
            if (!folder->remove(backup, reason)
                || (!folder->replace(target, backup, reason)
                    && !folder->copy(target, backup, reason))) {
                rollback();
                return false;
            }
            f.backedUp = true;
        }
        runBeforeCommitStepHook(step, *folder, wide(partFileName(f.index)));
        if (!folder->replace(wide(partFileName(f.index)), target, reason, failure, &f.id)) {
            rollback();
            return false;
        }
        f.placed = true;
        if (f.hasAttributes) {
            // The platform layer reduces words that carry POSIX mode bits as Windows needs.
            folder->setAttributes(target, f.attributes);
        }
    }
    // Every file is in place: from here on a kill completes the install instead of undoing
    // it, so the backups may go.
    if (!writeJournal(true, reason)) {
        *failedName = QLatin1String(kJournalName);
        *failure = platform::ReplaceFailure::Rename;
        rollback();
        return false;
    }
    finish();
    return true;
}

void InstallTransaction::finish()
{
    // Every part file was renamed into place; only the backups are left to go.
    for (const File &f : m_files) {
        bool notFolder = false;
        QString error;
        const platform::FolderHandle *folder
            = f.backedUp ? m_folder.folderOf(f.name, false, &notFolder, &error, false) : nullptr;
        if (folder) {
            folder->remove(wide(backupFileName(f.index)));
        }
    }
    removeJournal();
    m_open = false;
}

void InstallTransaction::rollback()
{
    undo();
    m_open = false;
}

void InstallTransaction::undo()
{
    for (int i = m_files.size() - 1; i >= 0; --i) {
        const File &f = m_files.at(i);
        bool notFolder = false;
        QString error;
        const platform::FolderHandle *folder
            = m_folder.folderOf(f.name, false, &notFolder, &error, false);
        if (!folder) {
            continue;
        }
        const std::wstring target = wide(leafName(f.name));
        if (f.backedUp) {
            folder->replace(wide(backupFileName(f.index)), target);
        } else if (f.placed) {
            folder->remove(target);
        }
        folder->remove(wide(partFileName(f.index)));
    }
    // Folders the run made, the deepest first; one that holds anything else stays.
    const QStringList created = m_folder.createdFolders();
    for (int i = created.size() - 1; i >= 0; --i) {
        bool notFolder = false;
        QString error;
        if (const platform::FolderHandle *parent
            = m_folder.folderOf(created.at(i), false, &notFolder, &error, false)) {
            parent->remove(wide(leafName(created.at(i))));
        }
    }
    removeJournal();
}

QString InstallTransaction::recover(InstallFolder &folder)
{
    const platform::FolderHandle &root = folder.root();
    platform::FileHandle file;
    const std::wstring name = wide(QLatin1String(kJournalName));
    if (root.openFile(name, false, &file) != platform::OpenResult::Opened) {
        // Nothing to finish; a journal's part file is all that a kill before the commit's
        // first rename can leave.
        root.remove(wide(QLatin1String(kJournalPartName)));
        return QString();
    }
    // Only a journal this installer wrote is acted on: one another user put there could
    // otherwise make it remove files that user cannot.
    QByteArray bytes;
    if (file.isOwnedByThisProcess()) {
        QByteArray buffer(1 << 16, Qt::Uninitialized);
        size_t got = 0;
        while (bytes.size() < kMaxJournalBytes
               && file.read(buffer.data(), size_t(buffer.size()), &got) && got > 0) {
            bytes.append(buffer.constData(), int(got));
        }
    }
    file.close();
    const QJsonObject journal = QJsonDocument::fromJson(bytes).object();
    if (journal.value("version").toInt() != kJournalVersion) {
        root.remove(name);
        return QStringLiteral("安装日志文件无法识别，已删除");
    }

    InstallTransaction transaction(folder);
    for (const QJsonValue &value : journal.value("files").toArray()) {
        const QJsonObject entry = value.toObject();
        const QString entryName = entry.value("name").toString();
        const qint64 index = entry.value("index").toVariant().toLongLong();
        if (!isSafeEntryName(entryName) || index < 0 || index > qint64(0xFFFFFFFE)) {
            continue;
        }
        File f { quint32(index), entryName, {}, false, 0 };
        bool notFolder = false;
        QString error;
        if (const platform::FolderHandle *at
            = folder.folderOf(entryName, false, &notFolder, &error, false)) {
            f.backedUp = at->kind(wide(backupFileName(f.index))) != platform::PathKind::Missing;
            // Every part file existed when the journal was written: one that is gone was
            // put in place.
            f.placed = at->kind(wide(partFileName(f.index))) == platform::PathKind::Missing;
        }
        transaction.m_files.append(f);
    }
    QStringList created;
    for (const QJsonValue &value : journal.value("folders").toArray()) {
        if (isSafeEntryName(value.toString())) {
            created << value.toString();
        }
    }
    // The folders that run made count as its own only while it is finished.
    const QStringList ours = folder.createdFolders();
    folder.setCreatedFolders(created);
    const int count = transaction.m_files.size();
    QString done;
    if (journal.value("committed").toBool()) {
        transaction.finish();
        done = QStringLiteral("上次安装已完成（%1个文件），已清除其备份文件").arg(count);
    } else {
        transaction.rollback();
        done = QStringLiteral("上次安装未完成，已还原安装前的文件（%1个）").arg(count);
    }
    folder.setCreatedFolders(ours);
    return done;
}
