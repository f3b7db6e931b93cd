#include "installtransaction.h"

#include "entryname.h"
#include "installerinfo.h"
#include "partfilename.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// 2: every file and folder carries its identity, and recovery touches only those.
const int kJournalVersion = 2;
// A journal is small: a line per file. Anything larger is not one of ours.
const qint64 kMaxJournalBytes = 64 * 1024 * 1024;

QString idText(const platform::FileId &id)
{
    return QStringLiteral("%1:%2:%3")
        .arg(QString::number(id.volume, 16), QString::number(id.file, 16),
             QString::number(id.type, 16));
}

bool parseId(const QJsonValue &value, platform::FileId *id)
{
    const QStringList parts = value.toString().split(QLatin1Char(':'));
    if (parts.size() != 3) {
        return false;
    }
    bool ok[3] = {};
    const quint64 type = parts.at(2).toULongLong(&ok[2], 16);
    *id = platform::FileId { parts.at(0).toULongLong(&ok[0], 16),
                             parts.at(1).toULongLong(&ok[1], 16), quint32(type) };
    return ok[0] && ok[1] && ok[2] && type <= 0xFFFFFFFFu;
}

// Whether `name` in `folder` is the object `id`: what recovery may touch.
bool isFile(const platform::FolderHandle &folder, const std::wstring &name,
            const platform::FileId &id)
{
    platform::FileId found;
    return folder.idOf(name, &found) && found == id;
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
    File f;
    f.index = index;
    f.name = name;
    f.part = id;
    f.hasAttributes = hasAttributes;
    f.attributes = attributes;
    m_files.append(f);
}

QByteArray InstallTransaction::journalBytes(const Journal &journal)
{
    QJsonArray files;
    for (const JournalFile &f : journal.files) {
        QJsonObject file { { "index", qint64(f.index) },
                           { "name", f.name },
                           { "part", idText(f.part) } };
        if (f.hasBackup) {
            file.insert("backup", idText(f.backup));
        }
        files.append(file);
    }
    QJsonArray folders;
    for (const InstallFolder::CreatedFolder &folder : journal.folders) {
        folders.append(QJsonObject { { "name", folder.name }, { "id", idText(folder.id) } });
    }
    return QJsonDocument(QJsonObject { { "version", kJournalVersion },
                                       { "committed", journal.committed },
                                       { "files", files },
                                       { "folders", folders } })
        .toJson(QJsonDocument::Compact);
}

bool InstallTransaction::parseJournal(const QByteArray &bytes, Journal *journal)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    const QJsonObject object = document.object();
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || object.value("version").toInt() != kJournalVersion || !object.value("committed").isBool()
        || !object.value("files").isArray() || !object.value("folders").isArray()) {
        return false;
    }
    Journal parsed;
    parsed.committed = object.value("committed").toBool();
    for (const QJsonValue &value : object.value("files").toArray()) {
        const QJsonObject entry = value.toObject();
        JournalFile f;
        f.name = entry.value("name").toString();
        const double index = entry.value("index").toDouble(-1);
        f.hasBackup = entry.contains("backup");
        if (!isSafeEntryName(f.name) || index < 0 || index > double(0xFFFFFFFEu)
            || index != double(quint32(index)) || !parseId(entry.value("part"), &f.part)
            || (f.hasBackup && !parseId(entry.value("backup"), &f.backup))) {
            return false;
        }
        f.index = quint32(index);
        parsed.files.append(f);
    }
    for (const QJsonValue &value : object.value("folders").toArray()) {
        const QJsonObject entry = value.toObject();
        InstallFolder::CreatedFolder folder { entry.value("name").toString(), {} };
        if (!isSafeEntryName(folder.name) || !parseId(entry.value("id"), &folder.id)) {
            return false;
        }
        parsed.folders.append(folder);
    }
    *journal = parsed;
    return true;
}

bool InstallTransaction::writeJournal(bool committed, std::wstring *reason)
{
    Journal journal;
    journal.committed = committed;
    for (const File &f : m_files) {
        journal.files.append(f);
    }
    journal.folders = m_folder.createdFolders();
    // Forced to disk before it is put in place, and the files it names after it: a journal
    // must never say less than what has happened. Made by this run, private to it, so
    // that the next start can tell it from anything put at its name.
    QString error;
    if (!writeFileIn(m_folder.root(), QLatin1String(kJournalName), journalBytes(journal), 0600,
                     &error, QLatin1String(kJournalPartName), true)) {
        *reason = error.toStdWString();
        return false;
    }
    return true;
}

