#include "qtlocalpeer_p.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace QtLP_Private {

namespace {

// A real folder (not a link), this user's, closed to everyone else. Only a folder this
// installer has just made is closed by it: any other may be shared on purpose (a runtime
// folder that is open to all, as /tmp is), and is refused as it is.
bool isPrivateFolder(const QByteArray &path, bool madeNow, QString *why)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("not a folder");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("owned by user %1").arg(st.st_uid);
        return false;
    }
    if ((st.st_mode & 077) != 0 && !(madeNow && ::chmod(path.constData(), 0700) == 0)) {
        *why = QStringLiteral("open to other users (mode %1)")
                   .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return false;
    }
    return true;
}

} // namespace

QString instanceFolder(QString *error)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QString why;
    if (!runtime.isEmpty() && runtime.startsWith('/') && isPrivateFolder(runtime, false, &why)) {
        return QFile::decodeName(runtime);
    }
    const QString folder
        = QDir::tempPath() + QStringLiteral("/qtsingleapp-") + QString::number(::geteuid());
    const QByteArray path = QFile::encodeName(folder);
    const bool made = ::mkdir(path.constData(), 0700) == 0;
    if (!made && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1: %2")
                     .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    if (!isPrivateFolder(path, made, &why)) {
        *error = QStringLiteral("%1 is refused: %2").arg(folder, why);
        return QString();
    }
    return folder;
}

QString serverNameFor(const QString &folder, const QString &socketName)
{
    return folder + QLatin1Char('/') + socketName;
}

} // namespace QtLP_Private
