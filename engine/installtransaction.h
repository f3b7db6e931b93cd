#pragma once

#include "folderhandle.h"
#include "installfolder.h"

#include <QString>
#include <QStringList>
#include <QVector>

// One install's changes to its folder, all or nothing. Files are first staged: each is
// written to its part file beside its target, nothing replaced. The commit then puts them
// in place in archive order, each replaced file moved aside to its backup name first, and
// removes the backups once every file is in place. Before its first rename the commit
// writes a journal into the install folder, so that a start after a kill can finish the
// work: a journal of a commit that had put every file in place is completed (its backups
// removed), any other is undone (every replaced file put back from its backup, every new
// file, part file and folder of the run removed). A failure before or during the commit
// is undone at once the same way.
class InstallTransaction {
public:
    explicit InstallTransaction(InstallFolder &folder);
    // Undoes whatever was staged and not committed.
    ~InstallTransaction();
    InstallTransaction(const InstallTransaction &) = delete;
    InstallTransaction &operator=(const InstallTransaction &) = delete;

    InstallFolder &folder() { return m_folder; }

    // Finishes the journal an earlier, killed run left in the folder, if any. A journal is
    // acted on only when it is the installer's own private file, and then touches only the
    // files whose identities it names. Returns what was done as lines for the log.
    static QStringList recover(InstallFolder &folder);

    // What a journal holds.
    struct JournalFile {
        quint32 index = 0;
        QString name;
        platform::FileId part; // the staged file
        bool hasBackup = false; // a file was in the way and is moved aside at its backup name
        platform::FileId backup;
    };
    struct Journal {
        bool committed = false;
        QVector<JournalFile> files;
        QVector<InstallFolder::CreatedFolder> folders;
    };
    // Reads a journal's bytes; false when they are not a journal this installer writes.
    static bool parseJournal(const QByteArray &bytes, Journal *journal);
    static QByteArray journalBytes(const Journal &journal);

    // Entry `index`, named `name`, is staged in its part file, whose identity is `id`.
    void staged(quint32 index, const QString &name, const platform::FileId &id, bool hasAttributes,
                quint32 attributes);

    // Puts every staged file in place. On failure everything is undone, and `*failedName`
    // names the entry that failed, with the reason and which step of the replace failed.
    bool commit(QString *failedName, std::wstring *reason, platform::ReplaceFailure *failure);
    // Undoes the run: removes its part files, new files and folders, puts back what it
    // replaced.
    void rollback();

private:
    struct File : JournalFile {
        bool hasAttributes = false;
        quint32 attributes = 0;
        bool backedUp = false; // its old file is at its backup name
        bool placed = false; // the part file is at its name
        // Where the old file was held open and copied aside: its own identity, the file
        // Windows then writes the new bytes into.
        platform::FileId replaced;
        bool writtenInPlace() const { return replaced != platform::FileId(); }
    };

    // What a journal a kill left says: finish it or undo it.
    static QStringList undoOrFinish(InstallFolder &folder, const Journal &journal);
    bool writeJournal(bool committed, std::wstring *reason);
    // The folder that holds entry `name`, reached without making anything.
    const platform::FolderHandle *folderOf(const QString &name);
    void removeJournal();
    void undo();
    // Removes the backups; lines for the log where one stays.
    QStringList finish();

    InstallFolder &m_folder;
    QVector<File> m_files;
    bool m_open = true;
};
