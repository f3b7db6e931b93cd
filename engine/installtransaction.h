#pragma once

#include "folderhandle.h"

#include <QString>
#include <QVector>

class InstallFolder;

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

    // Finishes the journal an earlier, killed run left in the folder, if any. Returns what
    // was done as a line for the log, empty when there was no journal.
    static QString recover(InstallFolder &folder);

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
    struct File {
        quint32 index;
        QString name;
        platform::FileId id;
        bool hasAttributes;
        quint32 attributes;
        bool backedUp = false; // its old file is at its backup name
        bool placed = false; // the part file is at its name
    };

    bool writeJournal(bool committed, std::wstring *reason);
    void removeJournal();
    void undo();
    void finish();

    InstallFolder &m_folder;
    QVector<File> m_files;
    bool m_open = true;
};
