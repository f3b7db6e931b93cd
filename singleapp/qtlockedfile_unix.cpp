#include "qtlockedfile.h"
#include "qtlockedfile_p.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QtLP_Private {

namespace {

int openFlags(QIODevice::OpenMode mode)
{
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite) {
        flags |= O_RDWR;
    } else if (mode & QIODevice::WriteOnly) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if ((mode & QIODevice::WriteOnly) && !(mode & QIODevice::ExistingOnly)) {
        flags |= O_CREAT;
    }
    if (mode & QIODevice::NewOnly) {
        flags |= O_CREAT | O_EXCL;
    }
    if (mode & QIODevice::Append) {
        flags |= O_APPEND;
    }
    return flags;
}

bool setLock(int fd, short type, bool block)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(fd, block ? F_SETLKW : F_SETLK, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

} // namespace

// The temporary folder is shared by every user: a link planted at the lock file's path
// is never followed, and a file that is not ours is not used, so nobody can make this
// process write through it or hold its lock for it. The file is checked through a
// descriptor opened without following links; the file the toolkit then opens must be
// that same file.
bool QtLockedFile::openSys(OpenMode mode)
{
    const QByteArray path = QFile::encodeName(fileName());
    int fd;
    do {
        fd = ::open(path.constData(), openFlags(mode), 0600);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        setErrorString(qt_error_string(errno));
        return false;
    }
    struct stat checked;
    const bool usable
        = ::fstat(fd, &checked) == 0 && S_ISREG(checked.st_mode) && checked.st_uid == ::geteuid();
    ::close(fd);
    if (!usable) {
        setErrorString(
            QStringLiteral("%1 is not a regular file owned by this user").arg(fileName()));
        return false;
    }
    if (!QFile::open(mode)) {
        return false;
    }
    struct stat opened;
    if (::fstat(handle(), &opened) != 0 || opened.st_dev != checked.st_dev
        || opened.st_ino != checked.st_ino) {
        QFile::close();
        setErrorString(QStringLiteral("%1 was replaced while being opened").arg(fileName()));
        return false;
    }
    return true;
}

bool QtLockedFile::lockSys(LockMode mode, bool block)
{
    if (setLock(handle(), mode == ReadLock ? F_RDLCK : F_WRLCK, block)) {
        return true;
    }
    // Busy is the ordinary answer of a non-blocking attempt.
    if (errno != EAGAIN && errno != EACCES) {
        qWarning("QtLockedFile::lock(): fcntl: %s", qPrintable(qt_error_string(errno)));
    }
    return false;
}

bool QtLockedFile::unlockSys()
{
    if (setLock(handle(), F_UNLCK, true)) {
        return true;
    }
    qWarning("QtLockedFile::unlock(): fcntl: %s", qPrintable(qt_error_string(errno)));
    return false;
}

} // namespace QtLP_Private
