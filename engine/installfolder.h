#pragma once

// The install's target folder, worked out from the path once per install: made, checked
// against the folder rules, opened and locked, and from then on named by that one form
// and reached through its handle. Every folder and file below it is reached through the
// handle of the folder that holds it, never by a path: the installer runs elevated, and
// a local process that can write below the install folder could otherwise swap a name
// for a link between a check and a write.

#include "folderhandle.h"
#include "folderrules.h"
#include "partfilename.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <map>

class InstallFolder {
public:
    // Works out the folder from `path`: made absolute against the current folder and
    // cleaned, made where missing through the handles of the folders above it, opened,
    // and held to the folder rules as written and as the folder the handle holds. The
    // path may go through links: the folder itself is the user's choice. Only what lies
    // below it is held to handles. False with `*refusal` when the rules refuse it, else
    // with the reason in `*error`.
    bool open(const QString &path, FolderRefusal *refusal, QString *error);
    bool isOpen() const { return m_root.isOpen(); }
    // Whether something was at the path before open() (a folder that could not be opened,
    // say), as opposed to a folder open() could not make.
    bool existed() const { return m_existed; }
    // The folder as every later use names it: absolute, "/" separators.
    const QString &path() const { return m_path; }
    // The same with the system's separators, as the registry and messages show it.
    QString nativePath() const;
    const platform::FolderHandle &root() const { return m_root; }

    // Takes the folder's install lock for this run, waiting up to `waitMs` for another
    // install that holds it and asking `interrupted` whether to stop waiting. What was
    // removed from the lock's name (not a lock of this account's) is in `*removed`.
    platform::LockResult lock(int waitMs, const std::function<bool()> &interrupted,
                              QString *removed, QString *error);
    // Lets the lock go, the folder stays open.
    void unlock();

    // Removes what runs of the installer cut short left below the folder: part files,
    // backups and the journal's part file, by their names, and folders that held nothing
    // else. Call once any journal was finished. Returns a line for the log per name
    // removed, or kept for removal at the next restart. Folders reached through a link
    // are not looked into.
    QStringList removeDebris();

    // The folder holding `name`, a relative entry name, with the folders on the way made
    // when missing and `create` is set; with `includingLast`, `name` is itself a folder to
    // reach. Null when a component is a link, a junction or other reparse point, or a file
    // (`*notFolder` set), or is missing or cannot be made (the reason in `*error`). Each
    // folder is looked up by name once and then held.
    const platform::FolderHandle *folderOf(const QString &name, bool includingLast, bool *notFolder,
                                           QString *error, bool create = true);

    // Lets go of the folders folderOf holds: after folders were removed below.
    void forgetFolders() { m_folders.clear(); }

    // A folder folderOf made: its relative name and its identity, so that undoing the run
    // removes that folder and nothing put at its name since.
    struct CreatedFolder {
        QString name;
        platform::FileId id;
    };
    // The folders folderOf made, each after the one that holds it.
    const QVector<CreatedFolder> &createdFolders() const { return m_created; }
    void setCreatedFolders(const QVector<CreatedFolder> &folders) { m_created = folders; }

    // Writes `bytes` as the file `name` in the folder, the way every file of the
    // installer's own is written (see writeFileIn).
    bool writeFile(const QString &name, const QByteArray &bytes, quint32 permissions,
                   QString *error) const;
    // Starts the folder's program `name` with `arguments`, detached, the folder current.
    bool startProgram(const QString &name, const QStringList &arguments) const;

    // Called between the removal of what has a part file's name and the part file's
    // creation; tests set it to widen that window as a busy machine would.
    void setBeforePartCreate(std::function<void()> hook) { m_beforePartCreate = std::move(hook); }
    void beforePartCreate() const;
    // Called before the commit puts staged file number `step` (from 0) in place, with its
    // folder and part file name; tests use it to make that step fail.
    using CommitStepHook = std::function<void(int step, const platform::FolderHandle &folder,
                                              const std::wstring &partName)>;
    void setBeforeCommitStep(CommitStepHook hook) { m_beforeCommitStep = std::move(hook); }
    void beforeCommitStep(int step, const platform::FolderHandle &folder,
                          const std::wstring &partName) const;

private:
    QString m_path;
    bool m_existed = false;
    platform::FolderHandle m_root;
    platform::FolderLock m_lock;
    // Folders below, by their names relative to the install folder ("/" separated).
    std::map<QString, platform::FolderHandle> m_folders;
    QVector<CreatedFolder> m_created;
    std::function<void()> m_beforePartCreate;
    CommitStepHook m_beforeCommitStep;
};

// Removes what has `name` in `folder`, a folder with all it holds included; where the
// system refuses and `atRestart` is set (a backup Windows keeps because a running program
// holds it), it is left to the system's removal at the next restart. Empty when it went,
// else the line for the log, which names it as `shown`. `*kind` tells what was there.
QString removeLeftover(const platform::FolderHandle &folder, const std::wstring &name,
                       const QString &shown, bool atRestart, platform::PathKind *kind = nullptr);

// Writes `bytes` as the file `name` in `folder`: into the new part file `partName` first,
// made by this call with `permissions` (POSIX bits; ignored on Windows) and forced to disk
// when `sync` is set, then renamed over whatever has the name, and only if the part file
// is still the one written (a link there is replaced, never followed). False with the
// reason; nothing is left at the part name then.
bool writeFileIn(const platform::FolderHandle &folder, const QString &name, const QByteArray &bytes,
                 quint32 permissions, QString *error,
                 const QString &partName = partFileName(kOwnPartIndex), bool sync = false);
