/*
 * Locks through named mutexes and leaves the file itself alone, so opening is a plain
 * QFile::open().
 */
#include "qtlockedfile.h"
#include "qtlockedfile_p.h"

#include <QFileInfo>

namespace QtLP_Private {

namespace {

void warn(const char *message, unsigned long systemError)
{
    if (systemError) {
        qErrnoWarning(int(systemError), "%s", message);
    } else {
        qWarning("%s", message);
    }
}

} // namespace

QtLockedFilePrivate::QtLockedFilePrivate()
    : mutexes(warn)
{
}

bool QtLockedFile::openSys(OpenMode mode)
{
    return QFile::open(mode);
}

bool QtLockedFile::lockSys(LockMode mode, bool block)
{
    // The first lock fixes the name; later ones reuse it.
    if (d->mutexes.name().empty()) {
        d->mutexes.setName(mutexNameFor(QFileInfo(*this).absoluteFilePath()).toStdWString());
    }
    // The mode goes over by number, ReadLock as 1 and WriteLock as 2.
    return d->mutexes.lock(platform::NamedMutexLock::Mode(mode), block);
}

bool QtLockedFile::unlockSys()
{
    return d->mutexes.unlock();
}

} // namespace QtLP_Private
