#pragma once

// Where extraction writes below the install folder. Every folder and file below it is
// reached through the handle of the folder that holds it, never by a path: the
// installer runs elevated, and a local process that can write below the install folder
// could otherwise swap a name for a link between a check and a write.

#include "folderhandle.h"
#include "partfilename.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The part file of archive entry `index` whose target is `target`: a short name in the
// target's folder that depends only on the entry, so that a run killed before its
// rename leaves a file the next run overwrites, and whose length does not grow with
// the target's name.
QString partFilePath(const QString &target, quint32 index);

// The last component of a relative entry name.
QString leafName(const QString &name);

// The install folder of one run, held open from open() until destroyed.
class InstallFolder {
public:
    // Opens the folder at `path`. The path may go through links: the folder itself is the
    // user's choice. Only what lies below it is held to handles.
    bool open(const QString &path, QString *error);
    const platform::FolderHandle &root() const { return m_root; }

    // Takes the folder's install lock for this run, waiting up to `waitMs` for another
    // install that holds it and asking `interrupted` whether to stop waiting. What was
    // removed from the lock's name (not a lock of this account's) is in `*removed`.
    platform::LockResult lock(int waitMs, const std::function<bool()> &interrupted,
                              QString *removed, QString *error);

    // Removes what runs of the installer cut short left below the folder: part files,
    // backups and the journal's part file, by their names, and folders that held nothing
    // else. Call once any journal was finished. Returns a line for the log per name
    // removed, or kept for removal at the next restart. Folders reached through a link
    // are not looked into.
    QStringList removeDebris();

    // The folder holding `name`, a relative entry name, with the folders on the way made
    // when missing and `create` is set; with `includingLast`, `name` is itself a folder to
    // reach. Null when a component is a link, a junction or other reparse point, or a file
    // (`*notFolder` set), or is missing or cannot be made (the reason in `*error`). Valid
    // until the next call.
    const platform::FolderHandle *folderOf(const QString &name, bool includingLast, bool *notFolder,
                                           QString *error, bool create = true);
    // A folder folderOf made: its relative name and its identity, so that undoing the run
    // removes that folder and nothing put at its name since.
    struct CreatedFolder {
        QString name;
        platform::FileId id;
    };
    // The folders folderOf made, each after the one that holds it.
    const QVector<CreatedFolder> &createdFolders() const { return m_created; }
    void setCreatedFolders(const QVector<CreatedFolder> &folders) { m_created = folders; }

private:
    platform::FolderHandle m_root;
    platform::FolderLock m_lock;
    // The folder of the last entry: entries of one folder come together in an archive.
    QString m_cachedName;
    platform::FolderHandle m_cached;
    QVector<CreatedFolder> m_created;
};

// Writes `bytes` as the file `name` in `folder`: into a new part file first, renamed over
// whatever has the name (a link there is replaced, never followed). `permissions` are
// POSIX bits (ignored on Windows). False with the reason.
bool writeFileIn(const platform::FolderHandle &folder, const QString &name, const QByteArray &bytes,
                 quint32 permissions, QString *error);

// Called between the removal of what has a part file's name and the part file's
// creation; tests set it to widen that window as a busy machine would.
void setBeforePartCreateHook(std::function<void()> hook);
void runBeforePartCreateHook();

// Called before the commit puts staged file number `step` (from 0) in place, with its
// folder and part file name; tests use it to make that step fail.
using CommitStepHook = std::function<void(int step, const platform::FolderHandle &folder,
                                          const std::wstring &partName)>;
void setBeforeCommitStepHook(CommitStepHook hook);
void runBeforeCommitStepHook(int step, const platform::FolderHandle &folder,
                             const std::wstring &partName);
