#include "qtlocalpeer_p.h"

#include <QDir>

namespace QtLP_Private {

// The temporary folder of the user, and named pipes and mutexes kept apart per session.
QString instanceFolder(QString *)
{
    return QDir::tempPath();
}

QString serverNameFor(const QString &, const QString &socketName)
{
    return socketName;
}

} // namespace QtLP_Private
