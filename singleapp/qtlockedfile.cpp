/*
 * Keeps the lock state of a file and leaves the system's part to openSys(), lockSys() and
 * unlockSys(). The mode is recorded only after the system call succeeded, so isLocked() and
 * lockMode() answer from memory. lock() and unlock() need the file open.
 */
#include "qtlockedfile.h"
#include "qtlockedfile_p.h"

namespace QtLP_Private {

QString mutexNameFor(const QString &absolutePath)
{
    return QStringLiteral("QtLockedFile mutex ") + absolutePath.toLower();
}

QtLockedFile::QtLockedFile()
    : d(new QtLockedFilePrivate)
{
}

QtLockedFile::QtLockedFile(const QString &name)
    : QFile(name)
    , d(new QtLockedFilePrivate)
{
}

QtLockedFile::~QtLockedFile()
{
    // QFile closes the file after this destructor, and unlock() works only while it is open.
    if (isOpen()) {
        unlock();
    }
}

bool QtLockedFile::open(OpenMode mode)
{
    if (mode & QIODevice::Truncate) {
        qWarning("QtLockedFile::open(): Truncate mode not allowed.");
        return false;
    }
    return openSys(mode);
}

bool QtLockedFile::isLocked() const
{
    return d->lockMode != NoLock;
}

QtLockedFile::LockMode QtLockedFile::lockMode() const
{
    return d->lockMode;
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == NoLock) {
        return unlock();
    }
    if (mode == d->lockMode) {
        return true;
    }
    // Going from a read to a write lock gives the old one up first, so another process can get in
    // between.
    if (d->lockMode != NoLock) {
        unlock();
    }
    if (!lockSys(mode, block)) {
        return false;
    }
    d->lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (!isLocked()) {
        return true;
    }
    if (!unlockSys()) {
        return false;
    }
    d->lockMode = NoLock;
    return true;
}

} // namespace QtLP_Private