void InstallTransaction::removeJournal()
{
    m_folder.root().remove(QString(QLatin1String(kJournalName)).toStdWString());
    m_folder.root().remove(QString(QLatin1String(kJournalPartName)).toStdWString());
}

const platform::FolderHandle *InstallTransaction::folderOf(const QString &name)
{
    bool notFolder = false;
    QString error;
    return m_folder.folderOf(name, false, &notFolder, &error, false);
}

bool InstallTransaction::commit(QString *failedName, std::wstring *reason,
                                platform::ReplaceFailure *failure)
{
    *failure = platform::ReplaceFailure::Rename;
    // What each file replaces, known before the journal is written: recovery puts back
    // only that file.
    for (File &f : m_files) {
        const platform::FolderHandle *folder = folderOf(f.name);
        f.hasBackup = folder && folder->idOf(leafName(f.name).toStdWString(), &f.backup);
    }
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
            *reason
                = notFolder ? L"a folder on the way is no longer a folder" : error.toStdWString();
            rollback();
            return false;
        }
        const std::wstring target = leafName(f.name).toStdWString();
        const std::wstring backup = backupFileName(f.index).toStdWString();
        if (folder->kind(target) != platform::PathKind::Missing) {
            // Something put at the name since the journal was written is moved aside by
            // its identity too, so that undoing this run puts that very thing back.
            if (!f.hasBackup) {
                f.hasBackup = folder->idOf(target, &f.backup);
            }
            if (!folder->removeTree(backup, reason)) {
                rollback();
                return false;
            }
            f.backedUp = folder->replace(target, backup, reason, nullptr, &f.backup);
            if (!f.backedUp) {
                // A file another program holds open is copied aside instead, and written
                // in place below; the journal learns the copy's identity first.
                f.replaced = f.backup;
                if (!folder->copy(target, backup, reason) || !folder->idOf(backup, &f.backup)) {
                    rollback();
                    return false;
                }
                f.hasBackup = true;
                f.backedUp = true;
                if (!writeJournal(false, reason)) {
                    rollback();
                    return false;
                }
            }
        }
        m_folder.beforeCommitStep(step, *folder, partFileName(f.index).toStdWString());
        if (!folder->replace(partFileName(f.index).toStdWString(), target, reason, failure,
                             &f.part)) {
            rollback();
            return false;
        }
        f.placed = true;
        if (f.hasAttributes) {
            // On the file put in place, or on the one Windows wrote in place because a
            // program holds it; never on something put at the name since. The platform
            // layer reduces words that carry POSIX mode bits as Windows needs.
            folder->setAttributes(target, f.attributes, &f.part)
                || (f.writtenInPlace() && folder->setAttributes(target, f.attributes, &f.replaced));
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
    for (const QString &line : finish()) {
        INSTL_LOG(LogStep::kInstall, line);
    }
    return true;
}

QStringList InstallTransaction::finish()
{
    // Every part file was renamed into place; only the backups are left to go.
    QStringList log;
    for (const File &f : m_files) {
        const platform::FolderHandle *folder = f.backedUp ? folderOf(f.name) : nullptr;
        const QString backup = backupFileName(f.index);
        const QString stays = folder
            ? removeLeftover(*folder, backup.toStdWString(), parentPrefix(f.name) + backup, true)
            : QString();
        if (!stays.isEmpty()) {
            log << stays;
        }
    }
    removeJournal();
    m_open = false;
    return log;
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
        const platform::FolderHandle *folder = folderOf(f.name);
        if (!folder) {
            continue;
        }
        const std::wstring target = leafName(f.name).toStdWString();
        if (f.backedUp) {
            folder->replace(backupFileName(f.index).toStdWString(), target, nullptr, nullptr,
                            &f.backup);
        } else if (f.placed && isFile(*folder, target, f.part)) {
            folder->remove(target);
        }
        folder->removeTree(partFileName(f.index).toStdWString());
    }
    // Folders the run made, the deepest first; one that holds anything else stays, and so
    // does anything put at its name since.
    const QVector<InstallFolder::CreatedFolder> created = m_folder.createdFolders();
    for (int i = created.size() - 1; i >= 0; --i) {
        // Windows removes a folder only once no handle holds it: the held ones go first.
        m_folder.forgetFolders();
        const std::wstring leaf = leafName(created.at(i).name).toStdWString();
        const platform::FolderHandle *parent = folderOf(created.at(i).name);
        if (parent && isFile(*parent, leaf, created.at(i).id)
            && parent->kind(leaf) == platform::PathKind::Directory) {
            parent->remove(leaf);
        }
    }
    m_folder.forgetFolders();
    removeJournal();
}

