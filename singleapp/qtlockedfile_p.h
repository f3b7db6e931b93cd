#pragma once

#include "qtlockedfile.h"

#ifdef Q_OS_WIN
#include "namedmutexlock.h"
#endif

#include <QString>

namespace QtLP_Private {

class QtLockedFilePrivate {
public:
    QtLockedFile::LockMode lockMode = QtLockedFile::NoLock;
#ifdef Q_OS_WIN
    platform::NamedMutexLock mutexes;
    QtLockedFilePrivate();
#endif
};

// Name of the writer mutex guarding the file at `absolutePath` ("/" separators);
// reader n appends n. Lower case, so that spellings of one path share the lock.
QString mutexNameFor(const QString &absolutePath);

} // namespace QtLP_Private
