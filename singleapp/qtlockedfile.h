#pragma once

#include <QFile>

#include <memory>

namespace QtLP_Private {

class QtLockedFilePrivate;

// A file used only for its lock, which excludes other processes: shared read locks,
// an exclusive write lock. On Windows the lock is a set of named mutexes derived from
// the file's path; elsewhere it is an fcntl lock on the file itself.
class QtLockedFile : public QFile {
public:
    enum LockMode { NoLock = 0, ReadLock = 1, WriteLock = 2 };

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    ~QtLockedFile() override;

    // Truncating is refused: another process may hold the lock on this very file.
    bool open(OpenMode mode) override;

    bool lock(LockMode mode, bool block = true);
    bool unlock();
    bool isLocked() const;
    LockMode lockMode() const;

private:
    bool openSys(OpenMode mode);
    bool lockSys(LockMode mode, bool block);
    bool unlockSys();

    std::unique_ptr<QtLockedFilePrivate> d;
};

} // namespace QtLP_Private