namespace {

// The journal's bytes when it is the installer's own private file; otherwise whatever is
// at its name is removed, and `*log` says so.
bool readOwnJournal(const platform::FolderHandle &root, QByteArray *bytes, QStringList *log)
{
    const std::wstring name = QString(QLatin1String(kJournalName)).toStdWString();
    platform::FileHandle file;
    std::wstring reason;
    switch (root.openFile(name, false, &file, &reason)) {
    case platform::OpenResult::Missing:
        return false;
    case platform::OpenResult::Opened:
        break;
    default: {
        // A folder, a link or a pipe at the journal's name: nothing of ours.
        platform::PathKind kind = platform::PathKind::Missing;
        std::wstring removeReason;
        *log << (root.removeTree(name, &removeReason, &kind)
                     ? QStringLiteral("安装日志文件位置上的%1不是本安装程序的文件，已删除")
                           .arg(kind == platform::PathKind::Directory ? QStringLiteral("文件夹")
                                                                      : QStringLiteral("对象"))
                     : QStringLiteral("安装日志文件位置上的对象无法删除：%1")
                           .arg(QString::fromStdWString(removeReason)));
        return false;
    }
    }
    // Only a journal this installer wrote is acted on: one another user put there, or a
    // second name for someone's file, could otherwise make it remove or replace files
    // that user cannot.
    if (!file.isPrivate()) {
        file.close();
        root.remove(name);
        *log << QStringLiteral("安装日志文件不是本安装程序的私有文件，未据此改动任何文件，已删除");
        return false;
    }
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    size_t got = 0;
    while (bytes->size() < kMaxJournalBytes && file.read(buffer.data(), size_t(buffer.size()), &got)
           && got > 0) {
        bytes->append(buffer.constData(), int(got));
    }
    return true;
}

} // namespace

QStringList InstallTransaction::recover(InstallFolder &folder)
{
    QStringList log;
    QByteArray bytes;
    if (!readOwnJournal(folder.root(), &bytes, &log)) {
        return log;
    }
    Journal journal;
    if (!parseJournal(bytes, &journal)) {
        folder.root().remove(QString(QLatin1String(kJournalName)).toStdWString());
        return { QStringLiteral("安装日志文件无法识别，已删除") };
    }
    return undoOrFinish(folder, journal);
}

QStringList InstallTransaction::undoOrFinish(InstallFolder &folder, const Journal &journal)
{
    InstallTransaction transaction(folder);
    for (const JournalFile &entry : journal.files) {
        File f;
        static_cast<JournalFile &>(f) = entry;
        if (const platform::FolderHandle *at = transaction.folderOf(entry.name)) {
            // Only the very files the journal names count: anything else at their names
            // is left to the debris cleanup or left alone.
            f.backedUp
                = f.hasBackup && isFile(*at, backupFileName(f.index).toStdWString(), f.backup);
            f.placed = isFile(*at, leafName(f.name).toStdWString(), f.part);
        }
        transaction.m_files.append(f);
    }
    // The folders that run made count as its own only while it is finished.
    const QVector<InstallFolder::CreatedFolder> ours = folder.createdFolders();
    folder.setCreatedFolders(journal.folders);
    const int count = transaction.m_files.size();
    QStringList done;
    if (journal.committed) {
        done = transaction.finish();
        done.prepend(QStringLiteral("上次安装已完成（%1个文件），已清除其备份文件").arg(count));
    } else {
        transaction.rollback();
        done << QStringLiteral("上次安装未完成，已还原安装前的文件（%1个）").arg(count);
    }
    folder.setCreatedFolders(ours);
    return done;
}
